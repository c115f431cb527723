/*
 * Checks how a language id is derived from a text, from the settings file of a folder and from the
 * environment. The first two tests call the tolvix functions directly and expect 0 for input that
 * names no language. The parameterised test sets or clears four variables for each row and then
 * asks GetLanguageId(), which answers 1033 when no source is usable.
 */
#include "tolvix/tolvix.h"

#include <cstdlib>
#include <gtest/gtest.h>

#include "testkit.h"

using namespace winsys::test;

namespace {

struct value_case {
  const char* value;
  std::uint16_t id;
};

TEST(TolvixValues, NumbersAndLocaleNames) {
  // Numbers are read as decimal or hexadecimal: 0x40C is 1024 + 12 = 1036. The largest id is
  // 65535, so 65536 must give 0 instead of wrapping round. Locale names count by their language
  // part, without regard to case, region or encoding.
  const value_case cases[] = {
      {"1031", 1031},         {"0x40C", 1036},      {"0x0c0a", 3082},     {"2055", 2055},
      {" 1034 ", 1034},       {"65535", 65535},     {"65536", 0},         {"0x", 0},
      {"de", 1031},           {"de_AT.UTF-8", 1031}, {"DE_de", 1031},     {"es_ES@euro", 1034},
      {"es-MX", 1034},        {"fr_CA.utf8", 1036}, {"fr", 1036},         {"en_GB.UTF-8", 1033},
      {"it_IT", 1033},        {"C", 1033},          {"POSIX", 1033},      {"C.UTF-8", 1033},
      {"", 0},                {"12ab", 0},          {"_DE", 0},           {"d3", 0},
  };
  for (const value_case& c : cases) EXPECT_EQ(tolvix::language_id_of(c.value), c.id) << '"' << c.value << '"';
}

TEST(TolvixSetting, FirstUsableLanguageLineCounts) {
  temp_folder dir;
  EXPECT_EQ(tolvix::setting_language_id(dir.path()), 0);
  // The empty and the unknown value are passed over, the indented line with a carriage return
  // gives 1036, and the later "de" no longer counts.
  write_file(dir / "tolvix.conf", "# product language\nlanguage=\nlanguage=bogus1\n  language=fr_FR\r\nlanguage=de\n");
  EXPECT_EQ(tolvix::setting_language_id(dir.path()), 1036);
  // The setting's name must match whole; a longer name that begins with it is no match.
  write_file(dir / "tolvix.conf", "languages=de\n");
  EXPECT_EQ(tolvix::setting_language_id(dir.path()), 0);
  EXPECT_EQ(tolvix::setting_language_id(""), 0);
}

// Which source names the language. The test program's folder has no tolvix.conf.
struct env_case {
  const char* name;
  const char* tolvix;
  const char* lc_all;
  const char* lc_messages;
  const char* lang;
  std::uint16_t id;
};

void PrintTo(const env_case& c, std::ostream* os) { *os << c.name; }

class TolvixEnvironment : public ::testing::TestWithParam<env_case> {
 protected:
  // A null value removes the variable, which is a different case from setting it to an empty text
  // as the LcMessagesBeforeLang row does.
  static void set(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
};

TEST_P(TolvixEnvironment, Precedence) {
  // All four are set or removed for each row, so neither the caller's environment nor the row
  // before can leak in.
  const env_case& c = GetParam();
  set("TOLVIX_LANGUAGE", c.tolvix);
  set("LC_ALL", c.lc_all);
  set("LC_MESSAGES", c.lc_messages);
  set("LANG", c.lang);
  EXPECT_EQ(GetLanguageId(), c.id);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TolvixEnvironment,
    ::testing::Values(env_case{"NothingIsEnglish", nullptr, nullptr, nullptr, nullptr, 1033},
                      env_case{"EnvironmentFirst", "1036", "de_DE", nullptr, "es_ES", 1036},
                      env_case{"UnknownIdKept", "2055", nullptr, nullptr, "de_DE", 2055},
                      env_case{"BadEnvironmentFallsThrough", "klingon!", nullptr, nullptr, "es_ES", 1034},
                      env_case{"LcAllBeforeLang", nullptr, "fr_FR.UTF-8", "de_DE", "es_ES", 1036},
                      env_case{"LcMessagesBeforeLang", nullptr, "", "de_DE", "es_ES", 1031},
                      env_case{"LangLast", nullptr, nullptr, nullptr, "es_ES.UTF-8", 1034},
                      env_case{"OtherLocaleIsEnglish", nullptr, nullptr, nullptr, "pt_BR", 1033}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
