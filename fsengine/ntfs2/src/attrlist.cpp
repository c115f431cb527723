// The attribute list of a file whose attributes span several FILE records, held whole in memory.
#include "internal.h"

namespace Vexl {

// Holds an attribute list as one contiguous buffer, value_ with length_ bytes in use. Load fills
// it, the searches hand out pointers into it, and AddEntry, RemoveEntry and ReplaceRecordNumber
// edit it and set listDirty_. WriteBack stores an edited list, while Update also chooses its form:
// dissolved, resident or non-resident. The searches rely on entries sorted by type; insertion
// orders them by type, name and lowest VCN. AddEntry swaps the buffer and RemoveEntry shifts its
// tail, so entry pointers held across either call must be worked out again.
#define FAIL(s) VEXL_FAIL(kModAttrlist, s)

NtfsAttrList::NtfsAttrList(NtfsVolume* volume, NtfsFileRecord* owner) noexcept : NtfsAttribute(volume, owner) {}

NtfsAttrList::~NtfsAttrList() {
    if (value_ != nullptr) memory_->Free(value_);
}

VexlStatus NtfsAttrList::Load(const std::uint8_t* a, NtfsFileRecord* owner) noexcept {
    VexlStatus s = LoadFromRecord(a, owner, kRunUnlimited);
    if (s != VEXL_SUCCESS) return FAIL(s);
    return ReadAll();
}

VexlStatus NtfsAttrList::ReadAll() noexcept {
    const std::uint64_t len = DataSize();
    if ((len >> 32) != 0) return FAIL(VEXL_ERR_CORRUPT);
    // a list longer than the records it could name is damage, not a reason to allocate gigabytes
    if (len > 0x1000000) return FAIL(VEXL_ERR_CORRUPT);
    // An unchanged length keeps its buffer. Otherwise length_ drops to 0 before the allocation, so
    // a failed Alloc leaves an empty list and not a length without a buffer.
    if (len != length_ || value_ == nullptr) {
        if (value_ != nullptr) memory_->Free(value_);
        value_ = nullptr;
        length_ = 0;
        if (len != 0) {
            value_ = static_cast<std::uint8_t*>(memory_->Alloc(static_cast<std::size_t>(len)));
            if (value_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
        }
        length_ = static_cast<std::uint32_t>(len);
    }
    if (length_ == 0) return VEXL_SUCCESS;
    std::uint32_t done = 0;
    VexlStatus s = Read(0, value_, length_, &done);
    if (s != VEXL_SUCCESS) return FAIL(s);
    if (done < length_) return FAIL(VEXL_ERR_READ_FAILED);
    listDirty_ = false;
    return VEXL_SUCCESS;
}

namespace {

// pos must not exceed length, or the unsigned length - pos wraps; NextEntry tests that first. The
// name must end inside the entry: 3 characters at offset 26 end at 32 and fit a 32-byte entry, a
// fourth would not.
bool EntryOk(const std::uint8_t* value, std::uint32_t length, std::uint32_t pos) {
    if (length - pos < 26) return false;
    const std::uint8_t* e = value + pos;
    const std::uint32_t len = LoadLe16(e + ale::kLength);
    if (len < 26 || len > length - pos) return false;
    if (e[ale::kNameLength] != 0 && (e[ale::kNameOffset] & 1) != 0) return false;
    return static_cast<std::uint32_t>(e[ale::kNameOffset]) + 2u * e[ale::kNameLength] <= len;
}

}  // namespace

// Null asks for the first entry; otherwise entry must point into value_. A malformed entry ends
// the walk just as the end of the list does.
std::uint8_t* NtfsAttrList::NextEntry(std::uint8_t* entry) noexcept {
    if (value_ == nullptr || length_ == 0) return nullptr;
    std::uint32_t pos = 0;
    if (entry != nullptr) {
        const std::uint32_t len = LoadLe16(entry + ale::kLength);
        // A length of 0 would return the same entry again and keep the callers' loops running.
        if (len < 26) return nullptr;
        pos = static_cast<std::uint32_t>(entry - value_) + len;
    }
    if (pos >= length_ || !EntryOk(value_, length_, pos)) return nullptr;
    return value_ + pos;
}

// Starts behind after, or at the front when it is null. A null lowest or instance leaves that
// field out of the comparison. The types ascend, so a higher one ends the search.
std::uint8_t* NtfsAttrList::FindEntry(std::uint8_t* after, std::uint32_t type, const char16_t* name,
                                      std::uint32_t nameLength, const Vcn* lowest,
                                      const std::uint16_t* instance) noexcept {
    for (std::uint8_t* e = NextEntry(after); e != nullptr; e = NextEntry(e)) {
        const std::uint32_t t = LoadLe32(e + ale::kType);
        if (t < type) continue;
        if (t > type) return nullptr;
        if (e[ale::kNameLength] != nameLength) continue;
        // one rule for names across the file: the record search and the list search both ignore case
        if (nameLength != 0 && NtfsNameCompare(e + e[ale::kNameOffset], nameLength, name, nameLength, false) != 0)
            continue;
        if (lowest != nullptr) {
            const std::uint64_t lv = LoadLe64(e + ale::kLowestVcn);
            if ((lv >> 32) != 0 || static_cast<std::uint32_t>(lv) != lowest->value()) continue;
        }
        if (instance != nullptr && LoadLe16(e + ale::kInstance) != *instance) continue;
        return e;
    }
    return nullptr;
}

// A resident attribute has no lowest VCN field and is looked up with 0. The instance tells apart
// attributes that share type and name.
std::uint8_t* NtfsAttrList::FindEntryFor(std::uint8_t* after, const std::uint8_t* a) noexcept {
    const Vcn lowest(AttrNonResident(a) ? static_cast<std::uint32_t>(LoadLe64(a + attr::kLowestVcn)) : 0);
    const std::uint16_t inst = AttrInstance(a);
    return FindEntry(after, AttrType(a), reinterpret_cast<const char16_t*>(AttrName(a)), AttrNameLength(a), &lowest,
                     &inst);
}

// The fixed 26 bytes are checked before the length field is read. With length_ 64, an entry at
// offset 40 fails at once because 40 + 26 = 66.
bool NtfsAttrList::Contains(const std::uint8_t* entry) const noexcept {
    if (value_ == nullptr || length_ == 0 || entry < value_) return false;
    const std::uint64_t off = static_cast<std::uint64_t>(entry - value_);
    return off + 26 <= length_ && off + LoadLe16(entry + ale::kLength) <= length_;
}

// Returns the offset of the first entry that does not sort before the new key, or the end of the
// walked entries, which is 0 for an empty list. Despite its name, equal receives the entry at that
// offset even when it merely sorts later, and null at the end.
std::uint32_t NtfsAttrList::FindInsertPosition(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                               Vcn lowest, std::uint8_t** equal) noexcept {
    *equal = nullptr;
    std::uint32_t endPos = 0;
    for (std::uint8_t* e = NextEntry(nullptr); e != nullptr; e = NextEntry(e)) {
        endPos = static_cast<std::uint32_t>(e - value_) + LoadLe16(e + ale::kLength);
        const std::uint32_t t = LoadLe32(e + ale::kType);
        if (t < type) continue;
        if (t > type) {
            *equal = e;
            return static_cast<std::uint32_t>(e - value_);
        }
        const int c = NtfsNameCompare(name, nameLength, e + e[ale::kNameOffset], e[ale::kNameLength], true);
        if (c > 0) continue;
        if (c < 0) {
            *equal = e;
            return static_cast<std::uint32_t>(e - value_);
        }
        const std::uint64_t lv = LoadLe64(e + ale::kLowestVcn);
        // With entries at VCN 0, 16 and 48 and lowest 32, the walk passes 0 and 16 and stops at
        // 48.
        if ((lv >> 32) != 0 || static_cast<std::uint32_t>(lv) >= lowest.value()) {
            *equal = e;
            return static_cast<std::uint32_t>(e - value_);
        }
    }
    return endPos;
}

// Builds the longer list in a fresh buffer, so a failed allocation leaves the old one untouched.
// No duplicate is looked for. The name must not point into the list, because the old buffer is
// freed before the name is copied.
VexlStatus NtfsAttrList::AddEntry(std::uint32_t type, Vcn lowest, std::uint64_t reference, std::uint16_t instance,
                                  const char16_t* name, std::uint32_t nameLength) noexcept {
    // 26 bytes plus the name, rounded up to a multiple of 8: 3 characters give 39 & ~7 = 32, 4
    // characters 41 & ~7 = 40.
    const std::uint32_t l = (2 * nameLength + 33) & ~7u;
    std::uint8_t* grown = static_cast<std::uint8_t*>(memory_->Alloc(length_ + l));
    if (grown == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    if (value_ != nullptr) memory_->Copy(grown, value_, length_);
    std::uint8_t* equal = nullptr;
    // positions are computed on the old buffer, then applied to the new one
    const std::uint32_t p = FindInsertPosition(type, name, nameLength, lowest, &equal);
    if (value_ != nullptr) memory_->Free(value_);
    value_ = grown;
    // Opens a gap of l bytes at p. In a list of 96 bytes with p = 32 and l = 32, the last 64 bytes
    // go from 32 to 64.
    memory_->Move(value_ + p + l, value_ + p, length_ - p);
    std::uint8_t* e = value_ + p;
    memory_->Fill(e, 0, l);
    StoreLe32(e + ale::kType, type);
    StoreLe16(e + ale::kLength, static_cast<std::uint16_t>(l));
    e[ale::kNameLength] = static_cast<std::uint8_t>(nameLength);
    e[ale::kNameOffset] = 26;
    StoreLe64(e + ale::kLowestVcn, lowest.value());
    StoreLe64(e + ale::kReference, reference);
    StoreLe16(e + ale::kInstance, instance);
    if (nameLength) memory_->Copy(e + 26, name, 2 * nameLength);
    length_ += l;
    listDirty_ = true;
    return VEXL_SUCCESS;
}

// Closes the gap in place: the buffer keeps its allocation and length_ shrinks. Afterwards entry
// addresses what followed it, or the end. A pointer outside the list is ignored.
void NtfsAttrList::RemoveEntry(std::uint8_t* entry) noexcept {
    if (!Contains(entry)) return;
    const std::uint32_t len = LoadLe16(entry + ale::kLength);
    const std::uint32_t off = static_cast<std::uint32_t>(entry - value_);
    memory_->Move(entry, entry + len, length_ - off - len);
    length_ -= len;
    listDirty_ = true;
}

// Leaves listDirty_ as it is, so callers clear it once their remaining steps have succeeded. A
// list that outgrew the attribute needs SetSize first, as in Update.
VexlStatus NtfsAttrList::WriteAll() noexcept {
    if (length_ == 0) return VEXL_SUCCESS;
    std::uint32_t done = 0;
    VexlStatus s = Write(0, value_, length_, &done);
    if (s != VEXL_SUCCESS) return FAIL(s);
    if (done < length_) return FAIL(VEXL_ERR_UNSUPPORTED);
    return VEXL_SUCCESS;
}

// Dissolves the list when the outlying attributes fit back into the base record, else keeps it
// resident when header and value fit, else gives it clusters. The qualified NtfsMftRecord calls
// bypass any override in NtfsFileRecord.
VexlStatus NtfsAttrList::Update(NtfsFileRecord* f) noexcept {
    SetOwner(f);
    std::uint8_t* old = f->NtfsMftRecord::FindAttribute(nullptr, kAttrList, nullptr, 0, nullptr);
    // The old list attribute will go or be replaced, so its bytes count as free: 100 free and an
    // old list of 80 give 180.
    std::uint32_t free = f->FreeBytes() + (old != nullptr ? AttrLength(old) : 0);
    const std::uint32_t base = f->Number();
    // Dissolve when every attribute outside the base is a first extent that fits back in.
    bool dissolve = true;
    bool outside = false;
    {
        // A running budget, because the attributes must fit together: with 300 left, one of 200
        // passes and then one of 120 fails against the remaining 100. This pass changes nothing
        // yet.
        std::uint32_t left = free;
        for (std::uint8_t* e = NextEntry(nullptr); e != nullptr; e = NextEntry(e)) {
            if (EntryRecord(e) == base) continue;
            outside = true;
            NtfsMftRecord* r = f->FindExtension(EntryRecord(e), nullptr);
            const std::uint16_t inst = LoadLe16(e + ale::kInstance);
            std::uint8_t* a = r != nullptr ? r->FindAttribute(nullptr, LoadLe32(e + ale::kType),
                                                              reinterpret_cast<const char16_t*>(e + e[ale::kNameOffset]),
                                                              e[ale::kNameLength], &inst)
                                           : nullptr;
            if (LoadLe64(e + ale::kLowestVcn) != 0 || a == nullptr || AttrLength(a) > left) {
                dissolve = false;
                break;
            }
            left -= AttrLength(a);
        }
    }
    if (dissolve) {
        if (!IsResident()) {
            VexlStatus s = SetSize(0, false, true);
            if (s != VEXL_SUCCESS) return FAIL(s);
        }
        if (old != nullptr) f->NtfsMftRecord::RemoveAttribute(old, f);
        if (outside) {
            std::uint8_t* prev = nullptr;
            // The loop header has no step because RemoveEntry pulls the next entry into the place
            // of e. The walk resumes from prev, the last entry that stays, or from the front when
            // there is none.
            for (std::uint8_t* e = NextEntry(nullptr); e != nullptr;) {
                if (EntryRecord(e) == base) {
                    prev = e;
                    e = NextEntry(e);
                    continue;
                }
                NtfsMftRecord* r = f->FindExtension(EntryRecord(e), nullptr);
                const std::uint16_t inst = LoadLe16(e + ale::kInstance);
                std::uint8_t* a = r->FindAttribute(nullptr, LoadLe32(e + ale::kType),
                                                   reinterpret_cast<const char16_t*>(e + e[ale::kNameOffset]),
                                                   e[ale::kNameLength], &inst);
                if (a == nullptr || f->InsertAttribute(nullptr, a, f) == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
                // the copy counted a $FILE_NAME link once more; the removal below takes it back
                r->NtfsMftRecord::RemoveAttribute(a, f);
                const std::uint32_t off = prev != nullptr ? static_cast<std::uint32_t>(prev - value_) : 0;
                RemoveEntry(e);
                e = prev != nullptr ? NextEntry(value_ + off) : NextEntry(nullptr);
            }
        }
        if (value_ != nullptr) memory_->Free(value_);
        value_ = nullptr;
        length_ = 0;
        // With the flag cleared, a later WriteBack returns at once and does not search for a list
        // attribute that is gone.
        listDirty_ = false;
        MarkClean();
        return VEXL_SUCCESS;
    }
    std::uint8_t* saved = nullptr;
    // Ends a failed non-resident update: the old header goes back if the record has no list
    // attribute by then, and the copy is freed.
    auto restore = [&](VexlStatus st) {
        if (saved != nullptr) {
            if (f->NtfsMftRecord::FindAttribute(nullptr, kAttrList, nullptr, 0, nullptr) == nullptr)
                f->InsertAttribute(nullptr, saved, f);
            memory_->Free(saved);
        }
        return FAIL(st);
    };
    // 24 is the resident header in front of the value: a list of 104 bytes needs 128.
    if (free >= length_ + 24) {
        // resident
        if (!IsResident()) {
            VexlStatus s = SetSize(length_, false, true);
            if (s == VEXL_SUCCESS) s = MakeResident();
            if (s != VEXL_SUCCESS) return FAIL(s);
        }
        if (NewResidentHeader(kAttrList, value_, length_, length_, nullptr, 0, 0) == nullptr)
            return FAIL(VEXL_ERR_NO_MEMORY);
        if (old != nullptr) {
            if (!f->ReplaceAttribute(old, header_)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        } else if (f->InsertAttribute(nullptr, header_, f) == nullptr) {
            return FAIL(VEXL_ERR_INVALID_PARAMETER);
        }
        listDirty_ = false;
        MarkClean();
        return VEXL_SUCCESS;
    }
    // non-resident with clusters of its own
    if (IsResident()) {
        VexlStatus s = MakeNonResident();
        if (s != VEXL_SUCCESS) return FAIL(s);
    }
    VexlStatus s = SetSize(length_, false, true);
    if (s != VEXL_SUCCESS) return FAIL(s);
    // Bytes beyond the initialized size read as zero in NTFS, so it has to cover the whole list.
    StoreLe64(header_ + attr::kInitializedSize, DataSize());
    if (old != nullptr) {
        // The removal below makes old stale, so restore needs a copy of its own.
        saved = static_cast<std::uint8_t*>(memory_->Alloc(AttrLength(old)));
        if (saved == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
        memory_->Copy(saved, old, AttrLength(old));
        f->NtfsMftRecord::RemoveAttribute(old, f);
    }
    s = WriteAll();
    if (s != VEXL_SUCCESS) return restore(s);
    // Each failed try moves the largest attribute of the base into an extension record. The loop
    // ends when the header fits, when nothing is left to move, or when a step fails.
    for (;;) {
        if (f->InsertNonResident(header_, runs_, Vcn(0), AllocatedClusters()) != nullptr) break;
        std::uint8_t* big = f->LargestAttribute();
        if (big == nullptr) return restore(VEXL_ERR_NO_SPACE);
        std::uint8_t* e = FindEntryFor(nullptr, big);
        if (e == nullptr) return restore(VEXL_ERR_INVALID_PARAMETER);
        const std::uint32_t before = f->FreeBytes();
        std::uint8_t* copy = static_cast<std::uint8_t*>(memory_->Alloc(AttrLength(big)));
        if (copy == nullptr) return restore(VEXL_ERR_NO_MEMORY);
        memory_->Copy(copy, big, AttrLength(big));
        const std::uint32_t eoff = static_cast<std::uint32_t>(e - value_);
        s = f->PlaceInExtension(copy, value_ + eoff);
        memory_->Free(copy);
        if (s != VEXL_SUCCESS) return restore(s);
        f->NtfsMftRecord::RemoveAttribute(big, f);
        // A move that gains no space would otherwise repeat without end.
        if (f->FreeBytes() <= before) return restore(VEXL_ERR_NO_SPACE);
        // the list changed: write it again before the header goes in
        s = WriteAll();
        if (s != VEXL_SUCCESS) return restore(s);
    }
    if (saved != nullptr) memory_->Free(saved);
    listDirty_ = false;
    MarkClean();
    return VEXL_SUCCESS;
}

// Matches and rewrites the low 32 bits of the reference; the upper half stays. A dry run just
// reports whether an entry names oldRecord. The sort order does not depend on the record number,
// so entries keep their places.
bool NtfsAttrList::ReplaceRecordNumber(std::uint32_t oldRecord, std::uint32_t newRecord, bool dryRun) noexcept {
    bool any = false;
    for (std::uint8_t* e = NextEntry(nullptr); e != nullptr; e = NextEntry(e)) {
        if (LoadLe32(e + ale::kReference) != oldRecord) continue;
        any = true;
        if (!dryRun) {
            StoreLe32(e + ale::kReference, newRecord);
            listDirty_ = true;
        }
    }
    return any;
}

// A resident list also needs its header rebuilt and exchanged in the owner's record. listDirty_ is
// cleared after the last step, so a failure leaves the list marked for another try.
VexlStatus NtfsAttrList::WriteBack() noexcept {
    if (!listDirty_) return VEXL_SUCCESS;
    MarkClean();
    VexlStatus s = WriteAll();
    if (s != VEXL_SUCCESS) return FAIL(s);
    if (IsResident() && owner_ != nullptr) {
        if (NewResidentHeader(kAttrList, value_, length_, length_, nullptr, 0, 0) == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
        std::uint8_t* old = owner_->NtfsMftRecord::FindAttribute(nullptr, kAttrList, nullptr, 0, nullptr);
        if (old == nullptr || !owner_->ReplaceAttribute(old, header_)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    }
    listDirty_ = false;
    MarkClean();
    return VEXL_SUCCESS;
}

}  // namespace Vexl
