// Writes on volumes that are already damaged: a bitmap that shows free what the metadata names (the
// inode table, a live file's blocks, live inodes) is found before anything is handed out; the write is
// refused and the volume records errors so that e2fsck looks at it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

using vexlkit::Pattern;

// An ext2 image of 1 KiB blocks made by mke2fs holding /f0 .. /f<count-1> of size + i bytes each.
std::string MakeImage(const vexlkit::TempDir& tmp, int count, std::size_t size, const char* bytes) {
    for (int i = 0; i < count; ++i) vexlkit::WriteHostFile(tmp / ("src/f" + std::to_string(i)), Pattern(size + i, i));
    const std::string img = tmp / "disk.img";
    EXPECT_EQ(vexlkit::RunProgram({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-E", "root_owner=0:0", "-d",
                                   tmp / "src", img, bytes}),
              0);
    return img;
}

void ExpectFiles(const std::string& img, int count, std::size_t size, const std::string& newPath, std::size_t newSize) {
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(vexlkit::Run({"debugfs", "-R", "cat /f" + std::to_string(i), img}).out, Pattern(size + i, i)) << i;
    EXPECT_EQ(vexlkit::Run({"debugfs", "-R", "cat " + newPath, img}).out, Pattern(newSize, 77));
}

// The damage is on record (the errors state); answers what e2fsck -fy said, after which e2fsck -fn
// finds the image clean.
std::string RecordedAndRepaired(const std::string& img) {
    const std::string bytes = vexlkit::Slurp(img);
    EXPECT_GE(bytes.size(), 2048u);
    if (bytes.size() >= 2048) {
        EXPECT_NE(Vexl::LoadLe16(bytes.data() + 1024 + 58) & 2, 0);
    }
    vexlkit::RunOptions merged;
    merged.mergeErrors = true;
    const vexlkit::RunResult fix = vexlkit::Run({"e2fsck", "-fy", img}, merged);
    EXPECT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", img}));
    return fix.out;
}

// A number dumpe2fs prints for group 0 after key ("Block bitmap at ").
unsigned long GroupZeroField(const std::string& img, const std::string& key) {
    const std::string layout = vexlkit::Run({"dumpe2fs", img}).out;
    const std::size_t at = layout.find(key);
    EXPECT_NE(at, std::string::npos) << layout;
    return at == std::string::npos ? 0 : std::stoul(layout.substr(at + key.size()));
}

// The image holds what it held before but for its super block, which now records errors.
void ExpectOnlyErrorsState(const std::string& img, const std::string& before) {
    std::string after = vexlkit::Slurp(img);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_NE(Vexl::LoadLe16(after.data() + 1024 + 58) & 2, 0) << "no errors state";
    after.replace(1024, 1024, before, 1024, 1024);
    EXPECT_TRUE(after == before) << "more than the super block was written";
}

bool Debugfs(const std::string& img, const std::string& command) {
    return vexlkit::Run({"debugfs", "-w", "-R", command, img}).code == 0;
}

// One way a bitmap comes to disagree with what the metadata names: applied to an image of /f0../f5.
struct Damage {
    const char* name;
    bool (*apply)(const std::string& img);
};

