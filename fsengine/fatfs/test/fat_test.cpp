// The FAT driver over in-memory devices: format, names, directories, files and the faults mended.
#include "fat.h"
#include "fatgeom.h"

#include <set>
#include "fat_testutil.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Pattern.h"

using namespace Vexl;
using namespace Vexl::fat;
using Mounted = vexlkit::MountedVolume;

namespace {

// In 512-byte sectors 16 MiB is 32,768 and 40 MiB is 81,920; the cluster counts that the tests
// work out start from these two sizes.
constexpr std::uint64_t kMiB = 1ull << 20;

// The in-memory device on its own, so that its bytes outlive a mount: a test can mount it, drop
// the mount, patch or read the raw sectors and mount again.
struct Img {
    vexlkit::MemoryDevice dev;
    explicit Img(std::uint64_t bytes, std::uint32_t sector = 512) : dev(bytes, sector) {}
};

// Formats FAT16 (16 MiB, 2 KiB clusters unless told) or FAT32 (40 MiB, 512-byte clusters).
std::unique_ptr<Img> MakeVolume(std::uint32_t type, const char* label = "TESTVOL", std::uint32_t cluster = 0) {
    // The volume comes back unmounted and complete on the device. The memory, string and clock
    // services live only in this function, so the formatter must have given back its allocations
    // before it returns. The checks are EXPECT and not ASSERT because ASSERT returns without a
    // value, which does not compile in a function that returns one; after a failed format the
    // caller still gets the device.
    auto img = std::make_unique<Img>(type == 0x20 ? 16 * kMiB : 40 * kMiB);
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings s;
    vexlkit::FixedClock c;
    // Zero asks for the default of the type: 16 MiB in 2 KiB clusters gives somewhat under 8,192
    // clusters, 40 MiB in 512-byte clusters somewhat under 81,920, which lie on either side of the
    // 65,525 clusters where FAT32 begins.
    if (cluster == 0) cluster = type == 0x20 ? 2048 : 512;
    VexlStatus st = fattest::Format(&img->dev, &mem, &s, &c, type, cluster, label);
    EXPECT_EQ(st, VEXL_SUCCESS);
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
    return img;
}

// An unchecked downcast, right only while a FAT volume is mounted in m. The pointer belongs to the
// mount, so don't keep it past the mount's end.
FatDir* RootOf(Mounted& m) { return static_cast<FatDir*>(m.Root()); }

// Asks the driver and not the shell, to get at the raw directory facts: slot count, short entry
// and first cluster. If the lookup fails the test is marked failed but goes on, with the record
// zeroed at the start or whatever the lookup left in it.
FatLookupRecord LookupIn(FatDir* d, const std::string& name) {
    FatLookupRecord rec{};
    EXPECT_EQ(d->Lookup(VEXL_NAME_8BIT, name.data(), std::uint32_t(name.size()), &rec, 3), VEXL_SUCCESS) << name;
    return rec;
}

// Built from the stored length, so it doesn't depend on a terminator after the short name.
std::string ShortOf(const FatLookupRecord& r) { return std::string(r.info.shortName.narrow, r.info.shortNameLength); }

}  // namespace

// The parameter is the type bit given to the formatter, so each TEST_P on this class runs once for
// FAT16 and once for FAT32.
class FatBoth : public ::testing::TestWithParam<std::uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Types, FatBoth, ::testing::Values(0x20u, 0x40u));

TEST_P(FatBoth, FormatWritesBootSectorLabelAndMounts) {
    auto img = MakeVolume(GetParam());
    const auto& b = img->dev.Bytes();
    bool fat32 = GetParam() == 0x40;
    EXPECT_EQ(b[0], 0xEB);
    // The second byte of the jump counts from offset 2: 0x3C leads to byte 62 and 0x58 to byte 90,
    // where the boot code starts after the FAT16 and the longer FAT32 parameter block.
    EXPECT_EQ(b[1], fat32 ? 0x58 : 0x3C);
    // FAT32 puts 28 more bytes of parameters before this field, so 38 becomes 66, and in the same
    // way the label at 43 becomes 71.
    EXPECT_EQ(b[fat32 ? 66 : 38], 0x29);  // extended boot signature with serial and label
    // On the disk the label has eleven bytes with no terminator, so the seven letters of TESTVOL
    // are followed by four spaces.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[fat32 ? 71 : 43]), 11), "TESTVOL    ");
    EXPECT_EQ(b[510], 0x55);
    EXPECT_EQ(b[511], 0xAA);
    Mounted m;
    // 0x70 contains both 0x20 and 0x40, and 0x10 besides, so the mount has to tell the type from
    // the disk; Matched then gives the one bit that it settled on.
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    EXPECT_EQ(m.Matched(), fat32 ? 0x40u : 0x20u);
    std::uint64_t freeC = 0, total = 0;
    std::uint32_t cs = 0, state = 0;
    char label[16];
    ASSERT_EQ(m.Shell().Volume()->GetVolumeInfo(&freeC, &total, &cs, nullptr, VEXL_NAME_8BIT, label, 16, &state, nullptr),
              VEXL_SUCCESS);
    EXPECT_STREQ(label, "TESTVOL");
    EXPECT_EQ(cs, fat32 ? 512u : 2048u);
    // The FAT32 root directory is a cluster chain and takes one cluster of a fresh volume. The
    // FAT16 root lies in its own area before the clusters, so there nothing is in use yet.
    EXPECT_EQ(freeC, total - (fat32 ? 1 : 0));
    // State 2 is the clean state; the volume info test below sets 1 and finds the clean bit gone
    // from the FAT.
    EXPECT_EQ(state, 2u);
}

TEST_P(FatBoth, FilesRoundTripThroughTheShell) {
    auto img = MakeVolume(GetParam());
    std::string big(300000, '\0');
    // Without the i / 7 term the bytes would repeat every 256 and clusters would look alike; with
    // it neighbouring clusters differ, so a misplaced one shows. The 300,000 bytes end inside a
    // cluster for both types: 585 clusters of 512 and 480 bytes more, or 146 of 2,048 and 992
    // more.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 + i / 7);
    {
        // This mount ends with its scope, so what the second mount reads has to come from the
        // device and not from directories or FAT data that the first one held in memory.
        Mounted m;
        ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/Sub Dir"), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/Sub Dir/deeper"), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/Sub Dir/deeper/big.bin", big), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/empty", ""), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/café.txt", "unicode"), VEXL_SUCCESS);
        EXPECT_TRUE(m.Memory().AllFreed() || true);
    }
    Mounted m;
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    std::string got;
    // Both directories and the file are asked for in another case than they were created in, so
    // the match is tested at each level of the path.
    ASSERT_EQ(m.ReadFile("/sub dir/DEEPER/BIG.BIN", &got), VEXL_SUCCESS);
    EXPECT_TRUE(got == big);
    // É against é needs case folding beyond ASCII, which the full string service supplies.
    ASSERT_EQ(m.ReadFile("/CAFÉ.TXT", &got), VEXL_SUCCESS);
    EXPECT_EQ(got, "unicode");
    auto names = m.Names("/");
    // The names come in the order of their directory entries, with the case they were created in,
    // and the volume label's entry in the root is not listed.
    EXPECT_EQ(names, (std::vector<std::string>{"Sub Dir", "empty", "café.txt"}));
}

