// FAT volume extension: a new layout (a bigger FAT, maybe bigger clusters, maybe FAT32) is worked
// out, every chain is given a chain on the new cluster grid, data that the new system area or grid
// overlaps is moved, directories are rewritten, and finally the new FAT and boot sector are written.
//
// The work runs twice with identical decisions: the planning pass builds the new FAT in memory and
// meets every problem before anything is written; the applying pass moves data, writes directories
// and at its end the new FAT and boot sector.
#include "fatext.h"

#include "fatgeom.h"
#include "vexl/Format.h"

#include <cstring>

using namespace Vexl::fat;
using Vexl::Lcn;
using Vexl::MemBuffer;
using Vexl::Vcn;

namespace {
const char kModule[] = "fatfs\\fatext";

// Deeper trees than this are damage (a path of that depth is far beyond what systems accept).
constexpr u32 kMaxDepth = 256;

const u8 kDotName[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const u8 kDotDotName[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

bool IsDot(const u8* e) noexcept { return memcmp(e, kDotName, 11) == 0; }
bool IsDotDot(const u8* e) noexcept { return memcmp(e, kDotDotName, 11) == 0; }

// ASCII comparison without case of a terminated name and a literal.
bool NameIs(const char* name, const char* literal) noexcept {
    // Only the name is folded to upper case, so the literal must be written in upper case:
    // "PageFile.sys" matches "PAGEFILE.SYS". True is answered only when both strings end together,
    // so a prefix does not match.
    for (;; ++name, ++literal) {
        char a = *name, b = *literal;
        if (a >= 'a' && a <= 'z') a = char(a - 32);
        if (a != b) return false;
        if (a == 0) return true;
    }
}

class FatExtendContext {
public:
    FatExtendContext(FatVolume* o, ProgressSink* sink) noexcept : o_(o), mem_(o->Memory()), sink_(sink) {}
    ~FatExtendContext() {
        // After a failure the new FAT held in memory must never reach the disk.
        if (n_) n_->DiscardChanges();
        delete n_;
    }

    VexlStatus Run(u32 newTotal, const BadSectorRecord* bad, FatKind* newKind) noexcept;

private:
    // Builds the new FAT in memory and meets every problem; nothing is written.
    VexlStatus PlanPass(const BadSectorRecord* bad) noexcept;
    // The same decisions again, now moving data and writing directories, the new FAT and boot sector.
    VexlStatus ApplyPass(const BadSectorRecord* bad) noexcept;
    VexlStatus FatExtendScanFat(const BadSectorRecord* bad) noexcept;
    VexlStatus FatExtendMarkBadSectors(const BadSectorRecord* bad) noexcept;
    // One directory of the walk: a directory met again among its ancestors is a loop.
    struct Level {
        u32 cluster;
        const Level* up;
    };
    // A position of 0 marks the root; children get the length of their path, which is more than 1
    // because the root's path is "/". dirNewFirst is the directory's own first cluster on the new
    // volume, 0 for the root and while planning, and goes into the ".." entries of its children.
    VexlStatus FatExtendRewriteFat(FatDir* dir, u32 position, u32 dirNewFirst, const Level* level) noexcept;
    VexlStatus FatExtendConvertChain(u32 first, u32 size, FatDir* dir, bool noCopy, u32* newFirst) noexcept;
    VexlStatus MoveClusters(const u32* clusters, u32 from, u32 to, bool copy) noexcept;
    void FatExtendReleaseOldClusters(u32 first, u32 count) noexcept;
    VexlStatus WriteDirectory(FatDir* dir, u32 newFirst) noexcept;
    VexlStatus FatExtendRewriteRoot() noexcept;
    VexlStatus FatExtendHandleEaFile() noexcept;
    VexlStatus RebuildEaFile(u8* entry) noexcept;
    VexlStatus SkipEaFile() noexcept;
    VexlStatus AppendPath(const char* text, u32 length) noexcept;
    VexlStatus Step(u32 amount) noexcept;

    // Old data sector of old cluster index i.
    u64 OldSector(u32 i) const noexcept { return oldFirstData_ + u64(i) * oldSpc_; }
    // The new cluster index whose area holds sector s.
    bool NewIndexOf(u64 s, u32* e) const noexcept {
        // Testing the first sector of an old cluster is enough for the whole of it: Run aligns the
        // grids and a new cluster is a multiple of an old one, so an old cluster lies either
        // inside one new cluster or outside the new data area.
        if (s < newFirstData_) return false;
        u64 x = (s - newFirstData_) / newSpc_;
        if (x >= newCount_) return false;
        *e = u32(x);
        return true;
    }
    u64 NewSector(u32 e) const noexcept { return newFirstData_ + u64(e) * newSpc_; }
    bool OldFree(u32 i) const noexcept { return i >= oldCount_ || oldMap_.IsBitClear(i); }

    FatVolume* o_;
    MemoryOps* mem_;
    ProgressSink* sink_;
    FatVolume* n_ = nullptr;
    bool planning_ = true;
    bool typeChanges_ = false;
    // Old first cluster of each subdirectory to its new one, filled by the planning pass. The
    // applying pass needs the answer before the directory itself is converted, for the ".."
    // entries of its subdirectories.
    RunList dirMap_;
    Bitmap visited_{nullptr};
    // Old clusters whose data still lies in place. Clusters are dropped from it as they are read
    // into the buffer; those that stay where they are keep their bit, and so keep the new cluster
    // around them out of the allocator's reach.
    Bitmap oldMap_{nullptr};
    u32 oldCs_ = 0, newCs_ = 0, oldSpc_ = 0, newSpc_ = 0, oldCount_ = 0, newCount_ = 0, ratio_ = 1;
    u64 oldFirstData_ = 0, newFirstData_ = 0;
    u32 oldFatEnd_ = 0;  // first sector after the old first FAT
    u64 used_ = 0;
    MemBuffer<char> path_;
    u32 pathLength_ = 0;
    u32 dirs_ = 0, files_ = 0;
    MemBuffer<u8> buffer_;  // one new cluster
    MemBuffer<u32> group_;  // old clusters of one group
    // "EA DATA. SF" at the root of a FAT16 volume
    bool eaFound_ = false, eaDelete_ = false, eaSkip_ = false;
    u32 eaSlot_ = 0, eaFirstSlot_ = 0, eaOldFirst_ = 0, eaNewFirst_ = 0, eaPlanned_ = 0;
};

// Cancelling while planning takes effect at once. While applying, data may already have moved, so
// the user is asked and any answer but 6 carries on. Without a sink there is nobody to cancel.
VexlStatus FatExtendContext::Step(u32 amount) noexcept {
    if (!sink_) return VEXL_SUCCESS;
    const u64 a = amount;
    sink_->Advance(&a);
    if (!sink_->IsCancelled(1)) return VEXL_SUCCESS;
    if (planning_) return VEXL_ERR_CANCELLED;
    if (sink_->Ask(4, "If you break the operation file system will be inconsistancy\nDo you really want to break the operation?") == 6)
        return VEXL_ERR_CANCELLED;
    return VEXL_SUCCESS;
}

VexlStatus FatExtendContext::Run(u32 T, const BadSectorRecord* bad, FatKind* newKind) noexcept {
    const FatBootSector b = o_->Boot();
    const u16 B = b.BytesPerSector();
    const u8 S0 = b.SectorsPerCluster(), F = b.NumFats();
    const u16 oldReserved = b.ReservedSectors();
    const u32 oldSpf = o_->GetSectorsPerFat();
    const u16 oldRootSectors = u16((u32(b.RootEntries()) * 32 + B - 1) / B);
    const FatKind oldKind = o_->Kind();
    const u32 units = T >> 21, hundredths = u32((u64(T & 0x1FFFFF) * 100 + 0x100000) >> 21);
    if (oldKind == FatKind::Fat12) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);

    FatKind kind = FatKind::Fat32;
    u8 S = 0;
    u16 area = 0;
    u32 spf = 0, clusters = 0;
    if (oldKind == FatKind::Fat16) {
        // Doubles from the old cluster size and keeps the first size for which a FAT16 layout
        // exists, so clusters never shrink. s is 32 bits wide so that 128 doubles to 256 and ends
        // the loop; in a byte it would wrap to 0.
        for (u32 s = S0; s <= 128 && S == 0; s *= 2) {
            u16 d;
            u32 f;
            if (Fat16Geometry(T, u8(s), F, oldRootSectors, B, false, &d, &f) == 0) continue;
            if (!FatFinishLayout(FatKind::Fat16, T, u8(s), F, B, false, &d, &f, &clusters)) continue;
            S = u8(s), area = d, spf = f, kind = FatKind::Fat16;
        }
    }
    // Reached by FAT32 volumes and by FAT16 ones with no layout left up to 128 sectors per
    // cluster. The latter change type only after an explicit yes, so without a sink they fail here
    // rather than convert.
    if (S == 0) {
        const u16 R = oldKind == FatKind::Fat32 ? oldReserved : 32;
        for (u32 s = S0; s <= 128 && S == 0; s *= 2) {
            u16 r;
            u32 f;
            if (Fat32Geometry(T, u8(s), F, R, B, false, &r, &f) == 0) continue;
            if (!FatFinishLayout(FatKind::Fat32, T, u8(s), F, B, false, &r, &f, &clusters)) continue;
            S = u8(s), area = r, spf = f;
        }
        if (S == 0) {
            if (sink_) sink_->Ask(0, "Impossible to increase FAT to size %u.%02u Gb", units, hundredths);
            return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        }
        if (oldKind == FatKind::Fat16 &&
            (!sink_ || sink_->Ask(4, "Impossible to increase FAT16 to size %u.%02u Gb\nDo you want to convert FAT16 to FAT32?",
                                  units, hundredths) != 6))
            return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    }

    // Align the new grid on the old one, so that every new cluster boundary is an old one.
    oldFirstData_ = o_->FirstDataSector();
    u16 reserved = kind == FatKind::Fat32 ? area : 1;
    u16 rootSectors = kind == FatKind::Fat32 ? 0 : area;
    u64 m = u64(F) * spf + reserved + rootSectors;
    // r is how far m must move to have the same remainder modulo S as oldFirstData_. With S = 8,
    // an old data start of 101 and m = 130 it is (5 + 8 - 2) % 8 = 3, and 133 leaves 5 as 101
    // does. The old cluster size divides S, so equal remainders put new boundaries on the old
    // grid.
    u32 r = u32((oldFirstData_ % S + S - m % S) % S);
    if (r != 0) {
        if (kind == FatKind::Fat32) {
            if (u32(reserved) + r > 0xFFFF) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
            reserved = u16(reserved + r);
        } else if (u32(rootSectors) + r > 4095) {
            // Growing would pass the limit, so the root area shrinks to the aligned size before
            // it: 4094 sectors with r = 3 and S = 8 become 4089, five down instead of three up,
            // with the same remainder.
            rootSectors = u16(rootSectors + r - S);
        } else {
            rootSectors = u16(rootSectors + r);
        }
    }
    // The old root's entries must fit the new fixed root area.
    if (kind == FatKind::Fat16 && u32(rootSectors) * B / 32 < b.RootEntries()) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    m = u64(F) * spf + reserved + rootSectors;

    n_ = static_cast<FatVolume*>(kind == FatKind::Fat16 ? CreateFat16Volume(mem_, o_->Strings(), o_->Time())
                                                         : CreateFat32Volume(mem_, o_->Strings(), o_->Time()));
    if (!n_) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    u8 label[11];
    mem_->Copy(label, o_->GetLabelField(), 11);
    VexlStatus st = n_->InitForFormat(o_->Device(), o_->GetDriveNumber(), LoadLe32(o_->GetSerialField()), label, T, S, spf, F,
                                      rootSectors, reserved);
    if (st != VEXL_SUCCESS) return st;
    if (n_->FirstDataSector() != m) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    n_->SetWritePermit(true);
    // The old volume is written too: FatExtendConvertChain gathers clusters in place through it.
    o_->SetWritePermit(true);

    oldCs_ = o_->ClusterSize();
    newCs_ = n_->ClusterSize();
    oldSpc_ = o_->SectorsPerCluster();
    newSpc_ = n_->SectorsPerCluster();
    oldCount_ = o_->ClusterCount();
    newCount_ = n_->ClusterCount();
    ratio_ = newCs_ / oldCs_;
    newFirstData_ = m;
    oldFatEnd_ = oldReserved + oldSpf;
    typeChanges_ = kind != oldKind;
    if (dirMap_.Init(mem_, RunList::kUnlimited) != VEXL_SUCCESS) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    visited_.Init(mem_);
    oldMap_.Init(mem_);
    if (!buffer_.Allocate(mem_, newCs_) || !group_.Allocate(mem_, ratio_)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);

    if ((st = PlanPass(bad)) != VEXL_SUCCESS) return st;
    if ((st = ApplyPass(bad)) != VEXL_SUCCESS) return st;
    *newKind = kind;
    return VEXL_SUCCESS;
}

VexlStatus FatExtendContext::PlanPass(const BadSectorRecord* bad) noexcept {
    planning_ = true;
    VexlStatus st = FatExtendScanFat(bad);
    if (st != VEXL_SUCCESS) return st;
    const Level top{o_->RootDir()->FirstCluster(), nullptr};
    return FatExtendRewriteFat(o_->RootDir(), 0, 0, &top);
}

VexlStatus FatExtendContext::ApplyPass(const BadSectorRecord* bad) noexcept {
    planning_ = false;
    // Scans again so that the new FAT, the free maps and the allocation hint start where the
    // planning pass started. With the same start and the same order of calls the allocator gives
    // the same clusters, which the lookups in dirMap_ depend on.
    VexlStatus st = FatExtendScanFat(bad);
    if (st != VEXL_SUCCESS) return st;
    const Level top{o_->RootDir()->FirstCluster(), nullptr};
    if ((st = FatExtendRewriteFat(o_->RootDir(), 0, 0, &top)) != VEXL_SUCCESS) return st;

    // The old root area now belongs to the new layout: the old root object must not write there.
    o_->RootDir()->ClearChanged();
    // The free map was bookkeeping of the moves; the free count recorded on the disk comes from
    // the new FAT itself.
    Bitmap* newMap = n_->FreeMap();
    newMap->MarkAllFree();
    // The map still marks clusters that have no owner in the new FAT, such as those under the old
    // FAT or around old clusters that no file reached. Cluster numbers start at 2, map indexes at
    // 0.
    for (u32 e = 0; e < newCount_; ++e) {
        u32 v;
        if ((st = n_->GetFatEntry(e + 2, &v)) != VEXL_SUCCESS) return st;
        if (v != kFatFree) newMap->MarkUsed(e, 1);
    }
    // The mark on the disk carries over (the new FAT starts out dirty): a mark this mount set stays
    // set until the unmount after the growth clears it.
    n_->SetCleanState(o_->GetCleanState());
    if ((st = n_->WriteBootSector(true)) != VEXL_SUCCESS) return st;
    return n_->Flush();
}

VexlStatus FatExtendContext::FatExtendScanFat(const BadSectorRecord* bad) noexcept {
    if (planning_ && !visited_.Reset(oldCount_, true)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    if (!oldMap_.Reset(oldCount_, true)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus st = n_->ClearFat();
    if (st != VEXL_SUCCESS) return st;
    if (sink_) {
        const u64 total = oldCount_, none = 0;
        sink_->SetTotal(&total);
        sink_->SetDone(&none);
        sink_->Message(1, "Scanning FAT...");
    }
    Bitmap* newMap = n_->FreeMap();
    newMap->MarkAllFree();
    used_ = 0;
    const u32 oldLimit = oldCount_ + 2;
    for (u32 i = 0; i < oldCount_; ++i) {
        if (sink_) {
            const u64 one = 1;
            sink_->Advance(&one);
        }
        u32 e = 0;
        // hasNew is false for an old cluster that the new system area covers. If it is in use it
        // is still marked in oldMap_, and FatExtendConvertChain moves its data out.
        const bool hasNew = NewIndexOf(OldSector(i), &e);
        u32 v;
        if ((st = o_->GetFatEntry(i + 2, &v)) != VEXL_SUCCESS) return st;
        if (v == kFatFree) continue;
        if (v == kFatBad) {
            // A bad cluster inside the new system area cannot be described.
            if (!hasNew) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
            newMap->MarkUsed(e, 1);
            if ((st = n_->SetFatEntry(e + 2, kFatBad)) != VEXL_SUCCESS) return st;
            oldMap_.MarkUsed(i, 1);
            continue;
        }
        // Free and bad are dealt with above, so what fails here is 1, or a link past the last old
        // cluster that is not an end mark.
        if (v < 2 || (v < kFatEocMin && v >= oldLimit)) return FAT_FAIL(VEXL_ERR_CORRUPT);
        ++used_;
        // One old cluster in use blocks the whole new one: with a ratio of 4, a single used
        // cluster among four keeps it from being allocated until FatExtendReleaseOldClusters finds
        // all four free.
        if (hasNew) newMap->MarkUsed(e, 1);
        oldMap_.MarkUsed(i, 1);
    }
    // The old FAT stays readable while the work goes on.
    if (newFirstData_ < oldFatEnd_) {
        // Rounded up, since a partly covered cluster must be kept too: a new data start of 100, an
        // old FAT end of 130 and 16 sectors per cluster give (30 + 15) / 16 = 2.
        u64 n = (oldFatEnd_ - newFirstData_ + newSpc_ - 1) / newSpc_;
        if (n > newCount_) n = newCount_;
        newMap->MarkUsed(0, u32(n));
    }
    if ((st = FatExtendMarkBadSectors(bad)) != VEXL_SUCCESS) return st;
    n_->SetNextFreeHint(0);
    return VEXL_SUCCESS;
}

VexlStatus FatExtendContext::FatExtendMarkBadSectors(const BadSectorRecord* bad) noexcept {
    // The list ends at a record with count 0. Records must be in ascending order, as the first one
    // that starts past the last new cluster ends the loop; one that only ends past it is cut
    // there.
    for (const BadSectorRecord* r = bad; r && r->count != 0; ++r) {
        const u64 end = r->first + r->count;
        if (end > 0xFFFFFFFFull + 1 || r->first < newFirstData_) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        u32 first, last;
        if (!NewIndexOf(r->first, &first)) break;
        if (!NewIndexOf(end - 1, &last)) last = newCount_ - 1;
        for (u32 e = first; e <= last; ++e) {
            n_->FreeMap()->MarkUsed(e, 1);
            VexlStatus st = n_->SetFatEntry(e + 2, kFatBad);
            if (st != VEXL_SUCCESS) return st;
        }
    }
    return VEXL_SUCCESS;
}

VexlStatus FatExtendContext::AppendPath(const char* text, u32 length) noexcept {
    // Growth adds at least length + 2 bytes in steps of 256, so one round is enough: a text of 300
    // adds 512. The buffer may move, which is why the walk remembers a length to return to and not
    // a pointer.
    if (u64(pathLength_) + length + 2 > path_.size()) {
        u64 want = path_.size() + ((u64(length) + 2 + 255) / 256) * 256;
        MemBuffer<char> grown;
        if (want > 0xFFFFFF || !grown.Allocate(mem_, size_t(want))) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
        if (pathLength_) mem_->Copy(grown.data(), path_.data(), pathLength_);
        path_ = static_cast<MemBuffer<char>&&>(grown);
    }
    mem_->Copy(path_.data() + pathLength_, text, length);
    pathLength_ += length;
    path_[pathLength_] = 0;
    return VEXL_SUCCESS;
}

// Works depth first: the contents of a subdirectory are converted before its own chain, and the
// root comes last. Both passes must keep this order, because each conversion releases and
// allocates clusters that the next one sees.
VexlStatus FatExtendContext::FatExtendRewriteFat(FatDir* dir, u32 position, u32 dirNewFirst, const Level* level) noexcept {
    const bool isRoot = position == 0;
    VexlStatus st;
    if (isRoot) {
        if (path_.empty() && !path_.Allocate(mem_, 260)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
        pathLength_ = 0;
        if ((st = AppendPath("/", 1)) != VEXL_SUCCESS) return st;
        if (sink_) {
            const u64 total = used_ ? used_ : 1, none = 0;
            sink_->SetTotal(&total);
            sink_->SetDone(&none);
            sink_->Message(1, planning_ ? "Modifying FAT in memory" : "Modifying FAT on disk");
        }
        dirs_ = files_ = 0;
        eaFound_ = false;
        position = 1;
    }
    if (sink_) sink_->Message(2, "%s", path_.data());
    FatNameMatcher m(dir, o_);
    m.all_ = true;
    bool sawDotDot = false;
    for (;;) {
        FatLookupRecord rec;
        if ((st = dir->ScanNext(&rec, &m, 3)) != VEXL_SUCCESS) return st;
        if (rec.firstSlot == kNoEntry) break;
        if (IsDot(rec.shortEntry)) continue;
        if (IsDotDot(rec.shortEntry)) {
            sawDotDot = true;
            continue;
        }
        // ".." must be met before any real entry, since its cluster is later patched in the second
        // slot.
        if (!isRoot && !sawDotDot) {
            if (sink_) sink_->Message(1, "Directory \"%s\" does not contain \"..\" entry", path_.data());
            return FAT_FAIL(VEXL_ERR_CORRUPT);
        }
        // The entry's name for messages.
        char name[VEXL_MAX_LONG_NAME * 3 + 1];
        u32 nameLength = 0;
        const FsEntryInfo& info = rec.info;
        if (info.longNameType == VEXL_NAME_UTF16) {
            VexlStatus cs = o_->Strings() ? o_->Strings()->Convert(VEXL_NAME_UTF16, info.longName.wide, info.longNameLength,
                                                                    name, 257, &nameLength)
                                          : VEXL_ERR_NOT_IMPLEMENTED;
            if (cs != VEXL_SUCCESS && !Utf16ToUtf8(info.longName.wide, info.longNameLength, name, sizeof name, &nameLength))
                nameLength = 0;
        } else {
            nameLength = info.longNameLength;
            mem_->Copy(name, info.longName.narrow, nameLength);
        }
        if (nameLength == 0) {
            nameLength = info.shortNameLength;
            mem_->Copy(name, info.shortName.narrow, nameLength);
        }
        if (nameLength == 0) return FAT_FAIL(VEXL_ERR_CORRUPT);
        name[nameLength] = 0;
        const u32 mark = pathLength_;
        if ((st = AppendPath(name, nameLength)) != VEXL_SUCCESS) return st;
        const u32 oldFirst = rec.firstCluster;
        u32 newFirst = 0;
        if (info.attributes & kAttrDir) {
            if ((st = AppendPath("/", 1)) != VEXL_SUCCESS) return st;
            // visited_ cannot catch a directory that contains itself, as a directory's clusters
            // are marked only after its contents have been walked. Comparing with the ancestors
            // stops the recursion first.
            u32 depth = 0;
            for (const Level* l = level; l; l = l->up, ++depth)
                if (l->cluster == oldFirst || depth > kMaxDepth) return FAT_FAIL(VEXL_ERR_CORRUPT);
            const Level here{oldFirst, level};
            FatDir* child = nullptr;
            // From here to CloseSubdir errors are kept in st and not returned, so that the child
            // is closed on failure as well.
            if ((st = dir->OpenChildDir(&rec, true, &child)) != VEXL_SUCCESS) return st;
            u32 childNew = 0;
            if (!planning_) {
                Lcn l;
                u32 rest;
                if (!dirMap_.Lookup(Vcn(oldFirst), &l, &rest)) st = FAT_FAIL(VEXL_ERR_CORRUPT);
                childNew = l.value();
            }
            if (st == VEXL_SUCCESS) st = FatExtendRewriteFat(child, pathLength_, childNew, &here);
            if (st == VEXL_SUCCESS) st = FatExtendConvertChain(oldFirst, 0, child, false, &newFirst);
            if (st == VEXL_SUCCESS && planning_ && !dirMap_.AddRange(Vcn(oldFirst), Lcn(newFirst), 1))
                st = FAT_FAIL(VEXL_ERR_NO_MEMORY);
            if (st == VEXL_SUCCESS && !planning_) {
                // A change of type needs a rewrite even for an equal number: the word at 20 is an
                // extended-attribute handle on FAT16 and the high half of the cluster on FAT32.
                if (typeChanges_ || newFirst != oldFirst) {
                    if (child->EntryCount() < 1) st = FAT_FAIL(VEXL_ERR_CORRUPT);
                    else if (IsDot(child->Entries())) n_->SetEntryCluster(child->Entries(), newFirst);
                }
                // A directory directly under the root has 0 in its ".." entry on either type, so
                // that entry stays as it is.
                if (st == VEXL_SUCCESS && !isRoot) {
                    if (child->EntryCount() < 2) st = FAT_FAIL(VEXL_ERR_CORRUPT);
                    else if (IsDotDot(child->Entries() + 32)) n_->SetEntryCluster(child->Entries() + 32, dirNewFirst);
                }
                if (st == VEXL_SUCCESS) st = WriteDirectory(child, newFirst);
            }
            // Its contents reached their new place through the new volume; the old object must
            // not write them to the old chain again.
            child->ClearChanged();
            VexlStatus cl = dir->CloseSubdir(child);
            if (st == VEXL_SUCCESS) st = cl;
            if (st != VEXL_SUCCESS) return st;
            ++dirs_;
        } else {
            bool noCopy = false, ea = false;
            // The paging and hibernation files get a chain of the right length, but their contents
            // are not carried over where it moves.
            if (isRoot && o_->Kind() == FatKind::Fat16 && NameIs(name, "EA DATA. SF")) ea = true;
            else if (isRoot && (NameIs(name, "PAGEFILE.SYS") || NameIs(name, "HIBERFIL.SYS"))) noCopy = true;
            if ((st = FatExtendConvertChain(oldFirst, u32(info.size), nullptr, noCopy, &newFirst)) != VEXL_SUCCESS) return st;
            if (ea) {
                eaFound_ = true;
                // The short entry is the last slot of its set: with firstSlot 5 and slotCount 3,
                // slots 5 and 6 hold the long name and 7 the short entry.
                eaSlot_ = rec.firstSlot + rec.slotCount - 1;
                eaFirstSlot_ = rec.firstSlot;
                eaOldFirst_ = oldFirst;
                eaNewFirst_ = newFirst;
            }
            ++files_;
        }
        if (!planning_ && (typeChanges_ || newFirst != oldFirst)) {
            const u64 idx = u64(rec.firstSlot) + rec.slotCount - 1;
            if (idx >= dir->EntryCount()) return FAT_FAIL(VEXL_ERR_CORRUPT);
            n_->SetEntryCluster(dir->Entries() + idx * 32, newFirst);
            dir->MarkChanged();
        }
        pathLength_ = mark;
        path_[pathLength_] = 0;
        (void)position;
    }
    if (sink_) sink_->Message(2, "%s", path_.data());
    if (!isRoot) return VEXL_SUCCESS;
    // The attribute file is handled before the root is written, because this can change root
    // entries: its size and cluster, or its deletion.
    if (eaFound_ && (st = FatExtendHandleEaFile()) != VEXL_SUCCESS) return st;
    return FatExtendRewriteRoot();
}

void FatExtendContext::FatExtendReleaseOldClusters(u32 first, u32 count) noexcept {
    for (u32 i = first; i < first + count; ++i) oldMap_.MarkFree(i, 1);
    for (u32 i = first; i < first + count; ++i) {
        u32 e;
        if (!NewIndexOf(OldSector(i), &e)) continue;
        const u64 s = NewSector(e);
        // A new cluster that begins before the old data area stays reserved, since the old FAT may
        // lie in it.
        if (s < oldFirstData_ || (s - oldFirstData_) % oldSpc_ != 0) continue;
        const u32 j0 = u32((s - oldFirstData_) / oldSpc_);
        bool allFree = true;
        // With a ratio of 4, releasing old index 6 tests 4 to 7 when the new cluster starts at 4.
        // As long as one of them is in use, by another file or as a bad cluster, the new cluster
        // is not offered.
        for (u32 j = j0; j < j0 + ratio_ && allFree; ++j) allFree = OldFree(j);
        if (allFree) n_->FreeMap()->MarkFree(e, 1);
    }
}

// Reads the old clusters group[from..to) (runs of consecutive ones) into their places in the
// buffer and releases them.
VexlStatus FatExtendContext::MoveClusters(const u32* group, u32 from, u32 to, bool copy) noexcept {
    // Each run of consecutive clusters is one read. Position j in the group is also the place in
    // the buffer, so a group scattered on the disk comes out in file order.
    for (u32 j = from; j < to;) {
        u32 len = 1;
        while (j + len < to && group[j + len] == group[j] + len) ++len;
        const u32 idx = group[j] - 2;
        // A clear bit means that the cluster was already released and may have been written over,
        // so its data cannot be relied on.
        for (u32 k = 0; k < len; ++k)
            if (oldMap_.IsBitClear(idx + k)) return FAT_FAIL(VEXL_ERR_CORRUPT);
        if (copy) {
            VexlStatus st = o_->IoClusters(Lcn(group[j]), len, buffer_.data() + size_t(j) * oldCs_, false);
            if (st != VEXL_SUCCESS) return st;
        }
        // Released only after the read: the next allocation may return the very place the data
        // came from.
        FatExtendReleaseOldClusters(idx, len);
        j += len;
    }
    return VEXL_SUCCESS;
}

VexlStatus FatExtendContext::FatExtendConvertChain(u32 first, u32 size, FatDir* dir, bool noCopy, u32* newFirst) noexcept {
    *newFirst = 0;
    const u64 bytes = dir ? u64(dir->EntryCount()) * 32 : size;
    // A chain is followed only as far as the size asks. What an empty file still points at, and
    // clusters past the end of a file, get no entry in the new FAT and so become free.
    const u32 n = u32((bytes + oldCs_ - 1) / oldCs_);
    if (n == 0) return VEXL_SUCCESS;
    const u32 oldLimit = oldCount_ + 2;
    if (first < 2 || first >= oldLimit) {
        if (sink_) sink_->Message(1, "\"%s\" first allocation unit is not valid", path_.data());
        return FAT_FAIL(VEXL_ERR_CORRUPT);
    }
    const bool copy = !planning_ && !dir && !noCopy;
    u32* group = group_.data();
    u32 cur = first, prevNew = 0;
    VexlStatus st;
    for (u32 k = 0; k < n; k += ratio_) {
        const u32 h = n - k < ratio_ ? n - k : ratio_;
        const u32 full = dir ? ratio_ : h;  // a directory's group always spans a whole new cluster
        for (u32 j = 0; j < h; ++j) {
            if (k + j > 0) {
                u32 next;
                if ((st = o_->GetFatEntry(cur, &next)) != VEXL_SUCCESS) return st;
                if (next >= kFatEocMin) return FAT_FAIL(VEXL_ERR_CORRUPT);  // shorter than its size
                cur = next;
            }
            // Checked before the number serves as a map index; this also catches links to free or
            // bad clusters.
            if (cur < 2 || cur >= oldLimit) {
                if (sink_) sink_->Message(1, "\"%s\" 0x%x allocation unit is not valid", path_.data(), k + j);
                return FAT_FAIL(VEXL_ERR_CORRUPT);
            }
            group[j] = cur;
        }
        if (planning_) {
            for (u32 j = 0; j < h; ++j) {
                if (!visited_.IsBitClear(group[j] - 2)) {
                    if (sink_) sink_->Message(1, "\"%s\" is cross linked", path_.data());
                    return FAT_FAIL(VEXL_ERR_CORRUPT);
                }
                visited_.SetBit(group[j] - 2);
            }
        }
        // L is the length of the run at the start of the group, and atC tells whether that run
        // begins exactly where a new cluster begins. Only then can any of it stay.
        const u32 c = group[0];
        u32 L = 1;
        while (L < h && group[L] == c + L) ++L;
        u32 u = 0;
        const bool atC = NewIndexOf(OldSector(c - 2), &u) && NewSector(u) == OldSector(c - 2);
        bool staysWhole = false, restAfterRun = false;
        if (atC) {
            // A file may stay when its own clusters are in a row, even if other files still hold
            // data behind a short last group: those clusters do not start a new cluster, so their
            // own conversion moves them out. A directory needs the whole new cluster, since
            // WriteDirectory zeroes it to the end.
            if (L >= full) {
                staysWhole = true;
            } else {
                // With a ratio of 4 and a group 10, 11, 40, 41 where 10 starts a new cluster, 10
                // and 11 stay and 40 and 41 are copied to 12 and 13 if those are free. No
                // allocation can have taken them, because 10 and 11 keep the new cluster marked
                // used.
                restAfterRun = true;
                for (u32 i = c - 2 + L; i < c - 2 + full && restAfterRun; ++i) restAfterRun = OldFree(i);
            }
        }
        // The buffer may still hold the previous group, so the part behind a short last group is
        // zeroed before a whole new cluster is written from it.
        if (copy && h < ratio_) mem_->Fill(buffer_.data() + size_t(h) * oldCs_, 0, size_t(ratio_ - h) * oldCs_);
        u32 newCluster;
        if (staysWhole || restAfterRun) {
            for (u32 i = c - 2; i < c - 2 + L; ++i)
                if (oldMap_.IsBitClear(i)) return FAT_FAIL(VEXL_ERR_CORRUPT);
            if (L < h) {
                if ((st = MoveClusters(group, L, h, copy)) != VEXL_SUCCESS) return st;
                for (u32 i = c - 2 + L; i < c - 2 + h; ++i)
                    if (!OldFree(i)) return FAT_FAIL(VEXL_ERR_CORRUPT);
                // Written through the old volume, because c + L counts in old clusters and lies in
                // the middle of a new one.
                if (copy && (st = o_->IoClusters(Lcn(c + L), h - L, buffer_.data() + size_t(L) * oldCs_, true)) != VEXL_SUCCESS)
                    return st;
            }
            newCluster = u + 2;
        } else {
            // The group is read and released as a whole before a new cluster is asked for, which
            // lets a nearly full volume reuse its own space. s is a map index, so the cluster
            // number is s + 2.
            if ((st = MoveClusters(group, 0, h, copy)) != VEXL_SUCCESS) return st;
            u32 s, len;
            if ((st = n_->AllocateClusters(0xFFFFFFFF, 1, &s, &len, 0)) != VEXL_SUCCESS) return st;
            newCluster = s + 2;
            if (copy && (st = n_->IoClusters(Lcn(newCluster), 1, buffer_.data(), true)) != VEXL_SUCCESS) return st;
        }
        // prevNew is 0 only for the first group, as cluster numbers start at 2. Each later cluster
        // is linked from the one before, and the last gets the end mark after the loop.
        if (prevNew == 0) *newFirst = newCluster;
        else if ((st = n_->SetFatEntry(prevNew, newCluster)) != VEXL_SUCCESS) return st;
        prevNew = newCluster;
        if ((st = Step(h)) != VEXL_SUCCESS) return st;
    }
    return n_->SetFatEntry(prevNew, kFatEoc);
}

// A directory's entries at the start of its new chain, zeros after them to the end of its last
// new cluster.
VexlStatus FatExtendContext::WriteDirectory(FatDir* dir, u32 newFirst) noexcept {
    const u32 bytes = dir->EntryCount() * 32;
    if (bytes == 0 || newFirst < 2) return VEXL_SUCCESS;
    RunList* runs = RunList::New(mem_, kRunHint);
    if (!runs) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    u32 done = 0;
    VexlStatus st = n_->ReadWriteChain(runs, Lcn(newFirst), 0, bytes, dir->Entries(), true, &done);
    // Rounds up to a whole new cluster: 4096 bytes of entries in 16384-byte clusters leave 4096 to
    // 16383 to be zeroed, so that remains of other data are not read as entries.
    const u32 end = u32((u64(bytes) + newCs_ - 1) / newCs_ * newCs_);
    if (st == VEXL_SUCCESS && end > bytes) st = n_->ZeroChain(runs, Lcn(newFirst), bytes, end);
    delete runs;
    return st;
}

VexlStatus FatExtendContext::FatExtendRewriteRoot() noexcept {
    FatDir* root = o_->RootDir();
    VexlStatus st;
    if (n_->Kind() == FatKind::Fat32) {
        u32 first = 0;
        if (o_->Kind() == FatKind::Fat32) {
            if ((st = FatExtendConvertChain(root->FirstCluster(), 0, root, false, &first)) != VEXL_SUCCESS) return st;
        } else {
            // A fixed FAT16 root has no chain to convert, so one is allocated for its entries, of
            // at least one cluster. 512 entries are 16384 bytes, which is 4 clusters of 4096
            // bytes.
            const u32 count = u32((u64(root->EntryCount()) * 32 + newCs_ - 1) / newCs_);
            u32 last;
            n_->SetNextFreeHint(0);
            if ((st = n_->AllocateChain(0, count ? count : 1, &first, &last)) != VEXL_SUCCESS) return st;
        }
        if (!planning_ && (st = WriteDirectory(root, first)) != VEXL_SUCCESS) return st;
        n_->SetRootCluster(first);
        return VEXL_SUCCESS;
    }
    if (o_->Kind() == FatKind::Fat32) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    // A fixed root needs no clusters, so there is nothing to plan. It is written only after the
    // walk, because the new root area may cover old data clusters that had to be moved out first.
    if (planning_) return VEXL_SUCCESS;
    if ((st = n_->WriteRootArea(root->Entries(), root->EntryCount())) != VEXL_SUCCESS) return st;
    // Sectors of the new root area beyond the old one.
    const u32 bps = n_->BytesPerSector();
    // 512 entries fill 32 sectors of 512 bytes; if the new area has 64, sectors 32 to 63 are
    // zeroed, which reads as the end of the directory.
    const u32 oldSectors = root->EntryCount() * 32 / bps;
    const u32 newSectors = u32(n_->Boot().RootEntries()) * 32 / bps;
    MemBuffer<u8> zero;
    if (!zero.Allocate(mem_, bps)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    mem_->Fill(zero.data(), 0, bps);
    const u64 rootStart = n_->FirstDataSector() - newSectors;
    for (u32 s = oldSectors; s < newSectors; ++s)
        if ((st = n_->IoSectors(rootStart + s, 1, zero.data(), true)) != VEXL_SUCCESS) return st;
    return VEXL_SUCCESS;
}

VexlStatus FatExtendContext::FatExtendHandleEaFile() noexcept {
    FatDir* root = o_->RootDir();
    if (eaSlot_ >= root->EntryCount()) return FAT_FAIL(VEXL_ERR_CORRUPT);
    u8* e = root->Entries() + size_t(eaSlot_) * 32;
    // The answer about deletion is kept for the applying pass, so that the user is asked once and
    // both passes act alike. Without a sink the file is kept.
    if (planning_) {
        if (o_->GetEaHandle(e) != 0) {
            if (sink_) sink_->Message(1, "\"EA DATA. SF\" is invalid");
            return FAT_FAIL(VEXL_ERR_CORRUPT);
        }
        eaDelete_ = n_->Kind() == FatKind::Fat32 && sink_ &&
                    sink_->Ask(4, "Your FAT contains extended file attributes in file \"EA DATA. SF\"\nDue to convertation to FAT32 this file becames unnecessary\nDo you want to delete this file?") == 6;
    }
    if (eaDelete_) {
        if (!planning_) {
            // Its long-name slots go with it: left behind they would be orphans.
            for (u32 i = eaFirstSlot_; i <= eaSlot_; ++i) root->Entries()[size_t(i) * 32] = kEntryDeleted;
            root->ForgetLearned();
            root->MarkChanged();
        }
        // Freed on the new volume in both passes, so that the root, which may be allocated next,
        // finds the same free clusters.
        return eaNewFirst_ >= 2 ? n_->FreeChain(eaNewFirst_, 0, nullptr) : VEXL_SUCCESS;
    }
    // Same cluster size or FAT32: the handles keep their meaning or are gone.
    if (eaSkip_ || n_->Kind() == FatKind::Fat32 || o_->Kind() == FatKind::Fat32 || ratio_ == 1) return VEXL_SUCCESS;
    return RebuildEaFile(e);
}

// Once set while planning, the flag also keeps the applying pass from trying: the file then stays
// as FatExtendConvertChain carried it over.
VexlStatus FatExtendContext::SkipEaFile() noexcept {
    if (sink_) sink_->Message(1, "File \"EA DATA. SF\" is incorrect.\nSkip its modification");
    eaSkip_ = true;
    return VEXL_SUCCESS;
}

// The file addresses its entries in clusters: with bigger clusters every entry gets a new offset,
// the group and handle tables are rebuilt, and the file is written anew on the new volume.
VexlStatus FatExtendContext::RebuildEaFile(u8* entry) noexcept {
    FatDir* root = o_->RootDir();
    const u32 size = FatDirEntry(entry).FileSize();
    const u32 fileClusters = u32((u64(size) + oldCs_ - 1) / oldCs_);
    if (sink_) {
        const u64 total = fileClusters, none = 0;
        sink_->SetTotal(&total);
        sink_->SetDone(&none);
        sink_->Message(1, planning_ ? "Modifying file \"EA DATA. SF\" in memory" : "Modifying file \"EA DATA. SF\" on disk");
    }
    // The source: the old file when planning, its converted copy when applying (same bytes).
    FatVolume* srcVol = planning_ ? o_ : n_;
    // When applying, the old clusters may have been released and may hold other data by now.
    const u32 srcFirst = planning_ ? eaOldFirst_ : eaNewFirst_;
    RunList* srcRuns = RunList::New(mem_, kRunHint);
    RunList* dstRuns = RunList::New(mem_, kRunHint);
    MemBuffer<u8> header, table, newTable, piece;
    // Frees both run lists, so each return below must go through it.
    auto done = [&](VexlStatus st) {
        delete srcRuns;
        delete dstRuns;
        return st;
    };
    if (!srcRuns || !dstRuns || !header.Allocate(mem_, 512) || !piece.Allocate(mem_, oldCs_))
        return done(FAT_FAIL(VEXL_ERR_NO_MEMORY));
    // Keeps two outcomes apart: a device error ends the whole operation, while a request past the
    // end of the file sets shortRead, and the callers then leave the file alone.
    auto read = [&](u32 offset, u32 count, u8* out, bool* shortRead) -> VexlStatus {
        *shortRead = u64(offset) + count > size || srcFirst < 2;
        if (*shortRead) return VEXL_SUCCESS;
        u32 got = 0;
        VexlStatus st = srcVol->ReadWriteChain(srcRuns, Lcn(srcFirst), offset, count, out, false, &got);
        if (st == VEXL_SUCCESS && got != count) *shortRead = true;
        return st;
    };
    bool shortRead = false;
    VexlStatus st = read(0, 512, header.data(), &shortRead);
    if (st != VEXL_SUCCESS) return done(st);
    if (shortRead || header[0] != 'E' || header[1] != 'D') return done(SkipEaFile());
    const u8* groups = header.data() + 32;
    u32 m = 0;
    while (m < 240 && LoadLe16(groups + 2 * m) < fileClusters) ++m;
    const u32 hdrOld = (512 + 2 * m + oldCs_ - 1) / oldCs_, hdrNew = (512 + 2 * m + newCs_ - 1) / newCs_;
    if (hdrOld != hdrNew) {
        eaSkip_ = true;  // a handle table over more than a cluster: left alone
        return done(VEXL_SUCCESS);
    }
    if (hdrOld >= fileClusters) {
        if (sink_) sink_->Message(1, "File \"EA DATA. SF\" is too little");
        return done(SkipEaFile());
    }
    // Table words that fit behind the 512-byte header: one 4096-byte cluster gives (4096 - 512) /
    // 2 = 1792. The cap equals 240 groups of 128 handles.
    u32 handles = (hdrOld * oldCs_ - 512) / 2;
    if (handles > 30720) handles = 30720;
    if (!table.Allocate(mem_, size_t(handles) * 2)) return done(FAT_FAIL(VEXL_ERR_NO_MEMORY));
    if ((st = read(512, handles * 2, table.data(), &shortRead)) != VEXL_SUCCESS) return done(st);
    if (shortRead) return done(SkipEaFile());
    const u32 newTableBytes = hdrNew * newCs_ - 512;
    u8 newHeader[512] = {};
    u32 destFirst = 0;
    if (!planning_) {
        newHeader[0] = 'E', newHeader[1] = 'D';
        if (!newTable.Allocate(mem_, newTableBytes)) return done(FAT_FAIL(VEXL_ERR_NO_MEMORY));
        mem_->Fill(newTable.data(), 0xFF, newTableBytes);
        u32 last;
        // Allocated with the length the planning pass found, before any entry is copied, and then
        // zeroed so that the space between the end of an entry and the next cluster holds no stale
        // data.
        if ((st = n_->AllocateChain(0, eaPlanned_, &destFirst, &last)) != VEXL_SUCCESS) return done(st);
        if ((st = n_->ZeroChain(dstRuns, Lcn(destFirst), 0, eaPlanned_ * newCs_)) != VEXL_SUCCESS) return done(st);
    }
    // offset counts old clusters and newOffset new ones, both starting behind the header and
    // table. Both passes compute newOffset alike; only the applying pass writes.
    u32 offset = hdrOld, newOffset = hdrNew, previous = 0, lastGroup = 0;
    while (offset < fileClusters) {
        if (sink_) {
            const u64 at = offset;
            sink_->SetDone(&at);
        }
        const u32 byteOffset = offset * oldCs_;
        if ((st = read(byteOffset, oldCs_ < size - byteOffset ? oldCs_ : size - byteOffset, piece.data(), &shortRead)) != VEXL_SUCCESS)
            return done(st);
        const u32 h = LoadLe16(piece.data() + 2);
        const u32 length = LoadLe32(piece.data() + 26);
        // The handle is held against both tables: its group word plus its own table word must give
        // the entry's cluster. Handle 130 is in group 130 >> 7 = 1; with group word 2 and table
        // word 5 it must be at cluster 7. The range tests on h come first, as later terms use it
        // as an index.
        if (shortRead || size - byteOffset < 30 || piece[0] != 'E' || piece[1] != 'A' || h == 0 || h >= handles ||
            LoadLe16(table.data() + 2 * h) == 0xFFFF || (h >> 7) >= 240 ||
            u32(LoadLe16(groups + 2 * (h >> 7))) + LoadLe16(table.data() + 2 * h) != offset || length == 0) {
            if (sink_) sink_->Message(1, "Ea entry at offset 0x%x (Vcn 0x%x) is invalid", byteOffset, offset);
            return done(SkipEaFile());
        }
        // The group words are filled upward below, which needs handles in strictly ascending
        // order.
        if (h < previous + 1) {
            if (sink_) sink_->Message(1, "Ea entry at offset 0x%x (Vcn 0x%x) is not sorted", byteOffset, offset);
            return done(SkipEaFile());
        }
        // A length of 5000 and the 30 bytes before the data make 5030: two clusters of 4096 in the
        // old file, one of 16384 in the new.
        const u64 total = u64(length) + 30;
        const u32 oldSpan = u32((total + oldCs_ - 1) / oldCs_);
        if (total >= 0xFFFF || u64(offset) + oldSpan > fileClusters) {
            if (sink_) sink_->Message(1, "Ea entry at offset 0x%x (Vcn 0x%x) is too big (0x%x)", byteOffset, offset, u32(total));
            return done(SkipEaFile());
        }
        if (!planning_) {
            u8* newGroups = newHeader + 32;
            // A group word is 0 until an entry reaches it, since newOffset is at least 1. Going
            // down from the entry's group also fills the empty groups it skipped: a first handle
            // of 300 with newOffset 1 sets groups 2, 1 and 0 to 1.
            for (i32_t g = i32_t(h >> 7); g >= 0 && LoadLe16(newGroups + 2 * g) == 0; --g) StoreLe16(newGroups + 2 * g, u16(newOffset));
            const u32 rel = newOffset - LoadLe16(newGroups + 2 * (h >> 7));
            if (u64(h) * 2 + 2 > newTableBytes || rel >= 0xFFFF) return done(SkipEaFile());
            StoreLe16(newTable.data() + 2 * h, u16(rel));
            // The entry, one old cluster at a time.
            for (u32 k = 0; k < oldSpan; ++k) {
                const u32 n = u32(total - u64(k) * oldCs_ < oldCs_ ? total - u64(k) * oldCs_ : oldCs_);
                if (k > 0 && (st = read(byteOffset + k * oldCs_, n, piece.data(), &shortRead)) != VEXL_SUCCESS) return done(st);
                if (shortRead) return done(SkipEaFile());
                u32 wrote;
                if ((st = n_->ReadWriteChain(dstRuns, Lcn(destFirst), newOffset * newCs_ + k * oldCs_, n, piece.data(), true,
                                             &wrote)) != VEXL_SUCCESS)
                    return done(st);
            }
        }
        lastGroup = h >> 7;
        previous = h;
        offset += oldSpan;
        newOffset += u32((total + newCs_ - 1) / newCs_);
    }
    if (planning_) {
        // Group and table words are 16 bits wide, so a longer file could not be addressed. Nothing
        // has been written yet, so the operation can still stop.
        if (newOffset > 0xFFFF) {
            if (sink_) sink_->Message(1, "Increased volume requires too big \"EA DATA. SF\" file\nOperation is aborted");
            return done(VEXL_ERR_CANCELLED);
        }
        eaPlanned_ = newOffset;
        // The same allocation as the applying pass makes, so that both passes stay alike.
        u32 last;
        if ((st = n_->AllocateChain(0, newOffset, &destFirst, &last)) != VEXL_SUCCESS) return done(st);
    } else {
        // Groups after the last used one point at the end of the file, which is how the count of
        // groups at the top recognises the first unused one.
        for (u32 g = lastGroup + 1; g < 240; ++g) StoreLe16(newHeader + 32 + 2 * g, u16(newOffset));
        u32 wrote;
        if ((st = n_->ReadWriteChain(dstRuns, Lcn(destFirst), 0, 512, newHeader, true, &wrote)) != VEXL_SUCCESS ||
            (st = n_->ReadWriteChain(dstRuns, Lcn(destFirst), 512, newTableBytes, newTable.data(), true, &wrote)) != VEXL_SUCCESS)
            return done(st);
        const u32 newSize = newOffset * newCs_;
        if (newSize != size) {
            FatDirEntry(entry).SetFileSize(newSize);
            root->MarkChanged();
        }
        n_->SetEntryCluster(entry, destFirst);
        root->MarkChanged();
    }
    // The converted copy goes only now, because the applying pass read its entries from it, and in
    // both passes, so that the free clusters match.
    if (eaNewFirst_ >= 2 && (st = n_->FreeChain(eaNewFirst_, 0, nullptr)) != VEXL_SUCCESS) return done(st);
    return done(VEXL_SUCCESS);
}

}  // namespace

VexlStatus FatExtendVolume(FatVolume* volume, ProgressSink* sink, bool scan, u64 newSize) noexcept {
    Vexl::CRWBlock* device = volume->Device();
    // The plan below reads the whole tree, and reports what it finds, before anything is written.
    if (const VexlStatus refused = volume->WriteRefusal(false); refused != VEXL_SUCCESS) return refused;
    const u64 total = newSize >> Log2(volume->BytesPerSector());
    if (total > 0xFFFFFFFFull) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    const u32 current = volume->Boot().TotalSectors();
    if (total < current) return VEXL_ERR_NOT_IMPLEMENTED;
    if (total == current) return VEXL_SUCCESS;
    // The volume object is rebuilt: nothing but the root may be open.
    if (volume->openDirs > 1 || volume->openFiles != 0 || volume->openFinds != 0) {
        if (sink) sink->Message(1, "This operation requires no opened files and/or direcrories");
        return VEXL_ERR_CANCELLED;
    }
    // A failed attempt ends with a mount from what is on the disk, so pending changes must be
    // there before it starts.
    VexlStatus st = volume->Flush();
    if (st != VEXL_SUCCESS) return st;
    if (device->GetSizeInBlocks() < total) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (sink) sink->Begin("Extending FAT...");
    BadSectorRecord* bad = nullptr;
    MemoryOps* mem = volume->Memory();
    if (scan) {
        // Only the sectors being added are scanned; known bad clusters of the old part come from
        // the old FAT.
        const u64 first = current, count = total - current;
        st = ScanBadSectors(&first, &count, device, mem, sink, &bad);
        device->SetBlockSize(volume->BytesPerSector());
    }
    FatKind kind = volume->Kind();
    if (st == VEXL_SUCCESS) {
        // The inner scope ends the context, and with it the new volume object, before the volume
        // is mounted again.
        FatExtendContext ext(volume, sink);
        st = ext.Run(u32(total), bad, &kind);
    }
    // Mounted again whatever happened: after a success as the new type, after a failure as it is
    // on the disk, so that no state of the attempt stays behind.
    FsDir* cwd = volume->CurrentDir();
    const bool cwdIsRoot = cwd != nullptr && cwd == volume->Root();
    // The count is taken before the current directory is let go and is given to the root found
    // after the remount, so that references counted before still balance.
    const u32 refs = cwdIsRoot ? cwd->RefCount() : 0;
    if (cwdIsRoot) volume->SetCurrentDir(nullptr);
    // After a failure kind still names the old type, because Run sets it only at its end.
    VexlStatus re = volume->Remount(kind, st == VEXL_SUCCESS);
    if (cwdIsRoot && volume->Root()) {
        volume->SetCurrentDir(volume->Root());
        volume->Root()->SetRefCount(refs);
    }
    if (st == VEXL_SUCCESS) st = re;
    if (sink) sink->End();
    if (bad) mem->Free(bad);
    return st;
}
