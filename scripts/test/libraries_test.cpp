// The run-time libraries: which language and progress libraries load, from where, and what the
// engine is handed in each case. The stand-ins live beside this test program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes.h"
#include "layer.h"
#include "base/ByteOrder.h"
#include "vexlkit/TempDir.h"

namespace scripts::testing {
namespace {

namespace q = quorl;

// A recording engine: what each command was given, and settings naming a language library.
struct Recorded {
  // One engine call. The progress table is copied because the caller's memory need not outlive the
  // call, while the record is kept only as the pointer that was passed.
  uint32_t command, size;
  std::vector<uint8_t> table;  // the progress table of command 289
  void* record;
};
// A global, because the engine entries are plain functions and have no object to keep state in.
// SetUp resets it, so statuses and calls do not leak between tests.
struct FakeEngine {
  std::vector<Recorded> calls;
  uint32_t read_status = 0;
  uint32_t apply_status = q::kApplied;
  std::string library_name;
} g;

uint32_t fakeInit(uint32_t) { return 0; }
uint32_t fakeDone() { return 0; }
uint32_t fakeAct(uint32_t, uint32_t command, void* record, uint32_t size) {
  Recorded r{command, size, {}, record};
  if (command == q::kRegisterProgress && record)
    r.table.assign(static_cast<uint8_t*>(record), static_cast<uint8_t*>(record) + size);
  // Recorded before the status is chosen, so calls that are made to fail show up as well.
  g.calls.push_back(r);
  if (command == q::kApplyBatch) return g.apply_status;
  if (command == q::kReadSettings) {
    if (g.read_status != 0) return g.read_status;
    // Zeroing the record first also terminates the name copied to offset 555, and an empty name
    // reads back as empty.
    std::memset(record, 0, size);
    std::memcpy(static_cast<char*>(record) + 555, g.library_name.c_str(), g.library_name.size());
  }
  return 0;
}

// A file that does not exist reads as an empty string, so a log that was never written compares
// equal to "".
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class LibrariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g = FakeEngine{};
    ASSERT_TRUE(tmp.Ok());
    ::setenv("STUB_LIBRARY_LOG", log.c_str(), 1);
    layer.attach(h.I.ctx);
    h.o.flags |= OPT_GRAPH;
  }
  void TearDown() override { ::unsetenv("STUB_LIBRARY_LOG"); }
  // Gives the first table registered, or null if there was none. slot() does not check for null,
  // so tests assert the table before they read slots.
  const Recorded* progressTable() const {
    for (const auto& c : g.calls)
      if (c.command == q::kRegisterProgress) return &c;
    return nullptr;
  }
  // Slots are 32-bit little-endian values, four bytes apart.
  uint32_t slot(size_t i) const { return Vexl::LoadLe32(progressTable()->table.data() + 4 * i); }
  // The console fallback: the layer's own callbacks went to the engine, the library was not started.
  void expectConsole() {
    EXPECT_FALSE(h.I.ctx.gui_progress);
    EXPECT_FALSE(layer.progressLibraryLoaded());
    ASSERT_NE(progressTable(), nullptr);
    EXPECT_NE(slot(0), 0x5700u) << "the stand-in's table must not be handed over";
    EXPECT_NE(slot(0), 0u);
    EXPECT_EQ(readFile(log).find("StrobekInit"), std::string::npos);
  }
  vexlkit::TempDir tmp{"libraries"};
  std::string log = tmp / "calls.log";
  Harness h;
  // Declared after the harness and so destroyed before it, while the context it was attached to
  // still exists.
  DiskLayer layer{EngineEntries{fakeInit, fakeAct, fakeDone}};
};

TEST_F(LibrariesTest, GraphicalWithoutProgressLibraryUsesTheConsole) {
  layer.progress_library_name = "strobek_absent.dll";
  EXPECT_EQ(layer.registerProgressCallbacks(), 0u);
  expectConsole();
}

TEST_F(LibrariesTest, ProgressLibraryLackingOneExportIsRefusedWhole) {
  layer.progress_library_name = "strobek_partial.dll";
  EXPECT_EQ(layer.registerProgressCallbacks(), 0u);
  expectConsole();
  EXPECT_EQ(readFile(log), "") << "an incomplete library is neither started nor ended";
}

