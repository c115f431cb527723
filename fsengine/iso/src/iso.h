// ISO 9660 images, read only: the primary volume descriptor and plain directory records.
#pragma once

#include <cstdint>

#include "vexl/driver/FsObject.h"
#include "vexl/driver/Names.h"
#include "vexl/driver/Types.h"
#include "vexl/iso/Iso9660.h"

namespace Vexl::iso {

using namespace Vexl::iso9660;
using Vexl::LoadLe32;
using Vexl::StoreLe32;

inline constexpr std::uint32_t kNotHeld = 0xFFFFFFFFu;

// Largest 8-bit entry name: a 255-byte identifier, plus room for the version rewrite.
inline constexpr std::uint32_t kNameBytes = 255 + 3;
// Room for a name given as UTF-16 once converted to 8-bit (three bytes per unit at most).
inline constexpr std::uint32_t kConvertedBytes = VEXL_MAX_LONG_NAME * 3 + 1;

// The entry name of a record (8-bit, terminated) into name (kNameBytes); answers its length. In
// *listed (when given), whether the entry may be listed and found: the "." and ".." of the one-byte
// identifiers 0 and 1, or a safe single component. A damaged or hostile image can carry "/" or ".."
// in an identifier; such records are passed over.
std::uint32_t RecordName(const std::uint8_t* record, char* name, bool* listed = nullptr) noexcept;

// One extent of a file's data: where it starts in the file, its first block and its bytes.
struct FileExtent {
    std::uint64_t start;
    std::uint32_t block;
    std::uint32_t length;
};

// The records of a file of several extents follow one another under one identifier, each but the
// last flagged multi-extent. Fed the records of a directory in order, it tells the ones that only
// carry more of the file before them.
// A file's record whose identifier lies inside it (directories never span extents).
inline bool FileRecord(const std::uint8_t* r) noexcept {
    return r[kRecLength] >= kRecordFixedSize + r[kRecIdLength] && (r[kRecFlags] & kFlagDirectory) == 0;
}

class ExtentChain {
public:
    // True when record continues the file of the record noted before it.
    bool Continues(MemoryOps* memory, const std::uint8_t* record) const noexcept {
        return open_ && SameFile(memory, record);
    }
    // Notes record as the one before the next.
    void Note(MemoryOps* memory, const std::uint8_t* record) noexcept {
        open_ = FileRecord(record) && (record[kRecFlags] & kFlagMultiExtent) != 0;
        if (open_) Keep(memory, record);
    }
    bool Open() const noexcept { return open_; }
    void Reset() noexcept { open_ = false; }

private:
    bool SameFile(MemoryOps* memory, const std::uint8_t* record) const noexcept;
    void Keep(MemoryOps* memory, const std::uint8_t* record) noexcept;

    bool open_ = false;
    std::uint8_t idLength_ = 0;
    std::uint8_t id_[255];  // read only while open_ (Note fills it first)
};

// Where a listing goes on: the record after the one it answered last and the extent chain as it
// stands there, so that the next entry is found without walking over that record again.
struct ListPoint {
    std::uint32_t found = kNotHeld;  // the record answered last
    std::uint64_t next = 0;
    ExtentChain chain;
};

}  // namespace Vexl::iso

class IsoDir;
class IsoFile;

class IsoVolume : public FsVolume {
public:
    IsoVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept : FsVolume(memory, strings, time) {}
    ~IsoVolume() override;

    VexlStatus Init(Vexl::CRWBlock* device, std::uint32_t options) noexcept override;
    VexlStatus OpenRoot() noexcept override;
    VexlStatus GetVolumeInfo(std::uint64_t* freeClusters, std::uint64_t* totalClusters, std::uint32_t* clusterSize,
                             void* serial, NameType labelType, void* label, std::uint32_t labelCapacity,
                             std::uint32_t* state, std::uint32_t* sectorSize) noexcept override;
    VexlStatus IoControl(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                         std::uint32_t outputSize, std::uint32_t* bytesReturned) noexcept override;

