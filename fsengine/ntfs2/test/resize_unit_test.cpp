// Resizing and MFT compaction on volumes of our own format in memory: round trips, a device that
// stops writing at every step of an extend, and a compaction cancelled half way. After each, the
// volume mounts again and every file reads back as written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "ctl_kit.h"
#include "shell_kit.h"
#include "vexl/Format.h"
#include "Ntfs.h"
#include "NtfsIndex.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"

using namespace Vexl;

namespace {

using Mounted = ntfskit::MountedNtfs;
using ntfskit::TokenSink;

constexpr std::uint64_t kVolume = std::uint64_t(20) << 20, kDevice = std::uint64_t(28) << 20;
constexpr std::uint32_t kBefore = 5119, kAfter = 7167;  // clusters of 4 KiB without the backup sector

// A 20 MiB volume of ours (4 KiB clusters) with a few files, at the start of a 28 MiB device.
struct Image {
    std::vector<std::uint8_t> bytes;
    std::map<std::string, std::string> files;

    Image() {
        vexlkit::CheckedMemory mem;
        vexlhost::FullStrings strings;
        vexlkit::FixedClock clock{vexlkit::FixedClock::FromUnix(1700000000), 0};
        vexlkit::MemoryDevice small(kVolume);
        EXPECT_EQ(VexlFormatVolume(VEXL_FS_NTFS, &mem, &strings, &small, &clock, nullptr, 1, 512, 4096, VEXL_NAME_8BIT,
                                   "Unit", nullptr),
                  VEXL_SUCCESS);
        {
            Mounted m(small);
            EXPECT_EQ(m.status, VEXL_SUCCESS);
            EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/d"), VEXL_SUCCESS);
            for (int i = 0; i < 40; ++i) {
                const std::string path = (i % 2 ? "/d/f" : "/f") + std::to_string(i);
                files[path] = std::string(static_cast<std::size_t>(100 + 700 * i), static_cast<char>('a' + i % 26));
                EXPECT_EQ(m.WriteFile(path, files[path]), VEXL_SUCCESS);
            }
            // holes low in the MFT for a compaction to fill
            for (int i = 0; i < 20; i += 2) {
                const std::string path = "/f" + std::to_string(i);
                EXPECT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, path.c_str()), VEXL_SUCCESS);
                files.erase(path);
            }
        }
        bytes.assign(small.Bytes().begin(), small.Bytes().end());
        bytes.resize(kDevice);
    }
    void Into(vexlkit::MemoryDevice& dev) const { std::copy(bytes.begin(), bytes.end(), dev.Bytes().begin()); }
};

const Image& Base() {
    static const Image image;
    return image;
}

VexlStatus ExtendTo(NtfsVolume* v, std::uint64_t bytes) {
    std::uint8_t in[16] = {};
    StoreLe64(in, bytes);
    std::uint32_t returned = 0;
    return v->IoControl(CtlExtend, in, 16, nullptr, 0, &returned);
}

VexlStatus Compact(NtfsVolume* v, std::uint32_t sinkToken, std::uint8_t* out) {
    std::uint8_t in[8] = {};
    StoreLe32(in, sinkToken);
    StoreLe32(in + 4, 3);
    std::uint32_t returned = 0;
    return v->IoControl(CtlCompactMft, in, 8, out, 20, &returned);
}

void ExpectFiles(vexlkit::MemoryDevice& dev, const std::map<std::string, std::string>& files) {
    Mounted m(dev);
    ASSERT_EQ(m.status, VEXL_SUCCESS);
    for (const auto& [path, data] : files) EXPECT_EQ(m.Get(path), data) << path;
}

