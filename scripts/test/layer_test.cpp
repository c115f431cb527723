// The layer's own rules over the stand-in engine: tags, selections kept across a new snapshot,
// batches in the checking and the operative run, disk names, sizes and the progress line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "engine.h"
#include "disk_images.h"
#include "layer.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Tools.h"

namespace scripts::testing {
namespace {

using Started = StartedLayer;

// The first disk holds a primary, an extended and two logical partitions, so the tags are checked
// over nested partitions and over a second disk.
TEST(Layer, TagsAreUniqueNeverZeroAndKept) {
  VEXLKIT_SKIP_WITHOUT("sfdisk");
  DiskImages d;
  ASSERT_TRUE(d.add(32, "label: dos;,8M,83;,,5;,4M,83;,4M,83"));
  ASSERT_TRUE(d.add(16, "label: dos;,4M,83"));
  d.configure();
  Started s(d);
  ASSERT_EQ(s.status, 0u);
  auto allTags = [&] {
    std::vector<uint32_t> v;
    for (const auto& disk : s.layer.disks) {
      v.push_back(disk.tag);
      for (const auto& p : disk.parts) v.push_back(p.tag);
    }
    return v;
  };
  std::vector<uint32_t> tags = allTags();
  EXPECT_EQ(std::count(tags.begin(), tags.end(), 0u), 0);
  std::vector<uint32_t> sorted = tags;
  std::sort(sorted.begin(), sorted.end());
  // In a sorted list equal tags would be neighbours, so finding no adjacent pair proves them
  // unique.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(s.layer.rebuildKeepingSelections(), 0u);
  // The lists are compared in disk and partition order, so each object must keep its own tag, not
  // just the set of tags stay the same.
  EXPECT_EQ(allTags(), tags);
  EXPECT_EQ(s.layer.findByTag(999999), 0u);
}

// A partition removed before the selected one must not move the selection onto its neighbour.
TEST(Layer, SelectionsFollowTheirObjectsNotTheirPlaces) {
  VEXLKIT_SKIP_WITHOUT("sfdisk");
  DiskImages d;
  ASSERT_TRUE(d.add(32, "label: dos;,4M,83;,4M,83;,4M,83"));
  d.configure({"renumber"});
  Started s(d);
  ASSERT_EQ(s.status, 0u);
  s.layer.sel.current_disk = s.layer.findDiskByNumber(0);
  s.layer.sel.current_partition = s.layer.findPartitionByNumber(s.layer.sel.current_disk, 1);
  // The start sector identifies the partition whatever id it has, since ids may change with a new
  // snapshot.
  uint32_t start = s.startOf(s.layer.sel.current_partition);
  ASSERT_NE(start, 0u);
  ASSERT_EQ(s.layer.batchBegin(), 0u);
  EXPECT_EQ(s.startOf(s.layer.sel.current_partition), start) << "renumbered ids";
  // What a delete of the first partition leaves in the batch.
  quorl::Engine& e = quorl::Engine::instance();
  quorl::View* v = e.view(s.layer.newestHandle());
  ASSERT_NE(v, nullptr);
  auto& entries = v->disks[0].entries;
  // Edits the engine's newest view directly. The free spaces and ids are then recomputed, because
  // both still describe the layout with the erased entry.
  entries.erase(entries.begin());
  quorl::computeFreeSpaces(v->disks[0]);
  e.assignIds(*v, false);
  ASSERT_EQ(s.layer.rebuildKeepingSelections(), 0u);
  EXPECT_EQ(s.startOf(s.layer.sel.current_partition), start);
  EXPECT_NE(s.layer.findPartitionById(s.layer.sel.current_partition), nullptr);
  EXPECT_EQ(s.layer.sel.current_disk, s.layer.findDiskByNumber(0));
}

TEST(Layer, BatchesInTheCheckingAndTheOperativeRun) {
  VEXLKIT_SKIP_WITHOUT("sfdisk");
  DiskImages d;
  ASSERT_TRUE(d.add(16, "label: dos;,4M,83"));
  d.configure();
  // Checksums taken before either run show at the end of each block whether an image was written.
  auto before = d.checksums();
  {
    Started s(d, 2);
    ASSERT_EQ(s.status, 0u);
    ASSERT_EQ(s.layer.batchBegin(), 0u);
    ASSERT_EQ(s.layer.batchBegin(), 0u);
    EXPECT_EQ(s.layer.batchCount(), 2u);
    // In pass 2 an apply marks a batch and leaves it in the list. With two batches the count goes
    // 2, 1, 0 while the list keeps its size of 2, and a third apply finds nothing left to mark.
    EXPECT_EQ(s.layer.batchApply(), 0u);
    EXPECT_EQ(s.layer.batchCount(), 1u);
    EXPECT_EQ(s.layer.batchApply(), 0u);
    EXPECT_EQ(s.layer.batchUndo(), quorl::kNoSuchObject) << "the newest batch is the marked one";
    EXPECT_EQ(s.layer.batchApply(), quorl::kNoSuchObject);
    EXPECT_EQ(s.layer.batches.size(), 2u) << "the checking run removes nothing";
  }
  EXPECT_EQ(d.checksums(), before);
  {
    Started s(d, 3);
    ASSERT_EQ(s.status, 0u);
    ASSERT_EQ(s.layer.batchBegin(), 0u);
    ASSERT_EQ(s.layer.batchBegin(), 0u);
    // In pass 3 batches really leave the list: the undo takes one of the two, the apply takes the
    // other, and the next apply has none.
    EXPECT_EQ(s.layer.batchUndo(), 0u);
    EXPECT_EQ(s.layer.batchApply(), 0u);
    EXPECT_EQ(s.layer.batchApply(), quorl::kNoSuchObject);
    EXPECT_EQ(s.layer.batchCount(), 0u);
  }
  EXPECT_EQ(d.checksums(), before) << "batches without changes write nothing";
  bool found = false;
  for (const auto& line : d.journal()) found = found || line.find("\"cmd\":285") != std::string::npos;
  EXPECT_TRUE(found) << "the checking run asks whether applying needs a restart";
}

TEST(Layer, StartFailuresAreReported) {
  DiskImages d;
  // The configured image was never created, so the engine has a disk it cannot open.
  d.configure({"disk " + d.path("missing.img")});
  {
    Started s(d);
    EXPECT_EQ(s.status, quorl::kBadName) << "an unusable disk is a failed start, not an empty snapshot";
  }
  RunResult r = runOnDisks(d, "PRINT \"never\"\n");
  EXPECT_EQ(r.status, quorl::kBadName);
  // The engine's status must also reach the shell as a failure, so its mapping to an exit status
  // may not give 0.
  EXPECT_NE(exitStatusFor(r.status), 0);
  EXPECT_EQ(r.out.find("never"), std::string::npos);
}

TEST(Layer, LinuxDiskNamesStayInTheAlphabet) {
  struct Case {
    int32_t n;
    // Numbers 1 to 26 give hda to hdz and 28 to 53 give sda to sdz, so 28 + 25 = 53 is the last z.
    // The numbers 0, 27 and 54 lie just outside these ranges and must be refused, not turned into
    // a character beyond the alphabet.
    const char* name;
  } cases[] = {{1, "hda"}, {26, "hdz"}, {27, nullptr}, {28, "sda"}, {53, "sdz"}, {54, nullptr}, {0, nullptr}};
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(DiskLayer::makeLinuxDiskName(c.n, out), c.name != nullptr) << c.n;
    if (c.name) {
      EXPECT_EQ(out, c.name);
    }
  }
}

TEST(Layer, SizesAndTheProgressLine) {
  // 2097152 sectors of 512 bytes are exactly 1 GB. One sector less stays in MB and rounds up to
  // 1024.0.
  EXPECT_EQ(DiskLayer::formatSectors(2097152), "1.0 GB");
  EXPECT_EQ(DiskLayer::formatSectors(2097151), "1024.0 MB");
  EXPECT_EQ(DiskLayer::formatSectors(0), "0.0 MB");
  std::string line;
  // Columns count from 0, and the line ends after the text placed last: "c" at column 1 leaves one
  // space before it and nothing of the earlier "ab" at column 3.
  DiskLayer::placeText(line, "ab", 3);
  DiskLayer::placeText(line, "c", 1);
  EXPECT_EQ(line, " c");
}

TEST(Layer, ListingsOfTheCheckingRunAndTheProgressCallbacks) {
  VEXLKIT_SKIP_WITHOUT("sfdisk");
  DiskImages d;
  ASSERT_TRUE(d.add(16, "label: dos;,4M,83"));
  d.configure();
  {
    Started s(d, 2);
    ASSERT_EQ(s.status, 0u);
    EXPECT_EQ(s.layer.printList(-1, -1, 0, 0), 0u);
    EXPECT_EQ(s.f.console.out, "") << "the checking run lists only with the mark";
  }
  Started s(d, 3);
  ASSERT_EQ(s.status, 0u);
  s.o.flags |= OPT_CUT_PROGRESS;
  // The callbacks must be registered before the apply, since the progress text checked below is
  // printed through them.
  ASSERT_EQ(s.layer.registerProgressCallbacks(), 0u);
  ASSERT_EQ(s.layer.batchBegin(), 0u);
  ASSERT_EQ(s.layer.batchApply(), 0u);
  EXPECT_NE(s.f.console.out.find("Operations progress is started, please wait...\n\n"), std::string::npos);
  EXPECT_NE(s.f.console.out.find("\nOperations progress is finished (00:00:00(elapsed))\n"), std::string::npos);
  // The percentage has two characters, at column 1 and again at column 52, so 100 would not fit.
  EXPECT_EQ(s.layer.progress_line.substr(1, 2), "99") << "100 percent shows as 99";
  EXPECT_EQ(s.layer.progress_line.substr(52, 2), "99");
}

}  // namespace
}  // namespace scripts::testing
