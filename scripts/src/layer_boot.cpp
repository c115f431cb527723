// Boot-configuration operations of the layer: boot.ini and BCD repairs, universal restore, the
// recovery environment, the boot manager and files added to an ISO image. The records the
// statements fill are copied and their locations resolved to final names before they are sent.
#include <cstring>

#include "layer.h"
#include "base/ByteOrder.h"
#include "base/TokenTable.h"

namespace scripts {

namespace q = quorl;
using Vexl::StoreLe32;

namespace {

constexpr uint32_t kNoFlag = ~0u;

// A location text of a record (offset and width of its field in quorl/records.def) and the fields
// that say when it lies on an engine volume.
struct TextField {
  uint32_t at, size;
  uint32_t flag = kNoFlag;     // byte set to 1 for a location on an engine volume
  uint32_t volume = kNoFlag;   // 32-bit id of that volume
  bool optional = false;       // an empty text is left as it is
};

namespace rs = q::restart;
const TextField kSourceField{rs::source_path.offset, rs::source_path.width, rs::source_on_volume.offset,
                             rs::source_volume.offset, true};
const TextField kDirField{rs::install_dir.offset, rs::install_dir.width, rs::dir_on_volume.offset, rs::dir_volume.offset};
const TextField kBmField{rs::bm_path.offset, rs::bm_path.width, kNoFlag, rs::bm_volume.offset};
const TextField kBootManagerField{q::bootmgr::path.offset, q::bootmgr::path.width};
static_assert(rs::source_on_volume.width == 1 && rs::dir_on_volume.width == 1);
static_assert(rs::source_volume.width == 4 && rs::dir_volume.width == 4 && rs::bm_volume.width == 4);

// Replaces the location text of a field by its final name. A name that does not fit the field
// would name another file: it fails like a location that does not resolve, and the text stays.
uint32_t resolveField(DiskLayer& L, std::vector<uint8_t>& rec, const TextField& f, uint32_t* volume_out = nullptr) {
  const char* p = reinterpret_cast<const char*>(rec.data() + f.at);
  std::string text(p, strnlen(p, f.size));
  // The source is optional (VOQ OPTIONS without a source part): nothing to resolve.
  if (text.empty() && f.optional) return q::kOk;
  std::unique_ptr<Location> loc;
  std::string name;
  if (uint32_t st = L.resolveLocation(text, loc, name)) return st;
  if (name.size() >= f.size) return q::kBadName;
  std::memset(rec.data() + f.at, 0, f.size);
  std::memcpy(rec.data() + f.at, name.data(), name.size());
  uint32_t volume = L.volumeOf(*loc);
  if (volume != 0) {
    if (f.flag != kNoFlag) rec[f.flag] = 1;
    if (f.volume != kNoFlag) StoreLe32(rec.data() + f.volume, volume);
  }
  if (volume_out) *volume_out = volume;
  return q::kOk;
}

// A recovery-environment step: the record's copy with the named fields resolved (one that does
// not resolve keeps its text), sent in a batch.
uint32_t recoveryStep(DiskLayer& L, const std::vector<uint8_t>* record, uint32_t command, bool source_too) {
  if (!record || record->size() != q::kRestartRecordSize) return q::kInvalidArgument;
  if (uint32_t st = L.batchBegin()) return st;
  std::vector<uint8_t> rec = *record;
  if (!source_too || resolveField(L, rec, kSourceField) == q::kOk) resolveField(L, rec, kDirField);
  return L.refreshSnapshot(L.act(command, rec.data(), q::kRestartRecordSize));
}

uint32_t diskParametersOperation(DiskLayer& L, uint32_t command, bool check) {
  if (check)
    if (uint32_t st = L.checkProtected(L.sel.current_disk, 0)) return st;
  if (uint32_t st = L.batchBegin()) return st;
  std::vector<uint8_t> rec(q::kDiskParametersSize, 0);
  q::put(rec, q::diskparams::disk_id, L.sel.current_disk);
  return L.refreshSnapshot(L.act(command, rec.data(), q::kDiskParametersSize));
}

}  // namespace

uint32_t DiskLayer::opFixBootIni() { return diskParametersOperation(*this, q::kFixBootIni, true); }

uint32_t DiskLayer::opFixBcd() { return diskParametersOperation(*this, q::kFixBcd, true); }

uint32_t DiskLayer::opFixUniversalRestore() {
  if (sel.current_partition != 0) {
    if (uint32_t st = checkProtected(0, sel.current_partition)) return st;
    if (uint32_t st = batchBegin()) return st;
    std::array<uint8_t, q::kPartitionDetailsSize> det{};
    if (!readDetails(sel.current_partition, det)) return refreshSnapshot(q::kNoSuchObject);
    return refreshSnapshot(act(q::kUniversalRestore, det.data(), q::kPartitionDetailsSize));
  }
  if (sel.current_disk != 0) return diskParametersOperation(*this, q::kUniversalRestore, true);
  return q::kInvalidArgument;
}

uint32_t DiskLayer::opInstallRecoveryPart1(const std::vector<uint8_t>* record) {
  return recoveryStep(*this, record, q::kRecovery1, true);
}

uint32_t DiskLayer::opInstallRecoveryPart2(const std::vector<uint8_t>* record) {
  return recoveryStep(*this, record, q::kRecovery2, false);
}

uint32_t DiskLayer::opUninstallRecovery(const std::vector<uint8_t>* record) {
  return recoveryStep(*this, record, q::kRecovery3, false);
}

uint32_t DiskLayer::opInstallBootManager(const std::vector<uint8_t>* restart, const std::vector<uint8_t>* manager,
                                         int32_t disk_number) {
  bool with_restart = restart && restart->size() == q::kRestartRecordSize;
  bool with_manager = manager && manager->size() == q::bootmgr::kSize;
  if (!with_restart && !with_manager) return q::kInvalidArgument;
  if (uint32_t st = batchBegin()) return st;
  if (with_restart) {
    std::vector<uint8_t> rec = *restart;
    uint32_t st = resolveField(*this, rec, kDirField);
    if (st == q::kOk) st = resolveField(*this, rec, kSourceField);
    if (st == q::kOk) st = resolveField(*this, rec, kBmField);
    if (st == q::kOk) st = act(q::kInstallRecovery, rec.data(), q::kRestartRecordSize);
    return refreshSnapshot(st);
  }
  std::vector<uint8_t> rec = *manager;
  q::put(rec, q::bootmgr::disk_id, disk_number == -1 ? sel.current_disk : findDiskByNumber(disk_number));
  uint32_t volume = 0;
  uint32_t st = resolveField(*this, rec, kBootManagerField, &volume);
  if (st == q::kOk) {
    if (volume != 0) q::put(rec, q::bootmgr::volume, volume);
    q::put(rec, q::bootmgr::partition, sel.current_partition);
    q::put(rec, q::bootmgr::resolved, 1);
    st = act(q::kInstallBootManager, rec.data(), q::bootmgr::kSize);
  }
  return refreshSnapshot(st);
}

uint32_t DiskLayer::opUninstallBootManager() {
  if (uint32_t st = batchBegin()) return st;
  std::vector<uint8_t> rec(q::bootmgr::kSize, 0);
  q::put(rec, q::bootmgr::disk_id, sel.current_disk);
  return refreshSnapshot(act(q::kUninstallBootManager, rec.data(), q::bootmgr::kSize));
}

uint32_t DiskLayer::opAddFileToIso(const std::string* a, const std::string* b, const std::string* c) {
  if (!a || !b || !c) return q::kInvalidArgument;
  // Resolved in the order a, c, b; a location that does not resolve is passed as written.
  std::string names[3] = {*a, *b, *c};
  for (int i : {0, 2, 1}) {
    std::unique_ptr<Location> loc;
    std::string name;
    if (resolveLocation(names[i], loc, name) == q::kOk) names[i] = std::move(name);
  }
  auto& tokens = kit::TokenTable::Instance();
  uint32_t ids[3] = {};
  uint32_t size = 15, st = q::kOk;
  for (const auto& n : names) size += uint32_t(n.size());
  std::vector<uint8_t> rec(size, 0);
  for (int i = 0; i < 3; ++i) {
    ids[i] = tokens.Issue(names[i].data(), q::kTokenIsoName);
    if (ids[i] == 0) st = q::kOutOfMemory;
    q::put(rec, q::isoadd::names, size_t(i), ids[i]);
  }
  if (st == q::kOk) st = act(q::kIsoAdd, rec.data(), size);
  for (uint32_t id : ids)
    if (id != 0) tokens.Release(id, q::kTokenIsoName);
  return st;
}

}  // namespace scripts
