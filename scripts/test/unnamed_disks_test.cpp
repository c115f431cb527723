// The disk engine changes only what a script names, and its view is the disks' own: scripts of
// several batches over several image disks, judged by sfdisk, fsck.fat, ntfsfix, mtools and byte
// comparison of the disks the script did not name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <unistd.h>

#include "disk_images.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Tools.h"

namespace scripts::testing {
namespace {

constexpr uint32_t kArchiveDamaged = 0x10025;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The last number the script printed: its ERRORCODE ( 1 ).
uint32_t lastNumber(const RunResult& r) {
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  size_t at = out.find_last_not_of("0123456789");
  std::string digits = at == std::string::npos ? out : out.substr(at + 1);
  return digits.empty() ? 0xFFFFFFFFu : uint32_t(std::stoul(digits));
}

std::string table(const DiskImages& d, size_t disk) {
  std::string t = vexlkit::Run({"sfdisk", "-d", d.images()[disk]}).out;
  // The dump names its device and its label id; the entries are what is compared.
  std::string entries;
  size_t at = 0;
  while (at < t.size()) {
    size_t end = t.find('\n', at);
    std::string line = t.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t colon = line.find(" : ");
    if (colon != std::string::npos) entries += line.substr(colon) + "\n";
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return entries;
}

bool sfdiskAccepts(const DiskImages& d, size_t disk) {
  return vexlkit::Run({"sfdisk", "-V", d.images()[disk]}).code == 0;
}

std::string mtype(const DiskImages& d, size_t disk, int nr, const std::string& file) {
  unsigned long start = 0, sectors = 0;
  d.partition(disk, nr, start, sectors);
  vexlkit::RunOptions env;
  env.env = {"MTOOLS_SKIP_CHECK=1"};
  return vexlkit::Run({"mtype", "-i", d.images()[disk] + "@@" + std::to_string(start * 512), "::" + file}, env).out;
}

void flipByte(const std::string& path, long at) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fseek(f, at, SEEK_SET);
  int c = std::fgetc(f);
  std::fseek(f, at, SEEK_SET);
  std::fputc(c ^ 0x01, f);
  std::fclose(f);
}

// Two disks: disk 0 with two FAT16 partitions holding files, disk 1 with one FAT16 partition.
void twoFatDisks(DiskImages& d) {
  ASSERT_TRUE(d.add(64, "label: dos;,16M,6;,16M,6"));
  ASSERT_TRUE(d.add(64, "label: dos;,32M,6"));
  ASSERT_TRUE(d.fat(0, 1, "ONE"));
  ASSERT_TRUE(d.fat(0, 2, "TWO"));
  ASSERT_TRUE(d.fat(1, 1, "BEE"));
  ASSERT_TRUE(d.put(0, 1, "/first.txt"));
  ASSERT_TRUE(d.put(1, 1, "/bee.txt"));
  d.configure();
}

std::string storeDisk0(const DiskImages& d) {
  std::string arc = d.path("disk.arc");
  RunResult r = runOnDisks(d, "SELECT DISK 0\nSELECT PARTITIONS ALL\nIMG = \"" + arc + "\"\nSTORE\nAPPLY ALL\n");
  EXPECT_EQ(r.err, "");
  return arc;
}

// DELETE ALL, SELECT IMAGE ALL, RESTORE: the whole disk comes back onto the disk selected, never
// onto the disk the archive was made from (which took a file after the store).
TEST(UnnamedDisks, WholeDiskRestoreGoesToTheSelectedDisk) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "mcopy", "fsck.fat");
  DiskImages d;
  twoFatDisks(d);
  std::string arc = storeDisk0(d);
  ASSERT_TRUE(d.put(0, 1, "/later.txt"));
  std::string source = d.checksums()[0];
  RunResult r = runOnDisks(d, "SELECT DISK 1\nDELETE ALL\nIMG = \"" + arc +
                                  "\"\nSELECT IMAGE ALL\nRESTORE\nAPPLY ALL\nPRINTDEC ERRORCODE ( 1 )\n");
  EXPECT_EQ(lastNumber(r), 0u) << r.out << r.err;
  EXPECT_EQ(d.checksums()[0], source) << "the archive's source disk was not named";
  EXPECT_EQ(mtype(d, 0, 1, "/later.txt"), "/later.txt");
  EXPECT_EQ(table(d, 1), table(d, 0)) << "disk 1 holds the stored table";
  EXPECT_TRUE(sfdiskAccepts(d, 1));
  for (int nr : {1, 2}) {
    auto fsck = vexlkit::Run({"fsck.fat", "-n", d.slice(1, nr)});
    EXPECT_EQ(fsck.code, 0) << nr << fsck.out;
  }
  EXPECT_EQ(mtype(d, 1, 1, "/first.txt"), "/first.txt");
}

