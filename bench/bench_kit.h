// What the benchmark programs share: their command line and work folder (bench_cli.h), starting
// programs (an argument vector, never a shell, for everything timed) and timing them against each
// other in turns.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench_cli.h"

extern char** environ;

namespace benchkit {

// One program run: its argument vector (args[0] searched on the path) and where its standard
// output goes (a file made or emptied for it; /dev/null by default). Standard error is thrown away.
struct Command {
    Command(std::vector<std::string> a = {}, std::string o = "/dev/null") : args(std::move(a)), out(std::move(o)) {}
    std::vector<std::string> args;
    std::string out;
    int status = 0;  // the exit status of a run that did its work (a refusal of bad input: not 0)
};

// Runs the command and waits for it: its exit status, -1 when it could not start or died of a signal;
// its resource use (largest resident size...) when asked. The command runs in a process group of its
// own, with its standard input from /dev/null, so that an interrupted benchmark stops it and all it
// started before removing its work files (bench_cli.h).
inline int Spawn(const Command& c, rusage* usage = nullptr) {
    if (c.args.empty()) return -1;
    cleanup::Install();  // an interrupt stops the command even where there is no work folder
    std::vector<char*> argv;
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    // The interrupt handler must know of the command as soon as it runs.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &before);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    if (rc == 0) cleanup::child = pid;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    rusage own{};
    pid_t waited = -1;
    do {
        waited = wait4(pid, &status, 0, usage != nullptr ? usage : &own);
    } while (waited < 0 && errno == EINTR);
    cleanup::child = 0;
    if (waited != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A shell line as a command: for a peer that is a pipeline or reads its standard input.
inline Command ShellCommand(const std::string& line) { return Command({"/bin/sh", "-c", line}); }

// An argument vector as a shell line, each word quoted: for checks that run a timed command again.
inline std::string ShellLine(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) {
        line += line.empty() ? "'" : " '";
        for (char c : a) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += "'";
    }
    return line;
}

// Untimed preparation and checks written as a shell line (making images and trees, comparing
// outputs, emptying the cache's way): its exit status.
inline int Shell(const std::string& line) { return Spawn(ShellCommand(line)); }

// Whether every program is on the path.
inline bool HavePrograms(const std::vector<std::string>& names) {
    std::string line = "true";
    for (const std::string& n : names) line += " && command -v '" + n + "' >/dev/null";
    return Shell(line) == 0;
}

inline double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// One timed run: seconds (-1 when it failed), the CPU seconds it used (user and system), and the
// largest resident size in KiB.
struct Sample {
    double seconds = -1;
    double cpuSeconds = 0;
    long maxRssKiB = 0;
};

inline Sample TimeCommand(const Command& c) {
    Sample s;
    rusage usage{};
    const auto t = std::chrono::steady_clock::now();
    if (Spawn(c, &usage) != c.status) return s;
    s.seconds = Seconds(t);
    s.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    s.maxRssKiB = usage.ru_maxrss;
    return s;
}

// Commands timed against each other the same way: whole processes, in turns, the first one
// changing each round; `before` (a fresh image...) is a shell line run untimed before each run.
// The first contender is ours; a limit (dd or cat of the same bytes) may be one of them.
// `check` is a shell line run untimed right after the contender's last timed run (the peer's
// checker or reader on what it wrote, a cmp of the bytes read...): a contender whose check fails
// prints FAILED, never a figure.
struct Contender {
    Contender(std::string n, Command c, std::string b = "", bool isLimit = false, std::string chk = "")
        : name(std::move(n)), cmd(std::move(c)), before(std::move(b)), check(std::move(chk)), limit(isLimit) {}
    std::string name;
    Command cmd;
    std::string before;
    std::string check;
    bool limit = false;
    bool checkFailed = false;
    std::vector<double> times;
    std::vector<double> cpuTimes;  // CPU seconds of the same runs
    long maxRssKiB = 0;
    int failed = 0;

    // The median of the runs that succeeded; -1 when none did or the check failed.
    double Result() const;
};

inline void RunInTurns(std::vector<Contender>& set, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < set.size(); ++k) {
            Contender& c = set[(k + std::size_t(round)) % set.size()];
            if (!c.before.empty() && Shell(c.before) != 0) {
                ++c.failed;
                continue;
            }
            const Sample s = TimeCommand(c.cmd);
            if (s.seconds < 0) {
                ++c.failed;
            } else {
                c.times.push_back(s.seconds);
                c.cpuTimes.push_back(s.cpuSeconds);
                c.maxRssKiB = std::max(c.maxRssKiB, s.maxRssKiB);
            }
            // Untimed, on what this run left, before another contender's `before` replaces it.
            if (round == rounds - 1 && !c.check.empty() && Shell(c.check) != 0) c.checkFailed = true;
        }
    }
}

// The median of the runs that succeeded; -1 when none did.
inline double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

inline double Contender::Result() const { return checkFailed ? -1 : Median(times); }

// One line a contender: median seconds, the median CPU seconds beside them, failed runs, and for the
// others ours against them (their time / ours: above 1, we are faster); for a limit, limit / ours
// (1 = we reach it).
inline void PrintTurns(const char* title, const std::vector<Contender>& set) {
    const double ours = set.empty() ? -1 : set[0].Result();
    std::printf("%s (median of the runs that succeeded: wall seconds, CPU seconds)\n", title);
    for (const Contender& c : set) {
        const double m = c.Result();
        std::printf("  %-36s", c.name.c_str());
        if (c.checkFailed) {
            std::printf(" %10s  (its result failed the check: %s)", "FAILED", c.check.c_str());
        } else if (m < 0) {
            std::printf(" %10s", "FAILED");
        } else {
            std::printf(" %10.3f  cpu %.3f", m, Median(c.cpuTimes));
        }
        if (&c != &set[0] && m > 0 && ours > 0) std::printf("  %s %.2f", c.limit ? "limit/ours" : "ours faster by", m / ours);
        if (c.failed != 0) std::printf("  (%d of %zu runs failed)", c.failed, c.times.size() + std::size_t(c.failed));
        std::printf("\n");
    }
    std::fflush(stdout);
}

// This program's folder, where vexltool is built beside it; empty when unknown.
inline std::string SelfPath();
inline std::string ProgramFolder() {
    const std::string self = SelfPath();
    return self.substr(0, self.rfind('/') + 1);
}

// This program's own path, for benchmarks that time themselves started again as a child.
inline std::string SelfPath() {
    std::string self(4096, '\0');
    const ssize_t len = readlink("/proc/self/exe", self.data(), self.size() - 1);
    self.resize(len > 0 ? std::size_t(len) : 0);
    return self;
}

}  // namespace benchkit
