// Locations and the file statements over the stand-in engine: location texts against the
// partitions they name, the builder of "(select)" locations, and files written by the statements
// on FAT16, FAT32 and NTFS partitions read back by mtools and ntfs-3g and checked by their fsck.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "disk_images.h"
#include "layer.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Tools.h"

namespace scripts::testing {
namespace {

constexpr uint32_t kBad = quorl::kBadName;  // 65571

// --- location texts

struct LocationCase {
  const char* text;
  // When this is not 0 the test only checks that no record was made; the fields below are then not
  // compared.
  uint32_t status;
  bool vexl;
  int nr;  // Linux number of the partition named, 0 for a host path
  // What is left of the text once the disk and partition are taken off, or "/" when nothing
  // follows them. Host paths are kept whole.
  const char* name;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the location text in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const LocationCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Locations : public ::testing::TestWithParam<LocationCase> {};

// Disk 0: 1 and 2 primary, 3 extended, 5 logical; the current partition is 2.
TEST_P(Locations, NameTheirPartitionAndPath) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx");
  const LocationCase& c = GetParam();
  DiskImages d;
  // Linux numbers logical partitions from 5, even when fewer than four primary entries are used,
  // so logical0 is number 5 here and there is no number 4.
  ASSERT_TRUE(d.add(64, "label: dos;,16M,c;,8M,83;,,5;,10M,83"));
  d.configure();
  // The images have to be added and configured before the layer starts, and disks[0] may be read
  // only once the status is known to be 0.
  StartedLayer s(d);
  ASSERT_EQ(s.status, 0u);
  s.layer.sel.current_disk = s.layer.disks[0].id();
  // The index counts from 0, so 1 picks Linux partition 2, the one that the "(select)" and
  // "curpartition" rows expect.
  s.layer.sel.current_partition = s.layer.selectPrimaryByNumber(s.layer.disks[0].id(), 1, true);
  std::unique_ptr<Location> loc;
  ASSERT_EQ(s.layer.parseLocation(c.text, loc), c.status);
  if (c.status != 0) {
    EXPECT_EQ(loc, nullptr) << "a failed parse leaves no record";
    return;
  }
  ASSERT_NE(loc, nullptr);
  EXPECT_EQ(loc->vexl, c.vexl);
  EXPECT_EQ(loc->name, c.name);
  if (c.nr == 0) {
    // A host path names no partition, which the record shows as tag -1; partition records have a
    // tag above 0.
    EXPECT_EQ(loc->tag, -1);
    return;
  }
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, c.nr, start, sectors));
  ASSERT_GT(loc->tag, 0);
  // Compares start sectors rather than numbers, because the layer's tags and Linux partition
  // numbers are separate schemes. The sector links the two and shows that the right partition was
  // found.
  EXPECT_EQ(s.startOf(s.layer.findByTag(uint32_t(loc->tag))), start);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Locations,
    ::testing::Values(LocationCase{"vexl://hard0/primary1/dir/file", 0, true, 2, "/dir/file"},
                      LocationCase{"VEXL:\\/hard0/PRIMARY0/a", 0, true, 1, "/a"},
                      LocationCase{"hard0/primary0", 0, false, 1, "/"},
                      LocationCase{"hard0/logical0/boot/x", 0, false, 5, "/boot/x"},
                      LocationCase{"/hard0/primary1/x", 0, false, 2, "/x"},
                      LocationCase{"(select)/a/b", 0, false, 2, "/a/b"},
                      LocationCase{"(SELECT)", 0, false, 2, "/"},
                      LocationCase{"curdisk/curpartition/z", 0, false, 2, "/z"},
                      LocationCase{"vexl://curdisk/curpartition", 0, true, 2, "/"},
                      // absolute host paths keep their separator; network paths and others stay
                      LocationCase{"/home/user/x.txt", 0, false, 0, "/home/user/x.txt"},
                      LocationCase{"//server/share/x", 0, false, 0, "//server/share/x"},
                      LocationCase{"relative/x", 0, false, 0, "relative/x"},
                      LocationCase{"c:\\boot.ini", 0, false, 0, "c:\\boot.ini"},
                      LocationCase{"hard0", kBad, false, 0, ""},
                      LocationCase{"hard0/", kBad, false, 0, ""},
                      LocationCase{"hardx/partition0/a", kBad, false, 0, ""},
                      LocationCase{"hard0/bogus0/a", kBad, false, 0, ""},
                      LocationCase{"hard0/primary1x/a", kBad, false, 0, ""},
                      LocationCase{"hard0/primary7/a", kBad, false, 0, ""},  // no such partition
                      LocationCase{"hard9/primary0/a", kBad, false, 0, ""},  // no such disk
                      LocationCase{"sdz/x", kBad, false, 0, ""},
                      LocationCase{"orv://x1/a", kBad, false, 0, ""},
                      LocationCase{"", kBad, false, 0, ""}));

