// Reads one 512 MiB file of an NTFS image in the page cache, as whole processes in turns, medians of
// 5, output to the same place: vexltool cat against ntfscat, and dd with 1 MiB blocks of a host file
// holding the same bytes as the limit. What each wrote is compared with the file, untimed.
// Usage: bench_ntfs_read [WORK_DIR]   (needs mkntfs, ntfscp and ntfscat; vexltool built beside it)
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_kit.h"

namespace {

using benchkit::Contender;
using benchkit::Shell;

constexpr std::uint64_t kFileBytes = 512ull << 20;

}  // namespace

int main(int argc, char** argv) {
    std::string parent = benchkit::TempRoot();
    benchkit::Cli cli("bench_ntfs_read",
                      "Sequential read of a 512 MiB NTFS file: vexltool cat against ntfscat, and dd as the limit.");
    cli.Argument("WORK_DIR", "where the work folder is made ($TMPDIR or /tmp)", &parent);
    if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
    const benchkit::WorkDir work(parent, "bench_ntfs_read");
    if (!work.Ok()) return 1;
    const std::string& dir = work.Path();
    const std::string img = dir + "/bench_ntfs_read.img", src = dir + "/bench_ntfs_read.src";
    const std::string out = dir + "/bench_ntfs_read.out";
    const std::string tool = benchkit::ProgramFolder() + "vexltool";
    if (!benchkit::HavePrograms({"mkntfs", "ntfscp", "ntfscat"}) ||
        access(tool.c_str(), X_OK) != 0) {
        std::printf("ntfs_read: ntfs-3g tools or vexltool missing, nothing measured\n");
        return 0;
    }
    std::printf("ntfs_read: preparing a 640 MiB image with one 512 MiB file...\n");
    if (Shell("rm -f " + img + " && truncate -s 640M " + img + " && mkntfs -F -Q -q -s 512 -c 4096 " + img +
            " >/dev/null 2>&1 && head -c " + std::to_string(kFileBytes) + " /dev/urandom > " + src + " && ntfscp " + img +
            " " + src + " big >/dev/null 2>&1") != 0) {
        std::printf("ntfs_read: could not prepare the image\n");
        return 1;
    }
    Shell("cat " + img + " " + src + " > /dev/null");
    const std::string ro = tool + " --read-only " + img;
    if (Shell(ro + " cat /big | cmp -s - " + src) != 0 || Shell("ntfscat " + img + " big | cmp -s - " + src) != 0) {
        std::printf("ntfs_read: a reader disagrees, nothing measured\n");
        Shell("rm -f " + img + " " + src);
        return 1;
    }
    const std::string clear = "rm -f " + out, same = "cmp -s " + out + " " + src;
    std::vector<Contender> reads = {
        {"read 512 MiB: vexltool cat", {{tool, "--read-only", img, "cat", "/big"}, out}, clear, false, same},
        {"read 512 MiB: ntfscat", {{"ntfscat", img, "big"}, out}, clear, false, same},
        {"read 512 MiB: dd bs=1M", {{"dd", "if=" + src, "of=" + out, "bs=1M"}}, clear, true, same},
    };
    benchkit::RunInTurns(reads, 5);
    Shell("rm -f " + img + " " + src + " " + out);
    benchkit::PrintTurns("ntfs_read: one contiguous file", reads);
    return 0;
}
