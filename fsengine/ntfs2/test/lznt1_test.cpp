/*
 * Checks an LZNT1 coder from two sides: generated buffers must survive compression and
 * decompression, and small fixed inputs must give exact bytes, lengths and return codes. A buffer
 * from Pattern and scratch memory from Workspace go into Compress, and the length it reports
 * bounds what Decompress reads. The workspace is sized for one engine, so WorkspaceSize and
 * Compress must be given the same one. The fixed-byte tests pin the chunk format itself, which a
 * round trip cannot do, since a coder and decoder sharing a mistake would still agree.
 */
#include "Lznt1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using Vexl::Lznt1;

namespace {

std::vector<std::uint8_t> Workspace(std::uint32_t engine) {
    std::uint32_t size = 0;
    EXPECT_EQ(Lznt1::WorkspaceSize(engine, &size), 0);
    return std::vector<std::uint8_t>(size);
}

std::vector<std::uint8_t> Pattern(const std::string& kind, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // The fixed seed gives the same bytes for the same kind and size on each run, so a failing
    // case can be repeated.
    std::mt19937 rng(42);
    if (kind == "random") {
        for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    } else if (kind == "text") {
        static const char* words[] = {"volume ", "record ", "cluster ", "attribute ", "index ",
                                      "sector ", "the ", "of ", "\n"};
        std::size_t i = 0;
        while (i < n) {
            const char* w = words[rng() % 9];
            for (const char* c = w; *c && i < n; ++c) v[i++] = static_cast<std::uint8_t>(*c);
        }
    } else if (kind == "halfzero") {
        for (std::size_t i = 0; i < n; ++i) v[i] = i < n / 2 ? static_cast<std::uint8_t>(rng()) : 0;
    } else if (kind == "runs") {
        // Runs of 37 equal bytes; the value wraps to 0 after 37 * 256 = 9472 bytes.
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i / 37) & 0xFF);
    }
    // "zero" has no branch of its own: v keeps the zeros it was created with.
    return v;
}

struct Case {
    const char* kind;
    std::size_t size;
};

class Lznt1RoundTrip : public ::testing::TestWithParam<std::tuple<std::uint32_t, Case>> {};

