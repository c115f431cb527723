// The FAT driver's objects: volume (with the FAT cache and chain operations), directories, files and
// the enumerator.
#pragma once

#include "fatdirindex.h"
#include "fatdisk.h"
#include "vexl/driver/Bitmap.h"
#include "vexl/Drivers.h"
#include "vexl/driver/FsObject.h"
#include "vexl/driver/RunList.h"
#include "vexl/driver/Tokens.h"
#include "vexl/driver/Types.h"

class FatDir;
class FatFile;
class FatNameMatcher;

namespace Vexl::fat {

// Every FAT source names its module in kModule.
#define FAT_FAIL(s) VEXL_FAIL(kModule, s)

// Volume cluster number of the FAT (2 .. limit - 1 for data clusters).
using Cluster = u32;

// A directory entry found by a scan: the engine record, then the FAT fields.
struct FatLookupRecord {
    FsEntryInfo info;
    u32 firstCluster;
    u32 firstSlot;  // 0xFFFFFFFF: nothing found
    u32 slotCount;  // slots including the short entry
    u8 shortEntry[32];
};
// The FAT fields follow the 600-byte engine record; the tail may be padded to the record's alignment.
static_assert(offsetof(FatLookupRecord, firstCluster) == 600 && offsetof(FatLookupRecord, slotCount) == 608 &&
              offsetof(FatLookupRecord, shortEntry) + 32 == 644);
constexpr u32 kNoEntry = 0xFFFFFFFF;
// Capacity hint of the run lists that cache a directory's or a file's chain (bytes: at most 60 runs).
constexpr u32 kRunHint = 720;

// Changes attributes (0x1), creation (0x8), write (0x4) and access (0x10) times of a short entry
// from the record; true when a selected field may have changed.
bool FatApplyEntryInfo(u8* entry, const FsEntryInfo* info, u32 flags) noexcept;

// The long name of a record (either NameType) as a pointer.
inline const void* RecordLongName(const FsEntryInfo& i) noexcept {
    return i.longNameType == VEXL_NAME_UTF16 ? static_cast<const void*>(i.longName.wide)
                                             : static_cast<const void*>(i.longName.narrow);
}
// Binds a new node to its parent with the names of the record (FsNode::Open).
VexlStatus OpenNodeFromRecord(FsNode* node, FsDir* parent, const FatLookupRecord* rec, NodeKind kind) noexcept;

// UTF-8 <-> UTF-16 used when the host cannot convert names.
bool Utf8ToUtf16(const char* s, u32 len, char16_t* out, u32 cap, u32* outLen) noexcept;
bool Utf16ToUtf8(const char16_t* s, u32 len, char* out, u32 cap, u32* outLen) noexcept;

}  // namespace Vexl::fat

// The volume's I/O statistics (the answer of the statistics control code).
struct FatStatistics {
    Vexl::fat::u64 fileBytesRead = 0, fileBytesWritten = 0, sectorBytesRead = 0, sectorBytesWritten = 0;
    Vexl::fat::u32 fileReads = 0, deviceReads = 0, fileWrites = 0, deviceWrites = 0;
    Vexl::fat::u32 sectorReads = 0, sectorWrites = 0;
    Vexl::fat::u32 creations = 0, creationsDone = 0, creationsFailed = 0;
};

// Brent's search for a loop along a file's chain, kept with the file and run ahead of its reads: a
// loop of L clusters entered after M is found by the time the walk has gone M + L + 2 max(M, L)
// links, with two clusters held; so a walk that reached 3 (v + 1) links without a find proves the
// clusters of the first v + 1 positions distinct.
struct FatLoopCheck {
    Vexl::fat::u32 tortoise = 0, hare = 0;
    Vexl::fat::u32 power = 1, steps = 0;  // links since the tortoise last moved
    Vexl::fat::u32 walked = 0;            // the hare's position in the chain
    Vexl::fat::u32 repeatAt = 0;          // the first position whose cluster came before (0: none found)
    bool ended = false;                   // the chain ends or breaks: it holds no loop
};

