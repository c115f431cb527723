// What every benchmark program does at its command line and with its work files:
//
//   int main(int argc, char** argv) {
//       bool quick = false;
//       int runs = 5;
//       std::string parent = benchkit::TempRoot();                 // $TMPDIR, else /tmp
//       benchkit::Cli cli("bench_x", "what is timed, against which peer");
//       cli.Flag("--quick", "sizes scaled down for a short run", &quick);
//       cli.Number("--runs", "N", "timed runs of each side (5)", &runs);
//       cli.Text("--dir", "DIR", "where the work folder is made ($TMPDIR or /tmp)", &parent);
//       if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
//       benchkit::WorkDir work(parent, "bench_x");                  // parent/bench_x.XXXXXX
//       if (!work.Ok()) return 1;
//       ... every file of the run inside work.Path() ...
//   }
//
// Parse answers 0 after printing the usage for -h or --help, 2 after naming an argument it does not
// take (with the usage, on stderr), kGo otherwise: nothing is made before the command line is read.
// Options take "--opt value" or "--opt=value". Arguments name positional words (optional, in order).
// WorkDir makes a fresh folder and removes it with everything in it when it goes out of scope, when
// the program calls exit, and on SIGINT, SIGTERM and SIGHUP (the running command of Spawn is killed
// first; then the program ends by the same signal). It never follows a link and never empties
// another file system mounted below it (one the run mounted there is detached first).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace benchkit {

// $TMPDIR, else /tmp.
inline std::string TempRoot() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
}

class Cli {
public:
    static constexpr int kGo = -1;

    Cli(std::string program, std::string about) : program_(std::move(program)), about_(std::move(about)) {}

    Cli& Flag(const char* name, const char* help, bool* out) { return Add({name, "", help, Kind::kFlag, out}); }
    // A whole number from 1 up.
    Cli& Number(const char* name, const char* value, const char* help, int* out) {
        return Add({name, value, help, Kind::kNumber, out});
    }
    Cli& Text(const char* name, const char* value, const char* help, std::string* out) {
        return Add({name, value, help, Kind::kText, out});
    }
    // Optional positional words, taken in the order they are declared.
    Cli& Argument(const char* name, const char* help, std::string* out) {
        return Add({name, "", help, Kind::kArgument, out});
    }
    Cli& Argument(const char* name, const char* help, int* out) {
        return Add({name, "", help, Kind::kNumberArgument, out});
    }
    // Every positional word left (after those of Argument).
    Cli& Arguments(const char* name, const char* help, std::vector<std::string>* out) {
        return Add({name, "", help, Kind::kRest, out});
    }
    // A line for the end of the usage (an environment variable the program reads...).
    Cli& Note(std::string line) {
        notes_.push_back(std::move(line));
        return *this;
    }

    int Parse(int argc, char** argv) {
        std::size_t positional = 0;
        bool options = true;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (options && a == "--") {
                options = false;
                continue;
            }
            if (options && (a == "-h" || a == "--help")) {
                PrintUsage(stdout);
                return 0;
            }
            if (options && a.size() > 1 && a[0] == '-') {
                const std::size_t eq = a.find('=');
                const std::string name = a.substr(0, eq);
                const Entry* e = Find(name);
                if (e == nullptr) return Fail("unknown option " + name);
                if (e->kind == Kind::kFlag) {
                    if (eq != std::string::npos) return Fail(name + " takes no value");
                    *static_cast<bool*>(e->out) = true;
                    continue;
                }
                std::string value;
                if (eq != std::string::npos) {
                    value = a.substr(eq + 1);
                } else if (i + 1 < argc) {
                    value = argv[++i];
                } else {
                    return Fail(name + " needs a value");
                }
                if (!Store(*e, value)) return Fail(name + " takes a whole number from 1 up, not \"" + value + "\"");
                continue;
            }
            const Entry* e = Positional(positional++);
            if (e == nullptr) return Fail("unexpected argument \"" + a + "\"");
            if (!Store(*e, a)) return Fail(std::string(e->name) + " is a whole number from 1 up, not \"" + a + "\"");
        }
        return kGo;
    }

    void PrintUsage(std::FILE* to) const {
        std::fprintf(to, "usage: %s", program_.c_str());
        for (const Entry& e : entries_) {
            if (e.kind == Kind::kFlag) std::fprintf(to, " [%s]", e.name);
            if (e.kind == Kind::kNumber || e.kind == Kind::kText) std::fprintf(to, " [%s %s]", e.name, e.value);
        }
        for (const Entry& e : entries_) {
            if (e.kind == Kind::kArgument || e.kind == Kind::kNumberArgument) std::fprintf(to, " [%s", e.name);
            if (e.kind == Kind::kRest) std::fprintf(to, " [%s...]", e.name);
        }
        for (const Entry& e : entries_) {
            if (e.kind == Kind::kArgument || e.kind == Kind::kNumberArgument) std::fputc(']', to);
        }
        std::fprintf(to, "\n%s\n", about_.c_str());
        for (const Entry& e : entries_) {
            const std::string left = std::string(e.name) + (*e.value != 0 ? std::string(" ") + e.value : "");
            std::fprintf(to, "  %-20s %s\n", left.c_str(), e.help);
        }
        std::fprintf(to, "  %-20s %s\n", "-h, --help", "this text");
        for (const std::string& n : notes_) std::fprintf(to, "%s\n", n.c_str());
        std::fprintf(to, "Work files are removed at the end, also when the run is interrupted.\n");
    }

