// The NTFS driver as the engine sees it.
#include "vexl/driver/DriverDescription.h"
#include "NtFormat.h"
#include "Ntfs.h"

namespace {

// The engine's formatter and rule shapes carry the type; NTFS has one.
VexlStatus FormatNtfsType(std::uint32_t, MemoryOps* memory, Vexl::CRWBlock* device, StringOps* strings,
                          TimeSource* time, ProgressSink* progress, std::uint16_t sectorSize, std::uint32_t clusterSize,
                          NameType labelType, const void* label, const BadSectorRecord* badSectors,
                          const void* options) noexcept {
    // The type argument is dropped; the rest goes on unchanged and in order, and the engine gets
    // the status of FormatNtfs as it is.
    return FormatNtfs(memory, device, strings, time, progress, sectorSize, clusterSize, labelType, label, badSectors,
                      options);
}

bool NtfsClusterSizeRange(std::uint32_t, const std::uint64_t* sectors, std::uint16_t sectorSize,
                          ClusterSizeRange* range) noexcept {
    return GetNtfsClusterSizeRange(sectors, sectorSize, range);
}

// The table takes the two wrappers because its function pointers pass a leading type number, which
// the NTFS functions behind them have no parameter for.
constexpr VexlDriverDescription kDescriptions[] = {
    {"NTFS", VEXL_FS_NTFS, 10, &CreateNtfsVolume, &FormatNtfsType, &NtfsClusterSizeRange},
};

}  // namespace

// A const at namespace scope has internal linkage by default; extern lets other source files link
// to this one.
extern const VexlDriverSet kNtfsDriver = VexlDriverSetOf(kDescriptions);
