// Mounts damaged HFS+ and HFSX volumes through the kit's fuzz harness. The samples are hfsgen volumes
// with a few folders and files written by the engine; patches land in their metadata (header,
// bitmap, extents and catalog nodes), which sits in the first 22 blocks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hfsgen.h"
#include "vexlkit/Kit.h"

namespace {

std::vector<std::uint8_t> Sample(bool hfsx) {
    hfsgen::Options o;
    o.bytes = 2u << 20;
    o.catalogNodes = 16;
    o.extentsNodes = 4;
    o.hfsx = hfsx;
    o.createDate = 3000000000u;
    vexlkit::MemoryDevice device(o.bytes);
    device.Bytes() = hfsgen::MakeVolume(o);
    vexlhost::HeapMemory memory;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    VexlVolume shell(&memory);
    if (shell.Mount(&strings, &device, VEXL_FS_HFS, &clock, nullptr, 0) != VEXL_SUCCESS) return {};
    shell.CreateDirectory(VEXL_NAME_8BIT, "/dir");
    shell.CreateDirectory(VEXL_NAME_8BIT, "/dir/sub");
    for (int i = 0; i < 40; ++i) {
        vexlkit::WriteWhole(shell, "/dir/file-" + std::to_string(i), std::string(i * 300, 'a' + i % 26),
                            VEXL_OPEN_CREATE | VEXL_OPEN_TRUNCATE);
    }
    vexlkit::WriteWhole(shell, "/caf\u00e9.txt", "x", VEXL_OPEN_CREATE);
    vexlkit::WriteWhole(shell, "/dir/sub/big", std::string(70000, 'b'), VEXL_OPEN_CREATE);
    shell.Unmount();
    return device.Bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<vexlkit::FuzzSample> samples = {{Sample(false), 1u << 20}, {Sample(true), 1u << 20}};
    vexlkit::FuzzPlan plan;
    plan.mountMask = VEXL_FS_HFS;
    plan.patchUnit = 512;
    plan.patchUnits = 22 * 8;
    plan.writes = true;
    plan.maxBlock = 64u << 20;
    return vexlkit::FuzzMount(plan, samples, data, size);
}
