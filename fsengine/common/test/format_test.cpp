// The format entry, cluster-size ranges and the surface scan.
#include <gtest/gtest.h>

#include <vector>

#include "vexl/Format.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Kit.h"

namespace {

using vexlkit::MemoryDevice;

// Copies a bad-sector list into a vector. The list ends at a record whose count is 0, and a null
// list counts as empty, which is how a scan without findings leaves it.
std::vector<BadSectorRecord> Records(const BadSectorRecord* list) {
    std::vector<BadSectorRecord> out;
    for (; list != nullptr && list->count != 0; ++list) out.push_back(*list);
    return out;
}

struct ScanCase {
    std::uint64_t sectors;
    std::vector<std::uint64_t> bad;
    // Runs as pairs of first sector and length, in ascending order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
};

// Sectors 511 and 512 lie on both sides of a chunk boundary, yet must come back as the single run
// {511, 2}. Sectors 5 and 7 must stay two runs, because 6 is good.
TEST(ScanBadSectors, CollectsRunsOfBadSectors) {
    const ScanCase cases[] = {
        {1000, {}, {}},
        {1000, {5, 6, 7}, {{5, 3}}},
        {1000, {5, 7}, {{5, 1}, {7, 1}}},
        {1000, {0, 511, 512, 999}, {{0, 1}, {511, 2}, {999, 1}}},
        {1, {0}, {{0, 1}}},
    };
    for (const auto& c : cases) {
        vexlkit::CheckedMemory mem;
        MemoryDevice dev(c.sectors * 512);
        for (auto s : c.bad) dev.AddBadSectors(s, 1);
        // A block size other than the 512-byte sector, so that the check after the scan can tell
        // whether the device got its old value back.
        dev.SetBlockSize(4096);
        BadSectorRecord* list = nullptr;
        const std::uint64_t first = 0;
        ASSERT_EQ(ScanBadSectors(&first, &c.sectors, &dev, &mem, nullptr, &list), VEXL_SUCCESS);
        auto got = Records(list);
        // Stops on a length mismatch, since the loop below indexes both lists by the same number.
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, c.expected[i].first);
            EXPECT_EQ(got[i].count, c.expected[i].second);
        }
        EXPECT_EQ(dev.GetBlockSize(), 4096u);  // restored
        // The caller owns the finished list and gives it back to the same memory object that the
        // scan allocated from.
        mem.Free(list);
        EXPECT_TRUE(mem.AllFreed());
    }
}

// 1000 sectors are verified as 512 and then 488. Progress is set and cancellation asked before
// each chunk, so the last value reported is 512 and not 1000.
TEST(ScanBadSectors, ChunksOf512AndProgress) {
    vexlkit::CheckedMemory mem;
    vexlkit::RecordingProgress progress;
    MemoryDevice dev(1000 * 512);
    BadSectorRecord* list = nullptr;
    const std::uint64_t first = 0;
    const std::uint64_t count = 1000;
    ASSERT_EQ(ScanBadSectors(&first, &count, &dev, &mem, &progress, &list), VEXL_SUCCESS);
    EXPECT_EQ(list, nullptr);  // nothing bad: the list stays as it was
    ASSERT_EQ(dev.Verifies().size(), 2u);
    EXPECT_EQ(dev.Verifies()[0], (std::pair<std::uint64_t, std::uint32_t>(0, 512)));
    EXPECT_EQ(dev.Verifies()[1], (std::pair<std::uint64_t, std::uint32_t>(512, 488)));
    EXPECT_EQ(progress.Events(), (std::vector<std::string>{"SetTotal:1000", "SetDone:0", "IsCancelled:0",
                                                           "SetDone:512", "IsCancelled:0"}));
}

// A failed range is halved and both halves are verified. For sector 300, 0-255 passes and 256-511
// fails, then 256-383 fails and 384-511 passes, and so on down to one sector. As 512 is 2 to the
// 9th, that makes 1 + 2 * 9 = 19 calls.
TEST(ScanBadSectors, OneBadSectorCostsAboutNineMoreVerifies) {
    vexlkit::CheckedMemory mem;
    MemoryDevice dev(512 * 512);
    dev.AddBadSectors(300, 1);
    BadSectorRecord* list = nullptr;
    const std::uint64_t first = 0;
    const std::uint64_t count = 512;
    ASSERT_EQ(ScanBadSectors(&first, &count, &dev, &mem, nullptr, &list), VEXL_SUCCESS);
    EXPECT_EQ(dev.Verifies().size(), 19u);  // the chunk, then two halves at each of 9 levels
    mem.Free(list);
}

