// The NTFS fuzz targets' samples hold their FILE records and INDX blocks without the update-sequence
// protection, so that patches land in the bytes the record and index parsers see; the protection is
// put back on the patched device before mounting, so that the damage gets past the fixup check.
#pragma once

#include <cstdint>
#include <vector>

#include "OnDisk.h"
#include "vexlkit/FuzzMount.h"
#include "vexlkit/OverlayDevice.h"

namespace ntfsfuzz {

// Takes the protection off the blocks of the image that carry an intact one and answers those.
inline std::vector<vexlkit::FuzzBlock> Unprotect(std::vector<std::uint8_t>& image,
                                                 const std::vector<vexlkit::FuzzBlock>& blocks) {
    std::vector<vexlkit::FuzzBlock> done;
    for (const vexlkit::FuzzBlock& b : blocks)
        if (b.offset + b.size <= image.size() && Vexl::RemoveFixups(&image[b.offset], b.size) == Vexl::FixupResult::kOk)
            done.push_back(b);
    return done;
}

// Protects the blocks again on the device (blocks start on a device block).
inline void Protect(vexlkit::OverlayDevice& device, const std::vector<vexlkit::FuzzBlock>& blocks) {
    const std::uint32_t unit = device.GetBlockSize();
    std::vector<std::uint8_t> buf;
    for (const vexlkit::FuzzBlock& b : blocks) {
        if (b.offset % unit != 0 || b.size % unit != 0) continue;
        buf.resize(b.size);
        const std::uint64_t first = b.offset / unit;
        if (device.Read(&first, buf.data(), b.size / unit) != VEXL_SUCCESS) continue;
        Vexl::ApplyFixups(buf.data(), b.size);
        device.Write(&first, buf.data(), b.size / unit);
    }
}

}  // namespace ntfsfuzz
