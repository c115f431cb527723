// Registry hive files mounted as volumes: keys are directories, values are files.
#pragma once

#include <cstdint>

#include "vexl/driver/FsObject.h"
#include "vexl/driver/Types.h"

namespace Vexl::reg {

using Vexl::LoadLe16;
using Vexl::LoadLe32;
using Vexl::LoadLe64;
using Vexl::StoreLe32;

inline constexpr std::uint32_t kBaseBlockSize = 4096;
inline constexpr std::uint32_t kSector = 512;
inline constexpr std::uint32_t kBinHeader = 32;
inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;
inline constexpr std::uint32_t kSegmentBytes = 16344;  // data bytes per big-data segment
inline constexpr std::uint32_t kInlineBit = 0x80000000u;
// Bin headers are read in windows of this many bytes when a hive is indexed or searched.
inline constexpr std::uint32_t kIndexWindow = 64u << 10;
// Bins read ahead of a miss in hive order: the first run, and the most one request brings.
inline constexpr std::uint32_t kFirstAhead = 16u << 10;
inline constexpr std::uint32_t kReadAhead = 256u << 10;
// What a miss elsewhere reads of a hive indexed as reached: the page holding the offset.
inline constexpr std::uint32_t kPage = 4096;

// Base block fields.
inline constexpr std::uint32_t kBbSeq1 = 4;
inline constexpr std::uint32_t kBbSeq2 = 8;
inline constexpr std::uint32_t kBbTime = 12;
inline constexpr std::uint32_t kBbMajor = 20;
inline constexpr std::uint32_t kBbMinor = 24;
inline constexpr std::uint32_t kBbType = 28;
inline constexpr std::uint32_t kBbFormat = 32;
inline constexpr std::uint32_t kBbRoot = 36;
inline constexpr std::uint32_t kBbLength = 40;
inline constexpr std::uint32_t kBbFileName = 48;
inline constexpr std::uint32_t kBbChecksum = 508;

// Key cell fields.
inline constexpr std::uint32_t kNkFlags = 6;
inline constexpr std::uint32_t kNkTime = 8;
inline constexpr std::uint32_t kNkSubkeyCount = 24;
inline constexpr std::uint32_t kNkSubkeyList = 32;
inline constexpr std::uint32_t kNkValueCount = 40;
inline constexpr std::uint32_t kNkValueList = 44;
inline constexpr std::uint32_t kNkNameLength = 76;
inline constexpr std::uint32_t kNkName = 80;
inline constexpr std::uint16_t kNkCompressed = 0x20;

// Value cell fields.
inline constexpr std::uint32_t kVkNameLength = 6;
inline constexpr std::uint32_t kVkDataLength = 8;
inline constexpr std::uint32_t kVkData = 12;
inline constexpr std::uint32_t kVkType = 16;
inline constexpr std::uint32_t kVkFlags = 20;
inline constexpr std::uint32_t kVkName = 24;

// XOR of the first 127 dwords, with 0 and all ones kept out of the stored value.
std::uint32_t RegBaseBlockChecksum(const std::uint8_t* block) noexcept;
// The bin header h standing at hive offset pos of a hive of length bytes: its signature, its own
// offset, and a size of whole sectors inside the hive, which goes to *size. False otherwise.
bool RegBinHeader(const std::uint8_t* h, std::uint32_t pos, std::uint32_t length, std::uint32_t* size) noexcept;

// Signed difference of two names in upper-cased code points (8-bit names are Latin-1). len1 is in
// characters; len2 is in bytes when name 2 is UTF-16, in characters otherwise.
int RegCompareNames(const void* name1, bool wide1, std::uint32_t len1, const void* name2, bool wide2,
                    std::uint32_t len2) noexcept;
std::uint32_t RegNameHash(const void* name, bool wide, std::uint32_t length) noexcept;
// The form in which names holding the path separator are shown: '/' stands as U+FF0F (FULLWIDTH
// SOLIDUS), which a caller's name may hold where the stored one has '/'.
inline constexpr char16_t kShownSlash = 0xFF0F;
// True when the name is exactly "(default)".
bool RegIsDefaultName(const void* name, bool wide, std::uint32_t length) noexcept;

// A caller's name in the form the lookups take: an 8-bit name holding bytes above 0x7F is UTF-8 and
// is converted to UTF-16 through StringOps (bytes that do not convert stay Latin-1 code points);
// every other name is taken as it is.
// Take puts the form into the caller's variables; it lives as long as this holder.
class RegArgName {
public:
    void Take(StringOps* strings, NameType* type, const void** name, std::uint32_t* length) noexcept;

private:
    char16_t wide_[VEXL_MAX_LONG_NAME + 1] = {};
};

// A stored name inside a cell.
struct RegName {
    const std::uint8_t* bytes = nullptr;
    std::uint32_t byteLength = 0;
    bool compressed = true;
    std::uint32_t Chars() const noexcept { return compressed ? byteLength : byteLength / 2; }
    std::uint32_t CharAt(std::uint32_t i) const noexcept { return compressed ? bytes[i] : LoadLe16(bytes + 2 * i); }
    // A compressed name goes out as 8-bit text while it is plain ASCII without '/'.
    bool ShownNarrow() const noexcept;
    // Character i as shown: compressed bytes are Latin-1, '/' is kShownSlash.
    char16_t ShownAt(std::uint32_t i) const noexcept {
        const std::uint32_t c = CharAt(i);
        return c == '/' ? kShownSlash : static_cast<char16_t>(c);
    }
};

}  // namespace Vexl::reg

