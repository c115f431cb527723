// The option variables of the partition statements: what the option lists of CREATE, FORMAT, RESIZE,
// MOVE, COPY, COPYDISK, WIPE, DEFRAGMENT, COMPACT and FIXFS set and the statement reads; each statement
// puts its own back to the defaults once it has run or been passed over.
#pragma once
#include <cstdint>
#include <string>

namespace scripts {

// Plain storage with no logic of its own. The defaults are written twice, in the initialisers here
// and in the reset methods, so a changed default has to be changed in both.
struct PartitionState {
  int32_t create_size = 0;
  std::string create_label;
  int32_t create_position = -1, create_id = -1, create_type = 0;
  bool create_as_is = false, create_resize_extended = false, create_auto_allocate = false;
  int32_t create_boot = -1;
  std::string format_old_label, format_label;
  int32_t format_cluster_size = -1, format_root_size = -1, format_boot_size = -1;
  int32_t resize_cluster_size = -1;
  int32_t move_size = 0, move_position = 0;
  bool move_left = false, move_right = false, move_resize = false, move_resize_extended = false,
       move_start_max = false, move_start_min = false, move_end_max = false, move_end_min = false;
  bool copy_autoresize = false;
  int32_t copy_size = 0, copy_position = -1;
  bool copydisk_no_free_spaces = false;
  int32_t copydisk_proportional = 0;
  // None of these defaults is zero, so clearing the fields to 0 would not bring them back;
  // resetWipe has to name its values.
  int32_t wipe_mask = 255, wipe_passes = 1, wipe_percents = 20, wipe_accuracy = 100;
  std::string wipe_report;
  bool defrag_skip_swap = false;
  int32_t defrag_sort_time = 0, defrag_place_directories = 0, defrag_place_large = 0, defrag_map_size = 0;
  bool compact_truncate = false, compact_move_records = false;
  bool fixfs_fix_errors = false, fixfs_check_bads = false;

  // A reset restores just the fields it names. The position and the id go back to -1, while the
  // size and the type go back to 0.
  void resetCreate() {
    create_size = 0;
    create_label.clear();
    create_position = -1;
    create_id = -1;
    create_type = 0;
    create_as_is = create_resize_extended = create_auto_allocate = false;
  }
  // The three sizes return to -1 and not to 0, matching their initialisers.
  void resetFormat() {
    format_old_label.clear();
    format_label.clear();
    format_cluster_size = format_root_size = format_boot_size = -1;
  }
  // Clears the eight move flags and leaves the two move numbers alone.
  void resetMove() {
    move_left = move_right = move_resize = move_resize_extended = false;
    move_start_max = move_start_min = move_end_max = move_end_min = false;
  }
  void resetCopy() {
    copy_position = -1;
    copy_size = 0;
    copy_autoresize = false;
  }
  void resetCopyDisk() {
    copydisk_no_free_spaces = false;
    copydisk_proportional = 0;
  }
  // Repeats the initial values 255, 1 and 20 of the fields it restores.
  void resetWipe() {
    wipe_mask = 255;
    wipe_passes = 1;
    wipe_percents = 20;
  }
  void resetFixfs() {
    fixfs_fix_errors = fixfs_check_bads = false;
  }
  // The chained assignment gives all four numbers the same 0, so a field with another default
  // needs a line of its own.
  void resetDefrag() {
    defrag_skip_swap = false;
    defrag_sort_time = defrag_place_directories = defrag_place_large = defrag_map_size = 0;
  }
  void resetCompact() {
    compact_truncate = compact_move_records = false;
  }
};

}  // namespace scripts
