// A block device that keeps what each sector held before its first write through it, so that work
// on a mounted volume that fails (a driver that cannot write its change back) leaves the volume as
// it found it.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "vexl/Host.h"

namespace quorl {

class UndoDevice : public Vexl::CRWBlock {
 public:
  // `inner` outlives the device; at most `limit` bytes of former contents are kept (0: none, and
  // nothing can be rolled back once a sector was written).
  UndoDevice(Vexl::CRWBlock& inner, uint64_t limit) : inner_(inner), limit_(limit) {}
  VexlStatus Read(const std::uint64_t* first, void* buffer, std::uint32_t count) noexcept override {
    return inner_.Read(first, buffer, count);
  }
  VexlStatus Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept override;
  std::uint32_t GetBlockSize() noexcept override { return inner_.GetBlockSize(); }
  void SetBlockSize(std::uint32_t bytes) noexcept override { inner_.SetBlockSize(bytes); }
  std::uint64_t GetSizeInBlocks() noexcept override { return inner_.GetSizeInBlocks(); }
  VexlStatus Flush() noexcept override { return inner_.Flush(); }
  bool IsReadOnly() noexcept override { return inner_.IsReadOnly(); }
  std::uint32_t GetSectorSize() noexcept override { return inner_.GetSectorSize(); }
  std::uint32_t Verify(const std::uint64_t* first, std::uint32_t count) noexcept override {
    return inner_.Verify(first, count);
  }

  // Writes back every sector's former contents; false when they cannot be written, or when they
  // were not all kept (past the limit, or unreadable before the write): then nothing is written.
  bool rollback() noexcept;

 private:
  static constexpr uint32_t kSector = 512;
  Vexl::CRWBlock& inner_;
  uint64_t limit_;
  std::map<uint64_t, std::vector<uint8_t>> former_;  // by 512-byte sector
  uint64_t kept_ = 0;
  bool complete_ = true;
};

}  // namespace quorl
