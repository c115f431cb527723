// Growing and shrinking mounted NTFS volumes in place (control codes 30, 33 and 34), on volumes of
// mkntfs and of our formatter. ntfsresize --check, ntfsfix -n and ntfsinfo judge every result, the
// backup boot sector must sit in the new last sector, and ntfscat must read every file unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ctl_kit.h"
#include "shell_kit.h"
#include "vexl/Format.h"
#include "vexl/driver/Tokens.h"
#include "vexl/Volume.h"
#include "Ntfs.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"
#include "vexlkit/TempDir.h"

using namespace Vexl;

namespace {

using ntfskit::Out;
using ntfskit::OutErr;
using Mounted = ntfskit::MountedNtfs;
using ntfskit::TokenSink;

// A sink handed over as the token the request records carry.

VexlStatus Control(NtfsVolume* v, FsControlCode code, const void* in, std::uint32_t inSize, void* out = nullptr,
                   std::uint32_t outSize = 0) {
    std::uint32_t returned = 0;
    return v->IoControl(code, in, inSize, out, outSize, &returned);
}

VexlStatus ExtendTo(NtfsVolume* v, std::uint64_t bytes, std::uint32_t sinkToken = 0, std::uint32_t scan = 0) {
    std::uint8_t in[16] = {};
    StoreLe64(in, bytes);
    StoreLe32(in + 8, sinkToken);
    StoreLe32(in + 12, scan);
    return Control(v, CtlExtend, in, sizeof in);
}

VexlStatus ShrinkTo(NtfsVolume* v, std::uint64_t bytes, std::uint8_t flags, std::uint32_t sinkToken = 0) {
    std::uint8_t in[16] = {};
    StoreLe32(in, sinkToken);
    in[4] = flags;
    StoreLe64(in + 8, bytes);
    return Control(v, CtlShrink, in, sizeof in);
}

std::uint64_t Limit(NtfsVolume* v, int flags, VexlStatus* status) {
    std::uint8_t in[4] = {static_cast<std::uint8_t>(flags)};
    std::uint8_t out[8] = {};
    *status = Control(v, CtlGetShrinkLimit, flags < 0 ? nullptr : in, flags < 0 ? 0 : 4, out, 8);
    return LoadLe64(out);
}

std::string ReadBytes(const std::string& img, std::uint64_t offset, std::size_t n) {
    std::ifstream f(img, std::ios::binary);
    std::string b(n, '\0');
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(b.data(), static_cast<std::streamsize>(n));
    return f ? b : std::string();
}

// One past the highest cluster the on-disk bitmap marks used, as sleuthkit reads $Bitmap.
std::uint64_t PeerUsedEnd(const std::string& img, std::uint64_t clusters) {
    const std::string bits = Out({"icat", img, "6"});
    std::uint64_t end = 0;
    for (std::uint64_t c = 0; c < clusters && c / 8 < bits.size(); ++c)
        if ((static_cast<unsigned char>(bits[c / 8]) >> (c % 8)) & 1) end = c + 1;
    return end;
}

// What the peers must find on a volume after a resize to sectors (backup boot sector included).
void Judge(const std::string& img, std::uint64_t sectors, std::uint32_t clusterSize,
           const std::map<std::string, std::string>& files) {
    const std::uint64_t clusters = (sectors - 1) / (clusterSize / 512);
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsresize", "--check", "--force", img}));
    EXPECT_NE(Out({"ntfsinfo", "-m", img}).find("Volume Size in Clusters: " + std::to_string(clusters) + "\n"),
              std::string::npos)
        << OutErr({"ntfsinfo", "-m", img}).substr(0, 1000);
    // ntfsresize counts the clusters and the backup boot sector
    EXPECT_NE(OutErr({"ntfsresize", "--info", "--force", img})
                  .find("Current volume size: " + std::to_string(clusters * clusterSize + 512) + " bytes"),
              std::string::npos);
    const std::string boot = ReadBytes(img, 0, 512);
    ASSERT_EQ(boot.size(), 512u);
    EXPECT_EQ(LoadLe64(boot.data() + 0x28), sectors - 1);
    EXPECT_EQ(ReadBytes(img, (sectors - 1) * 512, 512), boot) << "backup boot sector";
    for (const auto& [path, data] : files)
        EXPECT_EQ(Out({"ntfscat", img, path}), data) << path;
}

std::map<std::string, std::string> Fill(Mounted& m) {
    std::map<std::string, std::string> files;
    files["/small"] = "a small file";
    files["/big"] = std::string(300000, 'b') + "end";
    files["/dir/inner"] = std::string(9000, 'i');
    EXPECT_EQ(m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/dir"), VEXL_SUCCESS);
    for (const auto& [path, data] : files) EXPECT_EQ(m.WriteFile(path, data), VEXL_SUCCESS) << path;
    return files;
}

#define SKIP_WITHOUT_PEERS() VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfsfix", "ntfsresize", "ntfsinfo", "ntfscat", "icat")

TEST(ResizePeer, MkntfsVolumeGrowsShrinksAndKeepsItsFiles) {
    SKIP_WITHOUT_PEERS();
    const vexlkit::TempDir s("ntfsresize");
    const std::string img = s.Path() + "/v.img";
    // a 40 MiB volume at the start of a 64 MiB device
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(64).Sectors(81920)).code, 0);
    std::map<std::string, std::string> files;
    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        files = Fill(m);
        TokenSink t;
        EXPECT_EQ(ExtendTo(m.Ntfs(), std::uint64_t(64) << 20, t.token), VEXL_SUCCESS);
        std::uint64_t total = 0, free = 0;
        ASSERT_EQ(m.Ntfs()->GetVolumeInfo(&free, &total, nullptr, nullptr, VEXL_NAME_8BIT, nullptr, 0, nullptr, nullptr),
                  VEXL_SUCCESS);
        EXPECT_EQ(total, 16383u);
        // the added clusters are free and usable at once
        EXPECT_TRUE(m.Ntfs()->IsClusterRangeFree(Lcn(10240), 16383 - 10240));
        files["/after-extend"] = std::string(20000, 'x');
        EXPECT_EQ(m.WriteFile("/after-extend", files["/after-extend"]), VEXL_SUCCESS);
    }
    Judge(img, 131072, 4096, files);

    std::uint64_t limit = 0;
    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        VexlStatus st = VEXL_SUCCESS;
        limit = Limit(m.Ntfs(), -1, &st);
        ASSERT_EQ(st, VEXL_SUCCESS);
        EXPECT_EQ(Limit(m.Ntfs(), 1, &st), limit);
        // the clusters of the system files and the count in use bound the thorough limit
        const std::uint64_t thorough = Limit(m.Ntfs(), 2, &st);
        EXPECT_EQ(st, VEXL_SUCCESS);
        EXPECT_LE(thorough, limit);
        EXPECT_GT(thorough, 512u + 4096u * 16);
        Limit(m.Ntfs(), 0, &st);
        EXPECT_EQ(st, VEXL_ERR_INVALID_PARAMETER);
    }
    // the limit lies right after the last cluster the on-disk bitmap marks used
    EXPECT_EQ(limit, PeerUsedEnd(img, 16383) * 4096 + 512);
    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        TokenSink t;
        // one cluster short of the limit: a used cluster would fall outside
        EXPECT_EQ(ShrinkTo(m.Ntfs(), limit - 4096, 1, t.token), VEXL_ERR_INVALID_PARAMETER);
        EXPECT_TRUE(t.Said("Some tail clusters are used. Fast shrink is impossible"));
        EXPECT_EQ(ShrinkTo(m.Ntfs(), limit, 0), VEXL_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(ShrinkTo(m.Ntfs(), std::uint64_t(80) << 20, 1), VEXL_ERR_INVALID_PARAMETER);
        // an open file keeps the volume busy
        VexlHandle h = 0;
        ASSERT_EQ(m.Shell().OpenFile(&h, VEXL_NAME_8BIT, "/small", 0), VEXL_SUCCESS);
        TokenSink busy;
        EXPECT_EQ(ShrinkTo(m.Ntfs(), limit, 1, busy.token), VEXL_ERR_CANCELLED);
        EXPECT_TRUE(busy.Said("This operation requires no opened files and/or direcrories"));
        EXPECT_EQ(m.Shell().CloseFile(h), VEXL_SUCCESS);
        // no input: cut after the last used cluster
        EXPECT_EQ(Control(m.Ntfs(), CtlShrink, nullptr, 0), VEXL_SUCCESS);
        EXPECT_EQ(m.Ntfs()->TotalClusters(), (limit - 512) / 4096);
        std::uint8_t sectors[8] = {};
        EXPECT_EQ(Control(m.Ntfs(), CtlGetTotalSectors, nullptr, 0, sectors, 8), VEXL_SUCCESS);
        EXPECT_EQ(LoadLe64(sectors), (limit - 512) / 4096 * 8);  // the clusters, counted in sectors
        EXPECT_EQ(Control(m.Ntfs(), CtlShrink, nullptr, 0), VEXL_SUCCESS);  // nothing more to give
    }
    // the partition follows the volume down (ntfsfix looks for the backup boot sector at its end)
    std::filesystem::resize_file(img, limit);
    Judge(img, limit / 512, 4096, files);

    // and grows again: the volume follows it up
    std::filesystem::resize_file(img, std::uint64_t(64) << 20);
    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        EXPECT_EQ(ExtendTo(m.Ntfs(), std::uint64_t(64) << 20), VEXL_SUCCESS);
        files["/last"] = std::string(100000, 'l');
        EXPECT_EQ(m.WriteFile("/last", files["/last"]), VEXL_SUCCESS);
    }
    Judge(img, 131072, 4096, files);
}

