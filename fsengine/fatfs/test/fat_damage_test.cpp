// Volumes that say they are damaged: FAT copies that disagree, and the error marks a volume records
// of itself. A write never hands out a cluster some file still names, and a volume that cannot tell
// which clusters are free refuses the change and writes nothing but its dirty mark.
#include "fat.h"

#include <set>

#include "fat_testutil.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Pattern.h"

using namespace Vexl;
using namespace Vexl::fat;
using Mounted = vexlkit::MountedVolume;

namespace {

// The small volume of either type holding /live.bin of 1000 clusters.
std::vector<std::uint8_t> VolumeWithLiveFile(std::uint32_t type) {
    return fattest::SmallVolume(type, [type](Mounted& m) {
        EXPECT_EQ(m.WriteFile("/live.bin", vexlkit::Pattern(1000 * (type == 0x20 ? 2048 : 512), 3)), VEXL_SUCCESS);
    });
}

struct Layout {
    std::uint32_t bps, reserved, spf, bits;
    std::uint64_t Fat(std::uint32_t copy) const { return std::uint64_t(reserved + copy * spf) * bps; }
};

Layout LayoutOf(const std::vector<std::uint8_t>& b) {
    Layout l{LoadLe16(&b[11]), LoadLe16(&b[14]), LoadLe16(&b[22]), 16};
    if (l.spf == 0) l.spf = LoadLe32(&b[36]), l.bits = 32;
    return l;
}

// The clusters of a chain read from one FAT copy.
std::set<std::uint32_t> ChainOf(const std::vector<std::uint8_t>& b, std::uint32_t copy, std::uint32_t first) {
    const Layout l = LayoutOf(b);
    std::set<std::uint32_t> out;
    for (std::uint32_t c = first; c >= 2 && c < 0x0FFFFFF0 && out.size() < 100000; ) {
        out.insert(c);
        const std::uint64_t at = l.Fat(copy) + std::uint64_t(c) * l.bits / 8;
        c = l.bits == 32 ? (LoadLe32(&b[at]) & 0x0FFFFFFF) : LoadLe16(&b[at]);
        if (l.bits == 16 && c >= 0xFFF0) break;
    }
    return out;
}

std::uint32_t FirstClusterOf(Mounted& m, const char* name) {
    FatLookupRecord rec{};
    auto* root = static_cast<FatDir*>(m.Root());
    EXPECT_EQ(root->Lookup(VEXL_NAME_8BIT, name, std::uint32_t(std::strlen(name)), &rec, 3), VEXL_SUCCESS);
    return rec.firstCluster;
}

std::uint32_t CleanState(Mounted& m) {
    std::uint32_t state = 0;
    EXPECT_EQ(m.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, nullptr, 0, &state, nullptr),
              VEXL_SUCCESS);
    return state;
}

