// Volumes whose FAT, directories or boot sector are damaged in ways the FAT copies cannot show: before
// its first change a write mount holds every chain the tree names against the FAT it reads, and where
// anything fails every change answers VEXL_ERR_CORRUPT and only the dirty mark is written. Reads stay
// bounded by what the volume holds.
#include "fat.h"

#include <functional>

#include "fat_testutil.h"
#include "vexlkit/Pattern.h"

using namespace Vexl;
using namespace Vexl::fat;
using Mounted = vexlkit::MountedVolume;
using Image = std::vector<std::uint8_t>;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

struct Layout {
    std::uint32_t bps, reserved, spf, bits, spc, rootSectors;
    std::uint64_t Fat(std::uint32_t copy) const { return std::uint64_t(reserved + copy * spf) * bps; }
    std::uint64_t Entry(std::uint32_t copy, std::uint32_t cluster) const {
        return Fat(copy) + std::uint64_t(cluster) * bits / 8;
    }
    std::uint64_t Cluster(std::uint32_t c) const {
        return (std::uint64_t(reserved) + 2ull * spf + rootSectors + std::uint64_t(c - 2) * spc) * bps;
    }
};

Layout LayoutOf(const Image& b) {
    Layout l{LoadLe16(&b[11]), LoadLe16(&b[14]), LoadLe16(&b[22]), 16, b[13], 0};
    if (l.spf == 0) l.spf = LoadLe32(&b[36]), l.bits = 32;
    l.rootSectors = (LoadLe16(&b[17]) * 32 + l.bps - 1) / l.bps;
    return l;
}

// Sets a FAT entry in both copies (FAT16 and FAT32).
void SetEntry(Image& b, std::uint32_t cluster, std::uint32_t value) {
    const Layout l = LayoutOf(b);
    for (std::uint32_t copy = 0; copy < 2; ++copy) {
        if (l.bits == 32)
            StoreLe32(&b[l.Entry(copy, cluster)], value);
        else
            StoreLe16(&b[l.Entry(copy, cluster)], std::uint16_t(value));
    }
}

// The first clusters of the tree the fixture holds.
struct Tree {
    std::uint32_t readme, big, d1, a;
};

constexpr std::uint32_t kBigClusters = 98;

std::string Readme(std::uint32_t cluster) { return vexlkit::Pattern(3 * cluster - 100, 1); }
std::string Big(std::uint32_t cluster) { return vexlkit::Pattern(kBigClusters * cluster, 2); }
std::string InD1(std::uint32_t cluster) { return vexlkit::Pattern(2 * cluster, 3); }

std::uint32_t FirstCluster(FsDir* dir, const char* name) {
    FatLookupRecord rec{};
    EXPECT_EQ(static_cast<FatDir*>(dir)->Lookup(VEXL_NAME_8BIT, name, std::uint32_t(std::strlen(name)), &rec, 3),
              VEXL_SUCCESS)
        << name;
    return rec.firstCluster;
}

// The small volume of either type holding /readme.txt, /big.bin (98 clusters, one run), /d1/a.txt and
// /d1/sub.
Image MakeVolume(std::uint32_t type, Tree* tree) {
    return fattest::SmallVolume(type, [type, tree](Mounted& m) {
        const std::uint32_t cluster = type == 0x20 ? 2048 : 512;
        EXPECT_EQ(m.WriteFile("/readme.txt", Readme(cluster)), VEXL_SUCCESS);
        EXPECT_EQ(m.WriteFile("/big.bin", Big(cluster)), VEXL_SUCCESS);
        EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d1"), VEXL_SUCCESS);
        EXPECT_EQ(m.WriteFile("/d1/a.txt", InD1(cluster)), VEXL_SUCCESS);
        EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d1/sub"), VEXL_SUCCESS);
        tree->readme = FirstCluster(m.Root(), "readme.txt");
        tree->big = FirstCluster(m.Root(), "big.bin");
        tree->d1 = FirstCluster(m.Root(), "d1");
        FsDir* d1 = nullptr;
        EXPECT_EQ(m.Root()->OpenSubdir(VEXL_NAME_8BIT, "d1", 2, &d1), VEXL_SUCCESS);
        if (d1) {
            tree->a = FirstCluster(d1, "a.txt");
            m.Root()->CloseSubdir(d1);
        }
    });
}

