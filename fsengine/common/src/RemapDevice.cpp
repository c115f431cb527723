/*
 * Passes block I/O through to an inner block device, sending clusters that a run list moves to
 * their new place. Read and Write meet in Transfer, which cuts a request into pieces at run
 * boundaries, asks MapRange where each piece lives and hands it to the inner device. Transfer
 * works in blocks when blocks are smaller than clusters, and otherwise switches the inner device
 * to cluster-sized blocks for the duration. Init must succeed before any transfer, since the other
 * methods depend on the inner device it stores.
 */
#include "vexl/driver/RemapDevice.h"

#include <bit>

namespace {

// log2 of a power of two, or -1.
int Log2(std::uint32_t v) noexcept {
    if (v == 0 || !std::has_single_bit(v)) return -1;
    return std::countr_zero(v);
}

}  // namespace

VexlStatus RemapDevice::Init(Vexl::CRWBlock* inner, const RunList* map, std::uint32_t clusterBytes) noexcept {
    // Clearing the fields first means a failed Init leaves no inner device behind, so later
    // transfers are refused.
    inner_ = nullptr;
    map_ = nullptr;
    shift_ = 0;
    const int shift = Log2(clusterBytes);
    // This one test rejects both sizes that are not a power of two (shift -1) and clusters below
    // 512 bytes. A null map is accepted and means no remapping.
    if (inner == nullptr || shift < 9) return VEXL_ERR_INVALID_PARAMETER;
    inner_ = inner;
    map_ = map;
    shift_ = static_cast<std::uint32_t>(shift);
    return VEXL_SUCCESS;
}

VexlStatus RemapDevice::Read(const std::uint64_t* first, void* buffer, std::uint32_t count) noexcept {
    return Transfer(first, buffer, count, false);
}

VexlStatus RemapDevice::Write(const std::uint64_t* first, const void* buffer, std::uint32_t count) noexcept {
    return Transfer(first, const_cast<void*>(buffer), count, true);
}

std::uint32_t RemapDevice::GetBlockSize() noexcept { return inner_ ? inner_->GetBlockSize() : 0; }

void RemapDevice::SetBlockSize(std::uint32_t bytes) noexcept {
    if (inner_) inner_->SetBlockSize(bytes);
}

std::uint64_t RemapDevice::GetSizeInBlocks() noexcept { return inner_ ? inner_->GetSizeInBlocks() : 0; }

VexlStatus RemapDevice::Reserved2(std::uint32_t value) noexcept {
    return inner_ ? inner_->Reserved2(value) : VEXL_ERR_INVALID_PARAMETER;
}

VexlStatus RemapDevice::Flush() noexcept { return inner_ ? inner_->Flush() : VEXL_ERR_INVALID_PARAMETER; }

bool RemapDevice::IsReadOnly() noexcept { return inner_ == nullptr || inner_->IsReadOnly(); }

std::uint32_t RemapDevice::GetSectorSize() noexcept { return inner_ ? inner_->GetSectorSize() : 0; }

std::uint32_t RemapDevice::Verify(const std::uint64_t* first, std::uint32_t count) noexcept {
    return inner_ ? inner_->Verify(first, count) : 1;
}

// Finds where cluster lives and how many of the next count clusters share that answer. With one
// run moving 100..109 to 500, asking for 95 and 20 gives 95 for 5 clusters, asking for 100 and 15
// gives 500 for 10, and asking for 110 and 5 gives 110 for 5.
bool RemapDevice::MapRange(std::uint32_t cluster, std::uint32_t count, std::uint32_t* target,
                           std::uint32_t* length) const noexcept {
    std::uint32_t t = cluster;
    std::uint64_t len = count;
    // Last is inclusive and computed in 64 bits, then clamped, so a range at the top of the
    // cluster space does not wrap.
    const std::uint64_t last = std::uint64_t{cluster} + (count == 0 ? 0 : count - 1);
    Vexl::Vcn v;
    Vexl::Lcn c;
    std::uint32_t n = 0;
    if (map_ != nullptr && count != 0 &&
        map_->RunAtOrAfter(Vexl::Vcn(cluster), Vexl::Vcn(last > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(last)),
                           &v, &c, &n)) {
        // Sparse runs and runs that map clusters to themselves leave the data in place.
        const bool moves = c != Vexl::kSparseLcn && c.value() != v.value();
        if (!moves) {
            len = std::uint64_t{v.value() - cluster} + n;  // no move up to the run's end
        } else if (v.value() > cluster) {
            len = v.value() - cluster;  // no move before the run
        } else {
            t = c.value();
            len = n;
        }
    }
    if (len > count) len = count;
    if (target != nullptr) *target = t;
    if (length != nullptr) *length = static_cast<std::uint32_t>(len);
    return true;
}

