/*
 * Checks which mistakes in a script are reported, at which line, with which code and arguments,
 * and whether the script still runs. The table tests pass short scripts through the checker alone
 * and compare the complete list of reports. The later tests run whole scripts against fakes and
 * judge by the output, the exit status and how often the fake layer was started.
 */
#include <gtest/gtest.h>

#include <random>

#include "fakes.h"

namespace scripts::testing {
namespace {

// Prints reports in nearly the notation of the tables, such as (1, 0xA0012, "BOOTMANAGER", "FOO"),
// so that a failure message can be compared with the expected entry by eye.
std::string show(const std::vector<Report>& rs) {
  std::string s;
  for (auto& r : rs) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "(%d, 0x%X", r.line, r.code);
    s += buf;
    for (auto& a : r.args) s += ", \"" + a + "\"";
    s += ") ";
  }
  return s;
}

// One script with the reports it must give, in order; an empty list means the checker must stay
// silent. In every expectation below, the last hex digit of the code equals the number of
// arguments, so a new entry can be checked against that. The args are command-line options such as
// "-p:n=1".
struct Case {
  const char* script;
  std::vector<Report> want;
  std::vector<std::string> args = {};
};

// Whole lists are compared, so an extra, lacking or reordered report fails the case. EXPECT lets
// the remaining cases run after a failure.
void runTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = checkOnly(c.script, c.args);
    EXPECT_EQ(got, c.want) << "script: " << c.script << "\n got: " << show(got);
  }
}

