// Walks registry hives: every key listed, every value opened and read whole, and written out (key
// paths, value names and data in hex, to /dev/null; after the last run, untimed, as many keys and
// values as hivexml writes, or the row prints FAILED). Our driver runs in a child process of this
// program (whole process against whole process), once reading the hive whole at mount and once bin
// by bin through its cache; hivexml, which walks the same keys and values, reads every value's data
// and writes them out as XML to the same place, is the peer. Runs are alternated, repeated, and the
// medians printed with the largest resident size of each.
//
//   bench_reg_read [--dir DIR] [HIVE...]   (default: the .xz hives of shared/realworld/registry, found
//                                          from the working directory up, unpacked into the work folder)
//   bench_reg_read --walk HIVE whole|bin     (the child: one walk, exit 0 on success)
//   bench_reg_read --get HIVE whole|bin KEY VALUE   (the child: mount and read one value)
//
// A second table does the same for the mount and the read of one value (the first value of the
// first key that has one), against hivexget.
//
// A third lists every key and value, vexltool ls -R / (names and sizes: a value's cell is read,
// not its data) against hivexml (which reads and writes every value's data too: more work than
// ours, so the walk above is the row of equal work), wall and processor time; after the last run of
// each, untimed, the paths vexltool listed against those in hivexml's XML (a '/' in a name shown as
// U+FF0F, the unnamed value as "(default)", as vexltool shows them).
//
// Then, in process, the enumeration of one key with N subkeys (under an "ri" index of 500-entry
// leaves) and N values, for growing N: a listing resumes at a plain index, so the time per entry
// must not grow with N.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "reg.h"
#include "reg_hive.h"
#include "vexl/Volume.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexl/host/HeapMemory.h"
#include "vexl/host/SystemClock.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRounds = 5;

// What was read goes out as text, as the peer writes its XML: the cost of the output is on both sides.
void PrintHex(const char* data, std::uint32_t n) {
    static const char kDigits[] = "0123456789abcdef";
    char line[512];
    for (std::uint32_t i = 0; i < n;) {
        std::size_t k = 0;
        for (; i < n && k < sizeof line; ++i) {
            line[k++] = kDigits[static_cast<unsigned char>(data[i]) >> 4];
            line[k++] = kDigits[data[i] & 15];
        }
        std::fwrite(line, 1, k, stdout);
    }
}

// The key dir is the current directory: its values are opened and its subkeys entered from it, as
// a program that walks a tree does (not each found again from the root).
bool Walk(VexlVolume& shell, const std::string& dir, std::vector<char>& buf, std::uint32_t depth) {
    if (depth > 512) return false;
    VexlHandle f = 0;
    if (shell.FindFirst(&f, VEXL_NAME_8BIT, ".", VEXL_NAME_8BIT, "*") != VEXL_SUCCESS) return false;
    FsEntryInfo info;
    std::vector<std::string> subdirs, values;
    VexlStatus st;
    while ((st = shell.FindNext(f, &info)) == VEXL_SUCCESS) {
        const std::string name =
            info.longNameType == VEXL_NAME_UTF16
                ? vexlhost::Utf16To8(std::u16string(info.longName.wide, info.longNameLength))
                : std::string(info.longName.narrow, info.longNameLength);
        ((info.attributes & VEXL_ATTR_DIRECTORY) != 0 ? subdirs : values).push_back(name);
    }
    shell.FindClose(&f);
    if (st != VEXL_ERR_NOT_FOUND) return false;
    const std::string base = dir == "/" ? "" : dir;
    std::printf("[%s]\n", dir.c_str());
    for (const auto& v : values) {
        VexlHandle h = 0;
        if (shell.OpenFile(&h, VEXL_NAME_8BIT, v.c_str(), 0) != VEXL_SUCCESS) return false;
        std::printf("%s/%s=", base.c_str(), v.c_str());
        for (std::uint32_t n = 0;
             shell.ReadFile(&n, buf.data(), static_cast<std::uint32_t>(buf.size()), h) == VEXL_SUCCESS && n != 0;) {
            PrintHex(buf.data(), n);
        }
        std::fputc('\n', stdout);
        shell.CloseFile(h);
    }
    for (const auto& s : subdirs) {
        if (shell.SetCurrentDirectory(VEXL_NAME_8BIT, s.c_str()) != VEXL_SUCCESS ||
            !Walk(shell, base + "/" + s, buf, depth + 1) ||
            shell.SetCurrentDirectory(VEXL_NAME_8BIT, "..") != VEXL_SUCCESS) {
            return false;
        }
    }
    return true;
}