    std::uint32_t BlockSize() const noexcept { return blockSize_; }
    // A directory's window buffer of at least bytes: the one a closed directory gave back when it
    // is large enough (a walk opens and closes a directory after another), else a new one.
    bool TakeWindow(Vexl::MemBuffer<std::uint8_t>* buffer, std::size_t bytes) noexcept;
    void GiveBackWindow(Vexl::MemBuffer<std::uint8_t>* buffer) noexcept;

private:
    Vexl::MemBuffer<std::uint8_t> spareWindow_;
    std::uint32_t options_ = 0;
    std::uint32_t blockSize_ = 0;
    Vexl::MemBuffer<std::uint8_t> descriptor_;
};

class IsoFind : public FsFind {
public:
    explicit IsoFind(FsDir* dir) noexcept : FsFind(dir) {}
    ~IsoFind() override = default;

    // Keeps a terminated 8-bit copy of the pattern.
    VexlStatus SetPattern(MemoryOps* memory, StringOps* strings, NameType type, const void* pattern,
                          std::uint32_t length) noexcept;
    const char* Pattern() const noexcept { return pattern_.data(); }
    Vexl::iso::ListPoint* Point() noexcept { return &point_; }

private:
    Vexl::MemBuffer<char> pattern_;
    Vexl::iso::ListPoint point_;
};

class IsoDir : public FsDir {
public:
    explicit IsoDir(IsoVolume* volume) noexcept : FsDir(volume) {}
    ~IsoDir() override;

    // Takes extent and length from the record and names the node after it (parent null: the root).
    VexlStatus Make(IsoDir* parent, const std::uint8_t* record) noexcept;

    VexlStatus GetInfo(FsEntryInfo* info) noexcept override;
    std::uint32_t GetId() noexcept override { return extent_; }
    VexlStatus OpenSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept override;
    VexlStatus CloseSubdir(FsDir* dir) noexcept override;
    VexlStatus CloseFile(FsFile* file) noexcept override;
    VexlStatus OpenFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept override;
    VexlStatus FindFirst(NameType type, const void* pattern, std::uint32_t length, FsFind** find) noexcept override;
    VexlStatus FindNext(FsFind* find, FsEntryInfo* info) noexcept override;
    VexlStatus LookupEntry(NameType type, const void* name, std::uint32_t length, FsEntryInfo* info) noexcept override;
    VexlStatus GetEntryId(NameType type, const void* name, std::uint32_t length,
                          std::uint32_t* identity) noexcept override;

    // Walks the records from *cursor (all ones: the start; else the record there, found last time, is
    // passed over) and points *found at the first one that matches, inside the window (good until
    // the directory reads again), leaving its position in *cursor. The later records of a file of
    // several extents are not entries of their own. VEXL_ERR_NOT_FOUND at the end of the data.
    // The entry name of the record found goes to entry (kNameBytes) when given, its length to
    // *entryLength. A listing keeps its point: a walk that goes on from the record it answered
    // last starts at the record after it.
    VexlStatus ScanEntries(const char* name, const std::uint8_t** found, std::uint32_t* cursor, bool match,
                           char* entry = nullptr, std::uint32_t* entryLength = nullptr,
                           Vexl::iso::ListPoint* point = nullptr) noexcept;
    // 0 when the record's 8-bit entry name (made into entry, kNameBytes, its length into *length)
    // matches (a name sought with match, else a pattern).
    VexlStatus MatchRecord(const std::uint8_t* record, const char* name, bool match, char* entry,
                           std::uint32_t* length) noexcept;
    // The extents of the file whose first record is at cursor, in order, into extents (null: only
    // counted) and their total size.
    VexlStatus ReadExtents(std::uint32_t cursor, Vexl::iso::FileExtent* extents, std::uint32_t capacity,
                           std::uint32_t* count, std::uint64_t* size) noexcept;
    // The size of the entry whose record (at cursor) was found: a file's extents summed.
    VexlStatus EntrySize(const std::uint8_t* record, std::uint32_t cursor, std::uint64_t* size) noexcept;

