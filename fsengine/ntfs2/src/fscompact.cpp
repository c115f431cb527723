// MFT compaction and the census of MFT records.
#include "internal.h"

namespace Vexl {

VexlStatus NtfsVolume::CtlCompactMft() noexcept { return VEXL_ERR_NOT_IMPLEMENTED; }
VexlStatus NtfsVolume::CtlCountRecords() noexcept { return VEXL_ERR_NOT_IMPLEMENTED; }

}  // namespace Vexl
