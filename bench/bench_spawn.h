// Starting a measured program: an argument vector (never a shell), its output thrown away.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace benchkit {

// Runs args[0] (searched on the path) with its arguments and waits for it: its exit status, -1 when
// it could not start or died of a signal; its resource use (largest resident size...) when asked.
inline int SpawnQuiet(const std::vector<std::string>& args, rusage* usage = nullptr) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    rusage own{};
    wait4(pid, &status, 0, usage != nullptr ? usage : &own);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace benchkit
