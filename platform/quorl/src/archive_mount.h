// A partition of a disk image mounted through the Vexl engine for the archive work.
#pragma once
#include <cstdint>
#include <string>

#include "vexl/Volume.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexl/host/HeapMemory.h"
#include "vexl/host/SystemClock.h"

namespace quorl::archive {

struct PartitionMount {
  vexlhost::HeapMemory memory;
  vexlhost::FullStrings strings;
  vexlhost::SystemClock clock;
  vexlhost::FileDevice device;
  VexlVolume shell{&memory};
  // FAT, NTFS or Ext only: the file systems whose archives the engine keeps.
  bool mount(const std::string& image, uint64_t start, uint64_t sectors, bool write);
  // An ISO 9660 image of a disc (2048-byte blocks), read-only.
  bool mountDisc(const std::string& image);
};

}  // namespace quorl::archive
