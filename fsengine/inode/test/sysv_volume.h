// System V, EAFS and HTFS test volumes: made by our generator (tools/sysvgen) from a host tree, with
// the manifest it writes (path, kind, size, sha256, mode, times, inode) as the judge of what we read.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "vexlkit/Kit.h"

#ifndef VEXL_SYSVGEN
#error "VEXL_SYSVGEN names the generator script"
#endif

namespace sysvtest {

namespace fs = std::filesystem;

struct Layout {
    const char* kind;         // "sysv", "eafs" or "htfs"
    std::uint32_t type;       // 1-3 or 16-48
    std::uint32_t magic = 0;  // 0: the kind's own
    const char* state = "clean";
};

inline void PrintTo(const Layout& s, std::ostream* os) {
    *os << s.kind << " type " << s.type << " magic 0x" << std::hex << s.magic << std::dec << " state " << s.state;
}

inline std::uint32_t BlockSizeOf(std::uint32_t type) {
    const std::uint32_t t = type <= 3 ? type : type >> 4;
    return 512u << (t - 1);
}

// Runs the generator; its output (errors included) when it fails, "" when it succeeded.
inline std::string Generate(const Layout& layout, const std::string& source, const std::string& image,
                            const std::string& manifest, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"python3", VEXL_SYSVGEN, "--kind", layout.kind, "--type",
                                     std::to_string(layout.type), "--state", layout.state, "--high-inode"};
    if (layout.magic != 0) {
        args.push_back("--magic");
        args.push_back(std::to_string(layout.magic));
    }
    for (const auto& e : extra) args.push_back(e);
    args.push_back(source);
    args.push_back(image);
    args.push_back(manifest);
    vexlkit::RunOptions o;
    o.mergeErrors = true;
    const vexlkit::RunResult r = vexlkit::Run(args, o);
    return r.code == 0 ? std::string() : "generator exited " + std::to_string(r.code) + ":\n" + r.out;
}

// One manifest line; the same record is filled from what we read.
struct Entry {
    char kind = '?';
    std::uint64_t size = 0;
    std::string sha256;
    std::uint32_t mode = 0;
    std::uint32_t atime = 0, mtime = 0, ctime = 0;
    std::uint32_t inode = 0;
    std::uint32_t links = 0;  // not in the manifest
};
using Tree = std::map<std::string, Entry>;

inline Tree ReadManifest(const std::string& path) {
    Tree t;
    std::istringstream in(vexlkit::Slurp(path));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string part; std::getline(ss, part, '\t');) f.push_back(part);
        if (f.size() != 9) continue;
        Entry e;
        e.kind = f[1][0];
        e.size = std::stoull(f[2]);
        e.sha256 = f[3];
        e.mode = static_cast<std::uint32_t>(std::stoul(f[4], nullptr, 8));
        e.atime = static_cast<std::uint32_t>(std::stoul(f[5]));
        e.mtime = static_cast<std::uint32_t>(std::stoul(f[6]));
        e.ctime = static_cast<std::uint32_t>(std::stoul(f[7]));
        e.inode = static_cast<std::uint32_t>(std::stoul(f[8]));
        t[f[0]] = e;
    }
    return t;
}

