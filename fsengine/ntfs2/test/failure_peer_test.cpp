// Failures part-way through a change on a volume made by mkntfs: the n-th allocation, device read or
// device write of a workload fails. Every run must end in statuses, free every block it took, and
// leave the image unchanged, or one marked dirty, or one ntfsfix -n accepts (after a device failure
// mid-change: unchanged or marked dirty); every file of an
// earlier step reads back exactly through the engine and ntfscat, and again after ntfsfix repaired
// it. CI judges a sample of the n; VEXLKIT_FULL_CAMPAIGN=1 judges every one.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "failure_kit.h"
#include "ntfs_fixture.h"
#include "shell_kit.h"
#include "vexlkit/Campaign.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

vexlkit::PeerJudge NtfsJudge() {
    vexlkit::PeerJudge judge;
    judge.markedDirty = &ntfskit::MarkedDirty;
    judge.read = [](const std::string& img, const std::string& path, std::string* out) {
        vexlkit::RunOptions o;
        o.outPath = img + ".out";
        if (vexlkit::Run({"ntfscat", "-f", img, path}, o).code != 0) return false;
        *out = vexlkit::Slurp(o.outPath);
        return true;
    };
    // ntfsfix -n answers 0 on a volume whose $MFTMirr differs too, and says so.
    judge.checkClean = [](const std::string& img) {
        const vexlkit::RunResult r = ntfskit::RunMerged({"ntfsfix", "-n", img});
        return r.code == 0 && r.out.find("does not match") == std::string::npos;
    };
    judge.repair = [](const std::string& img) { return ntfskit::RunMerged({"ntfsfix", img}).code == 0; };
    return judge;
}

// A fresh volume made by mkntfs, with /old/f0.bin .. /old/f2.bin written before the workload.
std::vector<std::uint8_t> BaseImage(const vexlkit::TempDir& tmp, std::vector<std::pair<std::string, std::string>>* settled) {
    const std::string img = tmp / "base.img";
    if (ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(16)).code != 0) return {};
    {
        ntfskit::MountedNtfs m(img);
        if (!ntfskit::PutOldFiles(m, settled)) return {};
    }
    if (!vexlkit::PeerClean({"ntfsfix", "-n", img})) return {};
    const std::string bytes = vexlkit::Slurp(img);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The small mixed workload, then a folder made and taken away again and a file overwritten shorter.
void Mixed(vexlkit::Campaign* c) {
    vexlkit::AddSmallWorkload(c);
    c->Mkdir("/e");
    c->Rmdir("/e");
    c->Put("/d/b.bin", vexlkit::Pattern(600, 4));
}

// 300 small files put one by one into one folder: its index moves out of the record and splits.
void ManyNames(vexlkit::Campaign* c) {
    c->Mkdir("/many");
    for (int i = 0; i < 300; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/many/file%03d.txt", i);
        c->Put(name, vexlkit::Pattern(100, static_cast<std::uint64_t>(i)));
    }
}

struct Workload {
    const char* name;
    void (*add)(vexlkit::Campaign*);
    std::size_t runs;       // failures judged per kind in a sampled run
    std::size_t peerFiles;  // files ntfscat reads per judged image (0: all)
};

void PrintTo(const Workload& w, std::ostream* os) { *os << w.name; }

const char* KindName(vexlkit::FailureKind k) {
    return k == vexlkit::FailureKind::kAllocation ? "Allocation" : k == vexlkit::FailureKind::kRead ? "Read" : "Write";
}

class NtfsFailure : public ::testing::TestWithParam<std::tuple<Workload, vexlkit::FailureKind>> {};

TEST_P(NtfsFailure, WorkloadFailsCleanly) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfscat", "ntfsfix");
    const auto& [workload, kind] = GetParam();
    vexlkit::TempDir tmp("ntfsfail");
    std::vector<std::pair<std::string, std::string>> settled;
    const std::vector<std::uint8_t> image = BaseImage(tmp, &settled);
    ASSERT_FALSE(image.empty());
    vexlkit::Campaign c(std::string("ntfs ") + workload.name, image, VEXL_FS_NTFS);
    for (const auto& [path, data] : settled) c.Settled(path, data);
    workload.add(&c);
    vexlkit::CampaignOptions options;
    options.points = workload.runs;
    options.peerFiles = workload.peerFiles;
    // ntfsfix -n looks at little more than the mirror and the journal: a change a device failure cut
    // short must leave the dirty mark for the checker of the next mount.
    options.dirtyAfterDeviceFailure = true;
    const vexlkit::CampaignReport r = c.JudgeFailures(kind, NtfsJudge(), options);
    EXPECT_EQ(r.failed, 0u) << r.Text();
}

INSTANTIATE_TEST_SUITE_P(Workloads, NtfsFailure,
                         ::testing::Combine(::testing::Values(Workload{"mixed", &Mixed, 12, 0},
                                                              Workload{"many", &ManyNames, 6, 12}),
                                            ::testing::Values(vexlkit::FailureKind::kAllocation,
                                                              vexlkit::FailureKind::kRead,
                                                              vexlkit::FailureKind::kWrite)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + KindName(std::get<1>(info.param));
                         });

}  // namespace
