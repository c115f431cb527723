// ReiserFS volumes of formats 3.5 and 3.6: the mount context, the block cache, the tree routines
// (free functions over the mount context) and the directory and file objects over them.
#pragma once

#include <cstdint>

#include "vexl/driver/FsObject.h"
#include "vexl/driver/Names.h"
#include "vexl/driver/Types.h"

namespace Vexl::reiser {

// Super block fields (byte offsets in the 204-byte image).
inline constexpr std::uint32_t kSuperImageSize = 204;
inline constexpr std::uint32_t kSbBlockCount = 0;
inline constexpr std::uint32_t kSbFreeBlocks = 4;
inline constexpr std::uint32_t kSbRootBlock = 8;
inline constexpr std::uint32_t kSbBlockSize = 44;
inline constexpr std::uint32_t kSbUnmountState = 50;
inline constexpr std::uint32_t kSbMagic = 52;
inline constexpr std::uint32_t kSbHashCode = 64;
inline constexpr std::uint32_t kSbTreeHeight = 68;
inline constexpr std::uint32_t kSbBitmapCount = 70;
inline constexpr std::uint32_t kSbVersion = 72;
inline constexpr std::uint32_t kSbIdentifier = 84;
inline constexpr std::uint32_t kSbLabel = 100;
inline constexpr std::uint32_t kSbFieldSize = 16;  // identifier and label

inline constexpr std::uint16_t kStateClean = 1;
inline constexpr std::uint16_t kStateNotClean = 2;

inline constexpr std::uint32_t kHashTea = 1;
inline constexpr std::uint32_t kHashYura = 2;
inline constexpr std::uint32_t kHashR5 = 3;

// Tree nodes.
inline constexpr std::uint32_t kBlockHeadSize = 24;
inline constexpr std::uint32_t kKeySize = 16;
inline constexpr std::uint32_t kChildSize = 8;
inline constexpr std::uint32_t kItemHeadSize = 24;
// The largest offset a key holds (60 bits in the 3.6 format, 32 in 3.5): a file ends there at most.
inline constexpr std::uint64_t kMaxKeyOffset = (std::uint64_t{1} << 60) - 1;
inline constexpr std::uint32_t kEntryHeadSize = 16;
inline constexpr std::uint32_t kLeafLevel = 1;
inline constexpr std::uint32_t kMaxLevel = 5;
inline constexpr std::uint32_t kMaxDepth = kMaxLevel;

// Item head fields.
inline constexpr std::uint32_t kIhEntryCount = 16;
inline constexpr std::uint32_t kIhLength = 18;
inline constexpr std::uint32_t kIhLocation = 20;
inline constexpr std::uint32_t kIhVersion = 22;

// Key types.
inline constexpr std::uint32_t kTypeStat = 0;
inline constexpr std::uint32_t kTypeIndirect = 1;
inline constexpr std::uint32_t kTypeDirect = 2;
inline constexpr std::uint32_t kTypeEntry = 3;
inline constexpr std::uint32_t kTypeAny = 15;

// Directory entries: offsets carry a hash and a 7-bit generation.
inline constexpr std::uint32_t kHashMask = 0x7FFFFF80u;
inline constexpr std::uint32_t kGenerationMask = 0x7Fu;
inline constexpr std::uint32_t kDotOffset = 1;
inline constexpr std::uint32_t kDotDotOffset = 2;
inline constexpr std::uint16_t kEntryVisible = 0x4;
inline constexpr std::uint32_t kMaxName = 255;

// Mode bits.
inline constexpr std::uint16_t kModeTypeMask = 0xF000;
inline constexpr std::uint16_t kModeDir = 0x4000;
inline constexpr std::uint16_t kModeFile = 0x8000;
inline constexpr std::uint16_t kWriteBits = 0x92;

inline constexpr std::uint32_t kRootDirId = 1;
inline constexpr std::uint32_t kRootObjectId = 2;

// A search key: ids, 60-bit offset, type; length 3 compares without the type.
struct Key {
    std::uint32_t dirId = 0;
    std::uint32_t objectId = 0;
    std::uint64_t offset = 0;
    std::uint32_t type = 0;
    std::uint32_t length = 4;
};

// Offset and type of a key stored in a node (format 3.6 when the top four bits say 1, 2 or 3).
std::uint64_t KeyOffset(const std::uint8_t* key) noexcept;
std::uint32_t KeyType(const std::uint8_t* key) noexcept;
// Node key against search key: <0, 0, >0.
int CompareKey(const std::uint8_t* nodeKey, const Key& key) noexcept;
// Decodes a node key (length 4).
Key LoadKey(const std::uint8_t* key) noexcept;

// The three directory-name hashes, over the bytes taken as signed.
std::uint32_t HashTea(const char* name, std::uint32_t length) noexcept;
std::uint32_t HashYura(const char* name, std::uint32_t length) noexcept;
std::uint32_t HashR5(const char* name, std::uint32_t length) noexcept;
using HashFunction = std::uint32_t (*)(const char* name, std::uint32_t length) noexcept;
// The entry offset searched for a name (the highest generation of its hash).
std::uint32_t NameOffset(HashFunction hash, const char* name, std::uint32_t length) noexcept;

// One cached block.
struct CacheNode {
    CacheNode* prev;
    CacheNode* next;
    std::uint64_t lastUse;
    std::uint32_t refs;
    std::uint64_t block;  // 0: free node
    std::uint8_t* data;
};

// The block cache: 32 buckets by block number. Nodes nobody references are reused, least recently
// used first, once the cache holds kCacheLimit of them besides the held ones: the tree of a big volume
// is never held whole.
class BlockCache {
public:
    static constexpr std::uint32_t kBuckets = 32;
    static constexpr std::uint32_t kCacheLimit = 256;

