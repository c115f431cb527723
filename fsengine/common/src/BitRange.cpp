/*
 * Sets, clears, tests, counts and searches ranges of bits in byte-array bitmaps where bit n is bit
 * n & 7 of byte n >> 3. Queries walk the range through ForEachPiece in words of up to 64 bits,
 * mostly by way of FindBit, whose answer "end" means nothing was found; the run searches are built
 * on FindBit. Changes go through FillRange, which masks the edge bytes and fills the whole bytes
 * between. The only shared state is the constant table kBitTables. Range ends are computed in 64
 * bits, as first + count can pass 32; apart from the clear-run searches, which take a total,
 * callers must keep ranges inside the bitmap.
 */
#include "vexl/driver/BitRange.h"

#include <bit>
#include <cstring>

// With the lowest byte first, bit n of a loaded word is bit n of the bitmap counted from the
// loaded byte, which the shifts and countr_zero below depend on.
static_assert(std::endian::native == std::endian::little, "word loads assume a little-endian host");

namespace {

// Evaluated at compile time. For b = 0x13 (bits 0, 1 and 4) the entries are trailingOnes 2,
// trailingZeros 0, leadingZeros 3, longestZeroRun 3 (bits 5 to 7), population 3 and reversed 0xC8.
constexpr BitTables MakeBitTables() {
    BitTables t{};
    // Nine entries each, since k counts bits: lowMask[8] is 0xFF and highMask[8] is 0.
    for (int k = 0; k <= 8; ++k) {
        t.lowMask[k] = static_cast<std::uint8_t>((1u << k) - 1);
        t.highMask[k] = static_cast<std::uint8_t>((0xFFu << k) & 0xFFu);
    }
    for (int b = 0; b < 256; ++b) {
        int ones = 0;
        while (ones < 8 && (b >> ones & 1)) ++ones;
        int zeros = 0;
        while (zeros < 8 && !(b >> zeros & 1)) ++zeros;
        int lead = 0;
        while (lead < 8 && !(b >> (7 - lead) & 1)) ++lead;
        int longest = 0;
        int cur = 0;
        int pop = 0;
        int rev = 0;
        for (int i = 0; i < 8; ++i) {
            if (b >> i & 1) {
                cur = 0;
                ++pop;
                rev |= 1 << (7 - i);
            } else if (++cur > longest) {
                longest = cur;
            }
        }
        t.trailingOnes[b] = static_cast<std::uint8_t>(ones);
        t.trailingZeros[b] = static_cast<std::uint8_t>(zeros);
        t.leadingZeros[b] = static_cast<std::uint8_t>(lead);
        t.longestZeroRun[b] = static_cast<std::uint8_t>(longest);
        t.population[b] = static_cast<std::uint8_t>(pop);
        t.reversed[b] = static_cast<std::uint8_t>(rev);
    }
    return t;
}

// Loads n (1..8) bytes as the low bits of a word.
inline std::uint64_t LoadBytes(const std::uint8_t* p, std::uint64_t n) noexcept {
    std::uint64_t w = 0;
    if (n >= 8) {
        std::memcpy(&w, p, 8);
        return w;
    }
    // The bytes not copied stay zero from the initialisation, so nothing past the n bytes is read
    // or seen.
    std::memcpy(&w, p, static_cast<std::size_t>(n));
    return w;
}

// Calls f(word, bitCount) for consecutive pieces of [pos, end): the word holds the piece's bits from
// bit 0, bits above bitCount are zero. Pieces are up to 64 bits; only bytes of the range are read.
template <class F>
inline void ForEachPiece(const std::uint8_t* bits, std::uint64_t pos, std::uint64_t end, F&& f) noexcept {
    const std::uint64_t endByte = (end + 7) >> 3;
    while (pos < end) {
        const std::uint64_t byte = pos >> 3;
        const unsigned off = static_cast<unsigned>(pos & 7);
        const std::uint64_t avail = endByte - byte;
        const std::uint64_t nb = avail >= 8 ? 8 : avail;
        std::uint64_t w = LoadBytes(bits + byte, nb) >> off;
        // An unaligned start costs the first piece its low bits, and later pieces start on a byte.
        // For pos 5 and end 70 the pieces are 59 bits (5 to 63) and 6 bits (64 to 69).
        std::uint64_t span = nb * 8 - off;
        if (span > end - pos) span = end - pos;
        // A full word needs no mask, and shifting by 64 would be undefined.
        if (span < 64) w &= (std::uint64_t{1} << span) - 1;
        // The callback ends the walk early by returning false.
        if (!f(w, static_cast<unsigned>(span))) return;
        pos += span;
    }
}

// First bit in [pos, end) that is set (wantSet) or clear, or end.
inline std::uint64_t FindBit(const std::uint8_t* bits, std::uint64_t pos, std::uint64_t end, bool wantSet) noexcept {
    std::uint64_t found = end;
    std::uint64_t at = pos;
    ForEachPiece(bits, pos, end, [&](std::uint64_t w, unsigned span) {
        if (!wantSet) {
            w = ~w;
            // Inverting turned the zero bits above the piece into ones, which would be found as
            // clear bits beyond the range.
            if (span < 64) w &= (std::uint64_t{1} << span) - 1;
        }
        if (w != 0) {
            found = at + static_cast<unsigned>(std::countr_zero(w));
            return false;
        }
        at += span;
        return true;
    });
    return found;
}

inline void FillRange(std::uint8_t* bits, std::uint32_t first, std::uint32_t count, bool set) noexcept {
    if (count == 0) return;
    // Exclusive end. For first 3 and count 10 it is 13: byte 0 gets mask 0xF8, byte 1 gets 0x1F,
    // and no whole byte lies between.
    const std::uint64_t end = std::uint64_t{first} + count;
    std::uint64_t byte = first >> 3;
    const unsigned off = first & 7;
    const std::uint64_t endByte = end >> 3;
    const unsigned endOff = static_cast<unsigned>(end & 7);
    if (byte == endByte) {  // the range lies inside one byte
        const std::uint8_t mask = static_cast<std::uint8_t>(kBitTables.highMask[off] & kBitTables.lowMask[endOff]);
        bits[byte] = set ? (bits[byte] | mask) : (bits[byte] & ~mask);
        return;
    }
    if (off != 0) {
        const std::uint8_t mask = kBitTables.highMask[off];
        bits[byte] = set ? (bits[byte] | mask) : (bits[byte] & ~mask);
        ++byte;
    }
    if (endByte > byte) std::memset(bits + byte, set ? 0xFF : 0x00, static_cast<std::size_t>(endByte - byte));
    // When the range ends on a byte boundary, endByte is already past it and may lie outside the
    // bitmap, so it must not be touched.
    if (endOff != 0) {
        const std::uint8_t mask = kBitTables.lowMask[endOff];
        bits[endByte] = set ? (bits[endByte] | mask) : (bits[endByte] & ~mask);
    }
}

}  // namespace