// A damaged archive is refused by the RESTORE statement itself, before any batch runs: a script
// that applies only what succeeded leaves the target as it was. One changed byte in the header,
// the middle and the end.
TEST(UnnamedDisks, DamagedArchiveIsRefusedWhenQueued) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "mcopy");
  DiskImages d;
  twoFatDisks(d);
  std::string arc = storeDisk0(d);
  const std::string whole = vexlkit::Slurp(arc);
  ASSERT_GT(whole.size(), 4096u);
  for (long at : {20L, long(whole.size() / 2), long(whole.size()) - 8}) {
    ASSERT_TRUE(vexlkit::WriteHostFile(arc, whole));
    flipByte(arc, at);
    std::vector<std::string> before = d.checksums();
    RunResult r = runOnDisks(d, "SELECT DISK 1\nDELETE ALL\nIMG = \"" + arc +
                                    "\"\nSELECT IMAGE ALL\nRESTORE\nPRINTDEC ERRORCODE ( 1 )\n"
                                    "IF ( ERRORCODE ( 1 ) == 0 ) THEN\nAPPLY ALL\nENDIF\n");
    EXPECT_EQ(lastNumber(r), kArchiveDamaged) << at << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "test.kwi:5:error: ")) << at << r.err;
    EXPECT_EQ(d.checksums(), before) << "byte " << at;
  }
}

// A shrink that fails at APPLY takes the batches planned on it along: the CREATE in the space it
// would have freed is dropped with a line that names it, the listing shows the disk as it is, and
// a second APPLY writes nothing.
TEST(UnnamedDisks, BatchesPlannedOnAFailedOneAreDropped) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkntfs", "ntfsfix");
  DiskImages d;
  ASSERT_TRUE(d.add(64, "label: dos;,48M,7"));
  ASSERT_TRUE(d.format(0, 1, "ntfs", "DATA"));
  d.configure();
  std::vector<std::string> before = d.checksums();
  RunResult r = runOnDisks(d,
                           "SELECT DISK 0\nSELECT PARTITION 0\nRESIZE 2048\nSELECT FREESPACE FIRST\n"
                           "CREATE /FS = FAT /LABEL = \"NEW\"\nAPPLY ALL\nLIST (-1,-1)\nAPPLY ALL\n"
                           "PRINTDEC ERRORCODE ( 1 )\n");
  EXPECT_TRUE(contains(r.err, "test.kwi:6:error: apply batch failed: ")) << r.err;
  EXPECT_TRUE(contains(r.err, "test.kwi:6:error: the operation queued at line 5 was dropped, not carried out"))
      << r.err;
  EXPECT_TRUE(contains(r.out, "NTFS    48.0 MB")) << r.out;
  EXPECT_TRUE(contains(r.out, "Free    15.0 MB")) << r.out;
  EXPECT_FALSE(contains(r.out, "GB")) << r.out;
  EXPECT_EQ(d.checksums(), before) << "nothing of either batch was written";
  EXPECT_TRUE(sfdiskAccepts(d, 0));
  auto fix = vexlkit::Run({"ntfsfix", "-n", d.slice(0, 1)});
  EXPECT_EQ(fix.code, 0) << fix.out << fix.err;
}

