// Archives through the scripts and the stand-in engine: partitions stored, wiped and restored, with
// the peers judging the restored file systems (fsck.fat, ntfsfix, mcopy, ntfscat, cmp); passwords,
// damaged archives, file archives and the SETTINGS record.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "disk_images.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Tools.h"

namespace scripts::testing {
namespace {

constexpr uint32_t kWrongPassword = 0x10026, kArchiveDamaged = 0x10025, kInvalidArgument = 0x1100A;

// Overwrites a partition with a pattern: the "wipe" between a store and its restore.
void wipe(const DiskImages& d, int nr) {
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, nr, start, sectors));
  std::FILE* f = std::fopen(d.images()[0].c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::string junk(512, '\xA5');
  std::fseek(f, long(start * 512), SEEK_SET);
  for (unsigned long i = 0; i < sectors; ++i) std::fwrite(junk.data(), 1, 512, f);
  std::fclose(f);
}

std::string runOk(const DiskImages& d, const std::string& script) {
  RunResult r = runOnDisks(d, script);
  EXPECT_EQ(r.status, 0u) << r.out << r.err;
  return r.out + r.err;
}

// ERRORCODE ( 1 ) of a script, printed by the script itself.
uint32_t lastStatus(const DiskImages& d, const std::string& script) {
  RunResult r = runOnDisks(d, script + "PRINTDEC ERRORCODE ( 1 )\n");
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  size_t at = out.find_last_not_of("0123456789");
  std::string digits = at == std::string::npos ? out : out.substr(at + 1);
  EXPECT_FALSE(digits.empty()) << r.out << r.err;
  return digits.empty() ? 0xFFFFFFFFu : uint32_t(std::stoul(digits));
}

std::string mtoolsRead(const DiskImages& d, int nr, const std::string& file) {
  unsigned long start = 0, sectors = 0;
  d.partition(0, nr, start, sectors);
  vexlkit::RunOptions env;
  env.env = {"MTOOLS_SKIP_CHECK=1"};
  return vexlkit::Run({"mtype", "-i", d.images()[0] + "@@" + std::to_string(start * 512), "::" + file}, env).out;
}

// A text file of the i-th kind with n characters made from `first` on in steps.
std::string textBody(int i, int n, char first, int range, int step) {
  std::string body;
  for (int k = 0; k < n; ++k) body += char(first + (k * step + i) % range);
  return body;
}

// A partition's file system made in a slice file goes into the disk at the partition.
void layIntoDisk(const DiskImages& d, const std::string& slice, unsigned long start) {
  ASSERT_EQ(vexlkit::Run({"dd", "if=" + slice, "of=" + d.images()[0], "bs=512", "seek=" + std::to_string(start),
                          "conv=notrunc", "status=none"})
                .code,
            0);
}

void putFatFiles(DiskImages& d, int nr, std::vector<std::string>& names, std::vector<std::string>& bodies) {
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, nr, start, sectors));
  vexlkit::RunOptions env;
  env.env = {"MTOOLS_SKIP_CHECK=1"};
  std::string img = d.images()[0] + "@@" + std::to_string(start * 512);
  ASSERT_EQ(vexlkit::Run({"mmd", "-i", img, "::/DIR"}, env).code, 0);
  for (int i = 0; i < 5; ++i) {
    std::string body = textBody(i, 20000 * (i + 1), 'a', 26, 7);
    std::string host = d.path("f" + std::to_string(i));
    ASSERT_TRUE(vexlkit::WriteHostFile(host, body));
    std::string name = (i % 2 ? "/DIR/F" : "/F") + std::to_string(i) + ".TXT";
    ASSERT_EQ(vexlkit::Run({"mcopy", "-i", img, host, "::" + name}, env).code, 0);
    names.push_back(name);
    bodies.push_back(body);
  }
}

const char* const kLayout = "label: dos;,16M,6;,24M,7;,4M,83";  // then 20 MiB free

// A disk of `layout` whose first partitions are FAT16 volumes named `labels`, the first holding the
// files of putFatFiles, configured.
void fatDiskWithFiles(DiskImages& d, const char* layout, std::initializer_list<const char*> labels,
                      std::vector<std::string>& names, std::vector<std::string>& bodies) {
  ASSERT_TRUE(d.add(64, layout));
  int nr = 0;
  for (const char* label : labels) ASSERT_TRUE(d.format(0, ++nr, "fat16", label));
  putFatFiles(d, 1, names, bodies);
  d.configure();
}

// FAT: used clusters stored, the partition wiped, restored in place: fsck.fat passes and every file
// reads as before.
TEST(Archives, FatRestoredInPlacePassesFsckAndReadsTheSame) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "fsck.fat", "mcopy", "mtype", "mmd");
  DiskImages d;
  std::vector<std::string> names, bodies;
  ASSERT_NO_FATAL_FAILURE(fatDiskWithFiles(d, kLayout, {"ARCH"}, names, bodies));
  std::string arc = d.path("fat.arc");
  // Stored without compression: the archive holds the used clusters and the areas before them.
  runOk(d, "SELECT DISK 0\nSELECT PARTITION 0\nIMG = \"" + arc + "\"\nOPTIONS CMP = 0 STORE\nAPPLY ALL\n");
  auto size = vexlkit::Slurp(arc).size();
  EXPECT_GT(size, 300000u);
  EXPECT_LT(size, 1000000u) << "the free clusters are not stored";
  wipe(d, 1);
  EXPECT_EQ(lastStatus(d, "SELECT DISK 0\nSELECT PARTITION 0\nIMG = \"" + arc + "\"\nSELECT IMAGE 1 RESTORE\nAPPLY ALL\n"),
            0u);
  std::string slice = d.slice(0, 1);
  auto fsck = vexlkit::Run({"fsck.fat", "-n", slice});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
  for (size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(mtoolsRead(d, 1, names[i]) == bodies[i]) << names[i];
}

// The same archive restored into the free space at the end of the disk: a new partition that the
// peers read at its new place.
TEST(Archives, FatRestoredIntoAFreeSpace) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "fsck.fat", "mcopy", "mtype", "mmd");
  DiskImages d;
  ASSERT_TRUE(d.add(64, "label: dos;,16M,6;,24M,7"));
  ASSERT_TRUE(d.format(0, 1, "fat16", "ARCH"));
  std::vector<std::string> names, bodies;
  putFatFiles(d, 1, names, bodies);
  d.configure();
  std::string arc = d.path("fat.arc");
  runOk(d, "SELECT DISK 0\nSELECT PARTITION 0\nIMG = \"" + arc + "\"\nSTORE\nAPPLY ALL\n");
  EXPECT_EQ(lastStatus(d, "SELECT DISK 0\nSELECT FREESPACE LAST\nIMG = \"" + arc +
                              "\"\nSELECT IMAGE 1 RESTORE\nAPPLY ALL\n"),
            0u);
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, 3, start, sectors)) << "no third partition";
  EXPECT_EQ(start % 2048, 0u);
  auto fsck = vexlkit::Run({"fsck.fat", "-n", d.slice(0, 3)});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
  for (size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(mtoolsRead(d, 3, names[i]) == bodies[i]) << names[i];
}