// Cancelling discards the whole result, including a list from an earlier scan: the call takes
// ownership of what list points to and sets the pointer to null. A caller must not keep its own
// copy of that pointer.
TEST(ScanBadSectors, CancelledBeforeTheFirstVerify) {
    vexlkit::CheckedMemory mem;
    vexlkit::RecordingProgress progress;
    progress.CancelNow();
    MemoryDevice dev(1000 * 512);
    auto* earlier = static_cast<BadSectorRecord*>(mem.Alloc(2 * sizeof(BadSectorRecord)));
    earlier[0] = {3, 1};
    // The record with count 0 ends the list; a list handed in needs it just as a returned one
    // does.
    earlier[1] = {0, 0};
    BadSectorRecord* list = earlier;
    const std::uint64_t first = 0;
    const std::uint64_t count = 1000;
    EXPECT_EQ(ScanBadSectors(&first, &count, &dev, &mem, &progress, &list), VEXL_ERR_CANCELLED);
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(dev.Verifies().empty());
    EXPECT_TRUE(mem.AllFreed());  // the list handed in was freed too
}

// A scan of sectors 1024 to 2047 appends its run to the list it is given, and the earlier record
// {10, 4} stays in front. Sector numbers in the list count from the start of the device, not from
// first, so the new run begins at 1500.
TEST(ScanBadSectors, ExtendsAnEarlierListAndFailsCleanlyWithoutMemory) {
    vexlkit::CheckedMemory mem;
    MemoryDevice dev(2048 * 512);
    dev.AddBadSectors(1500, 2);
    auto* earlier = static_cast<BadSectorRecord*>(mem.Alloc(2 * sizeof(BadSectorRecord)));
    earlier[0] = {10, 4};
    earlier[1] = {0, 0};
    BadSectorRecord* list = earlier;
    const std::uint64_t first = 1024;
    const std::uint64_t count = 1024;
    // The array behind earlier may be replaced while the list grows, so from here on just list is
    // used.
    ASSERT_EQ(ScanBadSectors(&first, &count, &dev, &mem, nullptr, &list), VEXL_SUCCESS);
    auto got = Records(list);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, 10u);
    EXPECT_EQ(got[1].first, 1500u);
    EXPECT_EQ(got[1].count, 2u);
    mem.Free(list);

    // The second half repeats the scan with allocation failing. The bad run then has nowhere to
    // go, and the call must report that instead of returning a list with sectors left out.
    list = nullptr;
    mem.FailFrom(1);
    EXPECT_EQ(ScanBadSectors(&first, &count, &dev, &mem, nullptr, &list), VEXL_ERR_NO_MEMORY);
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(mem.AllFreed());
}

// With each even sector bad, 4096 sectors give 2048 runs of length one. Growing the list by a
// fixed 16 records would take 128 allocations; multiplying its size keeps the count below 20.
TEST(ScanBadSectors, ScatteredDamageStaysLinear) {
    vexlkit::CheckedMemory mem;
    MemoryDevice dev(65536 * 512);
    for (std::uint64_t s = 0; s < 65536; s += 2) dev.AddBadSectors(s, 1);
    BadSectorRecord* list = nullptr;
    const std::uint64_t first = 0;
    const std::uint64_t count = 4096;
    ASSERT_EQ(ScanBadSectors(&first, &count, &dev, &mem, nullptr, &list), VEXL_SUCCESS);
    EXPECT_EQ(Records(list).size(), 2048u);
    EXPECT_LT(mem.Allocations(), 20u);  // the list grows geometrically
    mem.Free(list);
}

