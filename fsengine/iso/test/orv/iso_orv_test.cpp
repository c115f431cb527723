// Images made by our own optical library's image builder mount and read back through the driver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vexl/TimeConv.h"
#include "vexl/Volume.h"
#include "vexlkit/Kit.h"

#if __has_include("orv.h")
#include "orv.h"
// Defined only when the header is found, so the #else branch below can register the same test name
// and report it as skipped.
#define ISO_HAVE_ORV 1
#endif

namespace {

#ifdef ISO_HAVE_ORV
// The seven-byte date layout of an ISO 9660 directory record: years since 1900 first (126 is
// 2026), then month, day, hour, minute, second and the offset from GMT, here zero.
const std::uint8_t kDate[7] = {126, 12, 16, 5, 30, 15, 0};

// The i >> 9 term keeps 2048-byte sectors from looking alike: i * 31 alone repeats every 256
// bytes. With seed 0, byte 0 is 0 and byte 2048 is 4, so a misplaced neighbouring sector shows up.
std::string Content(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 31 + seed * 101 + (i >> 9)) & 0xFF);
    return s;
}

TEST(IsoFromOurBuilder, TreeOfHostFilesAndZeroFiles) {
    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/vexl-iso-orv-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Empty, then one byte below, at and above a 2048-byte sector, then 512 whole sectors.
    const std::vector<std::pair<std::string, std::size_t>> sizes = {
        {"A.BIN", 0}, {"B.BIN", 2047}, {"C.BIN", 2048}, {"D.BIN", 2049}, {"E.BIN", 1 << 20}};
    std::vector<std::string> hostFiles;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        hostFiles.push_back(std::string(dir) + "/f" + std::to_string(i));
        // The temporary stream is closed at the end of the statement, so the bytes are on file
        // before the builder is given the path.
        std::ofstream(hostFiles.back(), std::ios::binary) << Content(sizes[i].second, unsigned(i));
    }

    ASSERT_EQ(orvInit(0, 0, nullptr), 0u);
    ORV_HANDLE fs = 0, root = 0, sub = 0, deep = 0, n = 0;
    ASSERT_EQ(orvCreateRockRidgeFileSystem(1, kDate, &fs), 0u);
    ASSERT_EQ(orvGetFileSystemRootNode(fs, &root), 0u);
    ASSERT_EQ(orvAddRockRidgeTreeNode(root, 1, 0, nullptr, kDate, "SUB", "sub", 0, nullptr, nullptr, &sub), 0u);
    ASSERT_EQ(orvAddRockRidgeTreeNode(sub, 1, 0, nullptr, kDate, "DEEP", "deep", 0, nullptr, nullptr, &deep), 0u);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Odd indexes (B, D) go into SUB and the others into the root; the read-back loop rebuilds
        // its paths by the same rule.
        ORV_HANDLE parent = i % 2 ? sub : root;
        ASSERT_EQ(orvAddRockRidgeTreeNode(parent, 0, 0, hostFiles[i].c_str(), kDate, sizes[i].first.c_str(), "x", 0,
                                          nullptr, nullptr, &n),
                  0u);
    }
    // No host file, only a length of 5000: two full sectors and 904 bytes, expected to read back
    // as zeros.
    ASSERT_EQ(orvAddRockRidgeTreeNode(deep, 0, 0, nullptr, kDate, "ZEROS.DAT", "zeros.dat", 5000, nullptr, nullptr,
                                      &n),
              0u);
    ASSERT_EQ(orvBuildImage(fs), 0u);
    std::uint32_t blocks = 0;
    ASSERT_EQ(orvGetImageSizeInLBs(fs, &blocks), 0u);
    vexlkit::MemoryDevice dev(std::uint64_t(blocks) * 2048);
    for (std::uint32_t lb = 0; lb < blocks; ++lb) {
        ASSERT_EQ(orvGetImageData(fs, lb, dev.Bytes().data() + std::size_t(lb) * 2048, nullptr), 0u) << lb;
    }
    // All blocks are in dev by now, so the mount below needs neither the builder nor the host
    // files.
    orvDestroyFileSystem(&fs);
    orvDone();
    for (const auto& h : hostFiles) unlink(h.c_str());
    rmdir(dir);

    // Declared outside the block so that it outlives the volume, whose destructor has run when
    // AllFreed is checked.
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    {
        VexlVolume shell(&mem);
        std::uint32_t matched = 0;
        ASSERT_EQ(shell.Mount(&strings, &dev, VEXL_FS_ALL, &clock, &matched, 0), VEXL_SUCCESS);
        EXPECT_EQ(matched, VEXL_FS_ISO9660);
        auto read = [&](const std::string& path, std::string* out) {
            VexlHandle h = 0;
            VexlStatus st = shell.OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), 0);
            if (st != VEXL_SUCCESS) return st;
            std::vector<char> buf(70000);
            std::uint32_t got = 0;
            // Success with zero bytes marks the end of the file; an error also stops the loop and
            // is returned through st. 70000 is no multiple of 2048, so E.BIN's reads can start and
            // end inside sectors.
            while ((st = shell.ReadFile(&got, buf.data(), std::uint32_t(buf.size()), h)) == VEXL_SUCCESS && got) {
                out->append(buf.data(), got);
            }
            shell.CloseFile(h);
            return st;
        };
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string path = (i % 2 ? "/SUB/" : "/") + sizes[i].first;
            std::string data;
            ASSERT_EQ(read(path, &data), VEXL_SUCCESS) << path;
            // Compared inside EXPECT_TRUE so that a mismatch doesn't print up to a megabyte of
            // binary data.
            EXPECT_TRUE(data == Content(sizes[i].second, unsigned(i))) << path;
        }
        std::string zeros;
        ASSERT_EQ(read("/SUB/DEEP/ZEROS.DAT", &zeros), VEXL_SUCCESS);
        EXPECT_EQ(zeros, std::string(5000, '\0'));
        FsEntryInfo info;
        ASSERT_EQ(shell.GetEntryInfo(VEXL_NAME_8BIT, "/SUB/DEEP", &info), VEXL_SUCCESS);
        EXPECT_EQ(info.attributes & VEXL_ATTR_DIRECTORY, VEXL_ATTR_DIRECTORY);
        // The recording date the builder was given: 2026-12-16 05:30:15.
        EXPECT_EQ(info.writeTime, UnixTimeToFileTime(1797399015u));
    }
    EXPECT_TRUE(mem.AllFreed());
}
#else
TEST(IsoFromOurBuilder, TreeOfHostFilesAndZeroFiles) { GTEST_SKIP() << "the optical library is not in this build"; }
#endif

}  // namespace
