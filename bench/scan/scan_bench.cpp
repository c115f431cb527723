// Times ScanBadSectors over an image file (verify in 512-sector chunks) against badblocks' read-only
// test of the same image with the same block and batch size (badblocks reads past the page cache where
// it can, so its figure includes the disk), and the halving cost when a
// device has scattered bad sectors (in memory, where no peer runs).
//
//   scan_bench [MEGABYTES]   (default 512; the image is made in /tmp and removed afterwards)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vexl/Format.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/HeapMemory.h"
#include "vexlkit/Kit.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

int RunQuiet(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    if (megabytes == 0) {
        std::fprintf(stderr, "usage: scan_bench [MEGABYTES]\n");
        return 2;
    }
    char path[] = "/tmp/scan-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 1;
    // Real data, not a sparse hole: the page cache then holds the same bytes for both readers.
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (std::uint64_t i = 0; i < megabytes; ++i) {
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
    }
    close(fd);
    const std::uint64_t sectors = megabytes * 2048;

    vexlhost::HeapMemory memory;
    vexlhost::FileDevice device;
    if (device.Open(path, true) != VEXL_SUCCESS) return 1;
    RunQuiet({"cat", path});  // warm the cache for both

    const std::uint64_t first = 0;
    BadSectorRecord* list = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    VexlStatus st = ScanBadSectors(&first, &sectors, &device, &memory, nullptr, &list);
    double ours = Seconds(t0);
    memory.Free(list);

    t0 = std::chrono::steady_clock::now();
    int rc = RunQuiet({"badblocks", "-b", "512", "-c", "512", path});
    double peer = Seconds(t0);

    std::printf("surface scan of %llu MiB image (cached)\n", static_cast<unsigned long long>(megabytes));
    std::printf("  ScanBadSectors: %.3f s  %.0f MiB/s  (status 0x%X)\n", ours, megabytes / ours, st);
    if (rc == 0) {
        std::printf("  badblocks -b 512 -c 512: %.3f s  %.0f MiB/s\n", peer, megabytes / peer);
    } else {
        std::printf("  badblocks: not run (exit %d)\n", rc);
    }
    unlink(path);

    // Scattered damage: one bad sector in every 64 on a 64 MiB in-memory device.
    vexlkit::MemoryDevice mem(64ull << 20);
    const std::uint64_t memSectors = (64ull << 20) / 512;
    for (std::uint64_t s = 7; s < memSectors; s += 64) mem.AddBadSectors(s, 1);
    t0 = std::chrono::steady_clock::now();
    list = nullptr;
    st = ScanBadSectors(&first, &memSectors, &mem, &memory, nullptr, &list);
    double damaged = Seconds(t0);
    std::size_t records = 0;
    while (list != nullptr && list[records].count != 0) ++records;
    memory.Free(list);
    std::printf("  %zu scattered bad sectors in 64 MiB: %.3f s, %zu verifies\n", records, damaged, mem.Verifies().size());
    return 0;
}
