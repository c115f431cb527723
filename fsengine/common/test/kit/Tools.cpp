/*
 * Runs outside programs and offers file helpers for the host and for a mounted VexlVolume. Launch
 * resolves the program, its arguments and its environment; Run waits for the end and collects
 * output, RunStreamed hands output to a sink as it comes, and StartedProgram lets the child run
 * beside the caller. Each of them reaps its child, so no zombies pile up. The volume helpers open,
 * loop and close through VexlVolume, and report the first error or, when walking a tree, skip what
 * can't be opened.
 */
#include "vexlkit/Tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vexl/Volume.h"
#include "vexlkit/Strings.h"
#include "vexl/host/FullStrings.h"

extern char** environ;

namespace vexlkit {

namespace {

// The sbin folders are added because file system tools often live there and an ordinary user's
// PATH may lack them.
std::string SearchPath() {
    const char* path = std::getenv("PATH");
    return std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/sbin:/usr/sbin";
}

// The caller's environment in UTC with the sbin folders on the path, the options' entries on top.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    auto overridden = [&](const char* entry) {
        const char* eq = std::strchr(entry, '=');
        // The length includes the '=', so an entry for LANG doesn't match one for LANGUAGE.
        const std::size_t n = eq == nullptr ? std::strlen(entry) : std::size_t(eq - entry) + 1;
        // The caller's TZ and PATH are dropped in all cases; the defaults below replace them
        // unless extra brings its own.
        if (std::strncmp(entry, "TZ=", 3) == 0 || std::strncmp(entry, "PATH=", 5) == 0) return true;
        for (const auto& e : extra) {
            if (e.compare(0, n, entry, n) == 0) return true;
        }
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
        if (!overridden(*e)) env.emplace_back(*e);
    }
    auto given = [&](const char* name) {
        for (const auto& e : extra) {
            if (e.rfind(name, 0) == 0) return true;
        }
        return false;
    };
    if (!given("TZ=")) env.push_back("TZ=UTC");
    if (!given("PATH=")) env.push_back("PATH=" + SearchPath());
    for (const auto& e : extra) env.push_back(e);
    return env;
}

std::string TempCapture() {
    std::string tmpl = TempBase() + "/vexlkit-run-XXXXXX";
    // mkstemp creates the file and fills in its name. Only the name is needed, as the child opens
    // the file again by path.
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) return {};
    close(fd);
    return tmpl;
}

// The program's path: as given when it holds a '/', else the first executable on the search path
// ("" when there is none).
std::string FindProgram(const std::string& program) {
    auto runnable = [](const std::string& path) {
        struct stat st;
        // Folders can have the execute bit too, so only regular files count.
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
    };
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return runnable(program) ? program : std::string();
    const std::string p = SearchPath();
    for (std::size_t start = 0;;) {
        const std::size_t end = p.find(':', start);
        const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry is skipped here, though a shell would take it as the current folder.
        if (!dir.empty() && runnable(dir + "/" + program)) return dir + "/" + program;
        if (end == std::string::npos) return {};
        start = end + 1;
    }
}

