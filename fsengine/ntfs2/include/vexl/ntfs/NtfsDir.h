// NTFS directories: the object the volume makes for the root and for directories opened by number.
// The index and enumeration work lives in the directory code; this is the part the volume needs.
#pragma once

#include "vexl/FsObject.h"
#include "vexl/ntfs/Ntfs.h"

namespace Vexl {

class NtfsDir : public FsDir {
public:
    explicit NtfsDir(NtfsVolume* volume) noexcept;
    ~NtfsDir() override;

    // Binds the object to a directory record (the record must be in use and carry the directory flag).
    VexlStatus Attach(std::uint32_t record) noexcept;
    // A node for a record number: a directory or a file object. Until the directory code exists
    // only directories are answered.
    static VexlStatus OpenByRecord(NtfsVolume* volume, std::uint32_t record, FsNode** node) noexcept;

    VexlStatus GetInfo(FsEntryInfo* info) noexcept override;
    std::uint32_t GetId() noexcept override;
    VexlStatus OpenSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept override;
    VexlStatus OpenFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept override;
    VexlStatus FindFirst(NameType type, const void* pattern, std::uint32_t length, FsFind** find) noexcept override;
    VexlStatus FindNext(FsFind* find, FsEntryInfo* info) noexcept override;
    VexlStatus LookupEntry(NameType type, const void* name, std::uint32_t length, FsEntryInfo* info) noexcept override;

    // A subdirectory of this one by record number (used for $Extend at mount).
    VexlStatus OpenSubdirByRecord(std::uint32_t record, NtfsDir** dir) noexcept;
    // The record number of a name in this directory's $I30 index (UTF-16).
    VexlStatus LookupName(const char16_t* name, std::uint32_t length, std::uint32_t* record) noexcept;

    NtfsFileRecord* Record() const noexcept { return record_; }

private:
    NtfsVolume* ntfs_;
    NtfsFileRecord* record_ = nullptr;
};

}  // namespace Vexl
