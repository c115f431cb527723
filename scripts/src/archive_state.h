// The interpreter's archive state: the archive names, the store and restore options that the
// option lists fill and the layer's archive operations read, and the image selection.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace scripts {

struct ImageSelection {
  int32_t number = -1;      // -1 all
  int32_t resize_mode = 0;  // 0 not given, 1 NO, 2 MAX, 3 a size
  int32_t size = 0;
};

struct BackupOptions {
  int32_t cbs = 0, cec = 0, rav = 0;
  bool sso = false, increment = false;
  std::string base_password;
  int32_t estimation = 0;
  std::string estimation_variable;
  char temp_drive = 0;
  int32_t cmp = 0, mfs = 0;
  bool cas = false, hdd_raw_process = false, no_temp_files = false, use_vss = false, no_signature = false,
       auto_names = false;
  std::string label;
  int32_t hot_backup = -1;
  bool files_autoincrement = false;
};

struct RestoreOptions {
  bool cbs = false, autoresize = false, autoeject = false, adaptive = false, start_found = false;
  int32_t rav = 0;
  int32_t start = 0;  // 0 at program start, -1 after every restore
};

struct ArchiveState {
  std::string archive_path, base_archive_path;
  // The zero-separated lists of the original, kept as texts; an empty text is refused, never stored.
  std::vector<std::string> archive_names, exclude_masks;
  std::string archive_password;
  BackupOptions store;
  RestoreOptions restore;
  int32_t default_compression = 0, default_hot_backup = -1;
  std::vector<ImageSelection> image_list;
  int32_t image_selection_count = 0;
  int32_t mbr_direction = -1;
};

}  // namespace scripts
