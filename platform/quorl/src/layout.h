// The partition layout of one disk as the engine sees it: the entries of the MBR, the logical
// partitions of the EBR chain, the free spaces between them, and what each one holds.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "overlay.h"

namespace quorl {

class DiskImage;

struct FsInfo {
  uint8_t code = 0;          // file-system code of the listings
  bool recognised = false;
  bool formatted = false;
  std::array<char, 11> label{' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  uint32_t used = 0;         // sectors
  uint32_t serial = 0;
  uint8_t cluster = 0;       // sectors per cluster
  uint8_t fats = 0;
  uint32_t root_entries = 0;
  uint16_t reserved = 0;     // boot-area sectors
};

// Partition type bytes the engine writes or tells apart.
namespace ptype {
constexpr uint8_t kExtendedChs = 0x05, kExtendedLba = 0x0F, kExtendedLinux = 0x85;
constexpr uint8_t kFat16 = 0x06, kFat32Lba = 0x0C, kNtfs = 0x07, kLinux = 0x83;
constexpr uint8_t kHiddenBackup = 0x12;   // the hidden backup partition
constexpr uint8_t kNoFileSystem = 0xDA;   // data that is no file system
constexpr uint8_t kHiddenBit = 0x10;      // FAT and NTFS types hide by their 0x10 variant

inline bool isExtended(uint8_t t) { return t == kExtendedChs || t == kExtendedLba || t == kExtendedLinux; }
// A FAT or NTFS type, shown or hidden: the types that have a hidden variant.
inline bool hideable(uint8_t t) {
  switch (t & ~kHiddenBit) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E: return true;
    default: return false;
  }
}
// The hidden variant of a FAT or NTFS type. Other types that carry the 0x10 bit (the hidden backup
// partition, data of no file system, foreign systems) are not hidden by it.
inline bool isHidden(uint8_t t) { return (t & kHiddenBit) && hideable(t); }
// The type a new file system gets: `fresh`, hidden when the type it replaces was hidden.
inline uint8_t keepHidden(uint8_t was, uint8_t fresh) {
  return isHidden(was) && hideable(fresh) ? uint8_t(fresh | kHiddenBit) : fresh;
}
}  // namespace ptype

// The disk signature in the master boot record.
constexpr uint32_t kMbrSignatureAt = 440;

enum class EntryKind { Primary, Extended, Logical, Free };

struct Entry {
  EntryKind kind = EntryKind::Free;
  bool inside = false;      // inside the extended partition (logicals and their free spaces)
  uint32_t start = 0, size = 0;
  uint8_t type = 0;
  bool active = false;
  bool error = false;       // the table entry does not fit the disk
  int slot = -1;            // MBR slot 0-3, -1 for logicals and free spaces
  uint32_t ebr = 0;         // sector of a logical's EBR
  int linux_number = 0;     // 1-4 by slot, 5 on for logicals, 0 for free spaces
  FsInfo fs;
  // Identity: a key that follows the object through views, the id of the current view, its tag.
  uint64_t key = 0;
  uint32_t id = 0;
  std::string tag;
};

struct Disk {
  uint64_t key = 0;
  uint32_t id = 0;
  std::string tag;
  int image = -1;           // index of its DiskImage
  std::string name;         // "hda", "sdb", ...
  uint64_t sectors = 0;
  uint32_t signature = 0;
  bool has_table = false;   // a valid MBR was read
  std::vector<Entry> entries;  // engine order: table entries by start, each extended followed by
                               // its inside entries
  // Why the engine changes nothing on this disk (a GPT disk, a table that is not consistent); empty
  // for a disk it may change.
  std::string unchangeable;
  SectorOverlay data;       // what a batch's files wrote, until the batch is applied
};

constexpr uint32_t kMinFreeSectors = 2048;

// Reads sectors in place of the image: the disk as queued work will leave it (a restore's archive
// laid over the disk).
using SectorRead = std::function<bool(uint64_t sector, uint32_t count, uint8_t* out)>;

// Reads the MBR and the EBR chain; bad tables are read as far as they are sound. Through `over`
// when given; `probe` false leaves the file systems unread.
bool readLayout(const DiskImage& img, Disk& d, std::string& error, const SectorRead* over = nullptr,
                bool probe = true);
// The table the disk holds now, in the form of tableImage; empty when none can be read.
std::string tableOnDisk(const DiskImage& img);
// The free spaces between the partitions, replacing the old ones (tags follow by start).
void computeFreeSpaces(Disk& d);
// Writes the MBR and EBR chain when they differ from what the disk holds now, then reads them back:
// false with the reason when they cannot be written or do not read back as planned.
bool writeLayout(DiskImage& img, Disk& d, std::string& error);
// A text form of the table entries, to see whether a write is needed.
std::string tableImage(const Disk& d);
// What the partition holds, read through `over` when given.
FsInfo probeFileSystem(const DiskImage& img, uint32_t start, uint32_t size, uint8_t type,
                       const SectorRead* over = nullptr);

}  // namespace quorl
