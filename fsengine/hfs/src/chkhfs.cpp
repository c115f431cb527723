// The check before the first change of a write mount: the blocks that the volume's files and
// folders name (data and resource forks in the catalog, extents-overflow records, the special files
// in the header, the journal, the header blocks) are gathered once and compared with the allocation
// bitmap. A block named but shown free would be handed out over a live file; a block named twice, or
// past the end of the volume, a fork whose extents do not cover it, a folder whose thread does not
// lead back to it, a next catalog id in use, and a B-tree whose nodes loop, are out of order or link
// where its order does not lead, are damage the change would build on (or stop at halfway). The walk
// reads the two B-trees' nodes only, never file data.
#include <algorithm>

#include "hfs.h"

using namespace Vexl::hfs;
using Vexl::StoreBe32;

namespace {

constexpr char kModule[] = "hfs\\chkhfs";

// The blocks that a fork's extents-overflow records cover, from the first one on, as long as each
// starts where the one before it ends.
struct Overflow {
    std::uint32_t cnid;
    std::uint32_t first;
    std::uint32_t end;
    std::uint8_t fork;
};

// A folder by its catalog key, or the folder its thread record leads back to: the parent and a hash
// of the name (its length word and characters as stored).
struct FolderName {
    std::uint32_t cnid;
    std::uint32_t parent;
    std::uint32_t hash;
};

std::uint32_t NameHash(const std::uint8_t* lengthAndName) noexcept {
    std::uint32_t h = 2166136261u;
    const std::uint32_t bytes = 2 + 2u * LoadBe16(lengthAndName);
    for (std::uint32_t i = 0; i < bytes; ++i) h = (h ^ lengthAndName[i]) * 16777619u;
    return h;
}

// Appends to a growing array; false when it cannot grow.
template <class T>
bool Append(Vexl::MemBuffer<T>& array, std::size_t& count, MemoryOps* memory, const T& value) noexcept {
    if (count == array.size() && !array.Resize(memory, array.size() < 8 ? 8 : 2 * array.size())) return false;
    array[count++] = value;
    return true;
}

// The blocks named so far, and the first disagreement met.
struct Named {
    Bitmap named;
    const Bitmap* used = nullptr;
    MemoryOps* memory = nullptr;
    std::uint32_t total = 0;
    std::uint32_t blockShift = 0;
    std::uint32_t largestCnid = 0;
    const char* damage = nullptr;
    bool noMemory = false;
    Vexl::MemBuffer<Overflow> overflow;  // in key order, as the extents walk meets them
    std::size_t overflowCount = 0;
    Vexl::MemBuffer<FolderName> folders;  // by their records
    std::size_t folderCount = 0;
    Vexl::MemBuffer<FolderName> threads;  // by their thread records
    std::size_t threadCount = 0;

    // A range that files name: inside the volume, used in the bitmap and (when owned) named once.
    bool Range(std::uint64_t start, std::uint64_t count, bool owned) noexcept {
        if (count == 0) return true;
        if (start + count > total) {
            damage = "an extent lies beyond the end of the volume";
            return false;
        }
        const auto first = static_cast<std::uint32_t>(start);
        const auto n = static_cast<std::uint32_t>(count);
        if (!used->IsRangeSet(first, n)) {
            damage = "a block in use is free in the allocation bitmap";
            return false;
        }
        if (!owned) return true;
        if (!named.IsRangeClear(first, n)) {
            damage = "a block is named by two extents";
            return false;
        }
        named.MarkUsed(first, n);
        return true;
    }

    // Eight extent descriptors; the first empty one ends them.
    bool Record(const std::uint8_t* extents) noexcept {
        for (std::uint32_t i = 0; i < kExtentsPerRecord; ++i) {
            const std::uint32_t count = LoadBe32(extents + 8 * i + 4);
            if (count == 0) break;
            if (!Range(LoadBe32(extents + 8 * i), count, true)) return false;
        }
        return true;
    }

