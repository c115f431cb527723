// The disk-engine layer over the stand-in engine, on images that sfdisk partitions: golden scripts
// with their journals, listings judged by sfdisk and partx, and the layer's own rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "disk_images.h"
#include "golden_format.h"
#include "layer.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Tools.h"

namespace scripts::testing {
namespace {


std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  if (!s.empty()) s.pop_back();
  return s;
}

// The images and the engine configuration of a case.
void makeImages(Sections& want, DiskImages& d) {
  std::string failed;
  ASSERT_TRUE(d.addAll(want["disks"], failed)) << failed;
  // Lines "<disk> <partition> <text>" of a section, each handed to `act`: the FAT partitions with
  // their labels, then the files and directories on them (a directory when the path ends in "/").
  auto perPartition = [&](const char* section, const std::function<bool(size_t, int, const std::string&)>& act) {
    if (!want.count(section)) return;
    for (const auto& line : sectionLines(want[section])) {
      std::istringstream in(line);
      size_t disk = 0;
      int nr = 0;
      std::string text;
      in >> disk >> nr >> text;
      ASSERT_TRUE(act(disk, nr, text)) << line;
    }
  };
  perPartition("fat", [&](size_t disk, int nr, const std::string& label) { return d.fat(disk, nr, label); });
  perPartition("tree", [&](size_t disk, int nr, const std::string& path) { return d.put(disk, nr, path); });
  // Optical drives: "<image name> <drive number>", an image file made here for each.
  std::vector<std::string> config = sectionLines(want["config"]);
  if (want.count("optical"))
    for (const auto& line : sectionLines(want["optical"])) {
      std::istringstream in(line);
      std::string name, number;
      in >> name >> number;
      ASSERT_TRUE(vexlkit::MakeSparseFile(d.path(name), 1 << 20)) << line;
      config.push_back("optical " + d.path(name) + " " + number);
    }
  d.configure(config);
}

// The working folder of a case while it runs: the folder of its images, where the archives its
// scripts name by relative names are made.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// What a case does before its run: the "prepare" script (archives stored, and changes made after
// them), then the "damage" lines, "<file> truncate <bytes>" or "<file> flip <offset>" (one byte
// changed), over files of its folder.
void prepareCase(Sections& want, DiskImages& d) {
  if (want.count("prepare")) {
    // In a child process: the handles and tokens the preparation takes must not shift the numbers
    // in the journals of the cases that follow.
    std::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RunResult r = runOnDisks(d, want["prepare"] + "\n");
      if (r.status != 0) std::fprintf(stderr, "prepare failed:\n%s%s\n", r.out.c_str(), r.err.c_str());
      ::_exit(r.status == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the prepare script failed";
    std::remove(d.path("journal.jsonl").c_str());  // the journal compared is the run's alone
  }
  if (!want.count("damage")) return;
  for (const auto& line : sectionLines(want["damage"])) {
    std::istringstream in(line);
    std::string name, how;
    uint64_t at = 0;
    in >> name >> how >> at;
    std::string bytes = vexlkit::Slurp(d.path(name));
    ASSERT_FALSE(bytes.empty()) << line;
    if (how == "truncate" && at < bytes.size()) {
      bytes.resize(at);
    } else if (how == "flip" && at < bytes.size()) {
      bytes[at] = char(bytes[at] ^ 0x5A);
    } else {
      FAIL() << "damage line not understood: " << line;
    }
    ASSERT_TRUE(vexlkit::WriteHostFile(d.path(name), bytes)) << line;
  }
}

// Every case: its images, its run, its journal; no run writes to the disks (a case that restores
// must leave them byte for byte as they were).
TEST(DiskGolden, Cases) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "mmd", "mcopy");
  bool update = std::getenv("KIT_GOLDEN_UPDATE") != nullptr;
  auto cases = goldenCases("golden_disks");
  ASSERT_FALSE(cases.empty()) << goldenFolder("golden_disks");
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    Sections want = parseSections(vexlkit::Slurp(path.string()));
    DiskImages d;
    ASSERT_NO_FATAL_FAILURE(makeImages(want, d));
    InFolder here(d.path(""));
    ASSERT_NO_FATAL_FAILURE(prepareCase(want, d));
    auto before = d.checksums();
    RunResult r = runOnDisks(d, want["script"] + "\n", sectionLines(want["args"]), sectionLines(want["stdin"]));
    Sections got = want;
    got["stdout"] = withoutProgressTimes(r.out);
    got["stderr"] = r.err;
    got["status"] = std::to_string(r.status);
    got["journal"] = joined(d.journal());
    EXPECT_EQ(d.checksums(), before) << "a run of the script changed the images";
    if (update) {
      std::ofstream o(path, std::ios::binary);
      o << writeSections(got, {"disks", "fat", "tree", "optical", "config", "prepare", "damage", "args", "stdin", "script",
                               "stdout", "stderr", "journal", "status"});
      continue;
    }
    for (const char* key : {"stdout", "stderr", "journal", "status"})
      EXPECT_EQ(got[key], want[key]) << "section " << key;
  }
}

