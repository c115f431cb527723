// Power cuts during workloads on a volume of our own formatter in memory: the writes of each workload
// are recorded and the image after each sampled prefix is judged by the engine. Every name an earlier
// operation completed stays reachable while a directory index grows, a moved file is always in one
// directory at least, the mirror of the first records never lags behind $MFT, and a new file is
// named on disk only once all of its bytes are there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "power_cut.h"
#include "shell_kit.h"
#include "vexlkit/Campaign.h"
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

// A new file's name reaches the disk with its close, after the data: the image never names a file
// whose bytes are not written, while the mounted volume shows the file to anyone who looks.
std::vector<std::string> OnDiskNames(const vexlkit::MemoryDevice& dev, const std::string& dir) {
    vexlkit::MountedVolume m;
    if (m.MountBytes(dev.Bytes(), VEXL_FS_NTFS) != VEXL_SUCCESS) return {"<no mount>"};
    return m.Names(dir);
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

VexlStatus Open(ntfskit::FormattedNtfs& v, const char* path, std::uint32_t flags, VexlHandle* h) {
    return v.Shell().OpenFile(h, VEXL_NAME_8BIT, path, flags);
}

VexlStatus Put(ntfskit::FormattedNtfs& v, VexlHandle h, const std::string& data) {
    std::uint32_t done = 0;
    return v.Shell().WriteFile(&done, data.data(), static_cast<std::uint32_t>(data.size()), h);
}

TEST(NtfsNewFileName, ReachesTheDiskAtTheCloseAndIsSeenBefore) {
    ntfskit::FormattedNtfs v;
    ASSERT_EQ(v.status, VEXL_SUCCESS);
    ASSERT_EQ(v.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
    VexlHandle a = 0, b = 0;
    ASSERT_EQ(Open(v, "/d/a", VEXL_OPEN_CREATE, &a), VEXL_SUCCESS);
    ASSERT_EQ(Put(v, a, Data(1, 70000)), VEXL_SUCCESS);
    EXPECT_FALSE(Has(OnDiskNames(v.dev, "/d"), "a"));
    // the same name again: the file being written, not a second one
    EXPECT_EQ(Open(v, "/d/a", VEXL_OPEN_NEW, &b), VEXL_ERR_EXISTS);
    ASSERT_EQ(Open(v, "/d/a", VEXL_OPEN_CREATE, &b), VEXL_SUCCESS);
    EXPECT_TRUE(Has(OnDiskNames(v.dev, "/d"), "a"));  // asked for, it is named at once
    ASSERT_EQ(Put(v, b, Data(2, 100)), VEXL_SUCCESS);
    EXPECT_EQ(v.Shell().CloseFile(a), VEXL_SUCCESS);
    EXPECT_EQ(v.Shell().CloseFile(b), VEXL_SUCCESS);
    std::string expect = Data(1, 70000);
    expect.replace(0, 100, Data(2, 100));
    EXPECT_EQ(v.Get("/d/a"), expect);

    // a listing shows a file that is being written
    VexlHandle c = 0;
    ASSERT_EQ(Open(v, "/d/c", VEXL_OPEN_CREATE, &c), VEXL_SUCCESS);
    ASSERT_EQ(Put(v, c, Data(3, 5000)), VEXL_SUCCESS);
    EXPECT_TRUE(Has(v.Names("/d"), "c"));
    EXPECT_EQ(v.Shell().CloseFile(c), VEXL_SUCCESS);
    EXPECT_EQ(v.Get("/d/c"), Data(3, 5000));
}

// A flush of the whole volume while a new file waits for its name writes a record no name leads to
// yet: the volume stays marked dirty until the close names it.
TEST(NtfsNewFileName, AVolumeFlushKeepsTheDirtyMarkWhileANameWaits) {
    ntfskit::FormattedNtfs v;
    ASSERT_EQ(v.status, VEXL_SUCCESS);
    VexlHandle a = 0;
    ASSERT_EQ(Open(v, "/a", VEXL_OPEN_CREATE, &a), VEXL_SUCCESS);
    ASSERT_EQ(Put(v, a, Data(4, 9000)), VEXL_SUCCESS);
    ASSERT_EQ(v.Ntfs()->Flush(), VEXL_SUCCESS);
    EXPECT_FALSE(Has(OnDiskNames(v.dev, "/"), "a"));
    EXPECT_TRUE(ntfskit::MarkedDirty(v.dev.Bytes()));
    EXPECT_EQ(v.Shell().CloseFile(a), VEXL_SUCCESS);
    ASSERT_EQ(v.Ntfs()->Flush(), VEXL_SUCCESS);
    EXPECT_TRUE(Has(OnDiskNames(v.dev, "/"), "a"));
    EXPECT_FALSE(ntfskit::MarkedDirty(v.dev.Bytes()));
}

TEST(NtfsNewFileName, ManyNewFilesOpenAtOnceAreAllNamed) {
    ntfskit::FormattedNtfs v;
    ASSERT_EQ(v.status, VEXL_SUCCESS);
    std::vector<VexlHandle> handles(20);
    for (int i = 0; i < 20; ++i) {
        const std::string path = "/m" + std::to_string(i);
        ASSERT_EQ(Open(v, path.c_str(), VEXL_OPEN_NEW, &handles[i]), VEXL_SUCCESS) << path;
        ASSERT_EQ(Put(v, handles[i], Data(i, 3000 + 10 * i)), VEXL_SUCCESS);
    }
    // some closed in another order than opened, the rest by the unmount
    for (int i = 19; i >= 10; i -= 2) EXPECT_EQ(v.Shell().CloseFile(handles[i]), VEXL_SUCCESS);
    ASSERT_EQ(v.Unmount(), VEXL_SUCCESS);
    vexlkit::MountedVolume again;
    ASSERT_EQ(again.MountBytes(v.dev.Bytes(), VEXL_FS_NTFS), VEXL_SUCCESS);
    for (int i = 0; i < 20; ++i) {
        std::string got;
        EXPECT_EQ(again.ReadFile("/m" + std::to_string(i), &got), VEXL_SUCCESS) << i;
        EXPECT_EQ(got, Data(i, 3000 + 10 * i)) << i;
    }
}

// Every prefix of a run of new files: each name absent or naming all of its file's bytes.
TEST(NtfsNewFileName, EveryCutShowsNoFileOrAllOfIt) {
    vexlkit::MemoryDevice dev(std::uint64_t(24) << 20);
    ASSERT_EQ(ntfskit::FormatOurs(dev, "Cut"), VEXL_SUCCESS);
    vexlkit::Campaign c("ntfs new files (engine)", dev.Bytes(), VEXL_FS_NTFS);
    c.Mkdir("/d");
    const std::size_t sizes[] = {0, 100, 3000, 70000, 1 << 20, 600};
    for (std::size_t i = 0; i < std::size(sizes); ++i)
        c.Put("/d/n" + std::to_string(i), Data(static_cast<int>(i), sizes[i]));
    ASSERT_EQ(c.Run(), VEXL_SUCCESS);
    vexlkit::CampaignOptions o;
    o.points = 48;
    o.torn = false;
    o.wholeNewFiles = true;
    const vexlkit::CampaignReport r = c.Judge({}, o);
    EXPECT_EQ(r.failed, 0u) << r.Text();
}

}  // namespace
