// Mounts damaged ISO 9660 images through the kit's fuzz harness. Patches land in the sample images'
// first 64 blocks, where the descriptors, the directories and the file data live; the second sample
// holds a file of several extents.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../iso_image.h"
#include "vexlkit/Kit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<vexlkit::FuzzSample> samples = {{isotest::Sample().bytes},
                                                             {isotest::MultiExtentSample(44).bytes}};
    vexlkit::FuzzPlan plan;
    plan.mountMask = VEXL_FS_ISO9660;
    plan.patchUnit = 2048;
    plan.patchUnits = 64;
    return vexlkit::FuzzMount(plan, samples, data, size);
}
