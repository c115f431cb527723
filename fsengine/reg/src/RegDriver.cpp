// The registry hive driver as the engine sees it: no formatter.
#include "reg.h"
#include "vexl/driver/DriverDescription.h"

namespace {

constexpr VexlDriverDescription kDescriptions[] = {
    {"Registry", VEXL_FS_REGISTRY, 100, &CreateRegVolume, nullptr, nullptr},
};

}  // namespace

extern const VexlDriverSet kRegDriver = VexlDriverSetOf(kDescriptions);
