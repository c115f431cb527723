// Keys of both formats, node checks and the descent of the balanced tree.
#include "reiser.h"

namespace Vexl::reiser {

namespace {

// The newer format keeps the type in the top four bits of the last byte. A stat data key is not
// recognized here in either format, but its offset and last word are both 0, so reading it the old
// way still gives kTypeStat.
bool IsKeyV2(const std::uint8_t* key) noexcept {
    const std::uint32_t type = key[15] >> 4;
    return type == kTypeIndirect || type == kTypeDirect || type == kTypeEntry;
}

// The old format stores the type as a 32-bit number in the key's last word. Any number not listed
// becomes kTypeAny instead of an error.
std::uint32_t UniquenessType(std::uint32_t u) noexcept {
    switch (u) {
    case 0: return kTypeStat;
    case 0xFFFFFFFEu: return kTypeIndirect;
    case 0xFFFFFFFFu: return kTypeDirect;
    case 500: return kTypeEntry;
    default: return kTypeAny;
    }
}

// Compares instead of subtracting, because the difference of two unsigned values would wrap and
// lose its sign.
template <class T>
int Order(T a, T b) noexcept {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// A leaf: item count, sizes and the packing of the bodies.
bool LeafValid(const std::uint8_t* node, std::uint32_t bs) noexcept {
    const std::uint32_t n = LoadLe16(node + 2);
    const std::uint32_t freeSpace = LoadLe16(node + 4);
    // Each item needs its head and at least one byte of body. This bound keeps the array of heads
    // inside the block before any head is read.
    if (n == 0 || n > (bs - kBlockHeadSize) / (kItemHeadSize + 1)) return false;
    if (freeSpace > bs) return false;
    // Bodies are packed downward from the block's end without gaps, in item order. In a 4096-byte
    // leaf a first body of 44 bytes starts at 4052, and a second of 100 bytes at 3952.
    std::uint32_t previous = bs;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t* ih = node + kBlockHeadSize + i * kItemHeadSize;
        const std::uint32_t location = ItemLocation(ih);
        const std::uint32_t length = ItemLength(ih);
        if (location >= bs || location < kBlockHeadSize + n * kItemHeadSize) return false;
        if (length == 0 || length > bs - 2 * kBlockHeadSize) return false;
        if (previous < location || previous - location != length) return false;
        previous = location;
    }
    // Heads grow up and bodies grow down, so what lies between must be exactly the stored free
    // space.
    return kBlockHeadSize + n * kItemHeadSize + (bs - previous) == bs - freeSpace;
}

// A node with n keys has n + 1 children, so n may be 0. The limit for 4096-byte blocks is 169
// keys. A free space above bs wraps to a huge number and fails the comparison.
bool InternalValid(const std::uint8_t* node, std::uint32_t bs) noexcept {
    const std::uint32_t n = LoadLe16(node + 2);
    const std::uint32_t freeSpace = LoadLe16(node + 4);
    if (n > (bs - 32) / 24) return false;
    return kBlockHeadSize + kKeySize * n + kChildSize * (n + 1) == bs - freeSpace;
}

// Binary search: the equal key's position, or the first larger one's.
template <class KeyAt>
std::uint32_t BinarySearch(std::uint32_t n, const Key& key, KeyAt&& keyAt, bool* found) noexcept {
    // Keys before lo are smaller than the wanted one and keys from hi on are larger, so both meet
    // at the insertion position. With n of 0 that is 0.
    std::uint32_t lo = 0, hi = n;
    *found = false;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        const int c = CompareKey(keyAt(mid), key);
        if (c == 0) {
            *found = true;
            return mid;
        }
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

}  // namespace

// The newer format packs a 60-bit offset and the type into one 64-bit word, so the mask removes
// the type; the old one has a plain 32-bit offset.
std::uint64_t KeyOffset(const std::uint8_t* key) noexcept {
    if (IsKeyV2(key)) return LoadLe64(key + 8) & 0x0FFFFFFFFFFFFFFFull;
    return LoadLe32(key + 8);
}

std::uint32_t KeyType(const std::uint8_t* key) noexcept {
    if (IsKeyV2(key)) return key[15] >> 4;
    return UniquenessType(LoadLe32(key + 12));
}

Key LoadKey(const std::uint8_t* key) noexcept {
    Key k;
    k.dirId = LoadLe32(key);
    k.objectId = LoadLe32(key + 4);
    k.offset = KeyOffset(key);
    k.type = KeyType(key);
    // All four parts take part in a comparison; CompareKey leaves out the type when this is 3.
    k.length = 4;
    return k;
}

// Orders by directory id, object id, offset and type, negative when the node's key is the smaller.
// Offset and type are decoded first, so keys of both formats compare with each other.
int CompareKey(const std::uint8_t* nodeKey, const Key& key) noexcept {
    int c = Order(LoadLe32(nodeKey), key.dirId);
    if (c != 0) return c;
    c = Order(LoadLe32(nodeKey + 4), key.objectId);
    if (c != 0) return c;
    c = Order(KeyOffset(nodeKey), key.offset);
    if (c != 0 || key.length == 3) return c;
    return Order(KeyType(nodeKey), key.type);
}

std::uint32_t Path::LeafItems() const noexcept { return LoadLe16(LeafData() + 2); }

// The depth of 0 makes a repeated call harmless, and SearchByKey relies on that when it is handed
// a new or a used path.
void Path::Release() noexcept {
    for (std::uint32_t i = 0; i < depth; ++i) m->cache->Release(levels[i].node);
    depth = 0;
}

// Descends from the root to stopLevel and keeps each visited node held in path, which the caller
// must release after success. Every error releases the path first. The last level's position is
// where the key is or would be inserted; those above hold the child taken.
VexlStatus SearchByKey(Mount* m, const Key& key, std::uint32_t stopLevel, Path* path, bool* found) noexcept {
    path->Release();
    *found = false;
    const std::uint32_t bs = m->blockSize;
    std::uint64_t block = LoadLe32(m->super + kSbRootBlock);
    // Must fall by one with each step, so a child pointer that leads back to an upper node fails
    // the level check instead of looping.
    std::uint32_t expected = m->treeHeight - 1;
    for (;;) {
        if (path->depth == kMaxDepth || block == 0 || block >= m->blockCount) {
            path->Release();
            return VEXL_ERR_CORRUPT;
        }
        CacheNode* node = nullptr;
        VexlStatus st = m->cache->Get(block, false, &node);
        if (st != VEXL_SUCCESS) {
            path->Release();
            return st;
        }
        // The node joins the path before it is checked, so that releasing the path on an error
        // gives this node back too.
        Path::Level& level = path->levels[path->depth++];
        level = {block, node, 0};
        const std::uint8_t* d = node->data;
        const std::uint32_t nodeLevel = LoadLe16(d);
        const bool leaf = nodeLevel == kLeafLevel;
        // This check must come before the search below, which trusts the item count and reads that
        // many keys.
        if (nodeLevel != expected || (leaf ? !LeafValid(d, bs) : (nodeLevel > kMaxLevel || !InternalValid(d, bs)))) {
            path->Release();
            return VEXL_ERR_CORRUPT;
        }
        const std::uint32_t n = LoadLe16(d + 2);
        bool equal = false;
        std::uint32_t position;
        if (leaf) {
            position = BinarySearch(
                n, key, [d](std::uint32_t i) { return d + kBlockHeadSize + i * kItemHeadSize; }, &equal);
        } else {
            position = BinarySearch(n, key, [d](std::uint32_t i) { return d + kBlockHeadSize + i * kKeySize; }, &equal);
        }
        if (nodeLevel == stopLevel) {
            level.position = position;
            *found = equal;
            return VEXL_SUCCESS;
        }
        if (leaf) {
            path->Release();
            return VEXL_ERR_CORRUPT;
        }
        // A separator equals the smallest key of the child to its right. With keys 10 and 20, a
        // search for 20 takes child 2 and a search for 15 takes child 1.
        if (equal) position++;
        level.position = position;
        // The child pointers start after all n keys, and each begins with its block number.
        block = LoadLe32(d + kBlockHeadSize + n * kKeySize + position * kChildSize);
        expected--;
    }
}

// Finds the item that holds a file offset, not just an exact key. If the object's item ends before
// the offset, the call succeeds with found false and position at the item's end, where data could
// be added. The path stays held even with VEXL_ERR_NO_ATTRIBUTE.
VexlStatus SearchPosition(Mount* m, const Key& key, Path* path, std::uint32_t* position, bool* found) noexcept {
    *position = 0;
    *found = false;
    bool exact = false;
    VexlStatus st = SearchByKey(m, key, kLeafLevel, path, &exact);
    if (st != VEXL_SUCCESS) return st;
    if (exact) {
        *found = true;
        return VEXL_SUCCESS;
    }
    Path::Level& leaf = path->Leaf();
    if (leaf.position == 0) return VEXL_ERR_NO_ATTRIBUTE;
    // The search gave the first larger key, so the item that may cover the offset is the one
    // before it.
    leaf.position--;
    const std::uint8_t* ih = path->ItemHead();
    if (LoadLe32(ih) != key.dirId || LoadLe32(ih + 4) != key.objectId) return VEXL_ERR_NO_ATTRIBUTE;
    const std::uint64_t start = KeyOffset(ih);
    const std::uint32_t type = KeyType(ih);
    const std::uint32_t length = ItemLength(ih);
    std::uint64_t covered = 0;
    // An indirect item holds 4-byte block pointers. With 4096-byte blocks, 8 bytes cover 8192
    // bytes of the file; if the item starts at offset 1, offset 5000 is 4999 bytes in and gives
    // pointer 1.
    if (type == kTypeIndirect) covered = std::uint64_t{length / 4} * m->blockSize;
    else if (type == kTypeDirect) covered = length;
    if (key.offset >= start && key.offset - start < covered) {
        *found = true;
        const std::uint64_t distance = key.offset - start;
        *position = static_cast<std::uint32_t>(type == kTypeIndirect ? distance / m->blockSize : distance);
    } else {
        *position = type == kTypeIndirect ? length / 4 : length;
    }
    return VEXL_SUCCESS;
}

// Run this before LoadEntry, which reads the heads unchecked. The heads stand at the front of the
// item, and the names are packed from its end downward.
VexlStatus CheckEntryItem(const Path& path, std::uint32_t* count) noexcept {
    const std::uint8_t* leaf = path.LeafData();
    const std::uint8_t* ih = leaf + kBlockHeadSize + path.levels[path.depth - 1].position * kItemHeadSize;
    const std::uint32_t n = LoadLe16(ih + kIhEntryCount);
    const std::uint32_t length = ItemLength(ih);
    *count = 0;
    if (n == 0 || std::uint64_t{n} * kEntryHeadSize > length) return VEXL_ERR_CORRUPT;
    const std::uint8_t* body = leaf + ItemLocation(ih);
    std::uint32_t previous = length;
    std::uint32_t previousOffset = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t* deh = body + i * kEntryHeadSize;
        const std::uint32_t location = LoadLe16(deh + 12);
        const std::uint32_t offset = LoadLe32(deh);
        // Each name must start below the one before it and after all heads, so none is empty and
        // the length taken in LoadEntry cannot wrap.
        if (location < n * kEntryHeadSize || location >= previous) return VEXL_ERR_CORRUPT;
        // Offsets must rise strictly, as the binary search in SearchEntry needs it.
        if (i != 0 && offset <= previousOffset) return VEXL_ERR_CORRUPT;
        previous = location;
        previousOffset = offset;
    }
    *count = n;
    return VEXL_SUCCESS;
}

// The index must be below the count from CheckEntryItem. The name is not copied but points into
// the leaf, so it lasts only while the path is held.
void LoadEntry(const Path& path, std::uint32_t index, EntryRecord* entry) noexcept {
    const std::uint8_t* leaf = path.LeafData();
    const std::uint8_t* ih = leaf + kBlockHeadSize + path.levels[path.depth - 1].position * kItemHeadSize;
    const std::uint8_t* body = leaf + ItemLocation(ih);
    const std::uint8_t* deh = body + index * kEntryHeadSize;
    entry->offset = LoadLe32(deh);
    entry->dirId = LoadLe32(deh + 4);
    entry->objectId = LoadLe32(deh + 8);
    const std::uint32_t location = LoadLe16(deh + 12);
    entry->visible = (LoadLe16(deh + 14) & kEntryVisible) != 0;
    // A name ends where the previous entry's name starts: in an item of 100 bytes with names at 92
    // and 84, entry 0 is bytes 92 to 99 and entry 1 is 84 to 91.
    const std::uint32_t end = index == 0 ? ItemLength(ih) : LoadLe16(deh - kEntryHeadSize + 12);
    entry->name = body + location;
    std::uint32_t n = end - location;
    // Names are padded with zeros: the visible name ends at the first one.
    if (n != 0 && entry->name[n - 1] == 0) {
        std::uint32_t i = 0;
        while (i < n && entry->name[i] != 0) ++i;
        n = i;
    }
    entry->nameLength = n;
}

// Finds an entry by its offset in two steps, first the item and then the entry inside it. Without
// a match, inItem tells whether the directory's item was reached, and index is then the insertion
// place: among offsets 1, 2 and 500, a search for 300 gives 2.
VexlStatus SearchEntry(Mount* m, const Key& key, Path* path, std::uint32_t* index, bool* found,
                       bool* inItem) noexcept {
    *index = 0;
    *found = false;
    *inItem = false;
    bool exact = false;
    VexlStatus st = SearchByKey(m, key, kLeafLevel, path, &exact);
    if (st != VEXL_SUCCESS) return st;
    Path::Level& leaf = path->Leaf();
    if (!exact) {
        // No item of this leaf comes before the key. That counts as damage here, while
        // SearchPosition reports it as a missing item.
        if (leaf.position == 0) return VEXL_ERR_CORRUPT;
        leaf.position--;
    }
    const std::uint8_t* ih = path->ItemHead();
    if (LoadLe32(ih) != key.dirId || LoadLe32(ih + 4) != key.objectId || KeyType(ih) != kTypeEntry) {
        // The item belongs to another object or holds no entries, which is not an error: inItem
        // stays false.
        return VEXL_SUCCESS;
    }
    std::uint32_t n = 0;
    st = CheckEntryItem(*path, &n);
    if (st != VEXL_SUCCESS) return st;
    *inItem = true;
    const std::uint8_t* body = path->LeafData() + ItemLocation(ih);
    std::uint32_t lo = 0, hi = n;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        const std::uint32_t offset = LoadLe32(body + mid * kEntryHeadSize);
        if (offset == key.offset) {
            *index = mid;
            *found = true;
            return VEXL_SUCCESS;
        }
        if (offset < key.offset) lo = mid + 1;
        else hi = mid;
    }
    *index = lo;
    return VEXL_SUCCESS;
}

