// The optical drives of the configuration: the list the layer translates "orv:" drive numbers with.
#include <cstring>

#include "command_handlers.h"
#include "engine.h"

namespace quorl {
namespace optical {

uint32_t listOpticalDrives(Engine& e, Call& c) {
  // The size the record says it has must be one the caller gave.
  uint32_t room = get(c.record, optical::size);
  if (room < kOpticalListMinSize || room > c.size) return kInvalidArgument;
  const uint32_t n = uint32_t(std::min<size_t>(e.opticals.size(), 0xFF));
  c.line.num("drives", n);
  std::memset(at(c.record, optical::count), 0, room - optical::count.offset);
  put(c.record, optical::count, uint8_t(n));
  if (room < opticalListSize(n)) return kOutOfMemory;
  for (uint32_t i = 0; i < n; ++i) put(c.record, optical::drives, i, e.opticals[i].number);
  return kOk;
}

}  // namespace optical

}  // namespace quorl
