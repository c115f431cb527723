// The partition commands of the stand-in engine on their own: what they refuse, and that nothing
// reaches the disk before a batch is applied.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "quorl/abi.h"
#include "base/ByteOrder.h"
#include "base/TokenTable.h"
#include "vexlkit/Expect.h"
#include "vexlkit/TempDir.h"
#include "vexlkit/Tools.h"

namespace quorl {
namespace {

using Vexl::LoadLe32;
using Vexl::StoreLe32;

// One disk: a 16 MiB primary, an extended partition with one 8 MiB logical, free space in both.
class PartitionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXLKIT_SKIP_WITHOUT("sfdisk");
    img = tmp.Image("d.img", 64ull << 20);
    std::string in = tmp / "d.in";
    vexlkit::WriteHostFile(in, "label: dos\n,16M,83\n,40M,5\n18M,8M,83\n");
    vexlkit::RunOptions o;
    o.inputPath = in;
    ASSERT_EQ(vexlkit::Run({"sfdisk", "-q", img}, o).code, 0);
    std::string cfg = tmp / "q.cfg";
    vexlkit::WriteHostFile(cfg, "disk " + img + "\n");
    ::setenv("QUORL_CONFIG", cfg.c_str(), 1);
    ASSERT_EQ(stubInit(0), 0u);
    std::array<uint8_t, kDiskListSize> l{};
    ASSERT_EQ(stubAct(0, kListDisks, l.data(), kDiskListSize), 0u);
    disk = LoadLe32(l.data() + disklist::kIds);
    for (uint32_t level : {1u, 0u})
      for (uint32_t i = 0;; ++i) {
        std::array<uint8_t, kIteratorSize> it{};
        StoreLe32(it.data() + iter::kLevel, level);
        StoreLe32(it.data() + iter::kIndex, i);
        StoreLe32(it.data() + iter::kDiskId, disk);
        if (stubAct(0, kIteratePartitions, it.data(), kIteratorSize) != 0) break;
        ids.push_back(LoadLe32(it.data() + iter::kPartitionId));
      }
    // Level 1: primary, extended, free; level 0: logical, free.
    ASSERT_EQ(ids.size(), 5u);
    before = vexlkit::Slurp(img);
  }
  void TearDown() override {
    stubDone();
    ::unsetenv("QUORL_CONFIG");
  }
  uint32_t batch() {
    uint8_t v[4] = {};
    uint32_t newest = handles.empty() ? 0 : handles.back();
    EXPECT_EQ(stubAct(newest, kOpenBatch, v, 4), 0u);
    handles.push_back(LoadLe32(v));
    return handles.back();
  }
  uint32_t partitionRecord(uint32_t command, uint32_t id, uint32_t start, uint32_t size, uint32_t target = 0) {
    std::array<uint8_t, kPartitionRecordSize> r{};
    StoreLe32(r.data() + part::kId, id);
    StoreLe32(r.data() + part::kSize, size);
    StoreLe32(r.data() + request::kNewStart, start);
    StoreLe32(r.data() + request::kTarget, target);
    return stubAct(batch(), command, r.data(), kPartitionRecordSize);
  }
  vexlkit::TempDir tmp{"quorlparts"};
  std::string img, before;
  uint32_t disk = 0;
  std::vector<uint32_t> ids, handles;
};

TEST_F(PartitionCommands, RefuseWhatDoesNotFit) {
  const uint32_t primary = ids[0], extended = ids[1], free_top = ids[2], logical = ids[3];
  std::vector<uint8_t> create(kCreateRecordSize, 0);
  StoreLe32(create.data() + create::kFreeId, primary);
  EXPECT_EQ(stubAct(batch(), kCreatePartition, create.data(), kCreateRecordSize), kNoRoom) << "not a free space";
  StoreLe32(create.data() + create::kFreeId, 999);
  EXPECT_EQ(stubAct(batch(), kCreatePartition, create.data(), kCreateRecordSize), kNoSuchObject);
  StoreLe32(create.data() + create::kFreeId, free_top);
  create[create::kOptions] = create::kLogical;
  EXPECT_EQ(stubAct(batch(), kCreatePartition, create.data(), kCreateRecordSize), kNotPossible)
      << "a logical partition outside the extended one";
  create[create::kOptions] = create::kExtended;
  EXPECT_EQ(stubAct(batch(), kCreatePartition, create.data(), kCreateRecordSize), kNotPossible)
      << "a second extended partition";
  // Moves and resizes stay on the disk, off the other partitions, and keep the logicals inside.
  EXPECT_EQ(partitionRecord(kResizeMove, primary, 2048, 200000), kNoRoom);
  EXPECT_EQ(partitionRecord(kResizeMove, logical, 2048, 2048), kNoRoom);
  EXPECT_EQ(partitionRecord(kResizeMove, extended, 0, 2048), kNoRoom);
  EXPECT_EQ(partitionRecord(kResizeMove, free_top, 0, 2048), kNotPossible);
  EXPECT_EQ(partitionRecord(kCopyPartition, extended, 0, 0, free_top), kNotPossible);
  std::array<uint8_t, kWipeRecordSize> w{};
  StoreLe32(w.data() + wipe::kId, extended);
  w[wipe::kFlags] = wipe::kWipe;
  EXPECT_EQ(stubAct(batch(), kWipe, w.data(), kWipeRecordSize), kNotPossible);
  // Every command that changes the disk needs a batch.
  w[wipe::kFlags] = wipe::kWipe;
  StoreLe32(w.data() + wipe::kId, primary);
  EXPECT_EQ(stubAct(0, kWipe, w.data(), kWipeRecordSize), kNoSuchObject);
  EXPECT_EQ(vexlkit::Slurp(img), before);
}