// A rescan parses a loop's enclosing blocks again on every round, so that the parse of a loop inside
// a block ends short of the end of the pass and loses its summary (a fault of the rescan that kept
// points mend): the comparison leaves the summaries out.
std::string withoutPassEnds(std::string all) {
  if (size_t at = all.find("* Pass 2 ends.\n"); at != std::string::npos) all.erase(at, 15);
  size_t from = all.find("* Pass 3 ends.\n"), to = all.find("* Ending work.");
  if (from != std::string::npos && to != std::string::npos && to > from) all.erase(from, to - from);
  return all;
}

// FOR ALL and XFIND loops (and the other rewinds) resumed at kept points say what a rescan from the
// top says, traces included, and such loops never rescan.
TEST(DiskGolden, KeptPointsMatchRescan) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "mmd", "mcopy");
  for (const auto& path : goldenCases("golden_disks")) {
    SCOPED_TRACE(path.filename().string());
    Sections want = parseSections(vexlkit::Slurp(path.string()));
    DiskImages d;
    ASSERT_NO_FATAL_FAILURE(makeImages(want, d));
    InFolder here(d.path(""));
    ASSERT_NO_FATAL_FAILURE(prepareCase(want, d));
    // A script may change its archives and disks: every run starts from them as prepared.
    namespace fs = std::filesystem;
    fs::path kept = d.path("prepared");
    fs::create_directory(kept);
    for (const auto& e : fs::directory_iterator(d.path("")))
      if (e.is_regular_file()) fs::copy_file(e.path(), kept / e.path().filename());
    for (const char* trace : {"-Wno", "--verbose"}) {
      RunResult r[2];
      for (int rescan = 0; rescan < 2; ++rescan) {
        for (const auto& e : fs::directory_iterator(kept))
          fs::copy_file(e.path(), d.path(e.path().filename()), fs::copy_options::overwrite_existing);
        std::vector<std::string> args = sectionLines(want["args"]);
        args.push_back(trace);
        r[rescan] = runOnDisks(d, want["script"] + "\n", args, sectionLines(want["stdin"]),
                               [rescan](Interp& I) { I.run_state.rescan_rewinds = rescan != 0; });
      }
      EXPECT_EQ(withoutPassEnds(r[0].all), withoutPassEnds(r[1].all)) << trace;
      EXPECT_EQ(r[0].status, r[1].status) << trace;
      if (want["script"].find("FOR ALL") != std::string::npos || want["script"].find("XFIND") != std::string::npos) {
        EXPECT_EQ(r[0].rescans, 0) << trace;
        EXPECT_GT(r[1].rescans, 0) << trace;
      }
    }
  }
}

// --- listings judged by the peers

struct PeerEntry {
  unsigned long start, end, size;
  int nr;
};

std::vector<PeerEntry> partxEntries(const std::string& image) {
  std::vector<PeerEntry> v;
  auto r = vexlkit::Run({"partx", "-g", "-o", "NR,START,END,SECTORS", image});
  std::istringstream in(r.out);
  PeerEntry e{};
  while (in >> e.nr >> e.start >> e.end >> e.size) v.push_back(e);
  return v;
}

// sfdisk -J: start and size of every partition.
std::vector<std::pair<unsigned long, unsigned long>> sfdiskEntries(const std::string& image) {
  std::vector<std::pair<unsigned long, unsigned long>> v;
  auto r = vexlkit::Run({"sfdisk", "-J", image});
  std::regex re("\"start\":\\s*(\\d+),\\s*\"size\":\\s*(\\d+)");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), re), end; it != end; ++it)
    v.push_back({std::stoul((*it)[1]), std::stoul((*it)[2])});
  return v;
}

std::string trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

std::vector<std::vector<std::string>> rows(const std::string& out, const std::string& disk_head, bool bars) {
  std::vector<std::vector<std::string>> v;
  std::istringstream in(out);
  bool in_disk = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(disk_head, 0) == 0) {
      in_disk = true;
      continue;
    }
    if (line.empty()) {
      in_disk = false;
      continue;
    }
    if (!in_disk || line.rfind("N ", 0) == 0) continue;
    std::vector<std::string> cells;
    if (bars) {
      std::istringstream cs(line);
      for (std::string cell; std::getline(cs, cell, '|');) cells.push_back(trim(cell));
    } else {
      cells = {line.substr(0, 5), line.substr(5, 9), line.substr(14, 8), line.substr(22, 12)};
    }
    v.push_back(cells);
  }
  return v;
}

struct Layout {
  const char* name;
  unsigned mb;
  const char* script;
};

class PeerListings : public ::testing::TestWithParam<Layout> {};

