// Floppy drives by drive letter.
//
// The letters come from a configuration: the environment variable KIT_FLOPPY_UNITS, else the file
// named by KIT_FLOPPY_CONFIG, else A=/dev/fd0 and B=/dev/fd1 when those exist. A configuration has one
// entry a line (or ';'-separated): "LETTER=PATH", PATH an image file or a /dev/fdN node; '#' starts a
// comment. Nothing else is ever opened: other device nodes are refused.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace kit::floppy {

struct Geometry {
    uint32_t bytesPerSector = 0;
    uint32_t sectorsPerTrack = 0;
    uint32_t heads = 0;
    uint32_t cylinders = 0;
};

// Letter (upper case) -> path.
std::map<char, std::string> Drives();
std::map<char, std::string> ParseConfiguration(const std::string& text);
// The path of a letter, empty when there is none.
std::string PathOf(char letter);

// Opens the drive's path for writing (an image file is neither created nor truncated); -1 when the
// letter has no usable path.
int OpenForWriting(char letter);
// The format of the disk behind an open descriptor: an image file by its size (the standard PC
// floppy sizes), a /dev/fdN node by the kernel's parameters. False when it cannot be told.
bool GetGeometry(int fd, Geometry* out);
// Whether the drive takes 3.5" 1.44 MB disks: an image file of that size, or a /dev/fdN drive of a
// 3.5" high or extra density type.
bool Is144Drive(char letter);

}  // namespace kit::floppy
