// The interpreter's output family: the console switches and its copy file, the script-error
// counters, the engine's collapsed log line and the target chosen in the console dialogue.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace scripts {

// The console dialogue that chooses a target location.
struct TargetLocation {
  int on_disk = -1, disk_number = -1, primary_number = -1, logical_number = -1, partition_number = -1;
  std::string location_text;
};

struct OutputState {
  bool quiet = false, in_trace = false, line_open = false, progress_line_open = false;
  std::string last_progress_text;  // the progress line a file was last given
  FILE* output_file = nullptr;
  std::string output_name;
  // Why the output copy could not be written; the run then fails.
  std::string output_failure;
  int32_t reports_shown = 0, warning_count = 0;
  bool no_errors = true, warnings_on = true;
  int32_t error_limit = -1;
  int secret_depth = 0;
  // Every shown script-error report (tests).
  std::function<void(int32_t line, uint32_t code, const std::vector<std::string>& args)> on_report;

  // The engine's log callback: the current operation and its last line, collapsed.
  std::string log_operation, log_last_line;
  bool log_next_is_operation = false;

  TargetLocation target;

  std::string shown(const std::string& text) const {  // masks secrets in traces
    return secret_depth > 0 ? std::string("********") : text;
  }
};

}  // namespace scripts
