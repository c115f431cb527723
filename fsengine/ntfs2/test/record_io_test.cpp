// FILE records moved between the driver and the device: a record read back right after its write,
// and $MFT growth and the mount's census, which move many records in one transfer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OnDisk.h"
#include "shell_kit.h"

using namespace Vexl;

namespace {

using ntfskit::FormattedNtfs;
using ntfskit::MountedNtfs;

// A byte of a record that nothing reads: past the end marker, inside the record.
std::uint32_t SpareByte(NtfsVolume* v) { return v->RecordSize() - 16; }

std::vector<std::uint8_t> ReadRecord(NtfsVolume* v, std::uint32_t n) {
    std::vector<std::uint8_t> b(v->RecordSize());
    EXPECT_EQ(v->IoMftRecord(n, b.data(), false), VEXL_SUCCESS);
    return b;
}

struct FreshFile : FormattedNtfs {
    FreshFile() {
        EXPECT_EQ(status, VEXL_SUCCESS);
        EXPECT_EQ(WriteFile("/f", "data"), VEXL_SUCCESS);
        record = Record("/f");
        EXPECT_GE(record, 16u);
    }
    std::uint32_t record = 0;
};

// How the disk's copy of the record is changed behind the record just written.
enum class Behind { kRawWrite, kOtherRecord };

class RecordReadBack : public ::testing::TestWithParam<Behind> {};

// Once another write reached the device, a read goes to the disk, never to the copy of the last
// record written.
TEST_P(RecordReadBack, ReadsWhatTheDiskHoldsAfterAnotherWrite) {
    FreshFile m;
    NtfsVolume* v = m.Ntfs();
    std::vector<std::uint8_t> b = ReadRecord(v, m.record);
    b[SpareByte(v)] = 0x5A;
    ASSERT_EQ(v->IoMftRecord(m.record, b.data(), true), VEXL_SUCCESS);
    EXPECT_EQ(ReadRecord(v, m.record), b);  // what was written
    std::vector<std::uint8_t> changed = b;
    changed[SpareByte(v)] = 0xA5;
    if (GetParam() == Behind::kOtherRecord) {
        // another record written first: the copy kept is that one's
        std::vector<std::uint8_t> other = ReadRecord(v, 0);
        ASSERT_EQ(v->IoMftRecord(0, other.data(), true), VEXL_SUCCESS);
    }
    // this record's bytes changed on the device by a write that is not a record write
    std::vector<std::uint8_t> raw = changed;
    ASSERT_EQ(ApplyFixups(raw.data(), v->RecordSize()), FixupResult::kOk);
    std::uint32_t done = 0;
    ASSERT_EQ(v->MftData()->WriteRaw(std::uint64_t(m.record) * v->RecordSize(), raw.data(), v->RecordSize(), &done),
              VEXL_SUCCESS);
    EXPECT_EQ(ReadRecord(v, m.record)[SpareByte(v)], 0xA5);
}

INSTANTIATE_TEST_SUITE_P(Paths, RecordReadBack, ::testing::Values(Behind::kRawWrite, Behind::kOtherRecord),
                         [](const auto& info) { return info.param == Behind::kRawWrite ? "RawWrite" : "OtherRecord"; });

// A write that the volume holds back never reached the disk: a read finds the disk's bytes.
TEST(RecordReadBackSuppressed, ReadsTheDiskNotTheHeldBackWrite) {
    FreshFile m;
    NtfsVolume* v = m.Ntfs();
    const std::vector<std::uint8_t> before = ReadRecord(v, m.record);
    std::vector<std::uint8_t> b = before;
    b[SpareByte(v)] ^= 0xFF;
    v->SuppressWrites(true);
    ASSERT_EQ(v->IoMftRecord(m.record, b.data(), true), VEXL_SUCCESS);
    v->SuppressWrites(false);
    EXPECT_EQ(ReadRecord(v, m.record), before);
}

// Enough files to grow $MFT many times: the records it formats in batches read as free records,
// the volume mounts writable again (the census reads them in batches) and every file reads back.
TEST(MftGrowth, BatchedRecordsMountAndReadBack) {
    vexlkit::MemoryDevice dev(std::uint64_t(32) << 20);
    ASSERT_EQ(ntfskit::FormatOurs(dev, "Grow"), VEXL_SUCCESS);
    constexpr int kFiles = 700;
    std::uint32_t records = 0;
    {
        MountedNtfs m(dev);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        const std::uint32_t before = m.Ntfs()->RecordCount();
        ASSERT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
        for (int i = 0; i < kFiles; ++i)
            ASSERT_EQ(m.WriteFile("/d/f" + std::to_string(i), std::to_string(i)), VEXL_SUCCESS) << i;
        records = m.Ntfs()->RecordCount();
        ASSERT_GT(records, before + 512);
        // the last records formatted are free and sound
        NtfsVolume* v = m.Ntfs();
        for (std::uint32_t n = records - 70; n < records; ++n) {
            if (!v->IsMftRecordFree(n)) continue;
            std::vector<std::uint8_t> b = ReadRecord(v, n);
            EXPECT_EQ(LoadLe32(b.data()), rec::kMagic) << n;
            EXPECT_EQ(LoadLe16(b.data() + rec::kFlags) & rec::kInUse, 0) << n;
        }
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    MountedNtfs again(dev);
    ASSERT_EQ(again.status, VEXL_SUCCESS);
    EXPECT_TRUE(again.Ntfs()->CanWrite());
    EXPECT_EQ(again.Ntfs()->RecordCount(), records);
    for (int i = 0; i < kFiles; i += 37) EXPECT_EQ(again.Get("/d/f" + std::to_string(i)), std::to_string(i)) << i;
    EXPECT_EQ(again.WriteFile("/d/last", "x"), VEXL_SUCCESS);
}

}  // namespace