// NTFS: ntfsfix -n passes and ntfscat reads every file as it was.
TEST(Archives, NtfsRestoredInPlacePassesNtfsfixAndReadsTheSame) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkntfs", "ntfsfix", "ntfscat", "ntfscp");
  DiskImages d;
  ASSERT_TRUE(d.add(64, kLayout));
  ASSERT_TRUE(d.format(0, 2, "ntfs", "ARCH"));
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, 2, start, sectors));
  // Files go in through a slice and ntfscp, then the slice goes back into the disk.
  std::string slice = d.slice(0, 2);
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    std::string body = textBody(i, 50000 * (i + 1), 'A', 26, 13);
    std::string host = d.path("n" + std::to_string(i));
    ASSERT_TRUE(vexlkit::WriteHostFile(host, body));
    ASSERT_EQ(vexlkit::Run({"ntfscp", "-q", slice, host, "n" + std::to_string(i) + ".txt"}).code, 0);
    bodies.push_back(body);
  }
  layIntoDisk(d, slice, start);
  d.configure();
  std::string arc = d.path("ntfs.arc");
  runOk(d, "SELECT DISK 0\nSELECT PARTITION 1\nIMG = \"" + arc + "\"\nSTORE\nAPPLY ALL\n");
  EXPECT_LT(vexlkit::Slurp(arc).size(), 4000000u) << "the free clusters are not stored";
  wipe(d, 2);
  EXPECT_EQ(lastStatus(d, "SELECT DISK 0\nSELECT PARTITION 1\nIMG = \"" + arc + "\"\nSELECT IMAGE 1 RESTORE\nAPPLY ALL\n"),
            0u);
  slice = d.slice(0, 2);
  auto fix = vexlkit::Run({"ntfsfix", "-n", slice});
  EXPECT_EQ(fix.code, 0) << fix.out << fix.err;
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(vexlkit::Run({"ntfscat", slice, "n" + std::to_string(i) + ".txt"}).out == bodies[size_t(i)]) << i;
}

// Ext2: the used blocks of the group bitmaps are stored; e2fsck passes and debugfs reads the files.
TEST(Archives, ExtRestoredInPlacePassesE2fsckAndReadsTheSame) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.ext2", "e2fsck", "debugfs", "dd");
  DiskImages d;
  ASSERT_TRUE(d.add(64, "label: dos;,32M,83"));
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, 1, start, sectors));
  std::string slice = d.slice(0, 1);
  ASSERT_EQ(vexlkit::Run({"mkfs.ext2", "-q", "-F", "-b", "1024", slice}).code, 0);
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    std::string body = textBody(i, 70000 * (i + 1), '0', 10, 31);
    std::string host = d.path("e" + std::to_string(i));
    ASSERT_TRUE(vexlkit::WriteHostFile(host, body));
    ASSERT_EQ(vexlkit::Run({"debugfs", "-w", "-R", "write " + host + " e" + std::to_string(i), slice}).code, 0);
    bodies.push_back(body);
  }
  layIntoDisk(d, slice, start);
  d.configure();
  std::string arc = d.path("ext.arc");
  runOk(d, "SELECT DISK 0\nSELECT PARTITION 0\nIMG = \"" + arc + "\"\nOPTIONS CMP = 0 STORE\nAPPLY ALL\n");
  EXPECT_LT(vexlkit::Slurp(arc).size(), sectors * 512 / 2) << "the free blocks are not stored";
  wipe(d, 1);
  EXPECT_EQ(lastStatus(d, "SELECT DISK 0\nSELECT PARTITION 0\nIMG = \"" + arc + "\"\nSELECT IMAGE 1 RESTORE\nAPPLY ALL\n"),
            0u);
  slice = d.slice(0, 1);
  auto fsck = vexlkit::Run({"e2fsck", "-fn", slice});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(vexlkit::Run({"debugfs", "-R", "cat e" + std::to_string(i), slice}).out == bodies[size_t(i)]) << i;
}

// After a base, through mtools: /DIR/ADDED.TXT added (added_size bytes) and the first file changed;
// with delete_second, the second file deleted. names and bodies follow (the added file last).
void changeFilesAfterBase(DiskImages& d, std::vector<std::string>& names, std::vector<std::string>& bodies,
                          int added_size, bool delete_second) {
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, 1, start, sectors));
  vexlkit::RunOptions env;
  env.env = {"MTOOLS_SKIP_CHECK=1"};
  std::string img = d.images()[0] + "@@" + std::to_string(start * 512);
  std::string added = textBody(9, added_size, 'k', 11, 3), changed = textBody(8, 30000, 'A', 20, 5);
  ASSERT_TRUE(vexlkit::WriteHostFile(d.path("added"), added));
  ASSERT_TRUE(vexlkit::WriteHostFile(d.path("changed"), changed));
  ASSERT_EQ(vexlkit::Run({"mcopy", "-i", img, d.path("added"), "::/DIR/ADDED.TXT"}, env).code, 0);
  ASSERT_EQ(vexlkit::Run({"mcopy", "-o", "-i", img, d.path("changed"), "::" + names[0]}, env).code, 0);
  if (delete_second) ASSERT_EQ(vexlkit::Run({"mdel", "-i", img, "::" + names[1]}, env).code, 0);
  names.push_back("/DIR/ADDED.TXT");
  bodies.push_back(added);
  bodies[0] = changed;
  if (delete_second) {
    names.erase(names.begin() + 1);
    bodies.erase(bodies.begin() + 1);
  }
}

// An increment holds the sectors changed since its base; restored over a wiped partition (the base
// first, then the changes), fsck.fat passes and every file reads as it was at the increment, the
// one added after the base included. Without its base the increment restores nothing.
TEST(Archives, IncrementRestoresWithItsBase) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "fsck.fat", "mcopy", "mtype", "mmd");
  DiskImages d;
  std::vector<std::string> names, bodies;
  ASSERT_NO_FATAL_FAILURE(fatDiskWithFiles(d, kLayout, {"INCR"}, names, bodies));
  std::string base = d.path("base.arc"), inc = d.path("inc.arc");
  std::string select = "SELECT DISK 0\nSELECT PARTITION 0\n";
  runOk(d, select + "IMG = \"" + base + "\"\nOPTIONS CMP = 0 STORE\nAPPLY ALL\n");
  // A file added and one changed after the base.
  ASSERT_NO_FATAL_FAILURE(changeFilesAfterBase(d, names, bodies, 60000, false));
  const size_t changes = bodies.back().size() + bodies[0].size();
  EXPECT_EQ(lastStatus(d, select + "BASE = \"" + base + "\"\nIMG = \"" + inc + "\"\nOPTIONS CMP = 0 STORE\nAPPLY ALL\n"),
            0u);
  auto inc_size = vexlkit::Slurp(inc).size();
  EXPECT_GT(inc_size, changes);
  EXPECT_LT(inc_size, vexlkit::Slurp(base).size() / 2) << "more than the changes stored";
  wipe(d, 1);
  std::string wiped = vexlkit::Slurp(d.slice(0, 1));
  std::string restore = select + "IMG = \"" + inc + "\"\nSELECT IMAGE 1 RESTORE\n";
  // The base is found beside the increment, under the name it was stored with.
  ASSERT_EQ(std::rename(base.c_str(), d.path("moved.arc").c_str()), 0);
  EXPECT_EQ(lastStatus(d, restore), 0x10023u);
  EXPECT_TRUE(vexlkit::Slurp(d.slice(0, 1)) == wiped) << "restored without its base";
  ASSERT_EQ(std::rename(d.path("moved.arc").c_str(), base.c_str()), 0);
  EXPECT_EQ(lastStatus(d, restore + "APPLY ALL\n"), 0u);
  auto fsck = vexlkit::Run({"fsck.fat", "-n", d.slice(0, 1)});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
  for (size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(mtoolsRead(d, 1, names[i]) == bodies[i]) << names[i];
}

// A base and an increment stored with a file added, one changed and one deleted between them.
void baseAndIncrement(DiskImages& d, std::vector<std::string>& names, std::vector<std::string>& bodies,
                      const std::vector<std::string>& config = {}) {
  ASSERT_TRUE(d.add(64, kLayout));
  ASSERT_TRUE(d.format(0, 1, "fat16", "CHAIN"));
  putFatFiles(d, 1, names, bodies);
  d.configure(config);
  std::string select = "SELECT DISK 0\nSELECT PARTITION 0\n";
  runOk(d, select + "IMG = \"" + d.path("base.arc") + "\"\nSTORE\nAPPLY ALL\n");
  ASSERT_NO_FATAL_FAILURE(changeFilesAfterBase(d, names, bodies, 70000, true));
  ASSERT_EQ(lastStatus(d, select + "BASE = \"" + d.path("base.arc") + "\"\nIMG = \"" + d.path("inc.arc") +
                              "\"\nSTORE\nAPPLY ALL\n"),
            0u);
}

