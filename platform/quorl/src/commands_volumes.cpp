// Commands on the file system of a partition: formats with our own formatters (FAT16, FAT32,
// NTFS), the conversion of FAT12/16 to FAT32, the label and the serial number. The view shows the
// result at once; the volume is written when the batch is applied.
#include <algorithm>
#include <cstring>

#include "command_handlers.h"
#include "partitions.h"
#include "volume_work.h"

namespace quorl {
namespace {

// Checks requests against a partition's entry, queues the disk work on the batch as closures, and
// edits the entry to match. The changing commands get batch, disk and entry from targetOf, while
// the two that only ask about a format use formatTarget and need just a view. Checks come before
// both the queueing and the edit, so a refused request leaves neither behind. Because later
// commands read the edited entry, a label or serial can be set on a partition whose format is
// still waiting in the same batch. Closures hold copies of the position, size and image index, and
// look the image up again when they run.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// What the view shows of a volume the batch formats.
void showFormatted(Entry& x, uint8_t code, const std::string& label) {
  // Starting from an empty description keeps the old volume's serial, cluster size and other
  // values from showing through.
  x.fs = FsInfo{};
  // A FAT12 request is shown as FAT16, while the type byte below is still derived from the code as
  // requested.
  x.fs.code = code == fscode::kFat12 ? fscode::kFat16 : code;
  x.fs.recognised = x.fs.formatted = true;
  // At most 11 characters are shown. NTFS keeps their case and the FAT kinds show capitals; the
  // cast is there because toupper is undefined for negative char values.
  for (size_t i = 0; i < label.size() && i < 11; ++i)
    x.fs.label[i] = char(code == fscode::kNtfs ? label[i] : std::toupper(static_cast<unsigned char>(label[i])));
  x.type = typeByteFor(code);
}

uint32_t queueFormat(Engine& e, Batch& b, Disk& d, Entry& x, uint8_t code, const std::string& label,
                     uint32_t cluster_bytes, JournalLine& line) {
  line.num("fs", code).text("label", label);
  if (x.kind == EntryKind::Free || x.kind == EntryKind::Extended) return kNotPossible;
  if (!formatFits(code, x.size)) return kFsDoesNotFit;
  // Saved now because showFormatted overwrites the type byte, and keepHidden needs the old one to
  // carry a hidden mark over to the new type.
  const uint8_t was = x.type;
  showFormatted(x, code, label);
  x.type = ptype::keepHidden(was, x.type);
  PendingWrite w;
  w.what = "format";
  // Captures values instead of the entry, since the entry may change or move before the batch is
  // applied. The image travels as an index for the same reason.
  w.run = [image = d.image, start = uint64_t(x.start), size = uint64_t(x.size), code, label,
           cluster_bytes](Engine& en, std::string& error) {
    // A disk may have no image behind it, shown by a negative index. The comma expression sets the
    // reason and returns false.
    if (image < 0 || size_t(image) >= en.images.size()) return error = "no such disk", false;
    return formatVolume(en.images[size_t(image)]->path(), start, size, code, label, cluster_bytes, error);
  };
  b.writes.push_back(std::move(w));
  (void)e;
  return kOk;
}

// The partition a format request names, in the handle's view.
uint32_t formatTarget(Engine& e, Call& c, uint32_t id, uint8_t code, Entry*& x) {
  View* v = e.view(c.handle);
  if (!v) return kNoSuchObject;
  c.line.num("id", id).num("fs", code);
  // On failure x is null, so callers must look at the status before using it.
  x = e.findEntry(*v, id);
  return x ? kOk : kNoSuchObject;
}

// Label and serial are written through the engine's volume, FAT and NTFS alike.
uint32_t queueVolumeInfo(Batch& b, Disk& d, Entry& x, const std::string* label, const uint64_t* serial) {
  // Needs a volume the view shows as formatted, which includes one formatted earlier in this
  // batch.
  if (!x.fs.formatted || !fscode::isFatOrNtfs(x.fs.code)) return kNotPossible;
  PendingWrite w;
  w.what = label ? "label" : "serial";
  // The pointers lead to the caller's locals, which are gone when the closure runs, so the values
  // are copied. The flags keep "not given" apart from an empty label or a serial of 0.
  bool has_label = label != nullptr, has_serial = serial != nullptr;
  std::string l = label ? *label : std::string();
  uint64_t s = serial ? *serial : 0;
  w.run = [image = d.image, start = uint64_t(x.start), size = uint64_t(x.size), has_label, has_serial, l,
           s](Engine& en, std::string& error) {
    if (image < 0 || size_t(image) >= en.images.size()) return error = "no such disk", false;
    return setVolumeInfo(en.images[size_t(image)]->path(), start, size, has_label ? &l : nullptr,
                         has_serial ? &s : nullptr, error);
  };
  b.writes.push_back(std::move(w));
  return kOk;
}

}  // namespace

namespace volumes {

uint32_t prepareFormat(Engine& e, Call& c) {
  Entry* x = nullptr;
  uint8_t code = get(c.record, part::fs_code);
  if (uint32_t st = formatTarget(e, c, get(c.record, part::id), code, x)) return st;
  uint32_t lo = 0, hi = 0;
  // Also fills lo and hi with the smallest and largest cluster size in bytes.
  if (!formatFits(code, x->size, &lo, &hi)) return kFsDoesNotFit;
  // Cluster sizes in sectors; the root and boot areas are the formatter's own.
  put(c.record, request::cluster_max, uint8_t(std::min<uint32_t>(hi / 512, 128)));
  // Both limits are converted from bytes to sectors. The lower one is at least 1, since anything
  // under 512 bytes would round to 0; the upper one stops at 128, which is 65536 / 512.
  put(c.record, request::cluster_min, uint8_t(std::max<uint32_t>(lo / 512, 1)));
  put(c.record, request::boot_max, 0);
  put(c.record, request::boot_min, 0);
  put(c.record, request::root_max, 0);
  put(c.record, request::root_min, 0);
  return kOk;
}

uint32_t formatPartition(Engine& e, Call& c) {
  Target t = targetOf(e, c, part::id);
  if (!t.batch || !t.entry) return kNoSuchObject;
  uint8_t code = get(c.record, part::fs_code);
  std::string label = trimmed(text(c.record, part::label));
  // The record counts sectors and the formatter takes bytes, so 8 becomes 4096. Widening before
  // the multiplication keeps the product from being cut to the field's width.
  uint32_t cluster = uint32_t(get(c.record, request::cluster_size)) * 512;
  return queueFormat(e, *t.batch, *t.disk, *t.entry, code, label, cluster, c.line);
}

uint32_t checkNewFormat(Engine& e, Call& c) {
  Entry* x = nullptr;
  uint8_t code = get(c.record, format::fs_code);
  if (uint32_t st = formatTarget(e, c, get(c.record, format::id), code, x)) return st;
  // Judges by size alone; whether the entry is free space or an extended partition is checked in
  // queueFormat.
  return formatFits(code, x->size) ? kOk : kFsDoesNotFit;
}

uint32_t formatNew(Engine& e, Call& c) {
  Target t = targetOf(e, c, format::id);
  if (!t.batch || !t.entry) return kNoSuchObject;
  uint8_t code = get(c.record, format::fs_code);
  std::string label = trimmed(text(c.record, format::label));
  // Cut to 11 characters before queueing, so the formatter and the view get the same text.
  if (label.size() > 11) label.resize(11);
  return queueFormat(e, *t.batch, *t.disk, *t.entry, code, label, 0, c.line);
}

uint32_t setLabel(Engine& e, Call& c) {
  Target t = targetOf(e, c, labelrec::id);
  if (!t.batch || !t.entry) return kNoSuchObject;
  // The size stated in the record is limited by the size of the call itself, so an overstated
  // value cannot carry the read past the record.
  uint32_t size = std::min(get(c.record, labelrec::size), c.size);
  std::string label = recordText(c.record, size, labelrec::text);
  if (label.size() > 11) label.resize(11);
  c.line.text("label", label);
  // Queued before the view is touched, so a refusal returns with the old label still showing. The
  // write gets the label in the caller's case, even where the view shows capitals.
  uint32_t st = queueVolumeInfo(*t.batch, *t.disk, *t.entry, &label, nullptr);
  if (st != kOk) return st;
  // Blanks first, so that a short label leaves no tail of a longer one: "DATA" over "OLDVOLUME"
  // would otherwise read "DATAOLUME".
  t.entry->fs.label.fill(' ');
  for (size_t i = 0; i < label.size(); ++i)
    t.entry->fs.label[i] = char(t.entry->fs.code == fscode::kNtfs ? label[i] : std::toupper(static_cast<unsigned char>(label[i])));
  return kOk;
}

uint32_t setSerial(Engine& e, Call& c) {
  Target t = targetOf(e, c, details::id);
  if (!t.batch || !t.entry) return kNoSuchObject;
  uint64_t serial = get(c.record, details::serial);
  c.line.num("serial", serial);
  uint32_t st = queueVolumeInfo(*t.batch, *t.disk, *t.entry, nullptr, &serial);
  // The queued write receives the 64-bit value, while the view keeps its low 32 bits.
  if (st == kOk) t.entry->fs.serial = uint32_t(serial);
  return st;
}

// FAT12/16 to FAT32 is carried out when the batch is applied; other conversions are not.
uint32_t convertFileSystem(Engine& e, Call& c) {
  Target t = targetOf(e, c, part::id);
  if (!t.batch || !t.entry) return kNoSuchObject;
  uint8_t code = get(c.record, part::fs_code);
  Entry& x = *t.entry;
  c.line.num("fs", code);
  // The comparison relies on the order of the codes: those up to kFat12 are taken as convertible.
  // Everything else goes to recordedOnly with nothing queued and the view unchanged.
  if (code != fscode::kFat32 || !x.fs.formatted || x.fs.code > fscode::kFat12) return recordedOnly(c);
  if (!formatFits(fscode::kFat32, x.size)) return kFsDoesNotFit;
  PendingWrite w;
  w.what = "convert to FAT32";
  w.run = [image = t.disk->image, start = uint64_t(x.start), size = uint64_t(x.size)](Engine& en, std::string& error) {
    if (image < 0 || size_t(image) >= en.images.size()) return error = "no such disk", false;
    return convertToFat32(en.images[size_t(image)]->path(), start, size, error);
  };
  t.batch->writes.push_back(std::move(w));
  // Only the code and the type byte change. Unlike a format, a conversion keeps the label and
  // serial in the view.
  x.fs.code = fscode::kFat32;
  x.type = ptype::keepHidden(x.type, typeByteFor(fscode::kFat32));
  return kOk;
}

// The second step finds the first one done: the view shows the new file system.
uint32_t convertFileSystemEnd(Engine& e, Call& c) {
  Target t = targetOf(e, c, part::id);
  if (!t.batch || !t.entry) return kNoSuchObject;
  // Compares with the view, not with a record of the first step, so a volume that already had the
  // requested file system passes as well.
  if (t.entry->fs.formatted && t.entry->fs.code == get(c.record, part::fs_code)) return kOk;
  return recordedOnly(c);
}

}  // namespace volumes

}  // namespace quorl
