// What an open FAT directory has learned about its entries (see fatdirindex.h).
#include "fatdirindex.h"

#include "vexl/driver/Names.h"

namespace Vexl::fat {

// Remembers where names sit in an open FAT directory, so lookups and short-name choice need not
// scan all its entries. Begin sizes two open-addressed hash tables, one for long-name hashes and
// one for 11-byte short fields; AddName and AddShort fill them, and Candidates and HasShort probe
// them. Both tables store an entry's position plus one, so zero marks an empty cell. Beside them,
// a small list keeps the highest numeric tail noted per plain short name, which NoteShortName
// raises by parsing names with ShortNameTail.
u32 ShortNameTail(const u8* e, const u8* field) noexcept {
    u32 baseLen = 8;
    while (baseLen > 0 && field[baseLen - 1] == ' ') --baseLen;
    if (e[8] != field[8] || e[9] != field[9] || e[10] != field[10]) return 0;
    u32 len = 8;
    while (len > 0 && e[len - 1] == ' ') --len;
    u32 tilde = len;
    while (tilde > 0 && e[tilde - 1] >= '0' && e[tilde - 1] <= '9') --tilde;
    // At most six digits are accepted, which keeps 7 - digits below from dropping under one.
    if (tilde == 0 || tilde == len || e[tilde - 1] != '~' || len - tilde > 6) return 0;
    const u32 pos = tilde - 1, digits = len - tilde;
    // The base must be cut exactly as far as the tail requires: with an eight-character base, ~1
    // keeps six characters and ~12 keeps five, while a two-character base is kept whole.
    const u32 keep = baseLen < 7 - digits ? baseLen : 7 - digits;
    if (pos != keep) return 0;
    for (u32 k = 0; k < pos; ++k)
        if (e[k] != field[k]) return 0;
    u32 n = 0;
    for (u32 k = tilde; k < len; ++k) n = n * 10 + u32(e[k] - '0');
    return n;
}

// FNV-1a over whole 16-bit units, upcased first so that names differing only in case get the same
// hash.
u32 FatDirIndex::NameHash(const char16_t* units, u32 length) noexcept {
    u32 h = 2166136261u;
    for (u32 i = 0; i < length; ++i) h = (h ^ u32(UnicodeUpcase(units[i]) & 0xFFFF)) * 16777619u;
    return h;
}

u32 FatDirIndex::FieldHash(const u8* n) noexcept {
    u32 h = 2166136261u;
    for (int i = 0; i < 11; ++i) h = (h ^ n[i]) * 16777619u;
    return h;
}

bool FatDirIndex::IsShortEntry(const u8* e) noexcept {
    const FatDirEntry entry(e);
    return !entry.IsEndMarker() && !entry.IsDeleted() && !entry.IsLongNameSlot() && !entry.IsVolumeLabel();
}

// With known_ false, AddName, AddShort and Candidates all return false until Begin succeeds again.
void FatDirIndex::Forget() noexcept {
    known_ = false;
    names_.Reset();
    shorts_.Reset();
    nameMask_ = nameUsed_ = shortMask_ = shortUsed_ = 0;
    tailCount_ = tailNext_ = 0;
    freeFrom = 0;
}

bool FatDirIndex::Begin(MemoryOps* m, u32 entries) noexcept {
    Forget();
    // Room for twice the entries, up to the limit, keeps the tables at most half full: 100 entries
    // give 256 cells.
    u32 cap = 64;
    while (cap < entries * 2 && cap < (1u << 24)) cap <<= 1;
    if (!names_.Allocate(m, cap) || !shorts_.Allocate(m, cap)) {
        Forget();
        return false;
    }
    nameMask_ = shortMask_ = cap - 1;
    known_ = true;
    return true;
}

// The stored hash lets cells be placed again without reading the directory. If allocation fails,
// the old table is left as it was.
bool FatDirIndex::GrowNames(MemoryOps* m) noexcept {
    MemBuffer<NameSlot> bigger;
    const u32 cap = (nameMask_ + 1) * 2;
    if (!bigger.Allocate(m, cap)) return false;
    for (u32 i = 0; i <= nameMask_; ++i) {
        if (names_[i].slot == 0) continue;
        u32 h = names_[i].hash & (cap - 1);
        while (bigger[h].slot != 0) h = (h + 1) & (cap - 1);
        bigger[h] = names_[i];
    }
    names_ = static_cast<MemBuffer<NameSlot>&&>(bigger);
    nameMask_ = cap - 1;
    return true;
}

bool FatDirIndex::AddName(MemoryOps* m, u32 hash, u32 slot) noexcept {
    if (!known_) return false;
    // Growing before the table passes half full (the 33rd name in 64 cells) guarantees an empty
    // cell, which is what ends every probe loop.
    if ((nameUsed_ + 1) * 2 > nameMask_ + 1 && !GrowNames(m)) return false;
    u32 h = hash & nameMask_;
    while (names_[h].slot != 0) {
        if (names_[h].hash == hash && names_[h].slot == slot + 1) return true;
        h = (h + 1) & nameMask_;
    }
    names_[h] = NameSlot{hash, slot + 1};
    ++nameUsed_;
    return true;
}

// True with a count of zero means no added name has this hash. False means the index cannot
// answer, either because it is not known or because more than cap entries match. Equal hashes do
// not prove equal names, so the results still need comparing.
bool FatDirIndex::Candidates(u32 hash, u32* out, u32 cap, u32* count) const noexcept {
    *count = 0;
    if (!known_) return false;
    for (u32 h = hash & nameMask_; names_[h].slot != 0; h = (h + 1) & nameMask_) {
        if (names_[h].hash != hash) continue;
        if (*count == cap) return false;
        // Kept in ascending order: a lookup answers with the first entry that matches.
        u32 at = (*count)++;
        const u32 slot = names_[h].slot - 1;
        while (at > 0 && out[at - 1] > slot) {
            out[at] = out[at - 1];
            --at;
        }
        out[at] = slot;
    }
    return true;
}

// Cells hold only positions, so each hash is recomputed from the entry's present bytes; entries
// must therefore be the current directory data.
bool FatDirIndex::GrowShorts(MemoryOps* m, const u8* entries) noexcept {
    MemBuffer<u32> bigger;
    const u32 cap = (shortMask_ + 1) * 2;
    if (!bigger.Allocate(m, cap)) return false;
    u32 used = 0;
    for (u32 i = 0; i <= shortMask_; ++i) {
        if (shorts_[i] == 0) continue;
        const u8* e = entries + size_t(shorts_[i] - 1) * 32;
        if (!IsShortEntry(e)) continue;  // gone since: a live entry of the name was added on its own
        u32 h = FieldHash(e) & (cap - 1);
        while (bigger[h] != 0) h = (h + 1) & (cap - 1);
        bigger[h] = shorts_[i];
        ++used;
    }
    shorts_ = static_cast<MemBuffer<u32>&&>(bigger);
    shortMask_ = cap - 1;
    // Dropped cells no longer count, so the load is taken afresh.
    shortUsed_ = used;
    return true;
}

// The entry must already be written at position at, because its hash is read from there.
bool FatDirIndex::AddShort(MemoryOps* m, const u8* entries, u32 at) noexcept {
    if (!known_) return false;
    if ((shortUsed_ + 1) * 2 > shortMask_ + 1 && !GrowShorts(m, entries)) return false;
    u32 h = FieldHash(entries + size_t(at) * 32) & shortMask_;
    while (shorts_[h] != 0) {
        if (shorts_[h] == at + 1) return true;
        h = (h + 1) & shortMask_;
    }
    shorts_[h] = at + 1;
    ++shortUsed_;
    return true;
}

// Cells can outlive their entries, so a hit counts only if the position is below count, the entry
// is still a live short one and all 11 bytes match. It does not check known_, so it needs a table
// set up by Begin.
bool FatDirIndex::HasShort(const u8* entries, u32 count, const u8* field) const noexcept {
    for (u32 h = FieldHash(field) & shortMask_; shorts_[h] != 0; h = (h + 1) & shortMask_) {
        const u32 at = shorts_[h] - 1;
        if (at >= count) continue;
        const u8* e = entries + size_t(at) * 32;
        bool same = IsShortEntry(e);
        for (int i = 0; i < 11 && same; ++i) same = e[i] == field[i];
        if (same) return true;
    }
    return false;
}

bool FatDirIndex::Tail(const u8* plain, u32* high) const noexcept {
    for (u32 i = 0; i < tailCount_; ++i) {
        bool same = true;
        for (int k = 0; k < 11 && same; ++k) same = tails_[i].plain[k] == plain[k];
        if (same) {
            *high = tails_[i].high;
            return true;
        }
    }
    return false;
}

void FatDirIndex::SetTail(const u8* plain, u32 high) noexcept {
    // Once the list is full, slots are overwritten in rotation. An existing record for the same
    // plain name is not looked for, so this suits names Tail did not find.
    u32 at = tailCount_ < kTails ? tailCount_++ : (tailNext_++ % kTails);
    for (int k = 0; k < 11; ++k) tails_[at].plain[k] = plain[k];
    tails_[at].high = high;
}

void FatDirIndex::NoteShortName(const u8* field) noexcept {
    // One short name can fit several plain names, such as two long bases sharing their first six
    // characters and extension, so the loop does not stop at the first match.
    for (u32 i = 0; i < tailCount_; ++i) {
        const u32 n = ShortNameTail(field, tails_[i].plain);
        if (n > tails_[i].high) tails_[i].high = n;
    }
}

}  // namespace Vexl::fat
