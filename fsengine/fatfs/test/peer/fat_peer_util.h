// Helpers of the FAT peer tests: shell runs of the peer tools, temporary folders, trees and checks.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../fat_testutil.h"

namespace fatpeer {

namespace fs = std::filesystem;


struct Result {
    int code = -1;
    std::string out;
};

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a command line of fixed words and quoted paths built by the test itself.
inline Result Sh(const std::string& cmd) {
    Result r;
    std::string full = "LANG=C.UTF-8 LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 " + cmd + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline bool Have(const char* tool) { return Sh(std::string("command -v ") + tool).code == 0; }

inline std::string Vexltool() {
    const char* bin = getenv("KIT_BIN_DIR");
    return bin ? std::string(bin) + "/vexltool" : std::string("vexltool");
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/fatpeer.XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& s) const { return path_ + "/" + s; }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string Pattern(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(g());
    return s;
}

// A tree as "d PATH" / "f PATH" lines plus file contents.
struct Tree {
    std::set<std::string> entries;
    std::map<std::string, std::string> files;
};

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
    Result r = Sh(Vexltool() + " " + Quote(img) + " ls -R /");
    EXPECT_EQ(r.code, 0) << r.out;
    std::set<std::string> s;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 4) continue;
        size_t sp = line.find(' ', 2);
        std::string path = line.substr(sp + 1);
        s.insert(line.substr(0, 1) + " " + path);
        if (sizes) (*sizes)[path] = std::stoull(line.substr(2, sp - 2));
    }
    return s;
}

inline std::set<std::string> MdirList(const std::string& img) {
    Result r = Sh("mdir -/ -b -i " + Quote(img) + " ::/");
    std::set<std::string> s;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("::", 0) != 0) continue;
        std::string p = line.substr(2);
        if (p.size() > 1 && p.back() == '/') s.insert("d " + p.substr(0, p.size() - 1));
        else s.insert("f " + p);
    }
    return s;
}

inline std::set<std::string> FlsList(const std::string& img) {
    Result r = Sh("fls -r -p " + Quote(img));
    std::set<std::string> s;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos || line.find(" * ") != std::string::npos) continue;  // deleted
        if (line.find("(Volume Label Entry)") != std::string::npos) continue;
        std::string kind = line.substr(0, 3), path = line.substr(tab + 1);
        if (kind == "d/d") s.insert("d /" + path);
        else if (kind == "r/r") s.insert("f /" + path);
    }
    return s;
}

// Extracts the whole volume with mcopy into dir and answers the tree.
inline Tree McopyTree(const std::string& img, const std::string& dir) {
    fs::create_directories(dir);
    Result r = Sh("mcopy -s -n -i " + Quote(img) + " '::/*' " + Quote(dir + "/"));
    (void)r;  // an empty volume has nothing to copy
    return HostTree(dir);
}

// fsck.fat -n must exit 0 and say nothing beyond its banner and summary line.
inline void ExpectClean(const std::string& img) {
    Result r = Sh("fsck.fat -n " + Quote(img));
    EXPECT_EQ(r.code, 0) << r.out;
    std::istringstream in(r.out);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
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
    s.resize(size_t(in.gcount()));
    return s;
}

// Both FAT copies hold the same bytes.
inline void ExpectFatsEqual(const std::string& img) {
    std::string b = ReadAt(img, 0, 512);
    ASSERT_EQ(b.size(), 512u);
    auto u8at = [&](size_t o) { return uint32_t(uint8_t(b[o])); };
    uint32_t bps = u8at(11) | u8at(12) << 8, reserved = u8at(14) | u8at(15) << 8, fats = u8at(16);
    uint32_t spf = u8at(22) | u8at(23) << 8;
    if (spf == 0) spf = u8at(36) | u8at(37) << 8 | u8at(38) << 16 | u8at(39) << 24;
    ASSERT_GE(fats, 2u);
    size_t len = size_t(spf) * bps;
    EXPECT_TRUE(ReadAt(img, uint64_t(reserved) * bps, len) == ReadAt(img, uint64_t(reserved + spf) * bps, len))
        << "FAT copies differ";
}

inline void MakeFillTree(const std::string& root, bool small) {
    WriteFile(root + "/Long File Name With Spaces.txt", "spaces");
    WriteFile(root + "/readme.txt", "lower");
    WriteFile(root + "/UPPER.TXT", "upper");
    WriteFile(root + "/MixedCase.Txt", "mixed");
    WriteFile(root + "/case/abc.TXT", "abc");
    WriteFile(root + "/a+b,c;d=e[f].txt", "odd");
    WriteFile(root + "/name.with.many.dots.tar.gz", "dots");
    WriteFile(root + "/café ñ.txt", "unicode");
    for (int i = 1; i <= 12; ++i) WriteFile(root + "/longfilename" + std::to_string(i) + ".txt", std::to_string(i));
    WriteFile(root + "/deep/a/b/c/d/e/f/g/leaf.txt", "leaf");
    WriteFile(root + "/empty.dat", "");
    fs::create_directories(root + "/emptydir");
    WriteFile(root + "/big.bin", Pattern(small ? 70000 : 300000, 7));
    for (int i = 0; i < 40; ++i) WriteFile(root + "/many/entry number " + std::to_string(i), Pattern(i * 37, i));
}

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
        Result r = Sh(Vexltool() + " " + Quote(img) + " cat " + Quote(path));
        EXPECT_EQ(r.code, 0) << path;
        EXPECT_TRUE(r.out == data) << "vexltool cat " << path;
        EXPECT_TRUE(peer.files[path] == data) << "mcopy " << path;
    }
}

inline bool PeersPresent() {
    return Have("mkfs.fat") && Have("fsck.fat") && Have("mcopy") && Have("mdir") && Have("fls") &&
           fs::exists(Vexltool());
}

}  // namespace fatpeer
