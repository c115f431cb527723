/*
 * Turns block ranges, in the block size last set, into 512-byte sectors of a window on the disk
 * and moves them in pieces. Read and Write share transfer and differ in the step they hand it,
 * which picks the source or target of one piece. Every access is checked by range first, so
 * nothing outside the window is reached.
 */
#include "view_device.h"

#include <vector>

#include "image.h"

namespace quorl {

namespace {
// Whole sectors at a time, in pieces the disk's 32-bit counts take.
constexpr uint64_t kPiece = 1u << 16;
}  // namespace

// With 4096-byte blocks `per` is 8, so block 2 begins 16 sectors into the window. A count of 0
// passes and moves nothing.
bool ViewDevice::range(uint64_t first, uint32_t count, uint64_t& sector, uint64_t& sectors) const noexcept {
  if (block_ == 0 || block_ % 512 != 0) return false;
  const uint64_t per = block_ / 512;
  const uint64_t blocks = sectors_ / per;
  // Comparing with what is left after `first` avoids the overflow that first + count could have.
  if (first > blocks || count > blocks - first) return false;
  sector = start_ + first * per;
  sectors = uint64_t(count) * per;
  return true;
}

std::uint64_t ViewDevice::GetSizeInBlocks() noexcept {
  // A last part smaller than a block is not counted: 1001 sectors make 125 blocks of 4096 bytes.
  return block_ == 0 || block_ % 512 != 0 ? 0 : sectors_ / (block_ / 512);
}

// Reads or writes whole sectors of the window in pieces; `step` moves one piece.
template <class Byte, class Step>
VexlStatus ViewDevice::transfer(const std::uint64_t* first, Byte* buffer, std::uint32_t count, Step step,
                                VexlStatus failed) noexcept {
  uint64_t sector = 0, n = 0;
  if (!first || !buffer || !range(*first, count, sector, n)) return VEXL_ERR_INVALID_PARAMETER;
  while (n > 0) {
    // 100000 sectors go as 65536 and then 34464.
    uint32_t part = uint32_t(n < kPiece ? n : kPiece);
    // Pieces before the failed one have already been moved.
    if (!step(sector, part, buffer)) return failed;
    sector += part;
    n -= part;
    buffer += size_t(part) * 512;
  }
  return VEXL_SUCCESS;
}

VexlStatus ViewDevice::Read(const std::uint64_t* first, void* buffer, std::uint32_t count) noexcept {
  return transfer(
      first, static_cast<uint8_t*>(buffer), count,
      [this](uint64_t sector, uint32_t part, uint8_t* out) {
        if (over_) return (*over_)(sector, part, out);
        return overlay_ ? SectorOverlay::read(*overlay_, img_, sector, part, out) : img_.read(sector, part, out);
      },
      VEXL_ERR_READ_FAILED);
}

VexlStatus ViewDevice::Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept {
  if (read_only_) return VEXL_ERR_READ_ONLY;
  return transfer(
      first, static_cast<const uint8_t*>(buffer), count,
      [this](uint64_t sector, uint32_t part, const uint8_t* in) {
        return overlay_ ? SectorOverlay::write(*overlay_, img_, sector, part, in) : img_.write(sector, part, in);
      },
      VEXL_ERR_READ_FAILED);
}

// A batch's sectors reach the disk when it is applied; the disk's own are synced now.
VexlStatus ViewDevice::Flush() noexcept {
  if (overlay_) return VEXL_SUCCESS;
  return img_.flush() ? VEXL_SUCCESS : VEXL_ERR_READ_FAILED;
}

std::uint32_t ViewDevice::Verify(const std::uint64_t* first, std::uint32_t count) noexcept {
  uint64_t sector = 0, n = 0;
  if (!first || !range(*first, count, sector, n)) return 1;
  std::vector<uint8_t> buf(size_t(kPiece) * 512);
  while (n > 0) {
    uint32_t part = uint32_t(n < kPiece ? n : kPiece);
    if (!img_.read(sector, part, buf.data())) return 1;
    sector += part;
    n -= part;
  }
  return 0;
}

}  // namespace quorl
