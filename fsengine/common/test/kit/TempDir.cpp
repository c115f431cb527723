#include "vexlkit/TempDir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vexlkit {

TempDir::TempDir(const std::string& tag) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/" + tag + "-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Image(const std::string& name, std::uint64_t bytes) const {
    if (path_.empty()) return {};
    const std::string p = *this / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc).close();
    if (truncate(p.c_str(), static_cast<off_t>(bytes)) != 0) return {};
    return p;
}

}  // namespace vexlkit
