// The ReiserFS driver as the engine sees it: no formatter.
#include "reiser.h"
#include "vexl/driver/DriverDescription.h"

namespace {

constexpr VexlDriverDescription kDescriptions[] = {
    {"ReiserFS", VEXL_FS_REISER, 80, &CreateReiserVolume, nullptr, nullptr},
};

}  // namespace

extern const VexlDriverSet kReiserDriver = VexlDriverSetOf(kDescriptions);
