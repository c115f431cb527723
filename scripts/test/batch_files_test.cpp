// Files of a partition whose disk has a batch open: the file functions see and change the batch's
// disks, not the image; applying the batch writes what they wrote, undoing it drops it.
#include <gtest/gtest.h>

#include <string>

#include "disk_images.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Tools.h"

namespace scripts::testing {
namespace {

class BatchFiles : public ::testing::TestWithParam<const char*> {};

TEST_P(BatchFiles, AreTheBatchsUntilItIsApplied) {
  const std::string kind = GetParam();
  if (kind == "ntfs") {
    VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkntfs", "ntfscat", "ntfsfix");
  } else {
    VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "mtype", "fsck.fat");
  }
  DiskImages d;
  ASSERT_TRUE(d.add(48, kind == "ntfs" ? "label: dos;,32M,7" : "label: dos;,32M,6"));
  ASSERT_TRUE(d.format(0, 1, kind, "BATCH"));
  d.configure();
  const std::string host = d.path("in.txt"), kept = d.path("kept.txt");
  ASSERT_TRUE(vexlkit::WriteHostFile(host, "written in a batch\n"));
  const std::string v = "vexl://hard0/primary0";
  auto before = d.checksums();
  {
    StartedLayer s(d, 3);
    ASSERT_EQ(s.status, 0u);
    DiskLayer& L = s.layer;
    // A batch that is dropped takes its files with it.
    ASSERT_EQ(L.batchBegin(), 0u);
    L.dirCreate(v + "/dropped");
    EXPECT_EQ(L.fileIsDirectory(v + "/dropped"), 1u);
    ASSERT_EQ(L.batchUndo(), 0u);
    EXPECT_EQ(L.fileExists(v + "/dropped"), 0u) << "undone with its batch";
    // Two batches: the newer sees the older's files; each keeps its own.
    ASSERT_EQ(L.batchBegin(), 0u);
    L.fileCopy(host, v + "/first.txt");
    ASSERT_EQ(L.batchBegin(), 0u);
    EXPECT_EQ(L.fileExists(v + "/first.txt"), 1u);
    L.fileCopy(v + "/first.txt", v + "/second.txt");
    L.fileCopy(v + "/second.txt", kept);  // read back through the batch onto the host
    EXPECT_EQ(d.checksums(), before) << "nothing reaches the image before APPLY";
    ASSERT_EQ(L.batchUndo(), 0u);
    EXPECT_EQ(L.fileExists(v + "/second.txt"), 0u);
    EXPECT_EQ(L.fileGetSize(v + "/first.txt"), 0u) << "19 bytes are 0 KB";
    EXPECT_EQ(L.fileExists(v + "/first.txt"), 1u);
    EXPECT_EQ(d.checksums(), before);
    ASSERT_EQ(L.batchApply(), 0u);
    EXPECT_EQ(L.fileExists(v + "/first.txt"), 1u) << "now on the disk";
    // With no batch open, files are written at once.
    L.fileCopy(host, v + "/direct.txt");
  }
  EXPECT_EQ(vexlkit::Slurp(kept), "written in a batch\n");
  std::string slice = d.slice(0, 1);
  for (const char* name : {"first.txt", "direct.txt"}) {
    vexlkit::RunResult r;
    if (kind == "ntfs") {
      r = vexlkit::Run({"ntfscat", slice, name});
    } else {
      unsigned long start = 0, sectors = 0;
      ASSERT_TRUE(d.partition(0, 1, start, sectors));
      r = vexlkit::Run({"mtype", "-i", d.images()[0] + "@@" + std::to_string(start * 512), std::string("::/") + name});
    }
    EXPECT_EQ(r.out, "written in a batch\n") << name << " " << r.err;
  }
  auto check = kind == "ntfs" ? vexlkit::Run({"ntfsfix", "-n", slice}) : vexlkit::Run({"fsck.fat", "-n", slice});
  EXPECT_EQ(check.code, 0) << check.out << check.err;
  auto ls = kind == "ntfs" ? vexlkit::Run({"ntfsls", slice}) : vexlkit::Run({"fsck.fat", "-l", "-n", slice});
  EXPECT_EQ(ls.out.find("second"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("dropped"), std::string::npos) << ls.out;
}

// A format queued in a batch runs at APPLY on the image: files written in the batch before it are
// written first and then formatted over, and the files of the disk cannot be reached until APPLY, so
// nothing written in between is lost or written back over the new volume.
TEST(BatchFilesAndFormats, FollowTheScriptsOrder) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "fsck.fat", "blkid", "mdir");
  DiskImages d;
  ASSERT_TRUE(d.add(48, "label: dos;,32M,6"));
  ASSERT_TRUE(d.format(0, 1, "fat16", "OLD"));
  d.configure();
  const std::string host = d.path("in.txt");
  ASSERT_TRUE(vexlkit::WriteHostFile(host, "written before the format\n"));
  const std::string v = "vexl://hard0/primary0";
  auto before = d.checksums();
  {
    StartedLayer s(d, 3);
    ASSERT_EQ(s.status, 0u);
    DiskLayer& L = s.layer;
    ASSERT_EQ(L.batchBegin(), 0u);
    L.fileCopy(host, v + "/before.txt");
    EXPECT_EQ(L.fileExists(v + "/before.txt"), 1u);
    L.sel.current_disk = L.findDiskByNumber(0);
    L.sel.current_partition = L.findPartitionBy(L.sel.current_disk, 0);
    ASSERT_NE(L.sel.current_partition, 0u);
    ASSERT_EQ(L.opFormatPartition(0, "OLD", "FRESH", -1, -1, -1, false), 0u);
    L.fileCopy(host, v + "/after.txt");
    EXPECT_EQ(L.fileExists(v + "/after.txt"), 0u) << "the disk's files wait for APPLY";
    EXPECT_EQ(d.checksums(), before) << "nothing reaches the image before APPLY";
    while (L.batchCount() > 0) ASSERT_EQ(L.batchApply(), 0u);
    EXPECT_EQ(L.fileExists(v + "/before.txt"), 0u) << "formatted over";
  }
  std::string slice = d.slice(0, 1);
  auto check = vexlkit::Run({"fsck.fat", "-n", slice});
  EXPECT_EQ(check.code, 0) << check.out << check.err;
  auto label = vexlkit::Run({"blkid", "-p", "-o", "value", "-s", "LABEL", slice});
  EXPECT_EQ(label.out, "FRESH\n");
  auto dir = vexlkit::Run({"mdir", "-b", "-i", slice, "::/"});
  EXPECT_EQ(dir.out.find("BEFORE"), std::string::npos) << dir.out;
  EXPECT_EQ(dir.out.find("AFTER"), std::string::npos) << dir.out;
}