// One cached piece of the first FAT copy.
class FatVolume;
struct FatCacheUnit {
    static constexpr Vexl::fat::u32 kNoUnit = 0xFFFFFFFF;  // the index of a unit that holds no piece
    Vexl::fat::u32 index = kNoUnit;
    Vexl::fat::u32 sectors = 0;
    Vexl::fat::u64 lastUse = 0;
    bool changed = false;
    Vexl::fat::u32 changedFrom = 0, changedTo = 0;  // the changed sectors of the unit while changed is set
    Vexl::MemBuffer<Vexl::fat::u8> buf;

    // Bytes [from, to) of the unit changed: a flush writes only the sectors that hold them.
    void MarkChanged(Vexl::fat::u32 from, Vexl::fat::u32 to, Vexl::fat::u32 sectorShift) noexcept {
        const Vexl::fat::u32 first = from >> sectorShift, end = ((to - 1) >> sectorShift) + 1;
        if (!changed || first < changedFrom) changedFrom = first;
        if (!changed || end > changedTo) changedTo = end;
        changed = true;
    }

    // Writes a changed unit to every FAT copy; a failing copy does not stop the others.
    VexlStatus Flush(FatVolume* volume) noexcept;
};

class FatVolume : public FsVolume {
public:
    using u8 = Vexl::fat::u8;
    using u16 = Vexl::fat::u16;
    using u32 = Vexl::fat::u32;
    using u64 = Vexl::fat::u64;
    using FatKind = Vexl::fat::FatKind;

    FatVolume(MemoryOps* m, StringOps* s, TimeSource* t, FatKind kind) noexcept;
    ~FatVolume() override;

