// Golden cases: each file of test/golden holds a script with its arguments and standard input,
// and the expected console output, output copy and exit status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "fakes.h"
#include "golden_format.h"

namespace scripts::testing {
namespace {

namespace fs = std::filesystem;

TEST(Golden, Cases) {
  fs::path dir = goldenFolder("golden");
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  bool update = std::getenv("KIT_GOLDEN_UPDATE") != nullptr;
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".case") continue;
    ++seen;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    Sections want = parseSections(ss.str());
    std::string copy = ::testing::TempDir() + "/golden_" + entry.path().stem().string() + ".out";
    std::vector<std::string> args = sectionLines(want["args"]);
    bool with_copy = want.count("copy") != 0;
    if (with_copy) {
      args.push_back("-o");
      args.push_back(copy);
    }
    Fakes f;
    RunResult r = runScript(f, want["script"] + "\n", args, sectionLines(want["stdin"]));
    Sections got = want;
    got["stdout"] = r.out;
    got["stderr"] = r.err;
    got["status"] = std::to_string(r.status);
    if (with_copy) {
      std::ifstream c(copy, std::ios::binary);
      std::stringstream cs;
      cs << c.rdbuf();
      got["copy"] = cs.str();
      std::remove(copy.c_str());
    }
    if (update) {
      std::ofstream o(entry.path(), std::ios::binary);
      o << writeSections(got, {"args", "stdin", "script", "stdout", "stderr", "copy", "status"});
      continue;
    }
    for (const char* key : {"stdout", "stderr", "copy", "status"}) {
      if (std::string(key) == "copy" && !with_copy) continue;
      EXPECT_EQ(got[key], want[key]) << entry.path().filename() << " section " << key;
    }
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace scripts::testing
