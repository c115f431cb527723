#include "vexl/host/FullStrings.h"

#include <cstring>
#include <vector>

#include "vexl/Names.h"

namespace vexlhost {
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

// Decodes one code point from UTF-8 (surrogates encoded on their own are accepted). Answers the
// number of bytes used, 0 for an invalid or truncated sequence.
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
        return 0;
    }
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

// Reads one code point of a UTF-16 string (a lone surrogate stands for itself).
std::uint32_t DecodeUtf16(const char16_t* s, std::size_t avail, std::uint32_t* cp) noexcept {
    if (avail == 0) return 0;
    char16_t c = s[0];
    if (c >= 0xD800 && c < 0xDC00 && avail >= 2 && s[1] >= 0xDC00 && s[1] < 0xE000) {
        *cp = 0x10000 + ((static_cast<std::uint32_t>(c) - 0xD800) << 10) + (s[1] - 0xDC00);
        return 2;
    }
    *cp = c;
    return 1;
}

std::uint32_t Fold(std::uint32_t cp) noexcept {
    return cp <= 0xFFFF ? UnicodeUpcaseChar(static_cast<std::uint16_t>(cp)) : cp;
}

std::size_t Len8(const void* s) noexcept { return std::strlen(static_cast<const char*>(s)); }
std::size_t Len16(const void* s) noexcept {
    auto p = static_cast<const char16_t*>(s);
    std::size_t n = 0;
    while (p[n] != 0) ++n;
    return n;
}

// Next code point of a name of the given type from position *i below n; a byte that is not valid
// UTF-8 stands for itself (marked above the Unicode range so it never equals a real character).
std::uint32_t Next(NameType type, const void* s, std::size_t n, std::size_t* i) noexcept {
    std::uint32_t cp = 0;
    if (type == VEXL_NAME_UTF16) {
        std::uint32_t used = DecodeUtf16(static_cast<const char16_t*>(s) + *i, n - *i, &cp);
        *i += used;
        return cp;
    }
    auto p = static_cast<const unsigned char*>(s) + *i;
    std::uint32_t used = DecodeUtf8(p, n - *i, &cp);
    if (used == 0) {
        *i += 1;
        return 0x110000u + p[0];
    }
    *i += used;
    return cp;
}

int CompareCodePoints(NameType type, const void* a, std::size_t na, const void* b, std::size_t nb,
                      bool fold) noexcept {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < na && j < nb) {
        std::uint32_t x = Next(type, a, na, &i);
        std::uint32_t y = Next(type, b, nb, &j);
        if (fold) {
            x = Fold(x);
            y = Fold(y);
        }
        if (x != y) return x < y ? -1 : 1;
    }
    if (i < na) return 1;
    if (j < nb) return -1;
    return 0;
}

