// The benchmark programs at the command line: --help and -h print the usage and start no work, an
// argument a program does not take is a usage error naming it, and an interrupted run removes its work
// folder. Each line runs with a scratch folder of its own as $TMPDIR, which must stay empty.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vexlkit/TempDir.h"
#include "vexlkit/Tools.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Line {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> words;  // each must stand in stdout or stderr
};

void PrintTo(const Line& l, std::ostream* os) {
    *os << l.program;
    for (const std::string& a : l.args) *os << ' ' << a;
}

// Every program of bench/, as the build lists them.
std::vector<std::string> Programs() {
    std::vector<std::string> programs;
    const std::string all = KIT_BENCH_PROGRAMS;
    for (std::size_t at = 0; at <= all.size();) {
        const std::size_t comma = std::min(all.find(',', at), all.size());
        if (comma > at) programs.push_back(all.substr(at, comma - at));
        at = comma + 1;
    }
    return programs;
}

std::vector<Line> Lines() {
    std::vector<Line> lines;
    static const std::vector<std::string> programs = Programs();
    for (const std::string& p : programs) {
        lines.push_back({p.c_str(), {"--help"}, 0, {"usage: " + p, "-h, --help"}});
        lines.push_back({p.c_str(), {"-h"}, 0, {"usage: " + p}});
        lines.push_back({p.c_str(), {"--frobnicate"}, 2, {p + ": unknown option --frobnicate", "usage: "}});
    }
    const std::vector<Line> more = {
        {"bitrange_bench", {"lots"}, 2, {"MEGACLUSTERS is a whole number from 1 up, not \"lots\""}},
        {"bitrange_bench", {"0"}, 2, {"MEGACLUSTERS is a whole number from 1 up"}},
        {"bitrange_bench", {"5000"}, 2, {"MEGACLUSTERS is at most 4095"}},
        {"partitions_bench", {"--runs"}, 2, {"--runs needs a value"}},
        {"partitions_bench", {"--runs=x"}, 2, {"--runs takes a whole number from 1 up, not \"x\""}},
        {"partitions_bench", {"--quick=1"}, 2, {"--quick takes no value"}},
        {"partitions_bench", {"extra"}, 2, {"unexpected argument \"extra\""}},
        {"bench_reg_read", {"/nonexistent/hive"}, 2, {"/nonexistent/hive: no such file"}},
        {"bench_hfs", {"a", "b"}, 2, {"unexpected argument \"b\""}},
        {"bench_flash_stick", {"only.iso"}, 2, {"SOURCE.iso and STICK.img are both needed"}},
        {"iso_build", {"/nonexistent/tree"}, 2, {"/nonexistent/tree: no such folder"}},
        {"bench_scripts", {"--runs", "0"}, 2, {"--runs takes a whole number from 1 up"}},
        {"bench_extent_read", {"only.img"}, 2, {"IMAGE and EXTENTS are both needed"}},
        {"bench_extent_read", {"/nonexistent/img", "/nonexistent/list"}, 1, {"/nonexistent/list: No such file"}},
    };
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

class BenchLines : public ::testing::TestWithParam<Line> {};

TEST_P(BenchLines, ExitStatusAndWords) {
    const Line& line = GetParam();
    const std::string program = vexlkit::BuiltProgram(line.program);
    if (program.empty()) GTEST_SKIP() << line.program << " is not part of this build";
    vexlkit::TempDir scratch("bench-lines");
    ASSERT_TRUE(scratch.Ok());
    std::vector<std::string> args{"20", program};  // under timeout: a line that starts work fails
    args.insert(args.end(), line.args.begin(), line.args.end());
    vexlkit::RunOptions o;
    o.env = {"TMPDIR=" + scratch.Path()};
    o.workDir = scratch.Path();
    args.insert(args.begin(), "timeout");
    const vexlkit::RunResult r = vexlkit::Run(args, o);
    EXPECT_EQ(r.code, line.status) << r.out << r.err;
    for (const std::string& w : line.words) {
        EXPECT_NE((r.out + r.err).find(w), std::string::npos) << "missing \"" << w << "\" in\n" << r.out << r.err;
    }
    EXPECT_TRUE(fs::is_empty(scratch.Path())) << "work files left in " << scratch.Path();
}

INSTANTIATE_TEST_SUITE_P(Programs, BenchLines, ::testing::ValuesIn(Lines()),
                         [](const ::testing::TestParamInfo<Line>& info) {
                             std::string name = std::to_string(info.index) + "_" + info.param.program;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// A run ended by SIGTERM, SIGINT or SIGHUP while its command works in the work folder: the command is
// stopped, the folder removed, and the program ends by that signal.
class BenchInterrupted : public ::testing::TestWithParam<int> {};

TEST_P(BenchInterrupted, RemovesItsWorkFolder) {
    const std::string program = vexlkit::BuiltProgram("partitions_bench");
    if (program.empty()) GTEST_SKIP() << "partitions_bench is not part of this build";
    if (!vexlkit::MissingPrograms({"sfdisk", "dd"}).empty()) GTEST_SKIP() << vexlkit::MissingPrograms({"sfdisk", "dd"});
    vexlkit::TempDir scratch("bench-interrupted"), said("bench-interrupted-output");
    ASSERT_TRUE(scratch.Ok() && said.Ok());
    // A small disk: the clean-up is what is tested, and three of these run at once.
    const std::vector<std::string> line{program, "--mib", "16", "--runs", "200", "--dir", scratch.Path()};
    const std::string output = said / "output.txt";
    std::vector<char*> argv;
    for (const std::string& a : line) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Until the timed runs have started: the disk template is in the work folder.
    bool working = false;
    for (int i = 0; i < 600 && !working; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const auto& e : fs::directory_iterator(scratch.Path()))
            working = working || fs::exists(e.path() / "copy.kwi");
    }
    EXPECT_TRUE(working) << "the benchmark never started its timed runs; it printed:\n" << vexlkit::Slurp(output);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, GetParam());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << status << "\n" << vexlkit::Slurp(output);
    EXPECT_TRUE(fs::is_empty(scratch.Path())) << "work files left in " << scratch.Path();
}

INSTANTIATE_TEST_SUITE_P(Signals, BenchInterrupted, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
