// Bit-range primitives over allocation bitmaps.
//
// A bitmap is a plain byte array: bit n is bit (n mod 8) of byte n / 8, bit 0 being the least
// significant bit of its byte. A set bit means used, a clear bit free. Positions and counts are
// unsigned 32-bit numbers of bits. The functions never allocate; they work a 64-bit word at a time
// and touch only the bytes that hold the range they are given.
#pragma once

#include <cstdint>

// Answered by the run searches when no run was found.
inline constexpr std::uint32_t VEXL_NO_BIT = 0xFFFFFFFFu;

// The byte tables the bitmap code shares (each follows from its rule).
struct BitTables {
    std::uint8_t lowMask[9];          // (1 << k) - 1
    std::uint8_t highMask[9];         // (0xFF << k) & 0xFF
    std::uint8_t trailingOnes[256];   // set bits from bit 0 up
    std::uint8_t trailingZeros[256];  // clear bits from bit 0 up (8 for 0)
    std::uint8_t longestZeroRun[256]; // longest stretch of clear bits anywhere in the byte
    std::uint8_t leadingZeros[256];   // clear bits from bit 7 down (8 for 0)
    std::uint8_t population[256];     // set bits
    std::uint8_t reversed[256];       // bit order reversed
};
extern const BitTables kBitTables;

void BitsSet(std::uint8_t* bits, std::uint32_t first, std::uint32_t count) noexcept;
void BitsClear(std::uint8_t* bits, std::uint32_t first, std::uint32_t count) noexcept;

// True when every bit of the range is clear (set). An empty range answers true.
bool BitsAllClear(const std::uint8_t* bits, std::uint32_t first, std::uint32_t count) noexcept;
bool BitsAllSet(const std::uint8_t* bits, std::uint32_t first, std::uint32_t count) noexcept;

// Length of the run of set (clear) bits that begins at first, at most count.
std::uint32_t BitsSetRunLength(const std::uint8_t* bits, std::uint32_t first, std::uint32_t count) noexcept;
std::uint32_t BitsClearRunLength(const std::uint8_t* bits, std::uint32_t first, std::uint32_t count) noexcept;
// Same result as BitsClearRunLength; the name the bitmap objects use.
std::uint32_t BitsFreeRunLength(const std::uint8_t* bits, std::uint32_t first, std::uint32_t count) noexcept;

std::uint32_t BitsCountSet(const std::uint8_t* bits, std::uint32_t first, std::uint32_t count) noexcept;

// First bit of the lowest run of runLength clear bits that begins at or after start and ends within
// totalBits; when there is none and start is above 0, the lowest such run that begins before start
// (it may reach into or past start). VEXL_NO_BIT when none. Bits at or beyond totalBits count as
// used, so a run never reaches into the spare bits of the last byte. A start at or beyond totalBits
// searches from 0. A runLength of 0 finds nothing.
std::uint32_t BitsFindClearRun(const std::uint8_t* bits, std::uint32_t totalBits, std::uint32_t start,
                               std::uint32_t runLength) noexcept;

// The one-pass search: the lowest run of runLength clear bits that begins at or after start, ends
// within totalBits and begins below byte byteLimit (bit 8 x byteLimit). VEXL_NO_BIT when none.
std::uint32_t BitsFindClearRunFrom(const std::uint8_t* bits, std::uint32_t totalBits, std::uint32_t start,
                                   std::uint32_t byteLimit, std::uint32_t runLength) noexcept;

// Reverses the bit order inside each of the (bitCount + 7) / 8 bytes (bitmaps stored most
// significant bit first); answers the number of bytes.
std::uint32_t BitsReverseBytes(std::uint8_t* bits, std::uint32_t bitCount) noexcept;
