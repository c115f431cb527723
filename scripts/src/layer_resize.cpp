// Resizing, moving and copying partitions, and copying a disk. Sizes and amounts come in KB and
// are doubled to sectors; -2 and -1 stand for MAX and MIN (END and BEGINNING for positions). The
// engine offers the limits in the partition's details.
#include <cstring>

#include "layer.h"
#include "base/ByteOrder.h"

namespace scripts {

namespace q = quorl;
using Vexl::LoadLe32;
using Vexl::StoreLe32;

namespace {

using PartRec = std::array<uint8_t, q::kPartitionRecordSize>;
using Details = std::array<uint8_t, q::kPartitionDetailsSize>;

// The surface-test and verify bits of a request.
void checkBits(const DiskLayer& L, PartRec& rec) {
  namespace rq = q::request;
  uint8_t& f = *q::at(rec, rq::flags);
  // The request starts as a copy of the snapshot's record, so both bits are cleared before the
  // current settings decide them. Any nonzero surface-test byte counts, but for verify only the
  // kOn bit does.
  f = uint8_t(f & ~(rq::kSurfaceTest | rq::kVerify));
  if (L.settingByte(q::settings::kSurfaceTest)) f |= rq::kSurfaceTest;
  if (L.settingByte(q::settings::kVerify) & q::settings::kOn) f |= rq::kVerify;
}

}  // namespace

namespace {

// Tells what the value means in resize(): the new size itself, an amount to add, an amount to take
// away, or the free space to leave behind the partition.
enum class ResizeKind { To, Larger, Smaller, SpaceAfter };

// Details with a second partition and a query option.
bool details(DiskLayer& L, uint32_t id, uint32_t second, uint32_t option, Details& out) {
  // One buffer carries the question and the answer, so everything but the three request fields
  // must be zero. On false its contents are not to be used.
  out.fill(0);
  q::put(out, q::details::id, id);
  q::put(out, q::details::second_id, second);
  q::put(out, q::details::query_option, option);
  return L.act(q::kPartitionDetails, out.data(), q::kPartitionDetailsSize) == 0;
}

// Each logical partition after an extended one goes to its lowest start with its smallest size.
uint32_t logicalShrink(DiskLayer& L, uint32_t extended) {
  // The ids are collected before the first request, and every entry is then looked up afresh by
  // id.
  std::vector<uint32_t> after;
  size_t pos = 0;
  const SnapDisk* d = L.diskOfPartition(extended, &pos);
  if (!d) return q::kNoSuchObject;
  // Only entries behind the extended partition in the list are considered; free spaces and
  // primaries are passed over.
  for (size_t i = pos + 1; i < d->parts.size(); ++i)
    if (!d->parts[i].isFree() && !d->parts[i].isPrimary()) after.push_back(d->parts[i].id());
  for (uint32_t id : after) {
    Details det{};
    const SnapPartition* p = L.findPartitionById(id);
    if (!p || !details(L, id, 0, q::details::kQueryInPlace, det)) return q::kNoSuchObject;
    PartRec rec = p->rec;
    q::put(rec, q::request::new_start, q::get(det, q::limits::lowest_start));
    // The size is the distance between the two limits: a lowest start of 63 and a lowest end of
    // 1063 give 1000 sectors.
    q::put(rec, q::part::size, q::get(det, q::limits::lowest_end) - q::get(det, q::limits::lowest_start));
    uint32_t st = L.act(q::kResizeMove, rec.data(), q::kPartitionRecordSize);
    // The first failure stops the run, and requests already accepted are not taken back here.
    if (st != 0) return st;
  }
  return 0;
}

// Common path of the four resize commands: ask the engine for its limits, turn the value into a
// size in sectors, send the request with the start unchanged, then set the cluster size if wanted.
uint32_t resize(DiskLayer& L, ResizeKind kind, int32_t value, int32_t cluster) {
  uint32_t id = L.sel.current_partition;
  // Protection is tested before the batch begins, so a refusal can return directly. Once
  // batchBegin has succeeded, every way out goes through refreshSnapshot, which also passes on the
  // status.
  if (uint32_t st = L.checkProtected(0, id)) return st;
  if (uint32_t st = L.batchBegin()) return st;
  const SnapPartition* p = L.findPartitionById(id);
  Details det{};
  if (!p || !details(L, id, 0, kind == ResizeKind::To ? q::details::kQueryResizeTo : q::details::kQueryInPlace, det)) return L.refreshSnapshot(q::kNoSuchObject);
  PartRec rec = p->rec;
  checkBits(L, rec);
  bool extended = p->isExtended();
  uint32_t start = q::get(det, q::details::start), size = p->size();
  // The start stays fixed here, so the largest size is the distance from it to the highest end the
  // engine allows.
  uint32_t largest = q::get(det, q::limits::highest_end) - start, smallest = q::get(det, q::limits::smallest);
  // KB to sectors. For the special values -1 and -2 the product has no meaning, and the cases
  // below do not use it.
  uint32_t n = uint32_t(value) * 2;
  uint32_t new_size = size;
  bool to_min = false;
  switch (kind) {
    case ResizeKind::To:
      new_size = value == -2 ? largest : value == -1 ? smallest : n;
      to_min = value == -1;
      break;
    case ResizeKind::Larger:
      // With 20480 sectors and an amount of 1024 KB the new size is 20480 + 2048 = 22528. MIN here
      // asks for the smallest size rather than the smallest increase.
      new_size = value == -2 ? largest : value == -1 ? smallest : size + n;
      to_min = value == -1;
      break;
    case ResizeKind::Smaller:
      // The special values are turned round: the most that can be taken away leaves the smallest
      // partition.
      new_size = value == -2 ? smallest : value == -1 ? largest : size - n;
      to_min = value == -2;
      break;
    case ResizeKind::SpaceAfter: {
      uint32_t next = L.findPartitionFrom(id, 1);
      const SnapPartition* f = L.findPartitionById(next);
      // The next entry must be free space that begins exactly where the partition ends, since only
      // such space can be taken over.
      if (!f || !f->isFree() || f->start() != start + size) return L.refreshSnapshot(q::kNoRoom);
      // Size and free space together stay the same. With a partition of 10000 sectors, 4000 free
      // and 500 KB wanted, the new size is 10000 + (4000 - 1000) = 13000.
      new_size = value == -2 ? smallest : value == -1 ? largest : size + (f->size() - n);
      to_min = value == -2;
      break;
    }
  }
  // The logical partitions are packed together before the extended one is shrunk round them; in
  // the other order they would still occupy the space to be given up.
  if (to_min && extended) {
    uint32_t st = logicalShrink(L, id);
    if (st != 0) return L.refreshSnapshot(st);
  }
  q::put(rec, q::request::new_start, start);
  q::put(rec, q::part::size, new_size);
  uint32_t st = L.act(q::kResizeMove, rec.data(), q::kPartitionRecordSize);
  // A cluster size of -1 leaves it as it is. Extended partitions and Linux file systems are passed
  // over, and a failed resize ends the work here.
  if (st == 0 && cluster != -1 && !extended && !q::fscode::isLinux(p->fsCode())) {
    // The code is saved before the rebuild because p points into the snapshot that is about to be
    // replaced.
    uint8_t code = p->fsCode();
    st = L.rebuildKeepingSelections();
    const SnapPartition* now = L.findPartitionById(L.sel.current_partition);
    // The cluster size is set only if the selection still leads to a partition with the same file
    // system. Otherwise the step is left out and the resize still counts as done.
    if (st == 0 && now && code == now->fsCode()) {
      PartRec c = now->rec;
      q::put(c, q::request::cluster_size, uint8_t(cluster));
      st = L.act(q::kSetClusterSize, c.data(), q::kPartitionRecordSize);
    }
  }
  return L.refreshSnapshot(st);
}

// A move or a space-before resize: command 88 with the partition or its neighbour as the target.
uint32_t moveByCopy(DiskLayer& L, PartRec& rec, uint32_t target, uint32_t start, uint32_t size, bool space_before) {
  // The caller has filled the record from the partition to move, so only the destination and the
  // options are set here.
  q::put(rec, q::request::target, target);
  q::put(rec, q::request::new_start, start);
  q::put(rec, q::part::size, size);
  *q::at(rec, q::request::move_flags) |= q::request::kMove;
  uint8_t& place = *q::at(rec, q::request::placement);
  constexpr uint8_t kSpaceBeforeBits = q::request::kSizeGiven | q::request::kSpaceBefore;
  // Both bits are set or cleared together, since the copied record may already carry either of
  // them.
  place = space_before ? uint8_t(place | kSpaceBeforeBits) : uint8_t(place & ~kSpaceBeforeBits);
  return L.refreshSnapshot(L.act(q::kCopyPartition, rec.data(), q::kPartitionRecordSize));
}

}  // namespace

uint32_t DiskLayer::opResizePartition(int32_t size, int32_t cluster) { return resize(*this, ResizeKind::To, size, cluster); }
uint32_t DiskLayer::opResizeLarger(int32_t amount, int32_t cluster) { return resize(*this, ResizeKind::Larger, amount, cluster); }
uint32_t DiskLayer::opResizeSmaller(int32_t amount, int32_t cluster) { return resize(*this, ResizeKind::Smaller, amount, cluster); }
uint32_t DiskLayer::opResizeSpaceAfter(int32_t space, int32_t cluster) {
  return resize(*this, ResizeKind::SpaceAfter, space, cluster);
}

// The end of the partition stays where it is and the start moves, so the free space before it
// becomes as large as asked.
uint32_t DiskLayer::opResizeSpaceBefore(int32_t space) {
  uint32_t id = sel.current_partition;
  if (uint32_t st = checkProtected(0, id)) return st;
  if (uint32_t st = batchBegin()) return st;
  const SnapPartition* p = findPartitionById(id);
  if (!p) return refreshSnapshot(q::kNoSuchObject);
  const SnapDisk* d = diskOfPartition(id);
  uint32_t before = d ? findPartitionBefore(d->id(), id, 1) : 0;
  const SnapPartition* f = findPartitionById(before);
  // The space can only come from a free entry directly before the partition on the same disk.
  if (!f || !f->isFree()) return refreshSnapshot(q::kNoRoom);
  bool extended = p->isExtended();
  Details det{};
  if (!details(*this, id, 0, extended ? 0 : q::details::kQueryInPlace, det)) return refreshSnapshot(q::kNoSuchObject);
  PartRec rec = p->rec;
  checkBits(*this, rec);
  // The details give the last sector, and one more makes an exclusive end, so that size and start
  // follow from each other by subtraction.
  uint32_t end = q::get(det, q::details::end) + 1, size, start;
  if (space == -2) {
    size = q::get(det, q::limits::smallest);
    // The most space before means the smallest partition, set against the unchanged end.
    start = end - size;
  } else if (space == -1) {
    start = q::get(det, q::limits::lowest_start);
    size = end - start;
  } else {
    // With 4000 free sectors from sector 0, a partition of 10000 behind them and 500 KB wanted,
    // the size is 13000 and the start 14000 - 13000 = 1000, which leaves the 1000 sectors asked
    // for.
    size = f->size() + p->size() - uint32_t(space) * 2;
    start = end - size;
  }
  // An extended partition is changed by a plain resize request. Any other is copied onto itself,
  // with its own id as the target.
  if (extended) {
    q::put(rec, q::request::new_start, start);
    q::put(rec, q::part::size, size);
    return refreshSnapshot(act(q::kResizeMove, rec.data(), q::kPartitionRecordSize));
  }
  return moveByCopy(*this, rec, id, start, size, true);
}

namespace {
uint32_t moveSideways(DiskLayer& L, bool left, int32_t amount) {
  uint32_t id = L.sel.current_partition;
  if (uint32_t st = L.checkProtected(0, id)) return st;
  if (uint32_t st = L.batchBegin()) return st;
  const SnapPartition* p = L.findPartitionById(id);
  const SnapDisk* d = L.diskOfPartition(id);
  if (!p || !d) return L.refreshSnapshot(q::kNoSuchObject);
  // The neighbour on the side of the move must be free, and it serves as the target of the copy.
  uint32_t neighbour = left ? L.findPartitionBefore(d->id(), id, 1) : L.findPartitionFrom(id, 1);
  const SnapPartition* f = L.findPartitionById(neighbour);
  if (!f || !f->isFree()) return L.refreshSnapshot(q::kNoRoom);
  if (p->isExtended()) return L.refreshSnapshot(q::kNotPossible);
  Details det{};
  // With the neighbour as second partition, the limits read below are those the engine reports for
  // this pair.
  if (!details(L, id, neighbour, 0, det)) return L.refreshSnapshot(q::kNoSuchObject);
  PartRec rec = p->rec;
  checkBits(L, rec);
  uint32_t lo = q::get(det, q::limits::lowest_start), hi = q::get(det, q::limits::highest_start), now = q::get(det, q::details::start);
  uint32_t n = uint32_t(amount) * 2, start;
  // MAX is the farthest position in the direction of the move, so the limits change places between
  // left and right. From sector 8192, 1024 KB to the left gives 8192 - 2048 = 6144.
  if (left) start = amount == -2 ? lo : amount == -1 ? hi : now - n;
  else start = amount == -2 ? hi : amount == -1 ? lo : now + n;
  return moveByCopy(L, rec, neighbour, start, p->size(), false);
}

// Moves the left edge of an extended partition while its right edge stays. The value is a position
// for which = 0, an amount to grow to the left for 1, and an amount to shrink from the left for
// any other.
uint32_t extendedBoundary(DiskLayer& L, int which, int32_t value) {
  uint32_t id = L.sel.current_partition;
  if (uint32_t st = L.checkProtected(0, id)) return st;
  if (uint32_t st = L.batchBegin()) return st;
  const SnapPartition* p = L.findPartitionById(id);
  if (!p) return L.refreshSnapshot(q::kNoSuchObject);
  if (!p->isExtended()) return L.refreshSnapshot(q::kNotPossible);
  Details det{};
  if (!details(L, id, 0, 0, det)) return L.refreshSnapshot(q::kNoSuchObject);
  uint32_t lo = q::get(det, q::limits::lowest_start), hi = q::get(det, q::limits::highest_start), now = q::get(det, q::details::start);
  uint32_t n = uint32_t(value) * 2, start;
  if (which == 0) start = value == -2 ? lo : value == -1 ? hi : n;
  else if (which == 1) start = value == -2 ? lo : value == -1 ? hi : now - n;
  else start = value == -2 ? hi : value == -1 ? lo : now + n;
  PartRec rec = p->rec;
  q::put(rec, q::request::new_start, start);
  // The end is the last sector, hence the one added: an end of 10239 and a start of 2048 give 8192
  // sectors.
  q::put(rec, q::part::size, q::get(det, q::details::end) + 1 - start);
  return L.refreshSnapshot(L.act(q::kResizeMove, rec.data(), q::kPartitionRecordSize));
}
}  // namespace

uint32_t DiskLayer::opMovePartitionLeft(int32_t amount) { return moveSideways(*this, true, amount); }
uint32_t DiskLayer::opMovePartitionRight(int32_t amount) { return moveSideways(*this, false, amount); }
uint32_t DiskLayer::opMoveExtendedLeft(int32_t position) { return extendedBoundary(*this, 0, position); }
uint32_t DiskLayer::opExtendedLeftLarger(int32_t amount) { return extendedBoundary(*this, 1, amount); }
uint32_t DiskLayer::opExtendedLeftSmaller(int32_t amount) { return extendedBoundary(*this, 2, amount); }

// Leaves the choice of position to the engine: the switches become bits of a separate move record,
// and no limits are asked for first.
uint32_t DiskLayer::opMovePartition(int32_t size, int32_t start, bool left, bool right, bool resize_flag,
                                    bool resize_extended, bool start_max, bool start_min, bool end_max, bool end_min) {
  if (uint32_t st = checkProtected(0, sel.current_partition)) return st;
  if (uint32_t st = batchBegin()) return st;
  std::vector<uint8_t> rec(q::kMoveRecordSize, 0);
  uint8_t f0 = 0, f1 = 0;
  if (right) f0 |= q::move::kRight;
  if (left) f0 |= q::move::kLeft;
  if (resize_flag) f0 |= q::move::kResize;
  if (resize_extended) f0 |= q::move::kResizeExtended;
  // This bit belongs to the first flag byte, while the other three limits go into the second.
  if (start_min) f0 |= q::move::kExtStartMin;
  if (start_max) f1 |= q::move::kStartMax;
  if (end_min) f1 |= q::move::kEndMin;
  if (end_max) f1 |= q::move::kEndMax;
  q::put(rec, q::move::flags0, f0);
  q::put(rec, q::move::flags1, f1);
  // The start is passed on just as it came, while the size is turned from KB into sectors.
  q::put(rec, q::move::start, uint32_t(start));
  q::put(rec, q::move::size, uint32_t(size) * 2);
  q::put(rec, q::move::id, sel.current_partition);
  return refreshSnapshot(act(q::kMove, rec.data(), q::kMoveRecordSize));
}

// The target's role decides the path: 1 for the selected free space, 2 for the selected target
// partition, 0 for neither. The later tests win, so an id that is also the current partition
// counts as no target.
uint32_t DiskLayer::opCopyPartition(bool auto_resize, int32_t size, int32_t position, uint32_t target, bool move) {
  int kind = 0;
  if (target != 0 && target == sel.target_free_space) kind = 1;
  if (target != 0 && target == sel.target_partition) kind = 2;
  if (target != 0 && target == sel.current_partition) kind = 0;
  // The copy goes into the target, so it is the target and not the source that must be
  // unprotected.
  if (kind != 0)
    if (uint32_t st = checkProtected(0, target)) return st;
  if (uint32_t st = batchBegin()) return st;
  // The selections follow the rebuild; the target is found again by its role.
  if (kind == 1) target = sel.target_free_space;
  if (kind == 2) target = sel.target_partition;
  const SnapPartition* p = findPartitionById(sel.current_partition);
  if (!p || (kind != 0 && !findPartitionById(target))) return refreshSnapshot(q::kNoSuchObject);
  Details det{};
  // With a target the engine is asked about the pair; without one it is asked about the partition
  // in its own place.
  if (!details(*this, sel.current_partition, kind != 0 ? target : 0, kind != 0 ? 0 : q::details::kQueryInPlace, det))
    return refreshSnapshot(q::kNoSuchObject);
  PartRec rec = p->rec;
  if (kind != 0) q::put(rec, q::request::target, target);
  checkBits(*this, rec);
  // The references point into rec, so the flag changes land directly in the request and the bits
  // beside them are kept.
  uint8_t& one = *q::at(rec, q::request::copy_flags);
  one = uint8_t((settingByte(q::settings::kOneToOne) & q::settings::kOn) ? one | q::request::kOneToOne : one & ~q::request::kOneToOne);
  uint8_t& mv = *q::at(rec, q::request::move_flags);
  mv = uint8_t(move ? mv | q::request::kMove : mv & ~q::request::kMove);
  uint32_t whole = q::get(det, q::limits::whole), fits = q::get(det, q::limits::fitting), end = q::get(det, q::limits::highest_end);
  uint32_t sectors = uint32_t(size) * 2, start = 0, length = whole;
  namespace rq = q::request;
  constexpr uint8_t kBoth = rq::kAtBeginning | rq::kSizeGiven;
  uint8_t bits = 0;
  const SnapPartition* t = findPartitionById(target);
  // At the beginning the start stays 0 and a flag gives the position. Fitting goes before a given
  // size, and with neither the whole length is requested and no size is marked as given.
  if (position == -1 || position == 0) {
    if (auto_resize) length = fits, bits = kBoth;
    else if (size != 0) length = sectors, bits = kBoth;
    else bits = rq::kAtBeginning;
  } else if (position == -2) {
    // A fitted copy takes the target's own start, or 0 if there is none. A given size is set
    // against the end: with a highest end of 20000 and 1024 KB the start is 20000 - 2048 = 17952.
    if (auto_resize) start = t ? t->start() : 0, length = fits, bits = kBoth;
    else if (size != 0) start = end - sectors, length = sectors, bits = rq::kSizeGiven;
  } else {
    start = uint32_t(position);
    // From an explicit start, fitting means everything up to the highest end.
    if (auto_resize) length = end - start, bits = rq::kSizeGiven;
    else if (size != 0) length = sectors, bits = rq::kSizeGiven;
  }
  uint8_t& place = *q::at(rec, rq::placement);
  // Placement bits from the copied record are dropped first, so that only this request's choice
  // counts.
  place = uint8_t((place & ~kBoth & ~rq::kSpaceBefore) | bits);
  q::put(rec, q::request::new_start, start);
  q::put(rec, q::part::size, length);
  return refreshSnapshot(act(q::kCopyPartition, rec.data(), q::kPartitionRecordSize));
}

// Copies the current disk to the target disk in one request built from the source's record. Free
// spaces can be left out and the target size chosen.
uint32_t DiskLayer::opCopyDisk(bool no_free_spaces, int32_t proportional) {
  const SnapDisk* target = findDiskById(sel.target_disk);
  if (!target) return q::kNoSuchObject;
  // Every entry on the target disk is at stake, so a single protected one refuses the copy before
  // the batch begins.
  for (const auto& p : target->parts)
    if (uint32_t st = checkProtected(0, p.id())) return st;
  if (uint32_t st = batchBegin()) return st;
  const SnapDisk* source = findDiskById(sel.current_disk);
  // Both disks are looked up again, because the pointer from before batchBegin may no longer match
  // the snapshot.
  if (!source || !findDiskById(sel.target_disk)) return refreshSnapshot(q::kNoSuchObject);
  std::array<uint8_t, q::kDiskRecordSize> rec = source->rec;
  namespace cd = q::copydisk;
  uint8_t& f2 = *q::at(rec, cd::flags);
  f2 = uint8_t(f2 & ~(cd::kSurfaceTest | cd::kVerify | cd::kProportional));
  if (settingByte(q::settings::kSurfaceTest)) f2 |= cd::kSurfaceTest;
  if (settingByte(q::settings::kVerify) & q::settings::kOn) f2 |= cd::kVerify;
  if (proportional != 0) f2 |= cd::kProportional;
  uint8_t& f3 = *q::at(rec, cd::flags3);
  f3 = uint8_t(f3 & ~(cd::kOneToOne | cd::kLeaveOutFree));
  if (no_free_spaces) f3 |= cd::kLeaveOutFree;
  bool raw = settingByte(q::settings::kRawProcess) & q::settings::kOn;
  // Raw processing takes precedence: with it on, the one-to-one bit stays clear even if that
  // setting is on.
  if ((settingByte(q::settings::kOneToOne) & q::settings::kOn) && !raw) f3 |= cd::kOneToOne;
  uint8_t& f4 = *q::at(rec, cd::flags4);
  f4 = uint8_t(raw ? f4 | cd::kRaw : f4 & ~cd::kRaw);
  q::put(rec, q::copydisk::target, sel.target_disk);
  q::put(rec, q::copydisk::source, sel.current_disk);
  // At 0 the engine is not asked and no target size is written. Otherwise -2 takes the largest
  // size it reports, -1 the smallest, and other values are KB, so 1024 becomes 2048 sectors.
  if (proportional != 0) {
    std::vector<uint8_t> dp(q::kDiskParametersSize, 0);
    q::put(dp, q::diskparams::disk_id, sel.current_disk);
    q::put(dp, q::diskparams::target_id, sel.target_disk);
    uint32_t st = act(q::kDiskParameters, dp.data(), q::kDiskParametersSize);
    // A failed query ends the copy even when an explicit size was given and the limits would not
    // have been used.
    if (st != 0) return refreshSnapshot(st);
    uint32_t size = proportional == -2 ? q::get(dp, q::diskparams::largest)
                    : proportional == -1 ? q::get(dp, q::diskparams::smallest)
                                         : uint32_t(proportional) * 2;
    q::put(rec, q::copydisk::target_size, size);
  }
  return refreshSnapshot(act(q::kCopyDisk, rec.data(), q::kDiskRecordSize));
}

}  // namespace scripts
