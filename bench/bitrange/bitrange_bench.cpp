// Times the allocator's bitmap work on a fragmented bitmap of a 2 TiB volume with 4 KiB clusters
// (512 Mi clusters, 64 MiB of bitmap): counting used clusters, finding free runs of several lengths
// from many starting points, and the cluster allocator's windowed search over the same bitmap. The
// reference is a plain loop that tests one bit at a time, as a simple allocator would; a row where
// ours finds another answer than the loop prints FAILED, not a figure.
//
//   bitrange_bench [MEGACLUSTERS]   (default 512)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench_cli.h"
#include "vexl/driver/BitRange.h"
#include "vexl/driver/Bitmap.h"

namespace {

// Builds one bitmap in memory and runs three kinds of work over it: a count, searches for clear
// runs, and a cluster allocator that reads the same bytes through callbacks. The count and the
// searches are each timed twice, once with the library's call and once with the bit loop, and a
// figure is printed only after the two results agree. The allocator has no such reference, so its
// rows carry times alone. The random generator is shared by all stages, so adding or moving a draw
// changes every later starting point.
double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Bits run from the lowest of each byte: n = 10 tests bit 2 of byte 1. The order has to match that
// of BitsSet, or the reference would read another map.
bool Bit(const std::uint8_t* b, std::uint64_t n) { return b[n >> 3] >> (n & 7) & 1; }

std::uint32_t NaiveCount(const std::uint8_t* b, std::uint32_t bits) {
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < bits; ++i) n += Bit(b, i);
    return n;
}

// Searches from start to the end, then again from bit 0, and returns the first bit of the run or
// VEXL_NO_BIT. With len 4, a fourth clear bit at i = 12 gives 12 + 1 - 4 = 9.
std::uint32_t NaiveFind(const std::uint8_t* b, std::uint32_t bits, std::uint32_t start, std::uint32_t len) {
    std::uint32_t run = 0;
    for (std::uint64_t i = start; i < bits; ++i) {
        run = Bit(b, i) ? 0 : run + 1;
        if (run == len) return static_cast<std::uint32_t>(i + 1 - len);
    }
    // Cleared so that free bits at the end of the map never join those at its beginning.
    run = 0;
    // The second pass goes len - 1 bits past start, to catch a run that begins before start and
    // crosses it. With start 10 and len 4 it reads bits 0 to 12, so the last candidate begins at
    // 9.
    for (std::uint64_t i = 0; i < std::uint64_t{start} + len - 1 && i < bits; ++i) {
        run = Bit(b, i) ? 0 : run + 1;
        if (run == len) return static_cast<std::uint32_t>(i + 1 - len);
    }
    return VEXL_NO_BIT;
}

class PlainMemory : public MemoryOps {
public:
    void Fill(void* b, int v, std::size_t n) noexcept override { std::memset(b, v, n); }
    void Copy(void* d, const void* s, std::size_t n) noexcept override { std::memcpy(d, s, n); }
    void Move(void* d, const void* s, std::size_t n) noexcept override { std::memmove(d, s, n); }
    int Compare(const void* a, const void* b, std::size_t n) noexcept override { return std::memcmp(a, b, n); }
    void* Alloc(std::size_t n) noexcept override { return std::malloc(n); }
    void Free(void* p) noexcept override { std::free(p); }
};

// Stands in for the volume under the allocator: transfers are memory copies, so its times hold no
// device cost. The vector is borrowed and must outlive the allocator.
struct Disk {
    std::vector<std::uint8_t>* bytes;
    // The position is a byte offset into the vector, and every direction but VEXL_BITMAP_WRITE
    // reads.
    static VexlStatus Io(const std::uint64_t* at, void* buf, std::uint32_t n, std::uint32_t dir, void* ctx) noexcept {
        auto* d = static_cast<Disk*>(ctx);
        if (dir == VEXL_BITMAP_WRITE) std::memcpy(d->bytes->data() + *at, buf, n);
        else std::memcpy(buf, d->bytes->data() + *at, n);
        return VEXL_SUCCESS;
    }
};

}  // namespace

