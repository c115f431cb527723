// Directories that the ntfs-3g FUSE mount filled (deep tree, a directory of 20,000 names, Unicode,
// case variants, DOS twins, hard links, named streams), listed and read through vexltool and the
// volume shell, judged by ntfsls, sleuthkit's fls and ntfscat.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "index_checker.h"
#include "shell_kit.h"
#include "vexlkit/Expect.h"

namespace {

using ntfskit::Out;

std::string Tool() { return vexlkit::BuiltProgram("vexltool"); }

// The fixture is made once per build tree and shared by the test processes (made under a lock).
std::string Fixture() {
    const char* src = std::getenv("KIT_SOURCE_DIR");
    const char* bin = std::getenv("KIT_BIN_DIR");
    if (src == nullptr || bin == nullptr) return "";
    const std::string dir = std::string(bin) + "/../test-fixtures";
    const std::string img = dir + "/ntfs-dirs.img";
    const std::string script = std::string(src) + "/fsengine/ntfs2/test/make_dir_fixture.sh";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const int lock = open((img + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return "";
    flock(lock, LOCK_EX);
    auto made = [&] { return std::filesystem::exists(img, ec) && std::filesystem::file_size(img, ec) > 0; };
    if (!made() || std::filesystem::last_write_time(script, ec) > std::filesystem::last_write_time(img, ec)) {
        if (vexlkit::RunProgram({"bash", script, img + ".tmp", "20000"}) == 0) std::filesystem::rename(img + ".tmp", img, ec);
    }
    const bool ok = made();
    close(lock);  // lets the lock go
    return ok ? img : "";
}

struct Entry {
    char kind;
    std::uint64_t size;
};

// "d SIZE PATH" lines of vexltool ls -R.
std::map<std::string, Entry> OurListing(const std::string& img) {
    std::map<std::string, Entry> m;
    std::istringstream in(Out({Tool(), "--read-only", img, "ls", "-R", "/"}));
    std::string line;
    while (std::getline(in, line)) {
        const auto a = line.find(' '), b = line.find(' ', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        m[line.substr(b + 1)] = Entry{line[0], std::stoull(line.substr(a + 1, b - a - 1))};
    }
    return m;
}

// ntfsls -R -l: "/dir:" headers, then "SIZE Mon DD HH:MM YYYY NAME".
std::map<std::string, std::uint64_t> NtfslsListing(const std::string& img) {
    std::map<std::string, std::uint64_t> m;
    std::istringstream in(Out({"ntfsls", "-R", "-l", img}));
    static const std::regex row(R"(^\s*(\d+) \w{3} [ \d]\d \d\d:\d\d \d{4} (.*)$)");
    std::string line, dir = "/";
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '/' && line.back() == ':') {
            dir = line.substr(0, line.size() - 1);
            if (dir.back() != '/') dir += '/';
            continue;
        }
        std::smatch s;
        if (!std::regex_match(line, s, row)) continue;
        const std::string name = s[2];
        if (name == "." || name == "..") continue;
        m[dir + name] = std::stoull(s[1]);
    }
    return m;
}

// fls -r -p: "r/r 64-128-2:\tpath"; system files, streams and the orphan folder are left out.
std::map<std::string, char> FlsListing(const std::string& img) {
    std::map<std::string, char> m;
    std::istringstream in(Out({"fls", "-r", "-p", img}));
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos || line.size() < 3) continue;
        const std::string path = line.substr(tab + 1);
        if (path.empty() || path[0] == '$' || path.find(':') != std::string::npos) continue;
        if (line.find("(deleted)") != std::string::npos) continue;
        m["/" + path] = line[0] == 'd' ? 'd' : 'f';
    }
    return m;
}

class PeerDirRead : public ::testing::Test {
protected:
    void SetUp() override {
        if (Tool().empty()) GTEST_SKIP() << "vexltool is not part of this build";
        VEXLKIT_SKIP_WITHOUT("mkntfs", "ntfs-3g", "ntfsls", "ntfscat", "fls", "icat");
        img_ = Fixture();
        if (img_.empty()) GTEST_SKIP() << "the FUSE fixture could not be made here";
    }
    std::string img_;
};

