// NTFS volumes made by mkntfs for the tests and fuzzers: one options record and one call
// that makes the image file afresh and formats it (mkntfs -F -Q -q) through the kit's argv runner.
//   ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(32).Cluster(4096)).code, 0);
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vexlkit/Tools.h"

namespace ntfskit {

struct NtfsImage {
    std::uint64_t bytes = 0;       // size of the image file, or
    std::uint32_t mib = 0;         // the same in MiB (used when bytes is 0)
    std::uint32_t sectorSize = 0;  // -s (0: mkntfs's choice)
    std::uint32_t clusterSize = 0; // -c (0: mkntfs's choice)
    std::string label;             // -L ("" : none)
    std::uint64_t sectors = 0;     // the volume's sector count (0: the whole file)
    std::vector<std::string> extra;  // further mkntfs arguments, before the image

    NtfsImage& Bytes(std::uint64_t n) { bytes = n; return *this; }
    NtfsImage& MiB(std::uint32_t n) { mib = n; return *this; }
    NtfsImage& Sector(std::uint32_t n) { sectorSize = n; return *this; }
    NtfsImage& Cluster(std::uint32_t n) { clusterSize = n; return *this; }
    NtfsImage& Label(std::string text) { label = std::move(text); return *this; }
    NtfsImage& Sectors(std::uint64_t n) { sectors = n; return *this; }
    NtfsImage& Extra(std::vector<std::string> args) { extra = std::move(args); return *this; }
};

// Replaces the file with a sparse one of the size asked for and formats it; the answer is mkntfs's
// run (code -1 when the file could not be made or mkntfs could not run).
inline vexlkit::RunResult MakeNtfs(const std::string& image, const NtfsImage& o) {
    const std::uint64_t size = o.bytes != 0 ? o.bytes : std::uint64_t(o.mib) << 20;
    if (!vexlkit::MakeSparseFile(image, size)) return {};
    std::vector<std::string> args = {"mkntfs", "-F", "-Q", "-q"};
    if (o.sectorSize != 0) args.insert(args.end(), {"-s", std::to_string(o.sectorSize)});
    if (o.clusterSize != 0) args.insert(args.end(), {"-c", std::to_string(o.clusterSize)});
    if (!o.label.empty()) args.insert(args.end(), {"-L", o.label});
    args.insert(args.end(), o.extra.begin(), o.extra.end());
    args.push_back(image);
    if (o.sectors != 0) args.push_back(std::to_string(o.sectors));
    return vexlkit::Run(args);
}

}  // namespace ntfskit
