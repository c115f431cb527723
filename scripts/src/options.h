// The command line of the script interpreter.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace scripts {

enum OptionFlag : uint32_t {
  OPT_HELP = 0x1,
  OPT_VERSION = 0x2,
  OPT_VERBOSE = 0x4,
  OPT_SILENT = 0x8,
  OPT_NO_WARNINGS = 0x10,
  OPT_ERROR_LIMIT = 0x20,
  OPT_GUIPRINT = 0x40,
  OPT_EXPERT = 0x80,
  OPT_NO_CHS = 0x100,
  OPT_EBIOS = 0x200,
  OPT_BURN_EMULATOR = 0x400,
  OPT_ALTERNATE = 0x800,
  OPT_DAILY = 0x1000,
  OPT_GRAPH = 0x2000,
  OPT_DONT_CHECK_LOCKS = 0x4000,
  OPT_APPEND_OUTPUT = 0x10000,
  OPT_APPLY_WITH_REBOOT = 0x20000,
  OPT_FORCE_REBOOT = 0x40000,
  OPT_CYCLE_WORK = 0x80000,
  OPT_EXTERNAL_LIB = 0x100000,
  OPT_CUT_PROGRESS = 0x200000,
  OPT_REBOOT_ON_CONFIRM = 0x400000,
};

struct IntParam {
  std::string name;
  uint32_t value;
};
struct StringParam {
  std::string name;
  std::string value;
};

struct ScriptOptions {
  std::string input_path = "kwi.in";
  std::string output_path = "kwi.out";
  std::string program_path;
  std::string post_config_path;
  std::string external_lib_path;
  int32_t error_limit = 0;
  int32_t daily_days = 0;
  bool has_script_text = false;
  std::string script_text;
  uint32_t flags = 0;
  // Newest first, as given in reverse command-line order.
  std::vector<IntParam> int_params;
  std::vector<StringParam> string_params;
  // Not part of the record proper: main's own switches.
  bool multiple = false;
  bool respath_given = false;
  std::string respath;
};

// Run statuses shared with the engine's numbering.
constexpr uint32_t kStatusInvalidArgument = 0x1100a;
constexpr uint32_t kStatusRestart = 0x1100b;
constexpr uint32_t kStatusOtherInstance = 0x11000;
constexpr uint32_t kStatusOutOfMemory = 0x1001a;
constexpr uint32_t kStatusLibraryEnd = 0x11110;

// Parses argv[1..]; on a refused line writes the message and returns kStatusInvalidArgument,
// else 0.
class Interp;
uint32_t parseCommandLine(Interp& I, int argc, const char* const* argv, ScriptOptions& o);

// Strict strtoul with the 32-bit C library's range: out of range saturates at 0xFFFFFFFF, a
// leading minus wraps around.
uint32_t strtoul32(const std::string& text, int base);

}  // namespace scripts

namespace scripts {
// The run's 32-bit result as a process exit status: 0 stays 0, 1 to 255 stay, the run statuses
// get codes of their own, anything else (engine statuses, negative or large EXIT values) is 254,
// so that no failure reads as success.
int exitStatusFor(uint32_t result);
}  // namespace scripts
