// Partition operations over the stand-in engine, on images that sfdisk makes: golden scripts whose
// results after APPLY are judged by the peers (sfdisk -J and partx for the tables, blkid,
// fsck.fat and ntfsfix for the file systems, cmp over partition slices for the data), and the
// layer's rules (pass 2 writes nothing, UNDO drops a batch, protection refuses, the faults mended).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "disk_images.h"
#include "golden_format.h"
#include "interp.h"
#include "layer.h"
#include "base/ByteOrder.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Tools.h"

namespace scripts::testing {
namespace {

namespace q = quorl;

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  if (!s.empty()) s.pop_back();
  return s;
}

// The journal without the snapshot queries that every statement repeats.
std::vector<std::string> changes(const std::vector<std::string>& journal) {
  static const std::regex query("\"cmd\":(4|40|49|110|128|129|130|135|257|275|284|289|314|316),");
  std::vector<std::string> v;
  for (const auto& l : journal)
    if (!std::regex_search(l, query)) v.push_back(l);
  return v;
}

std::string blkidOf(const std::string& image, unsigned long start, bool with_uuid) {
  auto r = vexlkit::Run({"blkid", "-p", "-o", "export", "-O", std::to_string(uint64_t(start) * 512), image});
  std::istringstream in(r.out);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::string key = line.substr(0, line.find('='));
    if (key == "TYPE" || key == "VERSION" || key == "LABEL" || (with_uuid && key == "UUID")) out += " " + line;
  }
  return out.empty() ? " nothing" : out;
}

std::string checkerOf(const std::string& slice, const std::string& blkid) {
  if (blkid.find("TYPE=vfat") != std::string::npos)
    return vexlkit::Run({"fsck.fat", "-n", slice}).code == 0 ? " fsck.fat ok" : " fsck.fat FAILED";
  if (blkid.find("TYPE=ntfs") != std::string::npos)
    return vexlkit::Run({"ntfsfix", "-n", slice}).code == 0 ? " ntfsfix ok" : " ntfsfix FAILED";
  return "";
}

// A "disk nr path" line of a case: the partition as mtools names it ("image@@offset", empty when the
// partition is not there) and the path.
struct FileLine {
  std::string image, path;
};
FileLine fileLine(const DiskImages& d, const std::string& line) {
  std::istringstream in(line);
  size_t disk = 0;
  int nr = 0;
  FileLine f;
  in >> disk >> nr >> f.path;
  unsigned long start = 0, sectors = 0;
  if (d.partition(disk, nr, start, sectors)) f.image = d.images()[disk] + "@@" + std::to_string(uint64_t(start) * 512);
  return f;
}

vexlkit::RunOptions mtoolsEnv() {
  vexlkit::RunOptions env;
  env.env = {"MTOOLS_SKIP_CHECK=1"};
  return env;
}

size_t partxCount(const std::string& image) {
  auto r = vexlkit::Run({"partx", "-g", "-o", "NR", image});
  std::istringstream in(r.out);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
  return n;
}

bool sameFiles(const std::string& a, const std::string& b) { return vexlkit::Run({"cmp", "-s", a, b}).code == 0; }

// Simulated recorders, a line "<disc image> <kind> <engine drive number>" each (kind as the optical
// library's simulated units take it: dvdrw, bdre...): the units for KIT_ASPI_UNITS, and their
// "recorder" lines added to the configuration.
std::string recorders(const DiskImages& d, const Sections& c, std::vector<std::string>& config) {
  std::string units;
  int index = 0;
  for (const auto& l : sectionLines(c.count("recorder") ? c.at("recorder") : "")) {
    std::istringstream in(l);
    std::string name, kind, number;
    in >> name >> kind >> number;
    units += std::to_string(index) + "=sim:" + kind + ":" + d.path(name) + ";";
    config.push_back("recorder " + std::to_string(++index) + " " + number);
  }
  return units;
}

