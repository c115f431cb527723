// Archives on optical drives: a partition recorded onto a simulated recorder's disc in one run, and
// restored from that disc in a later run (the disc named as a pressed one, or as an image drive),
// judged by fsck.fat and mtype on the restored partition and by isoinfo on the disc.
#include <gtest/gtest.h>

#include <cstdlib>

#include "disk_images.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Tools.h"

namespace scripts::testing {
namespace {

constexpr uint32_t kNotPossible = 0x12002;

// A run with the optical library's units set for it alone.
RunResult runWithUnits(const DiskImages& d, const std::string& units, const std::string& script) {
  if (!units.empty()) ::setenv("KIT_ASPI_UNITS", units.c_str(), 1);
  RunResult r = runOnDisks(d, script + "PRINTDEC ERRORCODE ( 1 )\n");
  ::unsetenv("KIT_ASPI_UNITS");
  return r;
}

std::string lastLine(const RunResult& r) {
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  size_t at = out.find_last_not_of("0123456789");
  return at == std::string::npos ? out : out.substr(at + 1);
}

struct LaterRun {
  const char* name;
  bool recorder;  // the disc in a recorder of the optical library (pressed), else an image drive
};

class OpticalArchives : public ::testing::TestWithParam<LaterRun> {};

TEST_P(OpticalArchives, DiscRecordedInOneRunRestoresInTheNext) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "fsck.fat", "mcopy", "mtype", "isoinfo");
  DiskImages d;
  ASSERT_TRUE(d.add(64, "label: dos;,16M,6;,16M,6"));
  ASSERT_TRUE(d.fat(0, 1, "ONDISC"));
  ASSERT_TRUE(d.put(0, 1, "/DOCS/"));
  ASSERT_TRUE(d.put(0, 1, "/DOCS/KEPT.TXT"));
  const std::string disc = d.path("disc.bin");
  d.configure({"recorder 1 3"});
  RunResult stored = runWithUnits(d, "0=sim:dvdrw:" + disc,
                                  "SELECT DISK 0\nSELECT PARTITION 0\nIMG = \"orv://0/ondisc.arc\"\nSTORE\nAPPLY ALL\n");
  ASSERT_EQ(lastLine(stored), "0") << stored.out << stored.err;
  auto listing = vexlkit::Run({"isoinfo", "-R", "-f", "-i", disc});
  EXPECT_EQ(listing.out, "/ondisc.arc\n") << listing.err;

  // The disc is read-only now: a store to it is refused (queued on a recorder, at once on an image
  // drive), a restore reads it.
  d.configure({GetParam().recorder ? "recorder 1 3" : "optical " + disc + " 3"});
  const std::string units = GetParam().recorder ? "0=sim:dvdrom:" + disc : "";
  RunResult refused = runWithUnits(d, units, "SELECT DISK 0\nSELECT PARTITION 0\nIMG = \"orv://0/more.arc\"\nSTORE\n" +
                                                 std::string(GetParam().recorder ? "APPLY ALL\n" : ""));
  EXPECT_EQ(lastLine(refused), std::to_string(kNotPossible)) << refused.out << refused.err;
  RunResult restored = runWithUnits(
      d, units, "SELECT DISK 0\nSELECT PARTITION 1\nIMG = \"orv://0/ondisc.arc\"\nSELECT IMAGE 1 RESTORE\nAPPLY ALL\n");
  ASSERT_EQ(lastLine(restored), "0") << restored.out << restored.err;
  auto fsck = vexlkit::Run({"fsck.fat", "-n", d.slice(0, 2)});
  EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, 2, start, sectors));
  vexlkit::RunOptions env;
  env.env = {"MTOOLS_SKIP_CHECK=1"};
  auto kept = vexlkit::Run({"mtype", "-i", d.images()[0] + "@@" + std::to_string(start * 512), "::/DOCS/KEPT.TXT"}, env);
  EXPECT_EQ(kept.out, "/DOCS/KEPT.TXT");
}

INSTANTIATE_TEST_SUITE_P(Later, OpticalArchives,
                         ::testing::Values(LaterRun{"PressedDiscInARecorder", true}, LaterRun{"ImageDrive", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace scripts::testing
