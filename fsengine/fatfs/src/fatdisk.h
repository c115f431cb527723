// FAT on-disk records: boot sector fields, FSInfo, FAT entry codec, 32-byte directory entries,
// long-name slots, 8.3 text and the FAT date/time encoding. Pure functions over byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexl/Status.h"
#include "vexl/Types.h"

namespace Vexl::fat {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i32_t = std::int32_t;

// Reports a failure to the trace hook and answers it.
VexlStatus Fail(VexlStatus s, const char* module, std::uint32_t line) noexcept;

inline u16 Ld16(const u8* p) noexcept { return LoadLe16(p); }
inline u32 Ld32(const u8* p) noexcept { return LoadLe32(p); }
inline void St16(u8* p, u16 v) noexcept { StoreLe16(p, v); }
inline void St32(u8* p, u32 v) noexcept { StoreLe32(p, v); }

// Every FAT value inside the driver is in the 28-bit FAT32 form.
constexpr u32 kFatFree = 0;
constexpr u32 kFatBad = 0x0FFFFFF7;
constexpr u32 kFatEocMin = 0x0FFFFFF8;
constexpr u32 kFatEoc = 0x0FFFFFFF;
constexpr u32 kFatMask = 0x0FFFFFFF;

enum class FatKind : u8 { Fat12 = 0, Fat16 = 1, Fat32 = 2 };

// Boot sector (first 512 bytes of sector 0).
constexpr std::size_t kBootSize = 512;
namespace boot {
constexpr std::size_t kJump = 0, kOem = 3, kBytesPerSector = 11, kSectorsPerCluster = 13,
                      kReserved = 14, kNumFats = 16, kRootEntries = 17, kTotal16 = 19, kMedia = 21,
                      kSpf16 = 22, kSecPerTrack = 24, kHeads = 26, kHidden = 28, kTotal32 = 32,
                      kSig = 510;
// FAT12/16 tail
constexpr std::size_t k16Drive = 36, k16ExtSig = 38, k16Serial = 39, k16Label = 43, k16Type = 54,
                      k16Code = 62, k16CodeLen = 448;
// FAT32 tail
constexpr std::size_t k32Spf = 36, k32ExtFlags = 40, k32Version = 42, k32RootCluster = 44,
                      k32FsInfo = 48, k32Backup = 50, k32Drive = 64, k32ExtSig = 66, k32Serial = 67,
                      k32Label = 71, k32Type = 82, k32Code = 90, k32CodeLen = 420;
}  // namespace boot

constexpr u8 kExtBootSig = 0x29;

inline u16 BootBytesPerSector(const u8* b) noexcept { return Ld16(b + boot::kBytesPerSector); }
inline u8 BootSectorsPerCluster(const u8* b) noexcept { return b[boot::kSectorsPerCluster]; }
inline u16 BootReserved(const u8* b) noexcept { return Ld16(b + boot::kReserved); }
inline u8 BootNumFats(const u8* b) noexcept { return b[boot::kNumFats]; }
inline u16 BootRootEntries(const u8* b) noexcept { return Ld16(b + boot::kRootEntries); }
inline u32 BootTotalSectors(const u8* b) noexcept {
    u16 t16 = Ld16(b + boot::kTotal16);
    return t16 != 0 ? t16 : Ld32(b + boot::kTotal32);
}
inline u8 BootMedia(const u8* b) noexcept { return b[boot::kMedia]; }
inline u32 BootSectorsPerFat(const u8* b, FatKind k) noexcept {
    return k == FatKind::Fat32 ? Ld32(b + boot::k32Spf) : Ld16(b + boot::kSpf16);
}

// The common checks of every variant (FatCheckBootSector).
bool FatCheckBootSector(const u8* boot, FatKind kind) noexcept;
// The variant test (CheckVariant): the common checks plus the FAT12/16 or FAT32 specifics.
bool FatCheckVariant(const u8* boot, FatKind kind) noexcept;

inline bool IsPowerOfTwo(u32 v) noexcept { return v != 0 && (v & (v - 1)) == 0; }
inline u32 Log2(u32 v) noexcept {
    u32 r = 0;
    while (v > 1) {
        v >>= 1;
        ++r;
    }
    return r;
}

// FSInfo sector.
constexpr std::size_t kFsInfoFree = 488, kFsInfoNext = 492;
void FatBuildFsInfo(u8* sector512, u32 freeCount, u32 nextFree) noexcept;
bool FatIsFsInfo(const u8* sector512) noexcept;

// FAT entry codec. The buffer holds a piece of the FAT whose first entry index is 0 (units start
// on entry boundaries). Answers false when the entry does not lie wholly inside the buffer.
bool FatDecodeEntry(FatKind kind, const u8* buf, std::size_t bytes, u32 index, u32* value) noexcept;
bool FatEncodeEntry(FatKind kind, u8* buf, std::size_t bytes, u32 index, u32 value) noexcept;
inline u32 FatEntryNibbles(FatKind k) noexcept {
    return k == FatKind::Fat12 ? 3 : k == FatKind::Fat16 ? 4 : 8;
}
// Entries a FAT of the given size can hold.
inline u64 FatEntryCapacity(FatKind k, u64 fatBytes) noexcept { return fatBytes * 2 / FatEntryNibbles(k); }

// 32-byte directory entries.
constexpr std::size_t kDirEntrySize = 32;
namespace de {
constexpr std::size_t kName = 0, kExt = 8, kAttr = 11, kCase = 12, kCTimeFine = 13, kCTime = 14,
                      kCDate = 16, kADate = 18, kClusterHi = 20, kWTime = 22, kWDate = 24,
                      kClusterLo = 26, kSize = 28;
}
constexpr u8 kAttrReadOnly = 0x01, kAttrHidden = 0x02, kAttrSystem = 0x04, kAttrVolume = 0x08,
             kAttrDir = 0x10, kAttrArchive = 0x20, kAttrLfn = 0x0F;
constexpr u8 kCaseLowerBase = 0x08, kCaseLowerExt = 0x10;
constexpr u8 kEntryFree = 0x00, kEntryDeleted = 0xE5;

// Long-name slots.
namespace lfn {
constexpr std::size_t kOrd = 0, kAttr = 11, kType = 12, kChecksum = 13, kCluster = 26;
constexpr u8 kLast = 0x40;
constexpr u32 kUnitsPerSlot = 13;
constexpr u32 kMaxSlots = 20;
constexpr u32 kMaxName = 256;
}  // namespace lfn
extern const u8 kLfnUnitOffsets[13];

u8 FatShortNameChecksum(const u8* name11) noexcept;
// Reads the 13 units of one slot.
void FatLfnGetUnits(const u8* slot, char16_t* units13) noexcept;
// Writes one slot: ordinal (with 0x40 on the last), checksum and 13 units.
void FatLfnPutSlot(u8* slot, u8 ordinal, u8 checksum, const char16_t* units13) noexcept;

// 8.3 text of a short entry; dst holds at least 13 bytes. Answers dst.
char* FatShortNameToText(const u8* entry, char* dst, bool applyCase, u16* length) noexcept;
bool FatIsValidShortName(const char* text, u32 length) noexcept;

// FAT local time <-> 100-ns units since 1601 (no zone correction).
u64 FatTimeToNt(u16 time, u16 date) noexcept;
void NtTimeToFat(u64 t, u16* time, u16* date) noexcept;

}  // namespace Vexl::fat
