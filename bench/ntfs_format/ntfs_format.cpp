// Formats sparse images of 8 GiB and 256 GiB as NTFS with 4 KiB clusters, as whole processes in turns,
// medians of 5: vexltool format against mkntfs -Q -F, each on a fresh image (made untimed); then the
// bytes each left allocated in the image.
// Usage: bench_ntfs_format [work directory]   (needs mkntfs; vexltool built beside it)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_kit.h"

namespace {

using benchkit::Contender;
using benchkit::Shell;

std::uint64_t AllocatedBytes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const std::string img = dir + "/bench_ntfs_format.img";
    const std::string tool = benchkit::ProgramFolder() + "vexltool";
    if (!benchkit::HavePrograms({"mkntfs"}) || access(tool.c_str(), X_OK) != 0) {
        std::printf("ntfs_format: mkntfs or vexltool missing, nothing measured\n");
        return 0;
    }
    for (std::uint64_t gib : {8ull, 256ull}) {
        const std::string fresh = "rm -f " + img + " && truncate -s " + std::to_string(gib << 30) + " " + img;
        const benchkit::Command ours({tool, img, "format", "ntfs", "--cluster", "4096", "--label", "Bench"});
        const benchkit::Command peer({"mkntfs", "-Q", "-F", "-q", "-s", "512", "-c", "4096", "-L", "Bench", img});
        std::vector<Contender> set = {{"vexltool format ntfs", ours, fresh}, {"mkntfs -Q", peer, fresh}};
        benchkit::RunInTurns(set, 5);
        std::uint64_t allocated[2] = {};
        for (int k = 0; k < 2; ++k) {
            if (Shell(fresh) == 0 && benchkit::Spawn(set[std::size_t(k)].cmd) == 0) allocated[k] = AllocatedBytes(img);
        }
        const std::string title = "ntfs_format " + std::to_string(gib) + " GiB, 4096-byte clusters";
        benchkit::PrintTurns(title.c_str(), set);
        std::printf("  allocated afterwards: ours %llu bytes, mkntfs %llu bytes\n",
                    static_cast<unsigned long long>(allocated[0]), static_cast<unsigned long long>(allocated[1]));
    }
    Shell("rm -f " + img);
    return 0;
}
