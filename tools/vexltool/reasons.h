// Reasons in words for vexltool's failures: what a status means, and what an image holds where no
// file system was recognised.
#pragma once

#include <string>
#include <vector>

#include "vexl/Host.h"
#include "vexl/Status.h"

namespace vexltool {

// What the status means, in a few words ("no such file or folder"); empty for an unknown value.
const char* StatusWords(VexlStatus st);

// The partitions of a partition table at the start of the device (an MBR with its logical
// partitions, or the GPT behind a protective MBR), one line each with the --offset of the partition
// (windowStart is the device's first byte in the image); the first line names the table. Empty when
// the device does not start with a partition table.
std::vector<std::string> PartitionTable(Vexl::CRWBlock& device, std::uint64_t windowStart);

}  // namespace vexltool
