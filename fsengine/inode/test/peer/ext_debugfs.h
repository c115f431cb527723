// What debugfs lists and reads of an Ext image, and the check that our mount of the same image lists
// and reads the same: every directory's entries (inode, mode, size), every file's bytes and every
// symbolic link's text.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vexl/Volume.h"
#include "vexlkit/Kit.h"

namespace extpeer {

inline std::string OctalMode(std::uint32_t mode) {
    std::ostringstream o;
    o << std::oct << mode;
    return o.str();
}

// debugfs' listing of one directory: name -> "INODE MODE SIZE" (octal mode, no size for directories).
inline std::map<std::string, std::string> DebugfsList(const std::string& image, const std::string& path) {
    const vexlkit::RunResult r = vexlkit::Run({"debugfs", "-R", "ls -p \"" + path + "\"", image});
    EXPECT_EQ(r.code, 0) << path;
    std::map<std::string, std::string> m;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // /inode/mode/uid/gid/name/size/
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string part; std::getline(ss, part, '/');) f.push_back(part);
        if (f.size() < 7 || f[1] == "0") continue;  // unused entries
        m[f[5]] = f[1] + " " + OctalMode(std::stoul(f[2], nullptr, 8)) + " " + f[6];
    }
    return m;
}

// The text of a symbolic link as debugfs shows it: kept in the inode ("Fast link dest") or in a block.
inline std::string DebugfsLinkText(const std::string& image, const std::string& path) {
    const vexlkit::RunResult r = vexlkit::Run({"debugfs", "-R", "stat \"" + path + "\"", image});
    const std::string key = "Fast link dest: \"";
    const auto at = r.out.find(key);
    if (at != std::string::npos) {
        const auto end = r.out.find("\"\n", at + key.size());
        return r.out.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
    }
    return vexlkit::Run({"debugfs", "-R", "cat \"" + path + "\"", image}).out;
}

// A number debugfs shows for one inode ("Links: 3" gives 3 for "Links"), -1 when absent.
inline long InodeField(const std::string& image, const std::string& path, const std::string& field) {
    const std::string out = vexlkit::Run({"debugfs", "-R", "stat \"" + path + "\"", image}).out;
    const auto at = out.find(field + ": ");
    return at == std::string::npos ? -1 : std::stol(out.substr(at + field.size() + 2));
}

struct Compared {
    std::vector<std::string> files;
    std::vector<std::string> links;
    int dirs = 0;
    std::map<std::string, std::uint32_t> inodes;  // every path below the root ("a/b") -> its inode
};

// Walks the whole tree of a mounted image and compares it with debugfs on the same image file.
inline Compared CompareWithDebugfs(VexlVolume& shell, const std::string& image) {
    Compared seen;
    std::vector<std::string> pending = {"/"};
    while (!pending.empty() && seen.dirs < 10000) {
        const std::string d = pending.back();
        pending.pop_back();
        ++seen.dirs;
        std::map<std::string, std::string> ours;
        std::vector<vexlkit::ListedEntry> entries;
        EXPECT_EQ(vexlkit::ListDir(shell, d, &entries), VEXL_SUCCESS) << d;
        for (const auto& entry : entries) {
            const FsEntryInfo& info = entry.info;
            ours[entry.name] = std::to_string(info.identity) + " " + OctalMode(info.driverFlags) + " " +
                               (entry.IsDir() ? std::string() : std::to_string(info.size));
            if (entry.name == "." || entry.name == "..") continue;
            const std::string path = (d == "/" ? "" : d) + "/" + entry.name;
            seen.inodes[path.substr(1)] = info.identity;
            if (entry.IsDir()) {
                pending.push_back(path);
            } else if ((info.driverFlags & 0xF000) == 0xA000) {
                seen.links.push_back(path);
            } else if ((info.driverFlags & 0xF000) == 0x8000) {
                seen.files.push_back(path);
            }
        }
        EXPECT_EQ(ours, DebugfsList(image, d)) << d;
    }
    for (const auto& p : seen.files) {
        std::string got;
        EXPECT_EQ(vexlkit::ReadWhole(shell, p, &got), VEXL_SUCCESS) << p;
        const vexlkit::RunResult want = vexlkit::Run({"debugfs", "-R", "cat \"" + p + "\"", image});
        EXPECT_TRUE(got == want.out) << p << " ours " << got.size() << " debugfs " << want.out.size();
    }
    for (const auto& p : seen.links) {
        std::string got;
        EXPECT_EQ(vexlkit::ReadWhole(shell, p, &got), VEXL_SUCCESS) << p;
        EXPECT_EQ(got, DebugfsLinkText(image, p)) << p;
    }
    return seen;
}

}  // namespace extpeer