TEST_P(Lznt1RoundTrip, DecompressGivesInputBack) {
    auto [engine, c] = GetParam();
    auto in = Pattern(c.kind, c.size);
    auto ws = Workspace(engine);
    // Room for incompressible data: a stored chunk adds 2 header bytes to 4096, so 65536 bytes
    // need 16 * 4098 = 65568, within the 69668 given here.
    std::vector<std::uint8_t> packed(c.size + c.size / 4096 * 2 + 4100);
    std::uint32_t packedLen = 0;
    int rc = Lznt1::Compress(engine, in.data(), static_cast<std::uint32_t>(in.size()), packed.data(),
                             static_cast<std::uint32_t>(packed.size()), &packedLen, ws.data());
    ASSERT_GE(rc, 0);
    // The answer 1 is reserved for input that is zero throughout; "halfzero" must answer 0
    // although its second half is zeros.
    EXPECT_EQ(rc == 1, std::string(c.kind) == "zero" && c.size > 0);
    std::vector<std::uint8_t> back(c.size + 4096);
    std::uint32_t backLen = 0;
    if (c.size == 0) return;
    ASSERT_EQ(Lznt1::Decompress(back.data(), static_cast<std::uint32_t>(c.size), packed.data(), packedLen,
                                &backLen),
              0);
    ASSERT_EQ(backLen, c.size);
    EXPECT_EQ(0, std::memcmp(back.data(), in.data(), c.size));
    if (std::string(c.kind) == "random") {
        EXPECT_GE(packedLen, c.size);
    }
    // The 1-byte zero buffer is left out: a chunk header and a flag byte alone are already longer
    // than it.
    if ((std::string(c.kind) == "zero" || std::string(c.kind) == "text") && c.size >= 4096) {
        EXPECT_LT(packedLen, c.size / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, Lznt1RoundTrip,
    ::testing::Combine(::testing::Values(Lznt1::kHashed, Lznt1::kExhaustive),
                       ::testing::Values(Case{"zero", 65536}, Case{"random", 65536}, Case{"text", 65536},
                                         Case{"halfzero", 65536}, Case{"runs", 65536},
                                         Case{"text", 5000}, Case{"random", 3900}, Case{"zero", 1})));

TEST(Lznt1, ZeroChunkIsSixBytes) {
    std::vector<std::uint8_t> in(4096, 0), out(8192);
    auto ws = Workspace(Lznt1::kHashed);
    std::uint32_t n = 0;
    ASSERT_EQ(Lznt1::Compress(Lznt1::kHashed, in.data(), 4096, out.data(), 8192, &n, ws.data()), 1);
    ASSERT_EQ(n, 6u);
    // Little-endian header: the low 12 bits are the chunk's 6 bytes less 3, and bit 15 marks it as
    // compressed.
    EXPECT_EQ(out[0] | out[1] << 8, 0xB003);
    // Flag bits are read from the low end: bit 0 clear is the literal zero, bit 1 set is the token
    // that repeats it.
    EXPECT_EQ(out[2], 0x02);
    EXPECT_EQ(out[3], 0x00);
    // length 4095 at displacement 1, 12 length bits at q = 1
    EXPECT_EQ(out[4] | out[5] << 8, 4095 - 3);
}

TEST(Lznt1, IncompressibleChunkIsStored) {
    auto in = Pattern("random", 4096);
    std::vector<std::uint8_t> out(4098);
    auto ws = Workspace(Lznt1::kHashed);
    std::uint32_t n = 0;
    ASSERT_EQ(Lznt1::Compress(Lznt1::kHashed, in.data(), 4096, out.data(), 4098, &n, ws.data()), 0);
    EXPECT_EQ(n, 4098u);
    // 4098 - 3 = 0xFFF in the low 12 bits, with bit 15 clear for a stored chunk.
    EXPECT_EQ(out[0] | out[1] << 8, 0x3FFF);
    EXPECT_EQ(0, std::memcmp(out.data() + 2, in.data(), 4096));
    // One byte less than the stored form needs must be refused with -2.
    EXPECT_EQ(Lznt1::Compress(Lznt1::kHashed, in.data(), 4096, out.data(), 4097, &n, ws.data()), -2);
}

TEST(Lznt1, EightItemsEndWithZeroFlagByte) {
    const std::uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint8_t out[64];
    auto ws = Workspace(Lznt1::kHashed);
    std::uint32_t n = 0;
    ASSERT_EQ(Lznt1::Compress(Lznt1::kHashed, in, 8, out, sizeof out, &n, ws.data()), 0);
    // Header, flag byte, eight literals, and one more flag byte for a next group that has no
    // items.
    ASSERT_EQ(n, 2u + 1 + 8 + 1);
    EXPECT_EQ(out[11], 0);
}

TEST(Lznt1, MatchFindersPickTheirCandidate) {
    // "abcde" twice before position p: both candidates have length 5.
    const char* s = "abcdeXabcdeYabcdeZ";
    std::uint8_t out[64], back[64];
    for (std::uint32_t e : {Lznt1::kHashed, Lznt1::kExhaustive}) {
        auto ws = Workspace(e);
        std::uint32_t n = 0, m = 0;
        ASSERT_GE(Lznt1::Compress(e, reinterpret_cast<const std::uint8_t*>(s), 18, out, sizeof out, &n,
                                  ws.data()),
                  0);
        ASSERT_EQ(Lznt1::Decompress(back, 18, out, n, &m), 0);
        EXPECT_EQ(0, std::memcmp(back, s, 18));
        // the third "abcde" refers to the closest earlier copy: displacement 6 (4 bits at q = 12)
        // items: a b c d e X tok Y tok Z -> the second token is item 8 (after a flag byte)
        std::uint32_t tok = out[3 + 8 + 2 + 1] | out[3 + 8 + 2 + 2] << 8;
        EXPECT_EQ((tok >> 12) + 1, 6u) << "engine " << e;
    }
}

TEST(Lznt1, MalformedInputIsRefused) {
    std::uint8_t out[8192];
    std::uint32_t n = 0;
    // first token at q = 1 with displacement 2
    const std::uint8_t bad[] = {0x03, 0xB0, 0x02, 'a', 0x00, 0x10};
    // The token 0x1000 reaches (0x1000 >> 12) + 1 = 2 bytes back when one byte has been written.
    EXPECT_EQ(Lznt1::Decompress(out, sizeof out, bad, sizeof bad, &n), -3);
    const std::uint8_t shortIn[] = {0x10};
    EXPECT_EQ(Lznt1::Decompress(out, sizeof out, shortIn, 1, &n), -3);
    // The header 0xB010 claims 0x10 + 3 = 19 bytes, but 4 are there.
    const std::uint8_t pastEnd[] = {0x10, 0xB0, 0x00, 'a'};
    EXPECT_EQ(Lznt1::Decompress(out, sizeof out, pastEnd, sizeof pastEnd, &n), -3);
    // A stored chunk of 4098 bytes is announced and 5 are present.
    const std::uint8_t storedShort[] = {0xFF, 0x3F, 1, 2, 3};
    EXPECT_EQ(Lznt1::Decompress(out, sizeof out, storedShort, sizeof storedShort, &n), -3);
}

TEST(Lznt1, ShortChunkIsPaddedBeforeNext) {
    auto ws = Workspace(Lznt1::kHashed);
    std::uint8_t a[100], b[50];
    for (int i = 0; i < 100; ++i) a[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (int i = 0; i < 50; ++i) b[i] = static_cast<std::uint8_t>(i * 3 + 2);
    std::vector<std::uint8_t> stream(512);
    std::uint32_t n1 = 0, n2 = 0;
    ASSERT_GE(Lznt1::Compress(Lznt1::kHashed, a, 100, stream.data(), 256, &n1, ws.data()), 0);
    ASSERT_GE(Lznt1::Compress(Lznt1::kHashed, b, 50, stream.data() + n1, 256, &n2, ws.data()), 0);
    // Filled with 0xEE so that the zeros checked below must have been written by Decompress.
    std::vector<std::uint8_t> out(8192, 0xEE);
    std::uint32_t m = 0;
    ASSERT_EQ(Lznt1::Decompress(out.data(), 8192, stream.data(), n1 + n2, &m), 0);
    // The first chunk counts as a full 4096 because another follows it; the last counts as its
    // real 50 bytes.
    ASSERT_EQ(m, 4096u + 50);
    EXPECT_EQ(0, std::memcmp(out.data(), a, 100));
    for (int i = 100; i < 4096; ++i) ASSERT_EQ(out[i], 0) << i;
    EXPECT_EQ(0, std::memcmp(out.data() + 4096, b, 50));
}

}  // namespace
