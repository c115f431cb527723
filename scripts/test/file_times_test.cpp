// File times on engine volumes: FAT keeps local time, the layer answers seconds since 1970 UTC as
// the host road does, whatever zone the run is in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "disk_images.h"
#include "vexlkit/Expect.h"
#include "vexlkit/Tools.h"

namespace scripts::testing {
namespace {

// The zone of the run, set in the test process (the engine runs in it); mtools is given it too.
class ZoneOfTheRun {
 public:
  explicit ZoneOfTheRun(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneOfTheRun() {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

std::string printed(uint32_t v) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "* Printing decimal number: \"%lu(0x%lx)\".", (unsigned long)v, (unsigned long)v);
  return buf;
}

class FileTimes : public ::testing::TestWithParam<const char*> {};

TEST_P(FileTimes, EngineAndHostRoadsAgreeInUtc) {
  VEXLKIT_SKIP_WITHOUT("sfdisk", "partx", "mkfs.fat", "mcopy");
  ZoneOfTheRun zone(GetParam());
  DiskImages d;
  ASSERT_TRUE(d.add(32, "label: dos;,24M,6"));
  ASSERT_TRUE(d.fat(0, 1, "TIMES"));
  d.configure();
  unsigned long start = 0, sectors = 0;
  ASSERT_TRUE(d.partition(0, 1, start, sectors));
  // Summer and winter (daylight saving on and off), even seconds for FAT's two-second steps.
  const struct {
    const char* name;
    time_t utc;
  } files[] = {{"summer.txt", 1625140810}, {"winter.txt", 1609502410}};
  std::string script;
  for (const auto& f : files) {
    std::string host = d.path(f.name);
    ASSERT_TRUE(vexlkit::WriteHostFile(host, "x"));
    struct timespec times[2] = {{f.utc, 0}, {f.utc, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), times, 0), 0);
    vexlkit::RunOptions o;
    o.env = {std::string("TZ=") + GetParam()};
    auto r = vexlkit::Run({"mcopy", "-m", "-i", d.images()[0] + "@@" + std::to_string(start * 512), host,
                           std::string("::/") + f.name},
                          o);
    ASSERT_EQ(r.code, 0) << r.err;
    script += "PRINTDEC FILEMODIFYTIME (\"vexl://hard0/primary0/" + std::string(f.name) + "\")\n";
    script += "PRINTDEC FILEMODIFYTIME (\"" + host + "\")\n";
  }
  RunResult r = runOnDisks(d, script, {"-Wno", "--verbose"});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t at = r.out.find("* Pass 3 begins.");
  ASSERT_NE(at, std::string::npos) << r.out;
  for (const auto& f : files) {
    for (uint32_t want : {uint32_t(f.utc), uint32_t(f.utc)}) {
      size_t next = r.out.find(printed(want), at);
      EXPECT_NE(next, std::string::npos) << f.name << " " << GetParam() << ": " << printed(want) << "\n"
                                         << r.out.substr(at);
      if (next != std::string::npos) at = next + 1;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, FileTimes,
                         ::testing::Values("UTC0", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3",
                                           "<+0530>-5:30"),
                         [](const auto& info) { return "zone" + std::to_string(info.index); });

}  // namespace
}  // namespace scripts::testing
