// Sector copies inside one image: every byte lands where a memmove would put it, whichever way the
// ranges overlap and however far apart they are against the copy's 4 MiB blocks (blocks that meet
// go through the buffer, the others through the kernel), in a dense image and in a sparse one whose
// holes stay holes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../src/image.h"
#include "vexlkit/TempDir.h"
#include "vexlkit/Tools.h"

namespace quorl {
namespace {

constexpr uint64_t kBlock = 8192;  // the copy's block, in sectors
constexpr uint64_t kMiB = 2048;
constexpr uint64_t kDiskSectors = 20 * kMiB;

struct CopyCase {
  const char* name;
  uint64_t from, to, count;
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

// Where a sparse image holds bytes; the rest are holes (6-9 MiB, 10.5-14 MiB).
struct Stored {
  uint64_t from, to;  // sectors
};
constexpr Stored kStored[] = {{0, 6 * kMiB}, {9 * kMiB, 21 * kMiB / 2}, {14 * kMiB, kDiskSectors}};

std::string diskBytes(bool sparse) {
  std::string bytes(kDiskSectors * 512, '\0');
  for (uint64_t s = 0; s < kDiskSectors; ++s) {
    bool stored = !sparse;
    for (const Stored& r : kStored) stored = stored || (s >= r.from && s < r.to);
    if (!stored) continue;
    char* p = &bytes[s * 512];
    for (int i = 0; i < 512; ++i) p[i] = char((s * 2654435761u >> 11) + uint64_t(i) * 7);
    std::memcpy(p, &s, sizeof s);  // a sector in the wrong place shows which one it is
  }
  return bytes;
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(size_t(in.tellg()), '\0');
  in.seekg(0).read(bytes.data(), std::streamsize(bytes.size()));
  return bytes;
}

bool inHole(uint64_t off, uint64_t len) {
  for (const Stored& r : kStored)
    if (off < r.to * 512 && r.from * 512 < off + len) return false;
  return true;
}

class ImageCopy : public ::testing::TestWithParam<std::tuple<CopyCase, bool>> {};

TEST_P(ImageCopy, LandsAsAMemmoveWould) {
  const CopyCase& c = std::get<0>(GetParam());
  const bool sparse = std::get<1>(GetParam());
  vexlkit::TempDir tmp("imagecopy");
  const std::string path = tmp / "disk.img";
  std::string want = diskBytes(sparse);
  if (sparse) {
    ASSERT_TRUE(vexlkit::MakeSparseFile(path, want.size()));
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (const Stored& r : kStored)
      ASSERT_EQ(::pwrite(fd, want.data() + r.from * 512, (r.to - r.from) * 512, off_t(r.from * 512)),
                ssize_t((r.to - r.from) * 512));
    ::close(fd);
  } else {
    ASSERT_TRUE(vexlkit::WriteHostFile(path, want));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const bool holes = uint64_t(st.st_blocks) * 512 < uint64_t(st.st_size);
  {
    DiskImage img;
    std::string error;
    ASSERT_TRUE(img.open(path, false, error)) << error;
    ASSERT_TRUE(img.copySectors(c.from, c.to, c.count));
  }
  std::memmove(&want[c.to * 512], &want[c.from * 512], c.count * 512);
  std::string got = readWhole(path);
  ASSERT_EQ(got.size(), want.size());
  for (uint64_t s = 0; s < kDiskSectors; ++s)
    if (std::memcmp(&got[s * 512], &want[s * 512], 512) != 0) {
      uint64_t came = 0;
      std::memcpy(&came, &got[s * 512], sizeof came);
      FAIL() << "sector " << s << " differs (it starts as sector " << came << " did)";
    }
  if (!sparse || !holes) return;
  // Each 64 KiB of the target whose source was a hole is a hole too, but where two blocks' targets
  // meet inside a page (each block punches its own part; the page between stays, zeroed).
  const bool backwards = c.to > c.from && c.to < c.from + c.count;
  std::vector<uint64_t> seams;
  for (uint64_t done = kBlock; done < c.count; done += kBlock) seams.push_back((c.to + (backwards ? c.count - done : done)) * 512);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const uint64_t chunk = 64 << 10, shift = (c.to - c.from) * 512;  // wraps for a copy to the left
  for (uint64_t at = (c.to * 512 + chunk - 1) / chunk * chunk; at + chunk <= (c.to + c.count) * 512; at += chunk) {
    if (!inHole(at - shift, chunk)) continue;
    bool seam = false;
    for (uint64_t s : seams) seam = seam || (s % 4096 != 0 && s >= at && s < at + chunk);
    if (seam) continue;
    off_t data = ::lseek(fd, off_t(at), SEEK_DATA);
    EXPECT_TRUE(data < 0 ? errno == ENXIO : uint64_t(data) >= at + chunk) << "stored bytes at " << at;
  }
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, ImageCopy,
    ::testing::Combine(
        ::testing::Values(
            // To the right: the blocks meet their targets, or just do not, or are well apart.
            CopyCase{"RightBySector", 2048, 2049, 2 * kBlock + 5},
            CopyCase{"RightByBlockLessSector", 2048, 2048 + kBlock - 1, 2 * kBlock + 5},
            CopyCase{"RightByBlock", 2048, 2048 + kBlock, 2 * kBlock + 5},
            CopyCase{"RightByBlockAndSector", 2048, 2048 + kBlock + 1, 2 * kBlock + 5},
            // To the left.
            CopyCase{"LeftBySector", kBlock + 7, kBlock + 6, 3 * kBlock},
            CopyCase{"LeftByBlockLessSector", kBlock + 1, 2, 2 * kBlock + 100},
            CopyCase{"LeftByBlock", 2 * kBlock, kBlock, 2 * kBlock + 100},
            // Apart, a short last block, a single sector.
            CopyCase{"ApartToTheRight", 100, 30000, kBlock + 1},
            CopyCase{"ApartToTheLeft", 30000, 10, kBlock + 3},
            CopyCase{"OneSector", 0, kDiskSectors - 1, 1}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<CopyCase, bool>>& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Sparse" : "Dense");
    });

TEST(ImageCopyRefusals, RangesPastTheEnd) {
  vexlkit::TempDir tmp("imagecopy");
  const std::string path = tmp / "disk.img";
  ASSERT_TRUE(vexlkit::WriteHostFile(path, std::string(100 * 512, 'x')));
  DiskImage img;
  std::string error;
  ASSERT_TRUE(img.open(path, false, error)) << error;
  EXPECT_FALSE(img.copySectors(0, 50, 51));
  EXPECT_FALSE(img.copySectors(50, 0, 51));
  EXPECT_FALSE(img.copySectors(101, 0, 0));
  EXPECT_TRUE(img.copySectors(0, 50, 50));
  EXPECT_EQ(vexlkit::Slurp(path), std::string(100 * 512, 'x'));
}

}  // namespace
}  // namespace quorl
