// UTF-8 sequences one code point at a time, and code page 437, the code page of ZIP entry names whose
// UTF-8 flag is clear: shared by the host's string services and the drivers that decode names themselves.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Vexl {

// Decodes one code point from UTF-8 (surrogates encoded on their own are accepted). Answers the
// number of bytes used, 0 for an invalid or truncated sequence, an overlong form or a value past Unicode.
std::uint32_t DecodeUtf8(const unsigned char* s, std::size_t avail, std::uint32_t* cp) noexcept;
// Encodes a code point (at most 0x10FFFF) into out (room for 4 bytes); answers the bytes written.
std::uint32_t EncodeUtf8(std::uint32_t cp, unsigned char* out) noexcept;
// True when all n bytes are well-formed UTF-8.
bool IsUtf8(const unsigned char* s, std::size_t n) noexcept;
// The character of a code page 437 byte (bytes below 0x80 are ASCII).
std::uint32_t Cp437ToUnicode(std::uint8_t byte) noexcept;

}  // namespace Vexl
