// HFS+ shrinking (control codes 33 and 34): volumes whose files, catalog and journal lie beyond the
// new end are moved below it and keep every byte; the refusals change nothing; a fork that needs
// more extent records asks first (journaled or not); a power cut at any write of a shrink leaves
// the volume readable as before or after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hfs.h"
#include "hfs_check.h"
#include "hfs_fixtures.h"
#include "base/ByteOrder.h"
#include "vexl/driver/Tokens.h"
#include "vexlkit/Kit.h"

namespace {

using Mounted = vexlkit::MountedVolume;
using Bytes = std::vector<std::uint8_t>;
using hfsfixture::Tree;
using hfsfixture::TreeOf;

constexpr std::uint64_t kMiB = 1u << 20;

struct Shape {
    bool hfsx;
    bool journal;
    const char* name;
};

// A blank volume whose journal (when it has one) lies at its end, with small B-trees so that both
// grow into new extents.
Bytes Blank(const Shape& s, std::uint64_t bytes, std::uint32_t blockSize = 4096, bool journalAtEnd = true) {
    hfsgen::Options o;
    o.bytes = bytes;
    o.blockSize = blockSize;
    o.hfsx = s.hfsx;
    o.journal = s.journal;
    o.journalAtEnd = journalAtEnd;
    o.catalogNodes = 4;
    o.extentsNodes = 1;
    o.label = "Shrink";
    o.createDate = 3000000000u;
    return hfsgen::MakeVolume(o);
}

// Appends one block to each file in turn, n times: the files' blocks interleave.
void Interleave(Mounted& m, const std::vector<std::string>& names, std::uint32_t blocks, std::uint32_t blockSize,
                int seed) {
    std::vector<FsFile*> files;
    for (const auto& n : names) {
        ASSERT_EQ(m.WriteFile("/" + n, ""), VEXL_SUCCESS);
        files.push_back(hfsfixture::OpenRootFile(m, n.c_str()));
        ASSERT_NE(files.back(), nullptr);
    }
    for (std::uint32_t b = 0; b < blocks; ++b) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string data = vexlkit::Pattern(blockSize, seed + static_cast<int>(i), std::uint64_t(b) * blockSize);
            const std::uint64_t at = std::uint64_t(b) * blockSize;
            std::uint32_t done = 0;
            ASSERT_EQ(files[i]->Write(&at, &done, data.data(), blockSize), VEXL_SUCCESS);
        }
    }
    for (FsFile* f : files) EXPECT_EQ(m.Root()->CloseFile(f), VEXL_SUCCESS);
}

// A 64 MB volume whose files, catalog extents, a file of twelve extents (one overflow record), a
// resource fork and the journal lie beyond 32 MB, below it only free space.
Bytes Crowded(const Shape& s) {
    Mounted m;
    EXPECT_EQ(m.MountBytes(Blank(s, 64 * kMiB), VEXL_FS_HFS), VEXL_SUCCESS);
    EXPECT_EQ(m.WriteFile("/filler", std::string(36 * kMiB, 'f')), VEXL_SUCCESS);
    EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
    const std::uint32_t sizes[] = {0, 1, 4095, 4096, 4097, 70000, 300000, 1000000};
    for (std::uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(m.WriteFile("/d/f" + std::to_string(i), vexlkit::Pattern(sizes[i], i)), VEXL_SUCCESS);
    }
    for (int i = 0; i < 120; ++i) {
        EXPECT_EQ(m.WriteFile("/d/many-" + std::to_string(i) + std::string(i % 30, 'n'), std::to_string(i)), VEXL_SUCCESS);
    }
    Interleave(m, {"frag", "gap"}, 12, 4096, 40);
    EXPECT_EQ(m.WriteFile("/xa", vexlkit::Pattern(5000, 61)), VEXL_SUCCESS);
    EXPECT_EQ(m.WriteFile("/xb", vexlkit::Pattern(5000, 62)), VEXL_SUCCESS);
    FsFile* f = hfsfixture::OpenRootFile(m, "xa");
    if (f != nullptr) {
        const std::string rsrc = vexlkit::Pattern(20000, 63);
        EXPECT_EQ(f->SetEa("com.apple.ResourceFork", 22, rsrc.data(), static_cast<std::uint32_t>(rsrc.size()), 0),
                  VEXL_SUCCESS);
        EXPECT_EQ(m.Root()->CloseFile(f), VEXL_SUCCESS);
    }
    EXPECT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/gap"), VEXL_SUCCESS);
    EXPECT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/filler"), VEXL_SUCCESS);
    EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    return hfsfixture::Image(m);
}