// What the peers read on the recorded discs: each file isoinfo lists, as xorriso extracts it (its
// size and first bytes).
void discView(const DiskImages& d, const Sections& c, std::vector<std::string>& lines) {
  for (const auto& l : sectionLines(c.count("recorder") ? c.at("recorder") : "")) {
    std::string name = l.substr(0, l.find(' '));
    auto list = vexlkit::Run({"isoinfo", "-R", "-f", "-i", d.path(name)});
    if (list.code != 0 || list.out.empty()) lines.push_back("disc " + name + ": nothing isoinfo reads");
    std::istringstream files(list.out);
    for (std::string f; std::getline(files, f);) {
      std::string out = d.path("extracted");
      std::remove(out.c_str());
      auto x = vexlkit::Run({"xorriso", "-indev", d.path(name), "-osirrox", "on", "-extract", f, out});
      std::string bytes = vexlkit::Slurp(out);
      lines.push_back("disc " + name + " " + f + ": " + (x.code == 0 ? std::to_string(bytes.size()) + " bytes, " +
                                                                       bytes.substr(0, 8) : std::string("unreadable")));
      std::remove(out.c_str());
    }
  }
}

// What the peers read on the disks: the table, each file system with its checker's verdict, the
// files asked for, and the comparisons of partition slices.
std::string peerView(const DiskImages& d, const Sections& c) {
  std::vector<std::string> lines;
  std::vector<std::string> uuids = sectionLines(c.count("uuid") ? c.at("uuid") : "");
  for (size_t i = 0; i < d.images().size(); ++i) {
    const std::string& img = d.images()[i];
    auto r = vexlkit::Run({"sfdisk", "-J", img});
    std::smatch id;
    if (std::regex_search(r.out, id, std::regex("\"id\":\\s*\"(0x[0-9a-f]+)\"")))
      lines.push_back("disk " + std::to_string(i) + " id " + id[1].str());
    // The start of the master boot code, where one was written.
    std::string mbr(440, '\0');
    std::ifstream(img, std::ios::binary).read(mbr.data(), 440);
    if (mbr.find_first_not_of('\0') != std::string::npos) {
      char hex[40];
      std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x%02x%02x", (unsigned char)mbr[0], (unsigned char)mbr[1],
                    (unsigned char)mbr[2], (unsigned char)mbr[3], (unsigned char)mbr[4], (unsigned char)mbr[5],
                    (unsigned char)mbr[6], (unsigned char)mbr[7]);
      lines.push_back("disk " + std::to_string(i) + " boot code " + hex);
    }
    std::regex part("\"node\":\\s*\"[^\"]*img(\\d+)\",\\s*\"start\":\\s*(\\d+),\\s*\"size\":\\s*(\\d+),\\s*\"type\":\\s*\"(\\w+)\"(,\\s*\"bootable\":\\s*true)?");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), part), end; it != end; ++it) {
      const auto& m = *it;
      std::string nr = m[1], type = m[4];
      std::string line = std::to_string(i) + ":" + nr + " start " + m[2].str() + " size " + m[3].str() + " type " +
                         type + (m[5].matched ? " active" : "");
      if (type != "5" && type != "f" && type != "85") {
        bool with_uuid = std::find(uuids.begin(), uuids.end(), std::to_string(i) + " " + nr) != uuids.end();
        std::string fs = blkidOf(img, std::stoul(m[2]), with_uuid);
        line += fs;
        std::string slice = d.slice(i, std::stoi(nr));
        if (!slice.empty()) {
          line += checkerOf(slice, fs);
          std::remove(slice.c_str());
        }
      }
      lines.push_back(line);
    }
  }
  // "disk nr path": the file as mtype reads it.
  for (const auto& l : sectionLines(c.count("files") ? c.at("files") : "")) {
    FileLine f = fileLine(d, l);
    auto r = vexlkit::Run({"mtype", "-i", f.image, "::" + f.path}, mtoolsEnv());
    lines.push_back("file " + l + ": " + (r.code == 0 && !f.image.empty() ? r.out : std::string("missing")));
  }
  // "disk nr disk nr": the two slices, compared; "disk nr fill byte": every byte of the slice.
  for (const auto& l : sectionLines(c.count("compare") ? c.at("compare") : "")) {
    std::istringstream in(l);
    size_t a = 0, b = 0;
    int na = 0;
    std::string second;
    in >> a >> na >> second;
    std::string sa = d.slice(a, na), verdict;
    if (second == "fill") {
      int byte = 0;
      in >> byte;
      std::string data = vexlkit::Slurp(sa);
      bool all = !data.empty() && data.find_first_not_of(char(byte)) == std::string::npos;
      verdict = all ? "filled" : "not filled";
    } else {
      b = std::stoul(second);
      int nb = 0;
      in >> nb;
      std::string sb = d.slice(b, nb);
      verdict = !sa.empty() && !sb.empty() && sameFiles(sa, sb) ? "equal" : "different";
      std::remove(sb.c_str());
    }
    std::remove(sa.c_str());
    lines.push_back("compare " + l + ": " + verdict);
  }
  discView(d, c, lines);
  return joined(lines);
}