// fsck.fat passes on the restored partition and every file reads as it was at the increment.
void expectRestored(const DiskImages& d, const std::vector<std::string>& names, const std::vector<std::string>& bodies) {
  auto fsck = vexlkit::Run({"fsck.fat", "-n", d.slice(0, 1)});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
  for (size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(mtoolsRead(d, 1, names[i]) == bodies[i]) << names[i];
  EXPECT_TRUE(mtoolsRead(d, 1, "/DIR/F1.TXT").empty()) << "a file deleted before the increment came back";
}

// REARRANGE makes of an increment and its base one archive (here with a password of its own) that
// restores alone, over a wipe, byte for byte what the increment and its base restore. It may
// replace the increment it comes from, never the base the increment needs.
TEST(Archives, RearrangedIncrementRestoresAlone) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "fsck.fat", "mcopy", "mtype", "mmd", "mdel");
  DiskImages d;
  std::vector<std::string> names, bodies;
  ASSERT_NO_FATAL_FAILURE(baseAndIncrement(d, names, bodies));
  std::string base = d.path("base.arc"), inc = d.path("inc.arc"), full = d.path("full.arc");
  std::string base_bytes = vexlkit::Slurp(base);
  EXPECT_EQ(lastStatus(d, "IMG = \"" + base + "\"\nBASE = \"" + inc + "\"\nREARRANGE\n"), kInvalidArgument);
  EXPECT_TRUE(vexlkit::Slurp(base) == base_bytes) << "the base was replaced";
  EXPECT_EQ(lastStatus(d, "IMG = \"" + full + "\"\nBASE = \"" + inc + "\"\nOPTIONS PWD = \"sesame\" REARRANGE\nAPPLY ALL\n"),
            0u);
  std::string select = "SELECT DISK 0\nSELECT PARTITION 0\nIMG = \"";
  wipe(d, 1);
  EXPECT_EQ(lastStatus(d, select + inc + "\"\nSELECT IMAGE 1 RESTORE\nAPPLY ALL\n"), 0u);
  std::string chain = vexlkit::Slurp(d.slice(0, 1));
  ASSERT_EQ(std::remove(base.c_str()), 0);
  ASSERT_EQ(std::remove(inc.c_str()), 0);
  wipe(d, 1);
  std::string restore = select + full + "\"\nSELECT IMAGE 1 ";
  EXPECT_EQ(lastStatus(d, restore + "RESTORE\n"), kWrongPassword);
  EXPECT_EQ(lastStatus(d, restore + "OPTIONS PWD = \"sesame\" RESTORE\nAPPLY ALL\n"), 0u);
  EXPECT_TRUE(vexlkit::Slurp(d.slice(0, 1)) == chain) << "the rearranged archive restores other bytes";
  expectRestored(d, names, bodies);
}

// With a database, an increment finds its base where BASE UPDATE says it went; the update is
// refused for a file that is not the archive recorded, and for an archive the database never saw.
TEST(Archives, BaseUpdateFindsAMovedBase) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "fsck.fat", "mcopy", "mtype", "mmd", "mdel");
  DiskImages d;
  std::vector<std::string> names, bodies;
  ASSERT_NO_FATAL_FAILURE(baseAndIncrement(d, names, bodies, {"database " + d.path("archives.db")}));
  std::string base = d.path("base.arc"), inc = d.path("inc.arc"), moved = d.path("moved.arc");
  ASSERT_EQ(std::rename(base.c_str(), moved.c_str()), 0);
  wipe(d, 1);
  std::string wiped = vexlkit::Slurp(d.slice(0, 1));
  std::string restore = "SELECT DISK 0\nSELECT PARTITION 0\nIMG = \"" + inc + "\"\nSELECT IMAGE 1 RESTORE\n";
  EXPECT_EQ(lastStatus(d, restore), 0x10023u);
  restore += "APPLY ALL\n";
  EXPECT_EQ(lastStatus(d, restore), 0u) << "the refused restore queued something";
  EXPECT_TRUE(vexlkit::Slurp(d.slice(0, 1)) == wiped) << "restored without its base";
  auto update = [&](const std::string& from, const std::string& to) {
    return lastStatus(d, "BASE = \"" + from + "\"\nIMG = \"" + to + "\"\nBASE UPDATE\nAPPLY ALL\n");
  };
  std::string db = vexlkit::Slurp(d.path("archives.db"));
  EXPECT_EQ(update(base, inc), kInvalidArgument);
  EXPECT_EQ(update(d.path("never.arc"), moved), 0x10022u);
  EXPECT_TRUE(vexlkit::Slurp(d.path("archives.db")) == db) << "a refused update changed the database";
  EXPECT_EQ(update(base, moved), 0u);
  EXPECT_EQ(lastStatus(d, restore), 0u);
  expectRestored(d, names, bodies);
}

// An archive that cannot be opened fails the batch its restore opened, and only that one: a check
// of a missing archive beside a store already queued leaves the store to its APPLY.
TEST(Archives, MissingArchiveFailsOnlyItsOwnBatch) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx");
  DiskImages d;
  ASSERT_TRUE(d.add(64, kLayout));
  d.configure();
  std::string missing = "IMG = \"" + d.path("missing.arc") + "\"\n";
  std::string select = "SELECT DISK 0\nSELECT PARTITION 2\n";
  EXPECT_EQ(lastStatus(d, select + missing + "SELECT IMAGE 1 RESTORE\n"), 0x10023u);
  // Refused, the restore queues nothing: the CREATE queued after it is carried out by the APPLY.
  EXPECT_EQ(lastStatus(d, select + missing + "SELECT IMAGE 1 RESTORE\nSELECT FREESPACE LARGEST\n" +
                              "CREATE /FS = FAT /SIZE = 8192 /LABEL = \"AFTER\"\nAPPLY ALL\n"),
            0u);
  unsigned long start = 0, sectors = 0;
  EXPECT_TRUE(d.partition(0, 4, start, sectors) && sectors == 16384) << "the CREATE after it was dropped";
  std::string stored = d.path("stored.arc");
  EXPECT_EQ(lastStatus(d, select + "IMG = \"" + stored + "\"\nSTORE\n" + missing + "INTEGRITY\nAPPLY ALL\n"), 0u);
  EXPECT_FALSE(vexlkit::Slurp(stored).empty());
}

// An increment needs a base of the same source: a base of a partition of another size is refused
// when the store is queued.
TEST(Archives, IncrementOfAnotherSourceIsRefused) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx");
  DiskImages d;
  ASSERT_TRUE(d.add(64, kLayout));
  d.configure();
  std::string base = d.path("base.arc"), inc = d.path("inc.arc");
  runOk(d, "SELECT DISK 0\nSELECT PARTITION 2\nIMG = \"" + base + "\"\nSTORE\nAPPLY ALL\n");
  EXPECT_EQ(lastStatus(d, "SELECT DISK 0\nSELECT PARTITION 1\nBASE = \"" + base + "\"\nIMG = \"" + inc + "\"\nSTORE\n"),
            kInvalidArgument);
  EXPECT_TRUE(vexlkit::Slurp(inc).empty());
}

// A partition of no known file system is stored sector by sector: cmp finds it equal.
TEST(Archives, UnknownPartitionComesBackEqual) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "cmp", "dd");
  DiskImages d;
  ASSERT_TRUE(d.add(64, kLayout));
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, 3, start, sectors));
  std::string pattern;
  for (unsigned long i = 0; i < sectors * 512; ++i) pattern += char((i * 2654435761u) >> 24);
  std::string host = d.path("pattern");
  ASSERT_TRUE(vexlkit::WriteHostFile(host, pattern));
  layIntoDisk(d, host, start);
  d.configure();
  std::string arc = d.path("raw.arc");
  runOk(d, "SELECT DISK 0\nSELECT PARTITION 2\nIMG = \"" + arc + "\"\nOPTIONS CMP = 9 STORE\nAPPLY ALL\n");
  wipe(d, 3);
  EXPECT_EQ(lastStatus(d, "SELECT DISK 0\nSELECT PARTITION 2\nIMG = \"" + arc + "\"\nSELECT IMAGE 1 RESTORE\nAPPLY ALL\n"),
            0u);
  EXPECT_EQ(vexlkit::Run({"cmp", host, d.slice(0, 3)}).code, 0);
}

