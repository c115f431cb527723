// The NTFS fuzz targets' samples hold their FILE records and INDX blocks without the update-sequence
// protection, so that patches land in the bytes the record and index parsers see; the protection is
// put back on the patched device before mounting, so that the damage gets past the fixup check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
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

// One sample for FuzzMount and the blocks whose protection goes back on after the patches.
struct ProtectedSample {
    std::vector<vexlkit::FuzzSample> samples;
    std::vector<vexlkit::FuzzBlock> protectedBlocks;
};

// The image with the protection taken off the protect blocks (where intact); patches land in patchBlocks.
inline ProtectedSample MakeProtectedSample(std::vector<std::uint8_t> image, std::vector<vexlkit::FuzzBlock> patchBlocks,
                                           const std::vector<vexlkit::FuzzBlock>& protect) {
    ProtectedSample s;
    s.protectedBlocks = Unprotect(image, protect);
    s.samples.push_back({std::move(image), 0, std::move(patchBlocks)});
    return s;
}

// Runs one input through FuzzMount on an NTFS mount of the sample, with the plan's own steps and a cap on
// allocations; the protection is put back after the patches.
inline int FuzzProtected(const ProtectedSample& sample, vexlkit::FuzzPlan plan, const std::uint8_t* data,
                         std::size_t size) {
    if (sample.samples.empty() || sample.samples[0].bytes.empty() || sample.samples[0].blocks.empty()) return 0;
    plan.mountMask = VEXL_FS_NTFS;
    plan.writes = true;
    plan.maxBlock = 64u << 20;
    plan.afterPatch = [&sample](vexlkit::OverlayDevice& device, std::uint32_t) {
        Protect(device, sample.protectedBlocks);
    };
    return vexlkit::FuzzMount(plan, sample.samples, data, size);
}

}  // namespace ntfsfuzz
