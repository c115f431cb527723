// What the benchmark programs share: running a command, timing it, and walking a mounted tree.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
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

// The best of several runs of a command (a run of a few milliseconds is mostly the machine's noise);
// -1 when a run fails.
inline double BestOf(const std::string& cmd, int runs = 3) {
    double best = -1;
    for (int i = 0; i < runs; ++i) {
        const auto t = std::chrono::steady_clock::now();
        if (Run(cmd) != 0) return -1;
        const double s = Seconds(t);
        if (best < 0 || s < best) best = s;
    }
    return best;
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
