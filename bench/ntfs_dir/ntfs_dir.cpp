// Directory and file work on the same NTFS image, ours against ntfs-3g's, whole processes in turns,
// medians, in seconds (dd with 1 MiB blocks of the same bytes as the limit of the copies):
//   listing a directory of 20,000 names     vexltool ls       against ntfsls
//   copying a 512 MiB file in               vexltool put      against ntfscp (each on a fresh image)
//   copying it out                          vexltool cat      against ntfscat
// and, alone, creating 10,000 small files through our volume shell in process.
// Usage: bench_ntfs_dir [work directory]   (needs mkntfs and the ntfs-3g tools; vexltool beside it)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "vexl/Volume.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexl/host/SystemClock.h"
#include "vexlkit/Memory.h"

namespace {

using benchkit::Run;
using benchkit::Seconds;

// Creates count empty files in dir through our shell; seconds, or -1.
double CreateThroughShell(const std::string& img, const std::string& dir, int count) {
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlhost::SystemClock clock;
    vexlhost::FileDevice dev;
    if (dev.Open(img, false) != VEXL_SUCCESS) return -1;
    const auto t = std::chrono::steady_clock::now();
    auto* shell = new (&mem) VexlVolume(&mem);
    std::uint32_t matched = 0;
    bool ok = shell->Mount(&strings, &dev, VEXL_FS_NTFS, &clock, &matched, 0) == VEXL_SUCCESS &&
              shell->CreateDirectory(VEXL_NAME_8BIT, dir.c_str()) == VEXL_SUCCESS;
    // a handle held in the directory keeps the shell from syncing the device after every file,
    // as the FUSE mount does not sync either; the unmount writes everything
    VexlHandle hold = 0;
    ok = ok && shell->OpenFile(&hold, VEXL_NAME_8BIT, (dir + "/held").c_str(), VEXL_OPEN_NEW) == VEXL_SUCCESS;
    for (int i = 0; ok && i < count; ++i) {
        const std::string path = dir + "/file-" + std::to_string(i) + ".txt";
        VexlHandle h = 0;
        ok = shell->OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), VEXL_OPEN_NEW) == VEXL_SUCCESS &&
             shell->CloseFile(h) == VEXL_SUCCESS;
    }
    if (hold != 0) shell->CloseFile(hold);
    ok = shell->Unmount() == VEXL_SUCCESS && ok;
    shell->DeletingDestructor(1);
    return ok ? Seconds(t) : -1;
}


}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    std::string self = argv[0];
    const std::string tool = self.substr(0, self.rfind('/') + 1) + "vexltool";
    if (Run("command -v mkntfs >/dev/null && command -v ntfscp >/dev/null && command -v ntfsls >/dev/null") != 0 ||
        access(tool.c_str(), X_OK) != 0) {
        std::printf("ntfs_dir: ntfs-3g tools or vexltool missing, nothing measured\n");
        return 0;
    }
    const std::string img = dir + "/bench_ntfs_dir.img", src = dir + "/bench_ntfs_dir.src";
    std::printf("ntfs_dir: preparing a 1.5 GiB image and a 512 MiB source file...\n");
    if (Run("rm -f " + img + " && truncate -s 1536M " + img + " && mkntfs -F -Q -q -c 4096 " + img +
            " >/dev/null 2>&1 && head -c 536870912 /dev/urandom > " + src) != 0) {
        std::printf("ntfs_dir: could not prepare the image\n");
        return 1;
    }
    // 20,000 names through our writer; listing them is the first row
    const double made = CreateThroughShell(img, "/many", 20000);
    if (made < 0) {
        std::printf("ntfs_dir: could not fill the directory\n");
        return 1;
    }
    const std::string tpl = img + ".tpl", out = dir + "/bench_ntfs_dir.out";
    Run("cp --sparse=always " + img + " " + tpl + " && cat " + img + " " + src + " > /dev/null");
    const std::string ro = tool + " --read-only " + img;
    std::vector<benchkit::Contender> lists = {
        {"list 20,000 names: vexltool ls", ro + " ls /many > /dev/null"},
        {"list 20,000 names: ntfsls", "ntfsls -p /many " + img + " > /dev/null 2>&1"},
    };
    const std::string fresh = "cp --sparse=always " + tpl + " " + img;
    std::vector<benchkit::Contender> puts = {
        {"copy 512 MiB in: vexltool put", tool + " " + img + " put " + src + " /big > /dev/null", fresh},
        {"copy 512 MiB in: ntfscp", "ntfscp " + img + " " + src + " big > /dev/null 2>&1", fresh},
        {"copy 512 MiB: dd bs=1M", "dd if=" + src + " of=" + out + " bs=1M 2>/dev/null", "rm -f " + out, true},
    };
    benchkit::RunInTurns(lists, 9);
    benchkit::RunInTurns(puts, 5);
    std::vector<benchkit::Contender> cats = {
        {"copy 512 MiB out: vexltool cat", ro + " cat /big > " + out, "rm -f " + out},
        {"copy 512 MiB out: ntfscat", "ntfscat " + img + " big > " + out + " 2>/dev/null", "rm -f " + out},
        {"copy 512 MiB: dd bs=1M", "dd if=" + src + " of=" + out + " bs=1M 2>/dev/null", "rm -f " + out, true},
    };
    if (Run(fresh + " && " + tool + " " + img + " put " + src + " /big > /dev/null") != 0) {
        std::printf("ntfs_dir: could not put the file to read\n");
    } else {
        Run("cat " + img + " > /dev/null");
        benchkit::RunInTurns(cats, 5);
    }
    benchkit::PrintTurns("ntfs_dir: list", lists);
    benchkit::PrintTurns("ntfs_dir: copy in", puts);
    benchkit::PrintTurns("ntfs_dir: copy out", cats);
    // Creating many files has no whole-process form on our side (vexltool creates one a run): our
    // figure is in process and printed alone; bench/run-all leaves the row out for the same reason.
    const double ours = CreateThroughShell(img, "/small-ours", 10000);
    std::printf("ntfs_dir: create 10,000 small files in process (no peer figure to set against it): %s\n",
                ours < 0 ? "FAILED" : (std::to_string(ours) + " s").c_str());
    Run("rm -f " + tpl + " " + out);
    Run("rm -f " + img + " " + src);
    return 0;
}
