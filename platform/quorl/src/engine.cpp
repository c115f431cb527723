#include "engine.h"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "base/ByteOrder.h"
#include "base/TokenTable.h"

namespace quorl {

Engine& Engine::instance() {
  static Engine e;
  return e;
}

Engine::Engine() {
  for (const CommandEntry& c : commandList()) commands_[c.code] = c.info;
}

View* Engine::view(uint32_t handle) {
  if (handle == 0) return &base;
  for (auto& b : batches)
    if (b.handle == handle) return &b.view;
  return nullptr;
}

void Engine::assignIds(View& v, bool all) {
  for (auto& d : v.disks) {
    if (d.key == 0) d.key = next_key++;
    if (all || d.id == 0) d.id = next_id++;
    for (auto& e : d.entries) {
      if (e.key == 0) e.key = next_key++;
      if (all || e.id == 0) e.id = next_id++;
    }
  }
}

Disk* Engine::findDisk(View& v, uint32_t id) {
  if (id == 0) return nullptr;
  for (auto& d : v.disks)
    if (d.id == id) return &d;
  return nullptr;
}

Entry* Engine::findEntry(View& v, uint32_t id, Disk** disk) {
  if (id == 0) return nullptr;
  for (auto& d : v.disks)
    for (auto& e : d.entries)
      if (e.id == id) {
        if (disk) *disk = &d;
        return &e;
      }
  return nullptr;
}

void Engine::logLine(int type, const std::string& text) {
  if (log) log(type, text.c_str());
}

uint32_t Engine::callProgress(uint32_t slot, uint32_t a, uint32_t b, const void* data) {
  if (slot >= kProgressSlots || progress[slot] == 0) return 0;
  auto* s = kit::TokenTable::Instance().LookupAs<ProgressSlot>(progress[slot], kTokenCallback);
  if (!s || !s->fn) return 0;
  return s->fn(s->context, a, b, data);
}

bool Engine::injectedFault(uint32_t command, uint32_t& status) {
  uint32_t n = ++calls_[command];
  for (const auto& f : config.faults)
    if (f.command == command && f.occurrence == n) {
      status = f.status;
      return true;
    }
  return false;
}

uint32_t Engine::init(uint32_t flags) {
  // A new start reads everything again; faults count on across starts of one process. Files and
  // volumes still open read the disks of the old start: they are closed first.
  closeFileObjects();
  images.clear();
  opticals.clear();
  base = View{};
  batches.clear();
  // A first start begins a run: fault occurrences, ids and handles count from there on, over the
  // restarts (kReinit) that follow.
  if (!(flags & kReinit)) {
    calls_.clear();
    next_id = 1;
    next_key = 1;
    next_handle = 1;
  }
  std::string error;
  bool ok = loadConfiguration(error);
  JournalLine line("stubInit");
  line.num("flags", flags);
  uint32_t status = 0;
  if (!ok) {
    line.text("error", error);
    logLine(kLogReason, error);
    status = kInvalidArgument;
  } else if (injectedFault(kFaultInit, status)) {
    line.num("fault", 1);
  } else {
    // One file is one disk: a second line that names it (by another path or a hard link) would let a
    // change of one disk write into the other.
    std::vector<std::pair<dev_t, ino_t>> files;
    error.clear();
    for (size_t i = 0; i < config.disks.size() && status == 0; ++i) {
      const DiskEntry& de = config.disks[i];
      auto img = std::make_unique<DiskImage>();
      Disk d;
      struct stat st {};
      if (::stat(de.path.c_str(), &st) == 0) {
        for (const auto& f : files)
          if (f.first == st.st_dev && f.second == st.st_ino) error = de.path + ": the file of an earlier disk";
        files.push_back({st.st_dev, st.st_ino});
      }
      if (!error.empty() || !img->open(de.path, de.device, error) || !readLayout(*img, d, error)) {
        error = configPlace(config_path_, de.line) + ": " + error;
        line.text("error", error);
        logLine(kLogReason, error);
        status = kBadName;
        break;
      }
      d.image = int(images.size());
      if (!de.name.empty()) d.name = de.name;
      else if (i < 26) d.name = std::string("hd") + char('a' + i);
      else d.name = std::string("sd") + char('a' + (i - 26) % 26);
      images.push_back(std::move(img));
      base.disks.push_back(std::move(d));
      if (base.disks.size() == kMaxDisks) break;
    }
  }
  for (size_t i = 0; i < config.opticals.size() && status == 0; ++i) {
    OpticalDrive drive{config.opticals[i].number, nullptr, config.opticals[i].recorder};
    // A recorder has no image: the optical library starts when an archive needs it.
    if (!drive.recorder) {
      drive.image = std::make_unique<DiskImage>();
      if (!drive.image->open(config.opticals[i].path, config.opticals[i].device, error, true)) {
        error = configPlace(config_path_, config.opticals[i].line) + ": " + error;
        line.text("error", error);
        logLine(kLogReason, error);
        status = kBadName;
        break;
      }
    }
    opticals.push_back(std::move(drive));
  }
  if (status == 0) {
    assignIds(base, config.renumber);
    running = true;
    if (config_path_.empty())
      logLine(kLogReason, std::string(kConfigVariable) + " is not set: the disk engine has no disks");
  }
  line.num("status", status);
  journal_.write(line);
  return status;
}

bool Engine::loadConfiguration(std::string& error) {
  const char* path = std::getenv(kConfigVariable);
  config_path_ = path ? path : "";
  Config cfg;
  bool ok = true;
  if (path && *path) ok = loadConfig(path, cfg, error);
  config = cfg;
  if (!config.journal_path.empty()) journal_.open(config.journal_path);
  else journal_.close();
  configured_ = true;
  return ok;
}

uint32_t Engine::act(uint32_t handle, uint32_t command, void* record, uint32_t size) {
  // Callbacks are registered before the start: their calls go to the journal of the coming run.
  // (A process that runs several scripts with other configurations: tests.)
  const char* path = std::getenv(kConfigVariable);
  if ((!running && !configured_) || config_path_ != (path ? path : "")) {
    std::string error;
    loadConfiguration(error);
  }
  JournalLine line("stubAct");
  line.num("cmd", command).num("handle", handle).num("size", size);
  uint32_t status = 0;
  auto it = commands_.find(command);
  if (it != commands_.end()) line.text("name", it->second.name);
  if (injectedFault(command, status)) {
    line.num("fault", 1);
  } else if (!running && command != kRegisterLog && command != kRegisterRequest &&
             command != kRegisterProgress && command != kVersion) {
    // Callbacks may be registered and the version read before the start; everything else needs a
    // started engine.
    status = kInvalidArgument;
  } else if (it == commands_.end()) {
    status = kNotPossible;
  } else if ((record == nullptr && it->second.min_size > 0) || size < it->second.min_size) {
    status = kInvalidArgument;
  } else {
    Call c{handle, command, static_cast<uint8_t*>(record), size, line};
    status = refuseUnchangeable(c, it->second);
    if (status == kOk) {
      // A refused command queues nothing: later commands see the batch as it was before it.
      BatchMark mark = markBatch(handle, command);
      status = it->second.handler(*this, c);
      if (status != kOk && status != kApplied && status != kEndOfList) mark.restore(*this);
    }
  }
  // The caller learns which command failed and, where the handler said, why.
  if (status != kOk && status != kApplied && status != kEndOfList) {
    std::string why = it != commands_.end() ? it->second.name : "command " + std::to_string(command);
    if (!line.error().empty()) why += ": " + line.error();
    logLine(kLogReason, why);
  }
  line.num("status", status);
  journal_.write(line);
  return status;
}

WorkProgress::WorkProgress(Engine& e, uint64_t total)
    : e_(e), total_(total), start_(std::chrono::steady_clock::now()), last_(start_) {
  at(0);
}

void WorkProgress::at(uint64_t done) {
  auto now = std::chrono::steady_clock::now();
  uint32_t percent = total_ == 0 ? 100 : uint32_t(std::min<uint64_t>(done, total_) * 100 / total_);
  if (percent == shown_ && now - last_ < std::chrono::seconds(1)) return;
  shown_ = percent;
  last_ = now;
  uint64_t elapsed = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
  uint64_t remaining = done == 0 || done >= total_ ? 0 : elapsed * (total_ - done) / done;
  uint8_t times[kTimesRecordSize] = {};
  auto put3 = [&](const auto& field, uint64_t s) {
    put(times, field, 0, uint32_t(std::min<uint64_t>(s / 3600, 99)));
    put(times, field, 1, uint32_t(s / 60 % 60));
    put(times, field, 2, uint32_t(s % 60));
  };
  put3(times::elapsed, elapsed);
  put3(times::remaining, remaining);
  // The operation's own percent last: a line that changes with it is complete.
  e_.callProgress(6, 0, 0, times);
  e_.callProgress(6, 1, 0, times);
  e_.callProgress(3, 0, percent, nullptr);
  e_.callProgress(3, 1, percent, nullptr);
}

Engine::BatchMark Engine::markBatch(uint32_t handle, uint32_t command) {
  BatchMark m;
  // The batch commands themselves add and drop batches: nothing of one to keep.
  if (command == kOpenBatch || command == kUndoBatch || command == kApplyBatch) return m;
  for (const auto& b : batches)
    if (b.handle == handle) {
      m.handle = handle;
      m.disks = b.view.disks;
      m.writes = b.writes.size();
      m.work = b.work.size();
      m.checks = b.checks.size();
    }
  return m;
}

void Engine::BatchMark::restore(Engine& e) {
  if (handle == 0) return;
  for (auto& b : e.batches) {
    if (b.handle != handle || b.view.disks.size() != disks.size()) continue;
    // The sectors the batch's files wrote stay with the volumes opened on them.
    for (size_t i = 0; i < disks.size(); ++i) {
      SectorOverlay data = std::move(b.view.disks[i].data);
      b.view.disks[i] = std::move(disks[i]);
      b.view.disks[i].data = std::move(data);
    }
    b.writes.resize(std::min(b.writes.size(), writes));
    b.work.resize(std::min(b.work.size(), work));
    b.checks.resize(std::min(b.checks.size(), checks));
  }
}

uint32_t Engine::refuseUnchangeable(Call& c, const CommandInfo& info) {
  View* v = view(c.handle);
  if (!v) return kOk;  // the handler answers an unknown handle
  for (int at : info.changes) {
    if (at < 0 || uint64_t(at) + 4 > c.size) continue;
    uint32_t id = Vexl::LoadLe32(c.record + at);
    Disk* d = findDisk(*v, id);
    if (!d) findEntry(*v, id, &d);
    if (d)
      if (uint32_t st = quorl::refuseUnchangeable(*d, c.line)) return st;
  }
  return kOk;
}

uint32_t refuseUnchangeable(const Disk& d, JournalLine& line) {
  if (d.unchangeable.empty()) return kOk;
  line.text("error", d.name + ": " + d.unchangeable);
  return kProtected;
}

uint32_t Engine::done() {
  JournalLine line("stubDone");
  uint32_t status = 0;
  if (injectedFault(kFaultDone, status)) {
    line.num("fault", 1);
  } else {
    closeFileObjects();
    closeArchives();
    stopRecorders();
    images.clear();
    opticals.clear();
    base = View{};
    batches.clear();
    running = false;
  }
  line.num("status", status);
  journal_.write(line);
  journal_.close();
  configured_ = false;
  return status;
}

uint32_t recordedOnly(Call& c) {
  c.line.text("error", "recorded, not carried out by this disk engine");
  return kNotPossible;
}

}  // namespace quorl

extern "C" {
uint32_t stubInit(uint32_t flags) { return quorl::Engine::instance().init(flags); }
uint32_t stubAct(uint32_t handle, uint32_t command, void* record, uint32_t size) {
  return quorl::Engine::instance().act(handle, command, record, size);
}
uint32_t stubDone() { return quorl::Engine::instance().done(); }
}