// CONVERT TO FAT32 keeps the volume's serial number in both boot sectors: fsck.fat finds no
// difference between the boot sector and its backup, and the file is still there.
TEST(UnnamedDisks, ConversionToFat32WritesBothBootSectors) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "mcopy", "fsck.fat");
  DiskImages d;
  ASSERT_TRUE(d.add(128, "label: dos;,64M,6"));
  ASSERT_TRUE(d.fat(0, 1, "TOCONVERT"));
  ASSERT_TRUE(d.put(0, 1, "/kept.txt"));
  d.configure();
  RunResult r =
      runOnDisks(d, "SELECT DISK 0\nSELECT PARTITION 0\nCONVERT TO FAT32\nAPPLY ALL\nPRINTDEC ERRORCODE ( 1 )\n");
  ASSERT_EQ(lastNumber(r), 0u) << r.out << r.err;
  auto fsck = vexlkit::Run({"fsck.fat", "-n", "-v", d.slice(0, 1)});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
  EXPECT_TRUE(contains(fsck.out, "32 bit entries")) << fsck.out;
  EXPECT_FALSE(contains(fsck.out + fsck.err, "differences between boot sector and its backup")) << fsck.out;
  EXPECT_EQ(mtype(d, 0, 1, "/kept.txt"), "/kept.txt");
}

// A store reports its progress while it reads the partition, not only once it is done; output that
// is no terminal gets each state as a whole line, never a line written over with "\r".
TEST(UnnamedDisks, StoreProgressComesWhileItRunsInWholeLines) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "mcopy");
  DiskImages d;
  ASSERT_TRUE(d.add(64, "label: dos;,32M,6"));
  ASSERT_TRUE(d.fat(0, 1, "PROGRESS"));
  std::string data = d.path("data.bin"), bytes;
  for (uint32_t i = 0, x = 7; i < (8u << 20); ++i) bytes += char((x = x * 1103515245u + 12345u) >> 24);
  ASSERT_TRUE(vexlkit::WriteHostFile(data, bytes));
  vexlkit::RunOptions env;
  env.env = {"MTOOLS_SKIP_CHECK=1"};
  ASSERT_EQ(vexlkit::Run({"mcopy", "-i", d.images()[0] + "@@1048576", data, "::/data.bin"}, env).code, 0);
  d.configure();
  RunResult r =
      runOnDisks(d, "SELECT DISK 0\nSELECT PARTITION 0\nIMG = \"" + d.path("p.arc") + "\"\nSTORE\nAPPLY ALL\n", {}, {},
                 [](Interp& I) { static_cast<FakeConsole*>(I.svc.console)->terminal = false; });
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  std::set<int> percents;
  std::regex line("^ (\\d\\d)%  \\d\\d:\\d\\d:\\d\\d\\(elapsed\\) .*Overall\\(\\d\\d% .*\\)$");
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) percents.insert(std::stoi(m[1]));
  }
  EXPECT_GE(percents.size(), 5u) << r.out;
  EXPECT_TRUE(percents.count(99)) << r.out;
  EXPECT_TRUE(std::any_of(percents.begin(), percents.end(), [](int p) { return p > 0 && p < 90; })) << r.out;
}

// MBR and EBR entries written as they are: tables sfdisk refuses to make.
struct RawEntry {
  uint64_t sector;  // of the table: 0 the MBR, else an EBR
  int slot;
  uint8_t type;
  uint32_t start, size;
};