// A disk stored whole (the used clusters of its FAT partition, every sector of the other one, the
// tables) and restored in place by a complex restore.
TEST(Archives, DiskComesBackInPlace) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "fsck.fat", "mcopy", "mtype", "mmd", "dd", "cmp");
  DiskImages d;
  ASSERT_TRUE(d.add(32, "label: dos;,12M,6;,4M,83"));
  ASSERT_TRUE(d.format(0, 1, "fat16", "SETFAT"));
  std::vector<std::string> names, bodies;
  putFatFiles(d, 1, names, bodies);
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, 2, start, sectors));
  std::string raw = d.path("raw");
  ASSERT_TRUE(vexlkit::WriteHostFile(raw, textBody(5, int(sectors * 512), '!', 90, 17)));
  layIntoDisk(d, raw, start);
  d.configure();
  std::string arc = d.path("backup.arc");
  runOk(d, "SELECT DISK 0\nIMG = \"" + arc + "\"\nSELECT PARTITIONS ALL\nSTORE\nAPPLY ALL\n");
  EXPECT_LT(vexlkit::Slurp(arc).size(), 8000000u) << "the free clusters are not stored";
  std::string table = vexlkit::Run({"sfdisk", "-d", d.images()[0]}).out;
  wipe(d, 1);
  wipe(d, 2);
  std::FILE* f = std::fopen(d.images()[0].c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fwrite(std::string(512, '\0').data(), 1, 512, f);  // the table goes too
  std::fclose(f);
  EXPECT_EQ(lastStatus(d, "IMG = \"" + arc + "\"\nSELECT IMAGE ALL RESTORE\nAPPLY ALL\n"), 0u);
  EXPECT_EQ(vexlkit::Run({"sfdisk", "-d", d.images()[0]}).out, table);
  auto fsck = vexlkit::Run({"fsck.fat", "-n", d.slice(0, 1)});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
  for (size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(mtoolsRead(d, 1, names[i]) == bodies[i]) << names[i];
  EXPECT_EQ(vexlkit::Run({"cmp", raw, d.slice(0, 2)}).code, 0);
}

// A FAT and an NTFS partition of one disk, with files the peers put there.
struct TwoPartitions {
  std::vector<std::string> fat_names, fat_bodies, ntfs_bodies;
};

void makeTwoPartitions(DiskImages& d, TwoPartitions& t) {
  ASSERT_TRUE(d.add(64, kLayout));
  ASSERT_TRUE(d.format(0, 1, "fat16", "SETFAT"));
  ASSERT_TRUE(d.format(0, 2, "ntfs", "SETNTFS"));
  putFatFiles(d, 1, t.fat_names, t.fat_bodies);
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, 2, start, sectors));
  std::string slice = d.slice(0, 2);
  for (int i = 0; i < 3; ++i) {
    std::string body = textBody(i, 40000 * (i + 1), 'A', 26, 11);
    std::string host = d.path("s" + std::to_string(i));
    ASSERT_TRUE(vexlkit::WriteHostFile(host, body));
    ASSERT_EQ(vexlkit::Run({"ntfscp", "-q", slice, host, "s" + std::to_string(i) + ".txt"}).code, 0);
    t.ntfs_bodies.push_back(body);
  }
  layIntoDisk(d, slice, start);
  d.configure();
}

// Both partitions pass their checkers and read as before.
void expectBothBack(const DiskImages& d, const TwoPartitions& t) {
  auto fsck = vexlkit::Run({"fsck.fat", "-n", d.slice(0, 1)});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
  for (size_t i = 0; i < t.fat_names.size(); ++i)
    EXPECT_TRUE(mtoolsRead(d, 1, t.fat_names[i]) == t.fat_bodies[i]) << t.fat_names[i];
  std::string slice = d.slice(0, 2);
  auto fix = vexlkit::Run({"ntfsfix", "-n", slice});
  EXPECT_EQ(fix.code, 0) << fix.out << fix.err;
  for (size_t i = 0; i < t.ntfs_bodies.size(); ++i)
    EXPECT_TRUE(vexlkit::Run({"ntfscat", slice, "s" + std::to_string(i) + ".txt"}).out == t.ntfs_bodies[i]) << i;
}

// An archive kept on an engine volume: the FAT partition stored into a file of the NTFS one (which
// ntfsfix still passes and ntfscat reads the archive from), wiped, and restored from there. A
// partition cannot take an archive of itself.
TEST(Archives, ArchiveOnAnEngineVolume) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "fsck.fat", "mcopy", "mtype", "mmd", "mkntfs", "ntfsfix",
                       "ntfscat", "ntfscp", "dd");
  DiskImages d;
  TwoPartitions t;
  ASSERT_NO_FATAL_FAILURE(makeTwoPartitions(d, t));
  std::string arc = "vexl://hard0/primary1/fat.arc", select = "SELECT DISK 0\nSELECT PARTITION 0\n";
  EXPECT_EQ(lastStatus(d, select + "IMG = \"vexl://hard0/primary0/self.arc\"\nSTORE\n"), kInvalidArgument);
  EXPECT_EQ(lastStatus(d, select + "IMG = \"" + arc + "\"\nSTORE\nAPPLY ALL\n"), 0u);
  std::string ntfs = d.slice(0, 2);
  auto fix = vexlkit::Run({"ntfsfix", "-n", ntfs});
  EXPECT_EQ(fix.code, 0) << fix.out << fix.err;
  std::string kept = vexlkit::Run({"ntfscat", ntfs, "fat.arc"}).out;
  EXPECT_GT(kept.size(), 100000u) << "no archive in the volume";
  EXPECT_EQ(kept.compare(0, 8, "QRLARC01"), 0);
  wipe(d, 1);
  EXPECT_EQ(lastStatus(d, select + "IMG = \"" + arc + "\"\nSELECT IMAGE 1 RESTORE\nAPPLY ALL\n"), 0u);
  expectBothBack(d, t);
}

// How a set of two partitions is made: one STORE of both selected partitions (the parts named
// beside the set), or two single stores joined afterwards by STORE COMPLEX.
struct SetCase {
  const char* name;
  bool joined;  // made by STORE COMPLEX
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

// Both partitions stored into one set (together, or each alone and then joined), then wiped.
class ArchiveSets : public ::testing::TestWithParam<SetCase> {
 protected:
  void SetUp() override {
    VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "fsck.fat", "mcopy", "mtype", "mmd", "mkntfs", "ntfsfix",
                         "ntfscat", "ntfscp", "dd");
    makeTwoPartitions(d, t);
    if (HasFatalFailure()) return;
    set = d.path("set.arc");
    if (GetParam().joined) {
      std::string a = d.path("fat.arc"), b = d.path("ntfs.arc");
      runOk(d, "SELECT DISK 0\nSELECT PARTITION 0\nIMG = \"" + a + "\"\nSTORE\nAPPLY ALL\n");
      runOk(d, "SELECT DISK 0\nSELECT PARTITION 1\nIMG = \"" + b + "\"\nSTORE\nAPPLY ALL\n");
      EXPECT_EQ(lastStatus(d, "IMG = \"" + set + "\"\nIMG = \"" + a + "\"\nIMG = \"" + b + "\"\nSTORE COMPLEX\nAPPLY ALL\n"),
                0u);
    } else {
      EXPECT_EQ(lastStatus(d, "SELECT DISK 0\nIMG = \"" + set +
                                  "\"\nSELECT PARTITION 0\nSELECT PARTITION 1\nSTORE\nAPPLY ALL\n"),
                0u);
    }
    ASSERT_FALSE(vexlkit::Slurp(set).empty()) << "no set written";
    // The set names its parts and holds no partition data of its own.
    EXPECT_LT(vexlkit::Slurp(set).size(), 4096u);
    wipe(d, 1);
    wipe(d, 2);
  }

  DiskImages d;
  TwoPartitions t;
  std::string set;
};

