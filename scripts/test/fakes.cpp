/*
 * Runs a script through the interpreter over in-memory services. The script goes into the fake
 * file map and the stdin lines into the console queue; then the command line is parsed, and the
 * passes run only when parsing returns 0. Console text, reports and rescans are copied out at the
 * end, while the fakes stay with the caller for further checks.
 */
#include "fakes.h"

namespace scripts::testing {

bool FakeClock::localTime(int64_t v, std::tm& out) {
  std::time_t tt = std::time_t(v);
  return gmtime_r(&tt, &out) != nullptr;
}

RunResult runScript(Fakes& f, const std::string& script, std::vector<std::string> args,
                    std::vector<std::string> input, const std::function<void(Interp&)>& setup) {
  f.files.files["test.kwi"] = script;
  for (auto& l : input) f.console.input.push_back(l);
  Services svc = f.services();
  Interp I(svc);
  ScriptOptions o;
  // The pointers refer to the strings in args, so args must stay unchanged until parsing is done.
  std::vector<const char*> argv{"scripts", "test.kwi", "-o", "none"};
  for (auto& a : args) argv.push_back(a.c_str());
  RunResult r;
  I.output.on_report = [&r](int32_t line, uint32_t code, const std::vector<std::string>& args) {
    r.reports.push_back({line, code, args});
  };
  if (setup) setup(I);
  r.status = parseCommandLine(I, int(argv.size()), argv.data(), o);
  if (r.status == 0) {
    I.ctx.options = &o;
    r.status = I.run(&o);
  }
  r.out = f.console.out;
  r.err = f.console.err;
  r.all = f.console.all;
  r.rescans = I.run_state.rescans;
  return r;
}

std::vector<Report> checkOnly(const std::string& script, std::vector<std::string> args) {
  Fakes f;
  // "no" to the warnings question: only pass 1 runs.
  return runScript(f, script, std::move(args), {"no"}).reports;
}

}  // namespace scripts::testing
