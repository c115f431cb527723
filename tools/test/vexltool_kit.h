// Shared kit of the vexltool tests: a scratch folder per test, and programs (vexltool itself or the
// peers) run with an argument vector, never through a shell, their output captured.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vexltooltest {

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

inline std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class ToolTest : public ::testing::Test {
protected:
    // `scratch` names the test's folder under /tmp.
    explicit ToolTest(std::string scratch) : scratch_(std::move(scratch)) {}

    void SetUp() override {
        const char* bin = std::getenv("KIT_BIN_DIR");
        if (bin == nullptr) GTEST_SKIP() << "KIT_BIN_DIR not set";
        tool = std::string(bin) + "/vexltool";
        std::string tmpl = "/tmp/" + scratch_ + "-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    // Runs a program (found on PATH unless the name holds a slash), capturing its output.
    Result Exec(const std::string& program, const std::vector<std::string>& args) {
        Result r;
        std::string out = dir + "/out";
        std::string err = dir + "/err";
        pid_t pid = fork();
        if (pid == 0) {
            if (freopen(out.c_str(), "w", stdout) == nullptr || freopen(err.c_str(), "w", stderr) == nullptr) _exit(126);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(program.c_str(), argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadAll(out);
        r.err = ReadAll(err);
        return r;
    }
    Result Tool(const std::vector<std::string>& args) { return Exec(tool, args); }

    std::string dir;
    std::string tool;

private:
    std::string scratch_;
};

}  // namespace vexltooltest
