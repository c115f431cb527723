// Block devices as disks: only when the configuration names one as a device, whole-sector 512-byte
// devices that nobody uses, opened exclusively, and read again by the kernel after a write. A fake
// system stands in for the checks; a loop device over an image, where this machine lets the test
// make one, for the real thing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../src/disk_system.h"
#include "../src/engine.h"
#include "engine_fixture.h"

namespace quorl {
namespace {

using Vexl::LoadLe32;
using Vexl::StoreLe32;

// One path claims to be a block device; it is an image file underneath.
class FakeDisks : public DiskSystem {
 public:
  std::string device;
  uint64_t bytes = 0;
  uint32_t sector = 512;
  bool in_use = false;
  int open_error = 0;
  std::vector<bool> exclusive;  // of each open of the device
  int rereads = 0;

  Kind kind(const std::string& path, int& error) override {
    if (path == device) return Kind::Block;
    return real_->kind(path, error);
  }
  int open(const std::string& path, bool write, bool excl) override {
    if (path != device) return real_->open(path, write, excl);
    exclusive.push_back(excl);
    if (open_error) return -open_error;
    return real_->open(path, write, false);
  }
  bool deviceBytes(int, uint64_t& out) override {
    out = bytes;
    return true;
  }
  bool sectorBytes(int, uint32_t& out) override {
    out = sector;
    return true;
  }
  bool mounted(int) override { return in_use; }
  bool rereadPartitions(int) override {
    ++rereads;
    return reread_result;
  }
  bool reread_result = true;

