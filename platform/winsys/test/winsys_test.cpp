/*
 * Tests the folder, file and process functions against real files and a real child program. The
 * copy tests run through a table of source and target states and list the target folder
 * afterwards, so a forgotten temporary file shows up. The process tests start the recorder, which
 * learns from the inherited environment where to write, and read its record once it has been
 * waited for.
 */
#include "winsys/winsys.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit.h"

namespace fs = std::filesystem;
using namespace winsys::test;

namespace {

// Names in `folder` other than the ones a test made: a copy must leave no temporary behind.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted to be comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WinsysFolders, ModuleFolderIsTheExecutablesFolder) {
  std::string folder = winsys::module_folder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.front(), '/');
  EXPECT_NE(folder.back(), '/');
  // Holds only while the test executable is itself called winsys_test.
  EXPECT_TRUE(fs::exists(folder + "/winsys_test"));
}

TEST(WinsysFolders, WindowsFolderLiesInTheInstallation) {
  std::string configured = WINSYS_WINDOWS_FOLDER;
  // An absolute configured folder is expected unchanged, a relative one below the folder of this
  // executable.
  std::string expected = configured.front() == '/' ? configured : winsys::module_folder() + "/" + configured;
  EXPECT_EQ(winsys::windows_directory(), expected);
}

struct copy_case {
  const char* name;
  bool source_exists;
  bool target_exists;
  bool fail_if_exists;
  bool copied;  // the call succeeds and the target holds the source
};

void PrintTo(const copy_case& c, std::ostream* os) { *os << c.name; }

class WinsysCopy : public ::testing::TestWithParam<copy_case> {};

TEST_P(WinsysCopy, TargetIsWholeOrUntouched) {
  const copy_case& c = GetParam();
  temp_folder dir;
  if (c.source_exists) {
    // The 200003 bytes exceed the copy's buffer of 65536: three full buffers hold 196608, so at
    // least a fourth read is needed. The different ending shows whether the tail arrived.
    write_file(dir / "src/a.bin", std::string(200000, 'x') + "end");
    ::chmod((dir / "src/a.bin").c_str(), 0640);
  }
  // Also makes the target folder, which copy_file does not do.
  write_file(dir / "dst/keep", "");
  if (c.target_exists) write_file(dir / "dst/a.bin", "old");

  bool ok = winsys::copy_file(dir / "src/a.bin", dir / "dst/a.bin", c.fail_if_exists);
  EXPECT_EQ(ok, c.copied);
  if (c.copied) {
    EXPECT_EQ(read_file(dir / "dst/a.bin"), read_file(dir / "src/a.bin"));
    struct stat st;
    ASSERT_EQ(::stat((dir / "dst/a.bin").c_str(), &st), 0);
    // 0640 differs from the usual mode of a new file, so it shows that the source's mode was
    // applied.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(fs::last_write_time(dir / "dst/a.bin"), fs::last_write_time(dir / "src/a.bin"));
  } else {
    EXPECT_EQ(read_file(dir / "dst/a.bin"), c.target_exists ? "old" : "<missing>");
  }
  std::vector<std::string> expected = {"keep"};
  // "a.bin" goes before "keep" to match the sorted list. A leftover temporary file would begin
  // with ".a.bin." and make the lists differ.
  if (c.copied || c.target_exists) expected.insert(expected.begin(), "a.bin");
  EXPECT_EQ(names_in(dir / "dst"), expected);
}

