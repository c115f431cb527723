// Volumes as Windows and ntfs-3g leave them: clusters above 64 KiB (the sectors-per-cluster byte a
// negative power of two), renames that change only the case of a name, names Windows cannot open,
// and versions other than 3.x. mkntfs makes the volumes; ntfsfix -n, ntfsls and ntfscat judge what we
// wrote (sleuthkit 4.11 recognises no volume with clusters above 64 KiB, so it cannot judge those).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include "shell_kit.h"
#include "vexl/ntfs/NtfsOptions.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Pattern.h"
#include "vexlkit/TempDir.h"

namespace {

using ntfskit::Out;
using Mounted = ntfskit::MountedNtfs;

// Sectors-per-cluster byte of a boot sector.
std::uint8_t ClusterByte(const std::string& img) {
    // The byte at offset 13 (0x0D) is wanted, so 16 bytes of the image are enough. An image
    // shorter than that gives 0, which matches no row of the table below.
    const std::string head = vexlkit::Slurp(img).substr(0, 16);
    return head.size() == 16 ? static_cast<std::uint8_t>(head[13]) : 0;
}

// One cluster size and the byte that encodes it. For sizes above 64 KiB the byte is a negative
// power of two: 128 KiB is 256 sectors of 512 bytes, 2 to the 8th, stored as -8, which is 0xF8.
struct BigCluster {
    const char* label;
    std::uint32_t cluster;
    std::uint32_t mib;
    std::uint8_t byte;  // what mkntfs stores at 0x0D
};

class NtfsBigClusters : public ::testing::TestWithParam<BigCluster> {};

// Writes through our engine first, reads back through a second mount, then lets the ntfs-3g tools
// judge the same image. The mount sits in its own block so that it is gone before the tools open
// the file.
TEST_P(NtfsBigClusters, MountReadAndWrite) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfsfix", "ntfsls", "ntfscat");
    const BigCluster& c = GetParam();
    const vexlkit::TempDir dir("ntfsbig");
    ASSERT_TRUE(dir.Ok());
    const std::string img = dir.Path() + "/big.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(c.mib).Cluster(c.cluster)).code, 0);
    // Without this check the test could pass on a volume whose cluster size is encoded in the
    // ordinary positive way.
    ASSERT_EQ(ClusterByte(img), c.byte);

    // a small file, one crossing clusters, a directory with a file
    const std::string small = "small file";
    // One and a half clusters and 17 bytes: with 128 KiB clusters that is 196625 bytes, so the
    // file fills one cluster and ends inside a second.
    const std::string large = vexlkit::Pattern(c.cluster + c.cluster / 2 + 17, 5);
    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        std::uint64_t freeClusters = 0, totalClusters = 0;
        std::uint32_t clusterSize = 0;
        ASSERT_EQ(m.Volume()->GetVolumeInfo(&freeClusters, &totalClusters, &clusterSize, nullptr, VEXL_NAME_8BIT,
                                            nullptr, 0, nullptr, nullptr),
                  VEXL_SUCCESS);
        EXPECT_EQ(clusterSize, c.cluster);
        // The volume's last sector is kept for the copy of the boot sector and not counted, so the
        // last cluster is not whole. For 64 MiB and 128 KiB clusters: 512 - 1 = 511.
        EXPECT_EQ(totalClusters, (std::uint64_t(c.mib) << 20) / c.cluster - 1);
        ASSERT_EQ(m.WriteFile("/small.txt", small), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/large.bin", large), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/dir"), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/dir/inner.txt", "inner"), VEXL_SUCCESS);
        // enough names for index blocks, which are smaller than a cluster here
        for (int i = 0; i < 150; ++i)
            ASSERT_EQ(m.WriteFile("/dir/entry with a longer name " + std::to_string(i), std::to_string(i)), VEXL_SUCCESS);
        // After the remount the names and data have to come from the image and not from what the
        // first mount still held in memory.
        ASSERT_EQ(m.Remount(), VEXL_SUCCESS);
        // The 150 entries of the loop and inner.txt.
        EXPECT_EQ(m.Names("/dir").size(), 151u);
        EXPECT_EQ(m.Get("/large.bin"), large);
        EXPECT_EQ(m.Get("/dir/inner.txt"), "inner");
        // Deleting and writing the same name again takes an entry out of the root index and puts
        // one back; ntfscat later has to see the doubled text and not the old one.
        ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/small.txt"), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/small.txt", small + small), VEXL_SUCCESS);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    EXPECT_EQ(ntfskit::LinesWith(Out({"ntfsls", img}), "large.bin").size(), 1u);
    EXPECT_EQ(Out({"ntfscat", img, "/large.bin"}), large);
    EXPECT_EQ(Out({"ntfscat", img, "/small.txt"}), small + small);
    EXPECT_EQ(Out({"ntfscat", img, "/dir/inner.txt"}), "inner");
    EXPECT_EQ(ntfskit::LinesWith(Out({"ntfsls", "-p", "/dir", img}), "entry with a longer name").size(), 150u);
    EXPECT_EQ(Out({"ntfscat", img, "/dir/entry with a longer name 149"}), "149");
}

