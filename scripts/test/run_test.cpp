/*
 * Runs whole scripts against fake files, clock, console and engine, and checks what they print,
 * report and return. A script text goes through runScript, which takes the fakes, the command-line
 * options, the queued input and an optional hook that adjusts the interpreter or the fakes before
 * the run. Passes 2 and 3 both go over the script, and pass 3 is the one that executes it, so a
 * fault seen in both is reported twice. Tests that prepare or inspect a fake create it themselves
 * and use a new one for each run, since counters and files stay in it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "fakes.h"
#include "lexmod/lexmod.h"
#include "quorl/abi.h"

namespace scripts::testing {
namespace {

// For tests that need just the result: the fakes live for this one call and cannot be inspected
// afterwards.
RunResult run(const std::string& script, std::vector<std::string> args = {},
              std::vector<std::string> input = {}) {
  Fakes f;
  return runScript(f, script, std::move(args), std::move(input));
}

TEST(ControlFlow, JumpsCallsAndLoops) {
  // PRINT adds no line break, so out is the printed pieces run together. In "nested loops" the
  // inner body runs 4 * 3 = 12 times. In "goto forward, then back" b and a alternate until k is 2,
  // which gives "baba2". In the row with two definitions ahead, CALL b prints b, CALL a prints a
  // and then b, and the jump to the first l prints 1.
  struct Case {
    const char* name;
    const char* script;
    const char* out;
  } cases[] = {
      {"goto out of an if",
       "IF (1 == 1) THEN\n PRINT \"a\"\n GOTO out\n PRINT \"never\"\nENDIF\nPRINT \"skipped\"\n"
       "out: PRINT \"b\"\n",
       "ab"},
      {"call nesting",
       "CALL a\nPRINT \"3\"\nGOTO fin\na: PRINT \"1\" CALL b PRINT \"2\" ENDCALL\n"
       "b: PRINT \"x\" ENDCALL\nfin: PRINT \".\"\n",
       "1x23."},
      {"two calls on one line return to their own place",
       "CALL s PRINT \"-\" CALL s PRINT \"|\" GOTO fin\ns: PRINT \"s\" ENDCALL\nfin: PRINT \".\"",
       "s-s|."},
      {"endcall without a call", "PRINT \"a\" ENDCALL PRINT \"b\"", "ab"},
      {"do loop with its head on line 1",
       "SET VALUE i = 0 DO SET VALUE i = VALUE(i) + 1 WHILE (VALUE(i) < 3) PRINTDEC VALUE(i)", "3"},
      {"do while false runs once", "DO PRINT \"once\" WHILE (1 == 0)", "once"},
      {"two loops on one line",
       "SET VALUE i = 0 SET VALUE j = 0 DO SET VALUE i = VALUE(i) + 1 WHILE (VALUE(i) < 3) "
       "DO SET VALUE j = VALUE(j) + 1 WHILE (VALUE(j) < 2) PRINTDEC VALUE(i) PRINT \",\" "
       "PRINTDEC VALUE(j)",
       "3,2"},
      {"nested loops",
       "SET VALUE i = 0\nSET VALUE n = 0\nDO\n SET VALUE j = 0\n DO\n  SET VALUE n = VALUE(n) + 1\n"
       "  SET VALUE j = VALUE(j) + 1\n WHILE (VALUE(j) < 3)\n SET VALUE i = VALUE(i) + 1\n"
       "WHILE (VALUE(i) < 4)\nPRINTDEC VALUE(n)",
       "12"},
      {"loop after a goto back",
       "SET VALUE k = 0\nagain: SET VALUE k = VALUE(k) + 1\nIF (VALUE(k) < 3) THEN GOTO again ENDIF\n"
       "PRINTDEC VALUE(k)",
       "3"},
      {"if true", "IF (1 == 1) THEN PRINT \"t\" ENDIF ELSE PRINT \"e\" ENDELSE", "t"},
      {"if false", "IF (1 == 0) THEN PRINT \"t\" ENDIF ELSE PRINT \"e\" ENDELSE", "e"},
      {"if nested in a part that does not run",
       "IF (0 == 1) THEN IF (1 == 1) THEN PRINT \"a\" ENDIF ELSE PRINT \"b\" ENDELSE ENDIF PRINT \"c\"",
       "c"},
      {"if in else",
       "IF (0 == 1) THEN PRINT \"a\" ENDIF ELSE IF (1 == 1) THEN PRINT \"b\" ENDIF ELSE PRINT \"c\" "
       "ENDELSE PRINT \"d\" ENDELSE PRINT \"e\"",
       "bde"},
      {"exit", "PRINT \"a\" EXIT (3) PRINT \"b\"", "a"},
      {"sco skips", "SCO ON PRINT \"a\" SCO OFF PRINT \"b\"", "b"},
      {"loop inside an if",
       "IF (1 == 1) THEN\n SET VALUE i = 0\n DO\n  SET VALUE i = VALUE(i) + 1\n"
       " WHILE (VALUE(i) < 4)\nENDIF\nPRINTDEC VALUE(i)",
       "4"},
      {"call inside a loop",
       "SET VALUE i = 0\nDO\n CALL s\nWHILE (VALUE(i) < 3)\nGOTO fin\n"
       "s: SET VALUE i = VALUE(i) + 1 PRINTDEC VALUE(i) ENDCALL\nfin: PRINT \".\"",
       "123."},
      {"goto forward, then back to a label seen once",
       "SET VALUE k = 0\nGOTO b\na: PRINT \"a\"\nSET VALUE k = VALUE(k) + 1\nGOTO c\n"
       "b: PRINT \"b\"\nIF (VALUE(k) < 2) THEN GOTO a ENDIF\nc: IF (VALUE(k) < 2) THEN GOTO b ENDIF\n"
       "PRINTDEC VALUE(k)",
       "baba2"},
      {"a label defined twice: the first one is the target",
       "SET VALUE k = 0\nl: SET VALUE k = VALUE(k) + 1\nIF (VALUE(k) < 3) THEN GOTO l ENDIF\n"
       "PRINTDEC VALUE(k)\nGOTO e\nl: PRINT \"second\"\ne: PRINT \".\"",
       "3."},
      {"subroutines after their calls; of two definitions ahead, the first is the target",
       "CALL b CALL a GOTO l\nPRINT \"never\"\na: PRINT \"a\" CALL b ENDCALL\nl: PRINT \"1\" GOTO fin\n"
       "b: PRINT \"b\" ENDCALL\nl: PRINT \"2\"\nfin: PRINT \".\"",
       "bab1."},
      {"loops and a call across comments and strings",
       "/* a\n DO */ SET VALUE i = 0 // CALL x\nDO PRINT \"DO \\\"\" CALL s\n"
       "WHILE (VALUE(i) < 2) GOTO fin\ns: SET VALUE i = VALUE(i) + 1 ENDCALL\nfin: PRINT \".\"",
       "DO \"DO \"."},
  };
  for (const auto& c : cases) {
    // A rewind resumed at its kept point and one rescanned from the top say the same.
    RunResult r[2];
    // Index 0 resumes at kept points and index 1 rescans. Each slot is written twice, so after the
    // inner loop it holds the --verbose run, and the comparisons below cover the traces too.
    for (int rescan = 0; rescan < 2; ++rescan) {
      for (const char* trace : {"-Wno", "--verbose"}) {
        Fakes f;
        r[rescan] = runScript(f, c.script, {"-Wno", trace}, {},
                              [rescan](Interp& I) { I.run_state.rescan_rewinds = rescan != 0; });
        // The expected text is compared in the quiet run, because tracing writes its own lines to
        // the same output.
        if (std::string(trace) == "-Wno") EXPECT_EQ(r[rescan].out, c.out) << c.name << "\n" << r[rescan].err;
      }
    }
    // A rescan parses a loop's enclosing blocks again on every round, so the parse of a loop
    // inside a block ended short of the end of the pass and lost its summary line.
    auto without_ends = [](std::string all) {
      for (const char* line : {"* Pass 2 ends.\n", "* Pass 3 ends.\n"})
        if (size_t at = all.find(line); at != std::string::npos) all.erase(at, std::strlen(line));
      return all;
    };
    EXPECT_EQ(without_ends(r[0].all), without_ends(r[1].all)) << c.name;
    EXPECT_EQ(r[0].status, r[1].status) << c.name;
    // Every jump has its point, ahead of what the pass has read too (from pass 1).
    EXPECT_EQ(r[0].rescans, 0) << c.name;
  }
}

