// What the benchmark programs share: running commands, timing them against each other, and walking a
// mounted tree.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "vexl/Volume.h"
#include "vexl/host/FullStrings.h"

namespace benchkit {

inline int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

inline double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Seconds one run of a command takes; -1 when it fails.
inline double TimeCommand(const std::string& cmd) {
    const auto t = std::chrono::steady_clock::now();
    if (Run(cmd) != 0) return -1;
    return Seconds(t);
}

// Commands timed against each other the same way: each through the shell, output where the command
// sends it, in turns, the first one changing each round; `before` (a fresh image...) runs untimed.
// The first contender is ours; a limit (dd or cat of the same bytes) may be one of them.
struct Contender {
    Contender(std::string n, std::string c, std::string b = "", bool isLimit = false)
        : name(std::move(n)), cmd(std::move(c)), before(std::move(b)), limit(isLimit) {}
    std::string name;
    std::string cmd;
    std::string before;
    bool limit = false;
    std::vector<double> times;
    int failed = 0;
};

inline void RunInTurns(std::vector<Contender>& set, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < set.size(); ++k) {
            Contender& c = set[(k + std::size_t(round)) % set.size()];
            if (!c.before.empty() && Run(c.before) != 0) {
                ++c.failed;
                continue;
            }
            const double s = TimeCommand(c.cmd);
            if (s < 0) {
                ++c.failed;
            } else {
                c.times.push_back(s);
            }
        }
    }
}

// The median of the runs that succeeded; -1 when none did.
inline double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// One line a contender: median seconds, failed runs, and for the others ours against them
// (their time / ours: above 1, we are faster); for a limit, limit / ours (1 = we reach it).
inline void PrintTurns(const char* title, const std::vector<Contender>& set) {
    const double ours = set.empty() ? -1 : Median(set[0].times);
    std::printf("%s (median of the runs that succeeded)\n", title);
    for (const Contender& c : set) {
        const double m = Median(c.times);
        std::printf("  %-36s", c.name.c_str());
        if (m < 0) {
            std::printf(" %10s", "FAILED");
        } else {
            std::printf(" %10.3f", m);
        }
        if (&c != &set[0] && m > 0 && ours > 0) std::printf("  %s %.2f", c.limit ? "limit/ours" : "ours faster by", m / ours);
        if (c.failed != 0) std::printf("  (%d of %zu runs failed)", c.failed, c.times.size() + std::size_t(c.failed));
        std::printf("\n");
    }
}

// This program's folder, where vexltool is built beside it; empty when unknown.
inline std::string ProgramFolder() {
    std::string self(4096, '\0');
    const ssize_t len = readlink("/proc/self/exe", self.data(), self.size() - 1);
    self.resize(len > 0 ? std::size_t(len) : 0);
    return self.substr(0, self.rfind('/') + 1);
}

// Entries below dir, "." and ".." left out; names in either name type.
inline std::uint64_t CountTree(VexlVolume& shell, const std::string& dir) {
    std::uint64_t n = 0;
    VexlHandle f = 0;
    if (shell.FindFirst(&f, VEXL_NAME_8BIT, dir.c_str(), VEXL_NAME_8BIT, "*") != VEXL_SUCCESS) return 0;
    FsEntryInfo info;
    std::vector<std::string> subdirs;
    while (shell.FindNext(f, &info) == VEXL_SUCCESS) {
        const std::string name =
            info.longNameType == VEXL_NAME_UTF16
                ? vexlhost::Utf16To8(std::u16string(info.longName.wide, info.longNameLength))
                : std::string(info.longName.narrow, info.longNameLength);
        if (name == "." || name == "..") continue;
        ++n;
        if ((info.attributes & VEXL_ATTR_DIRECTORY) != 0) subdirs.push_back((dir == "/" ? "" : dir) + "/" + name);
    }
    shell.FindClose(&f);
    for (const auto& s : subdirs) n += CountTree(shell, s);
    return n;
}

}  // namespace benchkit
