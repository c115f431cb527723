// The scripts program, whole process, on generated scripts: loops, CALLs and XFIND loops placed
// after 10,000 lines, and subroutines placed after them (their cost should follow the code they
// run, not the script's length), an endless recursion stopped at the CALL depth limit, and files
// of random bytes refused (in time linear in their size). No peer runs this language: the figures are ours, with the goals beside
// them; --before times another build of the program in turns on the same files.
//
//   bench_scripts [--runs N] [--scripts PATH] [--before PATH] [--dir DIR] [--quick]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_kit.h"

using namespace benchkit;

namespace {

// Lines of every kind the interpreter meets often: assignments, conditions, comments, output.
std::string body(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i) {
    switch (i % 4) {
      case 0: s += "SET VALUE v = " + std::to_string(i) + " + 2 * 3 - 1\n"; break;
      case 1: s += "IF (VALUE (v) > 0) THEN SET VALUE w = VALUE (v) / 2 ENDIF\n"; break;
      case 2: s += "// a comment with \"quotes\" in it\n"; break;
      default: s += "PRINT \"line \" + STRINGDEC (VALUE (w))\n"; break;
    }
  }
  return s;
}

// The same bytes for every size: each file is a prefix of the largest one.
std::string randomBytes(size_t size) {
  std::string s(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = char(x >> 56);
  }
  return s;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream o(path, std::ios::binary);
  o << text;
  return bool(o.flush());
}

