// Boot code written by the engine's formatters and the flash path: the master boot record program,
// the NTFS boot-sector code with the loaders kept in $Boot, and the FAT16/FAT32 boot code.
// Every table is a fixed-size span over bytes assembled from asm/ at build time.
//
// The volume boot code finds its volume through the BPB's hidden-sector count (the partition's
// first LBA) and, without the BIOS extended read, converts LBAs to CHS with the BPB's heads and
// sectors per track: a formatter must write both for the disk the volume sits on. Every loader
// file is loaded to 2000:0000 (at most up to the top of conventional memory; FAT16 up to 9000:0000)
// and entered there with DL = BIOS drive and the boot sector still at 0:7C00.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace Vexl::bootcode {

namespace detail {
extern const std::uint8_t kMbr[446];
extern const std::uint8_t kNtfsCode5[428];
extern const std::uint8_t kNtfsLoader5[2772];
extern const std::uint8_t kNtfsCode6[428];
extern const std::uint8_t kNtfsLoader6[3624];
extern const std::uint8_t kNtfsTail[59];
extern const std::uint8_t kFat16Code[448];
extern const std::uint8_t kFat32Code[420];
extern const std::uint8_t kFat32Sector12[512];
}  // namespace detail

using Bytes = std::span<const std::uint8_t>;

// Master boot record: bytes 0-445 of sector 0 (440 bytes of code, the disk signature 0x438CA2E6
// at 440-443, two zero bytes). The partition table and the 0x55AA mark are not part of it.
inline constexpr std::span<const std::uint8_t, 446> kMasterBootCode{detail::kMbr};
inline constexpr std::uint32_t kMasterBootDiskSignature = 0x438CA2E6;
// The texts the master boot record shows, byte for byte.
inline constexpr std::string_view kMbrInvalidTable = "Invalid partition table";
inline constexpr std::string_view kMbrLoadError = "Error loading operating system";
inline constexpr std::string_view kMbrMissingOs = "Missing operating system";

// NTFS: boot-sector code at kNtfsBootCodeOffset (its last two bytes are the 0x55AA mark), the loader
// at byte 512 of $Boot, and the 59-byte block that ends $Boot. Variant 5 loads NTLDR, variant 6
// BOOTMGR; both are loaded to 2000:0000 and entered there with DL = BIOS drive.
inline constexpr std::size_t kNtfsBootCodeOffset = 0x54;
inline constexpr std::size_t kNtfsLoaderOffset = 512;
inline constexpr std::span<const std::uint8_t, 428> kNtfsBootCode5{detail::kNtfsCode5};
inline constexpr std::span<const std::uint8_t, 2772> kNtfsLoader5{detail::kNtfsLoader5};
inline constexpr std::span<const std::uint8_t, 428> kNtfsBootCode6{detail::kNtfsCode6};
inline constexpr std::span<const std::uint8_t, 3624> kNtfsLoader6{detail::kNtfsLoader6};
inline constexpr std::span<const std::uint8_t, 59> kNtfsBootTail{detail::kNtfsTail};

// Variant 6 selects the BOOTMGR code; any other value the NTLDR code.
constexpr std::span<const std::uint8_t, 428> NtfsBootCode(std::uint32_t variant) noexcept {
  return variant == 6 ? kNtfsBootCode6 : kNtfsBootCode5;
}
constexpr Bytes NtfsLoader(std::uint32_t variant) noexcept {
  return variant == 6 ? Bytes{kNtfsLoader6} : Bytes{kNtfsLoader5};
}

// FAT: code at offset 62 (FAT16, after "EB 3C 90") or 90 (FAT32, after "EB 58 90"), and the second
// FAT32 boot-code sector written at sector 12 of the volume. Both load BOOTMGR from the root
// directory to 2000:0000.
inline constexpr std::size_t kFat16BootCodeOffset = 62;
inline constexpr std::size_t kFat32BootCodeOffset = 90;
inline constexpr std::uint32_t kFat32BootCodeSector = 12;
inline constexpr std::span<const std::uint8_t, 448> kFat16BootCode{detail::kFat16Code};
inline constexpr std::span<const std::uint8_t, 420> kFat32BootCode{detail::kFat32Code};
inline constexpr std::span<const std::uint8_t, 512> kFat32BootSector12{detail::kFat32Sector12};

// True when text occurs in bytes exactly (for checks on the tables and on sectors written with them).
constexpr bool ContainsText(Bytes bytes, std::string_view text) noexcept {
  if (text.empty()) return true;
  if (bytes.size() < text.size()) return false;
  for (std::size_t i = 0; i + text.size() <= bytes.size(); ++i) {
    std::size_t k = 0;
    while (k < text.size() && bytes[i + k] == static_cast<std::uint8_t>(text[k])) ++k;
    if (k == text.size()) return true;
  }
  return false;
}

}  // namespace Vexl::bootcode
