/*
 * Converts zero-terminated texts between UTF-8, UTF-16 and Windows-1252, and builds path forms
 * from them. UTF-16 is the middle step: both ANSI directions pass through a temporary wide buffer.
 * The converters report bad input as -1, which the path builders turn into cvt_error. Passing a
 * null output to utf8ToUtf16, utf16ToUtf8 or ansiToUtf8 only measures, and toLongWidePath uses
 * this to size its buffer before converting.
 */
#include "base/conv.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace kitconv {
namespace {

// Windows-1252 0x80-0x9F; 0 marks the five unassigned bytes.
const char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// ASCII and 0xA0..0xFF have the same values in both sets; the rest is searched in the table, so
// U+20AC at index 0 gives 0x80. Answers -1 when Windows-1252 has no such character, which includes
// the control codes U+0080..U+009F.
int unitToAnsi(char16_t u) {
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return u;
  for (int i = 0; i < 32; ++i)
    if (kCp1252High[i] && kCp1252High[i] == u) return 0x80 + i;
  return -1;
}

}  // namespace

// Stricter than a plain bit decoder: surrogates and the noncharacters U+FFFE and U+FFFF are
// refused too. A 0 result means the end of the text, so callers must test for it apart from -1.
int decodeUtf8Sequence(char16_t out[2], const char* text, size_t left) {
  if (!text) return 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  if (left < 1) return -1;
  unsigned char b0 = s[0];
  out[1] = 0;
  if (b0 == 0) {
    out[0] = 0;
    return 0;
  }
  if (b0 < 0x80) {
    out[0] = b0;
    return 1;
  }
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !cont(s[1])) return -1;
    out[0] = char16_t(((b0 & 0x1F) << 6) | (s[1] & 0x3F));
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(s[1]) || !cont(s[2])) return -1;
    // The second byte settles three cases: below 0xA0 after 0xE0 is overlong, from 0xA0 after 0xED
    // is a surrogate, and EF BF BE or EF BF BF is a noncharacter.
    if (b0 == 0xE0 && s[1] < 0xA0) return -1;
    if (b0 == 0xED && s[1] >= 0xA0) return -1;
    if (b0 == 0xEF && s[1] == 0xBF && (s[2] == 0xBE || s[2] == 0xBF)) return -1;
    out[0] = char16_t(((b0 & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F));
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(s[1]) || !cont(s[2]) || !cont(s[3])) return -1;
    // Below 0x90 after 0xF0 would be overlong; from 0x90 after 0xF4 would pass U+10FFFF.
    if (b0 == 0xF0 && s[1] < 0x90) return -1;
    if (b0 == 0xF4 && s[1] >= 0x90) return -1;
    uint32_t c = ((b0 & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
    // For F0 9F 98 80, c is 0x1F600; less 0x10000 that is 0xF600, whose upper bits give 0xD83D and
    // lower ten bits 0xDE00.
    out[0] = char16_t(0xD800 + ((c - 0x10000) >> 10));
    out[1] = char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    return 4;
  }
  return -1;
}

int utf8ToUtf16(char16_t* out, const char* text, size_t capacity) {
  if (!text) return -1;
  size_t left = std::strlen(text);
  size_t pos = 0, units = 0;
  while (true) {
    char16_t pair[2];
    // The + 1 counts the terminator, so at the end of the text the decoder still has one byte to
    // read and answers 0 instead of -1.
    int used = decodeUtf8Sequence(pair, text + pos, left - pos + 1);
    if (used < 0) return -1;
    if (used == 0) {
      if (out && units < capacity) out[units] = 0;
      break;
    }
    // A low surrogate is never zero, so a nonzero second unit reliably marks a pair.
    size_t need = pair[1] ? 2 : 1;
    if (out) {
      // A pair is never split: with one unit left, neither half is written. On this exit the
      // output has no terminator, and the count covers only what was stored.
      if (units + need > capacity) break;
      out[units] = pair[0];
      if (pair[1]) out[units + 1] = pair[1];
    }
    units += need;
    pos += size_t(used);
  }
  return int(units);
}

