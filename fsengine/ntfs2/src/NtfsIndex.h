// NTFS index trees: $INDEX_ROOT, $INDEX_ALLOCATION ("INDX" blocks) and $BITMAP of one named index,
// searched and walked in collation order through a cursor from the root down to one entry.
//
// Every entry, node header and block taken from disk is checked against its container before use;
// a walk deeper than kMaxIndexDepth levels is damage (a child pointer loop).
#pragma once

#include <cstdint>

#include "Ntfs.h"

namespace Vexl {

inline constexpr char kModIndex[] = "ntfs2\\index";

inline constexpr std::uint32_t kMaxIndexDepth = 32;

// Index entry and node header fields.
namespace ie {
constexpr std::size_t kReference = 0, kDataOffset = 0, kDataLength = 2, kLength = 8, kKeyLength = 10,
                      kFlags = 12, kKey = 16;
constexpr std::uint16_t kHasChild = 1, kEnd = 2;
}  // namespace ie
namespace ih {
constexpr std::size_t kEntriesOffset = 0, kIndexLength = 4, kAllocatedSize = 8, kFlags = 12;
constexpr std::size_t kRootHeader = 16;   // in the $INDEX_ROOT value
constexpr std::size_t kBlockHeader = 24;  // in an INDX block
}  // namespace ih

inline std::uint16_t EntryLength(const std::uint8_t* e) noexcept { return LoadLe16(e + ie::kLength); }
inline std::uint16_t EntryKeyLength(const std::uint8_t* e) noexcept { return LoadLe16(e + ie::kKeyLength); }
inline std::uint16_t EntryFlags(const std::uint8_t* e) noexcept { return LoadLe16(e + ie::kFlags); }
inline bool EntryIsEnd(const std::uint8_t* e) noexcept { return (EntryFlags(e) & ie::kEnd) != 0; }
inline bool EntryHasChild(const std::uint8_t* e) noexcept { return (EntryFlags(e) & ie::kHasChild) != 0; }
inline std::uint64_t EntryChild(const std::uint8_t* e) noexcept { return LoadLe64(e + EntryLength(e) - 8); }
inline std::uint32_t EntryRecord(const std::uint8_t* e) noexcept { return LoadLe32(e + ie::kReference); }

// search key, its length, entry key, its length, context -> negative, 0, positive
using NtfsCollation = int (*)(const std::uint8_t* key, std::uint32_t keyLength, const std::uint8_t* entryKey,
                              std::uint32_t entryKeyLength, const void* context) noexcept;

// A cursor from the root (level 0) down to one entry. Level k >= 1 owns one index block buffer,
// reused while it holds the same VCN (the VCN field at offset 16; all ones marks it stale).
class NtfsIndexPath {
public:
    struct Level {
        std::uint8_t* entry;
        std::uint8_t* block;
    };

    NtfsIndexPath() noexcept = default;
    ~NtfsIndexPath();
    NtfsIndexPath(const NtfsIndexPath&) = delete;
    NtfsIndexPath& operator=(const NtfsIndexPath&) = delete;

    void Init(MemoryOps* memory) noexcept { memory_ = memory; }
    bool Reserve(std::uint32_t levels) noexcept;
    void Clear() noexcept;
    void MarkStale() noexcept;
    void Forget() noexcept { top_ = -1; }

    MemoryOps* memory_ = nullptr;
    Level* levels_ = nullptr;
    std::uint32_t capacity_ = 0;
    std::int32_t top_ = -1;
    std::uint32_t changes_ = 0;
    std::uint32_t generation_ = 0;  // the index's change count its block buffers reflect
    bool found_ = false;            // the position is an entry a search matched or a step returned
    bool readAhead_ = false;        // a walk over the whole index: its steps read blocks in windows
};

class NtfsIndex : public NtfsAttribute {
public:
    NtfsIndex(NtfsVolume* volume, NtfsCollation collation, std::uint8_t keySize) noexcept;
    ~NtfsIndex() override;

