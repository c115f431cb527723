// The stand-in engine on its own: configuration, refusals, records, batches and their writes,
// judged by sfdisk on the images it reads and writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

#include "../src/engine.h"
#include "../src/journal.h"
#include "engine_fixture.h"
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

TEST_F(EngineTest, ReadsTheTablesSfdiskWrote) {
  VEXLKIT_SKIP_WITHOUT("sfdisk");
  std::string img = image("a.img", 64, "label: dos\n,16M,c,*\n,,5\n,8M,83\n,8M,82\n,,7\n");
  configure("disk " + img + "\n");
  ASSERT_EQ(stubInit(0), 0u);
  auto disks = diskIds();
  ASSERT_EQ(disks.size(), 1u);
  auto top = entries(disks[0], 1);
  auto inside = entries(disks[0], 0);
  ASSERT_EQ(top.size(), 2u);  // the FAT primary and the extended partition; no room left outside
  ASSERT_EQ(inside.size(), 3u);
  auto p = info(top[0]);
  EXPECT_EQ(LoadLe32(p.data() + part::kStart), 2048u);
  EXPECT_EQ(p[part::kState] & (part::kStateActive | part::kStatePrimary), part::kStateActive | part::kStatePrimary);
  EXPECT_EQ(info(top[1])[part::kKind] & part::kKindExtended, part::kKindExtended);
  for (uint32_t id : inside) EXPECT_EQ(info(id)[part::kState] & part::kStatePrimary, 0);
  // Ids are unique across disks, partitions and free spaces.
  std::vector<uint32_t> all = disks;
  all.insert(all.end(), top.begin(), top.end());
  all.insert(all.end(), inside.begin(), inside.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // The details name the Linux device of each entry.
  std::array<uint8_t, kPartitionDetailsSize> d{};
  StoreLe32(d.data() + details::kId, inside[1]);
  ASSERT_EQ(stubAct(0, kPartitionDetails, d.data(), kPartitionDetailsSize), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(d.data() + details::kLinuxName), "/dev/hda6");
  EXPECT_EQ(d[details::kTypeByte], 0x82);
}

TEST_F(EngineTest, RefusesWhatIsNoImageAndShortRecords) {
  VEXLKIT_SKIP_WITHOUT("sfdisk");
  std::string img = image("a.img", 8, "label: dos\n,4M,83\n");
  std::vector<StartCase> cases = refusedFiles("disk", img);
  cases.insert(cases.end(), {
      {"disk\n", kInvalidArgument},                 // a malformed configuration
      {"fault init 1 65562\n", kOutOfMemory},
  });
  expectStarts(cases);
  configure("disk " + img + "\n");
  ASSERT_EQ(stubInit(0), 0u);
  std::array<uint8_t, kDiskListSize> l{};
  EXPECT_EQ(stubAct(0, kListDisks, l.data(), kDiskListSize - 1), kInvalidArgument);
  EXPECT_EQ(stubAct(0, kListDisks, nullptr, kDiskListSize), kInvalidArgument);
  EXPECT_EQ(stubAct(0, 9999, l.data(), 4), kNotPossible);
  EXPECT_EQ(stubAct(77, kListDisks, l.data(), kDiskListSize), kNoSuchObject);  // no such batch
  std::array<uint8_t, kPartitionRecordSize> r{};
  StoreLe32(r.data() + part::kId, 424242);
  EXPECT_EQ(stubAct(0, kPartitionInfo, r.data(), kPartitionRecordSize), kNoSuchObject);
  // A tag record whose text token is not one of ours is refused.
  std::array<uint8_t, kTagRecordSize> t{};
  StoreLe32(t.data() + tag::kObjectId, diskIds()[0]);
  StoreLe32(t.data() + tag::kText, 12345);
  StoreLe32(t.data() + tag::kLength, kTagTextCapacity);
  EXPECT_EQ(stubAct(0, kGetTag, t.data(), kTagRecordSize), kInvalidArgument);
}

// One file is one disk: a second line naming it (the same path, a path through "..", a hard link)
// stops the start, as a configuration that is a folder does; a file named once still starts.
TEST_F(EngineTest, RefusesOneFileNamedTwiceAndAFolder) {
  VEXLKIT_SKIP_WITHOUT("sfdisk");
  std::string img = image("a.img", 8, "label: dos\n,4M,83\n");
  std::string other = image("b.img", 8, "label: dos\n,4M,83\n");
  std::string hard = tmp / "hard.img";
  ASSERT_EQ(::link(img.c_str(), hard.c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "sub").c_str(), 0700), 0);
  expectStarts({{"disk " + img + "\ndisk " + img + "\n", kBadName},
                {"disk " + img + "\ndisk " + (tmp / "sub/../a.img") + "\n", kBadName},
                {"disk " + img + "\ndisk " + hard + "\n", kBadName},
                {"disk " + img + "\ndisk " + other + "\n", kOk}});
  stubDone();
  ::setenv("QUORL_CONFIG", (tmp / "sub").c_str(), 1);
  EXPECT_EQ(stubInit(0), kInvalidArgument) << "a folder is no configuration";
}

