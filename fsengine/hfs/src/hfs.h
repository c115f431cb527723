// HFS+ and HFSX volumes: volume header, B-trees, forks and extents, catalog, names, directories and files.
//
// On-disk records stay in their big-endian disk order in memory (B-tree nodes, catalog records, the
// volume header) and are read and written field by field through the byte-order helpers; keys built
// for a search use the same layout as keys on disk, so one comparison serves both.
#pragma once

#include <cstdint>

#include "vexl/driver/Bitmap.h"
#include "vexl/driver/ControlTable.h"
#include "vexl/Drivers.h"
#include "vexl/driver/FsObject.h"
#include "vexl/driver/Names.h"
#include "vexl/driver/RunList.h"
#include "vexl/driver/Types.h"

namespace Vexl::hfs {

// ---- volume header (512 bytes at byte 1024 of the volume) ----
inline constexpr std::uint32_t kHeaderOffset = 1024;
inline constexpr std::uint32_t kHeaderSize = 512;
inline constexpr std::uint16_t kSigHfsPlus = 0x482B;  // "H+"
inline constexpr std::uint16_t kSigHfsx = 0x4858;     // "HX"
inline constexpr std::uint16_t kSigWrapper = 0x4244;  // "BD"
inline constexpr std::uint32_t kVhSignature = 0;
inline constexpr std::uint32_t kVhVersion = 2;
inline constexpr std::uint32_t kVhAttributes = 4;
inline constexpr std::uint32_t kVhLastMounted = 8;
inline constexpr std::uint32_t kVhJournalInfoBlock = 12;
inline constexpr std::uint32_t kVhCreateDate = 16;
inline constexpr std::uint32_t kVhModifyDate = 20;
inline constexpr std::uint32_t kVhFileCount = 32;
inline constexpr std::uint32_t kVhFolderCount = 36;
inline constexpr std::uint32_t kVhBlockSize = 40;
inline constexpr std::uint32_t kVhTotalBlocks = 44;
inline constexpr std::uint32_t kVhFreeBlocks = 48;
inline constexpr std::uint32_t kVhNextAllocation = 52;
inline constexpr std::uint32_t kVhDataClump = 60;
inline constexpr std::uint32_t kVhNextCatalogId = 64;
inline constexpr std::uint32_t kVhWriteCount = 68;
inline constexpr std::uint32_t kVhEncodings = 72;
inline constexpr std::uint32_t kVhFinderInfo = 80;
inline constexpr std::uint32_t kVhVolumeId = 104;  // Finder info words 6 and 7
inline constexpr std::uint32_t kVhAllocationFork = 112;
inline constexpr std::uint32_t kVhExtentsFork = 192;
inline constexpr std::uint32_t kVhCatalogFork = 272;
inline constexpr std::uint32_t kVhAttributesFork = 352;
inline constexpr std::uint32_t kVhStartupFork = 432;

inline constexpr std::uint32_t kAttrUnmounted = 0x0100;
inline constexpr std::uint32_t kAttrInconsistent = 0x0800;  // fsck must look at the volume
inline constexpr std::uint32_t kAttrCnidsReused = 0x1000;
inline constexpr std::uint32_t kAttrJournaled = 0x2000;
inline constexpr std::uint32_t kAttrSoftwareLock = 0x8000;

// ---- fork record (80 bytes) ----
inline constexpr std::uint32_t kForkSize = 80;
inline constexpr std::uint32_t kForkLogicalSize = 0;
inline constexpr std::uint32_t kForkClumpSize = 8;
inline constexpr std::uint32_t kForkTotalBlocks = 12;
inline constexpr std::uint32_t kForkExtents = 16;
inline constexpr std::uint32_t kExtentsPerRecord = 8;
inline constexpr std::uint32_t kExtentRecordSize = 64;

// ---- special files ----
inline constexpr std::uint32_t kCnidRootParent = 1;
inline constexpr std::uint32_t kCnidRoot = 2;
inline constexpr std::uint32_t kCnidExtents = 3;
inline constexpr std::uint32_t kCnidCatalog = 4;
inline constexpr std::uint32_t kCnidBadBlocks = 5;
inline constexpr std::uint32_t kCnidAllocation = 6;
inline constexpr std::uint32_t kCnidStartup = 7;
inline constexpr std::uint32_t kCnidAttributes = 8;
inline constexpr std::uint32_t kFirstUserCnid = 16;

inline constexpr std::uint8_t kForkData = 0;
inline constexpr std::uint8_t kForkResource = 0xFF;

// ---- B-tree nodes ----
inline constexpr std::uint32_t kNodeDescriptorSize = 14;
inline constexpr std::uint32_t kNdForward = 0;
inline constexpr std::uint32_t kNdBackward = 4;
inline constexpr std::uint32_t kNdKind = 8;
inline constexpr std::uint32_t kNdHeight = 9;
inline constexpr std::uint32_t kNdRecords = 10;
inline constexpr std::int8_t kNodeLeaf = -1;
inline constexpr std::int8_t kNodeIndex = 0;
inline constexpr std::int8_t kNodeHeader = 1;
inline constexpr std::int8_t kNodeMap = 2;
// Header record fields (at byte 14 of node 0).
inline constexpr std::uint32_t kBthDepth = 0;
inline constexpr std::uint32_t kBthRoot = 2;
inline constexpr std::uint32_t kBthLeafRecords = 6;
inline constexpr std::uint32_t kBthFirstLeaf = 10;
inline constexpr std::uint32_t kBthLastLeaf = 14;
inline constexpr std::uint32_t kBthNodeSize = 18;
inline constexpr std::uint32_t kBthMaxKeyLength = 20;
inline constexpr std::uint32_t kBthTotalNodes = 22;
inline constexpr std::uint32_t kBthFreeNodes = 26;
inline constexpr std::uint32_t kBthClumpSize = 32;
inline constexpr std::uint32_t kBthType = 36;
inline constexpr std::uint32_t kBthCompareType = 37;
inline constexpr std::uint32_t kBthAttributes = 38;
inline constexpr std::uint32_t kBthSize = 106;
inline constexpr std::uint32_t kBtBigKeys = 0x2;
inline constexpr std::uint32_t kBtVariableIndexKeys = 0x4;
inline constexpr std::uint8_t kCompareBinary = 0xBC;
inline constexpr std::uint32_t kMaxDepth = 16;

// ---- catalog ----
inline constexpr std::uint32_t kMaxNameUnits = 255;
inline constexpr std::uint32_t kCatalogKeyMax = 6 + 2 * kMaxNameUnits;  // key length field value
inline constexpr std::uint32_t kKeyBufferSize = 2 + kCatalogKeyMax;     // 518
inline constexpr std::uint32_t kRecordBufferSize = 520;
inline constexpr std::uint16_t kRecFolder = 1;
inline constexpr std::uint16_t kRecFile = 2;
inline constexpr std::uint16_t kRecFolderThread = 3;
inline constexpr std::uint16_t kRecFileThread = 4;
inline constexpr std::uint32_t kFolderRecordSize = 88;
inline constexpr std::uint32_t kFileRecordSize = 248;
inline constexpr std::uint32_t kCrType = 0;
inline constexpr std::uint32_t kCrFlags = 2;
inline constexpr std::uint32_t kCrValence = 4;
inline constexpr std::uint32_t kCrCnid = 8;
inline constexpr std::uint32_t kCrCreateDate = 12;
inline constexpr std::uint32_t kCrContentModDate = 16;
inline constexpr std::uint32_t kCrAttributeModDate = 20;
inline constexpr std::uint32_t kCrAccessDate = 24;
inline constexpr std::uint32_t kCrBackupDate = 28;
inline constexpr std::uint32_t kCrPermissions = 32;
inline constexpr std::uint32_t kCrMode = 42;
inline constexpr std::uint32_t kCrSpecial = 44;
inline constexpr std::uint32_t kCrFileType = 48;
inline constexpr std::uint32_t kCrCreator = 52;
inline constexpr std::uint32_t kCrTextEncoding = 80;
inline constexpr std::uint32_t kCrDataFork = 88;
inline constexpr std::uint32_t kCrResourceFork = 168;
inline constexpr std::uint16_t kFileLocked = 0x1;
inline constexpr std::uint16_t kFileThreadExists = 0x2;
inline constexpr std::uint32_t kHardLinkType = 0x686C6E6B;     // "hlnk"
inline constexpr std::uint32_t kHardLinkCreator = 0x6866732B;  // "hfs+"
inline constexpr std::uint32_t kThreadName = 10;

// Seconds between 1601-01-01 and 1904-01-01.
inline constexpr std::uint64_t kHfsEpochSeconds = 9561628800ull;

// ---- B-tree record access over a node in disk order ----
inline std::uint16_t NodeRecords(const std::uint8_t* node) noexcept { return LoadBe16(node + kNdRecords); }
inline std::int8_t NodeKindOf(const std::uint8_t* node) noexcept { return static_cast<std::int8_t>(node[kNdKind]); }
inline std::uint32_t RecordOffset(const std::uint8_t* node, std::uint32_t nodeSize, std::uint32_t i) noexcept {
    return LoadBe16(node + nodeSize - 2 * (i + 1));
}

// Unicode names (unihfs.cpp); lengths in UTF-16 units.
char16_t HfsFoldChar(char16_t c) noexcept;
int HfsFoldCompare(const char16_t* a, std::uint32_t la, const char16_t* b, std::uint32_t lb) noexcept;
int HfsBinaryCompare(const char16_t* a, std::uint32_t la, const char16_t* b, std::uint32_t lb) noexcept;
int HfsCompareNames(const char16_t* a, std::uint32_t la, const char16_t* b, std::uint32_t lb,
                    bool caseSensitive) noexcept;
bool HfsNeedsDecomposition(const char16_t* name, std::uint32_t length) noexcept;
bool HfsNeedsComposition(const char16_t* name, std::uint32_t length) noexcept;
// Stored form of an engine name: decomposed, "/" as ":" and U+0000 as U+2400. *out is the full length
// even when it does not fit; false then.
bool HfsDecomposeName(const char16_t* src, std::uint32_t length, char16_t* dst, std::uint32_t* out,
                      std::uint32_t capacity) noexcept;
// Engine form of a stored name: composed, ":" as "/", U+2400 as U+0000 (which ends the name).
bool HfsComposeName(const char16_t* src, std::uint32_t length, char16_t* dst, std::uint32_t* out,
                    std::uint32_t capacity) noexcept;
// Mac OS script code hint for a new name; lastUnique carries state from one call to the next.
std::uint32_t HfsPickTextEncoding(const char16_t* name, std::uint32_t length, std::uint32_t preferred,
                                  std::uint32_t* lastUnique, bool latinBias) noexcept;

// Dates: seconds since 1904 <-> 100-ns units since 1601.
std::uint32_t HfsFileTimeToDate(std::uint64_t time) noexcept;
std::uint64_t HfsDateToFileTime(std::uint32_t date) noexcept;

}  // namespace Vexl::hfs

