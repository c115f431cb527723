// Optical drives: image files the configuration names, listed with command 283 in two steps (the
// count first, then the drive numbers).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"

namespace quorl {
namespace {

using Vexl::LoadLe32;
using Vexl::StoreLe32;

class OpticalTest : public EngineTest {
 protected:
  std::string disc(const std::string& name) { return tmp.Image(name, 1 << 20); }
  uint32_t list(std::vector<uint8_t>& rec, uint32_t said) {
    StoreLe32(rec.data() + optical::kSize, said);
    return stubAct(0, kOpticalDrives, rec.data(), uint32_t(rec.size()));
  }
};

TEST_F(OpticalTest, TheCountFirstThenTheDriveNumbers) {
  configure("optical " + disc("a.iso") + " 7\noptical " + disc("b.iso") + "\noptical " + disc("c.iso") + " 0x21\n");
  ASSERT_EQ(stubInit(0), 0u);
  std::vector<uint8_t> small(kOpticalListMinSize, 0xEE);
  EXPECT_EQ(list(small, kOpticalListMinSize), kOutOfMemory);
  EXPECT_EQ(small[optical::kCount], 3);
  std::vector<uint8_t> full(opticalListSize(3), 0xEE);
  ASSERT_EQ(list(full, uint32_t(full.size())), 0u);
  EXPECT_EQ(full[optical::kCount], 3);
  // Numbers as configured; without one, the drive's place.
  EXPECT_EQ(std::vector<uint8_t>(full.begin() + optical::kDrives, full.begin() + optical::kDrives + 3),
            (std::vector<uint8_t>{7, 1, 0x21}));
  EXPECT_EQ(full.back(), 0);
  auto lines = journal("stubAct");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("\"cmd\":283,\"handle\":0,\"size\":6,\"name\":\"list optical drives\","
                                        "\"drives\":3,\"status\":65562"),
            std::string::npos)
      << lines[lines.size() - 2];
}

TEST_F(OpticalTest, NoDrivesFitTheSmallRecord) {
  configure("");
  ASSERT_EQ(stubInit(0), 0u);
  std::vector<uint8_t> small(kOpticalListMinSize, 0xEE);
  EXPECT_EQ(list(small, kOpticalListMinSize), 0u);
  EXPECT_EQ(small[optical::kCount], 0);
}

TEST_F(OpticalTest, RecordsThatLieAboutTheirSizeAreRefused) {
  configure("optical " + disc("a.iso") + "\n");
  ASSERT_EQ(stubInit(0), 0u);
  std::vector<uint8_t> rec(kOpticalListMinSize + 1, 0);
  EXPECT_EQ(list(rec, 4096), kInvalidArgument) << "more room said than given";
  EXPECT_EQ(list(rec, 3), kInvalidArgument) << "less than the smallest record";
  std::vector<uint8_t> tiny(kOpticalListMinSize - 1, 0);
  EXPECT_EQ(stubAct(0, kOpticalDrives, tiny.data(), uint32_t(tiny.size())), kInvalidArgument);
}

TEST_F(OpticalTest, OnlyImageFilesUnlessADeviceIsNamed) {
  std::string iso = disc("a.iso");
  std::vector<StartCase> cases = refusedFiles("optical", iso);
  cases.insert(cases.end(), {
      {"optical " + iso + " 256\n", kInvalidArgument},      // a drive number is one byte
      {"optical " + iso + " x\n", kInvalidArgument},
      {"optical\n", kInvalidArgument},
      {"optical-device " + iso + " 3\n", 0},                // an image may be named as a device too
      {"recorder 1 4\n", 0},                                // a recorder is opened when an archive needs it
      {"recorder 0\n", kInvalidArgument},                   // the optical library counts its drives from 1
      {"recorder 256\n", kInvalidArgument},
      {"recorder 1 256\n", kInvalidArgument},
      {"recorder x\n", kInvalidArgument},
      {"recorder\n", kInvalidArgument},
  });
  expectStarts(cases);
}

// Recorders are listed with the image drives, in the order of the configuration.
TEST_F(OpticalTest, RecordersAreListedWithTheImages) {
  configure("optical " + disc("a.iso") + " 7\nrecorder 2 9\nrecorder 1\n");
  ASSERT_EQ(stubInit(0), 0u);
  std::vector<uint8_t> full(opticalListSize(3), 0xEE);
  ASSERT_EQ(list(full, uint32_t(full.size())), 0u);
  EXPECT_EQ(std::vector<uint8_t>(full.begin() + optical::kDrives, full.begin() + optical::kDrives + 3),
            (std::vector<uint8_t>{7, 9, 2}));
}

}  // namespace
}  // namespace quorl
