// FAT on-disk records: boot sector fields, FSInfo, FAT entry codec, 32-byte directory entries,
// long-name slots, 8.3 text and the FAT date/time encoding. Pure functions over byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "vexl/Status.h"
#include "vexl/driver/Types.h"

namespace Vexl::fat {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i32_t = std::int32_t;
// The core's byte-order helpers, for the files that use this namespace from outside it.
using Vexl::LoadLe16;
using Vexl::LoadLe32;
using Vexl::StoreLe16;
using Vexl::StoreLe32;

// Every FAT value inside the driver is in the 28-bit FAT32 form.
constexpr u32 kFatFree = 0;
constexpr u32 kFatBad = 0x0FFFFFF7;
constexpr u32 kFatEocMin = 0x0FFFFFF8;
constexpr u32 kFatEoc = 0x0FFFFFFF;
constexpr u32 kFatMask = 0x0FFFFFFF;

enum class FatKind : u8 { Fat12 = 0, Fat16 = 1, Fat32 = 2 };

// A little-endian view of a fixed on-disk record over bytes someone else owns. Every field goes
// through the load/store helpers, so the record may lie at any address and no bytes are ever taken
// for a struct. B is u8 (read and write) or const u8 (read only).
template <class B>
class LeRecordView {
    static_assert(std::is_same_v<std::remove_const_t<B>, u8>, "a view over bytes");

public:
    explicit LeRecordView(B* bytes) noexcept : p_(bytes) {}
    B* Bytes() const noexcept { return p_; }

protected:
    template <class T>
    T Get(std::size_t at) const noexcept {
        if constexpr (sizeof(T) == 1) return T(p_[at]);
        else if constexpr (sizeof(T) == 2) return T(LoadLe16(p_ + at));
        else return T(LoadLe32(p_ + at));
    }
    template <class T>
    void Put(std::size_t at, T v) const noexcept
        requires(!std::is_const_v<B>)
    {
        if constexpr (sizeof(T) == 1) p_[at] = u8(v);
        else if constexpr (sizeof(T) == 2) StoreLe16(p_ + at, u16(v));
        else StoreLe32(p_ + at, u32(v));
    }

    B* p_;
};

// Getter Name() and setter SetName(v) of a little-endian field at a fixed offset.
#define FAT_RECORD_FIELD(Name, Type, Offset)                                          \
    Type Name() const noexcept { return this->template Get<Type>(Offset); }           \
    void Set##Name(Type v) const noexcept requires(!std::is_const_v<B>) { this->Put(Offset, v); }

// Boot sector (first 512 bytes of sector 0), with the FAT12/16 and the FAT32 tails after offset 36.
template <class B>
class FatBootSector : public LeRecordView<B> {
public:
    static constexpr std::size_t kRecordSize = 512;
    static constexpr std::size_t kJump = 0, kOem = 3, kBytesPerSector = 11, kSectorsPerCluster = 13,
                                 kReserved = 14, kNumFats = 16, kRootEntries = 17, kTotal16 = 19, kMedia = 21,
                                 kSpf16 = 22, kSecPerTrack = 24, kHeads = 26, kHidden = 28, kTotal32 = 32,
                                 kSig = 510;
    // FAT12/16 tail
    static constexpr std::size_t k16Drive = 36, k16ExtSig = 38, k16Serial = 39, k16Label = 43, k16Type = 54,
                                 k16Code = 62, k16CodeLen = 448;
    // FAT32 tail
    static constexpr std::size_t k32Spf = 36, k32ExtFlags = 40, k32Version = 42, k32RootCluster = 44,
                                 k32FsInfo = 48, k32Backup = 50, k32Reserved = 52, k32ReservedLen = 12,
                                 k32Drive = 64, k32ExtSig = 66, k32Serial = 67, k32Label = 71, k32Type = 82,
                                 k32Code = 90, k32CodeLen = 420;
    static constexpr std::size_t kLabelLen = 11, kTypeLen = 8;
    static_assert(kTotal32 + 4 == k16Drive && k16Drive == k32Spf, "the tails start at 36");
    static_assert(k16Serial + 4 == k16Label && k16Label + kLabelLen == k16Type && k16Type + kTypeLen == k16Code &&
                  k16Code + k16CodeLen == kSig);
    static_assert(k32Reserved + k32ReservedLen == k32Drive && k32Serial + 4 == k32Label &&
                  k32Label + kLabelLen == k32Type && k32Type + kTypeLen == k32Code && k32Code + k32CodeLen == kSig);
    static_assert(kSig + 2 == kRecordSize);

