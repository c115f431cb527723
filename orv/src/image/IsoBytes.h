// The image builder's block arithmetic. Record layouts and byte orders are the engine's
// (vexl/iso/Iso9660.h, base/ByteOrder.h), shared with the ISO 9660 reader.
#pragma once

#include <cstdint>

#include "base/ByteOrder.h"
#include "vexl/iso/Iso9660.h"

namespace orvimg {

constexpr uint32_t kBlockSize = Vexl::iso9660::kSectorSize;

inline uint32_t BlocksFor(uint64_t bytes) { return static_cast<uint32_t>((bytes + kBlockSize - 1) / kBlockSize); }

}  // namespace orvimg
