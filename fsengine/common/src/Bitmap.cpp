/*
 * Keeps a bitmap in memory in which a set bit means used and a clear bit means free, and moves it
 * to and from its store through a callback. Marking calls keep the free count, the hint and the
 * dirty flag in step with the bits, and searches use the first two to skip work. Tracked calls
 * also mark the touched byte regions in a second Bitmap, so that a flush can write just those. A
 * reserved zone is held as used in memory but shown free in what Flush writes and ReadBytes
 * returns.
 */
#include "vexl/driver/Bitmap.h"

#include <bit>

#include "BitmapZone.h"
#include "vexl/driver/BitRange.h"

namespace {

// Storage for bits: whole bytes, rounded up to a multiple of 8.
std::uint32_t StorageFor(std::uint32_t bits) noexcept {
    // The 64-bit sum keeps a count near the top of the 32-bit range from wrapping. 100 bits need
    // 13 bytes and get 16; 0 bits get 0.
    return static_cast<std::uint32_t>(((std::uint64_t{bits} + 7) / 8 + 7) & ~std::uint64_t{7});
}

// Clears the zone's bits inside a copy of bitmap bytes that starts at byteOffset.
void ShowZoneFree(std::uint8_t* copy, std::uint64_t byteOffset, std::uint64_t length, std::uint32_t zoneFirst,
                  std::uint32_t zoneLength) noexcept {
    if (zoneLength == 0) return;
    // Clips in absolute bit numbers, then shifts back to the copy. With byteOffset 2 and length 4
    // the copy holds bits 16 to 47; a zone of 20 bits at 40 overlaps it in 40 to 47, so bits 24 to
    // 31 of the copy are cleared.
    const std::uint64_t lo = byteOffset * 8;
    const std::uint64_t hi = (byteOffset + length) * 8;
    const std::uint64_t a = zoneFirst > lo ? zoneFirst : lo;
    const std::uint64_t b = std::uint64_t{zoneFirst} + zoneLength < hi ? std::uint64_t{zoneFirst} + zoneLength : hi;
    if (a < b) BitsClear(copy, static_cast<std::uint32_t>(a - lo), static_cast<std::uint32_t>(b - a));
}

}  // namespace

Bitmap::~Bitmap() { Init(memory_); }

// Returns the object to empty and then adopts the new memory source. The bits are freed through
// the old memory_, so that field must change last.
void Bitmap::Init(MemoryOps* memory) noexcept {
    if (regions_ != nullptr) {
        delete regions_;
        regions_ = nullptr;
    }
    if (bits_ != nullptr && memory_ != nullptr) memory_->Free(bits_);
    bits_ = nullptr;
    storageBytes_ = 0;
    bitCount_ = 0;
    freeCount_ = 0;
    hint_ = 0;
    dirty_ = false;
    spare_ = false;
    regionBytes_ = 0;
    regionShift_ = 0;
    zoneFirst_ = 0;
    zoneLength_ = 0;
    memory_ = memory;
}

// Changes the byte size and keeps the common leading bytes; an added tail is zero, which reads as
// free. The new block is filled before the old one is freed, so a failed allocation leaves the old
// storage in place. The caller must bring the bit count and free count into line.
bool Bitmap::SetStorage(std::uint32_t bytes) noexcept {
    if (bytes == storageBytes_) return true;
    if (bytes == 0) {
        if (bits_ != nullptr) memory_->Free(bits_);
        bits_ = nullptr;
        storageBytes_ = 0;
        return true;
    }
    if (memory_ == nullptr) return false;
    auto* p = static_cast<std::uint8_t*>(memory_->Alloc(bytes));
    if (p == nullptr) return false;
    const std::uint32_t keep = bytes < storageBytes_ ? bytes : storageBytes_;
    if (keep != 0) memory_->Copy(p, bits_, keep);
    memory_->Fill(p + keep, 0, bytes - keep);
    if (bits_ != nullptr) memory_->Free(bits_);
    bits_ = p;
    storageBytes_ = bytes;
    return true;
}

