// vexltool's command line: usage errors, failures reported by status name, images left untouched.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "hfsgen.h"
#include "vexltool_kit.h"

namespace {

using vexltooltest::Slurp;
using vexltooltest::Result;

class VexlTool : public vexltooltest::ToolTest {
protected:
    VexlTool() : ToolTest("vexltool-test") {}
    std::string MakeImage(const std::string& name, std::size_t bytes, char fill = 0) {
        std::string path = dir + "/" + name;
        std::ofstream f(path, std::ios::binary);
        std::string block(4096, fill);
        for (std::size_t done = 0; done < bytes; done += block.size()) f.write(block.data(), block.size());
        return path;
    }
};

TEST_F(VexlTool, UsageErrorsExitWithTwo) {
    std::string img = MakeImage("blank.img", 1 << 20);
    const std::vector<std::vector<std::string>> cases = {
        {},
        {img},
        {img, "frobnicate"},
        {"--offset", "x", img, "info"},
        {"--sector-size", "0", img, "info"},
        {"--type", "0", img, "info"},
        {"--bogus", img, "info"},
        {img, "info", "extra"},
        {img, "cat"},
        {img, "put", "only-one"},
        {img, "mv", "a"},
        {img, "ls", "/a", "/b"},
        {img, "format"},
        {img, "format", "zfs"},
        {img, "format", "fat32", "--cluster", "lots"},
        {img, "format", "fat32", "--label"},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        Result r = Tool(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
    EXPECT_EQ(Slurp(img), std::string(1 << 20, '\0'));
}

// The usage names the types the drivers can format; a type the build mounts but cannot make (FAT12,
// ISO 9660, ...) is refused by name as a usage error before the image is opened.
TEST_F(VexlTool, FormatNamesTheTypesItCanMake) {
    Result r = Tool({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("TYPE: ntfs, fat16, fat32 (or their type code)"), std::string::npos) << r.out;

    std::string img = MakeImage("blank.img", 1 << 20, 'Z');
    const struct {
        const char* type;
        const char* said;
    } refused[] = {
        {"fat12", "FAT12 cannot be formatted by this build"},
        {"FAT12", "FAT12 cannot be formatted by this build"},
        {"16", "FAT12 cannot be formatted by this build"},
        {"0x400", "cannot be formatted by this build"},
        {"0x2000", "type 0x2000 cannot be formatted by this build"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.type);
        r = Tool({img, "format", c.type});
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("TYPE: ntfs, fat16, fat32"), std::string::npos) << r.err;
    }
    r = Tool({dir + "/missing.img", "format", "fat12"});  // refused before any file is opened
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(Slurp(img), std::string(1 << 20, 'Z'));
}

TEST_F(VexlTool, FailuresNameTheStatus) {
    std::string img = MakeImage("blank.img", 1 << 20, 'Z');
    Result r = Tool({img, "info"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("no file system recognised: VEXL_ERR_UNRECOGNIZED_FS (0xA0000106)"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());

    r = Tool({dir + "/missing.img", "ls"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("VEXL_ERR_NOT_FOUND"), std::string::npos);

    r = Tool({"--offset", "2097152", img, "info"});  // window outside the file
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("VEXL_ERR_INVALID_PARAMETER"), std::string::npos);

    r = Tool({"/dev/null", "info"});  // never a device node
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("VEXL_ERR_BAD_DEVICE"), std::string::npos);

    // A read-only run formats nothing.
    r = Tool({"--read-only", img, "format", "fat32"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("VEXL_ERR_READ_ONLY"), std::string::npos);
    EXPECT_EQ(Slurp(img), std::string(1 << 20, 'Z'));
}

// An HFS+ journal that still holds transactions: without --replay-journal the volume is only read and
// info says that what it shows may be stale; nothing is written either way when the replay fails.
TEST_F(VexlTool, JournalNotReplayedIsSaid) {
    hfsgen::Options o;
    o.bytes = 16u << 20;
    o.journal = true;
    std::vector<std::uint8_t> bytes = hfsgen::MakeVolume(o);
    const std::size_t info = ((std::size_t{bytes[1036]} << 24) | (bytes[1037] << 16) | (bytes[1038] << 8) | bytes[1039]) * 4096;
    std::size_t journal = 0;
    for (int i = 0; i < 8; ++i) journal = (journal << 8) | bytes[info + 36 + i];
    bytes[journal + 16] = 0x00;
    bytes[journal + 17] = 0x10;  // end past start: a transaction waits
    const std::string img = dir + "/journal.img";
    {
        std::ofstream f(img, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    Result r = Tool({img, "info"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("state: journal-not-replayed"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("journal was not replayed"), std::string::npos) << r.err;
    r = Tool({img, "mkdir", "/x"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("VEXL_ERR_READ_ONLY"), std::string::npos) << r.err;
    r = Tool({"--replay-journal", img, "mkdir", "/x"});  // this journal's transaction cannot be replayed
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(Slurp(img), std::string(bytes.begin(), bytes.end()));
}

}  // namespace
