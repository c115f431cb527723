// Failures part-way through a change on a volume of our own formatter in memory: the n-th device read
// or write of a workload fails. A change cut short that way must leave the volume marked dirty (or
// untouched), and every run must end in statuses and free what it took.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "failure_kit.h"
#include "shell_kit.h"
#include "vexlkit/Campaign.h"
#include "vexlkit/Pattern.h"

namespace {

// A fresh volume holding /old/f0.bin .. /old/f2.bin, which come back through settled.
std::vector<std::uint8_t> BaseImage(std::vector<std::pair<std::string, std::string>>* settled) {
    vexlkit::MemoryDevice dev(std::uint64_t(24) << 20);
    if (ntfskit::FormatOurs(dev, "Fail") != VEXL_SUCCESS) return {};
    ntfskit::MountedNtfs m(dev);
    if (!ntfskit::PutOldFiles(m, settled)) return {};
    return dev.Bytes();
}

class NtfsDeviceFailure : public ::testing::TestWithParam<vexlkit::FailureKind> {};

// The engine is the only judge here: the image is read back by it, and the mark by the bytes.
TEST_P(NtfsDeviceFailure, ChangeCutShortKeepsTheDirtyMark) {
    std::vector<std::pair<std::string, std::string>> settled;
    std::vector<std::uint8_t> image = BaseImage(&settled);
    ASSERT_FALSE(image.empty());
    ASSERT_FALSE(ntfskit::MarkedDirty(image));
    vexlkit::Campaign c("ntfs ours", std::move(image), VEXL_FS_NTFS);
    for (const auto& [path, data] : settled) c.Settled(path, data);
    vexlkit::AddSmallWorkload(&c);
    c.Mkdir("/e");
    c.Rmdir("/e");
    c.Put("/d/b.bin", vexlkit::Pattern(600, 4));
    vexlkit::PeerJudge judge;
    judge.markedDirty = &ntfskit::MarkedDirty;
    vexlkit::CampaignOptions options;
    options.points = 24;
    options.dirtyAfterDeviceFailure = true;
    const vexlkit::CampaignReport r = c.JudgeFailures(GetParam(), judge, options);
    EXPECT_EQ(r.failed, 0u) << r.Text();
}

INSTANTIATE_TEST_SUITE_P(Kinds, NtfsDeviceFailure,
                         ::testing::Values(vexlkit::FailureKind::kRead, vexlkit::FailureKind::kWrite),
                         [](const auto& info) {
                             return std::string(info.param == vexlkit::FailureKind::kRead ? "Read" : "Write");
                         });

}  // namespace
