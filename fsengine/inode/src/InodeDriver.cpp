// The inode file systems as the engine sees them: Ext2/Ext3, no formatter.
#include "inode.h"
#include "vexl/DriverDescription.h"

namespace {

constexpr VexlDriverDescription kDescriptions[] = {
    {"Ext2/Ext3", VEXL_FS_EXT, 20, &CreateExtVolume, nullptr, nullptr},
};

}  // namespace

extern const VexlDriverSet kInodeDriver = VexlDriverSetOf(kDescriptions);