// The block after the last of a special file's eight extents in the header.
std::uint32_t ForkEnd(const Bytes& image, std::uint32_t forkOffset) {
    const std::uint8_t* fork = image.data() + 1024 + forkOffset;
    std::uint32_t end = 0;
    for (int i = 0; i < 8; ++i) end = std::max(end, hfscheck::B32(fork + 16 + 8 * i) + hfscheck::B32(fork + 20 + 8 * i));
    return end;
}

// Code 34's request.
Bytes ShrinkRequest(std::uint32_t sinkToken, std::uint32_t mode, std::uint64_t bytes) {
    Bytes in(16, 0);
    Vexl::StoreLe32(in.data(), sinkToken);
    Vexl::StoreLe32(in.data() + 4, mode);
    Vexl::StoreLe64(in.data() + 8, bytes);
    return in;
}

// Code 34 with a recording sink.
struct Shrinking {
    vexlkit::RecordingProgress sink;
    std::uint32_t token = 0;
    Shrinking() {
        sink.SetVerbose(false);
        token = kit::TokenTable::Instance().Issue(&sink, Vexl::kTokenProgress);
    }
    ~Shrinking() { kit::TokenTable::Instance().Release(token, Vexl::kTokenProgress); }
    VexlStatus Run(Mounted& m, std::uint64_t bytes, std::uint32_t mode = 0) {
        const Bytes in = ShrinkRequest(token, mode, bytes);
        std::uint32_t returned = 0;
        return m.Volume()->IoControl(Vexl::CtlShrink, in.data(), 16, nullptr, 0, &returned);
    }
    bool Said(const std::string& text) const {
        const auto m = sink.Messages(1);
        return std::find(m.begin(), m.end(), text) != m.end();
    }
    bool Asked(const std::string& text) const {
        const auto& e = sink.Events();
        return std::any_of(e.begin(), e.end(), [&](const std::string& x) { return x.find(text) != std::string::npos; });
    }
};

std::uint64_t TotalSectors(Mounted& m) {
    Bytes out(8);
    std::uint32_t returned = 0;
    EXPECT_EQ(m.Volume()->IoControl(Vexl::CtlGetTotalSectors, nullptr, 0, out.data(), 8, &returned), VEXL_SUCCESS);
    return Vexl::LoadLe64(out.data());
}

std::uint64_t ShrinkLimit(Mounted& m, const Bytes& in) {
    Bytes out(8);
    std::uint32_t returned = 0;
    EXPECT_EQ(m.Volume()->IoControl(Vexl::CtlGetShrinkLimit, in.empty() ? nullptr : in.data(),
                                    static_cast<std::uint32_t>(in.size()), out.data(), 8, &returned),
              VEXL_SUCCESS);
    EXPECT_EQ(returned, 8u);
    return Vexl::LoadLe64(out.data());
}

// The volume's first bytes, as a device cut to its size holds them.
Bytes Head(const Bytes& image, std::uint64_t bytes) { return Bytes(image.begin(), image.begin() + bytes); }

// ---------------------------------------------------------------- moving everything

class HfsShrink : public ::testing::TestWithParam<Shape> {};

