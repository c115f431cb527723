/*
 * Checks the bit-range functions and their lookup tables against fixed answers and against slow
 * references that look at one bit at a time. Bit n lives in byte n / 8 with weight 1 << (n % 8),
 * and both sides have to agree on that. RandomRuns makes the bitmaps. The range queries are
 * compared with a counting loop inside their test, the searches with NaiveFind and NaiveRun. The
 * generators have fixed seeds, so a failing round comes back when the same build runs again.
 */
#include "vexl/driver/BitRange.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// The shift binds tighter than the mask, so the byte is shifted first and then cut to one bit: n =
// 10 reads byte 1, shifts it right by 2 and keeps bit 0.
bool Bit(const std::vector<std::uint8_t>& b, std::uint64_t n) { return b[n / 8] >> (n % 8) & 1; }

// Bit-by-bit reference of the lowest run that begins in [from, beginEnd) and ends within total.
std::uint32_t NaiveRun(const std::vector<std::uint8_t>& b, std::uint32_t total, std::uint32_t from,
                       std::uint64_t beginEnd, std::uint32_t n) {
    // The 64-bit s keeps s + n from wrapping. beginEnd limits only where a run starts: with
    // beginEnd 8, total 16 and n 4, a clear run over bits 6 to 9 is still an answer.
    for (std::uint64_t s = from; s < beginEnd && s + n <= total; ++s) {
        bool ok = true;
        for (std::uint64_t i = s; i < s + n && ok; ++i) ok = !Bit(b, i);
        if (ok) return static_cast<std::uint32_t>(s);
    }
    return VEXL_NO_BIT;
}

// Searches from start to the end first, then from 0 for runs that begin before start. A run found
// by the second pass may reach past start, because only its first bit is limited.
std::uint32_t NaiveFind(const std::vector<std::uint8_t>& b, std::uint32_t total, std::uint32_t start,
                        std::uint32_t n) {
    // Without this check a zero n would be answered with the start itself, since the inner loop of
    // NaiveRun would have no bit to reject.
    if (n == 0 || total == 0) return VEXL_NO_BIT;
    // A start past the end restarts at 0, which also leaves the second pass with nothing to look
    // at.
    if (start >= total) start = 0;
    std::uint32_t r = NaiveRun(b, total, start, total, n);
    if (r == VEXL_NO_BIT) r = NaiveRun(b, total, 0, start, n);
    return r;
}

