// The services of this machine.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "interp.h"
#include "services_system.h"
#include "vexl/host/FileDevice.h"

namespace scripts {
namespace {

// Implements the service interfaces with this machine's C library and system calls: console,
// clock, environment, files and the instance lock, beside an engine that has no disks.
// posixServices builds one object of each kind on its first call and hands out one shared table of
// pointers to them, so all callers share their state, such as the descriptor that holds the lock.
// System failures come back as return values.
struct StdConsole : Console {
  void write(Stream s, const std::string& text) override {
    std::FILE* f = s == kStderr ? stderr : stdout;
    std::fwrite(text.data(), 1, text.size(), f);
    // Flushed at once, so that a prompt without a line end shows before readLine waits.
    std::fflush(f);
  }
  bool readLine(std::string& line) override {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(stdin)) != EOF) {
      any = true;
      if (c == '\n') return true;
      line += char(c);
    }
    // A last line without a line end still counts: "ab" at the end of input gives true, and the
    // next call false. An empty line gives true with empty text.
    return any;
  }
  bool isTerminal(Stream s) override { return ::isatty(s == kStderr ? STDERR_FILENO : STDOUT_FILENO) == 1; }
};

struct SystemClock : Clock {
  int64_t now() override { return int64_t(std::time(nullptr)); }
  void sleepSeconds(int seconds) override {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  bool localTime(int64_t t, std::tm& out) override {
    std::time_t tt = std::time_t(t);
    return localtime_r(&tt, &out) != nullptr;
  }
};

struct ProcessEnvironment : Environment {
  bool get(const std::string& name, std::string& value) override {
    const char* v = std::getenv(name.c_str());
    // An unset variable leaves value as it was; one set to nothing gives true and an empty string.
    if (!v) return false;
    value = v;
    return true;
  }
  std::string currentDirectory() override {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
  }
};

struct HostFiles : Files {
  bool exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  bool readAll(const std::string& path, std::string& data, std::string& why) override {
    // Looked at before the open: that of a FIFO waits for a writer, that of a device acts on it.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return failed(errno, why);
    if (!S_ISREG(st.st_mode)) return notAFile(st.st_mode, why);
    // O_NONBLOCK keeps the open from waiting if a FIFO has taken the path since the stat, and
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return failed(errno, why);
    // Whatever took the file's place meanwhile is refused too.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return notAFile(st.st_mode, why);
    }
    std::string text;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Kept before the close, which may change errno.
        int error = errno;
        ::close(fd);
        return failed(error, why);
      }
      if (n == 0) break;
      text.append(buffer, size_t(n));
    }
    ::close(fd);
    // Handed over only after a complete read; a failure leaves data untouched.
    data = std::move(text);
    return true;
  }
  static bool failed(int error, std::string& why) {
    why = std::strerror(error);
    return false;
  }
  static bool notAFile(mode_t mode, std::string& why) {
    if (S_ISDIR(mode)) return failed(EISDIR, why);
    why = std::string(vexlhost::KindOfMode(mode)) + ", not a file";
    return false;
  }
  bool remove(const std::string& path) override { return ::unlink(path.c_str()) == 0; }
  bool rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0;
  }
};

// Until the disk-engine layer lands, the engine starts and ends without disks.
struct NoEngine : EngineLayer {
  uint32_t engineStart(uint32_t) override { return 0; }
  uint32_t engineEnd() override { return 0; }
  std::string formatEngineVersion() override { return "none"; }
  void printPartitionList(int, int, int, int) override {}
  bool partitionIndexInDisk(int&, bool&, int&) override { return false; }
  bool dailyCheckLastRun(const std::string&, int) override { return false; }
};

// The single-instance guard: an exclusive lock on a file of the user's runtime folder.
struct FileLock : InstanceLock {
  int fd = -1;
  // Returns 0 when the lock is held or no lock file can be opened. The descriptor stays open
  // because closing it would drop the lock.
  int acquire(std::string& other) override {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/KestrumUniqSema." +
                       std::to_string(getuid()) + ".lock";
    // O_CLOEXEC matters here: a started program that inherited the descriptor would keep the lock
    // after this one ends.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return 0;  // no lock file possible: run rather than refuse
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    other.clear();
    return 1;
  }
  void release() override {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

Services& posixServices() {
  static StdConsole console;
  static SystemClock clock;
  static ProcessEnvironment env;
  static HostFiles files;
  static NoEngine layer;
  static SpawnProcess process;
  static StateRegistry registry;
  static RecordedSystem system;
  // Needs registry and system built first, as its constructor takes them.
  static BootRunSetup restart(registry, system, installFolder(), std::string());
  static FileLock lock;
  // Filled by position, so the order must follow the fields of Services.
  static Services s{&console, &clock, &env, &files, &layer, &process, &restart, &registry, &lock, &system};
  return s;
}

}  // namespace scripts