TEST(ResizePeer, OurFormattersVolumeGrowsAndShrinksToItsLimit) {
    SKIP_WITHOUT_PEERS();
    const vexlkit::TempDir s("ntfsresize");
    const std::string img = s.Path() + "/ours.img";
    ASSERT_TRUE(vexlkit::MakeSparseFile(img, std::uint64_t(48) << 20));
    {
        vexlkit::CheckedMemory mem;
        vexlhost::FullStrings strings;
        vexlkit::FixedClock clock{vexlkit::FixedClock::FromUnix(1700000000), 0};
        vexlhost::FileDevice dev;
        ASSERT_EQ(dev.Open(img, false, 0, std::uint64_t(32) << 20), VEXL_SUCCESS);
        ASSERT_EQ(VexlFormatVolume(VEXL_FS_NTFS, &mem, &strings, &dev, &clock, nullptr, 1, 512, 2048, VEXL_NAME_8BIT,
                                   "Ours", nullptr),
                  VEXL_SUCCESS);
    }
    std::map<std::string, std::string> files;
    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        files = Fill(m);
        EXPECT_EQ(ExtendTo(m.Ntfs(), std::uint64_t(48) << 20), VEXL_SUCCESS);
    }
    Judge(img, 98304, 2048, files);
    std::uint64_t limit = 0;
    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        VexlStatus st = VEXL_SUCCESS;
        limit = Limit(m.Ntfs(), 1, &st);
        ASSERT_EQ(st, VEXL_SUCCESS);
        EXPECT_EQ(ShrinkTo(m.Ntfs(), limit, 1), VEXL_SUCCESS);
    }
    EXPECT_EQ(limit, PeerUsedEnd(img, (limit - 512) / 2048) * 2048 + 512);
    std::filesystem::resize_file(img, limit);
    Judge(img, limit / 512, 2048, files);
    // ntfsresize relocates data and so reaches below our limit: it may never need more than we do
    const std::string info = OutErr({"ntfsresize", "--info", "--force", img});
    const std::size_t at = info.find("You might resize at ");
    if (at != std::string::npos) {
        EXPECT_LE(std::stoull(info.substr(at + 20)), limit + 4096) << info;
    }
}

