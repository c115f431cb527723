// Directory and file work on the same NTFS image, ours against ntfs-3g's, whole processes in turns,
// medians, in seconds, wall and processor time (dd with 1 MiB blocks of the same bytes as the limit
// of the copies):
//   listing a directory of 20,000 names     vexltool ls       against ntfsls
//   and one of 100,000 (put in the order the host's folder gives them: no order of their names)
//   copying a 512 MiB file in               vexltool put      against ntfscp (each on a fresh image)
//   copying it out                          vexltool cat      against ntfscat
// and creating 1,000, 10,000 and 30,000 small files in one directory, each side in one process on a
// fresh image: vexltool put of a host folder against cp -r of it into an ntfs-3g FUSE mount (the
// mount, the copy, the unmount and ntfs-3g's exit timed; root and /dev/fuse needed, else ours alone),
// with the growth of each side's time between the sizes (equal to the growth of N: linear). After each
// side's last run, untimed: the count of names listed (for 100,000, the names each listed against
// the other's), ntfsfix -n and ntfscat on the image it wrote, a cmp of the bytes it copied out.
// Usage: bench_ntfs_dir [WORK_DIR]   (needs mkntfs and the ntfs-3g tools; vexltool beside it)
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
    std::string parent = benchkit::TempRoot();
    benchkit::Cli cli("bench_ntfs_dir",
                      "Directory and file work on one NTFS image: vexltool against the ntfs-3g tools.");
    cli.Argument("WORK_DIR", "where the work folder is made ($TMPDIR or /tmp)", &parent);
    if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
    const benchkit::WorkDir work(parent, "bench_ntfs_dir");
    if (!work.Ok()) return 1;
    const std::string& dir = work.Path();
    const std::string tool = benchkit::ProgramFolder() + "vexltool";
    if (!benchkit::HavePrograms({"mkntfs", "ntfscp", "ntfsls", "ntfscat"}) || access(tool.c_str(), X_OK) != 0) {
        std::printf("ntfs_dir: ntfs-3g tools or vexltool missing, nothing measured\n");
        return 0;
    }
    const std::string img = dir + "/bench_ntfs_dir.img", src = dir + "/bench_ntfs_dir.src";
    const std::string names = dir + "/bench_ntfs_dir.names";
    std::printf("ntfs_dir: preparing a 1.5 GiB image of 20,000 and 100,000 names and a 512 MiB source file...\n");
    if (Shell("rm -f " + img + " && truncate -s 1536M " + img + " && mkntfs -F -Q -q -c 4096 " + img +
              " >/dev/null 2>&1 && head -c 536870912 /dev/urandom > " + src) != 0 ||
        !MakeFolder(names, 20000) || benchkit::Spawn(Command({tool, img, "put", names, "/many"})) != 0 ||
        !MakeFolder(names, 100000) || benchkit::Spawn(Command({tool, img, "put", names, "/huge"})) != 0) {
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
    // The names both list, in one form: ours without the kind, size and folder; ntfsls's without "." and "..".
    const std::vector<std::string> oursHuge = {tool, "--read-only", img, "ls", "/huge"},
                                   peerHuge = {"ntfsls", "-p", "/huge", img};
    const std::string sameNames = "test \"$(" + benchkit::ShellLine(oursHuge) +
                                  " | sed 's|^f [0-9]* /huge/||' | sort)\" = \"$(" + benchkit::ShellLine(peerHuge) +
                                  " | grep -vx '[.][.]*' | sort)\"";
    std::vector<benchkit::Contender> hugeLists = {
        {"list 100,000 names: vexltool ls", {oursHuge}, "", false, count(oursHuge, 100000) + " && " + sameNames},
        {"list 100,000 names: ntfsls", {peerHuge}, "", false, count(peerHuge, 100000) + " && " + sameNames},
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
    benchkit::RunInTurns(hugeLists, 9);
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
    benchkit::PrintTurns("ntfs_dir: list", hugeLists);
    benchkit::PrintTurns("ntfs_dir: copy in", puts);
    benchkit::PrintTurns("ntfs_dir: copy out", cats);
    // Creating many files in one directory, one process each, each on a fresh image.
    const std::string mnt = dir + "/bench_ntfs_dir.mnt";
    const bool fuse = geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0 &&
                      benchkit::HavePrograms({"ntfs-3g", "mountpoint", "umount"}) && Shell("mkdir -p '" + mnt + "'") == 0;
    if (!fuse) std::printf("ntfs_dir: creates against ntfs-3g not measured (it needs root, /dev/fuse and ntfs-3g)\n");
    // ntfs-3g mounts the image, the copy runs in it, and the line ends when the unmount is done and
    // ntfs-3g has written everything and left (its status is the copy's).
    const std::string peerLine = "ntfs-3g -o no_detach '" + img + "' '" + mnt + "' 2>/dev/null & p=$!; until mountpoint -q '" +
                                 mnt + "'; do kill -0 $p 2>/dev/null || exit 1; sleep 0.002; done; cp -r '" + names +
                                 "' '" + mnt + "/crowd'; rc=$?; umount '" + mnt + "'; wait $p && exit $rc";
    const int counts[3] = {1000, 10000, 30000};
    double made[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    for (int k = 0; k < 3; ++k) {
        if (!MakeFolder(names, counts[k])) break;
        const std::string check = "ntfsfix -n " + img + " && " + count({"ntfsls", "-p", "/crowd", img}, counts[k]);
        std::vector<benchkit::Contender> create = {
            {"vexltool put of a folder", {{tool, img, "put", names, "/crowd"}}, fresh, false, check}};
        if (fuse) create.push_back({"cp -r into an ntfs-3g mount", benchkit::ShellCommand(peerLine), fresh, false, check});
        benchkit::RunInTurns(create, counts[k] >= 10000 ? 3 : 5);
        const std::string title = "ntfs_dir: create " + std::to_string(counts[k]) + " small files in one directory";
        benchkit::PrintTurns(title.c_str(), create);
        for (std::size_t c = 0; c < create.size(); ++c) made[k][c] = create[c].Result();
    }
    for (int side = 0; side < 2; ++side) {
        for (int k = 1; k < 3; ++k) {
            if (made[k - 1][side] > 0 && made[k][side] > 0) {
                std::printf("  %s: %.0fx the files took %.2fx the time (equal: linear)\n", side == 0 ? "vexltool" : "ntfs-3g",
                            double(counts[k]) / counts[k - 1], made[k][side] / made[k - 1][side]);
            }
        }
    }
    Shell("rm -rf '" + tpl + "' '" + out + "' '" + img + "' '" + src + "' '" + names + "'; rmdir '" + mnt + "' 2>/dev/null");
    return 0;
}