void Bitmap::SetSpareBits() noexcept {
    // Spare bits lie between the last real bit and the end of storage: 100 bits in 16 bytes leave
    // 28. They are not part of freeCount_, so they bypass the marking calls.
    if (bits_ != nullptr) BitsSet(bits_, bitCount_, storageBytes_ * 8 - bitCount_);
}

void Bitmap::ClearSpareBits() noexcept {
    if (bits_ != nullptr) BitsClear(bits_, bitCount_, storageBytes_ * 8 - bitCount_);
}

// Holds the zone used again after the bits were replaced, without touching the dirty flag.
void Bitmap::HoldZone() noexcept {
    if (zoneLength_ == 0) return;
    if (zoneFirst_ >= bitCount_) {
        zoneFirst_ = 0;
        zoneLength_ = 0;
        return;
    }
    if (zoneLength_ > bitCount_ - zoneFirst_) zoneLength_ = bitCount_ - zoneFirst_;
    // MarkUsed corrects the free count and the hint, which is wanted; its dirty flag is undone
    // because the hold exists in memory alone.
    const bool dirty = dirty_;
    MarkUsed(zoneFirst_, zoneLength_);
    dirty_ = dirty;
}

// Starts over with the bits free except a held zone. The zone fields survive, so the count is set
// to the full size and HoldZone then takes the zone off it: 1000 bits with a zone of 100 inside
// end with 900 free.
bool Bitmap::Reset(std::uint32_t bits, bool setSpare) noexcept {
    if (!SetStorage(StorageFor(bits))) return false;
    if (bits_ != nullptr) memory_->Fill(bits_, 0, storageBytes_);
    bitCount_ = bits;
    freeCount_ = bits;
    hint_ = 0;
    if (setSpare) SetSpareBits();
    HoldZone();
    return true;
}

// Keeps the bits below the smaller size and adjusts the free count by the difference, so a full
// recount is optional. Growing from 100 to 150 adds 50 free bits; shrinking back takes off just
// those of the 50 that are clear by then.
bool Bitmap::Resize(std::uint32_t bits, bool setSpare, bool recount) noexcept {
    const std::uint32_t old = bitCount_;
    // Clear bits that a shrink drops, counted while the storage still holds them.
    const std::uint32_t droppedClear = bits < old ? (old - bits) - BitsCountSet(bits_, bits, old - bits) : 0;
    // Spare bits set earlier would turn into used clusters once the size grows over them, so they
    // are cleared while they are still spare.
    if (bits > old) ClearSpareBits();
    if (!SetStorage(StorageFor(bits))) return false;
    if (bits_ == nullptr) {
        bitCount_ = 0;
        freeCount_ = 0;
        hint_ = 0;
        zoneFirst_ = 0;
        zoneLength_ = 0;
        return true;
    }
    bitCount_ = bits;
    if (bits < old) {
        freeCount_ -= droppedClear;
        ClearSpareBits();
    } else {
        freeCount_ += bits - old;
    }
    if (hint_ > bits) hint_ = bits;
    ClipZoneToSize(zoneFirst_, zoneLength_, bits);
    if (setSpare) SetSpareBits();
    if (recount) Recount();
    return true;
}

void Bitmap::Recount() noexcept {
    freeCount_ = bitCount_ - BitsCountSet(bits_, 0, bitCount_);
    RecomputeHint();
}

// Moves the hint to the first clear bit, or to bitCount_ when none is clear. The hint may lie
// below the first clear bit but not above it, because searches skip what is under it.
std::uint32_t Bitmap::RecomputeHint() noexcept {
    hint_ = BitsSetRunLength(bits_, 0, bitCount_);
    return hint_;
}