    VexlStatus Open(NtfsFileRecord* file, const char16_t* name, std::uint32_t nameLength) noexcept;
    void Close() noexcept;
    // comparison 0: exact match; -1: the entry is the first one greater than the key (insertion point)
    VexlStatus Find(const void* key, std::uint32_t keyLength, const void* context, int* comparison,
                    std::uint8_t** entry, NtfsIndexPath* path = nullptr) noexcept;
    // Next real entry in key order; null at the end.
    VexlStatus Next(std::uint8_t** entry, NtfsIndexPath* path = nullptr) noexcept;
    VexlStatus ReadBlock(std::uint32_t vcn, std::uint8_t* buffer) noexcept;
    VexlStatus WriteBlock(std::uint8_t* buffer) noexcept;
    // Inserts a copy of entry; VEXL_ERR_EXISTS when check is set and the key is present. Blocks a
    // split may need are reserved before anything changes, so a full volume loses no entry.
    VexlStatus Insert(const std::uint8_t* entry, const void* context, bool check) noexcept;
    // Deletes the entry with this key (VEXL_ERR_NOT_FOUND when there is no exact match).
    VexlStatus DeleteKey(const void* key, std::uint32_t keyLength, const void* context) noexcept;
    // Deletes the entry the last search on the own path found; the path has no position afterwards.
    // context goes to the searches and insertions a deletion makes.
    VexlStatus DeleteEntry(const void* context) noexcept;
    // Writes the root attribute back into the file record and the allocation and bitmap headers.
    VexlStatus Flush() noexcept;
    // Entry found by the last search on the own path, changed in place: write its node.
    VexlStatus WritePathNode() noexcept;
    // Offers every entry to the callback (true when it changed it); changed nodes are written.
    VexlStatus ForEachEntryUpdate(bool (*callback)(std::uint8_t* entry, void* context), void* context) noexcept;
    VexlStatus TrimAllocation() noexcept;
    // Overwrites the unused tail (index length .. allocated size) of every block of the allocation,
    // in use or not, filled by fill or zeroed; without fill a block whose tail is already zero is left
    // alone. Counts the blocks written; a cancel through the sink after a write ends the walk.
    VexlStatus WipeSlack(ProgressSink* sink, NtfsWipeFill fill, std::uint32_t* written) noexcept;
    bool CheckIndxBlock(const std::uint8_t* block, std::uint32_t size, const std::uint32_t* vcn) const noexcept;
    // Bytes held: the three attributes, the search table, the cursor's block buffers, and the object
    // itself when asked.
    std::uint32_t MemoryUsage(bool withObject) const noexcept;
    std::uint32_t BlockCount() const noexcept;
    std::uint32_t BlockSize() const noexcept { return 1u << blockShift_; }
    bool IsOpen() const noexcept { return open_; }
    bool IsLarge() const noexcept { return allocation_ != nullptr; }
    NtfsAttribute* Allocation() noexcept { return allocation_; }
    NtfsAttribute* BlockBitmap() noexcept { return bitmap_; }
    std::uint32_t ChangeCount() const noexcept { return changeCount_; }
    NtfsIndexPath* OwnPath() noexcept { return &path_; }
    // Lets go of the read-ahead windows of walks (they come back with the next walk).
    void DropWindows() noexcept;
    std::uint32_t IndexedType() const noexcept;
    std::uint32_t CollationRule() const noexcept;
    // An entry that carries a key this index can compare (not an end entry, not damaged).
    virtual bool IsRealEntry(const std::uint8_t* entry) const noexcept;
    // Whether the nodes the last search on the own path walked are in key order, with child pointers
    // to blocks in use: a change checks them before it writes (context: that of its insertion).
    bool OwnPathIsSound(const void* context) noexcept;
    // Root node header (in the $INDEX_ROOT value) and the node header of a path level.
    std::uint8_t* RootNode() noexcept;
    std::uint8_t* LevelNode(NtfsIndexPath* path, std::int32_t level) noexcept;

protected:
    std::uint8_t keySize_;
    std::uint8_t blockShift_ = 0;
    std::uint8_t unitsShift_ = 0;
    std::uint8_t vcnShift_ = 9;  // log2 of the index VCN unit in bytes
    NtfsCollation collation_;
    NtfsAttribute* allocation_ = nullptr;
    NtfsAttribute* bitmap_ = nullptr;
    // Every block bit below this one is set: free blocks are looked for from here on.
    std::uint32_t clearFrom_ = 0;
    NtfsIndexPath path_;
    std::uint8_t** table_ = nullptr;
    std::uint32_t tableCapacity_ = 0;
    std::uint32_t changeCount_ = 0;
    const void* reinsertContext_ = nullptr;
    bool open_ = false;
    // Blocks a split replaced, given back once the nodes that lead to their copies are stored.
    std::uint64_t retired_[kMaxIndexDepth + 1] = {};
    std::uint32_t retiredCount_ = 0;
    // A leaf whose successor moved up, written once the node that took it is stored.
    std::uint8_t* deferredBlock_ = nullptr;
    // A walk in key order meets the blocks of a large index in runs of neighbours, not always in
    // the order they lie in. While Next steps a path that asks for it, a miss reads the aligned
    // window of the allocation around the block into the least recently used of a few, and later
    // blocks come from there while the volume has written nothing since. The windows go when the
    // walk ends. Every page of a new window is a page fault (10-20 us on the machines measured,
    // against 2 us for a 4 KiB read and a fraction of that for a page copied again), so the windows
    // are few and small: a walk in key order keeps about three busy (blocks come a window back, then
    // the one between). 20,000 names took 96 page faults less than with eight windows of 64 KiB, for
    // 3.1 MiB read instead of 2.6; 100,000 names in no order read 32 MiB instead of 41.
    static constexpr std::uint32_t kWindowBytes = 32 * 1024;
    static constexpr std::uint32_t kWindows = 4;
    // Below this much allocation a walk reads its blocks alone: the windows' pages would cost more
    // than the reads they save.
    static constexpr std::uint64_t kWindowsFrom = 1 << 20;
    struct Window {
        MemBuffer<std::uint8_t> bytes;
        std::uint64_t start = 0;
        std::uint32_t length = 0;  // 0: holds nothing
        std::uint32_t used = 0;
        std::uint64_t writes = 0;  // the volume's device writes when it was read
    };
    Window windows_[kWindows];
    std::uint32_t windowClock_ = 0;
    bool walking_ = false;
    // Windows pay while each read of one serves several blocks. A tree whose blocks were allocated
    // in another order than its keys (names added in no order) meets each window for a block or
    // two before it is let go: 100,000 names read 254 MiB for 14 MiB of blocks. So a walk reads
    // blocks alone until most of the last eight lay near the block before them (in its window or one
    // beside it), and then takes windows as long as they serve two blocks a read or more. The
    // judgement rolls: the upper levels a walk reads first lie apart even where the leaves follow
    // each other, and a judgement made once on them kept a 300,000-name walk at a block a request.
    std::uint8_t recentNear_ = 0;  // a bit for each of the last eight blocks read alone: near the one before
    std::uint64_t lastWalkVcn_ = ~0ull;
    std::uint32_t windowReads_ = 0;
    std::uint32_t windowServed_ = 0;  // blocks the windows gave the walk
    bool windowsPay_ = false;
    // Whether the walk's read of block vcn goes through the windows.
    bool WalkUsesWindows(std::uint64_t vcn) noexcept;
    // The raw bytes of one block from a window, reading it first when needed; false when no window
    // can serve (the caller reads the block alone).
    bool ReadFromWindow(std::uint64_t offset, std::uint8_t* out, std::uint32_t size) noexcept;

