// What an Ext volume's metadata says is in use: the blocks its group structures and the block maps of
// its live inodes name, and the live inodes. Gathered once, before a write mount first allocates, from
// the descriptors, inode tables and indirect blocks only (never file data), and held against the
// allocation bitmaps: a block or inode in use that a bitmap shows free, or a block named twice, is
// damage that a write must not build on.
#pragma once

#include <cstdint>

#include "inode.h"
#include "vexl/driver/Bitmap.h"

namespace Vexl::inode {

struct ExtLayout {
    std::uint32_t blocks;
    std::uint32_t firstData;
    std::uint32_t blocksPerGroup;
    std::uint32_t groups;
    std::uint32_t inodes;
    std::uint32_t inodesPerGroup;
    std::uint32_t inodeSize;
    std::uint32_t firstInode;
    std::uint32_t blockSize;
    // The resize inode (7) holds the reserved descriptor blocks through its double-indirect block.
    bool resizeInode;
};

class ExtUsage {
public:
    ExtUsage(InodeVolumeBase* volume, MemoryOps* memory, const ExtLayout& layout) noexcept
        : volume_(volume), memory_(memory), layout_(layout), blocks_(memory), inodes_(memory) {}

    // VEXL_ERR_NO_MEMORY when the maps cannot be had.
    VexlStatus Start() noexcept;
    // Blocks of a group's own structures (super-block copy, descriptors, bitmaps, inode table).
    void ClaimRange(std::uint64_t first, std::uint64_t count) noexcept;
    // The inode as changed in memory and not yet written (null: the table's copy holds).
    using CachedInode = const std::uint8_t* (*)(void* context, std::uint32_t n) noexcept;
    // Reads the group's inode table from block table: its live inodes and every block they name.
    VexlStatus ClaimInodeTable(std::uint32_t group, std::uint64_t table, CachedInode cached, void* context) noexcept;
    // Whether the group's block (inode) bitmap marks used everything found in use in the group.
    bool BlockBitmapAgrees(std::uint32_t group, const std::uint8_t* map) const noexcept;
    bool InodeBitmapAgrees(std::uint32_t group, const std::uint8_t* map) const noexcept;
    bool Damaged() const noexcept { return damaged_; }

private:
    // One block named by one holder: outside the volume, or named before, is damage.
    void Claim(std::uint64_t block) noexcept;
    VexlStatus ClaimInode(std::uint32_t n, const std::uint8_t* raw) noexcept;
    // An indirect block of the given height (1: it holds data-block pointers) and what it names.
    VexlStatus ClaimTree(std::uint64_t block, std::uint32_t height) noexcept;

    InodeVolumeBase* volume_;
    MemoryOps* memory_;
    ExtLayout layout_;
    Bitmap blocks_;  // bit (block - first data block)
    Bitmap inodes_;  // bit (inode - 1)
    // One buffer per indirect level, so a walk reads each indirect block once.
    Vexl::MemBuffer<std::uint8_t> levels_[3];
    Vexl::MemBuffer<std::uint8_t> chunk_;  // inode-table blocks
    std::uint32_t chunkBlocks_ = 1;
    bool damaged_ = false;
};

}  // namespace Vexl::inode