// What posix_spawn needs for one program: its path, argument vector and environment.
class Launch {
public:
    // False when args is empty or its program cannot be found.
    bool Prepare(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
        // posix_spawnp would search the caller's PATH, not the child's with the sbin folders.
        program_ = args.empty() ? std::string() : FindProgram(args[0]);
        if (program_.empty()) return false;
        // These point into the caller's strings, so args must outlive Spawn. Entries are appended,
        // so one Launch prepares one program.
        for (const auto& a : args) argv_.push_back(const_cast<char*>(a.c_str()));
        argv_.push_back(nullptr);
        env_ = Environment(extraEnv);
        // Taken only once env_ is complete, because growing it could move the strings these
        // pointers refer to.
        for (auto& e : env_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
        return true;
    }
    // Call after Prepare has returned true. The result is 0 or an error number, as posix_spawn
    // gives it.
    int Spawn(pid_t* pid, const posix_spawn_file_actions_t* actions) {
        return posix_spawn(pid, program_.c_str(), actions, nullptr, argv_.data(), envp_.data());
    }

private:
    std::string program_;
    std::vector<char*> argv_;
    std::vector<std::string> env_;
    std::vector<char*> envp_;
};

// waitpid that retries when a signal interrupts it (libFuzzer's -timeout sends one every second).
pid_t WaitChild(pid_t pid, int* status, int flags) {
    pid_t r;
    do {
        r = waitpid(pid, status, flags);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

std::string TempBase() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return dir != nullptr && *dir != 0 ? dir : "/tmp";
}

std::string RealWorldDir(const std::string& format) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // When set, this variable decides alone: a missing format folder gives "", with no search from
    // the source folder.
    if (const char* dir = std::getenv("KIT_REALWORLD_DIR"); dir != nullptr && *dir != 0) {
        const fs::path p = fs::path(dir) / format;
        return fs::is_directory(p, ec) ? p.string() : std::string();
    }
    const char* src = std::getenv("KIT_SOURCE_DIR");
    if (src == nullptr || *src == 0) return "";
    // Climbs from the source folder and tries shared/realworld beside each level: /a/b tries
    // /a/shared/realworld, then /shared/realworld. The root is its own parent, which ends the
    // loop.
    for (fs::path at = fs::absolute(src, ec); !at.empty(); at = at.parent_path()) {
        const fs::path p = at.parent_path() / "shared" / "realworld" / format;
        if (fs::is_directory(p, ec)) return p.string();
        if (at == at.parent_path()) break;
    }
    return "";
}

// Output goes to files, not pipes, so the child can't stall on a full pipe while the parent waits.
// result.code is set only when the child exits by itself; a failed start or a death by signal
// leaves its initial value.
RunResult Run(const std::vector<std::string>& args, const RunOptions& options) {
    RunResult result;
    Launch launch;
    if (!launch.Prepare(args, options.env)) return result;

    const std::string outFile = options.outPath.empty() ? TempCapture() : options.outPath;
    const std::string errFile = options.mergeErrors ? std::string() : TempCapture();
    if (outFile.empty() || (!options.mergeErrors && errFile.empty())) {
        // Only a file made here is removed; a path the caller gave stays.
        if (options.outPath.empty() && !outFile.empty()) unlink(outFile.c_str());
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, options.inputPath.empty() ? "/dev/null" : options.inputPath.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (options.mergeErrors) {
        // File actions run in order, so descriptor 1 must already be the output file when it is
        // copied to 2.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // Comes after the opens, so relative input and output paths still count from the caller's
    // folder.
    if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
    pid_t pid = 0;
    const int rc = launch.Spawn(&pid, &actions);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc == 0 && WaitChild(pid, &status, 0) == pid && WIFEXITED(status)) result.code = WEXITSTATUS(status);
    // With an outPath the output stays in that file and result.out isn't filled.
    if (options.outPath.empty()) {
        result.out = Slurp(outFile);
        unlink(outFile.c_str());
    }
    if (!errFile.empty()) {
        result.err = Slurp(errFile);
        unlink(errFile.c_str());
    }
    return result;
}

int RunStreamed(const std::vector<std::string>& args, const std::function<bool(const char*, std::size_t)>& sink) {
    Launch launch;
    if (!launch.Prepare(args, {})) return -1;
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 1 doesn't
    // carry the flag and survives.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = launch.Spawn(&pid, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go, or read would never see the end of the output.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        return -1;
    }
    std::vector<char> buffer(1 << 20);
    bool wanted = true;
    for (;;) {
        const ssize_t n = read(pipeFds[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The sink gets up to 1 MiB at a time, cut at arbitrary points, and returns false to stop.
        if (!sink(buffer.data(), static_cast<std::size_t>(n))) {
            wanted = false;
            break;
        }
    }
    // A child that dies from this signal gives -1 below, even if its output so far was good.
    if (!wanted) kill(pid, SIGTERM);
    close(pipeFds[0]);
    int status = 0;
    if (WaitChild(pid, &status, 0) == pid && WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

StartedProgram::~StartedProgram() {
    // A program still running is killed at once, so neither it nor a zombie outlives the object.
    if (pid_ > 0) Wait(0);
}

bool StartedProgram::Start(const std::vector<std::string>& args, const RunOptions& options) {
    // One program at a time: pid_ stays set until Running or Wait has collected the exit.
    if (pid_ > 0) return false;
    Launch launch;
    if (!launch.Prepare(args, options.env)) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, options.outPath.empty() ? "/dev/null" : options.outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
    pid_t pid = 0;
    const int rc = launch.Spawn(&pid, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    pid_ = pid;
    code_ = -1;
    return true;
}

bool StartedProgram::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // WNOHANG gives 0 while the child runs. Otherwise the child is now reaped, so its code is
    // saved and pid_ cleared, because the system may reuse the number.
    const pid_t r = WaitChild(pid_, &status, WNOHANG);
    if (r == 0) return true;
    code_ = r == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = 0;
    return false;
}

int StartedProgram::Wait(int timeoutMs) {
    // Polls every 10 ms, so the limit rounds up: 25 kills after three sleeps. A timeout of 0 kills
    // at once if the program still runs.
    for (int waited = 0; Running(); waited += 10) {
        if (waited >= timeoutMs) {
            kill(pid_, SIGKILL);
            int status = 0;
            WaitChild(pid_, &status, 0);
            pid_ = 0;
            code_ = -1;
            break;
        }
        usleep(10000);
    }
    return code_;
}

int RunProgram(const std::vector<std::string>& args, const std::string& out) {
    RunOptions options;
    options.outPath = out;
    const RunResult r = Run(args, options);
    return r.code;
}

bool HaveProgram(const std::string& program) { return !FindProgram(program).empty(); }

std::string BuiltProgram(const std::string& name) {
    const char* bin = std::getenv("KIT_BIN_DIR");
    if (bin == nullptr || name.empty()) return {};
    // The '/' makes FindProgram test this one path instead of searching.
    return FindProgram(std::string(bin) + "/" + name);
}

std::string MissingPrograms(const std::vector<std::string>& programs) {
    std::string missing;
    for (const auto& p : programs) {
        if (!HaveProgram(p)) missing += (missing.empty() ? "" : ", ") + p;
    }
    return missing.empty() ? missing : "not installed: " + missing;
}

// A file that can't be opened gives "", just like an empty one.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteHostFile(const std::string& path, const std::string& data) {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // An error here goes unchecked, since opening the file then fails and the result shows it.
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Flushed before the test, because buffered data could still fail to reach the file.
    return static_cast<bool>(out.flush());
}

bool MakeSparseFile(const std::string& path, std::uint64_t bytes) {
    if (!WriteHostFile(path, "")) return false;
    // Sets the emptied file's length without writing data; the new bytes read as zeros.
    return truncate(path.c_str(), static_cast<off_t>(bytes)) == 0;
}

// With bounded set, the length is capped and a type other than the two known ones gives "", for
// entries whose fields may be damaged. Otherwise the stored length is used as it is.
std::string EntryName(const FsEntryInfo& info, bool bounded) {
    std::size_t n = info.longNameLength;
    if (info.longNameType == VEXL_NAME_UTF16) {
        if (bounded && n > 256) n = 256;
        return vexlhost::Utf16To8(std::u16string(info.longName.wide, n));
    }
    if (bounded) {
        if (info.longNameType != VEXL_NAME_8BIT) return {};
        if (n > 513) n = 513;
    }
    return std::string(info.longName.narrow, n);
}

VexlStatus ListDir(VexlVolume& shell, const std::string& dir, std::vector<ListedEntry>* entries, const char* pattern) {
    VexlHandle f = 0;
    VexlStatus st = shell.FindFirst(&f, VEXL_NAME_8BIT, dir.c_str(), VEXL_NAME_8BIT, pattern);
    if (st != VEXL_SUCCESS) return st;
    ListedEntry e;
    // FindFirst only opens the search; even the first entry comes from FindNext. Entries are added
    // to those already in the list.
    while ((st = shell.FindNext(f, &e.info)) == VEXL_SUCCESS) {
        e.wideName = e.info.longNameType == VEXL_NAME_UTF16;
        e.name = EntryName(e.info);
        entries->push_back(e);
    }
    shell.FindClose(&f);
    // Running out of entries is the normal end. On other errors the entries found so far stay in
    // the list.
    return st == VEXL_ERR_NOT_FOUND ? VEXL_SUCCESS : st;
}

VexlStatus ReadWhole(VexlVolume& shell, const std::string& path, std::string* out, std::uint32_t chunk) {
    // Reads of 0 bytes would look like the end of the file.
    if (chunk == 0) return VEXL_ERR_INVALID_PARAMETER;
    VexlHandle h = 0;
    VexlStatus st = shell.OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), 0);
    if (st != VEXL_SUCCESS) return st;
    out->clear();
    std::vector<char> buf(chunk);
    for (;;) {
        std::uint32_t n = 0;
        st = shell.ReadFile(&n, buf.data(), chunk, h);
        if (st != VEXL_SUCCESS || n == 0) break;
        out->append(buf.data(), n);
    }
    const VexlStatus c = shell.CloseFile(h);
    // The first error wins; a close error is returned only when the reads went well.
    return st != VEXL_SUCCESS ? st : c;
}

VexlStatus WriteWhole(VexlVolume& shell, const std::string& path, const std::string& data, std::uint32_t flags,
                      std::uint32_t chunk) {
    if (chunk == 0) return VEXL_ERR_INVALID_PARAMETER;
    VexlHandle h = 0;
    VexlStatus st = shell.OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), flags);
    if (st != VEXL_SUCCESS) return st;
    for (std::size_t at = 0; st == VEXL_SUCCESS && at < data.size();) {
        // With a chunk of 4, 10 bytes go out as 4, 4 and 2.
        const std::uint32_t n = data.size() - at < chunk ? std::uint32_t(data.size() - at) : chunk;
        std::uint32_t written = 0;
        st = shell.WriteFile(&written, data.data() + at, n, h);
        // Success with nothing written would otherwise repeat the same piece forever.
        if (st == VEXL_SUCCESS && written == 0) st = VEXL_ERR_NO_SPACE;
        at += written;
    }
    const VexlStatus c = shell.CloseFile(h);
    return st != VEXL_SUCCESS ? st : c;
}

