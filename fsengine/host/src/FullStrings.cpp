/*
 * Copies, compares, searches, converts and pattern-matches names that are either 8-bit or UTF-16,
 * as the type argument says. Lengths and capacities count units of the string concerned, bytes or
 * char16_t, not characters. Comparisons without case and pattern matches read both forms through
 * Next as code points and fold them with Fold, so one algorithm serves both types. Conversions run
 * through To16 and To8, which check the room before each write. No method here touches a member,
 * so calls do not depend on one another.
 */
#include "vexl/host/FullStrings.h"

#include <cstring>
#include <vector>

#include "vexl/driver/Names.h"
#include "base/Utf8.h"

namespace vexlhost {
namespace {

using Vexl::DecodeUtf8;
using Vexl::EncodeUtf8;
using Vexl::IsUtf8;

// Reads one code point of a UTF-16 string (a lone surrogate stands for itself).
std::uint32_t DecodeUtf16(const char16_t* s, std::size_t avail, std::uint32_t* cp) noexcept {
    if (avail == 0) return 0;
    char16_t c = s[0];
    // Testing avail first keeps a high surrogate at the very end from reading past the string. The
    // pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (c >= 0xD800 && c < 0xDC00 && avail >= 2 && s[1] >= 0xDC00 && s[1] < 0xE000) {
        *cp = 0x10000 + ((static_cast<std::uint32_t>(c) - 0xD800) << 10) + (s[1] - 0xDC00);
        return 2;
    }
    *cp = c;
    return 1;
}

// The upcase function takes 16 bits, so larger values pass unchanged. That includes the marks Next
// gives to invalid bytes, which therefore never fold into one another.
std::uint32_t Fold(std::uint32_t cp) noexcept {
    return cp <= 0xFFFF ? UnicodeUpcaseChar(static_cast<std::uint16_t>(cp)) : cp;
}

std::size_t Len8(const void* s) noexcept { return std::strlen(static_cast<const char*>(s)); }
// Counts units up to the terminator, so a surrogate pair counts as two.
std::size_t Len16(const void* s) noexcept {
    auto p = static_cast<const char16_t*>(s);
    std::size_t n = 0;
    while (p[n] != 0) ++n;
    return n;
}

// Next code point of a name of the given type from position *i below n; a byte that is not valid
// UTF-8 stands for itself (marked above the Unicode range so it never equals a real character).
std::uint32_t Next(NameType type, const void* s, std::size_t n, std::size_t* i) noexcept {
    // The caller must keep *i below n. Each call then moves *i on by at least one unit, which is
    // what ends the loops built on it.
    std::uint32_t cp = 0;
    if (type == VEXL_NAME_UTF16) {
        std::uint32_t used = DecodeUtf16(static_cast<const char16_t*>(s) + *i, n - *i, &cp);
        *i += used;
        return cp;
    }
    auto p = static_cast<const unsigned char*>(s) + *i;
    std::uint32_t used = DecodeUtf8(p, n - *i, &cp);
    // The byte FF, never valid in UTF-8, becomes 0x1100FF, and reading resumes at the byte after
    // it.
    if (used == 0) {
        *i += 1;
        return 0x110000u + p[0];
    }
    *i += used;
    return cp;
}

// Orders by code point, not by unit: U+FF5E comes before U+1F600, although the latter's first
// UTF-16 unit, D83D, is the smaller one.
int CompareCodePoints(NameType type, const void* a, std::size_t na, const void* b, std::size_t nb,
                      bool fold) noexcept {
    std::size_t i = 0;
    std::size_t j = 0;
    // The two positions move separately, since equal folded characters may take different numbers
    // of bytes.
    while (i < na && j < nb) {
        std::uint32_t x = Next(type, a, na, &i);
        std::uint32_t y = Next(type, b, nb, &j);
        if (fold) {
            x = Fold(x);
            y = Fold(y);
        }
        if (x != y) return x < y ? -1 : 1;
    }
    // One name ran out first, so it is a prefix of the other and sorts before it: "ab" against
    // "abc" gives -1.
    if (i < na) return 1;
    if (j < nb) return -1;
    return 0;
}

// DOS pattern match of name against pattern, both as code points, case folded.
bool WildMatch(const std::vector<std::uint32_t>& name, const std::vector<std::uint32_t>& pat) noexcept {
    // By DOS custom this takes names without a dot too, which the loop below would refuse.
    if (pat.size() == 3 && pat[0] == '*' && pat[1] == '.' && pat[2] == '*') return true;
    std::size_t n = 0;
    std::size_t p = 0;
    // The last star met, or -1 for none; starN is the name position where the text taken by that
    // star ends.
    std::size_t starP = static_cast<std::size_t>(-1);
    std::size_t starN = 0;
    while (n < name.size()) {
        if (p < pat.size() && (pat[p] == '?' || pat[p] == name[n])) {
            ++n;
            ++p;
        } else if (p < pat.size() && pat[p] == '*') {
            // A star takes nothing at first, and the match goes on behind it.
            starP = p++;
            starN = n;
        } else if (starP != static_cast<std::size_t>(-1)) {
            // On a mismatch the last star takes one more code point and the rest is tried again.
            // For "aab" against "*ab", the 'b' fails on the second 'a', so the star takes the
            // first 'a' and "ab" then matches. Earlier stars need no second try, as the last one
            // can take whatever they would have.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    // Stars left over may stand for nothing, but other characters still need a partner: "a?" does
    // not take "a".
    return p == pat.size();
}

// Folding here lets WildMatch compare by plain equality, and one element per code point lets '?'
// take a whole surrogate pair. Running out of memory becomes false, since the function may not
// throw.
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

// The pattern "*", which takes every name: a listing asks it of every entry, so it is answered
// before either name is measured or decoded.
bool TakesEveryName(NameType type, const void* pattern, std::uint32_t flag) noexcept {
    // With the low bit of flag set, '*' is an ordinary character, so there is no shortcut. A null
    // pattern is left for Match to refuse.
    if ((flag & 1) != 0 || pattern == nullptr) return false;
    if (type == VEXL_NAME_8BIT) return std::strcmp(static_cast<const char*>(pattern), "*") == 0;
    if (type != VEXL_NAME_UTF16) return false;
    const auto* p = static_cast<const char16_t*>(pattern);
    return p[0] == u'*' && p[1] == 0;
}

VexlStatus Match(NameType type, const void* a, std::size_t na, const void* b, std::uint32_t flag) noexcept {
    if (a == nullptr || b == nullptr || (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16)) {
        return VEXL_ERR_INVALID_PARAMETER;
    }
    std::size_t nb = type == VEXL_NAME_UTF16 ? Len16(b) : Len8(b);
    // The low bit asks for equality without case instead of a pattern, and this path allocates
    // nothing.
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
            // On this and the other error returns dst may already hold the start of the name, and
            // outLength is not set.
            if (!cp437Fallback) return VEXL_ERR_BAD_NAME;
            cp = Vexl::Cp437ToUnicode(s[i]);
            used = 1;
        }
        i += used;
        std::uint32_t need = cp >= 0x10000 ? 2 : 1;
        // Checked for the whole character, so half a surrogate pair is never written.
        if (o + need > cap) return VEXL_ERR_BUFFER_TOO_SMALL;
        if (need == 2) {
            dst[o++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            dst[o++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            dst[o++] = static_cast<char16_t>(cp);
        }
    }
    // An exactly full buffer is a success without a terminator, so the caller has to go by
    // outLength.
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
        // A code point takes at most four bytes in UTF-8. Encoding it aside first lets the room be
        // checked before dst is touched.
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

}  // namespace

void* FullStrings::Copy(NameType type, void* dst, const void* src) noexcept {
    if (dst == nullptr || src == nullptr) return dst;
    // The extra unit is the terminator. dst must have room for it and must not overlap src; a type
    // that is neither of the two leaves dst as it was.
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
    // Sizes turn from units into bytes here: "ab" as UTF-16 with a count of 5 copies 4 bytes and
    // clears 6.
    std::memcpy(dst, src, n * cs);
    std::memset(static_cast<char*>(dst) + n * cs, 0, (count - n) * cs);
    return dst;
}

std::uint32_t FullStrings::UpcaseChar(std::uint32_t ch) noexcept { return Fold(ch); }

int FullStrings::Compare(NameType type, const void* a, const void* b) noexcept {
    if (a == nullptr || b == nullptr) return 0;
    // strcmp compares bytes as unsigned values, which for valid UTF-8 is also the order of the
    // code points.
    if (type == VEXL_NAME_8BIT) return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
    if (type == VEXL_NAME_UTF16) return CompareCodePoints(type, a, Len16(a), b, Len16(b), false);
    return 0;
}

int FullStrings::CompareNoCase(NameType type, const void* a, const void* b) noexcept {
    // A null name or another type gives 0, the same answer as for equal names, so callers that
    // must tell these apart check beforehand.
    if (a == nullptr || b == nullptr || (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16)) return 0;
    std::size_t na = type == VEXL_NAME_UTF16 ? Len16(a) : Len8(a);
    std::size_t nb = type == VEXL_NAME_UTF16 ? Len16(b) : Len8(b);
    return CompareCodePoints(type, a, na, b, nb, true);
}

int FullStrings::CompareNNoCase(NameType type, const void* a, const void* b, std::uint32_t count) noexcept {
    if (a == nullptr || b == nullptr || (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16)) return 0;
    // count limits each side on its own, in units; the part within it is then compared as a full
    // name would be.
    return CompareCodePoints(type, a, NameUnits(type, a, count), b, NameUnits(type, b, count), true);
}

int FullStrings::CompareN(NameType type, const void* a, const void* b, std::uint32_t count) noexcept {
    if (a == nullptr || b == nullptr || (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16)) return 0;
    return CompareCodePoints(type, a, NameUnits(type, a, count), b, NameUnits(type, b, count), false);
}

void* FullStrings::Concat(NameType type, void* dst, const void* src) noexcept {
    if (dst == nullptr || src == nullptr) return dst;
    // The casts matter: the addition must step by the unit size of the type to land on the old
    // terminator, which the copy overwrites.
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
    // An empty sub passes this test and matches at once, so str itself is returned, as strstr
    // does.
    if (nt > ns) return nullptr;
    for (std::size_t i = 0; i + nt <= ns; ++i) {
        // Units are compared as they are, so case counts.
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
        // Tested before the terminator, so a search for 0 finds the terminator, as strchr does.
        // One unit is compared at a time, so a value above 0xFFFF is not found in UTF-16.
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
        // The same order of tests as in FindChar lets 0 be found here too.
        if (*s == ch) last = s;
        if (*s == 0) return last;
    }
}

// The source type also sets the direction: 8-bit becomes UTF-16 and UTF-16 becomes UTF-8.
// dstCapacity counts units of the result, not of the source.
VexlStatus FullStrings::Convert(NameType srcType, const void* src, std::uint32_t srcLength, void* dst,
                                std::uint32_t dstCapacity, std::uint32_t* outLength) noexcept {
    if (src == nullptr || dst == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (srcLength == VEXL_LENGTH_MEASURE) srcLength = Length(srcType, src);  // up to the terminator
    if (srcType == VEXL_NAME_8BIT) {
        // No fallback here: a byte that is not valid UTF-8 fails the conversion with
        // VEXL_ERR_BAD_NAME.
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
    // The whole name is checked first, and one invalid byte turns the code page fallback on.
    // Sequences in it that are valid UTF-8 are still decoded as UTF-8.
    return To16(s, srcLength, static_cast<char16_t*>(dst), dstCapacity, outLength, !IsUtf8(s, srcLength));
}

VexlStatus FullStrings::ConvertToArchiveName(NameType srcType, const void* src, std::uint32_t srcLength, void* dst,
                                             std::uint32_t dstCapacity, std::uint32_t* outLength) noexcept {
    if (src == nullptr || dst == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (srcType == VEXL_NAME_8BIT) {
        // Already 8-bit: copied as it is.
        if (srcLength > dstCapacity) return VEXL_ERR_BUFFER_TOO_SMALL;
        // The bytes are not checked as UTF-8, so a name in another 8-bit encoding passes through
        // unchanged.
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
    // Checked before the shortcut, or "*" would accept a missing name.
    if (a == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (TakesEveryName(type, b, flag)) return VEXL_SUCCESS;
    // Another type gets length 0 without being read, and Match then refuses it.
    std::size_t na = type == VEXL_NAME_UTF16 ? Len16(a) : (type == VEXL_NAME_8BIT ? Len8(a) : 0);
    return Match(type, a, na, b, flag);
}

VexlStatus FullStrings::NameCompareN(NameType type, const void* a, const void* b, std::uint32_t length,
                                     std::uint32_t flag) noexcept {
    if (a == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (TakesEveryName(type, b, flag)) return VEXL_SUCCESS;
    // length limits the name alone; the pattern is still read up to its terminator.
    return Match(type, a, NameUnits(type, a, length), b, flag);
}

std::u16string Utf8To16(const std::string& s) {
    // UTF-16 never needs more units than UTF-8 has bytes: one byte gives at most one unit and four
    // bytes give two. The extra unit leaves room for the terminator, and resize cuts off the
    // unused rest.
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
    // Three bytes a unit is enough: a single unit needs at most three, and a surrogate pair needs
    // four for its two. "ab" gets 7 bytes and is cut to 2.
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
