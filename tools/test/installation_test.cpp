// The installation holds every program a user runs, and each runs from there on its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexlkit/TempDir.h"
#include "vexlkit/Tools.h"

namespace {

struct Installed {
    const char* program;  // below the installation
    std::vector<std::string> args;
    const char* words;  // on its standard output
};

TEST(Installation, HoldsEveryProgram) {
    vexlkit::TempDir prefix("kit-install");
    ASSERT_TRUE(prefix.Ok());
    const vexlkit::RunResult install = vexlkit::Run({KIT_CMAKE, "--install", KIT_BUILD_DIR, "--prefix", prefix.Path()});
    ASSERT_EQ(install.code, 0) << install.out << install.err;
    const Installed programs[] = {
        {"KV/program/scripts",
         {"--multiple", "-o", "none", "--input", "PRINT \"from the installation\""},
         "from the installation"},
        {"KV/program/scripts", {"--help"}, "Usage: scripts [parameters]"},
        {"KV/program/vexltool", {"--help"}, "usage: vexltool"},
    };
    for (const Installed& p : programs) {
        SCOPED_TRACE(p.program);
        const std::string path = prefix / p.program;
        const std::string name = path.substr(path.rfind('/') + 1);
        if (vexlkit::BuiltProgram(name).empty()) continue;  // not part of this build
        std::vector<std::string> line{path};
        line.insert(line.end(), p.args.begin(), p.args.end());
        // Run from elsewhere, without the build tree's folder on any path.
        vexlkit::RunOptions o;
        o.workDir = prefix.Path();
        o.env = {"KIT_BIN_DIR=", "QUORL_CONFIG="};
        const vexlkit::RunResult r = vexlkit::Run(line, o);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(p.words), std::string::npos) << r.out;
    }
    for (const char* program : {"LaunchKV", "KV/zant/zant"}) {
        const std::string path = prefix / program;
        if (!vexlkit::BuiltProgram(path.substr(path.rfind('/') + 1)).empty()) {
            EXPECT_EQ(vexlkit::Run({"test", "-x", path}).code, 0) << program;
        }
    }
}

}  // namespace
