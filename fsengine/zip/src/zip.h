// The ZIP driver's objects: a read-only volume over an archive, directories implied by entry names,
// files that inflate entry data, and the enumerator. The central directory is read in one piece and
// parsed here at mount; minizip finds and reads entry data through the I/O callbacks of the volume,
// which serve it from one 64 KB window of the device.
#pragma once

#include <cstdint>

#include <unzip.h>
#include <zlib.h>

#include "vexl/driver/FsObject.h"
#include "vexl/driver/Names.h"
#include "vexl/driver/Types.h"

class ZipDir;
class ZipFile;

// One archive entry, as read from the central directory at mount.
struct ZipEntry {
    std::uint64_t compressedSize;
    std::uint64_t uncompressedSize;
    std::uint64_t record;      // the central record's offset as minizip counts it (unzGoToFilePos64)
    std::uint32_t index;       // place in the central directory
    std::uint32_t dosDate;
    std::uint32_t crc;
    std::uint32_t external;    // external attributes
    std::uint16_t flags;       // general-purpose bits
    std::uint16_t method;
    std::uint16_t internal;    // internal attributes
    std::uint32_t nameOffset;  // into the volume's name pool (terminated)
    std::uint32_t nameLength;  // bytes
    std::uint64_t sortKey;     // the name's first eight bytes, big-endian, zero padded
};

// Where the central directory lies, from the end record (or its Zip64 form).
struct ZipDirectoryPlace {
    std::uint64_t entries;  // announced
    std::uint64_t size;     // bytes
    std::uint64_t offset;   // as recorded
    std::uint64_t shift;    // bytes in front of the archive (a self-extractor's stub): offsets move by it
};

// 32-bit DOS date and time (local) to 100-ns units since 1601; no time-zone bias is applied.
std::uint64_t ZipDosTimeToFileTime(std::uint32_t dos) noexcept;
std::uint64_t ZipDosFieldsToFileTime(std::uint32_t day, std::uint32_t month, std::uint32_t years,
                                     std::uint32_t seconds, std::uint32_t minutes, std::uint32_t hours) noexcept;

// The entry's name in UTF-8 as ZIP readers show it, into out (capacity bytes; three per stored byte
// always suffice); answers its length. With the UTF-8 flag the stored bytes are UTF-8; without it a
// valid Info-ZIP Unicode path field (0x7075) gives the name, else stored bytes that are well-formed
// UTF-8 stay as they are (as unzip shows them here) and any others are code page 437, the format's
// default. Empty and "." segments before a "/" are dropped (a leading "/" among them), as unzip does.
std::uint32_t ZipDecodeName(std::uint32_t flags, const std::uint8_t* raw, std::uint32_t rawLength,
                            const std::uint8_t* extra, std::uint32_t extraLength, char* out,
                            std::uint32_t capacity) noexcept;

inline constexpr std::uint32_t kZipWindow = 65536;
inline constexpr std::uint32_t kZipNameMax = 256;  // bytes of one converted name component

class ZipVolume final : public FsVolume {
public:
    ZipVolume(MemoryOps* m, StringOps* s, TimeSource* t) noexcept;
    ~ZipVolume() override;

    VexlStatus Init(Vexl::CRWBlock* device, std::uint32_t options) noexcept override;
    VexlStatus OpenRoot() noexcept override;
    VexlStatus CloseRoot() noexcept override;
    VexlStatus GetVolumeInfo(std::uint64_t* freeClusters, std::uint64_t* totalClusters, std::uint32_t* clusterSize,
                             void* serial, NameType labelType, void* label, std::uint32_t labelCapacity,
                             std::uint32_t* state, std::uint32_t* sectorSize) noexcept override;
    VexlStatus IoControl(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                         std::uint32_t outputSize, std::uint32_t* bytesReturned) noexcept override;

