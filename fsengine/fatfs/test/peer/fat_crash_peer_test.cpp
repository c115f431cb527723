// Power cuts on FAT volumes: a workload is recorded write by write, and the image after every prefix of
// its writes must keep each file of an earlier completed step, readable by us and by mtools, carry the
// dirty mark or pass fsck.fat, and keep those files through fsck.fat -a.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "vexlkit/Campaign.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"
#include "vexlkit/PeerJudges.h"

namespace {

struct FatKind {
    const char* name;
    const char* fatBits;  // mkfs.fat -F
    std::uint64_t bytes;
    std::uint32_t mask;
};

// The bytes of a fresh image formatted by mkfs.fat with a few files mcopy put there.
std::vector<std::uint8_t> PeerImage(const FatKind& kind, const vexlkit::TempDir& tmp,
                                    std::vector<std::pair<std::string, std::string>>* settled) {
    const std::string img = tmp.Image("base.img", kind.bytes);
    if (vexlkit::Run({"mkfs.fat", "-F", kind.fatBits, img}).code != 0) return {};
    vexlkit::RunOptions o;
    o.env = {"MTOOLS_SKIP_CHECK=1"};
    if (vexlkit::Run({"mmd", "-i", img, "::/old"}, o).code != 0) return {};
    for (int i = 0; i < 3; ++i) {
        const std::string name = "/old/f" + std::to_string(i) + ".bin";
        const std::string data = vexlkit::Pattern(3000 + 5000 * i, 100 + i);
        const std::string host = tmp / ("f" + std::to_string(i));
        if (!vexlkit::WriteHostFile(host, data)) return {};
        if (vexlkit::Run({"mcopy", "-i", img, host, "::" + name}, o).code != 0) return {};
        settled->push_back({name, data});
    }
    const std::string bytes = vexlkit::Slurp(img);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

class FatCrash : public ::testing::TestWithParam<FatKind> {};

TEST_P(FatCrash, SmallWorkloadKeepsEarlierFiles) {
    VEXLKIT_SKIP_WITHOUT("mkfs.fat", "fsck.fat", "mcopy", "mmd");
    vexlkit::TempDir tmp("fatcrash");
    std::vector<std::pair<std::string, std::string>> settled;
    const std::vector<std::uint8_t> image = PeerImage(GetParam(), tmp, &settled);
    ASSERT_FALSE(image.empty());
    vexlkit::Campaign c(std::string(GetParam().name) + " small", image, GetParam().mask);
    for (const auto& [path, data] : settled) c.Settled(path, data);
    vexlkit::AddSmallWorkload(&c);
    ASSERT_EQ(c.Run(), VEXL_SUCCESS);
    const vexlkit::CampaignReport r = c.Judge(vexlkit::FatPeerJudge(GetParam().mask), {16});
    EXPECT_EQ(r.failed, 0u) << r.Text();
    // The mark is gone once the workload ended, and the checker finds nothing to mend.
    EXPECT_FALSE(vexlkit::FatMarkedDirty(c.Final(), GetParam().mask));
    const std::string done = tmp / "final.img";
    ASSERT_TRUE(vexlkit::WriteHostFile(done, std::string(c.Final().begin(), c.Final().end())));
    EXPECT_TRUE(vexlkit::PeerClean({"fsck.fat", "-n", done}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatCrash,
                         ::testing::Values(FatKind{"fat12", "12", 4 << 20, VEXL_FS_FAT12},
                                           FatKind{"fat16", "16", 32 << 20, VEXL_FS_FAT16},
                                           FatKind{"fat32", "32", 64 << 20, VEXL_FS_FAT32}),
                         [](const auto& info) { return std::string(info.param.name); });

// mtools' own figures for the same workload: its writes are logged as it runs (a preloaded library),
// replayed and judged the same way, and printed beside ours. We aim to lose nothing where it loses
// nothing, and less where it loses some.
TEST_P(FatCrash, BesideMtools) {
    VEXLKIT_SKIP_WITHOUT("mkfs.fat", "fsck.fat", "mcopy", "mmd", "mrd", "mdel", "mmove");
    if (GetParam().mask != VEXL_FS_FAT12 && !vexlkit::FullCampaigns())
        GTEST_SKIP() << "FAT12 only; VEXLKIT_FULL_CAMPAIGN=1 compares every kind";
    vexlkit::TempDir tmp("fatcrashpeer");
    std::vector<std::pair<std::string, std::string>> settled;
    const std::vector<std::uint8_t> image = PeerImage(GetParam(), tmp, &settled);
    ASSERT_FALSE(image.empty());
    vexlkit::Campaign ours(std::string(GetParam().name) + " small (ours)", image, GetParam().mask);
    vexlkit::Campaign peer(std::string(GetParam().name) + " small (mtools)", image, GetParam().mask);
    for (vexlkit::Campaign* c : {&ours, &peer}) {
        for (const auto& [path, data] : settled) c->Settled(path, data);
        vexlkit::AddSmallWorkload(c);
    }
    ASSERT_EQ(ours.Run(), VEXL_SUCCESS);
    std::string why;
    const bool ran = peer.RunPeer(
        [](const vexlkit::PeerStep& step, const std::string& img, const std::vector<std::string>& env) {
            vexlkit::RunOptions o;
            o.env = env;
            o.env.push_back("MTOOLS_SKIP_CHECK=1");
            std::vector<std::string> args;
            if (step.kind == "put") args = {"mcopy", "-o", "-i", img, step.hostFile, "::" + step.a};
            if (step.kind == "mkdir") args = {"mmd", "-i", img, "::" + step.a};
            if (step.kind == "rmdir") args = {"mrd", "-i", img, "::" + step.a};
            if (step.kind == "delete") args = {"mdel", "-i", img, "::" + step.a};
            if (step.kind == "move") args = {"mmove", "-i", img, "::" + step.a, "::" + step.b};
            return !args.empty() && vexlkit::Run(args, o).code == 0;
        },
        &why);
    ASSERT_TRUE(ran) << why;
    const vexlkit::CampaignReport mine = ours.Judge(vexlkit::FatPeerJudge(GetParam().mask), {16});
    const vexlkit::CampaignReport theirs = peer.Judge(vexlkit::FatPeerJudge(GetParam().mask), {16});
    EXPECT_EQ(mine.failed, 0u) << mine.Text();
    EXPECT_LE(mine.failed, theirs.failed);
    std::printf("%s: ours %zu of %zu points failed, mtools %zu of %zu\n%s\n", GetParam().name, mine.failed, mine.points,
                theirs.failed, theirs.points, theirs.Text().c_str());
}

// The workload with one failure injected (the n-th allocation, device read or device write, for n
// sampled from a whole run, or every n when points is 0): statuses only, every block freed, and an image
// that is unchanged or passes as a crash point.
vexlkit::CampaignReport JudgeFailuresOf(const FatKind& kind, const std::string& workload,
                                        void (*add)(vexlkit::Campaign*), vexlkit::FailureKind failure,
                                        std::size_t points) {
    vexlkit::TempDir tmp("fatfail");
    std::vector<std::pair<std::string, std::string>> settled;
    const std::vector<std::uint8_t> image = PeerImage(kind, tmp, &settled);
    if (image.empty()) {
        vexlkit::CampaignReport r;
        r.failed = 1;
        r.failures.push_back("mkfs.fat or mcopy could not make the volume");
        return r;
    }
    vexlkit::Campaign c(std::string(kind.name) + " " + workload, image, kind.mask);
    for (const auto& [path, data] : settled) c.Settled(path, data);
    add(&c);
    return c.JudgeFailures(failure, vexlkit::FatPeerJudge(kind.mask), {points});
}

std::string FailureCaseName(const std::string& prefix, vexlkit::FailureKind f) {
    return prefix + (f == vexlkit::FailureKind::kAllocation ? "_Allocation"
                     : f == vexlkit::FailureKind::kRead     ? "_Read"
                                                            : "_Write");
}

class FatFailure : public ::testing::TestWithParam<std::tuple<FatKind, vexlkit::FailureKind>> {};

TEST_P(FatFailure, SmallWorkloadFailsCleanly) {
    VEXLKIT_SKIP_WITHOUT("mkfs.fat", "fsck.fat", "mcopy", "mmd");
    const auto& [kind, failure] = GetParam();
    // FAT16 shares its paths with FAT12 (fixed root) and FAT32 (16-bit entries, the mark in the FAT).
    if (kind.mask == VEXL_FS_FAT16 && !vexlkit::FullCampaigns())
        GTEST_SKIP() << "FAT12 and FAT32 only; VEXLKIT_FULL_CAMPAIGN=1 runs FAT16 too";
    const vexlkit::CampaignReport r = JudgeFailuresOf(kind, "small", &vexlkit::AddSmallWorkload, failure, 6);
    EXPECT_EQ(r.failed, 0u) << r.Text();
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatFailure,
                         ::testing::Combine(::testing::Values(FatKind{"fat12", "12", 4 << 20, VEXL_FS_FAT12},
                                                              FatKind{"fat16", "16", 32 << 20, VEXL_FS_FAT16},
                                                              FatKind{"fat32", "32", 64 << 20, VEXL_FS_FAT32}),
                                            ::testing::Values(vexlkit::FailureKind::kAllocation,
                                                              vexlkit::FailureKind::kRead,
                                                              vexlkit::FailureKind::kWrite)),
                         [](const auto& info) {
                             return FailureCaseName(std::get<0>(info.param).name, std::get<1>(info.param));
                         });

// Every failure point of one change on its own, judged whole in CI (a FAT12 volume keeps it quick). Each
// change here once stopped part-way and left a volume marked clean that the checker rejected: a new
// file's chain named by no entry when the run cache could not grow, a deleted file's chain freed while
// its entry stayed, a moved file in neither directory when the new entry could not be written; and a
// directory two levels down whose entries could not be written kept its parent open for good.
struct FatStep {
    const char* name;
    void (*add)(vexlkit::Campaign* c);
};

class FatStepFailure : public ::testing::TestWithParam<std::tuple<FatStep, vexlkit::FailureKind>> {};

TEST_P(FatStepFailure, EveryPointFailsCleanly) {
    VEXLKIT_SKIP_WITHOUT("mkfs.fat", "fsck.fat", "mcopy", "mmd");
    const auto& [step, failure] = GetParam();
    const FatKind kind{"fat12", "12", 4 << 20, VEXL_FS_FAT12};
    const vexlkit::CampaignReport r = JudgeFailuresOf(kind, step.name, step.add, failure, 0);
    EXPECT_EQ(r.failed, 0u) << r.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FatStepFailure,
    ::testing::Combine(
        ::testing::Values(FatStep{"mkdir_put",
                                  [](vexlkit::Campaign* c) {
                                      c->Mkdir("/old/sub");
                                      c->Put("/old/sub/a.bin", vexlkit::Pattern(40000, 1));
                                  }},
                          FatStep{"move", [](vexlkit::Campaign* c) { c->Move("/old/f1.bin", "/f1.bin"); }},
                          FatStep{"delete", [](vexlkit::Campaign* c) { c->Delete("/old/f2.bin"); }}),
        ::testing::Values(vexlkit::FailureKind::kAllocation, vexlkit::FailureKind::kRead,
                          vexlkit::FailureKind::kWrite)),
    [](const auto& info) { return FailureCaseName(std::get<0>(info.param).name, std::get<1>(info.param)); });

}  // namespace