void writeTables(const std::string& image, const std::vector<RawEntry>& entries) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good());
  for (const auto& e : entries) {
    uint8_t s[512] = {};
    f.seekg(std::streamoff(e.sector * 512));
    f.read(reinterpret_cast<char*>(s), 512);
    uint8_t* p = s + 446 + 16 * e.slot;
    const uint8_t chs[] = {0xFE, 0xFF, 0xFF};
    p[0] = 0;
    std::memcpy(p + 1, chs, 3);
    p[4] = e.type;
    std::memcpy(p + 5, chs, 3);
    for (int i = 0; i < 4; ++i) {
      p[8 + i] = uint8_t(e.start >> (8 * i));
      p[12 + i] = uint8_t(e.size >> (8 * i));
    }
    s[510] = 0x55;
    s[511] = 0xAA;
    f.seekp(std::streamoff(e.sector * 512));
    f.write(reinterpret_cast<char*>(s), 512);
  }
}

struct BadTable {
  const char* name;
  const char* sfdisk;             // the disk as sfdisk makes it ("" for none)
  std::vector<RawEntry> entries;  // then written over it
  const char* reason;             // what the listing says
  bool sfdisk_refuses;            // sfdisk -V sees the fault too
};

class InconsistentTable : public ::testing::TestWithParam<BadTable> {};

// A disk whose table the engine cannot trust is listed with the reason and takes no change: every
// operation aimed at it answers 73728 with the reason, APPLY writes nothing, the disk stays byte
// for byte what it was, and the file on its first partition is still there.
TEST_P(InconsistentTable, IsListedWithTheReasonAndNeverWritten) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "mcopy");
  const BadTable& c = GetParam();
  DiskImages d;
  ASSERT_TRUE(d.add(64, "label: dos;,32M,6"));  // disk 0: a store to restore onto disk 1
  ASSERT_TRUE(d.fat(0, 1, "SOURCE"));
  ASSERT_TRUE(d.add(64, c.sfdisk));
  if (!c.entries.empty()) writeTables(d.images()[1], c.entries);
  const bool fat = std::string(c.name) != "Gpt";
  if (fat) {
    ASSERT_EQ(vexlkit::Run({"mkfs.fat", "-F", "16", "-n", "FIRST", "--offset", "2048", d.images()[1], "16384"}).code,
              0);
    vexlkit::RunOptions env;
    env.env = {"MTOOLS_SKIP_CHECK=1"};
    std::string f = d.path("keep.txt");
    vexlkit::WriteHostFile(f, "keep me");
    ASSERT_EQ(vexlkit::Run({"mcopy", "-i", d.images()[1] + "@@1048576", f, "::/keep.txt"}, env).code, 0);
  }
  auto verdict = vexlkit::Run({"sfdisk", "-V", d.images()[1]});
  EXPECT_EQ(contains(verdict.out + verdict.err, "error detected"), c.sfdisk_refuses) << verdict.out << verdict.err;
  d.configure();
  std::string arc = d.path("disk0.arc");
  RunResult stored = runOnDisks(d, "SELECT DISK 0\nSELECT PARTITIONS ALL\nIMG = \"" + arc + "\"\nSTORE\nAPPLY ALL\n");
  ASSERT_EQ(stored.err, "");
  const std::vector<std::string> before = d.checksums();
  const std::string refusal = "The disk or partition is protected (hdb: " + std::string(c.reason);
  std::string script = "LIST (1, -1)\nSELECT DISK 1\n";
  std::vector<int> refused;  // script lines that must say so
  auto add = [&](const std::string& lines, bool refuses) {
    script += lines;
    int line = int(std::count(script.begin(), script.end(), '\n'));
    if (refuses) refused.push_back(line);
  };
  if (fat) {
    add("SELECT PARTITION 0\nFORMAT \"FIRST\" /FS = FAT\n", true);
    add("SELECT PARTITION 0\nHIDE\n", true);
    add("SELECT FREESPACE LAST\nCREATE /FS = FAT\n", true);
  }
  add("DELETE ALL\nIMG = \"" + arc + "\"\nSELECT IMAGE ALL\nRESTORE\n", true);
  add("SELECT COPY DISK 1\nSELECT DISK 0\nCOPYDISK\n", true);
  add("APPLY ALL\n", false);
  RunResult r = runOnDisks(d, script);
  EXPECT_TRUE(contains(r.out, "Disk 1:\n" + std::string(c.reason))) << r.out;
  for (int line : refused)
    EXPECT_TRUE(contains(r.err, "test.kwi:" + std::to_string(line) + ":error: ")) << line << "\n" << r.err;
  EXPECT_TRUE(contains(r.err, refusal)) << r.err;
  EXPECT_EQ(d.checksums(), before) << r.err;
  if (fat) EXPECT_EQ(mtype(d, 1, 1, "/keep.txt"), "keep me");
}

