// Makes one archive with zip holding a 128 MiB deflated text file and a tree of 10000 small files,
// then prints seconds for the same work done through our driver (in process) and with unzip:
// reading the large file (unzip -p) and listing every entry (unzip -Z1). The archive stays in the
// page cache.
// Usage: bench_zip_read [work directory]   (needs zip and unzip)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "vexl/Volume.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexl/host/HeapMemory.h"
#include "vexl/host/SystemClock.h"

namespace {

using benchkit::BestOf;
using benchkit::CountTree;
using benchkit::Run;
using benchkit::Seconds;

constexpr std::uint64_t kFileBytes = 128ull << 20;

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const std::string zip = dir + "/bench_zip_read.zip", src = dir + "/bench_zip_read.src";
    if (Run("command -v zip >/dev/null && command -v unzip >/dev/null") != 0) {
        std::printf("zip_read: zip or unzip missing, nothing measured\n");
        return 0;
    }
    std::printf("zip_read: zipping a 128 MiB text file and 200 directories of 50 files...\n");
    const std::string make =
        "rm -rf " + src + " " + zip + " && mkdir -p " + src + "/tree && head -c " + std::to_string(kFileBytes / 2) +
        " /dev/urandom | od -An -tx1 | head -c " + std::to_string(kFileBytes) + " > " + src + "/big.txt && cd " + src +
        "/tree && for d in $(seq 1 200); do mkdir d$d; for f in $(seq 1 50); do echo $d$f > d$d/f$f.txt; done; done"
        " && cd " + src + " && zip -q -r " + zip + " big.txt tree && rm -rf " + src;
    if (Run(make) != 0) {
        std::printf("zip_read: could not make the archive\n");
        return 1;
    }
    Run("cat " + zip + " > /dev/null");

    vexlhost::HeapMemory mem;
    vexlhost::FullStrings strings;
    vexlhost::SystemClock clock;
    vexlhost::FileDevice dev;
    if (dev.Open(zip, true) != VEXL_SUCCESS) return 1;
    double oursCat = 1e9, oursLs = 1e9, oursMount = 1e9;
    std::uint64_t bytes = 0, entries = 0;
    for (int round = 0; round < 3; ++round) {
        VexlVolume shell(&mem);
        auto t = std::chrono::steady_clock::now();
        if (shell.Mount(&strings, &dev, VEXL_FS_ZIP, &clock, nullptr, 0) != VEXL_SUCCESS) return 1;
        oursMount = std::min(oursMount, Seconds(t));
        t = std::chrono::steady_clock::now();
        VexlHandle h = 0;
        if (shell.OpenFile(&h, VEXL_NAME_8BIT, "/big.txt", 0) != VEXL_SUCCESS) return 1;
        std::vector<char> buf(1 << 20);
        bytes = 0;
        for (std::uint32_t n = 0; shell.ReadFile(&n, buf.data(), std::uint32_t(buf.size()), h) == VEXL_SUCCESS && n;) {
            bytes += n;
        }
        shell.CloseFile(h);
        oursCat = std::min(oursCat, Seconds(t));
        t = std::chrono::steady_clock::now();
        entries = CountTree(shell, "/");
        oursLs = std::min(oursLs, Seconds(t));
    }
    std::printf("zip_read: read %llu bytes, listed %llu entries\n", static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(entries));
    const double unzipCat = BestOf("unzip -p " + zip + " big.txt > /dev/null");
    const double unzipLs = BestOf("unzip -Z1 " + zip + " > /dev/null");
    Run("rm -f " + zip);

    const double mib = double(kFileBytes) / (1 << 20);
    std::printf("%-34s %10s %10s\n", "work", "seconds", "MiB/s");
    std::printf("%-34s %10.3f %10.0f\n", "read 128 MiB: our driver", oursCat, mib / oursCat);
    if (unzipCat >= 0) std::printf("%-34s %10.3f %10.0f\n", "read 128 MiB: unzip -p", unzipCat, mib / unzipCat);
    std::printf("%-34s %10.3f\n", "mount 10202 entries: our driver", oursMount);
    std::printf("%-34s %10.3f\n", "list 10202 entries: our driver", oursLs);
    if (unzipLs >= 0) std::printf("%-34s %10.3f\n", "list 10202 entries: unzip -Z1", unzipLs);
    return 0;
}
