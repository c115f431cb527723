/*
 * Works on one disk's entries as a view lists them: finds slots and neighbouring free spaces,
 * checks and adds partitions, and reports how far an entry can be moved or resized. Primary and
 * extended partitions form one level and logicals another, told apart by `inside`, and a logical
 * takes up room from its EBR, not from its start. Free spaces are entries of the same list, so a
 * change of the entries needs settle afterwards. runOrQueue decides whether work runs at once or
 * waits in a batch.
 */
#include "partitions.h"

#include <algorithm>

#include "base/ByteOrder.h"
#include "volume_work.h"

namespace quorl {

Entry* extendedOf(Disk& d) {
  for (auto& x : d.entries)
    if (x.kind == EntryKind::Extended && !x.error) return &x;
  return nullptr;
}

Entry* freeBefore(Disk& d, const Entry& x) {
  // The space before a logical ends at its EBR: with the EBR at 4096 and the data at 6144, the
  // space looked for ends at 4096.
  uint64_t at = x.kind == EntryKind::Logical ? x.ebr : x.start;
  for (auto& f : d.entries)
    if (f.kind == EntryKind::Free && f.inside == x.inside && endOf(f) == at) return &f;
  return nullptr;
}

Entry* freeAfter(Disk& d, const Entry& x) {
  for (auto& f : d.entries)
    if (f.kind == EntryKind::Free && f.inside == x.inside && f.start == endOf(x)) return &f;
  return nullptr;
}

void settle(Engine& e, View& v, Disk& d) {
  // Must come before the loop, which also goes over the free spaces this call puts in the list.
  computeFreeSpaces(d);
  // Logicals count from 5 in list order however few slots are taken, as 1 to 4 belong to the
  // slots: slot 2 gives number 3.
  int number = 5;
  for (auto& x : d.entries) {
    if (x.kind == EntryKind::Free) x.linux_number = 0;
    else if (x.kind == EntryKind::Logical) x.linux_number = number++;
    else x.linux_number = x.slot + 1;
  }
  e.assignIds(v, false);
}

bool levelBounds(Disk& d, bool inside, uint64_t& lo, uint64_t& hi) {
  if (!inside) {
    // Sector 0 holds the partition table. Entries store 32-bit sectors, hence the cap on larger
    // disks.
    lo = 1;
    hi = std::min<uint64_t>(d.sectors, 0xFFFFFFFFull);
    return true;
  }
  Entry* ext = extendedOf(d);
  if (!ext) return false;
  lo = ext->start;
  hi = endOf(*ext);
  return true;
}

bool placeIsFree(const Disk& d, const Entry* self, bool inside, uint64_t lo, uint64_t hi) {
  for (const auto& x : d.entries) {
    if (&x == self || x.kind == EntryKind::Free || x.error || x.inside != inside) continue;
    uint64_t a = x.kind == EntryKind::Logical ? x.ebr : x.start;
    // Half-open ranges that only touch do not collide: [2048, 4096) is free beside a partition
    // that begins at 4096.
    if (lo < endOf(x) && a < hi) return false;
  }
  return true;
}

Target targetOf(Engine& e, Call& c, uint32_t at) {
  Target t;
  t.batch = batchOf(e, c.handle);
  if (!t.batch) return t;
  uint32_t id = Vexl::LoadLe32(c.record + at);
  c.line.num("id", id);
  t.entry = e.findEntry(t.batch->view, id, &t.disk);
  return t;
}

uint32_t tableFull(JournalLine& line) {
  line.text("error", "the partition table is full: its four entries are taken");
  return kNoRoom;
}

int freeSlot(const Disk& d) {
  bool used[4] = {};
  for (const auto& x : d.entries)
    if (x.slot >= 0 && x.slot < 4 && x.kind != EntryKind::Free) used[x.slot] = true;
  for (int i = 0; i < 4; ++i)
    if (!used[i]) return i;
  return -1;
}

// A primary or extended entry gets slot -1 when all four are taken, so freeSlot has to be checked
// before. A logical needs a start of at least kAlign, or its EBR would wrap: start 6144 puts it at
// 4096.
Entry& addEntry(Disk& d, EntryKind kind, uint64_t start, uint64_t size, uint8_t type) {
  Entry x;
  x.kind = kind;
  x.inside = kind == EntryKind::Logical;
  x.start = uint32_t(start);
  x.size = uint32_t(size);
  x.type = type;
  if (kind == EntryKind::Logical) x.ebr = uint32_t(start - kAlign);
  else x.slot = freeSlot(d);
  d.entries.push_back(x);
  return d.entries.back();
}

Batch* batchOf(Engine& e, uint32_t handle) {
  for (auto& b : e.batches)
    if (b.handle == handle && handle != 0) return &b;
  return nullptr;
}

uint32_t runOrQueue(Engine& e, Call& c, BatchWork work) {
  // Without a batch the caller gets the work's own result; with one, kOk says only that the work
  // was queued.
  if (c.handle == 0) return work(e, c.line);
  Batch* b = batchOf(e, c.handle);
  if (!b) return kNoSuchObject;
  b->work.push_back(std::move(work));
  return kOk;
}

void fillLimits(Engine& e, View& v, Disk& d, Entry& x, uint8_t* rec) {
  using Vexl::LoadLe32;
  using Vexl::StoreLe32;
  (void)v;
  uint64_t size = x.size, smallest = size;
  if (x.kind == EntryKind::Extended) {
    uint64_t last = x.start + uint64_t(kAlign);
    // The extended partition must still hold its last logical: start 2048 and a last end of 10240
    // give 8192 sectors. Without logicals kAlign sectors remain.
    for (const auto& l : d.entries)
      if (l.kind == EntryKind::Logical && !l.error) last = std::max(last, endOf(l));
    smallest = last - x.start;
  } else if (!x.fs.formatted) {
    smallest = std::min<uint64_t>(size, kAlign);
  } else if (x.fs.code == 4 && d.image >= 0 && size_t(d.image) < e.images.size()) {
    uint64_t s = 0;
    // The volume as the disk holds it: a volume a batch has only queued cannot shrink yet.
    if (smallestVolume(e.images[size_t(d.image)]->path(), x.start, x.size, s)) smallest = std::min(size, alignUp(s));
  }
  uint64_t lo_start = x.start, hi_start = x.start, hi_end = endOf(x);
  uint64_t fitting = size;
  Entry* second = e.findEntry(v, get(rec, details::second_id));
  if (second && second != &x && second->kind == EntryKind::Free) {
    // A copy into a free space, or a move into the neighbouring one.
    fitting = std::min<uint64_t>(size, second->size);
    if (endOf(*second) <= x.start) {
      lo_start = alignUp(second->start + (x.kind == EntryKind::Logical ? x.start - x.ebr : 0));
    } else if (second->start >= endOf(x)) {
      hi_start = std::max<uint64_t>(x.start, alignDown(endOf(*second) - std::min(size, endOf(*second))));
      hi_end = endOf(*second);
    } else {
      lo_start = alignUp(second->start);
      hi_end = endOf(*second);
    }
    if (endOf(*second) != x.start && second->start != endOf(x) && second->start != x.start) {
      // Not a neighbour: a copy target, placed within it.
      lo_start = alignUp(second->start);
      hi_start = endOf(*second) > size ? alignDown(endOf(*second) - size) : lo_start;
      hi_end = endOf(*second);
    }
  } else {
    // A logical keeps the distance to its EBR: free space from 4096 and a distance of 2048 give a
    // lowest start of 6144.
    if (Entry* f = freeBefore(d, x)) lo_start = alignUp(f->start + (x.kind == EntryKind::Logical ? x.start - x.ebr : 0));
    if (Entry* f = freeAfter(d, x)) {
      hi_end = endOf(*f);
      // A size of 4096 before a space ending at 20480 gives 16384. The min keeps the subtraction
      // from wrapping, the max keeps the limit from falling below the present start.
      hi_start = std::max<uint64_t>(x.start, alignDown(endOf(*f) - std::min(size, endOf(*f))));
    }
  }
  put(rec, limits::whole, uint32_t(size));
  put(rec, limits::fitting, uint32_t(fitting));
  put(rec, limits::smallest, uint32_t(smallest));
  put(rec, limits::lowest_start, uint32_t(lo_start));
  put(rec, limits::highest_start, uint32_t(hi_start));
  put(rec, limits::lowest_end, uint32_t(x.start + smallest));
  put(rec, limits::highest_end, uint32_t(hi_end));
  uint16_t fits = 0;
  if (x.kind != EntryKind::Extended && x.kind != EntryKind::Free) {
    if (formatFits(0, size)) fits |= details::fitsBit(0);
    if (formatFits(2, size)) fits |= details::fitsBit(2);
    if (formatFits(4, size)) fits |= details::fitsBit(4);
  }
  put(rec, details::fitting_fs, fits);
}

}  // namespace quorl
