/*
 * Checks how names are folded, compared, shortened, stored, narrowed and judged. The expected case
 * tables are expanded from rows of ranges and compared with both upcase functions for all 65536
 * units. Short names run through a sequence: MakeShortName builds the 8.3 form, AddShortNameTail
 * puts ~1 on it and BumpShortNameTail counts up in the same buffer. NameString is tested on
 * counting memory, so each kind of storage, swap and failure must also give back what it took. The
 * remaining tests run tables of cases through the rules for lengths, room and refused names.
 */
#include "vexl/driver/Names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vexl/host/FullStrings.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Strings.h"

namespace {

// The two mappings as lists of ranges: every unit of a range (or every second one) moves by delta.
struct UpRow {
    // Both ends are inclusive. With a step of 2 the row must begin on a unit that moves, because
    // the units between are skipped and keep their value.
    std::uint32_t first, last;
    int delta;
    int step;
};
// A row ends where the distance changes or a unit must stay: 0x00F7, the division sign, is left
// out between two rows with the same delta. 0x00FF has a row of its own since 255 + 121 = 376,
// which is 0x0178.
const UpRow kNtRows[] = {
    {0x0061, 0x007A, -32, 1}, {0x00E0, 0x00F6, -32, 1}, {0x00F8, 0x00FE, -32, 1}, {0x00FF, 0x00FF, 121, 1},
    {0x0101, 0x012F, -1, 2}, {0x0133, 0x0137, -1, 2}, {0x013A, 0x0148, -1, 2}, {0x014B, 0x0177, -1, 2},
    {0x017A, 0x017E, -1, 2}, {0x0183, 0x0185, -1, 2}, {0x0188, 0x0188, -1, 1}, {0x018C, 0x018C, -1, 1},
    {0x0192, 0x0192, -1, 1}, {0x0199, 0x0199, -1, 1}, {0x01A1, 0x01A5, -1, 2}, {0x01A8, 0x01A8, -1, 1},
    {0x01AD, 0x01AD, -1, 1}, {0x01B0, 0x01B0, -1, 1}, {0x01B4, 0x01B6, -1, 2}, {0x01B9, 0x01B9, -1, 1},
    {0x01BD, 0x01BD, -1, 1}, {0x01C6, 0x01C6, -2, 1}, {0x01C9, 0x01C9, -2, 1}, {0x01CC, 0x01CC, -2, 1},
    {0x01CE, 0x01DC, -1, 2}, {0x01DD, 0x01DD, -79, 1}, {0x01DF, 0x01EF, -1, 2}, {0x01F3, 0x01F3, -2, 1},
    {0x01F5, 0x01F5, -1, 1}, {0x01FB, 0x0217, -1, 2}, {0x0253, 0x0253, -210, 1}, {0x0254, 0x0254, -206, 1},
    {0x0256, 0x0257, -205, 1}, {0x0259, 0x0259, -202, 1}, {0x025B, 0x025B, -203, 1},
    {0x0260, 0x0260, -205, 1}, {0x0263, 0x0263, -207, 1}, {0x0268, 0x0268, -209, 1},
    {0x0269, 0x0269, -211, 1}, {0x026F, 0x026F, -211, 1}, {0x0272, 0x0272, -213, 1},
    {0x0275, 0x0275, -214, 1}, {0x0283, 0x0283, -218, 1}, {0x0288, 0x0288, -218, 1},
    {0x028A, 0x028B, -217, 1}, {0x0292, 0x0292, -219, 1}, {0x03AC, 0x03AC, -38, 1}, {0x03AD, 0x03AF, -37, 1},
    {0x03B1, 0x03C1, -32, 1}, {0x03C2, 0x03C2, -31, 1}, {0x03C3, 0x03CB, -32, 1}, {0x03CC, 0x03CC, -64, 1},
    {0x03CD, 0x03CE, -63, 1}, {0x03E3, 0x03EF, -1, 2}, {0x0430, 0x044F, -32, 1}, {0x0451, 0x045C, -80, 1},
    {0x045E, 0x045F, -80, 1}, {0x0461, 0x0481, -1, 2}, {0x0491, 0x04BF, -1, 2}, {0x04C2, 0x04C4, -1, 2},
    {0x04C8, 0x04C8, -1, 1}, {0x04CC, 0x04CC, -1, 1}, {0x04D1, 0x04EB, -1, 2}, {0x04EF, 0x04F5, -1, 2},
    {0x04F9, 0x04F9, -1, 1}, {0x0561, 0x0586, -48, 1}, {0x1E01, 0x1E95, -1, 2}, {0x1EA1, 0x1EF9, -1, 2},
    {0x1F00, 0x1F07, 8, 1}, {0x1F10, 0x1F15, 8, 1}, {0x1F20, 0x1F27, 8, 1}, {0x1F30, 0x1F37, 8, 1},
    {0x1F40, 0x1F45, 8, 1}, {0x1F51, 0x1F57, 8, 2}, {0x1F60, 0x1F67, 8, 1}, {0x1F70, 0x1F71, 74, 1},
    {0x1F72, 0x1F75, 86, 1}, {0x1F76, 0x1F77, 100, 1}, {0x1F78, 0x1F79, 128, 1}, {0x1F7A, 0x1F7B, 112, 1},
    {0x1F7C, 0x1F7D, 126, 1}, {0x1FB0, 0x1FB1, 8, 1}, {0x1FD0, 0x1FD1, 8, 1}, {0x1FE0, 0x1FE1, 8, 1},
    {0x1FE5, 0x1FE5, 7, 1}, {0x2170, 0x217F, -16, 1}, {0x24D0, 0x24E9, -26, 1}, {0xFF41, 0xFF5A, -32, 1},
};
// These rows go on top of the first list. Some repeat units already covered, such as 0x0450 to
// 0x045F, with the same result. Not every row leads from small to capital: 0x1FCC goes to 0x1FC3,
// and 0x023A plus 10795 becomes 0x2C65. Such rows are expected as they stand, so don't turn them
// round.
const UpRow kVistaAddedRows[] = {
    {0x0180, 0x0180, 195, 1}, {0x0195, 0x0195, 97, 1}, {0x019A, 0x019A, 163, 1}, {0x019E, 0x019E, 130, 1},
    {0x01BF, 0x01BF, 56, 1}, {0x01F9, 0x021F, -1, 2}, {0x0223, 0x0233, -1, 2}, {0x023A, 0x023A, 10795, 1},
    {0x023C, 0x023C, -1, 1}, {0x023E, 0x023E, 10792, 1}, {0x0242, 0x0242, -1, 1}, {0x0247, 0x024F, -1, 2},
    {0x026B, 0x026B, 10743, 1}, {0x027D, 0x027D, 10727, 1}, {0x0280, 0x0280, -218, 1},
    {0x0289, 0x0289, -69, 1}, {0x028C, 0x028C, -71, 1}, {0x037B, 0x037D, 130, 1}, {0x03D9, 0x03EF, -1, 2},
    {0x03F2, 0x03F2, 7, 1}, {0x03F8, 0x03F8, -1, 1}, {0x03FB, 0x03FB, -1, 1}, {0x0450, 0x045F, -80, 1},
    {0x048B, 0x04BF, -1, 2}, {0x04C2, 0x04CE, -1, 2}, {0x04CF, 0x04CF, -15, 1}, {0x04D1, 0x0513, -1, 2},
    {0x1D7D, 0x1D7D, 3814, 1}, {0x1F80, 0x1F87, 8, 1}, {0x1F90, 0x1F97, 8, 1}, {0x1FA0, 0x1FA7, 8, 1},
    {0x1FB3, 0x1FB3, 9, 1}, {0x1FCC, 0x1FCC, -9, 1}, {0x1FFC, 0x1FFC, -9, 1}, {0x214E, 0x214E, -28, 1},
    {0x2184, 0x2184, -1, 1}, {0x2C30, 0x2C5E, -48, 1}, {0x2C61, 0x2C61, -1, 1}, {0x2C68, 0x2C6C, -1, 2},
    {0x2C76, 0x2C76, -1, 1}, {0x2C81, 0x2CE3, -1, 2}, {0x2D00, 0x2D25, -7264, 1},
};

std::vector<std::uint16_t> Expand(bool vista) {
    std::vector<std::uint16_t> t(0x10000);
    // Each unit starts out mapped to itself, so whatever no row mentions is expected to stay
    // unchanged.
    for (std::uint32_t u = 0; u < 0x10000; ++u) t[u] = static_cast<std::uint16_t>(u);
    // The delta is added to the unit `u`, not to the value already in the table, so a unit covered
    // by two rows isn't moved twice. A negative delta wraps in 32 bits and the cut to 16 puts it
    // right: 0x61 with -32 gives 0x41.
    auto apply = [&](const UpRow* rows, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::uint32_t u = rows[i].first; u <= rows[i].last; u += rows[i].step)
                t[u] = static_cast<std::uint16_t>(u + rows[i].delta);
    };
    apply(kNtRows, std::size(kNtRows));
    if (vista) apply(kVistaAddedRows, std::size(kVistaAddedRows));
    return t;
}

