/*
 * Tests the command line of the script runner on two levels. In-process tests hand argument
 * vectors to parseCommandLine over faked services and look at the status, the options and the
 * captured console text. End-to-end tests start the built binary through a shell and judge its
 * exit status, its error output or the file it leaves behind. The second kind finds the binary
 * through KIT_BIN_DIR and skips when that is not set, so such a run covers the in-process part
 * alone.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>

#include "fakes.h"

namespace scripts::testing {
namespace {

// Keeps the error text as a copy, because the fakes that captured it are gone once parse()
// returns.
struct Parsed {
  uint32_t status;
  ScriptOptions o;
  std::string err;
};

// Builds new fakes and a new interpreter on each call, so two parses in one test share no state
// through them. The argv pointers point into args, which is taken by value and outlives the parser
// call.
Parsed parse(std::vector<std::string> args) {
  Fakes f;
  Services svc = f.services();
  Interp I(svc);
  Parsed p;
  // The program's own path goes first, as in a real argv; Defaults expects it back as
  // program_path. No null pointer closes the vector, so argc alone marks its end.
  std::vector<const char*> argv{"/opt/kit/scripts"};
  for (auto& a : args) argv.push_back(a.c_str());
  p.status = parseCommandLine(I, int(argv.size()), argv.data(), p.o);
  p.err = f.console.err;
  return p;
}

TEST(Options, Defaults) {
  auto p = parse({});
  EXPECT_EQ(p.status, 0u);
  EXPECT_EQ(p.o.input_path, "kwi.in");
  EXPECT_EQ(p.o.output_path, "kwi.out");
  EXPECT_EQ(p.o.program_path, "/opt/kit/scripts");
  EXPECT_EQ(p.o.flags, 0u);
}

// A message is matched as a substring, so a case may give just the telling part. The 260-character
// name and value show that a limit exists, not where it lies. In the last case the first /respath=
// sets the folder and the second counts as a script name, which makes y.kwi one name too many.
TEST(Options, Refused) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-o"}, "An option lacks its value"},
      {{"-errnum"}, "An option lacks its value"},
      {{"-p:"}, "An option lacks its value"},
      {{"-s:name"}, "An option lacks its value"},
      {{"-p:n="}, "An option lacks its value"},
      {{"-p:n=1a"}, "only digits"},
      {{"-p:n=1-"}, "only digits"},
      {{"-p:" + std::string(260, 'n') + "=1"}, "name is too long"},
      {{"-s:n=" + std::string(260, 'v')}, "value is too long"},
      // What looks like an option and is none is no script name.
      {{"--frobnicate"}, "Unknown option: --frobnicate"},
      {{"a.kwi", "-frob"}, "Unknown option: -frob"},
      {{"-S"}, "Unknown option: -S"},
      {{"-"}, "Unknown option: -"},
      {{"--Help"}, "Unknown option: --Help"},
      // One script a run: a second name is not quietly preferred to the first.
      {{"a.kwi", "b.kwi"}, "Two scripts given: a.kwi and b.kwi"},
      {{"a.kwi", "-o", "none", "b.kwi"}, "Two scripts given: a.kwi and b.kwi"},
      {{"/respath=/r", "/respath=x.kwi", "y.kwi"}, "Two scripts given: /respath=x.kwi and y.kwi"},
  };
  for (auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p.status, kStatusInvalidArgument) << c.args.back();
    EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
  }
}

TEST(Options, Accepted) {
  auto p = parse({"-o", "none", "-errnum", "4", "--verbose", "-s", "-p:n=-1",
                  "-p:n=2", "-s:t=x=y", "/RESPATH=/res", "/respath=c.kwi", "--progressonly",
                  "--guiprint", "-oa", "copy.out", "--cyclework", "--multiple"});
  EXPECT_EQ(p.status, 0u);
  EXPECT_EQ(p.o.input_path, "/respath=c.kwi");  // a second /respath= is the script name
  // The capitals in /RESPATH= are accepted, while --Help and -S are refused above: ignoring case
  // is not the general rule.
  EXPECT_EQ(p.o.respath, "/res");
  // The later -oa replaces the path that "-o none" set, and adds the append flag.
  EXPECT_EQ(p.o.output_path, "copy.out");
  EXPECT_EQ(p.o.error_limit, 4);
  // Compared as a whole, so a stray bit fails too. --multiple has a field of its own, and
  // --progressonly adds no bit to these.
  EXPECT_EQ(p.o.flags, uint32_t(OPT_VERBOSE | OPT_SILENT | OPT_ERROR_LIMIT | OPT_GUIPRINT |
                                OPT_APPEND_OUTPUT | OPT_CYCLE_WORK));
  // A repeated parameter name is kept as a second entry rather than overwriting the first.
  ASSERT_EQ(p.o.int_params.size(), 2u);
  EXPECT_EQ(p.o.int_params[0].value, 2u);  // newest first
  // From -p:n=-1: the minus sign is allowed and the value wraps to 2^32 - 1.
  EXPECT_EQ(p.o.int_params[1].value, 4294967295u);
  // Only the first = separates name from value; the later one belongs to the value.
  EXPECT_EQ(p.o.string_params[0].value, "x=y");
  EXPECT_TRUE(p.o.multiple);
  auto q = parse({"--input", "PRINT \"x\""});
  EXPECT_TRUE(q.o.has_script_text);
  EXPECT_EQ(q.o.input_path, "<command line>");
}

// Pins the result to 32 bits even where unsigned long has 64. Values above the range clamp to
// 4294967295. A minus sign wraps, so -1 gives 4294967295, but -4294967296 has a magnitude already
// out of range and clamps instead of wrapping to 0.
TEST(Options, Strtoul32) {
  EXPECT_EQ(strtoul32("4294967295", 10), 4294967295u);
  EXPECT_EQ(strtoul32("4294967296", 10), 4294967295u);
  EXPECT_EQ(strtoul32("99999999999999999999999", 10), 4294967295u);
  EXPECT_EQ(strtoul32("-1", 10), 4294967295u);
  EXPECT_EQ(strtoul32("-4294967296", 10), 4294967295u);
  EXPECT_EQ(strtoul32("ff", 16), 255u);
}

// A process can hand back only 8 bits, so wide statuses need a mapping. Plain truncation would
// turn 256 into 0 and report a failed run as a success; it becomes 254 instead.
TEST(Options, ExitStatusMapping) {
  EXPECT_EQ(exitStatusFor(0), 0);
  EXPECT_EQ(exitStatusFor(7), 7);
  EXPECT_EQ(exitStatusFor(0x11000), 250);
  EXPECT_EQ(exitStatusFor(0x1100a), 251);
  EXPECT_EQ(exitStatusFor(0x1100b), 252);
  EXPECT_EQ(exitStatusFor(0x1001a), 253);
  EXPECT_EQ(exitStatusFor(256), 254);
  EXPECT_EQ(exitStatusFor(0xFFFFFFFF), 254);
}

// The arguments reach the shell as they stand, so callers bring their own quotes. A result of -1
// means no binary folder or no normal exit, and cannot be confused with an exit status, which is 0
// to 255.
int runProgram(const std::string& args) {
  const char* bin = std::getenv("KIT_BIN_DIR");
  if (!bin) return -1;
  std::string cmd = std::string(bin) + "/scripts --multiple -o none " + args + " >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(Options, ProgramExitStatus) {
  if (!std::getenv("KIT_BIN_DIR")) GTEST_SKIP() << "KIT_BIN_DIR not set";
  EXPECT_EQ(runProgram("--input 'EXIT (3)'"), 3);
  EXPECT_EQ(runProgram("--input 'EXIT (256)'"), 254);
  EXPECT_EQ(runProgram("--input 'PRINT \"x\"'"), 0);
  EXPECT_EQ(runProgram("-p:n=x"), 251);
  EXPECT_EQ(runProgram("--help"), 0);
  EXPECT_EQ(runProgram("/tmp"), 1);  // a folder is no script
  EXPECT_EQ(runProgram("--input 'PRINT THEN'"), 1);  // a script its errors stop is a failed run
  EXPECT_EQ(runProgram("--frobnicate"), 251);        // refused before any script is looked for
}

// The help names the disk engine's configuration and every kind of line it takes.
TEST(Options, HelpDocumentsTheEngineConfiguration) {
  Fakes f;
  RunResult r = runScript(f, "", {"--help"});
  // A part that starts with a newline must open a line of the help, so a mention in running text
  // does not satisfy it.
  for (const char* part : {"QUORL_CONFIG", "\ndisk <path> [<name>]", "\ndevice <path>", "\noptical <path>",
                           "\noptical-device <path>", "\nrecorder <drive>", "\nsettings <path>", "\njournal <path>", "\nrenumber",
                           "\nstamp <n>", "\nfault <command|init|done> <occurrence> <status>", "disks 0 and 1",
                           "\tdisk /srv/images/a.img\n\tdisk /srv/images/b.img\n"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
}

// The usage names the program by its name, whatever path started it, and tells the two -s apart.
TEST(Options, UsageNamesTheProgram) {
  for (const char* program : {"scripts", "./scripts", "/opt/kit/scripts"}) {
    Fakes f;
    Services svc = f.services();
    Interp I(svc);
    ScriptOptions o;
    std::vector<const char*> argv{program, "--help"};
    ASSERT_EQ(parseCommandLine(I, int(argv.size()), argv.data(), o), 0u);
    I.ctx.options = &o;
    EXPECT_EQ(I.run(&o), 0u);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(f.console.out.rfind("Usage: scripts [parameters]\n", 0), 0u) << program << ": " << f.console.out;
    EXPECT_NE(f.console.out.find("-s, --silent\t\t-\tSilent output"), std::string::npos);
    EXPECT_NE(f.console.out.find(
                  "-s:<parameter>=\"<value>\"\t-\tSpecifies string parameter for script (-s alone is --silent)."),
              std::string::npos);
  }
}

// A script that is a folder, missing or a FIFO is named with the reason, never opened (the open of a
// FIFO would wait for a writer), and the run fails.
TEST(Options, ProgramSaysWhyAScriptCannotBeRead) {
  const char* bin = std::getenv("KIT_BIN_DIR");
  if (!bin) GTEST_SKIP() << "KIT_BIN_DIR not set";
  std::string dir = ::testing::TempDir() + "/scripts_unreadable";
  // Leftovers of an aborted run are removed first, since mkfifo fails on a name that exists.
  std::string mk = "rm -rf '" + dir + "' && mkdir -p '" + dir + "/folder' && mkfifo '" + dir + "/fifo'";
  ASSERT_EQ(std::system(mk.c_str()), 0);
  const std::pair<std::string, const char*> cases[] = {{dir + "/folder", "Is a directory"},
                                                       {dir + "/missing.kw", "No such file or directory"},
                                                       {dir + "/fifo", "a FIFO, not a file"}};
  for (const auto& [path, reason] : cases) {
    // The order of the redirections matters: stderr goes to the pipe first, then stdout is
    // dropped; swapped, both would be lost. Should the program hang on the FIFO, timeout ends it
    // with 124 and the status check fails.
    std::string cmd = "timeout 10 '" + std::string(bin) + "/scripts' --multiple -o none '" + path + "' 2>&1 >/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string err;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) err.append(buf, n);
    int rc = pclose(p);
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 1) << path;
    EXPECT_EQ(err, "Cannot open file: " + path + ": " + reason + "\n");
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

// Paths on the command line mean the folder the program was started from, not its own folder.
TEST(Options, ProgramPathsAreTheUsersOwn) {
  const char* bin = std::getenv("KIT_BIN_DIR");
  if (!bin) GTEST_SKIP() << "KIT_BIN_DIR not set";
  std::string dir = ::testing::TempDir() + "/scripts_user_folder";
  std::string mk = "mkdir -p '" + dir + "' && printf 'PRINT \"ran\"\nEXIT (5)\n' > '" + dir + "/my.kw'";
  ASSERT_EQ(std::system(mk.c_str()), 0);
  // Script and output copy are both relative to the folder entered by cd. The binary is looked up
  // after that cd, so KIT_BIN_DIR has to be an absolute path here.
  std::string cmd = "cd '" + dir + "' && '" + std::string(bin) + "/scripts' --multiple -o copy.out my.kw >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  // The 5 comes from the script's own EXIT, which proves that my.kw was found and run.
  EXPECT_EQ(WEXITSTATUS(rc), 5);
  // If the copy is missing, the stream yields an empty text and the search below fails.
  std::ifstream copy(dir + "/copy.out");
  std::string text((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("ran"), std::string::npos) << "the output copy lands in the user's folder";
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace scripts::testing
