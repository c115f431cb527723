// Disk-wide operations of the layer: the master boot code, dynamic to basic, the order of the
// primary slots and the disk signature.
#include <algorithm>
#include <cstring>

#include "layer.h"
#include "base/ByteOrder.h"
#include "base/TokenTable.h"

namespace scripts {

namespace q = quorl;
using Vexl::LoadLe32;
using Vexl::StoreLe32;

// The disk signature in the master boot record.
constexpr size_t kMbrSignatureAt = 440;

namespace {
// The common path for a record sent to the selected disk. Protection is checked before the batch
// opens, so a refused disk leaves the batch list as it was. The record is a copy, so what the
// engine writes into it does not reach the caller.
uint32_t diskRecordOperation(DiskLayer& L, uint32_t command, std::vector<uint8_t> rec) {
  if (uint32_t st = L.checkProtected(L.sel.current_disk, 0)) return st;
  if (uint32_t st = L.batchBegin()) return st;
  return L.refreshSnapshot(L.act(command, rec.data(), uint32_t(rec.size())));
}
}  // namespace

uint32_t DiskLayer::opUpdateMbr() {
  std::vector<uint8_t> rec(q::kDiskParametersSize, 0);
  q::put(rec, q::diskparams::disk_id, sel.current_disk);
  return diskRecordOperation(*this, q::kRewriteMbr, rec);
}

uint32_t DiskLayer::opDynamicToBasic(int32_t primaries) {
  std::vector<uint8_t> rec(q::kDiskModeRecordSize, 0);
  q::put(rec, q::diskmode::disk_id, sel.current_disk);
  // A count outside 1 to 4 becomes 4: 0 and 7 both send 4, while 3 is sent as it is.
  q::put(rec, q::diskmode::primaries, uint8_t(primaries >= 1 && primaries <= 4 ? primaries : 4));
  return diskRecordOperation(*this, q::kDynamicToBasic, rec);
}

// Each argument is an index into the disk's present primaries in snapshot order, and -1 leaves
// that slot empty. With primaries 11 and 12, the arguments 1, 0, -1, -1 give the order 12, 11, 0,
// 0.
uint32_t DiskLayer::opSetPrimarySlots(int32_t s0, int32_t s1, int32_t s2, int32_t s3) {
  const int32_t s[4] = {s0, s1, s2, s3};
  for (int i = 0; i < 4; ++i) {
    if (s[i] < -1 || s[i] > 3) return q::kInvalidArgument;
    for (int j = 0; j < i; ++j)
      if (s[i] != -1 && s[i] == s[j]) return q::kInvalidArgument;
  }
  // Opening the batch rebuilds the snapshot, so the disk is looked up only afterwards; an earlier
  // pointer would dangle.
  if (uint32_t st = batchBegin()) return st;
  std::vector<uint32_t> primaries;
  if (const SnapDisk* d = findDiskById(sel.current_disk))
    for (const auto& p : d->parts)
      if (p.isPrimary() && !p.isFree() && primaries.size() < 4) primaries.push_back(p.id());
  uint32_t order[4];
  for (int i = 0; i < 4; ++i) {
    if (s[i] == -1) order[i] = 0;
    else if (size_t(s[i]) < primaries.size()) order[i] = primaries[size_t(s[i])];
    else return refreshSnapshot(q::kInvalidArgument);
  }
  std::vector<uint8_t> rec(q::kSlotRecordSize, 0);
  q::put(rec, q::slots::disk_id, sel.current_disk);
  uint32_t st = act(q::kReadSlots, rec.data(), q::kSlotRecordSize);
  if (st != 0) return refreshSnapshot(st);
  for (int i = 0; i < 4; ++i) {
    uint32_t id = q::get(rec, q::slots::ids, size_t(i));
    // No primary may be dropped by leaving it out: if the slots hold 11, 12 and 13 and the order
    // names only 11 and 12, the call is refused.
    if (id != 0 && std::find(order, order + 4, id) == order + 4) return refreshSnapshot(q::kInvalidArgument);
  }
  for (int i = 0; i < 4; ++i) q::put(rec, q::slots::ids, size_t(i), order[i]);
  return refreshSnapshot(act(q::kSetSlots, rec.data(), q::kSlotRecordSize));
}

// The disk signature is the 32-bit value at byte 440 of the master boot record; a change goes
// through a batch like every other change of a disk (the boot signature at 510 stays).
uint32_t DiskLayer::opDiskSignature(uint32_t disk, uint32_t* value, bool set) {
  if (disk == 0 || value == nullptr || !findDiskById(disk)) return q::kInvalidArgument;
  if (set)
    if (uint32_t st = batchBegin()) return st;
  std::array<uint8_t, 512> sector{};
  // The record carries a token for the buffer, so the sector has to stay alive until the release
  // below.
  uint32_t token = kit::TokenTable::Instance().Issue(sector.data(), q::kTokenSectorBuffer);
  if (token == 0) return set ? refreshSnapshot(q::kOutOfMemory) : q::kOutOfMemory;
  std::vector<uint8_t> rec(q::kSectorIoRecordSize, 0);
  q::put(rec, q::sectors::disk_id, disk);
  q::put(rec, q::sectors::first, 0);
  q::put(rec, q::sectors::count, 1);
  q::put(rec, q::sectors::buffer, token);
  uint32_t st = act(q::kReadSectors, rec.data(), q::kSectorIoRecordSize);
  if (st == 0 && !set) {
    *value = LoadLe32(sector.data() + kMbrSignatureAt);
  } else if (st == 0) {
    // The caller's value is set aside and replaced by the old signature, which is what the caller
    // keeps if the write fails. If the read fails, the value is not touched.
    uint32_t v = *value;
    *value = LoadLe32(sector.data() + kMbrSignatureAt);
    StoreLe32(sector.data() + kMbrSignatureAt, v);
    st = act(q::kWriteSectors, rec.data(), q::kSectorIoRecordSize);
    if (st == 0) *value = v;
  }
  kit::TokenTable::Instance().Release(token, q::kTokenSectorBuffer);
  return set ? refreshSnapshot(st) : st;
}

}  // namespace scripts
