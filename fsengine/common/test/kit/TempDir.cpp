/*
 * Creates a uniquely named folder and removes it with its contents on destruction. If creation
 * fails, path_ stays empty, Image returns "" and the destructor has nothing to remove.
 */
#include "vexlkit/TempDir.h"

#include <filesystem>

#include "vexlkit/Tools.h"

namespace vexlkit {

TempDir::TempDir(const std::string& tag) {
    std::string tmpl = TempBase() + "/" + tag + "-XXXXXX";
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
    return MakeSparseFile(p, bytes) ? p : std::string();
}

}  // namespace vexlkit