// The first value (not the unnamed one, named in plain ASCII) of the first key that has one.
bool FirstValue(VexlVolume& shell, const std::string& dir, std::string* key, std::string* value) {
    VexlHandle f = 0;
    if (shell.FindFirst(&f, VEXL_NAME_8BIT, dir.c_str(), VEXL_NAME_8BIT, "*") != VEXL_SUCCESS) return false;
    FsEntryInfo info;
    std::vector<std::string> subdirs;
    bool found = false;
    while (!found && shell.FindNext(f, &info) == VEXL_SUCCESS) {
        if (info.longNameType != VEXL_NAME_8BIT) continue;
        const std::string name(info.longName.narrow, info.longNameLength);
        if ((info.attributes & VEXL_ATTR_DIRECTORY) != 0) {
            subdirs.push_back((dir == "/" ? "" : dir) + "/" + name);
        } else if (name != "(default)") {
            *key = dir;
            *value = name;
            found = true;
        }
    }
    shell.FindClose(&f);
    for (std::size_t i = 0; !found && i < subdirs.size(); ++i) found = FirstValue(shell, subdirs[i], key, value);
    return found;
}

int Child(const std::string& hive, const std::string& mode, const std::string& key = {},
          const std::string& value = {}) {
    if (mode == "bin") RegSetCacheLimits(0, 4u << 20);
    if (mode == "whole") RegSetCacheLimits(0xFFFFFFFFu, 4u << 20);
    vexlhost::HeapMemory mem;
    vexlhost::FullStrings strings;
    vexlhost::SystemClock clock;
    vexlhost::FileDevice dev;
    if (dev.Open(hive, true) != VEXL_SUCCESS) return 1;
    VexlVolume shell(&mem);
    if (shell.Mount(&strings, &dev, VEXL_FS_REGISTRY, &clock, nullptr, 0) != VEXL_SUCCESS) return 1;
    std::vector<char> buf(1 << 20);
    bool ok = false;
    if (!key.empty()) {
        const std::string path = key + "/" + value;
        VexlHandle h = 0;
        ok = shell.OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), 0) == VEXL_SUCCESS;
        std::uint32_t n = 0;
        ok = ok && shell.ReadFile(&n, buf.data(), static_cast<std::uint32_t>(buf.size()), h) == VEXL_SUCCESS;
        if (ok) {
            PrintHex(buf.data(), n);
            std::fputc('\n', stdout);
        }
        if (h != 0) shell.CloseFile(h);
    } else {
        ok = Walk(shell, "/", buf, 0);
    }
    return shell.Unmount() == VEXL_SUCCESS && ok ? 0 : 1;
}

std::uintmax_t FileSize(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

std::vector<std::string> DefaultHives(const std::string& work) {
    std::vector<std::string> hives;
    fs::path dir;
    std::error_code ec;
    for (fs::path p = fs::current_path(ec); !p.empty(); p = p.parent_path()) {
        if (fs::is_directory(p / "shared" / "realworld" / "registry", ec)) {
            dir = p / "shared" / "realworld" / "registry";
            break;
        }
        if (p == p.parent_path()) break;
    }
    if (dir.empty()) return hives;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string stem = e.path().stem().string();
        if (e.path().extension() != ".xz" || stem.find("corrupted") != std::string::npos) continue;
        const fs::path out = fs::path(work) / stem;
        if (benchkit::Spawn({{"xz", "-dc", e.path().string()}, out.string()}) == 0) hives.push_back(out);
    }
    std::sort(hives.begin(), hives.end(),
              [](const std::string& a, const std::string& b) { return FileSize(a) < FileSize(b); });
    return hives;
}

