/*
 * Serves byte ranges of an image from a file or a disc. Both reads refuse a range that passes the
 * end and report failure as false; the disc reader also fits unaligned ranges onto whole blocks.
 */
#include "flash_source.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "orv_layer.h"

bool flash_file_source::read(uint64_t offset, void* buffer, uint32_t count) {
    if (offset > file_.size() || count > file_.size() - offset) return false;
    try {
        file_.read(offset, buffer, count);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

flash_disc_source::flash_disc_source(uint8_t drive) : drive_(drive) {
    ORV_MEDIA_INFO media{};
    orv_check(orvGetMediaInfo(drive, &media));
    // Widened before multiplying: from 2^21 blocks on, the byte size no longer fits 32 bits.
    size_ = uint64_t(media.RecordedSize) * 2048;
}

// Offset 3000 with count 6000 takes 1096 bytes from block 1, blocks 2 and 3 whole, and 808 bytes
// from block 4. After a false return the destination may already be partly filled.
bool flash_disc_source::read(uint64_t offset, void* destination, uint32_t count) {
    constexpr uint32_t kBlock = 2048, kRun = 16;
    if (offset > size_ || count > size_ - offset) return false;
    auto* out = static_cast<uint8_t*>(destination);
    uint8_t block[kBlock];
    // Head: the part of a block the range starts inside.
    if (offset % kBlock) {
        if (orvReadBlocks(drive_, block, kBlock, uint32_t(offset / kBlock), 1) != 0) return false;
        const uint32_t at = uint32_t(offset % kBlock), n = std::min(kBlock - at, count);
        std::memcpy(out, block + at, n);
        offset += n;
        out += n;
        count -= n;
    }
    // Whole blocks, up to 16 a read.
    for (uint32_t blocks = count / kBlock; blocks;) {
        const uint32_t k = std::min(blocks, kRun);
        if (orvReadBlocks(drive_, out, k * kBlock, uint32_t(offset / kBlock), k) != 0) return false;
        offset += uint64_t(k) * kBlock;
        out += k * kBlock;
        blocks -= k;
    }
    // Tail: offset and out already stand after the whole blocks, so they advance once.
    if (count % kBlock) {
        // The loop above left count alone, but its remainder is still the tail's length.
        if (orvReadBlocks(drive_, block, kBlock, uint32_t(offset / kBlock), 1) != 0) return false;
        std::memcpy(out, block, count % kBlock);
    }
    return true;
}