using Vexl::LoadBe16;
using Vexl::LoadBe32;
using Vexl::LoadBe64;

class HfsVolume;
class HfsDir;
class HfsFile;

// One B-tree file (catalog or extents overflow). Nodes are cached in disk order.
class HfsBTree {
public:
    struct Level {
        std::uint32_t node;
        std::uint32_t index;
    };
    // Key comparison: sign of (search key - record key); both keys in disk layout (length word first).
    using Compare = int (*)(const HfsBTree* tree, const std::uint8_t* a, const std::uint8_t* b) noexcept;

    HfsBTree() noexcept = default;
    ~HfsBTree();
    HfsBTree(const HfsBTree&) = delete;
    HfsBTree& operator=(const HfsBTree&) = delete;

    VexlStatus Open(HfsVolume* volume, std::uint32_t cnid) noexcept;
    void Close() noexcept;

    // Exact search: the record's data copied (at most capacity bytes) and its length.
    VexlStatus Find(const std::uint8_t* key, void* data, std::uint32_t capacity, std::uint32_t* length) noexcept;
    // Positions the cursor at key (found) or its insertion point in the leaf.
    VexlStatus Seek(const std::uint8_t* key, bool* found) noexcept;
    // Moves the cursor by delta records across leaves and copies the record there (key into keyOut of
    // keyCapacity bytes when given). VEXL_ERR_NOT_FOUND past either end.
    VexlStatus Step(std::int32_t delta, std::uint8_t* keyOut, std::uint32_t keyCapacity, void* data,
                    std::uint32_t capacity, std::uint32_t* length) noexcept;
    // Overwrites the data of the record at the cursor (same length).
    VexlStatus ReplaceData(const void* data, std::uint32_t length) noexcept;
    VexlStatus Insert(const std::uint8_t* key, const void* data, std::uint32_t length) noexcept;
    VexlStatus Delete(const std::uint8_t* key) noexcept;
    VexlStatus Flush() noexcept;

    std::uint32_t Generation() const noexcept { return generation_; }
    std::uint32_t NodeSize() const noexcept { return nodeSize_; }
    std::uint16_t Depth() const noexcept { return LoadBe16(header_ + Vexl::hfs::kBthDepth); }
    std::uint8_t CompareType() const noexcept { return header_[Vexl::hfs::kBthCompareType]; }
    bool CaseSensitive() const noexcept { return caseSensitive_; }
    void SetCaseSensitive(bool on) noexcept { caseSensitive_ = on; }
    const std::uint8_t* HeaderRecord() const noexcept { return header_; }
    std::uint32_t Cnid() const noexcept { return cnid_; }
    // A node in disk order, through the cache (valid until the next tree call). Checked on read.
    VexlStatus ReadNode(std::uint32_t number, std::uint8_t** node) noexcept;
    // The tree file's extents moved: node positions are mapped again from its fork record.
    void ForgetRuns() noexcept { runs_.TruncateAt(Vexl::Vcn(0)); }
    // Sign of (a - b) in the tree's key order.
    int CompareKeys(const std::uint8_t* a, const std::uint8_t* b) const noexcept;
    // Every node, level by level along the sibling links, and every leaf record handed to the
    // callback until it answers false. A level that loops, leaves its height or is not in key order,
    // a sibling or child link that names another node than the tree's order says, a node the map
    // shows free, and a header node or map that an allocation could not use are VEXL_ERR_CORRUPT.
    using LeafCallback = bool (*)(void* context, const std::uint8_t* key, const std::uint8_t* data,
                                  std::uint32_t length) noexcept;
    VexlStatus Walk(LeafCallback callback, void* context) noexcept;

private:
    struct Cached {
        std::uint32_t number;
        std::uint32_t age;
        std::uint8_t* data;
    };
    static constexpr std::uint32_t kCacheSlots = 64;

    VexlStatus LoadNode(std::uint32_t number, std::uint8_t* buffer) noexcept;
    VexlStatus CheckNode(const std::uint8_t* node) const noexcept;
    VexlStatus CheckRecords(const std::uint8_t* node, std::uint32_t maxKey) const noexcept;
    VexlStatus CheckOrder(const std::uint8_t* node) const noexcept;
    // Follows a sibling link (forward or backward) to a node of the same kind and height that must
    // continue the key order; *node is replaced by the sibling, *number by its number (0 at the end).
    VexlStatus Sibling(std::uint8_t** node, std::uint32_t* number, bool forward) noexcept;
    VexlStatus WriteNode(std::uint32_t number, const std::uint8_t* node) noexcept;
    VexlStatus SearchToLevel(const std::uint8_t* key, std::uint32_t level, bool* found) noexcept;
    std::uint32_t SearchNode(const std::uint8_t* node, const std::uint8_t* key, bool* found) const noexcept;
    const std::uint8_t* RecordKey(const std::uint8_t* node, std::uint32_t i) const noexcept;
    std::uint32_t RecordDataOffset(const std::uint8_t* node, std::uint32_t i) const noexcept;
    std::uint32_t RecordLength(const std::uint8_t* node, std::uint32_t i) const noexcept;
    std::uint32_t FreeSpace(const std::uint8_t* node) const noexcept;
    std::uint32_t IndexRecord(const std::uint8_t* key, std::uint32_t child, std::uint8_t* out) const noexcept;
    VexlStatus InsertAt(std::uint32_t level, std::uint32_t index, const std::uint8_t* record,
                        std::uint32_t length, const std::uint8_t* oldFirst) noexcept;
    VexlStatus DeleteAt(std::uint32_t level, std::uint32_t index) noexcept;
    // The parent's record for node gets the node's first key (nodeFirst, or read from the node).
    VexlStatus FixParentKey(std::uint32_t level, const std::uint8_t* oldFirst, std::uint32_t node,
                            const std::uint8_t* nodeFirst = nullptr) noexcept;
    VexlStatus AllocateNode(std::uint32_t* number) noexcept;
    VexlStatus FreeNode(std::uint32_t number) noexcept;
    VexlStatus MapRecord(std::uint32_t mapNode, std::uint8_t** node, std::uint32_t* at, std::uint32_t* bytes,
                         std::uint32_t* next) noexcept;
    // How a walk over the map ended: the visitor stopped it, it passed the last record (or the
    // limit of nodes), or it went on longer than the tree has nodes (a loop).
    enum class MapWalkEnd { kStopped, kLast, kTooLong };
    // Calls visit(mapNode, node, at, bytes, base) for each map record until it answers true; base is
    // the node number of the record's first bit.
    template <class Visit>
    VexlStatus WalkMap(std::uint32_t limit, Visit&& visit, MapWalkEnd* end) noexcept;
    VexlStatus MapBit(std::uint32_t number, bool set, bool* was) noexcept;
    VexlStatus LoadUsedMap(Vexl::MemBuffer<std::uint8_t>* used) noexcept;
    VexlStatus Reserve(std::uint32_t nodes) noexcept;
    VexlStatus SetSibling(std::uint32_t node, std::uint32_t offset, std::uint32_t value) noexcept;
    void Invalidate(std::uint32_t number) noexcept;
    std::uint32_t Get32(std::uint32_t off) const noexcept { return LoadBe32(header_ + off); }
    void Set32(std::uint32_t off, std::uint32_t v) noexcept { Vexl::StoreBe32(header_ + off, v); headerChanged_ = true; }