// With 512-byte clusters the cluster bitmap is large enough for the allocator to keep one window of
// it in memory: the resize reads and writes it through the $Bitmap file window by window.
TEST(ResizePeer, SmallClustersGrowAndShrinkThroughTheBitmapWindow) {
    SKIP_WITHOUT_PEERS();
    const vexlkit::TempDir s("ntfsresize");
    const std::string img = s.Path() + "/w.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(80).Cluster(512).Sectors(98304)).code, 0);
    std::map<std::string, std::string> files;
    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        files = Fill(m);
        EXPECT_EQ(ExtendTo(m.Ntfs(), std::uint64_t(80) << 20), VEXL_SUCCESS);
        EXPECT_EQ(m.Ntfs()->TotalClusters(), 163839u);
        // a file across the old end and into the added area
        files["/wide"] = std::string(std::size_t(40) << 20, 'w');
        EXPECT_EQ(m.WriteFile("/wide", files["/wide"]), VEXL_SUCCESS);
    }
    Judge(img, 163840, 512, files);
    std::uint64_t limit = 0;
    {
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        ASSERT_EQ(m.Shell().DeleteFile(VEXL_NAME_8BIT, "/wide"), VEXL_SUCCESS);
        files.erase("/wide");
        VexlStatus st = VEXL_SUCCESS;
        limit = Limit(m.Ntfs(), 1, &st);
        ASSERT_EQ(st, VEXL_SUCCESS);
        EXPECT_LT(limit, std::uint64_t(80) << 20);
        EXPECT_EQ(ShrinkTo(m.Ntfs(), limit, 1), VEXL_SUCCESS);
    }
    EXPECT_EQ(limit, PeerUsedEnd(img, (limit - 512) / 512) * 512 + 512);
    std::filesystem::resize_file(img, limit);
    Judge(img, limit / 512, 512, files);
}

