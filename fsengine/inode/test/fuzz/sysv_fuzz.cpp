// Mounts damaged System V and EAFS volumes through the kit's fuzz harness. The samples come from our
// generator (512-, 1024- and 2048-byte blocks, chained long names on EAFS).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../sysv_volume.h"
#include "vexlkit/Kit.h"

namespace {
const std::vector<vexlkit::FuzzSample>* samples = nullptr;
}  // namespace

// The samples are made before the first input, outside the time an input is given (-timeout).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using sysvtest::SampleImage;
    static const std::vector<vexlkit::FuzzSample> made = {{SampleImage({"sysv", 1})}, {SampleImage({"sysv", 32})},
                                                             {SampleImage({"eafs", 16})}, {SampleImage({"eafs", 48})}};
    samples = &made;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return sysvtest::FuzzVolumes(VEXL_FS_SYSV, *samples, data, size);
}
