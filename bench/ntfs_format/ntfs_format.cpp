// Formats sparse images of 8 GiB and 256 GiB as NTFS with 4 KiB clusters, as whole processes in turns,
// medians of 5: vexltool format against mkntfs -Q -F, each on a fresh image (made untimed); then the
// bytes each left allocated in the image (what it wrote). After each side's last run, untimed, the
// ntfs-3g tools judge the volume it made (ntfsfix -n, ntfsls, a file copied in and out), and the same
// command formats a small image full of random bytes, judged the same way: a format that leaves
// something it needs unwritten (trusting the holes of a sparse image to read as zeros) fails there.
// Usage: bench_ntfs_format [WORK_DIR]   (needs mkntfs and the ntfs-3g tools; vexltool beside it)
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_kit.h"

namespace {

using benchkit::Contender;
using benchkit::Shell;

// ntfs-3g's tools judge the volume in `img`: clean, listed, and a file copied in reads back the same.
std::string Judged(const std::string& img, const std::string& probe) {
    return "ntfsfix -n " + img + " && test $(ntfsls -s -p / " + img + " | wc -l) -ge 11 && ntfscp " + img + " " + probe +
           " /probe.txt && ntfscat " + img + " /probe.txt | cmp -s - " + probe + " && ntfsfix -n " + img;
}

// The 512-byte blocks a check found allocated in the image, as it wrote them to `path`, in bytes.
std::uint64_t AllocatedBlocks(const std::string& path) {
    std::uint64_t blocks = 0;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        if (std::fscanf(f, "%" SCNu64, &blocks) != 1) blocks = 0;
        std::fclose(f);
    }
    return blocks * 512;
}

}  // namespace

int main(int argc, char** argv) {
    std::string parent = benchkit::TempRoot();
    benchkit::Cli cli("bench_ntfs_format", "NTFS format of large sparse images: vexltool format against mkntfs -Q.");
    cli.Argument("WORK_DIR", "where the work folder is made ($TMPDIR or /tmp)", &parent);
    if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
    const benchkit::WorkDir work(parent, "bench_ntfs_format");
    if (!work.Ok()) return 1;
    const std::string& dir = work.Path();
    const std::string img = dir + "/bench_ntfs_format.img";
    const std::string tool = benchkit::ProgramFolder() + "vexltool";
    if (!benchkit::HavePrograms({"mkntfs", "ntfsfix", "ntfsls", "ntfscp", "ntfscat"}) || access(tool.c_str(), X_OK) != 0) {
        std::printf("ntfs_format: the ntfs-3g tools or vexltool missing, nothing measured\n");
        return 0;
    }
    const std::string probe = dir + "/bench_ntfs_format.probe", dirty = dir + "/bench_ntfs_format.dirty";
    Shell("yes probe | head -c 6000 > " + probe);
    const std::string randomImage = "head -c 536870912 /dev/urandom > " + dirty + " && ";
    for (std::uint64_t gib : {8ull, 256ull}) {
        const std::string fresh = "rm -f " + img + " && truncate -s " + std::to_string(gib << 30) + " " + img;
        auto oursOn = [&](const std::string& image) {
            return std::vector<std::string>{tool, image, "format", "ntfs", "--cluster", "4096", "--label", "Bench"};
        };
        auto peerOn = [](const std::string& image) {
            return std::vector<std::string>{"mkntfs", "-Q", "-F", "-q", "-s", "512", "-c", "4096", "-L", "Bench", image};
        };
        // The check writes into the image: what the format wrote is counted first.
        auto judge = [&](const std::vector<std::string>& onRandom, const std::string& side) {
            return "stat -c %b " + img + " > " + img + "." + side + " && " + Judged(img, probe) + " && " + randomImage +
                   benchkit::ShellLine(onRandom) + " >/dev/null && " + Judged(dirty, probe);
        };
        std::vector<Contender> set = {
            {"vexltool format ntfs", benchkit::Command(oursOn(img)), fresh, false, judge(oursOn(dirty), "ours")},
            {"mkntfs -Q", benchkit::Command(peerOn(img)), fresh, false, judge(peerOn(dirty), "peer")}};
        benchkit::RunInTurns(set, 5);
        std::uint64_t allocated[2] = {AllocatedBlocks(img + ".ours"), AllocatedBlocks(img + ".peer")};
        const std::string title = "ntfs_format " + std::to_string(gib) + " GiB, 4096-byte clusters";
        benchkit::PrintTurns(title.c_str(), set);
        std::printf("  allocated afterwards: ours %llu bytes, mkntfs %llu bytes\n",
                    static_cast<unsigned long long>(allocated[0]), static_cast<unsigned long long>(allocated[1]));
    }
    Shell("rm -f " + img + " " + img + ".ours " + img + ".peer " + probe + " " + dirty);
    return 0;
}
