// Statement actions of the executing parser: flow control, expressions, variables, console.
#include <cinttypes>
#include <climits>
#include <cstring>
#include <strings.h>

#include "interp.h"
#include "layer.h"
#include "base/conv.h"
#include "lexmod/lexmod.h"

namespace scripts {

namespace {
// Carries out the statements and expressions of a script as the parser meets them. As a rule an
// action asks skipState() first and, unless that gives 0, does nothing or returns 0 or an empty
// text. Jumps and loops set a search mode, rewind the script through rewindFor() and let
// statements be skipped until the sought label or head sets MODE_RUN again; the stacks in flow
// remember where to go. Console output of the script, questions to the user and the exit status
// wait for pass 3, while the earlier passes walk through the same actions. String results are heap
// objects handed to the caller.
unsigned long U(int32_t v) { return static_cast<unsigned long>(static_cast<uint32_t>(v)); }
const char* truth(bool b) { return b ? "\"TRUE\".\n" : "\"FALSE\".\n"; }
}  // namespace

// Other messages are returned as they are, so "syntax error" remains the exact text that
// parserError() compares with.
const char* parserText(const char* msgid) {
  if (std::strcmp(msgid, "memory exhausted") == 0) return "parser stack overflow";
  return msgid;
}

// Gives 0 when the current statement is to run, otherwise the reason for skipping it. Looking at
// the innermost IF alone is enough, because beginIf() marks both parts of an IF inside a skipped
// part as not running.
int Interp::skipState() const {
  if (run_mode == MODE_SEEK_LABEL || (run_mode >= MODE_SYNTAX_ONLY && run_mode <= MODE_SKIP_LOOP))
    return run_mode;
  if (!flow.if_stack.empty()) {
    const IfFrame& f = flow.if_stack.back();
    if (f.part == 1 && !f.then_runs) return MODE_SKIP_THEN;
    if (f.part == 2 && !f.else_runs) return MODE_SKIP_ELSE;
  }
  return run_mode;
}

void Interp::notImplemented(const char* feature) {
  if (skipState() != 0) return;
  logPrintf(kStderr, "Now this feature is not implemented: %s\n", feature);
}

// The expression gets 0 in either case; the message appears only if the statement would really
// run.
int32_t Interp::layerValue(const char* feature) {
  if (skipState() != 0) return 0;
  notImplemented(feature);
  return 0;
}

// Ends the run after a broken internal rule. It does return, so callers must leave at once, as the
// ones here do.
void Interp::internalError(int line) {
  reportInternalError("semantic", line);
  scriptExit(1);
  run_mode = MODE_STOP;
}

// In pass 1 a syntax error is only noted here, since a grammar alternative may still report it
// more exactly. The note is printed when the next syntax error arrives or when parseFinished()
// finds it still pending.
void Interp::parserError(const char* msg) {
  if (std::strcmp(msg, "syntax error") != 0) {
    logPrintf(kStderr, getMessage(974), msg);
    if (ctx.pass_number == 1) parse.syntax_failed = true;  // a script too deep to parse does not run
    return;
  }
  if (ctx.pass_number != 1) return;  // the executing parser abandons the parse silently
  parse.syntax_failed = true;
  if (scanner.at_eof) {
    // The open blocks are reported at the end; alternatives may still report this one.
    parse.eof_error = true;
  }
  if (parse.fresh_error) {
    // The previous error found no alternative that reports it: report it plainly.
    int32_t saved = run_state.line_number;
    run_state.line_number = parse.error_line;
    reportScriptError(err::kNoStatement, parse.error_token.c_str());
    run_state.line_number = saved;
  }
  parse.fresh_error = true;
  // Token and line are copied because the scanner will have moved on by the time the error is
  // printed.
  parse.error_token = scanner.token_text;
  parse.error_line = errorLine();
}

void Interp::parseStarted() {
  output.secret_depth = 0;
  // A flag left over from an abandoned parse would make the first rewind of this one stop with an
  // internal error.
  parse.lookahead_pending = false;
  if (ctx.verbose) printGlobalParameters(ctx.pass_number);
}

// Prints the last pending syntax error, for which no later error came to do it. One at the end of
// the script is dropped, since the open blocks are reported instead.
void Interp::parseFinished() {
  if (!parse.fresh_error) return;
  parse.fresh_error = false;
  if (scanner.at_eof && parse.eof_error) return;
  int32_t saved = run_state.line_number;
  run_state.line_number = parse.error_line;
  reportScriptError(err::kNoStatement, parse.error_token.c_str());
  run_state.line_number = saved;
}

// Pass 1 shows the version and the parameters given, pass 2 the partition list, and pass 3 only
// the common closing line; printPassSummary() lists the partitions again after pass 3.
void Interp::printGlobalParameters(int pass) {
  output.in_trace = true;
  if (pass == 1) {
    logPrintf(kStdout, "* ");
    logPrintf(kStdout, getMessage(9), svc.layer->formatEngineVersion().c_str());
    if (!ctx.options->int_params.empty()) {
      logPrintf(kStdout, "* Global parameters:\n");
      for (const auto& p : ctx.options->int_params)
        logPrintf(kStdout, "\t* \"%s\" = %lu(%lx).\n", p.name.c_str(), (unsigned long)p.value,
                  (unsigned long)p.value);
    }
    if (!ctx.options->string_params.empty()) {
      logPrintf(kStdout, "* Global string parameters:\n");
      for (const auto& p : ctx.options->string_params)
        logPrintf(kStdout, "\t* \"%s\" = \"%s\".\n", p.name.c_str(), p.value.c_str());
    }
  } else if (pass == 2) {
    svc.layer->printPartitionList(-1, -1, 1, 0);
  }
  logPrintf(kStdout, getMessage(1003), pass);
  output.in_trace = false;
}

void Interp::printPassSummary(int pass) {
  output.in_trace = true;
  logPrintf(kStdout, getMessage(1004), pass);
  if (pass == 3) svc.layer->printPartitionList(-1, -1, 1, 0);
  output.in_trace = false;
}

// Each operation must add exactly one entry, success included, because errorCode() counts back
// from the end of this list. The partition selection is used up by the operation and cleared.
void Interp::recordResult(uint32_t status, bool engine_status) {
  vars.operation_results.push_back(status);
  if (disks) disks->sel.selected_partitions.clear();
  if (engine_status) reportFailedOperation(status);
}

// The operative run says which operation failed and why, whether or not the script asks ERRORCODE:
// "<script>:<line>:error: <engine command> failed: <status text> (<engine's reason>)".
void Interp::reportFailedOperation(uint32_t status) {
  // Fetched ahead of the early return, so the failure is collected on every call, even in passes
  // that print nothing. It is used only if its status equals the one being recorded.
  DiskLayer::EngineFailure f = disks ? disks->takeEngineFailure() : DiskLayer::EngineFailure{};
  if (ctx.pass_number != 3 || status == 0 || status == quorl::kApplied) return;
  int32_t line = stmtLine();
  std::string what = "the statement", detail;
  if (f.status == status && !f.reason.empty()) {
    // The reason is split at its first colon and space: "Format: no room" gives "Format" as the
    // command and " (no room)" as the detail. Without a colon the whole reason becomes the command
    // and the detail stays empty.
    size_t colon = f.reason.find(": ");
    what = f.reason.substr(0, colon);
    if (colon != std::string::npos) detail = " (" + f.reason.substr(colon + 2) + ")";
  }
  logPrintf(kStderr, "%s:%d:%s: %s failed: %s%s\n", script_path.c_str(), line, getMessage(960), what.c_str(),
            getErrorDescription(status), detail.c_str());
}

// The batches planned on one that failed are gone: the console says which statements they held.
void Interp::reportDroppedBatches(const std::vector<int32_t>& lines) {
  if (lines.empty()) return;
  std::string list;
  for (size_t i = 0; i < lines.size(); ++i)
    if (i == 0 || lines[i] != lines[i - 1]) list += (list.empty() ? "" : ", ") + std::to_string(lines[i]);
  bool one = lines.size() == 1;
  logPrintf(kStderr, "%s:%d:%s: %s queued at %s %s %s dropped, not carried out: planned on the batch that failed\n",
            script_path.c_str(), stmtLine(), getMessage(960), one ? "the operation" : "the operations",
            list.find(',') == std::string::npos ? "line" : "lines", list.c_str(), one ? "was" : "were");
}

// Common way back for GOTO, CALL, ENDCALL and the loops. The mode tells the actions what to look
// for while the script is read again; at is the kept point to resume from, with SIZE_MAX from
// labelPoint() when a label has none.
void Interp::rewindFor(int32_t mode, bool trace_scan, size_t at) {
  if (parse.lookahead_pending) {
    // The token already read would be lost or replayed at the wrong place.
    internalError(__LINE__);
    return;
  }
  run_mode = mode;
  rewindTo(at);
  if (trace_scan) trace("* Scanning file from start.\n");
}

// ------------------------------------------------------------------ flow control

void Interp::reachLabel(const std::string& label) {
  // The first definition is the one a search from the top finds: later ones never replace it.
  if (scanner.keep_points && !run_state.label_points.count(label))
    run_state.label_points.emplace(label, keepPoint(scanner.last_ident, 2));
  // After the first match the mode is MODE_RUN, so a later definition of the same name has no
  // effect. The point above is kept even for a label in a skipped part.
  if (skipState() == MODE_SEEK_LABEL && label == flow.sought_label) run_mode = MODE_RUN;
}

// The open blocks and searches are given up before the rewind, because the label may lie outside
// them. If the label was already met in this pass, its kept point shortens the search.
void Interp::gotoLabel(const std::string& label) {
  if (skipState() != 0) return;
  trace("* Going to label \"%s\".\n", label.c_str());
  flow.clearBlocks();
  freeXfindSearches();
  flow.sought_label = label;
  rewindFor(MODE_SEEK_LABEL, true, run_state.labelPoint(label));
}

void Interp::callSubroutine(const std::string& label) {
  int s = skipState();
  LoopPosition here{run_state.line_number, scanner.call_count_on_line};
  if (s == 0) {
    // The check comes before the push, so the stack holds at most kMaxCallDepth entries and the
    // next call is refused.
    if (flow.call_stack.size() >= run_state.kMaxCallDepth) {
      // Endless recursion would grow the return stack until memory is gone.
      logPrintf(kStderr, "%s:%d:%s: CALL \"%s\": subroutine calls nested deeper than %zu\n", script_path.c_str(),
                run_state.line_number, getMessage(960), label.c_str(), run_state.kMaxCallDepth);
      output.no_errors = false;
      scriptExit(1);
      run_mode = MODE_STOP;
      // Nothing more is read: the blocks this CALL sits in were freed with the run lists, and their
      // closing keywords would be reported as unmatched.
      run_state.buffer_pos = run_state.script_buffer.size();
      return;
    }
    trace("* Calling subroutine \"%s\".\n", label.c_str());
    here.at = keepPoint(scanner.last_call, 2);
    // Unlike gotoLabel(), this leaves the caller's open blocks in place, since the return lands
    // inside them again.
    flow.call_stack.push_back(here);
    flow.sought_label = label;
    rewindFor(MODE_SEEK_LABEL, true, run_state.labelPoint(label));
  } else if (s == MODE_SEEK_RETURN) {
    if (flow.call_stack.empty()) {
      reportInternalError("semantic", __LINE__);
      return;
    }
    // While returning, each CALL passed is compared with the newest entry. On the matching one the
    // entry is removed and running resumes behind it, so the call is not made a second time.
    if (flow.call_stack.back() == here) {
      flow.call_stack.pop_back();
      run_mode = MODE_RUN;
    }
  }
}

// Without a call in progress, ENDCALL does nothing and the script runs on. The entry stays on the
// stack here, because callSubroutine() needs it to recognise the CALL.
void Interp::endCall() {
  if (skipState() != 0) return;
  trace("* Analyzing ENDCALL lexem.\n");
  if (flow.call_stack.empty()) return;
  rewindFor(MODE_SEEK_RETURN, true, flow.call_stack.back().at);
}

// A frame is pushed even within a skipped part, so that its ENDIF and ENDELSE find their own
// frame. During label and loop searches nothing is pushed, and endIf() and endElse() use the same
// test to stay in balance.
void Interp::beginIf(int32_t cond) {
  int s = skipState();
  if (s != 0 && s != MODE_SKIP_THEN && s != MODE_SKIP_ELSE) return;
  trace("* Beginning IF operator with clause: %s", truth(cond != 0));
  bool enclosing_skips = s != 0;
  // An IF with a true clause inside a skipped part gets false for both parts. Outside one, exactly
  // one part runs: a clause of 5 gives then_runs true and else_runs false.
  flow.if_stack.push_back(IfFrame{!enclosing_skips && cond != 0, !enclosing_skips && cond == 0, 1});
}

void Interp::endIf() {
  int s = skipState();
  if (s != 0 && s != MODE_SKIP_THEN && s != MODE_SKIP_ELSE) return;
  trace("* Ending of IF operator.\n");
  if (flow.if_stack.empty()) return internalError(__LINE__);
  // The frame is not finished yet: from here skipState() looks at else_runs, until endElse()
  // removes it.
  flow.if_stack.back().part = 2;
}

void Interp::endElse() {
  int s = skipState();
  if (s != 0 && s != MODE_SKIP_THEN && s != MODE_SKIP_ELSE) return;
  trace("* Working with ENDELSE lexem.\n");
  if (flow.if_stack.empty()) return internalError(__LINE__);
  flow.if_stack.pop_back();
}

// Handles a DO head both on entering the loop and on coming back from WHILE. The ordinal on the
// line is used rather than the open count, which would be the same for two loops in a row.
void Interp::beginWhileIteration() {
  int s = skipState();
  if (s != 0 && s != MODE_SEEK_DO) return;
  trace("* Beginning new iteration of while cycle.\n");
  LoopPosition here{run_state.line_number, scanner.do_ordinal_on_line};
  if (s == MODE_SEEK_DO) {
    if (flow.do_stack.empty()) return internalError(__LINE__);
    // Other DO heads met during the search are passed over; only the innermost open loop is being
    // repeated. Its frame is already on the stack, so none is added.
    if (flow.do_stack.back() == here) run_mode = MODE_RUN;
    return;
  }
  here.at = keepPoint(scanner.last_do, 1);
  flow.do_stack.push_back(here);
}

void Interp::whileClause(int32_t cond) {
  if (skipState() != 0) return;
  trace("* Working with \"WHILE\" lexem. Clause is: %s", truth(cond != 0));
  if (cond) {
    // The frame stays on the stack for the next round, and beginWhileIteration() finds it there.
    // It is removed only when the clause is false.
    rewindFor(MODE_SEEK_DO, false, flow.do_stack.empty() ? SIZE_MAX : flow.do_stack.back().at);
    return;
  }
  if (flow.do_stack.empty()) return internalError(__LINE__);
  flow.do_stack.pop_back();
}

// Kind 1 loops over disks, any other kind over partitions. The first visit starts the loop and
// pushes a frame; a visit during MODE_SEEK_FOR only recognises the head, because
// endCycleIteration() has already moved the selection on.
void Interp::beginForIteration(int kind) {
  int st = skipState();
  if (!disks) {
    if (st != 0) return;
    trace("* Beginning new iteration of cycle for %s", kind == 1 ? "disks.\n" : "partitions.\n");
    notImplemented("FOR ALL");
    run_mode = MODE_SKIP_LOOP;
    // The scanner has counted this FOR already, so the depth includes it. The body is skipped
    // until the ENDFOR that brings the depth one below this value.
    flow.skip_loop_depth = scanner.loop_depth;
    return;
  }
  // A search from the top passes this head in MODE_SEEK_FOR and announces it: a resumed one
  // replays the announcements of the heads before its point.
  if (scanner.keep_points) scanner.for_heads += kind == 1 ? '1' : '2';
  if (st != 0 && st != MODE_SEEK_FOR) return;
  trace("* Beginning new iteration of cycle for %s", kind == 1 ? "disks.\n" : "partitions.\n");
  LoopPosition here{run_state.line_number, scanner.for_ordinal_on_line};
  if (st == MODE_SEEK_FOR) {
    if (flow.for_stack.empty()) return internalError(__LINE__);
    // Line, ordinal and kind must all agree with the innermost frame before the body runs again.
    if (flow.for_stack.back().pos == here && flow.for_stack.back().kind == kind) run_mode = MODE_RUN;
    return;
  }
  here.at = keepPoint(scanner.last_for, 3);
  ForFrame f{here, kind};
  Selection& s = disks->sel;
  // The layer gets the frame's tag along with the present selection. endCycleIteration() looks up
  // that tag when the loop is over, so the frame is pushed only after this call.
  if (kind == 1) s.current_disk = disks->forLoopStartDisks(f.disk_tag, s.current_disk);
  else s.current_partition = disks->forLoopStartPartitions(f.partition_tag, s.current_disk, s.current_partition);
  flow.for_stack.push_back(f);
}

void Interp::endCycleIteration() {
  // The scanner lowers the depth before this action runs. With a skipped FOR at depth 1, an inner
  // ENDFOR goes from 2 to 1 and is ignored, while its own goes to 0, which equals 1 - 1, and ends
  // the skipping.
  if (run_mode == MODE_SKIP_LOOP && flow.skip_loop_depth >= 0 &&
      scanner.loop_depth == flow.skip_loop_depth - 1) {
    run_mode = MODE_RUN;
    flow.skip_loop_depth = -1;
    return;
  }
  if (skipState() != 0) return;
  trace("* Ending current iteration of cycle.\n");
  if (flow.for_stack.empty()) return internalError(__LINE__);
  if (!disks) return;
  ForFrame& f = flow.for_stack.back();
  Selection& s = disks->sel;
  bool ended;
  if (f.kind == 1) {
    ended = disks->forLoopNextDisk(s.current_disk) != 0;
    // After the last round the selection is looked up again by the tag kept at the start, not by a
    // remembered index.
    if (ended) s.current_disk = disks->findByTag(f.disk_tag);
  } else {
    ended = disks->forLoopNextPartition(s.current_partition) != 0;
    if (ended) s.current_partition = disks->findByTag(f.partition_tag);
  }
  if (ended) {
    // f refers to the element removed here and must not be used afterwards.
    flow.for_stack.pop_back();
    return;
  }
  rewindFor(MODE_SEEK_FOR, false, f.pos.at);
}

// Also acts in MODE_SYNTAX_ONLY, or the statement that turns the mode off would itself be skipped.
// Open blocks are dropped because their closing statements are not tracked while only the syntax
// is checked.
void Interp::setSyntaxCheckOnly(int32_t on) {
  int s = skipState();
  if (s != 0 && s != MODE_SYNTAX_ONLY) return;
  trace("* Turning on/off syntax checking only, here is: %s", on == 1 ? "\"ON\".\n" : "\"OFF\".\n");
  flow.clearBlocks();
  freeXfindSearches();  // a search without its position could never end
  run_mode = on == 1 ? MODE_SYNTAX_ONLY : MODE_RUN;
}

void Interp::exitScript(int32_t value) {
  if (skipState() != 0) return;
  trace("* Exiting from script with value %d(0x%x).\n", value, unsigned(value));
  // The earlier passes go on past the EXIT, so the statements behind it are checked too.
  if (ctx.pass_number != 3) return;
  if (ctx.verbose) svc.layer->printPartitionList(-1, -1, 1, 0);
  exit_status = value;
  run_mode = MODE_STOP;
}

void Interp::printMessage(const std::string& text) {
  if (skipState() != 0) return;
  trace("* Printing message: \"%s\".\n", output.shown(text).c_str());
  if (ctx.pass_number != 3) return;
  force_output = true;
  // The text goes through "%s", so percent signs in it are harmless. An empty text prints a line
  // feed; any other is printed without one added.
  logPrintf(kStdout, "%s", text.empty() ? "\n" : text.c_str());
  force_output = false;
}

void Interp::printDecimal(int32_t n) {
  if (skipState() != 0) return;
  trace("* Printing decimal number: \"%lu(0x%lx)\".\n", U(n), U(n));
  if (ctx.pass_number != 3) return;
  force_output = true;
  // U() goes through uint32_t, so -1 is printed as 4294967295 and not sign-extended to the width
  // of long.
  logPrintf(kStdout, "%lu", U(n));
  force_output = false;
}

void Interp::printHexadecimal(int32_t n) {
  if (skipState() != 0) return;
  trace("* Printing hexadecimal number: \"%lu(0x%lx)\".\n", U(n), U(n));
  if (ctx.pass_number != 3) return;
  force_output = true;
  logPrintf(kStdout, "%lx", U(n));
  force_output = false;
}

int32_t Interp::askYesNo() {
  if (skipState() != 0) return 0;
  trace("* Asking user, result is: ");
  // Outside pass 3 nobody is asked and the answer counts as yes. In pass 3 only the first
  // character decides, and an empty line or a failed read means no.
  int32_t answer = 1;
  if (ctx.pass_number == 3) {
    std::string line;
    answer = readConsoleLine(line, 255) && !line.empty() && (line[0] == 'y' || line[0] == 'Y');
  }
  trace("%s", answer ? "\"YES\".\n" : "\"NO\".\n");
  return answer;
}

// Only the value 1 silences; any other value turns the output back on.
void Interp::setSilent(int32_t on) {
  if (skipState() != 0 || ctx.pass_number != 3) return;
  output.quiet = on == 1;
}

// These three act without the engine: MOUNT ALL and UMOUNT ALL only record success, EJECT only
// records it in pass 3.
void Interp::mountAll(bool mount) {
  if (skipState() != 0) return;
  trace(mount ? "* Mounting all partitions on a disk.\n" : "* Umounting all partitions on a disk.\n");
  recordResult(0);
}

void Interp::eject(const std::string& drive) {
  if (skipState() != 0) return;
  trace("* Ejecting CD mounted to \"%s\".", drive.c_str());
  if (ctx.pass_number == 3) recordResult(0);
}

void Interp::delayTest(const std::string& text) {
  if (skipState() != 0 || ctx.pass_number != 3) return;
  force_output = true;
  logPrintf(kStdout, "Fucking %s", text.c_str());
  // Fifteen waits of two seconds, with a dot after each: about 30 seconds in all.
  for (int i = 0; i < 15; ++i) {
    svc.clock->sleepSeconds(2);
    logPrintf(kStdout, ".");
  }
  logPrintf(kStdout, " DONE");
  force_output = false;
}

// ------------------------------------------------------------------ expressions

int32_t Interp::divide(int32_t a, int32_t b) {
  int s = skipState();
  if (b == 0) {
    // In a skipped statement operands are often the placeholder 0, so a zero divisor is not
    // reported there. In a running one the error is reported and the dividend becomes the result.
    if (s != 0) return 0;
    reportStatic(err::kDivByZero);
    return a;
  }
  if (a == INT32_MIN && b == -1) return INT32_MIN;  // wraps, as 32-bit division does
  return a / b;
}

// Compares as signed numbers, although printing shows them unsigned: -1 is less than 0 here, while
// printDecimal() writes it as 4294967295.
int32_t Interp::compare(int op, int32_t a, int32_t b) {
  switch (op) {
    case 0: return a < b;
    case 1: return a <= b;
    case 2: return a >= b;
    case 3: return a > b;
    case 4: return a == b;
    default: return a != b;
  }
}

int32_t Interp::compareOs(bool equal, int32_t code) {
  if (skipState() != 0) return 0;
  static const char* const names[] = {"OS/2", "Dos", "Windows 95", "Windows 98", "Windows ME",
                                      "Windows NT", "Windows 2K", "Windows XP", "Windows Vista",
                                      "Linux", "BeOS", "Dos"};
  // The running system is not queried: the codes 479 to 485, which are the Windows names in the
  // table, all count as equal. Code 484 is entry 7, "Windows XP", and matches; 486 is "Linux" and
  // does not.
  bool windows = code >= 479 && code <= 485;
  bool result = equal ? windows : !windows;
  const char* name = code >= 477 && code <= 488 ? names[code - 477] : "";
  trace("%s", equal ? "* Checking if current operating system is equal to \""
                    : "* Checking if current operating system is not equal to \"");
  trace("%s", name);
  trace("\". Returning: ");
  trace("%s", truth(result));
  return result;
}

int32_t Interp::compareTime(int32_t hour, int32_t minute, int32_t day, int32_t month,
                            int32_t year) {
  if (skipState() != 0) return 0;
  // Short years are moved into this century: 24 becomes 2024.
  if (year < 2000) year += 2000;
  trace("* Comparing current time with %d:%d of %d.%d.%d. Returning: ", hour, minute, day, month,
        year);
  std::tm now{};
  bool result = false;
  if (svc.clock->localTime(svc.clock->now(), now)) {
    // Packs the fields into one number that sorts by time; it is not a count of minutes. Each
    // factor exceeds the largest normal value of the field added next, 13 for months and 32 for
    // days, so 31 January still sorts before 1 February. Both sides must use the same factors.
    int64_t given = ((((int64_t(year) * 13 + month) * 32 + day) * 24 + hour) * 60) + minute;
    int64_t cur = ((((int64_t(now.tm_year + 1900) * 13 + now.tm_mon + 1) * 32 + now.tm_mday) * 24 +
                    now.tm_hour) * 60) + now.tm_min;
    // True until the given time has passed, the given minute included. If the clock cannot be
    // read, the result stays false.
    result = given >= cur;
  }
  trace("%s", result ? "1.\n" : "0.\n");
  return result;
}

int32_t Interp::stringsCompare(int kind, const std::string& a, const std::string& b) {
  if (skipState() != 0) return 0;
  static const char* const heads[] = {
      "* Comparing case sensative two strings if they are equal: \"%s\" and \"%s\". Returning: ",
      "* Comparing case sensative two strings if they are not equal: \"%s\" and \"%s\". Returning: ",
      "* Comparing case insensative two strings if they are equal: \"%s\" and \"%s\". Returning: ",
      "* Comparing case insensative two strings if they are not equal: \"%s\" and \"%s\". Returning: "};
  trace(heads[kind], output.shown(a).c_str(), output.shown(b).c_str());
  // The sizes are compared first, because strncasecmp() looks at only a.size() characters and
  // would take "ab" and "ABC" as equal.
  bool equal = kind < 2 ? a == b
                        : (a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0);
  bool result = (kind == 0 || kind == 2) ? equal : !equal;
  trace("%s", truth(result));
  return result;
}

int32_t Interp::errorCode(int32_t n) {
  if (skipState() != 0) return 0;
  trace("* Comparing errorcode of %d operation. Returning: ", n);
  if (n >= 1 && size_t(n) <= vars.operation_results.size()) {
    // Counts back from the newest result: with three results, n of 1 reads index 2 and n of 3
    // reads index 0. A number out of range gives 0, the same value as a success.
    uint32_t code = vars.operation_results[vars.operation_results.size() - size_t(n)];
    trace("%d.\n", int32_t(code));
    return int32_t(code);
  }
  trace("0.\n");
  return 0;
}

void Interp::printErrorText(int32_t code) {
  if (skipState() != 0) return;
  uint32_t c = uint32_t(code);
  // These four statuses count as nothing to print and leave no trace line either.
  if (c == 0 || c == 0x10091 || c == 0x12003 || c == 0x1201A) return;
  trace("* Printing message of %lu(0x%lx) error.\n", U(code), U(code));
  if (ctx.pass_number == 3) logPrintf(kStderr, "%s", getErrorDescription(c));
}

int32_t Interp::stringLength(const std::string& s) {
  if (skipState() != 0) return 0;
  trace("* Getting string length, string is:  \"%s\". Result is: ", output.shown(s).c_str());
  int32_t n = int32_t(uint32_t(s.size()));
  trace("%lu(0x%lx).\n", U(n), U(n));
  return n;
}

int32_t Interp::charCode(const std::string& s) {
  if (skipState() != 0) return 0;
  trace("* Getting code of string first character, string is:  \"%s\". Result is: ",
        output.shown(s).c_str());
  // The byte is taken as signed, so 0xE9 gives -23, shown in the trace as 4294967273. codeToChar()
  // keeps the low eight bits and turns -23 back into the same byte. An empty text gives 0.
  int32_t n = s.empty() ? 0 : int32_t(static_cast<signed char>(s[0]));
  trace("%lu(0x%lx).\n", U(n), U(n));
  return n;
}

int32_t Interp::secondsSince1970() {
  if (skipState() != 0) return 0;
  trace("* Getting number of seconds from 1.01.1970. ");
  // Only the low 32 bits are kept, so as a signed number the result turns negative after
  // 2147483647 seconds.
  int32_t n = int32_t(uint32_t(uint64_t(svc.clock->now())));
  trace("Result is: %lu(0x%lx)\n", U(n), U(n));
  return n;
}

int32_t Interp::timeField(int which, int32_t t) {
  if (skipState() != 0) return 0;
  static const char* const heads[] = {
      "* Getting day of month for parameter %lu(0x%lx). ", "* Getting hour for parameter %lu(0x%lx). ",
      "* Getting day of year for parameter %lu(0x%lx). ", "* Getting month for parameter %lu(0x%lx). ",
      "* Getting minute for parameter %lu(0x%lx). ", "* Getting second for parameter %lu(0x%lx). ",
      "* Getting day of week for parameter %lu(0x%lx). ", "* Getting year for parameter %lu(0x%lx). "};
  trace(heads[which], U(t), U(t));
  std::tm tm{};
  int32_t v = 0;
  if (svc.clock->localTime(int64_t(t), tm)) {
    // which indexes both this table and the trace texts, so the two orders must agree. Month, day
    // of year and day of week count from 0, unlike the $(MONTH) macro, which counts from 1; the
    // year is complete.
    const int fields[] = {tm.tm_mday, tm.tm_hour, tm.tm_yday, tm.tm_mon,
                          tm.tm_min,  tm.tm_sec,  tm.tm_wday, tm.tm_year + 1900};
    v = fields[which];
  }
  trace("Result is: %lu(0x%lx)\n", U(v), U(v));
  return v;
}

std::string* Interp::timeName(int which, int32_t t) {
  if (skipState() != 0) return emptyText();
  static const char* const heads[] = {
      "* Getting string representation of day of week for parameter %lu(0x%lx). ",
      "* Getting string representation of month for parameter %lu(0x%lx). ",
      "* Getting string representation of time for parameter %lu(0x%lx). "};
  trace(heads[which], U(t), U(t));
  std::tm tm{};
  std::string out;
  if (svc.clock->localTime(int64_t(t), tm)) {
    if (which == 0) {
      // Seven weekday messages, 1043 to 1049 from Sunday on, come directly before the twelve
      // months, 1050 to 1061.
      out = getMessage(uint32_t(1043 + tm.tm_wday));
    } else if (which == 1) {
      out = getMessage(uint32_t(1050 + tm.tm_mon));
    } else {
      static const char* const wd[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
      static const char* const mo[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
      char buf[64];
      // Same layout as the C function asctime(), line feed included, for example "Sun Jan  5
      // 08:03:09 2025". The fixed tables keep the names independent of the locale.
      std::snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", wd[tm.tm_wday % 7],
                    mo[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    tm.tm_year + 1900);
      out = buf;
    }
  }
  // Day and month names are kept in 32 bytes.
  if (which < 2 && out.size() > 31) out.resize(31);
  trace("Result is: \"%s\".\n", out.c_str());
  return new std::string(std::move(out));
}

std::string* Interp::makeString(const std::string& s) {
  if (skipState() != 0) return emptyText();
  trace("* Creating string from string: \"%s\".\n", output.shown(s).c_str());
  return new std::string(s);
}

// Takes over both operands: b is always freed, and a either becomes the result or is freed when
// skipping. The two must therefore be different objects.
std::string* Interp::concat(std::string* a, std::string* b) {
  if (skipState() != 0) {
    delete a;
    delete b;
    return emptyText();
  }
  trace("* Concatenating strings: \"%s\" and \"%s\".\n", output.shown(*a).c_str(), output.shown(*b).c_str());
  a->append(*b);
  delete b;
  return a;
}

std::string* Interp::numberToDecimal(int32_t n) {
  if (skipState() != 0) return emptyText();
  trace("* Converting number to decimal string, number is: %lu(0x%lx).\n", U(n), U(n));
  return new std::string(std::to_string(uint32_t(n)));
}

std::string* Interp::numberToHex(int32_t n) {
  if (skipState() != 0) return emptyText();
  trace("* Converting number to hexadecimal string, number is: %lu(0x%lx).\n", U(n), U(n));
  // U() leaves at most 32 bits, so eight digits and the terminator fit easily. No prefix is
  // written: 255 gives "ff".
  char buf[16];
  std::snprintf(buf, sizeof buf, "%lx", U(n));
  return new std::string(buf);
}

std::string* Interp::codeToChar(int32_t n) {
  if (skipState() != 0) return emptyText();
  trace("* Converting code to character, code is: %lu(0x%lx). ", U(n), U(n));
  // Only the low eight bits count: 321 gives 65, the letter A. Code 0 gives an empty text, not a
  // text holding a zero byte.
  char c = char(uint8_t(n));
  std::string* out = c ? new std::string(1, c) : new std::string();
  trace("Result is: \"%s\".\n", out->c_str());
  return out;
}

// Positions count from 0: begin 2 and length 3 of "abcdef" give "cde". A negative begin becomes a
// huge unsigned number and yields an empty text, as does one at or behind the end; substr() would
// throw for a start beyond the size.
std::string* Interp::substring(const std::string& s, int32_t begin, int32_t length) {
  if (skipState() != 0) return emptyText();
  trace("* Getting substring of string \"%s\", begin - %lu(0x%lx), length - %lu(0x%lx). ",
        output.shown(s).c_str(), U(begin), U(begin), U(length), U(length));
  std::string* out = new std::string();
  // The length is an unsigned count: a negative one takes the rest of the text.
  if (!s.empty() && uint32_t(begin) < s.size()) *out = s.substr(uint32_t(begin), uint32_t(length));
  trace("Result is: \"%s\".\n", output.shown(*out).c_str());
  return out;
}

std::string* Interp::userString() {
  if (skipState() != 0) return emptyText();
  trace("* Getting string from user. ");
  std::string* out = new std::string();
  // At the end of input the text stays empty.
  if (ctx.pass_number == 3) readConsoleLine(*out, 4096);
  trace("Result is: \"%s\".\n", out->c_str());
  return out;
}

std::string* Interp::environmentVariable(const std::string& name) {
  if (skipState() != 0) return emptyText();
  trace("* Getting value of environment variable \"%s\". Result is: ", name.c_str());
  std::string* out = new std::string();
  if (!svc.env->get(name, *out)) out->clear();
  // Longer values are cut to 4096 bytes; a variable that is not set gives an empty text.
  if (out->size() > 4096) out->resize(4096);
  trace("\"%s\".\n", out->c_str());
  return out;
}

// Takes over the text, changes it in place and returns the same object. A leading "(select)",
// alone or behind the vexl prefix, is replaced by the disk and partition currently selected; other
// texts skip that step.
std::string* Interp::resolveLocation(std::string* text) {
  if (skipState() != 0) {
    delete text;
    return emptyText();
  }
  std::string& t = *text;
  // Also false past the end of the text, so the tests below need no length checks of their own.
  auto sep = [&](size_t i) { return i < t.size() && (t[i] == '/' || t[i] == '\\'); };
  bool plain = t.size() >= 8 && strncasecmp(t.c_str(), "(select)", 8) == 0;
  bool url = !plain && t.size() >= 15 && strncasecmp(t.c_str(), "vexl:", 5) == 0 && sep(5) &&
             sep(6) && strncasecmp(t.c_str() + 7, "(select)", 8) == 0;
  std::string result = t;
  // "(select)" must be followed by a separator; without one there is no path to take, and an
  // empty text is what the layer refuses as a location.
  if ((plain || url) && !sep(plain ? 8 : 15)) {
    result.clear();
  } else if (plain || url) {
    int disk = 0, index = 0;
    bool primary = false;
    if (svc.layer->partitionIndexInDisk(disk, primary, index)) {
      // The skipped part includes the separator: 8 characters and 1, or 7 and 8 and 1 with the
      // prefix. With logical partition 2 on disk 1, "(select)/boot" becomes
      // "/hard1/logical2/boot". If the layer gives no index, the text stays as written.
      size_t skip = plain ? 9 : 16;
      char head[64];
      std::snprintf(head, sizeof head, url ? "vexl://hard%d/" : "/hard%d/", disk);
      char part[64];
      std::snprintf(part, sizeof part, primary ? "primary%d/" : "logical%d/", index);
      result = std::string(head) + part + (t.size() > skip ? t.substr(skip) : std::string());
    }
  }
  if (!settings.utf8_file_names) {
    // Room for three output bytes per input byte and a terminator. A failed conversion leaves an
    // empty text.
    std::vector<char> buf(result.size() * 3 + 1);
    int n = kitconv::ansiToUtf8(buf.data(), result.c_str(), buf.size());
    result = n < 0 ? std::string() : std::string(buf.data(), size_t(n));
  }
  *text = std::move(result);
  return text;
}

// ------------------------------------------------------------------ variables

void Interp::setNumberVariable(const std::string& name, int32_t value) {
  if (skipState() != 0) return;
  trace("* Setting value: name - \"%s\", value - %lu(0x%lx).\n", name.c_str(), U(value), U(value));
  // Stored unsigned and cast back by getNumberVariable(), so a negative value survives the round
  // trip.
  vars.setNumber(name, uint32_t(value));
}

void Interp::setStringVariable(const std::string& name, const std::string& value) {
  if (skipState() != 0) return;
  trace("* Setting string: name - \"%s\", value - \"%s\".\n", name.c_str(), output.shown(value).c_str());
  vars.setString(name, value);
}

int32_t Interp::getNumberVariable(const std::string& name) {
  if (skipState() != 0) return 0;
  trace("* Getting value by name \"%s\". Result is: ", name.c_str());
  for (const auto& v : vars.number_variables)
    if (v.name == name) {
      trace("%lu(0x%lx).\n", (unsigned long)v.value, (unsigned long)v.value);
      return int32_t(v.value);
    }
  // An unknown name ends the run in pass 2. In the other passes it is only a warning and the value
  // is 0. The trace line already begun is completed in both cases.
  if (ctx.pass_number == 2) {
    reportStatic(err::kNumVarUnknown, name.c_str());
    scriptExit(1);
    run_mode = MODE_STOP;
  } else {
    reportStatic(err::kNumVarUnknownWarn, name.c_str());
  }
  trace("%lu(0x%lx).\n", 0ul, 0ul);
  return 0;
}

std::string* Interp::getStringVariable(const std::string& name) {
  if (skipState() != 0) return emptyText();
  trace("* Getting string by name \"%s\". Result is: ", name.c_str());
  for (const auto& v : vars.string_variables)
    if (v.name == name) {
      trace("\"%s\".\n", v.value.c_str());
      // A copy, so the caller can change or free it without touching the variable.
      return new std::string(v.value);
    }
  if (ctx.pass_number == 2) {
    reportStatic(err::kStrVarUnknown, name.c_str());
    scriptExit(1);
    run_mode = MODE_STOP;
  } else {
    reportStatic(err::kStrVarUnknownWarn, name.c_str());
  }
  trace("\"%s\".\n", "");
  return emptyText();
}

// A parameter that was not given yields 0 without any message, unlike an unknown variable.
int32_t Interp::getParameter(const std::string& name) {
  if (skipState() != 0) return 0;
  trace("* Getting parameter by name \"%s\". Result is: ", name.c_str());
  uint32_t value = 0;
  for (const auto& p : ctx.options->int_params)
    if (p.name == name) value = p.value;  // the last one is the first given
  trace("%lu(0x%lx).\n", (unsigned long)value, (unsigned long)value);
  return int32_t(value);
}

std::string* Interp::getStringParameter(const std::string& name) {
  if (skipState() != 0) return emptyText();
  trace("* Getting string parameter by name \"%s\". Result is: ", name.c_str());
  std::string value;
  // The loop does not stop at a match, so the last entry of that name in the list wins, as in
  // getParameter().
  for (const auto& p : ctx.options->string_params)
    if (p.name == name) value = p.value;
  trace("\"%s\".\n", value.c_str());
  return new std::string(std::move(value));
}

// A null text means that the number is to be pushed. Both kinds share one stack, and each entry
// records which it is.
void Interp::pushValue(const std::string* text, int32_t number) {
  if (skipState() != 0) return;
  if (text) {
    trace("* Pushing to stack string: \"%s\".\n", text->c_str());
    vars.value_stack.push_back({0, true, *text});
  } else {
    trace("* Pushing to stack number: %lu(0x%lx).\n", U(number), U(number));
    vars.value_stack.push_back({uint32_t(number), false, std::string()});
  }
}

std::string* Interp::popString() {
  if (skipState() != 0) return emptyText();
  trace("* Poping string from stack. ");
  std::string* out = new std::string();
  // Takes the newest text, passing over numbers above it. With 5, "a", 7 on the stack, "a" is
  // removed, and 5 and 7 stay in order. If there is no text, the result is empty and the stack is
  // unchanged.
  for (size_t i = vars.value_stack.size(); i-- > 0;) {
    if (vars.value_stack[i].is_text) {
      *out = std::move(vars.value_stack[i].text);
      vars.value_stack.erase(vars.value_stack.begin() + long(i));
      break;
    }
  }
  trace("Result is: \"%s\".\n", out->c_str());
  return out;
}

int32_t Interp::popNumber() {
  if (skipState() != 0) return 0;
  trace("* Poping number from stack. ");
  uint32_t v = 0;
  // Mirror of popString(): texts are passed over and left in place, and 0 is returned if the stack
  // holds no number.
  for (size_t i = vars.value_stack.size(); i-- > 0;) {
    if (!vars.value_stack[i].is_text) {
      v = vars.value_stack[i].number;
      vars.value_stack.erase(vars.value_stack.begin() + long(i));
      break;
    }
  }
  trace("Result is: %lu(0x%lx).\n", (unsigned long)v, (unsigned long)v);
  return int32_t(v);
}

}  // namespace scripts
