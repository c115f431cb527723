// ISO 9660 field helpers of the image builder: padded text fields and block counts. The byte-order
// loads and stores are the library's own (Corv_Bytes.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "../Corv_Bytes.h"

namespace orvimg {

// Copies text into a fixed field and fills the rest with the pad byte.
inline void PutPadded(uint8_t* field, size_t width, const char* text, uint8_t pad) {
    size_t i = 0;
    if (text != nullptr) {
        for (; i < width && text[i] != '\0'; ++i) field[i] = static_cast<uint8_t>(text[i]);
    }
    for (; i < width; ++i) field[i] = pad;
}

constexpr uint32_t kBlockSize = 2048;

inline uint32_t BlocksFor(uint64_t bytes) { return static_cast<uint32_t>((bytes + kBlockSize - 1) / kBlockSize); }

}  // namespace orvimg
