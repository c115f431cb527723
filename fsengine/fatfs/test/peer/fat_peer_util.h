// Helpers of the FAT peer tests: runs of the peer tools, trees and checks.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <algorithm>
#include <string>
#include <vector>

#include "../fat_testutil.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace fatpeer {

namespace fs = std::filesystem;


using Result = vexlkit::RunResult;
using vexlkit::TempDir;

// Runs a peer program (no shell) in a UTF-8 locale, its errors joined to its output.
inline Result Peer(const std::vector<std::string>& args) {
    // Joining the errors to the output means that callers which compare output, such as the cat
    // check in ExpectVolumeEquals, also fail on a stray diagnostic. The UTF-8 locale lets names
    // such as "café ñ.txt" pass unchanged, and MTOOLS_SKIP_CHECK keeps mtools from refusing
    // geometries it finds unusual.
    vexlkit::RunOptions options;
    options.mergeErrors = true;
    options.env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1"};
    return vexlkit::Run(args, options);
}

// Prefers the program from the build; the bare name is the fallback.
inline std::string Vexltool() {
    const std::string built = vexlkit::BuiltProgram("vexltool");
    return built.empty() ? std::string("vexltool") : built;
}

// Runs vexltool over an image: vexltool [options] IMAGE args...
inline Result VexlTool(const std::string& img, const std::vector<std::string>& args,
                   const std::vector<std::string>& options = {}) {
    // The order matters: options come before the image, the command and its arguments after it.
    std::vector<std::string> all{Vexltool()};
    all.insert(all.end(), options.begin(), options.end());
    all.push_back(img);
    all.insert(all.end(), args.begin(), args.end());
    return Peer(all);
}

// Makes (or cuts) a file to a size; false when it could not.
inline bool SetFileSize(const std::string& path, uint64_t bytes) {
    // resize_file needs an existing file, and opening an existing one this way would empty it, so
    // it is created only when absent. Growth reads back as zeros.
    if (!fs::exists(path)) std::ofstream(path, std::ios::binary).close();
    std::error_code ec;
    fs::resize_file(path, bytes, ec);
    return !ec;
}

// Copies every entry of a host folder into the root of an image (mcopy -s).
inline Result McopyIn(const std::string& img, const std::string& hostDir) {
    // The entries are passed one by one instead of the folder, so they land directly in the
    // image's root. Directory iteration has no fixed order; sorting makes the order of creation in
    // the image repeatable.
    std::vector<std::string> args{"mcopy", "-s", "-i", img};
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(hostDir)) entries.push_back(e.path().string());
    std::sort(entries.begin(), entries.end());
    args.insert(args.end(), entries.begin(), entries.end());
    args.push_back("::/");
    return Peer(args);
}

inline void WriteFile(const std::string& path, const std::string& data) { vexlkit::WriteHostFile(path, data); }
inline std::string ReadFile(const std::string& path) { return vexlkit::Slurp(path); }
using vexlkit::Pattern;

// A tree as "d PATH" / "f PATH" lines plus file contents.
struct Tree {
    // The kind is part of the string, so a folder where a file is expected counts as a difference.
    // Contents are kept for files only.
    std::set<std::string> entries;
    std::map<std::string, std::string> files;
};

// Paths are made relative to root with a leading slash, as the volume listings give them:
// root/deep/a becomes "d /deep/a".
inline Tree HostTree(const std::string& root) {
    Tree t;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel(1, '/');
        rel += fs::relative(e.path(), root).string();
        if (e.is_directory()) {
            t.entries.insert("d " + rel);
        } else {
            t.entries.insert("f " + rel);
            t.files[rel] = ReadFile(e.path().string());
        }
    }
    return t;
}