bool Bitmap::CopyBytes(void* destination, std::uint32_t byteOffset, std::uint32_t length) const noexcept {
    // The 64-bit sum cannot wrap past the check. The bound is the storage size, so spare bytes can
    // be read too.
    if (std::uint64_t{byteOffset} + length > storageBytes_ || (destination == nullptr && length != 0)) return false;
    if (length != 0) memory_->Copy(destination, bits_ + byteOffset, length);
    return true;
}

std::uint32_t Bitmap::StorageBytes(bool withObject) const noexcept { return storageBytes_ + (withObject ? 32u : 0u); }

bool Bitmap::IsBitClear(std::uint32_t bit) const noexcept {
    // A bit past the end is reported as not clear, so it is not taken for a free one.
    return bit < bitCount_ && !(bits_[bit >> 3] >> (bit & 7) & 1);
}

bool Bitmap::IsRangeClear(std::uint32_t first, std::uint32_t count) const noexcept {
    return InRange(first, count) && BitsAllClear(bits_, first, count);
}

bool Bitmap::IsRangeSet(std::uint32_t first, std::uint32_t count) const noexcept {
    return InRange(first, count) && BitsAllSet(bits_, first, count);
}

bool Bitmap::NextClearBit(std::uint32_t start, std::uint32_t* bit) const noexcept {
    if (start < hint_) start = hint_;  // nothing clear below the hint
    if (start >= bitCount_) return false;
    const std::uint32_t r = start + BitsSetRunLength(bits_, start, bitCount_ - start);
    if (r >= bitCount_) return false;
    if (bit != nullptr) *bit = r;
    return true;
}

std::uint32_t Bitmap::ClearRunLength(std::uint32_t start, std::uint32_t maximum) const noexcept {
    if (start >= bitCount_) return 0;
    if (maximum > bitCount_ - start) maximum = bitCount_ - start;
    return BitsClearRunLength(bits_, start, maximum);
}

std::uint32_t Bitmap::End(const std::uint32_t* limit) const noexcept {
    return limit != nullptr && *limit < bitCount_ ? *limit : bitCount_;
}

bool Bitmap::FindClearRun(std::uint32_t start, std::uint32_t length, std::uint32_t* found,
                          const std::uint32_t* limit) const noexcept {
    // Too few free bits in total rule out a run without a scan.
    if (length == 0 || freeCount_ < length) return false;
    const std::uint32_t end = End(limit);
    if (end == 0) return false;
    const std::uint32_t r = BitsFindClearRun(bits_, end, start, length);
    if (r == VEXL_NO_BIT) return false;
    if (found != nullptr) *found = r;
    return true;
}

// Jumps from clear run to clear run and keeps the longest; the strict comparison lets the lowest
// of equal runs win. With nothing clear below the end, both length and start are 0.
std::uint32_t Bitmap::LargestClearRun(std::uint32_t* start, const std::uint32_t* limit) noexcept {
    const std::uint32_t end = End(limit);
    std::uint32_t best = 0;
    std::uint32_t bestStart = 0;
    std::uint32_t p = hint_;
    if (p < end) {
        p += BitsSetRunLength(bits_, p, end - p);
        if (p < end) {
            // The scan began at the old hint, so the first clear bit it meets is the exact one.
            hint_ = p;
            while (p < end) {
                const std::uint32_t run = BitsClearRunLength(bits_, p, end - p);
                if (run > best) {
                    best = run;
                    bestStart = p;
                }
                p += run;
                if (p >= end) break;
                p += BitsSetRunLength(bits_, p, end - p);
            }
        }
    }
    if (start != nullptr) *start = bestStart;
    return best;
}

bool Bitmap::MarkFree(std::uint32_t first, std::uint32_t count) noexcept {
    if (!InRange(first, count)) return false;
    if (count == 0) return true;
    // Lowering the hint does no harm even if the range is free already: a low hint costs just some
    // scanning.
    if (hint_ > first) hint_ = first;
    const std::uint32_t set = BitsCountSet(bits_, first, count);
    if (set == 0) return true;
    BitsClear(bits_, first, count);
    dirty_ = true;
    freeCount_ += set;
    return true;
}

