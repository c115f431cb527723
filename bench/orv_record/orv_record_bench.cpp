// Throughput of a recording through the library (producer, write cache, writer thread, MMC layer) to a
// simulated BD-RE whose backing file is on tmpfs, against the raw copy of the same bytes (cp) and
// against xorriso writing the image to a file (-as cdrecord dev=stdio:FILE): whole processes in turns
// (ours is this program started again as a child), medians of 5, every output in the same folder. What
// each wrote is compared with the image after its last run, untimed: FAILED when it differs.
//
// Usage: orv_record_bench [MIB] [DIR]   (defaults: 2048, /dev/shm; a work folder is made in DIR)
//        orv_record_bench --child SOURCE DISC  (the child: one recording, exit 0 on success)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kit/aspi.h>
#include <kit/sim_recorder.h>

#include "bench_kit.h"
#include "orv.h"

namespace {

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

// The wizard's way: pieces of 16 blocks read from the image file and handed to orvWrite.
bool RecordThroughLibrary(const std::string& source, const std::string& disc) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return false;
    const uint64_t bytes = static_cast<uint64_t>(st.st_size);
    auto sim = std::make_shared<kit::aspi::SimRecorder>(kit::aspi::SimDriveConfig::BdWriter());
    sim->SetLogging(false);
    uint32_t blocks = static_cast<uint32_t>(bytes / 2048);
    bool ok = sim->InsertBlank(kit::aspi::profile::kBdRe, blocks + 1024, disc, true);
    kit::aspi::Bus::Instance().UseConfiguration(false);
    kit::aspi::Bus::Instance().Attach(0, sim);
    if (!ok || orvInit(1024, 1, nullptr) != 0) return false;
    int fd = ::open(source.c_str(), O_RDONLY);
    std::vector<uint8_t> piece(16 * 2048);
    ok = fd >= 0 && orvOpenSession(1, 0x880, 1) == 0 && orvCreateFile("bench.iso", blocks) == 0;
    for (uint64_t off = 0; ok && off < bytes; off += piece.size()) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), bytes - off));
        ok = ::pread(fd, piece.data(), n, static_cast<off_t>(off)) == static_cast<ssize_t>(n) &&
             orvWrite(piece.data(), static_cast<uint32_t>(n)) == 0;
    }
    if (ok) ok = orvCloseFile() == 0;
    ORV_STATUS close = orvCloseSession();
    ok = ok && close == 0;
    if (fd >= 0) ::close(fd);
    orvDone();
    kit::aspi::Bus::Instance().Clear();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child") return RecordThroughLibrary(argv[2], argv[3]) ? 0 : 1;
    int mib = 2048;
    std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : benchkit::TempRoot();
    benchkit::Cli cli("orv_record_bench",
                      "Recording an image to a simulated BD-RE, against cp and xorriso writing the same bytes.");
    cli.Argument("MIB", "size of the image (2048)", &mib);
    cli.Argument("DIR", "where the work folder is made (/dev/shm, else $TMPDIR or /tmp)", &dir);
    if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
    const uint64_t bytes = uint64_t(mib) << 20;
    const benchkit::WorkDir folder(dir, "orv_record_bench");
    if (!folder.Ok()) return 1;
    const std::string& work = folder.Path();
    std::string source = work + "/source.iso", out = work + "/out.img";
    if (!MakeSource(source, bytes)) {
        std::fprintf(stderr, "cannot write %s\n", source.c_str());
        return 1;
    }
    const std::string clear = "rm -f '" + out + "'";
    // The disc (and xorriso's padded track) may run past the image: its first bytes are compared.
    const std::string same = "cmp -s -n " + std::to_string(bytes) + " '" + source + "' '" + out + "'";
    std::vector<benchkit::Contender> set = {
        {"orv (cache pipeline)", {{benchkit::SelfPath(), "--child", source, out}}, clear, false, same},
        {"xorriso stdio: device", {{"xorriso", "-as", "cdrecord", "dev=stdio:" + out, source}}, clear, false, same},
        {"cp (raw copy)", {{"cp", source, out}}, clear, true, same},
    };
    benchkit::RunInTurns(set, 5);
    const std::string title = "recording " + std::to_string(mib) + " MiB to a simulated BD-RE on " + dir;
    benchkit::PrintTurns(title.c_str(), set);
    return set[0].checkFailed ? 1 : 0;
}