// Every case: its images, its run, the operations' journal and what the peers read afterwards.
TEST(PartitionGolden, Cases) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "mkntfs", "fsck.fat", "ntfsfix", "blkid", "cmp", "mcopy", "mtype");
  bool update = std::getenv("KIT_GOLDEN_UPDATE") != nullptr;
  auto cases = goldenCases("golden_partitions");
  ASSERT_FALSE(cases.empty()) << goldenFolder("golden_partitions");
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    Sections want = parseSections(vexlkit::Slurp(path.string()));
    DiskImages d;
    std::string failed;
    ASSERT_TRUE(d.addAll(want["disks"], failed)) << failed;
    for (const auto& line : sectionLines(want["format"])) {
      std::istringstream in(line);
      size_t disk = 0;
      int nr = 0;
      std::string kind, label;
      in >> disk >> nr >> kind >> label;
      ASSERT_TRUE(d.format(disk, nr, kind, label)) << line;
    }
    for (const auto& line : sectionLines(want["files"])) {
      FileLine f = fileLine(d, line);
      ASSERT_FALSE(f.image.empty()) << line;
      std::string host = d.path("file");
      ASSERT_TRUE(vexlkit::WriteHostFile(host, "contents of " + f.path));
      ASSERT_EQ(vexlkit::Run({"mcopy", "-o", "-i", f.image, host, "::" + f.path}, mtoolsEnv()).code, 0) << line;
    }
    std::vector<std::string> config = sectionLines(want["config"]);
    std::string units = recorders(d, want, config);
    d.configure(config);
    if (!units.empty()) ::setenv("KIT_ASPI_UNITS", units.c_str(), 1);
    RunResult r = runOnDisks(d, want["script"] + "\n", sectionLines(want["args"]), sectionLines(want["stdin"]));
    ::unsetenv("KIT_ASPI_UNITS");
    Sections got = want;
    got["stdout"] = withoutProgressTimes(r.out);
    got["stderr"] = r.err;
    got["status"] = std::to_string(r.status);
    got["journal"] = joined(changes(d.journal()));
    got["after"] = peerView(d, want);
    if (update) {
      std::ofstream o(path, std::ios::binary);
      o << writeSections(got, {"disks", "format", "files", "uuid", "compare", "recorder", "config", "args", "stdin", "script",
                               "stdout", "stderr", "journal", "after", "status"});
      continue;
    }
    for (const char* key : {"stdout", "stderr", "journal", "after", "status"})
      EXPECT_EQ(got[key], want[key]) << "section " << key;
  }
}

// --- the layer's rules