TEST(Upcase, TablesMatchTheirRowsForEveryUnit) {
    const auto nt = Expand(false);
    const auto vista = Expand(true);
    int ntChanged = 0, vistaChanged = 0;
    for (std::uint32_t u = 0; u < 0x10000; ++u) {
        // ASSERT stops at the first wrong unit; a shifted table would otherwise print thousands of
        // messages.
        ASSERT_EQ(UnicodeUpcase(u), nt[u]) << std::hex << u;
        ASSERT_EQ(UnicodeUpcaseChar(static_cast<std::uint16_t>(u)), nt[u]) << std::hex << u;
        ASSERT_EQ(UnicodeUpcaseVista(u), vista[u]) << std::hex << u;
        ntChanged += nt[u] != u;
        vistaChanged += vista[u] != u;
    }
    // The totals guard the rows themselves. A row lost or widened here changes the count even if
    // the tested functions changed in the same way. The second list brings 874 - 636 = 238 more
    // units that move.
    EXPECT_EQ(ntChanged, 636);
    EXPECT_EQ(vistaChanged, 874);

    // Filled with zeros so that an entry the builder leaves out shows up as a mismatch for every
    // unit but 0.
    std::vector<char16_t> table(0x10000, 0);
    // The answer is a size in bytes: 65536 units of two bytes are 0x20000.
    EXPECT_EQ(BuildUpcaseTable(VEXL_UPCASE_VISTA, table.data()), 0x20000u);
    for (std::uint32_t u = 0; u < 0x10000; ++u) ASSERT_EQ(table[u], vista[u]);
    EXPECT_EQ(BuildUpcaseTable(VEXL_UPCASE_NT, table.data()), 0x20000u);
    for (std::uint32_t u = 0; u < 0x10000; ++u) ASSERT_EQ(table[u], nt[u]);
    // With a null buffer the size is still answered, here even for a kind other than the two used
    // above. A caller can ask for the size before it has memory.
    EXPECT_EQ(BuildUpcaseTable(7, nullptr), 0x20000u);
}

