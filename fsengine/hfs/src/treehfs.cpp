// HFS+ B-trees: node cache, checks, search and cursor, insert with splits, delete, node allocation.
#include "hfs.h"

using namespace Vexl::hfs;
using Vexl::StoreBe16;
using Vexl::StoreBe32;

namespace {

constexpr char kModule[] = "hfs\\treehfs";

// Rounds up to the next even number (7 becomes 8, 8 stays 8). CheckNode refuses odd record
// offsets, so record lengths and the start of a record's data go through here.
std::uint32_t Even(std::uint32_t v) noexcept { return (v + 1) & ~1u; }

// Bytes of a key with its length word, held to the key buffers' size (keys read are checked already).
std::uint32_t KeyBytes(const std::uint8_t* key) noexcept {
    // The length word does not count itself, hence the 2. The clamp keeps copies into the fixed
    // stack buffers of kKeyBufferSize + 2 bytes within bounds even if a longer key slips in; such
    // a key would be cut short, not refused.
    const std::uint32_t n = 2u + LoadBe16(key);
    return n <= kKeyBufferSize + 2 ? n : kKeyBufferSize + 2;
}

// Orders extent keys by the 32-bit number at offset 4, then the byte at offset 2, then the number
// at offset 8. The fields are not compared in the order they lie on disk, so a plain byte compare
// of two keys would sort them differently.
int CompareExtentKeys(const HfsBTree*, const std::uint8_t* a, const std::uint8_t* b) noexcept {
    const std::uint32_t ca = LoadBe32(a + 4);
    const std::uint32_t cb = LoadBe32(b + 4);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (a[2] != b[2]) return a[2] < b[2] ? -1 : 1;
    const std::uint32_t sa = LoadBe32(a + 8);
    const std::uint32_t sb = LoadBe32(b + 8);
    if (sa != sb) return sa < sb ? -1 : 1;
    return 0;
}

// Orders by the parent number at offset 2, then by the name. The names are copied out of
// big-endian form into local arrays first, because HfsCompareNames takes native units. The tree is
// passed in for its case rule: the same two names can be equal in one tree and different in
// another.
int CompareCatalogKeys(const HfsBTree* tree, const std::uint8_t* a, const std::uint8_t* b) noexcept {
    const std::uint32_t pa = LoadBe32(a + 2);
    const std::uint32_t pb = LoadBe32(b + 2);
    if (pa != pb) return pa < pb ? -1 : 1;
    std::uint32_t la = LoadBe16(a + 6);
    std::uint32_t lb = LoadBe16(b + 6);
    // Both lengths are capped before the copy because na and nb hold kMaxNameUnits each; the
    // length word comes from the key bytes and could claim more.
    if (la > kMaxNameUnits) la = kMaxNameUnits;
    if (lb > kMaxNameUnits) lb = kMaxNameUnits;
    char16_t na[kMaxNameUnits];
    char16_t nb[kMaxNameUnits];
    for (std::uint32_t i = 0; i < la; ++i) na[i] = LoadBe16(a + 8 + 2 * i);
    for (std::uint32_t i = 0; i < lb; ++i) nb[i] = LoadBe16(b + 8 + 2 * i);
    const int c = HfsCompareNames(na, la, nb, lb, tree->CaseSensitive());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The offset table grows down from the end of the node: entry i lies 2 * (i + 1) bytes before the
// end. In a 4096-byte node entry 0 is at 4094 and entry 3 at 4088.
void SetOffset(std::uint8_t* node, std::uint32_t nodeSize, std::uint32_t i, std::uint32_t v) noexcept {
    StoreBe16(node + nodeSize - 2 * (i + 1), static_cast<std::uint16_t>(v));
}

// Makes an empty node: zeroed, with no links and no records. With a count of zero, offset entry 0
// is the start of free space, so it must point just past the descriptor; CheckNode would refuse a
// node in which it stayed zero.
void InitNode(std::uint8_t* node, std::uint32_t nodeSize, std::int8_t kind, std::uint8_t height) noexcept {
    for (std::uint32_t i = 0; i < nodeSize; ++i) node[i] = 0;
    node[kNdKind] = static_cast<std::uint8_t>(kind);
    node[kNdHeight] = height;
    SetOffset(node, nodeSize, 0, kNodeDescriptorSize);
}

}  // namespace

HfsBTree::~HfsBTree() { Close(); }

// Works on a tree that was never opened and may be called repeatedly, since the slots are reset as
// they are freed; Open relies on that by calling it first. It does not flush: header changes still
// held in header_ are lost, so a caller that changed the tree must have reached Flush before.
void HfsBTree::Close() noexcept {
    for (Cached& c : cache_) {
        if (c.data != nullptr && memory_ != nullptr) memory_->Free(c.data);
        c = Cached{};
    }
    scratch2_.Reset();
    volume_ = nullptr;
}

VexlStatus HfsBTree::Open(HfsVolume* volume, std::uint32_t cnid) noexcept {
    Close();
    volume_ = volume;
    memory_ = volume->Memory();
    cnid_ = cnid;
    VexlStatus st = runs_.Init(memory_, RunList::kUnlimited);
    if (st != VEXL_SUCCESS) return st;
    std::uint8_t* fork = volume->SpecialFork(cnid);
    std::uint32_t done = 0;
    // The header record is read straight from the fork and not through ReadNode, because the node
    // size that the cache and the node checks depend on is itself in this record.
    st = volume->ReadWriteFork(runs_, fork, kForkData, cnid, kNodeDescriptorSize, header_, kBthSize, &done, false, true);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    if (done != kBthSize) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    nodeSize_ = LoadBe16(header_ + kBthNodeSize);
    const std::uint32_t total = Get32(kBthTotalNodes);
    const std::uint8_t type = header_[kBthType];
    // Later code relies on these bounds without testing them again. The node size must be a power
    // of two so that a shift can turn a node number into a byte offset: 4096 & 4095 is 0, while
    // 6144 & 6143 is 4096 and is refused. Depth is capped at kMaxDepth, the highest level a search
    // fills in path_. A depth of zero and a root of zero must come together, as both stand for an
    // empty tree.
    if (nodeSize_ < 512 || nodeSize_ > 32768 || (nodeSize_ & (nodeSize_ - 1)) != 0 ||
        (Get32(kBthAttributes) & kBtBigKeys) == 0 ||
        static_cast<std::uint64_t>(total) * nodeSize_ > LoadBe64(fork + kForkLogicalSize) ||
        Get32(kBthFreeNodes) > total || Get32(kBthRoot) >= total || Get32(kBthFirstLeaf) >= total ||
        Get32(kBthLastLeaf) >= total || Depth() > kMaxDepth || (type != 0 && type != 0x80 && type != 0xFF) ||
        (Depth() == 0) != (Get32(kBthRoot) == 0)) {
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    const std::uint32_t maxKey = LoadBe16(header_ + kBthMaxKeyLength);
    // The key length limit is checked per tree because it is used as a size later: for fixed-size
    // index keys it decides where the child number lies, and IndexRecord pads keys up to it in a
    // fixed buffer.
    if ((cnid == kCnidExtents && maxKey != 10) || (cnid == kCnidCatalog && (maxKey < 6 || maxKey > kCatalogKeyMax))) {
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    // Finds the shift matching the node size, starting from the smallest allowed one: 512 gives 9,
    // and 4096 gives 12 after three rounds.
    nodeShift_ = 9;
    while ((1u << nodeShift_) < nodeSize_) ++nodeShift_;
    variableIndexKeys_ = (Get32(kBthAttributes) & kBtVariableIndexKeys) != 0;
    if (!scratch2_.Allocate(memory_, nodeSize_)) return VEXL_ERR_NO_MEMORY;
    headerChanged_ = false;
    cursorValid_ = false;
    return VEXL_SUCCESS;
}

// The key form follows from the tree's number. Any tree other than the extents tree is compared by
// catalog rules, so a tree with a third key form needs a branch here and in CheckRecords and
// IndexRecord.
int HfsBTree::CompareKeys(const std::uint8_t* a, const std::uint8_t* b) const noexcept {
    return cnid_ == kCnidExtents ? CompareExtentKeys(this, a, b) : CompareCatalogKeys(this, a, b);
}

// ---------------------------------------------------------------- nodes

const std::uint8_t* HfsBTree::RecordKey(const std::uint8_t* node, std::uint32_t i) const noexcept {
    return node + RecordOffset(node, nodeSize_, i);
}

// Finds where a record's data starts behind its key. Index nodes without variable keys give each
// key the full maximum length, whatever its own length word says; with a maximum of 10 the child
// number is at 12. In other cases the key's own length counts, rounded up to even.
std::uint32_t HfsBTree::RecordDataOffset(const std::uint8_t* node, std::uint32_t i) const noexcept {
    const std::uint32_t at = RecordOffset(node, nodeSize_, i);
    if (NodeKindOf(node) == kNodeIndex && !variableIndexKeys_) {
        return at + 2 + LoadBe16(header_ + kBthMaxKeyLength);
    }
    return at + Even(2 + LoadBe16(node + at));
}

// The length is the distance to the next offset entry. For the last record that entry is the start
// of free space, so a node with n records needs n + 1 valid entries.
std::uint32_t HfsBTree::RecordLength(const std::uint8_t* node, std::uint32_t i) const noexcept {
    return RecordOffset(node, nodeSize_, i + 1) - RecordOffset(node, nodeSize_, i);
}

// Free bytes between the last record and the offset table. With 3 records in a 4096-byte node and
// free space starting at 200, 200 + 2 * 4 = 208 bytes are used and 3888 are free. A new record
// also needs 2 bytes for its own offset entry, which callers add to its length.
std::uint32_t HfsBTree::FreeSpace(const std::uint8_t* node) const noexcept {
    const std::uint32_t count = NodeRecords(node);
    const std::uint32_t used = RecordOffset(node, nodeSize_, count) + 2 * (count + 1);
    return used >= nodeSize_ ? 0 : nodeSize_ - used;
}

// The layout rules every node read or written must keep.
VexlStatus HfsBTree::CheckNode(const std::uint8_t* node) const noexcept {
    const std::int8_t kind = NodeKindOf(node);
    if (kind < kNodeLeaf || kind > kNodeMap) return VEXL_ERR_CORRUPT;
    const std::uint32_t count = NodeRecords(node);
    // Must come first: a false record count would make the offset reads below run out of the table
    // and into the descriptor or before the node.
    if (kNodeDescriptorSize + 2 * (count + 1) > nodeSize_) return VEXL_ERR_CORRUPT;
    const std::uint32_t table = nodeSize_ - 2 * (count + 1);
    // The offsets are walked from the free-space entry down to entry 0, and each must be lower
    // than the one before, so records neither overlap nor have zero length. Starting at table + 1
    // lets free space begin exactly at the table, which is a full node.
    std::uint32_t previous = table + 1;
    for (std::uint32_t i = count + 1; i-- > 0;) {
        const std::uint32_t off = RecordOffset(node, nodeSize_, i);
        if ((off & 1) != 0 || off < kNodeDescriptorSize || off >= previous || off > table) return VEXL_ERR_CORRUPT;
        previous = off;
    }
    if (kind != kNodeLeaf && kind != kNodeIndex) return VEXL_SUCCESS;
    const std::uint32_t maxKey = LoadBe16(header_ + kBthMaxKeyLength);
    return CheckRecords(node, maxKey);
}

// A search trusts the order: a put into an unsorted node lands beside the wrong neighbour. Reads let
// such a node through (a listing still shows its records); nothing is written over one, and the check
// before a mount's first change walks every node through here.
VexlStatus HfsBTree::CheckOrder(const std::uint8_t* node) const noexcept {
    const std::int8_t kind = NodeKindOf(node);
    if (kind != kNodeLeaf && kind != kNodeIndex) return VEXL_SUCCESS;
    for (std::uint32_t i = 1; i < NodeRecords(node); ++i) {
        if (CompareKeys(RecordKey(node, i - 1), RecordKey(node, i)) >= 0) return VEXL_ERR_CORRUPT;
    }
    return VEXL_SUCCESS;
}

// Checks that the keys and the fixed parts of the records fit into their spans, so that code
// reading a loaded node can use field offsets without testing them again. The order within a
// record matters: each length is proven before a field that depends on it is read. CheckNode must
// have passed the offsets before this runs.
VexlStatus HfsBTree::CheckRecords(const std::uint8_t* node, std::uint32_t maxKey) const noexcept {
    const std::int8_t kind = NodeKindOf(node);
    const std::uint32_t count = NodeRecords(node);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t off = RecordOffset(node, nodeSize_, i);
        const std::uint32_t span = RecordLength(node, i);
        if (span < 2) return VEXL_ERR_CORRUPT;
        const std::uint32_t keyLength = LoadBe16(node + off);
        if (keyLength > maxKey || 2 + keyLength > span) return VEXL_ERR_CORRUPT;
        if (cnid_ == kCnidExtents && keyLength != 10) return VEXL_ERR_CORRUPT;
        if (cnid_ == kCnidCatalog) {
            // A catalog key has at least a parent number and a name length, 6 bytes. The first
            // test makes the read of the name length valid; the second makes the name fit into the
            // key. A name of 5 units needs a key length of at least 6 + 10 = 16.
            if (keyLength < 6 || keyLength < 6 + 2u * LoadBe16(node + off + 6)) return VEXL_ERR_CORRUPT;
        }
        // For fixed-size index keys the data starts after the maximum key length, which can lie
        // past the record's end even though the stored key length fitted. Without this test the
        // subtraction below would wrap around.
        const std::uint32_t data = RecordDataOffset(node, i);
        if (data > off + span) return VEXL_ERR_CORRUPT;
        const std::uint32_t dataLength = off + span - data;
        if (kind == kNodeIndex) {
            if (dataLength < 4) return VEXL_ERR_CORRUPT;
            continue;
        }
        if (cnid_ == kCnidExtents && dataLength < kExtentRecordSize) return VEXL_ERR_CORRUPT;
        if (cnid_ == kCnidCatalog) {
            if (dataLength < 2) return VEXL_ERR_CORRUPT;
            const std::uint16_t type = LoadBe16(node + data);
            if (type == kRecFolder) {
                if (dataLength < kFolderRecordSize) return VEXL_ERR_CORRUPT;
            } else if (type == kRecFile) {
                if (dataLength < kFileRecordSize) return VEXL_ERR_CORRUPT;
            } else if (type == kRecFolderThread || type == kRecFileThread) {
                // The fixed part is tested first so that the name length is inside the record when
                // it is read.
                if (dataLength < kThreadName || dataLength < kThreadName + 2u * LoadBe16(node + data + 8) ||
                    LoadBe16(node + data + 8) > kMaxNameUnits) {
                    return VEXL_ERR_CORRUPT;
                }
            } else {
                return VEXL_ERR_CORRUPT;
            }
        }
    }
    return VEXL_SUCCESS;
}

// Reads one node from the tree's fork and lets it through only if it was read in full and passes
// CheckNode. Key order is not checked here; WriteNode and Walk do that.
VexlStatus HfsBTree::LoadNode(std::uint32_t number, std::uint8_t* buffer) noexcept {
    if (number >= Get32(kBthTotalNodes)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    std::uint32_t done = 0;
    VexlStatus st = volume_->ReadWriteFork(runs_, volume_->SpecialFork(cnid_), kForkData, cnid_,
                                           static_cast<std::uint64_t>(number) << nodeShift_, buffer, nodeSize_, &done,
                                           false, true);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    if (done != nodeSize_ || CheckNode(buffer) != VEXL_SUCCESS) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    return VEXL_SUCCESS;
}

// Returns a pointer into the cache, not a copy. It holds only until a later read takes over the
// slot, so callers copy what they need or read the node again after a call that may read others.
// Changes made through it show up in later reads of the same number at once, but reach the disk
// only by WriteNode.
VexlStatus HfsBTree::ReadNode(std::uint32_t number, std::uint8_t** node) noexcept {
    ++clock_;
    Cached* victim = nullptr;
    for (Cached& c : cache_) {
        if (c.data != nullptr && c.number == number) {
            c.age = clock_;
            *node = c.data;
            return VEXL_SUCCESS;
        }
        // The first empty slot wins; if none is empty, the one used longest ago is taken. Once an
        // empty slot is the victim, the inner test keeps it from being replaced.
        if (victim == nullptr || c.data == nullptr || (victim->data != nullptr && c.age < victim->age)) {
            if (victim == nullptr || victim->data != nullptr) victim = &c;
        }
    }
    if (victim->data == nullptr) {
        victim->data = static_cast<std::uint8_t*>(memory_->Alloc(nodeSize_));
        if (victim->data == nullptr) return VEXL_ERR_NO_MEMORY;
    }
    // The slot gives up its old number before the load overwrites its bytes. Otherwise a failed
    // read would leave the wrong contents to be found under the old number.
    victim->number = 0xFFFFFFFFu;
    VexlStatus st = LoadNode(number, victim->data);
    if (st != VEXL_SUCCESS) return st;
    victim->number = number;
    victim->age = clock_;
    *node = victim->data;
    return VEXL_SUCCESS;
}

// Makes the next read of this node come from the disk. The slot keeps its buffer for reuse; just
// the link to the number is cut.
void HfsBTree::Invalidate(std::uint32_t number) noexcept {
    for (Cached& c : cache_) {
        if (c.data != nullptr && c.number == number) c.number = 0xFFFFFFFFu;
    }
}

// The gate for node writes: layout and key order are checked before anything goes out, so a
// mistake in a caller's edit ends in an error and not on disk. The cache is not updated here. A
// caller that writes from a buffer of its own depends on no old copy being cached under that
// number, which AllocateNode takes care of.
VexlStatus HfsBTree::WriteNode(std::uint32_t number, const std::uint8_t* node) noexcept {
    if (CheckNode(node) != VEXL_SUCCESS || CheckOrder(node) != VEXL_SUCCESS) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    std::uint32_t done = 0;
    VexlStatus st = volume_->ReadWriteFork(runs_, volume_->SpecialFork(cnid_), kForkData, cnid_,
                                           static_cast<std::uint64_t>(number) << nodeShift_,
                                           const_cast<std::uint8_t*>(node), nodeSize_, &done, true, true);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    if (done != nodeSize_) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    return VEXL_SUCCESS;
}

// Puts the in-memory header record into node 0, where it is the first record and so starts right
// after the descriptor. The rest of node 0, including its part of the map, is kept. The changed
// mark is cleared only after a successful write, so a failed flush is tried again by the next one.
VexlStatus HfsBTree::Flush() noexcept {
    if (!headerChanged_ || volume_ == nullptr) return VEXL_SUCCESS;
    std::uint8_t* node = nullptr;
    VexlStatus st = ReadNode(0, &node);
    if (st != VEXL_SUCCESS) return st;
    memory_->Copy(node + kNodeDescriptorSize, header_, kBthSize);
    st = WriteNode(0, node);
    if (st == VEXL_SUCCESS) headerChanged_ = false;
    return st;
}

// ---------------------------------------------------------------- search

std::uint32_t HfsBTree::SearchNode(const std::uint8_t* node, const std::uint8_t* key, bool* found) const noexcept {
    // Binary search with signed bounds, as high becomes -1 when the key is below the first record.
    // On a miss low is the insertion point: with keys 10, 20, 30 a search for 25 looks at 20, then
    // at 30, and ends with 2; a search for 5 gives 0 and one for 40 gives 3.
    std::int32_t low = 0;
    std::int32_t high = static_cast<std::int32_t>(NodeRecords(node)) - 1;
    *found = false;
    while (low <= high) {
        const std::int32_t middle = (low + high) / 2;
        const int c = CompareKeys(key, RecordKey(node, static_cast<std::uint32_t>(middle)));
        if (c == 0) {
            *found = true;
            return static_cast<std::uint32_t>(middle);
        }
        if (c < 0) high = middle - 1; else low = middle + 1;
    }
    return static_cast<std::uint32_t>(low);
}

// Walks from the root down to level, filling path_ on the way: above level, the record descended
// through; at level, the key's record or its insertion point (descend: the record that would hold it).
VexlStatus HfsBTree::SearchToLevel(const std::uint8_t* key, std::uint32_t level, bool* found) noexcept {
    const std::uint32_t depth = Depth();
    if (depth == 0) return VEXL_ERR_INVALID_PARAMETER;
    // A search fills path_ anew and ends the cursor's validity, as do changes to the tree. Seek
    // makes the cursor valid again after its own search.
    ++generation_;
    cursorValid_ = false;
    std::uint32_t number = Get32(kBthRoot);
    for (std::uint32_t l = depth; l >= level && l >= 1; --l) {
        std::uint8_t* node = nullptr;
        VexlStatus st = ReadNode(number, &node);
        if (st != VEXL_SUCCESS) return st;
        // The height must match the level the walk has reached. This also ends a descent through
        // links that lead back up or sideways, as each step has to go exactly one level down.
        if (node[kNdHeight] != l || NodeKindOf(node) != (l == 1 ? kNodeLeaf : kNodeIndex) || NodeRecords(node) == 0) {
            return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        }
        bool hit = false;
        std::uint32_t index = SearchNode(node, key, &hit);
        path_[l] = {number, index};
        if (l == level) {
            *found = hit;
            return VEXL_SUCCESS;
        }
        // An index record covers the keys from its own up to the next one's, so on a miss the
        // record before the insertion point is the way down: with index keys 10, 20, 30 the key 25
        // gives 2 and descends through record 1. A key below the first index key goes down through
        // record 0, and an insert then has to lower that key by FixParentKey.
        if (!hit && index > 0) --index;
        path_[l].index = index;
        number = LoadBe32(node + RecordDataOffset(node, index));
        // Node 0 holds the tree header, so it cannot be a child.
        if (number == 0) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    // Reached when the wanted level is above the root or is zero, for example when the parent
    // level of the root is asked for.
    return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
}

// Places the cursor on the key, or on the gap where it would be. A missing key in a tree with
// records is a success with found false, so that Step can go on from the gap; an empty tree gives
// VEXL_ERR_NOT_FOUND.
VexlStatus HfsBTree::Seek(const std::uint8_t* key, bool* found) noexcept {
    *found = false;
    if (Depth() == 0) {
        cursorValid_ = false;
        return VEXL_ERR_NOT_FOUND;
    }
    VexlStatus st = SearchToLevel(key, 1, found);
    if (st != VEXL_SUCCESS) return st;
    leafNode_ = path_[1].node;
    leafIndex_ = path_[1].index;
    cursorValid_ = true;
    onRecord_ = *found;
    return VEXL_SUCCESS;
}

VexlStatus HfsBTree::Find(const std::uint8_t* key, void* data, std::uint32_t capacity, std::uint32_t* length) noexcept {
    bool found = false;
    VexlStatus st = Seek(key, &found);
    if (st != VEXL_SUCCESS) return st;
    if (!found) return VEXL_ERR_NOT_FOUND;
    return Step(0, nullptr, 0, data, capacity, length);
}

// Moves the cursor by delta records, crossing leaves through their sibling links, and copies the
// record it lands on. A delta of 0 reads the current record, which is how Find gets its data. The
// cursor fields change only after the target has been found, so a step past either end leaves the
// position as it was.
VexlStatus HfsBTree::Step(std::int32_t delta, std::uint8_t* keyOut, std::uint32_t keyCapacity, void* data,
                          std::uint32_t capacity, std::uint32_t* length) noexcept {
    if (!cursorValid_) return VEXL_ERR_NOT_FOUND;
    std::uint8_t* node = nullptr;
    VexlStatus st = ReadNode(leafNode_, &node);
    if (st != VEXL_SUCCESS) return st;
    std::int64_t target = static_cast<std::int64_t>(leafIndex_) + delta;
    // In a gap leafIndex_ already names the record after it. With keys 10, 20, 30 and a seek to 25
    // the index is 2: a step of +1 must give 2 (30), hence the correction, while -1 gives 1 (20)
    // without one.
    if (!onRecord_ && delta > 0) --target;  // between two records: +1 is the next one
    std::uint32_t number = leafNode_;
    std::uint32_t hops = 0;
    while (target >= static_cast<std::int64_t>(NodeRecords(node)) || target < 0) {
        // No chain is longer than the tree has nodes, so more hops mean a loop.
        if (++hops > Get32(kBthTotalNodes)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        if (target < 0) {
            st = Sibling(&node, &number, false);
            if (st != VEXL_SUCCESS) return st;
            if (number == 0) return VEXL_ERR_NOT_FOUND;
            // Going back, the count of the node just entered is added: -1 in a leaf of 5 records
            // becomes 4, its last. Going forward, the count of the node being left is taken off
            // before the move: index 5 of 5 becomes 0 in the next leaf. A target further away
            // takes more rounds.
            target += NodeRecords(node);
        } else {
            target -= NodeRecords(node);
            st = Sibling(&node, &number, true);
            if (st != VEXL_SUCCESS) return st;
            if (number == 0) return VEXL_ERR_NOT_FOUND;
        }
    }
    leafNode_ = number;
    leafIndex_ = static_cast<std::uint32_t>(target);
    onRecord_ = true;
    const std::uint32_t at = RecordOffset(node, nodeSize_, leafIndex_);
    const std::uint32_t dataAt = RecordDataOffset(node, leafIndex_);
    const std::uint32_t dataLength = at + RecordLength(node, leafIndex_) - dataAt;
    if (keyOut != nullptr) {
        const std::uint32_t k = 2 + LoadBe16(node + at);
        memory_->Copy(keyOut, node + at, k < keyCapacity ? k : keyCapacity);
    }
    if (data != nullptr) memory_->Copy(data, node + dataAt, dataLength < capacity ? dataLength : capacity);
    // The full data length is reported even when less was copied, so a caller can tell that its
    // buffer was too small.
    if (length != nullptr) *length = dataLength;
    return VEXL_SUCCESS;
}

// A link that points back into the chain (to the node itself or to an earlier one) shows as a key
// that does not rise: a loop is found at its first step, not after a walk of the whole tree.
VexlStatus HfsBTree::Sibling(std::uint8_t** node, std::uint32_t* number, bool forward) noexcept {
    const std::uint32_t count = NodeRecords(*node);
    // The edge key has to be a copy: the read of the neighbour may reuse the slot that node points
    // into.
    std::uint8_t edge[kKeyBufferSize + 2];
    if (count != 0) {
        const std::uint8_t* k = RecordKey(*node, forward ? count - 1 : 0);
        memory_->Copy(edge, k, KeyBytes(k));
    }
    const std::int8_t kind = NodeKindOf(*node);
    const std::uint8_t height = (*node)[kNdHeight];
    const std::uint32_t next = LoadBe32(*node + (forward ? kNdForward : kNdBackward));
    *number = next;
    // At the end of the chain number becomes 0 and the node pointer stays on the old node, so
    // callers must look at number before using the node.
    if (next == 0) return VEXL_SUCCESS;
    VexlStatus st = ReadNode(next, node);
    if (st != VEXL_SUCCESS) return st;
    if (NodeKindOf(*node) != kind || (*node)[kNdHeight] != height) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const std::uint32_t n = NodeRecords(*node);
    if (count != 0 && n != 0) {
        // Forward, the last key left behind must be below the first key entered; backward, the
        // last key entered must be below the first key left behind. Equal keys fail too, which is
        // what a node linked to itself with a single record shows.
        const int c = forward ? CompareKeys(edge, RecordKey(*node, 0)) : CompareKeys(RecordKey(*node, n - 1), edge);
        if (c >= 0) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    return VEXL_SUCCESS;
}

// The nodes the map shows in use, one bit each (most significant first, as on disk), with the header
// node and the map nodes checked on the way. The header's free count may not promise more nodes than
// the map has free: an insert that trusted it would fail halfway, after its first writes.
VexlStatus HfsBTree::LoadUsedMap(Vexl::MemBuffer<std::uint8_t>* used) noexcept {
    const std::uint32_t total = Get32(kBthTotalNodes);
    // One bit per node, with a spare byte at most: 20 nodes need 20 / 8 + 1 = 3 bytes. The fill
    // matters because bits beyond the copied map records are only set, not cleared, further down.
    if (!used->Allocate(memory_, total / 8 + 1)) return VEXL_ERR_NO_MEMORY;
    memory_->Fill(used->data(), 0, total / 8 + 1);
    std::uint8_t* node = nullptr;
    VexlStatus st = ReadNode(0, &node);
    if (st != VEXL_SUCCESS) return st;
    // Record 2 of the header node is the first part of the map, so three records must be there,
    // and record 0 must be long enough to hold the header that Flush copies over it.
    if (NodeKindOf(node) != kNodeHeader || NodeRecords(node) < 3 || RecordLength(node, 0) < kBthSize) {
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    std::uint32_t covered = 0;
    MapWalkEnd end = MapWalkEnd::kTooLong;
    st = WalkMap(
        total,
        [&](std::uint32_t, std::uint8_t* n, std::uint32_t at, std::uint32_t bytes, std::uint32_t base) noexcept {
            // Copies a map record to its place in the flat map. base is a multiple of 8, so base /
            // 8 is a whole byte index. The test against total stops the copy at the end of the
            // buffer, since a map record usually covers more nodes than exist.
            for (std::uint32_t i = 0; i < bytes && base + 8 * i < total; ++i) used->data()[base / 8 + i] = n[at + i];
            covered = base + 8 * bytes < total ? base + 8 * bytes : total;
            return false;
        },
        &end);
    if (st != VEXL_SUCCESS) return st;
    if (end == MapWalkEnd::kTooLong) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    std::uint32_t free = 0;
    for (std::uint32_t n = 0; n < covered; ++n) {
        if ((used->data()[n / 8] & (0x80 >> (n % 8))) == 0) ++free;
    }
    // Nodes past what the map covers count as used: nothing can give them out.
    for (std::uint32_t n = covered; n < total; ++n) used->data()[n / 8] |= static_cast<std::uint8_t>(0x80 >> (n % 8));
    if (Get32(kBthFreeNodes) > free) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    auto inUse = [&](std::uint32_t n) noexcept { return (used->data()[n / 8] & (0x80 >> (n % 8))) != 0; };
    if (!inUse(0)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    // The map nodes themselves are in use.
    bool mapFree = false;
    // This needs a second walk, since a map node may be covered by a map record that comes after
    // it in the chain. The visitor stops at the first map node marked free, and mapFree then still
    // holds that result.
    st = WalkMap(
        total,
        [&](std::uint32_t mapNode, std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t) noexcept {
            mapFree = !inUse(mapNode);
            return mapFree;
        },
        &end);
    if (st != VEXL_SUCCESS) return st;
    return mapFree ? VEXL_FAIL(kModule, VEXL_ERR_CORRUPT) : VEXL_SUCCESS;
}

// Level by level from the root: the leftmost node of each level (record 0 all the way down), then
// along the forward links, every node in key order and continuing the order of the one before it.
// Every node a change may read or write is checked here, so that a change finds nothing on its way
// that makes it stop after its first write: each node is in use in the map, its backward link names
// the node before it, and the index records of the level above name exactly this level's nodes, in
// order, under keys that lead a search to them.
VexlStatus HfsBTree::Walk(LeafCallback callback, void* context) noexcept {
    Vexl::MemBuffer<std::uint8_t> used;
    VexlStatus st = LoadUsedMap(&used);
    if (st != VEXL_SUCCESS) return st;
    auto inUse = [&](std::uint32_t n) noexcept { return (used.data()[n / 8] & (0x80 >> (n % 8))) != 0; };
    const std::uint32_t depth = Depth();
    if (depth == 0) return VEXL_SUCCESS;
    const std::uint32_t total = Get32(kBthTotalNodes);
    std::uint32_t leftmost = Get32(kBthRoot);
    std::uint32_t above = 0;  // the leftmost node of the level above (none at the root)
    // Counts nodes over the levels together, so a chain that loops or is shared between levels
    // runs past the tree's node total and is refused.
    std::uint32_t visited = 0;
    std::uint8_t first[kKeyBufferSize + 2];
    std::uint8_t last[kKeyBufferSize + 2];
    for (std::uint32_t level = depth; level >= 1; --level) {
        std::uint32_t number = leftmost;
        std::uint8_t* node = nullptr;
        st = ReadNode(number, &node);
        if (st != VEXL_SUCCESS) return st;
        if (node[kNdHeight] != level || NodeKindOf(node) != (level == 1 ? kNodeLeaf : kNodeIndex) ||
            NodeRecords(node) == 0) {
            return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        }
        // Record 0 leads to the leftmost node of the level below. It is noted now, since the walk
        // along this level moves node away from here.
        leftmost = level > 1 ? LoadBe32(node + RecordDataOffset(node, 0)) : 0;
        const std::uint32_t levelStart = number;
        std::uint32_t previous = 0;
        std::uint32_t parent = above;
        std::uint32_t parentIndex = 0;
        while (number != 0) {
            // previous is 0 for the first node of a level, so this also demands that the leftmost
            // node has no backward link.
            if (++visited > total || !inUse(number) || LoadBe32(node + kNdBackward) != previous ||
                NodeRecords(node) == 0) {
                return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
            }
            if (CheckOrder(node) != VEXL_SUCCESS) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
            // The top level consists of the root alone, so it may not have a right neighbour.
            if (level == depth && (number != Get32(kBthRoot) || LoadBe32(node + kNdForward) != 0)) {
                return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
            }
            // Both edge keys are kept as copies because the reads of parent nodes below can push
            // this node out of the cache.
            memory_->Copy(first, RecordKey(node, 0), KeyBytes(RecordKey(node, 0)));
            if (level < depth) {
                // The next index record of the level above leads here: its key is not above this
                // node's first key and lies above the last key of the node before.
                std::uint8_t* p = nullptr;
                st = ReadNode(parent, &p);
                if (st != VEXL_SUCCESS) return st;
                // This parent's records are used up, so the next one on the level above goes on
                // with its record 0. Parents are thereby consumed in step with the children, and a
                // child without an index record shows up here or in the comparison below.
                if (parentIndex >= NodeRecords(p)) {
                    parent = LoadBe32(p + kNdForward);
                    parentIndex = 0;
                    if (parent == 0) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
                    st = ReadNode(parent, &p);
                    if (st != VEXL_SUCCESS) return st;
                }
                const std::uint8_t* key = RecordKey(p, parentIndex);
                // Take neighbours whose keys are 10 to 18 and 25 to 30: the index key of the
                // second must be above 18 and at most 25. With 18 or less a search for 18 would go
                // to the wrong node, and with 27 a search for 25 would.
                if (LoadBe32(p + RecordDataOffset(p, parentIndex)) != number || CompareKeys(key, first) > 0 ||
                    (previous != 0 && CompareKeys(key, last) <= 0)) {
                    return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
                }
                ++parentIndex;
                st = ReadNode(number, &node);
                if (st != VEXL_SUCCESS) return st;
            }
            for (std::uint32_t i = 0; level == 1 && i < NodeRecords(node); ++i) {
                const std::uint32_t at = RecordOffset(node, nodeSize_, i);
                const std::uint32_t data = RecordDataOffset(node, i);
                // A callback that answers false ends the walk with success, and the rest of the
                // tree has then not been checked. The pointers lead into the cached node and the
                // loop goes on using that node, so they are good only during the call.
                if (!callback(context, node + at, node + data, at + RecordLength(node, i) - data)) return VEXL_SUCCESS;
            }
            const std::uint8_t* k = RecordKey(node, NodeRecords(node) - 1);
            memory_->Copy(last, k, KeyBytes(k));
            previous = number;
            st = Sibling(&node, &number, true);
            if (st != VEXL_SUCCESS) return st;
        }
        if (level < depth) {
            // No index record of the level above is left over.
            std::uint8_t* p = nullptr;
            st = ReadNode(parent, &p);
            if (st != VEXL_SUCCESS) return st;
            if (parentIndex != NodeRecords(p) || LoadBe32(p + kNdForward) != 0)
                return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        }
        // The header's first and last leaf must be the ends of the chain just walked, because
        // inserts and deletes compare node numbers with them to decide whether to move them.
        if (level == 1 && (levelStart != Get32(kBthFirstLeaf) || previous != Get32(kBthLastLeaf))) {
            return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        }
        above = levelStart;
    }
    return VEXL_SUCCESS;
}

// Overwrites the start of the current record's data in place. The record keeps its size and key,
// so no other record moves and no parent key changes; shorter data leaves the old bytes behind it.
// The cursor must stand on a record, not in a gap, and stays valid afterwards.
VexlStatus HfsBTree::ReplaceData(const void* data, std::uint32_t length) noexcept {
    if (!cursorValid_ || !onRecord_) return VEXL_ERR_INVALID_PARAMETER;
    std::uint8_t* node = nullptr;
    VexlStatus st = ReadNode(leafNode_, &node);
    if (st != VEXL_SUCCESS) return st;
    const std::uint32_t at = RecordOffset(node, nodeSize_, leafIndex_);
    const std::uint32_t dataAt = RecordDataOffset(node, leafIndex_);
    if (at + RecordLength(node, leafIndex_) - dataAt < length) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    memory_->Copy(node + dataAt, data, length);
    return WriteNode(leafNode_, node);
}

// ---------------------------------------------------------------- node allocation

// One record of the map: record 2 of node 0, or record 0 of a map node (reached through the forward
// links from node 0). Answers the node, the record's bytes and the next map node (0 when none).
VexlStatus HfsBTree::MapRecord(std::uint32_t mapNode, std::uint8_t** node, std::uint32_t* at, std::uint32_t* bytes,
                               std::uint32_t* next) noexcept {
    VexlStatus st = ReadNode(mapNode, node);
    if (st != VEXL_SUCCESS) return st;
    const std::uint32_t record = mapNode == 0 ? 2 : 0;
    if ((mapNode == 0 && NodeKindOf(*node) != kNodeHeader) || (mapNode != 0 && NodeKindOf(*node) != kNodeMap) ||
        NodeRecords(*node) <= record) {
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    *at = RecordOffset(*node, nodeSize_, record);
    *bytes = RecordLength(*node, record);
    *next = LoadBe32(*node + kNdForward);
    return VEXL_SUCCESS;
}

// Runs visit over the map records in chain order; base is the number of the first node a record
// covers. With 4096-byte nodes the header's map record has 3840 bytes, so the second record starts
// at base 30720. The walk ends when visit answers true, when the chain ends or the limit is
// covered, or when there were more hops than nodes, and end tells which. A return of VEXL_SUCCESS
// alone does not say that something was found.
template <class Visit>
VexlStatus HfsBTree::WalkMap(std::uint32_t limit, Visit&& visit, MapWalkEnd* end) noexcept {
    std::uint32_t mapNode = 0;
    std::uint32_t base = 0;
    for (std::uint32_t hops = 0; hops <= Get32(kBthTotalNodes); ++hops) {
        std::uint8_t* node = nullptr;
        std::uint32_t at = 0, bytes = 0, next = 0;
        VexlStatus st = MapRecord(mapNode, &node, &at, &bytes, &next);
        if (st != VEXL_SUCCESS) return st;
        if (visit(mapNode, node, at, bytes, base)) {
            *end = MapWalkEnd::kStopped;
            return VEXL_SUCCESS;
        }
        base += bytes * 8;
        mapNode = next;
        if (mapNode == 0 || base >= limit) {
            *end = MapWalkEnd::kLast;
            return VEXL_SUCCESS;
        }
    }
    *end = MapWalkEnd::kTooLong;
    return VEXL_SUCCESS;
}

// Sets or clears the bit of a node and writes the map node holding it.
VexlStatus HfsBTree::MapBit(std::uint32_t number, bool set, bool* was) noexcept {
    VexlStatus written = VEXL_SUCCESS;
    MapWalkEnd end = MapWalkEnd::kTooLong;
    auto visit = [&](std::uint32_t mapNode, std::uint8_t* node, std::uint32_t at, std::uint32_t bytes,
                     std::uint32_t base) noexcept {
        // Records before this one have passed on the number, so it is at least base and the
        // subtraction cannot wrap. Node 30725 with base 30720 is bit 5, so byte 0 of the record
        // and mask 0x04.
        if (number >= base + bytes * 8) return false;
        const std::uint32_t bit = number - base;
        std::uint8_t& byte = node[at + bit / 8];
        const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
        *was = (byte & mask) != 0;
        byte = static_cast<std::uint8_t>(set ? (byte | mask) : (byte & ~mask));
        // Node 0 carries the header record as well, so this write takes along header changes that
        // are not flushed yet.
        if (mapNode == 0) memory_->Copy(node + kNodeDescriptorSize, header_, kBthSize);
        written = WriteNode(mapNode, node);
        return true;
    };
    VexlStatus st = WalkMap(~0u, visit, &end);
    if (st != VEXL_SUCCESS) return st;
    // The walk's own status covers just the reading of the map; whether the changed node was
    // written is in a separate variable.
    if (end == MapWalkEnd::kStopped) return written;
    return VEXL_FAIL(kModule, end == MapWalkEnd::kLast ? VEXL_ERR_INVALID_PARAMETER : VEXL_ERR_CORRUPT);
}

// Takes the first clear bit of the map, sets it and lowers the free count. Callers that change the
// tree call Reserve first, so that running out of nodes is found before their first write.
VexlStatus HfsBTree::AllocateNode(std::uint32_t* number) noexcept {
    const std::uint32_t total = Get32(kBthTotalNodes);
    if (Get32(kBthFreeNodes) == 0) return VEXL_FAIL(kModule, VEXL_ERR_NO_SPACE);
    VexlStatus result = VEXL_SUCCESS;
    MapWalkEnd end = MapWalkEnd::kTooLong;
    auto visit = [&](std::uint32_t mapNode, std::uint8_t* node, std::uint32_t at, std::uint32_t bytes,
                     std::uint32_t base) noexcept {
        for (std::uint32_t i = 0; i < bytes && base + i * 8 < total; ++i) {
            const std::uint8_t b = node[at + i];
            if (b == 0xFF) continue;
            std::uint32_t bit = 0;
            while ((b & (0x80 >> bit)) != 0) ++bit;
            // A byte of 0xE0 has its first three bits set, so bit 3 is the first free one and the
            // node is base + i * 8 + 3.
            const std::uint32_t found = base + i * 8 + bit;
            // The last map byte may have bits for nodes that do not exist. With 20 nodes, byte 2
            // stands for 16 to 23; a value of 0xF0 gives node 20, which is past the end.
            if (found >= total) {
                result = VEXL_FAIL(kModule, VEXL_ERR_NO_SPACE);
                return true;
            }
            node[at + i] = static_cast<std::uint8_t>(b | (0x80 >> bit));
            // The count changes before the header is copied, so that bit and count go to disk in
            // one write when the bit is in node 0.
            Set32(kBthFreeNodes, Get32(kBthFreeNodes) - 1);
            if (mapNode == 0) memory_->Copy(node + kNodeDescriptorSize, header_, kBthSize);
            result = WriteNode(mapNode, node);
            if (result != VEXL_SUCCESS) return true;
            // An old copy of this node may still be cached from an earlier use. Callers fill new
            // nodes from their own buffers, so without this a later read would return the old
            // contents.
            Invalidate(found);
            *number = found;
            return true;
        }
        return false;
    };
    VexlStatus st = WalkMap(total, visit, &end);
    if (st != VEXL_SUCCESS) return st;
    if (end == MapWalkEnd::kStopped) return result;
    return VEXL_FAIL(kModule, end == MapWalkEnd::kLast ? VEXL_ERR_NO_SPACE : VEXL_ERR_CORRUPT);
}

// Clears the node's bit and raises the free count only if the bit was set, so freeing a node twice
// does not count it twice. The node must already be out of the tree, because the next AllocateNode
// may hand it out.
VexlStatus HfsBTree::FreeNode(std::uint32_t number) noexcept {
    bool was = false;
    VexlStatus st = MapBit(number, false, &was);
    if (st != VEXL_SUCCESS) return st;
    if (was) Set32(kBthFreeNodes, Get32(kBthFreeNodes) + 1);
    Invalidate(number);
    return VEXL_SUCCESS;
}

// Makes sure nodes free nodes exist, growing the tree file by its clump when needed. The map must
// already cover the new nodes (the header node's map serves (node size - 256) x 8 nodes).
VexlStatus HfsBTree::Reserve(std::uint32_t nodes) noexcept {
    const std::uint32_t free = Get32(kBthFreeNodes);
    if (free >= nodes) return VEXL_SUCCESS;
    std::uint8_t* fork = volume_->SpecialFork(cnid_);
    std::uint32_t clump = LoadBe32(fork + kForkClumpSize);
    if (clump == 0) clump = LoadBe32(volume_->Header() + kVhDataClump);
    if (clump == 0) clump = 65536;
    const std::uint32_t total = Get32(kBthTotalNodes);
    std::uint32_t grow = clump / nodeSize_;
    // Grows by a whole clump, or by the shortage if that is more. With a clump of 65536 and
    // 4096-byte nodes, a need for 8 with 3 free adds 16 nodes, not 5.
    if (grow < nodes - free) grow = nodes - free;
    // The map's capacity: every map record's bits (as far as a looping map goes).
    std::uint32_t capacity = 0;
    MapWalkEnd end = MapWalkEnd::kTooLong;
    VexlStatus st = WalkMap(
        ~0u,
        [&capacity](std::uint32_t, std::uint8_t*, std::uint32_t, std::uint32_t bytes, std::uint32_t) noexcept {
            capacity += bytes * 8;
            return false;
        },
        &end);
    if (st != VEXL_SUCCESS) return st;
    // Growth stops at what the map can describe. With a capacity of 30720 and 30710 nodes, 16 is
    // cut to 10, which still does if 5 were missing; if the rest is below the shortage, the call
    // fails before the file is touched.
    if (total + grow > capacity) grow = capacity > total ? capacity - total : 0;
    if (grow < nodes - free) return VEXL_FAIL(kModule, VEXL_ERR_NO_SPACE);
    const std::uint64_t size = static_cast<std::uint64_t>(total + grow) * nodeSize_;
    st = volume_->ResizeFork(&runs_, fork, kForkData, cnid_, size);
    // The header names the grown file before any node is written into it.
    if (st == VEXL_SUCCESS) st = volume_->PersistAllocation();
    if (st != VEXL_SUCCESS) return st;
    // The node counts follow only after the file has grown and that has been recorded; the other
    // way round the header could promise nodes past the end of the file.
    Set32(kBthTotalNodes, total + grow);
    Set32(kBthFreeNodes, free + grow);
    return Flush();
}

VexlStatus HfsBTree::SetSibling(std::uint32_t number, std::uint32_t offset, std::uint32_t value) noexcept {
    std::uint8_t* node = nullptr;
    VexlStatus st = ReadNode(number, &node);
    if (st != VEXL_SUCCESS) return st;
    StoreBe32(node + offset, value);
    return WriteNode(number, node);
}

// ---------------------------------------------------------------- insert

namespace {

// Opens a gap at index and moves the offset table along. It does not test for space: the caller
// must have length + 2 bytes free, and length must be even. An index equal to the record count
// appends.
void InsertRecord(std::uint8_t* node, std::uint32_t nodeSize, std::uint32_t index, const std::uint8_t* record,
                  std::uint32_t length) noexcept {
    const std::uint32_t count = NodeRecords(node);
    const std::uint32_t freeAt = RecordOffset(node, nodeSize, count);
    const std::uint32_t start = RecordOffset(node, nodeSize, index);
    // The move goes from the top byte down, since source and target overlap and the data moves up.
    for (std::uint32_t i = freeAt; i-- > start;) node[i + length] = node[i];
    for (std::uint32_t i = 0; i < length; ++i) node[start + i] = record[i];
    // Works from the top entry down so that each old offset is read before it is replaced.
    // Inserting 10 bytes at index 1 into offsets 14, 34, 54 gives 14, 34, 44, 64.
    for (std::uint32_t i = count + 1; i > index; --i) {
        SetOffset(node, nodeSize, i, RecordOffset(node, nodeSize, i - 1) + length);
    }
    SetOffset(node, nodeSize, index, start);
    StoreBe16(node + kNdRecords, static_cast<std::uint16_t>(count + 1));
}

// The reverse of InsertRecord: closes the gap, zeroes the freed bytes and lets the later offsets
// drop by the record's length. Offsets 14, 34, 44, 64 without record 1 become 14, 34, 54. The last
// offset entry is no longer part of the table and is cleared.
void RemoveRecord(std::uint8_t* node, std::uint32_t nodeSize, std::uint32_t index) noexcept {
    const std::uint32_t count = NodeRecords(node);
    const std::uint32_t start = RecordOffset(node, nodeSize, index);
    const std::uint32_t length = RecordOffset(node, nodeSize, index + 1) - start;
    const std::uint32_t freeAt = RecordOffset(node, nodeSize, count);
    for (std::uint32_t i = start; i + length < freeAt; ++i) node[i] = node[i + length];
    for (std::uint32_t i = freeAt - length; i < freeAt; ++i) node[i] = 0;
    for (std::uint32_t i = index; i < count; ++i) {
        SetOffset(node, nodeSize, i, RecordOffset(node, nodeSize, i + 1) - length);
    }
    SetOffset(node, nodeSize, count, 0);
    StoreBe16(node + kNdRecords, static_cast<std::uint16_t>(count - 1));
}

}  // namespace

// An index record for key pointing at child, into out; answers its length.
std::uint32_t HfsBTree::IndexRecord(const std::uint8_t* key, std::uint32_t child, std::uint8_t* out) const noexcept {
    std::uint32_t keyLength = LoadBe16(key);
    const std::uint32_t maxKey = LoadBe16(header_ + kBthMaxKeyLength);
    // The length is worked out from the name, so bytes a leaf key may have after its name do not
    // get into the index.
    if (cnid_ == kCnidCatalog) keyLength = 6 + 2 * LoadBe16(key + 6);  // index keys of another key form
    // With variable keys the record is as long as its key; otherwise the key is padded with zeros
    // to the maximum. A catalog key with a 5-unit name has length 16 and makes a record of 2 + 16
    // + 4 = 22 bytes, or of 522 with a fixed key of 516. RecordDataOffset finds the child number
    // by the same rule, so the two must change together.
    std::uint32_t stored = variableIndexKeys_ ? keyLength : maxKey;
    for (std::uint32_t i = 0; i < 2 + stored; ++i) out[i] = 0;
    memory_->Copy(out + 2, key + 2, keyLength < stored ? keyLength : stored);
    StoreBe16(out, static_cast<std::uint16_t>(stored));
    const std::uint32_t at = variableIndexKeys_ ? Even(2 + stored) : 2 + stored;
    if (at > 2 + stored) out[2 + stored] = 0;
    StoreBe32(out + at, child);
    return at + 4;
}

// Replaces the index record of a child whose first key has changed. The child is found by its old
// first key, since the index above still goes by that. nodeFirst gives the new key when the
// child's new contents are not written yet, as in a split; without it the key is read from the
// child. path_ for the parent level and above is filled anew.
VexlStatus HfsBTree::FixParentKey(std::uint32_t level, const std::uint8_t* oldFirst, std::uint32_t number,
                                  const std::uint8_t* nodeFirst) noexcept {
    bool found = false;
    VexlStatus st = SearchToLevel(oldFirst, level + 1, &found);
    if (st != VEXL_SUCCESS) return st;
    std::uint8_t* parent = nullptr;
    st = ReadNode(path_[level + 1].node, &parent);
    if (st != VEXL_SUCCESS) return st;
    std::uint32_t index = path_[level + 1].index;
    if (!found && index > 0) --index;
    path_[level + 1].index = index;
    // The old key must lead to the record of exactly this child. Otherwise the code would replace
    // the key of some other node.
    if (index >= NodeRecords(parent) || LoadBe32(parent + RecordDataOffset(parent, index)) != number) {
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    std::uint8_t newKey[kKeyBufferSize + 2];
    if (nodeFirst != nullptr) {
        memory_->Copy(newKey, nodeFirst, KeyBytes(nodeFirst));
    } else {
        std::uint8_t* node = nullptr;
        st = ReadNode(number, &node);
        if (st != VEXL_SUCCESS) return st;
        const std::uint8_t* first = RecordKey(node, 0);
        memory_->Copy(newKey, first, KeyBytes(first));
    }
    std::uint8_t record[kKeyBufferSize + 8];
    const std::uint32_t length = IndexRecord(newKey, number, record);
    // Reading the child may have taken the parent's slot, so the pointer is fetched again.
    st = ReadNode(path_[level + 1].node, &parent);
    if (st != VEXL_SUCCESS) return st;
    // Kept from before the removal: if record 0 is the one replaced, this key is what the level
    // above still knows the parent by, and InsertAt needs it to carry the change further up.
    std::uint8_t parentFirst[kKeyBufferSize + 2];
    const std::uint8_t* pf = RecordKey(parent, 0);
    memory_->Copy(parentFirst, pf, KeyBytes(pf));
    RemoveRecord(parent, nodeSize_, index);
    return InsertAt(level + 1, index, record, length, parentFirst);
}

// Puts a record into the node path_ names for this level, so a search must have filled path_ down
// to it. If the record fits, one node is written, and a new first record is passed on to the
// parent. If not, the node is split and a record for the new half goes in one level up by
// recursion, up to a new root if need be. oldFirstIn is given when the caller has already taken
// out the first record.
VexlStatus HfsBTree::InsertAt(std::uint32_t level, std::uint32_t index, const std::uint8_t* record,
                              std::uint32_t length, const std::uint8_t* oldFirstIn) noexcept {
    const std::uint32_t number = path_[level].node;
    std::uint8_t* node = nullptr;
    VexlStatus st = ReadNode(number, &node);
    if (st != VEXL_SUCCESS) return st;
    std::uint8_t oldFirst[kKeyBufferSize + 2];
    bool haveFirst = false;
    if (oldFirstIn != nullptr) {
        memory_->Copy(oldFirst, oldFirstIn, KeyBytes(oldFirstIn));
        haveFirst = true;
    } else if (NodeRecords(node) > 0) {
        memory_->Copy(oldFirst, RecordKey(node, 0), KeyBytes(RecordKey(node, 0)));
        haveFirst = true;
    }
    const std::uint32_t depth = Depth();
    if (index > NodeRecords(node)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    // The 2 is for the new entry in the offset table.
    if (FreeSpace(node) >= length + 2) {
        InsertRecord(node, nodeSize_, index, record, length);
        st = WriteNode(number, node);
        if (st != VEXL_SUCCESS) return st;
        if (index == 0 && level < depth && haveFirst) return FixParentKey(level, oldFirst, number);
        return VEXL_SUCCESS;
    }

    // Split: the lower half stays, the upper half goes to a new right sibling. The writes are ordered
    // so that a cut after any of them finds every record that was in: the new node first (reachable
    // from nowhere yet), then the parent's record that leads to it (searches for the upper keys now
    // find them there, while the old node still holds them too), then the new node's place in the
    // leaf chain, and only then the old node without its upper half.
    std::uint32_t fresh = 0;
    st = AllocateNode(&fresh);
    if (st != VEXL_SUCCESS) return st;
    // AllocateNode reads map nodes, which may have taken this node's slot.
    st = ReadNode(number, &node);
    if (st != VEXL_SUCCESS) return st;
    // Own buffers: the parent's insert below may split too.
    Vexl::MemBuffer<std::uint8_t> buffers;
    if (!buffers.Allocate(memory_, 3u * nodeSize_)) return VEXL_ERR_NO_MEMORY;
    std::uint8_t* whole = buffers.data();
    std::uint8_t* left = whole + nodeSize_;
    std::uint8_t* right = left + nodeSize_;
    memory_->Copy(whole, node, nodeSize_);
    const std::uint32_t count = NodeRecords(whole) + 1;
    // Presents the old records and the new one as a single list, as if the new one were already in
    // place: below index the positions are unchanged, above it they are one higher than in the old
    // node. The split point can then be chosen without first building a node that would be too
    // large.
    auto recordAt = [&](std::uint32_t i, std::uint32_t* len) noexcept -> const std::uint8_t* {
        if (i == index) {
            *len = length;
            return record;
        }
        const std::uint32_t j = i < index ? i : i - 1;
        *len = RecordLength(whole, j);
        return whole + RecordOffset(whole, nodeSize_, j);
    };
    std::uint32_t totalBytes = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = 0;
        recordAt(i, &len);
        totalBytes += len + 2;
    }
    std::uint32_t split = 0;
    std::uint32_t leftBytes = 0;
    // Fills the left half up to half of the bytes, offset entries included, because records differ
    // in size. Four records of 100 bytes count 408; two of them reach 204, the third would pass
    // it, so split is 2. The loop bounds leave at least one record on either side.
    while (split < count - 1) {
        std::uint32_t len = 0;
        recordAt(split, &len);
        if (split > 0 && leftBytes + len + 2 > totalBytes / 2) break;
        leftBytes += len + 2;
        ++split;
    }
    // What a node offers to records and their entries: its size less the descriptor and the
    // free-space entry, 4080 bytes of 4096. Records of uneven size can leave one half too full
    // even though the sum would fit into two nodes.
    const std::uint32_t room = nodeSize_ - kNodeDescriptorSize - 2;
    if (leftBytes > room || totalBytes - leftBytes > room) return VEXL_FAIL(kModule, VEXL_ERR_NAME_TOO_LONG);
    const std::int8_t kind = NodeKindOf(whole);
    const std::uint8_t height = whole[kNdHeight];
    const std::uint32_t forward = LoadBe32(whole + kNdForward);
    InitNode(right, nodeSize_, kind, height);
    StoreBe32(right + kNdForward, forward);
    StoreBe32(right + kNdBackward, number);
    for (std::uint32_t i = split; i < count; ++i) {
        std::uint32_t len = 0;
        const std::uint8_t* r = recordAt(i, &len);
        InsertRecord(right, nodeSize_, i - split, r, len);
    }
    InitNode(left, nodeSize_, kind, height);
    StoreBe32(left + kNdForward, fresh);
    StoreBe32(left + kNdBackward, LoadBe32(whole + kNdBackward));
    for (std::uint32_t i = 0; i < split; ++i) {
        std::uint32_t len = 0;
        const std::uint8_t* r = recordAt(i, &len);
        InsertRecord(left, nodeSize_, i, r, len);
    }
    st = WriteNode(fresh, right);
    if (st != VEXL_SUCCESS) return st;
    std::uint8_t leftFirst[kKeyBufferSize + 2];
    std::uint8_t rightFirst[kKeyBufferSize + 2];
    memory_->Copy(leftFirst, RecordKey(left, 0), KeyBytes(RecordKey(left, 0)));
    memory_->Copy(rightFirst, RecordKey(right, 0), KeyBytes(RecordKey(right, 0)));

    std::uint8_t indexRecord[kKeyBufferSize + 8];
    // A split root has no parent to take the new record. The header names the new root only after
    // that node is written, and the old node still has its full contents then, so a search is
    // right before and after the switch.
    if (level == depth) {
        // A new root above the two halves, made the root by the header.
        std::uint32_t rootNumber = 0;
        st = AllocateNode(&rootNumber);
        if (st != VEXL_SUCCESS) return st;
        // The copy of the old node has served its purpose once both halves are built, so its
        // buffer is used for the root.
        std::uint8_t* root = whole;
        InitNode(root, nodeSize_, kNodeIndex, static_cast<std::uint8_t>(height + 1));
        std::uint32_t n = IndexRecord(leftFirst, number, indexRecord);
        InsertRecord(root, nodeSize_, 0, indexRecord, n);
        n = IndexRecord(rightFirst, fresh, indexRecord);
        InsertRecord(root, nodeSize_, 1, indexRecord, n);
        st = WriteNode(rootNumber, root);
        if (st != VEXL_SUCCESS) return st;
        Vexl::StoreBe16(header_ + kBthDepth, static_cast<std::uint16_t>(depth + 1));
        Set32(kBthRoot, rootNumber);
        st = Flush();
        if (st != VEXL_SUCCESS) return st;
    } else {
        // The new record became the first of the left half, so the parent's key for this node has
        // to be lowered. leftFirst is passed because the node on disk still has its old contents.
        if (index == 0 && haveFirst) {
            st = FixParentKey(level, oldFirst, number, leftFirst);
            if (st != VEXL_SUCCESS) return st;
        }
        // The search is repeated from the root because FixParentKey may have split or shifted the
        // parent, and path_ would name an outdated place.
        bool found = false;
        st = SearchToLevel(rightFirst, level + 1, &found);
        if (st != VEXL_SUCCESS) return st;
        // The index must not yet have the key that separates the halves; a second record with it
        // would break the strict order.
        if (found) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        const std::uint32_t n = IndexRecord(rightFirst, fresh, indexRecord);
        st = InsertAt(level + 1, path_[level + 1].index, indexRecord, n, nullptr);
        if (st != VEXL_SUCCESS) return st;
    }
    if (forward != 0) {
        st = SetSibling(forward, kNdBackward, fresh);
        if (st != VEXL_SUCCESS) return st;
    }
    // The node is read again, since the work on the parents may have reused its slot, and the left
    // half is copied into the cache slot so that cache and disk agree.
    st = ReadNode(number, &node);
    if (st != VEXL_SUCCESS) return st;
    memory_->Copy(node, left, nodeSize_);
    st = WriteNode(number, node);
    if (st != VEXL_SUCCESS) return st;
    // The left half keeps its number, so the first leaf stays as it is and just the last one can
    // move.
    if (kind == kNodeLeaf && Get32(kBthLastLeaf) == number) Set32(kBthLastLeaf, fresh);
    return VEXL_SUCCESS;
}

// Adds a record, or answers VEXL_ERR_EXISTS if the key is there. The record is built in one
// buffer, key and data each rounded up to even. The leaf count rises only after the record is in,
// and the final Flush writes what is left of the header changes.
VexlStatus HfsBTree::Insert(const std::uint8_t* key, const void* data, std::uint32_t length) noexcept {
    const std::uint32_t keyBytes = Even(2 + LoadBe16(key));
    const std::uint32_t recordLength = keyBytes + Even(length);
    // A record must fit into an otherwise empty node, or no split could make room for it.
    if (recordLength + 2 > nodeSize_ - kNodeDescriptorSize - 2 || LoadBe16(key) > LoadBe16(header_ + kBthMaxKeyLength)) {
        return VEXL_ERR_NAME_TOO_LONG;
    }
    Vexl::MemBuffer<std::uint8_t> record;
    if (!record.Allocate(memory_, recordLength)) return VEXL_ERR_NO_MEMORY;
    memory_->Copy(record.data(), key, 2 + LoadBe16(key));
    memory_->Copy(record.data() + keyBytes, data, length);
    ++generation_;
    cursorValid_ = false;
    const std::uint32_t depth = Depth();
    // Makes sure of enough free nodes before the first change. A split on each level and a new
    // root take depth + 1, and a longer parent key can split index nodes as well. At depth 3 the
    // splits take up to 4, and 8 are asked for. The tree file may therefore grow even if the key
    // then turns out to exist.
    VexlStatus st = Reserve(2 * depth + 2);
    if (st != VEXL_SUCCESS) return st;
    // The first record makes a single leaf that is root, first leaf and last leaf at once. The
    // leaf is written before the header names it, so a stop in between still leaves an empty tree.
    if (depth == 0) {
        std::uint32_t number = 0;
        st = AllocateNode(&number);
        if (st != VEXL_SUCCESS) return st;
        std::uint8_t* leaf = scratch2_.data();
        InitNode(leaf, nodeSize_, kNodeLeaf, 1);
        InsertRecord(leaf, nodeSize_, 0, record.data(), recordLength);
        st = WriteNode(number, leaf);
        if (st != VEXL_SUCCESS) return st;
        Vexl::StoreBe16(header_ + kBthDepth, 1);
        Set32(kBthRoot, number);
        Set32(kBthFirstLeaf, number);
        Set32(kBthLastLeaf, number);
    } else {
        bool found = false;
        st = SearchToLevel(key, 1, &found);
        if (st != VEXL_SUCCESS) return st;
        if (found) return VEXL_ERR_EXISTS;
        st = InsertAt(1, path_[1].index, record.data(), recordLength, nullptr);
        if (st != VEXL_SUCCESS) return st;
    }
    Set32(kBthLeafRecords, Get32(kBthLeafRecords) + 1);
    ++generation_;
    cursorValid_ = false;
    return Flush();
}

// ---------------------------------------------------------------- delete

VexlStatus HfsBTree::DeleteAt(std::uint32_t level, std::uint32_t index) noexcept {
    // Removes one record from the node path_ names. If records remain, the node is written and a
    // changed first key goes to the parent; if not, the node is unlinked and its own index record
    // is removed by the same method one level up.
    const std::uint32_t number = path_[level].node;
    std::uint8_t* node = nullptr;
    VexlStatus st = ReadNode(number, &node);
    if (st != VEXL_SUCCESS) return st;
    if (index >= NodeRecords(node)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    std::uint8_t oldFirst[kKeyBufferSize + 2];
    // Taken before the removal, because the parent is found by the key that was first until now.
    memory_->Copy(oldFirst, RecordKey(node, 0), KeyBytes(RecordKey(node, 0)));
    RemoveRecord(node, nodeSize_, index);
    const std::uint32_t depth = Depth();
    if (NodeRecords(node) > 0) {
        st = WriteNode(number, node);
        if (st != VEXL_SUCCESS) return st;
        if (index == 0 && level < depth) return FixParentKey(level, oldFirst, number);
        return VEXL_SUCCESS;
    }
    // An emptied node leaves the chain and its parent before it is cleared and given back, so that a
    // cut in between never leaves a cleared node where a search or a listing goes.
    const std::uint32_t forward = LoadBe32(node + kNdForward);
    const std::uint32_t backward = LoadBe32(node + kNdBackward);
    const bool leaf = NodeKindOf(node) == kNodeLeaf;
    // The last step for an emptied node: its contents are cleared and written, and only then is
    // its bit given back. It reads the node again because the steps before may have reused its
    // slot.
    auto release = [&]() noexcept -> VexlStatus {
        std::uint8_t* gone = nullptr;
        VexlStatus s = ReadNode(number, &gone);
        if (s != VEXL_SUCCESS) return s;
        InitNode(gone, nodeSize_, leaf ? kNodeLeaf : kNodeIndex, 0);
        s = WriteNode(number, gone);
        return s == VEXL_SUCCESS ? FreeNode(number) : s;
    };
    // The root has lost its last record, so the tree is empty. Depth, root and both leaf ends go
    // to zero together, as Open refuses a header in which just one of depth and root is zero. The
    // header is on disk before the old root is cleared.
    if (level == depth) {
        Vexl::StoreBe16(header_ + kBthDepth, 0);
        Set32(kBthRoot, 0);
        Set32(kBthFirstLeaf, 0);
        Set32(kBthLastLeaf, 0);
        st = Flush();
        return st == VEXL_SUCCESS ? release() : st;
    }
    // The neighbours are joined to each other first. With nodes 5, 6, 7 and 6 emptied, 5 points
    // forward to 7 and 7 back to 5; a zero on either side makes the other neighbour an end of the
    // chain.
    if (backward != 0) {
        st = SetSibling(backward, kNdForward, forward);
        if (st != VEXL_SUCCESS) return st;
    }
    if (forward != 0) {
        st = SetSibling(forward, kNdBackward, backward);
        if (st != VEXL_SUCCESS) return st;
    }
    if (leaf && Get32(kBthFirstLeaf) == number) Set32(kBthFirstLeaf, forward);
    if (leaf && Get32(kBthLastLeaf) == number) Set32(kBthLastLeaf, backward);
    bool found = false;
    // Looks for the parent by the old first key. The search ends one level above the emptied node,
    // so it does not read that node, which would fail the search for having no records.
    st = SearchToLevel(oldFirst, level + 1, &found);
    if (st != VEXL_SUCCESS) return st;
    std::uint8_t* parent = nullptr;
    st = ReadNode(path_[level + 1].node, &parent);
    if (st != VEXL_SUCCESS) return st;
    std::uint32_t at = path_[level + 1].index;
    if (!found && at > 0) --at;
    if (at >= NodeRecords(parent) || LoadBe32(parent + RecordDataOffset(parent, at)) != number) {
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    // The parent can become empty in turn, and then the same steps run one level higher. This node
    // is released only after the records leading to it are gone.
    st = DeleteAt(level + 1, at);
    return st == VEXL_SUCCESS ? release() : st;
}

VexlStatus HfsBTree::Delete(const std::uint8_t* key) noexcept {
    if (Depth() == 0) return VEXL_ERR_NOT_FOUND;
    // A delete can need nodes too: when a node loses its first record, the parent gets the next
    // key instead, and with variable index keys that one may be longer and split the parent.
    VexlStatus st = Reserve(Depth() + 1);
    if (st != VEXL_SUCCESS) return st;
    bool found = false;
    st = SearchToLevel(key, 1, &found);
    if (st != VEXL_SUCCESS) return st;
    if (!found) return VEXL_ERR_NOT_FOUND;
    st = DeleteAt(1, path_[1].index);
    if (st != VEXL_SUCCESS) return st;
    Set32(kBthLeafRecords, Get32(kBthLeafRecords) - 1);
    // A root index node with one child gives way to that child.
    while (Depth() > 1) {
        std::uint8_t* root = nullptr;
        const std::uint32_t number = Get32(kBthRoot);
        st = ReadNode(number, &root);
        if (st != VEXL_SUCCESS) return st;
        // Each round takes away one level: at depth 3, a root with a single child gives way to it
        // and depth becomes 2, and the new root is then looked at in the same way. The loop stops
        // at a root with several children or when the root is a leaf.
        if (NodeRecords(root) != 1) break;
        const std::uint32_t child = LoadBe32(root + RecordDataOffset(root, 0));
        // The header names the new root before the old one is cleared.
        Set32(kBthRoot, child);
        Vexl::StoreBe16(header_ + kBthDepth, static_cast<std::uint16_t>(Depth() - 1));
        st = Flush();
        if (st != VEXL_SUCCESS) return st;
        // Flush reads node 0, so the old root is fetched again before it is cleared.
        st = ReadNode(number, &root);
        if (st != VEXL_SUCCESS) return st;
        InitNode(root, nodeSize_, kNodeIndex, 0);
        st = WriteNode(number, root);
        if (st != VEXL_SUCCESS) return st;
        st = FreeNode(number);
        if (st != VEXL_SUCCESS) return st;
    }
    ++generation_;
    cursorValid_ = false;
    return Flush();
}
