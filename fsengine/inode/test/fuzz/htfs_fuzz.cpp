// Mounts damaged HTFS volumes through the kit's fuzz harness. The samples come from our
// generator (512-, 1024- and 2048-byte blocks, inline and block links); patches land in their
// first 64 units of 512 bytes: the super block, the inode list and the first directory blocks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "../sysv_volume.h"
#include "vexlkit/Kit.h"

namespace {

vexlkit::FuzzSample MakeSample(const sysvtest::Spec& spec) {
    vexlkit::TempDir dir("vexl-htfs-fuzz");
    sysvtest::MakeSmallTree(dir / "src", spec);
    const std::string image = dir / "img";
    const std::string failed = sysvtest::Generate(spec, dir / "src", image, dir / "manifest");
    if (!failed.empty()) std::fprintf(stderr, "htfs fuzz: %s\n", failed.c_str());
    const std::string bytes = vexlkit::Slurp(image);
    return {std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<vexlkit::FuzzSample> samples = {
        MakeSample({"htfs", 1}), MakeSample({"htfs", 2}), MakeSample({"htfs", 48})};
    for (const auto& s : samples) {
        if (s.bytes.size() < 8192) return 0;
    }
    vexlkit::FuzzPlan plan;
    plan.mountMask = VEXL_FS_HTFS;
    plan.patchUnit = 512;
    plan.patchUnits = 64;
    plan.writes = true;
    return vexlkit::FuzzMount(plan, samples, data, size);
}
