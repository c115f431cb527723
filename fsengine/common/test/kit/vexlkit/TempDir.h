// vexlkit: a scratch folder for one test, removed with everything below it at the end of the scope.
//   vexlkit::TempDir tmp("fatpeer");
//   ASSERT_TRUE(tmp.Ok());
//   std::string image = tmp.Image("disk.img", 64 << 20);   // a sparse file of that size
//   RunProgram({"mkfs.fat", image});  ... tmp / "tree/a.txt"
#pragma once

#include <cstdint>
#include <string>

namespace vexlkit {

class TempDir {
public:
    // Made under $TMPDIR (or /tmp) as "<tag>-XXXXXX".
    explicit TempDir(const std::string& tag = "vexl");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool Ok() const noexcept { return !path_.empty(); }
    const std::string& Path() const noexcept { return path_; }
    // A path inside the folder (nothing is made).
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Makes a sparse file of the given size inside the folder; "" when it could not.
    std::string Image(const std::string& name, std::uint64_t bytes) const;

private:
    std::string path_;
};

}  // namespace vexlkit
