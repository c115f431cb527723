// What a run says when the disk engine fails: a failed operation names itself and the engine's
// reason whether or not the script asks ERRORCODE; a start that cannot read its configuration names
// the variable, the file, the line and the path.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "disk_images.h"
#include "base/ByteOrder.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Tools.h"

namespace scripts::testing {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Makes the root directory entry of `name` (8.3, space padded) on the FAT16 partition claim
// `size` bytes, beyond what its cluster chain holds.
bool inflateFileSize(const DiskImages& d, int nr, const std::string& name, uint32_t size) {
  unsigned long start = 0, sectors = 0;
  if (!d.partition(0, nr, start, sectors)) return false;
  std::fstream f(d.images()[0], std::ios::in | std::ios::out | std::ios::binary);
  uint8_t boot[512];
  f.seekg(std::streamoff(start) * 512);
  if (!f.read(reinterpret_cast<char*>(boot), sizeof boot)) return false;
  uint64_t root = uint64_t(start) * 512 +
                  (uint64_t(Vexl::LoadLe16(boot + 14)) + uint64_t(boot[16]) * Vexl::LoadLe16(boot + 22)) * 512;
  uint32_t entries = Vexl::LoadLe16(boot + 17);
  for (uint32_t i = 0; i < entries; ++i) {
    uint8_t e[32];
    f.seekg(std::streamoff(root + 32 * i));
    if (!f.read(reinterpret_cast<char*>(e), sizeof e)) return false;
    if (std::string(reinterpret_cast<char*>(e), 11) != name) continue;
    Vexl::StoreLe32(e + 28, size);
    f.seekp(std::streamoff(root + 32 * i));
    return bool(f.write(reinterpret_cast<char*>(e), sizeof e));
  }
  return false;
}

// The integrity check finds a file whose chain is shorter than its size: the APPLY that runs the
// check fails, ERRORCODE holds the status, and the console and the output copy say which operation
// failed and why, in the script-error format, though the script never asks.
TEST(FailureReports, FailedApplyNamesTheOperationAndTheReason) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "mcopy", "fsck.fat");
  DiskImages d;
  ASSERT_TRUE(d.add(64, "label: dos;,16M,6"));
  ASSERT_TRUE(d.fat(0, 1, "DAMAGED"));
  ASSERT_TRUE(d.put(0, 1, "/readme.txt"));
  ASSERT_TRUE(inflateFileSize(d, 1, "README  TXT", 3 << 20));
  std::string slice = d.slice(0, 1);
  EXPECT_NE(vexlkit::Run({"fsck.fat", "-n", slice}).code, 0) << "the peer sees the damage too";
  std::remove(slice.c_str());
  d.configure();
  std::string copy = d.path("out.txt");
  RunResult r = runOnDisks(d, "SELECT DISK 0\nSELECT PARTITION FIRST\nCHECK\nAPPLY ALL\nPRINTDEC ERRORCODE (1)\n",
                           {"-Wno", "-o", copy});
  EXPECT_EQ(r.status, 0u) << "the exit status stays the run's";
  EXPECT_EQ(r.out.substr(r.out.size() - 5), "73730");
  const std::string line = "test.kwi:4:error: apply batch failed: The operation is not possible for this object "
                           "(the operation queued at line 3: check file system: /readme.txt: the file cannot be read";
  EXPECT_TRUE(contains(r.err, line)) << r.err;
  EXPECT_TRUE(contains(vexlkit::Slurp(copy), line)) << "the output copy holds it too";
  EXPECT_EQ(r.err.find("error:"), r.err.rfind("error:")) << "once, in the operative run: " << r.err;
}

