// The code-page loader against glibc's iconv: tables made from iconv convert every character as
// iconv does; damaged tables are refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "codepage.h"
#include "cpi_maker.h"
#include "testkit.h"
#include "base/ByteOrder.h"
#include "base/TokenTable.h"

namespace scripts::testing {
namespace {

namespace fs = std::filesystem;
using winsys::test::temp_folder;
using winsys::test::write_file;

// One code page under test: the number goes into the table's header and file name, while
// iconv_name picks the glibc converter that both builds the table and gives the expected answers.
struct Page {
  uint16_t number;
  const char* iconv_name;
  bool double_byte;
};

class CodePages : public ::testing::TestWithParam<Page> {};

// The room passed includes the closing zero, hence one unit more than there are bytes; no byte
// yields more than one character here. A negative result stays visible in n, but is taken as
// length 0 so that substr gets a valid size.
std::u16string wide(const CodePageConverter& c, const std::string& bytes, int32_t& n) {
  std::u16string out(bytes.size() + 1, u'\0');
  n = cpMultibyteToWideCallback(&c, bytes.c_str(), int32_t(out.size()), out.data());
  return out.substr(0, size_t(std::max(n, 0)));
}

TEST_P(CodePages, ConvertEveryCharacterAsIconvDoes) {
  const Page& p = GetParam();
  std::string table = makeCpiFromIconv(p.number, p.iconv_name, p.double_byte);
  if (table.empty()) GTEST_SKIP() << "iconv has no " << p.iconv_name;
  temp_folder dir;
  // The program's folder is "bin" and the table lies in the "NLS" folder beside it, so the
  // conversion below also depends on the folder search.
  fs::create_directories(dir / "bin");
  write_file(dir / ("NLS/" + std::to_string(p.number) + ".cpi"), table);
  auto c = cpConverterCreate(dir / "bin", p.number);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->double_byte, p.double_byte);