    VexlStatus Init(Vexl::CRWBlock* device, u32 options) noexcept override;
    VexlStatus OpenRoot() noexcept override;
    // Closes (and writes back) whatever is still open below the root first: a directory whose child
    // failed to close stays open with no reference.
    VexlStatus CloseRoot() noexcept override;
    VexlStatus Flush() noexcept override;
    // Writes every changed piece of the FAT to each copy (a directory's entries follow their chains).
    VexlStatus FlushFat() noexcept;
    VexlStatus GetVolumeInfo(u64* freeClusters, u64* totalClusters, u32* clusterSize, void* serial,
                             NameType labelType, void* label, u32 labelCapacity, u32* state,
                             u32* sectorSize) noexcept override;
    VexlStatus SetVolumeInfo(const void* serial, NameType labelType, const void* label,
                             u32 state) noexcept override;
    VexlStatus IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                         u32* returned) noexcept override;

    // --- control codes (fatctl.cpp, fatwipe.cpp) ---
    struct WipeContext;
    // Overwrites free clusters and the tails after every file's data (with unused entries).
    VexlStatus Wipe(ProgressSink* sink, bool clearFree, bool wipeTails, Vexl::FillRoutine fill) noexcept;
    // FatDir::ForEachEntry callback of the tail pass; user is the WipeContext.
    static VexlStatus WipeEntry(u8* entry, void* user, bool* stop) noexcept;
    // Bytes held by the mounted volume: total, open directories, open files, 0.
    void MeasureTree(u32 out[4]) noexcept;
    // Length of the run of consecutive clusters from first and the FAT value after it.
    VexlStatus GetRun(u32 first, u32* length, u32* after) noexcept;
    // The cluster count links after first.
    VexlStatus SkipClusters(u32 count, u32 first, u32* cluster) noexcept;
    // The 11 name bytes of the root's volume-label entry, or the boot sector's label field.
    void GetLabel11(u8* out) noexcept;
    Bitmap* FreeMap() const noexcept { return freeMap_; }
    u32 FirstDataSector() const noexcept { return firstDataSector_; }
    u32 SectorsPerCluster() const noexcept { return 1u << spcShift_; }
    FatStatistics stats;

    // --- variant operations ---
    bool CheckVariant() const noexcept;
    u32 GetRootCluster() const noexcept;
    u32 GetEntryCluster(const u8* e) const noexcept;
    void SetEntryCluster(u8* e, u32 c) const noexcept;
    u32 GetSectorsPerFat() const noexcept { return Boot().SectorsPerFat(kind_); }
    u32 GetEntryNibbles() const noexcept { return Vexl::fat::FatEntryNibbles(kind_); }
    // The FAT codec of a variant over a piece of the FAT whose first entry index is 0 (units start on
    // entry boundaries): values are normalised to the 28-bit FAT32 form on reading; FAT12 keeps the
    // neighbouring nibble on writing. False when the entry does not lie wholly inside the buffer.
    static bool DecodeFatEntry(FatKind kind, const u8* buf, std::size_t bytes, u32 index, u32* value) noexcept;
    static bool EncodeFatEntry(FatKind kind, u8* buf, std::size_t bytes, u32 index, u32 value) noexcept;
    u32 GetCleanState() noexcept;
    bool SetCleanState(u32 state) noexcept;
    u32 GetTypeMask() const noexcept;
    const char* GetTypeName() const noexcept;
    bool CheckClusterCount() const noexcept;
    u8* GetSerialField() noexcept { return Boot().SerialField(kind_); }
    u8* GetLabelField() noexcept { return Boot().LabelField(kind_); }
    u8 GetDriveNumber() const noexcept { return Boot().DriveNumber(kind_); }
    FatKind Kind() const noexcept { return kind_; }

    // --- FAT cache and chains ---
    VexlStatus GetFatEntry(u32 cluster, u32* value) noexcept;
    VexlStatus SetFatEntry(u32 cluster, u32 value, u32* old = nullptr) noexcept;
    // Links clusters [first, first + count) each to the next and the last to end, a cache unit at a
    // time (a run of a new chain).
    VexlStatus SetFatRun(u32 first, u32 count, u32 end) noexcept;
    // Follows the chain from cluster from while each link names the next cluster, at most `most`
    // links: the number followed.
    VexlStatus FollowRun(u32 from, u32 most, u32* links) noexcept;
    VexlStatus LastCluster(u32 first, u32* last) noexcept;
    VexlStatus ChainLength(u32 first, u32* count, u32* last) noexcept;
    VexlStatus AllocateClusters(u32 hint, u32 wanted, u32* start, u32* length, u32 flags) noexcept;
    // A chain of count clusters, or count more after previous; the runs allocated are cached in runs
    // from virtual cluster vcn on when runs is given.
    VexlStatus AllocateChain(u32 previous, u32 count, u32* first, u32* last, RunList* runs = nullptr,
                             Vexl::Vcn vcn = Vexl::Vcn(0)) noexcept;
    VexlStatus FreeChain(u32 first, u32 keep, u32* last) noexcept;
    // Frees a whole chain at the next volume flush, after the entries that named it were rewritten, so
    // that a cut before leaves the old entry leading to its own bytes. Without room in the list (see
    // ReservePending) it fails and frees nothing.
    VexlStatus FreeChainLater(u32 first) noexcept;
    // Room for one more chain in FreeChainLater's list, taken before the entry changes so that the
    // change does not stop half done for want of memory.
    VexlStatus ReservePending() noexcept;
    // Volume cluster of virtual cluster vcn of the chain at first, with the length of the run of
    // consecutive clusters from there (up to wanted); the run is cached in runs.
    VexlStatus MapClusterRun(RunList* runs, Vexl::Lcn first, Vexl::Vcn vcn, u32 wanted, Vexl::Lcn* cluster,
                             u32* length) noexcept;
    // The run of n clusters from c at vcn, followed on along the chain while its clusters stay
    // consecutive (up to wanted), cached in runs.
    VexlStatus ExtendRun(RunList* runs, Vexl::Vcn vcn, Vexl::Lcn c, u32 n, u32 wanted, Vexl::Lcn* cluster,
                         u32* length) noexcept;
    // Bytes [offset, offset + count) of the chain at first, read or written. Bytes of the chain from
    // dataEnd on hold nothing to keep (past the end of a file, or cleared before this write): a partial
    // cluster wholly past it is written with zeros around the data instead of being read first.
    VexlStatus ReadWriteChain(RunList* runs, Vexl::Lcn first, u32 offset, u32 count, void* buffer, bool write,
                              u32* done, u32 dataEnd = 0xFFFFFFFF) noexcept;
    // Clears bytes [from, to) of the chain; what lies past from holds nothing to keep.
    VexlStatus ZeroChain(RunList* runs, Vexl::Lcn first, u32 from, u32 to) noexcept;
    // VEXL_ERR_CORRUPT when the chain at first repeats a cluster at or before position vcn (a loop
    // whose bytes a read would go round); the search goes on from where check left it.
    VexlStatus CheckNoLoop(FatLoopCheck* check, u32 first, u32 vcn) noexcept;
    // count one-cluster ranges from virtual cluster vcn on, following the chain.
    VexlStatus CacheChainRuns(RunList* runs, Vexl::Lcn first, Vexl::Vcn vcn, u32 count) noexcept;
    VexlStatus IoClusters(Vexl::Lcn cluster, u32 count, void* buffer, bool write) noexcept;
    VexlStatus IoSectors(u64 sector, u32 count, void* buffer, bool write) noexcept;
    // A directory's changed entries could not be written: what the FAT and the other directories hold
    // may no longer match the disk, so chains waiting to be freed stay and the dirty mark stays too.
    void NoteEntriesUnwritten() noexcept {
        keepDirty_ = true;
        ioFailed_ = true;
    }
    VexlStatus ReadRootArea(Vexl::MemBuffer<u8>* buf, u32* entries) noexcept;
    // Writes the fixed root area's sectors from byte from (a sector boundary) up to entry `entries`.
    VexlStatus WriteRootArea(const u8* buf, u32 entries, u32 from = 0) noexcept;

    bool IsValidCluster(u32 c) const noexcept { return c >= 2 && c < limit_; }
    bool CanWrite() noexcept {
        return device_ != nullptr && (writePermit_ || (!device_->IsReadOnly() && !uncleanReadOnly_));
    }
    // Why a change may not start: VEXL_ERR_READ_ONLY as CanWrite says, or VEXL_ERR_CORRUPT when the
    // FAT copies disagree and neither can be trusted, when the boot sector contradicts itself or the
    // device, or when the check before the mount's first change finds a chain it cannot trust (the
    // dirty mark is then the only write made). A caller that holds the tree against the FAT itself
    // before it changes anything (the extension's plan) passes checkTree false.
    VexlStatus WriteRefusal(bool checkTree = true) noexcept;
    // Holds every chain the directory tree names against the FAT in use: VEXL_ERR_CORRUPT when one runs
    // into a free, reserved or bad entry, past the cluster count or into another chain, or when a
    // subdirectory lacks its "." and ".." (fatcheck.cpp).
    VexlStatus CheckTree() noexcept;
    bool Damaged() const noexcept { return damaged_; }
    // Which FAT copy the volume reads (the one fsck.fat would keep when the copies disagree).
    u32 TrustedFat() const noexcept { return trustedFat_; }
    bool FatsUntrusted() const noexcept { return fatsUntrusted_; }
    u32 ClusterSize() const noexcept { return clusterSize_; }
    u32 ClusterShift() const noexcept { return clusterShift_; }
    u32 Limit() const noexcept { return limit_; }
    u32 ClusterCount() const noexcept { return limit_ - 2; }
    u8* ClusterBuffer() noexcept { return clusterBuf_.data(); }
    void SetNextFreeHint(u32 index) noexcept { nextFree_ = index; }
    u16 BytesPerSector() const noexcept { return Boot().BytesPerSector(); }
    u64 FreeCount() const noexcept;
    FatDir* RootDir() const noexcept { return reinterpret_cast<FatDir*>(root_); }

    u32 openDirs = 0, openFiles = 0, openFinds = 0;

    // --- new layouts (volume extension) ---
    u32 GetEaHandle(const u8* e) const noexcept {
        return kind_ == FatKind::Fat32 ? 0xFFFFFFFF : Vexl::fat::FatDirEntry(e).EaHandle();
    }
    void SetEaHandle(u8* e, u16 v) const noexcept {
        if (kind_ != FatKind::Fat32) Vexl::fat::FatDirEntry(e).SetEaHandle(v);
    }
    void SetRootCluster(u32 c) noexcept {
        if (kind_ == FatKind::Fat32) Boot().SetRootCluster32(c);
    }
    void SetWritePermit(bool on) noexcept { writePermit_ = on; }
    VexlStatus WriteBootSector(bool full) noexcept;
    bool FillNewLayout(u8 drive, u32 serial, const u8* label11, u32 spf, u16 reserved, u16 rootSectors) noexcept;
    VexlStatus InitForFormat(Vexl::CRWBlock* device, u8 drive, u32 serial, const u8* label11, u32 totalSectors,
                             u8 sectorsPerCluster, u32 spf, u8 numFats, u16 rootSectors, u16 reserved) noexcept;
    VexlStatus ClearFat() noexcept;
    // Drops the FAT cache unwritten and lets go of the device: nothing is written afterwards.
    void DiscardChanges() noexcept {
        pendingCount_ = 0;
        DropCache();
        device_ = nullptr;
    }
    // Forgets the mounted state and mounts the device again as a volume of the given kind. With
    // keepOwnMark, a dirty mark this mount set itself stays its own to clear at unmount rather than
    // one found at mount.
    VexlStatus Remount(FatKind kind, bool keepOwnMark) noexcept;
    Vexl::fat::u32 Options() const noexcept { return options_; }
    const u8* BootCopy() const noexcept { return boot_; }
    Vexl::fat::FatBootSector<const u8> Boot() const noexcept { return Vexl::fat::FatBootSector<const u8>(boot_); }
    Vexl::fat::FatBootSector<u8> Boot() noexcept { return Vexl::fat::FatBootSector<u8>(boot_); }

