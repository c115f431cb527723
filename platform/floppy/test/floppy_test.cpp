// Drive letters from the configuration, geometry of image files, and the refusal of other devices.
#include <gtest/gtest.h>

#include <kit/floppy.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

// Resizing an empty file gives the exact length without writing data. The process id in the name
// keeps parallel runs apart, and the caller removes the file.
std::string MakeFile(const std::string& name, uint64_t bytes) {
    auto path = std::filesystem::temp_directory_path() / ("kit_floppy_" + std::to_string(getpid()) + "_" + name);
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, bytes);
    return path.string();
}

// The guard has to live as long as the calls under test, because the library reads the variable
// anew each time.
struct EnvGuard {
    explicit EnvGuard(const std::string& value) { setenv("KIT_FLOPPY_UNITS", value.c_str(), 1); }
    ~EnvGuard() { unsetenv("KIT_FLOPPY_UNITS"); }
};

TEST(FloppyConfiguration, ParsesLettersCommentsAndSeparators) {
    // Of the five entries two are dropped: "junk" has no '=' after its first character, and '9' is
    // not a letter.
    auto m = kit::floppy::ParseConfiguration("a=/x/a.img # first\n  b=/dev/fd1;junk\nZ=/z.img;9=/no");
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m['A'], "/x/a.img");
    EXPECT_EQ(m['B'], "/dev/fd1");
    EXPECT_EQ(m['Z'], "/z.img");
}

// For an unknown size the sectors and heads are not compared.
struct SizeCase {
    uint64_t bytes;
    bool known;
    uint32_t sectors, heads;
    bool is144;
};

class FloppyGeometry : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FloppyGeometry, ImageFileSizeGivesTheFormat) {
    const auto& c = GetParam();
    std::string path = MakeFile(std::to_string(c.bytes), c.bytes);
    EnvGuard env("A=" + path);
    // The lower-case letter must find the same entry as the upper-case one below.
    EXPECT_EQ(kit::floppy::Is144Drive('a'), c.is144);
    int fd = kit::floppy::OpenForWriting('A');
    // Even the unknown size of 1000000 bytes opens; only its geometry is refused.
    ASSERT_GE(fd, 0);
    kit::floppy::Geometry g;
    EXPECT_EQ(kit::floppy::GetGeometry(fd, &g), c.known);
    if (c.known) {
        EXPECT_EQ(g.bytesPerSector, 512u);
        EXPECT_EQ(g.sectorsPerTrack, c.sectors);
        EXPECT_EQ(g.heads, c.heads);
    }
    close(fd);
    EXPECT_EQ(std::filesystem::file_size(path), c.bytes);  // opening never truncates
    std::remove(path.c_str());
}

// The 2949120-byte image has a known format but is not a 1.44 MB disk, so the two answers are
// tested apart.
INSTANTIATE_TEST_SUITE_P(Sizes, FloppyGeometry,
                         ::testing::Values(SizeCase{1474560, true, 18, 2, true}, SizeCase{737280, true, 9, 2, false},
                                           SizeCase{2949120, true, 36, 2, false}, SizeCase{1000000, false, 0, 0, false}));

TEST(FloppyDrives, OtherDevicesAndMissingLettersAreRefused) {
    // A exists but is a character device, B fails at stat, and C has no entry at all.
    EnvGuard env("A=/dev/null;B=/nonexistent/file.img");
    EXPECT_EQ(kit::floppy::OpenForWriting('A'), -1);
    EXPECT_FALSE(kit::floppy::Is144Drive('A'));
    EXPECT_EQ(kit::floppy::OpenForWriting('B'), -1);
    EXPECT_EQ(kit::floppy::OpenForWriting('C'), -1);
    EXPECT_EQ(kit::floppy::PathOf('C'), "");
}

}  // namespace
