// The name and room index of one large directory.
#include "dirindex.h"

namespace Vexl::inode {

// With dir_ at 0 the index is off: Find answers 0, while Add and SetRoom do nothing and report
// success. memory_ is kept, so Begin can follow.
void DirIndex::Reset() noexcept {
    dir_ = 0;
    used_ = 0;
    blocks_ = 0;
    slots_.Reset();
    rooms_.Reset();
}

bool DirIndex::Begin(std::uint32_t dir, std::uint64_t blocks) noexcept {
    Reset();
    std::uint64_t capacity = 16;
    while (capacity < blocks) capacity *= 2;
    // The slot count must be a power of two, because probing wraps with size - 1 as a mask. Fresh
    // slots must read as zero, which marks them empty.
    if (!slots_.Allocate(memory_, 1024) || !rooms_.Allocate(memory_, capacity)) {
        Reset();
        return false;
    }
    blocks_ = blocks;
    // Set only once both tables exist, so Holds can't answer true for a half-made index.
    dir_ = dir;
    return true;
}

// This is 32-bit FNV-1a, whose multiplication is meant to wrap. "README" and "readme" get the same
// value.
std::uint32_t DirIndex::Hash(const char* name, std::uint32_t length) noexcept {
    std::uint32_t h = 2166136261u;
    for (std::uint32_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
        h = (h ^ c) * 16777619u;
    }
    return h;
}

bool DirIndex::Indexable(const char* name, std::uint32_t length) noexcept {
    for (std::uint32_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(name[i]) >= 0x80) return false;
    }
    return true;
}

// Slots are filed anew because the mask changes: hash 1029 starts at slot 5 of 1024 but at slot
// 1029 of 2048. On failure the old table is untouched.
bool DirIndex::Grow() noexcept {
    Vexl::MemBuffer<Slot> bigger;
    if (!bigger.Allocate(memory_, slots_.size() * 2)) return false;
    const std::size_t mask = bigger.size() - 1;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const Slot& s = slots_.data()[i];
        if (s.at == 0) continue;
        std::size_t k = s.hash & mask;
        while (bigger.data()[k].at != 0) k = (k + 1) & mask;
        bigger.data()[k] = s;
    }
    slots_ = static_cast<Vexl::MemBuffer<Slot>&&>(bigger);
    return true;
}

bool DirIndex::Add(std::uint32_t hash, std::uint64_t at) noexcept {
    if (dir_ == 0) return true;
    // At most half the slots are used, so every probe meets an empty one and ends. With 1024 slots
    // the 513th entry doubles the table.
    if ((used_ + 1) * 2 > slots_.size() && !Grow()) {
        Reset();
        return false;
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t k = hash & mask;
    while (slots_.data()[k].at != 0) {
        // The same name filed again at the same place adds nothing.
        if (slots_.data()[k].at == at + 1 && slots_.data()[k].hash == hash) return true;
        k = (k + 1) & mask;
    }
    // Storing at + 1 keeps position 0 apart from an empty slot.
    slots_.data()[k] = Slot{at + 1, hash, 0};
    ++used_;
    return true;
}

std::uint32_t DirIndex::Find(std::uint32_t hash, std::uint64_t* out, std::uint32_t max) const noexcept {
    if (dir_ == 0) return 0;
    const std::size_t mask = slots_.size() - 1;
    std::uint32_t n = 0;
    for (std::size_t k = hash & mask; slots_.data()[k].at != 0; k = (k + 1) & mask) {
        if (slots_.data()[k].hash != hash) continue;
        if (n == max) return max + 1;
        // Kept in ascending order: the first of several matches in the directory's order wins.
        std::uint32_t i = n++;
        // With 24 and 96 held, a new 60 moves 96 up and takes its place.
        for (; i > 0 && out[i - 1] > slots_.data()[k].at - 1; --i) out[i] = out[i - 1];
        out[i] = slots_.data()[k].at - 1;
    }
    return n;
}

bool DirIndex::SetRoom(std::uint64_t f, std::uint32_t room) noexcept {
    if (dir_ == 0) return true;
    if (f >= rooms_.size()) {
        Vexl::MemBuffer<std::uint32_t> bigger;
        std::uint64_t capacity = rooms_.size() * 2;
        while (capacity <= f) capacity *= 2;
        if (!bigger.Allocate(memory_, capacity)) {
            Reset();
            return false;
        }
        // Only the first blocks_ entries have been in use, so no more are carried over.
        for (std::uint64_t i = 0; i < blocks_; ++i) bigger.data()[i] = rooms_.data()[i];
        rooms_ = static_cast<Vexl::MemBuffer<std::uint32_t>&&>(bigger);
    }
    rooms_.data()[f] = room;
    if (f >= blocks_) blocks_ = f + 1;
    return true;
}

}  // namespace Vexl::inode
