// Mounts mutated hives, lists every key and reads every value.
//
// Input: byte 0 picks the sample's minor version (4 or 5) and, with bit 2, a few writes; then 5-byte patches {u16 hi, u16 lo,
// u8 value} land anywhere in the sample file: the base block (re-summed when byte 0's bit 1 is
// set, so that the bins are reached), the keys, the lists and the value data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../reg_hive.h"
#include "vexl/Volume.h"
#include "vexl/host/FullStrings.h"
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


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const std::vector<std::uint8_t> base4 = Sample(4), base5 = Sample(5);
    const std::vector<std::uint8_t>& base = data[0] & 1 ? base5 : base4;
    vexlkit::MemoryDevice dev(base.size() + 65536);  // room for new bins
    std::copy(base.begin(), base.end(), dev.Bytes().begin());
    for (std::size_t i = 1; i + 5 <= size; i += 5) {
        const std::size_t at = (std::size_t(data[i] | data[i + 1] << 8) << 16 | (data[i + 2] | data[i + 3] << 8)) % base.size();
        dev.Bytes()[at] = data[i + 4];
    }
    if (data[0] & 2) {
        std::vector<std::uint8_t> head(dev.Bytes().begin(), dev.Bytes().begin() + 512);
        regtest::Writer::Checksum(head);
        std::copy(head.begin(), head.end(), dev.Bytes().begin());
    }
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    {
        VexlVolume shell(&mem);
        if (shell.Mount(&strings, &dev, VEXL_FS_REGISTRY, &clock, nullptr, 0) != VEXL_SUCCESS) return 0;
        std::vector<std::string> files;
        int budget = 2000;
        vexlkit::CollectFiles(shell, "/", 0, &budget, &files);
        std::vector<char> buf(70000);
        vexlkit::ReadFiles(shell, files);
        if (data[0] & 4) {
            // Changes on a damaged hive: each must fail cleanly or leave a hive that still lists.
            shell.CreateDirectory(VEXL_NAME_8BIT, "/K1/new");
            VexlHandle h = 0;
            if (shell.OpenFile(&h, VEXL_NAME_8BIT, "/K2/v", VEXL_OPEN_CREATE) == VEXL_SUCCESS) {
                std::uint32_t n = 0;
                shell.WriteFile(&n, buf.data(), 20000, h);
                shell.CloseFile(h);
            }
            if (!files.empty()) shell.DeleteFile(VEXL_NAME_8BIT, files.front().c_str());
            shell.RemoveDirectory(VEXL_NAME_8BIT, "/K3/sub");
            budget = 500;
            files.clear();
            vexlkit::CollectFiles(shell, "/", 0, &budget, &files);
        }
        char label[40];
        shell.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, label, sizeof label, nullptr,
                                      nullptr);
        std::uint8_t rec[168];
        shell.Volume()->IoControl(21, nullptr, 0, rec, sizeof rec, nullptr);
    }
    if (!mem.AllFreed()) __builtin_trap();
    return 0;
}
