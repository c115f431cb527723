/*
 * Decodes and encodes UTF-8 one code point at a time without allocating, and maps code page 437
 * bytes through a constant table. DecodeUtf8 holds the validity rules; IsUtf8 walks a buffer by
 * advancing the number of bytes it reports, so both accept the same set of sequences. A result of
 * 0 bytes from the decoder means failure, and a caller that loops must stop on it or it would
 * never advance.
 */
#include "base/Utf8.h"

namespace Vexl {

namespace {

// Code page 437, bytes 0x80..0xFF.
const char16_t kCp437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
    0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0};

}  // namespace

// The lead byte gives the length and the top bits, then each continuation byte adds six more. E2
// 82 AC starts with v = 2, becomes 0x82, then 0x20AC, and answers 3. *cp is written only on
// success.
std::uint32_t DecodeUtf8(const unsigned char* s, std::size_t avail, std::uint32_t* cp) noexcept {
    if (avail == 0) return 0;
    unsigned char c = s[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    std::uint32_t n;
    std::uint32_t v;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        v = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        v = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        v = c & 0x07;
    } else {
        // Continuation bytes 0x80..0xBF and the bytes from 0xF8 up cannot start a sequence.
        return 0;
    }
    // Must come before the loop, which reads up to s[n - 1].
    if (avail < n) return 0;
    for (std::uint32_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (s[i] & 0x3F);
    }
    // Reject overlong forms and values past Unicode.
    if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF))) return 0;
    *cp = v;
    return n;
}

// The ranges mirror the decoder's overlong limits, so the shortest form is chosen: 0x7FF takes two
// bytes, 0x800 three. Surrogates are encoded as ordinary three-byte values.
std::uint32_t EncodeUtf8(std::uint32_t cp, unsigned char* out) noexcept {
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

// An empty buffer counts as well-formed. A zero byte is an ordinary one-byte code point here, not
// an end mark.
bool IsUtf8(const unsigned char* s, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        std::uint32_t cp = 0;
        const std::uint32_t used = DecodeUtf8(s + i, n - i, &cp);
        if (used == 0) return false;
        i += used;
    }
    return true;
}

// The table starts at byte 0x80, so 0x82 reads entry 2, U+00E9.
std::uint32_t Cp437ToUnicode(std::uint8_t byte) noexcept { return byte < 0x80 ? byte : kCp437[byte - 0x80]; }

}  // namespace Vexl