// Random bitmap with long runs of both kinds, so runs cross bytes and 64-bit words.
std::vector<std::uint8_t> RandomRuns(std::mt19937& rng, std::size_t bytes) {
    std::vector<std::uint8_t> b(bytes, 0);
    std::uint64_t pos = 0;
    bool set = rng() & 1;
    while (pos < bytes * 8) {
        // About one run in four may be up to 150 bits long, enough to cover whole 64-bit words;
        // the others stay within 12 bits, so many begin and end inside a byte.
        std::uint64_t len = 1 + rng() % (rng() % 4 == 0 ? 150 : 12);
        // The second bound cuts the last run off at the end of the bitmap.
        for (std::uint64_t i = pos; i < pos + len && i < bytes * 8; ++i)
            if (set) b[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        pos += len;
        set = !set;
    }
    return b;
}

TEST(BitRange, TablesFollowTheirRules) {
    // lowMask[n] has the n lowest bits set and highMask[n] is its complement, so both need nine
    // entries: a count of 8 is valid and gives 0xFF and 0x00.
    EXPECT_EQ(kBitTables.lowMask[0], 0x00);
    EXPECT_EQ(kBitTables.lowMask[3], 0x07);
    EXPECT_EQ(kBitTables.lowMask[8], 0xFF);
    EXPECT_EQ(kBitTables.highMask[0], 0xFF);
    EXPECT_EQ(kBitTables.highMask[3], 0xF8);
    EXPECT_EQ(kBitTables.highMask[8], 0x00);
    // Bytes without a stopping bit answer 8. Otherwise the count ends at the first other bit: 0x17
    // is 00010111, which has three ones at the low end.
    EXPECT_EQ(kBitTables.trailingOnes[0xFF], 8);
    EXPECT_EQ(kBitTables.trailingOnes[0x17], 3);
    EXPECT_EQ(kBitTables.trailingZeros[0x00], 8);
    EXPECT_EQ(kBitTables.trailingZeros[0x28], 3);
    EXPECT_EQ(kBitTables.leadingZeros[0x00], 8);
    EXPECT_EQ(kBitTables.leadingZeros[0x10], 3);
    EXPECT_EQ(kBitTables.longestZeroRun[0x81], 6);
    // 0x24 is 00100100, whose zeros fall into three separate pairs, so the longest run is 2 and
    // not the total of 6.
    EXPECT_EQ(kBitTables.longestZeroRun[0x24], 2);
    EXPECT_EQ(kBitTables.population[0xB5], 5);
    EXPECT_EQ(kBitTables.reversed[0x01], 0x80);
    EXPECT_EQ(kBitTables.reversed[0xB4], 0x2D);
}

TEST(BitRange, SetAndClearTouchOnlyTheRange) {
    struct Case {
        std::uint32_t first, count;
    };
    // The ranges cover an empty one, single bits at both ends of a byte, whole words, and starts
    // and ends on either side of byte and word borders. The furthest ends at bit 256, which leaves
    // 64 bits of the array to show a write past the end.
    const Case cases[] = {{6, 3}, {0, 0}, {0, 1}, {7, 1}, {3, 2}, {0, 64}, {1, 63}, {5, 130}, {63, 2},
                          {8, 8}, {9, 200}, {100, 27}, {0, 255}, {1, 255}};
    for (const Case& c : cases) {
        for (bool set : {true, false}) {
            // The background is the opposite of what is written, so a missed bit and a bit changed
            // by mistake both show.
            std::vector<std::uint8_t> b(40, set ? 0x00 : 0xFF);
            if (set) BitsSet(b.data(), c.first, c.count);
            else BitsClear(b.data(), c.first, c.count);
            for (std::uint32_t i = 0; i < 320; ++i) {
                const bool inside = i >= c.first && i < c.first + c.count;
                // When setting, the inside bits must be 1 and the rest 0; when clearing, it is the
                // other way round. Comparing inside with set covers both.
                ASSERT_EQ(Bit(b, i), inside == set) << "bit " << i << " first " << c.first << " count " << c.count;
            }
        }
    }
    // Three bits from bit 6: bits 6 and 7 of byte 0 and bit 0 of byte 1.
    std::uint8_t two[2] = {0, 0};
    BitsSet(two, 6, 3);
    EXPECT_EQ(two[0], 0xC0);
    EXPECT_EQ(two[1], 0x01);
}

TEST(BitRange, RangeQueriesMatchBitByBit) {
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        auto b = RandomRuns(rng, 1 + rng() % 70);
        const std::uint32_t bits = static_cast<std::uint32_t>(b.size() * 8);
        for (int q = 0; q < 60; ++q) {
            const std::uint32_t first = rng() % bits;
            // The + 1 lets the range reach the last bit, and a count of 0 is drawn too. An empty
            // range counts as all set and all clear at once, because 0 equals both count and 0.
            const std::uint32_t count = rng() % (bits - first + 1);
            std::uint32_t set = 0, setRun = 0, clearRun = 0;
            bool inSet = true, inClear = true;
            for (std::uint32_t i = first; i < first + count; ++i) {
                const bool v = Bit(b, i);
                set += v;
                // Once a bit breaks the run the flag stays false, so later set bits add to the
                // total but not to the leading run.
                if (inSet && v) ++setRun;
                else inSet = false;
                if (inClear && !v) ++clearRun;
                else inClear = false;
            }
            ASSERT_EQ(BitsCountSet(b.data(), first, count), set);
            ASSERT_EQ(BitsSetRunLength(b.data(), first, count), setRun);
            ASSERT_EQ(BitsClearRunLength(b.data(), first, count), clearRun);
            ASSERT_EQ(BitsFreeRunLength(b.data(), first, count), clearRun);
            ASSERT_EQ(BitsAllSet(b.data(), first, count), set == count);
            ASSERT_EQ(BitsAllClear(b.data(), first, count), set == 0);
        }
    }
}

