// Partition table commands: create and delete primary, extended and logical partitions, the
// active and hidden marks, the type byte, the order of the primary slots, the master boot code;
// and the commands whose work this engine only records and refuses.
#include <algorithm>
#include <cstring>

#include "command_handlers.h"
#include "partitions.h"

namespace quorl {
namespace partitions {

uint32_t createPartition(Engine& e, Call& c) {
  Batch* b = batchOf(e, c.handle);
  if (!b) return kNoSuchObject;
  uint32_t free_id = get(c.record, create::free_id);
  int64_t want_start = int64_t(get(c.record, create::start));
  uint64_t want_size = get(c.record, create::size);
  uint8_t options = get(c.record, create::options);
  c.line.num("free", free_id).num("start", uint64_t(want_start)).num("size", want_size).num("options", options);
  Disk* d = nullptr;
  Entry* f = e.findEntry(b->view, free_id, &d);
  if (!f) return kNoSuchObject;
  if (f->kind != EntryKind::Free) return kNoRoom;
  bool inside = f->inside;
  EntryKind kind = inside ? EntryKind::Logical : EntryKind::Primary;
  if (options & create::kExtended) kind = EntryKind::Extended;
  else if (options & create::kLogical) kind = EntryKind::Logical;
  else if (options & create::kPrimary) kind = EntryKind::Primary;
  // A logical partition lies in the extended partition, the others in the table.
  if ((kind == EntryKind::Logical) != inside) return kNotPossible;
  if (kind == EntryKind::Extended && extendedOf(*d)) return kNotPossible;
  if (kind != EntryKind::Logical && freeSlot(*d) < 0) return tableFull(c.line);
  // A size beyond the free space is refused, not cut to what fits; within it, the alignment of the
  // start (and a logical's EBR) may take up to 1 MiB of it.
  if (want_size > f->size) return kNoRoom;
  uint64_t lo = f->start, hi = endOf(*f);
  uint64_t first = kind == EntryKind::Logical ? lo + kAlign : lo;
  uint64_t start;
  if (want_start == -2) start = want_size < hi ? alignDown(hi - want_size) : 0;  // at the end
  else if (want_start <= 0) start = alignUp(first);
  else start = uint64_t(want_start);  // a given start is kept as it is
  if (start < first) start = alignUp(first);
  if (start >= hi) return kNoRoom;
  uint64_t size = want_size == 0 ? hi - start : std::min<uint64_t>(want_size, hi - start);
  if (size == 0) return kNoRoom;
  uint8_t type = kind == EntryKind::Extended                                ? ptype::kExtendedLba
                 : (options & (create::kHidden | create::kHiddenBoot)) ? ptype::kHiddenBackup
                                                                       : ptype::kLinux;
  Entry& x = addEntry(*d, kind, start, size, type);
  x.fs = FsInfo{};
  x.id = 0;
  x.key = e.next_key++;
  uint64_t key = x.key;
  settle(e, b->view, *d);
  for (auto& n : d->entries)
    if (n.key == key) {
      put(c.record, create::new_id, n.id);
      c.line.num("new", n.id).num("at", n.start).num("sectors", n.size);
      // The extended partition's own EBR is part of the table written at apply time.
      return kOk;
    }
  return kNotPossible;
}

uint32_t deletePartition(Engine& e, Call& c) {
  Target t = targetOf(e, c, part::id);
  if (!t.batch) return kNoSuchObject;
  if (!t.entry) return kNoSuchObject;
  if (t.entry->kind == EntryKind::Free) return kNotPossible;
  Disk& d = *t.disk;
  bool extended = t.entry->kind == EntryKind::Extended;
  uint64_t key = t.entry->key;
  // An extended partition goes with the logical partitions inside it.
  d.entries.erase(std::remove_if(d.entries.begin(), d.entries.end(),
                                 [&](const Entry& x) { return x.key == key || (extended && x.inside); }),
                  d.entries.end());
  settle(e, t.batch->view, d);
  return kOk;
}

uint32_t setActiveHidden(Engine& e, Call& c) {
  Target t = targetOf(e, c, part::id);
  if (!t.batch || !t.entry) return kNoSuchObject;
  Entry& x = *t.entry;
  if (x.kind == EntryKind::Free) return kNotPossible;
  uint8_t state = get(c.record, part::state);
  bool active = state & part::kStateActive, hidden = state & part::kStateHidden;
  c.line.num("active", active).num("hidden", hidden);
  if (active && !x.active) {
    // One active partition on a disk.
    for (auto& o : t.disk->entries) o.active = false;
  }
  x.active = active;
  if (hidden != ptype::isHidden(x.type)) {
    if (!ptype::hideable(x.type)) return kNotPossible;
    x.type = uint8_t(hidden ? x.type | ptype::kHiddenBit : x.type & ~ptype::kHiddenBit);
  }
  return kOk;
}

uint32_t setTypeByte(Engine& e, Call& c) {
  Target t = targetOf(e, c, details::id);
  if (!t.batch || !t.entry) return kNoSuchObject;
  uint8_t type = get(c.record, details::type_byte);
  c.line.num("type", type);
  Entry& x = *t.entry;
  if (x.kind == EntryKind::Free || x.kind == EntryKind::Extended || type == 0) return kNotPossible;
  // Types that would make an entry an extended partition would change what the table means.
  if (ptype::isExtended(type)) return kNotPossible;
  x.type = type;
  return kOk;
}

uint32_t readSlots(Engine& e, Call& c) {
  View* v = e.view(c.handle);
  if (!v) return kNoSuchObject;
  uint32_t id = get(c.record, slots::disk_id);
  Disk* d = e.findDisk(*v, id);
  c.line.num("disk", id);
  if (!d) return kNoSuchObject;
  for (size_t i = 0; i < 4; ++i) put(c.record, slots::ids, i, 0);
  for (const auto& x : d->entries)
    if (x.kind != EntryKind::Free && !x.inside && x.slot >= 0 && x.slot < 4)
      put(c.record, slots::ids, size_t(x.slot), x.id);
  return kOk;
}

uint32_t setSlots(Engine& e, Call& c) {
  Batch* b = batchOf(e, c.handle);
  if (!b) return kNoSuchObject;
  uint32_t id = get(c.record, slots::disk_id);
  Disk* d = e.findDisk(b->view, id);
  c.line.num("disk", id);
  if (!d) return kNoSuchObject;
  uint32_t ids[4];
  for (int i = 0; i < 4; ++i) {
    ids[i] = get(c.record, slots::ids, size_t(i));
    c.line.num(("slot" + std::to_string(i)).c_str(), ids[i]);
  }
  // Every table entry keeps a slot: an order that leaves one out or names another is refused.
  int placed = 0;
  for (const auto& x : d->entries) {
    if (x.kind == EntryKind::Free || x.inside) continue;
    if (std::count(ids, ids + 4, x.id) != 1) return kInvalidArgument;
    ++placed;
  }
  for (uint32_t i : ids)
    if (i != 0) --placed;
  if (placed != 0) return kInvalidArgument;
  for (auto& x : d->entries)
    for (int i = 0; i < 4; ++i)
      if (ids[i] == x.id && !x.inside && x.kind != EntryKind::Free) x.slot = i;
  settle(e, b->view, *d);
  return kOk;
}

uint32_t journalled(Engine& e, Call& c) {
  if (c.handle != 0 && !batchOf(e, c.handle) && !e.view(c.handle)) return kNoSuchObject;
  return kOk;
}

// Commands whose work has no stand-in on image disks: journalled and refused.
uint32_t recorded(Engine& e, Call& c) {
  if (uint32_t st = journalled(e, c)) return st;
  return recordedOnly(c);
}

}  // namespace partitions

}  // namespace quorl
