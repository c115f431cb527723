// Growing and shrinking an NTFS volume in place.
#include "internal.h"

namespace Vexl {

VexlStatus NtfsVolume::Extend() noexcept { return VEXL_ERR_NOT_IMPLEMENTED; }
VexlStatus NtfsVolume::Shrink() noexcept { return VEXL_ERR_NOT_IMPLEMENTED; }
VexlStatus NtfsVolume::GetShrinkLimit() noexcept { return VEXL_ERR_NOT_IMPLEMENTED; }

}  // namespace Vexl
