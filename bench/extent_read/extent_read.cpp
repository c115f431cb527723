// The floor of a single-threaded read of a fragmented file: the extents listed (byte offset and
// length in the image, one pair a line, in file order) read with one pread each into a 1 MiB buffer,
// split only where the buffer fills, and written to stdout as dd writes its blocks. No file system,
// no mount: what is left is the cost of reading those pages in that order. bench/run-all times it
// beside a fragmented NTFS read, against the same dd, from an extent list ntfsinfo gives.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_cli.h"

namespace {

struct Extent {
    std::uint64_t offset = 0;  // bytes from the image's start
    std::uint64_t length = 0;  // bytes
};

bool ReadExtents(const std::string& path, std::vector<Extent>* out) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        std::fprintf(stderr, "bench_extent_read: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    Extent e;
    int got = 0;
    while ((got = std::fscanf(f, "%" SCNu64 " %" SCNu64, &e.offset, &e.length)) == 2) out->push_back(e);
    const bool whole = got == EOF && !std::ferror(f);
    std::fclose(f);
    if (!whole) std::fprintf(stderr, "bench_extent_read: %s: not a list of \"offset length\" lines\n", path.c_str());
    return whole;
}

bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n != 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string image, list;
    benchkit::Cli cli("bench_extent_read", "reads the listed extents of an image to stdout, one pread each");
    cli.Argument("IMAGE", "the image the extents lie in", &image);
    cli.Argument("EXTENTS", "a file of \"offset length\" lines, in bytes, in file order", &list);
    if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
    if (image.empty() || list.empty()) {
        std::fprintf(stderr, "bench_extent_read: IMAGE and EXTENTS are both needed\n");
        return 2;
    }
    std::vector<Extent> extents;
    if (!ReadExtents(list, &extents)) return 1;
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "bench_extent_read: %s: %s\n", image.c_str(), std::strerror(errno));
        return 1;
    }
    constexpr std::size_t kBuffer = 1 << 20;  // dd's bs=1M
    char* buf = static_cast<char*>(std::aligned_alloc(4096, kBuffer));
    if (buf == nullptr) return 1;
    std::size_t fill = 0;
    for (const Extent& e : extents) {
        std::uint64_t at = e.offset, left = e.length;
        while (left != 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBuffer - fill));
            const ssize_t got = ::pread(fd, buf + fill, want, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                std::fprintf(stderr, "bench_extent_read: %s: %s at byte %" PRIu64 "\n", image.c_str(),
                             got < 0 ? std::strerror(errno) : "ends", at);
                return 1;
            }
            fill += static_cast<std::size_t>(got);
            at += static_cast<std::uint64_t>(got);
            left -= static_cast<std::uint64_t>(got);
            if (fill == kBuffer) {
                if (!WriteAll(STDOUT_FILENO, buf, fill)) {
                    std::perror("bench_extent_read: stdout");
                    return 1;
                }
                fill = 0;
            }
        }
    }
    if (fill != 0 && !WriteAll(STDOUT_FILENO, buf, fill)) {
        std::perror("bench_extent_read: stdout");
        return 1;
    }
    std::free(buf);
    ::close(fd);
    return 0;
}
