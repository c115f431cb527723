// The system actions: programs started with their argument vectors, the registry facts of the run
// driver, restart and power-off, pauses, message boxes, an outside progress file, the recovery and
// boot-manager option records and the boot-time run set-up with its BootExecute entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "boot_run.h"
#include "fakes.h"
#include "layer_system.h"
#include "services_system.h"
#include "testkit.h"
#include "base/ByteOrder.h"
#include "winsys/registry.h"

namespace scripts::testing {
namespace {

namespace fs = std::filesystem;
using winsys::test::read_recording;
using winsys::test::temp_folder;

// --- programs

class Programs : public ::testing::Test {
 protected:
  // The recorder program learns from WINSYS_RECORD where to write its arguments. The variable
  // reaches it through the inherited environment, so it is set before a script starts anything.
  void SetUp() override {
    record = dir / "record.txt";
    ::setenv("WINSYS_RECORD", record.c_str(), 1);
  }
  // The environment belongs to the whole test process, so both variables go, also the exit code
  // that only some tests set. Otherwise a later test's program would end with a left-over status.
  void TearDown() override {
    ::unsetenv("WINSYS_RECORD");
    ::unsetenv("WINSYS_RECORD_EXIT");
  }
  // Uses the real SpawnProcess in place of the fake one, with the temporary folder as the script's
  // current folder. The other services stay fakes.
  RunResult run(const std::string& script) {
    Fakes f;
    f.env.cwd = dir.path();
    return runScript(f, script, {"-Wno"}, {}, [this](Interp& I) { I.svc.process = &spawn; });
  }
  temp_folder dir;
  std::string record;
  SpawnProcess spawn;
};

// Each PARAMETERS text is one argument, spaces, quotes and shell characters kept as they are.
TEST_F(Programs, ArgumentsArriveAsTheScriptGaveThem) {
  ::setenv("WINSYS_RECORD_EXIT", "7", 1);
  // The text passes two rounds of escapes, C++ and then the script's: the second argument is
  // written say \"hi\" in the script and arrives as say "hi". The third argument is empty and has
  // to arrive as an argument of its own.
  std::string script = std::string("EXEC FILE \"") + WINSYS_RECORDER +
                       "\" PARAMETERS \"a b\" \"say \\\"hi\\\"\" \"\" \"back\\slash\" \"$(touch x); *\" ENDPARAMETERS\n"
                       "PRINTDEC ERRORCODE(1)\n";
  RunResult r = run(script);
  EXPECT_EQ(r.status, 0u) << r.err;
  // The 7 is the recorder's exit status from WINSYS_RECORD_EXIT, so EXEC has waited for the
  // program to end before PRINTDEC runs.
  EXPECT_EQ(r.out, "7");
  auto runs = read_recording(record);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"a b", "say \"hi\"", "", "back\\slash", "$(touch x); *"}));
  EXPECT_EQ(runs[0].handles, 0) << "a handle of the interpreter leaked into the program";
  // This file would exist if a shell had carried out the $(touch x) in the last argument.
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST_F(Programs, RunDoesNotWaitAndRecordsNothing) {
  std::string script = std::string("RUN FILE \"") + WINSYS_RECORDER + "\" PARAMETERS \"one\" ENDPARAMETERS\n"
                       "PRINTDEC ERRORCODE(1)\n";
  RunResult r = run(script);
  // RUN leaves ERRORCODE at 0, as the script does not learn how the program ended.
  EXPECT_EQ(r.out, "0");
  // The program may still be running when the script is done, so the record is polled 200 times at
  // 10 ms, about two seconds at most.
  for (int i = 0; i < 200 && read_recording(record).empty(); ++i) ::usleep(10000);
  auto runs = read_recording(record);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, std::vector<std::string>{"one"});
}

TEST_F(Programs, RelativeNamesAreTheProgramFolderAndMissingProgramsFail) {
  // The copy makes the recorder reachable by a bare name that is valid only relative to the
  // script's folder.
  fs::copy_file(WINSYS_RECORDER, dir / "rec");
  RunResult r = run("EXEC FILE \"rec\"\nPRINTDEC ERRORCODE(1)\nEXEC FILE \"missing\"\nPRINTDEC ERRORCODE(1)\n");
  // Two numbers printed without a separator: 0 from the program that ran, then 73732 for the one
  // that does not exist. The script goes on after the failure.
  EXPECT_EQ(r.out, "073732");
  ASSERT_EQ(read_recording(record).size(), 1u);
}

