// The $UpCase table that mkntfs writes, read back with ntfscat, against the engine's tables.
//
// mkntfs writes the table of Windows 7 and later, which has every mapping of the Vista table except
// five and adds the mappings of characters that Unicode 5.1 brought; the engine keeps the Vista and
// NT tables that the formatter's two boot-code variants go with. The test pins that difference unit
// by unit, so a change to any other entry of our table shows.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "vexl/Names.h"

extern char** environ;

namespace {

bool Which(const char* prog) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    p += ":/usr/sbin:/sbin";
    std::size_t start = 0;
    while (start <= p.size()) {
        const std::size_t end = p.find(':', start);
        const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Runs argv without a shell, stdout to outPath (or /dev/null); answers the exit status.
int RunProgram(const std::vector<std::string>& args, const std::string& outPath) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "") + ":/usr/sbin:/sbin";
    std::vector<char*> env{const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Units where the Windows 7 table of mkntfs and the Vista table differ.
std::set<std::uint32_t> Windows7Differences() {
    std::set<std::uint32_t> s = {0x023A, 0x023E, 0x0250, 0x0251, 0x0271, 0x0371, 0x0373, 0x0377, 0x03C2,
                                 0x03D7, 0x1D79, 0x1EFB, 0x1EFD, 0x1EFF, 0x1FC3, 0x1FCC, 0x1FF3, 0x1FFC,
                                 0x2C65, 0x2C66, 0x2C73, 0xA77A, 0xA77C, 0xA78C};
    auto odd = [&](std::uint32_t a, std::uint32_t b) {
        for (std::uint32_t u = a; u <= b; u += 2) s.insert(u);
    };
    odd(0x0515, 0x0523);
    odd(0xA641, 0xA65F);
    odd(0xA663, 0xA66D);
    odd(0xA681, 0xA697);
    odd(0xA723, 0xA72F);
    odd(0xA733, 0xA76F);
    odd(0xA77F, 0xA787);
    return s;
}

TEST(UpcasePeer, MkntfsTableDiffersFromOursOnlyByWindows7Additions) {
    if (!Which("mkntfs") || !Which("ntfscat")) GTEST_SKIP() << "mkntfs or ntfscat missing";
    char dir[] = "/tmp/vexl_upcase_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string img = std::string(dir) + "/ntfs.img";
    const std::string out = std::string(dir) + "/upcase.bin";
    {
        std::ofstream f(img, std::ios::binary);
        f.seekp(8 * 1024 * 1024 - 1);
        f.put('\0');
    }
    ASSERT_EQ(RunProgram({"mkntfs", "-F", "-q", "-f", "-T", img}, ""), 0);
    ASSERT_EQ(RunProgram({"ntfscat", img, "$UpCase"}, out), 0);
    std::ifstream in(out, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(img.c_str());
    std::remove(out.c_str());
    rmdir(dir);
    ASSERT_EQ(bytes.size(), 0x20000u);

    std::vector<char16_t> vista(0x10000);
    ASSERT_EQ(BuildUpcaseTable(VEXL_UPCASE_VISTA, vista.data()), 0x20000u);
    const auto known = Windows7Differences();
    std::set<std::uint32_t> differ;
    for (std::uint32_t u = 0; u < 0x10000; ++u) {
        const std::uint32_t theirs = bytes[2 * u] | bytes[2 * u + 1] << 8;
        if (theirs != vista[u]) differ.insert(u);
    }
    EXPECT_EQ(differ, known);
}

}  // namespace