struct Row {
  std::string title, file;
  int status;          // exit status of a run that did its work
  std::string check;   // what the output must end with (stdout), or what stderr must hold
  bool check_stderr = false;
  double goal = 0;     // seconds, 0 none
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool quick = false;
  std::string scripts = ProgramFolder() + "scripts", before, dir;
  benchkit::Cli cli("bench_scripts",
                    "The scripts program, whole process, on generated scripts: loops, CALLs and XFIND loops\n"
                    "after 10,000 lines, endless recursion, random bytes refused.");
  cli.Number("--runs", "N", "timed runs of each row (5)", &runs);
  cli.Text("--scripts", "PATH", "the scripts program (the one built beside this program)", &scripts);
  cli.Text("--before", "PATH", "another scripts program timed beside it", &before);
  cli.Text("--dir", "DIR", "where the work folder is made (/dev/shm, else $TMPDIR or /tmp)", &dir);
  cli.Flag("--quick", "fewer iterations", &quick);
  if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
  if (access(scripts.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no scripts program at %s (build it, or give --scripts)\n", scripts.c_str());
    return 1;
  }
  if (dir.empty()) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : benchkit::TempRoot();
  const benchkit::WorkDir folder(dir, "bench_scripts");
  if (!folder.Ok()) return 1;
  const std::string& work = folder.Path();
  if (Shell("mkdir -p '" + work + "/tree'") != 0) return 1;

  const int lines = 10000, loops = quick ? 1000 : 10000, calls = quick ? 100 : 1000, matches = quick ? 100 : 1000,
            subs = quick ? 10 : 100;
  const std::string base = body(lines);
  for (int i = 0; i < matches; ++i) writeFile(work + "/tree/f" + std::to_string(i) + ".txt", "x");
  std::vector<Row> rows = {
      {"10,000 lines, no loop (what every row below reads)", "base.kws", 0, "line 5000"},
      {"DO loop, " + std::to_string(loops) + " iterations after 10,000 lines", "loop.kws", 0,
       "=" + std::to_string(loops), false, 1.0},
      {std::to_string(calls) + " CALLs after 10,000 lines", "calls.kws", 0, "=" + std::to_string(calls)},
      {"XFIND loop, " + std::to_string(matches) + " matches after 10,000 lines", "xfind.kws", 0,
       "=" + std::to_string(matches)},
      {std::to_string(subs) + " subroutines after 10,000 lines, each called once from the top", "forward.kws", 0,
       "=" + std::to_string(subs)},
      {"endless CALL recursion after 10,000 lines", "recursion.kws", 1, "subroutine calls nested deeper than", true},
  };
  writeFile(work + "/base.kws", base);
  writeFile(work + "/loop.kws", base + "SET VALUE i = 0\nDO\n  SET VALUE i = VALUE (i) + 1\nWHILE (VALUE (i) < " +
                                    std::to_string(loops) + ")\nPRINT \"=\" + STRINGDEC (VALUE (i))\n");
  writeFile(work + "/calls.kws", base + "SET VALUE i = 0\nGOTO main\nsub: SET VALUE i = VALUE (i) + 1\nENDCALL\n"
                                        "main: DO\n  CALL sub\nWHILE (VALUE (i) < " + std::to_string(calls) +
                                     ")\nPRINT \"=\" + STRINGDEC (VALUE (i))\n");
  writeFile(work + "/xfind.kws", base + "SET VALUE i = 0\nXFIND OPTIONS RESULT = f START = \"" + work +
                                     "/tree\" MASK = \"*.txt\" FILES = ON ENDOPTIONS BEGIN\n"
                                     "  SET VALUE i = VALUE (i) + 1\nENDXFIND\nPRINT \"=\" + STRINGDEC (VALUE (i))\n");
  std::string forward = "SET VALUE i = 0\n", bodies;
  for (int i = 0; i < subs; ++i) {
    forward += "CALL s" + std::to_string(i) + "\n";
    bodies += "s" + std::to_string(i) + ": SET VALUE i = VALUE (i) + 1\nENDCALL\n";
  }
  writeFile(work + "/forward.kws", forward + "GOTO fin\n" + base + bodies + "fin: PRINT \"=\" + STRINGDEC (VALUE (i))\n");
  writeFile(work + "/recursion.kws", base + "r: CALL r\n");
  const std::vector<size_t> sizes = {50 << 10, 200 << 10, 800 << 10};
  const std::string random = randomBytes(sizes.back());
  for (size_t size : sizes) {
    std::string name = "random" + std::to_string(size >> 10) + ".bin";
    writeFile(work + "/" + name, random.substr(0, size));
    rows.push_back({"refusing " + std::to_string(size >> 10) + " KB of random bytes", name, 1, "error", true});
  }

  std::printf("scripts program, whole process (no peer runs this language; seconds, median of %d)\n", runs);
  std::vector<double> refusals;
  bool all_ok = true;
  for (const Row& r : rows) {
    const std::string file = work + "/" + r.file;
    auto command = [&](const std::string& program) {
      Command c({program, file, "-o", "none", "-Wno", "--multiple"});
      c.status = r.status;
      return c;
    };
    // Untimed: the run does the work it is timed for.
    const std::string shown = r.check_stderr ? " 2>&1 >/dev/null" : " 2>/dev/null";
    std::string check = "'" + scripts + "' '" + file + "' -o none -Wno --multiple" + shown + " | grep -qF -- '" + r.check + "'";
    if (Shell(check) != 0) {
      std::printf("%s: the run did not do its work (expected \"%s\")\n", r.title.c_str(), r.check.c_str());
      all_ok = false;
      continue;
    }
    std::vector<Contender> set = {Contender("this build", command(scripts))};
    if (!before.empty()) set.emplace_back("--before build", command(before));
    RunInTurns(set, runs);
    PrintTurns(r.title.c_str(), set);
    const double ours = Median(set[0].times);
    if (r.goal > 0 && ours > 0)
      std::printf("  goal: under %.1f s: %s\n", r.goal, ours < r.goal ? "met" : "NOT MET");
    if (r.file.rfind("random", 0) == 0) refusals.push_back(ours);
  }
  if (refusals.size() == sizes.size() && refusals[0] > 0) {
    std::printf("refusal growth:");
    for (size_t i = 1; i < sizes.size(); ++i)
      std::printf(" %zux bytes: %.1fx time;", sizes[i] / sizes[i - 1], refusals[i] / refusals[i - 1]);
    std::printf(" (linear: the same)\n");
  }
  return all_ok ? 0 : 1;
}