// In the dry run the statements only trace.
TEST(SystemStatements, PassTwoOnlyTraces) {
  Fakes f;
  RunResult r = runScript(f,
                          "EXEC FILE \"/bin/p\" PARAMETERS \"x\" ENDPARAMETERS\nRUN FILE \"/bin/q\"\nPAUSE(0)\n"
                          "PRINTDEC MESSAGE(\"m\", MB_YESNO)\nREBOOT\nPRINT \"after\"\n",
                          {"--verbose", "-Wno"}, {"y"});
  // Keeps what was printed before pass 3, so the expected traces cannot be met by the output of
  // the real run.
  std::string pass2 = r.out.substr(0, r.out.find("* Pass 3 begins"));
  EXPECT_NE(pass2.find("* Executing external program with block : \"/bin/p\".\n* With parameters: \"x\" .\n"),
            std::string::npos) << pass2;
  EXPECT_NE(pass2.find("* Running external program without block: \"/bin/q\".\n"), std::string::npos);
  // In the dry run MESSAGE asks nothing and yields 0xffffffff, so the "y" in the input is still
  // there for pass 3.
  EXPECT_NE(pass2.find("* Pause.\n* Creating string from string: \"m\".\n* Outputting Yes/No message.\n"
                       "* Printing decimal number: \"4294967295(0xffffffff)\".\n* Rebooting.\n"), std::string::npos) << pass2;
  // Pass 3: both programs, the question, the restart, and nothing after it.
  ASSERT_EQ(f.process.started.size(), 2u);
  EXPECT_EQ(f.process.started[0].program, "/bin/p");
  EXPECT_TRUE(f.process.started[0].wait);
  EXPECT_FALSE(f.process.started[1].wait);
  // The privilege is requested before the restart. The call's number tells the kinds apart: 1
  // restarts, and 2 in the next test powers off.
  EXPECT_EQ(f.system.calls, (std::vector<std::string>{"privilege SeShutdownPrivilege", "shutdown 1"}));
  // The search begins at the pass 3 marker, so a trace of the PRINT in the dry run would not count
  // as a failure.
  EXPECT_EQ(r.out.find("after", r.out.find("* Pass 3 begins")), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0u);
}

