// Attribute data operations of a file: read, write and resize an attribute by type and name.
#include "internal.h"
#include "NtfsIndex.h"

namespace Vexl {

// Attributes are handled through NtfsAttribute objects: the unnamed data stream keeps one cached
// in dataAttr_, other attributes get a temporary one for the call. GetAttributeObject hands the
// object out, the change is made and flushed to the file record, and FinishChange or
// PutAttributeObject takes the object back. When the unnamed data changes size, SetSizes passes
// the new sizes on to the file's names. Object id and reparse values are also indexed for the
// whole volume, and WriteAttribute keeps that index in step. DetachData and ExchangeData bypass
// the cache to move whole streams between two files.
constexpr char kModule[] = "ntfs2\\frecord_data";
#define FAIL(s) VEXL_FAIL(kModule, s)

// Success with exists false means the attribute is absent; out then holds an empty object that
// CreateResident can fill. out may also be set on failure, so callers hand it to
// PutAttributeObject whatever the status. It stays null when the record cannot be loaded or memory
// runs out.
VexlStatus NtfsFileRecord::GetAttributeObject(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                              const std::uint16_t* instance, NtfsAttribute** out, bool* temporary,
                                              bool* exists) noexcept {
    *out = nullptr;
    *temporary = false;
    *exists = false;
    VexlStatus s = EnsureLoaded();
    if (s != VEXL_SUCCESS) return s;
    NtfsAttribute* a = nullptr;
    // Only the unnamed data attribute is cached. A named stream has the same type but a nameLength
    // above 0, so it takes the temporary path.
    const bool data = type == kAttrData && nameLength == 0;
    if (data) {
        if (dataAttr_ == nullptr) {
            dataAttr_ = new (memory_) NtfsAttribute(volume_, this);
            if (dataAttr_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
        }
        a = dataAttr_;
    } else {
        a = new (memory_) NtfsAttribute(volume_, this);
        if (a == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
        *temporary = true;
    }
    *out = a;
    // A cached object loaded by an earlier call is used as it is, without a look at the record or
    // at instance.
    if (a->Loaded()) {
        *exists = true;
        return VEXL_SUCCESS;
    }
    std::uint8_t* cursor = nullptr;
    Vcn zero(0);
    // A lowest VCN of 0 selects the first extent of an attribute that is split over several
    // records. In NTFS that extent's header is the one that carries the sizes.
    std::uint8_t* rec = FindAttribute(nullptr, &cursor, type, name, nameLength, &zero, instance);
    if (rec == nullptr) return VEXL_SUCCESS;
    s = a->LoadFromRecord(rec, this, kRunHint);
    if (s != VEXL_SUCCESS) return FAIL(s);
    *exists = true;
    return VEXL_SUCCESS;
}

// temporary must be the value that came with this object: true for the cached one would leave
// dataAttr_ pointing to freed memory. A null object is allowed, as deleting null does nothing.
void NtfsFileRecord::PutAttributeObject(NtfsAttribute* a, bool temporary) noexcept {
    if (temporary) delete a;
}

// Gives an object ready to be modified, and creates an empty resident attribute if none exists and
// create is set. Success with a null out means the attribute is absent and was not to be created,
// so callers test both. Whenever out is null, the object has already been given back.
VexlStatus NtfsFileRecord::AttributeToChange(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                             const std::uint16_t* instance, std::uint16_t flags, bool create,
                                             NtfsAttribute** out, bool* temporary) noexcept {
    *out = nullptr;
    NtfsAttribute* a = nullptr;
    bool exists = false;
    VexlStatus s = GetAttributeObject(type, name, nameLength, instance, &a, temporary, &exists);
    if (s == VEXL_SUCCESS && !exists) {
        if (!create) {
            PutAttributeObject(a, *temporary);
            return VEXL_SUCCESS;
        }
        s = CreateResident(type, name, nameLength, flags, a);
        if (s != VEXL_SUCCESS) a->Discard();
    }
    if (s != VEXL_SUCCESS) {
        PutAttributeObject(a, *temporary);
        return s;
    }
    *out = a;
    return VEXL_SUCCESS;
}

// Ends a change with the status s it reached. The object must not be null, because a failure calls
// Discard on it. Callers flush before they pass success in, since nothing is written here.
VexlStatus NtfsFileRecord::FinishChange(NtfsAttribute* a, bool temporary, VexlStatus s) noexcept {
    if (s != VEXL_SUCCESS) {
        // unsaved changes go; the cached data attribute is read again on next use
        a->Discard();
        if (a == dataAttr_) {
            delete dataAttr_;
            dataAttr_ = nullptr;
            a = nullptr;
        }
        PutAttributeObject(a, temporary);
        return FAIL(s);
    }
    // The cached object outlives the call. Its changed runs have been flushed by now, so the list
    // is emptied before the next change adds to it.
    if (a == dataAttr_) a->ClearChangedRuns();
    PutAttributeObject(a, temporary);
    return VEXL_SUCCESS;
}

// Stores an empty attribute in the record, then finds it again and loads the object from there, so
// that the object describes the attribute as stored. On failure the caller has to discard the
// object.
VexlStatus NtfsFileRecord::CreateResident(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                          std::uint16_t flags, NtfsAttribute* a) noexcept {
    if (a->NewResidentHeader(type, nullptr, 0, 0, name, nameLength, static_cast<std::uint16_t>(flags & ~kFlagCompressedOrSparse)) == nullptr)
        return FAIL(VEXL_ERR_NO_MEMORY);
    a->SetOwner(this);
    VexlStatus s = a->Store(this, nullptr);
    if (s != VEXL_SUCCESS) return FAIL(s);
    std::uint8_t* cursor = nullptr;
    std::uint8_t* rec = FindAttribute(nullptr, &cursor, type, name, nameLength, nullptr, nullptr);
    if (rec == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    s = a->LoadFromRecord(rec, this, kRunHint);
    if (s != VEXL_SUCCESS) return FAIL(s);
    if ((flags & kFlagCompressedOrSparse) != 0) {
        // compressed and sparse are forms of non-resident data: keep the wish in the header flags
        a->SetAttrFlags(static_cast<std::uint16_t>(a->AttrFlags() | (flags & kFlagCompressedOrSparse)));
    }
    return VEXL_SUCCESS;
}

// An absent attribute reads as success with done left at 0. Callers such as SyncStoreEntry tell a
// missing value from a failed read by this.
VexlStatus NtfsFileRecord::ReadAttribute(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                         const std::uint16_t* instance, std::uint64_t offset, void* buffer,
                                         std::uint32_t count, std::uint32_t* done) noexcept {
    *done = 0;
    if (count == 0) return VEXL_SUCCESS;
    NtfsAttribute* a = nullptr;
    bool temp = false, exists = false;
    VexlStatus s = GetAttributeObject(type, name, nameLength, instance, &a, &temp, &exists);
    if (s == VEXL_SUCCESS && exists) s = a->Read(offset, buffer, count, done);
    PutAttributeObject(a, temp);
    return s;
}

VexlStatus NtfsFileRecord::SetSizes(std::uint64_t dataSize, std::uint64_t allocatedSize) noexcept {
    // a change of size is a change of the file: its times follow, and every name carries the sizes
    const std::uint64_t now = volume_->Time() != nullptr ? volume_->Time()->Now() : 0;
    // One value of now serves for all three times, so they agree exactly; it is 0 when the volume
    // has no time source.
    return UpdateInfo(nullptr, &now, &now, &now, &dataSize, &allocatedSize, nullptr, nullptr);
}

namespace {

// A resident value owns no clusters, so its length rounded up to 8 bytes stands in for the
// allocation: 13 bytes give 16, and 0 stays 0.
std::uint64_t AllocatedForNames(NtfsAttribute* a) {
    return a->IsResident() ? RoundUp(a->DataSize(), 8) : a->AllocatedSize();
}

}  // namespace

// Adds or removes the index entry for the value the attribute holds at the moment of the call. The
// key is read from the attribute itself, so a removal has to run before the value is overwritten
// and an addition after it.
VexlStatus NtfsFileRecord::SyncStoreEntry(std::uint32_t type, bool add) noexcept {
    if (type != kAttrObjectId && type != kAttrReparse) return VEXL_SUCCESS;
    const std::uint32_t store = type == kAttrObjectId ? volume_->ObjIdRecord() : volume_->ReparseRecord();
    // A store record of 0 means there is no index to keep in step. The volume's own metadata files
    // are not entered either.
    if (store == 0 || volume_->IsMetadataRecord(number_)) return VEXL_SUCCESS;
    std::uint8_t key[16] = {};
    // An object id is keyed by 16 bytes, a reparse point by the 4-byte tag at its start; the rest
    // of a longer value is not read.
    const std::uint32_t want = type == kAttrObjectId ? 16 : 4;
    std::uint32_t got = 0;
    VexlStatus s = ReadAttribute(type, nullptr, 0, nullptr, 0, key, want, &got);
    if (s != VEXL_SUCCESS) return s;
    if (got < want) return VEXL_SUCCESS;  // no value, or one too short to be indexed
    bool done = false;
    if (type == kAttrObjectId) {
        s = add ? volume_->ObjIdSet(key, 16, Reference(), &done) : volume_->ObjIdDelete(key);
        if (s == VEXL_SUCCESS && add && !done) s = FAIL(VEXL_ERR_EXISTS);  // the id is another file's
    } else {
        // Many files can share one reparse tag, so the file reference goes along with it both when
        // adding and when removing.
        s = add ? volume_->ReparseSet(LoadLe32(key), Reference(), &done) : volume_->ReparseDelete(LoadLe32(key), Reference());
    }
    // an entry already gone is what taking it out wants
    return !add && s == VEXL_ERR_NOT_FOUND ? VEXL_SUCCESS : s;
}

// Wraps WriteValue with the check for a writable volume and with the index upkeep. WriteValue
// makes no such check itself, so writes have to enter here.
VexlStatus NtfsFileRecord::WriteAttribute(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                          const std::uint16_t* instance, std::uint64_t offset, const void* data,
                                          std::uint32_t count, std::uint16_t flags, std::uint32_t* done) noexcept {
    *done = 0;
    if (!volume_->CanWrite()) return FAIL(VEXL_ERR_READ_ONLY);
    if (type == kAttrObjectId || type == kAttrReparse) {
        // the stores are keyed by the value: the old key goes out, the new one in
        VexlStatus s = SyncStoreEntry(type, false);
        if (s == VEXL_SUCCESS) s = WriteValue(type, name, nameLength, instance, offset, data, count, flags, done);
        if (s == VEXL_SUCCESS) s = SyncStoreEntry(type, true);
        return s;
    }
    return WriteValue(type, name, nameLength, instance, offset, data, count, flags, done);
}

// Writes count bytes at offset and grows the attribute when they end past its size. If an instance
// is given and not found, nothing is created and the call succeeds with done at 0.
VexlStatus NtfsFileRecord::WriteValue(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                      const std::uint16_t* instance, std::uint64_t offset, const void* data,
                                      std::uint32_t count, std::uint16_t flags, std::uint32_t* done) noexcept {
    const std::uint64_t end = offset + count;
    // Catches unsigned wrap-around: offset 2^64 - 4 with count 8 gives end 4, which is below
    // offset, and is refused before the attribute is touched.
    if (end < offset) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    NtfsAttribute* a = nullptr;
    bool temp = false;
    VexlStatus s = AttributeToChange(type, name, nameLength, instance, flags, instance == nullptr, &a, &temp);
    if (s != VEXL_SUCCESS || a == nullptr) return s;
    // The attribute may have been created just above, so a write of 0 bytes can serve to make an
    // empty one. Nothing is pending in the object, so it goes back without FinishChange.
    if (count == 0) {
        PutAttributeObject(a, temp);
        return VEXL_SUCCESS;
    }
    const std::uint64_t oldSize = a->DataSize();
    // FitForm gets the final size before Write runs, so that the form can hold the data. With 100
    // bytes present, 10 bytes at 95 end at 105 and come through here; 10 bytes at 90 end at 100
    // and do not.
    if (end > oldSize) s = a->FitForm(end, instance != nullptr);
    if (s == VEXL_SUCCESS) s = a->Write(offset, data, count, done);
    if (s == VEXL_SUCCESS) s = a->Flush(this, nullptr);
    // An overwrite inside the old size does not reach SetSizes, so it leaves the file's times and
    // the sizes in its names alone.
    if (s == VEXL_SUCCESS && end > oldSize && type == kAttrData && nameLength == 0)
        s = SetSizes(a->DataSize(), AllocatedForNames(a));
    return FinishChange(a, temp, s);
}

// Sets the data size and, if valid is given, the initialized size. A missing attribute is created
// for a size above 0 when no instance is named; for size 0 the call succeeds and creates nothing.
VexlStatus NtfsFileRecord::SetAttributeSize(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                            const std::uint16_t* instance, std::uint64_t size,
                                            const std::uint64_t* valid) noexcept {
    if (!volume_->CanWrite()) return FAIL(VEXL_ERR_READ_ONLY);
    NtfsAttribute* a = nullptr;
    bool temp = false;
    VexlStatus s = AttributeToChange(type, name, nameLength, instance, 0, size != 0 && instance == nullptr, &a, &temp);
    if (s != VEXL_SUCCESS || a == nullptr) return s;
    const std::uint64_t current = a->DataSize();
    if (size == current && (valid == nullptr || *valid == a->InitializedSize())) {
        PutAttributeObject(a, temp);
        return VEXL_SUCCESS;
    }
    // A non-resident attribute is cut first, so that FitForm works on one that is already small.
    // If the attribute is resident after that, whether it was before or has just become so, its
    // value is cut last.
    if (size < current) {
        if (!a->IsResident()) s = a->SetSize(size, false, false);
        if (s == VEXL_SUCCESS) s = a->FitForm(size, instance != nullptr);
        if (s == VEXL_SUCCESS && a->IsResident()) s = a->SetSize(size, false, false);
    } else if (size > current) {
        // Growing runs in the opposite order: the form must be able to hold the new size before
        // SetSize sets it.
        s = a->FitForm(size, instance != nullptr);
        if (s == VEXL_SUCCESS) s = a->SetSize(size, false, true);
    }
    // A resident value has no separate initialized size, so valid is ignored for it. For a size of
    // 4096, a valid of 5000 is cut to 4096.
    if (s == VEXL_SUCCESS && valid != nullptr && !a->IsResident()) {
        // the valid-data size, never past the data size
        const std::uint64_t v = *valid < size ? *valid : size;
        if (v != a->InitializedSize()) {
            StoreLe64(a->Header() + attr::kInitializedSize, v);
            a->SetDirty();
        }
    }
    if (s == VEXL_SUCCESS) s = a->Flush(this, nullptr);
    if (s == VEXL_SUCCESS && size != current && type == kAttrData && nameLength == 0)
        s = SetSizes(a->DataSize(), AllocatedForNames(a));
    return FinishChange(a, temp, s);
}

// Reads the sizes straight from the record, without an attribute object. An absent attribute is
// VEXL_ERR_CORRUPT here, unlike in ReadAttribute. valid may be null, size may not.
VexlStatus NtfsFileRecord::GetAttributeSizes(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                             std::uint64_t* size, std::uint64_t* valid) noexcept {
    VexlStatus s = EnsureLoaded();
    if (s != VEXL_SUCCESS) return s;
    std::uint8_t* cursor = nullptr;
    Vcn zero(0);
    std::uint8_t* a = FindAttribute(nullptr, &cursor, type, name, nameLength, &zero, nullptr);
    if (a == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    if (AttrNonResident(a)) {
        *size = LoadLe64(a + attr::kDataSize);
        if (valid != nullptr) *valid = LoadLe64(a + attr::kInitializedSize);
    } else {
        *size = ValueLength(a);
        if (valid != nullptr) *valid = ValueLength(a);
    }
    return VEXL_SUCCESS;
}

}  // namespace Vexl

namespace Vexl {

// For a missing attribute the call succeeds and leaves volumeSector at all ones and sectorCount at
// 0.
VexlStatus NtfsFileRecord::MapAttributeRange(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                             const std::uint16_t* instance, std::uint64_t sector, bool allocate,
                                             std::uint64_t* volumeSector, std::uint64_t* sectorCount) noexcept {
    *volumeSector = ~0ull;
    *sectorCount = 0;
    if (allocate && !volume_->CanWrite()) return FAIL(VEXL_ERR_READ_ONLY);
    NtfsAttribute* a = nullptr;
    bool temp = false, exists = false;
    VexlStatus s = GetAttributeObject(type, name, nameLength, instance, &a, &temp, &exists);
    if (s == VEXL_SUCCESS && exists) {
        s = a->MapSectorRange(sector, allocate, volumeSector, sectorCount);
        // Allocating can change the attribute's runs, and these have to be stored before the
        // caller relies on the sectors it was given.
        if (s == VEXL_SUCCESS && allocate) s = a->Flush(this, nullptr);
        if (s != VEXL_SUCCESS) a->Discard();
    }
    PutAttributeObject(a, temp);
    return s;
}

// Walks records in the layout that ListAttributes writes: offset of the next record at 0, name
// bytes at 4, type at 8, flags at 12, instance at 16, name at 40. A malformed record ends the walk
// and an unknown attribute is passed over, both with success. Changed file records are marked
// dirty but not written here.
VexlStatus NtfsFileRecord::SetAttributeFlags(const std::uint8_t* r, std::uint32_t length) noexcept {
    VexlStatus s = EnsureLoaded();
    if (s != VEXL_SUCCESS) return s;
    std::uint32_t pos = 0;
    // pos never passes length, because next is checked against the remainder below, so the
    // subtraction cannot wrap. With length 100 and next 48, the second record has 52 bytes: 40
    // fixed ones and room for 12 of name.
    while (length - pos >= 40) {
        const std::uint8_t* rec = r + pos;
        const std::uint32_t nameBytes = LoadLe32(rec + 4);
        if (nameBytes > length - pos - 40 || (nameBytes & 1) != 0) break;
        const std::uint16_t flags = LoadLe16(rec + 12);
        const std::uint16_t inst = LoadLe16(rec + 16);
        // the caller's name may sit at any alignment: copy it out
        char16_t name[256];
        // The name is cut to 255 units, the longest NTFS allows, so it cannot overrun the array.
        const std::uint32_t n = nameBytes / 2 < 256 ? nameBytes / 2 : 255;
        for (std::uint32_t i = 0; i < n; ++i) name[i] = static_cast<char16_t>(LoadLe16(rec + 40 + 2 * i));
        std::uint8_t* cursor = nullptr;
        NtfsMftRecord* holder = nullptr;
        std::uint8_t* a = FindAttribute(nullptr, &cursor, LoadLe32(rec + 8), name, n, nullptr, &inst, &holder);
        if (a != nullptr && AttrFlags(a) != flags) {
            StoreLe16(a + attr::kFlags, flags);
            holder->SetDirty();
            // The cached data object gets the new flags too, or a later store from it could bring
            // the old ones back.
            if (LoadLe32(rec + 8) == kAttrData && n == 0 && dataAttr_ != nullptr && dataAttr_->Loaded())
                dataAttr_->SetAttrFlags(flags);
        }
        const std::uint32_t next = LoadLe32(rec);
        // A next of 0 marks the last record. Other values move pos forward, so the loop comes to
        // an end.
        if (next == 0 || next > length - pos) break;
        pos += next;
    }
    return VEXL_SUCCESS;
}

// Leaves the attribute empty and with exactly the given flags, creating it if it is missing. The
// flags are set after the cut to 0 bytes, when there is no data left that they would have to
// describe.
VexlStatus NtfsFileRecord::ResetAttribute(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                          std::uint16_t flags) noexcept {
    if (!volume_->CanWrite()) return FAIL(VEXL_ERR_READ_ONLY);
    NtfsAttribute* a = nullptr;
    bool temp = false, exists = false;
    VexlStatus s = GetAttributeObject(type, name, nameLength, nullptr, &a, &temp, &exists);
    if (s == VEXL_SUCCESS && !exists) s = CreateResident(type, name, nameLength, flags, a);
    if (s == VEXL_SUCCESS) s = a->SetSize(0, false, true);
    if (s == VEXL_SUCCESS) {
        a->SetAttrFlags(flags);
        s = a->Flush(this, nullptr);
    }
    // No object comes back when loading the record or allocating fails, and FinishChange cannot
    // work on null.
    if (a == nullptr) return s;
    return FinishChange(a, temp, s);
}

// Brings the attribute to the array's first VCN, then appends the array's runs. The count is at 0,
// the first VCN at 4, and 8-byte entries follow; the first half of the last entry is taken as the
// VCN where the array ends. With 4096-byte clusters, first 16 and last 48 mean a size of 65536
// before the runs are added and an end at 196608.
VexlStatus NtfsFileRecord::SetRuns(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                   const std::uint16_t* instance, const std::uint8_t* runArray) noexcept {
    const std::uint32_t n = LoadLe32(runArray);
    const std::uint64_t first = LoadLe32(runArray + 4);
    const std::uint32_t cshift = volume_->ClusterShift();
    // byte positions in 64 bits: a VCN times the cluster size passes 4 GiB easily
    VexlStatus s = SetAttributeSize(type, name, nameLength, instance, first << cshift, nullptr);
    if (s != VEXL_SUCCESS) return s;
    // An array without entries, or one that ends at VCN 0, does no more than set the size.
    if (n == 0 || LoadLe32(runArray + 8 + 8 * (n - 1)) == 0) return VEXL_SUCCESS;
    const std::uint64_t x = static_cast<std::uint64_t>(LoadLe32(runArray + 8 + 8 * (n - 1))) << cshift;
    if (x < (first << cshift)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (x == (first << cshift)) return VEXL_SUCCESS;
    NtfsAttribute* a = nullptr;
    bool temp = false, exists = false;
    s = GetAttributeObject(type, name, nameLength, instance, &a, &temp, &exists);
    // SetAttributeSize creates nothing for size 0, so with first at 0 the attribute can still be
    // missing at this point.
    if (s == VEXL_SUCCESS && !exists) s = FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (s == VEXL_SUCCESS) s = a->SetRuns(runArray);
    if (s == VEXL_SUCCESS) s = a->Flush(this, nullptr);
    if (s == VEXL_SUCCESS && type == kAttrData && nameLength == 0) s = SetSizes(a->DataSize(), a->AllocatedSize());
    if (a == nullptr) return s;
    return FinishChange(a, temp, s);
}

// The answer is in the status. An empty range or a resident attribute has no clusters to move and
// gives success, a range inside the allocation gives VEXL_ERR_NOT_IMPLEMENTED, and a missing
// attribute or a range past the end gives VEXL_ERR_INVALID_PARAMETER.
VexlStatus NtfsFileRecord::CheckMoveRange(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                          const std::uint16_t* instance, Vcn first, std::uint32_t count) noexcept {
    if (count == 0) return VEXL_SUCCESS;
    VexlStatus s = EnsureLoaded();
    if (s != VEXL_SUCCESS) return s;
    std::uint8_t* cursor = nullptr;
    Vcn zero(0);
    std::uint8_t* a = FindAttribute(nullptr, &cursor, type, name, nameLength, &zero, instance);
    if (a == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (!AttrNonResident(a)) return VEXL_SUCCESS;
    // With 4096-byte clusters an allocation of 40960 bytes is 10 clusters: first 8 with count 2
    // ends at 10 and lies inside, count 3 ends at 11 and does not.
    const std::uint64_t clusters =
        (LoadLe64(a + attr::kAllocatedSize) + volume_->ClusterSize() - 1) >> volume_->ClusterShift();
    if (clusters >= static_cast<std::uint64_t>(first.value()) + count) return VEXL_ERR_NOT_IMPLEMENTED;
    return FAIL(VEXL_ERR_INVALID_PARAMETER);
}

// Loads the unnamed data into the caller's object and removes the attribute from the file. A file
// without unnamed data gives success and leaves the object as it came, which is why ExchangeData
// tests Loaded.
VexlStatus NtfsFileRecord::DetachData(NtfsAttribute* into) noexcept {
    VexlStatus s = EnsureLoaded();
    if (s != VEXL_SUCCESS) return s;
    std::uint8_t* cursor = nullptr;
    Vcn zero(0);
    std::uint8_t* a = FindAttribute(nullptr, &cursor, kAttrData, nullptr, 0, &zero, nullptr);
    if (a == nullptr) return VEXL_SUCCESS;
    into->ClearChangedRuns();
    s = into->LoadFromRecord(a, this, kRunUnlimited);
    // The run list must be complete in memory before the attribute is removed, because its headers
    // in the records are gone after that.
    if (s == VEXL_SUCCESS) s = into->VerifyRunsCover();
    if (s != VEXL_SUCCESS) return FAIL(s);
    s = RemoveAttribute(kAttrData, nullptr, 0, false, nullptr);
    if (s != VEXL_SUCCESS) return FAIL(s);
    // every run counts as changed: the attribute is stored afresh elsewhere
    into->SwapRunLists();
    if (into->Runs() == nullptr) {
        // no runs were loaded (resident or empty): nothing to exchange back
    }
    into->SetOwner(nullptr);
    into->SetDirty();
    return VEXL_SUCCESS;
}

// Both streams are detached before either is stored, so that each file has no unnamed data when
// the other's arrives. A file whose partner had no such data ends up without it.
VexlStatus NtfsFileRecord::ExchangeData(NtfsFileRecord* g) noexcept {
    NtfsAttribute a(volume_, nullptr);
    NtfsAttribute b(volume_, nullptr);
    VexlStatus s = DetachData(&a);
    if (s == VEXL_SUCCESS) s = g->DetachData(&b);
    if (s == VEXL_SUCCESS && a.Loaded()) {
        // Store needs the runs on the changed list, as the attribute is new to the receiving file.
        // A resident attribute has no runs to exchange.
        if (a.ChangedRuns() == nullptr && !a.IsResident()) a.SwapRunLists();
        s = a.Store(g, nullptr);
        if (s == VEXL_SUCCESS) s = g->SetSizes(a.DataSize(), a.IsResident() ? RoundUp(a.DataSize(), 8) : a.AllocatedSize());
    }
    if (s == VEXL_SUCCESS && b.Loaded()) {
        if (b.ChangedRuns() == nullptr && !b.IsResident()) b.SwapRunLists();
        s = b.Store(this, nullptr);
        if (s == VEXL_SUCCESS) s = SetSizes(b.DataSize(), b.IsResident() ? RoundUp(b.DataSize(), 8) : b.AllocatedSize());
    }
    a.Discard();
    b.Discard();
    // Both cached objects describe data that has left their file, so they are dropped, on failure
    // as well, and are loaded afresh on next use.
    delete dataAttr_;
    dataAttr_ = nullptr;
    delete g->dataAttr_;
    g->dataAttr_ = nullptr;
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

}  // namespace Vexl
