/*
 * Tests the message library through its public functions: built-in formats against their argument
 * counts, fallbacks for unknown numbers, and which lines of a custom file are taken. Custom
 * strings last for the whole process, so the tests that load them reset before and after;
 * leftovers would upset the tests that expect built-in texts. Each of those tests writes its file
 * into a folder of its own, named with the process id.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "lexmod/lexmod.h"

namespace {

// Stricter than the library's own signature: "%5s" or "%d" fails the test here, and only "%%" is
// passed over.
int countS(const char* f) {
  int n = 0;
  for (const char* p = f; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == 's') ++n;
    else if (*p != '%') ADD_FAILURE() << "only %s placeholders expected in " << f;
  }
  return n;
}

TEST(Lexmod, EveryScriptErrorFormatTakesItsArgumentCount) {
  int count = 0;
  const lexmod::ScriptErrorEntry* t = lexmod::scriptErrorTable(&count);
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(countS(t[i].format), t[i].arg_count) << "message " << t[i].number;
    // This holds only while no custom error text is loaded.
    EXPECT_STREQ(getScriptError(t[i].number), t[i].format);
  }
}

TEST(Lexmod, NeverANullText) {
  // The list includes both ends of the 32-bit range.
  for (uint32_t n : {0u, 1u, 13u, 999u, 0xFFFFFFFFu}) {
    ASSERT_NE(getMessage(n), nullptr);
    ASSERT_NE(getScriptError(n), nullptr);
    ASSERT_NE(getErrorDescription(n), nullptr);
  }
  EXPECT_STREQ(getMessage(960), "error");
}

TEST(Lexmod, CustomStringsKeepPlaceholders) {
  lexmod::resetCustomStrings();
  auto dir = std::filesystem::temp_directory_path() / ("lexmod_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream f(dir / "lexmod.txt");
    f << "# custom\n"
      << "M960=Fehler\n"
      << "M969=Interner Fehler %d bei %s\\n\n"   // placeholders in another order: refused
      << "E26=Division durch Null\n"
      << "E10=\"%s\" erwartet\n"                // one %s too few: refused
      << "M1003=* Durchgang %d.\\n\r\n"
      << "M77777=unknown number\n"             // no built-in entry: refused
      << "D1100a=Falsches Argument\n";
  }
  // The four taken are M960, E26, M1003 and D1100a.
  EXPECT_EQ(LoadCustomStrings(dir.c_str()), 4);
  EXPECT_STREQ(getMessage(960), "Fehler");
  // The built-in signature is "sd" and the custom one "ds", so the built-in text stays.
  EXPECT_STREQ(getMessage(969), "Internal error at %s:%d.\n");
  EXPECT_STREQ(getScriptError(26), "Division durch Null");
  EXPECT_STREQ(getScriptError(10), "\"%s\" expected, found \"%s\"");
  // The CR before the line break is gone, and the written backslash and n have become a newline.
  EXPECT_STREQ(getMessage(1003), "* Durchgang %d.\n");
  // The digits after D are read as hexadecimal.
  EXPECT_STREQ(getErrorDescription(0x1100a), "Falsches Argument");
  EXPECT_EQ(LoadCustomStrings((dir / "missing").c_str()), -1);
  lexmod::resetCustomStrings();
  std::filesystem::remove_all(dir);
}

// The texts of the engine's requests are formats too: a custom text keeps their placeholders.
TEST(Lexmod, RequestTextsKeepPlaceholders) {
  lexmod::resetCustomStrings();
  auto dir = std::filesystem::temp_directory_path() / ("lexmod_req_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream f(dir / "lexmod.txt");
    f << "M1024=Teil %s fehlt\n\n"            // %s where four numbers are passed: refused
      << "M1093=Schreiben%s auf %d bei %u\n\n"
      << "M1066=Taste...\n";
  }
  // M1024 would change "dddd" to "s" and is refused. M1093 and M1066 are taken, and the blank
  // lines between entries are skipped.
  EXPECT_EQ(LoadCustomStrings(dir.c_str()), 2);
  EXPECT_STREQ(getMessage(1024), "Part %d of the archive is missing (%d of %d parts, %d read).\n");
  EXPECT_STREQ(getMessage(1066), "Taste...");
  lexmod::resetCustomStrings();
  std::filesystem::remove_all(dir);
}

TEST(Lexmod, PlaceholderSignature) {
  EXPECT_TRUE(lexmod::samePlaceholders("a %s b %d", "%s then %d"));
  // Order counts, because printf takes its arguments by position.
  EXPECT_FALSE(lexmod::samePlaceholders("%s %d", "%d %s"));
  // The length letter is part of the signature: "d" against "ld".
  EXPECT_FALSE(lexmod::samePlaceholders("%d", "%ld"));
  EXPECT_TRUE(lexmod::samePlaceholders("100%% %s", "%s"));
}

}  // namespace
