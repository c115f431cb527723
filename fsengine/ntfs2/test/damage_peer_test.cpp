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

namespace {

// Stores the three sizes (allocated, data, initialised) of record 0's unnamed non-resident attribute of
// the given type. False when it is not found, or its fields would cross a sector's fixup bytes.
bool SetMftAttributeSizes(Image* img, std::uint32_t type, std::uint64_t bytes) {
    const std::uint64_t record = Vexl::LoadLe64(&(*img)[0x30]) * ClusterBytes(*img);
    if (record + 1024 > img->size()) return false;
    std::uint8_t* r = &(*img)[record];
    for (std::uint32_t at = Vexl::LoadLe16(r + 0x14); at + 0x40 <= 1024;) {
        const std::uint32_t t = Vexl::LoadLe32(r + at), length = Vexl::LoadLe32(r + at + 4);
        if (t == 0xFFFFFFFFu || length == 0) return false;
        if (t == type && r[at + 8] == 1 && r[at + 9] == 0) {
            if ((at + 0x28) % 512 > 486) return false;
            for (std::uint32_t field : {0x28u, 0x30u, 0x38u}) Vexl::StoreLe64(r + at + field, bytes);
            return true;
        }
        at += length;
    }
    return false;
}

// Sizes in $MFT's own record far past what the 16 MiB volume holds ($MFT's data 256 GiB, its record
// bitmap 32 MiB, enough bits for those records): the mount is refused before a map is sized by them
// (no allocation is asked past 4 MiB), and writes nothing.
TEST(NtfsDamagedSizes, MftSizesPastTheVolumeSizeNoMap) {
    VEXLKIT_SKIP_WITHOUT("mkntfs");
    vexlkit::TempDir tmp("ntfssizes");
    const std::string img = tmp / "v.img";
    ASSERT_EQ(ntfskit::MakeNtfs(img, ntfskit::NtfsImage().MiB(16)).code, 0);
    const std::string bytes = vexlkit::Slurp(img);
    Image image(bytes.begin(), bytes.end());
    ASSERT_TRUE(SetMftAttributeSizes(&image, 0x80, 1ull << 38));
    ASSERT_TRUE(SetMftAttributeSizes(&image, 0xB0, 1ull << 25));
    vexlkit::MemoryDevice dev(0);
    dev.Bytes() = image;
    vexlkit::MountedVolume m;
    m.SetEndChecks(false, true);
    m.Memory().SetMaxBlock(4u << 20);
    EXPECT_NE(m.Mount(dev, VEXL_FS_NTFS), VEXL_SUCCESS);
    EXPECT_EQ(m.Memory().FailedAllocations(), 0u);
    EXPECT_TRUE(dev.Bytes() == image);
}

}  // namespace
