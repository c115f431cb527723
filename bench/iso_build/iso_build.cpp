// Builds a Rock Ridge image of a host tree through the orv API and reads every block of it into an
// image file, against genisoimage -R and xorriso -as mkisofs -R making the same image: whole
// processes in turns (ours is this program started again as a child), medians of 5, every image
// written to the same folder. After each side's last run, untimed, isoinfo judges the image it made:
// every name of the tree listed under its Rock Ridge name, and the first large file read back the same.
//
//   iso_build [TREE] [WORK_DIR]
//   iso_build --child TREE IMAGE     (the child: one build, exit 0 on success)
//
// Without TREE a tree of about 1 GiB of mixed files is generated in WORK_DIR (default: $TMPDIR or
// /tmp) and removed afterwards. The tree is read once before timing, so every run reads it from
// the page cache.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "image_host_tree.h"

namespace {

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

// One build through the orv API, every block read into the image file.
int Child(const std::string& tree, const std::string& image) {
    if (orvInit(0, 0, nullptr) != 0) return 1;
    ORV_HANDLE fs = 0;
    orvtest::HostTreeOptions options;
    options.hiddenPrefix.clear();
    ORV_STATUS s = orvtest::BuildFromHostTree(tree, &fs, options);
    if (s == 0) s = orvBuildImage(fs);
    if (s == 0) s = orvtest::WriteImage(fs, image);
    orvDestroyFileSystem(&fs);
    orvDone();
    if (s != 0) std::fprintf(stderr, "orv failed with status %u\n", s);
    return s == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3]);
    std::string tree, parent = benchkit::TempRoot();
    benchkit::Cli cli("iso_build",
                      "Image build and full block sweep: orv against genisoimage and xorriso on the same tree.");
    cli.Argument("TREE", "the tree to build from (default: about 1 GiB of mixed files made in the work folder)", &tree);
    cli.Argument("WORK_DIR", "where the work folder is made ($TMPDIR or /tmp)", &parent);
    if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
    struct stat given {};
    if (!tree.empty() && (stat(tree.c_str(), &given) != 0 || !S_ISDIR(given.st_mode)))
        return cli.Fail(tree + ": no such folder");
    const benchkit::WorkDir work(parent, "iso_build");
    if (!work.Ok()) return 1;
    const std::string& dir = work.Path();
    const bool generated = tree.empty();
    if (generated) tree = dir + "/tree";
    if (generated) {
        std::printf("generating a tree of %.0f MiB...\n", MakeTree(tree) / 1048576.0);
    }
    nftw(tree.c_str(), Warm, 16, FTW_PHYS);
    std::printf("tree: %s (%.0f MiB)\n", tree.c_str(), g_warm / 1048576.0);

    const std::string image = dir + "/out.iso", clear = "rm -f '" + image + "'";
    std::string judge = "test $(isoinfo -R -f -i '" + image + "' | wc -l) -eq $(cd '" + tree +
                        "' && find . -mindepth 1 | wc -l)";
    if (generated)
        judge += " && isoinfo -R -i '" + image + "' -x /large/image0.bin | cmp -s - '" + tree + "/large/image0.bin'";
    std::vector<benchkit::Contender> set = {
        {"orv build + block sweep", {{benchkit::SelfPath(), "--child", tree, image}}, clear, false, judge},
        {"genisoimage -R -o", {{"genisoimage", "-quiet", "-R", "-o", image, tree}}, clear, false, judge},
        {"xorriso -as mkisofs -R -o", {{"xorriso", "-as", "mkisofs", "-quiet", "-R", "-o", image, tree}}, clear, false,
         judge},
    };
    benchkit::RunInTurns(set, 5);
    struct stat st {};
    if (benchkit::Shell(clear) == 0 && benchkit::Spawn(set[0].cmd) == 0 && ::stat(image.c_str(), &st) == 0)
        std::printf("image: %.0f MiB\n", double(st.st_size) / 1048576.0);
    benchkit::PrintTurns("iso_build: a Rock Ridge image of the tree", set);
    return 0;
}