// The bytes follow from the sizes at 512 bytes per sector: 512 KiB is 1024 sectors, 2 to the 10th,
// so -10 or 0xF6; 2 MiB is 4096 sectors, 2 to the 12th, so -12 or 0xF4.
INSTANTIATE_TEST_SUITE_P(Sizes, NtfsBigClusters,
                         ::testing::Values(BigCluster{"c128k", 128 << 10, 64, 0xF8},
                                           BigCluster{"c512k", 512 << 10, 160, 0xF6},
                                           BigCluster{"c2m", 2 << 20, 512, 0xF4}),
                         [](const ::testing::TestParamInfo<BigCluster>& i) { return std::string(i.param.label); });

// Boot sectors whose cluster byte asks for more than 2 MiB, or holds no power of two, are no NTFS.
TEST(NtfsBigClusters, RefusedClusterBytes) {
    VEXLKIT_SKIP_WITHOUT("mkntfs");
    const vexlkit::TempDir dir("ntfsbigbad");
    ASSERT_TRUE(dir.Ok());
    const std::string img = dir.Path() + "/bad.img";
    // 0xF3 is -13, so 8192 sectors or 4 MiB, one step above the 2 MiB limit; 0x81 is -127, far
    // beyond it. 3 is no power of two, and 0 gives no cluster at all.
    for (const std::uint8_t byte : {0xF3, 0x81, 0x03, 0x00}) {
        // The volume is made anew for every byte, so the patched byte is the one thing that sets
        // it apart from a good volume.
        ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(16)).code, 0);
        {
            // Opening for both in and out keeps the rest of the image; out alone would truncate
            // it. The block closes the stream, so the byte is in the file before the mount reads
            // it.
            std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(13);
            f.put(static_cast<char>(byte));
        }
        Mounted m(img);
        EXPECT_EQ(m.status, VEXL_ERR_UNRECOGNIZED_FS) << int(byte);
    }
}

// mv /MixedCase.TXT /mixedcase.txt stores the new case, as Windows and ntfs-3g do; the DOS name of a
// long name follows.
TEST(NtfsCaseRename, StoresTheNewCase) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfsfix", "ntfsls", "ntfscat");
    const vexlkit::TempDir dir("ntfscase");
    ASSERT_TRUE(dir.Ok());
    const std::string img = dir.Path() + "/case.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(16)).code, 0);
    {
        // The DOS names that ntfsls -x lists at the end come from this mount, because mkntfs
        // leaves no user files on the volume.
        Mounted m(img, Vexl::kNtfsKeepShortNames);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/MixedCase.TXT", "mixed"), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/Folder"), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/Folder/A Long Name Here.txt", "long"), VEXL_SUCCESS);
        // The record number is kept to show that the rename changes the name of the same file and
        // does not make a new one.
        const std::uint32_t record = m.Record("/MixedCase.TXT");
        EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/MixedCase.TXT", "/mixedcase.txt"), VEXL_SUCCESS);
        // The folder is renamed before the file in it, so the next rename already walks through
        // the new spelling /FOLDER.
        EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/Folder", "/FOLDER"), VEXL_SUCCESS);
        EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/FOLDER/A Long Name Here.txt", "/FOLDER/a long name HERE.TXT"),
                  VEXL_SUCCESS);
        // the same name again changes nothing and still answers success
        EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/mixedcase.txt", "/mixedcase.txt"), VEXL_SUCCESS);
        // The comparison is exact in spelling and in order, so an entry left under its old case
        // would fail it, and so would a second entry.
        EXPECT_EQ(m.Names("/"), (std::vector<std::string>{"FOLDER", "mixedcase.txt"}));
        EXPECT_EQ(m.Names("/FOLDER"), (std::vector<std::string>{"a long name HERE.TXT"}));
        // Looked up by a third spelling, neither the old nor the new one: the lookup must ignore
        // case and still reach the same record.
        EXPECT_EQ(m.Record("/MIXEDCASE.TXT"), record);
        ASSERT_EQ(m.Remount(), VEXL_SUCCESS);
        EXPECT_EQ(m.Names("/"), (std::vector<std::string>{"FOLDER", "mixedcase.txt"}));
        EXPECT_EQ(m.Get("/mixedcase.txt"), "mixed");
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    const std::string root = Out({"ntfsls", img});
    EXPECT_EQ(ntfskit::LinesWith(root, "mixedcase.txt").size(), 1u) << root;
    EXPECT_EQ(ntfskit::LinesWith(root, "MixedCase").size(), 0u) << root;
    EXPECT_EQ(ntfskit::LinesWith(root, "FOLDER").size(), 1u) << root;
    // the file keeps one DOS name: the short names list the folder and one 8.3 name for the file
    const std::string dos = Out({"ntfsls", "-x", img});
    EXPECT_EQ(ntfskit::LinesWith(dos, ".TXT").size(), 1u) << dos;
    // The lower-case fragment occurs in both MixedCase.TXT and mixedcase.txt but not in an
    // upper-case DOS name, so a long name in the short listing would show up here.
    EXPECT_EQ(ntfskit::LinesWith(dos, "ixed").size(), 0u) << dos;
    EXPECT_EQ(Out({"ntfscat", img, "/FOLDER/a long name HERE.TXT"}), "long");
    EXPECT_EQ(Out({"ntfscat", img, "/mixedcase.txt"}), "mixed");
}

