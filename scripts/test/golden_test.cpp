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


TEST(Golden, Cases) {
  bool update = std::getenv("KIT_GOLDEN_UPDATE") != nullptr;
  auto cases = goldenCases("golden");
  ASSERT_FALSE(cases.empty()) << goldenFolder("golden");
  for (const auto& path : cases) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    Sections want = parseSections(ss.str());
    std::string copy = ::testing::TempDir() + "/golden_" + path.stem().string() + ".out";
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

}  // namespace
}  // namespace scripts::testing
