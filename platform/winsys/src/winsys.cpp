/*
 * Copies and replaces files whole, finds the program's folders and runs other programs. Both file
 * functions go through write_whole, which opens a temporary file beside the target, lets the
 * caller's function fill it, closes it and only then moves it into place. start_program and
 * wait_program belong together: the process id from the first is handed to the second, which
 * collects the exit status once.
 */
#include "winsys/winsys.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace winsys {
namespace {

// Closes a descriptor on every way out.
class fd_guard {
 public:
  explicit fd_guard(int fd) : fd_(fd) {}
  ~fd_guard() { reset(); }
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  int get() const { return fd_; }
  // Closes early and reports the result. The member is cleared first so that the destructor does
  // not close the same number again; with nothing open it returns true.
  bool reset() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked, so the rest is offered again.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool copy_data(int in, int out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!write_all(out, buffer, static_cast<size_t>(n))) return false;
  }
}

// Puts the finished temporary file at `to`. Without replacing, the rename must refuse an existing
// entry atomically; file systems without RENAME_NOREPLACE get a hard link, which refuses it too.
bool move_into_place(const std::string& tmp, const std::string& to, bool replace) {
  // rename replaces an existing entry in one step. It works only within one file system, which is
  // why the temporary file lies in the target's folder.
  if (replace) return ::rename(tmp.c_str(), to.c_str()) == 0;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // These two errors mean that the flag is not supported. Others, such as EEXIST for an existing
  // target, are final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(tmp.c_str(), to.c_str()) != 0) return false;
  ::unlink(tmp.c_str());
  return true;
}

// Creates a new file `stem` + a random suffix, with the usual 0666 less the umask.
int open_temporary(const std::string& stem, std::string& path) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = stem + ".";
    for (int i = 0; i < 8; ++i) path += digits[random() % 36];
    // O_EXCL refuses a name that is already taken, a symbolic link included. Only that case is
    // worth another random name; other errors would come back.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Makes `to` from a temporary file beside it that `fill` writes; the temporary never outlives a failure.
template <typename Fill>
bool write_whole(const std::string& to, bool replace, Fill fill) {
  size_t slash = to.rfind('/');
  std::string name = slash == std::string::npos ? to : to.substr(slash + 1);
  if (name.empty()) return false;
  std::string tmp;
  // For "/d/a.bin" the stem is "/d/.a.bin", to which a dot and eight random characters are added.
  // Without a slash the file goes to the current folder.
  fd_guard out(open_temporary(to.substr(0, slash == std::string::npos ? 0 : slash + 1) + "." + name, tmp));
  if (out.get() < 0) return false;
  bool ok = fill(out.get());
  // Closing comes first in the expression so that it happens even after a failed fill. It must
  // precede the move, since close can still report a write error.
  ok = out.reset() && ok;
  if (ok && move_into_place(tmp, to, replace)) return true;
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace

std::string module_folder() {
  std::string path(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return {};
    // readlink cuts a long path without an error, so a completely filled buffer may hold only a
    // part. The size is doubled and the call repeated.
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || path.front() != '/') return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string windows_directory() {
  std::string configured = WINSYS_WINDOWS_FOLDER;
  if (!configured.empty() && configured.front() == '/') return configured;
  std::string base = module_folder();
  if (base.empty()) return {};
  // An executable in the root folder gives "/", which already has its slash.
  if (base.back() != '/') base += '/';
  return base + configured;
}

bool copy_file(const std::string& from, const std::string& to, bool fail_if_exists) {
  fd_guard in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  // The checks use the open descriptor, so they describe the very file whose data is read.
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct stat existing;
  // Refuses early, before any data is copied, and lstat also sees a dangling link. An entry that
  // appears later is caught by the move.
  if (fail_if_exists && ::lstat(to.c_str(), &existing) == 0) return false;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  return write_whole(to, !fail_if_exists, [&](int out) {
    // The times are set last because writing the data changes them. fchmod is not reduced by the
    // umask, unlike the mode given to open.
    return copy_data(in.get(), out) && ::fchmod(out, st.st_mode & 07777) == 0 && ::futimens(out, times) == 0;
  });
}

bool replace_file(const std::string& path, std::string_view data) {
  struct stat st;
  // The mode must be read now: the new file takes the old one's place and would otherwise have the
  // default mode.
  bool existed = ::stat(path.c_str(), &st) == 0;
  return write_whole(path, true, [&](int out) {
    return write_all(out, data.data(), data.size()) && (!existed || ::fchmod(out, st.st_mode & 07777) == 0);
  });
}

bool create_directory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                    const std::string& folder) {
  if (program.empty() || program.front() != '/') {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  // The casts only satisfy the argument type of posix_spawn. The pointers refer to the caller's
  // strings, which outlive the call.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  int error = posix_spawn_file_actions_init(&actions);
  if (error != 0) {
    errno = error;
    return -1;
  }
  pid_t pid = -1;
  // Only the standard handles go to the program: files and sockets of ours stay ours.
  error = posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (error == 0) error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn functions return their error instead of setting errno. It is copied after the
  // clean-up, which therefore cannot overwrite it.
  if (error != 0) {
    errno = error;
    return -1;
  }
  return pid;
}

int wait_program(pid_t pid) {
  // waitpid takes 0 and negative numbers as groups of children, so they must not reach it.
  if (pid <= 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A program ended by signal 9 gives 128 + 9 = 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace winsys
