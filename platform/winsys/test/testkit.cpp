/*
 * Gives tests a temporary folder, whole-file reading and writing, and a parser for the recorder's
 * output. Failures to set up a test throw, while a file that cannot be read gives a marker text or
 * an empty list that the test can compare.
 */
#include "testkit.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace winsys::test {

temp_folder::temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "kit-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // Links are resolved so that the path equals what a started program reports as its folder.
  path_ = fs::canonical(pattern).string();
}

temp_folder::~temp_folder() {
  // With an error code remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<recorded_run> read_recording(const std::string& file) {
  std::vector<recorded_run> runs;
  std::ifstream in(file);
  recorded_run run;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("exe=", 0) == 0) {
      run.exe = line.substr(4);
    } else if (line.rfind("cwd=", 0) == 0) {
      run.cwd = line.substr(4);
    } else if (line.rfind("arg=", 0) == 0) {
      run.args.push_back(line.substr(4));
    } else if (line.rfind("handles=", 0) == 0) {
      run.handles = std::atoi(line.c_str() + 8);
    } else if (line == "end") {
      // Only the end line completes a run; one that was cut off is not returned. The reset keeps
      // its arguments out of the next run.
      runs.push_back(run);
      run = recorded_run{};
    }
  }
  return runs;
}

}  // namespace winsys::test
