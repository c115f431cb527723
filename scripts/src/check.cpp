// Static checks of the checking parser and its error reports.
#include <cctype>

#include "interp.h"
#include "lexmod/lexmod.h"

namespace scripts {

// At the end of the script the line of the last token read is used instead of the running line
// number.
int32_t Interp::errorLine() const { return scanner.at_eof ? scanner.prev_token_line : run_state.line_number; }

// reportScriptError takes no line argument, so the line is lent to it through run_state and put
// back afterwards. Code that runs later must not see the changed number.
void Interp::reportAtError(uint32_t code, const char* a, const char* b, const char* c) {
  int32_t saved = run_state.line_number;
  run_state.line_number = errorLine();
  reportScriptError(code, a, b, c);
  run_state.line_number = saved;
}

// fresh_error lets one syntax error produce one message: the first reporter to run clears it, and
// the others that test it then return silently until it is set again. The current token is passed
// along as the text found.
void Interp::expect(uint32_t code, const char* what) {
  if (!parse.fresh_error) return;
  parse.fresh_error = false;
  reportAtError(code, what, scanner.token_text.c_str());
}

// A null `a` puts the current token in the first place of the message.
void Interp::expect(uint32_t code, const char* a, const char* b) {
  if (!parse.fresh_error) return;
  parse.fresh_error = false;
  reportAtError(code, a ? a : scanner.token_text.c_str(), b);
}

void Interp::expectOneOf(const char* a, const char* b) {
  if (!parse.fresh_error) return;
  parse.fresh_error = false;
  reportAtError(err::kOneOfTwo, a, b, scanner.token_text.c_str());
}

// The flag is cleared before the test for the end of the script, so the error counts as handled
// there even though nothing is printed.
void Interp::reportFound(uint32_t code) {
  if (!parse.fresh_error) return;
  parse.fresh_error = false;
  // At the end of the script the open blocks tell what is missing.
  if (code == err::kNoStatement && scanner.at_eof) return;
  reportAtError(code, scanner.token_text.c_str());
}

// The names are one literal text, so a wipe method added elsewhere must be added here by hand.
void Interp::reportWipeMethod() {
  if (!parse.fresh_error) return;
  parse.fresh_error = false;
  reportAtError(err::kNotWipeMethod, scanner.token_text.c_str(),
                    "\n\tUS_DOD, \n\tUS_NAVY_RLL, \n\tUS_NAVY_MFM, \n\tBRITISH_HMG_INFOSEC, "
                    "\n\tGERMAN_VSLTR, \n\tAUSTRALIAN_ASCI_33, \n\tRUSSIAN_GOST, \n\tGUTTMANS, "
                    "\n\tSCHNEIERS, \n\tVANTRELS");
}

// Unlike the syntax reporters this neither tests nor clears fresh_error, so several checks can
// each report on the same statement. The line is that of the statement, not of the current token.
void Interp::reportStatic(uint32_t code, const char* a, const char* b) {
  int32_t saved = run_state.line_number;
  run_state.line_number = stmtLine();
  reportScriptError(code, a, b);
  run_state.line_number = saved;
}

// The chain gives at most one nesting report for a label: inside an IF within a loop, only the IF
// is named.
void Interp::checkNoteLabel(const std::string& name) {
  const Scanner& s = scanner;
  if (s.if_depth > 0) reportStatic(err::kLabelInBlock, name.c_str(), getMessage(965));
  else if (s.loop_depth > 0) reportStatic(err::kLabelInLoop, name.c_str(), getMessage(966));
  else if (s.else_depth > 0) reportStatic(err::kLabelInBlock, name.c_str(), getMessage(967));
  else if (s.settings_depth > 0) reportStatic(err::kLabelInBlock, name.c_str(), getMessage(968));
  else if (s.xfind_depth > 0) reportStatic(err::kLabelInBlock, name.c_str(), "XFIND command");
  // The label is recorded even when its place was reported.
  run_state.labels.define(name, stmtLine());
  // The first definition is the one a search from the top finds.
  if (scanner.keep_points && scanner.tokens_returned == scanner.last_ident.token_index + 2)
    run_state.script_labels.try_emplace(name, scanner.last_ident);
}

void Interp::checkNoteLabelUse(const std::string& name) { run_state.labels.use(name, stmtLine()); }

// Looks only at the integer parameters given in the options; a string parameter of the same name
// doesn't count. The comparison is case-sensitive.
void Interp::checkIntParameterExists(const std::string& name) {
  for (const auto& p : ctx.options->int_params)
    if (p.name == name) return;
  reportStatic(err::kNoIntParam, name.c_str());
}

void Interp::checkStringParameterExists(const std::string& name) {
  for (const auto& p : ctx.options->string_params)
    if (p.name == name) return;
  reportStatic(err::kNoStringParam, name.c_str());
}

// The tests are independent here, so a statement inside an IF within a loop gets two reports,
// where a label would get one.
void Interp::checkScoOffNesting() {
  const Scanner& s = scanner;
  if (s.if_depth > 0) reportStatic(err::kScoInBlock, getMessage(965));
  if (s.loop_depth > 0) reportStatic(err::kScoInLoop, getMessage(966));
  if (s.else_depth > 0) reportStatic(err::kScoInBlock, getMessage(967));
  if (s.settings_depth > 0) reportStatic(err::kScoInBlock, getMessage(968));
  if (s.xfind_depth > 0) reportStatic(err::kScoInBlock, "XFIND command");
}

// Exactly one letter passes: "C" is accepted, while "C:" and an empty text are reported.
void Interp::checkDriveLetter(const std::string& text) {
  if (text.size() != 1 || !std::isalpha(static_cast<unsigned char>(text[0])))
    reportStatic(err::kNotDriveLetter, text.c_str());
}

void Interp::checkCompressionLevel(int32_t level) {
  if (level < 0 || level > 10) {
    std::string t = std::to_string(level);
    reportStatic(err::kCompression, t.c_str());
  }
}

// The selection flags in `parse` follow the statements in the order they are checked. They tell
// what has been selected in the script so far, not what exists on the machine.
void Interp::checkNeedsPartition() {
  if (!parse.partition_selected) reportStatic(err::kNoPartition);
}

void Interp::checkNeedsDisk(uint32_t code) {
  if (!parse.disk_selected) reportStatic(code);
}

// Tied to the first pass, so that later passes don't repeat the message.
void Interp::checkDriveDesignation() {
  if (ctx.pass_number == 1) reportStatic(err::kDriveDesignation);
}

// The two references let one switch serve both the source and the copy side. Kind 0 needs a disk
// on its side before it marks a partition; kinds 1 and 2 mark one without a disk, and kind 1 also
// reports. Kind 3 and the remaining kinds mark nothing and need an earlier selection.
void Interp::checkSelectPartition(int kind, bool copy) {
  bool& disk = copy ? parse.copy_disk_selected : parse.disk_selected;
  bool& part = copy ? parse.copy_partition_selected : parse.partition_selected;
  switch (kind) {
    case 0:
      if (!disk) reportStatic(copy ? err::kCopyPartNoDisk : err::kPartNoDisk);
      else part = true;
      break;
    case 1:
      part = true;
      reportStatic(err::kDriveLetterWarn);
      break;
    case 2:
      part = true;
      break;
    case 3:
      if (!part) reportStatic(copy ? err::kCopyNextNoPart : err::kNextNoPart);
      break;
    default:
      // The source side needs partition and disk here, the copy side only a partition. After kind
      // 2 with no disk selected, kind 3 therefore passes on the source side but this case reports.
      if (copy ? !part : !(part && disk))
        reportStatic(copy ? err::kCopyNextNoPart : err::kNextNoPart);
      break;
  }
}

// A missing disk is reported and leaves the free-space flag as it was.
void Interp::checkSelectFree(bool copy) {
  if (copy) {
    if (!parse.copy_disk_selected) reportStatic(err::kCopyFreeNoDisk);
    else parse.copy_freespace_selected = true;
  } else {
    if (!parse.disk_selected) reportStatic(err::kFreeNoDisk);
    else parse.freespace_selected = true;
  }
}

void Interp::checkUnselectAll() {
  parse.disk_selected = parse.partition_selected = parse.freespace_selected = false;
  parse.copy_disk_selected = parse.copy_partition_selected = parse.copy_freespace_selected = false;
}

// When create_needs_selection is false, one create passes without a selection; the flag is then
// set, so the next one is checked again.
void Interp::checkCreate() {
  if (parse.create_needs_selection && !parse.partition_selected && !parse.freespace_selected)
    reportStatic(err::kNoPartition);
  parse.create_needs_selection = true;
}

// Any one of the three selections is enough. Free space on the source side isn't among them.
void Interp::checkCopy() {
  if (!parse.partition_selected && !parse.copy_partition_selected && !parse.copy_freespace_selected)
    reportStatic(err::kNoPartition);
}

void Interp::checkCopyDisk() {
  if (!parse.disk_selected || !parse.copy_disk_selected) reportStatic(err::kCopyDiskNoDisks);
}

void Interp::checkMerge() {
  if (!parse.partition_selected && !parse.copy_partition_selected) reportStatic(err::kNoPartition);
}

void Interp::checkOptionsGiven(bool given) {
  if (!given) reportStatic(err::kOptionsMissing);
}

void Interp::checkForAllBegin(int kind) {
  // The heads that passes 2 and 3 announce when they search for a loop head (semantic.cpp).
  if (disks && scanner.keep_points) scanner.for_heads += kind == 1 ? '1' : '2';
  // Saved before the loop's own selection is assumed, so that nested loops unwind in order. Within
  // the body a disk (kind 1) or a partition counts as selected.
  parse.for_all_saved.push_back({parse.disk_selected, parse.partition_selected});
  if (kind == 1) parse.disk_selected = true;
  else parse.partition_selected = true;
}

// Only the disk and partition flags return to their state before the loop; free-space and copy
// selections made in the body remain. An end without a matching begin changes nothing.
void Interp::checkForAllEnd() {
  if (parse.for_all_saved.empty()) return;
  parse.disk_selected = parse.for_all_saved.back().first;
  parse.partition_selected = parse.for_all_saved.back().second;
  parse.for_all_saved.pop_back();
}

}  // namespace scripts