// A STORE into a folder whose file system is full names the archive's path and the system's reason
// (the folder is a small tmpfs, where this process may mount one).
TEST(FailureReports, StoreIntoAFullFolderNamesThePathAndTheReason) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "mcopy", "mount", "umount");
  DiskImages d;
  ASSERT_TRUE(d.add(64, "label: dos;,16M,6"));
  ASSERT_TRUE(d.fat(0, 1, "FULL"));
  std::string data = d.path("data.bin");
  std::string bytes;
  for (uint32_t i = 0, x = 12345; i < (2u << 20); ++i) bytes += char((x = x * 1103515245u + 12345u) >> 24);
  ASSERT_TRUE(vexlkit::WriteHostFile(data, bytes));
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, 1, start, sectors));
  vexlkit::RunOptions env;
  env.env = {"MTOOLS_SKIP_CHECK=1"};
  ASSERT_EQ(
      vexlkit::Run({"mcopy", "-i", d.images()[0] + "@@" + std::to_string(start * 512), data, "::/data.bin"}, env).code,
      0);
  std::string full = d.path("full");
  ::mkdir(full.c_str(), 0700);
  auto mounted = vexlkit::Run({"mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", full});
  if (mounted.code != 0) GTEST_SKIP() << "no tmpfs can be mounted here: " << mounted.err;
  d.configure();
  std::string arc = full + "/p.arc";
  RunResult r = runOnDisks(d, "SELECT DISK 0\nSELECT PARTITION 0\nIMG = \"" + arc + "\"\nSTORE\nAPPLY ALL\n", {"-Wno"});
  vexlkit::Run({"umount", full});
  EXPECT_TRUE(contains(
      r.err, "test.kwi:5:error: apply batch failed: Not enough free space (the operation queued at line 4: " + arc +
                 ": No space left on device)"))
      << r.err;
}

// A fifth primary partition is refused because the table is full, though free space remains.
TEST(FailureReports, FifthPrimarySaysTheTableIsFull) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx");
  DiskImages d;
  ASSERT_TRUE(d.add(64, "label: dos;,8M,83;,8M,83;,8M,83;,8M,83"));
  d.configure();
  RunResult r = runOnDisks(d, "SELECT DISK 0\nSELECT FREESPACE LAST\nCREATE /FS = FAT\n", {"-Wno"});
  EXPECT_TRUE(contains(r.err,
                       "test.kwi:3:error: create partition failed: Not enough free space (the partition table "
                       "is full: its four entries are taken)"))
      << r.err;
}

// "(select)/x" reaches the selected partition (through the engine: its partitions have no drive
// letters), and a file statement that fails says so on the console and in the output copy though
// it records nothing for ERRORCODE: a missing source, a missing target folder, a partition that
// does not exist, a file that is not there.
TEST(FailureReports, FileStatementsReachThePartitionAndSayWhyTheyFail) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "mtype", "fsck.fat");
  DiskImages d;
  ASSERT_TRUE(d.add(64, "label: dos;,16M,6"));
  ASSERT_TRUE(d.fat(0, 1, "FILES"));
  d.configure();
  std::string src = d.path("src.txt"), missing = d.path("missing.txt"), copy = d.path("out.txt");
  ASSERT_TRUE(vexlkit::WriteHostFile(src, "the source"));
  RunResult r = runOnDisks(d,
                           "SELECT DISK 0\nSELECT PARTITION 0\n"
                           "FILECOPY (\"" +
                               src +
                               "\", \"(select)/new.txt\")\n"
                               "FILEMAKEDIR (\"(select)/dir\")\n"
                               "FILECOPY (\"" +
                               src +
                               "\", \"/hard0/primary0/dir/deep.txt\")\n"
                               "FILECOPY (\"" +
                               missing +
                               "\", \"(select)/two.txt\")\n"
                               "FILECOPY (\"" +
                               src +
                               "\", \"(select)/nodir/three.txt\")\n"
                               "FILECOPY (\"" +
                               src +
                               "\", \"/hard0/primary7/four.txt\")\n"
                               "FILEDELETE (\"(select)/nothere.txt\")\n"
                               "PRINTDEC ERRORCODE ( 1 )\n",
                           {"-Wno", "-o", copy});
  EXPECT_EQ(r.out, "0") << "file statements record nothing";
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, 1, start, sectors));
  vexlkit::RunOptions env;
  env.env = {"MTOOLS_SKIP_CHECK=1"};
  std::string volume = d.images()[0] + "@@" + std::to_string(start * 512);
  EXPECT_EQ(vexlkit::Run({"mtype", "-i", volume, "::/new.txt"}, env).out, "the source");
  EXPECT_EQ(vexlkit::Run({"mtype", "-i", volume, "::/dir/deep.txt"}, env).out, "the source");
  auto fsck = vexlkit::Run({"fsck.fat", "-n", d.slice(0, 1)});
  EXPECT_EQ(fsck.code, 0) << fsck.out;
  const std::vector<std::string> lines = {
      "test.kwi:6:error: FILECOPY failed: No such disk, partition or batch (" + missing +
          ": No such file or directory)\n",
      "test.kwi:7:error: FILECOPY failed: ",
      "test.kwi:8:error: FILECOPY failed: Invalid or unusable name or location (\"/hard0/primary7/four.txt\" names no "
      "file",
      "test.kwi:9:error: FILEDELETE failed: ",
  };
  std::string kept = vexlkit::Slurp(copy);
  for (const auto& line : lines) {
    EXPECT_TRUE(contains(r.err, line)) << line << "\n" << r.err;
    EXPECT_TRUE(contains(kept, line)) << "the output copy: " << line;
  }
  EXPECT_FALSE(contains(r.err, "test.kwi:3:") || contains(r.err, "test.kwi:4:") || contains(r.err, "test.kwi:5:"))
      << r.err;
}

