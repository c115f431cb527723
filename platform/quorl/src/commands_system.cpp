// Commands about the engine's dialogue with its caller (whether it asks before its steps) and the
// boot configuration: the boot manager, the recovery environment and files added to ISO images.
// What the boot commands would write has no stand-in on image disks: they check, journal and refuse.
#include <cstring>

#include "engine.h"
#include "base/ByteOrder.h"
#include "base/TokenTable.h"

namespace quorl {
namespace {

using Vexl::LoadLe32;

// 1 asks, 2 does not; other values keep the mode.
uint32_t confirmMode(Engine& e, Call& c) {
  uint32_t mode = LoadLe32(c.record);
  c.line.num("mode", mode);
  if (mode == 1 || mode == 2) e.confirm = mode == 1;
  return kOk;
}

// A text field of a record, up to its terminator or the field's end.
std::string field(const Call& c, uint32_t at, uint32_t end) {
  const char* p = reinterpret_cast<const char*>(c.record + at);
  return std::string(p, strnlen(p, end - at));
}

bool knownHandle(Engine& e, uint32_t handle) { return handle == 0 || e.view(handle) != nullptr; }

uint32_t recoveryStep(Engine& e, Call& c) {
  if (!knownHandle(e, c.handle)) return kNoSuchObject;
  c.line.num("os", LoadLe32(c.record + restart::kOs))
      .text("source", field(c, restart::kSourcePath, restart::kDirOnVolume))
      .num("source_volume", c.record[restart::kSourceOnVolume] ? LoadLe32(c.record + restart::kSourceVolume) : 0)
      .text("dir", field(c, restart::kInstallDir, restart::kBmVolume))
      .num("dir_volume", c.record[restart::kDirOnVolume] ? LoadLe32(c.record + restart::kDirVolume) : 0)
      .text("bm", field(c, restart::kBmPath, restart::kMenuGiven))
      .num("bm_volume", LoadLe32(c.record + restart::kBmVolume))
      .num("menu", LoadLe32(c.record + restart::kMenuGiven));
  return recordedOnly(c);
}

uint32_t bootManager(Engine& e, Call& c) {
  if (!knownHandle(e, c.handle)) return kNoSuchObject;
  uint32_t disk = LoadLe32(c.record + bootmgr::kDiskId);
  if (!e.findDisk(*e.view(c.handle), disk)) return kNoSuchObject;
  c.line.num("disk", disk);
  if (c.command == kInstallBootManager)
    c.line.text("bm", field(c, bootmgr::kPath, bootmgr::kPathEnd))
        .num("bm_volume", LoadLe32(c.record + bootmgr::kVolume))
        .num("partition", LoadLe32(c.record + bootmgr::kPartition))
        .num("menu", LoadLe32(c.record + bootmgr::kMenuGiven))
        .num("flags", Vexl::LoadLe16(c.record + bootmgr::kFlags));
  return recordedOnly(c);
}

// Adding to an ISO image needs no batch: it names three host files.
uint32_t isoAdd(Engine&, Call& c) {
  static const char* const keys[isoadd::kCount] = {"first", "second", "third"};
  for (uint32_t i = 0; i < isoadd::kCount; ++i) {
    auto* name = kit::TokenTable::Instance().LookupAs<const char>(LoadLe32(c.record + isoadd::kNames + 4 * i),
                                                                 kTokenIsoName);
    if (!name) return kInvalidArgument;
    c.line.text(keys[i], name);
  }
  return kOk;
}

}  // namespace

void addSystemCommands(Engine& e) {
  e.add(kConfirmMode, {"confirmation mode", 4, confirmMode});
  e.add(kRecovery1, {"install recovery environment, first step", kRestartRecordSize, recoveryStep});
  e.add(kRecovery2, {"install recovery environment, second step", kRestartRecordSize, recoveryStep});
  e.add(kRecovery3, {"uninstall recovery environment", kRestartRecordSize, recoveryStep});
  e.add(kInstallRecovery, {"install boot manager with recovery environment", kRestartRecordSize, recoveryStep});
  e.add(kInstallBootManager, {"install boot manager", bootmgr::kSize, bootManager});
  e.add(kUninstallBootManager, {"uninstall boot manager", bootmgr::kSize, bootManager});
  e.add(kIsoAdd, {"add file to ISO image", isoadd::kMinSize, isoAdd});
}

}  // namespace quorl
