/*
 * Turns two kinds of check into GoogleTest failures: the exit code of an external checker, and a
 * recursive comparison of a mounted volume with a host directory. The tree comparison maps names
 * to kind and size on both sides, reports names found on one side only, then compares kinds, sizes
 * and bytes and descends into directories that both have. Differences are added as non-fatal
 * failures, so one run can report several.
 */
#include "vexlkit/Expect.h"

#include <filesystem>
#include <map>

#include "vexl/Volume.h"

namespace vexlkit {

::testing::AssertionResult PeerClean(const std::vector<std::string>& checker, const RunOptions& options) {
    // Works on a copy so the caller's options stay as they were. Merging is forced because the
    // failure text prints only r.out.
    RunOptions merged = options;
    merged.mergeErrors = true;
    const RunResult r = Run(checker, merged);
    if (r.code == 0) return ::testing::AssertionSuccess();
    std::string line;
    for (const auto& a : checker) line += (line.empty() ? "" : " ") + a;
    auto failure = ::testing::AssertionFailure() << line << " exited " << r.code;
    if (r.code == -1) failure << " (could not run)";
    return failure << ":\n" << r.out;
}

namespace {

struct Node {
    bool dir = false;
    std::uint64_t size = 0;
};

// Lists one volume directory: names (UTF-8) to kind and size; false when it cannot be listed.
bool ListVolumeDir(VexlVolume& volume, const std::string& dir, std::map<std::string, Node>* out) {
    std::vector<ListedEntry> entries;
    if (ListDir(volume, dir, &entries) != VEXL_SUCCESS) return false;
    for (const auto& e : entries) {
        // Following these would compare a directory with itself or its parent, and the host
        // iterator does not return them either.
        if (e.name == "." || e.name == "..") continue;
        (*out)[e.name] = Node{e.IsDir(), e.info.size};
    }
    return true;
}

void CompareDir(VexlVolume& volume, const std::string& volumeDir, const std::filesystem::path& hostDir, int depth) {
    namespace fs = std::filesystem;
    // The root is depth 0, so level 64 is still compared and level 65 is reported instead of
    // entered.
    if (depth > 64) {
        ADD_FAILURE() << volumeDir << ": deeper than 64 levels";
        return;
    }
    std::map<std::string, Node> ours;
    if (!ListVolumeDir(volume, volumeDir, &ours)) {
        ADD_FAILURE() << volumeDir << ": the volume cannot list it";
        return;
    }
    std::map<std::string, Node> host;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(hostDir, ec)) {
        // The link itself is examined, not its target. Links and special files stay out of the
        // host map, so a volume entry of the same name is reported as being on the volume only.
        const auto status = e.symlink_status();
        if (fs::is_directory(status)) {
            host[e.path().filename().string()] = Node{true, 0};
        } else if (fs::is_regular_file(status)) {
            host[e.path().filename().string()] = Node{false, e.file_size()};
        }
    }
    if (ec) ADD_FAILURE() << hostDir << ": " << ec.message();
    // Keeps paths under the root from starting with two slashes.
    const std::string prefix = volumeDir == "/" ? "/" : volumeDir + "/";
    for (const auto& [name, node] : ours) {
        if (host.count(name) == 0) ADD_FAILURE() << prefix << name << ": on the volume only";
    }
    for (const auto& [name, want] : host) {
        const std::string path = prefix + name;
        auto it = ours.find(name);
        if (it == ours.end()) {
            ADD_FAILURE() << path << ": missing on the volume";
            continue;
        }
        if (it->second.dir != want.dir) {
            ADD_FAILURE() << path << ": a " << (it->second.dir ? "directory" : "file") << " on the volume, a "
                          << (want.dir ? "directory" : "file") << " on the host";
            continue;
        }
        if (want.dir) {
            CompareDir(volume, path, hostDir / name, depth + 1);
            continue;
        }
        // This checks the size in the directory listing; the bytes actually read are compared
        // separately below.
        if (it->second.size != want.size) {
            ADD_FAILURE() << path << ": " << it->second.size << " bytes listed, " << want.size << " on the host";
            continue;
        }
        std::string data;
        if (ReadWhole(volume, path, &data) != VEXL_SUCCESS) {
            ADD_FAILURE() << path << ": cannot be read from the volume";
            continue;
        }
        const std::string expected = Slurp((hostDir / name).string());
        if (data != expected) {
            // Ends at the first differing byte, or at the shorter length when one side is a prefix
            // of the other: "abc" against "abcd" gives 3.
            std::size_t at = 0;
            while (at < data.size() && at < expected.size() && data[at] == expected[at]) ++at;
            ADD_FAILURE() << path << ": contents differ from byte " << at << " (" << data.size() << " bytes read, "
                          << expected.size() << " on the host)";
        }
    }
}

}  // namespace

void ExpectTreeEquals(VexlVolume& volume, const std::string& hostDir) {
    CompareDir(volume, "/", std::filesystem::path(hostDir), 0);
}

}  // namespace vexlkit
