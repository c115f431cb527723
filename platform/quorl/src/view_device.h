// The block device a mounted volume reads and writes: a window of one disk as a view sees it, its
// batch's sectors over the disk's (the disk itself when no batch is open).
#pragma once
#include <cstdint>
#include <memory>

#include "layout.h"
#include "overlay.h"
#include "vexl/Host.h"

namespace quorl {

class ViewDevice : public Vexl::CRWBlock {
 public:
  // `overlay` null: the disk itself. The window is in 512-byte sectors.
  ViewDevice(DiskImage& img, std::shared_ptr<SectorOverlay::State> overlay, uint64_t start, uint64_t sectors,
             bool read_only = false)
      : img_(img), overlay_(std::move(overlay)), start_(start), sectors_(sectors), read_only_(read_only) {}
  // A window read through `over` (what queued work will leave), read-only.
  ViewDevice(DiskImage& img, const SectorRead& over, uint64_t start, uint64_t sectors)
      : img_(img), over_(&over), start_(start), sectors_(sectors), read_only_(true) {}
  VexlStatus Read(const std::uint64_t* first, void* buffer, std::uint32_t count) noexcept override;
  VexlStatus Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept override;
  std::uint32_t GetBlockSize() noexcept override { return block_; }
  void SetBlockSize(std::uint32_t bytes) noexcept override { block_ = bytes; }
  std::uint64_t GetSizeInBlocks() noexcept override;
  VexlStatus Flush() noexcept override;
  bool IsReadOnly() noexcept override { return read_only_; }
  std::uint32_t GetSectorSize() noexcept override { return 512; }
  std::uint32_t Verify(const std::uint64_t* first, std::uint32_t count) noexcept override;

 private:
  // The disk sectors of a block range; false outside the window or for blocks of no whole sectors.
  bool range(uint64_t first, uint32_t count, uint64_t& sector, uint64_t& sectors) const noexcept;
  template <class Byte, class Step>
  VexlStatus transfer(const std::uint64_t* first, Byte* buffer, std::uint32_t count, Step step,
                      VexlStatus failed) noexcept;
  DiskImage& img_;
  std::shared_ptr<SectorOverlay::State> overlay_;
  const SectorRead* over_ = nullptr;
  uint64_t start_, sectors_;
  uint32_t block_ = 512;
  bool read_only_;
};

}  // namespace quorl
