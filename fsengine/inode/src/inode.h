// Inode file systems: the shared volume base (inode cache, scratch-block pool, block map, file data),
// the directory and file objects over it, and the per-format hooks each driver fills in.
#pragma once

#include <cstdint>

#include "dirindex.h"
#include "vexl/driver/FsObject.h"
#include "vexl/driver/Names.h"
#include "vexl/driver/Types.h"

class InodeVolumeBase;
class DirFormat;

namespace Vexl::inode {

inline constexpr std::uint16_t kTypeMask = 0xF000;
inline constexpr std::uint16_t kTypeDir = 0x4000;
inline constexpr std::uint16_t kTypeFile = 0x8000;
inline constexpr std::uint16_t kTypeLink = 0xA000;
inline constexpr std::uint32_t kMaxName = 255;
inline constexpr std::uint32_t kAgeLimit = 20;
inline constexpr std::uint32_t kPoolMarker = 0xBEEFDEADu;
// Most names one inode may have (the 16-bit count, as Linux caps it).
inline constexpr std::uint16_t kMaxLinks = 65000;

// The indirection path of file block f: answers the depth (0 = beyond the triple-indirect range).
std::uint32_t BlockPath(std::uint64_t f, std::uint32_t direct, std::uint32_t blockSize,
                        std::uint32_t path[4]) noexcept;

}  // namespace Vexl::inode

// One in-memory inode; the raw on-disk copy lives in the derived class.
class InodeObject : public FsObject {
public:
    explicit InodeObject(InodeVolumeBase* volume) noexcept : volume_(volume) {}
    ~InodeObject() override;

    virtual std::uint32_t DirectCount() const noexcept = 0;
    virtual std::uint32_t IndirectLevels() const noexcept { return 3; }
    virtual std::uint32_t GetBlock(std::uint32_t index) const noexcept = 0;
    virtual void SetBlock(std::uint32_t index, std::uint32_t block) noexcept = 0;
    virtual void Load(const std::uint8_t* raw) noexcept = 0;
    virtual void Store(std::uint8_t* raw) noexcept = 0;
    virtual std::uint32_t* SizeHigh() noexcept = 0;
    virtual std::uint32_t* Size() noexcept = 0;
    virtual std::uint32_t* AccessTime() noexcept = 0;
    virtual std::uint32_t* ChangeTime() noexcept = 0;
    virtual std::uint32_t* ModifyTime() noexcept = 0;
    virtual std::uint16_t* Mode() noexcept = 0;
    virtual std::uint16_t* LinkCount() noexcept = 0;
    // True for a symbolic link whose text is kept inside the inode.
    virtual bool InlineLink(std::uint8_t** text, std::uint32_t* capacity) noexcept = 0;
    virtual VexlStatus GetInfo(FsEntryInfo* info) noexcept;
    // Permission bits (flag 0x1 from attributes, 0x2 from the driver-flags word) and times (0x8 change,
    // 0x10 access, 0x4 modification); written back at once.
    VexlStatus SetInfo(const FsEntryInfo* info, std::uint32_t flags, std::uint16_t mask) noexcept;
    // Counts blocks gained (positive) or given back by the inode, for formats that keep a count.
    virtual void AdjustBlockCount(std::int64_t) noexcept {}
    // The inode's flag word, or null when the format has none.
    virtual std::uint32_t* Flags() noexcept { return nullptr; }

    // Writes the raw inode back when it is dirty.
    VexlStatus WriteBack() noexcept;

    std::uint64_t FullSize() noexcept;
    bool IsDir() noexcept { return (*Mode() & Vexl::inode::kTypeMask) == Vexl::inode::kTypeDir; }
    std::uint32_t Number() const noexcept { return number_; }
    void AddRef() noexcept { ++refs_; }
    void Release() noexcept;

    InodeVolumeBase* volume_;
    InodeObject* prev_ = this;  // inode-cache ring
    InodeObject* next_ = this;
    std::uint32_t number_ = 0;
    std::uint32_t refs_ = 0;
    std::uint32_t age_ = 0;
    std::uint64_t lastDevice_ = 0;  // allocation hint: the last block allocated for this inode
    bool dirty_ = false;
};