// The set is restored whole by a complex restore, each part to the place it came from.
TEST_P(ArchiveSets, BothPartitionsComeBackFromTheSet) {
  EXPECT_EQ(lastStatus(d, "IMG = \"" + set + "\"\nSELECT IMAGE ALL RESTORE\nAPPLY ALL\n"), 0u);
  expectBothBack(d, t);
}

// The same set restored part after part into the selected partition and the one after it.
TEST_P(ArchiveSets, PartsGoIntoTheSelectedPartitionAndTheNext) {
  EXPECT_EQ(lastStatus(d, "SELECT DISK 0\nSELECT PARTITION 0\nIMG = \"" + set +
                              "\"\nSELECT IMAGE 1 SELECT IMAGE 2 RESTORE\nAPPLY ALL\n"),
            0u);
  expectBothBack(d, t);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArchiveSets,
                         ::testing::Values(SetCase{"StoreOfTwoPartitions", false}, SetCase{"StoreComplex", true}),
                         [](const ::testing::TestParamInfo<SetCase>& i) { return std::string(i.param.name); });

// The first sectors of the disk image, read or written in place.
std::string headSectors(const DiskImages& d, size_t n) { return vexlkit::Slurp(d.images()[0]).substr(0, n * 512); }

void putHeadSectors(const DiskImages& d, const std::string& bytes) {
  std::FILE* f = std::fopen(d.images()[0].c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// SELECT MBR stores sector 0, SELECT FIRST TRACK the 63 sectors of the first track.
struct HeadCase {
  const char* name;
  const char* select;
  size_t sectors;
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class DiskHead : public ::testing::TestWithParam<HeadCase> {};

// Boot code and table (and the track's hidden sectors) overwritten after the store come back byte
// for byte, and nothing past them is written.
TEST_P(DiskHead, ComesBackByteForByte) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "cmp");
  DiskImages d;
  ASSERT_TRUE(d.add(64, kLayout));
  // Boot code in sector 0 and data in the gap before the first partition, around the table.
  std::string head = headSectors(d, 63);
  for (size_t i = 0; i < head.size(); ++i)
    if (i < 446 || i >= 512) head[i] = char((i * 2654435761u) >> 24);
  putHeadSectors(d, head);
  std::string table = vexlkit::Run({"sfdisk", "-d", d.images()[0]}).out;
  d.configure();
  std::string arc = d.path("head.arc");
  const HeadCase& c = GetParam();
  EXPECT_EQ(lastStatus(d, "IMG = \"" + arc + "\"\n" + c.select + " 0\nSTORE\nAPPLY ALL\n"), 0u);
  EXPECT_LT(vexlkit::Slurp(arc).size(), c.sectors * 512 + 4096) << "more than the head stored";
  putHeadSectors(d, std::string(63 * 512, '\0'));
  EXPECT_EQ(lastStatus(d, "IMG = \"" + arc + "\"\n" + c.select + " 0\nRESTORE\nAPPLY ALL\n"), 0u);
  std::string back = headSectors(d, 63);
  EXPECT_TRUE(back.substr(0, c.sectors * 512) == head.substr(0, c.sectors * 512)) << "the stored sectors differ";
  EXPECT_TRUE(back.substr(c.sectors * 512) == std::string((63 - c.sectors) * 512, '\0')) << "more than stored written";
  EXPECT_EQ(vexlkit::Run({"sfdisk", "-d", d.images()[0]}).out, table);
}

// A partition archive is no head: it is refused and the head stays as it was.
TEST_P(DiskHead, PartitionArchiveIsRefused) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx");
  DiskImages d;
  ASSERT_TRUE(d.add(64, kLayout));
  d.configure();
  std::string arc = d.path("part.arc");
  runOk(d, "SELECT DISK 0\nSELECT PARTITION 2\nIMG = \"" + arc + "\"\nSTORE\nAPPLY ALL\n");
  std::string head = headSectors(d, 63);
  EXPECT_EQ(lastStatus(d, "IMG = \"" + arc + "\"\n" + std::string(GetParam().select) + " 0\nRESTORE\n"),
            kInvalidArgument);
  EXPECT_TRUE(headSectors(d, 63) == head);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DiskHead,
                         ::testing::Values(HeadCase{"Mbr", "SELECT MBR", 1},
                                           HeadCase{"FirstTrack", "SELECT FIRST TRACK", 63}),
                         [](const ::testing::TestParamInfo<HeadCase>& i) { return std::string(i.param.name); });

// Sectors the FAT boot sector of a partition counts: the file system's own size.
unsigned long fatSectors(const DiskImages& d, int nr) {
  std::string boot = vexlkit::Slurp(d.slice(0, nr)).substr(0, 512);
  if (boot.size() < 512) return 0;
  auto byte = [&](size_t i) { return static_cast<unsigned long>(uint8_t(boot[i])); };
  unsigned long small = byte(19) | byte(20) << 8;
  return small ? small : byte(32) | byte(33) << 8 | byte(34) << 16 | byte(35) << 24;
}

// A FAT partition of 16 MiB stored, for restores that place it elsewhere.
struct PlacedSource {
  std::vector<std::string> names, bodies;
  std::string arc;
};

// Each test starts from that partition, stored.
class FatSource : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "fsck.fat", "mcopy", "mtype", "mmd");
    ASSERT_TRUE(d.add(64, "label: dos;,16M,6;,24M,7"));  // then the free space 83968 to 131071
    ASSERT_TRUE(d.format(0, 1, "fat16", "PLACED"));
    putFatFiles(d, 1, p.names, p.bodies);
    d.configure();
    p.arc = d.path("fat.arc");
    runOk(d, "SELECT DISK 0\nSELECT PARTITION 0\nIMG = \"" + p.arc + "\"\nSTORE\nAPPLY ALL\n");
  }

  DiskImages d;
  PlacedSource p;
};

void expectFatAt(const DiskImages& d, const PlacedSource& p, int nr) {
  auto fsck = vexlkit::Run({"fsck.fat", "-n", d.slice(0, nr)});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
  for (size_t i = 0; i < p.names.size(); ++i) EXPECT_TRUE(mtoolsRead(d, nr, p.names[i]) == p.bodies[i]) << p.names[i];
}

// Where a restore into the free space puts the partition, by START and RESIZE IMAGE; the file
// system keeps the size it was stored with.
struct PlacementCase {
  const char* name;
  const char* image_part;  // after SELECT IMAGE 1
  const char* options;     // OPTIONS ..., or empty
  unsigned long start, sectors;
  unsigned long volume = 32768;  // the file system's size afterwards
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class RestorePlacement : public FatSource, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(RestorePlacement, PartitionLandsWhereAsked) {
  const PlacementCase& c = GetParam();
  std::string opts = *c.options ? std::string(" OPTIONS ") + c.options : std::string();
  EXPECT_EQ(lastStatus(d, "SELECT DISK 0\nSELECT FREESPACE LAST\nIMG = \"" + p.arc + "\"\nSELECT IMAGE 1" +
                              c.image_part + opts + " RESTORE\nAPPLY ALL\n"),
            0u);
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, 3, start, sectors)) << "no third partition";
  EXPECT_EQ(start, c.start);
  EXPECT_EQ(sectors, c.sectors);
  EXPECT_EQ(fatSectors(d, 3), c.volume) << "the size of the file system";
  expectFatAt(d, p, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RestorePlacement,
    ::testing::Values(PlacementCase{"AsStored", "", "", 83968, 32768},
                      PlacementCase{"AtAStart", "", "START = 90112", 90112, 32768},
                      PlacementCase{"AtTheEnd", "", "START = END", 98304, 32768},
                      PlacementCase{"Larger", " RESIZE IMAGE 20480", "", 83968, 40960},
                      PlacementCase{"LargerAtAStart", " RESIZE IMAGE 20480", "START = 88064", 88064, 40960},
                      PlacementCase{"LargerAtTheEnd", " RESIZE IMAGE 20480", "START = END", 90112, 40960},
                      // MAX asks for the whole free space: the file system grows to fill it.
                      PlacementCase{"WholeFreeSpace", " RESIZE IMAGE MAX", "", 83968, 47104, 47104},
                      // The file system cannot shrink: a smaller size still gets the whole of it.
                      PlacementCase{"SmallerThanTheFileSystem", " RESIZE IMAGE 8192", "", 83968, 32768}),
    [](const ::testing::TestParamInfo<PlacementCase>& i) { return std::string(i.param.name); });

