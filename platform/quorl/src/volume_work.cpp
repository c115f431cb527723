/*
 * Formats, resizes, checks, converts and describes the file system in a range of sectors of an
 * image file. Each operation opens a Window on the range, mounts the volume when it needs the file
 * system, and lets the Window unmount it. Changes that can fail halfway are mounted through an
 * UndoDevice, so Window::fail can put the old sectors back. The conversion to FAT32 relies on a
 * full copy in a temporary file instead. Reasons travel in `error`, which is set before false is
 * returned wherever the caller passes it in.
 */
#include "volume_work.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <memory>
#include <vector>

#include "base/ByteOrder.h"
#include "layout.h"
#include "undo_device.h"
#include "vexl/Drivers.h"
#include "vexl/Format.h"
#include "vexl/Volume.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexl/host/HeapMemory.h"
#include "vexl/host/SystemClock.h"

namespace quorl {
namespace {

using Vexl::LoadLe64;
using Vexl::StoreLe32;
using Vexl::StoreLe64;

constexpr uint32_t kFormatterFat16 = 0x20, kFormatterFat32 = 0x40, kFormatterNtfs = 0x02;

// The engine's services over one window of an image.
struct Window {
  // The order of the members matters: undo refers to device and shell is given memory's address,
  // so each is built after what it uses and destroyed before it.
  vexlhost::HeapMemory memory;
  vexlhost::FullStrings strings;
  vexlhost::SystemClock clock;
  vexlhost::FileDevice device;
  UndoDevice undo;  // what the mounted volume writes can be taken back, for a change that can fail
  VexlVolume shell{&memory};
  bool mounted = false;

  // `undoable`: the former contents of what the volume writes are kept (up to 64 MiB).
  explicit Window(bool undoable = false) : undo(device, undoable ? uint64_t(64) << 20 : 0) {}