    // A fork's blocks can all be found: its size lies within its blocks, and its blocks within its
    // eight extents and the overflow records that continue them. A change that empties or grows a
    // fork maps them all; one it could not map would stop it halfway.
    bool Covered(std::uint32_t cnid, std::uint8_t forkType, const std::uint8_t* fork) noexcept {
        const std::uint32_t blocks = LoadBe32(fork + kForkTotalBlocks);
        const std::uint64_t size = LoadBe64(fork + kForkLogicalSize);
        if (((size + (1ull << blockShift) - 1) >> blockShift) > blocks) {
            damage = "a fork is larger than its blocks";
            return false;
        }
        std::uint64_t covered = 0;
        for (std::uint32_t i = 0; i < kExtentsPerRecord; ++i) {
            const std::uint32_t count = LoadBe32(fork + kForkExtents + 8 * i + 4);
            if (count == 0) break;
            covered += count;
        }
        std::size_t low = 0;
        std::size_t high = overflowCount;
        while (low < high) {
            const std::size_t middle = (low + high) / 2;
            const Overflow& o = overflow[middle];
            if (o.cnid < cnid || (o.cnid == cnid && o.fork < forkType))
                low = middle + 1;
            else
                high = middle;
        }
        if (low < overflowCount && overflow[low].cnid == cnid && overflow[low].fork == forkType &&
            overflow[low].first == covered) {
            covered += overflow[low].end - overflow[low].first;
        }
        if (covered < blocks) {
            damage = "a fork's extents do not cover its blocks";
            return false;
        }
        return true;
    }

    static bool CatalogRecord(void* context, const std::uint8_t* key, const std::uint8_t* data,
                              std::uint32_t length) noexcept {
        auto* n = static_cast<Named*>(context);
        const std::uint16_t type = LoadBe16(data);
        const bool thread = type == kRecFolderThread || type == kRecFileThread;
        const std::uint32_t id = thread ? LoadBe32(key + 2) : LoadBe32(data + kCrCnid);
        if ((thread || type == kRecFile || type == kRecFolder) && id > n->largestCnid) n->largestCnid = id;
        // Record checks on the way (CheckRecords) hold the names to their records' lengths.
        bool stored = true;
        if (type == kRecFolder) {
            stored =
                Append(n->folders, n->folderCount, n->memory, FolderName{id, LoadBe32(key + 2), NameHash(key + 6)});
        } else if (type == kRecFolderThread) {
            stored =
                Append(n->threads, n->threadCount, n->memory, FolderName{id, LoadBe32(data + 4), NameHash(data + 8)});
        }
        if (!stored) {
            n->noMemory = true;
            return false;
        }
        if (type != kRecFile || length < kFileRecordSize) return true;
        const std::uint32_t cnid = LoadBe32(data + kCrCnid);
        return n->Record(data + kCrDataFork + kForkExtents) && n->Record(data + kCrResourceFork + kForkExtents) &&
               n->Covered(cnid, kForkData, data + kCrDataFork) &&
               n->Covered(cnid, kForkResource, data + kCrResourceFork);
    }

    static bool ExtentRecord(void* context, const std::uint8_t* key, const std::uint8_t* data, std::uint32_t) noexcept {
        auto* n = static_cast<Named*>(context);
        if (!n->Record(data)) return false;
        std::uint32_t blocks = 0;
        for (std::uint32_t i = 0; i < kExtentsPerRecord; ++i) blocks += LoadBe32(data + 8 * i + 4);
        const std::uint32_t cnid = LoadBe32(key + 4);
        const std::uint8_t forkType = key[2];
        const std::uint32_t start = LoadBe32(key + 8);
        if (n->overflowCount != 0) {
            Overflow& last = n->overflow[n->overflowCount - 1];
            if (last.cnid == cnid && last.fork == forkType) {
                if (last.end == start) last.end = start + blocks;
                return true;
            }
        }
        if (!Append(n->overflow, n->overflowCount, n->memory, Overflow{cnid, start, start + blocks, forkType})) {
            n->noMemory = true;
            return false;
        }
        return true;
    }

    // Every folder's thread record leads back to it: a change that ends by rewriting a folder's
    // record (its valence) finds the record through the thread.
    bool FoldersHaveThreads() noexcept {
        auto byCnid = [](const FolderName& a, const FolderName& b) noexcept { return a.cnid < b.cnid; };
        std::sort(threads.data(), threads.data() + threadCount, byCnid);
        for (std::size_t i = 0; i < folderCount; ++i) {
            const FolderName& f = folders[i];
            const FolderName* t = std::lower_bound(threads.data(), threads.data() + threadCount, f, byCnid);
            if (t == threads.data() + threadCount || t->cnid != f.cnid || t->parent != f.parent || t->hash != f.hash) {
                damage = "a folder's thread record does not lead back to it";
                return false;
            }
        }
        return true;
    }
};

}  // namespace

