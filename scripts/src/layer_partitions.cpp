// Partition creation and deletion, attributes and file-system operations of the disk-engine
// layer. Every change follows one order: protection check, a new batch, the engine command with
// the newest batch's handle, a new snapshot that keeps the selections.
#include <array>
#include <cstring>
#include <memory>

#include "layer.h"
#include "lexmod/lexmod.h"
#include "base/ByteOrder.h"
#include "base/TokenTable.h"

namespace scripts {

namespace q = quorl;
using Vexl::LoadLe16;
using Vexl::LoadLe32;
using Vexl::StoreLe16;
using Vexl::StoreLe32;
using Vexl::StoreLe64;

namespace {

using PartRec = std::array<uint8_t, q::kPartitionRecordSize>;
using Details = std::array<uint8_t, q::kPartitionDetailsSize>;

// The snapshot record of a partition, copied; false when it is not in the snapshot.
bool copyRecord(const DiskLayer& L, uint32_t id, PartRec& out) {
  const SnapPartition* p = L.findPartitionById(id);
  if (!p) return false;
  out = p->rec;
  return true;
}

// File system code n fits the details mask (codes above 9 are not checked).
bool fsFits(const Details& det, int32_t code) {
  uint16_t mask = q::get(det, q::details::fitting_fs);
  if (code >= 0 && code <= 9) return mask & q::details::fitsBit(uint32_t(code));
  return true;
}

// The label DELETE and FORMAT compare with.
std::string currentLabel(const PartRec& rec, const Details& det) {
  // Formatted state is tested first, then swap, so neither case reads the stored label. Otherwise
  // trailing spaces go: "DATA   " compares as "DATA", and a label of spaces alone becomes "NO
  // NAME".
  if (!(q::get(rec, q::part::kind) & q::part::kKindFormatted)) return "UNKNOWN";
  uint8_t code = q::get(rec, q::part::fs_code);
  if (q::fscode::isSwap(uint32_t(code))) return "LINUXSWAP";
  std::string label = q::text(det, q::details::label);
  while (!label.empty() && label.back() == ' ') label.pop_back();
  return label.empty() ? "NO NAME" : label;
}

bool labelAllows(const DiskLayer& L, const std::string& expected, const std::string& current) {
  // The two sides are not treated alike. An expected "NO NAME" accepts any label, but a partition
  // without a label, whose current text is "NO NAME", is refused when the script expects "DATA".
  // The comparison is case-sensitive, and the skip setting overrides it.
  return expected == current || current == "UNKNOWN" || expected == "UNKNOWN" || expected == "NO NAME" ||
         L.settingByte(q::settings::kSkipLabelCheck) != 0;
}

}  // namespace

// Creates a partition in free space, sets its type byte if one is given and, for codes that call
// for it, formats it. Positions -1 and -2 work on the selected entry, -2 at its end; any other
// value is a start sector. Once batchBegin has succeeded, failures leave through refreshSnapshot
// or come from rebuildKeepingSelections; only the earlier ones return directly.
uint32_t DiskLayer::opCreatePartitionOnFree(const CreateArgs& a) {
  const bool at_edge = a.position == -1 || a.position == -2;
  // Sizes are doubled into sectors unless as_is says they already are: 1000 becomes 2000. Going
  // through uint32_t first keeps a size above INT32_MAX positive, and the 64-bit product cannot
  // overflow.
  uint64_t sectors = a.as_is ? uint64_t(uint32_t(a.size)) : uint64_t(uint32_t(a.size)) * 2;
  auto findFree = [&]() -> uint32_t {
    if (at_edge) return a.selection_kind == 1 ? sel.current_free_space : sel.current_partition;
    // The free space is found by the middle of the wanted range, not its start: position 5000 with
    // 2000 sectors looks up sector 6000.
    return selectPartitionByMiddle(sel.current_disk, uint32_t(uint64_t(uint32_t(a.position)) + sectors / 2), true);
  };
  uint32_t free_id = findFree();
  if (uint32_t st = checkProtected(0, free_id)) return st;
  if (uint32_t st = batchBegin()) return st;
  // Looked up a second time so that the id and record used from here on come from the state after
  // batchBegin.
  free_id = findFree();
  const SnapPartition* f = findPartitionById(free_id);
  if (!f) return refreshSnapshot(q::kNoSuchObject);
  if (!f->isFree()) return refreshSnapshot(q::kNoRoom);
  std::vector<uint8_t> rec(q::kCreateRecordSize, 0);
  q::put(rec, q::create::free_id, free_id);
  int64_t start = 0;
  // Free space starting at 1000 with 5000 sectors and a wanted 2000 gives a start of 4000, so the
  // partition ends where the space ends. Without a size there is nothing to subtract, and -2
  // itself goes to the engine.
  if (a.position == -2) start = a.size != 0 ? int64_t(f->start()) + f->size() - int64_t(sectors) : -2;
  else if (a.position != -1) start = a.position;
  q::put(rec, q::create::start, uint64_t(start));
  q::put(rec, q::create::size, a.size != 0 ? sectors : f->size());
  uint8_t options = 0;
  if (a.code == q::fscode::kCreateExtended || a.kind == 3) options |= q::create::kExtended;
  if (a.kind == 1) options |= q::create::kPrimary;
  if (a.kind == 2) options |= q::create::kLogical;
  if (a.code == q::fscode::kHiddenBackup) options |= q::create::kHidden;
  if (a.code == q::fscode::kHiddenBackup && a.boot == 1) options |= q::create::kHiddenBoot;
  if (a.resize_extended) options |= q::create::kResizeExtended;
  if (a.as_is) options |= q::create::kAsIs;
  q::put(rec, q::create::options, options);
  if (a.boot == 1 && a.boot_manager && q::get(a.boot_manager, q::bootmgr::menu_given) != 0) {
    q::put(rec, q::create::boot_flag, 1);
    std::memcpy(q::at(rec, q::create::boot_block), q::at(a.boot_manager, q::bootmgr::menu), q::create::boot_block.width);
  }
  uint32_t st = act(q::kCreatePartition, rec.data(), q::kCreateRecordSize);
  if (st != 0) return refreshSnapshot(st);
  // The new partition's id comes back in the record that was sent, so it is read only after the
  // call has succeeded.
  uint32_t id = q::get(rec, q::create::new_id);
  if (a.type_byte != -1) {
    Details det{};
    q::put(det, q::details::id, id);
    q::put(det, q::details::type_byte, uint8_t(a.type_byte));
    st = act(q::kSetTypeByte, det.data(), q::kPartitionDetailsSize);
    if (st != 0) return refreshSnapshot(st);
  }
  int32_t code = a.code;
  // The rebuild brings the new partition into the snapshot before it is selected. With the
  // kHiddenBackup code this is skipped, and the caller's selection stays as it was.
  if (code != q::fscode::kHiddenBackup) {
    st = rebuildKeepingSelections();
    if (st != 0) return st;
    sel.current_partition = id;
  }
  if (code == q::fscode::kHiddenBackup || code == int32_t(q::fscode::kCreateExtended) ||
      code == int32_t(q::fscode::kCreateUnformatted))
    return refreshSnapshot(0);
  Details det{};
  if (!readDetails(id, det)) return refreshSnapshot(q::kNoSuchObject);
  uint16_t mask = q::get(det, q::details::fitting_fs);
  // When the setting allows it, a FAT16 or FAT12 request turns into FAT32 if mask bit 0 is clear
  // and bit 2 is set. This comes before fsFits, which then judges the code that will really be
  // used.
  if ((code == q::fscode::kFat16 || code == q::fscode::kFat12) && !(mask & q::details::fitsBit(0)) && (mask & q::details::fitsBit(2)) &&
      settingByte(q::settings::kAutoFat32) != 0)
    code = q::fscode::kFat32;
  if (!fsFits(det, code)) return refreshSnapshot(q::kFsDoesNotFit);
  std::vector<uint8_t> fmt(q::kFormatRecordSize, 0);
  q::put(fmt, q::format::id, id);
  q::put(fmt, q::format::fs_code, uint8_t(code));
  std::memcpy(q::at(fmt, q::format::label), a.label.data(), std::min<size_t>(a.label.size(), 255));
  st = act(q::kFormatNewPrepare, fmt.data(), q::kFormatRecordSize);
  if (st == 0) st = act(q::kFormatNew, fmt.data(), q::kFormatRecordSize);
  return refreshSnapshot(st);
}

// Makes room by walking back over the selected disk, shrinking a formatted partition when free
// space does not suffice, then hands over to opCreatePartitionOnFree with the kHiddenBackup code.
// Example: size 1000 needs 2000 sectors; 500 free sectors leave 1500, and a partition of 10000
// that can shrink to 4000 gives exactly those 1500.
uint32_t DiskLayer::opCreatePartition(int32_t size, int32_t position, int32_t type_byte, int32_t boot,
                                      const uint8_t* boot_manager) {
  int64_t need = int64_t(size) * 2;
  if (uint32_t st = batchBegin()) return st;
  bool shrunk = false, logical = false, inside = false;
  uint32_t entry = findPartitionBy(sel.current_disk, 1);
  while (need > 0 && entry != 0) {
    if (uint32_t st = checkProtected(0, entry)) return refreshSnapshot(st);
    const SnapPartition* p = findPartitionById(entry);
    if (!p) break;
    // Kept as a copy because rebuildKeepingSelections replaces the snapshot p points into, and the
    // entry's properties are still needed at the end of the round.
    SnapPartition was = *p;
    if (was.isPrimary()) logical = false;
    else logical = !logical;
    if (was.isFormatted()) {
      Details det{};
      if (!readDetails(entry, det)) return refreshSnapshot(q::kNoSuchObject);
      uint32_t smallest = q::get(det, q::limits::smallest);
      // The partition gives up what lies above its smallest size, but no more than is still
      // needed. At or below that size take is zero or negative and nothing is resized.
      int64_t take = std::min<int64_t>(int64_t(was.size()) - smallest, need);
      if (take > 0) {
        PartRec rec = was.rec;
        q::put(rec, q::part::size, uint32_t(was.size() - take));
        uint32_t st = act(q::kResizeMove, rec.data(), q::kPartitionRecordSize);
        if (st != 0) return refreshSnapshot(st);
        need -= take;
        shrunk = true;
        if ((st = rebuildKeepingSelections())) return st;
      }
    } else if (was.isFree()) {
      need -= std::min<int64_t>(was.size(), need);
    } else if (was.isExtended()) {
      logical = false;
      inside = true;
    }
    // Once an extended partition has been met, inside stays set, so each later round sends
    // kExtStartMin too. The rebuild afterwards is needed before the next lookups, since the move
    // may have changed the layout of the disk.
    if (logical || inside) {
      std::vector<uint8_t> mv(q::kMoveRecordSize, 0);
      if (inside) *q::at(mv, q::move::flags0) |= q::move::kExtStartMin;
      if (logical) *q::at(mv, q::move::flags1) |= q::move::kEndMax;
      q::put(mv, q::move::id, findPartitionBy(sel.current_disk, 2));
      uint32_t st = act(q::kMove, mv.data(), q::kMoveRecordSize);
      if (st != 0) return refreshSnapshot(st);
      if ((st = rebuildKeepingSelections())) return st;
    }
    // The walk continues past free space and extended partitions. At any other entry it ends,
    // whether or not enough room was found; need tells which.
    if (!was.isExtended() && !was.isFree()) break;
    uint32_t last = findPartitionBy(sel.current_disk, 1);
    entry = findPartitionBefore(sel.current_disk, last, inside ? 2 : 1);
  }
  if (need > 0) return refreshSnapshot(q::kNoRoom);
  // An explicit start sector is replaced by -2, so opCreatePartitionOnFree works on the entry
  // selected in the next line instead of searching by sector.
  int32_t pos = position == -1 || position == -2 ? position : -2;
  sel.current_partition = findPartitionBy(sel.current_disk, 1);
  CreateArgs a;
  a.selection_kind = 0;
  a.code = q::fscode::kHiddenBackup;
  // After a shrink, size 0 makes the new partition fill the whole free entry; otherwise the given
  // size is passed on and doubled there.
  a.size = shrunk ? 0 : size;
  a.position = shrunk ? -1 : pos;
  a.type_byte = type_byte;
  a.boot = boot;
  a.boot_manager = boot_manager;
  uint32_t st = opCreatePartitionOnFree(a);
  // The selection was moved for the call above, so it is cleared on success and failure alike; a
  // caller must select again.
  sel.current_partition = 0;
  return st;
}

uint32_t DiskLayer::opDeletePartition(const std::string& expected_label) {
  if (uint32_t st = checkProtected(0, sel.current_partition)) return st;
  if (uint32_t st = batchBegin()) return st;
  PartRec rec{};
  if (!copyRecord(*this, sel.current_partition, rec)) return refreshSnapshot(q::kNoSuchObject);
  // Free space gets a message in pass 3 but no early return, so the label check and the engine
  // still decide the result.
  if (ctx && ctx->pass_number == 3 && (q::get(rec, q::part::kind) & q::part::kKindFree))
    ctx->print(kStderr, "%s: %s", getMessage(961), getMessage(1067));
  Details det{};
  if (!readDetails(sel.current_partition, det)) return refreshSnapshot(q::kNoSuchObject);
  if (!labelAllows(*this, expected_label, currentLabel(rec, det))) return refreshSnapshot(q::kLabelDiffers);
  return refreshSnapshot(act(q::kDeletePartition, rec.data(), q::kPartitionRecordSize));
}

uint32_t DiskLayer::opDeleteAllPartitions() {
  const SnapDisk* disk = findDiskById(sel.current_disk);
  if (!disk) return q::kNoSuchObject;
  // A disk the engine does not change (GPT, an inconsistent table) lists no partition to delete: it
  // refuses the statement itself, with its reason, rather than report an empty disk as emptied.
  std::array<uint8_t, q::kDiskParametersSize> params{};
  q::put(params, q::diskparams::disk_id, disk->id());
  // Asked before batchBegin, so a refusal leaves no batch behind. If the query itself fails, the
  // method goes on.
  if (act(q::kDiskParameters, params.data(), q::kDiskParametersSize) == 0 &&
      (q::get(params, q::diskparams::flags367) & q::diskparams::kUnchangeable)) {
    const char* why = reinterpret_cast<const char*>(q::at(params, q::diskparams::unchangeable_why));
    last_failure_ = {q::kProtected, "delete all partitions: " +
                                        std::string(why, strnlen(why, q::diskparams::unchangeable_why.width))};
    return q::kProtected;
  }
  if (uint32_t st = batchBegin()) return st;
  // The archive guard: a disk that holds the archive being written is not emptied. The disk
  // compared is the selected one (its BIOS number), not whatever disk a lookup touched last.
  if (!archive_path.empty()) {
    std::unique_ptr<Location> loc;
    if (parseLocation(archive_path, loc) == 0 && loc && (loc->vexl || loc->tag >= 0)) {
      uint32_t volume = volumeOf(*loc);
      const SnapDisk* holder = volume ? diskOfPartition(volume) : nullptr;
      // A known volume is traced to its disk; without one, the disk number in the location
      // decides. A match returns 0, so the statement counts as done with nothing deleted.
      bool on_selected = holder ? holder->id() == sel.current_disk
                                : findDiskByNumber(loc->disk) == sel.current_disk;
      if (on_selected) return 0;
    }
  }
  // One partition goes per round and the snapshot is then rebuilt, so d and the references into
  // its parts must be fetched anew. The loop ends when no deletable entry is left. With a primary
  // A and an extended partition holding a protected B and an unprotected C, A and C are deleted
  // while B and the extended partition stay.
  for (;;) {
    const SnapDisk* d = findDiskById(sel.current_disk);
    if (!d) break;
    bool protected_logical = false;
    for (const auto& p : d->parts)
      if (!p.isPrimary() && checkProtected(0, p.id()) == q::kProtected) protected_logical = true;
    uint32_t victim = 0;
    for (const auto& p : d->parts) {
      if (p.isFree() || checkProtected(0, p.id()) != 0) continue;
      // Deleting the extended partition would take the protected logical one with it.
      if (p.isExtended() && protected_logical) continue;
      victim = p.id();
      break;
    }
    if (victim == 0) break;
    PartRec rec{};
    q::put(rec, q::part::id, victim);
    uint32_t st = act(q::kDeletePartition, rec.data(), q::kPartitionRecordSize);
    if (st != 0) return refreshSnapshot(st);
    if ((st = rebuildKeepingSelections())) return st;
  }
  return refreshSnapshot(0);
}

// A value of -1 leaves that flag as it is. Both changes go into one copied record, so a refused
// activation also drops the hidden change.
uint32_t DiskLayer::opSetPartitionFlags(int32_t active, int32_t hidden) {
  if (uint32_t st = checkProtected(0, sel.current_partition)) return st;
  if (uint32_t st = batchBegin()) return st;
  PartRec rec{};
  if (!copyRecord(*this, sel.current_partition, rec)) return refreshSnapshot(q::kNoSuchObject);
  uint8_t& state = *q::at(rec, q::part::state);
  if (hidden != -1) state = uint8_t(hidden ? state | q::part::kStateHidden : state & ~q::part::kStateHidden);
  if (active == 1) {
    // Expert mode lifts the rule that only a primary, non-extended partition can be made active.
    // Clearing the flag is not restricted.
    bool primary = (state & q::part::kStatePrimary) && !(q::get(rec, q::part::kind) & q::part::kKindExtended);
    if (!primary && !(ctx && ctx->expert)) return refreshSnapshot(q::kOnlyPrimaryActive);
  }
  if (active != -1) state = uint8_t(active ? state | q::part::kStateActive : state & ~q::part::kStateActive);
  return refreshSnapshot(act(q::kSetActiveHidden, rec.data(), q::kPartitionRecordSize));
}

// Formats the current partition in two steps: kPrepareFormat, then kFormat on the same record
// after the label and the wanted sizes are filled in. A cluster, root or boot of -1 keeps the
// value already in the record.
uint32_t DiskLayer::opFormatPartition(int32_t code, const std::string& old_label, const std::string& label,
                                      int32_t cluster, int32_t root, int32_t boot, bool nt_format) {
  if (uint32_t st = checkProtected(0, sel.current_partition)) return st;
  if (uint32_t st = batchBegin()) return st;
  PartRec rec{};
  Details det{};
  if (!copyRecord(*this, sel.current_partition, rec) || !readDetails(sel.current_partition, det))
    return refreshSnapshot(q::kNoSuchObject);
  if (!fsFits(det, code)) return refreshSnapshot(q::kFsDoesNotFit);
  q::put(rec, q::part::fs_code, uint8_t(code));
  uint32_t st = act(q::kPrepareFormat, rec.data(), q::kPartitionRecordSize);
  if (st != 0) return refreshSnapshot(st);
  if (!labelAllows(*this, old_label, currentLabel(rec, det))) return refreshSnapshot(q::kLabelDiffers);
  // The label takes 11 bytes with no closing zero at full length: "LONGLABELNAME" is stored as
  // "LONGLABELNA", and a shorter name is padded with zeros.
  std::memset(q::at(rec, q::part::label), 0, 11);
  std::memcpy(q::at(rec, q::part::label), label.data(), std::min<size_t>(label.size(), 11));
  uint8_t* r = rec.data();
  // Sizes outside the range in the record are ignored, not clamped as in opChangeFsSize. With
  // limits of 1 and 64, a cluster of 128 leaves cluster_size untouched.
  if (cluster != -1 && cluster >= q::get(r, q::request::cluster_min) && cluster <= q::get(r, q::request::cluster_max))
    q::put(r, q::request::cluster_size, uint8_t(cluster));
  if (root != -1 && uint32_t(root) >= q::get(r, q::request::root_min) && uint32_t(root) <= q::get(r, q::request::root_max))
    q::put(r, q::request::root_size, uint32_t(root));
  if (boot != -1 && boot >= q::get(r, q::request::boot_min) && boot <= q::get(r, q::request::boot_max))
    q::put(r, q::request::boot_size, uint16_t(boot));
  namespace rq = q::request;
  // Three bits are cleared first so that old values cannot survive; the record's other flags are
  // kept.
  uint8_t flags = q::get(r, rq::flags) & uint8_t(~(rq::kFat32 | rq::kSurfaceTest | rq::kVerify));
  if (settingByte(q::settings::kSurfaceTest)) flags |= rq::kSurfaceTest;
  if (settingByte(q::settings::kVerify) & q::settings::kOn) flags |= rq::kVerify;
  if (code == q::fscode::kFat32) flags |= rq::kFat32;
  q::put(r, q::request::flags, flags);
  if (nt_format) *q::at(r, q::request::nt_format) |= q::request::kNtFormatOn;
  if ((q::get(r, q::part::kind) & q::part::kKindExtended) && !(ctx && ctx->expert)) return refreshSnapshot(q::kNotPossible);
  return refreshSnapshot(act(q::kFormat, rec.data(), q::kPartitionRecordSize));
}

namespace {
// The frame of the operations that send one copy of the current partition's record.
template <class Fill>
uint32_t recordOperation(DiskLayer& L, uint32_t command, Fill fill) {
  // Order matters: a protected partition is refused before a batch begins, and the copy is made
  // after batchBegin. fill gets that copy and may change fields before the command is sent.
  if (uint32_t st = L.checkProtected(0, L.sel.current_partition)) return st;
  if (uint32_t st = L.batchBegin()) return st;
  PartRec rec{};
  if (!copyRecord(L, L.sel.current_partition, rec)) return L.refreshSnapshot(q::kNoSuchObject);
  fill(rec);
  return L.refreshSnapshot(L.act(command, rec.data(), q::kPartitionRecordSize));
}
}  // namespace

// Conversion takes two commands on one record. The second is sent only after the first returned 0,
// and one refresh covers both.
uint32_t DiskLayer::opConvertFs(int32_t code) {
  if (uint32_t st = checkProtected(0, sel.current_partition)) return st;
  if (uint32_t st = batchBegin()) return st;
  PartRec rec{};
  if (!copyRecord(*this, sel.current_partition, rec)) return refreshSnapshot(q::kNoSuchObject);
  q::put(rec, q::part::fs_code, uint8_t(code));
  uint32_t st = act(q::kConvertFs, rec.data(), q::kPartitionRecordSize);
  if (st == 0) st = act(q::kConvertFs2, rec.data(), q::kPartitionRecordSize);
  return refreshSnapshot(st);
}

uint32_t DiskLayer::opConvertToPrimary() { return recordOperation(*this, q::kMakePrimary, [](PartRec&) {}); }
uint32_t DiskLayer::opConvertToLogical() { return recordOperation(*this, q::kMakeLogical, [](PartRec&) {}); }

// Sets the root size (kind 1), boot size (2) or cluster size (4). A value of -2 means the largest
// allowed and -1 the smallest.
uint32_t DiskLayer::opChangeFsSize(int32_t kind, int32_t value) {
  if (uint32_t st = checkProtected(0, sel.current_partition)) return st;
  if (uint32_t st = batchBegin()) return st;
  PartRec rec{};
  if (!copyRecord(*this, sel.current_partition, rec)) return refreshSnapshot(q::kNoSuchObject);
  uint32_t st = act(q::kPartitionInfo, rec.data(), q::kPartitionRecordSize);
  if (st != 0) return refreshSnapshot(st);
  uint8_t* r = rec.data();
  uint8_t code = q::get(r, q::part::fs_code);
  uint32_t hi, lo, command;
  // Compares with the file system code in the record. Code 5, for instance, cannot change its root
  // or boot size but can change its cluster size.
  auto refused = [&](std::initializer_list<int> codes) {
    for (int c : codes)
      if (c == code) return true;
    return false;
  };
  if (kind == 1) {
    hi = q::get(r, q::request::root_max);
    lo = q::get(r, q::request::root_min);
    command = q::kSetRootSize;
    if (refused({3, 5, 6, 7, 8, 9})) return refreshSnapshot(q::kNotPossible);
  } else if (kind == 2) {
    hi = q::get(r, q::request::boot_max);
    lo = q::get(r, q::request::boot_min);
    command = q::kSetBootSize;
    if (refused({3, 5, 6, 7, 8, 9})) return refreshSnapshot(q::kNotPossible);
  } else if (kind == 4) {
    hi = q::get(r, q::request::cluster_max);
    lo = q::get(r, q::request::cluster_min);
    command = q::kSetClusterSize;
    if (refused({3, 6, 7})) return refreshSnapshot(q::kNotPossible);
  } else {
    return refreshSnapshot(0);
  }
  uint32_t v;
  // The two special values are tested before the unsigned casts; -1 would otherwise become
  // 4294967295 and end up as the maximum. With limits 16 and 512, 1000 becomes 512, 4 becomes 16
  // and 100 stays. Expert mode takes other numbers without the range check.
  if (value == -2) v = hi;
  else if (value == -1) v = lo;
  else if ((ctx && ctx->expert) || (uint32_t(value) >= lo && uint32_t(value) <= hi)) v = uint32_t(value);
  else v = uint32_t(value) > hi ? hi : lo;
  if (kind == 1) q::put(r, q::request::root_size, v);
  else if (kind == 2) q::put(r, q::request::boot_size, uint16_t(v));
  else q::put(r, q::request::cluster_size, uint8_t(v));
  return refreshSnapshot(act(command, rec.data(), q::kPartitionRecordSize));
}

uint32_t DiskLayer::opSetLabel(const std::string& label) {
  if (uint32_t st = checkProtected(0, sel.current_partition)) return st;
  if (uint32_t st = batchBegin()) return st;
  const SnapPartition* p = findPartitionById(sel.current_partition);
  if (!p) return refreshSnapshot(q::kNoSuchObject);
  if (q::fscode::isSwap(p->fsCode())) return refreshSnapshot(q::kNotPossible);
  // The extra byte stays zero and closes the text. Unlike in opFormatPartition, the label is not
  // cut to 11 bytes, and the size field carries the full record length.
  std::vector<uint8_t> rec(q::kLabelRecordSize + label.size() + 1, 0);
  q::put(rec, q::labelrec::size, uint32_t(rec.size()));
  q::put(rec, q::labelrec::id, sel.current_partition);
  std::memcpy(q::at(rec, q::labelrec::text), label.data(), label.size());
  return refreshSnapshot(act(q::kSetLabel, rec.data(), uint32_t(rec.size())));
}

uint32_t DiskLayer::opSetSerial(uint32_t serial) {
  if (uint32_t st = checkProtected(0, sel.current_partition)) return st;
  if (uint32_t st = batchBegin()) return st;
  Details det{};
  // Read first so that the other fields go back with their current values and only the serial
  // differs.
  if (!readDetails(sel.current_partition, det)) return refreshSnapshot(q::kNoSuchObject);
  q::put(det, q::details::serial, serial);
  return refreshSnapshot(act(q::kSetSerial, det.data(), q::kPartitionDetailsSize));
}

uint32_t DiskLayer::opSetPartitionId(int32_t type_byte) {
  if (uint32_t st = checkProtected(0, sel.current_partition)) return st;
  if (uint32_t st = batchBegin()) return st;
  Details det{};
  if (!readDetails(sel.current_partition, det)) return refreshSnapshot(q::kNoSuchObject);
  q::put(det, q::details::type_byte, uint8_t(type_byte));
  return refreshSnapshot(act(q::kSetTypeByte, det.data(), q::kPartitionDetailsSize));
}

// Reads only, so there is no protection check, batch or new snapshot.
uint32_t DiskLayer::opPrintLabel() {
  PartRec rec{};
  q::put(rec, q::part::id, sel.current_partition);
  uint32_t st = act(q::kPartitionInfo, rec.data(), q::kPartitionRecordSize);
  if (st != 0) return st;
  std::string label(reinterpret_cast<const char*>(q::at(rec, q::part::label)), 11);
  // Cuts the label at its first zero byte; a full 11-character label keeps its length.
  label.resize(strnlen(label.c_str(), 11));
  if (ctx) ctx->print(kStdout, "%s", label.c_str());
  return 0;
}

uint32_t DiskLayer::opPrintSerial() {
  Details det{};
  q::put(det, q::details::id, sel.current_partition);
  uint32_t st = act(q::kPartitionDetails, det.data(), q::kPartitionDetailsSize);
  if (st != 0) return st;
  if (ctx) ctx->print(kStdout, "%lx", static_cast<unsigned long>(q::get(det, q::details::serial)));
  return 0;
}

uint32_t DiskLayer::opPrintPartitionId() {
  Details det{};
  q::put(det, q::details::id, sel.current_partition);
  uint32_t st = act(q::kPartitionDetails, det.data(), q::kPartitionDetailsSize);
  if (st != 0) return st;
  if (ctx) ctx->print(kStdout, "%x", unsigned(q::get(det, q::details::type_byte)));
  return 0;
}

uint32_t DiskLayer::opCheckFilesystem(int32_t kind) {
  if (uint32_t st = batchBegin()) return st;
  if (kind == 1) {
    Details det{};
    q::put(det, q::details::id, sel.current_partition);
    return refreshSnapshot(act(q::kCheckFs, det.data(), q::kPartitionDetailsSize));
  }
  uint8_t rec[q::kSurfaceTestRecordSize] = {};
  q::put(rec, q::surface::setting, settingByte(q::settings::kSurfaceTest));
  q::put(rec, q::surface::id, sel.current_partition);
  return refreshSnapshot(act(q::kSurfaceTest, rec, sizeof rec));
}

namespace {
// The frame of the operations that send one small record about the current partition.
uint32_t smallRecordOperation(DiskLayer& L, uint32_t object, uint32_t command, std::vector<uint8_t> rec,
                              bool is_disk = false) {
  // The id goes into the first argument of checkProtected for a disk and the second for a
  // partition, with 0 for the other. rec is this function's own copy, so whatever the engine
  // writes into it is dropped on return.
  if (uint32_t st = is_disk ? L.checkProtected(object, 0) : L.checkProtected(0, object)) return st;
  if (uint32_t st = L.batchBegin()) return st;
  return L.refreshSnapshot(L.act(command, rec.data(), uint32_t(rec.size())));
}
}  // namespace

uint32_t DiskLayer::opCheckFs(bool fix_errors, bool check_bads) {
  std::vector<uint8_t> rec(q::kFsRepairRecordSize, 0);
  q::put(rec, q::fsrepair::id, sel.current_partition);
  q::put(rec, q::fsrepair::options, (fix_errors ? q::fsrepair::kFixErrors : 0) | (check_bads ? q::fsrepair::kCheckBads : 0));
  return smallRecordOperation(*this, sel.current_partition, q::kRepairFs, rec);
}

uint32_t DiskLayer::opCompactMft(bool truncate, bool move_records) {
  std::vector<uint8_t> rec(q::kCompactMftRecordSize, 0);
  q::put(rec, q::compactmft::id, sel.current_partition);
  q::put(rec, q::compactmft::options,
         (move_records ? q::compactmft::kMoveRecords : 0) | (truncate ? q::compactmft::kTruncate : 0));
  return smallRecordOperation(*this, sel.current_partition, q::kCompactMft, rec);
}

uint32_t DiskLayer::opDefragment(bool mft, bool skip_swap, int32_t time_order, int32_t directories, int32_t large,
                                 int32_t map_size) {
  namespace df = q::defrag;
  std::vector<uint8_t> rec(q::kDefragmentRecordSize, 0);
  q::put(rec, df::id, sel.current_partition);
  uint32_t bits = 0;
  // MFT-only work excludes the other options. Otherwise one value is chosen from each group, AsIs
  // for anything but 1 or 2: time_order 2, directories 1 and large 0 give descending time,
  // directories first and large files as they are.
  if (mft) {
    bits = df::kMftOnly;
  } else {
    if (skip_swap) bits |= df::kSkipSwap;
    bits |= time_order == 1 ? df::kTimeAscending : time_order == 2 ? df::kTimeDescending : df::kTimeAsIs;
    bits |= directories == 1 ? df::kDirectoriesFirst : directories == 2 ? df::kDirectoriesLast : df::kDirectoriesAsIs;
    bits |= large == 1 ? df::kLargeFirst : large == 2 ? df::kLargeLast : df::kLargeAsIs;
  }
  q::put(rec, q::defrag::options, bits);
  if (map_size > 0) q::put(rec, q::defrag::map_size, uint32_t(map_size));
  return smallRecordOperation(*this, sel.current_partition, q::kDefragment, rec);
}

uint32_t DiskLayer::opWipePartition(int32_t kind, int32_t mask, int32_t passes, int32_t percents) {
  std::vector<uint8_t> rec(q::kWipeRecordSize, 0);
  q::put(rec, q::wipe::id, sel.current_partition);
  q::put(rec, q::wipe::mask, uint8_t(mask));
  q::put(rec, q::wipe::passes, uint8_t(passes));
  q::put(rec, q::wipe::percents, uint8_t(percents));
  // Any kind other than 1 selects kClearFree. The percentage is stored in either case, but the
  // flag marks it as given only above 0.
  uint8_t flags = kind == 1 ? q::wipe::kWipe : q::wipe::kClearFree;
  if (percents > 0) flags |= q::wipe::kPercentsGiven;
  q::put(rec, q::wipe::flags, flags);
  return smallRecordOperation(*this, sel.current_partition, q::kWipe, rec);
}

uint32_t DiskLayer::opWipeDisk(int32_t mask, int32_t passes, int32_t percents) {
  std::vector<uint8_t> rec(q::kWipeRecordSize, 0);
  q::put(rec, q::wipe::id, sel.current_disk);
  q::put(rec, q::wipe::mask, uint8_t(mask));
  q::put(rec, q::wipe::passes, uint8_t(passes));
  q::put(rec, q::wipe::percents, uint8_t(percents));
  q::put(rec, q::wipe::flags, uint8_t(q::wipe::kWipe | (percents > 0 ? q::wipe::kPercentsGiven : 0)));
  // Every partition of the disk goes with it: each one's protection counts.
  const SnapDisk* d = findDiskById(sel.current_disk);
  // smallRecordOperation asks about the disk only, so the partitions are checked here; the first
  // refusal ends the call before a batch begins.
  if (d)
    for (const auto& p : d->parts)
      if (uint32_t st = checkProtected(0, p.id())) return st;
  return smallRecordOperation(*this, sel.current_disk, q::kWipe, rec, true);
}

uint32_t DiskLayer::opWipeByMethod(int32_t kind, int32_t method, int32_t accuracy, bool whole_disk) {
  std::vector<uint8_t> rec(q::kClearFreeSpaceRecordSize, 0);
  uint32_t object = whole_disk ? sel.current_disk : sel.current_partition;
  q::put(rec, q::clearfree::id, object);
  q::put(rec, q::clearfree::method, uint32_t(method));
  q::put(rec, q::clearfree::accuracy, uint16_t(accuracy));
  q::put(rec, q::clearfree::wipe, kind == 1 ? 1u : 0u);
  return smallRecordOperation(*this, object, q::kClearFreeSpace, rec, whole_disk);
}

// Finds a wipe method by its code. The list is fetched on the first call and kept, so later calls
// search without the engine; found may be null when a caller just wants to know whether the code
// exists.
uint32_t DiskLayer::opWipeMethod(int32_t code, WipeMethodInfo* found) {
  auto& tokens = kit::TokenTable::Instance();
  if (wipe_method_count_ == 0) {
    std::array<uint8_t, q::kWipeMethodListSize> rec{};
    uint32_t st = refreshSnapshot(actWith(0, q::kWipeMethods, rec.data(), q::kWipeMethodListSize));
    if (st != 0) return st;
    // The record carries a token, not an address. It is turned into a pointer under its own kind,
    // and that pointer is kept, not a copy of the list.
    const uint8_t* list = tokens.LookupAs<const uint8_t>(q::get(rec, q::wipemethod::list), q::kTokenWipeMethods);
    if (!list) return q::kNotPossible;
    // Stored after the lookup succeeded: a failure leaves the count at 0, so the next call asks
    // again.
    wipe_methods_ = list;
    wipe_method_count_ = q::get(rec, q::wipemethod::count);
  }
  for (uint32_t i = 0; i < wipe_method_count_; ++i) {
    const uint8_t* e = wipe_methods_ + size_t(i) * q::kWipeMethodEntrySize;
    if (q::get(e, q::wipemethod::code) != uint32_t(code)) continue;
    if (found) {
      const char* name = tokens.LookupAs<const char>(q::get(e, q::wipemethod::name), q::kTokenWipeMethodName);
      found->name = name ? name : "";
      found->erase_stages = q::get(e, q::wipemethod::erase_stages);
      found->verify_stages = q::get(e, q::wipemethod::verify_stages);
    }
    return 0;
  }
  return q::kInvalidArgument;
}

namespace {
std::vector<uint8_t> sidRecord(uint32_t object, const std::string* text) {
  // The text gets no closing zero; its length follows from the size field, so 10 bytes give
  // kSidRecordFixed + 10. A null text and an empty one produce the same record.
  std::vector<uint8_t> rec(q::kSidRecordFixed + (text ? text->size() : 0), 0);
  q::put(rec, q::sid::size, uint32_t(rec.size()));
  q::put(rec, q::sid::object, object);
  if (text) std::memcpy(q::at(rec, q::sid::text), text->data(), text->size());
  return rec;
}
}  // namespace

uint32_t DiskLayer::opChangePartitionSid(const std::string* text) {
  return smallRecordOperation(*this, sel.current_partition, q::kChangeSid, sidRecord(sel.current_partition, text));
}

uint32_t DiskLayer::opChangeDiskSid(const std::string* text) {
  return smallRecordOperation(*this, sel.current_disk, q::kChangeSid, sidRecord(sel.current_disk, text), true);
}

namespace {
// MOUNT and UMOUNT: the operative run only; a letter, or the removal of the letter.
uint32_t mountOperation(DiskLayer& L, char letter, bool remove) {
  if (!L.ctx || L.ctx->pass_number != 3) return 0;
  if (uint32_t st = L.batchBegin()) return st;
  std::vector<uint8_t> rec(q::kMountRecordSize, 0);
  q::put(rec, q::mount::size, q::kMountRecordSize);
  // The engine gets an upper-case letter, so 'e' is sent as 'E'; 0, used for no letter, passes
  // through unchanged.
  if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
  q::put(rec, q::mount::letter, uint8_t(letter));
  q::put(rec, q::mount::id, L.sel.current_partition);
  q::put(rec, q::mount::remove, remove ? 1 : 0);
  return L.refreshSnapshot(L.act(q::kMount, rec.data(), q::kMountRecordSize));
}
}  // namespace

uint32_t DiskLayer::opMountPartition(const std::string& letter) {
  return mountOperation(*this, letter.empty() ? 0 : letter[0], false);
}

uint32_t DiskLayer::opUnmountPartition() { return mountOperation(*this, 0, true); }

uint32_t DiskLayer::opMergeToDirectory(const std::string& directory) {
  if (uint32_t st = checkProtected(0, sel.current_partition)) return st;
  if (uint32_t st = checkProtected(0, sel.target_partition)) return st;
  if (uint32_t st = batchBegin()) return st;
  // One byte beyond the text stays zero and ends the directory name; size counts it too.
  std::vector<uint8_t> rec(q::kMergeRecordFixed + directory.size() + 1, 0);
  q::put(rec, q::mergedir::size, uint32_t(rec.size()));
  q::put(rec, q::mergedir::source, sel.current_partition);
  q::put(rec, q::mergedir::target, sel.target_partition);
  std::memcpy(q::at(rec, q::mergedir::directory), directory.data(), directory.size());
  return refreshSnapshot(act(q::kMergeToDirectory, rec.data(), uint32_t(rec.size())));
}

}  // namespace scripts
