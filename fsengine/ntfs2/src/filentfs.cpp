// NTFS files: the unnamed $DATA of a record through the file-record layer.
#include "vexl/ntfs/NtfsDir.h"

#include "internal.h"

namespace Vexl {

#define FAIL(s) NTFS_FAIL(kModFilentfs, s)

NtfsFile::NtfsFile(NtfsVolume* volume) noexcept : FsFile(volume), ntfs_(volume) {
    FsNode::Open(nullptr, VEXL_NAME_UTF16, u"", VEXL_NODE_FILE, 0, 0, nullptr, 0);
}

NtfsFile::~NtfsFile() {
    if (record_ != nullptr) NtfsFileRecord::Release(record_);
}

VexlStatus NtfsFile::Open(FsDir* parent, std::uint32_t record, const FsEntryInfo* info) noexcept {
    if (record_ != nullptr) NtfsFileRecord::Release(record_);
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
    if (!record_->IsSound() || !record_->InUse() || record_->BaseReference() != 0) return FAIL(VEXL_ERR_CORRUPT);
    parent_ = parent;
    const std::uint8_t* v =
        NtfsFindFileName(record_, parent != nullptr ? parent->GetId() : 0xFFFFFFFFu, 0xFF);
    if (v == nullptr) {
        if (parent != nullptr) return FAIL(VEXL_ERR_NOT_FOUND);
        return VEXL_SUCCESS;
    }
    char16_t name[kNtfsMaxName + 1];
    const std::uint32_t n = v[fn::kNameLength];
    for (std::uint32_t i = 0; i < n; ++i) name[i] = static_cast<char16_t>(LoadLe16(v + fn::kName + 2 * i));
    name[n] = 0;
    s = SetLongName(VEXL_NAME_UTF16, name, n);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

VexlStatus NtfsFile::NameEquals(NameType type, const void* name, std::uint32_t length) noexcept {
    return NtfsNodeNameEquals(ntfs_, this, type, name, length);
}

VexlStatus NtfsFile::GetInfo(FsEntryInfo* info) noexcept { return NtfsNodeGetInfo(ntfs_, this, record_, info); }

std::uint32_t NtfsFile::GetId() noexcept { return record_ != nullptr ? record_->Number() : 0xFFFFFFFFu; }

const void* NtfsFile::GetName(std::uint32_t nameIndex, NameType* type, std::uint32_t* length) noexcept {
    return NtfsNodeName(record_, nameIndex, type, length);
}

std::uint32_t NtfsFile::GetParentId(std::uint32_t nameIndex) noexcept { return NtfsNodeParentId(record_, nameIndex); }

VexlStatus NtfsFile::Flush(std::uint32_t release) noexcept {
    VexlStatus s = VEXL_SUCCESS;
    if (record_ != nullptr && ntfs_->CanWrite() && record_->IsDirty()) s = record_->Flush(parent_, false);
    if ((release & 0xFF) != 0) delete this;
    return s;
}

VexlStatus NtfsFile::GetSize(std::uint64_t* size, std::uint64_t* validSize) noexcept {
    if (size == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *size = 0;
    if (validSize != nullptr) *validSize = 0;
    if (record_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    VexlStatus s = record_->GetAttributeSizes(kAttrData, nullptr, 0, size, validSize);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

VexlStatus NtfsFile::Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                          std::uint32_t count) noexcept {
    if (done == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *done = 0;
    if (position == nullptr || (buffer == nullptr && count != 0)) return VEXL_ERR_INVALID_PARAMETER;
    if (record_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    VexlStatus s = record_->EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    if (count == 0) return VEXL_SUCCESS;
    s = record_->ReadAttribute(kAttrData, nullptr, 0, nullptr, *position, buffer, count, done);
    if (s != VEXL_SUCCESS) return FAIL(s);
    ntfs_->CountStat32(36, 1);
    ntfs_->CountStat64(0, *done);
    return VEXL_SUCCESS;
}

// The names in the parent's index carry the file's sizes: refresh them after the data changed.
VexlStatus NtfsFile::AfterDataChange() noexcept {
    VexlStatus s = VEXL_SUCCESS;
    if (parent_ != nullptr && parent_->Volume() == volume_) s = static_cast<NtfsDir*>(parent_)->RefreshEntry(record_);
    if (s != VEXL_SUCCESS) return FAIL(s);
    s = record_->Flush(parent_, false);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

VexlStatus NtfsFile::Write(const std::uint64_t* position, std::uint32_t* done, const void* buffer,
                           std::uint32_t count) noexcept {
    if (done == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *done = 0;
    if (!ntfs_->CanWrite()) return VEXL_ERR_READ_ONLY;
    if (count == 0) return VEXL_SUCCESS;
    if (position == nullptr || buffer == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (record_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    VexlStatus s = record_->EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    s = record_->WriteAttribute(kAttrData, nullptr, 0, nullptr, *position, buffer, count, 0, done);
    if (s != VEXL_SUCCESS) return FAIL(s);
    ntfs_->CountStat32(44, 1);
    ntfs_->CountStat64(8, *done);
    return AfterDataChange();
}

VexlStatus NtfsFile::SetSize(const std::uint64_t* newSize, std::uint32_t) noexcept {
    if (newSize == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (record_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (ntfs_->IsMetadataRecord(record_->Number())) return FAIL(VEXL_ERR_UNSUPPORTED);
    VexlStatus s = record_->EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    s = record_->SetAttributeSize(kAttrData, nullptr, 0, nullptr, *newSize, nullptr);
    if (s != VEXL_SUCCESS) return FAIL(s);
    return AfterDataChange();
}

VexlStatus NtfsFile::MapRange(const std::uint64_t* position, std::uint32_t allocate, std::uint64_t* devicePosition,
                              std::uint64_t* length) noexcept {
    if (position == nullptr || devicePosition == nullptr || length == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *devicePosition = ~0ull;
    *length = 0;
    if (allocate != 0 && !ntfs_->CanWrite()) return VEXL_ERR_READ_ONLY;
    if (record_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    VexlStatus s = record_->EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    std::uint64_t size = 0;
    s = record_->GetAttributeSizes(kAttrData, nullptr, 0, &size, nullptr);
    if (s != VEXL_SUCCESS) return FAIL(s);
    if (*position >= size) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t shift = ntfs_->SectorShift();
    std::uint64_t sector = 0, count = 0;
    s = record_->MapAttributeRange(kAttrData, nullptr, 0, nullptr, *position >> shift, allocate != 0, &sector, &count);
    if (s != VEXL_SUCCESS) return FAIL(s);
    if (sector != ~0ull) {
        const std::uint64_t within = *position & (ntfs_->SectorSize() - 1);
        *devicePosition = (sector << shift) + within;
        *length = (count << shift) - within;
    }
    if (allocate != 0) return AfterDataChange();
    return VEXL_SUCCESS;
}

}  // namespace Vexl

namespace Vexl {

VexlStatus NtfsApplyEntryInfo(NtfsVolume* vol, NtfsFileRecord* r, const FsEntryInfo* info, std::uint32_t flags) noexcept;

VexlStatus NtfsFile::SetInfo(const FsEntryInfo* info, std::uint32_t flags) noexcept {
    if (record_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    VexlStatus s = NtfsApplyEntryInfo(ntfs_, record_, info, flags);
    return s == VEXL_SUCCESS ? AfterDataChange() : s;
}

VexlStatus NtfsFile::ExchangeData(FsFile* other) noexcept {
    if (!ntfs_->CanWrite()) return VEXL_ERR_READ_ONLY;
    if (other == nullptr || other->Volume() != volume_ || other->IsDir()) return VEXL_ERR_INVALID_PARAMETER;
    if (other == this) return VEXL_SUCCESS;
    auto* g = static_cast<NtfsFile*>(other);
    if (record_ == nullptr || g->record_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (record_ == g->record_) return VEXL_SUCCESS;
    VexlStatus s = record_->EnsureLoaded();
    if (s == VEXL_SUCCESS) s = g->record_->EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    // changes only in memory so far: a failure drops them by reading both records again, so that a
    // later flush cannot write half an exchange
    if (record_->IsDirty() || g->record_->IsDirty()) {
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
    VexlStatus t = g->AfterDataChange();
    return s != VEXL_SUCCESS ? s : t;
}

}  // namespace Vexl
