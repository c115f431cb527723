// The engine's state: its disks, the views that batches open over them, ids and tags, callbacks,
// the journal and the faults. Command families live in their own files (commands_*.cpp); one list
// of every command (command_list.cpp) fills the dispatch table.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config.h"
#include "image.h"
#include "journal.h"
#include "layout.h"
#include "quorl/abi.h"

namespace quorl {

// The disks as one batch leaves them (copy on open).
struct View {
  std::vector<Disk> disks;
};

// An optical drive of the configuration: its number and its image, or a recorder of the optical
// library (its drive number there; no image).
struct OpticalDrive {
  uint8_t number = 0;
  std::unique_ptr<DiskImage> image;
  uint32_t recorder = 0;
};

class Engine;

// A change of the disks' contents that a batch keeps until it is applied (formats, copies, moves,
// wipes, sector writes); the batch's writes run in order before its tables are written.
struct PendingWrite {
  std::string what;  // for the journal
  std::function<bool(Engine&, std::string& error)> run;
  // A raw sector write also shows in the sector reads of later views.
  int image = -1;
  uint64_t sector = 0;
  std::vector<uint8_t> data;
};

// Work on the disks' contents that a batch runs when it is applied, after the tables are written,
// in the order it was queued; the first failure ends the apply.
using BatchWork = std::function<uint32_t(Engine&, JournalLine&)>;

struct Batch {
  uint32_t handle = 0;
  View view;
  std::vector<PendingWrite> writes;
  std::vector<BatchWork> work;
  // Run first when the batch is applied, before anything is written; the first failure ends the
  // apply with nothing changed (an archive a restore reads is still whole).
  std::vector<BatchWork> checks;
  // Set when an older batch failed to apply: this one was planned on what that one would have
  // left, and applying it answers this status with the reason.
  uint32_t refused = 0;
  std::string refused_why;
};


// One stubAct call: the record and the journal line the handler may add fields to.
struct Call {
  uint32_t handle;
  uint32_t command;
  uint8_t* record;
  uint32_t size;
  JournalLine& line;
};

using Handler = uint32_t (*)(Engine&, Call&);
struct CommandInfo {
  const char* name;
  uint32_t min_size;  // a smaller record is refused with kInvalidArgument
  Handler handler;
  // Where the record holds the ids of the disks or partitions the command changes (-1: none): a
  // disk that the engine does not change refuses it before anything is planned.
  std::array<int, 2> changes{-1, -1};
};
struct CommandEntry {
  uint32_t code;
  CommandInfo info;
};
// Every command the engine answers, in the order it registers them (command_list.cpp).
std::span<const CommandEntry> commandList();

class Engine {
 public:
  static Engine& instance();
  Engine();

  uint32_t init(uint32_t flags);
  uint32_t act(uint32_t handle, uint32_t command, void* record, uint32_t size);
  uint32_t done();

  // --- state the handlers use
  bool running = false;
  Config config;
  std::vector<std::unique_ptr<DiskImage>> images;
  std::vector<OpticalDrive> opticals;
  View base;                    // what the disks hold
  std::vector<Batch> batches;   // open batches, oldest first
  uint32_t next_handle = 1;
  uint32_t next_id = 1;
  uint64_t next_key = 1;
  LogCallback log = nullptr;
  RequestCallback request = nullptr;
  uint32_t progress[kProgressSlots] = {};  // tokens of ProgressSlot
  bool confirm = true;  // the engine asks its caller before destructive steps

  // The view a handle names: 0 the disks as they stand; null for an unknown handle.
  View* view(uint32_t handle);
  // Fresh ids for every object of a view (the renumbering mode) or for new objects only.
  void assignIds(View& v, bool all);
  Disk* findDisk(View& v, uint32_t id);
  // The entry and its disk; null when the id is no partition or free space of this view.
  Entry* findEntry(View& v, uint32_t id, Disk** disk = nullptr);
  void logLine(int type, const std::string& text);
  // A line of the journal for the calls that do not pass through act (the file functions).
  void journal(JournalLine& line) { journal_.write(line); }
  // Calls a progress slot when the layer gave one.
  uint32_t callProgress(uint32_t slot, uint32_t a, uint32_t b, const void* data);

 private:
  // What a batch held before a command, to be put back when the command is refused.
  struct BatchMark {
    uint32_t handle = 0;  // 0: no batch to put back
    std::vector<Disk> disks;
    size_t writes = 0, work = 0, checks = 0;
    void restore(Engine& e);
  };
  BatchMark markBatch(uint32_t handle, uint32_t command);
  bool injectedFault(uint32_t command, uint32_t& status);
  uint32_t refuseUnchangeable(Call& c, const CommandInfo& info);
  bool loadConfiguration(std::string& error);
  bool configured_ = false;
  std::string config_path_;
  std::map<uint32_t, CommandInfo> commands_;
  std::map<uint32_t, uint32_t> calls_;  // per command, for the faults
  Journal journal_;
};

// The progress of one long piece of work, reported while it runs: the percent of the operation
// and of the whole (slot 3) and the elapsed and remaining times (slot 6), at each new percent and
// at least every second.
class WorkProgress {
 public:
  WorkProgress(Engine& e, uint64_t total);
  void at(uint64_t done);

 private:
  Engine& e_;
  uint64_t total_;
  std::chrono::steady_clock::time_point start_, last_;
  uint32_t shown_ = 101;
};

// A command whose work this engine does not carry out: the call is journalled and refused with
// kNotPossible, with the reason for the caller.
uint32_t recordedOnly(Call& c);
// A disk that takes no change (untrusted table, GPT, read-only image) refuses with kProtected and
// its reason on the call's line; kOk otherwise.
uint32_t refuseUnchangeable(const Disk& d, JournalLine& line);

// The batch a handle names (null for 0 or an unknown handle).
Batch* batchOf(Engine& e, uint32_t handle);
// Work run at once outside a batch (handle 0), or queued to run when the call's batch is applied.
uint32_t runOrQueue(Engine& e, Call& c, BatchWork work);
// Runs the writes of a batch that is being applied, then reads again what its partitions hold.
bool runPendingWrites(Engine& e, Batch& b, std::string& error);
void probeAgain(Engine& e, View& v);
// Reads a disk of the base view again from its image (its table, then its file systems): what it
// holds after a batch that failed. An object still where it was keeps its key, id and tag.
void rereadDisk(Engine& e, Disk& d);
// The partition limits of a PartitionDetails answer (sizes, starts and ends the engine offers).
void fillLimits(Engine& e, View& v, Disk& d, Entry& x, uint8_t* details);
// Closes the files, scans and block devices the file functions left open.
void closeFileObjects();
// Forgets the archives opened by handle (their passwords with them).
void closeArchives();
// Ends the optical library, when an archive on a recorder started it.
void stopRecorders();

}  // namespace quorl
