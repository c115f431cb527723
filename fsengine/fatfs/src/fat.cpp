// FAT volume: mount, layout, FAT cache, cluster chains and device transfers.
#include "fat.h"

#include "FatBootCode.h"

#include <new>

using namespace Vexl::fat;
using Vexl::Lcn;
using Vexl::MemBuffer;
using Vexl::Vcn;

namespace {
const char kModule[] = "fatfs\\fat";
constexpr u32 kSectorsPerUnit = 30;
constexpr u32 kCacheBytes = 1048576;
}  // namespace

namespace Vexl::fat {

bool FatApplyEntryInfo(u8* e, const FsEntryInfo* info, u32 flags) noexcept {
    if (!(flags & 0x1D)) return false;
    if (!e) return true;
    const FatDirEntry entry(e);
    u16 t, d;
    if (flags & 0x1) entry.SetAttributes(u8((info->attributes & 0xEF) | (entry.Attributes() & kAttrDir)));
    if (flags & 0x8) {
        NtTimeToFat(info->creationTime, &t, &d);
        entry.SetCreationTime(t);
        entry.SetCreationDate(d);
    }
    if (flags & 0x4) {
        NtTimeToFat(info->writeTime, &t, &d);
        entry.SetWriteTime(t);
        entry.SetWriteDate(d);
    }
    if (flags & 0x10) {
        NtTimeToFat(info->accessTime, &t, &d);
        entry.SetAccessDate(d);
    }
    return true;
}

VexlStatus OpenNodeFromRecord(FsNode* node, FsDir* parent, const FatLookupRecord* rec, NodeKind kind) noexcept {
    const FsEntryInfo& i = rec->info;
    return node->Open(parent, i.longNameType, RecordLongName(i), kind, i.longNameLength, i.shortNameType,
                      i.shortName.narrow, i.shortNameLength);
}

bool Utf8ToUtf16(const char* s, u32 len, char16_t* out, u32 cap, u32* outLen) noexcept {
    u32 n = 0;
    for (u32 i = 0; i < len;) {
        u8 c = u8(s[i]);
        u32 cp, extra;
        if (c < 0x80) cp = c, extra = 0;
        else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, extra = 1;
        else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, extra = 2;
        else if ((c & 0xF8) == 0xF0) cp = c & 0x07, extra = 3;
        else return false;
        if (extra > len - 1 - i) return false;
        for (u32 k = 1; k <= extra; ++k) {
            u8 d = u8(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        i += extra + 1;
        if (cp >= 0x10000) {
            if (n + 2 > cap) return false;
            cp -= 0x10000;
            out[n++] = char16_t(0xD800 + (cp >> 10));
            out[n++] = char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            if (n + 1 > cap) return false;
            out[n++] = char16_t(cp);
        }
    }
    if (n < cap) out[n] = 0;
    *outLen = n;
    return true;
}

bool Utf16ToUtf8(const char16_t* s, u32 len, char* out, u32 cap, u32* outLen) noexcept {
    u32 n = 0;
    for (u32 i = 0; i < len; ++i) {
        u32 cp = s[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < len && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        u8 b[4];
        u32 k;
        if (cp < 0x80) b[0] = u8(cp), k = 1;
        else if (cp < 0x800) b[0] = u8(0xC0 | (cp >> 6)), b[1] = u8(0x80 | (cp & 0x3F)), k = 2;
        else if (cp < 0x10000)
            b[0] = u8(0xE0 | (cp >> 12)), b[1] = u8(0x80 | ((cp >> 6) & 0x3F)), b[2] = u8(0x80 | (cp & 0x3F)), k = 3;
        else
            b[0] = u8(0xF0 | (cp >> 18)), b[1] = u8(0x80 | ((cp >> 12) & 0x3F)), b[2] = u8(0x80 | ((cp >> 6) & 0x3F)),
            b[3] = u8(0x80 | (cp & 0x3F)), k = 4;
        if (n + k > cap) return false;
        for (u32 j = 0; j < k; ++j) out[n++] = char(b[j]);
    }
    if (n < cap) out[n] = 0;
    *outLen = n;
    return true;
}

}  // namespace Vexl::fat

// ---------------------------------------------------------------------------------------------
// Factories

namespace {
class Fat12Volume final : public FatVolume {
public:
    Fat12Volume(MemoryOps* m, StringOps* s, TimeSource* t) noexcept : FatVolume(m, s, t, FatKind::Fat12) {}
};
class Fat16Volume final : public FatVolume {
public:
    Fat16Volume(MemoryOps* m, StringOps* s, TimeSource* t) noexcept : FatVolume(m, s, t, FatKind::Fat16) {}
};
class Fat32Volume final : public FatVolume {
public:
    Fat32Volume(MemoryOps* m, StringOps* s, TimeSource* t) noexcept : FatVolume(m, s, t, FatKind::Fat32) {}
};
}  // namespace

FsVolume* CreateFat12Volume(MemoryOps* m, StringOps* s, TimeSource* t) noexcept {
    return m ? new (m) Fat12Volume(m, s, t) : nullptr;
}
FsVolume* CreateFat16Volume(MemoryOps* m, StringOps* s, TimeSource* t) noexcept {
    return m ? new (m) Fat16Volume(m, s, t) : nullptr;
}
FsVolume* CreateFat32Volume(MemoryOps* m, StringOps* s, TimeSource* t) noexcept {
    return m ? new (m) Fat32Volume(m, s, t) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Volume

FatVolume::FatVolume(MemoryOps* m, StringOps* s, TimeSource* t, FatKind kind) noexcept
    : FsVolume(m, s, t), kind_(kind) {}

FatVolume::~FatVolume() {
    CloseRoot();
    Flush();
    DropCache();
    clusterBuf_.Reset();
    delete freeMap_;
}

// The common checks plus the FAT12/16 or FAT32 specifics of the boot-sector copy.
bool FatVolume::CheckVariant() const noexcept {
    if (!FatCheckBootSector(boot_, kind_)) return false;
    if (kind_ == FatKind::Fat32) return Boot().SectorsPerFat16() == 0 && Boot().RootCluster32() >= 2;
    return Boot().RootEntries() != 0;
}

u32 FatVolume::GetRootCluster() const noexcept {
    return kind_ == FatKind::Fat32 ? Boot().RootCluster32() : 0;
}

u32 FatVolume::GetEntryCluster(const u8* e) const noexcept {
    const FatDirEntry entry(e);
    const u32 lo = entry.ClusterLow();
    return kind_ == FatKind::Fat32 ? (u32(entry.ClusterHigh()) << 16) | lo : lo;
}

void FatVolume::SetEntryCluster(u8* e, u32 c) const noexcept {
    const FatDirEntry entry(e);
    entry.SetClusterLow(u16(c));
    if (kind_ == FatKind::Fat32) entry.SetClusterHigh(u16(c >> 16));
}

bool FatVolume::DecodeFatEntry(FatKind kind, const u8* buf, std::size_t bytes, u32 i, u32* value) noexcept {
    switch (kind) {
    case FatKind::Fat12: {
        u64 off = u64(i) + i / 2;
        if (off + 2 > bytes) return false;
        u32 w = LoadLe16(buf + off);
        u32 v = (i & 1) ? (w >> 4) : (w & 0xFFF);
        if (v >= 0xFF7) v |= 0x0FFFF000;
        *value = v;
        return true;
    }
    case FatKind::Fat16: {
        u64 off = u64(i) * 2;
        if (off + 2 > bytes) return false;
        u32 v = LoadLe16(buf + off);
        if (v >= 0xFFF7) v |= 0x0FFF0000;
        *value = v;
        return true;
    }
    case FatKind::Fat32: {
        u64 off = u64(i) * 4;
        if (off + 4 > bytes) return false;
        *value = LoadLe32(buf + off) & kFatMask;
        return true;
    }
    }
    return false;
}

bool FatVolume::EncodeFatEntry(FatKind kind, u8* buf, std::size_t bytes, u32 i, u32 value) noexcept {
    switch (kind) {
    case FatKind::Fat12: {
        u64 off = u64(i) + i / 2;
        if (off + 2 > bytes) return false;
        u32 w = LoadLe16(buf + off);
        if (i & 1)
            w = (w & 0x000F) | ((value & 0xFFF) << 4);
        else
            w = (w & 0xF000) | (value & 0xFFF);
        StoreLe16(buf + off, u16(w));
        return true;
    }
    case FatKind::Fat16: {
        u64 off = u64(i) * 2;
        if (off + 2 > bytes) return false;
        StoreLe16(buf + off, u16(value));
        return true;
    }
    case FatKind::Fat32: {
        u64 off = u64(i) * 4;
        if (off + 4 > bytes) return false;
        StoreLe32(buf + off, value & kFatMask);
        return true;
    }
    }
    return false;
}

u32 FatVolume::GetTypeMask() const noexcept {
    return kind_ == FatKind::Fat12 ? 0x10 : kind_ == FatKind::Fat16 ? 0x20 : 0x40;
}

const char* FatVolume::GetTypeName() const noexcept {
    return kind_ == FatKind::Fat12 ? "FAT12" : kind_ == FatKind::Fat16 ? "FAT16" : "FAT32";
}

bool FatVolume::CheckClusterCount() const noexcept {
    u32 n = limit_ - 2;
    switch (kind_) {
    case FatKind::Fat12: return n <= 4084 && rootSectors_ != 0;
    case FatKind::Fat16: return n >= 4085 && n <= 65524 && rootSectors_ != 0;
    // FAT32 is known by its boot sector (no 16-bit FAT size, a root cluster), as Windows and mtools
    // know it, whatever its cluster count.
    case FatKind::Fat32: return n >= 1 && u64(n) + 2 <= 0x0FFFFFF6;
    }
    return false;
}

u64 FatVolume::FreeCount() const noexcept { return freeMap_ ? freeMap_->GetFreeCount() : 0; }

VexlStatus FatVolume::Init(Vexl::CRWBlock* device, u32 options) noexcept {
    if (!device) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    device_ = device;
    options_ = options;
    u32 s = device->GetSectorSize() & 0xFFFF;
    if (s == 0) s = 512;
    {
        MemBuffer<u8> buf;
        u32 size = s > 4096 ? s : 4096;
        if (!buf.Allocate(memory_, size)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
        u64 block = 0;
        device->SetBlockSize(size);
        VexlStatus st = device->Read(&block, buf.data(), 1);
        device->SetBlockSize(s);
        if (st != VEXL_SUCCESS && s >= 512) st = device->Read(&block, buf.data(), 1);  // a device under 4 KiB
        if (st != VEXL_SUCCESS) return FAT_FAIL(st);
        memory_->Copy(boot_, buf.data(), 512);
    }
    if (!CheckVariant()) return VEXL_ERR_UNRECOGNIZED_FS;
    fsInfoKnown_ = false;
    device->SetBlockSize(Boot().BytesPerSector());
    VexlStatus st = ComputeLayout();
    if (st != VEXL_SUCCESS) return st;
    // A crafted boot sector must not lead reads and writes past the FAT or past the device.
    if (FatEntryCapacity(kind_, u64(GetSectorsPerFat()) * BytesPerSector()) < limit_) return FAT_FAIL(VEXL_ERR_CORRUPT);
    const u64 deviceSectors = device->GetSizeInBlocks();
    if (firstDataSector_ > deviceSectors) return FAT_FAIL(VEXL_ERR_CORRUPT);
    if (kind_ == FatKind::Fat32 && !IsValidCluster(GetRootCluster())) return FAT_FAIL(VEXL_ERR_CORRUPT);
    // What lies on the device still reads; a change waits for the checker.
    damaged_ = LayoutContradicted(deviceSectors);
    checked_ = false;
    st = SetupCache(false);
    if (st != VEXL_SUCCESS) return st;
    st = BuildFreeMap();
    if (st != VEXL_SUCCESS) return st;
    markedDirty_ = GetCleanState() == 1;
    // A volume that records an error of its own is as unsure as one never unmounted.
    keepDirty_ = markedDirty_ || RecordsErrors();
    uncleanReadOnly_ = KeepsUncleanReadOnly(keepDirty_, options_);
    // Copies that disagree are the checker's to reconcile: whatever we write keeps the mark.
    if (copiesDiffer_) keepDirty_ = true;
    return VEXL_SUCCESS;
}

bool FatVolume::LayoutContradicted(u64 deviceSectors) const noexcept {
    // A volume longer than its device: its end was cut off, or its size field is wrong.
    if (Boot().TotalSectors() > deviceSectors) return true;
    // The FAT is sized for the cluster count when the volume is made (with some rounding, and the
    // standard floppy layouts, never twice what it needs): far more means the count is wrong, and the
    // variant it gave with it.
    const u64 needed = (u64(limit_) * GetEntryNibbles() / 2 + BytesPerSector() - 1) / BytesPerSector();
    if (GetSectorsPerFat() > 2 * needed + 1) return true;
    // The boot sector's type text names another variant than the cluster count gives.
    static const char* const kTypes[] = {"FAT12   ", "FAT16   ", "FAT32   "};
    const u8* text = Boot().TypeField(kind_);
    for (const char* t : kTypes)
        if (memory_->Compare(text, t, 8) == 0 && memory_->Compare(GetTypeName(), t, 5) != 0) return true;
    return false;
}

bool FatVolume::RecordsErrors() noexcept {
    if ((boot_[Boot().DirtyFlagsAt(kind_)] & 1) != 0) return true;
    if (kind_ == FatKind::Fat12) return false;
    u32 v;
    if (GetFatEntry(1, &v) != VEXL_SUCCESS) return false;
    // The hard-error bit stays set while no error was met.
    return (v & (kind_ == FatKind::Fat16 ? 0x4000u : 0x04000000u)) == 0;
}

VexlStatus FatVolume::WriteRefusal(bool checkTree) noexcept {
    if (!CanWrite()) return FAT_FAIL(VEXL_ERR_READ_ONLY);
    if (!checked_ && !fatsUntrusted_ && !damaged_) {
        // Once a mount, before its first change; a failure to read is no verdict, so it runs again.
        const VexlStatus st = checkTree ? CheckTree() : VEXL_SUCCESS;
        if (st != VEXL_SUCCESS && st != VEXL_ERR_CORRUPT) return FAT_FAIL(st);
        damaged_ = st == VEXL_ERR_CORRUPT;
        checked_ = true;
    }
    if (!fatsUntrusted_ && !damaged_) return VEXL_SUCCESS;
    // Which clusters are free is unknown: nothing is written but the mark that sends the checker.
    keepDirty_ = true;
    MarkDirty();
    return FAT_FAIL(VEXL_ERR_CORRUPT);
}

// Layout from the boot-sector copy. A cluster count outside the variant's range is
// VEXL_ERR_UNRECOGNIZED_FS; a data area that starts past the end is VEXL_ERR_CORRUPT.
VexlStatus FatVolume::ComputeLayout() noexcept {
    u32 bps = Boot().BytesPerSector();
    u32 spc = Boot().SectorsPerCluster();
    clusterSize_ = bps * spc;
    clusterShift_ = Log2(clusterSize_);
    spcShift_ = Log2(spc);
    sectorShift_ = Log2(bps);
    u64 spf = GetSectorsPerFat();
    u64 firstRoot = u64(Boot().ReservedSectors()) + u64(Boot().NumFats()) * spf;
    u64 rootSectors = kind_ == FatKind::Fat32 ? 0 : (u64(Boot().RootEntries()) * 32 + bps - 1) >> sectorShift_;
    u64 firstData = firstRoot + rootSectors;
    u64 total = Boot().TotalSectors();
    if (firstData >= total) return FAT_FAIL(VEXL_ERR_CORRUPT);
    firstRootSector_ = u32(firstRoot);
    rootSectors_ = u32(rootSectors);
    firstDataSector_ = u32(firstData);
    u64 limit = ((total - firstData) >> spcShift_) + 2;
    if (limit > 0xFFFFFFF0ull) return VEXL_ERR_UNRECOGNIZED_FS;
    limit_ = u32(limit);
    if (!CheckClusterCount()) return VEXL_ERR_UNRECOGNIZED_FS;
    return VEXL_SUCCESS;
}

// FAT cache geometry and the cluster buffer: 30-sector units, or one unit over the whole FAT.
VexlStatus FatVolume::SetupCache(bool wholeFat) noexcept {
    DropCache();
    u32 bps = BytesPerSector();
    u32 spf = GetSectorsPerFat();
    if (wholeFat) {
        sectorsPerUnit_ = spf;
        unitCount_ = 1;
        maxUnits_ = 1;
    } else {
        sectorsPerUnit_ = kSectorsPerUnit;
        unitCount_ = (spf + kSectorsPerUnit - 1) / kSectorsPerUnit;
        maxUnits_ = kCacheBytes / (bps * kSectorsPerUnit);
        if (maxUnits_ > unitCount_) maxUnits_ = unitCount_;
        if (maxUnits_ == 0) maxUnits_ = 1;
    }
    entriesPerUnit_ = u32(u64(bps) * sectorsPerUnit_ * 2 / GetEntryNibbles());
    if (!units_.Allocate(memory_, maxUnits_)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    if (!clusterBuf_.Allocate(memory_, clusterSize_)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    return VEXL_SUCCESS;
}

void FatVolume::DropCache() noexcept {
    for (u32 i = 0; i < units_.size(); ++i) {
        if (units_[i]) {
            units_[i]->~FatCacheUnit();
            memory_->Free(units_[i]);
            units_[i] = nullptr;
        }
    }
    units_.Reset();
    lastUnit_ = nullptr;
}

VexlStatus FatVolume::BuildFreeMap() noexcept {
    if (!freeMap_) {
        freeMap_ = new (memory_) Bitmap(memory_);
        if (!freeMap_) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    }
    u32 n = limit_ - 2;
    if (!freeMap_->Reset(n, true)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    trustedFat_ = 0;
    fatsUntrusted_ = false;
    copiesDiffer_ = false;
    // Read the FAT in large pieces straight from the disk, the second copy beside the first until
    // they are found to differ; whole units keep FAT12 entries from straddling two pieces.
    u32 bps = BytesPerSector();
    u32 spf = GetSectorsPerFat();
    const bool twoCopies = Boot().NumFats() >= 2;
    // About 64 KiB a piece: larger pieces save no time but cost fresh pages, which are dear.
    u32 unitsPerPiece = 65536 / (bps * kSectorsPerUnit) > 1 ? 65536 / (bps * kSectorsPerUnit) : 1;
    while (unitsPerPiece > 1 && unitsPerPiece / 2 >= unitCount_) unitsPerPiece /= 2;
    // Each piece is read before it is looked at (the second copy only while it is read).
    MemBuffer<u8> buf, second;
    while (!buf.AllocateUnfilled(memory_, u64(bps) * kSectorsPerUnit * unitsPerPiece) ||
           (twoCopies && !second.AllocateUnfilled(memory_, buf.size()))) {
        if (unitsPerPiece == 1) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
        unitsPerPiece /= 2;
    }
    bool decided = !twoCopies;
    u32 media[2] = {0, 0};
    u32 runStart = 0;
    bool inRun = false;
    for (u32 unit = 0; unit < unitCount_; unit += unitsPerPiece) {
        u32 firstEntry = unit * entriesPerUnit_;
        if (firstEntry >= limit_) break;
        u32 sector = unit * kSectorsPerUnit;
        u32 count = kSectorsPerUnit * unitsPerPiece;
        if (count > spf - sector) count = spf - sector;
        const u64 bytes = u64(count) * bps;
        const u64 at = Boot().ReservedSectors() + u64(sector);
        VexlStatus st = IoSectors(at, count, buf.data(), false);
        if (st == VEXL_SUCCESS && (!decided || trustedFat_ == 1)) st = IoSectors(at + spf, count, second.data(), false);
        if (st != VEXL_SUCCESS) return FAT_FAIL(st);
        if (unit == 0 && twoCopies) {
            DecodeFatEntry(kind_, buf.data(), bytes, 0, &media[0]);
            DecodeFatEntry(kind_, second.data(), bytes, 0, &media[1]);
        }
        if (!decided && (media[0] != media[1] || FatPiecesDiffer(buf.data(), second.data(), bytes, firstEntry))) {
            ChooseFatCopy(media[0], media[1]);
            copiesDiffer_ = true;
            decided = true;
        }
        const u8* fat = trustedFat_ == 1 ? second.data() : buf.data();
        u32 lastEntry = u32(u64(firstEntry) + bytes * 2 / GetEntryNibbles());
        if (lastEntry > limit_) lastEntry = limit_;
        // Free entries outside a run are passed over eight bytes at a time (FAT16 and FAT32 pieces start
        // on eight-byte bounds); a word with any bit set is decoded entry by entry.
        const u32 perWord = kind_ == FatKind::Fat32 ? 2 : kind_ == FatKind::Fat16 ? 4 : 0;
        for (u32 c = firstEntry < 2 ? 2 : firstEntry; c < lastEntry; ++c) {
            if (!inRun && perWord != 0 && (c - firstEntry) % perWord == 0) {
                while (c + perWord <= lastEntry && Vexl::LoadLe64(fat + u64(c - firstEntry) * (8 / perWord)) == 0) c += perWord;
                if (c >= lastEntry) break;
            }
            u32 v = 0;
            DecodeFatEntry(kind_, fat, bytes, c - firstEntry, &v);
            if (v != 0) {
                if (!inRun) runStart = c, inRun = true;
            } else if (inRun) {
                freeMap_->MarkUsed(runStart - 2, c - runStart);
                inRun = false;
            }
        }
    }
    if (inRun) freeMap_->MarkUsed(runStart - 2, limit_ - runStart);
    freeMap_->Recount();
    nextFree_ = 0;
    return VEXL_SUCCESS;
}

bool FatVolume::FatPiecesDiffer(const u8* a, const u8* b, u64 bytes, u32 firstEntry) const noexcept {
    const u32 nibbles = GetEntryNibbles();
    u32 lastEntry = u32(u64(firstEntry) + bytes * 2 / nibbles);
    if (lastEntry > limit_) lastEntry = limit_;
    const u32 from = firstEntry < 2 ? 2 : firstEntry;
    if (from >= lastEntry) return false;
    // Whole bytes first; a FAT12 byte shared with an entry outside the range is settled entry by entry.
    const u64 lo = u64(from - firstEntry) * nibbles / 2, hi = (u64(lastEntry - firstEntry) * nibbles + 1) / 2;
    if (memory_->Compare(a + lo, b + lo, size_t(hi - lo)) == 0) return false;
    for (u32 c = from; c < lastEntry; ++c) {
        u32 x = 0, y = 0;
        DecodeFatEntry(kind_, a, bytes, c - firstEntry, &x);
        DecodeFatEntry(kind_, b, bytes, c - firstEntry, &y);
        if (x != y) return true;
    }
    return false;
}

void FatVolume::ChooseFatCopy(u32 media0, u32 media1) noexcept {
    // fsck.fat keeps the copy whose entry 0 still holds the media mark; when both or neither do,
    // nothing tells which one is right.
    const u32 mark = kind_ == FatKind::Fat12 ? 0xFF0u : kind_ == FatKind::Fat16 ? 0xFFF0u : 0x0FFFFFF0u;
    const bool ok0 = (media0 & mark) == mark, ok1 = (media1 & mark) == mark;
    if (ok0 != ok1) trustedFat_ = ok0 ? 0 : 1;
    else fatsUntrusted_ = true;
}

VexlStatus FatVolume::OpenRoot() noexcept {
    CloseRoot();
    closing_ = false;
    FsOwner<FatDir> root(new (memory_) FatDir(this));
    if (!root) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus st = root->Load(nullptr, nullptr);
    if (st != VEXL_SUCCESS) return FAT_FAIL(st);
    root_ = root.release();
    return VEXL_SUCCESS;
}

VexlStatus FatVolume::CloseRoot() noexcept {
    // The flush after this one ends the mount's changes: it may call the volume clean again.
    closing_ = true;
    const VexlStatus st = root_ ? root_->CloseChildren() : VEXL_SUCCESS;
    const VexlStatus closed = FsVolume::CloseRoot();
    return st != VEXL_SUCCESS ? st : closed;
}

VexlStatus FatCacheUnit::Flush(FatVolume* v) noexcept {
    if (!changed) return VEXL_SUCCESS;
    VexlStatus result = VEXL_SUCCESS;
    const u32 spf = v->GetSectorsPerFat();
    const u32 from = changedFrom < sectors ? changedFrom : 0, to = changedTo <= sectors && changedTo > from ? changedTo : sectors;
    for (u32 k = 0; k < v->Boot().NumFats(); ++k) {
        // Copies that differ: the one read is the one the mount's check held the tree against; the
        // other keeps its own damage rather than get pieces of this one.
        if (v->copiesDiffer_ && k != v->trustedFat_) continue;
        u64 sector = v->Boot().ReservedSectors() + u64(k) * spf + u64(index) * v->sectorsPerUnit_ + from;
        VexlStatus st = v->IoSectors(sector, to - from, buf.data() + (size_t(from) << v->sectorShift_), true);
        if (st != VEXL_SUCCESS) result = st;
    }
    // A failed copy keeps the unit changed so that a later flush tries again.
    if (result == VEXL_SUCCESS) changed = false;
    return result;
}

VexlStatus FatVolume::FlushFat() noexcept {
    VexlStatus result = VEXL_SUCCESS;
    for (u32 i = 0; i < units_.size(); ++i) {
        if (!units_[i]) continue;
        VexlStatus st = units_[i]->Flush(this);
        if (st != VEXL_SUCCESS && result == VEXL_SUCCESS) result = st;
    }
    return result;
}

VexlStatus FatVolume::ReservePending() noexcept {
    if (pendingCount_ < pending_.size()) return VEXL_SUCCESS;
    if (!pending_.Resize(memory_, pending_.size() < 8 ? 8 : pending_.size() * 2)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    return VEXL_SUCCESS;
}

VexlStatus FatVolume::FreeChainLater(u32 first) noexcept {
    if (const VexlStatus refused = WriteRefusal(); refused != VEXL_SUCCESS) return refused;
    if (!IsValidCluster(first)) return FAT_FAIL(VEXL_ERR_CORRUPT);
    // Never freed at once instead: the entry that names the chain is still on the disk.
    const VexlStatus st = ReservePending();
    if (st != VEXL_SUCCESS) return st;
    pending_.data()[pendingCount_++] = first;
    return VEXL_SUCCESS;
}

VexlStatus FatVolume::FreePending() noexcept {
    VexlStatus result = VEXL_SUCCESS;
    for (u32 i = 0; i < pendingCount_; ++i) {
        const VexlStatus st = FreeChain(pending_.data()[i], 0, nullptr);
        if (st != VEXL_SUCCESS && result == VEXL_SUCCESS) result = st;
    }
    pendingCount_ = 0;
    return result;
}

VexlStatus FatVolume::Flush() noexcept {
    // The entries were written by the directories' flushes: the chains they no longer name go now.
    VexlStatus result = FlushFat();
    // After a failed transfer an entry may still name a chain waiting here: leaving the chain lost is
    // the checker's to mend, handing it out again would cross two files.
    if (ioFailed_ && pendingCount_ != 0) {
        pendingCount_ = 0;
        if (CanWrite() && MarkDirty() == VEXL_SUCCESS) keepDirty_ = true;
    }
    ioFailed_ = false;
    if (result == VEXL_SUCCESS && pendingCount_ != 0) {
        result = FreePending();
        const VexlStatus st = FlushFat();
        if (result == VEXL_SUCCESS) result = st;
    }
    // FSInfo counts are a hint nobody trusts while the volume carries the dirty mark, which stays set
    // from the first change to the flush after unmount: they are written once, by that flush.
    if (modified_ && result == VEXL_SUCCESS && kind_ == FatKind::Fat32 && (closing_ || !root_)) {
        VexlStatus st = WriteFsInfo();
        if (st == VEXL_SUCCESS) modified_ = false;
        else result = st;
    }
    if (device_ && CanWrite()) {
        VexlStatus st = SyncDevice();
        if (st != VEXL_SUCCESS && result == VEXL_SUCCESS) result = st;
        // Clean again only once everything before has reached the disk.
        // As the systems that mount FAT do, the mark stays while the volume is in use: a flush between
        // changes (the shell flushes whenever nothing is open) writes everything but leaves it, so
        // that a run of small changes does not pay for marking and clearing it every time.
        if (result == VEXL_SUCCESS && markedDirty_ && !keepDirty_ && (closing_ || !root_)) {
            st = WriteCleanBit(true);
            if (st == VEXL_SUCCESS) st = SyncDevice();
            if (st == VEXL_SUCCESS) markedDirty_ = false;
            else result = st;
        }
    }
    return result != VEXL_SUCCESS ? FAT_FAIL(result) : result;
}

VexlStatus FatVolume::MarkDirty() noexcept {
    if (markedDirty_ || marking_) return VEXL_SUCCESS;
    // The mark reaches the disk before the first write of a change.
    VexlStatus st = WriteCleanBit(false);
    if (st == VEXL_SUCCESS) st = SyncDevice();
    if (st != VEXL_SUCCESS) return FAT_FAIL(st);
    markedDirty_ = true;
    return VEXL_SUCCESS;
}

VexlStatus FatVolume::SyncDevice() noexcept {
    // Nothing written since the last device flush (or since the mount): nothing to wait for.
    if (!unsynced_) return VEXL_SUCCESS;
    const VexlStatus st = device_->Flush();
    if (st == VEXL_SUCCESS) unsynced_ = false;
    return st;
}

VexlStatus FatVolume::WriteCleanBit(bool clean) noexcept {
    MemBuffer<u8> buf;
    if (!buf.Allocate(memory_, BytesPerSector())) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    const std::size_t flagsAt = Boot().DirtyFlagsAt(kind_);
    if (kind_ == FatKind::Fat12) {
        // FAT12 keeps its mark in the boot sector (bit 0 of the byte after the drive number), where
        // Windows NT, Linux and fsck.fat keep it for every FAT.
        marking_ = true;
        VexlStatus st = IoSectors(0, 1, buf.data(), false);
        const u8 flags = clean ? u8(buf[flagsAt] & ~1u) : u8(buf[flagsAt] | 1u);
        if (st == VEXL_SUCCESS && flags != buf[flagsAt]) {
            buf[flagsAt] = flags;
            st = IoSectors(0, 1, buf.data(), true);
        }
        marking_ = false;
        if (st == VEXL_SUCCESS) boot_[flagsAt] = flags;
        return st;
    }
    const u64 first = Boot().ReservedSectors();
    auto patch = [this, clean](u8* fat) noexcept {
        if (kind_ == FatKind::Fat16) {
            const u16 v = LoadLe16(fat + 2);
            StoreLe16(fat + 2, clean ? u16(v | 0x8000) : u16(v & 0x7FFF));
        } else {
            const u32 v = LoadLe32(fat + 4);
            StoreLe32(fat + 4, clean ? (v | 0x08000000u) : (v & ~0x08000000u));
        }
    };
    // The first copy is the one readers trust: it turns dirty first and clean last. Each copy keeps its
    // own first sector, which may differ from the others'.
    marking_ = true;
    VexlStatus st = VEXL_SUCCESS;
    const u32 copies = Boot().NumFats();
    for (u32 i = 0; i < copies && st == VEXL_SUCCESS; ++i) {
        const u64 sector = first + u64(clean ? copies - 1 - i : i) * GetSectorsPerFat();
        st = IoSectors(sector, 1, buf.data(), false);
        if (st != VEXL_SUCCESS) break;
        patch(buf.data());
        st = IoSectors(sector, 1, buf.data(), true);
    }
    marking_ = false;
    if (st != VEXL_SUCCESS) return st;
    // The cached piece follows, so that its next write keeps the mark.
    for (u32 i = 0; i < units_.size(); ++i)
        if (units_[i] && units_[i]->index == 0 && units_[i]->buf.size() >= 8) patch(units_[i]->buf.data());
    return VEXL_SUCCESS;
}

// Keeps the FSInfo free count and next-free hint in step with the FAT, so that other systems that
// trust them see the truth.
VexlStatus FatVolume::WriteFsInfo() noexcept {
    u32 sector = Boot().FsInfoSector32();
    if (sector == 0 || sector >= Boot().ReservedSectors() || !CanWrite()) return VEXL_SUCCESS;
    // The sector is read once a mount: only this volume writes it while mounted.
    if (!fsInfoKnown_) {
        if (!fsInfo_.Allocate(memory_, BytesPerSector())) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
        VexlStatus st = IoSectors(sector, 1, fsInfo_.data(), false);
        if (st != VEXL_SUCCESS) return st;
        fsInfoKnown_ = true;
    }
    const FatFsInfo info(fsInfo_.data());
    if (!info.HasSignatures()) return VEXL_SUCCESS;
    info.SetFreeCount(u32(FreeCount()));
    info.SetNextFree(nextFree_ + 2 < limit_ ? nextFree_ + 2 : 0xFFFFFFFF);
    return IoSectors(sector, 1, fsInfo_.data(), true);
}

VexlStatus FatVolume::GetVolumeInfo(u64* freeClusters, u64* totalClusters, u32* clusterSize, void* serial,
                                    NameType labelType, void* label, u32 labelCapacity, u32* state,
                                    u32* sectorSize) noexcept {
    if (sectorSize) *sectorSize = BytesPerSector();
    if (clusterSize) *clusterSize = clusterSize_;
    if (totalClusters) *totalClusters = limit_ - 2;
    if (freeClusters) *freeClusters = FreeCount();
    if (serial) memory_->Copy(serial, GetSerialField(), 4);
    if (state) *state = GetCleanState();
    if (label && labelCapacity >= 1) {
        char text[12];
        GetLabel11(reinterpret_cast<u8*>(text));
        u32 len = 11;
        while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == 0)) --len;
        if (len > labelCapacity - 1) len = labelCapacity - 1;
        text[len] = 0;
        if (labelType == VEXL_NAME_UTF16) {
            char16_t* out = static_cast<char16_t*>(label);
            memory_->Fill(out, 0, size_t(labelCapacity) * 2);
            u32 outLen = 0;
            VexlStatus st = strings_ ? strings_->Convert(VEXL_NAME_8BIT, text, len, out, labelCapacity, &outLen)
                                     : VEXL_ERR_NOT_IMPLEMENTED;
            if (st != VEXL_SUCCESS && !Utf8ToUtf16(text, len, out, labelCapacity, &outLen)) outLen = 0;
            out[outLen < labelCapacity ? outLen : labelCapacity - 1] = 0;
            out[labelCapacity - 1] = 0;
        } else {
            memory_->Copy(label, text, len + 1);
        }
    }
    return VEXL_SUCCESS;
}

void FatVolume::GetLabel11(u8* out) noexcept {
    memory_->Copy(out, GetLabelField(), 11);
    u8* entry = nullptr;
    if (FatDir* root = RootDir()) root->ForEachEntry(0, FatDir::ReadLabelEntry, &entry);
    if (entry) memory_->Copy(out, entry, 11);
}

VexlStatus FatVolume::SetVolumeInfo(const void* serial, NameType labelType, const void* label, u32 state) noexcept {
    if (const VexlStatus refused = WriteRefusal(); refused != VEXL_SUCCESS) return refused;
    if (serial) memory_->Copy(GetSerialField(), serial, 4);
    if (label) {
        u8 field[11];
        memory_->Fill(field, ' ', 11);
        u32 len = strings_->Length(labelType, label);
        if (len > 11) len = 11;
        for (u32 i = 0; i < len; ++i) {
            u32 ch;
            if (labelType == VEXL_NAME_UTF16) {
                ch = static_cast<const char16_t*>(label)[i];
                if (ch >= 0x80) ch = '_';  // label bytes are single 8-bit characters
            } else {
                ch = static_cast<const u8*>(label)[i];
            }
            if (ch < 0x80) ch = strings_->UpcaseChar(ch) & 0xFF;
            field[i] = u8(ch);
        }
        memory_->Copy(GetLabelField(), field, 11);
        u8* entry = nullptr;
        FatDir* root = RootDir();
        if (root) root->ForEachEntry(0, FatDir::ReadLabelEntry, &entry);
        if (entry) {
            memory_->Copy(entry, field, 11);
            root->MarkChanged();
        }
    }
    VexlStatus result = VEXL_SUCCESS;
    if (state == 1 || state == 2) keepDirty_ = state == 1;
    // Flushes in between leave FSInfo to the end of the mount: a volume called clean gets its counts now.
    if (state == 2 && modified_ && kind_ == FatKind::Fat32) {
        result = WriteFsInfo();
        if (result == VEXL_SUCCESS) modified_ = false;
    }
    if (kind_ == FatKind::Fat12 && (state == 1 || state == 2)) {
        const VexlStatus st = WriteCleanBit(state == 2);
        if (st != VEXL_SUCCESS) result = st;
    } else if (SetCleanState(state)) {
        FatCacheUnit* u;
        VexlStatus st = GetFatUnit(0, &u);
        if (st == VEXL_SUCCESS) st = u->Flush(this);
        if (st != VEXL_SUCCESS) result = st;
    }
    if (serial || label) {
        MemBuffer<u8> buf;
        if (!buf.Allocate(memory_, BytesPerSector() > 512 ? BytesPerSector() : 512)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
        memory_->Copy(buf.data(), boot_, 512);
        // Keep whatever the rest of a large sector holds.
        if (BytesPerSector() > 512) {
            VexlStatus st = IoSectors(0, 1, buf.data(), false);
            if (st == VEXL_SUCCESS) memory_->Copy(buf.data(), boot_, 512);
        }
        VexlStatus st = IoSectors(0, 1, buf.data(), true);
        if (st != VEXL_SUCCESS && result == VEXL_SUCCESS) result = st;
    }
    VexlStatus st = device_->Flush();
    if (st != VEXL_SUCCESS && result == VEXL_SUCCESS) result = st;
    return result != VEXL_SUCCESS ? FAT_FAIL(result) : result;
}

u32 FatVolume::GetCleanState() noexcept {
    if (kind_ == FatKind::Fat12) return (boot_[Boot().DirtyFlagsAt(kind_)] & 1) != 0 ? 1 : 2;
    u32 v;
    if (GetFatEntry(1, &v) != VEXL_SUCCESS) return 2;
    u32 bit = kind_ == FatKind::Fat16 ? 0x8000 : 0x08000000;
    return (v & bit) ? 2 : 1;
}

bool FatVolume::SetCleanState(u32 state) noexcept {
    if (kind_ == FatKind::Fat12 || (state != 1 && state != 2)) return false;
    u32 v;
    if (GetFatEntry(1, &v) != VEXL_SUCCESS) return false;
    u32 bit = kind_ == FatKind::Fat16 ? 0x8000 : 0x08000000;
    v = state == 1 ? (v & ~bit) : (v | bit);
    return SetFatEntry(1, v) == VEXL_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// FAT cache

VexlStatus FatVolume::GetFatUnit(u32 unit, FatCacheUnit** out) noexcept {
    if (lastUnit_ && lastUnit_->index == unit) {
        lastUnit_->lastUse = ++useClock_;
        *out = lastUnit_;
        return VEXL_SUCCESS;
    }
    FatCacheUnit* victim = nullptr;
    FatCacheUnit* spare = nullptr;  // a unit given up whose buffer is still held
    u32 freeSlot = 0xFFFFFFFF;
    for (u32 i = 0; i < units_.size(); ++i) {
        FatCacheUnit* u = units_[i];
        if (!u) {
            if (freeSlot == 0xFFFFFFFF) freeSlot = i;
            continue;
        }
        if (u->index == unit) {
            u->lastUse = ++useClock_;
            *out = lastUnit_ = u;
            return VEXL_SUCCESS;
        }
        if (u->index == FatCacheUnit::kNoUnit && !u->changed) spare = u;
        if (!victim || u->lastUse < victim->lastUse) victim = u;
    }
    if (unit >= unitCount_) return FAT_FAIL(VEXL_ERR_CORRUPT);
    FatCacheUnit* node = spare;
    if (!node && freeSlot != 0xFFFFFFFF) {
        void* p = memory_->Alloc(sizeof(FatCacheUnit));
        if (p) {
            node = new (p) FatCacheUnit();
            units_[freeSlot] = node;
        }
    }
    if (!node) {
        if (!victim) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        // An evicted unit is written back first; when that fails it stays cached and changed.
        VexlStatus st = victim->Flush(this);
        if (st != VEXL_SUCCESS) return FAT_FAIL(st);
        node = victim;
    }
    u32 spf = GetSectorsPerFat();
    u32 firstSector = unit * sectorsPerUnit_;
    u32 n = spf - firstSector < sectorsPerUnit_ ? spf - firstSector : sectorsPerUnit_;
    if (n != node->sectors || node->buf.empty()) {
        // The read below fills it; a unit whose read fails is named by no index.
        if (!node->buf.AllocateUnfilled(memory_, size_t(n) * BytesPerSector())) {
            node->index = FatCacheUnit::kNoUnit;
            node->sectors = 0;
            return FAT_FAIL(VEXL_ERR_NO_MEMORY);
        }
        node->sectors = n;
    }
    node->index = FatCacheUnit::kNoUnit;
    node->changed = false;
    const u64 copy = u64(trustedFat_) * spf;
    VexlStatus st = IoSectors(Boot().ReservedSectors() + copy + firstSector, n, node->buf.data(), false);
    if (st != VEXL_SUCCESS) return FAT_FAIL(st);
    node->index = unit;
    node->lastUse = ++useClock_;
    *out = lastUnit_ = node;
    return VEXL_SUCCESS;
}

VexlStatus FatVolume::GetFatEntry(u32 cluster, u32* value) noexcept {
    if (cluster >= limit_) return FAT_FAIL(VEXL_ERR_CORRUPT);
    FatCacheUnit* u;
    VexlStatus st = GetFatUnit(cluster / entriesPerUnit_, &u);
    if (st != VEXL_SUCCESS) return st;
    if (!DecodeFatEntry(kind_, u->buf.data(), u->buf.size(), cluster % entriesPerUnit_, value))
        return FAT_FAIL(VEXL_ERR_CORRUPT);
    if (*value == cluster) return FAT_FAIL(VEXL_ERR_CORRUPT);
    return VEXL_SUCCESS;
}

VexlStatus FatVolume::SetFatEntry(u32 cluster, u32 value, u32* old) noexcept {
    if (value == cluster || cluster >= limit_) return FAT_FAIL(VEXL_ERR_CORRUPT);
    if (const VexlStatus refused = WriteRefusal(); refused != VEXL_SUCCESS) return refused;
    FatCacheUnit* u;
    VexlStatus st = GetFatUnit(cluster / entriesPerUnit_, &u);
    if (st != VEXL_SUCCESS) return st;
    u32 idx = cluster % entriesPerUnit_;
    if (old && !DecodeFatEntry(kind_, u->buf.data(), u->buf.size(), idx, old)) return FAT_FAIL(VEXL_ERR_CORRUPT);
    if (!EncodeFatEntry(kind_, u->buf.data(), u->buf.size(), idx, value)) return FAT_FAIL(VEXL_ERR_CORRUPT);
    // A FAT12 entry may straddle two sectors.
    const u32 at = u32(u64(idx) * GetEntryNibbles() / 2);
    u->MarkChanged(at, at + (kind_ == FatKind::Fat32 ? 4 : 2), sectorShift_);
    modified_ = true;
    return VEXL_SUCCESS;
}

VexlStatus FatVolume::SetFatRun(u32 first, u32 count, u32 end) noexcept {
    if (count == 0 || first >= limit_ || count > limit_ - first || end == first + count - 1)
        return FAT_FAIL(VEXL_ERR_CORRUPT);
    if (const VexlStatus refused = WriteRefusal(); refused != VEXL_SUCCESS) return refused;
    const u32 nibbles = GetEntryNibbles(), width = kind_ == FatKind::Fat32 ? 4 : 2;
    for (u32 c = first, left = count; left > 0;) {
        FatCacheUnit* u;
        VexlStatus st = GetFatUnit(c / entriesPerUnit_, &u);
        if (st != VEXL_SUCCESS) return st;
        const u32 idx = c % entriesPerUnit_;
        const u32 k = entriesPerUnit_ - idx < left ? entriesPerUnit_ - idx : left;
        // FAT32 entries straight (the common case, a chain of hundreds of thousands of clusters).
        const bool fat32 = kind_ == FatKind::Fat32 && u64(idx + k) * 4 <= u->buf.size();
        for (u32 i = 0; i < k; ++i) {
            const u32 value = i + 1 == left ? end : c + i + 1;
            if (fat32) StoreLe32(u->buf.data() + u64(idx + i) * 4, value & kFatMask);
            else if (!EncodeFatEntry(kind_, u->buf.data(), u->buf.size(), idx + i, value)) return FAT_FAIL(VEXL_ERR_CORRUPT);
        }
        const u32 at = u32(u64(idx) * nibbles / 2), last = u32(u64(idx + k - 1) * nibbles / 2);
        u->MarkChanged(at, last + width, sectorShift_);
        modified_ = true;
        // A run that goes on past the unit is a long new chain: the unit is written now and its
        // buffer serves the next one, rather than fresh memory for every unit the chain crosses.
        // One that cannot be written stays cached and changed for the next flush.
        if (left > k && u->Flush(this) == VEXL_SUCCESS) u->index = FatCacheUnit::kNoUnit;
        c += k;
        left -= k;
    }
    return VEXL_SUCCESS;
}

VexlStatus FatVolume::FollowRun(u32 from, u32 most, u32* links) noexcept {
    *links = 0;
    for (u32 c = from; *links < most;) {
        if (c >= limit_) return FAT_FAIL(VEXL_ERR_CORRUPT);
        FatCacheUnit* u;
        VexlStatus st = GetFatUnit(c / entriesPerUnit_, &u);
        if (st != VEXL_SUCCESS) return st;
        const u32 idx = c % entriesPerUnit_;
        const u32 k = entriesPerUnit_ - idx < most - *links ? entriesPerUnit_ - idx : most - *links;
        const bool fat32 = kind_ == FatKind::Fat32 && u64(idx + k) * 4 <= u->buf.size();
        for (u32 i = 0; i < k; ++i, ++c) {
            u32 next;
            if (fat32) next = LoadLe32(u->buf.data() + u64(idx + i) * 4) & kFatMask;
            else if (!DecodeFatEntry(kind_, u->buf.data(), u->buf.size(), idx + i, &next)) return FAT_FAIL(VEXL_ERR_CORRUPT);
            if (next == c) return FAT_FAIL(VEXL_ERR_CORRUPT);
            if (next != c + 1) return VEXL_SUCCESS;
            if (!IsValidCluster(next)) return FAT_FAIL(VEXL_ERR_CORRUPT);
            ++*links;
        }
    }
    return VEXL_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Chains. Every walk is bounded by the cluster count: a chain longer than that loops.

VexlStatus FatVolume::LastCluster(u32 first, u32* last) noexcept {
    if (first < 2) {
        *last = first;
        return VEXL_SUCCESS;
    }
    u32 count;
    return ChainLength(first, &count, last);
}

VexlStatus FatVolume::ChainLength(u32 first, u32* count, u32* last) noexcept {
    if (!IsValidCluster(first)) return FAT_FAIL(VEXL_ERR_CORRUPT);
    u32 n = 0, cur = first, prev = first;
    while (cur < kFatEocMin) {
        if (!IsValidCluster(cur) || n >= limit_ - 2) return FAT_FAIL(VEXL_ERR_CORRUPT);
        ++n;
        prev = cur;
        VexlStatus st = GetFatEntry(cur, &cur);
        if (st != VEXL_SUCCESS) return st;
    }
    *count = n;
    if (last) *last = prev;
    return VEXL_SUCCESS;
}

VexlStatus FatVolume::AllocateClusters(u32 hint, u32 wanted, u32* start, u32* length, u32 flags) noexcept {
    u32 n = limit_ - 2;
    if (hint >= n) hint = nextFree_ < n ? nextFree_ : 0;
    u32 bit;
    if (freeMap_->FindClearRun(hint, wanted, &bit, nullptr)) {
        *start = bit;
        *length = wanted;
        nextFree_ = bit + wanted >= n ? 0 : bit + wanted;
    } else {
        if ((flags & 1) || freeMap_->GetFreeCount() == 0) return VEXL_ERR_NO_SPACE;
        u32 len = freeMap_->ClearRunLength(hint, wanted);
        if (len >= 1) {
            *start = hint;
            *length = len;
        } else {
            u32 s = 0;
            len = freeMap_->LargestClearRun(&s, nullptr);
            if (len == 0) return VEXL_ERR_NO_SPACE;
            *start = s;
            *length = len < wanted ? len : wanted;
        }
    }
    freeMap_->MarkUsed(*start, *length);
    return VEXL_SUCCESS;
}

VexlStatus FatVolume::AllocateChain(u32 previous, u32 count, u32* first, u32* last, RunList* runs, Vcn vcn) noexcept {
    if (count == 0) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (const VexlStatus refused = WriteRefusal(); refused != VEXL_SUCCESS) return refused;
    bool joined = IsValidCluster(previous);
    u32 pos = joined ? previous : limit_;
    u32 f = 0, l = previous, linked = 0, request = count;
    VexlStatus st = VEXL_SUCCESS;
    while (linked < count) {
        u32 remaining = count - linked;
        u32 s, n;
        st = AllocateClusters(pos - 2, request < remaining ? request : remaining, &s, &n, 0);
        if (st != VEXL_SUCCESS) break;
        u32 c = s + 2;
        if (f == 0) f = c;
        // The link into the run before the run itself: a long run writes the pieces of the FAT it
        // has passed as it goes (SetFatRun), and the one holding the link is not read again.
        if (linked > 0 || joined) {
            st = SetFatEntry(l, c);
            if (st != VEXL_SUCCESS) {
                freeMap_->MarkFree(s, n);
                break;
            }
        }
        // The run's last entry next, so that an undo walk always meets an end.
        st = SetFatEntry(c + n - 1, kFatEoc);
        if (st == VEXL_SUCCESS && n > 1) st = SetFatRun(c, n - 1, c + n - 1);
        // The list only caches the chain: a run it could not take is found along the chain later.
        if (st == VEXL_SUCCESS && runs) (void)runs->AddRange(vcn + linked, Lcn(c), n);
        l = c + n - 1;
        linked += n;
        request = n;
        pos = l + 1 < limit_ ? l + 1 : limit_;
        if (st != VEXL_SUCCESS) break;
    }
    if (st == VEXL_SUCCESS) {
        *first = f;
        *last = l;
        return VEXL_SUCCESS;
    }
    // Undo: give back what was linked. What cannot be given back is lost clusters for the checker.
    u32 cur = f;
    bool undone = true;
    u32 i = 0;
    for (; i < linked && IsValidCluster(cur); ++i) {
        u32 next = 0;
        if (GetFatEntry(cur, &next) != VEXL_SUCCESS) next = 0, undone = false;
        freeMap_->MarkFree(cur - 2, 1);
        if (SetFatEntry(cur, 0) != VEXL_SUCCESS) undone = false;
        cur = next;
    }
    if (joined && SetFatEntry(previous, kFatEoc) != VEXL_SUCCESS) undone = false;
    if (!undone || i < linked) keepDirty_ = true;
    return FAT_FAIL(st);
}

VexlStatus FatVolume::FreeChain(u32 first, u32 keep, u32* last) noexcept {
    if (first < 2) return FAT_FAIL(VEXL_ERR_CORRUPT);
    if (const VexlStatus refused = WriteRefusal(); refused != VEXL_SUCCESS) return refused;
    u32 cur = first, kept = first;
    VexlStatus st;
    if (keep > 0) {
        for (u32 n = 1;; ++n) {
            if (!IsValidCluster(cur) || n > limit_ - 2) return FAT_FAIL(VEXL_ERR_CORRUPT);
            if (n == keep) break;
            u32 next;
            st = GetFatEntry(cur, &next);
            if (st != VEXL_SUCCESS) return st;
            if (next < 2 || next >= kFatEocMin) return FAT_FAIL(VEXL_ERR_CORRUPT);
            cur = next;
        }
        kept = cur;
        u32 next;
        st = GetFatEntry(cur, &next);
        if (st != VEXL_SUCCESS) return st;
        st = SetFatEntry(cur, kFatEoc);
        if (st != VEXL_SUCCESS) return st;
        cur = next;
    }
    // A chain left half freed is lost clusters: the checker's to reclaim, so the dirty mark stays.
    bool changed = keep > 0;
    auto partWay = [this, &changed](VexlStatus failure) noexcept {
        if (changed) keepDirty_ = true;
        return failure;
    };
    for (u32 n = 0; cur >= 2 && cur < kFatEocMin; ++n) {
        if (!IsValidCluster(cur) || n >= limit_ - 2) return partWay(FAT_FAIL(VEXL_ERR_CORRUPT));
        u32 next;
        st = GetFatEntry(cur, &next);
        if (st != VEXL_SUCCESS) return partWay(st);
        if (next == kFatBad) next = 0;  // a bad mark never continues a chain
        st = SetFatEntry(cur, 0);
        if (st != VEXL_SUCCESS) return partWay(st);
        freeMap_->MarkFree(cur - 2, 1);
        cur = next;
        changed = true;
    }
    if (last) *last = kept;
    return VEXL_SUCCESS;
}

VexlStatus FatVolume::MapClusterRun(RunList* runs, Lcn first, Vcn vcn, u32 wanted, Lcn* cluster,
                                    u32* length) noexcept {
    // No chain holds more clusters than the volume: one that seems to loops.
    if (vcn.value() >= limit_ - 2) return FAT_FAIL(VEXL_ERR_CORRUPT);
    Vcn v(0);
    Lcn c = first;
    u32 n = 1;
    Lcn hit;
    u32 left;
    if (runs->Lookup(vcn, &hit, &left) && left != 0) {
        if (wanted <= left || wanted <= 1) {
            *cluster = hit;
            *length = wanted <= 1 ? 1 : left;
            return VEXL_SUCCESS;
        }
        // The cached run may stop where the clusters still go on (it was cached as far as someone
        // asked): the chain is followed on from its last cluster, so that a transfer takes them all.
        return ExtendRun(runs, vcn, hit, left, wanted, cluster, length);
    }
    // Start from the last cached cluster at or before vcn.
    Vcn from(0), rv;
    Lcn rc;
    u32 rl;
    while (runs->RunAtOrAfter(from, vcn, &rv, &rc, &rl)) {
        if (rv + (rl - 1) >= vcn) break;
        v = rv + (rl - 1);
        c = rc + (rl - 1);
        from = rv + rl;
    }
    if (!IsValidCluster(c.value())) return FAT_FAIL(VEXL_ERR_CORRUPT);
    // Follow the chain link by link; vcn bounds the walk.
    for (; v < vcn; ++v) {
        u32 next;
        VexlStatus st = GetFatEntry(c.value(), &next);
        if (st != VEXL_SUCCESS) return st;
        if (!IsValidCluster(next)) return FAT_FAIL(VEXL_ERR_CORRUPT);
        c = Lcn(next);
    }
    return ExtendRun(runs, vcn, c, n, wanted, cluster, length);
}

VexlStatus FatVolume::ExtendRun(RunList* runs, Vcn vcn, Lcn c, u32 n, u32 wanted, Lcn* cluster, u32* length) noexcept {
    if (n < wanted) {
        u32 links;
        VexlStatus st = FollowRun((c + (n - 1)).value(), wanted - n, &links);
        if (st != VEXL_SUCCESS) return st;
        n += links;
    }
    if (!runs->AddRange(vcn, c, n)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    *cluster = c;
    *length = n;
    return VEXL_SUCCESS;
}

VexlStatus FatVolume::ReadWriteChain(RunList* runs, Lcn first, u32 offset, u32 count, void* buffer, bool write,
                                     u32* done, u32 dataEnd) noexcept {
    *done = 0;
    if (count == 0) return VEXL_SUCCESS;
    u8* p = static_cast<u8*>(buffer);
    Vcn vcn(offset >> clusterShift_);
    u32 inCluster = offset & (clusterSize_ - 1);
    // The run at vcn: from the object's run list, or found along the chain (and cached there).
    auto lookup = [&](u32 wanted, Lcn* c, u32* len) -> VexlStatus {
        if (runs->Lookup(vcn, c, len) && *len >= wanted) return VEXL_SUCCESS;
        return MapClusterRun(runs, first, vcn, wanted, c, len);
    };
    // Partial clusters go through the cluster buffer.
    auto partial = [&](u32 at, u32 n) -> VexlStatus {
        Lcn c;
        u32 len;
        VexlStatus st = lookup(1, &c, &len);
        if (st != VEXL_SUCCESS) return st;
        // A cluster that holds nothing to keep is not read: what the write leaves of it reads as zeros.
        const bool fresh = write && dataEnd <= (u64(vcn.value()) << clusterShift_);
        if (!fresh && ((at | n) & (BytesPerSector() - 1)) == 0) {
            // Whole sectors of the cluster: straight to and from the caller's buffer.
            st = IoSectors(firstDataSector_ + (u64(c.value() - 2) << spcShift_) + (at >> sectorShift_), n >> sectorShift_,
                           p, write);
            if (st != VEXL_SUCCESS) return st;
            p += n;
            *done += n;
            return VEXL_SUCCESS;
        }
        if (fresh) memory_->Fill(clusterBuf_.data(), 0, clusterSize_);
        else st = IoClusters(c, 1, clusterBuf_.data(), false);
        if (st != VEXL_SUCCESS) return st;
        if (write) {
            memory_->Copy(clusterBuf_.data() + at, p, n);
            st = IoClusters(c, 1, clusterBuf_.data(), true);
            if (st != VEXL_SUCCESS) return st;
        } else {
            memory_->Copy(p, clusterBuf_.data() + at, n);
        }
        p += n;
        *done += n;
        return VEXL_SUCCESS;
    };
    if (inCluster != 0) {
        u32 n = clusterSize_ - inCluster < count ? clusterSize_ - inCluster : count;
        VexlStatus st = partial(inCluster, n);
        if (st != VEXL_SUCCESS) return st;
        if (*done == count) return VEXL_SUCCESS;
        ++vcn;
    }
    while (count - *done >= clusterSize_) {
        u32 whole = (count - *done) >> clusterShift_;
        Lcn c;
        u32 len;
        VexlStatus st = lookup(whole, &c, &len);
        if (st != VEXL_SUCCESS) return st;
        if (len == 0) return FAT_FAIL(VEXL_ERR_CORRUPT);
        u32 k = whole < len ? whole : len;
        st = IoClusters(c, k, p, write);
        if (st != VEXL_SUCCESS) return st;
        p += size_t(k) << clusterShift_;
        *done += k << clusterShift_;
        vcn += k;
    }
    if (*done < count) return partial(0, count - *done);
    return VEXL_SUCCESS;
}

VexlStatus FatVolume::CheckNoLoop(FatLoopCheck* k, u32 first, u32 vcn) noexcept {
    if (k->repeatAt != 0) return vcn >= k->repeatAt ? FAT_FAIL(VEXL_ERR_CORRUPT) : VEXL_SUCCESS;
    if (k->ended) return VEXL_SUCCESS;
    if (k->walked == 0) k->tortoise = k->hare = first;
    // The next link; an entry that names its own cluster is a loop too (GetFatEntry still delivers it).
    auto next = [this](u32 c, u32* n) noexcept {
        *n = 0;
        const VexlStatus st = GetFatEntry(c, n);
        return st != VEXL_SUCCESS && *n != c ? st : VEXL_SUCCESS;
    };
    const u64 goal = 3 * (u64(vcn) + 1);
    while (k->walked < goal) {
        u32 n;
        VexlStatus st = next(k->hare, &n);
        if (st != VEXL_SUCCESS) return st;
        // The end, or a break the read itself will meet: no loop either way.
        if (!IsValidCluster(n)) {
            k->ended = true;
            return VEXL_SUCCESS;
        }
        k->hare = n;
        ++k->walked;
        if (n == k->tortoise) {
            // A loop of steps + 1 clusters: its first cluster is where two walks that far apart meet.
            const u32 length = k->steps + 1;
            u32 a = first, b = first, start = 0;
            for (u32 i = 0; i < length; ++i)
                if ((st = next(b, &b)) != VEXL_SUCCESS) return st;
            while (a != b) {
                if ((st = next(a, &a)) != VEXL_SUCCESS || (st = next(b, &b)) != VEXL_SUCCESS) return st;
                ++start;
            }
            k->repeatAt = start + length;
            return vcn >= k->repeatAt ? FAT_FAIL(VEXL_ERR_CORRUPT) : VEXL_SUCCESS;
        }
        if (++k->steps == k->power) {
            k->tortoise = n;
            k->power *= 2;
            k->steps = 0;
        }
    }
    return VEXL_SUCCESS;
}

VexlStatus FatVolume::CacheChainRuns(RunList* runs, Lcn first, Vcn vcn, u32 count) noexcept {
    if (count == 0) return VEXL_SUCCESS;
    Lcn c;
    u32 len;
    VexlStatus st = MapClusterRun(runs, first, vcn, 1, &c, &len);
    if (st != VEXL_SUCCESS) return st;
    for (u32 i = 1; i < count; ++i) {
        u32 next;
        if ((st = GetFatEntry(c.value(), &next)) != VEXL_SUCCESS) return st;
        if (!IsValidCluster(next)) return FAT_FAIL(VEXL_ERR_CORRUPT);
        c = Lcn(next);
        if (!runs->AddRange(vcn + i, c, 1)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    }
    return VEXL_SUCCESS;
}

VexlStatus FatVolume::ZeroChain(RunList* runs, Lcn first, u32 from, u32 to) noexcept {
    if (to <= from) return VEXL_SUCCESS;
    const u32 dataEnd = from;
    u32 chunk = clusterSize_ < 65536 ? 65536 : clusterSize_;
    if (chunk > to - from) chunk = ((to - from) + clusterSize_ - 1) & ~(clusterSize_ - 1);
    MemBuffer<u8> zero;
    if (!zero.Allocate(memory_, chunk)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    while (from < to) {
        u32 n = to - from < chunk ? to - from : chunk;
        u32 done;
        VexlStatus st = ReadWriteChain(runs, first, from, n, zero.data(), true, &done, dataEnd);
        if (st != VEXL_SUCCESS) return st;
        from += n;
    }
    return VEXL_SUCCESS;
}

VexlStatus FatVolume::IoClusters(Lcn cluster, u32 count, void* buffer, bool write) noexcept {
    if (!IsValidCluster(cluster.value()) || count > limit_ - cluster.value()) return FAT_FAIL(VEXL_ERR_CORRUPT);
    u64 sector = firstDataSector_ + (u64(cluster.value() - 2) << spcShift_);
    if (write && !CanWrite()) return FAT_FAIL(VEXL_ERR_READ_ONLY);
    if (write && (fatsUntrusted_ || damaged_) && !marking_) return FAT_FAIL(VEXL_ERR_CORRUPT);
    if (write) {
        const VexlStatus st = MarkDirty();
        if (st != VEXL_SUCCESS) return st;
    }
    ++(write ? stats.deviceWrites : stats.deviceReads);
    u64 sectors = u64(count) << spcShift_;
    u8* p = static_cast<u8*>(buffer);
    // Device counts are 32-bit.
    while (sectors > 0) {
        u32 n = sectors > 0x10000 ? 0x10000 : u32(sectors);
        unsynced_ = unsynced_ || write;
        VexlStatus st = write ? device_->Write(&sector, p, n) : device_->Read(&sector, p, n);
        if (st != VEXL_SUCCESS) {
            NoteDeviceFailure();
            return FAT_FAIL(st);
        }
        sector += n;
        sectors -= n;
        p += size_t(n) << sectorShift_;
    }
    return VEXL_SUCCESS;
}

VexlStatus FatVolume::IoSectors(u64 sector, u32 count, void* buffer, bool write) noexcept {
    if (write && !CanWrite()) return FAT_FAIL(VEXL_ERR_READ_ONLY);
    if (write && (fatsUntrusted_ || damaged_) && !marking_) return FAT_FAIL(VEXL_ERR_CORRUPT);
    if (write) {
        const VexlStatus st = MarkDirty();
        if (st != VEXL_SUCCESS) return st;
        ++stats.deviceWrites, ++stats.sectorWrites;
        stats.sectorBytesWritten += u64(count) * BytesPerSector();
    } else {
        ++stats.deviceReads, ++stats.sectorReads;
        stats.sectorBytesRead += u64(count) * BytesPerSector();
    }
    unsynced_ = unsynced_ || write;
    VexlStatus st = write ? device_->Write(&sector, buffer, count) : device_->Read(&sector, buffer, count);
    if (st != VEXL_SUCCESS) NoteDeviceFailure();
    return st != VEXL_SUCCESS ? FAT_FAIL(st) : st;
}

VexlStatus FatVolume::ReadRootArea(MemBuffer<u8>* buf, u32* entries) noexcept {
    size_t size = size_t(BytesPerSector()) * rootSectors_;
    if (buf->size() != size) {
        if (!buf->Allocate(memory_, size)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    }
    *entries = u32(size / 32);
    return IoSectors(firstRootSector_, rootSectors_, buf->data(), false);
}

VexlStatus FatVolume::WriteRootArea(const u8* buf, u32 entries, u32 from) noexcept {
    const u32 sectors = (entries * 32) >> sectorShift_, skip = from >> sectorShift_;
    if (!buf || sectors > rootSectors_ || skip > sectors) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (skip == sectors) return VEXL_SUCCESS;
    return IoSectors(firstRootSector_ + skip, sectors - skip, const_cast<u8*>(buf) + (size_t(skip) << sectorShift_), true);
}

// ---------------------------------------------------------------------------------------------
// New layouts: what the volume extension needs to rewrite a volume in place.

VexlStatus FatVolume::WriteBootSector(bool full) noexcept {
    u32 bps = BytesPerSector();
    MemBuffer<u8> buf;
    if (!buf.Allocate(memory_, bps > 512 ? bps : 512)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    memory_->Copy(buf.data(), boot_, 512);
    VexlStatus st = IoSectors(0, 1, buf.data(), true);
    if (st != VEXL_SUCCESS || kind_ != FatKind::Fat32 || !full) return st;
    u32 reserved = Boot().ReservedSectors();
    u32 fsinfo = Boot().FsInfoSector32(), backup = Boot().BackupSector32();
    fsInfoKnown_ = false;
    memory_->Fill(buf.data(), 0, buf.size());
    for (u32 s = 1; s < reserved; ++s)
        if ((st = IoSectors(s, 1, buf.data(), true)) != VEXL_SUCCESS) return st;
    auto put = [&](u32 sector) -> VexlStatus { return sector < reserved ? IoSectors(sector, 1, buf.data(), true) : VEXL_SUCCESS; };
    if (fsinfo < reserved) {
        // Counts unknown: the next flush of a changed FAT records the real ones.
        FatBuildFsInfo(buf.data(), 0xFFFFFFFF, 0xFFFFFFFF);
        if ((st = put(fsinfo)) != VEXL_SUCCESS || (st = put(fsinfo + backup)) != VEXL_SUCCESS) return st;
    }
    if (fsinfo + 1 < reserved) {
        memory_->Fill(buf.data(), 0, buf.size());
        buf[510] = 0x55, buf[511] = 0xAA;
        if ((st = put(fsinfo + 1)) != VEXL_SUCCESS || (st = put(fsinfo + 1 + backup)) != VEXL_SUCCESS) return st;
    }
    if (backup < reserved) {
        memory_->Fill(buf.data(), 0, buf.size());
        memory_->Copy(buf.data(), boot_, 512);
        if ((st = put(backup)) != VEXL_SUCCESS) return st;
    }
    if (reserved >= 13) {
        memory_->Fill(buf.data(), 0, buf.size());
        FatCopyBootSector12(buf.data());
        if ((st = put(12)) != VEXL_SUCCESS) return st;
    }
    return VEXL_SUCCESS;
}

bool FatVolume::FillNewLayout(u8 drive, u32 serial, const u8* label11, u32 spf, u16 reserved,
                              u16 rootSectors) noexcept {
    static const u8 kBlank[11] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    const u8* label = label11 ? label11 : kBlank;
    const FatBootSector<u8> b = Boot();
    b.SetDriveNumber(kind_, drive);
    StoreLe32(b.SerialField(kind_), serial);
    memory_->Copy(b.LabelField(kind_), label, b.kLabelLen);
    if (kind_ != FatKind::Fat32) {
        memory_->Copy(b.TypeField(kind_), kind_ == FatKind::Fat12 ? "FAT12   " : "FAT16   ", b.kTypeLen);
        b.SetReservedSectors(1);
        b.SetRootEntries(u16(u32(BytesPerSector()) * rootSectors / 32));
        if (spf > 0xFFFF) return false;
        b.SetSectorsPerFat16(u16(spf));
        return true;
    }
    memory_->Copy(b.TypeField(kind_), "FAT32   ", b.kTypeLen);
    if (boot_[1] != 0x58) {
        // A FAT16 boot sector turning into FAT32: its code would run into the longer header.
        boot_[0] = 0xEB, boot_[1] = 0x58, boot_[2] = 0x90;
        FatPlaceBootCode32(b.BootCode(kind_));
    }
    b.SetReservedSectors(reserved);
    b.SetSectorsPerFat32(spf);
    b.SetSectorsPerFat16(0);
    b.SetRootEntries(0);
    b.SetExtFlags32(0);
    b.SetVersion32(0);
    memory_->Fill(boot_ + b.k32Reserved, 0, b.k32ReservedLen);
    boot_[b.k32Drive + 1] = 0;
    b.SetExtBootSig(kind_, kExtBootSig);  // serial and label are valid
    b.SetRootCluster32(2);
    b.SetFsInfoSector32(1);
    b.SetBackupSector32(6);
    return true;
}

VexlStatus FatVolume::InitForFormat(Vexl::CRWBlock* device, u8 drive, u32 serial, const u8* label11, u32 totalSectors,
                                    u8 sectorsPerCluster, u32 spf, u8 numFats, u16 rootSectors,
                                    u16 reserved) noexcept {
    if (!device || !IsPowerOfTwo(sectorsPerCluster) || numFats == 0) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    device_ = device;
    markedDirty_ = keepDirty_ = true;  // the formatter writes the FAT whole, its clean bit with it
    trustedFat_ = 0;  // every copy is written new
    fatsUntrusted_ = copiesDiffer_ = damaged_ = false;
    checked_ = true;  // a new layout: there is no tree to hold against it
    u32 s = device->GetSectorSize() & 0xFFFF;
    if (s < 512) s = 512;
    {
        MemBuffer<u8> buf;
        if (!buf.Allocate(memory_, s)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
        u64 block = 0;
        device->SetBlockSize(s);
        VexlStatus st = device->Read(&block, buf.data(), 1);
        if (st != VEXL_SUCCESS) return FAT_FAIL(st);
        memory_->Copy(boot_, buf.data(), 512);
    }
    if (!FillNewLayout(drive, serial, label11, spf, reserved, rootSectors)) return FAT_FAIL(VEXL_ERR_UNRECOGNIZED_FS);
    if (BytesPerSector() < 128 || !IsPowerOfTwo(BytesPerSector())) return FAT_FAIL(VEXL_ERR_CORRUPT);
    device->SetBlockSize(BytesPerSector());
    Boot().SetSectorsPerCluster(sectorsPerCluster);
    Boot().SetNumFats(numFats);
    Boot().SetTotalSectors(totalSectors);
    VexlStatus st = ComputeLayout();
    if (st != VEXL_SUCCESS) return FAT_FAIL(VEXL_ERR_CORRUPT);
    if (FatEntryCapacity(kind_, u64(spf) * BytesPerSector()) < limit_) return FAT_FAIL(VEXL_ERR_CORRUPT);
    if ((st = SetupCache(true)) != VEXL_SUCCESS) return st;
    if (!freeMap_) {
        freeMap_ = new (memory_) Bitmap(memory_);
        if (!freeMap_) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    }
    if (!freeMap_->Reset(limit_ - 2, true)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    freeMap_->Recount();
    nextFree_ = 0;
    if ((st = SetFatEntry(0, 0x0FFFFF00u | Boot().Media())) != VEXL_SUCCESS) return st;
    if ((st = SetFatEntry(1, kFatEoc)) != VEXL_SUCCESS) return st;
    SetCleanState(1);
    return VEXL_SUCCESS;
}

VexlStatus FatVolume::Remount(FatKind kind, bool keepOwnMark) noexcept {
    Vexl::CRWBlock* device = device_;
    const bool ownMark = keepOwnMark && markedDirty_ && !keepDirty_;
    CloseRoot();
    DropCache();
    clusterBuf_.Reset();
    kind_ = kind;
    writePermit_ = false;
    modified_ = false;
    stats = FatStatistics();
    VexlStatus st = Init(device, options_);
    if (st != VEXL_SUCCESS) return FAT_FAIL(st);
    // The mark read back is the one this mount set: the volume was clean when mounted.
    if (ownMark && markedDirty_ && !copiesDiffer_ && !RecordsErrors()) {
        keepDirty_ = false;
        uncleanReadOnly_ = KeepsUncleanReadOnly(false, options_);
    }
    return OpenRoot();
}

VexlStatus FatVolume::ClearFat() noexcept {
    for (u32 unit = 0; unit < unitCount_; ++unit) {
        u32 firstEntry = unit * entriesPerUnit_;
        if (firstEntry >= limit_) break;
        FatCacheUnit* u;
        VexlStatus st = GetFatUnit(unit, &u);
        if (st != VEXL_SUCCESS) return st;
        // Entries 0 and 1 stay; FAT12 packs them into the first three bytes.
        size_t from = unit == 0 ? (kind_ == FatKind::Fat12 ? 3 : kind_ == FatKind::Fat16 ? 4 : 8) : 0;
        memory_->Fill(u->buf.data() + from, 0, u->buf.size() - from);
        u->MarkChanged(0, u32(u->buf.size()), sectorShift_);
    }
    modified_ = true;
    if (freeMap_) {
        freeMap_->MarkAllFree();
        nextFree_ = 0;
    }
    return VEXL_SUCCESS;
}
