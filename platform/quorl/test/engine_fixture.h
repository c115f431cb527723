// The engine test fixture: images partitioned by sfdisk, a configuration over them and the readers
// of the listing records.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "quorl/abi.h"
#include "base/ByteOrder.h"
#include "vexlkit/Expect.h"
#include "vexlkit/TempDir.h"
#include "vexlkit/Tools.h"

namespace quorl {

// A configuration and what a start over it answers.
struct StartCase {
  std::string config;
  uint32_t status;
};

class EngineTest : public ::testing::Test {
 protected:
  void expectStarts(const std::vector<StartCase>& cases) {
    for (const auto& c : cases) {
      configure(c.config);
      EXPECT_EQ(stubInit(0), c.status) << c.config;
    }
  }
  // The names a configuration line of this keyword refuses in place of an image file: a symbolic
  // link (never followed, even to a good image), what is neither an image nor a block device, and
  // a missing file.
  std::vector<StartCase> refusedFiles(const std::string& keyword, const std::string& good) {
    std::string link = tmp / ("link-" + keyword);
    EXPECT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    return {{keyword + " " + link + "\n", kBadName},
            {keyword + " /dev/null\n", kBadName},
            {keyword + " " + (tmp / ("missing-" + keyword)) + "\n", kBadName}};
  }
  vexlkit::TempDir tmp{"quorl"};
  std::string image(const std::string& name, unsigned mb, const std::string& sfdisk) {
    std::string img = tmp.Image(name, uint64_t(mb) << 20);
    std::string in = tmp / (name + ".in");
    vexlkit::WriteHostFile(in, sfdisk);
    vexlkit::RunOptions o;
    o.inputPath = in;
    EXPECT_EQ(vexlkit::Run({"sfdisk", "-q", img}, o).code, 0);
    return img;
  }
  void configure(const std::string& text) {
    std::string cfg = tmp / "q.cfg";
    vexlkit::WriteHostFile(cfg, text + "journal " + (tmp / "j.jsonl") + "\n");
    ::setenv("QUORL_CONFIG", cfg.c_str(), 1);
  }
  // The journal's lines that name this operation ("" for every line).
  std::vector<std::string> journal(const std::string& op = "") {
    std::vector<std::string> v;
    std::ifstream in(tmp / "j.jsonl");
    for (std::string line; std::getline(in, line);)
      if (op.empty() || line.rfind("{\"op\":\"" + op + "\"", 0) == 0) v.push_back(line);
    return v;
  }
  void TearDown() override {
    stubDone();
    ::unsetenv("QUORL_CONFIG");
  }
  std::vector<uint32_t> diskIds(uint32_t handle = 0) {
    std::array<uint8_t, kDiskListSize> l{};
    EXPECT_EQ(stubAct(handle, kListDisks, l.data(), kDiskListSize), 0u);
    std::vector<uint32_t> v;
    for (unsigned i = 0; i < l[0]; ++i) v.push_back(Vexl::LoadLe32(l.data() + disklist::kIds + 4 * i));
    return v;
  }
  std::vector<uint32_t> entries(uint32_t disk, uint32_t level, uint32_t handle = 0) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0;; ++i) {
      std::array<uint8_t, kIteratorSize> it{};
      Vexl::StoreLe32(it.data() + iter::kLevel, level);
      Vexl::StoreLe32(it.data() + iter::kIndex, i);
      Vexl::StoreLe32(it.data() + iter::kDiskId, disk);
      uint32_t st = stubAct(handle, kIteratePartitions, it.data(), kIteratorSize);
      if (st == kEndOfList) {
        EXPECT_EQ(Vexl::LoadLe32(it.data() + iter::kPartitionId), 0u);
        return v;
      }
      EXPECT_EQ(st, 0u);
      if (st != 0 || i > 64) return v;
      v.push_back(Vexl::LoadLe32(it.data() + iter::kPartitionId));
    }
  }
  std::array<uint8_t, kPartitionRecordSize> info(uint32_t id, uint32_t handle = 0) {
    std::array<uint8_t, kPartitionRecordSize> r{};
    Vexl::StoreLe32(r.data() + part::kId, id);
    EXPECT_EQ(stubAct(handle, kPartitionInfo, r.data(), kPartitionRecordSize), 0u);
    return r;
  }
};

}  // namespace quorl
