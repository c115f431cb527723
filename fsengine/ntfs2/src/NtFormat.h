// The NTFS formatter: a new, empty NTFS 3.0 volume on a block device.
//
// FormatNtfs runs the whole job; the pieces here are open to the driver's tests so that they can look
// at the geometry, the boot record and the stream contents one by one.
// The formatter volume builds every system FILE record in memory, lays out the clusters with a
// sequential cursor over a set of used clusters, and writes data streams first, then the records and
// their mirror, then $Bitmap, and the boot sectors last: a format that fails or is cancelled on the
// way never leaves a boot sector that points at half-written structures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexl/Drivers.h"
#include "vexl/driver/FsObject.h"
#include "vexl/Host.h"
#include "vexl/driver/RangeSet.h"
#include "vexl/Status.h"
#include "vexl/driver/Types.h"
#include "vexl/ntfs/NtfsOptions.h"

// Makes the volume: sectorSize 0 asks the device. badSectors and options may be null; the options
// record is NtfsFormatOptions.
VexlStatus FormatNtfs(MemoryOps* memory, Vexl::CRWBlock* device, StringOps* strings, TimeSource* time,
                      ProgressSink* progress, std::uint16_t sectorSize, std::uint32_t clusterSize,
                      NameType labelType, const void* label, const BadSectorRecord* badSectors,
                      const void* options) noexcept;
// False when NTFS cannot be made on a device of this size; range may be null.
bool GetNtfsClusterSizeRange(const std::uint64_t* sectors, std::uint16_t sectorSize, ClusterSizeRange* range) noexcept;

namespace Vexl {

inline constexpr char kModNtformat[] = "ntfs2\\ntformat";

// Bytes of $Boot's data for a cluster size of 2^clusterShift (buffer null: the size only). The
// buffer gets the boot-sector image, the variant's loader at byte 512, zeros, and the fixed 59-byte
// block at the end.
std::uint32_t NtfsBuildBootFile(std::uint8_t* buffer, const std::uint8_t* image, std::uint32_t clusterShift,
                                std::uint32_t variant) noexcept;
// The variant's 428 bytes of boot-sector code at 0x54 of a 512-byte image (they end with 55 AA).
void NtfsCopyBootCode(std::uint8_t* image, std::uint32_t variant) noexcept;
// The $AttrDef table (2560 bytes); buffer null: the size only.
std::uint32_t NtfsBuildAttrDef(std::uint8_t* buffer) noexcept;
// The built-in descriptors of kinds 0, 2 and 3 that records 5, 7/4 and 3 keep themselves, and the two
// stored in $Secure under the ids 256 and 257 (kind 256, 257); null for any other kind.
const std::uint8_t* NtfsFormatDescriptor(std::uint32_t kind, std::uint32_t* length) noexcept;

// Where one system stream lives (a single run; no clusters when count is 0).
struct NtfsFormatStream {
    std::uint32_t lcn = 0;
    std::uint32_t clusters = 0;
    std::uint64_t size = 0;
};

class NtfsFormatVolume : public FsObject {
public:
    // Records the formatter builds: 0-11 and 24-26.
    static constexpr std::uint32_t kInitialRecords = 32;

    NtfsFormatVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;
    ~NtfsFormatVolume() override;

    // Geometry, serial and the boot-sector image. sectorSize 0 asks the device.
    VexlStatus SetupGeometry(Vexl::CRWBlock* device, std::uint32_t sectorSize, std::uint32_t clusterSize,
                             const BadSectorRecord* bad, const void* options) noexcept;
    // Every system record in memory, every stream's clusters laid out. No byte is written.
    VexlStatus CreateSystemFiles(ProgressSink* progress, std::uint32_t initialRecords, const char16_t* label,
                                 std::uint32_t labelLength, const void* options) noexcept;
    // Writes everything; the boot sectors go last.
    VexlStatus WriteStructures(ProgressSink* progress) noexcept;

    std::uint32_t MakeSerial(std::uint32_t seed) noexcept;
    // A contiguous run of exactly count clusters from the hint (0: the cursor), wrapping to 0 once.
    VexlStatus AllocateClusters(std::uint32_t hint, std::uint32_t count, std::uint32_t* lcn,
                                std::uint32_t* length, std::uint32_t flags) noexcept;
    // $LogFile size in bytes; with a buffer, that many 0xFF bytes are stored there.
    std::uint64_t LogFileSize(std::uint8_t* buffer) noexcept;
    // Copies the image into boot with total sectors and the $MFT/$MFTMirr LCNs; true when anything
    // differed from what boot held.
    bool UpdateBootRecord(std::uint8_t* boot) noexcept;