TEST(ResizePeer, ExtendScanPutsBadSectorsOfTheNewAreaIntoBad) {
    SKIP_WITHOUT_PEERS();
    const vexlkit::TempDir s("ntfsresize");
    const std::string img = s.Path() + "/bad.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(24).Cluster(4096).Sectors(32768)).code, 0);
    const std::string bytes = ReadBytes(img, 0, std::size_t(24) << 20);
    ASSERT_EQ(bytes.size(), std::size_t(24) << 20);
    vexlkit::MemoryDevice dev(std::uint64_t(24) << 20);
    std::copy(bytes.begin(), bytes.end(), dev.Bytes().begin());
    dev.AddBadSectors(40001, 3);  // clusters 5000, 5000, 5000
    dev.AddBadSectors(45000, 9);  // clusters 5625 and 5626
    {
        Mounted m(dev);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        TokenSink t;
        ASSERT_EQ(ExtendTo(m.Ntfs(), std::uint64_t(24) << 20, t.token, 1), VEXL_SUCCESS);
        EXPECT_TRUE(m.Ntfs()->IsBadRange(Lcn(5000), 1));
        EXPECT_TRUE(m.Ntfs()->IsBadRange(Lcn(5625), 2));
        EXPECT_FALSE(m.Ntfs()->IsBadRange(Lcn(4999), 1));
        EXPECT_FALSE(m.Ntfs()->IsBadRange(Lcn(5627), 1));
        EXPECT_FALSE(m.Ntfs()->IsClusterRangeFree(Lcn(5000), 1));
        EXPECT_TRUE(m.Ntfs()->IsClusterRangeFree(Lcn(5001), 624));
    }
    dev.ClearBadSectors();
    {
        std::ofstream out(img, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(dev.Bytes().data()), static_cast<std::streamsize>(dev.Bytes().size()));
    }
    EXPECT_TRUE(vexlkit::PeerClean({"ntfsfix", "-n", img}));
    // ntfsinfo lists the runs of $Bad: the three bad clusters are mapped to themselves
    const std::string runs = OutErr({"ntfsinfo", "-v", "-i", "8", img});
    EXPECT_NE(runs.find("\t0x1388\t\t0x1388\t\t0x1\n"), std::string::npos) << runs;
    EXPECT_NE(runs.find("\t0x15f9\t\t0x15f9\t\t0x2\n"), std::string::npos) << runs;
    EXPECT_NE(runs.find("Highest VCN:\t\t 6142 (0x17fe)"), std::string::npos) << runs;
    {   // a later mount finds them again
        Mounted m(img);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        EXPECT_TRUE(m.Ntfs()->IsBadRange(Lcn(5626), 1));
    }
}

TEST(ResizePeer, RefusalsChangeNothing) {
    VEXLKIT_SKIP_WITHOUT("mkntfs");
    const vexlkit::TempDir s("ntfsresize");
    const std::string img = s.Path() + "/r.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(16).Sectors(24576)).code, 0);
    const std::string bytes = ReadBytes(img, 0, std::size_t(16) << 20);
    vexlkit::MemoryDevice dev(std::uint64_t(16) << 20);
    std::copy(bytes.begin(), bytes.end(), dev.Bytes().begin());
    {
        Mounted m(dev);
        ASSERT_EQ(m.status, VEXL_SUCCESS);
        const std::uint64_t writes = dev.Writes();
        EXPECT_EQ(ExtendTo(m.Ntfs(), 24576ull * 512), VEXL_SUCCESS);           // the current size
        EXPECT_EQ(ExtendTo(m.Ntfs(), 20000ull * 512), VEXL_ERR_INVALID_PARAMETER);  // smaller
        EXPECT_EQ(ExtendTo(m.Ntfs(), std::uint64_t(17) << 20), VEXL_ERR_INVALID_PARAMETER);  // past the device
        EXPECT_EQ(Control(m.Ntfs(), CtlExtend, "short", 5), VEXL_ERR_INVALID_PARAMETER);
        EXPECT_EQ(ShrinkTo(m.Ntfs(), 24576ull * 512, 1), VEXL_SUCCESS);  // the current size
        EXPECT_EQ(ShrinkTo(m.Ntfs(), 100, 1), VEXL_ERR_INVALID_PARAMETER);
        // a stale sink token is refused
        std::uint32_t stale = 0;
        {
            TokenSink t;
            stale = t.token;
        }
        EXPECT_EQ(ExtendTo(m.Ntfs(), std::uint64_t(16) << 20, stale), VEXL_ERR_INVALID_PARAMETER);
        EXPECT_EQ(dev.Writes(), writes);
        dev.SetReadOnly(true);
        EXPECT_EQ(ExtendTo(m.Ntfs(), std::uint64_t(16) << 20), VEXL_ERR_READ_ONLY);
        EXPECT_EQ(Control(m.Ntfs(), CtlShrink, nullptr, 0), VEXL_ERR_READ_ONLY);
        dev.SetReadOnly(false);
    }
}

}  // namespace