TEST(LocationNames, LinuxDeviceNamesAndFinalNames) {
  VEXLKIT_SKIP_WITHOUT("sfdisk");
  DiskImages d;
  ASSERT_TRUE(d.add(32, "label: dos;,8M,c;,8M,83"));
  d.configure();
  StartedLayer s(d);
  ASSERT_EQ(s.status, 0u);
  uint32_t second = s.layer.selectPrimaryByNumber(s.layer.disks[0].id(), 1, true);
  std::array<uint8_t, quorl::kPartitionDetailsSize> det{};
  ASSERT_TRUE(s.layer.readDetails(second, det));
  // The details are a block of bytes with the device name at a fixed offset, read here as a
  // zero-terminated string.
  std::string dev(reinterpret_cast<const char*>(det.data() + quorl::details::kLinuxName));
  ASSERT_EQ(dev.rfind("/dev/", 0), 0u) << dev;
  std::unique_ptr<Location> loc;
  // Drops the five characters of "/dev/" and puts the rest in upper case, to show that device
  // names are matched without regard to case.
  std::string upper = dev.substr(5);
  for (char& ch : upper) ch = char(std::toupper((unsigned char)ch));
  ASSERT_EQ(s.layer.parseLocation(upper + "\\dir\\f", loc), 0u) << upper;
  EXPECT_EQ(s.layer.findByTag(uint32_t(loc->tag)), second);
  // Parsing keeps the separators as written; resolveLocation, further down, is what turns
  // backslashes into slashes and joins doubled ones.
  EXPECT_EQ(loc->name, "\\dir\\f");
  EXPECT_EQ(s.layer.parseLocation(upper, loc), kBad) << "a device name needs a separator after it";

  std::string name;
  ASSERT_EQ(s.layer.resolveLocation("vexl://hard0/primary1\\dir//f", loc, name), 0u);
  EXPECT_EQ(name, "/dir/f");
  // The engine gives no drive letters here: a partition location off the engine road is reached
  // through the engine as well.
  ASSERT_EQ(s.layer.resolveLocation("hard0/primary1/f", loc, name), 0u);
  EXPECT_TRUE(loc->vexl);
  EXPECT_EQ(name, "/f");

  // Drive letters stand for configured folders; none configured is an error.
  EXPECT_EQ(s.layer.resolveLocation("c:\\boot.ini", loc, name), kBad);
  // The variable is set after the layer has started and still takes effect, so the folders are
  // looked up when a location is resolved. Letters match in either case: "c:" finds the entry
  // "C=/srv/c", which gives "/srv/c/boot.ini", while "e:" has no entry and is refused.
  s.f.env.vars["SCRIPTS_DRIVE_FOLDERS"] = "d=/srv/d;C=/srv/c";
  ASSERT_EQ(s.layer.resolveLocation("c:\\boot.ini", loc, name), 0u);
  EXPECT_EQ(name, "/srv/c/boot.ini");
  EXPECT_EQ(s.layer.resolveLocation("e:/x", loc, name), kBad);

  // A name cut to its 512 characters would name another file.
  EXPECT_EQ(s.layer.resolveLocation("/" + std::string(600, 'a'), loc, name), kBad);

  // The engine lists no optical drives: an optical location is refused with its answer.
  EXPECT_NE(s.layer.parseLocation("orv://1/boot/img", loc), 0u);
  EXPECT_EQ(loc, nullptr);
}