private:
    friend struct FatCacheUnit;
    friend struct FatCtl;  // the control-code handlers (fatctl.cpp)
    VexlStatus ComputeLayout() noexcept;
    // The boot sector contradicts the device or itself: a volume longer than the device, a FAT far
    // larger than the cluster count needs, or a type text naming another variant.
    bool LayoutContradicted(u64 deviceSectors) const noexcept;
    VexlStatus SetupCache(bool wholeFat) noexcept;
    void DropCache() noexcept;
    VexlStatus GetFatUnit(u32 unit, FatCacheUnit** out) noexcept;
    VexlStatus BuildFreeMap() noexcept;
    // Whether two pieces of FAT (entries firstEntry onward, up to the cluster limit) name different
    // clusters; entry 1 holds only marks and is left out.
    bool FatPiecesDiffer(const u8* a, const u8* b, u64 bytes, u32 firstEntry) const noexcept;
    // fsck.fat's choice between copies that differ, from their entries 0.
    void ChooseFatCopy(u32 media0, u32 media1) noexcept;
    // Whether the volume records an error of its own: the hard-error bit of FAT entry 1, or the boot
    // sector's dirty flag.
    bool RecordsErrors() noexcept;
    VexlStatus WriteFsInfo() noexcept;
    // Sets or clears the clean bit of FAT entry 1 on the disk in every copy, nothing else of the FAT.
    VexlStatus WriteCleanBit(bool clean) noexcept;
    VexlStatus FreePending() noexcept;
    VexlStatus MarkDirty() noexcept;
    // Flushes the device when this volume wrote to it since the last flush.
    VexlStatus SyncDevice() noexcept;
    // After a failed device transfer: a change under way may be half on the disk, so the dirty mark
    // stays for the checker.
    void NoteDeviceFailure() noexcept {
        if (markedDirty_) keepDirty_ = true;
        ioFailed_ = true;
    }

    FatKind kind_;
    u32 options_ = 0;
    // FAT cache
    Vexl::MemBuffer<FatCacheUnit*> units_;
    u32 maxUnits_ = 0, sectorsPerUnit_ = 0, entriesPerUnit_ = 0, unitCount_ = 0;
    u64 useClock_ = 0;
    FatCacheUnit* lastUnit_ = nullptr;
    // layout
    Vexl::MemBuffer<u8> clusterBuf_;
    u32 clusterSize_ = 0, clusterShift_ = 0, spcShift_ = 0, sectorShift_ = 0;
    u32 firstDataSector_ = 0;
    bool writePermit_ = false;
    bool ioFailed_ = false;  // a transfer failed since the last flush: entries may still name pending chains
    bool uncleanReadOnly_ = false;  // dirty at mount, and the caller did not ask to write anyway
    bool modified_ = false;  // a FAT entry changed since mount (FSInfo to refresh)
    // The disk carries the dirty mark (set before the first write of a change, cleared by the flush
    // that ends it); a volume found dirty, or formatted here, is never marked clean by us.
    bool markedDirty_ = false;
    bool keepDirty_ = false;
    // The FAT copy read (fsck.fat's choice when copies 0 and 1 differ); untrusted when they differ and
    // both look intact, so that allocating from either could hand out a live cluster.
    u32 trustedFat_ = 0;
    bool fatsUntrusted_ = false;
    bool copiesDiffer_ = false;  // copies 0 and 1 differ: only the trusted one is written
    // The layout or the tree cannot be trusted for a change: every change is refused (after the
    // mount's check, which runs once, before its first change).
    bool damaged_ = false;
    bool checked_ = false;
    bool marking_ = false;
    bool closing_ = false;  // the root was closed: the next flush ends the mount's changes
    bool unsynced_ = false;         // written since the last device flush
    Vexl::MemBuffer<u32> pending_;  // first clusters of chains FreeChainLater holds
    Vexl::MemBuffer<u8> fsInfo_;  // the FSInfo sector as last read or written
    bool fsInfoKnown_ = false;
    u32 pendingCount_ = 0;
    u8 boot_[512] = {};
    u32 limit_ = 0, firstRootSector_ = 0, rootSectors_ = 0, nextFree_ = 0;
    Bitmap* freeMap_ = nullptr;
};