class RegKeyDir;
class RegValueFile;

struct RegBinInfo {
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t cellsOk;   // the cell walk fills the bin exactly (known once the bin is read)
    std::uint32_t dirty;     // changed in memory since last written
    std::uint8_t* data;      // the bin's own buffer while cached (bins read one by one), else null
    std::uint32_t lastUse;   // the operation that last reached the bin
};

// Hives up to wholeLimit bytes of bins are read whole at mount; larger ones bin by bin on demand,
// keeping about cacheBudget bytes of unchanged bins between operations. Process-wide; tests and
// measurements set them.
void RegSetCacheLimits(std::uint32_t wholeLimit, std::uint32_t cacheBudget) noexcept;
// Sets the limits for its lifetime and then puts back the ones it found.
class RegCacheLimitsScope {
public:
    RegCacheLimitsScope(std::uint32_t wholeLimit, std::uint32_t cacheBudget) noexcept;
    ~RegCacheLimitsScope();
    RegCacheLimitsScope(const RegCacheLimitsScope&) = delete;
    RegCacheLimitsScope& operator=(const RegCacheLimitsScope&) = delete;

private:
    std::uint32_t wholeLimit_;
    std::uint32_t cacheBudget_;
};

class RegVolume : public FsVolume {
public:
    RegVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept : FsVolume(memory, strings, time) {}
    ~RegVolume() override;

    VexlStatus Init(Vexl::CRWBlock* device, std::uint32_t options) noexcept override;
    VexlStatus OpenRoot() noexcept override;
    VexlStatus GetVolumeInfo(std::uint64_t* freeClusters, std::uint64_t* totalClusters, std::uint32_t* clusterSize,
                             void* serial, NameType labelType, void* label, std::uint32_t labelCapacity,
                             std::uint32_t* state, std::uint32_t* sectorSize) noexcept override;
    VexlStatus IoControl(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                         std::uint32_t outputSize, std::uint32_t* bytesReturned) noexcept override;
    bool CompareNames(NameType type, const void* a, const void* b, std::uint32_t length,
                      bool caseInsensitive) noexcept override;

    // The cell in use at a hive offset, lying wholly inside a sound bin: its start (the size field)
    // and its size in bytes; null otherwise.
    const std::uint8_t* CellAt(std::uint32_t offset, std::uint32_t* size) const noexcept;
    // The same, and the cell carries the two-letter signature at byte 4 and holds at least min bytes.
    const std::uint8_t* SignedCellAt(std::uint32_t offset, const char* signature, std::uint32_t min,
                                     std::uint32_t* size) const noexcept;
    std::uint32_t MinorVersion() const noexcept { return Vexl::LoadLe32(base_ + Vexl::reg::kBbMinor); }
    std::uint32_t MajorVersion() const noexcept { return Vexl::LoadLe32(base_ + Vexl::reg::kBbMajor); }
    bool ReadOnly() const noexcept;