    // --- driver internals ---
    std::uint32_t EntryCount() const noexcept { return count_; }
    const ZipEntry& Entry(std::uint32_t i) const noexcept { return entries_[i]; }
    const char* EntryName(std::uint32_t i) const noexcept { return names_.data() + entries_[i].nameOffset; }
    // Index of the entry named exactly name (first in table order), or -1.
    std::int64_t FindEntry(const char* name, std::uint32_t length) noexcept;
    // Index of the first entry (table order) whose name begins with prefix, or -1.
    std::int64_t FindEntryWithPrefix(const char* prefix, std::uint32_t length) noexcept;
    // First index whose name does not sort before prefix.
    std::uint32_t LowerBound(const char* prefix, std::uint32_t length) noexcept;
    bool HasPrefix(std::uint32_t i, const char* prefix, std::uint32_t length) noexcept;
    // First index from "from" on whose name does not begin with prefix, where the name at from - 1
    // does (names with one prefix lie together in the sorted table).
    std::uint32_t PrefixEnd(const char* prefix, std::uint32_t length, std::uint32_t from) noexcept;

    void ForgetPassword() noexcept;
    const char* Password() const noexcept { return password_; }
    // minizip's handle (null until OpenArchive).
    unzFile Archive() const noexcept { return archive_; }
    // Opens minizip's handle on first use: VEXL_ERR_BAD_ZIP when it cannot read the archive.
    VexlStatus OpenArchive() noexcept;
    // The file whose entry data stream is open in the archive handle (null when none).
    ZipFile* StreamOwner() const noexcept { return streamOwner_; }
    void SetStreamOwner(ZipFile* f) noexcept { streamOwner_ = f; }
    // Close the open entry data stream, whoever owns it.
    void CloseStream() noexcept;
    void SetByteDevice() noexcept { if (device_ != nullptr) device_->SetBlockSize(1); }

    // Reader state of the I/O callbacks.
    struct Reader {
        Vexl::CRWBlock* device;
        std::uint64_t size;  // of the archive, which starts base bytes into the device
        std::uint64_t base;
        std::uint64_t position;
        std::uint64_t windowStart;
        std::uint32_t windowLength;
        bool failed;
        std::uint8_t* window;
    };
    Reader& IoState() noexcept { return reader_; }
    // Reads length bytes at offset of the archive, straight from the device; false when they are
    // not all there or the device fails.
    bool ReadAt(std::uint64_t offset, std::uint8_t* out, std::uint32_t length) noexcept;

private:
    // Finds the end record: VEXL_ERR_UNRECOGNIZED_FS (untraced) when there is none we can read.
    VexlStatus FindDirectory(ZipDirectoryPlace* place) noexcept;
    // Reads the central directory and parses every record into the entry table.
    VexlStatus LoadEntries(const ZipDirectoryPlace& place) noexcept;
    VexlStatus ParseRecord(const std::uint8_t* record, std::uint32_t length, std::uint64_t at, ZipEntry* e) noexcept;
    void SortEntries() noexcept;

    Vexl::MemBuffer<ZipEntry> entries_;
    std::uint32_t count_ = 0;
    Vexl::MemBuffer<char> names_;
    std::uint32_t namesUsed_ = 0;
    unzFile archive_ = nullptr;
    char* password_ = nullptr;
    ZipFile* streamOwner_ = nullptr;
    zlib_filefunc64_def io_{};
    Vexl::MemBuffer<std::uint8_t> window_;
    Reader reader_{};
};

class ZipDir final : public FsDir {
public:
    explicit ZipDir(ZipVolume* volume) noexcept : FsDir(volume), zip_(volume) {}
    ~ZipDir() override;

    // Names the directory (one path component, empty for the root) and builds its archive path.
    VexlStatus Bind(ZipDir* parent, const char* name, std::uint32_t length) noexcept;

    VexlStatus GetInfo(FsEntryInfo* info) noexcept override;
    std::uint32_t GetId() noexcept override;

