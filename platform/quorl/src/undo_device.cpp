#include "undo_device.h"

#include <new>

namespace quorl {

VexlStatus UndoDevice::Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept {
  const uint32_t block = inner_.GetBlockSize();
  if (!first || block < kSector || block % kSector != 0) complete_ = false;
  try {
    std::vector<uint8_t> old;
    for (uint32_t i = 0; i < count && complete_; ++i) {
      const uint64_t b = *first + i, sector = b * (block / kSector);
      bool kept = true;
      for (uint32_t s = 0; s < block / kSector; ++s) kept = kept && former_.count(sector + s);
      if (kept) continue;
      old.resize(block);
      if (kept_ + block > limit_ || inner_.Read(&b, old.data(), 1) != VEXL_SUCCESS) {
        complete_ = false;
        break;
      }
      // The oldest contents stay: a sector kept by an earlier write is not taken again.
      for (uint32_t s = 0; s < block / kSector; ++s)
        if (former_.emplace(sector + s, std::vector<uint8_t>(old.begin() + s * kSector, old.begin() + (s + 1) * kSector))
                .second)
          kept_ += kSector;
    }
  } catch (const std::bad_alloc&) {
    complete_ = false;
  }
  return inner_.Write(first, buffer, count);
}

bool UndoDevice::rollback() noexcept {
  // Part of the former contents over part of the new would be a third volume, neither.
  if (!complete_) return false;
  const uint32_t block = inner_.GetBlockSize();
  inner_.SetBlockSize(kSector);
  bool ok = true;
  for (const auto& [sector, bytes] : former_) {
    uint64_t at = sector;
    ok = inner_.Write(&at, bytes.data(), 1) == VEXL_SUCCESS && ok;
  }
  ok = inner_.Flush() == VEXL_SUCCESS && ok;
  inner_.SetBlockSize(block);
  return ok;
}

}  // namespace quorl