// One mistake often yields several reports, since checking resumes in the middle of a statement.
// In "GOTO 5" the token is dropped and nothing is left to complain about, while "SET VALUE 5 = 1"
// also reports the "=" that then stands alone. These follow-up reports are part of the expected
// result, and a change in recovery will alter them.
TEST(Diagnostics, CheckingParserErrors) {
  runTable({
      {"INSTALL FOO\nPRINT \"x\"", {{1, 0xA0012, {"BOOTMANAGER", "FOO"}}}},
      {"INSTALL PRINT\nPRINT 5", {{1, 0xA0012, {"BOOTMANAGER", "PRINT"}}, {2, 0x90012, {"a string or a value", "5"}}}},
      // After a report the token found is dropped and checking goes on: later mistakes are reported.
      {"IF STRINGSEQUAL \"a\" THEN", {{1, 0xA0012, {"(", "STRINGSEQUAL"}}, {1, 0xE0011, {"\""}}, {1, 0xF0012, {"ENDIF", "IF"}}}},
      {"IF (STRINGSEQUAL \"a\") THEN PRINT \"\" ENDIF", {{1, 0xA0012, {"(", "\""}}, {1, 0xA0012, {")", "a"}}, {1, 0xE0011, {")"}}, {1, 0xE0011, {"ENDIF"}}}},
      {"ADD2ISO (\"a\" \"b\")", {{1, 0xA0012, {",", "\""}}, {1, 0xE0011, {"b"}}}},
      {"GOTO 5", {{1, 0x20011, {"5"}}}},
      // A statement the script's last line leaves unfinished is reported at that line.
      {"PRINT \"a\"\nSELECT DISK", {{2, 0x470010, {}}}},
      {"PRINT \"a\"\nSELECT DISK\n\n\n", {{2, 0x470010, {}}}},
      {"foo PRINT \"x\"", {{1, 0x30011, {"PRINT"}}}},
      {"THEN", {{1, 0xE0011, {"THEN"}}}},
      {"IF (\nPRINT \"x\"", {{2, 0x90012, {"a string or a value", "PRINT"}}, {2, 0xE0011, {"\""}}, {1, 0xF0012, {"ENDIF", "IF"}}}},
      {"IF (1 == 1) PRINT \"x\" ENDIF", {{1, 0x130012, {"THEN", "PRINT"}}, {1, 0xE0011, {"\""}}}},
      {"IF (1 1) THEN PRINT \"x\" ENDIF", {{1, 0x120011, {"1"}}}},
      {"CREATE /FS = FOO", {{1, 0xB0011, {"FOO"}}, {1, 0x1F0010, {}}}},
      {"SET VALUE 5 = 1", {{1, 0x2D0011, {"5"}}, {1, 0xE0011, {"="}}}},
      {"PRINTDEC PARAMETER(5)", {{1, 0x330011, {"5"}}, {1, 0xE0011, {")"}}}},
      {"IF (OS WINXP) THEN PRINT \"x\" ENDIF", {{1, 0x140011, {"WINXP"}}}},
      {"IF (OS == FOO) THEN PRINT \"x\" ENDIF", {{1, 0x260011, {"FOO"}}}},
      {"SETTINGS FOO ENDSETTINGS", {{1, 0x240011, {"FOO"}}}},
      {"WIPE METHOD = FOO", {{1, 0x400012, {"FOO", "\n\tUS_DOD, \n\tUS_NAVY_RLL, \n\tUS_NAVY_MFM, \n\tBRITISH_HMG_INFOSEC, \n\tGERMAN_VSLTR, \n\tAUSTRALIAN_ASCI_33, \n\tRUSSIAN_GOST, \n\tGUTTMANS, \n\tSCHNEIERS, \n\tVANTRELS"}}, {1, 0x1F0010, {}}}},
      {"VOQ FOO", {{1, 0x420011, {"FOO"}}}},
      {"SET FILENAMES_ENCODING", {{1, 0xE0011, {"FILENAMES_ENCODING"}}}},
      {"SETTINGS FILENAMES_ENCODING ASCII ENDSETTINGS", {{1, 0x80013, {"MBCS", "UTF8", "ASCII"}}}},
      {"PRINTDEC SIZEDISK 1", {{1, 0xA0012, {"(", "1"}}}},
      {"PRINT STRINGMONTH 3", {{1, 0xA0012, {"(", "3"}}}},
      {"PRINTDEC HOUR (5", {{1, 0xA0012, {")", ""}}}},
      {"FILEMERGE (\"a\", \"b\"", {{1, 0xA0012, {")", ""}}}},
      {"XFIND OPTIONS FILES ON ENDOPTIONS BEGIN PRINT \"x\" ENDXFIND", {{1, 0xA0012, {"=", "ON"}}}},
      {"SELECT DISK 1 SELECT PARTITION 1 WIPE METHOD = US_DOD VERIFY 5", {{1, 0xA0012, {"=", "5"}}}},
      {"IF (TIME (1 : 2 3 : 4 5)) THEN PRINT \"\" ENDIF",
       {{1, 0xA0012, {":", "5"}}, {1, 0x130012, {"THEN", ")"}}, {1, 0xE0011, {"THEN"}}, {1, 0xE0011, {"ENDIF"}}}},
  });
}

// The checker follows the selection without running anything. HIDE alone is reported, but passes
// after a disk and a partition are selected or inside FOR ALL PARTITIONS. That loop's selection
// ends with ENDFOR, so a second HIDE after it is reported again.
TEST(Diagnostics, StaticSelectionChecks) {
  runTable({
      {"HIDE", {{1, 0x1F0010, {}}}},
      {"FOR ALL PARTITIONS HIDE ENDFOR", {}},
      {"FOR ALL PARTITIONS HIDE ENDFOR HIDE", {{1, 0x1F0010, {}}}},
      {"SELECT PARTITION 1", {{1, 0x1B0010, {}}}},
      {"SELECT DISK 1 SELECT PARTITION 1 HIDE", {}},
      {"SELECT PARTITION C", {{1, 0x2C0020, {}}}},
      {"SELECT PARTITION CD", {{1, 0x200011, {"CD"}}, {1, 0x2C0020, {}}}},
      {"SELECT DISK HDA", {{1, 0x360020, {}}}},
      {"SELECT DISK 1", {}},
      {"SELECT FREESPACE FIRST", {{1, 0x1C0010, {}}}},
      {"SELECT PARTITION NEXT", {{1, 0x210010, {}}}},
      {"SETTINGS COMPRESSIONLEVEL 11 ENDSETTINGS", {{1, 0x250021, {"11"}}}},
      {"WIPE DISK", {{1, 0x290010, {}}}},
      {"COPYDISK", {{1, 0x230010, {}}}},
      {"VOQ INSTALL", {{1, 0x450010, {}}}},
  });
}