// What vexltool lists, as "d PATH" / "f PATH" (sizes checked against the files separately).
inline std::set<std::string> VexlList(const std::string& img, std::map<std::string, uint64_t>* sizes = nullptr) {
    Result r = VexlTool(img, {"ls", "-R", "/"});
    EXPECT_EQ(r.code, 0) << r.out;
    std::set<std::string> s;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 4) continue;
        // A line is a kind letter, a size and a path. In "f 5 /readme.txt" the search from
        // position 2 finds the space at 3, giving size 5 and the path after it. Only that space
        // splits the line, so names with spaces stay whole.
        size_t sp = line.find(' ', 2);
        std::string path = line.substr(sp + 1);
        s.insert(line.substr(0, 1) + " " + path);
        // stoull throws when there is no number, so a caller that asks for sizes relies on folder
        // lines having one as well.
        if (sizes) (*sizes)[path] = std::stoull(line.substr(2, sp - 2));
    }
    return s;
}

inline std::set<std::string> MdirList(const std::string& img) {
    Result r = Peer({"mdir", "-/", "-b", "-i", img, "::/"});
    std::set<std::string> s;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // Only lines that start with the drive prefix are entries; others, such as messages joined
        // to the output, are passed over. A trailing slash marks a folder: "::/deep/" becomes "d
        // /deep".
        if (line.rfind("::", 0) != 0) continue;
        std::string p = line.substr(2);
        if (p.size() > 1 && p.back() == '/') s.insert("d " + p.substr(0, p.size() - 1));
        else s.insert("f " + p);
    }
    return s;
}

inline std::set<std::string> FlsList(const std::string& img) {
    Result r = Peer({"fls", "-r", "-p", img});
    std::set<std::string> s;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos || line.find(" * ") != std::string::npos) continue;  // deleted
        if (line.find("(Volume Label Entry)") != std::string::npos) continue;
        // fls prints the kind, an address, a tab and a path without a leading slash, which is
        // added here. Other kinds, such as the virtual files it lists for the FATs, match neither
        // branch and are left out.
        std::string kind = line.substr(0, 3), path = line.substr(tab + 1);
        if (kind == "d/d") s.insert("d /" + path);
        else if (kind == "r/r") s.insert("f /" + path);
    }
    return s;
}

// Extracts the whole volume with mcopy into dir and answers the tree.
inline Tree McopyTree(const std::string& img, const std::string& dir) {
    // dir has to be fresh, because whatever is already in it is counted as part of the volume. The
    // option -n stops mcopy from asking before it overwrites.
    fs::create_directories(dir);
    Result r = Peer({"mcopy", "-s", "-n", "-i", img, "::/*", dir + "/"});
    (void)r;  // an empty volume has nothing to copy
    return HostTree(dir);
}

// fsck.fat -n must exit 0 and say nothing beyond its banner and summary line.
inline void ExpectClean(const std::string& img) {
    Result r = Peer({"fsck.fat", "-n", img});
    EXPECT_EQ(r.code, 0) << r.out;
    std::istringstream in(r.out);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        // Blank lines count too and fail the test for the summary text. The limit of two lines
        // also catches output that repeats a permitted line.
        ++lines;
        if (line.rfind("fsck.fat", 0) == 0) continue;
        EXPECT_NE(line.find(" files, "), std::string::npos) << "fsck.fat: " << line << "\n" << r.out;
    }
    EXPECT_LE(lines, 2) << r.out;
}

// Reads length bytes at offset of a file.
inline std::string ReadAt(const std::string& path, uint64_t offset, size_t length) {
    std::ifstream in(path, std::ios::binary);
    std::string s(length, '\0');
    in.seekg(std::streamoff(offset));
    in.read(s.data(), std::streamsize(length));
    // A read that reaches the end of the file returns fewer bytes, so callers can tell by the
    // size.
    s.resize(size_t(in.gcount()));
    return s;
}

