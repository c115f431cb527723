/*
 * Tests the conversions between UTF-8, UTF-16 and the Windows-1252 code page, and the path helpers
 * that return converted text. The string converters are held to one convention: the result counts
 * units without the terminator, malformed input gives -1, a null output only counts, and the
 * capacity includes room for the terminator.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/conv.h"

using namespace kitconv;

namespace {

// Converts in two passes, counting first and then writing into a buffer with one extra unit for
// the terminator, which the resize cuts off. The negative count must be caught before it is cast
// to a size.
std::u16string wide(const char* s) {
  int n = utf8ToUtf16(nullptr, s, 0);
  if (n < 0) return u"<invalid>";
  std::u16string w(size_t(n) + 1, u'\0');
  utf8ToUtf16(w.data(), s, w.size());
  w.resize(size_t(n));
  return w;
}

TEST(Utf8, DecodeTable) {
  struct Case {
    const char* bytes;
    int used;
    // U+1F600 shows a pair: less 0x10000 it is 0xF600, whose upper bits give 0xD83D and low ten
    // bits 0xDE00. For a single unit u1 is 0, matching the zeroed out array.
    char16_t u0, u1;
  } cases[] = {
      {"A", 1, u'A', 0},
      {"\xC3\xA9", 2, 0xE9, 0},
      {"\xC0\x80", -1, 0, 0},             // overlong zero
      {"\xC1\xBF", -1, 0, 0},
      {"\xE0\x9F\xBF", -1, 0, 0},         // overlong three bytes
      {"\xED\xA0\x80", -1, 0, 0},         // encoded surrogate
      {"\xEF\xBF\xBE", -1, 0, 0},         // U+FFFE
      {"\xEF\xBF\xBF", -1, 0, 0},         // U+FFFF
      {"\xEF\xBF\xBD", 3, 0xFFFD, 0},
      {"\xF0\x9F\x98\x80", 4, 0xD83D, 0xDE00},
      {"\xF0\x8F\xBF\xBF", -1, 0, 0},
      {"\xF4\x90\x80\x80", -1, 0, 0},     // above U+10FFFF
      {"\xF5\x80\x80\x80", -1, 0, 0},
      {"\xC3", -1, 0, 0},                 // cut short
      {"\x80", -1, 0, 0},
  };
  for (auto& c : cases) {
    char16_t out[2] = {0, 0};
    int used = decodeUtf8Sequence(out, c.bytes, std::char_traits<char>::length(c.bytes));
    EXPECT_EQ(used, c.used) << c.bytes;
    if (used > 0) {
      EXPECT_EQ(out[0], c.u0);
      EXPECT_EQ(out[1], c.u1);
    }
  }
  char16_t out[2];
  // Nothing to decode, a null pointer or just the terminator, answers 0, distinct from the -1 for
  // bad bytes.
  EXPECT_EQ(decodeUtf8Sequence(out, nullptr, 4), 0);
  EXPECT_EQ(decodeUtf8Sequence(out, "", 1), 0);
}

TEST(Utf8, CountsAndCapacity) {
  EXPECT_EQ(utf8ToUtf16(nullptr, "a\xF0\x9F\x98\x80z", 0), 4);
  // The valid "a" in front earns no partial count.
  EXPECT_EQ(utf8ToUtf16(nullptr, "a\xC0\x80", 0), -1);
  char16_t buf[3] = {1, 1, 1};
  // A pair needs two free units: stops before it.
  EXPECT_EQ(utf8ToUtf16(buf, "ab\xF0\x9F\x98\x80", 3), 2);
  EXPECT_EQ(wide("h\xC3\xA9llo"), u"h\u00e9llo");
}

TEST(Utf16, ToUtf8) {
  char out[16];
  const char16_t good[] = {u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0};
  // 1 + 2 + 3 + 4 bytes for the four characters, terminator not counted.
  EXPECT_EQ(utf16ToUtf8(out, good, sizeof out), 10);
  EXPECT_STREQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  const char16_t high_then_letter[] = {0xD83D, u'x', 0};
  EXPECT_EQ(utf16ToUtf8(nullptr, high_then_letter, 0), -1);
  const char16_t lone_low[] = {0xDC00, 0};
  EXPECT_EQ(utf16ToUtf8(nullptr, lone_low, 0), -1);
  // Stops before a sequence that does not fit.
  char small[4];
  // The first two characters take three bytes and the terminator the fourth.
  EXPECT_EQ(utf16ToUtf8(small, good, sizeof small), 3);
  EXPECT_STREQ(small, "a\xC3\xA9");
}

TEST(Ansi, RoundTrip) {
  char out[16];
  EXPECT_EQ(ansiToUtf8(out, "caf\xE9 \x80", sizeof out), 9);
  EXPECT_STREQ(out, "caf\xC3\xA9 \xE2\x82\xAC");
  char back[16];
  EXPECT_EQ(utf8ToMultibyte(back, out, sizeof back), 6);
  EXPECT_STREQ(back, "caf\xE9 \x80");
  EXPECT_EQ(ansiToUtf8(out, "\x81", sizeof out), -1);            // unassigned in 1252
  EXPECT_EQ(utf8ToMultibyte(back, "\xE4\xB8\xAD", sizeof back), -1);  // no 1252 form
}

TEST(LongPath, Forms) {
  // 244 and 245 units straddle the limit: the first path only has its slash turned, the second
  // also gets the prefix.
  std::string drive = "C:/" + std::string(241, 'a');  // 244 units
  auto p = toLongWidePath(drive.c_str());
  EXPECT_EQ(p.length(), 244u);
  EXPECT_EQ(p.text.substr(0, 3), u"C:\\");
  std::string longer = "C:/x/" + std::string(240, 'a');  // 245 units
  auto q = toLongWidePath(longer.c_str());
  EXPECT_EQ(q.text, u"\\\\?\\C:\\x\\" + std::u16string(240, u'a'));
  std::string unc = "\\\\server\\share\\" + std::string(240, 'b');
  auto u = toLongWidePath(unc.c_str());
  EXPECT_EQ(u.text, u"\\\\?\\UNC\\server\\share\\" + std::u16string(240, u'b'));
  // A device path starts with two backslashes like a share, but must not get the UNC form.
  std::string dev = "\\\\.\\PhysicalDrive0\\" + std::string(240, 'c');
  auto d = toLongWidePath(dev.c_str());
  EXPECT_EQ(d.text.substr(0, 4), u"\\\\?\\");
  EXPECT_NE(d.text.substr(0, 8), u"\\\\?\\UNC\\");
  EXPECT_THROW(toLongWidePath("bad\xC0\x80"), cvt_error);
  try {
    // Well-formed UTF-8, so the failure comes from the character having no form in the code page.
    toMultibytePath("\xE4\xB8\xAD");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "convertion error");
  }
  EXPECT_EQ(toMultibytePath("caf\xC3\xA9").text, "caf\xE9");
  EXPECT_EQ(isWindowsNt(), 1);
}

}  // namespace