    HfsVolume* volume_ = nullptr;
    MemoryOps* memory_ = nullptr;
    std::uint32_t cnid_ = 0;
    std::uint32_t nodeSize_ = 0;
    std::uint32_t nodeShift_ = 0;
    std::uint32_t generation_ = 0;
    bool caseSensitive_ = false;
    bool variableIndexKeys_ = false;
    bool headerChanged_ = false;
    std::uint8_t header_[Vexl::hfs::kBthSize] = {};
    RunList runs_;
    Cached cache_[kCacheSlots] = {};
    std::uint32_t clock_ = 0;
    Level path_[Vexl::hfs::kMaxDepth + 2] = {};
    std::uint32_t leafNode_ = 0;   // cursor: leaf node and record index (may equal the count)
    std::uint32_t leafIndex_ = 0;
    bool cursorValid_ = false;
    bool onRecord_ = false;
    Vexl::MemBuffer<std::uint8_t> scratch2_;  // one node: a new leaf
};

// The forks of an open file (data, and resource as kForkResource), shared by every open object of
// that file.
class HfsFork : public FsObject {
public:
    explicit HfsFork(HfsVolume* volume) noexcept;
    ~HfsFork() override;

    VexlStatus SetRecord(const std::uint8_t* key, const std::uint8_t* record, std::uint32_t holder) noexcept;
    VexlStatus ReadWrite(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done,
                         bool write, std::uint8_t forkType = Vexl::hfs::kForkData) noexcept;
    VexlStatus SetSize(std::uint64_t size, std::uint8_t forkType = Vexl::hfs::kForkData) noexcept;
    // Writes the fork records and pending times into the catalog record.
    VexlStatus UpdateCatalog(const std::uint32_t* attributes, const std::uint64_t* creation,
                             const std::uint64_t* access, const std::uint64_t* modification) noexcept;
    VexlStatus FlushTimes() noexcept;
    void Release() noexcept;
    // The file's blocks moved: its two fork records (160 bytes) as the catalog has them now.
    void ForksMoved(const std::uint8_t* forks) noexcept;

    std::uint32_t Cnid() const noexcept { return LoadBe32(record_ + Vexl::hfs::kCrCnid); }
    std::uint64_t Size() const noexcept { return LoadBe64(record_ + Vexl::hfs::kCrDataFork); }
    std::uint64_t ResourceSize() const noexcept { return LoadBe64(record_ + Vexl::hfs::kCrResourceFork); }
    const std::uint8_t* Record() const noexcept { return record_; }
    const std::uint8_t* Key() const noexcept { return key_; }
    std::uint32_t Holder() const noexcept { return holder_; }
    RunList& Runs() noexcept { return runs_; }

    HfsFork* next = nullptr;
    std::uint32_t refs = 0;

private:
    HfsVolume* volume_;
    std::uint8_t record_[Vexl::hfs::kFileRecordSize] = {};
    std::uint8_t key_[Vexl::hfs::kKeyBufferSize] = {};
    std::uint32_t holder_ = 0;
    RunList runs_;
    RunList resourceRuns_;
    std::uint64_t pendingAccess_ = 0;
    std::uint64_t pendingModify_ = 0;
    bool timesPending_ = false;
};

// The journal (jnlhfs.cpp). Positions and sizes are in sectors of the journal area; sector numbers
// of writes are absolute device sectors.
std::uint32_t HfsJournalChecksum(const std::uint8_t* bytes, std::uint32_t length) noexcept;

class HfsJournal : public FsObject {
public:
    explicit HfsJournal(MemoryOps* memory) noexcept : memory_(memory) {}
    ~HfsJournal() override;

    // Reads the info block and the header (in either byte order). VEXL_ERR_NOT_IMPLEMENTED for a
    // journal on another device, VEXL_ERR_CORRUPT for a damaged header.
    VexlStatus Open(Vexl::CRWBlock* device, std::uint32_t sectorShift, std::uint64_t infoSector,
                    std::uint64_t wrapperOffset, std::uint64_t volumeSectors) noexcept;
    bool IsEmpty() const noexcept { return start_ == end_; }
    // Prepares an empty journal: a journal that asks for initialisation gets its header (unless read only).
    VexlStatus Create(bool readOnly) noexcept;
    // Writes home the blocks of every whole transaction and empties the journal. A journal whose first
    // transaction is damaged is left as it is: VEXL_ERR_CORRUPT (or the device's status).
    VexlStatus Replay() noexcept;

    // Transactions nest; only the outermost end writes.
    VexlStatus Begin() noexcept;
    VexlStatus End() noexcept;
    bool InTransaction() const noexcept { return nesting_ != 0; }
    // Drops what the open transaction holds: a refused change leaves nothing to commit.
    void Discard() noexcept {
        entries_ = 0;
        dataUsed_ = 0;
    }
    std::uint32_t Nesting() const noexcept { return nesting_; }
    VexlStatus Write(std::uint64_t sector, const void* buffer, std::uint32_t sectors) noexcept;
    // Lays the open transaction's data over sectors just read from the device.
    void OverlayRead(std::uint64_t sector, void* buffer, std::uint32_t sectors) const noexcept;
    std::uint32_t Sequence() const noexcept { return sequence_; }

private:
    struct Entry {
        std::uint64_t sector;
        std::uint32_t sectors;
        std::size_t offset;  // in data_
    };

