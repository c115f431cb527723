// Statement actions of the SETTINGS block: the engine's settings record is loaded, changed field
// by field and stored back; HOTBACKUP, COMPRESSIONLEVEL and FILENAMES_ENCODING also set
// interpreter state.
#include <cstring>

#include "interp.h"
#include "layer.h"
#include "layer_archives.h"
#include "lexmod/lexmod.h"
#include "semantic_archives.h"

namespace scripts {

namespace {

// Hands out the settings bytes, or null when there is no disk layer. A buffer of the wrong size is
// replaced by zeros, so the setters below can index it, but whatever it held is lost.
std::vector<uint8_t>* record(Interp& I) {
  if (!I.disks) return nullptr;
  auto& s = I.disks->settings;
  if (s.size() != quorl::kSettingsSize) s.assign(quorl::kSettingsSize, 0);
  return &s;
}

// Byte positions within the settings record. Three of these bytes are shared between values, so
// their setters mask in their own bits and keep the rest.
constexpr uint32_t kTempDriveByte = 36, kHotBackupByte = 37, kRawProcessByte = 38, kCompressionByte = 7;

}  // namespace

// The 0 asks for a load, where sem_save_settings passes 1. The setters change only the record in
// memory, so a script has to save after them for the changes to be stored.
void sem_load_settings(Interp& I) {
  if (!I.disks) return I.notImplemented("SETTINGS");
  if (I.skipState() != 0) return;
  I.trace("* Loading settings.\n");
  I.recordResult(opSettingsLoadSave(*I.disks, 0));
}

void sem_save_settings(Interp& I) {
  if (!I.disks) return;
  if (I.skipState() != 0) return;
  I.trace("* Saving settings.\n");
  I.recordResult(opSettingsLoadSave(*I.disks, 1));
}

// Width 2 stores the low byte first: 300 (0x012C) puts 0x2C at offset and 0x01 after it. Another
// width stores one byte. For a switch only 1 means on, so a value of 2 stores 0.
void sem_set_setting(Interp& I, const char* keyword, uint32_t offset, uint32_t width, int32_t value, bool is_switch) {
  auto* r = record(I);
  if (!r || I.skipState() != 0) return;
  uint32_t v = is_switch ? (value == 1 ? 1u : 0u) : uint32_t(value);
  (*r)[offset] = uint8_t(v);
  if (width == 2) (*r)[offset + 1] = uint8_t(v >> 8);
  // Shows what was stored, not what was passed: 300 in a one-byte field is traced as 44.
  uint32_t shown = width == 2 ? (v & 0xFFFF) : (v & 0xFF);
  if (I.ctx.verbose) I.trace(getMessage(1005), keyword, shown, shown);
}

void sem_set_compression_level(Interp& I, int32_t level) {
  auto* r = record(I);
  if (!r || I.skipState() != 0) return;
  if (level < 0 || level > 10) {
    if (I.ctx.verbose)
      I.trace("* Ignore COMPRESSIONLEVEL parameter, because it isn't within boundaries, value is %d(0x%x).\n", level,
              unsigned(level));
    return;
  }
  (*r)[kCompressionByte] = uint8_t(level);
  // The default and the current store take the same level as the record byte, so the three agree.
  // A level outside 0 to 10 has returned above and changes none of them.
  I.archive.default_compression = I.archive.store.cmp = level;
  if (I.ctx.verbose) I.trace(getMessage(1005), "COMPRESSIONLEVEL", unsigned(level), unsigned(level));
}

void sem_set_hdd_raw_process_setting(Interp& I, int32_t value) {
  auto* r = record(I);
  if (!r || I.skipState() != 0) return;
  uint8_t bit = value == 1 ? 1 : 0;
  (*r)[kRawProcessByte] = uint8_t(((*r)[kRawProcessByte] & ~1u) | bit);
  if (I.ctx.verbose) I.trace(getMessage(1005), "HDDRAWPROCESS", unsigned(bit), unsigned(bit));
}

// The terminating zero comes after at most capacity characters, so the field takes capacity + 1
// bytes: with capacity 4, "abcdef" stores "abcd" and a zero at offset + 4.
void sem_set_text_setting(Interp& I, const char* keyword, uint32_t offset, uint32_t capacity, const std::string& text) {
  auto* r = record(I);
  if (!r || I.skipState() != 0) return;
  size_t n = text.size() < capacity ? text.size() : capacity;
  std::memcpy(r->data() + offset, text.data(), n);
  (*r)[offset + n] = 0;
  if (I.ctx.verbose) I.trace("* Setting %s parameter in SETTINGS block to value \"%s\".\n", keyword, text.c_str());
}

void sem_set_hot_backup_setting(Interp& I, int32_t mode) {
  auto* r = record(I);
  if (!r || I.skipState() != 0) return;
  I.trace("* Setting HOTBACKUP parameter in SETTINGS block to value %d(0x%x).\n", mode, unsigned(mode));
  // The interpreter keeps the whole mode, while the record has room for its low three bits only.
  I.archive.default_hot_backup = I.archive.store.hot_backup = mode;
  (*r)[kHotBackupByte] = uint8_t(((*r)[kHotBackupByte] & ~7u) | (uint32_t(mode) & 7u));
}

void sem_set_temp_drive_setting(Interp& I, const std::string& text) {
  auto* r = record(I);
  if (!r || I.skipState() != 0) return;
  I.trace("* Setting TEMPDRIVE parameter in SETTINGS block to value \"%s\".\n", text.c_str());
  if (text.empty()) return;
  char c = text[0];
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return;
  // The drive counts from C, ASCII 67, in the upper five bits: D gives 1, stored as 8. A gives -2,
  // which wraps to 30. Lower case letters lie 32 higher, so the remainder makes them equal to
  // upper case.
  uint32_t v = uint32_t(int(c) - 67) % 32u;
  (*r)[kTempDriveByte] = uint8_t(((*r)[kTempDriveByte] & 7u) | (v << 3));
}

// Touches the interpreter's state only, not the settings record, so it works without a disk layer.
void sem_set_filenames_encoding(Interp& I, int utf8) {
  if (I.skipState() != 0) return;
  I.trace("* Setting FILENAMES_ENCODING parameter in SETTINGS block to value \"%s\".\n", utf8 ? "UTF8" : "MBCS");
  I.settings.utf8_file_names = utf8 == 1;
}

}  // namespace scripts
