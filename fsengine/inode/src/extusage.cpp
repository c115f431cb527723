// Ext usage gathered from the metadata, to check the allocation bitmaps against before a first write.
#include "extusage.h"

#include <algorithm>

#include "base/ByteOrder.h"

namespace {
constexpr char kModule[] = "inode\\extusage";

// Byte offsets into a raw inode, up to kAttrBlock; kDirect is a number of pointers and
// kResizeInode an inode number.
constexpr std::uint32_t kMode = 0;
constexpr std::uint32_t kSize = 4;
constexpr std::uint32_t kDeleteTime = 20;
constexpr std::uint32_t kLinks = 26;
constexpr std::uint32_t kSectors = 28;
constexpr std::uint32_t kPointers = 40;
constexpr std::uint32_t kAttrBlock = 104;
constexpr std::uint32_t kDirect = 12;
constexpr std::uint32_t kResizeInode = 7;
// Inode tables are read in runs of this many bytes (a block at least): few reads, and a buffer small
// enough that its setup costs less than the reads.
constexpr std::uint32_t kTableBytes = 64 * 1024;
}  // namespace

using Vexl::LoadLe16;
using Vexl::LoadLe32;

namespace Vexl::inode {

// Has to succeed before anything is claimed: the maps, the per-level buffers and the table buffer
// are all obtained here, and the claiming methods use them unchecked.
VexlStatus ExtUsage::Start() noexcept {
    const std::uint32_t b = layout_.blockSize;
    for (auto& level : levels_) {
        if (!level.Allocate(memory_, b)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    }
    // With 1024-byte blocks a run is 64 blocks, with 4096-byte blocks 16; a block of 64 KiB or
    // more is read alone.
    chunkBlocks_ = b < kTableBytes ? kTableBytes / b : 1;
    if (!chunk_.Allocate(memory_, std::size_t{chunkBlocks_} * b)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    if (!blocks_.Reset(layout_.blocks - layout_.firstData, false) || !inodes_.Reset(layout_.inodes, false) ||
        !dirs_.Reset(layout_.inodes, false) || !named_.Reset(layout_.inodes, false)) {
        return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    }
    return VEXL_SUCCESS;
}

// The range test comes first because the bit index is a subtraction: with firstData 1, block 1 is
// bit 0 and block 0 would wrap to a huge index. Damage only sets a flag, which callers test to
// stop early.
void ExtUsage::Claim(std::uint64_t block) noexcept {
    if (block < layout_.firstData || block >= layout_.blocks) {
        damaged_ = true;
        return;
    }
    const std::uint32_t bit = static_cast<std::uint32_t>(block - layout_.firstData);
    if (blocks_.TestBit(bit)) damaged_ = true;
    blocks_.SetBit(bit);
}

// Stopping at the first damage also bounds a wild count, since the first block past the volume
// ends the loop.
void ExtUsage::ClaimRange(std::uint64_t first, std::uint64_t count) noexcept {
    for (std::uint64_t i = 0; i < count && !damaged_; ++i) Claim(first + i);
}

template <class T>
bool ExtUsage::Append(Vexl::MemBuffer<T>& buffer, std::size_t& count, const T& value) noexcept {
    // Capacity goes 256, 512, 1024 and so on. noMemory_ stays set after a failure, so CheckNames
    // can report it even where a caller drops the result.
    if (count == buffer.size() && !buffer.Resize(memory_, count < 256 ? 256 : 2 * count)) {
        noMemory_ = true;
        return false;
    }
    buffer.data()[count++] = value;
    return true;
}

// False means only that memory ran out; damage answers true and shows in damaged_. The block fits
// 32 bits once Claim has accepted it, and with dirLimit_ 0 no index passes, so only directory
// blocks are kept.
bool ExtUsage::ClaimData(std::uint64_t block, std::uint64_t index) noexcept {
    Claim(block);
    if (index >= dirLimit_ || damaged_) return true;
    return Append(dirBlocks_, dirBlockCount_, static_cast<std::uint32_t>(block));
}

// Claiming before reading keeps an out-of-range block from being read and stops at a block that
// was already named, such as a parent. Each height has its own buffer, so the recursion leaves the
// pointers still to be visited here intact.
VexlStatus ExtUsage::ClaimTree(std::uint64_t block, std::uint32_t height, std::uint64_t base) noexcept {
    Claim(block);
    if (damaged_) return VEXL_SUCCESS;
    std::uint8_t* buf = levels_[height - 1].data();
    std::uint64_t where = block;
    VexlStatus st = volume_->ReadBlocks(where, buf, 1);
    if (st != VEXL_SUCCESS) return st;
    const std::uint32_t per = layout_.blockSize / 4;
    // File blocks covered by one pointer: per to the power height - 1. With 1024-byte blocks per
    // is 256, so at height 2 with base 268, pointer 3 starts at file block 268 + 3 * 256 = 1036.
    std::uint64_t span = 1;
    for (std::uint32_t h = 1; h < height; ++h) span *= per;
    for (std::uint32_t i = 0; i < per && !damaged_; ++i) {
        const std::uint32_t child = LoadLe32(buf + 4 * i);
        // A zero pointer is a hole and names nothing, but its index still counts towards the
        // positions after it.
        if (child == 0) continue;
        if (height == 1) {
            if (!ClaimData(child, base + i)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
        } else if ((st = ClaimTree(child, height - 1, base + i * span)) != VEXL_SUCCESS) {
            return st;
        }
    }
    return VEXL_SUCCESS;
}

// Records the inode first and its blocks second. The status tells only of failed reads or memory;
// damage returns success with damaged_ set.
VexlStatus ExtUsage::ClaimInode(std::uint32_t n, const std::uint8_t* raw) noexcept {
    const std::uint16_t mode = LoadLe16(raw + kMode);
    // Linked, or given a type and never deleted: what the allocator takes for a live inode.
    const bool live = LoadLe16(raw + kLinks) != 0 || (mode != 0 && LoadLe32(raw + kDeleteTime) == 0);
    if (live) inodes_.SetBit(n - 1);
    const std::uint16_t links = LoadLe16(raw + kLinks);
    const bool dir = (mode & kTypeMask) == kTypeDir;
    if (live && dir) dirs_.SetBit(n - 1);
    // CheckNames searches this list by bisection, so inode tables must be claimed in ascending
    // group order. An inode missing from the list may have one name at most; directories are left
    // out because a second name is damage for them whatever their count.
    if (live && !dir && links > 1 && !Append(linked_, linkedCount_, Links{n, links})) {
        return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    }
    // The bad-block inode names blocks without being linked.
    if (!live && n != 1) return VEXL_SUCCESS;
    const std::uint32_t attr = LoadLe32(raw + kAttrBlock);
    if (attr != 0) {
        // An attribute block may be shared by many inodes.
        if (attr < layout_.firstData || attr >= layout_.blocks) {
            damaged_ = true;
            return VEXL_SUCCESS;
        }
        // The bit is set without Claim's test for an earlier holder, so a second inode sharing the
        // block raises no damage.
        blocks_.SetBit(attr - layout_.firstData);
    }
    // Walking this inode like a file would claim the reserve twice and report damage. Pointer 13
    // is the double-indirect block, after twelve direct pointers and the single-indirect one.
    if (n == kResizeInode && layout_.resizeInode) {
        // Its other blocks are the descriptor reserve, claimed with each group's structures.
        if (LoadLe32(raw + kPointers + 4 * 13) != 0) Claim(LoadLe32(raw + kPointers + 4 * 13));
        return VEXL_SUCCESS;
    }
    // A mode of 0 goes on to the walk, so the bad-block inode is followed even when it carries no
    // type.
    const std::uint16_t type = mode & kTypeMask;
    // Device and pipe inodes keep no blocks; a short link keeps its text in the pointers.
    if (mode != 0 && type != kTypeDir && type != kTypeFile && type != kTypeLink) return VEXL_SUCCESS;
    // A link that owns no sectors beyond its attribute block has its text inline. With 4096-byte
    // blocks and an attribute block, a count of 8 means inline; reading that text as block numbers
    // would raise false damage.
    const std::uint32_t attrSectors = attr != 0 ? layout_.blockSize / 512 : 0;
    if (type == kTypeLink && LoadLe32(raw + kSectors) == attrSectors) return VEXL_SUCCESS;
    // The pointers are copied first: the walk below reads through buffers of its own.
    std::uint32_t pointers[kDirect + 3];
    for (std::uint32_t i = 0; i < kDirect + 3; ++i) pointers[i] = LoadLe32(raw + kPointers + 4 * i);
    // A directory's blocks up to its size hold its entries (its size is the low word alone).
    const std::uint32_t b = layout_.blockSize;
    // Rounded up in 64 bits, so a size near 4 GiB does not wrap: 5000 bytes in 4096-byte blocks
    // give 2. Blocks past this limit are still claimed but not searched for entries.
    dirLimit_ = dir && live ? (std::uint64_t{LoadLe32(raw + kSize)} + b - 1) / b : 0;
    VexlStatus st = VEXL_SUCCESS;
    for (std::uint32_t i = 0; i < kDirect && !damaged_ && st == VEXL_SUCCESS; ++i) {
        if (pointers[i] != 0 && !ClaimData(pointers[i], i)) st = VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    }
    // base is the first file block each tree covers: with 1024-byte blocks 12, then 12 + 256 =
    // 268, then 268 + 65536 = 65804. It advances even when a tree is absent.
    const std::uint64_t per = b / 4;
    std::uint64_t base = kDirect, span = 1;
    for (std::uint32_t h = 1; h <= 3 && !damaged_ && st == VEXL_SUCCESS; ++h) {
        span *= per;
        if (pointers[kDirect + h - 1] != 0) st = ClaimTree(pointers[kDirect + h - 1], h, base);
        base += span;
    }
    // Put back so that no later claim takes its blocks for a directory's.
    dirLimit_ = 0;
    return st;
}

// Claims what the inodes name, not the table's own blocks, which belong to ClaimRange.
VexlStatus ExtUsage::ClaimInodeTable(std::uint32_t group, std::uint64_t table, CachedInode cached,
                                     void* context) noexcept {
    const std::uint32_t b = layout_.blockSize, size = layout_.inodeSize;
    const std::uint64_t tableBlocks = (std::uint64_t{layout_.inodesPerGroup} * size + b - 1) / b;
    if (table < layout_.firstData || table + tableBlocks > layout_.blocks) {
        damaged_ = true;
        return VEXL_SUCCESS;
    }
    // Inode numbers start at 1: with 8192 per group, group 2 begins at 16385.
    const std::uint32_t first = group * layout_.inodesPerGroup + 1;
    std::uint32_t index = 0;
    for (std::uint64_t at = 0; at < tableBlocks && !damaged_; at += chunkBlocks_) {
        const std::uint32_t count =
            static_cast<std::uint32_t>(tableBlocks - at < chunkBlocks_ ? tableBlocks - at : chunkBlocks_);
        std::uint64_t where = table + at;
        VexlStatus st = volume_->ReadBlocks(where, chunk_.data(), count);
        if (st != VEXL_SUCCESS) return st;
        // index runs on across the chunks while off restarts in each, and its limit keeps the
        // padding after the last inode of the table from being read as inodes.
        for (std::uint32_t off = 0; off + size <= count * b && index < layout_.inodesPerGroup && !damaged_;
             off += size, ++index) {
            const std::uint64_t n = std::uint64_t{first} + index;
            if (n > layout_.inodes) return VEXL_SUCCESS;
            // An inode changed in memory may name blocks the disk copy does not, so the cached
            // copy wins.
            const std::uint8_t* changed = cached != nullptr ? cached(context, static_cast<std::uint32_t>(n)) : nullptr;
            st = ClaimInode(static_cast<std::uint32_t>(n), changed != nullptr ? changed : chunk_.data() + off);
            if (st != VEXL_SUCCESS) return st;
        }
    }
    return VEXL_SUCCESS;
}

// The check runs one way: a block marked used that nothing names is accepted. group must lie
// inside the volume, or the subtraction below wraps.
bool ExtUsage::BlockBitmapAgrees(std::uint32_t group, const std::uint8_t* map) const noexcept {
    const std::uint64_t start = std::uint64_t{group} * layout_.blocksPerGroup;
    const std::uint64_t total = layout_.blocks - layout_.firstData;
    // The last group may be short: of 20000 blocks at 8192 a group, group 2 starts at 16384 and
    // holds 3616.
    const std::uint64_t count = total - start < layout_.blocksPerGroup ? total - start : layout_.blocksPerGroup;
    const std::uint8_t* named = blocks_.Data();
    for (std::uint32_t j = 0; j < count; ++j) {
        const std::uint64_t bit = start + j;
        // Whole bytes with nothing named are passed at once.
        if ((bit & 7) == 0 && (j & 7) == 0 && named[bit >> 3] == 0 && j + 8 <= count) {
            // Seven here and one from the loop make the eight bits skipped.
            j += 7;
            continue;
        }
        if (((named[bit >> 3] >> (bit & 7)) & 1) != 0 && ((map[j >> 3] >> (j & 7)) & 1) == 0) return false;
    }
    return true;
}

bool ExtUsage::InodeBitmapAgrees(std::uint32_t group, const std::uint8_t* map) const noexcept {
    const std::uint32_t ipg = layout_.inodesPerGroup;
    for (std::uint32_t j = 0; j < ipg; ++j) {
        const std::uint64_t n = std::uint64_t{group} * ipg + j + 1;
        if (n > layout_.inodes) break;
        // Inodes below the first ordinary one are never handed out, whatever their bits say.
        if (n < layout_.firstInode) continue;
        // The gathered bits run over the whole volume while map restarts with each group: at 8192
        // per group, inode 8193 is bit 8192 here and bit 0 of group 1's map.
        if (inodes_.TestBit(static_cast<std::uint32_t>(n - 1)) && ((map[j >> 3] >> (j & 7)) & 1) == 0) return false;
    }
    return true;
}

// The first name only sets a bit; each further one is appended, so memory grows with the extra
// names alone. A failed append is left to noMemory_.
void ExtUsage::CountName(std::uint32_t n) noexcept {
    // Inodes below the first ordinary one (the root among them) have no name but their own dots.
    if (n > layout_.inodes || n < layout_.firstInode || !inodes_.TestBit(n - 1)) {
        damaged_ = true;
        return;
    }
    if (!named_.TestBit(n - 1)) {
        named_.SetBit(n - 1);
    } else {
        Append(again_, againCount_, n);
    }
}

void ExtUsage::ReadEntries(const std::uint8_t* block) noexcept {
    const std::uint32_t b = layout_.blockSize;
    for (std::uint32_t off = 0; off < b && !damaged_;) {
        const std::uint8_t* e = block + off;
        // A header that would cross the block's end reads as length 0 and fails the test below.
        // That test also rules out a record too short to advance the loop, and keeps the name
        // inside its record: 5 bytes need 13, so a 12-byte record is damage.
        const std::uint32_t length = off + 8 <= b ? LoadLe16(e + 4) : 0;
        const std::uint32_t nameLength = off + 8 <= b ? e[6] : 0;
        if (length < 8 || (length & 3) != 0 || length > b - off || nameLength + 8 > length) {
            damaged_ = true;
            return;
        }
        const bool dots = (nameLength == 1 && e[8] == '.') || (nameLength == 2 && e[8] == '.' && e[9] == '.');
        // Unused records count no name but are still stepped over by their length.
        if (LoadLe32(e) != 0 && nameLength != 0 && !dots) CountName(LoadLe32(e));
        off += length;
    }
}

// Reuses the table buffer and relies on the finished inode, directory and link records, so it must
// follow the last ClaimInodeTable.
VexlStatus ExtUsage::CheckNames() noexcept {
    if (noMemory_) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    std::uint32_t* blocks = dirBlocks_.data();
    std::sort(blocks, blocks + dirBlockCount_);
    const std::uint32_t b = layout_.blockSize;
    // Blocks that follow each other are read together.
    for (std::size_t i = 0; i < dirBlockCount_ && !damaged_;) {
        // Blocks 50, 51, 52 and 90 become a read of three and a read of one; a run never exceeds
        // the buffer.
        std::uint32_t n = 1;
        while (i + n < dirBlockCount_ && n < chunkBlocks_ && blocks[i + n] == blocks[i] + n) ++n;
        std::uint64_t where = blocks[i];
        const VexlStatus st = volume_->ReadBlocks(where, chunk_.data(), n);
        if (st != VEXL_SUCCESS) return st;
        for (std::uint32_t k = 0; k < n && !damaged_; ++k) ReadEntries(chunk_.data() + std::size_t{k} * b);
        i += n;
    }
    // Checked again because a repeat lost while reading entries would make an inode look less
    // often named than it is.
    if (noMemory_) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    // Each inode named more than once: a directory never is, another up to its link count.
    std::uint32_t* again = again_.data();
    std::sort(again, again + againCount_);
    const Links* linked = linked_.data();
    for (std::size_t i = 0; i < againCount_ && !damaged_;) {
        std::size_t j = i;
        while (j < againCount_ && again[j] == again[i]) ++j;
        const std::uint32_t n = again[i];
        const Links* at = std::lower_bound(linked, linked + linkedCount_, n,
                                           [](const Links& l, std::uint32_t v) noexcept { return l.inode < v; });
        // The first name is only in the bitmap, hence the 1: two elements here mean three names,
        // which need a link count of at least 3. Fewer names than links is not treated as damage.
        const std::uint64_t names = j - i + 1;
        if (dirs_.TestBit(n - 1) || at == linked + linkedCount_ || at->inode != n || at->count < names) damaged_ = true;
        i = j;
    }
    return VEXL_SUCCESS;
}

}  // namespace Vexl::inode
