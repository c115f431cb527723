// What an Ext volume's metadata says is in use: the blocks its group structures and the block maps of
// its live inodes name, and the live inodes. Gathered once, before a write mount first allocates, from
// the descriptors, inode tables and indirect blocks only (never file data), and held against the
// allocation bitmaps: a block or inode in use that a bitmap shows free, or a block named twice, is
// damage that a write must not build on. The directory entries are held against the inodes as well:
// an entry naming an inode that is not in use, a directory named twice, or any other inode named more
// often than its link count says is damage too (a release would free what another name still holds).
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
        : volume_(volume),
          memory_(memory),
          layout_(layout),
          blocks_(memory),
          inodes_(memory),
          dirs_(memory),
          named_(memory) {}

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
    // Once every inode table is read: reads the directories' blocks and holds their entries against
    // the inodes.
    VexlStatus CheckNames() noexcept;
    bool Damaged() const noexcept { return damaged_; }

private:
    // One block named by one holder: outside the volume, or named before, is damage.
    void Claim(std::uint64_t block) noexcept;
    VexlStatus ClaimInode(std::uint32_t n, const std::uint8_t* raw) noexcept;
    // An indirect block of the given height (1: it holds data-block pointers) and what it names; base
    // is the file block its first pointer stands for.
    VexlStatus ClaimTree(std::uint64_t block, std::uint32_t height, std::uint64_t base) noexcept;
    // File block index of the inode being claimed at device block: a directory's blocks are kept.
    bool ClaimData(std::uint64_t block, std::uint64_t index) noexcept;
    void ReadEntries(const std::uint8_t* block) noexcept;
    void CountName(std::uint32_t n) noexcept;
    // Appends to a buffer grown by doubling; false when memory runs out.
    template <class T>
    bool Append(Vexl::MemBuffer<T>& buffer, std::size_t& count, const T& value) noexcept;

    struct Links {
        std::uint32_t inode;
        std::uint32_t count;
    };

    InodeVolumeBase* volume_;
    MemoryOps* memory_;
    ExtLayout layout_;
    Bitmap blocks_;  // bit (block - first data block)
    Bitmap inodes_;  // bit (inode - 1)
    Bitmap dirs_;    // live directories, bit (inode - 1)
    Bitmap named_;   // inodes an entry names
    Vexl::MemBuffer<std::uint32_t> dirBlocks_;  // every directory block below its directory's size
    std::size_t dirBlockCount_ = 0;
    Vexl::MemBuffer<Links> linked_;  // other inodes of more than one link, ascending
    std::size_t linkedCount_ = 0;
    Vexl::MemBuffer<std::uint32_t> again_;  // inodes named once more, one element per further name
    std::size_t againCount_ = 0;
    std::uint64_t dirLimit_ = 0;  // blocks of the directory being claimed (0: not a directory)
    bool noMemory_ = false;
    // One buffer per indirect level, so a walk reads each indirect block once.
    Vexl::MemBuffer<std::uint8_t> levels_[3];
    Vexl::MemBuffer<std::uint8_t> chunk_;  // inode-table blocks
    std::uint32_t chunkBlocks_ = 1;
    bool damaged_ = false;
};

}  // namespace Vexl::inode
