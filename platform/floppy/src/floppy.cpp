/*
 * Resolves a drive letter to a path by reading the environment again on each call, so nothing is
 * cached between calls. Drives() picks the source, ParseConfiguration() reads its text and
 * PathOf() looks up one letter. OpenForWriting() and Is144Drive() put that path through
 * Acceptable() before they use it, while GetGeometry() needs just an open descriptor.
 */
#include "kit/floppy.h"

#include <cctype>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/fd.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kit::floppy {
namespace {

bool IsFloppyNode(const std::string& path) {
    // The prefix is seven characters long, so path[7] is where the drive number starts: "/dev/fd0"
    // passes, "/dev/fd/3" does not.
    return path.rfind("/dev/fd", 0) == 0 && path.size() > 7 && std::isdigit(static_cast<unsigned char>(path[7]));
}

// Regular files and /dev/fdN block devices only.
bool Acceptable(const std::string& path, struct stat* st) {
    // stat follows symbolic links, so a link to an image counts as a regular file. Callers reuse
    // the filled st to tell an image from a node.
    if (::stat(path.c_str(), st) != 0) return false;
    if (S_ISREG(st->st_mode)) return true;
    return S_ISBLK(st->st_mode) && IsFloppyNode(path);
}

struct StandardSize {
    uint64_t bytes;
    Geometry g;
};
// Each size is the product of its geometry, such as 512 * 18 * 2 * 80 = 1474560. No size occurs
// twice, so the size alone settles the format.
constexpr StandardSize kSizes[] = {
    {163840, {512, 8, 1, 40}},   {184320, {512, 9, 1, 40}},   {327680, {512, 8, 2, 40}},
    {368640, {512, 9, 2, 40}},   {737280, {512, 9, 2, 80}},   {1228800, {512, 15, 2, 80}},
    {1474560, {512, 18, 2, 80}}, {2949120, {512, 36, 2, 80}},
};

}  // namespace

std::map<char, std::string> ParseConfiguration(const std::string& text) {
    std::map<char, std::string> out;
    std::string normal = text;
    for (char& c : normal)
        if (c == ';') c = '\n';
    std::istringstream lines(normal);
    std::string line;
    while (std::getline(lines, line)) {
        auto hash = line.find('#');
        // Cutting the comment before trimming turns the blanks in front of '#' into trailing ones,
        // which the next loop removes.
        if (hash != std::string::npos) line.erase(hash);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        size_t start = 0;
        while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
        line.erase(0, start);
        // The '=' must follow the letter directly: "A=x" is the shortest entry taken, and "A = x"
        // is skipped.
        if (line.size() < 3 || line[1] != '=' || !std::isalpha(static_cast<unsigned char>(line[0]))) continue;
        // Upper-casing makes "a=" and "A=" the same key, and the later entry wins.
        out[static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])))] = line.substr(2);
    }
    return out;
}

std::map<char, std::string> Drives() {
    // A variable that is set but empty still decides the matter: the result is no drives, not the
    // defaults.
    if (const char* units = std::getenv("KIT_FLOPPY_UNITS")) return ParseConfiguration(units);
    if (const char* file = std::getenv("KIT_FLOPPY_CONFIG")) {
        std::ifstream in(file);
        std::stringstream text;
        // A file that cannot be opened leaves the text empty, which also gives no drives.
        text << in.rdbuf();
        return ParseConfiguration(text.str());
    }
    std::map<char, std::string> out;
    struct stat st {};
    if (::stat("/dev/fd0", &st) == 0 && S_ISBLK(st.st_mode)) out['A'] = "/dev/fd0";
    if (::stat("/dev/fd1", &st) == 0 && S_ISBLK(st.st_mode)) out['B'] = "/dev/fd1";
    return out;
}

std::string PathOf(char letter) {
    auto drives = Drives();
    auto it = drives.find(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
    return it == drives.end() ? std::string() : it->second;
}

int OpenForWriting(char letter) {
    std::string path = PathOf(letter);
    struct stat st {};
    if (path.empty() || !Acceptable(path, &st)) return -1;
    // On a block device O_EXCL makes Linux refuse the open while the device is in use, for example
    // mounted.
    return ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (S_ISBLK(st.st_mode) ? O_EXCL : 0));
}

bool GetGeometry(int fd, Geometry* out) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return false;
    if (S_ISREG(st.st_mode)) {
        for (const auto& s : kSizes)
            if (uint64_t(st.st_size) == s.bytes) {
                *out = s.g;
                return true;
            }
        return false;
    }
    floppy_struct p {};
    // The ioctl is reached for block devices only, and on failure *out keeps its old contents.
    if (!S_ISBLK(st.st_mode) || ::ioctl(fd, FDGETPRM, &p) != 0) return false;
    out->bytesPerSector = FD_SECTSIZE(&p);
    out->sectorsPerTrack = p.sect;
    out->heads = p.head;
    out->cylinders = p.track;
    return true;
}

bool Is144Drive(char letter) {
    std::string path = PathOf(letter);
    struct stat st {};
    if (path.empty() || !Acceptable(path, &st)) return false;
    if (S_ISREG(st.st_mode)) return st.st_size == 1474560;
    // O_NONBLOCK lets the open succeed with no disk inserted; the question is about the drive, not
    // the disk.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    floppy_drive_params p {};
    bool ok = ::ioctl(fd, FDGETDRVPRM, &p) == 0 && (p.cmos == 4 || p.cmos == 5 || p.cmos == 6);
    ::close(fd);
    return ok;
}

}  // namespace kit::floppy