    VexlStatus Flush() noexcept override;
    VexlStatus SetVolumeInfo(const void* serial, NameType labelType, const void* label,
                             std::uint32_t state) noexcept override;

    // Writable view of a cell in use (as CellAt); the cell's bin is marked changed.
    std::uint8_t* ChangeCell(std::uint32_t offset, std::uint32_t* size = nullptr) noexcept;
    // A new cell of n data bytes (best fit in the bins, else a new bin); its data is zeroed.
    // Pointers into the hive from before the call may be stale afterwards.
    VexlStatus AllocCell(std::uint32_t n, std::uint32_t* offset) noexcept;
    // Grows a cell to hold n data bytes, moving it (and its old data) when it has no room.
    VexlStatus ReallocCell(std::uint32_t old, std::uint32_t n, std::uint32_t* offset) noexcept;
    // Frees a cell in use, joining it with free neighbours; VEXL_ERR_CORRUPT when none is there.
    VexlStatus FreeCell(std::uint32_t offset) noexcept;
    // Writes the changed bins.
    VexlStatus WriteChanged() noexcept;

    // Held by every operation that reaches cells: cells stay where they are until the outermost
    // operation ends, when the cache of a hive read bin by bin is brought back within its budget.
    class Operation {
    public:
        explicit Operation(const RegVolume* volume) noexcept;
        ~Operation();
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;

    private:
        RegVolume* volume_;
    };
    // Counts the changes made to cells: what was learnt of the hive stays true while it stands.
    std::uint32_t Changes() const noexcept { return changes_; }
    // Paths are resolved from the root each time: the subkey found last under a key, for the same
    // name bytes and while nothing changed, is the subkey the search would find again.
    bool RecalledSubkey(std::uint32_t parent, bool wide, const void* name, std::uint32_t bytes,
                        std::uint32_t* child) const noexcept;
    void RememberSubkey(std::uint32_t parent, bool wide, const void* name, std::uint32_t bytes,
                        std::uint32_t child) noexcept;
    // Bins held in memory (for tests and measurements).
    std::uint32_t CachedBins() const noexcept;
    bool ReadWhole() const noexcept { return whole_; }

private:
    VexlStatus LoadBins() noexcept;
    VexlStatus IndexBins() noexcept;
    void IndexPages() noexcept;
    // A hive only read, and read bin by bin, is indexed as it is reached (reachbins.cpp): false
    // without memory for the index, when every bin is indexed at mount instead.
    bool StartReaching() noexcept;
    // The bin holding a hive offset, read with the bins after it that a run in hive order brings and
    // indexed: its header is found searching back from the offset. Null when no sound bin holds it.
    RegBinInfo* Reach(std::uint32_t offset) const noexcept;
    // The header of the bin holding offset, searched back from it: first in window (hive bytes from
    // from on, up to the offset's sector at least), then in the bytes before, read a window at a time.
    bool FindBinStart(std::uint32_t offset, const std::uint8_t* window, std::uint32_t from, std::uint32_t* start,
                      std::uint32_t* size) const noexcept;
    // Indexes a bin whose sectors no bin indexed holds; answers its index (kNone: no room).
    std::uint32_t Register(std::uint32_t offset, std::uint32_t size) const noexcept;
    // Misses in hive order read more and more ahead, any other miss no more than it needs.
    void GrowAhead(bool inOrder) const noexcept;
    // The bin's bytes copied into a buffer of its own, cached (false without memory).
    bool Keep(RegBinInfo& bin, const std::uint8_t* bytes) const noexcept;
    // The bin holding a hive offset, read into the cache when it is not there yet (null when no
    // bin holds it or it cannot be read).
    RegBinInfo* BinFor(std::uint32_t offset) const noexcept;
    RegBinInfo* FindBin(std::uint32_t offset) const noexcept;
    VexlStatus LoadBin(RegBinInfo& bin) const noexcept;
    // Reads the bin into a buffer of its own, its header checked against the index.
    VexlStatus ReadAlone(RegBinInfo& bin) const noexcept;
    void DropBin(RegBinInfo& bin) const noexcept;
    // Marks the bin reached by the current operation: among the last the cache lets go.
    void Touch(RegBinInfo& bin) const noexcept { bin.lastUse = clock_; }
    // A buffer for a bin of size bytes: one a dropped bin left, else a new one (null without memory).
    std::uint8_t* BinBuffer(std::uint32_t size) const noexcept;
    void GiveBack(std::uint8_t* data, std::uint32_t size) const noexcept;
    void Trim() noexcept;
    // The bytes at a hive offset inside a bin already in memory.
    std::uint8_t* At(std::uint32_t offset) const noexcept;
    std::uint32_t BestFit(const RegBinInfo& bin, std::uint32_t c) const noexcept;
    VexlStatus AddBin(std::uint32_t size) noexcept;
    VexlStatus WriteBase() noexcept;
    VexlStatus BeginWrite() noexcept;
    VexlStatus EndWrite() noexcept;
    VexlStatus WriteBin(RegBinInfo& bin) noexcept;

