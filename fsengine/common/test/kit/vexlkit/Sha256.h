// vexlkit: SHA-256, to check bytes read through the engine against digests a peer computed (the kernel
// judge's listings).
//   std::string hex = vexlkit::Sha256Hex(data);   // 64 lower-case hex digits
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexlkit {

class Sha256 {
public:
    Sha256() noexcept;
    void Update(const void* data, std::size_t n) noexcept;
    // The digest in lower-case hex; the object is spent afterwards.
    std::string FinishHex();

private:
    void Block(const std::uint8_t* p) noexcept;
    std::uint32_t h_[8];
    std::uint8_t buf_[64];
    std::size_t used_ = 0;
    std::uint64_t bytes_ = 0;
};

std::string Sha256Hex(const std::string& data);

}  // namespace vexlkit
