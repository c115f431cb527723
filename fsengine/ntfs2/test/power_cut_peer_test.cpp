// Power cuts during workloads on a volume made by mkntfs: the writes of each workload are recorded,
// and the image after each sampled prefix is judged by the engine, by ntfscat (each file on its own),
// by ntfsfix -n (a volume not marked dirty must be clean) and again by ntfscat after ntfsfix repaired
// it. Puts of new files are judged all or nothing, beside ntfs-3g's writes for the same puts through
// its FUSE mount. VEXLKIT_FULL_CAMPAIGN=1 judges every prefix.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "ntfs_fixture.h"
#include "power_cut.h"
#include "shell_kit.h"
#include "vexlkit/Campaign.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Pattern.h"
#include "vexlkit/TempDir.h"

namespace {

using ntfskit::CutStep;

std::string Data(int i, std::size_t length = 100) { return vexlkit::Pattern(length, static_cast<std::uint64_t>(i)); }

std::string Name(int i) {
    char b[32];
    std::snprintf(b, sizeof b, "/d/file%03d.txt", i);
    return b;
}

struct Workload {
    const char* name;
    std::vector<CutStep> (*steps)();
    std::size_t points;  // about this many prefixes judged in a sampled run
};

void PrintTo(const Workload& w, std::ostream* os) { *os << w.name; }

std::vector<CutStep> BigFile() { return {ntfskit::Put("/big.bin", Data(1, 5 << 20))}; }

std::vector<CutStep> ManyNames() {
    std::vector<CutStep> s = {ntfskit::Mkdir("/d")};
    for (int i = 0; i < 300; ++i) s.push_back(ntfskit::Put(Name(i), Data(i)));
    return s;
}

std::vector<CutStep> Directories() {
    return {ntfskit::Mkdir("/a"), ntfskit::Mkdir("/a/b"), ntfskit::Put("/a/b/f", Data(2, 3000)),
            ntfskit::Delete("/a/b/f"), ntfskit::Rmdir("/a/b"), ntfskit::Put("/a/g", Data(3, 700))};
}

std::vector<CutStep> DeleteLarge() {
    return {ntfskit::Put("/keep", Data(4, 9000)), ntfskit::Put("/large", Data(5, 5 << 20)), ntfskit::Delete("/large")};
}

std::vector<CutStep> Moves() {
    std::vector<CutStep> s = {ntfskit::Mkdir("/d"), ntfskit::Mkdir("/e")};
    for (int i = 0; i < 40; ++i) s.push_back(ntfskit::Put(Name(i), Data(i)));
    for (int i = 0; i < 40; i += 9) s.push_back(ntfskit::Move(Name(i), "/e/m" + std::to_string(i)));
    return s;
}

std::vector<CutStep> Overwrites() {
    return {ntfskit::Put("/f", Data(6, 20000)), ntfskit::Put("/f", Data(7, 100)), ntfskit::Put("/f", Data(8, 300000)),
            ntfskit::Put("/g", Data(9, 5000))};
}

// A file's bytes as ntfscat prints them, "<missing>" when it fails.
std::string PeerRead(const std::string& img, const std::string& path) {
    vexlkit::RunResult r = vexlkit::Run({"ntfscat", "-f", img, path});
    return r.code == 0 ? r.out : std::string("<missing>");
}

// The files ntfscat checks at a point: all of them in a full run, else up to a dozen spread over them.
std::vector<std::pair<std::string, std::string>> PeerChecked(const ntfskit::CutPoint& p) {
    std::vector<std::pair<std::string, std::string>> out;
    const bool full = vexlkit::FullCampaigns();
    const std::size_t step = full || p.files.size() <= 12 ? 1 : p.files.size() / 12;
    std::size_t i = 0;
    for (const auto& f : p.files)
        if (i++ % step == 0 || i == p.files.size()) out.push_back(f);
    return out;
}

// A cut between the two writes of a record of the first four ($MFT and its mirror) leaves copies
// that differ, which no writer can avoid: libntfs refuses such a volume until ntfsfix copies $MFT over
// the mirror, so there only the judgement after ntfsfix counts.
std::string PeerJudge(const std::string& img, const ntfskit::CutPoint& p, bool dirty, bool mirrorWindow) {
    std::string faults;
    const auto checked = PeerChecked(p);
    if (!mirrorWindow)
        for (const auto& [path, data] : checked)
            if (PeerRead(img, path) != data) faults += " ntfscat " + path;
    if (!dirty && !mirrorWindow) {
        vexlkit::RunResult r = ntfskit::RunMerged({"ntfsfix", "-n", img});
        if (r.code != 0 || r.out.find("does not match") != std::string::npos)
            faults += " ntfsfix -n on a volume marked clean: " + r.out.substr(0, 200);
    }
    vexlkit::RunResult fix = ntfskit::RunMerged({"ntfsfix", img});
    if (fix.code != 0) faults += " ntfsfix: " + fix.out.substr(0, 200);
    for (const auto& [path, data] : checked)
        if (PeerRead(img, path) != data) faults += " after ntfsfix " + path;
    if (!p.movedFrom.empty() && PeerRead(img, p.movedFrom) != p.movedData && PeerRead(img, p.movedTo) != p.movedData)
        faults += " after ntfsfix moved " + p.movedFrom;
    return faults;
}

class NtfsPowerCutPeer : public ::testing::TestWithParam<Workload> {};

TEST_P(NtfsPowerCutPeer, EveryPrefixIsReadAndRepairedWithoutLoss) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfscat", "ntfsfix");
    vexlkit::TempDir tmp("ntfscut");
    const std::string base = tmp / "base.img", img = tmp / "cut.img";
    ASSERT_EQ(ntfskit::MakeNtfs(base, ntfskit::NtfsImage().MiB(32)).code, 0);
    const std::string bytes = vexlkit::Slurp(base);
    vexlkit::MemoryDevice dev(bytes.size());
    std::copy(bytes.begin(), bytes.end(), dev.Bytes().begin());
    ntfskit::RecordedWorkload w(dev, GetParam().steps());
    std::string why;
    ASSERT_TRUE(w.Run(&why)) << why;
    const std::size_t stride = w.recorder.WriteLog().size() / GetParam().points + 1;
    std::size_t judged = 0, failed = 0, windows = 0;
    for (std::size_t n : w.Sample(stride, false)) {
        const ntfskit::CutPoint p = w.Point(n);
        const std::vector<std::uint8_t> image = w.replay.After(n);
        bool dirty = false;
        std::string faults = ntfskit::EngineJudge(image, p, &dirty);
        ASSERT_TRUE(vexlkit::WriteHostFile(img, std::string(image.begin(), image.end())));
        const bool window = ntfskit::MirrorDiffers(image);
        if (window && ntfskit::MirrorFault(w.recorder, image, n)) faults += " $MFTMirr differs from $MFT";
        faults += PeerJudge(img, p, dirty, window);
        ++judged;
        windows += window ? 1 : 0;
        if (!faults.empty()) {
            ++failed;
            ADD_FAILURE() << "after " << n << " writes (step " << p.step << "):" << faults.substr(0, 400);
            if (failed > 5) break;
        }
    }
    std::printf("%s: %zu writes, %zu points judged (%zu between a record and its mirror copy), %zu failed\n",
                GetParam().name, w.recorder.WriteLog().size(), judged, windows, failed);
}

