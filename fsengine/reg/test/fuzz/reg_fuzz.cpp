// Mounts damaged hives through the kit's fuzz harness. Samples: the same hive in minor versions 4 and
// 5. Patches land anywhere in the file: the base block, the keys, the lists and the value data; the
// first driver flag has the base block re-summed so that the bins are reached, the second has the
// hive read bin by bin through a cache with no budget. Writable runs also make a
// key, write a value and remove a key on the damaged hive: each must fail cleanly or leave a hive that
// still lists.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../reg_hive.h"
#include "reg.h"
#include "vexlkit/Kit.h"

namespace {

std::vector<std::uint8_t> Sample(std::uint32_t minor) {
    regtest::Key root;
    root.name = "ROOT";
    root.listKind = "ri";
    for (int i = 0; i < 5; ++i) {
        regtest::Key k;
        k.name = "K" + std::to_string(i);
        k.listKind = i % 2 ? "lf" : "li";
        regtest::Key sub;
        sub.name = "sub";
        sub.wideName = i == 3;
        k.subkeys.push_back(sub);
        k.values.push_back(regtest::Value{"", {1, 2}, 1});
        k.values.push_back(regtest::Value{"v", std::vector<std::uint8_t>(40, 7), 3, i == 2});
        root.subkeys.push_back(k);
    }
    root.values.push_back(regtest::Value{"big", std::vector<std::uint8_t>(17000, 9), 3, false, minor >= 5});
    return regtest::Build(root, minor, u"fuzz");
}

constexpr std::uint32_t kResum = vexlkit::kFuzzDriverFlags;
constexpr std::uint32_t kByBin = vexlkit::kFuzzDriverFlags << 1;

void Resum(vexlkit::OverlayDevice& device, std::uint32_t flags) {
    RegSetCacheLimits((flags & kByBin) != 0 ? 0 : 0xFFFFFFFFu, 0);
    if ((flags & kResum) == 0) return;
    std::vector<std::uint8_t> head(512);
    std::uint64_t first = 0;
    if (device.Read(&first, head.data(), 1) != VEXL_SUCCESS) return;
    regtest::Writer::Checksum(head);
    device.Write(&first, head.data(), 1);
}

void DriverSteps(vexlkit::FuzzRun& run) {
    if ((run.flags & vexlkit::kFuzzWrite) != 0) {
        run.shell.CreateDirectory(VEXL_NAME_8BIT, "/K1/new");
        VexlHandle h = 0;
        if (run.shell.OpenFile(&h, VEXL_NAME_8BIT, "/K2/v", VEXL_OPEN_CREATE) == VEXL_SUCCESS) {
            const std::string data = vexlkit::Pattern(20000, 2);
            std::uint32_t n = 0;
            run.shell.WriteFile(&n, data.data(), std::uint32_t(data.size()), h);
            run.shell.CloseFile(h);
        }
        run.shell.RemoveDirectory(VEXL_NAME_8BIT, "/K3/sub");
        vexlkit::WalkTree(run.shell, "/", 500);
    }
    std::uint8_t rec[168];
    run.shell.Volume()->IoControl(Vexl::CtlGetFsAttributes, nullptr, 0, rec, sizeof rec, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<vexlkit::FuzzSample> samples = {{Sample(4), 65536}, {Sample(5), 65536}};
    vexlkit::FuzzPlan plan;
    plan.mountMask = VEXL_FS_REGISTRY;
    plan.patchUnit = 65536;
    plan.writes = true;
    plan.afterPatch = Resum;
    plan.afterWalk = DriverSteps;
    return vexlkit::FuzzMount(plan, samples, data, size);
}
