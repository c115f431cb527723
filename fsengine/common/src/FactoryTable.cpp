// The drivers the core reaches: the factory table that mount walks and the two formatters.
//
// DRIVERS, to register: the VEXL_HAVE_* macros are 1 when the driver's library target exists in this
// build (fsengine/common/CMakeLists.txt names the targets and links them). Once your factory or
// formatter is defined, remove the "// " in front of its line below. Nothing else needs to change.
#include "DriverHooks.h"

// ---- formatters (uncomment when the formatter exists) ----
#if VEXL_HAVE_NTFS
#define VEXL_NTFS_FORMATTER 1
#endif
#if VEXL_HAVE_FAT
#define VEXL_FAT_FORMATTER 1
#endif
// ---- end of formatters ----

namespace {

const FsFactoryEntry kEntries[] = {
// ---- factory list, in this fixed order (uncomment an entry when its factory exists) ----
#if VEXL_HAVE_NTFS
    {VEXL_FS_NTFS, &CreateNtfsVolume},
#endif
#if VEXL_HAVE_INODE
    {VEXL_FS_EXT, &CreateExtVolume},
#endif
#if VEXL_HAVE_FAT
    {VEXL_FS_FAT12, &CreateFat12Volume},
    {VEXL_FS_FAT16, &CreateFat16Volume},
    {VEXL_FS_FAT32, &CreateFat32Volume},
#endif
#if VEXL_HAVE_INODE
    // {VEXL_FS_SYSV, &CreateSysvVolume},
    // {VEXL_FS_HTFS, &CreateHtfsVolume},
#endif
#if VEXL_HAVE_REISER
    // {VEXL_FS_REISER, &CreateReiserVolume},
#endif
#if VEXL_HAVE_ISO
    {VEXL_FS_ISO9660, &CreateIsoVolume},
#endif
#if VEXL_HAVE_REG
    {VEXL_FS_REGISTRY, &CreateRegVolume},
#endif
#if VEXL_HAVE_ZIP
    {VEXL_FS_ZIP, &CreateZipVolume},
#endif
#if VEXL_HAVE_HFS
    // {VEXL_FS_HFS, &CreateHfsVolume},
#endif
// ---- end of factory list ----
    {0, nullptr},  // keeps the array non-empty; not counted
};

const FsFactoryTable kTable = {kEntries, static_cast<std::uint32_t>(sizeof(kEntries) / sizeof(kEntries[0]) - 1)};

}  // namespace

const FsFactoryTable* VexlDefaultFactoryTable() noexcept { return &kTable; }

namespace Vexl::detail {

bool FormatterPresent(std::uint32_t type) noexcept {
    switch (type) {
#ifdef VEXL_NTFS_FORMATTER
    case VEXL_FS_NTFS: return true;
#endif
#ifdef VEXL_FAT_FORMATTER
    case VEXL_FS_FAT12:
    case VEXL_FS_FAT16:
    case VEXL_FS_FAT32: return true;
#endif
    default: return false;
    }
}

bool NtfsClusterSizeRange(const std::uint64_t* sectors, std::uint16_t sectorSize, ClusterSizeRange* range) noexcept {
#ifdef VEXL_NTFS_FORMATTER
    return GetNtfsClusterSizeRange(sectors, sectorSize, range);
#else
    (void)sectors, (void)sectorSize, (void)range;
    return false;
#endif
}

bool FatClusterSizeRange(std::uint32_t type, const std::uint64_t* sectors, std::uint16_t sectorSize,
                         ClusterSizeRange* range) noexcept {
#ifdef VEXL_FAT_FORMATTER
    return GetFatClusterSizeRange(type, sectors, sectorSize, range, nullptr);
#else
    (void)type, (void)sectors, (void)sectorSize, (void)range;
    return false;
#endif
}

VexlStatus NtfsFormat(MemoryOps* memory, Vexl::CRWBlock* device, StringOps* strings, TimeSource* time,
                      ProgressSink* progress, std::uint16_t sectorSize, std::uint32_t clusterSize, NameType labelType,
                      const void* label, const BadSectorRecord* badSectors, const void* options) noexcept {
#ifdef VEXL_NTFS_FORMATTER
    return FormatNtfs(memory, device, strings, time, progress, sectorSize, clusterSize, labelType, label, badSectors,
                      options);
#else
    (void)memory, (void)device, (void)strings, (void)time, (void)progress, (void)sectorSize, (void)clusterSize;
    (void)labelType, (void)label, (void)badSectors, (void)options;
    return VEXL_ERR_NOT_IMPLEMENTED;
#endif
}

VexlStatus FatFormat(std::uint32_t type, MemoryOps* memory, Vexl::CRWBlock* device, StringOps* strings,
                     TimeSource* time, ProgressSink* progress, std::uint16_t sectorSize, std::uint32_t clusterSize,
                     NameType labelType, const void* label, const BadSectorRecord* badSectors,
                     const void* options) noexcept {
#ifdef VEXL_FAT_FORMATTER
    return FormatFat(type, memory, device, strings, time, progress, sectorSize, clusterSize, labelType, label,
                     badSectors, options);
#else
    (void)type, (void)memory, (void)device, (void)strings, (void)time, (void)progress, (void)sectorSize;
    (void)clusterSize, (void)labelType, (void)label, (void)badSectors, (void)options;
    return VEXL_ERR_NOT_IMPLEMENTED;
#endif
}

}  // namespace Vexl::detail
