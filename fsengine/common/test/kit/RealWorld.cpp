#include "vexlkit/RealWorld.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vexlkit {

namespace fs = std::filesystem;

namespace {

std::string FindAbove(fs::path start, const std::string& format) {
    std::error_code ec;
    for (fs::path p = start; !p.empty(); p = p.parent_path()) {
        const fs::path candidate = p / "shared" / "realworld" / format;
        if (fs::is_directory(candidate, ec)) return candidate.string();
        if (p == p.parent_path()) break;
    }
    return {};
}

}  // namespace

std::string RealWorldDir(const std::string& format) {
    std::error_code ec;
    if (const char* root = std::getenv("VEXLKIT_REALWORLD"); root != nullptr && *root != '\0') {
        const fs::path candidate = fs::path(root) / format;
        return fs::is_directory(candidate, ec) ? candidate.string() : std::string();
    }
    std::string found = FindAbove(fs::current_path(ec), format);
    if (found.empty()) found = FindAbove(fs::read_symlink("/proc/self/exe", ec).parent_path(), format);
    return found;
}

std::vector<std::string> RealWorldFiles(const std::string& format) {
    std::vector<std::string> files;
    const std::string dir = RealWorldDir(format);
    if (dir.empty()) return files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.is_regular_file(ec)) files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace vexlkit
