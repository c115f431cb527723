// Code-page table files (".cpi") made from glibc's iconv, for the tests of the code-page loader.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace scripts::testing {

// What iconv makes of code-page bytes (a single byte, or a lead and a trail byte): the UTF-16
// character, or -1 when iconv refuses them or needs more bytes.
int32_t iconvToUnicode(const char* code_page, const std::string& bytes);
// What iconv makes of one character: its bytes, or "" when iconv cannot convert it.
std::string iconvFromUnicode(const char* code_page, char16_t ch);
// The lead bytes of a double-byte code page: the bytes that iconv takes as incomplete alone.
std::vector<uint8_t> iconvLeadBytes(const char* code_page);

// The table file of `code_page` as iconv converts `iconv_name`; empty when iconv lacks it.
std::string makeCpiFromIconv(uint16_t code_page, const char* iconv_name, bool double_byte);

}  // namespace scripts::testing