 private:
  DiskSystem* real_ = &diskSystem();
};

class BlockDeviceTest : public EngineTest {
 protected:
  void SetUp() override {
    VEXLKIT_SKIP_WITHOUT("sfdisk");
    img = image("dev.img", 16, "label: dos\n,4M,83\n,4M,83\n");
    fake.device = img;
    fake.bytes = 12 << 20;  // the device's own size, not the file's
    setDiskSystem(&fake);
  }
  void TearDown() override {
    EngineTest::TearDown();
    setDiskSystem(nullptr);
  }
  std::string img;
  FakeDisks fake;
};

struct Refusal {
  const char* name;
  const char* word;  // configuration word
  uint32_t sector;
  bool in_use;
  int open_error;
  const char* why;   // in the journal's error
};

class BlockDeviceRefusals : public BlockDeviceTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(BlockDeviceRefusals, AreReportedAndNothingIsListed) {
  const Refusal& r = GetParam();
  fake.sector = r.sector;
  fake.in_use = r.in_use;
  fake.open_error = r.open_error;
  configure(std::string(r.word) + " " + img + "\n");
  EXPECT_EQ(stubInit(0), kBadName);
  auto init = journal("stubInit");
  ASSERT_FALSE(init.empty());
  EXPECT_NE(init.back().find(r.why), std::string::npos) << init.back();
  if (std::string(r.word) == "disk") {
    EXPECT_TRUE(fake.exclusive.empty()) << "never opened";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, BlockDeviceRefusals,
    ::testing::Values(Refusal{"NotNamedAsADevice", "disk", 512, false, 0, "only used when the configuration names it"},
                      Refusal{"SectorsOf4096", "device", 4096, false, 0, "sectors of 4096 bytes"},
                      Refusal{"Mounted", "device", 512, true, 0, "is mounted"},
                      Refusal{"BusyInTheKernel", "device", 512, false, EBUSY, "in use"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlockDeviceTest, ANamedDeviceIsOpenedExclusivelyAndReadAgainAfterAWrite) {
  configure("device " + img + "\n");
  ASSERT_EQ(stubInit(0), 0u);
  ASSERT_FALSE(fake.exclusive.empty());
  EXPECT_TRUE(fake.exclusive[0]);
  auto disks = diskIds();
  ASSERT_EQ(disks.size(), 1u);
  std::array<uint8_t, kDiskRecordSize> d{};
  StoreLe32(d.data() + disk::kId, disks[0]);
  ASSERT_EQ(stubAct(0, kDiskInfo, d.data(), kDiskRecordSize), 0u);
  EXPECT_EQ(LoadLe32(d.data() + disk::kSizeSectors), (12u << 20) / 512) << "the device's size";
  uint8_t v[4] = {};
  ASSERT_EQ(stubAct(0, kOpenBatch, v, 4), 0u);
  uint32_t b = LoadLe32(v);
  Engine::instance().view(b)->disks[0].entries[1].type = 0x0C;
  EXPECT_EQ(fake.rereads, 0);
  ASSERT_EQ(stubAct(b, kApplyBatch, v, 4), kApplied);
  EXPECT_EQ(fake.rereads, 1);
  auto r = vexlkit::Run({"sfdisk", "-J", img});
  EXPECT_NE(r.out.find("\"type\": \"c\""), std::string::npos) << r.out;
  EXPECT_EQ(journal("stubAct").back().find("warning"), std::string::npos);
  // A kernel that cannot read the table again (a partition in use) is noted, the write stands.
  fake.reread_result = false;
  ASSERT_EQ(stubAct(0, kOpenBatch, v, 4), 0u);
  b = LoadLe32(v);
  Engine::instance().view(b)->disks[0].entries[1].type = 0x83;
  ASSERT_EQ(stubAct(b, kApplyBatch, v, 4), kApplied);
  EXPECT_NE(journal("stubAct").back().find("the kernel keeps its old partitions"), std::string::npos);
}

// An image file the process may read but not write (its mode, a read-only mount).
class ReadOnlyFile : public DiskSystem {
 public:
  explicit ReadOnlyFile(std::string p) : path(std::move(p)) { setDiskSystem(this); }
  ~ReadOnlyFile() override { setDiskSystem(nullptr); }
  Kind kind(const std::string& p, int& error) override { return real_->kind(p, error); }
  int open(const std::string& p, bool write, bool excl) override {
    return p == path && write ? -EACCES : real_->open(p, write, excl);
  }
  bool deviceBytes(int fd, uint64_t& out) override { return real_->deviceBytes(fd, out); }
  bool sectorBytes(int fd, uint32_t& out) override { return real_->sectorBytes(fd, out); }
  bool mounted(int fd) override { return real_->mounted(fd); }
  bool rereadPartitions(int fd) override { return real_->rereadPartitions(fd); }
  std::string path;

 private:
  DiskSystem* real_ = &diskSystem();
};

// A disk image that cannot be written is listed, and its disk says why it takes no change: every
// change answers 73728 with the path and the system's reason, before anything is planned.
TEST_F(EngineTest, ReadOnlyImageRefusesChangesWithItsReason) {
  VEXLKIT_SKIP_WITHOUT("sfdisk");
  std::string img = image("ro.img", 16, "label: dos\n,4M,6\n");
  std::string before = vexlkit::Slurp(img);
  ReadOnlyFile ro(img);
  configure("disk " + img + "\n");
  ASSERT_EQ(stubInit(0), 0u);
  auto disks = diskIds();
  ASSERT_EQ(disks.size(), 1u);
  auto parts = entries(disks[0], 1);
  ASSERT_EQ(parts.size(), 2u);  // the partition and the free space behind it
  std::array<uint8_t, kDiskParametersSize> p{};
  StoreLe32(p.data() + diskparams::kDiskId, disks[0]);
  ASSERT_EQ(stubAct(0, kDiskParameters, p.data(), kDiskParametersSize), 0u);
  EXPECT_TRUE(p[diskparams::kFlags367] & diskparams::kUnchangeable);
  const std::string why = img + ": Permission denied";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + diskparams::kUnchangeableWhy)).rfind(why, 0), 0u);
  uint8_t v[4] = {};
  ASSERT_EQ(stubAct(0, kOpenBatch, v, 4), 0u);
  uint32_t b = LoadLe32(v);
  std::vector<uint8_t> create(kCreateRecordSize, 0);
  StoreLe32(create.data() + create::kFreeId, parts[1]);
  EXPECT_EQ(stubAct(b, kCreatePartition, create.data(), kCreateRecordSize), kProtected);
  EXPECT_NE(journal("stubAct").back().find(why), std::string::npos) << journal("stubAct").back();
  std::array<uint8_t, kPartitionRecordSize> r{};
  StoreLe32(r.data() + part::kId, parts[0]);
  EXPECT_EQ(stubAct(b, kDeletePartition, r.data(), kPartitionRecordSize), kProtected);
  EXPECT_EQ(stubAct(b, kApplyBatch, v, 4), kApplied) << "an empty batch";
  EXPECT_TRUE(vexlkit::Slurp(img) == before);
}

// A loop device over an image: the kernel's own block device, where losetup may make one.
class LoopDevice : public EngineTest {
 protected:
  void TearDown() override {
    EngineTest::TearDown();
    if (!loop.empty()) vexlkit::Run({"losetup", "-d", loop});
  }
  std::string loop;
};

TEST_F(LoopDevice, IsADiskOnlyWhenNamedAsADevice) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "losetup");
  std::string img = image("loop.img", 16, "label: dos\n,4M,83\n,4M,83\n");
  auto made = vexlkit::Run({"losetup", "-f", "--show", img});
  if (made.code != 0 || made.out.empty())
    GTEST_SKIP() << "no loop device can be made here: " << made.err;
  loop = made.out.substr(0, made.out.find('\n'));
  configure("disk " + loop + "\n");
  EXPECT_EQ(stubInit(0), kBadName) << "a block device named as an image";
  configure("device " + loop + "\n");
  ASSERT_EQ(stubInit(0), 0u);
  auto disks = diskIds();
  ASSERT_EQ(disks.size(), 1u);
  auto top = entries(disks[0], 1);
  ASSERT_EQ(top.size(), 3u);  // two partitions and the free space after them
  uint8_t v[4] = {};
  ASSERT_EQ(stubAct(0, kOpenBatch, v, 4), 0u);
  uint32_t b = LoadLe32(v);
  Engine::instance().view(b)->disks[0].entries[0].type = 0x0C;
  ASSERT_EQ(stubAct(b, kApplyBatch, v, 4), kApplied);
  stubDone();
  auto r = vexlkit::Run({"sfdisk", "-J", img});
  EXPECT_NE(r.out.find("\"type\": \"c\""), std::string::npos) << r.out;
  EXPECT_EQ(vexlkit::Run({"sfdisk", "--verify", img}).code, 0);
}

}  // namespace
}  // namespace quorl