// What Windows refuses in a new name is refused on creates and renames; what it accepts goes in.
struct NewName {
    // The label names the test, since gtest allows just letters, digits and underscores there, and
    // a name such as bad*?name could not serve.
    const char* label;
    const char* name;
    bool accepted;
};

class NtfsNewNames : public ::testing::TestWithParam<NewName> {};

// Tries the name once as a new directory under /d and once as the target of a rename in the root.
// The two folders differ, so an accepted name cannot collide with itself.
TEST_P(NtfsNewNames, WindowsRuleOnCreateAndRename) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfsfix");
    const NewName& c = GetParam();
    const vexlkit::TempDir dir("ntfsnames");
    ASSERT_TRUE(dir.Ok());
    const std::string img = dir.Path() + "/names.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(16)).code, 0);
    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        const VexlStatus want = c.accepted ? VEXL_SUCCESS : VEXL_ERR_BAD_NAME;
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
        EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, (std::string("/d/") + c.name).c_str()), want);
        ASSERT_EQ(m.WriteFile("/plain.txt", "p"), VEXL_SUCCESS);
        // A refused rename must also leave the file where it was, which the listing of the root
        // below checks.
        EXPECT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/plain.txt", (std::string("/") + c.name).c_str()), want);
        EXPECT_EQ(m.Names("/d").size(), c.accepted ? 1u : 0u);
        std::vector<std::string> root = m.Names("/");
        std::sort(root.begin(), root.end());
        // The root holds d and either the new name or the untouched plain.txt. Both lists are
        // sorted, so the order in which the engine lists names does not matter here.
        std::vector<std::string> names = {"d", c.accepted ? c.name : "plain.txt"};
        std::sort(names.begin(), names.end());
        EXPECT_EQ(root, names);
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
}

// com1.txt shows that an extension does not free a device name, and CONSOLE that a device name
// counts as a whole and not as a prefix.
INSTANTIATE_TEST_SUITE_P(Names, NtfsNewNames,
                         ::testing::Values(NewName{"Colon", "bad:name", false}, NewName{"Wildcards", "bad*?name", false},
                                           NewName{"Pipe", "a|b", false}, NewName{"Con", "CON", false},
                                           NewName{"ComWithExtension", "com1.txt", false},
                                           NewName{"TrailingDot", "trail.", false},
                                           NewName{"TrailingSpace", "trail ", false},
                                           NewName{"Plain", "good name.txt", true},
                                           NewName{"Console", "CONSOLE", true}),
                         [](const ::testing::TestParamInfo<NewName>& i) { return std::string(i.param.label); });

