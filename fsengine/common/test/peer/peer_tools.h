// Running the outside tools that judge the engine core: found on PATH (and the sbin folders), run
// without a shell, output captured in a file.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace peer {

inline std::string SearchPath() {
    const char* path = std::getenv("PATH");
    return std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
}

inline bool Have(const std::string& program) {
    const std::string p = SearchPath();
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = p.find(':', start);
        const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// Runs args[0] with its arguments; stdout goes to outPath (discarded when empty), stderr is
// discarded. Answers the exit status, or -1 when the program could not run.
inline int Run(const std::vector<std::string>& args, const std::string& outPath = "") {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const std::string path = "PATH=" + SearchPath();
    std::vector<char*> env{const_cast<char*>(path.c_str()), const_cast<char*>("LC_ALL=C"), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<unsigned char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A scratch folder removed with its files at the end of the scope.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vexl_peer_XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        for (const auto& f : files_) unlink(f.c_str());
        if (!path_.empty()) rmdir(path_.c_str());
    }
    bool ok() const { return !path_.empty(); }
    // A file name inside the folder (removed at the end).
    std::string File(const std::string& name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }
    // Makes an empty (sparse) file of the given size.
    std::string Image(const std::string& name, std::uint64_t bytes) {
        const std::string p = File(name);
        std::ofstream(p, std::ios::binary | std::ios::trunc).close();
        if (truncate(p.c_str(), static_cast<off_t>(bytes)) != 0) return std::string();
        return p;
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

}  // namespace peer