// Both FAT copies hold the same bytes.
inline void ExpectFatsEqual(const std::string& img) {
    std::string b = ReadAt(img, 0, 512);
    ASSERT_EQ(b.size(), 512u);
    // The step through uint8_t keeps bytes from 0x80 up from being sign-extended into the upper
    // bits.
    auto u8at = [&](size_t o) { return uint32_t(uint8_t(b[o])); };
    uint32_t bps = u8at(11) | u8at(12) << 8, reserved = u8at(14) | u8at(15) << 8, fats = u8at(16);
    uint32_t spf = u8at(22) | u8at(23) << 8;
    // FAT32 leaves the 16-bit FAT length at zero and uses the 32-bit one at offset 36.
    if (spf == 0) spf = u8at(36) | u8at(37) << 8 | u8at(38) << 16 | u8at(39) << 24;
    ASSERT_GE(fats, 2u);
    size_t len = size_t(spf) * bps;
    // With 1 reserved sector, 16 sectors per FAT and 512-byte sectors, 8192 bytes at 512 are
    // compared with 8192 bytes at 8704. Further copies are not compared.
    EXPECT_TRUE(ReadAt(img, uint64_t(reserved) * bps, len) == ReadAt(img, uint64_t(reserved + spf) * bps, len))
        << "FAT copies differ";
}

// The names cover mixed case, characters that 8.3 names do not allow, several dots and non-ASCII
// letters. In 512-byte clusters big.bin takes 137 of them when small and 586 otherwise.
inline void MakeFillTree(const std::string& root, bool small) {
    WriteFile(root + "/Long File Name With Spaces.txt", "spaces");
    WriteFile(root + "/readme.txt", "lower");
    WriteFile(root + "/UPPER.TXT", "upper");
    WriteFile(root + "/MixedCase.Txt", "mixed");
    WriteFile(root + "/case/abc.TXT", "abc");
    WriteFile(root + "/a+b,c;d=e[f].txt", "odd");
    WriteFile(root + "/name.with.many.dots.tar.gz", "dots");
    WriteFile(root + "/café ñ.txt", "unicode");
    // Twelve names with the same beginning need twelve different short aliases.
    for (int i = 1; i <= 12; ++i) WriteFile(root + "/longfilename" + std::to_string(i) + ".txt", std::to_string(i));
    WriteFile(root + "/deep/a/b/c/d/e/f/g/leaf.txt", "leaf");
    WriteFile(root + "/empty.dat", "");
    fs::create_directories(root + "/emptydir");
    WriteFile(root + "/big.bin", Pattern(small ? 70000 : 300000, 7));
    // Sizes run from 0 to 1443 bytes in steps of 37, so some files are empty and others cross one
    // or two 512-byte borders.
    for (int i = 0; i < 40; ++i) WriteFile(root + "/many/entry number " + std::to_string(i), Pattern(i * 37, i));
}

// Three independent listings and two ways of reading contents must agree with the expected tree.
// scratch receives the extracted files and must not hold older ones.
inline void ExpectVolumeEquals(const std::string& img, const Tree& expected, const std::string& scratch) {
    std::map<std::string, uint64_t> sizes;
    auto ours = VexlList(img, &sizes);
    EXPECT_EQ(ours, expected.entries);
    EXPECT_EQ(MdirList(img), expected.entries);
    EXPECT_EQ(FlsList(img), expected.entries);
    Tree peer = McopyTree(img, scratch);
    EXPECT_EQ(peer.entries, expected.entries);
    for (const auto& [path, data] : expected.files) {
        EXPECT_EQ(sizes[path], data.size()) << path;
        Result r = VexlTool(img, {"cat", path});
        EXPECT_EQ(r.code, 0) << path;
        EXPECT_TRUE(r.out == data) << "vexltool cat " << path;
        EXPECT_TRUE(peer.files[path] == data) << "mcopy " << path;
    }
}

inline bool PeersPresent() {
    // The tests skip themselves when this is false, so a machine without the peers reports no
    // failures.
    return vexlkit::MissingPrograms({"mkfs.fat", "fsck.fat", "mcopy", "mdir", "fls"}).empty() &&
           fs::exists(Vexltool());
}

}  // namespace fatpeer
