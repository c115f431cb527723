// Which disks may be offered: the configuration, and the whole disks of /sys/block with the checks
// that keep the system's own disks out.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "kit/disk.h"

namespace fs = std::filesystem;

namespace kit::disk {
namespace {

std::string ReadFirstLine(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

std::string Trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Devices that are never disks a user plugs in.
bool Virtual(const std::string& name) {
    for (const char* p : {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"})
        if (StartsWith(name, p)) return true;
    return false;
}

// The disk and its partitions: names and "major:minor" numbers.
struct DiskNodes {
    std::set<std::string> names, numbers;
    bool held = false;
};

DiskNodes NodesOf(const fs::path& disk) {
    DiskNodes n;
    std::error_code ec;
    auto add = [&](const fs::path& dir) {
        n.names.insert(dir.filename().string());
        std::string dev = ReadFirstLine(dir / "dev");
        if (!dev.empty()) n.numbers.insert(dev);
        if (fs::is_directory(dir / "holders", ec) && !fs::is_empty(dir / "holders", ec)) n.held = true;
    };
    add(disk);
    for (const auto& e : fs::directory_iterator(disk, ec))
        if (e.is_directory(ec) && fs::exists(e.path() / "partition", ec)) add(e.path());
    return n;
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        auto octal = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
        if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The block devices (names as in sysBlock) that a mounted file system lives on, as far as the kernel
// tells: its source path with links resolved, and a btrfs file system's member list, since its mounts
// have an anonymous number and may be named "/dev/root".
std::set<std::string> SourceDevices(const SystemView& view, const std::string& source, const std::string& type,
                                    const std::string& point) {
    std::set<std::string> out;
    std::error_code ec;
    if (StartsWith(source, "/dev/")) {
        out.insert(fs::path(source).filename().string());
        fs::path real = fs::canonical(fs::path(view.devDir) / source.substr(5), ec);
        if (!ec) out.insert(real.filename().string());
    }
    if (type == "btrfs" && view.btrfsFsid) {
        const std::string fsid = view.btrfsFsid(point);
        if (!fsid.empty() && fsid.find('/') == std::string::npos)
            for (const auto& e : fs::directory_iterator(fs::path(view.btrfsDir) / fsid / "devices", ec))
                out.insert(e.path().filename().string());
    }
    return out;
}

}  // namespace

std::string SystemView::BtrfsFsidOf(const std::string& mountPoint) {
    int fd = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return "";
    btrfs_ioctl_fs_info_args info {};
    const bool ok = ::ioctl(fd, BTRFS_IOC_FS_INFO, &info) == 0;
    ::close(fd);
    if (!ok) return "";
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[info.fsid[i] >> 4];
        text += kHex[info.fsid[i] & 15];
    }
    return text;
}

std::string DiskName(uint32_t number) { return "\\\\.\\PhysicalDrive" + std::to_string(number); }

std::map<uint32_t, std::string> ParseConfiguration(const std::string& text) {
    std::map<uint32_t, std::string> out;
    std::string normal = text;
    std::replace(normal.begin(), normal.end(), ';', '\n');
    std::istringstream lines(normal);
    std::string line;
    while (std::getline(lines, line)) {
        auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = Trim(line);
        auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0 || eq > 9) continue;
        std::string num = Trim(line.substr(0, eq)), path = Trim(line.substr(eq + 1));
        if (path.empty() || !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        out[uint32_t(std::stoul(num))] = path;
    }
    return out;
}

std::string RefusalReason(const SystemView& view, const std::string& name, bool allowLoop) {
    std::error_code ec;
    const fs::path disk = fs::path(view.sysBlock) / name;
    if (name.empty() || name.find('/') != std::string::npos || !fs::is_directory(disk, ec))
        return "not a whole disk";
    const bool loop = StartsWith(name, "loop");
    if (!(allowLoop && loop) && ReadFirstLine(disk / "removable") != "1") return "not a removable disk";
    const DiskNodes nodes = NodesOf(disk);
    if (nodes.held) return "another device is built on it";
    // mountinfo: "id parent major:minor root mountpoint options... - fstype source superoptions".
    std::ifstream mounts(view.mountInfo);
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream f(line);
        std::string id, parent, number, root, point;
        f >> id >> parent >> number >> root >> point;
        std::string word, source;
        while (f >> word && word != "-") {
        }
        std::string type;
        f >> type >> source;
        bool ours = nodes.numbers.count(number) > 0;
        for (const std::string& device : SourceDevices(view, Unescape(source), type, Unescape(point)))
            ours = ours || nodes.names.count(device) > 0;
        if (!ours) continue;
        return point == "/" ? "holds the root file system" : "has a mounted partition";
    }
    std::ifstream swaps(view.swaps);
    while (std::getline(swaps, line)) {
        std::istringstream f(line);
        std::string source;
        f >> source;
        if (StartsWith(source, "/dev/") && nodes.names.count(fs::path(source).filename().string()))
            return "is in use as swap";
    }
    return "";
}

std::vector<std::pair<uint32_t, std::string>> EligibleBlockDisks(const SystemView& view) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(view.sysBlock, ec)) {
        std::string n = e.path().filename().string();
        if (!Virtual(n)) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::pair<uint32_t, std::string>> out;
    for (uint32_t i = 0; i < names.size(); ++i)
        if (RefusalReason(view, names[i], false).empty()) out.emplace_back(i, names[i]);
    return out;
}

namespace {
std::map<uint32_t, std::string> Configuration() {
    if (const char* list = std::getenv("KIT_DISK_IMAGES")) return ParseConfiguration(list);
    if (const char* file = std::getenv("KIT_DISK_CONFIG")) {
        std::ifstream in(file);
        std::stringstream all;
        all << in.rdbuf();
        return ParseConfiguration(all.str());
    }
    return {};
}

// The /sys/block name of a whole-disk block device node, empty when it is none.
std::string SysName(const struct stat& st) {
    std::error_code ec;
    fs::path link = fs::path("/sys/dev/block") / (std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
    fs::path target = fs::read_symlink(link, ec);
    if (ec) return "";
    std::string name = target.filename().string();
    return fs::is_directory(fs::path("/sys/block") / name, ec) ? name : "";
}
}  // namespace

std::string BlockRefusal(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return "not a block device";
    std::string name = SysName(st);
    if (name.empty()) return "not a whole disk";
    return RefusalReason(SystemView{}, name, true);
}

std::vector<DiskInfo> ListDisks() {
    std::vector<DiskInfo> out;
    auto config = Configuration();
    if (!config.empty()) {
        for (const auto& [number, path] : config) {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                out.push_back({number, path, false});
            } else if (S_ISBLK(st.st_mode)) {
                if (BlockRefusal(path).empty()) out.push_back({number, path, true});
            }
        }
        return out;
    }
    for (const auto& [number, name] : EligibleBlockDisks(SystemView{})) out.push_back({number, "/dev/" + name, true});
    return out;
}

}  // namespace kit::disk
