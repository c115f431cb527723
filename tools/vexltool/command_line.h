// vexltool's command line: options anywhere (before or after the command), as "--opt value" or
// "--opt=value"; "--" ends the options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexl/Volume.h"

namespace vexltool {

struct Options {
    std::uint64_t offset = 0;
    std::uint32_t sectorSize = 512;
    bool haveSectorSize = false;  // given: the mounted volume must have sectors of that size
    std::uint32_t typeMask = VEXL_FS_ALL;
    bool readOnly = false;
    bool writeUnclean = false;
    bool replayJournal = false;
    bool recursive = false;  // ls -R
    bool haveLabel = false;  // format --label
    std::string label;
    std::uint64_t cluster = 0;     // format --cluster; 0: the type's default
    std::uint32_t formatType = 0;  // format TYPE as a type mask
    std::string image;
    std::string command;
    std::vector<std::string> args;
};

// What the command line asks: a run, the usage (-h, --help), or a usage error (why names it).
struct Parsed {
    enum Kind { kRun, kHelp, kUsageError } kind = kRun;
    std::string why;
};

Parsed ParseCommandLine(int argc, char** argv, Options* o);

// A whole number, decimal or with 0x; no sign.
bool ParseNumber(const char* s, std::uint64_t* out);

// A type by its driver's name or its type code. A type that no driver of the build can format is
// refused with why.
bool ParseFormatType(const std::string& s, std::uint32_t* type, std::string* why);

// The types this build can format, as the driver list says: "ntfs, fat16, fat32 (or their type code)".
std::string FormattableTypes();

}  // namespace vexltool
