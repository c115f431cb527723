// Console output with its copy to the output file, script-error reports and console questions.
#include <cctype>
#include <cerrno>
#include <cstring>

#include "interp.h"
#include "lexmod/lexmod.h"

namespace scripts {
namespace {

// The argument list is walked twice, once to measure and once to write, and a va_list can be read
// only once, so the measuring pass works on a copy. The buffer holds one byte more than the text
// for the terminator, which the last resize cuts off. An empty result and a format error both give
// an empty string.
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
  // A "%s" beyond the given arguments, or one whose argument is null, leaves nothing in the text.
  // With one argument "a", the format "%s-%s 5%%" gives "a- 5%". Any other "%" is copied as it
  // stands.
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

// Two separate reasons silence the console. Quiet mode stops every stream but kStderr, and
// force_output lifts it so that questions stay visible. The silent option stops only trace text on
// kStdout, and force_output does not lift that.
bool Interp::consoleSuppressed(Stream s) const {
  bool opts_silent = ctx.options && (ctx.options->flags & OPT_SILENT);
  return (output.quiet && !force_output && s != kStderr) || (output.in_trace && opts_silent && s == kStdout);
}

std::string Interp::utf8ToAnsi(const std::string& text) {
  // The console of this platform takes UTF-8 as it is.
  return text;
}

// Suppression concerns the console alone: the copy file gets the text either way. The newline that
// closes an open progress line goes to the console only, since progress lines are not written to
// the copy.
void Interp::vlogPrintf(Stream s, const char* fmt, va_list ap) {
  std::string buf = vformat(fmt, ap);
  bool suppressed = consoleSuppressed(s);
  if (!suppressed) {
    buf = utf8ToAnsi(buf);
    svc.console->write(s, (output.line_open || output.progress_line_open) ? "\n" + buf : buf);
  }
  // Flushing after each message makes a failed write show up at the message that met it, while
  // errno still holds its cause.
  if (output.output_file && (std::fputs(buf.c_str(), output.output_file) < 0 || std::fflush(output.output_file) != 0))
    outputCopyFailed(errno);
  output.line_open = output.progress_line_open = false;
}

// The first failure is recorded and shown, and later calls keep that first cause. The notice goes
// straight to the console, because logPrintf would try the failing file again.
void Interp::outputCopyFailed(int error) {
  if (output.output_failure.empty()) {
    output.output_failure = std::strerror(error);
    svc.console->write(kStderr, std::string(output.line_open || output.progress_line_open ? "\n" : "") +
                                    "Cannot write file: " + output.output_name + ": " + output.output_failure + "\n");
  }
  // The rest of the run goes to the console only.
  if (output.output_file) std::fclose(output.output_file);
  // Clearing the pointer makes vlogPrintf skip the copy from now on and keeps the closed file from
  // being used or closed twice.
  output.output_file = nullptr;
}

void Interp::logPrintf(Stream s, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogPrintf(s, fmt, ap);
  va_end(ap);
}

// Redraws one console line in place: 78 blanks and a carriage return wipe the old text, then the
// new text is written. With keep the cursor goes back to the line's start and the line counts as
// open, so the next vlogPrintf begins with a newline; without keep the line is ended at once. The
// copy file gets nothing.
void Interp::logProgressLine(bool keep, Stream s, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  bool suppressed = consoleSuppressed(s);
  std::string blank(78, ' ');
  if ((output.line_open || output.progress_line_open) && !suppressed) svc.console->write(s, blank + "\r");
  if (keep) {
    if (!suppressed) svc.console->write(s, blank + "\r" + text + "\r");
    output.progress_line_open = true;
  } else {
    if (!suppressed) svc.console->write(s, text + "\n");
    output.progress_line_open = false;
  }
  output.line_open = false;
}

// On a terminal the text is written as it comes and the line is left open, so any carriage return
// must be part of the text. Elsewhere redrawing is impossible, and the text becomes an ordinary
// line, written only when its head has changed.
void Interp::printProgressText(Stream s, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformat(fmt, ap);
  va_end(ap);
  bool suppressed = consoleSuppressed(s);
  if (!svc.console->isTerminal(s)) {
    // A file gets a line of its own each time the operation's percent (the line's head) moves.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    // Four characters are compared: after " 12% a" the text " 12% b" is skipped and " 13% b" is
    // written. Both compares start at position 0, so shorter or empty texts are allowed.
    const size_t head = 4;
    if (!suppressed && text.compare(0, head, output.last_progress_text, 0, head) != 0) {
      svc.console->write(s, (output.line_open ? "\n" : "") + text + "\n");
      output.last_progress_text = text;
    }
    output.line_open = output.progress_line_open = false;
    return;
  }
  if (!suppressed) svc.console->write(s, text);
  output.line_open = true;
  output.progress_line_open = false;
}

// The code packs three values: the message number from bit 16 up, the class in bits 4 to 7 and the
// argument count in bits 0 to 3. For example 0x50012 is message 5, class 1, two arguments. Class 1
// is reported as an error, any other class as a warning.
void Interp::reportScriptError(uint32_t code, const char* a, const char* b, const char* c) {
  int cls = int((code >> 4) & 0xF);
  int count = int(code & 0xF);
  // A warning that is switched off returns before the counters, so it uses up none of the report
  // limit.
  if (cls == 2 && !output.warnings_on) return;
  // A negative limit means no limit. Errors and warnings share the count, so a limit of 3 shows
  // three reports of either kind.
  if (output.error_limit >= 0 && output.reports_shown >= output.error_limit) return;
  ++output.reports_shown;
  logPrintf(kStderr, "%s:%d:", script_path.c_str(), run_state.line_number);
  if (cls == 1) {
    logPrintf(kStderr, "%s: ", getMessage(960));
    output.no_errors = false;
  } else {
    logPrintf(kStderr, "%s: ", getMessage(961));
    ++output.warning_count;
  }
  // Null arguments become empty texts because on_report receives std::string objects, which must
  // not be built from null.
  const char* args[3] = {a ? a : "", b ? b : "", c ? c : ""};
  if (output.on_report) {
    std::vector<std::string> list;
    for (int i = 0; i < count && i < 3; ++i) list.push_back(args[i]);
    output.on_report(run_state.line_number, code, list);
  }
  // The count field can hold up to 15 but args has three entries, so a larger count must not reach
  // formatTexts.
  if (count > 3) return;
  std::string text = formatTexts(getScriptError(code >> 16), args, count);
  logPrintf(kStderr, "%s\n", text.c_str());
}

// Message 969 serves as the format itself, so its placeholders must be a text followed by an int.
// The same holds for message 973 below.
void Interp::reportInternalError(const char* file, int line) {
  logPrintf(kStderr, getMessage(969), file, line);
}

void Interp::reportOutOfMemory(const char* file, int line) {
  logPrintf(kStderr, getMessage(973), file, line);
}

// Returns false only when the console has no more input; an empty line is a valid answer and
// returns true.
bool Interp::readConsoleLine(std::string& line, size_t size) {
  if (!svc.console->readLine(line)) {
    line.clear();
    return false;
  }
  // The size counts a terminator as a C buffer would: 260 keeps 259 characters. Zero means no cut.
  if (size > 0 && line.size() > size - 1) line.resize(size - 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return true;
}

// Returns the position of the chosen answer, counted from 1. Unless always is 1, a question
// outside pass 3 is not shown and counts as answered with the first choice, so the callers' answer
// lists must put the agreeing answer first.
int Interp::askUser(const char* question, int always, const char* answers) {
  if (always != 1 && ctx.pass_number != 3) return 1;
  force_output = true;
  logPrintf(kStdout, "%s", question);
  std::vector<std::string> words;
  std::string w;
  // Splits the list at the slashes: "1/2/3" gives three words. An empty word is kept in the
  // numbering but can't be chosen.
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
    // A line matches when it starts with a word, whatever the case, and the first such word wins:
    // with "1/2/3" the input "10" counts as 1. A word that is the beginning of a later one would
    // therefore hide it. Without a match the answers are shown again.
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

// The flag tells consoleSuppressed that this text is a trace, which is how the silent option can
// hide it while the copy file still receives it.
void Interp::vtrace(const char* fmt, va_list ap) {
  output.in_trace = true;
  vlogPrintf(kStdout, fmt, ap);
  output.in_trace = false;
}

void Interp::trace(const char* fmt, ...) {
  if (!ctx.verbose) return;
  va_list ap;
  va_start(ap, fmt);
  vtrace(fmt, ap);
  va_end(ap);
}

}  // namespace scripts

namespace scripts {

// A text shorter than the prefix is read as if it ended in zero characters, so "bac" does not
// match "back", while "backup" does. The loop stops early when both end together.
bool Interp::strPrefixEqualNoCase(const std::string& text, const char* prefix, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char a = i < text.size() ? text[i] : '\0';
    char b = prefix[i];
    if (std::tolower(static_cast<unsigned char>(a)) != std::tolower(static_cast<unsigned char>(b)))
      return false;
    if (!b) break;
  }
  return true;
}

void Interp::printOperationLine(const std::string& text) {
  std::string line;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == ' ' && !line.empty() && line.back() == ' ') continue;
    line += c;
  }
  // The text may be log_last_line itself, as for type 5 below, so the cleaned line is built apart
  // and stored only after the loop. Storing it lets a later change of operation redraw the same
  // line under the new name.
  output.log_last_line = line;
  printProgressText(kStdout, getMessage(1008), output.log_operation.c_str(), output.log_last_line.c_str());
}

// Keeps a small state between calls. Type 9 announces that the next type 2 text is a progress
// line, type 5 renames the operation and redraws its last line, and type 0 starts afresh with a
// plain line. Quiet mode drops the message before any of this, so the copy file does not get it
// either.
void Interp::engineLogCallback(int type, const std::string& text) {
  if (output.quiet) return;
  switch (type) {
    case 0:
      output.log_operation.clear();
      output.log_last_line.clear();
      output.log_next_is_operation = false;
      logPrintf(kStdout, "%s\n", text.c_str());
      break;
    case 2:
      if (output.log_next_is_operation) {
        printOperationLine(text);
        output.log_next_is_operation = false;
      } else if (text.find('\r') != std::string::npos) {
        printOperationLine(text);
      } else {
        logPrintf(kStdout, "%s", text.c_str());
      }
      break;
    case 5:
      output.log_operation = text;
      printOperationLine(output.log_last_line);
      break;
    case 9:
      output.log_next_is_operation = true;
      break;
    default:
      break;
  }
}

// Walks a menu as a state machine: each step reads one answer and sets the next step, and unusable
// input repeats the step. Returns 0 with output.target filled, or -1 when the user leaves or input
// ends. The target is cleared first, so -1 marks a number that was not chosen.
int Interp::promptTargetLocation() {
  output.target = TargetLocation{};
  enum Step { MENU1, MENU2, DISK, KIND, NUMBER, TEXT } step = MENU1;
  int kind = 0;  // 1 primary, 2 logical, 3 partition
  auto number = [](const std::string& line, int& out) {
    for (char c : line)
      if (c < '0' || c > '9') return false;
    // An empty line counts as 0. The mask keeps the result non-negative, apart from the -1 of an
    // unset field: "4294967295" becomes 2147483647.
    out = line.empty() ? 0 : int(strtoul32(line, 10) & 0x7FFFFFFF);
    return true;
  };
  std::string line;
  // Every read that finds no more input cancels: the dialogue cannot go on.
  auto read = [&](uint32_t message) {
    logPrintf(kStdout, "%s", getMessage(message));
    return readConsoleLine(line, 260);
  };
  for (;;) {
    switch (step) {
      case MENU1: {
        int a = askUser(getMessage(1034), 1, "1/2/3");
        if (a == 1) {
          output.target.on_disk = 1;
          step = DISK;
        } else if (a == 2) {
          output.target.on_disk = 0;
          step = MENU2;
        } else {
          return -1;
        }
        break;
      }
      case MENU2: {
        int a = askUser(getMessage(1035), 1, "1/2/3/4");
        if (a == 1) step = TEXT;
        else if (a == 2) step = DISK;
        else if (a == 3) step = MENU1;
        else return -1;
        break;
      }
      case DISK:
        if (!read(1036)) return -1;
        // Going back leads to the first menu, whichever of the two menus came before.
        if (strPrefixEqualNoCase(line, "back", 4)) step = MENU1;
        else if (strPrefixEqualNoCase(line, "exit", 4)) return -1;
        else if (number(line, output.target.disk_number)) step = KIND;
        break;
      case KIND:
        if (!read(1037)) return -1;
        if (strPrefixEqualNoCase(line, "back", 4)) step = DISK;
        else if (strPrefixEqualNoCase(line, "exit", 4)) return -1;
        else if (strPrefixEqualNoCase(line, "primary", 7)) kind = 1, step = NUMBER;
        else if (strPrefixEqualNoCase(line, "logical", 7)) kind = 2, step = NUMBER;
        else if (strPrefixEqualNoCase(line, "partition", 8)) kind = 3, step = NUMBER;
        break;
      case NUMBER: {
        if (!read(kind == 1 ? 1038 : kind == 2 ? 1039 : 1040)) return -1;
        if (strPrefixEqualNoCase(line, "back", 4)) {
          step = KIND;
          break;
        }
        if (strPrefixEqualNoCase(line, "exit", 4)) return -1;
        int n;
        if (!number(line, n)) break;
        // Just one of the three numbers is set and the others become -1, since locationQuestion
        // finds the chosen kind by testing which is not negative.
        output.target.primary_number = kind == 1 ? n : -1;
        output.target.logical_number = kind == 2 ? n : -1;
        output.target.partition_number = kind == 3 ? n : -1;
        return 0;
      }
      case TEXT:
        if (!read(1041)) return -1;
        if (strPrefixEqualNoCase(line, "back", 4)) {
          step = MENU2;
          break;
        }
        if (strPrefixEqualNoCase(line, "exit", 4)) return -1;
        output.target.location_text = line.substr(0, 259);
        return 0;
    }
  }
}

}  // namespace scripts