// A partition archive restored into a larger partition: the table entry, the volume and (NTFS) its
// backup boot sector at the partition's end agree, as the peers' checkers see them. Without
// AUTORESIZE or MAX the partition keeps the volume's size and the rest becomes free space; with
// them the volume grows to fill it.
struct LargerTargetCase {
  const char* name;
  const char* source;             // "ntfs" or "fat16"
  const char* restore;            // the statement after SELECT PARTITION "DST"
  unsigned long sectors, volume;  // of the entry and of the file system afterwards
};

void PrintTo(const LargerTargetCase& c, std::ostream* os) { *os << c.name; }

// Sectors a partition's boot sector gives its volume (NTFS counts one less than the partition).
unsigned long volumeSectors(const DiskImages& d, int nr, bool ntfs) {
  if (!ntfs) return fatSectors(d, nr);
  std::string boot = vexlkit::Slurp(d.slice(0, nr)).substr(0, 512);
  if (boot.size() < 512) return 0;
  unsigned long n = 0;
  for (int i = 7; i >= 0; --i) n = n << 8 | uint8_t(boot[0x28 + size_t(i)]);
  return n + 1;
}

class RestoreIntoLarger : public ::testing::TestWithParam<LargerTargetCase> {};

TEST_P(RestoreIntoLarger, TableAndVolumeAgree) {
  const LargerTargetCase& c = GetParam();
  const bool ntfs = std::string(c.source) == "ntfs";
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "fsck.fat", "mkntfs", "ntfsfix", "mtype");
  DiskImages d;
  ASSERT_TRUE(d.add(64, "label: dos;start=2048,size=32768,type=7;start=36864,size=45056,type=6"));
  ASSERT_TRUE(d.format(0, 1, c.source, "SRC"));
  ASSERT_TRUE(d.format(0, 2, ntfs ? "fat16" : "ntfs", "DST"));
  ASSERT_TRUE(d.write(0, 1, c.source, ntfs ? "/keep.txt" : "/KEEP.TXT", "kept\n"));
  d.configure();
  std::string arc = d.path("src.arc");
  runOk(d, "SELECT DISK 0\nIMG = \"" + arc + "\"\nSELECT PARTITION \"SRC\"\nSTORE\nAPPLY ALL\n");
  EXPECT_EQ(
      lastStatus(d, "SELECT DISK 0\nIMG = \"" + arc + "\"\nSELECT PARTITION \"DST\"\n" + c.restore + "\nAPPLY ALL\n"),
      0u);
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, 2, start, sectors));
  EXPECT_EQ(start, 36864u);
  EXPECT_EQ(sectors, c.sectors);
  EXPECT_EQ(volumeSectors(d, 2, ntfs), c.volume);
  std::string slice = d.slice(0, 2);
  auto check = vexlkit::Run({ntfs ? "ntfsfix" : "fsck.fat", "-n", slice});
  EXPECT_EQ(check.code, 0) << check.out << check.err;
  EXPECT_EQ(check.out.find("BAD"), std::string::npos) << check.out;
  std::string got = ntfs ? vexlkit::Run({"ntfscat", slice, "keep.txt"}).out : mtoolsRead(d, 2, "/KEEP.TXT");
  EXPECT_EQ(got, "kept\n");
  auto table = vexlkit::Run({"sfdisk", "-V", d.images()[0]});
  EXPECT_NE(table.out.find("No errors detected"), std::string::npos) << table.out << table.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RestoreIntoLarger,
    ::testing::Values(
        LargerTargetCase{"NtfsKeepsItsSize", "ntfs", "SELECT IMAGE 1 RESTORE", 32768, 32768},
        LargerTargetCase{"NtfsGrowsToMax", "ntfs", "SELECT IMAGE 1 RESIZE IMAGE MAX RESTORE", 45056, 45056},
        LargerTargetCase{"NtfsGrowsWithAutoresize", "ntfs", "SELECT IMAGE 1 OPTIONS AUTORESIZE RESTORE", 45056, 45056},
        LargerTargetCase{"NtfsGrowsToTheSizeGiven", "ntfs", "SELECT IMAGE 1 RESIZE IMAGE 20480 RESTORE", 40960, 40960},
        LargerTargetCase{"FatKeepsItsSize", "fat16", "SELECT IMAGE 1 RESTORE", 32768, 32768},
        LargerTargetCase{"FatGrowsToMax", "fat16", "SELECT IMAGE 1 RESIZE IMAGE MAX RESTORE", 45056, 45056},
        // A size alone asks for the partition's size: FAT keeps its own inside it.
        LargerTargetCase{"FatInTheSizeGiven", "fat16", "SELECT IMAGE 1 RESIZE IMAGE 20480 RESTORE", 40960, 32768}),
    [](const ::testing::TestParamInfo<LargerTargetCase>& i) { return std::string(i.param.name); });

// Placements outside the free space are refused and leave the table alone.
TEST_F(FatSource, RestoreOutsideTheFreeSpaceIsRefused) {
  std::string table = vexlkit::Run({"sfdisk", "-d", d.images()[0]}).out;
  std::string head = "SELECT DISK 0\nSELECT FREESPACE LAST\nIMG = \"" + p.arc + "\"\nSELECT IMAGE 1";
  EXPECT_EQ(lastStatus(d, head + " OPTIONS START = 110592 RESTORE\n"), 0x10003u);
  EXPECT_EQ(lastStatus(d, head + " OPTIONS START = 2048 RESTORE\n"), 0x10003u);
  EXPECT_EQ(vexlkit::Run({"sfdisk", "-d", d.images()[0]}).out, table);
}

// RESTORE ASIS finds the place itself: the partition the stored one's middle falls in (wiped), or
// the free space left where it was deleted, which gets the partition back at its old start.
struct AsIsCase {
  const char* name;
  bool deleted;
};

void PrintTo(const AsIsCase& c, std::ostream* os) { *os << c.name; }

class RestoreAsIs : public FatSource, public ::testing::WithParamInterface<AsIsCase> {};

TEST_P(RestoreAsIs, PartitionComesBackAtItsPlace) {
  std::string table = vexlkit::Run({"sfdisk", "-d", d.images()[0]}).out;
  wipe(d, 1);
  if (GetParam().deleted) {
    ASSERT_EQ(vexlkit::Run({"sfdisk", "-q", "--delete", d.images()[0], "1"}).code, 0);
    d.configure();
  }
  EXPECT_EQ(lastStatus(d, "SELECT DISK 0\nIMG = \"" + p.arc + "\"\nSELECT IMAGE 1 RESTORE ASIS\nAPPLY ALL\n"), 0u);
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, 1, start, sectors)) << "no first partition";
  EXPECT_EQ(start, 2048u);
  EXPECT_EQ(sectors, 32768u);
  EXPECT_EQ(vexlkit::Run({"sfdisk", "-d", d.images()[0]}).out, table);
  expectFatAt(d, p, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RestoreAsIs,
                         ::testing::Values(AsIsCase{"IntoThePartition", false}, AsIsCase{"IntoTheFreeSpace", true}),
                         [](const ::testing::TestParamInfo<AsIsCase>& i) { return std::string(i.param.name); });