  bool open(const std::string& image, uint64_t start, uint64_t sectors, bool read_only, std::string& error) {
    if (device.Open(image, read_only, start * 512, sectors * 512, 512) != VEXL_SUCCESS) {
      error = "cannot open the partition's sectors";
      return false;
    }
    return true;
  }
  bool mount(std::string& error) {
    uint32_t matched = 0;
    // The volume is mounted on undo, not on device, so that the driver's writes are seen there.
    // With a limit of 0 they simply pass through. open has to come first.
    if (shell.Mount(&strings, &undo, VEXL_FS_ALL, &clock, &matched, 0) != VEXL_SUCCESS) {
      error = "no file system the engine can mount";
      return false;
    }
    mounted = true;
    return true;
  }
  bool unmount(std::string& error) {
    if (!mounted) return true;
    // Cleared before the attempt, so that neither fail nor the destructor unmounts a second time
    // when it does not succeed.
    mounted = false;
    if (shell.Unmount() != VEXL_SUCCESS) {
      error = "the file system could not be written back";
      return false;
    }
    return true;
  }
  // A change the driver failed: the volume goes back to what it held before the mount, and the
  // reason says whether it could.
  bool fail(std::string& error, const std::string& why) {
    if (mounted) {
      mounted = false;
      // The driver may still write while unmounting. It has to finish before the rollback, or
      // those writes would land on the restored sectors.
      shell.Unmount();
    }
    // `why` may be `error` itself, as in fail(error, error): the whole text is put together before
    // it is assigned.
    error = why + (undo.rollback() ? ": the volume was left as it was" : ": the volume may be damaged");
    return false;
  }
  ~Window() {
    // The result is dropped here, so a function that changed the volume calls unmount itself to
    // learn whether the change was written back.
    if (mounted) shell.Unmount();
  }
};

bool control(Window& w, Vexl::FsControlCode code, const uint8_t* in, uint32_t in_size, uint8_t* out,
             uint32_t out_size) {
  uint32_t returned = 0;
  return w.shell.Volume()->IoControl(code, in, in_size, out, out_size, &returned) == VEXL_SUCCESS;
}

}  // namespace

uint32_t formatterType(uint8_t code) {
  switch (code) {
    case 0: case 1: return kFormatterFat16;
    case 2: return kFormatterFat32;
    case 4: return kFormatterNtfs;
    default: return 0;
  }
}

bool formatFits(uint8_t code, uint64_t sectors, uint32_t* min_cluster, uint32_t* max_cluster,
                uint32_t* default_cluster) {
  uint32_t type = formatterType(code);
  ClusterSizeRange r{};
  // The outputs are written only on success. A code without a formatter fits nowhere, whatever the
  // size.
  if (type == 0 || !GetClusterSizeRange(type, &sectors, 512, &r)) return false;
  if (min_cluster) *min_cluster = r.minimum;
  if (max_cluster) *max_cluster = r.maximum;
  if (default_cluster) *default_cluster = r.defaultSize;
  return true;
}

uint8_t typeByteFor(uint8_t code) {
  switch (code) {
    case 0: case 1: return ptype::kFat16;
    case 2: return ptype::kFat32Lba;
    case 4: return ptype::kNtfs;
    default: return ptype::kLinux;
  }
}

bool formatVolume(const std::string& image, uint64_t start, uint64_t sectors, uint8_t code,
                  const std::string& label, uint32_t cluster_bytes, std::string& error) {
  uint32_t lo = 0, hi = 0, def = 0;
  if (!formatFits(code, sectors, &lo, &hi, &def)) {
    error = "the file system does not fit the partition";
    return false;
  }
  // A size outside the range is replaced, not refused: with a range of 4096 to 65536, a request of
  // 0 gets the default.
  if (cluster_bytes < lo || cluster_bytes > hi) cluster_bytes = def;
  Window w;
  if (!w.open(image, start, sectors, false, error)) return false;
  // The formatter writes straight to the device, so a failure here cannot be rolled back. A caller
  // that needs the old contents has to copy them first.
  VexlStatus st = VexlFormatVolume(formatterType(code), &w.memory, &w.strings, &w.device, &w.clock, nullptr, 1, 512,
                                   cluster_bytes, VEXL_NAME_8BIT, label.empty() ? nullptr : label.c_str(), nullptr);
  if (st != VEXL_SUCCESS) {
    error = "the formatter failed with status " + std::to_string(st);
    return false;
  }
  return true;
}

bool setVolumeInfo(const std::string& image, uint64_t start, uint64_t sectors, const std::string* label,
                   const uint64_t* serial, std::string& error) {
  Window w(true);
  if (!w.open(image, start, sectors, false, error) || !w.mount(error)) return false;
  uint8_t serial_field[8] = {};
  if (serial) StoreLe64(serial_field, *serial);
  // Null leaves the choice to the call: a missing serial or label is passed on as null, not as
  // zeros or an empty text.
  VexlStatus st = w.shell.Volume()->SetVolumeInfo(serial ? serial_field : nullptr, VEXL_NAME_8BIT,
                                                  label ? label->c_str() : nullptr, 0);
  if (st != VEXL_SUCCESS) return w.fail(error, "the volume information could not be set");
  // The change counts only once the unmount has succeeded; otherwise fail takes it back and adds
  // to the reason whether that worked.
  return w.unmount(error) || w.fail(error, error);
}

bool resizeVolume(const std::string& image, uint64_t start, uint64_t old_sectors, uint64_t new_sectors,
                  std::string& error) {
  if (new_sectors == old_sectors) return true;
  Window w(true);
  // The window covers the larger size: growing needs the sectors behind the old end, and shrinking
  // starts from a volume that still fills the old range.
  if (!w.open(image, start, std::max(old_sectors, new_sectors), false, error) || !w.mount(error)) return false;
  // The two requests lay this buffer out differently: growing has the new size in bytes at offset
  // 0, shrinking has a flag at byte 4 and the size at offset 8. 4096 sectors are passed as 2097152
  // bytes.
  uint8_t in[16] = {};
  bool ok;
  if (new_sectors > old_sectors) {
    StoreLe64(in, new_sectors * 512);  // no progress sink, no surface scan
    ok = control(w, Vexl::CtlExtend, in, sizeof in, nullptr, 0);
  } else {
    in[4] = 0x01;  // the fast shrink: only free clusters are cut off
    StoreLe64(in + 8, new_sectors * 512);
    ok = control(w, Vexl::CtlShrink, in, sizeof in, nullptr, 0);
  }
  if (!ok)
    return w.fail(error,
                  new_sectors > old_sectors ? "the file system could not be grown" : "the file system could not be shrunk");
  return w.unmount(error) || w.fail(error, error);
}

namespace {

// The shell must be mounted. A cluster size below 512 would give 0 sectors per cluster, and more
// free clusters than there are in total would wrap the subtraction, so both are refused.
bool factsOf(VexlVolume& shell, VolumeFacts& out) {
  uint64_t free_clusters = 0, total = 0;
  uint32_t cluster = 0, state = 0, sector = 0;
  uint8_t serial[16] = {};
  char label[256] = {};
  if (shell.Volume()->GetVolumeInfo(&free_clusters, &total, &cluster, serial, VEXL_NAME_8BIT, label, sizeof label,
                                    &state, &sector) != VEXL_SUCCESS ||
      cluster < 512 || free_clusters > total)
    return false;
  out.label.assign(label, strnlen(label, sizeof label));
  // 1000 clusters of 4096 bytes with 400 free give 600 * 8 = 4800 used sectors.
  out.used_sectors = (total - free_clusters) * (cluster / 512);
  return true;
}

}  // namespace

bool readVolumeFacts(const std::string& image, uint64_t start, uint64_t sectors, VolumeFacts& out) {
  Window w;
  std::string error;
  // Opened read-only; the Window's destructor unmounts on every way out.
  if (!w.open(image, start, sectors, true, error) || !w.mount(error)) return false;
  return factsOf(w.shell, out);
}

bool readVolumeFacts(Vexl::CRWBlock& device, VolumeFacts& out) {
  vexlhost::HeapMemory memory;
  vexlhost::FullStrings strings;
  vexlhost::SystemClock clock;
  VexlVolume shell{&memory};
  uint32_t matched = 0;
  if (shell.Mount(&strings, &device, VEXL_FS_ALL, &clock, &matched, 0) != VEXL_SUCCESS) return false;
  bool ok = factsOf(shell, out);
  // No Window guards this mount, so it is undone by hand whether or not the facts could be read.
  shell.Unmount();
  return ok;
}

namespace {

// Ends the recursion on directories that lead back into themselves. Each level holds a 64 KiB
// buffer, so the 257 levels from 0 to 256 take about 16 MiB at most, besides their lists of names.
constexpr uint32_t kCheckDepth = 256;

std::string because(VexlStatus st) { return std::string(" (") + VexlStatusName(st) + ")"; }

std::string nameOf(const FsEntryInfo& info) {
  return std::string(info.longName.narrow, strnlen(info.longName.narrow, sizeof info.longName.narrow));
}

// The names of a directory (not "." and ".."), each with whether it is a directory.
bool listDirectory(VexlVolume& shell, const std::string& path, std::vector<std::pair<std::string, bool>>& entries,
                   std::string& error) {
  VexlHandle find = 0;
  VexlStatus st = shell.FindFirst(&find, VEXL_NAME_8BIT, path.c_str(), VEXL_NAME_8BIT, "*");
  // The comma sets the reason and then returns false; the functions below use the same form.
  if (st != VEXL_SUCCESS) return error = path + ": the directory cannot be read" + because(st), false;
  auto info = std::make_unique<FsEntryInfo>();
  // FindFirst only opens the search, and the first name too comes from FindNext.
  while ((st = shell.FindNext(find, info.get())) == VEXL_SUCCESS) {
    std::string n = nameOf(*info);
    if (n != "." && n != "..") entries.emplace_back(n, (info->attributes & VEXL_ATTR_DIRECTORY) != 0);
  }
  shell.FindClose(&find);
  // Not found is the normal end of a listing. Any other status means names may be missing, so the
  // list is not used.
  if (st != VEXL_ERR_NOT_FOUND) return error = path + ": the directory cannot be read to its end" + because(st), false;
  return true;
}

// One directory and what lies below it.
bool checkTree(VexlVolume& shell, const std::string& path, uint32_t depth, CheckCounts& counts, std::string& error) {
  if (depth > kCheckDepth)
    return error = path + ": directories nested deeper than " + std::to_string(kCheckDepth), false;
  ++counts.directories;
  std::vector<std::pair<std::string, bool>> entries;
  // The whole list is read and its search closed before any child is opened, so deep trees do not
  // pile up open searches.
  if (!listDirectory(shell, path, entries, error)) return false;
  VexlStatus st = VEXL_SUCCESS;
  std::vector<uint8_t> buf(1 << 16);
  for (const auto& [n, dir] : entries) {
    std::string child = path == "/" ? "/" + n : path + "/" + n;
    if (dir) {
      if (!checkTree(shell, child, depth + 1, counts, error)) return false;
      continue;
    }
    ++counts.files;
    VexlHandle h = 0;
    st = shell.OpenFile(&h, VEXL_NAME_8BIT, child.c_str(), 0);
    if (st != VEXL_SUCCESS) return error = child + ": the file cannot be opened" + because(st), false;
    uint64_t size = 0, done = 0;
    st = shell.GetFileSize(h, &size);
    while (st == VEXL_SUCCESS && done < size) {
      uint32_t got = 0;
      st = shell.ReadFile(&got, buf.data(), uint32_t(buf.size()), h);
      // A read of nothing before the end would loop forever. It leaves the loop, and the
      // comparison of `done` with `size` below reports the file as short.
      if (st == VEXL_SUCCESS && got == 0) break;
      done += got;
    }
    // Closed before the status is looked at, so a failed read does not leave the handle open.
    shell.CloseFile(h);
    counts.bytes += done;
    if (st != VEXL_SUCCESS) return error = child + ": the file cannot be read" + because(st), false;
    if (done != size)
      return error = child + ": " + std::to_string(done) + " of " + std::to_string(size) + " bytes could be read",
             false;
  }
  return true;
}

}  // namespace

bool checkVolume(const std::string& image, uint64_t start, uint64_t sectors, CheckCounts& counts, std::string& error) {
  Window w;
  if (!w.open(image, start, sectors, true, error) || !w.mount(error)) return false;
  uint32_t state = 0;
  VexlStatus st = w.shell.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, nullptr, 0,
                                                  &state, nullptr);
  if (st != VEXL_SUCCESS) return error = "the volume information cannot be read", false;
  // The tree is read before the volume's mark is judged: a marked volume still gets its counts,
  // and a file that cannot be read is the more exact reason.
  if (!checkTree(w.shell, "/", 0, counts, error)) return false;
  if (state == 1) return error = "the volume is marked as not cleanly unmounted or damaged", false;
  return true;
}

