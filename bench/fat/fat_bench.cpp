// FAT driver against mtools and dosfstools on the same work, whole processes in turns, medians (3
// rounds with --quick, else 5), failed runs reported, dd of the same bytes as the limit of the copies:
//   format a 32 GiB sparse image          vexltool format        vs mkfs.fat
//   mount and list 100,000 files           vexltool ls -R         vs mdir -/
//   copy a 1 GiB file in, then out         vexltool put / cat     vs mcopy
//   create 5,000 files in one directory    vexltool put of a host folder vs mcopy -s of it (one run
//                                          each, long names that need ~N short names, fresh images)
//   create the same files in the root      vexltool put of the files vs mcopy of them (one run each)
//   create 1,000 files in a FAT16 root     the same, into a fixed root area of 16,384 entries
//   write 256 MiB on FAT32 of 1 to 8 KiB   vexltool put vs mcopy, dd of the same bytes as the limit
//   clusters
// Each side's median wall time is printed with its median CPU time (user and system) beside it.
// After each side's last run, untimed, its result is judged: fsck.fat -n and mtools on the image it
// wrote, the count of names it listed, a cmp of the bytes it copied out; a failed check prints FAILED.
//
// usage: fat_bench [WORKDIR] [--quick] [--crowd N]
//   WORKDIR ($TMPDIR or /tmp) holds the run's work folder; --quick shrinks every row; --crowd sets the
//   file count of the crowd rows.
// On a disk-backed WORKDIR the write rows time our flushes to the disk too (the volume's order of writes
// after a power cut needs them), which mcopy and dd do not make: /dev/shm times the work alone.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "vexl/Volume.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexl/host/SystemClock.h"
#include "vexlkit/Memory.h"

namespace fs = std::filesystem;

namespace {

std::string g_vexltool;

std::string Q(const std::string& s) { return "'" + s + "'"; }

void Sparse(const std::string& path, std::uint64_t bytes) {
    fs::remove(path);
    std::ofstream(path).close();
    fs::resize_file(path, bytes);
}

struct Engine {
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlhost::SystemClock clock;
    vexlhost::FileDevice dev;
    VexlVolume* shell = nullptr;
    bool Mount(const std::string& img) {
        if (dev.Open(img.c_str(), false, 0, 0, 512) != VEXL_SUCCESS) return false;
        shell = new (&mem) VexlVolume(&mem);
        return shell->Mount(&strings, &dev, 0x70, &clock, nullptr, 0) == VEXL_SUCCESS;
    }
    bool Put(const std::string& path, const void* data, std::uint32_t n) {
        VexlHandle h = 0;
        if (shell->OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), VEXL_OPEN_CREATE | VEXL_OPEN_TRUNCATE) != VEXL_SUCCESS)
            return false;
        std::uint32_t done = 0;
        bool ok = n == 0 || shell->WriteFile(&done, data, n, h) == VEXL_SUCCESS;
        return shell->CloseFile(h) == VEXL_SUCCESS && ok;
    }
    ~Engine() { delete shell; }
};

}  // namespace

