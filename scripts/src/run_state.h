// The interpreter's run: the script buffer and the scanner's position in it, the line, the engine's
// start, the rewind counters, the points kept for rewinds, the open blocks and the names defined
// and used, checked at the end of the script.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace scripts {

enum BlockKind { BLOCK_FOR = 0, BLOCK_IF, BLOCK_ELSE, BLOCK_SETTINGS, BLOCK_DO, BLOCK_XFIND, BLOCK_KINDS };

struct NamedUse {
  std::string name;
  int32_t line;
  int32_t uses;
};

// Definitions and uses of one kind of name (labels, numeric or string variables) for the checks at
// the end of the script. Uses are counted by name, so that long scripts stay linear.
struct NameList {
  std::vector<NamedUse> defs;                       // every definition, in order
  std::vector<NamedUse> forward;                    // uses before any definition of the name
  std::unordered_map<std::string, int32_t> uses;    // by name
  std::unordered_map<std::string, size_t> first;    // first definition of each name
  void define(const std::string& name, int32_t line) {
    first.emplace(name, defs.size());
    defs.push_back({name, line, 0});
  }
  void use(const std::string& name, int32_t line) {
    if (first.count(name)) ++uses[name];
    else forward.push_back({name, line, 0});
  }
  void clear() {
    defs.clear();
    forward.clear();
    uses.clear();
    first.clear();
  }
};

// The scanner's whole state in front of one token: a rewind that resumes here sees the same
// counters, nesting and line as a rescan from the top of the script would.
struct ScanPoint {
  size_t pos = 0;
  int32_t line = 1;
  int32_t token_line = 1, prev_token_line = 1;
  bool at_eof = false;
  std::string token_text, previous_token_text, identifier_text;
  int32_t comment_line = 0, string_line = 0;
  bool quote_in_comment = false;
  int32_t depths[5] = {}, counts[4] = {}, ordinals[3] = {};
  int cond = 0;
  std::vector<int32_t> blocks[BLOCK_KINDS];
  uint64_t token_index = 0;  // tokens returned before this one
  int64_t do_heads = 0;      // DO keywords from the top of the script up to here
  int64_t xfind_heads = 0;   // XFIND keywords from the top of the script up to here
  size_t for_heads = 0;      // FOR ALL heads reduced from the top of the script up to here
};

struct RunState {
  bool cycle_mode = false;
  std::string script_buffer;  // whole script, CR before LF dropped, "\r\n" appended
  size_t buffer_pos = 0;
  bool engine_running = false;
  int32_t line_number = 1;
  uint32_t engine_flags = 0;
  long rewind_limit = -1;  // fuzzing: bound on rewinds per pass, -1 none
  long rewinds = 0;
  long rescans = 0;  // rewinds that rescanned from the top, over the whole run (tests)
  // Tests: every rewind rescans from the top instead of resuming at a kept point.
  bool rescan_rewinds = false;
  // Rewind targets of this pass by buffer offset, and the first point of each label by name.
  std::unordered_map<size_t, ScanPoint> scan_points;
  std::unordered_map<std::string, size_t> label_points;
  // Read by pass 1 for the other passes: the point of each label's first definition, and the kinds
  // of all FOR ALL heads in the order of the script.
  std::unordered_map<std::string, ScanPoint> script_labels;
  std::string script_for_heads;
  static constexpr size_t kMaxCallDepth = 10000;
  std::vector<int32_t> blocks[BLOCK_KINDS];
  NameList labels, numbers, strings;

  bool atEndOfScript() const { return buffer_pos >= script_buffer.size(); }
  void blockPush(BlockKind k, int32_t line) { blocks[k].push_back(line); }
  // The kept point of a label's first definition; SIZE_MAX where there is none.
  size_t labelPoint(const std::string& label) const {
    auto it = label_points.find(label);
    return it == label_points.end() ? SIZE_MAX : it->second;
  }
};

}  // namespace scripts
