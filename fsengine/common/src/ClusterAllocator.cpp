/*
 * Keeps track of free and used clusters in one of two forms, picked in Open by memory cost. The
 * whole form hands the work to a Bitmap. The windowed form holds one piece of the bitmap in memory
 * plus a free counter per window, and LoadWindow swaps pieces after FlushWindow has written a
 * changed one. Counters that say all free or all used let queries skip the read, and lastStatus_
 * tells a plain no from a failed load. The reserved zone counts as used in memory but is written
 * as free, so it is marked again after a window is read.
 */
#include <bit>

#include "BitmapZone.h"
#include "vexl/driver/BitRange.h"
#include "vexl/driver/Bitmap.h"

namespace {

// The smallest window Open builds covers 4096 bits, so real window numbers stay far below this
// value.
constexpr std::uint32_t kNoWindow = 0xFFFFFFFFu;

std::uint64_t StorageFor(std::uint32_t bits) noexcept { return ((std::uint64_t{bits} + 7) / 8 + 7) & ~std::uint64_t{7}; }

}  // namespace

ClusterAllocator::~ClusterAllocator() { Release(); }

// Release frees through the old memory_, so it must run before the new one is stored. The zone is
// forgotten here but not in Release, which is how it can outlive a reopening.
void ClusterAllocator::Init(MemoryOps* memory) noexcept {
    Release();
    zoneFirst_ = 0;
    zoneLength_ = 0;
    memory_ = memory;
}

void ClusterAllocator::Release() noexcept {
    if (whole_ != nullptr) {
        delete whole_;
        whole_ = nullptr;
    }
    if (memory_ != nullptr) {
        memory_->Free(window_);
        memory_->Free(counters16_);
        memory_->Free(counters32_);
    }
    window_ = nullptr;
    counters16_ = nullptr;
    counters32_ = nullptr;
    windowCount_ = 0;
    current_ = kNoWindow;
    windowDirty_ = false;
    opened_ = false;
    callback_ = nullptr;
    context_ = nullptr;
    bitCount_ = 0;
    freeCount_ = 0;
}

// In windowed form Open allocates one of the two arrays, so a null counters16_ means that the
// 32-bit one is in use.
std::uint32_t ClusterAllocator::Counter(std::uint32_t w) const noexcept {
    return counters16_ != nullptr ? counters16_[w] : counters32_[w];
}

// The signed delta serves both freeing and using. Callers pass the exact number of bits that
// change, which keeps a counter between 0 and the size of its window.
void ClusterAllocator::AddCounter(std::uint32_t w, std::int64_t delta) noexcept {
    if (counters16_ != nullptr) counters16_[w] = static_cast<std::uint16_t>(counters16_[w] + delta);
    else counters32_[w] = static_cast<std::uint32_t>(counters32_[w] + delta);
}