TEST(ControlFlow, EndlessRecursionStopsWithAnError) {
  // The second script makes the call from inside an IF, so the limit has to hold when blocks are
  // open at every level as well.
  struct {
    const char* script;
    const char* report;  // the one error, at the line of the CALL that went too deep
  } cases[] = {
      {"r: CALL r\n", "test.kwi:1:error: CALL \"r\": subroutine calls nested deeper than 10000\n"},
      {"SET VALUE i = 0\nr: IF (1 == 1) THEN CALL r ENDIF\n",
       "test.kwi:2:error: CALL \"r\": subroutine calls nested deeper than 10000\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.script, {"-Wno"});
    EXPECT_EQ(r.status, 1u) << c.script;
    EXPECT_EQ(r.err, c.report) << c.script;
  }
  // Deep but bounded recursion still runs.
  auto ok = run("SET VALUE i = 0\nr: SET VALUE i = VALUE(i) + 1\n"
                "IF (VALUE(i) < 5000) THEN CALL r ENDIF\nENDCALL\nPRINTDEC VALUE(i)\n",
                {"-Wno"});
  EXPECT_EQ(ok.status, 0u) << ok.err.substr(0, 400);
}

TEST(ControlFlow, ExitStatusAndDryRun) {
  auto r = run("PRINT \"a\" EXIT (3) PRINT \"b\"");
  // The number given to EXIT becomes the status of the run.
  EXPECT_EQ(r.status, 3u);
  // EXIT does not stop the dry run: pass 2 reads past it.
  auto v = run("EXIT (3) PRINT \"b\"", {"--verbose"});
  // The trace of PRINT is directly followed by the end of the pass, which proves that the
  // statement after EXIT was read.
  EXPECT_NE(v.out.find("* Printing message: \"b\".\n* Pass 2 ends."), std::string::npos) << v.out;
  EXPECT_EQ(run("EXIT (ERRORCODE (1))").status, 0u);
}

TEST(Expressions, ValuesTable) {
  // Results are printed as 32-bit two's complement, which makes sign and wrap-around visible. -7 /
  // 2 rounds towards zero to -3, fffffffd, and 0x7fffffff * 2 wraps to fffffffe. Character 0xe9 is
  // taken as signed and becomes ffffffe9. MONTH counts from 0, so November is a, and DAYOFWEEK
  // gives 2 for Tuesday.
  struct Case {
    const char* expr;
    const char* hex;
  } cases[] = {
      {"2 + 3 * 4", "e"},
      {"8 - 2 - 1", "5"},
      {"7 / 2 * 2", "6"},
      {"7 / 2", "3"},
      {"-7 / 2", "fffffffd"},
      {"2147483647 + 1", "80000000"},
      {"0x7fffffff * 2", "fffffffe"},
      {"4294967296", "ffffffff"},  // beyond 32 bits: the largest value, as strtoul gives it
      {"0x1ffffffff", "ffffffff"},
      {"(-2147483647 - 1) / -1", "80000000"},
      {"-(2 + 3)", "fffffffb"},
      {"CHARTOCODE (\"\xe9\")", "ffffffe9"},
      {"STRINGLENGTH (\"abc\" + \"de\")", "5"},
      {"PARAMETER (n)", "1"},
      {"PARAMETER (m)", "ffffffff"},
      {"MONTH (NOWTIME)", "a"},
      {"DAYOFWEEK (NOWTIME)", "2"},
      {"YEAR (NOWTIME)", "7e7"},
      {"DAYOFMONTH (0)", "1"},
  };
  for (const auto& c : cases) {
    // The parameter n is given twice to show that the first value counts.
    auto r = run(std::string("PRINTHEX ") + c.expr, {"-p:n=1", "-p:n=2", "-p:m=-1"});
    EXPECT_EQ(r.out, c.hex) << c.expr << "\n" << r.err;
  }
}

TEST(Expressions, ConditionsTable) {
  // NOT covers just the comparison after it: the first row is true AND false, whereas negating the
  // whole condition would give true. AND binds tighter than OR: the second row is true OR (true
  // AND false), while reading from left to right would give false. OS equals both WINXP and WIN95,
  // so these names do not exclude each other.
  struct Case {
    const char* cond;
    bool value;
  } cases[] = {
      {"NOT 1 == 0 AND 1 == 0", false},
      {"1 == 1 OR 1 == 1 AND 1 == 0", true},
      {"1 + 1 == 2", true},
      {"-1 < 0", true},
      {"2147483647 + 1 < 0", true},
      {"OS == WINXP", true},
      {"OS == WIN95", true},
      {"OS == LINUX", false},
      {"OS != DOS", true},
      {"STRINGSEQUAL (\"a\", \"A\")", false},
      {"STRINGSCASEEQUAL (\"a\", \"A\")", true},
      {"STRINGSNOTEQUAL (\"a\", \"b\")", true},
      {"STRINGSCASENOTEQUAL (\"ab\", \"AB\")", false},
      {"ERRORCODE (1) == 0", true},
      {"TIME (22 : 13 14 : 11 : 2023)", true},
      {"TIME (22 : 12 14 : 11 : 23)", false},
      {"ASK", true},
  };
  for (const auto& c : cases) {
    // Both branches print, so a script that failed to run is not mistaken for a false condition.
    // The queued "y" is there for ASK.
    auto r = run(std::string("IF (") + c.cond + ") THEN PRINT \"T\" ENDIF ELSE PRINT \"F\" ENDELSE",
                 {}, {"y"});
    EXPECT_EQ(r.out, c.value ? "T" : "F") << c.cond << "\n" << r.err;
  }
}

TEST(Expressions, DivisionByZero) {
  auto r = run("PRINTDEC 5 / 0");
  // A division by zero yields the dividend, and the script carries on with it.
  EXPECT_EQ(r.out, "5");
  ASSERT_EQ(r.reports.size(), 2u);  // passes 2 and 3
  EXPECT_EQ(r.reports[0].code, 0x1A0010u);
  // Reported at the statement's line, not at the line of the token read after it.
  auto l = run("PRINTDEC 5 / 0\n\nPRINT \"x\"");
  ASSERT_EQ(l.reports.size(), 2u);
  EXPECT_EQ(l.reports[0].line, 1);
  // Not reported where the statement does not execute.
  EXPECT_TRUE(run("IF (0 == 1) THEN PRINTDEC 5 / 0 ENDIF").reports.empty());
}

TEST(Strings, FunctionsTable) {
  // Positions count from 0. A length past the end or of -1 takes the rest of the string, and a
  // start at the end gives an empty one. STRINGDEC prints the value as unsigned, so -1 becomes
  // 4294967295. An expected "<>" stands for an empty result.
  struct Case {
    const char* expr;
    const char* out;
  } cases[] = {
      {"SUBSTRING (\"abcdef\", 2, 3)", "cde"},
      {"SUBSTRING (\"xyz\", 1, 10)", "yz"},
      {"SUBSTRING (\"xyz\", 3, 1)", "<>"},
      {"SUBSTRING (\"xyz\", 1, -1)", "yz"},
      {"STRINGDEC (-1)", "4294967295"},
      {"STRINGHEX (255)", "ff"},
      {"CODETOCHAR (65)", "A"},
      {"STRINGMONTH (NOWTIME)", "November"},
      {"STRINGDAYOFWEEK (NOWTIME)", "Tuesday"},
      {"STRINGTIME (0)", "Thu Jan  1 00:00:00 1970\n"},
      {"GETENV (\"HOME\")", "/home/tester"},
      {"GETENV (\"UNSET\")", "<>"},
      {"STRINGPARAMETER (s)", "first"},
      {"USERSTRING", "typed"},
      {"\"a\" + (\"b\" + \"c\")", "abc"},
  };
  for (const auto& c : cases) {
    Fakes f;
    f.env.vars["HOME"] = "/home/tester";
    // The brackets make an empty result and stray spaces visible. Both -s options name s, and the
    // first one wins.
    auto r = runScript(f, std::string("PRINT \"<\" + ") + c.expr + " + \">\"",
                       {"-s:s=first", "-s:s=second"}, {"typed"});
    // An empty result already prints as "<>", so that marker must not be wrapped a second time.
    std::string want = std::string(c.out) == "<>" ? "<>" : std::string("<") + c.out + ">";
    EXPECT_EQ(r.out, want) << c.expr << "\n" << r.err;
  }
}

TEST(Variables, StackAndUnknownNames) {
  EXPECT_EQ(run("SET VALUE x = 1 SET VALUE x = 2 PRINTDEC VALUE (x)").out, "2");
  // Numbers and strings have separate stacks: POPSTR finds "t" although 6 was pushed after it.
  // Then 6 and 5 come off, and popping an empty stack gives 0 or an empty string.
  EXPECT_EQ(run("PUSHNUM (5) PUSHSTR (\"t\") PUSHNUM (6) PRINT POPSTR PRINTDEC POPNUM "
                "PRINTDEC POPNUM PRINTDEC POPNUM PRINT \"<\" + POPSTR + \">\"")
                .out,
            "t650<>");
  // The unknown name stops the run before pass 3, so even the PRINT ahead of it shows nothing and
  // there is one report instead of two. Setting the variable later in the text does not help.
  auto r = run("PRINT \"a\" PRINTDEC VALUE (unset) SET VALUE unset = 1 PRINT \"b\"");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1u);
  ASSERT_EQ(r.reports.size(), 1u);
  EXPECT_EQ(r.reports[0].code, 0x310011u);
  auto s = run("PRINT STRING (nope) SET STRING nope = \"v\"");
  EXPECT_EQ(s.status, 1u);
  EXPECT_EQ(s.reports[0].code, 0x3B0011u);
}