// A file changed in one batch, then a restore or format of its partition queued in a later one:
// the batches opened after that still hold the file's sectors as the first batch wrote them, and
// applying them must not lay those sectors back over the new volume.
struct LaterWorkCase {
  const char* name;
  const char* work;   // the statements after SELECT PARTITION "DST"
  const char* label;  // of partition 2 afterwards
  unsigned long sectors;
};

void PrintTo(const LaterWorkCase& c, std::ostream* os) { *os << c.name; }

class FilesThenLaterWork : public ::testing::TestWithParam<LaterWorkCase> {};

TEST_P(FilesThenLaterWork, LaterBatchesKeepTheNewVolume) {
  const LaterWorkCase& c = GetParam();
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "fsck.fat", "blkid", "mcopy");
  DiskImages d;
  ASSERT_TRUE(d.add(64, "label: dos;start=2048,size=32768,type=6;start=36864,size=81920,type=b"));
  ASSERT_TRUE(d.format(0, 1, "fat16", "SRC"));
  ASSERT_TRUE(d.format(0, 2, "fat32", "DST"));
  ASSERT_TRUE(d.write(0, 2, "fat32", "/F0.TXT", "written before\n"));
  d.configure();
  const std::string arc = d.path("src.arc");
  RunResult stored =
      runOnDisks(d, "SELECT DISK 0\nIMG = \"" + arc + "\"\nSELECT PARTITION \"SRC\"\nSTORE\nAPPLY ALL\n");
  ASSERT_EQ(stored.status, 0u) << stored.out << stored.err;
  // Three batches: the file is deleted in the first, the work queued in the second, the third
  // opened on top of it.
  const std::string script =
      "SELECT DISK 0\nSELECT PARTITION \"SRC\"\nSET ACTIVE\n"
      "SELECT PARTITION \"DST\"\nFILEDELETE ( \"vexl://(select)/F0.TXT\" )\n"
      "IMG = \"" +
      arc + "\"\nSELECT PARTITION \"DST\"\n" + c.work + "\n" + "SELECT PARTITION \"SRC\"\nSET INACTIVE\nAPPLY ALL\n";
  RunResult r = runOnDisks(d, script);
  EXPECT_EQ(r.status, 0u) << r.out << r.err;
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, 2, start, sectors));
  EXPECT_EQ(sectors, c.sectors);
  const std::string slice = d.slice(0, 2);
  auto check = vexlkit::Run({"fsck.fat", "-n", slice});
  EXPECT_EQ(check.code, 0) << check.out << check.err;
  auto label = vexlkit::Run({"blkid", "-p", "-o", "value", "-s", "LABEL", slice});
  EXPECT_EQ(label.out, std::string(c.label) + "\n") << r.out << r.err;
  auto table = vexlkit::Run({"sfdisk", "-V", d.images()[0]});
  EXPECT_NE(table.out.find("No errors detected"), std::string::npos) << table.out << table.err;
}

INSTANTIATE_TEST_SUITE_P(Table, FilesThenLaterWork,
                         ::testing::Values(LaterWorkCase{"Restore", "SELECT IMAGE 1 RESTORE", "SRC", 32768},
                                           LaterWorkCase{"Format", "FORMAT \"DST\" /FS = FAT32 /LABEL = \"FRESH\"",
                                                         "FRESH", 81920}),
                         [](const ::testing::TestParamInfo<LaterWorkCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(Formats, BatchFiles, ::testing::Values("fat16", "ntfs"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace scripts::testing
