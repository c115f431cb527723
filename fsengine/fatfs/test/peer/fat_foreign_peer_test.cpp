// FAT volumes as other systems leave them. FAT32 is known by its boot sector, as Windows knows it,
// whatever its cluster count (mkfs.fat -F 32 on small images); the real-world volumes read as mtools,
// sleuthkit and, where they cannot, 7-Zip and fsck.fat read them.
#include <map>

#include "fat_peer_util.h"
#include "vexl/host/FileDevice.h"
#include "vexlkit/RealWorld.h"

using namespace fatpeer;
namespace fs = std::filesystem;

namespace {

// fsck.fat -n exits 0 and says nothing beyond its banner, its summary and its warning that a FAT32
// volume has fewer clusters than the FAT32 minimum.
void ExpectCleanSmallFat32(const std::string& img) {
    const Result r = Peer({"fsck.fat", "-n", img});
    EXPECT_EQ(r.code, 0) << r.out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("fsck.fat", 0) == 0 || line.find(" files, ") != std::string::npos) continue;
        if (line.find("according to fat_length and fat32_length") != std::string::npos ||
            line.find("less than the required minimum of 65525") != std::string::npos ||
            line.find("problems on some systems") != std::string::npos)
            continue;
        ADD_FAILURE() << "fsck.fat: " << line << "\n" << r.out;
    }
}

// 7-Zip's extraction of a FAT image into dir, as a tree.
Tree SevenZipTree(const std::string& img, const std::string& dir) {
    fs::create_directories(dir);
    const Result r = Peer({"7zz", "x", "-y", "-o" + dir, img});
    EXPECT_EQ(r.code, 0) << r.out;
    return HostTree(dir);
}

// Every path of one set that the other lacks, one a line ("" when they are equal).
std::string Differences(const std::set<std::string>& peer, const std::set<std::string>& ours) {
    std::string out;
    for (const std::string& p : peer)
        if (!ours.count(p)) out += "peer only: " + p + "\n";
    for (const std::string& p : ours)
        if (!peer.count(p)) out += "ours only: " + p + "\n";
    return out;
}

std::string Upper(std::string s) {
    for (char& ch : s)
        if (ch >= 'a' && ch <= 'z') ch = char(ch - 32);
    return s;
}

// The paths fsck.fat -n -l checks ("/dir", "/dir/file"; it does not say which are directories), in
// upper case: it shows a short name without its lower-case flags. It checks the volume label's entry
// as a file of the root; label names it to be left out.
std::set<std::string> FsckPaths(const std::string& img, const std::string& label = "") {
    const Result r = Peer({"fsck.fat", "-n", "-l", img});
    std::set<std::string> paths;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Checking file /", 0) != 0 || line == "Checking file /") continue;
        std::string path = line.substr(14);
        // a long name is followed by its short one in parentheses
        if (const std::size_t shortName = path.rfind(" ("); shortName != std::string::npos && path.back() == ')')
            path.resize(shortName);
        if (label.empty() || path != "/" + label) paths.insert(Upper(path));
    }
    return paths;
}

// The paths of a tree in upper case, as FsckPaths answers them.
std::set<std::string> PathsOf(const Tree& tree) {
    std::set<std::string> paths;
    for (const std::string& e : tree.entries) paths.insert(Upper(e.substr(2)));
    return paths;
}

struct SmallFat32 {
    const char* name;
    int sector, spc;
    std::uint32_t mib;
};

class FatSmallFat32 : public ::testing::TestWithParam<SmallFat32> {};