    BlockCache() noexcept = default;
    ~BlockCache() { FreeAll(); }
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    void Attach(MemoryOps* memory, Vexl::CRWBlock* device) noexcept {
        memory_ = memory;
        device_ = device;
    }
    // A referenced node holding block (zero: zero-filled instead of read).
    VexlStatus Get(std::uint64_t block, bool zero, CacheNode** out) noexcept;
    void Release(CacheNode* node) noexcept;
    // Writes the node's block (the reference is kept).
    VexlStatus Write(CacheNode* node) noexcept;
    // Drops cached copies of blocks written around the cache (unreferenced ones only).
    void Forget(std::uint64_t first, std::uint64_t count) noexcept;
    // A new device block size empties the cache.
    void SetBlockSize(std::uint32_t size) noexcept;
    std::uint32_t BlockSize() const noexcept { return blockSize_; }
    // Nodes held (used or free), for tests of the bound.
    std::uint32_t NodeCount() const noexcept { return nodes_; }
    void FreeAll() noexcept;

private:
    CacheNode* Evictable() noexcept;
    void Unlink(CacheNode* node) noexcept;
    void PushFront(CacheNode* node) noexcept;

    MemoryOps* memory_ = nullptr;
    Vexl::CRWBlock* device_ = nullptr;
    CacheNode* buckets_[kBuckets] = {};
    std::uint32_t blockSize_ = 0;
    std::uint32_t nodes_ = 0;
    std::uint32_t used_ = 0;  // nodes holding a block
    std::uint32_t busy_ = 0;  // nodes referenced
    std::uint64_t tick_ = 0;
};

// Per-bitmap statistics.
struct BitmapStat {
    std::uint32_t firstFree;
    std::uint32_t freeCount;
    CacheNode* node;
};

// The mount context.
struct Mount {
    static constexpr std::uint32_t kTag = 0x64416652u;  // "RfAd"
    std::uint32_t tag = kTag;
    MemoryOps* memory = nullptr;
    Vexl::CRWBlock* device = nullptr;
    BlockCache* cache = nullptr;
    std::uint8_t super[kSuperImageSize] = {};
    std::uint64_t superPosition = 0;
    std::uint32_t formatVersion = 0;
    bool journalElsewhere = false;
    // Format 3.5 volumes keep a 76-byte super block: the object-id map follows it where format 3.6
    // keeps the identifier and the label, so these volumes have neither.
    bool shortSuper = false;
    bool notClean = false;
    bool notCleanAtMount = false;  // the journal may hold what was never replayed
    std::uint32_t blockSize = 0;
    std::uint32_t blockCount = 0;
    std::uint32_t treeHeight = 0;
    HashFunction hash = nullptr;
    BitmapStat* bitmaps = nullptr;
    std::uint32_t bitmapCount = 0;