// Bytes a refused change may write: the dirty mark in entry 1 of each FAT copy, or in the boot sector
// of a volume read as FAT12.
bool IsMark(const Layout& l, std::size_t at) {
    if (at == 0x25 && l.bits == 16) return true;
    const std::uint32_t e = l.bits / 8;
    for (std::uint32_t copy = 0; copy < 2; ++copy)
        if (at >= l.Fat(copy) + e && at < l.Fat(copy) + 2 * e) return true;
    return false;
}

// Bytes [from, to) of after differ from before only in the marks.
void ExpectOnlyMarksChanged(const Image& before, const Image& after, std::uint64_t from = 0,
                            std::uint64_t to = UINT64_MAX) {
    ASSERT_EQ(after.size(), before.size());
    const Layout l = LayoutOf(before);
    for (std::uint64_t i = from; i < to && i < after.size(); ++i) {
        if (after[i] != before[i]) {
            ASSERT_TRUE(IsMark(l, i)) << "byte " << i << " changed";
        }
    }
}

struct DamageCase {
    const char* name;
    std::uint32_t type;
    std::function<void(Image&, const Tree&)> damage;
    bool sound;  // the changes go through; else each answers VEXL_ERR_CORRUPT
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class FatCheckBeforeChange : public ::testing::TestWithParam<DamageCase> {};

// A put, a mkdir with a put into it, an rm, an mv into a subdirectory and a growth.
TEST_P(FatCheckBeforeChange, EveryChangeRefusedOrEveryFileKept) {
    const DamageCase& c = GetParam();
    Tree t{};
    Image image = MakeVolume(c.type, &t);
    ASSERT_FALSE(HasFailure());
    c.damage(image, t);
    const Image damaged = image;
    const Layout l = LayoutOf(image);
    const std::uint32_t cluster = l.bps * l.spc;

    Mounted m;
    ASSERT_EQ(m.MountBytes(image, 0x70), VEXL_SUCCESS);
    const VexlStatus expected = c.sound ? VEXL_SUCCESS : VEXL_ERR_CORRUPT;
    EXPECT_EQ(m.WriteFile("/new.bin", vexlkit::Pattern(20 * cluster, 7)), expected);
    EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/nd"), expected);
    if (c.sound) {
        EXPECT_EQ(m.WriteFile("/nd/in.bin", vexlkit::Pattern(5 * cluster, 8)), expected);
    }
    EXPECT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/readme.txt"), expected);
    EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/d1/a.txt", "/d1/sub/moved.txt"), expected);
    EXPECT_EQ(m.WriteFile("/big.bin", Big(cluster) + "grown", VEXL_OPEN_CREATE), expected);
    EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    const Image& after = m.OwnMemoryDevice()->Bytes();
    ASSERT_EQ(after.size(), damaged.size());

    if (!c.sound) {
        ExpectOnlyMarksChanged(damaged, after);
        EXPECT_NE(after, damaged) << "the volume is not marked for the checker";
        return;
    }
    Mounted again;
    ASSERT_EQ(again.MountBytes(after, 0x70), VEXL_SUCCESS);
    std::string back;
    EXPECT_EQ(again.ReadFile("/big.bin", &back), VEXL_SUCCESS);
    EXPECT_TRUE(back == Big(cluster) + "grown");
    EXPECT_EQ(again.ReadFile("/d1/sub/moved.txt", &back), VEXL_SUCCESS);
    EXPECT_TRUE(back == InD1(cluster));
    EXPECT_EQ(again.ReadFile("/new.bin", &back), VEXL_SUCCESS);
    EXPECT_TRUE(back == vexlkit::Pattern(20 * cluster, 7));
    EXPECT_EQ(again.ReadFile("/nd/in.bin", &back), VEXL_SUCCESS);
    EXPECT_TRUE(back == vexlkit::Pattern(5 * cluster, 8));
    EXPECT_EQ(again.ReadFile("/readme.txt", &back), VEXL_ERR_NOT_FOUND);
}

// A FAT copy whose first sector is gone (entry 0, the media mark, with it), or only the entries of
// clusters in it (the marks of entries 0 and 1 kept).
void ZeroFatHead(Image& b, std::uint32_t copy, bool keepMarks = false) {
    const Layout l = LayoutOf(b);
    const std::uint32_t from = keepMarks ? l.bits / 4 : 0;
    std::fill_n(b.begin() + std::ptrdiff_t(l.Fat(copy) + from), l.bps - from, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, FatCheckBeforeChange,
    ::testing::Values(
        DamageCase{"fat16_intact", 0x20, [](Image&, const Tree&) {}, true},
        DamageCase{"fat32_intact", 0x40, [](Image&, const Tree&) {}, true},
        // Both copies lost the entries of their first sector alike: they agree, and show every cluster
        // of the tree free.
        DamageCase{"fat16_both_heads_lost", 0x20,
                   [](Image& b, const Tree&) { ZeroFatHead(b, 0, true), ZeroFatHead(b, 1, true); }, false},
        // (FAT32: the root's entry 2 kept, else nothing mounts.)
        DamageCase{"fat32_both_heads_lost", 0x40,
                   [](Image& b, const Tree&) {
                       const Layout l = LayoutOf(b);
                       for (std::uint32_t copy = 0; copy < 2; ++copy)
                           std::fill_n(b.begin() + std::ptrdiff_t(l.Entry(copy, 3)), l.bps - 12, 0);
                   },
                   false},
        // Copy 2 lost its media mark, copy 1 a sector of big.bin's entries: copy 1 is read, and big.bin's
        // chain runs into free entries there.
        DamageCase{"fat16_copies_differ_each_damaged", 0x20,
                   [](Image& b, const Tree& t) {
                       const Layout l = LayoutOf(b);
                       StoreLe16(&b[l.Fat(1)], 0);
                       std::fill_n(b.begin() + std::ptrdiff_t(l.Entry(0, t.big + 40)), 64, 0);
                   },
                   false},
        // readme.txt's last cluster runs into big.bin's chain.
        DamageCase{"fat16_cross_linked", 0x20, [](Image& b, const Tree& t) { SetEntry(b, t.readme + 2, t.big + 10); },
                   false},
        DamageCase{"fat32_cross_linked", 0x40, [](Image& b, const Tree& t) { SetEntry(b, t.readme + 2, t.big + 10); },
                   false},
        // big.bin's last cluster links back to its first.
        DamageCase{"fat32_loop", 0x40, [](Image& b, const Tree& t) { SetEntry(b, t.big + kBigClusters - 1, t.big); },
                   false},
        // d1's own cluster shown free in both copies.
        DamageCase{"fat16_dir_cluster_free", 0x20, [](Image& b, const Tree& t) { SetEntry(b, t.d1, 0); }, false},
        // A chain that runs past the cluster count, and one into a reserved entry.
        DamageCase{"fat16_past_count", 0x20, [](Image& b, const Tree& t) { SetEntry(b, t.a, 0xFFF0); }, false},
        DamageCase{"fat32_into_reserved", 0x40, [](Image& b, const Tree& t) { SetEntry(b, t.a, 1); }, false},
        // d1's first sector zeroed: "." and ".." are gone, and new entries would land where no lookup looks.
        DamageCase{"fat16_dots_lost", 0x20,
                   [](Image& b, const Tree& t) {
                       const Layout l = LayoutOf(b);
                       std::fill_n(b.begin() + std::ptrdiff_t(l.Cluster(t.d1)), 64, 0);
                   },
                   false},
        // The total-sector field says less: the volume looks shorter than its FAT was made for, and the
        // count gives FAT12 while the boot sector says FAT16.
        DamageCase{"fat16_total_halved", 0x20, [](Image& b, const Tree&) { StoreLe16(&b[19], 0x4000); }, false},
        DamageCase{"fat16_total_sixteenth", 0x20, [](Image& b, const Tree&) { StoreLe16(&b[19], 0x0800); }, false},
        // The type text alone names another variant ('6' to '2' is one bit).
        DamageCase{"fat16_type_text_fat12", 0x20, [](Image& b, const Tree&) { b[58] ^= 0x04; }, false},
        // Copy 1 lost its head: copy 2 is read, holds every chain, and is the one written.
        DamageCase{"fat32_copy1_head_lost", 0x40, [](Image& b, const Tree&) { ZeroFatHead(b, 0); }, true},
        DamageCase{"fat16_copy2_head_lost", 0x20, [](Image& b, const Tree&) { ZeroFatHead(b, 1); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Copies that differ: the copy that was not read is never written from the one that was.
TEST(FatCopiesDiffer, TheCopyNotReadKeepsItsOwnBytes) {
    for (std::uint32_t copy : {0u, 1u}) {
        Tree t{};
        Image image = MakeVolume(0x40, &t);
        ASSERT_FALSE(HasFailure());
        ZeroFatHead(image, copy);
        const Layout l = LayoutOf(image);
        const Image damaged = image;
        Mounted m;
        ASSERT_EQ(m.MountBytes(image, 0x70), VEXL_SUCCESS);
        EXPECT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/readme.txt"), VEXL_SUCCESS);
        EXPECT_EQ(m.WriteFile("/new.bin", vexlkit::Pattern(4000, 4)), VEXL_SUCCESS);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
        const Image& after = m.OwnMemoryDevice()->Bytes();
        const std::uint64_t from = l.Fat(copy), to = from + std::uint64_t(l.spf) * l.bps;
        ExpectOnlyMarksChanged(damaged, after, from, to);
        Mounted again;
        ASSERT_EQ(again.MountBytes(after, 0x70), VEXL_SUCCESS);
        std::string back;
        EXPECT_EQ(again.ReadFile("/big.bin", &back), VEXL_SUCCESS);
        EXPECT_TRUE(back == Big(512));
        EXPECT_EQ(again.ReadFile("/d1/a.txt", &back), VEXL_SUCCESS);
        EXPECT_TRUE(back == InD1(512));
    }
}

// A volume longer than its device: what lies on the device reads, and no change is made.
TEST(FatLongerThanDevice, ReadsWhatIsThereAndTakesNoChange) {
    Tree t{};
    Image image = MakeVolume(0x20, &t);
    ASSERT_FALSE(HasFailure());
    image.resize(12 * kMiB);
    Mounted m;
    ASSERT_EQ(m.MountBytes(image, 0x70), VEXL_SUCCESS);
    std::string back;
    EXPECT_EQ(m.ReadFile("/d1/a.txt", &back), VEXL_SUCCESS);
    EXPECT_TRUE(back == InD1(2048));
    EXPECT_EQ(m.WriteFile("/new.bin", "x"), VEXL_ERR_CORRUPT);
    EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/readme.txt", "/d1/readme.txt"), VEXL_ERR_CORRUPT);
    EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    const Image& after = m.OwnMemoryDevice()->Bytes();
    ExpectOnlyMarksChanged(image, after);
}

// A boot sector naming more FAT copies than one or two (fsck.fat takes no other count): the copies past
// the second would lie over the root and the data, so the volume is not mounted and nothing is written.
class FatCopyCount : public ::testing::TestWithParam<std::pair<std::uint32_t, std::uint8_t>> {};

TEST_P(FatCopyCount, MoreThanTwoIsNoVolume) {
    const auto [type, count] = GetParam();
    Tree t{};
    Image image = MakeVolume(type, &t);
    ASSERT_FALSE(HasFailure());
    image[16] = count;
    Mounted m;
    EXPECT_NE(m.MountBytes(image, 0x70), VEXL_SUCCESS) << int(count) << " FATs";
    if (m.IsMounted()) {
        m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/nd");
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
        EXPECT_TRUE(m.OwnMemoryDevice()->Bytes() == image) << "a write reached the volume";
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, FatCopyCount,
                         ::testing::Values(std::pair{0x20u, std::uint8_t(3)}, std::pair{0x20u, std::uint8_t(4)},
                                           std::pair{0x20u, std::uint8_t(255)}, std::pair{0x40u, std::uint8_t(4)},
                                           std::pair{0x40u, std::uint8_t(255)}),
                         [](const auto& info) {
                             return std::string(info.param.first == 0x20 ? "fat16_" : "fat32_") +
                                    std::to_string(info.param.second);
                         });

// A file of size 0xFFFFFFFF whose chain loops back on itself: read a cluster at a time, every cluster
// before the loop reads and the read that would go round it answers VEXL_ERR_CORRUPT, however long
// the loop and wherever it is entered.
struct LoopCase {
    const char* name;
    std::uint32_t type;
    bool big;                // big.bin (98 clusters), else readme.txt (3)
    std::uint32_t from, to;  // the entry of the from-th cluster names the to-th
    std::uint32_t repeatAt;  // the first position whose cluster came before
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class FatRunawayRead : public ::testing::TestWithParam<LoopCase> {};

TEST_P(FatRunawayRead, StopsAtTheLoop) {
    const LoopCase& c = GetParam();
    Tree t{};
    Image image = MakeVolume(c.type, &t);
    ASSERT_FALSE(HasFailure());
    const Layout l = LayoutOf(image);
    const std::uint32_t first = c.big ? t.big : t.readme, cluster = l.bps * l.spc;
    SetEntry(image, first + c.from, first + c.to);
    const std::uint64_t root = l.bits == 16 ? (std::uint64_t(l.reserved) + 2ull * l.spf) * l.bps : l.Cluster(2);
    bool found = false;
    for (std::uint64_t at = root; at < root + 512 * 32 && !found; at += 32) {
        if (std::memcmp(&image[at], c.big ? "BIG     BIN" : "README  TXT", 11) != 0) continue;
        StoreLe32(&image[at + 28], 0xFFFFFFFFu);
        found = true;
    }
    ASSERT_TRUE(found);
    Mounted m;
    ASSERT_EQ(m.MountBytes(image, 0x70, 0), VEXL_SUCCESS);
    VexlHandle h = 0;
    ASSERT_EQ(m.Shell().OpenFile(&h, VEXL_NAME_8BIT, c.big ? "/big.bin" : "/readme.txt", 0), VEXL_SUCCESS);
    std::vector<char> buf(cluster);
    std::uint64_t total = 0;
    VexlStatus st = VEXL_SUCCESS;
    while (st == VEXL_SUCCESS && total < 0xFFFFFFFFull) {
        std::uint32_t done = 0;
        st = m.Shell().ReadFile(&done, buf.data(), cluster, h);
        total += done;
        if (done == 0) break;
    }
    EXPECT_EQ(st, VEXL_ERR_CORRUPT);
    EXPECT_EQ(total, std::uint64_t(c.repeatAt) * cluster);
    m.Shell().CloseFile(h);
}

INSTANTIATE_TEST_SUITE_P(Loops, FatRunawayRead,
                         ::testing::Values(LoopCase{"fat16_last_to_first", 0x20, false, 2, 0, 3},
                                           LoopCase{"fat32_last_to_first", 0x40, false, 2, 0, 3},
                                           LoopCase{"fat32_entered_midway", 0x40, true, 60, 30, 61},
                                           LoopCase{"fat16_own_cluster", 0x20, true, 40, 40, 41},
                                           LoopCase{"fat32_last_two", 0x40, true, 97, 96, 98}),
                         [](const auto& info) { return std::string(info.param.name); });

// A directory holds at most 65536 entries: the next name answers that the directory is full.
TEST(FatFullDirectory, AnswersDirFull) {
    vexlkit::MemoryDevice dev(40 * kMiB);
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings s;
    vexlkit::FixedClock c;
    ASSERT_EQ(fattest::Format(&dev, &mem, &s, &c, 0x40, 512), VEXL_SUCCESS);
    Mounted m;
    ASSERT_EQ(m.Mount(dev, 0x70), VEXL_SUCCESS);
    ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/full"), VEXL_SUCCESS);
    FsDir* dir = nullptr;
    ASSERT_EQ(m.Root()->OpenSubdir(VEXL_NAME_8BIT, "full", 4, &dir), VEXL_SUCCESS);
    char name[16];
    // "." and ".." take two of the entries.
    for (std::uint32_t i = 0; i < 65534; ++i) {
        std::snprintf(name, sizeof name, "F%07X", i);
        ASSERT_EQ(dir->CreateFile(VEXL_NAME_8BIT, name, 8, nullptr), VEXL_SUCCESS) << i;
    }
    EXPECT_EQ(dir->CreateFile(VEXL_NAME_8BIT, "LAST", 4, nullptr), VEXL_ERR_DIR_FULL);
    EXPECT_EQ(dir->CreateSubdir(VEXL_NAME_8BIT, "LASTDIR", 7, nullptr), VEXL_ERR_DIR_FULL);
    m.Root()->CloseSubdir(dir);
    EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
}

}  // namespace