INSTANTIATE_TEST_SUITE_P(
    Tables, InconsistentTable,
    ::testing::Values(
        BadTable{"Overlap",
                 "label: dos",
                 {{0, 0, 0x06, 2048, 32768}, {0, 1, 0x06, 20480, 32768}},
                 "its partition table is inconsistent (partitions 1 and 2 overlap)",
                 true},
        BadTable{"PastTheEnd",
                 "label: dos",
                 {{0, 0, 0x06, 2048, 32768}, {0, 1, 0x06, 65536, 131072}},
                 "its partition table is inconsistent (partition 2 runs past the end of the disk)",
                 false},
        BadTable{"ChainLoops",
                 "label: dos",
                 {{0, 0, 0x06, 2048, 32768},
                  {0, 1, 0x05, 34816, 40960},
                  {34816, 0, 0x06, 2048, 4096},
                  {34816, 1, 0x05, 10240, 8192},
                  {45056, 0, 0x06, 2048, 4096},
                  {45056, 1, 0x05, 10240, 8192}},
                 "its partition table is inconsistent (the chain of logical partitions loops)",
                 false},
        BadTable{"ChainLeaves",
                 "label: dos",
                 {{0, 0, 0x06, 2048, 32768},
                  {0, 1, 0x05, 34816, 40960},
                  {34816, 0, 0x06, 2048, 4096},
                  {34816, 1, 0x05, 81920, 8192}},
                 "its partition table is inconsistent (the chain of logical partitions leaves its extended partition)",
                 false},
        BadTable{"Gpt", "label: gpt;,16M;,16M", {}, "a GPT disk: this disk engine changes MBR disks only", false}),
    [](const ::testing::TestParamInfo<BadTable>& i) { return std::string(i.param.name); });

// A disk copied from a GPT disk: the engine lists none of its partitions, so the copy is made only
// sector for sector onto a disk of its size, where its tables stay whole (sfdisk -V judges the
// target); onto a larger disk the backup table would sit inside the disk, and a proportional copy
// would lay out partitions from nothing: both are refused and leave the target as it was.
struct GptCopyCase {
  const char* name;
  unsigned target_mib;
  const char* options;  // after COPYDISK
  bool copied;
};

void PrintTo(const GptCopyCase& c, std::ostream* os) { *os << c.name; }

class CopiesOfAGptDisk : public ::testing::TestWithParam<GptCopyCase> {};

TEST_P(CopiesOfAGptDisk, KeepTheirTablesWhole) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx");
  const GptCopyCase& c = GetParam();
  DiskImages d;
  ASSERT_TRUE(d.add(32, "label: gpt;,12M;,12M"));
  ASSERT_TRUE(d.add(c.target_mib, "label: dos;start=2048,size=16384,type=6"));
  d.configure();
  const std::vector<std::string> before = d.checksums();
  RunResult r = runOnDisks(d, std::string("SELECT DISK 0\nSELECT COPY DISK 1\nCOPYDISK") + c.options + "\nAPPLY ALL\n");
  auto verdict = vexlkit::Run({"sfdisk", "-V", d.images()[1]});
  EXPECT_FALSE(contains(verdict.out + verdict.err, "error detected")) << verdict.out << verdict.err << r.err;
  if (!c.copied) {
    EXPECT_TRUE(contains(r.err, "test.kwi:3:error: ")) << r.err;
    EXPECT_TRUE(contains(r.err, "(hda: a GPT disk: this disk engine changes MBR disks only")) << r.err;
    EXPECT_EQ(d.checksums(), before) << r.err;
    return;
  }
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(d.checksums()[1], d.checksums()[0]) << "not a copy of the disk";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CopiesOfAGptDisk,
    ::testing::Values(GptCopyCase{"OntoADiskOfItsSize", 32, "", true},
                      GptCopyCase{"OntoALargerDisk", 64, "", false},
                      GptCopyCase{"LeavingOutFreeSpaces", 64, " NO_FREESPACES", false},
                      GptCopyCase{"Proportional", 64, " PROPORTIONAL MAX", false}),
    [](const ::testing::TestParamInfo<GptCopyCase>& i) { return std::string(i.param.name); });

