// The ISO 9660 records that the image reader and the image writers share: volume descriptors, the
// directory record, the path table record and the two date forms. Each record's offsets are named
// once here, with its writer beside its reader, so that what one side writes the other reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/ByteOrder.h"

namespace Vexl::iso9660 {

inline constexpr std::uint32_t kSectorSize = 2048;
inline constexpr std::uint32_t kSystemAreaBlocks = 16;  // the first descriptor follows them
inline constexpr char kStandardId[] = "CD001";
inline constexpr std::uint32_t kStandardIdSize = 5;
static_assert(sizeof kStandardId == kStandardIdSize + 1);

// ---------------------------------------------------------------- volume descriptors

inline constexpr std::uint32_t kDescriptorSize = 2048;
static_assert(kDescriptorSize == kSectorSize);

inline constexpr std::uint8_t kTypeBootRecord = 0;
inline constexpr std::uint8_t kTypePrimary = 1;
inline constexpr std::uint8_t kTypeSupplementary = 2;
inline constexpr std::uint8_t kTypeTerminator = 255;

// Every descriptor starts with its type, the standard identifier and the version.
inline constexpr std::uint32_t kVdType = 0;
inline constexpr std::uint32_t kVdStandardId = 1;
inline constexpr std::uint32_t kVdVersion = 6;
inline constexpr std::uint8_t kDescriptorVersion = 1;

// Primary (and supplementary) volume descriptor. Both-endian fields take twice the value's width.
inline constexpr std::uint32_t kPvdSystemId = 8;              // 32 a-characters
inline constexpr std::uint32_t kPvdVolumeId = 40;             // 32 d-characters
inline constexpr std::uint32_t kPvdVolumeSpaceSize = 80;      // both-endian 32, in logical blocks
inline constexpr std::uint32_t kPvdVolumeSetSize = 120;       // both-endian 16
inline constexpr std::uint32_t kPvdVolumeSequence = 124;      // both-endian 16
inline constexpr std::uint32_t kPvdLogicalBlockSize = 128;    // both-endian 16
inline constexpr std::uint32_t kPvdPathTableSize = 132;       // both-endian 32, in bytes
inline constexpr std::uint32_t kPvdLPathTable = 140;          // little-endian 32
inline constexpr std::uint32_t kPvdMPathTable = 148;          // big-endian 32
inline constexpr std::uint32_t kPvdRootRecord = 156;          // a directory record of kRootRecordSize
inline constexpr std::uint32_t kPvdVolumeSetId = 190;         // 128
inline constexpr std::uint32_t kPvdPublisherId = 318;         // 128
inline constexpr std::uint32_t kPvdPreparerId = 446;          // 128
inline constexpr std::uint32_t kPvdApplicationId = 574;       // 128
inline constexpr std::uint32_t kPvdCopyrightFileId = 702;     // 37
inline constexpr std::uint32_t kPvdAbstractFileId = 739;      // 37
inline constexpr std::uint32_t kPvdBibliographicFileId = 776; // 37
inline constexpr std::uint32_t kPvdCreationDate = 813;        // volume dates: kVolumeDateSize each
inline constexpr std::uint32_t kPvdModificationDate = 830;
inline constexpr std::uint32_t kPvdExpirationDate = 847;
inline constexpr std::uint32_t kPvdEffectiveDate = 864;
inline constexpr std::uint32_t kPvdFileStructureVersion = 881;

inline constexpr std::uint32_t kShortIdSize = 32;  // system and volume identifiers
inline constexpr std::uint32_t kLongIdSize = 128;  // volume set, publisher, preparer, application
inline constexpr std::uint32_t kFileIdSize = 37;   // copyright, abstract and bibliographic files
static_assert(kPvdVolumeId + kShortIdSize + 8 == kPvdVolumeSpaceSize);
static_assert(kPvdVolumeSetId + 3 * kLongIdSize == kPvdApplicationId);
static_assert(kPvdApplicationId + kLongIdSize == kPvdCopyrightFileId);
static_assert(kPvdCopyrightFileId + 3 * kFileIdSize == kPvdCreationDate);

// Boot record (El Torito): the boot system identifier and the catalog's block.
inline constexpr std::uint32_t kBootSystemId = 7;  // 32, padded with zeros
inline constexpr std::uint32_t kBootCatalog = 71;  // little-endian 32
inline constexpr char kElToritoSystemId[] = "EL TORITO SPECIFICATION";

// The type, standard identifier and version that open every descriptor.
inline void StoreDescriptorHeader(std::uint8_t* d, std::uint8_t type) noexcept {
    d[kVdType] = type;
    std::memcpy(d + kVdStandardId, kStandardId, kStandardIdSize);
    d[kVdVersion] = kDescriptorVersion;
}
inline bool HasStandardId(const std::uint8_t* d) noexcept {
    return std::memcmp(d + kVdStandardId, kStandardId, kStandardIdSize) == 0;
}

// Copies text (may be null) into a fixed field of width bytes and fills the rest with pad.
inline void StorePadded(std::uint8_t* field, std::size_t width, const char* text, std::uint8_t pad) noexcept {
    std::size_t i = 0;
    if (text != nullptr) {
        for (; i < width && text[i] != '\0'; ++i) field[i] = static_cast<std::uint8_t>(text[i]);
    }
    for (; i < width; ++i) field[i] = pad;
}

// The numbers of a primary volume descriptor: the both-endian fields and the path table places.
struct VolumeNumbers {
    std::uint32_t volumeSpaceSize = 0;
    std::uint16_t volumeSetSize = 1;
    std::uint16_t volumeSequence = 1;
    std::uint16_t logicalBlockSize = kSectorSize;
    std::uint32_t pathTableSize = 0;
    std::uint32_t lPathTable = 0;
    std::uint32_t mPathTable = 0;
};

inline void StoreVolumeNumbers(std::uint8_t* d, const VolumeNumbers& n) noexcept {
    StoreBoth32(d + kPvdVolumeSpaceSize, n.volumeSpaceSize);
    StoreBoth16(d + kPvdVolumeSetSize, n.volumeSetSize);
    StoreBoth16(d + kPvdVolumeSequence, n.volumeSequence);
    StoreBoth16(d + kPvdLogicalBlockSize, n.logicalBlockSize);
    StoreBoth32(d + kPvdPathTableSize, n.pathTableSize);
    StoreLe32(d + kPvdLPathTable, n.lPathTable);
    StoreBe32(d + kPvdMPathTable, n.mPathTable);
}
// False when a both-endian field's two copies disagree: then the block is no usable descriptor.
inline bool LoadVolumeNumbers(const std::uint8_t* d, VolumeNumbers* n) noexcept {
    bool ok = LoadBoth32(d + kPvdVolumeSpaceSize, &n->volumeSpaceSize);
    ok = LoadBoth16(d + kPvdVolumeSetSize, &n->volumeSetSize) && ok;
    ok = LoadBoth16(d + kPvdVolumeSequence, &n->volumeSequence) && ok;
    ok = LoadBoth16(d + kPvdLogicalBlockSize, &n->logicalBlockSize) && ok;
    ok = LoadBoth32(d + kPvdPathTableSize, &n->pathTableSize) && ok;
    n->lPathTable = LoadLe32(d + kPvdLPathTable);
    n->mPathTable = LoadBe32(d + kPvdMPathTable);
    return ok;
}

// The El Torito boot record pointing at the boot catalog in block catalog.
inline void StoreBootRecord(std::uint8_t* d, std::uint32_t catalog) noexcept {
    StoreDescriptorHeader(d, kTypeBootRecord);
    StorePadded(d + kBootSystemId, kShortIdSize, kElToritoSystemId, 0);
    StoreLe32(d + kBootCatalog, catalog);
}

// ---------------------------------------------------------------- dates

// The 7-byte recording date of a directory record: years since 1900, month, day, hour, minute,
// second, offset from GMT in 15-minute steps.
inline constexpr std::uint32_t kRecordingDateSize = 7;
// The 17-byte volume date of a descriptor: 16 digits YYYYMMDDHHMMSScc, then the GMT offset.
inline constexpr std::uint32_t kVolumeDateSize = 17;
inline constexpr std::uint32_t kVolumeDateDigits = 16;
static_assert(kPvdCreationDate + 4 * kVolumeDateSize == kPvdFileStructureVersion);

// A recording date in 100-ns units since 1601 (the offset is not applied); 0 before 1980.
inline std::uint64_t LoadRecordingDate(const std::uint8_t* d) noexcept {
    // Days of a common year before each month (a month above 12 counts the whole year).
    static constexpr std::uint32_t kDaysBefore[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
    if (d[0] < 80) return 0;
    const std::uint64_t y = d[0] - 80u;
    std::uint64_t days = 365 * y + (y + 3) / 4;
    const std::uint32_t month = d[1];
    days += kDaysBefore[month == 0 ? 0 : (month > 13 ? 12 : month - 1)];
    if (month > 2 && y % 4 == 0) ++days;
    days += (d[2] == 0 ? 1u : d[2]) - 1u;
    days += 138426;  // 1601-01-01 to 1980-01-01
    return (days * 86400 + std::uint64_t{d[3]} * 3600 + std::uint64_t{d[4]} * 60 + d[5]) * 10000000ull;
}

// A volume date from its 16 digits and GMT offset; null digits write the date "not specified"
// (all digits zero, offset 0).
inline void StoreVolumeDate(std::uint8_t* d, const char* digits, std::uint8_t gmtOffset) noexcept {
    if (digits == nullptr) {
        std::memset(d, '0', kVolumeDateDigits);
        d[kVolumeDateDigits] = 0;
        return;
    }
    std::memcpy(d, digits, kVolumeDateDigits);
    d[kVolumeDateDigits] = gmtOffset;
}

// ---------------------------------------------------------------- directory record

inline constexpr std::uint32_t kRecLength = 0;
inline constexpr std::uint32_t kRecAttributeLength = 1;
inline constexpr std::uint32_t kRecExtent = 2;         // both-endian 32
inline constexpr std::uint32_t kRecDataLength = 10;    // both-endian 32
inline constexpr std::uint32_t kRecDate = 18;          // recording date
inline constexpr std::uint32_t kRecFlags = 25;
inline constexpr std::uint32_t kRecFileUnitSize = 26;
inline constexpr std::uint32_t kRecInterleaveGap = 27;
inline constexpr std::uint32_t kRecVolumeSequence = 28;  // both-endian 16
inline constexpr std::uint32_t kRecIdLength = 32;
inline constexpr std::uint32_t kRecId = 33;
inline constexpr std::uint32_t kRecordFixedSize = 33;  // bytes before the identifier
inline constexpr std::uint32_t kRootRecordSize = 34;   // with the one-byte identifier 0x00
static_assert(kRecDate + kRecordingDateSize == kRecFlags);
static_assert(kRecVolumeSequence + 4 == kRecIdLength);
static_assert(kRecId == kRecordFixedSize && kRootRecordSize == kRecordFixedSize + 1);
static_assert(kPvdRootRecord + kRootRecordSize == kPvdVolumeSetId);

inline constexpr std::uint8_t kFlagHidden = 0x01;
inline constexpr std::uint8_t kFlagDirectory = 0x02;
inline constexpr std::uint8_t kFlagProtection = 0x10;
// Not the file's last record: its data goes on in the extent of the next record of the same name.
inline constexpr std::uint8_t kFlagMultiExtent = 0x80;

// Identifiers of the "." and ".." records (and of the root in the descriptor: kSelfId).
inline constexpr std::uint8_t kSelfId = 0x00;
inline constexpr std::uint8_t kParentId = 0x01;

// The fixed part and identifier of a record; date may be null (all zero).
struct DirectoryRecord {
    std::uint32_t extent = 0;
    std::uint32_t dataLength = 0;
    const std::uint8_t* date = nullptr;
    std::uint8_t flags = 0;
    std::uint8_t fileUnitSize = 0;
    std::uint8_t interleaveGap = 0;
    std::uint16_t volumeSequence = 1;
    const std::uint8_t* id = nullptr;
    std::uint8_t idLength = 0;
};

// Bytes up to the system use area: the fixed part, the identifier and the pad byte that puts the
// system use area at an even offset.
constexpr std::uint32_t DirectoryRecordHeaderSize(std::uint8_t idLength) noexcept {
    return kRecordFixedSize + idLength + ((idLength & 1) == 0 ? 1u : 0u);
}

// Writes the record up to its system use area and answers that size, which also goes to the length
// byte: a writer that appends system use entries sets the length byte again.
inline std::uint32_t StoreDirectoryRecord(std::uint8_t* out, const DirectoryRecord& r) noexcept {
    const std::uint32_t header = DirectoryRecordHeaderSize(r.idLength);
    std::memset(out, 0, header);
    out[kRecLength] = static_cast<std::uint8_t>(header);
    StoreBoth32(out + kRecExtent, r.extent);
    StoreBoth32(out + kRecDataLength, r.dataLength);
    if (r.date != nullptr) std::memcpy(out + kRecDate, r.date, kRecordingDateSize);
    out[kRecFlags] = r.flags;
    out[kRecFileUnitSize] = r.fileUnitSize;
    out[kRecInterleaveGap] = r.interleaveGap;
    StoreBoth16(out + kRecVolumeSequence, r.volumeSequence);
    out[kRecIdLength] = r.idLength;
    if (r.idLength != 0) std::memcpy(out + kRecId, r.id, r.idLength);
    return header;
}

// Readers of a record's fields: the little-endian copy of both-endian fields.
inline std::uint32_t RecordExtent(const std::uint8_t* r) noexcept { return LoadLe32(r + kRecExtent); }
inline std::uint32_t RecordDataLength(const std::uint8_t* r) noexcept { return LoadLe32(r + kRecDataLength); }
inline std::uint64_t RecordDate(const std::uint8_t* r) noexcept { return LoadRecordingDate(r + kRecDate); }
// The extent and data-length copies agree and the record's length holds its identifier.
inline bool RecordValid(const std::uint8_t* r) noexcept {
    std::uint32_t extent = 0, length = 0;
    return LoadBoth32(r + kRecExtent, &extent) && LoadBoth32(r + kRecDataLength, &length) &&
           r[kRecLength] >= kRecordFixedSize + r[kRecIdLength];
}

// ---------------------------------------------------------------- path table record

inline constexpr std::uint32_t kPtIdLength = 0;
inline constexpr std::uint32_t kPtAttributeLength = 1;
inline constexpr std::uint32_t kPtExtent = 2;  // 32, in the table's byte order
inline constexpr std::uint32_t kPtParent = 6;  // 16, directory number of the parent (root: 1)
inline constexpr std::uint32_t kPtId = 8;
inline constexpr std::uint32_t kPtFixedSize = 8;
static_assert(kPtId == kPtFixedSize);

// The size of a path table record with an identifier of idLength bytes (padded to even).
constexpr std::uint32_t PathTableRecordSize(std::uint32_t idLength) noexcept { return (kPtFixedSize + idLength + 1) & ~1u; }
static_assert(PathTableRecordSize(1) == 10 && PathTableRecordSize(2) == 10);

// Writes one record of the L table (little-endian) or the M table (big-endian); answers its size.
inline std::uint32_t StorePathTableRecord(std::uint8_t* out, bool bigEndian, std::uint32_t extent,
                                          std::uint16_t parent, const std::uint8_t* id,
                                          std::uint8_t idLength) noexcept {
    const std::uint32_t size = PathTableRecordSize(idLength);
    std::memset(out, 0, size);
    out[kPtIdLength] = idLength;
    if (bigEndian) {
        StoreBe32(out + kPtExtent, extent);
        StoreBe16(out + kPtParent, parent);
    } else {
        StoreLe32(out + kPtExtent, extent);
        StoreLe16(out + kPtParent, parent);
    }
    if (idLength != 0) std::memcpy(out + kPtId, id, idLength);
    return size;
}

}  // namespace Vexl::iso9660