int main(int argc, char** argv) {
    std::string parent = benchkit::TempRoot();
    bool quick = false;
    int crowdArg = 0;
    benchkit::Cli cli("fat_bench",
                      "The FAT driver against mtools and dosfstools: format, list, copy in and out, many files.");
    cli.Argument("WORKDIR", "where the work folder is made ($TMPDIR or /tmp)", &parent);
    cli.Flag("--quick", "every row smaller", &quick);
    cli.Number("--crowd", "N", "files of the last rows (5000; 1000 with --quick)", &crowdArg);
    if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
    g_vexltool = benchkit::ProgramFolder() + "vexltool";
    if (!fs::exists(g_vexltool)) {
        std::fprintf(stderr, "vexltool not found beside %s\n", argv[0]);
        return 2;
    }
    const benchkit::WorkDir work(parent, "fat_bench");
    if (!work.Ok()) return 1;
    const std::string& dir = work.Path();
    const std::uint64_t volBytes = quick ? (4ull << 30) : (32ull << 30);
    const int files = quick ? 10000 : 100000;
    const std::uint64_t bigBytes = quick ? (64ull << 20) : (1ull << 30);
    const int crowd = crowdArg > 0 ? crowdArg : quick ? 1000 : 5000;
    std::string A = dir + "/a.img", B = dir + "/b.img";

    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    const int rounds = quick ? 3 : 5;
    const std::string size = std::to_string(volBytes);
    const std::string freshA = "rm -f " + Q(A) + " && truncate -s " + size + " " + Q(A);
    const std::string freshB = "rm -f " + Q(B) + " && truncate -s " + size + " " + Q(B);

    // Format, each run on a fresh sparse image.
    {
        std::vector<benchkit::Contender> set = {
            {"format: vexltool format fat32", {{g_vexltool, A, "format", "fat32", "--cluster", "32768"}}, freshA, false,
             "fsck.fat -n " + Q(A)},
            {"format: mkfs.fat", {{"mkfs.fat", "-F", "32", "-S", "512", "-s", "64", B}}, freshB, false,
             "fsck.fat -n " + Q(B)},
        };
        benchkit::RunInTurns(set, rounds);
        benchkit::PrintTurns(quick ? "format 4 GiB FAT32" : "format 32 GiB FAT32", set);
    }
    Sparse(A, volBytes);
    if (benchkit::Spawn({{g_vexltool, A, "format", "fat32", "--cluster", "32768"}}) != 0) return 1;

    // List: a tree written once by the engine (untimed).
    {
        Engine e;
        if (!e.Mount(A)) return 1;
        for (int d = 0; d < files / 1000; ++d) {
            std::string p = "/folder " + std::to_string(d);
            e.shell->CreateDirectory(VEXL_NAME_8BIT, p.c_str());
            e.shell->SetCurrentDirectory(VEXL_NAME_8BIT, p.c_str());
            for (int f = 0; f < 1000; ++f) {
                std::string name = "document number " + std::to_string(f) + ".txt";
                e.Put(name, name.data(), std::uint32_t(name.size()));
            }
            e.shell->SetCurrentDirectory(VEXL_NAME_8BIT, "/");
        }
    }
    {
        // Every file listed by both: vexltool prints one line an entry, mdir -/ one a file and a
        // summary line a folder, both ending in the name.
        const std::string all = std::to_string(files);
        std::vector<benchkit::Contender> set = {
            {"list: vexltool ls -R", {{g_vexltool, "--read-only", A, "ls", "-R", "/"}}, "", false,
             "test $(" + g_vexltool + " --read-only " + Q(A) + " ls -R / | grep -c '^f .*\\.txt$') -eq " + all},
            {"list: mdir -/", {{"mdir", "-/", "-i", A, "::/"}}, "", false,
             "test $(mdir -/ -i " + Q(A) + " ::/ | grep -c 'document number .*\\.txt$') -eq " + all},
        };
        benchkit::RunInTurns(set, rounds);
        benchkit::PrintTurns(quick ? "mount and list 10,000 files" : "mount and list 100,000 files", set);
    }

    // Copy in and out.
    std::string big = dir + "/big.bin";
    {
        std::ofstream out(big, std::ios::binary);
        std::vector<char> chunk(1 << 20);
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(i * 2654435761u >> 13);
        for (std::uint64_t n = 0; n < bigBytes; n += chunk.size()) out.write(chunk.data(), chunk.size());
    }
    const std::string tpl = dir + "/empty.img";
    Sparse(tpl, volBytes);
    if (benchkit::Spawn({{"mkfs.fat", "-F", "32", "-S", "512", "-s", "64", tpl}}) != 0) return 1;
    const std::string fromTpl = "cp --sparse=always " + Q(tpl) + " ";
    {
        // Copy in: each run on a freshly formatted image; dd of the same bytes is the limit.
        const std::string out = dir + "/out";
        auto wrote = [&](const std::string& img) {
            return "fsck.fat -n " + Q(img) + " && mtype -i " + Q(img) + " ::/big.bin | cmp -s - " + Q(big);
        };
        const std::string same = "cmp -s " + Q(out) + " " + Q(big);
        std::vector<benchkit::Contender> in = {
            {"copy in: vexltool put", {{g_vexltool, A, "put", big, "/big.bin"}}, fromTpl + Q(A), false, wrote(A)},
            {"copy in: mcopy", {{"mcopy", "-i", B, big, "::/big.bin"}}, fromTpl + Q(B), false, wrote(B)},
            {"copy: dd bs=1M", {{"dd", "if=" + big, "of=" + out, "bs=1M"}}, "rm -f " + Q(out), true, same},
            // We flush the device before the volume is called clean; neither mcopy nor dd above does.
            {"copy: dd bs=1M conv=fdatasync",
             {{"dd", "if=" + big, "of=" + out, "bs=1M", "conv=fdatasync"}},
             "rm -f " + Q(out),
             true,
             same},
        };
        benchkit::RunInTurns(in, rounds);
        benchkit::PrintTurns(quick ? "copy 64 MiB in" : "copy 1 GiB in", in);
        // Copy out of the image mcopy wrote, both to the same file.
        std::vector<benchkit::Contender> outs = {
            {"copy out: vexltool cat", {{g_vexltool, "--read-only", B, "cat", "/big.bin"}, out}, "rm -f " + Q(out), false,
             same},
            {"copy out: mcopy", {{"mcopy", "-n", "-i", B, "::/big.bin", out}}, "rm -f " + Q(out), false, same},
            {"copy: dd bs=1M", {{"dd", "if=" + big, "of=" + out, "bs=1M"}}, "rm -f " + Q(out), true, same},
        };
        benchkit::RunInTurns(outs, rounds);
        benchkit::PrintTurns(quick ? "copy 64 MiB out" : "copy 1 GiB out", outs);
        fs::remove(out);
    }
    fs::remove(big);

    // Many files in one directory from the same host folder, one process each, fresh images.
    const std::string src = dir + "/crowd";
    fs::create_directories(src);
    for (int i = 0; i < crowd; ++i) std::ofstream(src + "/crowd member " + std::to_string(i) + ".dat") << i;
    {
        auto made = [&](const std::string& img) {
            return "fsck.fat -n " + Q(img) + " && test $(mdir -b -i " + Q(img) + " ::/crowd | wc -l) -eq " +
                   std::to_string(crowd);
        };
        std::vector<benchkit::Contender> set = {
            {"create: vexltool put of the folder", {{g_vexltool, A, "put", src, "/crowd"}}, fromTpl + Q(A), false, made(A)},
            {"create: mcopy -s of the folder", {{"mcopy", "-s", "-i", B, src, "::/crowd"}}, fromTpl + Q(B), false, made(B)},
        };
        benchkit::RunInTurns(set, quick ? 3 : rounds);
        const std::string title = "create " + std::to_string(crowd) + " files in one directory";
        benchkit::PrintTurns(title.c_str(), set);
    }
    {
        // The same files put into the root directory, one name an argument on both sides: the root is
        // flushed after every file, a subdirectory is not.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(src)) names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        std::vector<std::string> ours = {g_vexltool, A, "put"}, peer = {"mcopy", "-i", B};
        ours.insert(ours.end(), names.begin(), names.end());
        peer.insert(peer.end(), names.begin(), names.end());
        ours.push_back("/");
        peer.push_back("::/");
        auto made = [&](const std::string& img) {
            return "fsck.fat -n " + Q(img) + " && test $(mdir -b -i " + Q(img) + " ::/ | wc -l) -eq " +
                   std::to_string(crowd);
        };
        std::vector<benchkit::Contender> set = {
            {"create: vexltool put of the files into /", {ours}, fromTpl + Q(A), false, made(A)},
            {"create: mcopy of the files into ::/", {peer}, fromTpl + Q(B), false, made(B)},
        };
        benchkit::RunInTurns(set, quick ? 3 : rounds);
        const std::string title = "create " + std::to_string(crowd) + " files in the root directory";
        benchkit::PrintTurns(title.c_str(), set);
    }
    fs::remove(tpl);

    // The FAT16 fixed root: 1,000 8.3 names put into a root area made for 16,384 entries, one name an
    // argument on both sides, fresh images.
    {
        const std::string f16 = dir + "/fat16.img";
        Sparse(f16, 1ull << 30);
        if (benchkit::Spawn({{"mkfs.fat", "-F", "16", "-r", "16384", f16}}) != 0) return 1;
        const std::string names = dir + "/names16";
        fs::create_directories(names);
        const int n = 1000;
        std::vector<std::string> ours = {g_vexltool, A, "put"}, peer = {"mcopy", "-i", B};
        for (int i = 0; i < n; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "F%05d.TXT", i);
            const std::string path = names + "/" + name;
            std::ofstream(path) << i << "\n";
            ours.push_back(path);
            peer.push_back(path);
        }
        ours.push_back("/");
        peer.push_back("::/");
        auto made = [&](const std::string& img) {
            return "fsck.fat -n " + Q(img) + " && test $(mdir -b -i " + Q(img) + " ::/ | wc -l) -eq " +
                   std::to_string(n);
        };
        const std::string from16 = "cp --sparse=always " + Q(f16) + " ";
        std::vector<benchkit::Contender> set = {
            {"create: vexltool put into the root", {ours}, from16 + Q(A), false, made(A)},
            {"create: mcopy into ::/", {peer}, from16 + Q(B), false, made(B)},
        };
        benchkit::RunInTurns(set, rounds);
        benchkit::PrintTurns("create 1,000 files in a FAT16 fixed root", set);
        fs::remove_all(names);
        fs::remove(f16);
    }

    // One file written on FAT32 volumes of 1 to 8 KiB clusters (the FAT grows with the cluster count),
    // each volume large enough for FAT32's fewest clusters, fresh images; dd of the same bytes is the
    // limit.
    {
        const std::uint64_t part = quick ? (64ull << 20) : (256ull << 20);
        const std::string data = dir + "/part.bin", out = dir + "/out";
        {
            std::ofstream f(data, std::ios::binary);
            std::vector<char> chunk(1 << 20);
            for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(i * 2654435761u >> 11);
            for (std::uint64_t k = 0; k < part; k += chunk.size()) f.write(chunk.data(), chunk.size());
        }
        const std::string ce = dir + "/clusters.img";
        auto wrote = [&](const std::string& img) {
            return "fsck.fat -n " + Q(img) + " && mtype -i " + Q(img) + " ::/BIG.BIN | cmp -s - " + Q(data);
        };
        for (int kib : {1, 2, 4, 8}) {
            const std::uint64_t spc = std::uint64_t(kib) * 2;
            Sparse(ce, std::max(part * 2 + (64ull << 20), 66000 * spc * 512 + (64ull << 20)));
            if (benchkit::Spawn({{"mkfs.fat", "-F", "32", "-S", "512", "-s", std::to_string(spc), ce}}) != 0) return 1;
            const std::string fromCe = "cp --sparse=always " + Q(ce) + " ";
            std::vector<benchkit::Contender> set = {
                {"write: vexltool put", {{g_vexltool, A, "put", data, "/BIG.BIN"}}, fromCe + Q(A), false, wrote(A)},
                {"write: mcopy", {{"mcopy", "-i", B, data, "::/BIG.BIN"}}, fromCe + Q(B), false, wrote(B)},
                {"copy: dd bs=1M",
                 {{"dd", "if=" + data, "of=" + out, "bs=1M"}},
                 "rm -f " + Q(out),
                 true,
                 "cmp -s " + Q(out) + " " + Q(data)},
            };
            benchkit::RunInTurns(set, rounds);
            const std::string title =
                "write " + std::to_string(part >> 20) + " MiB on FAT32, " + std::to_string(kib) + " KiB clusters";
            benchkit::PrintTurns(title.c_str(), set);
        }
        fs::remove(ce);
        fs::remove(data);
        fs::remove(out);
    }
    return 0;
}
