// vexlkit: deterministic test data. Byte i of stream `seed` depends only on (seed, i), so any range of a
// file can be regenerated and checked on its own, and a block that lands at the wrong offset or in the
// wrong file (another seed) does not match:
//   std::string data = vexlkit::Pattern(300000, 7);              // bytes 0..299999 of stream 7
//   std::string tail = vexlkit::Pattern(4096, 7, 295904);         // the same stream's last 4096 bytes
//   EXPECT_EQ(vexlkit::PatternMismatch(read.data(), read.size(), 7), vexlkit::kPatternMatches);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexlkit {

std::uint8_t PatternByte(std::uint64_t seed, std::uint64_t offset) noexcept;
// Fills n bytes with the stream's bytes from offset on.
void FillPattern(void* dst, std::size_t n, std::uint64_t seed, std::uint64_t offset = 0) noexcept;
std::string Pattern(std::size_t length, std::uint64_t seed, std::uint64_t offset = 0);
std::vector<std::uint8_t> PatternBytes(std::size_t length, std::uint64_t seed, std::uint64_t offset = 0);

// The same stream as lowercase letters ('a' + byte % 23): data that deflates to a little over half.
std::string PatternText(std::size_t length, std::uint64_t seed, std::uint64_t offset = 0);

inline constexpr std::size_t kPatternMatches = static_cast<std::size_t>(-1);
// The index of the first of n bytes that differs from the stream at offset, kPatternMatches when none.
std::size_t PatternMismatch(const void* data, std::size_t n, std::uint64_t seed, std::uint64_t offset = 0) noexcept;

}  // namespace vexlkit