// Reads the entries of one directory block through the format's layout.
class DirFormat : public FsObject {
public:
    ~DirFormat() override = default;
    virtual std::uint8_t EntryType() const noexcept = 0;
    virtual std::uint32_t SizeForName(std::uint32_t length) const noexcept = 0;
    virtual std::uint32_t RecordLength() const noexcept = 0;
    virtual const std::uint8_t* Name() const noexcept = 0;
    virtual std::uint32_t NameLength() const noexcept = 0;
    virtual std::uint32_t Inode() const noexcept = 0;

    // Builds an entry at place with space bytes as its record (inode 0 until SetInode).
    virtual void Place(std::uint8_t* place, const char* name, std::uint32_t length, std::uint32_t space) noexcept = 0;
    virtual void SetInode(std::uint8_t* place, std::uint32_t inode, std::uint8_t type) noexcept = 0;
    virtual void SetRecordLength(std::uint8_t* place, std::uint32_t length) noexcept = 0;

    // end: the end of the block holding the entry, for formats whose entries may span several
    // records (null: the entry is read as one record).
    void SetEntry(const std::uint8_t* entry, const std::uint8_t* end = nullptr) noexcept {
        entry_ = entry;
        end_ = end;
    }
    // True when the entry runs on past the end given (its records continue in the next block).
    virtual bool Continues() const noexcept { return false; }

protected:
    const std::uint8_t* entry_ = nullptr;
    const std::uint8_t* end_ = nullptr;
};

class InodeDir;