const Damage kDamages[] = {
    // the inode table of group 0 shown free
    {"InodeTableFree",
     [](const std::string& img) {
         const std::string layout = vexlkit::Run({"dumpe2fs", img}).out;
         const std::size_t at = layout.find("Inode table at ");
         if (at == std::string::npos) return false;
         const unsigned long first = std::stoul(layout.substr(at + 15));
         const unsigned long last = std::stoul(layout.substr(layout.find('-', at + 15) + 1));
         return Debugfs(img, "freeb " + std::to_string(first) + " " + std::to_string(last - first + 1));
     }},
    // group 0's block bitmap block zeroed: every block, the files' too, shown free
    {"BlockBitmapZeroed",
     [](const std::string& img) {
         const unsigned long block = GroupZeroField(img, "Block bitmap at ");
         std::string bytes = vexlkit::Slurp(img);
         if (block == 0 || (block + 1) * 1024 > bytes.size()) return false;
         bytes.replace(block * 1024, 1024, std::string(1024, '\0'));
         return vexlkit::WriteHostFile(img, bytes);
     }},
    // the blocks of a live file shown free
    {"FileBlocksFree",
     [](const std::string& img) {
         std::istringstream list(vexlkit::Run({"debugfs", "-R", "blocks /f2", img}).out);
         int freed = 0;
         for (unsigned long b; list >> b; ++freed) {
             if (!Debugfs(img, "freeb " + std::to_string(b))) return false;
         }
         return freed > 0;
     }},
    // live inodes shown free
    {"LiveInodesFree",
     [](const std::string& img) {
         for (int i = 0; i < 6; ++i) {
             if (!Debugfs(img, "freei /f" + std::to_string(i))) return false;
         }
         return true;
     }},
};

class ExtDamagedBitmap : public ::testing::TestWithParam<Damage> {};

// Before it hands out a block or an inode the driver holds the bitmaps against the inodes: a write on
// a damaged volume answers VEXL_ERR_CORRUPT, writes nothing but the errors state into the super block,
// and every file keeps its bytes.
TEST_P(ExtDamagedBitmap, RefusesToAllocate) {
    VEXLKIT_SKIP_WITHOUT("mke2fs", "e2fsck", "debugfs", "dumpe2fs");
    vexlkit::TempDir tmp("extdamage");
    const std::string img = MakeImage(tmp, 6, 3000, "8M");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(GetParam().apply(img));
    const std::string before = vexlkit::Slurp(img);
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(img, VEXL_FS_EXT), VEXL_SUCCESS);
        EXPECT_EQ(m.WriteFile("/new.bin", Pattern(300 * 1024, 77)), VEXL_ERR_CORRUPT);
        EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/newdir"), VEXL_ERR_CORRUPT);
        // growing a file into new blocks is an allocation too
        EXPECT_EQ(m.WriteFile("/f1", Pattern(40000, 5)), VEXL_ERR_CORRUPT);
        std::string data;
        EXPECT_EQ(m.ReadFile("/f0", &data), VEXL_SUCCESS);
        EXPECT_EQ(data, Pattern(3000, 0));
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    ExpectOnlyErrorsState(img, before);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(vexlkit::Run({"debugfs", "-R", "cat /f" + std::to_string(i), img}).out, Pattern(3000 + i, i)) << i;
    // e2fsck mends the bitmaps alone: no file loses a block or an entry.
    const std::string fix = RecordedAndRepaired(img);
    EXPECT_EQ(fix.find("Multiply-claimed"), std::string::npos) << fix;
    EXPECT_EQ(fix.find("Entry '"), std::string::npos) << fix;
    EXPECT_EQ(fix.find("has illegal block"), std::string::npos) << fix;
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(vexlkit::Run({"debugfs", "-R", "cat /f" + std::to_string(i), img}).out, Pattern(3000 + i, i)) << i;
    // Once mended, the volume takes writes again.
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(img, VEXL_FS_EXT), VEXL_SUCCESS);
        EXPECT_EQ(m.WriteFile("/new.bin", Pattern(300 * 1024, 77)), VEXL_SUCCESS);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    ExpectFiles(img, 6, 3000, "/new.bin", 300 * 1024);
    EXPECT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", img}));
}

INSTANTIATE_TEST_SUITE_P(Damages, ExtDamagedBitmap, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// The same volume undamaged takes the same writes, and e2fsck finds nothing to mend.
TEST(ExtSoundBitmap, AllocatesOnASoundVolume) {
    VEXLKIT_SKIP_WITHOUT("mke2fs", "e2fsck", "debugfs");
    vexlkit::TempDir tmp("extsound");
    const std::string img = MakeImage(tmp, 6, 3000, "8M");
    ASSERT_FALSE(HasFailure());
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(img, VEXL_FS_EXT), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/newdir"), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/newdir/new.bin", Pattern(5000, 77)), VEXL_SUCCESS);
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    ExpectFiles(img, 6, 3000, "/newdir/new.bin", 5000);
    EXPECT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", img}));
}

