// The run driver: loading the script, the three passes, the restart decision and cycle mode.
#include <cerrno>
#include <cstring>

#include "interp.h"
#include "layer.h"
#include "layer_system.h"
#include "lexmod/lexmod.h"

namespace scripts {

namespace {
// Both tables are indexed by BlockKind, so their entries must stay in the enum's order and in step
// with each other. A DO block has no END keyword: its closing entry is WHILE.
const char* const kOpenKeyword[BLOCK_KINDS] = {"FOR", "IF", "ELSE", "SETTINGS", "DO", "XFIND"};
const char* const kCloseKeyword[BLOCK_KINDS] = {"ENDFOR", "ENDIF", "ENDELSE", "ENDSETTINGS",
                                                "WHILE", "ENDXFIND"};
}  // namespace

Interp::~Interp() {
  // scriptExit sets the pointer to null once it has closed the copy, so this closes just a file
  // that is still open, and no file is closed twice.
  if (output.output_file) std::fclose(output.output_file);
}

// Handles a closing keyword. With no block of that kind open, the report names the opening keyword
// first and the stray closing one second, the reverse of checkOpenBlocks. A stray end of a
// SETTINGS block is passed over without a report.
void Interp::blockPop(BlockKind k) {
  if (!run_state.blocks[k].empty()) {
    run_state.blocks[k].pop_back();
    return;
  }
  if (k == BLOCK_SETTINGS) return;
  reportScriptError(err::kBlockMismatch, kOpenKeyword[k], kCloseKeyword[k]);
}

// Runs after pass 1, when the whole script has been read. Reports take their position from
// run_state.line_number, so each check first moves it to the line at fault, and the saved value is
// put back at the end.
void Interp::checkOpenBlocks() {
  int32_t saved = run_state.line_number;
  static const BlockKind order[] = {BLOCK_FOR, BLOCK_DO, BLOCK_XFIND, BLOCK_IF, BLOCK_ELSE,
                                    BLOCK_SETTINGS};
  // A line still on a block stack belongs to an opening keyword that was not closed. Reports come
  // grouped by block kind in this order, not by line.
  for (BlockKind k : order) {
    for (int32_t line : run_state.blocks[k]) {
      run_state.line_number = line;
      reportScriptError(err::kBlockMismatch, kCloseKeyword[k], kOpenKeyword[k]);
    }
  }
  auto at = [&](const NamedUse& u) { run_state.line_number = u.line; };
  // Forward uses are names met before their definition. They are settled before the search for
  // unused labels, because a match adds to the use count; in the other order a label reached just
  // by forward jumps would be reported as unused.
  for (const auto& ref : run_state.labels.forward) {
    if (run_state.labels.first.count(ref.name)) {
      ++run_state.labels.uses[ref.name];
    } else {
      at(ref);
      reportScriptError(err::kLabelUndefined, ref.name.c_str());
    }
  }
  for (const auto& def : run_state.labels.defs)
    if (run_state.labels.uses[def.name] == 0) {
      at(def);
      reportScriptError(err::kLabelUnused, def.name.c_str());
    }
  for (size_t i = 0; i < run_state.labels.defs.size(); ++i) {
    const NamedUse& def = run_state.labels.defs[i];
    size_t first = run_state.labels.first[def.name];
    if (first == i) continue;
    // Each later definition is reported against the first one.
    at(def);
    std::string other = std::to_string(run_state.labels.defs[first].line);
    reportScriptError(err::kLabelTwice, def.name.c_str(), other.c_str());
  }
  // The same two checks for one list of variables. Unlike a label, a variable may be set many
  // times, so there is no report for a second definition, and an unused one is reported at its
  // first definition alone.
  auto vars = [&](NameList& list, uint32_t undefined, uint32_t unused) {
    for (const auto& u : list.forward) {
      if (list.first.count(u.name)) {
        ++list.uses[u.name];
      } else {
        at(u);
        reportScriptError(undefined, u.name.c_str());
      }
    }
    for (size_t i = 0; i < list.defs.size(); ++i) {
      const NamedUse& d = list.defs[i];
      if (list.first[d.name] == i && list.uses[d.name] == 0) {
        at(d);
        reportScriptError(unused, d.name.c_str());
      }
    }
  };
  vars(run_state.numbers, err::kNumVarUndefined, err::kNumVarUnused);
  vars(run_state.strings, err::kStrVarUndefined, err::kStrVarUnused);
  run_state.line_number = saved;
}

// Drops what one pass has gathered: open blocks, names, protected objects, calls and variables.
// The script buffer and the label points of pass 1 stay, since pass 3 still needs them after this
// call. clearBlocks leaves the calls alone, hence the separate clearing of call_stack.
void Interp::freeRunLists() {
  for (auto& b : run_state.blocks) b.clear();
  run_state.labels.clear();
  run_state.numbers.clear();
  run_state.strings.clear();
  if (disks) {
    disks->protected_disks.clear();
    disks->protected_partitions.clear();
  }
  flow.clearBlocks();
  flow.call_stack.clear();
  vars.clear();
}

// Prepares the next script of cycle mode. Without the zeroed stop_count and the renewed no_errors,
// a script that stopped or failed would keep the following one from running its passes.
void Interp::resetRunState() {
  freeRunLists();
  run_state.line_number = 1;
  output.no_errors = true;
  parse.syntax_failed = false;
  parse.eof_error = false;
  parse.fresh_error = false;
  ctx.confirm_off = false;
  run_mode = MODE_RUN;
  output.warning_count = output.reports_shown = 0;
  scanner.resetState();
  exit_status = 0;
  ctx.pass_number = 0;
  ctx.restart_needed = false;
  stop_count = 0;
  output.line_open = output.progress_line_open = false;
  run_state.script_buffer.clear();
  run_state.buffer_pos = 0;
}

// Raising stop_count is what ends the parse loops of runOnce, which test it before each parser
// call. The method may run more than once in a run: an exit inside pass 3 comes here, and runOnce
// calls it again at its end with the stored exit_status.
void Interp::scriptExit(int32_t code) {
  ++stop_count;
  freeRunLists();
  // Just pass 3 ends the engine here; after an exit in an earlier pass, runOnce ends it. A failure
  // is logged but does not change `code`. Clearing engine_running makes a later endEngine return 0
  // without a second engineEnd.
  if (ctx.pass_number == 3 && run_state.engine_running) {
    uint32_t st = svc.layer->engineEnd();
    run_state.engine_running = false;
    if (st != 0)
      logPrintf(kStderr, "%s %s: %s.\n", getMessage(11), getMessage(975), getErrorDescription(st));
  }
  if (output.line_open || output.progress_line_open) svc.console->write(kStdout, "\n");
  output.line_open = output.progress_line_open = false;
  if (output.output_file) {
    // Buffered output may fail as late as the flush or the close, so each step is checked. After a
    // failed write or flush the file is still open for outputCopyFailed; after a failed fclose the
    // stream is gone, and the pointer is therefore already null.
    bool written = std::fputs("\n", output.output_file) >= 0 && std::fflush(output.output_file) == 0;
    if (written) {
      written = std::fclose(output.output_file) == 0;
      output.output_file = nullptr;
    }
    if (!written) outputCopyFailed(errno);
  }
  // What the user asked to be logged and was not is no success.
  if (!output.output_failure.empty() && code == 0) code = 1;
  exit_status = code;
}

// Opens with "a+" to add to an existing file or "w" to empty it. The earlier failure text is
// cleared first, because scriptExit turns a code of 0 into 1 while that text is not empty.
bool Interp::openOutputCopy() {
  output.output_name = ctx.options->output_path;
  output.output_failure.clear();
  output.output_file =
      std::fopen(output.output_name.c_str(), (ctx.options->flags & OPT_APPEND_OUTPUT) ? "a+" : "w");
  if (output.output_file) return true;
  logPrintf(kStderr, "%s%s: %s\n", getMessage(964), output.output_name.c_str(), std::strerror(errno));
  return false;
}

namespace {
// The encoding of a script text this interpreter cannot read, by its byte-order mark or its first
// character; null for one it reads. A UTF-8 mark is taken off.
const char* unreadableEncoding(std::string& text) {
  // The length is passed explicitly because some marks contain zero bytes, which would end a C
  // string early. A text shorter than the mark compares as unequal.
  auto starts = [&text](const char* mark, size_t n) { return text.compare(0, n, mark, n) == 0; };
  if (starts("\xEF\xBB\xBF", 3)) {
    text.erase(0, 3);
    return nullptr;
  }
  // Must be tested before the two-byte marks: FF FE 00 00 also begins with FF FE and would
  // otherwise be named UTF-16.
  if (starts("\xFF\xFE\0\0", 4)) return "UTF-32 (little-endian)";
  if (starts("\0\0\xFE\xFF", 4)) return "UTF-32 (big-endian)";
  if (starts("\xFF\xFE", 2)) return "UTF-16 (little-endian)";
  if (starts("\xFE\xFF", 2)) return "UTF-16 (big-endian)";
  // Without a mark: a first character of plain ASCII stored in two bytes.
  if (text.size() >= 2 && text[0] != 0 && text[1] == 0) return "UTF-16 (little-endian)";
  // For a script that starts with "I", the bytes 49 00 give little-endian on the test above and 00
  // 49 give big-endian here.
  if (text.size() >= 2 && text[0] == 0 && text[1] != 0) return "UTF-16 (big-endian)";
  return nullptr;
}
}  // namespace

// Follows fseek: `whence` 0 counts from the start, 1 from the current position, 2 from the end. A
// target outside the buffer gives -1 and leaves the position alone; the end itself is allowed. At
// position 4, offset -5 with whence 1 gives -1. An unknown `whence` returns 0 and moves nothing.
int Interp::scriptBufferSeek(long offset, int whence) {
  long base;
  if (whence == 0) base = 0;
  else if (whence == 1) base = long(run_state.buffer_pos);
  else if (whence == 2) base = long(run_state.script_buffer.size());
  else return 0;
  long pos = base + offset;
  if (pos < 0 || pos > long(run_state.script_buffer.size())) return -1;
  run_state.buffer_pos = size_t(pos);
  return 0;
}

// Fills the buffer that the passes read. From a file, "A\r\nB" becomes "A\nB\r\n"; a carriage
// return without a newline after it is kept, and text from the command line is copied unchanged.
bool Interp::loadScript(const std::string& text, bool from_file) {
  run_state.script_buffer.clear();
  run_state.script_buffer.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    // Scripts written on Windows: the line ends become plain newlines, as text mode reads them.
    if (from_file && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    run_state.script_buffer += text[i];
  }
  // Ends the last line even when the script has no final newline; the reserve above counts these
  // two characters.
  run_state.script_buffer += "\r\n";
  run_state.buffer_pos = 0;
  return true;
}

// The full rescan from the top. countRewind comes last because at the limit it moves the position
// to the end of the buffer, which the seek to 0 would undo.
void Interp::rewind() {
  scanner.restart();
  scriptBufferSeek(0, 0);
  run_state.line_number = 1;
  ++run_state.rescans;
  countRewind();
}

// Counts both kinds of rewind, and runOnce zeroes the count before each pass. A negative limit
// means none; with a limit of 3 the fourth rewind switches to MODE_STOP and puts the position at
// the end of the script.
void Interp::countRewind() {
  ++run_state.rewinds;
  if (run_state.rewind_limit >= 0 && run_state.rewinds > run_state.rewind_limit) {
    run_mode = MODE_STOP;
    run_state.buffer_pos = run_state.script_buffer.size();
  }
}

// Jumps to a kept scan point instead of reading everything before it again. An offset without a
// point, such as the SIZE_MAX that keepPoint returns, or rescan_rewinds being set, leads to the
// full rescan. Either way the rewind is counted once.
void Interp::rewindTo(size_t at) {
  auto it = run_state.rescan_rewinds ? run_state.scan_points.end() : run_state.scan_points.find(at);
  if (it == run_state.scan_points.end()) return rewind();
  scanner.resume(it->second);
  // A search from the top announces every loop head it passes on the way.
  if (run_mode == MODE_SEEK_DO && ctx.verbose)
    for (int64_t i = 0; i < it->second.do_heads; ++i) trace("* Beginning new iteration of while cycle.\n");
  if (run_mode == MODE_SEEK_XFIND && ctx.verbose)
    for (int64_t i = 0; i < it->second.xfind_heads; ++i) trace("* Beginning new iteration of xfind.\n");
  if (run_mode == MODE_SEEK_FOR && ctx.verbose)
    for (char kind : scanner.for_heads)
      trace("* Beginning new iteration of cycle for %s", kind == '1' ? "disks.\n" : "partitions.\n");
  countRewind();
}

// Stores a point for rewindTo and returns its offset. With token_index 40 and tokens_since 2 the
// scanner must have returned exactly 42 tokens; at 43 a lookahead has been read, and SIZE_MAX
// makes the later rewind scan from the top. A point already stored at the same offset stays.
size_t Interp::keepPoint(const ScanPoint& p, uint64_t tokens_since) {
  // A lookahead read after the target token would make the point stand in front of another one.
  if (!scanner.keep_points || scanner.tokens_returned != p.token_index + tokens_since) return SIZE_MAX;
  run_state.scan_points.try_emplace(p.pos, p);
  return p.pos;
}

// Replaces the points of the previous pass with those of the labels pass 1 found, so that a jump
// to a label further down also has a point to resume at.
void Interp::startExecutingPass() {
  run_state.scan_points.clear();
  run_state.label_points.clear();
  for (const auto& [name, point] : run_state.script_labels) {
    run_state.scan_points.try_emplace(point.pos, point);
    run_state.label_points.emplace(name, point.pos);
  }
  scanner.keep_points = true;
}

// On failure this has already logged the reason and called scriptExit, so callers just return the
// status.
uint32_t Interp::startEngine(uint32_t flags) {
  uint32_t st = svc.layer->engineStart(flags);
  if (st != 0) {
    run_state.engine_running = false;
    logPrintf(kStderr, "%s %s: %s.\n", getMessage(10), getMessage(975), getErrorDescription(st));
    // The engine's reason: a sentence of its own, or the name of the command that failed.
    std::string why = svc.layer->takeEngineReason();
    // A reason without ": " is taken as a command name: "mkfs" prints "mkfs failed", while "mkfs:
    // no space" prints as it stands.
    if (!why.empty()) logPrintf(kStderr, why.find(": ") == std::string::npos ? "%s failed\n" : "%s\n", why.c_str());
    scriptExit(int32_t(st));
    return st;
  }
  run_state.engine_running = true;
  return 0;
}

// Does nothing when the engine is not running, so it may follow a scriptExit that has ended it.
uint32_t Interp::endEngine() {
  if (!run_state.engine_running) return 0;
  uint32_t st = svc.layer->engineEnd();
  // Cleared before the scriptExit below, which in pass 3 would otherwise call engineEnd a second
  // time.
  run_state.engine_running = false;
  if (st != 0) {
    logPrintf(kStderr, "%s %s: %s.\n", getMessage(11), getMessage(975), getErrorDescription(st));
    scriptExit(int32_t(st));
  }
  return st;
}

void Interp::printUsage() {
  static const char* const lines[] = {
      "Usage: %s [parameters]\n",
      "Parameters:\n",
      "<input file>\t\t-\tSpecifies input file. (Default: kwi.in).\n",
      "-h, --help\t\t-\tShows this screen and exits.\n",
      "-v, --version\t\t-\tShows version number and exits.\n",
      "-g, --graph\t\t-\tSpecifies to run scripts in graphical mode.\n",
      "-s, --silent\t\t-\tSilent output (Without any warnings).\n",
      "-x, --expert\t\t-\tExpert mode (use with caution).\n",
      "-n, --nochs\t\t-\tDon't use CHS geometry.\n",
      "-e, --ebios\t\t-\tUse EBIOS.\n",
      "-p:<parameter>=<value>\t-\tSpecifies parameter (decimal) for script.\n",
      "-s:<parameter>=\"<value>\"\t-\tSpecifies string parameter for script (-s alone is --silent).\n",
      "-Wno\t\t\t-\tDisables all warnings.\n",
      "-errnum <number>\t-\tSpecifies number of errors will be displayed.\n",
      "-o <output file>\t-\tSpecifies output file. (Default: kwi.out).\n",
      "\t\t\t\tTo turn off writing output file, use: -o none\n",
      "--verbose\t\t-\tVerbose (exteneded) output.\n",
      "--input \"<script>\"\t-\tSpecifies script from command line.\n",
      "--orve\t\t\t-\tEnable CD/DVD burn emulator.\n",
      "--dontchecklocks\t-\tDisable check for locked partitions.\n",
      "--applywithreboot\t-\tReboot and perform script in moravex mode.\n",
      "--forcereboot\t\t-\tForced reboot (use with caution).\n",
      "--rebootonconfirm\t-\tReboot only on confirmation.\n",
      "--multiple\t\t-\tEnable multiple stub instances.\n",
      "--cutprogress\t\t-\tOutput progress info in reduced format.\n",
  };
  // The disk engine of this program is configured by a file of its own.
  static const char* const engine[] = {
      "\nDisk engine: the file that QUORL_CONFIG names, one line each (# starts a comment):\n",
      "disk <path> [<name>]\t-\tAn image file is the next disk (0, 1, ...), Linux name hda, hdb, ...\n",
      "device <path> [<name>]\t-\tThe same for a block device.\n",
      "optical <path> [<n>]\t-\tAn image file is an optical drive (read only), drive number n.\n",
      "optical-device <path> [<n>]\t-\tThe same for a block device.\n",
      "recorder <drive> [<n>]\t-\tRecorder <drive> (1, 2, ...) of the optical library is drive n: archives are recorded on its disc.\n",
      "settings <path>\t\t-\tWhere the engine keeps its settings.\n",
      "database <path>\t\t-\tThe archive database (where stored archives lie, BASE UPDATE).\n",
      "journal <path>\t\t-\tEvery call into the engine is appended there (JSON lines).\n",
      "renumber\t\t-\tNew ids for every object at each batch (tests).\n",
      "stamp <n>\t\t-\tThe interface stamp the engine answers (tests).\n",
      "fault <command|init|done> <occurrence> <status>\t-\tThat call answers the status (tests).\n",
      "Without QUORL_CONFIG the engine has no disks. Two image files as disks 0 and 1:\n",
      "\tdisk /srv/images/a.img\n\tdisk /srv/images/b.img\n",
  };
  // The program's name, not the path it was started by.
  const std::string& path = ctx.options->program_path;
  const size_t slash = path.find_last_of("\\/");
  // The first line alone is a format with an argument and is printed apart; the loops pass the
  // others through "%s" as plain text.
  logPrintf(kStdout, lines[0], (slash == std::string::npos ? path : path.substr(slash + 1)).c_str());
  for (size_t i = 1; i < sizeof lines / sizeof lines[0]; ++i) logPrintf(kStdout, "%s", lines[i]);
  for (const char* line : engine) logPrintf(kStdout, "%s", line);
}

// One script from loading to the end of pass 3. Returns the run status; `done` tells the caller
// (outside cycle mode) to return it at once.
uint32_t Interp::runOnce(bool cycle, const std::string& stop_marker, bool& leave_cycle) {
  leave_cycle = false;
  if (cycle) {
    resetRunState();
    bool announced = false;
    // Each round looks for the script, then for the follow-up file, then for the stop marker, so a
    // script already waiting is run before a stop is obeyed.
    for (;;) {
      if (svc.files->exists(script_path)) {
        svc.clock->sleepSeconds(1);
        break;
      }
      if (!announced) {
        logProgressLine(true, kStdout, "%s", getMessage(356));
        announced = true;
      }
      if (!ctx.options->post_config_path.empty() && svc.files->exists(ctx.options->post_config_path)) {
        // The renamed file is picked up as the script when `continue` returns to the top of the
        // loop.
        svc.files->rename(ctx.options->post_config_path, script_path);
        continue;
      }
      if (svc.files->exists(stop_marker)) {
        // The marker is used up here; left in place, it would also end the next cycle run.
        svc.files->remove(stop_marker);
        leave_cycle = true;
        return 0;
      }
      svc.clock->sleepSeconds(1);
    }
  }

  // Read the script.
  std::string text;
  bool from_file = !ctx.options->has_script_text;
  if (ctx.options->has_script_text) {
    text = ctx.options->script_text;
  } else {
    std::string why;
    const char* encoding = nullptr;
    if (!svc.files->readAll(script_path, text, why)) {
      logPrintf(kStderr, "%s%s: %s\n", getMessage(964), script_path.c_str(), why.c_str());
    } else if ((encoding = unreadableEncoding(text)) != nullptr) {
      logPrintf(kStderr, "%s%s: the script is %s text; save it as UTF-8\n", getMessage(964), script_path.c_str(),
                encoding);
    }
    if (!why.empty() || encoding) {
      if (!cycle) {
        scriptExit(1);
        return 1;
      }
      return 0;
    }
  }
  loadScript(text, from_file);

  // Output copy: a run whose log cannot be written does not start; in cycle mode the scripts that
  // come go on without it, as the program keeps waiting for them.
  if (ctx.options->output_path != "none" && !openOutputCopy() && !cycle) {
    scriptExit(1);
    return 1;
  }

  // Pass 1.
  ctx.pass_number = 1;
  // Outside cycle mode resetRunState has not run, so the state pass 1 depends on is set here as
  // well.
  parse.syntax_failed = parse.eof_error = parse.fresh_error = false;
  ctx.confirm_off = false;
  run_mode = MODE_RUN;
  run_state.line_number = 1;
  scanner.resetState();
  // Pass 1 reads the whole script once: the points of its labels serve the jumps of passes 2 and 3
  // to labels those passes have not read yet.
  scanner.keep_points = true;
  run_state.script_labels.clear();
  run_state.rewinds = 0;
  // The checking parser is called again until the buffer is used up, so reading can go on when one
  // call returns before the end.
  while (!run_state.atEndOfScript() && stop_count == 0) {
    check_parse(*this);
    parseFinished();
  }
  run_state.script_for_heads = scanner.for_heads;
  scanner.keep_points = false;
  // A pass that was stopped early has not seen the rest of the script, and its open blocks and
  // unmatched names would give false reports.
  if (stop_count == 0) checkOpenBlocks();
  if (parse.syntax_failed && output.no_errors && parse.eof_error) {
    // Nothing explained the error at the end of the script: it lies in the statement the last line
    // leaves unfinished.
    int32_t saved = run_state.line_number;
    run_state.line_number = scanner.last_token_line;
    reportScriptError(err::kEndInsideStatement);
    run_state.line_number = saved;
  }

  // A syntax error stops the run even when its report was not shown (-errnum).
  if (!output.no_errors || parse.syntax_failed) {
    if (!cycle) {
      // A script refused by its errors never reads as a successful run.
      int32_t st = exit_status != 0 ? exit_status : 1;
      scriptExit(st);
      return uint32_t(st);
    }
    // In cycle mode a refused script is removed; otherwise the wait loop would find it and refuse
    // it again.
    if (svc.files->exists(script_path)) svc.files->remove(script_path);
    return 0;
  }
  bool skip = false;
  if (output.warning_count > 0) {
    // Answer 2 gives the script up. A cycle run sets `skip` instead of returning, so passes 2 and
    // 3 are passed over but the script file is still removed at the end.
    if (askUser(getMessage(1030), 1, getMessage(1031)) == 2) {
      if (!cycle) {
        scriptExit(exit_status);
        return uint32_t(exit_status);
      }
      skip = true;
    }
  }

  // In cycle mode run() has already started the engine, once for all scripts.
  if (!cycle) {
    if (uint32_t st = startEngine(run_state.engine_flags)) return st;
  }

  // Pass 2.
  if (!skip) {
    run_state.line_number = 1;
    scanner.resetState();
    scriptBufferSeek(0, 0);
    ctx.pass_number = 2;
    ctx.confirm_off = false;
    run_mode = MODE_RUN;
    run_state.rewinds = 0;
    startExecutingPass();
    while (!run_state.atEndOfScript() && stop_count == 0) exec_parse(*this);
  }

  // Restart decision.
  if (ctx.options->flags & OPT_DONT_CHECK_LOCKS) ctx.restart_needed = false;
  // OPT_DONT_CHECK_LOCKS has just cleared restart_needed, but OPT_APPLY_WITH_REBOOT still leads
  // into this branch by itself.
  if (!skip && stop_count == 0 && (ctx.restart_needed || (ctx.options->flags & OPT_APPLY_WITH_REBOOT))) {
    if ((ctx.options->flags & OPT_ALTERNATE) && registryReadScriptsValue(*svc.registry, script_path)) return 0;
    // Answer 1 restarts, 3 ends the script without pass 3, and other values go on without a
    // restart. With confirmations off there is no question and 1 stands, unless
    // OPT_REBOOT_ON_CONFIRM demands one: then a single run returns kStatusRestart and a cycle run
    // skips pass 3.
    int answer = 1;
    if (!ctx.confirm_off) {
      answer = askUser(getMessage(1007), 1, getMessage(1032));
    } else if (ctx.options->flags & OPT_REBOOT_ON_CONFIRM) {
      if (!cycle) {
        logPrintf(kStderr, "%s\n", getErrorDescription(kStatusRestart));
        scriptExit(1);
        return kStatusRestart;
      }
      skip = true;
      answer = 0;
    }
    if (answer == 3) {
      endEngine();
      scriptExit(0);
      return uint32_t(exit_status);
    }
    if (answer == 1) {
      std::string folder;
      bool found = svc.restart->findBootProgramFolder(folder);
      if (!found) logPrintf(kStderr, "%s\n", getMessage(1064));
      // The engine is ended before the restart is prepared; just a cycle run that found no boot
      // program folder leaves it running.
      if (!(cycle && !found)) {
        if (uint32_t st = endEngine()) return st;
        scriptExit(-1);
      }
      svc.restart->deleteBootDriverService();
      // Asked for before anything is installed, so a refusal leaves no prepared run behind.
      if (!svc.restart->enableShutdownPrivilege()) {
        scriptExit(1);
        return kStatusRestart;
      }
      // The steps depend on each other from left to right: the folder, the installed run, then the
      // driver service. If one fails, the service is deleted again below and no restart takes
      // place.
      if (found && svc.restart->installPrebootRun(folder, *ctx.options) &&
          svc.restart->createBootDriverService(folder)) {
        svc.restart->restartSystem((ctx.options->flags & OPT_FORCE_REBOOT) != 0);
        scriptExit(-1);
        return kStatusRestart;
      }
      logPrintf(kStderr, "%s\n", getMessage(1065));
      svc.restart->deleteBootDriverService();
      if (!cycle) {
        scriptExit(1);
        return kStatusRestart;
      }
      skip = true;
    }
  }

  if (stop_count == 0 || cycle) {
    freeRunLists();
    if (!cycle || !skip) {
      // Pass 3 has an engine start of its own, told from the first by the added bit 2: engine
      // flags of 12 become 14. The lists were freed just before, so no variable of pass 2 carries
      // over.
      if (uint32_t st = startEngine(run_state.engine_flags | 2)) return st;
    }
  }

  // Pass 3.
  run_state.line_number = 1;
  scanner.resetState();
  scriptBufferSeek(0, 0);
  ctx.confirm_off = false;
  run_mode = MODE_RUN;
  run_state.rewinds = 0;
  if (!skip && stop_count == 0) {
    // Set just when the pass really runs, since scriptExit takes the number 3 as its sign to end
    // the engine.
    ctx.pass_number = 3;
    startExecutingPass();
    while (!run_state.atEndOfScript() && stop_count == 0) exec_parse(*this);
  }
  run_state.script_buffer.clear();
  run_state.buffer_pos = 0;

  if (!cycle) {
    if (uint32_t st = endEngine()) return st;
    scriptExit(exit_status);
    return uint32_t(exit_status);
  }
  // The finished script is removed so that the next round of the wait loop does not run it again.
  if (svc.files->exists(script_path)) {
    svc.clock->sleepSeconds(1);
    svc.files->remove(script_path);
    svc.clock->sleepSeconds(1);
  }
  return 0;
}

// The options are kept by pointer, so they must outlive the run; cycle mode may also rewrite
// post_config_path in them.
uint32_t Interp::run(ScriptOptions* o) {
  if (!o) return kStatusInvalidArgument;
  ctx.options = o;
  script_path = o->input_path;
  output.warnings_on = true;
  run_state.cycle_mode = (o->flags & OPT_CYCLE_WORK) != 0;
  run_state.engine_flags = 0;
  if (o->flags & OPT_NO_CHS) run_state.engine_flags |= 8;
  if (o->flags & OPT_EBIOS) run_state.engine_flags |= 4;
  if (o->flags & OPT_BURN_EMULATOR) run_state.engine_flags |= 0x10;
  if (o->flags & OPT_ERROR_LIMIT) output.error_limit = o->error_limit;
  if (o->flags & OPT_NO_WARNINGS) output.warnings_on = false;
  ctx.verbose = (o->flags & OPT_VERBOSE) != 0;
  output.quiet = (o->flags & OPT_SILENT) != 0;
  ctx.expert = (o->flags & OPT_EXPERT) != 0;

  if (o->flags & OPT_HELP) {
    printUsage();
    return 0;
  }
  if (o->flags & OPT_VERSION) {
    logPrintf(kStdout, getMessage(9), svc.layer->formatEngineVersion().c_str());
    return 0;
  }
  if ((o->flags & OPT_DAILY) && svc.layer->dailyCheckLastRun(script_path, o->daily_days)) return 0;

  if (!run_state.cycle_mode) {
    bool leave = false;
    return runOnce(false, std::string(), leave);
  }

  if (uint32_t st = startEngine(run_state.engine_flags)) return st;
  std::string folder;
  size_t cut = script_path.find_last_of("\\/");
  if (cut != std::string::npos) folder = script_path.substr(0, cut);
  // "/srv/jobs/kwi.in" gives "/srv/jobs/exit.kwl"; a script path without a folder gives "exit.kwl"
  // in the current directory.
  std::string stop_marker = folder.empty() ? "exit.kwl" : folder + "/exit.kwl";
  // A bare file name is placed in the script's folder, while a path with a separator stays as
  // given.
  if (!o->post_config_path.empty() && o->post_config_path.find_first_of("\\/") == std::string::npos &&
      !folder.empty())
    o->post_config_path = folder + "/" + o->post_config_path;
  for (;;) {
    bool leave = false;
    // The status is dropped: a failed script does not end the cycle, the stop marker does.
    runOnce(true, stop_marker, leave);
    if (leave) break;
  }
  if (svc.files->exists(script_path)) svc.files->remove(script_path);
  if (uint32_t st = endEngine()) return st;
  scriptExit(exit_status);
  return uint32_t(exit_status);
}

}  // namespace scripts
