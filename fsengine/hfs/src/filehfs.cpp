// HFS+ files: an open file holds the shared data fork of its CNID (the iNode file's for a hard link).
#include "hfs.h"

#include "vexl/TimeConv.h"

using namespace Vexl::hfs;

namespace {

// Implements an open HFS+ file as a thin object over a reference-counted fork, so several open
// objects for one CNID work on the same sizes and block runs. Make must succeed before the other
// operations are used, because most of them go to fork_ without testing it. The name and parent
// stay those the file was opened by, kept in linkKey_ and parentCnid_, while content and id come
// from the fork. Changes to size, attributes or the resource fork run inside Journaled and ask
// CheckWritable first. The resource fork is offered as a single extended attribute.
constexpr char kModule[] = "hfs\\filehfs";
constexpr char kResourceForkEa[] = "com.apple.ResourceFork";
// The terminating NUL is taken off, which leaves 22; ListEa adds it back and needs 23 bytes.
constexpr std::uint32_t kResourceForkEaLength = sizeof(kResourceForkEa) - 1;
constexpr std::uint32_t kWritePiece = 65536;

// The match is exact in case and length, and the length must not count a terminator: 23 with the
// NUL included is no match.
bool IsResourceForkEa(const void* name, std::uint32_t length) noexcept {
    if (name == nullptr || length != kResourceForkEaLength) return false;
    const auto* n = static_cast<const char*>(name);
    for (std::uint32_t i = 0; i < length; ++i) {
        if (n[i] != kResourceForkEa[i]) return false;
    }
    return true;
}

}  // namespace

// Gives back the reference taken in Make. This also covers a Make that failed after GetFork, since
// fork_ is already set by then.
HfsFile::~HfsFile() {
    if (fork_ != nullptr) fork_->Release();
    fork_ = nullptr;
}