// A size the inode's block map cannot address (12 direct, one-, two- and three-level indirect blocks of
// 256 pointers on 1 KiB blocks: 16,843,020 blocks) is damage, said at open instead of a read of zeros
// without end; the largest size the map reaches still opens.
class ExtSizeBeyondMap : public ::testing::TestWithParam<std::pair<unsigned long long, VexlStatus>> {};

TEST_P(ExtSizeBeyondMap, OpenSaysCorrupt) {
    VEXLKIT_SKIP_WITHOUT("mke2fs", "debugfs");
    vexlkit::TempDir tmp("extsize");
    const std::string img = MakeImage(tmp, 1, 3000, "8M");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(Debugfs(img, "sif /f0 size " + std::to_string(GetParam().first)));
    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountImage(img, VEXL_FS_EXT), VEXL_SUCCESS);
    VexlHandle h = 0;
    EXPECT_EQ(m.Shell().OpenFile(&h, VEXL_NAME_8BIT, "/f0", 0), GetParam().second);
    if (h != 0) {
        std::string head(3000, '\0');
        std::uint32_t got = 0;
        EXPECT_EQ(m.Shell().ReadFile(&got, head.data(), 3000, h), VEXL_SUCCESS);
        EXPECT_EQ(head, Pattern(3000, 0));
        EXPECT_EQ(m.Shell().CloseFile(h), VEXL_SUCCESS);
    }
    // Nor can a file be made that long.
    ASSERT_EQ(m.WriteFile("/grown", "x"), VEXL_SUCCESS);
    FsFile* grown = nullptr;
    ASSERT_EQ(m.Root()->OpenFile(VEXL_NAME_8BIT, "grown", 5, &grown), VEXL_SUCCESS);
    const std::uint64_t beyond = 16843020ull * 1024 + 1;
    EXPECT_EQ(grown->SetSize(&beyond, 0), VEXL_ERR_UNSUPPORTED);
    grown->Close();
    EXPECT_EQ(grown->Flush(1), VEXL_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ExtSizeBeyondMap,
                         ::testing::Values(std::make_pair(10995116277760ull, VEXL_ERR_CORRUPT),
                                           std::make_pair(16843020ull * 1024 + 1, VEXL_ERR_CORRUPT),
                                           std::make_pair(16843020ull * 1024, VEXL_SUCCESS)),
                         [](const auto& info) {
                             return info.param.second == VEXL_SUCCESS ? std::string("LargestMapped")
                                                                       : "Beyond" + std::to_string(info.index);
                         });

// A super block that says "not clean" (state 0) or "errors" (valid and errors, 3): the volume mounts
// read-only, nothing is written, unless the caller asks for writing.
class ExtUncleanState : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(ExtUncleanState, MountsReadOnlyUnlessAsked) {
    VEXLKIT_SKIP_WITHOUT("mke2fs");
    vexlkit::TempDir tmp("extunclean");
    const std::string img = MakeImage(tmp, 1, 5000, "8M");
    ASSERT_FALSE(HasFailure());
    std::string bytes = vexlkit::Slurp(img);
    ASSERT_GE(bytes.size(), 2048u);
    Vexl::StoreLe16(reinterpret_cast<std::uint8_t*>(bytes.data()) + 1024 + 58, GetParam());
    const std::vector<std::uint8_t> image(bytes.begin(), bytes.end());
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountBytes(image, VEXL_FS_EXT), VEXL_SUCCESS);
        EXPECT_EQ(m.WriteFile("/new.bin", Pattern(3000, 2)), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(m.WriteFile("/f0", Pattern(3000, 2)), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_ERR_READ_ONLY);
        std::string data;
        EXPECT_EQ(m.ReadFile("/f0", &data), VEXL_SUCCESS);
        EXPECT_EQ(data, Pattern(5000, 0));
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
        EXPECT_TRUE(m.OwnMemoryDevice()->Bytes() == image) << "a write reached the volume";
    }
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountBytes(image, VEXL_FS_EXT, VEXL_MOUNT_WRITE_UNCLEAN), VEXL_SUCCESS);
        EXPECT_EQ(m.WriteFile("/new.bin", Pattern(3000, 2)), VEXL_SUCCESS);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
        // Still not marked clean: only a checker may say so.
        EXPECT_NE(Vexl::LoadLe16(m.OwnMemoryDevice()->Bytes().data() + 1024 + 58), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(States, ExtUncleanState, ::testing::Values(std::uint16_t{0}, std::uint16_t{3}),
                         [](const auto& info) { return info.param == 0 ? std::string("NotClean") : std::string("Errors"); });

}  // namespace