class FatDir : public FsDir {
public:
    using u8 = Vexl::fat::u8;
    using u16 = Vexl::fat::u16;
    using u32 = Vexl::fat::u32;
    using u64 = Vexl::fat::u64;
    using Record = Vexl::fat::FatLookupRecord;

    explicit FatDir(FatVolume* v) noexcept;
    ~FatDir() override;

    // FsNode
    VexlStatus GetInfo(FsEntryInfo* info) noexcept override;
    VexlStatus SetInfo(const FsEntryInfo* info, u32 flags) noexcept override;
    u32 GetId() noexcept override { return first_; }
    VexlStatus Flush(u32 release) noexcept override;
    // FsDir
    VexlStatus OpenEntry(NameType type, const void* name, u32 length, FsNode** node, FsEntryInfo* info) noexcept override;
    VexlStatus OpenSubdir(NameType type, const void* name, u32 length, FsDir** dir) noexcept override;
    VexlStatus CloseSubdir(FsDir* dir) noexcept override;
    VexlStatus CloseFile(FsFile* file) noexcept override;
    VexlStatus CreateSubdir(NameType type, const void* name, u32 length, FsDir** dir) noexcept override;
    VexlStatus CreateFile(NameType type, const void* name, u32 length, FsFile** file) noexcept override;
    VexlStatus Delete(NameType type, const void* name, u32 length) noexcept override;
    VexlStatus OpenFile(NameType type, const void* name, u32 length, FsFile** file) noexcept override;
    VexlStatus FindFirst(NameType type, const void* pattern, u32 length, FsFind** find) noexcept override;
    VexlStatus FindNext(FsFind* find, FsEntryInfo* info) noexcept override;
    VexlStatus LookupEntry(NameType type, const void* name, u32 length, FsEntryInfo* info) noexcept override;
    VexlStatus SetEntryInfo(NameType type, const void* name, u32 length, const FsEntryInfo* info,
                            u32 flags) noexcept override;
    VexlStatus Rename(NameType type, const void* name, u32 length, NameType newType, FsDir* target,
                      const void* newName, u32 newLength) noexcept override;
    VexlStatus GetEntryId(NameType type, const void* name, u32 length, u32* identity) noexcept override;
    VexlStatus CountEntries(bool* isEmpty, u32* subdirs, u32* files) noexcept override;