// Statements on what a queued batch leaves see exactly that, and one APPLY ALL gives the same as
// an APPLY after each statement: the tables of both disks (sfdisk) and the file systems (fsck.fat).
struct QueuedCase {
  const char* name;
  const char* script;  // "@ARC@": the archive of disk 0 as it was set up
  int parts0, parts1;  // partitions sfdisk then lists on each disk
  bool disk0_as_set_up;
};

void PrintTo(const QueuedCase& c, std::ostream* os) { *os << c.name; }

class QueuedState : public ::testing::TestWithParam<QueuedCase> {};

TEST_P(QueuedState, OneApplyLeavesWhatTheStatementsSaw) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "mcopy", "fsck.fat");
  const QueuedCase& c = GetParam();
  DiskImages d;
  twoFatDisks(d);
  std::string arc = storeDisk0(d);
  const std::string set_up = table(d, 0);
  std::string script = c.script;
  for (size_t at; (at = script.find("@ARC@")) != std::string::npos;) script.replace(at, 5, arc);
  RunResult r = runOnDisks(d, script + "APPLY ALL\nPRINTDEC ERRORCODE ( 1 )\n");
  EXPECT_EQ(lastNumber(r), 0u) << r.out << r.err;
  for (size_t disk : {0u, 1u}) {
    const std::string t = table(d, disk);
    EXPECT_EQ(int(std::count(t.begin(), t.end(), '\n')), disk == 0 ? c.parts0 : c.parts1) << disk << ":\n" << t << r.err;
    EXPECT_TRUE(sfdiskAccepts(d, disk));
    for (int nr = 1; nr <= (disk == 0 ? c.parts0 : c.parts1); ++nr) {
      auto fsck = vexlkit::Run({"fsck.fat", "-n", d.slice(disk, nr)});
      EXPECT_EQ(fsck.code, 0) << disk << " " << nr << fsck.out;
    }
  }
  if (c.disk0_as_set_up) {
    EXPECT_EQ(table(d, 0), set_up);
    EXPECT_EQ(mtype(d, 0, 1, "/first.txt"), "/first.txt");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueuedState,
    ::testing::Values(
        QueuedCase{"WholeDiskRestoreBehindALaterBatch",
                   "SELECT DISK 0\nDELETE ALL\nIMG = \"@ARC@\"\nSELECT IMAGE ALL\nRESTORE\nSELECT DISK 1\n"
                   "SELECT FREESPACE LARGEST\nCREATE /FS = FAT /SIZE = 8192 /LABEL = \"NEW\"\n",
                   2, 2, true},
        QueuedCase{"BatchOnWhatAWholeDiskRestoreLeaves",
                   "SELECT DISK 0\nDELETE ALL\nIMG = \"@ARC@\"\nSELECT IMAGE ALL\nRESTORE\nSELECT DISK 0\n"
                   "SELECT FREESPACE LARGEST\nCREATE /FS = FAT /SIZE = 8192 /LABEL = \"NEW\"\n",
                   3, 1, false},
        QueuedCase{"CreateInThePlaceOfADelete",
                   "SELECT DISK 0\nSELECT PARTITION 1\nDELETE \"TWO\"\nSELECT FREESPACE LAST\n"
                   "CREATE /FS = FAT /SIZE = 16384 /LABEL = \"NEW\"\n",
                   2, 1, false},
        QueuedCase{"CopyIntoThePlaceOfADelete",
                   "SELECT DISK 0\nSELECT PARTITION 1\nDELETE \"TWO\"\nSELECT PARTITION 0\nSELECT COPY DISK 0\n"
                   "SELECT COPY FREESPACE LAST\nCOPY /POSITION = BEGINNING\n",
                   2, 1, false},
        QueuedCase{"DeleteOfWhatAQueuedCreateMakes",
                   "SELECT DISK 1\nSELECT FREESPACE LARGEST\nCREATE /FS = FAT /SIZE = 8192 /LABEL = \"NEW\"\n"
                   "SELECT PARTITION \"NEW\"\nDELETE \"NEW\"\n",
                   2, 1, true},
        QueuedCase{"RefusedRestoreBeforeACreate",
                   "SELECT DISK 0\nSELECT PARTITION 0\nIMG = \"@ARC@.missing\"\nSELECT IMAGE 1 RESTORE\n"
                   "SELECT DISK 1\nSELECT FREESPACE LARGEST\nCREATE /FS = FAT /SIZE = 8192 /LABEL = \"NEW\"\n",
                   2, 2, true}),
    [](const ::testing::TestParamInfo<QueuedCase>& i) { return std::string(i.param.name); });