TEST(ScanBadSectors, BadArguments) {
    vexlkit::CheckedMemory mem;
    MemoryDevice dev(100 * 512);
    BadSectorRecord* list = nullptr;
    const std::uint64_t first = 0;
    const std::uint64_t count = 100;
    const std::uint64_t tooMany = 101;
    EXPECT_EQ(ScanBadSectors(&first, &count, nullptr, &mem, nullptr, &list), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(ScanBadSectors(&first, &count, &dev, nullptr, nullptr, &list), VEXL_ERR_INVALID_PARAMETER);
    // 101 sectors on a device of 100: the range must end within the device.
    EXPECT_EQ(ScanBadSectors(&first, &tooMany, &dev, &mem, nullptr, &list), VEXL_ERR_INVALID_PARAMETER);
    // The sum of first and count wraps here: the largest 64-bit value plus 100 is 99, which would
    // look like a valid end on 100 sectors. The range check has to hold without that sum.
    const std::uint64_t huge = ~0ull;
    EXPECT_EQ(ScanBadSectors(&huge, &count, &dev, &mem, nullptr, &list), VEXL_ERR_INVALID_PARAMETER);
    // An empty range on an empty device is no error, and the list stays null.
    MemoryDevice empty(0);
    const std::uint64_t zero = 0;
    EXPECT_EQ(ScanBadSectors(&zero, &zero, &empty, &mem, nullptr, &list), VEXL_SUCCESS);
    EXPECT_EQ(list, nullptr);
}

// A driver set of stubs: type 0x100 formats with clusters of 1 to 8 KiB, type 0x200 mounts only.
struct StubCall {
    int calls = 0;
    std::uint32_t type = 0;
    std::uint16_t sectorSize = 0;
    std::uint32_t clusterSize = 0;
    // A copy of the records, because the list itself is freed by the time the test looks at it.
    std::vector<BadSectorRecord> bad;
    // What StubFormat returns; a test sets it before formatting to follow an error back to the
    // caller.
    VexlStatus answer = VEXL_SUCCESS;
};
// Global because the driver table holds plain function pointers, which carry no context of their
// own. The fixture resets it before each of its tests.
StubCall g_stub;

// Records its arguments and touches no device, so a test can tell what the format entry passed on
// apart from what a real formatter would do.
VexlStatus StubFormat(std::uint32_t type, MemoryOps*, Vexl::CRWBlock*, StringOps*, TimeSource*, ProgressSink*,
                      std::uint16_t sectorSize, std::uint32_t clusterSize, NameType, const void*,
                      const BadSectorRecord* badSectors, const void*) noexcept {
    ++g_stub.calls;
    g_stub.type = type;
    g_stub.sectorSize = sectorSize;
    g_stub.clusterSize = clusterSize;
    g_stub.bad = Records(badSectors);
    return g_stub.answer;
}

// Reads sectors without a null check, so the caller has to refuse a null pointer first. A null
// range is allowed and asks just for yes or no. The minimum follows the sector size: 1024-byte
// sectors give 1024 to 8192.
bool StubRange(std::uint32_t type, const std::uint64_t* sectors, std::uint16_t sectorSize,
               ClusterSizeRange* range) noexcept {
    if (type != 0x100 || *sectors < 100) return false;
    if (range != nullptr) *range = {sectorSize, 8192, 4096};
    return true;
}

// Fills the table's volume-creating slot; the tests here look up and format but do not mount.
FsVolume* NoVolume(MemoryOps*, StringOps*, TimeSource*) noexcept { return nullptr; }

// Null format and range pointers mark a type that can be mounted but not formatted. The lookup
// still finds such a row, while formatting it is refused.
constexpr VexlDriverDescription kStubs[] = {
    {"formats", 0x100, 1, &NoVolume, &StubFormat, &StubRange},
    {"mounts", 0x200, 2, &NoVolume, nullptr, nullptr},
};
constexpr VexlDriverSet kStubSet = VexlDriverSetOf(kStubs);

class FormatWith : public ::testing::Test {
protected:
    // The fixture's members are new for each test, but the global record is not, so counts from an
    // earlier test would leak in without this.
    void SetUp() override { g_stub = StubCall{}; }
    // A nonzero skip leaves out the surface scan; the other arguments stay fixed so that a test
    // varies one thing at a time.
    VexlStatus Format(std::uint32_t type, std::uint32_t cluster, std::uint8_t skip, ProgressSink* p = nullptr) {
        return VexlFormatVolumeWith(&kStubSet, type, &mem, &strings, &dev, &clock, p, skip, 0, cluster,
                                    VEXL_NAME_8BIT, "L", nullptr);
    }
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    // 2048 sectors, well above the 100 that StubRange asks for, so size does not cause a refusal
    // by accident.
    MemoryDevice dev{2048 * 512};
};

TEST_F(FormatWith, RangesComeFromTheDescriptionOfTheType) {
    const std::uint64_t sectors = 2048;
    const std::uint64_t few = 10;
    ClusterSizeRange r{};
    ASSERT_TRUE(GetClusterSizeRangeWith(&kStubSet, 0x100, &sectors, 1024, &r));
    EXPECT_EQ(r.minimum, 1024u);
    EXPECT_EQ(r.maximum, 8192u);
    EXPECT_EQ(r.defaultSize, 4096u);
    EXPECT_TRUE(GetClusterSizeRangeWith(&kStubSet, 0x100, &sectors, 512, nullptr));
    EXPECT_FALSE(GetClusterSizeRangeWith(&kStubSet, 0x100, &few, 512, &r));     // the rule says no
    EXPECT_FALSE(GetClusterSizeRangeWith(&kStubSet, 0x200, &sectors, 512, &r));  // no formatter
    EXPECT_FALSE(GetClusterSizeRangeWith(&kStubSet, 0x400, &sectors, 512, &r));  // not in the set
    // Has to be caught before the driver's rule runs, as StubRange would read through the null
    // pointer.
    EXPECT_FALSE(GetClusterSizeRangeWith(&kStubSet, 0x100, nullptr, 512, &r));
    EXPECT_FALSE(GetClusterSizeRangeWith(nullptr, 0x100, &sectors, 512, &r));
    // The lookup returns the row in the caller's table, not a copy, so the table must outlive the
    // result.
    EXPECT_EQ(VexlFindDriver(&kStubSet, 0x200), &kStubs[1]);
    EXPECT_EQ(VexlFindDriver(&kStubSet, 0x300), nullptr);
    EXPECT_EQ(VexlFindDriver(nullptr, 0x100), nullptr);
}

TEST_F(FormatWith, HandsTheTypeAndTheScanToItsFormatter) {
    dev.AddBadSectors(7, 2);
    vexlkit::RecordingProgress progress;
    progress.SetVerbose(false);
    // A failing answer shows two things at once: the status is passed through unchanged, and the
    // progress end and the freeing of the list happen on the error path too.
    g_stub.answer = VEXL_ERR_CORRUPT;
    EXPECT_EQ(Format(0x100, 2048, 0, &progress), VEXL_ERR_CORRUPT);  // the formatter's answer
    ASSERT_EQ(g_stub.calls, 1);
    EXPECT_EQ(g_stub.type, 0x100u);
    EXPECT_EQ(g_stub.sectorSize, 512u);
    EXPECT_EQ(g_stub.clusterSize, 2048u);
    ASSERT_EQ(g_stub.bad.size(), 1u);
    EXPECT_EQ(g_stub.bad[0].first, 7u);
    EXPECT_EQ(g_stub.bad[0].count, 2u);
    EXPECT_EQ(progress.Messages(0), (std::vector<std::string>{"Verifying Volume...", "Formatting Volume..."}));
    EXPECT_EQ(progress.Events().back(), "End");
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();  // the bad-sector list was freed
}

TEST_F(FormatWith, RefusesWhatTheSetCannotFormat) {
    const struct {
        std::uint32_t type;
        std::uint32_t cluster;
    } cases[] = {
        {0x100, 256},    // below the range
        {0x100, 16384},  // above it
        {0x200, 512},    // no formatter
        {0x400, 512},    // no driver
        {0, 512},
    };
    // Skip is 0 here, so a scan would run if the request were accepted. No verify and no formatter
    // call afterwards means the type and the cluster size are checked before the device is read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(Format(c.type, c.cluster, 0), VEXL_ERR_INVALID_PARAMETER);
    }
    EXPECT_EQ(VexlFormatVolumeWith(nullptr, 0x100, &mem, &strings, &dev, &clock, nullptr, 1, 0, 512, VEXL_NAME_8BIT,
                                   "L", nullptr),
              VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(g_stub.calls, 0);
    EXPECT_TRUE(dev.Verifies().empty());
    // Both ends are inclusive: 8192 is the fixed maximum, and 512 is the sector size that
    // StubRange gives as minimum.
    EXPECT_EQ(Format(0x100, 8192, 1), VEXL_SUCCESS);  // the edges are in the range
    EXPECT_EQ(Format(0x100, 512, 1), VEXL_SUCCESS);
    EXPECT_EQ(g_stub.calls, 2);
    EXPECT_TRUE(dev.Verifies().empty());  // skip-verify
}

TEST(BytesToGbParts, WholeGigabytesAndHundredths) {
    struct Case {
        std::uint64_t bytes;
        std::uint32_t gb;
        std::uint32_t hundredths;
    };
    // The fraction is rounded to hundredths without carrying into the whole part. 1 GiB less 1024
    // bytes is 0.999999 GiB, which would round to 100 hundredths; it stays 0 and 99. 256 MiB over
    // 10 GiB gives 25.
    const Case cases[] = {
        {0, 0, 0},
        {3ull << 29, 1, 50},                 // 1.5 GiB
        {(1ull << 30) - 1024, 0, 99},        // rounds to 100, held at 99
        {1ull << 30, 1, 0},
        {(10ull << 30) + (1ull << 28), 10, 25},
        {1ull << 40, 1024, 0},
    };
    for (const auto& c : cases) {
        // A starting value that no case expects, so a call that leaves the output unwritten shows
        // up, even where the answer is 0.
        std::uint32_t h = 1234;
        EXPECT_EQ(BytesToGbParts(&c.bytes, &h), c.gb) << c.bytes;
        EXPECT_EQ(h, c.hundredths) << c.bytes;
    }
}

}  // namespace
