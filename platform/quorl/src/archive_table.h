// The archives the layer has opened (command 278), by handle, and the work of storing and
// restoring sectors that batches queue.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "archive_file.h"
#include "engine.h"

namespace quorl {

struct OpenArchive {
  std::string path;
  std::string password;  // kept only while the handle lives; cleansed when it goes
  archive::Header header;
  std::vector<uint32_t> parts;  // handles of the members of a set
  uint32_t base = 0;            // handle of the base archive of an increment
  bool host_copy = false;       // path is our private copy of an archive on an engine volume or a disc
  std::string shown;            // the name the journal gives a private copy (its path is random)
};

// An archive and the bases it builds on, oldest first; empty when a base handle is gone.
std::vector<OpenArchive> chainOf(const OpenArchive& a);

// The archive a handle names; null for an unknown one.
OpenArchive* findArchive(uint32_t handle);
// Opens and checks an archive (the password must open it); its handle, or a status.
uint32_t openArchive(const std::string& path, const std::string& password, uint32_t& handle, JournalLine& line);
// Engine statuses of the archive results.
uint32_t archiveStatus(archive::Result r);

// Wipes a password before its string goes.
void cleanse(std::string& s);

}  // namespace quorl