    // geometry
    std::uint32_t SectorSize() const noexcept { return sectorSize_; }
    std::uint32_t ClusterSize() const noexcept { return clusterSize_; }
    std::uint32_t RecordSize() const noexcept { return recordSize_; }
    std::uint32_t IndexBlockSize() const noexcept { return indexBlockSize_; }
    std::uint64_t TotalSectors() const noexcept { return totalSectors_; }
    std::uint32_t TotalClusters() const noexcept { return totalClusters_; }
    std::uint32_t MirroredRecords() const noexcept { return mirroredRecords_; }
    std::uint32_t MftRecords() const noexcept { return mftRecords_; }
    std::uint32_t Variant() const noexcept { return variant_; }
    std::uint64_t Serial() const noexcept { return LoadLe64(image_ + 0x48); }
    const std::uint8_t* BootImage() const noexcept { return image_; }
    const RangeSet& UsedClusters() const noexcept { return used_; }
    // Stream of a system record: 0 $MFT data, 1 mirror, 2 log, 4 attrdef, 6 bitmap, 7 boot, 9 $SDS,
    // 10 upcase; kMftBitmapStream the MFT's $BITMAP, kRootIndexStream the root's first index block.
    static constexpr std::uint32_t kMftBitmapStream = 16, kRootIndexStream = 17;
    const NtfsFormatStream& Stream(std::uint32_t n) const noexcept { return streams_[n < 18 ? n : 17]; }
    // The in-memory record n (0-31 or 0-63), or null.
    const std::uint8_t* Record(std::uint32_t n) const noexcept;

private:
    VexlStatus CheckGeometry(Vexl::CRWBlock* device, std::uint32_t sectorSize, std::uint32_t clusterSize) noexcept;
    VexlStatus Place(std::uint32_t stream, std::uint64_t bytes) noexcept;
    // One creator per system record, in the order of creation; each lays out its streams first.
    VexlStatus CreateRootDir(bool compress) noexcept;
    VexlStatus CreateBootFile(std::uint32_t size) noexcept;
    VexlStatus CreateMftFile(std::uint32_t records, std::uint32_t bitmapBytes) noexcept;
    VexlStatus CreateMftMirrFile(std::uint32_t records) noexcept;
    VexlStatus CreateLogFile(std::uint64_t size) noexcept;
    VexlStatus CreateVolumeFile(const char16_t* label, std::uint32_t length) noexcept;
    VexlStatus CreateAttrDefFile(std::uint32_t size) noexcept;
    VexlStatus CreateBitmapFile(std::uint64_t size) noexcept;
    VexlStatus CreateBadClusFile(const BadSectorRecord* bad) noexcept;
    VexlStatus CreateSecureFile() noexcept;
    VexlStatus CreateUpCaseFile(std::uint32_t size) noexcept;
    VexlStatus CreateExtendDir() noexcept;
    VexlStatus CreateQuotaFile() noexcept;
    VexlStatus CreateObjIdFile() noexcept;
    VexlStatus CreateReparseFile() noexcept;
    VexlStatus AllocateRootIndexBlock() noexcept;
    VexlStatus InitOtherRecords() noexcept;
    // record building
    VexlStatus CreateDataFile(std::uint32_t record, std::uint64_t size) noexcept;
    VexlStatus StartRecord(std::uint32_t record) noexcept;
    VexlStatus StartRecord(std::uint32_t record, std::uint32_t attributes) noexcept;
    VexlStatus Insert(std::uint32_t record, const std::uint8_t* a, std::uint32_t length) noexcept;
    VexlStatus AddResident(std::uint32_t record, std::uint32_t type, const char16_t* name, const void* value,
                           std::uint32_t length, std::uint8_t residentFlags, std::uint16_t flags) noexcept;
    VexlStatus AddStream(std::uint32_t record, std::uint32_t type, const char16_t* name, std::uint32_t stream,
                         std::uint64_t initialized) noexcept;
    VexlStatus AddViewRoot(std::uint32_t record, const char16_t* name, std::uint32_t collation,
                           const std::uint8_t* entries, std::uint32_t length) noexcept;
    VexlStatus WriteBytes(std::uint64_t offset, const void* data, std::uint64_t length) noexcept;
    VexlStatus WriteStream(std::uint32_t stream, const std::uint8_t* data, std::uint64_t length,
                           std::uint64_t skip) noexcept;
    VexlStatus WriteFill(std::uint32_t stream, std::uint8_t fill) noexcept;
    VexlStatus WriteBitmap(ProgressSink* progress) noexcept;
    VexlStatus WriteBootSectors() noexcept;
    VexlStatus ClearOldBootSectors() noexcept;
    bool Cancelled(ProgressSink* progress) noexcept;
    std::uint8_t* RecordBuffer(std::uint32_t n) noexcept { return mft_.data() + static_cast<std::size_t>(n) * recordSize_; }

    MemoryOps* memory_;
    TimeSource* time_;
    Vexl::CRWBlock* device_ = nullptr;
    std::uint64_t created_ = 0;
    const BadSectorRecord* bad_ = nullptr;
    std::uint32_t variant_ = 5;
    std::uint32_t upcaseMode_ = 1;
    NtfsFormatOptions options_{};
    std::uint8_t image_[512] = {};

    std::uint64_t deviceSectors_ = 0;
    std::uint64_t totalSectors_ = 0;
    std::uint32_t sectorSize_ = 0;
    std::uint32_t clusterSize_ = 0;
    std::uint32_t sectorShift_ = 0;
    std::uint32_t clusterShift_ = 0;
    std::uint32_t recordSize_ = 0;
    std::uint32_t indexBlockSize_ = 0;
    std::uint32_t totalClusters_ = 0;
    std::uint32_t mirroredRecords_ = 0;
    std::uint32_t mftRecords_ = 0;
    std::uint32_t cursor_ = 0;
    std::uint32_t padding_ = 0;
    bool rootCompressed_ = false;

    RangeSet used_;
    RangeSet badClusters_;
    NtfsFormatStream streams_[18];
    MemBuffer<std::uint8_t> mft_;    // every initial record, fixups not applied
    MemBuffer<std::uint8_t> index_;  // the root's first index block
    MemBuffer<std::uint8_t> sds_;    // $SDS as written
    MemBuffer<std::uint8_t> work_;   // an attribute, a value and index entries being built
    // $FILE_NAME values of the system files, for their records and for the index entries.
    std::uint8_t fileNames_[27][96] = {};
    std::uint32_t fileNameLength_[27] = {};
};

}  // namespace Vexl
