// The ISO 9660 driver as the engine sees it: read only, no formatter.
#include "iso.h"
#include "vexl/driver/DriverDescription.h"

namespace {

constexpr VexlDriverDescription kDescriptions[] = {
    {"ISO 9660", VEXL_FS_ISO9660, 90, &CreateIsoVolume, nullptr, nullptr},
};

}  // namespace

extern const VexlDriverSet kIsoDriver = VexlDriverSetOf(kDescriptions);