// DOS pattern match of name against pattern, both as code points, case folded.
bool WildMatch(const std::vector<std::uint32_t>& name, const std::vector<std::uint32_t>& pat) noexcept {
    if (pat.size() == 3 && pat[0] == '*' && pat[1] == '.' && pat[2] == '*') return true;
    std::size_t n = 0;
    std::size_t p = 0;
    std::size_t starP = static_cast<std::size_t>(-1);
    std::size_t starN = 0;
    while (n < name.size()) {
        if (p < pat.size() && (pat[p] == '?' || pat[p] == name[n])) {
            ++n;
            ++p;
        } else if (p < pat.size() && pat[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != static_cast<std::size_t>(-1)) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

bool ToCodePoints(NameType type, const void* s, std::size_t n, std::vector<std::uint32_t>* out) noexcept {
    try {
        out->clear();
        std::size_t i = 0;
        while (i < n) out->push_back(Fold(Next(type, s, n, &i)));
        return true;
    } catch (...) {
        return false;
    }
}

VexlStatus Match(NameType type, const void* a, std::size_t na, const void* b, std::uint32_t flag) noexcept {
    if (a == nullptr || b == nullptr || (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16)) {
        return VEXL_ERR_INVALID_PARAMETER;
    }
    std::size_t nb = type == VEXL_NAME_UTF16 ? Len16(b) : Len8(b);
    if ((flag & 1) != 0) return CompareCodePoints(type, a, na, b, nb, true) == 0 ? VEXL_SUCCESS : VEXL_ERR_NOT_FOUND;
    std::vector<std::uint32_t> name;
    std::vector<std::uint32_t> pat;
    if (!ToCodePoints(type, a, na, &name) || !ToCodePoints(type, b, nb, &pat)) return VEXL_ERR_NO_MEMORY;
    return WildMatch(name, pat) ? VEXL_SUCCESS : VEXL_ERR_NOT_FOUND;
}

// UTF-8 (or, with cp437Fallback, bytes that are not UTF-8 as code page 437) to UTF-16.
VexlStatus To16(const unsigned char* s, std::uint32_t n, char16_t* dst, std::uint32_t cap, std::uint32_t* outLength,
                bool cp437Fallback) noexcept {
    std::uint32_t o = 0;
    std::uint32_t i = 0;
    while (i < n) {
        std::uint32_t cp = 0;
        std::uint32_t used = DecodeUtf8(s + i, n - i, &cp);
        if (used == 0) {
            if (!cp437Fallback) return VEXL_ERR_BAD_NAME;
            cp = kCp437[s[i] - 0x80];
            used = 1;
        }
        i += used;
        std::uint32_t need = cp >= 0x10000 ? 2 : 1;
        if (o + need > cap) return VEXL_ERR_BUFFER_TOO_SMALL;
        if (need == 2) {
            dst[o++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            dst[o++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            dst[o++] = static_cast<char16_t>(cp);
        }
    }
    if (o < cap) dst[o] = 0;
    if (outLength != nullptr) *outLength = o;
    return VEXL_SUCCESS;
}

VexlStatus To8(const char16_t* s, std::uint32_t n, unsigned char* dst, std::uint32_t cap,
               std::uint32_t* outLength) noexcept {
    std::uint32_t o = 0;
    std::size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {  // plain ASCII, the common case
            if (o == cap) return VEXL_ERR_BUFFER_TOO_SMALL;
            dst[o++] = static_cast<unsigned char>(s[i++]);
            continue;
        }
        std::uint32_t cp = 0;
        i += DecodeUtf16(s + i, n - i, &cp);
        unsigned char buf[4];
        std::uint32_t k = EncodeUtf8(cp, buf);
        if (o + k > cap) return VEXL_ERR_BUFFER_TOO_SMALL;
        std::memcpy(dst + o, buf, k);
        o += k;
    }
    if (o < cap) dst[o] = 0;
    if (outLength != nullptr) *outLength = o;
    return VEXL_SUCCESS;
}

bool IsUtf8(const unsigned char* s, std::uint32_t n) noexcept {
    std::uint32_t i = 0;
    while (i < n) {
        std::uint32_t cp = 0;
        std::uint32_t used = DecodeUtf8(s + i, n - i, &cp);
        if (used == 0) return false;
        i += used;
    }
    return true;
}

}  // namespace

void* FullStrings::Copy(NameType type, void* dst, const void* src) noexcept {
    if (dst == nullptr || src == nullptr) return dst;
    if (type == VEXL_NAME_8BIT) std::memcpy(dst, src, Len8(src) + 1);
    if (type == VEXL_NAME_UTF16) std::memcpy(dst, src, (Len16(src) + 1) * 2);
    return dst;
}

void* FullStrings::CopyN(NameType type, void* dst, const void* src, std::uint32_t count) noexcept {
    if (dst == nullptr || src == nullptr || (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16)) return dst;
    // As the C library does: at most count characters, the rest of count filled with terminators
    // (so no terminator when the source has count characters or more).
    std::size_t n = NameUnits(type, src, count);
    std::size_t cs = type == VEXL_NAME_UTF16 ? 2 : 1;
    std::memcpy(dst, src, n * cs);
    std::memset(static_cast<char*>(dst) + n * cs, 0, (count - n) * cs);
    return dst;
}

std::uint32_t FullStrings::UpcaseChar(std::uint32_t ch) noexcept { return Fold(ch); }

int FullStrings::Compare(NameType type, const void* a, const void* b) noexcept {
    if (a == nullptr || b == nullptr) return 0;
    if (type == VEXL_NAME_8BIT) return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
    if (type == VEXL_NAME_UTF16) return CompareCodePoints(type, a, Len16(a), b, Len16(b), false);
    return 0;
}

int FullStrings::CompareNoCase(NameType type, const void* a, const void* b) noexcept {
    if (a == nullptr || b == nullptr || (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16)) return 0;
    std::size_t na = type == VEXL_NAME_UTF16 ? Len16(a) : Len8(a);
    std::size_t nb = type == VEXL_NAME_UTF16 ? Len16(b) : Len8(b);
    return CompareCodePoints(type, a, na, b, nb, true);
}

int FullStrings::CompareNNoCase(NameType type, const void* a, const void* b, std::uint32_t count) noexcept {
    if (a == nullptr || b == nullptr || (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16)) return 0;
    return CompareCodePoints(type, a, NameUnits(type, a, count), b, NameUnits(type, b, count), true);
}

int FullStrings::CompareN(NameType type, const void* a, const void* b, std::uint32_t count) noexcept {
    if (a == nullptr || b == nullptr || (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16)) return 0;
    return CompareCodePoints(type, a, NameUnits(type, a, count), b, NameUnits(type, b, count), false);
}

void* FullStrings::Concat(NameType type, void* dst, const void* src) noexcept {
    if (dst == nullptr || src == nullptr) return dst;
    if (type == VEXL_NAME_8BIT) Copy(type, static_cast<char*>(dst) + Len8(dst), src);
    if (type == VEXL_NAME_UTF16) Copy(type, static_cast<char16_t*>(dst) + Len16(dst), src);
    return dst;
}

const void* FullStrings::FindSubstring(NameType type, const void* str, const void* sub) noexcept {
    if (str == nullptr || sub == nullptr) return nullptr;
    if (type == VEXL_NAME_8BIT) return std::strstr(static_cast<const char*>(str), static_cast<const char*>(sub));
    if (type != VEXL_NAME_UTF16) return nullptr;
    auto s = static_cast<const char16_t*>(str);
    auto t = static_cast<const char16_t*>(sub);
    std::size_t ns = Len16(s);
    std::size_t nt = Len16(t);
    if (nt > ns) return nullptr;
    for (std::size_t i = 0; i + nt <= ns; ++i) {
        if (std::memcmp(s + i, t, nt * 2) == 0) return s + i;
    }
    return nullptr;
}

const void* FullStrings::FindChar(NameType type, const void* str, std::uint32_t ch) noexcept {
    if (str == nullptr) return nullptr;
    if (type == VEXL_NAME_8BIT) return std::strchr(static_cast<const char*>(str), static_cast<int>(ch & 0xFF));
    if (type != VEXL_NAME_UTF16) return nullptr;
    auto s = static_cast<const char16_t*>(str);
    for (;; ++s) {
        if (*s == ch) return s;
        if (*s == 0) return nullptr;
    }
}

const void* FullStrings::FindLastChar(NameType type, const void* str, std::uint32_t ch) noexcept {
    if (str == nullptr) return nullptr;
    if (type == VEXL_NAME_8BIT) return std::strrchr(static_cast<const char*>(str), static_cast<int>(ch & 0xFF));
    if (type != VEXL_NAME_UTF16) return nullptr;
    auto s = static_cast<const char16_t*>(str);
    const char16_t* last = nullptr;
    for (;; ++s) {
        if (*s == ch) last = s;
        if (*s == 0) return last;
    }
}

VexlStatus FullStrings::Convert(NameType srcType, const void* src, std::uint32_t srcLength, void* dst,
                                std::uint32_t dstCapacity, std::uint32_t* outLength) noexcept {
    if (src == nullptr || dst == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (srcLength == VEXL_LENGTH_MEASURE) srcLength = Length(srcType, src);  // up to the terminator
    if (srcType == VEXL_NAME_8BIT) {
        return To16(static_cast<const unsigned char*>(src), srcLength, static_cast<char16_t*>(dst), dstCapacity,
                    outLength, false);
    }
    if (srcType == VEXL_NAME_UTF16) {
        return To8(static_cast<const char16_t*>(src), srcLength, static_cast<unsigned char*>(dst), dstCapacity,
                   outLength);
    }
    return VEXL_ERR_BAD_NAME_TYPE;
}

VexlStatus FullStrings::ConvertArchiveName(NameType srcType, const void* src, std::uint32_t srcLength, void* dst,
                                           std::uint32_t dstCapacity, std::uint32_t* outLength) noexcept {
    if (src == nullptr || dst == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (srcType != VEXL_NAME_8BIT) return Convert(srcType, src, srcLength, dst, dstCapacity, outLength);
    auto s = static_cast<const unsigned char*>(src);
    return To16(s, srcLength, static_cast<char16_t*>(dst), dstCapacity, outLength, !IsUtf8(s, srcLength));
}

VexlStatus FullStrings::ConvertToArchiveName(NameType srcType, const void* src, std::uint32_t srcLength, void* dst,
                                             std::uint32_t dstCapacity, std::uint32_t* outLength) noexcept {
    if (src == nullptr || dst == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (srcType == VEXL_NAME_8BIT) {
        // Already 8-bit: copied as it is.
        if (srcLength > dstCapacity) return VEXL_ERR_BUFFER_TOO_SMALL;
        std::memcpy(dst, src, srcLength);
        if (srcLength < dstCapacity) static_cast<char*>(dst)[srcLength] = 0;
        if (outLength != nullptr) *outLength = srcLength;
        return VEXL_SUCCESS;
    }
    return Convert(srcType, src, srcLength, dst, dstCapacity, outLength);
}

std::uint32_t FullStrings::Length(NameType type, const void* str) noexcept {
    if (str == nullptr) return 0;
    if (type == VEXL_NAME_8BIT) return static_cast<std::uint32_t>(Len8(str));
    if (type == VEXL_NAME_UTF16) return static_cast<std::uint32_t>(Len16(str));
    return 0;
}

VexlStatus FullStrings::NameCompare(NameType type, const void* a, const void* b, std::uint32_t flag) noexcept {
    if (a == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    std::size_t na = type == VEXL_NAME_UTF16 ? Len16(a) : (type == VEXL_NAME_8BIT ? Len8(a) : 0);
    return Match(type, a, na, b, flag);
}

VexlStatus FullStrings::NameCompareN(NameType type, const void* a, const void* b, std::uint32_t length,
                                     std::uint32_t flag) noexcept {
    if (a == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    return Match(type, a, NameUnits(type, a, length), b, flag);
}

std::u16string Utf8To16(const std::string& s) {
    std::u16string out(s.size() + 1, u'\0');
    std::uint32_t n = 0;
    if (To16(reinterpret_cast<const unsigned char*>(s.data()), static_cast<std::uint32_t>(s.size()), out.data(),
             static_cast<std::uint32_t>(out.size()), &n, true) != VEXL_SUCCESS) {
        return {};
    }
    out.resize(n);
    return out;
}

std::string Utf16To8(const std::u16string& s) {
    std::string out(s.size() * 3 + 1, '\0');
    std::uint32_t n = 0;
    if (To8(s.data(), static_cast<std::uint32_t>(s.size()), reinterpret_cast<unsigned char*>(out.data()),
            static_cast<std::uint32_t>(out.size()), &n) != VEXL_SUCCESS) {
        return {};
    }
    out.resize(n);
    return out;
}

}  // namespace vexlhost
