// The commands that read the disks and partitions of a view, and tags.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine.h"
#include "base/ByteOrder.h"
#include "base/TokenTable.h"

namespace quorl {
namespace {

using Vexl::LoadLe32;
using Vexl::StoreLe16;
using Vexl::StoreLe32;

uint32_t listDisks(Engine& e, Call& c) {
  View* v = e.view(c.handle);
  if (!v) return kNoSuchObject;
  std::memset(c.record, 0, kDiskListSize);
  uint32_t n = uint32_t(std::min<size_t>(v->disks.size(), kMaxDisks));
  c.record[disklist::kCount] = uint8_t(n);
  for (uint32_t i = 0; i < n; ++i) StoreLe32(c.record + disklist::kIds + 4 * i, v->disks[i].id);
  return kOk;
}

int diskIndex(View& v, const Disk* d) { return int(d - v.disks.data()); }

uint32_t diskInfo(Engine& e, Call& c) {
  View* v = e.view(c.handle);
  if (!v) return kNoSuchObject;
  uint32_t id = LoadLe32(c.record + disk::kId);
  Disk* d = e.findDisk(*v, id);
  c.line.num("id", id);
  if (!d) return kNoSuchObject;
  c.record[disk::kBiosNumber] = uint8_t(0x80 + diskIndex(*v, d));
  StoreLe32(c.record + disk::kSizeSectors, uint32_t(std::min<uint64_t>(d->sectors, 0xFFFFFFFFull)));
  return kOk;
}

uint32_t iterate(Engine& e, Call& c) {
  View* v = e.view(c.handle);
  if (!v) return kNoSuchObject;
  uint32_t level = LoadLe32(c.record + iter::kLevel);
  uint32_t index = LoadLe32(c.record + iter::kIndex);
  uint32_t id = LoadLe32(c.record + iter::kDiskId);
  c.line.num("disk", id).num("level", level).num("index", index);
  StoreLe32(c.record + iter::kPartitionId, 0);
  Disk* d = e.findDisk(*v, id);
  if (!d || level > 1) return kNoSuchObject;
  uint32_t n = 0;
  for (const auto& x : d->entries) {
    if (x.inside != (level == 0)) continue;
    if (n++ == index) {
      StoreLe32(c.record + iter::kPartitionId, x.id);
      return kOk;
    }
  }
  return kEndOfList;
}

// The entry whose id the record holds at `at`, in the view of the call's handle.
struct Found {
  View* view = nullptr;
  Disk* disk = nullptr;
  Entry* entry = nullptr;
};
Found entryOf(Engine& e, Call& c, uint32_t at) {
  Found f;
  f.view = e.view(c.handle);
  if (!f.view) return f;
  uint32_t id = LoadLe32(c.record + at);
  c.line.num("id", id);
  f.entry = e.findEntry(*f.view, id, &f.disk);
  return f;
}

uint32_t partitionInfo(Engine& e, Call& c) {
  Found f = entryOf(e, c, part::kId);
  if (!f.entry) return kNoSuchObject;
  View* v = f.view;
  Disk* d = f.disk;
  Entry* x = f.entry;
  std::memset(c.record, 0, part::kId);
  c.record[part::kBiosNumber] = uint8_t(0x80 + diskIndex(*v, d));
  uint8_t state = 0, kind = 0;
  if (x->active) state |= part::kStateActive;
  if (x->kind == EntryKind::Primary || x->kind == EntryKind::Extended || (x->kind == EntryKind::Free && !x->inside))
    state |= part::kStatePrimary;
  if (x->error) state |= part::kStateError;
  // Hidden: the hidden variants of the FAT and NTFS type bytes.
  switch (x->type) {
    case 0x11: case 0x14: case 0x16: case 0x17: case 0x1B: case 0x1C: case 0x1E:
      state |= part::kStateHidden;
      break;
    default:
      break;
  }
  if (x->kind == EntryKind::Extended) kind |= part::kKindExtended;
  if (x->kind == EntryKind::Free) kind |= part::kKindFree;
  if (x->fs.recognised) kind |= part::kKindRecognised;
  if (x->fs.formatted) kind |= part::kKindFormatted;
  c.record[part::kState] = state;
  c.record[part::kKind] = kind;
  StoreLe32(c.record + part::kStart, x->start);
  StoreLe32(c.record + part::kSize, x->size);
  StoreLe16(c.record + part::kDriveLetter, part::kNoDriveLetter);
  std::memcpy(c.record + part::kLabel, x->fs.label.data(), 11);
  c.record[part::kFsCode] = x->fs.code;
  StoreLe32(c.record + part::kUsed, x->fs.used);
  return kOk;
}

uint32_t partitionDetails(Engine& e, Call& c) {
  Found f = entryOf(e, c, details::kId);
  if (!f.entry) return kNoSuchObject;
  Disk* d = f.disk;
  Entry* x = f.entry;
  StoreLe32(c.record + details::kDiskId, d->id);
  c.record[details::kTypeByte] = x->type;
  StoreLe32(c.record + details::kStart, x->start);
  StoreLe32(c.record + details::kEnd, x->start + x->size - 1);
  c.record[details::kDriveLetter] = 0;
  std::memset(c.record + details::kLinuxName, 0, details::kLinuxNameCapacity);
  if (x->linux_number > 0)
    std::snprintf(reinterpret_cast<char*>(c.record + details::kLinuxName), details::kLinuxNameCapacity,
                  "/dev/%s%d", d->name.c_str(), x->linux_number);
  c.record[details::kBootSize] = uint8_t(std::min<uint16_t>(x->fs.reserved, 255));
  StoreLe32(c.record + details::kRootSize, x->fs.root_entries * 32 / 512);
  c.record[details::kClusterSize] = x->fs.cluster;
  c.record[details::kFatCount] = x->fs.fats;
  StoreLe32(c.record + details::kRootEntries, x->fs.root_entries);
  StoreLe32(c.record + details::kSerial, x->fs.serial);
  std::memcpy(c.record + details::kLabel, x->fs.label.data(), 11);
  fillLimits(e, *f.view, *d, *x, c.record);
  return kOk;
}

uint32_t diskParameters(Engine& e, Call& c) {
  View* v = e.view(c.handle);
  if (!v) return kNoSuchObject;
  uint32_t id = LoadLe32(c.record + diskparams::kDiskId);
  c.line.num("id", id);
  Disk* d = e.findDisk(*v, id);
  if (!d) return kNoSuchObject;
  // Image disks are plain basic disks: no dynamic or removable marks.
  c.record[diskparams::kFlags366] = 0;
  c.record[diskparams::kFlags367] = 0;
  if (uint32_t target_id = LoadLe32(c.record + diskparams::kTargetId)) {
    c.line.num("target", target_id);
    Disk* t = e.findDisk(*v, target_id);
    if (!t) return kNoSuchObject;
    // A proportional copy fills at most the target and shrinks no partition of the source.
    StoreLe32(c.record + diskparams::kLargest, uint32_t(std::min<uint64_t>(t->sectors, UINT32_MAX)));
    StoreLe32(c.record + diskparams::kSmallest, uint32_t(std::min<uint64_t>(d->sectors, UINT32_MAX)));
  }
  return kOk;
}

// The object of an id, disk or partition; its tag.
std::string* tagOf(Engine& e, View& v, uint32_t id) {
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
  t.id = LoadLe32(c.record + tag::kObjectId);
  t.length = LoadLe32(c.record + tag::kLength);
  t.text = kit::TokenTable::Instance().LookupAs<char>(LoadLe32(c.record + tag::kText), kTokenTagText);
  c.line.num("id", t.id);
  if (!t.text) return kInvalidArgument;
  t.tag = tagOf(e, *t.view, t.id);
  return t.tag ? kOk : kNoSuchObject;
}

uint32_t setTag(Engine& e, Call& c) {
  TagCall t;
  if (uint32_t st = tagCall(e, c, t)) return st;
  if (t.length >= kTagTextCapacity) return kInvalidArgument;
  *t.tag = std::string(t.text, strnlen(t.text, t.length));
  c.line.text("tag", *t.tag);
  // The tag follows its object into every view.
  Disk* src_disk = e.findDisk(*t.view, t.id);
  Entry* src_entry = src_disk ? nullptr : e.findEntry(*t.view, t.id);
  auto apply = [&](View& w) {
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
  if (t.length == 0 || t.length > kTagTextCapacity) return kInvalidArgument;
  if (t.tag->size() >= t.length) return kOutOfMemory;
  std::memcpy(t.text, t.tag->c_str(), t.tag->size() + 1);
  return kOk;
}

}  // namespace

void addSnapshotCommands(Engine& e) {
  e.add(kListDisks, {"list disks", kDiskListSize, listDisks});
  e.add(kDiskInfo, {"disk information", kDiskRecordSize, diskInfo});
  e.add(kIteratePartitions, {"next partition", kIteratorSize, iterate});
  e.add(kPartitionInfo, {"partition information", kPartitionRecordSize, partitionInfo});
  e.add(kPartitionDetails, {"partition details", kPartitionDetailsSize, partitionDetails});
  e.add(kDiskParameters, {"disk parameters", kDiskParametersSize, diskParameters});
  e.add(kSetTag, {"set tag", kTagRecordSize, setTag});
  e.add(kGetTag, {"get tag", kTagRecordSize, getTag});
}

}  // namespace quorl