int utf16ToUtf8(char* out, const char16_t* text, size_t capacity) {
  if (!text) return -1;
  size_t bytes = 0;
  for (size_t i = 0; text[i]; ++i) {
    uint32_t c = text[i];
    if (c >= 0xDC00 && c <= 0xDFFF) return -1;
    if (c >= 0xD800 && c <= 0xDBFF) {
      // Reading one past a high surrogate stays in bounds, since at worst it is the terminator,
      // which fails the range test below.
      char16_t lo = text[i + 1];
      if (lo < 0xDC00 || lo > 0xDFFF) return -1;
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    }
    unsigned char buf[4];
    int n;
    if (c < 0x80) {
      buf[0] = uint8_t(c);
      n = 1;
    } else if (c < 0x800) {
      buf[0] = uint8_t(0xC0 | (c >> 6));
      buf[1] = uint8_t(0x80 | (c & 0x3F));
      n = 2;
    } else if (c < 0x10000) {
      buf[0] = uint8_t(0xE0 | (c >> 12));
      buf[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
      buf[2] = uint8_t(0x80 | (c & 0x3F));
      n = 3;
    } else {
      buf[0] = uint8_t(0xF0 | (c >> 18));
      buf[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
      buf[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
      buf[3] = uint8_t(0x80 | (c & 0x3F));
      n = 4;
    }
    if (out) {
      // Output is cut between characters, never inside one. The result is then the bytes stored,
      // so it alone does not tell a cut text from a complete one.
      if (bytes + size_t(n) > capacity) {
        if (bytes < capacity) out[bytes] = 0;
        return int(bytes);
      }
      std::memcpy(out + bytes, buf, size_t(n));
    }
    bytes += size_t(n);
  }
  if (out && bytes < capacity) out[bytes] = 0;
  return int(bytes);
}

int ansiToUtf8(char* out, const char* text, size_t capacity) {
  if (!text) return -1;
  size_t len = std::strlen(text);
  std::vector<char16_t> wide(len + 1);
  for (size_t i = 0; i < len; ++i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    char16_t u = b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : char16_t(b);
    // Zero can only come from an unassigned table entry, because strlen already keeps zero bytes
    // out of the loop.
    if (!u) return -1;
    wide[i] = u;
  }
  wide[len] = 0;
  return utf16ToUtf8(out, wide.data(), capacity);
}

int utf8ToMultibyte(char* out, const char* text, size_t capacity) {
  if (!text) return -1;
  size_t len = std::strlen(text);
  std::vector<char16_t> wide(len + 1);
  // UTF-8 never yields more units than it has bytes, so len + 1 units hold the whole text and its
  // terminator.
  int units = utf8ToUtf16(wide.data(), text, len + 1);
  if (units < 0 || size_t(units) >= len + 1) return -1;
  size_t n = 0;
  for (int i = 0; i < units; ++i) {
    int a = unitToAnsi(wide[size_t(i)]);
    if (a < 0) return -1;
    // Keeps one byte for the terminator: capacity 4 takes three characters, and a fourth fails the
    // call instead of cutting the text.
    if (n + 1 >= capacity) return -1;
    out[n++] = char(a);
  }
  if (n < capacity) out[n] = 0;
  return int(n);
}

std::u16string fullWidePath(const std::u16string& path) {
  // A drive path or a rooted one is already full; a relative one goes under the current folder.
  bool drive = path.size() >= 3 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/');
  bool rooted = !path.empty() && (path[0] == u'\\' || path[0] == u'/');
  std::u16string full;
  if (drive || rooted) {
    full = path;
  } else {
    std::vector<char> cwd(4096);
    if (!getcwd(cwd.data(), cwd.size())) throw cvt_error();
    std::vector<char16_t> w(cwd.size() + 1);
    if (utf8ToUtf16(w.data(), cwd.data(), w.size()) < 0) throw cvt_error();
    full = w.data();
    // At the root folder the current path already ends in a slash, so none is added.
    if (full.empty() || full.back() != u'/') full += u'/';
    full += path;
  }
  for (auto& c : full)
    if (c == u'/') c = u'\\';
  // Drop "." parts and fold ".." parts, as the full form does.
  std::vector<std::u16string> parts;
  std::u16string head, cur;
  size_t i = 0;
  // The drive stays outside the parts list, so no ".." can remove it.
  if (full.size() >= 2 && full[1] == u':') {
    head = full.substr(0, 2);
    i = 2;
  }
  // Runs one step past the last character so that the final part is handled like those followed by
  // a backslash. C:\a\..\b pushes a, pops it, pushes b, and gives C:\b.
  for (; i <= full.size(); ++i) {
    if (i == full.size() || full[i] == u'\\') {
      if (cur == u"..") {
        // A ".." with nothing left to remove is dropped, so the path cannot climb above its root.
        if (!parts.empty()) parts.pop_back();
      } else if (!cur.empty() && cur != u".") {
        parts.push_back(cur);
      }
      cur.clear();
    } else {
      cur += full[i];
    }
  }
  std::u16string out = head;
  for (auto& p : parts) out += u"\\" + p;
  if (out == head) out += u"\\";
  return out;
}

PathBuffer<char16_t> toLongWidePath(const char* utf8_path) {
  int units = utf8ToUtf16(nullptr, utf8_path, 0);
  if (units < 0) throw cvt_error();
  std::vector<char16_t> buf(size_t(units) + 1);
  // The second pass must store exactly the measured number of units; anything else is treated as a
  // failed conversion.
  if (utf8ToUtf16(buf.data(), utf8_path, buf.size()) != units) throw cvt_error();
  std::u16string p(buf.data(), size_t(units));
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  PathBuffer<char16_t> r;
  // Up to 244 units only the slashes change: a short relative path stays relative and keeps its
  // "." and ".." parts.
  if (p.size() <= 244) {
    r.text = std::move(p);
  } else if (p.size() > 2 && p[0] == u'\\' && p[1] == u'\\' && p[2] != u'.') {
    // The two leading backslashes are replaced by the prefix, so \\server\share\x becomes
    // \\?\UNC\server\share\x.
    r.text = u"\\\\?\\UNC\\" + p.substr(2);
  } else {
    r.text = u"\\\\?\\" + fullWidePath(p);
  }
  return r;
}

PathBuffer<char> toMultibytePath(const char* utf8_path) {
  if (!utf8_path) throw cvt_error();
  size_t cap = std::strlen(utf8_path) * 1 + 1;  // one byte per character in Windows-1252
  std::vector<char> buf(cap);
  int n = utf8ToMultibyte(buf.data(), utf8_path, cap);
  if (n < 0 || size_t(n) >= cap) throw cvt_error();
  PathBuffer<char> r;
  r.text.assign(buf.data(), size_t(n));
  return r;
}

int statUtf8Path(const char* utf8_path, struct stat* st) {
  // Sets errno itself, so a caller can read it after any -1, whether or not stat was reached.
  if (!utf8_path || !st) {
    errno = EINVAL;
    return -1;
  }
  return ::stat(utf8_path, st);
}

unsigned char isWindowsNt() {
  static const unsigned char is_windows_nt = 1;
  return is_windows_nt;
}

}  // namespace kitconv