    explicit FatBootSector(B* bytes) noexcept : LeRecordView<B>(bytes) {}

    FAT_RECORD_FIELD(BytesPerSector, u16, kBytesPerSector)
    FAT_RECORD_FIELD(SectorsPerCluster, u8, kSectorsPerCluster)
    FAT_RECORD_FIELD(ReservedSectors, u16, kReserved)
    FAT_RECORD_FIELD(NumFats, u8, kNumFats)
    FAT_RECORD_FIELD(RootEntries, u16, kRootEntries)
    FAT_RECORD_FIELD(TotalSectors16, u16, kTotal16)
    FAT_RECORD_FIELD(Media, u8, kMedia)
    FAT_RECORD_FIELD(SectorsPerFat16, u16, kSpf16)
    FAT_RECORD_FIELD(SectorsPerTrack, u16, kSecPerTrack)
    FAT_RECORD_FIELD(Heads, u16, kHeads)
    FAT_RECORD_FIELD(HiddenSectors, u32, kHidden)
    FAT_RECORD_FIELD(TotalSectors32, u32, kTotal32)
    FAT_RECORD_FIELD(SectorsPerFat32, u32, k32Spf)
    FAT_RECORD_FIELD(ExtFlags32, u16, k32ExtFlags)
    FAT_RECORD_FIELD(Version32, u16, k32Version)
    FAT_RECORD_FIELD(RootCluster32, u32, k32RootCluster)
    FAT_RECORD_FIELD(FsInfoSector32, u16, k32FsInfo)
    FAT_RECORD_FIELD(BackupSector32, u16, k32Backup)

    // The 16-bit count when it is not 0, else the 32-bit one.
    u32 TotalSectors() const noexcept { return TotalSectors16() != 0 ? TotalSectors16() : TotalSectors32(); }
    // Below 0x10000 the 16-bit field holds the count, else the 32-bit one; the other field is 0.
    void SetTotalSectors(u32 total) const noexcept
        requires(!std::is_const_v<B>)
    {
        SetTotalSectors16(total < 0x10000 ? u16(total) : 0);
        SetTotalSectors32(total < 0x10000 ? 0 : total);
    }
    u32 SectorsPerFat(FatKind k) const noexcept { return k == FatKind::Fat32 ? SectorsPerFat32() : SectorsPerFat16(); }
    bool HasSignature() const noexcept { return this->p_[kSig] == 0x55 && this->p_[kSig + 1] == 0xAA; }

    // Fields whose place depends on the tail.
    static std::size_t DriveAt(FatKind k) noexcept { return k == FatKind::Fat32 ? k32Drive : k16Drive; }
    static std::size_t ExtSigAt(FatKind k) noexcept { return k == FatKind::Fat32 ? k32ExtSig : k16ExtSig; }
    // The flags byte after the drive number (0x25 or 0x41): bit 0 set means not cleanly unmounted.
    static std::size_t DirtyFlagsAt(FatKind k) noexcept { return DriveAt(k) + 1; }
    static std::size_t SerialAt(FatKind k) noexcept { return k == FatKind::Fat32 ? k32Serial : k16Serial; }
    static std::size_t LabelAt(FatKind k) noexcept { return k == FatKind::Fat32 ? k32Label : k16Label; }
    static std::size_t TypeAt(FatKind k) noexcept { return k == FatKind::Fat32 ? k32Type : k16Type; }
    static std::size_t CodeAt(FatKind k) noexcept { return k == FatKind::Fat32 ? k32Code : k16Code; }
    u8 DriveNumber(FatKind k) const noexcept { return this->p_[DriveAt(k)]; }
    void SetDriveNumber(FatKind k, u8 v) const noexcept requires(!std::is_const_v<B>) { this->p_[DriveAt(k)] = v; }
    void SetExtBootSig(FatKind k, u8 v) const noexcept requires(!std::is_const_v<B>) { this->p_[ExtSigAt(k)] = v; }
    B* SerialField(FatKind k) const noexcept { return this->p_ + SerialAt(k); }
    B* LabelField(FatKind k) const noexcept { return this->p_ + LabelAt(k); }
    B* TypeField(FatKind k) const noexcept { return this->p_ + TypeAt(k); }
    B* BootCode(FatKind k) const noexcept { return this->p_ + CodeAt(k); }
};
template <class B>
FatBootSector(B*) -> FatBootSector<B>;

constexpr std::size_t kBootSize = FatBootSector<u8>::kRecordSize;
constexpr u8 kExtBootSig = 0x29;

// The common checks of every variant (FatCheckBootSector).
bool FatCheckBootSector(const u8* boot, FatKind kind) noexcept;

inline bool IsPowerOfTwo(u32 v) noexcept { return v != 0 && (v & (v - 1)) == 0; }
inline u32 Log2(u32 v) noexcept {
    u32 r = 0;
    while (v > 1) {
        v >>= 1;
        ++r;
    }
    return r;
}

// FSInfo sector (FAT32): signatures at 0, 484 and 510, zeros elsewhere but for the two counts.
// 0xFFFFFFFF in a count means that no value is recorded.
template <class B>
class FatFsInfo : public LeRecordView<B> {
public:
    static constexpr std::size_t kRecordSize = 512;
    static constexpr std::size_t kLeadSig = 0, kStructSig = 484, kFreeCount = 488, kNextFree = 492, kSig = 510;
    static constexpr u32 kLeadSigValue = 0x41615252, kStructSigValue = 0x61417272;
    static_assert(kStructSig + 4 == kFreeCount && kFreeCount + 4 == kNextFree && kSig + 2 == kRecordSize);