    VexlStatus LoadLevel(NtfsIndexPath* path, std::int32_t level, std::uint64_t vcn) noexcept;
    void SyncPath(NtfsIndexPath* path) noexcept;
    void Changed() noexcept;
    std::uint32_t UnitsPerBlockShift() const noexcept { return unitsShift_; }
    std::uint32_t VcnToBlock(std::uint64_t vcn) const noexcept { return static_cast<std::uint32_t>(vcn >> unitsShift_); }
    std::uint64_t BlockToVcn(std::uint32_t block) const noexcept { return static_cast<std::uint64_t>(block) << unitsShift_; }
    void FormatBlock(std::uint8_t* b, std::uint64_t vcn, const std::uint64_t* child) noexcept;
    bool NodeFits(std::uint8_t* node, std::uint32_t length) const noexcept;
    void PlaceAt(std::uint8_t* node, std::uint8_t* at, const std::uint8_t* entry) noexcept;
    void RemoveAt(std::uint8_t* node, std::uint8_t* at) noexcept;
    VexlStatus GrowRoot(std::uint32_t by) noexcept;
    VexlStatus ShrinkRoot() noexcept;
    VexlStatus ResetRoot(const std::uint64_t* child) noexcept;
    VexlStatus EnsureAllocation() noexcept;
    VexlStatus ReserveBlocks(std::uint32_t count) noexcept;
    // A free block (its bitmap bit set) or a new one at the end of the allocation.
    VexlStatus AllocateBlock(std::uint32_t* block) noexcept;
    VexlStatus FreeBlock(std::uint64_t vcn) noexcept;
    void RetireBlock(std::uint64_t vcn) noexcept;
    VexlStatus FreeRetired() noexcept;
    void DropDeferredBlock() noexcept;
    VexlStatus InsertAtPath(std::int32_t level, std::uint32_t offset, const std::uint8_t* entry) noexcept;
    // Places an entry in the root, growing it inside its record or pushing its entries down a level.
    VexlStatus InsertIntoRoot(std::uint32_t offset, const std::uint8_t* entry) noexcept;
    VexlStatus PushDown(std::uint32_t offset, const std::uint8_t* entry) noexcept;
    VexlStatus SplitAndInsert(std::int32_t level, std::uint32_t offset, const std::uint8_t* entry) noexcept;
    VexlStatus WriteLevel(std::int32_t level) noexcept;
    VexlStatus RemovePathEntry() noexcept;
    VexlStatus TakeSuccessor(std::int32_t top, std::uint32_t eOffset, std::uint8_t** successor, std::int32_t* leafLevel,
                             bool* emptied) noexcept;
    std::int32_t EmptyChainTop(std::int32_t emptyLevel, std::int32_t floor) noexcept;
    // Frees the blocks of path levels from..to, a subtree that holds no key any more.
    void FreeSubtree(std::int32_t from, std::int32_t to) noexcept;
    void ForgetBuffered(std::uint64_t vcn) noexcept;
    VexlStatus RemoveEmptyNode(std::int32_t emptyLevel, std::int32_t chainTop, std::uint8_t** reinsert) noexcept;
    std::uint32_t FreeBlocksKnown() noexcept;
    std::uint8_t* CopyEntry(const std::uint8_t* e, std::uint32_t extra) noexcept;
    std::uint8_t* SearchNode(std::uint8_t* node, const void* key, std::uint32_t keyLength, const void* context,
                             int* comparison) noexcept;
    // The entry just before (or after) the position a search that found no match left on the path,
    // in key order, and the path level that holds it: 1; 0 at that end of the index; -1 when a node
    // on the path is damaged.
    int BesidePosition(NtfsIndexPath* path, bool before, std::int32_t* level, std::uint8_t** entry) noexcept;
    // Whether a search for key would end where the path's last search missed: the key lies strictly
    // between the entries on either side of that position.
    bool PositionHolds(NtfsIndexPath* path, const void* key, std::uint32_t keyLength, const void* context) noexcept;
    bool NodeFirst(std::uint8_t* node, std::uint8_t** entry) const noexcept;
    bool NodeStep(std::uint8_t* node, std::uint8_t* entry, std::uint8_t** next) const noexcept;
    // Entry a does not sort after entry b (keys that compare equal, a name and its DOS twin, pass).
    virtual bool KeysInOrder(const std::uint8_t* a, const std::uint8_t* b, const void* context) const noexcept;
    bool ChildIsSound(std::uint64_t vcn) const noexcept;
    // One node: its keys in order, its kind and child pointers agreeing; its first and last keys.
    bool NodeIsSound(std::uint8_t* node, const void* context, std::uint8_t** first, std::uint8_t** last) noexcept;
    // Levels from..top of a path, each also within the bounds of the entry that leads to it.
    bool PathIsSound(NtfsIndexPath* path, std::int32_t from, const void* context) noexcept;
};

// Collation context of the file-name index.
struct NtfsNameContext {
    std::uint8_t exact;  // case-sensitive tie-break
    std::uint8_t bare;   // key is UTF-16 units (length in characters) rather than a $FILE_NAME value
    NtfsVolume* volume;  // whose $UpCase the names collate by
};

// $FILE_NAME value fields.
namespace fn {
constexpr std::size_t kParent = 0, kCreation = 8, kModification = 16, kMftChange = 24, kAccess = 32,
                      kAllocated = 40, kDataSize = 48, kFlags = 56, kReparse = 60, kNameLength = 64,
                      kNamespace = 65, kName = 66;
constexpr std::uint32_t kDirectoryFlag = 0x10000000;
constexpr std::uint8_t kPosix = 0, kWin32 = 1, kDos = 2, kWin32AndDos = 3;
}  // namespace fn

int NtfsCollateFileNames(const std::uint8_t* key, std::uint32_t keyLength, const std::uint8_t* entryKey,
                         std::uint32_t entryKeyLength, const void* context) noexcept;

class NtfsNameIndex : public NtfsIndex {
public:
    explicit NtfsNameIndex(NtfsVolume* volume) noexcept;
    ~NtfsNameIndex() override;