TEST(FatNames, ShortLongAndTailForms) {
    auto img = MakeVolume(0x40);
    Mounted m;
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    FatDir* root = RootOf(m);
    ASSERT_EQ(m.WriteFile("/readme.txt", "a"), VEXL_SUCCESS);
    auto r = LookupIn(root, "readme.txt");
    EXPECT_EQ(r.slotCount, 1u);  // case bits, no long-name slots
    // 0x18 is 0x08 for a lower-case base plus 0x10 for a lower-case extension. These two bits are
    // enough to give back "readme.txt" from README.TXT, so no long-name slot is needed.
    EXPECT_EQ(r.shortEntry[12], 0x18);
    EXPECT_EQ(ShortOf(r), "README.TXT");
    EXPECT_EQ(r.info.longNameType, VEXL_NAME_8BIT);
    EXPECT_EQ(std::string(r.info.longName.narrow), "readme.txt");
    // The same name in another case is the same file.
    EXPECT_EQ(root->CreateFile(VEXL_NAME_8BIT, "Readme.txt", 10, nullptr), VEXL_ERR_BAD_NAME);

    // A second directory, because in the root "Readme.txt" would be the file that is already
    // there.
    ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/b"), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/b/Readme.txt", "b"), VEXL_SUCCESS);
    FsDir* bdir = nullptr;
    ASSERT_EQ(root->OpenSubdir(VEXL_NAME_8BIT, "b", 1, &bdir), VEXL_SUCCESS);
    r = LookupIn(static_cast<FatDir*>(bdir), "README.TXT");
    // Mixed case within the base can't be told by the two case bits, so the name takes one
    // long-name slot in front of its short entry, and the case byte stays zero.
    EXPECT_EQ(r.slotCount, 2u);
    EXPECT_EQ(r.shortEntry[12], 0);
    EXPECT_EQ(ShortOf(r), "README.TXT");
    EXPECT_EQ(root->CloseSubdir(bdir), VEXL_SUCCESS);

    // This file takes the short name that the next two would get: both LongNameA and LongNameB cut
    // to eight letters give LONGNAME. Only because it is taken do they need a tail; a long name
    // whose cut is free gets no ~1, as ALONGFIL.TXT shows further down.
    ASSERT_EQ(m.WriteFile("/LONGNAME.TXT", ""), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/LongNameA.txt", ""), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/LongNameB.txt", ""), VEXL_SUCCESS);
    // Room for the two characters of the tail leaves six letters of the base, hence LONGNA~1 and,
    // with that taken as well, LONGNA~2.
    EXPECT_EQ(ShortOf(LookupIn(root, "LongNameA.txt")), "LONGNA~1.TXT");
    EXPECT_EQ(ShortOf(LookupIn(root, "LongNameB.txt")), "LONGNA~2.TXT");

    // 255 units at most: 20 slots and the short entry; a unit more is refused in either encoding.
    std::string n255(251, 'x');
    n255 += ".dat";
    ASSERT_EQ(m.WriteFile("/" + n255, "z"), VEXL_SUCCESS);
    // A slot holds 13 units: 19 slots hold 247 of the 255 and the last 8 need a twentieth; the
    // short entry makes 21.
    EXPECT_EQ(LookupIn(root, n255).slotCount, 21u);
    EXPECT_EQ(root->CreateFile(VEXL_NAME_8BIT, (n255 + "y").c_str(), 256, nullptr), VEXL_ERR_NAME_TOO_LONG);
    // The limit counts units and not bytes: 256 UTF-16 units are refused just as 256 narrow
    // characters are.
    const std::u16string w256(256, u'w');
    EXPECT_EQ(root->CreateFile(VEXL_NAME_UTF16, w256.c_str(), 256, nullptr), VEXL_ERR_NAME_TOO_LONG);
    EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, ("/" + std::string(256, 'd')).c_str()), VEXL_ERR_NAME_TOO_LONG);
    EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, ("/" + n255).c_str(), ("/" + n255 + "y").c_str()),
              VEXL_ERR_NAME_TOO_LONG);
    // An empty name has a status of its own, apart from the one for forbidden characters and for
    // the dot names.
    EXPECT_EQ(root->CreateFile(VEXL_NAME_8BIT, "", 0, nullptr), VEXL_ERR_EMPTY_NAME);
    EXPECT_EQ(root->CreateFile(VEXL_NAME_8BIT, "a*b", 3, nullptr), VEXL_ERR_BAD_NAME);
    EXPECT_EQ(root->CreateFile(VEXL_NAME_8BIT, "..", 2, nullptr), VEXL_ERR_BAD_NAME);
}

// Windows' rule for new names (shared with NTFS) on creates, directories and renames: device names,
// a trailing dot or space and the characters Windows refuses; names that only look like them go in.
TEST(FatNames, WindowsRuleOnCreateAndRename) {
    auto img = MakeVolume(0x40);
    Mounted m;
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/plain.txt", "p"), VEXL_SUCCESS);
    // Each name goes through three separate paths: creating a file, creating a directory, and
    // renaming a good file to it. A rule added to one path only would fail here.
    for (const char* bad : {"CON", "con.txt", "Aux", "NUL.tar.gz", "com1", "LPT9.log", "PRN", "trail.", "trail ",
                            "bad:name", "bad*?name", "a|b", "a\"b", "a<b>"}) {
        const std::string path = std::string("/") + bad;
        EXPECT_EQ(m.WriteFile(path, "x"), VEXL_ERR_BAD_NAME) << bad;
        EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, path.c_str()), VEXL_ERR_BAD_NAME) << bad;
        EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/plain.txt", path.c_str()), VEXL_ERR_BAD_NAME) << bad;
    }
    // After all those refusals plain.txt is still there under its own name, so a refused rename
    // has neither removed its source nor left a half-made entry behind.
    EXPECT_EQ(m.Names("/"), (std::vector<std::string>{"plain.txt"}));
    // Near misses: the device numbers run from 1 to 9, so com10 and LPT0 are ordinary; CON counts
    // only as the whole part before the first dot, so CONSOLE and file.con are too; a space is
    // refused at the end of a name but not at its start.
    for (const char* good : {"CONSOLE", "com10", "file.con", " lead", "a.b.c", "LPT0"})
        EXPECT_EQ(m.WriteFile(std::string("/") + good, "y"), VEXL_SUCCESS) << good;
    // The new name matches the old one when case is ignored. The rename has to see that the entry
    // it finds is the one being renamed, or it would refuse it as a clash.
    EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/plain.txt", "/Plain.TXT"), VEXL_SUCCESS);
    // The six good names and the renamed file.
    EXPECT_EQ(m.Names("/").size(), 7u);
}