// Seconds per 1000 entries listed from one key of n subkeys and n values (best of three).
double EnumerationCost(const std::string& work, std::uint32_t n) {
    regtest::Key root;
    root.name = "ROOT";
    regtest::Key big;
    big.name = "Big";
    big.listKind = "ri";
    big.riLeaf = 500;
    char name[32];
    for (std::uint32_t i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "k%07u", i);
        regtest::Key k;
        k.name = name;
        big.subkeys.push_back(k);
        std::snprintf(name, sizeof name, "v%07u", i);
        big.values.push_back(regtest::Value{name, {1, 2, 3, 4, 5, 6, 7, 8}, 3});
    }
    root.subkeys.push_back(big);
    const std::vector<std::uint8_t> bytes = regtest::Build(root);
    const fs::path file = fs::path(work) / "enum.hiv";
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    vexlhost::HeapMemory mem;
    vexlhost::FullStrings strings;
    vexlhost::SystemClock clock;
    vexlhost::FileDevice dev;
    double best = -1;
    if (dev.Open(file.string(), true) == VEXL_SUCCESS) {
        VexlVolume shell(&mem);
        if (shell.Mount(&strings, &dev, VEXL_FS_REGISTRY, &clock, nullptr, 0) == VEXL_SUCCESS) {
            for (int round = 0; round < 3; ++round) {
                const auto t = std::chrono::steady_clock::now();
                VexlHandle f = 0;
                std::uint64_t count = 0;
                FsEntryInfo info;
                if (shell.FindFirst(&f, VEXL_NAME_8BIT, "/Big", VEXL_NAME_8BIT, "*") == VEXL_SUCCESS) {
                    while (shell.FindNext(f, &info) == VEXL_SUCCESS) ++count;
                    shell.FindClose(&f);
                }
                const double s = count == 2ull * n ? benchkit::Seconds(t) * 1000 / double(count) : -1;
                if (s >= 0 && (best < 0 || s < best)) best = s;
            }
            shell.Unmount();
        }
    }
    std::error_code ec;
    fs::remove(file, ec);
    return best;
}

// Runs the three commands (ours whole, ours bin by bin, the peer) in turns, kRounds times, and
// prints the medians with the largest resident size of each; `check` (a shell line, untimed after
// the last run of each of ours, given the command) may fail a side of ours.
void Row(const std::string& hive, const std::vector<std::string> (&cmds)[3], bool peerFound, const char* noPeer,
         const std::function<std::string(const std::string&)>& check = {}) {
    std::vector<benchkit::Contender> set;
    for (int k = 0; k < (peerFound ? 3 : 2); ++k) {
        const std::string line = check && k < 2 ? check(benchkit::ShellLine(cmds[k])) : "";
        set.emplace_back(cmds[k][0], benchkit::Command(cmds[k]), "", false, line);
    }
    benchkit::RunInTurns(set, kRounds);
    char cells[3][40];
    for (int k = 0; k < 3; ++k) {
        const double m = k < int(set.size()) ? set[std::size_t(k)].Result() : -1;
        if (k == 2 && !peerFound) {
            std::snprintf(cells[k], sizeof cells[k], "%s", noPeer);
        } else if (set[std::size_t(k)].checkFailed) {
            std::snprintf(cells[k], sizeof cells[k], "FAILED (check)");
        } else if (m < 0) {
            std::snprintf(cells[k], sizeof cells[k], "failed");
        } else {
            const benchkit::Contender& c = set[std::size_t(k)];
            std::snprintf(cells[k], sizeof cells[k], "%.4f, %ld%s", m, c.maxRssKiB, c.failed != 0 ? " (failures)" : "");
        }
    }
    std::printf("%-28s %9llu | %-22s | %-22s | %-22s\n", fs::path(hive).filename().c_str(),
                static_cast<unsigned long long>(FileSize(hive) / 1024), cells[0], cells[1], cells[2]);
}