    // FAT directory operations
    VexlStatus Load(FatDir* parent, const Record* rec) noexcept;
    VexlStatus Lookup(NameType type, const void* name, u32 length, Record* rec, u32 mode) noexcept;
    VexlStatus ScanNext(Record* rec, FatNameMatcher* m, u32 mode) noexcept;
    VexlStatus CreateEntry(NameType type, const void* name, u32 length, bool directory, const Record* source,
                           FsNode** out, Record* outRec) noexcept;
    VexlStatus DeleteEntry(const Record* rec, u32 depth) noexcept;
    VexlStatus MarkDeleted(u32 index, u32 n) noexcept;
    // The first run of n free or deleted entries, or -1.
    Vexl::fat::i32_t FindFreeEntries(u32 n) noexcept;
    // Entries changed behind the directory's back (names, free slots): what it learned goes.
    void ForgetLearned() noexcept { index_.Forget(); }
    using EntryCallback = VexlStatus (*)(u8* entry, void* user, bool* stop) noexcept;
    // Calls back for each entry from start on, until the callback stops or fails.
    VexlStatus ForEachEntry(u32 start, EntryCallback callback, void* user) noexcept;
    u32 MemorySize(bool withObject) const noexcept { return count_ * 32 + (withObject ? 128 : 0); }
    VexlStatus OpenChildDir(const Record* rec, bool skipSearch, FatDir** out) noexcept;
    VexlStatus OpenChildFile(const Record* rec, bool skipSearch, FatFile** out) noexcept;
    // A directory object for the entry, loaded with this directory as its parent but linked into no
    // open list: the caller deletes it.
    VexlStatus NewChildDir(const Record* rec, FatDir** out) noexcept;
    // Whether the entry is open anywhere on the volume: 0 no, 1 as a directory, 2 as a file.
    u32 IsOpen(const Record* rec) noexcept;
    FatDir* FindOpenDir(u32 firstCluster) noexcept;
    // Files without clusters are told apart by their parent and entry position.
    FatFile* FindOpenFile(u32 firstCluster, FatDir* parent, u32 slot) noexcept;
    // Calls back for every open directory (depth first) or open file below this directory until a
    // callback answers true; answers that node, or null when none did.
    using OpenDirCallback = bool (*)(FatDir* dir, void* user) noexcept;
    using OpenFileCallback = bool (*)(FatFile* file, void* user) noexcept;
    FatDir* ForEachOpenDir(OpenDirCallback callback, void* user) noexcept;
    FatFile* ForEachOpenFile(OpenFileCallback callback, void* user) noexcept;
    // ForEachEntry callback: stops at the volume-label entry and stores its address in the u8*
    // that user points to (left untouched when the directory has none).
    static VexlStatus ReadLabelEntry(u8* entry, void* user, bool* stop) noexcept;