private:
    enum class Kind { kFlag, kNumber, kText, kArgument, kNumberArgument, kRest };
    struct Entry {
        const char* name;
        const char* value;
        const char* help;
        Kind kind;
        void* out;
    };

    Cli& Add(Entry e) {
        entries_.push_back(e);
        return *this;
    }
    const Entry* Find(const std::string& name) const {
        for (const Entry& e : entries_) {
            const bool option = e.kind == Kind::kFlag || e.kind == Kind::kNumber || e.kind == Kind::kText;
            if (option && name == e.name) return &e;
        }
        return nullptr;
    }
    const Entry* Positional(std::size_t index) const {
        std::size_t n = 0;
        for (const Entry& e : entries_) {
            if (e.kind == Kind::kRest) return &e;
            if (e.kind != Kind::kArgument && e.kind != Kind::kNumberArgument) continue;
            if (n++ == index) return &e;
        }
        return nullptr;
    }
    static bool Store(const Entry& e, const std::string& value) {
        if (e.kind == Kind::kText || e.kind == Kind::kArgument) {
            *static_cast<std::string*>(e.out) = value;
            return true;
        }
        if (e.kind == Kind::kRest) {
            static_cast<std::vector<std::string>*>(e.out)->push_back(value);
            return true;
        }
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || value[0] < '0' || value[0] > '9' || *end != 0 || errno != 0 || v < 1 || v > INT_MAX) {
            return false;
        }
        *static_cast<int*>(e.out) = static_cast<int>(v);
        return true;
    }

public:
    // A usage error found after Parse (a word missing...): named with the usage on stderr; answers 2.
    int Fail(const std::string& why) const {
        std::fprintf(stderr, "%s: %s\n", program_.c_str(), why.c_str());
        PrintUsage(stderr);
        return 2;
    }

private:
    std::string program_;
    std::string about_;
    std::vector<Entry> entries_;
    std::vector<std::string> notes_;
};

namespace cleanup {

constexpr int kMaxFolders = 8;
// The work folders to remove; a slot is empty when its first byte is 0. Plain arrays: the signal
// handler reads them.
inline char folders[kMaxFolders][PATH_MAX];
// The running command of Spawn (the leader of its own process group), 0 when none.
inline volatile sig_atomic_t child = 0;

// Removes everything below the open folder dir, on its file system only, with async-signal-safe calls.
inline void RemoveBelow(int dir, dev_t device, int depth) {
    if (depth > 256) return;
    alignas(8) char buf[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) return;
        bool removed = false;
        for (long at = 0; at < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(buf + at);
            at += d->d_reclen;
            const char* name = d->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            struct stat st {};
            if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode) && st.st_dev != device) {
                // A file system the run mounted here (a FUSE mount of its image) is let go, never emptied.
                char path[64 + NAME_MAX] = "/proc/self/fd/";
                std::size_t at = std::strlen(path);
                char digits[16];
                int k = 0;
                for (int v = dir; k == 0 || v != 0; v /= 10) digits[k++] = static_cast<char>('0' + v % 10);
                while (k > 0) path[at++] = digits[--k];
                path[at++] = '/';
                std::memcpy(path + at, name, std::strlen(name) + 1);
                if (umount2(path, MNT_DETACH) != 0 || fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                    st.st_dev != device) {
                    continue;
                }
            }
            if (S_ISDIR(st.st_mode)) {
                const int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) {
                    RemoveBelow(sub, device, depth + 1);
                    close(sub);
                }
                removed = unlinkat(dir, name, AT_REMOVEDIR) == 0 || removed;
            } else {
                removed = unlinkat(dir, name, 0) == 0 || removed;
            }
        }
        // Entries removed while reading: read the folder again from its start.
        if (removed) lseek(dir, 0, SEEK_SET);
    }
}

