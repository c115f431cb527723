// The commands that read the disks and partitions of a view, and tags.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "command_handlers.h"
#include "engine.h"
#include "base/TokenTable.h"

namespace quorl {
namespace {

// Looks up objects in the view behind a call's handle and answers by overwriting the call's record
// in place. The record is both request and reply, so ids and indexes are read before anything is
// cleared or written. Lookups by partition id go through entryOf, and both tag commands go through
// tagCall, which settles the view, the text buffer and the tag string before either acts. Pointers
// to disks and entries point into the view's own vectors, and diskIndex relies on this: its
// subtraction means something only for a disk of that same view. Setting a tag is the one change
// made here, and it reaches beyond the view.
int diskIndex(View& v, const Disk* d) { return int(d - v.disks.data()); }

// The entry whose id the record holds in its id field, in the view of the call's handle.
struct Found {
  // Null when the handle names no view. The other two then stay null as well, so callers need to
  // test only the entry.
  View* view = nullptr;
  Disk* disk = nullptr;
  Entry* entry = nullptr;
};
template <uint32_t O>
Found entryOf(Engine& e, Call& c, Field<O, 4> id_field) {
  Found f;
  f.view = e.view(c.handle);
  if (!f.view) return f;
  uint32_t id = get(c.record, id_field);
  c.line.num("id", id);
  // The owning disk comes back through the last argument, which spares callers a second search for
  // it.
  f.entry = e.findEntry(*f.view, id, &f.disk);
  return f;
}

// The object of an id, disk or partition; its tag.
std::string* tagOf(Engine& e, View& v, uint32_t id) {
  // Disks are tried first, so an id is taken as a partition only when no disk has it. setTag
  // repeats this order to find the same object.
  if (Disk* d = e.findDisk(v, id)) return &d->tag;
  if (Entry* x = e.findEntry(v, id)) return &x->tag;
  return nullptr;
}

// The parts of a tag record: the object's tag, the text buffer behind its token, the length.
struct TagCall {
  View* view = nullptr;
  uint32_t id = 0, length = 0;
  char* text = nullptr;
  std::string* tag = nullptr;
};
uint32_t tagCall(Engine& e, Call& c, TagCall& t) {
  t.view = e.view(c.handle);
  if (!t.view) return kNoSuchObject;
  t.id = get(c.record, tag::object_id);
  t.length = get(c.record, tag::length);
  // The lookup names the kind of token it expects. A null result ends the call with
  // kInvalidArgument before the object is searched for, so a bad buffer is reported ahead of an
  // unknown id.
  t.text = kit::TokenTable::Instance().LookupAs<char>(get(c.record, tag::text), kTokenTagText);
  c.line.num("id", t.id);
  if (!t.text) return kInvalidArgument;
  t.tag = tagOf(e, *t.view, t.id);
  return t.tag ? kOk : kNoSuchObject;
}

}  // namespace

namespace snapshot {

uint32_t listDisks(Engine& e, Call& c) {
  View* v = e.view(c.handle);
  if (!v) return kNoSuchObject;
  // Clearing first leaves the id slots past the count at zero.
  std::memset(c.record, 0, kDiskListSize);
  // The list stops at kMaxDisks, which keeps the loop below inside the record's id array.
  uint32_t n = uint32_t(std::min<size_t>(v->disks.size(), kMaxDisks));
  put(c.record, disklist::count, uint8_t(n));
  for (uint32_t i = 0; i < n; ++i) put(c.record, disklist::ids, i, v->disks[i].id);
  return kOk;
}

uint32_t diskInfo(Engine& e, Call& c) {
  View* v = e.view(c.handle);
  if (!v) return kNoSuchObject;
  uint32_t id = get(c.record, disk::id);
  Disk* d = e.findDisk(*v, id);
  c.line.num("id", id);
  if (!d) return kNoSuchObject;
  // The number follows the disk's position in the view, not its id: the third disk gets
  // kFirstBiosDisk + 2.
  put(c.record, disk::bios_number, uint8_t(kFirstBiosDisk + diskIndex(*v, d)));
  // The field has 32 bits, so a larger disk is reported at the ceiling instead of wrapping:
  // 5,000,000,000 sectors become 4,294,967,295.
  put(c.record, disk::size_sectors, uint32_t(std::min<uint64_t>(d->sectors, 0xFFFFFFFFull)));
  return kOk;
}

uint32_t iterate(Engine& e, Call& c) {
  View* v = e.view(c.handle);
  if (!v) return kNoSuchObject;
  uint32_t level = get(c.record, iter::level);
  uint32_t index = get(c.record, iter::index);
  uint32_t id = get(c.record, iter::disk_id);
  c.line.num("disk", id).num("level", level).num("index", index);
  // Zeroed before the remaining checks, so an unknown disk, a bad level or the end of the list
  // leaves no partition id from an earlier call.
  put(c.record, iter::partition_id, 0);
  Disk* d = e.findDisk(*v, id);
  if (!d || level > 1) return kNoSuchObject;
  uint32_t n = 0;
  for (const auto& x : d->entries) {
    if (x.inside != (level == 0)) continue;
    // The counter advances only for entries that passed the filter above, so index 1 is the second
    // of those, whatever lies between them in the disk's list.
    if (n++ == index) {
      put(c.record, iter::partition_id, x.id);
      return kOk;
    }
  }
  return kEndOfList;
}

uint32_t partitionInfo(Engine& e, Call& c) {
  Found f = entryOf(e, c, part::id);
  if (!f.entry) return kNoSuchObject;
  View* v = f.view;
  Disk* d = f.disk;
  Entry* x = f.entry;
  // Clears only the bytes in front of the id field, so the id the caller sent survives in the
  // reply.
  std::memset(c.record, 0, part::id.offset);
  put(c.record, part::bios_number, uint8_t(kFirstBiosDisk + diskIndex(*v, d)));
  uint8_t state = 0, kind = 0;
  if (x->active) state |= part::kStateActive;
  // Free space counts as primary too as long as it is not marked inside.
  if (x->kind == EntryKind::Primary || x->kind == EntryKind::Extended || (x->kind == EntryKind::Free && !x->inside))
    state |= part::kStatePrimary;
  if (x->error) state |= part::kStateError;
  // Hidden: the hidden variants of the FAT and NTFS type bytes.
  if (ptype::isHidden(x->type)) state |= part::kStateHidden;
  if (x->kind == EntryKind::Extended) kind |= part::kKindExtended;
  if (x->kind == EntryKind::Free) kind |= part::kKindFree;
  if (x->fs.recognised) kind |= part::kKindRecognised;
  if (x->fs.formatted) kind |= part::kKindFormatted;
  put(c.record, part::state, state);
  put(c.record, part::kind, kind);
  put(c.record, part::start, x->start);
  put(c.record, part::size, x->size);
  put(c.record, part::drive_letter, part::kNoDriveLetter);
  // Copies the full width of the field without adding a terminator, so readers must go by the
  // width.
  std::memcpy(at(c.record, part::label), x->fs.label.data(), part::label.width);
  put(c.record, part::fs_code, x->fs.code);
  put(c.record, part::used, x->fs.used);
  return kOk;
}

uint32_t partitionDetails(Engine& e, Call& c) {
  Found f = entryOf(e, c, details::id);
  if (!f.entry) return kNoSuchObject;
  Disk* d = f.disk;
  Entry* x = f.entry;
  put(c.record, details::disk_id, d->id);
  put(c.record, details::type_byte, x->type);
  put(c.record, details::start, x->start);
  // The end is the last sector that belongs to the partition: start 2048 with size 1000 gives
  // 3047.
  put(c.record, details::end, x->start + x->size - 1);
  put(c.record, details::drive_letter, 0);
  // Cleared first because an entry without a positive Linux number gets no name and must read as
  // empty. With disk name "sda" and number 5 the text is "/dev/sda5".
  std::memset(at(c.record, details::linux_name), 0, details::kLinuxNameCapacity);
  if (x->linux_number > 0)
    std::snprintf(reinterpret_cast<char*>(at(c.record, details::linux_name)), details::kLinuxNameCapacity,
                  "/dev/%s%d", d->name.c_str(), x->linux_number);
  // Capped because the field is one byte; a plain cast would turn 256 reserved sectors into 0.
  put(c.record, details::boot_size, uint8_t(std::min<uint16_t>(x->fs.reserved, 255)));
  // A root directory entry takes 32 bytes, so 512 entries fill 32 sectors of 512 bytes.
  put(c.record, details::root_size, x->fs.root_entries * 32 / 512);
  put(c.record, details::cluster_size, x->fs.cluster);
  put(c.record, details::fat_count, x->fs.fats);
  put(c.record, details::root_entries, x->fs.root_entries);
  put(c.record, details::serial, x->fs.serial);
  std::memcpy(at(c.record, details::label), x->fs.label.data(), details::label.width);
  fillLimits(e, *f.view, *d, *x, c.record);
  return kOk;
}

uint32_t diskParameters(Engine& e, Call& c) {
  View* v = e.view(c.handle);
  if (!v) return kNoSuchObject;
  uint32_t id = get(c.record, diskparams::disk_id);
  c.line.num("id", id);
  Disk* d = e.findDisk(*v, id);
  if (!d) return kNoSuchObject;
  // Image disks are plain basic disks: no dynamic or removable marks.
  put(c.record, diskparams::flags366, 0);
  put(c.record, diskparams::flags367, d->unchangeable.empty() ? 0 : diskparams::kUnchangeable);
  std::memset(at(c.record, diskparams::unchangeable_why), 0, diskparams::unchangeable_why.width);
  // At most width - 1 bytes are copied over the zeroed field, so a long reason is cut but still
  // ends in a zero byte.
  std::memcpy(at(c.record, diskparams::unchangeable_why), d->unchangeable.data(),
              std::min<size_t>(d->unchangeable.size(), diskparams::unchangeable_why.width - 1));
  // A target id of 0 means no copy is being planned, and the two size limits are left untouched.
  if (uint32_t target_id = get(c.record, diskparams::target_id)) {
    c.line.num("target", target_id);
    Disk* t = e.findDisk(*v, target_id);
    if (!t) return kNoSuchObject;
    // A proportional copy fills at most the target and shrinks no partition of the source.
    put(c.record, diskparams::largest, uint32_t(std::min<uint64_t>(t->sectors, UINT32_MAX)));
    // A source of 1000 sectors and a target of 4000 give a range from 1000 to 4000.
    put(c.record, diskparams::smallest, uint32_t(std::min<uint64_t>(d->sectors, UINT32_MAX)));
  }
  return kOk;
}

uint32_t setTag(Engine& e, Call& c) {
  TagCall t;
  if (uint32_t st = tagCall(e, c, t)) return st;
  // The length here excludes the terminator, so it must stay below the capacity. Every accepted
  // tag then fits a getTag buffer of the full capacity. A length of 0 passes and empties the tag.
  if (t.length >= kTagTextCapacity) return kInvalidArgument;
  *t.tag = std::string(t.text, strnlen(t.text, t.length));
  c.line.text("tag", *t.tag);
  // The tag follows its object into every view.
  Disk* src_disk = e.findDisk(*t.view, t.id);
  Entry* src_entry = src_disk ? nullptr : e.findEntry(*t.view, t.id);
  // Objects are matched across views by key, not by the id the caller used, which was looked up
  // only in the call's own view.
  auto apply = [&](View& w) {
    // The call's own view already holds the new text, and it is the source of the copies.
    if (&w == t.view) return;
    for (auto& d : w.disks) {
      if (src_disk && d.key == src_disk->key) d.tag = *t.tag;
      for (auto& x : d.entries)
        if (src_entry && x.key == src_entry->key) x.tag = *t.tag;
    }
  };
  apply(e.base);
  for (auto& b : e.batches) apply(b.view);
  return kOk;
}

uint32_t getTag(Engine& e, Call& c) {
  TagCall t;
  if (uint32_t st = tagCall(e, c, t)) return st;
  // Here the length is the size of the caller's buffer, terminator included, so 0 is refused and
  // the full capacity is allowed.
  if (t.length == 0 || t.length > kTagTextCapacity) return kInvalidArgument;
  // A tag of 5 characters needs a length of at least 6. Nothing is copied when it does not fit.
  if (t.tag->size() >= t.length) return kOutOfMemory;
  std::memcpy(t.text, t.tag->c_str(), t.tag->size() + 1);
  return kOk;
}

}  // namespace snapshot

}  // namespace quorl
