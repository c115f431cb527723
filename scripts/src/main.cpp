// scripts: runs a disk-administration script.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>

#include "interp.h"
#include "layer.h"
#include "lexmod/lexmod.h"

using namespace scripts;

namespace {
// A relative path given on the command line means the folder the user ran the program from.
void resolveAgainst(const std::string& folder, std::string& path) {
  if (path.empty() || path[0] == '/' || folder.empty()) return;
  path = folder + "/" + path;
}
}  // namespace

int main(int argc, char** argv) {
  Services& svc = posixServices();
  DiskLayer layer(quorlEntries());
  svc.layer = &layer;
  Interp I(svc);
  layer.attach(I.ctx);
  I.disks = &layer;
  ScriptOptions o;

  char cwd[1024];
  bool have_cwd = getcwd(cwd, sizeof cwd) != nullptr;
  uint32_t st = parseCommandLine(I, argc, argv, o);
  if (st != 0) return exitStatusFor(st);
  if (have_cwd) {
    // The defaults stay beside the program.
    if (!o.has_script_text && o.input_path != "kwi.in") resolveAgainst(cwd, o.input_path);
    if (o.output_path != "none" && o.output_path != "kwi.out") resolveAgainst(cwd, o.output_path);
    if (o.respath_given) resolveAgainst(cwd, o.respath);
    resolveAgainst(cwd, o.post_config_path);
  }

  // Run from the program's folder, as the message library and the sibling files live there.
  std::string program = argc > 0 && argv[0] ? argv[0] : "scripts";
  size_t cut = program.find_last_of("\\/");
  if (cut != std::string::npos && chdir(program.substr(0, cut == 0 ? 1 : cut).c_str()) != 0)
    I.logPrintf(kStderr, "%s%s: %s\n", getMessage(964), program.substr(0, cut).c_str(), std::strerror(errno));

  I.ctx.options = &o;
  LoadCustomStrings(o.respath_given ? o.respath.c_str() : "");
  if (o.flags & OPT_GRAPH) LoadTranslator(getResLang());
  layer.setProgramArguments(argc, argv);
  layer.loadResourceLibrary();
  layer.registerProgressCallbacks();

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
  layer.unloadProgressLibrary();
  layer.unloadResourceLibrary();
  if (have_cwd && chdir(cwd) != 0) {
    // the process ends here anyway
  }
  return exitStatusFor(st);
}