TEST_F(EngineTest, BatchesAreViewsOnlyApplyingWrites) {
  VEXLKIT_SKIP_WITHOUT("sfdisk");
  std::string img = image("a.img", 24, "label: dos\n,8M,83\n,,5\n,4M,83\n,4M,83\n");
  configure("disk " + img + "\n");
  ASSERT_EQ(stubInit(0), 0u);
  std::string before = vexlkit::Slurp(img);
  uint8_t v[4] = {};
  ASSERT_EQ(stubAct(0, kOpenBatch, v, 4), 0u);
  uint32_t b1 = LoadLe32(v);
  ASSERT_EQ(stubAct(b1, kOpenBatch, v, 4), 0u);
  uint32_t b2 = LoadLe32(v);
  EXPECT_EQ(stubAct(b1, kOpenBatch, v, 4), kNoSuchObject);  // only the newest batch opens another
  // Change the newest view the way an operation would: the second logical partition's type.
  Engine& e = Engine::instance();
  View* view = e.view(b2);
  ASSERT_NE(view, nullptr);
  Entry* logical = nullptr;
  for (auto& x : view->disks[0].entries)
    if (x.kind == EntryKind::Logical) logical = &x;
  ASSERT_NE(logical, nullptr);
  logical->type = 0x0C;
  EXPECT_EQ(stubAct(b2, kNeedsRestart, v, 4), 0u);
  EXPECT_EQ(vexlkit::Slurp(img), before) << "a batch that is not applied changes nothing";
  EXPECT_EQ(stubAct(b2, kApplyBatch, v, 4), kNoSuchObject);  // the oldest goes first
  EXPECT_EQ(stubAct(b1, kApplyBatch, v, 4), kApplied);
  EXPECT_EQ(vexlkit::Slurp(img), before) << "a batch without changes writes nothing";
  EXPECT_EQ(stubAct(b2, kApplyBatch, v, 4), kApplied);
  auto r = vexlkit::Run({"sfdisk", "-J", img});
  EXPECT_NE(r.out.find("\"type\": \"c\""), std::string::npos) << r.out;
  EXPECT_EQ(vexlkit::Run({"sfdisk", "--verify", img}).code, 0);
  // Read again from the disk: the new type is what the engine finds.
  stubDone();
  ASSERT_EQ(stubInit(0), 0u);
  auto inside = entries(diskIds()[0], 0);
  ASSERT_GE(inside.size(), 2u);
  std::array<uint8_t, kPartitionDetailsSize> d{};
  StoreLe32(d.data() + details::kId, inside[1]);
  ASSERT_EQ(stubAct(0, kPartitionDetails, d.data(), kPartitionDetailsSize), 0u);
  EXPECT_EQ(d[details::kTypeByte], 0x0C);
}

TEST_F(EngineTest, RenumberingCatchesStaleIdsAndTagsFollow) {
  VEXLKIT_SKIP_WITHOUT("sfdisk");
  std::string img = image("a.img", 16, "label: dos\n,4M,83\n,4M,83\n");
  configure("disk " + img + "\nrenumber\n");
  ASSERT_EQ(stubInit(0), 0u);
  uint32_t disk = diskIds()[0];
  uint32_t first = entries(disk, 1)[0];
  char text[kTagTextCapacity] = "77";
  uint32_t token = kit::TokenTable::Instance().Issue(text, kTokenTagText);
  std::array<uint8_t, kTagRecordSize> t{};
  StoreLe32(t.data() + tag::kObjectId, first);
  StoreLe32(t.data() + tag::kText, token);
  StoreLe32(t.data() + tag::kLength, 2);
  ASSERT_EQ(stubAct(0, kSetTag, t.data(), kTagRecordSize), 0u);
  uint8_t v[4] = {};
  ASSERT_EQ(stubAct(0, kOpenBatch, v, 4), 0u);
  uint32_t b = LoadLe32(v);
  std::array<uint8_t, kPartitionRecordSize> r{};
  StoreLe32(r.data() + part::kId, first);
  EXPECT_EQ(stubAct(b, kPartitionInfo, r.data(), kPartitionRecordSize), kNoSuchObject) << "a stale id";
  uint32_t renamed = entries(diskIds(b)[0], 1, b)[0];
  EXPECT_NE(renamed, first);
  std::memset(text, 0, sizeof text);
  StoreLe32(t.data() + tag::kObjectId, renamed);
  StoreLe32(t.data() + tag::kLength, kTagTextCapacity);
  ASSERT_EQ(stubAct(b, kGetTag, t.data(), kTagRecordSize), 0u);
  EXPECT_STREQ(text, "77");
  kit::TokenTable::Instance().Release(token, kTokenTagText);
}

TEST_F(EngineTest, SettingsAreKeptInTheirFile) {
  std::string settings = tmp / "settings.bin";
  configure("settings " + settings + "\n");
  ASSERT_EQ(stubInit(0), 0u);
  std::vector<uint8_t> s(kSettingsSize, 0);
  ASSERT_EQ(stubAct(0, kReadSettings, s.data(), kSettingsSize), 0u);
  s[7] = 5;
  ASSERT_EQ(stubAct(0, kStoreSettings, s.data(), kSettingsSize), 0u);
  EXPECT_EQ(vexlkit::Slurp(settings).size(), kSettingsSize);
  std::vector<uint8_t> again(kSettingsSize, 0xEE);
  ASSERT_EQ(stubAct(0, kReadSettings, again.data(), kSettingsSize), 0u);
  EXPECT_EQ(again, s);
  vexlkit::WriteHostFile(settings, "short");
  EXPECT_EQ(stubAct(0, kReadSettings, again.data(), kSettingsSize), kBadName);
}

TEST(Journal, LinesAreJsonAndSecretsMasked) {
  JournalLine l("stubAct");
  l.num("cmd", 274).text("path", "a\"b\\c\n").secret("password", "hunter2").secret("none", "");
  EXPECT_EQ(l.str(), "{\"op\":\"stubAct\",\"cmd\":274,\"path\":\"a\\\"b\\\\c\\u000a\",\"password\":\"***\",\"none\":\"\"");
}

}  // namespace
}  // namespace quorl