    u32 FirstCluster() const noexcept { return first_; }
    u32 EntryCount() const noexcept { return count_; }
    u8* Entries() noexcept { return entries_.data(); }
    void MarkChanged() noexcept { MarkChanged(0, 0xFFFFFFFF); }
    // Entries [first, first + n) differ from the disk: a flush writes only the sectors or clusters
    // that hold changed entries, so adding names one by one does not rewrite the whole directory.
    void MarkChanged(u32 first, u32 n) noexcept {
        const u32 end = n > 0xFFFFFFFF - first ? 0xFFFFFFFF : first + n;
        if (!changed_ || first < changedFrom_) changedFrom_ = first;
        if (!changed_ || end > changedTo_) changedTo_ = end;
        changed_ = true;
    }
    void ClearChanged() noexcept { changed_ = false; }
    // The entries in memory differ from the disk.
    bool Changed() const noexcept { return changed_; }
    FatVolume* Vol() const noexcept { return static_cast<FatVolume*>(volume_); }
    u32 SlotIndex() const noexcept { return slotIndex_; }
    u32 SlotCount() const noexcept { return slotCount_; }
    void Rebind(FatDir* parent, u32 slotIndex, u32 slotCount) noexcept;

private:
    VexlStatus Grow() noexcept;
    VexlStatus MakeUniqueShortName(char* name, bool testFirst, u32* length) noexcept;
    // Learns the names and short names present when it does not know them yet; false when it cannot.
    bool Learn() noexcept;
    bool LearnEntry(const Record& rec) noexcept;
    // The local time now: FAT date in the high half, FAT time in the low half.
    u32 CurrentFatTime() const noexcept;

    u32 first_ = 0, last_ = 0, count_ = 0, slotIndex_ = 0, slotCount_ = 0;
    Vexl::MemBuffer<u8> entries_;
    bool changed_ = false;
    u32 changedFrom_ = 0, changedTo_ = 0;  // the changed entries while changed_ is set
    bool isRoot_ = false;
    RunList* runs_ = nullptr;
    Vexl::fat::FatDirIndex index_;

    friend class FatFile;
};