    std::uint32_t Extent() const noexcept { return extent_; }
    std::uint32_t DataLength() const noexcept { return length_; }

private:
    VexlStatus Lookup(NameType type, const void* name, std::uint32_t length, std::uint8_t* record,
                      std::uint32_t* cursor) noexcept;
    // Points record at the record at or after *cursor (moved there), reading its window.
    // VEXL_ERR_NOT_FOUND past the last record.
    VexlStatus NextRecord(std::uint64_t* cursor, const std::uint8_t** record) noexcept {
        // A record in the window held, as most are, is answered here; the rest take the walk.
        const std::uint32_t b = Vol()->BlockSize();
        if (held_ != Vexl::iso::kNotHeld && *cursor >= held_ && *cursor - held_ < heldBytes_ && *cursor < length_) {
            const std::uint8_t* p = block_.data() + (*cursor - held_);
            const std::uint32_t off = static_cast<std::uint32_t>(*cursor) & (b - 1);
            const std::uint32_t len = p[Vexl::iso::kRecLength];
            if (len != 0 && off + Vexl::iso::kRecordFixedSize <= b && off + len <= b) {
                *record = p;
                return VEXL_SUCCESS;
            }
        }
        return WalkToRecord(cursor, record);
    }
    VexlStatus WalkToRecord(std::uint64_t* cursor, const std::uint8_t** record) noexcept;
    // Reads the window from byte start of the directory (a multiple of the window's size) that
    // holds the block at byte wanted.
    VexlStatus ReadWindow(std::uint64_t start, std::uint64_t wanted) noexcept;
    void DropBlock() noexcept;
    IsoVolume* Vol() const noexcept { return static_cast<IsoVolume*>(volume_); }

    std::uint32_t extent_ = 0;
    std::uint32_t length_ = 0;
    // The directory's blocks are read a window at a time, each window in one request: a listing
    // or a lookup in a directory of a few blocks reads it once, not a block per request.
    static constexpr std::uint32_t kWindowBytes = 64u << 10;
    std::uint32_t held_ = Vexl::iso::kNotHeld;       // byte position of the window in the buffer
    std::uint32_t heldBytes_ = 0;                    // bytes of the directory in the buffer
    std::uint32_t lastFound_ = Vexl::iso::kNotHeld;  // byte position of the last record answered
    Vexl::MemBuffer<std::uint8_t> block_;
};

class IsoFile : public FsFile {
public:
    explicit IsoFile(IsoVolume* volume) noexcept : FsFile(volume) {}
    ~IsoFile() override = default;

    // Takes the file's extents from its records in parent, the first of them at cursor.
    VexlStatus Make(IsoDir* parent, const std::uint8_t* record, std::uint32_t cursor) noexcept;

    VexlStatus GetInfo(FsEntryInfo* info) noexcept override;
    std::uint32_t GetId() noexcept override { return extent_; }
    VexlStatus GetSize(std::uint64_t* size, std::uint64_t* validSize) noexcept override;
    VexlStatus Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                    std::uint32_t count) noexcept override;

    std::uint32_t Extent() const noexcept { return extent_; }
    std::uint64_t DataLength() const noexcept { return length_; }

private:
    // Brings block (a block of the device) into the cache.
    VexlStatus LoadBlock(std::uint64_t block) noexcept;
    // Copies count bytes from offset of extent e into out (count stays within the extent).
    VexlStatus ReadExtent(const Vexl::iso::FileExtent& e, std::uint64_t offset, std::uint32_t count, std::uint8_t* out,
                          std::uint32_t* done) noexcept;
    // The extent holding byte pos of the file (pos below the size).
    const Vexl::iso::FileExtent& ExtentAt(std::uint64_t pos) const noexcept;
    IsoVolume* Vol() const noexcept { return static_cast<IsoVolume*>(volume_); }

    std::uint32_t extent_ = 0;
    std::uint64_t length_ = 0;
    Vexl::MemBuffer<Vexl::iso::FileExtent> extents_;
    std::uint32_t extentCount_ = 0;
    std::uint64_t cached_ = ~std::uint64_t{0};
    Vexl::MemBuffer<std::uint8_t> cache_;
};

// Fills an entry record from a directory record and the entry's size; name (its length n) is the
// record's entry name when the caller has it already.
VexlStatus IsoFillEntryInfo(StringOps* strings, MemoryOps* memory, const std::uint8_t* record, std::uint64_t size,
                            FsEntryInfo* info, const char* name = nullptr, std::uint32_t n = 0) noexcept;

// The driver's factory (its description is in IsoDriver.cpp).
FsVolume* CreateIsoVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;