    VexlStatus OpenDir(NtfsFileRecord* dir) noexcept;
    // Exact (case-sensitive) search first; when the volume ignores case and that finds nothing,
    // a search without case. A miss is VEXL_ERR_NOT_FOUND.
    VexlStatus FindName(const char16_t* name, std::uint32_t length, std::uint8_t** entry,
                        NtfsIndexPath* path = nullptr) noexcept;
    VexlStatus FindNameIn(const char16_t* name, std::uint32_t length, bool exact, std::uint8_t** entry,
                          NtfsIndexPath* path) noexcept;
    VexlStatus NextName(bool skipLongOnly, std::uint8_t** entry, NtfsIndexPath* path) noexcept;
    bool IsRealEntry(const std::uint8_t* entry) const noexcept override;
    NtfsNameContext Context(bool exact, bool bare) noexcept;
    // Adds the entry of a $FILE_NAME value (66 + 2 x name length bytes) for the file reference,
    // then its DOS twin when given; a twin that cannot go in takes the long name out again.
    VexlStatus AddName(std::uint64_t reference, const std::uint8_t* value, bool check,
                       const std::uint8_t* dosValue) noexcept;
    // Deletes the entry whose key is this $FILE_NAME value's name (exact).
    VexlStatus DeleteName(const std::uint8_t* value) noexcept;
    // Deletes the entry the last search on the own path found.
    VexlStatus DeleteCurrent() noexcept;
    // The entry of a $FILE_NAME value (VEXL_ERR_INVALID_PARAMETER when there is none) takes what is
    // given: the duplicated information (times, sizes, flags: bytes 8-63 of info), the record
    // number, the name space. The node is written when anything changed; checkOnly changes nothing.
    VexlStatus UpdateEntry(const std::uint8_t* value, bool checkOnly, const std::uint8_t* info,
                           const std::uint32_t* record, const std::uint8_t* nameSpace) noexcept;
    VexlStatus UpdateEntry(const std::uint8_t* value) noexcept { return UpdateEntry(value, false, value, nullptr, nullptr); }
    // The entries of a long name and of its DOS twin (when given) point at another record.
    VexlStatus UpdateReferences(const std::uint8_t* longValue, const std::uint8_t* shortValue, std::uint32_t record,
                                bool checkOnly) noexcept;

protected:
    // Without case: the exact tie-break between names equal but for case is not judged.
    bool KeysInOrder(const std::uint8_t* a, const std::uint8_t* b, const void* context) const noexcept override;
};

// Writes n UTF-16 units in on-disk byte order.
void NtfsPutUnits(std::uint8_t* out, const char16_t* units, std::uint32_t n) noexcept;
// Reads n UTF-16 units stored in on-disk byte order (a listing takes every entry's name so).
void NtfsTakeUnits(char16_t* units, const std::uint8_t* in, std::uint32_t n) noexcept;

// A $FILE_NAME key is usable when its name lies inside it and is not empty.
bool NtfsFileNameKeyIsSound(const std::uint8_t* key, std::uint32_t keyLength) noexcept;

// --- view indexes ---------------------------------------------------------------------------------------

// Keys compared as unsigned 32-bit words in order, the shorter first when all compared words agree.
int NtfsCollateWords(const std::uint8_t* key, std::uint32_t keyLength, const std::uint8_t* entryKey,
                     std::uint32_t entryKeyLength, const void* context) noexcept;
// Unsigned 32-bit keys ($SII).
int NtfsCollateUlong(const std::uint8_t* key, std::uint32_t keyLength, const std::uint8_t* entryKey,
                     std::uint32_t entryKeyLength, const void* context) noexcept;
// {hash, id} keys ($SDH): the hash, then the id when a context is given.
int NtfsCollateSecurityHash(const std::uint8_t* key, std::uint32_t keyLength, const std::uint8_t* entryKey,
                            std::uint32_t entryKeyLength, const void* context) noexcept;

// A view index with a fixed name, key size and collation rule, checked when opened.
class NtfsViewIndex : public NtfsIndex {
public:
    NtfsViewIndex(NtfsVolume* volume, NtfsCollation collation, std::uint8_t keySize, std::uint32_t rule,
                  const char16_t* name, std::uint32_t nameLength) noexcept;
    VexlStatus OpenIn(NtfsFileRecord* file) noexcept;
    // The entry whose key equals key exactly, or null (VEXL_SUCCESS either way).
    VexlStatus FindExact(const void* key, std::uint32_t keyLength, const void* context, std::uint8_t** entry) noexcept;

private:
    std::uint32_t rule_;
    const char16_t* indexName_;
    std::uint32_t indexNameLength_;
};

class NtfsObjIdIndex : public NtfsViewIndex {
public:
    explicit NtfsObjIdIndex(NtfsVolume* volume) noexcept;
    // Inserts the entry for a 64-byte $OBJECT_ID value (only the first 16 bytes when shorter).
    VexlStatus Add(const std::uint8_t* value, std::uint32_t valueLength, std::uint64_t reference) noexcept;
    // The entry of a 16-byte object id, or null.
    VexlStatus Find(const std::uint8_t* id, std::uint8_t** entry) noexcept;
    // VEXL_ERR_NOT_FOUND when the id has no entry.
    VexlStatus Delete(const std::uint8_t* id) noexcept;
    // The entry of an object id points at another record (VEXL_ERR_CORRUPT when there is none).
    VexlStatus SetRecordNumber(const std::uint8_t* id, std::uint32_t record, bool checkOnly) noexcept;
};

class NtfsReparseIndex : public NtfsViewIndex {
public:
    explicit NtfsReparseIndex(NtfsVolume* volume) noexcept;
    VexlStatus Add(std::uint32_t tag, std::uint64_t reference) noexcept;
    // The entry of (tag, reference), or null.
    VexlStatus Find(std::uint32_t tag, std::uint64_t reference, std::uint8_t** entry) noexcept;
    // VEXL_ERR_NOT_FOUND when there is no such entry.
    VexlStatus Delete(std::uint32_t tag, std::uint64_t reference) noexcept;
    // The entry of (tag, reference) moves to another record number (VEXL_ERR_CORRUPT when absent).
    VexlStatus SetRecordNumber(std::uint32_t tag, std::uint64_t reference, std::uint32_t record,
                               bool checkOnly) noexcept;
};

class NtfsSiiIndex : public NtfsViewIndex {
public:
    explicit NtfsSiiIndex(NtfsVolume* volume) noexcept;
    // The entry of a security id, or null.
    VexlStatus Find(std::uint32_t id, std::uint8_t** entry) noexcept;
    // The entry of a 20-byte $SDS entry header {hash, id, offset, length}; an id present is EXISTS.
    VexlStatus Add(const std::uint8_t* header) noexcept;
};

class NtfsSdhIndex : public NtfsViewIndex {
public:
    explicit NtfsSdhIndex(NtfsVolume* volume) noexcept;
    // The entry of a 20-byte $SDS entry header, keyed by {hash, id}.
    VexlStatus Add(const std::uint8_t* header) noexcept;
    // The first entry (in key order) with this hash, whatever its id; null when there is none.
    VexlStatus FindHash(std::uint32_t hash, std::uint8_t** entry) noexcept;
    // The next entry on the own path when it has the same hash, else null.
    VexlStatus NextSameHash(std::uint32_t hash, std::uint8_t** entry) noexcept;
};

// The $ObjId and $Reparse stores of $Extend: one record, one view index each.
class NtfsObjId : public FsObject {
public:
    explicit NtfsObjId(NtfsVolume* volume) noexcept;
    ~NtfsObjId() override;
    VexlStatus Open(std::uint32_t record) noexcept;
    // done is false when the id already belongs to another file (nothing is set then).
    VexlStatus Set(const std::uint8_t* value, std::uint32_t valueLength, std::uint64_t reference, bool* done) noexcept;
    VexlStatus Delete(const std::uint8_t* id) noexcept;
    VexlStatus Move(const std::uint8_t* id, std::uint32_t record, bool dryRun) noexcept;
    VexlStatus Flush() noexcept;

private:
    NtfsVolume* volume_;
    NtfsObjIdIndex index_;
    NtfsFileRecord* record_ = nullptr;
};

class NtfsReparse : public FsObject {
public:
    explicit NtfsReparse(NtfsVolume* volume) noexcept;
    ~NtfsReparse() override;
    VexlStatus Open(std::uint32_t record) noexcept;
    VexlStatus Set(std::uint32_t tag, std::uint64_t reference, bool* done) noexcept;
    VexlStatus Delete(std::uint32_t tag, std::uint64_t reference) noexcept;
    VexlStatus Move(std::uint32_t tag, std::uint64_t reference, std::uint32_t record, bool dryRun) noexcept;
    VexlStatus Flush() noexcept;

private:
    NtfsVolume* volume_;
    NtfsReparseIndex index_;
    NtfsFileRecord* record_ = nullptr;
};

// The $Secure store of NTFS 3.x (record 9): descriptors in $SDS, found by id through $SII and by
// hash through $SDH.
std::uint32_t NtfsSecurityHash(const std::uint8_t* descriptor, std::uint32_t length) noexcept;

class NtfsSecure : public FsObject {
public:
    explicit NtfsSecure(NtfsVolume* volume) noexcept;
    ~NtfsSecure() override;
    // The built-in descriptors: 0 directories (the root at format time), 1 new files, 2 $Boot and
    // $AttrDef, 3 $Volume; null for another kind.
    static const std::uint8_t* DefaultDescriptor(std::uint32_t kind, std::uint32_t* length) noexcept;
    VexlStatus Open() noexcept;
    // A new buffer (freed by the caller through the volume's MemoryOps) with the descriptor of id.
    VexlStatus GetDescriptor(std::uint32_t id, std::uint8_t** descriptor, std::uint32_t* length) noexcept;
    // The id of an identical stored descriptor, or the descriptor stored under a new id.
    VexlStatus AddDescriptor(const std::uint8_t* descriptor, std::uint32_t length, std::uint32_t* id,
                             bool* added) noexcept;
    VexlStatus Flush() noexcept;
    std::uint32_t NextId() const noexcept { return nextId_; }
    std::uint64_t NextOffset() const noexcept { return nextOffset_; }

private:
    NtfsVolume* volume_;
    NtfsSiiIndex sii_;
    NtfsSdhIndex sdh_;
    NtfsFileRecord* record_ = nullptr;
    std::uint64_t nextOffset_ = 0;
    std::uint32_t nextId_ = 256;
};

}  // namespace Vexl
