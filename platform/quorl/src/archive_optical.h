// Archives on optical drives: a store records the archive, made in a private host file, onto the
// disc of a recorder of the optical library as the one file of an ISO 9660 image; a restore reads it
// back off the disc (a recorder's, or an image drive's) into a private host file.
#pragma once
#include <cstdint>
#include <string>

#include "engine.h"

namespace quorl::archive {

// The configured optical drive with that engine drive number; null when there is none.
const OpticalDrive* opticalDrive(const Engine& e, uint32_t number);

// A name a disc can hold the archive under: a plain file name (no folders).
bool discFileName(const std::string& name);

// Records the host file onto the blank disc of a recorder as `name` (a plain file name) of an ISO
// 9660 image. A status, with the reason on the journal line when it fails.
uint32_t recordOnDisc(const OpticalDrive& drive, const std::string& host, const std::string& name, JournalLine& line);

// Copies file `name` of the disc into the host file `host`. A status, with the reason on the line.
uint32_t copyOffDisc(const OpticalDrive& drive, const std::string& name, const std::string& host, JournalLine& line);

}  // namespace quorl::archive