// Climbs from the leaf's parent to the first node where the path did not take the last child. The
// key there bounds the leaf on the right, and a SearchByKey for it leads into the next leaf. The
// path must hold at least one node.
void RightKey(const Path& path, Key* key) noexcept {
    for (std::uint32_t i = path.depth - 1; i-- > 0;) {
        const std::uint8_t* d = path.levels[i].node->data;
        const std::uint32_t n = LoadLe16(d + 2);
        if (path.levels[i].position < n) {
            *key = LoadKey(d + kBlockHeadSize + path.levels[i].position * kKeySize);
            return;
        }
    }
    // The path runs along the right edge of the tree, so the key gets the largest ids and offset
    // to show that no leaf follows.
    key->dirId = key->objectId = 0xFFFFFFFFu;
    key->offset = 0x0FFFFFFFFFFFFFFFull;
    key->type = kTypeAny;
    key->length = 4;
}

// The path's last position must already stand on the stat data item. The version in the item head,
// not the volume's format, picks the layout, so one volume can hold both kinds.
VexlStatus ReadStatData(const Path& path, StatRecord* stat) noexcept {
    const std::uint8_t* leaf = path.LeafData();
    const std::uint8_t* ih = leaf + kBlockHeadSize + path.levels[path.depth - 1].position * kItemHeadSize;
    if (KeyType(ih) != kTypeStat || KeyOffset(ih) != 0) return VEXL_ERR_CORRUPT;
    const std::uint8_t* sd = leaf + ItemLocation(ih);
    const std::uint32_t length = ItemLength(ih);
    *stat = {};
    stat->dirId = LoadLe32(ih);
    stat->objectId = LoadLe32(ih + 4);
    if (LoadLe16(ih + kIhVersion) == 0) {
        // The length is checked before the reads, so that no field is taken from beyond the item's
        // body.
        if (length < 32) return VEXL_ERR_CORRUPT;
        stat->mode = LoadLe16(sd);
        stat->links = LoadLe16(sd + 2);
        stat->user = LoadLe16(sd + 4);
        stat->group = LoadLe16(sd + 6);
        stat->size = LoadLe32(sd + 8);
        stat->accessTime = LoadLe32(sd + 12);
        stat->modifyTime = LoadLe32(sd + 16);
        stat->changeTime = LoadLe32(sd + 20);
        stat->blocks = LoadLe32(sd + 24);
        // The old layout has no generation, so 0 is reported.
        stat->generation = 0;
    } else {
        // The last field starts at byte 40 and takes 4, hence 44.
        if (length < 44) return VEXL_ERR_CORRUPT;
        stat->mode = LoadLe16(sd);
        stat->attributes = LoadLe16(sd + 2);
        stat->links = LoadLe32(sd + 4);
        stat->size = LoadLe64(sd + 8);
        stat->user = LoadLe32(sd + 16);
        stat->group = LoadLe32(sd + 20);
        stat->accessTime = LoadLe32(sd + 24);
        stat->modifyTime = LoadLe32(sd + 28);
        stat->changeTime = LoadLe32(sd + 32);
        stat->blocks = LoadLe32(sd + 36);
        stat->generation = LoadLe32(sd + 40);
    }
    return VEXL_SUCCESS;
}

}  // namespace Vexl::reiser
