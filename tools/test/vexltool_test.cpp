// vexltool's command line: usage errors, failures reported by status name, images left untouched.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class VexlTool : public ::testing::Test {
protected:
    std::string dir;
    std::string tool;

    void SetUp() override {
        const char* bin = std::getenv("KIT_BIN_DIR");
        if (bin == nullptr) GTEST_SKIP() << "KIT_BIN_DIR not set";
        tool = std::string(bin) + "/vexltool";
        char tmpl[] = "/tmp/vexltool-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    Result Run(const std::vector<std::string>& args) {
        Result r;
        std::string out = dir + "/out";
        std::string err = dir + "/err";
        pid_t pid = fork();
        if (pid == 0) {
            FILE* o = freopen(out.c_str(), "w", stdout);
            FILE* e = freopen(err.c_str(), "w", stderr);
            (void)o;
            (void)e;
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(tool.c_str()));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(tool.c_str(), argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadAll(out);
        r.err = ReadAll(err);
        return r;
    }
    std::string MakeImage(const std::string& name, std::size_t bytes, char fill = 0) {
        std::string path = dir + "/" + name;
        std::ofstream f(path, std::ios::binary);
        std::string block(4096, fill);
        for (std::size_t done = 0; done < bytes; done += block.size()) f.write(block.data(), block.size());
        return path;
    }
};

TEST_F(VexlTool, UsageErrorsExitWithTwo) {
    std::string img = MakeImage("blank.img", 1 << 20);
    const std::vector<std::vector<std::string>> cases = {
        {},
        {img},
        {img, "frobnicate"},
        {"--offset", "x", img, "info"},
        {"--sector-size", "0", img, "info"},
        {"--type", "0", img, "info"},
        {"--bogus", img, "info"},
        {img, "info", "extra"},
        {img, "cat"},
        {img, "put", "only-one"},
        {img, "mv", "a"},
        {img, "ls", "/a", "/b"},
        {img, "format"},
        {img, "format", "zfs"},
        {img, "format", "fat32", "--cluster", "lots"},
        {img, "format", "fat32", "--label"},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        Result r = Run(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
    EXPECT_EQ(ReadAll(img), std::string(1 << 20, '\0'));
}

TEST_F(VexlTool, FailuresNameTheStatus) {
    std::string img = MakeImage("blank.img", 1 << 20, 'Z');
    Result r = Run({img, "info"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("no file system recognised: VEXL_ERR_UNRECOGNIZED_FS (0xA0000106)"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());

    r = Run({dir + "/missing.img", "ls"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("VEXL_ERR_NOT_FOUND"), std::string::npos);

    r = Run({"--offset", "2097152", img, "info"});  // window outside the file
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("VEXL_ERR_INVALID_PARAMETER"), std::string::npos);

    r = Run({"/dev/null", "info"});  // never a device node
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("VEXL_ERR_BAD_DEVICE"), std::string::npos);

    // FAT12 cannot be formatted; a read-only run formats nothing.
    r = Run({img, "format", "fat12"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("VEXL_ERR_INVALID_PARAMETER"), std::string::npos);
    r = Run({"--read-only", img, "format", "fat32"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("VEXL_ERR_READ_ONLY"), std::string::npos);
    EXPECT_EQ(ReadAll(img), std::string(1 << 20, 'Z'));
}

}  // namespace