TEST_F(LibrariesTest, CompleteProgressLibraryTakesOverUntilTheEngineEnds) {
  layer.language = "de";
  EXPECT_EQ(layer.registerProgressCallbacks(), 0u);
  EXPECT_TRUE(h.I.ctx.gui_progress);
  ASSERT_NE(progressTable(), nullptr);
  for (size_t i = 0; i < q::kProgressSlots; ++i) EXPECT_EQ(slot(i), 0x5700u + i) << "slot " << i;
  const Recorded* request = nullptr;
  for (const auto& c : g.calls)
    if (c.command == q::kRegisterRequest) request = &c;
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->size, 4u);
  // The forwarder passes requests on to the library, which answers 0.
  auto forward = reinterpret_cast<q::RequestCallback>(request->record);
  EXPECT_EQ(forward(1, nullptr), 0u);
  EXPECT_EQ(readFile(log), "StrobekInit de\n");

  // Ending the engine also ends the library. The forwarder stays callable afterwards, as the
  // engine may still hold its address.
  EXPECT_EQ(layer.engineEnd(), 0u);
  EXPECT_EQ(readFile(log), "StrobekInit de\nStrobekDone 1\n");
  EXPECT_FALSE(layer.progressLibraryLoaded());
  EXPECT_EQ(forward(1, nullptr), 1u) << "with the library gone the forwarder answers on its own";
}

// Applying a batch tells the progress library, which sends the mail; a restart in its place, or the
// console, tells nobody.
struct Notification {
  bool graphical;
  uint32_t apply_status;
  const char* logged;
};
class EmailNotification : public LibrariesTest, public ::testing::WithParamInterface<Notification> {};

TEST_P(EmailNotification, AfterApplyingInGraphicalModeOnly) {
  const Notification& n = GetParam();
  // The mode must be set before registering, which decides between the library and the console.
  if (!n.graphical) h.o.flags &= ~OPT_GRAPH;
  h.I.ctx.options = &h.o;
  h.I.ctx.pass_number = 3;
  g.apply_status = n.apply_status;
  ASSERT_EQ(layer.registerProgressCallbacks(), 0u);
  // Put straight into the list, so no batchBegin call to the engine is needed.
  layer.batches.push_back({7, false});
  layer.batchApply();
  EXPECT_TRUE(layer.batches.empty());
  std::string calls = readFile(log);
  // Cuts off what was logged before the notification, such as the library's start. Without a
  // notification the result is empty, which is what the silent cases expect.
  EXPECT_EQ(calls.find("SendGUIEmailNotification") == std::string::npos ? std::string() : calls.substr(calls.find("SendGUIEmailNotification")),
            n.logged);
  // The checking run applies nothing and tells nobody.
  layer.batches.push_back({8, false});
  h.I.ctx.pass_number = 2;
  layer.batchApply();
  EXPECT_EQ(readFile(log), calls);
}

// The logged number is the apply status in decimal: kNotPossible, 0x12002, appears as 73730. A
// failed apply is therefore notified too, and only the two restart results stay silent in
// graphical mode.
INSTANTIATE_TEST_SUITE_P(
    Applies, EmailNotification,
    ::testing::Values(Notification{true, q::kApplied, "SendGUIEmailNotification 73754\n"},
                      Notification{true, q::kNotPossible, "SendGUIEmailNotification 73730\n"},
                      Notification{true, q::kRestartNeeded, ""}, Notification{true, q::kRestartPrepared, ""},
                      Notification{false, q::kApplied, ""}));

TEST_F(LibrariesTest, ProgressLibraryOnlyInGraphicalMode) {
  h.o.flags &= ~OPT_GRAPH;
  EXPECT_EQ(layer.registerProgressCallbacks(), 0u);
  expectConsole();
}

