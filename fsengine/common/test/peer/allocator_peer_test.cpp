// The cluster allocator over the $Bitmap of a volume that mkntfs made: the free count it reads must
// be the one ntfs-3g reports, in both forms, and what it writes back (with an MFT zone held and runs
// allocated and freed again) must leave a volume that ntfsresize's consistency check accepts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "vexl/driver/Bitmap.h"
#include "vexlkit/Kit.h"
#include "vexlkit/Memory.h"

namespace {

using Vexl::Lcn;

// "key: value" of ntfsinfo's output as a number (decimal or 0x hex), or -1.
long long Field(const std::string& text, const std::string& key) {
    const std::size_t at = text.find(key + ":");
    if (at == std::string::npos) return -1;
    return std::strtoll(text.c_str() + at + key.size() + 1, nullptr, 0);
}

// The bitmap file's bytes, read from and written to their place in the image.
struct ImageBitmap {
    std::string image;
    std::uint64_t offset = 0;  // byte offset of $Bitmap's data in the image
    std::uint64_t size = 0;
    int writes = 0;

    static VexlStatus Io(const std::uint64_t* at, void* buffer, std::uint32_t n, std::uint32_t dir,
                         void* context) noexcept {
        auto* self = static_cast<ImageBitmap*>(context);
        if (*at + n > self->size) return VEXL_ERR_INVALID_PARAMETER;
        std::fstream f(self->image, std::ios::binary | std::ios::in | std::ios::out);
        f.seekg(static_cast<std::streamoff>(self->offset + *at));
        if (dir == VEXL_BITMAP_WRITE) {
            ++self->writes;
            f.write(static_cast<const char*>(buffer), n);
        } else {
            f.read(static_cast<char*>(buffer), n);
        }
        return f ? VEXL_SUCCESS : VEXL_ERR_READ_FAILED;
    }
};

TEST(AllocatorPeer, ReadsAndWritesTheBitmapOfAnMkntfsVolume) {
    for (const char* tool : {"mkntfs", "ntfsinfo", "ntfscat", "ntfsresize"}) {
        if (!vexlkit::HaveProgram(tool)) GTEST_SKIP() << tool << " missing";
    }
    vexlkit::TempDir dir("vexl_peer");
    ASSERT_TRUE(dir.Ok());
    const std::string img = dir.Image("ntfs.img", 64 << 20);
    const std::string info = dir / "info.txt";
    const std::string bitmap = dir / "bitmap.bin";
    ASSERT_EQ(vexlkit::RunProgram({"mkntfs", "-F", "-q", "-f", "-c", "512", "-T", img}), 0);
    ASSERT_EQ(vexlkit::RunProgram({"ntfsinfo", "-m", img}, info), 0);
    auto text = vexlkit::Slurp(info);
    const std::string volume(text.begin(), text.end());
    const long long clusters = Field(volume, "Volume Size in Clusters");
    const long long freeClusters = Field(volume, "Free Clusters");
    ASSERT_GT(clusters, 100000);
    ASSERT_GT(freeClusters, 0);

    // Where $Bitmap's data lies: its one run, from ntfsinfo's run list of record 6.
    ASSERT_EQ(vexlkit::RunProgram({"ntfsinfo", "-i", "6", "-v", img}, info), 0);
    text = vexlkit::Slurp(info);
    const std::string record(text.begin(), text.end());
    const std::size_t runs = record.find("Runlist:");
    ASSERT_NE(runs, std::string::npos);
    std::istringstream lines(record.substr(runs));
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    unsigned long long vcn = 0, lcn = 0, length = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), " %llx %llx %llx", &vcn, &lcn, &length), 3) << line;
    ASSERT_EQ(vcn, 0u);
    ASSERT_EQ(vexlkit::RunProgram({"ntfscat", img, "$Bitmap"}, bitmap), 0);
    const auto original = vexlkit::Slurp(bitmap);
    ImageBitmap io{img, lcn * 512, original.size()};
    ASSERT_GE(io.size, static_cast<std::uint64_t>((clusters + 7) / 8));

    vexlkit::CheckedMemory mem;
    for (bool windowed : {true, false}) {
        SCOPED_TRACE(windowed ? "windowed" : "whole");
        ClusterAllocator a(&mem);
        ASSERT_EQ(a.Open(static_cast<std::uint32_t>(clusters), &ImageBitmap::Io, &io, true, 512,
                         windowed ? 4096 : 1 << 20),
                  VEXL_SUCCESS);
        ASSERT_EQ(a.IsWindowed(), windowed);
        EXPECT_EQ(a.FreeCount(), static_cast<std::uint32_t>(freeClusters));

        // Hold half of the largest free run as the MFT zone, allocate around it and free again.
        Lcn zone;
        const std::uint32_t largest = a.LargestClearRun(&zone, nullptr);
        ASSERT_GT(largest, 1000u);
        ASSERT_EQ(a.SetZone(zone, largest / 2), VEXL_SUCCESS);
        Lcn got[3];
        for (Lcn& g : got) {
            ASSERT_TRUE(a.FindClearRun(Lcn(0), 700, &g, nullptr));
            ASSERT_TRUE(a.MarkUsed(g, 700));
            // Never inside the zone.
            EXPECT_TRUE(g.value() + 700 <= zone.value() || g.value() >= zone.value() + largest / 2);
        }
        EXPECT_EQ(a.FreeCount(), static_cast<std::uint32_t>(freeClusters) - largest / 2 - 2100);
        ASSERT_EQ(a.Flush(&ImageBitmap::Io, &io), VEXL_SUCCESS);
        ASSERT_EQ(vexlkit::RunProgram({"ntfsinfo", "-m", img}, info), 0);
        text = vexlkit::Slurp(info);
        EXPECT_EQ(Field(std::string(text.begin(), text.end()), "Free Clusters"), freeClusters - 2100);
        for (const Lcn& g : got) ASSERT_TRUE(a.MarkFree(g, 700));
        ASSERT_EQ(a.Flush(&ImageBitmap::Io, &io), VEXL_SUCCESS);
        EXPECT_EQ(vexlkit::Slurp(bitmap).size(), original.size());
        ASSERT_EQ(vexlkit::RunProgram({"ntfscat", img, "$Bitmap"}, bitmap), 0);
        EXPECT_TRUE(vexlkit::Slurp(bitmap) == original);
        EXPECT_EQ(vexlkit::RunProgram({"ntfsresize", "--check", "--force", "--no-progress-bar", img}), 0);
    }
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
}

}  // namespace
