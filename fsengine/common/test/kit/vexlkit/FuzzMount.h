// vexlkit: the one fuzz harness of the drivers: mount a damaged copy of a sample image, walk the tree
// (bounded), read every file, optionally change things, and trap when a block of memory is left over.
// Each driver keeps a tiny fuzz target of its own (its corpus stays apart) that builds its sample table
// once and hands every input here:
//
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
//       static const std::vector<vexlkit::FuzzSample> samples = {{MakeSample()}};
//       vexlkit::FuzzPlan plan;
//       plan.mountMask = VEXL_FS_EXT;  plan.patchUnit = 1024;  plan.patchUnits = 256;  plan.writes = true;
//       return vexlkit::FuzzMount(plan, samples, data, size);
//   }
//
// Input: byte 0 picks the sample (byte 0 % samples) and the flags (byte 0 / samples, kFuzz* below).
// Then 5-byte patches {u16 unit, u16 offset, u8 value} set the byte at
// (unit % patchUnits) * patchUnit + offset % patchUnit of the sample (modulo its size); a sample with
// blocks counts its units through them instead (block unit % blocks, byte offset % its size). With
// kFuzzWholeImage (plans that allow it) the rest of the input is the image itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "vexl/Volume.h"
#include "vexlkit/OverlayDevice.h"
#include "vexlkit/Tools.h"

namespace vexlkit {

inline constexpr std::uint32_t kFuzzMinimalStrings = 0x1;  // MinimalStrings instead of vexlhost::FullStrings
inline constexpr std::uint32_t kFuzzWrite = 0x2;           // a writable device and the common changes
inline constexpr std::uint32_t kFuzzWholeImage = 0x4;      // the input after byte 0 is the image
inline constexpr std::uint32_t kFuzzDriverFlags = 0x8;     // this bit and the ones above are the driver's

// A byte range of a sample that patches aim at (a record of a table, an index block).
struct FuzzBlock {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

struct FuzzSample {
    std::vector<std::uint8_t> bytes;
    std::uint64_t spare = 0;             // zero bytes after the image on the device (room to grow)
    std::vector<FuzzBlock> blocks = {};  // when not empty, the patch units (scattered structures)
};

// What the driver's own steps see of one run.
struct FuzzRun {
    VexlVolume& shell;
    OverlayDevice& device;
    std::uint32_t flags;
    TreeWalk tree;  // what the walk after mounting found
};

struct FuzzPlan {
    std::uint32_t mountMask = VEXL_FS_ALL;
    std::uint32_t patchUnit = 512;
    std::uint32_t patchUnits = 0;  // 0: every unit of the sample
    bool writes = false;           // kFuzzWrite is honoured
    bool wholeImages = false;      // kFuzzWholeImage is honoured
    int walkBudget = 2000;
    std::size_t maxBlock = 0;      // allocations larger than this fail (0: no limit), as sizes read
                                   // from a damaged image would otherwise exhaust the fuzzer
    // After the patches, before mounting (e.g. a checksum made right again so that deeper code is reached).
    std::function<void(OverlayDevice& device, std::uint32_t flags)> afterPatch;
    // After mounting, before the walk.
    std::function<void(VexlVolume& shell, std::uint32_t flags)> afterMount;
    // After the walk, the reads and (with kFuzzWrite) the common changes: control codes and the like.
    std::function<void(FuzzRun& run)> afterWalk;
};

// Runs one input; always answers 0 (libFuzzer's "keep going"). The common changes with kFuzzWrite:
// a new file written, a new directory, the first file moved into it, every other file deleted or cut
// to 0, the volume flushed, then the tree walked and read again.
int FuzzMount(const FuzzPlan& plan, const std::vector<FuzzSample>& samples, const std::uint8_t* data, std::size_t size);

}  // namespace vexlkit