class InodeVolumeBase : public FsVolume {
public:
    InodeVolumeBase(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept
        : FsVolume(memory, strings, time) {
        dirIndex_.Init(memory);
    }
    ~InodeVolumeBase() override;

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

    // --- per file system ---
    virtual InodeObject* NewInodeObject() noexcept = 0;
    virtual DirFormat* NewDirFormat() noexcept = 0;
    virtual std::uint32_t FreeBlockCount() noexcept = 0;
    virtual std::uint32_t TotalBlockCount() noexcept = 0;
    virtual std::uint32_t FreeInodeCount() noexcept = 0;
    virtual std::uint32_t InodeCount() noexcept = 0;
    virtual std::uint32_t RootInode() noexcept { return 2; }
    virtual std::uint32_t MaxNameLength() noexcept { return Vexl::inode::kMaxName; }
    virtual bool IsReservedInode(std::uint32_t n) noexcept { return n == RootInode(); }
    virtual bool IsValidInode(std::uint32_t n) noexcept { return n >= RootInode() && n < InodeCount(); }
    virtual bool IsValidBlockRange(std::uint64_t first, std::uint64_t count) noexcept = 0;
    virtual const char* FileSystemName() noexcept = 0;
    virtual std::uint8_t* LabelField() noexcept = 0;
    virtual std::uint32_t LabelLength() noexcept = 0;
    virtual void SetUpdateTime(std::uint32_t unixTime) noexcept = 0;
    virtual void MarkInUse() noexcept = 0;
    virtual void MarkClean() noexcept = 0;
    // Whether a change is framed by the in-use mark (written before its first write, cleared by the
    // flush that ends it).
    virtual bool MarksChanges() noexcept { return true; }
    virtual std::uint8_t* IdField() noexcept { return nullptr; }
    virtual std::uint32_t IdLength() noexcept { return 0; }
    // Allocation: formats that cannot allocate refuse (read only).
    virtual VexlStatus AllocBlocks(std::uint64_t, std::uint32_t, bool, std::uint64_t*, std::uint32_t*) noexcept {
        return VEXL_ERR_READ_ONLY;
    }
    virtual VexlStatus FreeBlocks(std::uint64_t, std::uint32_t) noexcept { return VEXL_ERR_READ_ONLY; }
    virtual VexlStatus AllocInode(std::uint32_t, std::uint16_t, std::uint32_t*) noexcept {
        return VEXL_ERR_READ_ONLY;
    }
    virtual VexlStatus FreeInode(std::uint32_t) noexcept { return VEXL_ERR_READ_ONLY; }
    // VEXL_ERR_NO_SPACE unless blocks more blocks and inodes more inodes can be had now (formats that
    // keep no count answer success and find out as they allocate).
    virtual VexlStatus HasRoom(std::uint64_t, std::uint32_t) noexcept { return VEXL_SUCCESS; }
    // Whether the allocation bitmaps and what the metadata names can be trusted, asked before every
    // change (formats that check them answer VEXL_ERR_CORRUPT on damage: a block two holders name, a
    // bitmap that shows free what is in use).
    virtual VexlStatus TrustBitmaps() noexcept { return VEXL_SUCCESS; }
    // Asked before every write but the super block's own marks: formats refuse here what no change may
    // touch (a volume longer than its device), writing at most their error mark.
    virtual VexlStatus WriteGate() noexcept { return VEXL_SUCCESS; }
    // True for formats whose entries, inodes and blocks are never added or removed: entries cannot be
    // deleted or renamed there, and a cut file keeps its blocks.
    virtual bool FixedLayout() noexcept { return false; }
    // Gives up the file's blocks from file block first on; a fixed layout keeps them, zeroed.
    virtual VexlStatus DropFileBlocks(InodeObject* inode, std::uint64_t first) noexcept {
        return FreeFileBlocks(inode, first);
    }
    // Whether every directory starts with "." naming itself and ".." naming its one parent, so that a
    // directory reached another way (a loop) or whose first block is lost is damage.
    virtual bool DirsStartWithDots() noexcept { return false; }
    // For such formats: VEXL_ERR_CORRUPT unless dir's first entries are "." (dir) and ".." (parent).
    VexlStatus CheckDirHead(InodeObject* dir, std::uint32_t parent) noexcept;
    // Whether blocks [first, first + count) hold any of the volume's own structures (super block,
    // descriptors, bitmaps, inode tables), which no file names.
    virtual bool NamesMetadata(std::uint64_t, std::uint64_t) noexcept { return false; }
    // The longest text a link kept in blocks may have.
    virtual std::uint64_t MaxLinkLength() noexcept { return ~std::uint64_t{0}; }
    // Flag bit of a directory whose blocks carry a hash index that a plain insertion would leave stale.
    virtual std::uint32_t IndexedDirFlag() noexcept { return 0; }
    virtual VexlStatus InodeLocation(std::uint32_t n, std::uint64_t* block, std::uint32_t* offset) noexcept = 0;
    virtual VexlStatus ReadSuperBlock() noexcept = 0;

    // --- shared machinery ---
    // A referenced inode object; the caller lets it go with InodeObject::Release.
    VexlStatus GetInode(std::uint32_t n, InodeObject** out) noexcept;
    // Device block and run of consecutive blocks for file block f (block 0 with the run of a hole); the
    // run is followed no further than wanted blocks.
    VexlStatus MapBlock(InodeObject* inode, std::uint64_t f, std::uint64_t* device, std::uint64_t* run,
                        std::uint64_t wanted = ~std::uint64_t{0}) noexcept;
    // Bytes the inode's block map can address: its direct and indirect pointers.
    std::uint64_t MapCapacity(InodeObject* inode) noexcept;
    // VEXL_ERR_CORRUPT unless the map names each block once, inside the volume and outside its
    // structures, up to the block past the end of the data, and a link fits its room.
    VexlStatus CheckBlockMap(InodeObject* inode) noexcept;
    // Maps file block f, allocating it (and any missing indirect block) when it is a hole. With
    // writeInode false a new pointer in the inode stays in memory: the caller writes the inode once
    // the block holds its data, so that no crash leaves the file naming a block of stale bytes.
    VexlStatus MapAlloc(InodeObject* inode, std::uint64_t f, std::uint64_t* device, bool writeInode = true) noexcept;
    // Writes file data; all-zero blocks over holes stay holes. The size grows to the end written.
    VexlStatus WriteData(InodeObject* inode, std::uint64_t position, std::uint32_t* done, const void* buffer,
                         std::uint32_t length) noexcept;
    // Frees every block of the file from file block first on (indirect blocks left empty included).
    VexlStatus FreeFileBlocks(InodeObject* inode, std::uint64_t first) noexcept;
    // Moves the text of a link kept inside the inode into a block of its own (the text must fit one).
    VexlStatus InlineLinkToBlock(InodeObject* inode, std::uint64_t newLength) noexcept;
    // Writes count zero-filled blocks from device block b.
    VexlStatus ZeroBlocks(std::uint64_t b, std::uint32_t count) noexcept;
    // Maps up to wanted file blocks from f that are a hole, allocating one run of consecutive device
    // blocks (and any missing indirect block) for them: *got blocks from *device. The new pointers stay
    // in memory (the indirect blocks pending, the inode dirty) until WritePending: the caller writes
    // the data first, so that no cut leaves a pointer to a block of stale bytes.
    VexlStatus MapAllocRun(InodeObject* inode, std::uint64_t f, std::uint64_t wanted, std::uint64_t* device,
                           std::uint64_t* got) noexcept;
    // File data (reads); position in bytes, done counts holes as bytes transferred.
    VexlStatus ReadData(InodeObject* inode, std::uint64_t position, std::uint32_t* done, void* buffer,
                        std::uint32_t length) noexcept;
    // Device transfers of whole blocks; a failure is reported to TraceError and answered.
    VexlStatus ReadBlocks(std::uint64_t first, void* buffer, std::uint32_t count) noexcept;
    VexlStatus WriteBlocks(std::uint64_t first, const void* buffer, std::uint32_t count) noexcept;
    // A scratch block holding device block b (0: zero-filled, no read).
    VexlStatus GetTempBlock(std::uint64_t b, std::uint8_t** buffer) noexcept;
    // Gives a scratch block back holding device block b (0: its contents are no block's). A block
    // pending write-out keeps its changes when given back under its own number.
    void ReleaseTempBlock(std::uint8_t* buffer, std::uint64_t b) noexcept;
    // What a changed metadata block waits for: the next write-out, in this order (block maps, then
    // bitmaps before any inode is written; the group summaries that count them at the flush).
    enum class Pending : std::uint32_t { kNone, kMap, kBitmap, kSummary };
    // Gives back a scratch block changed as device block b, to be written by the next write-out.
    void HoldPending(std::uint8_t* buffer, std::uint64_t b, Pending kind) noexcept;
    // Writes a scratch block to device block b at once and gives it back.
    VexlStatus WriteTempBlock(std::uint8_t* buffer, std::uint64_t b) noexcept;
    // Writes every pending block map and bitmap, then (with inodes) the summaries and every changed
    // inode of the cache. A failure leaves the disk as far as it got and the volume taking no further
    // change (the plan in memory is no longer what the disk holds).
    VexlStatus WritePending(bool inodes) noexcept;
    VexlStatus WriteSuperBlock() noexcept;
    // Writes the in-use mark before the first write of a change (once per change).
    VexlStatus MarkChangeStarted() noexcept;
    // WriteGate, outside the marks and the gate's own writes.
    VexlStatus PassWriteGate() noexcept;
    // Runs one change (body answers its status). A change that wrote and then failed may have stopped
    // part-way (a bitmap bit without its inode, a name in two folders): the volume keeps its in-use
    // mark for the checker. A full volume is no such failure: what runs out of space gives back what
    // it took (see UndoFailed).
    template <class Body>
    VexlStatus RunChange(Body&& body) noexcept {
        // What every change builds on is checked before the mount's first one writes anything (a rename
        // allocates nothing, yet rewrites a block that another file may name too).
        if (!ReadOnly()) {
            const VexlStatus trust = TrustBitmaps();
            if (trust != VEXL_SUCCESS) return trust;
        }
        const std::uint64_t before = writes_;
        return EndChange(before, body());
    }
    // An undo after a failure could not finish: what it left stays to the checker.
    void UndoFailed() noexcept { KeepInUseMark(); }
    std::uint32_t UnixNow() noexcept;
    std::uint32_t BlockSize() const noexcept { return blockSize_; }
    std::uint32_t Options() const noexcept { return options_; }
    bool ReadOnly() noexcept { return device_ == nullptr || refuseWrites_ || lostPending_ || device_->IsReadOnly(); }
    void Uncache(InodeObject* o) noexcept;
    // The index of the large directory names were last sought or made in.
    Vexl::inode::DirIndex& Index() noexcept { return dirIndex_; }
    // Pool copies of blocks written or freed behind the pool's back are dropped.
    void Forget(std::uint64_t first, std::uint64_t count) noexcept;

protected:
    void DropInodeCache() noexcept;
    // After a failed device transfer: keeps the volume marked in use when a change was under way.
    void NoteDeviceFailure() noexcept { KeepInUseMark(); }
    // The in-use mark, when a change has written it, is not cleared by the flushes that follow.
    void KeepInUseMark() noexcept;
    VexlStatus EndChange(std::uint64_t before, VexlStatus st) noexcept;
    VexlStatus FreeTree(InodeObject* inode, std::uint64_t block, std::uint32_t height, std::uint64_t base,
                        std::uint64_t first, bool* empty) noexcept;
    void FreePool() noexcept;

    std::uint32_t options_ = 0;
    InodeObject* inodes_ = nullptr;  // head of the ring
    struct PoolEntry {
        PoolEntry* next;
        std::uint64_t block;
        std::uint32_t age;
        std::uint32_t marker;
        Pending pending;
        std::uint32_t spare;
    };
    // Writes a pending pool entry (the entry keeps its block on success).
    VexlStatus WriteEntry(PoolEntry* e) noexcept;
    PoolEntry* pool_ = nullptr;
    alignas(8) std::uint8_t super_[1024] = {};
    std::uint32_t superPosition_ = 0;
    bool notCleanAtMount_ = false;
    bool superDirty_ = false;
    // The super block on the disk says "in use" (written before the first write of a change, cleared
    // by the flush that ends it, unless the volume was not clean when mounted).
    bool markedInUse_ = false;
    bool marking_ = false;
    bool gating_ = false;
    std::uint64_t writes_ = 0;  // device writes made, the in-use mark's own not counted
    bool refuseWrites_ = false;  // features we cannot keep consistent: the volume is read only
    bool journalPending_ = false;  // a journal awaits replay (GetVolumeInfo's state says so)
    // A pending block could not be written (or was dropped): memory and disk differ in ways no later
    // write may build on, so the mount takes no further change.
    bool lostPending_ = false;
    std::uint32_t pendingBlocks_ = 0;  // pool entries waiting for write-out
    Vexl::inode::DirIndex dirIndex_;

public:
    std::uint16_t permissionMask_ = 0022;

protected:
    std::uint32_t blockSize_ = 0;
};

class InodeFind : public FsFind {
public:
    explicit InodeFind(FsDir* dir) noexcept : FsFind(dir) {}
    ~InodeFind() override = default;
    char pattern_[Vexl::inode::kMaxName * 4 + 2] = {};
};

class InodeDir : public FsDir {
public:
    explicit InodeDir(InodeVolumeBase* volume) noexcept : FsDir(volume) {}
    ~InodeDir() override;