TEST(Run, EmptyScriptMissingFileAndEngine) {
  Fakes f;
  auto r = runScript(f, "");
  EXPECT_EQ(r.status, 0u);
  // Even an empty script starts the engine twice, with different flags, but ends it once.
  EXPECT_EQ(f.layer.starts, 2);
  EXPECT_EQ(f.layer.ends, 1);
  EXPECT_EQ(f.layer.start_flags, (std::vector<uint32_t>{0x0, 0x2}));
  Fakes g;
  // The hook runs after runScript has stored the script and before it is opened, so clearing the
  // files there makes the script disappear.
  auto m = runScript(g, "", {"-n"}, {}, [&g](Interp&) { g.files.files.clear(); });
  EXPECT_EQ(m.status, 1u);
  EXPECT_EQ(m.err, "Cannot open file: test.kwi: No such file or directory\n");
  EXPECT_EQ(g.layer.starts, 0);
  Fakes h;
  // When the engine refuses to start, its status becomes the status of the run, and the script
  // prints nothing.
  h.layer.start_status = 0x10005;
  auto e = runScript(h, "PRINT \"x\"");
  EXPECT_EQ(e.status, 0x10005u);
  EXPECT_EQ(e.out, "");
}

// A UTF-8 byte-order mark is skipped; a script in UTF-16 or UTF-32 is refused naming its encoding,
// before the engine starts, not read as a run of unexpected characters.
TEST(Run, ScriptEncodings) {
  auto wide = [](const std::string& text, bool little) {
    std::string out;
    // Widens each ASCII character with a zero byte after or before it. The braces matter: they
    // build a string of two characters, while parentheses would be read as a count and a fill
    // character.
    for (char c : text) out += little ? std::string{c, '\0'} : std::string{'\0', c};
    return out;
  };
  const std::string line = "PRINT \"x\"\n";
  Fakes f;
  auto r = runScript(f, "\xEF\xBB\xBF" + line);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.out, "x");
  EXPECT_EQ(r.err, "");
  // The two rows without a mark have to be recognised by where their zero bytes fall. The UTF-32
  // mark begins with the same two bytes as the little-endian UTF-16 mark, so the longer one must
  // be tested first. That literal contains zero bytes, hence its explicit length of 8.
  const std::pair<std::string, const char*> refused[] = {
      {"\xFF\xFE" + wide(line, true), "UTF-16 (little-endian)"},
      {"\xFE\xFF" + wide(line, false), "UTF-16 (big-endian)"},
      {wide(line, true), "UTF-16 (little-endian)"},
      {wide(line, false), "UTF-16 (big-endian)"},
      {std::string("\xFF\xFE\0\0P\0\0\0", 8), "UTF-32 (little-endian)"}};
  for (const auto& [text, encoding] : refused) {
    Fakes g;
    auto e = runScript(g, text);
    EXPECT_EQ(e.status, 1u) << encoding;
    EXPECT_EQ(e.err, std::string("Cannot open file: test.kwi: the script is ") + encoding + " text; save it as UTF-8\n");
    EXPECT_TRUE(e.reports.empty()) << encoding;
    EXPECT_EQ(g.layer.starts, 0);
  }
}