VexlStatus RemapDevice::InnerTransfer(std::uint64_t block, void* buffer, std::uint32_t count, bool write) noexcept {
    return write ? inner_->Write(&block, buffer, count) : inner_->Read(&block, buffer, count);
}

VexlStatus RemapDevice::Transfer(const std::uint64_t* first, void* buffer, std::uint32_t count, bool write) noexcept {
    if (inner_ == nullptr || first == nullptr || (buffer == nullptr && count != 0)) return VEXL_ERR_INVALID_PARAMETER;
    if (map_ == nullptr) return InnerTransfer(*first, buffer, count, write);
    if (count == 0) return VEXL_SUCCESS;
    const std::uint32_t blockBytes = inner_->GetBlockSize();
    const int blockShift = Log2(blockBytes);
    if (blockShift < 0) return VEXL_ERR_INVALID_PARAMETER;
    auto* p = static_cast<unsigned char*>(buffer);

    // With 4096-byte clusters and 512-byte blocks k is 3. A request for 10 blocks from block 13
    // starts in cluster 1 at offset 5 and touches (5 + 10 + 7) >> 3 = 2 clusters.
    if (static_cast<std::uint32_t>(blockShift) < shift_) {
        // Several blocks per cluster.
        const std::uint32_t k = shift_ - static_cast<std::uint32_t>(blockShift);
        const std::uint64_t firstCluster = *first >> k;
        std::uint32_t offset = static_cast<std::uint32_t>(*first & ((std::uint64_t{1} << k) - 1));
        const std::uint64_t clusters = (std::uint64_t{offset} + count + (std::uint64_t{1} << k) - 1) >> k;
        if (firstCluster + clusters > 0x100000000ull) return VEXL_ERR_INVALID_PARAMETER;
        std::uint32_t cluster = static_cast<std::uint32_t>(firstCluster);
        std::uint32_t clustersLeft = static_cast<std::uint32_t>(clusters);
        std::uint32_t left = count;
        while (left > 0) {
            std::uint32_t target = 0;
            std::uint32_t len = 0;
            if (!MapRange(cluster, clustersLeft, &target, &len) || len == 0) return VEXL_ERR_INVALID_PARAMETER;
            // Only the first piece can begin inside a cluster, hence the offset is taken off here
            // and zeroed after the first pass. The last piece is cut to the blocks left.
            const std::uint64_t span = (std::uint64_t{len} << k) - offset;
            const std::uint32_t blocks = span < left ? static_cast<std::uint32_t>(span) : left;
            const VexlStatus st = InnerTransfer((std::uint64_t{target} << k) + offset, p, blocks, write);
            if (st != VEXL_SUCCESS) return st;
            offset = 0;
            cluster += len;
            clustersLeft -= len;
            p += std::uint64_t{blocks} * blockBytes;
            left -= blocks;
        }
        return VEXL_SUCCESS;
    }

    // Blocks of one cluster or more: work in clusters, then give the inner device its block size back.
    const std::uint32_t perBlock = blockBytes >> shift_;
    const std::uint64_t firstCluster = *first * perBlock;
    const std::uint64_t clusters = std::uint64_t{count} * perBlock;
    // The first test keeps the multiplication above from having overflowed unnoticed; the second
    // keeps cluster numbers within 32 bits.
    if (*first > 0xFFFFFFFFull || firstCluster + clusters > 0x100000000ull) return VEXL_ERR_INVALID_PARAMETER;
    const std::uint32_t clusterBytes = 1u << shift_;
    inner_->SetBlockSize(clusterBytes);
    VexlStatus st = VEXL_SUCCESS;
    std::uint32_t cluster = static_cast<std::uint32_t>(firstCluster);
    std::uint64_t left = clusters;
    while (left > 0) {
        // A request may cover exactly 2^32 clusters, one more than MapRange can be asked for, so
        // it is clamped and the rest follows in the next pass.
        const std::uint32_t ask = left > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(left);
        std::uint32_t target = 0;
        std::uint32_t len = 0;
        if (!MapRange(cluster, ask, &target, &len) || len == 0) {
            st = VEXL_ERR_INVALID_PARAMETER;
            break;
        }
        st = InnerTransfer(target, p, len, write);
        if (st != VEXL_SUCCESS) break;
        cluster += len;
        left -= len;
        p += std::uint64_t{len} * clusterBytes;
    }
    // Failures leave the loop with break rather than return so that the block size is restored on
    // that path too.
    inner_->SetBlockSize(blockBytes);
    return st;
}
