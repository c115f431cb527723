/*
 * Translates the engine's block numbers into byte offsets on the disk. Each transfer passes
 * through range() first, so a request outside the window is refused before the disk is touched.
 */
#include "disk_device.h"


disk_device::disk_device(kit::disk::Disk& disk, uint64_t offset, uint64_t length)
    : disk_(disk), offset_(offset), length_(length) {}

bool disk_device::range(uint64_t first, uint32_t count, uint64_t* offset, uint64_t* bytes) const noexcept {
    // Dividing and subtracting keeps huge block numbers from overflowing. With a 1 MiB window and
    // 512-byte blocks there are 2048 blocks: first 2047 with count 1 passes, count 2 fails.
    if (block_ == 0 || first > length_ / block_ || count > length_ / block_ - first) return false;
    if (0xFFFFFFFFull / block_ < count) return false;
    *offset = offset_ + first * block_;
    *bytes = uint64_t(count) * block_;
    return true;
}

VexlStatus disk_device::Read(const uint64_t* first, void* buffer, uint32_t count) noexcept {
    uint64_t at = 0, n = 0;
    if (!range(*first, count, &at, &n)) return VEXL_ERR_INVALID_PARAMETER;
    return disk_.Read(at, buffer, n) ? VEXL_SUCCESS : VEXL_ERR_READ_FAILED;
}

VexlStatus disk_device::Write(const uint64_t* first, const void* buffer, uint32_t count) noexcept {
    uint64_t at = 0, n = 0;
    if (!range(*first, count, &at, &n)) return VEXL_ERR_INVALID_PARAMETER;
    return disk_.Write(at, buffer, n) ? VEXL_SUCCESS : VEXL_ERR_BAD_DEVICE;
}

VexlStatus disk_device::Flush() noexcept { return disk_.Flush() ? VEXL_SUCCESS : VEXL_ERR_BAD_DEVICE; }

uint32_t disk_device::Verify(const uint64_t* first, uint32_t count) noexcept {
    uint64_t at = 0, n = 0;
    if (!range(*first, count, &at, &n)) return VEXL_ERR_INVALID_PARAMETER;
    return VEXL_SUCCESS;
}