// An output copy that cannot be made stops the run before anything runs, naming the reason; one
// that cannot be written makes the run fail, said once.
TEST(Run, OutputCopyThatCannotBeWritten) {
  Fakes f;
  auto r = runScript(f, "PRINT \"x\"", {"-o", "/nonexistent-folder/copy.out"});
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.err, "Cannot open file: /nonexistent-folder/copy.out: No such file or directory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(f.layer.starts, 0);
  // Writes to this Linux device fail with "No space left on device". Where it is missing the test
  // is skipped from here on, after the checks above have already run.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  Fakes g;
  auto w = runScript(g, "PRINT \"x\"\nPRINT \"y\"\nEXIT (0)", {"-o", "/dev/full"});
  // The script asked for status 0, but the failed copy turns it into 1. The console output is
  // complete all the same.
  EXPECT_EQ(w.status, 1u);
  EXPECT_EQ(w.out, "xy");
  EXPECT_EQ(w.err, "Cannot write file: /dev/full: No space left on device\n");
  Fakes h;
  auto x = runScript(h, "EXIT (4)", {"-o", "/dev/full"});
  EXPECT_EQ(x.status, 4u);  // a failure of its own keeps its status
}

TEST(Run, PasswordsNeverTraced) {
  auto dir = ::testing::TempDir();
  std::string copy = dir + "/pwd_copy.out";
  Fakes f;
  // The passwords come in as a joined string, two options and a function argument. They all begin
  // with "sec", so one search finds any of them, including the first piece of the joined one.
  auto r = runScript(f,
                     "IMG = \"a.img\" OPTIONS PWD = \"sec\" + \"ret\" STORE\n"
                     "SELECT IMAGE 1 OPTIONS PWD = \"secret2\" RESTORE INTEGRITY PWD = \"secret3\"\n"
                     "PRINTDEC SUBQUANTITY (\"a.img\", \"secret4\")",
                     {"--verbose", "-o", copy});
  // The copy is searched as well as the console, since traces go to both.
  std::ifstream in(copy);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(r.out.find("sec"), std::string::npos) << r.out;
  EXPECT_EQ(ss.str().find("sec"), std::string::npos);
  // The stars and the image name prove that the statements were traced; without them, finding no
  // password would mean little.
  EXPECT_NE(r.out.find("********"), std::string::npos);
  EXPECT_NE(r.out.find("a.img"), std::string::npos);
  std::remove(copy.c_str());
}

