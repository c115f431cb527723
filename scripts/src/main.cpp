// scripts: runs a disk-administration script.
#include <unistd.h>

#include <string>

#include "interp.h"
#include "lexmod/lexmod.h"

using namespace scripts;

int main(int argc, char** argv) {
  Services& svc = posixServices();
  Interp I(svc);
  ScriptOptions o;

  // Run from the program's folder, as the message library and the sibling files live there.
  char cwd[1024];
  bool have_cwd = getcwd(cwd, sizeof cwd) != nullptr;
  std::string program = argc > 0 && argv[0] ? argv[0] : "scripts";
  size_t cut = program.find_last_of("\\/");
  if (cut != std::string::npos && chdir(program.substr(0, cut == 0 ? 1 : cut).c_str()) != 0)
    I.logPrintf(kStderr, "%s%s\n", getMessage(964), program.substr(0, cut).c_str());

  uint32_t st = parseCommandLine(I, argc, argv, o);
  if (st != 0) return exitStatusFor(st);
  I.options = &o;
  LoadCustomStrings(o.respath_given ? o.respath.c_str() : "");
  if (o.flags & OPT_GRAPH) LoadTranslator(getResLang());

  bool guarded = !o.multiple && !(o.flags & (OPT_HELP | OPT_VERSION));
  if (guarded) {
    std::string other;
    if (svc.lock->acquire(other) == 1) {
      if (other.empty()) {
        I.logPrintf(kStderr, "%s\n", getMessage(321));
      } else {
        I.logPrintf(kStderr, getMessage(322), other.c_str());
        I.logPrintf(kStderr, "\n");
      }
      svc.lock->release();
      return exitStatusFor(kStatusOtherInstance);
    }
  }
  st = I.run(&o);
  if (guarded) svc.lock->release();
  if (have_cwd && chdir(cwd) != 0) {
    // the process ends here anyway
  }
  return exitStatusFor(st);
}
