// What the parsers keep between their actions: the selections and option blocks the checking parser
// has seen, which later statements need, and the syntax error met and not yet reported.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace scripts {

struct ParseState {
  bool disk_selected = false, partition_selected = false, freespace_selected = false,
       copy_disk_selected = false, copy_partition_selected = false,
       copy_freespace_selected = false, create_needs_selection = true, voq_options_given = false,
       bm_options_given = false;
  std::vector<std::pair<bool, bool>> for_all_saved;

  bool lookahead_pending = false;
  bool fresh_error = false;      // a syntax error not yet reported by an error alternative
  bool syntax_failed = false;    // pass 1 met a syntax error
  std::string error_token;
  int32_t error_line = 0;
  bool eof_error = false;  // a syntax error at the end of the script
};

}  // namespace scripts