    VexlStatus OpenEntry(NameType type, const void* name, std::uint32_t length, FsNode** node,
                         FsEntryInfo* info) noexcept override;
    VexlStatus OpenSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept override;
    VexlStatus CloseSubdir(FsDir* dir) noexcept override;
    VexlStatus CloseFile(FsFile* file) noexcept override;
    VexlStatus OpenFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept override;
    VexlStatus FindFirst(NameType type, const void* pattern, std::uint32_t length, FsFind** find) noexcept override;
    VexlStatus FindNext(FsFind* find, FsEntryInfo* info) noexcept override;
    VexlStatus LookupEntry(NameType type, const void* name, std::uint32_t length, FsEntryInfo* info) noexcept override;
    VexlStatus GetEntryId(NameType type, const void* name, std::uint32_t length,
                          std::uint32_t* identity) noexcept override;

    // The archive path of the directory: "" for the root, "a/b/" below it.
    const char* Path() const noexcept { return path_.data() ? path_.data() : ""; }
    std::uint32_t PathLength() const noexcept { return pathLength_; }
    // An archive name made from the directory's path and a caller's name.
    struct EntryName {
        Vexl::MemBuffer<char> full;  // path + name, with room for a "/" and a terminator
        std::uint32_t length = 0;
        const char* component = nullptr;  // the converted name inside full
        std::uint32_t componentLength = 0;
    };
    // A missing or unconvertible name gives VEXL_ERR_INVALID_PARAMETER; one holding "/" names no
    // entry of this directory (VEXL_ERR_NOT_FOUND).
    VexlStatus MakeEntryName(NameType type, const void* name, std::uint32_t length, EntryName* out) noexcept;

private:
    ZipVolume* zip_;
    Vexl::MemBuffer<char> path_;
    std::uint32_t pathLength_ = 0;
};

class ZipFile final : public FsFile {
public:
    explicit ZipFile(ZipVolume* volume) noexcept : FsFile(volume), zip_(volume) {}
    ~ZipFile() override;

    VexlStatus Bind(ZipDir* parent, std::uint32_t entry, const char* name, std::uint32_t length) noexcept;
    std::uint32_t EntryIndex() const noexcept { return entry_; }

    VexlStatus GetInfo(FsEntryInfo* info) noexcept override;
    std::uint32_t GetId() noexcept override;
    VexlStatus GetSize(std::uint64_t* size, std::uint64_t* validSize) noexcept override;
    VexlStatus Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                    std::uint32_t count) noexcept override;

    // The archive handle lost this file's stream: the next read starts the inflate again.
    void StreamLost() noexcept;

private:
    VexlStatus Restart() noexcept;
    VexlStatus Fill() noexcept;
    // Next raw bytes of the entry's data, decrypted; 0 at its end.
    VexlStatus ReadRaw(std::uint8_t* out, std::uint32_t count, std::uint32_t* got) noexcept;
    void EndInflate() noexcept;

    ZipVolume* zip_;
    std::uint32_t entry_ = 0;
    Vexl::MemBuffer<std::uint8_t> buffer_;
    std::int64_t bufferStart_ = -1;  // offset in the entry data of buffer_[0]; -1 while empty
    std::uint32_t bufferValid_ = 0;
    std::uint64_t inflated_ = 0;  // bytes taken from the stream so far
    bool streamOpen_ = false;
    // The entry's data is read raw through minizip, decrypted and inflated here, so that encrypted
    // entries read whatever minizip was built with.
    z_stream inflate_{};
    bool inflating_ = false;
    bool inflateEnded_ = false;  // the deflate stream is complete
    Vexl::MemBuffer<std::uint8_t> raw_;
    std::uint32_t crc_ = 0;
    bool encrypted_ = false;
    std::uint32_t keys_[3] = {};
};

class ZipFind final : public FsFind {
public:
    explicit ZipFind(FsDir* dir) noexcept : FsFind(dir) {}
    ~ZipFind() override = default;

    static constexpr std::uint32_t kUnknown = 0xFFFFFFFFu;
    Vexl::MemBuffer<char> pattern;
    std::uint32_t patternLength = 0;
    bool matchAll = false;
    std::uint32_t first = kUnknown;  // the first entry of the directory's names, once looked up
};

// The driver's factory (its description is in ZipDriver.cpp).
FsVolume* CreateZipVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;
