// The engine's archive database: where each archive it stored lies, by the archive's id, so that an
// increment finds its base after the base has moved (BASE UPDATE). A text file, one archive a line:
// the id in hex, a space, the archive's absolute path. It is written beside itself and renamed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "archive_file.h"
#include "engine.h"

namespace quorl {
namespace archive {

struct DatabaseEntry {
  uint8_t id[kIdSize] = {};
  std::string path;
};

class Database {
 public:
  explicit Database(std::string file) : file_(std::move(file)) {}
  // A missing file is an empty database; false with a reason for one that cannot be read or holds
  // a line that is not an entry.
  bool load(std::string& error);
  bool save(std::string& error) const;
  // The archive `id` lies at `path` (absolute); an entry of the same path is replaced.
  void record(const uint8_t* id, const std::string& path);
  // The paths recorded for an id, the newest first.
  std::vector<std::string> pathsOf(const uint8_t* id) const;
  // The entries at `from` now name `to`; the ids they hold (none when `from` is not recorded).
  std::vector<DatabaseEntry> move(const std::string& from, const std::string& to);
  const std::string& file() const { return file_; }

 private:
  std::string file_;
  std::vector<DatabaseEntry> entries_;
};

// A path as the database keeps it: absolute, without "." and ".." steps.
std::string databasePath(const std::string& path);

}  // namespace archive

// Records an archive the engine wrote on the host, when the configuration names a database; an entry
// that cannot be written is reported on the console (the archive itself is made).
void recordStoredArchive(Engine& e, const std::string& path, JournalLine& line);
// Where the database saw the archive with this id, the newest first; empty without a database.
std::vector<std::string> recordedArchivePaths(const uint8_t* id);
// Command 335: an archive of the database has moved.
uint32_t archivePathCommand(Engine& e, Call& c);

}  // namespace quorl
