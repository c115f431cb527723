// Archive commands: open, list parts and sources, store, estimate, restore, check and join
// archives. Stores and restores that a batch holds run when it is applied: the table first, then
// the sectors.
#include <openssl/crypto.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "archive_database.h"
#include "archive_increment.h"
#include "archive_optical.h"
#include "archive_rearrange.h"
#include "archive_table.h"
#include "archive_usage.h"
#include "archive_volume.h"
#include "base/ByteOrder.h"
#include "base/TokenTable.h"
#include "command_handlers.h"
#include "partitions.h"
#include "volume_work.h"

namespace quorl {
namespace {

using Vexl::StoreLe32;
namespace ar = archive;

constexpr uint32_t kTrackSectors = 63;
constexpr uint32_t kAlign = 2048;
constexpr uint32_t kMaxChain = 64;  // bases of an increment, and members of sets, opened in depth

std::map<uint32_t, OpenArchive>& table() {
  static std::map<uint32_t, OpenArchive> t;
  return t;
}
uint32_t& nextHandle() {
  static uint32_t n = 1;
  return n;
}

std::string folderOf(const std::string& path) {
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// What a store reads: a place on one disk image.
struct Source {
  int image = -1;
  std::string image_path;
  uint64_t start = 0, sectors = 0;
  ar::Header header;
  std::vector<ar::SectorRange> ranges;  // relative to start; computed when the store runs
  bool whole_disk = false;
  std::vector<std::pair<uint64_t, uint64_t>> partitions;  // whole disk: (start, size) of each partition
};

int diskIndex(const View& v, const Disk* d) { return int(d - v.disks.data()); }

// Sectors of a disk store: everything but the free spaces and the clusters its file systems leave free.
void diskRanges(Source& s, const Disk& d) {
  std::vector<ar::SectorRange> keep{{0, s.sectors}};
  auto cut = [&](uint64_t a, uint64_t n) {
    std::vector<ar::SectorRange> out;
    for (const auto& r : keep) {
      uint64_t e = r.first + r.count, ce = a + n;
      if (ce <= r.first || a >= e) {
        out.push_back(r);
        continue;
      }
      if (a > r.first) out.push_back({r.first, a - r.first});
      if (ce < e) out.push_back({ce, e - ce});
    }
    keep = std::move(out);
  };
  for (const auto& e : d.entries) {
    if (e.error) continue;
    if (e.kind == EntryKind::Free) {
      cut(e.start, e.size);
    } else if (e.kind != EntryKind::Extended) {
      std::vector<ar::SectorRange> used;
      if (!ar::usedSectorRanges(s.image_path, e.start, e.size, used)) continue;
      // The clusters the file system leaves free: the gaps between its used runs.
      uint64_t at = 0;
      for (const auto& u : used) {
        if (u.first > at) cut(e.start + at, u.first - at);
        at = u.first + u.count;
      }
      if (at < e.size) cut(e.start + at, e.size - at);
    }
  }
  std::sort(keep.begin(), keep.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  s.ranges = std::move(keep);
}

// Finds what a store record names in a view.
uint32_t describeSource(Engine& e, View& v, uint32_t id, uint8_t bits17, Source& s) {
  if (bits17 & (store::kMbr | store::kTrack)) {
    Disk* d = e.findDisk(v, id);
    if (!d) return kNoSuchObject;
    s.image = d->image;
    s.sectors = (bits17 & store::kMbr) ? 1 : std::min<uint64_t>(kTrackSectors, d->sectors);
    s.header.kind = ar::kDisk;
    s.header.flags = (bits17 & store::kMbr) ? ar::kMbr : ar::kTrack;
    s.header.bios = uint8_t(kFirstBiosDisk + diskIndex(v, d));
    s.header.disk_number = uint32_t(diskIndex(v, d));
    s.header.source_sectors = s.sectors;
    s.ranges = {{0, s.sectors}};
  } else if (Disk* d = e.findDisk(v, id)) {
    s.image = d->image;
    s.sectors = d->sectors;
    s.whole_disk = true;
    s.header.kind = ar::kDisk;
    s.header.bios = uint8_t(kFirstBiosDisk + diskIndex(v, d));
    s.header.disk_number = uint32_t(diskIndex(v, d));
    s.header.source_sectors = d->sectors;
  } else {
    Disk* disk = nullptr;
    Entry* en = e.findEntry(v, id, &disk);
    if (!en) return kNoSuchObject;
    if (en->kind == EntryKind::Free || en->kind == EntryKind::Extended || en->error) return kInvalidArgument;
    s.image = disk->image;
    s.start = en->start;
    s.sectors = en->size;
    s.header.bios = uint8_t(kFirstBiosDisk + diskIndex(v, disk));
    s.header.disk_number = uint32_t(diskIndex(v, disk));
    s.header.type_byte = en->type;
    s.header.fs_code = en->fs.code;
    s.header.source_start = en->start;
    s.header.source_sectors = en->size;
  }
  if (s.image < 0 || size_t(s.image) >= e.images.size()) return kNoSuchObject;
  s.image_path = e.images[size_t(s.image)]->path();
  return kOk;
}

// The ranges of a partition store, and with them its kind.
void partitionRanges(Source& s) {
  if (ar::usedSectorRanges(s.image_path, s.start, s.sectors, s.ranges)) {
    s.header.kind = ar::kPartitionClusters;
  } else {
    s.header.kind = ar::kPartitionSectors;
    s.ranges = {{0, s.sectors}};
  }
}

uint64_t rangeSectors(const std::vector<ar::SectorRange>& ranges) {
  uint64_t n = 0;
  for (const auto& r : ranges) n += r.count;
  return n;
}

void computeRanges(Engine& e, View& v, Source& s) {
  if (s.header.flags & (ar::kMbr | ar::kTrack)) return;
  if (s.whole_disk) {
    const Disk& d = v.disks[s.header.disk_number];
    diskRanges(s, d);
  } else {
    partitionRanges(s);
  }
  (void)e;
}

// The archive a store writes an increment against: its chain's names and passwords, its id and
// the name the increment keeps (without the folder when both lie in one folder).
struct IncrementBase {
  std::vector<std::pair<std::string, std::string>> chain;
  uint8_t id[ar::kIdSize] = {};
  std::string name;
};

uint32_t runStore(Engine& e, Source s, const std::string& path, const std::string& password, JournalLine& line,
                  const IncrementBase* inc = nullptr) {
  if (s.image < 0 || size_t(s.image) >= e.images.size()) return kNoSuchObject;
  DiskImage& img = *e.images[size_t(s.image)];
  ar::SectorPrints prints;
  ar::Result r = ar::kFine;
  if (inc) {
    r = prints.read(inc->chain, s.sectors);
    s.header.flags |= ar::kIncrement;
  }
  ar::Writer w;
  if (r == ar::kFine) r = w.create(path, s.header, password);
  if (r == ar::kFine && inc) {
    std::vector<uint8_t> ref = ar::encodeBaseRef(inc->id, inc->name);
    r = w.add(ar::kBaseRef, 0, 0, ref.data(), ref.size());
  }
  std::vector<uint8_t> buf(size_t(ar::kChunkSectors) * 512);
  uint64_t kept = 0, read = 0;
  WorkProgress progress(e, rangeSectors(s.ranges));
  for (size_t i = 0; r == ar::kFine && i < s.ranges.size(); ++i) {
    for (uint64_t at = 0; r == ar::kFine && at < s.ranges[i].count; at += ar::kChunkSectors) {
      uint32_t n = uint32_t(std::min<uint64_t>(ar::kChunkSectors, s.ranges[i].count - at));
      progress.at(read);
      read += n;
      uint64_t rel = s.ranges[i].first + at;
      if (!img.read(s.start + rel, n, buf.data())) {
        r = ar::kIo;
        break;
      }
      if (!inc) {
        r = w.add(ar::kSectors, rel, n, buf.data(), size_t(n) * 512);
        kept += n;
        continue;
      }
      // An increment keeps the runs of sectors that differ from what the base chain holds.
      for (uint32_t k = 0; r == ar::kFine && k < n;) {
        if (prints.same(rel + k, buf.data() + size_t(k) * 512)) {
          ++k;
          continue;
        }
        uint32_t end = k + 1;
        while (end < n && !prints.same(rel + end, buf.data() + size_t(end) * 512)) ++end;
        r = w.add(ar::kSectors, rel + k, end - k, buf.data() + size_t(k) * 512, size_t(end - k) * 512);
        kept += end - k;
        k = end;
      }
    }
  }
  if (r == ar::kFine) r = w.finish();
  else w.abandon();
  line.num("stored_sectors", kept);
  if (r == ar::kIo && w.systemError() != 0) {
    line.text("error", path + ": " + std::strerror(w.systemError()));
    if (w.systemError() == ENOSPC) return kNoRoom;
  }
  return archiveStatus(r);
}

// --- commands

Entry* entryByKey(View& v, uint64_t key, Disk** disk) {
  for (auto& d : v.disks)
    for (auto& en : d.entries)
      if (en.key == key) {
        *disk = &d;
        return &en;
      }
  return nullptr;
}

// The partition an engine volume id names, as a place for an archive file.
bool volumePlace(Engine& e, View& v, uint32_t id, ar::VolumePlace& out) {
  Disk* d = nullptr;
  Entry* x = e.findEntry(v, id, &d);
  if (!x || x->kind == EntryKind::Free || x->kind == EntryKind::Extended || x->error || d->image < 0 ||
      size_t(d->image) >= e.images.size())
    return false;
  out = {e.images[size_t(d->image)]->path(), x->start, x->size};
  return true;
}

// An archive on an engine volume or a disc is read from a private copy the handle keeps.
uint32_t openPrivateCopy(const std::function<uint32_t(const std::string&)>& fetch, const std::string& name,
                         const std::string& password, uint32_t& handle, JournalLine& line) {
  std::string copy = ar::privateHostFile();
  uint32_t st = copy.empty() ? kBadName : fetch(copy);
  if (st == kOk) st = openArchive(copy, password, handle, line);
  if (st == kOk) {
    findArchive(handle)->host_copy = true;
    findArchive(handle)->shown = name;
  } else if (!copy.empty()) {
    ::unlink(copy.c_str());
  }
  return st;
}

}  // namespace

namespace archives {

uint32_t openCommand(Engine& e, Call& c) {
  std::string name = recordText(c.record, c.size, arcopen::name);
  std::string password = text(c.record, arcopen::password);
  c.line.text("name", name).secret("password", password);
  uint32_t handle = 0, st = kOk;
  if (uint32_t volume = get(c.record, arcopen::volume)) {
    View* v = e.view(c.handle);
    ar::VolumePlace place;
    if (!v || !volumePlace(e, *v, volume, place)) return kNoSuchObject;
    st = openPrivateCopy([&](const std::string& copy) { return ar::copyOutOfVolume(place, name, copy) ? kOk : kBadName; },
                         name, password, handle, c.line);
  } else if (get(c.record, arcopen::optical)) {
    const OpticalDrive* disc = ar::opticalDrive(e, get(c.record, arcopen::optical_drive));
    c.line.num("optical_drive", get(c.record, arcopen::optical_drive));
    st = !disc ? kNoSuchObject
               : openPrivateCopy([&](const std::string& copy) { return ar::copyOffDisc(*disc, name, copy, c.line); },
                                 name, password, handle, c.line);
  } else {
    st = openArchive(name, password, handle, c.line);
  }
  cleanse(password);
  if (st == kOk) put(c.record, arcopen::handle, handle);
  else if (c.line.error().empty()) c.line.text("error", "cannot open the archive " + name);
  return st;
}

}  // namespace archives

namespace {

void describe(const ar::Header& h, uint8_t* r) {
  put(r, arcsource::kind, h.kind);
  uint32_t sectors = uint32_t(std::min<uint64_t>(h.source_sectors, 0xFFFFFFFFu));
  uint32_t start = uint32_t(std::min<uint64_t>(h.source_start, 0xFFFFFFFFu));
  // Both partition forms answer as source kind 1; kind 2 (an extended partition with its logical
  // ones) is never stored here.
  if (h.kind == ar::kPartitionClusters || h.kind == ar::kPartitionSectors) {
    put(r, arcsource::kind, 1);
    put(r, arcsource::bios1, h.bios);
    put(r, arcsource::sectors1, sectors);
    put(r, arcsource::start1, start);
  } else if (h.kind == ar::kDisk) {
    put(r, arcsource::disk_number3, h.disk_number);
    put(r, arcsource::sectors1, sectors);
  }
}

// A store into an engine volume or onto a disc: the archive is made in a private host file, then
// handed on (written into the volume's file system, recorded).
uint32_t storeThroughHostFile(Engine& e, const Source& s, const std::string& password, JournalLine& line,
                              const std::function<uint32_t(const std::string&)>& deliver) {
  std::string host = ar::privateHostFile();
  if (host.empty()) return kNotPossible;
  uint32_t st = runStore(e, s, host, password, line);
  if (st == kOk) st = deliver(host);
  ::unlink(host.c_str());
  return st;
}

uint32_t storeIntoVolume(Engine& e, View& v, uint64_t key, const Source& s, const std::string& name,
                         const std::string& password, JournalLine& line) {
  ar::VolumePlace place;
  Disk* d = nullptr;
  Entry* x = entryByKey(v, key, &d);
  if (!x || !volumePlace(e, v, x->id, place)) return kNoSuchObject;
  return storeThroughHostFile(e, s, password, line, [&](const std::string& host) {
    return ar::copyIntoVolume(host, place, name) ? kOk : kNotPossible;
  });
}

uint32_t storeOntoDisc(Engine& e, uint32_t drive, const Source& s, const std::string& name, const std::string& password,
                       JournalLine& line) {
  const OpticalDrive* disc = ar::opticalDrive(e, drive);
  if (!disc) return kNoSuchObject;
  return storeThroughHostFile(e, s, password, line,
                              [&](const std::string& host) { return ar::recordOnDisc(*disc, host, name, line); });
}

// The base of an increment must hold the same source: a partition of the same size, or the same
// disk, MBR or track.
uint32_t incrementBase(const OpenArchive& base, const Source& s, const std::string& name,
                       std::shared_ptr<IncrementBase>& out) {
  const ar::Header& b = base.header;
  bool partition = s.header.kind == 0;  // a partition's kind is known when its store runs
  bool base_partition = b.kind == ar::kPartitionClusters || b.kind == ar::kPartitionSectors;
  if (partition != base_partition || (!partition && b.kind != s.header.kind) ||
      (b.flags & (ar::kMbr | ar::kTrack)) != (s.header.flags & (ar::kMbr | ar::kTrack)) ||
      b.source_sectors != s.header.source_sectors)
    return kInvalidArgument;
  std::vector<OpenArchive> chain = chainOf(base);
  if (chain.empty()) return kInvalidArgument;
  out = std::make_shared<IncrementBase>();
  for (auto& link : chain) out->chain.emplace_back(link.path, link.password);
  for (auto& link : chain) cleanse(link.password);
  std::memcpy(out->id, b.id, ar::kIdSize);
  // Named without the folder when both lie in one (the two can move together), else in full.
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path whole = fs::absolute(base.path, ec).lexically_normal();
  fs::path here = fs::absolute(name, ec).lexically_normal().parent_path();
  out->name = whole.parent_path() == here ? whole.filename().string() : whole.string();
  return kOk;
}

// Reads every object of an archive, and of the bases it builds on: what INTEGRITY does.
uint32_t verifyArchive(const OpenArchive& a) {
  std::vector<OpenArchive> chain = chainOf(a);
  uint32_t st = chain.empty() ? kArchiveDamaged : kOk;
  for (auto& link : chain) {
    if (st == kOk) {
      ar::Reader rd;
      ar::Result r = rd.open(link.path, link.password);
      ar::Object o;
      while (r == ar::kFine && !rd.ended()) r = rd.next(o);
      st = archiveStatus(r);
    }
    cleanse(link.password);
  }
  return st;
}

// Right before a restore writes: the archives are still the ones checked when it was queued, whole.
uint32_t stillWhole(const std::vector<OpenArchive>& chain) {
  for (const auto& link : chain) {
    ar::Reader rd;
    ar::Result r = rd.openHeader(link.path);
    if (r == ar::kFine && std::memcmp(rd.header().id, link.header.id, ar::kIdSize) != 0) r = ar::kDamaged;
    if (r == ar::kFine) r = rd.verifyChecksums();
    if (r != ar::kFine) return archiveStatus(r);
  }
  return kOk;
}

// Writes the sector objects of the archives at base, oldest first; the first failure is the
// status, and `wrote` tells whether a sector had been written by then.
uint32_t writeSectors(Engine& e, DiskImage& img, const std::vector<OpenArchive>& chain, uint64_t base, uint64_t limit,
                      bool& wrote) {
  wrote = false;
  uint64_t total = 0, done = 0;
  for (const auto& link : chain) total += link.header.stored_sectors;
  WorkProgress progress(e, total);
  for (const auto& link : chain) {
    uint32_t st = kOk;
    ar::Result r = ar::eachObject(link.path, link.password, [&](const ar::Object& o) {
      if (o.type != ar::kSectors) return ar::kFine;
      if (o.position + o.count > limit) {
        st = kArchiveDamaged;
        return ar::kDamaged;
      }
      progress.at(done);
      done += o.count;
      wrote = true;
      if (!img.write(base + o.position, o.count, o.data.data())) {
        st = kNotPossible;
        return ar::kIo;
      }
      return ar::kFine;
    });
    if (st != kOk) return st;
    if (r != ar::kFine) return archiveStatus(r);
  }
  return img.flush() ? kOk : kNotPossible;
}

// The disk as a restore of the whole disk (or of its first track) leaves it: its table and file
// systems read from the archives' sectors where they hold them, from the disk elsewhere. Sectors are
// fetched as the reading asks for them: the MBR first, then each EBR it leads to and the first
// sectors of each partition, one pass over the archives a round.
uint32_t restoredDisk(const std::vector<OpenArchive>& chain, const DiskImage& img, uint64_t limit, Disk& out) {
  constexpr int kMaxRounds = 300;  // a chain of logical partitions is read to 256 links
  std::map<uint64_t, std::vector<uint8_t>> got;
  std::set<uint64_t> fetched, missing;
  const SectorRead read = [&](uint64_t first, uint32_t count, uint8_t* buf) {
    if (!img.read(first, count, buf)) return false;
    for (uint64_t s = first; s < first + count && s < limit; ++s) {
      if (auto it = got.find(s); it != got.end()) std::memcpy(buf + (s - first) * 512, it->second.data(), 512);
      else if (!fetched.count(s)) missing.insert(s);
    }
    return true;
  };
  for (int round = 0; round < kMaxRounds; ++round) {
    missing.clear();
    std::string error;
    out = Disk{};
    if (!readLayout(img, out, error, &read)) return kArchiveDamaged;
    if (missing.empty()) return kOk;
    // Oldest first: an increment's sectors lie over its base's.
    for (const auto& link : chain) {
      ar::Result r = ar::eachObject(link.path, link.password, [&](const ar::Object& o) {
        if (o.type != ar::kSectors) return ar::kFine;
        for (auto it = missing.lower_bound(o.position); it != missing.end() && *it < o.position + o.count; ++it) {
          const uint8_t* at = o.data.data() + (*it - o.position) * 512;
          got[*it].assign(at, at + 512);
        }
        return ar::kFine;
      });
      if (r != ar::kFine) return archiveStatus(r);
    }
    fetched.insert(missing.begin(), missing.end());
  }
  return kArchiveDamaged;
}

// The partition's boot sector names where it starts (FAT and NTFS): a partition restored elsewhere
// must say where it now lies, or loaders and checkers look in the wrong place.
void fixHiddenSectors(DiskImage& img, uint64_t start, uint64_t sectors) {
  uint8_t b[512];
  if (!img.read(start, 1, b) || b[510] != 0x55 || b[511] != 0xAA) return;
  bool ntfs = std::memcmp(b + 3, "NTFS    ", 8) == 0;
  bool fat = std::memcmp(b + 0x36, "FAT", 3) == 0 || std::memcmp(b + 0x52, "FAT32", 5) == 0;
  if (!ntfs && !fat) return;
  StoreLe32(b + 0x1C, uint32_t(std::min<uint64_t>(start, 0xFFFFFFFFu)));
  img.write(start, 1, b);
  if (ntfs) {
    uint64_t total = Vexl::LoadLe64(b + 0x28);
    uint8_t k[512];
    if (total < sectors && img.read(start + total, 1, k) && std::memcmp(k + 3, "NTFS    ", 8) == 0) {
      StoreLe32(k + 0x1C, uint32_t(std::min<uint64_t>(start, 0xFFFFFFFFu)));
      img.write(start + total, 1, k);
    }
  }
}

// A restore that failed after it began writing leaves no half-written file system under a file
// system's name: the partition's first sector is cleared and its type becomes 0xDA (data that is
// no file system); a disk loses its table.
void markUnusable(DiskImage& img, View& v, uint64_t key, bool disk, uint64_t start, JournalLine& line) {
  uint8_t zero[512] = {};
  line.text("warning", disk ? "the disk was restored in part: its table is cleared"
                            : "the partition was restored in part: it is marked as no file system");
  if (disk) {
    img.write(0, 1, zero);
    img.flush();
    return;
  }
  img.write(start, 1, zero);
  Disk* d = nullptr;
  if (Entry* x = entryByKey(v, key, &d)) {
    x->type = ptype::kNoFileSystem;
    x->fs = probeFileSystem(img, x->start, x->size, x->type);
    std::string error;
    if (!writeLayout(img, *d, error)) line.text("error", error);
  }
  img.flush();
}
// A volume restored into a larger partition grows to fill it where the restore asks (AUTORESIZE or
// MAX); NTFS grows to any size the partition was given, as its backup boot sector belongs at the
// partition's end. A volume that cannot grow keeps its size and the partition is cut to it. FAT
// without those options, and the other file systems, keep their size, as their checkers allow.
void fillPartition(DiskImage& img, Disk& d, Entry& x, uint64_t volume, bool whole, JournalLine& line) {
  if (x.size <= volume || !x.fs.formatted || !fscode::isFatOrNtfs(x.fs.code)) return;
  if (!whole && x.fs.code != fscode::kNtfs) return;
  std::string error;
  if (resizeVolume(img.path(), x.start, volume, x.size, error)) {
    x.fs = probeFileSystem(img, x.start, x.size, x.type);
    return;
  }
  line.text("warning", error + ": the partition keeps the size of the restored volume");
  x.size = uint32_t(volume);
  computeFreeSpaces(d);
  if (!writeLayout(img, d, error)) line.text("error", error);
  img.flush();
}

// A partition made in a free space for a restore; its id, or 0 with a status.
uint32_t partitionInFree(Engine& e, View& v, Disk& d, Entry& f, uint64_t want_start, uint64_t want_size,
                         bool whole, uint8_t type, uint32_t& status) {
  Entry n;
  n.type = type ? type : ptype::kLinux;
  uint64_t lo = f.start, hi = uint64_t(f.start) + f.size;
  uint64_t start = want_start ? want_start : (lo + kAlign - 1) / kAlign * kAlign;
  if (f.inside) {
    // A logical partition: its EBR first, the partition a step behind it.
    n.kind = EntryKind::Logical;
    n.inside = true;
    n.ebr = uint32_t(want_start ? want_start - 1 : lo);
    if (!want_start) start = (uint64_t(n.ebr) + 1 + kAlign - 1) / kAlign * kAlign;
    if (n.ebr < lo) {
      status = kNoRoom;
      return 0;
    }
    int last = 4;
    for (const auto& x : d.entries)
      if (x.kind == EntryKind::Logical) last = std::max(last, x.linux_number);
    n.linux_number = last + 1;
  } else {
    bool used[4] = {};
    for (const auto& x : d.entries)
      if (x.slot >= 0 && x.slot < 4) used[x.slot] = true;
    int slot = 0;
    while (slot < 4 && used[slot]) ++slot;
    if (slot == 4) {
      status = kNoRoom;
      return 0;
    }
    n.kind = EntryKind::Primary;
    n.slot = slot;
    n.linux_number = slot + 1;
  }
  if (whole && start < hi) want_size = hi - start;
  if (start < lo || want_size == 0 || start + want_size > hi || start + want_size > 0xFFFFFFFFull) {
    status = kNoRoom;
    return 0;
  }
  n.start = uint32_t(start);
  n.size = uint32_t(want_size);
  d.entries.push_back(n);
  computeFreeSpaces(d);
  e.assignIds(v, false);
  for (const auto& x : d.entries)
    if (x.kind != EntryKind::Free && x.start == n.start) return x.id;
  status = kNotPossible;
  return 0;
}

}  // namespace

namespace archives {

uint32_t partsCommand(Engine&, Call& c) {
  OpenArchive* a = findArchive(get(c.record, arcparts::handle));
  if (!a) return kInvalidArgument;
  uint32_t n = uint32_t(a->parts.size());
  put(c.record, arcparts::count, n);
  c.line.num("parts", n);
  if (n == 0) return kOk;
  if (c.size < arcparts::handles.offset + arcparts::handles.width * n) return kOutOfMemory;
  for (uint32_t i = 0; i < n; ++i) put(c.record, arcparts::handles, i, a->parts[i]);
  return kOk;
}

uint32_t sourceCommand(Engine&, Call& c) {
  uint32_t handle = get(c.record, arcsource::handle);
  OpenArchive* a = findArchive(handle);
  if (!a) return kInvalidArgument;
  std::memset(c.record, 0, kArchiveSourceSize);
  put(c.record, arcsource::handle, handle);
  if (a->header.kind == ar::kSet) {
    // A set answers as a disk of all its parts.
    ar::Header h;
    h.kind = ar::kDisk;
    for (uint32_t p : a->parts)
      if (OpenArchive* m = findArchive(p)) {
        h.disk_number = m->header.disk_number;
        h.source_sectors += m->header.source_sectors;
      }
    describe(h, c.record);
  } else {
    describe(a->header, c.record);
  }
  c.line.num("kind", get(c.record, arcsource::kind));
  return kOk;
}

uint32_t storeCommand(Engine& e, Call& c) {
  uint32_t id = get(c.record, store::object);
  uint8_t b17 = get(c.record, store::bits17), b18 = get(c.record, store::bits18);
  uint32_t label_at = get(c.record, store::label_copy);
  std::string name = recordText(c.record, std::min(c.size, std::max(label_at, store::name.offset)), store::name);
  c.line.num("object", id).text("name", name);
  // An archive on an optical drive is recorded by a recorder (an image drive is read-only), alone on
  // its disc.
  const bool on_disc = b17 & store::kOptical;
  const uint32_t disc_drive = get(c.record, store::optical_drive);
  if (on_disc) {
    const OpticalDrive* disc = ar::opticalDrive(e, disc_drive);
    c.line.num("optical_drive", disc_drive);
    if (!disc) return kNoSuchObject;
    if (!disc->recorder || (b18 & store::kIncremental)) return kNotPossible;
    if (!ar::discFileName(name)) return kBadName;
  }
  View* v = e.view(c.handle);
  if (!v) return kNoSuchObject;
  Source s;
  uint32_t st = describeSource(e, *v, id, b17, s);
  if (st != kOk) return st;
  // An archive on an engine volume: the partition is followed by its key to where the batch leaves
  // it; it cannot lie in what the store reads.
  uint64_t volume_key = 0;
  if (uint32_t volume = get(c.record, store::volume)) {
    Disk* vd = nullptr;
    Entry* ve = e.findEntry(*v, volume, &vd);
    ar::VolumePlace place;
    if (!ve || !volumePlace(e, *v, volume, place)) return kNoSuchObject;
    if (vd->image == s.image && (s.whole_disk || ve->start == s.start)) return kInvalidArgument;
    if (b18 & store::kIncremental) return kNotPossible;  // increments and their bases stay on the host
    volume_key = ve->key;
  }
  std::shared_ptr<IncrementBase> inc;
  if ((b18 & store::kIncremental) && c.command == kStore && !(b18 & store::kEstimateOnly)) {
    const OpenArchive* base = findArchive(get(c.record, store::base));
    if (!base) return kInvalidArgument;
    st = incrementBase(*base, s, name, inc);
    if (st != kOk) return st;
  }
  s.header.level = std::min<uint32_t>(get(c.record, store::level), 10);
  s.header.label = recordText(c.record, c.size, store::label, store::kLabelMax);
  c.line.num("level", s.header.level);
  if (c.command == kEstimateStore || (b18 & store::kEstimateOnly)) {
    computeRanges(e, *v, s);
    uint64_t bytes = rangeSectors(s.ranges) * 512;
    put(c.record, store::estimate, bytes);
    c.line.num("estimate", bytes);
    return kOk;
  }
  if (name.empty()) return kBadName;
  std::string password = text(c.record, store::password);
  c.line.secret("password", password);
  // The ranges are read when the store runs: the disk as the earlier work of the batch leaves it.
  auto work = [s, name, password, inc, volume_key, on_disc, disc_drive](Engine& en, JournalLine& line) mutable -> uint32_t {
    View& now = en.batches.empty() ? en.base : en.batches.front().view;
    computeRanges(en, now, s);
    uint32_t r = on_disc      ? storeOntoDisc(en, disc_drive, s, name, password, line)
                 : volume_key ? storeIntoVolume(en, now, volume_key, s, name, password, line)
                              : runStore(en, s, name, password, line, inc.get());
    if (r == kOk && !volume_key && !on_disc) recordStoredArchive(en, name, line);
    cleanse(password);
    if (inc)
      for (auto& link : inc->chain) cleanse(link.second);
    return r;
  };
  return runOrQueue(e, c, std::move(work));
}

uint32_t checkCommand(Engine&, Call& c) {
  OpenArchive* a = findArchive(get(c.record, restore::handle));
  if (!a) return kInvalidArgument;
  c.line.text("archive", a->host_copy ? a->shown : a->path);
  uint32_t st = verifyArchive(*a);
  for (size_t i = 0; st == kOk && i < a->parts.size(); ++i)
    if (OpenArchive* m = findArchive(a->parts[i])) st = verifyArchive(*m);
  return st;
}

uint32_t restoreCommand(Engine& e, Call& c) {
  uint32_t target = get(c.record, restore::target);
  OpenArchive* a = findArchive(get(c.record, restore::handle));
  if (!a) return kInvalidArgument;
  View* v = e.view(c.handle);
  if (!v) return kNoSuchObject;
  uint8_t b17 = get(c.record, restore::bits17), b20 = get(c.record, restore::bits20);
  uint64_t want_start = get(c.record, restore::start), want_size = get(c.record, restore::sectors);
  const ar::Header& h = a->header;
  c.line.text("archive", a->host_copy ? a->shown : a->path).num("target", target);
  if (h.kind == ar::kFiles || h.kind == ar::kSet) return kNotPossible;
  // The archive is read whole before anything is queued: a damaged one changes nothing.
  if (uint32_t st = verifyArchive(*a); st != kOk) return st;
  std::vector<OpenArchive> chain = chainOf(*a);
  Disk* disk = nullptr;
  uint64_t base = 0, limit = 0;
  bool reread = false;
  uint64_t key = 0;
  if (h.kind == ar::kDisk) {
    bool mbr_kind = (h.flags & (ar::kMbr | ar::kTrack)) != 0;
    if (bool(b17 & (restore::kMbr | restore::kTrack)) != mbr_kind) return kInvalidArgument;
    disk = target ? e.findDisk(*v, target) : (h.disk_number < v->disks.size() ? &v->disks[h.disk_number] : nullptr);
    if (!disk) return kNoSuchObject;
    if (uint32_t st = refuseUnchangeable(*disk, c.line)) return st;  // before the view changes
    if (disk->sectors < h.source_sectors) return kNoRoom;
    limit = h.source_sectors;
    reread = true;
    // Later statements see the disk as the restore leaves it, and the apply holds it to that.
    Disk planned;
    if (uint32_t st = restoredDisk(chain, *e.images[size_t(disk->image)], limit, planned); st != kOk) return st;
    disk->entries = std::move(planned.entries);
    disk->has_table = planned.has_table;
    disk->signature = planned.signature;
    disk->unchangeable = planned.unchangeable;
    e.assignIds(*v, false);
  } else {
    if (b17 & (restore::kMbr | restore::kTrack)) return kInvalidArgument;
    Entry* en = nullptr;
    if (target) {
      en = e.findEntry(*v, target, &disk);
    } else if (h.disk_number < v->disks.size()) {
      // Back where it came from: the partition that starts there, or a free space that holds it.
      disk = &v->disks[h.disk_number];
      for (auto& x : disk->entries)
        if ((x.kind != EntryKind::Free && x.kind != EntryKind::Extended && x.start == h.source_start) ||
            (x.kind == EntryKind::Free && x.start <= h.source_start &&
             h.source_start + h.source_sectors <= uint64_t(x.start) + x.size)) {
          en = &x;
          if (x.kind == EntryKind::Free) want_start = h.source_start;
          break;
        }
    }
    if (!en) return kNoSuchObject;
    if (uint32_t st = refuseUnchangeable(*disk, c.line)) return st;  // before the view changes
    if (en->kind == EntryKind::Extended || en->error) return kInvalidArgument;
    if (want_size == 0 || !(b20 & restore::kWhole)) want_size = std::max<uint64_t>(want_size, h.source_sectors);
    if (want_size < h.source_sectors) return kFsDoesNotFit;  // the file system keeps its size
    if (en->kind == EntryKind::Free) {
      uint32_t st = kOk;
      uint32_t id = partitionInFree(e, *v, *disk, *en, want_start, want_size, b20 & restore::kWhole, h.type_byte, st);
      if (!id) return st;
      en = e.findEntry(*v, id, &disk);
    } else {
      if (en->size < h.source_sectors) return kNoRoom;
      if (h.type_byte) en->type = h.type_byte;
      // Without AUTORESIZE or MAX the partition takes the size the restore asks (the volume's own
      // when none is given); the rest of it becomes free space.
      uint64_t size = (b20 & restore::kWhole) ? en->size : want_size;
      if (size > en->size) return kNoRoom;
      if (size < en->size) {
        uint64_t kept = en->key;
        en->size = uint32_t(size);
        settle(e, *v, *disk);
        en = entryByKey(*v, kept, &disk);
        if (!en) return kNotPossible;
      }
    }
    put(c.record, restore::answer_id, en->id);
    base = en->start;
    limit = en->size;
    key = en->key;
    c.line.num("start", base).num("id", en->id);
  }
  int image = disk->image;
  uint64_t disk_key = disk->key;
  auto check = [chain](Engine&, JournalLine&) { return stillWhole(chain); };
  const uint64_t volume = h.source_sectors;
  const bool whole = b20 & restore::kWhole;
  auto work = [chain, image, base, limit, key, disk_key, reread, volume, whole](Engine& en,
                                                                                JournalLine& line) mutable -> uint32_t {
    if (image < 0 || size_t(image) >= en.images.size()) return kNoSuchObject;
    DiskImage& img = *en.images[size_t(image)];
    bool wrote = false;
    uint32_t st = writeSectors(en, img, chain, base, limit, wrote);
    for (auto& link : chain) cleanse(link.password);
    View& now = en.batches.empty() ? en.base : en.batches.front().view;
    if (st != kOk) {
      if (wrote) markUnusable(img, now, reread ? disk_key : key, reread, base, line);
      return st;
    }
    // A disk or its table came back: the apply reads it back against the plan.
    if (reread) return kOk;
    fixHiddenSectors(img, base, limit);
    Disk* d = nullptr;
    if (Entry* x = entryByKey(now, key, &d)) {
      x->fs = probeFileSystem(img, x->start, x->size, x->type);
      fillPartition(img, *d, *x, volume, whole, line);
    }
    return kOk;
  };
  if (c.handle == 0) {
    uint32_t st = check(e, c.line);
    if (st == kOk) st = work(e, c.line);
    // Carried out at once: the disks' view is what they now hold, not the plan.
    if (reread)
      for (auto& d : e.base.disks)
        if (d.key == disk_key) rereadDisk(e, d);
    return st;
  }
  Batch* b = batchOf(e, c.handle);
  if (!b) return kNoSuchObject;
  b->checks.push_back(std::move(check));
  b->work.push_back(std::move(work));
  return kOk;
}

uint32_t setCommand(Engine& e, Call& c) {
  uint32_t count = get(c.record, arcset::count);
  std::vector<std::string> names;
  uint32_t at = arcset::names.offset;
  while (names.size() < count && at < c.size) {
    std::string n = recordText(c.record, c.size, at);
    if (n.empty()) break;
    names.push_back(n);
    at += uint32_t(n.size()) + 1;
  }
  c.line.num("names", names.size());
  if (names.size() != count || count < 2) return kInvalidArgument;
  std::string password = text(c.record, arcset::password);
  c.line.secret("password", password);
  ar::Header h;
  h.kind = ar::kSet;
  h.label = recordText(c.record, c.size, arcset::label, store::kLabelMax);
  auto work = [names, password, h](Engine&, JournalLine&) mutable -> uint32_t {
    // Members in the set's own folder are named without it, so that the set can move with them.
    std::string folder = folderOf(names[0]);
    ar::Writer w;
    ar::Result r = w.create(names[0], h, password);
    for (size_t i = 1; r == ar::kFine && i < names.size(); ++i) {
      std::string m = names[i];
      if (!folder.empty() && m.compare(0, folder.size(), folder) == 0) m = m.substr(folder.size());
      r = w.add(ar::kSetMember, i, 0, reinterpret_cast<const uint8_t*>(m.data()), m.size());
    }
    if (r == ar::kFine) r = w.finish();
    cleanse(password);
    return archiveStatus(r);
  };
  return runOrQueue(e, c, std::move(work));
}

}  // namespace archives

void cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

uint32_t archiveStatus(ar::Result r) {
  switch (r) {
    case ar::kFine: return kOk;
    case ar::kIo: return kBadName;
    case ar::kDamaged: return kArchiveDamaged;
    case ar::kWrongPassword: return kWrongPassword;
    case ar::kNoMemory: return kOutOfMemory;
  }
  return kNotPossible;
}

OpenArchive* findArchive(uint32_t handle) {
  auto it = table().find(handle);
  return it == table().end() ? nullptr : &it->second;
}

namespace {

// Opens an archive with the members of a set or the base of an increment, each opened in turn;
// the depth bounds a set that names itself or a chain of bases that loops.
uint32_t openAt(const std::string& path, const std::string& password, uint32_t& handle, JournalLine& line,
                uint32_t depth) {
  if (depth > kMaxChain) return kArchiveDamaged;
  OpenArchive a;
  a.path = path;
  ar::Reader rd;
  uint32_t st = archiveStatus(rd.open(path, password));
  if (st != kOk) return st;
  a.header = rd.header();
  a.password = password;
  auto fail = [&](uint32_t status) {
    cleanse(a.password);
    return status;
  };
  auto besides = [&](const std::string& m) { return m.empty() || m[0] == '/' ? m : folderOf(path) + m; };
  if (a.header.kind == ar::kSet) {
    ar::Object o;
    std::vector<std::string> members;
    ar::Result r = ar::kFine;
    while (r == ar::kFine && !rd.ended()) {
      r = rd.next(o);
      if (r == ar::kFine && o.type == ar::kSetMember) members.emplace_back(o.data.begin(), o.data.end());
    }
    if (r != ar::kFine) return fail(archiveStatus(r));
    for (const auto& m : members) {
      uint32_t part = 0;
      st = openAt(besides(m), password, part, line, depth + 1);
      if (st != kOk) return fail(st);
      a.parts.push_back(part);
    }
  } else if (a.header.flags & ar::kIncrement) {
    // The base goes with the same password, and must be the very archive the increment was made on.
    ar::Object o;
    uint8_t id[ar::kIdSize];
    std::string name;
    ar::Result r = rd.next(o);
    if (r != ar::kFine) return fail(archiveStatus(r));
    if (o.type != ar::kBaseRef || !ar::decodeBaseRef(o.data, id, name)) return fail(kArchiveDamaged);
    // Where the archive database last saw the base comes first, then beside the increment; the
    // first place that holds an archive names the failure when none is the base.
    std::vector<std::string> places = recordedArchivePaths(id);
    places.push_back(besides(name));
    uint32_t first = kOk;
    for (const auto& place : places) {
      st = openAt(place, password, a.base, line, depth + 1);
      const OpenArchive* base = st == kOk ? findArchive(a.base) : nullptr;
      if (base && std::memcmp(base->header.id, id, ar::kIdSize) == 0) break;
      if (st == kOk) st = kArchiveDamaged;
      if (first == kOk || first == kBadName) first = st;
    }
    if (st != kOk) {
      if (line.error().empty()) line.text("error", "cannot open " + name + ", the base archive of " + path);
      return fail(first);
    }
  }
  handle = nextHandle()++;
  line.num("archive", handle);
  table().emplace(handle, std::move(a));
  return kOk;
}

}  // namespace

uint32_t openArchive(const std::string& path, const std::string& password, uint32_t& handle, JournalLine& line) {
  if (password.size() > kArchivePasswordSize) return kInvalidArgument;
  return openAt(path, password, handle, line, 0);
}

std::vector<OpenArchive> chainOf(const OpenArchive& a) {
  std::vector<OpenArchive> v{a};
  while (v.back().base) {
    const OpenArchive* b = findArchive(v.back().base);
    if (!b || v.size() > kMaxChain) return {};
    v.push_back(*b);
  }
  std::reverse(v.begin(), v.end());
  return v;
}

void closeArchives() {
  for (auto& [h, a] : table()) {
    cleanse(a.password);
    if (a.host_copy) ::unlink(a.path.c_str());
  }
  table().clear();
  nextHandle() = 1;  // no handle outlives the run: the next one numbers from the start
}

}  // namespace quorl