    std::uint32_t options_ = 0;
    bool readOnly_ = false;
    bool writing_ = false;  // the first sequence number is ahead on disk
    std::uint8_t base_[Vexl::reg::kSector] = {};
    bool mounted_ = false;
    bool whole_ = true;                      // every bin read at mount into hive_
    bool reaching_ = false;                  // bins indexed as reached (bins_ in that order)
    Vexl::MemBuffer<std::uint8_t> hive_;     // every bin, indexed by hive offset (whole_)
    mutable Vexl::MemBuffer<RegBinInfo> bins_;  // every bin, sorted by offset (reached: as reached)
    mutable std::uint32_t binCount_ = 0;
    // Bin index by hive sector, as mounted; reached: of every bin indexed, kNone elsewhere.
    mutable Vexl::MemBuffer<std::uint32_t> binOfSector_;
    mutable std::uint32_t lastBin_ = 0;      // the bin found last
    mutable std::uint32_t nextMiss_ = 0;     // the bin after the last one read (reached: its offset)
    mutable std::uint32_t ahead_ = 0;        // bytes a miss in hive order may read, its own bin included
    mutable Vexl::MemBuffer<std::uint8_t> run_;  // the bins of one such read
    std::uint32_t changes_ = 0;
    struct SubkeyMemo {
        std::uint32_t changes;
        std::uint32_t parent;  // 0 (never a key: bin headers sit there): empty
        std::uint32_t child;
        std::uint32_t bytes;   // of name, plus 0x8000 for UTF-16
        std::uint8_t name[64];
    };
    static constexpr std::uint32_t kSubkeyMemos = 64;
    SubkeyMemo subkeyMemo_[kSubkeyMemos] = {};
    mutable std::uint64_t cachedBytes_ = 0;  // bytes of bins in their own buffers
    // Scratch of Trim: the bins it may let go, by the operation that last reached each.
    Vexl::MemBuffer<std::uint64_t> trimOrder_;
    // Buffers of bins that left the cache, for the next bins of their size: a walk that reads bins
    // and lets them go in turn reuses the memory it has instead of spreading over the heap.
    struct Spare {
        std::uint32_t size;
        std::uint8_t* data;
    };
    static constexpr std::uint32_t kSpares = 16;
    mutable Spare spares_[kSpares] = {};
    mutable std::uint32_t spareCount_ = 0;
    std::uint32_t budget_ = 0;
    mutable std::uint32_t clock_ = 0;        // counts outermost operations
    std::uint32_t depth_ = 0;
};

class RegKeyFind : public FsFind {
public:
    explicit RegKeyFind(FsDir* dir) noexcept : FsFind(dir) {}
    ~RegKeyFind() override = default;

    VexlStatus SetPattern(MemoryOps* memory, NameType type, const void* pattern, std::uint32_t length) noexcept;
    bool MatchAll() const noexcept { return matchAll_; }
    NameType Type() const noexcept { return type_; }
    const void* Pattern() const noexcept { return pattern_.data(); }
    std::uint32_t Length() const noexcept { return length_; }

private:
    bool matchAll_ = false;
    NameType type_ = 0;
    std::uint32_t length_ = 0;
    Vexl::MemBuffer<std::uint8_t> pattern_;  // terminated
};

class RegKeyDir : public FsDir {
public:
    explicit RegKeyDir(RegVolume* volume) noexcept : FsDir(volume) {}
    ~RegKeyDir() override;