    std::uint32_t BitsPerBitmap() const noexcept { return blockSize * 8; }
    std::uint64_t BitmapBlock(std::uint32_t i) const noexcept;
};

// Reads and checks the super block and loads the bitmap statistics.
VexlStatus MountVolume(Mount* m) noexcept;
// Releases the bitmap blocks and frees the statistics.
void UnmountVolume(Mount* m) noexcept;
VexlStatus WriteSuper(Mount* m) noexcept;
// Sets bits for up to wanted free blocks from goal on (0: no goal).
VexlStatus AllocBlocks(Mount* m, std::uint64_t goal, std::uint32_t wanted, std::uint32_t* first,
                       std::uint32_t* count) noexcept;
VexlStatus FreeBlocks(Mount* m, std::uint32_t first, std::uint32_t count) noexcept;

// A path from the root to a node: the block, its cached node and the position taken there (the child
// index in internal nodes, the item index in the leaf). It releases its nodes when it goes.
struct Path {
    struct Level {
        std::uint64_t block;
        CacheNode* node;
        std::uint32_t position;
    };
    explicit Path(Mount* mount) noexcept : m(mount) {}
    ~Path() { Release(); }
    Path(const Path&) = delete;
    Path& operator=(const Path&) = delete;
    void Release() noexcept;

    Level& Leaf() noexcept { return levels[depth - 1]; }
    const std::uint8_t* LeafData() const noexcept { return levels[depth - 1].node->data; }
    std::uint8_t* ItemHead() noexcept { return Leaf().node->data + kBlockHeadSize + Leaf().position * kItemHeadSize; }
    std::uint32_t LeafItems() const noexcept;

    Mount* m;
    Level levels[kMaxDepth] = {};
    std::uint32_t depth = 0;
};

// Item head accessors over a checked leaf.
inline std::uint32_t ItemLength(const std::uint8_t* ih) noexcept { return LoadLe16(ih + kIhLength); }
inline std::uint32_t ItemLocation(const std::uint8_t* ih) noexcept { return LoadLe16(ih + kIhLocation); }

// Descends to stopLevel; *found tells whether the key was met exactly.
VexlStatus SearchByKey(Mount* m, const Key& key, std::uint32_t stopLevel, Path* path, bool* found) noexcept;
// The item and position holding byte offset key.offset of an object (pointer index in an indirect
// item); without a covering item *found is false and the position is the item's end.
VexlStatus SearchPosition(Mount* m, const Key& key, Path* path, std::uint32_t* position, bool* found) noexcept;

// A directory entry as found in its item.
struct EntryRecord {
    std::uint32_t offset;
    std::uint32_t dirId;
    std::uint32_t objectId;
    const std::uint8_t* name;
    std::uint32_t nameLength;  // visible length
    bool visible;
};
// Checks the entry heads of the directory item at the path's leaf position; *count entries.
VexlStatus CheckEntryItem(const Path& path, std::uint32_t* count) noexcept;
void LoadEntry(const Path& path, std::uint32_t index, EntryRecord* entry) noexcept;
// The directory item holding the entry at key.offset, or where it would be: *index is the first entry
// whose offset is not below key.offset (it may be the item's count); *found when that one equals it.
// *inItem is false when no directory item of the object lies at or before the key.
VexlStatus SearchEntry(Mount* m, const Key& key, Path* path, std::uint32_t* index, bool* found,
                       bool* inItem) noexcept;
// The key right of the path's leaf (all ones past the last leaf).
void RightKey(const Path& path, Key* key) noexcept;

// Stat data, decoded.
struct StatRecord {
    std::uint32_t dirId;
    std::uint32_t objectId;
    std::uint16_t mode;
    std::uint32_t links;
    std::uint32_t user;
    std::uint32_t group;
    std::uint64_t size;
    std::uint32_t accessTime;
    std::uint32_t modifyTime;
    std::uint32_t changeTime;
    std::uint32_t blocks;
    std::uint32_t generation;
    std::uint16_t attributes;
};
// Decodes the stat-data item at the path.
VexlStatus ReadStatData(const Path& path, StatRecord* stat) noexcept;

}  // namespace Vexl::reiser

