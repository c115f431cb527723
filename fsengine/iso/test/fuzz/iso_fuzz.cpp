// Mounts mutated ISO 9660 images, lists every directory and reads every file.
//
// Input: byte 0 picks the host's string services (full, or without conversions and comparisons);
// then 5-byte patches {u16 block, u16 offset, u8 value} land in the sample image's first 64 blocks,
// where the descriptors, the directories and the file data live.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../iso_image.h"
#include "vexl/Volume.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Kit.h"

namespace {


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const isotest::Image base = isotest::Sample();
    vexlkit::MemoryDevice dev(base.bytes.size());
    dev.Bytes() = base.bytes;
    for (std::size_t i = 1; i + 5 <= size; i += 5) {
        std::uint32_t block = (data[i] | data[i + 1] << 8) % 64;
        std::uint32_t offset = (data[i + 2] | data[i + 3] << 8) % 2048;
        dev.Bytes()[std::size_t(block) * 2048 + offset] = data[i + 4];
    }
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings full;
    vexlkit::MinimalStrings minimal;
    StringOps* strings = data[0] & 1 ? static_cast<StringOps*>(&minimal) : &full;
    vexlkit::FixedClock clock;
    {
        VexlVolume shell(&mem);
        if (shell.Mount(strings, &dev, VEXL_FS_ISO9660, &clock, nullptr, 0) != VEXL_SUCCESS) return 0;
        std::vector<std::string> files;
        int budget = 2000;
        vexlkit::CollectFiles(shell, "/", 0, &budget, &files);
        vexlkit::ReadFiles(shell, files);
        FsEntryInfo info;
        shell.GetEntryInfo(VEXL_NAME_8BIT, "/", &info);
        char label[40];
        shell.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, label, sizeof label, nullptr,
                                      nullptr);
    }
    if (!mem.AllFreed()) __builtin_trap();
    return 0;
}