namespace {

// Damage that no bitmap shows: entries that name an inode more often than its links say, or an inode
// that looks deleted, and a volume longer than its device. Each change that would build on it is
// refused with VEXL_ERR_CORRUPT before its first write: the errors state is all that reaches the disk.
struct NameDamage {
    const char* name;
    const char* size;  // of the image mke2fs makes (4 KiB blocks)
    bool (*apply)(const std::string& img);
    // The changes tried, each expected to be refused.
    void (*changes)(vexlkit::MountedVolume& m);
};

void PrintTo(const NameDamage& d, std::ostream* os) { *os << d.name; }

// Stores a 32-bit value at byte at of the super block.
bool PatchSuper(const std::string& img, std::size_t at, std::uint32_t value) {
    std::string bytes = vexlkit::Slurp(img);
    if (bytes.size() < 2048) return false;
    Vexl::StoreLe32(reinterpret_cast<std::uint8_t*>(&bytes[1024 + at]), value);
    return vexlkit::WriteHostFile(img, bytes);
}

// A put and an rm, refused without a block of more than 1 MiB (nothing the check of an 8 MB volume
// needs comes near it).
void RefusedInLittleMemory(vexlkit::MountedVolume& m) {
    m.Memory().SetMaxBlock(1 << 20);
    EXPECT_EQ(m.WriteFile("/new.bin", Pattern(20000, 77)), VEXL_ERR_CORRUPT);
    EXPECT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/f2"), VEXL_ERR_CORRUPT);
    m.Memory().SetMaxBlock(0);
}

const NameDamage kNameDamages[] = {
    // /twin is a second entry for /f0's inode, whose link count stays 1: removing either would free
    // the blocks the other still names
    {"CrossLinked", "8M", [](const std::string& img) { return Debugfs(img, "ln /f0 /twin"); },
     [](vexlkit::MountedVolume& m) {
         EXPECT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/twin"), VEXL_ERR_CORRUPT);
         EXPECT_EQ(m.WriteFile("/new.bin", Pattern(20000, 77)), VEXL_ERR_CORRUPT);
     }},
    // /f2 still named while its inode looks deleted (no links, a deletion time, its bit and blocks free)
    {"InodeStillNamed", "8M",
     [](const std::string& img) { return Debugfs(img, "kill_file /f2") && Debugfs(img, "sif /f2 links_count 0"); },
     [](vexlkit::MountedVolume& m) {
         EXPECT_EQ(m.WriteFile("/new.bin", Pattern(20000, 77)), VEXL_ERR_CORRUPT);
         EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/newdir"), VEXL_ERR_CORRUPT);
     }},
    // counts that would size the maps of the check far past what the device holds: a block count
    // of 2^28, an inode count of nearly 2^32
    {"HugeBlockCount", "8M", [](const std::string& img) { return PatchSuper(img, 4, 0x10000000u); },
     RefusedInLittleMemory},
    {"HugeInodeCount", "8M", [](const std::string& img) { return PatchSuper(img, 0, 0xFFFFFFF0u); },
     RefusedInLittleMemory},
    // /f2's block pointer names the root directory's first block (e2fsck: multiply-claimed): a rename
    // needs no block and no inode, yet rewrites that block, which /f2 would then read
    {"FileBlockInDirectory", "8M",
     [](const std::string& img) {
         const unsigned long root = std::stoul("0" + vexlkit::Run({"debugfs", "-R", "blocks /", img}).out);
         return root != 0 && Debugfs(img, "sif /f2 block[0] " + std::to_string(root));
     },
     [](vexlkit::MountedVolume& m) {
         EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/f3", "/f3.renamed"), VEXL_ERR_CORRUPT);
         EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/f4", "/lost+found/f4"), VEXL_ERR_CORRUPT);
     }},
    // the other way round: lost+found's first block is /f2's data
    {"DirectoryBlockInFile", "8M",
     [](const std::string& img) {
         const unsigned long data = std::stoul("0" + vexlkit::Run({"debugfs", "-R", "blocks /f2", img}).out);
         return data != 0 && Debugfs(img, "sif /lost+found block[0] " + std::to_string(data));
     },
     [](vexlkit::MountedVolume& m) {
         EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/f4", "/lost+found/f4"), VEXL_ERR_CORRUPT);
         EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/f3", "/f3.renamed"), VEXL_ERR_CORRUPT);
     }},
    // the image cut short at 2.9 MB of its 8
    {"CutShort", "8M", [](const std::string& img) { return ::truncate(img.c_str(), 2900000) == 0; },
     [](vexlkit::MountedVolume& m) {
         EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/f1", "/lost+found/f1"), VEXL_ERR_CORRUPT);
         EXPECT_EQ(m.WriteFile("/new.bin", Pattern(20000, 77)), VEXL_ERR_CORRUPT);
         EXPECT_EQ(m.WriteFile("/f3", Pattern(100, 7)), VEXL_ERR_CORRUPT);
         EXPECT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/f4"), VEXL_ERR_CORRUPT);
     }},
};

class ExtDamagedNames : public ::testing::TestWithParam<NameDamage> {};

TEST_P(ExtDamagedNames, RefusesEveryChange) {
    VEXLKIT_SKIP_WITHOUT("mke2fs", "debugfs");
    vexlkit::TempDir tmp("extnames");
    for (int i = 0; i < 6; ++i) vexlkit::WriteHostFile(tmp / ("src/f" + std::to_string(i)), Pattern(3000 + i, i));
    const std::string img = tmp / "disk.img";
    ASSERT_EQ(vexlkit::RunProgram({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "4096", "-E", "root_owner=0:0", "-d",
                                   tmp / "src", img, GetParam().size}),
              0);
    ASSERT_TRUE(GetParam().apply(img));
    const std::string before = vexlkit::Slurp(img);
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(img, VEXL_FS_EXT), VEXL_SUCCESS);
        GetParam().changes(m);
        for (int i : {0, 1, 3, 4, 5}) {
            std::string data;
            EXPECT_EQ(m.ReadFile("/f" + std::to_string(i), &data), VEXL_SUCCESS) << i;
            EXPECT_TRUE(data == Pattern(3000 + i, i)) << i;
        }
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    ExpectOnlyErrorsState(img, before);
}

