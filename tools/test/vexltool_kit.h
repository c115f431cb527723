// Shared kit of the vexltool tests: a scratch folder per test, and programs (vexltool itself or the
// peers) run with an argument vector, never through a shell, their output captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vexlkit/TempDir.h"
#include "vexlkit/Tools.h"

namespace vexltooltest {

using Result = vexlkit::RunResult;
using vexlkit::Slurp;

class ToolTest : public ::testing::Test {
protected:
    // `scratch` names the test's folder.
    explicit ToolTest(std::string scratch) : scratch_(std::move(scratch)) {}

    void SetUp() override {
        tool = vexlkit::BuiltProgram("vexltool");
        if (tool.empty()) GTEST_SKIP() << "vexltool is not part of this build";
        tmp_ = std::make_unique<vexlkit::TempDir>(scratch_);
        ASSERT_TRUE(tmp_->Ok());
        dir = tmp_->Path();
    }
    // Runs a program (found on the path unless the name holds a slash), capturing its output.
    Result Exec(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        return vexlkit::Run(all);
    }
    Result Tool(const std::vector<std::string>& args) { return Exec(tool, args); }

    std::string dir;
    std::string tool;

private:
    std::string scratch_;
    std::unique_ptr<vexlkit::TempDir> tmp_;
};

}  // namespace vexltooltest
