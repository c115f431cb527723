// Process-wide table that maps 32-bit tokens to live objects.
//
// On-disk and wire records of this system keep 32-bit fields where the original stored a pointer or a
// masked pointer handle. On a 64-bit build such a field holds a token from this table instead: 0 stays
// null, and a token that was never issued, was released, or names an object of another kind is
// refused (Lookup answers null), so a stale or forged handle can never reach freed memory.
//
// Header-only and free of the engine's allocators on purpose: it is shared by the engine, the optical
// library and the programs, and it is the one process-wide structure they have.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace kit {

class TokenTable {
public:
    // Kinds keep handles of different object types apart; 0 is never a valid kind.
    using Kind = std::uint16_t;

    static TokenTable& Instance() noexcept {
        static TokenTable table;
        return table;
    }

    // Issues a token for obj (not null). Answers 0 when the table is full or allocation fails.
    std::uint32_t Issue(void* obj, Kind kind) noexcept {
        if (obj == nullptr || kind == 0) return 0;
        std::lock_guard<std::mutex> lock(mutex_);
        std::uint32_t index;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
        } else {
            if (slots_.size() >= kMaxSlots) return 0;
            try {
                slots_.push_back(Slot{});
                free_.reserve(slots_.size());
            } catch (...) {
                return 0;
            }
            index = static_cast<std::uint32_t>(slots_.size() - 1);
        }
        Slot& s = slots_[index];
        s.obj = obj;
        s.kind = kind;
        return Encode(index, s.generation);
    }

    // Answers the object of a live token of this kind, else null.
    void* Lookup(std::uint32_t token, Kind kind) const noexcept {
        std::uint32_t index;
        std::uint32_t gen;
        if (!Decode(token, index, gen)) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        if (index >= slots_.size()) return nullptr;
        const Slot& s = slots_[index];
        if (s.obj == nullptr || s.generation != gen || s.kind != kind) return nullptr;
        return s.obj;
    }

    template <class T>
    T* LookupAs(std::uint32_t token, Kind kind) const noexcept {
        return static_cast<T*>(Lookup(token, kind));
    }

    // Ends a token; answers false for a token that is not live or of another kind.
    bool Release(std::uint32_t token, Kind kind) noexcept {
        std::uint32_t index;
        std::uint32_t gen;
        if (!Decode(token, index, gen)) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (index >= slots_.size()) return false;
        Slot& s = slots_[index];
        if (s.obj == nullptr || s.generation != gen || s.kind != kind) return false;
        s.obj = nullptr;
        s.kind = 0;
        s.generation = (s.generation + 1) & kGenMask;
        free_.push_back(index);  // reserved in Issue, cannot throw
        return true;
    }

private:
    static constexpr std::uint32_t kIndexBits = 20;
    static constexpr std::uint32_t kMaxSlots = (1u << kIndexBits) - 1;
    static constexpr std::uint32_t kGenMask = (1u << (32 - kIndexBits)) - 1;

    struct Slot {
        void* obj = nullptr;
        Kind kind = 0;
        std::uint32_t generation = 0;
    };

    static std::uint32_t Encode(std::uint32_t index, std::uint32_t gen) noexcept {
        return (gen << kIndexBits) | (index + 1);
    }
    static bool Decode(std::uint32_t token, std::uint32_t& index, std::uint32_t& gen) noexcept {
        std::uint32_t low = token & ((1u << kIndexBits) - 1);
        if (low == 0) return false;
        index = low - 1;
        gen = token >> kIndexBits;
        return true;
    }

    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
};

}  // namespace kit