// A library planted in the current folder, or named with a path out of the program's folder, never loads.
TEST_F(LibrariesTest, LibraryOutsideTheProgramFolderIsNotLoaded) {
  std::string here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  // The planted file is a copy of a working library, so a refusal comes from where it lies and not
  // from its content.
  std::filesystem::copy_file(here + "/libstrobek100.so", tmp / "libstrobek_planted.so");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp.Path().c_str()), 0);
  // A bare name, a path relative to the current folder and an absolute path: each is reduced to a
  // name in the program's folder, where no such library exists.
  for (const std::string& name : std::vector<std::string>{"strobek_planted.dll", "./libstrobek_planted.so", tmp / "strobek_planted.dll"}) {
    layer.progress_library_name = name;
    EXPECT_NE(layer.loadProgressLibrary(), 0u) << name;
    EXPECT_FALSE(layer.progressLibraryLoaded()) << name;
  }
  // The current folder belongs to the whole process, so it is put back for the tests that follow.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(readFile(log), "");
}

TEST(RuntimeLibraryPath, MapsTheBaseNameIntoTheProgramFolder) {
  std::string here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(runtimeLibraryPath("fenwar.dll"), here + "/libfenwar.so");
  EXPECT_EQ(runtimeLibraryPath("resource\\fenwar.dll"), here + "/libfenwar.so");
  // Only the extension is dropped and replaced, whatever its case; the base name keeps its
  // capitals.
  EXPECT_EQ(runtimeLibraryPath("C:\\Program Files\\X\\STROBEK100.DLL"), here + "/libSTROBEK100.so");
  // Folders are cut off before the name is built: "evil.dll" remains, becomes "libevil.so" and is
  // looked for beside the program.
  EXPECT_EQ(runtimeLibraryPath("../../tmp/evil.dll"), here + "/libevil.so");
  // Names without a usable last part give an empty path, not the program folder itself.
  EXPECT_EQ(runtimeLibraryPath(""), "");
  EXPECT_EQ(runtimeLibraryPath("dir/.."), "");
  EXPECT_EQ(runtimeLibraryPath("C:\\dir\\"), "");
}

TEST(BindProcAddresses, NoLibraryBindsNothing) {
  void* p = nullptr;
  const ProcBinding b[] = {{&p, "StrobekInit"}};
  EXPECT_EQ(bindProcAddresses(nullptr, b, 1), 0);
  EXPECT_EQ(p, nullptr);
}

// The language library: the name from the engine settings, else the default.
struct LanguageCase {
  // Also used as the test's name suffix, so it may hold only letters, digits and underscores.
  const char* what;
  // The status of reading the settings is also what loadResourceLibrary must return, even when the
  // default library was loaded instead.
  uint32_t read_status;
  const char* settings_name;
  const char* language;
};

class ResourceLibraryTest : public LibrariesTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(ResourceLibraryTest, SetsTheLanguage) {
  const LanguageCase& c = GetParam();
  g.read_status = c.read_status;
  g.library_name = c.settings_name;
  EXPECT_EQ(layer.loadResourceLibrary(), c.read_status);
  EXPECT_EQ(layer.language, c.language);
  layer.unloadResourceLibrary();
}

// The language shows which library was used. A missing or empty name, or unreadable settings, lead
// to the default library and "de". A library that loads but supplies no language gives "en" and
// does not cause a fallback.
INSTANTIATE_TEST_SUITE_P(
    Names, ResourceLibraryTest,
    ::testing::Values(LanguageCase{"FillsTheLanguage", 0, "fenwar.dll", "de"},
                      LanguageCase{"LeavesItEmpty", 0, "fenwar_nolang.dll", "en"},
                      LanguageCase{"PathReducedToBaseName", 0, "C:\\Tools\\fenwar_nolang.dll", "en"},
                      LanguageCase{"MissingNameFallsBackToDefault", 0, "fenwar_absent.dll", "de"},
                      LanguageCase{"EmptyNameFallsBackToDefault", 0, "", "de"},
                      LanguageCase{"UnreadableSettingsUseDefault", q::kInvalidArgument, "fenwar_nolang.dll", "de"},
                      LanguageCase{"NotALanguageLibrary", 0, "strobek100.dll", "en"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace scripts::testing