    // Takes a reference on inode and names the node.
    VexlStatus Make(InodeDir* parent, InodeObject* inode, const char* name, std::uint32_t length) noexcept;

    VexlStatus NameEquals(NameType type, const void* name, std::uint32_t length) noexcept override;
    VexlStatus GetInfo(FsEntryInfo* info) noexcept override;
    VexlStatus SetInfo(const FsEntryInfo*, std::uint32_t) noexcept override { return VEXL_ERR_NOT_IMPLEMENTED; }
    std::uint32_t GetId() noexcept override { return inode_ != nullptr ? inode_->Number() : 0; }
    VexlStatus Flush(std::uint32_t release) noexcept override;
    VexlStatus OpenEntry(NameType, const void*, std::uint32_t, FsNode**, FsEntryInfo*) noexcept override {
        return VEXL_ERR_NOT_IMPLEMENTED;
    }
    VexlStatus OpenSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept override;
    VexlStatus CloseSubdir(FsDir* dir) noexcept override;
    VexlStatus CloseFile(FsFile* file) noexcept override;
    VexlStatus OpenFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept override;
    VexlStatus CreateSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept override;
    VexlStatus CreateFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept override;
    VexlStatus Delete(NameType type, const void* name, std::uint32_t length) noexcept override;
    VexlStatus FindFirst(NameType type, const void* pattern, std::uint32_t length, FsFind** find) noexcept override;
    VexlStatus FindNext(FsFind* find, FsEntryInfo* info) noexcept override;
    VexlStatus LookupEntry(NameType type, const void* name, std::uint32_t length, FsEntryInfo* info) noexcept override;
    VexlStatus GetEntryId(NameType type, const void* name, std::uint32_t length,
                          std::uint32_t* identity) noexcept override;
    VexlStatus SetEntryInfo(NameType type, const void* name, std::uint32_t length, const FsEntryInfo* info,
                            std::uint32_t flags) noexcept override;
    VexlStatus Rename(NameType type, const void* name, std::uint32_t length, NameType newType, FsDir* target,
                      const void* newName, std::uint32_t newLength) noexcept override;