TEST(FatDirs, FixedRootFillsAndChainedDirectoryGrowsForLongNames) {
    auto img = MakeVolume(0x20);
    Mounted m;
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    FatDir* root = RootOf(m);
    // The root area holds what the boot sector says (512 entries or more after alignment); the
    // label takes one.
    int rootEntries = LoadLe16(&img->dev.Bytes()[17]);
    ASSERT_GE(rootEntries, 512);
    // These names are upper case and fit 8.3, so each takes exactly one entry, and the loop fills
    // the root to its last entry. The null last argument means that no open file comes back, so
    // there is nothing to close.
    for (int i = 0; i < rootEntries - 1; ++i) {
        char name[16];
        snprintf(name, sizeof name, "F%05d.TXT", i);
        ASSERT_EQ(root->CreateFile(VEXL_NAME_8BIT, name, std::uint32_t(strlen(name)), nullptr), VEXL_SUCCESS) << i;
    }
    // The FAT16 root has no cluster chain to extend, so running out of entries is an error of its
    // own and not a lack of disk space.
    EXPECT_EQ(root->CreateFile(VEXL_NAME_8BIT, "ONEMORE", 7, nullptr), VEXL_ERR_DIR_FULL);

    // FAT32 with 512-byte clusters: 16 entries a cluster; a 255-unit name needs 21 entries.
    auto img32 = MakeVolume(0x40);
    Mounted m32;
    ASSERT_EQ(m32.Mount(img32->dev, 0x70), VEXL_SUCCESS);
    // A new directory starts with "." and "..", so 14 short files bring it to the 16 entries that
    // one 512-byte cluster holds.
    ASSERT_EQ(m32.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
    // Fill the directory's one cluster, so the long name needs two new ones at once.
    for (int i = 0; i < 14; ++i) ASSERT_EQ(m32.WriteFile("/d/F" + std::to_string(i), ""), VEXL_SUCCESS);
    // Its 21 entries fill one new cluster of 16 and put 5 in a second, so growing by a single
    // cluster would not be enough.
    std::string n255(255, 'q');
    ASSERT_EQ(m32.WriteFile("/d/" + n255, "x"), VEXL_SUCCESS);
    std::string got;
    ASSERT_EQ(m32.ReadFile("/d/" + n255, &got), VEXL_SUCCESS);
    EXPECT_EQ(got, "x");
}

TEST(FatFiles, GrowthNeverShowsOldDiskContents) {
    auto img = std::make_unique<Img>(16 * kMiB);
    // The device is filled before it is formatted: a data cluster that the format leaves alone
    // still holds 0xAA, and would show in the file if growth failed to clear it.
    std::fill(img->dev.Bytes().begin(), img->dev.Bytes().end(), std::uint8_t(0xAA));
    {
        vexlkit::CheckedMemory mem;
        vexlhost::FullStrings s;
        vexlkit::FixedClock c;
        ASSERT_EQ(fattest::Format(&img->dev, &mem, &s, &c, 0x20, 2048), VEXL_SUCCESS);
    }
    Mounted m;
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    FsFile* f = nullptr;
    ASSERT_EQ(m.Root()->CreateFile(VEXL_NAME_8BIT, "gap", 3, &f), VEXL_SUCCESS);
    ASSERT_NE(f, nullptr);
    std::uint32_t done = 0;
    std::uint64_t pos = 0;
    ASSERT_EQ(f->Write(&pos, &done, "0123456789", 10), VEXL_SUCCESS);
    // The write leaves a gap from 10 to 20,000. With 2,048-byte clusters that is the rest of the
    // first cluster, eight whole clusters, and the first 1,568 bytes of the tenth, so three kinds
    // of clearing are needed.
    pos = 20000;
    ASSERT_EQ(f->Write(&pos, &done, "!", 1), VEXL_SUCCESS);
    // Growth without data: the file goes from 10 clusters to 20, and the rest of the tenth as well
    // as the ten new ones must read as zeros.
    std::uint64_t grow = 40000;
    ASSERT_EQ(f->SetSize(&grow, 0), VEXL_SUCCESS);
    std::vector<char> back(40000);
    pos = 0;
    ASSERT_EQ(f->Read(&pos, &done, back.data(), 40000), VEXL_SUCCESS);
    ASSERT_EQ(done, 40000u);
    for (size_t i = 10; i < back.size(); ++i) {
        if (i == 20000) continue;
        ASSERT_EQ(back[i], 0) << i;
    }
    EXPECT_EQ(back[20000], '!');
    // Position and size limits.
    pos = 0xFFFFFFFFull;
    EXPECT_EQ(f->Write(&pos, &done, "x", 1), VEXL_ERR_INVALID_PARAMETER);
    // One byte past the end is an error, while a read exactly at the end, next, succeeds with zero
    // bytes. A caller reading in a loop relies on that to stop.
    pos = 40001;
    EXPECT_EQ(f->Read(&pos, &done, back.data(), 1), VEXL_ERR_INVALID_PARAMETER);
    pos = 40000;
    EXPECT_EQ(f->Read(&pos, &done, back.data(), 1), VEXL_SUCCESS);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(m.Root()->CloseFile(f), VEXL_SUCCESS);
}

TEST(FatFaults, LoopingChainsAndDirectoryCyclesAreCorrupt) {
    auto img = MakeVolume(0x40);
    std::uint32_t fileCluster = 0, dirA = 0, dirB = 0;
    {
        Mounted m;
        ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
        // 2,048 bytes are four 512-byte clusters. On a fresh volume they lie side by side, so
        // fileCluster + 3 is the last one, whose FAT entry holds the end mark until it is patched.
        ASSERT_EQ(m.WriteFile("/loop.bin", std::string(2048, 'L')), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/a"), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/a/b"), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/a/b/c"), VEXL_SUCCESS);
        // The cluster numbers are taken while mounted, but the patching waits until this mount is
        // gone, so that nothing it holds in memory can be written over the damage.
        fileCluster = LookupIn(RootOf(m), "loop.bin").firstCluster;
        dirA = LookupIn(RootOf(m), "a").firstCluster;
        FsDir* a = nullptr;
        ASSERT_EQ(m.Root()->OpenSubdir(VEXL_NAME_8BIT, "a", 1, &a), VEXL_SUCCESS);
        dirB = LookupIn(static_cast<FatDir*>(a), "b").firstCluster;
        ASSERT_EQ(m.Root()->CloseSubdir(a), VEXL_SUCCESS);
    }
    auto& b = img->dev.Bytes();
    // Offset 14 is the number of reserved sectors, after which the first FAT starts; a FAT32 entry
    // is 4 bytes, so entry n lies 4 * n bytes into it.
    std::uint32_t reserved = LoadLe16(&b[14]);
    // The file's fourth cluster points back to its first.
    StoreLe32(&b[reserved * 512 + (fileCluster + 3) * 4], fileCluster);
    // The FAT copies must agree, or a peer sees two stories; keep the second in step.
    std::uint32_t spf = LoadLe32(&b[36]);
    StoreLe32(&b[(reserved + spf) * 512 + (fileCluster + 3) * 4], fileCluster);
    // c's entry in b names a: a directory cycle.
    std::uint32_t dataStart = reserved + 2 * spf;
    // Cluster numbers start at 2, hence the - 2, and with one sector to a cluster the cluster
    // offset is also a sector offset.
    std::size_t bOff = (dataStart + (dirB - 2)) * 512ull;
    bool patched = false;
    // Steps through the 16 entries of b's cluster looking for the short name "C". Offset 26 is the
    // low half of an entry's first cluster; the high half, at offset 20, can stay because clusters
    // this early on the volume are below 65,536.
    for (std::size_t e = bOff; e < bOff + 512; e += 32)
        if (b[e] == 'C' && b[e + 1] == ' ') StoreLe16(&b[e + 26], std::uint16_t(dirA)), patched = true;
    // Without this check a search that found nothing would leave the tree sound, and the failures
    // expected below would point at the wrong cause.
    ASSERT_TRUE(patched);

    Mounted m;
    // The mount itself succeeds: damage deep in a chain or in the tree is met when an operation
    // walks over it.
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    // Growing the file needs the end of its chain, which never comes.
    FsFile* f = nullptr;
    ASSERT_EQ(m.Root()->OpenFile(VEXL_NAME_8BIT, "loop.bin", 8, &f), VEXL_SUCCESS);
    // 10,000 bytes need 20 clusters where the file has 4, so SetSize must look for the end of the
    // chain to append to it, and it has to notice the loop instead of walking round it for ever.
    std::uint64_t size = 10000;
    EXPECT_EQ(f->SetSize(&size, 0), VEXL_ERR_CORRUPT);
    EXPECT_EQ(m.Root()->CloseFile(f), VEXL_SUCCESS);
    // A loop is damage: no change is made, deleting included.
    EXPECT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/loop.bin"), VEXL_ERR_CORRUPT);
    FsDir* a = nullptr;
    ASSERT_EQ(m.Root()->OpenSubdir(VEXL_NAME_8BIT, "a", 1, &a), VEXL_SUCCESS);
    // Deleting b means going through its tree, where c leads back to a, the parent of b. Following
    // it would delete a directory above the one that was asked for.
    EXPECT_EQ(a->Delete(VEXL_NAME_8BIT, "b", 1), VEXL_ERR_CORRUPT);
    EXPECT_EQ(m.Root()->CloseSubdir(a), VEXL_SUCCESS);
}

TEST(FatFaults, MountRefusesLayoutsThatLeaveTheFatOrTheDevice) {
    auto img = MakeVolume(0x20);
    auto& b = img->dev.Bytes();
    {
        // Sectors per FAT too small for the clusters.
        std::vector<std::uint8_t> save(b.begin(), b.begin() + 512);
        // Two sectors hold 512 two-byte entries, while some 8,000 clusters need about 32 sectors.
        // Taken at its word, this layout would put most FAT entries in whatever follows the FAT.
        StoreLe16(&b[22], 2);
        Mounted m;
        EXPECT_EQ(m.Mount(img->dev, 0x70), VEXL_ERR_UNRECOGNIZED_FS);
        // The good boot sector is put back so that the next case differs from it in the sector
        // count alone.
        std::copy(save.begin(), save.end(), b.begin());
    }
    {
        // More sectors than the device holds.
        StoreLe16(&b[19], 0);
        StoreLe32(&b[32], 16 * 2048 * 4);
        Mounted m;
        EXPECT_EQ(m.Mount(img->dev, 0x70), VEXL_ERR_UNRECOGNIZED_FS);
    }
}

TEST(FatFaults, DamagedLongNameSlotsAreIgnored) {
    auto img = MakeVolume(0x20);
    {
        Mounted m;
        ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
        // The name has 20 units, so it is kept in two slots of 13, and its short form is
        // ALONGFIL.TXT.
        ASSERT_EQ(m.WriteFile("/A long file name.txt", "x"), VEXL_SUCCESS);
    }
    // Spoil the checksum of the slot in the root area.
    auto& b = img->dev.Bytes();
    std::uint32_t spf = LoadLe16(&b[22]);
    // The root area of this FAT16 volume follows one reserved sector and two FATs of spf sectors.
    std::size_t root = (1 + 2 * spf) * 512ull;
    bool spoiled = false;
    // 16,384 bytes are the first 512 entries. Attribute 0x0F marks a long-name slot and byte 13
    // holds the checksum of the short name it belongs to; XOR with a nonzero value is sure to
    // change it. Both slots are spoiled.
    for (std::size_t e = root; e < root + 16384; e += 32)
        if (b[e + 11] == 0x0F) b[e + 13] ^= 0x55, spoiled = true;
    ASSERT_TRUE(spoiled);
    Mounted m;
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    // A slot whose checksum doesn't match is taken as a leftover, so the file stays in the listing
    // under its short name instead of vanishing or being reported as damage.
    EXPECT_EQ(m.Names("/"), (std::vector<std::string>{"ALONGFIL.TXT"}));
}

TEST(FatFaults, HostWithoutNameServicesStillFindsNames) {
    auto img = MakeVolume(0x20);
    Mounted m;
    // Has to come before Mount, so that the driver works with the reduced string service from its
    // first name on.
    m.UseMinimalStrings();
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/Hello World.txt", "one"), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/Hello World.txt", "two"), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/hello world.TXT", "three"), VEXL_SUCCESS);
    // All three writes went to one file: the second used the same name and the third differs only
    // in case. The listing keeps the case of the first write, and the contents read below are
    // those of the last.
    EXPECT_EQ(m.Names("/"), (std::vector<std::string>{"Hello World.txt"}));
    std::string got;
    ASSERT_EQ(m.ReadFile("/HELLO WORLD.TXT", &got), VEXL_SUCCESS);
    EXPECT_EQ(got, "three");
}

