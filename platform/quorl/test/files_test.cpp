// The file functions on a FAT partition of an image: what they answer and the journal lines they
// leave, one a call, as the commands do.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine_fixture.h"
#include "quorl/files.h"
#include "vexlkit/Expect.h"

namespace quorl {
namespace {

using Vexl::LoadLe32;
using Vexl::StoreLe32;

// Runs directory, file and scan calls against a freshly formatted FAT16 volume and checks both
// what they return and the text they leave in the journal. Each test starts with fatPartition,
// which builds the image, starts the engine over it and yields the volume id. Directories, sizes,
// deletes and scans take that id directly, while files are opened through a device number that
// openDevice gets for the volume. The journal checks depend on the order of the calls, and the ids
// in the expected lines are filled in at run time.
class FilesTest : public EngineTest {
 protected:
  // A 24 MiB disk with one FAT16 partition at sector 2048; its id.
  uint32_t fatPartition() {
    std::string img = image("f.img", 24, "label: dos\n2048,16M,6\n");
    // The file system must fill exactly the partition made above: mkfs.fat counts its size in 1
    // KiB blocks, so 16384 is the 16 MiB given to sfdisk, and the offset is the same sector 2048.
    EXPECT_EQ(vexlkit::Run({"mkfs.fat", "-F", "16", "--offset", "2048", img, "16384"}).code, 0);
    configure("disk " + img + "\n");
    EXPECT_EQ(stubInit(0), 0u);
    auto top = entries(diskIds()[0], 1);
    // 0 stands for no partition found; a helper that returns a value cannot use ASSERT, so each
    // test checks for 0 itself.
    return top.empty() ? 0 : top[0];
  }
  // Command 330: the volume's block device, 0 on failure.
  uint32_t openDevice(uint32_t volume) {
    uint8_t rec[kBlockDeviceRecordSize] = {};
    // The record goes both ways: the volume id is put in before the call, and the device number is
    // read back from it only when the status is 0.
    StoreLe32(rec + blockdev::kVolume, volume);
    return stubAct(0, kOpenBlockDevice, rec, sizeof rec) == 0 ? LoadLe32(rec + blockdev::kDevice) : 0;
  }
  // Takes the volume id, not the device number openDevice gave, and answers the command's status.
  uint32_t releaseDevice(uint32_t volume) {
    uint8_t rec[4] = {};
    StoreLe32(rec, volume);
    return stubAct(0, kReleaseBlockDevice, rec, 4);
  }
};

TEST_F(FilesTest, EveryCallIsJournalledWithItsAnswer) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "mkfs.fat");
  uint32_t v = fatPartition();
  ASSERT_NE(v, 0u);
  ASSERT_EQ(CreateDirVexl(v, 1, "/docs"), 0u);
  uint32_t device = openDevice(v);
  ASSERT_NE(device, 0u);
  // Name type 2 goes with a UTF-16 name; the journal is expected to show it with forward slashes,
  // as /docs/note.txt.
  uint32_t file = VexlOpenFile(device, 2, u"\\docs\\note.txt", "wb");
  ASSERT_NE(file, 0u);
  uint32_t done = 0;
  EXPECT_EQ(VexlWriteFile(file, "hello", 5, &done), 0u);
  EXPECT_EQ(VexlCloseFile(file), 0u);
  EXPECT_EQ(releaseDevice(v), 0u);
  uint64_t size = 0;
  EXPECT_EQ(GetFileSizeVexl(v, 1, "/docs/note.txt", &size), 0u);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(DeleteFileVexl(v, 1, "/docs/missing.txt"), kNoSuchObject);
  EXPECT_EQ(VexlOpenFile(device, 1, "/docs/note.txt", "rb"), 0u) << "a released device opens nothing";

