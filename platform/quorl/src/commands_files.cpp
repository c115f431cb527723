// Files of a partition's volume through the Vexl engine: the file functions the layer imports and
// the block-device commands (330, 331) that keep a volume mounted while files of it are open.
// Each call without a block device mounts the volume for itself and unmounts it before answering,
// so nothing is left half-written between calls.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command_handlers.h"
#include "engine.h"
#include "view_device.h"
#include "quorl/files.h"
#include "vexl/TimeConv.h"
#include "base/TokenTable.h"
#include "vexl/Volume.h"
#include "vexl/host/FullStrings.h"
#include "vexl/host/HeapMemory.h"
#include "vexl/host/SystemClock.h"

namespace quorl {
namespace {


// One mounted volume: the window over its partition, as the newest view sees it, and the engine's
// shell on it.
struct MountedVolume {
  vexlhost::HeapMemory memory;
  vexlhost::FullStrings strings;
  vexlhost::SystemClock clock;
  std::unique_ptr<ViewDevice> device;
  VexlVolume shell{&memory};
  uint32_t volume = 0;
  uint32_t open_files = 0;
  bool released = false;  // command 331 came while files were still open
};

struct OpenFile {
  MountedVolume* owner = nullptr;  // the block device it was opened on
  VexlHandle handle = 0;
};

struct FindScan {
  std::unique_ptr<MountedVolume> volume;
  VexlHandle handle = 0;
};

uint32_t fromVexl(VexlStatus st) {
  if (st == VEXL_SUCCESS) return kOk;
  if (st == VEXL_ERR_NOT_FOUND) return kNoSuchObject;
  if (st == VEXL_ERR_NO_MEMORY) return kOutOfMemory;
  if (st == VEXL_ERR_NO_SPACE) return kNoRoom;
  return kNotPossible;
}

// The name as the shell reads it: UTF-8 with '/' between its parts.
bool shellName(uint32_t type, const void* name, std::string& out) {
  if (!name) return false;
  if (type == VEXL_NAME_8BIT) {
    out = static_cast<const char*>(name);
  } else if (type == VEXL_NAME_UTF16) {
    out = vexlhost::Utf16To8(static_cast<const char16_t*>(name));
  } else {
    return false;
  }
  for (char& c : out)
    if (c == '\\') c = '/';
  if (out.empty()) out = "/";
  return true;
}

// Mounts the file system of the partition with this id, in the newest view: the files of a disk
// with a batch open are those the batch leaves, and what is written to them stays in the batch. A
// mount that only reads is read-only: nothing of the volume (a last-mount time) is written.
uint32_t mountVolume(uint32_t volume, std::unique_ptr<MountedVolume>& out, bool write) {
  Engine& e = Engine::instance();
  if (!e.running) return kNotPossible;
  // A queued format, copy, move, wipe or restore runs only at APPLY, on the image itself: files read
  // or written before then would see, and write back over, what it replaces.
  for (const auto& b : e.batches)
    if (!b.writes.empty() || !b.work.empty()) return kNotPossible;
  View& view = e.batches.empty() ? e.base : e.batches.back().view;
  Disk* disk = nullptr;
  Entry* entry = e.findEntry(view, volume, &disk);
  if (!entry || entry->kind == EntryKind::Free || entry->kind == EntryKind::Extended) return kNoSuchObject;
  if (disk->image < 0 || size_t(disk->image) >= e.images.size()) return kNoSuchObject;
  DiskImage& img = *e.images[size_t(disk->image)];
  if (uint64_t(entry->start) + entry->size > img.sectors()) return kNotPossible;
  auto m = std::make_unique<MountedVolume>();
  m->volume = volume;
  // The files of a disk that the engine does not change are read, never written.
  m->device = std::make_unique<ViewDevice>(img, e.batches.empty() ? nullptr : disk->data.state(), entry->start,
                                           entry->size, !write || !disk->unchangeable.empty());
  uint32_t matched = 0;
  VexlStatus st = m->shell.Mount(&m->strings, m->device.get(), VEXL_FS_ALL, &m->clock, &matched, 0);
  if (st != VEXL_SUCCESS) return kNotPossible;
  out = std::move(m);
  return kOk;
}

// Ends a mount: what the shell could not write back is the answer.
uint32_t unmount(std::unique_ptr<MountedVolume>& m) {
  if (!m) return kOk;
  uint32_t st = fromVexl(m->shell.Unmount());
  m.reset();
  return st;
}

template <class Fn>
uint32_t onVolume(uint32_t volume, uint32_t type, const void* name, bool write, Fn fn) {
  std::string path;
  if (!shellName(type, name, path)) return kInvalidArgument;
  std::unique_ptr<MountedVolume> m;
  uint32_t st = mountVolume(volume, m, write);
  if (st != kOk) return st;
  st = fn(m->shell, path);
  uint32_t u = unmount(m);
  return st != kOk ? st : u;
}

kit::TokenTable& tokens() { return kit::TokenTable::Instance(); }

// Every token this family issued and has not released, so that the engine's end closes them all.
struct Issued {
  uint32_t token;
  uint16_t kind;
};
std::vector<Issued>& issued() {
  static std::vector<Issued> v;
  return v;
}
uint32_t issue(void* obj, uint16_t kind) {
  uint32_t token = tokens().Issue(obj, kind);
  if (token) issued().push_back({token, kind});
  return token;
}
void forget(uint32_t token) {
  auto& v = issued();
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].token == token) {
      v.erase(v.begin() + long(i));
      return;
    }
}
std::vector<uint32_t> devices() {
  std::vector<uint32_t> out;
  for (const auto& i : issued())
    if (i.kind == kTokenBlockDevice) out.push_back(i.token);
  return out;
}