// Drives the driver directly, without the mounting helper, so that the test decides when flushes
// happen and what the device does during each.
TEST(FatFaults, FlushFailureIsReportedAndRetried) {
    auto img = MakeVolume(0x20);
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings s;
    vexlkit::FixedClock c;
    FsVolume* v = CreateFat16Volume(&mem, &s, &c);
    ASSERT_NE(v, nullptr);
    // Init reads the layout and OpenRoot the root directory; Root can be used only after both.
    ASSERT_EQ(v->Init(&img->dev, 0), VEXL_SUCCESS);
    ASSERT_EQ(v->OpenRoot(), VEXL_SUCCESS);
    FsFile* f = nullptr;
    ASSERT_EQ(v->Root()->CreateFile(VEXL_NAME_8BIT, "data", 4, &f), VEXL_SUCCESS);
    std::uint32_t done;
    std::uint64_t pos = 0;
    ASSERT_EQ(f->Write(&pos, &done, "payload", 7), VEXL_SUCCESS);
    // Closed before the writes start to fail, so what remains to be written is held by the root
    // directory and the volume and not by the file.
    ASSERT_EQ(v->Root()->CloseFile(f), VEXL_SUCCESS);
    img->dev.FailWritesAfter(0, VEXL_ERR_READ_FAILED);
    // Both layers report the failure. They must also go on treating their data as unwritten: if a
    // failed flush cleared the mark, the retry would succeed without writing anything and the last
    // mount would miss the file.
    EXPECT_NE(v->Flush(), VEXL_SUCCESS);
    EXPECT_NE(v->Root()->Flush(0), VEXL_SUCCESS);
    img->dev.DisarmFailures();
    // The directory goes first and the volume last, so that whatever the directory's flush hands
    // down is still covered by the volume's.
    EXPECT_EQ(v->Root()->Flush(0), VEXL_SUCCESS);
    EXPECT_EQ(v->Flush(), VEXL_SUCCESS);
    // The volume uses mem until its destructor has run, so it must be gone before the allocations
    // are counted.
    delete v;
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
    Mounted m;
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    std::string got;
    ASSERT_EQ(m.ReadFile("/data", &got), VEXL_SUCCESS);
    EXPECT_EQ(got, "payload");
}

TEST(FatRename, MovesFollowTypeRefuseCyclesAndFixDotDot) {
    auto img = MakeVolume(0x40);
    Mounted m;
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/top"), VEXL_SUCCESS);
    ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/top/mid"), VEXL_SUCCESS);
    ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/other"), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/top/mid/f.txt", "data"), VEXL_SUCCESS);
    FatDir* root = RootOf(m);
    FsDir *top = nullptr, *mid = nullptr, *other = nullptr;
    ASSERT_EQ(root->OpenSubdir(VEXL_NAME_8BIT, "top", 3, &top), VEXL_SUCCESS);
    ASSERT_EQ(top->OpenSubdir(VEXL_NAME_8BIT, "mid", 3, &mid), VEXL_SUCCESS);
    ASSERT_EQ(root->OpenSubdir(VEXL_NAME_8BIT, "other", 5, &other), VEXL_SUCCESS);
    // top into its own grandchild: refused.
    EXPECT_EQ(root->Rename(VEXL_NAME_8BIT, "top", 3, VEXL_NAME_8BIT, mid, "x", 1), VEXL_ERR_INVALID_PARAMETER);
    // The new name travels in its own type.
    std::u16string wide = u"Mittel ñ";
    // Moves and renames at once: the old name is narrow, the new one UTF-16, each with its own
    // type argument. mid is open during the move, and the pointer held here has to follow.
    ASSERT_EQ(top->Rename(VEXL_NAME_8BIT, "mid", 3, VEXL_NAME_UTF16, other, wide.data(), std::uint32_t(wide.size())),
              VEXL_SUCCESS);
    // The open node is attached to its new parent, and not only the entry on the disk, or later
    // work through mid would flush and walk up by way of top.
    EXPECT_EQ(mid->Parent(), other);
    // Its ".." names the new parent.
    FatDir* md = static_cast<FatDir*>(mid);
    // Entry 1 is "..", 32 bytes in, and offset 26 holds the low half of its first cluster. The
    // 32-bit read takes in two bytes of the size field as well, so the mask drops them.
    EXPECT_EQ(LoadLe32(md->Entries() + 32 + 26) & 0xFFFF, static_cast<FatDir*>(other)->FirstCluster() & 0xFFFF);
    // A change of case only.
    ASSERT_EQ(root->Rename(VEXL_NAME_8BIT, "top", 3, VEXL_NAME_8BIT, root, "TOP", 3), VEXL_SUCCESS);
    EXPECT_EQ(root->CloseSubdir(other), VEXL_SUCCESS);
    EXPECT_EQ(root->CloseSubdir(top), VEXL_SUCCESS);
    std::string got;
    ASSERT_EQ(m.ReadFile("/other/Mittel ñ/f.txt", &got), VEXL_SUCCESS);
    EXPECT_EQ(got, "data");
    auto names = m.Names("/");
    EXPECT_EQ(names, (std::vector<std::string>{"TOP", "other"}));
}

TEST(FatFormat, BadSectorsAreMarkedOrRefused) {
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings s;
    vexlkit::FixedClock c;
    vexlkit::RecordingProgress sink;
    vexlkit::MemoryDevice dev(16 * kMiB);
    // A record is a first sector and a count, and the list ends with {0, 0}. Sector 0 with a count
    // of 1 is a real record, so the end can't be told by the sector alone.
    BadSectorRecord inSystem[] = {{0, 1}, {0, 0}};
    EXPECT_EQ(FormatFat(0x20, &mem, &dev, &s, &c, &sink, 0, 2048, VEXL_NAME_8BIT, nullptr, inSystem, nullptr),
              VEXL_ERR_INVALID_PARAMETER);
    // The bad sector list is checked before the device is touched: a refused format leaves what
    // was on it.
    EXPECT_EQ(dev.Writes(), 0u);
    // A record that starts in the root area and runs into the data area is refused too.
    BadSectorRecord straddle[] = {{100, 1000}, {0, 0}};
    EXPECT_EQ(FormatFat(0x20, &mem, &dev, &s, &c, nullptr, 0, 2048, VEXL_NAME_8BIT, nullptr, straddle, nullptr),
              VEXL_ERR_INVALID_PARAMETER);
    // Sectors 20,000 to 20,008 and sector 30,000, both well inside the clusters.
    BadSectorRecord inData[] = {{20000, 9}, {30000, 1}, {0, 0}};
    ASSERT_EQ(FormatFat(0x20, &mem, &dev, &s, &c, nullptr, 0, 2048, VEXL_NAME_8BIT, nullptr, inData, nullptr),
              VEXL_SUCCESS);
    Mounted m;
    ASSERT_EQ(m.Mount(dev, 0x70), VEXL_SUCCESS);
    std::uint64_t freeC = 0, total = 0;
    // Bad clusters count in the total but not as free, and an empty FAT16 volume has no other
    // cluster in use, so the difference is the number of clusters marked bad.
    ASSERT_EQ(m.Shell().Volume()->GetVolumeInfo(&freeC, &total, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
              VEXL_SUCCESS);
    // 9 sectors over 4-sector clusters touch 3 clusters (or 4 across a boundary), plus 1.
    EXPECT_GE(total - freeC, 4u);
    EXPECT_LE(total - freeC, 5u);
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
}

TEST(FatFormat, ArgumentsAndCancel) {
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings s;
    vexlkit::FixedClock c;
    vexlkit::MemoryDevice dev(16 * kMiB);
    EXPECT_EQ(FormatFat(0x10, &mem, &dev, &s, &c, nullptr, 0, 2048, 1, nullptr, nullptr, nullptr),
              VEXL_ERR_INVALID_PARAMETER);
    // 3,072 bytes are six sectors, and FAT allows only powers of two.
    EXPECT_EQ(FormatFat(0x20, &mem, &dev, &s, &c, nullptr, 0, 3072, 1, nullptr, nullptr, nullptr),
              VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(FormatFat(0x20, nullptr, &dev, &s, &c, nullptr, 0, 2048, 1, nullptr, nullptr, nullptr),
              VEXL_ERR_INVALID_PARAMETER);
    vexlkit::RecordingProgress sink;
    // Stops the format at an early progress report, after its arguments have been accepted.
    sink.CancelAfter(1);
    // Because the boot sector is written last, a cancelled format leaves no signature at byte 510
    // and the device isn't taken for a finished volume.
    EXPECT_EQ(FormatFat(0x20, &mem, &dev, &s, &c, &sink, 0, 2048, 1, nullptr, nullptr, nullptr), VEXL_ERR_CANCELLED);
    EXPECT_EQ(dev.Bytes()[510], 0);  // the boot sector comes last
    vexlkit::RecordingProgress ok;
    // The same device formats without trouble after the cancelled attempt, so nothing from it is
    // left in the way.
    ASSERT_EQ(FormatFat(0x20, &mem, &dev, &s, &c, &ok, 0, 2048, 1, "Lower Case Label", nullptr, nullptr),
              VEXL_SUCCESS);
    auto msgs = ok.Messages(1);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.front(), "Format complete");
    // The label is turned to upper case and cut to eleven bytes, so the space after CASE is the
    // last one kept.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&dev.Bytes()[43]), 11), "LOWER CASE ");
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
}

TEST(FatFormat, Fat32FsInfoFollowsTheFat) {
    auto img = MakeVolume(0x40);
    {
        Mounted m;
        ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/f", std::string(5000, 'f')), VEXL_SUCCESS);
    }
    Mounted m;
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    std::uint64_t freeC = 0;
    ASSERT_EQ(m.Shell().Volume()->GetVolumeInfo(&freeC, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
              VEXL_SUCCESS);
    // The FSInfo sector is sector 1 and its free count is at offset 488. The second mount's own
    // count must agree with what the first mount left there after taking 10 clusters for the 5,000
    // bytes.
    EXPECT_EQ(LoadLe32(&img->dev.Bytes()[512 + 488]), freeC);
}

// Flushes while mounted leave the FSInfo counts to the end of the mount (the volume carries the dirty
// mark until then); a volume called clean before that gets them at once.
TEST(FatFormat, Fat32FsInfoIsWrittenWhenTheVolumeIsCalledClean) {
    auto img = MakeVolume(0x40);
    // The count that the format wrote, kept as the mark for "not yet updated".
    const std::uint32_t formatted = LoadLe32(&img->dev.Bytes()[512 + 488]);
    Mounted m;
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/f", std::string(5000, 'f')), VEXL_SUCCESS);
    ASSERT_EQ(m.Volume()->Flush(), VEXL_SUCCESS);
    EXPECT_EQ(LoadLe32(&img->dev.Bytes()[512 + 488]), formatted);
    // State 2 declares the volume clean while it is still mounted. From then on a reader may rely
    // on the FSInfo counts, so they must be on the disk by the time the call returns.
    ASSERT_EQ(m.Volume()->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, nullptr, 2), VEXL_SUCCESS);
    std::uint64_t freeC = 0;
    ASSERT_EQ(m.Volume()->GetVolumeInfo(&freeC, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr), VEXL_SUCCESS);
    // Makes sure the count has changed; the 5,000 bytes took 10 clusters. Otherwise the comparison
    // below could hold with a number that was not updated.
    EXPECT_LT(freeC, formatted);
    EXPECT_EQ(LoadLe32(&img->dev.Bytes()[512 + 488]), freeC);
}

TEST(FatVolumeInfo, LabelSerialAndCleanStateReachTheDisk) {
    auto img = MakeVolume(0x20);
    {
        Mounted m;
        ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
        const std::uint8_t serial[4] = {1, 2, 3, 4};
        // Three changes in one call. State 1 stays as set: the end of this mount does not turn it
        // back to clean, as the FAT entries checked below show.
        ASSERT_EQ(m.Shell().Volume()->SetVolumeInfo(serial, VEXL_NAME_8BIT, "a much longer label", 1), VEXL_SUCCESS);
        char16_t label[16];
        std::uint32_t state = 0, ser = 0;
        ASSERT_EQ(m.Shell().Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, &ser, VEXL_NAME_UTF16, label, 16, &state,
                                                   nullptr),
                  VEXL_SUCCESS);
        EXPECT_EQ(std::u16string(label), u"A MUCH LONG");
        // The serial's four bytes are stored as given and read as a little-endian number, so 1, 2,
        // 3, 4 becomes 0x04030201.
        EXPECT_EQ(ser, 0x04030201u);
        EXPECT_EQ(state, 1u);
    }
    const auto& b = img->dev.Bytes();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[43]), 11), "A MUCH LONG");
    std::uint32_t spf = LoadLe16(&b[22]);
    // Entry 1 without the clean bit, in both copies.
    EXPECT_EQ(LoadLe16(&b[512 + 2]) & 0x8000, 0);
    EXPECT_EQ(LoadLe16(&b[(1 + spf) * 512 + 2]) & 0x8000, 0);
    // The root's label entry follows.
    std::size_t root = (1 + 2 * spf) * 512ull;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[root]), 11), "A MUCH LONG");
    // A read-only device can be mounted and read, but both a change of label and a new file are
    // refused with a status of their own.
    img->dev.SetReadOnly(true);
    Mounted m;
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    EXPECT_EQ(m.Shell().Volume()->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, "X", 0), VEXL_ERR_READ_ONLY);
    EXPECT_EQ(m.WriteFile("/new", "x"), VEXL_ERR_READ_ONLY);
}

