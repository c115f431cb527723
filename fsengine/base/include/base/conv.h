// UTF-8, UTF-16 and ANSI (Windows-1252) conversions and the long-path forms of a UTF-8 path.
// Shared by the script interpreter and the wizard.
#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <sys/stat.h>

namespace kitconv {

class cvt_error : public std::exception {
 public:
  const char* what() const noexcept override { return "convertion error"; }
};

// One UTF-8 sequence into one or two UTF-16 units (out[1] is 0 for a single unit). Returns the
// bytes used (1-4), 0 for a null text or the terminator, -1 for an invalid or cut sequence.
int decodeUtf8Sequence(char16_t out[2], const char* text, size_t bytes_left);

// Number of UTF-16 units without terminator, or -1 for invalid UTF-8. With an output, stops when
// `capacity` units are used and writes a terminator when the end of the text was reached.
int utf8ToUtf16(char16_t* out, const char* text, size_t capacity);
// Number of bytes without terminator, or -1 for a lone or unpaired surrogate.
int utf16ToUtf8(char* out, const char16_t* text, size_t capacity);
// ANSI here is Windows-1252, the code page of the scripts' 8-bit texts.
int ansiToUtf8(char* out, const char* text, size_t capacity);
int utf8ToMultibyte(char* out, const char* text, size_t capacity);

// Owning converted path; moves by swapping.
template <typename Ch>
struct PathBuffer {
  std::basic_string<Ch> text;
  size_t length() const { return text.size(); }
  const Ch* c_str() const { return text.c_str(); }
};

// Backslash form, "\\?\" prefix (full form) or "\\?\UNC\" above 244 units; throws cvt_error.
PathBuffer<char16_t> toLongWidePath(const char* utf8_path);
PathBuffer<char> toMultibytePath(const char* utf8_path);
// stat of the UTF-8 path (native on this platform); keeps errno of the stat call.
int statUtf8Path(const char* utf8_path, struct stat* st);
// The platform counts as the NT family: 1.
unsigned char isWindowsNt();

// Full form of a path in the Windows sense over the current directory (used by toLongWidePath).
std::u16string fullWidePath(const std::u16string& path);

}  // namespace kitconv
