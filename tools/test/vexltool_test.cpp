// vexltool's command line: usage errors, failures reported by status name, images left untouched.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

    // FAT12 cannot be formatted; a read-only run formats nothing.
    r = Tool({img, "format", "fat12"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("VEXL_ERR_INVALID_PARAMETER"), std::string::npos);
    r = Tool({"--read-only", img, "format", "fat32"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("VEXL_ERR_READ_ONLY"), std::string::npos);
    EXPECT_EQ(Slurp(img), std::string(1 << 20, 'Z'));
}

#ifdef VEXL_SYSVGEN
// A System V volume whose subdirectories /sub/loopme and /other/loopto are entries naming the root
// (inode 2): a walk that follows them without remembering what it has entered doubles at each level.
TEST_F(VexlTool, ListingEntersEachDirectoryOnce) {
    namespace fs = std::filesystem;
    const std::string src = dir + "/tree";
    fs::create_directories(src + "/sub");
    fs::create_directories(src + "/other");
    ASSERT_TRUE(vexlkit::WriteHostFile(src + "/a.txt", "hi\n"));
    ASSERT_TRUE(vexlkit::WriteHostFile(src + "/sub/loopme", "x"));
    ASSERT_TRUE(vexlkit::WriteHostFile(src + "/other/loopto", "y"));
    const std::string img = dir + "/loop.img";
    Result r = Exec("python3", {VEXL_SYSVGEN, "--kind", "sysv", "--type", "1", src, img, dir + "/manifest"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::string bytes = Slurp(img);
    for (const std::string name : {"loopme", "loopto"}) {
        const std::size_t at = bytes.find(name + std::string(14 - name.size(), '\0'));
        ASSERT_NE(at, std::string::npos) << name;
        bytes[at - 2] = 2;  // the entry's 16-bit inode number, little-endian: the root
        bytes[at - 1] = 0;
    }
    std::ofstream(img, std::ios::binary | std::ios::trunc) << bytes;

    r = Exec("timeout", {"60", tool, "--read-only", img, "ls", "-R", "/"});
    EXPECT_EQ(r.code, 1) << r.err;  // 124: still walking when the time ran out
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"f 3 /a.txt", "d 48 /other", "d 48 /sub", "d 80 /other/loopto",
                                               "d 80 /sub/loopme"}));
    EXPECT_NE(r.err.find("/sub/loopme: directory loop, already listed as /: VEXL_ERR_CORRUPT"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("/other/loopto: directory loop"), std::string::npos) << r.err;

    // The listing of one directory, not recursive, shows the entries as they are.
    r = Tool({"--read-only", img, "ls", "/sub/loopme"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("d 48 /sub/loopme/sub"), std::string::npos) << r.out;
}
#endif

}  // namespace