INSTANTIATE_TEST_SUITE_P(Workloads, NtfsPowerCutPeer,
                         ::testing::Values(Workload{"BigFile", &BigFile, 8}, Workload{"ManyNames", &ManyNames, 20},
                                           Workload{"Directories", &Directories, 12},
                                           Workload{"DeleteLarge", &DeleteLarge, 8}, Workload{"Moves", &Moves, 16},
                                           Workload{"Overwrites", &Overwrites, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

// Puts of new files are all or nothing: at every cut a new name is absent, or it names a record in
// use that holds the whole of the file's bytes (ntfsfix and ntfscat agree with the engine), and the
// files of earlier puts and the one ntfscp left before are all there.
class NtfsCreateCut : public ::testing::Test {
protected:
    void SetUp() override {
        VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfscp", "ntfscat", "ntfsfix");
        const std::string img = tmp_ / "base.img", host = tmp_ / "old.bin";
        ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(32)).code, 0);
        ASSERT_TRUE(vexlkit::WriteHostFile(host, old_));
        ASSERT_EQ(ntfskit::RunMerged({"ntfscp", img, host, "/old.bin"}).code, 0);
        const std::string bytes = vexlkit::Slurp(img);
        base_.assign(bytes.begin(), bytes.end());
    }

    // New files of every size class: empty, resident, one cluster, several write chunks, a large one.
    void AddPuts(vexlkit::Campaign* c) const {
        c->Settled("/old.bin", old_);
        const std::size_t sizes[] = {100, 0, 3000, 70000, 700, 1 << 20, 4096, 200000, 40};
        for (std::size_t i = 0; i < std::size(sizes); ++i)
            c->Put("/new" + std::to_string(i) + ".bin", Data(static_cast<int>(20 + i), sizes[i]));
    }

    vexlkit::TempDir tmp_{"ntfscreate"};
    std::string old_ = Data(19, 12000);
    std::vector<std::uint8_t> base_;
};

// NTFS records and index blocks span several sectors under one update sequence: a write torn inside
// one is refused whole by every reader, and only a $LogFile (which neither writer keeps) could redo
// it, so the cuts fall between writes.
vexlkit::CampaignOptions CreateCutOptions(std::size_t points, bool whole) {
    vexlkit::CampaignOptions o;
    o.points = points;
    o.torn = false;
    o.wholeNewFiles = whole;
    return o;
}

TEST_F(NtfsCreateCut, NewFilesAreAllOrNothing) {
    vexlkit::Campaign c("ntfs new files", base_, VEXL_FS_NTFS);
    AddPuts(&c);
    ASSERT_EQ(c.Run(), VEXL_SUCCESS);
    const vexlkit::CampaignReport r = c.Judge(ntfskit::PeerJudge(), CreateCutOptions(16, true));
    EXPECT_EQ(r.failed, 0u) << r.Text();
    EXPECT_FALSE(ntfskit::MarkedDirty(c.Final()));
}

// ntfs-3g's figures for the same puts (cp into its FUSE mount, sync, unmount, its writes logged by
// the preloaded write logger), judged alike and printed beside ours: first whether earlier files and
// every new file that shows are whole or a prefix of their bytes, then whether new files are all
// or nothing.
TEST_F(NtfsCreateCut, BesideNtfs3g) {
    ntfskit::Ntfs3gWriter writer(tmp_ / "mnt");
    const std::string probe = tmp_ / "probe.img";
    ASSERT_TRUE(vexlkit::WriteHostFile(probe, std::string(base_.begin(), base_.end())));
    if (const std::string why = writer.Probe(probe); !why.empty()) GTEST_SKIP() << why;
    vexlkit::Campaign ours("ntfs new files (ours)", base_, VEXL_FS_NTFS);
    vexlkit::Campaign peer("ntfs new files (ntfs-3g)", base_, VEXL_FS_NTFS);
    AddPuts(&ours);
    AddPuts(&peer);
    ASSERT_EQ(ours.Run(), VEXL_SUCCESS);
    std::string why;
    const bool ran = peer.RunPeer(
        [&](const vexlkit::PeerStep& step, const std::string& img, const std::vector<std::string>& env) {
            return writer.Step(step, img, env);
        },
        &why);
    ASSERT_TRUE(ran) << why;
    for (const bool whole : {false, true}) {
        const vexlkit::CampaignReport mine = ours.Judge(ntfskit::PeerJudge(), CreateCutOptions(8, whole));
        const vexlkit::CampaignReport theirs = peer.Judge(ntfskit::PeerJudge(), CreateCutOptions(8, whole));
        EXPECT_EQ(mine.failed, 0u) << mine.Text();
        std::printf("new files %s: ours %zu of %zu points failed, ntfs-3g %zu of %zu\n%s\n",
                    whole ? "all or nothing" : "whole or a prefix", mine.failed, mine.points, theirs.failed,
                    theirs.points, theirs.Text().c_str());
    }
}

}  // namespace