INSTANTIATE_TEST_SUITE_P(Damages, ExtDamagedNames, ::testing::ValuesIn(kNameDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Free counts that say less than the bitmaps show (the super block's, a group's, or both): space is
// counted from the bitmaps, so the writes go through, and the counts written are the true ones, which
// e2fsck then finds right.
struct CountDamage {
    const char* name;
    const char* commands[2];  // debugfs -w requests (null: none)
};

void PrintTo(const CountDamage& d, std::ostream* os) { *os << d.name; }

class ExtDamagedFreeCount : public ::testing::TestWithParam<CountDamage> {};

TEST_P(ExtDamagedFreeCount, SpaceComesFromTheBitmaps) {
    VEXLKIT_SKIP_WITHOUT("mke2fs", "e2fsck", "debugfs");
    vexlkit::TempDir tmp("extcounts");
    const std::string img = MakeImage(tmp, 6, 3000, "8M");
    ASSERT_FALSE(HasFailure());
    for (const char* command : GetParam().commands) {
        if (command != nullptr) ASSERT_TRUE(Debugfs(img, command)) << command;
    }
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(img, VEXL_FS_EXT), VEXL_SUCCESS);
        EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/newdir"), VEXL_SUCCESS);
        EXPECT_EQ(m.WriteFile("/newdir/new.bin", Pattern(300 * 1024, 77)), VEXL_SUCCESS);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    ExpectFiles(img, 6, 3000, "/newdir/new.bin", 300 * 1024);
    EXPECT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", img}));
}

INSTANTIATE_TEST_SUITE_P(Counts, ExtDamagedFreeCount,
                         ::testing::Values(CountDamage{"SuperOne", {"ssv free_blocks_count 1", nullptr}},
                                           CountDamage{"SuperTen", {"ssv free_blocks_count 10", nullptr}},
                                           CountDamage{"GroupOne", {"set_bg 0 free_blocks_count 1", nullptr}},
                                           CountDamage{"BothTen",
                                                       {"ssv free_blocks_count 10", "set_bg 0 free_blocks_count 10"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A volume with no block left: mkdir and vexltool's put answer VEXL_ERR_NO_SPACE and write nothing at
// all (no inode taken and given back, no entry added and removed); a name that needs no block still
// goes in.
TEST(ExtNoSpace, RefusalWritesNothing) {
    VEXLKIT_SKIP_WITHOUT("mke2fs", "e2fsck", "debugfs");
    const std::string vexltool = vexlkit::BuiltProgram("vexltool");
    if (vexltool.empty()) GTEST_SKIP() << "vexltool not built";
    vexlkit::TempDir tmp("extnospace");
    vexlkit::WriteHostFile(tmp / "src/f0", Pattern(3000, 0));
    const std::string img = tmp / "disk.img";
    ASSERT_EQ(vexlkit::RunProgram({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-m", "0", "-E", "root_owner=0:0",
                                   "-d", tmp / "src", img, "4M"}),
              0);
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(img, VEXL_FS_EXT), VEXL_SUCCESS);
        VexlHandle h = 0;
        ASSERT_EQ(m.Shell().OpenFile(&h, VEXL_NAME_8BIT, "/filler", VEXL_OPEN_CREATE), VEXL_SUCCESS);
        const std::string chunk = Pattern(1 << 20, 11);
        VexlStatus st = VEXL_SUCCESS;
        std::uint32_t done = 0;
        for (int i = 0; i < 8 && st == VEXL_SUCCESS; ++i) st = m.Shell().WriteFile(&done, chunk.data(), 1 << 20, h);
        EXPECT_EQ(st, VEXL_ERR_NO_SPACE);
        m.Shell().CloseFile(h);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    ASSERT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", img}));
    const std::string before = vexlkit::Slurp(img);
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(img, VEXL_FS_EXT), VEXL_SUCCESS);
        EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/newdir"), VEXL_ERR_NO_SPACE);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    EXPECT_TRUE(vexlkit::Slurp(img) == before) << "a refused mkdir wrote";
    vexlkit::WriteHostFile(tmp / "new.bin", Pattern(20000, 5));
    const vexlkit::RunResult put = vexlkit::Run({vexltool, img, "put", tmp / "new.bin", "/new.bin"});
    EXPECT_EQ(put.code, 1);
    EXPECT_NE(put.err.find("VEXL_ERR_NO_SPACE"), std::string::npos) << put.err;
    EXPECT_TRUE(vexlkit::Slurp(img) == before) << "a refused put wrote";
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(img, VEXL_FS_EXT), VEXL_SUCCESS);
        EXPECT_EQ(m.WriteFile("/empty", ""), VEXL_SUCCESS);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"e2fsck", "-fn", img}));
    EXPECT_EQ(vexlkit::Run({"debugfs", "-R", "cat /f0", img}).out, Pattern(3000, 0));
}

}  // namespace
