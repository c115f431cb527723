// Windows services of the programs, on Linux: the program's own folder, the Windows folder of the
// installation, whole-file copies, folder creation and starting a program and waiting for it.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace winsys {

// The folder of the running program's executable, without a trailing '/'; empty when the system
// does not tell (then callers must not guess a folder).
std::string module_folder();

// The Windows folder of this installation: the folder configured at build time, a relative one
// taken below module_folder(). It is never a folder of the operating system unless a packager
// configured it so. Empty when module_folder() is unknown and the configured folder is relative.
std::string windows_directory();

// Copies the regular file `from` to `to`. The target appears whole or not at all: the data goes to a
// temporary file beside it that is then renamed into place. With fail_if_exists an existing entry at
// `to` is kept and the call fails; otherwise it is replaced. Mode and modification time go along.
bool copy_file(const std::string& from, const std::string& to, bool fail_if_exists);

// Replaces the contents of `path` with `data` the same way: whole or not at all. An existing file
// keeps its mode; a new one gets 0666 less the umask.
bool replace_file(const std::string& path, std::string_view data);

// Creates one folder; false when it could not be made (an existing one included).
bool create_directory(const std::string& path);

// Starts `program` (an absolute path, run directly, never through a shell) with `args` after the
// program name and `folder` as its current directory; it inherits the environment. Returns the
// process id, or -1 with errno telling why when it could not be started.
pid_t start_program(const std::string& program, const std::vector<std::string>& args,
                    const std::string& folder);

// Waits without a time-out until the started program ends. Returns its exit code, 128 + the signal
// number when a signal ended it, or -1 when `pid` is not a program we are waiting for.
int wait_program(pid_t pid);

}  // namespace winsys
