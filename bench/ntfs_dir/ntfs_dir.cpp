// Directory and file work on the same NTFS image, ours against ntfs-3g's, whole processes in turns,
// medians, in seconds (dd with 1 MiB blocks of the same bytes as the limit of the copies):
//   listing a directory of 20,000 names     vexltool ls       against ntfsls
//   copying a 512 MiB file in               vexltool put      against ntfscp (each on a fresh image)
//   copying it out                          vexltool cat      against ntfscat
// and creating 10,000 and 30,000 small files in one directory in one process (vexltool put of a host
// folder; no peer tool creates many files in one run without a FUSE mount), with the growth between
// them (3.0 is linear). After each side's last run, untimed: the count of names listed, ntfsfix -n
// and ntfscat on the image it wrote, a cmp of the bytes it copied out.
// Usage: bench_ntfs_dir [work directory]   (needs mkntfs and the ntfs-3g tools; vexltool beside it)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_kit.h"

namespace {

using benchkit::Command;
using benchkit::Shell;

// A host folder of count one-line files.
bool MakeFolder(const std::string& dir, int count) {
    return Shell("rm -rf '" + dir + "' && mkdir -p '" + dir + "' && cd '" + dir + "' && i=0; while [ $i -lt " +
                 std::to_string(count) + " ]; do echo $i > file-$i.txt; i=$((i+1)); done") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const std::string tool = benchkit::ProgramFolder() + "vexltool";
    if (!benchkit::HavePrograms({"mkntfs", "ntfscp", "ntfsls", "ntfscat"}) || access(tool.c_str(), X_OK) != 0) {
        std::printf("ntfs_dir: ntfs-3g tools or vexltool missing, nothing measured\n");
        return 0;
    }
    const std::string img = dir + "/bench_ntfs_dir.img", src = dir + "/bench_ntfs_dir.src";
    const std::string names = dir + "/bench_ntfs_dir.names";
    std::printf("ntfs_dir: preparing a 1.5 GiB image and a 512 MiB source file...\n");
    if (Shell("rm -f " + img + " && truncate -s 1536M " + img + " && mkntfs -F -Q -q -c 4096 " + img +
              " >/dev/null 2>&1 && head -c 536870912 /dev/urandom > " + src) != 0 ||
        !MakeFolder(names, 20000) || benchkit::Spawn(Command({tool, img, "put", names, "/many"})) != 0) {
        std::printf("ntfs_dir: could not prepare the image\n");
        return 1;
    }
    const std::string tpl = img + ".tpl", out = dir + "/bench_ntfs_dir.out";
    Shell("cp --sparse=always " + img + " " + tpl + " && cat " + img + " " + src + " > /dev/null");
    // The names listed, less "." and ".." (ntfsls names a directory itself).
    auto count = [](const std::vector<std::string>& lister, int n) {
        return "test $(" + benchkit::ShellLine(lister) + " | grep -vx '[.][.]*' | wc -l) -eq " + std::to_string(n);
    };
    const std::vector<std::string> oursLs = {tool, "--read-only", img, "ls", "/many"}, peerLs = {"ntfsls", "-p", "/many", img};
    std::vector<benchkit::Contender> lists = {
        {"list 20,000 names: vexltool ls", {oursLs}, "", false, count(oursLs, 20000)},
        {"list 20,000 names: ntfsls", {peerLs}, "", false, count(peerLs, 20000)},
    };
    const std::string fresh = "cp --sparse=always " + tpl + " " + img;
    const std::string wrote = "ntfsfix -n " + img + " && ntfscat " + img + " big | cmp -s - " + src;
    const std::string same = "cmp -s " + out + " " + src;
    std::vector<benchkit::Contender> puts = {
        {"copy 512 MiB in: vexltool put", {{tool, img, "put", src, "/big"}}, fresh, false, wrote},
        {"copy 512 MiB in: ntfscp", {{"ntfscp", img, src, "big"}}, fresh, false, wrote},
        {"copy 512 MiB: dd bs=1M", {{"dd", "if=" + src, "of=" + out, "bs=1M"}}, "rm -f " + out, true, same},
    };
    benchkit::RunInTurns(lists, 9);
    benchkit::RunInTurns(puts, 5);
    std::vector<benchkit::Contender> cats = {
        {"copy 512 MiB out: vexltool cat", {{tool, "--read-only", img, "cat", "/big"}, out}, "rm -f " + out, false, same},
        {"copy 512 MiB out: ntfscat", {{"ntfscat", img, "big"}, out}, "rm -f " + out, false, same},
        {"copy 512 MiB: dd bs=1M", {{"dd", "if=" + src, "of=" + out, "bs=1M"}}, "rm -f " + out, true, same},
    };
    if (Shell(fresh) != 0 || benchkit::Spawn(Command({tool, img, "put", src, "/big"})) != 0) {
        std::printf("ntfs_dir: could not put the file to read\n");
    } else {
        Shell("cat " + img + " > /dev/null");
        benchkit::RunInTurns(cats, 5);
    }
    benchkit::PrintTurns("ntfs_dir: list", lists);
    benchkit::PrintTurns("ntfs_dir: copy in", puts);
    benchkit::PrintTurns("ntfs_dir: copy out", cats);
    // Creating many files in one directory, one process each, each on a fresh image.
    double made[2] = {-1, -1};
    const int counts[2] = {10000, 30000};
    for (int k = 0; k < 2; ++k) {
        if (!MakeFolder(names, counts[k])) break;
        std::vector<benchkit::Contender> create = {
            {"vexltool put of a folder", {{tool, img, "put", names, "/crowd"}}, fresh, false,
             "ntfsfix -n " + img + " && " + count({"ntfsls", "-p", "/crowd", img}, counts[k])}};
        benchkit::RunInTurns(create, 3);
        const std::string title = "ntfs_dir: create " + std::to_string(counts[k]) + " small files in one directory";
        benchkit::PrintTurns(title.c_str(), create);
        made[k] = create[0].Result();
    }
    if (made[0] > 0 && made[1] > 0) std::printf("  growth for 3x the files: %.2f (3.00 is linear)\n", made[1] / made[0]);
    Shell("rm -rf '" + tpl + "' '" + out + "' '" + img + "' '" + src + "' '" + names + "'");
    return 0;
}
