// Builds one HFS+ volume with hfsgen and our engine: 100,000 empty files in 10 folders and one 1 GiB
// file. Then times, as whole processes, alternated, 5 rounds each, medians:
//   listing every name: vexltool ls -R, 7zz l, fls -r
//   reading the 1 GiB file: vexltool cat, 7zz x -so, icat; dd with 1 MiB blocks of a host file with
//   the same bytes as the limit
// Every reader and lister is checked on the image first: nothing is measured when one disagrees.
// Usage: bench_hfs [WORK_DIR]   (needs 7zz and sleuthkit; about 2.2 GB of free space)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "hfsgen.h"
#include "vexl/Volume.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexl/host/HeapMemory.h"
#include "vexl/host/SystemClock.h"

namespace {

using benchkit::Shell;
using benchkit::Seconds;

constexpr int kFolders = 10;
constexpr int kNamesPerFolder = 10000;
constexpr std::uint64_t kBigBytes = 1ull << 30;


}  // namespace

int main(int argc, char** argv) {
    std::string parent = benchkit::TempRoot();
    benchkit::Cli cli("bench_hfs",
                      "HFS+: listing a 100,000-name catalog and reading a 1 GiB file, against 7-Zip and "
                      "sleuthkit\n(about 2.2 GB of free space in the work folder).");
    cli.Argument("WORK_DIR", "where the work folder is made ($TMPDIR or /tmp)", &parent);
    if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
    const benchkit::WorkDir work(parent, "bench_hfs");
    if (!work.Ok()) return 1;
    const std::string& dir = work.Path();
    const std::string image = dir + "/bench_hfs.img", host = dir + "/bench_hfs.big";
    if (!benchkit::HavePrograms({"7zz", "fls", "icat"})) {
        std::printf("hfs: 7zz or sleuthkit missing, nothing measured\n");
        return 0;
    }
    std::printf("hfs: making a volume of %d names and a 1 GiB file...\n", kFolders * kNamesPerFolder);
    hfsgen::Options o;
    o.bytes = 1200ull << 20;
    o.catalogNodes = 4096;
    o.label = "Bench";
    {
        const auto v = hfsgen::MakeVolume(o);
        std::FILE* f = std::fopen(image.c_str(), "wb");
        if (f == nullptr || std::fwrite(v.data(), 1, v.size(), f) != v.size() || std::fclose(f) != 0) return 1;
    }
    vexlhost::HeapMemory mem;
    vexlhost::FullStrings strings;
    vexlhost::SystemClock clock;
    vexlhost::FileDevice dev;
    if (dev.Open(image, false) != VEXL_SUCCESS) return 1;
    {
        VexlVolume shell(&mem);
        if (shell.Mount(&strings, &dev, VEXL_FS_HFS, &clock, nullptr, 0) != VEXL_SUCCESS) return 1;
        // The big file stays open while the names are made, so that the shell does not write the
        // volume back (and sync the device) after every name.
        VexlHandle h = 0;
        if (shell.OpenFile(&h, VEXL_NAME_8BIT, "/big.bin", VEXL_OPEN_CREATE) != VEXL_SUCCESS) return 1;
        const auto t = std::chrono::steady_clock::now();
        for (int d = 0; d < kFolders; ++d) {
            const std::string folder = "/folder-" + std::to_string(d);
            if (shell.CreateDirectory(VEXL_NAME_8BIT, folder.c_str()) != VEXL_SUCCESS) return 1;
            for (int i = 0; i < kNamesPerFolder; ++i) {
                const std::string name = folder + "/name-" + std::to_string(i) + ".txt";
                VexlHandle f = 0;
                if (shell.OpenFile(&f, VEXL_NAME_8BIT, name.c_str(), VEXL_OPEN_CREATE) != VEXL_SUCCESS) {
                    std::printf("hfs: cannot create %s\n", name.c_str());
                    return 1;
                }
                shell.CloseFile(f);
            }
        }
        std::printf("hfs: %d names made in %.1f s\n", kFolders * kNamesPerFolder, Seconds(t));
        std::vector<char> buf(1 << 20);
        std::uint64_t seed = 12345;
        // The same bytes go to a host file: cat's limit, and what every reader must give back.
        std::FILE* same = std::fopen(host.c_str(), "wb");
        if (same == nullptr) return 1;
        for (std::uint64_t done = 0; done < kBigBytes; done += buf.size()) {
            for (auto& c : buf) c = static_cast<char>((seed = seed * 6364136223846793005ull + 1442695040888963407ull) >> 56);
            std::uint32_t n = 0;
            if (shell.WriteFile(&n, buf.data(), std::uint32_t(buf.size()), h) != VEXL_SUCCESS || n != buf.size()) return 1;
            if (std::fwrite(buf.data(), 1, buf.size(), same) != buf.size()) return 1;
        }
        if (std::fclose(same) != 0) return 1;
        shell.CloseFile(h);
        if (shell.Unmount() != VEXL_SUCCESS) return 1;
    }
    dev.Close();
    const std::string tool = VEXLTOOL;
    // The big file's CNID for icat.
    const std::string inode = "$(fls -f hfs " + image + " | awk -F'[ :\\t]+' '/big.bin/ {print $2}')";
    Shell("cat " + image + " > /dev/null");
    // Every reader gives the same bytes and every lister all the names, or nothing is measured.
    const std::string names = std::to_string(kFolders * kNamesPerFolder);
    const std::vector<std::string> verify = {
        tool + " --read-only " + image + " cat /big.bin | cmp -s - " + host,
        "7zz x -so " + image + " Bench/big.bin | cmp -s - " + host,
        "icat -f hfs " + image + " " + inode + " | cmp -s - " + host,
        "test $(" + tool + " --read-only " + image + " ls -R | grep -c '/name-') -eq " + names,
        "test $(7zz l " + image + " | grep -c '/name-') -eq " + names,
        "test $(fls -r -f hfs " + image + " | grep -c 'name-') -eq " + names,
    };
    for (const auto& v : verify) {
        if (Shell(v) != 0) {
            std::printf("hfs: a reader disagrees, nothing measured: %s\n", v.c_str());
            Shell("rm -f " + image + " " + host);
            return 1;
        }
    }

    // icat takes the big file's CNID, found untimed.
    std::string cnid;
    if (std::FILE* p = ::popen(("fls -f hfs " + image + " | awk -F'[ :\\t]+' '/big.bin/ {print $2}'").c_str(), "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, p) != nullptr) cnid = line;
        ::pclose(p);
        while (!cnid.empty() && (cnid.back() == '\n' || cnid.back() == ' ')) cnid.pop_back();
    }
    std::vector<benchkit::Contender> lists = {
        {"list: vexltool ls -R", {{tool, "--read-only", image, "ls", "-R"}}},
        {"list: 7zz l", {{"7zz", "l", image}}},
        {"list: fls -r", {{"fls", "-r", "-f", "hfs", image}}},
    };
    std::vector<benchkit::Contender> reads = {
        {"read 1 GiB: vexltool cat", {{tool, "--read-only", image, "cat", "/big.bin"}}},
        {"read 1 GiB: 7zz x -so", {{"7zz", "x", "-so", image, "Bench/big.bin"}}},
        {"read 1 GiB: icat", {{"icat", "-f", "hfs", image, cnid}}},
        {"read 1 GiB: dd bs=1M (limit)", {{"dd", "if=" + host, "of=/dev/null", "bs=1M"}}, "", true},
    };
    benchkit::RunInTurns(lists, 5);
    benchkit::RunInTurns(reads, 5);
    Shell("rm -f " + image + " " + host);
    benchkit::PrintTurns("hfs: list", lists);
    benchkit::PrintTurns("hfs: read", reads);
    return 0;
}
