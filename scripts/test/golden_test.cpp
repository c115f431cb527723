// Golden cases: each file of test/golden holds a script with its arguments and standard input,
// and the expected console output, output copy and exit status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "fakes.h"

namespace scripts::testing {
namespace {

namespace fs = std::filesystem;

using Sections = std::map<std::string, std::string>;

// "=== name" starts a section; the line end before the next marker is not part of the content.
Sections parse(const std::string& text) {
  Sections s;
  std::string name, body;
  bool in = false;
  std::istringstream in_stream(text);
  std::string line;
  auto flush = [&] {
    if (!in) return;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    s[name] = body;
  };
  while (std::getline(in_stream, line)) {
    if (line.rfind("=== ", 0) == 0) {
      flush();
      name = line.substr(4);
      body.clear();
      in = true;
    } else {
      body += line + "\n";
    }
  }
  flush();
  return s;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) v.push_back(line);
  return v;
}

std::string write(const Sections& s) {
  std::string out;
  for (const char* key : {"args", "stdin", "script", "stdout", "stderr", "copy", "status"}) {
    auto it = s.find(key);
    if (it == s.end()) continue;
    out += std::string("=== ") + key + "\n" + it->second + "\n";
  }
  return out;
}

fs::path goldenDir() {
  const char* src = std::getenv("KIT_SOURCE_DIR");
  return fs::path(src ? src : ".") / "scripts" / "test" / "golden";
}

TEST(Golden, Cases) {
  fs::path dir = goldenDir();
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  bool update = std::getenv("KIT_GOLDEN_UPDATE") != nullptr;
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".case") continue;
    ++seen;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    Sections want = parse(ss.str());
    std::string copy = ::testing::TempDir() + "/golden_" + entry.path().stem().string() + ".out";
    std::vector<std::string> args = lines(want["args"]);
    bool with_copy = want.count("copy") != 0;
    if (with_copy) {
      args.push_back("-o");
      args.push_back(copy);
    }
    Fakes f;
    RunResult r = runScript(f, want["script"] + "\n", args, lines(want["stdin"]));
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
      o << write(got);
      continue;
    }
    for (const char* key : {"stdout", "stderr", "copy", "status"}) {
      if (std::string(key) == "copy" && !with_copy) continue;
      EXPECT_EQ(got[key], want[key]) << entry.path().filename() << " section " << key;
    }
  }
  EXPECT_GT(seen, 0);
}

// Resuming a rewind at a kept point gives what a rescan from the top gives, on every case.
TEST(Golden, KeptPointsMatchRescan) {
  fs::path dir = goldenDir();
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".case") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    Sections want = parse(ss.str());
    RunResult r[2];
    for (int rescan = 0; rescan < 2; ++rescan) {
      Fakes f;
      r[rescan] = runScript(f, want["script"] + "\n", lines(want["args"]), lines(want["stdin"]),
                            [rescan](Interp& I) { I.rescan_rewinds = rescan != 0; });
    }
    EXPECT_EQ(r[0].all, r[1].all) << entry.path().filename();
    EXPECT_EQ(r[0].status, r[1].status) << entry.path().filename();
  }
}

}  // namespace
}  // namespace scripts::testing
