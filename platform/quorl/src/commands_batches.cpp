// Operation batches: each one a copy of the newest view, applied oldest first or dropped newest
// first. Only applying writes to the disks.
#include <cstring>

#include "command_handlers.h"
#include "engine.h"

namespace quorl {
namespace batches {

uint32_t openBatch(Engine& e, Call& c) {
  uint32_t newest = e.batches.empty() ? 0 : e.batches.back().handle;
  if (c.handle != newest) return kNoSuchObject;
  Batch b;
  b.handle = e.next_handle++;
  b.view = e.batches.empty() ? e.base : e.batches.back().view;
  if (e.config.renumber) e.assignIds(b.view, true);
  put(c.record, batchvalue::handle, b.handle);
  c.line.num("batch", b.handle);
  e.batches.push_back(std::move(b));
  return kOk;
}

uint32_t undoBatch(Engine& e, Call& c) {
  if (e.batches.empty() || e.batches.back().handle != c.handle) return kNoSuchObject;
  e.batches.pop_back();
  if (e.config.renumber) e.assignIds(e.batches.empty() ? e.base : e.batches.back().view, true);
  return kOk;
}

namespace {
// The batches still open were planned on the views of the one that failed: none of them may write.
void refusePlannedOnFailure(Engine& e) {
  for (auto& b : e.batches)
    if (!b.refused) {
      b.refused = kNotPossible;
      b.refused_why = "it was planned on a batch that failed to apply";
    }
}
}  // namespace

namespace {

// The tables of every disk as the view plans them, written where the disk holds another.
uint32_t writeTables(Engine& e, View& v, JournalLine& line) {
  for (auto& d : v.disks) {
    std::string error;
    if (!writeLayout(*e.images[size_t(d.image)], d, error)) {
      line.text("error", error);
      return kNotPossible;
    }
    if (!e.images[size_t(d.image)]->rereadOk()) line.text("warning", d.name + ": the kernel keeps its old partitions");
  }
  return kOk;
}

bool sameFileSystem(uint8_t planned, uint8_t found) {
  // FAT12 and FAT16 are one kind to the formatter: the cluster count decides.
  return planned == found || (planned <= fscode::kFat12 && found <= fscode::kFat12);
}

// What the disks hold after the batch, held against what the batch planned: each table as the
// view has it, and each volume the view names of the kind it names. A difference is the batch's
// failure, with the disk, the place and what differs.
uint32_t readBack(Engine& e, const View& v, JournalLine& line) {
  for (const auto& d : v.disks) {
    const DiskImage& img = *e.images[size_t(d.image)];
    if (tableOnDisk(img) != tableImage(d)) {
      line.text("error", d.name + ": the partition table read back is not the one planned");
      return kNotPossible;
    }
    for (const auto& x : d.entries) {
      if (x.kind == EntryKind::Free || x.kind == EntryKind::Extended || x.error || !x.fs.formatted) continue;
      FsInfo held = probeFileSystem(img, x.start, x.size, x.type);
      if (!held.formatted || !sameFileSystem(x.fs.code, held.code)) {
        line.text("error", d.name + ": the partition at sector " + std::to_string(x.start) + " holds " +
                               (held.formatted ? "file system " + std::to_string(held.code) : "no file system") +
                               ", not the planned file system " + std::to_string(x.fs.code));
        return kNotPossible;
      }
    }
  }
  return kOk;
}

}  // namespace

uint32_t applyBatch(Engine& e, Call& c) {
  if (e.batches.empty() || e.batches.front().handle != c.handle) return kNoSuchObject;
  // A batch planned on one that failed is gone too: the next one opens over the disks as they are.
  if (uint32_t refused = e.batches.front().refused) {
    c.line.text("error", e.batches.front().refused_why);
    e.batches.erase(e.batches.begin());  // the caller drops it too: nothing of it was written
    refusePlannedOnFailure(e);
    return refused;
  }
  for (auto& check : e.batches.front().checks)
    if (uint32_t st = check(e, c.line); st != kOk) {
      e.batches.erase(e.batches.begin());
      refusePlannedOnFailure(e);
      return st;
    }
  uint32_t value = 0;
  e.callProgress(0, 0, 0, &value);
  View& v = e.batches.front().view;
  uint32_t status = kOk;
  // What the batch's files wrote goes first: the formats, copies and moves queued after them act on
  // it, as they would have in the script's order (files cannot be reached while such work waits).
  for (auto& d : v.disks) {
    for (size_t i = 1; i < e.batches.size(); ++i)
      for (auto& later : e.batches[i].view.disks)
        if (later.key == d.key) later.data.forgetShared(d.data);
    bool data = d.image >= 0 && size_t(d.image) < e.images.size() && d.data.applyTo(*e.images[size_t(d.image)]);
    if (!data) {
      c.line.text("error", "cannot write the batch's sectors");
      status = kNotPossible;
      break;
    }
  }
  std::string write_error;
  if (status == kOk && !runPendingWrites(e, e.batches.front(), write_error)) {
    c.line.text("error", write_error);
    status = kNotPossible;
  }
  if (status == kOk) status = writeTables(e, v, c.line);
  for (size_t i = 0; status == kOk && i < e.batches.front().work.size(); ++i)
    status = e.batches.front().work[i](e, c.line);
  // The work (a restore) may have written tables of its own; the plan has the last word, and what
  // the disks then hold is read back before the batch counts as applied.
  if (status == kOk && !e.batches.front().work.empty()) status = writeTables(e, v, c.line);
  if (status == kOk) status = readBack(e, v, c.line);
  e.callProgress(3, 0, 100, nullptr);
  e.callProgress(3, 1, 100, nullptr);
  e.callProgress(1, 0, 0, nullptr);
  // A batch that failed is gone as its caller's node is, and what the disks now hold is read from
  // them: its tables may be written and its later work not, or nothing of it.
  if (status != kOk) {
    for (auto& d : e.base.disks) rereadDisk(e, d);
    e.batches.erase(e.batches.begin());
    refusePlannedOnFailure(e);
    return status;
  }
  e.base = std::move(v);
  probeAgain(e, e.base);
  e.batches.erase(e.batches.begin());
  if (e.config.renumber) e.assignIds(e.batches.empty() ? e.base : e.batches.back().view, true);
  e.logLine(0, "Operations applied");
  return kApplied;
}

uint32_t needsRestart(Engine& e, Call& c) {
  for (const auto& b : e.batches)
    if (b.handle == c.handle) return kOk;  // image disks never need a restart
  return kNoSuchObject;
}

}  // namespace batches

}  // namespace quorl