// The archive value functions over a set of two parts stored from the second disk (a FAT partition
// and one of no known file system), a single partition, a whole disk and a sealed archive (with
// the right password and a wrong one): one golden text. No part here is an extended partition.
TEST(ArchiveValues, GoldenSetPartitionAndDisk) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat");
  DiskImages d;
  ASSERT_TRUE(d.add(16, "label: dos;,4M,6"));
  ASSERT_TRUE(d.add(32, "label: dos;,16M,6;,4M,83"));
  ASSERT_TRUE(d.format(1, 1, "fat16", "VALUES"));
  d.configure();
  std::string set = d.path("set.arc"), one = d.path("one.arc"), disk = d.path("disk.arc");
  std::string sealed = d.path("sealed.arc");
  runOk(d, "SELECT DISK 1\nIMG = \"" + set + "\"\nSELECT PARTITION 0\nSELECT PARTITION 1\nSTORE\nAPPLY ALL\n");
  runOk(d, "SELECT DISK 1\nSELECT PARTITION 1\nIMG = \"" + one + "\"\nSTORE\nAPPLY ALL\n");
  runOk(d, "SELECT DISK 1\nIMG = \"" + disk + "\"\nSTORE\nAPPLY ALL\n");
  runOk(d, "SELECT DISK 1\nSELECT PARTITION 0\nIMG = \"" + sealed + "\"\nOPTIONS PWD = \"Se cret\" STORE\nAPPLY ALL\n");
  std::string script;
  auto line = [&](const std::string& arc, const std::string& pwd, int part) {
    std::string a = "\"" + arc + "\" , \"" + pwd + "\"";
    std::string n = " , " + std::to_string(part);
    script += "PRINTDEC SUBQUANTITY ( " + a + " )\nPRINT \" \"\nPRINTDEC SOURCESIZE ( " + a + " )\nPRINT \" \"\n";
    script += "PRINTDEC SUBSOURCESIZE ( " + a + n + " )\nPRINT \" \"\nPRINTDEC SUBSOURCEDISK ( " + a + n + " )\n";
    script += "PRINT \" \"\nPRINTDEC SUBSOURCESTART ( " + a + n + " )\nPRINT \" \"\n";
    script += "IF ( SUBSOURCEEXTENDED ( " + a + n + " ) ) THEN PRINT \"ext\" ENDIF ELSE PRINT \"-\" ENDELSE\n";
    script += "PRINT \"|\"\n";
  };
  line(set, "", 1);
  line(set, "", 2);
  line(set, "", 3);  // no third part
  line(set, "", 0);  // 0 names the archive itself only where it has no parts
  line(one, "", 0);
  line(one, "", 1);
  line(disk, "", 0);
  line(sealed, "Se cret", 0);
  line(sealed, "wrong", 0);
  line(d.path("missing.arc"), "", 0);
  RunResult r = runOnDisks(d, script);
  EXPECT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out,
            "2 20480 16384 1 2048 -|"
            "2 20480 4096 1 34816 -|"
            "2 20480 0 0 0 -|"
            "2 20480 0 0 0 -|"
            "0 4096 4096 1 34816 -|"
            "0 4096 0 0 0 -|"
            "0 32768 32768 1 0 -|"
            "0 16384 16384 1 2048 -|"
            "0 0 0 0 0 -|"
            "0 0 0 0 0 -|");
}

// Passwords: the archive is sealed (neither the password nor the data in clear), a wrong password
// is refused before anything is written, a password the record cannot hold is refused, INTEGRITY
// finds a changed byte.
TEST(Archives, PasswordsAndIntegrity) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "dd");
  DiskImages d;
  ASSERT_TRUE(d.add(64, kLayout));
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, 3, start, sectors));
  std::string marker = "PLAINTEXT-MARKER-";
  std::string body;
  while (body.size() < sectors * 512) body += marker + std::to_string(body.size());
  body.resize(sectors * 512);
  std::string host = d.path("body");
  ASSERT_TRUE(vexlkit::WriteHostFile(host, body));
  layIntoDisk(d, host, start);
  d.configure();
  std::string arc = d.path("sealed.arc");
  std::string head = "SELECT DISK 0\nSELECT PARTITION 2\nIMG = \"" + arc + "\"\n";
  RunResult r = runOnDisks(d, head + "OPTIONS PWD = \"Correct horse 1\" CMP = 0 STORE\nAPPLY ALL\n", {"--verbose"});
  EXPECT_EQ(r.out.find("Correct horse"), std::string::npos) << "a password in a trace";
  std::string stored = vexlkit::Slurp(arc);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.find("Correct horse"), std::string::npos);
  EXPECT_EQ(stored.find(marker), std::string::npos) << "data in clear";
  for (const auto& line : d.journal()) EXPECT_EQ(line.find("Correct horse"), std::string::npos) << line;

  wipe(d, 3);
  std::string wiped = vexlkit::Slurp(d.slice(0, 3));
  EXPECT_EQ(lastStatus(d, head + "SELECT IMAGE 1 OPTIONS PWD = \"wrong\" RESTORE\n"), kWrongPassword);
  EXPECT_TRUE(vexlkit::Slurp(d.slice(0, 3)) == wiped) << "a wrong password restored something";
  EXPECT_EQ(lastStatus(d, head + "SELECT IMAGE 1 OPTIONS PWD = \"Correct horse 1 and more\" RESTORE\n"),
            kInvalidArgument);
  EXPECT_EQ(lastStatus(d, "IMG = \"" + arc + "\"\nINTEGRITY PWD = \"Correct horse 1\"\n"), 0u);
  EXPECT_EQ(lastStatus(d, head + "SELECT IMAGE 1 OPTIONS PWD = \"Correct horse 1\" RESTORE\nAPPLY ALL\n"), 0u);
  EXPECT_TRUE(vexlkit::Slurp(d.slice(0, 3)) == body);

  // One byte changed in the middle of the archive.
  stored[stored.size() / 2] ^= 0x40;
  ASSERT_TRUE(vexlkit::WriteHostFile(arc, stored));
  EXPECT_EQ(lastStatus(d, "IMG = \"" + arc + "\"\nINTEGRITY PWD = \"Correct horse 1\"\n"), kArchiveDamaged);
  ASSERT_TRUE(vexlkit::WriteHostFile(arc, stored.substr(0, stored.size() - 100)));
  EXPECT_EQ(lastStatus(d, "IMG = \"" + arc + "\"\nINTEGRITY PWD = \"Correct horse 1\"\n"), kArchiveDamaged);
}

// A store that makes no archive never reads as made: refused when queued (the extended partition),
// it queues nothing and the statement answers the failure; failing when the batch runs (a folder
// that does not exist), the APPLY answers the failure and does not say the operations were applied.
struct RefusedStoreCase {
  const char* name;
  int partition;        // SELECT PARTITION n
  const char* archive;  // below the test folder
  uint32_t store, apply;
};

void PrintTo(const RefusedStoreCase& c, std::ostream* os) { *os << c.name; }

class RefusedStores : public ::testing::TestWithParam<RefusedStoreCase> {};

TEST_P(RefusedStores, ApplyAnswersTheFailure) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx");
  const RefusedStoreCase& c = GetParam();
  DiskImages d;
  ASSERT_TRUE(d.add(16, "label: dos;,2M,1;,8M,5;,2M,1"));
  d.configure();
  std::string arc = d.path(c.archive), next = d.path("next.arc");
  // After the failed batch, the next store opens a batch of its own and is carried out.
  RunResult r = runOnDisks(d, "SELECT DISK 0\nSELECT PARTITION " + std::to_string(c.partition) + "\nIMG = \"" + arc +
                                  "\"\nSTORE\nPRINTDEC ERRORCODE ( 1 )\nPRINT \" \"\nAPPLY ALL\nPRINTDEC ERRORCODE ( 1 )\n" +
                                  "PRINT \" next \"\nSELECT PARTITION 0\nIMG = \"" + next +
                                  "\"\nSTORE\nAPPLY ALL\nPRINTDEC ERRORCODE ( 1 )\n");
  const std::string out = r.out.substr(0, r.out.find(" next "));
  // The APPLY's progress line comes between the two statuses.
  std::string first = std::to_string(c.store) + " ", last = std::to_string(c.apply);
  EXPECT_EQ(out.compare(0, first.size(), first), 0) << r.out << r.err;
  EXPECT_TRUE(out.size() >= last.size() && out.compare(out.size() - last.size(), last.size(), last) == 0) << r.out;
  if (c.apply != 0) EXPECT_EQ(out.find("Operations applied"), std::string::npos) << r.out;
  EXPECT_TRUE(vexlkit::Slurp(arc).empty()) << "an archive was made";
  EXPECT_EQ(r.out.back(), '0') << r.out << r.err;
  EXPECT_FALSE(vexlkit::Slurp(next).empty()) << "the store after the failed batch made no archive";
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedStores,
                         ::testing::Values(RefusedStoreCase{"ExtendedPartition", 1, "ext.arc", kInvalidArgument, 0},
                                           RefusedStoreCase{"MissingFolder", 0, "none/p.arc", 0, 0x10023}),
                         [](const ::testing::TestParamInfo<RefusedStoreCase>& i) { return std::string(i.param.name); });

