// Commands about the engine's dialogue with its caller (whether it asks before its steps) and the
// boot configuration: the boot manager, the recovery environment and files added to ISO images.
// What the boot commands would write has no stand-in on image disks: they check, journal and refuse.
#include <cstring>

#include "command_handlers.h"
#include "engine.h"
#include "base/TokenTable.h"

namespace quorl {
namespace {

bool knownHandle(Engine& e, uint32_t handle) { return handle == 0 || e.view(handle) != nullptr; }

}  // namespace

namespace system {

// 1 asks, 2 does not; other values keep the mode.
uint32_t confirmMode(Engine& e, Call& c) {
  uint32_t mode = get(c.record, confirm::mode);
  c.line.num("mode", mode);
  if (mode == 1 || mode == 2) e.confirm = mode == 1;
  return kOk;
}

uint32_t recoveryStep(Engine& e, Call& c) {
  if (!knownHandle(e, c.handle)) return kNoSuchObject;
  c.line.num("os", get(c.record, restart::os))
      .text("source", text(c.record, restart::source_path))
      .num("source_volume", get(c.record, restart::source_on_volume) ? get(c.record, restart::source_volume) : 0)
      .text("dir", text(c.record, restart::install_dir))
      .num("dir_volume", get(c.record, restart::dir_on_volume) ? get(c.record, restart::dir_volume) : 0)
      .text("bm", text(c.record, restart::bm_path))
      .num("bm_volume", get(c.record, restart::bm_volume))
      .num("menu", get(c.record, restart::menu_given));
  return recordedOnly(c);
}

uint32_t bootManager(Engine& e, Call& c) {
  if (!knownHandle(e, c.handle)) return kNoSuchObject;
  uint32_t disk = get(c.record, bootmgr::disk_id);
  if (!e.findDisk(*e.view(c.handle), disk)) return kNoSuchObject;
  c.line.num("disk", disk);
  if (c.command == kInstallBootManager)
    c.line.text("bm", text(c.record, bootmgr::path))
        .num("bm_volume", get(c.record, bootmgr::volume))
        .num("partition", get(c.record, bootmgr::partition))
        .num("menu", get(c.record, bootmgr::menu_given))
        .num("flags", get(c.record, bootmgr::flags));
  return recordedOnly(c);
}

// Adding to an ISO image needs no batch: it names three host files.
uint32_t isoAdd(Engine&, Call& c) {
  static const char* const keys[isoadd::kCount] = {"first", "second", "third"};
  for (uint32_t i = 0; i < isoadd::kCount; ++i) {
    auto* name = kit::TokenTable::Instance().LookupAs<const char>(get(c.record, isoadd::names, i),
                                                                 kTokenIsoName);
    if (!name) return kInvalidArgument;
    c.line.text(keys[i], name);
  }
  return kOk;
}

}  // namespace system

}  // namespace quorl