// The journal lines of one command.
std::vector<std::string> calls(const DiskImages& d, int command) {
  std::vector<std::string> v;
  std::string key = "\"cmd\":" + std::to_string(command) + ",";
  for (const auto& l : d.journal())
    if (l.find(key) != std::string::npos) v.push_back(l);
  return v;
}

class PartitionRules : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat");
    ASSERT_TRUE(d.add(64, "label: dos;label-id: 0x99999999;,16M,c;,8M,83;,,5;,8M,83"));
    ASSERT_TRUE(d.fat(0, 1, "FIRST"));
    d.configure();
    before = d.checksums();
  }
  DiskImages d;
  std::vector<std::string> before;
};

// A new partition in the first free space, FAT16 formatted.
uint32_t createInFirstFree(StartedLayer& s) {
  DiskLayer& L = s.layer;
  L.sel.current_disk = L.findDiskByNumber(0);
  L.sel.current_free_space = L.selectFreeSpaceBy(L.sel.current_disk, 0);
  DiskLayer::CreateArgs a;
  a.selection_kind = 1;
  a.code = 0;
  a.size = 8192;
  a.label = "ADDED";
  return L.opCreatePartitionOnFree(a);
}

TEST_F(PartitionRules, TheCheckingPassWritesNothing) {
  {
    StartedLayer s(d, 2);
    ASSERT_EQ(s.status, 0u);
    ASSERT_EQ(createInFirstFree(s), 0u);
    EXPECT_EQ(s.layer.batchApply(), 0u);
  }
  EXPECT_EQ(d.checksums(), before);
  EXPECT_TRUE(calls(d, q::kApplyBatch).empty());
  EXPECT_EQ(calls(d, q::kNeedsRestart).size(), 1u);
}

TEST_F(PartitionRules, UndoDropsTheBatch) {
  {
    StartedLayer s(d);
    ASSERT_EQ(createInFirstFree(s), 0u);
    EXPECT_EQ(s.layer.batchCount(), 1u);
    EXPECT_EQ(s.layer.batchUndo(), 0u);
    EXPECT_EQ(s.layer.batchApply(), q::kNoSuchObject);
  }
  EXPECT_EQ(d.checksums(), before);
}

TEST_F(PartitionRules, ProtectionRefusesPartitionAndDisk) {
  StartedLayer s(d);
  DiskLayer& L = s.layer;
  L.sel.current_disk = L.findDiskByNumber(0);
  L.sel.current_partition = L.findPartitionBy(L.sel.current_disk, 0);
  L.protected_partitions.push_back(L.getObjectTag(L.sel.current_partition));
  EXPECT_EQ(L.opDeletePartition("FIRST"), q::kProtected);
  EXPECT_EQ(L.opSetPartitionFlags(1, -1), q::kProtected);
  L.protected_partitions.clear();
  L.protected_disks.push_back(L.getObjectTag(L.sel.current_disk));
  EXPECT_EQ(L.opFormatPartition(0, "FIRST", "X", -1, -1, -1, false), q::kProtected);
  EXPECT_EQ(L.opUpdateMbr(), q::kProtected);
  EXPECT_TRUE(L.batches.empty()) << "a refused operation opens no batch";
  EXPECT_TRUE(calls(d, q::kDeletePartition).empty());
}

// DELETE ALL keeps the disk that holds the archive being written, and only that one.
TEST_F(PartitionRules, DeleteAllGuardComparesTheSelectedDisk) {
  ASSERT_TRUE(d.add(32, "label: dos;,8M,83"));
  d.configure();
  StartedLayer s(d);
  DiskLayer& L = s.layer;
  uint32_t first = L.findDiskByNumber(0), second = L.findDiskByNumber(1);
  L.archive_path = "hard0/partition0/backup.arc";
  L.sel.current_disk = second;
  EXPECT_EQ(L.opDeleteAllPartitions(), 0u);
  EXPECT_EQ(calls(d, q::kDeletePartition).size(), 1u) << "the other disk is emptied";
  L.sel.current_disk = first;
  EXPECT_EQ(L.opDeleteAllPartitions(), 0u);
  EXPECT_EQ(calls(d, q::kDeletePartition).size(), 1u) << "the archive's disk is kept";
}

