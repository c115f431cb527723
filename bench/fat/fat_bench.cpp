// FAT driver against mtools and dosfstools on the same work, whole processes in turns, medians (3
// rounds with --quick, else 5), failed runs reported, dd of the same bytes as the limit of the copies:
//   format a 32 GiB sparse image          vexltool format        vs mkfs.fat
//   mount and list 100,000 files           vexltool ls -R         vs mdir -/
//   copy a 1 GiB file in, then out         vexltool put / cat     vs mcopy
//   create 5,000 files in one directory    the engine (one mount, in process) vs mcopy (one run), once
//
// usage: fat_bench [WORKDIR] [--quick] [--crowd N]
//   WORKDIR defaults to /tmp; --quick shrinks every row; --crowd sets the file count of the last row.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

double Time(const std::string& cmd) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(("MTOOLS_SKIP_CHECK=1 " + cmd).c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
    return rc != 0 ? -1 : s;
}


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
    std::string work = "/tmp";
    bool quick = false;
    int crowdArg = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") quick = true;
        else if (a == "--crowd" && i + 1 < argc) crowdArg = std::atoi(argv[++i]);
        else work = a;
    }
    g_vexltool = (fs::path(argv[0]).parent_path() / "vexltool").string();
    if (!fs::exists(g_vexltool)) {
        std::fprintf(stderr, "vexltool not found beside %s\n", argv[0]);
        return 2;
    }
    std::string dir = work + "/fat_bench." + std::to_string(getpid());
    fs::create_directories(dir);
    // The work folder goes on every way out.
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};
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
            {"format: vexltool format fat32", Q(g_vexltool) + " " + Q(A) + " format fat32 --cluster 32768 >/dev/null", freshA},
            {"format: mkfs.fat", "mkfs.fat -F 32 -S 512 -s 64 " + Q(B) + " >/dev/null", freshB},
        };
        benchkit::RunInTurns(set, rounds);
        benchkit::PrintTurns(quick ? "format 4 GiB FAT32" : "format 32 GiB FAT32", set);
    }
    Sparse(A, volBytes);
    if (benchkit::Run(Q(g_vexltool) + " " + Q(A) + " format fat32 --cluster 32768 >/dev/null") != 0) return 1;

    // List: the same tree on both images, written once by the engine, then copied raw.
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
        std::vector<benchkit::Contender> set = {
            {"list: vexltool ls -R", Q(g_vexltool) + " --read-only " + Q(A) + " ls -R / >/dev/null"},
            {"list: mdir -/", "mdir -/ -i " + Q(A) + " ::/ >/dev/null"},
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
    {
        // Copy in: each run on a freshly formatted image; dd of the same bytes is the limit.
        const std::string tplA = dir + "/empty.img", out = dir + "/out";
        Sparse(tplA, volBytes);
        if (benchkit::Run("mkfs.fat -F 32 -S 512 -s 64 " + Q(tplA) + " >/dev/null") != 0) return 1;
        const std::string fromTpl = "cp --sparse=always " + Q(tplA) + " ";
        std::vector<benchkit::Contender> in = {
            {"copy in: vexltool put", Q(g_vexltool) + " " + Q(A) + " put " + Q(big) + " /big.bin", fromTpl + Q(A)},
            {"copy in: mcopy", "mcopy -i " + Q(B) + " " + Q(big) + " ::/big.bin", fromTpl + Q(B)},
            {"copy: dd bs=1M", "dd if=" + Q(big) + " of=" + Q(out) + " bs=1M 2>/dev/null", "rm -f " + Q(out), true},
        };
        benchkit::RunInTurns(in, rounds);
        benchkit::PrintTurns(quick ? "copy 64 MiB in" : "copy 1 GiB in", in);
        // Copy out of the image mcopy wrote, both to the same file.
        std::vector<benchkit::Contender> outs = {
            {"copy out: vexltool cat", Q(g_vexltool) + " --read-only " + Q(B) + " cat /big.bin > " + Q(out), "rm -f " + Q(out)},
            {"copy out: mcopy", "mcopy -n -i " + Q(B) + " ::/big.bin " + Q(out), "rm -f " + Q(out)},
            {"copy: dd bs=1M", "dd if=" + Q(big) + " of=" + Q(out) + " bs=1M 2>/dev/null", "rm -f " + Q(out), true},
        };
        benchkit::RunInTurns(outs, rounds);
        benchkit::PrintTurns(quick ? "copy 64 MiB out" : "copy 1 GiB out", outs);
        fs::remove(out);
        fs::remove(tplA);
    }
    fs::remove(big);

    // Many files in one directory, from the same host files.
    std::string src = dir + "/src";
    fs::create_directories(src);
    for (int i = 0; i < crowd; ++i) std::ofstream(src + "/crowd member " + std::to_string(i) + ".dat") << i;
    Sparse(A, volBytes);
    Sparse(B, volBytes);
    Time("mkfs.fat -F 32 -S 512 -s 64 " + Q(A) + " >/dev/null");
    Time("mkfs.fat -F 32 -S 512 -s 64 " + Q(B) + " >/dev/null");
    double ours = -1, theirs = -1;
    {
        auto t0 = std::chrono::steady_clock::now();
        Engine e;
        if (!e.Mount(A)) return 1;
        e.shell->CreateDirectory(VEXL_NAME_8BIT, "/crowd");
        e.shell->SetCurrentDirectory(VEXL_NAME_8BIT, "/crowd");
        std::vector<char> buf(1 << 16);
        for (const auto& ent : fs::directory_iterator(src)) {
            std::ifstream in(ent.path(), std::ios::binary);
            in.read(buf.data(), std::streamsize(buf.size()));
            e.Put(ent.path().filename().string(), buf.data(), std::uint32_t(in.gcount()));
        }
        e.shell->SetCurrentDirectory(VEXL_NAME_8BIT, "/");
        delete e.shell;
        e.shell = nullptr;
        ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // mcopy takes long for large counts; our figure is known now.
    std::fprintf(stderr, "create %d files in one directory: vexl %.3f s, now mcopy...\n", crowd, ours);
    Time("mmd -i " + Q(B) + " ::/crowd");
    theirs = Time("mcopy -i " + Q(B) + " " + Q(src) + "/* ::/crowd/");
    // Ours runs in this process (no whole-process form creates many files), so the row leaves out
    // our start-up, a few milliseconds.
    std::printf("create %d files in one directory: ours in process %.3f s, mcopy %s%s\n", crowd, ours,
                theirs < 0 ? "FAILED" : (std::to_string(theirs) + " s").c_str(),
                theirs > 0 && ours > 0 ? ("; ours faster by " + std::to_string(theirs / ours)).c_str() : "");
    return 0;
}
