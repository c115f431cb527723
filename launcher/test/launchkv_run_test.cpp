// LaunchKV run as a program in an installation made in a temporary folder.
#include "installation.h"

namespace {

using namespace launchkv_test;

// A line without a job, or with a word the launcher does not know before the script folder, is a
// usage error that copies nothing and starts nothing.
TEST_F(LaunchKVRun, UsageErrorsCopyAndStartNothing) {
  // Each entry pairs the arguments with the start of the expected message. "-job" and "type=bkp"
  // do not add up to a job, since each argument is tested alone and a space stands between them in
  // the joined line. With just "-spath=" the check stops at that argument and then finds no job in
  // the whole line.
  const std::pair<std::vector<std::string>, const char*> command_lines[] = {
      {{}, "no job given"},
      {{"-spath=/srv/scripts"}, "no job given"},
      {{"-job", "type=bkp"}, "unknown option or argument: -job"},
      {{"jobtype=zant"}, "unknown option or argument: jobtype=zant"},
      {{"-JOBTYPE=bkp"}, "unknown option or argument: -JOBTYPE=bkp"},
      {{"-jobtype=bkp", "--verbose"}, "unknown option or argument: --verbose"},
      {{"/tmp/scripts", "-jobtype=rst"}, "unknown option or argument: /tmp/scripts"}};
  // The recording and the captured output go to the scratch folder, so a run that does nothing
  // leaves this snapshot equal.
  auto before = snapshot(root.path());
  for (const auto& [args, why] : command_lines) {
    std::string out, err;
    EXPECT_EQ(run(args, out, err), 2) << why;
    // The reason must follow the program name directly, while the usage may stand anywhere after
    // it.
    EXPECT_NE(err.find(std::string("LaunchKV: ") + why), std::string::npos) << err;
    EXPECT_NE(err.find("usage: LaunchKV -jobtype=TYPE"), std::string::npos) << err;
    EXPECT_EQ(out, "");
    EXPECT_EQ(snapshot(root.path()), before);
  }
  EXPECT_TRUE(runs().empty());
}

TEST_F(LaunchKVRun, HelpPrintsTheUsageAndDoesNothingElse) {
  auto before = snapshot(root.path());
  for (const char* help : {"--help", "-h"}) {
    std::string out, err;
    // A valid job stands before the help option, so this also shows that help wins over a job that
    // could have run.
    EXPECT_EQ(run({"-jobtype=bkp", help}, out, err), 0);
    // rfind from position 0 can match just at the start, so nothing may be printed before the
    // usage.
    EXPECT_EQ(out.rfind("usage: LaunchKV -jobtype=TYPE", 0), 0u) << out;
    EXPECT_NE(out.find("-jobtype=zant"), std::string::npos) << out;
    EXPECT_EQ(err, "");
  }
  EXPECT_EQ(snapshot(root.path()), before);
  EXPECT_TRUE(runs().empty());
}

// One command line and the run it must lead to; folder is the working directory the program should
// see.
struct job_case {
  const char* name;
  std::vector<std::string> args;
  const char* program;  // below the installation
  const char* folder;
  bool backup;  // Settings.xml gets the script folder
};

// googletest finds this by its name and argument types; without it a failing case would be shown
// as raw bytes.
void PrintTo(const job_case& c, std::ostream* os) { *os << c.name; }

class LaunchKVJobs : public LaunchKVRun, public ::testing::WithParamInterface<job_case> {};

TEST_P(LaunchKVJobs, StartsTheJobsProgramInItsFolder) {
  const job_case& c = GetParam();
  EXPECT_EQ(run(c.args), 0);
  auto started = runs();
  // Ends the test here when nothing was recorded, because the next lines read the first element.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].exe, root / c.program);
  EXPECT_EQ(started[0].cwd, root / c.folder);
  EXPECT_TRUE(started[0].args.empty());
  std::string expected = settings_template;
  // None of these cases gives a script path that reaches a backup, so the path is empty and just
  // "/KV/" is left.
  if (c.backup) expected.replace(expected.find("unset"), 5, "/KV/");
  EXPECT_EQ(settings(), expected);
  // The fixture sets language 1033, which falls to "ea". The file is put in place for every job,
  // not just for rescue media.
  EXPECT_EQ(read_file(root / "KV/zant/zant.xml"), "<zant locale=\"ea\"/>\n");
}

// "abc" and "ZANT" match no known option, so the type stays 0 and a backup runs. With both zant
// and bkp given, bkp wins because it is tested first. "--x-jobtype=rstz" contains "-jobtype=rst"
// and so counts as a restore. After "-spath=/s" the argument check looks no further, but the
// search over the joined line still finds the verification job.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchKVJobs,
    ::testing::Values(job_case{"Backup", {"-jobtype=bkp"}, "KV/program/backup", "KV/program", true},
                      job_case{"Verify", {"-jobtype=vfy"}, "KV/program/sealcheck", "KV/program", false},
                      job_case{"Restore", {"-jobtype=rst"}, "KV/program/restore", "KV/program", false},
                      job_case{"Zant", {"-jobtype=zant"}, "KV/zant/zant", "KV/zant", false},
                      job_case{"UnknownIsBackup", {"-jobtype=abc"}, "KV/program/backup", "KV/program", true},
                      job_case{"CaseMatters", {"-jobtype=ZANT"}, "KV/program/backup", "KV/program", true},
                      job_case{"BackupTestedFirst", {"-jobtype=zant", "-jobtype=bkp"}, "KV/program/backup", "KV/program", true},
                      job_case{"SubstringCounts", {"--x-jobtype=rstz"}, "KV/program/restore", "KV/program", false},
                      job_case{"JobAfterScriptPath", {"-spath=/s", "-jobtype=vfy"}, "KV/program/sealcheck", "KV/program", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LaunchKVRun, WaitsForTheProgramAndEndsWithZero) {
  ::setenv("WINSYS_RECORD_DELAY_MS", "400", 1);
  ::setenv("WINSYS_RECORD_EXIT", "9", 1);
  // The launcher's status says that the program was started, so the 9 set for the recorder does
  // not come through.
  EXPECT_EQ(run({"-jobtype=zant"}), 0);
  EXPECT_EQ(runs().size(), 1u);
}

// The job's program missing (an installation without it) or not executable: the launcher names it
// and the reason and fails; the language files were put in place before.
TEST_F(LaunchKVRun, ProgramThatCannotStartIsNamedWithTheReason) {
  // An unknown type such as "scripts" is a backup, so this missing program is the one it asks for.
  fs::remove(root / "KV/program/backup");
  // All three execute bits are removed, since root may run a file as long as one of them is left.
  fs::permissions(root / "KV/zant/zant", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::remove);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-jobtype=scripts"}, root / "KV/program/backup" + ": No such file or directory"},
      {{"-jobtype=zant"}, root / "KV/zant/zant" + ": Permission denied"}};
  for (const auto& [args, reason] : cases) {
    std::string out, err;
    EXPECT_EQ(run(args, out, err), 1) << args[0];
    // The whole of stderr is compared: a program that cannot start brings no usage text with it.
    EXPECT_EQ(err, "LaunchKV: cannot start " + reason + "\n");
  }
  EXPECT_TRUE(runs().empty());
  // Language files are copied before the start is tried, so they are there even though both runs
  // failed.
  EXPECT_EQ(read_file(root / "KV/zant/zant.xml"), "<zant locale=\"ea\"/>\n");
}

TEST_F(LaunchKVRun, BackupStartsWithoutSettingsOrZantFolder) {
  // With no source to copy, Settings.xml never appears and update_script_directory returns when it
  // cannot open it.
  fs::remove(root / "KV/_langs/ea/_Settings.xml");
  fs::remove_all(root / "KV/zant");
  EXPECT_EQ(run({"-jobtype=bkp", "-spath=/srv"}), 0);
  EXPECT_EQ(runs().size(), 1u);
  // Neither the rewrite nor the copies may create what is missing: no settings file made of
  // nothing, and no zant folder made for zant.xml.
  EXPECT_FALSE(fs::exists(root / "KV/program/Settings.xml"));
  EXPECT_FALSE(fs::exists(root / "KV/zant"));
}

// One command line with the script folder it must leave in Settings.xml, written as it stands in
// the file, escapes included.
struct spath_case {
  const char* name;
  std::vector<std::string> args;
  const char* directory;  // the text of <DefaultScriptDirectory> afterwards
};

void PrintTo(const spath_case& c, std::ostream* os) { *os << c.name; }

class LaunchKVScriptPath : public LaunchKVRun, public ::testing::WithParamInterface<spath_case> {};

TEST_P(LaunchKVScriptPath, BecomesTheScriptFolderAsText) {
  const spath_case& c = GetParam();
  EXPECT_EQ(run(c.args), 0);
  std::string expected = settings_template;
  expected.replace(expected.find("unset"), 5, c.directory);
  // Comparing the whole file shows that the other lines and the indentation are untouched.
  EXPECT_EQ(settings(), expected);
  EXPECT_EQ(runs().size(), 1u);
}

// An empty "-spath=" gives the same result as none. Backslashes stay as they are and "/KV/" is
// added with forward slashes. In FollowingOptionsIncluded the later words become part of the
// folder, yet "-jobtype=bkp" among them still names the job. The markup case tries to close the
// element and open another; escaped, it stays text between the tags. The line break becomes
// "&#10;", so the element keeps to its line.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchKVScriptPath,
    ::testing::Values(
        spath_case{"Absent", {"-jobtype=bkp"}, "/KV/"},
        spath_case{"Empty", {"-jobtype=bkp", "-spath="}, "/KV/"},
        spath_case{"Folder", {"-jobtype=bkp", "-spath=/srv/scripts"}, "/srv/scripts/KV/"},
        spath_case{"WindowsStyle", {"-jobtype=bkp", "-spath=D:\\Scripts"}, "D:\\Scripts/KV/"},
        spath_case{"FollowingOptionsIncluded", {"-spath=/srv/scripts", "-jobtype=bkp", "-q"}, "/srv/scripts -jobtype=bkp -q/KV/"},
        spath_case{"SpacesInOneArgument", {"-jobtype=bkp", "-spath=/home/u/My Scripts"}, "/home/u/My Scripts/KV/"},
        spath_case{"MarkupEscaped", {"-jobtype=bkp", "-spath=/a&b</DefaultScriptDirectory><Run>x</Run>"},
                   "/a&amp;b&lt;/DefaultScriptDirectory&gt;&lt;Run&gt;x&lt;/Run&gt;/KV/"},
        spath_case{"LineBreakEscaped", {"-jobtype=bkp", "-spath=/a\n<b>"}, "/a&#10;&lt;b&gt;/KV/"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LaunchKVRun, LanguageFolderOfEachIdentifier) {
  // Just the three exact identifiers have a folder of their own; 2055 and 3082 fall to "ea" like
  // 1033.
  const std::pair<const char*, const char*> cases[] = {
      {"1031", "de"}, {"1034", "sp"}, {"1036", "fr"}, {"1033", "ea"}, {"2055", "ea"}, {"3082", "ea"}};
  for (const auto& [id, lang] : cases) {
    ::setenv("TOLVIX_LANGUAGE", id, 1);
    // Three cases share "ea" in one installation, so the identifier in the text proves that this
    // very run copied the file, even though the translations are already in place by then.
    write_file(root / ("KV/_langs/" + std::string(lang) + "/_zant.xml"), std::string("zant for ") + id);
    EXPECT_EQ(run({"-jobtype=vfy"}), 0);
    EXPECT_EQ(read_file(root / "KV/zant/zant.xml"), std::string("zant for ") + id);
    EXPECT_TRUE(fs::exists(root / ("KV/program/lexmod_" + std::string(lang) + ".qm"))) << id;
  }
}

TEST_F(LaunchKVRun, LocaleChoosesTheLanguageWithoutASetting) {
  ::unsetenv("TOLVIX_LANGUAGE");
  ::setenv("LC_ALL", "es_ES.UTF-8", 1);
  EXPECT_EQ(run({"-jobtype=zant"}), 0);
  ::unsetenv("LC_ALL");
  // Language code "sp" comes from identifier 1034 alone, so this shows that the Spanish locale was
  // turned into that number.
  EXPECT_EQ(read_file(root / "KV/zant/zant.xml"), "<zant locale=\"sp\"/>\n");
}

TEST_F(LaunchKVRun, FirstRunPutsTranslationsInPlaceAndTheSecondOnlyTheSettings) {
  ::setenv("TOLVIX_LANGUAGE", "1031", 1);
  const std::string langs = root / "KV/_langs/de/";
  // No copy by fixed name mentions this file, so it can reach the target just through the scan of
  // the language folder.
  write_file(langs + "help_de.chm", "help");
  EXPECT_EQ(run({"-jobtype=vfy"}), 0);
  // Target paths with their contents after the first run. Settings.xml equals the template because
  // a verification does not write the script folder.
  const std::map<std::string, std::string> placed = {
      {"KV/program/lexmod_de.qm", "lexmod_de 1"},
      {"KV/zant/lang/qt_de.qm", "qt_de 1"},
      {"KV/zant/lang/zant_de.qm", "zant_de 1"},
      {"KV/Moravel/resource/lang/lexmod_de.qm", "lexmod_de 1"},
      {"KV/Moravel/resource/lang/vexl_de.qm", "vexl_de 1"},
      {"KV/program/resource/lang/help_de.chm", "help"},
      {"KV/program/Settings.xml", settings_template},
      {"KV/zant/zant.xml", "<zant locale=\"de\"/>\n"},
  };
  for (const auto& [path, content] : placed) EXPECT_EQ(read_file(root / path), content) << path;

  // Newer language files: only the two settings files follow.
  for (const auto& e : fs::directory_iterator(langs)) write_file(e.path().string(), "second " + e.path().filename().string());
  // lexmod_de.qm is in the program folder now, so this run returns after the two settings files.
  EXPECT_EQ(run({"-jobtype=vfy"}), 0);
  for (const auto& [path, content] : placed) {
    if (path == "KV/program/Settings.xml") {
      EXPECT_EQ(read_file(root / path), "second _Settings.xml");
    } else if (path == "KV/zant/zant.xml") {
      EXPECT_EQ(read_file(root / path), "second _zant.xml");
    } else {
      EXPECT_EQ(read_file(root / path), content) << path;
    }
  }
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(LaunchKVRun, LanguageFolderEntriesMatchedByName) {
  ::setenv("TOLVIX_LANGUAGE", "1031", 1);
  const std::string langs = root / "KV/_langs/de/";
  // "moder.txt" holds "de" inside a word and the file "de" is the code itself, so both match.
  // "readme.txt" does not contain it, and "DE_upper.txt" differs in case.
  for (const char* name : {"help_de.chm", "moder.txt", "readme.txt", "DE_upper.txt", "de"}) write_file(langs + name, name);
  // A folder whose name matches; it is absent from the expected list, so it must not be copied.
  fs::create_directories(langs + "bundle_de");
  EXPECT_EQ(run({"-jobtype=rst"}), 0);
  std::vector<std::string> copied;
  for (const auto& e : fs::directory_iterator(root / "KV/program/resource/lang")) {
    copied.push_back(e.path().filename().string());
    EXPECT_EQ(read_file(e.path().string()), read_file(langs + copied.back())) << copied.back();
  }
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(copied.begin(), copied.end());
  // The .qm files are here as well: besides their copies by fixed name they match the scan, as
  // each ends in "_de.qm".
  EXPECT_EQ(copied, (std::vector<std::string>{"de", "help_de.chm", "lexmod_de.qm", "moder.txt", "qt_de.qm",
                                              "vexl_de.qm", "zant_de.qm"}));
}

TEST_F(LaunchKVRun, SingleMatchingEntryIsCopied) {
  ::setenv("TOLVIX_LANGUAGE", "1036", 1);
  // The fixture's files go, the lexmod_fr.qm that would mark the translations as placed among
  // them. The launcher therefore goes on to the scan, with one entry to find.
  fs::remove_all(root / "KV/_langs/fr");
  write_file(root / "KV/_langs/fr/only_fr.txt", "only");
  EXPECT_EQ(run({"-jobtype=rst"}), 0);
  EXPECT_EQ(read_file(root / "KV/program/resource/lang/only_fr.txt"), "only");
  // read_file answers "<missing>" for a file that is not there: the settings had no source in this
  // folder.
  EXPECT_EQ(read_file(root / "KV/program/Settings.xml"), "<missing>");
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(LaunchKVRun, KelpisoCopiedOnceAndNeverReplaced) {
  const std::string sys = windows_folder(root.path()) + "/system32";
  EXPECT_EQ(run({"-jobtype=vfy"}), 0);
  EXPECT_EQ(read_file(sys + "/kelpiso.dll"), "kelpiso 1");
  // A changed source shows whether the second run copies again; the system folder must keep the
  // first content.
  write_file(root / "KV/program/kelpiso.dll", "kelpiso 2");
  EXPECT_EQ(run({"-jobtype=vfy"}), 0);
  EXPECT_EQ(read_file(sys + "/kelpiso.dll"), "kelpiso 1");
}

TEST_F(LaunchKVRun, NoKelpisoWithoutASystemFolder) {
  const std::string sys = windows_folder(root.path()) + "/system32";
  // Just system32 is removed. The launcher must neither create it nor let its absence stop the
  // job.
  fs::remove_all(sys);
  EXPECT_EQ(run({"-jobtype=vfy"}), 0);
  EXPECT_FALSE(fs::exists(sys));
  EXPECT_EQ(runs().size(), 1u);
}

// The install step makes the tree; LaunchKV started from it starts zant from its folder.
TEST(LaunchKVInstall, InstalledTreeStartsZant) {
  // This test has no fixture, so it makes its own folders and sets and clears the environment
  // itself.
  temp_folder prefix, scratch;
  pid_t pid = winsys::start_program(KIT_CMAKE, {"--install", KIT_BUILD_DIR, "--component", "LaunchKV", "--prefix",
                                                prefix.path()},
                                    scratch.path());
  ASSERT_GT(pid, 0);
  // Everything below needs the installed tree, so a failed install ends the test here.
  ASSERT_EQ(winsys::wait_program(pid), 0);
  for (const char* folder : {"KV/program/resource/lang", "KV/zant/lang", "KV/Moravel/resource/lang"})
    EXPECT_TRUE(fs::is_directory(prefix / folder)) << folder;
  for (const char* l : languages) {
    EXPECT_TRUE(fs::exists(prefix / ("KV/_langs/" + std::string(l) + "/_Settings.xml"))) << l;
    EXPECT_EQ(read_file(prefix / ("KV/_langs/" + std::string(l) + "/_zant.xml")),
              "<zant iso=\"bootcd.iso\" locale=\"" + std::string(l) + "\"/>\n");
  }
  // An absolute Windows folder lies outside the prefix, so it is looked for just when the
  // configured path is relative.
  if (std::string(KIT_WINDOWS_FOLDER).front() != '/') {
    // The two literals are joined before the / operator runs, so one relative path is appended to
    // the prefix.
    EXPECT_TRUE(fs::is_directory(prefix / KIT_WINDOWS_FOLDER "/system32"));
  }

  // The recorder takes the place of zant, so the start can be read back from the recording.
  copy_program(WINSYS_RECORDER, prefix / "KV/zant/zant");
  std::string record = scratch / "record";
  ::setenv("WINSYS_RECORD", record.c_str(), 1);
  ::setenv("TOLVIX_LANGUAGE", "1036", 1);
  // Started from the scratch folder, so the launcher has to find the installation from its own
  // place and not from the working directory.
  pid = winsys::start_program(prefix / "LaunchKV", {"-jobtype=zant"}, scratch.path());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(winsys::wait_program(pid), 0);
  ::unsetenv("WINSYS_RECORD");
  ::unsetenv("TOLVIX_LANGUAGE");
  auto started = read_recording(record);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].exe, prefix / "KV/zant/zant");
  EXPECT_EQ(started[0].cwd, prefix / "KV/zant");
  EXPECT_EQ(read_file(prefix / "KV/zant/zant.xml"), "<zant iso=\"bootcd.iso\" locale=\"fr\"/>\n");
  // Identifier 1036 selects "fr", and a rescue media job leaves the copied settings as they are.
  EXPECT_EQ(read_file(prefix / "KV/program/Settings.xml"), read_file(prefix / "KV/_langs/fr/_Settings.xml"));
}

}  // namespace
