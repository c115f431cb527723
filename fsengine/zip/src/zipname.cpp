// ZIP entry names in UTF-8, decoded once at mount so that every listed name is also the name found.
#include <cstring>

#include <zlib.h>

#include "base/ByteOrder.h"
#include "base/Utf8.h"
#include "zip.h"

namespace {

constexpr std::uint32_t kUtf8Flag = 0x0800;
constexpr std::uint32_t kUnicodePathField = 0x7075;

// The UTF-8 name of a valid Info-ZIP Unicode path field (version 1, made for this very stored name),
// or null.
const std::uint8_t* UnicodePath(const std::uint8_t* raw, std::uint32_t rawLength, const std::uint8_t* extra,
                                std::uint32_t extraLength, std::uint32_t* length) noexcept {
    std::uint32_t at = 0;
    while (at + 4 <= extraLength) {
        const std::uint32_t id = Vexl::LoadLe16(extra + at);
        const std::uint32_t size = Vexl::LoadLe16(extra + at + 2);
        at += 4;
        if (size > extraLength - at) return nullptr;
        if (id == kUnicodePathField && size > 5 && extra[at] == 1 &&
            Vexl::LoadLe32(extra + at + 1) == static_cast<std::uint32_t>(crc32(0, raw, rawLength)) &&
            Vexl::IsUtf8(extra + at + 5, size - 5)) {
            *length = size - 5;
            return extra + at + 5;
        }
        at += size;
    }
    return nullptr;
}

// Segments that name nothing, "./" and the empty one of a leading or doubled "/", are dropped wherever
// they stand, as unzip extracts such a member: "./e.txt" is e.txt, "/abs" is abs, "a//b" is a/b. What
// is left of ".." and of "." at the end is refused where names are listed.
std::uint32_t DropEmptySegments(char* name, std::uint32_t length) noexcept {
    std::uint32_t r = 0;
    std::uint32_t w = 0;
    while (r < length) {
        if (name[r] == '/') {
            ++r;
        } else if (name[r] == '.' && r + 1 < length && name[r + 1] == '/') {
            r += 2;
        } else {
            while (r < length && name[r] != '/') name[w++] = name[r++];
            if (r < length) name[w++] = name[r++];
        }
    }
    return w;
}

}  // namespace

std::uint32_t ZipDecodeName(std::uint32_t flags, const std::uint8_t* raw, std::uint32_t rawLength,
                            const std::uint8_t* extra, std::uint32_t extraLength, char* out,
                            std::uint32_t capacity) noexcept {
    const std::uint8_t* name = raw;
    std::uint32_t length = rawLength;
    bool cp437 = false;
    if ((flags & kUtf8Flag) == 0) {
        std::uint32_t unicodeLength = 0;
        if (const std::uint8_t* u = UnicodePath(raw, rawLength, extra, extraLength, &unicodeLength)) {
            name = u;
            length = unicodeLength;
        }
    }
    // Bytes that are not UTF-8 (with the flag or without) are read in the format's code page.
    if (name == raw && !Vexl::IsUtf8(raw, rawLength)) cp437 = true;
    std::uint32_t o = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        if (!cp437) {
            if (o == capacity) return o;
            out[o++] = static_cast<char>(name[i]);
            continue;
        }
        unsigned char utf8[4];
        const std::uint32_t n = Vexl::EncodeUtf8(Vexl::Cp437ToUnicode(name[i]), utf8);
        if (capacity - o < n) return o;
        std::memcpy(out + o, utf8, n);
        o += n;
    }
    return DropEmptySegments(out, o);
}
