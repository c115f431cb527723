// Power cuts on Ext2/Ext3 volumes: a workload is recorded write by write, and the image after every
// prefix of its writes must keep each file of an earlier completed step, readable by us and by
// debugfs, say "not clean" in its super block or pass e2fsck, and keep those files through e2fsck -fy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "vexlkit/Campaign.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

// A fresh image made by mke2fs from a small tree; the files it holds are appended to settled.
std::vector<std::uint8_t> PeerImage(const std::string& type, const vexlkit::TempDir& tmp,
                                    std::vector<std::pair<std::string, std::string>>* settled) {
    for (int i = 0; i < 3; ++i) {
        const std::string name = "/old/f" + std::to_string(i) + ".bin";
        const std::string data = vexlkit::Pattern(3000 + 5000 * i, 100 + i);
        if (!vexlkit::WriteHostFile(tmp / ("src" + name), data)) return {};
        settled->push_back({name, data});
    }
    const std::string img = tmp / "base.img";
    if (vexlkit::RunProgram({"mke2fs", "-q", "-F", "-t", type, "-b", "1024", "-E", "root_owner=0:0", "-d",
                             tmp / "src", img, "16M"}) != 0) {
        return {};
    }
    const std::string bytes = vexlkit::Slurp(img);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

vexlkit::PeerJudge ExtJudge() {
    vexlkit::PeerJudge judge;
    judge.read = [](const std::string& img, const std::string& path, std::string* out) {
        vexlkit::RunOptions o;
        o.outPath = img + ".out";
        const vexlkit::RunResult r = vexlkit::Run({"debugfs", "-R", "cat " + path, img}, o);
        if (r.code != 0 || r.err.find(path) != std::string::npos) return false;
        *out = vexlkit::Slurp(o.outPath);
        return true;
    };
    // s_state without its "valid" bit.
    judge.markedDirty = [](const std::vector<std::uint8_t>& img) {
        return img.size() >= 2048 && (Vexl::LoadLe16(&img[1024 + 58]) & 1) == 0;
    };
    judge.checkClean = [](const std::string& img) { return vexlkit::Run({"e2fsck", "-fn", img}).code == 0; };
    judge.repair = [](const std::string& img) {
        const int code = vexlkit::Run({"e2fsck", "-fy", img}).code;
        return code >= 0 && code < 4;
    };
    return judge;
}

class ExtCrash : public ::testing::TestWithParam<const char*> {};

TEST_P(ExtCrash, SmallWorkloadKeepsEarlierFiles) {
    VEXLKIT_SKIP_WITHOUT("mke2fs", "e2fsck", "debugfs");
    vexlkit::TempDir tmp("extcrash");
    std::vector<std::pair<std::string, std::string>> settled;
    const std::vector<std::uint8_t> image = PeerImage(GetParam(), tmp, &settled);
    ASSERT_FALSE(image.empty());
    vexlkit::Campaign c(std::string(GetParam()) + " small", image, VEXL_FS_EXT);
    for (const auto& [path, data] : settled) c.Settled(path, data);
    vexlkit::AddSmallWorkload(&c);
    ASSERT_EQ(c.Run(), VEXL_SUCCESS);
    const vexlkit::CampaignReport r = c.Judge(ExtJudge(), {16});
    EXPECT_EQ(r.failed, 0u) << r.Text();
}

// Overwrites, judged by the engine alone at every write: a truncation must not reach the disk as the
// old size over blocks already given up (a file of zeros), so each point reads old bytes or new ones.
TEST_P(ExtCrash, OverwriteKeepsOldOrNewBytesAtEveryWrite) {
    VEXLKIT_SKIP_WITHOUT("mke2fs");
    vexlkit::TempDir tmp("extcrashow");
    std::vector<std::pair<std::string, std::string>> settled;
    const std::vector<std::uint8_t> image = PeerImage(GetParam(), tmp, &settled);
    ASSERT_FALSE(image.empty());
    vexlkit::Campaign c(std::string(GetParam()) + " overwrite", image, VEXL_FS_EXT);
    for (const auto& [path, data] : settled) c.Settled(path, data);
    c.Put("/old/f2.bin", vexlkit::Pattern(30000, 7));  // longer, past the direct blocks
    c.Put("/old/f1.bin", vexlkit::Pattern(2000, 8));   // shorter
    ASSERT_EQ(c.Run(), VEXL_SUCCESS);
    const vexlkit::CampaignReport r = c.Judge(vexlkit::PeerJudge{}, {0});
    EXPECT_EQ(r.failed, 0u) << r.Text();
}

// Puts long enough to go in runs through single- and double-indirect blocks, which wait in memory
// until the close writes them out (block maps, bitmaps, then the inode): a new file, then an overwrite
// that gives its blocks back and takes new ones in the same change.
TEST_P(ExtCrash, LargePutsKeepEarlierFiles) {
    VEXLKIT_SKIP_WITHOUT("mke2fs", "e2fsck", "debugfs");
    vexlkit::TempDir tmp("extcrashbig");
    std::vector<std::pair<std::string, std::string>> settled;
    const std::vector<std::uint8_t> image = PeerImage(GetParam(), tmp, &settled);
    ASSERT_FALSE(image.empty());
    vexlkit::Campaign c(std::string(GetParam()) + " large puts", image, VEXL_FS_EXT);
    for (const auto& [path, data] : settled) c.Settled(path, data);
    c.Put("/big.bin", vexlkit::Pattern(400 << 10, 9));
    c.Put("/old/f2.bin", vexlkit::Pattern(300 << 10, 10));
    c.Put("/big.bin", vexlkit::Pattern(150 << 10, 11));
    ASSERT_EQ(c.Run(), VEXL_SUCCESS);
    const vexlkit::CampaignReport r = c.Judge(ExtJudge(), {24});
    EXPECT_EQ(r.failed, 0u) << r.Text();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExtCrash, ::testing::Values("ext2", "ext3"),
                         [](const auto& info) { return std::string(info.param); });

// One failure injected into the small workload (the n-th allocation, device read or device write):
// statuses only, every block freed, and an image that is unchanged or passes as a crash point. Besides
// CI's sample, each case judges the failures that once left a damaged volume marked clean.
struct FailureCase {
    const char* type;
    vexlkit::FailureKind kind;
    std::vector<std::uint64_t> alsoFail;
};

std::string CaseName(const FailureCase& c) {
    return std::string(c.type) + (c.kind == vexlkit::FailureKind::kAllocation ? "Allocation"
                                  : c.kind == vexlkit::FailureKind::kRead     ? "Read"
                                                                              : "Write");
}

void PrintTo(const FailureCase& c, std::ostream* os) { *os << CaseName(c); }

// Failures after a change had begun writing, which left a damaged volume marked clean: the inode
// object (14) or a scratch block (16) of a new file, and of a new folder (30), could not be made after
// its bitmap bit was written; the move's second look-up (77) or the clearing of its old name (78) could
// not run after the new name was in (a name in two folders); the deletion stopped after the entry had
// gone (88).
const std::vector<std::uint64_t> kAllocationPoints = {14, 16, 30, 77, 78, 88};
// The in-use mark of the overwrite's truncation could not be written, and the inode with its new size
// was written after it all the same (37: the overwrite's first write).
const std::vector<std::uint64_t> kWritePoints = {37};

const FailureCase kFailureCases[] = {
    {"ext2", vexlkit::FailureKind::kAllocation, kAllocationPoints},
    {"ext2", vexlkit::FailureKind::kRead, {}},
    {"ext2", vexlkit::FailureKind::kWrite, kWritePoints},
    {"ext3", vexlkit::FailureKind::kAllocation, kAllocationPoints},
    {"ext3", vexlkit::FailureKind::kRead, {}},
    {"ext3", vexlkit::FailureKind::kWrite, kWritePoints},
};

class ExtFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ExtFailure, SmallWorkloadFailsCleanly) {
    VEXLKIT_SKIP_WITHOUT("mke2fs", "e2fsck", "debugfs");
    const FailureCase& fc = GetParam();
    vexlkit::TempDir tmp("extfail");
    std::vector<std::pair<std::string, std::string>> settled;
    const std::vector<std::uint8_t> image = PeerImage(fc.type, tmp, &settled);
    ASSERT_FALSE(image.empty());
    vexlkit::Campaign c(std::string(fc.type) + " small", image, VEXL_FS_EXT);
    for (const auto& [path, data] : settled) c.Settled(path, data);
    vexlkit::AddSmallWorkload(&c);
    vexlkit::CampaignOptions options;
    options.points = 8;
    options.alsoFail = fc.alsoFail;
    const vexlkit::CampaignReport r = c.JudgeFailures(fc.kind, ExtJudge(), options);
    EXPECT_EQ(r.failed, 0u) << r.Text();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExtFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace
