// Loads and stores of fixed-width integers at any byte address (no alignment needed), in the three
// byte orders that records on disk, on disc and on the wire use: little-endian, big-endian, and the
// both-endian form of ISO 9660 (the little-endian copy first, the big-endian copy right after it).
// Records are read and written field by field through these at their byte offsets.
#pragma once

#include <cstdint>

namespace Vexl {

inline std::uint16_t LoadLe16(const void* p) noexcept {
    auto b = static_cast<const std::uint8_t*>(p);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
inline std::uint32_t LoadLe32(const void* p) noexcept {
    auto b = static_cast<const std::uint8_t*>(p);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
inline std::uint64_t LoadLe64(const void* p) noexcept {
    auto b = static_cast<const std::uint8_t*>(p);
    return static_cast<std::uint64_t>(LoadLe32(b)) | (static_cast<std::uint64_t>(LoadLe32(b + 4)) << 32);
}
inline void StoreLe16(void* p, std::uint16_t v) noexcept {
    auto b = static_cast<std::uint8_t*>(p);
    b[0] = static_cast<std::uint8_t>(v);
    b[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void StoreLe32(void* p, std::uint32_t v) noexcept {
    auto b = static_cast<std::uint8_t*>(p);
    b[0] = static_cast<std::uint8_t>(v);
    b[1] = static_cast<std::uint8_t>(v >> 8);
    b[2] = static_cast<std::uint8_t>(v >> 16);
    b[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void StoreLe64(void* p, std::uint64_t v) noexcept {
    auto b = static_cast<std::uint8_t*>(p);
    StoreLe32(b, static_cast<std::uint32_t>(v));
    StoreLe32(b + 4, static_cast<std::uint32_t>(v >> 32));
}

inline std::uint16_t LoadBe16(const void* p) noexcept {
    auto b = static_cast<const std::uint8_t*>(p);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
inline std::uint32_t LoadBe32(const void* p) noexcept {
    auto b = static_cast<const std::uint8_t*>(p);
    return (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
           (static_cast<std::uint32_t>(b[2]) << 8) | static_cast<std::uint32_t>(b[3]);
}
inline std::uint64_t LoadBe64(const void* p) noexcept {
    auto b = static_cast<const std::uint8_t*>(p);
    return (static_cast<std::uint64_t>(LoadBe32(b)) << 32) | static_cast<std::uint64_t>(LoadBe32(b + 4));
}
inline void StoreBe16(void* p, std::uint16_t v) noexcept {
    auto b = static_cast<std::uint8_t*>(p);
    b[0] = static_cast<std::uint8_t>(v >> 8);
    b[1] = static_cast<std::uint8_t>(v);
}
inline void StoreBe32(void* p, std::uint32_t v) noexcept {
    auto b = static_cast<std::uint8_t*>(p);
    b[0] = static_cast<std::uint8_t>(v >> 24);
    b[1] = static_cast<std::uint8_t>(v >> 16);
    b[2] = static_cast<std::uint8_t>(v >> 8);
    b[3] = static_cast<std::uint8_t>(v);
}
inline void StoreBe64(void* p, std::uint64_t v) noexcept {
    auto b = static_cast<std::uint8_t*>(p);
    StoreBe32(b, static_cast<std::uint32_t>(v >> 32));
    StoreBe32(b + 4, static_cast<std::uint32_t>(v));
}

// Both-endian fields take twice their width: 4 bytes for a 16-bit value, 8 for a 32-bit one. A load
// answers false when the two copies disagree (the little-endian one still goes to *v), which on
// outside bytes is a sign of damage or of bytes that are not such a record at all.
inline void StoreBoth16(void* p, std::uint16_t v) noexcept {
    auto b = static_cast<std::uint8_t*>(p);
    StoreLe16(b, v);
    StoreBe16(b + 2, v);
}
inline void StoreBoth32(void* p, std::uint32_t v) noexcept {
    auto b = static_cast<std::uint8_t*>(p);
    StoreLe32(b, v);
    StoreBe32(b + 4, v);
}
inline bool LoadBoth16(const void* p, std::uint16_t* v) noexcept {
    auto b = static_cast<const std::uint8_t*>(p);
    *v = LoadLe16(b);
    return *v == LoadBe16(b + 2);
}
inline bool LoadBoth32(const void* p, std::uint32_t* v) noexcept {
    auto b = static_cast<const std::uint8_t*>(p);
    *v = LoadLe32(b);
    return *v == LoadBe32(b + 4);
}

}  // namespace Vexl
