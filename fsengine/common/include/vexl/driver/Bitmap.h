// Allocation bitmaps and the cluster allocator.
//
// A Bitmap is a bit array (set = used, bit order of BitRange.h) with an exact count of clear bits and
// a first-free hint (no clear bit lies below it). It can be loaded from and written back to a file
// system's on-disk bitmap through the owner's transfer callback, keeps a map of dirty regions so a
// flush writes only what changed, and can hold a reserved zone: used in memory, shown free whenever
// bitmap bytes leave the object (flush, ReadBytes).
//
// A ClusterAllocator keeps a volume's cluster bitmap either whole in memory (a Bitmap) or, when that
// is cheaper, as one window in memory plus a free counter per window, reading and writing windows
// through the callback as needed; searches skip full windows through their counters. Its zone is the
// NTFS MFT zone. Both forms answer every operation alike.
//
// Positions and counts are unsigned 32-bit numbers of bits (clusters). Ranges that leave the bitmap
// change nothing and answer false (or VEXL_ERR_INVALID_PARAMETER).
#pragma once

#include <cstdint>

#include "vexl/driver/FsObject.h"
#include "vexl/driver/Types.h"

// The owner's transfer function: moves bytes at a byte offset of the on-disk bitmap (direction 0
// reads into the buffer, 1 writes from it). The engine never keeps a file open itself.
using BitmapIoCallback = VexlStatus (*)(const std::uint64_t* byteOffset, void* buffer, std::uint32_t bytes,
                                        std::uint32_t direction, void* context) noexcept;
inline constexpr std::uint32_t VEXL_BITMAP_READ = 0;
inline constexpr std::uint32_t VEXL_BITMAP_WRITE = 1;

class Bitmap : public FsObject {
public:
    explicit Bitmap(MemoryOps* memory = nullptr) noexcept : memory_(memory) {}
    ~Bitmap() override;

    // Frees everything and takes storage from memory from now on.
    void Init(MemoryOps* memory) noexcept;

    // --- plain bit-array operations ---
    // Sizes to bits and clears everything; with setSpare the bits from the count to the end of the
    // storage are set. Free count = bits, hint 0. A zone inside the new size is held again. False when
    // storage cannot be had.
    bool Reset(std::uint32_t bits, bool setSpare) noexcept;
    // Changes the bit count keeping the bits below both counts; new bits are clear. The free count
    // stays exact; with recount it and the hint are recomputed from the bits. Size 0 frees the
    // storage. False when storage cannot be had (nothing changed).
    bool Resize(std::uint32_t bits, bool setSpare, bool recount) noexcept;
    // Free count and hint from the bits.
    void Recount() noexcept;
    // Hint = the length of the leading run of set bits; answers it.
    std::uint32_t RecomputeHint() noexcept;

    std::uint32_t UsedCount() const noexcept { return bitCount_ - freeCount_; }
    std::uint32_t FreeCount() const noexcept { return freeCount_; }
    std::uint32_t GetUsedCount() const noexcept { return UsedCount(); }
    std::uint32_t GetFreeCount() const noexcept { return freeCount_; }
    std::uint32_t BitCount() const noexcept { return bitCount_; }
    std::uint32_t Hint() const noexcept { return hint_; }
    bool IsDirty() const noexcept { return dirty_; }
    const std::uint8_t* Data() const noexcept { return bits_; }

    // Raw storage bytes (the zone as used); false when the range leaves the storage.
    bool CopyBytes(void* destination, std::uint32_t byteOffset, std::uint32_t length) const noexcept;
    // Storage size, plus 32 with the flag.
    std::uint32_t StorageBytes(bool withObject) const noexcept;

