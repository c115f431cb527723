// A block device in front of another that moves clusters along a run list.
//
// Reads and writes are redirected cluster by cluster: a cluster that the map sends elsewhere (a run
// of the map takes cluster numbers, as virtual clusters, to other cluster numbers, as volume
// clusters) is read from and written to its new place; every other cluster stays where it is, and a
// sparse run counts as no move. The FAT extension mounts the volume it rebuilds through one, so the
// FAT driver keeps addressing clusters by their old numbers while their contents already live at
// new places. Without a map the device passes every call through.
#pragma once

#include <cstdint>

#include "vexl/Host.h"
#include "vexl/driver/RunList.h"

class RemapDevice : public Vexl::CRWBlock {
public:
    RemapDevice() noexcept = default;

    // inner must outlive the device; map may be null (pass-through) and is read, never changed.
    // clusterBytes must be a power of two of at least 512 (else VEXL_ERR_INVALID_PARAMETER and the
    // device stays empty).
    VexlStatus Init(Vexl::CRWBlock* inner, const RunList* map, std::uint32_t clusterBytes) noexcept;

    VexlStatus Read(const std::uint64_t* first, void* buffer, std::uint32_t count) noexcept override;
    VexlStatus Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept override;
    std::uint32_t GetBlockSize() noexcept override;
    void SetBlockSize(std::uint32_t bytes) noexcept override;
    std::uint64_t GetSizeInBlocks() noexcept override;
    void Reserved1(std::uint32_t) noexcept override {}
    VexlStatus Reserved2(std::uint32_t value) noexcept override;
    VexlStatus Flush() noexcept override;
    bool IsReadOnly() noexcept override;
    std::uint32_t GetSectorSize() noexcept override;
    // Checks the inner device at the same blocks, without remapping.
    std::uint32_t Verify(const std::uint64_t* first, std::uint32_t count) noexcept override;

    // Where clusters [cluster, cluster + count) go: the target of the first one and how many
    // clusters from it on move together (at most count, at least 1 for a count above 0).
    bool MapRange(std::uint32_t cluster, std::uint32_t count, std::uint32_t* target,
                  std::uint32_t* length) const noexcept;

    // Reads or writes count blocks of the inner device's current block size at the remapped places.
    // Cluster numbers that do not fit 32 bits and block sizes that are not powers of two give
    // VEXL_ERR_INVALID_PARAMETER; inner failures come back unchanged; a partly done transfer is not
    // undone.
    VexlStatus Transfer(const std::uint64_t* first, void* buffer, std::uint32_t count, bool write) noexcept;

    Vexl::CRWBlock* Inner() const noexcept { return inner_; }
    const RunList* Map() const noexcept { return map_; }
    std::uint32_t ClusterShift() const noexcept { return shift_; }

private:
    VexlStatus InnerTransfer(std::uint64_t block, void* buffer, std::uint32_t count, bool write) noexcept;

    Vexl::CRWBlock* inner_ = nullptr;
    const RunList* map_ = nullptr;
    std::uint32_t shift_ = 0;
};
