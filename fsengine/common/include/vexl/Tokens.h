// Token kinds of the engine in the process-wide kit::TokenTable (vexl/TokenTable.h).
//
// Records and host interfaces that carried a 32-bit pointer in the original design carry a token of
// one of these kinds instead. Kinds 0x0100 .. 0x01FF belong to the engine.
#pragma once

#include <cstdint>

#include "vexl/TokenTable.h"

namespace Vexl {

inline constexpr kit::TokenTable::Kind kTokenFileHandle = 0x0101;  // VexlVolume open-file handle
inline constexpr kit::TokenTable::Kind kTokenFindHandle = 0x0102;  // VexlVolume find handle
inline constexpr kit::TokenTable::Kind kTokenNode = 0x0103;        // FsNode (control-code handles)

}  // namespace Vexl