class FatFile : public FsFile {
public:
    using u8 = Vexl::fat::u8;
    using u32 = Vexl::fat::u32;
    using u64 = Vexl::fat::u64;
    using Record = Vexl::fat::FatLookupRecord;

    explicit FatFile(FatVolume* v) noexcept;
    ~FatFile() override;

    VexlStatus Init(FatDir* parent, const Record* rec) noexcept;
    VexlStatus GetInfo(FsEntryInfo* info) noexcept override;
    VexlStatus SetInfo(const FsEntryInfo* info, u32 flags) noexcept override;
    u32 GetId() noexcept override { return first_; }
    VexlStatus GetSize(u64* size, u64* validSize) noexcept override;
    VexlStatus SetSize(const u64* newSize, u32 option) noexcept override;
    VexlStatus Read(const u64* position, u32* done, void* buffer, u32 count) noexcept override;
    VexlStatus Write(const u64* position, u32* done, const void* buffer, u32 count) noexcept override;

    u32 FirstCluster() const noexcept { return first_; }
    u32 SlotIndex() const noexcept { return slotIndex_; }
    u32 SlotCount() const noexcept { return slotCount_; }
    static constexpr u32 MemorySize() noexcept { return 112; }
    // Appends caller-chosen free clusters (the list of the run-setting control code) to the chain.
    VexlStatus RelinkToRuns(const u8* list) noexcept;
    // Cuts or grows the file to the list's starting VCN, then relinks it to the list's runs.
    VexlStatus SetRuns(const u8* list) noexcept;
    void Rebind(FatDir* parent, u32 slotIndex, u32 slotCount) noexcept;
    // The parent's copy of this file's short entry, and its mark for the next flush.
    u8* ShortEntry() noexcept;
    void ShortEntryChanged() noexcept;

private:
    VexlStatus Resize(u64 newSize, u64 zeroTo) noexcept;
    FatVolume* Vol() const noexcept { return static_cast<FatVolume*>(volume_); }

    u32 former_ = 0, first_ = 0, last_ = 0, size_ = 0, slotIndex_ = 0, slotCount_ = 0;
    RunList* runs_ = nullptr;
    FatLoopCheck loop_;  // of the chain as it is: started again whenever the chain changes
};

// The enumerator of a FAT directory, also used on the stack by lookups.
class FatNameMatcher : public FsFind {
public:
    using u32 = Vexl::fat::u32;
    FatNameMatcher(FatDir* dir, FatVolume* v) noexcept;
    ~FatNameMatcher() override;
    void SetPosition(u32 n) noexcept override { pos_ = Vexl::fat::i32_t(n) - 1; }
    u32 GetPosition() noexcept override { return u32(pos_); }
    void Reset() noexcept override { pos_ = -1; }
    VexlStatus SetPattern(NameType type, const void* pattern, u32 length) noexcept;
    // Whether a name (of either type) matches the pattern; the pattern's other form is made on first
    // need.
    VexlStatus Match(StringOps* strings, NameType type, const void* name, u32 length, bool* match) noexcept;
    // Makes both forms of the pattern (Match does it on first need).
    VexlStatus Prepare(StringOps* strings) noexcept;

    Vexl::fat::i32_t pos_ = -1;
    u32 last_ = 0xFFFFFFFF;  // the last entry index a scan may start a match at
    FatVolume* vol_;
    Vexl::MemBuffer<char> p8_;
    u32 len8_ = 0;
    Vexl::MemBuffer<char16_t> p16_;
    u32 len16_ = 0;
    bool all_ = false;
    bool counted_ = false;
};

// The driver's entry points (its description is in FatDriver.cpp). The factories make FAT12, FAT16
// and FAT32 volumes; FormatFat makes FAT16 (0x20) and FAT32 (0x40) volumes.
FsVolume* CreateFat12Volume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;
FsVolume* CreateFat16Volume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;
FsVolume* CreateFat32Volume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;
VexlStatus FormatFat(std::uint32_t type, MemoryOps* memory, Vexl::CRWBlock* device, StringOps* strings,
                     TimeSource* time, ProgressSink* progress, std::uint16_t sectorSize, std::uint32_t clusterSize,
                     NameType labelType, const void* label, const BadSectorRecord* badSectors,
                     const void* options) noexcept;
