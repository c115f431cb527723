// The engine's block device over a byte window of an open disk (the whole disk or one partition).
// Transfers are whole or fail, and Flush writes the disk's caches back.
#pragma once
#include <kit/disk.h>
#include <vexl/Host.h>

class disk_device final : public Vexl::CRWBlock {
public:
    disk_device(kit::disk::Disk& disk, uint64_t offset, uint64_t length);
    VexlStatus Read(const uint64_t* first, void* buffer, uint32_t count) noexcept override;
    VexlStatus Write(const uint64_t* first, const void* buffer, uint32_t count) noexcept override;
    uint32_t GetBlockSize() noexcept override { return block_; }
    void SetBlockSize(uint32_t bytes) noexcept override { block_ = bytes; }
    uint64_t GetSizeInBlocks() noexcept override { return block_ ? length_ / block_ : 0; }
    VexlStatus Flush() noexcept override;
    bool IsReadOnly() noexcept override { return false; }
    uint32_t GetSectorSize() noexcept override { return disk_.GetGeometry().bytesPerSector; }
    uint32_t Verify(const uint64_t* first, uint32_t count) noexcept override;

private:
    // The byte range of a transfer, false when it leaves the window or does not fit 32 bits.
    bool range(uint64_t first, uint32_t count, uint64_t* offset, uint64_t* bytes) const noexcept;
    kit::disk::Disk& disk_;
    uint64_t offset_, length_;
    uint32_t block_ = 0;
};