void fillInfo(const FsEntryInfo& e, uint8_t* info) {
  std::memset(info, 0, kFileInfoSize);
  put(info, fileinfo::attributes, e.attributes);
  put(info, fileinfo::name_type, VEXL_NAME_8BIT);
  std::string name;
  if (e.longNameType == VEXL_NAME_UTF16) {
    size_t n = e.longNameLength < VEXL_MAX_LONG_NAME ? e.longNameLength : VEXL_MAX_LONG_NAME;
    name = vexlhost::Utf16To8(std::u16string(e.longName.wide, n));
  } else {
    name.assign(e.longName.narrow, strnlen(e.longName.narrow, sizeof e.longName.narrow - 1));
  }
  size_t room = kFileInfoSize - fileinfo::name.offset - 1;
  std::memcpy(at(info, fileinfo::name), name.data(), name.size() < room ? name.size() : room);
}

// Reads the next entry into the record; kEndOfList at the end.
uint32_t nextEntry(FindScan& f, uint8_t* info) {
  FsEntryInfo e;
  VexlStatus st = f.volume->shell.FindNext(f.handle, &e);
  if (st == VEXL_ERR_NOT_FOUND) return kEndOfList;
  if (st != VEXL_SUCCESS) return fromVexl(st);
  fillInfo(e, info);
  return kOk;
}

uint32_t closeFind(uint32_t token) {
  auto* f = tokens().LookupAs<FindScan>(token, kTokenFind);
  if (!f) return kInvalidArgument;
  tokens().Release(token, kTokenFind);
  forget(token);
  f->volume->shell.FindClose(&f->handle);
  uint32_t st = unmount(f->volume);
  delete f;
  return st;
}

void dropVolume(MountedVolume* m) {
  m->shell.Unmount();
  delete m;
}

}  // namespace

namespace files {

uint32_t openBlockDevice(Engine&, Call& c) {
  uint32_t volume = get(c.record, blockdev::volume);
  const bool read_only = c.size > blockdev::read_only.offset && get(c.record, blockdev::read_only) != 0;
  c.line.num("volume", volume).num("read_only", read_only);
  std::unique_ptr<MountedVolume> m;
  uint32_t st = mountVolume(volume, m, !read_only);
  if (st != kOk) return st;
  uint32_t token = issue(m.get(), kTokenBlockDevice);
  if (token == 0) return kOutOfMemory;
  m.release();
  put(c.record, blockdev::device, token);
  return kOk;
}

// Releases every block device of the volume; one with open files goes with its last file.
uint32_t releaseBlockDevice(Engine&, Call& c) {
  uint32_t volume = get(c.record, release::volume);
  c.line.num("volume", volume);
  bool found = false;
  for (uint32_t token : devices()) {
    auto* m = tokens().LookupAs<MountedVolume>(token, kTokenBlockDevice);
    if (!m || m->volume != volume) continue;
    found = true;
    tokens().Release(token, kTokenBlockDevice);
    forget(token);
    if (m->open_files) {
      m->released = true;
    } else {
      dropVolume(m);
    }
  }
  return found ? kOk : kNoSuchObject;
}

}  // namespace files

