// Reads one 512 MiB file of an NTFS image in the page cache three ways and prints MiB/s for each:
// through the engine's file reads (FsVolume::OpenById, FsFile::Read), with ntfscat, and the same number
// of raw image bytes with cat.
// Usage: bench_ntfs_read [work directory]   (needs mkntfs, ntfscp and ntfscat)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vexl/DriverList.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexl/host/SystemClock.h"
#include "vexlkit/Memory.h"

namespace {

constexpr std::uint64_t kFileBytes = 512ull << 20;

int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

double TimeCommand(const std::string& cmd) {
    auto t = std::chrono::steady_clock::now();
    if (Run(cmd) != 0) return -1;
    return Seconds(t);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const std::string img = dir + "/bench_ntfs_read.img", src = dir + "/bench_ntfs_read.src";
    if (Run("command -v mkntfs >/dev/null && command -v ntfscp >/dev/null && command -v ntfscat >/dev/null") != 0) {
        std::printf("ntfs_read: ntfs-3g tools missing, nothing measured\n");
        return 0;
    }
    std::printf("ntfs_read: preparing a 640 MiB image with one 512 MiB file...\n");
    if (Run("rm -f " + img + " && truncate -s 640M " + img + " && mkntfs -F -Q -q -s 512 -c 4096 " + img +
            " >/dev/null 2>&1 && head -c " + std::to_string(kFileBytes) + " /dev/urandom > " + src + " && ntfscp " + img +
            " " + src + " big >/dev/null 2>&1 && rm -f " + src) != 0) {
        std::printf("ntfs_read: could not prepare the image\n");
        return 1;
    }
    const std::string inode = "64";
    // warm the page cache
    Run("cat " + img + " > /dev/null");

    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlhost::SystemClock clock;
    vexlhost::FileDevice dev;
    if (dev.Open(img, true, 0, 0, 512) != VEXL_SUCCESS) return 1;
    const VexlDriverDescription* ntfs = VexlFindDriver(VexlDefaultDrivers(), VEXL_FS_NTFS);
    FsVolume* vol = ntfs != nullptr ? ntfs->factory(&mem, &strings, &clock) : nullptr;
    double ours = -1;
    if (vol != nullptr && vol->Init(&dev, 0) == VEXL_SUCCESS && vol->OpenRoot() == VEXL_SUCCESS) {
        std::vector<std::uint8_t> buf(1 << 20);
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            auto t = std::chrono::steady_clock::now();
            // by record number, as ntfscat -i does: no directory lookup in the measured work
            FsNode* node = nullptr;
            std::uint64_t pos = 0;
            if (vol->OpenById(64, &node) == VEXL_SUCCESS && !node->IsDir()) {
                auto* file = static_cast<FsFile*>(node);
                for (;;) {
                    std::uint32_t done = 0;
                    if (file->Read(&pos, &done, buf.data(), static_cast<std::uint32_t>(buf.size())) != VEXL_SUCCESS ||
                        done == 0)
                        break;
                    pos += done;
                }
            }
            delete node;
            if (pos != kFileBytes) {
                std::printf("ntfs_read: read %llu bytes instead of %llu\n", static_cast<unsigned long long>(pos),
                            static_cast<unsigned long long>(kFileBytes));
                break;
            }
            best = std::min(best, Seconds(t));
        }
        if (best < 1e9) ours = best;
    }
    delete vol;
    double peer = 1e9, raw = 1e9;
    for (int round = 0; round < 3; ++round) {
        peer = std::min(peer, TimeCommand("ntfscat -i " + inode + " " + img + " > /dev/null"));
        raw = std::min(raw, TimeCommand("head -c " + std::to_string(kFileBytes) + " " + img + " > /dev/null"));
    }
    const double mib = static_cast<double>(kFileBytes) / (1 << 20);
    std::printf("ntfs_read: 512 MiB file, best of 3\n");
    std::printf("  ours (engine file reads): %8.1f MiB/s  (%.3f s)\n", ours > 0 ? mib / ours : 0.0, ours);
    std::printf("  ntfscat:                  %8.1f MiB/s  (%.3f s)\n", mib / peer, peer);
    std::printf("  cat of raw bytes:         %8.1f MiB/s  (%.3f s)\n", mib / raw, raw);
    if (ours > 0) std::printf("  ours / ntfscat: %.2fx faster; ours / raw: %.2f\n", peer / ours, raw / ours);
    Run("rm -f " + img);
    return 0;
}
