// Directory and file work on the same NTFS image, ours against ntfs-3g's, in seconds:
//   listing a directory of 20,000 names     vexltool ls       against ntfsls
//   copying a 512 MiB file in               vexltool put      against ntfscp
//   copying it out                          vexltool cat      against ntfscat
//   creating 10,000 small files             our volume shell  against the ntfs-3g FUSE mount
// Usage: bench_ntfs_dir [work directory]   (needs mkntfs and the ntfs-3g tools; vexltool beside it)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_kit.h"
#include "vexl/Volume.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexl/host/SystemClock.h"
#include "vexlkit/Memory.h"

namespace {

using benchkit::BestOf;
using benchkit::Run;
using benchkit::Seconds;

double Time(const std::string& cmd) { return BestOf(cmd, 1); }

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

void Row(const char* what, double ours, double theirs) {
    std::printf("%-34s ours %8.4f s   ntfs-3g %8.4f s%s\n", what, ours, theirs,
                ours < 0 || theirs < 0 ? "   (a run failed)" : "");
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
    Run("cat " + img + " > /dev/null");
    Row("list a 20,000-name directory", BestOf(tool + " --read-only " + img + " ls /many > /dev/null", 9),
        BestOf("ntfsls -p /many " + img + " > /dev/null 2>&1", 9));
    Row("copy a 512 MiB file in", Time(tool + " " + img + " put " + src + " /big-ours > /dev/null"),
        Time("ntfscp " + img + " " + src + " big-theirs > /dev/null 2>&1"));
    Run("cat " + img + " > /dev/null");
    Row("copy a 512 MiB file out", Time(tool + " --read-only " + img + " cat /big-ours > /dev/null"),
        Time("ntfscat " + img + " big-theirs > /dev/null 2>&1"));
    // 10,000 small files: ours through the shell, theirs through the FUSE mount when it works here
    const double ours = CreateThroughShell(img, "/small-ours", 10000);
    double theirs = -1;
    const std::string mnt = dir + "/bench_ntfs_dir.mnt";
    if (Run("mkdir -p " + mnt + " && ntfs-3g " + img + " " + mnt + " 2>/dev/null") == 0) {
        theirs = Time("python3 -c \"import os\nos.mkdir('" + mnt + "/small-theirs')\nfor i in range(10000): open('" +
                      mnt + "/small-theirs/file-%d.txt' % i, 'wb').close()\" && fusermount -u " + mnt);
        Run("fusermount -u " + mnt + " 2>/dev/null; rmdir " + mnt);
    }
    Row("create 10,000 small files", ours, theirs);
    Run("rm -f " + img + " " + src);
    return 0;
}