// A DELETE of a free space warns with a text of its own, on a line of its own: the refusal that
// follows starts a line too.
TEST_F(PartitionRules, DeleteOfAFreeSpaceWarnsOnALineOfItsOwn) {
  RunResult r = runOnDisks(d, "SELECT DISK 0\nSELECT PARTITION LAST\nDELETE \"WRONG\"\nAPPLY ALL\n");
  EXPECT_EQ(r.err.find("(no text)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("warning: the selection is a free space, not a partition\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\ntest.kwi:3:error: "), std::string::npos) << r.err;
  EXPECT_EQ(d.checksums(), before);
}

// The disk signature is the value at 440; the boot signature at 510 stays; the write waits for APPLY.
TEST_F(PartitionRules, DiskSignatureGoesThroughABatchToOffset440) {
  {
    StartedLayer s(d);
    DiskLayer& L = s.layer;
    uint32_t disk = L.findDiskByNumber(0);
    uint32_t v = 0;
    ASSERT_EQ(L.opDiskSignature(disk, &v, false), 0u);
    EXPECT_EQ(v, 0x99999999u);
    v = 0xA1B2C3D4;
    ASSERT_EQ(L.opDiskSignature(disk, &v, true), 0u);
    EXPECT_EQ(v, 0xA1B2C3D4u);
    EXPECT_EQ(d.checksums(), before) << "nothing is written before APPLY";
    uint32_t seen = 0;
    ASSERT_EQ(L.opDiskSignature(disk, &seen, false), 0u);
    EXPECT_EQ(seen, 0xA1B2C3D4u) << "the queued value is what the batch shows";
    EXPECT_EQ(L.batchApply(), 0u);
  }
  std::string mbr = vexlkit::Slurp(d.images()[0]).substr(0, 512);
  EXPECT_EQ(Vexl::LoadLe32(reinterpret_cast<const uint8_t*>(mbr.data()) + 440), 0xA1B2C3D4u);
  EXPECT_EQ(uint8_t(mbr[510]), 0x55);
  EXPECT_EQ(uint8_t(mbr[511]), 0xAA);
  auto r = vexlkit::Run({"sfdisk", "-J", d.images()[0]});
  EXPECT_NE(r.out.find("0xa1b2c3d4"), std::string::npos) << r.out;
  EXPECT_EQ(partxCount(d.images()[0]), 4u) << "the table is kept";
}

// A batch that needs a restart restarts forced only with --forcereboot.
struct RestartCase {
  const char* name;
  const char* status;
  bool force_option;
};
class ApplyRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(ApplyRestart, FollowsTheForceOption) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx");
  DiskImages d;
  ASSERT_TRUE(d.add(32, "label: dos;,8M,83"));
  d.configure({std::string("fault 262 1 ") + GetParam().status});
  ::setenv("QUORL_CONFIG", d.config().c_str(), 1);
  Fakes f;
  f.restart.found = true;
  DiskLayer layer(quorlEntries());
  std::vector<std::string> args = {"-Wno"};
  if (GetParam().force_option) args.push_back("--forcereboot");
  RunResult r = runScript(f, "SELECT DISK 0\nSELECT PARTITION FIRST\nSET ACTIVE\nAPPLY ALL\n", args, {"restart", "restart"},
                          [&](Interp& I) {
                            I.svc.layer = &layer;
                            I.disks = &layer;
                            layer.attach(I.ctx);
                          });
  ::unsetenv("QUORL_CONFIG");
  EXPECT_EQ(f.restart.restarts, 1) << r.status << r.out << r.err;
  EXPECT_EQ(f.restart.last_force, GetParam().force_option);
}

INSTANTIATE_TEST_SUITE_P(Statuses, ApplyRestart,
                         ::testing::Values(RestartCase{"Prepared", "73753", false},
                                           RestartCase{"PreparedForced", "73753", true},
                                           RestartCase{"Needed", "69643", false},
                                           RestartCase{"NeededForced", "69643", true}),
                         [](const ::testing::TestParamInfo<RestartCase>& i) { return std::string(i.param.name); });

// The requests the layer computes from the engine's limits.
TEST_F(PartitionRules, RequestsFollowTheLimits) {
  StartedLayer s(d);
  DiskLayer& L = s.layer;
  L.sel.current_disk = L.findDiskByNumber(0);
  uint32_t free_space = L.selectFreeSpaceBy(L.sel.current_disk, 0);
  const SnapPartition* f = L.findPartitionById(free_space);
  ASSERT_NE(f, nullptr);
  uint32_t end = f->start() + f->size();
  L.sel.current_free_space = free_space;
  DiskLayer::CreateArgs a;
  a.selection_kind = 1;
  a.code = 134;
  a.size = 1000;
  a.position = -2;
  ASSERT_EQ(L.opCreatePartitionOnFree(a), 0u);
  auto created = calls(d, q::kCreatePartition);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].find("\"start\":" + std::to_string(end - 2000) + ",\"size\":2000,"), std::string::npos)
      << created[0];
  // RESIZE SMALLER by 1000 KB of the 16384-sector second partition asks for 14384 sectors at its start.
  L.sel.current_partition = L.selectPartitionByStart(L.sel.current_disk, 34816);
  ASSERT_NE(L.sel.current_partition, 0u);
  EXPECT_EQ(L.opResizeSmaller(1000, -1), 0u);
  auto resized = calls(d, q::kResizeMove);
  ASSERT_FALSE(resized.empty());
  EXPECT_NE(resized.back().find("\"to\":34816,\"sectors\":14384"), std::string::npos) << resized.back();
  // SET_SLOTS with a slot named twice answers before any engine call.
  size_t opened = calls(d, q::kOpenBatch).size();
  EXPECT_EQ(L.opSetPrimarySlots(0, 0, -1, -1), q::kInvalidArgument);
  EXPECT_EQ(calls(d, q::kOpenBatch).size(), opened);
  // SET ACTIVE on a logical partition answers 65683 and sends nothing, HIDE or not.
  L.sel.current_partition = L.selectPrimaryByNumber(L.sel.current_disk, 0, false);
  ASSERT_NE(L.sel.current_partition, 0u);
  EXPECT_EQ(L.opSetPartitionFlags(1, 1), q::kOnlyPrimaryActive);
  EXPECT_TRUE(calls(d, q::kSetActiveHidden).empty());
}

