// STORE and RESTORE of an NTFS partition half full of mixed files (random and text, large and
// small), as whole processes in turns, medians: the scripts interpreter over the stand-in engine
// (zlib level 6, used clusters only) against partclone.ntfs piped through gzip -6 and fsarchiver
// savefs/restfs (-z 3, the gzip level 6 of fsarchiver, one thread; -x: its NTFS support is marked
// experimental, and it copies files through a mount). Archive sizes are printed. Each RESTORE starts
// from a blank partition (its bytes punched out, untimed), and after each side's last run ntfscat
// judges the partition it restored (two files compared with the originals; ntfsfix -n too for ours),
// untimed: a side whose partition fails prints FAILED. Scripts runs take --multiple: another run
// of the program on the machine would make a turn fail.
// Usage: bench_archive [WORK_DIR] [MIB]   (MIB: the partition, default 2048)
// Needs sfdisk, mkntfs, ntfscp, ntfscat, partclone.ntfs, gzip; fsarchiver and a free loop device for
// its figures (it reads block devices only). Every image is a file of the work directory.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_kit.h"

namespace {

using benchkit::Contender;
using benchkit::Command;
using benchkit::Shell;
using benchkit::ShellCommand;

std::string capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

long long fileSize(const std::string& path) {
    std::string s = capture("stat -c %s " + path + " 2>/dev/null");
    return s.empty() ? -1 : std::atoll(s.c_str());
}

bool writeText(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return (std::fclose(f) == 0) && ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string parent = benchkit::TempRoot();
    int partitionMib = 2048;
    benchkit::Cli cli("bench_archive",
                      "STORE and RESTORE of an NTFS partition half full: scripts over the stand-in engine\n"
                      "against partclone.ntfs with gzip and fsarchiver savefs/restfs.");
    cli.Argument("WORK_DIR", "where the work folder is made ($TMPDIR or /tmp)", &parent);
    cli.Argument("MIB", "size of the partition in MiB (2048)", &partitionMib);
    if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
    const benchkit::WorkDir work(parent, "bench_archive");
    if (!work.Ok()) return 1;
    const std::string& dir = work.Path();
    const long mib = partitionMib;
    const std::string base = dir + "/bench_archive";
    const std::string disk = base + ".disk", part = base + ".part", cfg = base + ".cfg";
    const std::string arc = base + ".arc", pc = base + ".pc.gz", fsa = base + ".fsa";
    const std::string scripts = benchkit::ProgramFolder() + "scripts";
    if (!benchkit::HavePrograms({"sfdisk", "mkntfs", "ntfscp", "partclone.ntfs", "gzip"}) ||
        access(scripts.c_str(), X_OK) != 0) {
        std::printf("archive: sfdisk, ntfs-3g tools, partclone or the scripts program missing, nothing measured\n");
        return 0;
    }
    const bool fsarchiver = benchkit::HavePrograms({"fsarchiver", "losetup"});

    std::printf("archive: preparing a %ld MiB NTFS partition half full of mixed files...\n", mib);
    const std::string sizes = std::to_string(mib) + "M";
    if (Shell("rm -f " + part + " && truncate -s " + sizes + " " + part + " && mkntfs -F -Q -q -p 2048 " + part +
            " >/dev/null 2>&1") != 0) {
        std::printf("archive: mkntfs failed\n");
        return 1;
    }
    // Half the partition: a quarter in random files, a quarter in text, and some hundreds of small files.
    const long big = mib / 4 / 32 > 0 ? mib / 4 / 32 : 1;
    for (int i = 0; i < 32; ++i) {
        std::string src = base + ".src";
        std::string make = i % 2 == 0 ? "head -c " + std::to_string(big * 2) + "M /dev/urandom > " + src
                                      : "yes 'the quick brown fox jumps over the lazy dog 0123456789' | head -c " +
                                            std::to_string(big * 2) + "M > " + src;
        if (Shell(make) != 0 || Shell("ntfscp " + part + " " + src + " big" + std::to_string(i) + " >/dev/null 2>&1") != 0) {
            std::printf("archive: ntfscp failed\n");
            return 1;
        }
    }
    for (int i = 0; i < 200; ++i) {
        std::string src = base + ".src";
        if (Shell("head -c " + std::to_string(4096 + i * 977) + " /dev/urandom | base64 > " + src) != 0 ||
            Shell("ntfscp " + part + " " + src + " small" + std::to_string(i) + " >/dev/null 2>&1") != 0)
            return 1;
    }
    Shell("rm -f " + base + ".src");
    // The same partition inside a disk for the engine: 1 MiB in, MBR type 7.
    if (Shell("rm -f " + disk + " && truncate -s " + std::to_string(mib + 2) + "M " + disk + " && printf 'label: dos\\n2048," +
            std::to_string(mib * 2048) + ",7\\n' | sfdisk -q " + disk + " && dd if=" + part + " of=" + disk +
            " bs=1M seek=1 conv=notrunc status=none") != 0) {
        std::printf("archive: could not build the disk image\n");
        return 1;
    }
    writeText(cfg, "disk " + disk + "\n");
    writeText(base + ".store", "SELECT DISK 0\nSELECT PARTITION 0\nIMG = \"" + arc + "\"\nOPTIONS CMP = 6 STORE\nAPPLY ALL\n");
    writeText(base + ".restore",
              "SELECT DISK 0\nSELECT PARTITION 0\nIMG = \"" + arc + "\"\nSELECT IMAGE 1 RESTORE\nAPPLY ALL\n");
    setenv("QUORL_CONFIG", cfg.c_str(), 1);
    // fsarchiver works on a copy of its own: what it writes through the loop device reaches the file
    // late, and must not land in the partition partclone restores.
    const std::string fsaPart = base + ".fsapart";
    std::string loop;
    if (fsarchiver && Shell("cp --sparse=always " + part + " " + fsaPart) == 0)
        loop = capture("losetup -f --show " + fsaPart + " 2>/dev/null");
    if (loop.rfind("/dev/loop", 0) != 0) loop.clear();
    if (!loop.empty()) benchkit::DetachAtCleanup(loop);  // with the work folder, also when interrupted

    std::vector<Contender> store = {
        {"STORE: scripts (zlib 6)", Command({scripts, base + ".store", "--multiple"}), "rm -f " + arc},
        {"STORE: partclone.ntfs | gzip -6", ShellCommand("partclone.ntfs -c -s " + part + " -o - 2>/dev/null | gzip -6 > " + pc),
         "rm -f " + pc},
    };
    if (!loop.empty())
        store.push_back({"STORE: fsarchiver savefs -x -z3 -j1",
                         Command({"fsarchiver", "savefs", "-x", "-z", "3", "-j", "1", "-o", fsa, loop}), "rm -f " + fsa});
    benchkit::RunInTurns(store, 3);
    benchkit::PrintTurns("archive: STORE of the partition", store);
    std::printf("archive sizes: scripts %lld, partclone|gzip %lld", fileSize(arc), fileSize(pc));
    if (!loop.empty()) std::printf(", fsarchiver %lld", fileSize(fsa));
    std::printf(" bytes (partition %ld MiB)\n", mib);

    // The files that must come back, and the judges of a restored partition.
    const std::string want1 = base + ".big1", want2 = base + ".small7", check = base + ".check";
    if (Shell("ntfscat " + part + " big1 > " + want1 + " && ntfscat " + part + " small7 > " + want2) != 0) {
        std::printf("archive: ntfscat cannot read the partition made\n");
        return 1;
    }
    auto files = [&](const std::string& p) {
        return "ntfscat " + p + " big1 | cmp -s - " + want1 + " && ntfscat " + p + " small7 | cmp -s - " + want2;
    };
    const std::string partBytes = std::to_string(mib) + "M";
    std::vector<Contender> restore = {
        {"RESTORE: scripts", Command({scripts, base + ".restore", "--multiple"}), "fallocate -p -o 1M -l " + partBytes + " " + disk,
         false,
         "dd if=" + disk + " of=" + check + " bs=1M skip=1 count=" + std::to_string(mib) + " status=none && " +
             "ntfsfix -n " + check + " && " + files(check)},
        {"RESTORE: gzip -d | partclone.ntfs", ShellCommand("gzip -dc " + pc + " | partclone.ntfs -r -s - -O " + part),
         // partclone restores the clusters, not the backup boot sector past them: on a blank partition
         // ntfsfix would miss that sector, so its files alone are compared.
         "fallocate -p -o 0 -l " + partBytes + " " + part, false, files(part)},
    };
    if (!loop.empty())
        restore.push_back({"RESTORE: fsarchiver restfs -j1",
                           Command({"fsarchiver", "restfs", "-x", "-j", "1", fsa, "id=0,dest=" + loop})});
    benchkit::RunInTurns(restore, 3);
    benchkit::PrintTurns("archive: RESTORE of the partition", restore);
    if (!fsarchiver) std::printf("archive: fsarchiver is not installed: no figure for it\n");
    else if (loop.empty()) std::printf("archive: no loop device for fsarchiver: no figure for it\n");

    Shell("rm -f " + disk + " " + part + " " + cfg + " " + arc + " " + pc + " " + fsa + " " + base + ".store " + base +
        ".restore " + check + " " + want1 + " " + want2 + " " + fsaPart);
    return restore[0].checkFailed ? 1 : 0;
}
