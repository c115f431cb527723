/*
 * Runs short scripts through the interpreter's scanner and checks the tokens, their texts, the
 * reports and the line and nesting counters. A Scan loads one script into a harness interpreter
 * and collects reports through a hook, while all() drains the tokens until the scanner returns 0.
 * Reports arise while tokens are read, so a test has to drain the script before it looks at them.
 * The line counter test pulls a fixed number of tokens instead, to see the counters in the middle
 * of a line.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "tokens.h"

namespace scripts::testing {
namespace {

struct Tok {
  int token;
  std::string text;
};

struct Scan : Harness {
  std::vector<Report> reports;

  explicit Scan(const std::string& script, bool from_file = true) {
    I.ctx.pass_number = 1;
    // Set before loadScript, so a report made while loading is kept too. The hook holds this
    // object's address, so a Scan must stay where it was built.
    I.output.on_report = [this](int32_t line, uint32_t code, const std::vector<std::string>& args) {
      reports.push_back({line, code, args});
    };
    I.loadScript(script, from_file);
  }
  std::vector<Tok> all() {
    std::vector<Tok> toks;
    // The bound turns a scanner that never returns 0 into a failed size check instead of a hang.
    for (int guard = 0; guard < 10000; ++guard) {
      SemValue v;
      int t = I.scanner.next(&v);
      if (t == 0) break;
      toks.push_back({t, I.scanner.token_text});
      // The caller owns the string of these two token kinds; the text was already taken from
      // token_text.
      if (t == T_IDENT || t == T_STRING) delete v.str;
    }
    return toks;
  }
};

TEST(Scanner, KeywordsIgnoreCaseAndCopyTheirText) {
  Scan s("select Partition SeLeCt KEY_EQUAL clusters_map_size DEFRAG_MAP_SIZE KEY_EQUALS");
  auto t = s.all();
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(t[0].token, K_SELECT);
  EXPECT_EQ(t[0].text, "SELECT");
  EXPECT_EQ(t[1].token, K_PARTITION);
  EXPECT_EQ(t[1].text, "PARTITION");
  EXPECT_EQ(t[2].token, K_SELECT);
  // KEY_EQUAL is the accepted spelling, yet the text becomes KEY_EQUALS, which as input is a plain
  // identifier.
  EXPECT_EQ(t[3].token, K_KEY_EQUALS);
  EXPECT_EQ(t[3].text, "KEY_EQUALS");
  EXPECT_EQ(t[4].token, K_DEFRAG_MAP_SIZE);
  EXPECT_EQ(t[4].text, "DEFRAG_MAP_SIZE");
  EXPECT_EQ(t[5].token, T_IDENT);  // the token's own name is no spelling
  EXPECT_EQ(t[6].token, T_IDENT);
}

TEST(Scanner, NumbersOperatorsAndSwitches) {
  Scan s("0x1f 0x 12 <= >= == != <> /label /FS 7/ VALUE ; : =");
  auto t = s.all();
  std::vector<int> want = {T_HEXNUMBER, T_NUMBER, T_IDENT, T_NUMBER, T_LE, T_GE, T_EQ,
                           T_NE,        T_NE,     S_LABEL, S_FS,     T_NUMBER, '/', K_VALUE,
                           ';',         ':',      '='};
  ASSERT_EQ(t.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(t[i].token, want[i]) << i;
  EXPECT_EQ(t[0].text, "0x1f");
  EXPECT_EQ(t[1].text, "0");  // "0x" alone: the number 0, then the identifier x
  EXPECT_EQ(t[2].text, "x");
  EXPECT_TRUE(s.reports.empty());
}

TEST(Scanner, StringsEscapesAndMacros) {
  Scan s("\"a\\\"b\" \"$(YEAR)-$(MONTH)-$(DAY) $(HOUR):$(MINUTE):$(SECOND) $(year) $(DIRECTORY)\""
         " \"x\\\ny\"");
  auto t = s.all();
  // Each string gives two tokens, the opening quote and then the T_STRING, so the texts stand at
  // 1, 3 and 5.
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0].token, '"');
  EXPECT_EQ(t[1].token, T_STRING);
  EXPECT_EQ(t[1].text, "a\"b");
  EXPECT_EQ(t[3].text, "2023-11-14 22:13:20 $(year) /fake/dir");
  EXPECT_EQ(t[5].text, "xy");  // a backslash-newline continues the string
  EXPECT_EQ(s.I.run_state.line_number, 2);  // only the line end the loader adds counts
}

TEST(Scanner, LexicalErrors) {
  struct Case {
    const char* script;
    std::vector<Report> want;
  } cases[] = {
      {"#!/bin/scripts\nPRINT", {}},
      {"PRINT\n#!x", {{2, 0x40011, {"#!"}}}},
      {"*/", {{1, 0x50010, {}}}},
      {"\n/* open\n\n", {{2, 0x10010, {}}}},
      {"\"abc", {{1, 0x60010, {}}}},
      {"/LABELX", {{1, 0xC0011, {"/LABELX"}}}},
      {"@", {{1, 0x40011, {"@"}}}},
      {"BREAK", {{1, 0x3E0010, {}}}},
      {"// a /* b", {{1, 0x20, {}}}},
      {"// \" /* \"", {}},
      {"/* // */", {{1, 0x20, {}}}},
      {"ENDFOR", {{1, 0xF0012, {"FOR", "ENDFOR"}}}},
  };
  for (auto& c : cases) {
    Scan s(c.script);
    s.all();
    EXPECT_EQ(s.reports, c.want) << c.script;
  }
}

TEST(Scanner, LineCountsAndPerLineCounters) {
  Scan s("DO DO\nFOR CALL CALL");
  for (int i = 0; i < 5; ++i) {
    SemValue v;
    s.I.scanner.next(&v);
  }
  EXPECT_EQ(s.I.run_state.line_number, 2);
  EXPECT_EQ(s.I.scanner.for_count_on_line, 1);
  EXPECT_EQ(s.I.scanner.call_count_on_line, 2);
  EXPECT_EQ(s.I.scanner.do_count_on_line, 0);  // zeroed at the line end
  EXPECT_EQ(s.I.scanner.loop_depth, 3);
  s.I.rewind();
  EXPECT_EQ(s.I.scanner.for_count_on_line, 0);
  EXPECT_EQ(s.I.scanner.call_count_on_line, 0);
  EXPECT_EQ(s.I.run_state.line_number, 1);
}

TEST(Scanner, ByteFFAndCarriageReturns) {
  // 0xFF is a character of a string, not the end of the script; CR before LF is dropped.
  Scan s("\"a\xff" "b\"\r\nPRINT\r\n");
  auto t = s.all();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1].text, "a\xff" "b");
  EXPECT_EQ(t[2].token, K_PRINT);
  // Two line ends in the script and the one the loader adds take the count from 1 to 4.
  EXPECT_EQ(s.I.run_state.line_number, 4);
}

}  // namespace
}  // namespace scripts::testing
