// Power cuts on HFS+ volumes without a journal: a workload of many names in one folder (catalog
// leaves split again and again, and the tree grows a level) recorded write by write; the image after
// each prefix must keep every file of an earlier completed step, readable by us and by sleuthkit's
// fcat, and say "in use" in its header (no checker of HFS+ runs on Linux). The cuts fall between whole
// writes: a B-tree node torn inside itself is beyond what a volume without a journal can survive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hfsgen.h"
#include "base/ByteOrder.h"
#include "vexlkit/Campaign.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

std::vector<std::uint8_t> BlankVolume() {
    hfsgen::Options o;
    o.bytes = 8u << 20;
    o.label = "Cuts";
    o.createDate = 3000000000u;
    return hfsgen::MakeVolume(o);
}

vexlkit::PeerJudge HfsJudge() {
    vexlkit::PeerJudge judge;
    judge.read = [](const std::string& img, const std::string& path, std::string* out) {
        vexlkit::RunOptions o;
        o.outPath = img + ".out";
        const vexlkit::RunResult r = vexlkit::Run({"fcat", "-f", "hfs", path.substr(1), img}, o);
        if (r.code != 0) return false;
        *out = vexlkit::Slurp(o.outPath);
        return true;
    };
    // The header's attributes without "unmounted cleanly".
    judge.markedDirty = [](const std::vector<std::uint8_t>& img) {
        return img.size() >= 1536 && (Vexl::LoadBe32(&img[1024 + 4]) & 0x0100) == 0;
    };
    return judge;
}

std::string Name(int i) { return "/d/file-" + std::to_string(i) + "-" + std::string(static_cast<std::size_t>(i % 37), 'n'); }

void AddManyNames(vexlkit::Campaign* c, int files) {
    c->Settled("/old.bin", vexlkit::Pattern(9000, 99));
    c->Mkdir("/d");
    for (int i = 0; i < files; ++i) c->Put(Name(i), vexlkit::Pattern(static_cast<std::size_t>(50 + 37 * i), i));
}

// The blank volume with /old.bin written and the volume unmounted.
std::vector<std::uint8_t> Seeded() {
    vexlkit::MountedVolume m;
    EXPECT_EQ(m.MountBytes(BlankVolume(), VEXL_FS_HFS), VEXL_SUCCESS);
    EXPECT_EQ(m.WriteFile("/old.bin", vexlkit::Pattern(9000, 99)), VEXL_SUCCESS);
    EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    return m.OwnMemoryDevice()->Bytes();
}

// 300 files into one folder, judged with the peer at a sample of the cuts (VEXLKIT_FULL_CAMPAIGN=1:
// at every one).
TEST(HfsCrash, ThreeHundredNamesKeepEveryCompletedFile) {
    VEXLKIT_SKIP_WITHOUT("fcat");
    vexlkit::Campaign c("hfs+ 300 names", Seeded(), VEXL_FS_HFS);
    AddManyNames(&c, 300);
    ASSERT_EQ(c.Run(), VEXL_SUCCESS);
    vexlkit::CampaignOptions options;
    options.points = 12;
    options.peerFiles = 4;
    options.torn = false;
    const vexlkit::CampaignReport r = c.Judge(HfsJudge(), options);
    EXPECT_EQ(r.failed, 0u) << r.Text();
}

// Every cut of a shorter run of the same kind (several leaf splits and a root split), judged by the
// engine alone: a split's writes must never leave a completed file listed but not found, or lost.
TEST(HfsCrash, EveryCutOfLeafSplitsKeepsEveryCompletedFile) {
    vexlkit::Campaign c("hfs+ leaf splits", Seeded(), VEXL_FS_HFS);
    AddManyNames(&c, 70);
    ASSERT_EQ(c.Run(), VEXL_SUCCESS);
    vexlkit::CampaignOptions options;
    options.points = 0;
    options.torn = false;
    const vexlkit::CampaignReport r = c.Judge(vexlkit::PeerJudge{}, options);
    EXPECT_EQ(r.failed, 0u) << r.Text();
}

}  // namespace