// The builder turns "(select)" forms into the current partition's engine path; a bare
// "(select)" has no path to take and reaches the layer as an empty text, which it refuses.
TEST(LocationBuilder, SelectForms) {
  VEXLKIT_SKIP_WITHOUT("sfdisk");
  DiskImages d;
  ASSERT_TRUE(d.add(32, "label: dos;,8M,c;,8M,83"));
  d.configure();
  StartedLayer s(d);
  ASSERT_EQ(s.status, 0u);
  auto build = [&](const char* text) {
    // The builder takes a heap string and returns one that the caller must free. The argument is
    // not touched again after the call.
    std::unique_ptr<std::string> out(s.I.resolveLocation(new std::string(text)));
    return *out;
  };
  EXPECT_EQ(build("(select)/a"), "(select)/a") << "no current partition: unchanged";
  // From here on "(select)" has a partition to stand for. Index 1 is the second primary, hence
  // "primary1" in the results below.
  s.layer.sel.current_partition = s.layer.selectPrimaryByNumber(s.layer.disks[0].id(), 1, true);
  EXPECT_EQ(build("(select)/boot/x.txt"), "/hard0/primary1/boot/x.txt");
  EXPECT_EQ(build("(SELECT)\\a"), "/hard0/primary1/a");
  // The engine prefix is kept and written in its normal form, and no extra slash comes before
  // "hard0"; without the prefix the result starts with "/hard0".
  EXPECT_EQ(build("vexl://(select)/boot/x.txt"), "vexl://hard0/primary1/boot/x.txt");
  EXPECT_EQ(build("vexl:\\/(Select)/"), "vexl://hard0/primary1/");
  EXPECT_EQ(build("(select)"), "");
  EXPECT_EQ(build("(select)x"), "");
  EXPECT_EQ(build("vexl://(select)"), "");
  std::unique_ptr<Location> loc;
  EXPECT_EQ(s.layer.parseLocation(build("(select)"), loc), kBad);
  s.I.settings.utf8_file_names = false;
  // With the setting off, names are taken as single-byte text and converted: the byte E9 becomes
  // the UTF-8 pair C3 A9.
  EXPECT_EQ(build("/tmp/caf\xe9"), "/tmp/caf\xc3\xa9");
}

// --- the file statements on engine volumes, judged by the peers

struct Volume {
  // Also decides which peer tools read the volume back: "ntfs" selects the ntfs-3g tools, any
  // other kind mtools.
  const char* kind;   // formatter
  const char* type;   // partition type for sfdisk
};

void PrintTo(const Volume& v, std::ostream* os) { *os << v.kind; }

class FileStatements : public ::testing::TestWithParam<Volume> {};

