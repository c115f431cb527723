// Golden scripts of the system-action statements: the output, the status, and what the run left
// in the state folder (the registry file and the journal of system actions) and the arguments
// that the started programs received. "@DIR@" stands for the test's folder, "@RECORDER@" for the
// test program that records its arguments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "boot_run.h"
#include "fakes.h"
#include "golden_format.h"
#include "services_system.h"
#include "testkit.h"

namespace scripts::testing {
namespace {

namespace fs = std::filesystem;

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again and the loop ends: "a" to "aa" turns "aba" into "aabaa". An empty search text
// returns the input unchanged.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; !from.empty() && (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// Writes one line for each recorded run, such as "run [a b] [] handles=0". The brackets keep empty
// arguments and inner spaces visible.
std::string programsOf(const std::string& record) {
  std::string out;
  for (const auto& run : winsys::test::read_recording(record)) {
    out += "run";
    for (const auto& a : run.args) out += " [" + a + "]";
    out += " handles=" + std::to_string(run.handles) + "\n";
  }
  return out;
}

TEST(SystemGolden, Cases) {
  // With this variable set the cases are rewritten from the actual results and nothing is
  // compared.
  bool update = std::getenv("KIT_GOLDEN_UPDATE") != nullptr;
  auto cases = goldenCases("golden_system");
  // Without this check an empty or misplaced folder would pass, since the loop would have no case
  // to fail.
  ASSERT_FALSE(cases.empty()) << goldenFolder("golden_system");
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    Sections want = parseSections(winsys::test::read_file(path.string()));
    winsys::test::temp_folder dir;
    auto fill = [&](std::string s) {
      return replaceAll(replaceAll(s, "@RECORDER@", WINSYS_RECORDER), "@DIR@", dir.path());
    };
    std::string state = dir / "state", inst = dir / "inst";
    fs::create_directories(inst);
    winsys::test::write_file(inst + "/moravel.exe", "boot-time program");
    std::string script = fill(want["script"]) + "\n";
    // The script goes both to disk and to runScript, because the boot-time set-up works from a
    // script file.
    winsys::test::write_file(inst + "/test.kwi", script);
    ::setenv("ZANTKIT_STATE_DIR", state.c_str(), 1);
    ::setenv("WINSYS_RECORD", (dir / "record.txt").c_str(), 1);
    ::setenv("WINSYS_RECORD_EXIT", "3", 1);
    // Built inside the loop and after the environment is set, so no case inherits service objects
    // from the one before.
    StateRegistry registry;
    RecordedSystem system;
    SpawnProcess spawn;
    BootRunSetup restart(registry, system, inst, state);
    Fakes f;
    f.env.cwd = inst;
    std::vector<std::string> args;
    for (const auto& a : sectionLines(want["args"])) args.push_back(fill(a));
    RunResult r = runScript(f, script, args, sectionLines(want["stdin"]), [&](Interp& I) {
      I.svc.registry = &registry;
      I.svc.system = &system;
      I.svc.process = &spawn;
      I.svc.restart = &restart;
    });
    ::unsetenv("ZANTKIT_STATE_DIR");
    ::unsetenv("WINSYS_RECORD");
    ::unsetenv("WINSYS_RECORD_EXIT");
    // Turns the real paths back into placeholders, since the temporary folder's name changes from
    // run to run.
    auto unfill = [&](const std::string& s) { return replaceAll(replaceAll(s, WINSYS_RECORDER, "@RECORDER@"), dir.path(), "@DIR@"); };
    // Starting from the expected sections keeps args, stdin and script with their placeholders
    // when an update writes the case back.
    Sections got = want;
    got["stdout"] = unfill(r.out);
    got["stderr"] = unfill(r.err);
    got["status"] = std::to_string(r.status);
    std::string reg = winsys::test::read_file(state + "/registry.txt");
    std::string journal = winsys::test::read_file(state + "/system.jsonl");
    // read_file answers "<missing>" for an absent file; a run that wrote no registry counts the
    // same as an empty section.
    got["registry"] = unfill(reg == "<missing>" ? "" : reg);
    got["system"] = unfill(journal == "<missing>" ? "" : journal);
    got["programs"] = programsOf(dir / "record.txt");
    // One closing line end is dropped, so "a\nb\n" compares as "a\nb". The output and error
    // sections are compared with theirs kept.
    for (auto* key : {"registry", "system", "programs"})
      if (!got[key].empty() && got[key].back() == '\n') got[key].pop_back();
    if (update) {
      std::ofstream o(path, std::ios::binary);
      o << writeSections(got, {"args", "stdin", "script", "stdout", "stderr", "registry", "system", "programs",
                               "status"});
      continue;
    }
    for (const char* key : {"stdout", "stderr", "registry", "system", "programs", "status"})
      EXPECT_EQ(got[key], want[key]) << "section " << key;
  }
}

}  // namespace
}  // namespace scripts::testing