TEST(Run, SilentAndOutputCopy) {
  auto dir = ::testing::TempDir();
  std::string copy = dir + "/silent_copy.out";
  Fakes f;
  auto r = runScript(f, "PRINT \"shown\" SILENT ON PRINTDEC 1 / 0", {"--silent", "--verbose", "-o", copy});
  std::ifstream in(copy);
  std::stringstream ss;
  ss << in.rdbuf();
  // The 1 is the dividend that 1 / 0 yields.
  EXPECT_EQ(r.out, "shown1");  // printing statements pass the quiet console, traces do not
  EXPECT_NE(r.err.find("division by zero"), std::string::npos);
  // The copy receives the traces that --silent keeps off the console.
  EXPECT_NE(ss.str().find("* Printing message: \"shown\"."), std::string::npos);
  EXPECT_NE(ss.str().find("division by zero"), std::string::npos);
  std::remove(copy.c_str());
}

TEST(Run, NotImplementedStatements) {
  // REBOOT stands in a branch that does not run and is not reported. The two others are named once
  // in pass 2 and once in pass 3, which makes four lines. SIZEDISK then counts as 0.
  auto r = run("SELECT DISK 1\nIF (0 == 1) THEN REBOOT ENDIF\nSET VALUE i = SIZEDISK (1) PRINTDEC VALUE (i)", {"-Wno"});
  EXPECT_EQ(r.err,
            "Now this feature is not implemented: SELECT DISK\n"
            "Now this feature is not implemented: SIZEDISK\n"
            "Now this feature is not implemented: SELECT DISK\n"
            "Now this feature is not implemented: SIZEDISK\n");
  EXPECT_EQ(r.out, "0");
  // XFIND needs the engine's directory scans: its body, BREAK included, is passed over.
  auto x = run("XFIND OPTIONS RESULT = f MASK = \"*.txt\" FILES = ON START = \"/tmp\" ENDOPTIONS BEGIN\n"
               "  PRINT STRING (f) BREAK\nENDXFIND PRINT \"after\"");
  EXPECT_TRUE(x.reports.empty());
  EXPECT_EQ(x.out, "after");
  EXPECT_EQ(x.err, "Now this feature is not implemented: XFIND\nNow this feature is not implemented: XFIND\n");
  auto b = run("INSTALL BOOTMANAGER");
  EXPECT_EQ(b.err, "Now this feature is not implemented: All bootmanager commands.\n"
                   "Now this feature is not implemented: All bootmanager commands.\n");
}

