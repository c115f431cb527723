// The FAT driver judged by dosfstools, mtools and sleuthkit: images they make are read back exactly,
// images we write pass their checker and readers.
#include "fat_peer_util.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"

using namespace fatpeer;
namespace fs = std::filesystem;

namespace {

// Sets the total-sectors fields of a boot sector (for cluster counts mkfs.fat will not make).
void SetTotalSectors(const std::string& img, uint32_t total) {
    // Opening for both reading and writing keeps the existing contents, where a plain output
    // stream would cut the image to nothing. Only the total is changed: the FATs keep the length
    // mkfs.fat gave them, so the new total should stay close to the old one. A total of 4150
    // (0x1036) is stored low byte first, as 36 10.
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    char t16[2] = {char(total & 0xFF), char(total >> 8)};
    char t32[4] = {char(total), char(total >> 8), char(total >> 16), char(total >> 24)};
    f.seekp(19);
    // Totals below 65536 fit the 16-bit field at offset 19. A larger one goes into the 32-bit
    // field at offset 32, and the 16-bit field must then be zero, because FAT readers turn to the
    // wide field only when the narrow one is zero.
    if (total < 0x10000) {
        f.write(t16, 2);
    } else {
        f.write("\0\0", 2);
        f.seekp(32);
        f.write(t32, 4);
    }
}

}  // namespace

// One mkfs.fat geometry: sectors counts units of sector bytes, and spc is the number of them in a
// cluster. clustersExpected is the count after patchTotal has been applied, since fsck.fat is
// asked only after the patch.
struct ReadCase {
    const char* name;
    int bits;
    int sector, spc, reserved;
    uint64_t sectors;
    int clustersExpected;  // 0: not checked
    uint32_t patchTotal;   // 0: none
};

// The parameterised cases run as Images/FatPeerRead, so the plain TESTs further down can use the
// suite name FatPeerRead without clashing with this fixture.
class FatPeerRead : public ::testing::TestWithParam<ReadCase> {};

// mkfs.fat and mcopy produce the volume, then the same host tree is the reference for vexltool,
// the peer readers and the engine mounted in this process. The steps build on one another, which
// is why the early ones are ASSERTs.
TEST_P(FatPeerRead, ListsAndReadsWhatMtoolsWrote) {
    if (!PeersPresent()) GTEST_SKIP() << "dosfstools, mtools, sleuthkit or vexltool missing";
    const ReadCase& c = GetParam();
    TempDir tmp;
    std::string img = tmp / "vol.img";
    // mkfs.fat is given no block count, so it takes the volume size from the file, which must have
    // its full length first.
    ASSERT_TRUE(SetFileSize(img, c.sectors * c.sector));
    // The option -a turns off alignment of the data area. Without it mkfs.fat may pad the reserved
    // sectors, and the cluster counts in the table would no longer follow from the sector counts.
    std::vector<std::string> mk = {"mkfs.fat", "-a", "-F", std::to_string(c.bits), "-S", std::to_string(c.sector),
                                   "-s", std::to_string(c.spc), "-R", std::to_string(c.reserved), "-f", "2",
                                   "-n", "PEERVOL"};
    // Only FAT12 and FAT16 have a fixed root directory. 512 entries of 32 bytes take 32 sectors of
    // 512 bytes; on FAT32 the root is an ordinary cluster chain.
    if (c.bits != 32) mk.insert(mk.end(), {"-r", "512"});
    mk.push_back(img);
    Result r = Peer(mk);
    ASSERT_EQ(r.code, 0) << r.out;
    if (c.patchTotal) {
        SetTotalSectors(img, c.patchTotal);
        // The file is cut to the patched total too, so the image length and the boot sector agree:
        // 4150 sectors give 2124800 bytes.
        ASSERT_TRUE(SetFileSize(img, uint64_t(c.patchTotal) * c.sector));
    }
    if (c.clustersExpected) {
        r = Peer({"fsck.fat", "-n", "-v", img});
        // The leading space makes the number match whole: " 4084 data clusters" is not found in a
        // line that says 14084.
        ASSERT_NE(r.out.find(" " + std::to_string(c.clustersExpected) + " data clusters"), std::string::npos) << r.out;
    }
    std::string host = tmp / "host";
    // Volumes under 8 MiB get the smaller fill. The case of 4096 sectors of 2048 bytes is exactly
    // 8 MiB and therefore already gets the large one.
    MakeFillTree(host, c.sectors * c.sector < (8u << 20));
    r = McopyIn(img, host);
    ASSERT_EQ(r.code, 0) << r.out;
    Result info = VexlTool(img, {"info"});
    ASSERT_EQ(info.code, 0) << info.out;
    EXPECT_NE(info.out.find("type: FAT" + std::to_string(c.bits)), std::string::npos) << info.out;
    ExpectVolumeEquals(img, HostTree(host), tmp / "out");
    // The same tree through the engine in this process, without vexltool.
    vexlkit::MountedVolume m;
    ASSERT_EQ(m.MountImage(img, 0x70, 0, true), VEXL_SUCCESS);
    vexlkit::ExpectTreeEquals(m.Shell(), host);
}

