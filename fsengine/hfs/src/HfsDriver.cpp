// The HFS+ driver as the engine sees it: HFS+ and HFSX volumes read and written, no formatter.
#include "hfs.h"
#include "vexl/driver/DriverDescription.h"

namespace {

constexpr VexlDriverDescription kDescriptions[] = {
    {"HFS+", VEXL_FS_HFS, 120, &CreateHfsVolume, nullptr, nullptr},
};

}  // namespace

extern const VexlDriverSet kHfsDriver = VexlDriverSetOf(kDescriptions);