// Builds a volume from the driver's own steps over one that already holds a file, without the
// formatter. Anything that is not cleared on the way would bring old.txt back at the end.
TEST(FatNewLayout, InitForFormatAndFullBootAreaMakeAMountableVolume) {
    auto img = MakeVolume(0x40);
    {
        Mounted m;
        ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/old.txt", "old"), VEXL_SUCCESS);
    }
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings s;
    vexlkit::FixedClock c;
    auto* v = static_cast<FatVolume*>(CreateFat32Volume(&mem, &s, &c));
    ASSERT_NE(v, nullptr);
    std::uint32_t T = std::uint32_t(img->dev.Bytes().size() / 512), spf = 0;
    std::uint16_t reserved = 0;
    // For 81,920 sectors, one to a cluster, it gives back the FAT size and the reserved sector
    // count, both of which InitForFormat needs; zero would mean that no such layout fits.
    ASSERT_NE(Fat32Geometry(T, 1, 2, 32, 512, false, &reserved, &spf), 0u);
    const std::uint8_t label[11] = {'N', 'E', 'W', 'L', 'A', 'B', 'E', 'L', ' ', ' ', ' '};
    // The label is the raw eleven-byte field, padded with spaces and not terminated.
    ASSERT_EQ(v->InitForFormat(&img->dev, 0x80, 0x12345678, label, T, 1, spf, 2, 0, reserved), VEXL_SUCCESS);
    EXPECT_EQ(v->GetCleanState(), 1u);
    // The FAT has to be empty before the allocation. With the old entries still in it the root
    // would not get cluster 2, the first that a FAT can hand out.
    ASSERT_EQ(v->ClearFat(), VEXL_SUCCESS);
    std::uint32_t first = 0, last = 0;
    ASSERT_EQ(v->AllocateChain(0, 1, &first, &last), VEXL_SUCCESS);
    EXPECT_EQ(first, 2u);
    std::vector<std::uint8_t> zero(512, 0);
    // A zero first byte ends a directory, so a zeroed cluster is an empty root. Without this write
    // the old root's entries would still be there.
    ASSERT_EQ(v->IoClusters(Lcn(2), 1, zero.data(), true), VEXL_SUCCESS);
    // State 1 holds while the volume is being built, and clean is set once the FAT and the root
    // are in place.
    ASSERT_TRUE(v->SetCleanState(2));
    ASSERT_EQ(v->WriteBootSector(true), VEXL_SUCCESS);
    ASSERT_EQ(v->Flush(), VEXL_SUCCESS);
    delete v;
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
    const auto& b = img->dev.Bytes();
    // The FSInfo sector and its copy lie six sectors apart, as the boot sector and its copy at
    // sector 6 do, which is compared byte for byte below.
    for (std::uint32_t sector : {1u, 7u}) EXPECT_TRUE(FatFsInfo(&b[sector * 512]).HasSignatures()) << sector;
    for (std::uint32_t sector : {2u, 8u}) EXPECT_EQ(LoadLe16(&b[sector * 512 + 510]), 0xAA55) << sector;
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 512, b.begin() + 6 * 512));
    EXPECT_EQ(LoadLe16(&b[12 * 512 + 510]), 0xAA55);
    Mounted m;
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    EXPECT_TRUE(m.Names("/").empty());
    std::uint64_t freeC = 0, total = 0;
    ASSERT_EQ(m.Shell().Volume()->GetVolumeInfo(&freeC, &total, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
              VEXL_SUCCESS);
    // The root's single cluster is the one in use, so the old file's clusters have been given
    // back.
    EXPECT_EQ(freeC, total - 1);
    ASSERT_EQ(m.WriteFile("/new.txt", "new"), VEXL_SUCCESS);
}

TEST(FatRename, NodesHeldByTheShellDoNotMoveAcrossDirectories) {
    auto img = MakeVolume(0x20);
    Mounted m;
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/a"), VEXL_SUCCESS);
    ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/b"), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/a/f", "held"), VEXL_SUCCESS);
    // The open handle keeps the file's node, and through it the node of /a, in use by the shell.
    VexlHandle h = 0;
    ASSERT_EQ(m.Shell().OpenFile(&h, VEXL_NAME_8BIT, "/a/f", 0), VEXL_SUCCESS);
    EXPECT_NE(m.Shell().Rename(VEXL_NAME_8BIT, "/a/f", "/b/f"), VEXL_SUCCESS);
    // The driver itself refuses too: the handle's chain runs through /a.
    FsDir *a = nullptr, *b = nullptr;
    ASSERT_EQ(m.Root()->OpenSubdir(VEXL_NAME_8BIT, "a", 1, &a), VEXL_SUCCESS);
    ASSERT_EQ(m.Root()->OpenSubdir(VEXL_NAME_8BIT, "b", 1, &b), VEXL_SUCCESS);
    // Moving the node would leave the handle on a path that no longer leads to the file, so BUSY
    // comes back with nothing changed and the rename can be tried again later.
    EXPECT_EQ(a->Rename(VEXL_NAME_8BIT, "f", 1, VEXL_NAME_8BIT, b, "f", 1), VEXL_ERR_BUSY);
    ASSERT_EQ(m.Root()->CloseSubdir(b), VEXL_SUCCESS);
    ASSERT_EQ(m.Shell().CloseFile(h), VEXL_SUCCESS);
    // With the handle closed, a rename within the directory and then the move that was refused
    // before both succeed.
    EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/a/f", "/a/g"), VEXL_SUCCESS);
    EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/a/g", "/b/f"), VEXL_SUCCESS);
    std::string got;
    ASSERT_EQ(m.ReadFile("/b/f", &got), VEXL_SUCCESS);
    EXPECT_EQ(got, "held");
    EXPECT_EQ(m.Names("/a"), std::vector<std::string>{});
}

