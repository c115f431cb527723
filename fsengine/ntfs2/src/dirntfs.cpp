// NTFS directory objects: binding to a directory record. Name lookup, enumeration and changes are
// the index code's and answer VEXL_ERR_NOT_IMPLEMENTED until it is in place.
#include "vexl/ntfs/NtfsDir.h"

#include "internal.h"

namespace Vexl {

namespace {
constexpr char kModDir[] = "ntfs2\\dirntfs,v 1.0";
}

NtfsDir::NtfsDir(NtfsVolume* volume) noexcept : FsDir(volume), ntfs_(volume) {
    Open(nullptr, VEXL_NAME_8BIT, "", VEXL_NODE_DIR, 0, 0, nullptr, 0);
}

NtfsDir::~NtfsDir() {
    if (record_ != nullptr) NtfsFileRecord::Release(record_);
}

VexlStatus NtfsDir::Attach(std::uint32_t record) noexcept {
    if (record_ != nullptr) NtfsFileRecord::Release(record_);
    record_ = NtfsFileRecord::Get(ntfs_, record);
    if (record_ == nullptr) return NTFS_FAIL(kModDir, VEXL_ERR_NO_MEMORY);
    VexlStatus s = record_->EnsureLoaded();
    if (s != VEXL_SUCCESS) return NTFS_FAIL(kModDir, s);
    if (!record_->IsSound() || !record_->InUse() || (record_->Flags() & rec::kDirectory) == 0)
        return NTFS_FAIL(kModDir, VEXL_ERR_BAD_ARCHIVE);
    return VEXL_SUCCESS;
}

VexlStatus NtfsDir::OpenByRecord(NtfsVolume* volume, std::uint32_t record, FsNode** node) noexcept {
    *node = nullptr;
    NtfsDir* d = new (volume->Memory()) NtfsDir(volume);
    if (d == nullptr) return NTFS_FAIL(kModDir, VEXL_ERR_NO_MEMORY);
    VexlStatus s = d->Attach(record);
    if (s != VEXL_SUCCESS) {
        delete d;
        return s == VEXL_ERR_BAD_ARCHIVE ? NTFS_FAIL(kModDir, VEXL_ERR_NOT_IMPLEMENTED) : s;
    }
    *node = d;
    return VEXL_SUCCESS;
}

VexlStatus NtfsDir::GetInfo(FsEntryInfo* info) noexcept {
    if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    Memory()->Fill(info, 0, sizeof *info);
    info->attributes = VEXL_ATTR_DIRECTORY;
    info->identity = record_ != nullptr ? record_->Number() : 0;
    info->longNameType = VEXL_NAME_8BIT;
    return VEXL_SUCCESS;
}

std::uint32_t NtfsDir::GetId() noexcept { return record_ != nullptr ? record_->Number() : 0xFFFFFFFF; }

VexlStatus NtfsDir::OpenSubdir(NameType, const void*, std::uint32_t, FsDir** dir) noexcept {
    *dir = nullptr;
    return VEXL_ERR_NOT_IMPLEMENTED;
}
VexlStatus NtfsDir::OpenFile(NameType, const void*, std::uint32_t, FsFile** file) noexcept {
    *file = nullptr;
    return VEXL_ERR_NOT_IMPLEMENTED;
}
VexlStatus NtfsDir::FindFirst(NameType, const void*, std::uint32_t, FsFind** find) noexcept {
    *find = nullptr;
    return VEXL_ERR_NOT_IMPLEMENTED;
}
VexlStatus NtfsDir::FindNext(FsFind*, FsEntryInfo*) noexcept { return VEXL_ERR_NOT_FOUND; }
VexlStatus NtfsDir::LookupEntry(NameType, const void*, std::uint32_t, FsEntryInfo*) noexcept {
    return VEXL_ERR_NOT_IMPLEMENTED;
}

VexlStatus NtfsDir::OpenSubdirByRecord(std::uint32_t record, NtfsDir** dir) noexcept {
    *dir = nullptr;
    NtfsDir* d = new (Memory()) NtfsDir(ntfs_);
    if (d == nullptr) return NTFS_FAIL(kModDir, VEXL_ERR_NO_MEMORY);
    VexlStatus s = d->Attach(record);
    if (s != VEXL_SUCCESS) {
        delete d;
        return s;
    }
    *dir = d;
    return VEXL_SUCCESS;
}

VexlStatus NtfsDir::LookupName(const char16_t*, std::uint32_t, std::uint32_t* record) noexcept {
    *record = 0;
    return VEXL_ERR_NOT_IMPLEMENTED;
}

}  // namespace Vexl