// The first four cases sit on the borders between the variants. FAT12: 4141 - 1 reserved - 2*12
// FAT - 32 root = 4084 clusters. FAT16: 4150 - 1 - 2*16 - 32 = 4085 and 66072 - 4 - 2*256 - 32 =
// 65524. FAT32 has no fixed root: 66581 - 32 - 2*512 = 65525. Changing a sector or reserved count
// moves a case off its border. The others vary sector and cluster size.
INSTANTIATE_TEST_SUITE_P(
    Images, FatPeerRead,
    ::testing::Values(ReadCase{"fat12_4084", 12, 512, 1, 1, 4141, 4084, 0},
                      ReadCase{"fat16_4085", 16, 512, 1, 1, 4152, 4085, 4150},
                      ReadCase{"fat16_65524", 16, 512, 1, 4, 66072, 65524, 0},
                      ReadCase{"fat32_65525", 32, 512, 1, 32, 66581, 65525, 0},
                      ReadCase{"fat12_2k_sectors", 12, 2048, 2, 1, 4096, 0, 0},
                      ReadCase{"fat16_1k_sectors_4r", 16, 1024, 4, 4, 32768, 0, 0},
                      ReadCase{"fat16_big_clusters", 16, 512, 64, 1, 1 << 20, 0, 0},
                      ReadCase{"fat32_4k_sectors", 32, 4096, 1, 32, 70000, 0, 0},
                      ReadCase{"fat32_8_per_cluster", 32, 512, 8, 32, 600000, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A 1.44 MB floppy made by mformat, and a default mkfs.fat volume (aligned data area).
TEST(FatPeerRead, MformatFloppyAndDefaultMkfs) {
    // PeersPresent does not ask for mformat, which only this test needs.
    if (!PeersPresent() || !vexlkit::HaveProgram("mformat")) GTEST_SKIP() << "peer tools missing";
    TempDir tmp;
    std::string floppy = tmp / "floppy.img", disk = tmp / "disk.img";
    // With -C mformat creates the image file itself, so no SetFileSize comes before it.
    Result r = Peer({"mformat", "-C", "-f", "1440", "-v", "FLOPPY", "-i", floppy, "::"});
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_TRUE(SetFileSize(disk, 48u << 20));
    ASSERT_EQ(Peer({"mkfs.fat", disk}).code, 0);
    std::string host = tmp / "host";
    MakeFillTree(host, true);
    for (const std::string& img : {floppy, disk}) {
        r = McopyIn(img, host);
        ASSERT_EQ(r.code, 0) << r.out;
        // The image size names the scratch folder, so the two extractions land in different
        // places. A shared folder would mix the trees, because McopyTree reports whatever it finds
        // there.
        ExpectVolumeEquals(img, HostTree(host), tmp / ("out" + std::to_string(img.size())));
    }
}

TEST(FatPeerRead, BorderCountsPickTheVariant) {
    if (!PeersPresent()) GTEST_SKIP() << "peer tools missing";
    TempDir tmp;
    std::string img = tmp / "b.img";
    // 4087 clusters cut back to 4085 (mkfs.fat makes no FAT16 that small): still FAT16.
    ASSERT_TRUE(SetFileSize(img, 4152 * 512));
    // The layout takes 1 + 2*16 + 32 = 65 sectors ahead of the data, so 4152 sectors hold 4087
    // clusters, 4150 hold 4085 and 4149 hold 4084.
    ASSERT_EQ(Peer({"mkfs.fat", "-a", "-F", "16", "-S", "512", "-s", "1", "-R", "1", "-r", "512", "-f", "2", img}).code, 0);
    SetTotalSectors(img, 4150);
    Result r = VexlTool(img, {"info"});
    EXPECT_NE(r.out.find("type: FAT16"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("total_clusters: 4085"), std::string::npos) << r.out;
    // One cluster fewer: the count alone makes it FAT12.
    SetTotalSectors(img, 4149);
    // The FATs on the image are still laid out for 16-bit entries, so this image is only good for
    // asking which type is derived, not for reading files.
    r = VexlTool(img, {"info"});
    EXPECT_NE(r.out.find("type: FAT12"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("total_clusters: 4084"), std::string::npos) << r.out;
}

// A scripted mix of changes through the engine, mirrored in a host tree; afterwards fsck.fat finds
// nothing, both FATs agree and mcopy extracts exactly the expected tree.
struct WriteCase {
    int bits;
    uint32_t sector;
};

// The parameter gives only FAT width and sector size; the test derives the volume size from them.
class FatPeerWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(FatPeerWrite, ScriptedChangesPassFsckAndExtractExactly) {
    if (!PeersPresent()) GTEST_SKIP() << "peer tools missing";
    int bits = GetParam().bits;
    uint32_t sector = GetParam().sector;
    TempDir tmp;
    std::string img = tmp / "w.img";
    // Sizes are chosen per variant and then scaled for large sectors. FAT32 with one sector per
    // cluster needs at least 65525 clusters: 40 MiB in 512-byte sectors is 81920 sectors, and
    // times 8 for 4096-byte sectors it is 320 MiB, again 81920. FAT16 grows only by 8 / 2 = 4, to
    // 96 MiB.
    uint64_t bytes = bits == 12 ? (2u << 20) : bits == 16 ? (24u << 20) : (40u << 20);
    if (sector > 512) bytes *= sector / 512 / (bits == 16 ? 2 : 1);
    ASSERT_TRUE(SetFileSize(img, bytes));
    std::vector<std::string> mk = {"mkfs.fat", "-F", std::to_string(bits), "-S", std::to_string(sector)};
    if (bits == 32) mk.insert(mk.end(), {"-s", "1"});
    mk.push_back(img);
    Result made = Peer(mk);
    ASSERT_EQ(made.code, 0) << made.out;
    std::map<std::string, std::string> files;  // expected content by path
    std::set<std::string> dirs;
    {
        // The device is declared before the volume, so it is destroyed after it. The block ends
        // before vexltool and the peers open the same image.
        vexlhost::FileDevice dev;
        ASSERT_EQ(dev.Open(img.c_str(), false, 0, 0, sector), VEXL_SUCCESS);
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.Mount(dev, 0x70), VEXL_SUCCESS);
        // A failed ASSERT inside these helpers leaves only the lambda, before the mirror is
        // updated; the test itself goes on.
        auto mkdir = [&](const std::string& p) {
            ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, p.c_str()), VEXL_SUCCESS) << p;
            dirs.insert(p);
        };
        auto put = [&](const std::string& p, const std::string& d) {
            ASSERT_EQ(m.WriteFile(p, d), VEXL_SUCCESS) << p;
            files[p] = d;
        };
        mkdir("/docs");
        mkdir("/docs/Reports 2024");
        mkdir("/tree");
        mkdir("/tree/x");
        mkdir("/tree/x/y");
        mkdir("/empty");
        put("/docs/readme.txt", "hello");
        put("/docs/Reports 2024/Quarterly Summary.txt", Pattern(9000, 1));
        // The FAT12 volume is only 2 MiB, so its file is smaller.
        put("/tree/x/y/z.bin", Pattern(bits == 12 ? 30000 : 120000, 2));
        put("/tree/x/small", "s");
        put("/gone.txt", "to be removed");
        put("/docs/" + std::string(251, 'n') + ".txt", "the longest name");  // 255 characters
        // Overwrite, shrink, grow.
        put("/docs/readme.txt", Pattern(5000, 3));
        put("/docs/Reports 2024/Quarterly Summary.txt", "short now");
        put("/tree/x/small", Pattern(20000, 4));
        // Truncate and extend through the file object.
        {
            FsDir* docs = nullptr;
            ASSERT_EQ(m.Root()->OpenSubdir(VEXL_NAME_8BIT, "docs", 4, &docs), VEXL_SUCCESS);
            FsFile* f = nullptr;
            ASSERT_EQ(docs->OpenFile(VEXL_NAME_8BIT, "readme.txt", 10, &f), VEXL_SUCCESS);
            // The file shrinks from 5000 to 1234 bytes and then grows to 7000. The mirror expects
            // 5766 zero bytes after the cut, so old contents of the released part must not show up
            // again.
            uint64_t size = 1234;
            ASSERT_EQ(f->SetSize(&size, 0), VEXL_SUCCESS);
            size = 7000;
            ASSERT_EQ(f->SetSize(&size, 0), VEXL_SUCCESS);
            files["/docs/readme.txt"] = files["/docs/readme.txt"].substr(0, 1234) + std::string(7000 - 1234, '\0');
            // The file is closed before the directory object it was opened from.
            ASSERT_EQ(docs->CloseFile(f), VEXL_SUCCESS);
            ASSERT_EQ(m.Root()->CloseSubdir(docs), VEXL_SUCCESS);
        }
        // Renames and moves.
        ASSERT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/tree/x/small", "/docs/Moved Here.dat"), VEXL_SUCCESS);
        // The mirror copies the contents to the new path before erasing the old one; both steps
        // are needed, as the map is keyed by path.
        files["/docs/Moved Here.dat"] = files["/tree/x/small"];
        files.erase("/tree/x/small");
        // One rename moves the folder with all that is below it, so the mirror has to rewrite the
        // paths of y and z.bin as well. /tree stays behind as an empty folder. On disk the moved
        // folder's ".." entry has to lead to its new parent.
        ASSERT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/tree/x", "/docs/x renamed"), VEXL_SUCCESS);
        dirs.erase("/tree/x");
        dirs.erase("/tree/x/y");
        dirs.insert("/docs/x renamed");
        dirs.insert("/docs/x renamed/y");
        files["/docs/x renamed/y/z.bin"] = files["/tree/x/y/z.bin"];
        files.erase("/tree/x/y/z.bin");
        // Deletes: a file, an empty directory, a whole subtree.
        ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/gone.txt"), VEXL_SUCCESS);
        files.erase("/gone.txt");
        ASSERT_EQ(m.Shell().RemoveDirectory(VEXL_NAME_8BIT, "/empty"), VEXL_SUCCESS);
        dirs.erase("/empty");
        mkdir("/subtree");
        mkdir("/subtree/inner");
        put("/subtree/inner/a", Pattern(3000, 5));
        put("/subtree/b", "b");
        // Delete on a directory object takes the folder with its contents, unlike the
        // RemoveDirectory above, which is given an empty one.
        ASSERT_EQ(m.Root()->Delete(VEXL_NAME_8BIT, "subtree", 7), VEXL_SUCCESS);
        dirs.erase("/subtree");
        dirs.erase("/subtree/inner");
        files.erase("/subtree/inner/a");
        files.erase("/subtree/b");
        // Many names in one directory (FAT12 keeps it modest: its volume is small).
        mkdir("/crowd");
        // The current directory keeps /crowd open, so the shell does not flush after every file.
        ASSERT_EQ(m.Shell().SetCurrentDirectory(VEXL_NAME_8BIT, "/crowd"), VEXL_SUCCESS);
        // These names are 29 to 32 characters long, so each takes three long-name entries of 13
        // characters plus the short one. 300 files need 1200 entries or 38400 bytes of directory,
        // 2000 files need 256000, so the directory has to grow over many clusters.
        int count = bits == 12 ? 300 : 2000;
        for (int i = 0; i < count; ++i) {
            std::string p = "/crowd/member with a long name " + std::to_string(i) + ".txt";
            // Only numbers divisible by 50 get contents; the others are empty files, which use
            // directory entries but no clusters.
            ASSERT_EQ(m.WriteFile(p, i % 50 == 0 ? std::to_string(i) : ""), VEXL_SUCCESS) << p;
            files[p] = i % 50 == 0 ? std::to_string(i) : "";
        }
        // Removing each third file leaves holes throughout the directory: of 300 files 200 remain,
        // of 2000 files 1333.
        for (int i = 0; i < count; i += 3) {
            std::string p = "/crowd/member with a long name " + std::to_string(i) + ".txt";
            ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, p.c_str()), VEXL_SUCCESS) << p;
            files.erase(p);
        }
        // Unmounting comes before the memory check, as the mounted volume still holds its
        // allocations until then.
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
        EXPECT_TRUE(m.Memory().AllFreed()) << m.Memory().Report();
    }
    // A few more through the command-line host.
    std::string host = tmp / "h.bin";
    WriteFile(host, Pattern(4321, 9));
    ASSERT_EQ(VexlTool(img, {"put", host, "/cli file.bin"}).code, 0);
    files["/cli file.bin"] = ReadFile(host);
    ASSERT_EQ(VexlTool(img, {"mkdir", "/cli"}).code, 0);
    ASSERT_EQ(VexlTool(img, {"mv", "/cli file.bin", "/cli/moved.bin"}).code, 0);
    files["/cli/moved.bin"] = files["/cli file.bin"];
    files.erase("/cli file.bin");
    dirs.insert("/cli");

    ExpectClean(img);
    ExpectFatsEqual(img);
    Tree expected;
    // The mirror is turned into the form HostTree gives, so the two sets can be compared directly.
    for (const auto& d : dirs) expected.entries.insert("d " + d);
    for (const auto& [p, d] : files) {
        expected.entries.insert("f " + p);
        expected.files[p] = d;
    }
    Tree peer = McopyTree(img, tmp / "out");
    EXPECT_EQ(peer.entries, expected.entries);
    // Indexing creates an empty entry for a path that mcopy did not extract, so a missing empty
    // file passes here; the comparison of entries above catches it. Comparing inside EXPECT_TRUE
    // keeps file contents out of the failure message.
    for (const auto& [p, d] : expected.files) EXPECT_TRUE(peer.files[p] == d) << p;
}

