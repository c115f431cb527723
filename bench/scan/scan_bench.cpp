// Times ScanBadSectors over an image file (verify in 512-sector chunks) against badblocks' read-only
// test of the same image with the same block and batch size, both through the page cache (badblocks
// -B: its default direct I/O would read the disk where ours reads the cache), whole processes in
// turns (ours is this program started again as a child), medians of 5, dd with 1 MiB blocks of the
// image as the limit; then the halving cost when a device has
// scattered bad sectors (in memory, in process, where no peer runs).
//
//   scan_bench [--dir DIR] [MEGABYTES]   (default 512; the image is made in a work folder and removed afterwards)
//   scan_bench --child IMAGE (the child: one scan of the image, exit 0 on success)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "vexl/Format.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/HeapMemory.h"
#include "vexlkit/Kit.h"

namespace {

int Child(const char* image) {
    struct stat st {};
    if (::stat(image, &st) != 0) return 1;
    const std::uint64_t first = 0, sectors = static_cast<std::uint64_t>(st.st_size) / 512;
    vexlhost::HeapMemory memory;
    vexlhost::FileDevice device;
    if (device.Open(image, true) != VEXL_SUCCESS) return 1;
    BadSectorRecord* list = nullptr;
    const VexlStatus status = ScanBadSectors(&first, &sectors, &device, &memory, nullptr, &list);
    const bool clean = list == nullptr || list[0].count == 0;
    memory.Free(list);
    return status == VEXL_SUCCESS && clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--child") return Child(argv[2]);
    int size = 512;
    std::string parent = benchkit::TempRoot();
    benchkit::Cli cli("scan_bench",
                      "Surface scan over an image file against e2fsprogs' badblocks reading the same image.");
    cli.Argument("MEGABYTES", "size of the image (512)", &size);
    cli.Text("--dir", "DIR", "where the work folder is made ($TMPDIR or /tmp)", &parent);
    if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
    const std::uint64_t megabytes = static_cast<std::uint64_t>(size);
    const benchkit::WorkDir work(parent, "scan_bench");
    if (!work.Ok()) return 1;
    const std::string image = work / "image.bin";
    const char* path = image.c_str();
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    // Real data, not a sparse hole: the page cache then holds the same bytes for both readers.
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (std::uint64_t i = 0; i < megabytes; ++i) {
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            close(fd);
            return 1;
        }
    }
    close(fd);
    benchkit::Spawn({{"cat", path}});  // warm the cache for both
    // badblocks prints the bad blocks it found: none.
    std::vector<benchkit::Contender> set = {
        {"ScanBadSectors", {{benchkit::SelfPath(), "--child", path}}},
        {"badblocks -B -b 512 -c 512", {{"badblocks", "-B", "-b", "512", "-c", "512", path}}, "", false,
         "test -z \"$(badblocks -B -b 512 -c 512 " + std::string(path) + ")\""},
        {"dd bs=1M (limit)", {{"dd", "if=" + std::string(path), "of=/dev/null", "bs=1M"}}, "", true},
    };
    benchkit::RunInTurns(set, 5);
    const std::string title = "surface scan of a " + std::to_string(megabytes) + " MiB image (cached)";
    benchkit::PrintTurns(title.c_str(), set);

    vexlhost::HeapMemory memory;
    const std::uint64_t first = 0;
    // Scattered damage: one bad sector in every 64 on a 64 MiB in-memory device.
    vexlkit::MemoryDevice mem(64ull << 20);
    const std::uint64_t memSectors = (64ull << 20) / 512;
    for (std::uint64_t s = 7; s < memSectors; s += 64) mem.AddBadSectors(s, 1);
    const auto t0 = std::chrono::steady_clock::now();
    BadSectorRecord* list = nullptr;
    ScanBadSectors(&first, &memSectors, &mem, &memory, nullptr, &list);
    const double damaged = benchkit::Seconds(t0);
    std::size_t records = 0;
    while (list != nullptr && list[records].count != 0) ++records;
    memory.Free(list);
    std::printf("  %zu scattered bad sectors in 64 MiB: %.3f s, %zu verifies\n", records, damaged, mem.Verifies().size());
    return 0;
}
