// The NTFS formatter on in-memory devices: cluster-size ranges, geometry and layout, the boot
// record, cancellation and failures at every step, and our own mount of the result.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vexl/BootCode.h"
#include "vexl/Format.h"
#include "vexl/driver/Names.h"
#include "NtFormat.h"
#include "Ntfs.h"
#include "shell_kit.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"

using namespace Vexl;

namespace {

// A device of any size that keeps nothing: enough for the layout, which writes nothing.
class SizeOnlyDevice : public Vexl::CRWBlock {
public:
    // Blocks start out as large as sectors, so until SetBlockSize is called GetSizeInBlocks
    // answers the sector count.
    SizeOnlyDevice(std::uint64_t bytes, std::uint32_t sector) : bytes_(bytes), sector_(sector), block_(sector) {}
    // A layout that tried to read the device would fail with this status, so a successful Layout
    // also shows that nothing on the device was needed.
    VexlStatus Read(const std::uint64_t*, void*, std::uint32_t) noexcept override { return VEXL_ERR_READ_FAILED; }
    VexlStatus Write(const std::uint64_t*, const void*, std::uint32_t) noexcept override {
        // Write reports success and merely counts, so a test that expects a refusal checks this
        // counter as well as the status.
        ++writes;
        return VEXL_SUCCESS;
    }
    std::uint32_t GetBlockSize() noexcept override { return block_; }
    void SetBlockSize(std::uint32_t b) noexcept override { block_ = b; }
    // Counted in the current block size and rounded down; the block size must not be 0.
    std::uint64_t GetSizeInBlocks() noexcept override { return bytes_ / block_; }
    VexlStatus Flush() noexcept override { return VEXL_SUCCESS; }
    bool IsReadOnly() noexcept override { return false; }
    std::uint32_t GetSectorSize() noexcept override { return sector_; }
    std::uint32_t Verify(const std::uint64_t*, std::uint32_t) noexcept override { return 0; }
    std::uint64_t writes = 0;

private:
    std::uint64_t bytes_;
    std::uint32_t sector_, block_;
};

// The destructor body runs while the members are still alive and turns a leak into a test failure.
// Whatever was allocated from memory must therefore be released before a Services object goes out
// of scope, which is why the tests that create a volume by hand delete it as their last step.
struct Services {
    vexlkit::CheckedMemory memory;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    ~Services() { EXPECT_TRUE(memory.AllFreed()) << memory.Report(); }
};

// Builds the options block by byte offset: hidden sectors at 0 (32 bits), 63 at 4 and 255 at 6 (16
// bits each), media at 8, the compression flag at 9 and the variant at 12 (32 bits). Bytes 10 and
// 11 stay 0. The boot record test finds the same values again at 0x18, 0x1A, 0x1C and 0x15.
std::vector<std::uint8_t> Options(std::uint32_t variant, std::uint8_t media = 0xF8, std::uint32_t hidden = 0,
                                  bool compress = false) {
    std::vector<std::uint8_t> o(kNtfsFormatOptionsSize, 0);
    StoreLe32(o.data(), hidden);
    StoreLe16(o.data() + 4, 63);
    StoreLe16(o.data() + 6, 255);
    o[8] = media;
    o[9] = compress ? 1 : 0;
    StoreLe32(o.data() + 12, variant);
    return o;
}

// Set up and lay out a formatter volume (nothing written).
struct Layout {
    // Declared first because volume is built from pointers to its members, and destroyed last so
    // that its leak check runs after the volume is gone.
    Services svc;
    SizeOnlyDevice device;
    NtfsFormatVolume* volume;
    VexlStatus status;
    // Runs the two formatter steps that come before writing. A failure is kept in status instead
    // of being asserted here, so tests can also expect a refusal.
    Layout(std::uint64_t bytes, std::uint32_t sector, std::uint32_t cluster, const BadSectorRecord* bad = nullptr,
           const void* options = nullptr)
        : device(bytes, sector), volume(new (&svc.memory) NtfsFormatVolume(&svc.memory, &svc.strings, &svc.clock)) {
        status = volume->SetupGeometry(&device, sector, cluster, bad, options);
        // The system files need a finished geometry, so a refused geometry keeps its own status
        // and this step is skipped.
        if (status == VEXL_SUCCESS) status = volume->CreateSystemFiles(nullptr, 32, nullptr, 0, options);
    }
    ~Layout() { delete volume; }
};

// Recognises a boot sector by the OEM name at byte 3 and the 55 AA signature in its last two
// bytes. The size test comes first, so an offset too near the end answers false instead of reading
// past the buffer.
bool IsNtfsBoot(const std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
    return bytes.size() >= offset + 512 && std::memcmp(bytes.data() + offset + 3, "NTFS    ", 8) == 0 &&
           bytes[offset + 510] == 0x55 && bytes[offset + 511] == 0xAA;
}

// Calls FormatNtfs directly with an 8-bit label; tests of the size range and the surface scan go
// through VexlFormatVolume instead.
VexlStatus Format(Services& svc, Vexl::CRWBlock* device, ProgressSink* progress, std::uint32_t cluster,
                  const char* label = nullptr, const BadSectorRecord* bad = nullptr, const void* options = nullptr) {
    return FormatNtfs(&svc.memory, device, &svc.strings, &svc.clock, progress, 0, cluster, VEXL_NAME_8BIT, label, bad,
                      options);
}

// The rows sit on both sides of each step. 40960 sectors is the smallest volume, and the default
// doubles at 0x100000, 0x200000 and 0x400000 sectors. The minimum is at least a sector and large
// enough to keep the cluster count below 2^32: for 2^36 sectors of 512 bytes, 8 KiB clusters would
// give exactly 2^32, so the minimum is 16 KiB, and the default is raised to match.
TEST(NtfsFormatRange, AnswersTheRangeOfTheDeviceSize) {
    struct Row {
        std::uint64_t sectors;
        std::uint16_t sector;
        bool ok;
        std::uint32_t minimum, defaultSize;
    } rows[] = {
        {40959, 512, false, 0, 0},
        {40960, 512, true, 512, 512},
        {0xFFFFF, 512, true, 512, 512},
        {0x100000, 512, true, 512, 1024},
        {0x1FFFFF, 512, true, 512, 1024},
        {0x200000, 512, true, 512, 2048},
        {0x400000, 512, true, 512, 4096},
        {0x500000, 4096, true, 4096, 4096},
        {0x500000, 0x8000, true, 0x8000, 0x8000},
        {0x500000, 256, false, 0, 0},
        {1ull << 32, 512, true, 1024, 4096},          // 2 TiB of 512-byte sectors
        {1ull << 36, 512, true, 16384, 16384},        // 32 TiB
        {1ull << 40, 512, false, 0, 0},               // would need clusters above 64 KiB
        {(1ull << 32) + 5, 4096, true, 8192, 8192},
    };
    for (const Row& r : rows) {
        ClusterSizeRange range{};
        SCOPED_TRACE(testing::Message() << r.sectors << " sectors of " << r.sector);
        ASSERT_EQ(GetClusterSizeRange(VEXL_FS_NTFS, &r.sectors, r.sector, &range), r.ok);
        // A refused size has no range to compare.
        if (!r.ok) continue;
        EXPECT_EQ(range.minimum, r.minimum);
        EXPECT_EQ(range.maximum, 0x10000u);
        EXPECT_EQ(range.defaultSize, r.defaultSize);
    }
}

// Both devices are refused by status and by an untouched write counter. The 2 TiB one has to be a
// SizeOnlyDevice, as it needs no storage behind its size.
TEST(NtfsFormatRange, TheEntryRefusesSizesOutsideTheRangeBeforeWriting) {
    Services svc;
    vexlkit::MemoryDevice small(1 << 20);  // 1 MiB: below the smallest NTFS volume
    EXPECT_EQ(VexlFormatVolume(VEXL_FS_NTFS, &svc.memory, &svc.strings, &small, &svc.clock, nullptr, 1, 0, 512,
                               VEXL_NAME_8BIT, nullptr, nullptr),
              VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(small.Writes(), 0u);
    // 2 TiB of 512-byte sectors: 512-byte clusters would give 2^32 clusters.
    SizeOnlyDevice huge(2ull << 40, 512);
    EXPECT_EQ(VexlFormatVolume(VEXL_FS_NTFS, &svc.memory, &svc.strings, &huge, &svc.clock, nullptr, 1, 0, 512,
                               VEXL_NAME_8BIT, nullptr, nullptr),
              VEXL_ERR_INVALID_PARAMETER);
    // 0x20000 is 128 KiB, above the 64 KiB maximum, so the same device is now refused from the
    // other end of the range.
    EXPECT_EQ(VexlFormatVolume(VEXL_FS_NTFS, &svc.memory, &svc.strings, &huge, &svc.clock, nullptr, 1, 0, 0x20000,
                               VEXL_NAME_8BIT, nullptr, nullptr),
              VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(huge.writes, 0u);
}

// The device has 2097152 sectors. One is left out for the backup boot sector, and 2097151 / 8
// rounds down to 262143 clusters. $Boot takes clusters 0 and 1, the MFT bitmap cluster 2, and the
// MFT 3 to 10.
TEST(NtfsFormatLayout, OneGibibyteWithFourKibibyteClusters) {
    Layout l(1ull << 30, 512, 4096);
    ASSERT_EQ(l.status, VEXL_SUCCESS);
    NtfsFormatVolume& v = *l.volume;
    EXPECT_EQ(v.TotalSectors(), 2097151u);
    EXPECT_EQ(v.TotalClusters(), 262143u);
    EXPECT_EQ(v.Stream(7).lcn, 0u);
    EXPECT_EQ(v.Stream(7).clusters, 2u);
    EXPECT_EQ(v.Stream(NtfsFormatVolume::kMftBitmapStream).lcn, 2u);
    EXPECT_EQ(v.Stream(0).lcn, 3u);
    EXPECT_EQ(v.Stream(0).clusters, 8u);  // 32 records
    // The mirror goes to the middle, 262143 / 2 = 131071, and the log file follows directly behind
    // its single cluster.
    EXPECT_EQ(v.Stream(1).lcn, 131071u);
    EXPECT_EQ(v.Stream(2).lcn, 131072u);
    EXPECT_EQ(v.Stream(2).size, 4u << 20);  // 1 GiB / 128 = 8 MiB, cut to 4 MiB
    // Three quarters of the way in, with the quarter rounded down first: 262143 / 4 = 65535, times
    // 3 is 196605.
    EXPECT_EQ(v.Stream(NtfsFormatVolume::kRootIndexStream).lcn, 196605u);
    EXPECT_EQ(v.MirroredRecords(), 4u);
    // Clusters past the end up to a multiple of 64 count as used.
    EXPECT_TRUE(v.UsedClusters().Contains(262143));
    EXPECT_TRUE(v.UsedClusters().Contains(262143 + 0));
    // Lies in the gap between the MFT, which ends at cluster 10, and the mirror at 131071, so it
    // must be free.
    EXPECT_FALSE(v.UsedClusters().Contains(100000));
}

// The size is the volume divided by 128, held between 2 and 4 MiB and rounded up to 64 KiB. For
// 300 MiB that is 2400 KiB, or 37.5 units of 64 KiB, which becomes 38 units: 2432 KiB or 0x260000.
TEST(NtfsFormatLayout, LogFileSizeFollowsTheVolume) {
    struct Row {
        std::uint64_t bytes;
        std::uint32_t cluster;
        std::uint64_t log;
    } rows[] = {
        {2ull << 30, 4096, 4u << 20},      // 16 MiB computed, cut to 4 MiB
        {200ull << 20, 4096, 2u << 20},    // 1600 KiB raised to 2 MiB
        {384ull << 20, 65536, 3u << 20},   // 3 MiB: already whole 64 KiB clusters
        {300ull << 20, 4096, 0x260000},    // 2.34 MiB rounded up to 64 KiB
        {4ull << 40, 4096, 4u << 20},      // sector count above 32 bits
    };
    for (const Row& r : rows) {
        Layout l(r.bytes, 512, r.cluster);
        ASSERT_EQ(l.status, VEXL_SUCCESS) << r.bytes;
        EXPECT_EQ(l.volume->LogFileSize(nullptr), r.log) << r.bytes;
    }
}

TEST(NtfsFormatLayout, LargeClustersAndLargeSectors) {
    {
        Layout l(256ull << 20, 512, 65536);
        ASSERT_EQ(l.status, VEXL_SUCCESS);
        // The MFT fills whole clusters: one 64 KiB cluster holds 64 records of 1 KiB, and the
        // mirror's one cluster holds as many.
        EXPECT_EQ(l.volume->MftRecords(), 64u);
        EXPECT_EQ(l.volume->MirroredRecords(), 64u);
        EXPECT_EQ(l.volume->Stream(7).clusters, 1u);
        // A positive byte here counts clusters, while a negative one, -n, means 2^n bytes. The
        // second form is needed when a record or index block is smaller than a cluster.
        EXPECT_EQ(l.volume->BootImage()[0x40], 0xF6);  // 1 KiB records: -10
        EXPECT_EQ(l.volume->BootImage()[0x44], 0xF4);  // 4 KiB index blocks: -12
    }
    {
        Layout l(256ull << 20, 4096, 4096);
        ASSERT_EQ(l.status, VEXL_SUCCESS);
        EXPECT_EQ(l.volume->RecordSize(), 4096u);
        // With 4096-byte sectors the record grows to 4 KiB and fills exactly one cluster, so the
        // byte switches to the positive form.
        EXPECT_EQ(l.volume->BootImage()[0x40], 1);
        EXPECT_EQ(l.volume->BootImage()[0x44], 1);
        EXPECT_EQ(LoadLe16(l.volume->BootImage() + 0x0B), 4096);
        // The update sequence still protects 512-byte pieces, whatever the sector size: 4096 / 512
        // = 8 saved words plus the sequence number itself.
        EXPECT_EQ(LoadLe16(l.volume->Record(0) + rec::kUsaCount), 9);
    }
    {
        Layout l(256ull << 20, 512, 4096);
        ASSERT_EQ(l.status, VEXL_SUCCESS);
        // The two fields choose their form separately: a 1 KiB record is smaller than the 4 KiB
        // cluster, while a 4 KiB index block equals it.
        EXPECT_EQ(l.volume->BootImage()[0x40], 0xF6);
        EXPECT_EQ(l.volume->BootImage()[0x44], 1);
    }
    // A cluster below the sector size is raised to it; above 64 KiB it is refused.
    Layout raised(256ull << 20, 4096, 512);
    EXPECT_EQ(raised.status, VEXL_SUCCESS);
    EXPECT_EQ(raised.volume->ClusterSize(), 4096u);
    Layout refused(256ull << 20, 512, 0x20000);
    EXPECT_EQ(refused.status, VEXL_ERR_INVALID_PARAMETER);
    // 3072 is a whole number of sectors (6) but not a power of two.
    Layout odd(256ull << 20, 512, 3072);
    EXPECT_EQ(odd.status, VEXL_ERR_INVALID_PARAMETER);
}

// Runs over both variants because the boot code and the loader depend on them. The values from
// Options must arrive in the boot record's parameter fields, with the boot code directly behind
// them at 0x54.
TEST(NtfsFormatBoot, ImageAndBootFileOfEachVariant) {
    for (std::uint32_t variant : {5u, 6u}) {
        auto options = Options(variant, 0xF0, 2048);
        Layout l(64ull << 20, 512, 65536, nullptr, options.data());
        ASSERT_EQ(l.status, VEXL_SUCCESS);
        const std::uint8_t* b = l.volume->BootImage();
        EXPECT_EQ(std::memcmp(b, "\xEB\x52\x90NTFS    ", 11), 0);
        // Sectors per cluster: 65536 / 512.
        EXPECT_EQ(b[0x0D], 128);
        EXPECT_EQ(b[0x15], 0xF0);
        EXPECT_EQ(LoadLe16(b + 0x18), 63);
        EXPECT_EQ(LoadLe16(b + 0x1A), 255);
        EXPECT_EQ(LoadLe32(b + 0x1C), 2048u);
        EXPECT_EQ(b[0x24], 0x80);
        EXPECT_EQ(b[0x26], 0x80);
        // 131071: the device's sector count less the backup boot sector.
        EXPECT_EQ(LoadLe64(b + 0x28), (64ull << 20) / 512 - 1);
        const auto code = bootcode::NtfsBootCode(variant);
        EXPECT_EQ(std::memcmp(b + 0x54, code.data(), code.size()), 0);
        EXPECT_EQ(b[0x1FE], 0x55);
        EXPECT_EQ(b[0x1FF], 0xAA);

        // A null buffer asks for the size alone; the second call then fills a buffer of that size.
        // The third argument is the cluster size as a power of two.
        std::vector<std::uint8_t> boot(NtfsBuildBootFile(nullptr, b, 16, variant));
        ASSERT_EQ(boot.size(), 65536u);  // one 64 KiB cluster
        NtfsBuildBootFile(boot.data(), b, 16, variant);
        const auto loader = bootcode::NtfsLoader(variant);
        EXPECT_EQ(std::memcmp(boot.data() + 512, loader.data(), loader.size()), 0);
        // The tail ends at the last byte of the file as padded to whole clusters, not at the 8 KiB
        // mark.
        EXPECT_EQ(std::memcmp(boot.data() + boot.size() - 59, bootcode::kNtfsBootTail.data(), 59), 0);
        // The file is 8 KiB rounded up to whole clusters, so clusters of 512 bytes and of 4 KiB
        // both leave it at 8192.
        EXPECT_EQ(NtfsBuildBootFile(nullptr, b, 9, variant), 8192u);
        EXPECT_EQ(NtfsBuildBootFile(nullptr, b, 12, variant), 8192u);
    }
}

// MakeSerial(0) takes its seed from the clock, and the expected value comes from passing that seed
// in directly. The comparisons also need equal seeds to give equal serials on one object, whatever
// calls came before.
TEST(NtfsFormatBoot, SerialFromTheClockNeverZero) {
    Services svc;
    svc.clock.SetNow(0);
    NtfsFormatVolume* v = new (&svc.memory) NtfsFormatVolume(&svc.memory, &svc.strings, &svc.clock);
    // A clock answering 0 starts from 0x11111111.
    EXPECT_EQ(v->MakeSerial(0), v->MakeSerial(0x11111111));
    EXPECT_NE(v->MakeSerial(0), 0u);
    svc.clock.SetNow(0x1234567800000000ull);  // low half 0: the high half seeds
    EXPECT_EQ(v->MakeSerial(0), v->MakeSerial(0x12345678));
    delete v;
}

TEST(NtfsFormatLayout, BadSectorsAreKeptOutOfTheLayout) {
    // Inside $Boot or past the volume: refused before anything is written.
    const BadSectorRecord inBoot[] = {{8, 1}, {0, 0}};
    // The device's last sector, 131071, is kept for the backup boot sector and so is outside the
    // volume's counted ones.
    const BadSectorRecord past[] = {{(64ull << 20) / 512 - 1, 1}, {0, 0}};
    for (const BadSectorRecord* bad : {inBoot, past}) {
        Services svc;
        SizeOnlyDevice device(64ull << 20, 512);
        EXPECT_EQ(Format(svc, &device, nullptr, 4096, nullptr, bad), VEXL_ERR_INVALID_PARAMETER);
        EXPECT_EQ(device.writes, 0u);
    }
    // Right where the MFT would go: the MFT moves past them.
    const BadSectorRecord mft[] = {{24, 3}, {30, 1}, {0, 0}};
    Layout l(1ull << 30, 512, 4096, mft);
    ASSERT_EQ(l.status, VEXL_SUCCESS);
    EXPECT_TRUE(l.volume->UsedClusters().Contains(3));
    EXPECT_EQ(l.volume->Stream(NtfsFormatVolume::kMftBitmapStream).lcn, 2u);
    EXPECT_EQ(l.volume->Stream(0).lcn, 4u);
}

// A formatted 24 MiB volume in memory, with its progress.
struct Formatted {
    // First member, so that it outlives the device and the progress and checks for leaks at the
    // very end.
    Services svc;
    // 49152 sectors of 512 bytes, above the smallest volume of 40960.
    vexlkit::MemoryDevice device{24ull << 20};
    vexlkit::RecordingProgress progress;
};

TEST(NtfsFormatWrite, BitmapCoversUsedClustersAndThePadding) {
    // 64 KiB clusters over 1000 clusters and the backup sector.
    Services svc;
    // The extra 512 bytes hold the backup boot sector; without them the last cluster would be lost
    // to it and 999 would remain.
    vexlkit::MemoryDevice device(1000ull * 65536 + 512);
    ASSERT_EQ(Format(svc, &device, nullptr, 65536), VEXL_SUCCESS);
    // Repeats the layout for the same sizes to learn where $Bitmap was put and which clusters
    // should be marked. This works because the layout follows from size, sector, cluster and
    // options, not from what the device holds.
    Layout l(1000ull * 65536 + 512, 512, 65536);
    ASSERT_EQ(l.status, VEXL_SUCCESS);
    ASSERT_EQ(l.volume->TotalClusters(), 1000u);
    const NtfsFormatStream& bm = l.volume->Stream(6);
    const std::uint8_t* bits = device.Bytes().data() + static_cast<std::size_t>(bm.lcn) * 65536;
    // 1000 bits are rounded up to a multiple of 64, which is 1024 bits or 128 bytes.
    EXPECT_EQ(bm.size, 128u);
    for (std::uint32_t c = 0; c < 1024; ++c) {
        const bool set = (bits[c / 8] >> (c % 8)) & 1;
        // Bits run from the lowest of each byte upwards. Those from 1000 to 1023 stand for no
        // cluster and must be set, so that they can't be handed out.
        EXPECT_EQ(set, c >= 1000 || l.volume->UsedClusters().Contains(c)) << c;
    }
    // The rest of the cluster behind the bitmap's 128 bytes must have been written as zeros.
    for (std::uint32_t i = 128; i < 65536; ++i) ASSERT_EQ(bits[i], 0) << i;
    // Both boot sectors, the backup in the sector after the volume's counted ones.
    EXPECT_TRUE(IsNtfsBoot(device.Bytes(), 0));
    EXPECT_TRUE(IsNtfsBoot(device.Bytes(), 1000ull * 65536));
    EXPECT_EQ(std::memcmp(device.Bytes().data(), device.Bytes().data() + 1000ull * 65536, 512), 0);
    EXPECT_EQ(LoadLe32(device.Bytes().data() + 0x50), BootChecksum(device.Bytes().data()));
}

TEST(NtfsFormatWrite, SurfaceScanFindingsReachTheBitmap) {
    Formatted f;
    f.device.AddBadSectors(40000, 3);  // cluster 5000 of 4 KiB
    ASSERT_EQ(VexlFormatVolume(VEXL_FS_NTFS, &f.svc.memory, &f.svc.strings, &f.device, &f.svc.clock, &f.progress, 0,
                               0, 4096, VEXL_NAME_8BIT, nullptr, nullptr),
              VEXL_SUCCESS);
    // This layout knows nothing of the bad sectors. It still finds $Bitmap, since cluster 5000 is
    // not where the formatter wants to put a file.
    Layout l(24ull << 20, 512, 4096);
    ASSERT_EQ(l.status, VEXL_SUCCESS);
    const std::uint8_t* bits = f.device.Bytes().data() + static_cast<std::size_t>(l.volume->Stream(6).lcn) * 4096;
    EXPECT_EQ(bits[5000 / 8] & (1 << (5000 % 8)), 1 << (5000 % 8));
    // The next byte, clusters 5008 to 5015, must be clear: the three bad sectors may cost no more
    // than their own cluster's neighbourhood.
    EXPECT_EQ(bits[5008 / 8], 0);
    // In the area of $Boot the volume cannot be made.
    Formatted boot;
    boot.device.AddBadSectors(3, 1);
    EXPECT_EQ(VexlFormatVolume(VEXL_FS_NTFS, &boot.svc.memory, &boot.svc.strings, &boot.device, &boot.svc.clock,
                               nullptr, 0, 0, 4096, VEXL_NAME_8BIT, nullptr, nullptr),
              VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(boot.device.Writes(), 0u);
}

// After a cancel the device must be in one of two states: byte for byte as before, or without a
// boot record at either end. A leftover backup would be enough to bring the older volume back.
TEST(NtfsFormatWrite, CancelInEveryPhaseLeavesNoVolume) {
    // Count the cancel checks of a whole format, then cancel at each of them.
    Formatted whole;
    ASSERT_EQ(Format(whole.svc, &whole.device, &whole.progress, 4096), VEXL_SUCCESS);
    const std::uint64_t checks = whole.progress.CancelChecks();
    // Keeps the loop below from passing with nothing to do if the formatter stopped asking for
    // cancellation.
    ASSERT_GE(checks, 6u);
    for (std::uint64_t n = 0; n < checks; ++n) {
        Formatted f;
        // An older volume on the device must not shine through either.
        ASSERT_EQ(Format(f.svc, &f.device, nullptr, 1024), VEXL_SUCCESS);
        const std::vector<std::uint8_t> old = f.device.Bytes();
        f.progress.CancelAfter(static_cast<std::int64_t>(n));
        const std::uint64_t before = f.device.Writes();
        EXPECT_EQ(Format(f.svc, &f.device, &f.progress, 4096), VEXL_ERR_CANCELLED) << n;
        if (f.device.Writes() == before) {
            EXPECT_EQ(f.device.Bytes(), old) << n;  // cancelled before the first write: untouched
            continue;
        }
        EXPECT_FALSE(IsNtfsBoot(f.device.Bytes(), 0)) << n;
        // The last sector of the device, where the backup boot sector goes.
        EXPECT_FALSE(IsNtfsBoot(f.device.Bytes(), (24ull << 20) - 512)) << n;
    }
    // The surface scan of the format entry can be cancelled too, before anything is written.
    Formatted scan;
    scan.progress.CancelNow();
    EXPECT_EQ(VexlFormatVolume(VEXL_FS_NTFS, &scan.svc.memory, &scan.svc.strings, &scan.device, &scan.svc.clock,
                               &scan.progress, 0, 0, 4096, VEXL_NAME_8BIT, nullptr, nullptr),
              VEXL_ERR_CANCELLED);
    EXPECT_EQ(scan.device.Writes(), 0u);
}

// Counts the writes of a complete format, then lets n of them pass and fails the next. The
// injected status must come back unchanged, and even when only the final write is lost sector 0
// may not hold a boot record.
TEST(NtfsFormatWrite, EveryWriteFailureFailsTheFormat) {
    Formatted whole;
    ASSERT_EQ(Format(whole.svc, &whole.device, nullptr, 4096), VEXL_SUCCESS);
    const std::uint64_t writes = whole.device.Writes();
    for (std::uint64_t n = 0; n < writes; ++n) {
        Formatted f;
        f.device.FailWritesAfter(n, VEXL_ERR_READ_FAILED);
        EXPECT_EQ(Format(f.svc, &f.device, nullptr, 4096), VEXL_ERR_READ_FAILED) << n;
        EXPECT_FALSE(IsNtfsBoot(f.device.Bytes(), 0)) << n;
    }
    Formatted readOnly;
    readOnly.device.SetReadOnly(true);
    EXPECT_EQ(Format(readOnly.svc, &readOnly.device, nullptr, 4096), VEXL_ERR_READ_ONLY);
    // The refusal has to come from asking IsReadOnly beforehand, not from trying a write and
    // having it rejected.
    EXPECT_EQ(readOnly.device.RefusedWrites(), 0u);
    Formatted flush;
    // All writes succeed here; the failing flush alone must fail the format.
    flush.device.SetFlushStatus(VEXL_ERR_READ_FAILED);
    EXPECT_EQ(Format(flush.svc, &flush.device, nullptr, 4096), VEXL_ERR_READ_FAILED);
}

// FailNth counts from 1, so the loop includes the last allocation. The label brings its own
// allocations into the count. Each round ends with the leak check of Services, so an error path
// must also release what it had already taken.
TEST(NtfsFormatWrite, EveryAllocationFailureIsNoMemory) {
    Formatted whole;
    ASSERT_EQ(Format(whole.svc, &whole.device, nullptr, 4096, "Label"), VEXL_SUCCESS);
    const std::uint64_t allocations = whole.svc.memory.Allocations();
    for (std::uint64_t n = 1; n <= allocations; ++n) {
        Formatted f;
        f.svc.memory.FailNth(n);
        const VexlStatus s = Format(f.svc, &f.device, nullptr, 4096, "Label");
        EXPECT_EQ(s, VEXL_ERR_NO_MEMORY) << n;
    }
}

TEST(NtfsFormatWrite, ProgressMessagesOfTheWritePhase) {
    for (std::uint32_t variant : {5u, 6u}) {
        Formatted f;
        auto options = Options(variant);
        ASSERT_EQ(Format(f.svc, &f.device, &f.progress, 4096, nullptr, nullptr, options.data()), VEXL_SUCCESS);
        const std::vector<std::string> results = f.progress.Messages(1);
        ASSERT_EQ(results.size(), 4u);
        EXPECT_EQ(results[0], "Creating file system structures");
        EXPECT_EQ(results[1], "Format complete");
        // 24 MiB is about 0.023 GiB. Of the four messages, the last is counted but its text is not
        // compared.
        EXPECT_EQ(results[2], "0.02 Gb total disk space");
        const std::vector<std::string> steps = f.progress.Messages(2);
        ASSERT_EQ(steps.size(), 2u);
        EXPECT_EQ(steps[0], variant == 6 ? "Creating $UpCase for use in Windows Vista\n"
                                         : "Creating $UpCase for use in Windows NT/2K/XP\n");
        EXPECT_EQ(steps[1], "Creating Bitmap");
        // The whole device in clusters, 24 MiB / 4096, one more than the 6143 the volume itself
        // counts.
        EXPECT_EQ(f.progress.GetTotal(), 6144u);
    }
}

// The attribute of a type in an in-memory record, or null.
const std::uint8_t* FindAttr(const std::uint8_t* r, std::uint32_t type) {
    // Steps from one attribute to the next by the length at offset 4 until the end marker. There
    // is no bounds check, so the record must be well formed; the first attribute of the type wins.
    for (std::uint32_t at = LoadLe16(r + rec::kFirstAttr); LoadLe32(r + at) != kAttrEnd; at += LoadLe32(r + at + 4))
        if (LoadLe32(r + at) == type) return r + at;
    return nullptr;
}

// Compression is requested for both sizes, but NTFS compresses with clusters up to 4 KiB. With 8
// KiB the request is dropped without an error, and both the attributes and the index root must
// agree on that.
TEST(NtfsFormatLayout, CompressedRootOnlyWithSmallClusters) {
    for (std::uint32_t cluster : {4096u, 8192u}) {
        auto options = Options(5, 0xF8, 0, true);
        Services svc;
        SizeOnlyDevice device(64ull << 20, 512);
        NtfsFormatVolume* v = new (&svc.memory) NtfsFormatVolume(&svc.memory, &svc.strings, &svc.clock);
        ASSERT_EQ(v->SetupGeometry(&device, 512, cluster, nullptr, options.data()), VEXL_SUCCESS);
        ASSERT_EQ(v->CreateSystemFiles(nullptr, 32, nullptr, 0, options.data()), VEXL_SUCCESS);
        const std::uint8_t* si = FindAttr(v->Record(5), kAttrStandardInfo);
        const std::uint8_t* root = FindAttr(v->Record(5), kAttrIndexRoot);
        ASSERT_NE(si, nullptr);
        ASSERT_NE(root, nullptr);
        const bool compressed = cluster <= 4096;
        // The file attributes sit at offset 32 of the value. The two expected values differ in
        // 0x800, the compressed flag.
        EXPECT_EQ(LoadLe32(Value(si) + 32), compressed ? 0x10000806u : 0x10000006u) << cluster;
        EXPECT_EQ(AttrFlags(root), compressed ? 1 : 0) << cluster;
        delete v;
    }
}

// 128 characters fit and 129 do not. The longer label must be refused before the first write, not
// cut short.
TEST(NtfsFormatLayout, LabelsUpToTheLimitOfVolumeName) {
    std::string longest(128, 'L');
    Formatted ok;
    EXPECT_EQ(Format(ok.svc, &ok.device, nullptr, 4096, longest.c_str()), VEXL_SUCCESS);
    Formatted refused;
    longest += 'X';
    EXPECT_EQ(Format(refused.svc, &refused.device, nullptr, 4096, longest.c_str()), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(refused.device.Writes(), 0u);
}

TEST(NtfsFormatMount, OurMountReadsLabelSerialAndSpace) {
    Formatted f;
    const char16_t label[] = u"Z\u00e4ntB\u00f6\u00f6t\u2603";
    auto options = Options(6);
    // Calls FormatNtfs itself because the Format helper passes 8-bit labels, which could not carry
    // the snowman U+2603.
    ASSERT_EQ(FormatNtfs(&f.svc.memory, &f.device, &f.svc.strings, &f.svc.clock, nullptr, 0, 2048, VEXL_NAME_UTF16,
                         label, nullptr, options.data()),
              VEXL_SUCCESS);
    FsVolume* v = CreateNtfsVolume(&f.svc.memory, &f.svc.strings, &f.svc.clock);
    ASSERT_NE(v, nullptr);
    // Sets sector-sized blocks for the mount, whatever block size the formatter left on the
    // device.
    f.device.SetBlockSize(512);
    ASSERT_EQ(v->Init(&f.device, 0), VEXL_SUCCESS);
    std::uint64_t freeClusters = 0, totalClusters = 0, serial = 0;
    std::uint32_t clusterSize = 0, state = 0, sectorSize = 0;
    char16_t got[64] = {};
    ASSERT_EQ(v->GetVolumeInfo(&freeClusters, &totalClusters, &clusterSize, &serial, VEXL_NAME_UTF16, got, 64, &state,
                               &sectorSize),
              VEXL_SUCCESS);
    EXPECT_EQ(std::u16string(got), std::u16string(label));
    // The mount must report the serial stored at 0x48 of the boot sector.
    EXPECT_EQ(serial, LoadLe64(f.device.Bytes().data() + 0x48));
    EXPECT_NE(static_cast<std::uint32_t>(serial), 0u);
    EXPECT_EQ(clusterSize, 2048u);
    // 12288 clusters would fit, but the backup boot sector takes its sector from the last one,
    // leaving 12287.
    EXPECT_EQ(totalClusters, (24ull << 20) / 2048 - 1);
    // A loose bound: the formatter's own files must stay below 3000 clusters, of which the 2 MiB
    // log file takes 1024.
    EXPECT_GT(freeClusters, totalClusters - 3000);
    delete v;
}

// A new label on a fresh volume of each cluster size: the first write of the mount marks the volume
// dirty through record 3 while record 3 itself is going out, cluster by cluster where a cluster is
// smaller than a record. Our next mount must find the record whole and $MFTMirr equal to $MFT.
class NtfsFormatRelabel : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(NtfsFormatRelabel, NewLabelSurvivesTheFirstWrite) {
    // Lives outside the scopes below, so what the format and the first mount wrote is still there
    // for the second mount.
    vexlkit::MemoryDevice device(45056ull * 512);
    {
        Services svc;
        ASSERT_EQ(Format(svc, &device, nullptr, GetParam(), "N1"), VEXL_SUCCESS);
    }
    {
        ntfskit::MountedNtfs m(device);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        EXPECT_EQ(m.Volume()->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, "A longer label", 0), VEXL_SUCCESS);
        // Unmount before looking at the raw bytes, so that pending writes and the cleared dirty
        // mark have reached the device.
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    const std::uint8_t* b = device.Bytes().data();
    // The boot sector gives both positions in clusters, hence the factor.
    const std::uint64_t mft = LoadLe64(b + 0x30) * GetParam(), mirror = LoadLe64(b + 0x38) * GetParam();
    // The first four records of 1 KiB, the part that the mirror duplicates at each of the tested
    // cluster sizes.
    EXPECT_EQ(std::memcmp(b + mft, b + mirror, 4 * 1024), 0) << "$MFTMirr differs from $MFT";
    ntfskit::MountedNtfs again(device);
    ASSERT_EQ(again.status, VEXL_SUCCESS);
    char label[32] = {};
    std::uint32_t state = 0;
    ASSERT_EQ(again.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, label, sizeof label,
                                            &state, nullptr),
              VEXL_SUCCESS);
    EXPECT_STREQ(label, "A longer label");
    // 2 is the state of a cleanly unmounted volume.
    EXPECT_EQ(state, 2u) << "left dirty";
    EXPECT_EQ(again.Unmount(), VEXL_SUCCESS);
}

// At 512 bytes a 1 KiB record spans two clusters, which is the cluster-by-cluster case; 1024
// equals a record, and the larger sizes hold several. The lambda names each test after its cluster
// size.
INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsFormatRelabel, ::testing::Values(512u, 1024u, 2048u, 4096u),
                         [](const auto& i) { return std::to_string(i.param); });

}  // namespace