TEST_P(PeerListings, EqualWhatSfdiskAndPartxSay) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx");
  DiskImages d;
  ASSERT_TRUE(d.add(GetParam().mb, GetParam().script));
  d.configure();
  RunResult r = runOnDisks(d, "LIST (-1, -1)\nFULLLIST (-1, -1)\n");
  ASSERT_EQ(r.status, 0u) << r.err;
  auto peer = partxEntries(d.images()[0]);
  auto sizes = sfdiskEntries(d.images()[0]);
  ASSERT_EQ(peer.size(), sizes.size());

  // The mount list: start and end of every partition, the extended one included, in disk order.
  std::vector<PeerEntry> ours;
  for (const auto& c : rows(r.out, "Disk ", true)) {
    ASSERT_GE(c.size(), 6u);
    if (c[2] == "Free") continue;
    ours.push_back({std::stoul(c[3]), std::stoul(c[4]), 0, c[1] == "Logical" ? 5 : 1});
  }
  auto by_start = [](const PeerEntry& a, const PeerEntry& b) { return a.start < b.start; };
  std::sort(peer.begin(), peer.end(), by_start);
  std::sort(ours.begin(), ours.end(), by_start);
  ASSERT_EQ(ours.size(), peer.size()) << r.out;
  for (size_t i = 0; i < peer.size(); ++i) {
    EXPECT_EQ(ours[i].start, peer[i].start);
    EXPECT_EQ(ours[i].end, peer[i].end);
    EXPECT_EQ(ours[i].nr >= 5, peer[i].nr >= 5) << "primary or logical of partition " << peer[i].nr;
  }

  // The column table: the size of every partition as sfdisk gives it.
  std::vector<std::string> listed;
  for (const auto& c : rows(r.out, "Basic Disk ", false))
    if (trim(c[2]) != "Free") listed.push_back(trim(c[3]));
  std::sort(sizes.begin(), sizes.end());
  ASSERT_EQ(listed.size(), sizes.size()) << r.out;
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(listed[i], DiskLayer::formatSectors(uint32_t(sizes[i].second)));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PeerListings,
    ::testing::Values(Layout{"PrimariesOnly", 64, "label: dos;,10M,83;,20M,7;,5M,c"},
                      Layout{"ExtendedInTheMiddle", 96, "label: dos;,16M,c,*;,,5;,8M,83;,8M,82;,12M,83;,,83"},
                      Layout{"ExtendedLastWithGaps", 80, "label: dos;4096,8M,83;,,5;;,10M,83;,4M,83"},
                      Layout{"FourPrimaries", 64, "label: dos;,8M,83;,8M,83;,8M,83;,8M,83"},
                      Layout{"EmptyTable", 16, "label: dos"}),
    [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

// The used space of a FAT partition is what fsck.fat counts: the areas before the data and the
// clusters in use.
class PeerFatUsage : public ::testing::TestWithParam<int> {};

TEST_P(PeerFatUsage, IsWhatFsckFatCounts) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "fsck.fat", "mcopy", "dd");
  DiskImages d;
  ASSERT_TRUE(d.add(24, "label: dos;,16M,6"));
  ASSERT_TRUE(d.fat(0, 1, "USAGE"));
  vexlkit::RunOptions env;
  env.env = {"MTOOLS_SKIP_CHECK=1"};
  for (int i = 0; i < GetParam(); ++i) {
    std::string file = d.path("f" + std::to_string(i));
    ASSERT_TRUE(vexlkit::WriteHostFile(file, std::string(size_t(i) * 70001 + 1, char('a' + i))));
    ASSERT_EQ(vexlkit::Run({"mcopy", "-i", d.images()[0] + "@@1M", file, "::/f" + std::to_string(i)}, env).code, 0);
  }
  std::string part = d.path("part.img");
  ASSERT_EQ(vexlkit::Run({"dd", "if=" + d.images()[0], "of=" + part, "bs=512", "skip=2048", "count=32768",
                          "status=none"}).code, 0);
  auto fsck = vexlkit::Run({"fsck.fat", "-n", "-v", part});
  std::smatch data, clusters, size;
  ASSERT_TRUE(std::regex_search(fsck.out, data, std::regex("Data area starts at byte \\d+ \\(sector (\\d+)\\)")))
      << fsck.out;
  ASSERT_TRUE(std::regex_search(fsck.out, size, std::regex("(\\d+) bytes per cluster")));
  ASSERT_TRUE(std::regex_search(fsck.out, clusters, std::regex("(\\d+)/(\\d+) clusters")));
  unsigned long used_sectors = std::stoul(data[1]) + std::stoul(clusters[1]) * (std::stoul(size[1]) / 512);
  d.configure();
  RunResult r = runOnDisks(d, "PRINTDEC SIZEUSED (0, 0)\nPRINT \" \"\nPRINTDEC SIZEFREE (0, 0)\n");
  EXPECT_EQ(r.out, std::to_string(used_sectors / 2) + " " + std::to_string((32768 - used_sectors) / 2));
}

INSTANTIATE_TEST_SUITE_P(Files, PeerFatUsage, ::testing::Values(0, 1, 4));

}  // namespace
}  // namespace scripts::testing