  std::string vs = std::to_string(v), ds = std::to_string(device), fs = std::to_string(file);
  const std::vector<std::string> want = {
      "{\"op\":\"CreateDirVexl\",\"volume\":" + vs + ",\"name\":\"/docs\",\"status\":0}",
      "{\"op\":\"VexlOpenFile\",\"device\":" + ds + ",\"name\":\"/docs/note.txt\",\"mode\":\"wb\",\"file\":" + fs +
          ",\"status\":0}",
      "{\"op\":\"VexlWriteFile\",\"file\":" + fs + ",\"size\":5,\"done\":5,\"status\":0}",
      "{\"op\":\"VexlCloseFile\",\"file\":" + fs + ",\"status\":0}",
      "{\"op\":\"GetFileSizeVexl\",\"volume\":" + vs + ",\"name\":\"/docs/note.txt\",\"size\":5,\"status\":0}",
      "{\"op\":\"DeleteFileVexl\",\"volume\":" + vs + ",\"name\":\"/docs/missing.txt\",\"status\":" +
          std::to_string(kNoSuchObject) + "}",
      "{\"op\":\"VexlOpenFile\",\"device\":" + ds +
          ",\"name\":\"/docs/note.txt\",\"mode\":\"rb\",\"file\":0,\"status\":" + std::to_string(kNotPossible) + "}",
  };
  std::vector<std::string> got;
  // Starts and commands are journalled under names beginning with stub; dropping them leaves just
  // the file functions, in call order.
  for (const auto& line : journal())
    if (line.rfind("{\"op\":\"stub", 0) != 0) got.push_back(line);
  EXPECT_EQ(got, want);
  // The block-device commands are in the journal as commands.
  EXPECT_NE(journal("stubAct").back().find("\"cmd\":331"), std::string::npos);
  bool opened = false;
  // The open is followed by the release, so it is not the last command and the whole list is
  // searched.
  for (const auto& line : journal("stubAct")) opened = opened || line.find("\"cmd\":330") != std::string::npos;
  EXPECT_TRUE(opened);
}

TEST_F(FilesTest, ScansAndBadArgumentsAreJournalledToo) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "mkfs.fat");
  uint32_t v = fatPartition();
  ASSERT_NE(v, 0u);
  ASSERT_EQ(CreateDirVexl(v, 1, "/a"), 0u);
  uint8_t info[kFileInfoSize] = {};
  uint32_t find = 0;
  ASSERT_EQ(FindFirstVexl(v, 1, "/*", info, &find), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(info + fileinfo::kName), "a");
  // The root holds only the directory a, so a second step has nothing to find.
  EXPECT_NE(FindNextVexl(find, info), 0u);
  EXPECT_EQ(FindCloseVexl(v, find), 0u);
  EXPECT_EQ(GetFileSizeVexl(v, 7, "/a", nullptr), kInvalidArgument);
  EXPECT_EQ(FindNextVexl(find, info), kInvalidArgument) << "a closed scan";
  auto first = journal("FindFirstVexl");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], "{\"op\":\"FindFirstVexl\",\"volume\":" + std::to_string(v) +
                          ",\"pattern\":\"/*\",\"find\":" + std::to_string(find) + ",\"status\":0}");
  // Two lines, since the refused call on the closed scan is journalled like the one that ran out
  // of entries.
  EXPECT_EQ(journal("FindNextVexl").size(), 2u);
  EXPECT_EQ(journal("FindCloseVexl").size(), 1u);
  auto bad = journal("GetFileSizeVexl");
  ASSERT_EQ(bad.size(), 1u);
  // With an unknown name type the line carries the type, 7, in place of a name.
  EXPECT_EQ(bad[0], "{\"op\":\"GetFileSizeVexl\",\"volume\":" + std::to_string(v) + ",\"name_type\":7,\"status\":" +
                        std::to_string(kInvalidArgument) + "}");
}

// A new start reads the disks again: what was open on the old start is closed, not left pointing at
// disks that are gone.
TEST_F(FilesTest, ANewStartClosesWhatWasOpen) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "mkfs.fat");
  uint32_t v = fatPartition();
  ASSERT_NE(v, 0u);
  ASSERT_EQ(CreateDirVexl(v, 1, "/d"), 0u);
  uint32_t device = openDevice(v);
  ASSERT_NE(device, 0u);
  uint32_t file = VexlOpenFile(device, 1, "/new.txt", "wb");
  ASSERT_NE(file, 0u);
  uint8_t info[kFileInfoSize] = {};
  uint32_t find = 0;
  ASSERT_EQ(FindFirstVexl(v, 1, "/*", info, &find), 0u);
  // The configuration is unchanged, so the same image is read again while the file, the device and
  // the scan are all still open.
  ASSERT_EQ(stubInit(kReinit), 0u);
  uint32_t done = 0;
  EXPECT_EQ(VexlWriteFile(file, "x", 1, &done), kInvalidArgument);
  EXPECT_EQ(FindNextVexl(find, info), kInvalidArgument);
  EXPECT_EQ(VexlOpenFile(device, 1, "/other.txt", "wb"), 0u);
  // Starts at 1 so that the 0 expected below can only come from the call.
  uint64_t size = 1;
  // The partition's id is looked up afresh, as the one from before the new start is not relied on.
  uint32_t again = entries(diskIds()[0], 1)[0];
  EXPECT_EQ(GetFileSizeVexl(again, 1, "/new.txt", &size), 0u) << "closed with its entry written";
  EXPECT_EQ(size, 0u);
}

}  // namespace
}  // namespace quorl