// The listing of every key and value of each hive: vexltool ls -R / against hivexml, in turns.
void ListingRows(const std::vector<std::string>& hives, bool peer) {
    const std::string tool = benchkit::ProgramFolder() + "vexltool";
    if (access(tool.c_str(), X_OK) != 0 || !peer || !benchkit::HavePrograms({"/usr/bin/python3"}) ||
        access(KIT_SAME_AS_HIVEXML, R_OK) != 0) {
        std::printf("\nlisting rows: vexltool, hivexml, python3 or %s missing, not measured\n", KIT_SAME_AS_HIVEXML);
        return;
    }
    for (const auto& hive : hives) {
        const std::string same = benchkit::ShellLine({"/usr/bin/python3", KIT_SAME_AS_HIVEXML, tool, hive});
        std::vector<benchkit::Contender> set = {
            {"vexltool ls -R /", {{tool, "--read-only", hive, "ls", "-R", "/"}}, "", false, same},
            {"hivexml (values' data too)", {{"hivexml", hive}}, "", false, same},
        };
        benchkit::RunInTurns(set, kRounds + 2);
        const std::string title = "\nlist every key and value of " + fs::path(hive).filename().string() + " (" +
                                  std::to_string(fs::file_size(hive) / 1024) + " KiB)";
        benchkit::PrintTurns(title.c_str(), set);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--walk") return Child(argv[2], argv[3]);
    if (argc == 6 && std::string(argv[1]) == "--get") return Child(argv[2], argv[3], argv[4], argv[5]);
    std::vector<std::string> hives;
    std::string parent = benchkit::TempRoot();
    benchkit::Cli cli("bench_reg_read",
                      "Walks of registry hives by our driver (read whole, and bin by bin) against hivexml,\n"
                      "one value against hivexget, and the enumeration of one large key.");
    cli.Text("--dir", "DIR", "where the work folder is made ($TMPDIR or /tmp)", &parent);
    cli.Arguments("HIVE",
                  "hives to read (default: the .xz hives of shared/realworld/registry, found from the\n"
                  "                       working directory up, unpacked into the work folder)",
                  &hives);
    if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
    for (const std::string& hive : hives) {
        std::error_code ec;
        if (!fs::is_regular_file(hive, ec)) return cli.Fail(hive + ": no such file");
    }
    const benchkit::WorkDir work(parent, "bench_reg_read");
    if (!work.Ok()) return 1;
    if (hives.empty()) hives = DefaultHives(work.Path());
    if (hives.empty()) std::printf("reg_read: no hives given and no shared/realworld/registry found\n");
    const bool peer = benchkit::HavePrograms({"hivexml"});
    const std::string self = benchkit::SelfPath();
    std::printf("%-28s %9s | %-22s | %-22s | %-22s\n", "hive", "KiB", "ours whole: s, KiB", "ours by bin: s, KiB",
                "hivexml: s, KiB");
    for (const auto& hive : hives) {
        // Our walk must write as many keys and values as hivexml does (counted untimed).
        const std::string walked = work / "walk.txt", xml = "hivexml '" + hive + "'";
        auto counted = [&](const std::string& walk) {
            return walk + " > '" + walked + "' && test $(grep -c '^/' '" + walked + "') -eq $(" + xml +
                   " | grep -o '<value' | wc -l) && test $(grep -c '^\\[' '" + walked + "') -eq $(" + xml +
                   " | grep -o '<node' | wc -l)";
        };
        Row(hive, {{self, "--walk", hive, "whole"}, {self, "--walk", hive, "bin"}, {"hivexml", hive}}, peer,
            "(no hivexml)", peer ? std::function<std::string(const std::string&)>(counted) : nullptr);
        std::error_code ec;
        fs::remove(walked, ec);
    }
    ListingRows(hives, peer);
    std::printf("\n%-28s %9s | %-22s | %-22s | %-22s\n", "one value", "KiB", "ours whole: s, KiB",
                "ours by bin: s, KiB", "hivexget: s, KiB");
    const bool getter = benchkit::HavePrograms({"hivexget"});
    for (const auto& hive : hives) {
        std::string key, value;
        {
            // Read bin by bin through a small cache: this process stays small, and the children
            // it starts (sharing its memory until they load their program) are measured alone.
            const RegCacheLimitsScope small(0, 256u << 10);
            vexlhost::HeapMemory mem;
            vexlhost::FullStrings strings;
            vexlhost::SystemClock clock;
            vexlhost::FileDevice dev;
            VexlVolume shell(&mem);
            const bool found = dev.Open(hive, true) == VEXL_SUCCESS &&
                               shell.Mount(&strings, &dev, VEXL_FS_REGISTRY, &clock, nullptr, 0) == VEXL_SUCCESS &&
                               FirstValue(shell, "/", &key, &value);
            shell.Unmount();
            if (!found) continue;
        }
        std::string winKey = key;
        for (char& c : winKey) c = c == '/' ? '\\' : c;
        Row(hive, {{self, "--get", hive, "whole", key, value}, {self, "--get", hive, "bin", key, value},
                   {"hivexget", hive, winKey, value}},
            getter, "(no hivexget)");
    }

    std::printf("\n%-44s %12s\n", "enumeration of one key", "s per 1000");
    for (std::uint32_t n : {1000u, 8000u, 64000u}) {
        std::printf("%6u subkeys and %6u values %17s %12.6f\n", n, n, "", EnumerationCost(work.Path(), n));
    }
    return 0;
}
