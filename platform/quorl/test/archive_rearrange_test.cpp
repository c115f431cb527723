// Rearranging an archive chain and the archive database, on their own: the rearranged archive
// restores what the chain restores, sector for sector; the database keeps one entry a path.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../src/archive_database.h"
#include "../src/archive_rearrange.h"
#include "vexlkit/TempDir.h"
#include "vexlkit/Tools.h"

namespace quorl::archive {
namespace {

constexpr uint64_t kSourceSectors = 64;

// A run of sectors stored as one object: its first sector, its count, the byte every sector holds.
struct Run {
  uint64_t at;
  uint32_t count;
  uint8_t fill;
};

Header sourceHeader() {
  Header h;
  h.kind = kPartitionClusters;
  h.source_start = 2048;
  h.source_sectors = kSourceSectors;
  h.type_byte = 6;
  h.kdf.log_n = 10;  // quick in tests
  return h;
}

void writeLink(const std::string& path, const std::vector<Run>& runs, bool increment, const std::string& password = "") {
  Writer w;
  Header h = sourceHeader();
  if (increment) h.flags |= kIncrement;
  ASSERT_EQ(w.create(path, h, password), kFine);
  if (increment) {
    uint8_t id[kIdSize] = {};
    ASSERT_EQ(w.add(kBaseRef, 0, 0, id, sizeof id), kFine);  // what the chain's order already says
  }
  for (const auto& r : runs) {
    std::vector<uint8_t> data(size_t(r.count) * 512, r.fill);
    ASSERT_EQ(w.add(kSectors, r.at, r.count, data.data(), data.size()), kFine);
  }
  ASSERT_EQ(w.finish(), kFine);
}

// What restoring the archives in order leaves: the byte of each sector, 0 where none was written.
// Fails when one archive writes a sector twice.
std::vector<uint8_t> restored(const std::vector<std::pair<std::string, std::string>>& chain, bool once) {
  std::vector<uint8_t> sectors(kSourceSectors, 0);
  for (const auto& [path, password] : chain) {
    std::vector<bool> seen(kSourceSectors, false);
    Result r = eachObject(path, password, [&](const Object& o) {
      if (o.type != kSectors) return kFine;
      for (uint32_t i = 0; i < o.count; ++i) {
        EXPECT_FALSE(once && seen[o.position + i]) << "sector " << o.position + i << " written twice";
        seen[o.position + i] = true;
        sectors[o.position + i] = o.data[size_t(i) * 512];
      }
      return kFine;
    });
    EXPECT_EQ(r, kFine) << path;
  }
  return sectors;
}

// Runs that overlap across the chain every way: inside, across either end, over several, touching.
TEST(ArchiveRearrange, RestoresWhatTheChainRestores) {
  vexlkit::TempDir tmp("rearrange");
  std::string base = tmp / "base.arc", one = tmp / "one.arc", two = tmp / "two.arc", out = tmp / "out.arc";
  writeLink(base, {{0, 10, 'a'}, {12, 20, 'b'}, {40, 8, 'c'}}, false);
  writeLink(one, {{4, 3, 'd'}, {9, 5, 'e'}, {30, 12, 'f'}, {60, 4, 'g'}}, true, "one");
  writeLink(two, {{5, 1, 'h'}, {11, 25, 'i'}, {48, 2, 'j'}}, true);
  std::vector<std::pair<std::string, std::string>> chain{{base, ""}, {one, "one"}, {two, ""}};
  Reader newest;
  ASSERT_EQ(newest.openHeader(two), kFine);
  Header h = newest.header();
  h.label = "rearranged";
  ASSERT_EQ(rearrangeChain(chain, out, h, "secret"), kFine);

  Reader rd;
  ASSERT_EQ(rd.open(out, "secret"), kFine);
  EXPECT_EQ(std::memcmp(rd.header().id, newest.header().id, kIdSize), 0) << "the id of the source is kept";
  EXPECT_EQ(rd.header().flags & kIncrement, 0u);
  EXPECT_NE(rd.header().flags & kEncrypted, 0u);
  EXPECT_EQ(rd.header().label, "rearranged");
  EXPECT_EQ(rd.header().source_sectors, kSourceSectors);
  EXPECT_EQ(restored({{out, "secret"}}, true), restored(chain, false));
}

// A damaged or missing archive of the chain, or a sector beyond the source, leaves nothing behind.
TEST(ArchiveRearrange, FailureLeavesNoArchive) {
  vexlkit::TempDir tmp("rearrange");
  std::string base = tmp / "base.arc", inc = tmp / "inc.arc", out = tmp / "out.arc";
  writeLink(base, {{0, 8, 'a'}}, false);
  writeLink(inc, {{2, 2, 'b'}}, true);
  std::string bytes = vexlkit::Slurp(inc);
  bytes[bytes.size() - 30] ^= 0x5A;
  ASSERT_TRUE(vexlkit::WriteHostFile(inc, bytes));
  Header h = sourceHeader();
  EXPECT_EQ(rearrangeChain({{base, ""}, {inc, ""}}, out, h, ""), kDamaged);
  EXPECT_EQ(rearrangeChain({{tmp / "gone.arc", ""}, {base, ""}}, out, h, ""), kIo);
  h.source_sectors = 4;
  EXPECT_EQ(rearrangeChain({{base, ""}}, out, h, ""), kDamaged);
  EXPECT_EQ(std::fopen(out.c_str(), "rb"), nullptr);
  EXPECT_EQ(std::fopen((out + ".part").c_str(), "rb"), nullptr);
}

TEST(ArchiveDatabase, KeepsOneEntryAPathAndMovesThem) {
  vexlkit::TempDir tmp("archivedb");
  std::string file = tmp / "archives.db";
  const uint8_t a[kIdSize] = {1, 2, 3, 4, 5, 6, 7, 8}, b[kIdSize] = {0xF0, 0, 0, 0, 0, 0, 0, 0xAB};
  std::string error;
  Database db(file);
  ASSERT_TRUE(db.load(error)) << error;  // no file yet: empty
  db.record(a, "/x/a.arc");
  db.record(b, "/x/b.arc");
  db.record(a, "/y/copy of a.arc");
  db.record(b, "/x/a.arc");  // a new archive at a recorded path replaces the entry
  ASSERT_TRUE(db.save(error)) << error;
  Database again(file);
  ASSERT_TRUE(again.load(error)) << error;
  EXPECT_EQ(again.pathsOf(a), std::vector<std::string>{"/y/copy of a.arc"});
  EXPECT_EQ(again.pathsOf(b), (std::vector<std::string>{"/x/a.arc", "/x/b.arc"}));
  EXPECT_TRUE(again.move("/nowhere.arc", "/x/b.arc").empty());
  EXPECT_EQ(again.pathsOf(b).size(), 2u) << "a move of nothing dropped the entry at its target";
  auto moved = again.move("/y/copy of a.arc", "/x/b.arc");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(std::memcmp(moved[0].id, a, kIdSize), 0);
  EXPECT_EQ(again.pathsOf(a), std::vector<std::string>{"/x/b.arc"});
  EXPECT_EQ(again.pathsOf(b), std::vector<std::string>{"/x/a.arc"});
  EXPECT_EQ(std::fopen((file + ".new").c_str(), "rb"), nullptr);
}

TEST(ArchiveDatabase, MalformedLineIsRefusedByFileAndLine) {
  vexlkit::TempDir tmp("archivedb");
  std::string file = tmp / "archives.db";
  for (const char* text : {"0102030405060708 /a.arc\nnot an entry\n", "0102030405060708 relative.arc\n",
                           "01020304050607 /short.arc\n", "01020304050607zz /hex.arc\n"}) {
    ASSERT_TRUE(vexlkit::WriteHostFile(file, text));
    Database db(file);
    std::string error;
    EXPECT_FALSE(db.load(error)) << text;
    EXPECT_NE(error.find(file + ", line "), std::string::npos) << error;
  }
}

TEST(ArchiveDatabase, PathsAreAbsoluteAndPlain) {
  EXPECT_EQ(databasePath("/a/./b/../c.arc"), "/a/c.arc");
  EXPECT_EQ(databasePath("c.arc").front(), '/');
}

}  // namespace
}  // namespace quorl::archive
