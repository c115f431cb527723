// Statement actions that act on the machine rather than on one partition: restart and power-off,
// programs, confirmations, pauses, message boxes, an outside progress file, the recovery
// environment's and the boot manager's options and the boot-time run.
#include <algorithm>
#include <cstring>

#include "interp.h"
#include "layer.h"
#include "layer_system.h"

namespace scripts {

namespace q = quorl;

namespace {

constexpr size_t kBootManagerRecordSize = q::bootmgr::kSize;
namespace restart_rec = q::restart;
namespace bm_rec = q::bootmgr;
// Both records hold a menu block of this layout, which lets voqOptions and bmOptions copy it whole
// from one to the other.
constexpr size_t kMenuSize = restart_rec::menu.width;

// A text into `size` bytes from `at`, cut so that a terminating zero always fits.
void putText(std::vector<uint8_t>& rec, size_t at, size_t size, const std::string& text) {
  // Size must be at least 1, since 0 would wrap around here. With size 8, a text of ten characters
  // keeps seven and the zero. Clearing the whole field first removes the tail of a longer earlier
  // text.
  size_t n = std::min(text.size(), size - 1);
  std::memset(rec.data() + at, 0, size);
  std::memcpy(rec.data() + at, text.data(), n);
}
// The same into a text field of the table.
template <uint32_t O, uint32_t W>
void putText(std::vector<uint8_t>& rec, q::Field<O, W>, const std::string& text) {
  putText(rec, O, W, text);
}

// Builds a whole menu block at a place with room for kMenuSize bytes; options that were not given
// stay zero or take their MenuOptions default.
void fillMenu(uint8_t* block, const MenuOptions& m) {
  std::memset(block, 0, kMenuSize);
  // Time is kept at 18 ticks a second, so 5000 ms becomes 90. The product is taken in 64 bits
  // because in 32 it would overflow from about 238.6 million ms.
  uint32_t ticks = uint32_t(uint64_t(uint32_t(m.timeout_ms)) * 18 / 1000);
  q::put(block, q::menu::timeout, uint16_t(ticks));
  // A key below the marker fits the key byte as it is. From the marker upwards the byte holds the
  // marker itself and the modifiers field holds the distance: a value three above it stores the
  // marker and 3.
  if (m.key_value < q::menu::kKeyAbove254) {
    q::put(block, q::menu::key, uint8_t(m.key_value));
  } else {
    q::put(block, q::menu::key, q::menu::kKeyAbove254);
    q::put(block, q::menu::modifiers, uint16_t(m.key_value - q::menu::kKeyAbove254));
  }
  std::memcpy(q::at(block, q::menu::message), m.text.data(), std::min<size_t>(m.text.size(), q::menu::message.width));
}

}  // namespace

// Drops what was gathered for one statement. voqOptions and bmOptions take their copies first and
// then call this before testing for a skip, so a skipped statement leaves nothing behind for the
// next.
void Interp::clearStatementOptions() {
  sys.menu = MenuOptions{};
  sys.oldmbr = false;
  sys.voq_source_kind = 0;
  sys.voq_source_path.clear();
}

// Arguments pile up here until execProgram takes them all.
void Interp::appendArgument(const std::string& text) {
  if (skipState() != 0) return;
  sys.program_arguments.push_back(text);
}

// Passes other than 3 only trace the request. Forcing applies to a restart alone, never to a
// power-off.
void Interp::rebootComputer(bool shutdown) {
  if (skipState() != 0) return;
  trace(shutdown ? "* Shutdowning.\n" : "* Rebooting.\n");
  if (ctx.pass_number != 3) return;
  // The engine has to be ended before the machine goes down. Clearing the flag keeps it from being
  // ended here a second time.
  if (run_state.engine_running) {
    svc.layer->engineEnd();
    run_state.engine_running = false;
  }
  rebootOrShutdown(*this, shutdown ? 2 : 1, !shutdown && (ctx.options->flags & OPT_FORCE_REBOOT));
  // The run ends here whatever the request answered.
  endRunNow(*this, 0);
}

void Interp::execProgram(bool wait, const std::string& location) {
  std::vector<std::string> args;
  // Emptying the shared list comes before the early returns: otherwise arguments from a skipped
  // statement or an earlier pass would be handed to the next program as well.
  args.swap(sys.program_arguments);
  if (skipState() != 0) return;
  trace(wait ? "* Executing external program with block : \"%s\".\n"
             : "* Running external program without block: \"%s\".\n",
        location.c_str());
  if (!args.empty()) {
    trace("* With parameters: ");
    for (const auto& a : args) trace("\"%s\" ", output.shown(a).c_str());
    trace(".\n");
  }
  if (ctx.pass_number != 3) return;
  uint32_t st = runProgram(*this, location, wait, args);
  if (wait) recordResult(st, false);  // the program's exit code
}

// Takes effect in whatever pass reaches it. Only 1 means on; the interpreter stores the opposite
// sense in confirm_off, and the disk layer, when there is one, is told 1 for on and 2 for off.
void Interp::setConfirmation(int32_t on) {
  if (skipState() != 0) return;
  trace("* Turn on/off confirmation, here is: %s", on == 1 ? "\"ON\".\n" : "\"OFF\".\n");
  ctx.confirm_off = on != 1;
  if (disks) {
    uint8_t mode[q::kConfirmModeSize] = {};
    q::put(mode, q::confirm::mode, on == 1 ? 1 : 2);
    disks->act(q::kConfirmMode, mode, sizeof mode);
  }
}

void Interp::pauseStatement(int32_t seconds) {
  if (skipState() != 0) return;
  trace("* Pause.\n");
  if (ctx.pass_number == 3) pauseForKey(*this, seconds);
}

// Returns -1 when no box was shown, because the statement is skipped or the pass is not 3.
int32_t Interp::messageBox(const std::string& text, int32_t kind, const std::string* caption) {
  if (skipState() != 0) return -1;
  static const char* const traces[] = {"* Outputting Ok message.\n", "* Outputting Ok/Cancel message.\n",
                                       "* Outputting Yes/No message.\n"};
  // The range test guards the table lookup; a kind outside it goes untraced but is still passed on
  // to showMessageBox.
  if (kind >= 0 && kind <= 2) trace("%s", traces[kind]);
  if (ctx.pass_number != 3) return -1;
  return showMessageBox(*this, &text, kind, caption);
}

void Interp::followExternalProgress(const std::string& location) {
  if (skipState() != 0) return;
  trace("* Processing external progress from file. Filename is: \"%s\".\n", location.c_str());
  if (ctx.pass_number == 3) waitForProgressFile(*this, location);
}

// Rebuilds the recovery record from zeros, so nothing from an earlier VOQ OPTIONS survives. Path
// and menu options missing here are taken from the boot manager's record if bmOptions has already
// filled it.
void Interp::voqOptions(int32_t scenario, int32_t os, const std::string& install_dir) {
  MenuOptions m = sys.menu;
  int32_t source_kind = sys.voq_source_kind;
  std::string source_path = sys.voq_source_path;
  clearStatementOptions();
  if (skipState() != 0) return;
  trace("* Setup voq options.\n");
  if (ctx.pass_number != 3) return;
  namespace r = restart_rec;
  sys.restart_record.assign(q::kRestartRecordSize, 0);
  std::string bm_path = m.bm ? m.bm_path : std::string();
  // The statement's own path wins. The size test comes first because the boot manager's record may
  // still be empty, and a zero first byte means it holds no path.
  if (!m.bm && sys.boot_manager_record.size() == kBootManagerRecordSize && *q::at(sys.boot_manager_record, bm_rec::path) != 0) {
    const char* p = reinterpret_cast<const char*>(q::at(sys.boot_manager_record, bm_rec::path));
    // The length is bounded by the field width, so a path without a terminating zero cannot be
    // read past its field.
    bm_path.assign(p, strnlen(p, bm_rec::path.width));
  }
  q::put(sys.restart_record, r::scenario, uint32_t(scenario));
  q::put(sys.restart_record, r::os, uint32_t(os));
  // With no source given, kind 1 is stored and the path field stays zero.
  q::put(sys.restart_record, r::source, uint32_t(source_kind ? source_kind : 1));
  // Each text is cut to its field: a longer one would run into the volume flags and ids after it.
  if (source_kind) putText(sys.restart_record, r::source_path, source_path);
  putText(sys.restart_record, r::install_dir, install_dir);
  if (!bm_path.empty()) putText(sys.restart_record, r::bm_path, bm_path);
  // One given option is enough to build the whole menu from this statement. The two menus are
  // never mixed field by field: a timeout given here leaves out a message set by BM OPTIONS.
  if (m.timeout || m.key || m.message) {
    q::put(sys.restart_record, r::menu_given, 1);
    fillMenu(q::at(sys.restart_record, r::menu), m);
  } else if (sys.boot_manager_record.size() == kBootManagerRecordSize &&
             q::get(sys.boot_manager_record, bm_rec::menu_given) != 0) {
    q::put(sys.restart_record, r::menu_given, 1);
    std::memcpy(q::at(sys.restart_record, r::menu), q::at(sys.boot_manager_record, bm_rec::menu), kMenuSize);
  }
}

// The counterpart of voqOptions: it fills the boot manager's record and passes its path and menu
// on to the recovery record. Through this the two statements can come in either order.
void Interp::bmOptions() {
  MenuOptions m = sys.menu;
  bool old = sys.oldmbr;
  clearStatementOptions();
  if (skipState() != 0) return;
  trace("* Setup bm options.\n");
  if (ctx.pass_number != 3) return;
  namespace r = restart_rec;
  sys.boot_manager_record.assign(kBootManagerRecordSize, 0);
  // The recovery record is a zeroed global until VOQ OPTIONS fills it.
  if (sys.restart_record.size() != q::kRestartRecordSize) sys.restart_record.assign(q::kRestartRecordSize, 0);
  bool recovery = parse.voq_options_given;
  if (m.bm) {
    putText(sys.boot_manager_record, bm_rec::path, m.bm_path);
    // Only a gap is filled, so a path that VOQ OPTIONS has set stays. The menu below follows the
    // same rule through menu_given.
    if (recovery && *q::at(sys.restart_record, r::bm_path) == 0) putText(sys.restart_record, r::bm_path, m.bm_path);
  }
  if (m.timeout || m.key || m.message) {
    q::put(sys.boot_manager_record, bm_rec::menu_given, 1);
    fillMenu(q::at(sys.boot_manager_record, bm_rec::menu), m);
    if (recovery && q::get(sys.restart_record, r::menu_given) == 0) {
      q::put(sys.restart_record, r::menu_given, 1);
      std::memcpy(q::at(sys.restart_record, r::menu), q::at(sys.boot_manager_record, bm_rec::menu), kMenuSize);
    }
  }
  if (old) {
    q::put(sys.boot_manager_record, bm_rec::flags,
           uint16_t(q::get(sys.boot_manager_record, bm_rec::flags) | bm_rec::kOldMbrFlags));
    q::put(sys.boot_manager_record, bm_rec::old_mbr, 1);
  }
}

void Interp::addFileToIso(const std::string& a, const std::string& b, const std::string& c) {
  if (!disks) return notImplemented("ADD2ISO");
  if (skipState() != 0) return;
  trace("* Add file to iso image.\n");
  if (ctx.pass_number == 3) recordResult(disks->opAddFileToIso(&a, &b, &c));
}

// The recovery record is a zeroed global until VOQ OPTIONS fills it.
static std::vector<uint8_t>& recoveryRecord(std::vector<uint8_t>& rec) {
  // A record of the right size is returned untouched, which keeps the values set by voqOptions.
  if (rec.size() != q::kRestartRecordSize) rec.assign(q::kRestartRecordSize, 0);
  return rec;
}

void Interp::installRecoveryEnv() {
  if (!disks) return notImplemented("VOQ INSTALL");
  if (skipState() != 0) return;
  trace("* Install voq.\n");
  if (ctx.pass_number != 3) return;
  auto& rec = recoveryRecord(sys.restart_record);
  uint32_t st = disks->opInstallRecoveryPart1(&rec);
  // The second part runs only after the first returns 0, so the recorded result is that of the
  // first part to fail.
  if (st == 0) st = disks->opInstallRecoveryPart2(&rec);
  recordResult(st);
}

void Interp::uninstallRecoveryEnv() {
  if (!disks) return notImplemented("VOQ UNINSTALL");
  if (skipState() != 0) return;
  trace("* Uninstall voq.\n");
  if (ctx.pass_number == 3) recordResult(disks->opUninstallRecovery(&recoveryRecord(sys.restart_record)));
}

// The boot manager is set up from one record or the other. With VOQ options it is the recovery
// record, with -1 as the disk; otherwise it is the boot manager's own record with the given disk
// number.
void Interp::installBootManager(int32_t disk_number) {
  if (!disks) return notImplemented("BM INSTALL");
  if (skipState() != 0) return;
  trace("* Install bm.\n");
  if (ctx.pass_number != 3) return;
  uint32_t st;
  if (parse.voq_options_given) {
    auto& rec = recoveryRecord(sys.restart_record);
    st = disks->opInstallBootManager(&rec, nullptr, -1);
    // Without the recovery environment in place the boot manager has nothing to start: install
    // it and try again (WinPE brings its own).
    if (st != 0 && q::get(rec, restart_rec::os) != q::restart::kOsWinPe) {
      // The status of the first attempt is overwritten here. If that was 5, part 1 gives 0 and
      // part 2 gives 7, then 7 is recorded and the boot manager is not tried again.
      st = disks->opInstallRecoveryPart1(&rec);
      if (st == 0) st = disks->opInstallRecoveryPart2(&rec);
      if (st == 0) st = disks->opInstallBootManager(&rec, nullptr, -1);
    }
  } else {
    // Without BM OPTIONS the layer still gets a full-sized record, all zeros.
    if (sys.boot_manager_record.size() != kBootManagerRecordSize) sys.boot_manager_record.assign(kBootManagerRecordSize, 0);
    st = disks->opInstallBootManager(nullptr, &sys.boot_manager_record, disk_number);
  }
  recordResult(st);
}

void Interp::uninstallBootManager() {
  if (!disks) return notImplemented("BM UNINSTALL");
  if (skipState() != 0) return;
  trace("* Uninstall bm.\n");
  if (ctx.pass_number == 3) recordResult(disks->opUninstallBootManager());
}

// This and the two corrections after it do not look at the pass number; only the skip state holds
// them back.
void Interp::fixBootIni() {
  if (!disks) return notImplemented("FIX_BOOTINI");
  if (skipState() != 0) return;
  trace("* Perform boot.ini correction *");
  recordResult(disks->opFixBootIni());
}

void Interp::fixBcd() {
  if (!disks) return notImplemented("FIX_BCD");
  if (skipState() != 0) return;
  trace("* Perform bcd correction *");
  recordResult(disks->opFixBcd());
}

void Interp::fixUniversalRestore() {
  if (!disks) return notImplemented("FIX_AR");
  if (skipState() != 0) return;
  trace("* Perform universal restore correction *");
  recordResult(disks->opFixUniversalRestore());
}

// A result of 0 can mean a skipped statement, a pass other than 3 or a failed read, and the
// failure is not recorded. A signature with its top bit set comes back negative: 0x80000000
// returns -2147483648, though the trace shows it unsigned.
int32_t Interp::getMbrSignature(uint32_t disk) {
  if (!disks) return layerValue("GETMBRSIGNATURE");
  if (skipState() != 0) return 0;
  uint32_t value = 0;
  if (ctx.pass_number == 3 && disks->opDiskSignature(disk, &value, false) != 0) value = 0;
  trace("* Getting signature of disk. Result is: ");
  trace("%lu(0x%lx).\n", (unsigned long)value, (unsigned long)value);
  return int32_t(value);
}

// Any mode other than 1 takes the request back, and program, script and reboot are then ignored.
void Interp::bootTimeDriver(int mode, const std::string* program, const std::string* script, bool reboot) {
  if (skipState() != 0) return;
  trace(mode == 1 ? "* Install moravex driver.\n" : "* Uninstall moravex driver.\n");
  if (ctx.pass_number != 3) return;
  if (mode == 1) requestPreBootRun(*this, 1, program, script, reboot);
  else requestPreBootRun(*this, -1, nullptr, nullptr, false);
}

}  // namespace scripts