TEST(Run, StatementsWithoutTheEngine) {
  Fakes f;
  auto r = runScript(f, "EJECT (\"D:\") SELECT DISK 1 MOUNT ALL FUCK \"x\" PRINTDEC ERRORCODE (2)", {"-Wno"});
  EXPECT_EQ(r.out, "Fucking x............... DONE0");
  // The fake clock adds up the requested sleep instead of waiting, so the test takes no real time.
  EXPECT_EQ(f.clock.slept, 30);
}

TEST(Run, CycleModeWithFakeClock) {
  Fakes f;
  f.files.files["post.kwi"] = "PRINT \"second\"";
  int polls = 0;
  // The hook captures polls by reference, so the counter must live until runScript returns.
  f.files.on_poll = [&polls](FakeFiles& files) {
    // The post-configuration file is taken first; once it is used up, the stop marker comes.
    if (++polls == 12 && !files.files.count("post.kwi")) files.files["exit.kwl"] = "";
  };
  auto r = runScript(f, "PRINT \"first\"", {"--cyclework", "--postconfigfile", "post.kwi"});
  EXPECT_EQ(r.status, 0u);
  EXPECT_NE(r.out.find("first"), std::string::npos);
  EXPECT_NE(r.out.find("second"), std::string::npos);
  // Scripts are removed once they have been taken, and the stop marker is removed too, so that it
  // cannot end a later run.
  EXPECT_EQ(f.files.files.count("test.kwi"), 0u);
  EXPECT_EQ(f.files.files.count("exit.kwl"), 0u);
  EXPECT_GT(f.clock.slept, 0);
  EXPECT_EQ(f.layer.ends, 1);       // the engine is ended once, after the last cycle
  EXPECT_EQ(f.layer.starts, 3);     // once for the cycle mode, once before each pass 3
}