TEST(Upcase, KnownUnits) {
    EXPECT_EQ(UnicodeUpcase(0x00E9), 0x00C9u);
    EXPECT_EQ(UnicodeUpcase(0x00FF), 0x0178u);
    // The dotless i and the micro sign in the next line stay as they are, although Unicode gives
    // both a capital. Full Unicode case rules would break names that depend on these tables.
    EXPECT_EQ(UnicodeUpcase(0x0131), 0x0131u);
    EXPECT_EQ(UnicodeUpcase(0x00B5), 0x00B5u);
    // 0x023A changes in the second mapping but not in the first, so the two functions can't stand
    // in for each other.
    EXPECT_EQ(UnicodeUpcaseVista(0x023A), 0x2C65u);
    EXPECT_EQ(UnicodeUpcase(0x023A), 0x023Au);
    EXPECT_EQ(UnicodeUpcase(0x1F600), 0x1F600u);  // above 0xFFFF: unchanged
    EXPECT_EQ(UnicodeUpcase('a'), static_cast<std::uint32_t>('A'));
    // The backquote and the brace are the direct neighbours of 'a' and 'z', so they catch a range
    // that is one unit too wide.
    EXPECT_EQ(UnicodeUpcase('`'), static_cast<std::uint32_t>('`'));
    EXPECT_EQ(UnicodeUpcase('{'), static_cast<std::uint32_t>('{'));
    char16_t s[] = u"straße ÿ";
    // Eight units including the blank. The mapping goes from one unit to one unit, so the sharp s
    // can't become "SS" and stays, while the last letter becomes 0x0178.
    UnicodeUpcaseString(s, 8);
    EXPECT_EQ(std::u16string(s), u"STRAßE Ÿ");
}

