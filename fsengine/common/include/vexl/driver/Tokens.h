// Token kinds of the engine in the process-wide kit::TokenTable (base/TokenTable.h).
//
// Records and host interfaces that carried a 32-bit pointer in the original design carry a token of
// one of these kinds instead. Kinds 0x0100 .. 0x01FF belong to the engine.
#pragma once

#include <cstdint>

#include "vexl/Host.h"
#include "base/TokenTable.h"

namespace Vexl {

inline constexpr kit::TokenTable::Kind kTokenFileHandle = 0x0101;  // VexlVolume open-file handle
inline constexpr kit::TokenTable::Kind kTokenFindHandle = 0x0102;  // VexlVolume find handle
inline constexpr kit::TokenTable::Kind kTokenNode = 0x0103;        // FsNode (control-code handles)
inline constexpr kit::TokenTable::Kind kTokenProgress = 0x0104;    // ProgressSink in control-code records
inline constexpr kit::TokenTable::Kind kTokenFill = 0x0105;        // FillRoutine* in control-code records
inline constexpr kit::TokenTable::Kind kTokenCancelWord = 0x0106;  // volatile std::uint32_t: nonzero cancels

// The fill routine of the wiping control codes: fills count bytes of buffer. A record carries a token
// of kind kTokenFill naming a FillRoutine variable that holds it.
using FillRoutine = void (*)(void* buffer, std::uint32_t count);

// A token field of a control-code record: 0 names nothing; any other value must name a live object of
// the kind, else the field is refused (false).
template <class T>
inline bool TokenField(std::uint32_t token, kit::TokenTable::Kind kind, T** out) noexcept {
    *out = token == 0 ? nullptr : kit::TokenTable::Instance().LookupAs<T>(token, kind);
    return token == 0 || *out != nullptr;
}
inline bool SinkField(std::uint32_t token, ProgressSink** sink) noexcept {
    return TokenField(token, kTokenProgress, sink);
}
// The routine a fill token names (a token naming no routine is refused).
inline bool FillField(std::uint32_t token, FillRoutine* fill) noexcept {
    FillRoutine* routine = nullptr;
    *fill = nullptr;
    if (!TokenField(token, kTokenFill, &routine)) return false;
    if (routine == nullptr) return true;
    *fill = *routine;
    return *fill != nullptr;
}

}  // namespace Vexl
