// The interpreter's settings family: what the SETTINGS block sets beside the engine's settings record
// (the compression and hot-backup defaults stay with the archive statements that take them).
#pragma once

namespace scripts {

struct SettingsState {
  bool utf8_file_names = true;  // FILENAMES_ENCODING: locations are UTF-8, else in the code page
};

}  // namespace scripts
