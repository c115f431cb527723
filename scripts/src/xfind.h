// The records of an XFIND search: its options and the entries of the directory listings.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace scripts {

// One entry of a directory listing; the root entry of a search has no name.
struct XfindEntry {
  std::string name;  // relative to the start directory, "/" between the parts
  int kind = 0;      // 1 directory, 2 file, 0 the root
  int32_t depth = 0;
};

struct XfindOptions {
  std::string result_variable;  // "" none
  int32_t recursive = 0;  // 0 not given, 1 off, 2 directories first, 3 directories last, 4 files first, 5 files last
  int32_t level = 0;      // 0 no limit
  int32_t search = 0;     // 0 not given, 1 deep, 2 wide
  bool directories = false, files = false;
  bool has_mask = false;
  std::string mask, start;
};

// A running search: its options and the pending listings, the one processed next at the back.
struct XfindSearch {
  XfindOptions options;
  std::vector<std::deque<XfindEntry>> pending;
};

// The interpreter's XFIND family: the options the statement's head gathers, the running searches
// (beside the interpreter's XFIND positions, innermost last) and the nesting depth whose body is
// being skipped (mode 10).
struct XfindState {
  XfindOptions build_options;
  std::vector<XfindSearch> searches;
  int32_t skip_depth = -1;
};

}  // namespace scripts