    // A bit at or beyond the count reads as used.
    bool IsBitClear(std::uint32_t bit) const noexcept;
    bool TestBit(std::uint32_t bit) const noexcept { return !IsBitClear(bit); }
    bool IsRangeClear(std::uint32_t first, std::uint32_t count) const noexcept;
    bool IsRangeSet(std::uint32_t first, std::uint32_t count) const noexcept;
    // First clear bit at or after start below the count; false when none.
    bool NextClearBit(std::uint32_t start, std::uint32_t* bit) const noexcept;
    // The clear run from start, at most maximum (clipped to the bits left); 0 at or beyond the count.
    std::uint32_t ClearRunLength(std::uint32_t start, std::uint32_t maximum) const noexcept;
    // A run of length clear bits below min(count, *limit): the lowest from start on, else the lowest
    // that begins before start. False at once when fewer bits are free, and for length 0.
    bool FindClearRun(std::uint32_t start, std::uint32_t length, std::uint32_t* found,
                      const std::uint32_t* limit) const noexcept;
    // The longest clear run below min(count, *limit) (the first of equal runs) and its start; 0 when
    // there is none. Moves the hint to the first clear bit it meets.
    std::uint32_t LargestClearRun(std::uint32_t* start, const std::uint32_t* limit) noexcept;
    bool MarkFree(std::uint32_t first, std::uint32_t count) noexcept;
    bool MarkUsed(std::uint32_t first, std::uint32_t count) noexcept;
    void ClearBit(std::uint32_t bit) noexcept;
    void SetBit(std::uint32_t bit) noexcept;
    void MarkAllFree() noexcept;

    // --- device and tracking operations ---
    // Reset (VEXL_ERR_NO_MEMORY), then with a callback read the whole storage from byte 0, recount
    // and clear the dirty flag. Remembers setSpare for flushes.
    VexlStatus LoadAll(std::uint32_t bits, BitmapIoCallback callback, void* context, bool setSpare) noexcept;
    // LoadAll, and with regionBytes above 0 a dirty-region map of one bit per region (regions of at
    // least 512 bytes, a power of two; else VEXL_ERR_INVALID_PARAMETER).
    VexlStatus Load(std::uint32_t bits, BitmapIoCallback callback, void* context, bool setSpare,
                    std::uint32_t regionBytes) noexcept;
    bool MarkFreeTracked(std::uint32_t first, std::uint32_t count) noexcept;
    bool MarkUsedTracked(std::uint32_t first, std::uint32_t count) noexcept;
    void ClearBitTracked(std::uint32_t bit) noexcept;
    void SetBitTracked(std::uint32_t bit) noexcept;
    // Marks the regions holding the range for the next flush.
    void MarkDirty(std::uint32_t first, std::uint32_t count) noexcept;
    // Writes the dirty regions (everything without a region map) with the zone shown free and, with
    // the spare flag, the bits past the count set. A failed write is returned at once; the bitmap
    // stays dirty and the zone is held again.
    VexlStatus Flush(BitmapIoCallback callback, void* context) noexcept;
    // Resize, then the region map follows (VEXL_ERR_NO_MEMORY). The bytes that changed size are
    // marked dirty.
    VexlStatus ResizeTracked(std::uint32_t bits, bool setSpare, bool recount) noexcept;
    // Storage bytes with the zone shown free; VEXL_ERR_INVALID_PARAMETER outside the storage.
    VexlStatus ReadBytes(void* destination, std::uint32_t byteOffset, std::uint32_t length) const noexcept;
    VexlStatus ReadBytesChecked(void* destination, std::uint32_t byteOffset, std::uint32_t length) const noexcept {
        return ReadBytes(destination, byteOffset, length);
    }
    // Storage, + 88 with the flag, plus the region map's storage + 32.
    std::uint32_t MemoryUsage(bool withObject) const noexcept;

