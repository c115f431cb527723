// Formats sparse images of 8 GiB and 256 GiB as NTFS with 4 KiB clusters, with our formatter and
// with `mkntfs -Q -F`, and prints for each the best wall time of three runs and the bytes written
// (ours counted at the device, both measured as the image's allocated bytes afterwards).
// Usage: bench_ntfs_format [work directory]   (needs mkntfs)
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vexl/Format.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexl/host/SystemClock.h"
#include "vexlkit/Memory.h"

namespace {

int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

std::uint64_t AllocatedBytes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// Counts what the formatter hands to the device.
class CountingDevice : public vexlhost::FileDevice {
public:
    VexlStatus Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept override {
        bytes += static_cast<std::uint64_t>(count) * GetBlockSize();
        return FileDevice::Write(first, buffer, count);
    }
    std::uint64_t bytes = 0;
};

bool Fresh(const std::string& img, std::uint64_t size) {
    return Run("rm -f " + img + " && truncate -s " + std::to_string(size) + " " + img) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const std::string img = dir + "/bench_ntfs_format.img";
    const bool havePeer = Run("command -v mkntfs >/dev/null 2>&1") == 0;
    constexpr std::uint32_t kCluster = 4096;
    for (std::uint64_t gib : {8ull, 256ull}) {
        const std::uint64_t size = gib << 30;
        double ours = 1e9, theirs = 1e9;
        std::uint64_t oursCounted = 0, oursAllocated = 0, theirsAllocated = 0;
        for (int round = 0; round < 3; ++round) {
            if (!Fresh(img, size)) return 1;
            vexlkit::CheckedMemory memory;
            vexlhost::FullStrings strings;
            vexlhost::SystemClock clock;
            CountingDevice device;
            if (device.Open(img, false, 0, 0, 512) != VEXL_SUCCESS) return 1;
            const auto t = std::chrono::steady_clock::now();
            const VexlStatus s = VexlFormatVolume(VEXL_FS_NTFS, &memory, &strings, &device, &clock, nullptr, 1, 512,
                                                  kCluster, VEXL_NAME_8BIT, "Bench", nullptr);
            device.Close();
            const double took = Seconds(t);
            if (s != VEXL_SUCCESS) {
                std::printf("ntfs_format: our format failed (0x%X)\n", s);
                return 1;
            }
            if (took < ours) ours = took;
            oursCounted = device.bytes;
            oursAllocated = AllocatedBytes(img);
            if (!havePeer) continue;
            if (!Fresh(img, size)) return 1;
            const auto p = std::chrono::steady_clock::now();
            if (Run("mkntfs -Q -F -q -s 512 -c " + std::to_string(kCluster) + " -L Bench " + img + " >/dev/null 2>&1") != 0) {
                std::printf("ntfs_format: mkntfs failed\n");
                return 1;
            }
            const double peer = Seconds(p);
            if (peer < theirs) theirs = peer;
            theirsAllocated = AllocatedBytes(img);
        }
        std::printf("ntfs_format %3llu GiB, %u-byte clusters: ours %.3f s, %llu bytes written (%llu allocated)",
                    static_cast<unsigned long long>(gib), kCluster, ours, static_cast<unsigned long long>(oursCounted),
                    static_cast<unsigned long long>(oursAllocated));
        if (havePeer)
            std::printf("; mkntfs -Q %.3f s, %llu allocated", theirs, static_cast<unsigned long long>(theirsAllocated));
        std::printf("\n");
    }
    Run("rm -f " + img);
    return 0;
}
