// vexlkit: damages aimed at one field of a format's own structures, for the corruption campaign
// (MutantCampaign::Aim), found on the tree MutantCampaign::Populate writes:
//   FAT    the FAT count (4, 255); a chain that loops back (/top.bin after 10 clusters, /d/sub/g.bin
//          onto itself) in every FAT copy; FAT32's FSInfo free count
//   Ext    a file's first block pointer naming a folder's block (/many/name03.txt -> /old, /d/sub/g.bin
//          -> /d, /old/f2.bin -> /); free block and inode counts of the super block and the group
//          descriptors against the bitmaps
//   NTFS   $UpCase's initialised and data sizes and its first sector; index keys out of order (root's
//          "many" and "old", /many's "name20.txt"); index child pointers of the root and /many; index entries naming
//          $MFT or $MFTMirr
//   HFS+   catalog child pointers (the header node, a free node, the root itself, two swapped, the
//          last onto the first leaf);
//          node kinds (header, root, leaf); the free block count
//   vexlkit::AimFat(&campaign, VEXL_FS_FAT16);
//   vexlkit::AimExt(&campaign, "base.img");   // the populated image as a file, for debugfs
// Each answers how many damages it aimed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vexlkit/Mutants.h"

namespace vexlkit {

std::size_t AimFat(MutantCampaign* campaign, std::uint32_t mask);
std::size_t AimExt(MutantCampaign* campaign, const std::string& imagePath);
std::size_t AimNtfs(MutantCampaign* campaign);
std::size_t AimHfs(MutantCampaign* campaign);

}  // namespace vexlkit
