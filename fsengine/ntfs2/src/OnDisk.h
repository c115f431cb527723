// NTFS on-disk layouts: boot sector, FILE record header, attribute record header, update-sequence
// protection. Offsets are the format's; every field goes through the little-endian helpers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexl/Status.h"
#include "vexl/driver/Types.h"

namespace Vexl {

// --- attribute types ------------------------------------------------------------------------------
enum : std::uint32_t {
    kAttrStandardInfo = 0x10,
    kAttrList = 0x20,
    kAttrFileName = 0x30,
    kAttrObjectId = 0x40,
    kAttrSecurity = 0x50,
    kAttrVolumeName = 0x60,
    kAttrVolumeInfo = 0x70,
    kAttrData = 0x80,
    kAttrIndexRoot = 0x90,
    kAttrIndexAlloc = 0xA0,
    kAttrBitmap = 0xB0,
    kAttrReparse = 0xC0,
    kAttrEnd = 0xFFFFFFFF,
};

enum : std::uint16_t {
    kFlagCompressed = 0x0001,
    kFlagEncrypted = 0x4000,
    kFlagSparse = 0x8000,
    kFlagCompressedOrSparse = 0x8001,
};

constexpr std::uint32_t kSparse = 0xFFFFFFFF;  // LCN of a run without clusters

// --- boot sector ----------------------------------------------------------------------------------
struct BootSector {
    std::uint32_t bytesPerSector;
    std::uint32_t sectorsPerCluster;
    std::uint32_t clusterSize;
    std::uint32_t recordSize;
    std::uint32_t indexBlockSize;
    std::uint64_t totalSectors;
    std::uint64_t mftLcn;
    std::uint64_t mirrLcn;
    std::uint64_t serial;
};

// Checks the boot sector and derives its geometry. Answers VEXL_ERR_UNRECOGNIZED_FS for anything
// that is not a usable NTFS boot sector. `acceptHvln` admits the second OEM id.
VexlStatus ParseBootSector(const std::uint8_t* sector, std::size_t length, bool acceptHvln,
                           BootSector* out) noexcept;

// Size of a FILE record or index block from the signed byte at 0x40/0x44; 0 when refused.
std::uint32_t DecodeBlockSize(std::int8_t n, std::uint32_t clusterSize) noexcept;
// The byte the writer stores for that size.
std::int8_t EncodeBlockSize(std::uint32_t size, std::uint32_t clusterSize) noexcept;
// 32-bit sum of the twenty dwords at 0x00-0x4F.
std::uint32_t BootChecksum(const std::uint8_t* sector) noexcept;

// --- update-sequence protection --------------------------------------------------------------------
enum class FixupResult { kOk, kBadLayout, kMismatch };
// Protects a structure before it is written (sequence number always 1).
FixupResult ApplyFixups(std::uint8_t* buf, std::uint32_t size) noexcept;
// Restores a structure after it was read; stops at the first sector whose last word differs.
FixupResult RemoveFixups(std::uint8_t* buf, std::uint32_t size) noexcept;

// --- FILE record header ----------------------------------------------------------------------------
namespace rec {
constexpr std::uint32_t kMagic = 0x454C4946;  // "FILE"
constexpr std::size_t kUsaOffset = 0x04, kUsaCount = 0x06, kLsn = 0x08, kSequence = 0x10,
                      kLinkCount = 0x12, kFirstAttr = 0x14, kFlags = 0x16, kBytesInUse = 0x18,
                      kBytesAllocated = 0x1C, kBaseRef = 0x20, kNextInstance = 0x28, kUsa = 0x2A;
constexpr std::uint16_t kInUse = 0x0001, kDirectory = 0x0002;
}  // namespace rec

// --- attribute record header -----------------------------------------------------------------------
namespace attr {
constexpr std::size_t kType = 0x00, kLength = 0x04, kNonResident = 0x08, kNameLength = 0x09,
                      kNameOffset = 0x0A, kFlags = 0x0C, kInstance = 0x0E;
// resident
constexpr std::size_t kValueLength = 0x10, kValueOffset = 0x14, kIndexedFlag = 0x16;
// non-resident
constexpr std::size_t kLowestVcn = 0x10, kHighestVcn = 0x18, kPairsOffset = 0x20, kUnitShift = 0x22,
                      kAllocatedSize = 0x28, kDataSize = 0x30, kInitializedSize = 0x38,
                      kCompressedSize = 0x40;
}  // namespace attr

inline std::uint32_t AttrType(const std::uint8_t* a) { return LoadLe32(a + attr::kType); }
inline std::uint32_t AttrLength(const std::uint8_t* a) { return LoadLe32(a + attr::kLength); }
inline bool AttrNonResident(const std::uint8_t* a) { return a[attr::kNonResident] != 0; }
inline std::uint32_t AttrNameLength(const std::uint8_t* a) { return a[attr::kNameLength]; }
inline const std::uint8_t* AttrName(const std::uint8_t* a) { return a + LoadLe16(a + attr::kNameOffset); }
inline std::uint16_t AttrFlags(const std::uint8_t* a) { return LoadLe16(a + attr::kFlags); }
inline std::uint16_t AttrInstance(const std::uint8_t* a) { return LoadLe16(a + attr::kInstance); }
inline std::uint32_t ValueLength(const std::uint8_t* a) { return LoadLe32(a + attr::kValueLength); }
inline const std::uint8_t* Value(const std::uint8_t* a) { return a + LoadLe16(a + attr::kValueOffset); }
inline std::uint8_t* Value(std::uint8_t* a) { return a + LoadLe16(a + attr::kValueOffset); }

// Structural check of one attribute record of `avail` bytes: header, name, value or mapping pairs
// inside the record. Used by every walk, so later code can trust the offsets.
bool AttributeIsSound(const std::uint8_t* a, std::uint32_t avail) noexcept;

}  // namespace Vexl
