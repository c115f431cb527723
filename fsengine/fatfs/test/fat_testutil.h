// Shared helpers of the FAT driver tests: the engine's formatter with the FAT defaults, and the kit's
// mounted volume.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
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

}  // namespace fattest