// Two FAT16 partitions: the files of putFatFiles on the first (hda1), the second (hda2) empty.
const char* const kFileLayout = "label: dos;,16M,6;,16M,6";

// STORE FILES and RESTORE FILES: a list beside the script names the archive and the files.
TEST(Archives, FileArchiveRestoresTheFiles) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "fsck.fat", "mcopy", "mtype", "mmd");
  DiskImages d;
  std::vector<std::string> names, bodies;
  ASSERT_NO_FATAL_FAILURE(fatDiskWithFiles(d, kFileLayout, {"SRC", "DST"}, names, bodies));
  std::string arc = d.path("files.arc");
  ASSERT_TRUE(vexlkit::WriteHostFile(d.path("store.lst"), "ARCHIVE " + arc + "\nhda1:/DIR\nhda1:/F0.TXT\n"));
  ASSERT_TRUE(vexlkit::WriteHostFile(d.path("restore.lst"), "ARCHIVE " + arc + "\nTO hda2:/BACK\n"));
  EXPECT_EQ(lastStatus(d, "IMG = \"" + d.path("store.lst") + "\"\nSTORE FILES\nAPPLY ALL\n"), 0u);
  EXPECT_EQ(lastStatus(d, "IMG = \"" + d.path("restore.lst") + "\"\nSELECT IMAGE ALL RESTORE FILES\nAPPLY ALL\n"), 0u);
  auto fsck = vexlkit::Run({"fsck.fat", "-n", d.slice(0, 2)});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
  EXPECT_TRUE(mtoolsRead(d, 2, "/BACK/F0.TXT") == bodies[0]);
  EXPECT_TRUE(mtoolsRead(d, 2, "/BACK/DIR/F1.TXT") == bodies[1]);
  EXPECT_TRUE(mtoolsRead(d, 2, "/BACK/DIR/F3.TXT") == bodies[3]);
}

// EXCLUDE masks leave files out of a file archive: the script's (by name, and by path from the
// volume's root) and the list's own EXCLUDE lines; what is left comes back whole.
TEST(Archives, FileArchiveLeavesOutTheExcludedFiles) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "fsck.fat", "mcopy", "mtype", "mmd");
  DiskImages d;
  std::vector<std::string> names, bodies;  // /F0.TXT /DIR/F1.TXT /F2.TXT /DIR/F3.TXT /F4.TXT
  ASSERT_NO_FATAL_FAILURE(fatDiskWithFiles(d, kFileLayout, {"SRC", "DST"}, names, bodies));
  std::string arc = d.path("files.arc");
  ASSERT_TRUE(vexlkit::WriteHostFile(d.path("store.lst"), "ARCHIVE " + arc + "\nhda1:/\nEXCLUDE f4.*\n"));
  ASSERT_TRUE(vexlkit::WriteHostFile(d.path("restore.lst"), "ARCHIVE " + arc + "\nTO hda2:/BACK\n"));
  EXPECT_EQ(lastStatus(d, "IMG = \"" + d.path("store.lst") +
                              "\"\nOPTIONS EXCLUDE = \"F3.TXT\" EXCLUDE = \"/f0*\" STORE FILES\nAPPLY ALL\n"),
            0u);
  EXPECT_EQ(lastStatus(d, "IMG = \"" + d.path("restore.lst") + "\"\nSELECT IMAGE ALL RESTORE FILES\nAPPLY ALL\n"), 0u);
  auto fsck = vexlkit::Run({"fsck.fat", "-n", d.slice(0, 2)});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
  EXPECT_TRUE(mtoolsRead(d, 2, "/BACK/DIR/F1.TXT") == bodies[1]);
  EXPECT_TRUE(mtoolsRead(d, 2, "/BACK/F2.TXT") == bodies[2]);
  for (const char* gone : {"/BACK/F0.TXT", "/BACK/DIR/F3.TXT", "/BACK/F4.TXT"})
    EXPECT_EQ(mtoolsRead(d, 2, gone), "") << gone << " was not left out";
}

// Every SETTINGS entry changes its own bytes of the record, and only them.
struct SettingCase {
  const char* text;
  uint32_t offset;
  std::vector<uint8_t> bytes;  // what the entry leaves there (over a record of 0xFF where kept)
};

void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.text; }

class SettingsEntries : public ::testing::TestWithParam<SettingCase> {};

TEST_P(SettingsEntries, ChangeTheirBytes) {
  VEXLKIT_SKIP_WITHOUT("sfdisk");
  DiskImages d;
  ASSERT_TRUE(d.add(8, "label: dos"));
  d.configure();
  // A record of all ones shows both what an entry sets and which bits it keeps.
  std::string settings(11005, '\xFF');
  ASSERT_TRUE(vexlkit::WriteHostFile(d.path("settings.bin"), settings));
  runOk(d, std::string("SETTINGS ") + GetParam().text + " ENDSETTINGS\n");
  std::string after = vexlkit::Slurp(d.path("settings.bin"));
  ASSERT_EQ(after.size(), settings.size());
  for (size_t i = 0; i < GetParam().bytes.size(); ++i) {
    EXPECT_EQ(uint8_t(after[GetParam().offset + i]), GetParam().bytes[i]) << "byte " << GetParam().offset + i;
    after[GetParam().offset + i] = '\xFF';
  }
  EXPECT_EQ(after, settings) << "other bytes changed";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsEntries,
    ::testing::Values(SettingCase{"SURFACETEST OFF", 0, {0}}, SettingCase{"VERIFY OFF", 1, {0}},
                      SettingCase{"COPYONETOONE OFF", 2, {0}}, SettingCase{"ALLOW64KCLUSTER OFF", 3, {0}},
                      SettingCase{"DONOTHIDETARGET OFF", 4, {0}}, SettingCase{"COPYINSTEADOFMOVE OFF", 5, {0}},
                      SettingCase{"BIGDRIVES OFF", 6, {0}}, SettingCase{"COMPRESSIONLEVEL 7", 7, {7}},
                      SettingCase{"COMPRESSIONLEVEL 11", 7, {0xFF}}, SettingCase{"SIDAFTERDISK OFF", 8, {0}},
                      SettingCase{"SIDAFTERPARTITION OFF", 9, {0}}, SettingCase{"DEFAULTSIDCHANGER OFF", 10, {0}},
                      SettingCase{"NODELLABEL OFF", 11, {0}}, SettingCase{"TIMESHIFT 65537", 12, {1, 0}},
                      SettingCase{"OEMCODEPAGE 866", 14, {0x62, 0x03}}, SettingCase{"TIMEZONE 259", 16, {3}},
                      SettingCase{"LANGNUMBER 7", 18, {7}}, SettingCase{"SLAVECFG OFF", 20, {0}},
                      SettingCase{"NOTFORSLAVE OFF", 21, {0}}, SettingCase{"ENABLERESTART OFF", 22, {0}},
                      SettingCase{"ENABLEVIRTUALDB OFF", 23, {0}}, SettingCase{"AUTOCONVERTTOFAT32 OFF", 30, {0}},
                      SettingCase{"TEMPDRIVE d", 36, {0x0F}}, SettingCase{"TEMPDRIVE A", 36, {0xF7}},
                      SettingCase{"HOTBACKUP OPTIONAL", 37, {0xFC}}, SettingCase{"HDDRAWPROCESS OFF", 38, {0xFE}},
                      SettingCase{"SIDPARAMS \"ab\"", 811, {'a', 'b', 0}},
                      SettingCase{"BOOTCDISO \"x.iso\"", 1709, {'x', '.', 'i', 's', 'o', 0}},
                      SettingCase{"FILENAMES_ENCODING MBCS", 0, {}}));

}  // namespace
}  // namespace scripts::testing