TEST(SystemStatements, RestartEndsTheRunEvenWhenRefused) {
  // An answer of 1 means that the request was accepted and 0 that it was refused. Without the
  // privilege the shutdown call is not even made, so the last case lists one call only.
  struct Case {
    const char* script;
    std::vector<std::string> args;
    bool privilege;
    int answer;
    std::vector<std::string> calls;
    const char* err;
  } cases[] = {
      // The machine keeps running: the request is recorded, and the script says so.
      {"SHUTDOWN\nPRINT \"x\"", {}, true, 1, {"privilege SeShutdownPrivilege", "shutdown 2"},
       "test.kwi:1:warning: the shutdown was recorded and not carried out\n"},
      {"REBOOT\nPRINT \"x\"", {"--forcereboot"}, true, 1, {"privilege SeShutdownPrivilege", "shutdown 1 forced"},
       "test.kwi:1:warning: the restart was recorded and not carried out\n"},
      {"REBOOT\nPRINT \"x\"", {}, true, 0, {"privilege SeShutdownPrivilege", "shutdown 1"}, "Error: Can't reboot\n"},
      {"SHUTDOWN\nPRINT \"x\"", {}, true, 0, {"privilege SeShutdownPrivilege", "shutdown 2"}, "Error: Can't shutdown\n"},
      {"REBOOT\nPRINT \"x\"", {}, false, 1, {"privilege SeShutdownPrivilege"}, "Error: Can't set privilege level\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Fakes f;
    f.system.privilege = c.privilege;
    f.system.shutdown_answer = c.answer;
    auto args = c.args;
    // The warnings about a recorded shutdown or restart are expected on the error output in spite
    // of -Wno.
    args.push_back("-Wno");
    RunResult r = runScript(f, c.script, args);
    EXPECT_EQ(f.system.calls, c.calls);
    EXPECT_EQ(r.err, c.err);
    // PRINT "x" follows each request, so empty output shows that the script stopped there, refused
    // or not.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0u);
    // The layer is closed exactly once, although the statement cuts the run short.
    EXPECT_EQ(f.layer.ends, 1);
  }
}

// --- console actions

TEST(SystemStatements, MessageBoxesAndPauses) {
  // An empty input list is the end of input, while {""} is one empty line. At the end of input
  // MB_OK still yields 1 but MB_YESNO yields 0, so an unattended question counts as a no. With
  // CONFIRM OFF the box prints nothing and yields 1.
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> input;
    const char* out;
  } cases[] = {
      {"ok", "PRINTDEC MESSAGE(\"a\\nb\", MB_OK)", {"ok"}, "a\nb\nOk : 1"},
      {"ok at the end of input", "PRINTDEC MESSAGE(\"t\", MB_OK)", {}, "t\nOk : 1"},
      {"yes", "PRINTDEC MESSAGE(\"t\", MB_YESNO, \"x\", \"y\", \"caption\")", {"Yes"}, "t\nYes/No : 1"},
      {"no", "PRINTDEC MESSAGE(\"t\", MB_YESNO)", {"no"}, "t\nYes/No : 0"},
      {"yes/no at the end of input", "PRINTDEC MESSAGE(\"t\", MB_YESNO)", {}, "t\nYes/No : 0"},
      {"ok/cancel asks again", "PRINTDEC MESSAGE(\"t\", MB_OKCANCEL)", {"maybe", "yes"}, "t\nyes/no : yes/no : 1"},
      {"confirmations off", "CONFIRM OFF\nPRINTDEC MESSAGE(\"t\", MB_YESNO)", {}, "1"},
      {"confirmations back on", "CONFIRM OFF\nCONFIRM ON\nPRINTDEC MESSAGE(\"t\", MB_YESNO)", {"no"}, "t\nYes/No : 0"},
      {"pause for a key", "PAUSE(0)\nPRINT \"x\"", {""}, "Press a key to go on...x"},
      {"pause at the end of input", "PAUSE(0)\nPRINT \"x\"", {}, "Press a key to go on...x"},
      {"no pause without confirmations", "CONFIRM OFF\nPAUSE(0)\nPRINT \"x\"", {}, "x"},
      {"negative pause", "PAUSE(-1)\nPRINT \"x\"", {}, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    RunResult r = runScript(f, c.script, {"-Wno"}, c.input);
    EXPECT_EQ(r.out, c.out);
    // PAUSE(0) waits for a key and PAUSE(-1) does not wait at all, so neither touches the clock.
    // Only the positive value below sleeps, on the fake clock.
    EXPECT_EQ(f.clock.slept, 0);
  }
  Fakes f;
  runScript(f, "PAUSE(3)", {"-Wno"});
  EXPECT_EQ(f.clock.slept, 3);
}

TEST(SystemStatements, ProgressFileIsFollowedUntilItEnds) {
  temp_folder dir;
  std::string file = dir / "progress";
  struct Case {
    const char* name;
    // An empty text stands for removing the file, not for an empty file.
    std::vector<std::string> contents;  // one per second, from the first read on
    int slept;
  } cases[] = {
      {"ends at 255", {"\x05", "\x96", "\xff"}, 2},
      {"ends when the file is removed", {"\x05", ""}, 1},
      {"255 at once", {"\xff"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    // The first content is there before the script starts, so no message about waiting for the
    // file appears in the output.
    f.files.files[file] = c.contents[0];
    size_t step = 0;
    // Each sleep of the wait loop also moves the file one step on, which plays the part of another
    // program that writes it.
    struct StepClock : FakeClock {
      std::function<void()> tick;
      void sleepSeconds(int s) override {
        FakeClock::sleepSeconds(s);
        tick();
      }
    } clock;
    clock.tick = [&] {
      // After the last step the file stays as it is, so a loop that missed the end would sleep on
      // and fail the count below.
      if (++step < c.contents.size()) {
        if (c.contents[step].empty()) f.files.files.erase(file);
        else f.files.files[file] = c.contents[step];
      }
    };
    RunResult r = runScript(f, "DOPROGRESS(\"" + file + "\")\nPRINT \"done\"", {"-Wno"}, {},
                            [&](Interp& I) { I.svc.clock = &clock; });
    EXPECT_EQ(r.out, "done");
    // The reads come between the sleeps: for 5, 150 and 255 there are three reads and two sleeps.
    EXPECT_EQ(clock.slept, c.slept);
  }
}

// A file that never comes, or never changes, ends the wait after a day.
TEST(SystemStatements, ProgressFileWaitEnds) {
  Fakes f;
  RunResult r = runScript(f, "DOPROGRESS(\"/never\")\nPRINT \"on\"", {"-Wno"});
  EXPECT_EQ(r.out, "Waiting for file \"/never\" ... Breaked.\non");
  // The limit is 86400 seconds, one day. The script then goes on with the next statement, and
  // PRINT still runs.
  EXPECT_EQ(f.clock.slept, 86400);
  Fakes g;
  // This file exists but stays at 32, so the same limit applies to a value that stands still, this
  // time without a message.
  g.files.files["/stuck"] = "\x20";
  RunResult s = runScript(g, "DOPROGRESS(\"/stuck\")\nPRINT \"on\"", {"-Wno"});
  EXPECT_EQ(s.out, "on");
  EXPECT_EQ(g.clock.slept, 86400);
}

TEST(SystemStatements, ProgressFileIsAwaited) {
  Fakes f;
  int polls = 0;
  // The file turns up at the third poll and already holds 255, so finding it also ends the wait.
  f.files.on_poll = [&polls](FakeFiles& files) {
    if (++polls == 3) files.files["/p"] = "\xff";
  };
  RunResult r = runScript(f, "DOPROGRESS(\"/p\")", {"-Wno"});
  EXPECT_EQ(r.out, "Waiting for file \"/p\" ... Found.\n");
}

// --- registry facts of the run driver

TEST(RegistryFacts, AlternatingFlag) {
  FakeRegistry reg;
  // The stored value is the next answer: an absent one gives 0 and stores 1, the next call gives 1
  // and stores 0. Each script name has its own flag, as b.kwi shows by starting at 0.
  EXPECT_EQ(registryReadScriptsValue(reg, "a.kwi"), 0);
  EXPECT_EQ(registryReadScriptsValue(reg, "a.kwi"), 1);
  EXPECT_EQ(registryReadScriptsValue(reg, "A.KWI"), 0);  // names compare without case, as keys do
  EXPECT_EQ(registryReadScriptsValue(reg, "a.kwi"), 1);
  EXPECT_EQ(registryReadScriptsValue(reg, "b.kwi"), 0);
  // A value of another type keeps its type.
  reg.values[{FakeRegistry::low(kScriptsKey), "c"}] = {7, std::string("1\0", 2)};
  // The value held "1" with a closing zero byte as type 7; the flipped flag is written back with
  // that same zero and type.
  EXPECT_EQ(registryReadScriptsValue(reg, "c"), 1);
  auto kept = reg.values[{FakeRegistry::low(kScriptsKey), "c"}];
  EXPECT_EQ(kept.first, 7u);
  EXPECT_EQ(kept.second, std::string("0\0", 2));
  // Nothing can be stored here, so the flag does not alternate and the answer stays 0.
  FakeRegistry broken;
  broken.broken = true;
  EXPECT_EQ(registryReadScriptsValue(broken, "a"), 0);
  EXPECT_EQ(registryReadScriptsValue(broken, "a"), 0);
}

TEST(RegistryFacts, DayDifference) {
  // The arguments come in pairs, later date first: years, months, days. The first case is 1 March
  // against 28 February 2023, the second 1 January 2024 against 31 December 2023; both are one day
  // apart.
  EXPECT_EQ(dayDifference(2023, 2023, 3, 2, 1, 28), 1);
  EXPECT_EQ(dayDifference(2024, 2023, 1, 12, 1, 31), 1);
  EXPECT_EQ(dayDifference(2023, 2023, 5, 5, 7, 7), 0);
}

TEST(RegistryFacts, DailyLog) {
  FakeRegistry reg;
  FakeClock clock;  // 14.11.2023
  auto value = [&](const std::string& name) { return reg.values[{FakeRegistry::low(kDailyKey), FakeRegistry::low(name)}].second; };
  EXPECT_EQ(todayText(clock), "14.11.2023");
  // The last argument is the least number of days between runs. The answer 0 means run now and 1
  // means skip.
  EXPECT_EQ(dailyCheckLastRun(reg, clock, "s", 1), 0);
  // The value under the bare name counts the log entries, and "s(1)", "s(2)" and so on hold their
  // texts.
  EXPECT_EQ(value("s"), "1");
  EXPECT_EQ(value("s(1)"), "14.11.2023: Last run date: 14.11.2023");
  // The same day: skipped, and the last run stays the old one.
  EXPECT_EQ(dailyCheckLastRun(reg, clock, "s", 1), 1);
  // A skipped call is logged as well and carries the last run date on, so later calls find it in
  // the newest entry.
  EXPECT_EQ(value("s(2)"), "14.11.2023: Last run date: 14.11.2023");
  clock.t += 86400;
  EXPECT_EQ(dailyCheckLastRun(reg, clock, "s", 1), 0);
  EXPECT_EQ(value("s(3)"), "15.11.2023: Last run date: 15.11.2023");
  // The last run was on this same day, 0 days ago and less than 7, so the call is skipped. It is
  // the fourth call, hence the count of 4.
  EXPECT_EQ(dailyCheckLastRun(reg, clock, "s", 7), 1);
  EXPECT_EQ(value("s"), "4");
}

TEST(RegistryFacts, DailyLogKeepsAThousandEntries) {
  FakeRegistry reg;
  FakeClock clock;
  auto value = [&](const std::string& name) { return reg.values[{FakeRegistry::low(kDailyKey), FakeRegistry::low(name)}].second; };
  // An interval of 0 lets each call run. The clock moves a day every time, so no two entries have
  // the same text and a shift can be seen.
  for (int i = 0; i < 1000; ++i) {
    dailyCheckLastRun(reg, clock, "s", 0);
    clock.t += 86400;
  }
  EXPECT_EQ(value("s"), "1000");
  std::string first = value("s(1)"), second = value("s(2)");
  // Call 1001 finds the log full: the entries move down by one, the oldest drops out, the new one
  // lands in s(1000) and the count stays 1000.
  dailyCheckLastRun(reg, clock, "s", 0);
  EXPECT_EQ(value("s"), "1000");
  EXPECT_EQ(value("s(1)"), second);
  EXPECT_NE(value("s(1)"), first);
  EXPECT_EQ(value("s(1000)"), todayText(clock) + ": Last run date: " + todayText(clock));
  // A counter beyond the log's size is taken as a full log.
  reg.values[{FakeRegistry::low(kDailyKey), "t"}] = {1, "99999999"};
  dailyCheckLastRun(reg, clock, "t", 0);
  // The oversized counter is left alone, and no entry is made at the number after it.
  EXPECT_EQ(value("t"), "99999999");
  EXPECT_EQ(reg.values.count({FakeRegistry::low(kDailyKey), "t(100000000)"}), 0u);
}

// --alternate: every second run that needs a restart goes on without asking.
TEST(RegistryFacts, DriverAsksTheRegistry) {
  // The three runs share these fakes because the flag has to survive in the registry from run to
  // run.
  Fakes g;
  auto alternate = [&]() {
    // The console collects output across runs; without the clearing, the question from the first
    // run would still be found in the second.
    g.console.out.clear();
    return runScript(g, "PRINT \"x\"", {"--alternate", "--applywithreboot", "-Wno"}, {"continue"});
  };
  // The flag reads 0, 1, 0 over the three runs, and the question appears when it is 0.
  EXPECT_NE(alternate().out.find("Restart now?"), std::string::npos);
  EXPECT_EQ(alternate().out.find("Restart now?"), std::string::npos);
  EXPECT_NE(alternate().out.find("Restart now?"), std::string::npos);
}

}  // namespace
}  // namespace scripts::testing

namespace scripts::testing {
namespace {

// --- the boot-time run set-up

struct BootSetup : ::testing::Test {
  temp_folder install, state;
  FakeRegistry reg;
  FakeSystem sys;
  // Declared after the folders, the registry and the system, because members are built in order
  // and this one is built from them.
  BootRunSetup setup{reg, sys, install.path(), state.path()};
  // Returns the raw value with its zero separators, so comparisons and sizes include them.
  std::string bootExecute() {
    std::string v;
    uint32_t type = 0;
    reg.read(kSessionManagerKey, kBootExecute, v, type);
    return v;
  }
  // Writes the script under the installation folder unless the name is absolute, but passes the
  // name on as given, so the set-up has to resolve it itself.
  ScriptOptions script(const std::string& name) {
    winsys::test::write_file(name[0] == '/' ? name : install / name, "PRINT \"x\"\n");
    ScriptOptions o;
    o.input_path = name;
    o.output_path = "kwi.out";
    return o;
  }
};

TEST(BootRun, QuotedArguments) {
  struct Case {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"plain", "\"plain\""},       {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},       {"ends\\", "\"ends\\\\\""},
      {"a\\b", "\"a\\b\""},         {"a\\\"b", "\"a\\\\\\\"b\""},
      {"two\\\\", "\"two\\\\\\\\\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArgument(c.text), c.quoted) << c.text;
}

TEST_F(BootSetup, EntryReplacesTheOlderOneAndKeepsTheSystemsOwn) {
  // The value is a list of texts, each closed by a zero, with one more zero at the end. The length
  // 58 is given because a plain literal would stop at the first zero: 20 bytes for the system's
  // entry, 38 for the older one with the list's end.
  reg.write(kSessionManagerKey, kBootExecute,
            std::string("autocheck autochk *\0C:\\old\\MORAVEL.EXE /scripts -o x \"y\"\0\0", 58), kRegMultiString);
  ScriptOptions o = script("run.kwi");
  o.flags = OPT_VERBOSE | OPT_NO_WARNINGS | OPT_ERROR_LIMIT | OPT_FORCE_REBOOT;
  o.error_limit = 3;
  // The entry lists parameters in the order they were given, so this newest-first list comes out
  // reversed. The value stored as uint32_t(-2) is written as -2.
  o.int_params = {{"second", uint32_t(-2)}, {"first", 1}};  // newest first
  o.string_params = {{"pwd", "se\"cret\\"}, {"path", "C:\\dir\\"}};
  ASSERT_TRUE(setup.installPrebootRun("/opt/moravel dir/", o));
  std::string entry = "\"/opt/moravel dir/moravel.exe\" /scripts -o kwi.out --verbose -Wno -errnum 3 -p:first=1 "
                      "-p:second=-2 -s:path=\"C:\\dir\\\\\" -s:pwd=\"se\\\"cret\\\\\" \"" + install / "run.kwi" + "\"";
  // The older entry names the program in capitals and in another folder, and is still recognised
  // and replaced. The autocheck entry keeps its place in front.
  EXPECT_EQ(bootExecute(), std::string("autocheck autochk *\0", 20) + entry + std::string("\0\0", 2));
  // The copy that the boot-time program reads is the script as it is now.
  EXPECT_EQ(winsys::test::read_file(install / "run.kwj"), "PRINT \"x\"\n");
  // An existing copy must not be reused, so the second set-up has to overwrite it. It also
  // replaces its own entry instead of adding another.
  winsys::test::write_file(install / "run.kwj", "planted");
  ASSERT_TRUE(setup.installPrebootRun("/opt/moravel dir/", o));
  EXPECT_EQ(winsys::test::read_file(install / "run.kwj"), "PRINT \"x\"\n");
  EXPECT_EQ(bootExecute(), std::string("autocheck autochk *\0", 20) + entry + std::string("\0\0", 2));
}

TEST_F(BootSetup, ScriptFoldersAreMadeAbsolute) {
  fs::create_directories(install / "sub");
  // The folder part is resolved against the installation folder and tidied, so sub/../sub becomes
  // sub in the entry.
  ScriptOptions o = script("sub/../sub/s.kwl");
  ASSERT_TRUE(setup.installPrebootRun("/m/", o));
  EXPECT_NE(bootExecute().find(" \"" + install / "sub/s.kwl\""), std::string::npos) << bootExecute();
  // The copy lies beside the script with the last letter of its extension moved on by one: s.kwl
  // gives s.kwm, as run.kwi gives run.kwj.
  EXPECT_TRUE(fs::exists(install / "sub/s.kwm"));
  ScriptOptions missing = script("s.kwl");
  missing.input_path = "nowhere/s.kwl";
  // A script in a folder that does not exist makes the set-up fail.
  EXPECT_FALSE(setup.installPrebootRun("/m/", missing));
}

// A script given as text may hold passwords: it reaches a file only its owner reads, and the
// entry names that file.
TEST_F(BootSetup, ScriptTextStaysOutOfTheRegistry) {
  ScriptOptions o;
  o.has_script_text = true;
  o.script_text = "STORE PASSWORD \"hunter2\"";
  ASSERT_TRUE(setup.installPrebootRun("/m/", o));
  EXPECT_EQ(bootExecute().find("hunter2"), std::string::npos);
  std::string file = state / "boot-script.kwi";
  EXPECT_NE(bootExecute().find("\"" + file + "\""), std::string::npos);
  EXPECT_EQ(winsys::test::read_file(file), o.script_text);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Read and write for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BootSetup, ValueStaysWithinItsSize) {
  ScriptOptions o = script("s.kwl");
  // With 900 characters the value still fits its limit; 1000 below go beyond it.
  o.string_params = {{"long", std::string(900, 'x')}};
  ASSERT_TRUE(setup.installPrebootRun("/m/", o));
  size_t used = bootExecute().size();
  EXPECT_LE(used, kBootExecuteMax);
  o.string_params = {{"long", std::string(1000, 'x')}};
  std::string before = bootExecute();
  EXPECT_FALSE(setup.installPrebootRun("/m/", o));
  // A value that is too long is refused as a whole, not cut, and the earlier entry stays in force.
  EXPECT_EQ(bootExecute(), before);
  reg.broken = true;
  EXPECT_FALSE(setup.installPrebootRun("/m/", script("s.kwl")));
}

TEST_F(BootSetup, ServiceAndPrivilege) {
  EXPECT_TRUE(setup.createBootDriverService("/m/"));
  // The driver path is the folder and the file name simply joined, so the folder has to end with a
  // slash.
  EXPECT_EQ(sys.services["Quessa_BS"], "/m/Quessa_bs.sys");
  // An overlong folder is refused instead of being registered with a cut path.
  EXPECT_FALSE(setup.createBootDriverService("/" + std::string(300, 'm') + "/"));
  EXPECT_TRUE(setup.enableShutdownPrivilege());
  setup.deleteBootDriverService();
  EXPECT_TRUE(sys.services.empty());
  EXPECT_TRUE(setup.restartSystem(true));
  EXPECT_EQ(sys.calls.back(), "shutdown 1 forced");
}

// Only the installation's folders: a copy in the current folder is never taken.
TEST(BootRun, BootProgramIsFoundInTheInstallationOnly) {
  temp_folder top;
  std::string folder;
  fs::create_directories(top / "inst/bin");
  std::string cwd = fs::current_path();
  winsys::test::write_file(cwd + "/moravel.exe", "planted");
  // Only the copy in the current folder exists at this point, so finding nothing shows that this
  // folder is not searched.
  EXPECT_FALSE(findBootProgramIn(top / "inst/bin", folder));
  fs::remove(cwd + "/moravel.exe");
  // A relative installation folder is refused, as it would depend on the current folder.
  EXPECT_FALSE(findBootProgramIn("relative/bin", folder));
  // The files stay from case to case, so each new one must win over those before it. Read
  // backwards, the cases give the search order: inst/Moravel, inst/bin, inst/bin/Moravel, inst.
  struct Case {
    const char* file;
    const char* found;
  } cases[] = {{"inst/moravel.exe", "inst/"},
               {"inst/bin/Moravel/moravel.exe", "inst/bin/Moravel/"},
               {"inst/bin/moravel.exe", "inst/bin/"},
               {"inst/Moravel/moravel.exe", "inst/Moravel/"}};
  for (const auto& c : cases) {
    winsys::test::write_file(top / c.file, "x");
    ASSERT_TRUE(findBootProgramIn(top / "inst/bin", folder)) << c.file;
    EXPECT_EQ(folder, top / c.found);
  }
}

// MORAVEL INSTALL and UNINSTALL go through the restart service; a failed set-up says so.
TEST(BootRun, MoravelStatements) {
  Fakes f;
  RunResult r = runScript(f,
                          "MORAVEL INSTALL /MORAVEL = \"/opt/m\" /SCRIPT = \"s.kwl\"\nMORAVEL UNINSTALL\n"
                          "MORAVEL INSTALL /MORAVEL = \"\" /SCRIPT = \"\"\n",
                          {"-Wno"});
  // INSTALL first deletes an existing service, then writes the entry and creates the service anew.
  // The folder /opt/m gains its closing slash. The third statement names no folder and none is
  // found, so it makes no calls.
  EXPECT_EQ(f.restart.calls, (std::vector<std::string>{"delete service", "install /opt/m/ s.kwl", "create service /opt/m/",
                                                       "delete service"}));
  EXPECT_EQ(r.err, "The boot-time program was not found.\n");
  Fakes g;
  // Now the search succeeds, so the empty /MORAVEL takes the found folder and the empty /SCRIPT
  // becomes script.kwl. /REBOOT then ends the run, and PRINT is not reached.
  g.restart.found = true;
  RunResult s = runScript(g, "MORAVEL INSTALL /MORAVEL = \"\" /SCRIPT = \"\" /REBOOT\nPRINT \"after\"", {"-Wno"});
  EXPECT_EQ(g.restart.calls, (std::vector<std::string>{"delete service", "install /boot/ script.kwl",
                                                       "create service /boot/", "restart"}));
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.status, 0u);
}

}  // namespace
}  // namespace scripts::testing

namespace scripts::testing {
namespace {

// Runs the script and hands back the interpreter's records.
struct RecordRun {
  std::vector<uint8_t> restart, boot_manager;
  std::string out;
};
// Builds the interpreter by hand because the records are members of it. They are copied out before
// it goes away, and the options outlive the run that points to them.
RecordRun runForRecords(const std::string& script) {
  Fakes f;
  f.files.files["test.kwi"] = script;
  Services svc = f.services();
  Interp I(svc);
  ScriptOptions o;
  std::vector<const char*> argv{"scripts", "test.kwi", "-o", "none", "-Wno"};
  EXPECT_EQ(parseCommandLine(I, int(argv.size()), argv.data(), o), 0u);
  I.ctx.options = &o;
  I.run(&o);
  return {I.sys.restart_record, I.sys.boot_manager_record, f.console.out};
}

// Reads up to the first zero byte, so it suits only fields that are sure to contain one.
std::string field(const std::vector<uint8_t>& r, size_t at) { return reinterpret_cast<const char*>(r.data() + at); }

TEST(OptionRecords, RecoveryOptions) {
  RecordRun r = runForRecords(
      "VOQ OPTIONS VOQ_SCENARIO_TYPE = VOQ_SCENARIO_BOOT VOQ_OS_TYPE = VOQ_OS_WINPE VOQ_SOURCE_ISO = \"/i.iso\" "
      "VOQ_INSTALL_DIR = \"/voq\" BM = \"/bm\" TIMEOUT = 10000 KEY = KEY_F5 MESSAGE = \"Press F5\" ENDOPTIONS\n");
  // The record has a fixed size, and the numbers below are byte offsets into it, with integers
  // stored low byte first.
  ASSERT_EQ(r.restart.size(), 1237u);
  EXPECT_EQ(Vexl::LoadLe32(r.restart.data()), 2u);
  EXPECT_EQ(Vexl::LoadLe32(r.restart.data() + 4), 4u);
  EXPECT_EQ(Vexl::LoadLe32(r.restart.data() + 8), 1u);
  EXPECT_EQ(field(r.restart, 173), "/i.iso");
  EXPECT_EQ(field(r.restart, 594), "/voq");
  EXPECT_EQ(field(r.restart, 862), "/bm");
  EXPECT_EQ(Vexl::LoadLe32(r.restart.data() + 1130), 1u);
  // The time-out counts 18 ticks to the second: 10000 ms gives 180 here and 1000 ms gives 18 in
  // the next test.
  EXPECT_EQ(Vexl::LoadLe16(r.restart.data() + 1134), 180);  // 10000 ms in ticks
  EXPECT_EQ(Vexl::LoadLe16(r.restart.data() + 1136), 0);
  // An ordinary key has its own code here and leaves the modifier word at 1136 zero. A modifier
  // does the reverse, as the next test shows.
  EXPECT_EQ(r.restart[1138], 63);
  EXPECT_EQ(field(r.restart, 1139), "Press F5");
  EXPECT_EQ(r.boot_manager, std::vector<uint8_t>(371, 0));  // VOQ OPTIONS leaves it as it was
}

// VOQ OPTIONS without a menu after BM OPTIONS with one copies the boot manager's menu and path;
// a modifier key stores 255 and its bit.
TEST(OptionRecords, BootManagerOptionsFeedTheRecovery) {
  RecordRun r = runForRecords(
      "BM OPTIONS BM = \"/boot/bm\" TIMEOUT = 1000 KEY = KEY_LALT OLDMBR ENDOPTIONS\n"
      "VOQ OPTIONS VOQ_SCENARIO_TYPE = VOQ_SCENARIO_REBOOT VOQ_OS_TYPE = VOQ_OS_DOS "
      "VOQ_INSTALL_DIR = \"/voq\" ENDOPTIONS\n");
  ASSERT_EQ(r.boot_manager.size(), 371u);
  EXPECT_EQ(field(r.boot_manager, 4), "/boot/bm");
  EXPECT_EQ(Vexl::LoadLe32(r.boot_manager.data() + 272), 1u);
  EXPECT_EQ(Vexl::LoadLe16(r.boot_manager.data() + 276), 18);
  EXPECT_EQ(Vexl::LoadLe16(r.boot_manager.data() + 278), 0x200);
  EXPECT_EQ(r.boot_manager[280], 255);
  EXPECT_EQ(Vexl::LoadLe16(r.boot_manager.data() + 361), 0x404);
  EXPECT_EQ(Vexl::LoadLe32(r.boot_manager.data() + 367), 1u);
  ASSERT_EQ(r.restart.size(), 1237u);
  EXPECT_EQ(Vexl::LoadLe32(r.restart.data() + 8), 1u);  // no source part: an ISO
  EXPECT_EQ(field(r.restart, 173), "");
  EXPECT_EQ(field(r.restart, 862), "/boot/bm");
  EXPECT_EQ(Vexl::LoadLe32(r.restart.data() + 1130), 1u);
  // The menu block is 85 bytes in both records: 2 for the ticks, 2 for the modifier bits, 1 for
  // the key and 80 for the message. It starts at 276 in one and 1134 in the other.
  EXPECT_EQ(0, std::memcmp(r.restart.data() + 1134, r.boot_manager.data() + 276, 85));
}

// A path longer than its field is cut, the field keeps its terminating zero and the next field
// is untouched.
TEST(OptionRecords, LongTextsStayInTheirFields) {
  std::string long_dir(600, 'd');
  RecordRun r = runForRecords("VOQ OPTIONS VOQ_SCENARIO_TYPE = VOQ_SCENARIO_REBOOT VOQ_OS_TYPE = VOQ_OS_DOS "
                              "VOQ_SOURCE_DIR = \"" + std::string(600, 's') + "\" "
                              "VOQ_INSTALL_DIR = \"" + long_dir + "\" BM = \"/bm\" MESSAGE = \"" +
                              std::string(100, 'm') + "\" ENDOPTIONS\n");
  ASSERT_EQ(r.restart.size(), 1237u);
  // The source path is cut to its 260-byte field, before the flag at 433 and the volume id at 434.
  EXPECT_EQ(field(r.restart, 173), std::string(259, 's'));
  // Covers that closing zero, the flag at 433 and the four bytes of the volume id up to 437.
  for (size_t i = 432; i < 438; ++i) EXPECT_EQ(r.restart[i], 0) << "byte " << i;
  // The directory is cut to its 260-byte field: the restart bits at 854 and the boot-manager path's
  // volume id at 858 stay as they were.
  EXPECT_EQ(field(r.restart, 594), std::string(259, 'd'));
  // The field from 594 ends with its zero at 853; the bytes from 854 to 861 belong to the two
  // fields after it.
  for (size_t i = 853; i < 862; ++i) EXPECT_EQ(r.restart[i], 0) << "byte " << i;
  EXPECT_EQ(field(r.restart, 862), "/bm");
  // The message fills all its 80 bytes and has no closing zero, so it is compared by length and
  // not through field().
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.restart.data() + 1139), 80), std::string(80, 'm'));
}

}  // namespace
}  // namespace scripts::testing
