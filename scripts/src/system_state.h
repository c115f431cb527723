// The interpreter's system family: the PARAMETERS of the EXEC or RUN being read, the menu and source
// parts of the VOQ or BM OPTIONS being read, and the records that the recovery environment and the
// boot manager take.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace scripts {

struct MenuOptions {
  bool bm = false, timeout = false, key = false, message = false;
  std::string bm_path, text;
  int32_t timeout_ms = 0, key_value = 0;
};

struct SystemState {
  std::vector<std::string> program_arguments;  // the PARAMETERS of the EXEC or RUN being read
  MenuOptions menu;  // the menu part of the VOQ or BM OPTIONS being read
  bool oldmbr = false;
  int32_t voq_source_kind = 0;  // 0: no source part
  std::string voq_source_path;
  // Kept for the whole process; CREATE /BOOT passes the boot-manager record as BM OPTIONS left it.
  std::vector<uint8_t> restart_record, boot_manager_record = std::vector<uint8_t>(371, 0);
};

}  // namespace scripts
