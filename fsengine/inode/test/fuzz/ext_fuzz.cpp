// Mounts mutated Ext2 images, lists every directory and reads every file.
//
// The sample image is made once by mke2fs from a small tree (1 KiB blocks: direct, indirect and
// double-indirect files, a hole, links, a directory of several blocks). Input: byte 0 picks the host's
// string services and bit 1 a writable mount (files are then created, written, cut and deleted too);
// then 5-byte patches {u16 block, u16 offset, u8 value} land in the image's first
// 256 blocks, where the super block, descriptors, bitmaps, inode table and directories live.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vexl/Volume.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Kit.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> MakeSample() {
    const fs::path dir = fs::temp_directory_path() / ("vexl-ext-fuzz-" + std::to_string(getpid()));
    fs::create_directories(dir / "src/sub/deeper");
    std::ofstream(dir / "src/small.txt") << "hello";
    std::ofstream(dir / "src/sub/mid.bin") << std::string(20000, 'm');
    std::ofstream(dir / "src/sub/deeper/big.bin") << std::string(300000, 'b');
    {
        std::ofstream s(dir / "src/holey", std::ios::binary);
        s << "start";
        s.seekp(400000);
        s << "end";
    }
    for (int i = 0; i < 40; ++i) std::ofstream(dir / "src/sub" / ("name-" + std::to_string(i))) << i;
    fs::create_symlink("small.txt", dir / "src/link");
    const std::string image = (dir / "img").string();
    const std::string src = (dir / "src").string();
    const char* argv[] = {"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-I", "128", "-N", "64",
                          "-d", src.c_str(), image.c_str(), "1M", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawnp(&pid, "mke2fs", &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(image, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (bytes.empty()) std::fprintf(stderr, "ext fuzz: mke2fs made no sample image\n");
    return bytes;
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint8_t> base = MakeSample();
    if (size < 1 || base.size() < 256 * 1024) return 0;
    vexlkit::MemoryDevice dev(base.size());
    dev.Bytes() = base;
    const bool writable = (data[0] & 2) != 0;
    dev.SetReadOnly(!writable);
    for (std::size_t i = 1; i + 5 <= size; i += 5) {
        std::uint32_t block = (data[i] | data[i + 1] << 8) % 256;
        std::uint32_t offset = (data[i + 2] | data[i + 3] << 8) % 1024;
        dev.Bytes()[std::size_t(block) * 1024 + offset] = data[i + 4];
    }
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings full;
    vexlkit::MinimalStrings minimal;
    StringOps* strings = data[0] & 1 ? static_cast<StringOps*>(&minimal) : &full;
    vexlkit::FixedClock clock;
    {
        VexlVolume shell(&mem);
        if (shell.Mount(strings, &dev, VEXL_FS_EXT, &clock, nullptr, 0) != VEXL_SUCCESS) return 0;
        std::vector<std::string> files;
        int budget = 2000;
        vexlkit::CollectFiles(shell, "/", 0, &budget, &files);
        std::vector<char> buf(70000);
        vexlkit::ReadFiles(shell, files);
        if (writable) {
            VexlHandle h = 0;
            if (shell.OpenFile(&h, VEXL_NAME_8BIT, "/sub/new-file", VEXL_OPEN_CREATE) == VEXL_SUCCESS) {
                std::uint32_t n = 0;
                shell.WriteFile(&n, buf.data(), 20000, h);
                shell.CloseFile(h);
            }
            shell.CreateDirectory(VEXL_NAME_8BIT, "/made");
            for (std::size_t i = 0; i < files.size(); i += 2) {
                if (i % 4 == 0) {
                    shell.DeleteFile(VEXL_NAME_8BIT, files[i].c_str());
                } else if (shell.OpenFile(&h, VEXL_NAME_8BIT, files[i].c_str(), VEXL_OPEN_TRUNCATE) == VEXL_SUCCESS) {
                    shell.CloseFile(h);
                }
            }
        }
        char label[40];
        shell.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, label, sizeof label, nullptr,
                                      nullptr);
    }
    if (!mem.AllFreed()) __builtin_trap();
    return 0;
}