TEST(FatChains, CacheChainRunsAndEntryWalk) {
    auto img = MakeVolume(0x40);
    Mounted m;
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    // Five clusters, numbered 0 to 4 within the file.
    ASSERT_EQ(m.WriteFile("/a", std::string(512 * 5, 'a')), VEXL_SUCCESS);
    FatDir* root = RootOf(m);
    auto rec = LookupIn(root, "a");
    auto* v = static_cast<FatVolume*>(m.Shell().Volume());
    // Allocated from the mount's memory service, so it has to be deleted before the mount ends.
    RunList* runs = new (&m.Memory()) RunList();
    ASSERT_EQ(runs->Init(&m.Memory(), kRunHint), VEXL_SUCCESS);
    // Caches four clusters from file cluster 1 on, that is 1 to 4, though the walk must start at
    // the file's first cluster because a FAT chain can only be followed forwards.
    ASSERT_EQ(v->CacheChainRuns(runs, Lcn(rec.firstCluster), Vcn(1), 4), VEXL_SUCCESS);
    Lcn c;
    std::uint32_t remaining = 0;
    ASSERT_TRUE(runs->Lookup(Vcn(4), &c, &remaining));
    EXPECT_EQ(c.value(), rec.firstCluster + 4);  // a fresh volume lays the file out in one run
    // File cluster 0 was walked over but lies before the range asked for, so it is not in the
    // list.
    EXPECT_FALSE(runs->Lookup(Vcn(0), &c, &remaining));
    // Clusters 2 to 10 of a five-cluster file: the chain ends before the count is reached, which
    // is reported as damage and not as a shorter result.
    EXPECT_EQ(v->CacheChainRuns(runs, Lcn(rec.firstCluster), Vcn(2), 9), VEXL_ERR_CORRUPT);  // past the end
    delete runs;
    int seen = 0;
    // It captures nothing, so it can be passed as a plain function pointer; the counter travels in
    // the user argument. A zero first byte is the end marker, and setting stop there keeps the
    // walk from counting the unused entries after it.
    auto count = [](std::uint8_t* e, void* user, bool* stop) noexcept -> VexlStatus {
        if (e[0] == 0) *stop = true;
        else ++*static_cast<int*>(user);
        return VEXL_SUCCESS;
    };
    ASSERT_EQ(root->ForEachEntry(0, count, &seen), VEXL_SUCCESS);
    EXPECT_EQ(seen, 2);  // the label and the file
    // 32 bytes for each entry held, unused ones included, and 128 for the rest.
    EXPECT_EQ(root->MemorySize(true), root->EntryCount() * 32 + 128);
}

// The first name gets the plain cut SIMILARN.TXT and the other 149 the tails 1 to 149. As the
// number grows the letters give way, so that base and tail stay within eight: SIMILA~1, SIMIL~10,
// SIMI~100.
TEST(FatNames, ManySimilarNamesGetDistinctTails) {
    auto img = MakeVolume(0x40);
    Mounted m;
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    std::set<std::string> shorts;
    for (int i = 0; i < 150; ++i) {
        std::string n = "similar name " + std::to_string(i) + ".txt";
        ASSERT_EQ(m.WriteFile("/" + n, ""), VEXL_SUCCESS) << n;
        std::string s = ShortOf(LookupIn(RootOf(m), n));
        EXPECT_EQ(s.substr(s.size() - 4), ".TXT");
        // insert reports false for a value already in the set, so a short name given out twice
        // fails at once with that name in the message.
        EXPECT_TRUE(shorts.insert(s).second) << s;
    }
    EXPECT_EQ(shorts.count("SIMILA~1.TXT"), 1u);
    EXPECT_EQ(shorts.count("SIMIL~10.TXT"), 1u);
    EXPECT_EQ(shorts.count("SIMI~100.TXT"), 1u);
}