// A statement refused at once (the engine does not carry it out) is reported at its own line, once.
TEST(FailureReports, RecordedOnlyStatementSaysSoOnce) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat");
  DiskImages d;
  ASSERT_TRUE(d.add(64, "label: dos;,16M,6"));
  ASSERT_TRUE(d.fat(0, 1, "FIRST"));
  d.configure();
  RunResult r = runOnDisks(d, "SELECT DISK 0\nSELECT PARTITION FIRST\nDEFRAGMENT PARTITION\n", {"-Wno"});
  EXPECT_EQ(r.err,
            "test.kwi:3:error: defragment failed: The operation is not possible for this object (recorded, not "
            "carried out by this disk engine)\n");
  EXPECT_EQ(r.status, 0u);
}

struct StartCase {
  const char* name;
  std::vector<std::string> extra;  // configuration lines after the disks, journal and settings
  bool unset;                      // no QUORL_CONFIG at all
  uint32_t status;
  std::vector<std::string> said;   // on the error stream ("%c" stands for the configuration's path)
};

class StartReports : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartReports, NameVariableFileLineAndPath) {
  VEXLKIT_SKIP_WITHOUT("sfdisk");
  const StartCase& c = GetParam();
  DiskImages d;
  ASSERT_TRUE(d.add(16, "label: dos;,8M,83"));
  std::vector<std::string> extra;
  for (std::string e : c.extra) {
    if (size_t at = e.find("%t"); at != std::string::npos) e.replace(at, 2, d.path("missing.img"));
    extra.push_back(e);
  }
  d.configure(extra);
  RunResult r = runOnDisks(d, "PRINT \"ran\"\n", {"-Wno"}, {}, [&](Interp&) {
    if (c.unset) ::unsetenv("QUORL_CONFIG");
  });
  EXPECT_EQ(r.status, c.status) << r.err;
  for (std::string s : c.said) {
    if (size_t at = s.find("%c"); at != std::string::npos) s.replace(at, 2, d.config());
    if (size_t at = s.find("%t"); at != std::string::npos) s.replace(at, 2, d.path("missing.img"));
    EXPECT_TRUE(contains(r.err, s)) << "want: " << s << "\ngot: " << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Configuration, StartReports,
    ::testing::Values(
        StartCase{"MissingImage", {"disk %t"}, false, 0x10023,
                  {"Invalid or unusable name or location", "QUORL_CONFIG=%c, line 4: %t: No such file or directory"}},
        StartCase{"MalformedLine", {"disk"}, false, 0x1100A,
                  {"Invalid argument", "QUORL_CONFIG=%c, line 4: malformed line \"disk\""}},
        StartCase{"UnknownLine", {"", "# a comment", "disks a b c d"}, false, 0x1100A,
                  {"QUORL_CONFIG=%c, line 6: malformed line \"disks a b c d\""}},
        StartCase{"NoConfiguration", {}, true, 0, {"warning: QUORL_CONFIG is not set: the disk engine has no disks\n"}}),
    [](const ::testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace scripts::testing
