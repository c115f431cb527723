// What the disk layer takes from the run that drives it: the run's settings, where its lines go, and
// the two facts it reports back. The interpreter fills it and keeps it current; the layer never
// sees the interpreter.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>

#include "archive_state.h"
#include "options.h"
#include "services.h"

namespace scripts {

// The console with its copy file, the trace, the progress line, the engine's log lines and the
// console's answers to the engine's requests and the layer's questions.
class LayerOutput {
 public:
  virtual void vprint(Stream s, const char* fmt, va_list ap) = 0;
  virtual void vtrace(const char* fmt, va_list ap) = 0;
  // The line stays open: the next output starts on a new line.
  virtual void progressText(const std::string& text) = 0;
  // keep: the line is written over by the next one.
  virtual void progressLine(bool keep, const std::string& text) = 0;
  virtual void engineLog(int type, const std::string& text) = 0;
  virtual uint32_t engineRequest(uint32_t type, void* parameter) = 0;
  // The number of the answer chosen among "a/b/c"; unless `always` is 1, asked in the operative run
  // only (elsewhere the first answer).
  virtual int ask(const char* question, int always, const char* answers) = 0;
  // The line of the statement under way.
  virtual int32_t statementLine() const = 0;

 protected:
  ~LayerOutput() = default;
};

struct LayerContext {
  explicit LayerContext(Services& s) : svc(s) {}
  Services& svc;
  ScriptOptions* options = nullptr;
  int32_t pass_number = 0;  // 3: the operative run
  bool verbose = false, expert = false;
  bool confirm_off = false;  // questions take their first answer
  ArchiveState* archive = nullptr;  // filled by the statements; a restore marks its start taken
  LayerOutput* out = nullptr;
  // Set by the layer: the progress library shows the progress; a batch waits for a restart.
  bool gui_progress = false, restart_needed = false;

  void print(Stream s, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

inline void LayerContext::print(Stream s, const char* fmt, ...) {
  if (!out) return;
  va_list ap;
  va_start(ap, fmt);
  out->vprint(s, fmt, ap);
  va_end(ap);
}

inline void LayerContext::trace(const char* fmt, ...) {
  if (!out || !verbose) return;
  va_list ap;
  va_start(ap, fmt);
  out->vtrace(fmt, ap);
  va_end(ap);
}

}  // namespace scripts