namespace {

// Copies `sectors` sectors between two files (the image and the kept copy), at the given sectors.
bool copyFileSectors(const std::string& from, uint64_t from_at, const std::string& to, uint64_t to_at,
                     uint64_t sectors) {
  // Two descriptors with their own offsets let both names be the same file, as for the backup boot
  // sector. The ranges should not overlap.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC), out = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = in >= 0 && out >= 0;
  std::vector<uint8_t> buf(1 << 20);
  for (uint64_t done = 0; ok && done < sectors;) {
    // The buffer holds 2048 sectors, so 5000 go as 2048, 2048 and 904.
    size_t n = size_t(std::min<uint64_t>(buf.size() / 512, sectors - done)) * 512;
    // A short read or write counts as a failure, also at the end of the file.
    ok = ::pread(in, buf.data(), n, off_t((from_at + done) * 512)) == ssize_t(n) &&
         ::pwrite(out, buf.data(), n, off_t((to_at + done) * 512)) == ssize_t(n);
    done += n / 512;
  }
  // Only synced data counts as copied: the conversion overwrites the volume relying on this copy.
  if (out >= 0) ok = ::fsync(out) == 0 && ok;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

// Copies the tree below `path` from one mounted volume to another.
bool copyTree(VexlVolume& from, VexlVolume& to, const std::string& path, uint32_t depth, std::string& error) {
  if (depth > kCheckDepth) return error = path + ": directories nested too deep", false;
  std::vector<std::pair<std::string, bool>> entries;
  if (!listDirectory(from, path, entries, error)) return false;
  VexlStatus st = VEXL_SUCCESS;
  std::vector<uint8_t> buf(1 << 16);
  for (const auto& [n, dir] : entries) {
    std::string child = path == "/" ? "/" + n : path + "/" + n;
    if (dir) {
      // A directory is made before its contents are copied. The root is never made, as the
      // formatted volume has it.
      st = to.CreateDirectory(VEXL_NAME_8BIT, child.c_str());
      if (st != VEXL_SUCCESS) return error = child + ": the directory cannot be made" + because(st), false;
      if (!copyTree(from, to, child, depth + 1, error)) return false;
      continue;
    }
    VexlHandle in = 0, out = 0;
    st = from.OpenFile(&in, VEXL_NAME_8BIT, child.c_str(), 0);
    if (st != VEXL_SUCCESS) return error = child + ": the file cannot be opened" + because(st), false;
    st = to.OpenFile(&out, VEXL_NAME_8BIT, child.c_str(), VEXL_OPEN_NEW);
    // `got` starts at 1 only to enter the loop; a read of 0 bytes is the end of the file.
    for (uint32_t got = 1; st == VEXL_SUCCESS && got != 0;) {
      st = from.ReadFile(&got, buf.data(), uint32_t(buf.size()), in);
      uint32_t written = 0;
      if (st == VEXL_SUCCESS && got != 0) st = to.WriteFile(&written, buf.data(), got, out);
      // A write that takes fewer bytes than given is treated as a full volume, so a cut-off file
      // is not taken for a good copy.
      if (st == VEXL_SUCCESS && written != got) st = VEXL_ERR_NO_SPACE;
    }
    from.CloseFile(in);
    if (out != 0) to.CloseFile(out);
    if (st != VEXL_SUCCESS) return error = child + ": the file cannot be copied" + because(st), false;
  }
  return true;
}

// The serial number kept from the old volume is written to the boot sector only: the FAT32 backup
// boot sector gets the same bytes, as checkers compare the two.
bool refreshBackupBoot(const std::string& image, uint64_t start, uint64_t sectors) {
  int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  uint8_t b[512];
  bool read = fd >= 0 && ::pread(fd, b, sizeof b, off_t(start * 512)) == ssize_t(sizeof b);
  if (fd >= 0) ::close(fd);
  // Another file system has nothing to refresh, which is a success; only a failed read gives
  // false.
  if (!read || std::memcmp(b + 0x52, "FAT32", 5) != 0) return read;
  uint16_t backup = Vexl::LoadLe16(b + 0x32), reserved = Vexl::LoadLe16(b + 0x0E);
  // The backup has to lie among the reserved sectors, for instance 6 of 32. A copy to a place
  // behind them would overwrite the file allocation table.
  if (backup == 0 || backup == 0xFFFF || backup >= reserved || backup >= sectors) return true;
  return copyFileSectors(image, start, image, start + backup, 1);
}

}  // namespace

bool convertToFat32(const std::string& image, uint64_t start, uint64_t sectors, std::string& error) {
  std::string label;
  uint8_t serial[16] = {};
  {
    // The block ends this mount before the sectors are copied aside and overwritten.
    Window old;
    if (!old.open(image, start, sectors, true, error) || !old.mount(error)) return false;
    char text[256] = {};
    if (old.shell.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, serial, VEXL_NAME_8BIT, text, sizeof text,
                                          nullptr, nullptr) != VEXL_SUCCESS)
      return error = "the volume information cannot be read", false;
    label.assign(text, strnlen(text, sizeof text));
  }
  const char* dir = std::getenv("TMPDIR");
  std::string kept = std::string(dir && *dir ? dir : "/tmp") + "/quorl-convert-XXXXXX";
  int fd = ::mkstemp(kept.data());
  if (fd < 0) return error = "no room for the volume's copy: " + std::string(std::strerror(errno)), false;
  // The file is given the volume's full length, 1 GiB for 2097152 sectors. The descriptor is then
  // closed, as the copy opens the file by name.
  bool sized = ::ftruncate(fd, off_t(sectors * 512)) == 0;
  ::close(fd);
  if (!sized || !copyFileSectors(image, start, kept, 0, sectors)) {
    ::unlink(kept.c_str());
    return error = "the volume cannot be copied aside", false;
  }
  // From here on the old volume exists whole only in `kept`. Type code 2 is FAT32, and cluster
  // size 0 asks for the default.
  bool ok = formatVolume(image, start, sectors, 2, label, 0, error);
  if (ok) {
    // The block closes both windows before a write-back below touches the same sectors.
    Window from, to;
    ok = from.open(kept, 0, sectors, true, error) && from.mount(error) &&
         to.open(image, start, sectors, false, error) && to.mount(error) &&
         copyTree(from.shell, to.shell, "/", 0, error);
    // A FAT32 serial has 32 bits, so only the first four bytes of the old one are kept.
    uint32_t serial32 = Vexl::LoadLe32(serial);
    if (ok && to.shell.Volume()->SetVolumeInfo(&serial32, VEXL_NAME_8BIT, nullptr, 0) != VEXL_SUCCESS)
      ok = (error = "the serial number cannot be kept", false);
    // Stands before `ok` so that it runs after a failure too. The backup is copied only then, when
    // the mounted volume can no longer change the boot sector.
    ok = to.unmount(error) && ok;
    if (ok && !refreshBackupBoot(image, start, sectors))
      ok = (error = "the backup boot sector cannot be written", false);
  }
  // The copy is deleted after a success or a complete write-back. If the write-back fails it is
  // the only whole copy left, so it stays and the reason names it.
  if (!ok && !copyFileSectors(kept, 0, image, start, sectors))
    error += "; the old volume could not be written back, its copy is kept in " + kept;
  else
    ::unlink(kept.c_str());
  return ok;
}

bool smallestVolume(const std::string& image, uint64_t start, uint64_t sectors, uint64_t& smallest) {
  Window w;
  std::string error;
  if (!w.open(image, start, sectors, true, error) || !w.mount(error)) return false;
  uint8_t in[4] = {0x01}, out[8] = {};
  // A driver that cannot answer gives false, and fillLimits then keeps the present size as the
  // smallest.
  if (!control(w, Vexl::CtlGetShrinkLimit, in, sizeof in, out, sizeof out)) return false;
  // 1000 clusters of 4096 bytes give 8001 sectors with the one added below, which fillLimits
  // rounds up to 8192.
  uint64_t clusters = LoadLe64(out);
  FsVolume* v = w.shell.Volume();
  uint64_t free_clusters = 0, total = 0;
  uint32_t cluster = 0, state = 0, sector = 0;
  if (v->GetVolumeInfo(&free_clusters, &total, &cluster, nullptr, VEXL_NAME_8BIT, nullptr, 0, &state, &sector) !=
          VEXL_SUCCESS ||
      cluster < 512)
    return false;
  // The backup boot sector lies behind the last cluster.
  smallest = clusters * (cluster / 512) + 1;
  return true;
}

}  // namespace quorl
