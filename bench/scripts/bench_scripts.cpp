// Lines per second of pass 1 (checking parser) and of a do-nothing pass 2 (executing parser) over
// generated scripts of 10,000 and 100,000 lines, and of DO loops and CALLs placed after 10,000
// lines, with rewinds resumed at kept points and with the old rescan from the top.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "../../scripts/test/fakes.h"

using namespace scripts;
using SteadyClock = std::chrono::steady_clock;

namespace {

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

struct Timed {
  double seconds;
  long rewinds;
};

Timed pass(const std::string& script, int pass_number, bool rescan = false) {
  testing::Fakes f;
  Services svc = f.services();
  Interp I(svc);
  ScriptOptions o;
  I.options = &o;
  I.loadScript(script, true);
  I.pass_number = pass_number;
  I.rescan_rewinds = rescan;
  if (pass_number >= 2) I.startExecutingPass();
  auto t0 = SteadyClock::now();
  while (!I.atEndOfScript() && I.stop_count == 0) {
    if (pass_number == 1) {
      check_parse(I);
      I.parseFinished();
    } else {
      exec_parse(I);
    }
  }
  std::chrono::duration<double> d = SteadyClock::now() - t0;
  if (!I.no_errors || I.syntax_failed) std::fprintf(stderr, "unexpected errors in the script\n");
  return {d.count(), I.rewinds};
}

}  // namespace

int main() {
  std::printf("script interpreter (no peer tool runs this language; figures are ours)\n");
  double rate1[2], rate2[2];
  int sizes[2] = {10000, 100000};
  for (int k = 0; k < 2; ++k) {
    std::string s = body(sizes[k]);
    Timed p1 = pass(s, 1), p2 = pass(s, 2);
    rate1[k] = sizes[k] / p1.seconds;
    rate2[k] = sizes[k] / p2.seconds;
    std::printf("%7d lines: pass 1 %12.0f lines/s (%.3f s)   pass 2 %12.0f lines/s (%.3f s)\n",
                sizes[k], rate1[k], p1.seconds, rate2[k], p2.seconds);
  }
  std::printf("size ratio %.0f: pass 1 time ratio %.1f, pass 2 time ratio %.1f (linear is %.0f)\n",
              double(sizes[1]) / sizes[0], (sizes[1] / rate1[1]) / (sizes[0] / rate1[0]),
              (sizes[1] / rate2[1]) / (sizes[0] / rate2[0]), double(sizes[1]) / sizes[0]);

  // Rewinds: resumed at the kept point, and rescanned from the top (the old way, fewer
  // iterations: a full rescan run takes minutes). Same work per iteration, same timing.
  auto loop = [](int n) {
    return body(10000) + "SET VALUE i = 0\nDO\n  SET VALUE i = VALUE (i) + 1\nWHILE (VALUE (i) < " +
           std::to_string(n) + ")\n";
  };
  auto calls = [](int n) {
    return body(10000) + "SET VALUE i = 0\nDO\n  CALL sub\nWHILE (VALUE (i) < " + std::to_string(n) +
           ")\nGOTO done\nsub: SET VALUE i = VALUE (i) + 1\nENDCALL\ndone: PRINT \"\"\n";
  };
  struct Row {
    const char* what;
    std::string script;
    int iterations;
    bool rescan;
  } rows[] = {{"DO loop, kept points", loop(10000), 10000, false},
              {"DO loop, rescan", loop(200), 200, true},
              {"CALL, kept points", calls(1000), 1000, false},
              {"CALL, rescan", calls(100), 100, true}};
  for (const Row& r : rows) {
    double t[3];
    long rw = 0;
    for (double& x : t) {
      Timed l = pass(r.script, 2, r.rescan);
      x = l.seconds;
      rw = l.rewinds;
    }
    std::sort(t, t + 3);
    std::printf("%-22s after 10000 lines: %6d iterations in %.3f s (median of 3), %ld rewinds, "
                "%.1f us per iteration\n",
                r.what, r.iterations, t[1], rw, t[1] * 1e6 / r.iterations);
  }
  return 0;
}