    // Binds the key cell at offset (parent null: the root, named "/").
    VexlStatus OpenKey(RegKeyDir* parent, std::uint32_t offset) noexcept;

    VexlStatus NameEquals(NameType type, const void* name, std::uint32_t length) noexcept override;
    VexlStatus GetInfo(FsEntryInfo* info) noexcept override;
    std::uint32_t GetId() noexcept override { return offset_; }
    VexlStatus OpenEntry(NameType type, const void* name, std::uint32_t length, FsNode** node,
                         FsEntryInfo* info) noexcept override;
    VexlStatus OpenSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept override;
    VexlStatus CloseSubdir(FsDir* dir) noexcept override;
    VexlStatus CloseFile(FsFile* file) noexcept override;
    VexlStatus CreateLink(FsNode*, NameType, const void*, std::uint32_t) noexcept override {
        return VEXL_ERR_NOT_IMPLEMENTED;
    }
    VexlStatus OpenFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept override;
    VexlStatus FindFirst(NameType type, const void* pattern, std::uint32_t length, FsFind** find) noexcept override;
    VexlStatus FindNext(FsFind* find, FsEntryInfo* info) noexcept override;
    VexlStatus LookupEntry(NameType type, const void* name, std::uint32_t length, FsEntryInfo* info) noexcept override;
    VexlStatus GetEntryId(NameType type, const void* name, std::uint32_t length,
                          std::uint32_t* identity) noexcept override;
    VexlStatus CountEntries(bool* isEmpty, std::uint32_t* subdirs, std::uint32_t* files) noexcept override;
    VexlStatus SetInfo(const FsEntryInfo* info, std::uint32_t flags) noexcept override;
    VexlStatus Flush(std::uint32_t release) noexcept override;
    VexlStatus CreateSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept override;
    VexlStatus CreateFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept override;
    VexlStatus Delete(NameType type, const void* name, std::uint32_t length) noexcept override;
    VexlStatus Rename(NameType type, const void* name, std::uint32_t length, NameType newType, FsDir* target,
                      const void* newName, std::uint32_t newLength) noexcept override;
    VexlStatus SetEntryInfo(NameType type, const void* name, std::uint32_t length, const FsEntryInfo* info,
                            std::uint32_t flags) noexcept override;

    // Raises the key's largest value data size to size.
    void RaiseMaxValueData(std::uint32_t size) noexcept;

    // Hive offset of subkey i (in list order, leaf after leaf under an index).
    VexlStatus SubkeyAt(std::uint32_t index, std::uint32_t* offset) noexcept;
    // Hive offset of value i (in list order); cell is the key's own when the caller has it at hand.
    VexlStatus ValueAt(std::uint32_t index, std::uint32_t* offset, const std::uint8_t* cell = nullptr) noexcept;
    VexlStatus FindSubkey(NameType type, const void* name, std::uint32_t length, std::uint32_t* offset) noexcept;
    VexlStatus SearchSubkeys(const std::uint8_t* cell, const void* name, bool wide, std::uint32_t n,
                             std::uint32_t* offset) noexcept;
    VexlStatus FindValue(NameType type, const void* name, std::uint32_t length, std::uint32_t* offset) noexcept;
    std::uint64_t LastWriteTime() const noexcept;
    std::uint32_t SubkeyCount() const noexcept;
    std::uint32_t ValueCount() const noexcept;

private:
    RegVolume* Vol() const noexcept { return static_cast<RegVolume*>(volume_); }
    const std::uint8_t* Cell() const noexcept;
    VexlStatus InsertSubkey(std::uint32_t key, const std::uint8_t* name, bool wide, std::uint32_t chars) noexcept;
    VexlStatus RemoveSubkey(std::uint32_t key) noexcept;
    // A new subkey's or value's name: a writable hive, a valid name (a subkey's not empty) that no
    // subkey or value of this key holds yet.
    VexlStatus CheckNewName(NameType type, const void* name, std::uint32_t length, bool subkey,
                            std::uint32_t* chars) noexcept;
    VexlStatus DeleteTree(std::uint32_t key, std::uint32_t depth) noexcept;
    VexlStatus RemoveValue(std::uint32_t key, std::uint32_t value) noexcept;
    bool IsOpen(std::uint32_t offset) const noexcept;

