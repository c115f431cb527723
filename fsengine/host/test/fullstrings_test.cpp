// FullStrings: lossless conversions, case folding, DOS patterns, copies and searches.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vexl/host/FullStrings.h"

namespace {

using vexlhost::FullStrings;

// Converts an 8-bit name into a 64-unit buffer and hands the status back through st. A failed
// conversion comes back as an empty string, so a caller must look at st to tell it from an empty
// name. cap may be lowered to provoke a full buffer but must not pass 64, the real size of out.
std::u16string Convert8To16(FullStrings& s, const std::string& in, VexlStatus* st, std::uint32_t cap = 64) {
    char16_t out[64] = {};
    std::uint32_t n = 0;
    *st = s.Convert(VEXL_NAME_8BIT, in.data(), static_cast<std::uint32_t>(in.size()), out, cap, &n);
    return std::u16string(out, *st == VEXL_SUCCESS ? n : 0);
}

TEST(FullStrings, ConversionsAreLossless) {
    FullStrings s;
    // The samples need one to four UTF-8 bytes a character. The unpaired surrogates D800 and DC00
    // are no valid text, yet a name may hold them and must come back unchanged; the empty name
    // must convert too.
    const std::u16string samples[] = {u"plain", u"\u00E9t\u00E9", u"\u65E5\u672C", u"\U0001F600x", u"a\xD800z",
                                      u"\xDC00", u""};
    for (const auto& w : samples) {
        char narrow[64] = {};
        std::uint32_t n = 0;
        ASSERT_EQ(s.Convert(VEXL_NAME_UTF16, w.data(), static_cast<std::uint32_t>(w.size()), narrow, 64, &n), VEXL_SUCCESS);
        VexlStatus st = 0;
        EXPECT_EQ(Convert8To16(s, std::string(narrow, n), &st), w);
        EXPECT_EQ(st, VEXL_SUCCESS);
        EXPECT_EQ(vexlhost::Utf8To16(vexlhost::Utf16To8(w)), w);
    }
}

TEST(FullStrings, ConversionErrors) {
    FullStrings s;
    VexlStatus st = 0;
    // The byte FF can't occur anywhere in UTF-8.
    Convert8To16(s, "\xFF", &st);
    EXPECT_EQ(st, VEXL_ERR_BAD_NAME);
    Convert8To16(s, "\xC0\x80", &st);  // overlong
    EXPECT_EQ(st, VEXL_ERR_BAD_NAME);
    Convert8To16(s, "\xE2\x82", &st);  // truncated
    EXPECT_EQ(st, VEXL_ERR_BAD_NAME);
    Convert8To16(s, "abcd", &st, 3);
    EXPECT_EQ(st, VEXL_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(Convert8To16(s, "abc", &st, 3), u"abc");  // exactly full: no terminator needed
    EXPECT_EQ(st, VEXL_SUCCESS);
    char out[4];
    std::uint32_t n = 0;
    // Each of the two characters takes two bytes in UTF-8, so four are needed and a capacity of
    // three must fail.
    EXPECT_EQ(s.Convert(VEXL_NAME_UTF16, u"\u00E9\u00E9", 2, out, 3, &n), VEXL_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(s.Convert(5, "a", 1, out, 3, &n), VEXL_ERR_BAD_NAME_TYPE);
    // Archive names that are not UTF-8 are code page 437.
    char16_t wide[8] = {};
    // 0x82 is a UTF-8 continuation byte and can't start a character, so the name falls back to
    // code page 437, where it is U+00E9.
    ASSERT_EQ(s.ConvertArchiveName(VEXL_NAME_8BIT, "\x82t\x82", 3, wide, 8, &n), VEXL_SUCCESS);
    EXPECT_EQ(std::u16string(wide, n), u"\u00E9t\u00E9");
}

TEST(FullStrings, ComparisonsFoldCase) {
    FullStrings s;
    // The two names differ only in the second byte of each accented letter, so folding has to work
    // on decoded characters, not on ASCII bytes.
    EXPECT_EQ(s.CompareNoCase(VEXL_NAME_8BIT, "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"), 0);
    EXPECT_EQ(s.CompareNoCase(VEXL_NAME_UTF16, u"stra\u00DFe", u"STRA\u00DFE"), 0);
    EXPECT_NE(s.Compare(VEXL_NAME_8BIT, "abc", "ABC"), 0);
    EXPECT_LT(s.Compare(VEXL_NAME_UTF16, u"abc", u"abd"), 0);
    // A count of 3 keeps the differing fourth characters out of the comparison.
    EXPECT_EQ(s.CompareNNoCase(VEXL_NAME_8BIT, "abcX", "ABCy", 3), 0);
    EXPECT_NE(s.CompareN(VEXL_NAME_8BIT, "abcX", "ABCy", 3), 0);
    EXPECT_EQ(s.UpcaseChar('a'), static_cast<std::uint32_t>('A'));
    EXPECT_EQ(s.UpcaseChar(0x00E9), 0x00C9u);
    // A character without an upper case comes back as it is, also beyond 16 bits.
    EXPECT_EQ(s.UpcaseChar(0x1F600), 0x1F600u);
    EXPECT_EQ(s.Length(VEXL_NAME_UTF16, u"\u00E9t\u00E9"), 3u);
    // Length counts units of the name type, not characters: the same three letters are 3 UTF-16
    // units but 2 + 1 + 2 = 5 bytes.
    EXPECT_EQ(s.Length(VEXL_NAME_8BIT, "\xC3\xA9t\xC3\xA9"), 5u);
    EXPECT_EQ(s.Length(7, "x"), 0u);
}

TEST(FullStrings, NameCompareNamesAndDosPatterns) {
    FullStrings s;
    struct Case {
        const char* name;
        const char* pattern;
        std::uint32_t flag;
        bool match;
    };
    const Case cases[] = {
        {"Readme.TXT", "readme.txt", 1, true}, {"readme.txt", "readme.tx", 1, false},
        {"readme.txt", "*", 0, true},          {"readme.txt", "*.*", 0, true},
        {"readme", "*.*", 0, true},            {"readme.txt", "*.TXT", 0, true},
        {"readme.txt", "r?adme.*", 0, true},   {"readme.txt", "r?adme", 0, false},
        {"readme.txt", "*me*", 0, true},       {"a", "??", 0, false},
        {"readme.txt", "*.doc", 0, false},     {"\xC3\xA9t\xC3\xA9", "\xC3\x89*", 0, true},
        {"a*b", "a*b", 1, true},               {"axb", "a*b", 1, false},
    };
    for (const auto& c : cases) {
        VexlStatus st = s.NameCompare(VEXL_NAME_8BIT, c.name, c.pattern, c.flag);
        EXPECT_EQ(st, c.match ? VEXL_SUCCESS : VEXL_ERR_NOT_FOUND) << c.name << " ~ " << c.pattern;
    }
    EXPECT_EQ(s.NameCompareN(VEXL_NAME_UTF16, u"aXYZ", u"A", 1, 1), VEXL_SUCCESS);
    // The count of 10 is the length of the name; the pattern is shorter and still has to match.
    EXPECT_EQ(s.NameCompareN(VEXL_NAME_UTF16, u"report.doc", u"*.DOC", 10, 0), VEXL_SUCCESS);
}

TEST(FullStrings, CopiesAndSearches) {
    FullStrings s;
    char buf[16] = {};
    s.Copy(VEXL_NAME_8BIT, buf, "abc");
    s.Concat(VEXL_NAME_8BIT, buf, "def");
    EXPECT_STREQ(buf, "abcdef");
    // The filler shows which bytes the next copies leave alone.
    std::memset(buf, '#', sizeof(buf));
    s.CopyN(VEXL_NAME_8BIT, buf, "xyzzy", 3);
    EXPECT_EQ(std::string(buf, 4), "xyz#");  // no terminator past count
    s.CopyN(VEXL_NAME_8BIT, buf, "ab", 5);
    // Two characters and three zeros fill the count of 5, and byte 5 keeps its filler. The
    // explicit length 6 stops the expected string from ending at its first zero.
    EXPECT_EQ(std::string(buf, 6), std::string("ab\0\0\0#", 6));
    char16_t measured[8] = {};
    std::uint32_t mn = 0;
    // VEXL_LENGTH_MEASURE in place of a length makes Convert find the end of the source by its
    // terminator.
    ASSERT_EQ(s.Convert(VEXL_NAME_8BIT, "\xC3\xA9t\xC3\xA9", VEXL_LENGTH_MEASURE, measured, 8, &mn), VEXL_SUCCESS);
    EXPECT_EQ(std::u16string(measured, mn), u"\u00E9t\u00E9");
    char16_t w[16] = {};
    s.Copy(VEXL_NAME_UTF16, w, u"a.b.c");
    EXPECT_EQ(static_cast<const char16_t*>(s.FindChar(VEXL_NAME_UTF16, w, '.')), w + 1);
    EXPECT_EQ(static_cast<const char16_t*>(s.FindLastChar(VEXL_NAME_UTF16, w, '.')), w + 3);
    EXPECT_EQ(static_cast<const char16_t*>(s.FindSubstring(VEXL_NAME_UTF16, w, u"b.c")), w + 2);
    EXPECT_EQ(s.FindSubstring(VEXL_NAME_UTF16, w, u"zz"), nullptr);
    EXPECT_EQ(s.FindChar(9, w, '.'), nullptr);
}

}  // namespace
