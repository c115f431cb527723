// The file-record layer: a file's base record, extension records and attribute list, the record
// cache, attribute placement across records and the attribute data operations.
#include "internal.h"

namespace Vexl {

// Attaches this file's module constant to a failure status. Several methods return an inner status
// unchanged when the method that produced it has already used the macro.
#define FAIL(s) VEXL_FAIL(kModFrecord, s)

// Multiplies modulo 2^32 and keeps the top eight bits, so the result is 0 to 255 and the bucket
// table needs 256 slots. Neighbouring record numbers spread out: 1 goes to bucket 158 and 2 to
// bucket 60.
std::uint32_t NtfsRecordHash(std::uint32_t n) noexcept { return (n * 0x9E370001u) >> 24; }

namespace {

// The starting attributes of a record, in the order of their types and closed by an end marker.
// The parts take 72, 128, 24 and 8 bytes, 232 together. C++ fills a short initializer with zeros,
// so an edit must keep these lengths, the length fields inside the attributes and the array size
// in step.
const std::uint8_t kTemplate[232] = {
    // $STANDARD_INFORMATION, resident, 48-byte value
    0x10, 0, 0, 0, 72, 0, 0, 0, 0, 0, 0x18, 0, 0, 0, 0, 0, 48, 0, 0, 0, 24, 0, 0, 0,
    0x35, 0x97, 0xC2, 0x61, 0x1C, 0x96, 0xBD, 0x01, 0x35, 0x97, 0xC2, 0x61, 0x1C, 0x96, 0xBD, 0x01,
    0x35, 0x97, 0xC2, 0x61, 0x1C, 0x96, 0xBD, 0x01, 0x35, 0x97, 0xC2, 0x61, 0x1C, 0x96, 0xBD, 0x01,
    6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // $SECURITY_DESCRIPTOR, resident, 104-byte value (instance 1)
    0x50, 0, 0, 0, 128, 0, 0, 0, 0, 0, 0x18, 0, 0, 0, 1, 0, 104, 0, 0, 0, 24, 0, 0, 0,
    // self-relative descriptor: owner S-1-5-32-544, group S-1-5-32-544, DACL granting
    // Administrators and SYSTEM full access
    1, 0, 4, 0x80, 0x48, 0, 0, 0, 0x58, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0,
    2, 0, 0x34, 0, 2, 0, 0, 0,
    0, 0, 0x18, 0, 0xFF, 0x01, 0x1F, 0, 1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0,
    0, 0, 0x14, 0, 0xFF, 0x01, 0x1F, 0, 1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0,
    1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0,
    1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0,
    // $DATA, resident, empty (instance 2)
    0x80, 0, 0, 0, 24, 0, 0, 0, 0, 0, 0x18, 0, 0, 0, 2, 0, 0, 0, 0, 0, 24, 0, 0, 0,
    // end marker
    0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0,
};
static_assert(sizeof(kTemplate) == 232);

}  // namespace

// With a null buffer, nothing is copied and only the size is returned, so a caller can ask how
// much room it needs first.
std::uint32_t NtfsCopyRecordTemplate(std::uint8_t* buffer) noexcept {
    if (buffer != nullptr) std::memcpy(buffer, kTemplate, sizeof kTemplate);
    return sizeof kTemplate;
}

NtfsFileRecord::NtfsFileRecord(NtfsVolume* volume) noexcept : NtfsMftRecord(volume) {}

// Covers a record destroyed while it still has changes. Release flushes before it deletes, so this
// write normally has nothing to do. A destructor cannot return a status, so a failure is only
// traced.
NtfsFileRecord::~NtfsFileRecord() {
    delete dataAttr_;
    dataAttr_ = nullptr;
    if (buffer_ != nullptr && IsDirty()) {
        const VexlStatus s = Flush(nullptr, false);
        if (s != VEXL_SUCCESS) TraceError(s, kModFrecord, __LINE__);
    }
    Unload();
}

// Returns the one shared object for a record number, so that users of the same file see the same
// buffers and changes. The caller owns one reference and must hand it back with Release. A new
// object is only entered in the cache; its contents are read later by EnsureLoaded. Null means out
// of memory.
NtfsFileRecord* NtfsFileRecord::Get(NtfsVolume* volume, std::uint32_t record) noexcept {
    NtfsFileRecord** bucket = &volume->Buckets()[NtfsRecordHash(record)];
    for (NtfsFileRecord* r = *bucket; r != nullptr; r = r->cacheNext_) {
        if (r->number_ == record) {
            ++r->refs_;
            return r;
        }
    }
    NtfsFileRecord* r = new (volume->Memory()) NtfsFileRecord(volume);
    if (r == nullptr) return nullptr;
    r->number_ = record;
    r->refs_ = 1;
    r->cacheNext_ = *bucket;
    // New objects go to the head of the bucket's doubly linked chain. The former head must point
    // back to them, or unlinking in Release would damage the chain.
    if (*bucket != nullptr) (*bucket)->cachePrev_ = r;
    *bucket = r;
    return r;
}

// Drops one reference. The last one flushes the record, unlinks it from its bucket and deletes it,
// so the caller's pointer is invalid afterwards unless it knows of other references.
void NtfsFileRecord::Release(NtfsFileRecord* r) noexcept {
    if (r == nullptr) return;
    if (r->refs_ > 1) {
        --r->refs_;
        return;
    }
    // the final release writes the record back; a marked record without links goes now
    delete r->dataAttr_;
    r->dataAttr_ = nullptr;
    if (r->buffer_ != nullptr) {
        const VexlStatus s = r->Flush(nullptr, true);
        if (s != VEXL_SUCCESS) {
            // Not lost: the record stays cached, unreferenced and dirty, and the next volume
            // flush writes it again and reports the outcome.
            TraceError(s, kModFrecord, __LINE__);
            r->refs_ = 0;
            return;
        }
    }
    NtfsFileRecord** bucket = &r->volume_->Buckets()[NtfsRecordHash(r->number_)];
    // No predecessor means the record is the head of its bucket, so the bucket itself has to be
    // moved on to the next one.
    if (r->cachePrev_ != nullptr) r->cachePrev_->cacheNext_ = r->cacheNext_;
    else *bucket = r->cacheNext_;
    if (r->cacheNext_ != nullptr) r->cacheNext_->cachePrev_ = r->cachePrev_;
    r->cacheNext_ = r->cachePrev_ = nullptr;
    r->refs_ = 0;
    delete r;
}

// Formats an empty base record in memory, with the in-use flag added to the given flags. State
// belonging to earlier contents, including unsaved changes, is dropped first. Nothing is written
// here.
VexlStatus NtfsFileRecord::InitNew(std::uint32_t record, std::uint16_t flags) noexcept {
    Unload();
    VexlStatus s = Format(record, static_cast<std::uint16_t>(flags | rec::kInUse), nullptr);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// Reads the record from disk and builds the attribute list if it has one. Changes in memory are
// discarded, which is why NtfsFile uses it to back out of half-finished operations.
VexlStatus NtfsFileRecord::Load(std::uint32_t record) noexcept {
    Unload();
    VexlStatus s = Read(record);
    if (s != VEXL_SUCCESS) return FAIL(s);
    // A record with the proper magic that names a base is an extension and cannot be opened as a
    // file. A record without the magic passes this test, so callers that need a valid one check
    // IsSound as well.
    if (LoadLe32(buffer_) == rec::kMagic && BaseReference() != 0) return FAIL(VEXL_ERR_CORRUPT);
    return LoadAttrList();
}

// Reads the record without the extension check and without building the attribute list. Lookups
// then see the attributes in this one record only.
VexlStatus NtfsFileRecord::LoadRaw(std::uint32_t record) noexcept {
    Unload();
    VexlStatus s = Read(record);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// A present buffer counts as loaded. Changes made in memory are therefore kept, where Load would
// throw them away.
VexlStatus NtfsFileRecord::EnsureLoaded() noexcept {
    if (buffer_ != nullptr) return VEXL_SUCCESS;
    return Load(number_);
}

// Forgets what was derived from the record: pending refresh data, the attribute list and the
// extensions, along with their unsaved changes. The base buffer itself stays, as do dataAttr_ and
// the delete mark in bit 2 of state_. UnloadBuffer goes further and frees the buffer, after which
// EnsureLoaded reads the record again.
void NtfsFileRecord::Unload() noexcept {
    nameIndex_ = nullptr;
    dirty_ = false;
    if (pendingRefresh_ != nullptr) {
        memory_->Free(pendingRefresh_);
        pendingRefresh_ = nullptr;
    }
    state_ &= ~1u;
    delete attrList_;
    attrList_ = nullptr;
    for (std::uint32_t i = 0; i < extCount_; ++i) delete ext_[i];
    if (ext_ != nullptr) memory_->Free(ext_);
    ext_ = nullptr;
    extCount_ = 0;
}

void NtfsFileRecord::UnloadBuffer() noexcept {
    if (buffer_ == nullptr) return;
    Unload();
    memory_->Free(buffer_);
    buffer_ = nullptr;
}

void NtfsFileRecord::ResetDataAttribute() noexcept {
    if (dataAttr_ != nullptr) dataAttr_->Discard();
}

// A file counts as changed if its base record, one of its loaded extensions or its attribute list
// is. Looking at dirty_ alone would miss changes to attributes that live outside the base.
bool NtfsFileRecord::IsDirty() noexcept {
    if (dirty_) return true;
    for (std::uint32_t i = 0; i < extCount_; ++i)
        if (ext_[i]->Dirty()) return true;
    return attrList_ != nullptr && attrList_->ListDirty();
}

void NtfsFileRecord::ClearDirty() noexcept {
    dirty_ = false;
    for (std::uint32_t i = 0; i < extCount_; ++i) ext_[i]->SetDirty(false);
    if (attrList_ != nullptr) attrList_->MarkClean();
}

// Gives back the caller's reference if that cannot cause a write. On true the reference is gone
// and the pointer must not be used again; on false nothing has been released.
bool NtfsFileRecord::TryDiscard() noexcept {
    if (IsDirty()) return false;
    // releasing a clean record writes nothing; a pending delete is never run from here
    if (refs_ == 1 && (state_ & 2) != 0) return false;
    if (pendingRefresh_ != nullptr) {
        memory_->Free(pendingRefresh_);
        pendingRefresh_ = nullptr;
    }
    Release(this);
    return true;
}

// Estimates the memory held for this file, including its list, extensions and cached data object.
// Each extension also counts its pointer slot, although the array is allocated in steps of eight.
std::uint32_t NtfsFileRecord::FileMemoryUsage(bool countObject) const noexcept {
    std::uint32_t n = countObject ? static_cast<std::uint32_t>(sizeof(*this)) : 0;
    if (attrList_ != nullptr) n += attrList_->MemoryUsage(true) + attrList_->Length();
    for (std::uint32_t i = 0; i < extCount_; ++i) n += ext_[i]->MemoryUsage(true) + sizeof(void*);
    if (dataAttr_ != nullptr) n += dataAttr_->MemoryUsage(true);
    if (buffer_ != nullptr) n += volume_->RecordSize();
    return n;
}

// --- extension records -----------------------------------------------------------------------------

NtfsMftRecord* NtfsFileRecord::FindExtension(std::uint32_t record, std::uint32_t* position) noexcept {
    // Binary search over ext_, which is kept sorted by record number. If the number is absent, lo
    // is the place where it belongs: with 30, 41 and 57 loaded, a search for 45 gives position 2.
    std::uint32_t lo = 0, hi = extCount_;
    while (lo < hi) {
        std::uint32_t mid = (lo + hi) / 2;
        if (ext_[mid]->Number() < record) lo = mid + 1;
        else hi = mid;
    }
    if (position != nullptr) *position = lo;
    return lo < extCount_ && ext_[lo]->Number() == record ? ext_[lo] : nullptr;
}

// Inserts r at its sorted place and takes ownership, but only on success; on failure r still
// belongs to the caller. A given position is trusted and must come from FindExtension on the
// current array. Without one, the position is looked up and a duplicate number is refused.
VexlStatus NtfsFileRecord::AddExtension(NtfsMftRecord* r, const std::uint32_t* position) noexcept {
    std::uint32_t pos;
    if (position != nullptr) {
        pos = *position;
    } else if (FindExtension(r->Number(), &pos) != nullptr) {
        return FAIL(VEXL_ERR_INVALID_PARAMETER);
    }
    // The array grows in steps of eight, and a count divisible by eight is the signal to allocate.
    // Going from 8 to 9 entries allocates 16 slots. After a drop back to 8, the next insertion
    // allocates again although there was room, which is harmless.
    if (extCount_ % 8 == 0) {
        auto** grown = static_cast<NtfsMftRecord**>(memory_->Alloc((extCount_ + 8) * sizeof(NtfsMftRecord*)));
        if (grown == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
        if (ext_ != nullptr) {
            memory_->Copy(grown, ext_, extCount_ * sizeof(NtfsMftRecord*));
            memory_->Free(ext_);
        }
        ext_ = grown;
    }
    memory_->Move(ext_ + pos + 1, ext_ + pos, (extCount_ - pos) * sizeof(NtfsMftRecord*));
    ext_[pos] = r;
    ++extCount_;
    return VEXL_SUCCESS;
}

// Returns an extension from the loaded set, or reads and checks it and adds it to the set. The
// object stays owned by this file record, so callers must not delete it or keep it beyond a Flush
// or Unload.
VexlStatus NtfsFileRecord::GetExtension(std::uint32_t record, NtfsMftRecord** out) noexcept {
    *out = nullptr;
    std::uint32_t pos = 0;
    NtfsMftRecord* r = FindExtension(record, &pos);
    if (r != nullptr) {
        *out = r;
        return VEXL_SUCCESS;
    }
    // An extension lies inside the MFT and is never a record of its own file's base.
    if (record == number_ || record >= volume_->RecordCount()) return FAIL(VEXL_ERR_CORRUPT);
    FsOwner<NtfsMftRecord> made(new (memory_) NtfsMftRecord(volume_));
    if (!made) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = made->Read(record);
    if (s != VEXL_SUCCESS) return FAIL(s);
    // an extension must belong to this file: another file's record is never edited through us
    if (!made->IsSound() || !made->InUse() || (made->BaseReference() & 0xFFFFFFFFFFFFull) != number_)
        return FAIL(VEXL_ERR_CORRUPT);
    // For record 0, the position is determined again after the read, because AddExtension trusts
    // it and a wrong position would break the sort order that FindExtension relies on.
    if (number_ == 0) FindExtension(record, &pos);
    s = AddExtension(made.get(), &pos);
    if (s != VEXL_SUCCESS) return s;
    *out = made.release();
    return VEXL_SUCCESS;
}

// Formats a new extension that refers back to this base and adds it to the loaded set. The record
// number must already be allocated. On failure the number stays allocated, and the caller has to
// free it.
VexlStatus NtfsFileRecord::CreateExtension(std::uint32_t record, NtfsMftRecord** out) noexcept {
    *out = nullptr;
    FsOwner<NtfsMftRecord> r(new (memory_) NtfsMftRecord(volume_));
    if (!r) return FAIL(VEXL_ERR_NO_MEMORY);
    const std::uint64_t base = Reference();
    VexlStatus s = r->Format(record, rec::kInUse, &base);
    if (s == VEXL_SUCCESS) s = AddExtension(r.get(), nullptr);
    if (s != VEXL_SUCCESS) return FAIL(s);
    *out = r.release();
    return VEXL_SUCCESS;
}

// Removes the extension from memory only. The record's number stays allocated, so callers that
// give the record up also call FreeMftRecord.
bool NtfsFileRecord::DropExtension(std::uint32_t record) noexcept {
    std::uint32_t pos = 0;
    NtfsMftRecord* r = FindExtension(record, &pos);
    if (r == nullptr) return false;
    delete r;
    memory_->Move(ext_ + pos, ext_ + pos + 1, (extCount_ - pos - 1) * sizeof(NtfsMftRecord*));
    --extCount_;
    return true;
}

// Finds a loaded extension without attributes. SplitRuns fills such records before it allocates
// new ones.
NtfsMftRecord* NtfsFileRecord::FindEmptyExtension() noexcept {
    for (std::uint32_t i = 0; i < extCount_; ++i)
        if (ext_[i]->NextAttribute(nullptr) == nullptr) return ext_[i];
    return nullptr;
}

// Maps a list entry to the record that holds its attribute. A null entry stands for the base
// record; an extension is loaded on demand.
VexlStatus NtfsFileRecord::RecordForEntry(const std::uint8_t* entry, NtfsMftRecord** out) noexcept {
    if (entry == nullptr || NtfsAttrList::EntryRecord(entry) == number_) {
        *out = this;
        return VEXL_SUCCESS;
    }
    return GetExtension(NtfsAttrList::EntryRecord(entry), out);
}

// Brings in the extensions named by the list. The placement code needs them, since it looks for
// free room only among loaded records.
VexlStatus NtfsFileRecord::LoadAllExtensions() noexcept {
    if (attrList_ == nullptr) return VEXL_SUCCESS;
    for (std::uint8_t* e = attrList_->NextEntry(nullptr); e != nullptr; e = attrList_->NextEntry(e)) {
        if (NtfsAttrList::EntryRecord(e) == number_) continue;
        NtfsMftRecord* r = nullptr;
        VexlStatus s = GetExtension(NtfsAttrList::EntryRecord(e), &r);
        if (s != VEXL_SUCCESS) return s;
    }
    return VEXL_SUCCESS;
}

// --- lookup -----------------------------------------------------------------------------------------

VexlStatus NtfsFileRecord::LoadAttrList() noexcept {
    if (attrList_ != nullptr) return VEXL_SUCCESS;
    // The search has to use the base class version: this class's own FindAttribute chooses its
    // path by attrList_, which is what is being built here. The list is installed only once it has
    // loaded completely.
    std::uint8_t* a = NtfsMftRecord::FindAttribute(nullptr, kAttrList, nullptr, 0, nullptr);
    if (a == nullptr) return VEXL_SUCCESS;
    FsOwner<NtfsAttrList> list(new (memory_) NtfsAttrList(volume_, this));
    if (!list) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = list->Load(a, this);
    if (s != VEXL_SUCCESS) return FAIL(s);
    attrList_ = list.release();
    return VEXL_SUCCESS;
}

// Finds an attribute wherever it is stored and reports the record that holds it. To continue a
// search, pass back both after and cursor: without a list the position is the attribute in after,
// with a list it is the entry in cursor and after is ignored. Set the cursor to null to start.
std::uint8_t* NtfsFileRecord::FindAttribute(std::uint8_t* after, std::uint8_t** cursor, std::uint32_t type,
                                            const char16_t* name, std::uint32_t nameLength, const Vcn* lowest,
                                            const std::uint16_t* instance, NtfsMftRecord** holder) noexcept {
    if (buffer_ == nullptr) return nullptr;
    if (attrList_ == nullptr) {
        *cursor = nullptr;
        std::uint8_t* a = after;
        for (;;) {
            a = NtfsMftRecord::FindAttribute(a, type, name, nameLength, instance);
            if (a == nullptr) return nullptr;
            if (lowest != nullptr) {
                // A resident attribute has no VCN range and counts as starting at 0, so a search
                // for lowest VCN 0 accepts both forms.
                std::uint64_t lv = AttrNonResident(a) ? LoadLe64(a + attr::kLowestVcn) : 0;
                if (lv != lowest->value()) continue;
            }
            if (holder != nullptr) *holder = this;
            return a;
        }
    }
    for (std::uint8_t* e = attrList_->FindEntry(*cursor, type, name, nameLength, lowest, instance); e != nullptr;
         e = attrList_->FindEntry(e, type, name, nameLength, lowest, instance)) {
        *cursor = e;
        NtfsMftRecord* r = nullptr;
        if (RecordForEntry(e, &r) != VEXL_SUCCESS) return nullptr;
        // Type and name can occur more than once in a record, so the instance number from the
        // entry identifies the attribute. An entry whose attribute is not in the record is
        // skipped, while a record that cannot be loaded ends the search.
        const std::uint16_t inst = LoadLe16(e + ale::kInstance);
        const std::uint32_t n = e[ale::kNameLength];
        std::uint8_t* a = r->NtfsMftRecord::FindAttribute(nullptr, type, reinterpret_cast<const char16_t*>(e + e[ale::kNameOffset]),
                                                          n, &inst);
        if (a == nullptr) continue;
        if (holder != nullptr) *holder = r;
        return a;
    }
    return nullptr;
}

// Steps through the attributes of the whole file. With a list, the order is that of its entries
// and the position is kept in cursor; without one, previous is the position. A caller that walks
// the file must pass both along, as DeleteRecord does.
std::uint8_t* NtfsFileRecord::NextAttribute(std::uint8_t* previous, std::uint8_t** cursor,
                                            NtfsMftRecord** holder) noexcept {
    if (buffer_ == nullptr) return nullptr;
    if (attrList_ == nullptr) {
        if (holder != nullptr) *holder = this;
        return NtfsMftRecord::NextAttribute(previous);
    }
    for (std::uint8_t* e = attrList_->NextEntry(*cursor); e != nullptr; e = attrList_->NextEntry(e)) {
        *cursor = e;
        NtfsMftRecord* r = nullptr;
        if (RecordForEntry(e, &r) != VEXL_SUCCESS) return nullptr;
        const std::uint16_t inst = LoadLe16(e + ale::kInstance);
        std::uint8_t* a = r->NtfsMftRecord::FindAttribute(nullptr, LoadLe32(e + ale::kType),
                                                          reinterpret_cast<const char16_t*>(e + e[ale::kNameOffset]),
                                                          e[ale::kNameLength], &inst);
        if (a == nullptr) continue;
        if (holder != nullptr) *holder = r;
        return a;
    }
    return nullptr;
}

// Finds the extent that contains vcn. A resident attribute is returned for whatever vcn was asked,
// since it has no extents. Null also covers a VCN past the end and a record that could not be
// loaded.
std::uint8_t* NtfsFileRecord::FindExtentForVcn(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                               Vcn vcn) noexcept {
    if (buffer_ == nullptr) return nullptr;
    std::uint8_t* a = nullptr;
    if (attrList_ == nullptr || type == kAttrList) {
        // without a list the extents all live in the base; the list itself is always there
        for (a = NtfsMftRecord::FindAttribute(nullptr, type, name, nameLength, nullptr); a != nullptr;
             a = NtfsMftRecord::FindAttribute(a, type, name, nameLength, nullptr)) {
            if (!AttrNonResident(a)) return a;
            const std::uint64_t lo = LoadLe64(a + attr::kLowestVcn), hi = LoadLe64(a + attr::kHighestVcn);
            if (lo <= vcn.value() && vcn.value() <= hi) return a;
        }
        return nullptr;
    }
    std::uint8_t* e = attrList_->FindEntry(nullptr, type, name, nameLength, nullptr, nullptr);
    if (e == nullptr) return nullptr;
    if (vcn.value() != 0) {
        for (std::uint8_t* n = attrList_->FindEntry(e, type, name, nameLength, nullptr, nullptr); n != nullptr;
             n = attrList_->FindEntry(n, type, name, nameLength, nullptr, nullptr)) {
            // The entries of one attribute are ordered by lowest VCN, so the last one that does
            // not start beyond vcn is the candidate. With extents starting at 0, 100 and 250, VCN
            // 180 stops at 250 and keeps 100. A start of 2^32 or more cannot match a 32-bit VCN
            // and ends the walk too.
            const std::uint64_t lv = LoadLe64(n + ale::kLowestVcn);
            if ((lv >> 32) != 0 || lv > vcn.value()) break;
            e = n;
        }
    }
    NtfsMftRecord* r = nullptr;
    if (RecordForEntry(e, &r) != VEXL_SUCCESS) return nullptr;
    const std::uint16_t inst = LoadLe16(e + ale::kInstance);
    a = r->NtfsMftRecord::FindAttribute(nullptr, type, reinterpret_cast<const char16_t*>(e + e[ale::kNameOffset]),
                                        e[ale::kNameLength], &inst);
    if (a == nullptr) return nullptr;
    if (!AttrNonResident(a)) return a;
    const std::uint64_t lo = LoadLe64(a + attr::kLowestVcn), hi = LoadLe64(a + attr::kHighestVcn);
    // The entry gives only the start of the extent. The upper bound has to come from the
    // attribute's own header, which rejects VCNs beyond the last extent.
    return lo <= vcn.value() && vcn.value() <= hi ? a : nullptr;
}

// --- placement --------------------------------------------------------------------------------------

std::uint8_t* NtfsFileRecord::InsertAttributeInto(std::uint8_t* position, const std::uint8_t* a, NtfsMftRecord* target,
                                                  std::uint8_t* entry) noexcept {
    // Copies an attribute into target and keeps the attribute list in step with it. A null result
    // means that it was not inserted, or that the insertion was taken back because no list entry
    // could be added.
    std::uint8_t* ins = target->InsertAttribute(position, a, this);
    if (ins == nullptr) return nullptr;
    if (AttrType(a) == kAttrList || attrList_ == nullptr) return ins;
    if (entry != nullptr) {
        // A given entry means the attribute is being moved. Its existing entry is pointed at the
        // new record and instance, since adding another would list the attribute twice.
        StoreLe64(entry + ale::kReference, target->Reference());
        StoreLe16(entry + ale::kInstance, AttrInstance(ins));
        attrList_->SetListDirty(true);
        return ins;
    }
    const std::uint64_t lowest = AttrNonResident(ins) ? LoadLe64(ins + attr::kLowestVcn) : 0;
    VexlStatus s = attrList_->AddEntry(AttrType(ins), Vcn(static_cast<std::uint32_t>(lowest)), target->Reference(),
                                       AttrInstance(ins), reinterpret_cast<const char16_t*>(AttrName(ins)),
                                       AttrNameLength(ins));
    if (s != VEXL_SUCCESS) {
        target->RemoveAttribute(ins, this);
        return nullptr;
    }
    return ins;
}

// Builds a list in memory that describes what the base record holds now. It must run before an
// attribute goes into an extension, because once a list exists the lookups go by its entries. An
// existing list is kept.
VexlStatus NtfsFileRecord::CreateAttrList() noexcept {
    if (attrList_ != nullptr) return VEXL_SUCCESS;
    FsOwner<NtfsAttrList> list(new (memory_) NtfsAttrList(volume_, this));
    if (!list) return FAIL(VEXL_ERR_NO_MEMORY);
    if (list->NewResidentHeader(kAttrList, nullptr, 0, 0, nullptr, 0, 0) == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    list->SetOwner(this);
    for (std::uint8_t* a = NtfsMftRecord::NextAttribute(nullptr); a != nullptr; a = NtfsMftRecord::NextAttribute(a)) {
        // The attribute list does not describe itself. FindExtentForVcn relies on this and looks
        // for it directly in the base record.
        if (AttrType(a) == kAttrList) continue;
        const std::uint64_t lowest = AttrNonResident(a) ? LoadLe64(a + attr::kLowestVcn) : 0;
        VexlStatus s = list->AddEntry(AttrType(a), Vcn(static_cast<std::uint32_t>(lowest)), Reference(), AttrInstance(a),
                                      reinterpret_cast<const char16_t*>(AttrName(a)), AttrNameLength(a));
        if (s != VEXL_SUCCESS) return FAIL(s);
    }
    list->SetListDirty(true);
    attrList_ = list.release();
    return VEXL_SUCCESS;
}

// Stores a copy of an attribute outside the base record, first trying the loaded extensions and
// then a newly allocated record. entry is the existing list entry when an attribute is moved, or
// null for a new one. $STANDARD_INFORMATION and the list itself must stay in the base, and record
// 2 never gets extensions here.
VexlStatus NtfsFileRecord::PlaceInExtension(const std::uint8_t* a, std::uint8_t* entry) noexcept {
    const std::uint32_t type = AttrType(a);
    if (type == kAttrStandardInfo || type == kAttrList || number_ == 2) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    VexlStatus s = CreateAttrList();
    if (s != VEXL_SUCCESS) return s;
    s = LoadAllExtensions();
    if (s != VEXL_SUCCESS) return s;
    const bool mftData = number_ == 0 && type == kAttrData && AttrNameLength(a) == 0;
    // $MFT's own data extents describe where MFT records lie, so an extent must be stored in a
    // record that can be found without it. With 1024-byte records and 4096-byte clusters, record
    // 24 starts at byte 24576. It may hold an extent starting at VCN 16 (byte 65536) but not one
    // starting at VCN 4 (byte 16384).
    const std::uint64_t dataStart =
        AttrNonResident(a) ? LoadLe64(a + attr::kLowestVcn) << volume_->ClusterShift() : 0;
    for (std::uint32_t i = 0; i < extCount_; ++i) {
        NtfsMftRecord* r = ext_[i];
        if (mftData) {
            if (r->NextAttribute(nullptr) != nullptr) continue;
            if (static_cast<std::uint64_t>(r->Number()) * volume_->RecordSize() >= dataStart) continue;
        }
        // In $MFT's file, an extension that already holds unnamed data extents takes nothing else.
        if (number_ == 0 && r->NtfsMftRecord::FindAttribute(nullptr, kAttrData, nullptr, 0, nullptr) != nullptr) continue;
        // Two attributes of the same type and name may share a record only if the new one is
        // resident and indexed, as file names are. Otherwise another record has to be found.
        if ((AttrNonResident(a) || a[attr::kIndexedFlag] == 0) &&
            r->NtfsMftRecord::FindAttribute(nullptr, type, reinterpret_cast<const char16_t*>(AttrName(a)),
                                            AttrNameLength(a), nullptr) != nullptr)
            continue;
        if (InsertAttributeInto(nullptr, a, r, entry) != nullptr) return VEXL_SUCCESS;
    }
    std::uint32_t n = 0;
    s = volume_->AllocateMftRecord(&n, mftData);
    if (s != VEXL_SUCCESS) return FAIL(s);
    // The allocated record is held to the same position rule as the existing ones. If it lies too
    // far back, it is freed again.
    if (mftData && static_cast<std::uint64_t>(n) * volume_->RecordSize() >= dataStart) {
        volume_->FreeMftRecord(n);
        return FAIL(VEXL_ERR_NO_SPACE);
    }
    NtfsMftRecord* r = nullptr;
    s = CreateExtension(n, &r);
    if (s != VEXL_SUCCESS || InsertAttributeInto(nullptr, a, r, entry) == nullptr) {
        // r is null if CreateExtension failed, and then there is no loaded extension to drop. The
        // record number is given back in both cases.
        if (r != nullptr) DropExtension(n);
        volume_->FreeMftRecord(n);
        return FAIL(VEXL_ERR_INVALID_PARAMETER);
    }
    return VEXL_SUCCESS;
}

// Chooses a place for a complete attribute: the base record if it fits, otherwise an extension.
// force rules out the direct placement in the base.
VexlStatus NtfsFileRecord::AddAttribute(const std::uint8_t* a, bool force) noexcept {
    if (!IsSound()) return FAIL(VEXL_ERR_CORRUPT);
    std::uint32_t free = FreeBytes();
    // For record 0, 51 bytes of the base stay unavailable to attributes other than the list. With
    // 200 bytes free, an attribute of up to 149 bytes still fits.
    if (number_ == 0 && AttrType(a) != kAttrList) free = free < 51 ? 0 : free - 51;
    // A further extent of a non-resident attribute must not sit beside one of the same type and
    // name in the base, so it goes to an extension even if there is room.
    const bool dupNonRes =
        AttrNonResident(a) && NtfsMftRecord::FindAttribute(nullptr, AttrType(a), reinterpret_cast<const char16_t*>(AttrName(a)),
                                                           AttrNameLength(a), nullptr) != nullptr;
    if (!force && AttrLength(a) <= free && !dupNonRes) {
        if (InsertAttributeInto(nullptr, a, this, nullptr) == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        return VEXL_SUCCESS;
    }
    const bool mftFirst = number_ == 0 && AttrType(a) == kAttrData && AttrNonResident(a) && LoadLe64(a + attr::kLowestVcn) == 0;
    if (!mftFirst) return PlaceInExtension(a, nullptr);
    // $MFT's first data extent stays in record 0: move other attributes out
    std::uint32_t sum = FreeBytes();
    for (std::uint8_t* x = NtfsMftRecord::NextAttribute(nullptr); x != nullptr; x = NtfsMftRecord::NextAttribute(x))
        if (AttrType(x) != kAttrStandardInfo && AttrType(x) != kAttrList) sum += AttrLength(x);
    // Checks that moving attributes out can free enough space before the first one is moved. An
    // extent of 200 bytes needs 291 in total, so with 100 bytes free the movable attributes must
    // add up to at least 191.
    if (sum < AttrLength(a) + 91) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    for (std::uint8_t* x = NtfsMftRecord::NextAttribute(nullptr); x != nullptr;) {
        if (FreeBytes() >= AttrLength(a) + 91) break;
        if (AttrType(x) == kAttrStandardInfo || AttrType(x) == kAttrList) {
            x = NtfsMftRecord::NextAttribute(x);
            continue;
        }
        std::uint8_t* entry = nullptr;
        if (attrList_ != nullptr) entry = attrList_->FindEntryFor(nullptr, x);
        // move a copy: the record changes under x
        std::uint8_t* copy = static_cast<std::uint8_t*>(memory_->Alloc(AttrLength(x)));
        if (copy == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
        memory_->Copy(copy, x, AttrLength(x));
        // entry is null if there was no list before this move. PlaceInExtension then creates one
        // that still names x in the base and adds a second entry for the copy; the first one is
        // removed below.
        VexlStatus s = PlaceInExtension(copy, entry);
        memory_->Free(copy);
        if (s != VEXL_SUCCESS) return s;
        if (attrList_ != nullptr && entry == nullptr) {
            // the list was created by the move: drop the base's own entry of x
            std::uint8_t* e = attrList_->FindEntryFor(nullptr, x);
            if (e != nullptr && NtfsAttrList::EntryRecord(e) == number_) attrList_->RemoveEntry(e);
        }
        NtfsMftRecord::RemoveAttribute(x, this);
        // Removing x shifted the attributes behind it, so the walk starts again from the front.
        // The two types that stay are passed over again.
        x = NtfsMftRecord::NextAttribute(nullptr);
    }
    if (FreeBytes() < AttrLength(a) + 91) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (InsertAttributeInto(nullptr, a, this, nullptr) == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    return VEXL_SUCCESS;
}

// Stores a non-resident attribute given by its header h and its runs. As many runs as fit go into
// the base record, and SplitRuns spreads the rest over extensions.
VexlStatus NtfsFileRecord::AddNonResident(const std::uint8_t* h, const RunList* runs) noexcept {
    const std::uint64_t alloc = LoadLe64(h + attr::kAllocatedSize);
    // The cluster count is the allocated size rounded up: 10000 bytes with 4096-byte clusters give
    // 3. VCNs are held in 32 bits, so a larger count is refused.
    const std::uint64_t n64 = (alloc + volume_->ClusterSize() - 1) >> volume_->ClusterShift();
    if (n64 > 0xFFFFFFFFull) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t n = static_cast<std::uint32_t>(n64);
    if (runs == nullptr && n != 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    std::uint32_t reserve = number_ == 0 && AttrType(h) != kAttrList ? 51 : 0;
    std::uint8_t* x = nullptr;
    if (FreeBytes() > reserve) {
        // keep the reserve free by pretending the record is that much fuller
        StoreLe32(buffer_ + rec::kBytesInUse, BytesInUse() + reserve);
        x = InsertNonResident(h, runs, Vcn(0), n);
        // BytesInUse has grown by whatever was inserted, so subtracting the reserve leaves the
        // true figure. This must also happen when the insertion failed, which is why x is not
        // tested before it.
        StoreLe32(buffer_ + rec::kBytesInUse, BytesInUse() - reserve);
    }
    std::uint64_t next = 0;
    if (x != nullptr) {
        // Without a list no entry is added here. If the runs have to be split, CreateAttrList
        // finds x in the base and lists it.
        if (attrList_ != nullptr && AttrType(h) != kAttrList) {
            VexlStatus s = attrList_->AddEntry(AttrType(x), Vcn(0), Reference(), AttrInstance(x),
                                               reinterpret_cast<const char16_t*>(AttrName(x)), AttrNameLength(x));
            if (s != VEXL_SUCCESS) {
                NtfsMftRecord::RemoveAttribute(x, this);
                return FAIL(s);
            }
        }
        next = LoadLe64(x + attr::kHighestVcn) + 1;
        // An empty attribute has no highest VCN to continue from, so the next VCN is set to 0
        // explicitly.
        if (n == 0) next = 0;
    } else {
        // The unnamed data of $MFT must begin in the base record, because the position of the
        // extensions is only known from that first extent.
        if (number_ == 0 && AttrType(h) == kAttrData && AttrNameLength(h) == 0) return FAIL(VEXL_ERR_NO_SPACE);
    }
    // SplitRuns takes over from the first cluster not yet stored. With 500 clusters of which the
    // base took 0 to 199, it gets 200 to 500. If the base took nothing, it also has to store an
    // attribute with no clusters at all.
    if (next < n || (x == nullptr)) {
        return SplitRuns(h, runs, Vcn(static_cast<std::uint32_t>(next)), Vcn(n));
    }
    return VEXL_SUCCESS;
}

// Stores the runs from first up to but not including end in extension records, one extent and one
// list entry per record. It notes which records it allocated and which empty ones it reused,
// because a failure has to undo the two kinds differently.
VexlStatus NtfsFileRecord::SplitRuns(const std::uint8_t* h, const RunList* runs, Vcn first, Vcn end) noexcept {
    const bool hadList = attrList_ != nullptr;
    VexlStatus s = CreateAttrList();
    if (s != VEXL_SUCCESS) return s;
    s = LoadAllExtensions();
    if (s != VEXL_SUCCESS) return s;
    const bool mftData = number_ == 0 && AttrType(h) == kAttrData && AttrNameLength(h) == 0;
    std::uint32_t taken[64];
    std::uint32_t nTaken = 0;
    std::uint32_t reused[64];
    std::uint32_t nReused = 0;
    std::uint64_t f = first.value();
    const std::uint64_t e = end.value();
    // The body runs at least once, so an attribute without clusters still gets its header stored.
    // The count == 0 test then ends the loop.
    do {
        NtfsMftRecord* r = FindEmptyExtension();
        bool isNew = false;
        if (r == nullptr) {
            std::uint32_t n = 0;
            s = volume_->AllocateMftRecord(&n, mftData);
            if (s != VEXL_SUCCESS) break;
            s = CreateExtension(n, &r);
            if (s != VEXL_SUCCESS) {
                volume_->FreeMftRecord(n);
                break;
            }
            isNew = true;
        }
        if ((isNew ? nTaken : nReused) >= 64) {
            s = FAIL(VEXL_ERR_NO_SPACE);
            break;
        }
        if (isNew) taken[nTaken++] = r->Number();
        else reused[nReused++] = r->Number();
        const std::uint32_t count = e > f ? static_cast<std::uint32_t>(e - f) : 0;
        std::uint8_t* x = r->InsertNonResident(h, runs, Vcn(static_cast<std::uint32_t>(f)), count);
        if (x == nullptr) {
            s = FAIL(VEXL_ERR_INVALID_PARAMETER);
            break;
        }
        s = attrList_->AddEntry(AttrType(x), Vcn(static_cast<std::uint32_t>(f)), r->Reference(), AttrInstance(x),
                                reinterpret_cast<const char16_t*>(AttrName(x)), AttrNameLength(x));
        if (s != VEXL_SUCCESS) break;
        // A record may not have room for the runs of the whole range. The highest VCN it really
        // took decides where the next extent begins, so the extents join without a gap.
        f = LoadLe64(x + attr::kHighestVcn) + 1;
        if (count == 0) break;
    } while (f < e);
    if (s == VEXL_SUCCESS) return VEXL_SUCCESS;
    // undo: give back the records taken, empty the ones reused
    for (std::uint32_t i = 0; i < nTaken; ++i) {
        NtfsMftRecord* r = FindExtension(taken[i], nullptr);
        // The list entry is removed along with the record. An entry left behind would send later
        // lookups to a record that no longer belongs to this file.
        if (attrList_ != nullptr) {
            for (std::uint8_t* en = attrList_->NextEntry(nullptr); en != nullptr; en = attrList_->NextEntry(en)) {
                if (NtfsAttrList::EntryRecord(en) == taken[i]) {
                    attrList_->RemoveEntry(en);
                    break;
                }
            }
        }
        if (r != nullptr) {
            r->Release();
            DropExtension(taken[i]);
        }
        volume_->FreeMftRecord(taken[i]);
    }
    for (std::uint32_t i = 0; i < nReused; ++i) {
        NtfsMftRecord* r = FindExtension(reused[i], nullptr);
        // A reused record belonged to the file before this call, so it keeps its number and is
        // only emptied again.
        if (r != nullptr) r->ClearAttributes();
        if (attrList_ != nullptr) {
            for (std::uint8_t* en = attrList_->NextEntry(nullptr); en != nullptr; en = attrList_->NextEntry(en)) {
                if (NtfsAttrList::EntryRecord(en) == reused[i]) {
                    attrList_->RemoveEntry(en);
                    break;
                }
            }
        }
    }
    // The list was created for this split and is not needed after the undo. Leaving it would have
    // the next flush store a list that the file does not require.
    if (!hadList) {
        delete attrList_;
        attrList_ = nullptr;
    }
    return FAIL(s);
}

// Brings the stored extents of an attribute into line with runs, up to cluster end. reached tells
// how far the stored extents now go; if it is below end, the remaining runs did not fit and are
// still to be placed. An attribute that is not found gives 0 and success.
VexlStatus NtfsFileRecord::UpdateRuns(const std::uint8_t* h, RunList* runs, Vcn end, Vcn* reached) noexcept {
    *reached = Vcn(0);
    const std::uint32_t type = AttrType(h);
    const char16_t* name = reinterpret_cast<const char16_t*>(AttrName(h));
    const std::uint32_t nameLength = AttrNameLength(h);
    if (attrList_ == nullptr) {
        std::uint8_t* x = NtfsMftRecord::FindAttribute(nullptr, type, name, nameLength, nullptr);
        if (x == nullptr) return VEXL_SUCCESS;
        if (!AttrNonResident(x)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        std::uint32_t m = 0;
        VexlStatus s = RewriteExtent(x, h, end.value(), runs, &m);
        if (s != VEXL_SUCCESS) return FAIL(s);
        *reached = Vcn(m);
        return VEXL_SUCCESS;
    }
    const std::uint64_t allocEnd = (LoadLe64(h + attr::kAllocatedSize) + volume_->ClusterSize() - 1) >> volume_->ClusterShift();
    Vcn zero(0);
    std::uint8_t* e = attrList_->FindEntry(nullptr, type, name, nameLength, &zero, nullptr);
    const std::uint64_t E = end.value();
    bool firstExtent = true;
    while (e != nullptr) {
        // S is the first cluster of this extent and L the first one after it, taken from the next
        // entry, or from the allocated size for the last extent. E is the wanted end.
        const std::uint64_t S = LoadLe64(e + ale::kLowestVcn);
        std::uint8_t* next = attrList_->FindEntry(e, type, name, nameLength, nullptr, nullptr);
        const std::uint64_t L = next != nullptr ? LoadLe64(next + ale::kLowestVcn) : allocEnd;
        bool untouched = false;
        // A later extent that ends within the wanted range can stay as it is if runs has nothing
        // in S to L - 1. The first extent is never skipped, because NTFS keeps the attribute's
        // sizes in its header.
        if (!firstExtent && (next != nullptr ? L <= E : L == E)) {
            Vcn v;
            untouched = runs == nullptr ||
                        !runs->RunAtOrAfter(Vcn(static_cast<std::uint32_t>(S)), Vcn(static_cast<std::uint32_t>(L - 1)), &v,
                                            nullptr, nullptr) ||
                        v.value() >= L;
        }
        if (untouched) {
            e = next;
            firstExtent = false;
            if (e == nullptr) {
                *reached = Vcn(static_cast<std::uint32_t>(L));
                return VEXL_SUCCESS;
            }
            continue;
        }
        NtfsMftRecord* r = nullptr;
        VexlStatus s = RecordForEntry(e, &r);
        if (s != VEXL_SUCCESS) return FAIL(s);
        const std::uint16_t inst = LoadLe16(e + ale::kInstance);
        std::uint8_t* x = r->NtfsMftRecord::FindAttribute(nullptr, type, name, nameLength, &inst);
        if (x == nullptr || !AttrNonResident(x)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        // An extent must not run into the one that follows, nor past the wanted end. For S = 100,
        // L = 200 and E = 150 the limit is 150, so 50 clusters are to be stored.
        const std::uint64_t limit = next != nullptr ? (E < L ? E : L) : E;
        std::uint32_t m = 0;
        s = r->RewriteExtent(x, h, limit > S ? static_cast<std::uint32_t>(limit - S) : 0, runs, &m);
        if (s != VEXL_SUCCESS) return FAIL(s);
        // The wanted end is reached, so later extents are left over from a longer attribute. They
        // are removed from their records together with their entries. The search starts from e
        // again each time, since f is gone after its removal.
        if (S + m >= E) {
            // every following extent goes
            for (std::uint8_t* f = attrList_->FindEntry(e, type, name, nameLength, nullptr, nullptr); f != nullptr;
                 f = attrList_->FindEntry(e, type, name, nameLength, nullptr, nullptr)) {
                NtfsMftRecord* fr = nullptr;
                s = RecordForEntry(f, &fr);
                if (s != VEXL_SUCCESS) return FAIL(s);
                const std::uint16_t fi = LoadLe16(f + ale::kInstance);
                std::uint8_t* fx = fr->NtfsMftRecord::FindAttribute(nullptr, type, name, nameLength, &fi);
                if (fx != nullptr) fr->RemoveAttribute(fx, this);
                attrList_->RemoveEntry(f);
                attrList_->SetListDirty(true);
            }
            *reached = end;
            return VEXL_SUCCESS;
        }
        // This extent still reaches exactly to the next one, so the walk simply goes on there.
        if (S + m == L && next != nullptr) {
            e = next;
            firstExtent = false;
            continue;
        }
        // The last extent could not take the remaining runs. The caller learns from reached where
        // to go on.
        if (next == nullptr) {
            *reached = Vcn(static_cast<std::uint32_t>(S + m));
            return VEXL_SUCCESS;
        }
        // The rewritten runs no longer fit in this record, which leaves a hole before the next
        // extent. For S = 100, m = 60 and L = 200, clusters 160 to 199 go into extensions of their
        // own.
        s = SplitRuns(h, runs, Vcn(static_cast<std::uint32_t>(S + m)), Vcn(static_cast<std::uint32_t>(limit)));
        if (s != VEXL_SUCCESS) return s;
        // continue with the extent that starts at L
        Vcn lv(static_cast<std::uint32_t>(L));
        // SplitRuns has added entries to the list, so e and next may no longer be valid pointers.
        // The entry is found again by its starting cluster.
        e = attrList_->FindEntry(nullptr, type, name, nameLength, &lv, nullptr);
        firstExtent = false;
    }
    return VEXL_SUCCESS;
}

// Removes the matching attributes and their list entries from the records, across extensions
// unless baseOnly is set. The clusters of non-resident data have to be freed beforehand, as
// DeleteAttribute does by setting the size to 0. Finding nothing counts as success.
VexlStatus NtfsFileRecord::RemoveAttribute(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                           bool baseOnly, const std::uint16_t* instance) noexcept {
    if (attrList_ != nullptr && !baseOnly && type != kAttrList) {
        for (;;) {
            std::uint8_t* e = attrList_->FindEntry(nullptr, type, name, nameLength, nullptr, instance);
            if (e == nullptr) break;
            NtfsMftRecord* r = nullptr;
            VexlStatus s = RecordForEntry(e, &r);
            if (s != VEXL_SUCCESS) return FAIL(s);
            // The search starts anew after a removal because the bytes behind the removed
            // attribute have moved. The same holds for the entry search in the outer loop.
            for (std::uint8_t* a = r->NtfsMftRecord::FindAttribute(nullptr, type, name, nameLength, instance); a != nullptr;
                 a = r->NtfsMftRecord::FindAttribute(nullptr, type, name, nameLength, instance)) {
                if (!r->NtfsMftRecord::RemoveAttribute(a, this)) return FAIL(VEXL_ERR_CORRUPT);
            }
            attrList_->RemoveEntry(e);
            attrList_->SetListDirty(true);
        }
        return VEXL_SUCCESS;
    }
    for (std::uint8_t* a = NtfsMftRecord::FindAttribute(nullptr, type, name, nameLength, instance); a != nullptr;
         a = NtfsMftRecord::FindAttribute(nullptr, type, name, nameLength, instance)) {
        if (!NtfsMftRecord::RemoveAttribute(a, this)) return FAIL(VEXL_ERR_CORRUPT);
    }
    return VEXL_SUCCESS;
}

VexlStatus NtfsFileRecord::RemoveAttributeAt(std::uint8_t* a, NtfsMftRecord* holder, std::uint8_t* entry) noexcept {
    // The entry must be looked up while a still points to the attribute, since FindEntryFor
    // compares against its contents.
    if (attrList_ != nullptr && entry == nullptr) entry = attrList_->FindEntryFor(nullptr, a);
    if (!holder->NtfsMftRecord::RemoveAttribute(a, this)) return FAIL(VEXL_ERR_CORRUPT);
    if (attrList_ != nullptr && entry != nullptr) {
        attrList_->RemoveEntry(entry);
        attrList_->SetListDirty(true);
    }
    return VEXL_SUCCESS;
}

// Deletes an attribute completely: its entry in the volume-wide index if it has one, its clusters,
// its extents and its list entries. An attribute that does not exist is treated as already
// deleted.
VexlStatus NtfsFileRecord::DeleteAttribute(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                           const std::uint16_t* instance) noexcept {
    std::uint8_t* cursor = nullptr;
    NtfsMftRecord* holder = nullptr;
    std::uint8_t* a = FindAttribute(nullptr, &cursor, type, name, nameLength, nullptr, instance, &holder);
    if (a == nullptr) return VEXL_SUCCESS;
    if (type == kAttrObjectId || type == kAttrReparse) {
        VexlStatus s = SyncStoreEntry(type, false);
        if (s != VEXL_SUCCESS) return s;
        // SyncStoreEntry may have changed the records, so the attribute, its holder and its cursor
        // are looked up again before they are used.
        cursor = nullptr;
        holder = nullptr;
        a = FindAttribute(nullptr, &cursor, type, name, nameLength, nullptr, instance, &holder);
        if (a == nullptr) return VEXL_SUCCESS;
    }
    // Indexed resident attributes can exist several times with the same type and name, as file
    // names do. Only the one that was found may go; the general path below removes them all.
    if (!AttrNonResident(a) && a[attr::kIndexedFlag] != 0) return RemoveAttributeAt(a, holder, cursor);
    if (AttrNonResident(a)) {
        NtfsAttribute t(volume_, this);
        cursor = nullptr;
        Vcn zero(0);
        std::uint8_t* first = FindAttribute(nullptr, &cursor, type, name, nameLength, &zero, nullptr);
        if (first != nullptr) {
            VexlStatus s = t.LoadFromRecord(first, this, kRunHint);
            // Setting the size to 0 through the first extent frees the clusters of the whole
            // attribute. The header is removed right afterwards, so t is marked clean and has
            // nothing left to store.
            if (s == VEXL_SUCCESS) s = t.SetSize(0, false, true);
            if (s != VEXL_SUCCESS) return FAIL(s);
            t.MarkClean();
        }
    }
    VexlStatus s = RemoveAttribute(type, name, nameLength, false, nullptr);
    if (type == kAttrData && nameLength == 0 && dataAttr_ != nullptr) {
        // The cached data object describes an attribute that no longer exists, so it must not be
        // used or stored again.
        delete dataAttr_;
        dataAttr_ = nullptr;
    }
    return s;
}

// --- flush and delete -----------------------------------------------------------------------------------

VexlStatus NtfsFileRecord::Flush(FsDir* dir, bool lastReference) noexcept {
    if (buffer_ == nullptr) return VEXL_SUCCESS;
    // A marked record is deleted once it has no links and no other users. During the last Release
    // the count is still 1; in a flush of an unreferenced cached record it is 0. Otherwise the
    // record is written normally and stays marked.
    if ((state_ & 2) != 0 && LoadLe16(buffer_ + rec::kLinkCount) == 0 && refs_ == (lastReference ? 1u : 0u)) {
        VexlStatus s = DeleteRecord();
        state_ &= ~2u;
        return s;
    }
    // the directory entries take the names' new copies first; the record is written all the same
    const VexlStatus refreshed = RefreshEntries(dir);
    if (pendingRefresh_ != nullptr) {
        memory_->Free(pendingRefresh_);
        pendingRefresh_ = nullptr;
    }
    state_ &= ~1u;
    VexlStatus first = VEXL_SUCCESS;
    if (attrList_ != nullptr && attrList_->ListDirty()) {
        // Storing the list can change the base record or the extensions, so it has to come before
        // they are written. A list that ends up empty is dropped, and lookups then use the base
        // record alone.
        VexlStatus s = attrList_->Update(this);
        if (s != VEXL_SUCCESS) return FAIL(s);
        if (attrList_->Length() == 0) {
            delete attrList_;
            attrList_ = nullptr;
        }
    }
    for (std::uint32_t i = 0; i < extCount_; ++i) {
        NtfsMftRecord* r = ext_[i];
        // An extension that has lost its last attribute is given up instead of being kept as an
        // empty record. If it is still dirty after that, the write below takes care of it.
        if (r->Dirty() && r->NextAttribute(nullptr) == nullptr && r->IsSound()) {
            VexlStatus s = r->Release();
            if (s != VEXL_SUCCESS && first == VEXL_SUCCESS) first = s;
        }
        if (r->Dirty()) {
            VexlStatus s = r->WriteBack();
            if (s != VEXL_SUCCESS && first == VEXL_SUCCESS) first = s;
        }
    }
    if (first != VEXL_SUCCESS) return FAIL(first);  // keep the extensions: they are still dirty
    for (std::uint32_t i = 0; i < extCount_; ++i) delete ext_[i];
    if (ext_ != nullptr) memory_->Free(ext_);
    ext_ = nullptr;
    extCount_ = 0;
    VexlStatus s = WriteBack();
    // The refresh status from the beginning is reported only now, so a problem with the index
    // entries does not keep the record from being written.
    if (s == VEXL_SUCCESS) s = refreshed;
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// Frees everything the file owns: index entries, clusters, extensions and finally the base record.
// The attributes must still be readable while clusters are freed, so the list and the extensions
// go after that step.
VexlStatus NtfsFileRecord::DeleteRecord() noexcept {
    // The record number can be given to a new file. Type 0 is no NTFS attribute type, so the
    // cached unit can no longer be taken for data of that file.
    if (volume_->UnitCache().record == number_) volume_->UnitCache().type = 0;
    // no entry of $ObjId or $Reparse may outlive the file it names
    for (const std::uint32_t type : {static_cast<std::uint32_t>(kAttrObjectId), static_cast<std::uint32_t>(kAttrReparse)}) {
        VexlStatus s = SyncStoreEntry(type, false);
        if (s != VEXL_SUCCESS) return FAIL(s);
    }
    std::uint8_t* cursor = nullptr;
    NtfsMftRecord* holder = nullptr;
    // free the clusters of every non-resident attribute through its first extent
    for (std::uint8_t* a = NextAttribute(nullptr, &cursor, &holder); a != nullptr; a = NextAttribute(a, &cursor, &holder)) {
        // Later extents are skipped because the first one stands for the whole attribute; handling
        // them as well would free the clusters twice. The attribute list is left for the step
        // below, since this walk itself depends on it.
        if (!AttrNonResident(a) || LoadLe64(a + attr::kLowestVcn) != 0 || AttrType(a) == kAttrList) continue;
        NtfsAttribute t(volume_, this);
        VexlStatus s = t.LoadFromRecord(a, this, kRunHint);
        if (s == VEXL_SUCCESS) s = t.SetSize(0, false, true);
        if (s != VEXL_SUCCESS) return FAIL(s);
        t.MarkClean();
    }
    if (attrList_ != nullptr) {
        if (!attrList_->IsResident()) {
            attrList_->SetOwner(this);
            attrList_->SetSize(0, false, true);
        }
        delete attrList_;
        attrList_ = nullptr;
    }
    VexlStatus first = VEXL_SUCCESS;
    for (std::uint32_t i = 0; i < extCount_; ++i) {
        NtfsMftRecord* r = ext_[i];
        // The in-use flag is cleared on disk as well, so a later read of this number does not take
        // it for a live extension.
        StoreLe16(r->Buffer() + rec::kFlags, static_cast<std::uint16_t>(r->Flags() & ~rec::kInUse));
        r->SetDirty();
        VexlStatus s = r->WriteBack();
        if (s != VEXL_SUCCESS && first == VEXL_SUCCESS) first = s;
        volume_->FreeMftRecord(r->Number());
        delete r;
    }
    if (ext_ != nullptr) memory_->Free(ext_);
    ext_ = nullptr;
    extCount_ = 0;
    StoreLe16(buffer_ + rec::kFlags, static_cast<std::uint16_t>(Flags() & ~rec::kInUse));
    dirty_ = true;
    VexlStatus s = WriteBack();
    // The base number is released only after the cleared record has been written. If the write
    // fails, the number stays allocated and cannot be handed out while the disk still shows a live
    // file.
    if (s == VEXL_SUCCESS) volume_->FreeMftRecord(number_);
    if (s != VEXL_SUCCESS) return FAIL(s);
    return first == VEXL_SUCCESS ? first : FAIL(first);
}

// Knows only the extensions loaded at the moment; call LoadAllExtensions first if the answer has
// to cover the whole file.
bool NtfsFileRecord::IsOwnRecord(std::uint32_t record) noexcept {
    return record == number_ || FindExtension(record, nullptr) != nullptr;
}

}  // namespace Vexl
