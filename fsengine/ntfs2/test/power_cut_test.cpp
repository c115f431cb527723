// Power cuts during workloads on a volume of our own formatter in memory: the writes of each workload
// are recorded and the image after each sampled prefix is judged by the engine. Every name an earlier
// operation completed stays reachable while a directory index grows, a moved file is always in one
// directory at least, and the mirror of the first records never lags behind $MFT.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "power_cut.h"
#include "shell_kit.h"
#include "vexlkit/Pattern.h"

namespace {

using ntfskit::CutStep;

std::string Name(int i) {
    char b[32];
    std::snprintf(b, sizeof b, "/d/file%03d.txt", i);
    return b;
}

std::string Data(int i, std::size_t length = 100) { return vexlkit::Pattern(length, static_cast<std::uint64_t>(i)); }

struct Workload {
    const char* name;
    std::vector<CutStep> (*steps)();
    std::size_t stride;  // every stride-th prefix of the usual steps is judged
};

void PrintTo(const Workload& w, std::ostream* os) { *os << w.name; }

std::vector<CutStep> ManyNames() {
    // enough for several splits and a second level below the root (the peer campaign puts 300)
    std::vector<CutStep> s = {ntfskit::Mkdir("/d")};
    for (int i = 0; i < 160; ++i) s.push_back(ntfskit::Put(Name(i), Data(i)));
    return s;
}

std::vector<CutStep> Moves() {
    std::vector<CutStep> s = {ntfskit::Mkdir("/d"), ntfskit::Mkdir("/e")};
    // enough names that the source directory keeps them in index blocks
    for (int i = 0; i < 60; ++i) s.push_back(ntfskit::Put(Name(i), Data(i)));
    for (int i = 0; i < 60; i += 7) s.push_back(ntfskit::Move(Name(i), "/e/moved" + std::to_string(i)));
    s.push_back(ntfskit::Move("/e/moved0", "/d/back0"));
    return s;
}

std::vector<CutStep> Mixed() {
    return {ntfskit::Put("/big", Data(1, 3 << 20)),   ntfskit::Mkdir("/x"),
            ntfskit::Put("/x/a", Data(2)),            ntfskit::Put("/x/a", Data(3, 20000)),
            ntfskit::Put("/x/a", Data(4, 10)),        ntfskit::Delete("/big"),
            ntfskit::Mkdir("/y"),                     ntfskit::Rmdir("/y"),
            ntfskit::Move("/x/a", "/b")};
}

class NtfsPowerCut : public ::testing::TestWithParam<Workload> {};

TEST_P(NtfsPowerCut, EveryPrefixKeepsWhatEarlierOperationsWrote) {
    vexlkit::MemoryDevice dev(std::uint64_t(24) << 20);
    ASSERT_EQ(ntfskit::FormatOurs(dev, "Cut"), VEXL_SUCCESS);
    ntfskit::RecordedWorkload w(dev, GetParam().steps());
    std::string why;
    ASSERT_TRUE(w.Run(&why)) << why;
    std::size_t judged = 0, failed = 0, mirror = 0;
    for (std::size_t n : w.Sample(GetParam().stride)) {
        const ntfskit::CutPoint p = w.Point(n);
        const std::vector<std::uint8_t>& image = w.replay.After(n);
        const std::string faults = ntfskit::EngineJudge(image, p);
        ++judged;
        if (!faults.empty()) {
            ++failed;
            ADD_FAILURE() << "after " << n << " writes (step " << p.step << "):" << faults.substr(0, 300);
        }
        if (ntfskit::MirrorFault(w.recorder, image, n)) {
            ++mirror;
            ADD_FAILURE() << "after " << n << " writes $MFTMirr differs from $MFT";
        }
        if (failed + mirror > 10) break;
    }
    std::printf("%s: %zu writes, %zu points judged, %zu failed, %zu with a stale mirror\n", GetParam().name,
                w.recorder.WriteLog().size(), judged, failed, mirror);
}

INSTANTIATE_TEST_SUITE_P(Workloads, NtfsPowerCut,
                         ::testing::Values(Workload{"ManyNames", &ManyNames, 50}, Workload{"Moves", &Moves, 13},
                                           Workload{"Mixed", &Mixed, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