VexlStatus ClusterAllocator::Open(std::uint32_t bits, BitmapIoCallback callback, void* context, bool setSpare,
                                  std::uint32_t clusterBytes, std::uint32_t windowBytes) noexcept {
    Release();
    lastStatus_ = VEXL_SUCCESS;
    if (memory_ == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (clusterBytes != 0 && (clusterBytes < 512 || !std::has_single_bit(clusterBytes))) {
        return VEXL_ERR_INVALID_PARAMETER;
    }
    // A zone set before holds only inside the new size.
    ClipZoneToSize(zoneFirst_, zoneLength_, bits);
    clusterBytes_ = clusterBytes;
    requestedWindowBytes_ = windowBytes;
    spare_ = setSpare;
    callback_ = callback;
    context_ = context;
    bitCount_ = bits;

    if (clusterBytes != 0 && callback != nullptr && bits != 0) {
        clusterShift_ = static_cast<std::uint32_t>(std::countr_zero(clusterBytes));
        // Window size in clusters: enough for 4096 bytes when the request is smaller than a
        // cluster, else the request rounded up. It is then raised to a power of two so that shifts
        // can find a window. Clusters of 512 bytes with a request of 0 give 8.
        std::uint64_t e = windowBytes < clusterBytes ? (4096 + clusterBytes - 1) / clusterBytes
                                                     : (std::uint64_t{windowBytes} + clusterBytes - 1) / clusterBytes;
        if (e == 0) e = 1;
        e = std::bit_ceil(e);
        const std::uint64_t f = e * clusterBytes;
        // f is the window in bytes, l the same in bits, g the storage of the whole bitmap and h
        // the number of windows. 1000000 bits with 4096-byte windows give l = 32768, g = 125000
        // and h = 31.
        const std::uint64_t l = 8 * f;
        const std::uint64_t g = StorageFor(bits);
        const std::uint64_t h = ((g + clusterBytes - 1) / clusterBytes + e - 1) / e;
        // Windows are used only if buffer and counters are estimated to take less than the whole
        // bitmap: here 4096 + 31 * 4 = 4220 against 125000. A small bitmap falls through to the
        // whole form. The limit on l keeps a window's bit count within 32 bits.
        const std::uint64_t cost = f + h * (l < 4096 ? 2 : 4);
        if (cost < g && l <= 0x80000000ull) {
            windowClusters_ = static_cast<std::uint32_t>(e);
            windowBytes_ = static_cast<std::uint32_t>(f);
            windowBits_ = static_cast<std::uint32_t>(l);
            windowShift_ = static_cast<std::uint32_t>(std::countr_zero(l));
            windowCount_ = static_cast<std::uint32_t>(h);
            // The last window takes what is left: 1000000 - 30 * 32768 = 16960 bits.
            lastWindowBits_ = static_cast<std::uint32_t>(bits - (h - 1) * l);
            // A counter must be able to hold the full window size; 32768 fits in 16 bits, 65536
            // does not.
            if (l <= 65535) {
                counters16_ = static_cast<std::uint16_t*>(memory_->Alloc(h * sizeof(std::uint16_t)));
            } else {
                counters32_ = static_cast<std::uint32_t*>(memory_->Alloc(h * sizeof(std::uint32_t)));
            }
            window_ = static_cast<std::uint8_t*>(memory_->Alloc(f));
            if (window_ == nullptr || (counters16_ == nullptr && counters32_ == nullptr)) {
                Release();
                return VEXL_ERR_NO_MEMORY;
            }
            memory_->Fill(window_, 0, f);
            opened_ = true;
            freeCount_ = 0;
            // Reads the bitmap once from start to end to fill the counters. LoadWindow marks the
            // zone before the count is taken, so the zone's clusters are left out of the counters
            // and of freeCount_, as they are after SetZone.
            for (std::uint32_t w = 0; w < windowCount_; ++w) {
                const VexlStatus st = LoadWindow(w);
                if (st != VEXL_SUCCESS) {
                    Release();
                    return st;
                }
                const std::uint32_t clear = WindowBits(w) - BitsCountSet(window_, 0, WindowBits(w));
                if (counters16_ != nullptr) counters16_[w] = static_cast<std::uint16_t>(clear);
                else counters32_[w] = clear;
                freeCount_ += clear;
            }
            return VEXL_SUCCESS;
        }
    }

    whole_ = new (memory_) Bitmap(memory_);
    if (whole_ == nullptr) {
        Release();
        return VEXL_ERR_NO_MEMORY;
    }
    // The cluster size doubles as the size of a dirty region, so later flushes write whole
    // clusters except perhaps at the end. Without a callback nothing is read and the bitmap starts
    // out free.
    VexlStatus st = whole_->Load(bits, callback, context, setSpare, clusterBytes);
    if (st != VEXL_SUCCESS) {
        Release();
        return st;
    }
    callback_ = callback;
    context_ = context;
    bitCount_ = bits;
    if (zoneLength_ != 0 && whole_->SetZone(zoneFirst_, zoneLength_) != VEXL_SUCCESS) {
        // The old zone is no longer free: drop it rather than hide used clusters.
        zoneFirst_ = 0;
        zoneLength_ = 0;
    }
    return VEXL_SUCCESS;
}

// In windowed form just the loaded window can hold unsaved changes, because LoadWindow writes a
// changed one before it takes another.
bool ClusterAllocator::IsDirty() const noexcept { return whole_ != nullptr ? whole_->IsDirty() : windowDirty_; }

std::uint32_t ClusterAllocator::FreeCount() const noexcept {
    return whole_ != nullptr ? whole_->GetFreeCount() : freeCount_;
}

std::uint32_t ClusterAllocator::EndOf(const Vexl::Lcn* limit) const noexcept {
    return limit != nullptr && limit->value() < bitCount_ ? limit->value() : bitCount_;
}

// Sets or clears the part of the zone that falls in the loaded window, and leaves counters, free
// count and dirty flag alone. With 32768-bit windows, a zone of 2000 clusters at 32000 touches
// bits 32000 to 32767 of window 0, or bits 0 to 1231 of window 1.
void ClusterAllocator::ZoneInWindow(bool used) noexcept {
    if (zoneLength_ == 0 || current_ == kNoWindow) return;
    const std::uint64_t wStart = std::uint64_t{current_} << windowShift_;
    const std::uint64_t wEnd = wStart + WindowBits(current_);
    const std::uint64_t zEnd = std::uint64_t{zoneFirst_} + zoneLength_;
    const std::uint64_t a = zoneFirst_ > wStart ? zoneFirst_ : wStart;
    const std::uint64_t b = zEnd < wEnd ? zEnd : wEnd;
    if (a >= b) return;
    if (used) BitsSet(window_, static_cast<std::uint32_t>(a - wStart), static_cast<std::uint32_t>(b - a));
    else BitsClear(window_, static_cast<std::uint32_t>(a - wStart), static_cast<std::uint32_t>(b - a));
}

VexlStatus ClusterAllocator::LoadWindow(std::uint32_t w) noexcept {
    if (w == current_) return VEXL_SUCCESS;
    if (w >= windowCount_) return VEXL_ERR_INVALID_PARAMETER;
    // The buffer may hold the only copy of recent changes, so it is written first. If that fails,
    // the old window stays loaded and dirty.
    const VexlStatus flushed = FlushWindow();
    if (flushed != VEXL_SUCCESS) return flushed;
    // The last window reads just the bytes that hold its bits: 100 bits take 13.
    const std::uint32_t bytes = w + 1 == windowCount_ ? (lastWindowBits_ + 7) / 8 : windowBytes_;
    // The buffer is about to be overwritten. Should the read fail, no window counts as loaded and
    // the leftover bytes are not used.
    current_ = kNoWindow;
    if (bytes < windowBytes_) memory_->Fill(window_ + bytes, 0, windowBytes_ - bytes);
    const std::uint64_t offset = std::uint64_t{w} * windowBytes_;
    const VexlStatus st = callback_(&offset, window_, bytes, VEXL_BITMAP_READ, context_);
    if (st != VEXL_SUCCESS) return st;
    current_ = w;
    windowDirty_ = false;
    if (spare_ && w + 1 == windowCount_) {
        // The bits past the last cluster read as used on disk; a bitmap that lacks them gets them
        // with the next flush.
        const std::uint32_t spareEnd = ((bytes + 7) & ~7u) * 8;
        // With 100 bits in the last window, 13 bytes round up to 16, so bits 100 to 127 are spare.
        // They lie past WindowBits and do not enter the counters.
        if (!BitsAllSet(window_, lastWindowBits_, spareEnd - lastWindowBits_)) {
            BitsSet(window_, lastWindowBits_, spareEnd - lastWindowBits_);
            windowDirty_ = true;
        }
    }
    // Must follow the read, which brings in the zone's bits as the store has them, that is, free.
    // The hold alone does not make the window dirty.
    ZoneInWindow(true);
    return VEXL_SUCCESS;
}

VexlStatus ClusterAllocator::FlushWindow() noexcept {
    if (current_ == kNoWindow || !windowDirty_) return VEXL_SUCCESS;
    if (current_ >= windowCount_) return VEXL_ERR_INVALID_PARAMETER;
    // The store must see the zone as free. The hold is put back below whether or not the write
    // succeeds, and after a failure the window remains dirty for another try.
    ZoneInWindow(false);
    std::uint32_t bytes = windowBytes_;
    if (current_ + 1 == windowCount_) {
        bytes = (lastWindowBits_ + 7) / 8;
        if (spare_) {
            // With spare bits in use, the last write is rounded up to a multiple of 8 bytes and
            // carries them set: 13 bytes become 16.
            bytes = (bytes + 7) & ~7u;
            BitsSet(window_, lastWindowBits_, bytes * 8 - lastWindowBits_);
        }
    }
    const std::uint64_t offset = std::uint64_t{current_} * windowBytes_;
    const VexlStatus st = callback_(&offset, window_, bytes, VEXL_BITMAP_WRITE, context_);
    if (st == VEXL_SUCCESS) windowDirty_ = false;
    ZoneInWindow(true);
    return st;
}

// Calls f(window, offset in window, bits) for the pieces of [first, first + count) cut at window
// boundaries; false when the range leaves the bitmap or f answers false.
template <class F>
bool ClusterAllocator::ForEachPiece(std::uint32_t first, std::uint32_t count, F&& f) noexcept {
    // With 32768-bit windows, 2000 bits from 32000 become the pieces (0, 32000, 768) and (1, 0,
    // 1232). The end is checked before the first call, so a range that leaves the bitmap changes
    // nothing; a count of 0 inside it gives true without a call.
    std::uint64_t pos = first;
    const std::uint64_t end = std::uint64_t{first} + count;
    if (end > bitCount_) return false;
    while (pos < end) {
        const std::uint32_t w = static_cast<std::uint32_t>(pos >> windowShift_);
        const std::uint32_t off = static_cast<std::uint32_t>(pos - (std::uint64_t{w} << windowShift_));
        const std::uint64_t inWindow = WindowBits(w) - off;
        const std::uint32_t n = static_cast<std::uint32_t>(inWindow < end - pos ? inWindow : end - pos);
        if (!f(w, off, n)) return false;
        pos += n;
    }
    return true;
}

bool ClusterAllocator::IsRangeFree(Vexl::Lcn first, std::uint32_t count) noexcept {
    if (whole_ != nullptr) return whole_->IsRangeClear(first.value(), count);
    if (!opened_) return false;
    // Reset here so that after a false answer the caller can tell a used cluster from a failed
    // load; SetZone relies on this.
    lastStatus_ = VEXL_SUCCESS;
    return ForEachPiece(first.value(), count, [&](std::uint32_t w, std::uint32_t off, std::uint32_t n) {
        const std::uint32_t c = Counter(w);
        // A counter equal to the window size or to 0 settles the piece without a read, so just
        // windows of mixed content are loaded.
        if (c == WindowBits(w)) return true;
        if (c == 0) return false;
        if ((lastStatus_ = LoadWindow(w)) != VEXL_SUCCESS) return false;
        return BitsAllClear(window_, off, n);
    });
}

bool ClusterAllocator::IsRangeUsed(Vexl::Lcn first, std::uint32_t count) noexcept {
    if (whole_ != nullptr) return whole_->IsRangeSet(first.value(), count);
    if (!opened_) return false;
    lastStatus_ = VEXL_SUCCESS;
    return ForEachPiece(first.value(), count, [&](std::uint32_t w, std::uint32_t off, std::uint32_t n) {
        const std::uint32_t c = Counter(w);
        // The same shortcuts as in IsRangeFree, with the answers swapped.
        if (c == 0) return true;
        if (c == WindowBits(w)) return false;
        if ((lastStatus_ = LoadWindow(w)) != VEXL_SUCCESS) return false;
        return BitsAllSet(window_, off, n);
    });
}

std::uint32_t ClusterAllocator::ClearRunLength(Vexl::Lcn start, std::uint32_t maximum) noexcept {
    if (whole_ != nullptr) return whole_->ClearRunLength(start.value(), maximum);
    if (!opened_ || start.value() >= bitCount_) return 0;
    lastStatus_ = VEXL_SUCCESS;
    if (maximum > bitCount_ - start.value()) maximum = bitCount_ - start.value();
    std::uint32_t total = 0;
    ForEachPiece(start.value(), maximum, [&](std::uint32_t w, std::uint32_t off, std::uint32_t n) {
        const std::uint32_t c = Counter(w);
        std::uint32_t run;
        if (c == WindowBits(w)) {
            run = n;
        } else if (c == 0) {
            run = 0;
        } else {
            if ((lastStatus_ = LoadWindow(w)) != VEXL_SUCCESS) return false;
            run = BitsClearRunLength(window_, off, n);
        }
        total += run;
        // A run shorter than its piece has met a used cluster, which ends the walk; a full piece
        // carries on into the next window. After a failed load, the length counted up to that
        // window is returned.
        return run == n;
    });
    return total;
}

// The lowest run of n clear bits that begins in [from, beginEnd) and ends at or before end. Windows
// without clear bits break runs and are never read; wholly clear windows are counted unread.
bool ClusterAllocator::ScanRun(std::uint32_t from, std::uint32_t beginEnd, std::uint32_t end, std::uint32_t n,
                               std::uint32_t* found) noexcept {
    // Both values live across windows, so a run can reach the end of one window and go on in the
    // next. A runLen of 0 means that no run is open.
    std::uint64_t runStart = 0;
    std::uint64_t runLen = 0;
    std::uint64_t pos = from;
    while (pos < end) {
        const std::uint32_t w = static_cast<std::uint32_t>(pos >> windowShift_);
        const std::uint64_t wStart = std::uint64_t{w} << windowShift_;
        const std::uint64_t wEnd = wStart + WindowBits(w) < end ? wStart + WindowBits(w) : end;
        // An open run may grow past beginEnd, but no new one may begin there.
        if (runLen == 0 && pos >= beginEnd) return false;
        const std::uint32_t c = Counter(w);
        if (c == 0) {
            runLen = 0;
            pos = wEnd;
            continue;
        }
        // The position can be inside a window only at the start of the scan. Such a window is
        // loaded and scanned from that position even if it is wholly clear.
        if (c == WindowBits(w) && pos == wStart) {
            if (runLen == 0) runStart = pos;
            runLen += wEnd - pos;
            if (runLen >= n) {
                *found = static_cast<std::uint32_t>(runStart);
                return true;
            }
            pos = wEnd;
            continue;
        }
        // Leaves the error in lastStatus_, which keeps FindClearRun from starting a second pass.
        if ((lastStatus_ = LoadWindow(w)) != VEXL_SUCCESS) return false;
        std::uint32_t p = static_cast<std::uint32_t>(pos - wStart);
        const std::uint32_t lim = static_cast<std::uint32_t>(wEnd - wStart);
        while (p < lim) {
            if (runLen == 0) {
                p += BitsSetRunLength(window_, p, lim - p);
                if (p >= lim) break;
                if (wStart + p >= beginEnd) return false;
                runStart = wStart + p;
            }
            const std::uint32_t run = BitsClearRunLength(window_, p, lim - p);
            runLen += run;
            if (runLen >= n) {
                *found = static_cast<std::uint32_t>(runStart);
                return true;
            }
            // Stopping before lim means that bit p is used. A run that gets to lim stays open for
            // the next window.
            p += run;
            if (p < lim) runLen = 0;  // a used bit ends it
        }
        pos = wEnd;
    }
    return false;
}

bool ClusterAllocator::FindClearRun(Vexl::Lcn start, std::uint32_t length, Vexl::Lcn* found,
                                    const Vexl::Lcn* limit) noexcept {
    std::uint32_t at = 0;
    if (whole_ != nullptr) {
        // Without a limit a null pointer is passed on, so the 0 in lim is not taken for one.
        const std::uint32_t lim = limit != nullptr ? limit->value() : 0;
        if (!whole_->FindClearRun(start.value(), length, &at, limit != nullptr ? &lim : nullptr)) return false;
    } else {
        if (!opened_ || length == 0 || freeCount_ < length) return false;
        lastStatus_ = VEXL_SUCCESS;
        const std::uint32_t end = EndOf(limit);
        if (end == 0) return false;
        // A start at or past the end begins at 0 instead.
        const std::uint32_t s = start.value() < end ? start.value() : 0;
        // The first pass takes runs from s upward. The second takes runs that begin below s but
        // lets them extend over it: with s = 50000 and clusters 49990 to 50009 as the only free
        // ones, a request for 15 sees just 10 in the first pass and is found at 49990 in the
        // second.
        if (!ScanRun(s, end, end, length, &at)) {
            if (lastStatus_ != VEXL_SUCCESS || s == 0 || !ScanRun(0, s, end, length, &at)) return false;
        }
    }
    if (found != nullptr) *found = Vexl::Lcn(at);
    return true;
}

std::uint32_t ClusterAllocator::LargestClearRun(Vexl::Lcn* start, const Vexl::Lcn* limit) noexcept {
    std::uint32_t bestStart = 0;
    std::uint32_t best = 0;
    if (whole_ != nullptr) {
        const std::uint32_t lim = limit != nullptr ? limit->value() : 0;
        best = whole_->LargestClearRun(&bestStart, limit != nullptr ? &lim : nullptr);
    } else if (opened_) {
        lastStatus_ = VEXL_SUCCESS;
        const std::uint32_t end = EndOf(limit);
        std::uint64_t runStart = 0;
        std::uint64_t runLen = 0;
        std::uint64_t pos = 0;
        auto keep = [&] {
            // The strict comparison reports the lowest of equally long runs.
            if (runLen > best) {
                best = static_cast<std::uint32_t>(runLen);
                bestStart = static_cast<std::uint32_t>(runStart);
            }
        };
        while (pos < end) {
            const std::uint32_t w = static_cast<std::uint32_t>(pos >> windowShift_);
            const std::uint64_t wStart = std::uint64_t{w} << windowShift_;
            const std::uint64_t wEnd = wStart + WindowBits(w) < end ? wStart + WindowBits(w) : end;
            const std::uint32_t c = Counter(w);
            if (c == 0) {
                runLen = 0;
            } else if (c == WindowBits(w)) {
                // The walk starts at 0 and moves by whole windows, so a window is entered at its
                // start and a clear one needs no read.
                if (runLen == 0) runStart = wStart;
                runLen += wEnd - wStart;
                keep();
            } else {
                if ((lastStatus_ = LoadWindow(w)) != VEXL_SUCCESS) break;  // the longest run so far
                std::uint32_t p = 0;
                const std::uint32_t lim = static_cast<std::uint32_t>(wEnd - wStart);
                while (p < lim) {
                    if (runLen == 0) {
                        p += BitsSetRunLength(window_, p, lim - p);
                        if (p >= lim) break;
                        runStart = wStart + p;
                    }
                    const std::uint32_t run = BitsClearRunLength(window_, p, lim - p);
                    // The length goes on from the window before: 100 clear bits at the end of one
                    // and 50 at the start of the next make a run of 150.
                    runLen += run;
                    keep();
                    p += run;
                    if (p < lim) runLen = 0;
                }
            }
            pos = wEnd;
        }
    }
    if (start != nullptr) *start = Vexl::Lcn(bestStart);
    return best;
}

bool ClusterAllocator::MarkFree(Vexl::Lcn first, std::uint32_t count) noexcept {
    if (whole_ != nullptr) return whole_->MarkFreeTracked(first.value(), count);
    if (!opened_) return false;
    lastStatus_ = VEXL_SUCCESS;
    // Pieces done before a failed load stay changed; the result is then false and lastStatus_
    // holds the reason.
    return ForEachPiece(first.value(), count, [&](std::uint32_t w, std::uint32_t off, std::uint32_t n) {
        if (Counter(w) == WindowBits(w)) return true;  // all free already
        if ((lastStatus_ = LoadWindow(w)) != VEXL_SUCCESS) return false;
        // Only used bits change, so they are counted first: freeing 8 clusters of which 3 are used
        // adds 3 to the window's counter and to freeCount_. The two must move together, because
        // freeCount_ is the sum of the counters.
        const std::uint32_t set = BitsCountSet(window_, off, n);
        if (set != 0) {
            BitsClear(window_, off, n);
            AddCounter(w, set);
            freeCount_ += set;
            windowDirty_ = true;
        }
        return true;
    });
}

bool ClusterAllocator::MarkUsed(Vexl::Lcn first, std::uint32_t count) noexcept {
    if (whole_ != nullptr) return whole_->MarkUsedTracked(first.value(), count);
    if (!opened_) return false;
    lastStatus_ = VEXL_SUCCESS;
    return ForEachPiece(first.value(), count, [&](std::uint32_t w, std::uint32_t off, std::uint32_t n) {
        if (Counter(w) == 0) return true;  // all used already
        if ((lastStatus_ = LoadWindow(w)) != VEXL_SUCCESS) return false;
        // Takes off just the bits that were clear, so marking a used range again changes no count
        // and does not make the window dirty.
        const std::uint32_t clear = n - BitsCountSet(window_, off, n);
        if (clear != 0) {
            BitsSet(window_, off, n);
            AddCounter(w, -static_cast<std::int64_t>(clear));
            freeCount_ -= clear;
            windowDirty_ = true;
        }
        return true;
    });
}

VexlStatus ClusterAllocator::Flush(BitmapIoCallback callback, void* context) noexcept {
    if (whole_ != nullptr) return whole_->Flush(callback, context);
    if (!opened_) return VEXL_SUCCESS;
    // The window goes out through the callback given to Open; the arguments serve the whole form.
    return FlushWindow();
}

VexlStatus ClusterAllocator::ReadBytes(void* destination, std::uint32_t byteOffset, std::uint32_t length) noexcept {
    if (whole_ != nullptr) return whole_->ReadBytes(destination, byteOffset, length);
    if (!opened_) return VEXL_ERR_INVALID_PARAMETER;
    if (std::uint64_t{byteOffset} + length > StorageFor(bitCount_) || (destination == nullptr && length != 0)) {
        return VEXL_ERR_INVALID_PARAMETER;
    }
    if (length == 0) return VEXL_SUCCESS;
    // Reads from the store instead of the buffer, because the range may span windows that are not
    // loaded. The store has the zone as free already.
    const std::uint64_t offset = byteOffset;
    const VexlStatus st = callback_(&offset, destination, length, VEXL_BITMAP_READ, context_);
    if (st != VEXL_SUCCESS) return st;
    if (current_ != kNoWindow && windowDirty_) {
        // The one window that differs from the disk: its bytes over the read ones, zone shown free.
        const std::uint64_t wFirst = std::uint64_t{current_} * windowBytes_;
        const std::uint64_t wLast = wFirst + windowBytes_;
        // Cuts the window to the bytes asked for. With 4096-byte windows, a read of 200 bytes at
        // 4000 meets window 1 in bytes 4096 to 4199, so its first 104 bytes go to position 96 of
        // the destination.
        const std::uint64_t a = wFirst > offset ? wFirst : offset;
        const std::uint64_t b = wLast < offset + length ? wLast : offset + length;
        if (a < b) {
            auto* dst = static_cast<std::uint8_t*>(destination) + (a - offset);
            // The hold is lifted for the copy and put back at once, so the caller sees the same
            // bytes that a flush would write.
            ZoneInWindow(false);
            memory_->Copy(dst, window_ + (a - wFirst), static_cast<std::size_t>(b - a));
            ZoneInWindow(true);
        }
    }
    return VEXL_SUCCESS;
}

VexlStatus ClusterAllocator::Resize(std::uint32_t bits, bool setSpare, bool recount) noexcept {
    if (whole_ != nullptr) {
        const VexlStatus st = whole_->ResizeTracked(bits, setSpare, recount);
        if (st != VEXL_SUCCESS) return st;
        bitCount_ = bits;
        // The Bitmap cuts or drops the zone at the new end, so the fields here are taken over from
        // it.
        zoneFirst_ = whole_->ZoneStart();
        zoneLength_ = whole_->ZoneLength();
        return VEXL_SUCCESS;
    }
    if (!opened_) return VEXL_ERR_INVALID_PARAMETER;
    // Open discards the buffer and reads the bitmap again, so unsaved changes must be written
    // first. It also chooses the form and the window size anew for the new size; if it fails, the
    // allocator is left closed.
    const VexlStatus st = FlushWindow();
    if (st != VEXL_SUCCESS) return st;
    const BitmapIoCallback callback = callback_;
    void* const context = context_;
    return Open(bits, callback, context, setSpare, clusterBytes_, requestedWindowBytes_);
}

// Moves a part of the zone between free and used in the counters, the free count and the loaded
// window. Other windows need no read, since LoadWindow applies the zone when they come in. The
// window is not marked dirty, because the stored bits stay free. The full length is counted, so
// the range must be all free before a hold and all held before a release.
void ClusterAllocator::ZoneRangeChange(std::uint32_t first, std::uint32_t count, bool used) noexcept {
    ForEachPiece(first, count, [&](std::uint32_t w, std::uint32_t off, std::uint32_t n) {
        AddCounter(w, used ? -static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n));
        if (used) freeCount_ -= n;
        else freeCount_ += n;
        if (w == current_) {
            if (used) BitsSet(window_, off, n);
            else BitsClear(window_, off, n);
        }
        return true;
    });
}