std::string pattern(size_t bytes, unsigned seed) {
  std::string s(bytes, '\0');
  // A linear congruential generator in uint32_t, where wrapping is well defined. The bytes are the
  // same on each run for a given seed, so a failure can be repeated, and they come from bits 16 to
  // 23 because the low bits of such a generator repeat quickly.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

// What a peer reads at `path` of the volume ("" when it cannot).
std::string peerRead(const DiskImages& d, const std::string& kind, const std::string& path) {
  // A failed read returns a marker text such as "<unreadable>", which cannot be mistaken for the
  // expected content or for an empty file.
  if (kind == "ntfs") {
    auto r = vexlkit::Run({"ntfscat", d.slice(0, 1), path});
    return r.code == 0 ? r.out : std::string("<unreadable>");
  }
  unsigned long start = 0, sectors = 0;
  if (!d.partition(0, 1, start, sectors)) return "<no partition>";
  // mtools finds the volume inside the whole disk image by a byte offset after "@@": a partition
  // starting at sector 2048 is at 2048 * 512 = 1048576.
  auto r = vexlkit::Run({"mcopy", "-n", "-i", d.images()[0] + "@@" + std::to_string(start * 512), "::" + path, "-"});
  return r.code == 0 ? r.out : std::string("<unreadable>");
}

bool peerExists(const DiskImages& d, const std::string& kind, const std::string& path) {
  if (kind == "ntfs") {
    // ntfsls lists directories, so the parent is listed and searched for the last part:
    // "/docs/sub" looks for "sub" in "/docs", and "/old.txt", cut at 0, looks in "/". The match is
    // exact, including case.
    size_t cut = path.rfind('/');
    auto r = vexlkit::Run({"ntfsls", "-p", cut == 0 ? "/" : path.substr(0, cut), d.slice(0, 1)});
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (line == path.substr(cut + 1)) return true;
    return false;
  }
  unsigned long start = 0, sectors = 0;
  if (!d.partition(0, 1, start, sectors)) return false;
  return vexlkit::Run({"mdir", "-b", "-i", d.images()[0] + "@@" + std::to_string(start * 512), "::" + path}).code == 0;
}

TEST_P(FileStatements, ReadBackByThePeersAndCleanAfter) {
  const std::string kind = GetParam().kind;
  // Each format asks only for its own tools, so a machine without ntfs-3g still runs the FAT
  // cases.
  if (kind == "ntfs") {
    VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkntfs", "ntfscat", "ntfsls", "ntfsfix");
  } else {
    VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "mcopy", "mdir", "fsck.fat");
  }
  DiskImages d;
  ASSERT_TRUE(d.add(64, std::string("label: dos;,40M,") + GetParam().type));
  ASSERT_TRUE(d.format(0, 1, kind, "FILES"));
  d.configure();
  std::string host = d.path("host");
  ASSERT_EQ(::mkdir(host.c_str(), 0755), 0);
  // The sizes are deliberately uneven: 3 MiB + 17 is 3145745 bytes, which ends partway through a
  // sector, and 70000 is more than 64 KiB without being a multiple of 512. A copy that drops or
  // pads the last piece would show.
  const std::string big = pattern(3 * 1024 * 1024 + 17, 1), a = "first part\n", b = pattern(70000, 2);
  ASSERT_TRUE(vexlkit::WriteHostFile(host + "/big.bin", big));
  ASSERT_TRUE(vexlkit::WriteHostFile(host + "/a.txt", a));
  ASSERT_TRUE(vexlkit::WriteHostFile(host + "/b.bin", b));
  const std::string v = "vexl://hard0/primary0";
  std::string script = "SELECT DISK 0\nSELECT PARTITION FIRST\n";
  script += "FILEMAKEDIR (\"" + v + "/docs\")\n";
  script += "FILEMAKEDIR (\"vexl://(select)/docs/sub\")\n";
  script += "FILECOPY (\"" + host + "/big.bin\", \"" + v + "/docs/big.bin\")\n";
  script += "FILECOPY (\"" + v + "/docs/big.bin\", \"" + host + "/back.bin\")\n";
  script += "FILECOPY (\"" + host + "/a.txt\", \"" + v + "/docs/sub/merged.txt\")\n";
  // The first argument is the target and the second is appended to it, so merged.txt becomes a +
  // b.
  script += "FILEMERGE (\"" + v + "/docs/sub/merged.txt\", \"" + host + "/b.bin\")\n";
  script += "FILECOPY (\"" + v + "/docs/big.bin\", \"" + v + "/second.bin\")\n";
  script += "FILECOPY (\"" + host + "/a.txt\", \"" + v + "/gone.txt\")\n";
  script += "FILEDELETE (\"" + v + "/gone.txt\")\n";
  script += "FILECOPY (\"" + host + "/a.txt\", \"" + v + "/old.txt\")\n";
  script += "FILERENAME (\"" + v + "/old.txt\", \"" + v + "/new.txt\")\n";
  script += "FILERENAME (\"" + v + "/new.txt\", \"" + host + "/stolen.txt\")\n";  // across roads: nothing
  script += "FILEMAKEDIR (\"" + v + "/empty\")\n";
  script += "FILEMAKEDIR (\"" + v + "/empty2\")\n";
  script += "FILEDELETEDIR (\"" + v + "/empty2\")\n";
  script += "FILEDELETE (\"" + v + "/empty\")\n";  // a directory is not a file
  script += "FILECOPY (\"" + v + "/new.txt\", \"" + v + "/NEW.TXT\")\n";  // onto itself: nothing
  // This has to stay after the statements that copy a.txt to the volume, because it makes a.txt
  // grow. merged.txt already holds a + b, so a.txt ends as a + a + b, while new.txt keeps the
  // original text.
  script += "FILEMERGE (\"" + host + "/a.txt\", \"" + v + "/docs/sub/merged.txt\")\n";  // the engine volume appended to a host file
  script += "PRINTDEC FILESIZE (\"" + v + "/docs/big.bin\")\n";
  script += "IF (FILEISDIR (\"" + v + "/docs/sub\")) THEN PRINT \"sub is a directory\" ENDIF\n";
  script += "IF (FILEEXIST (\"" + v + "/gone.txt\")) THEN PRINT \"gone exists\" ENDIF\n";
  script += "PRINTDEC DIRCONTENTS (\"" + v + "/docs\")\n";
  RunResult r = runOnDisks(d, script, {"-Wno", "--verbose"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // (the layer's own traces come between a value function's head and its result)
  size_t pass3 = r.out.find("* Pass 3 begins.");
  ASSERT_NE(pass3, std::string::npos) << r.out;
  std::string ran = r.out.substr(pass3);
  // The size is given in whole KiB, rounded down: 3145745 / 1024 is just over 3072.
  EXPECT_NE(ran.find("* Printing decimal number: \"3072(0xc00)\"."), std::string::npos) << ran;
  EXPECT_NE(ran.find("* Printing message: \"sub is a directory\"."), std::string::npos);
  EXPECT_EQ(ran.find("gone exists"), std::string::npos);
  // Only direct entries count: merged.txt lies inside sub and does not add to the two.
  EXPECT_NE(ran.find("* Printing decimal number: \"2(0x2)\"."), std::string::npos) << "docs holds big.bin and sub";
  // EXPECT_TRUE over == keeps GoogleTest from printing megabytes of binary data on a mismatch, as
  // EXPECT_EQ would.
  EXPECT_TRUE(peerRead(d, kind, "/docs/big.bin") == big) << "big.bin as the peer reads it";
  EXPECT_TRUE(peerRead(d, kind, "/second.bin") == big);
  EXPECT_TRUE(vexlkit::Slurp(host + "/back.bin") == big);
  EXPECT_TRUE(peerRead(d, kind, "/docs/sub/merged.txt") == a + b);
  EXPECT_TRUE(vexlkit::Slurp(host + "/a.txt") == a + a + b) << "merged from the engine volume into a host file";
  EXPECT_EQ(peerRead(d, kind, "/new.txt"), a);
  EXPECT_FALSE(peerExists(d, kind, "/old.txt"));
  EXPECT_FALSE(peerExists(d, kind, "/gone.txt"));
  EXPECT_FALSE(peerExists(d, kind, "/empty2"));
  EXPECT_TRUE(peerExists(d, kind, "/empty"));
  struct stat st;
  EXPECT_NE(::stat((host + "/stolen.txt").c_str(), &st), 0);

  // The checkers run with -n, which reports without repairing, so a damaged volume gives a failure
  // instead of being quietly mended.
  std::string slice = d.slice(0, 1);
  if (kind == "ntfs") {
    auto fix = vexlkit::Run({"ntfsfix", "-n", slice});
    EXPECT_EQ(fix.code, 0) << fix.out << fix.err;
  } else {
    auto fsck = vexlkit::Run({"fsck.fat", "-n", slice});
    EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, FileStatements,
                         ::testing::Values(Volume{"fat16", "6"}, Volume{"fat32", "c"}, Volume{"ntfs", "7"}),
                         [](const auto& info) { return std::string(info.param.kind); });

// Host paths: statements act in the operative pass only, and a file over 2 GiB is copied whole.
TEST(HostFiles, StatementsActInTheOperativePassOnly) {
  VEXLKIT_SKIP_WITHOUT("sfdisk");
  DiskImages d;
  ASSERT_TRUE(d.add(16, "label: dos;,8M,83"));
  d.configure();
  std::string dir = d.path("h");
  std::string script = "FILEMAKEDIR (\"" + dir + "\")\nFILEMAKEDIR (\"" + dir + "/sub\")\n";
  script += "FILEDELETEDIR (\"" + dir + "/sub\")\n";
  script += "IF (FILEEXIST (\"" + dir + "\")) THEN PRINT \"made\" ENDIF\n";
  RunResult r = runOnDisks(d, script, {"-Wno", "--verbose"});
  EXPECT_EQ(r.status, 0) << r.err;
  // pass 2 only traces: the directory is made in pass 3, so the pass-2 test answers FALSE
  size_t pass3 = r.out.find("* Pass 3 begins.");
  ASSERT_NE(pass3, std::string::npos) << r.out;
  // Finds the first trace of the check, which must lie before pass 3; the text from there up to
  // the pass 3 line is then what the earlier pass answered.
  size_t first = r.out.find("* Checking if file exists. Filename is: \"" + dir + "\". Result is: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, pass3);
  std::string pass2 = r.out.substr(first, pass3 - first);
  EXPECT_NE(pass2.find("\"FALSE\"."), std::string::npos) << pass2;
  EXPECT_EQ(pass2.find("\"TRUE\"."), std::string::npos) << pass2;
  EXPECT_NE(r.out.find("\"TRUE\".", pass3), std::string::npos);
  struct stat st;
  EXPECT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_NE(::stat((dir + "/sub").c_str(), &st), 0);
}

TEST(HostFiles, CopyOfAFileOver2GiBIsWhole) {
  VEXLKIT_SKIP_WITHOUT("sfdisk");
  DiskImages d;
  ASSERT_TRUE(d.add(16, "label: dos;,8M,83"));
  d.configure();
  // 2147487749 bytes, above the signed 32-bit limit of 2147483647, so a size or offset held in an
  // int would overflow. The odd 5 bytes make the last block a partial one.
  const uint64_t size = (uint64_t(2) << 30) + 4096 + 5;
  struct statvfs fs;
  // The source is sparse but its copy may take up its full size, so that much room plus a spare 1
  // GiB is asked for.
  if (::statvfs(d.path("").c_str(), &fs) != 0 || uint64_t(fs.f_bavail) * fs.f_frsize < size + (uint64_t(1) << 30))
    GTEST_SKIP() << "not enough room for a copy of " << size << " bytes";
  std::string src = d.path("big.src"), dst = d.path("big.dst");
  ASSERT_TRUE(vexlkit::MakeSparseFile(src, size));
  {
    // Opening for both reading and writing keeps the file's length; opening for writing alone
    // would truncate it to nothing.
    std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
    // The marker fills the last five bytes, beyond the 2 GiB point, so a copy with the right
    // length but lost data at the end is caught too.
    f.seekp(std::streamoff(size - 5));
    f.write("tail!", 5);
  }
  RunResult r = runOnDisks(d, "FILECOPY (\"" + src + "\", \"" + dst + "\")\n", {"-Wno"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), size);
  std::ifstream in(dst, std::ios::binary);
  in.seekg(std::streamoff(size - 5));
  char tail[6] = {};
  in.read(tail, 5);
  EXPECT_STREQ(tail, "tail!");
  std::remove(dst.c_str());
}

// The function answers 0 for a match and 1 for none. Case and the directory part of mask and name
// are ignored, "?" takes exactly one character, "*" may span dots, and the whole name has to fit,
// so "ab" does not match "abc". "*.*" also matches a name without a dot.
TEST(FileMask, MatchesTheLastPart) {
  struct {
    const char* mask;
    const char* name;
    int want;
  } cases[] = {{"*.txt", "dir/notes.TXT", 0}, {"a?c", "ab", 1},        {"*", "readme", 0},
               {"*.*", "readme", 0},          {"*.txt", "a.txt.bak", 1}, {"a?c", "abc", 0},
               {"dir/*.c", "x.c", 0},         {"*.c", "x.h", 1},       {"abc", "ab", 1},
               {"ab", "abc", 1},              {"*.tar", "a.b.tar", 0}, {"", "", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(DiskLayer::matchFileMask(c.mask, c.name), c.want) << c.mask << " " << c.name;
}

}  // namespace
}  // namespace scripts::testing