    // Gives the entry name a second name newName in target (this directory when null), a hard link;
    // the arguments are those of Rename. Directories have one name only.
    virtual VexlStatus Link(NameType type, const void* name, std::uint32_t length, NameType newType, FsDir* target,
                            const void* newName, std::uint32_t newLength) noexcept;

    InodeObject* Inode() const noexcept { return inode_; }

private:
    // A found entry: its inode number, file-type byte, name and the byte position after it.
    struct Entry {
        std::uint32_t inode;
        std::uint8_t type;
        std::uint32_t nameLength;
        std::uint64_t at;
        std::uint64_t next;
        char name[Vexl::inode::kMaxName + 1];
    };
    // Walks entries from *position; name null: every used entry; pattern: host wildcard match.
    VexlStatus Scan(const char* name, std::uint32_t nameLength, bool pattern, std::uint64_t position,
                    Entry* found) noexcept;
    VexlStatus Lookup(NameType type, const void* name, std::uint32_t length, Entry* found) noexcept;
    // Scan of an exact name through the volume's directory index (VEXL_ERR_NOT_IMPLEMENTED: the index
    // cannot answer, scan instead).
    VexlStatus ScanIndexed(const char* name, std::uint32_t nameLength, Entry* found) noexcept;
    VexlStatus BuildIndex() noexcept;
    // The used entry at byte position at (VEXL_ERR_NO_MORE when none is there now).
    VexlStatus EntryAt(std::uint64_t at, Entry* e) noexcept;
    // The largest entry a new name could take in a directory block, as Insert places them.
    static std::uint32_t BlockRoom(DirFormat* fmt, const std::uint8_t* block, std::uint32_t b) noexcept;
    VexlStatus FillInfo(const Entry& e, FsEntryInfo* info) noexcept;
    // Adds the entry (name, inode, file type) in the first slot that fits, growing the directory. With
    // grows given, nothing changes: it tells whether the directory would have to grow.
    VexlStatus Insert(const char* name, std::uint32_t length, std::uint32_t inode, std::uint8_t type,
                      bool* grows = nullptr) noexcept;
    // VEXL_ERR_NO_SPACE unless the inode, the blocks and the entry of a new name fit.
    VexlStatus CheckRoom(const char* name, std::uint32_t length, bool directory) noexcept;
    // Clears the entry at byte position where (its inode becomes 0).
    VexlStatus ClearEntry(std::uint64_t where) noexcept;
    VexlStatus Create(NameType type, const void* name, std::uint32_t length, bool directory) noexcept;
    // The bodies of Delete, Rename and Link, which frame them as one change each.
    VexlStatus Remove(NameType type, const void* name, std::uint32_t length) noexcept;
    VexlStatus Move(NameType type, const void* name, std::uint32_t length, FsDir* target, const void* newName,
                    std::uint32_t newLength) noexcept;
    VexlStatus AddName(NameType type, const void* name, std::uint32_t length, FsDir* target, const void* newName,
                       std::uint32_t newLength) noexcept;
    // Points the ".." entry of directory dir at parent.
    VexlStatus SetDotDot(InodeObject* dir, std::uint32_t parent) noexcept;
    bool HasOpenChild(std::uint32_t inode) const noexcept;
    // Checks a name for a new entry here (convertible, not "." or "..", no "/", not taken) and answers
    // it as 8-bit text.
    VexlStatus NewName(NameType type, const void* name, std::uint32_t length, char* narrow, std::uint32_t* n) noexcept;
    // What Rename and Link check first: a writable volume, both names, a target on this volume (this
    // directory when null), and the old name's entry with a valid inode.
    VexlStatus FindForNewName(NameType type, const void* name, std::uint32_t length, FsDir* target, const void* newName,
                              std::uint32_t newLength, InodeDir** to, Entry* e) noexcept;
    // The directory-entry file type of a mode.
    static std::uint8_t EntryTypeOf(std::uint16_t mode) noexcept;
    // True when the directory holds nothing but "." and "..".
    VexlStatus IsEmptyDir(InodeObject* dir, bool* empty) noexcept;
    InodeVolumeBase* Vol() const noexcept { return static_cast<InodeVolumeBase*>(volume_); }

