// Damaged volumes take no change: a bitmap that shows a live file's blocks free, a catalog leaf out of
// key order, an extent past the end of the volume and a leaf chain that loops are found before the
// first change of a mount; the change answers VEXL_ERR_CORRUPT, the primary header says the volume
// needs checking, and nothing else on the disk changes (not the alternate header, not a count). Listings over a looping
// chain say so too, and a header with an absurd block size is refused before anything of that size is allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hfs.h"
#include "hfs_check.h"
#include "hfs_fixtures.h"
#include "vexlkit/Kit.h"

namespace {

using Mounted = vexlkit::MountedVolume;
using Bytes = std::vector<std::uint8_t>;
using hfsfixture::Blank;
using hfsfixture::Catalog;
using hfsfixture::CatalogOf;
using hfsfixture::Image;
using hfsfixture::LastChildPointer;
using hfsfixture::NodeAt;
using hfsfixture::TotalNodes;
using namespace Vexl::hfs;

constexpr int kNames = 60;

std::string LongName(int i) { return "name-" + std::to_string(i) + std::string(50, 'n'); }

// Files written by the driver, with names enough for a catalog of several leaves.
Bytes MakePopulated(bool journal) {
    Mounted m;
    EXPECT_EQ(m.MountBytes(Blank({false, journal, ""}, 4u << 20), VEXL_FS_HFS), VEXL_SUCCESS);
    EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
    EXPECT_EQ(m.WriteFile("/keep.bin", vexlkit::Pattern(10000, 1)), VEXL_SUCCESS);
    EXPECT_EQ(m.WriteFile("/d/inner.bin", vexlkit::Pattern(5000, 2)), VEXL_SUCCESS);
    for (int i = 0; i < kNames; ++i) EXPECT_EQ(m.WriteFile("/" + LongName(i), "x"), VEXL_SUCCESS);
    EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    return Image(m);
}

const Bytes& Populated(bool journal = false) {
    static const Bytes plain = MakePopulated(false);
    if (!journal) return plain;
    static const Bytes journaled = MakePopulated(true);
    return journaled;
}

std::size_t RecordOf(const Bytes& v, const std::string& name) {
    std::u16string wide(name.begin(), name.end());
    return hfsfixture::FindRecord(v, hfsfixture::CatalogKey(2, wide));
}

struct Damage {
    const char* name;
    void (*apply)(Bytes& v);
};

const Damage kDamages[] = {
    // One sector of the allocation file zeroed: /keep.bin's blocks show free.
    {"bitmap_sector_zeroed",
     [](Bytes& v) {
         const std::size_t record = RecordOf(v, "keep.bin");
         const std::uint32_t first = hfscheck::B32(v.data() + record + kCrDataFork + kForkExtents);
         const std::size_t bitmap = static_cast<std::size_t>(hfscheck::B32(v.data() + 1024 + kVhAllocationFork + 16)) * 4096;
         std::fill_n(v.begin() + static_cast<std::ptrdiff_t>(bitmap + ((first / 8) & ~511u)), 512, 0);
     }},
    // One byte of a catalog key flipped: "name-10..." reads "zame-10..." and the leaf is out of order.
    {"catalog_key_flipped",
     [](Bytes& v) {
         const std::size_t record = RecordOf(v, LongName(10));
         const std::size_t key = record - (8 + 2 * LongName(10).size());
         v[key + 8 + 1] ^= 0x14;
     }},
    {"extent_past_the_end",
     [](Bytes& v) {
         const std::size_t record = RecordOf(v, "keep.bin");
         const std::uint32_t total = hfscheck::B32(v.data() + 1024 + kVhTotalBlocks);
         hfsgen::detail::Be32(v, record + kCrDataFork + kForkExtents, total + 10);
     }},
    {"leaf_links_to_itself",
     [](Bytes& v) {
         const Catalog c = CatalogOf(v);
         hfsgen::detail::Be32(v, NodeAt(v, c.firstLeaf) + kNdForward, c.firstLeaf);
     }},
    {"last_leaf_links_to_the_first",
     [](Bytes& v) {
         const Catalog c = CatalogOf(v);
         hfsgen::detail::Be32(v, NodeAt(v, c.lastLeaf) + kNdForward, c.firstLeaf);
     }},
    // The image cut short by its last quarter (the alternate header with it).
    {"cut_short", [](Bytes& v) { v.resize(v.size() / 4 * 3); }},
    // The primary header's startup fork names blocks past the end; the alternate header is intact.
    {"primary_header_fork_past_the_end",
     [](Bytes& v) {
         const std::uint32_t total = hfscheck::B32(v.data() + 1024 + kVhTotalBlocks);
         hfsgen::detail::Be32(v, 1024 + kVhStartupFork + kForkExtents, total + 10);
         hfsgen::detail::Be32(v, 1024 + kVhStartupFork + kForkExtents + 4, 1);
     }},
};

struct Change {
    const char* name;
    VexlStatus (*run)(Mounted& m);
};

const Change kChanges[] = {
    {"put", [](Mounted& m) { return m.WriteFile("/new.bin", vexlkit::Pattern(40000, 3)); }},
    {"mkdir", [](Mounted& m) { return m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/newdir"); }},
    {"rename", [](Mounted& m) { return m.Shell().Rename(VEXL_NAME_8BIT, "/d/inner.bin", "/inner.bin"); }},
};

// The bytes that differ outside the primary header's marks: its attributes, the version that last
// mounted it, its modification date and its write count. The alternate header, the block and file
// counts and everything else stay.
std::size_t ChangedBesideTheMark(const Bytes& a, const Bytes& b) {
    std::size_t changed = a.size() != b.size() ? 1 : 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const std::size_t at = i - 1024;
        const bool mark = i >= 1024 && (at - kVhAttributes < 8 || at - kVhModifyDate < 4 || at - kVhWriteCount < 4);
        if (a[i] != b[i] && !mark) ++changed;
    }
    return changed;
}

class HfsDamage : public ::testing::TestWithParam<std::tuple<Damage, Change>> {};

TEST_P(HfsDamage, TheChangeIsRefusedAndOnlyTheHeaderIsWritten) {
    const auto& [damage, change] = GetParam();
    Bytes damaged = Populated();
    ASSERT_NE(RecordOf(damaged, "keep.bin"), 0u);
    damage.apply(damaged);
    Mounted m;
    m.SetEndChecks(false, true);
    ASSERT_EQ(m.MountBytes(damaged, VEXL_FS_HFS), VEXL_SUCCESS);
    EXPECT_EQ(change.run(m), VEXL_ERR_CORRUPT);
    auto* v = static_cast<HfsVolume*>(m.Volume());
    EXPECT_TRUE(v->IsDamaged());
    EXPECT_NE(v->Damage(), nullptr);
    // Every later change is refused alike.
    EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/later"), VEXL_ERR_CORRUPT);
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    const Bytes after = Image(m);
    EXPECT_EQ(ChangedBesideTheMark(damaged, after), 0u);
    const std::uint32_t attributes = hfscheck::B32(after.data() + 1024 + kVhAttributes);
    EXPECT_NE(attributes & kAttrInconsistent, 0u);
    EXPECT_EQ(attributes & kAttrUnmounted, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HfsDamage, ::testing::Combine(::testing::ValuesIn(kDamages), ::testing::ValuesIn(kChanges)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The undamaged volume takes the same changes, and the check leaves it well formed.
TEST(HfsDamage, AnUndamagedVolumeTakesTheChanges) {
    Mounted m;
    ASSERT_EQ(m.MountBytes(Populated(), VEXL_FS_HFS), VEXL_SUCCESS);
    for (const Change& c : kChanges) EXPECT_EQ(c.run(m), VEXL_SUCCESS) << c.name;
    EXPECT_FALSE(static_cast<HfsVolume*>(m.Volume())->IsDamaged());
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    EXPECT_EQ(hfscheck::Check(Image(m)), "");
    EXPECT_EQ(hfscheck::B32(Image(m).data() + 1024 + kVhAttributes) & kAttrInconsistent, 0u);
}

// A listing that runs into a leaf linking to itself reports the damage instead of ending early as if
// the folder were complete.
TEST(HfsDamage, ListingALoopingChainIsCorrupt) {
    Bytes damaged = Populated();
    kDamages[3].apply(damaged);
    Mounted m;
    m.SetEndChecks(false, true);
    ASSERT_EQ(m.MountBytes(damaged, VEXL_FS_HFS), VEXL_SUCCESS);
    std::vector<vexlkit::ListedEntry> entries;
    EXPECT_EQ(m.List("/", &entries), VEXL_ERR_CORRUPT) << entries.size() << " entries listed";
    EXPECT_LT(entries.size(), static_cast<std::size_t>(kNames));
}

// A block count of nearly 2^32 (with an allocation file as long as it needs) sizes no map past the
// device: the mount reads, and the first change is refused, in memory blocks of at most 1 MiB.
TEST(HfsDamage, ABlockCountPastTheDeviceSizesNothing) {
    Bytes bytes = Populated();
    hfsgen::detail::Be32(bytes, 1024 + kVhTotalBlocks, 0xFFFFFFF0u);
    hfsgen::detail::Be32(bytes, 1024 + kVhAllocationFork + 4, 0x20000000u);  // logical size, low word
    Mounted m;
    m.SetEndChecks(false, true);
    m.Memory().SetMaxBlock(1u << 20);
    ASSERT_EQ(m.MountBytes(bytes, VEXL_FS_HFS), VEXL_SUCCESS);
    std::string data;
    EXPECT_EQ(m.ReadFile("/keep.bin", &data), VEXL_SUCCESS);
    EXPECT_TRUE(data == vexlkit::Pattern(10000, 1));
    EXPECT_EQ(m.WriteFile("/new.bin", "x"), VEXL_ERR_CORRUPT);
    EXPECT_EQ(m.Memory().FailedAllocations(), 0u);
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    EXPECT_EQ(ChangedBesideTheMark(bytes, Image(m)), 0u);
}

// /d's thread record no longer says "folder thread": a move into /d and a removal from it, which end
// by counting /d's entries again through that thread, find the damage before their first write and
// are refused whole, writing only the mark; the files stay where they were.
TEST(HfsDamage, AChangeWhoseFolderThreadIsDamagedIsRefusedWhole) {
    Bytes damaged = Populated();
    const std::size_t folder = RecordOf(damaged, "d");
    ASSERT_NE(folder, 0u);
    const std::uint32_t cnid = hfscheck::B32(damaged.data() + folder + kCrCnid);
    const std::size_t thread = hfsfixture::FindThread(damaged, cnid);
    ASSERT_NE(thread, 0u);
    hfsgen::detail::Be16(damaged, thread, kRecFileThread);
    for (const bool move : {true, false}) {
        Mounted m;
        m.SetEndChecks(false, true);
        ASSERT_EQ(m.MountBytes(damaged, VEXL_FS_HFS), VEXL_SUCCESS);
        EXPECT_EQ(move ? m.Shell().Rename(VEXL_NAME_8BIT, "/keep.bin", "/d/keep.bin")
                       : m.Shell().DeleteFile(VEXL_NAME_8BIT, "/d/inner.bin"),
                  VEXL_ERR_CORRUPT)
            << move;
        EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/later"), VEXL_ERR_CORRUPT);
        std::string data;
        EXPECT_EQ(m.ReadFile("/keep.bin", &data), VEXL_SUCCESS);
        EXPECT_TRUE(data == vexlkit::Pattern(10000, 1));
        EXPECT_EQ(m.ReadFile("/d/inner.bin", &data), VEXL_SUCCESS);
        EXPECT_TRUE(data == vexlkit::Pattern(5000, 2));
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
        EXPECT_EQ(ChangedBesideTheMark(damaged, Image(m)), 0u) << move;
    }
}

// A block size of 2 GiB (or anything past the bound, or larger than the device) is refused at once.
TEST(HfsDamage, AbsurdBlockSizesAreRefusedBeforeAnyAllocation) {
    for (std::uint32_t size : {0x80000000u, 2u << 20, 32u << 20}) {
        Bytes bytes = Blank({false, false, ""});
        hfsgen::detail::Be32(bytes, 1024 + kVhBlockSize, size);
        Mounted m;
        m.Memory().SetMaxBlock(1u << 20);
        EXPECT_EQ(m.MountBytes(bytes, VEXL_FS_HFS), VEXL_ERR_UNRECOGNIZED_FS) << size;
        EXPECT_EQ(m.Memory().FailedAllocations(), 0u) << size;
    }
}

}  // namespace

namespace {

// ---- damage a change would meet halfway: B-tree nodes (the index above the leaves, the header
// node, the map) and records ----

const Damage kNodeDamages[] = {
    {"index_child_past_the_tree", [](Bytes& v) { hfsgen::detail::Be32(v, LastChildPointer(v), TotalNodes(v) + 5); }},
    // The last node of the tree file is free (zeroed).
    {"index_child_to_a_free_node", [](Bytes& v) { hfsgen::detail::Be32(v, LastChildPointer(v), TotalNodes(v) - 1); }},
    {"index_child_to_the_first_leaf",
     [](Bytes& v) { hfsgen::detail::Be32(v, LastChildPointer(v), CatalogOf(v).firstLeaf); }},
    {"header_node_kind_leaf", [](Bytes& v) { v[CatalogOf(v).start + kNdKind] = 0xFF; }},
    {"header_node_kind_index", [](Bytes& v) { v[CatalogOf(v).start + kNdKind] = 0; }},
    // The map record's offset moved into the user record.
    {"header_node_map_offset",
     [](Bytes& v) {
         const Catalog c = CatalogOf(v);
         const std::size_t at = c.start + c.nodeSize - 6;
         hfsgen::detail::Be16(v, at, static_cast<std::uint16_t>(hfscheck::B16(v.data() + at) - 64));
     }},
    // The last leaf's backward link names the first leaf: an emptied last leaf would rewrite it.
    {"leaf_backward_link",
     [](Bytes& v) {
         const Catalog c = CatalogOf(v);
         hfsgen::detail::Be32(v, NodeAt(v, c.lastLeaf) + kNdBackward, c.firstLeaf);
     }},
    // The map shows the last leaf free: the next node given out would be written over it.
    {"map_bit_of_a_live_leaf_clear",
     [](Bytes& v) {
         const Catalog c = CatalogOf(v);
         const std::size_t map = c.start + hfscheck::B16(v.data() + c.start + c.nodeSize - 6);
         v[map + c.lastLeaf / 8] = static_cast<std::uint8_t>(v[map + c.lastLeaf / 8] & ~(0x80 >> (c.lastLeaf % 8)));
     }},
};

// Damage a change meets only after its first write unless it looks first.
const Damage kRecordDamages[] = {
    // /keep.bin's resource fork claims a block no extent names: an rm empties the data fork first.
    {"fork_blocks_without_extents",
     [](Bytes& v) { hfsgen::detail::Be32(v, RecordOf(v, "keep.bin") + kCrResourceFork + kForkTotalBlocks, 1); }},
    // /d's thread names the root's parent as /d's parent: /d's record cannot be found through it,
    // and a removal inside /d ends by rewriting that record.
    {"folder_thread_names_another_parent",
     [](Bytes& v) {
         const std::uint32_t cnid = hfscheck::B32(v.data() + RecordOf(v, "d") + kCrCnid);
         const std::size_t thread = hfsfixture::FindThread(v, cnid);
         if (thread != 0) hfsgen::detail::Be32(v, thread + 4, kCnidRootParent);
     }},
    // The next catalog id names a folder in use: a new entry's thread would meet that folder's.
    {"next_catalog_id_in_use",
     [](Bytes& v) {
         hfsgen::detail::Be32(v, 1024 + kVhNextCatalogId, hfscheck::B32(v.data() + RecordOf(v, "d") + kCrCnid));
     }},
};

const Change kRefusedChanges[] = {
    {"rm", [](Mounted& m) { return m.Shell().DeleteFile(VEXL_NAME_8BIT, "/keep.bin"); }},
    {"mkdir", [](Mounted& m) { return m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/newdir"); }},
    {"put", [](Mounted& m) { return m.WriteFile("/new.bin", vexlkit::Pattern(40000, 3)); }},
    {"mv", [](Mounted& m) { return m.Shell().Rename(VEXL_NAME_8BIT, "/d/inner.bin", "/inner.bin"); }},
};

bool Inconsistent(const Bytes& v) { return (hfscheck::B32(v.data() + 1024 + kVhAttributes) & kAttrInconsistent) != 0; }

class HfsRefusal : public ::testing::TestWithParam<std::tuple<Damage, Change, bool>> {};

// The change is refused before its first write: the device sees one write, the primary header's
// sector with the mark. The next mount takes no write unless asked to write an unclean volume, and
// then the check refuses the change again.
TEST_P(HfsRefusal, TheRefusalWritesOnlyTheMark) {
    const auto& [damage, change, journal] = GetParam();
    Bytes damaged = Populated(journal);
    ASSERT_GE(hfscheck::B16(damaged.data() + CatalogOf(damaged).start + kNodeDescriptorSize + kBthDepth), 2u);
    damage.apply(damaged);
    vexlkit::MemoryDevice disk(0);
    disk.Bytes() = damaged;
    Bytes after;
    {
        vexlkit::RecordingDevice device(disk);
        Mounted m;
        m.SetEndChecks(false, true);
        ASSERT_EQ(m.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
        // The mount itself marks the volume in use (one header write): only what follows counts.
        const std::size_t before = device.WriteLog().size();
        EXPECT_EQ(change.run(m), VEXL_ERR_CORRUPT);
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
        for (std::size_t i = before; i < device.WriteLog().size(); ++i) {
            const vexlkit::RecordedWrite& w = device.WriteLog()[i];
            EXPECT_TRUE(w.offset == 1024 && w.bytes.size() == 512)
                << "write " << i << " at byte " << w.offset << ", " << w.bytes.size() << " bytes";
        }
        after = disk.Bytes();
    }
    EXPECT_EQ(ChangedBesideTheMark(damaged, after), 0u);
    EXPECT_TRUE(Inconsistent(after));
    {
        Mounted m;
        ASSERT_EQ(m.MountBytes(after, VEXL_FS_HFS), VEXL_SUCCESS);
        EXPECT_EQ(change.run(m), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(m.WriteFile("/later.bin", "x"), VEXL_ERR_READ_ONLY);
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
        EXPECT_TRUE(Image(m) == after) << "a read-only mount wrote";
    }
    {
        Mounted m;
        m.SetEndChecks(false, true);
        ASSERT_EQ(m.MountBytes(after, VEXL_FS_HFS, VEXL_MOUNT_WRITE_UNCLEAN), VEXL_SUCCESS);
        EXPECT_EQ(change.run(m), VEXL_ERR_CORRUPT);
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
        EXPECT_EQ(ChangedBesideTheMark(damaged, Image(m)), 0u);
    }
}

std::string RefusalName(const ::testing::TestParamInfo<std::tuple<Damage, Change, bool>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Nodes, HfsRefusal,
                         ::testing::Combine(::testing::ValuesIn(kNodeDamages), ::testing::ValuesIn(kRefusedChanges),
                                            ::testing::Values(false)),
                         RefusalName);
INSTANTIATE_TEST_SUITE_P(Records, HfsRefusal,
                         ::testing::Combine(::testing::ValuesIn(kRecordDamages), ::testing::ValuesIn(kRefusedChanges),
                                            ::testing::Values(false)),
                         RefusalName);
// On a journaled volume the refused change's transaction is dropped and the mark goes around it.
INSTANTIATE_TEST_SUITE_P(Journaled, HfsRefusal,
                         ::testing::Combine(::testing::ValuesIn(kNodeDamages),
                                            ::testing::ValuesIn(kRefusedChanges, kRefusedChanges + 2),
                                            ::testing::Values(true)),
                         RefusalName);

// A volume that carries the mark but is sound (a checker would clear it): writes answer
// VEXL_ERR_READ_ONLY and leave it as it is, unless the mount asks to write an unclean volume; then
// they are carried out and the mark stays.
TEST(HfsRefusal, TheMarkMountsReadOnlyUnlessAsked) {
    Bytes marked = Populated();
    hfsgen::detail::Be32(marked, 1024 + kVhAttributes,
                         hfscheck::B32(marked.data() + 1024 + kVhAttributes) | kAttrInconsistent);
    {
        Mounted m;
        ASSERT_EQ(m.MountBytes(marked, VEXL_FS_HFS), VEXL_SUCCESS);
        std::uint32_t state = 0;
        ASSERT_EQ(
            m.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, nullptr, 0, &state, nullptr),
            VEXL_SUCCESS);
        EXPECT_EQ(state, 1u);
        for (const Change& c : kRefusedChanges) EXPECT_EQ(c.run(m), VEXL_ERR_READ_ONLY) << c.name;
        std::string data;
        EXPECT_EQ(m.ReadFile("/keep.bin", &data), VEXL_SUCCESS);
        EXPECT_TRUE(data == vexlkit::Pattern(10000, 1));
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
        EXPECT_TRUE(Image(m) == marked) << "a read-only mount wrote";
    }
    Mounted m;
    ASSERT_EQ(m.MountBytes(marked, VEXL_FS_HFS, VEXL_MOUNT_WRITE_UNCLEAN), VEXL_SUCCESS);
    for (const Change& c : kRefusedChanges) EXPECT_EQ(c.run(m), VEXL_SUCCESS) << c.name;
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    const Bytes after = Image(m);
    EXPECT_TRUE(Inconsistent(after));
    EXPECT_EQ(hfscheck::Check(after), "");
}

}  // namespace