    explicit FatFsInfo(B* bytes) noexcept : LeRecordView<B>(bytes) {}

    FAT_RECORD_FIELD(LeadSignature, u32, kLeadSig)
    FAT_RECORD_FIELD(StructSignature, u32, kStructSig)
    FAT_RECORD_FIELD(FreeCount, u32, kFreeCount)
    FAT_RECORD_FIELD(NextFree, u32, kNextFree)
    bool HasSignatures() const noexcept {
        return LeadSignature() == kLeadSigValue && StructSignature() == kStructSigValue && this->p_[kSig] == 0x55 &&
               this->p_[kSig + 1] == 0xAA;
    }
};
template <class B>
FatFsInfo(B*) -> FatFsInfo<B>;

// Zeroes the 512 bytes and writes the signatures and the two counts.
void FatBuildFsInfo(u8* sector512, u32 freeCount, u32 nextFree) noexcept;

inline u32 FatEntryNibbles(FatKind k) noexcept {
    return k == FatKind::Fat12 ? 3 : k == FatKind::Fat16 ? 4 : 8;
}
// Entries a FAT of the given size can hold.
inline u64 FatEntryCapacity(FatKind k, u64 fatBytes) noexcept { return fatBytes * 2 / FatEntryNibbles(k); }

constexpr u8 kAttrReadOnly = 0x01, kAttrHidden = 0x02, kAttrSystem = 0x04, kAttrVolume = 0x08,
             kAttrDir = 0x10, kAttrArchive = 0x20, kAttrLfn = 0x0F;
constexpr u8 kCaseLowerBase = 0x08, kCaseLowerExt = 0x10;
constexpr u8 kEntryFree = 0x00, kEntryDeleted = 0xE5;

// Short (8.3) directory entry. The word at 20 is the high half of the first cluster on FAT32 and
// the extended-attribute handle on FAT12/16: the volume's variant decides which.
template <class B>
class FatDirEntry : public LeRecordView<B> {
public:
    static constexpr std::size_t kRecordSize = 32;
    static constexpr std::size_t kName = 0, kExt = 8, kAttr = 11, kCase = 12, kCTimeFine = 13, kCTime = 14,
                                 kCDate = 16, kADate = 18, kClusterHi = 20, kWTime = 22, kWDate = 24,
                                 kClusterLo = 26, kFileSize = 28;
    static constexpr std::size_t kNameLen = 11;  // base and extension, blank-padded
    static_assert(kName + 8 == kExt && kExt + 3 == kAttr && kFileSize + 4 == kRecordSize);

    explicit FatDirEntry(B* bytes) noexcept : LeRecordView<B>(bytes) {}

    B* NameField() const noexcept { return this->p_ + kName; }
    FAT_RECORD_FIELD(FirstByte, u8, kName)
    FAT_RECORD_FIELD(Attributes, u8, kAttr)
    FAT_RECORD_FIELD(CaseBits, u8, kCase)
    FAT_RECORD_FIELD(CreationTime, u16, kCTime)
    FAT_RECORD_FIELD(CreationDate, u16, kCDate)
    FAT_RECORD_FIELD(AccessDate, u16, kADate)
    FAT_RECORD_FIELD(ClusterHigh, u16, kClusterHi)
    FAT_RECORD_FIELD(EaHandle, u16, kClusterHi)
    FAT_RECORD_FIELD(WriteTime, u16, kWTime)
    FAT_RECORD_FIELD(WriteDate, u16, kWDate)
    FAT_RECORD_FIELD(ClusterLow, u16, kClusterLo)
    FAT_RECORD_FIELD(FileSize, u32, kFileSize)

