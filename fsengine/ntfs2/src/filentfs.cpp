// NTFS files: the unnamed $DATA of a record through the file-record layer.
#include "NtfsDir.h"

#include "internal.h"

namespace Vexl {

// Failures detected in this file pass through this macro with the file's module constant. A status
// from LoadRecord or AfterDataChange has already been through it, so callers return that one as it
// is.
#define FAIL(s) VEXL_FAIL(kModFilentfs, s)

// The object starts as a nameless file node without a parent. It holds no reference to a file
// record until Open or LoadRecord fetches one.
NtfsFile::NtfsFile(NtfsVolume* volume) noexcept : FsFile(volume), ntfs_(volume) {
    FsNode::Open(nullptr, VEXL_NAME_UTF16, u"", VEXL_NODE_FILE, 0, 0, nullptr, 0);
}

// Gives back this object's reference. If it is the last one, NtfsFileRecord::Release also writes
// the record back and can delete a marked record that has no links left.
NtfsFile::~NtfsFile() {
    if (record_ != nullptr) NtfsFileRecord::Release(record_);
}

// Binds the object to a record number in one of two ways. With info, as from a directory listing,
// the names are copied and the record is not read, so damage shows up at a later LoadRecord.
// Without info, the record is read, checked and searched for its own name. A record held from an
// earlier Open is released first.
VexlStatus NtfsFile::Open(FsDir* parent, std::uint32_t record, const FsEntryInfo* info) noexcept {
    if (record_ != nullptr) NtfsFileRecord::Release(record_);
    number_ = record;
    record_ = NtfsFileRecord::Get(ntfs_, record);
    if (record_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    if (info != nullptr) {
        VexlStatus s = FsNode::Open(parent, info->longNameType != 0 ? info->longNameType : VEXL_NAME_UTF16,
                                    info->longName.wide, VEXL_NODE_FILE, info->longNameLength, info->shortNameType,
                                    info->shortName.wide, info->shortNameLength);
        return s == VEXL_SUCCESS ? s : FAIL(s);
    }
    VexlStatus s = record_->EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    // A file must be opened through its base record. An extension record carries a nonzero base
    // reference and is refused here, as is a record that is not in use.
    if (!record_->IsSound() || !record_->InUse() || record_->BaseReference() != 0) return FAIL(VEXL_ERR_CORRUPT);
    parent_ = parent;
    const std::uint8_t* v =
        NtfsFindFileName(record_, parent != nullptr ? parent->GetId() : 0xFFFFFFFFu, 0xFF);
    // With a parent given, a record that has no name under that parent is an error. Without a
    // parent, a record with no name still opens and simply stays nameless.
    if (v == nullptr) {
        if (parent != nullptr) return FAIL(VEXL_ERR_NOT_FOUND);
        return VEXL_SUCCESS;
    }
    char16_t name[kNtfsMaxName + 1];
    // The length is a single byte, so at most 255 units are copied, and the terminator goes into
    // the slot after them.
    const std::uint32_t n = v[fn::kNameLength];
    NtfsTakeUnits(name, v + fn::kName, n);
    name[n] = 0;
    s = SetLongName(VEXL_NAME_UTF16, name, n);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

VexlStatus NtfsFile::NameEquals(NameType type, const void* name, std::uint32_t length) noexcept {
    return NtfsNodeNameEquals(ntfs_, this, type, name, length);
}

VexlStatus NtfsFile::GetInfo(FsEntryInfo* info) noexcept {
    LoadRecord();
    return NtfsNodeGetInfo(ntfs_, this, record_, info);
}

std::uint32_t NtfsFile::GetId() noexcept { return number_; }

const void* NtfsFile::GetName(std::uint32_t nameIndex, NameType* type, std::uint32_t* length) noexcept {
    LoadRecord();
    return NtfsNodeName(record_, nameIndex, type, length);
}

std::uint32_t NtfsFile::GetParentId(std::uint32_t nameIndex) noexcept {
    LoadRecord();
    return NtfsNodeParentId(record_, nameIndex);
}

// Prepares record_ for use by the other methods. After Detach has dropped the reference, number_
// is enough to fetch the record from the cache again. EnsureLoaded then reads it from disk unless
// its buffer is already there, so repeated calls cost little.
VexlStatus NtfsFile::LoadRecord() noexcept {
    if (record_ == nullptr) {
        if (number_ == 0xFFFFFFFFu) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        record_ = NtfsFileRecord::Get(ntfs_, number_);
        if (record_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    }
    VexlStatus s = record_->EnsureLoaded();
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// Gives up the cached record to save memory. TryDiscard refuses a dirty record, and then the
// reference is kept. When it succeeds, the record may already be freed, so the pointer must be
// cleared; LoadRecord fetches it again through number_.
void NtfsFile::Detach() noexcept {
    if (record_ != nullptr && record_->TryDiscard()) record_ = nullptr;
}

// Writes the record if it has changes and the volume can store them. A nonzero low byte in release
// also destroys this object, even when the write failed, so the caller must not touch the object
// afterwards. The status is kept in a local for that reason.
VexlStatus NtfsFile::Flush(std::uint32_t release) noexcept {
    VexlStatus s = VEXL_SUCCESS;
    if (record_ != nullptr && ntfs_->CanStore() && record_->IsDirty()) s = record_->Flush(parent_, false);
    if ((release & 0xFF) != 0) delete this;
    return s;
}

// Both outputs are zeroed before anything can fail, so a caller that ignores the status sees an
// empty file and not stale numbers.
VexlStatus NtfsFile::GetSize(std::uint64_t* size, std::uint64_t* validSize) noexcept {
    if (size == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *size = 0;
    if (validSize != nullptr) *validSize = 0;
    VexlStatus s = LoadRecord();
    if (s != VEXL_SUCCESS) return s;
    s = record_->GetAttributeSizes(kAttrData, nullptr, 0, size, validSize);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// Reads through the unnamed $DATA attribute. The byte count goes to done, which is zeroed up
// front, so an early failure reports nothing read.
VexlStatus NtfsFile::Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                          std::uint32_t count) noexcept {
    if (done == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *done = 0;
    if (position == nullptr || (buffer == nullptr && count != 0)) return VEXL_ERR_INVALID_PARAMETER;
    VexlStatus s = LoadRecord();
    if (s != VEXL_SUCCESS) return s;
    // Tested after LoadRecord, so even an empty read reports a record that cannot be loaded. Write
    // differs: there a zero count returns before the record is touched.
    if (count == 0) return VEXL_SUCCESS;
    s = record_->ReadAttribute(kAttrData, nullptr, 0, nullptr, *position, buffer, count, done);
    if (s != VEXL_SUCCESS) return FAIL(s);
    // Statistics count successful reads, and they add the bytes delivered, which is the value in
    // done and not the count requested.
    ntfs_->CountStat32(36, 1);
    ntfs_->CountStat64(0, *done);
    return VEXL_SUCCESS;
}

// The names in the parent's index carry the file's sizes: refresh them after the data changed.
VexlStatus NtfsFile::AfterDataChange() noexcept {
    VexlStatus s = VEXL_SUCCESS;
    // The cast to NtfsDir holds because a parent on this same volume is an NTFS directory. A
    // parent on another volume is skipped, and the record is still flushed below.
    if (parent_ != nullptr && parent_->Volume() == volume_) s = static_cast<NtfsDir*>(parent_)->RefreshEntry(record_);
    // The record is not flushed if the index entry could not be refreshed. It stays dirty in the
    // cache and a later flush takes it up.
    if (s != VEXL_SUCCESS) return FAIL(s);
    s = record_->Flush(parent_, false);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// Writes into the unnamed $DATA, then lets AfterDataChange update the index entry and flush the
// record. If that last step fails, the error is returned although done already holds the number of
// bytes written, so a nonzero done does not prove success.
VexlStatus NtfsFile::Write(const std::uint64_t* position, std::uint32_t* done, const void* buffer,
                           std::uint32_t count) noexcept {
    if (done == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *done = 0;
    if (!ntfs_->CanWrite()) return VEXL_ERR_READ_ONLY;
    if (count == 0) return VEXL_SUCCESS;
    if (position == nullptr || buffer == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    VexlStatus s = LoadRecord();
    if (s != VEXL_SUCCESS) return s;
    s = record_->WriteAttribute(kAttrData, nullptr, 0, nullptr, *position, buffer, count, 0, done);
    if (s != VEXL_SUCCESS) return FAIL(s);
    ntfs_->CountStat32(44, 1);
    ntfs_->CountStat64(8, *done);
    return AfterDataChange();
}

VexlStatus NtfsFile::SetSize(const std::uint64_t* newSize, std::uint32_t) noexcept {
    if (newSize == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    // The sizes of the volume's own metadata files are not to be changed through the file
    // interface, so the number is checked before the record is even loaded.
    if (ntfs_->IsMetadataRecord(number_)) return FAIL(VEXL_ERR_UNSUPPORTED);
    VexlStatus s = LoadRecord();
    if (s != VEXL_SUCCESS) return s;
    s = record_->SetAttributeSize(kAttrData, nullptr, 0, nullptr, *newSize, nullptr);
    if (s != VEXL_SUCCESS) return FAIL(s);
    return AfterDataChange();
}

// Translates a byte position in the file into a position on the device and the length of the
// contiguous stretch from there. With allocate set, the mapping may give clusters to the range,
// which needs a writable volume. A range without sectors leaves the outputs at ~0 and 0 and still
// returns success.
VexlStatus NtfsFile::MapRange(const std::uint64_t* position, std::uint32_t allocate, std::uint64_t* devicePosition,
                              std::uint64_t* length) noexcept {
    if (position == nullptr || devicePosition == nullptr || length == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *devicePosition = ~0ull;
    *length = 0;
    if (allocate != 0 && !ntfs_->CanWrite()) return VEXL_ERR_READ_ONLY;
    VexlStatus s = LoadRecord();
    if (s != VEXL_SUCCESS) return s;
    std::uint64_t size = 0;
    s = record_->GetAttributeSizes(kAttrData, nullptr, 0, &size, nullptr);
    if (s != VEXL_SUCCESS) return FAIL(s);
    // The position must lie inside the file. An empty file therefore has no position that can be
    // mapped.
    if (*position >= size) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t shift = ntfs_->SectorShift();
    std::uint64_t sector = 0, count = 0;
    s = record_->MapAttributeRange(kAttrData, nullptr, 0, nullptr, *position >> shift, allocate != 0, &sector, &count);
    if (s != VEXL_SUCCESS) return FAIL(s);
    if (sector != ~0ull) {
        // The mapping works in whole sectors, so the offset inside the first sector is added to
        // the position and taken off the length. With 512-byte sectors, position 5000 is sector 9
        // plus 392 bytes. If that maps to device sector 2000 with 8 sectors, the result is 1024392
        // with a length of 3704.
        const std::uint64_t within = *position & (ntfs_->SectorSize() - 1);
        *devicePosition = (sector << shift) + within;
        *length = (count << shift) - within;
    }
    // Allocation can change the runs and sizes in the record, so the index entry and the record
    // are brought up to date as after a write.
    if (allocate != 0) return AfterDataChange();
    return VEXL_SUCCESS;
}

}  // namespace Vexl

namespace Vexl {

VexlStatus NtfsFile::SetInfo(const FsEntryInfo* info, std::uint32_t flags) noexcept {
    VexlStatus s = LoadRecord();
    if (s != VEXL_SUCCESS) return s;
    s = record_->SetInfo(info, flags);
    return s == VEXL_SUCCESS ? AfterDataChange() : s;
}

// Swaps the data of two files on the same volume. Both records are loaded and made clean first,
// then swapped in memory, then flushed one after the other.
VexlStatus NtfsFile::ExchangeData(FsFile* other) noexcept {
    if (!ntfs_->CanWrite()) return VEXL_ERR_READ_ONLY;
    if (other == nullptr || other->Volume() != volume_ || other->IsDir()) return VEXL_ERR_INVALID_PARAMETER;
    if (other == this) return VEXL_SUCCESS;
    auto* g = static_cast<NtfsFile*>(other);
    VexlStatus s = LoadRecord();
    if (s == VEXL_SUCCESS) s = g->LoadRecord();
    if (s != VEXL_SUCCESS) return s;
    // Two file objects opened on the same record number share one cached NtfsFileRecord. Swapping
    // it with itself would be pointless, so this counts as done.
    if (record_ == g->record_) return VEXL_SUCCESS;
    // changes only in memory so far: a failure drops them by reading both records again, so that a
    // later flush cannot write half an exchange
    if (record_->IsDirty() || g->record_->IsDirty()) {
        // Pending changes must reach the disk before the swap. The recovery below reloads both
        // records, and whatever had not been written by then would be lost with the failed
        // exchange.
        s = record_->Flush(parent_, false);
        if (s == VEXL_SUCCESS) s = g->record_->Flush(g->parent_, false);
        if (s != VEXL_SUCCESS) return FAIL(s);
    }
    s = record_->ExchangeData(g->record_);
    if (s != VEXL_SUCCESS) {
        record_->Load(record_->Number());
        g->record_->Load(g->record_->Number());
        return FAIL(s);
    }
    s = AfterDataChange();
    // The second file is updated even if the first update failed, because both records have
    // already been changed in memory. The first error wins.
    VexlStatus t = g->AfterDataChange();
    return s != VEXL_SUCCESS ? s : t;
}

}  // namespace Vexl

namespace Vexl {

namespace {
// The first extent of the unnamed $DATA and the record that holds it; null when there is none.
std::uint8_t* FindData(NtfsFileRecord* r, NtfsMftRecord** holder) noexcept {
    std::uint8_t* cursor = nullptr;
    // Asking for lowest VCN 0 picks the first extent of a split attribute. A resident attribute
    // counts as starting at 0, so it is found as well.
    Vcn zero(0);
    return r->FindAttribute(nullptr, &cursor, kAttrData, nullptr, 0, &zero, nullptr, holder);
}

// Returns a pointer to the value inside the record buffer, or null if the attribute is absent,
// non-resident or shorter than 48 bytes. SetCompression depends on that minimum when it uses
// offsets 8 to 35. Whoever changes the value must mark the holder dirty.
std::uint8_t* StandardInfoValue(NtfsFileRecord* r, NtfsMftRecord** holder) noexcept {
    std::uint8_t* cursor = nullptr;
    std::uint8_t* a = r->FindAttribute(nullptr, &cursor, kAttrStandardInfo, nullptr, 0, nullptr, nullptr, holder);
    if (a == nullptr || AttrNonResident(a) || ValueLength(a) < 48) return nullptr;
    return Vexl::Value(a);
}
}  // namespace

// Changes the flag word in the header of the unnamed $DATA without converting the data. The result
// is only marked dirty in memory; it reaches the disk with a later flush.
VexlStatus NtfsFile::SetDataFlags(std::uint16_t set, std::uint16_t clear) noexcept {
    if (ntfs_->IsMetadataRecord(number_)) return FAIL(VEXL_ERR_UNSUPPORTED);
    if (!ntfs_->CanWrite()) return VEXL_ERR_READ_ONLY;
    VexlStatus s = LoadRecord();
    if (s != VEXL_SUCCESS) return s;
    NtfsMftRecord* holder = nullptr;
    std::uint8_t* a = FindData(record_, &holder);
    if (a == nullptr) {
        // A file without $DATA has no header to carry flags, so an empty resident attribute is
        // stored first.
        NtfsAttribute fresh(ntfs_, record_);
        if (fresh.NewResidentHeader(kAttrData, nullptr, 0, 0, nullptr, 0, 0) == nullptr)
            return FAIL(VEXL_ERR_NO_MEMORY);
        fresh.SetOwner(record_);
        fresh.SetDirty();
        s = fresh.Store(record_, nullptr);
        if (s != VEXL_SUCCESS) return FAIL(s);
        // Store puts the attribute into a record, so it is looked up again to get the address of
        // the stored header and the record that holds it.
        a = FindData(record_, &holder);
        if (a == nullptr || holder == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    }
    const std::uint16_t old = LoadLe16(a + attr::kFlags);
    // A bit named in both masks ends up set, since set is applied last. For example, old 0x4000
    // with set 0x0001 and clear 0x4001 gives 0x0001.
    const auto flags = static_cast<std::uint16_t>(set | (old & ~clear));
    if ((flags & kFlagCompressed) != 0 && (flags & kFlagEncrypted) != 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (flags == old) return VEXL_SUCCESS;
    // On runs, these bits say how the data is read (compression units, the header's compressed-size
    // field): relabelling would make the data read wrong; it has to be converted instead.
    if (AttrNonResident(a) && ((flags ^ old) & (kFlagCompressed | kFlagSparse)) != 0) return FAIL(VEXL_ERR_UNSUPPORTED);
    // a cached data object would write its old header back
    record_->ResetDataAttribute();
    StoreLe16(a + attr::kFlags, flags);
    holder->SetDirty();
    return VEXL_SUCCESS;
}

// Converts the unnamed $DATA to compressed form (mode 1) or back to plain form (mode 0). The steps
// are: copy into a new attribute, free and remove the old one, store the new one, then update
// $STANDARD_INFORMATION and the index entry.
VexlStatus NtfsFile::SetCompression(std::uint32_t mode) noexcept {
    if (ntfs_->IsMetadataRecord(number_)) return FAIL(VEXL_ERR_UNSUPPORTED);
    if (mode > 1) return FAIL(VEXL_ERR_NOT_IMPLEMENTED);
    if (!ntfs_->CanWrite()) return VEXL_ERR_READ_ONLY;
    VexlStatus s = LoadRecord();
    if (s != VEXL_SUCCESS) return s;
    NtfsMftRecord* siHolder = nullptr;
    std::uint8_t* si = StandardInfoValue(record_, &siHolder);
    if (si == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    std::uint8_t* a = FindData(record_, nullptr);
    // Without $DATA there is nothing to convert, and the attribute word stays unchanged.
    if (a == nullptr) return VEXL_SUCCESS;
    const std::uint16_t flags = LoadLe16(a + attr::kFlags);
    const bool compressed = (flags & kFlagCompressed) != 0;
    if (mode == 1 && (flags & kFlagEncrypted) != 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if ((mode == 1) == compressed) return VEXL_SUCCESS;
    // 0x800 is the Windows "compressed" file attribute, kept at offset 32 of
    // $STANDARD_INFORMATION. The new word is worked out now, while si still points to valid bytes:
    // 0x20 becomes 0x820 in mode 1 and 0x20 again in mode 0.
    const std::uint32_t word = mode == 1 ? (LoadLe32(si + 32) | 0x800u) : (LoadLe32(si + 32) & ~0x800u);

    // the data goes into a new attribute of the other form; the old one stays until that worked
    record_->ResetDataAttribute();
    NtfsAttribute old(ntfs_, record_);
    s = old.LoadFromRecord(a, record_, kRunUnlimited);
    // The runs must cover the whole attribute before copying begins; a gap would otherwise come to
    // light only halfway through the conversion.
    if (s == VEXL_SUCCESS) s = old.VerifyRunsCover();
    if (s != VEXL_SUCCESS) return FAIL(s);
    NtfsAttribute fresh(ntfs_, record_);
    s = fresh.CopyToggleCompression(&old);
    if (s != VEXL_SUCCESS) {
        // the new form's clusters go back; the old data is untouched
        if (fresh.Loaded() && !fresh.IsResident()) fresh.SetSize(0, false, true);
        fresh.Discard();
        old.Discard();
        return FAIL(s);
    }
    // The new attribute takes over the instance number of the old one. It has to be saved here,
    // because the old header is gone after the Discard below.
    const std::uint16_t instance = AttrInstance(old.Header());
    if (!old.IsResident()) s = old.SetSize(0, false, true);
    old.Discard();
    if (s == VEXL_SUCCESS) s = record_->RemoveAttribute(kAttrData, nullptr, 0, false, nullptr);
    if (s == VEXL_SUCCESS) {
        StoreLe16(fresh.Header() + attr::kInstance, instance);
        fresh.SetOwner(record_);
        fresh.SetDirty();
        s = fresh.Store(record_, fresh.IsResident() ? nullptr : fresh.Runs());
    }
    fresh.Discard();
    if (s != VEXL_SUCCESS) {
        // what is in memory is half a change: read the record as it is on disk again
        record_->Load(number_);
        return FAIL(s);
    }
    // attribute word, sizes and times into $STANDARD_INFORMATION and the names
    si = StandardInfoValue(record_, &siHolder);
    // The value was looked up again just now because removing and storing attributes moves bytes
    // within the record, which makes the earlier si unusable.
    if (si == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    const std::uint64_t now = ntfs_->Time() != nullptr ? ntfs_->Time()->Now() : 0;
    // Offsets 8, 16 and 24 hold the modification, record change and access times. The creation
    // time at offset 0 is left as it was. On a volume without a time source, the three become 0.
    StoreLe64(si + 8, now);
    StoreLe64(si + 16, now);
    StoreLe64(si + 24, now);
    siHolder->SetDirty();
    FsEntryInfo info{};
    info.driverFlags = word;
    s = record_->SetInfo(&info, 0x02);
    if (s != VEXL_SUCCESS) return s;
    return AfterDataChange();
}

// Sets the short name through the directory that holds the file's entry. That directory is the
// known parent, or else one found from the parent number in the record's first name: the root, a
// directory already open, or one opened for this call.
VexlStatus NtfsFile::SetDosName(NameType type, const void* name, std::uint32_t length) noexcept {
    if (!ntfs_->CanWrite()) return VEXL_ERR_READ_ONLY;
    VexlStatus s = LoadRecord();
    if (s != VEXL_SUCCESS) return s;
    NtfsDir* dir = parent_ != nullptr && parent_->Volume() == volume_ ? static_cast<NtfsDir*>(parent_) : nullptr;
    NtfsDir* temporary = nullptr;
    if (dir == nullptr) {
        // the first parent of the file's names, opened for this call only
        auto* root = static_cast<NtfsDir*>(ntfs_->Root());
        const std::uint32_t p = NtfsNodeParentId(record_, 0);
        if (root == nullptr || p == 0xFFFFFFFFu) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        // a directory object open on that record already holds its index: a second one would write
        // a stale copy of the root back
        struct Match {
            std::uint32_t record;
            NtfsDir* dir;
        } match{p, p == root->GetId() ? root : nullptr};
        // The root is matched by its number when match is initialized, so the open subdirectories
        // are searched only for other parents. The callback returns true once it has stored a
        // match.
        if (match.dir == nullptr)
            root->ForEachOpenSubdir(
                [](NtfsDir* d, void* context) noexcept {
                    auto* m = static_cast<Match*>(context);
                    if (d->GetId() != m->record) return false;
                    m->dir = d;
                    return true;
                },
                &match);
        dir = match.dir;
        if (dir == nullptr) {
            s = root->OpenSubdirByRecord(p, &temporary);
            if (s != VEXL_SUCCESS) return s;
            dir = temporary;
        }
    }
    s = dir->SetShortNameOf(this, type, name, length);
    // The record is flushed while dir still exists, since Flush hands it to RefreshEntries. The
    // temporary directory is deleted after that; the pointer is null when none was opened.
    if (s == VEXL_SUCCESS) s = record_->Flush(dir, false);
    delete temporary;
    return s;
}

}  // namespace Vexl
