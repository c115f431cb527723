// The engine's configuration: which image files (or named block devices) are its disks, where its
// settings, archive database and journal live, and the test switches (renumbering, faults,
// interface stamp).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace quorl {

struct DiskEntry {
  std::string path;
  std::string name;      // Linux-style name, "" = by order
  bool device = false;   // named with "device": a block device is allowed
  int line = 0;          // of the configuration file, for the reports
};

// An optical drive: an image file (or a named block device) the engine lists with command 283.
struct OpticalEntry {
  std::string path;
  uint8_t number = 0;    // the engine's drive number
  bool device = false;   // named with "optical-device": a block device is allowed
  uint32_t recorder = 0; // named with "recorder": the optical library's drive (1, 2, ...); no path
  int line = 0;
};

struct Fault {
  uint32_t command;      // stubAct code; kFaultInit / kFaultDone for the entry points
  uint32_t occurrence;   // 1 = the first call
  uint32_t status;
};
constexpr uint32_t kFaultInit = 0xFFFF0001, kFaultDone = 0xFFFF0002;

struct Config {
  std::vector<DiskEntry> disks;
  std::vector<OpticalEntry> opticals;
  std::string settings_path;
  std::string database_path;  // the archive database; "" keeps none
  std::string journal_path;
  bool renumber = false;
  uint32_t stamp = 0;  // 0: the engine's own
  std::vector<Fault> faults;
};

// The variable that names the configuration file.
constexpr const char* kConfigVariable = "QUORL_CONFIG";

// Reads the configuration file; false with a reason on a malformed line or an unreadable file (the
// reason names the variable, the file and the line).
bool loadConfig(const std::string& path, Config& out, std::string& error);

// "QUORL_CONFIG=<path>, line <n>": where a report points.
std::string configPlace(const std::string& path, int line);

}  // namespace quorl