TEST(Upcase, NameCompare) {
    struct Case {
        std::u16string a, b;
        bool exact;
        int sign;  // -1, 0, 1
    };
    // With `exact` the raw units decide, so 'a' (0x61) is greater than 'A' (0x41). Otherwise both
    // sides are folded first, and a name that is the beginning of the other sorts before it.
    const Case cases[] = {
        {u"ab", u"AB", false, 0},   {u"ab", u"AB", true, 1},    {u"ab", u"abc", false, -1},
        {u"abc", u"ab", false, 1},  {u"é", u"É", false, 0},     {u"a", u"b", false, -1},
        {u"", u"", true, 0},        {u"ÿ", u"Ÿ", false, 0},     {u"z", u"\u00e0", false, -1},
    };
    for (const Case& c : cases) {
        const int r = UnicodeNameCompare(c.a.data(), static_cast<std::uint32_t>(c.a.size()), c.b.data(),
                                         static_cast<std::uint32_t>(c.b.size()), c.exact);
        // Reduces the result to -1, 0 or 1, because these cases promise a sign and not a size.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
    EXPECT_EQ(UnicodeNameCompare(u"ab", 2, u"abc", 3, false), -1);
}

// Makes a short name from zero-terminated 8-bit text and checks status and length on the way. A
// failed check here is reported but doesn't stop the caller, which still gets the text to compare.
std::string Short(const char* name, bool upcase = true, std::uint32_t* lenOut = nullptr) {
    vexlhost::FullStrings strings;
    char out[16] = {};
    // 99 can't be the length of a name of at most 12 bytes, so a call that leaves the length unset
    // is noticed.
    std::uint32_t len = 99;
    // The 13 units of room are 8 for the base, the dot, 3 for the extension and the ending zero.
    // VEXL_LENGTH_MEASURE leaves it to the function to find the length of the input.
    EXPECT_EQ(MakeShortName(&strings, VEXL_NAME_8BIT, name, VEXL_LENGTH_MEASURE, out, 13, upcase, &len),
              VEXL_SUCCESS);
    EXPECT_EQ(len, std::string(out).size());
    if (lenOut) *lenOut = len;
    return out;
}

TEST(ShortNames, MakeShortName) {
    struct Case {
        const char* in;
        bool upcase;
        const char* out;
    };
    // The last dot starts the extension, other dots and blanks vanish, and characters not allowed
    // in 8.3 names become '_'. So "archive.tar.gz" gives the base "archivetar", cut to ARCHIVET,
    // and "GZ". The limits count bytes in 8-bit names: the extension has room for one two-byte
    // letter, as a second would make four bytes. A character is never split, and here only ASCII
    // letters are raised.
    const Case cases[] = {
        {"readme.txt", true, "README.TXT"}, {"a.b.c", false, "ab.c"},
        {"longfilename.html", false, "longfile.htm"}, {"...x...", false, "x"},
        {"a+b", false, "a_b"}, {"my file", false, "myfile"}, {"abc.", false, "abc"},
        {"...", false, ""}, {"a,b;c=d[e]f", false, "a_b_c_d_"}, {"x.a+b", false, "x.a_b"},
        {"verylongbase", true, "VERYLONG"}, {"name.", true, "NAME"}, {" .txt", true, ".TXT"},
        {"archive.tar.gz", true, "ARCHIVET.GZ"}, {"Ünïcode.ÄÖ", true, "ÜNïCOD.Ä"},
        {"a.b c d e", true, "A.BCD"},
    };
    for (const Case& c : cases) EXPECT_EQ(Short(c.in, c.upcase), c.out) << c.in;

    vexlhost::FullStrings strings;
    char16_t wide[16] = {};
    std::uint32_t len = 0;
    // In UTF-16 the limits count units, so an accented letter takes one place and is raised too.
    // The base joins to "résumé" and "file", of which eight units remain.
    const std::u16string in = u"résumé file.döc";
    ASSERT_EQ(MakeShortName(&strings, VEXL_NAME_UTF16, in.c_str(), static_cast<std::uint32_t>(in.size()), wide, 13,
                            true, &len),
              VEXL_SUCCESS);
    EXPECT_EQ(std::u16string(wide), u"RÉSUMÉFI.DÖC");
    EXPECT_EQ(len, 12u);

    char out[16];
    // Refused in turn: no string operations, a length of zero, room for 12 units where 13 are
    // needed, and an unknown name type.
    EXPECT_EQ(MakeShortName(nullptr, VEXL_NAME_8BIT, "a", 1, out, 13, false, nullptr), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(MakeShortName(&strings, VEXL_NAME_8BIT, "a", 0, out, 13, false, nullptr), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(MakeShortName(&strings, VEXL_NAME_8BIT, "a", 1, out, 12, false, nullptr), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(MakeShortName(&strings, 3, "a", 1, out, 13, false, nullptr), VEXL_ERR_INVALID_PARAMETER);
}

TEST(ShortNames, TailsAndCollisions) {
    struct Case {
        const char* in;
        const char* tail;
    };
    // The tail takes two places, so the base may keep six: ABCDEFGH and ABCDEFG both become
    // ABCDEF~1, while AB is kept whole. Where the sixth byte would be the first half of a two-byte
    // character, the cut moves back to five. An empty name becomes just "~1".
    const Case cases[] = {
        {"ABCDEFGH.TXT", "ABCDEF~1.TXT"}, {"AB.C", "AB~1.C"}, {"ABC", "ABC~1"},
        {"ABCDEFG.TXT", "ABCDEF~1.TXT"}, {"ABCDEF.TXT", "ABCDEF~1.TXT"}, {"ABCDEFGH", "ABCDEF~1"},
        {"ABCDEFG", "ABCDEF~1"}, {"A", "A~1"}, {"", "~1"},
        {"ABCDE\xC3\xA9.TXT", "ABCDE~1.TXT"},       // a UTF-8 character is dropped whole
        {"ABCDE\xC3\xA9H", "ABCDE~1"},
    };
    for (const Case& c : cases) {
        // The tail is added in place and may lengthen the name, as with AB.C, which grows from
        // four to six. The buffer therefore needs room for a full 8.3 name, whatever it holds now.
        char buf[13] = {};
        std::strcpy(buf, c.in);
        std::uint32_t len = 0;
        ASSERT_EQ(AddShortNameTail(VEXL_NAME_8BIT, buf, &len), VEXL_SUCCESS);
        EXPECT_STREQ(buf, c.tail) << c.in;
        EXPECT_EQ(len, std::strlen(c.tail));
    }

    struct Bump {
        const char* in;
        const char* out;  // null: VEXL_ERR_EMPTY_NAME
    };
    // A new digit costs the base a character only when all eight places are taken: ABCDEF~9
    // becomes ABCDE~10, but AB~9 just grows. The last tilde counts, and digits must fill the space
    // between it and the dot or the end. After 999999 a tail would fill all eight places and leave
    // no base, so the count ends there.
    const Bump bumps[] = {
        {"ABCDEF~9.TXT", "ABCDE~10.TXT"}, {"AB~9.C", "AB~10.C"}, {"ABC~1", "ABC~2"}, {"AB~1X", nullptr},
        {"ABCDE~99.TXT", "ABCD~100.TXT"}, {"A~999999", nullptr}, {"ABCDEF", nullptr}, {"AB~.C", nullptr},
        {"A~B~1", "A~B~2"}, {"X~99999", "X~100000"}, {"ABCDEF~1", "ABCDEF~2"}, {"ABCDEF~9", "ABCDE~10"},
        {"ABCD\xC3\xA9~9.TXT", "ABCD~10.TXT"}, {"AB\xE2\x82\xAC~99", "AB~100"},
    };
    for (const Bump& b : bumps) {
        char buf[13] = {};
        std::strcpy(buf, b.in);
        std::uint32_t len = 0;
        const VexlStatus st = BumpShortNameTail(VEXL_NAME_8BIT, buf, &len);
        if (b.out == nullptr) {
            EXPECT_EQ(st, VEXL_ERR_EMPTY_NAME) << b.in;
        } else {
            ASSERT_EQ(st, VEXL_SUCCESS) << b.in;
            EXPECT_STREQ(buf, b.out);
            EXPECT_EQ(len, std::strlen(b.out));
        }
    }

    // Generating tails until the name is free: every candidate is a valid 8.3 name and all differ.
    char16_t name[13] = u"LONGNA.TXT";
    std::uint32_t len = 0;
    ASSERT_EQ(AddShortNameTail(VEXL_NAME_UTF16, name, &len), VEXL_SUCCESS);
    std::vector<std::u16string> seen{name};
    // Starting at 2 keeps `i` equal to the number in the tail. Going to 120000 passes every tail
    // width from one digit to six.
    for (int i = 2; i <= 120000; ++i) {
        ASSERT_EQ(BumpShortNameTail(VEXL_NAME_UTF16, name, &len), VEXL_SUCCESS);
        const std::u16string s(name);
        ASSERT_EQ(s.size(), len);
        const auto dot = s.find(u'.');
        // The extension keeps its place: the dot is always followed by three units, however much
        // of the base has gone.
        ASSERT_EQ(dot, s.size() - 4);
        ASSERT_LE(dot, 8u);
        // Compares with the candidate just before, which catches a counter that stands still.
        ASSERT_NE(s, seen.back());
        if (i == 10) {
            EXPECT_EQ(s, u"LONGN~10.TXT");
        }
        if (i == 100000) {
            // Six digits and the tilde leave one place for the base; the count of 10 above leaves
            // five.
            EXPECT_EQ(s, u"L~100000.TXT");
        }
        seen.push_back(s);
    }
}

TEST(NameStringTest, HoldsNamesOfEveryKind) {
    // Declared outside the inner scope so that it outlives the holder. The final check then sees
    // the memory after the destructor of `n` has run.
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    {
        NameString n(&mem);
        // Short 8-bit names convert into the holder without an allocation.
        ASSERT_EQ(n.Set(VEXL_NAME_8BIT, "hello.txt", -1, &strings, false), VEXL_SUCCESS);
        EXPECT_EQ(std::u16string(n.Data()), u"hello.txt");
        EXPECT_TRUE(n.IsInline());
        // The count of all allocations so far is checked, not the live blocks, so a buffer taken
        // and given back at once would show too.
        EXPECT_EQ(mem.Allocations(), 0u);
        // Twelve bytes that are fewer units move back inline.
        ASSERT_EQ(n.Set(VEXL_NAME_8BIT, "ééééééé", -1, &strings, false), VEXL_SUCCESS);
        // The seven letters are 14 bytes in UTF-8 but seven units once converted, and the number
        // of units decides whether the text may lie inline. A buffer used on the way must have
        // been given back, as the next checks show.
        EXPECT_EQ(n.Length(), 7u);
        EXPECT_TRUE(n.IsInline());
        EXPECT_TRUE(mem.AllFreed()) << mem.Report();
        // Longer names own a buffer.
        ASSERT_EQ(n.Set(VEXL_NAME_8BIT, "a rather long file name.txt", -1, &strings, false), VEXL_SUCCESS);
        EXPECT_TRUE(n.Owned());
        EXPECT_EQ(std::u16string(n.Data(), n.Length()), u"a rather long file name.txt");
        // Data stays zero-terminated behind Length, because other checks here read it as a plain
        // string.
        EXPECT_EQ(n.Data()[n.Length()], 0);
        EXPECT_EQ(mem.LiveBlocks(), 1u);
        // UTF-16 without the copy flag is referenced, with it copied.
        const char16_t* ref = u"referenced name";
        ASSERT_EQ(n.Set(VEXL_NAME_UTF16, ref, 15, &strings, false), VEXL_SUCCESS);
        // The holder keeps the caller's pointer, so the caller's text must outlive it. The buffer
        // owned before is released at this change.
        EXPECT_EQ(n.Data(), ref);
        EXPECT_TRUE(mem.AllFreed()) << mem.Report();
        ASSERT_EQ(n.Set(VEXL_NAME_UTF16, ref, -1, &strings, true), VEXL_SUCCESS);
        EXPECT_NE(n.Data(), ref);
        EXPECT_EQ(std::u16string(n.Data()), u"referenced name");
        // A shorter copy reuses the buffer in place.
        const void* before = n.Data();
        ASSERT_EQ(n.SetUtf16(u"short", 5), VEXL_SUCCESS);
        // The same address proves that no new buffer was taken, which also matters for the next
        // step, where the source lies in this very buffer.
        EXPECT_EQ(n.Data(), before);
        EXPECT_EQ(std::u16string(n.Data()), u"short");
        // A copy of part of its own name.
        ASSERT_EQ(n.SetUtf16(n.Data() + 1, 3), VEXL_SUCCESS);
        // Source and destination overlap: three units starting at the second one move to the
        // front. The terminating zero has to follow the move, or it could overwrite units not yet
        // copied.
        EXPECT_EQ(std::u16string(n.Data()), u"hor");
    }
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
}

TEST(NameStringTest, Failures) {
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    NameString n(&mem);
    // A null name, an empty one, an explicit length of zero and an unknown type are all invalid
    // parameters, not empty names.
    EXPECT_EQ(n.Set(VEXL_NAME_8BIT, nullptr, 3, &strings, false), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(n.Set(VEXL_NAME_8BIT, "", -1, &strings, false), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(n.Set(VEXL_NAME_8BIT, "abc", 0, &strings, false), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(n.Set(5, "abc", 3, &strings, false), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(n.SetUtf16(nullptr, 2), VEXL_ERR_INVALID_PARAMETER);
    mem.FailFrom(1);
    EXPECT_EQ(n.Set(VEXL_NAME_8BIT, "a name longer than twelve", -1, &strings, false), VEXL_ERR_NO_MEMORY);
    // After a failed Set the holder is empty, so a caller never works on part of a name.
    EXPECT_EQ(n.Length(), 0u);
    EXPECT_EQ(n.SetUtf16(u"a name longer than twelve", 25), VEXL_ERR_NO_MEMORY);
    EXPECT_EQ(n.Set(VEXL_NAME_8BIT, "short", -1, &strings, false), VEXL_SUCCESS);  // needs no memory
    // Zero switches the failures off. Otherwise the next call could answer "no memory" before the
    // host's missing conversion is reached.
    mem.FailFrom(0);
    // A host without conversions: the holder is empty and the status comes through.
    vexlkit::MinimalStrings minimal;
    EXPECT_EQ(n.Set(VEXL_NAME_8BIT, "a name longer than twelve", -1, &minimal, false), VEXL_ERR_NOT_IMPLEMENTED);
    // The holder had "short" in it before this call; a failed conversion must not leave the old
    // name behind.
    EXPECT_EQ(n.Data(), nullptr);
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
}

TEST(NameStringTest, SwapAcrossStorageKinds) {
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    {
        NameString a(&mem), b(&mem), c(&mem);
        const char16_t* caller = u"caller's buffer";
        ASSERT_EQ(a.SetUtf16(u"inline", 6), VEXL_SUCCESS);
        ASSERT_EQ(b.Set(VEXL_NAME_UTF16, caller, 15, &strings, false), VEXL_SUCCESS);
        // Text held inline lies inside its own holder, so a swap has to carry the units across and
        // can't just exchange pointers. A referenced name, in contrast, must keep its address.
        a.Swap(b);
        EXPECT_EQ(a.Data(), caller);
        EXPECT_EQ(a.Length(), 15u);
        EXPECT_TRUE(b.IsInline());
        EXPECT_EQ(std::u16string(b.Data()), u"inline");
        ASSERT_EQ(c.SetUtf16(u"an owned long name", 18), VEXL_SUCCESS);
        // Inline against owned: the buffer changes hands without a copy being leaked, which the
        // check of the memory at the end confirms.
        b.Swap(c);
        EXPECT_EQ(std::u16string(b.Data()), u"an owned long name");
        EXPECT_TRUE(b.Owned());
        EXPECT_TRUE(c.IsInline());
        EXPECT_EQ(std::u16string(c.Data()), u"inline");
        // Swapping a holder with itself must leave the text alone.
        c.Swap(c);
        EXPECT_EQ(std::u16string(c.Data()), u"inline");
    }
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
}

// Units before the terminating zero, at most max.
struct UnitsCase {
    const char* label;
    NameType type;
    const void* name;
    // An upper bound, not a length: 0xFFFFFFFF means that the zero alone ends the name.
    std::uint32_t max;
    // Units are bytes for 8-bit names and 16-bit values for UTF-16, so the same word counts 7 in
    // one form and 5 in the other.
    std::uint32_t expected;
};

class NameUnitsTest : public ::testing::TestWithParam<UnitsCase> {};

TEST_P(NameUnitsTest, CountsUpToTheZeroOrMax) {
    const UnitsCase& c = GetParam();
    EXPECT_EQ(NameUnits(c.type, c.name, c.max), c.expected);
}

// A name whose zero lies past max: nothing beyond max is looked at.
const char16_t kWideUnterminated[3] = {u'a', u'b', u'c'};
// The array has exactly three characters and no zero. With a limit of 3 a function that checks for
// the zero before the limit would read past its end.
const char kNarrowUnterminated[3] = {'a', 'b', 'c'};

// WideHighByteZero holds units in which one byte is zero; just a whole 16-bit zero may end the
// count. The narrow literal is split before "e" because a hex escape would take that letter as a
// further digit. A null name and an unknown type count as 0.
INSTANTIATE_TEST_SUITE_P(
    Names, NameUnitsTest,
    ::testing::Values(
        UnitsCase{"NarrowToZero", VEXL_NAME_8BIT, "name.txt", 0xFFFFFFFFu, 8},
        UnitsCase{"NarrowMaxCuts", VEXL_NAME_8BIT, "name.txt", 4, 4},
        UnitsCase{"NarrowZeroBeforeMax", VEXL_NAME_8BIT, "ab\0cd", 5, 2},
        UnitsCase{"NarrowCountsBytes", VEXL_NAME_8BIT, "Gr\xC3\xBC\xC3\x9F" "e", 100, 7},
        UnitsCase{"NarrowUnterminated", VEXL_NAME_8BIT, kNarrowUnterminated, 3, 3},
        UnitsCase{"NarrowEmpty", VEXL_NAME_8BIT, "", 10, 0},
        UnitsCase{"MaxZero", VEXL_NAME_8BIT, "abc", 0, 0},
        UnitsCase{"WideToZero", VEXL_NAME_UTF16, u"Gr\u00FC\u00DFe", 0xFFFFFFFFu, 5},
        UnitsCase{"WideMaxCuts", VEXL_NAME_UTF16, u"abcdef", 2, 2},
        UnitsCase{"WideZeroBeforeMax", VEXL_NAME_UTF16, u"ab\0cd", 5, 2},
        UnitsCase{"WideUnterminated", VEXL_NAME_UTF16, kWideUnterminated, 3, 3},
        UnitsCase{"WideHighByteZero", VEXL_NAME_UTF16, u"\u0100\u0041", 10, 2},
        UnitsCase{"NullName", VEXL_NAME_8BIT, nullptr, 10, 0},
        UnitsCase{"OtherType", 3, "abc", 10, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// The caller's name in a driver's 8-bit form.
struct NarrowCase {
    const char* label;
    NameType type;
    std::u16string wide;  // used when type is UTF-16
    std::string narrow;   // used when type is 8-bit
    std::uint32_t length;
    // Counts characters without the ending zero, so the buffer behind it has one more.
    std::uint32_t capacity;
    bool minimalHost;  // a host without conversions
    VexlStatus status;
    std::string expected;
};

class NarrowNames : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(NarrowNames, CopyOrConvertWithinTheRoomGiven) {
    const NarrowCase& c = GetParam();
    vexlhost::FullStrings full;
    vexlkit::MinimalStrings minimal;
    // The cast gives both branches the same pointer type, which the conditional needs since the
    // two classes differ.
    StringOps* strings = c.minimalHost ? static_cast<StringOps*>(&minimal) : &full;
    const void* name = c.type == VEXL_NAME_UTF16 ? static_cast<const void*>(c.wide.c_str())
                                                 : static_cast<const void*>(c.narrow.c_str());
    // One place more than `capacity` for the zero. The filling of 'X' makes a missing terminator
    // show up in the comparison.
    std::vector<char> out(c.capacity + 1, 'X');
    std::uint32_t n = 0xDEAD;
    EXPECT_EQ(NarrowName(strings, c.type, name, c.length, out.data(), c.capacity, &n), c.status);
    // After a failure neither the buffer nor the length is checked, so callers should look at the
    // status before using them.
    if (c.status == VEXL_SUCCESS) {
        EXPECT_EQ(n, c.expected.size());
        EXPECT_EQ(std::string(out.data()), c.expected);  // terminated
    }
}

// The limit is met at two points. Five wide units for four places are refused by count alone,
// since each needs at least one byte. Three units of two bytes pass that count but need six, and
// the shortage then comes back as "buffer too small". An 8-bit name is merely copied and works
// with a host that can't convert; a wide one passes on that host's status.
INSTANTIATE_TEST_SUITE_P(
    Names, NarrowNames,
    ::testing::Values(
        NarrowCase{"Narrow", VEXL_NAME_8BIT, u"", "name.txt", 8, 32, false, VEXL_SUCCESS, "name.txt"},
        NarrowCase{"NarrowLengthCuts", VEXL_NAME_8BIT, u"", "name.txt", 4, 32, false, VEXL_SUCCESS, "name"},
        NarrowCase{"NarrowStopsAtZero", VEXL_NAME_8BIT, u"", "ab", 0xFFFFFFFFu, 32, false, VEXL_SUCCESS, "ab"},
        NarrowCase{"NarrowExactFit", VEXL_NAME_8BIT, u"", "abcd", 4, 4, false, VEXL_SUCCESS, "abcd"},
        NarrowCase{"NarrowTooLong", VEXL_NAME_8BIT, u"", "abcde", 5, 4, false, VEXL_ERR_NAME_TOO_LONG, ""},
        NarrowCase{"NarrowNeedsNoHost", VEXL_NAME_8BIT, u"", "abc", 3, 8, true, VEXL_SUCCESS, "abc"},
        NarrowCase{"Wide", VEXL_NAME_UTF16, u"Gr\u00FC\u00DFe", "", 5, 32, false, VEXL_SUCCESS,
                   "Gr\xC3\xBC\xC3\x9F" "e"},
        NarrowCase{"WideStopsAtZero", VEXL_NAME_UTF16, u"ab", "", 0xFFFFFFFFu, 32, false, VEXL_SUCCESS, "ab"},
        NarrowCase{"WideEmpty", VEXL_NAME_UTF16, u"", "", 0, 32, false, VEXL_SUCCESS, ""},
        NarrowCase{"WideMoreUnitsThanRoom", VEXL_NAME_UTF16, u"abcde", "", 5, 4, false, VEXL_ERR_NAME_TOO_LONG, ""},
        NarrowCase{"WideBytesBeyondRoom", VEXL_NAME_UTF16, u"\u00FC\u00FC\u00FC", "", 3, 4, false,
                   VEXL_ERR_BUFFER_TOO_SMALL, ""},
        NarrowCase{"WideWithoutConversions", VEXL_NAME_UTF16, u"abc", "", 3, 8, true, VEXL_ERR_NOT_IMPLEMENTED, ""},
        NarrowCase{"OtherType", 3, u"", "abc", 3, 8, false, VEXL_ERR_INVALID_PARAMETER, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(NarrowNames, NullArgumentsAreRefused) {
    vexlhost::FullStrings strings;
    char out[8];
    std::uint32_t n = 0;
    EXPECT_EQ(NarrowName(&strings, VEXL_NAME_8BIT, nullptr, 3, out, 7, &n), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(NarrowName(&strings, VEXL_NAME_8BIT, "abc", 3, nullptr, 7, &n), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_EQ(NarrowName(&strings, VEXL_NAME_8BIT, "abc", 3, out, 7, nullptr), VEXL_ERR_INVALID_PARAMETER);
    // A UTF-16 name can't be converted without string operations, so null is refused here as an
    // invalid parameter.
    EXPECT_EQ(NarrowName(nullptr, VEXL_NAME_UTF16, u"abc", 3, out, 7, &n), VEXL_ERR_INVALID_PARAMETER);
}

}  // namespace

namespace {

// Names a new entry may or may not take, as Windows (and ntfs-3g with windows_names) decide.
struct NewNameCase {
    const char* label;
    std::u16string name;
    // True when a new entry may not take the name.
    bool refused;
};

class NewNames : public ::testing::TestWithParam<NewNameCase> {};

TEST_P(NewNames, WindowsRule) {
    const NewNameCase& c = GetParam();
    // The length goes along explicitly, so a zero inside the name is judged like any other unit
    // and doesn't cut the name short.
    EXPECT_EQ(IsRefusedNewName(c.name.data(), static_cast<std::uint32_t>(c.name.size())), c.refused) << c.label;
}

// Reserved device names count in any case and with any extension, since the part before the first
// dot decides: "Nul.tar.gz" is refused, "file.con" isn't. COM1 and LPT9 are reserved, COM0 and
// COM10 are not. Dots and blanks are refused at the end but not at the front. Of the control
// characters 0x7F is allowed.
INSTANTIATE_TEST_SUITE_P(
    Names, NewNames,
    ::testing::Values(
        NewNameCase{"Plain", u"readme.txt", false},
        NewNameCase{"Unicode", u"Gr\u00FC\u00DFe \u65E5\u672C", false},
        NewNameCase{"LeadingDotAndSpace", u" .hidden", false},
        NewNameCase{"InnerDots", u"a..b.c", false},
        NewNameCase{"Colon", u"bad:name", true},
        NewNameCase{"Wildcards", u"bad*?name", true},
        NewNameCase{"Quote", u"a\"b", true},
        NewNameCase{"Angles", u"a<b>", true},
        NewNameCase{"Slash", u"a/b", true},
        NewNameCase{"Backslash", u"a\\b", true},
        NewNameCase{"Pipe", u"a|b", true},
        NewNameCase{"Control", u"a\tb", true},
        NewNameCase{"Nul", std::u16string(u"a\0b", 3), true},
        NewNameCase{"Delete", u"a\u007Fb", false},
        NewNameCase{"TrailingDot", u"trail.", true},
        NewNameCase{"TrailingSpace", u"trail ", true},
        NewNameCase{"Dot", u".", true},
        NewNameCase{"DotDot", u"..", true},
        NewNameCase{"Con", u"CON", true},
        NewNameCase{"ConLowerWithExtension", u"con.txt", true},
        NewNameCase{"NulDoubleExtension", u"Nul.tar.gz", true},
        NewNameCase{"Prn", u"prn", true},
        NewNameCase{"Aux", u"AUX.c", true},
        NewNameCase{"Com1", u"COM1", true},
        NewNameCase{"Lpt9Extension", u"lpt9.log", true},
        NewNameCase{"Com0", u"COM0", false},
        NewNameCase{"Com10", u"COM10", false},
        NewNameCase{"ConLonger", u"CONSOLE", false},
        NewNameCase{"ConInside", u"xCON", false},
        NewNameCase{"ConAsExtension", u"file.con", false},
        NewNameCase{"Empty", u"", true}),
    [](const ::testing::TestParamInfo<NewNameCase>& i) { return std::string(i.param.label); });

// Stored names that may stand as one path component, and those that may not.
TEST(SafeComponents, OneNameNeverLeavesItsDirectory) {
    // This rule is looser than the one for new names: a backslash passes here, as the slash alone
    // separates components. Only the exact names "." and ".." are refused, so "...", "..x" and
    // "x.." stand, while a slash or a zero byte anywhere rules a name out.
    const struct {
        std::string name;
        bool safe;
    } cases[] = {
        {"a.txt", true},  {"...", true},  {".hidden", true}, {"..x", true},   {"x..", true},
        {"a\\b", true},  {"", false},    {".", false},       {"..", false},   {"a/b", false},
        {"/", false},     {"../x", false}, {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSafeComponent(c.name.data(), static_cast<std::uint32_t>(c.name.size())), c.safe) << c.name;
    }
    // A null name is refused even with a length of 3.
    EXPECT_FALSE(IsSafeComponent(nullptr, 3));
}

}  // namespace
