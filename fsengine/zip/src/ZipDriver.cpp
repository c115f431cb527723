// The ZIP driver as the engine sees it: read only, no formatter.
#include "zip.h"
#include "vexl/driver/DriverDescription.h"

namespace {

constexpr VexlDriverDescription kDescriptions[] = {
    {"ZIP", VEXL_FS_ZIP, 110, &CreateZipVolume, nullptr, nullptr},
};

}  // namespace

extern const VexlDriverSet kZipDriver = VexlDriverSetOf(kDescriptions);
