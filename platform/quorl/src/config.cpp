#include "config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorl {
namespace {

bool number(const std::string& text, uint32_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != 0 || v > 0xFFFFFFFFull) return false;
  out = uint32_t(v);
  return true;
}

}  // namespace

std::string configPlace(const std::string& path, int line) {
  return std::string(kConfigVariable) + "=" + path + ", line " + std::to_string(line);
}

// One setting a line: "disk <path> [name]", "device <path> [name]", "optical <path> [number]",
// "optical-device <path> [number]" (the engine's drive number, by default the drive's place),
// "recorder <drive> [number]" (a recorder of the optical library, by its drive number there),
// "settings <path>", "database <path>" (the archive database),
// "journal <path>", "renumber", "stamp <n>", "fault <command|init|done> <occurrence> <status>".
// Blank lines and lines starting with '#' are ignored. Paths hold no spaces.
bool loadConfig(const std::string& path, Config& out, std::string& error) {
  // A folder opens as a stream that reads nothing: it would start an engine without disks.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = std::string(kConfigVariable) + "=" + path + ": " + std::strerror(EISDIR);
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    error = std::string(kConfigVariable) + "=" + path + ": " + std::strerror(errno);
    return false;
  }
  out = Config{};
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::istringstream ws(line);
    std::vector<std::string> w;
    for (std::string t; ws >> t;) w.push_back(t);
    if (w.empty() || w[0][0] == '#') continue;
    bool ok = true;
    if ((w[0] == "disk" || w[0] == "device") && (w.size() == 2 || w.size() == 3)) {
      out.disks.push_back({w[1], w.size() == 3 ? w[2] : std::string(), w[0] == "device", n});
    } else if ((w[0] == "optical" || w[0] == "optical-device") && (w.size() == 2 || w.size() == 3)) {
      uint32_t nr = uint32_t(out.opticals.size());
      ok = (w.size() == 2 || number(w[2], nr)) && nr <= 0xFF;
      if (ok) out.opticals.push_back({w[1], uint8_t(nr), w[0] == "optical-device", 0, n});
    } else if (w[0] == "recorder" && (w.size() == 2 || w.size() == 3)) {
      uint32_t drive = 0, nr = uint32_t(out.opticals.size());
      ok = number(w[1], drive) && drive >= 1 && drive <= 0xFF && (w.size() == 2 || number(w[2], nr)) && nr <= 0xFF;
      if (ok) out.opticals.push_back({std::string(), uint8_t(nr), false, drive, n});
    } else if (w[0] == "settings" && w.size() == 2) {
      out.settings_path = w[1];
    } else if (w[0] == "database" && w.size() == 2) {
      out.database_path = w[1];
    } else if (w[0] == "journal" && w.size() == 2) {
      out.journal_path = w[1];
    } else if (w[0] == "renumber" && w.size() == 1) {
      out.renumber = true;
    } else if (w[0] == "stamp" && w.size() == 2) {
      ok = number(w[1], out.stamp);
    } else if (w[0] == "fault" && w.size() == 4) {
      Fault f{};
      if (w[1] == "init") f.command = kFaultInit;
      else if (w[1] == "done") f.command = kFaultDone;
      else ok = number(w[1], f.command);
      ok = ok && number(w[2], f.occurrence) && f.occurrence > 0 && number(w[3], f.status);
      if (ok) out.faults.push_back(f);
    } else {
      ok = false;
    }
    if (!ok) {
      error = configPlace(path, n) + ": malformed line \"" + line + "\" (lines: disk, device, optical, " +
              "optical-device, recorder, settings, database, journal, renumber, stamp, fault)";
      return false;
    }
  }
  return true;
}

}  // namespace quorl
