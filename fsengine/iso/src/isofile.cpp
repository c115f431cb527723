// ISO 9660 files: one contiguous extent, read through a one-block cache at the edges.
#include "iso.h"

using namespace Vexl::iso;

namespace {
constexpr char kModule[] = "iso\\isofile,v 1.0";
}  // namespace

VexlStatus IsoFile::Make(IsoDir* parent, const std::uint8_t* record) noexcept {
    extent_ = RecordExtent(record);
    length_ = RecordDataLength(record);
    char name[kNameBytes];
    const std::uint32_t n = RecordName(strings_, record, name);
    return Open(parent, VEXL_NAME_8BIT, name, VEXL_NODE_FILE, n, 0, nullptr, 0);
}

VexlStatus IsoFile::GetInfo(FsEntryInfo* info) noexcept {
    if (parent_ == nullptr) return VEXL_ERR_NOT_FOUND;
    return parent_->LookupEntry(longType_, longName_, longLength_, info);
}

VexlStatus IsoFile::GetSize(std::uint64_t* size, std::uint64_t* validSize) noexcept {
    if (size == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *size = length_;
    if (validSize != nullptr) *validSize = length_;
    return VEXL_SUCCESS;
}

VexlStatus IsoFile::LoadBlock(std::uint64_t block) noexcept {
    if (!cache_.empty() && cached_ == block) return VEXL_SUCCESS;
    if (cache_.empty() && !cache_.Allocate(memory_, Vol()->BlockSize())) return VEXL_ERR_NO_MEMORY;
    cached_ = ~std::uint64_t{0};
    const std::uint64_t where = extent_ + block;
    VexlStatus st = volume_->Device()->Read(&where, cache_.data(), 1);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    cached_ = block;
    return VEXL_SUCCESS;
}

VexlStatus IsoFile::Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                         std::uint32_t count) noexcept {
    if (buffer == nullptr || position == nullptr || done == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *done = 0;
    std::uint64_t pos = *position;
    if (pos >= 0x100000000ull || pos >= length_ || count == 0) return VEXL_SUCCESS;
    const std::uint64_t end = pos + count < length_ ? pos + count : length_;
    const std::uint32_t b = Vol()->BlockSize();
    auto out = static_cast<std::uint8_t*>(buffer);
    std::uint32_t copied = 0;

    // Head: the range starts inside a block, or is too short for a whole one.
    if (pos % b != 0 || end - pos < b) {
        VexlStatus st = LoadBlock(pos / b);
        if (st != VEXL_SUCCESS) return st;
        const std::uint32_t in = static_cast<std::uint32_t>(pos % b);
        const std::uint64_t room = b - in;
        const std::uint32_t n = static_cast<std::uint32_t>(end - pos < room ? end - pos : room);
        memory_->Copy(out, cache_.data() + in, n);
        copied += n;
        pos += n;
    }
    // Middle: whole blocks straight into the caller's buffer, one request.
    if (end - pos >= b) {
        const std::uint64_t blocks = (end - pos) / b;
        const std::uint64_t where = extent_ + pos / b;
        VexlStatus st = volume_->Device()->Read(&where, out + copied, static_cast<std::uint32_t>(blocks));
        if (st != VEXL_SUCCESS) {
            *done = copied;
            return VEXL_FAIL(kModule, st);
        }
        copied += static_cast<std::uint32_t>(blocks * b);
        pos += blocks * b;
    }
    // Tail: the start of the last block.
    if (pos < end) {
        VexlStatus st = LoadBlock(pos / b);
        if (st != VEXL_SUCCESS) {
            *done = copied;
            return st;
        }
        const std::uint32_t n = static_cast<std::uint32_t>(end - pos);
        memory_->Copy(out + copied, cache_.data(), n);
        copied += n;
    }
    *done = copied;
    return VEXL_SUCCESS;
}