// The byte offset of $VOLUME_INFORMATION's major version in record 3 of the $MFT and its mirror.
std::uint64_t VersionOffset(const std::string& img, std::uint64_t mftByte) {
    // Record 3 is $Volume, here 1024 bytes long, so it starts 3072 bytes after the table. The
    // bytes are read raw, without undoing the update sequence. A result of 0 means the attribute
    // was not found.
    std::ifstream f(img, std::ios::binary);
    std::string rec(1024, '\0');
    f.seekg(static_cast<std::streamoff>(mftByte + 3 * 1024));
    f.read(rec.data(), 1024);
    // The casts to an unsigned byte matter where char is signed: a byte such as 0xF8 would
    // otherwise spread ones into the upper bits.
    auto u16 = [&](std::size_t o) { return std::uint32_t(std::uint8_t(rec[o])) | std::uint32_t(std::uint8_t(rec[o + 1])) << 8; };
    auto u32 = [&](std::size_t o) { return u16(o) | u16(o + 2) << 16; };
    // Starts at the first attribute, whose offset is at 0x14, and steps by the length in each
    // header. The end marker, a zero length (which would loop forever) or too little room for a
    // header ends the walk. Type 0x70 is $VOLUME_INFORMATION; its value offset is at 0x14 of the
    // header, and the major version follows 8 reserved bytes.
    for (std::size_t a = u16(0x14); a + 24 <= 1024 && u32(a) != 0xFFFFFFFFu && u32(a + 4) != 0; a += u32(a + 4))
        if (u32(a) == 0x70) return mftByte + 3 * 1024 + a + u16(a + 0x14) + 8;
    return 0;
}

// A $Volume naming 1.2 or 4.0 mounts read only: lists and reads, refuses writes, writes nothing.
TEST(NtfsVersions, OthersThan3xMountReadOnly) {
    VEXLKIT_SKIP_WITHOUT("mkntfs");
    const vexlkit::TempDir dir("ntfsver");
    ASSERT_TRUE(dir.Ok());
    const std::string img = dir.Path() + "/ver.img";
    // 3.0 is the control: it is patched in the same way yet stays writable, so the refusals for
    // 1.2 and 4.0 come from the version and not from the patching.
    for (const auto& [major, minor] : {std::pair{1, 2}, std::pair{4, 0}, std::pair{3, 0}}) {
        // The cluster size is fixed because the LCNs are turned into byte offsets with 4096
        // further down.
        ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(16).Cluster(4096)).code, 0);
        {
            Mounted m(img);
            ASSERT_EQ(m.status, VEXL_SUCCESS);
            ASSERT_EQ(m.WriteFile("/kept.txt", "kept"), VEXL_SUCCESS);
        }
        const std::string boot = vexlkit::Slurp(img).substr(0, 0x40);
        std::uint64_t mftLcn = 0, mirrLcn = 0;
        // Both LCNs are little-endian 64-bit values, at 0x30 for $MFT and 0x38 for $MFTMirr, so
        // the loop takes the highest byte first.
        for (int i = 7; i >= 0; --i) {
            mftLcn = mftLcn << 8 | std::uint8_t(boot[0x30 + i]);
            mirrLcn = mirrLcn << 8 | std::uint8_t(boot[0x38 + i]);
        }
        // The mirror repeats the first records of the $MFT, record 3 among them, so both copies
        // get the same version and still agree.
        for (const std::uint64_t lcn : {mftLcn, mirrLcn}) {
            const std::uint64_t at = VersionOffset(img, lcn * 4096);
            ASSERT_NE(at, 0u);
            ASSERT_LT(at % 512, 510u);  // not under an update-sequence word
            std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(at));
            f.put(static_cast<char>(major));
            f.put(static_cast<char>(minor));
        }
        // Taken after the patching, so that a later difference can come from the mount alone.
        const std::string before = vexlkit::Slurp(img);
        {
            Mounted m(img);
            ASSERT_EQ(m.status, VEXL_SUCCESS);
            // Major in the high byte, minor in the low one: 1.2 is 0x0102 and 4.0 is 0x0400.
            EXPECT_EQ(m.Ntfs()->Version(), major << 8 | minor);
            EXPECT_EQ(m.Get("/kept.txt"), "kept");
            const VexlStatus want = major == 3 ? VEXL_SUCCESS : VEXL_ERR_READ_ONLY;
            EXPECT_EQ(m.WriteFile("/new.txt", "new"), want) << major << "." << minor;
            EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/newdir"), want);
            // Must come after the read of /kept.txt above, because on 3.0 the delete succeeds.
            EXPECT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/kept.txt"), want);
        }
        // Compared after the mount has ended, so a write during unmount counts too. 3.0 is left
        // out because its writes are meant to change the image.
        if (major != 3) {
            EXPECT_TRUE(vexlkit::Slurp(img) == before) << "a read-only volume was written";
        }
    }
}

}  // namespace