bool Bitmap::MarkUsed(std::uint32_t first, std::uint32_t count) noexcept {
    if (!InRange(first, count)) return false;
    if (count == 0) return true;
    // Bits below the hint are used and the range is about to be, so the hint can move to the end
    // of the range: with hint 10, marking 8 bits from 8 moves it to 16. A hint below the range
    // stays, as it may point at a free bit.
    if (hint_ >= first && hint_ - first < count) hint_ = first + count;
    const std::uint32_t clear = count - BitsCountSet(bits_, first, count);
    if (clear == 0) return true;
    BitsSet(bits_, first, count);
    dirty_ = true;
    freeCount_ -= clear;
    return true;
}

void Bitmap::ClearBit(std::uint32_t bit) noexcept {
    if (bit >= bitCount_ || IsBitClear(bit)) return;
    if (bit < hint_) hint_ = bit;
    bits_[bit >> 3] &= static_cast<std::uint8_t>(~(1u << (bit & 7)));
    dirty_ = true;
    ++freeCount_;
}

void Bitmap::SetBit(std::uint32_t bit) noexcept {
    if (bit >= bitCount_ || !IsBitClear(bit)) return;
    if (hint_ == bit) ++hint_;
    bits_[bit >> 3] |= static_cast<std::uint8_t>(1u << (bit & 7));
    dirty_ = true;
    --freeCount_;
}

void Bitmap::MarkAllFree() noexcept {
    // This frees the zone's bits as well, so the hold is put back right after.
    MarkFree(0, bitCount_);
    HoldZone();
}

VexlStatus Bitmap::LoadAll(std::uint32_t bits, BitmapIoCallback callback, void* context, bool setSpare) noexcept {
    if (!Reset(bits, setSpare)) return VEXL_ERR_NO_MEMORY;
    spare_ = setSpare;
    if (callback != nullptr && storageBytes_ != 0) {
        const std::uint64_t offset = 0;
        const VexlStatus st = callback(&offset, bits_, storageBytes_, VEXL_BITMAP_READ, context);
        if (st != VEXL_SUCCESS) return st;
        // The read replaced the zeros that Reset counted, and the zone's hold with them. Count and
        // hint are rebuilt first, then the zone is marked again on top.
        Recount();
        HoldZone();
    }
    dirty_ = false;
    return VEXL_SUCCESS;
}

VexlStatus Bitmap::Load(std::uint32_t bits, BitmapIoCallback callback, void* context, bool setSpare,
                        std::uint32_t regionBytes) noexcept {
    // Log2 of the bits that one region covers: 4096 bytes give 12 + 3 = 15, so 32768 bits. Sizes
    // from 1 to 1023 become 512 bytes; larger ones must be powers of two. The check comes before
    // LoadAll so that a bad size leaves the bitmap untouched.
    std::uint32_t shift = 0;
    if (regionBytes != 0) {
        if (regionBytes < 1024) {
            shift = 12;  // 512-byte regions
        } else if (std::has_single_bit(regionBytes)) {
            shift = static_cast<std::uint32_t>(std::countr_zero(regionBytes)) + 3;
        } else {
            return VEXL_ERR_INVALID_PARAMETER;
        }
    }
    const VexlStatus st = LoadAll(bits, callback, context, setSpare);
    if (st != VEXL_SUCCESS || regionBytes == 0) return st;
    if (regions_ == nullptr) {
        if (memory_ == nullptr) return VEXL_ERR_NO_MEMORY;
        regions_ = new (memory_) Bitmap(memory_);
        if (regions_ == nullptr) return VEXL_ERR_NO_MEMORY;
    }
    regionShift_ = shift;
    regionBytes_ = 1u << (shift - 3);
    // Rounds up so that a partial last region gets a bit: 100000 bits at shift 15 give 4.
    const std::uint32_t n = static_cast<std::uint32_t>((std::uint64_t{bits} + (std::uint64_t{1} << shift) - 1) >> shift);
    if (!regions_->Reset(n, false)) return VEXL_ERR_NO_MEMORY;
    return VEXL_SUCCESS;
}