int main(int argc, char** argv) {
    int megaclusters = 512;
    benchkit::Cli cli("bitrange_bench",
                      "Bit-range primitives and the cluster allocator against a plain bit-at-a-time loop.");
    cli.Argument("MEGACLUSTERS", "clusters of the bitmap, in units of 2^20 (512; at most 4095)", &megaclusters);
    if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
    // 4095 * 2^20 is 4293918720, which still fits 32 bits; 4096 would wrap the cluster count to 0.
    if (megaclusters > 4095) return cli.Fail("MEGACLUSTERS is at most 4095 (cluster numbers are 32-bit)");
    const std::uint32_t mega = static_cast<std::uint32_t>(megaclusters);
    const std::uint32_t bits = mega * 1024u * 1024u;
    std::vector<std::uint8_t> map((bits + 63) / 64 * 8, 0);
    // 90 % used, in runs: long used stretches with short free gaps, the shape of an aged volume.
    std::mt19937 rng(1);
    // Each used stretch has at least one cluster, so two gaps never merge and no gap exceeds 120.
    // The fixed seed gives the same map for the same size on each run.
    for (std::uint64_t i = 0; i < bits;) {
        const std::uint64_t used = 1 + rng() % 2000;
        const std::uint64_t gap = 1 + rng() % 120;
        const std::uint64_t end = i + used < bits ? i + used : bits;
        BitsSet(map.data(), static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(end - i));
        i = end + gap;
    }
    std::printf("bitmap: %u clusters, %zu bytes\n", bits, map.size());

    auto t = std::chrono::steady_clock::now();
    const std::uint32_t ours = BitsCountSet(map.data(), 0, bits);
    const double oursCount = Seconds(t);
    t = std::chrono::steady_clock::now();
    const std::uint32_t ref = NaiveCount(map.data(), bits);
    const double refCount = Seconds(t);
    if (ours != ref) {
        std::printf("count used:        FAILED (ours %u, the bit loop %u)\n", ours, ref);
    } else {
        std::printf("count used:        ours %8.4f s   bit loop %8.4f s   (%u, same)\n", oursCount, refCount, ours);
    }

    const std::uint32_t lengths[] = {1, 16, 100, 119, 121};  // no free run is longer than 120
    for (std::uint32_t len : lengths) {
        // A run of 121 does not exist, so each such search makes the bit loop walk the whole map;
        // two are enough.
        std::vector<std::uint32_t> starts(len > 120 ? 2 : 64);
        for (auto& s : starts) s = rng() % bits;
        std::uint64_t sumOurs = 0, sumRef = 0;
        t = std::chrono::steady_clock::now();
        for (std::uint32_t s : starts) sumOurs += BitsFindClearRun(map.data(), bits, s, len);
        const double a = Seconds(t);
        t = std::chrono::steady_clock::now();
        for (std::uint32_t s : starts) sumRef += NaiveFind(map.data(), bits, s, len);
        const double b = Seconds(t);
        if (sumOurs != sumRef) {
            std::printf("find run of %3u:   FAILED (ours found other runs than the bit loop)\n", len);
        } else {
            std::printf("find run of %3u:   ours %8.4f s   bit loop %8.4f s   (%zu searches, same)\n", len, a, b,
                        starts.size());
        }
    }

    // The allocator in its windowed form (4 KiB windows, as the NTFS driver opens it) and whole.
    PlainMemory mem;
    Disk disk{&map};
    // The second window, 1 GiB, exceeds the largest bitmap allowed here, 536739840 bytes for 4095
    // megaclusters.
    for (std::uint32_t window : {4096u, 1u << 30}) {
        ClusterAllocator a(&mem);
        t = std::chrono::steady_clock::now();
        if (a.Open(bits, &Disk::Io, &disk, true, 4096, window) != VEXL_SUCCESS) return 1;
        const double open = Seconds(t);
        t = std::chrono::steady_clock::now();
        std::uint64_t found = 0;
        for (int i = 0; i < 64; ++i) {
            Vexl::Lcn at;
            if (a.FindClearRun(Vexl::Lcn(rng() % bits), 100, &at, nullptr)) found += at.value();
        }
        const double search = Seconds(t);
        Vexl::Lcn none;
        t = std::chrono::steady_clock::now();
        // True means a run of 121 was found, which this map cannot hold; the row then shows
        // "(found?)".
        const bool missing = a.FindClearRun(Vexl::Lcn(rng() % bits), 121, &none, nullptr);
        const double miss = Seconds(t);
        Vexl::Lcn largest;
        t = std::chrono::steady_clock::now();
        const std::uint32_t len = a.LargestClearRun(&largest, nullptr);
        const double big = Seconds(t);
        std::printf("allocator %-8s open %7.4f s, 64 searches %7.4f s, a failing search %7.4f s%s, largest run %u in "
                    "%7.4f s, %u KiB\n",
                    a.IsWindowed() ? "windowed" : "whole", open, search, miss, missing ? " (found?)" : "", len, big,
                    a.MemoryUsage(true) / 1024);
    }
    // A FAILED row leaves the exit status at 0, so a script has to look for the word in the
    // output.
    return 0;
}
