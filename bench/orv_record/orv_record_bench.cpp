// Throughput of a recording through the library (producer, write cache, writer thread, MMC layer) to a
// simulated BD-RE whose backing file is on tmpfs, against the raw copy of the same bytes (cp) and
// against xorriso writing the image to a file (-as cdrecord dev=stdio:FILE). Prints all three.
//
// Usage: orv_record_bench [MiB] [directory]   (defaults: 2048, /dev/shm)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kit/aspi.h>
#include <kit/sim_recorder.h>

#include "bench_spawn.h"
#include "orv.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

bool MakeSource(const std::string& path, uint64_t bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::vector<uint8_t> chunk(1 << 20);
    uint32_t x = 12345;
    for (auto& b : chunk) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    for (uint64_t off = 0; off < bytes; off += chunk.size()) {
        std::memcpy(chunk.data(), &off, sizeof off);  // every MiB differs
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

bool SameFiles(const std::string& a, const std::string& b, uint64_t bytes) {
    int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
    bool same = fa >= 0 && fb >= 0;
    std::vector<uint8_t> x(1 << 20), y(1 << 20);
    for (uint64_t off = 0; same && off < bytes; off += x.size()) {
        ssize_t n = ::pread(fa, x.data(), x.size(), static_cast<off_t>(off));
        ssize_t m = ::pread(fb, y.data(), y.size(), static_cast<off_t>(off));
        same = n == m && n > 0 && std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) == 0;
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return same;
}

// The wizard's way: pieces of 16 blocks read from the image file and handed to orvWrite.
double RecordThroughLibrary(const std::string& source, const std::string& disc, uint64_t bytes, bool* ok) {
    auto sim = std::make_shared<kit::aspi::SimRecorder>(kit::aspi::SimDriveConfig::BdWriter());
    sim->SetLogging(false);
    uint32_t blocks = static_cast<uint32_t>(bytes / 2048);
    *ok = sim->InsertBlank(kit::aspi::profile::kBdRe, blocks + 1024, disc, true);
    kit::aspi::Bus::Instance().UseConfiguration(false);
    kit::aspi::Bus::Instance().Attach(0, sim);
    if (!*ok || orvInit(1024, 1, nullptr) != 0) {
        *ok = false;
        return 0;
    }
    int fd = ::open(source.c_str(), O_RDONLY);
    std::vector<uint8_t> piece(16 * 2048);
    auto t0 = Clock::now();
    *ok = fd >= 0 && orvOpenSession(1, 0x880, 1) == 0 && orvCreateFile("bench.iso", blocks) == 0;
    for (uint64_t off = 0; *ok && off < bytes; off += piece.size()) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), bytes - off));
        *ok = ::pread(fd, piece.data(), n, static_cast<off_t>(off)) == static_cast<ssize_t>(n) &&
              orvWrite(piece.data(), static_cast<uint32_t>(n)) == 0;
    }
    if (*ok) *ok = orvCloseFile() == 0;
    ORV_STATUS close = orvCloseSession();
    auto t1 = Clock::now();
    *ok = *ok && close == 0;
    if (fd >= 0) ::close(fd);
    orvDone();
    kit::aspi::Bus::Instance().Clear();
    return Seconds(t0, t1);
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
    std::string dir = argc > 2 ? argv[2] : "/dev/shm";
    uint64_t bytes = mib << 20;
    std::string work = dir + "/orv_record_bench." + std::to_string(getpid());
    if (::mkdir(work.c_str(), 0700) != 0) {
        std::perror("mkdir");
        return 1;
    }
    std::string source = work + "/source.iso", copy = work + "/copy.iso", disc = work + "/bdre.img",
                xorrisoOut = work + "/xorriso.img";
    if (!MakeSource(source, bytes)) {
        std::fprintf(stderr, "cannot write %s\n", source.c_str());
        benchkit::SpawnQuiet({"rm", "-rf", work});
        return 1;
    }
    double mb = static_cast<double>(bytes) / (1 << 20);

    auto t0 = Clock::now();
    int cpStatus = benchkit::SpawnQuiet({"cp", source, copy});
    double cpTime = Seconds(t0, Clock::now());
    benchkit::SpawnQuiet({"rm", "-f", copy});

    bool ok = false;
    double ours = RecordThroughLibrary(source, disc, bytes, &ok);
    bool same = ok && SameFiles(source, disc, bytes);
    benchkit::SpawnQuiet({"rm", "-f", disc});

    t0 = Clock::now();
    int xStatus = benchkit::SpawnQuiet({"xorriso", "-as", "cdrecord", "dev=stdio:" + xorrisoOut, source});
    double xTime = Seconds(t0, Clock::now());
    benchkit::SpawnQuiet({"rm", "-rf", work});

    std::printf("recording %.0f MiB to a simulated BD-RE on %s\n", mb, dir.c_str());
    std::printf("  orv (cache pipeline)  : %7.3f s  %8.1f MiB/s  %s\n", ours, mb / ours,
                same ? "bytes identical" : "FAILED");
    std::printf("  cp (raw copy)         : %7.3f s  %8.1f MiB/s  %s\n", cpTime, mb / cpTime,
                cpStatus == 0 ? "" : "FAILED");
    std::printf("  xorriso stdio: device : %7.3f s  %8.1f MiB/s  %s\n", xTime, mb / xTime,
                xStatus == 0 ? "" : "FAILED");
    std::printf("  orv / cp = %.2f (goal at least 0.80)\n", cpTime / ours);
    return same ? 0 : 1;
}