// A GPT disk lists no partitions, and DELETE ALL on it is refused with its reason, as every
// changing statement is; nothing of the disk changes.
TEST(UnnamedDisks, DeleteAllOnAGptDiskIsRefused) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx");
  DiskImages d;
  ASSERT_TRUE(d.add(32, "label: gpt;,12M;,12M"));
  d.configure();
  const std::vector<std::string> before = d.checksums();
  RunResult r = runOnDisks(d, "SELECT DISK 0\nDELETE ALL\nPRINTDEC ERRORCODE ( 1 )\nAPPLY ALL\n");
  EXPECT_TRUE(contains(r.out, "73728")) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "test.kwi:2:error: ")) << r.err;
  EXPECT_TRUE(contains(r.err, "a GPT disk: this disk engine changes MBR disks only")) << r.err;
  EXPECT_EQ(d.checksums(), before);
}

// Reading files (FILECOPY to the host, FILEEXIST) writes nothing of the volume read, whatever its
// file system: the disk keeps its bytes, a last-mount time among them.
class ReadsOnly : public ::testing::TestWithParam<const char*> {};

TEST_P(ReadsOnly, FileReadsLeaveTheDiskAsItWas) {
  const std::string kind = GetParam();
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "mcopy", "mkntfs", "ntfscp", "mke2fs", "debugfs");
  DiskImages d;
  ASSERT_TRUE(d.add(64, "label: dos;,16M,83"));
  ASSERT_TRUE(d.format(0, 1, kind, "READ"));
  ASSERT_TRUE(d.write(0, 1, kind, "/read.txt", "read me\n"));
  d.configure();
  const std::vector<std::string> before = d.checksums();
  const std::string out = d.path("out.txt");
  // A second apart: a time stamped while reading would differ from the one the peer wrote.
  ::sleep(1);
  RunResult r = runOnDisks(d, "SELECT DISK 0\nSELECT PARTITION 0\nFILECOPY ( \"vexl://(select)/read.txt\" , \"" + out +
                                  "\" )\nPRINTDEC ERRORCODE ( 1 )\nIF ( FILEEXIST ( \"vexl://hard0/primary0/read.txt\" ) ) "
                                  "THEN PRINT \" there\" ENDIF\n");
  EXPECT_EQ(r.out, "0 there") << r.err;
  EXPECT_EQ(vexlkit::Slurp(out), "read me\n");
  EXPECT_EQ(d.checksums(), before) << "a read wrote to the disk";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReadsOnly, ::testing::Values("fat16", "ntfs", "ext2", "ext3"));

}  // namespace
}  // namespace scripts::testing
