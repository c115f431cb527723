// HFS+ extension (control code 30): a volume grown into the space its device gained keeps every
// file, counts the new space free, has its alternate header at the new end and, after a scan, keeps
// the unreadable blocks of the new space in its bad-block file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hfs.h"
#include "hfs_check.h"
#include "hfs_fixtures.h"
#include "base/ByteOrder.h"
#include "vexlkit/Kit.h"

namespace {

using Mounted = vexlkit::MountedVolume;
using Bytes = std::vector<std::uint8_t>;
using hfsfixture::Blank;
using hfsfixture::FreeBlocks;
using hfsfixture::OpenRootFile;

Bytes ExtendRequest(std::uint64_t bytes, bool scan) {
    Bytes in(16, 0);
    Vexl::StoreLe64(in.data(), bytes);
    Vexl::StoreLe32(in.data() + 12, scan ? 1 : 0);
    return in;
}

VexlStatus Extend(Mounted& m, std::uint64_t bytes, bool scan = false) {
    const Bytes in = ExtendRequest(bytes, scan);
    std::uint32_t returned = 0;
    return m.Volume()->IoControl(Vexl::CtlExtend, in.data(), 16, nullptr, 0, &returned);
}

// A 16 MB volume (journaled or not) with files, on a 40 MB device.
struct Grown {
    vexlkit::MemoryDevice device{40u << 20};
    std::vector<std::pair<std::string, std::string>> files;
    explicit Grown(bool journal) {
        Mounted w;
        EXPECT_EQ(w.MountBytes(Blank({false, journal, ""}), VEXL_FS_HFS), VEXL_SUCCESS);
        for (int i = 0; i < 20; ++i) {
            files.push_back({"/f" + std::to_string(i), vexlkit::Pattern(3000 * i + 1, i)});
            EXPECT_EQ(w.WriteFile(files.back().first, files.back().second), VEXL_SUCCESS);
        }
        EXPECT_EQ(w.Unmount(), VEXL_SUCCESS);
        const Bytes image = hfsfixture::Image(w);
        std::copy(image.begin(), image.end(), device.Bytes().begin());
    }
    void ExpectFiles(Mounted& m) {
        for (const auto& [path, bytes] : files) {
            std::string back;
            EXPECT_EQ(m.ReadFile(path, &back), VEXL_SUCCESS) << path;
            EXPECT_EQ(back, bytes) << path;
        }
    }
};

class HfsExtend : public ::testing::TestWithParam<bool> {};

TEST_P(HfsExtend, GrowsIntoTheNewSpaceKeepingEveryFile) {
    Grown g(GetParam());
    Mounted m;
    ASSERT_EQ(m.Mount(g.device, VEXL_FS_HFS), VEXL_SUCCESS);
    const std::uint64_t free = FreeBlocks(m);
    ASSERT_EQ(Extend(m, 32u << 20), VEXL_SUCCESS);
    EXPECT_EQ(FreeBlocks(m), free + 4096);  // the old tail comes free, the new one is taken
    // The new space is used: a file larger than the old free space.
    const std::string big = vexlkit::Pattern(20u << 20, 77);
    ASSERT_EQ(m.WriteFile("/big", big), VEXL_SUCCESS);
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    const Bytes volume(g.device.Bytes().begin(), g.device.Bytes().begin() + (32u << 20));
    EXPECT_EQ(hfscheck::Check(volume), "");
    EXPECT_EQ(hfscheck::B32(volume.data() + 1024 + Vexl::hfs::kVhTotalBlocks), 8192u);
    // The alternate header at the new end, the header's copy.
    EXPECT_EQ(Bytes(volume.end() - 1024, volume.end() - 512), Bytes(volume.begin() + 1024, volume.begin() + 1536));
    Mounted again;
    ASSERT_EQ(again.Mount(g.device, VEXL_FS_HFS), VEXL_SUCCESS);
    g.ExpectFiles(again);
    std::string back;
    ASSERT_EQ(again.ReadFile("/big", &back), VEXL_SUCCESS);
    EXPECT_TRUE(back == big);
}

// The scan finds unreadable sectors in the new space: their blocks go into the bad-block file, are
// never given out, and code 15 names them.
TEST_P(HfsExtend, ScannedBadBlocksAreKeptOutOfUse) {
    Grown g(GetParam());
    g.device.AddBadSectors(5000 * 8 + 3, 2);  // inside block 5000
    g.device.AddBadSectors(6000 * 8, 16);     // blocks 6000 and 6001
    Mounted m;
    ASSERT_EQ(m.Mount(g.device, VEXL_FS_HFS), VEXL_SUCCESS);
    const std::uint64_t free = FreeBlocks(m);
    ASSERT_EQ(Extend(m, 32u << 20, true), VEXL_SUCCESS);
    EXPECT_EQ(FreeBlocks(m), free + 4096 - 3);
    Bytes out(64);
    std::uint32_t returned = 0;
    ASSERT_EQ(m.Volume()->IoControl(Vexl::CtlGetBadClusterRuns, nullptr, 0, out.data(), 64, &returned), VEXL_SUCCESS);
    ASSERT_EQ(Vexl::LoadLe32(out.data()), 2u);
    EXPECT_EQ(Vexl::LoadLe32(out.data() + 8), 5001u);
    EXPECT_EQ(Vexl::LoadLe32(out.data() + 12), 5000u);
    EXPECT_EQ(Vexl::LoadLe32(out.data() + 16), 6002u);
    EXPECT_EQ(Vexl::LoadLe32(out.data() + 20), 6000u);
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    g.device.ClearBadSectors();
    EXPECT_EQ(hfscheck::Check(Bytes(g.device.Bytes().begin(), g.device.Bytes().begin() + (32u << 20))), "");
}

INSTANTIATE_TEST_SUITE_P(Shapes, HfsExtend, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "journaled" : "plain"; });

struct Refusal {
    const char* name;
    std::uint64_t bytes;
    bool readOnly;
    VexlStatus status;
};

class HfsExtendRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(HfsExtendRefusals, NothingChanges) {
    const Refusal& c = GetParam();
    Grown g(false);
    g.device.SetReadOnly(c.readOnly);
    const Bytes before = g.device.Bytes();
    Mounted m;
    ASSERT_EQ(m.Mount(g.device, VEXL_FS_HFS), VEXL_SUCCESS);
    EXPECT_EQ(Extend(m, c.bytes), c.status);
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    Mounted again;
    ASSERT_EQ(again.Mount(g.device, VEXL_FS_HFS), VEXL_SUCCESS);
    std::uint64_t total = 0;
    ASSERT_EQ(again.Volume()->GetVolumeInfo(nullptr, &total, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
              VEXL_SUCCESS);
    EXPECT_EQ(total, 4096u);
    g.ExpectFiles(again);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HfsExtendRefusals,
    ::testing::Values(Refusal{"smaller", 8u << 20, false, VEXL_ERR_INVALID_PARAMETER},
                      Refusal{"same_size", 16u << 20, false, VEXL_SUCCESS},
                      Refusal{"beyond_the_device", 64u << 20, false, VEXL_ERR_INVALID_PARAMETER},
                      Refusal{"read_only_device", 32u << 20, true, VEXL_ERR_READ_ONLY},
                      Refusal{"blocks_beyond_32_bits", 4096ull << 32, false, VEXL_ERR_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

}  // namespace