TEST_P(HfsShrink, EveryFileMovesBelowTheNewEndUnchanged) {
    const Bytes crowded = Crowded(GetParam());
    ASSERT_FALSE(crowded.empty());
    // Both B-trees grew into blocks beyond 32 MB.
    ASSERT_GT(ForkEnd(crowded, Vexl::hfs::kVhCatalogFork), 8192u);
    ASSERT_GT(ForkEnd(crowded, Vexl::hfs::kVhExtentsFork), 8192u);
    vexlkit::MemoryDevice device(64 * kMiB);
    device.Bytes() = crowded;
    Mounted m;
    ASSERT_EQ(m.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
    const Tree before = TreeOf(m);
    ASSERT_GT(before.size(), 130u);
    // The fast limit is held by the blocks at the end; the relocating one only by the 32 MiB floor.
    EXPECT_GT(ShrinkLimit(m, {}), 36 * kMiB);
    EXPECT_EQ(ShrinkLimit(m, {0, 0, 0, 0}), 32 * kMiB);
    if (GetParam().journal) EXPECT_GT(ShrinkLimit(m, {2, 0, 0, 0}), 60 * kMiB);  // the journal stays
    Shrinking s;
    ASSERT_EQ(s.Run(m, 32 * kMiB), VEXL_SUCCESS);
    for (const char* text : {"Checking filesystem...", "Reclaiming free space...", "Format new volume header",
                             "HFS+ shrinked successfully."}) {
        EXPECT_TRUE(s.Said(text)) << text;
    }
    EXPECT_FALSE(s.Asked("Ask:"));  // whole runs were free for every extent
    EXPECT_EQ(TotalSectors(m), 32 * kMiB / 512);
    EXPECT_EQ(TreeOf(m), before);
    ASSERT_EQ(m.WriteFile("/after", "written after the shrink"), VEXL_SUCCESS);
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);

    const Bytes& image = device.Bytes();
    const Bytes volume = Head(image, 32 * kMiB);
    EXPECT_EQ(hfscheck::Check(volume), "");
    EXPECT_EQ(hfscheck::B32(volume.data() + 1024 + Vexl::hfs::kVhTotalBlocks), 8192u);
    EXPECT_EQ(Bytes(volume.end() - 1024, volume.end() - 512), Bytes(volume.begin() + 1024, volume.begin() + 1536));
    EXPECT_EQ(Bytes(image.end() - 1024, image.end() - 512), Bytes(512, 0));  // the old alternate header is gone
    Tree after = before;
    after["/after"] = "written after the shrink";
    {
        vexlkit::MemoryDevice cut(32 * kMiB);
        cut.Bytes() = volume;
        Mounted again;
        ASSERT_EQ(again.Mount(cut, VEXL_FS_HFS), VEXL_SUCCESS);
        EXPECT_EQ(static_cast<HfsVolume*>(again.Volume())->ReadOnlyReason(), nullptr);
        EXPECT_EQ(TreeOf(again), after);
    }
    // And back to the old size.
    Mounted grown;
    ASSERT_EQ(grown.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
    Bytes extend(16, 0);
    Vexl::StoreLe64(extend.data(), 64 * kMiB);
    std::uint32_t returned = 0;
    ASSERT_EQ(grown.Volume()->IoControl(Vexl::CtlExtend, extend.data(), 16, nullptr, 0, &returned), VEXL_SUCCESS);
    EXPECT_EQ(TotalSectors(grown), 64 * kMiB / 512);
    EXPECT_EQ(TreeOf(grown), after);
    ASSERT_EQ(grown.Unmount(), VEXL_SUCCESS);
    EXPECT_EQ(hfscheck::Check(device.Bytes()), "");
}

// Only free blocks at the end: they are cut off without the check, without a question.
TEST_P(HfsShrink, FreeBlocksAtTheEndAreCutOff) {
    Mounted m;
    Bytes blank = Blank({GetParam().hfsx, false, ""}, 64 * kMiB);
    ASSERT_EQ(m.MountBytes(blank, VEXL_FS_HFS), VEXL_SUCCESS);
    ASSERT_EQ(m.WriteFile("/a", vexlkit::Pattern(100000, 1)), VEXL_SUCCESS);
    // The used blocks and the tail alone would give far less: the floor is 32 MiB.
    EXPECT_EQ(ShrinkLimit(m, {}), 32 * kMiB);
    EXPECT_EQ(ShrinkLimit(m, {1, 0, 0, 0}), 32 * kMiB);
    Shrinking s;
    ASSERT_EQ(s.Run(m, 48 * kMiB, 1), VEXL_SUCCESS);
    EXPECT_FALSE(s.Said("Checking filesystem..."));
    EXPECT_EQ(TotalSectors(m), 48 * kMiB / 512);
    // Without a request: to the smallest size, never below 32 MiB.
    std::uint32_t returned = 0;
    ASSERT_EQ(m.Volume()->IoControl(Vexl::CtlShrink, nullptr, 0, nullptr, 0, &returned), VEXL_SUCCESS);
    EXPECT_EQ(TotalSectors(m), 32 * kMiB / 512);
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    const Bytes volume = Head(hfsfixture::Image(m), 32 * kMiB);
    EXPECT_EQ(hfscheck::Check(volume), "");
    Mounted again;
    ASSERT_EQ(again.MountBytes(volume, VEXL_FS_HFS), VEXL_SUCCESS);
    std::string back;
    ASSERT_EQ(again.ReadFile("/a", &back), VEXL_SUCCESS);
    EXPECT_EQ(back, vexlkit::Pattern(100000, 1));
}

INSTANTIATE_TEST_SUITE_P(Shapes, HfsShrink,
                         ::testing::Values(Shape{false, false, "hfsplus"}, Shape{true, false, "hfsx"},
                                           Shape{false, true, "journaled"}, Shape{true, true, "journaled_hfsx"}),
                         [](const ::testing::TestParamInfo<Shape>& i) { return std::string(i.param.name); });

// A volume of 512-byte blocks grown twice behind fillers, so that its allocation file grew into
// blocks beyond 32 MB, then shrunk back: the allocation file moves and shrinks, the alternate header
// takes the last two blocks.
TEST(HfsShrinkSmallBlocks, TheGrownAllocationFileMovesBack) {
    vexlkit::MemoryDevice device(64 * kMiB);
    const Bytes blank = Blank({false, false, ""}, 16 * kMiB, 512);
    ASSERT_FALSE(blank.empty());
    std::copy(blank.begin(), blank.end(), device.Bytes().begin());
    Tree before;
    {
        Mounted m;
        ASSERT_EQ(m.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/filler1", std::string(15 * kMiB, '1')), VEXL_SUCCESS);
        for (std::uint64_t size : {40 * kMiB, 64 * kMiB}) {
            Bytes extend(16, 0);
            Vexl::StoreLe64(extend.data(), size);
            std::uint32_t returned = 0;
            ASSERT_EQ(m.Volume()->IoControl(Vexl::CtlExtend, extend.data(), 16, nullptr, 0, &returned), VEXL_SUCCESS);
            if (size == 40 * kMiB) ASSERT_EQ(m.WriteFile("/filler2", std::string(22 * kMiB, '2')), VEXL_SUCCESS);
        }
        for (int i = 0; i < 10; ++i) ASSERT_EQ(m.WriteFile("/f" + std::to_string(i), vexlkit::Pattern(9000 * i, i)), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/filler1"), VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/filler2"), VEXL_SUCCESS);
        before = TreeOf(m);
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    // The allocation file's extents reach beyond 32 MB.
    ASSERT_GT(ForkEnd(device.Bytes(), Vexl::hfs::kVhAllocationFork), 32 * kMiB / 512);
    Mounted m;
    ASSERT_EQ(m.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
    Shrinking s;
    ASSERT_EQ(s.Run(m, 32 * kMiB), VEXL_SUCCESS);
    EXPECT_EQ(TreeOf(m), before);
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    const Bytes volume = Head(device.Bytes(), 32 * kMiB);
    EXPECT_EQ(hfscheck::Check(volume), "");
    EXPECT_EQ(hfscheck::B64(volume.data() + 1024 + Vexl::hfs::kVhAllocationFork), 65536u / 8);
    Mounted again;
    ASSERT_EQ(again.MountBytes(volume, VEXL_FS_HFS), VEXL_SUCCESS);
    EXPECT_EQ(TreeOf(again), before);
}

// ---------------------------------------------------------------- the question

// A 64 MB volume of 64 KB blocks: below 32 MB only one-block holes are free (the journal lies at the
// start); beyond it /f has eight extents, the last of four blocks, which can move only in pieces.
Bytes Holed(bool journal) {
    Mounted m;
    EXPECT_EQ(m.MountBytes(Blank({false, journal, ""}, 64 * kMiB, 65536, false), VEXL_FS_HFS), VEXL_SUCCESS);
    Interleave(m, {"x", "y"}, 258, 65536, 1);
    Interleave(m, {"f", "z"}, 7, 65536, 20);
    {
        FsFile* f = hfsfixture::OpenRootFile(m, "f");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            const std::string more = vexlkit::Pattern(4 * 65536, 20, 7 * 65536);
            const std::uint64_t at = 7 * 65536;
            std::uint32_t done = 0;
            EXPECT_EQ(f->Write(&at, &done, more.data(), static_cast<std::uint32_t>(more.size())), VEXL_SUCCESS);
            EXPECT_EQ(m.Root()->CloseFile(f), VEXL_SUCCESS);
        }
    }
    EXPECT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/y"), VEXL_SUCCESS);
    EXPECT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/z"), VEXL_SUCCESS);
    EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    return hfsfixture::Image(m);
}

struct Question {
    const char* name;
    bool journal;
    int answer;
    VexlStatus status;
};

class HfsShrinkQuestion : public ::testing::TestWithParam<Question> {};

TEST_P(HfsShrinkQuestion, AskedBeforeExtentRecordsAreRebuilt) {
    const Question& c = GetParam();
    const Bytes holed = Holed(c.journal);
    ASSERT_FALSE(holed.empty());
    vexlkit::MemoryDevice device(64 * kMiB);
    device.Bytes() = holed;
    Mounted m;
    ASSERT_EQ(m.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
    const Tree before = TreeOf(m);
    Shrinking s;
    s.sink.SetAnswer(c.answer);
    EXPECT_EQ(s.Run(m, 32 * kMiB), c.status);
    EXPECT_TRUE(s.Asked("Ask:4:There are no free continues space to perform safe shrinking\nDo you want to shrink unsafe?"));
    EXPECT_EQ(TotalSectors(m), (c.status == VEXL_SUCCESS ? 32 : 64) * kMiB / 512);
    EXPECT_EQ(TreeOf(m), before);
    if (c.status == VEXL_SUCCESS) {
        // /f now has more than eight extents: an overflow record holds the rest.
        FsFile* f = hfsfixture::OpenRootFile(m, "f");
        ASSERT_NE(f, nullptr);
        Bytes in(24, 0), out(16 + 8 * 20);
        Vexl::StoreLe32(in.data(), f->Token());
        std::uint32_t returned = 0;
        EXPECT_EQ(m.Volume()->IoControl(Vexl::CtlGetRetrievalPointers, in.data(), 24, out.data(),
                                        static_cast<std::uint32_t>(out.size()), &returned),
                  VEXL_SUCCESS);
        EXPECT_GT(Vexl::LoadLe32(out.data()), 8u);
        EXPECT_EQ(m.Root()->CloseFile(f), VEXL_SUCCESS);
    } else {
        // Declined: the volume still takes changes.
        EXPECT_EQ(static_cast<HfsVolume*>(m.Volume())->ReadOnlyReason(), nullptr);
    }
    ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    const std::uint64_t size = (c.status == VEXL_SUCCESS ? 32 : 64) * kMiB;
    EXPECT_EQ(hfscheck::Check(Head(device.Bytes(), size)), "");
    Mounted again;
    ASSERT_EQ(again.MountBytes(Head(device.Bytes(), size), VEXL_FS_HFS), VEXL_SUCCESS);
    EXPECT_EQ(TreeOf(again), before);
}

INSTANTIATE_TEST_SUITE_P(Answers, HfsShrinkQuestion,
                         ::testing::Values(Question{"plain_no", false, 7, VEXL_ERR_CANCELLED},
                                           Question{"plain_yes", false, 6, VEXL_SUCCESS},
                                           Question{"journaled_no", true, 7, VEXL_ERR_CANCELLED},
                                           Question{"journaled_yes", true, 6, VEXL_SUCCESS}),
                         [](const ::testing::TestParamInfo<Question>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- refusals

enum class Volume { kCrowded, kJournalAtEnd, kFull, kWrapped, kCrosslinked, kBadBlocksAtEnd };

struct Refusal {
    const char* name;
    Volume volume;
    bool readOnly;
    Bytes input;
    VexlStatus status;
    const char* said;    // a message (level 1) or a notice asked, or null
    bool cancel = false;
};

// /xa and /xb of the crowded volume made to share their first block.
Bytes Crosslinked() {
    Bytes image = Crowded({false, false, ""});
    const std::size_t a = hfsfixture::FindRecord(image, hfsfixture::CatalogKey(2, u"xa"));
    const std::size_t b = hfsfixture::FindRecord(image, hfsfixture::CatalogKey(2, u"xb"));
    if (a == 0 || b == 0) return {};
    std::copy(image.begin() + a + 88 + 16, image.begin() + a + 88 + 20, image.begin() + b + 88 + 16);
    return image;
}

Bytes VolumeOf(Volume v) {
    switch (v) {
    case Volume::kCrowded: return Crowded({false, false, ""});
    case Volume::kJournalAtEnd: return Blank({false, true, ""}, 64 * kMiB);
    case Volume::kWrapped: return hfsfixture::Wrapped(Blank({false, false, ""}, 64 * kMiB));
    case Volume::kCrosslinked: return Crosslinked();
    case Volume::kBadBlocksAtEnd: {
        // A 16 MB volume grown to 64 MB with a scan that found bad sectors at 50 MB.
        vexlkit::MemoryDevice device(64 * kMiB);
        const Bytes blank = Blank({false, false, ""}, 16 * kMiB);
        std::copy(blank.begin(), blank.end(), device.Bytes().begin());
        device.AddBadSectors(50 * kMiB / 512, 8);
        Mounted m;
        EXPECT_EQ(m.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
        Bytes extend(16, 0);
        Vexl::StoreLe64(extend.data(), 64 * kMiB);
        Vexl::StoreLe32(extend.data() + 12, 1);
        std::uint32_t returned = 0;
        EXPECT_EQ(m.Volume()->IoControl(Vexl::CtlExtend, extend.data(), 16, nullptr, 0, &returned), VEXL_SUCCESS);
        EXPECT_EQ(m.WriteFile("/a", "a"), VEXL_SUCCESS);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
        return device.Bytes();
    }
    case Volume::kFull: {
        Mounted m;
        EXPECT_EQ(m.MountBytes(Blank({false, false, ""}, 64 * kMiB), VEXL_FS_HFS), VEXL_SUCCESS);
        EXPECT_EQ(m.WriteFile("/big", std::string(40 * kMiB, 'b')), VEXL_SUCCESS);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
        return hfsfixture::Image(m);
    }
    }
    return {};
}

class HfsShrinkRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(HfsShrinkRefusals, NothingChanges) {
    const Refusal& c = GetParam();
    const Bytes image = VolumeOf(c.volume);
    ASSERT_FALSE(image.empty());
    vexlkit::MemoryDevice device(image.size());
    device.Bytes() = image;
    device.SetReadOnly(c.readOnly);
    Mounted m;
    ASSERT_EQ(m.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
    const Tree before = TreeOf(m);
    const std::uint64_t sectors = TotalSectors(m);
    Shrinking s;
    if (c.cancel) s.sink.CancelNow();
    Bytes in = c.input;
    if (in.size() >= 4) Vexl::StoreLe32(in.data(), s.token);
    const Bytes disk = device.Bytes();
    std::uint32_t returned = 0;
    EXPECT_EQ(m.Volume()->IoControl(Vexl::CtlShrink, in.empty() ? nullptr : in.data(),
                                    static_cast<std::uint32_t>(in.size()), nullptr, 0, &returned),
              c.status);
    if (c.said != nullptr) EXPECT_TRUE(s.Said(c.said) || s.Asked(std::string("Ask:0:") + c.said)) << c.said;
    Bytes now = device.Bytes();
    if (c.status == VEXL_ERR_CORRUPT) {
        // Only the header and its alternate copy change: they gain the inconsistent mark.
        EXPECT_NE(hfscheck::B32(now.data() + 1024 + Vexl::hfs::kVhAttributes) & Vexl::hfs::kAttrInconsistent, 0u);
        std::copy(disk.begin() + 1024, disk.begin() + 1536, now.begin() + 1024);
        std::copy(disk.end() - 1024, disk.end() - 512, now.end() - 1024);
    }
    EXPECT_TRUE(now == disk) << "the disk changed";
    EXPECT_EQ(TotalSectors(m), sectors);
    EXPECT_EQ(TreeOf(m), before);
}

Bytes Request(std::uint32_t mode, std::uint64_t bytes) { return ShrinkRequest(0, mode, bytes); }

INSTANTIATE_TEST_SUITE_P(
    Requests, HfsShrinkRefusals,
    ::testing::Values(
        Refusal{"below_32_mib", Volume::kCrowded, false, Request(0, 0x1FFFFFF), VEXL_ERR_INVALID_PARAMETER, nullptr},
        Refusal{"same_size", Volume::kCrowded, false, Request(0, 64 * kMiB), VEXL_SUCCESS, nullptr},
        Refusal{"larger", Volume::kCrowded, false, Request(0, 65 * kMiB), VEXL_ERR_INVALID_PARAMETER, nullptr},
        Refusal{"blocks_beyond_32_bits", Volume::kCrowded, false, Request(0, 4096ull << 32), VEXL_ERR_INVALID_PARAMETER,
                nullptr},
        Refusal{"short_request", Volume::kCrowded, false, Bytes(8, 0), VEXL_ERR_INVALID_PARAMETER, nullptr},
        Refusal{"fast_only_with_used_tail", Volume::kCrowded, false, Request(1, 32 * kMiB), VEXL_ERR_INVALID_PARAMETER,
                "Some tail clusters are used. Fast shrink is impossible"},
        Refusal{"read_only_device", Volume::kCrowded, true, Request(0, 32 * kMiB), VEXL_ERR_READ_ONLY,
                "Can't shrink 'cause volume is mounted in readonly mode"},
        Refusal{"journal_must_stay", Volume::kJournalAtEnd, false, Request(2, 32 * kMiB), VEXL_ERR_INVALID_PARAMETER,
                "Can't shrink 'cause journal file should be moved"},
        Refusal{"wrapped", Volume::kWrapped, false, Request(0, 32 * kMiB), VEXL_ERR_INVALID_PARAMETER,
                "Can't shrink embedded HFS"},
        Refusal{"not_enough_free_blocks", Volume::kFull, false, Request(0, 32 * kMiB), VEXL_ERR_NO_SPACE,
                "Insufficient space to shrink"},
        // Found by the check before the mount's first change, which marks the header inconsistent.
        Refusal{"crosslinked", Volume::kCrosslinked, false, Request(0, 32 * kMiB), VEXL_ERR_CORRUPT, nullptr},
        // Bad blocks cannot move below the new end.
        Refusal{"bad_blocks_beyond_the_end", Volume::kBadBlocksAtEnd, false, Request(0, 32 * kMiB),
                VEXL_ERR_INVALID_PARAMETER, nullptr},
        Refusal{"cancelled", Volume::kCrowded, false, Request(0, 32 * kMiB), VEXL_ERR_CANCELLED, nullptr, true}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- power cuts

// A shrink of a journaled volume recorded write by write: after any prefix the volume mounts
// writable, holds every file unchanged, has its old or its new size (never the old again once the
// new one was seen) and is well formed. CI takes the prefixes that end a transaction and an even
// sample of the others; VEXL_HFS_EVERY_CUT=1 takes them all.
TEST(HfsShrinkPowerCut, EveryPrefixReadsAsBeforeOrAfter) {
    vexlkit::MemoryDevice disk(64 * kMiB);
    disk.Bytes() = Crowded({false, true, ""});
    vexlkit::RecordingDevice device(disk);
    ASSERT_TRUE(device.Ok());
    Tree before;
    {
        Mounted m;
        ASSERT_EQ(m.Mount(device, VEXL_FS_HFS), VEXL_SUCCESS);
        before = TreeOf(m);
        device.Restart();  // the mount's own writes are part of the base
        Shrinking s;
        ASSERT_EQ(s.Run(m, 32 * kMiB), VEXL_SUCCESS);
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    const auto& log = device.WriteLog();
    ASSERT_GT(log.size(), 20u);
    // The writes around the journal's move (those of its info block) always; of the others an even
    // sample, in which every write of a journal header (little-endian magic "JNLx", which starts or
    // ends a transaction's home writes) counts three times as likely.
    const std::uint64_t info = std::uint64_t(hfscheck::B32(device.Base().data() + 1024 + Vexl::hfs::kVhJournalInfoBlock)) * 4096;
    const bool every = std::getenv("VEXL_HFS_EVERY_CUT") != nullptr;
    std::vector<std::size_t> points;
    std::size_t weight = 0;
    for (std::size_t n = 0; n <= log.size(); ++n) {
        auto infoWrite = [&](std::size_t i) { return i < log.size() && log[i].offset == info; };
        const bool nearInfo = infoWrite(n) || (n > 0 && infoWrite(n - 1)) || (n > 1 && infoWrite(n - 2));
        const bool header = n > 0 && log[n - 1].bytes.size() >= 4 && Vexl::LoadLe32(log[n - 1].bytes.data()) == 0x4A4E4C78;
        weight += header ? 3 : 1;
        if (every || nearInfo || weight >= 45 || n == 0 || n == log.size()) {
            points.push_back(n);
            weight = 0;
        }
    }
    std::printf("hfs shrink cuts: %zu of %zu prefixes judged\n", points.size(), log.size() + 1);
    bool shrunk = false;
    for (std::size_t n : points) {
        SCOPED_TRACE("after " + std::to_string(n) + " of " + std::to_string(log.size()) + " writes");
        vexlkit::MemoryDevice cut(64 * kMiB);
        cut.Bytes() = device.ImageAfter(n);
        Mounted m;
        ASSERT_EQ(m.Mount(cut, VEXL_FS_HFS, VEXL_MOUNT_REPLAY_JOURNAL), VEXL_SUCCESS);
        EXPECT_EQ(static_cast<HfsVolume*>(m.Volume())->ReadOnlyReason(), nullptr);
        const std::uint64_t sectors = TotalSectors(m);
        EXPECT_TRUE(sectors == 64 * kMiB / 512 || sectors == 32 * kMiB / 512) << sectors;
        if (shrunk) EXPECT_EQ(sectors, 32 * kMiB / 512) << "the old size came back";
        shrunk = sectors == 32 * kMiB / 512;
        EXPECT_EQ(TreeOf(m), before);
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
        EXPECT_EQ(hfscheck::Check(cut.Bytes()), "");
    }
    EXPECT_TRUE(shrunk);
}

}  // namespace