TEST_F(PartitionCommands, SectorRequestsAreChecked) {
  std::array<uint8_t, 512> sector{};
  uint32_t token = kit::TokenTable::Instance().Issue(sector.data(), kTokenSectorBuffer);
  ASSERT_NE(token, 0u);
  struct Case {
    uint32_t first, count, buffer;
    uint32_t read_status;
  } cases[] = {{0, 1, token, kOk},
               {0, 0, token, kInvalidArgument},
               {131071, 2, token, kInvalidArgument},
               {0, 1, token + 1, kInvalidArgument},
               {0, 1000, token, kInvalidArgument}};
  for (const auto& k : cases) {
    std::array<uint8_t, kSectorIoRecordSize> r{};
    StoreLe32(r.data() + sectors::kDiskId, disk);
    StoreLe32(r.data() + sectors::kFirst, k.first);
    StoreLe32(r.data() + sectors::kCount, k.count);
    StoreLe32(r.data() + sectors::kBuffer, k.buffer);
    EXPECT_EQ(stubAct(0, kReadSectors, r.data(), kSectorIoRecordSize), k.read_status) << k.first << " " << k.count;
  }
  // A write without a batch is refused; with one it waits for the batch to be applied.
  std::array<uint8_t, kSectorIoRecordSize> r{};
  StoreLe32(r.data() + sectors::kDiskId, disk);
  StoreLe32(r.data() + sectors::kCount, 1);
  StoreLe32(r.data() + sectors::kBuffer, token);
  ASSERT_EQ(stubAct(0, kReadSectors, r.data(), kSectorIoRecordSize), kOk);
  sector[100] ^= 0xFF;
  EXPECT_EQ(stubAct(0, kWriteSectors, r.data(), kSectorIoRecordSize), kNoSuchObject);
  uint32_t b = batch();
  EXPECT_EQ(stubAct(b, kWriteSectors, r.data(), kSectorIoRecordSize), kOk);
  EXPECT_EQ(vexlkit::Slurp(img), before);
  uint8_t v[4] = {};
  EXPECT_EQ(stubAct(b, kApplyBatch, v, 4), kApplied);
  EXPECT_EQ(uint8_t(vexlkit::Slurp(img)[100]), uint8_t(before[100] ^ 0xFF));
  kit::TokenTable::Instance().Release(token, kTokenSectorBuffer);
}

// What a batch leaves is read back against its plan before it counts as applied: a volume the
// plan says the batch formats, whose first sector a raw write of the same batch then overwrites, fails
// the apply with the place and the reason.
TEST_F(PartitionCommands, ApplyReadsBackWhatItPlanned) {
  uint32_t b = batch();
  std::array<uint8_t, kPartitionRecordSize> f{};
  StoreLe32(f.data() + part::kId, ids[0]);
  *at(f, part::fs_code) = fscode::kFat16;
  ASSERT_EQ(stubAct(b, kFormat, f.data(), kPartitionRecordSize), kOk);
  // Bytes other than those the sector holds now: a raw write changes only what differs from them.
  std::array<uint8_t, 512> junk;
  junk.fill(0xEE);
  uint32_t token = kit::TokenTable::Instance().Issue(junk.data(), kTokenSectorBuffer);
  std::array<uint8_t, kSectorIoRecordSize> r{};
  StoreLe32(r.data() + sectors::kDiskId, disk);
  StoreLe32(r.data() + sectors::kFirst, 2048);  // the first partition's boot sector
  StoreLe32(r.data() + sectors::kCount, 1);
  StoreLe32(r.data() + sectors::kBuffer, token);
  ASSERT_EQ(stubAct(b, kWriteSectors, r.data(), kSectorIoRecordSize), kOk);
  uint8_t v[4] = {};
  EXPECT_EQ(stubAct(b, kApplyBatch, v, 4), kNotPossible);
  kit::TokenTable::Instance().Release(token, kTokenSectorBuffer);
}

