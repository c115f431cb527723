// Shared by the tests that boot a volume our formatter wrote: the disk with our master boot record in
// front of one active partition that we format, ready for the loader to be put on it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vexl/Format.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexlboot/FormattedBoot.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Services.h"
#include "vexlkit/Tools.h"

namespace vexlboot {

// What the partition holds: the formatter's type, its sector size, verify switch and cluster size,
// the label, the NTFS boot variant of the options, and the partition type the boot record names.
struct PartitionFormat {
    std::uint32_t type;
    std::uint16_t sectorSize;
    std::uint8_t skipVerify;
    std::uint32_t cluster;
    const char* label;
    std::uint32_t variant;
    std::uint8_t partType;
};

// A sparse disk of partLba sectors and then partBytes, the partition formatted by us with the boot
// options (hidden sectors partLba, 63 sectors per track, 255 heads), and our master boot record.
inline ::testing::AssertionResult MakeFormattedDisk(const std::string& disk, std::uint32_t partLba,
                                                    std::uint64_t partBytes, const PartitionFormat& f) {
    if (!vexlkit::MakeSparseFile(disk, partLba * 512ull + partBytes))
        return ::testing::AssertionFailure() << "cannot create " << disk;
    {
        vexlkit::CheckedMemory memory;
        vexlhost::FullStrings strings;
        vexlkit::FixedClock clock;
        vexlhost::FileDevice part;
        VexlStatus st = part.Open(disk, false, partLba * 512ull, partBytes, 512);
        if (st != VEXL_SUCCESS) return ::testing::AssertionFailure() << "cannot open " << disk << ": " << st;
        std::uint8_t options[16];
        FormatOptions(options, partLba, f.variant);
        st = VexlFormatVolume(f.type, &memory, &strings, &part, &clock, nullptr, f.skipVerify, f.sectorSize,
                              f.cluster, VEXL_NAME_8BIT, f.label, options);
        if (st != VEXL_SUCCESS) return ::testing::AssertionFailure() << "format of " << disk << " failed: " << st;
    }
    if (!WriteMasterBootRecord(disk, partLba, static_cast<std::uint32_t>(partBytes / 512), f.partType))
        return ::testing::AssertionFailure() << "cannot write the boot record of " << disk;
    return ::testing::AssertionSuccess();
}

}  // namespace vexlboot
