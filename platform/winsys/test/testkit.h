// Test kit for programs that start programs: a temporary folder, small file helpers, and the records
// of the test program winsys_recorder (its path is WINSYS_RECORDER).
#pragma once

#include <string>
#include <vector>

namespace winsys::test {

// A fresh folder below the system's temporary folder, removed with everything in it at the end.
class temp_folder {
 public:
  temp_folder();
  ~temp_folder();
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes `content` to `path`, making the folders above it.
void write_file(const std::string& path, const std::string& content);
// The whole file, or "<missing>" when it cannot be read.
std::string read_file(const std::string& path);

struct recorded_run {
  std::string exe;  // the executable that ran
  std::string cwd;  // its current folder
  std::vector<std::string> args;
  int handles = -1;  // open handles beyond stdin, stdout and stderr
};

// Every complete run recorded in `file`, in order; none when the file does not exist.
std::vector<recorded_run> read_recording(const std::string& file);

}  // namespace winsys::test