TEST(ResizeUnit, ExtendShrinkRoundTrip) {
    vexlkit::MemoryDevice dev(kDevice);
    Base().Into(dev);
    {
        Mounted m(dev);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        ASSERT_EQ(m.Ntfs()->TotalClusters(), kBefore);
        ASSERT_EQ(ExtendTo(m.Ntfs(), kDevice), VEXL_SUCCESS);
        EXPECT_EQ(m.Ntfs()->TotalClusters(), kAfter);
        EXPECT_EQ(m.WriteFile("/grown", std::string(std::size_t(6) << 20, 'g')), VEXL_SUCCESS);  // needs the added clusters
        EXPECT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/grown"), VEXL_SUCCESS);
        std::uint32_t returned = 0;
        ASSERT_EQ(m.Ntfs()->IoControl(CtlShrink, nullptr, 0, nullptr, 0, &returned), VEXL_SUCCESS);
        EXPECT_LT(m.Ntfs()->TotalClusters(), kBefore);
        // the boot sector and its backup in the new last sector agree
        const std::uint64_t sectors = m.Ntfs()->TotalSectors();
        EXPECT_TRUE(std::equal(dev.Bytes().begin(), dev.Bytes().begin() + 512, dev.Bytes().begin() + sectors * 512));
        EXPECT_EQ(LoadLe64(dev.Bytes().data() + 0x28), sectors);
    }
    ExpectFiles(dev, Base().files);
}

// A device that stops writing at every step of an extend, then of a shrink: the call fails, the
// volume mounts again with every file, and it never used clusters its boot sector does not give it.
TEST(ResizeUnit, AFailedResizeLeavesAMountableVolume) {
    for (const bool shrink : {false, true}) {
        bool done = false;
        for (std::uint64_t n = 0; n < 80 && !done; ++n) {
            SCOPED_TRACE(std::string(shrink ? "shrink" : "extend") + ", write " + std::to_string(n));
            vexlkit::MemoryDevice dev(kDevice);
            Base().Into(dev);
            if (shrink) {
                Mounted grow(dev);
                ASSERT_EQ(ExtendTo(grow.Ntfs(), kDevice), VEXL_SUCCESS);
            }
            const std::uint32_t from = shrink ? kAfter : kBefore;
            std::uint32_t used = 0;  // the clusters the volume went on with
            {
                Mounted m(dev);
                ASSERT_EQ(m.status, VEXL_SUCCESS);
                dev.FailWritesAfter(n);
                std::uint32_t returned = 0;
                const VexlStatus s = shrink ? m.Ntfs()->IoControl(CtlShrink, nullptr, 0, nullptr, 0, &returned)
                                            : ExtendTo(m.Ntfs(), kDevice);
                done = s == VEXL_SUCCESS;
                if (!done) {
                    EXPECT_EQ(s, VEXL_ERR_READ_FAILED);
                }
                used = m.Ntfs()->TotalClusters();
                dev.DisarmFailures();
            }
            ExpectFiles(dev, Base().files);
            // A failure may leave the volume dirty: growing it again is the caller's explicit choice.
            Mounted again(dev, VEXL_MOUNT_WRITE_UNCLEAN);
            ASSERT_EQ(again.status, VEXL_SUCCESS);
            const std::uint32_t total = again.Ntfs()->TotalClusters();
            EXPECT_LE(used, total);
            if (!done) {
                // the old size, or the new one when the boot sector got there (an extend whose
                // backup boot sector failed goes on with the old size in memory: fewer clusters)
                EXPECT_TRUE(total == from || total == used || (!shrink && total == kAfter)) << total << " " << used;
            } else {
                EXPECT_NE(total, from);
            }
            // whatever the failure left, the volume can still grow
            EXPECT_EQ(ExtendTo(again.Ntfs(), kDevice), VEXL_SUCCESS);
        }
        EXPECT_TRUE(done);
    }
}

// Every allocation of an extend, a shrink and a compaction failing in turn: the call fails cleanly,
// nothing leaks, and the volume mounts again with every file.
TEST(ResizeUnit, NoMemoryAtAnyStepFailsCleanly) {
    for (int op = 0; op < 3; ++op) {
        bool done = false;
        // every allocation up to 32, then a sample growing by a quarter
        for (std::uint64_t n = 1; n < 100000 && !done; n += n < 32 ? 1 : n / 4) {
            vexlkit::MemoryDevice dev(kDevice);
            Base().Into(dev);
            if (op == 1) {
                Mounted grow(dev);
                ASSERT_EQ(ExtendTo(grow.Ntfs(), kDevice), VEXL_SUCCESS);
            }
            {
                Mounted m(dev);
                ASSERT_EQ(m.status, VEXL_SUCCESS);
                m.Memory().FailNth(n);
                std::uint32_t returned = 0;
                std::uint8_t out[20] = {};
                const VexlStatus s = op == 0   ? ExtendTo(m.Ntfs(), kDevice)
                                     : op == 1 ? m.Ntfs()->IoControl(CtlShrink, nullptr, 0, nullptr, 0, &returned)
                                               : Compact(m.Ntfs(), 0, out);
                done = m.Memory().FailedAllocations() == 0;
                m.Memory().FailNth(0);
                // a failure the operation could work around may still end in success
                if (done) {
                    EXPECT_EQ(s, VEXL_SUCCESS) << op;
                }
            }
            SCOPED_TRACE("operation " + std::to_string(op) + ", allocation " + std::to_string(n));
            ExpectFiles(dev, Base().files);
        }
        EXPECT_TRUE(done) << op;
    }
}

