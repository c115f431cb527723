// Making a bootable stick image of 8 GiB from a 700 MB source, as whole processes in turns, medians
// of 3, each on a fresh sparse image (made untimed):
//   total:  bench_flash_stick (layout, format, copy)   against dd of the source's bytes onto the image
//   format: bench_flash_stick from an empty source      against mkntfs -Q of the same partition
// The copy phase is the difference of the two medians of ours; its MB/s is set against dd's. After
// each side's last run, untimed, ntfsfix -n judges the partition it made (ours taken out of the
// stick), and ntfscat reads a file of the source back from our stick: FAILED when one disagrees.
// Usage: bench_zant_flash [WORK_DIR]   (needs genisoimage and mkntfs)
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_kit.h"

using benchkit::Contender;
using benchkit::Command;
using benchkit::Shell;

int main(int argc, char** argv) {
    std::string parent = benchkit::TempRoot();
    benchkit::Cli cli("bench_zant_flash",
                      "The bootable stick: zant's flash work on an 8 GiB image against dd of the same bytes,\nand its "
                      "format against mkntfs -Q of the same partition.");
    cli.Argument("WORK_DIR", "where the work folder is made ($TMPDIR or /tmp)", &parent);
    if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
    const benchkit::WorkDir work(parent, "bench_zant_flash");
    if (!work.Ok()) return 1;
    const std::string& dir = work.Path();
    const std::string tool = benchkit::ProgramFolder() + "bench_flash_stick";
    if (!benchkit::HavePrograms({"genisoimage", "mkntfs"}) ||
        access(tool.c_str(), X_OK) != 0) {
        std::printf("zant_flash: genisoimage, mkntfs or bench_flash_stick missing, nothing measured\n");
        return 0;
    }
    const std::string tree = dir + "/bench_flash_tree", empty = dir + "/bench_flash_empty";
    const std::string iso = dir + "/bench_flash_source.iso", none = dir + "/bench_flash_empty.iso";
    const std::string img = dir + "/bench_flash_stick.img", part = dir + "/bench_flash_part.img";
    // 700 MB in files of 1 KB to 100 MB, incompressible.
    Shell("rm -rf " + tree + " " + empty + " && mkdir -p " + tree + "/a/b " + empty);
    for (int i = 0; i < 6; ++i)
        Shell("head -c 100000000 /dev/urandom > " + tree + "/big" + std::to_string(i) + ".bin");
    Shell("head -c 50000000 /dev/urandom > " + tree + "/a/mid.bin");
    for (int i = 0; i < 200; ++i)
        Shell("head -c " + std::to_string(1000 + i * 2000) + " /dev/urandom > " + tree + "/a/b/f" + std::to_string(i));
    if (Shell("genisoimage -quiet -R -o " + iso + " " + tree + " && genisoimage -quiet -R -o " + none + " " + empty) != 0) {
        std::printf("zant_flash: genisoimage failed\n");
        return 1;
    }
    const unsigned long long bytes = 8ull << 30, start = 63 * 512;
    const std::string fresh = "rm -f " + img + " && truncate -s " + std::to_string(bytes) + " " + img;
    const std::string fresh_part = "rm -f " + part + " && truncate -s " + std::to_string(bytes - start) + " " + part;
    // Our partition, taken out of the stick (holes kept), judged by ntfs-3g's tools.
    const std::string check = dir + "/bench_flash_check.img";
    const std::string taken = "dd if=" + img + " of=" + check + " bs=1M iflag=skip_bytes skip=" + std::to_string(start) +
                              " conv=sparse status=none && ntfsfix -n " + check;
    const std::string copied = taken + " && ntfscat " + check + " \"$(ntfsls " + check +
                               " | grep -ix big0.bin)\" | cmp -s - " + tree + "/big0.bin";
    std::vector<Contender> total = {
        {"zant flash stick (700 MB)", Command({tool, iso, img}), fresh, false, copied},
        {"dd of the source", Command({"dd", "if=" + iso, "of=" + img, "bs=16M", "conv=notrunc,fsync", "status=none"}),
         fresh, true}};
    std::vector<Contender> format = {
        {"zant flash stick (empty source)", Command({tool, none, img}), fresh, false, taken},
        // mkntfs does not sync what it wrote and ours does: a shell runs both.
        {"mkntfs -Q (same partition)",
         benchkit::ShellCommand(
                  "mkntfs -Q -F -q -s 512 -c 512 -p 63 -H 255 -S 63 -L ZantBootStick " + part + " && sync " + part),
         fresh_part, false, "ntfsfix -n " + part}};
    benchkit::RunInTurns(total, 3);
    benchkit::RunInTurns(format, 3);
    benchkit::PrintTurns("zant_flash: 8 GiB stick image from a 700 MB source", total);
    benchkit::PrintTurns("zant_flash: layout and format of the 8 GiB stick", format);
    const double all = total[0].Result(), fmt = format[0].Result();
    const double dd = total[1].Result();
    FILE* f = std::fopen(iso.c_str(), "rb");
    long long size = 0;
    if (f) {
        std::fseek(f, 0, SEEK_END);
        size = std::ftell(f);
        std::fclose(f);
    }
    if (all > 0 && fmt > 0 && all > fmt && dd > 0)
        std::printf("  copy phase: ours %.1f MB/s (%.3f s), dd %.1f MB/s\n", size / 1e6 / (all - fmt), all - fmt,
                    size / 1e6 / dd);
    Shell("rm -rf " + tree + " " + empty + " " + iso + " " + none + " " + img + " " + part + " " + check);
    return 0;
}
