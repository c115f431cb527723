// File-system work on one partition of an image through the Vexl engine: formats with our own
// formatters, label and serial, growing and shrinking. Each call opens a window over the
// partition's sectors and closes it before it answers.
#pragma once
#include <cstdint>
#include <string>

namespace Vexl {
class CRWBlock;
}

namespace quorl {

// The formatter type of a file-system code (0 and 1 FAT16, 2 FAT32, 4 NTFS); 0 for none.
uint32_t formatterType(uint8_t code);
// True when a volume of the code fits `sectors`; the formatter's cluster sizes in bytes.
bool formatFits(uint8_t code, uint64_t sectors, uint32_t* min_cluster = nullptr, uint32_t* max_cluster = nullptr,
                uint32_t* default_cluster = nullptr);
// The partition type byte a new volume of the code gets.
uint8_t typeByteFor(uint8_t code);

bool formatVolume(const std::string& image, uint64_t start, uint64_t sectors, uint8_t code,
                  const std::string& label, uint32_t cluster_bytes, std::string& error);
// Either may be null.
bool setVolumeInfo(const std::string& image, uint64_t start, uint64_t sectors, const std::string* label,
                   const uint64_t* serial, std::string& error);
// Grows or shrinks the file system to `new_sectors` (the window covers the larger of both sizes).
bool resizeVolume(const std::string& image, uint64_t start, uint64_t old_sectors, uint64_t new_sectors,
                  std::string& error);
// What the engine's driver reads of a volume: its label (as the driver gives it, UTF-8) and the
// sectors in use. False when no driver of the engine mounts it.
struct VolumeFacts {
  std::string label;
  uint64_t used_sectors = 0;
};
bool readVolumeFacts(const std::string& image, uint64_t start, uint64_t sectors, VolumeFacts& out);
// The same over a device of the caller's (read only).
bool readVolumeFacts(Vexl::CRWBlock& device, VolumeFacts& out);
// Reads every directory and every file of the volume through the engine (nothing is written).
// False with the first fault the engine reports; the counts of what was read.
struct CheckCounts {
  uint64_t directories = 0, files = 0, bytes = 0;
};
bool checkVolume(const std::string& image, uint64_t start, uint64_t sectors, CheckCounts& counts, std::string& error);
// Converts the FAT12/FAT16 volume to FAT32 in place: its sectors are kept in a temporary file,
// the partition is formatted FAT32 with the old label and serial, and the tree is copied back from
// the kept sectors through the engine (directories and file contents; times and attributes are the
// new volume's). On a failure the kept sectors are written back.
bool convertToFat32(const std::string& image, uint64_t start, uint64_t sectors, std::string& error);
// The smallest size the file system can be shrunk to, in sectors; false when it cannot shrink.
bool smallestVolume(const std::string& image, uint64_t start, uint64_t sectors, uint64_t& smallest);

}  // namespace quorl
