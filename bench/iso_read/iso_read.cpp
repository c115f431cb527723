// Masters one image with genisoimage holding a 256 MiB file and a tree of 10200 entries, then times,
// as whole processes in turns, medians of 5 (9 for the listings; wall and CPU time): reading the
// file (vexltool cat, isoinfo -x, osirrox -extract, and dd with 1 MiB blocks of the same bytes as the
// limit) and listing the tree (vexltool ls -R, isoinfo -R -f, isoinfo -l, osirrox -find). Every
// output goes to the same place. The image stays in the page cache. After each side's last run,
// untimed: a cmp of the bytes it wrote, the count of the files it listed, and for vexltool ls -R and
// isoinfo -R -f (both print every path) the paths each listed against the other's.
// Usage: bench_iso_read [WORK_DIR]   (needs genisoimage, isoinfo and osirrox; vexltool
// built beside it)
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_kit.h"

namespace {

using benchkit::Contender;
using benchkit::Shell;

constexpr std::uint64_t kFileBytes = 256ull << 20;

}  // namespace

int main(int argc, char** argv) {
    std::string parent = benchkit::TempRoot();
    benchkit::Cli cli(
        "bench_iso_read",
        "Reading an ISO 9660 image: one large file and a listing of a big tree, against isoinfo and osirrox.");
    cli.Argument("WORK_DIR", "where the work folder is made ($TMPDIR or /tmp)", &parent);
    if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
    const benchkit::WorkDir work(parent, "bench_iso_read");
    if (!work.Ok()) return 1;
    const std::string& dir = work.Path();
    const std::string img = dir + "/bench_iso_read.iso", src = dir + "/bench_iso_read.src";
    const std::string big = dir + "/bench_iso_read.big", out = dir + "/bench_iso_read.out";
    const std::string tool = benchkit::ProgramFolder() + "vexltool";
    if (!benchkit::HavePrograms({"genisoimage", "isoinfo", "osirrox"}) ||
        access(tool.c_str(), X_OK) != 0) {
        std::printf("iso_read: genisoimage, isoinfo, osirrox or vexltool missing, nothing measured\n");
        return 0;
    }
    std::printf("iso_read: mastering an image with a 256 MiB file and 200 directories of 50 files...\n");
    std::string make = "rm -rf " + src + " && mkdir -p " + src + "/tree && head -c " + std::to_string(kFileBytes) +
                       " /dev/urandom > " + src + "/big.bin && cd " + src + "/tree && for d in $(seq 1 200); do mkdir d$d;"
                       " for f in $(seq 1 50); do echo $d$f > d$d/f$f.txt; done; done && genisoimage -quiet -o " + img +
                       " " + src + " 2>/dev/null && mv " + src + "/big.bin " + big + " && rm -rf " + src;
    if (Shell(make) != 0) {
        std::printf("iso_read: could not master the image\n");
        return 1;
    }
    Shell("cat " + img + " " + big + " > /dev/null");
    const std::string ro = tool + " --read-only " + img;
    if (Shell(ro + " cat /BIG.BIN | cmp -s - " + big) != 0 || Shell("isoinfo -i " + img + " -x '/BIG.BIN;1' | cmp -s - " + big) != 0) {
        std::printf("iso_read: a reader disagrees, nothing measured\n");
        Shell("rm -f " + img + " " + big);
        return 1;
    }
    const std::string clear = "rm -f " + out, same = "cmp -s " + out + " " + big;
    std::vector<Contender> reads = {
        {"read 256 MiB: vexltool cat", {{tool, "--read-only", img, "cat", "/BIG.BIN"}, out}, clear, false, same},
        {"read 256 MiB: isoinfo -x", {{"isoinfo", "-i", img, "-x", "/BIG.BIN;1"}, out}, clear, false, same},
        {"read 256 MiB: osirrox -extract", {{"osirrox", "-indev", "stdio:" + img, "-extract", "/BIG.BIN", out}}, clear,
         false, same},
        {"read 256 MiB: dd bs=1M", {{"dd", "if=" + big, "of=" + out, "bs=1M"}}, clear, true, same},
    };
    // Every lister names the 10,000 files of the tree (F1.TXT;1, f1.txt...).
    auto files = [](const std::vector<std::string>& lister) {
        return "test $(" + benchkit::ShellLine(lister) + " 2>/dev/null | grep -ci 'f[0-9]*\\.txt') -eq 10000";
    };
    const std::vector<std::string> ours = {tool, "--read-only", img, "ls", "-R", "/"},
                                   isoinfo = {"isoinfo", "-i", img, "-l"}, find = {"isoinfo", "-R", "-f", "-i", img},
                                   osirrox = {"osirrox", "-indev", "stdio:" + img, "-find", "/"};
    // The paths both print, in one form: ours without the kind and size, isoinfo's without ";1".
    const std::string oursPaths = benchkit::ShellLine(ours) + " | sed -E 's/^[df] [0-9]+ //' | tr a-z A-Z | sort",
                      peerPaths = benchkit::ShellLine(find) + " | sed 's/;1$//' | tr a-z A-Z | sort";
    const std::string samePaths = "test \"$(" + oursPaths + ")\" = \"$(" + peerPaths + ")\"";
    std::vector<Contender> lists = {
        {"list the tree: vexltool ls -R", {ours}, "", false, files(ours) + " && " + samePaths},
        {"list the tree: isoinfo -R -f", {find}, "", false, files(find) + " && " + samePaths},
        {"list the tree: isoinfo -l", {isoinfo}, "", false, files(isoinfo)},
        {"list the tree: osirrox -find", {osirrox}, "", false, files(osirrox)},
    };
    benchkit::RunInTurns(reads, 5);
    benchkit::RunInTurns(lists, 9);  // a listing takes some 20 ms: more turns
    Shell("rm -f " + out + " " + img + " " + big);
    benchkit::PrintTurns("iso_read: read", reads);
    benchkit::PrintTurns("iso_read: list", lists);
    return 0;
}
