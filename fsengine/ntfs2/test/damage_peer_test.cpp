// Writes on a volume whose $Bitmap frees clusters that files hold: the allocator would hand them out
// and the next file would overwrite $MFT or a file. Such a volume is only read: the put answers an
// error and the image stays byte for byte as it was, and ntfscat still reads the file put before.
// An intact volume takes the same put.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ntfs_fixture.h"
#include "base/ByteOrder.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Kit.h"

namespace {

using Image = std::vector<std::uint8_t>;

std::uint64_t ClusterBytes(const Image& img) { return std::uint64_t(Vexl::LoadLe16(&img[0x0B])) * img[0x0D]; }

// The first cluster of $Bitmap's data, as istat lists it.
std::uint64_t BitmapLcn(const std::string& path) {
    std::istringstream out(vexlkit::Run({"istat", "-f", "ntfs", path, "6"}).out);
    std::string line;
    while (std::getline(out, line))
        if (line.rfind("Type: $DATA", 0) == 0 && std::getline(out, line)) return std::stoull(line);
    return 0;
}

struct Damage {
    const char* name;
    void (*apply)(Image* img, std::uint64_t bitmapAt);
    bool refused;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

const Damage kDamages[] = {
    {"Intact", [](Image*, std::uint64_t) {}, false},
    // every cluster of the volume's start reads as free, $MFT's among them
    {"BitmapSectorZeroed", [](Image* img, std::uint64_t at) { std::memset(&(*img)[at], 0, 512); }, true},
    // only the bit of $MFT's first cluster
    {"MftClusterFree",
     [](Image* img, std::uint64_t at) {
         const std::uint64_t lcn = Vexl::LoadLe64(&(*img)[0x30]);
         (*img)[at + lcn / 8] &= static_cast<std::uint8_t>(~(1u << (lcn % 8)));
     },
     true},
};

class NtfsDamagedBitmap : public ::testing::TestWithParam<Damage> {};

TEST_P(NtfsDamagedBitmap, APutKeepsTheFilesOrChangesNothing) {
    VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfscat", "istat");
    vexlkit::TempDir tmp("ntfsdamage");
    const std::string img = tmp / "v.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(16)).code, 0);
    const std::string keep = vexlkit::Pattern(40000, 5);
    Image image;
    {
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.MountImage(img, VEXL_FS_NTFS), VEXL_SUCCESS);
        ASSERT_EQ(m.WriteFile("/keep.bin", keep), VEXL_SUCCESS);
        ASSERT_EQ(m.Unmount(), VEXL_SUCCESS);
        const std::string bytes = vexlkit::Slurp(img);
        image.assign(bytes.begin(), bytes.end());
    }
    GetParam().apply(&image, BitmapLcn(img) * ClusterBytes(image));

    vexlkit::MemoryDevice dev(0);
    dev.Bytes() = image;
    vexlkit::MountedVolume m;
    m.SetEndChecks(false, true);
    VexlStatus st = m.Mount(dev, VEXL_FS_NTFS);
    if (st == VEXL_SUCCESS) st = m.WriteFile("/new.bin", vexlkit::Pattern(30000, 6));
    if (st == VEXL_SUCCESS) st = m.Unmount();
    (void)m.Unmount();
    if (GetParam().refused) {
        EXPECT_NE(st, VEXL_SUCCESS);
        EXPECT_TRUE(dev.Bytes() == image) << "the refused put changed the image";
    } else {
        EXPECT_EQ(st, VEXL_SUCCESS);
    }
    ASSERT_TRUE(vexlkit::WriteHostFile(img, std::string(dev.Bytes().begin(), dev.Bytes().end())));
    EXPECT_EQ(vexlkit::Run({"ntfscat", "-f", img, "/keep.bin"}).out, keep);
    if (!GetParam().refused) {
        EXPECT_EQ(vexlkit::Run({"ntfscat", "-f", img, "/new.bin"}).out, vexlkit::Pattern(30000, 6));
    }
}

INSTANTIATE_TEST_SUITE_P(Damages, NtfsDamagedBitmap, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