// Two records can be in play here. For a hard link the iNode's record supplies the fork, while the
// link's own key and record supply the name and the entry information.
VexlStatus HfsFile::Make(HfsDir* parent, const std::uint8_t* key, const std::uint8_t* record) noexcept {
    parentCnid_ = parent != nullptr ? parent->Cnid() : 0;
    // The big-endian length at the head of a key does not count its own two bytes. A three-unit
    // name gives 4 + 2 + 6 = 12 in that field, so 14 bytes are copied. The copy is cut at the
    // buffer size in case the stored length is larger.
    const std::uint32_t k = 2 + LoadBe16(key);
    memory_->Copy(linkKey_, key, k <= kKeyBufferSize ? k : kKeyBufferSize);
    HfsVolume* v = Vol();
    const std::uint8_t* useKey = key;
    const std::uint8_t* useRecord = record;
    std::uint8_t inode[kRecordBufferSize];
    std::uint8_t inodeKey[kKeyBufferSize];
    // The CNID of the folder that holds the record given to SetRecord: the parent for a plain
    // file, the private folder for an iNode.
    std::uint32_t holder = parentCnid_;
    if (v->IsHardLink(record)) {
        VexlStatus st = v->LookupINode(LoadBe32(record + kCrSpecial), inode, inodeKey);
        // A link whose iNode is not found still opens, on the link's own record and with isLink_
        // not set here. Other lookup errors end the open.
        if (st == VEXL_SUCCESS) {
            useKey = inodeKey;
            useRecord = inode;
            holder = v->PrivateCnid();
            isLink_ = true;
        } else if (st != VEXL_ERR_NOT_FOUND) {
            return st;
        }
    }
    // The CNID is read from the chosen record, so two links to one iNode arrive at the same fork.
    fork_ = v->GetFork(LoadBe32(useRecord + kCrCnid));
    if (fork_ == nullptr) return VEXL_ERR_NO_MEMORY;
    // A count of one means this object is the first holder, so the fork still has to be given its
    // record. Later openers must not set it again, as that would replace state the earlier holders
    // are working with.
    if (fork_->refs == 1) {
        VexlStatus st = fork_->SetRecord(useKey, useRecord, holder);
        if (st != VEXL_SUCCESS) return st;
    }
    FsEntryInfo info;
    if (!v->RecordToEntryInfo(record, key, &info)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    return Open(parent, VEXL_NAME_UTF16, info.longName.wide, VEXL_NODE_FILE, info.longNameLength, 0, nullptr, 0);
}

// The given name is converted and decomposed before the comparison, so a composed spelling can
// match a name stored decomposed. A name that cannot be converted answers -1, which callers can
// tell apart from a plain mismatch.
VexlStatus HfsFile::NameEquals(NameType type, const void* name, std::uint32_t length) noexcept {
    if (name == nullptr || length == 0) return VEXL_ERR_INVALID_PARAMETER;
    NameString given(memory_);
    if (given.Set(type, name, length == VEXL_LENGTH_MEASURE ? -1 : static_cast<std::int32_t>(length), strings_,
                  false) != VEXL_SUCCESS) {
        return static_cast<VexlStatus>(-1);
    }
    char16_t a[kMaxNameUnits + 2];
    std::uint32_t na = 0;
    if (!HfsDecomposeName(given.Data(), given.Length(), a, &na, kMaxNameUnits + 1)) return VEXL_ERR_NOT_FOUND;
    // The name this object was opened by (the link's, not the iNode's).
    const std::uint32_t nb = LoadBe16(linkKey_ + 6);
    char16_t b[kMaxNameUnits];
    for (std::uint32_t i = 0; i < nb && i < kMaxNameUnits; ++i) b[i] = LoadBe16(linkKey_ + 8 + 2 * i);
    return HfsCompareNames(a, na, b, nb, Vol()->IsCaseSensitive()) == 0 ? VEXL_SUCCESS : VEXL_ERR_NOT_FOUND;
}

// The catalog record is looked up afresh by the key the file was opened with, so the key must
// still name a record.
VexlStatus HfsFile::GetInfo(FsEntryInfo* info) noexcept {
    if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    std::uint8_t record[kRecordBufferSize];
    std::uint32_t length = 0;
    VexlStatus st = Vol()->LookupKey(linkKey_, record, &length);
    if (st != VEXL_SUCCESS) return st;
    if (!Vol()->RecordToEntryInfo(record, linkKey_, info)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    // The size comes from the shared fork, because a hard link's own record does not describe the
    // iNode's data.
    info->size = fork_->Size();
    return VEXL_SUCCESS;
}

VexlStatus HfsFile::SetInfo(const FsEntryInfo* info, std::uint32_t flags) noexcept {
    return Journaled(Vol(), [&]() noexcept -> VexlStatus {
        VexlStatus st = Vol()->CheckWritable();
        if (st != VEXL_SUCCESS) return st;
        if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
        if (Vol()->IsReservedCnid(GetId())) return VEXL_ERR_UNSUPPORTED;
        // A null pointer stands for each field whose flag is not set, so only the chosen ones
        // carry a value.
        return fork_->UpdateCatalog((flags & VEXL_SET_ATTRIBUTES) != 0 ? &info->attributes : nullptr,
                                    (flags & VEXL_SET_CREATION_TIME) != 0 ? &info->creationTime : nullptr,
                                    (flags & VEXL_SET_ACCESS_TIME) != 0 ? &info->accessTime : nullptr,
                                    (flags & VEXL_SET_WRITE_TIME) != 0 ? &info->writeTime : nullptr);
    });
}

// Hard links to one iNode report the same id, because it is the fork's CNID and not the link
// record's.
std::uint32_t HfsFile::GetId() noexcept { return fork_ != nullptr ? fork_->Cnid() : 0; }

// Only index 0 has an answer, the folder this object was opened in; other links to the same file
// are not enumerated.
std::uint32_t HfsFile::GetParentId(std::uint32_t nameIndex) noexcept {
    return nameIndex != 0 ? 0xFFFFFFFFu : parentCnid_;
}

VexlStatus HfsFile::Flush(std::uint32_t release) noexcept {
    return Journaled(Vol(), [&]() noexcept -> VexlStatus {
        VexlStatus st = VEXL_SUCCESS;
        if (fork_ != nullptr && Vol()->Writable()) st = fork_->FlushTimes();
        // Only the low byte of release counts. The object goes even when FlushTimes failed, and
        // the caller must not touch it afterwards. Nothing after this line may use a member: st is
        // a local, and Vol() was evaluated before the lambda ran.
        if ((release & 0xFF) != 0) delete this;
        return st;
    });
}

VexlStatus HfsFile::GetSize(std::uint64_t* size, std::uint64_t* validSize) noexcept {
    if (size == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *size = fork_->Size();
    // No separate valid length is kept, so the whole size is reported as valid.
    if (validSize != nullptr) *validSize = *size;
    return VEXL_SUCCESS;
}

VexlStatus HfsFile::SetSize(const std::uint64_t* newSize, std::uint32_t) noexcept {
    return Journaled(Vol(), [&]() noexcept -> VexlStatus {
        VexlStatus st = Vol()->CheckWritable();
        if (st != VEXL_SUCCESS) return st;
        if (newSize == nullptr) return VEXL_ERR_INVALID_PARAMETER;
        return fork_->SetSize(*newSize);
    });
}

VexlStatus HfsFile::Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                         std::uint32_t count) noexcept {
    if (position == nullptr || done == nullptr || (buffer == nullptr && count != 0)) return VEXL_ERR_INVALID_PARAMETER;
    return fork_->ReadWrite(*position, buffer, count, done, false);
}

VexlStatus HfsFile::Write(const std::uint64_t* position, std::uint32_t* done, const void* buffer,
                          std::uint32_t count) noexcept {
    if (position == nullptr || done == nullptr || (buffer == nullptr && count != 0)) return VEXL_ERR_INVALID_PARAMETER;
    *done = 0;
    VexlStatus st = Vol()->CheckWritable();
    if (st != VEXL_SUCCESS) return st;
    // Refuses a range that wraps past 64 bits: position 0xFFFFFFFFFFFFFFF0 with count 0x20 sums to
    // 0x10, which is below the position.
    if (*position + count < *position) return VEXL_ERR_INVALID_PARAMETER;
    if (!Vol()->IsJournaled()) return fork_->ReadWrite(*position, const_cast<void*>(buffer), count, done, true);
    // A transaction per piece: the journal holds each whole, and the file reads as it was before or
    // after each piece.
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    // The test stands at the end, so a count of zero still makes one ReadWrite call, as the path
    // without a journal does.
    do {
        // A write of 150000 bytes goes as 65536, 65536 and 18928.
        const std::uint32_t n = count - *done < kWritePiece ? count - *done : kWritePiece;
        std::uint32_t moved = 0;
        st = Journaled(Vol(), [&]() noexcept -> VexlStatus {
            return fork_->ReadWrite(*position + *done, const_cast<std::uint8_t*>(in + *done), n, &moved, true);
        });
        *done += moved;
        // Earlier pieces were separate transactions and are not undone; done tells the caller how
        // far the write came.
        if (st != VEXL_SUCCESS) return st;
        if (moved != n) return VEXL_SUCCESS;  // the end of what can be written
    } while (*done < count);
    return VEXL_SUCCESS;
}

VexlStatus HfsFile::MapRange(const std::uint64_t* position, std::uint32_t allocate, std::uint64_t* devicePosition,
                             std::uint64_t* length) noexcept {
    // This is a lookup only: a request to allocate is refused before the other arguments are
    // looked at.
    if (allocate != 0) return VEXL_ERR_READ_ONLY;
    if (position == nullptr || devicePosition == nullptr || length == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    HfsVolume* v = Vol();
    // Despite its name this is the allocation block shift. With 4096-byte blocks it is 12, and
    // position 10000 falls in block 2 of the file.
    const std::uint32_t sectorShift = v->BlockShift();
    const std::uint64_t block = *position >> sectorShift;
    // Besides refusing positions past the fork's blocks, this bounds block to 32 bits, so the cast
    // in the MapBlock call loses nothing.
    if (block >= LoadBe32(fork_->Record() + kCrDataFork + kForkTotalBlocks)) return VEXL_ERR_INVALID_PARAMETER;
    std::uint32_t volumeBlock = 0;
    std::uint32_t run = 0;
    VexlStatus st = v->MapBlock(fork_->Runs(), fork_->Record() + kCrDataFork, kForkData, fork_->Cnid(),
                                static_cast<std::uint32_t>(block), &volumeBlock, &run);
    if (st != VEXL_SUCCESS) return st;
    *devicePosition = static_cast<std::uint64_t>(volumeBlock) << v->BlockShift();
    *length = static_cast<std::uint64_t>(run) << v->BlockShift();
    return VEXL_SUCCESS;
}

VexlStatus HfsFile::ListEa(void* buffer, std::uint32_t capacity, std::uint32_t* size) noexcept {
    if (size == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *size = 0;
    // An empty resource fork counts as no attribute at all; GetEa and DeleteEa keep the same rule.
    if (fork_->ResourceSize() == 0) return VEXL_SUCCESS;
    const std::uint32_t needed = kResourceForkEaLength + 1;
    // A null buffer is a size query.
    if (buffer == nullptr) {
        *size = needed;
        return VEXL_SUCCESS;
    }
    if (capacity < needed) return VEXL_ERR_MORE_DATA;
    memory_->Copy(buffer, kResourceForkEa, needed);
    *size = needed;
    return VEXL_SUCCESS;
}

VexlStatus HfsFile::GetEa(const void* name, std::uint32_t nameLength, void* buffer, std::uint32_t capacity,
                          std::uint32_t* valueLength) noexcept {
    if (valueLength == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *valueLength = 0;
    const std::uint64_t size = fork_->ResourceSize();
    if (!IsResourceForkEa(name, nameLength) || size == 0) return VEXL_ERR_NOT_FOUND;
    if (size > 0xFFFFFFFFu) return VEXL_ERR_UNSUPPORTED;  // beyond what one value can carry
    *valueLength = static_cast<std::uint32_t>(size);
    // The length is already stored at this point, so a caller can ask with a null or short buffer,
    // allocate that much and call again.
    if (buffer == nullptr || capacity < size) return VEXL_ERR_MORE_DATA;
    std::uint32_t done = 0;
    VexlStatus st = fork_->ReadWrite(0, buffer, *valueLength, &done, false, kForkResource);
    // ReadWrite may succeed with fewer bytes than asked. Here the fork's own size was requested,
    // so a short read means its records disagree.
    if (st == VEXL_SUCCESS && done != *valueLength) st = VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    return st;
}

VexlStatus HfsFile::SetEa(const void* name, std::uint32_t nameLength, const void* value, std::uint32_t valueLength,
                          std::uint32_t) noexcept {
    return Journaled(Vol(), [&]() noexcept -> VexlStatus {
        VexlStatus st = Vol()->CheckWritable();
        if (st != VEXL_SUCCESS) return st;
        if (name == nullptr || (value == nullptr && valueLength != 0)) return VEXL_ERR_INVALID_PARAMETER;
        // Other extended attributes live in the attributes file, which this driver does not write.
        if (!IsResourceForkEa(name, nameLength)) return VEXL_ERR_UNSUPPORTED;
        if (Vol()->IsReservedCnid(GetId())) return VEXL_ERR_UNSUPPORTED;
        // Shrunk first so that a shorter value leaves no old bytes behind.
        st = fork_->SetSize(valueLength, kForkResource);
        // A zero-length value is finished once the fork is cut to nothing, and the attribute then
        // no longer appears in ListEa.
        if (st != VEXL_SUCCESS || valueLength == 0) return st;
        std::uint32_t done = 0;
        st = fork_->ReadWrite(0, const_cast<void*>(value), valueLength, &done, true, kForkResource);
        // The fork was just sized to hold the value, so a short write is treated as damage and not
        // as a full volume.
        if (st == VEXL_SUCCESS && done != valueLength) st = VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        return st;
    });
}

// Deleting means truncating the resource fork to zero, since a size of zero is what marks the
// attribute as absent.
VexlStatus HfsFile::DeleteEa(const void* name, std::uint32_t nameLength) noexcept {
    return Journaled(Vol(), [&]() noexcept -> VexlStatus {
        VexlStatus st = Vol()->CheckWritable();
        if (st != VEXL_SUCCESS) return st;
        if (!IsResourceForkEa(name, nameLength) || fork_->ResourceSize() == 0) return VEXL_ERR_NOT_FOUND;
        if (Vol()->IsReservedCnid(GetId())) return VEXL_ERR_UNSUPPORTED;
        return fork_->SetSize(0, kForkResource);
    });
}