    VexlStatus ReadHeader() noexcept;
    VexlStatus WriteHeader() noexcept;
    VexlStatus Commit() noexcept;
    VexlStatus WritePiece(std::uint64_t sector, const void* buffer, std::uint32_t sectors) noexcept;
    VexlStatus Transfer(std::uint64_t at, std::uint8_t* buffer, std::uint64_t sectors, bool write) noexcept;
    std::uint64_t Advance(std::uint64_t at, std::uint64_t sectors) const noexcept;
    std::uint16_t Load16(const std::uint8_t* p) const noexcept;
    std::uint32_t Load32(const std::uint8_t* p) const noexcept;
    std::uint64_t Load64(const std::uint8_t* p) const noexcept;

    MemoryOps* memory_;
    Vexl::CRWBlock* device_ = nullptr;
    std::uint64_t infoSector_ = 0;
    std::uint64_t area_ = 0;      // absolute first sector of the journal area
    std::uint64_t infoSize_ = 0;  // sectors the info block gives the area
    std::uint64_t start_ = 0;
    std::uint64_t end_ = 0;
    std::uint64_t size_ = 0;
    std::uint32_t sequence_ = 0;
    std::uint32_t listHeaderSize_ = 0;  // bytes
    std::uint32_t bufferSectors_ = 0;   // one block list with its data
    std::uint32_t sectorShift_ = 9;
    std::uint32_t sectorSize_ = 512;
    bool disabled_ = false;
    bool swapped_ = false;  // written by a machine of the other byte order
    bool needsInit_ = false;
    Vexl::MemBuffer<std::uint8_t> info_;
    Vexl::MemBuffer<std::uint8_t> header_;
    std::uint32_t nesting_ = 0;
    std::uint32_t entries_ = 0;
    std::uint64_t dataUsed_ = 0;
    Vexl::MemBuffer<Entry> entry_;
    Vexl::MemBuffer<std::uint8_t> data_;
};

class HfsVolume : public FsVolume {
public:
    HfsVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;
    ~HfsVolume() override;

    VexlStatus Init(Vexl::CRWBlock* device, std::uint32_t options) noexcept override;
    VexlStatus OpenRoot() noexcept override;
    VexlStatus Flush() noexcept override;
    VexlStatus GetVolumeInfo(std::uint64_t* freeClusters, std::uint64_t* totalClusters, std::uint32_t* clusterSize,
                             void* serial, NameType labelType, void* label, std::uint32_t labelCapacity,
                             std::uint32_t* state, std::uint32_t* sectorSize) noexcept override;
    VexlStatus SetVolumeInfo(const void* serial, NameType labelType, const void* label,
                             std::uint32_t state) noexcept override;
    VexlStatus IoControl(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                         std::uint32_t outputSize, std::uint32_t* bytesReturned) noexcept override;
    bool CompareNames(NameType type, const void* a, const void* b, std::uint32_t length,
                      bool ignoreCase) noexcept override;

    // ---- volume (fshfs.cpp) ----
    VexlStatus SectorIo(std::uint64_t sector, std::uint32_t count, void* buffer, bool write) noexcept;
    VexlStatus BlockIo(std::uint32_t block, std::uint32_t count, void* buffer, bool write) noexcept;
    VexlStatus AllocateBlocks(std::uint32_t hint, std::uint32_t count, std::uint32_t* start, std::uint32_t* length,
                              bool wholeOnly) noexcept;
    void FreeBlocks(std::uint32_t first, std::uint32_t count) noexcept;
    bool IsRangeFree(std::uint32_t first, std::uint32_t count) const noexcept;
    // The changing operations' check: VEXL_ERR_READ_ONLY unless the volume may be written,
    // VEXL_ERR_CORRUPT when its structures disagree with its allocation bitmap.
    VexlStatus CheckWritable() noexcept;
    // The volume and its device may be written (nothing checked beyond that).
    bool Writable() const noexcept;
    // The volume was found damaged before a change: it takes none.
    bool IsDamaged() const noexcept { return damaged_; }
    // Brackets around every change (they nest). On a journaled volume the outermost end writes the
    // volume's state and hands the transaction to the journal; without a journal both do nothing.
    // Without a journal: the allocation bitmap and a changed header written now, so that blocks just
    // given out are used on the disk before anything names them. With a journal: nothing.
    VexlStatus PersistAllocation() noexcept;
    VexlStatus BeginTransaction() noexcept;
    VexlStatus EndTransaction() noexcept;
    std::uint64_t AlternateHeaderSector(std::uint32_t* byteOffset) const noexcept;
    bool IsReservedCnid(std::uint32_t cnid) const noexcept { return cnid < Vexl::hfs::kFirstUserCnid || cnid == privateCnid_; }
    bool IsCaseSensitive() const noexcept { return catalog_.CaseSensitive(); }
    std::uint32_t CatalogGeneration() const noexcept { return catalog_.Generation(); }
    std::uint8_t* Header() noexcept { return header_; }
    void HeaderChanged() noexcept { headerChanged_ = true; }
    void AlternatePending() noexcept { alternatePending_ = true; }
    std::uint32_t BlockSize() const noexcept { return blockSize_; }
    std::uint32_t BlockShift() const noexcept { return blockShift_; }
    std::uint32_t TotalBlocks() const noexcept { return totalBlocks_; }
    std::uint32_t NowDate() noexcept;
    std::uint32_t Options() const noexcept { return options_; }
    bool IsReadOnly() const noexcept { return readOnly_; }
    bool IsJournaled() const noexcept { return journal_ != nullptr; }
    // Why a writable device was mounted read only (null when it was not): for the trace and for tests.
    const char* ReadOnlyReason() const noexcept { return readOnlyReason_; }
    // What the check before the first change found wrong (null when nothing).
    const char* Damage() const noexcept { return damage_; }
    bool JournalPending() const noexcept { return journalPending_; }

