/*
 * Keeps a text list of archive ids and paths that is loaded whole, changed in memory and written
 * back whole. Each operation builds its own Database, loads it, and saves only after its checks
 * have passed, so a refused change leaves the file as it was. The order of the lines carries
 * meaning: new records go to the end, and lookups walk backwards to answer the newest first. Ids
 * are taken from the archive's own header, which can be read without a password.
 */
#include "archive_database.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "archive_table.h"
#include "replaced_file.h"

namespace quorl {
namespace archive {
namespace {

constexpr size_t kMaxEntries = 1u << 20;
// A longer line fails the whole load; it is not skipped.
constexpr size_t kMaxLine = 8192;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size test comes first so that the two separator positions and all the hex digits can be
// indexed. The substring starts at the slash, so the path keeps it.
bool parseEntry(const std::string& line, DatabaseEntry& out) {
  if (line.size() < kIdSize * 2 + 2 || line[kIdSize * 2] != ' ' || line[kIdSize * 2 + 1] != '/') return false;
  for (size_t i = 0; i < kIdSize; ++i) {
    int hi = hexDigit(line[2 * i]), lo = hexDigit(line[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.id[i] = uint8_t(hi << 4 | lo);
  }
  out.path = line.substr(kIdSize * 2 + 1);
  return true;
}

}  // namespace

// Works on the text alone, so symbolic links are not resolved: "/a/./b/../c" becomes "/a/c". When
// the current directory cannot be found, the path is normalized as given.
std::string databasePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return (ec ? std::filesystem::path(path) : p).lexically_normal().string();
}

// On failure the entries read before the bad line stay in entries_, so a caller must drop the
// object and not save it.
bool Database::load(std::string& error) {
  entries_.clear();
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return true;
    error = file_ + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    ++n;
    DatabaseEntry e;
    if (line.size() > kMaxLine || !parseEntry(line, e) || entries_.size() >= kMaxEntries) {
      error = file_ + ", line " + std::to_string(n) + ": not an archive entry";
      return false;
    }
    entries_.push_back(std::move(e));
  }
  if (in.bad()) {
    error = file_ + ": cannot be read";
    return false;
  }
  return true;
}

bool Database::save(std::string& error) const {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (const auto& entry : entries_) {
    for (size_t k = 0; k < kIdSize; ++k) text += {kHex[entry.id[k] >> 4], kHex[entry.id[k] & 15]};
    text += ' ' + entry.path + '\n';
  }
  return replaceFile(file_, text, error);
}

// Erasing and appending, instead of changing the entry where it stands, moves a path recorded
// again to the newest place.
void Database::record(const uint8_t* id, const std::string& path) {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].path == path) {
      entries_.erase(entries_.begin() + long(i));
      break;
    }
  DatabaseEntry e;
  std::memcpy(e.id, id, kIdSize);
  e.path = path;
  entries_.push_back(std::move(e));
}

std::vector<std::string> Database::pathsOf(const uint8_t* id) const {
  std::vector<std::string> v;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (std::memcmp(it->id, id, kIdSize) == 0) v.push_back(it->path);
  return v;
}

// Moved entries keep their place in the order. When `from` and `to` are equal, the first branch
// keeps the entry, so nothing is lost.
std::vector<DatabaseEntry> Database::move(const std::string& from, const std::string& to) {
  std::vector<DatabaseEntry> moved, kept;
  for (auto& e : entries_) {
    if (e.path == from) {
      e.path = to;
      moved.push_back(e);
      kept.push_back(e);
    } else if (e.path != to) {
      kept.push_back(e);  // one entry a path: what was recorded at `to` before is gone
    }
  }
  // Without a match the list stays untouched, including what is recorded at `to`.
  if (!moved.empty()) entries_ = std::move(kept);
  return moved;
}

}  // namespace archive

namespace ar = archive;

// The id is read back from the finished file. Every failure ends up in `error` and becomes a
// warning, never a failed store.
void recordStoredArchive(Engine& e, const std::string& path, JournalLine& line) {
  if (e.config.database_path.empty()) return;
  ar::Reader rd;
  ar::Database db(e.config.database_path);
  std::string error;
  if (rd.openHeader(path) != ar::kFine) error = path + ": cannot be read back";
  if (error.empty() && db.load(error)) {
    db.record(rd.header().id, ar::databasePath(path));
    db.save(error);
  }
  if (error.empty()) return;
  line.text("warning", "not recorded in the archive database: " + error);
  e.logLine(0, "The archive " + path + " was made but is not recorded in the archive database: " + error);
}

// A database that cannot be loaded gives the same empty answer as an unknown id.
std::vector<std::string> recordedArchivePaths(const uint8_t* id) {
  const std::string& file = Engine::instance().config.database_path;
  if (file.empty()) return {};
  ar::Database db(file);
  std::string error;
  return db.load(error) ? db.pathsOf(id) : std::vector<std::string>{};
}

uint32_t archivePathCommand(Engine& e, Call& c) {
  std::string from = text(c.record, archpath::from);
  std::string to = text(c.record, archpath::to);
  c.line.text("old", from).text("new", to);
  if (e.config.database_path.empty()) {
    c.line.text("error", "the engine keeps no archive database (no database line in " + std::string(kConfigVariable) + ")");
    return kNotPossible;
  }
  if (from.empty() || to.empty()) return kBadName;
  // The strings are captured by value so that the work does not depend on the call's record when
  // it runs.
  auto work = [from, to](Engine& en, JournalLine& line) -> uint32_t {
    ar::Database db(en.config.database_path);
    std::string error;
    if (!db.load(error)) {
      line.text("error", error);
      return kNotPossible;
    }
    // This changes only the list in memory; the checks below can still refuse the move before
    // save.
    std::vector<ar::DatabaseEntry> moved = db.move(ar::databasePath(from), ar::databasePath(to));
    if (moved.empty()) {
      line.text("error", from + " is not in the archive database " + db.file());
      return kNoSuchObject;
    }
    // The new place must hold the archive the database knew at the old one.
    ar::Reader rd;
    if (rd.openHeader(to) != ar::kFine) {
      line.text("error", to + ": no archive there");
      return kBadName;
    }
    for (const auto& m : moved)
      if (std::memcmp(m.id, rd.header().id, ar::kIdSize) != 0) {
        line.text("error", to + " is not the archive recorded at " + from);
        return kInvalidArgument;
      }
    if (!db.save(error)) {
      line.text("error", error);
      return kNotPossible;
    }
    return kOk;
  };
  return runOrQueue(e, c, std::move(work));
}

}  // namespace quorl