// constinit guarantees the table is ready before any dynamic initialisation runs.
constinit const BitTables kBitTables = MakeBitTables();

void BitsSet(std::uint8_t* bits, std::uint32_t first, std::uint32_t count) noexcept {
    FillRange(bits, first, count, true);
}

void BitsClear(std::uint8_t* bits, std::uint32_t first, std::uint32_t count) noexcept {
    FillRange(bits, first, count, false);
}

// An empty range counts as all clear, and likewise as all set in BitsAllSet.
bool BitsAllClear(const std::uint8_t* bits, std::uint32_t first, std::uint32_t count) noexcept {
    const std::uint64_t end = std::uint64_t{first} + count;
    return FindBit(bits, first, end, true) == end;
}

bool BitsAllSet(const std::uint8_t* bits, std::uint32_t first, std::uint32_t count) noexcept {
    const std::uint64_t end = std::uint64_t{first} + count;
    return FindBit(bits, first, end, false) == end;
}

// The search stops at the range's end, so the result is at most count and fits 32 bits.
std::uint32_t BitsSetRunLength(const std::uint8_t* bits, std::uint32_t first, std::uint32_t count) noexcept {
    return static_cast<std::uint32_t>(FindBit(bits, first, std::uint64_t{first} + count, false) - first);
}

