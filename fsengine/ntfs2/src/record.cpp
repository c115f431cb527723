// One FILE record in memory: attribute walk, insertion, removal, extent rewrite, instances.
#include "internal.h"

namespace Vexl {

#define FAIL(s) VEXL_FAIL(kModRecord, s)

// No buffer exists yet; Read or Format allocates it on first use, and the methods that can run
// earlier test buffer_ for null.
NtfsMftRecord::NtfsMftRecord(NtfsVolume* volume) noexcept : memory_(volume->Memory()), volume_(volume) {}

// Frees the buffer without writing it. Changes still marked dirty are lost unless WriteBack or
// Unload ran before.
NtfsMftRecord::~NtfsMftRecord() {
    if (buffer_ != nullptr) memory_->Free(buffer_);
}

// Keeps an existing buffer together with its old contents; only a new one is zeroed. The object
// can thus be reused for another record number without a new allocation.
bool NtfsMftRecord::AllocBuffer() noexcept {
    if (buffer_ != nullptr) return true;
    buffer_ = static_cast<std::uint8_t*>(memory_->Alloc(volume_->RecordSize()));
    if (buffer_ == nullptr) return false;
    memory_->Fill(buffer_, 0, volume_->RecordSize());
    return true;
}

// Drops unsaved changes of the record held before, since dirty_ is cleared ahead of the read.
// Success means the transfer worked; whether the contents make sense is left to IsSound.
VexlStatus NtfsMftRecord::Read(std::uint32_t record) noexcept {
    number_ = record;
    if (!AllocBuffer()) return FAIL(VEXL_ERR_NO_MEMORY);
    dirty_ = false;
    VexlStatus s = volume_->IoMftRecord(record, buffer_, false);
    if (s != VEXL_SUCCESS) return FAIL(s);
    return VEXL_SUCCESS;
}

VexlStatus NtfsMftRecord::WriteBack() noexcept {
    if (!dirty_ || buffer_ == nullptr) return VEXL_SUCCESS;
    VexlStatus s = volume_->IoMftRecord(number_, buffer_, true);
    if (s != VEXL_SUCCESS) return FAIL(s);  // stays dirty: the next flush tries again
    dirty_ = false;
    return VEXL_SUCCESS;
}

// The buffer goes away even if the write fails, so the returned status is the last sign that
// changes were lost. A caller that wants to retry must use WriteBack instead.
VexlStatus NtfsMftRecord::Unload() noexcept {
    VexlStatus s = WriteBack();
    if (buffer_ != nullptr) memory_->Free(buffer_);
    buffer_ = nullptr;
    dirty_ = false;
    return s;
}

// Gate for the methods that walk or edit attributes. The first attribute must lie beyond the
// 42-byte header, be aligned to 8 and leave room for the 8-byte end marker within the bytes in
// use.
bool NtfsMftRecord::IsSound() const noexcept {
    if (buffer_ == nullptr) return false;
    const std::uint32_t size = volume_->RecordSize();
    if (LoadLe32(buffer_) != rec::kMagic) return false;
    const std::uint32_t inUse = LoadLe32(buffer_ + rec::kBytesInUse);
    const std::uint32_t alloc = LoadLe32(buffer_ + rec::kBytesAllocated);
    const std::uint32_t first = LoadLe16(buffer_ + rec::kFirstAttr);
    return alloc == size && inUse <= alloc && first > 41 && first + 8 <= inUse && (first & 7) == 0;
}

bool NtfsMftRecord::InUse() const noexcept {
    return buffer_ != nullptr && (LoadLe16(buffer_ + rec::kFlags) & rec::kInUse) != 0;
}

// Packs the record number into the low 48 bits and the sequence into the top 16: record 5 with
// sequence 5 gives 0x0005000000000005. Without a buffer the sequence part is 0.
std::uint64_t NtfsMftRecord::Reference() const noexcept {
    std::uint64_t seq = buffer_ != nullptr ? LoadLe16(buffer_ + rec::kSequence) : 0;
    return number_ | seq << 48;
}

// Builds an empty record in memory, marked in use and dirty; nothing reaches the disk until
// WriteBack. A null baseRef stores 0, which marks a base record rather than an extension.
VexlStatus NtfsMftRecord::Format(std::uint32_t record, std::uint16_t flags, const std::uint64_t* baseRef) noexcept {
    if (!AllocBuffer()) return FAIL(VEXL_ERR_NO_MEMORY);
    const std::uint32_t size = volume_->RecordSize();
    std::uint16_t seq;
    if (record == 0) {
        seq = 1;
    } else if (record < 16) {
        // Records 1 to 15 use their own number as sequence, so their references are the same on
        // any volume formatted here.
        seq = static_cast<std::uint16_t>(record);
    } else {
        seq = 1;
        // The old record is read into the same buffer, so this must come before the fill below.
        // Raising its sequence makes references to the former file stale. An unreadable record, or
        // one without the magic, starts at 1, as does one that had reached 0xFFFF.
        if (volume_->IoMftRecord(record, buffer_, false) == VEXL_SUCCESS && LoadLe32(buffer_) == rec::kMagic) {
            std::uint16_t old = LoadLe16(buffer_ + rec::kSequence);
            if (old != 0xFFFF) seq = static_cast<std::uint16_t>(old + 1);
        }
        // sequence 0 is never handed out for a live record
        if (seq == 0) seq = 1;
    }
    number_ = record;
    memory_->Fill(buffer_, 0, size);
    StoreLe32(buffer_, rec::kMagic);
    // One entry for each 512-byte sector plus one for the sequence number: 1024 bytes give 3.
    const std::uint32_t count = size / 512 + 1;
    StoreLe16(buffer_ + rec::kUsaOffset, 0x2A);
    StoreLe16(buffer_ + rec::kUsaCount, static_cast<std::uint16_t>(count));
    StoreLe16(buffer_ + rec::kSequence, seq);
    // Rounds the end of the array, 0x2A + 2 * count, up to 8. With count 3 that is 42 + 6 = 48,
    // and with count 9 it is 60 rounded to 64.
    const std::uint32_t first = (count * 2 + 49) & ~7u;
    StoreLe16(buffer_ + rec::kFirstAttr, static_cast<std::uint16_t>(first));
    StoreLe16(buffer_ + rec::kFlags, static_cast<std::uint16_t>(flags | rec::kInUse));
    // The end marker takes 8 bytes and counts as in use, so an empty record is never shorter than
    // first + 8.
    StoreLe32(buffer_ + rec::kBytesInUse, first + 8);
    StoreLe32(buffer_ + rec::kBytesAllocated, size);
    StoreLe64(buffer_ + rec::kBaseRef, baseRef != nullptr ? *baseRef : 0);
    StoreLe32(buffer_ + first, kAttrEnd);
    dirty_ = true;
    return VEXL_SUCCESS;
}

VexlStatus NtfsMftRecord::Release() noexcept {
    if (buffer_ == nullptr) return VEXL_SUCCESS;
    // Records 11 to 15 are reset to their initial state instead of being given back. The buffer no
    // longer matches the disk after that, so dirty_ is cleared to keep a later flush from writing
    // it over the reset record.
    if (number_ >= 11 && number_ <= 15) {
        VexlStatus s = volume_->InitMftRecords(number_, number_ + 1);
        dirty_ = false;
        return s == VEXL_SUCCESS ? s : FAIL(s);
    }
    StoreLe16(buffer_ + rec::kFlags, static_cast<std::uint16_t>(Flags() & ~rec::kInUse));
    dirty_ = true;
    // The cleared flag must be on disk before the number is freed. If the write fails, the number
    // stays taken and no other file can receive a record that still reads as live.
    VexlStatus s = WriteBack();
    if (s != VEXL_SUCCESS) return FAIL(s);
    volume_->FreeMftRecord(number_);
    return VEXL_SUCCESS;
}

// Empties the record but keeps its sequence, flags and base reference. The instance counter may
// restart at 0 because no attribute is left to clash with.
void NtfsMftRecord::ClearAttributes() noexcept {
    if (!IsSound()) return;
    const std::uint32_t first = LoadLe16(buffer_ + rec::kFirstAttr);
    StoreLe16(buffer_ + rec::kLinkCount, 0);
    StoreLe32(buffer_ + rec::kBytesInUse, first + 8);
    StoreLe16(buffer_ + rec::kNextInstance, 0);
    StoreLe32(buffer_ + first, kAttrEnd);
    dirty_ = true;
}

// Steps through the record: null starts at the first attribute, otherwise prev must point into
// this buffer. Null is returned for the end marker as well as for damage, so a caller cannot tell
// the two apart. Inserting or removing shifts the bytes, which makes pointers behind that place
// stale.
std::uint8_t* NtfsMftRecord::NextAttribute(std::uint8_t* prev) noexcept {
    if (!IsSound() || !InUse()) return nullptr;
    const std::uint32_t inUse = BytesInUse();
    std::uint32_t pos;
    if (prev == nullptr) {
        pos = LoadLe16(buffer_ + rec::kFirstAttr);
    } else {
        const std::uint32_t len = AttrLength(prev);
        // A length below 16 could leave pos where it was or inside the same header, and the walk
        // would not end.
        if (len < 16) return nullptr;
        pos = static_cast<std::uint32_t>(prev - buffer_) + len;
    }
    if (static_cast<std::uint64_t>(pos) + 8 > inUse) return nullptr;
    std::uint8_t* a = buffer_ + pos;
    if (AttrType(a) == kAttrEnd) return nullptr;
    if (!AttributeIsSound(a, inUse - pos)) return nullptr;
    return a;
}

// Searches behind after, or from the start when it is null, so passing the last hit finds the next
// one. A nameLength of 0 matches unnamed attributes only, and a null instance accepts any.
std::uint8_t* NtfsMftRecord::FindAttribute(std::uint8_t* after, std::uint32_t type, const char16_t* name,
                                           std::uint32_t nameLength, const std::uint16_t* instance) noexcept {
    for (std::uint8_t* a = NextAttribute(after); a != nullptr; a = NextAttribute(a)) {
        const std::uint32_t t = AttrType(a);
        // Attributes are kept in ascending type order, so a higher type means there is no match
        // further on. SortedPlace keeps this order on insertion.
        if (t > type) return nullptr;
        if (t != type) continue;
        if (AttrNameLength(a) != nameLength) continue;
        if (nameLength != 0 && NtfsNameCompare(AttrName(a), nameLength, name, nameLength, false) != 0) continue;
        if (instance != nullptr && AttrInstance(a) != *instance) continue;
        return a;
    }
    return nullptr;
}

// Standard information is passed over, and among equal lengths the earliest wins. Null means the
// record holds nothing else.
std::uint8_t* NtfsMftRecord::LargestAttribute() noexcept {
    std::uint8_t* best = nullptr;
    for (std::uint8_t* a = NextAttribute(nullptr); a != nullptr; a = NextAttribute(a)) {
        if (AttrType(a) == kAttrStandardInfo) continue;
        if (best == nullptr || AttrLength(a) > AttrLength(best)) best = a;
    }
    return best;
}

std::uint16_t NtfsMftRecord::NextInstance() noexcept {
    std::uint16_t next = LoadLe16(buffer_ + rec::kNextInstance);
    if (next < 0xFF00) {
        StoreLe16(buffer_ + rec::kNextInstance, static_cast<std::uint16_t>(next + 1));
        return next;
    }
    std::uint32_t candidate = 0;
    std::uint32_t highest = 0;
    // Looks for the lowest number not in use. Raising candidate can land on a number already
    // passed in this walk, so the walk repeats until one full pass finds no clash. Attributes
    // numbered 1, 0, 3 take it to 1, then to 2, and a third pass confirms 2.
    for (bool again = true; again;) {
        again = false;
        for (std::uint8_t* a = NextAttribute(nullptr); a != nullptr; a = NextAttribute(a)) {
            if (AttrInstance(a) > highest) highest = AttrInstance(a);
            if (AttrInstance(a) == candidate) {
                ++candidate;
                again = true;
            }
        }
    }
    StoreLe16(buffer_ + rec::kNextInstance, static_cast<std::uint16_t>(highest + 1));
    return static_cast<std::uint16_t>(candidate);
}

namespace {

// Place before the first attribute that orders after a, or the end marker.
std::uint8_t* SortedPlace(NtfsMftRecord* r, const std::uint8_t* a) {
    std::uint8_t* last = nullptr;
    for (std::uint8_t* x = r->NextAttribute(nullptr); x != nullptr; x = r->NextAttribute(x)) {
        // Attributes that compare equal are passed, so a new one goes behind its equals.
        if (NtfsAttribute::CompareOrder(x, a) > 0) return x;
        last = x;
    }
    std::uint8_t* buf = r->Buffer();
    if (last == nullptr) return buf + LoadLe16(buf + rec::kFirstAttr);
    return last + AttrLength(last);
}

}  // namespace

// Copies a complete attribute into the record and returns its new place, or null if it does not
// fit. The source must not lie in the part of this buffer that is shifted, as it is read after the
// move. With a null position the sort order decides.
std::uint8_t* NtfsMftRecord::InsertAttribute(std::uint8_t* position, const std::uint8_t* a,
                                             NtfsMftRecord* base) noexcept {
    if (!IsSound()) return nullptr;
    const std::uint32_t len = AttrLength(a);
    const std::uint32_t inUse = BytesInUse();
    if (static_cast<std::uint64_t>(inUse) + len > BytesAllocated()) return nullptr;
    std::uint8_t* at = position != nullptr ? position : SortedPlace(this, a);
    const std::uint32_t off = static_cast<std::uint32_t>(at - buffer_);
    // the end marker always stays behind the new attribute
    if (off + 8 > inUse) return nullptr;
    // The number is taken while the attributes are still contiguous, because NextInstance may have
    // to walk them. The one stored in the source is overwritten.
    const std::uint16_t inst = NextInstance();
    memory_->Move(at + len, at, inUse - off);
    memory_->Copy(at, a, len);
    StoreLe16(at + attr::kInstance, inst);
    StoreLe32(buffer_ + rec::kBytesInUse, inUse + len);
    // An indexed resident attribute is a file name, and each name is a link. The count lives in
    // the base record, which may be another object and then needs its own write.
    if (!AttrNonResident(a) && a[attr::kIndexedFlag] != 0 && base != nullptr) {
        StoreLe16(base->buffer_ + rec::kLinkCount, static_cast<std::uint16_t>(LoadLe16(base->buffer_ + rec::kLinkCount) + 1));
        base->dirty_ = true;
    }
    dirty_ = true;
    return at;
}

// Builds an extent from the template t that maps count clusters from first, as far as the record
// has room. The caller must read the highest VCN of the result to learn where the next extent
// starts.
std::uint8_t* NtfsMftRecord::InsertNonResident(const std::uint8_t* t, const RunList* runs, Vcn first,
                                               std::uint32_t count) noexcept {
    if (!IsSound()) return nullptr;
    const std::uint32_t nameBytes = 2 * AttrNameLength(t);
    const bool cs = (AttrFlags(t) & kFlagCompressedOrSparse) != 0;
    const std::uint32_t h = (cs && first.value() == 0 ? 72u : 64u) + static_cast<std::uint32_t>(RoundUp(nameBytes, 8));
    const std::uint32_t tPairs = LoadLe16(t + attr::kPairsOffset);
    // The first extent keeps the template's header layout. Later ones use a compact header with
    // the name at 64, so an 8-byte name puts the pairs at 72.
    const std::uint32_t pairsOff = first.value() == 0 ? tPairs : h;
    const std::uint32_t need = (h > tPairs ? h : tPairs) + 8;
    const std::uint32_t inUse = BytesInUse();
    const std::uint32_t free = BytesAllocated() - inUse;
    // Demands more than header plus 8 bytes, so the packer gets at least 9 bytes to work with.
    if (need >= free) return nullptr;
    std::uint8_t* at = SortedPlace(this, t);
    const std::uint32_t off = static_cast<std::uint32_t>(at - buffer_);
    if (off + 8 > inUse) return nullptr;
    const std::uint16_t savedNext = LoadLe16(buffer_ + rec::kNextInstance);
    const std::uint16_t inst = NextInstance();
    // Move the tail to the end of the free space; the extent may use all of it.
    const std::uint32_t tail = inUse - off;
    const std::uint32_t room = BytesAllocated() - inUse;
    // In a 1024-byte record with 400 bytes in use and the place at 392, the 8-byte tail moves to
    // 1016 and 624 bytes open up. The packed size is not known beforehand, so the gap is closed
    // afterwards.
    memory_->Move(at + room, at, tail);
    memory_->Fill(at, 0, room);
    memory_->Copy(at, t, first.value() == 0 ? tPairs : (tPairs < 64 ? tPairs : 64));
    if (first.value() != 0) {
        // Sizes are kept in the first extent alone; later extents carry zeros there.
        StoreLe64(at + attr::kAllocatedSize, 0);
        StoreLe64(at + attr::kDataSize, 0);
        StoreLe64(at + attr::kInitializedSize, 0);
        at[attr::kUnitShift] = 0;
        StoreLe16(at + attr::kNameOffset, nameBytes != 0 ? 64 : 0);
        if (nameBytes != 0) memory_->Copy(at + 64, AttrName(t), nameBytes);
        StoreLe16(at + attr::kPairsOffset, static_cast<std::uint16_t>(pairsOff));
        // compressed size belongs only to the first extent
        if (pairsOff > 64 + nameBytes) memory_->Fill(at + 64 + nameBytes, 0, pairsOff - 64 - nameBytes);
    }
    std::uint32_t packed = 0, used = 0;
    const std::uint32_t area = room - pairsOff;
    VexlStatus s = VEXL_SUCCESS;
    if (count == 0) {
        // A single zero byte ends the pairs list, so an attribute without clusters still has a
        // valid one.
        at[pairsOff] = 0;
        used = 1;
    } else {
        s = MappingPairs::Pack(runs, first, first + (count - 1), at + pairsOff, area - 0, &packed, &used);
    }
    // Nothing could be mapped: the tail returns to its place and the instance counter is reset.
    // The length in use was not changed yet, so the attributes are as they were.
    if (s != VEXL_SUCCESS || (count != 0 && packed == 0)) {
        memory_->Move(at, at + room, tail);
        StoreLe16(buffer_ + rec::kNextInstance, savedNext);
        return nullptr;
    }
    StoreLe64(at + attr::kLowestVcn, first.value());
    // Fewer clusters than asked for may have fitted. From 16 with 32 packed the highest is 47; an
    // empty attribute at 0 stores -1, all bits set.
    StoreLe64(at + attr::kHighestVcn, static_cast<std::uint64_t>(first.value()) + packed - 1);
    // Lengths are multiples of 8, as AttributeIsSound demands: pairs at 64 with 9 bytes used give
    // 73, rounded to 80.
    const std::uint32_t len = static_cast<std::uint32_t>(RoundUp(pairsOff + used, 8));
    StoreLe32(at + attr::kLength, len);
    StoreLe16(at + attr::kInstance, inst);
    memory_->Move(at + len, at + room, tail);
    StoreLe32(buffer_ + rec::kBytesInUse, inUse + len);
    dirty_ = true;
    return at;
}

// Closes the gap and zeroes the bytes freed at the end. Afterwards a points at the attribute that
// followed, or at the end marker.
bool NtfsMftRecord::RemoveAttribute(std::uint8_t* a, NtfsMftRecord* base) noexcept {
    if (!IsSound()) return false;
    const std::uint32_t inUse = BytesInUse();
    const std::uint32_t off = static_cast<std::uint32_t>(a - buffer_);
    const std::uint32_t len = AttrLength(a);
    if (static_cast<std::uint64_t>(off) + len > inUse) return false;
    if (!AttrNonResident(a) && a[attr::kIndexedFlag] != 0 && base != nullptr && base->buffer_ != nullptr) {
        std::uint16_t links = LoadLe16(base->buffer_ + rec::kLinkCount);
        // A count of 0 is left alone, since one less would wrap to 0xFFFF.
        if (links != 0) StoreLe16(base->buffer_ + rec::kLinkCount, static_cast<std::uint16_t>(links - 1));
        base->dirty_ = true;
    }
    memory_->Move(a, a + len, inUse - off - len);
    StoreLe32(buffer_ + rec::kBytesInUse, inUse - len);
    memory_->Fill(buffer_ + inUse - len, 0, len);
    dirty_ = true;
    return true;
}

// Swaps an attribute in place and keeps its instance number, so references by instance still hold.
// Neither sort order nor link count is looked at. The replacement must lie outside the moved tail.
bool NtfsMftRecord::ReplaceAttribute(std::uint8_t* old, const std::uint8_t* replacement) noexcept {
    if (!IsSound()) return false;
    const std::uint32_t inUse = BytesInUse();
    const std::uint32_t off = static_cast<std::uint32_t>(old - buffer_);
    const std::uint32_t oldLen = AttrLength(old);
    const std::uint32_t newLen = AttrLength(replacement);
    if (static_cast<std::uint64_t>(off) + oldLen > inUse) return false;
    // The old length is given back before the room is tested, so a replacement may fit even in a
    // full record.
    const std::uint64_t grown = static_cast<std::uint64_t>(inUse) - oldLen + newLen;
    if (grown > BytesAllocated()) return false;
    const std::uint16_t inst = AttrInstance(old);
    memory_->Move(old + newLen, old + oldLen, inUse - off - oldLen);
    memory_->Copy(old, replacement, newLen);
    StoreLe16(old + attr::kInstance, inst);
    StoreLe32(buffer_ + rec::kBytesInUse, static_cast<std::uint32_t>(grown));
    if (newLen < oldLen) memory_->Fill(buffer_ + grown, 0, oldLen - newLen);
    dirty_ = true;
    return true;
}

std::uint32_t NtfsMftRecord::MaxResidentValue(std::uint32_t type, const char16_t* name,
                                              std::uint32_t nameLength) noexcept {
    if (!IsSound()) return 0;
    // Signed, because in a nearly full record the 24-byte resident header alone takes it below
    // zero.
    std::int64_t e = static_cast<std::int64_t>(BytesAllocated()) - BytesInUse() - 24;
    std::uint8_t* a = FindAttribute(nullptr, type, name, nameLength, nullptr);
    if (a != nullptr) {
        // An existing attribute would be replaced, so its length counts as free, less the name
        // that stays. For an unnamed one of 48 bytes with 400 of 1024 in use: 600 + 48 = 648, less
        // 8 for rounding, gives 640.
        e += AttrLength(a) - static_cast<std::int64_t>(RoundUp(2 * AttrNameLength(a), 8));
    } else if (BytesAllocated() - BytesInUse() < 24) {
        return 0;
    }
    if (e >= 8 && e < BytesAllocated()) return static_cast<std::uint32_t>(e - 8);
    return 0;
}

// Makes extent x map n clusters from its lowest VCN, taking the sizes from s and new runs from
// changed. outCount receives the clusters that fitted; the caller places the rest in other
// extents. x must point into this record.
VexlStatus NtfsMftRecord::RewriteExtent(std::uint8_t* x, const std::uint8_t* s, std::uint32_t n, RunList* changed,
                                        std::uint32_t* outCount) noexcept {
    *outCount = 0;
    if (!IsSound() || !AttrNonResident(x)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t size = volume_->RecordSize();
    // The copy lives in a buffer that belongs to the volume and that WipeSlack uses too. Nothing
    // called before the end of this method may overwrite it, or a rollback would restore the wrong
    // bytes.
    std::uint8_t* save = volume_->RecordReadBuffer();
    memory_->Copy(save, buffer_, size);
    const bool savedDirty = dirty_;
    // Restores the record bytes and the dirty flag, so pointers into the record are valid again
    // after a failure. Runs already added to changed are not taken back.
    auto rollback = [&](VexlStatus st) {
        memory_->Copy(buffer_, save, size);
        dirty_ = savedDirty;
        return FAIL(st);
    };
    const std::int64_t lowest = static_cast<std::int64_t>(LoadLe64(x + attr::kLowestVcn));
    const std::int64_t highest = static_cast<std::int64_t>(LoadLe64(x + attr::kHighestVcn));
    if (lowest < 0 || lowest > 0xFFFFFFFFll) return rollback(VEXL_ERR_CORRUPT);
    const std::uint32_t l = static_cast<std::uint32_t>(lowest);
    const std::uint64_t endWanted = static_cast<std::uint64_t>(l) + n;
    bool isChanged = false;
    if (changed != nullptr && n != 0) {
        Vcn v;
        isChanged = changed->RunAtOrAfter(Vcn(l), Vcn(static_cast<std::uint32_t>(endWanted - 1)), &v, nullptr, nullptr) &&
                    v.value() <= endWanted - 1;
    }
    const bool shrinks = static_cast<std::int64_t>(endWanted) < highest + 1;
    if (l == 0) {
        const bool xcs = (AttrFlags(x) & kFlagCompressedOrSparse) != 0;
        const bool scs = (AttrFlags(s) & kFlagCompressedOrSparse) != 0;
        // The two kinds have headers of different length, so a switch between them cannot be done
        // in place.
        if (xcs != scs) return rollback(VEXL_ERR_INVALID_PARAMETER);
        for (std::size_t f : {attr::kAllocatedSize, attr::kDataSize, attr::kInitializedSize}) {
            // Equal values are not stored again, so a call that changes nothing does not mark the
            // record dirty.
            if (LoadLe64(x + f) != LoadLe64(s + f)) {
                StoreLe64(x + f, LoadLe64(s + f));
                dirty_ = true;
            }
        }
        // Pairs that start at 72 or later show that both headers really have room for the
        // compressed size.
        if (xcs && LoadLe16(x + attr::kPairsOffset) >= 72 && LoadLe16(s + attr::kPairsOffset) >= 72 &&
            LoadLe64(x + attr::kCompressedSize) != LoadLe64(s + attr::kCompressedSize)) {
            StoreLe64(x + attr::kCompressedSize, LoadLe64(s + attr::kCompressedSize));
            dirty_ = true;
        }
    }
    // The pairs already say what is wanted; at most the sizes above were touched. Past this point,
    // an extent that does not shrink has isChanged set, so changed is not null.
    if (!isChanged && !shrinks) {
        *outCount = n;
        return VEXL_SUCCESS;
    }
    const std::uint32_t xLen = AttrLength(x);
    const std::uint32_t pairsOff = LoadLe16(x + attr::kPairsOffset);
    const std::uint32_t inUse = BytesInUse();
    // The extent may grow into all free space: 80 bytes long with 600 free gives 680. The
    // attributes behind it wait at the end of the record meanwhile.
    const std::uint32_t maxLen = xLen + BytesAllocated() - inUse;
    if (maxLen < pairsOff + 8) return rollback(VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t xOff = static_cast<std::uint32_t>(x - buffer_);
    const std::uint32_t tailOff = xOff + xLen;
    const std::uint32_t tail = inUse - tailOff;
    std::uint8_t* tailTo = buffer_ + xOff + maxLen;
    memory_->Move(tailTo, buffer_ + tailOff, tail);
    std::uint32_t packed = 0, used = 0;
    if (endWanted == 0) {
        x[pairsOff] = 0;
        used = 1;
    } else {
        RunList temp;
        if (temp.Init(memory_, kRunUnlimited) != VEXL_SUCCESS) return rollback(VEXL_ERR_NO_MEMORY);
        const std::uint8_t* oldPairs = save + xOff + pairsOff;
        // The old pairs are unpacked into temp before Pack writes over them in x.
        VexlStatus st = MappingPairs::Unpack(&temp, Vcn(l), lowest, highest, oldPairs, xLen - pairsOff,
                                             volume_->TotalClusters());
        if (st != VEXL_SUCCESS) return rollback(st);
        if (isChanged) {
            Vcn v;
            Lcn c;
            std::uint32_t len = 0;
            std::uint64_t pos = l;
            // copy the changed runs of [l, l + n) into the extent's list
            while (pos < endWanted &&
                   changed->RunAtOrAfter(Vcn(static_cast<std::uint32_t>(pos)), Vcn(static_cast<std::uint32_t>(endWanted - 1)),
                                         &v, &c, &len)) {
                if (v.value() >= endWanted) break;
                std::uint64_t e = static_cast<std::uint64_t>(v.value()) + len;
                // Clips a run that reaches past the wanted range: with the end at 10, a run of 5
                // at 8 contributes 2 clusters.
                if (e > endWanted) e = endWanted;
                if (!temp.AddRange(v, c, static_cast<std::uint32_t>(e - v.value()))) return rollback(VEXL_ERR_NO_MEMORY);
                pos = e;
            }
        }
        if (shrinks) temp.TruncateAt(Vcn(static_cast<std::uint32_t>(endWanted)));
        st = MappingPairs::Pack(&temp, Vcn(l), Vcn(static_cast<std::uint32_t>(endWanted - 1)), x + pairsOff,
                                maxLen - pairsOff, &packed, &used);
        if (st != VEXL_SUCCESS) return rollback(st);
        // With clusters 0 to 99 mapped before and 60 packed now, 60 to 99 would have no extent.
        // They go into changed so the caller can map them elsewhere.
        if (static_cast<std::int64_t>(l) + packed <= highest && !shrinks) {
            // runs of this extent that no longer fit go back to the caller
            std::uint64_t pos = static_cast<std::uint64_t>(l) + packed;
            while (pos <= static_cast<std::uint64_t>(highest)) {
                Lcn c;
                std::uint32_t rem = 0;
                if (!temp.Lookup(Vcn(static_cast<std::uint32_t>(pos)), &c, &rem) || rem == 0)
                    return rollback(VEXL_ERR_INVALID_PARAMETER);
                std::uint64_t e = pos + rem;
                if (e > static_cast<std::uint64_t>(highest) + 1) e = static_cast<std::uint64_t>(highest) + 1;
                Lcn have;
                std::uint32_t haveRem = 0;
                // runs already in the caller's list stay as the caller has them
                if (!changed->Lookup(Vcn(static_cast<std::uint32_t>(pos)), &have, &haveRem)) {
                    if (!changed->AddRange(Vcn(static_cast<std::uint32_t>(pos)), c, static_cast<std::uint32_t>(e - pos)))
                        return rollback(VEXL_ERR_NO_MEMORY);
                } else {
                    // The step ends with the shorter of the two runs, so what follows the caller's
                    // run is looked at again.
                    e = pos + haveRem < e ? pos + haveRem : e;
                }
                pos = e;
            }
        }
    }
    // With nothing packed at 0 this stores -1, the mark of an empty attribute.
    StoreLe64(x + attr::kHighestVcn, static_cast<std::uint64_t>(static_cast<std::int64_t>(l) + packed - 1));
    const std::uint32_t newLen = static_cast<std::uint32_t>(RoundUp(pairsOff + used, 8));
    if (newLen > maxLen) return rollback(VEXL_ERR_INVALID_PARAMETER);
    // Clears the rounding bytes so that leftovers of the old pairs do not stay in the attribute.
    memory_->Fill(x + pairsOff + used, 0, newLen - pairsOff - used);
    StoreLe32(x + attr::kLength, newLen);
    memory_->Move(x + newLen, tailTo, tail);
    const std::uint32_t newInUse = inUse - xLen + newLen;
    StoreLe32(buffer_ + rec::kBytesInUse, newInUse);
    if (newInUse < inUse) memory_->Fill(buffer_ + newInUse, 0, inUse - newInUse);
    dirty_ = true;
    *outCount = endWanted == 0 ? 0 : packed;
    return VEXL_SUCCESS;
}

std::uint32_t NtfsMftRecord::MemoryUsage(bool withObject) const noexcept {
    return (withObject ? static_cast<std::uint32_t>(sizeof(*this)) : 0u) + (buffer_ != nullptr ? volume_->RecordSize() : 0u);
}

// Clears the space behind the bytes in use, or lets fill overwrite it. False means the header
// sizes cannot be relied on and nothing was touched. The result stays in memory until WriteBack.
bool NtfsMftRecord::WipeSlack(void (*fill)(void* bytes, std::uint32_t count), bool* changed) noexcept {
    *changed = false;
    if (buffer_ == nullptr || BytesAllocated() > volume_->RecordSize() || BytesInUse() > BytesAllocated()) return false;
    const std::uint32_t from = BytesInUse(), n = BytesAllocated() - BytesInUse();
    if (n == 0) return true;
    if (fill != nullptr) {
        std::uint8_t* save = volume_->RecordReadBuffer();
        memory_->Copy(save, buffer_ + from, n);
        fill(buffer_ + from, n);
        // fill does not report what it did, so the slack is compared with its copy; identical
        // bytes cause no write.
        if (memory_->Compare(save, buffer_ + from, n) != 0) {
            *changed = true;
            dirty_ = true;
        }
        return true;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        // One nonzero byte is enough to clear the whole slack. A record that is already zero there
        // stays undirtied.
        if (buffer_[from + i] != 0) {
            memory_->Fill(buffer_ + from, 0, n);
            *changed = true;
            dirty_ = true;
            break;
        }
    }
    return true;
}

}  // namespace Vexl
