// The cost of a volume's first write: one small file put on a volume that holds 100,000 files (ten
// folders of 10,000) beside the same put on a freshly formatted one, per format, whole processes in
// turns, medians, in seconds. Each run starts from a copy of its image (untimed), so every run is the
// first write of a fresh mount. Beside vexltool, the peer writer of the same file where there is one:
//   NTFS   vexltool put  against ntfscp            (the tree put by vexltool)
//   FAT32  vexltool put  against mcopy             (the tree put by vexltool)
//   Ext2   vexltool put  against debugfs -w write  (the tree made by mke2fs -d)
//   HFS+   vexltool put  alone                     (hfsgen's volume, the tree put by vexltool)
// After each side's last run, untimed: the peer's checker and reader on what it wrote.
// Usage: bench_first_put [WORK_DIR] [FILES]   (vexltool and hfsgen beside it)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_kit.h"

namespace {

using benchkit::Command;
using benchkit::Shell;

// A host tree of ten folders holding count files between them, one line each.
bool MakeTree(const std::string& dir, int count) {
    if (Shell("rm -rf '" + dir + "'") != 0 || mkdir(dir.c_str(), 0755) != 0) return false;
    for (int d = 0; d < 10; ++d) {
        const std::string sub = dir + "/d" + std::to_string(d);
        if (mkdir(sub.c_str(), 0755) != 0) return false;
        for (int i = d; i < count; i += 10) {
            const std::string path = sub + "/file-" + std::to_string(i) + ".txt";
            FILE* f = std::fopen(path.c_str(), "w");
            if (f == nullptr) return false;
            std::fprintf(f, "%d\n", i);
            if (std::fclose(f) != 0) return false;
        }
    }
    return true;
}

struct Format {
    const char* name;
    std::string blank;     // shell line making the blank image $IMG
    std::string populate;  // shell line putting the tree $TREE into $IMG ("" : vexltool put)
    std::vector<std::string> peer;  // the peer's put of $SRC as /new.txt ("" : none); $IMG, $SRC stand in
    std::string check;     // shell line judging $IMG after a put of /new.txt
};

std::string Subst(std::string s, const std::string& img, const std::string& src, const std::string& tree) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"$IMG", img}, {"$SRC", src}, {"$TREE", tree}})
        for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
            s.replace(at, key.size(), value);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::string parent = benchkit::TempRoot();
    int files = 100000;
    benchkit::Cli cli("bench_first_put",
                      "The first put on a volume of many files beside the same put on a fresh one, per format,\n"
                      "against the peer writers.");
    cli.Argument("WORK_DIR", "where the work folder is made ($TMPDIR or /tmp)", &parent);
    cli.Argument("FILES", "files on the full volume (100000)", &files);
    if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
    const benchkit::WorkDir work(parent, "bench_first_put");
    if (!work.Ok()) return 1;
    const std::string& dir = work.Path();
    const std::string bin = benchkit::ProgramFolder();
    const std::string tool = bin + "vexltool", hfsgen = bin + "hfsgen";
    if (access(tool.c_str(), X_OK) != 0) {
        std::printf("first_put: vexltool missing, nothing measured\n");
        return 0;
    }
    const std::string tree = dir + "/bench_first_put.tree", src = dir + "/bench_first_put.src";
    std::printf("first_put: a host tree of %d files...\n", files);
    std::fflush(stdout);
    if (!MakeTree(tree, files) || Shell("echo one small file > " + src) != 0) {
        std::printf("first_put: could not prepare the tree\n");
        return 1;
    }
    const std::string n = std::to_string(files);
    const std::vector<Format> formats = {
        {"ntfs", "truncate -s 1G $IMG && mkntfs -F -Q -q $IMG", "",
         {"ntfscp", "$IMG", "$SRC", "new.txt"},
         "ntfsfix -n $IMG && ntfscat $IMG new.txt | cmp -s - $SRC"},
        {"fat32", "truncate -s 1G $IMG && mkfs.fat -F 32 $IMG", "",
         {"mcopy", "-i", "$IMG", "$SRC", "::/new.txt"},
         "fsck.fat -n $IMG && MTOOLS_SKIP_CHECK=1 mtype -i $IMG ::/new.txt | cmp -s - $SRC"},
        {"ext2", "truncate -s 1G $IMG && mke2fs -q -F -t ext2 -N 120000 $IMG",
         "mke2fs -q -F -t ext2 -N 120000 -d $TREE $IMG",
         {"debugfs", "-w", "-R", "write $SRC new.txt", "$IMG"},
         "e2fsck -fn $IMG && debugfs -R 'cat /new.txt' $IMG | cmp -s - $SRC"},
        {"hfsplus", "rm -f $IMG && " + hfsgen + " --size 1073741824 $IMG", "", {}, ""},
    };
    for (const Format& f : formats) {
        const std::vector<std::string> needs =
            f.peer.empty() ? std::vector<std::string>{} : std::vector<std::string>{f.peer[0]};
        if (!benchkit::HavePrograms(needs) || (std::string(f.name) == "hfsplus" && access(hfsgen.c_str(), X_OK) != 0)) {
            std::printf("first_put %s: a peer is missing, not measured\n", f.name);
            continue;
        }
        const std::string fresh = dir + "/bench_first_put." + f.name + ".fresh", full = dir + "/bench_first_put." +
                                  f.name + ".full", img = dir + "/bench_first_put." + f.name + ".img";
        std::printf("first_put %s: preparing the images...\n", f.name);
        std::fflush(stdout);
        const bool made = Shell(Subst(f.blank, fresh, src, tree)) == 0 &&
                          Shell(Subst(f.blank, full, src, tree)) == 0 &&
                          (f.populate.empty() ? benchkit::Spawn(Command({tool, full, "put", tree, "/many"})) == 0
                                              : Shell(Subst(f.populate, full, src, tree)) == 0);
        if (!made) {
            std::printf("first_put %s: could not prepare the images\n", f.name);
            continue;
        }
        auto from = [&](const std::string& image) { return "cp --sparse=always " + image + " " + img; };
        const std::string check = f.check.empty() ? "" : Subst(f.check, img, src, tree);
        std::vector<std::string> peer;
        for (const std::string& a : f.peer) peer.push_back(Subst(a, img, src, tree));
        const std::vector<std::string> ours = {tool, img, "put", src, "/new.txt"};
        std::vector<benchkit::Contender> set = {
            {"vexltool put, " + n + " files", {ours}, from(full), false, check},
            {"vexltool put, fresh volume", {ours}, from(fresh), false, check},
        };
        if (!peer.empty()) {
            set.push_back({f.peer[0] + ", " + n + " files", {peer}, from(full), false, check});
            set.push_back({f.peer[0] + ", fresh volume", {peer}, from(fresh), false, check});
        }
        benchkit::RunInTurns(set, 7);
        benchkit::PrintTurns((std::string("first put on ") + f.name + ": " + n + " files beside a fresh volume").c_str(),
                             set);
        Shell("rm -f " + fresh + " " + full + " " + img);
    }
    Shell("rm -rf " + tree + " " + src);
    return 0;
}
