// Ext usage gathered from the metadata, to check the allocation bitmaps against before a first write.
#include "extusage.h"

#include "base/ByteOrder.h"

namespace {
constexpr char kModule[] = "inode\\extusage";

constexpr std::uint32_t kMode = 0;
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

VexlStatus ExtUsage::Start() noexcept {
    const std::uint32_t b = layout_.blockSize;
    for (auto& level : levels_) {
        if (!level.Allocate(memory_, b)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    }
    chunkBlocks_ = b < kTableBytes ? kTableBytes / b : 1;
    if (!chunk_.Allocate(memory_, std::size_t{chunkBlocks_} * b)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    if (!blocks_.Reset(layout_.blocks - layout_.firstData, false) || !inodes_.Reset(layout_.inodes, false)) {
        return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    }
    return VEXL_SUCCESS;
}

void ExtUsage::Claim(std::uint64_t block) noexcept {
    if (block < layout_.firstData || block >= layout_.blocks) {
        damaged_ = true;
        return;
    }
    const std::uint32_t bit = static_cast<std::uint32_t>(block - layout_.firstData);
    if (blocks_.TestBit(bit)) damaged_ = true;
    blocks_.SetBit(bit);
}

void ExtUsage::ClaimRange(std::uint64_t first, std::uint64_t count) noexcept {
    for (std::uint64_t i = 0; i < count && !damaged_; ++i) Claim(first + i);
}

VexlStatus ExtUsage::ClaimTree(std::uint64_t block, std::uint32_t height) noexcept {
    Claim(block);
    if (damaged_) return VEXL_SUCCESS;
    std::uint8_t* buf = levels_[height - 1].data();
    std::uint64_t where = block;
    VexlStatus st = volume_->ReadBlocks(where, buf, 1);
    if (st != VEXL_SUCCESS) return st;
    for (std::uint32_t i = 0; i < layout_.blockSize / 4 && !damaged_; ++i) {
        const std::uint32_t child = LoadLe32(buf + 4 * i);
        if (child == 0) continue;
        if (height == 1) {
            Claim(child);
        } else if ((st = ClaimTree(child, height - 1)) != VEXL_SUCCESS) {
            return st;
        }
    }
    return VEXL_SUCCESS;
}

VexlStatus ExtUsage::ClaimInode(std::uint32_t n, const std::uint8_t* raw) noexcept {
    const std::uint16_t mode = LoadLe16(raw + kMode);
    // Linked, or given a type and never deleted: what the allocator takes for a live inode.
    const bool live = LoadLe16(raw + kLinks) != 0 || (mode != 0 && LoadLe32(raw + kDeleteTime) == 0);
    if (live) inodes_.SetBit(n - 1);
    // The bad-block inode names blocks without being linked.
    if (!live && n != 1) return VEXL_SUCCESS;
    const std::uint32_t attr = LoadLe32(raw + kAttrBlock);
    if (attr != 0) {
        // An attribute block may be shared by many inodes.
        if (attr < layout_.firstData || attr >= layout_.blocks) {
            damaged_ = true;
            return VEXL_SUCCESS;
        }
        blocks_.SetBit(attr - layout_.firstData);
    }
    if (n == kResizeInode && layout_.resizeInode) {
        // Its other blocks are the descriptor reserve, claimed with each group's structures.
        if (LoadLe32(raw + kPointers + 4 * 13) != 0) Claim(LoadLe32(raw + kPointers + 4 * 13));
        return VEXL_SUCCESS;
    }
    const std::uint16_t type = mode & kTypeMask;
    // Device and pipe inodes keep no blocks; a short link keeps its text in the pointers.
    if (mode != 0 && type != kTypeDir && type != kTypeFile && type != kTypeLink) return VEXL_SUCCESS;
    const std::uint32_t attrSectors = attr != 0 ? layout_.blockSize / 512 : 0;
    if (type == kTypeLink && LoadLe32(raw + kSectors) == attrSectors) return VEXL_SUCCESS;
    // The pointers are copied first: the walk below reads through buffers of its own.
    std::uint32_t pointers[kDirect + 3];
    for (std::uint32_t i = 0; i < kDirect + 3; ++i) pointers[i] = LoadLe32(raw + kPointers + 4 * i);
    for (std::uint32_t i = 0; i < kDirect && !damaged_; ++i) {
        if (pointers[i] != 0) Claim(pointers[i]);
    }
    for (std::uint32_t h = 1; h <= 3 && !damaged_; ++h) {
        if (pointers[kDirect + h - 1] == 0) continue;
        if (const VexlStatus st = ClaimTree(pointers[kDirect + h - 1], h); st != VEXL_SUCCESS) return st;
    }
    return VEXL_SUCCESS;
}

VexlStatus ExtUsage::ClaimInodeTable(std::uint32_t group, std::uint64_t table, CachedInode cached,
                                     void* context) noexcept {
    const std::uint32_t b = layout_.blockSize, size = layout_.inodeSize;
    const std::uint64_t tableBlocks = (std::uint64_t{layout_.inodesPerGroup} * size + b - 1) / b;
    if (table < layout_.firstData || table + tableBlocks > layout_.blocks) {
        damaged_ = true;
        return VEXL_SUCCESS;
    }
    const std::uint32_t first = group * layout_.inodesPerGroup + 1;
    std::uint32_t index = 0;
    for (std::uint64_t at = 0; at < tableBlocks && !damaged_; at += chunkBlocks_) {
        const std::uint32_t count =
            static_cast<std::uint32_t>(tableBlocks - at < chunkBlocks_ ? tableBlocks - at : chunkBlocks_);
        std::uint64_t where = table + at;
        VexlStatus st = volume_->ReadBlocks(where, chunk_.data(), count);
        if (st != VEXL_SUCCESS) return st;
        for (std::uint32_t off = 0; off + size <= count * b && index < layout_.inodesPerGroup && !damaged_;
             off += size, ++index) {
            const std::uint64_t n = std::uint64_t{first} + index;
            if (n > layout_.inodes) return VEXL_SUCCESS;
            const std::uint8_t* changed = cached != nullptr ? cached(context, static_cast<std::uint32_t>(n)) : nullptr;
            st = ClaimInode(static_cast<std::uint32_t>(n), changed != nullptr ? changed : chunk_.data() + off);
            if (st != VEXL_SUCCESS) return st;
        }
    }
    return VEXL_SUCCESS;
}

bool ExtUsage::BlockBitmapAgrees(std::uint32_t group, const std::uint8_t* map) const noexcept {
    const std::uint64_t start = std::uint64_t{group} * layout_.blocksPerGroup;
    const std::uint64_t total = layout_.blocks - layout_.firstData;
    const std::uint64_t count = total - start < layout_.blocksPerGroup ? total - start : layout_.blocksPerGroup;
    const std::uint8_t* named = blocks_.Data();
    for (std::uint32_t j = 0; j < count; ++j) {
        const std::uint64_t bit = start + j;
        // Whole bytes with nothing named are passed at once.
        if ((bit & 7) == 0 && (j & 7) == 0 && named[bit >> 3] == 0 && j + 8 <= count) {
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
        if (inodes_.TestBit(static_cast<std::uint32_t>(n - 1)) && ((map[j >> 3] >> (j & 7)) & 1) == 0) return false;
    }
    return true;
}

}  // namespace Vexl::inode
