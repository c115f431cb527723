// A volume whose own state says it was not cleanly unmounted mounts read-only for every driver that
// writes, unless the caller asks for writing with VEXL_MOUNT_WRITE_UNCLEAN: no write lands on it, and
// it reads as before.
#include <gtest/gtest.h>

#include <vector>

#include "vexl/Format.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Kit.h"

namespace {

// One driver to run the tests against. The name becomes the test's suffix and clusterSize, in
// bytes, goes to the formatter.
struct UncleanCase {
    const char* name;
    std::uint32_t type;
    std::uint32_t clusterSize;
};

// gtest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const UncleanCase& c, std::ostream* os) { *os << c.name; }

class UncleanMount : public ::testing::TestWithParam<UncleanCase> {
protected:
    // A fresh volume holding /keep.bin, left with its "not cleanly unmounted" mark.
    std::vector<std::uint8_t> DirtyImage() {
        vexlkit::CheckedMemory mem;
        vexlhost::FullStrings strings;
        vexlkit::FixedClock clock;
        // 64 MiB in 2048-byte clusters gives just under 32768 of them, inside the 4085 to 65524
        // that the FAT16 driver accepts.
        vexlkit::MemoryDevice dev(std::uint64_t{64} << 20);
        EXPECT_EQ(VexlFormatVolume(GetParam().type, &mem, &strings, &dev, &clock, nullptr, 0, 0, GetParam().clusterSize,
                                   VEXL_NAME_8BIT, "L", nullptr),
                  VEXL_SUCCESS);
        vexlkit::MountedVolume m;
        EXPECT_EQ(m.Mount(dev, GetParam().type), VEXL_SUCCESS);
        // 5000 bytes end part way into a cluster at each size used: 10 clusters of 512, 3 of 2048
        // or 2 of 4096.
        EXPECT_EQ(m.WriteFile("/keep.bin", vexlkit::Pattern(5000, 1)), VEXL_SUCCESS);
        // State 1: dirty, kept so by the flush that ends the mount.
        EXPECT_EQ(m.Volume()->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, nullptr, 1), VEXL_SUCCESS);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
        // Taken after Unmount, so that what the mount still held in its caches is in the image.
        return dev.Bytes();
    }
};

TEST_P(UncleanMount, RefusesWritesUnlessAsked) {
    const std::vector<std::uint8_t> image = DirtyImage();
    // The EXPECT checks in DirtyImage do not stop the test, so a failed setup has to end it here.
    ASSERT_FALSE(HasFailure());
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountBytes(image, GetParam().type), VEXL_SUCCESS);
        std::uint32_t state = 0;
        ASSERT_EQ(m.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, nullptr, 0, &state,
                                            nullptr),
                  VEXL_SUCCESS);
        EXPECT_EQ(state, 1u);
        // Creating, overwriting, making a directory and deleting are tried in turn, since each
        // could reach the volume by its own path.
        EXPECT_EQ(m.WriteFile("/new.bin", vexlkit::Pattern(3000, 2)), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(m.WriteFile("/keep.bin", vexlkit::Pattern(3000, 2)), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/keep.bin"), VEXL_ERR_READ_ONLY);
        std::string data;
        EXPECT_EQ(m.ReadFile("/keep.bin", &data), VEXL_SUCCESS);
        EXPECT_EQ(data, vexlkit::Pattern(5000, 1));
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
        // Compared after Unmount so that a write by the closing flush is caught too. Comparing
        // inside EXPECT_TRUE keeps the image bytes out of the failure message.
        EXPECT_TRUE(m.OwnMemoryDevice()->Bytes() == image) << "a write reached the volume";
    }
    {
        vexlkit::MountedVolume m;
        // Starts again from the same dirty image; only the flag differs from the first mount.
        ASSERT_EQ(m.MountBytes(image, GetParam().type, VEXL_MOUNT_WRITE_UNCLEAN), VEXL_SUCCESS);
        EXPECT_EQ(m.WriteFile("/new.bin", vexlkit::Pattern(3000, 2)), VEXL_SUCCESS);
        std::string data;
        EXPECT_EQ(m.ReadFile("/new.bin", &data), VEXL_SUCCESS);
        EXPECT_EQ(data, vexlkit::Pattern(3000, 2));
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, UncleanMount,
                         ::testing::Values(UncleanCase{"fat16", VEXL_FS_FAT16, 2048}, UncleanCase{"fat32", VEXL_FS_FAT32, 512},
                                           UncleanCase{"ntfs", VEXL_FS_NTFS, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