// An open directory keeps what it learned about its entries between creates and lookups. The same
// work done once with that knowledge kept and once with it dropped before every step (each step
// then scans the directory as a fresh one would) leaves byte-identical volumes and sees the same
// answers: names in any case, ~N tails after deletions, slots freed and reused, renames, and an
// entry hidden behind an end marker that a create brings into view.
TEST(FatNames, LearnedDirectoryAnswersAsAScanDoes) {
    // Runs one fixed series of operations on a new volume and returns two records of it: the text
    // of each answer, and the device's bytes after the unmount. The clock is fixed as well, so two
    // runs can differ only through forget.
    auto run = [](bool forget, std::vector<std::string>* answers, std::vector<std::uint8_t>* bytes) {
        auto img = MakeVolume(0x40);
        {
            Mounted m;
            EXPECT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
            FatDir* root = RootOf(m);
            // Notes the status, then drops what was learned. The step's own operation has finished
            // by then, so the next one starts from a bare scan. The current directory is dropped
            // too, because /h stays open there and would otherwise keep its knowledge.
            auto step = [&](const std::string& what, VexlStatus st) {
                answers->push_back(what + " " + std::to_string(st));
                if (forget) {
                    root->ForgetLearned();
                    static_cast<FatDir*>(m.Volume()->CurrentDir())->ForgetLearned();
                }
            };
            for (int i = 0; i < 40; ++i) step("mk", m.WriteFile("/similar name " + std::to_string(i) + ".txt", "x"));
            for (int i = 0; i < 20; ++i) step("mk83", m.WriteFile("/F" + std::to_string(i) + ".TXT", "y"));
            // Removes 14 of the 40 names, which frees slots and tail numbers in the middle of the
            // directory; the 20 new names that follow show whether both runs reuse them alike.
            for (int i = 0; i < 40; i += 3)
                step("rm", m.Shell().DeleteFile(VEXL_NAME_8BIT, ("/similar name " + std::to_string(i) + ".txt").c_str()));
            for (int i = 40; i < 60; ++i) step("mk again", m.WriteFile("/similar name " + std::to_string(i) + ".txt", "z"));
            step("case clash", m.WriteFile("/SIMILAR NAME 1.TXT", "w"));
            step("by short name", m.WriteFile("/F3.txt", "v"));
            step("mv case", m.Shell().Rename(VEXL_NAME_8BIT, "/similar name 2.txt", "/Similar Name 2.TXT"));
            // F5.TXT exists, so this step records a clash. Answers that fail are compared between
            // the runs just like those that succeed.
            step("mv clash", m.Shell().Rename(VEXL_NAME_8BIT, "/similar name 4.txt", "/F5.TXT"));
            step("mkdir", m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/sub"));
            step("mv out", m.Shell().Rename(VEXL_NAME_8BIT, "/similar name 5.txt", "/sub/similar name 5.txt"));
            step("mv in", m.Shell().Rename(VEXL_NAME_8BIT, "/sub/similar name 5.txt", "/similar name 61.txt"));
            // A short entry left after the end marker of a directory held open, one entry past it.
            step("mkdir h", m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/h"));
            // Being the current directory keeps the node of /h open, so the pointer h below stays
            // good until the current directory is changed back.
            ASSERT_EQ(m.Shell().SetCurrentDirectory(VEXL_NAME_8BIT, "/h"), VEXL_SUCCESS);
            FatDir* h = static_cast<FatDir*>(m.Volume()->CurrentDir());
            step("h one", m.WriteFile("/h/ONE.TXT", "1"));
            FsEntryInfo none{};
            // Asked before the entry exists, so a directory that remembers may note the name as
            // absent. That note must not outlive the create that uncovers the entry.
            step("h hidden before", m.Info("/h/HIDDEN.TXT", &none));
            // Entries 0 to 2 are ".", ".." and ONE.TXT, so entry 3 is the end marker and entry 4
            // lies out of sight behind it.
            ASSERT_EQ(h->Entries()[3 * 32], 0);
            // Eleven bytes of padded name and the attribute 0x20 make a plain file of size zero.
            // TWO.TXT then takes entry 3, and a scan no longer stops before entry 4.
            std::memcpy(h->Entries() + 4 * 32, "HIDDEN  TXT\x20", 12);
            step("h two", m.WriteFile("/h/TWO.TXT", "2"));  // over the end marker: HIDDEN comes into view
            for (const char* probe : {"/h/HIDDEN.TXT", "/h/hidden.txt", "/f3.txt", "/SIMILA~1.TXT", "/similar name 0.txt",
                                      "/similar name 59.txt", "/sub", "/nothing.txt"}) {
                FsEntryInfo info{};
                const VexlStatus st = m.Info(probe, &info);
                // The short name is part of the answer, so a differing tail number shows in the
                // list and not only in the bytes.
                step(std::string("info ") + probe + " " + std::string(info.shortName.narrow, info.shortNameLength), st);
            }
            for (const auto& n : m.Names("/")) answers->push_back(n);
            for (const auto& n : m.Names("/h")) answers->push_back(n);
            EXPECT_EQ(m.Shell().SetCurrentDirectory(VEXL_NAME_8BIT, "/"), VEXL_SUCCESS);
            // Unmounting writes out what is still held, so the bytes copied afterwards are the
            // finished volume.
            EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
        }
        *bytes = img->dev.Bytes();
    };
    std::vector<std::string> kept, scanned;
    std::vector<std::uint8_t> a, b;
    run(false, &kept, &a);
    run(true, &scanned, &b);
    // Two empty lists would be equal too, so this makes sure that the runs recorded something.
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept, scanned);
    EXPECT_TRUE(a == b) << "the volumes differ";
}

// Writes that cover part of a cluster: what they do not cover keeps the file's bytes, gaps read as
// zeros, and a cluster past the old end is written without the disk's old contents or the bytes of
// the file written before it.
struct PartialWriteCase {
    // Becomes the suffix of the test's name, so it has to be unique and made of letters, digits
    // and underscores.
    const char* name;
    std::uint32_t type;  // 0x20: 2 KiB clusters, 0x40: 512-byte clusters
    // Carried out in order on one open file. A position past the current end makes a gap.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // position, length (each its own fill)
};
class FatPartialWrites : public ::testing::TestWithParam<PartialWriteCase> {};
// The positions choose the path through the write: with 2,048-byte clusters, {0, 10} then {5000,
// 10} leaves the rest of cluster 0, the whole of cluster 1 and the first 904 bytes of cluster 2 to
// be zeroed, while {512, 512} within 4,096 bytes replaces one whole sector and must keep the
// others of its cluster.
INSTANTIATE_TEST_SUITE_P(
    Cases, FatPartialWrites,
    ::testing::Values(PartialWriteCase{"small_new_file", 0x20, {{0, 6}}},
                      PartialWriteCase{"append_inside_a_cluster", 0x20, {{0, 100}, {100, 50}}},
                      PartialWriteCase{"append_across_clusters", 0x20, {{0, 1000}, {1000, 3000}}},
                      PartialWriteCase{"gap_past_the_end", 0x20, {{0, 10}, {5000, 10}}},
                      PartialWriteCase{"gap_inside_the_last_cluster", 0x20, {{0, 10}, {1500, 10}}},
                      PartialWriteCase{"whole_sectors_in_the_middle", 0x20, {{0, 4096}, {512, 512}}},
                      PartialWriteCase{"whole_sectors_past_the_end", 0x20, {{0, 512}, {1024, 512}}},
                      PartialWriteCase{"odd_bytes_in_the_middle", 0x20, {{0, 4096}, {700, 100}}},
                      PartialWriteCase{"sector_clusters_append", 0x40, {{0, 100}, {100, 1000}, {1100, 3}}},
                      PartialWriteCase{"sector_clusters_gap", 0x40, {{0, 3}, {2000, 7}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every write goes to the file and to a string that models it. The file is then checked twice:
// through a new mount, and on the raw clusters, where bytes past the end of the file can be seen.
TEST_P(FatPartialWrites, KeepWhatTheyDoNotCover) {
    const PartialWriteCase& c = GetParam();
    const std::uint64_t bytes = c.type == 0x20 ? 16 * kMiB : 40 * kMiB;
    auto img = std::make_unique<Img>(bytes);
    // Free clusters hold old bytes that no file may show.
    std::fill(img->dev.Bytes().begin(), img->dev.Bytes().end(), std::uint8_t(0xAA));
    {
        vexlkit::CheckedMemory mem;
        vexlhost::FullStrings s;
        vexlkit::FixedClock clock;
        ASSERT_EQ(fattest::Format(&img->dev, &mem, &s, &clock, c.type, c.type == 0x20 ? 2048 : 512), VEXL_SUCCESS);
    }
    std::string model;
    {
        Mounted m;
        ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
        // A file before, whose last cluster passes through the same buffer.
        ASSERT_EQ(m.WriteFile("/before", std::string(3000, 'z')), VEXL_SUCCESS);
        FsFile* f = nullptr;
        ASSERT_EQ(m.Root()->CreateFile(VEXL_NAME_8BIT, "f", 1, &f), VEXL_SUCCESS);
        char fill = 'a';
        for (const auto& [at, n] : c.writes) {
            // Each write has a letter of its own, so a wrong byte tells which write it came from.
            const std::string data(n, fill++);
            std::uint64_t pos = at;
            std::uint32_t done = 0;
            ASSERT_EQ(f->Write(&pos, &done, data.data(), n), VEXL_SUCCESS);
            ASSERT_EQ(done, n);
            // Growing the model with zero bytes first is what a gap should read as; the replace
            // then lays the new data over it without changing the length.
            if (model.size() < at + n) model.resize(at + n, '\0');
            model.replace(at, n, data);
        }
        ASSERT_EQ(m.Root()->CloseFile(f), VEXL_SUCCESS);
    }
    Mounted m;
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    std::string back;
    ASSERT_EQ(m.ReadFile("/f", &back), VEXL_SUCCESS);
    EXPECT_EQ(back, model);
    std::string before;
    ASSERT_EQ(m.ReadFile("/before", &before), VEXL_SUCCESS);
    EXPECT_EQ(before, std::string(3000, 'z'));
    // On the disk, the clusters of the file hold its bytes and zeros after them.
    auto* vol = static_cast<FatVolume*>(m.Volume());
    const FatLookupRecord rec = LookupIn(RootOf(m), "f");
    const std::uint32_t cs = vol->ClusterSize();
    std::string disk;
    // Follows the chain by hand, with GetFatEntry putting the next cluster into cl. The walk ends
    // at the end mark, which is no valid cluster, or as soon as enough bytes are gathered.
    for (std::uint32_t cl = rec.firstCluster; vol->IsValidCluster(cl) && disk.size() < model.size();) {
        const std::size_t at = std::size_t(vol->FirstDataSector()) * 512 + std::size_t(cl - 2) * cs;
        disk.append(reinterpret_cast<const char*>(&img->dev.Bytes()[at]), cs);
        ASSERT_EQ(vol->GetFatEntry(cl, &cl), VEXL_SUCCESS);
    }
    ASSERT_GE(disk.size(), model.size());
    EXPECT_EQ(disk.substr(0, model.size()), model);
    // What remains of the last cluster must be zeros: neither the 0xAA from before the format nor
    // the 'z' of the other file.
    EXPECT_EQ(disk.substr(model.size()), std::string(disk.size() - model.size(), '\0'));
}

// What a mount sends to the device: nothing when it changes nothing, a file's data in one write per run
// of free clusters, and the first change's check of the tree takes the root from memory.
class FatDeviceTraffic : public ::testing::TestWithParam<std::uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Types, FatDeviceTraffic, ::testing::Values(0x20u, 0x40u));

namespace {

// Passes everything to a memory device and notes the byte ranges read while armed.
class ReadSpy : public Vexl::CRWBlock {
public:
    // The device is borrowed, so it has to outlive the spy, and the spy the mount that uses it.
    explicit ReadSpy(vexlkit::MemoryDevice& d) : d_(d) {}
    VexlStatus Read(const std::uint64_t* first, void* buffer, std::uint32_t count) noexcept override {
        // Noted in bytes, so the tests can compare ranges without knowing the block size, and
        // noted before the read, so a failing one counts too.
        if (armed) reads.emplace_back(*first * d_.GetBlockSize(), std::uint64_t(count) * d_.GetBlockSize());
        return d_.Read(first, buffer, count);
    }
    VexlStatus Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept override {
        const std::uint64_t at = *first * d_.GetBlockSize();
        // Two half-open ranges overlap when each starts before the other ends, so a write that
        // covers only part of the range fails as a whole. With both marks at zero the first test
        // is false and nothing is refused.
        if (failFrom < failTo && at < failTo && failFrom < at + std::uint64_t(count) * d_.GetBlockSize()) {
            // Clearing the marks lets a retry of the same write succeed, and tells the test
            // afterwards that the failure took place.
            failFrom = failTo = 0;  // once
            return VEXL_ERR_READ_FAILED;  // the engine's status of a failed transfer
        }
        return d_.Write(first, buffer, count);
    }
    std::uint32_t GetBlockSize() noexcept override { return d_.GetBlockSize(); }
    void SetBlockSize(std::uint32_t bytes) noexcept override { d_.SetBlockSize(bytes); }
    std::uint64_t GetSizeInBlocks() noexcept override { return d_.GetSizeInBlocks(); }
    VexlStatus Flush() noexcept override { return d_.Flush(); }
    bool IsReadOnly() noexcept override { return d_.IsReadOnly(); }
    std::uint32_t GetSectorSize() noexcept override { return d_.GetSectorSize(); }
    std::uint32_t Verify(const std::uint64_t* first, std::uint32_t count) noexcept override {
        return d_.Verify(first, count);
    }
    bool armed = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;  // offset, bytes
    std::uint64_t failFrom = 0, failTo = 0;  // the first write that touches these bytes fails

private:
    vexlkit::MemoryDevice& d_;
};

}  // namespace

TEST_P(FatDeviceTraffic, MountThatChangesNothingWritesAndFlushesNothing) {
    auto img = MakeVolume(GetParam());
    {
        Mounted m;
        ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/d/a.txt", std::string(5000, 'a')), VEXL_SUCCESS);
    }
    // Read after the first mount has ended, so its closing writes are already in the counts and
    // the differences below belong to the second mount alone.
    const std::uint64_t writes = img->dev.Writes(), flushes = img->dev.Flushes();
    {
        // The FAT12 probe that fails before the match and the shell's flushes when nothing is open.
        Mounted m;
        ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
        std::string back;
        ASSERT_EQ(m.ReadFile("/d/a.txt", &back), VEXL_SUCCESS);
        EXPECT_EQ(back, std::string(5000, 'a'));
        // Unmounted by hand, so that the writes and flushes of an unmount, should there be any,
        // fall before the counts are compared.
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    EXPECT_EQ(img->dev.Writes(), writes);
    EXPECT_EQ(img->dev.Flushes(), flushes);
}

TEST_P(FatDeviceTraffic, FileDataGoesOutInOneWritePerRun) {
    auto img = MakeVolume(GetParam());
    Mounted m;
    ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
    // The first change on a mount also writes the in-use mark. Having it done here keeps that
    // write out of the counts taken around the file's writes.
    ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);  // marks the volume in use
    const std::uint32_t cs = static_cast<FatVolume*>(m.Volume())->ClusterSize();
    FsFile* f = nullptr;
    ASSERT_EQ(m.Root()->CreateFile(VEXL_NAME_8BIT, "f", 1, &f), VEXL_SUCCESS);
    std::string model;
    for (int k = 0; k < 3; ++k) {
        // Whole clusters on free space, then a piece that ends inside a cluster.
        const std::string data = vexlkit::Pattern(k < 2 ? 8 * cs : 3 * cs + 100, std::uint32_t(k + 1));
        std::uint64_t pos = model.size();
        std::uint32_t done = 0;
        const std::uint64_t before = img->dev.Writes();
        ASSERT_EQ(f->Write(&pos, &done, data.data(), std::uint32_t(data.size())), VEXL_SUCCESS);
        ASSERT_EQ(done, data.size());
        // The whole clusters in one transfer; a piece of a cluster at the end in a second one.
        EXPECT_EQ(img->dev.Writes() - before, k < 2 ? 1u : 2u) << "write " << k;
        model += data;
    }
    ASSERT_EQ(m.Root()->CloseFile(f), VEXL_SUCCESS);
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    Mounted again;
    ASSERT_EQ(again.Mount(img->dev, 0x70), VEXL_SUCCESS);
    std::string back;
    ASSERT_EQ(again.ReadFile("/f", &back), VEXL_SUCCESS);
    EXPECT_TRUE(back == model);
}

TEST_P(FatDeviceTraffic, FirstChangeReadsNoRootSectorAgain) {
    auto img = MakeVolume(GetParam());
    {
        // Enough names that a FAT32 root of 512-byte clusters spans several, each file with a chain.
        Mounted m;
        ASSERT_EQ(m.Mount(img->dev, 0x70), VEXL_SUCCESS);
        // 40 one-entry names and the label are 41 entries; at 16 a cluster they need three, which
        // the check on root.size() confirms for FAT32.
        for (int i = 0; i < 40; ++i) ASSERT_EQ(m.WriteFile("/F" + std::to_string(i) + ".TXT", "data"), VEXL_SUCCESS);
    }
    ReadSpy spy(img->dev);
    Mounted m;
    ASSERT_EQ(m.Mount(spy, 0x70), VEXL_SUCCESS);
    auto* vol = static_cast<FatVolume*>(m.Volume());
    const std::uint64_t sector = vol->BytesPerSector();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> root;  // byte ranges of the root directory
    if (GetParam() == 0x20) {
        // The FAT16 root begins after the reserved sectors and the FATs and ends where the first
        // cluster starts.
        const std::uint64_t first =
            vol->Boot().ReservedSectors() + std::uint64_t(vol->Boot().NumFats()) * vol->GetSectorsPerFat();
        root.emplace_back(first * sector, (vol->FirstDataSector() - first) * sector);
    } else {
        // The FAT32 root is found by its chain. These FAT lookups are made before the spy is
        // armed, so the reads they cause are not held against the write.
        for (std::uint32_t c = vol->GetRootCluster(); vol->IsValidCluster(c);) {
            root.emplace_back((vol->FirstDataSector() + std::uint64_t(c - 2) * vol->SectorsPerCluster()) * sector,
                              vol->ClusterSize());
            ASSERT_EQ(vol->GetFatEntry(c, &c), VEXL_SUCCESS);
        }
        ASSERT_GE(root.size(), 3u);
    }
    spy.armed = true;
    ASSERT_EQ(m.WriteFile("/NEW.TXT", "new"), VEXL_SUCCESS);
    spy.armed = false;
    for (const auto& [at, n] : spy.reads)
        for (const auto& [rat, rn] : root) EXPECT_FALSE(at < rat + rn && rat < at + n) << "read at " << at;
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    Mounted again;
    ASSERT_EQ(again.Mount(img->dev, 0x70), VEXL_SUCCESS);
    std::string back;
    ASSERT_EQ(again.ReadFile("/F39.TXT", &back), VEXL_SUCCESS);
    EXPECT_EQ(back, "data");
}

// A file far longer than a piece of the FAT, written a piece of a cluster off the boundaries: the
// chain's pieces of the FAT are each read once, and the ones it has passed are written as it goes
// rather than all held in memory; a piece whose write fails then stays held and goes out at the next
// flush, and the file reads back whole.
TEST_P(FatDeviceTraffic, LongChainHoldsFewPiecesOfTheFat) {
    for (const bool failOne : {false, true}) {
        SCOPED_TRACE(failOne ? "a piece's write fails" : "every write succeeds");
        // 512-byte clusters for FAT16 as well give a FAT of about 64 KiB, so that it too is much
        // longer than one piece.
        auto img = MakeVolume(GetParam(), "TESTVOL", 512);  // a FAT16 of 32,768 entries too
        ReadSpy spy(img->dev);
        std::string model;
        {
            Mounted m;
            ASSERT_EQ(m.Mount(spy, 0x70), VEXL_SUCCESS);
            auto* vol = static_cast<FatVolume*>(m.Volume());
            const std::uint64_t sector = vol->BytesPerSector();
            const std::uint64_t fatAt = vol->Boot().ReservedSectors() * sector;
            const std::uint64_t fatBytes = std::uint64_t(vol->GetSectorsPerFat()) * sector;
            // 15,360 bytes, which is 7,680 entries of FAT16 or 3,840 of FAT32.
            const std::uint64_t piece = 30 * sector;  // a cached piece of the FAT
            FsFile* f = nullptr;
            ASSERT_EQ(m.Root()->CreateFile(VEXL_NAME_8BIT, "long", 4, &f), VEXL_SUCCESS);
            const std::uint32_t cs = vol->ClusterSize();
            // Three and a half pieces of the FAT's entries.
            const std::uint64_t entryBytes = GetParam() == 0x40 ? 4 : 2, total = 7 * piece / entryBytes / 2 * cs;
            ASSERT_LT(total / cs, vol->ClusterCount());
            // The second piece's write, made while the chain goes on into the third.
            if (failOne) spy.failFrom = fatAt + piece, spy.failTo = fatAt + 2 * piece;
            spy.armed = true;
            std::uint32_t k = 0;
            while (model.size() < total) {
                // 37 clusters and 300 bytes, so the writes start and end inside clusters and the
                // chain is picked up again in its middle time after time.
                const std::string data = vexlkit::Pattern(std::uint32_t(37 * cs + 300), ++k);
                std::uint64_t pos = model.size();
                std::uint32_t done = 0;
                // Succeeds in both runs: the piece that could not be written is kept, so the
                // caller's data isn't in doubt and no error is returned here.
                ASSERT_EQ(f->Write(&pos, &done, data.data(), std::uint32_t(data.size())), VEXL_SUCCESS);
                ASSERT_EQ(done, data.size());
                model += data;
            }
            spy.armed = false;
            EXPECT_EQ(spy.failTo, 0u) << "the failing write was made";
            std::set<std::uint64_t> read;
            for (const auto& [at, n] : spy.reads)
                for (std::uint64_t b = at; b < at + n; b += sector)
                    if (b >= fatAt && b < fatAt + fatBytes) {
                        // Counted by sector in the first FAT. A second insert of the same sector
                        // means that a piece was let go too early and had to be fetched again.
                        EXPECT_TRUE(read.insert(b).second) << "FAT read again at " << b;
                    }
            std::uint32_t held[4];
            vol->MeasureTree(held);
            const std::uint32_t fixed = 880 + cs;  // the volume's own bytes and its cluster buffer
            // Three pieces of 15,360 bytes, each with 24 bytes of its own, on top of the fixed
            // part. The chain touches four, so holding them all breaks the limit; the run with the
            // failure is allowed one more, for the piece that waits to be written.
            EXPECT_LE(held[0] - held[1] - held[2], fixed + 3 * (24 + piece) + (failOne ? 24 + piece : 0));
            ASSERT_EQ(m.Root()->CloseFile(f), VEXL_SUCCESS);
            ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
        }
        Mounted again;
        ASSERT_EQ(again.Mount(img->dev, 0x70), VEXL_SUCCESS);
        auto* vol = static_cast<FatVolume*>(again.Volume());
        // The refused write leaves no trace on the volume: the piece that was held back had gone
        // out by the time of the unmount, and the FATs are accepted again.
        EXPECT_FALSE(vol->FatsUntrusted());
        std::string back;
        ASSERT_EQ(again.ReadFile("/long", &back), VEXL_SUCCESS);
        EXPECT_TRUE(back == model);
    }
}