INSTANTIATE_TEST_SUITE_P(Variants, FatPeerWrite,
                         ::testing::Values(WriteCase{12, 512}, WriteCase{16, 512}, WriteCase{32, 512},
                                           WriteCase{16, 4096}, WriteCase{32, 4096}),
                         [](const auto& info) {
                             // The width alone would give fat16 and fat32 twice, and gtest demands
                             // unique names.
                             return "fat" + std::to_string(info.param.bits) + "_" + std::to_string(info.param.sector);
                         });

// mib is the volume size in MiB, while cluster and sector are in bytes. The sector size has a
// default, so only the 4096-byte cases name it.
struct FormatCase {
    const char* name;
    const char* type;
    uint64_t mib;
    uint32_t cluster;
    uint32_t sector = 512;
};

class FatPeerFormat : public ::testing::TestWithParam<FormatCase> {};

// vexltool formats the volume, the peers judge the empty layout, then files go in and the volume
// is checked again.
TEST_P(FatPeerFormat, PeersReadTheLayoutAndOurFiles) {
    if (!PeersPresent() || !vexlkit::MissingPrograms({"minfo", "fsstat"}).empty()) GTEST_SKIP() << "peer tools missing";
    const FormatCase& c = GetParam();
    TempDir tmp;
    std::string img = tmp / "f.img";
    ASSERT_TRUE(SetFileSize(img, c.mib << 20));
    // These words go before the image name on the command line, and each vexltool run in this test
    // gets them.
    const std::vector<std::string> sectorSize = {"--sector-size", std::to_string(c.sector)};
    Result r = VexlTool(img, {"format", c.type, "--label", "Peer Test", "--cluster", std::to_string(c.cluster)}, sectorSize);
    ASSERT_EQ(r.code, 0) << r.out;
    ExpectClean(img);
    ExpectFatsEqual(img);
    bool fat32 = std::string(c.type) == "fat32";
    r = Peer({"fsstat", img});
    EXPECT_NE(r.out.find(fat32 ? "File System Type: FAT32" : "File System Type: FAT16"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Cluster Size: " + std::to_string(c.cluster)), std::string::npos) << r.out;
    // The label was given as "Peer Test" and is expected in upper case in the boot sector.
    EXPECT_NE(r.out.find("Volume Label (Boot Sector): PEER TEST"), std::string::npos) << r.out;
    r = Peer({"minfo", "-i", img, "::"});
    EXPECT_EQ(r.code, 0) << r.out;
    // minfo counts the cluster in sectors: 8192-byte clusters with 4096-byte sectors must show as
    // 2.
    EXPECT_NE(r.out.find("cluster size: " + std::to_string(c.cluster / c.sector) + " sectors"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("sector size: " + std::to_string(c.sector) + " bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("dos4=0x29"), std::string::npos) << r.out;
    // Files written through vexltool come back through mcopy.
    std::string host = tmp / "in.bin";
    // 100000 bytes need 196 clusters of 512 bytes but only 4 of 32768, so the chain length differs
    // greatly between the cases.
    WriteFile(host, Pattern(100000, 11));
    ASSERT_EQ(VexlTool(img, {"mkdir", "/New Folder"}, sectorSize).code, 0);
    ASSERT_EQ(VexlTool(img, {"put", host, "/New Folder/Data File.bin"}, sectorSize).code, 0);
    ExpectClean(img);
    Tree peer = McopyTree(img, tmp / "out");
    // The sets must match exactly, so a stray entry left by the formatter would fail here too.
    EXPECT_EQ(peer.entries, (std::set<std::string>{"d /New Folder", "f /New Folder/Data File.bin"}));
    EXPECT_TRUE(peer.files["/New Folder/Data File.bin"] == ReadFile(host));
}

// FAT16 must stay below 65525 clusters. The 2047 MiB case with 32 KiB clusters has at most 65504,
// and FAT32 with 512-byte clusters in 40 MiB has fewer than 81920 but must stay above that limit.
INSTANTIATE_TEST_SUITE_P(Sizes, FatPeerFormat,
                         ::testing::Values(FormatCase{"fat16_16m_512", "fat16", 16, 512},
                                           FormatCase{"fat16_64m_4k", "fat16", 64, 4096},
                                           FormatCase{"fat16_200m_8k", "fat16", 200, 8192},
                                           FormatCase{"fat16_1g_16k", "fat16", 1024, 16384},
                                           FormatCase{"fat16_2g_32k", "fat16", 2047, 32768},
                                           FormatCase{"fat32_40m_512", "fat32", 40, 512},
                                           FormatCase{"fat32_300m_4k", "fat32", 300, 4096},
                                           FormatCase{"fat32_1g_8k", "fat32", 1024, 8192},
                                           FormatCase{"fat32_4g_32k", "fat32", 4096, 32768},
                                           FormatCase{"fat32_odd_size", "fat32", 333, 1024},
                                           FormatCase{"fat16_4k_sectors", "fat16", 100, 8192, 4096},
                                           FormatCase{"fat32_4k_sectors", "fat32", 400, 4096, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

// A surface scan that finds unreadable sectors in the data area makes the formatter mark their
// clusters bad; fsck.fat accepts the volume and counts them.
TEST(FatPeerFormatScan, BadSectorsBecomeBadClusters) {
    if (!PeersPresent()) GTEST_SKIP() << "peer tools missing";
    // An ordinary image file gives no read errors, so the volume is formatted on a device in
    // memory that can be told which sectors fail.
    vexlkit::MemoryDevice dev(24u << 20);
    dev.AddBadSectors(20000, 3);
    dev.AddBadSectors(40000, 1);
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    ASSERT_EQ(VexlFormatVolume(0x20, &mem, &strings, &dev, &clock, nullptr, 0, 0, 2048, VEXL_NAME_8BIT, "SCANNED",
                               nullptr),
              VEXL_SUCCESS);
    dev.ClearBadSectors();
    TempDir tmp;
    std::string img = tmp / "scan.img";
    // The peers open files by path, so the device's bytes are written out to an image first.
    WriteFile(img, std::string(dev.Bytes().begin(), dev.Bytes().end()));
    ExpectClean(img);
    ExpectFatsEqual(img);
    Result r = Peer({"fsck.fat", "-n", "-v", img});
    // Both marks count as used clusters, though no file holds them.
    EXPECT_NE(r.out.find("1 files, 2/"), std::string::npos) << r.out;
    r = Peer({"fsstat", img});
    EXPECT_EQ(r.code, 0);
}