bool Bitmap::MarkFreeTracked(std::uint32_t first, std::uint32_t count) noexcept {
    if (!MarkFree(first, count)) return false;
    MarkDirty(first, count);
    return true;
}

bool Bitmap::MarkUsedTracked(std::uint32_t first, std::uint32_t count) noexcept {
    if (!MarkUsed(first, count)) return false;
    MarkDirty(first, count);
    return true;
}

void Bitmap::ClearBitTracked(std::uint32_t bit) noexcept {
    ClearBit(bit);
    if (bit < bitCount_) MarkDirty(bit, 1);
}

void Bitmap::SetBitTracked(std::uint32_t bit) noexcept {
    SetBit(bit);
    if (bit < bitCount_) MarkDirty(bit, 1);
}

// Sets the region bits for a bit range. Regions beyond the map are cut off, which is needed after
// a shrink, when ResizeTracked passes a range that reaches the old end.
void Bitmap::MarkDirty(std::uint32_t first, std::uint32_t count) noexcept {
    if (regions_ == nullptr || count == 0 || regions_->BitCount() == 0) return;
    const std::uint64_t a = first >> regionShift_;
    std::uint64_t b = (std::uint64_t{first} + count - 1) >> regionShift_;
    if (a >= regions_->BitCount()) return;
    if (b >= regions_->BitCount()) b = regions_->BitCount() - 1;
    regions_->MarkUsed(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b - a + 1));
}

// Changes the bits but not the free count, hint or dirty flag, so Flush must pair ApplyZone(true)
// with ApplyZone(false) on each way out.
void Bitmap::ApplyZone(bool showFree) noexcept {
    if (zoneLength_ == 0 || bits_ == nullptr) return;
    if (showFree) BitsClear(bits_, zoneFirst_, zoneLength_);
    else BitsSet(bits_, zoneFirst_, zoneLength_);
}

