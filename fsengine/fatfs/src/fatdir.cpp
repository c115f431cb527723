// FAT directories: entry decoding, lookup, enumeration, creation with long and 8.3 names, deletion
// of subtrees, renaming and moving.
#include "fat.h"

#include "vexl/driver/Names.h"
#include "vexl/TimeConv.h"

using namespace Vexl::fat;
using Vexl::Lcn;
using Vexl::MemBuffer;
using Vexl::Vcn;

namespace {
const char kModule[] = "fatfs\\fatdir";
// Load refuses a larger chain and Grow refuses to pass this size, so an entry index fits easily in
// the u32 and i32_t values used for slots.
constexpr u32 kMaxDirBytes = 2u << 20;  // 65536 entries, the FAT limit
// Bounds the recursion of DeleteEntry, which goes one call deeper for each level of subdirectory.
constexpr u32 kMaxDepth = 1000;

// The index is not checked here: the caller must keep i below count_.
inline u8* EntryAt(u8* base, u32 i) { return base + size_t(i) * 32; }

u16 Upcase16(u16 c) { return u16(UnicodeUpcase(c)); }

bool HasWildcard(NameType type, const void* name, u32 len) {
    for (u32 i = 0; i < len; ++i) {
        u32 c = type == VEXL_NAME_UTF16 ? static_cast<const char16_t*>(name)[i] : static_cast<const u8*>(name)[i];
        if (c == '*' || c == '?') return true;
    }
    return false;
}


}  // namespace

// Packs the FAT date into the high 16 bits and the time into the low 16. CreateEntry takes the
// halves apart again with stamp >> 16 and u16(stamp).
u32 FatDir::CurrentFatTime() const noexcept {
    u16 t = 0, d = 0x21;
    NtTimeToFat(LocalNow(Vol()->Time()), &t, &d);
    return (u32(d) << 16) | t;
}

// ---------------------------------------------------------------------------------------------
// Enumerator

FatNameMatcher::FatNameMatcher(FatDir* dir, FatVolume* v) noexcept : FsFind(dir), vol_(v) {
    // counted_ remembers that this matcher was added to openFinds, so the destructor takes away
    // exactly what was added, and nothing when there was no volume.
    if (vol_) {
        ++vol_->openFinds;
        counted_ = true;
    }
}

FatNameMatcher::~FatNameMatcher() {
    if (counted_) --vol_->openFinds;
}