inline void RemoveTree(const char* path) {
    const int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    struct stat st {};
    if (fstat(dir, &st) == 0) RemoveBelow(dir, st.st_dev, 0);
    close(dir);
    rmdir(path);
}

constexpr int kMaxLoops = 4;
// Loop devices the run attached to its files ("/dev/loop7"), detached before the folders go.
inline char loops[kMaxLoops][32];

inline void DetachLoops() {
    for (char* loop : loops) {
        if (loop[0] == 0) continue;
        const int fd = open(loop, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ioctl(fd, LOOP_CLR_FD, 0);
            close(fd);
        }
        loop[0] = 0;
    }
}

inline void RemoveAll() {
    DetachLoops();
    for (char* folder : folders) {
        if (folder[0] != 0) RemoveTree(folder);
        folder[0] = 0;
    }
}

inline void OnSignal(int sig) {
    const pid_t running = child;
    if (running > 0) {
        kill(-running, SIGKILL);
        waitpid(running, nullptr, 0);
    }
    static const char kSaid[] = "interrupted: removing the work files\n";
    if (write(STDERR_FILENO, kSaid, sizeof kSaid - 1) < 0) {
        // nothing more to say
    }
    RemoveAll();
    signal(sig, SIG_DFL);
    raise(sig);
}

inline void Install() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    std::atexit(RemoveAll);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigfillset(&sa.sa_mask);  // one cleanup at a time
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

}  // namespace cleanup

// A loop device the run attached to one of its work files: detached when the work folder goes (at
// the end, on exit, on a signal), before the file is removed.
inline bool DetachAtCleanup(const std::string& loop) {
    for (char* slot : cleanup::loops) {
        if (slot[0] != 0 || loop.size() >= sizeof cleanup::loops[0]) continue;
        std::memcpy(slot, loop.c_str(), loop.size() + 1);
        return true;
    }
    return false;
}

// A fresh folder parent/tag.XXXXXX for one run's files, removed with them at the end (see above).
class WorkDir {
public:
    WorkDir(const std::string& parent, const std::string& tag) {
        std::string pattern = parent + "/" + tag + ".XXXXXX";
        if (pattern.size() >= PATH_MAX) {
            std::fprintf(stderr, "%s: the work folder's path is too long\n", tag.c_str());
            return;
        }
        cleanup::Install();
        for (int i = 0; i < cleanup::kMaxFolders && slot_ < 0; ++i) {
            if (cleanup::folders[i][0] == 0) slot_ = i;
        }
        if (slot_ < 0 || mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "%s: cannot make a work folder in %s: %s\n", tag.c_str(), parent.c_str(),
                         slot_ < 0 ? "too many work folders" : std::strerror(errno));
            slot_ = -1;
            return;
        }
        path_ = pattern;
        std::memcpy(cleanup::folders[slot_], path_.c_str(), path_.size() + 1);
    }
    ~WorkDir() {
        if (slot_ < 0) return;
        cleanup::DetachLoops();
        cleanup::RemoveTree(cleanup::folders[slot_]);
        cleanup::folders[slot_][0] = 0;
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    bool Ok() const { return !path_.empty(); }
    const std::string& Path() const { return path_; }
    // A path inside the folder.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    int slot_ = -1;
};

}  // namespace benchkit