class ReiserVolume;

// One object's decoded stat data, shared by the nodes that show it.
class ReiserObjectEntry : public FsObject {
public:
    explicit ReiserObjectEntry(ReiserVolume* volume) noexcept : volume_(volume) {}
    ~ReiserObjectEntry() override;

    VexlStatus GetInfo(FsEntryInfo* info) noexcept;
    // The object's info under the name of the node that shows it.
    VexlStatus GetNodeInfo(const FsNode& node, FsEntryInfo* info) noexcept;
    bool IsDir() const noexcept { return (stat_.mode & Vexl::reiser::kModeTypeMask) == Vexl::reiser::kModeDir; }
    void AddRef() noexcept { ++refs_; }
    void Release() noexcept;

    ReiserVolume* volume_;
    ReiserObjectEntry* prev_ = nullptr;
    ReiserObjectEntry* next_ = nullptr;
    std::uint32_t refs_ = 0;
    Vexl::reiser::StatRecord stat_ = {};
};

class ReiserDir;

class ReiserVolume : public FsVolume {
public:
    ReiserVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept
        : FsVolume(memory, strings, time) {}
    ~ReiserVolume() override;

    VexlStatus Init(Vexl::CRWBlock* device, std::uint32_t options) noexcept override;
    VexlStatus OpenRoot() noexcept override;
    VexlStatus CloseRoot() noexcept override;
    VexlStatus Flush() noexcept override;
    VexlStatus GetVolumeInfo(std::uint64_t* freeClusters, std::uint64_t* totalClusters, std::uint32_t* clusterSize,
                             void* serial, NameType labelType, void* label, std::uint32_t labelCapacity,
                             std::uint32_t* state, std::uint32_t* sectorSize) noexcept override;
    VexlStatus SetVolumeInfo(const void* serial, NameType labelType, const void* label,
                             std::uint32_t state) noexcept override;
    VexlStatus IoControl(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                         std::uint32_t outputSize, std::uint32_t* bytesReturned) noexcept override;

    // Writes are refused on a read-only device and on a volume that was not cleanly unmounted: its
    // journal may hold transactions that were never replayed, and writing around them would be undone
    // or mixed. A state the engine set itself during the mount does not count.
    bool ReadOnly() noexcept;
    // The object (dirId, objectId), referenced; its stat data is loaded on first use.
    VexlStatus GetObject(std::uint32_t dirId, std::uint32_t objectId, ReiserObjectEntry** out) noexcept;
    void Unlist(ReiserObjectEntry* object) noexcept;
    Vexl::reiser::Mount* Context() noexcept { return mount_; }
    Vexl::reiser::BlockCache& Cache() noexcept { return cache_; }
    std::uint32_t BlockSize() const noexcept { return mount_ != nullptr ? mount_->blockSize : 0; }

private:
    void DropObjects() noexcept;

    std::uint32_t options_ = 0;
    Vexl::reiser::BlockCache cache_;
    Vexl::reiser::Mount* mount_ = nullptr;
    bool readOnly_ = false;
    ReiserObjectEntry* objects_ = nullptr;
};

class ReiserFind : public FsFind {
public:
    explicit ReiserFind(FsDir* dir) noexcept : FsFind(dir) {}
    ~ReiserFind() override = default;
    char pattern_[Vexl::reiser::kMaxName * 4 + 2] = {};
};

// A name found in a directory: the object's key and the name as stored.
struct ReiserFoundName {
    std::uint32_t dirId;
    std::uint32_t objectId;
    std::uint32_t offset;
    std::uint32_t length;
    char name[Vexl::reiser::kMaxName + 1];
};

