// vexlkit: the peer tools of each format as a campaign's judge (PeerJudge of Campaign.h): the reader
// of single files, the volume's own "not cleanly unmounted" mark, the checker in its no-change mode
// and the checker's repair. Every peer run is stopped after a minute, for images a mutant made.
//   FAT    mcopy, FAT entry 1's clean bit (FAT12: boot sector byte 0x25), fsck.fat -n / -a
//   Ext    debugfs cat, s_state's valid bit, e2fsck -fn / -fy
//   NTFS   ntfscat, $Volume's dirty flag, ntfsfix -n / ntfsfix
//   HFS+   7-Zip (the volume's files below its name), no mark, no checker
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexlkit/Campaign.h"

namespace vexlkit {

// mask: VEXL_FS_FAT12, VEXL_FS_FAT16 or VEXL_FS_FAT32 (where the mark is kept).
PeerJudge FatPeerJudge(std::uint32_t mask);
bool FatMarkedDirty(const std::vector<std::uint8_t>& image, std::uint32_t mask);
PeerJudge ExtPeerJudge();
PeerJudge NtfsPeerJudge();
// Whether $Volume (record 3) carries the "not cleanly unmounted" flag; false when the image is too
// damaged to tell.
bool NtfsMarkedDirty(const std::vector<std::uint8_t>& image);
// label: the volume name 7-Zip shows as the top folder.
PeerJudge HfsPeerJudge(const std::string& label);

}  // namespace vexlkit