TEST(Diagnostics, LabelsVariablesAndParameters) {
  runTable({
      {"IF (1 == 1) THEN\nl: PRINT \"x\"\nENDIF GOTO l", {{2, 0x150012, {"l", "an IF block"}}}},
      {"DO\nl: PRINT \"x\"\nWHILE (0 == 1) GOTO l", {{2, 0x150022, {"l", "a loop"}}}},
      {"GOTO nowhere", {{1, 0x170011, {"nowhere"}}}},
      {"a: PRINT \"x\"", {{1, 0x160021, {"a"}}}},
      {"GOTO a\na: PRINT \"x\"\na: PRINT \"y\"", {{3, 0x180022, {"a", "2"}}}},
      {"PRINTDEC VALUE(v)", {{1, 0x2E0011, {"v"}}}},
      {"SET VALUE v = 1", {{1, 0x2F0021, {"v"}}}},
      // Set later in the script: pass 1 accepts it, pass 2 stops at the use.
      {"PRINTDEC VALUE(v) SET VALUE v = 2", {{1, 0x310011, {"v"}}}},
      {"PRINT STRING(s)", {{1, 0x380011, {"s"}}}},
      {"SET STRING s = \"\"", {{1, 0x390021, {"s"}}}},
      {"PRINTDEC PARAMETER(n)", {{1, 0x340011, {"n"}}}},
      {"PRINTDEC PARAMETER(n)", {}, {"-p:n=1"}},
      {"PRINT STRINGPARAMETER(s)", {{1, 0x350011, {"s"}}}},
      {"IF (1 == 1) THEN SCO OFF ENDIF", {{1, 0x190011, {"an IF block"}}}},
      {"DO SCO OFF WHILE (0 == 1)", {{1, 0x190021, {"a loop"}}}},
  });
}

TEST(Diagnostics, EndOfFileBlocks) {
  runTable({
      {"PRINT \"a\"\nFOR ALL DISKS\nPRINT \"x\"", {{2, 0xF0012, {"ENDFOR", "FOR"}}}},
      {"DO PRINT \"x\"", {{1, 0xF0012, {"WHILE", "DO"}}}},
      {"PRINT \"x\" ENDIF", {{1, 0xF0012, {"IF", "ENDIF"}}, {1, 0xE0011, {"ENDIF"}}}},
      {"/* never closed\nPRINT \"x\"", {{1, 0x10010, {}}}},
      {"PRINT \"never closed", {{1, 0x60010, {}}}},
      // The end of the script is never dropped by a report: these end instead of looping.
      {"SETTINGS FOO", {{1, 0x240011, {"FOO"}}, {1, 0x240011, {""}}, {1, 0xF0012, {"ENDSETTINGS", "SETTINGS"}}}},
      {"PRINT", {{1, 0x90012, {"a string or a value", ""}}}},
      {"SET VALUE x =", {{1, 0x90012, {"a string or a value", ""}}}},
      // Errors at the end point at the last token there is, whatever follows it.
      {"PRINT \"a\"\nPRINT \"b\"\nPRINT \"c\"\nPRINT \"d\"\nIF (\n\n",
       {{5, 0x90012, {"a string or a value", ""}}, {5, 0xF0012, {"ENDIF", "IF"}}}},
      {"PRINT \"a\"\nIF (", {{2, 0x90012, {"a string or a value", ""}}, {2, 0xF0012, {"ENDIF", "IF"}}}},
  });
}

