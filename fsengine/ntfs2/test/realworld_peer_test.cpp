// NTFS volumes that Windows and the Linux ntfs3 driver wrote (the shared real-world folder): every file
// and directory lists and reads as sleuthkit (fls/icat) and, on bare volumes, ntfs-3g's ntfsls and
// ntfscat list and read it. Differences that are no fault:
// - the system files ($MFT ... $Extend and what lies below it) are hidden here, as Windows hides them;
// - named streams ("name:stream" in fls) are not directory entries here.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shell_kit.h"
#include "vexlkit/Expect.h"
#include "vexlkit/RealWorld.h"
#include "vexlkit/TempDir.h"

namespace {

namespace fs = std::filesystem;

// What the engine lists and reads in one volume: path to size (directories: -1) and contents.
struct Listing {
    std::map<std::string, std::int64_t> entries;
    std::map<std::string, std::string> data;
};

bool IsSystemPath(const std::string& path) {
    static const char* const kSystem[] = {"/$MFT", "/$MFTMirr", "/$LogFile", "/$Volume", "/$AttrDef", "/$Bitmap",
                                          "/$Boot", "/$BadClus", "/$Secure", "/$UpCase", "/$Extend"};
    for (const char* s : kSystem) {
        const std::string p = s;
        if (path == p || path.rfind(p + "/", 0) == 0) return true;
    }
    return false;
}

// What ntfsls -R -F lists in a bare volume: path to -1 for a directory, 0 for a file (it shows no sizes).
std::map<std::string, std::int64_t> NtfslsEntries(const std::string& image) {
    std::map<std::string, std::int64_t> entries;
    std::istringstream in(ntfskit::Out({"ntfsls", "-R", "-F", image}));
    std::string line, dir = "/";
    // "/:" and "/test/:" open a directory's names; "name/" is a directory, "./" and "../" are not listed
    while (std::getline(in, line)) {
        if (line.empty() || line == "./" || line == "../") continue;
        if (line.front() == '/' && line.back() == ':') {
            dir = line.substr(0, line.size() - 1);
            continue;
        }
        const bool isDir = line.back() == '/';
        const std::string path = dir + (isDir ? line.substr(0, line.size() - 1) : line);
        if (!IsSystemPath(path)) entries[path] = isDir ? -1 : 0;
    }
    return entries;
}

class NtfsRealWorld : public ::testing::TestWithParam<std::string> {};

TEST_P(NtfsRealWorld, ListsAndReadsAsThePeersDo) {
    VEXLKIT_SKIP_WITHOUT("fls", "icat", "mmls", "ntfsls", "ntfscat");
    const std::string folder = vexlkit::RealWorldDir("ntfs");
    if (folder.empty() || !fs::exists(folder + "/" + GetParam())) GTEST_SKIP() << "no real-world file " << GetParam();
    const vexlkit::TempDir dir("ntfsrw");
    ASSERT_TRUE(dir.Ok());
    const std::string raw = vexlkit::UnpackImage(folder + "/" + GetParam(), dir.Path());
    ASSERT_FALSE(raw.empty());
    for (const std::uint64_t offset : vexlkit::PartitionOffsets(raw)) {
        SCOPED_TRACE("volume at byte " + std::to_string(offset));
        Listing ours;
        {
            vexlhost::FileDevice device;
            ASSERT_EQ(device.Open(raw, true, offset, 0, 512), VEXL_SUCCESS);
            ntfskit::MountedNtfs m(device);
            ASSERT_EQ(m.status, VEXL_SUCCESS);
            const vexlkit::TreeWalk tree = vexlkit::WalkTree(m.Shell(), "/", 100000);
            for (const std::string& d : tree.dirs) ours.entries[d] = -1;
            for (const std::string& f : tree.files) {
                std::string bytes;
                EXPECT_EQ(m.ReadFile(f, &bytes), VEXL_SUCCESS) << f;
                ours.entries[f] = std::int64_t(bytes.size());
                ours.data[f] = std::move(bytes);
            }
            ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
        }
        std::map<std::string, std::int64_t> peer;
        std::vector<vexlkit::FlsEntry> files;
        for (const vexlkit::FlsEntry& e : vexlkit::FlsEntries(raw, offset)) {
            if (IsSystemPath(e.path) || (!e.dir && e.path.find(':') != std::string::npos)) continue;
            peer[e.path] = e.dir ? -1 : std::int64_t(e.size);
            if (!e.dir) files.push_back(e);
        }
        // the bytes of up to 48 files spread over the volume (a peer run each)
        for (std::size_t i = 0; i < files.size(); i += files.size() / 48 + 1) {
            const vexlkit::FlsEntry& e = files[i];
            const std::string bytes = ntfskit::Out({"icat", "-o", std::to_string(offset / 512), raw, e.address});
            EXPECT_TRUE(ours.data[e.path] == bytes) << "icat " << e.address << " " << e.path;
            if (offset == 0) {
                EXPECT_TRUE(ntfskit::Out({"ntfscat", raw, e.path}) == bytes) << "ntfscat " << e.path;
            }
        }
        EXPECT_FALSE(peer.empty());
        EXPECT_EQ(ours.entries, peer);
        if (offset == 0) {
            // ntfs-3g (bare volumes only: it takes no offset)
            std::map<std::string, std::int64_t> kinds;
            for (const auto& [path, size] : ours.entries) kinds[path] = size < 0 ? -1 : 0;
            EXPECT_EQ(NtfslsEntries(raw), kinds);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, NtfsRealWorld,
                         ::testing::Values("dfirntfs-ntfs3.raw.gz", "dfirntfs-ntfs3_attrlist.raw.gz",
                                           "dfirntfs-ntfs_index.raw.gz"),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                             std::string n = i.param.substr(9, i.param.find('.') - 9);
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

}  // namespace