    bool IsEndMarker() const noexcept { return FirstByte() == kEntryFree; }
    bool IsDeleted() const noexcept { return FirstByte() == kEntryDeleted; }
    bool IsLongNameSlot() const noexcept { return Attributes() == kAttrLfn; }
    bool IsDirectory() const noexcept { return (Attributes() & kAttrDir) != 0; }
    // A volume-label entry; long-name slots carry the bit too and are not labels.
    bool IsVolumeLabel() const noexcept { return !IsLongNameSlot() && (Attributes() & kAttrVolume) != 0; }
};
template <class B>
FatDirEntry(B*) -> FatDirEntry<B>;

// Limits of long names.
namespace lfn {
constexpr u8 kLast = 0x40;  // or-ed into the ordinal of the slot that holds the end of the name
constexpr u32 kUnitsPerSlot = 13;
constexpr u32 kMaxSlots = 20;
// The published limit: 255 units (the 20th slot holds 9 of them and the terminator). A longer name
// found on disk is read to its 255th unit.
constexpr u32 kMaxName = 255;
}  // namespace lfn

// Long-name slot: 13 UTF-16 units of the name spread over three places, with the checksum of the
// short name that follows the run.
template <class B>
class FatLongNameEntry : public LeRecordView<B> {
public:
    static constexpr std::size_t kRecordSize = 32;
    static constexpr std::size_t kOrd = 0, kAttr = 11, kType = 12, kChecksum = 13, kCluster = 26;
    static constexpr u8 kUnitOffsets[lfn::kUnitsPerSlot] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    static_assert(kUnitOffsets[4] + 2 == kAttr && kUnitOffsets[5] == kChecksum + 1 && kUnitOffsets[10] + 2 == kCluster &&
                  kUnitOffsets[11] == kCluster + 2 && kUnitOffsets[12] + 2 == kRecordSize);
    static_assert(FatDirEntry<u8>::kAttr == kAttr, "both entry kinds keep the attribute byte at 11");

    explicit FatLongNameEntry(B* bytes) noexcept : LeRecordView<B>(bytes) {}

    FAT_RECORD_FIELD(Sequence, u8, kOrd)
    FAT_RECORD_FIELD(Checksum, u8, kChecksum)
    u32 Ordinal() const noexcept { return Sequence() & 0x3Fu; }
    bool IsLast() const noexcept { return (Sequence() & lfn::kLast) != 0; }
    void GetUnits(char16_t* units13) const noexcept {
        for (u32 i = 0; i < lfn::kUnitsPerSlot; ++i) units13[i] = char16_t(LoadLe16(this->p_ + kUnitOffsets[i]));
    }
    // The whole slot: sequence byte (ordinal, with 0x40 on the last), attribute 0x0F, type 0, checksum,
    // first cluster 0 and the 13 units.
    void Fill(u8 sequence, u8 checksum, const char16_t* units13) const noexcept
        requires(!std::is_const_v<B>)
    {
        for (std::size_t i = 0; i < kRecordSize; ++i) this->p_[i] = 0;
        this->p_[kOrd] = sequence;
        this->p_[kAttr] = kAttrLfn;
        this->p_[kChecksum] = checksum;
        for (u32 i = 0; i < lfn::kUnitsPerSlot; ++i) StoreLe16(this->p_ + kUnitOffsets[i], u16(units13[i]));
    }
};
template <class B>
FatLongNameEntry(B*) -> FatLongNameEntry<B>;

#undef FAT_RECORD_FIELD

u8 FatShortNameChecksum(const u8* name11) noexcept;

// 8.3 text of a short entry; dst holds at least 13 bytes. Answers dst.
char* FatShortNameToText(const u8* entry, char* dst, bool applyCase, u16* length) noexcept;
bool FatIsValidShortName(const char* text, u32 length) noexcept;

// FAT local time <-> 100-ns units since 1601 (no zone correction).
u64 FatTimeToNt(u16 time, u16 date) noexcept;
void NtTimeToFat(u64 t, u16* time, u16* date) noexcept;

}  // namespace Vexl::fat
