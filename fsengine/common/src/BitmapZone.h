// The reserved zone that both bitmap forms hold: what is left of it when the bitmap changes size.
#pragma once

#include <cstdint>

// A zone starting at or past the new end is dropped; one running past it ends there.
inline void ClipZoneToSize(std::uint32_t& first, std::uint32_t& length, std::uint32_t bits) noexcept {
    if (length == 0) return;
    if (first >= bits) {
        first = 0;
        length = 0;
    } else if (length > bits - first) {
        length = bits - first;
    }
}