// An existing target makes the copy fail only together with fail_if_exists. The two rows without a
// source check that a failed copy neither creates a target nor harms an old one.
INSTANTIATE_TEST_SUITE_P(
    Cases, WinsysCopy,
    ::testing::Values(copy_case{"NewTarget", true, false, false, true},
                      copy_case{"ReplacesTarget", true, true, false, true},
                      copy_case{"NewTargetNoReplace", true, false, true, true},
                      copy_case{"KeepsExistingTarget", true, true, true, false},
                      copy_case{"MissingSource", false, false, false, false},
                      copy_case{"MissingSourceKeepsTarget", false, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WinsysCopyErrors, RefusesFoldersAndMissingTargetFolders) {
  temp_folder dir;
  write_file(dir / "src/a", "a");
  fs::create_directories(dir / "src/sub");
  // Three different steps fail here: the source is not a regular file, the temporary file has no
  // folder to lie in, and a file cannot be renamed over a folder.
  EXPECT_FALSE(winsys::copy_file(dir / "src/sub", dir / "b", false));
  EXPECT_FALSE(winsys::copy_file(dir / "src/a", dir / "nowhere/b", false));
  EXPECT_FALSE(winsys::copy_file(dir / "src/a", dir / "src/sub", false));
  EXPECT_TRUE(fs::is_directory(dir / "src/sub"));
  EXPECT_FALSE(fs::exists(dir / "b"));
}

TEST(WinsysCopyErrors, ReplacingASymlinkLeavesItsTargetAlone) {
  temp_folder dir;
  write_file(dir / "src", "new");
  write_file(dir / "elsewhere", "precious");
  fs::create_symlink(dir / "elsewhere", dir / "link");
  // The link itself counts as an existing entry.
  EXPECT_FALSE(winsys::copy_file(dir / "src", dir / "link", true));
  // The rename replaces the link and does not follow it, so the file it pointed to keeps its
  // contents.
  EXPECT_TRUE(winsys::copy_file(dir / "src", dir / "link", false));
  EXPECT_EQ(read_file(dir / "elsewhere"), "precious");
  EXPECT_EQ(read_file(dir / "link"), "new");
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
}

TEST(WinsysReplace, KeepsModeAndLeavesNoTemporary) {
  temp_folder dir;
  write_file(dir / "f/settings", "old contents that are longer");
  ::chmod((dir / "f/settings").c_str(), 0604);
  // The new text is shorter than the old one; writing over the old file in place could leave its
  // tail behind.
  EXPECT_TRUE(winsys::replace_file(dir / "f/settings", "new"));
  EXPECT_EQ(read_file(dir / "f/settings"), "new");
  struct stat st;
  ASSERT_EQ(::stat((dir / "f/settings").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  // The explicit length carries the zero byte, which must be stored like other data.
  EXPECT_TRUE(winsys::replace_file(dir / "f/fresh", std::string("a\0b", 3)));
  EXPECT_EQ(read_file(dir / "f/fresh"), std::string("a\0b", 3));
  EXPECT_FALSE(winsys::replace_file(dir / "nowhere/x", "x"));
  EXPECT_EQ(names_in(dir / "f"), (std::vector<std::string>{"fresh", "settings"}));
}

TEST(WinsysFolders, CreateDirectoryOnce) {
  temp_folder dir;
  EXPECT_TRUE(winsys::create_directory(dir / "KV"));
  EXPECT_FALSE(winsys::create_directory(dir / "KV"));
  // Only the last folder of a path is made, so a missing parent is a failure.
  EXPECT_FALSE(winsys::create_directory(dir / "no/such"));
  EXPECT_TRUE(fs::is_directory(dir / "KV"));
}

class WinsysStart : public ::testing::Test {
 protected:
  // The variable must be set before a program is started, because the recorder inherits the
  // environment of that moment. The folder with a space in its name checks that paths are passed
  // on unsplit.
  void SetUp() override {
    record = dir / "record";
    ::setenv("WINSYS_RECORD", record.c_str(), 1);
    fs::create_directories(dir / "work dir");
  }
  // Removes the delay and exit code as well, so that one test's settings do not reach the next.
  void TearDown() override {
    ::unsetenv("WINSYS_RECORD");
    ::unsetenv("WINSYS_RECORD_DELAY_MS");
    ::unsetenv("WINSYS_RECORD_EXIT");
  }
  temp_folder dir;
  std::string record;
};

TEST_F(WinsysStart, RunsInItsFolderWithItsArgumentsAndIsWaitedFor) {
  ::setenv("WINSYS_RECORD_DELAY_MS", "300", 1);
  ::setenv("WINSYS_RECORD_EXIT", "7", 1);
  // A shell would run the touch command, might expand the star and would drop an unquoted empty
  // argument. The program must receive all four unchanged.
  pid_t pid = winsys::start_program(WINSYS_RECORDER, {"a b", "$(touch x)", "*", ""}, dir / "work dir");
  ASSERT_GT(pid, 0);
  // The recorder sleeps 300 ms before it writes, so a wait that returned early would find no
  // record below.
  EXPECT_EQ(winsys::wait_program(pid), 7);
  auto runs = read_recording(record);
  ASSERT_EQ(runs.size(), 1u);
  // The recorder reads its path from /proc/self/exe, where links are resolved, so the expected
  // path is resolved too.
  EXPECT_EQ(runs[0].exe, fs::canonical(WINSYS_RECORDER).string());
  EXPECT_EQ(runs[0].cwd, dir / "work dir");
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"a b", "$(touch x)", "*", ""}));
  EXPECT_FALSE(fs::exists(dir / "work dir/x"));
  // The exit status was collected by the first wait, so the process is no longer a child to wait
  // for.
  EXPECT_EQ(winsys::wait_program(pid), -1);
}

// A handle of ours that is not close-on-exec still does not reach the program.
TEST_F(WinsysStart, ProgramGetsOnlyTheStandardHandles) {
  // Opened without O_CLOEXEC, so a plain start would hand it on. The recorder counts descriptors
  // from 3 upwards, which is why the number is checked.
  int leaked = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(leaked, 3);
  pid_t pid = winsys::start_program(WINSYS_RECORDER, {}, dir.path());
  ::close(leaked);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(winsys::wait_program(pid), 0);
  auto runs = read_recording(record);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].handles, 0);
}

TEST_F(WinsysStart, FailuresStartNothing) {
  // In turn: a missing program, a relative name, a missing working folder and a file without
  // execute permission. The relative name is refused before anything is spawned; the others are
  // reported by the spawn call.
  EXPECT_EQ(winsys::start_program(dir / "missing", {}, dir.path()), -1);
  EXPECT_EQ(winsys::start_program("winsys_recorder", {}, dir.path()), -1);
  EXPECT_EQ(winsys::start_program(WINSYS_RECORDER, {}, dir / "no such folder"), -1);
  write_file(dir / "not-a-program", "data");
  EXPECT_EQ(winsys::start_program(dir / "not-a-program", {}, dir.path()), -1);
  EXPECT_EQ(winsys::wait_program(-1), -1);
  // The record file would exist if one of the calls had run the recorder after all.
  EXPECT_TRUE(read_recording(record).empty());
}

}  // namespace
