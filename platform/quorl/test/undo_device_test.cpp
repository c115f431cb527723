// The device under a volume change that may fail: whatever the volume wrote, in blocks of any size
// and over itself, a rollback gives back the bytes of before; where it could not keep them all
// (past its limit, a sector it could not read) it says so and writes nothing back.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../src/undo_device.h"
#include "vexlkit/Devices.h"

namespace quorl {
namespace {

struct UndoCase {
  const char* name;
  uint32_t block;       // the block size the volume writes in
  uint64_t limit;       // bytes of former contents the device may keep
  uint64_t bad_sector;  // a sector that cannot be read (0: none)
  bool rolled_back;     // the device is as before afterwards
};

void PrintTo(const UndoCase& c, std::ostream* os) { *os << c.name; }

class UndoDevices : public ::testing::TestWithParam<UndoCase> {};

TEST_P(UndoDevices, GiveBackWhatTheyKept) {
  const UndoCase& c = GetParam();
  vexlkit::MemoryDevice inner(64 * 1024);
  for (size_t i = 0; i < inner.Bytes().size(); ++i) inner.Bytes()[i] = uint8_t(i * 7 + i / 512);
  const std::vector<uint8_t> before = inner.Bytes();
  if (c.bad_sector) inner.AddBadSectors(c.bad_sector, 1);
  UndoDevice undo(inner, c.limit);
  undo.SetBlockSize(c.block);
  std::vector<uint8_t> ones(3 * c.block, 0x11), twos(2 * c.block, 0x22);
  uint64_t at = 2;
  ASSERT_EQ(undo.Write(&at, ones.data(), 3), VEXL_SUCCESS);
  at = 3;  // over the first write: the oldest contents are the ones to keep
  ASSERT_EQ(undo.Write(&at, twos.data(), 2), VEXL_SUCCESS);
  at = 10;
  ASSERT_EQ(undo.Write(&at, twos.data(), 1), VEXL_SUCCESS);
  const std::vector<uint8_t> written = inner.Bytes();
  ASSERT_NE(written, before);
  inner.ClearBadSectors();
  EXPECT_EQ(undo.rollback(), c.rolled_back);
  EXPECT_EQ(inner.Bytes() == before, c.rolled_back);
  if (!c.rolled_back) {
    EXPECT_EQ(inner.Bytes(), written) << "a partial rollback was written";
  }
  EXPECT_EQ(undo.GetBlockSize(), c.block) << "the volume's block size changed";
}

INSTANTIATE_TEST_SUITE_P(Table, UndoDevices,
                         ::testing::Values(UndoCase{"Sectors", 512, 1 << 20, 0, true},
                                           UndoCase{"Clusters", 4096, 1 << 20, 0, true},
                                           // Four blocks of 4 KiB are written: 12 KiB cannot keep them.
                                           UndoCase{"PastTheLimit", 4096, 12 * 1024, 0, false},
                                           UndoCase{"NothingKept", 512, 0, 0, false},
                                           // Sector 3 lies in the first write (blocks 2 to 4 of 512 bytes).
                                           UndoCase{"UnreadableBeforeTheWrite", 512, 1 << 20, 3, false}),
                         [](const ::testing::TestParamInfo<UndoCase>& i) { return std::string(i.param.name); });

// A device that kept nothing because nothing was written rolls back to itself.
TEST(UndoDevice, NothingWrittenIsNothingToGiveBack) {
  vexlkit::MemoryDevice inner(8 * 1024);
  UndoDevice undo(inner, 0);
  EXPECT_TRUE(undo.rollback());
  EXPECT_EQ(inner.Writes(), 0u);
}

}  // namespace
}  // namespace quorl