// COPYDISK copies the whole disk; with NO_FREESPACES the target's bytes where the source is free
// stay as they were, and the partitions (a logical one with its EBR among them) and the table come
// over the same (cmp, sfdisk -d).
class CopyDiskFreeSpaces : public ::testing::TestWithParam<bool> {};

TEST_P(CopyDiskFreeSpaces, LeftOutOrCopied) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "cmp", "dd");
  const bool leave_out = GetParam();
  DiskImages d;
  // Free: 8 MiB between the two primaries, 13 MiB in the extended partition after its logical one,
  // and 3 MiB at the end.
  ASSERT_TRUE(d.add(48, "label: dos;2048,8M,83;34816,8M,83;,20M,5;;53248,6M,83"));
  ASSERT_TRUE(d.add(48, "label: dos"));
  auto fill = [&](size_t disk, uint64_t first, uint64_t count, bool random) {
    std::string bytes(count * 512, '\xA5');
    if (random)
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u + first) >> 24);
    std::string host = d.path("fill");
    ASSERT_TRUE(vexlkit::WriteHostFile(host, bytes));
    ASSERT_EQ(vexlkit::Run({"dd", "if=" + host, "of=" + d.images()[disk], "bs=512", "seek=" + std::to_string(first),
                            "conv=notrunc", "status=none"}).code, 0);
  };
  ASSERT_NO_FATAL_FAILURE(fill(1, 0, 48 * 2048, false));  // the target: a pattern everywhere
  ASSERT_NO_FATAL_FAILURE(fill(0, 18432, 16384, true));   // the source's free space between its primaries
  for (int nr : {1, 2, 5}) {
    unsigned long start = 0, sectors = 0;
    ASSERT_TRUE(d.partition(0, nr, start, sectors)) << nr;
    ASSERT_NO_FATAL_FAILURE(fill(0, start, sectors, true));
  }
  d.configure();
  std::string target_before = vexlkit::Slurp(d.images()[1]);
  RunResult r = runOnDisks(d, std::string("SELECT DISK 0\nSELECT COPY DISK 1\nCOPYDISK") +
                                  (leave_out ? " NO_FREESPACES" : "") + "\nAPPLY ALL\nPRINTDEC ERRORCODE ( 1 )\n");
  ASSERT_EQ(r.status, 0u) << r.out << r.err;
  auto table = [&](size_t disk) {  // without the image file's name
    std::string t = vexlkit::Run({"sfdisk", "-d", d.images()[disk]}).out;
    for (size_t at; (at = t.find(d.images()[disk])) != std::string::npos;) t.erase(at, d.images()[disk].size());
    return t;
  };
  EXPECT_EQ(table(1), table(0));
  for (int nr : {1, 2, 5}) EXPECT_EQ(vexlkit::Slurp(d.slice(1, nr)), vexlkit::Slurp(d.slice(0, nr))) << nr;
  std::string source = vexlkit::Slurp(d.images()[0]), target = vexlkit::Slurp(d.images()[1]);
  // Each free space of the source: [first, end) in sectors.
  for (auto [first, end] : {std::pair<size_t, size_t>{18432, 34816}, {65536, 92160}, {92160, 98304}}) {
    std::string want = (leave_out ? target_before : source).substr(first * 512, (end - first) * 512);
    EXPECT_TRUE(target.substr(first * 512, (end - first) * 512) == want) << "free space at " << first;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CopyDiskFreeSpaces, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "LeftOut" : "Copied"; });