TEST_F(PeerDirRead, ListingMatchesNtfslsAndFls) {
    const auto ours = OurListing(img_);
    const auto theirs = NtfslsListing(img_);
    const auto fls = FlsListing(img_);
    ASSERT_GT(ours.size(), 20000u);
    EXPECT_EQ(ours.size(), theirs.size());
    EXPECT_EQ(ours.size(), fls.size());
    std::size_t shown = 0;
    for (const auto& [path, e] : ours) {
        auto t = theirs.find(path);
        auto f = fls.find(path);
        if (t == theirs.end() || f == fls.end() || (e.kind == 'f' && t->second != e.size) || f->second != e.kind) {
            if (++shown < 20) ADD_FAILURE() << "differs: " << path << " " << e.kind << " " << e.size;
        }
    }
    for (const auto& [path, size] : theirs)
        if (ours.count(path) == 0 && ++shown < 40) ADD_FAILURE() << "missing: " << path;
    // one entry per file: the DOS twins and both case variants
    EXPECT_EQ(ours.count("/dos/Program Files"), 1u);
    EXPECT_EQ(ours.count("/dos/PROGRA~1"), 0u);
    for (const char* p : {"/case/readme", "/case/README", "/case/ReadMe", "/case/b", "/case/B"})
        EXPECT_EQ(ours.count(p), 1u) << p;
}

TEST_F(PeerDirRead, CatMatchesNtfscat) {
    const auto ours = OurListing(img_);
    std::size_t checked = 0, many = 0;
    for (const auto& [path, e] : ours) {
        if (e.kind != 'f') continue;
        // in the big directory only the files with data, and every 997th of the others
        if (path.rfind("/many/", 0) == 0 && e.size == 0 && (many++ % 997) != 0) continue;
        const std::string a = Out({Tool(), "--read-only", img_, "cat", path});
        const std::string b = Out({"ntfscat", img_, path});
        EXPECT_EQ(a.size(), e.size) << path;
        EXPECT_TRUE(a == b) << path << ": " << a.size() << " bytes against " << b.size();
        ++checked;
    }
    EXPECT_GT(checked, 50u);
    // a name in another letter case reaches a file when no exact name exists
    const std::string big = Out({Tool(), "--read-only", img_, "cat", "/BIG"});
    EXPECT_EQ(big.size(), 700u * 1024u);
    EXPECT_EQ(Out({Tool(), "--read-only", img_, "cat", "/case/ReadMe"}), "ReadMe");
}

TEST_F(PeerDirRead, BigIndexIsWellFormedAndHasSeveralLevels) {
    // the record number of /many from fls
    std::string rec;
    for (const std::string& line : ntfskit::LinesWith(Out({"fls", "-p", img_}), "many")) {
        std::vector<std::string> fields(1);  // split on blanks, tabs and dashes, as the line's parts
        for (char c : line) {
            if (c == ' ' || c == '\t' || c == '-') fields.emplace_back();
            else fields.back() += c;
        }
        if (fields.size() > 2 && fields.back() == "many") rec = fields[1];
    }
    while (!rec.empty() && rec.back() == ':') rec.pop_back();
    ASSERT_FALSE(rec.empty());
    idxcheck::Checker checker(img_, static_cast<std::uint32_t>(std::stoul(rec)));
    const idxcheck::Report r = checker.Check();
    for (const std::string& e : r.errors) ADD_FAILURE() << e;
    EXPECT_EQ(r.entries, 20000u);
    EXPECT_GE(r.depth, 2u);
    // our enumeration gives the same names in the same (collation) order
    std::istringstream in(Out({Tool(), "--read-only", img_, "ls", "/many"}));
    std::string line;
    std::size_t i = 0;
    bool same = true;
    while (std::getline(in, line)) {
        const std::string name = line.substr(line.rfind('/') + 1);
        std::u16string u(name.begin(), name.end());
        if (i >= r.names.size() || r.names[i] != u) same = false;
        ++i;
    }
    EXPECT_EQ(i, r.names.size());
    EXPECT_TRUE(same);
}

}  // namespace
