// The layer's archive operations (stores, restores, sets, file lists, checks) and archive queries.
#include "layer_archives.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "layer.h"
#include "base/TokenTable.h"

namespace scripts {

namespace q = quorl;

namespace {

// A password the engine's 16-byte field cannot hold is refused rather than silently cut.
bool passwordFits(DiskLayer& L, const std::string& password) {
  // A password of exactly the field's width passes and leaves no terminating zero; one byte more
  // is refused. Code that copies a password by its full length relies on this check having run
  // first.
  if (password.size() <= q::kArchivePasswordSize) return true;
  if (L.ctx) L.ctx->print(kStderr, "The archive password is longer than %u bytes and is refused.\n",
                          unsigned(q::kArchivePasswordSize));
  return false;
}

// Opens the archive at a location with a password: its handle at out.
uint32_t openHandle(DiskLayer& L, const std::string& location, const std::string& password, uint32_t& out) {
  // Must come before the record is filled, because the password copy below takes the full length
  // with no cap of its own.
  if (!passwordFits(L, password)) return q::kInvalidArgument;
  std::unique_ptr<Location> loc;
  std::string name;
  uint32_t st = L.resolveLocation(location, loc, name);
  if (st != 0) return st;
  // The record grows with the name and starts zeroed, so a field that isn't set below, such as the
  // volume of an archive on the host, reaches the engine as 0.
  std::vector<uint8_t> r(q::kArchiveOpenFixed + name.size(), 0);
  q::put(r, q::arcopen::size, uint32_t(r.size()));
  std::memcpy(q::at(r, q::arcopen::password), password.data(), password.size());
  if (loc->vexl) q::put(r, q::arcopen::volume, L.findByTag(uint32_t(loc->tag)));
  if (loc->orv) q::put(r, q::arcopen::optical, 1), q::put(r, q::arcopen::optical_drive, uint32_t(loc->orv_drive));
  std::memcpy(q::at(r, q::arcopen::name), name.data(), name.size());
  st = L.act(q::kOpenArchive, r.data(), uint32_t(r.size()));
  // The handle is read whatever the engine answered, so callers must look at the status before
  // using it.
  out = q::get(r, q::arcopen::handle);
  std::fill(r.begin(), r.end(), 0);  // the password leaves no copy behind
  return st;
}

// Hands out the context's live archive state by reference, or a shared default object when there
// is none, so callers need no null check. A change made through the reference outlasts the call,
// as with the start that opRestorePartition resets.
ArchiveState& state(DiskLayer& L) {
  static ArchiveState none;
  return L.ctx && L.ctx->archive ? *L.ctx->archive : none;
}

// A text list for the engine: each text and its zero byte, an empty text at the end.
std::string zeroList(const std::vector<std::string>& texts) {
  // {"a", "b"} becomes a, 0, b, 0, 0, which is five bytes. An empty list gives an empty string
  // rather than a lone zero, and storeOne uses that to send no exclude text.
  std::string s;
  for (const auto& t : texts) s += t + '\0';
  if (!s.empty()) s += '\0';
  return s;
}

// Command 318: the source-archive record (the base's handle, password and location) and the store
// record of the rearranged archive, each through a token.
uint32_t sendRearrange(DiskLayer& L, const std::vector<uint8_t>& store, const StoreArguments& a, uint32_t base_handle) {
  namespace f = q::rearrange;
  std::vector<uint8_t> src(f::kSourceFixed + a.base_location.size(), 0);
  // This size is one less than the buffer, while the token text below carries the buffer's full
  // length.
  q::put(src, f::source_size, uint32_t(src.size() - 1));
  q::put(src, f::source_base, base_handle);
  std::memcpy(q::at(src, f::source_password), a.base_password.data(), std::min<size_t>(a.base_password.size(), f::source_password.width));
  std::memcpy(q::at(src, f::source_location), a.base_location.data(), a.base_location.size());
  // Both texts are raw pointers into the vectors, so neither vector may be resized while its token
  // is in use.
  q::TokenText texts[2] = {{reinterpret_cast<const char*>(src.data()), uint32_t(src.size())},
                           {reinterpret_cast<const char*>(store.data()), uint32_t(store.size())}};
  auto& tokens = kit::TokenTable::Instance();
  std::array<uint8_t, q::kRearrangeRecordSize> r{};
  q::put(r, f::source, tokens.Issue(&texts[0], q::kTokenRecord));
  q::put(r, f::store_record, tokens.Issue(&texts[1], q::kTokenRecord));
  // The engine gets only the two tokens in the outer record; the real data is reached through
  // them.
  uint32_t st = L.act(q::kRearrangeArchive, r.data(), uint32_t(r.size()));
  tokens.Release(q::get(r, f::source), q::kTokenRecord);
  tokens.Release(q::get(r, f::store_record), q::kTokenRecord);
  // Only the base's password is wiped here. The store record holds the archive's own password, and
  // storeOne clears that after this returns.
  std::fill_n(q::at(src, f::source_password), f::source_password.width, 0);
  return st;
}

// Fills and sends one store record for an object (a disk, a partition; 0 for a rearrange).
uint32_t storeOne(DiskLayer& L, uint32_t object, const std::string& name, bool on_engine_volume, uint32_t volume,
                  uint8_t bits17, const StoreArguments& a, uint32_t base_handle, uint32_t command, int32_t optical = -1) {
  // Options come from two places: the script's lasting store state (label, password, masks, level)
  // and the arguments of this one store. The command decides whether the record stores, estimates
  // or rearranges.
  ArchiveState& s = state(L);
  const std::string& label = s.store.label;
  // Room for the fixed part, the name and a full second copy of the label at the very end.
  std::vector<uint8_t> r(q::kStoreRecordFixed + label.size() + name.size(), 0);
  namespace f = q::store;
  q::put(r, f::size, uint32_t(r.size()));
  q::put(r, f::object, object);
  if (on_engine_volume) q::put(r, f::volume, volume);
  q::put(r, f::base, base_handle);
  q::put(r, f::bits, s.store.cas ? f::kCas : 0);
  // The caller's bits, such as those for the MBR or track, are merged with the script's options,
  // so neither overwrites the other.
  q::put(r, f::bits17, uint8_t(bits17 | (s.store.auto_names ? f::kAutoNames : 0) | (optical >= 0 ? f::kOptical : 0)));
  // Drive 0 is a valid optical drive, which is why "none" is -1 and the test is for zero or more.
  if (optical >= 0) q::put(r, f::optical_drive, uint32_t(optical));
  *q::at(r, f::bits18) = uint8_t((a.increment ? f::kIncremental : 0) | (command == q::kEstimateStore ? f::kEstimateOnly : 0) |
                          (s.store.no_signature ? f::kNoSignature : 0) | (s.store.no_temp_files ? f::kNoTempFiles : 0));
  q::put(r, f::bits20, uint8_t((a.use_vss ? f::kVss : 0) | (s.store.hdd_raw_process ? f::kRawProcess : 0)));
  q::put(r, f::level, uint32_t(s.store.cmp));
  q::put(r, f::mfs, uint32_t(s.store.mfs) * 2);
  // The length was already checked by beginStore or opRearrangeArchive, so for those callers the
  // cap never cuts the password.
  std::memcpy(q::at(r, f::password), s.archive_password.data(), std::min<size_t>(s.archive_password.size(), 16));
  // The fixed field takes at most kLabelMax bytes of the label; the whole label follows at the end
  // of the record.
  std::memcpy(q::at(r, f::label), label.data(), std::min<size_t>(label.size(), f::kLabelMax));
  int32_t hot = a.hot_backup;
  // -1 means the script gave no choice, so the stored setting decides; any other value is sent as
  // it is.
  if (hot == -1) hot = L.settingByte(q::settings::kHotBackup) & q::settings::kHotBackupMask;
  q::put(r, f::hot_backup, uint32_t(hot));
  char temp = a.temp_drive;
  // With no drive given, the letter is built from the upper bits of a settings byte: 0 gives C, 1
  // gives D. A letter from the script skips this and is only raised to upper case below.
  if (temp == 0) temp = char('C' + (L.settingByte(q::settings::kTempDrive) >> q::settings::kTempDriveShift));
  q::put(r, f::temp_drive, uint8_t(std::toupper(static_cast<unsigned char>(temp))));
  int32_t kind = a.estimate_kind;
  // Kind 4 is kept only in pass 3; in other passes of a context it is sent as kind 3.
  if (kind == 4 && L.ctx && L.ctx->pass_number != 3) kind = 3;
  q::put(r, f::estimate_kind, uint8_t(kind));
  std::string excl = zeroList(s.exclude_masks);
  q::TokenText text{excl.data(), uint32_t(excl.size())};
  uint32_t token = 0;
  // With no masks the token stays 0, which leaves the exclude fields zero and also tells the code
  // below that there is nothing to release.
  if (!excl.empty()) {
    token = kit::TokenTable::Instance().Issue(&text, q::kTokenText);
    q::put(r, f::exclude_length, uint32_t(excl.size()));
    q::put(r, f::exclude, token);
  }
  // Offset of the second label copy: with a 10-byte name and a 4-byte label it lies 10 bytes past
  // the fixed size.
  q::put(r, f::label_copy, uint32_t(r.size() - label.size()));
  std::memcpy(q::at(r, f::name), name.data(), name.size());
  std::memcpy(r.data() + r.size() - label.size(), label.data(), label.size());
  // A rearrange wraps this record in a token beside the source record; the other commands send it
  // directly.
  uint32_t st = command == q::kRearrangeArchive ? sendRearrange(L, r, a, base_handle)
                                                : L.act(command, r.data(), uint32_t(r.size()));
  if (token) kit::TokenTable::Instance().Release(token, q::kTokenText);
  // The engine writes its estimate back into the same record. The shift divides by 1024, so
  // 5242880 becomes 5120.
  if (st == 0 && command == q::kEstimateStore && a.estimate_kb) {
    *a.estimate_kb = uint32_t(q::get(r, f::estimate) >> 10);
  }
  std::fill_n(q::at(r, f::password), f::password.width, 0);
  // Only real, successful stores count. storeBatch and opMergeArchives open a batch only while
  // this is 0, so counting an estimate or a failure would make the next store skip its batch.
  if (st == 0 && command == q::kStore) ++L.archive_store_count;
  return st;
}

// Resolves the archive's location for a store: its name and where it lies.
uint32_t storeTarget(DiskLayer& L, const std::string& location, std::string& name, bool& on_volume, uint32_t& volume,
                     int32_t* optical = nullptr) {
  std::unique_ptr<Location> loc;
  uint32_t st = L.resolveLocation(location, loc, name);
  if (st != 0) return st;
  on_volume = loc->vexl;
  // The volume is looked up by tag at this moment and stays 0 for an archive that isn't on an
  // engine volume.
  volume = loc->vexl ? L.findByTag(uint32_t(loc->tag)) : 0;
  if (optical) *optical = loc->orv ? loc->orv_drive : -1;
  return 0;
}

// Without an increment this succeeds with handle 0, which storeOne writes as the base of a full
// store.
uint32_t baseHandle(DiskLayer& L, const StoreArguments& a, uint32_t& handle) {
  handle = 0;
  if (!a.increment) return 0;
  return openHandle(L, a.base_location, a.base_password, handle);
}

// Opens the batch of a store: only the first store before an APPLY, and never for an estimate.
uint32_t storeBatch(DiskLayer& L, const StoreArguments& a, bool& opened) {
  opened = false;
  if (L.archive_store_count != 0 || a.estimate_kind != 0) return 0;
  // Set before the batch is begun, so that finish refreshes the snapshot even when beginning it
  // fails.
  opened = true;
  return L.batchBegin();
}

// Only the call that opened the batch passes its status through refreshSnapshot; a later store or
// an estimate returns its own status untouched.
uint32_t finish(DiskLayer& L, bool batch, uint32_t st) { return batch ? L.refreshSnapshot(st) : st; }

// What every store does first: the password check, its batch, the archive's name and place, the base.
struct StoreStart {
  // Stays false when the password is refused, so finish then leaves the snapshot alone.
  bool batch = false;
  std::string name;
  bool on_volume = false;
  uint32_t volume = 0, base = 0;
  int32_t optical = -1;  // the drive of an archive on an optical drive
};

// Each step runs only if the one before succeeded, so on failure the later fields keep their
// defaults. The caller must still pass s.batch to finish, because the batch may already be open.
// The password is checked first so that a refusal opens nothing.
uint32_t beginStore(DiskLayer& L, const std::string& location, const StoreArguments& a, StoreStart& s) {
  if (!passwordFits(L, state(L).archive_password)) return q::kInvalidArgument;
  uint32_t st = storeBatch(L, a, s.batch);
  if (st == 0) st = storeTarget(L, location, s.name, s.on_volume, s.volume, &s.optical);
  if (st == 0) st = baseHandle(L, a, s.base);
  return st;
}

// Stores a single object from start to finish. Any estimate kind other than 0 turns the command
// into an estimate, and storeBatch opens no batch for it.
uint32_t storeObject(DiskLayer& L, uint32_t object, uint8_t bits17, const std::string& location,
                     const StoreArguments& a) {
  StoreStart s;
  uint32_t st = beginStore(L, location, a, s);
  if (st == 0)
    st = storeOne(L, object, s.name, s.on_volume, s.volume, bits17, a, s.base,
                  a.estimate_kind ? q::kEstimateStore : q::kStore, s.optical);
  return finish(L, s.batch, st);
}

// Assigns both option bytes outright, so bits a caller wants to add must be set after this call.
// The adaptive option is passed on only for a partition restore.
void fillRestoreBits(DiskLayer& L, uint8_t* r, bool partition) {
  const RestoreOptions& o = state(L).restore;
  q::put(r, q::restore::bits, uint8_t((o.rav ? q::restore::kRav : 0) | (o.cbs ? q::restore::kCbs : 0)));
  *q::at(r, q::restore::bits20) = uint8_t((o.autoresize ? q::restore::kWhole : 0) | (o.autoeject ? q::restore::kAutoEject : 0) |
                                   ((o.start_found ? 1 : 0) ? q::restore::kStartFound : 0) |
                                   (partition && o.adaptive ? q::restore::kAdaptive : 0));
}

// Asks twice: once with a bare record to learn the count, then with room for that many handles. An
// empty result with status 0 means the archive lists no parts, and callers then use the archive's
// own handle.
uint32_t partsOf(DiskLayer& L, uint32_t handle, std::vector<uint32_t>& parts) {
  parts.clear();
  std::vector<uint8_t> r(q::kArchivePartsAsk, 0);
  q::put(r, q::arcparts::size, q::kArchivePartsAsk);
  q::put(r, q::arcparts::one, 1);
  q::put(r, q::arcparts::handle, handle);
  uint32_t st = L.act(q::kArchiveParts, r.data(), q::kArchivePartsAsk);
  // Here kOutOfMemory is the useful answer: the list did not fit, but the count has been filled
  // in. Success means there is no list to fetch, and any other status is a real failure.
  if (st != q::kOutOfMemory) return st;
  uint32_t n = q::get(r, q::arcparts::count);
  // The count comes from the archive, so it is bounded before it sizes the buffer: 4096 is
  // accepted, 4097 is reported as damage.
  if (n > 4096) return q::kArchiveDamaged;
  r.assign(q::kArchivePartsAsk + q::arcparts::handles.width * size_t(n), 0);
  // The assign above cleared the whole record, so the header has to be written again for the
  // second request.
  q::put(r, q::arcparts::size, uint32_t(r.size()));
  q::put(r, q::arcparts::one, 1);
  q::put(r, q::arcparts::handle, handle);
  st = L.act(q::kArchiveParts, r.data(), uint32_t(r.size()));
  if (st != 0) return st;
  // Reads as many handles as the first answer promised, which is exactly what the buffer was sized
  // for.
  for (uint32_t i = 0; i < n; ++i) parts.push_back(q::get(r, q::arcparts::handles, i));
  return 0;
}

// The same record carries the handle in and the answer out, so whatever was in out before is lost.
// The command chooses which of the two source queries is made.
uint32_t sourceOf(DiskLayer& L, uint32_t handle, uint32_t command, ArchiveSource& out) {
  out.fill(0);
  q::put(out, q::arcsource::handle, handle);
  return L.act(command, out.data(), uint32_t(out.size()));
}

// The record keeps its sector count in a different field depending on its kind: kind 2 has its
// own, kinds 1 and 3 share one, and an unknown kind gives 0.
uint32_t sourceSectors(const ArchiveSource& s) {
  uint32_t kind = q::get(s, q::arcsource::kind);
  if (kind == 2) return q::get(s, q::arcsource::sectors2);
  if (kind == 1 || kind == 3) return q::get(s, q::arcsource::sectors1);
  return 0;
}

uint32_t restoreWith(DiskLayer& L, uint32_t target, uint32_t handle, uint8_t bits17, bool partition, uint32_t start,
                     uint32_t sectors, bool whole, uint32_t* new_id) {
  std::array<uint8_t, q::kRestoreRecordSize> r{};
  q::put(r, q::restore::size, q::kRestoreRecordSize);
  q::put(r, q::restore::target, target);
  q::put(r, q::restore::handle, handle);
  fillRestoreBits(L, r.data(), partition);
  q::put(r, q::restore::bits17, bits17);
  // Added after fillRestoreBits, which would otherwise overwrite it. The autoresize option may
  // have set the same bit already, so whole can only switch it on.
  if (whole) *q::at(r, q::restore::bits20) |= q::restore::kWhole;
  q::put(r, q::restore::start, start);
  q::put(r, q::restore::sectors, sectors);
  uint32_t st = L.act(q::kRestore, r.data(), q::kRestoreRecordSize);
  // The caller's id is left untouched when the restore fails.
  if (st == 0 && new_id) *new_id = q::get(r, q::restore::answer_id);
  return st;
}

}  // namespace

uint32_t opStoreDisk(DiskLayer& L, const std::string& location, const StoreArguments& a) {
  return storeObject(L, L.sel.current_disk, 0, location, a);
}

// Names one part of a set from the set's own name. For D:\bk\system.img and the first primary
// partition, at position 1 on BIOS disk 128, the result is D:\bk\syste0001.p00. The counters
// belong to the caller and must start at zero for each set.
uint32_t makeArchiveName(DiskLayer& L, std::string& out, const std::string& archive, uint32_t partition,
                         uint32_t counters[3]) {
  const SnapPartition* p = L.findPartitionById(partition);
  size_t position = 0;
  if (!p || !L.diskOfPartition(partition, &position)) return q::kNoSuchObject;
  size_t cut = archive.find_last_of("\\/");
  std::string folder = cut == std::string::npos ? std::string() : archive.substr(0, cut + 1);
  // At most five characters are kept; a shorter name isn't padded.
  std::string file = archive.substr(folder.size(), 5);
  size_t dot = file.find('.');
  // A dot within those five characters would start the extension too early, so everything from it
  // on becomes underscores: a.img gives a____.
  if (dot != std::string::npos) std::fill(file.begin() + long(dot), file.end(), '_');
  // Extended is tested first, and each kind has its own letter and its own running number.
  int kind = p->isExtended() ? 2 : p->isPrimary() ? 1 : 0;
  static const char kLetters[] = {'l', 'p', 'e'};
  // Each number is reduced to two digits, so the tail always has eight characters and fits the
  // buffer.
  char tail[32];
  std::snprintf(tail, sizeof tail, "%02u%02u.%c%02u", unsigned(p->bios() - 128) % 100u, unsigned(position) % 100u,
                kLetters[kind], counters[kind] % 100u);
  ++counters[kind];
  out = folder + file + tail;
  return 0;
}

// Stores each selected partition in turn, then writes the set that ties them together if there are
// several. All parts share the one base handle and the one batch from beginStore.
uint32_t opStorePartition(DiskLayer& L, const std::string& location, const StoreArguments& a) {
  StoreStart start;
  uint32_t st = beginStore(L, location, a, start);
  const std::string& name = start.name;
  std::vector<uint32_t> tags = L.sel.selected_partitions;
  // The set's own name comes first and the parts follow in the order they are stored, which is the
  // order the set record lists them in.
  std::vector<std::string> names{name};
  uint32_t counters[3] = {};
  // A set names its parts by host paths: a set on an engine volume or a disc cannot be kept.
  if (st == 0 && (start.on_volume || start.optical >= 0) && tags.size() > 1) st = q::kNotPossible;
  for (size_t i = 0; st == 0 && i < tags.size(); ++i) {
    uint32_t id = L.findByTag(tags[i]);
    if (id == 0) {
      st = q::kNoSuchObject;
      break;
    }
    std::string part = name;
    // A single partition goes straight to the name the script gave; only a set needs derived
    // names.
    if (tags.size() > 1) st = makeArchiveName(L, part, name, id, counters);
    if (st == 0)
      st = storeOne(L, id, part, start.on_volume, start.volume, 0, a, start.base,
                    a.estimate_kind ? q::kEstimateStore : q::kStore, start.optical);
    names.push_back(part);
  }
  // The set is written only once every part is stored, and never for an estimate, which leaves no
  // parts to refer to.
  if (st == 0 && tags.size() > 1 && a.estimate_kind == 0) {
    std::string list = zeroList({names.begin(), names.end()});
    const std::string& label = state(L).store.label;
    std::vector<uint8_t> r(q::kArchiveSetFixed + list.size(), 0);
    q::put(r, q::arcset::size, uint32_t(r.size()));
    // The count includes the set's own name, so three partitions give 4.
    q::put(r, q::arcset::count, uint32_t(names.size()));
    std::memcpy(q::at(r, q::arcset::label), label.data(), std::min<size_t>(label.size(), q::arcset::label.width));
    std::memcpy(q::at(r, q::arcset::names), list.data(), list.size());
    st = L.act(q::kArchiveSet, r.data(), uint32_t(r.size()));
  }
  return finish(L, start.batch, st);
}

uint32_t opStoreRestoreMbr(DiskLayer& L, int kind, int direction, const std::string& location,
                           const StoreArguments& a) {
  // Kind 1 selects the MBR and any other kind the track. The same bits serve the store and the
  // restore record.
  uint8_t bits = kind == 1 ? q::store::kMbr : q::store::kTrack;
  if (direction == 1) return storeObject(L, L.sel.current_disk, bits, location, a);
  // Checked before the batch begins, so a protected disk returns at once with nothing to refresh.
  uint32_t st = L.checkProtected(L.sel.current_disk, 0);
  if (st == 0) st = L.batchBegin();
  else return st;
  uint32_t handle = 0;
  if (st == 0) st = openHandle(L, location, state(L).archive_password, handle);
  if (st == 0) st = restoreWith(L, L.sel.current_disk, handle, bits, false, 0, 0, false, nullptr);
  return L.refreshSnapshot(st);
}

uint32_t opRestoreDisk(DiskLayer& L, const std::string& location) {
  uint32_t st = 0;
  // A disk restore replaces every partition, so one protected partition is enough to refuse it;
  // the first failure stops further checks.
  if (const SnapDisk* d = L.findDiskById(L.sel.current_disk))
    for (const auto& p : d->parts)
      if (st == 0) st = L.checkProtected(L.sel.current_disk, p.id());
  if (st != 0) return st;
  st = L.batchBegin();
  uint32_t handle = 0;
  if (st == 0) st = openHandle(L, location, state(L).archive_password, handle);
  if (st == 0) st = restoreWith(L, L.sel.current_disk, handle, 0, false, 0, 0, false, nullptr);
  return L.refreshSnapshot(st);
}

uint32_t opRestoreComplex(DiskLayer& L, const std::string& location) {
  uint32_t st = L.batchBegin();
  uint32_t handle = 0;
  if (st == 0) st = openHandle(L, location, state(L).archive_password, handle);
  if (st == 0) {
    // The handle, cbs, rav and adaptive only: every part goes back where it came from.
    std::vector<uint32_t> parts;
    st = partsOf(L, handle, parts);
    // An archive without a part list is restored through its own handle. After a failure this is
    // harmless, since the loop below doesn't run.
    if (parts.empty()) parts.push_back(handle);
    for (size_t i = 0; st == 0 && i < parts.size(); ++i) st = restoreWith(L, 0, parts[i], 0, true, 0, 0, false, nullptr);
  }
  return L.refreshSnapshot(st);
}

// Restores the chosen parts one after another, beginning at the target and moving to a
// neighbouring entry after each. The target and the matching selection move together, and the
// snapshot is rebuilt between parts so that each step sees the new layout.
uint32_t opRestorePartition(DiskLayer& L, const std::vector<ImageSelection>& images, const std::string& location,
                            uint32_t target) {
  // The target must be the currently selected free space (mode 1) or partition (mode 2), and the
  // mode decides which selection follows it. A zero target is refused even if a selection is also
  // zero.
  int mode = target != 0 && target == L.sel.current_free_space ? 1 : target != 0 && target == L.sel.current_partition ? 2 : 0;
  if (mode == 0) return q::kInvalidArgument;
  uint32_t st = L.checkProtected(0, target);
  if (st != 0) return st;
  st = L.batchBegin();
  uint32_t handle = 0;
  if (st == 0) st = openHandle(L, location, state(L).archive_password, handle);
  std::vector<uint32_t> parts;
  if (st == 0) st = partsOf(L, handle, parts);
  if (st == 0 && parts.empty()) parts.push_back(handle);
  RestoreOptions& o = state(L).restore;
  // Steps the target to the entry before or after it and updates the selection for the mode. With
  // no such entry it fails and leaves both unchanged.
  auto moveOn = [&](bool back) -> uint32_t {
    uint32_t disk = L.sel.current_disk;
    uint32_t next = back ? L.findPartitionBefore(disk, target, 1) : L.findPartitionFrom(target, 1);
    if (next == 0) return q::kNoSuchObject;
    target = next;
    (mode == 1 ? L.sel.current_free_space : L.sel.current_partition) = target;
    return 0;
  };
  for (size_t i = 0; st == 0 && i < images.size(); ++i) {
    const ImageSelection& img = images[i];
    size_t first = 0, last = 0;
    // -1 takes all parts; other numbers count from 1, so image 2 is parts[1].
    if (img.number == -1) {
      first = 0, last = parts.size();
    } else if (img.number >= 1 && size_t(img.number) <= parts.size()) {
      first = size_t(img.number) - 1, last = first + 1;
    } else {
      // A number the archive doesn't have restores nothing but still uses up an entry, so later
      // images keep their places.
      st = moveOn(o.start != -1);
      continue;
    }
    for (size_t p = first; st == 0 && p < last; ++p) {
      std::array<uint8_t, q::kPartitionDetailsSize> det{};
      // Read anew for every part, since both the target and the layout change after each restore.
      if (!L.readDetails(target, det)) {
        st = q::kNoSuchObject;
        break;
      }
      ArchiveSource src;
      st = sourceOf(L, parts[p], q::kArchiveSource, src);
      if (st != 0) break;
      uint32_t start = 0, sectors = 0;
      bool whole = false;
      uint32_t t_start = q::get(det, q::details::start);
      uint32_t t_end = q::get(det, q::details::end);
      // Mode 2 fills the entry: with start -1 or -2, an entry from sector 2048 to 4095 gives 2048
      // sectors.
      if (img.resize_mode == 2) {
        whole = true;
        sectors = o.start == -1 || o.start == -2 ? t_end - t_start + 1 : t_end + 1;
      } else if (img.resize_mode == 3) {
        // The size is doubled into sectors. A start of -1 means 0, -2 places the part against the
        // end, and other values are used as given. With size 1000 and an end at 9999, -2 gives
        // 2000 sectors from 8000 to 9999.
        sectors = uint32_t(img.size) * 2;
        start = o.start == -1 ? 0 : o.start == -2 ? t_end + 1 - sectors : uint32_t(o.start);
      } else {
        // Without a resize the sector count stays 0, so placing the part against the end needs the
        // size recorded in the archive.
        start = o.start == -1 ? 0 : o.start == -2 ? t_end + 1 - sourceSectors(src) : uint32_t(o.start);
      }
      uint32_t id = 0;
      st = restoreWith(L, target, parts[p], 0, true, start, sectors, whole, &id);
      if (st != 0) break;
      // The rebuild keeps the old selections, so the restored partition can be selected only after
      // it.
      st = L.rebuildKeepingSelections();
      if (st != 0) break;
      L.sel.current_partition = id;
      // Moves on only if something is left to restore; otherwise a missing neighbour would turn a
      // finished restore into an error.
      if (p + 1 < last || i + 1 < images.size()) {
        // A given start fits only the first part, so later parts fall back to -1. The value -2 is
        // kept, and the parts then stack backwards from the end.
        if (o.start != -1 && o.start != -2) o.start = -1;
        // The next part goes into the entry beside the one just restored.
        target = id;
        st = moveOn(o.start == -2);
        if (st == 0 && mode == 2) L.sel.current_partition = target;
      }
    }
  }
  return L.refreshSnapshot(st);
}

uint32_t opRestorePartitionSimple(DiskLayer& L, const std::string& location, ArchiveSource* out) {
  uint32_t handle = 0;
  uint32_t st = openHandle(L, location, state(L).archive_password, handle);
  // Without out, success only shows that the archive opens with the current password.
  if (st != 0 || !out) return st;
  return sourceOf(L, handle, q::kArchiveSourceInfo, *out);
}

uint32_t opMergeArchives(DiskLayer& L, const std::vector<std::string>& names) {
  // Joins the batch of earlier stores if there are any, and only otherwise opens and later
  // finishes its own.
  bool batch = L.archive_store_count == 0;
  uint32_t st = batch ? L.batchBegin() : 0;
  std::vector<std::string> resolved;
  for (size_t i = 0; st == 0 && i < names.size(); ++i) {
    std::unique_ptr<Location> loc;
    std::string n;
    st = L.resolveLocation(names[i], loc, n);
    if (st == 0 && loc->vexl) st = q::kNotPossible;  // a set and its parts lie on the host
    if (st == 0) resolved.push_back(n);
  }
  ArchiveState& s = state(L);
  // Must come before the record is filled, because the password is copied there without a cap.
  if (st == 0 && !passwordFits(L, s.archive_password)) st = q::kInvalidArgument;
  // With fewer than two names there is nothing to join, and the call succeeds without asking the
  // engine.
  if (st == 0 && resolved.size() >= 2) {
    std::string list = zeroList(resolved);
    std::vector<uint8_t> r(q::kArchiveSetFixed + list.size(), 0);
    q::put(r, q::arcset::size, uint32_t(r.size()));
    q::put(r, q::arcset::count, uint32_t(resolved.size()));
    std::memcpy(q::at(r, q::arcset::password), s.archive_password.data(), s.archive_password.size());
    std::memcpy(q::at(r, q::arcset::label), s.store.label.data(), std::min<size_t>(s.store.label.size(), q::arcset::label.width));
    std::memcpy(q::at(r, q::arcset::names), list.data(), list.size());
    st = L.act(q::kArchiveSet, r.data(), uint32_t(r.size()));
    std::fill_n(q::at(r, q::arcset::password), q::arcset::password.width, 0);
  }
  return finish(L, batch, st);
}

uint32_t opStoreFiles(DiskLayer& L, const std::string& location, int direction) {
  uint32_t st = L.batchBegin();
  std::unique_ptr<Location> loc;
  std::string name;
  if (st == 0) st = L.resolveLocation(location, loc, name);
  if (st != 0) return L.refreshSnapshot(st);
  // A relative list name lies beside the script; a script given as text has no folder of its own,
  // so its names are taken from the current folder.
  if (!name.empty() && name[0] != '/' && L.ctx && L.ctx->options && !L.ctx->options->has_script_text) {
    // For a script at /jobs/a.txt the list files.txt becomes /jobs/files.txt. A script path
    // without a slash leaves the name relative to the current folder.
    const std::string& script = L.ctx->options->input_path;
    size_t cut = script.find_last_of('/');
    if (cut != std::string::npos) name = script.substr(0, cut + 1) + name;
  }
  FILE* f = std::fopen(name.c_str(), "rbe");
  if (!f) return L.refreshSnapshot(q::kBadName);
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // The error flag has to be read before the file is closed. A partly read list is refused,
  // because the engine would otherwise work from a shortened set of files.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return L.refreshSnapshot(q::kFileListUnreadable);
  // The script's EXCLUDE masks go to the engine as lines of the list it stores by.
  if (direction == 0)
    for (const auto& mask : state(L).exclude_masks)
      if (!mask.empty() && mask.find_first_of("\r\n") == std::string::npos) text += "\nEXCLUDE " + mask + "\n";
  // The length includes the closing zero byte. The text must not change from here on, since the
  // token text points into it.
  q::TokenText tt{text.c_str(), uint32_t(text.size() + 1)};
  uint32_t token = text.empty() ? 0 : kit::TokenTable::Instance().Issue(&tt, q::kTokenText);
  std::array<uint8_t, q::kFileListRecordSize> r{};
  q::put(r, q::filelist::text, token);
  q::put(r, q::filelist::auto_increment, direction == 0 && state(L).store.files_autoincrement ? 1 : 0);
  // Works in two steps: the engine turns the text into an object, then the store or restore
  // command gets only that object's four bytes. The text token can therefore be released in
  // between.
  st = L.act(q::kPrepareFileList, r.data(), q::kFileListRecordSize);
  if (token) kit::TokenTable::Instance().Release(token, q::kTokenText);
  if (st == 0) {
    uint8_t object[4];
    std::memcpy(object, q::at(r, q::filelist::object), 4);
    st = L.act(direction == 0 ? q::kStoreFileList : q::kRestoreFileList, object, 4);
  }
  return L.refreshSnapshot(st);
}

uint32_t opRearrangeArchive(DiskLayer& L, const std::string& location, const StoreArguments& a) {
  uint32_t st = L.batchBegin();
  std::string name;
  bool on_volume = false;
  uint32_t volume = 0, base = 0;
  if (st == 0) st = storeTarget(L, location, name, on_volume, volume);
  if (st == 0 && !passwordFits(L, state(L).archive_password)) st = q::kInvalidArgument;
  // The base is opened regardless of the increment flag, since it is the archive being rearranged.
  if (st == 0) st = openHandle(L, a.base_location, a.base_password, base);
  if (st == 0) st = storeOne(L, 0, name, on_volume, volume, 0, a, base, q::kRearrangeArchive);
  return L.refreshSnapshot(st);
}

// Opens no batch and refreshes nothing; a wrong password or location already shows up when the
// archive is opened.
uint32_t opCheckArchive(DiskLayer& L, const std::string& location) {
  uint32_t handle = 0;
  uint32_t st = openHandle(L, location, state(L).archive_password, handle);
  if (st != 0) return st;
  std::array<uint8_t, q::kRestoreRecordSize> r{};
  q::put(r, q::restore::handle, handle);
  return L.act(q::kCheckArchive, r.data(), q::kRestoreRecordSize);
}

uint32_t opUpdateArchiveDb(DiskLayer& L, const std::string& old_location, const std::string& new_location) {
  // Outside pass 3 this reports success without resolving either location.
  if (!L.ctx || L.ctx->pass_number != 3) return 0;
  uint32_t st = L.batchBegin();
  std::unique_ptr<Location> a, b;
  std::string from, to;
  if (st == 0) st = L.resolveLocation(old_location, a, from);
  if (st == 0) st = L.resolveLocation(new_location, b, to);
  if (st == 0) {
    std::array<uint8_t, q::kArchivePathPairSize> r{};
    // Copies at most one byte less than the field, so the zeroed record always leaves a closing
    // zero; a longer path is cut.
    std::memcpy(q::at(r, q::archpath::from), from.data(), std::min<size_t>(from.size(), q::archpath::from.width - 1));
    std::memcpy(q::at(r, q::archpath::to), to.data(), std::min<size_t>(to.size(), q::archpath::to.width - 1));
    st = L.act(q::kArchivePath, r.data(), uint32_t(r.size()));
  }
  return L.refreshSnapshot(st);
}

uint32_t opSettingsLoadSave(DiskLayer& L, int which) {
  // A buffer of the wrong size is replaced by zeros, while one of the right size is kept, so a
  // save sends what was loaded or changed before it.
  if (L.settings.size() != q::kSettingsSize) L.settings.assign(q::kSettingsSize, 0);
  return L.act(which == 0 ? q::kReadSettings : q::kStoreSettings, L.settings.data(), q::kSettingsSize);
}

// ------------------------------------------------------------------ queries

uint32_t archiveGetChildCount(DiskLayer& L, const std::string& location, const std::string& password) {
  uint32_t handle = 0;
  if (openHandle(L, location, password, handle) != 0) return 0;
  std::vector<uint8_t> r(q::kArchivePartsAsk, 0);
  q::put(r, q::arcparts::size, q::kArchivePartsAsk);
  q::put(r, q::arcparts::one, 1);
  q::put(r, q::arcparts::handle, handle);
  uint32_t st = L.act(q::kArchiveParts, r.data(), q::kArchivePartsAsk);
  // Only the count is wanted, so the "list did not fit" answer is as good as success. A result of
  // 0 can also mean that the archive didn't open.
  return st == 0 || st == q::kOutOfMemory ? q::get(r, q::arcparts::count) : 0;
}

uint32_t archiveGetSourceSize(DiskLayer& L, const std::string& location, const std::string& password) {
  uint32_t handle = 0;
  ArchiveSource s;
  if (openHandle(L, location, password, handle) != 0 || sourceOf(L, handle, q::kArchiveSourceInfo, s) != 0) return 0;
  // Halves the sector count: 2048 sectors give 1024, and an odd last sector is dropped.
  return sourceSectors(s) >> 1;
}

uint32_t archivePartInfo(DiskLayer& L, const std::string& location, const std::string& password, int32_t part,
                         ArchiveSource& out) {
  uint32_t handle = 0;
  uint32_t st = openHandle(L, location, password, handle);
  if (st != 0) return st;
  std::vector<uint32_t> parts;
  st = partsOf(L, handle, parts);
  if (st != 0) return st;
  // An archive without parts accepts only part 0; one with three parts accepts 1 to 3 and refuses
  // 0.
  if (parts.empty() ? part != 0 : (part < 1 || size_t(part) > parts.size())) return q::kInvalidArgument;
  return sourceOf(L, parts.empty() ? handle : parts[size_t(part) - 1], q::kArchiveSourceInfo, out);
}

uint32_t archivePartSourceSize(DiskLayer& L, const std::string& location, const std::string& password, int32_t part) {
  ArchiveSource s;
  // A failed lookup also gives 0, so callers can't tell it from an empty source.
  if (archivePartInfo(L, location, password, part, s) != 0) return 0;
  return sourceSectors(s) >> 1;
}

uint32_t archivePartIsKind2(DiskLayer& L, const std::string& location, const std::string& password, int32_t part) {
  ArchiveSource s;
  if (archivePartInfo(L, location, password, part, s) != 0) return 0;
  return q::get(s, q::arcsource::kind) == 2 ? 1 : 0;
}

uint32_t archivePartDiskNumber(DiskLayer& L, const std::string& location, const std::string& password, int32_t part) {
  ArchiveSource s;
  if (archivePartInfo(L, location, password, part, s) != 0) return 0;
  switch (q::get(s, q::arcsource::kind)) {
    // BIOS numbers start at 128 for the first hard disk, so 128 gives 0 and 129 gives 1. Kind 3
    // carries a plain disk number that needs no shift.
    case 1: return uint32_t(q::get(s, q::arcsource::bios1)) - 128;
    case 2: return uint32_t(q::get(s, q::arcsource::bios2)) - 128;
    case 3: return q::get(s, q::arcsource::disk_number3);
  }
  return 0;
}

uint32_t archivePartStart(DiskLayer& L, const std::string& location, const std::string& password, int32_t part) {
  ArchiveSource s;
  if (archivePartInfo(L, location, password, part, s) != 0) return 0;
  // Only kinds 1 and 2 have a start here; kind 3 gives 0, the same as a failed lookup.
  switch (q::get(s, q::arcsource::kind)) {
    case 1: return q::get(s, q::arcsource::start1);
    case 2: return q::get(s, q::arcsource::start2);
  }
  return 0;
}

}  // namespace scripts