// Every named wipe method: listed with its stages, and applied it leaves its last pass on the
// partition's sectors and nothing else changed. One disk for all: each wipe goes over the last.
TEST_F(PartitionCommands, WipeMethodsLeaveTheirLastPass) {
  struct MethodCase {
    uint32_t code;
    const char* name;
    uint32_t passes;
    int last;  // the byte of a fill as last pass, -1 random bytes
  } cases[] = {{0, "US_DOD", 3, -1},           {1, "US_NAVY_RLL", 3, -1},        {2, "US_NAVY_MFM", 3, -1},
               {3, "BRITISH_HMG_INFOSEC", 3, -1}, {4, "GERMAN_VSLTR", 7, 0xAA},    {5, "AUSTRALIAN_ASCI_33", 1, -1},
               {6, "RUSSIAN_GOST", 2, -1},     {7, "GUTTMANS", 35, -1},          {8, "SCHNEIERS", 7, -1},
               {9, "VANTRELS", 4, 0x00}};
  std::array<uint8_t, kWipeMethodListSize> list{};
  ASSERT_EQ(stubAct(0, kWipeMethods, list.data(), kWipeMethodListSize), kOk);
  uint32_t count = LoadLe32(list.data() + wipemethod::kCount);
  EXPECT_EQ(count, std::size(cases));
  auto& tokens = kit::TokenTable::Instance();
  auto* entries = tokens.LookupAs<const uint8_t>(LoadLe32(list.data() + wipemethod::kList), kTokenWipeMethods);
  ASSERT_NE(entries, nullptr);
  // The logical partition: 8 MiB at 18 MiB.
  const size_t at = 18u << 20, size = 8u << 20;
  auto slice = [&] {
    std::string s(size, '\0');
    std::ifstream in(img, std::ios::binary);
    in.seekg(std::streamoff(at));
    in.read(s.data(), std::streamsize(size));
    return in ? s : std::string();
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const uint8_t* entry = nullptr;
    for (uint32_t i = 0; i < count; ++i)
      if (LoadLe32(entries + i * kWipeMethodEntrySize + wipemethod::kCode) == k.code)
        entry = entries + i * kWipeMethodEntrySize;
    ASSERT_NE(entry, nullptr);
    auto* name = tokens.LookupAs<const char>(LoadLe32(entry + wipemethod::kName), kTokenWipeMethodName);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, k.name);
    EXPECT_EQ(entry[wipemethod::kEraseStages], k.passes);
    EXPECT_EQ(entry[wipemethod::kVerifyStages], 1);

    std::array<uint8_t, kClearFreeSpaceRecordSize> r{};
    StoreLe32(r.data() + clearfree::kId, ids[3]);
    StoreLe32(r.data() + clearfree::kMethod, k.code);
    r[clearfree::kAccuracy] = 100;
    StoreLe32(r.data() + clearfree::kWipe, 1);
    std::string was = slice();
    uint32_t b = batch();
    ASSERT_EQ(stubAct(b, kClearFreeSpace, r.data(), kClearFreeSpaceRecordSize), kOk);
    EXPECT_EQ(slice(), was) << "nothing before the batch is applied";
    uint8_t v[4] = {};
    ASSERT_EQ(stubAct(b, kApplyBatch, v, 4), kApplied);
    handles.clear();  // the next batch starts from the disk as it is now
    std::string now = slice();
    if (k.last >= 0) {
      EXPECT_EQ(now.find_first_not_of(char(k.last)), std::string::npos);
    } else {
      EXPECT_NE(now, was) << "fresh random bytes";
      std::array<size_t, 256> seen{};
      for (unsigned char c : now) ++seen[c];
      for (size_t i = 0; i < 256; ++i) EXPECT_GT(seen[i], size / 512) << "random bytes spread over every value: " << i;
    }
  }
  std::string after = vexlkit::Slurp(img);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(0, at), before.substr(0, at)) << "nothing else changed";
  EXPECT_EQ(after.substr(at + size), before.substr(at + size)) << "nothing else changed";
}

TEST_F(PartitionCommands, WipeMethodRefusals) {
  std::array<uint8_t, kClearFreeSpaceRecordSize> r{};
  StoreLe32(r.data() + clearfree::kId, ids[3]);
  StoreLe32(r.data() + clearfree::kMethod, 10);
  StoreLe32(r.data() + clearfree::kWipe, 1);
  EXPECT_EQ(stubAct(batch(), kClearFreeSpace, r.data(), kClearFreeSpaceRecordSize), kInvalidArgument)
      << "no such method";
  StoreLe32(r.data() + clearfree::kMethod, 0);
  EXPECT_EQ(stubAct(0, kClearFreeSpace, r.data(), kClearFreeSpaceRecordSize), kNoSuchObject) << "no batch";
  StoreLe32(r.data() + clearfree::kId, ids[1]);
  EXPECT_EQ(stubAct(batch(), kClearFreeSpace, r.data(), kClearFreeSpaceRecordSize), kNotPossible)
      << "an extended partition";
  EXPECT_EQ(vexlkit::Slurp(img), before);
}

}  // namespace
}  // namespace quorl