// Length counts characters, not bytes, so UTF-16 copies length * 2 bytes. A lone * sets all_ and
// stores no text. Any other pattern is kept in the encoding it came in, and Prepare makes the
// second form at the first comparison.
VexlStatus FatNameMatcher::SetPattern(NameType type, const void* pattern, u32 length) noexcept {
    if (!pattern) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (length == 1 && ((type == VEXL_NAME_8BIT && *static_cast<const char*>(pattern) == '*') ||
                        (type == VEXL_NAME_UTF16 && *static_cast<const char16_t*>(pattern) == u'*'))) {
        all_ = true;
        return VEXL_SUCCESS;
    }
    MemoryOps* m = vol_->Memory();
    if (type == VEXL_NAME_8BIT) {
        if (!p8_.Allocate(m, size_t(length) + 1)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
        m->Copy(p8_.data(), pattern, length);
        len8_ = length;
    } else if (type == VEXL_NAME_UTF16) {
        if (!p16_.Allocate(m, size_t(length) + 1)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
        m->Copy(p16_.data(), pattern, size_t(length) * 2);
        len16_ = length;
    } else {
        return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    }
    return VEXL_SUCCESS;
}

// Fills in whichever of the two encodings is missing, so that Match can hand the host a pattern in
// the same encoding as the name. Once both buffers exist, further calls do no work. The tests look
// at the buffers and not at the lengths, because a pattern of length 0 still allocates one
// element.
VexlStatus FatNameMatcher::Prepare(StringOps* strings) noexcept {
    MemoryOps* mem = vol_->Memory();
    if (p16_.empty() && !p8_.empty()) {
        // UTF-8 never gives more UTF-16 units than it has bytes. The converter may fill len8_ + 1
        // units, and the extra element keeps the terminator written at p16_[out] inside the
        // buffer.
        if (!p16_.Allocate(mem, size_t(len8_) + 2)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
        u32 out = 0;
        VexlStatus st = strings->Convert(VEXL_NAME_8BIT, p8_.data(), len8_, p16_.data(), len8_ + 1, &out);
        // The host converter goes first and the engine's UTF-8 decoder is the second chance. The
        // pattern is given up when both fail.
        if (st != VEXL_SUCCESS && !Utf8ToUtf16(p8_.data(), len8_, p16_.data(), len8_ + 1, &out))
            return FAT_FAIL(st != VEXL_SUCCESS ? st : VEXL_ERR_BAD_NAME);
        len16_ = out;
        p16_[out] = 0;
    }
    if (p8_.empty() && !p16_.empty()) {
        // One UTF-16 unit needs at most 3 bytes in UTF-8, so 4 per unit plus a terminator is
        // enough. A pattern of 10 units gets 41 bytes.
        if (!p8_.Allocate(mem, size_t(len16_) * 4 + 1)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
        u32 out = 0;
        VexlStatus st = NarrowName(strings, VEXL_NAME_UTF16, p16_.data(), len16_, p8_.data(), len16_ * 4, &out);
        if (st != VEXL_SUCCESS) {
            if (!Utf16ToUtf8(p16_.data(), len16_, p8_.data(), len16_ * 4 + 1, &out)) return FAT_FAIL(st);
            p8_[out] = 0;
        }
        len8_ = out;
    }
    if (p16_.empty()) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    return VEXL_SUCCESS;
}

// Does name match the matcher's pattern? Exact names (no wildcard) are compared by the engine itself,
// ignoring case as FAT does; patterns go to the host, and a host that cannot compare falls back to
// the engine's comparison too.
VexlStatus FatNameMatcher::Match(StringOps* strings, NameType type, const void* name, u32 length, bool* match) noexcept {
    *match = false;
    // The all_ test must come before Prepare, which would fail for a matcher that has no pattern
    // text.
    if (all_) {
        *match = true;
        return VEXL_SUCCESS;
    }
    VexlStatus prepared = Prepare(strings);
    if (prepared != VEXL_SUCCESS) return prepared;
    bool wild = HasWildcard(VEXL_NAME_UTF16, p16_.data(), len16_);
    if (wild) {
        // NameCompare takes one type for both strings and no lengths, so the pattern must be in
        // the encoding of the name.
        const void* pat = type == VEXL_NAME_UTF16 ? static_cast<const void*>(p16_.data())
                                                  : static_cast<const void*>(p8_.data());
        VexlStatus r = strings->NameCompare(type, name, pat, 0);
        // Any answer other than not implemented is final: 0 is a match and everything else is no
        // match. A host error is therefore read as no match and does not end the scan.
        if (r != VEXL_ERR_NOT_IMPLEMENTED) {
            *match = r == 0;
            return VEXL_SUCCESS;
        }
    }
    // Engine comparison, in UTF-16, ignoring case.
    char16_t buf[260];
    const char16_t* w;
    u32 wl;
    if (type == VEXL_NAME_UTF16) {
        w = static_cast<const char16_t*>(name);
        wl = length;
    } else {
        // UTF-8 spends 1 to 3 bytes on a UTF-16 unit: most names fail on length alone.
        if (length < len16_ || length > 3 * len16_) return VEXL_SUCCESS;
        // With a pattern of 5 units, names of 5 to 15 bytes get this far. A name that does not
        // convert or does not fit in 260 units counts as different, not as an error, so one odd
        // entry cannot stop a scan.
        if (!Utf8ToUtf16(static_cast<const char*>(name), length, buf, 260, &wl)) return VEXL_SUCCESS;
        w = buf;
    }
    // Folding works unit by unit and never changes the length, so names of different length cannot
    // be equal. The loop folds a pair only where the raw units differ.
    if (wl != len16_) return VEXL_SUCCESS;
    for (u32 i = 0; i < wl; ++i)
        if (w[i] != p16_[i] && Upcase16(w[i]) != Upcase16(p16_[i])) return VEXL_SUCCESS;
    *match = true;
    return VEXL_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Directory object

FatDir::FatDir(FatVolume* v) noexcept : FsDir(v) {
    ++v->openDirs;
    runs_ = RunList::New(memory_, kRunHint);
}

// Flush must come first, because it reads entries_ and uses runs_ to find the clusters. It gets 0,
// since any nonzero low byte would make it delete this object a second time. A failed write has no
// caller to return to here, but Flush notes it on the volume.
FatDir::~FatDir() {
    Flush(0);
    entries_.Reset();
    delete runs_;
    --Vol()->openDirs;
}

// Clears the sibling links without repairing the neighbours, so the node must already be out of
// its old list. Rename unlinks it first and calls LinkOpenChild on the target afterwards.
void FatDir::Rebind(FatDir* parent, u32 slotIndex, u32 slotCount) noexcept {
    next_ = prev_ = nullptr;
    parent_ = parent;
    slotIndex_ = slotIndex;
    slotCount_ = slotCount;
}

// Reads the whole directory into entries_, where all other methods work on it. A null rec means
// the root, and otherwise rec gives the first cluster and the slots the directory takes in its
// parent. On failure the object is only partly set up, and the caller has to drop it.
VexlStatus FatDir::Load(FatDir* parent, const Record* rec) noexcept {
    FatVolume* v = Vol();
    if (!runs_) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus st;
    if (!rec) {
        isRoot_ = true;
        first_ = v->GetRootCluster();
        st = Open(nullptr, VEXL_NAME_8BIT, "/", VEXL_NODE_DIR, 1, VEXL_NAME_8BIT, "/", 1);
    } else {
        first_ = rec->firstCluster;
        slotIndex_ = rec->firstSlot;
        slotCount_ = rec->slotCount;
        st = OpenNodeFromRecord(this, parent, rec, VEXL_NODE_DIR);
    }
    if (st != VEXL_SUCCESS) return FAT_FAIL(st);
    // The fixed root area has no cluster chain, so runs_ and last_ are not filled for it. The
    // isRoot_ test keeps a damaged subdirectory entry that names cluster 0 from being loaded as
    // the root.
    if (first_ == 0 && isRoot_ && v->Kind() != FatKind::Fat32) {
        st = v->ReadRootArea(&entries_, &count_);
        return st != VEXL_SUCCESS ? FAT_FAIL(st) : st;
    }
    if (!v->IsValidCluster(first_)) return FAT_FAIL(VEXL_ERR_CORRUPT);
    u32 n;
    // Walking the chain gives its length and also its last cluster, which Grow later extends. The
    // product is formed in 64 bits so that a huge n cannot wrap under the limit. With 4096-byte
    // clusters the limit is 512 clusters, and each cluster gives 128 entries.
    st = v->ChainLength(first_, &n, &last_);
    if (st != VEXL_SUCCESS) return FAT_FAIL(st);
    if (n == 0 || u64(n) * v->ClusterSize() > kMaxDirBytes) return FAT_FAIL(VEXL_ERR_CORRUPT);
    u32 bytes = n * v->ClusterSize();
    if (!entries_.Allocate(memory_, bytes)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    count_ = bytes / 32;
    // The run list starts with the directory's first cluster mapped to first_, and ReadWriteChain
    // gets it together with the start of the chain.
    if (!runs_->AddRange(Vcn(0), Lcn(first_), 1)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    u32 done = 0;
    st = v->ReadWriteChain(runs_, Lcn(first_), 0, bytes, entries_.data(), false, &done);
    if (st != VEXL_SUCCESS) return FAT_FAIL(st);
    // A short read is an error, because lookups would miss the entries not read and a later flush
    // could write the unread part back.
    if (done != bytes) return FAT_FAIL(VEXL_ERR_READ_FAILED);
    return VEXL_SUCCESS;
}

// Writes the changed range back, and with a nonzero low byte in release also destroys the object.
// After such a call the pointer is dead, whatever status comes back.
VexlStatus FatDir::Flush(u32 release) noexcept {
    VexlStatus st = VEXL_SUCCESS;
    if (changed_ && !entries_.empty()) {
        FatVolume* v = Vol();
        // The chains the entries name go first: a cut in between leaves lost clusters, never an
        // entry leading into free or foreign ones.
        st = v->FlushFat();
        // Only the sectors holding changed entries.
        const bool fixedRoot = first_ == 0 && v->Kind() != FatKind::Fat32;
        // Rounds the changed range out to whole sectors and cuts it at the end of the table. With
        // 512-byte sectors, changedFrom_ 17 and changedTo_ 20 give end 640, from 512 and to 1024,
        // so one sector is written. changedTo_ is the index after the last changed entry.
        const u32 unit = v->BytesPerSector();
        const u64 end = u64(changedTo_ < count_ ? changedTo_ : count_) * 32;
        const u64 from = u64(changedFrom_) * 32 / unit * unit;
        const u64 to = (end + unit - 1) / unit * unit < u64(count_) * 32 ? (end + unit - 1) / unit * unit : u64(count_) * 32;
        if (st == VEXL_SUCCESS && from < to && fixedRoot) {
            // The end goes in as an entry count and the start as a byte offset: 32 and 512 for a
            // range of bytes 512 to 1024.
            st = v->WriteRootArea(entries_.data(), u32(to / 32), u32(from));
        } else if (st == VEXL_SUCCESS && from < to) {
            u32 done = 0;
            st = v->ReadWriteChain(runs_, Lcn(first_), u32(from), u32(to - from), entries_.data() + from, true, &done);
            // A short write counts as a failure, since otherwise the mark would be cleared while
            // part of the range is still unwritten.
            if (st == VEXL_SUCCESS && done != to - from) st = VEXL_ERR_UNSUPPORTED;
        }
        // A failed write keeps the entries marked changed so a later flush tries again.
        if (st == VEXL_SUCCESS) changed_ = false;
        else v->NoteEntriesUnwritten();
    }
    if (release & 0xFF) {
        // The destructor flushes too, so the mark is cleared to keep it from writing again. After
        // a failed write this gives the changes up with the object. The status is in a local
        // variable and outlives the delete.
        changed_ = false;
        delete this;
    }
    return st != VEXL_SUCCESS ? FAT_FAIL(st) : st;
}

// Decode entries from the matcher's position on; stop at the first that passes the filter and
// matches. rec->firstSlot == kNoEntry means the end.
VexlStatus FatDir::ScanNext(Record* rec, FatNameMatcher* m, u32 mode) noexcept {
    FatVolume* v = Vol();
    rec->info.longNameType = 0;
    rec->firstSlot = kNoEntry;
    if ((mode & 3) == 0) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    u8* base = entries_.data();
    char16_t units[lfn::kMaxSlots * 13 + 1];
    // pos_ is signed and may be -1, so that pos_ + 1 starts at slot 0. last_ limits the slot where
    // an entry may begin, and Lookup uses that to try a single slot.
    for (u32 p = u32(m->pos_ + 1); p < count_ && p <= m->last_; ++p) {
        u8* e = EntryAt(base, p);
        if (FatDirEntry(e).IsEndMarker()) break;  // nothing is ever used after the end marker
        if (FatDirEntry(e).IsDeleted()) continue;
        u32 firstSlot = p, nameLen = 0;
        bool haveLong = false;
        if (FatDirEntry(e).IsLongNameSlot()) {
            // A run of slots: highest ordinal first, flagged 0x40, each with the run's checksum, then
            // the short entry whose name gives that checksum. Anything else is ignored as debris.
            const FatLongNameEntry head(e);
            u32 ord = head.Ordinal();
            // A run of ord slots needs one more slot for its short entry. With count_ 128, p 126
            // and ord 2 the short entry would be at 128, outside the table, so 128 - 126 <= 2
            // rejects it. This continue moves on by one slot only, so later entries are still
            // examined.
            if (!head.IsLast() || ord == 0 || ord > lfn::kMaxSlots || count_ - p <= ord) continue;
            u8 sum = head.Checksum();
            bool ok = true;
            for (u32 k = 0; k < ord && ok; ++k) {
                const FatLongNameEntry slot(EntryAt(base, p + k));
                // Slot k must carry ordinal ord - k, and its 13 units belong at (ord - k - 1) *
                // 13. In a run of two, the first slot has ordinal 2 and fills units 13 to 25, and
                // the second fills 0 to 12. The deleted mark is in the same byte as the ordinal,
                // so it is tested separately.
                if (!FatDirEntry(slot.Bytes()).IsLongNameSlot() || slot.Ordinal() != ord - k || slot.Checksum() != sum ||
                    (k > 0 && slot.IsLast()) || slot.Sequence() == kEntryDeleted)
                    ok = false;
                else
                    slot.GetUnits(units + (ord - k - 1) * lfn::kUnitsPerSlot);
            }
            const FatDirEntry se(EntryAt(base, p + ord));
            // When the run does not fit its short entry, p is still at the head of the run. The
            // following rounds step over the other slots and reach the short entry itself, so a
            // file with a damaged long name stays reachable by its short name.
            if (!ok || se.IsEndMarker() || se.IsDeleted() || se.IsLongNameSlot() || se.IsVolumeLabel() ||
                FatShortNameChecksum(se.NameField()) != sum)
                continue;
            // Whole slots can hold more units than a name may have, so the length is capped at
            // both limits. A name that fills its last slot exactly has no terminator, and then the
            // cap ends the count.
            u32 maxLen = ord * 13 > lfn::kMaxName ? lfn::kMaxName : ord * 13;
            while (nameLen < maxLen && units[nameLen] != 0) ++nameLen;
            if (nameLen == 0) continue;
            haveLong = true;
            // p moves on to the short entry while firstSlot stays at the head of the run. A run of
            // two that starts at 10 gives p 12 and a slotCount of 3.
            p += ord;
            e = EntryAt(base, p);
        } else if (FatDirEntry(e).IsVolumeLabel()) {
            continue;
        }
        const FatDirEntry entry(e);
        u8 attr = entry.Attributes();
        u32 kind = (attr & kAttrDir) ? 1 : 2;
        if (!(mode & kind)) continue;
        char shortText[13];
        u16 shortLen;
        FatShortNameToText(e, shortText, false, &shortLen);
        u32 cluster = v->GetEntryCluster(e);
        bool match = false;
        if (mode & 4) {
            match = cluster == rec->firstCluster;
        } else {
            // The 8.3 name is tried first, then the long name. An entry is therefore found by
            // either name, and a creation clashes with either.
            VexlStatus st = m->Match(strings_, VEXL_NAME_8BIT, shortText, shortLen, &match);
            if (st != VEXL_SUCCESS) return st;
            if (!match) {
                if (haveLong) {
                    st = m->Match(strings_, VEXL_NAME_UTF16, units, nameLen, &match);
                } else if (entry.CaseBits() & (kCaseLowerBase | kCaseLowerExt)) {
                    char t[13];
                    u16 tl;
                    FatShortNameToText(e, t, true, &tl);
                    st = m->Match(strings_, VEXL_NAME_8BIT, t, tl, &match);
                }
                if (st != VEXL_SUCCESS) return st;
            }
        }
        if (!match) continue;
        FsEntryInfo& info = rec->info;
        // The record is filled in only after a match, so the zero fill also ends the name buffers
        // and clears fields that FAT cannot supply.
        memory_->Fill(&info, 0, sizeof info);
        if (haveLong) {
            info.longNameType = VEXL_NAME_UTF16;
            memory_->Copy(info.longName.wide, units, size_t(nameLen) * 2);
            info.longName.wide[nameLen] = 0;
            info.longNameLength = u16(nameLen);
        } else {
            u16 l;
            FatShortNameToText(e, info.longName.narrow, true, &l);
            info.longNameType = VEXL_NAME_8BIT;
            info.longNameLength = l;
        }
        info.shortNameType = VEXL_NAME_8BIT;
        memory_->Copy(info.shortName.narrow, shortText, size_t(shortLen) + 1);
        info.shortNameLength = shortLen;
        info.attributes = attr;
        info.driverFlags = attr;
        info.links = 1;
        // A file without clusters gets identity 0, so identities are not unique among empty files.
        info.identity = cluster;
        info.size = entry.FileSize();
        info.creationTime = FatTimeToNt(entry.CreationTime(), entry.CreationDate());
        info.writeTime = FatTimeToNt(entry.WriteTime(), entry.WriteDate());
        // The write time is reported as the access time. The access date stored in the entry is
        // not read here.
        info.accessTime = info.writeTime;
        rec->firstCluster = cluster;
        rec->firstSlot = firstSlot;
        rec->slotCount = p - firstSlot + 1;
        // The raw short entry is kept so that it outlives changes to the table. DeleteEntry and
        // IsOpen read its attributes, and Rename passes it to CreateEntry as the content of the
        // new entry.
        memory_->Copy(rec->shortEntry, e, 32);
        m->SetPosition(p + 1);
        return VEXL_SUCCESS;
    }
    return VEXL_SUCCESS;
}

// Finds one entry by name, or by first cluster with bit 4 of mode. The learned index answers exact
// names. Wildcards, cluster searches and a failed Learn use the plain scan from the start. Every
// failure of a scan comes back as not found.
VexlStatus FatDir::Lookup(NameType type, const void* name, u32 length, Record* rec, u32 mode) noexcept {
    FatNameMatcher m(this, Vol());
    // Below the root, slots 0 and 1 hold the . and .. entries, so the scan starts at slot 2. The
    // root has neither and starts at slot 0.
    m.pos_ = isRoot_ ? -1 : 1;
    if (!(mode & 4)) {
        VexlStatus st = m.SetPattern(type, name, length);
        if (st != VEXL_SUCCESS) return st;
        // An exact name can only be at the entries learned under its hash: each is decoded and
        // compared as a scan would, the first that matches answers.
        u32 cand[32], n = 0;
        if (!m.all_ && m.Prepare(strings_) == VEXL_SUCCESS && !HasWildcard(VEXL_NAME_UTF16, m.p16_.data(), m.len16_) &&
            Learn() && index_.Candidates(FatDirIndex::NameHash(m.p16_.data(), m.len16_), cand, 32, &n)) {
            const u32 from = u32(m.pos_ + 1);
            rec->firstSlot = kNoEntry;
            for (u32 i = 0; i < n; ++i) {
                if (cand[i] < from || cand[i] >= count_) continue;
                // Position and limit together confine ScanNext to an entry that begins at this one
                // slot. The index may hold hashes that collide or names deleted since, so a
                // candidate counts only if it decodes and matches again.
                m.pos_ = i32_t(cand[i]) - 1;
                m.last_ = cand[i];
                st = ScanNext(rec, &m, mode);
                if (st != VEXL_SUCCESS) return VEXL_ERR_NOT_FOUND;
                if (rec->firstSlot == cand[i]) return VEXL_SUCCESS;
            }
            return VEXL_ERR_NOT_FOUND;
        }
    }
    VexlStatus st = ScanNext(rec, &m, mode);
    if (st != VEXL_SUCCESS || rec->firstSlot == kNoEntry) return VEXL_ERR_NOT_FOUND;
    return VEXL_SUCCESS;
}

// Enters one decoded entry under the hash of each of its names, with the first slot of its run as
// the value. A name that does not convert to UTF-16 is left out without an error, so false means
// that the index could not take a name.
bool FatDir::LearnEntry(const Record& rec) noexcept {
    // The names a lookup compares: the short one (as UTF-8 text) and the long one.
    char16_t units[lfn::kMaxName + 1];
    u32 n = 0;
    if (Utf8ToUtf16(rec.info.shortName.narrow, rec.info.shortNameLength, units, lfn::kMaxName + 1, &n) &&
        !index_.AddName(memory_, FatDirIndex::NameHash(units, n), rec.firstSlot))
        return false;
    if (rec.info.longNameType == VEXL_NAME_UTF16)
        return index_.AddName(memory_, FatDirIndex::NameHash(rec.info.longName.wide, rec.info.longNameLength),
                              rec.firstSlot);
    if (Utf8ToUtf16(rec.info.longName.narrow, rec.info.longNameLength, units, lfn::kMaxName + 1, &n))
        return index_.AddName(memory_, FatDirIndex::NameHash(units, n), rec.firstSlot);
    return true;
}

// Builds the index in two passes: ScanNext supplies the names that lookups use, then the raw table
// supplies the 11-byte short names that MakeUniqueShortName tests. A failure forgets everything,
// because Lookup trusts a miss in the index and a half-filled one would hide existing files.
bool FatDir::Learn() noexcept {
    if (index_.Known()) return true;
    const u32 freeFrom = index_.freeFrom;
    // Sized by the entries before the end marker, not by the room (a fixed root holds thousands of
    // slots, mostly never used): the index grows as names are added.
    u32 used = 0;
    while (used < count_ && !FatDirEntry(EntryAt(entries_.data(), used)).IsEndMarker()) ++used;
    if (!index_.Begin(memory_, used)) return false;
    // Begin starts a fresh index, but the free-slot hint is still true for the unchanged table, so
    // it is carried over.
    index_.freeFrom = freeFrom;
    FatNameMatcher m(this, Vol());
    m.all_ = true;
    m.pos_ = isRoot_ ? -1 : 1;
    Record rec;
    for (;;) {
        if (ScanNext(&rec, &m, 3) != VEXL_SUCCESS || (rec.firstSlot != kNoEntry && !LearnEntry(rec))) {
            index_.Forget();
            return false;
        }
        if (rec.firstSlot == kNoEntry) break;
    }
    const u8* base = entries_.data();
    for (u32 i = 0; i < count_; ++i) {
        const FatDirEntry entry(EntryAt(entries_.data(), i));
        if (entry.IsEndMarker()) break;
        if (entry.IsDeleted() || entry.IsLongNameSlot() || entry.IsVolumeLabel()) continue;
        if (!index_.AddShort(memory_, base, i)) {
            index_.Forget();
            return false;
        }
    }
    return true;
}

// The entry whose short entry sits at index `at`, decoded like an enumeration would.
static VexlStatus DecodeAt(FatDir* d, u32 firstSlot, u32 slotCount, FatLookupRecord* rec) noexcept {
    FatNameMatcher m(d, d->Vol());
    m.all_ = true;
    m.pos_ = i32_t(firstSlot) - 1;
    VexlStatus st = d->ScanNext(rec, &m, 3);
    if (st != VEXL_SUCCESS) return st;
    if (rec->firstSlot == kNoEntry || rec->firstSlot + rec->slotCount != firstSlot + slotCount)
        return VEXL_ERR_CORRUPT;
    return VEXL_SUCCESS;
}

VexlStatus FatDir::GetInfo(FsEntryInfo* info) noexcept {
    // The root has no entry in any parent to read, so its information is made up here, with a
    // single dot for both names.
    if (isRoot_ || !parent_) {
        memory_->Fill(info, 0, sizeof *info);
        info->size = u64(count_) * 32;
        info->longNameType = info->shortNameType = VEXL_NAME_8BIT;
        info->longName.narrow[0] = info->shortName.narrow[0] = '.';
        info->longNameLength = info->shortNameLength = 1;
        info->attributes = info->driverFlags = 0x16;
        info->links = 1;
        return VEXL_SUCCESS;
    }
    Record rec;
    // The entry is decoded afresh from the parent's table on each call, so changes made there
    // since this directory was opened are seen.
    VexlStatus st = DecodeAt(static_cast<FatDir*>(parent_), slotIndex_, slotCount_, &rec);
    if (st != VEXL_SUCCESS) return FAT_FAIL(st);
    memory_->Copy(info, &rec.info, sizeof *info);
    return VEXL_SUCCESS;
}

VexlStatus FatDir::SetInfo(const FsEntryInfo* info, u32 flags) noexcept {
    if (const VexlStatus refused = Vol()->WriteRefusal(); refused != VEXL_SUCCESS) return refused;
    if (!info || isRoot_ || !parent_) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    FatDir* p = static_cast<FatDir*>(parent_);
    // The short entry is the last slot of the run: for slots 10 to 12 it is 12. A slotCount_ of 0
    // would give the slot before, or wrap at slot 0, so the next line rejects it.
    u32 idx = slotIndex_ + slotCount_ - 1;
    if (slotCount_ == 0 || idx >= p->count_) return FAT_FAIL(VEXL_ERR_CORRUPT);
    // The parent is marked only if the entry really changed, and the disk is written when the
    // parent is flushed.
    if (FatApplyEntryInfo(EntryAt(p->entries_.data(), idx), info, flags)) p->MarkChanged(idx, 1);
    return VEXL_SUCCESS;
}

VexlStatus FatDir::SetEntryInfo(NameType type, const void* name, u32 length, const FsEntryInfo* info,
                                u32 flags) noexcept {
    if (const VexlStatus refused = Vol()->WriteRefusal(); refused != VEXL_SUCCESS) return refused;
    if (!info) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    Record rec;
    VexlStatus st = Lookup(type, name, length, &rec, 3);
    if (st != VEXL_SUCCESS) return st;
    u32 idx = rec.firstSlot + rec.slotCount - 1;
    if (idx >= count_) return FAT_FAIL(VEXL_ERR_CORRUPT);
    if (FatApplyEntryInfo(EntryAt(entries_.data(), idx), info, flags)) MarkChanged(idx, 1);
    return VEXL_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Open nodes

FatDir* FatDir::ForEachOpenDir(OpenDirCallback callback, void* user) noexcept {
    for (FsNode* n = openSubdirs_; n; n = n->Next()) {
        FatDir* d = static_cast<FatDir*>(n);
        if (callback(d, user)) return d;
        if (FatDir* found = d->ForEachOpenDir(callback, user)) return found;
    }
    return nullptr;
}

// Tries the files open in this directory before going down into the open subdirectories.
FatFile* FatDir::ForEachOpenFile(OpenFileCallback callback, void* user) noexcept {
    for (FsNode* n = openFiles_; n; n = n->Next())
        if (callback(static_cast<FatFile*>(n), user)) return static_cast<FatFile*>(n);
    for (FsNode* n = openSubdirs_; n; n = n->Next())
        if (FatFile* found = static_cast<FatDir*>(n)->ForEachOpenFile(callback, user)) return found;
    return nullptr;
}

FatDir* FatDir::FindOpenDir(u32 cluster) noexcept {
    // Cluster 0 names only the fixed root area.
    auto holds = [](FatDir* d, void* user) noexcept {
        const u32 c = *static_cast<const u32*>(user);
        return d->first_ == c && (c != 0 || d->isRoot_);
    };
    return holds(this, &cluster) ? this : ForEachOpenDir(holds, &cluster);
}

FatFile* FatDir::FindOpenFile(u32 cluster, FatDir* parent, u32 slot) noexcept {
    struct Want {
        u32 cluster;
        FatDir* parent;
        u32 slot;
    } want{cluster, parent, slot};
    // Files without clusters have no identity of their own: their parent and entry tell them apart.
    return ForEachOpenFile(
        [](FatFile* f, void* user) noexcept {
            const Want* w = static_cast<const Want*>(user);
            // Data clusters are numbered from 2, so a smaller value means the file has none and is
            // found by its parent and slot instead.
            return w->cluster >= 2 ? f->FirstCluster() == w->cluster
                                   : (f->Parent() == w->parent && f->SlotIndex() == w->slot);
        },
        &want);
}

// Returns 1 for an open directory, 2 for an open file and 0 for neither, and Delete chooses its
// error from that. The search also runs from the root, because a damaged volume can have the same
// clusters open under another entry.
u32 FatDir::IsOpen(const Record* rec) noexcept {
    FatDir* root = Vol()->RootDir();
    const u32 c = rec->firstCluster;
    if (FatDirEntry(rec->shortEntry).IsDirectory()) return root && root->FindOpenDir(c) ? 1 : 0;
    if (FindOpenFile(c, this, rec->firstSlot)) return 2;
    return root && c >= 2 && root->FindOpenFile(c, nullptr, 0) ? 2 : 0;
}

// Always loads a separate object, even if the directory is already open elsewhere. DeleteEntry
// needs it to empty a subtree, and has to delete it itself. FsOwner destroys the object if Load
// fails.
VexlStatus FatDir::NewChildDir(const Record* rec, FatDir** out) noexcept {
    *out = nullptr;
    FsOwner<FatDir> d(new (memory_) FatDir(Vol()));
    if (!d) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus st = d->Load(this, rec);
    if (st != VEXL_SUCCESS) return st;
    *out = d.release();
    return VEXL_SUCCESS;
}

// Hands over the raw slots, including deleted ones, long-name slots and those after the end
// marker, so the callback must sort them out and set stop when it has seen enough.
VexlStatus FatDir::ForEachEntry(u32 start, EntryCallback callback, void* user) noexcept {
    if (!callback) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    bool stop = false;
    for (u32 i = start; i < count_ && !stop; ++i) {
        VexlStatus st = callback(EntryAt(entries_.data(), i), user, &stop);
        if (st != VEXL_SUCCESS) return st;
    }
    return VEXL_SUCCESS;
}

// A callback for ForEachEntry, with user pointing to a u8*. That pointer is left alone when no
// label is found, so the caller must set it to null first. What it receives points into entries_
// and goes stale once Grow resizes the buffer.
VexlStatus FatDir::ReadLabelEntry(u8* e, void* user, bool* stop) noexcept {
    const FatDirEntry entry(e);
    if (entry.IsEndMarker()) {
        *stop = true;  // nothing is ever used after the end marker
        return VEXL_SUCCESS;
    }
    if (entry.IsDeleted() || !entry.IsVolumeLabel()) return VEXL_SUCCESS;
    *static_cast<u8**>(user) = e;
    *stop = true;
    return VEXL_SUCCESS;
}

// An already open directory is recognised by its first cluster. skipSearch is for entries that
// were just created, which cannot have an open node yet.
VexlStatus FatDir::OpenChildDir(const Record* rec, bool skipSearch, FatDir** out) noexcept {
    const u32 first = rec->firstCluster;
    auto same = [first](FatDir& d) noexcept { return d.first_ == first; };
    auto load = [this, rec](FatDir* d) noexcept { return d->Load(this, rec); };
    VexlStatus st = skipSearch ? MakeChild<FatDir>(out, load, Vol()) : OpenChildOrReuse<FatDir>(out, same, load, Vol());
    return st == VEXL_ERR_NO_MEMORY ? FAT_FAIL(st) : st;
}

VexlStatus FatDir::OpenChildFile(const Record* rec, bool skipSearch, FatFile** out) noexcept {
    const u32 slot = rec->firstSlot;
    // Files are recognised by their slot and not by their cluster, because all empty files share
    // cluster 0. Rename must therefore update the slot of an open file.
    auto same = [slot](FatFile& f) noexcept { return f.SlotIndex() == slot; };
    auto init = [this, rec](FatFile* f) noexcept { return f->Init(this, rec); };
    VexlStatus st =
        skipSearch ? MakeChild<FatFile>(out, init, Vol()) : OpenChildOrReuse<FatFile>(out, same, init, Vol());
    return st == VEXL_ERR_NO_MEMORY ? FAT_FAIL(st) : st;
}

VexlStatus FatDir::OpenEntry(NameType type, const void* name, u32 length, FsNode** node, FsEntryInfo* info) noexcept {
    if (!node) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    *node = nullptr;
    Record rec;
    VexlStatus st = Lookup(type, name, length, &rec, 3);
    if (st != VEXL_SUCCESS) return st;
    if (rec.info.attributes & kAttrDir) {
        FatDir* d;
        st = OpenChildDir(&rec, false, &d);
        if (st == VEXL_SUCCESS) *node = d;
    } else {
        // A size without a cluster chain is damage, and opening such a file would promise data
        // that has no place on the disk.
        if (rec.info.size != 0 && rec.firstCluster == 0) return FAT_FAIL(VEXL_ERR_BAD_ENTRY);
        FatFile* f;
        st = OpenChildFile(&rec, false, &f);
        if (st == VEXL_SUCCESS) *node = f;
    }
    if (st == VEXL_SUCCESS && info) memory_->Copy(info, &rec.info, sizeof *info);
    return st;
}

VexlStatus FatDir::OpenSubdir(NameType type, const void* name, u32 length, FsDir** dir) noexcept {
    if (!dir) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    *dir = nullptr;
    Record rec;
    VexlStatus st = Lookup(type, name, length, &rec, 3);
    if (st != VEXL_SUCCESS) return st;
    if (!(rec.info.attributes & kAttrDir)) return VEXL_ERR_NOT_FOUND;
    FatDir* d;
    st = OpenChildDir(&rec, false, &d);
    if (st == VEXL_SUCCESS) *dir = d;
    return st;
}

VexlStatus FatDir::OpenFile(NameType type, const void* name, u32 length, FsFile** file) noexcept {
    if (!file) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    *file = nullptr;
    Record rec;
    VexlStatus st = Lookup(type, name, length, &rec, 3);
    if (st != VEXL_SUCCESS) return st;
    // A directory of that name is reported as not found, just as OpenSubdir does for a file.
    if (rec.info.attributes & kAttrDir) return VEXL_ERR_NOT_FOUND;
    if (rec.info.size != 0 && rec.firstCluster == 0) return FAT_FAIL(VEXL_ERR_BAD_ENTRY);
    FatFile* f;
    st = OpenChildFile(&rec, false, &f);
    if (st == VEXL_SUCCESS) *file = f;
    return st;
}

VexlStatus FatDir::CloseSubdir(FsDir* dir) noexcept {
    VexlStatus st = CheckOpenChild(dir);
    if (st == VEXL_ERR_INVALID_PARAMETER) return FAT_FAIL(st);
    if (st != VEXL_SUCCESS) return st;
    FatDir* d = static_cast<FatDir*>(dir);
    // The children go first, since they still refer to this directory and may change its entries.
    // Flush(1) then writes those changes and deletes d, so d must not be used after it. An error
    // from the children takes precedence over one from the flush.
    st = d->CloseChildren();
    d->Close();
    VexlStatus flushed = d->Flush(1);
    return st != VEXL_SUCCESS ? st : flushed;
}

VexlStatus FatDir::CloseFile(FsFile* file) noexcept {
    VexlStatus st = CheckOpenChild(file);
    if (st == VEXL_ERR_INVALID_PARAMETER) return FAT_FAIL(st);
    if (st != VEXL_SUCCESS) return st;
    file->Close();
    delete file;
    return VEXL_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Enumeration

VexlStatus FatDir::FindFirst(NameType type, const void* pattern, u32 length, FsFind** find) noexcept {
    if (!find) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    *find = nullptr;
    FsOwner<FatNameMatcher> m(new (memory_) FatNameMatcher(this, Vol()));
    if (!m) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    if (m->SetPattern(type, pattern, length) != VEXL_SUCCESS) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    *find = m.release();
    return VEXL_SUCCESS;
}

VexlStatus FatDir::FindNext(FsFind* find, FsEntryInfo* info) noexcept {
    // The matcher's position is a slot number of its own directory and has no meaning in another,
    // hence the check of Dir().
    if (!find || !info || find->Dir() != this) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    Record rec;
    VexlStatus st = ScanNext(&rec, static_cast<FatNameMatcher*>(find), 3);
    if (st != VEXL_SUCCESS) return st;
    if (rec.firstSlot == kNoEntry) return VEXL_ERR_NOT_FOUND;
    memory_->Copy(info, &rec.info, sizeof *info);
    return VEXL_SUCCESS;
}

VexlStatus FatDir::LookupEntry(NameType type, const void* name, u32 length, FsEntryInfo* info) noexcept {
    Record rec;
    VexlStatus st = Lookup(type, name, length, &rec, 3);
    if (st != VEXL_SUCCESS) return st;
    if (info) memory_->Copy(info, &rec.info, sizeof *info);
    return VEXL_SUCCESS;
}

VexlStatus FatDir::GetEntryId(NameType type, const void* name, u32 length, u32* identity) noexcept {
    Record rec;
    VexlStatus st = Lookup(type, name, length, &rec, 3);
    if (st != VEXL_SUCCESS) return st;
    if (identity) *identity = rec.firstCluster;
    return VEXL_SUCCESS;
}

VexlStatus FatDir::CountEntries(bool* isEmpty, u32* subdirs, u32* files) noexcept {
    return FsDir::CountEntries(isEmpty, subdirs, files);
}

// ---------------------------------------------------------------------------------------------
// Creation

i32_t FatDir::FindFreeEntries(u32 n) noexcept {
    if (n >= count_ && !(n == count_ && n > 0)) return -1;
    const u8* base = entries_.data();
    // Nothing below freeFrom is free: the search starts there, and moves it up to the first free entry.
    u32 from = index_.freeFrom <= count_ ? index_.freeFrom : 0;
    bool seenFree = false;
    u32 run = 0;
    for (u32 i = from; i < count_; ++i) {
        u8 b = base[size_t(i) * 32];
        if (b == kEntryFree || b == kEntryDeleted) {
            if (!seenFree) {
                seenFree = true;
                // The hint stops at the first free slot even when the run there is too short for
                // this request, because a shorter name may still fit.
                index_.freeFrom = i;
            }
            if (++run == n) return i32_t(i + 1 - n);
        } else {
            run = 0;
        }
    }
    if (!seenFree) index_.freeFrom = count_;
    return -1;
}

// Adds one cluster at the end of the chain and makes its slots available. It may move entries_, so
// pointers into the table must be fetched again afterwards.
VexlStatus FatDir::Grow() noexcept {
    FatVolume* v = Vol();
    u32 add = v->ClusterSize() / 32;
    // A directory holds at most 65536 entries, whatever room the volume has.
    if (u64(count_ + add) * 32 > kMaxDirBytes) return FAT_FAIL(VEXL_ERR_DIR_FULL);
    u32 firstNew, lastNew;
    VexlStatus st = v->AllocateChain(last_, 1, &firstNew, &lastNew);
    if (st != VEXL_SUCCESS) return FAT_FAIL(st);
    // The buffer grows by half again at least, so that filling a directory cluster by cluster does
    // not copy it whole each time; entries past count_ stay zero until they are taken.
    const size_t need = size_t(count_ + add) * 32;
    if (need > entries_.size()) {
        // With 4096-byte clusters, a full buffer of 8192 bytes grows to 12288, then to 18432 where
        // 16384 would do, so the next growth is already closer to being covered.
        size_t room = entries_.size() + entries_.size() / 2;
        if (room < need) room = need;
        if (room > kMaxDirBytes) room = kMaxDirBytes;
        if (!entries_.Resize(memory_, room)) {
            // Takes the new cluster off again by passing the number of clusters the chain had
            // before. With 256 entries and 4096-byte clusters that is 2.
            v->FreeChain(first_, (count_ * 32) / v->ClusterSize(), nullptr);
            return FAT_FAIL(VEXL_ERR_NO_MEMORY);
        }
    }
    runs_->AddRange(Vcn(count_ * 32 / v->ClusterSize()), Lcn(firstNew), 1);
    last_ = lastNew;
    // All the new slots are marked changed so that their zeros reach the disk. The cluster may
    // still hold old data, which would otherwise be read as entries the next time the directory is
    // loaded.
    MarkChanged(count_, add);
    count_ += add;
    return VEXL_SUCCESS;
}

namespace {
// 8.3 text (as MakeShortName gives it) to the 11-byte name field.
void ToNameField(const char* text, u32 len, u8* field) {
    for (int i = 0; i < 11; ++i) field[i] = ' ';
    u32 pos = 0;
    for (u32 i = 0; i < len && pos < 11; ++i) {
        char c = text[i];
        if (c == 0 || c == ' ') break;
        if (c == '.') {
            pos = 8;
            continue;
        }
        field[pos++] = u8(c);
    }
    // A first byte equal to the deletion mark would make the entry look deleted, so FAT stores
    // 0x05 in its place.
    if (field[0] == kEntryDeleted) field[0] = 0x05;
}
}  // namespace

// The highest ~N tail among the directory's short names that share base prefix and extension with
// the 11-byte field of a tailless candidate (0 when none).
static u32 HighestTail(const u8* entries, u32 count, const u8* field) noexcept {
    u32 best = 0;
    for (u32 i = 0; i < count; ++i) {
        const u8* e = entries + size_t(i) * 32;
        const FatDirEntry entry(e);
        if (entry.IsEndMarker()) break;
        if (entry.IsDeleted() || entry.IsLongNameSlot() || entry.IsVolumeLabel()) continue;
        const u32 n = ShortNameTail(e, field);
        if (n > best) best = n;
    }
    return best;
}

// The 8.3 text of a tailless name field with the tail ~n, as AddShortNameTail and BumpShortNameTail
// would have made it.
static void TailName(const u8* plain, u32 n, char* out, u32* length) noexcept {
    char digits[8];
    u32 d = 0;
    for (u32 v = n; v != 0 || d == 0; v /= 10) digits[d++] = char('0' + v % 10);
    u32 baseLen = 8;
    while (baseLen > 0 && plain[baseLen - 1] == ' ') --baseLen;
    u32 keep = baseLen < 7 - d ? baseLen : 7 - d, len = 0;
    for (u32 k = 0; k < keep; ++k) out[len++] = char(plain[k]);
    out[len++] = '~';
    while (d > 0) out[len++] = digits[--d];
    u32 extLen = 3;
    while (extLen > 0 && plain[8 + extLen - 1] == ' ') --extLen;
    if (extLen) {
        out[len++] = '.';
        for (u32 k = 0; k < extLen; ++k) out[len++] = char(plain[8 + k]);
    }
    out[len] = 0;
    *length = len;
}

// Changes name and length in place to a short name the directory does not have yet. With testFirst
// the name may stay without a tail if it is free. The tailless field is kept in plain, because the
// tail search needs it after name has changed.
VexlStatus FatDir::MakeUniqueShortName(char* name, bool testFirst, u32* length) noexcept {
    if (!Learn()) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    const u8* base = entries_.data();
    u8 plain[11], field[11];
    ToNameField(name, *length, plain);
    if (testFirst && !index_.HasShort(base, count_, plain)) return VEXL_SUCCESS;
    // Tails are tried from ~1 up; past the first few the search jumps above the highest tail this
    // name already has, so a directory of many similar names does not cost a try per sibling.
    AddShortNameTail(VEXL_NAME_8BIT, name, length);
    for (u32 tries = 0; tries < 1000000; ++tries) {
        ToNameField(name, *length, field);
        if (!index_.HasShort(base, count_, field)) return VEXL_SUCCESS;
        // Here ~1 to ~4 have been found taken. If the highest tail is 40, the next try is ~41.
        // Below 5 a jump gains nothing, since the normal step already leads to ~5. The new name is
        // tested again at the top of the loop, so the stored tail need not be exact.
        if (tries == 3) {
            u32 high = 0;
            if (!index_.Tail(plain, &high)) {
                high = HighestTail(base, count_, plain);
                index_.SetTail(plain, high);
            }
            if (high >= 5 && high < 999999) {
                TailName(plain, high + 1, name, length);
                continue;
            }
        }
        VexlStatus st = BumpShortNameTail(VEXL_NAME_8BIT, name, length);
        if (st != VEXL_SUCCESS) return FAT_FAIL(st);
    }
    return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
}

// Makes the slots for a new file or directory, or for an existing one under a new name when source
// is given. Everything that can fail comes before the first slot is written, so a failure leaves
// the existing entries as they were. Rename depends on that. At most the directory has grown.
VexlStatus FatDir::CreateEntry(NameType type, const void* name, u32 length, bool directory, const Record* source,
                               FsNode** out, Record* outRec) noexcept {
    FatVolume* v = Vol();
    if (out) *out = nullptr;
    if (const VexlStatus refused = v->WriteRefusal(); refused != VEXL_SUCCESS) return refused;
    if (!name || length == 0) return FAT_FAIL(VEXL_ERR_EMPTY_NAME);
    if (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16) return FAT_FAIL(VEXL_ERR_BAD_NAME_TYPE);
    // UTF-16 form W, padded with 0 and 0xFFFF to whole slots.
    char16_t W[lfn::kMaxSlots * 13 + 1];
    u32 L = 0;
    if (type == VEXL_NAME_UTF16) {
        if (length > lfn::kMaxName) return FAT_FAIL(VEXL_ERR_NAME_TOO_LONG);
        memory_->Copy(W, name, size_t(length) * 2);
        L = length;
    } else {
        if (length > lfn::kMaxName * 4) return FAT_FAIL(VEXL_ERR_NAME_TOO_LONG);
        VexlStatus st = strings_->Convert(VEXL_NAME_8BIT, name, length, W, lfn::kMaxName + 1, &L);
        if (st != VEXL_SUCCESS && !Utf8ToUtf16(static_cast<const char*>(name), length, W, lfn::kMaxName + 1, &L))
            return FAT_FAIL(st == VEXL_ERR_BAD_NAME ? st : VEXL_ERR_NAME_TOO_LONG);
    }
    if (L == 0) return FAT_FAIL(VEXL_ERR_EMPTY_NAME);
    if (L > lfn::kMaxName) return FAT_FAIL(VEXL_ERR_NAME_TOO_LONG);
    if (IsRefusedNewName(W, L)) return FAT_FAIL(VEXL_ERR_BAD_NAME);
    // A name of 20 units is padded to 26: a 0 at 20 and 0xFFFF from 21 to 25. A name of exactly 13
    // units fills its slot and gets no terminator.
    u32 padded = (L + 12) / 13 * 13;
    if (padded > L) {
        W[L] = 0;
        for (u32 i = L + 1; i < padded; ++i) W[i] = 0xFFFF;
    }
    Record found;
    // Lookup also compares 8.3 names, so a new name that equals the short name of another entry is
    // refused too.
    if (Lookup(VEXL_NAME_UTF16, W, L, &found, 3) == VEXL_SUCCESS) return VEXL_ERR_BAD_NAME;

    // 8.3 candidate from an ASCII form of the name (other characters become '_').
    char ascii[lfn::kMaxName + 1];
    for (u32 i = 0; i < L; ++i) ascii[i] = W[i] < 0x80 ? char(W[i]) : '_';
    ascii[L] = 0;
    char cand[16];
    u32 candLen = 0;
    VexlStatus st = MakeShortName(strings_, VEXL_NAME_8BIT, ascii, L, cand, 13, false, &candLen);
    if (st != VEXL_SUCCESS) return FAT_FAIL(st);
    cand[candLen] = 0;
    // Case analysis.
    bool baseUpper = false, extUpper = false, seenDot = false, hasBase = false, hasExt = false;
    for (u32 i = 0; i < candLen; ++i) {
        char& c = cand[i];
        bool* mark = seenDot ? &extUpper : &baseUpper;
        if (c == '.' && !seenDot) {
            seenDot = true;
            hasBase = i > 0;
            hasExt = i + 1 < candLen;
            continue;
        }
        if (c >= 'a' && c <= 'z') {
            c = char(c - 32);
        } else if (c >= 'A' && c <= 'Z') {
            *mark = true;
        } else if (!(c >= '0' && c <= '9')) {
            u32 up = strings_->UpcaseChar(u8(c)) & 0xFF;
            if (up != u8(c) && u8(c) < 0x80) {
                *mark = true;
                c = char(up);
            }
        }
    }
    if (!seenDot) hasBase = candLen > 0;
    bool baseLower = hasBase && !baseUpper;
    bool extLower = hasExt && !extUpper;
    u32 slots = 1;
    u8 caseBits = 0;
    // If the folded candidate equals the name unit for unit, the name is a plain upper-case 8.3
    // name and needs neither long slots nor case bits.
    bool same = candLen == L;
    for (u32 i = 0; i < candLen && same; ++i) same = char16_t(u8(cand[i])) == W[i];
    if (!same) {
        bool noCase = candLen == L;
        for (u32 i = 0; i < candLen && noCase; ++i) noCase = Upcase16(W[i]) == char16_t(u8(cand[i]));
        // A single short entry is enough when case is the only difference and every part is wholly
        // lower case. README.txt has an upper-case base, so it gets a long name although only the
        // extension is lower case.
        if (noCase && baseLower && (!hasExt || extLower)) {
            caseBits = u8(kCaseLowerBase | (extLower ? kCaseLowerExt : 0));
        } else {
            // Adds one slot for the short entry to those for the long name: 20 units need (20 +
            // 12) / 13, which is 2, plus 1.
            slots = (L + 12) / 13 + 1;
            st = MakeUniqueShortName(cand, true, &candLen);
            if (st != VEXL_SUCCESS) return st;
            cand[candLen] = 0;
        }
    }
    if (candLen == 0 || !FatIsValidShortName(cand, candLen)) return FAT_FAIL(VEXL_ERR_EMPTY_NAME);
    u8 field[11];
    ToNameField(cand, candLen, field);

    // Room: the fixed root cannot grow; a chained directory grows as far as the name needs.
    i32_t idx = FindFreeEntries(slots);
    // One more cluster may not be enough: with 512-byte clusters each adds 16 slots, and the
    // longest names need more. Free slots at the old end join up with the new ones.
    while (idx < 0) {
        if (first_ == 0 && v->Kind() != FatKind::Fat32) return FAT_FAIL(VEXL_ERR_DIR_FULL);
        st = Grow();
        if (st != VEXL_SUCCESS) return FAT_FAIL(st);
        idx = FindFreeEntries(slots);
    }
    u32 stamp = CurrentFatTime();
    u32 newCluster = 0;
    // FAT stores 0 in the .. entry when the parent is the root, even on FAT32 where the root has a
    // cluster number.
    u32 parentRef = isRoot_ ? 0 : first_;
    if (directory) {
        if (source) {
            u32 c = source->firstCluster;
            // The .. entry of a moved directory must name its new parent. If the directory is
            // open, its table in memory is changed, because a later flush of that table could
            // overwrite a change made on disk. Otherwise the first cluster is read, corrected and
            // written back, and only if the link really differs.
            FatDir* open = static_cast<FatDir*>(v->RootDir())->FindOpenDir(c);
            if (open) {
                if (open->count_ < 2) return FAT_FAIL(VEXL_ERR_CORRUPT);
                u8* dd = EntryAt(open->entries_.data(), 1);
                if (dd[0] == '.' && dd[1] == '.' && v->GetEntryCluster(dd) != parentRef) {
                    v->SetEntryCluster(dd, parentRef);
                    open->MarkChanged(1, 1);
                }
            } else if (v->IsValidCluster(c)) {
                u8* buf = v->ClusterBuffer();
                st = v->IoClusters(Lcn(c), 1, buf, false);
                if (st != VEXL_SUCCESS) return FAT_FAIL(st);
                u8* dd = buf + 32;
                if (dd[0] == '.' && dd[1] == '.' && v->GetEntryCluster(dd) != parentRef) {
                    v->SetEntryCluster(dd, parentRef);
                    st = v->IoClusters(Lcn(c), 1, buf, true);
                    if (st != VEXL_SUCCESS) return FAT_FAIL(st);
                }
            }
        } else {
            u32 lastNew;
            // The new cluster is written with its . and .. entries before the parent gets an entry
            // for it, so that entry never leads to a cluster with old contents.
            st = v->AllocateChain(0, 1, &newCluster, &lastNew);
            if (st != VEXL_SUCCESS) return FAT_FAIL(st);
            u8* buf = v->ClusterBuffer();
            memory_->Fill(buf, 0, v->ClusterSize());
            for (int k = 0; k < 2; ++k) {
                const FatDirEntry e(buf + 32 * k);
                u8* name = e.NameField();
                memory_->Fill(name, ' ', e.kNameLen);
                name[0] = '.';
                if (k == 1) name[1] = '.';
                e.SetAttributes(kAttrDir);
                v->SetEntryCluster(e.Bytes(), k == 0 ? newCluster : parentRef);
                if (k == 0) {
                    e.SetWriteTime(u16(stamp));
                    e.SetWriteDate(u16(stamp >> 16));
                    e.SetCreationTime(u16(stamp));
                    e.SetCreationDate(u16(stamp >> 16));
                    e.SetAccessDate(u16(stamp >> 16));
                }
            }
            st = v->IoClusters(Lcn(newCluster), 1, buf, true);
            if (st != VEXL_SUCCESS) {
                // No entry names the cluster yet, so giving it back undoes everything done for the
                // new directory.
                v->FreeChain(newCluster, 0, nullptr);
                return FAT_FAIL(st);
            }
        }
    }
    // Fetched only now, because Grow may have moved the buffer.
    u8* base = entries_.data();
    // Entries after an end marker are never looked at: overwriting one may bring them into view.
    bool overEnd = false;
    for (u32 k = 0; k < slots; ++k) overEnd = overEnd || FatDirEntry(EntryAt(base, u32(idx) + k)).IsEndMarker();
    if (slots > 1) {
        u8 sum = FatShortNameChecksum(field);
        u32 n = slots - 1;
        for (u32 k = 0; k < n; ++k) {
            // The highest ordinal comes first and carries the last-slot flag, as ScanNext expects.
            // For 20 units at idx 10, slot 10 gets ordinal 2 with units 13 to 25, slot 11 gets
            // ordinal 1 with units 0 to 12, and the short entry goes to slot 12.
            u32 ord = n - k;
            FatLongNameEntry(EntryAt(base, u32(idx) + k))
                .Fill(u8(ord | (k == 0 ? lfn::kLast : 0)), sum, W + (ord - 1) * lfn::kUnitsPerSlot);
        }
    }
    const FatDirEntry se(EntryAt(base, u32(idx) + slots - 1));
    if (source) {
        // The copy keeps cluster, size, attributes and times of the old entry. The lines below
        // replace name, access date and case bits, since the old case bits describe the old name.
        memory_->Copy(se.Bytes(), source->shortEntry, se.kRecordSize);
    } else {
        memory_->Fill(se.Bytes(), 0, se.kRecordSize);
        if (directory) {
            v->SetEntryCluster(se.Bytes(), newCluster);
            se.SetAttributes(kAttrDir);
        } else {
            se.SetAttributes(kAttrArchive);
        }
        se.SetCreationTime(u16(stamp));
        se.SetCreationDate(u16(stamp >> 16));
        se.SetWriteTime(u16(stamp));
        se.SetWriteDate(u16(stamp >> 16));
    }
    memory_->Copy(se.NameField(), field, se.kNameLen);
    se.SetAccessDate(u16(stamp >> 16));
    se.SetCaseBits(caseBits);
    MarkChanged(u32(idx), slots);
    // The hint moves up only if the run started right at it. If the run was placed further on, the
    // smaller gap before it is still free.
    if (u32(idx) == index_.freeFrom) index_.freeFrom = u32(idx) + slots;
    const u32 after = u32(idx) + slots;
    // When the end marker was overwritten and the next slot is not one, old contents behind it
    // become visible. The index has never seen those entries and would deny them, so it must be
    // built again.
    if (overEnd && after < count_ && !FatDirEntry(EntryAt(base, after)).IsEndMarker()) ForgetLearned();

    if (out || outRec || index_.Known()) {
        Record rec;
        // Reading the entry back gives the record that the index, the caller and the open calls
        // need, in the same form as an enumeration.
        if (DecodeAt(this, u32(idx), slots, &rec) == VEXL_SUCCESS) {
            // What the directory knows takes the new entry in.
            if (index_.Known() && (!LearnEntry(rec) || !index_.AddShort(memory_, base, after - 1))) ForgetLearned();
            index_.NoteShortName(field);
            if (outRec) memory_->Copy(outRec, &rec, sizeof rec);
            if (out) {
                if (directory) {
                    FatDir* d;
                    // If opening fails, the entry stays and the creation still counts as done, so
                    // the caller must test *out as well as the status.
                    if (OpenChildDir(&rec, true, &d) == VEXL_SUCCESS) *out = d;
                } else {
                    FatFile* f;
                    if (OpenChildFile(&rec, true, &f) == VEXL_SUCCESS) *out = f;
                }
            }
        } else {
            ForgetLearned();
        }
    }
    return VEXL_SUCCESS;
}

VexlStatus FatDir::CreateSubdir(NameType type, const void* name, u32 length, FsDir** dir) noexcept {
    FsNode* n = nullptr;
    ++Vol()->stats.creations;
    // The node is requested only if the caller wants it, since it would otherwise be opened with
    // nobody to close it.
    VexlStatus st = CreateEntry(type, name, length, true, nullptr, dir ? &n : nullptr, nullptr);
    ++(st == VEXL_SUCCESS ? Vol()->stats.creationsDone : Vol()->stats.creationsFailed);
    if (dir) *dir = static_cast<FsDir*>(n);
    return st;
}

VexlStatus FatDir::CreateFile(NameType type, const void* name, u32 length, FsFile** file) noexcept {
    FsNode* n = nullptr;
    ++Vol()->stats.creations;
    VexlStatus st = CreateEntry(type, name, length, false, nullptr, file ? &n : nullptr, nullptr);
    ++(st == VEXL_SUCCESS ? Vol()->stats.creationsDone : Vol()->stats.creationsFailed);
    if (file) *file = static_cast<FsFile*>(n);
    return st;
}

// ---------------------------------------------------------------------------------------------
// Deletion

VexlStatus FatDir::MarkDeleted(u32 index, u32 n) noexcept {
    // The sum is formed in 64 bits so that a large index cannot wrap around and pass the test.
    if (u64(index) + n > count_) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    for (u32 i = 0; i < n; ++i) EntryAt(entries_.data(), index + i)[0] = kEntryDeleted;
    // The names learned may stay (every hit is checked again); free slots and the highest tails may not.
    if (index < index_.freeFrom) index_.freeFrom = index;
    index_.ForgetTails();
    MarkChanged(index, n);
    return VEXL_SUCCESS;
}

// Removes an entry and, for a directory, everything below it first. The deletion stops at the
// first error: what was removed up to then stays removed, and the directory's own entry remains.
VexlStatus FatDir::DeleteEntry(const Record* rec, u32 depth) noexcept {
    FatVolume* v = Vol();
    VexlStatus st = VEXL_SUCCESS;
    const bool isDir = FatDirEntry(rec->shortEntry).IsDirectory();
    u32 c = rec->firstCluster;
    if (isDir && v->IsValidCluster(c)) {
        // A directory that is one of its own ancestors, or a tree deeper than any real one, is damage.
        if (depth >= kMaxDepth) return FAT_FAIL(VEXL_ERR_CORRUPT);
        for (FsNode* a = this; a; a = a->Parent())
            if (static_cast<FatDir*>(a)->first_ == c) return FAT_FAIL(VEXL_ERR_CORRUPT);
        if (IsOpen(rec)) return FAT_FAIL(VEXL_ERR_CHILDREN_OPEN);
        FatDir* tmp;
        st = NewChildDir(rec, &tmp);
        if (st != VEXL_SUCCESS) return st;
        {
            // The inner block ends the matcher's life before tmp is deleted, because the matcher
            // refers to that directory. Position 1 skips . and .., which would otherwise lead back
            // to this directory and its parent.
            FatNameMatcher m(tmp, v);
            m.all_ = true;
            m.pos_ = 1;
            Record inner;
            for (;;) {
                st = tmp->ScanNext(&inner, &m, 3);
                if (st != VEXL_SUCCESS || inner.firstSlot == kNoEntry) break;
                st = tmp->DeleteEntry(&inner, depth + 1);
                if (st != VEXL_SUCCESS) break;
            }
            // On success the directory goes with its clusters; after a failure what was already
            // deleted inside it must reach the disk.
            if (st == VEXL_SUCCESS) tmp->changed_ = false;
        }
        tmp->parent_ = nullptr;
        delete tmp;
        if (st != VEXL_SUCCESS) return st;
    } else if (!isDir && v->IsValidCluster(c) && IsOpen(rec)) {
        return FAT_FAIL(VEXL_ERR_CHILDREN_OPEN);
    }
    // The chain is given up only once the entry that names it is gone.
    if (v->IsValidCluster(c) && (st = v->ReservePending()) != VEXL_SUCCESS) return st;
    st = MarkDeleted(rec->firstSlot, rec->slotCount);
    if (st == VEXL_SUCCESS && v->IsValidCluster(c)) st = v->FreeChainLater(c);
    return st;
}

VexlStatus FatDir::Delete(NameType type, const void* name, u32 length) noexcept {
    if (const VexlStatus refused = Vol()->WriteRefusal(); refused != VEXL_SUCCESS) return refused;
    Record rec;
    if (Lookup(type, name, length, &rec, 3) != VEXL_SUCCESS) return VEXL_ERR_NO_MORE;
    // An open entry is not deleted, because its node would go on using clusters that are about to
    // be given up.
    switch (IsOpen(&rec)) {
    case 1:
        return FAT_FAIL(VEXL_ERR_DIR_EXISTS);
    case 2:
        return FAT_FAIL(VEXL_ERR_FILE_EXISTS);
    default:
        return DeleteEntry(&rec, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Renaming and moving

VexlStatus FatDir::Rename(NameType type, const void* name, u32 length, NameType newType, FsDir* targetDir,
                          const void* newName, u32 newLength) noexcept {
    FatVolume* v = Vol();
    if (const VexlStatus refused = v->WriteRefusal(); refused != VEXL_SUCCESS) return refused;
    if (!name || !newName) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    FatDir* target = targetDir ? static_cast<FatDir*>(targetDir) : this;
    if (target->Volume() != volume_) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    // An identical name in the same directory needs no work. The comparison is made on the raw
    // text, so a change of case alone goes on and is carried out.
    if (target == this && type == newType && length == newLength &&
        strings_->CompareN(type, name, newName, length) == 0)
        return VEXL_SUCCESS;
    Record rec;
    VexlStatus st = Lookup(type, name, length, &rec, 3);
    if (st != VEXL_SUCCESS) return st;
    const bool isDir = FatDirEntry(rec.shortEntry).IsDirectory();
    FsNode* open = nullptr;
    if (isDir) {
        // A directory cannot move into its own subtree.
        for (FsNode* a = target; a; a = a->Parent())
            if (static_cast<FatDir*>(a)->first_ == rec.firstCluster) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        // An open subdirectory is matched by its slot among the direct children.
        for (FsNode* n = openSubdirs_; n; n = n->Next())
            if (static_cast<FatDir*>(n)->SlotIndex() == rec.firstSlot) open = n;
    } else {
        open = FindOpenFile(rec.firstCluster, this, rec.firstSlot);
        // FindOpenFile also searches the open subdirectories and may return a file with the same
        // cluster there. Such a node belongs to another entry and must not be moved.
        if (open && open->Parent() != this) open = nullptr;
    }
    // A node the shell holds keeps reference chains through its old parents; moving it elsewhere
    // would leave those chains pointing the wrong way.
    if (open && target != this && open->RefCount() > 0) return FAT_FAIL(VEXL_ERR_BUSY);
    Record created;
    if (target == this) {
        // Within one directory the old entry is set aside first, so that a change of case only finds
        // no clash with itself; it comes back when the new entry cannot be made.
        u8 saved[lfn::kMaxSlots + 1];
        // saved has room for the longest run, kMaxSlots long-name slots and the short entry. rec
        // holds its own copy of the short entry, so CreateEntry may reuse these slots for the new
        // name.
        for (u32 i = 0; i < rec.slotCount; ++i) saved[i] = EntryAt(entries_.data(), rec.firstSlot + i)[0];
        st = MarkDeleted(rec.firstSlot, rec.slotCount);
        if (st != VEXL_SUCCESS) return st;
        st = CreateEntry(newType, newName, newLength, isDir, &rec, nullptr, &created);
        if (st != VEXL_SUCCESS) {
            // The other bytes of the slots are intact, because CreateEntry writes slots only when
            // it can no longer fail. The table address is taken again since the directory may have
            // grown.
            for (u32 i = 0; i < rec.slotCount; ++i) EntryAt(entries_.data(), rec.firstSlot + i)[0] = saved[i];
            ForgetLearned();  // the entry came back behind what was learned
            return st;
        }
    } else {
        // The new name reaches the disk before the old one goes: a cut in between leaves the file in
        // both directories (the checker's to mend), never in neither.
        st = target->CreateEntry(newType, newName, newLength, isDir, &rec, nullptr, &created);
        if (st != VEXL_SUCCESS) return st;
        st = target->Flush(0);
        if (st != VEXL_SUCCESS) {
            // The new entry is taken back, so the file is left with its old name only and the
            // source directory has not been touched.
            target->MarkDeleted(created.firstSlot, created.slotCount);
            return st;
        }
        st = MarkDeleted(rec.firstSlot, rec.slotCount);
        if (st != VEXL_SUCCESS) return st;
    }
    if (open) {
        // The open node follows its entry: new parent list, names and position.
        FsNode** head = isDir ? &openSubdirs_ : &openFiles_;
        // Unlink is not told the parent, so the list head is moved on first when it points to this
        // node. Links, parent and slot are then updated, and the names come last. If a name cannot
        // be stored, the rename itself already stands.
        if (*head == open) *head = open->Next();
        FsNode::Unlink(open);
        const FsEntryInfo& i = created.info;
        const void* ln = RecordLongName(i);
        if (isDir) {
            static_cast<FatDir*>(open)->Rebind(target, created.firstSlot, created.slotCount);
        } else {
            static_cast<FatFile*>(open)->Rebind(target, created.firstSlot, created.slotCount);
        }
        target->LinkOpenChild(open);
        st = open->SetLongName(i.longNameType, ln, i.longNameLength);
        if (st == VEXL_SUCCESS) st = open->SetShortName(i.shortNameType, i.shortName.narrow, i.shortNameLength);
        if (st != VEXL_SUCCESS) return FAT_FAIL(st);
    }
    return VEXL_SUCCESS;
}