    // ---- forks and extents (rechfs.cpp) ----
    // A special file's fork record in the header (CNID 3, 4, 6, 7, 8), else null.
    std::uint8_t* SpecialFork(std::uint32_t cnid) noexcept;
    VexlStatus ReadWriteFork(RunList& runs, std::uint8_t* fork, std::uint8_t forkType, std::uint32_t cnid,
                             std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done,
                             bool write, bool clip) noexcept;
    VexlStatus MapBlock(RunList& runs, const std::uint8_t* fork, std::uint8_t forkType, std::uint32_t cnid,
                        std::uint32_t block, std::uint32_t* volumeBlock, std::uint32_t* run) noexcept;
    // Writes the fork's extents from its run list (all of it loaded): eight in the fork record, the
    // rest in extents-overflow records, which are rewritten.
    VexlStatus WriteExtents(RunList& runs, std::uint8_t* fork, std::uint8_t forkType, std::uint32_t cnid,
                            std::uint32_t blocks) noexcept;
    VexlStatus ResizeFork(RunList* runs, std::uint8_t* fork, std::uint8_t forkType, std::uint32_t cnid,
                          std::uint64_t size) noexcept;
    HfsFork* GetFork(std::uint32_t cnid) noexcept;
    // The open fork of a file, when it is open (no reference taken).
    HfsFork* OpenFork(std::uint32_t cnid) noexcept;
    void DropFork(HfsFork* fork) noexcept;

    // ---- catalog (cathfs.cpp) ----
    // Catalog key in disk layout for (parent, name); 206 when the stored form is too long, the
    // conversion's status when the name cannot be converted.
    VexlStatus BuildKey(std::uint32_t parent, NameType type, const void* name, std::uint32_t length,
                        std::uint8_t* key) noexcept;
    static void BuildKeyStored(std::uint32_t parent, const char16_t* name, std::uint32_t length, std::uint8_t* key) noexcept;
    VexlStatus LookupByName(std::uint32_t parent, NameType type, const void* name, std::uint32_t length,
                            std::uint8_t* record, std::uint8_t* key) noexcept;
    VexlStatus LookupKey(const std::uint8_t* key, std::uint8_t* record, std::uint32_t* length) noexcept;
    VexlStatus LookupINode(std::uint32_t linkId, std::uint8_t* record, std::uint8_t* key) noexcept;
    bool IsHardLink(const std::uint8_t* record) const noexcept;
    // Walks a folder's entries from the start (key empty) or after the key given; calls back per entry
    // until it answers false. VEXL_ERR_NOT_FOUND at the end of the folder.
    using EntryCallback = bool (*)(void* context, const FsEntryInfo& info) noexcept;
    // generation: the catalog generation seen after the last step (null: continue from the key).
    VexlStatus EnumerateFolder(std::uint32_t folder, std::uint8_t* key, std::uint8_t* record, bool fromStart,
                               const std::uint32_t* generation, EntryCallback callback, void* context,
                               FsEntryInfo* info) noexcept;
    VexlStatus CountFolderEntries(std::uint32_t folder, bool* empty, std::uint32_t* folders,
                                  std::uint32_t* files) noexcept;
    bool RecordToEntryInfo(const std::uint8_t* record, const std::uint8_t* key, FsEntryInfo* info) noexcept;
    VexlStatus CreateRecord(HfsDir* parent, NameType type, const void* name, std::uint32_t length, bool folder,
                            std::uint32_t* cnid) noexcept;
    VexlStatus DeleteRecord(HfsDir* parent, NameType type, const void* name, std::uint32_t length) noexcept;
    // Deletes the entry of key (record: its catalog record), a folder with everything inside it.
    VexlStatus DeleteByKey(std::uint32_t parent, const std::uint8_t* key, std::uint8_t* record) noexcept;
    VexlStatus RenameRecord(HfsDir* source, NameType type, const void* oldName, std::uint32_t oldLength,
                            HfsDir* target, NameType newType, const void* newName, std::uint32_t newLength,
                            bool root) noexcept;
    // Updates the record of key: dates and lock flag as given, and the data and resource fork records
    // from forks (160 bytes) when not null.
    VexlStatus UpdateRecord(const std::uint8_t* key, const std::uint32_t* attributes, const std::uint64_t* creation,
                            const std::uint64_t* access, const std::uint64_t* modification,
                            const std::uint8_t* forks, std::uint32_t cnid, std::uint8_t* recordOut) noexcept;
    VexlStatus AdjustValence(std::uint32_t folder, std::int32_t delta) noexcept;
    VexlStatus FolderRecord(std::uint32_t folder, std::uint8_t* key, std::uint8_t* record) noexcept;
    // Both folders' records can be found through their threads (a change checks before it writes).
    VexlStatus FoldersReadable(std::uint32_t a, std::uint32_t b) noexcept;
    std::uint32_t PrivateCnid() const noexcept { return privateCnid_; }
    // ---- extension (exthfs.cpp) ----
    VexlStatus Extend(std::uint64_t newSize, ProgressSink* sink, bool scan) noexcept;
    // Every extent of the bad-block file in key order, until the callback answers false
    // (VEXL_ERR_MORE_DATA then).
    using BadBlockCallback = bool (*)(void* context, std::uint32_t start, std::uint32_t count) noexcept;
    VexlStatus WalkBadBlocks(BadBlockCallback callback, void* context) noexcept;
    VexlStatus RecordBadBlocks(const BadSectorRecord* list, std::uint32_t from) noexcept;
    // ---- shrinking (shrhfs.cpp) ----
    // The smallest size the volume can take, in bytes: fast (only free blocks at the end go) or with
    // the data moved (mode bit 0x2: the journal and special files stay where they are).
    VexlStatus GetShrinkLimit(bool fast, std::uint32_t mode, std::uint64_t* bytes) noexcept;
    // Shrinks to newSize bytes (sized) or to the fast limit; mode bit 0x1 fast only, 0x2 the journal
    // must not move.
    VexlStatus Shrink(ProgressSink* sink, std::uint32_t mode, std::uint64_t newSize, bool sized) noexcept;