// mkfs.fat makes the volume; what we write passes fsck.fat, which lists it, and 7-Zip extracts it.
// (mtools 4.0.32 takes the FAT width from the cluster count and cannot judge these.)
TEST_P(FatSmallFat32, MountedAsFat32ReadAndWritten) {
    if (!PeersPresent() || !vexlkit::HaveProgram("7zz")) GTEST_SKIP() << "dosfstools, 7-Zip or vexltool missing";
    const SmallFat32& c = GetParam();
    TempDir tmp;
    const std::string img = tmp / "small.img";
    ASSERT_TRUE(SetFileSize(img, std::uint64_t(c.mib) << 20));
    const Result r = Peer({"mkfs.fat", "-F", "32", "-S", std::to_string(c.sector), "-s", std::to_string(c.spc), "-n",
                           "SMALL32", img});
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string host = tmp / "host";
    MakeFillTree(host, true);
    const Tree tree = HostTree(host);
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(img, 0x70), VEXL_SUCCESS);
        EXPECT_EQ(m.Matched(), 0x40u);
        for (const std::string& e : tree.entries) {
            if (e[0] == 'd') ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, e.substr(2).c_str()), VEXL_SUCCESS) << e;
        }
        for (const auto& [path, data] : tree.files) ASSERT_EQ(m.WriteFile(path, data), VEXL_SUCCESS) << path;
        ASSERT_EQ(m.Remount(), VEXL_SUCCESS);
        vexlkit::ExpectTreeEquals(m.Shell(), host);
        // changes mirrored in the host tree
        ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/readme.txt"), VEXL_SUCCESS);
        fs::remove(host + "/readme.txt");
        ASSERT_EQ(m.Shell().Rename(VEXL_NAME_8BIT, "/UPPER.TXT", "/deep/Renamed Upper.txt"), VEXL_SUCCESS);
        fs::rename(host + "/UPPER.TXT", host + "/deep/Renamed Upper.txt");
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    ExpectCleanSmallFat32(img);
    ExpectFatsEqual(img);
    const Tree expected = HostTree(host);
    EXPECT_EQ(Differences(FsckPaths(img, "SMALL32"), PathsOf(expected)), "");
    const Tree peer = SevenZipTree(img, tmp / "out");
    EXPECT_EQ(peer.entries, expected.entries);
    for (const auto& [path, data] : expected.files) EXPECT_TRUE(peer.files.at(path) == data) << "7zz " << path;
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatSmallFat32,
                         ::testing::Values(SmallFat32{"s512", 512, 1, 16}, SmallFat32{"s2048", 2048, 1, 16},
                                           SmallFat32{"s2048_c64k", 2048, 32, 16}, SmallFat32{"s4096", 4096, 1, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- real-world volumes ---------------------------------------------------------------------------------

// How sleuthkit's reading of a real-world volume may differ from ours; mtools always reads as we do.
enum class Sleuthkit {
    kSame,
    kRefuses,        // fewer than 65,525 clusters under a FAT32 boot sector: sleuthkit finds no file system
    kCutsLongNames,  // it cuts long names at 195 or 208 characters and so lists other paths
    kIgnoresLfnSum,  // it takes a long name whose checksum does not match its short entry, which Windows
                     // and mtools drop (showing the short name)
    kNoVolume,       // partitions of a disk that hold no file system: neither we nor the peers find one
};

struct RealWorldFat {
    const char* file;
    Sleuthkit sleuthkit;
    // mtools 4.0.32 takes the FAT width from the cluster count, so a small FAT32 volume is judged by
    // 7-Zip and fsck.fat instead
    bool mtoolsCountsClusters = false;
};

class FatRealWorld : public ::testing::TestWithParam<RealWorldFat> {};

// The tree a walk through the engine finds in the volume at offset, or mounted false.
struct EngineTree {
    bool mounted = false;
    Tree tree;
};

EngineTree ReadWithEngine(const std::string& raw, std::uint64_t offset) {
    EngineTree out;
    vexlhost::FileDevice device;
    if (device.Open(raw, true, offset, 0, 512) != VEXL_SUCCESS) return out;
    vexlkit::MountedVolume m;
    const VexlStatus st = m.Mount(device, 0x70);
    if (st != VEXL_SUCCESS) {
        EXPECT_EQ(st, VEXL_ERR_UNRECOGNIZED_FS);
        return out;
    }
    out.mounted = true;
    const vexlkit::TreeWalk walk = vexlkit::WalkTree(m.Shell(), "/", 100000);
    for (const std::string& d : walk.dirs) out.tree.entries.insert("d " + d);
    for (const std::string& f : walk.files) {
        out.tree.entries.insert("f " + f);
        EXPECT_EQ(m.ReadFile(f, &out.tree.files[f]), VEXL_SUCCESS) << f;
    }
    EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    return out;
}

TEST_P(FatRealWorld, ListsAndReadsAsThePeersDo) {
    if (!PeersPresent() || !vexlkit::HaveProgram("mmls") || !vexlkit::HaveProgram("icat") ||
        !vexlkit::HaveProgram("7zz"))
        GTEST_SKIP() << "dosfstools, mtools, sleuthkit, 7-Zip or vexltool missing";
    const RealWorldFat& c = GetParam();
    const std::string folder = vexlkit::RealWorldDir("fat");
    if (folder.empty() || !fs::exists(folder + "/" + c.file)) GTEST_SKIP() << "no real-world file " << c.file;
    TempDir tmp;
    const std::string raw = vexlkit::UnpackImage(folder + "/" + c.file, tmp.Path());
    ASSERT_FALSE(raw.empty());
    int volumes = 0;
    for (const std::uint64_t offset : vexlkit::PartitionOffsets(raw)) {
        SCOPED_TRACE("volume at byte " + std::to_string(offset));
        const EngineTree ours = ReadWithEngine(raw, offset);
        const std::string mtoolsImage = raw + "@@" + std::to_string(offset);
        const Result mdir = Peer({"mdir", "-i", mtoolsImage, "::/"});
        if (c.sleuthkit == Sleuthkit::kNoVolume) {
            EXPECT_FALSE(ours.mounted);
            EXPECT_NE(mdir.code, 0) << mdir.out;
            EXPECT_TRUE(vexlkit::FlsEntries(raw, offset).empty());
            continue;
        }
        ASSERT_TRUE(ours.mounted);
        ++volumes;
        // mtools (or 7-Zip and fsck.fat): the same paths and bytes
        const std::string out = tmp / ("out" + std::to_string(offset));
        Tree peer;
        if (c.mtoolsCountsClusters) {
            ASSERT_EQ(offset, 0u);
            EXPECT_EQ(Differences(FsckPaths(raw), PathsOf(ours.tree)), "");
            peer = SevenZipTree(raw, out);
        } else {
            EXPECT_EQ(MdirList(mtoolsImage), ours.tree.entries);
            peer = McopyTree(mtoolsImage, out);
        }
        EXPECT_EQ(peer.entries, ours.tree.entries);
        for (const auto& [path, data] : peer.files) {
            const auto at = ours.tree.files.find(path);
            EXPECT_TRUE(at != ours.tree.files.end() && at->second == data) << "mcopy " << path;
        }
        // sleuthkit: the same paths, and the bytes of up to 64 files spread over the volume
        const std::vector<vexlkit::FlsEntry> fls = vexlkit::FlsEntries(raw, offset);
        if (c.sleuthkit == Sleuthkit::kRefuses) {
            EXPECT_TRUE(fls.empty());
            continue;
        }
        std::set<std::string> flsPaths;
        std::vector<const vexlkit::FlsEntry*> files;
        for (const vexlkit::FlsEntry& e : fls) {
            if (e.path.find("(Volume Label Entry)") != std::string::npos) continue;
            flsPaths.insert((e.dir ? "d " : "f ") + e.path);
            if (!e.dir) files.push_back(&e);
        }
        if (c.sleuthkit == Sleuthkit::kSame) {
            EXPECT_EQ(flsPaths, ours.tree.entries);
        } else {
            EXPECT_NE(flsPaths, ours.tree.entries) << "sleuthkit reads this volume as we do now: drop the exception";
        }
        const std::size_t step = files.size() / 64 + 1;
        for (std::size_t i = 0; i < files.size(); i += step) {
            const auto at = ours.tree.files.find(files[i]->path);
            if (at == ours.tree.files.end()) continue;  // one of the paths listed above as differing
            const Result icat = vexlkit::Run({"icat", "-o", std::to_string(offset / 512), raw, files[i]->address});
            EXPECT_TRUE(icat.out == at->second) << "icat " << files[i]->path;
        }
    }
    if (c.sleuthkit != Sleuthkit::kNoVolume) {
        EXPECT_GT(volumes, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, FatRealWorld,
    ::testing::Values(RealWorldFat{"dfirntfs-fat12.raw.gz", Sleuthkit::kSame},
                      RealWorldFat{"dfirntfs-fat16.raw.gz", Sleuthkit::kSame},
                      RealWorldFat{"dfirntfs-fat16_moved.raw.gz", Sleuthkit::kSame},
                      RealWorldFat{"dfirntfs-fat32_full_test.tgz", Sleuthkit::kCutsLongNames},
                      RealWorldFat{"dfirntfs-fat32_small.raw.gz", Sleuthkit::kRefuses, true},
                      RealWorldFat{"dfirntfs-fat_deleted_dir.raw.gz", Sleuthkit::kSame},
                      RealWorldFat{"dfirntfs-fat_dir.raw.gz", Sleuthkit::kSame},
                      RealWorldFat{"dfirntfs-fat_lfn_test.raw.gz", Sleuthkit::kIgnoresLfnSum},
                      RealWorldFat{"dfirntfs-fat_noloop.raw.gz", Sleuthkit::kSame},
                      RealWorldFat{"dfirntfs-fat_unusual_cluster.raw.gz", Sleuthkit::kSame},
                      RealWorldFat{"dfirntfs-fat_unusual_label.raw.gz", Sleuthkit::kSame},
                      RealWorldFat{"dfirntfs-mbr-win-512.raw.tgz", Sleuthkit::kNoVolume}),
    [](const auto& info) {
        std::string n = info.param.file;
        n = n.substr(9, n.find('.') - 9);
        for (char& ch : n)
            if (ch == '-') ch = '_';
        return n;
    });

}  // namespace