// A statement refused after it queued part of its work queues nothing: the APPLY that follows
// carries out the rest of the script and nothing of the refused statement (sfdisk -d, blkid and
// fsck.fat judge the disk). The disk: a FAT16 "OLD" of 16 MiB at its start, a FAT16 "DST" of the
// same size at its end, 32 MiB free between them; the archive holds "OLD".
struct RefusedCase {
  const char* name;
  const char* script;  // after SELECT DISK 0 and IMG = the archive
  const char* status;  // what PRINTDEC ERRORCODE ( 1 ) prints after the refused statement
  const char* table;   // the partitions sfdisk -d finds afterwards: "start:size:type ..."
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedStatements : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedStatements, QueueNothing) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "fsck.fat", "blkid");
  const RefusedCase& c = GetParam();
  DiskImages d;
  ASSERT_TRUE(d.add(64, "label: dos;start=2048,size=32768,type=6;start=98304,size=32768,type=6"));
  ASSERT_TRUE(d.fat(0, 1, "OLD"));
  ASSERT_TRUE(d.fat(0, 2, "DST"));
  d.configure();
  std::string arc = d.path("old.arc");
  std::string head = "SELECT DISK 0\nIMG = \"" + arc + "\"\n";
  RunResult stored = runOnDisks(d, head + "SELECT PARTITION \"OLD\"\nSTORE\nAPPLY ALL\n");
  ASSERT_EQ(stored.status, 0u) << stored.out << stored.err;
  RunResult r = runOnDisks(d, head + c.script + "\nPRINTDEC ERRORCODE ( 1 )\nPRINT \"\\n\"\nAPPLY ALL\n");
  EXPECT_NE(r.out.find(c.status), std::string::npos) << r.out << r.err;
  std::string table;
  std::istringstream in(vexlkit::Run({"sfdisk", "-d", d.images()[0]}).out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("start= *([0-9]+), size= *([0-9]+), type=([0-9a-f]+)")))
      table += std::string(table.empty() ? "" : " ") + m[1].str() + ":" + m[2].str() + ":" + m[3].str();
  }
  EXPECT_EQ(table, c.table) << r.out << r.err;
  unsigned long start = 0, sectors = 0;
  if (d.partition(0, 2, start, sectors)) {
    EXPECT_EQ(blkidOf(d.images()[0], start, false), " LABEL=DST VERSION=FAT16 TYPE=vfat") << "DST was written";
    EXPECT_EQ(checkerOf(d.slice(0, 2), " TYPE=vfat"), " fsck.fat ok");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedStatements,
    ::testing::Values(
        // FAT32 does not fit 4 MiB: the partition made for it goes too.
        RefusedCase{"CreateOfAFileSystemThatDoesNotFit",
                    "SELECT FREESPACE FIRST\nCREATE /FS = FAT32 /SIZE = 4096 /LABEL = \"N1\"", "65555",
                    "2048:32768:6 98304:32768:6"},
        // The DELETE before it is carried out; no Linux-typed partition is left over the old volume.
        RefusedCase{"CreateAfterADelete",
                    "SELECT PARTITION \"OLD\"\nDELETE \"OLD\"\nAPPLY ALL\nSELECT FREESPACE FIRST\n"
                    "CREATE /FS = FAT32 /SIZE = 16384 /LABEL = \"N2\"",
                    "65555", "98304:32768:6"},
        // The second image has no entry after DST to go to: the first is not restored either.
        RefusedCase{"RestoreWithNoNextTarget", "SELECT PARTITION \"DST\"\nSELECT IMAGE 1 SELECT IMAGE 1 RESTORE",
                    "65570", "2048:32768:6 98304:32768:6"}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

// A new label on an NTFS volume the engine formatted (512-byte clusters at this size) is written
// back whole: the driver once tore $Volume's record on its first write, the change failed and the
// volume had to be rolled back (ntfsfix judges the volume, blkid the label).
TEST(VolumeChanges, ANewNtfsLabelIsWrittenBackWhole) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkntfs", "ntfsfix", "blkid");
  DiskImages d;
  ASSERT_TRUE(d.add(70,
                    "label: dos;start=2048,size=32768,type=7;start=34816,size=57344,type=5;"
                    "start=36864,size=45056,type=7"));
  ASSERT_TRUE(d.format(0, 5, "ntfs", "OLD"));
  d.configure();
  RunResult made =
      runOnDisks(d, "SELECT DISK 0\nSELECT PARTITION \"OLD\"\nFORMAT \"OLD\" /FS = NTFS /LABEL = \"N1\"\nAPPLY ALL\n");
  ASSERT_NE(made.all.find("Operations applied"), std::string::npos) << made.all;
  RunResult r = runOnDisks(d, "SELECT DISK 0\nSELECT PARTITION \"N1\"\nLABEL /SETLABEL = \"N2\"\nAPPLY ALL\n");
  EXPECT_NE(r.all.find("Operations applied"), std::string::npos) << r.all;
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, 5, start, sectors));
  EXPECT_EQ(checkerOf(d.slice(0, 5), " TYPE=ntfs"), " ntfsfix ok") << r.all;
  EXPECT_EQ(blkidOf(d.images()[0], start, false), " LABEL=N2 TYPE=ntfs") << r.all;
}

}  // namespace
}  // namespace scripts::testing