    HfsBTree& Catalog() noexcept { return catalog_; }
    HfsBTree& Extents() noexcept { return extents_; }
    Bitmap& Allocation() noexcept { return bitmap_; }
    // A change answered VEXL_ERR_CORRUPT: the volume is marked inconsistent and takes no change after it.
    void ChangeMetDamage() noexcept {
        if (!damaged_) (void)MarkInconsistent("a change met damaged structures");
    }

private:
    friend struct HfsCtl;  // the control codes (ctlhfs.cpp) read the pending request and the geometry
    friend struct HfsShrinker;  // shrinking (shrhfs.cpp) moves the volume's own files

    VexlStatus ReadHeader() noexcept;
    VexlStatus CheckJournal() noexcept;
    VexlStatus LoadBitmap() noexcept;
    VexlStatus FlushBitmap() noexcept;
    // The bitmap, both trees' headers and the volume header written (inside the open transaction).
    VexlStatus FlushState() noexcept;
    VexlStatus WriteHeader() noexcept;
    VexlStatus WriteAlternateHeader() noexcept;
    VexlStatus FindPrivateFolder() noexcept;
    // Gathers the blocks every file, folder and special file names (chkhfs.cpp) and compares them with
    // the allocation bitmap; a disagreement marks the volume inconsistent and is VEXL_ERR_CORRUPT.
    VexlStatus VerifyBeforeWrite() noexcept;
    VexlStatus MarkInconsistent(const char* why) noexcept;
    static VexlStatus BitmapIo(const std::uint64_t* byteOffset, void* buffer, std::uint32_t bytes,
                               std::uint32_t direction, void* context) noexcept;

    std::uint32_t options_ = 0;
    std::uint64_t wrapperOffset_ = 0;   // sectors
    std::uint64_t embeddedSectors_ = 0;
    std::uint64_t volumeSectors_ = 0;
    std::uint64_t deviceSectors_ = 0;
    std::uint32_t totalBlocks_ = 0;
    std::uint32_t allocLimit_ = 0;  // allocations stay below it (below the new end while shrinking)
    std::uint32_t sectorSize_ = 512;
    std::uint32_t sectorShift_ = 9;
    std::uint32_t blockSize_ = 0;
    std::uint32_t blockShift_ = 0;
    std::uint32_t blockToSector_ = 0;
    std::uint32_t privateCnid_ = 0;
    std::uint32_t privateDate_ = 0;
    std::uint64_t headerSector_ = 0;
    std::uint32_t headerByte_ = 0;
    std::uint32_t headerSectors_ = 0;
    std::uint8_t* header_ = nullptr;  // inside headerBuffer_, disk order
    Vexl::MemBuffer<std::uint8_t> headerBuffer_;
    Vexl::MemBuffer<std::uint8_t> scratch_;  // one block
    HfsBTree extents_;
    HfsBTree catalog_;
    Bitmap bitmap_;
    RunList allocationRuns_;
    HfsFork* forks_ = nullptr;
    std::uint32_t lastUnique_ = 0;
    bool readOnly_ = false;
    bool rootOpened_ = false;
    bool cleanAtMount_ = false;
    bool markedAtMount_ = false;  // the header said the volume needs checking
    bool markedInUse_ = false;
    bool headerChanged_ = false;
    bool alternatePending_ = false;
    bool bitmapLoaded_ = false;
    // The header's block count runs past the device: the volume is read as far as the device goes and
    // takes no change.
    bool beyondDevice_ = false;
    bool unsynced_ = false;  // written around the journal since the device was last synced
    const char* readOnlyReason_ = nullptr;
    Vexl::ControlRequest request_;  // the control code being answered
    HfsJournal* journal_ = nullptr;  // null when the volume is not journaled or mounted read only
    bool replayed_ = false;
    bool journalPending_ = false;  // a journal holding transactions was not replayed
    bool verified_ = false;        // the first change's check passed
    bool damaged_ = false;
    const char* damage_ = nullptr;  // what the check found (for the trace and for tests)
};

// A change's bracket: Begin, the change, then End with the change's status (the first failure wins).
class HfsTransaction {
public:
    explicit HfsTransaction(HfsVolume* volume) noexcept : volume_(volume) {}
    HfsTransaction(const HfsTransaction&) = delete;
    HfsTransaction& operator=(const HfsTransaction&) = delete;
    ~HfsTransaction() {
        if (open_) volume_->EndTransaction();
    }
    VexlStatus Begin() noexcept {
        VexlStatus st = volume_->BeginTransaction();
        open_ = st == VEXL_SUCCESS;
        return st;
    }
    VexlStatus End(VexlStatus status) noexcept {
        if (!open_) return status;
        open_ = false;
        if (status == VEXL_ERR_CORRUPT) volume_->ChangeMetDamage();
        const VexlStatus st = volume_->EndTransaction();
        return status != VEXL_SUCCESS ? status : st;
    }

private:
    HfsVolume* volume_;
    bool open_ = false;
};

// Runs a change inside its own transaction and answers its status (or the commit's failure).
template <class Change>
VexlStatus Journaled(HfsVolume* volume, Change&& change) noexcept {
    HfsTransaction t(volume);
    VexlStatus st = t.Begin();
    if (st != VEXL_SUCCESS) return st;
    return t.End(change());
}

class HfsDir : public FsDir {
public:
    explicit HfsDir(HfsVolume* volume) noexcept : FsDir(volume) {}
    ~HfsDir() override;

    // Names the node after the key's stored name ("/" for the root) and keeps the folder record.
    VexlStatus Make(HfsDir* parent, const std::uint8_t* key, const std::uint8_t* record) noexcept;

