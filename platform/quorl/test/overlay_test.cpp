// The sectors of a batch over its disk: what each view reads, copies that do not see each other's
// writes, partial chunks filled from the disk, and the write onto the disk at APPLY.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../src/image.h"
#include "../src/overlay.h"
#include "vexlkit/TempDir.h"
#include "vexlkit/Tools.h"

namespace quorl {
namespace {

std::vector<uint8_t> sectors(uint32_t count, uint8_t fill) { return std::vector<uint8_t>(size_t(count) * 512, fill); }

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = tmp / "disk.img";
    // 300 sectors: two whole chunks and a short last one, each sector holding its number's low byte.
    std::string bytes;
    for (int s = 0; s < 300; ++s) bytes += std::string(512, char(s));
    ASSERT_TRUE(vexlkit::WriteHostFile(path, bytes));
    std::string error;
    ASSERT_TRUE(img.open(path, false, error)) << error;
  }
  std::vector<uint8_t> read(const SectorOverlay& o, uint64_t sector, uint32_t count) {
    std::vector<uint8_t> out(size_t(count) * 512);
    EXPECT_TRUE(o.read(img, sector, count, out.data()));
    return out;
  }
  vexlkit::TempDir tmp{"overlay"};
  std::string path;
  DiskImage img;
};

TEST_F(OverlayTest, ViewsSeeTheirOwnWritesOverTheDisk) {
  SectorOverlay a;
  ASSERT_TRUE(a.write(img, 127, 2, sectors(2, 0xAA).data()));  // across a chunk boundary
  auto got = read(a, 126, 4);
  EXPECT_EQ(got[0], 126);
  EXPECT_EQ(got[512], 0xAA);
  EXPECT_EQ(got[1024], 0xAA);
  EXPECT_EQ(got[1536], 129) << "the rest of a written chunk is the disk's";
  SectorOverlay b = a;  // a batch opened over a
  ASSERT_TRUE(b.write(img, 128, 1, sectors(1, 0xBB).data()));
  ASSERT_TRUE(a.write(img, 127, 1, sectors(1, 0xCC).data()));
  EXPECT_EQ(read(a, 128, 1)[0], 0xAA) << "a copy's writes stay its own";
  EXPECT_EQ(read(b, 127, 1)[0], 0xAA) << "and the original's after the copy too";
  EXPECT_EQ(vexlkit::Slurp(path)[127 * 512], char(127)) << "nothing reaches the disk";
  // The short last chunk.
  ASSERT_TRUE(a.write(img, 299, 1, sectors(1, 0xDD).data()));
  EXPECT_EQ(read(a, 298, 2)[512], 0xDD);
  EXPECT_FALSE(a.write(img, 299, 2, sectors(2, 0).data())) << "past the disk's end";
  std::vector<uint8_t> out(1024);
  EXPECT_FALSE(a.read(img, 300, 1, out.data()));
}

TEST_F(OverlayTest, ApplyingWritesEveryChunkAndEmptiesTheView) {
  SectorOverlay a;
  ASSERT_TRUE(a.write(img, 5, 1, sectors(1, 0xEE).data()));
  ASSERT_TRUE(a.write(img, 299, 1, sectors(1, 0xEF).data()));
  auto state = a.state();  // a volume mounted on the view keeps this
  ASSERT_TRUE(a.applyTo(img));
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(state->chunks.empty()) << "a mounted volume reads the disk from now on";
  std::string disk = vexlkit::Slurp(path);
  ASSERT_EQ(disk.size(), 300u * 512);
  EXPECT_EQ(disk[5 * 512], char(0xEE));
  EXPECT_EQ(disk[6 * 512], char(6));
  EXPECT_EQ(disk[299 * 512], char(0xEF));
  EXPECT_EQ(disk[4 * 512 + 511], char(4));
}

// A batch opened over another holds the other's writes: once the older is applied, the newer lets
// go of what it only inherited (the disk may change under it before it is applied in turn) and
// keeps the chunks it wrote itself.
TEST_F(OverlayTest, AnAppliedViewIsForgottenByTheViewsCopiedFromIt) {
  SectorOverlay older;
  ASSERT_TRUE(older.write(img, 5, 1, sectors(1, 0xA1).data()));
  ASSERT_TRUE(older.write(img, 130, 1, sectors(1, 0xA2).data()));
  SectorOverlay newer = older;
  ASSERT_TRUE(newer.write(img, 131, 1, sectors(1, 0xB1).data()));  // the second chunk, now its own
  newer.forgetShared(older);
  ASSERT_TRUE(older.applyTo(img));
  // The first chunk changes on the disk after the apply, as a restore or format would change it.
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fseek(f, 5 * 512, SEEK_SET);
  std::fwrite(sectors(1, 0xC1).data(), 1, 512, f);
  std::fclose(f);
  EXPECT_EQ(read(newer, 5, 1)[0], 0xC1) << "the inherited chunk is read from the disk";
  EXPECT_EQ(read(newer, 130, 2)[0], 0xA2);
  EXPECT_EQ(read(newer, 131, 1)[0], 0xB1) << "its own chunk stays";
  ASSERT_TRUE(newer.applyTo(img));
  std::string disk = vexlkit::Slurp(path);
  EXPECT_EQ(disk[5 * 512], char(0xC1)) << "not laid back over the change";
  EXPECT_EQ(disk[131 * 512], char(0xB1));
}

}  // namespace
}  // namespace quorl