VexlStatus HfsVolume::VerifyBeforeWrite() noexcept {
    // Checked before the maps below are sized by the header's count.
    if (beyondDevice_) return MarkInconsistent("the volume runs past the end of its device");
    Named n;
    n.named.Init(memory_);
    if (!n.named.Reset(totalBlocks_, false)) return VEXL_ERR_NO_MEMORY;
    n.used = &bitmap_;
    n.memory = memory_;
    n.total = totalBlocks_;
    n.blockShift = blockShift_;

    // The header (bytes 1024 to 1535) and the alternate header (1024 bytes before the end) lie in
    // blocks no file names; they must not be given out either.
    const std::uint64_t volumeBytes = static_cast<std::uint64_t>(totalBlocks_) << blockShift_;
    bool ok = n.Range(0, ((kHeaderOffset + kHeaderSize - 1) >> blockShift_) + 1, false);
    if (ok && volumeBytes >= 2048) {
        const std::uint64_t last = (volumeBytes - 1024) >> blockShift_;
        ok = n.Range(last, totalBlocks_ - last, false);
    }
    for (const std::uint32_t cnid : {kCnidExtents, kCnidCatalog, kCnidAllocation, kCnidStartup, kCnidAttributes}) {
        if (ok) ok = n.Record(SpecialFork(cnid) + kForkExtents);
    }
    // The journal's blocks: the catalog may name them too (as the files that hold them).
    if (ok && (LoadBe32(header_ + kVhAttributes) & kAttrJournaled) != 0) {
        const std::uint32_t info = LoadBe32(header_ + kVhJournalInfoBlock);
        ok = n.Range(info, 1, false);
        if (ok) {
            VexlStatus st = BlockIo(info, 1, scratch_.data(), false);
            if (st != VEXL_SUCCESS) return st;
            const std::uint64_t offset = LoadBe64(scratch_.data() + 36);
            const std::uint64_t size = LoadBe64(scratch_.data() + 44);
            if (size != 0) {
                const std::uint64_t first = offset >> blockShift_;
                const std::uint64_t end = (offset + size + blockSize_ - 1) >> blockShift_;
                ok = offset + size > offset && n.Range(first, end - first, false);
                if (!ok && n.damage == nullptr) n.damage = "the journal lies beyond the end of the volume";
            }
        }
    }
    if (!ok) return MarkInconsistent(n.damage);

    VexlStatus st = extents_.Walk(&Named::ExtentRecord, &n);
    if (st == VEXL_SUCCESS && n.damage == nullptr && !n.noMemory) st = catalog_.Walk(&Named::CatalogRecord, &n);
    if (st == VEXL_ERR_CORRUPT) return MarkInconsistent("a B-tree's nodes or links disagree with its order");
    if (st != VEXL_SUCCESS) return st;
    if (n.noMemory) return VEXL_ERR_NO_MEMORY;
    for (const std::uint32_t cnid : {kCnidExtents, kCnidCatalog, kCnidAllocation, kCnidStartup, kCnidAttributes}) {
        if (n.damage == nullptr) n.Covered(cnid, kForkData, SpecialFork(cnid));
    }
    if (n.damage == nullptr) n.FoldersHaveThreads();
    // A new file or folder takes the next catalog id: one in use would be refused halfway, or reused.
    if (n.damage == nullptr && (LoadBe32(header_ + kVhAttributes) & kAttrCnidsReused) == 0 &&
        n.largestCnid >= LoadBe32(header_ + kVhNextCatalogId)) {
        n.damage = "the next catalog id is in use";
    }
    if (n.damage != nullptr) return MarkInconsistent(n.damage);
    verified_ = true;
    return VEXL_SUCCESS;
}

// The volume takes no change from now on; the header says it needs checking (and stays marked in use,
// so that it is not taken for clean at the next mount). That mark, in the primary header, is all that
// is written: the alternate header keeps what may be the intact copy, what the open transaction holds
// is dropped, and the header is the one on the disk, not the copy in memory, which may carry counts
// of the change that is being refused.
VexlStatus HfsVolume::MarkInconsistent(const char* why) noexcept {
    damaged_ = true;
    damage_ = why;
    TraceError(VEXL_ERR_CORRUPT, kModule, __LINE__);
    if (journal_ != nullptr) journal_->Discard();
    headerChanged_ = false;
    alternatePending_ = false;
    auto mark = [this](std::uint8_t* header) noexcept {
        StoreBe32(header + kVhAttributes, (LoadBe32(header + kVhAttributes) | kAttrInconsistent) & ~kAttrUnmounted);
        StoreBe32(header + kVhModifyDate, NowDate());
    };
    mark(header_);
    Vexl::MemBuffer<std::uint8_t> disk;
    if (!disk.Allocate(memory_, static_cast<std::size_t>(headerSectors_) << sectorShift_)) return VEXL_ERR_CORRUPT;
    std::uint64_t where = headerSector_;
    if (device_->Read(&where, disk.data(), headerSectors_) != VEXL_SUCCESS) return VEXL_ERR_CORRUPT;
    mark(disk.data() + headerByte_);
    if (device_->Write(&where, disk.data(), headerSectors_) == VEXL_SUCCESS) device_->Flush();
    return VEXL_ERR_CORRUPT;
}