TEST(Diagnostics, WarningsLeadToTheQuestionErrorsStop) {
  {
    Fakes f;
    // The last argument holds the answers typed at the question. A label that no GOTO uses is a
    // mere warning, so "yes" lets the script run.
    auto r = runScript(f, "a: PRINT \"ran\"", {}, {"yes"});
    EXPECT_NE(r.out.find("Run it anyway?"), std::string::npos);
    EXPECT_NE(r.out.find("ran"), std::string::npos);
    EXPECT_EQ(f.layer.starts, 2);
  }
  {
    Fakes f;
    // Neither "maybe" nor "NO" may start the script. The word "ran" serves as proof of execution,
    // so a report that quoted it would make this check fail.
    auto r = runScript(f, "a: PRINT \"ran\"", {}, {"maybe", "NO"});
    EXPECT_EQ(r.out.find("ran"), std::string::npos);
    EXPECT_EQ(f.layer.starts, 0);
  }
  {
    // With this option the warning is neither listed nor asked about; no answers are supplied, and
    // the script runs at once.
    Fakes f;
    auto r = runScript(f, "a: PRINT \"ran\"", {"-Wno"});
    EXPECT_NE(r.out.find("ran"), std::string::npos);
    EXPECT_TRUE(r.reports.empty());
  }
  for (auto limit : {"0", "1"}) {
    // A syntax error stops the run even when the limit hides its report.
    Fakes f;
    // The limit controls how many reports are kept, not whether the script is refused: 0 keeps
    // none and 1 keeps one, yet both end with status 1 and no start.
    auto r = runScript(f, "PRINT \"ran\" THEN THEN", {"-errnum", limit});
    EXPECT_EQ(r.out.find("ran"), std::string::npos) << limit;
    EXPECT_EQ(f.layer.starts, 0);
    EXPECT_EQ(r.status, 1u);  // a refused script is a failed run
    // The limit is a C string, so it is made a std::string first; a bare == would compare
    // pointers.
    EXPECT_EQ(r.reports.size(), std::string(limit) == "0" ? 0u : 1u);
  }
}

TEST(Diagnostics, ParserStackOverflow) {
  for (const char* pass : {"check", "exec"}) {
    Fakes f;
    // Deeper than the 500000 entries the parser stack may hold.
    std::string deep = "PRINTDEC " + std::string(500001, '(') + "1";
    RunResult r;
    if (std::string(pass) == "check") {
      r = runScript(f, deep);
      EXPECT_EQ(f.layer.starts, 0);  // the run stops after pass 1
    } else {
      // A harmless script gets through the checking pass, and the callback then loads the deep
      // text. Given directly, the deep text would be stopped in pass 1 and never reach the
      // executing parser.
      r = runScript(f, "PRINT \"ok\"", {}, {}, [&](Interp& I) {
        // Pass 2 alone over the deep text: the executing parser reports the same way.
        I.loadScript(deep, true);
        I.ctx.pass_number = 2;
        EXPECT_EQ(exec_parse(I), 2);
      });
    }
    // Both parsers must write the same message to the error output, whichever pass overflows.
    EXPECT_NE(r.err.find("parser stack overflow\n"), std::string::npos) << pass;
  }
}

// Random bytes are refused with the report of their first bad character, however long the file
// (the refusal used to grow with the square of the length).
TEST(Diagnostics, RandomBytesRefused) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 gen(29);
  std::string bytes(200 * 1024, '\0');
  for (char& c : bytes) c = char(gen());
  // Each run gets its own fakes, so the start count checked at the end belongs to the large script
  // alone.
  Fakes small, large;
  // The first 2048 bytes serve as the yardstick: the full 200 KB must give the same first report
  // and status, which shows that the later bytes do not change the verdict.
  RunResult head = runScript(small, bytes.substr(0, 2048));
  RunResult all = runScript(large, bytes);
  // This must stop the test, because front() on an empty list is undefined.
  ASSERT_FALSE(all.reports.empty());
  EXPECT_EQ(all.reports.front(), head.reports.front()) << show(all.reports);
  EXPECT_EQ(all.status, head.status);
  EXPECT_EQ(large.layer.starts, 0);  // refused before the engine starts
}

}  // namespace
}  // namespace scripts::testing
