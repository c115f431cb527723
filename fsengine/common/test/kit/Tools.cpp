#include "vexlkit/Tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "vexl/Volume.h"

extern char** environ;

namespace vexlkit {

int RunProgram(const std::vector<std::string>& args, const std::string& out) {
    if (args.empty()) return -1;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // the caller's environment, in UTC, with the system directories (mke2fs and friends) on the path
    std::vector<std::string> env = {"TZ=UTC"};
    std::string path = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "TZ=", 3) == 0) continue;
        if (std::strncmp(*e, "PATH=", 5) == 0) {
            path = std::string(*e) + ":/sbin:/usr/sbin";
            continue;
        }
        env.emplace_back(*e);
    }
    env.push_back(path);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void CollectFiles(VexlVolume& shell, const std::string& dir, int depth, int* budget, std::vector<std::string>* files) {
    if (depth > 16 || *budget <= 0) return;
    VexlHandle f = 0;
    if (shell.FindFirst(&f, VEXL_NAME_8BIT, dir.c_str(), VEXL_NAME_8BIT, "*") != VEXL_SUCCESS) return;
    FsEntryInfo info;
    std::vector<std::string> subdirs;
    while (--*budget > 0 && shell.FindNext(f, &info) == VEXL_SUCCESS) {
        if (info.longNameType != VEXL_NAME_8BIT) continue;
        std::string name(info.longName.narrow, info.longNameLength < 513 ? info.longNameLength : 513);
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos)
            continue;
        std::string path = (dir == "/" ? "" : dir) + "/" + name;
        ((info.attributes & VEXL_ATTR_DIRECTORY) != 0 ? subdirs : *files).push_back(path);
    }
    shell.FindClose(&f);
    for (const auto& s : subdirs) CollectFiles(shell, s, depth + 1, budget, files);
}

void ReadFiles(VexlVolume& shell, const std::vector<std::string>& files) {
    std::vector<char> buf(70000);
    for (const auto& p : files) {
        VexlHandle h = 0;
        if (shell.OpenFile(&h, VEXL_NAME_8BIT, p.c_str(), 0) != VEXL_SUCCESS) continue;
        std::uint32_t n = 0;
        for (int k = 0; k < 4 && shell.ReadFile(&n, buf.data(), std::uint32_t(buf.size()), h) == VEXL_SUCCESS && n; ++k) {
        }
        shell.CloseFile(h);
    }
}

}  // namespace vexlkit
