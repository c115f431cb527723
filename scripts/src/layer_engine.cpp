// Engine start and end, the snapshot of disks and partitions, and the tags that find objects again.
#include <algorithm>
#include <cstring>
#include <functional>

#include "layer.h"
#include "layer_system.h"
#include "lexmod/lexmod.h"
#include "requests.h"
#include "base/ByteOrder.h"
#include "base/TokenTable.h"

namespace scripts {

using Vexl::LoadLe16;
using Vexl::LoadLe32;
using Vexl::StoreLe32;
namespace q = quorl;

// Starts and ends the engine, reads its disks and partitions into a snapshot, and gives each
// object a numeric tag by which it is found again when ids change. Commands pass through actWith,
// which pairs a failed status with the reason the engine logged during that call. A start
// registers the log callback, initialises the engine, checks the interface stamp, builds the
// snapshot and reads the settings, stopping at the first failure. The snapshot is filled disk by
// disk and tagged last, and selections must be saved before it is cleared because their tags are
// looked up in it.
EngineEntries quorlEntries() {
  static const FileFunctions files = {GetFileSizeVexl, GetTimesVexl,   GetFileAttributesVexl, DeleteFileVexl,
                                      CreateDirVexl,   DeleteDirVexl,  RenameFileVexl,        FindFirstVexl,
                                      FindNextVexl,    FindCloseVexl,  VexlOpenFile,          VexlReadFile,
                                      VexlWriteFile,   VexlGetFileSize, VexlCloseFile};
  return {stubInit, stubAct, stubDone, &files};
}

// The accessors decode the raw record at each call, so they follow whatever was last written to
// it.
uint32_t SnapPartition::id() const { return q::get(rec, q::part::id); }
uint32_t SnapPartition::start() const { return q::get(rec, q::part::start); }
uint32_t SnapPartition::size() const { return q::get(rec, q::part::size); }
uint32_t SnapPartition::used() const { return q::get(rec, q::part::used); }
// Clamped at 0, since the unsigned difference would wrap: size 100 with 30 used gives 70, with 120
// used gives 0.
uint32_t SnapPartition::unused() const { return used() < size() ? size() - used() : 0; }
uint16_t SnapPartition::driveLetter() const { return q::get(rec, q::part::drive_letter); }
uint32_t SnapDisk::id() const { return q::get(rec, q::disk::id); }
uint32_t SnapDisk::sizeSectors() const { return q::get(rec, q::disk::size_sectors); }

namespace {
// The engine calls back from inside stubAct; the layer that registered is the one to answer.
DiskLayer* g_log_layer = nullptr;
// Reasons are kept for the failure report and other lines go to the run's output. Without a
// registered layer the message is dropped, and a null text is passed on as an empty one.
void logThunk(int type, const char* text) {
  if (g_log_layer && type == q::kLogReason) g_log_layer->noteEngineReason(text ? text : "");
  else if (g_log_layer && g_log_layer->ctx && g_log_layer->ctx->out)
    g_log_layer->ctx->out->engineLog(type, text ? text : "");
}
}  // namespace

// The tag text buffer lives on the heap at a fixed address, because its token is issued once and
// used for the layer's whole life.
DiskLayer::DiskLayer(EngineEntries entries) : e_(entries) {
  tag_buffer_ = new char[q::kTagTextCapacity]();
  tag_token_ = kit::TokenTable::Instance().Issue(tag_buffer_, q::kTokenTagText);
}

DiskLayer::~DiskLayer() {
  unloadProgressLibrary();
  unloadResourceLibrary();
  // The token goes before the buffer is deleted, so it never names freed memory.
  kit::TokenTable::Instance().Release(tag_token_, q::kTokenTagText);
  for (uint32_t t : slot_tokens_) kit::TokenTable::Instance().Release(t, q::kTokenCallback);
  delete[] tag_buffer_;
  // Another layer may have registered since; its registration must stay.
  if (g_log_layer == this) g_log_layer = nullptr;
  forgetRequests();
}

// Turns the pending reason into the last failure. Success, kApplied and kEndOfList are not
// failures and leave an earlier one in place, so it can still be reported after later calls
// succeed. The pending reason is cleared either way, as it belongs to one call.
uint32_t DiskLayer::noteFailure(uint32_t status) {
  if (status != 0 && status != q::kApplied && status != q::kEndOfList) last_failure_ = {status, pending_reason_};
  pending_reason_.clear();
  return status;
}

DiskLayer::EngineFailure DiskLayer::takeEngineFailure() {
  EngineFailure f = std::move(last_failure_);
  // Moving out leaves the status behind, so the record is reset explicitly.
  last_failure_ = EngineFailure{};
  return f;
}

// The status is forgotten together with the reason.
std::string DiskLayer::takeEngineReason() { return takeEngineFailure().reason; }

namespace {

// Commands that ask, register or open something and queue nothing in a batch.
bool queuesNothing(uint32_t command) {
  // A command missing here counts as queuing work. If an asking command were left out, its success
  // would mark the operation's batch as filled, and a later failure would make refreshSnapshot
  // undo and reopen it for nothing.
  static constexpr uint32_t kAsking[] = {
      q::kReadSettings,     q::kStoreSettings, q::kDiskParameters,    q::kPartitionDetails, q::kListDisks,
      q::kDiskInfo,         q::kPartitionInfo, q::kIteratePartitions, q::kRegisterRequest,  q::kOpenBatch,
      q::kUndoBatch,        q::kApplyBatch,    q::kReadSectors,       q::kRegisterLog,      q::kOpenArchive,
      q::kArchiveParts,     q::kArchiveSource, q::kOpticalDrives,     q::kVersion,          q::kNeedsRestart,
      q::kRegisterProgress, q::kReadSlots,     q::kCheckArchive,      q::kEstimateStore,    q::kArchiveSourceInfo,
      q::kSetTag,           q::kGetTag,        q::kConfirmMode,       q::kWipeMethods,      q::kPrepareFormat,
      q::kFormatNewPrepare, q::kCheckFs,       q::kSurfaceTest};
  return std::find(std::begin(kAsking), std::end(kAsking), command) != std::end(kAsking);
}

}  // namespace

uint32_t DiskLayer::actWith(uint32_t handle, uint32_t command, void* record, uint32_t size) {
  // The engine logs its reason while the call runs, so text left from before has to go first.
  pending_reason_.clear();
  uint32_t st = noteFailure(e_.act(handle, command, record, size));
  // Only work in the batch opened by the current operation counts; handle 0 means no batch.
  if (handle != 0 && handle == own_batch_) {
    if (st == 0 && !queuesNothing(command)) own_batch_queued_ = true;
  }
  return st;
}

uint32_t DiskLayer::act(uint32_t command, void* record, uint32_t size) {
  // Callers that need another batch, such as batchApply with the oldest one, use actWith directly.
  return actWith(newestHandle(), command, record, size);
}

uint32_t DiskLayer::engineStart(uint32_t flags) {
  std::array<uint8_t, q::kVersionSize> version{};
  // Set before registering, since the callback finds its layer through this pointer.
  g_log_layer = this;
  uint32_t st = actWith(0, q::kRegisterLog, reinterpret_cast<void*>(&logThunk), 0);
  if (st != 0) return st;
  // Selections survive a restart of the engine through the tags of their objects.
  if (!disks.empty()) saveSelections();
  freeDiskSnapshot();
  if (ctx && ctx->verbose) {
    static const char* const names[] = {" DO_RESTART_SCRIPT", " REINIT_STUB_MAN", " USE_EBIOS", " USE_NO_CHS",
                                        " ENABLE_ORV_EMULATOR"};
    std::string text = "* Scanning hard disks with parameters:";
    // Flags 5 sets bits 0 and 2, so the line ends in DO_RESTART_SCRIPT USE_EBIOS.
    for (int i = 0; i < 5; ++i)
      if (flags & (1u << i)) text += names[i];
    if (flags == 0) text += " default";
    ctx->trace("%s\n", text.c_str());
  }
  // Tags are handed out afresh in snapshot order, so the same disks carry the same tags again.
  next_tag_ = 1;
  // The init call below does not go through actWith, so the pending reason is cleared here by
  // hand.
  pending_reason_.clear();
  st = e_.init(flags);
  // A start without disks says why, once a run.
  if (st == 0 && !pending_reason_.empty() && !start_note_shown_ && ctx) {
    ctx->print(kStderr, "%s: %s\n", getMessage(961), pending_reason_.c_str());
    start_note_shown_ = true;
  }
  // Comes after the note is printed, because it clears the pending reason.
  noteFailure(st);
  if (st == 0) {
    st = actWith(0, q::kVersion, version.data(), q::kVersionSize);
    // A different stamp ends the start before any snapshot or settings record is exchanged.
    if (st == 0 && q::get(version, q::version::stamp) != q::kInterfaceStamp) st = q::kStampMismatch;
  }
  if (st == 0) {
    // The snapshot calls use the newest batch handle, so the list is reset first.
    batchListReset();
    st = buildDiskSnapshot();
  }
  if (st == 0) {
    settings.assign(q::kSettingsSize, 0);
    st = actWith(0, q::kReadSettings, settings.data(), q::kSettingsSize);
  }
  // A start that failed with an unusable name is a failed start: the snapshot may be empty.
  if (st == 0 && selections_saved_) restoreSelections();
  return st;
}

uint32_t DiskLayer::engineEnd() {
  // Saved while the snapshot still exists, so that a later engineStart can restore them.
  if (!disks.empty()) saveSelections();
  freeDiskSnapshot();
  if (ctx) ctx->trace("* Ending work.\n");
  // The engine is told the full record size, so a settings buffer that was never read is replaced
  // by a zeroed one of that size.
  if (settings.size() != q::kSettingsSize) settings.assign(q::kSettingsSize, 0);
  uint32_t st = actWith(0, q::kStoreSettings, settings.data(), q::kSettingsSize);
  // An unusable name when storing the settings does not keep the engine from ending; any other
  // failure is returned without calling done.
  if (st == 0 || st == q::kBadName) st = e_.done();
  unloadProgressLibrary();
  return st;
}

std::string DiskLayer::formatEngineVersion() {
  std::array<uint8_t, q::kVersionSize> v{};
  if (act(q::kVersion, v.data(), q::kVersionSize) != 0) return std::string();
  uint32_t s = q::get(v, q::version::stamp);
  char buf[64];
  // For a stamp of 0x12030045 the first, second and last parts are 1, 02 and 069; the third comes
  // from its own field.
  std::snprintf(buf, sizeof buf, "%lu.%02lu.%03lu.%03lu", (unsigned long)(s >> 28), (unsigned long)((s >> 24) & 0xF),
                (unsigned long)q::get(v, q::version::stamp_byte2), (unsigned long)(s & 0xFFFF));
  return buf;
}

// Pointers returned by findDiskById and findPartitionById end here.
void DiskLayer::freeDiskSnapshot() { disks.clear(); }

// On failure the disks read so far stay in the list, but no tags are assigned.
uint32_t DiskLayer::buildDiskSnapshot() {
  freeDiskSnapshot();
  std::array<uint8_t, q::kDiskListSize> list{};
  uint32_t st = act(q::kListDisks, list.data(), q::kDiskListSize);
  if (st != 0) return st;
  // Limits the index into the id array of the list record.
  uint32_t count = std::min<uint32_t>(q::get(list, q::disklist::count), q::kMaxDisks);
  for (uint32_t i = 0; i < count; ++i) {
    SnapDisk d;
    q::put(d.rec, q::disk::id, q::get(list, q::disklist::ids, i));
    st = act(q::kDiskInfo, d.rec.data(), q::kDiskRecordSize);
    if (st != 0) return st;
    // The entries of one level; the extended partition's inside entries follow it.
    std::function<uint32_t(uint32_t)> loop = [&](uint32_t level) -> uint32_t {
      // Bounded: an engine that never ends the list stops at the largest table we accept.
      for (uint32_t index = 0; index < 4096; ++index) {
        std::array<uint8_t, q::kIteratorSize> it{};
        q::put(it, q::iter::level, level);
        q::put(it, q::iter::index, index);
        q::put(it, q::iter::disk_id, d.id());
        uint32_t s = act(q::kIteratePartitions, it.data(), q::kIteratorSize);
        uint32_t pid = q::get(it, q::iter::partition_id);
        // The list ends either with kEndOfList or with a success that names no partition.
        if (s == q::kEndOfList || (s == 0 && pid == 0)) return 0;
        if (s != 0) return s;
        SnapPartition p;
        q::put(p.rec, q::part::id, pid);
        s = act(q::kPartitionInfo, p.rec.data(), q::kPartitionRecordSize);
        if (s != 0) return s;
        // The info call was handed the whole record, so the id is written again to keep the one
        // the iterator gave.
        q::put(p.rec, q::part::id, pid);
        d.parts.push_back(p);
        // Only level 1 descends, so the recursion is one deep. A table of A, extended E and B,
        // with C and D inside E, is stored as A, E, C, D, B.
        if (level == 1 && p.isExtended()) {
          if (uint32_t inner = loop(0)) return inner;
        }
      }
      return 0;
    };
    st = loop(1);
    // The disk is kept even when its partitions could not all be read.
    disks.push_back(std::move(d));
    if (st != 0) return st;
  }
  return assignObjectTags();
}

// Asks the engine for the tag text and reads it as a decimal number. A failed call and text
// without a leading number both give 0, which means no tag.
uint32_t DiskLayer::getObjectTag(uint32_t id) {
  std::array<uint8_t, q::kTagRecordSize> r{};
  q::put(r, q::tag::object_id, id);
  q::put(r, q::tag::text, tag_token_);
  q::put(r, q::tag::length, q::kTagTextCapacity);
  tag_buffer_[0] = 0;
  if (act(q::kGetTag, r.data(), q::kTagRecordSize) != 0) return 0;
  // Ends the text even if the engine filled the whole buffer.
  tag_buffer_[q::kTagTextCapacity - 1] = 0;
  return uint32_t(std::strtoul(tag_buffer_, nullptr, 10));
}

// Every untagged disk and partition gets a tag that no other object carries and that is never 0
// (0 reads as "no tag").
uint32_t DiskLayer::assignObjectTags() {
  // These point into the snapshot, so no disk or partition may be added or removed while they are
  // in use.
  std::vector<uint32_t*> tags;
  std::vector<uint32_t> ids;
  for (auto& d : disks) {
    ids.push_back(d.id());
    tags.push_back(&d.tag);
    for (auto& p : d.parts) {
      ids.push_back(p.id());
      tags.push_back(&p.tag);
    }
  }
  // All existing tags are read before any is handed out, so new ones start above the highest. Tags
  // 0, 7, 0 move the counter to 8, and the two untagged objects get 8 and 9.
  for (size_t i = 0; i < ids.size(); ++i) {
    *tags[i] = getObjectTag(ids[i]);
    if (*tags[i] >= next_tag_) next_tag_ = *tags[i] + 1;
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (*tags[i] != 0) continue;
    uint32_t tag = next_tag_++;
    std::snprintf(tag_buffer_, q::kTagTextCapacity, "%lu", (unsigned long)tag);
    std::array<uint8_t, q::kTagRecordSize> r{};
    q::put(r, q::tag::object_id, ids[i]);
    q::put(r, q::tag::text, tag_token_);
    // The length of the text without its terminator, unlike the read, which passes the buffer's
    // capacity.
    q::put(r, q::tag::length, uint32_t(std::strlen(tag_buffer_)));
    uint32_t st = act(q::kSetTag, r.data(), q::kTagRecordSize);
    if (st != 0) return st;
    *tags[i] = tag;
  }
  return 0;
}

// The pointer is into the snapshot and holds only until the next rebuild.
const SnapDisk* DiskLayer::findDiskById(uint32_t id) const {
  if (id == 0) return nullptr;
  for (const auto& d : disks)
    if (d.id() == id) return &d;
  return nullptr;
}

const SnapPartition* DiskLayer::findPartitionById(uint32_t id) const {
  if (id == 0) return nullptr;
  for (const auto& d : disks)
    for (const auto& p : d.parts)
      if (p.id() == id) return &p;
  return nullptr;
}

// The way back from a saved tag to the object's current id; 0 when the object is gone.
uint32_t DiskLayer::findByTag(uint32_t tag) const {
  if (tag == 0) return 0;
  for (const auto& d : disks) {
    if (d.tag == tag) return d.id();
    for (const auto& p : d.parts)
      if (p.tag == tag) return p.id();
  }
  return 0;
}

// Answers from the snapshot without asking the engine, which lets saveSelections run before a
// rebuild with the ids of the old snapshot.
uint32_t DiskLayer::cachedTag(uint32_t id) const {
  if (id == 0) return 0;
  for (const auto& d : disks) {
    if (d.id() == id) return d.tag;
    for (const auto& p : d.parts)
      if (p.id() == id) return p.tag;
  }
  return 0;
}

bool DiskLayer::readDetails(uint32_t id, std::array<uint8_t, q::kPartitionDetailsSize>& out) {
  // Cleared first, so nothing from an earlier use of the buffer is sent along with the id.
  out.fill(0);
  q::put(out, q::details::id, id);
  return act(q::kPartitionDetails, out.data(), q::kPartitionDetailsSize) == 0;
}

bool DiskLayer::partitionIndexInDisk(int& disk, bool& primary, int& index) {
  uint32_t number = 0, position = 0;
  bool prim = false;
  // The outputs are written only after success, so on false the caller's values are unchanged.
  if (partitionIndexOf(sel.current_partition, number, prim, position) != 0) return false;
  disk = int(position);
  primary = prim;
  index = int(number);
  return true;
}

bool DiskLayer::dailyCheckLastRun(const std::string& script, int days) {
  // Only an answer of 1 counts as true; a run without a context or a registry gets false.
  return ctx && ctx->svc.registry && scripts::dailyCheckLastRun(*ctx->svc.registry, *ctx->svc.clock, script, days) == 1;
}

}  // namespace scripts
