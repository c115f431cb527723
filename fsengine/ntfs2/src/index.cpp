// NTFS index trees: opening, block I/O and checks, search and enumeration in key order.
#include "NtfsIndex.h"

#include <bit>

#include "internal.h"

namespace Vexl {

#define FAIL(s) VEXL_FAIL(kModIndex, s)

// --- path ----------------------------------------------------------------------------------------------

NtfsIndexPath::~NtfsIndexPath() { Clear(); }

// Makes room for at least the given number of levels, rounded up to a multiple of eight: 2 gives
// 8, 9 gives 16. The array may move, so a reference to a level taken before the call must not be
// used after it.
bool NtfsIndexPath::Reserve(std::uint32_t levels) noexcept {
    if (levels <= capacity_) return true;
    if (memory_ == nullptr) return false;
    const std::uint32_t want = (levels + 7) & ~7u;
    auto* n = static_cast<Level*>(memory_->Alloc(sizeof(Level) * want));
    if (n == nullptr) return false;
    // Clear, MarkStale and LoadLevel take a null block pointer to mean that the level has no
    // buffer yet, so new levels must start zeroed.
    memory_->Fill(n, 0, sizeof(Level) * want);
    if (levels_ != nullptr) {
        // The block pointers move to the new array and the blocks stay where they are, so just the
        // old array is freed.
        memory_->Copy(n, levels_, sizeof(Level) * capacity_);
        memory_->Free(levels_);
    }
    levels_ = n;
    capacity_ = want;
    return true;
}

void NtfsIndexPath::Clear() noexcept {
    if (levels_ != nullptr) {
        // Runs to the capacity and not to top_, because levels below the current position keep
        // their buffers for reuse.
        for (std::uint32_t i = 0; i < capacity_; ++i)
            if (levels_[i].block != nullptr) memory_->Free(levels_[i].block);
        memory_->Free(levels_);
    }
    levels_ = nullptr;
    capacity_ = 0;
    top_ = -1;
    changes_ = 0;
}

// Forgets the position but keeps the buffers. Offset 16 of a block holds its own VCN, which
// LoadLevel compares to see whether the block is already there. LoadLevel refuses VCNs above 32
// bits, so the all-ones value cannot match and the next use reads from disk.
void NtfsIndexPath::MarkStale() noexcept {
    for (std::uint32_t i = 0; i < capacity_; ++i)
        if (levels_[i].block != nullptr) StoreLe64(levels_[i].block + 16, ~0ull);
    top_ = -1;
}

// --- index ---------------------------------------------------------------------------------------------

NtfsIndex::NtfsIndex(NtfsVolume* volume, NtfsCollation collation, std::uint8_t keySize) noexcept
    : NtfsAttribute(volume, nullptr), keySize_(keySize), collation_(collation) {
    // Reserve fails while the path has no memory object, so this must come before the first
    // search.
    path_.Init(volume->Memory());
}

NtfsIndex::~NtfsIndex() {
    if (table_ != nullptr) memory_->Free(table_);
    DropDeferredBlock();
    Close();
    path_.Clear();
}

// Also called at the start of Open. The path keeps its buffers but they are marked stale, so
// blocks of the index open before cannot be taken for those of the next one.
void NtfsIndex::Close() noexcept {
    DropWindows();
    delete allocation_;
    allocation_ = nullptr;
    delete bitmap_;
    bitmap_ = nullptr;
    clearFrom_ = 0;
    path_.MarkStale();
    path_.changes_ = 0;
    open_ = false;
}

// The root node lies inside the attribute's value in the file record and moves when that is
// reloaded. Ask for it again after such a change instead of keeping the pointer.
std::uint8_t* NtfsIndex::RootNode() noexcept { return Vexl::Value(header_) + ih::kRootHeader; }

std::uint32_t NtfsIndex::IndexedType() const noexcept { return LoadLe32(Vexl::Value(header_)); }
std::uint32_t NtfsIndex::CollationRule() const noexcept { return LoadLe32(Vexl::Value(header_) + 4); }

// A small index that fits in the root has no allocation and so 0 blocks. With 4096-byte blocks, a
// data size of 12288 gives 3.
std::uint32_t NtfsIndex::BlockCount() const noexcept {
    if (allocation_ == nullptr) return 0;
    return static_cast<std::uint32_t>(allocation_->DataSize() >> blockShift_);
}

// Level 0 is the root and has no block buffer; deeper levels skip the block header. Either way the
// result points at a node header, from which the entry offsets count.
std::uint8_t* NtfsIndex::LevelNode(NtfsIndexPath* path, std::int32_t level) noexcept {
    if (level == 0) return RootNode();
    return path->levels_[level].block + ih::kBlockHeader;
}

// open_ is set as the last step, so after a failure Find and Next refuse to work. Parts loaded
// until then stay in place until the next Close.
VexlStatus NtfsIndex::Open(NtfsFileRecord* file, const char16_t* name, std::uint32_t nameLength) noexcept {
    Close();
    VexlStatus s = file->EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    std::uint8_t* cursor = nullptr;
    Vcn zero(0);
    std::uint8_t* root = file->FindAttribute(nullptr, &cursor, kAttrIndexRoot, name, nameLength, nullptr, nullptr);
    if (root == nullptr || AttrNonResident(root)) return FAIL(VEXL_ERR_CORRUPT);
    const std::uint32_t valueLength = ValueLength(root);
    // The fields read below, up to the end of the node header, need 32 bytes of value, and these
    // must lie inside the attribute.
    if (valueLength < 32 || AttrLength(root) < LoadLe16(root + attr::kValueOffset) + 32u) return FAIL(VEXL_ERR_CORRUPT);
    s = LoadFromRecord(root, file, kRunHint);
    if (s != VEXL_SUCCESS) return FAIL(s);
    const std::uint8_t* v = Vexl::Value(header_);
    const std::uint32_t blockSize = LoadLe32(v + 8);
    const std::uint32_t units = LoadLe32(v + 12);
    // The shifts and masks made from both numbers below hold for powers of two only.
    if (units == 0 || (units & (units - 1)) != 0 || blockSize < 512 || blockSize > 65536 ||
        (blockSize & (blockSize - 1)) != 0)
        return FAIL(VEXL_ERR_CORRUPT);
    const std::uint32_t cluster = volume_->ClusterSize();
    // Blocks smaller than a cluster are counted in 512-byte units. With 64 KiB clusters and
    // 4096-byte blocks, units is 8, the shift is 9, and VCN 8 means byte 4096. Otherwise VCNs
    // count clusters: a 4096-byte block on 4096-byte clusters has units 1 and shift 12.
    if (blockSize < cluster) {
        if (blockSize != units * 512 || ((cluster / 512) % units) != 0) return FAIL(VEXL_ERR_CORRUPT);
        vcnShift_ = 9;
    } else {
        if (static_cast<std::uint64_t>(cluster) * units != blockSize) return FAIL(VEXL_ERR_CORRUPT);
        vcnShift_ = static_cast<std::uint8_t>(volume_->ClusterShift());
    }
    blockShift_ = static_cast<std::uint8_t>(Log2(blockSize));
    unitsShift_ = static_cast<std::uint8_t>(Log2(units));
    const std::uint8_t* node = v + ih::kRootHeader;
    const std::uint32_t entries = LoadLe32(node + ih::kEntriesOffset);
    const std::uint32_t length = LoadLe32(node + ih::kIndexLength);
    // the node is edited in place up to its allocated size: that must lie inside the value
    if (length > LoadLe32(node + ih::kAllocatedSize) || LoadLe32(node + ih::kAllocatedSize) > valueLength - ih::kRootHeader ||
        entries < 16 || (entries & 7) != 0 || static_cast<std::uint64_t>(entries) + 16 > length)
        return FAIL(VEXL_ERR_CORRUPT);

    // Without this attribute the whole tree is the root node, and allocation_ and bitmap_ stay
    // null.
    std::uint8_t* alloc = file->FindAttribute(nullptr, &cursor, kAttrIndexAlloc, name, nameLength, &zero, nullptr);
    if (alloc != nullptr) {
        if (!AttrNonResident(alloc)) return FAIL(VEXL_ERR_CORRUPT);
        allocation_ = new (memory_) NtfsAttribute(volume_, file);
        if (allocation_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
        s = allocation_->LoadFromRecord(alloc, file, kRunHint);
        if (s != VEXL_SUCCESS) return FAIL(s);
        // allocated sizes are whole clusters; counted in index VCN units they hold whole blocks
        const std::uint64_t units512 = allocation_->AllocatedSize() >> vcnShift_;
        // With units 8 and shift 9, 65536 allocated bytes are 128 units, and 128 & 7 is 0: whole
        // blocks. A remainder means that the sizes do not belong together.
        if ((units512 & (units - 1)) != 0) return FAIL(VEXL_ERR_CORRUPT);
        std::uint8_t* bm = file->FindAttribute(nullptr, &cursor, kAttrBitmap, name, nameLength, &zero, nullptr);
        if (bm == nullptr) return FAIL(VEXL_ERR_CORRUPT);
        // 0x20000000 bytes hold 2^32 bits, one per block, so the limit keeps block numbers within
        // 32 bits.
        if (AttrNonResident(bm) && LoadLe64(bm + attr::kDataSize) >= 0x20000000ull) return FAIL(VEXL_ERR_CORRUPT);
        bitmap_ = new (memory_) NtfsAttribute(volume_, file);
        if (bitmap_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
        s = bitmap_->LoadFromRecord(bm, file, kRunHint);
        if (s != VEXL_SUCCESS) return FAIL(s);
    }
    open_ = true;
    return VEXL_SUCCESS;
}

// Checks the header of a block whose fixups are already removed; single entries are checked later,
// as they are stepped over. A null vcn leaves out the test of the block's place.
bool NtfsIndex::CheckIndxBlock(const std::uint8_t* b, std::uint32_t size, const std::uint32_t* vcn) const noexcept {
    if (LoadLe32(b) != 0x58444E49u) return false;  // "INDX"
    const std::uint32_t usaOffset = LoadLe16(b + 4), usaCount = LoadLe16(b + 6);
    // The block header takes 24 bytes and the node header 16, so the update sequence array cannot
    // start before 40.
    if (usaOffset < 40 || (usaOffset & 1) != 0) return false;
    // A block carries its own VCN; a different one means that the content belongs to another
    // place.
    if (vcn != nullptr && LoadLe64(b + 16) != *vcn) return false;
    const std::uint8_t* h = b + ih::kBlockHeader;
    const std::uint32_t entries = LoadLe32(h + ih::kEntriesOffset);
    const std::uint32_t length = LoadLe32(h + ih::kIndexLength);
    const std::uint32_t allocated = LoadLe32(h + ih::kAllocatedSize);
    // Entry offsets count from the node header at 24. In a 4096-byte block with the array at 40, 9
    // values end at 58, which is below 40 + 24 = 64 when the entries start at 40.
    if (usaOffset + 2u * usaCount >= entries + 24u) return false;
    if (usaCount != size / 512 + 1) return false;
    if ((entries & 7) != 0) return false;
    if (static_cast<std::uint64_t>(allocated) + 24 > size) return false;
    if (length > allocated) return false;
    // Even an empty node holds an end entry, whose header takes 16 bytes.
    if (static_cast<std::uint64_t>(entries) + 16 > length) return false;
    return true;
}

VexlStatus NtfsIndex::ReadBlock(std::uint32_t vcn, std::uint8_t* buffer) noexcept {
    if (allocation_ == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    const std::uint32_t size = BlockSize();
    const std::uint64_t offset = static_cast<std::uint64_t>(vcn) << vcnShift_;
    if (offset + size > allocation_->DataSize()) return FAIL(VEXL_ERR_CORRUPT);
    // walking_ is tested first so that blocks read by searches do not enter the walk's history.
    // When no window can serve the block, it is read directly.
    if (!walking_ || !WalkUsesWindows(vcn) || !ReadFromWindow(offset, buffer, size)) {
        std::uint32_t done = 0;
        VexlStatus s = allocation_->Read(offset, buffer, size, &done);
        if (s != VEXL_SUCCESS) return FAIL(s);
        if (done < size) return FAIL(VEXL_ERR_READ_FAILED);
    }
    // The last two bytes of each sector are replaced on disk and must be restored before entries
    // are read. This works on the caller's copy; the bytes in a window stay as stored, so the same
    // block can be served from there again.
    if (RemoveFixups(buffer, size) != FixupResult::kOk) return FAIL(VEXL_ERR_CORRUPT);
    const bool root = owner_ != nullptr && owner_->Number() == 5;
    volume_->CountStat32(root ? 164 : 188, 1);
    volume_->CountStat64(root ? 88 : 136, size);
    if (!CheckIndxBlock(buffer, size, &vcn)) return FAIL(VEXL_ERR_CORRUPT);
    return VEXL_SUCCESS;
}

// Decides whether a walk's blocks lie close enough together for large reads to pay. Each call
// enters one block into the history, so it must run once per block.
bool NtfsIndex::WalkUsesWindows(std::uint64_t vcn) noexcept {
    if (allocation_->DataSize() < kWindowsFrom) return false;
    // Near the block before: in its window or one beside it.
    const std::uint64_t window = (vcn << vcnShift_) / kWindowBytes, last = (lastWalkVcn_ << vcnShift_) / kWindowBytes;
    // The first block of a walk has no predecessor and counts as far. Adding 1 on either side
    // avoids an unsigned subtraction that could wrap.
    const bool near = lastWalkVcn_ != ~0ull && window + 1 >= last && window <= last + 1;
    lastWalkVcn_ = vcn;
    if (windowsPay_) return true;
    recentNear_ = static_cast<std::uint8_t>((recentNear_ << 1) | (near ? 1u : 0u));
    // The history keeps the last eight steps as bits. Four near ones are enough: near and far in
    // turn gives 01010101 and switches the windows on. The counters restart so that the new trial
    // is judged by itself.
    if (std::popcount(recentNear_) >= 4) {
        windowsPay_ = true;
        recentNear_ = 0;
        windowReads_ = windowServed_ = 0;
    }
    return windowsPay_;
}

bool NtfsIndex::ReadFromWindow(std::uint64_t offset, std::uint8_t* out, std::uint32_t size) noexcept {
    if (size > kWindowBytes / 2 || !windowsPay_) return false;
    // Taken before the read. If the device is written while a window fills, the window carries the
    // older count and the next lookup rejects it.
    const std::uint64_t writes = volume_->DeviceWrites();
    Window* pick = nullptr;
    for (Window& w : windows_) {
        if (w.length != 0 && w.writes == writes && offset >= w.start && offset + size <= w.start + w.length) {
            pick = &w;
            break;
        }
    }
    if (pick == nullptr) {
        // An empty or outdated window is taken first; failing that, the one with the lowest use
        // stamp, which was used longest ago.
        pick = &windows_[0];
        for (Window& w : windows_) {
            if (w.length == 0 || w.writes != writes) {
                pick = &w;
                break;
            }
            if (w.used < pick->used) pick = &w;
        }
        // Emptied before its bytes are overwritten, so a failed read cannot leave the old range
        // standing over new content.
        pick->length = 0;
        const std::uint64_t end = allocation_->DataSize();
        // Windows start at multiples of their size; the mask needs kWindowBytes to be a power of
        // two.
        const std::uint64_t start = offset & ~static_cast<std::uint64_t>(kWindowBytes - 1);
        const std::uint32_t length = end - start < kWindowBytes ? static_cast<std::uint32_t>(end - start) : kWindowBytes;
        // A block that crosses the end of its window is left to the direct read in ReadBlock.
        if (offset + size > start + length) return false;
        if (pick->bytes.data() == nullptr && !pick->bytes.AllocateUnfilled(memory_, kWindowBytes)) return false;
        std::uint32_t done = 0;
        if (allocation_->Read(start, pick->bytes.data(), length, &done) != VEXL_SUCCESS || done != length) return false;
        pick->start = start;
        pick->length = length;
        pick->writes = writes;
        // Less than two blocks a window so far: the blocks lie in no order the windows can follow.
        if (++windowReads_ >= 16 && windowServed_ < 2 * windowReads_) windowsPay_ = false;
    }
    ++windowServed_;
    pick->used = ++windowClock_;
    std::memcpy(out, pick->bytes.data() + (offset - pick->start), size);
    return true;
}

// Frees the window memory and forgets the history, so the next walk has to show again that its
// blocks lie close together.
void NtfsIndex::DropWindows() noexcept {
    for (Window& w : windows_) {
        w.bytes.Reset();
        w.length = 0;
    }
    windowReads_ = windowServed_ = 0;
    recentNear_ = 0;
    lastWalkVcn_ = ~0ull;
    windowsPay_ = false;
}

// Puts the block with the given VCN into the level's buffer. The buffer is reused, so entry
// pointers into the block that stood there before become invalid.
VexlStatus NtfsIndex::LoadLevel(NtfsIndexPath* path, std::int32_t level, std::uint64_t vcn) noexcept {
    // The depth limit also stops child pointers that lead back to a block higher up.
    if (level >= static_cast<std::int32_t>(kMaxIndexDepth)) return FAIL(VEXL_ERR_CORRUPT);
    if (vcn > 0xFFFFFFFFull) return FAIL(VEXL_ERR_CORRUPT);
    if (!path->Reserve(static_cast<std::uint32_t>(level) + 2)) return FAIL(VEXL_ERR_NO_MEMORY);
    // The reference is taken after Reserve, which may have moved the array.
    NtfsIndexPath::Level& l = path->levels_[level];
    if (l.block != nullptr && LoadLe64(l.block + 16) == vcn) return VEXL_SUCCESS;
    if (l.block == nullptr) {
        l.block = static_cast<std::uint8_t*>(memory_->Alloc(BlockSize()));
        if (l.block == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    }
    VexlStatus s = ReadBlock(static_cast<std::uint32_t>(vcn), l.block);
    if (s != VEXL_SUCCESS) {
        // A block that failed its checks may still carry the wanted VCN; without the mark, the
        // next call would accept it as loaded.
        StoreLe64(l.block + 16, ~0ull);
        return s;
    }
    return VEXL_SUCCESS;
}

// Tells whether an entry has a key that can be handed to the collation. The end entry has none,
// and a damaged one may claim more than it holds.
bool NtfsIndex::IsRealEntry(const std::uint8_t* e) const noexcept {
    if (EntryIsEnd(e)) return false;
    const std::uint32_t len = EntryLength(e), key = EntryKeyLength(e);
    if (len < keySize_ + 16u || key < keySize_) return false;
    // the key must lie inside the entry, before the child pointer when there is one
    return 16u + key <= len - (EntryHasChild(e) ? 8u : 0u);
}

// The first entry of a node and the step to the next; false when the step leaves the node or the
// entry is too short to be one.
bool NtfsIndex::NodeFirst(std::uint8_t* node, std::uint8_t** entry) const noexcept {
    const std::uint32_t off = LoadLe32(node + ih::kEntriesOffset);
    const std::uint32_t length = LoadLe32(node + ih::kIndexLength);
    // The 16-byte header must lie in the used part of the node before the entry's own length is
    // read from it.
    if (static_cast<std::uint64_t>(off) + 16 > length) return false;
    std::uint8_t* e = node + off;
    const std::uint32_t el = EntryLength(e);
    if (el < 16 || static_cast<std::uint64_t>(off) + el > length) return false;
    // The child pointer takes the last 8 bytes, so with the header an entry that has one needs 24.
    if (EntryHasChild(e) && el < 24) return false;
    *entry = e;
    return true;
}

// The entry given must come from NodeFirst or an earlier step. Those accept no length below 16, so
// a step moves forward and a damaged node cannot hold the caller in place. The end flag is not
// looked at here; callers test it first.
bool NtfsIndex::NodeStep(std::uint8_t* node, std::uint8_t* e, std::uint8_t** next) const noexcept {
    const std::uint32_t length = LoadLe32(node + ih::kIndexLength);
    const std::uint64_t off = static_cast<std::uint64_t>(e - node) + EntryLength(e);
    if (off + 16 > length) return false;
    std::uint8_t* n = node + off;
    const std::uint32_t el = EntryLength(n);
    if (el < 16 || off + el > length) return false;
    if (EntryHasChild(n) && el < 24) return false;
    *next = n;
    return true;
}

// Returns the entry equal to the key with *comparison 0, or the first entry above it with -1.
// Entries differ in length and cannot be indexed directly, so their addresses are first collected
// in table_. Null means a damaged node or no memory.
std::uint8_t* NtfsIndex::SearchNode(std::uint8_t* node, const void* key, std::uint32_t keyLength,
                                    const void* context, int* comparison) noexcept {
    const std::uint32_t allocated = LoadLe32(node + ih::kAllocatedSize);
    // An entry takes at least 16 bytes, so a sound node has no more than this; tested when the
    // table would have to grow.
    const std::uint32_t limit = allocated / 16 + 2;
    std::uint32_t n = 0;
    std::uint8_t* e = nullptr;
    if (!NodeFirst(node, &e)) return nullptr;
    for (;;) {
        if (n >= tableCapacity_) {
            if (n >= limit) return nullptr;
            // The table grows 50, 104, 208 and is kept for later searches.
            std::uint32_t cap = tableCapacity_ == 0 ? 50 : ((tableCapacity_ * 2 + 7) & ~7u);
            auto* t = static_cast<std::uint8_t**>(memory_->Alloc(sizeof(std::uint8_t*) * cap));
            if (t == nullptr) return nullptr;
            if (table_ != nullptr) {
                memory_->Copy(t, table_, sizeof(std::uint8_t*) * tableCapacity_);
                memory_->Free(table_);
            }
            table_ = t;
            tableCapacity_ = cap;
        }
        table_[n++] = e;
        if (EntryIsEnd(e)) break;
        if (!NodeStep(node, e, &e)) return nullptr;
    }
    // binary search for the first entry not below the key
    std::int64_t lo = 0, hi = static_cast<std::int64_t>(n) - 1;
    // Starts as the end entry, the right answer when the key is above all others in the node.
    std::uint8_t* candidate = table_[n - 1];
    // For entries 10, 20, 30, end and key 25: mid is 20, below the key, so lo becomes 2; mid is
    // then 30, above it, which becomes the candidate and ends the loop.
    while (lo <= hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        std::uint8_t* m = table_[mid];
        int c = 1;  // non-real entries sort above every key
        if (IsRealEntry(m)) {
            volume_->CountStat32(196, 1);
            c = collation_(static_cast<const std::uint8_t*>(key), keyLength, m + ie::kKey, EntryKeyLength(m), context);
            if (c == 0) {
                *comparison = 0;
                return m;
            }
            // The collation compares the key with the entry, so its sign is turned round to tell
            // where the entry lies.
            c = c < 0 ? 1 : -1;  // c > 0: entry above key
        }
        if (c > 0) {
            candidate = m;
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    *comparison = -1;
    return candidate;
}

// Descends from the root to the key. On a hit *comparison is 0; on a miss it is -1 and *entry is
// the bottom entry in front of which the key belongs. The path keeps the position for Next and for
// the next search.
VexlStatus NtfsIndex::Find(const void* key, std::uint32_t keyLength, const void* context, int* comparison,
                           std::uint8_t** entry, NtfsIndexPath* path) noexcept {
    *entry = nullptr;
    *comparison = -1;
    if (!open_) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (path == nullptr) path = &path_;
    // Comes before the shortcuts below, which rely on the entries remembered in the path.
    SyncPath(path);
    ++path->changes_;
    // The entry the last search or step on this path reached, asked for again (a file's entry
    // refreshed after each change of its sizes), answers without a descent. Only entries in blocks:
    // the root's move whenever its record is read again.
    if (path->found_ && path->top_ >= 1) {
        std::uint8_t* e = path->levels_[path->top_].entry;
        if (IsRealEntry(e) && collation_(static_cast<const std::uint8_t*>(key), keyLength, e + ie::kKey,
                                         EntryKeyLength(e), context) == 0) {
            *comparison = 0;
            *entry = e;
            return VEXL_SUCCESS;
        }
    }
    // A key between the entries on either side of where the last search on this path missed (the
    // same name looked up again, then added) misses there again.
    if (!path->found_ && path->top_ >= 1 && PositionHolds(path, key, keyLength, context)) {
        *comparison = -1;
        *entry = path->levels_[path->top_].entry;
        return VEXL_SUCCESS;
    }
    path->top_ = -1;
    path->found_ = false;
    std::int32_t level = 0;
    std::uint8_t* node = RootNode();
    for (;;) {
        int c = -1;
        std::uint8_t* e = SearchNode(node, key, keyLength, context, &c);
        if (e == nullptr) return FAIL(VEXL_ERR_CORRUPT);
        // The first search on a new path has no level array yet, so room is made before the entry
        // is stored.
        if (!path->Reserve(static_cast<std::uint32_t>(level) + 2)) return FAIL(VEXL_ERR_NO_MEMORY);
        path->levels_[level].entry = e;
        path->top_ = level;
        // A child VCN of all ones counts as no child. Otherwise the child of the first entry above
        // the key leads to the keys just below that entry, where the search must go on.
        if (c == 0 || !EntryHasChild(e) || EntryChild(e) == ~0ull) {
            *comparison = c;
            *entry = e;
            path->found_ = c == 0;
            return VEXL_SUCCESS;
        }
        VexlStatus s = LoadLevel(path, level + 1, EntryChild(e));
        if (s != VEXL_SUCCESS) {
            // Without this the path would end at an inner entry that is not the bottom of a
            // descent.
            path->top_ = -1;
            return s;
        }
        ++level;
        node = LevelNode(path, level);
    }
}

// Finds the neighbour of a bottom position on one side. Returns 1 with its level and entry, 0 when
// the index ends on that side, and -1 when the path no longer fits its nodes.
int NtfsIndex::BesidePosition(NtfsIndexPath* path, bool before, std::int32_t* level, std::uint8_t** entry) noexcept {
    // In key order a node's entries follow the subtrees their children lead to: what lies after the
    // position is the first entry on the path, from the bottom up, that is not an end entry; what
    // lies before it is the entry in front of the first one, from the bottom up, that has one.
    for (std::int32_t k = path->top_; k >= 0; --k) {
        std::uint8_t* at = path->levels_[k].entry;
        if (!before) {
            // Nothing follows in this node; what comes next is the parent entry that led here.
            if (EntryIsEnd(at)) continue;
            *level = k;
            *entry = at;
            return 1;
        }
        std::uint8_t* node = LevelNode(path, k);
        std::uint8_t* e = nullptr;
        std::uint8_t* previous = nullptr;
        if (!NodeFirst(node, &e)) return -1;
        // Entries carry no link backwards, so the one in front is found by stepping from the
        // node's start.
        while (e != at) {
            // The end came before the remembered entry was met, so that entry is not in this node.
            if (EntryIsEnd(e)) return -1;
            previous = e;
            if (!NodeStep(node, e, &e)) return -1;
        }
        if (previous != nullptr) {
            *level = k;
            *entry = previous;
            return 1;
        }
    }
    return 0;
}

// True when the key lies strictly between both neighbours of the remembered miss.
bool NtfsIndex::PositionHolds(NtfsIndexPath* path, const void* key, std::uint32_t keyLength, const void* context) noexcept {
    // The root's value is replaced when it grows or shrinks: a position that no longer lies in it
    // is not trusted.
    std::uint8_t* root = RootNode();
    // Compared as plain numbers, because the old pointer may no longer point into the root's value
    // and must not be read before this is known.
    const auto at = reinterpret_cast<std::uintptr_t>(path->levels_[0].entry), from = reinterpret_cast<std::uintptr_t>(root);
    if (at < from + LoadLe32(root + ih::kEntriesOffset) || at + 16 > from + LoadLe32(root + ih::kIndexLength)) return false;
    for (const bool before : {true, false}) {
        std::int32_t level = 0;
        std::uint8_t* e = nullptr;
        const int found = BesidePosition(path, before, &level, &e);
        if (found < 0) return false;
        if (found == 0) continue;  // the index ends on that side
        if (!IsRealEntry(e)) return false;
        const int c = collation_(static_cast<const std::uint8_t*>(key), keyLength, e + ie::kKey, EntryKeyLength(e), context);
        // After a miss between 10 and 20, a search for 17 is above 10 and below 20 and holds. A
        // key of 20 compares equal and takes the full descent.
        if (before ? c <= 0 : c >= 0) return false;
    }
    return true;
}

// Steps to the next entry in key order, starting at the smallest when the path has no position.
// The end of the index is success with a null *entry; a further call starts over. Use the entry
// before the next call, which may load another block into the same buffer.
VexlStatus NtfsIndex::Next(std::uint8_t** entry, NtfsIndexPath* path) noexcept {
    *entry = nullptr;
    if (!open_) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // Lets ReadBlock use the windows during this call only, and only for a path that asked for
    // reading ahead. The destructor clears the flag on each way out.
    struct Walking {
        bool& on;
        Walking(bool& flag, bool ahead) noexcept : on(flag) { on = ahead; }
        ~Walking() { on = false; }
    } walking(walking_, path != nullptr && path->readAhead_);
    if (path == nullptr) path = &path_;
    path->found_ = false;
    if (path->generation_ != changeCount_) {
        // the tree changed since this path was built: its position means nothing now
        const bool positioned = path->top_ >= 0;
        SyncPath(path);
        if (positioned) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    }
    ++path->changes_;
    bool descend = true;
    if (path->top_ < 0) {
        std::uint8_t* e = nullptr;
        if (!NodeFirst(RootNode(), &e)) return FAIL(VEXL_ERR_CORRUPT);
        if (!path->Reserve(2)) return FAIL(VEXL_ERR_NO_MEMORY);
        path->levels_[0].entry = e;
        path->top_ = 0;
    } else {
        std::uint8_t* e = path->levels_[path->top_].entry;
        // The subtree under an end entry was finished before the path came to rest on it, so the
        // walk climbs.
        if (EntryIsEnd(e)) {
            descend = false;
        } else {
            std::uint8_t* n = nullptr;
            if (!NodeStep(LevelNode(path, path->top_), e, &n)) {
                path->top_ = -1;
                return FAIL(VEXL_ERR_CORRUPT);
            }
            // The new entry is not returned at once: the loop below first visits the subtree under
            // it, which holds smaller keys.
            path->levels_[path->top_].entry = n;
        }
    }
    for (std::uint32_t rounds = 0;; ++rounds) {
        // A sound tree needs a few rounds for a descent or climb; the limit ends a walk kept busy
        // by damaged nodes.
        if (rounds > 999) {
            path->top_ = -1;
            return FAIL(VEXL_ERR_CORRUPT);
        }
        std::uint8_t* e = path->levels_[path->top_].entry;
        // Take a root of 20 and end, with children A (10, end) and B (30, end). The walk goes down
        // to 10, climbs from A's end to 20, steps to the root's end, goes down to 30, and finishes
        // on climbing back to the root's end.
        if (descend && EntryHasChild(e) && EntryChild(e) != ~0ull) {
            if (EntryLength(e) < 24) {
                path->top_ = -1;
                return FAIL(VEXL_ERR_CORRUPT);
            }
            const std::int32_t next = path->top_ + 1;
            VexlStatus s = LoadLevel(path, next, EntryChild(e));
            if (s != VEXL_SUCCESS) {
                path->top_ = -1;
                return s;
            }
            std::uint8_t* first = nullptr;
            if (!NodeFirst(LevelNode(path, next), &first)) {
                path->top_ = -1;
                return FAIL(VEXL_ERR_CORRUPT);
            }
            path->levels_[next].entry = first;
            path->top_ = next;
            continue;
        }
        if (!EntryIsEnd(e)) {
            if (IsRealEntry(e)) {
                *entry = e;
                path->found_ = true;
                return VEXL_SUCCESS;
            }
            // a damaged entry is passed over
            std::uint8_t* n = nullptr;
            if (!NodeStep(LevelNode(path, path->top_), e, &n)) {
                path->top_ = -1;
                return FAIL(VEXL_ERR_CORRUPT);
            }
            path->levels_[path->top_].entry = n;
            descend = true;
            continue;
        }
        // end of this node: climb to the parent entry whose left subtree is finished
        if (path->top_ == 0) {
            path->top_ = -1;
            DropWindows();  // the walk is over
            return VEXL_SUCCESS;
        }
        --path->top_;
        std::uint8_t* parent = path->levels_[path->top_].entry;
        // The parent's key is the next larger one after its left subtree, so it is returned
        // without descending again.
        if (IsRealEntry(parent)) {
            *entry = parent;
            path->found_ = true;
            return VEXL_SUCCESS;
        }
        // A damaged parent is passed over like a damaged entry in a leaf, and the subtree of the
        // entry after it is still visited.
        if (!EntryIsEnd(parent)) {
            std::uint8_t* n = nullptr;
            if (!NodeStep(LevelNode(path, path->top_), parent, &n)) {
                path->top_ = -1;
                return FAIL(VEXL_ERR_CORRUPT);
            }
            path->levels_[path->top_].entry = n;
            descend = true;
        } else {
            // The subtree of this end entry is the one just finished; descending would walk it
            // again, so the next round climbs further.
            descend = false;
        }
    }
}

}  // namespace Vexl