std::uint32_t BitsClearRunLength(const std::uint8_t* bits, std::uint32_t first, std::uint32_t count) noexcept {
    return static_cast<std::uint32_t>(FindBit(bits, first, std::uint64_t{first} + count, true) - first);
}

std::uint32_t BitsFreeRunLength(const std::uint8_t* bits, std::uint32_t first, std::uint32_t count) noexcept {
    return BitsClearRunLength(bits, first, count);
}

std::uint32_t BitsCountSet(const std::uint8_t* bits, std::uint32_t first, std::uint32_t count) noexcept {
    std::uint32_t n = 0;
    ForEachPiece(bits, first, std::uint64_t{first} + count, [&](std::uint64_t w, unsigned) {
        // Bits above the piece are zero, so the whole word can be counted.
        n += static_cast<std::uint32_t>(std::popcount(w));
        return true;
    });
    return n;
}

// byteLimit bounds where a run may begin, not where it ends. With bits 0 and 3 set in a 16-bit
// map, a search for 4 bits from 0 tries 1, meets bit 3, resumes at 4 and returns 4.
std::uint32_t BitsFindClearRunFrom(const std::uint8_t* bits, std::uint32_t totalBits, std::uint32_t start,
                                   std::uint32_t byteLimit, std::uint32_t runLength) noexcept {
    if (runLength == 0 || start >= totalBits || runLength > totalBits) return VEXL_NO_BIT;
    std::uint64_t beginLimit = std::uint64_t{byteLimit} * 8;
    // A run must end within the total, so it cannot begin after total - runLength.
    const std::uint64_t lastBegin = std::uint64_t{totalBits} - runLength;
    if (beginLimit > lastBegin + 1) beginLimit = lastBegin + 1;
    std::uint64_t pos = start;
    while (pos < beginLimit) {
        const std::uint64_t s = FindBit(bits, pos, beginLimit, false);
        if (s >= beginLimit) break;
        // s is at most lastBegin, so this probe stays within totalBits.
        const std::uint64_t e = FindBit(bits, s, s + runLength, true);
        if (e == s + runLength) return static_cast<std::uint32_t>(s);
        pos = e + 1;  // e is set: no run can begin at or before it
    }
    return VEXL_NO_BIT;
}

std::uint32_t BitsFindClearRun(const std::uint8_t* bits, std::uint32_t totalBits, std::uint32_t start,
                               std::uint32_t runLength) noexcept {
    if (runLength == 0 || totalBits == 0) return VEXL_NO_BIT;
    if (start >= totalBits) start = 0;
    const std::uint32_t arrayBytes = static_cast<std::uint32_t>((std::uint64_t{totalBits} + 7) / 8);
    std::uint32_t found = BitsFindClearRunFrom(bits, totalBits, start, arrayBytes, runLength);
    if (found == VEXL_NO_BIT && start != 0) {
        // Second pass: runs that begin before the start and may reach into it.
        const std::uint32_t limit = static_cast<std::uint32_t>((std::uint64_t{start} + 7) / 8);
        found = BitsFindClearRunFrom(bits, totalBits, 0, limit, runLength);
    }
    return found;
}

// Swaps the bit order inside each byte and leaves the byte order alone, so a second call restores
// the data. The last byte is reversed whole even if bitCount ends inside it: 12 bits change 2
// bytes.
std::uint32_t BitsReverseBytes(std::uint8_t* bits, std::uint32_t bitCount) noexcept {
    const std::uint32_t bytes = static_cast<std::uint32_t>((std::uint64_t{bitCount} + 7) / 8);
    for (std::uint32_t i = 0; i < bytes; ++i) bits[i] = kBitTables.reversed[bits[i]];
    return bytes;
}
