// Console output with its copy to the output file, script-error reports and console questions.
#include <cctype>
#include <cstring>

#include "interp.h"
#include "lexmod/lexmod.h"

namespace scripts {
namespace {

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(size_t(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(size_t(n));
  return out;
}

// Only "%s" and "%%": the formats come from the message library and take texts only, so that a
// format never reads an argument it was not given.
std::string formatTexts(const char* fmt, const char* const* args, int count) {
  std::string out;
  int used = 0;
  for (const char* p = fmt; *p; ++p) {
    if (*p == '%' && p[1] == 's') {
      if (used < count && args[used]) out += args[used];
      ++used;
      ++p;
    } else if (*p == '%' && p[1] == '%') {
      out += '%';
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

bool Interp::consoleSuppressed(Stream s) const {
  bool opts_silent = options && (options->flags & OPT_SILENT);
  return (quiet && !force_output && s != kStderr) || (in_trace && opts_silent && s == kStdout);
}

std::string Interp::utf8ToAnsi(const std::string& text) {
  // The console of this platform takes UTF-8 as it is.
  return text;
}

void Interp::vlogPrintf(Stream s, const char* fmt, va_list ap) {
  std::string buf = vformat(fmt, ap);
  bool suppressed = consoleSuppressed(s);
  if (!suppressed) {
    buf = utf8ToAnsi(buf);
    svc.console->write(s, (line_open || progress_line_open) ? "\n" + buf : buf);
  }
  if (output_file) {
    std::fputs(buf.c_str(), output_file);
    std::fflush(output_file);
  }
  line_open = progress_line_open = false;
}

void Interp::logPrintf(Stream s, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogPrintf(s, fmt, ap);
  va_end(ap);
}

void Interp::logProgressLine(bool keep, Stream s, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  bool suppressed = consoleSuppressed(s);
  std::string blank(78, ' ');
  if ((line_open || progress_line_open) && !suppressed) svc.console->write(s, blank + "\r");
  if (keep) {
    if (!suppressed) svc.console->write(s, blank + "\r" + text + "\r");
    progress_line_open = true;
  } else {
    if (!suppressed) svc.console->write(s, text + "\n");
    progress_line_open = false;
  }
  line_open = false;
}

void Interp::printProgressText(Stream s, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  bool suppressed = consoleSuppressed(s);
  if (!suppressed) svc.console->write(s, text);
  line_open = true;
  progress_line_open = false;
}

void Interp::reportScriptError(uint32_t code, const char* a, const char* b, const char* c) {
  int cls = int((code >> 4) & 0xF);
  int count = int(code & 0xF);
  if (cls == 2 && !warnings_on) return;
  if (error_limit >= 0 && reports_shown >= error_limit) return;
  ++reports_shown;
  logPrintf(kStderr, "%s:%d:", script_path.c_str(), line_number);
  if (cls == 1) {
    logPrintf(kStderr, "%s: ", getMessage(960));
    no_errors = false;
  } else {
    logPrintf(kStderr, "%s: ", getMessage(961));
    ++warning_count;
  }
  const char* args[3] = {a ? a : "", b ? b : "", c ? c : ""};
  if (on_report) {
    std::vector<std::string> list;
    for (int i = 0; i < count && i < 3; ++i) list.push_back(args[i]);
    on_report(line_number, code, list);
  }
  if (count > 3) return;
  std::string text = formatTexts(getScriptError(code >> 16), args, count);
  logPrintf(kStderr, "%s\n", text.c_str());
}

void Interp::reportInternalError(const char* file, int line) {
  logPrintf(kStderr, getMessage(969), file, line);
}

void Interp::reportOutOfMemory(const char* file, int line) {
  logPrintf(kStderr, getMessage(973), file, line);
}

bool Interp::readConsoleLine(std::string& line, size_t size) {
  if (!svc.console->readLine(line)) {
    line.clear();
    return false;
  }
  if (size > 0 && line.size() > size - 1) line.resize(size - 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return true;
}

int Interp::askUser(const char* question, int always, const char* answers) {
  if (always != 1 && pass_number != 3) return 1;
  force_output = true;
  logPrintf(kStdout, "%s", question);
  std::vector<std::string> words;
  std::string w;
  for (const char* p = answers; *p; ++p) {
    if (*p == '/') {
      words.push_back(w);
      w.clear();
    } else {
      w += *p;
    }
  }
  words.push_back(w);
  for (;;) {
    logPrintf(kStdout, "%s : ", answers);
    std::string line;
    if (!readConsoleLine(line, 260)) {
      // No more input: the question cannot be answered; take the last answer (the refusal).
      force_output = false;
      return int(words.size());
    }
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string& word = words[i];
      if (word.empty() || line.size() < word.size()) continue;
      bool eq = true;
      for (size_t k = 0; k < word.size(); ++k)
        if (std::tolower(static_cast<unsigned char>(word[k])) !=
            std::tolower(static_cast<unsigned char>(line[k])))
          eq = false;
      if (eq) {
        force_output = false;
        return int(i) + 1;
      }
    }
  }
}

void Interp::trace(const char* fmt, ...) {
  if (!verbose) return;
  va_list ap;
  va_start(ap, fmt);
  in_trace = true;
  vlogPrintf(kStdout, fmt, ap);
  in_trace = false;
  va_end(ap);
}

std::string Interp::shown(const std::string& text) const {
  return secret_depth > 0 ? std::string("********") : text;
}

}  // namespace scripts
