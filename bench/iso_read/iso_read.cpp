// Masters one image with genisoimage holding a 256 MiB file and a tree of 10200 entries, then prints
// seconds for the same work done three ways: through our driver (in process, and `vexltool` when it
// sits next to this program), with isoinfo and with osirrox. The image stays in the page cache.
// Usage: bench_iso_read [work directory]   (needs genisoimage, isoinfo and osirrox)
#include <unistd.h>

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

constexpr std::uint64_t kFileBytes = 256ull << 20;

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const std::string img = dir + "/bench_iso_read.iso", src = dir + "/bench_iso_read.src";
    if (Run("command -v genisoimage >/dev/null && command -v isoinfo >/dev/null && command -v osirrox >/dev/null") != 0) {
        std::printf("iso_read: genisoimage, isoinfo or osirrox missing, nothing measured\n");
        return 0;
    }
    std::printf("iso_read: mastering an image with a 256 MiB file and 200 directories of 50 files...\n");
    std::string make = "rm -rf " + src + " && mkdir -p " + src + "/tree && head -c " + std::to_string(kFileBytes) +
                       " /dev/urandom > " + src + "/big.bin && cd " + src + "/tree && for d in $(seq 1 200); do mkdir d$d;"
                       " for f in $(seq 1 50); do echo $d$f > d$d/f$f.txt; done; done && genisoimage -quiet -o " + img +
                       " " + src + " 2>/dev/null && rm -rf " + src;
    if (Run(make) != 0) {
        std::printf("iso_read: could not master the image\n");
        return 1;
    }
    Run("cat " + img + " > /dev/null");

    vexlhost::HeapMemory mem;
    vexlhost::FullStrings strings;
    vexlhost::SystemClock clock;
    vexlhost::FileDevice dev;
    if (dev.Open(img, true) != VEXL_SUCCESS) return 1;
    double oursCat = 1e9, oursLs = 1e9;
    std::uint64_t bytes = 0, entries = 0;
    for (int round = 0; round < 3; ++round) {
        VexlVolume shell(&mem);
        if (shell.Mount(&strings, &dev, VEXL_FS_ISO9660, &clock, nullptr, 0) != VEXL_SUCCESS) return 1;
        auto t = std::chrono::steady_clock::now();
        VexlHandle h = 0;
        if (shell.OpenFile(&h, VEXL_NAME_8BIT, "/BIG.BIN", 0) != VEXL_SUCCESS) return 1;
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
    std::printf("iso_read: read %llu bytes, listed %llu entries\n", static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(entries));

    std::string self(4096, '\0');
    ssize_t len = readlink("/proc/self/exe", self.data(), self.size() - 1);
    self.resize(len > 0 ? std::size_t(len) : 0);
    const std::string tool = self.substr(0, self.rfind('/') + 1) + "vexltool";
    const bool haveTool = access(tool.c_str(), X_OK) == 0;

    const double toolCat = haveTool ? BestOf(tool + " --read-only " + img + " cat /BIG.BIN > /dev/null") : -1;
    const double toolLs = haveTool ? BestOf(tool + " --read-only " + img + " ls -R / > /dev/null") : -1;
    const double isoinfoCat = BestOf("isoinfo -i " + img + " -x '/BIG.BIN;1' > /dev/null");
    const double isoinfoLs = BestOf("isoinfo -i " + img + " -l > /dev/null");
    const double osirroxCat =
        BestOf("rm -f " + dir + "/bench_iso_read.out && osirrox -indev " + img + " -extract /BIG.BIN " + dir +
                    "/bench_iso_read.out >/dev/null 2>&1");
    const double osirroxLs = BestOf("osirrox -indev " + img + " -find / >/dev/null 2>&1");
    Run("rm -f " + dir + "/bench_iso_read.out " + img);

    const double mib = double(kFileBytes) / (1 << 20);
    std::printf("%-34s %10s %10s\n", "work", "seconds", "MiB/s");
    std::printf("%-34s %10.3f %10.0f\n", "cat 256 MiB: our driver", oursCat, mib / oursCat);
    if (toolCat >= 0) std::printf("%-34s %10.3f %10.0f\n", "cat 256 MiB: vexltool cat", toolCat, mib / toolCat);
    if (isoinfoCat >= 0) std::printf("%-34s %10.3f %10.0f\n", "cat 256 MiB: isoinfo -x", isoinfoCat, mib / isoinfoCat);
    if (osirroxCat >= 0) std::printf("%-34s %10.3f %10.0f\n", "cat 256 MiB: osirrox -extract", osirroxCat, mib / osirroxCat);
    std::printf("%-34s %10.3f\n", "list the tree: our driver", oursLs);
    if (toolLs >= 0) std::printf("%-34s %10.3f\n", "list the tree: vexltool ls -R", toolLs);
    if (isoinfoLs >= 0) std::printf("%-34s %10.3f\n", "list the tree: isoinfo -l", isoinfoLs);
    if (osirroxLs >= 0) std::printf("%-34s %10.3f\n", "list the tree: osirrox -find", osirroxLs);
    return 0;
}