    // --- reserved zone ---
    // Shows the zone free or used, keeping the dirty flag, the counts and the hint as they were.
    void ApplyZone(bool showFree) noexcept;
    // Only when no zone is set, and only over clear bits inside the bitmap (else
    // VEXL_ERR_INVALID_PARAMETER): store it and hold it used.
    VexlStatus SetZone(std::uint32_t first, std::uint32_t length) noexcept;
    // The first (last) n bits of the zone become free and the zone shrinks by n; n above the zone
    // length gives VEXL_ERR_INVALID_PARAMETER.
    VexlStatus ReleaseZoneHead(std::uint32_t n) noexcept { return ReleaseZonePart(n, true); }
    VexlStatus ReleaseZoneTail(std::uint32_t n) noexcept { return ReleaseZonePart(n, false); }
    std::uint32_t ZoneStart() const noexcept { return zoneFirst_; }
    std::uint32_t ZoneLength() const noexcept { return zoneLength_; }
    void ClearZone() noexcept;

private:
    bool InRange(std::uint64_t first, std::uint64_t count) const noexcept { return first + count <= bitCount_; }
    VexlStatus ReleaseZonePart(std::uint32_t n, bool head) noexcept;
    bool SetStorage(std::uint32_t bytes) noexcept;
    void SetSpareBits() noexcept;
    void ClearSpareBits() noexcept;
    void HoldZone() noexcept;
    std::uint32_t End(const std::uint32_t* limit) const noexcept;

    MemoryOps* memory_;
    std::uint8_t* bits_ = nullptr;
    std::uint32_t storageBytes_ = 0;
    std::uint32_t bitCount_ = 0;
    std::uint32_t freeCount_ = 0;
    std::uint32_t hint_ = 0;
    bool dirty_ = false;
    bool spare_ = false;
    Bitmap* regions_ = nullptr;  // one bit per region of the storage, or none
    std::uint32_t regionBytes_ = 0;
    std::uint32_t regionShift_ = 0;  // log2 of the bits per region
    std::uint32_t zoneFirst_ = 0;
    std::uint32_t zoneLength_ = 0;
};

class ClusterAllocator : public FsObject {
public:
    explicit ClusterAllocator(MemoryOps* memory = nullptr) noexcept : memory_(memory) {}
    ~ClusterAllocator() override;

    void Init(MemoryOps* memory) noexcept;

    // Opens over a bitmap of bits clusters. With clusterBytes above 0 (a power of two of at least 512)
    // the windowed form is taken when one window of windowBytes (rounded up to whole clusters of the
    // bitmap file, a power of two of them) and the counters cost less than the whole bitmap; it reads
    // every window once to count it. Otherwise the whole bitmap is loaded, with dirty regions of
    // clusterBytes. A zone set before survives. VEXL_ERR_NO_MEMORY, VEXL_ERR_INVALID_PARAMETER or the
    // callback's status on failure (the allocator is then closed).
    VexlStatus Open(std::uint32_t bits, BitmapIoCallback callback, void* context, bool setSpare,
                    std::uint32_t clusterBytes, std::uint32_t windowBytes) noexcept;
    // Frees window and counters or the bitmap; the zone is kept.
    void Release() noexcept;

    bool IsOpen() const noexcept { return whole_ != nullptr || opened_; }
    bool IsWindowed() const noexcept { return opened_; }
    bool IsDirty() const noexcept;
    std::uint32_t FreeCount() const noexcept;
    std::uint32_t BitCount() const noexcept { return bitCount_; }

    // A window that cannot be read makes the queries below answer false (0 for lengths); LastStatus
    // tells why.
    bool IsRangeFree(Vexl::Lcn first, std::uint32_t count) noexcept;
    bool IsRangeUsed(Vexl::Lcn first, std::uint32_t count) noexcept;
    std::uint32_t ClearRunLength(Vexl::Lcn start, std::uint32_t maximum) noexcept;
    // As Bitmap::FindClearRun: the lowest run from start on, else the lowest that begins before it.
    bool FindClearRun(Vexl::Lcn start, std::uint32_t length, Vexl::Lcn* found, const Vexl::Lcn* limit) noexcept;
    // The longest clear run below the limit (the first of equal ones) and its start; 0 when none. When
    // a window cannot be read, the longest run found before it.
    std::uint32_t LargestClearRun(Vexl::Lcn* start, const Vexl::Lcn* limit) noexcept;
    bool MarkFree(Vexl::Lcn first, std::uint32_t count) noexcept;
    bool MarkUsed(Vexl::Lcn first, std::uint32_t count) noexcept;
    // Writes what changed through the callback (the windowed form uses the one it was opened with).
    VexlStatus Flush(BitmapIoCallback callback, void* context) noexcept;
    // Bitmap bytes as on disk after a flush (the zone shown free).
    VexlStatus ReadBytes(void* destination, std::uint32_t byteOffset, std::uint32_t length) noexcept;
    // Whole form: Bitmap::ResizeTracked. Windowed: flush, release and open again over the new count.
    VexlStatus Resize(std::uint32_t bits, bool setSpare, bool recount) noexcept;

