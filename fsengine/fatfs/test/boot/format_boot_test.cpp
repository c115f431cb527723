// Volumes our FAT formatter writes boot in qemu: a disk with our master boot record and one active
// FAT16 or FAT32 partition formatted by us (hidden sectors, heads and sectors per track from the
// options), the test payload put on it by mcopy as BOOTMGR. The payload writes a line to COM1 and
// leaves qemu through the debug-exit port.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vexl/BootCode.h"
#include "vexl/Format.h"
#include "vexl/Types.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"

namespace Vexl::bootcode::testdata {
extern const std::uint8_t kPayload[];
extern const unsigned kPayloadSize;
}  // namespace Vexl::bootcode::testdata

using namespace Vexl;

namespace {

constexpr std::uint32_t kPartLba = 2048;

int Shell(const std::string& cmd) {
    const int r = std::system(cmd.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Scratch {
    std::string path;
    Scratch() {
        char tmpl[] = "/tmp/fatfmtbootXXXXXX";
        if (mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    ~Scratch() {
        if (!path.empty()) Shell("rm -rf '" + path + "'");
    }
};

TEST(FatFormatBoot, FormattedPartitionsBootTheirLoader) {
    for (const char* tool : {"qemu-system-i386", "mcopy", "timeout"})
        if (Shell(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0) GTEST_SKIP() << tool << " is missing";
    Scratch dir;
    ASSERT_FALSE(dir.path.empty());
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
        const std::string disk = dir.path + "/disk.img";
        ASSERT_EQ(Shell("rm -f '" + disk + "' && truncate -s " + std::to_string(kPartLba * 512ull + c.partBytes) +
                        " '" + disk + "'"),
                  0);
        {
            vexlkit::CheckedMemory memory;
            vexlkit::FullStrings strings;
            vexlkit::FixedClock clock;
            vexlkit::FileDevice part;
            ASSERT_EQ(part.Open(disk, false, kPartLba * 512ull, c.partBytes, 512), VEXL_SUCCESS);
            std::uint8_t options[16] = {};
            StoreLe32(options, kPartLba);
            StoreLe16(options + 4, 63);
            StoreLe16(options + 6, 255);
            options[8] = 0xF8;
            ASSERT_EQ(VexlFormatVolume(c.type, &memory, &strings, &part, &clock, nullptr, 0, 0, c.cluster,
                                       VEXL_NAME_8BIT, "RESCUE", options),
                      VEXL_SUCCESS);
        }
        // Master boot record with one active partition over the volume.
        std::vector<std::uint8_t> s0(512, 0);
        std::memcpy(s0.data(), Vexl::bootcode::kMasterBootCode.data(), 446);
        std::uint8_t* e = s0.data() + 446;
        e[0] = 0x80;
        e[1] = 0xFE, e[2] = 0xFF, e[3] = 0xFF;
        e[4] = c.partType;
        e[5] = 0xFE, e[6] = 0xFF, e[7] = 0xFF;
        StoreLe32(e + 8, kPartLba);
        StoreLe32(e + 12, static_cast<std::uint32_t>(c.partBytes / 512));
        s0[510] = 0x55, s0[511] = 0xAA;
        {
            std::fstream f(disk, std::ios::binary | std::ios::in | std::ios::out);
            f.write(reinterpret_cast<const char*>(s0.data()), 512);
        }
        // The payload as BOOTMGR, its tag where it prints it.
        std::vector<std::uint8_t> payload(Vexl::bootcode::testdata::kPayload,
                                          Vexl::bootcode::testdata::kPayload + Vexl::bootcode::testdata::kPayloadSize);
        ASSERT_GE(payload.size(), 24u);
        StoreLe32(payload.data() + 8, static_cast<std::uint32_t>(payload.size()));
        const std::string tag = (std::string(c.tag) + "        ").substr(0, 8);
        std::memcpy(payload.data() + 12, tag.data(), 8);
        StoreLe32(payload.data() + 20, 0);
        const std::string host = dir.path + "/payload.bin";
        std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(payload.data()),
                                                    static_cast<std::streamsize>(payload.size()));
        ASSERT_EQ(Shell("MTOOLS_SKIP_CHECK=1 mcopy -i '" + disk + "@@" + std::to_string(kPartLba * 512ull) + "' '" +
                        host + "' ::/BOOTMGR >/dev/null 2>&1"),
                  0);

        const std::string serial = dir.path + "/serial.txt";
        Shell("rm -f '" + serial + "'");
        Shell("timeout 60 qemu-system-i386 -machine pc,accel=tcg -m 32 -nographic -no-reboot -nic none -boot c "
              "-drive file='" + disk + "',format=raw,if=ide,index=0 -serial file:'" + serial +
              "' -monitor none -device isa-debug-exit,iobase=0xf4,iosize=0x04 </dev/null >/dev/null 2>&1");
        const std::string out = Slurp(serial);
        EXPECT_NE(out.find("VEXLBOOT OK " + tag + " DL=80"), std::string::npos) << out;
    }
}

}  // namespace
