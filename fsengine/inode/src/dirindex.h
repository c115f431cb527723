// An in-memory index of one large directory's names and free room, so that creating many names in it
// costs time linear in their number: a lookup reads only the entries whose folded name hashes alike,
// an insertion only a block with room. The index only points: every entry it names is read and
// checked again, so a position that went stale answers nothing. What it must not miss is a name
// added or room made; the directory code tells it of each.
#pragma once

#include <cstdint>

#include "vexl/driver/Types.h"

namespace Vexl::inode {

class DirIndex {
public:
    DirIndex() noexcept = default;
    DirIndex(const DirIndex&) = delete;
    DirIndex& operator=(const DirIndex&) = delete;

    void Init(MemoryOps* memory) noexcept { memory_ = memory; }
    // Forgets everything (no directory is indexed).
    void Reset() noexcept;
    // Starts indexing directory dir (inode number) of blocks blocks; false without memory.
    bool Begin(std::uint32_t dir, std::uint64_t blocks) noexcept;
    bool Holds(std::uint32_t dir) const noexcept { return dir_ != 0 && dir_ == dir; }

    // The hash a name is filed under: its bytes with ASCII letters folded to lower case.
    static std::uint32_t Hash(const char* name, std::uint32_t length) noexcept;
    // Whether a name can be looked up here: names with bytes above 0x7F may fold with names of
    // another hash, so those are sought by a full scan.
    static bool Indexable(const char* name, std::uint32_t length) noexcept;

    // Files a name at byte position at; false without memory (the index is then reset).
    bool Add(std::uint32_t hash, std::uint64_t at) noexcept;
    // Positions filed under hash, in ascending order; answers how many, or max + 1 when there are more
    // than max (the caller then scans).
    std::uint32_t Find(std::uint32_t hash, std::uint64_t* out, std::uint32_t max) const noexcept;

    // Room of file block f: the largest entry size a new name could take there.
    std::uint32_t Room(std::uint64_t f) const noexcept { return f < blocks_ ? rooms_.data()[f] : 0; }
    std::uint64_t Blocks() const noexcept { return blocks_; }
    // Sets the room of block f, growing the directory's block count to f + 1 when needed.
    bool SetRoom(std::uint64_t f, std::uint32_t room) noexcept;

private:
    struct Slot {
        std::uint64_t at;  // position + 1 (0: empty)
        std::uint32_t hash;
        std::uint32_t pad;
    };
    bool Grow() noexcept;

    MemoryOps* memory_ = nullptr;
    std::uint32_t dir_ = 0;
    Vexl::MemBuffer<Slot> slots_;
    std::uint64_t used_ = 0;
    Vexl::MemBuffer<std::uint32_t> rooms_;
    std::uint64_t blocks_ = 0;
};

}  // namespace Vexl::inode
