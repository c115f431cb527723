// Volumes our formatter writes boot in qemu: a disk with our master boot record and one active NTFS
// partition formatted by us (hidden sectors, heads and sectors per track from the options), the
// test payload put on it by ntfscp under the loader's name.
#include <gtest/gtest.h>

#include <fstream>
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

TEST(NtfsFormatBoot, FormattedPartitionsBootTheirLoader) {
    VEXLKIT_SKIP_WITHOUT("qemu-system-i386", "ntfscp", "timeout");
    const vexlkit::TempDir dir("ntfsfmtboot");
    ASSERT_TRUE(dir.Ok());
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
        const std::string disk = dir / "disk.img";
        ASSERT_TRUE(vexlboot::MakeFormattedDisk(disk, kPartLba, partBytes,
                                                {VEXL_FS_NTFS, 512, 1, c.cluster, "ZantBootStick", c.variant, 0x07}));
        const std::string host = dir / "payload.bin", part = dir / "part.img";
        const std::string tag = vexlboot::WriteTaggedPayload(host, c.tag);
        // ntfscp works on the partition alone: cut it out, add the file, put it back.
        const std::string whole = vexlkit::Slurp(disk);
        ASSERT_EQ(whole.size(), kPartLba * 512ull + partBytes);
        ASSERT_TRUE(vexlkit::WriteHostFile(part, whole.substr(kPartLba * 512ull)));
        ASSERT_EQ(vexlkit::RunProgram({"ntfscp", "-q", part, host, c.variant == 6 ? "BOOTMGR" : "NTLDR"}), 0);
        {
            std::fstream out(disk, std::ios::binary | std::ios::in | std::ios::out);
            out.seekp(static_cast<std::streamoff>(kPartLba * 512ull));
            const std::string back = vexlkit::Slurp(part);
            ASSERT_TRUE(out.write(back.data(), static_cast<std::streamsize>(back.size())));
        }
        const std::string out = vexlboot::BootDisk(disk, dir / "serial.txt");
        EXPECT_NE(out.find(vexlboot::SuccessLine(tag)), std::string::npos) << out;
    }
}

}  // namespace
