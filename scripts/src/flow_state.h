// The interpreter's control flow: the open IFs, loops and calls with the positions where a rewind
// resumes them, the label a jump seeks and the loop whose body is passed over.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace scripts {

struct LoopPosition {
  int32_t line;
  int32_t count;
  size_t at = SIZE_MAX;  // buffer offset of the opening token, where a rewind may resume
  bool operator==(const LoopPosition& o) const { return line == o.line && count == o.count; }
};

struct IfFrame {
  bool then_runs;
  bool else_runs;
  int part;
};

struct ForFrame {
  LoopPosition pos;
  int kind;
  uint32_t disk_tag = 0, partition_tag = 0;  // the objects current before the loop
};

struct FlowState {
  std::string sought_label;
  std::vector<IfFrame> if_stack;
  std::vector<ForFrame> for_stack;
  std::vector<LoopPosition> do_stack, xfind_position_stack, call_stack;
  int32_t skip_loop_depth = -1;  // a loop whose body is being passed over, by nesting depth

  // A jump leaves every open block; the calls stay.
  void clearBlocks() {
    if_stack.clear();
    for_stack.clear();
    do_stack.clear();
    xfind_position_stack.clear();
  }
};

}  // namespace scripts
