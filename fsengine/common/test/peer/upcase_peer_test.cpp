// The $UpCase table that mkntfs writes, read back with ntfscat, against the engine's tables.
//
// mkntfs writes the table of Windows 7 and later, which has every mapping of the Vista table except
// five and adds the mappings of characters that Unicode 5.1 brought; the engine keeps the Vista and
// NT tables that the formatter's two boot-code variants go with. The test pins that difference unit
// by unit, so a change to any other entry of our table shows.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "vexl/driver/Names.h"
#include "vexlkit/Kit.h"

namespace {

// Units where the Windows 7 table of mkntfs and the Vista table differ.
std::set<std::uint32_t> Windows7Differences() {
    std::set<std::uint32_t> s = {0x023A, 0x023E, 0x0250, 0x0251, 0x0271, 0x0371, 0x0373, 0x0377, 0x03C2,
                                 0x03D7, 0x1D79, 0x1EFB, 0x1EFD, 0x1EFF, 0x1FC3, 0x1FCC, 0x1FF3, 0x1FFC,
                                 0x2C65, 0x2C66, 0x2C73, 0xA77A, 0xA77C, 0xA78C};
    auto odd = [&](std::uint32_t a, std::uint32_t b) {
        for (std::uint32_t u = a; u <= b; u += 2) s.insert(u);
    };
    odd(0x0515, 0x0523);
    odd(0xA641, 0xA65F);
    odd(0xA663, 0xA66D);
    odd(0xA681, 0xA697);
    odd(0xA723, 0xA72F);
    odd(0xA733, 0xA76F);
    odd(0xA77F, 0xA787);
    return s;
}

TEST(UpcasePeer, MkntfsTableDiffersFromOursOnlyByWindows7Additions) {
    if (!vexlkit::HaveProgram("mkntfs") || !vexlkit::HaveProgram("ntfscat")) GTEST_SKIP() << "mkntfs or ntfscat missing";
    vexlkit::TempDir dir("vexl_peer");
    ASSERT_TRUE(dir.Ok());
    const std::string img = dir.Image("ntfs.img", 8 << 20);
    const std::string out = dir / "upcase.bin";
    ASSERT_EQ(vexlkit::RunProgram({"mkntfs", "-F", "-q", "-f", "-T", img}), 0);
    ASSERT_EQ(vexlkit::RunProgram({"ntfscat", img, "$UpCase"}, out), 0);
    const auto bytes = vexlkit::Slurp(out);
    ASSERT_EQ(bytes.size(), 0x20000u);

    std::vector<char16_t> vista(0x10000);
    ASSERT_EQ(BuildUpcaseTable(VEXL_UPCASE_VISTA, vista.data()), 0x20000u);
    std::set<std::uint32_t> differ;
    for (std::uint32_t u = 0; u < 0x10000; ++u) {
        const std::uint32_t theirs = std::uint8_t(bytes[2 * u]) | std::uint8_t(bytes[2 * u + 1]) << 8;
        if (theirs != vista[u]) differ.insert(u);
    }
    EXPECT_EQ(differ, Windows7Differences());
}

}  // namespace