TEST(ResizeUnit, CancelledCompactionKeepsWhatMoved) {
    vexlkit::MemoryDevice dev(kDevice);
    Base().Into(dev);
    std::uint8_t out[20] = {};
    {
        Mounted m(dev);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        TokenSink t;
        t.sink.CancelAfter(3);
        EXPECT_EQ(Compact(m.Ntfs(), t.token, out), VEXL_ERR_CANCELLED);
        EXPECT_GT(LoadLe32(out + 4), 0u);  // free records were there
        EXPECT_EQ(m.Get("/d/f39"), Base().files.at("/d/f39"));
    }
    ExpectFiles(dev, Base().files);
    {
        Mounted m(dev);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        ASSERT_EQ(Compact(m.Ntfs(), 0, out), VEXL_SUCCESS);
        EXPECT_EQ(LoadLe32(out + 16), 0u);
        EXPECT_EQ(LoadLe32(out + 12), m.Ntfs()->RecordCount());
    }
    ExpectFiles(dev, Base().files);
}

TEST(ResizeUnit, AFailedCompactionLeavesEveryFileReadable) {
    bool done = false;
    for (std::uint64_t n = 0; n < 400 && !done; n += 7) {
        vexlkit::MemoryDevice dev(kDevice);
        Base().Into(dev);
        {
            Mounted m(dev);
            ASSERT_EQ(m.status, VEXL_SUCCESS);
            dev.FailWritesAfter(n);
            std::uint8_t out[20] = {};
            done = Compact(m.Ntfs(), 0, out) == VEXL_SUCCESS;
            dev.DisarmFailures();
        }
        ExpectFiles(dev, Base().files);
    }
    EXPECT_TRUE(done);
}

// A file that cannot be moved (its object id has no $O entry to follow it) stops the compaction
// after the dry run: the message names its record, and the file keeps its record and its data.
TEST(ResizeUnit, AFileThatCannotMoveStopsTheCompactionUntouched) {
    vexlkit::MemoryDevice dev(kDevice);
    Base().Into(dev);
    std::uint32_t record = 0;
    const std::uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    {
        Mounted m(dev);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        ASSERT_NE(m.Ntfs()->ObjIdRecord(), 0u);
        record = m.Record("/d/f39");
        NtfsFileRecord* f = NtfsFileRecord::Get(m.Ntfs(), record);
        ASSERT_EQ(f->EnsureLoaded(), VEXL_SUCCESS);
        std::uint32_t done = 0;
        ASSERT_EQ(f->WriteAttribute(kAttrObjectId, nullptr, 0, nullptr, 0, id, 16, 0, &done), VEXL_SUCCESS);
        ASSERT_EQ(f->Flush(nullptr, false), VEXL_SUCCESS);
        NtfsFileRecord::Release(f);
        NtfsObjId store(m.Ntfs());
        ASSERT_EQ(store.Open(m.Ntfs()->ObjIdRecord()), VEXL_SUCCESS);
        ASSERT_EQ(store.Delete(id), VEXL_SUCCESS);
        ASSERT_EQ(store.Flush(), VEXL_SUCCESS);
    }
    {
        Mounted m(dev);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        TokenSink t;
        std::uint8_t out[20] = {};
        EXPECT_NE(Compact(m.Ntfs(), t.token, out), VEXL_SUCCESS);
        char text[64];
        std::snprintf(text, sizeof text, "Can't move up record 0x%x", record);
        EXPECT_TRUE(t.Said(text));
        EXPECT_EQ(m.Record("/d/f39"), record);
    }
    ExpectFiles(dev, Base().files);
}

}  // namespace
