// Shared helpers of the FAT driver tests: the engine's formatter with the FAT defaults, and the kit's
// mounted volume.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fat.h"
#include "vexl/Format.h"
#include "vexl/Volume.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Memory.h"
#include "vexlkit/MountedVolume.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"

namespace fattest {

// Formats a memory device with the engine's formatter.
inline VexlStatus Format(Vexl::CRWBlock* dev, MemoryOps* mem, StringOps* s, TimeSource* t, std::uint32_t type,
                         std::uint32_t clusterSize, const char* label = nullptr, ProgressSink* sink = nullptr,
                         const void* options = nullptr) {
    return FormatFat(type, mem, dev, s, t, sink, 0, clusterSize, VEXL_NAME_8BIT, label, nullptr, options);
}

// FAT16 of 16 MiB with 2 KiB clusters (256 entries a FAT sector), or FAT32 of 40 MiB with 512-byte
// clusters (128 entries a sector), formatted by the engine and filled through the shell; the image.
inline std::vector<std::uint8_t> SmallVolume(std::uint32_t type,
                                             const std::function<void(vexlkit::MountedVolume&)>& fill) {
    vexlkit::MemoryDevice dev(type == 0x20 ? 16u << 20 : 40u << 20);
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings s;
    vexlkit::FixedClock c;
    EXPECT_EQ(Format(&dev, &mem, &s, &c, type, type == 0x20 ? 2048 : 512), VEXL_SUCCESS);
    vexlkit::MountedVolume m;
    EXPECT_EQ(m.Mount(dev, 0x70), VEXL_SUCCESS);
    fill(m);
    EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    return dev.Bytes();
}

}  // namespace fattest
