// Files and directories named by location texts: tests, sizes, times, copies, merges, renames,
// deletions and directory scans. An engine location goes through the engine's file functions on
// the volume of its partition, every other one through the system on the host path (names stay
// UTF-8 here, as the system takes them).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/conv.h"
#include "layer.h"
#include "base/ByteOrder.h"

namespace scripts {

namespace q = quorl;

namespace {

// Turns a location text into a Location and a file name, then works on one of two roads: the
// `vexl` flag leads to the engine's FileFunctions with a volume and a UTF-16 name, otherwise
// system calls get the host path. Queries run inside onLocation and answer 0 on failure, while the
// simple statements run inside statementOn and answer a FileOutcome with a status and a text.
// Rename and copy need two locations, so they resolve both themselves. copyOrMerge opens block
// devices through `act`, moves the bytes between two BlockFile objects and releases the devices
// once the files are closed. listDirectory supplies the entries for dirGetElement and
// xfindScanDirectory.
constexpr uint32_t kNameUtf16 = 2;
constexpr uint32_t kCopyChunk = 0x200000;
// Seconds from the start of 1601, where the engine's file times begin, to the start of 1970.
// fileGetTimes subtracts it.
constexpr uint64_t kUnixEpochSeconds = 11644473600ull;

// The UTF-16 form the engine takes; false for a name that is not UTF-8.
bool wide(const std::string& name, std::u16string& out) {
  // The call without a buffer only measures. The second call needs one unit more than that for the
  // terminator, which the last resize cuts off again.
  int n = kitconv::utf8ToUtf16(nullptr, name.c_str(), 0);
  if (n < 0) return false;
  out.assign(size_t(n) + 1, u'\0');
  kitconv::utf8ToUtf16(out.data(), name.c_str(), out.size());
  out.resize(size_t(n));
  return true;
}

// Text that cannot be converted comes back empty, and listDirectory then leaves that entry out of
// its list.
std::string narrow(const char16_t* text, size_t units) {
  std::u16string w(text, units);
  int n = kitconv::utf16ToUtf8(nullptr, w.c_str(), 0);
  if (n < 0) return {};
  std::string out(size_t(n) + 1, '\0');
  kitconv::utf16ToUtf8(out.data(), w.c_str(), out.size());
  out.resize(size_t(n));
  return out;
}

// One file of a copy or a merge: on an engine volume (a block device) or on the host.
class BlockFile {
 public:
  // A device of 0 selects the host road for the whole life of the object; any other value is the
  // engine's token for an opened block device.
  BlockFile(const FileFunctions* f, uint32_t device, std::string name)
      : f_(f), device_(device), name_(std::move(name)) {}
  // Closes on every way out, but the result is lost here. A writer has to call close() itself to
  // learn that its last bytes were not stored.
  ~BlockFile() { close(); }
  bool open(const char* mode) {
    if (device_) {
      std::u16string w;
      // The only test of `f_`: read, write and size rely on a successful open() before them.
      if (!f_ || !wide(name_, w)) return false;
      file_ = f_->open(device_, kNameUtf16, w.c_str(), mode);
      open_ = file_ != 0;
    } else {
      host_ = std::fopen(name_.c_str(), mode);
      open_ = host_ != nullptr;
    }
    return open_;
  }
  // Fewer bytes than asked without an error is the end of the file.
  bool read(uint8_t* buf, uint32_t size, uint32_t& done) {
    done = 0;
    if (device_) return f_->read(file_, buf, size, &done) == 0;
    done = uint32_t(std::fread(buf, 1, size, host_));
    // A short count from fread can mean the end or an error, and only ferror tells them apart.
    return !std::ferror(host_);
  }
  bool write(const uint8_t* buf, uint32_t size) {
    if (device_) {
      uint32_t done = 0;
      // The engine may report success and still have taken fewer bytes, so a short write counts as
      // a failure too.
      return f_->write(file_, buf, size, &done) == 0 && done == size;
    }
    return std::fwrite(buf, 1, size, host_) == size;
  }
  // 64-bit, so files over 2 GiB are copied whole.
  bool size(uint64_t& out) {
    if (device_) return f_->size(file_, &out) == 0;
    struct stat st;
    // Asks the open stream's descriptor, not the path, so the size belongs to the file being read
    // even if the name is replaced meanwhile.
    if (::fstat(fileno(host_), &st) != 0) return false;
    out = uint64_t(st.st_size);
    return true;
  }
  bool close() {
    if (!open_) return true;
    // Cleared before the close is tried, so a failed close is not repeated by the destructor;
    // closing a second time answers true.
    open_ = false;
    if (device_) return f_->close(file_) == 0;
    return std::fclose(host_) == 0;
  }