    VexlStatus NameEquals(NameType type, const void* name, std::uint32_t length) noexcept override;
    VexlStatus GetInfo(FsEntryInfo* info) noexcept override;
    VexlStatus SetInfo(const FsEntryInfo* info, std::uint32_t flags) noexcept override;
    std::uint32_t GetId() noexcept override;
    std::uint32_t GetParentId(std::uint32_t nameIndex) noexcept override;
    VexlStatus OpenEntry(NameType type, const void* name, std::uint32_t length, FsNode** node,
                         FsEntryInfo* info) noexcept override;
    VexlStatus OpenSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept override;
    VexlStatus CloseSubdir(FsDir* dir) noexcept override;
    VexlStatus CloseFile(FsFile* file) noexcept override;
    VexlStatus CreateSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept override;
    VexlStatus CreateFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept override;
    VexlStatus Delete(NameType type, const void* name, std::uint32_t length) noexcept override;
    VexlStatus OpenFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept override;
    VexlStatus FindFirst(NameType type, const void* pattern, std::uint32_t length, FsFind** find) noexcept override;
    VexlStatus FindNext(FsFind* find, FsEntryInfo* info) noexcept override;
    VexlStatus LookupEntry(NameType type, const void* name, std::uint32_t length, FsEntryInfo* info) noexcept override;
    VexlStatus SetEntryInfo(NameType type, const void* name, std::uint32_t length, const FsEntryInfo* info,
                            std::uint32_t flags) noexcept override;
    VexlStatus Rename(NameType type, const void* name, std::uint32_t length, NameType newType, FsDir* target,
                      const void* newName, std::uint32_t newLength) noexcept override;
    VexlStatus GetEntryId(NameType type, const void* name, std::uint32_t length,
                          std::uint32_t* identity) noexcept override;
    VexlStatus CountEntries(bool* isEmpty, std::uint32_t* subdirs, std::uint32_t* files) noexcept override;

    std::uint32_t Cnid() const noexcept { return LoadBe32(record_ + Vexl::hfs::kCrCnid); }
    const std::uint8_t* Record() const noexcept { return record_; }
    void SetValence(std::uint32_t v) noexcept { Vexl::StoreBe32(record_ + Vexl::hfs::kCrValence, v); }
    // Deletes everything inside the folder (children open: VEXL_ERR_CHILDREN_OPEN).
    VexlStatus DeleteContents() noexcept;

private:
    HfsVolume* Vol() const noexcept { return static_cast<HfsVolume*>(volume_); }
    VexlStatus OpenFromRecord(const std::uint8_t* key, const std::uint8_t* record, FsNode** node) noexcept;

    std::uint8_t record_[Vexl::hfs::kFolderRecordSize] = {};
    std::uint8_t key_[Vexl::hfs::kKeyBufferSize] = {};
};

class HfsFile : public FsFile {
public:
    explicit HfsFile(HfsVolume* volume) noexcept : FsFile(volume) {}
    ~HfsFile() override;

    VexlStatus Make(HfsDir* parent, const std::uint8_t* key, const std::uint8_t* record) noexcept;

    VexlStatus NameEquals(NameType type, const void* name, std::uint32_t length) noexcept override;
    VexlStatus GetInfo(FsEntryInfo* info) noexcept override;
    VexlStatus SetInfo(const FsEntryInfo* info, std::uint32_t flags) noexcept override;
    std::uint32_t GetId() noexcept override;
    std::uint32_t GetParentId(std::uint32_t nameIndex) noexcept override;
    VexlStatus Flush(std::uint32_t release) noexcept override;
    VexlStatus GetSize(std::uint64_t* size, std::uint64_t* validSize) noexcept override;
    VexlStatus SetSize(const std::uint64_t* newSize, std::uint32_t option) noexcept override;
    VexlStatus Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                    std::uint32_t count) noexcept override;
    VexlStatus Write(const std::uint64_t* position, std::uint32_t* done, const void* buffer,
                     std::uint32_t count) noexcept override;
    VexlStatus MapRange(const std::uint64_t* position, std::uint32_t allocate, std::uint64_t* devicePosition,
                        std::uint64_t* length) noexcept override;

    // The resource fork, as the extended attribute "com.apple.ResourceFork" (the name macOS gives it):
    // listed while not empty, read and written whole, deleted by emptying it.
    VexlStatus ListEa(void* buffer, std::uint32_t capacity, std::uint32_t* size) noexcept override;
    VexlStatus GetEa(const void* name, std::uint32_t nameLength, void* buffer, std::uint32_t capacity,
                     std::uint32_t* valueLength) noexcept override;
    VexlStatus SetEa(const void* name, std::uint32_t nameLength, const void* value, std::uint32_t valueLength,
                     std::uint32_t flags) noexcept override;
    VexlStatus DeleteEa(const void* name, std::uint32_t nameLength) noexcept override;

    HfsFork* Fork() const noexcept { return fork_; }

private:
    HfsVolume* Vol() const noexcept { return static_cast<HfsVolume*>(volume_); }

    HfsFork* fork_ = nullptr;
    std::uint32_t parentCnid_ = 0;
    std::uint8_t linkKey_[Vexl::hfs::kKeyBufferSize] = {};  // the name this object was opened by
    bool isLink_ = false;
};

class HfsFind : public FsFind {
public:
    explicit HfsFind(FsDir* dir) noexcept : FsFind(dir) {}
    ~HfsFind() override = default;

    std::uint32_t GetPosition() noexcept override { return position_; }
    void SetPosition(std::uint32_t position) noexcept override;
    void Reset() noexcept override;

    void Advance() noexcept { ++position_; }

    NameString pattern;
    std::uint32_t generation = 0;
    bool matchAll = false;
    bool atEnd = false;
    bool started = false;
    std::uint8_t key[Vexl::hfs::kKeyBufferSize] = {};
    std::uint8_t record[Vexl::hfs::kRecordBufferSize] = {};
};

FsVolume* CreateHfsVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;