TEST(BitRange, RunLengthOfAWholeSetRangeIsTheCount) {
    std::vector<std::uint8_t> b(16, 0xFF);
    // Starting at bit 3 makes both ends of the range fall inside a byte. Bits 103 to 127 are set
    // as well, so the answer must stop at the count and not at the next clear bit.
    EXPECT_EQ(BitsSetRunLength(b.data(), 3, 100), 100u);
    EXPECT_EQ(BitsClearRunLength(b.data(), 3, 100), 0u);
    EXPECT_TRUE(BitsAllSet(b.data(), 0, 128));
    EXPECT_TRUE(BitsAllClear(b.data(), 5, 0));
}

TEST(BitRange, FindClearRunMatchesReference) {
    std::mt19937 rng(11);
    for (int round = 0; round < 60; ++round) {
        auto b = RandomRuns(rng, 1 + rng() % 50);
        // Totals that end inside the last byte leave spare bits that must never be answered.
        const std::uint32_t total = static_cast<std::uint32_t>(b.size() * 8 - rng() % 8);
        for (int q = 0; q < 40; ++q) {
            // Starts up to 3 past the total are drawn, so the restart at 0 is tested as well.
            const std::uint32_t start = rng() % (total + 4);
            std::uint32_t n = 1 + rng() % 40;
            if (q % 4 == 0) n = 1 + rng() % 9;
            const auto before = b;
            ASSERT_EQ(BitsFindClearRun(b.data(), total, start, n), NaiveFind(b, total, start, n))
                << "total " << total << " start " << start << " n " << n;
            ASSERT_EQ(b, before);  // the array is left as it was
            // The limit is counted in bytes while start and n are in bits, hence the factor 8
            // below. Unlike the search above, this one does not wrap round: a start at or past the
            // total finds nothing.
            const std::uint32_t limit = rng() % (static_cast<std::uint32_t>(b.size()) + 1);
            ASSERT_EQ(BitsFindClearRunFrom(b.data(), total, start, limit, n),
                      start >= total ? VEXL_NO_BIT : NaiveRun(b, total, start, std::uint64_t{limit} * 8, n));
        }
    }
}

TEST(BitRange, FindClearRunEdges) {
    // Only clear bit lies before the start (same byte and earlier byte): the second pass finds it.
    std::vector<std::uint8_t> b(4, 0xFF);
    // Byte 0 becomes 0xF7, with bit 3 as the only clear bit of the array.
    b[0] = static_cast<std::uint8_t>(~(1u << 3));
    EXPECT_EQ(BitsFindClearRun(b.data(), 32, 5, 1), 3u);
    EXPECT_EQ(BitsFindClearRun(b.data(), 32, 20, 1), 3u);
    // A run reaching into the start from before it.
    b.assign(4, 0xFF);
    // Bits 10 to 21 are clear. From 16 only six are left, too few for 8, so the second pass
    // answers 10 and the run crosses the start.
    BitsClear(b.data(), 10, 12);
    EXPECT_EQ(BitsFindClearRun(b.data(), 32, 16, 8), 10u);
    // A run that would end in the spare bits is never answered.
    b.assign(2, 0xFF);
    BitsClear(b.data(), 8, 8);
    // Bits 8 to 15 are clear but the total is 12: four bits end exactly there, and five would need
    // bit 12.
    EXPECT_EQ(BitsFindClearRun(b.data(), 12, 0, 4), 8u);
    EXPECT_EQ(BitsFindClearRun(b.data(), 12, 0, 5), VEXL_NO_BIT);
    // Zero length, empty bitmap, start beyond the total.
    EXPECT_EQ(BitsFindClearRun(b.data(), 12, 0, 0), VEXL_NO_BIT);
    EXPECT_EQ(BitsFindClearRun(b.data(), 0, 0, 1), VEXL_NO_BIT);
    EXPECT_EQ(BitsFindClearRun(b.data(), 12, 500, 4), 8u);
}

TEST(BitRange, ReverseBytes) {
    std::uint8_t b[3] = {0x01, 0xC0, 0x55};
    // Nine bits round up to two bytes. Each byte is mirrored whole and keeps its place, so 0xC0
    // becomes 0x03 although only one of its bits was asked for. The third byte must stay 0x55;
    // mirrored it would be 0xAA.
    EXPECT_EQ(BitsReverseBytes(b, 9), 2u);
    EXPECT_EQ(b[0], 0x80);
    EXPECT_EQ(b[1], 0x03);
    EXPECT_EQ(b[2], 0x55);
    EXPECT_EQ(BitsReverseBytes(b, 0), 0u);
}

}  // namespace
