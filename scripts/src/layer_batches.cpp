// Operation batches, protection and the selections kept across a new snapshot.
#include <cstring>
#include <utility>

#include "layer.h"
#include "lexmod/lexmod.h"
#include "base/ByteOrder.h"

namespace scripts {

namespace q = quorl;

uint32_t DiskLayer::batchBegin() {
  // An operation begins here: what the engine refused before it (a tag it has not) is not its failure.
  takeEngineFailure();
  uint8_t value[q::kBatchValueSize] = {};
  uint32_t st = act(q::kOpenBatch, value, q::kBatchValueSize);
  if (st != 0) return st;
  batches.push_back({q::get(value, q::batchvalue::handle), false, ctx && ctx->out ? ctx->out->statementLine() : 0});
  own_batch_ = batches.back().handle;
  own_batch_queued_ = false;
  return rebuildKeepingSelections();
}

uint32_t DiskLayer::refreshSnapshot(uint32_t status) {
  uint32_t own = std::exchange(own_batch_, 0);
  bool queued = std::exchange(own_batch_queued_, false);
  if (status == 0) return rebuildKeepingSelections();
  if (own != 0 && own == newestHandle() && queued) {
    emptyOwnBatch();
    rebuildKeepingSelections();
  }
  return status;
}

// The batch is dropped and an empty one opened in its place: the count of batches that APPLY and
// UNDO see stays, and the failure of the operation stays the one reported.
void DiskLayer::emptyOwnBatch() {
  EngineFailure failed = takeEngineFailure();
  uint8_t value[q::kBatchValueSize] = {};
  if (act(q::kUndoBatch, value, q::kBatchValueSize) == 0) {
    BatchNode node = batches.back();
    batches.pop_back();
    std::memset(value, 0, sizeof value);
    if (act(q::kOpenBatch, value, q::kBatchValueSize) == 0) {
      node.handle = q::get(value, q::batchvalue::handle);
      batches.push_back(node);
    }
  }
  takeEngineFailure();
  last_failure_ = std::move(failed);
}

uint32_t DiskLayer::batchApply() {
  archive_store_count = 0;
  if (ctx && ctx->pass_number == 2) {
    // The checking run only asks whether applying would need a restart, and marks the batch.
    size_t target = batches.size();
    for (size_t i = 0; i < batches.size(); ++i)
      if (batches[i].applied) target = i + 1;
    bool marked = false;
    for (const auto& b : batches) marked = marked || b.applied;
    if (!marked) target = 0;
    if (batches.empty() || target >= batches.size()) return q::kNoSuchObject;
    uint8_t value[q::kBatchValueSize] = {};
    uint32_t st = actWith(batches[target].handle, q::kNeedsRestart, value, q::kBatchValueSize);
    if (st == 1) {
      ctx->restart_needed = true;
      st = 0;
    }
    if (st == q::kApplied) st = 0;
    if (st != 0) return st;
    for (auto& b : batches) b.applied = false;
    batches[target].applied = true;
    return 0;
  }
  if (batches.empty()) return q::kNoSuchObject;
  uint8_t value[q::kBatchValueSize] = {};
  uint32_t st = actWith(batches.front().handle, q::kApplyBatch, value, q::kBatchValueSize);
  // A batch that fails is reported with the statement that queued it.
  if (st != 0 && st != q::kApplied && batches.front().line > 0 && last_failure_.status == st) {
    size_t colon = last_failure_.reason.find(": ");
    if (colon != std::string::npos)
      last_failure_.reason.insert(colon + 2,
                                  "the operation queued at line " + std::to_string(batches.front().line) + ": ");
  }
  // Restarts follow the force option; a batch that needs one sends no notification.
  if ((st == q::kRestartNeeded || st == q::kRestartPrepared) && ctx) st = restartForBatch(st);
  else if (st != q::kRestartNeeded && st != q::kRestartPrepared) notifyApplied(st);
  batches.erase(batches.begin());
  if (st == q::kApplied) st = 0;
  if (st != 0) dropPlannedBatches();
  uint32_t rebuilt = rebuildKeepingSelections();
  return st != 0 ? st : rebuilt;
}

// Newest first, as UNDO drops them; the engine's failure of the apply stays the one reported.
void DiskLayer::dropPlannedBatches() {
  EngineFailure failed = takeEngineFailure();
  while (!batches.empty()) {
    uint8_t value[q::kBatchValueSize] = {};
    act(q::kUndoBatch, value, q::kBatchValueSize);
    dropped_lines_.insert(dropped_lines_.begin(), batches.back().line);
    batches.pop_back();
  }
  takeEngineFailure();
  last_failure_ = std::move(failed);
}

// A batch that the engine can only apply in a restart: the restart, when the user agrees (or the
// run does not ask), forced only when the options say so.
uint32_t DiskLayer::restartForBatch(uint32_t status) {
  LayerContext& in = *ctx;
  auto answer = [&] {
    if (!in.confirm_off) return in.out ? in.out->ask(getMessage(1007), 1, getMessage(1032)) : 0;
    return (in.options && (in.options->flags & OPT_REBOOT_ON_CONFIRM)) ? 3 : 1;
  };
  const bool force = in.options && (in.options->flags & OPT_FORCE_REBOOT);
  RestartService* r = in.svc.restart;
  if (answer() == 1 && r) {
    if (status == q::kRestartPrepared) {
      std::vector<uint8_t> rec(q::kRestartRecordSize, 0);
      q::put(rec, q::restart::scenario, 1);
      q::put(rec, q::restart::os, 1);
      q::put(rec, q::restart::prepare, q::restart::kPrepareRestart);
      if (act(q::kPrepareRestart, rec.data(), q::kRestartRecordSize) == 0 && r->enableShutdownPrivilege()) {
        in.svc.files->remove("restart.log");
        r->restartSystem(force);
        return 0;
      }
    } else if (answer() == 1) {
      std::string folder;
      if (!r->findBootProgramFolder(folder)) {
        in.print(kStderr, "%s\n", getMessage(1064));
      } else {
        r->deleteBootDriverService();
        if (r->enableShutdownPrivilege()) {
          if (in.options && r->installPrebootRun(folder, *in.options) && r->createBootDriverService(folder)) {
            in.svc.files->remove("restart.log");
            r->restartSystem(force);
            return 0;
          }
          in.print(kStderr, "%s\n", getMessage(1065));
        }
      }
    }
  }
  in.svc.files->remove("restart.log");
  return status;
}

uint32_t DiskLayer::batchUndo() {
  if (batches.empty()) return q::kNoSuchObject;
  if (ctx && ctx->pass_number == 2 && batches.back().applied) return q::kNoSuchObject;
  uint8_t value[q::kBatchValueSize] = {};
  uint32_t st = act(q::kUndoBatch, value, q::kBatchValueSize);
  if (st != 0) return st;
  batches.pop_back();
  return rebuildKeepingSelections();
}

uint32_t DiskLayer::batchCount() const {
  if (ctx && ctx->pass_number == 2) {
    size_t after = 0;
    for (size_t i = 0; i < batches.size(); ++i)
      if (batches[i].applied) after = i + 1;
    return uint32_t(batches.size() - after);
  }
  return uint32_t(batches.size());
}

uint32_t DiskLayer::checkProtected(uint32_t disk, uint32_t partition) {
  auto listed = [](const std::vector<uint32_t>& v, uint32_t tag) {
    for (uint32_t t : v)
      if (t == tag) return true;
    return false;
  };
  auto diskProtected = [&](uint32_t id) {
    uint32_t tag = getObjectTag(id);
    return tag != 0 && listed(protected_disks, tag);
  };
  if (partition == 0) return diskProtected(disk) ? uint32_t(q::kProtected) : 0u;
  uint32_t tag = getObjectTag(partition);
  if (tag != 0 && listed(protected_partitions, tag)) return q::kProtected;
  std::array<uint8_t, q::kPartitionDetailsSize> det{};
  q::put(det, q::details::id, partition);
  uint32_t st = act(q::kPartitionDetails, det.data(), q::kPartitionDetailsSize);
  if (st != 0) return st;
  return diskProtected(q::get(det, q::details::disk_id)) ? uint32_t(q::kProtected) : 0u;
}

// Selections are kept by the tags of their objects: a create or delete before a selected partition
// must not move the selection onto its neighbour.
void DiskLayer::saveSelections() {
  const uint32_t ids[] = {sel.current_disk, sel.target_disk, sel.current_partition,
                          sel.current_free_space, sel.target_partition, sel.target_free_space};
  saved_selection_tags_.clear();
  for (uint32_t id : ids) saved_selection_tags_.push_back(cachedTag(id));
  selections_saved_ = true;
}

void DiskLayer::restoreSelections() {
  if (!selections_saved_) return;
  uint32_t* fields[] = {&sel.current_disk, &sel.target_disk, &sel.current_partition,
                        &sel.current_free_space, &sel.target_partition, &sel.target_free_space};
  for (size_t i = 0; i < 6; ++i) {
    // No object selected stays none; an object that is gone is none.
    uint32_t tag = saved_selection_tags_[i];
    *fields[i] = tag == 0 ? 0 : findByTag(tag);
  }
  selections_saved_ = false;
}

uint32_t DiskLayer::rebuildKeepingSelections() {
  saveSelections();
  uint32_t st = buildDiskSnapshot();
  restoreSelections();
  return st;
}

}  // namespace scripts