namespace {

// Lists one folder, then its subfolders. The depth limit and the budget shared by the whole walk
// bound the work when folders loop or never end. Each FindNext call costs one and the last unit
// buys none, so a budget of 3 allows two calls.
void Walk(VexlVolume& shell, const std::string& dir, int depth, int* budget, TreeWalk* tree) {
    if (depth > 16 || *budget <= 0) return;
    VexlHandle f = 0;
    if (shell.FindFirst(&f, VEXL_NAME_8BIT, dir.c_str(), VEXL_NAME_8BIT, "*") != VEXL_SUCCESS) return;
    FsEntryInfo info;
    std::vector<std::string> subdirs;
    while (--*budget > 0 && shell.FindNext(f, &info) == VEXL_SUCCESS) {
        const std::string name = EntryName(info, true);
        // A name with a slash or a NUL couldn't form a path that leads back to the entry.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos)
            continue;
        std::string path = (dir == "/" ? "" : dir) + "/" + name;
        ((info.attributes & VEXL_ATTR_DIRECTORY) != 0 ? subdirs : tree->files).push_back(path);
    }
    // Closed before the descent, so the walk holds one search open at a time however deep the tree
    // is.
    shell.FindClose(&f);
    for (const auto& s : subdirs) {
        // Listed ahead of its contents, and even when the depth or budget keeps it from being
        // opened.
        tree->dirs.push_back(s);
        Walk(shell, s, depth + 1, budget, tree);
    }
}

}  // namespace

TreeWalk WalkTree(VexlVolume& shell, const std::string& dir, int budget) {
    TreeWalk tree;
    Walk(shell, dir, 0, &budget, &tree);
    return tree;
}

void ReadFiles(VexlVolume& shell, const std::vector<std::string>& files) {
    std::vector<char> buf(70000);
    for (const auto& p : files) {
        VexlHandle h = 0;
        if (shell.OpenFile(&h, VEXL_NAME_8BIT, p.c_str(), 0) != VEXL_SUCCESS) continue;
        std::uint32_t n = 0;
        // At most four reads, 280000 bytes a file. The data is dropped, and a failed read just
        // moves on to the next file.
        for (int k = 0; k < 4 && shell.ReadFile(&n, buf.data(), std::uint32_t(buf.size()), h) == VEXL_SUCCESS && n; ++k) {
        }
        shell.CloseFile(h);
    }
}

}  // namespace vexlkit
