// vexlhost: StringOps with every service.
//
// NameType 1 is UTF-8, NameType 2 is UTF-16 (char16_t). Case folding goes through the engine's upcase
// table (UnicodeUpcaseChar). NameCompare / NameCompareN treat the second name as a DOS pattern when
// the flag is 0 ('*' any run, '?' one character, "*.*" everything) and as a plain name when it is 1;
// both ignore case and answer 0 for a match, VEXL_ERR_NOT_FOUND otherwise. Conversions are lossless:
// a lone UTF-16 surrogate travels as its 3-byte generalised UTF-8 form; a source length of all ones
// converts up to the terminator. CopyN copies as strncpy does. Archive names: 8-bit names that are not
// valid UTF-8 are read as code page 437.
//
// Utf8To16 / Utf16To8 convert std::strings the same way (lone surrogates as above).
#pragma once

#include <cstdint>
#include <string>

#include "vexl/Host.h"

namespace vexlhost {

class FullStrings : public StringOps {
public:
    void* Copy(NameType type, void* dst, const void* src) noexcept override;
    void* CopyN(NameType type, void* dst, const void* src, std::uint32_t count) noexcept override;
    std::uint32_t UpcaseChar(std::uint32_t ch) noexcept override;
    int Compare(NameType type, const void* a, const void* b) noexcept override;
    int CompareNoCase(NameType type, const void* a, const void* b) noexcept override;
    int CompareNNoCase(NameType type, const void* a, const void* b, std::uint32_t count) noexcept override;
    int CompareN(NameType type, const void* a, const void* b, std::uint32_t count) noexcept override;
    void* Concat(NameType type, void* dst, const void* src) noexcept override;
    const void* FindSubstring(NameType type, const void* str, const void* sub) noexcept override;
    const void* FindChar(NameType type, const void* str, std::uint32_t ch) noexcept override;
    const void* FindLastChar(NameType type, const void* str, std::uint32_t ch) noexcept override;
    VexlStatus Convert(NameType srcType, const void* src, std::uint32_t srcLength, void* dst,
                       std::uint32_t dstCapacity, std::uint32_t* outLength) noexcept override;
    VexlStatus ConvertArchiveName(NameType srcType, const void* src, std::uint32_t srcLength, void* dst,
                                  std::uint32_t dstCapacity, std::uint32_t* outLength) noexcept override;
    VexlStatus ConvertToArchiveName(NameType srcType, const void* src, std::uint32_t srcLength, void* dst,
                                    std::uint32_t dstCapacity, std::uint32_t* outLength) noexcept override;
    std::uint32_t Length(NameType type, const void* str) noexcept override;
    VexlStatus NameCompare(NameType type, const void* a, const void* b, std::uint32_t flag) noexcept override;
    VexlStatus NameCompareN(NameType type, const void* a, const void* b, std::uint32_t length,
                            std::uint32_t flag) noexcept override;
};

std::u16string Utf8To16(const std::string& s);
std::string Utf16To8(const std::u16string& s);

}  // namespace vexlhost
