// Builds a Rock Ridge image of a host tree through the orv API and reads every block of it into an
// image file, then makes the same image with genisoimage -R and with xorriso -as mkisofs -R, and
// prints the three times.
//
//   iso_build [TREE] [WORK_DIR]
//
// Without TREE a tree of about 1 GiB of mixed files is generated in WORK_DIR (default: $TMPDIR or
// /tmp) and removed afterwards. The tree is read once before timing, so all three runs read it from
// the page cache.
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_spawn.h"
#include "image_host_tree.h"

extern char** environ;

namespace {

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

void WriteFile(const std::string& path, size_t size, unsigned seed) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::vector<unsigned char> chunk(1 << 16);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<unsigned char>(seed * 131 + i * 7);
    for (size_t done = 0; done < size;) {
        size_t n = std::min(chunk.size(), size - done);
        std::fwrite(chunk.data(), 1, n, f);
        done += n;
    }
    std::fclose(f);
}

// About 1 GiB: 96 large files (4-16 MB), 3000 small ones (0-64 KB) in 30 folders, a few deep paths.
uint64_t MakeTree(const std::string& root) {
    mkdir(root.c_str(), 0755);
    uint64_t total = 0;
    unsigned seed = 1;
    std::string big = root + "/large";
    mkdir(big.c_str(), 0755);
    for (int i = 0; i < 96; ++i) {
        size_t size = (4u << 20) + (static_cast<size_t>(seed * 2654435761u % 12) << 20) + seed % 2048;
        WriteFile(big + "/image" + std::to_string(i) + ".bin", size, seed++);
        total += size;
    }
    for (int d = 0; d < 30; ++d) {
        std::string dir = root + "/folder " + std::to_string(d);
        mkdir(dir.c_str(), 0755);
        for (int i = 0; i < 100; ++i) {
            size_t size = (seed * 2654435761u) % 65536;
            WriteFile(dir + "/document-" + std::to_string(i) + ".txt", size, seed++);
            total += size;
        }
    }
    std::string deep = root;
    for (int level = 0; level < 7; ++level) {
        deep += "/level" + std::to_string(level);
        mkdir(deep.c_str(), 0755);
        WriteFile(deep + "/note.txt", 1000, seed++);
    }
    return total;
}

uint64_t g_warm = 0;
int Warm(const char* path, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_F) {
        std::vector<char> buf(1 << 20);
        if (FILE* f = std::fopen(path, "rb")) {
            size_t n;
            while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) g_warm += n;
            std::fclose(f);
        }
    }
    return 0;
}

int Remove(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    std::string work = argc > 2 ? argv[2] : (tmp != nullptr ? tmp : "/tmp");
    std::string base = work + "/iso_build_XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string dir = buf.data();
    std::string tree = argc > 1 ? argv[1] : dir + "/tree";
    if (argc <= 1) {
        std::printf("generating a tree of %.0f MiB...\n", MakeTree(tree) / 1048576.0);
    }
    nftw(tree.c_str(), Warm, 16, FTW_PHYS);
    std::printf("tree: %s (%.0f MiB)\n", tree.c_str(), g_warm / 1048576.0);

    // orv: build through the API and read every block into an image file.
    if (orvInit(0, 0, nullptr) != 0) return 1;
    auto start = std::chrono::steady_clock::now();
    ORV_HANDLE fs = 0;
    orvtest::HostTreeOptions options;
    options.hiddenPrefix.clear();
    ORV_STATUS s = orvtest::BuildFromHostTree(tree, &fs, options);
    if (s == 0) s = orvBuildImage(fs);
    if (s == 0) s = orvtest::WriteImage(fs, dir + "/orv.iso");
    double ours = Seconds(start);
    uint32_t blocks = 0;
    orvGetImageSizeInLBs(fs, &blocks);
    orvDestroyFileSystem(&fs);
    orvDone();
    if (s != 0) {
        std::fprintf(stderr, "orv failed with status %u\n", s);
        return 1;
    }
    double mib = blocks * 2048.0 / 1048576.0;

    start = std::chrono::steady_clock::now();
    int g = benchkit::SpawnQuiet({"genisoimage", "-quiet", "-R", "-o", dir + "/genisoimage.iso", tree});
    double genisoimage = Seconds(start);
    start = std::chrono::steady_clock::now();
    int x = benchkit::SpawnQuiet({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-o", dir + "/xorriso.iso", tree});
    double xorriso = Seconds(start);

    std::printf("image: %.0f MiB\n", mib);
    std::printf("orv build + block sweep    : %7.3f s  %8.1f MiB/s\n", ours, mib / ours);
    if (g == 0)
        std::printf("genisoimage -R -o          : %7.3f s  %8.1f MiB/s\n", genisoimage, mib / genisoimage);
    else
        std::printf("genisoimage -R -o          : failed (%d)\n", g);
    if (x == 0)
        std::printf("xorriso -as mkisofs -R -o  : %7.3f s  %8.1f MiB/s\n", xorriso, mib / xorriso);
    else
        std::printf("xorriso -as mkisofs -R -o  : failed (%d)\n", x);

    nftw(dir.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