    InodeObject* inode_ = nullptr;
};

class InodeFile : public FsFile {
public:
    explicit InodeFile(InodeVolumeBase* volume) noexcept : FsFile(volume) {}
    ~InodeFile() override;

    VexlStatus Make(InodeDir* parent, InodeObject* inode, const char* name, std::uint32_t length) noexcept;

    VexlStatus NameEquals(NameType type, const void* name, std::uint32_t length) noexcept override;
    VexlStatus GetInfo(FsEntryInfo* info) noexcept override;
    VexlStatus SetInfo(const FsEntryInfo*, std::uint32_t) noexcept override { return VEXL_ERR_NOT_IMPLEMENTED; }
    std::uint32_t GetId() noexcept override { return inode_ != nullptr ? inode_->Number() : 0; }
    VexlStatus Flush(std::uint32_t release) noexcept override;
    VexlStatus GetSize(std::uint64_t* size, std::uint64_t* validSize) noexcept override;
    VexlStatus Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                    std::uint32_t count) noexcept override;
    VexlStatus Write(const std::uint64_t* position, std::uint32_t* done, const void* buffer,
                     std::uint32_t count) noexcept override;
    VexlStatus SetSize(const std::uint64_t* newSize, std::uint32_t option) noexcept override;
    VexlStatus MapRange(const std::uint64_t*, std::uint32_t, std::uint64_t*, std::uint64_t*) noexcept override {
        return VEXL_ERR_NOT_IMPLEMENTED;
    }
    VexlStatus ExchangeData(FsFile*) noexcept override { return VEXL_ERR_NOT_IMPLEMENTED; }

    InodeObject* Inode() const noexcept { return inode_; }

private:
    InodeVolumeBase* Vol() const noexcept { return static_cast<InodeVolumeBase*>(volume_); }
    VexlStatus Resize(std::uint64_t size) noexcept;
    InodeObject* inode_ = nullptr;
};

// Name helpers shared by the directory and file objects.
namespace Vexl::inode {
// Whether two names of n bytes may match once case is folded: names that differ in an ASCII byte
// other than by the case of a letter cannot (before a difference involving a byte above 0x7F).
bool MayFoldEqual(const char* a, const char* b, std::uint32_t n) noexcept;
VexlStatus NodeNameEquals(FsNode* node, NameType type, const void* name, std::uint32_t length) noexcept;
}  // namespace Vexl::inode

// The driver's factory (its description is in InodeDriver.cpp).
FsVolume* CreateExtVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;