    Vexl::Lcn ZoneStart() const noexcept { return Vexl::Lcn(zoneFirst_); }
    std::uint32_t ZoneLength() const noexcept { return zoneLength_; }
    VexlStatus SetZone(Vexl::Lcn first, std::uint32_t length) noexcept;
    VexlStatus ReleaseZoneHead(std::uint32_t n) noexcept { return ReleaseZonePart(n, true); }
    VexlStatus ReleaseZoneTail(std::uint32_t n) noexcept { return ReleaseZonePart(n, false); }
    std::uint32_t MemoryUsage(bool withObject) const noexcept;

    // The status of the last window transfer that failed inside a query (success when none).
    VexlStatus LastStatus() const noexcept { return lastStatus_; }
    // The whole bitmap in the whole form (null when windowed or closed).
    const Bitmap* Whole() const noexcept { return whole_; }

private:
    VexlStatus ReleaseZonePart(std::uint32_t n, bool head) noexcept;
    std::uint32_t WindowBits(std::uint32_t w) const noexcept { return w + 1 == windowCount_ ? lastWindowBits_ : windowBits_; }
    std::uint32_t Counter(std::uint32_t w) const noexcept;
    void AddCounter(std::uint32_t w, std::int64_t delta) noexcept;
    VexlStatus LoadWindow(std::uint32_t w) noexcept;
    VexlStatus FlushWindow() noexcept;
    // Sets (used) or clears the zone's bits inside the current window's buffer.
    void ZoneInWindow(bool used) noexcept;
    // Counters and the current window's bits follow a zone range turning used (or free).
    void ZoneRangeChange(std::uint32_t first, std::uint32_t count, bool used) noexcept;
    template <class F>
    bool ForEachPiece(std::uint32_t first, std::uint32_t count, F&& f) noexcept;
    bool ScanRun(std::uint32_t from, std::uint32_t beginEnd, std::uint32_t end, std::uint32_t n,
                 std::uint32_t* found) noexcept;
    std::uint32_t EndOf(const Vexl::Lcn* limit) const noexcept;

    MemoryOps* memory_;
    Bitmap* whole_ = nullptr;
    std::uint32_t bitCount_ = 0;
    std::uint32_t freeCount_ = 0;
    std::uint32_t clusterBytes_ = 0;
    std::uint32_t clusterShift_ = 0;
    std::uint32_t requestedWindowBytes_ = 0;
    std::uint32_t windowClusters_ = 0;
    std::uint32_t windowBytes_ = 0;
    std::uint32_t windowBits_ = 0;
    std::uint32_t lastWindowBits_ = 0;
    std::uint32_t windowShift_ = 0;
    std::uint8_t* window_ = nullptr;
    std::uint32_t windowCount_ = 0;
    std::uint16_t* counters16_ = nullptr;
    std::uint32_t* counters32_ = nullptr;
    std::uint32_t current_ = 0xFFFFFFFFu;
    bool windowDirty_ = false;
    bool spare_ = false;
    bool opened_ = false;
    BitmapIoCallback callback_ = nullptr;
    void* context_ = nullptr;
    std::uint32_t zoneFirst_ = 0;
    std::uint32_t zoneLength_ = 0;
    VexlStatus lastStatus_ = VEXL_SUCCESS;
};