struct CopyCase {
    const char* name;
    std::uint32_t type;
    std::uint32_t zeroFrom, zeroCount;  // sectors of the first FAT copy zeroed
    bool mkdir;                         // the change: a new directory, else a new file of 300 clusters
    VexlStatus expected;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class FatCopiesDiffer : public ::testing::TestWithParam<CopyCase> {};

TEST_P(FatCopiesDiffer, NoNewClusterIsOneALiveFileHolds) {
    const CopyCase& c = GetParam();
    std::vector<std::uint8_t> image = VolumeWithLiveFile(c.type);
    ASSERT_FALSE(HasFailure());
    const Layout l = LayoutOf(image);
    std::fill_n(image.begin() + std::ptrdiff_t(l.Fat(0) + std::uint64_t(c.zeroFrom) * l.bps),
                std::size_t(c.zeroCount) * l.bps, 0);
    const std::vector<std::uint8_t> damaged = image;

    Mounted m;
    ASSERT_EQ(m.MountBytes(image, 0x70), VEXL_SUCCESS);
    const std::uint32_t live = FirstClusterOf(m, "live.bin");
    const std::uint32_t cluster = c.type == 0x20 ? 2048 : 512;
    const std::string fresh = vexlkit::Pattern(300 * cluster, 9);
    const VexlStatus st = c.mkdir ? m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/newdir")
                                  : m.WriteFile("/new.bin", fresh);
    EXPECT_EQ(st, c.expected);
    std::string back;
    // The first copy is what reads follow when neither can be trusted: its broken chain is an error.
    const VexlStatus read = m.ReadFile("/live.bin", &back);
    if (c.expected == VEXL_SUCCESS) EXPECT_EQ(read, VEXL_SUCCESS);
    if (read == VEXL_SUCCESS) EXPECT_TRUE(back == vexlkit::Pattern(1000 * cluster, 3)) << "the live file changed";
    else EXPECT_EQ(read, VEXL_ERR_CORRUPT);
    std::uint32_t made = 0;
    if (st == VEXL_SUCCESS) made = FirstClusterOf(m, c.mkdir ? "newdir" : "new.bin");
    EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    const std::vector<std::uint8_t>& after = m.OwnMemoryDevice()->Bytes();

    // The intact second copy tells the live file's clusters.
    const std::set<std::uint32_t> liveChain = ChainOf(damaged, 1, live);
    ASSERT_EQ(liveChain.size(), 1000u);
    if (st == VEXL_SUCCESS) {
        for (std::uint32_t k : ChainOf(after, 1, made)) EXPECT_EQ(liveChain.count(k), 0u) << "cluster " << k;
        Mounted again;
        ASSERT_EQ(again.MountBytes(after, 0x70), VEXL_SUCCESS);
        EXPECT_EQ(CleanState(again), 1u) << "copies that differed must leave the volume dirty";
        EXPECT_EQ(again.ReadFile("/live.bin", &back), VEXL_SUCCESS);
        EXPECT_TRUE(back == vexlkit::Pattern(1000 * cluster, 3));
        if (!c.mkdir) {
            EXPECT_EQ(again.ReadFile("/new.bin", &back), VEXL_SUCCESS);
            EXPECT_TRUE(back == fresh);
        }
        return;
    }
    // Refused: the dirty mark (entry 1 of each copy) is the only change.
    ASSERT_EQ(after.size(), damaged.size());
    const std::uint32_t entry1 = l.bits / 8;
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < after.size(); ++i)
        if (after[i] != damaged[i]) changed.push_back(i);
    for (std::size_t i : changed) {
        const bool mark = (i >= l.Fat(0) + entry1 && i < l.Fat(0) + 2 * entry1) ||
                          (i >= l.Fat(1) + entry1 && i < l.Fat(1) + 2 * entry1);
        EXPECT_TRUE(mark) << "byte " << i << " changed";
    }
    Mounted again;
    ASSERT_EQ(again.MountBytes(after, 0x70), VEXL_SUCCESS);
    EXPECT_EQ(CleanState(again), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FatCopiesDiffer,
    ::testing::Values(
        // The first copy lost its head, entry 0 with it: fsck.fat keeps the second, and so do we.
        CopyCase{"fat32_head_lost_file", 0x40, 0, 4, false, VEXL_SUCCESS},
        CopyCase{"fat16_head_lost_mkdir", 0x20, 0, 2, true, VEXL_SUCCESS},
        // A zeroed run inside the first copy: both look intact, neither can be trusted.
        CopyCase{"fat32_run_zeroed_file", 0x40, 2, 5, false, VEXL_ERR_CORRUPT},
        CopyCase{"fat32_run_zeroed_mkdir", 0x40, 2, 5, true, VEXL_ERR_CORRUPT},
        CopyCase{"fat16_run_zeroed_mkdir", 0x20, 1, 2, true, VEXL_ERR_CORRUPT},
        CopyCase{"fat16_run_zeroed_file", 0x20, 1, 2, false, VEXL_ERR_CORRUPT}),
    [](const auto& info) { return std::string(info.param.name); });

struct MarkCase {
    const char* name;
    std::uint32_t type;
    std::uint32_t offset;  // byte of the image changed
    std::uint8_t clear, set;
};

void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class FatRecordedErrors : public ::testing::TestWithParam<MarkCase> {};

TEST_P(FatRecordedErrors, MountReadOnlyUnlessAsked) {
    const MarkCase& c = GetParam();
    std::vector<std::uint8_t> image = VolumeWithLiveFile(c.type);
    ASSERT_FALSE(HasFailure());
    const Layout l = LayoutOf(image);
    // Offsets past the boot sector count from the first FAT copy, and the mark goes to every copy.
    for (std::uint32_t copy = 0; copy < (c.offset >= 512 ? 2u : 1u); ++copy) {
        const std::uint64_t at = c.offset >= 512 ? l.Fat(copy) + (c.offset - 512) : c.offset;
        image[at] = std::uint8_t((image[at] & ~c.clear) | c.set);
    }
    {
        Mounted m;
        ASSERT_EQ(m.MountBytes(image, 0x70), VEXL_SUCCESS);
        EXPECT_EQ(m.WriteFile("/new.bin", "x"), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/live.bin"), VEXL_ERR_READ_ONLY);
        std::string back;
        EXPECT_EQ(m.ReadFile("/live.bin", &back), VEXL_SUCCESS);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
        EXPECT_TRUE(m.OwnMemoryDevice()->Bytes() == image) << "a write reached the volume";
    }
    Mounted m;
    ASSERT_EQ(m.MountBytes(image, 0x70, VEXL_MOUNT_WRITE_UNCLEAN), VEXL_SUCCESS);
    EXPECT_EQ(m.WriteFile("/new.bin", "x"), VEXL_SUCCESS);
    EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    // Written anyway, the volume is not called clean by us.
    Mounted again;
    ASSERT_EQ(again.MountBytes(m.OwnMemoryDevice()->Bytes(), 0x70), VEXL_SUCCESS);
    EXPECT_EQ(again.WriteFile("/other.bin", "y"), VEXL_ERR_READ_ONLY);
}

INSTANTIATE_TEST_SUITE_P(
    Marks, FatRecordedErrors,
    ::testing::Values(
        // Boot-sector flag byte, bit 0 (0x25 on FAT12/16, 0x41 on FAT32).
        MarkCase{"fat16_boot_dirty", 0x20, 0x25, 0, 1}, MarkCase{"fat32_boot_dirty", 0x40, 0x41, 0, 1},
        // Hard-error bit of FAT entry 1 cleared (bit 14 of FAT16, bit 26 of FAT32).
        MarkCase{"fat16_hard_error", 0x20, 512 + 3, 0x40, 0}, MarkCase{"fat32_hard_error", 0x40, 512 + 7, 0x04, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
