/*
 * Produces repeatable test bytes from a seed and a stream offset, and checks data against them.
 * Each byte depends only on the seed and its offset, so a stream can be filled or checked in
 * pieces with the same result. FillPattern does the work for the string, vector and mismatch
 * functions, while PatternByte computes one byte by the same rule.
 */
#include "vexlkit/Pattern.h"

#include <cstring>

namespace vexlkit {

namespace {

// splitmix64: every 8-byte word of a stream is a well-mixed function of the seed and the word's index.
std::uint64_t Word(std::uint64_t seed, std::uint64_t index) noexcept {
    std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + index + 0x632BE59BD9B4E019ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

std::uint8_t PatternByte(std::uint64_t seed, std::uint64_t offset) noexcept {
    // Bytes leave the word lowest first: offset 10 is word 1 shifted right by 16.
    return static_cast<std::uint8_t>(Word(seed, offset >> 3) >> ((offset & 7) * 8));
}

void FillPattern(void* dst, std::size_t n, std::uint64_t seed, std::uint64_t offset) noexcept {
    auto* out = static_cast<std::uint8_t*>(dst);
    std::size_t i = 0;
    while (i < n) {
        const std::uint64_t at = offset + i;
        const std::uint64_t w = Word(seed, at >> 3);
        // Only the first word can start partway in; offset 5 gives k = 5, 6, 7.
        for (unsigned k = static_cast<unsigned>(at & 7); k < 8 && i < n; ++k, ++i) {
            out[i] = static_cast<std::uint8_t>(w >> (k * 8));
        }
    }
}

std::string Pattern(std::size_t length, std::uint64_t seed, std::uint64_t offset) {
    std::string s(length, '\0');
    FillPattern(s.data(), length, seed, offset);
    return s;
}

std::vector<std::uint8_t> PatternBytes(std::size_t length, std::uint64_t seed, std::uint64_t offset) {
    std::vector<std::uint8_t> v(length);
    FillPattern(v.data(), length, seed, offset);
    return v;
}

std::string PatternText(std::size_t length, std::uint64_t seed, std::uint64_t offset) {
    std::string s = Pattern(length, seed, offset);
    // Maps each byte to one of 23 letters, 'a' to 'w'.
    for (auto& c : s) c = static_cast<char>('a' + static_cast<std::uint8_t>(c) % 23);
    return s;
}

std::size_t PatternMismatch(const void* data, std::size_t n, std::uint64_t seed, std::uint64_t offset) noexcept {
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::uint8_t chunk[4096];
    for (std::size_t done = 0; done < n;) {
        const std::size_t k = n - done < sizeof chunk ? n - done : sizeof chunk;
        FillPattern(chunk, k, seed, offset + done);
        if (std::memcmp(chunk, in + done, k) != 0) {
            for (std::size_t i = 0; i < k; ++i) {
                // memcmp only tells that the chunk differs. The result counts from data, not from
                // the stream's start.
                if (chunk[i] != in[done + i]) return done + i;
            }
        }
        done += k;
    }
    return kPatternMatches;
}

}  // namespace vexlkit