namespace {

uint32_t closeFile(uint32_t token) {
  auto* f = tokens().LookupAs<OpenFile>(token, kTokenFile);
  if (!f) return kInvalidArgument;
  tokens().Release(token, kTokenFile);
  forget(token);
  uint32_t st = fromVexl(f->owner->shell.CloseFile(f->handle));
  if (--f->owner->open_files == 0 && f->owner->released) {
    uint32_t u = fromVexl(f->owner->shell.Unmount());
    if (st == kOk) st = u;
    delete f->owner;
  }
  delete f;
  return st;
}

// The journal line of one file function: the call's arguments, then its answer.
class FileCall {
 public:
  explicit FileCall(const char* op) : line_(op) {}
  FileCall& num(const char* key, uint64_t value) {
    line_.num(key, value);
    return *this;
  }
  // A name as the shell reads it, or what made it unreadable.
  FileCall& name(const char* key, uint32_t type, const void* name) {
    std::string text;
    if (shellName(type, name, text)) line_.text(key, text);
    else line_.num("name_type", type);
    return *this;
  }
  FileCall& text(const char* key, const std::string& value) {
    line_.text(key, value);
    return *this;
  }
  uint32_t done(uint32_t status) {
    line_.num("status", status);
    Engine::instance().journal(line_);
    return status;
  }

 private:
  JournalLine line_;
};

}  // namespace

void closeFileObjects() {
  // Files first: they may hold a block device.
  for (uint16_t kind : {kTokenFile, kTokenFind, kTokenBlockDevice}) {
    std::vector<uint32_t> of;
    for (const auto& i : issued())
      if (i.kind == kind) of.push_back(i.token);
    for (uint32_t token : of) {
      if (kind == kTokenFile) {
        closeFile(token);
      } else if (kind == kTokenFind) {
        closeFind(token);
      } else if (auto* m = tokens().LookupAs<MountedVolume>(token, kTokenBlockDevice)) {
        tokens().Release(token, kTokenBlockDevice);
        forget(token);
        dropVolume(m);
      }
    }
  }
}

}  // namespace quorl

using quorl::FileCall;
using quorl::kOk;
using quorl::MountedVolume;

namespace {
uint32_t findFirst(uint32_t volume, uint32_t type, const void* pattern, uint8_t* info, uint32_t* find) {
  if (!info || !find) return quorl::kInvalidArgument;
  *find = 0;
  std::string path;
  if (!quorl::shellName(type, pattern, path)) return quorl::kInvalidArgument;
  size_t cut = path.rfind('/');
  std::string dir = cut == std::string::npos || cut == 0 ? "/" : path.substr(0, cut);
  std::string mask = cut == std::string::npos ? path : path.substr(cut + 1);
  if (mask.empty()) mask = "*";
  auto f = std::make_unique<quorl::FindScan>();
  uint32_t st = quorl::mountVolume(volume, f->volume, false);
  if (st != kOk) return st;
  st = quorl::fromVexl(f->volume->shell.FindFirst(&f->handle, VEXL_NAME_8BIT, dir.c_str(), VEXL_NAME_8BIT, mask.c_str()));
  if (st == kOk) st = quorl::nextEntry(*f, info);
  if (st == kOk) {
    *find = quorl::issue(f.get(), quorl::kTokenFind);
    if (*find) {
      f.release();
      return kOk;
    }
    st = quorl::kOutOfMemory;
  }
  if (f->handle) f->volume->shell.FindClose(&f->handle);
  quorl::unmount(f->volume);
  return st;
}

uint32_t openFile(uint32_t device, const std::string& path, const char* mode) {
  uint32_t flags = 0;
  bool append = false;
  if (mode[0] == 'w') {
    flags = VEXL_OPEN_CREATE | VEXL_OPEN_TRUNCATE;
  } else if (mode[0] == 'a') {
    flags = VEXL_OPEN_CREATE;
    append = true;
  } else if (mode[0] != 'r') {
    return 0;
  }
  auto f = std::make_unique<quorl::OpenFile>();
  f->owner = quorl::tokens().LookupAs<MountedVolume>(device, quorl::kTokenBlockDevice);
  if (!f->owner) return 0;
  if (quorl::fromVexl(f->owner->shell.OpenFile(&f->handle, VEXL_NAME_8BIT, path.c_str(), flags)) != kOk) return 0;
  if (append) {
    // The shell writes at the handle's position: read through to the end first.
    std::vector<char> skip(1 << 20);
    for (;;) {
      uint32_t got = 0;
      if (f->owner->shell.ReadFile(&got, skip.data(), uint32_t(skip.size()), f->handle) != VEXL_SUCCESS) {
        f->owner->shell.CloseFile(f->handle);
        return 0;
      }
      if (got == 0) break;
    }
  }
  uint32_t token = quorl::issue(f.get(), quorl::kTokenFile);
  if (!token) {
    f->owner->shell.CloseFile(f->handle);
    return 0;
  }
  ++f->owner->open_files;
  f.release();
  return token;
}
}  // namespace

