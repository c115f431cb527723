// ISO 9660 files: their extents in order (one, or several for a file recorded in parts), read through
// a one-block cache at the edges.
#include "iso.h"

using namespace Vexl::iso;

namespace {
constexpr char kModule[] = "iso\\isofile";
}  // namespace

// The extent list is read twice from the same cursor: the first pass has no array and only yields
// count, the second fills an array of that size and sets extentCount_ and length_. Open comes
// last, so a file whose extents can't be read or stored returns its error before it is opened.
VexlStatus IsoFile::Make(IsoDir* parent, const std::uint8_t* record, std::uint32_t cursor) noexcept {
    extent_ = RecordExtent(record);
    std::uint32_t count = 0;
    VexlStatus st = parent->ReadExtents(cursor, nullptr, 0, &count, nullptr);
    if (st != VEXL_SUCCESS) return st;
    if (!extents_.Allocate(memory_, count)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    st = parent->ReadExtents(cursor, extents_.data(), count, &extentCount_, &length_);
    if (st != VEXL_SUCCESS) return st;
    char name[kNameBytes];
    const std::uint32_t n = RecordName(record, name);
    st = Open(parent, VEXL_NAME_8BIT, name, VEXL_NODE_FILE, n, 0, nullptr, 0);
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

// The answer comes from the parent directory, looked up by the name this file was opened with;
// without a parent there is nowhere to look.
VexlStatus IsoFile::GetInfo(FsEntryInfo* info) noexcept {
    if (parent_ == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_NOT_FOUND);
    return parent_->LookupEntry(longType_, longName_, longLength_, info);
}

VexlStatus IsoFile::GetSize(std::uint64_t* size, std::uint64_t* validSize) noexcept {
    if (size == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    *size = length_;
    // validSize is optional and gets the same value as size.
    if (validSize != nullptr) *validSize = length_;
    return VEXL_SUCCESS;
}

// Makes cache_ hold the given image block. The buffer is allocated on first use, and cached_ means
// something only once it exists, which is why both tests look at cache_ first.
VexlStatus IsoFile::LoadBlock(std::uint64_t block) noexcept {
    if (!cache_.empty() && cached_ == block) return VEXL_SUCCESS;
    if (cache_.empty() && !cache_.Allocate(memory_, Vol()->BlockSize())) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    // Forget the old block before reading: a failed read may have overwritten part of the buffer,
    // and the old number would then match wrong bytes.
    cached_ = ~std::uint64_t{0};
    VexlStatus st = volume_->Device()->Read(&block, cache_.data(), 1);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    cached_ = block;
    return VEXL_SUCCESS;
}

// Binary search over extents sorted by start; needs at least one extent. With starts 0, 4096 and
// 6144, pos 5000 moves lo to 1, then hi to 2, and gives the extent at 4096.
const FileExtent& IsoFile::ExtentAt(std::uint64_t pos) const noexcept {
    // The last extent starting at or before pos: it holds pos, since empty ones start where the next does.
    std::uint32_t lo = 0;
    std::uint32_t hi = extentCount_;
    while (hi - lo > 1) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (extents_[mid].start <= pos) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return extents_[lo];
}

// Reads count bytes from offset, counted from the start of the extent, not of the file. With
// 2048-byte blocks, offset 2000 and count 5000 give a head of 48 bytes, a middle of two blocks
// (4096) and a tail of 856. On failure, done tells how many bytes were copied before the failing
// step.
VexlStatus IsoFile::ReadExtent(const FileExtent& e, std::uint64_t offset, std::uint32_t count, std::uint8_t* out,
                               std::uint32_t* done) noexcept {
    const std::uint32_t b = Vol()->BlockSize();
    const std::uint64_t end = offset + count;
    std::uint64_t pos = offset;
    std::uint32_t copied = 0;
    *done = 0;

    // Head: the range starts inside a block, or is too short for a whole one.
    if (pos % b != 0 || end - pos < b) {
        VexlStatus st = LoadBlock(e.block + pos / b);
        if (st != VEXL_SUCCESS) return st;
        const std::uint32_t in = static_cast<std::uint32_t>(pos % b);
        const std::uint64_t room = b - in;
        // A range that ends inside this block stops here: offset 100 and count 50 leave room for
        // 1948 but take 50, and pos reaches end, so the middle and tail are skipped.
        const std::uint32_t n = static_cast<std::uint32_t>(end - pos < room ? end - pos : room);
        memory_->Copy(out, cache_.data() + in, n);
        copied += n;
        pos += n;
    }
    // Middle: whole blocks straight into the caller's buffer, one request.
    if (end - pos >= b) {
        // The head has left pos on a block boundary, so the division below loses nothing.
        const std::uint64_t blocks = (end - pos) / b;
        const std::uint64_t where = e.block + pos / b;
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
        // This block stays in the cache, so a sequential read that goes on from here finds its
        // head without another device request.
        VexlStatus st = LoadBlock(e.block + pos / b);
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

// A position at or past the end succeeds with zero bytes done; a range running over the end is cut
// short.
VexlStatus IsoFile::Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                         std::uint32_t count) noexcept {
    if (buffer == nullptr || position == nullptr || done == nullptr) {
        return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    }
    *done = 0;
    std::uint64_t pos = *position;
    if (pos >= length_ || count == 0) return VEXL_SUCCESS;
    // Compared by what remains, since pos + count could wrap for a huge position. With length
    // 7144, position 7000 and count 500, end becomes 7144.
    const std::uint64_t end = count < length_ - pos ? pos + count : length_;
    auto out = static_cast<std::uint8_t*>(buffer);
    std::uint32_t copied = 0;
    // Extent by extent: each is contiguous on the image, and the next starts where it ends in the file.
    while (pos < end) {
        // With extents of 4096, 2048 and 1000 bytes, 3000 bytes from 4000 are read as 96, 2048 and
        // 856.
        const FileExtent& e = ExtentAt(pos);
        const std::uint64_t extentEnd = e.start + e.length;
        const std::uint32_t n = static_cast<std::uint32_t>((end < extentEnd ? end : extentEnd) - pos);
        std::uint32_t got = 0;
        VexlStatus st = ReadExtent(e, pos - e.start, n, out + copied, &got);
        // Added before the status is checked, so a failed read still reports the bytes that
        // arrived.
        copied += got;
        if (st != VEXL_SUCCESS) {
            *done = copied;
            return st;
        }
        pos += n;
    }
    *done = copied;
    return VEXL_SUCCESS;
}
