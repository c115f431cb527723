// Test program: appends to the file named by WINSYS_RECORD where it was started from, its current
// folder and its arguments, after waiting WINSYS_RECORD_DELAY_MS milliseconds (so callers can tell
// whether they waited for it). Exits with WINSYS_RECORD_EXIT (default 0).
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* file = std::getenv("WINSYS_RECORD");
  if (!file) return 2;
  if (const char* delay = std::getenv("WINSYS_RECORD_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));

  char exe[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  char cwd[PATH_MAX] = {};
  if (n < 0 || !getcwd(cwd, sizeof cwd)) return 3;
  std::string record = "exe=" + std::string(exe) + "\ncwd=" + cwd + "\n";
  for (int i = 1; i < argc; ++i) record += "arg=" + std::string(argv[i]) + "\n";
  // The handles it was given beyond the standard three (none, when the starter closes them).
  int handles = 0;
  for (int fd = 3; fd < 1024; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++handles;
  record += "handles=" + std::to_string(handles) + "\n";
  record += "end\n";

  FILE* out = std::fopen(file, "a");
  if (!out) return 4;
  bool ok = std::fwrite(record.data(), 1, record.size(), out) == record.size();
  ok = std::fclose(out) == 0 && ok;
  if (!ok) return 5;
  const char* code = std::getenv("WINSYS_RECORD_EXIT");
  return code ? std::atoi(code) : 0;
}
