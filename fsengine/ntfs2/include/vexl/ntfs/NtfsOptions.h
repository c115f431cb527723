// What a caller hands the NTFS driver: the option bits of a mount and the formatter's options record.
// The driver's objects stay inside its library; these are all another module needs to name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Vexl {

// Mount options (NtfsMountOptions).
inline constexpr std::uint32_t kNtfsKeepShortNames = 0x01;
inline constexpr std::uint32_t kNtfsExactCase = 0x04;
inline constexpr std::uint32_t kNtfsListSystem = 0x08;
inline constexpr std::uint32_t kNtfsExhaustiveLznt1 = 0x10;
inline constexpr std::uint32_t kNtfsAcceptHvln = 0x20;
inline constexpr std::uint32_t kNtfsNoShortNames = 0x40;
inline constexpr std::uint32_t kNtfsKeepDirty = 0x20000000;
inline constexpr std::uint32_t kNtfsDirectUnaligned = 0x80000000;

// The caller's format options (16 bytes; a null record means all defaults). Little-endian fields:
// hidden sectors at 0 (32 bits), sectors per track at 4 and heads at 6 (16 bits), media byte at 8,
// compressed root at 9 (nonzero), boot-code variant at 12 (32 bits).
struct NtfsFormatOptions {
    std::uint32_t hiddenSectors = 0;
    std::uint16_t sectorsPerTrack = 63;
    std::uint16_t heads = 255;
    std::uint8_t media = 0xF8;
    bool compressRoot = false;
    std::uint32_t variant = 5;  // 6: the newer boot code and $UpCase table

    // Reads the 16-byte record (null: defaults).
    static NtfsFormatOptions From(const void* record) noexcept;
};
inline constexpr std::size_t kNtfsFormatOptionsSize = 16;

}  // namespace Vexl