class ReiserDir : public FsDir {
public:
    explicit ReiserDir(ReiserVolume* volume) noexcept : FsDir(volume) {}
    ~ReiserDir() override;

    // Takes a reference on object and names the node.
    VexlStatus Make(ReiserDir* parent, ReiserObjectEntry* object, const char* name, std::uint32_t length) noexcept;

    VexlStatus GetInfo(FsEntryInfo* info) noexcept override;
    VexlStatus SetInfo(const FsEntryInfo*, std::uint32_t) noexcept override { return VEXL_ERR_NOT_IMPLEMENTED; }
    std::uint32_t GetId() noexcept override { return object_ != nullptr ? object_->stat_.objectId : 0; }
    VexlStatus OpenEntry(NameType, const void*, std::uint32_t, FsNode**, FsEntryInfo*) noexcept override {
        return VEXL_ERR_NOT_IMPLEMENTED;
    }
    VexlStatus OpenSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept override;
    VexlStatus CloseSubdir(FsDir* dir) noexcept override;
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

    ReiserObjectEntry* Object() const noexcept { return object_; }

    // Walks the entries from *offset (0: the start) and calls visit for each visible one until it
    // answers false; *offset is then that entry's, and *end tells whether the directory was finished.
    template <class Visit>
    VexlStatus Enumerate(std::uint32_t* offset, bool* end, Visit&& visit) noexcept;

private:
    // Opens (or reuses) the child of the name: a ReiserDir for a directory, a ReiserFile for anything else.
    template <class Node, class Out>
    VexlStatus OpenNamed(NameType type, const void* name, std::uint32_t length, Out** out) noexcept;
    VexlStatus Lookup(NameType type, const void* name, std::uint32_t length, ReiserFoundName* found) noexcept;
    VexlStatus LookupExact(const char* name, std::uint32_t length, ReiserFoundName* found) noexcept;
    VexlStatus FillInfo(const ReiserFoundName& found, FsEntryInfo* info) noexcept;
    // The answer of the changes this driver does not make (read only, else not implemented).
    VexlStatus RefuseChange() noexcept;
    ReiserVolume* Vol() const noexcept { return static_cast<ReiserVolume*>(volume_); }

    ReiserObjectEntry* object_ = nullptr;
};

class ReiserFile : public FsFile {
public:
    explicit ReiserFile(ReiserVolume* volume) noexcept : FsFile(volume) {}
    ~ReiserFile() override;

    VexlStatus Make(ReiserDir* parent, ReiserObjectEntry* object, const char* name, std::uint32_t length) noexcept;

    VexlStatus GetInfo(FsEntryInfo* info) noexcept override;
    VexlStatus SetInfo(const FsEntryInfo*, std::uint32_t) noexcept override { return VEXL_ERR_NOT_IMPLEMENTED; }
    std::uint32_t GetId() noexcept override { return object_ != nullptr ? object_->stat_.objectId : 0; }
    VexlStatus GetSize(std::uint64_t* size, std::uint64_t* validSize) noexcept override;
    VexlStatus SetSize(const std::uint64_t* newSize, std::uint32_t option) noexcept override;
    VexlStatus Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                    std::uint32_t count) noexcept override;
    VexlStatus Write(const std::uint64_t* position, std::uint32_t* done, const void* buffer,
                     std::uint32_t count) noexcept override;
    VexlStatus MapRange(const std::uint64_t*, std::uint32_t, std::uint64_t*, std::uint64_t*) noexcept override {
        return VEXL_ERR_NOT_IMPLEMENTED;
    }
    VexlStatus ExchangeData(FsFile*) noexcept override { return VEXL_ERR_NOT_IMPLEMENTED; }

    ReiserObjectEntry* Object() const noexcept { return object_; }

private:
    VexlStatus Transfer(std::uint64_t position, std::uint32_t* done, std::uint8_t* buffer, std::uint32_t count,
                        bool write) noexcept;
    ReiserVolume* Vol() const noexcept { return static_cast<ReiserVolume*>(volume_); }

    ReiserObjectEntry* object_ = nullptr;
};

// The driver's factory (its description is in ReiserDriver.cpp).
FsVolume* CreateReiserVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;
