// A small StringOps for the helper-object tests: UTF-8 as the 8-bit type, upper-casing through the
// engine's NT mapping, and a switch that makes the conversions answer VEXL_ERR_NOT_IMPLEMENTED.
#pragma once

#include <cstring>

#include "vexl/Host.h"
#include "vexl/Names.h"

// Gives tests a host string table in which only length, upper-casing and UTF-8 to UTF-16
// conversion do real work. The other entries are fixed answers: comparisons say equal for any
// input, copies and concatenation hand back the destination untouched, searches find nothing, and
// the archive and name-compare calls answer VEXL_ERR_NOT_IMPLEMENTED. A test steers Convert
// through one public flag and reads from a public counter how often it was called.
class TestStrings : public StringOps {
public:
    bool convertImplemented = true;
    int converts = 0;

    // Counts units, not bytes, up to the terminator, which must be there: U+00E9 counts 2 as UTF-8
    // and 1 as UTF-16.
    static std::uint32_t Len(NameType t, const void* s) {
        std::uint32_t n = 0;
        if (t == VEXL_NAME_UTF16) {
            while (static_cast<const char16_t*>(s)[n] != 0) ++n;
        } else {
            while (static_cast<const char*>(s)[n] != 0) ++n;
        }
        return n;
    }
    void* Copy(NameType, void* d, const void*) noexcept override { return d; }
    void* CopyN(NameType, void* d, const void*, std::uint32_t) noexcept override { return d; }
    std::uint32_t UpcaseChar(std::uint32_t ch) noexcept override { return UnicodeUpcase(ch); }
    int Compare(NameType, const void*, const void*) noexcept override { return 0; }
    int CompareNoCase(NameType, const void*, const void*) noexcept override { return 0; }
    int CompareNNoCase(NameType, const void*, const void*, std::uint32_t) noexcept override { return 0; }
    int CompareN(NameType, const void*, const void*, std::uint32_t) noexcept override { return 0; }
    void* Concat(NameType, void* d, const void*) noexcept override { return d; }
    const void* FindSubstring(NameType, const void*, const void*) noexcept override { return nullptr; }
    const void* FindChar(NameType, const void*, std::uint32_t) noexcept override { return nullptr; }
    const void* FindLastChar(NameType, const void*, std::uint32_t) noexcept override { return nullptr; }
    // UTF-8 to UTF-16 only (what the holder needs); code points above 0xFFFF become surrogate pairs.
    VexlStatus Convert(NameType srcType, const void* src, std::uint32_t srcLength, void* dst,
                       std::uint32_t cap, std::uint32_t* outLength) noexcept override {
        // Counted before any check, so refused calls count too.
        ++converts;
        if (!convertImplemented) return VEXL_ERR_NOT_IMPLEMENTED;
        if (srcType != VEXL_NAME_8BIT) return VEXL_ERR_INVALID_PARAMETER;
        const auto* s = static_cast<const unsigned char*>(src);
        auto* d = static_cast<char16_t*>(dst);
        std::uint32_t n = 0;
        for (std::uint32_t i = 0; i < srcLength;) {
            std::uint32_t cp = s[i];
            // The lead byte tells how many bytes follow: 0xC3 gives 1. A byte from 0x80 to 0xBF
            // cannot start a character and gives -1.
            int extra = cp < 0x80 ? 0 : cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : cp >= 0xC0 ? 1 : -1;
            // Refuses a sequence cut off by the end of the input before s[i + k] can read past it.
            if (extra < 0 || (extra > 0 && i + extra >= srcLength)) return VEXL_ERR_BAD_NAME;
            // Strips the length marker from the lead byte: with one extra byte the mask is 0x1F,
            // so 0xC3 0xA9 becomes 3 << 6 | 0x29 = 0xE9.
            if (extra > 0) cp &= 0x3F >> extra;
            for (int k = 1; k <= extra; ++k) cp = cp << 6 | (s[i + k] & 0x3F);
            i += 1 + extra;
            if (cp > 0xFFFF) {
                if (n + 2 > cap) return VEXL_ERR_BUFFER_TOO_SMALL;
                // 0x1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
                cp -= 0x10000;
                d[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
                d[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            } else {
                if (n + 1 > cap) return VEXL_ERR_BUFFER_TOO_SMALL;
                d[n++] = static_cast<char16_t>(cp);
            }
        }
        // The terminator is written only if there is room and is not part of the length; an
        // exactly full buffer still succeeds without one.
        if (n < cap) d[n] = 0;
        *outLength = n;
        return VEXL_SUCCESS;
    }
    VexlStatus ConvertArchiveName(NameType, const void*, std::uint32_t, void*, std::uint32_t,
                                  std::uint32_t*) noexcept override {
        return VEXL_ERR_NOT_IMPLEMENTED;
    }
    VexlStatus ConvertToArchiveName(NameType, const void*, std::uint32_t, void*, std::uint32_t,
                                    std::uint32_t*) noexcept override {
        return VEXL_ERR_NOT_IMPLEMENTED;
    }
    std::uint32_t Length(NameType t, const void* s) noexcept override { return Len(t, s); }
    VexlStatus NameCompare(NameType, const void*, const void*, std::uint32_t) noexcept override {
        return VEXL_ERR_NOT_IMPLEMENTED;
    }
    VexlStatus NameCompareN(NameType, const void*, const void*, std::uint32_t, std::uint32_t) noexcept override {
        return VEXL_ERR_NOT_IMPLEMENTED;
    }
};