extern "C" {

uint32_t GetFileSizeVexl(uint32_t volume, uint32_t type, const void* name, uint64_t* size) {
  FileCall call("GetFileSizeVexl");
  call.num("volume", volume).name("name", type, name);
  if (!size) return call.done(quorl::kInvalidArgument);
  uint32_t st = quorl::onVolume(volume, type, name, false, [&](VexlVolume& v, const std::string& path) -> uint32_t {
    FsEntryInfo e;
    uint32_t st = quorl::fromVexl(v.GetEntryInfo(VEXL_NAME_8BIT, path.c_str(), &e));
    if (st == kOk) *size = e.size;
    return st;
  });
  if (st == kOk) call.num("size", *size);
  return call.done(st);
}

uint32_t GetTimesVexl(uint32_t volume, uint32_t type, const void* name, uint32_t* c_low, uint32_t* c_high,
                      uint32_t* a_low, uint32_t* a_high, uint32_t* w_low, uint32_t* w_high) {
  FileCall call("GetTimesVexl");
  call.num("volume", volume).name("name", type, name);
  if (!c_low || !c_high || !a_low || !a_high || !w_low || !w_high) return call.done(quorl::kInvalidArgument);
  return call.done(quorl::onVolume(volume, type, name, false, [&](VexlVolume& v, const std::string& path) -> uint32_t {
    FsEntryInfo e;
    uint32_t st = quorl::fromVexl(v.GetEntryInfo(VEXL_NAME_8BIT, path.c_str(), &e));
    if (st != kOk) return st;
    // The volume gives local times; the layer reads UTC, as the host's own file times are.
    vexlhost::SystemClock clock;
    const uint64_t c = LocalToUtcTime(&clock, e.creationTime), a = LocalToUtcTime(&clock, e.accessTime),
                   w = LocalToUtcTime(&clock, e.writeTime);
    *c_low = uint32_t(c), *c_high = uint32_t(c >> 32);
    *a_low = uint32_t(a), *a_high = uint32_t(a >> 32);
    *w_low = uint32_t(w), *w_high = uint32_t(w >> 32);
    return st;
  }));
}

uint32_t GetFileAttributesVexl(uint32_t volume, uint32_t type, const void* name, uint32_t* attributes,
                               uint32_t* second) {
  FileCall call("GetFileAttributesVexl");
  call.num("volume", volume).name("name", type, name);
  if (!attributes) return call.done(quorl::kInvalidArgument);
  uint32_t st = quorl::onVolume(volume, type, name, false, [&](VexlVolume& v, const std::string& path) -> uint32_t {
    FsEntryInfo e;
    uint32_t st = quorl::fromVexl(v.GetEntryInfo(VEXL_NAME_8BIT, path.c_str(), &e));
    if (st != kOk) return st;
    *attributes = e.attributes;
    if (second) *second = e.driverFlags;
    return st;
  });
  if (st == kOk) call.num("attributes", *attributes);
  return call.done(st);
}

uint32_t DeleteFileVexl(uint32_t volume, uint32_t type, const void* name) {
  FileCall call("DeleteFileVexl");
  call.num("volume", volume).name("name", type, name);
  return call.done(quorl::onVolume(volume, type, name, true, [](VexlVolume& v, const std::string& path) -> uint32_t {
    FsEntryInfo e;
    uint32_t st = quorl::fromVexl(v.GetEntryInfo(VEXL_NAME_8BIT, path.c_str(), &e));
    if (st != kOk) return st;
    if (e.attributes & VEXL_ATTR_DIRECTORY) return quorl::kBadName;  // a file only
    return quorl::fromVexl(v.DeleteFile(VEXL_NAME_8BIT, path.c_str()));
  }));
}

uint32_t CreateDirVexl(uint32_t volume, uint32_t type, const void* name) {
  FileCall call("CreateDirVexl");
  call.num("volume", volume).name("name", type, name);
  return call.done(quorl::onVolume(volume, type, name, true, [](VexlVolume& v, const std::string& path) -> uint32_t {
    return quorl::fromVexl(v.CreateDirectory(VEXL_NAME_8BIT, path.c_str()));
  }));
}

uint32_t DeleteDirVexl(uint32_t volume, uint32_t type, const void* name) {
  FileCall call("DeleteDirVexl");
  call.num("volume", volume).name("name", type, name);
  return call.done(quorl::onVolume(volume, type, name, true, [](VexlVolume& v, const std::string& path) -> uint32_t {
    return quorl::fromVexl(v.RemoveDirectory(VEXL_NAME_8BIT, path.c_str()));
  }));
}

uint32_t RenameFileVexl(uint32_t volume, uint32_t type, const void* old_name, const void* new_name) {
  FileCall call("RenameFileVexl");
  call.num("volume", volume).name("name", type, old_name).name("new_name", type, new_name);
  std::string to;
  if (!quorl::shellName(type, new_name, to)) return call.done(quorl::kInvalidArgument);
  return call.done(quorl::onVolume(volume, type, old_name, true, [&](VexlVolume& v, const std::string& path) -> uint32_t {
    return quorl::fromVexl(v.Rename(VEXL_NAME_8BIT, path.c_str(), to.c_str()));
  }));
}


uint32_t FindFirstVexl(uint32_t volume, uint32_t type, const void* pattern, uint8_t* info, uint32_t* find) {
  FileCall call("FindFirstVexl");
  call.num("volume", volume).name("pattern", type, pattern);
  uint32_t st = findFirst(volume, type, pattern, info, find);
  if (st == kOk) call.num("find", *find);
  return call.done(st);
}

uint32_t FindNextVexl(uint32_t find, uint8_t* info) {
  FileCall call("FindNextVexl");
  call.num("find", find);
  auto* f = quorl::tokens().LookupAs<quorl::FindScan>(find, quorl::kTokenFind);
  if (!f || !info) return call.done(quorl::kInvalidArgument);
  return call.done(quorl::nextEntry(*f, info));
}

uint32_t FindCloseVexl(uint32_t volume, uint32_t find) {
  FileCall call("FindCloseVexl");
  call.num("volume", volume).num("find", find);
  return call.done(quorl::closeFind(find));
}

// The answer is a file token, not a status: the journal shows the token (0 for a failure).
uint32_t VexlOpenFile(uint32_t device, uint32_t type, const void* name, const char* mode) {
  FileCall call("VexlOpenFile");
  call.num("device", device).name("name", type, name);
  std::string path;
  uint32_t token = 0;
  if (mode && quorl::shellName(type, name, path)) {
    call.text("mode", mode);
    token = openFile(device, path, mode);
  }
  call.num("file", token);
  return call.done(token ? kOk : quorl::kNotPossible) == kOk ? token : 0;
}

uint32_t VexlReadFile(uint32_t file, void* buffer, uint32_t size, uint32_t* done) {
  FileCall call("VexlReadFile");
  call.num("file", file).num("size", size);
  auto* f = quorl::tokens().LookupAs<quorl::OpenFile>(file, quorl::kTokenFile);
  if (!f || !done || (!buffer && size)) return call.done(quorl::kInvalidArgument);
  *done = 0;
  uint32_t st = quorl::fromVexl(f->owner->shell.ReadFile(done, buffer, size, f->handle));
  call.num("done", *done);
  return call.done(st);
}

uint32_t VexlWriteFile(uint32_t file, const void* buffer, uint32_t size, uint32_t* done) {
  FileCall call("VexlWriteFile");
  call.num("file", file).num("size", size);
  auto* f = quorl::tokens().LookupAs<quorl::OpenFile>(file, quorl::kTokenFile);
  if (!f || !done || (!buffer && size)) return call.done(quorl::kInvalidArgument);
  *done = 0;
  uint32_t st = quorl::fromVexl(f->owner->shell.WriteFile(done, buffer, size, f->handle));
  call.num("done", *done);
  return call.done(st);
}

uint32_t VexlGetFileSize(uint32_t file, uint64_t* size) {
  FileCall call("VexlGetFileSize");
  call.num("file", file);
  auto* f = quorl::tokens().LookupAs<quorl::OpenFile>(file, quorl::kTokenFile);
  if (!f || !size) return call.done(quorl::kInvalidArgument);
  uint32_t st = quorl::fromVexl(f->owner->shell.GetFileSize(f->handle, size));
  if (st == kOk) call.num("size", *size);
  return call.done(st);
}

uint32_t VexlCloseFile(uint32_t file) {
  FileCall call("VexlCloseFile");
  call.num("file", file);
  return call.done(quorl::closeFile(file));
}

}  // extern "C"