VexlStatus ClusterAllocator::SetZone(Vexl::Lcn first, std::uint32_t length) noexcept {
    if (zoneLength_ != 0 || !IsOpen()) return VEXL_ERR_INVALID_PARAMETER;
    if (length == 0) return VEXL_SUCCESS;
    if (whole_ != nullptr) {
        const VexlStatus st = whole_->SetZone(first.value(), length);
        if (st != VEXL_SUCCESS) return st;
    } else {
        // The zone must lie on free clusters: a flush shows it free on disk.
        if (!IsRangeFree(first, length)) {
            // A failed load is reported as such and not as a zone on used clusters.
            return lastStatus_ != VEXL_SUCCESS ? lastStatus_ : VEXL_ERR_INVALID_PARAMETER;
        }
        ZoneRangeChange(first.value(), length, true);
    }
    // Stored only after the checks have passed, so a refused call leaves no zone behind.
    zoneFirst_ = first.value();
    zoneLength_ = length;
    return VEXL_SUCCESS;
}

VexlStatus ClusterAllocator::ReleaseZonePart(std::uint32_t n, bool head) noexcept {
    if (n > zoneLength_) return VEXL_ERR_INVALID_PARAMETER;
    if (whole_ != nullptr) {
        const VexlStatus st = head ? whole_->ReleaseZoneHead(n) : whole_->ReleaseZoneTail(n);
        if (st != VEXL_SUCCESS) return st;
    } else if (opened_) {
        // Runs while the fields still describe the old zone: one of 50 at 100 that gives up 10 at
        // the head frees 100 to 109 and then starts at 110.
        ZoneRangeChange(head ? zoneFirst_ : zoneFirst_ + zoneLength_ - n, n, false);
    }
    if (head) zoneFirst_ += n;
    zoneLength_ -= n;
    if (zoneLength_ == 0) zoneFirst_ = 0;
    return VEXL_SUCCESS;
}

std::uint32_t ClusterAllocator::MemoryUsage(bool withObject) const noexcept {
    std::uint32_t n = withObject ? 120u : 0u;
    if (whole_ != nullptr) {
        n += whole_->MemoryUsage(true);
    } else if (opened_) {
        // Counts the window buffer and 2 or 4 bytes per window, depending on which counter array
        // is in use.
        n += windowBytes_ + windowCount_ * (counters16_ != nullptr ? 2u : 4u);
    }
    return n;
}