TEST(Run, RestartQuestion) {
  Fakes f;
  // Answering "exit" leaves before the script runs, yet counts as success with status 0.
  auto r = runScript(f, "PRINT \"x\"", {"--applywithreboot"}, {"exit"});
  EXPECT_NE(r.out.find("Restart now?"), std::string::npos);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.out.back(), ' ');  // the prompt, and nothing printed after it
  Fakes g;
  auto c = runScript(g, "PRINT \"x\"", {"--applywithreboot"}, {"continue"});
  // The output begins with the question, so just its last character shows that the script ran
  // after "continue".
  EXPECT_EQ(c.out.substr(c.out.size() - 1), "x");
  Fakes h;
  // With found set, the answers lead to one restart request on the fake, and the run ends with the
  // status 0x1100b.
  h.restart.found = true;
  auto s = runScript(h, "PRINT \"x\"", {"--applywithreboot"}, {"r", "RESTART"});
  EXPECT_EQ(s.status, 0x1100bu);
  EXPECT_EQ(h.restart.restarts, 1);
}

}  // namespace
}  // namespace scripts::testing

namespace scripts::testing {
namespace {

// Every status the layer can answer has its text: STRERROR never says "Unknown status" for them.
TEST(Statuses, EveryLayerStatusHasItsText) {
  namespace q = quorl;
  // The list is kept by hand: a status added to the layer is checked here after it has been added
  // to the list as well.
  for (uint32_t st : {q::kNoRoom, q::kFsDoesNotFit, q::kEndOfList, q::kOutOfMemory, q::kNoSuchObject, q::kBadName,
                      q::kArchiveDamaged, q::kWrongPassword, q::kLabelDiffers, q::kStampMismatch, q::kOnlyPrimaryActive,
                      q::kInvalidArgument, q::kRestartNeeded, q::kFileListUnreadable, q::kProtected, q::kNotPossible,
                      q::kCannotStart, q::kRestartPrepared, q::kApplied})
    EXPECT_STRNE(getErrorDescription(st), "Unknown status") << st;
  Fakes f;
  RunResult r = runScript(f, "STRERROR (65573)\nSTRERROR (65574)\n");
  // 65573 is 0x10025 and 65574 is 0x10026. The texts go to the error output without line breaks,
  // and each appears once although two passes read the statements.
  EXPECT_EQ(r.err, "The archive check reported damageThe archive's password does not open it");
}

}  // namespace
}  // namespace scripts::testing
