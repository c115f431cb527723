// The inode file systems as the engine sees them: Ext2/Ext3, System V / EAFS and HTFS, no formatter.
#include "inode.h"
#include "sysv.h"
#include "vexl/driver/DriverDescription.h"

namespace {

constexpr VexlDriverDescription kDescriptions[] = {
    {"Ext2/Ext3", VEXL_FS_EXT, 20, &CreateExtVolume, nullptr, nullptr},
    {"System V / EAFS", VEXL_FS_SYSV, 60, &CreateSysvVolume, nullptr, nullptr},
    {"HTFS", VEXL_FS_HTFS, 70, &CreateHtfsVolume, nullptr, nullptr},
};

}  // namespace

extern const VexlDriverSet kInodeDriver = VexlDriverSetOf(kDescriptions);
