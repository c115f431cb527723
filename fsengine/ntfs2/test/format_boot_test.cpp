// Volumes our formatter writes boot in qemu: a disk with our master boot record and one active NTFS
// partition formatted by us (hidden sectors, heads and sectors per track from the options), the
// test payload put on it by ntfscp under the loader's name.
#include <gtest/gtest.h>

#include <string>

#include "vexl/Format.h"
#include "vexlboot/FormattedBoot.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"

using namespace Vexl;

namespace {

constexpr std::uint32_t kPartLba = 2048;

TEST(NtfsFormatBoot, FormattedPartitionsBootTheirLoader) {
    for (const char* tool : {"qemu-system-i386", "ntfscp", "timeout"})
        if (!vexlboot::HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
    vexlboot::Scratch dir("ntfsfmtboot");
    ASSERT_FALSE(dir.path.empty());
    struct Case {
        std::uint32_t variant;
        std::uint32_t cluster;
        const char* tag;
    } cases[] = {
        {6, 512, "PLAIN"},   // the wizard's plain flash path: clusters of one sector
        {5, 4096, "NTLDR"},
        {6, 65536, "BIG"},   // index block numbers count 512-byte units
    };
    const std::uint64_t partBytes = 48ull << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string disk = dir.path + "/disk.img";
        ASSERT_EQ(vexlboot::Shell("rm -f '" + disk + "' && truncate -s " +
                                  std::to_string(kPartLba * 512ull + partBytes) + " '" + disk + "'"),
                  0);
        {
            vexlkit::CheckedMemory memory;
            vexlhost::FullStrings strings;
            vexlkit::FixedClock clock;
            vexlhost::FileDevice part;
            ASSERT_EQ(part.Open(disk, false, kPartLba * 512ull, partBytes, 512), VEXL_SUCCESS);
            std::uint8_t options[16];
            vexlboot::FormatOptions(options, kPartLba, c.variant);
            ASSERT_EQ(VexlFormatVolume(VEXL_FS_NTFS, &memory, &strings, &part, &clock, nullptr, 1, 512, c.cluster,
                                       VEXL_NAME_8BIT, "ZantBootStick", options),
                      VEXL_SUCCESS);
        }
        ASSERT_TRUE(vexlboot::WriteMasterBootRecord(disk, kPartLba, std::uint32_t(partBytes / 512), 0x07));
        const std::string host = dir.path + "/payload.bin", part = dir.path + "/part.img";
        const std::string tag = vexlboot::WriteTaggedPayload(host, c.tag);
        // ntfscp works on the partition alone: cut it out, add the file, put it back.
        ASSERT_EQ(vexlboot::Shell("dd if='" + disk + "' of='" + part + "' bs=1M skip=1 status=none conv=sparse"), 0);
        ASSERT_EQ(vexlboot::Shell("ntfscp -q '" + part + "' '" + host + "' " + (c.variant == 6 ? "BOOTMGR" : "NTLDR") +
                                  " >/dev/null 2>&1"),
                  0);
        ASSERT_EQ(vexlboot::Shell("dd if='" + part + "' of='" + disk +
                                  "' bs=1M seek=1 status=none conv=notrunc,sparse"),
                  0);
        const std::string out = vexlboot::BootDisk(disk, dir.path + "/serial.txt");
        EXPECT_NE(out.find(vexlboot::SuccessLine(tag)), std::string::npos) << out;
    }
}

}  // namespace