    std::uint32_t offset_ = Vexl::reg::kNone;
    // The leaf of an "ri" index found last and the position of its first entry, so that a listing
    // goes on from there instead of counting the leaves from the first again.
    struct LeafHint {
        std::uint32_t changes = 0;
        std::uint32_t list = Vexl::reg::kNone;
        std::uint32_t leaf = 0;
        std::uint32_t first = 0;
    } hint_;
};

class RegValueFile : public FsFile {
public:
    explicit RegValueFile(RegVolume* volume) noexcept : FsFile(volume) {}
    ~RegValueFile() override = default;

    VexlStatus OpenValue(RegKeyDir* parent, std::uint32_t offset) noexcept;

    VexlStatus NameEquals(NameType type, const void* name, std::uint32_t length) noexcept override;
    VexlStatus GetInfo(FsEntryInfo* info) noexcept override;
    std::uint32_t GetId() noexcept override { return offset_; }
    VexlStatus GetSize(std::uint64_t* size, std::uint64_t* validSize) noexcept override;
    VexlStatus Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                    std::uint32_t count) noexcept override;
    VexlStatus MapRange(const std::uint64_t*, std::uint32_t, std::uint64_t*, std::uint64_t*) noexcept override {
        return VEXL_ERR_NOT_IMPLEMENTED;
    }

    VexlStatus SetInfo(const FsEntryInfo* info, std::uint32_t flags) noexcept override;
    VexlStatus Flush(std::uint32_t release) noexcept override;
    VexlStatus SetSize(const std::uint64_t* newSize, std::uint32_t option) noexcept override;
    VexlStatus Write(const std::uint64_t* position, std::uint32_t* done, const void* buffer,
                     std::uint32_t count) noexcept override;

    std::uint32_t Type() const noexcept;
    VexlStatus SetType(std::uint32_t type) noexcept;
    std::uint32_t Length() const noexcept { return length_; }

private:
    // Copies data bytes [position, position + count) out of (or, with write, into) the value.
    VexlStatus DataIo(std::uint32_t position, std::uint8_t* bytes, std::uint32_t count, bool write) noexcept;
    VexlStatus Resize(std::uint32_t n) noexcept;
    RegVolume* Vol() const noexcept { return static_cast<RegVolume*>(volume_); }
    VexlStatus BigDataIo(std::uint32_t position, std::uint8_t* bytes, std::uint32_t count, bool write) noexcept;

    std::uint32_t offset_ = Vexl::reg::kNone;
    std::uint32_t length_ = 0;      // m: data bytes
    bool inline_ = false;
    bool big_ = false;
};

// Entry records of keys and values (value times are the owning key's).
VexlStatus RegKeyInfo(const RegVolume* volume, std::uint32_t offset, FsEntryInfo* info) noexcept;
VexlStatus RegValueInfo(const RegVolume* volume, std::uint32_t offset, std::uint64_t keyTime,
                        FsEntryInfo* info) noexcept;
// The stored name of a key or value cell; false when it does not fit the cell.
bool RegKeyName(const std::uint8_t* cell, std::uint32_t size, Vexl::reg::RegName* name) noexcept;
bool RegValueName(const std::uint8_t* cell, std::uint32_t size, Vexl::reg::RegName* name) noexcept;
// Opens a key or value node under its stored name (VEXL_ERR_NAME_TOO_LONG when it does not fit);
// the caller traces the failure under its own file.
VexlStatus RegOpenNode(FsNode* node, FsDir* parent, const Vexl::reg::RegName& name, NodeKind kind) noexcept;
// A caller's name checked: its type, and its characters up to length or a terminating zero.
VexlStatus RegCheckName(NameType type, const void* name, std::uint32_t length, std::uint32_t* chars) noexcept;
// Frees the data cells of a value (inline data has none).
VexlStatus RegFreeValueData(RegVolume* volume, std::uint32_t value) noexcept;
// A caller's name in its stored form: one byte per character when every character is below 256,
// else UTF-16. Answers the stored byte length (out holds 2 * chars bytes at least).
std::uint32_t RegCompressName(std::uint8_t* out, NameType type, const void* name, std::uint32_t chars,
                              bool* compressed) noexcept;

// The driver's factory (its description is in RegDriver.cpp).
FsVolume* CreateRegVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;
