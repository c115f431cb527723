// Commands about the engine's dialogue with its caller: whether it asks before its steps.
#include "engine.h"
#include "vexl/ByteOrder.h"

namespace quorl {
namespace {

// 1 asks, 2 does not; other values keep the mode.
uint32_t confirmMode(Engine& e, Call& c) {
  uint32_t mode = Vexl::LoadLe32(c.record);
  c.line.num("mode", mode);
  if (mode == 1 || mode == 2) e.confirm = mode == 1;
  return kOk;
}

}  // namespace

void addSystemCommands(Engine& e) { e.add(kConfirmMode, {"confirmation mode", 4, confirmMode}); }

}  // namespace quorl