  std::vector<uint8_t> leads = p.double_byte ? iconvLeadBytes(p.iconv_name) : std::vector<uint8_t>{};
  auto isLead = [&](int b) { return std::find(leads.begin(), leads.end(), uint8_t(b)) != leads.end(); };
  int checked = 0;
  // Zero is left out in both loops because the converter takes a zero-terminated string and would
  // see the end of the text instead of a byte.
  for (int b = 1; b <= 0xFF; ++b) {
    if (isLead(b)) {
      for (int t = 1; t <= 0xFF; ++t) {
        std::string bytes{char(b), char(t)};
        // A pair that iconv refuses gives -1 here, which must show up as a single "?" and not as
        // two characters, so n has to be 1 either way.
        int32_t want = iconvToUnicode(p.iconv_name, bytes), n = 0;
        std::u16string got = wide(*c, bytes, n);
        ASSERT_EQ(n, 1) << std::hex << b << " " << t;
        // Trail bytes below 0x40 are outside every trail table.
        EXPECT_EQ(got[0], want < 0 ? u'?' : char16_t(want)) << std::hex << b << " " << t;
        ++checked;
      }
      continue;
    }
    int32_t want = iconvToUnicode(p.iconv_name, std::string(1, char(b))), n = 0;
    std::u16string got = wide(*c, std::string(1, char(b)), n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(got[0], want < 0 ? u'?' : char16_t(want)) << std::hex << b;
    ++checked;
  }
  for (uint32_t ch = 1; ch <= 0xFFFF; ++ch) {
    if (ch >= 0xD800 && ch <= 0xDFFF) continue;
    std::string want = iconvFromUnicode(p.iconv_name, char16_t(ch));
    // An answer longer than the code page's character width cannot be stored in the table.
    // makeCpiFromIconv leaves such characters out, so the expected result becomes the replacement
    // "?".
    if (want.size() > (p.double_byte ? 2u : 1u)) want.clear();
    char16_t in[2] = {char16_t(ch), 0};
    char out[4] = {};
    // The room of 4 holds the longest result, two bytes and the closing zero. The return value
    // counts replaced characters, not bytes written.
    int32_t replaced = cpWideToMultibyteCallback(c.get(), in, 4, out);
    EXPECT_EQ(std::string(out), want.empty() ? "?" : want) << std::hex << ch;
    EXPECT_EQ(replaced, want.empty() && ch != '?' ? 1 : 0) << std::hex << ch;
    ++checked;
  }
  // A single-byte page reaches exactly 255 + 65535 - 2048 = 63742. A double-byte page goes above
  // that, since each lead byte adds 255 pairs in place of one check.
  EXPECT_GE(checked, 255 + 0xFFFF - 0x800);  // every byte and every character outside the surrogates
}

// The last argument names each case after its iconv name. GoogleTest accepts only letters, digits
// and underscores there, so a name with a hyphen would need converting first.
INSTANTIATE_TEST_SUITE_P(Iconv, CodePages,
                         ::testing::Values(Page{437, "CP437", false}, Page{850, "CP850", false},
                                           Page{1252, "CP1252", false}, Page{932, "CP932", true}),
                         [](const ::testing::TestParamInfo<Page>& i) { return std::string(i.param.iconv_name); });

// A small double-byte table: lead byte 0x81, characters U+0041 'A' and U+3000 (0x8140).
std::string smallDoubleByteTable() {
  // The header takes 153 bytes, followed by 16 bytes of Unicode ranges and values, 4 bytes for
  // single bytes and 10 bytes for the lead byte: 183 in all. DamagedTablesAreRefused patches bytes
  // by these positions, so a change of layout here must be carried over to its offsets.
  std::string h(153, '\0');
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  Vexl::StoreLe16(p + 96, 900);
  p[98] = 1;
  p[99] = 1;
  std::string u2c;
  auto put16 = [](std::string& s, uint16_t v) { s += char(v & 0xFF), s += char(v >> 8); };
  // Each range is first character, last character and the index of its first value. U+3000 has
  // index 1, which selects the second entry of the value list, 0x8140.
  put16(u2c, 0x41), put16(u2c, 0x41), put16(u2c, 0);
  put16(u2c, 0x3000), put16(u2c, 0x3000), put16(u2c, 1);
  put16(u2c, 0x41), put16(u2c, 0x8140);
  std::string c2u = {char(0x41), char(0x41)};
  put16(c2u, 0x41);
  std::string lead = {char(0x81), '\0'};
  std::string off(4, '\0');
  // The offset counts from the start of the lead table: one lead byte, its closing zero and one
  // four-byte offset put the trail table at 6. That table covers the single trail byte 0x40.
  Vexl::StoreLe32(off.data(), 6);
  lead += off;
  lead += {char(0x40), char(0x40)};
  put16(lead, 0x3000);
  Vexl::StoreLe16(p + 110, 2);
  Vexl::StoreLe32(p + 112, uint32_t(u2c.size()));
  Vexl::StoreLe32(p + 116, 153);
  Vexl::StoreLe32(p + 120, uint32_t(153 + u2c.size()));
  Vexl::StoreLe32(p + 124, uint32_t(c2u.size()));
  p[128] = 1;
  Vexl::StoreLe32(p + 129, uint32_t(153 + u2c.size() + c2u.size()));
  Vexl::StoreLe32(p + 133, uint32_t(lead.size()));
  return h + u2c + c2u + lead;
}

TEST(CodePageTables, DoubleByteValuesAndRoom) {
  temp_folder dir;
  write_file(dir / "900.cpi", smallDoubleByteTable());
  CodePageConverter c;
  // The 3 loads both directions, which the calls below use in turn; the converter at the end of
  // this test loads just one.
  ASSERT_EQ(cpTableLoad(dir.path(), 900, 3, c), 0u);
  char out[8];
  // The literal is split before the last "A" because a hex escape takes every hex digit that
  // follows; unsplit, the escape would swallow the letter.
  EXPECT_EQ(cpWideToMultibyteCallback(&c, u"A\x3000" "A", 8, out), 0);
  EXPECT_EQ(std::string(out), "A\x81\x40" "A");
  // Room for one more byte only: the conversion stops before the two-byte value.
  EXPECT_EQ(cpWideToMultibyteCallback(&c, u"A\x3000", 3, out), 0);
  EXPECT_EQ(std::string(out), "A");
  // Between the ranges: "?" and counted; "?" itself is not counted.
  EXPECT_EQ(cpWideToMultibyteCallback(&c, u"B?\x2000", 8, out), 2);
  EXPECT_EQ(std::string(out), "???");
  char16_t w[8];
  // 0x42 lies outside the single-byte table's range 0x41 to 0x41 and so becomes "?". The result 3
  // counts characters without the closing zero.
  EXPECT_EQ(cpMultibyteToWideCallback(&c, "A\x81\x40" "B", 8, w), 3);
  EXPECT_EQ(std::u16string(w), u"A\x3000?");
  // A lead byte at the end ends the conversion.
  EXPECT_EQ(cpMultibyteToWideCallback(&c, "A\x81", 8, w), 1);
  // Room for 3 units leaves space for two characters and the zero.
  EXPECT_EQ(cpMultibyteToWideCallback(&c, "AAAA", 3, w), 2);
  EXPECT_EQ(cpMultibyteToWideCallback(&c, "A", 0, w), 0);
  // The two null arguments differ: no converter gives 0, no text gives -1.
  EXPECT_EQ(cpMultibyteToWideCallback(nullptr, "A", 8, w), 0);
  EXPECT_EQ(cpMultibyteToWideCallback(&c, nullptr, 8, w), -1);
  CodePageConverter only_one;
  ASSERT_EQ(cpTableLoad(dir.path(), 900, kCpCodePageToUnicode, only_one), 0u);
  EXPECT_EQ(cpWideToMultibyteCallback(&only_one, u"A", 8, out), -1);
}

// Every damage is refused with 65, never read past the file; no length of a cut file crashes.
TEST(CodePageTables, DamagedTablesAreRefused) {
  // Each case changes one byte of a good table. Setting byte 153 + 6 to 0x40 turns the second
  // range's start into 0x3040, past its end 0x3000; setting byte 116 to 0xF0 moves the first part
  // to 240 in a file of 183 bytes.
  temp_folder dir;
  std::string good = smallDoubleByteTable();
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  } cases[] = {{"version 2", 99, 2},           {"other code page", 96, 1},     {"no ranges", 110, 0},
               {"ranges out of order", 153 + 6, 0x40}, {"range beyond its values", 153 + 10, 9},
               {"lead offset beyond the table", 153 + 16 + 4 + 2, 200}, {"table beyond the file", 116, 0xF0}};
  for (const auto& c : cases) {
    std::string t = good;
    t[c.at] = char(c.value);
    write_file(dir / "900.cpi", t);
    CodePageConverter conv;
    EXPECT_EQ(cpTableLoad(dir.path(), 900, 3, conv), kCpBadTable) << c.name;
  }
  // The lead table ends exactly at the end of the file, so every shorter length loses bytes that
  // the header promises.
  for (size_t n = 0; n < good.size(); ++n) {
    write_file(dir / "900.cpi", good.substr(0, n));
    CodePageConverter conv;
    EXPECT_EQ(cpTableLoad(dir.path(), 900, 3, conv), kCpBadTable) << n;
  }
  CodePageConverter conv;
  EXPECT_EQ(cpTableLoad(dir / "missing", 900, 3, conv), kCpBadTable);
  EXPECT_EQ(cpTableLoad("/" + std::string(600, 'x'), 900, 3, conv), kCpPathTooLong);
}

TEST(CodePageTables, CacheAndEngineRequest) {
  temp_folder dir;
  std::string table = makeCpiFromIconv(437, "CP437", false);
  if (table.empty()) GTEST_SKIP() << "iconv has no CP437";
  // Without an NLS folder the tables lie in the program's folder itself.
  write_file(dir / "437.cpi", table);
  std::string t850 = makeCpiFromIconv(850, "CP850", false);
  write_file(dir / "850.cpi", t850);
  CodePageCache cache(dir.path());
  std::vector<uint8_t> settings(11005, 0);
  // The zeroed record names no code page, so the request takes 437 from offset 14 of the settings
  // and copies the 60 at offset 12 into the record.
  Vexl::StoreLe16(settings.data() + 14, 437);
  Vexl::StoreLe16(settings.data() + 12, 60);
  uint8_t rec[18] = {};
  EXPECT_EQ(engineGetCodePageConverter(cache, rec, settings), 1);
  EXPECT_EQ(Vexl::LoadLe16(rec), 437);
  EXPECT_EQ(Vexl::LoadLe16(rec + 2), 60);
  uint32_t token = Vexl::LoadLe32(rec + 6);
  auto* conv = kit::TokenTable::Instance().LookupAs<CodePageConverter>(token, kTokenCodePageConverter);
  ASSERT_NE(conv, nullptr);
  auto* fn = kit::TokenTable::Instance().LookupAs<WideToMultibyteFn>(Vexl::LoadLe32(rec + 10), kTokenCodePageFunction);
  ASSERT_NE(fn, nullptr);
  char out[4];
  EXPECT_EQ((*fn)(conv, u"\x00e9", 4, out), 0);
  EXPECT_EQ(std::string(out), "\x82");
  // The same code page again: the same converter, no second read.
  uint8_t again[18] = {};
  // Byte 5 picks the slot. The code page now stands in the record itself and takes precedence over
  // the settings, as the later request for 850 shows.
  again[5] = 1;
  Vexl::StoreLe16(again, 437);
  EXPECT_EQ(engineGetCodePageConverter(cache, again, settings), 1);
  EXPECT_EQ(Vexl::LoadLe32(again + 6), token);
  EXPECT_EQ(cache.loads, 1);
  // Slot 1 now takes 850, then 1252 (no table) replaces it: the old token is ended.
  Vexl::StoreLe16(again, 850);
  EXPECT_EQ(engineGetCodePageConverter(cache, again, settings), 1);
  uint32_t t850_token = Vexl::LoadLe32(again + 6);
  Vexl::StoreLe16(again, 1252);
  EXPECT_EQ(engineGetCodePageConverter(cache, again, settings), 0);
  EXPECT_EQ(Vexl::LoadLe32(again + 6), 0u);
  EXPECT_EQ(kit::TokenTable::Instance().LookupAs<CodePageConverter>(t850_token, kTokenCodePageConverter), nullptr);
  // Slot 0 still holds 437, so its token must outlive the changes made to slot 1.
  EXPECT_NE(kit::TokenTable::Instance().LookupAs<CodePageConverter>(token, kTokenCodePageConverter), nullptr);
  EXPECT_EQ(engineGetCodePageConverter(cache, nullptr, settings), 0);
  // A table whose version is 2: no converter.
  std::string v2 = table;
  v2[99] = 2;
  write_file(dir / "437.cpi", v2);
  // A new cache is needed because the first one already holds 437 and would not read the damaged
  // file.
  CodePageCache fresh(dir.path());
  uint8_t rec2[18] = {};
  EXPECT_EQ(engineGetCodePageConverter(fresh, rec2, settings), 0);
  EXPECT_EQ(fresh.forCodePage(0, 1), nullptr);
}

TEST(CodePageTables, NlsFolder) {
  temp_folder dir;
  // The argument is both input and result: the program's folder goes in, the folder with the
  // tables comes out, here without its trailing slash.
  std::string p = dir / "bin/";
  fs::create_directories(p);
  EXPECT_EQ(findNlsFolder(p), 0);
  EXPECT_EQ(p, dir / "bin");
  fs::create_directories(dir / "bin/NLS");
  p = dir / "bin";
  findNlsFolder(p);
  EXPECT_EQ(p, dir / "bin/NLS");
  // With both folders present, the one beside the program's folder wins over the one inside it.
  fs::create_directories(dir / "NLS");
  p = dir / "bin";
  findNlsFolder(p);
  EXPECT_EQ(p, dir / "NLS");
  std::string empty, too_long(300, 'x');
  EXPECT_EQ(findNlsFolder(empty), -1);
  EXPECT_EQ(findNlsFolder(too_long), -1);
}

}  // namespace
}  // namespace scripts::testing