 private:
  const FileFunctions* f_;
  uint32_t device_;
  std::string name_;
  uint32_t file_ = 0;
  std::FILE* host_ = nullptr;
  bool open_ = false;
};

}  // namespace

uint32_t DiskLayer::volumeOf(const Location& loc) const {
  // A negative tag means the location has no partition. The callers take volume 0 as "no such
  // volume" and stop there.
  return loc.tag < 0 ? 0 : findByTag(uint32_t(loc.tag));
}

// The common frame: a resolved engine location calls `engine` with its volume and UTF-16 name, a
// host one `host` with its name; a location that does not resolve answers `fail`.
template <class Engine, class Host, class R>
static R onLocation(DiskLayer& L, const std::string& text, R fail, Engine engine, Host host) {
  // `fail` also fixes the result type R, which is why the callers pass 0u for a uint32_t. A
  // missing volume and a name that is not UTF-8 give the same answer as an unresolved location.
  std::unique_ptr<Location> loc;
  std::string name;
  if (L.resolveLocation(text, loc, name) != q::kOk) return fail;
  if (loc->orv) return fail;  // optical files are the archive functions' business
  if (loc->vexl) {
    uint32_t volume = L.volumeOf(*loc);
    std::u16string w;
    if (volume == 0 || !wide(name, w)) return fail;
    return engine(volume, w);
  }
  return host(name);
}

// The size in whole KiB, rounded down: 2047 bytes give 1 and 1023 give 0, so 0 does not prove that
// the file is missing. The result fits 32 bits for files below 4 TiB.
uint32_t DiskLayer::fileGetSize(const std::string& location) {
  const FileFunctions* f = e_.files;
  return onLocation(
      *this, location, 0u,
      [&](uint32_t v, const std::u16string& w) -> uint32_t {
        uint64_t size = 0;
        if (!f || f->getFileSize(v, kNameUtf16, w.c_str(), &size) != 0) return 0;
        return uint32_t(size >> 10);
      },
      [](const std::string& name) -> uint32_t {
        struct stat st;
        if (kitconv::statUtf8Path(name.c_str(), &st) != 0) return 0;
        return uint32_t(uint64_t(st.st_size) >> 10);
      });
}

// `which` is 0 for creation, 1 for last write and 2 for last access on both roads. The engine
// delivers access before write, so `pair` swaps the two.
uint32_t DiskLayer::fileGetTimes(const std::string& location, int which) {
  // Must come first, because `which` indexes `pair` below.
  if (which < 0 || which > 2) return 0;
  const FileFunctions* f = e_.files;
  return onLocation(
      *this, location, 0u,
      [&](uint32_t v, const std::u16string& w) -> uint32_t {
        uint32_t t[6] = {};
        if (!f || f->getTimes(v, kNameUtf16, w.c_str(), &t[0], &t[1], &t[2], &t[3], &t[4], &t[5]) != 0) return 0;
        // creation (0, 1), last access (2, 3), last write (4, 5)
        static const int pair[3] = {0, 4, 2};
        // Joins the low and high halves into a count of 100 ns steps and cuts it to seconds. A
        // count of 116444736010000000 gives 11644473601, which leaves 1 after the epoch is
        // subtracted.
        uint64_t seconds = (uint64_t(t[pair[which]]) | uint64_t(t[pair[which] + 1]) << 32) / 10000000;
        // A time before 1970 has no value here.
        return seconds <= kUnixEpochSeconds ? 0u : uint32_t(seconds - kUnixEpochSeconds);
      },
      [&](const std::string& name) -> uint32_t {
        struct statx sx;
        if (::statx(AT_FDCWD, name.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return 0;
        // Not every file system records a birth time; the mask tells whether this one did, and the
        // time of the last status change stands in otherwise.
        if (which == 0) return uint32_t((sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec);
        return uint32_t(which == 1 ? sx.stx_mtime.tv_sec : sx.stx_atime.tv_sec);
      });
}

// Directories count as existing too, since both roads only ask whether the attributes can be read.
uint32_t DiskLayer::fileExists(const std::string& location) {
  const FileFunctions* f = e_.files;
  return onLocation(
      *this, location, 0u,
      [&](uint32_t v, const std::u16string& w) -> uint32_t {
        uint32_t a = 0, b = 0;
        return f && f->getAttributes(v, kNameUtf16, w.c_str(), &a, &b) == 0 ? 1 : 0;
      },
      [](const std::string& name) -> uint32_t {
        struct stat st;
        return kitconv::statUtf8Path(name.c_str(), &st) == 0 ? 1 : 0;
      });
}

uint32_t DiskLayer::fileIsDirectory(const std::string& location) {
  const FileFunctions* f = e_.files;
  return onLocation(
      *this, location, 0u,
      [&](uint32_t v, const std::u16string& w) -> uint32_t {
        uint32_t a = 0, b = 0;
        // The whole && chain is the condition of the ?:, so `a` is tested only after the engine
        // has filled it.
        return f && f->getAttributes(v, kNameUtf16, w.c_str(), &a, &b) == 0 && (a & q::kAttributeDirectory) ? 1 : 0;
      },
      [](const std::string& name) -> uint32_t {
        struct stat st;
        return kitconv::statUtf8Path(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
      });
}

namespace {

using FileOutcome = DiskLayer::FileOutcome;

FileOutcome unreachable(const std::string& text) {
  return {q::kBadName, "\"" + text + "\" names no file: no such disk or partition, or none selected"};
}

// A host call that failed, by its errno.
FileOutcome hostFailure(const std::string& name, int err) {
  // ENOENT and ENOTDIR both mean that some part of the path is not there. Others, such as EACCES
  // or EEXIST, end as kNotPossible, and the text then tells them apart.
  uint32_t st = err == ENOENT || err == ENOTDIR ? q::kNoSuchObject : err == ENOSPC ? q::kNoRoom : q::kNotPossible;
  return {st, name + ": " + std::strerror(err)};
}

// The frame of the file statements: the location resolved, then the engine's call with the volume
// and UTF-16 name, or the host's (0 or -1 with errno).
template <class EngineCall, class HostCall>
FileOutcome statementOn(DiskLayer& L, const std::string& text, EngineCall engine, HostCall host) {
  std::unique_ptr<Location> loc;
  std::string name;
  if (L.resolveLocation(text, loc, name) != q::kOk) return unreachable(text);
  if (loc->orv) return {q::kNotPossible, text + ": files on an optical drive are read by the archive statements"};
  if (loc->vexl) {
    uint32_t volume = L.volumeOf(*loc);
    std::u16string w;
    if (volume == 0 || !wide(name, w)) return unreachable(text);
    // The engine's own status is passed on unchanged, with 0 as success, so an engine callback
    // without file functions has to return a nonzero status itself.
    uint32_t st = engine(volume, w);
    return st == 0 ? FileOutcome{} : FileOutcome{st, name + " on the partition of \"" + text + "\""};
  }
  if (host(name) == 0) return {};
  // errno is read directly after the failed call; any library call placed between the two could
  // overwrite it.
  return hostFailure(name, errno);
}

}  // namespace

DiskLayer::FileOutcome DiskLayer::fileDelete(const std::string& location) {
  const FileFunctions* f = e_.files;
  return statementOn(
      *this, location,
      [&](uint32_t v, const std::u16string& w) {
        return f ? f->deleteFile(v, kNameUtf16, w.c_str()) : q::kNotPossible;
      },
      // A file only, as on the engine road; remove() would take an empty directory too.
      [](const std::string& name) { return ::unlink(name.c_str()); });
}

// On the host only the last part of the path is made, with the process's umask taken off the mode.
// A missing parent gives kNoSuchObject.
DiskLayer::FileOutcome DiskLayer::dirCreate(const std::string& location) {
  const FileFunctions* f = e_.files;
  return statementOn(
      *this, location,
      [&](uint32_t v, const std::u16string& w) { return f ? f->createDir(v, kNameUtf16, w.c_str()) : q::kNotPossible; },
      [](const std::string& name) { return ::mkdir(name.c_str(), 0777); });
}

// The host's rmdir takes only an empty directory; one with entries is refused and stays whole.
DiskLayer::FileOutcome DiskLayer::dirDelete(const std::string& location) {
  const FileFunctions* f = e_.files;
  return statementOn(
      *this, location,
      [&](uint32_t v, const std::u16string& w) { return f ? f->deleteDir(v, kNameUtf16, w.c_str()) : q::kNotPossible; },
      [](const std::string& name) { return ::rmdir(name.c_str()); });
}

// Both locations are resolved and compared before anything is touched, so a refused rename changes
// nothing.
DiskLayer::FileOutcome DiskLayer::fileRename(const std::string& from, const std::string& to) {
  std::unique_ptr<Location> a, b;
  std::string an, bn;
  if (resolveLocation(from, a, an) != q::kOk) return unreachable(from);
  if (resolveLocation(to, b, bn) != q::kOk) return unreachable(to);
  if (a->orv || b->orv) return {q::kNotPossible, "files on an optical drive cannot be renamed"};
  // Between a host path and an engine volume a rename cannot be done: the engine name would be
  // taken for a host path.
  if (a->vexl != b->vexl || (a->vexl && a->tag != b->tag))
    return {q::kNotPossible, "a file is renamed within one partition or on the host"};
  if (a->vexl) {
    uint32_t volume = volumeOf(*a);
    std::u16string aw, bw;
    if (volume == 0 || !e_.files || !wide(an, aw) || !wide(bn, bw)) return unreachable(from);
    uint32_t st = e_.files->rename(volume, kNameUtf16, aw.c_str(), bw.c_str());
    return st == 0 ? FileOutcome{} : FileOutcome{st, an + " on the partition of \"" + from + "\""};
  }
  // As on the engine road, an existing file is not replaced.
  if (::renameat2(AT_FDCWD, an.c_str(), AT_FDCWD, bn.c_str(), RENAME_NOREPLACE) == 0) return {};
  // An existing target arrives here as EEXIST and becomes kNotPossible.
  return hostFailure(an, errno);
}

DiskLayer::FileOutcome DiskLayer::fileCopy(const std::string& source, const std::string& destination) {
  return copyOrMerge(source, destination, false);
}

// Takes the destination first, the reverse of fileCopy, and swaps the two for copyOrMerge.
DiskLayer::FileOutcome DiskLayer::fileMerge(const std::string& destination, const std::string& source) {
  return copyOrMerge(source, destination, true);
}

// Resolves both sides, opens the block devices they need, rules out a copy onto itself and then
// moves the data in chunks. Once a device has been opened, every return has to be preceded by
// release(). The source's size is taken before the first write.
DiskLayer::FileOutcome DiskLayer::copyOrMerge(const std::string& source, const std::string& destination, bool merge) {
  std::unique_ptr<Location> sl, dl;
  std::string sn, dn;
  if (resolveLocation(source, sl, sn) != q::kOk) return unreachable(source);
  if (resolveLocation(destination, dl, dn) != q::kOk) return unreachable(destination);
  if (sl->orv || dl->orv) return {q::kBadName, "files on an optical drive are read by the archive statements"};
  if ((sl->vexl || dl->vexl) && !e_.files) return {q::kNotPossible, "the disk engine offers no file functions"};
  // One block device per volume: two mounts of one volume would each keep their own idea of it.
  struct Device {
    uint32_t volume, token;
  };
  std::vector<Device> devices;
  auto release = [&] {
    // Covers whatever has been opened so far, so it also fits when only the source's device
    // exists, or none at all. The results are not looked at: the outcome of the copy stands.
    for (const auto& d : devices) {
      std::array<uint8_t, q::kReleaseBlockDeviceSize> r{};
      q::put(r, q::release::volume, d.volume);
      act(q::kReleaseBlockDevice, r.data(), uint32_t(r.size()));
    }
  };
  auto deviceOf = [&](const Location& loc, uint32_t& token, bool read_only) -> uint32_t {
    // Stays 0 for a host location, which is what makes BlockFile take the host road.
    token = 0;
    if (!loc.vexl) return q::kOk;
    uint32_t volume = volumeOf(loc);
    if (volume == 0) return q::kNoSuchObject;
    for (const auto& d : devices)
      if (d.volume == volume) {
        // The second location on the same volume gets the first one's token, and the list keeps a
        // single entry, so the volume is released once.
        token = d.token;
        return q::kOk;
      }
    std::array<uint8_t, q::kBlockDeviceRecordSize> r{};
    q::put(r, q::blockdev::volume, volume);
    q::put(r, q::blockdev::read_only, uint8_t(read_only));
    uint32_t st = act(q::kOpenBlockDevice, r.data(), uint32_t(r.size()));
    // Nothing has been added to the list yet, so release() does not touch a device that failed to
    // open.
    if (st != q::kOk) return st;
    token = q::get(r, q::blockdev::device);
    devices.push_back({volume, token});
    return q::kOk;
  };
  uint32_t sdev = 0, ddev = 0;
  // The source is only read, unless the copy goes onto its own volume.
  const bool source_only_read = !(sl->vexl && dl->vexl && volumeOf(*sl) == volumeOf(*dl));
  // The source goes first, and its access mode settles a shared volume: the call for the
  // destination would get the same token back without asking for write access. That is why a
  // shared volume is opened writable here.
  uint32_t st = deviceOf(*sl, sdev, source_only_read);
  if (st != q::kOk) {
    release();
    return {st, "the partition of \"" + source + "\" cannot be opened"};
  }
  st = deviceOf(*dl, ddev, false);
  if (st != q::kOk) {
    release();
    return {st, "the partition of \"" + destination + "\" cannot be opened"};
  }
  // A copy onto itself would truncate the file it reads.
  bool same = false;
  if (!merge && sl->vexl && dl->vexl) {
    // Upper and lower case are taken as the same name on an engine volume: "Docs/A.txt" and
    // "docs/a.TXT" are one file.
    same = sdev == ddev && strcasecmp(sn.c_str(), dn.c_str()) == 0;
  } else if (!merge && !sl->vexl && !dl->vexl) {
    struct stat a, b;
    // Device and inode identify the file itself, so a symbolic or hard link to the source is
    // recognised as well. A destination that does not exist yet fails its stat and is never the
    // same.
    same = ::stat(sn.c_str(), &a) == 0 && ::stat(dn.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
  if (same) {
    release();
    return {q::kBadName, sn + ": a file is not copied onto itself"};
  }
  FileOutcome result;
  {
    // The inner block ends the lives of both files before release() takes away the devices they
    // lie on.
    BlockFile in(e_.files, sdev, sn), out(e_.files, ddev, dn);
    // The host's reason where it has one; the engine's files say only that they could not.
    auto failed = [&](const std::string& name, const char* what) {
      // The side is recognised by the address of the string, so callers must pass `sn` or `dn`
      // itself; a copy of the text would be treated as a host name.
      if (!(sl->vexl && &name == &sn) && !(dl->vexl && &name == &dn) && errno != 0) return hostFailure(name, errno);
      return FileOutcome{q::kNotPossible, name + ": " + what};
    };
    uint64_t size = 0;
    // Library calls leave errno alone when they succeed. It is cleared before each step so that
    // failed() does not report the reason of an older error.
    errno = 0;
    if (!in.open("rb") || !in.size(size)) {
      result = failed(sn, "cannot be read");
      // On an engine volume, any failure to open or measure the source is answered as a missing
      // object.
      if (sl->vexl) result.status = q::kNoSuchObject;
    } else if (errno = 0; !out.open(merge ? "ab" : "wb")) {
      result = failed(dn, "cannot be written");
    } else {
      std::vector<uint8_t> buf(kCopyChunk + 1);
      uint64_t total = 0;
      // The bound is the size measured before writing. A file merged onto itself therefore does
      // not chase its own growing end, and bytes added to the source meanwhile are not copied.
      while (total < size) {
        // The minimum is taken in 64 bits and only then narrowed, so a large remainder is not cut
        // off. A 5 MiB file goes in pieces of 2, 2 and 1 MiB.
        uint32_t want = uint32_t(std::min<uint64_t>(kCopyChunk, size - total)), got = 0;
        errno = 0;
        if (!in.read(buf.data(), want, got)) {
          result = failed(sn, "cannot be read");
          break;
        }
        if (!out.write(buf.data(), got)) {
          result = failed(dn, "cannot be written");
          break;
        }
        if (got == 0) break;  // the file ended early: stop rather than spin
        total += got;
      }
      errno = 0;
      // Closing writes out what the host stream still holds, so a full disk may show only now. An
      // earlier error keeps its place, because it is nearer to the cause.
      if (!out.close() && result.status == q::kOk) result = failed(dn, "cannot be written");
    }
    in.close();
  }
  release();
  return result;
}

// True with an empty list means an empty directory; false means that it could not be listed.
// Entries come in the order in which the engine or the system gives them. Optical locations are
// not tested here, so callers must rule them out first.
bool DiskLayer::listDirectory(const Location& loc, const std::string& name, std::vector<DirEntry>& out) {
  out.clear();
  auto keep = [&](std::string n, bool dir) {
    if (n.empty() || n == "." || n == "..") return;
    out.push_back({std::move(n), dir});
  };
  if (loc.vexl) {
    uint32_t volume = volumeOf(loc);
    std::u16string pattern;
    if (volume == 0 || !e_.files || !wide(name + "/*", pattern)) return false;
    std::vector<uint8_t> info(q::kFileInfoSize, 0);
    uint32_t find = 0;
    if (e_.files->findFirst(volume, kNameUtf16, pattern.c_str(), info.data(), &find) != 0) {
      // An empty directory has no first entry; one that is not there fails the attribute test too.
      uint32_t a = 0, b = 0;
      std::u16string w;
      return wide(name, w) && e_.files->getAttributes(volume, kNameUtf16, w.c_str(), &a, &b) == 0 &&
             (a & q::kAttributeDirectory);
    }
    do {
      const uint8_t* n = q::at(info, q::fileinfo::name);
      // The name is the last part read from the record, and this is the space from its start to
      // the record's end. Both branches below stop there even if no terminator is found.
      const size_t room = q::kFileInfoSize - q::fileinfo::name.offset;
      std::string entry;
      if (q::get(info, q::fileinfo::name_type) == kNameUtf16) {
        std::u16string w;
        // Needs two bytes per unit, so an odd last byte is never read as half a character.
        for (size_t i = 0; i + 1 < room; i += 2) {
          char16_t c = char16_t(Vexl::LoadLe16(n + i));
          if (!c) break;
          w += c;
        }
        entry = narrow(w.data(), w.size());
      } else {
        entry.assign(reinterpret_cast<const char*>(n), strnlen(reinterpret_cast<const char*>(n), room));
      }
      keep(std::move(entry), q::get(info, q::fileinfo::attributes) & q::kAttributeDirectory);
      // Clears the old entry, so a shorter name or an unset field cannot show remains of the one
      // before.
      std::fill(info.begin(), info.end(), 0);
    } while (e_.files->findNext(find, info.data()) == 0);
    // Reached only after a successful findFirst; the failed one above has returned without a
    // handle to close.
    e_.files->findClose(volume, find);
    return true;
  }
  DIR* d = ::opendir(name.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    bool dir = false;
    if (e->d_type == DT_DIR) {
      // A symbolic link to a directory has its own type and is listed as a plain entry.
      dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      // Some file systems do not give the type with the entry. The link itself is examined here,
      // not its target, so the answer agrees with the branch above.
      dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    // The name is copied into a string here, before the next readdir may overwrite the entry.
    keep(e->d_name, dir);
  }
  ::closedir(d);
  return true;
}

// Positions start at 0, and the directory is scanned anew on each call, so a position holds only
// while the contents stay the same. `count` is set even for a position out of range: -1 yields
// just the number of entries.
std::string DiskLayer::dirGetElement(const std::string& location, int32_t position, uint32_t& count) {
  count = 0;
  // This also stops optical locations, which onLocation answers with 0, before listDirectory is
  // reached.
  if (!fileIsDirectory(location)) return {};
  std::unique_ptr<Location> loc;
  std::string name;
  std::vector<DirEntry> entries;
  if (resolveLocation(location, loc, name) != q::kOk || !listDirectory(*loc, name, entries)) return {};
  count = uint32_t(entries.size());
  if (position < 0 || size_t(position) >= entries.size()) return {};
  return entries[size_t(position)].name;
}

// Scans a single level: the start directory when `sub_path` is null, otherwise that path below it.
// Directories and other entries are sorted separately and then joined. A place that cannot be
// listed gives an empty result, the same as an empty directory.
std::vector<XfindEntry> DiskLayer::xfindScanDirectory(const std::string* sub_path, const XfindOptions& options,
                                                      int32_t depth) {
  std::string path = options.start;
  if (sub_path) {
    if (path.empty() || path.back() != '/') path += "/";
    path += *sub_path;
  }
  std::unique_ptr<Location> loc;
  std::string name;
  std::vector<DirEntry> entries;
  if (resolveLocation(path, loc, name) != q::kOk || loc->orv || !listDirectory(*loc, name, entries)) return {};
  std::vector<XfindEntry> dirs, rest;
  for (auto& e : entries) {
    XfindEntry x;
    // Names stay relative to the start: entry "c" under the sub path "a/b" becomes "a/b/c".
    x.name = sub_path ? *sub_path + "/" + e.name : e.name;
    normalizeSlashes(x.name);
    x.kind = e.directory ? 1 : 2;
    x.depth = depth;
    (e.directory ? dirs : rest).push_back(std::move(x));
  }
  // Compares bytes, not letters: "Z" comes before "a".
  auto byName = [](const XfindEntry& a, const XfindEntry& b) { return std::strcmp(a.name.c_str(), b.name.c_str()) < 0; };
  std::stable_sort(dirs.begin(), dirs.end(), byName);
  std::stable_sort(rest.begin(), rest.end(), byName);
  bool dirs_first = options.recursive == 2 || options.recursive == 5;
  std::vector<XfindEntry>& first = dirs_first ? dirs : rest;
  std::vector<XfindEntry>& second = dirs_first ? rest : dirs;
  for (auto& x : second) first.push_back(std::move(x));
  // `first` is a reference, so without the move the whole list would be copied.
  return std::move(first);
}

// Only the last parts count. '*' runs to the mask's next '.' and the name's last '.'; '?' is any
// one character; a '.' of the mask may meet the name's end; letters compare without case.
int DiskLayer::matchFileMask(const std::string& mask_path, const std::string& name_path) {
  auto last = [](const std::string& s) {
    size_t cut = s.rfind('/');
    return cut == std::string::npos ? s : s.substr(cut + 1);
  };
  std::string mask = last(mask_path), name = last(name_path);
  size_t m = 0, n = 0;
  while (m < mask.size()) {
    char c = mask[m];
    if (c == '*') {
      size_t dot = mask.find('.', m);
      // Mask text between the '*' and that '.' is skipped. Without a further '.', the '*' ends the
      // mask.
      m = dot == std::string::npos ? mask.size() : dot;
      size_t ndot = name.rfind('.');
      // With "*.txt" and "a.b.txt", n moves to 3, the last '.', and ".txt" is compared from there.
      // If that '.' is already behind n, as with "a.*" and "a.txt" where n is 2, the star takes
      // the rest of the name.
      n = ndot == std::string::npos || ndot < n ? name.size() : ndot;
      continue;
    }
    if (c == '?') {
      // A '?' needs a real character: "a?" does not match "a".
      if (n >= name.size()) return 1;
      ++m, ++n;
      continue;
    }
    if (c == '.' && n >= name.size()) {
      // Lets "*.*" match "readme": the first star uses up the name, the '.' is passed over and the
      // second star finds nothing left.
      ++m;
      continue;
    }
    if (n >= name.size() || std::toupper((unsigned char)c) != std::toupper((unsigned char)name[n])) return 1;
    ++m, ++n;
  }
  // 0 means a match and 1 none, as with strcmp. The name has to be used up as well: mask "a"
  // against "ab" stops with n at 1 and gives 1.
  return n < name.size() ? 1 : 0;
}

}  // namespace scripts
