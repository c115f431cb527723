// Checks of a partition, run when their batch is applied and reading only: the integrity check
// walks every directory and file through the engine's driver; the surface test reads every sector
// and reports those that cannot be read. Repairs are not carried out.
#include <algorithm>
#include <string>
#include <vector>

#include "command_handlers.h"
#include "partitions.h"
#include "volume_work.h"

namespace quorl {
namespace {

constexpr uint32_t kSurfaceChunk = 2048;    // sectors read at once; a failed chunk is read sector by sector
constexpr size_t kUnreadableShown = 16;     // sectors named in the report

// The partition a check names in the batch's view; the status when there is none to check.
template <uint32_t O>
uint32_t checkTarget(Engine& e, Call& c, Field<O, 4> id, Target& t) {
  t = targetOf(e, c, id);
  if (!t.batch || !t.entry) return kNoSuchObject;
  if (t.entry->kind == EntryKind::Free || t.entry->kind == EntryKind::Extended) return kNotPossible;
  return kOk;
}

uint32_t queueIntegrityCheck(Target& t, JournalLine& line) {
  if (!t.entry->fs.formatted) {
    line.text("error", "no file system to check");
    return kNotPossible;
  }
  int image = t.disk->image;
  uint64_t start = t.entry->start, size = t.entry->size;
  t.batch->work.push_back([image, start, size](Engine& en, JournalLine& l) -> uint32_t {
    if (image < 0 || size_t(image) >= en.images.size()) return kNoSuchObject;
    CheckCounts counts;
    std::string error;
    if (!checkVolume(en.images[size_t(image)]->path(), start, size, counts, error)) {
      l.text("error", "check file system: " + error);
      return kNotPossible;
    }
    l.num("directories", counts.directories).num("files", counts.files);
    en.logLine(0, "File system checked: " + std::to_string(counts.directories) + " directories and " +
                      std::to_string(counts.files) + " files read, no errors");
    return kOk;
  });
  return kOk;
}

// The sectors of [start, start + count) that cannot be read, in order.
std::vector<uint64_t> unreadableSectors(const DiskImage& img, uint64_t start, uint64_t count) {
  std::vector<uint64_t> bad;
  std::vector<uint8_t> buf(size_t(kSurfaceChunk) * 512);
  for (uint64_t at = 0; at < count; at += kSurfaceChunk) {
    uint32_t n = uint32_t(std::min<uint64_t>(kSurfaceChunk, count - at));
    if (img.read(start + at, n, buf.data())) continue;
    for (uint32_t i = 0; i < n; ++i)
      if (!img.read(start + at + i, 1, buf.data())) bad.push_back(at + i);
  }
  return bad;
}

std::string unreadableReport(const std::vector<uint64_t>& bad) {
  std::string text = "Surface test: " + std::to_string(bad.size()) + " unreadable sectors";
  for (size_t i = 0; i < bad.size() && i < kUnreadableShown; ++i) text += (i ? ", " : ": ") + std::to_string(bad[i]);
  if (bad.size() > kUnreadableShown) text += ", ...";
  return text;
}

}  // namespace

namespace checks {

uint32_t checkFileSystem(Engine& e, Call& c) {
  Target t;
  if (uint32_t st = checkTarget(e, c, details::id, t)) return st;
  return queueIntegrityCheck(t, c.line);
}

// Check and repair: the check is carried out, repairs (fixing errors, marking bad sectors) are not.
uint32_t repairFileSystem(Engine& e, Call& c) {
  Target t;
  if (uint32_t st = checkTarget(e, c, fsrepair::id, t)) return st;
  uint32_t options = get(c.record, fsrepair::options);
  c.line.num("options", options);
  if (options != 0) return recordedOnly(c);
  return queueIntegrityCheck(t, c.line);
}

uint32_t surfaceTest(Engine& e, Call& c) {
  Target t;
  if (uint32_t st = checkTarget(e, c, surface::id, t)) return st;
  int image = t.disk->image;
  uint64_t start = t.entry->start, size = t.entry->size;
  t.batch->work.push_back([image, start, size](Engine& en, JournalLine& l) -> uint32_t {
    if (image < 0 || size_t(image) >= en.images.size()) return kNoSuchObject;
    std::vector<uint64_t> bad = unreadableSectors(*en.images[size_t(image)], start, size);
    l.num("sectors", size).num("unreadable", bad.size());
    // Sectors are counted from the partition's start.
    en.logLine(0, bad.empty() ? "Surface test: " + std::to_string(size) + " sectors read, none unreadable"
                              : unreadableReport(bad));
    return kOk;
  });
  return kOk;
}

}  // namespace checks

}  // namespace quorl
