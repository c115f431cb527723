// Makes one archive with zip holding a 128 MiB deflated text file and a tree of 10000 small files,
// then times, as whole processes in turns, medians of 5: reading the large file (vexltool cat against
// unzip -p; no dd limit, inflating is the work) and listing every entry (vexltool ls -R against
// unzip -Z1). Every output goes to the same place; the archive stays in the page cache. After each
// side's last run, untimed: a cmp of the bytes it wrote, the count of the entries it listed.
// Usage: bench_zip_read [WORK_DIR]   (needs zip and unzip; vexltool built beside it)
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_kit.h"

namespace {

using benchkit::Contender;
using benchkit::Shell;

constexpr std::uint64_t kFileBytes = 128ull << 20;

}  // namespace

int main(int argc, char** argv) {
    std::string parent = benchkit::TempRoot();
    benchkit::Cli cli("bench_zip_read",
                      "Reading a ZIP archive: one large deflated file and a listing of a big tree, against unzip.");
    cli.Argument("WORK_DIR", "where the work folder is made ($TMPDIR or /tmp)", &parent);
    if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
    const benchkit::WorkDir work(parent, "bench_zip_read");
    if (!work.Ok()) return 1;
    const std::string& dir = work.Path();
    const std::string zip = dir + "/bench_zip_read.zip", src = dir + "/bench_zip_read.src";
    const std::string big = dir + "/bench_zip_read.big", out = dir + "/bench_zip_read.out";
    const std::string tool = benchkit::ProgramFolder() + "vexltool";
    if (!benchkit::HavePrograms({"zip", "unzip"}) || access(tool.c_str(), X_OK) != 0) {
        std::printf("zip_read: zip, unzip or vexltool missing, nothing measured\n");
        return 0;
    }
    std::printf("zip_read: zipping a 128 MiB text file and 200 directories of 50 files...\n");
    const std::string make =
        "rm -rf " + src + " " + zip + " && mkdir -p " + src + "/tree && head -c " + std::to_string(kFileBytes / 2) +
        " /dev/urandom | od -An -tx1 | head -c " + std::to_string(kFileBytes) + " > " + src + "/big.txt && cd " + src +
        "/tree && for d in $(seq 1 200); do mkdir d$d; for f in $(seq 1 50); do echo $d$f > d$d/f$f.txt; done; done"
        " && cd " + src + " && zip -q -r " + zip + " big.txt tree && mv big.txt " + big + " && rm -rf " + src;
    if (Shell(make) != 0) {
        std::printf("zip_read: could not make the archive\n");
        return 1;
    }
    Shell("cat " + zip + " " + big + " > /dev/null");
    const std::string ro = tool + " --read-only " + zip;
    if (Shell(ro + " cat /big.txt | cmp -s - " + big) != 0) {
        std::printf("zip_read: vexltool reads other bytes than were zipped, nothing measured\n");
        Shell("rm -f " + zip + " " + big);
        return 1;
    }
    const std::string clear = "rm -f " + out, same = "cmp -s " + out + " " + big;
    std::vector<Contender> reads = {
        {"read 128 MiB: vexltool cat", {{tool, "--read-only", zip, "cat", "/big.txt"}, out}, clear, false, same},
        {"read 128 MiB: unzip -p", {{"unzip", "-p", zip, "big.txt"}, out}, clear, false, same},
    };
    auto entries = [](const std::vector<std::string>& lister) {
        return "test $(" + benchkit::ShellLine(lister) + " | wc -l) -eq 10202";
    };
    const std::vector<std::string> ours = {tool, "--read-only", zip, "ls", "-R", "/"}, peer = {"unzip", "-Z1", zip};
    std::vector<Contender> lists = {
        {"list 10202 entries: vexltool ls -R", {ours}, "", false, entries(ours)},
        {"list 10202 entries: unzip -Z1", {peer}, "", false, entries(peer)},
    };
    benchkit::RunInTurns(reads, 5);
    benchkit::RunInTurns(lists, 5);
    Shell("rm -f " + out + " " + zip + " " + big);
    benchkit::PrintTurns("zip_read: read", reads);
    benchkit::PrintTurns("zip_read: list", lists);
    return 0;
}
