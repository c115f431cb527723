// Golden cases: each file of test/golden holds a script with its arguments and standard input,
// and the expected console output, output copy and exit status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "fakes.h"
#include "golden_format.h"

namespace scripts::testing {
namespace {

// Runs the script of each golden case and compares what it printed with the sections stored in the
// same file. A second test runs every case twice, with and without rescanning on rewinds, and
// compares the runs with each other instead. Both get a case as a section map through readCase,
// and each run has its own fakes, so no console state carries over.
Sections readCase(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return parseSections(ss.str());
}

TEST(Golden, Cases) {
  bool update = std::getenv("KIT_GOLDEN_UPDATE") != nullptr;
  auto cases = goldenCases("golden");
  ASSERT_FALSE(cases.empty()) << goldenFolder("golden");
  for (const auto& path : cases) {
    Sections want = readCase(path);
    std::string copy = ::testing::TempDir() + "/golden_" + path.stem().string() + ".out";
    std::vector<std::string> args = sectionLines(want["args"]);
    bool with_copy = want.count("copy") != 0;
    // The presence of a copy section, even an empty one, decides whether the script runs with an
    // output copy.
    if (with_copy) {
      args.push_back("-o");
      args.push_back(copy);
    }
    Fakes f;
    RunResult r = runScript(f, want["script"] + "\n", args, sectionLines(want["stdin"]));
    // Starting from the wanted sections keeps the args, stdin and script, so that update mode can
    // write the whole case back.
    Sections got = want;
    got["stdout"] = r.out;
    got["stderr"] = r.err;
    got["status"] = std::to_string(r.status);
    if (with_copy) {
      std::ifstream c(copy, std::ios::binary);
      std::stringstream cs;
      cs << c.rdbuf();
      got["copy"] = cs.str();
      // Removed after reading so that a later run which writes no copy cannot be matched against
      // this one.
      std::remove(copy.c_str());
    }
    // Update mode overwrites the case with the results and compares nothing.
    if (update) {
      std::ofstream o(path, std::ios::binary);
      o << writeSections(got, {"args", "stdin", "script", "stdout", "stderr", "copy", "status"});
      continue;
    }
    for (const char* key : {"stdout", "stderr", "copy", "status"}) {
      if (std::string(key) == "copy" && !with_copy) continue;
      EXPECT_EQ(got[key], want[key]) << path.filename() << " section " << key;
    }
  }
}

// Resuming a rewind at a kept point gives what a rescan from the top gives, on every case.
TEST(Golden, KeptPointsMatchRescan) {
  auto cases = goldenCases("golden");
  ASSERT_FALSE(cases.empty()) << goldenFolder("golden");
  for (const auto& path : cases) {
    Sections want = readCase(path);
    RunResult r[2];
    for (int rescan = 0; rescan < 2; ++rescan) {
      Fakes f;
      r[rescan] = runScript(f, want["script"] + "\n", sectionLines(want["args"]),
                            sectionLines(want["stdin"]),
                            [rescan](Interp& I) { I.run_state.rescan_rewinds = rescan != 0; });
    }
    EXPECT_EQ(r[0].all, r[1].all) << path.filename();
    EXPECT_EQ(r[0].status, r[1].status) << path.filename();
  }
}

}  // namespace
}  // namespace scripts::testing
