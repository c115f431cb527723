// Mounts damaged HTFS volumes through the kit's fuzz harness. The samples come from our generator
// (512-, 1024- and 2048-byte blocks, links inline and in blocks).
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
    static const std::vector<vexlkit::FuzzSample> made = {
        {SampleImage({"htfs", 1})}, {SampleImage({"htfs", 2})}, {SampleImage({"htfs", 48})}};
    samples = &made;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return sysvtest::FuzzVolumes(VEXL_FS_HTFS, *samples, data, size);
}