// Sets a host file's access and modification times.
inline void SetTimes(const std::string& path, std::uint32_t atime, std::uint32_t mtime) {
    const timeval tv[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
    lutimes(path.c_str(), tv);
}

// The tree every volume is made from (names of at most 14 bytes with shortNamesOnly), shaped for the block size: direct, single-indirect and (over
// holes) double- and, with 512-byte blocks, triple-indirect data; an all-zero file (holes only); names
// of exactly 14 bytes and, where the kind has them, long names (chains on EAFS, some crossing a block
// end); links; a deep path; a folder of several blocks; an empty folder; assorted modes and times.
inline void MakeTree(const fs::path& root, const Layout& layout, bool shortNamesOnly = false) {
    const std::uint64_t b = BlockSizeOf(layout.type);
    const std::uint64_t p = b / 4;
    const bool longNames = std::string(layout.kind) != "sysv" && !shortNamesOnly;
    std::map<std::string, std::string> files = {
        {"empty", ""},
        {"small.txt", vexlkit::Pattern(100, 1)},
        {"ten", vexlkit::Pattern(10 * b, 2)},
        {"eleven", vexlkit::Pattern(10 * b + 1, 3)},
        {"cut.bin", vexlkit::Pattern(3 * b + 7, 4)},
        {"zeros", std::string(3 * b, '\0')},
        {"fourteen-bytes", vexlkit::Pattern(77, 5)},
        {"a/b/c/d/e/f.txt", vexlkit::Pattern(b + 9, 6)},
    };
    for (int i = 0; i < 70; ++i) {
        const std::string name = longNames ? "entry-with-long-name-" + std::to_string(i) : "n-" + std::to_string(i);
        files["many/" + name] = vexlkit::Pattern(i % 30, 100 + i);
    }
    if (longNames) {
        files["fifteen-bytes-x"] = vexlkit::Pattern(15, 7);
        files["twenty-eight-bytes-name-xxyy"] = vexlkit::Pattern(28, 8);
        files["twenty-nine-bytes-name-xxyyz"] = vexlkit::Pattern(29, 9);
        files[std::string(255, 'L')] = vexlkit::Pattern(255, 10);
    }
    unsigned stamp = 0;
    for (const auto& [name, data] : files) {
        const fs::path path = root / name;
        fs::create_directories(path.parent_path());
        vexlkit::WriteHostFile(path.string(), data);
        SetTimes(path.string(), 900000000 + 7 * stamp, 1000000000 + 11 * stamp);
        ++stamp;
    }
    {
        // Data at the start, then over a hole into the double-indirect range (and the triple one).
        std::string sparse = vexlkit::Pattern(3000, 11);
        const std::uint64_t dbl = (10 + p) * b + b / 2;
        sparse.resize(dbl, '\0');
        sparse += vexlkit::Pattern(b, 12);
        vexlkit::WriteHostFile((root / "dbl").string(), sparse);
        if (b == 512) {
            std::string tri = vexlkit::Pattern(100, 13);
            tri.resize((10 + p + p * p) * b + 100, '\0');
            tri += vexlkit::Pattern(700, 14);
            vexlkit::WriteHostFile((root / "tri").string(), tri);
        }
    }
    fs::create_directories(root / "emptydir");
    fs::create_symlink("small.txt", root / "short-link");
    fs::create_symlink(std::string(60, 'x') + "/target", root / "long-link");
    chmod((root / "small.txt").c_str(), 0600);
    chmod((root / "ten").c_str(), 0444);
    chmod((root / "a").c_str(), 0700);
}

// A small tree for fuzzing samples: a few files (one into the single-indirect range, one sparse), a
// link, a long name where the kind has them, a folder of more than one 512-byte block.
inline void MakeSmallTree(const fs::path& root, const Layout& layout) {
    const std::uint64_t b = BlockSizeOf(layout.type);
    const bool longNames = std::string(layout.kind) != "sysv";
    vexlkit::WriteHostFile((root / "small.txt").string(), vexlkit::Pattern(100, 1));
    vexlkit::WriteHostFile((root / "eleven").string(), vexlkit::Pattern(10 * b + 1, 2));
    std::string sparse = vexlkit::Pattern(700, 3);
    sparse.resize(12 * b, '\0');
    sparse += vexlkit::Pattern(300, 4);
    vexlkit::WriteHostFile((root / "sub" / "sparse").string(), sparse);
    for (std::uint64_t i = 0; i < 24; ++i) {
        const std::string name = longNames ? "a-long-entry-name-" + std::to_string(i) : "e" + std::to_string(i);
        vexlkit::WriteHostFile((root / "sub" / name).string(), std::to_string(i));
    }
    fs::create_symlink("small.txt", root / "link");
    fs::create_symlink(std::string(60, 'y'), root / "long-link");
    fs::create_directories(root / "emptydir");
}

// The image of a generated volume over MakeSmallTree (empty when the generator failed): a fuzz sample.
inline std::vector<std::uint8_t> SampleImage(const Layout& layout) {
    vexlkit::TempDir dir("vexl-sysv-sample");
    MakeSmallTree(dir / "src", layout);
    const std::string image = dir / "img";
    const std::string failed = Generate(layout, dir / "src", image, dir / "manifest");
    if (!failed.empty()) std::fprintf(stderr, "sysv sample: %s\n", failed.c_str());
    const std::string bytes = vexlkit::Slurp(image);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// One fuzz input over samples of one driver (mask): patches in the first 64 units of 512 bytes (the
// super block, the inode list, the first directory blocks), with the common changes.
inline int FuzzVolumes(std::uint32_t mask, const std::vector<vexlkit::FuzzSample>& samples, const std::uint8_t* data,
                       std::size_t size) {
    for (const auto& s : samples) {
        if (s.bytes.size() < 8192) return 0;
    }
    vexlkit::FuzzPlan plan;
    plan.mountMask = mask;
    plan.patchUnit = 512;
    plan.patchUnits = 64;
    plan.writes = true;
    return vexlkit::FuzzMount(plan, samples, data, size);
}

}  // namespace sysvtest
