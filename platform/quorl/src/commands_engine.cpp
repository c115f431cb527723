// Engine-wide commands: settings, version, callbacks.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "command_handlers.h"
#include "engine.h"
#include "replaced_file.h"

namespace quorl {
namespace engine {

uint32_t readSettings(Engine& e, Call& c) {
  // Zeroed before anything can return, so a missing path, a missing file or one of the wrong size
  // leaves all zeros in the record.
  std::memset(c.record, 0, kSettingsSize);
  if (e.config.settings_path.empty()) return kOk;
  FILE* f = std::fopen(e.config.settings_path.c_str(), "rbe");
  if (!f) return kOk;  // no settings yet: the defaults
  // One byte more than a record: a file that is too long reads as kSettingsSize + 1 and is
  // refused, not cut short.
  uint8_t buf[kSettingsSize + 1];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  if (n != kSettingsSize) {
    c.line.text("error", "settings file of the wrong size");
    return kBadName;
  }
  std::memcpy(c.record, buf, kSettingsSize);
  return kOk;
}

uint32_t storeSettings(Engine& e, Call& c) {
  if (e.config.settings_path.empty()) return kBadName;  // nowhere to keep them
  std::string error;
  // The length is given, so zero bytes inside the record are kept.
  const std::string bytes(reinterpret_cast<const char*>(c.record), kSettingsSize);
  return replaceFile(e.config.settings_path, bytes, error) ? kOk : kBadName;
}

uint32_t versionInfo(Engine& e, Call& c) {
  // A configured stamp of 0 counts as none.
  put(c.record, version::stamp, e.config.stamp ? e.config.stamp : kInterfaceStamp);
  return kOk;
}

uint32_t registerLog(Engine& e, Call& c) {
  // The record pointer is itself the function's address; nothing is read through it.
  e.log = reinterpret_cast<LogCallback>(reinterpret_cast<void*>(c.record));
  return kOk;
}

uint32_t registerRequest(Engine& e, Call& c) {
  e.request = reinterpret_cast<RequestCallback>(reinterpret_cast<void*>(c.record));
  return kOk;
}

uint32_t registerProgress(Engine& e, Call& c) {
  // Every slot is overwritten, so an earlier registration leaves nothing behind.
  for (uint32_t i = 0; i < kProgressSlots; ++i) e.progress[i] = get(c.record, progress::slots, i);
  return kOk;
}

}  // namespace engine

}  // namespace quorl
