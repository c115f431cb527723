/*
 * Exercises what the interpreter says to and asks of its user, over a fake console that is fed
 * input lines and captures stdout and stderr apart. The interpreter carries state from one call to
 * the next, such as an unfinished line, a heading or the count of reports, so the expected texts
 * depend on the order of calls. A scenario that must start afresh builds a new Out.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "layer.h"

namespace scripts::testing {
namespace {

// Sets the script path because error reports begin with it, as in "s.kwi:4:error:".
struct Out : Harness {
  Out() { I.script_path = "s.kwi"; }
};

// The answer is the 1-based place of the choice in the slash-separated list. "4" matches none of
// 1/2/3, so the question is put again and two prompts are counted.
TEST(Output, AskUser) {
  struct Case {
    std::vector<std::string> lines;
    int always, pass;
    int answer;
    size_t prompts;
  } cases[] = {
      {{"3"}, 1, 2, 3, 1},
      {{"4", "2"}, 1, 2, 2, 2},
      {{"33"}, 1, 2, 3, 1},  // a longer line still matches
      {{"x"}, 0, 2, 1, 0},   // outside pass 3 without "always": yes, no question
      {{"2"}, 0, 3, 2, 1},
  };
  for (auto& c : cases) {
    Out t;
    for (auto& l : c.lines) t.f.console.input.push_back(l);
    t.I.ctx.pass_number = c.pass;
    EXPECT_EQ(t.I.askUser("Q?\n", c.always, "1/2/3"), c.answer);
    size_t prompts = 0;
    for (size_t p = 0; (p = t.f.console.out.find("1/2/3 : ", p)) != std::string::npos; ++p) ++prompts;
    EXPECT_EQ(prompts, c.prompts);
  }
  // With the input at its end the question cannot loop: the last answer is taken.
  Out t;
  EXPECT_EQ(t.I.askUser("Q?\n", 1, "yes/no"), 2);
}

TEST(Output, ProgressLinesAndFreshLines) {
  Out t;
  t.I.logProgressLine(true, kStdout, "%d%%", 50);
  t.I.logPrintf(kStdout, "next");
  // The 78 blanks and the carriage return wipe the line before the progress text; the following
  // print then starts on a line of its own.
  EXPECT_EQ(t.f.console.out, std::string(78, ' ') + "\r50%\r\nnext");
  Out u;
  u.I.printProgressText(kStdout, "op");
  u.I.logPrintf(kStdout, "x");
  // "op" was left without a line end, so one is put in before the next text.
  EXPECT_EQ(u.f.console.out, "op\nx");
}

TEST(Output, ScriptErrorReportsAndLimit) {
  Out t;
  t.I.run_state.line_number = 4;
  t.I.reportScriptError(0xA0012, "(", "X");
  t.I.reportScriptError(0x160021, "lbl");
  EXPECT_EQ(t.f.console.err,
            "s.kwi:4:error: \"(\" expected, found \"X\"\ns.kwi:4:warning: label \"lbl\" is never used\n");
  // Two reports stay within the default limit; with the limit of 1 below, the second report turns
  // this flag true.
  EXPECT_FALSE(t.I.output.no_errors);
  EXPECT_EQ(t.I.output.warning_count, 1);
  Out u;
  u.I.output.error_limit = 1;
  u.I.reportScriptError(0x160021, "a");  // warnings count towards the limit
  u.I.reportScriptError(0x1A0010);
  EXPECT_TRUE(u.I.output.no_errors);
  Out w;
  w.I.output.warnings_on = false;
  w.I.reportScriptError(0x160021, "a");
  EXPECT_EQ(w.f.console.err, "");
}

// Quiet holds back stdout only, and force_output overrides it.
TEST(Output, QuietConsole) {
  Out t;
  t.I.output.quiet = true;
  t.I.logPrintf(kStdout, "hidden");
  t.I.logPrintf(kStderr, "error");
  t.I.force_output = true;
  t.I.logPrintf(kStdout, "forced");
  EXPECT_EQ(t.f.console.out, "forced");
  EXPECT_EQ(t.f.console.err, "error");
}

// The path is edited in place and its new length returned. Two leading separators of either kind
// become the backslashes of a server name; elsewhere a run, even a mixed one, shrinks to one
// slash, and a final newline is dropped.
TEST(Output, NormalizeSlashes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\dir\\\\sub//file", "C:/dir/sub/file"},
      {"\\\\server\\share\\x", "\\\\server/share/x"},
      {"//server//share", "\\\\server/share"},
      {"a/\\b\n", "a/b"},
  };
  for (auto& c : cases) {
    std::string p = c.in;
    EXPECT_EQ(normalizeSlashes(p), std::string(c.out).size());
    EXPECT_EQ(p, c.out);
  }
}

TEST(Output, EngineLogCallback) {
  Out t;
  t.I.engineLogCallback(5, "Copying");
  t.I.engineLogCallback(2, "  10%   done\r");
  t.I.engineLogCallback(0, "finished");
  t.I.engineLogCallback(2, "plain");
  // The text of kind 5 is printed as a heading and repeated before the percentage line, whose runs
  // of blanks shrink to one.
  EXPECT_EQ(t.f.console.out, "Copying: Copying:  10% done\nfinished\nplain");
  Out q;
  q.I.output.quiet = true;
  q.I.engineLogCallback(0, "hidden");
  EXPECT_EQ(q.f.console.out, "");
}

// Choices may be typed as numbers or words, and an empty line takes disk 0. In the second case "x"
// and "4" are asked again, and BACK lets disk 1 replace disk 3.
TEST(Output, TargetLocationDialogue) {
  struct Case {
    std::vector<std::string> lines;
    int result, on_disk, disk, primary, logical, partition;
    const char* text;
  } cases[] = {
      {{"1", "", "Primary", "2"}, 0, 1, 0, 2, -1, -1, ""},
      {{"1", "x", "3", "BACK", "1", "4", "logical", "1"}, 0, 1, 1, -1, 1, -1, ""},
      {{"2", "1", "/data/file"}, 0, 0, -1, -1, -1, -1, "/data/file"},
      {{"2", "1", "back", "4"}, -1, 0, -1, -1, -1, -1, ""},
      {{"1", "EXIT"}, -1, 1, -1, -1, -1, -1, ""},
      {{"3"}, -1, -1, -1, -1, -1, -1, ""},
      {{"1", "2"}, -1, 1, 2, -1, -1, -1, ""},  // the input ends: cancelled
  };
  for (auto& c : cases) {
    Out t;
    for (auto& l : c.lines) t.f.console.input.push_back(l);
    EXPECT_EQ(t.I.promptTargetLocation(), c.result) << c.lines[0];
    // Answers given before a cancel stay in the target, as disk 2 does in the last case, so only
    // the result tells whether it is complete.
    EXPECT_EQ(t.I.output.target.on_disk, c.on_disk);
    EXPECT_EQ(t.I.output.target.disk_number, c.disk);
    EXPECT_EQ(t.I.output.target.primary_number, c.primary);
    EXPECT_EQ(t.I.output.target.logical_number, c.logical);
    EXPECT_EQ(t.I.output.target.partition_number, c.partition);
    EXPECT_EQ(t.I.output.target.location_text, c.text);
  }
}

}  // namespace
}  // namespace scripts::testing
