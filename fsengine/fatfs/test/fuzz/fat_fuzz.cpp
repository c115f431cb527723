// Mounts damaged FAT12/16/32 images through the kit's fuzz harness; writable runs also delete a
// directory through the driver, wipe the file tails and grow the volume.
//
// Samples: a small populated FAT12, FAT16 and FAT32 volume made once (the FAT12 and FAT32 boot areas
// by hand, the FAT16 by the formatter), with 1 MiB of room after each: small enough that a run costs
// milliseconds. Patches land in their first 4096 sectors, where the boot sector, FSInfo, FATs and
// directories live.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fat.h"
#include "vexl/Format.h"
#include "vexlkit/Kit.h"

namespace {

constexpr std::uint64_t kSpare = 1 << 20;

void Populate(vexlkit::MemoryDevice* dev) {
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    VexlVolume shell(&mem);
    // A sample the driver cannot mount would leave the fuzzer nothing to reach.
    if (shell.Mount(&strings, dev, 0x70, &clock, nullptr, 0) != VEXL_SUCCESS) __builtin_trap();
    shell.CreateDirectory(VEXL_NAME_8BIT, "/Some Directory");
    shell.CreateDirectory(VEXL_NAME_8BIT, "/Some Directory/inner");
    auto put = [&](const char* path, std::size_t n) {
        vexlkit::WriteWhole(shell, path, std::string(n, 'd'), VEXL_OPEN_CREATE);
    };
    put("/readme.txt", 100);
    put("/A Long File Name.dat", 3000);
    put("/Some Directory/inner/deep file.bin", 1500);
    put("/Some Directory/x", 0);
}

std::vector<std::uint8_t> MakeFat12() {
    // 1 MiB, 512-byte sectors and clusters, 224 root entries, 6 sectors per FAT: 2021 clusters.
    vexlkit::MemoryDevice dev(1 << 20);
    auto& b = dev.Bytes();
    const std::uint8_t head[] = {0xEB, 0x3C, 0x90, 'F', 'U', 'Z', 'Z', ' ', ' ', ' ', ' ', 0x00, 0x02, 1, 1, 0,
                                 2, 224, 0, 0x00, 0x08, 0xF8, 6, 0, 32, 0, 2, 0};
    std::memcpy(b.data(), head, sizeof head);
    b[38] = 0x29;
    std::memcpy(&b[43], "NO NAME    FAT12   ", 19);
    b[510] = 0x55, b[511] = 0xAA;
    for (int k = 0; k < 2; ++k) {
        std::uint8_t* fat = &b[(1 + 6 * k) * 512];
        fat[0] = 0xF8, fat[1] = 0xFF, fat[2] = 0xFF;
    }
    Populate(&dev);
    return b;
}

std::vector<std::uint8_t> MakeFat32() {
    // 2 MiB, 512-byte sectors and clusters, 32 reserved sectors, 2 FATs of 32 sectors: 3968 clusters,
    // FAT32 by its boot sector as Windows and mtools know it (the formatter needs 32 MiB at least,
    // which a fuzz run cannot afford).
    vexlkit::MemoryDevice dev(2 << 20);
    auto& b = dev.Bytes();
    const std::uint8_t head[] = {0xEB, 0x58, 0x90, 'F', 'U', 'Z', 'Z', ' ', ' ', ' ', ' ', 0x00, 0x02, 1, 32, 0,
                                 2, 0, 0, 0x00, 0x10, 0xF8, 0, 0, 32, 0, 2, 0};
    std::memcpy(b.data(), head, sizeof head);
    b[36] = 32;          // sectors per FAT
    b[44] = 2;           // root cluster
    b[48] = 1, b[50] = 6;  // FSInfo and backup boot sector
    b[66] = 0x29;
    std::memcpy(&b[71], "NO NAME    FAT32   ", 19);
    b[510] = 0x55, b[511] = 0xAA;
    std::uint8_t* info = &b[512];
    std::memcpy(info, "RRaA", 4);
    std::memcpy(info + 484, "rrAa", 4);
    std::memset(info + 488, 0xFF, 8);
    info[510] = 0x55, info[511] = 0xAA;
    std::memcpy(&b[6 * 512], b.data(), 1024);
    for (int k = 0; k < 2; ++k) {
        std::uint8_t* fat = &b[(32 + 32 * k) * 512];
        const std::uint8_t first[12] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
        std::memcpy(fat, first, sizeof first);
    }
    Populate(&dev);
    return b;
}

std::vector<std::uint8_t> MakeFormatted(std::uint32_t type, std::uint64_t bytes) {
    vexlkit::MemoryDevice dev(bytes);
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock;
    FormatFat(type, &mem, &dev, &strings, &clock, nullptr, 0, 512, VEXL_NAME_8BIT, "FUZZ", nullptr, nullptr);
    Populate(&dev);
    return dev.Bytes();
}

// Control codes over whatever the image holds: queries, and on writable runs a root-level directory
// deleted through the driver, the tail wipe and growing the volume onto the spare room.
void DriverSteps(vexlkit::FuzzRun& run) {
    FsVolume* v = run.shell.Volume();
    std::vector<std::uint8_t> out(4096);
    std::uint32_t start = 13, returned = 0;
    v->IoControl(Vexl::CtlGetVolumeBitmap, &start, 4, out.data(), std::uint32_t(out.size()), &returned);
    v->IoControl(Vexl::CtlGetBadClusterRuns, nullptr, 0, out.data(), std::uint32_t(out.size()), &returned);
    if ((run.flags & vexlkit::kFuzzWrite) == 0) return;
    for (auto it = run.tree.dirs.rbegin(); it != run.tree.dirs.rend(); ++it) {
        if (it->rfind('/') != 0) continue;
        const std::string name = it->substr(1);
        v->Root()->Delete(VEXL_NAME_8BIT, name.c_str(), std::uint32_t(name.size()));
        break;
    }
    v->Flush();
    const std::uint32_t wipe[3] = {0, 1, 0};
    v->IoControl(Vexl::CtlWipe, wipe, 12, nullptr, 0, nullptr);
    std::uint8_t grow[16] = {};
    const std::uint64_t newSize = run.device.Bytes();
    std::memcpy(grow, &newSize, 8);
    v->IoControl(Vexl::CtlExtend, grow, 16, nullptr, 0, nullptr);
    vexlkit::ReadFiles(run.shell, vexlkit::WalkTree(run.shell, "/", 500).files);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<vexlkit::FuzzSample> samples = {
        {MakeFat12(), kSpare}, {MakeFormatted(0x20, 4 << 20), kSpare}, {MakeFat32(), kSpare}};
    vexlkit::FuzzPlan plan;
    plan.mountMask = 0x70;
    plan.patchUnit = 512;
    plan.patchUnits = 4096;
    plan.writes = true;
    plan.walkBudget = 3000;
    plan.afterWalk = DriverSteps;
    return vexlkit::FuzzMount(plan, samples, data, size);
}