// Writes the dirty regions, or the whole storage when there is no region map. A failed write
// leaves dirty_ as it was and the zone held again, so the call can be repeated.
VexlStatus Bitmap::Flush(BitmapIoCallback callback, void* context) noexcept {
    if (callback == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    ApplyZone(true);
    const std::uint32_t storageBits = storageBytes_ * 8;
    if (spare_ && storageBits > bitCount_ && !BitsAllSet(bits_, bitCount_, storageBits - bitCount_)) {
        SetSpareBits();
        MarkDirty(storageBits - 1, 1);  // the last region must carry them
    }
    if (regions_ != nullptr) {
        const std::uint8_t* map = regions_->Data();
        const std::uint32_t n = regions_->BitCount();
        std::uint32_t r = 0;
        while (r < n) {
            r += BitsClearRunLength(map, r, n - r);
            if (r >= n) break;
            const std::uint32_t run = BitsSetRunLength(map, r, n - r);
            // The run length was taken before the loop, so clearing region bits inside it does not
            // disturb the walk.
            for (std::uint32_t i = r; i < r + run; ++i) {
                const std::uint64_t offset = std::uint64_t{i} * regionBytes_;
                if (offset >= storageBytes_) break;
                const std::uint64_t left = storageBytes_ - offset;
                // The last region can be short: 100000 bits take 12504 bytes, so with 4096-byte
                // regions the one at 12288 has 216.
                const std::uint32_t bytes = left < regionBytes_ ? static_cast<std::uint32_t>(left) : regionBytes_;
                const VexlStatus st = callback(&offset, bits_ + offset, bytes, VEXL_BITMAP_WRITE, context);
                if (st != VEXL_SUCCESS) {
                    ApplyZone(false);
                    return st;
                }
                regions_->ClearBit(i);  // written: a retry after a failure writes only the rest
            }
            r += run;
        }
        regions_->Reset(n, false);
    } else if (storageBytes_ != 0) {
        const std::uint64_t offset = 0;
        const VexlStatus st = callback(&offset, bits_, storageBytes_, VEXL_BITMAP_WRITE, context);
        if (st != VEXL_SUCCESS) {
            ApplyZone(false);
            return st;
        }
    }
    dirty_ = false;
    ApplyZone(false);
    return VEXL_SUCCESS;
}

VexlStatus Bitmap::ResizeTracked(std::uint32_t bits, bool setSpare, bool recount) noexcept {
    const std::uint32_t oldBits = bitCount_;
    if (!Resize(bits, setSpare, recount)) return VEXL_ERR_NO_MEMORY;
    if (regions_ != nullptr) {
        const std::uint32_t n =
            static_cast<std::uint32_t>((std::uint64_t{bits} + (std::uint64_t{1} << regionShift_) - 1) >> regionShift_);
        if (!regions_->Resize(n, false, true)) return VEXL_ERR_NO_MEMORY;
    }
    if (bits != oldBits) {
        // The bytes between the old and the new end changed (new bits, or spare bits of a shorter
        // bitmap): the next flush writes them.
        const std::uint32_t lo = oldBits < bits ? oldBits : bits;
        const std::uint32_t hi = oldBits < bits ? bits : oldBits;
        // Shrinking from 100000 to 40000 bits at shift 15 leaves 2 regions; bits 40000 to 99999
        // map to regions 1 to 3, and MarkDirty cuts that to region 1.
        MarkDirty(lo, hi - lo);
        dirty_ = true;
    }
    return VEXL_SUCCESS;
}

VexlStatus Bitmap::ReadBytes(void* destination, std::uint32_t byteOffset, std::uint32_t length) const noexcept {
    if (!CopyBytes(destination, byteOffset, length)) return VEXL_ERR_INVALID_PARAMETER;
    if (length != 0) ShowZoneFree(static_cast<std::uint8_t*>(destination), byteOffset, length, zoneFirst_, zoneLength_);
    return VEXL_SUCCESS;
}

std::uint32_t Bitmap::MemoryUsage(bool withObject) const noexcept {
    std::uint32_t n = storageBytes_ + (withObject ? 88u : 0u);
    if (regions_ != nullptr) n += regions_->StorageBytes(false) + 32;
    return n;
}

VexlStatus Bitmap::SetZone(std::uint32_t first, std::uint32_t length) noexcept {
    if (zoneLength_ != 0) return VEXL_ERR_INVALID_PARAMETER;
    if (length == 0) return VEXL_SUCCESS;
    // The zone must lie on free bits: a flush shows it free on disk.
    if (!IsRangeClear(first, length)) return VEXL_ERR_INVALID_PARAMETER;
    zoneFirst_ = first;
    zoneLength_ = length;
    // From here on searches skip the zone, and the free count is lower by its length.
    HoldZone();
    return VEXL_SUCCESS;
}

VexlStatus Bitmap::ReleaseZonePart(std::uint32_t n, bool head) noexcept {
    if (n > zoneLength_) return VEXL_ERR_INVALID_PARAMETER;
    const bool dirty = dirty_;  // the disk shows the zone free already
    // Frees the part before the fields move, as its place is taken from them: a zone of 50 at 100
    // that gives up 10 at the tail frees 140 to 149 and keeps 100 to 139.
    MarkFree(head ? zoneFirst_ : zoneFirst_ + zoneLength_ - n, n);
    dirty_ = dirty;
    if (head) zoneFirst_ += n;
    zoneLength_ -= n;
    if (zoneLength_ == 0) zoneFirst_ = 0;
    return VEXL_SUCCESS;
}

void Bitmap::ClearZone() noexcept { ReleaseZoneTail(zoneLength_); }
