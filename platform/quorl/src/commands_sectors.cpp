// Commands that move partition data: resize and move (87, 513), copy (88), wipe (269), copy a
// disk (33), raw sector reads and writes (267, 268) and the master boot code (43). The view changes
// at once; the sectors change when the batch is applied.
#include <algorithm>
#include <cstring>

#include "command_handlers.h"
#include "partitions.h"
#include "vexl/BootCode.h"
#include "base/ByteOrder.h"
#include "base/TokenTable.h"
#include "volume_work.h"
#include "wipe_methods.h"

namespace quorl {
namespace {

using Vexl::LoadLe32;

constexpr uint32_t kMaxSectorIo = 128;

DiskImage* imageOf(Engine& e, const Disk& d) {
  if (d.image < 0 || size_t(d.image) >= e.images.size()) return nullptr;
  return e.images[size_t(d.image)].get();
}

bool resizable(const Entry& x) { return x.fs.formatted && fscode::isFatOrNtfs(x.fs.code); }

// Queues a sector copy; the image is looked up when the batch is applied.
void queueCopy(Batch& b, int from_image, uint64_t from, int to_image, uint64_t to, uint64_t count) {
  PendingWrite w;
  w.what = "copy";
  w.run = [=](Engine& e, std::string& error) {
    if (from_image < 0 || to_image < 0 || size_t(from_image) >= e.images.size() || size_t(to_image) >= e.images.size())
      return error = "no such disk", false;
    DiskImage& src = *e.images[size_t(from_image)];
    DiskImage& dst = *e.images[size_t(to_image)];
    bool ok;
    if (&src == &dst) {
      ok = dst.copySectors(from, to, count);
    } else {
      std::vector<uint8_t> buf(size_t(std::min<uint64_t>(count, 8192)) * 512);
      ok = true;
      for (uint64_t done = 0; ok && done < count;) {
        uint32_t step = uint32_t(std::min<uint64_t>(count - done, 8192));
        ok = src.read(from + done, step, buf.data()) && dst.write(to + done, step, buf.data());
        done += step;
      }
    }
    if (!ok) error = "cannot copy the sectors";
    return ok;
  };
  b.writes.push_back(std::move(w));
}

void queueResize(Batch& b, int image, uint64_t start, uint64_t from, uint64_t to) {
  PendingWrite w;
  w.what = to > from ? "grow" : "shrink";
  w.run = [=](Engine& e, std::string& error) {
    if (image < 0 || size_t(image) >= e.images.size()) return error = "no such disk", false;
    return resizeVolume(e.images[size_t(image)]->path(), start, from, to, error);
  };
  b.writes.push_back(std::move(w));
}

// The view's partition takes its new place and size; its data and file system follow at apply.
uint32_t relocate(Engine& e, Batch& b, Disk& d, Entry& x, uint64_t start, uint64_t size, JournalLine& line) {
  line.num("to", start).num("sectors", size);
  if (x.kind == EntryKind::Free || size == 0) return kNotPossible;
  if (start == x.start && size == x.size) return kOk;
  uint64_t lo = 0, hi = 0;
  if (!levelBounds(d, x.inside, lo, hi)) return kNotPossible;
  uint64_t lead = x.kind == EntryKind::Logical ? x.start - x.ebr : 0;
  if (start < lo + lead || start > hi || size > hi - start) return kNoRoom;
  if (!placeIsFree(d, &x, x.inside, start - lead, start + size)) return kNoRoom;
  if (x.kind == EntryKind::Extended) {
    // The logical partitions stay where they are: the extended partition must still hold them.
    for (const auto& l : d.entries)
      if (l.kind == EntryKind::Logical && !l.error && (l.ebr < start || endOf(l) > start + size)) return kNoRoom;
  } else if (x.fs.formatted && size != x.size) {
    if (!resizable(x)) return kNotPossible;
    // FAT volumes only grow here.
    if (size < x.size && x.fs.code != fscode::kNtfs) return kNotPossible;
  }
  int image = d.image;
  uint64_t old_start = x.start, old_size = x.size;
  bool data = x.kind != EntryKind::Extended;
  if (data && x.fs.formatted && size < old_size) queueResize(b, image, old_start, old_size, size);
  if (data && start != old_start) queueCopy(b, image, old_start, image, start, std::min(old_size, size));
  if (data && x.fs.formatted && size > old_size) queueResize(b, image, start, old_size, size);
  if (x.kind == EntryKind::Logical) x.ebr = uint32_t(start - lead);
  x.start = uint32_t(start);
  x.size = uint32_t(size);
  settle(e, b.view, d);
  return kOk;
}

// The sectors of a wipe: a whole disk (its table goes) or a partition (its file system goes).
uint32_t wipeTarget(Engine& e, Batch* b, uint32_t id, uint64_t& at, uint64_t& count, int& image) {
  at = 0;
  if (Disk* d = e.findDisk(b->view, id)) {
    count = d->sectors;
    image = d->image;
    d->entries.clear();
    d->has_table = false;
    settle(e, b->view, *d);
  } else {
    Disk* pd = nullptr;
    Entry* x = e.findEntry(b->view, id, &pd);
    if (!x) return kNoSuchObject;
    if (x->kind == EntryKind::Free || x->kind == EntryKind::Extended) return kNotPossible;
    at = x->start;
    count = x->size;
    image = pd->image;
    x->fs = FsInfo{};
  }
  return kOk;
}

// A copy of a disk laid out over `size` sectors of the target: every partition keeps its place
// and size relative to the disk, starts stay aligned, and each file system grows with its partition.
uint32_t copyDiskProportionally(Engine& e, Batch& b, Disk& from, Disk& to, uint64_t size) {
  uint64_t whole = from.sectors;
  if (whole == 0 || size < whole || size > to.sectors) return kNoRoom;
  std::vector<Entry> copied;
  uint64_t first = UINT32_MAX;
  for (const auto& x : from.entries)
    if (x.kind != EntryKind::Free && !x.error) first = std::min<uint64_t>(first, x.inside ? x.ebr : x.start);
  if (first == UINT32_MAX) first = std::min<uint64_t>(kAlign, whole);
  if (first >= whole) return kNotPossible;
  // The space before the first partition keeps its size; what follows is stretched.
  auto scaled = [&](uint64_t v) {
    return v <= first ? v : alignDown(first + (v - first) * (size - first) / (whole - first));
  };
  // Each entry starts no lower than the end of the one before it at its level; an extended
  // partition ends no lower than its last logical partition.
  uint64_t floor_top = first, floor_inside = 0;
  int extended = -1;
  auto closeExtended = [&] {
    if (extended < 0) return;
    Entry& x = copied[size_t(extended)];
    x.size = uint32_t(std::max<uint64_t>(x.size, floor_inside - x.start));
    floor_top = endOf(x);
    extended = -1;
  };
  struct Move {
    uint64_t from, to, count, grown;
    bool resize;
  };
  std::vector<Move> moves;
  for (const auto& x : from.entries) {
    if (x.kind == EntryKind::Free || x.error) continue;
    Entry n = x;
    n.key = e.next_key++;
    n.id = 0;
    n.tag.clear();
    uint64_t start, end;
    if (x.inside) {
      uint64_t lead = uint64_t(x.start) - x.ebr;
      uint64_t ebr = std::max(scaled(x.ebr), floor_inside);
      start = ebr + lead;
      n.ebr = uint32_t(ebr);
      end = std::max(scaled(endOf(x)), start + x.size);
      floor_inside = end;
    } else {
      closeExtended();
      start = std::max(scaled(x.start), floor_top);
      end = std::max(scaled(endOf(x)), start + x.size);
      floor_top = end;
      if (x.kind == EntryKind::Extended) {
        extended = int(copied.size());
        floor_inside = start;
      }
    }
    if (end > size || end > UINT32_MAX) return kNoRoom;
    n.start = uint32_t(start);
    n.size = uint32_t(end - start);
    if (x.kind != EntryKind::Extended)
      moves.push_back({x.start, start, x.size, end - start, x.fs.formatted && resizable(x)});
    copied.push_back(std::move(n));
  }
  closeExtended();
  if (floor_top > size) return kNoRoom;
  // The boot code and whatever lies before the first partition, then each partition's data.
  queueCopy(b, from.image, 0, to.image, 0, first);
  for (const auto& m : moves) {
    queueCopy(b, from.image, m.from, to.image, m.to, m.count);
    if (m.resize && m.grown > m.count) queueResize(b, to.image, m.to, m.count, m.grown);
  }
  to.entries = std::move(copied);
  to.has_table = from.has_table;
  to.signature = from.signature;
  settle(e, b.view, to);
  return kOk;
}

// The buffer of a sector request and its disk, in the batch's view.
uint8_t* sectorBuffer(Engine& e, Call& c, View*& v, Disk*& d, uint32_t& first, uint32_t& count) {
  v = e.view(c.handle);
  if (!v) return nullptr;
  uint32_t id = get(c.record, sectors::disk_id);
  first = get(c.record, sectors::first);
  count = get(c.record, sectors::count);
  c.line.num("disk", id).num("first", first).num("count", count);
  d = e.findDisk(*v, id);
  if (!d || count == 0 || count > kMaxSectorIo || first >= d->sectors || count > d->sectors - first) return nullptr;
  return kit::TokenTable::Instance().LookupAs<uint8_t>(get(c.record, sectors::buffer), kTokenSectorBuffer);
}

// The sectors as the disk holds them with the raw writes of the batches up to `handle` laid over.
bool seenSectors(Engine& e, uint32_t handle, const Disk& d, uint32_t first, uint32_t count, uint8_t* buf) {
  DiskImage* img = imageOf(e, d);
  if (!img || !img->read(first, count, buf)) return false;
  if (handle == 0) return true;
  for (auto& b : e.batches) {
    for (const auto& w : b.writes) {
      if (w.image != d.image || w.data.empty()) continue;
      uint64_t w_end = w.sector + w.data.size() / 512;
      for (uint64_t s = std::max<uint64_t>(w.sector, first); s < std::min<uint64_t>(w_end, first + count); ++s)
        std::memcpy(buf + (s - first) * 512, w.data.data() + (s - w.sector) * 512, 512);
    }
    if (b.handle == handle) break;
  }
  return true;
}

}  // namespace

namespace sectors {

uint32_t resizeMove(Engine& e, Call& c) {
  Target t = targetOf(e, c, part::id);
  if (!t.batch || !t.entry) return kNoSuchObject;
  uint64_t start = get(c.record, request::new_start);
  uint64_t size = get(c.record, part::size);
  if (start == 0) start = t.entry->start;
  return relocate(e, *t.batch, *t.disk, *t.entry, start, size, c.line);
}

uint32_t moveWithOptions(Engine& e, Call& c) {
  Target t = targetOf(e, c, move::id);
  if (!t.batch || !t.entry) return kNoSuchObject;
  Disk& d = *t.disk;
  Entry& x = *t.entry;
  uint8_t f0 = get(c.record, move::flags0), f1 = get(c.record, move::flags1);
  uint64_t start = get(c.record, move::start), size = get(c.record, move::size);
  c.line.num("flags0", f0).num("flags1", f1);
  uint64_t new_start = x.start, new_size = x.size;
  if ((f0 & move::kResize) && size != 0) new_size = size;
  Entry* before = freeBefore(d, x);
  Entry* after = freeAfter(d, x);
  if (start != 0) new_start = start;
  else if ((f0 & move::kLeft) && before) new_start = alignUp(before->start + (x.kind == EntryKind::Logical ? x.start - x.ebr : 0));
  else if ((f0 & move::kRight) && after && endOf(*after) > new_size) new_start = alignDown(endOf(*after) - new_size);
  if (x.kind == EntryKind::Extended) {
    uint64_t first = endOf(x), last = x.start;
    for (const auto& l : d.entries)
      if (l.kind == EntryKind::Logical && !l.error) {
        first = std::min<uint64_t>(first, l.ebr);
        last = std::max<uint64_t>(last, endOf(l));
      }
    uint64_t end = new_start + new_size;
    if ((f0 & move::kExtStartMin) && before) new_start = alignUp(before->start);
    if ((f1 & move::kStartMax) && first < endOf(x)) new_start = first;
    if ((f1 & move::kEndMax) && after) end = endOf(*after);
    if ((f1 & move::kEndMin) && last > x.start) end = last;
    new_size = end - new_start;
  }
  return relocate(e, *t.batch, d, x, new_start, new_size, c.line);
}

uint32_t copyPartition(Engine& e, Call& c) {
  Target t = targetOf(e, c, part::id);
  if (!t.batch || !t.entry) return kNoSuchObject;
  Batch& b = *t.batch;
  Entry& src = *t.entry;
  if (src.kind == EntryKind::Free || src.kind == EntryKind::Extended) return kNotPossible;
  uint32_t target_id = get(c.record, request::target);
  uint64_t start = get(c.record, request::new_start), size = get(c.record, part::size);
  bool move = get(c.record, request::move_flags) & request::kMove;
  c.line.num("target", target_id).num("move", move);
  Disk* td = nullptr;
  Entry* target = target_id ? e.findEntry(b.view, target_id, &td) : nullptr;
  if (move) {
    // A move into the neighbouring free space, or within the partition's own place.
    if (start == 0) start = target && target->kind == EntryKind::Free ? alignUp(target->start) : src.start;
    if (size == 0) size = src.size;
    if (target && td != t.disk) return kNotPossible;
    return relocate(e, b, *t.disk, src, start, size, c.line);
  }
  if (!target || target == &src) return kNoSuchObject;
  uint8_t place = get(c.record, request::placement);
  c.line.num("placement", place & (request::kAtBeginning | request::kSizeGiven));
  if (size == 0 || !(place & request::kSizeGiven)) size = src.size;
  // The copy of a file system that cannot shrink needs the source's size.
  if (size < src.size && src.fs.formatted) return kNoRoom;
  FsInfo fs = src.fs;
  uint8_t type = src.type;
  int from_image = t.disk->image;
  uint64_t from = src.start, src_size = src.size;
  uint64_t at;
  Entry* made = nullptr;
  if (target->kind == EntryKind::Free) {
    uint64_t first = target->inside ? target->start + kAlign : target->start;
    if (start != 0) at = start;
    else if ((place & request::kAtBeginning) || size >= endOf(*target) - first) at = alignUp(first);
    else at = std::max(alignUp(first), alignDown(endOf(*target) - size));
    if (at < first || at >= endOf(*target)) return kNoRoom;
    size = std::min<uint64_t>(size, endOf(*target) - at);
    if (size < src_size && fs.formatted) return kNoRoom;
    if (!target->inside && freeSlot(*td) < 0) return tableFull(c.line);
    Entry& n = addEntry(*td, target->inside ? EntryKind::Logical : EntryKind::Primary, at, size, type);
    n.key = e.next_key++;
    n.id = 0;
    n.fs = fs;
    made = &n;
  } else if (target->kind != EntryKind::Extended) {
    at = target->start;
    size = target->size;
    if (size < src_size && fs.formatted) return kNoRoom;
    target->type = type;
    target->fs = fs;
    made = target;
  } else {
    return kNotPossible;
  }
  (void)made;
  int to_image = td->image;
  queueCopy(b, from_image, from, to_image, at, std::min(src_size, size));
  if (fs.formatted && size > src_size && fscode::isFatOrNtfs(fs.code)) queueResize(b, to_image, at, src_size, size);
  c.line.num("at", at).num("sectors", size);
  settle(e, b.view, *td);
  return kOk;
}

uint32_t wipeSectors(Engine& e, Call& c) {
  Batch* b = batchOf(e, c.handle);
  if (!b) return kNoSuchObject;
  uint32_t id = get(c.record, wipe::id);
  uint8_t mask = get(c.record, wipe::mask), passes = get(c.record, wipe::passes), flags = get(c.record, wipe::flags);
  c.line.num("id", id).num("mask", mask).num("passes", passes).num("flags", flags);
  if (flags & wipe::kClearFree) return recordedOnly(c);  // the free space of a volume
  uint64_t at = 0, count = 0;
  int image = -1;
  if (uint32_t st = wipeTarget(e, b, id, at, count, image)) return st;
  PendingWrite w;
  w.what = "wipe";
  // Every pass writes the mask; what stays is the last pass.
  w.run = [=](Engine& en, std::string& error) {
    if (image < 0 || size_t(image) >= en.images.size()) return error = "no such disk", false;
    for (int p = 0; p < std::max<int>(passes, 1); ++p)
      if (!en.images[size_t(image)]->fillSectors(at, count, mask)) return error = "cannot write the sectors", false;
    return true;
  };
  b->writes.push_back(std::move(w));
  return kOk;
}

uint32_t wipeByMethod(Engine& e, Call& c) {
  Batch* b = batchOf(e, c.handle);
  if (!b) return kNoSuchObject;
  uint32_t id = get(c.record, clearfree::id), code = get(c.record, clearfree::method);
  uint32_t accuracy = get(c.record, clearfree::accuracy);
  bool wipe = get(c.record, clearfree::wipe) != 0;
  c.line.num("id", id).num("method", code).num("accuracy", accuracy).num("wipe", wipe);
  const WipeMethod* m = findWipeMethod(code);
  if (!m) return kInvalidArgument;
  if (!wipe) return recordedOnly(c);  // the free space of a volume
  uint64_t at = 0, count = 0;
  int image = -1;
  if (uint32_t st = wipeTarget(e, b, id, at, count, image)) return st;
  PendingWrite w;
  w.what = std::string("wipe ") + m->name;
  w.run = [=](Engine& en, std::string& error) {
    if (image < 0 || size_t(image) >= en.images.size()) return error = "no such disk", false;
    return runWipeMethod(*en.images[size_t(image)], at, count, *m, accuracy, error);
  };
  b->writes.push_back(std::move(w));
  return kOk;
}

uint32_t copyDisk(Engine& e, Call& c) {
  Batch* b = batchOf(e, c.handle);
  if (!b) return kNoSuchObject;
  uint32_t from_id = get(c.record, copydisk::source), to_id = get(c.record, copydisk::target);
  c.line.num("source", from_id).num("target", to_id);
  Disk* from = e.findDisk(b->view, from_id);
  Disk* to = e.findDisk(b->view, to_id);
  if (!from || !to) return kNoSuchObject;
  if (from == to) return kNotPossible;
  const bool proportional = get(c.record, copydisk::flags) & copydisk::kProportional;
  // A disk whose table cannot be trusted lists no partitions: it is copied only sector for sector
  // onto a disk of its size. Elsewhere its table would be wrong (a GPT's backup belongs at the
  // disk's end) and no layout can be made of what is not listed.
  if (!from->unchangeable.empty() && (proportional || to->sectors != from->sectors)) {
    c.line.text("error", from->name + ": " + from->unchangeable + "; copied only onto a disk of its size");
    return kProtected;
  }
  if (proportional) {
    uint64_t size = get(c.record, copydisk::target_size);
    c.line.num("target sectors", size);
    return copyDiskProportionally(e, *b, *from, *to, size);
  }
  if (to->sectors < from->sectors) return kNoRoom;
  if (get(c.record, copydisk::flags3) & copydisk::kLeaveOutFree) {
    // Everything but the free spaces: the tables, the gaps before partitions, the partitions and
    // their EBRs; the target keeps what it holds where the source is free.
    std::vector<std::pair<uint64_t, uint64_t>> free;
    for (const auto& x : from->entries)
      if (x.kind == EntryKind::Free && x.size) free.push_back({x.start, uint64_t(x.start) + x.size});
    std::sort(free.begin(), free.end());
    uint64_t at = 0;
    for (const auto& [first, end] : free) {
      if (first > at) queueCopy(*b, from->image, at, to->image, at, first - at);
      at = std::max(at, end);
    }
    if (at < from->sectors) queueCopy(*b, from->image, at, to->image, at, from->sectors - at);
    c.line.num("free spaces left out", free.size());
  } else {
    queueCopy(*b, from->image, 0, to->image, 0, from->sectors);
  }
  std::vector<Entry> copied = from->entries;
  for (auto& x : copied) {
    x.key = e.next_key++;
    x.id = 0;
    x.tag.clear();
  }
  to->entries = std::move(copied);
  to->has_table = from->has_table;
  to->signature = from->signature;
  settle(e, b->view, *to);
  return kOk;
}

uint32_t readSectors(Engine& e, Call& c) {
  View* v = nullptr;
  Disk* d = nullptr;
  uint32_t first = 0, count = 0;
  uint8_t* buf = sectorBuffer(e, c, v, d, first, count);
  if (!buf) return d ? kInvalidArgument : kNoSuchObject;
  return seenSectors(e, c.handle, *d, first, count, buf) ? kOk : kNotPossible;
}

uint32_t writeSectors(Engine& e, Call& c) {
  // Sectors are written through a batch only, as everything else that changes a disk.
  Batch* b = batchOf(e, c.handle);
  if (!b) return kNoSuchObject;
  View* v = nullptr;
  Disk* d = nullptr;
  uint32_t first = 0, count = 0;
  uint8_t* buf = sectorBuffer(e, c, v, d, first, count);
  if (!buf) return d ? kInvalidArgument : kNoSuchObject;
  // What the caller read: a write changes the bytes it changed, so that an earlier batch's work on
  // the same sectors (the boot code, a table) is not undone by an old copy of them.
  std::vector<uint8_t> before(size_t(count) * 512);
  if (!seenSectors(e, c.handle, *d, first, count, before.data())) return kNotPossible;
  PendingWrite w;
  w.what = "sectors";
  w.image = d->image;
  w.sector = first;
  w.data.assign(buf, buf + size_t(count) * 512);
  w.run = [image = d->image, first, count, data = w.data, before](Engine& en, std::string& error) {
    if (image < 0 || size_t(image) >= en.images.size()) return error = "no such disk", false;
    DiskImage& img = *en.images[size_t(image)];
    std::vector<uint8_t> now(data.size());
    if (!img.read(first, count, now.data())) return error = "cannot read the sectors", false;
    for (size_t i = 0; i < now.size(); ++i)
      if (data[i] != before[i]) now[i] = data[i];
    if (!img.write(first, count, now.data())) return error = "cannot write the sectors", false;
    return true;
  };
  b->writes.push_back(std::move(w));
  // The engine keeps the tables: a write over them is followed by the table of the view, which the
  // apply holds against what the disk then holds.
  if (first == 0) d->signature = LoadLe32(b->writes.back().data.data() + kMbrSignatureAt);
  return kOk;
}

uint32_t rewriteMbr(Engine& e, Call& c) {
  Batch* b = batchOf(e, c.handle);
  if (!b) return kNoSuchObject;
  uint32_t id = get(c.record, diskparams::disk_id);
  c.line.num("disk", id);
  Disk* d = e.findDisk(b->view, id);
  if (!d) return kNoSuchObject;
  PendingWrite w;
  w.what = "master boot code";
  w.run = [image = d->image](Engine& en, std::string& error) {
    uint8_t s[512];
    if (image < 0 || size_t(image) >= en.images.size() || !en.images[size_t(image)]->read(0, 1, s))
      return error = "cannot read the master boot record", false;
    // The code only: the disk signature at 440 and the table stay.
    std::memcpy(s, Vexl::bootcode::kMasterBootCode.data(), 440);
    if (!en.images[size_t(image)]->write(0, 1, s)) return error = "cannot write the master boot record", false;
    return true;
  };
  b->writes.push_back(std::move(w));
  return kOk;
}

}  // namespace sectors

bool runPendingWrites(Engine& e, Batch& b, std::string& error) {
  for (auto& w : b.writes)
    if (!w.run(e, error)) {
      error = w.what + ": " + error;
      return false;
    }
  return true;
}

void rereadDisk(Engine& e, Disk& d) {
  DiskImage* img = imageOf(e, d);
  if (!img) return;
  Disk fresh;
  std::string error;
  readLayout(*img, fresh, error);  // a table that cannot be read leaves a disk without partitions
  fresh.key = d.key;
  fresh.id = d.id;
  fresh.tag = d.tag;
  fresh.image = d.image;
  fresh.name = d.name;
  for (auto& x : fresh.entries)
    for (const auto& was : d.entries)
      if (was.kind == x.kind && was.inside == x.inside && was.start == x.start) {
        x.key = was.key;
        x.id = was.id;
        x.tag = was.tag;
        break;
      }
  d = std::move(fresh);
  e.assignIds(e.base, false);
}

void probeAgain(Engine& e, View& v) {
  for (auto& d : v.disks) {
    DiskImage* img = imageOf(e, d);
    if (!img) continue;
    for (auto& x : d.entries)
      if (x.kind != EntryKind::Extended && x.kind != EntryKind::Free && !x.error)
        x.fs = probeFileSystem(*img, x.start, x.size, x.type);
    uint8_t s[512];
    if (img->read(0, 1, s)) d.signature = LoadLe32(s + kMbrSignatureAt);
  }
}

}  // namespace quorl
