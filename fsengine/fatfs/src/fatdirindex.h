// What an open FAT directory has learned about its entries, so that a create or a lookup does not
// scan the whole directory again: the names present (by the hash of their upper-case UTF-16 form),
// the short names present, the highest ~N tails of the short-name stems tried, and where free slots
// may start.
//
// The name table only narrows the search: it may keep entries that have gone (every candidate is
// decoded and compared again), but it holds every entry a scan would find, so a name it does not
// hold is not in the directory. The short-name table answers exactly: a hit counts only when the
// entry it points to still is a short entry of that name.
#pragma once

#include "fatdisk.h"
#include "vexl/driver/Types.h"

namespace Vexl::fat {

// The ~N of a short entry's name when it is a numbered form of the tailless 11-byte field (same
// extension, the prefix that the tail's length leaves); 0 otherwise.
u32 ShortNameTail(const u8* entry, const u8* field) noexcept;

class FatDirIndex {
public:
    // Hash of a name as lookups compare it: UTF-16 units, each upper-cased.
    static u32 NameHash(const char16_t* units, u32 length) noexcept;

    bool Known() const noexcept { return known_; }
    // Drops everything learned: the next lookup or create learns again.
    void Forget() noexcept;
    // Starts learning: empty tables sized for about `entries` entries.
    bool Begin(MemoryOps* m, u32 entries) noexcept;

    // Names: an entry starting at `slot` carries a name of this hash.
    bool AddName(MemoryOps* m, u32 hash, u32 slot) noexcept;
    // The starting slots recorded under the hash, ascending, at most `cap`; false when there were more.
    bool Candidates(u32 hash, u32* out, u32 cap, u32* count) const noexcept;

    // Short names: the short entry at index `at` of the directory's entries.
    bool AddShort(MemoryOps* m, const u8* entries, u32 at) noexcept;
    bool HasShort(const u8* entries, u32 count, const u8* field) const noexcept;

    // Highest ~N tails per tailless stem, kept up to date as entries are made; a deletion forgets them.
    bool Tail(const u8* plain, u32* high) const noexcept;
    void SetTail(const u8* plain, u32 high) noexcept;
    void NoteShortName(const u8* field) noexcept;
    void ForgetTails() noexcept { tailCount_ = 0; }

    // Every entry below this index is in use: a search for free slots starts here.
    u32 freeFrom = 0;

private:
    struct NameSlot {
        u32 hash;
        u32 slot;  // entry index + 1, 0 = empty
    };
    static constexpr u32 kTails = 8;
    struct TailStem {
        u8 plain[11];
        u32 high;
    };
    bool GrowNames(MemoryOps* m) noexcept;
    bool GrowShorts(MemoryOps* m, const u8* entries) noexcept;
    static u32 FieldHash(const u8* n) noexcept;
    static bool IsShortEntry(const u8* e) noexcept;

    bool known_ = false;
    MemBuffer<NameSlot> names_;
    u32 nameMask_ = 0, nameUsed_ = 0;
    MemBuffer<u32> shorts_;  // entry index + 1, 0 = empty
    u32 shortMask_ = 0, shortUsed_ = 0;
    TailStem tails_[kTails] = {};
    u32 tailCount_ = 0, tailNext_ = 0;
};

}  // namespace Vexl::fat
