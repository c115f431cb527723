// An installation of LaunchKV made in a temporary folder for each test: the language folders with
// small files, kelpiso.dll, and the recorder test program in the places of the started programs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <map>
#include <gtest/gtest.h>

#include "testkit.h"
#include "winsys/winsys.h"

namespace launchkv_test {

namespace fs = std::filesystem;
using namespace winsys::test;

inline const char* const languages[] = {"de", "sp", "fr", "ea"};
inline const std::string settings_template =
    "<?xml version=\"1.0\"?>\n<Settings>\n  <DefaultScriptDirectory>unset</DefaultScriptDirectory>\n</Settings>\n";

inline std::string windows_folder(const std::string& root) {
  std::string configured = KIT_WINDOWS_FOLDER;
  return configured.front() == '/' ? configured : root + "/" + configured;
}

// Every file and folder below `root` with the contents of the files.
inline std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(e.path(), root).string();
    tree[name] = e.is_directory() ? "<folder>" : read_file(e.path().string());
  }
  return tree;
}

inline void copy_program(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

class LaunchKVRun : public ::testing::Test {
 protected:
  void SetUp() override {
    record = scratch / "record";
    ::setenv("WINSYS_RECORD", record.c_str(), 1);
    ::setenv("TOLVIX_LANGUAGE", "1033", 1);
    copy_program(LAUNCHKV_EXE, root / "LaunchKV");
    for (const char* folder : {"KV/program/resource/lang", "KV/zant/lang", "KV/Moravel/resource/lang"})
      fs::create_directories(root / folder);
    fs::create_directories(windows_folder(root.path()) + "/system32");
    for (std::string l : languages) {
      std::string langs = root / ("KV/_langs/" + l + "/");
      write_file(langs + "_Settings.xml", settings_template);
      write_file(langs + "_zant.xml", "<zant locale=\"" + l + "\"/>\n");
      for (std::string stem : {"lexmod_", "qt_", "zant_", "vexl_"}) write_file(langs + stem + l + ".qm", stem + l + " 1");
    }
    write_file(root / "KV/program/kelpiso.dll", "kelpiso 1");
    for (const char* program : {"KV/program/backup", "KV/program/sealcheck", "KV/program/restore", "KV/zant/zant"})
      copy_program(WINSYS_RECORDER, root / program);
  }
  void TearDown() override {
    for (const char* v : {"WINSYS_RECORD", "WINSYS_RECORD_DELAY_MS", "WINSYS_RECORD_EXIT", "TOLVIX_LANGUAGE"})
      ::unsetenv(v);
  }

  // Runs the installed LaunchKV from a folder outside the installation; its exit code.
  int run(const std::vector<std::string>& args) {
    pid_t pid = winsys::start_program(root / "LaunchKV", args, scratch.path());
    EXPECT_GT(pid, 0);
    return winsys::wait_program(pid);
  }

  // The same, with what LaunchKV wrote to stdout and stderr (it inherits our standard handles).
  int run(const std::vector<std::string>& args, std::string& out, std::string& err) {
    const std::string out_file = scratch / "stdout", err_file = scratch / "stderr";
    int saved_out = ::dup(1), saved_err = ::dup(2);
    int to_out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int to_err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::fflush(nullptr);
    ::dup2(to_out, 1);
    ::dup2(to_err, 2);
    int code = run(args);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    for (int fd : {saved_out, saved_err, to_out, to_err}) ::close(fd);
    out = read_file(out_file);
    err = read_file(err_file);
    return code;
  }

  std::vector<recorded_run> runs() const { return read_recording(record); }
  std::string settings() const { return read_file(root / "KV/program/Settings.xml"); }

  temp_folder root;
  temp_folder scratch;
  std::string record;
};

}  // namespace launchkv_test
