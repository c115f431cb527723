// Volumes our FAT formatter writes boot in qemu: a disk with our master boot record and one active
// FAT16 or FAT32 partition formatted by us (hidden sectors, heads and sectors per track from the
// options), the test payload put on it by mcopy as BOOTMGR.
#include <gtest/gtest.h>

#include <string>

#include "vexl/Format.h"
#include "vexlboot/FormattedDisk.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Strings.h"
#include "vexlkit/TempDir.h"
#include "vexlkit/Tools.h"

using namespace Vexl;

namespace {

constexpr std::uint32_t kPartLba = 2048;

TEST(FatFormatBoot, FormattedPartitionsBootTheirLoader) {
    VEXLKIT_SKIP_WITHOUT("qemu-system-i386", "mcopy", "timeout");
    const vexlkit::TempDir dir("fatfmtboot");
    ASSERT_TRUE(dir.Ok());
    struct Case {
        std::uint32_t type;
        std::uint64_t partBytes;
        std::uint32_t cluster;
        std::uint8_t partType;
        const char* tag;
    } cases[] = {
        {0x20, 64ull << 20, 2048, 0x06, "FAT16"},
        {0x40, 300ull << 20, 4096, 0x0C, "FAT32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string disk = dir / "disk.img";
        ASSERT_TRUE(vexlboot::MakeFormattedDisk(disk, kPartLba, c.partBytes,
                                                {c.type, 0, 0, c.cluster, "RESCUE", 0, c.partType}));
        const std::string host = dir / "payload.bin";
        const std::string tag = vexlboot::WriteTaggedPayload(host, c.tag);
        vexlkit::RunOptions mtools;
        mtools.env = {"MTOOLS_SKIP_CHECK=1"};
        ASSERT_TRUE(vexlkit::PeerClean({"mcopy", "-i", disk + "@@" + std::to_string(kPartLba * 512ull), host,
                                        "::/BOOTMGR"},
                                       mtools));
        const std::string out = vexlboot::BootDisk(disk, dir / "serial.txt");
        EXPECT_NE(out.find(vexlboot::SuccessLine(tag)), std::string::npos) << out;
    }
}

}  // namespace
