// NTFS driver objects: volume, FILE records, attributes, attribute lists, mapping pairs, bitmaps.
//
// Cluster numbers (VCN, LCN, run lengths) are 32-bit, as the engine keeps them; byte sizes and
// offsets are 64-bit. Every length taken from disk is checked against its container before use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexl/driver/ControlTable.h"
#include "vexl/Drivers.h"
#include "vexl/driver/FsObject.h"
#include "vexl/driver/RunList.h"
#include "vexl/Status.h"
#include "vexl/driver/Tokens.h"
#include "vexl/driver/Types.h"
#include "OnDisk.h"
#include "vexl/ntfs/NtfsOptions.h"

class Bitmap;
class ClusterAllocator;
class RangeSet;

// The driver's factory (its description is in src/NtfsDriver.cpp).
FsVolume* CreateNtfsVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;

namespace Vexl {

class NtfsVolume;
class NtfsMftRecord;
class NtfsFileRecord;
class NtfsAttribute;
class NtfsAttrList;
class NtfsSecure;
class NtfsObjId;
class NtfsReparse;
class NtfsNameIndex;
class NtfsDir;

// Module texts for TraceError.
inline constexpr char kModFsntfs[] = "ntfs2\\fsntfs";
inline constexpr char kModRecord[] = "ntfs2\\record";
inline constexpr char kModFrecord[] = "ntfs2\\frecord";
inline constexpr char kModAttrib[] = "ntfs2\\attrib";
inline constexpr char kModAttrlist[] = "ntfs2\\attrlist";
inline constexpr char kModRun[] = "ntfs2\\run";
inline constexpr char kModBitmap[] = "ntfs2\\bitmap";

inline constexpr std::uint32_t kRunHint = 14400;           // bytes: at most 1200 runs cached
inline constexpr std::uint32_t kRunUnlimited = 0xFFFFFFFF;

// --- mapping pairs -------------------------------------------------------------------------------
class MappingPairs {
public:
    static std::uint32_t SignedSize(const std::int64_t* value) noexcept;
    // Encodes the runs of [first, last] into area (null: sizes only). *vcnCount tells how far it got.
    static VexlStatus Pack(const RunList* list, Vcn first, Vcn last, std::uint8_t* area, std::uint32_t size,
                           std::uint32_t* vcnCount, std::uint32_t* bytesUsed) noexcept;
    // Adds the runs of one extent [lowest, highest] that end after `wanted` to the list. Runs with
    // clusters must end at or below clusterLimit (the volume's cluster count).
    static VexlStatus Unpack(RunList* list, Vcn wanted, std::int64_t lowest, std::int64_t highest,
                             const std::uint8_t* pairs, std::uint32_t length,
                             std::uint32_t clusterLimit = 0xFFFFFFFF) noexcept;
};

// --- one FILE record --------------------------------------------------------------------------------
class NtfsMftRecord : public FsObject {
public:
    explicit NtfsMftRecord(NtfsVolume* volume) noexcept;
    ~NtfsMftRecord() override;

    VexlStatus Read(std::uint32_t record) noexcept;
    // Writes a dirty record; on failure it stays dirty so a later flush tries again.
    VexlStatus WriteBack() noexcept;
    VexlStatus Unload() noexcept;
    VexlStatus Format(std::uint32_t record, std::uint16_t flags, const std::uint64_t* baseRef) noexcept;
    VexlStatus Release() noexcept;
    void ClearAttributes() noexcept;
    // Takes another record number (the header's own copy too, where the layout has one).
    void Renumber(std::uint32_t record) noexcept;

    std::uint8_t* NextAttribute(std::uint8_t* prev) noexcept;
    std::uint8_t* FindAttribute(std::uint8_t* after, std::uint32_t type, const char16_t* name,
                                std::uint32_t nameLength, const std::uint16_t* instance) noexcept;
    std::uint8_t* LargestAttribute() noexcept;
    std::uint8_t* InsertAttribute(std::uint8_t* position, const std::uint8_t* a, NtfsMftRecord* base) noexcept;
    std::uint8_t* InsertNonResident(const std::uint8_t* tmpl, const RunList* runs, Vcn first,
                                    std::uint32_t count) noexcept;
    bool RemoveAttribute(std::uint8_t* a, NtfsMftRecord* base) noexcept;
    bool ReplaceAttribute(std::uint8_t* old, const std::uint8_t* replacement) noexcept;
    VexlStatus RewriteExtent(std::uint8_t* x, const std::uint8_t* header, std::uint32_t count, RunList* changed,
                             std::uint32_t* outCount) noexcept;
    std::uint32_t MaxResidentValue(std::uint32_t type, const char16_t* name, std::uint32_t nameLength) noexcept;
    std::uint16_t NextInstance() noexcept;
    // Fills the slack after the used part (zeros without a callback); false for a damaged record.
    bool WipeSlack(void (*fill)(void* bytes, std::uint32_t count), bool* changed) noexcept;
    std::uint32_t MemoryUsage(bool withObject) const noexcept;

    // Header checks that every edit relies on.
    bool IsSound() const noexcept;
    bool InUse() const noexcept;
    std::uint32_t Number() const noexcept { return number_; }
    std::uint8_t* Buffer() noexcept { return buffer_; }
    bool Dirty() const noexcept { return dirty_; }
    void SetDirty(bool d = true) noexcept { dirty_ = d; }
    std::uint64_t Reference() const noexcept;
    std::uint32_t BytesInUse() const noexcept { return LoadLe32(buffer_ + rec::kBytesInUse); }
    std::uint32_t BytesAllocated() const noexcept { return LoadLe32(buffer_ + rec::kBytesAllocated); }
    std::uint32_t FreeBytes() const noexcept { return BytesAllocated() - BytesInUse(); }
    std::uint16_t Flags() const noexcept { return LoadLe16(buffer_ + rec::kFlags); }
    std::uint64_t BaseReference() const noexcept { return LoadLe64(buffer_ + rec::kBaseRef); }
    NtfsVolume* Volume() const noexcept { return volume_; }

protected:
    MemoryOps* memory_;
    NtfsVolume* volume_;
    std::uint32_t number_ = 0xFFFFFFFF;
    std::uint8_t* buffer_ = nullptr;
    bool dirty_ = false;

    bool AllocBuffer() noexcept;
};

// --- attribute list ---------------------------------------------------------------------------------
namespace ale {
constexpr std::size_t kType = 0, kLength = 4, kNameLength = 6, kNameOffset = 7, kLowestVcn = 8,
                      kReference = 16, kInstance = 24, kName = 26;
}

// --- one attribute of one file ---------------------------------------------------------------------
using RunCallback = VexlStatus (*)(Vcn vcn, Lcn lcn, std::uint32_t length, void* context) noexcept;

struct FragmentCount {
    std::uint32_t fragments;
    Lcn firstLcn;
    Lcn nextLcn;
    std::uint32_t clusters;
};

// Fills count bytes before a wipe writes them (a pattern of the caller's choice).
using NtfsWipeFill = FillRoutine;

class NtfsAttribute : public FsObject {
public:
    NtfsAttribute(NtfsVolume* volume, NtfsFileRecord* owner) noexcept;
    ~NtfsAttribute() override;

    VexlStatus LoadFromRecord(const std::uint8_t* a, NtfsFileRecord* owner, std::uint32_t hint) noexcept;
    void Discard() noexcept;
    void MarkClean() noexcept;
    VexlStatus MapVcn(RunList* target, Vcn vcn, Lcn* lcn, std::uint32_t* length) noexcept;
    VexlStatus VerifyRunsCover() noexcept;
    VexlStatus SetSize(std::uint64_t size, bool contiguous, bool exact) noexcept;
    VexlStatus AllocateRange(Vcn first, Lcn hint, std::uint32_t count, bool contiguous,
                             std::uint32_t* obtained) noexcept;
    VexlStatus FreeRange(Vcn first, std::uint32_t count, std::uint32_t* freed) noexcept;
    VexlStatus AppendRun(Lcn lcn, std::uint32_t count) noexcept;
    VexlStatus RecordChangedRun(Vcn vcn, Lcn lcn, std::uint32_t count) noexcept;
    VexlStatus FitForm(std::uint64_t size, bool matchInstance) noexcept;
    VexlStatus MakeNonResident() noexcept;
    VexlStatus MakeResident() noexcept;
    VexlStatus Store(NtfsFileRecord* owner, RunList* runs) noexcept;
    VexlStatus Flush(NtfsFileRecord* owner, RunList* runs) noexcept;
    VexlStatus RemoveFromRecord(NtfsFileRecord* owner) noexcept;
    void Swap(NtfsAttribute* other, bool keepInstance) noexcept;
    void SwapRunLists() noexcept;
    void ClearChangedRuns() noexcept;
    std::uint8_t* NewNonResidentHeader(std::uint32_t type, std::uint64_t size, const char16_t* name,
                                       std::uint32_t nameLength, std::uint16_t flags) noexcept;
    std::uint8_t* NewResidentHeader(std::uint32_t type, const void* value, std::uint32_t sourceLength,
                                    std::uint32_t valueLength, const char16_t* name, std::uint32_t nameLength,
                                    std::uint16_t flags) noexcept;
    // A resident $INDEX_ROOT holding only its end entry (pointing at child when given); first16: the
    // indexed type, collation rule, block size and units per block.
    std::uint8_t* CreateIndexRoot(const std::uint8_t* first16, const std::uint64_t* child, const char16_t* name,
                                  std::uint32_t nameLength, std::uint16_t flags) noexcept;
    bool FirstAllocatedCluster(Lcn* lcn) noexcept;
    bool LastAllocatedCluster(Lcn* lcn) noexcept;
    bool AnyClusterAllocated(Vcn first, std::uint32_t count, Lcn* lcn) noexcept;
    VexlStatus ForEachRun(RunCallback callback, void* context) noexcept;
    static int CompareOrder(const std::uint8_t* a, const std::uint8_t* b) noexcept;
    std::uint32_t MemoryUsage(bool withObject) const noexcept;

    // data I/O (compression units included)
    VexlStatus Read(std::uint64_t offset, void* buffer, std::uint32_t count, std::uint32_t* done) noexcept;
    VexlStatus Write(std::uint64_t offset, const void* source, std::uint32_t count, std::uint32_t* done) noexcept;
    VexlStatus ReadRaw(std::uint64_t offset, void* buffer, std::uint32_t count) noexcept;
    VexlStatus WriteRaw(std::uint64_t offset, const void* source, std::uint32_t count, std::uint32_t* done) noexcept;
    VexlStatus UnitState(std::uint32_t unit, std::uint32_t unitClusters, std::uint32_t* allocated,
                         bool* compressed) noexcept;
    VexlStatus ReadUnit(std::uint32_t unit, std::uint32_t unitClusters, std::uint8_t* buffer,
                        std::uint32_t unitBytes, std::uint32_t* valid, std::uint32_t* allocated,
                        bool* compressed) noexcept;
    VexlStatus WriteUnitClusters(std::uint32_t unit, std::uint32_t unitClusters, std::uint8_t* data,
                                 std::uint32_t count, bool compressed) noexcept;
    VexlStatus FillRange(std::uint64_t offset, std::uint64_t count, std::uint8_t fill) noexcept;
    VexlStatus MapSectorRange(std::uint64_t sector, bool allocate, std::uint64_t* volumeSector,
                              std::uint64_t* sectorCount) noexcept;

    // whole-attribute maintenance
    VexlStatus GetRuns(Vcn first, std::uint8_t* runArray, std::uint32_t capacity, std::uint32_t* bytesUsed) noexcept;
    VexlStatus SetRuns(const std::uint8_t* runArray) noexcept;
    VexlStatus CopyToggleCompression(NtfsAttribute* source) noexcept;
    VexlStatus MakeSparse(std::uint32_t* released) noexcept;
    // Flags of an index root ($I30 of a directory): set | (old & ~clear), patched in the FILE record
    // that holds it; encrypted together with a compression bit is refused.
    VexlStatus SetIndexRootFlags(std::uint16_t set, std::uint16_t clear) noexcept;
    VexlStatus CreateBadClusterStream(const BadSectorRecord* bad, bool markUsed) noexcept;
    VexlStatus ResizeBadClusterStream(std::uint32_t clusters, const BadSectorRecord* bad) noexcept;
    // Overwrites what lies past the valid data up to the end of the allocation: the rest of the
    // cluster holding the valid end, then every allocated run with the pattern. Touched is set when
    // anything was met. Nothing for resident attributes.
    VexlStatus WipeTail(ProgressSink* sink, std::uint8_t* pattern, std::uint32_t patternClusters,
                        NtfsWipeFill fill, bool* touched) noexcept;

    // header access
    bool Loaded() const noexcept { return header_ != nullptr; }
    bool IsResident() const noexcept { return header_ != nullptr && header_[attr::kNonResident] == 0; }
    std::uint32_t Type() const noexcept { return LoadLe32(header_ + attr::kType); }
    std::uint16_t AttrFlags() const noexcept { return LoadLe16(header_ + attr::kFlags); }
    void SetAttrFlags(std::uint16_t f) noexcept { StoreLe16(header_ + attr::kFlags, f); dirty_ = true; }
    const char16_t* Name(std::uint32_t* length) const noexcept;
    std::uint64_t DataSize() const noexcept;
    std::uint64_t InitializedSize() const noexcept;
    std::uint64_t AllocatedSize() const noexcept;
    std::uint64_t CompressedSize() const noexcept;
    bool HasCompressedSizeField() const noexcept;
    std::uint32_t AllocatedClusters() const noexcept;
    const std::uint8_t* Header() const noexcept { return header_; }
    std::uint8_t* Header() noexcept { return header_; }
    std::uint32_t HeaderLength() const noexcept { return headerLength_; }
    RunList* Runs() noexcept { return runs_; }
    RunList* ChangedRuns() noexcept { return changed_; }
    NtfsFileRecord* Owner() const noexcept { return owner_; }
    void SetOwner(NtfsFileRecord* o) noexcept { owner_ = o; }
    bool Dirty() const noexcept { return dirty_; }
    void SetDirty() noexcept { dirty_ = true; }

protected:
    MemoryOps* memory_;
    NtfsVolume* volume_;
    std::uint8_t* header_ = nullptr;
    std::uint32_t headerLength_ = 0;
    RunList* runs_ = nullptr;
    NtfsFileRecord* owner_ = nullptr;
    RunList* changed_ = nullptr;
    bool dirty_ = false;

    void SetSizes(std::uint64_t allocated, std::uint64_t data, std::uint64_t initialized) noexcept;
    void SetInitializedSize(std::uint64_t v) noexcept;
    void SetDataSize(std::uint64_t v) noexcept;
    void SetAllocatedSize(std::uint64_t v) noexcept;
    void SetCompressedSize(std::uint64_t v) noexcept;
    bool EnsureRuns(std::uint32_t hint) noexcept;
    bool ReplaceHeader(std::uint8_t* copy, std::uint32_t length) noexcept;
    VexlStatus Lookup(Vcn vcn, Lcn* lcn, std::uint32_t* length) noexcept;
    VexlStatus ReadCompressed(std::uint64_t offset, std::uint8_t* buffer, std::uint32_t count) noexcept;
    VexlStatus WriteUnits(std::uint64_t offset, const std::uint8_t* source, std::uint32_t count,
                          std::uint64_t oldInit) noexcept;
    std::uint32_t UnitShift() const noexcept;
    bool IsBadClus() const noexcept;
    VexlStatus ZeroGap(std::uint64_t from, std::uint64_t to) noexcept;
    bool CacheHolds(std::uint32_t unit) noexcept;
    void CacheSet(std::uint32_t unit, std::uint32_t allocated, std::uint32_t valid) noexcept;
    void CacheForget() noexcept;
    void CountFilledHole(std::uint32_t clusters) noexcept;
    // Store and Flush of a resident value: one that fits goes into the owner's record whole
    // (*stored), replacing its old copy when asked; a larger one is made non-resident.
    VexlStatus StoreResident(bool replace, bool* stored) noexcept;
};

class NtfsAttrList : public NtfsAttribute {
public:
    NtfsAttrList(NtfsVolume* volume, NtfsFileRecord* owner) noexcept;
    ~NtfsAttrList() override;

    VexlStatus Load(const std::uint8_t* a, NtfsFileRecord* owner) noexcept;
    VexlStatus ReadAll() noexcept;
    std::uint8_t* NextEntry(std::uint8_t* entry) noexcept;
    std::uint8_t* FindEntry(std::uint8_t* after, std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                            const Vcn* lowest, const std::uint16_t* instance) noexcept;
    std::uint8_t* FindEntryFor(std::uint8_t* after, const std::uint8_t* a) noexcept;
    bool Contains(const std::uint8_t* entry) const noexcept;
    std::uint32_t FindInsertPosition(std::uint32_t type, const char16_t* name, std::uint32_t nameLength, Vcn lowest,
                                     std::uint8_t** equal) noexcept;
    VexlStatus AddEntry(std::uint32_t type, Vcn lowest, std::uint64_t reference, std::uint16_t instance,
                        const char16_t* name, std::uint32_t nameLength) noexcept;
    void RemoveEntry(std::uint8_t* entry) noexcept;
    VexlStatus WriteAll() noexcept;
    VexlStatus Update(NtfsFileRecord* file) noexcept;
    bool ReplaceRecordNumber(std::uint32_t oldRecord, std::uint32_t newRecord, bool dryRun) noexcept;
    VexlStatus WriteBack() noexcept;
    std::uint32_t Length() const noexcept { return length_; }
    bool ListDirty() const noexcept { return listDirty_; }
    void SetListDirty(bool d) noexcept { listDirty_ = d; }
    // Entry whose record number differs from every record the file can hold is refused.
    static std::uint32_t EntryRecord(const std::uint8_t* e) noexcept {
        return static_cast<std::uint32_t>(LoadLe64(e + ale::kReference) & 0xFFFFFFFFFFFFull);
    }

private:
    std::uint8_t* value_ = nullptr;
    std::uint32_t length_ = 0;
    bool listDirty_ = false;
};

// --- a file: base record, extension records, attribute list -------------------------------------------
class NtfsFileRecord : public NtfsMftRecord {
public:
    explicit NtfsFileRecord(NtfsVolume* volume) noexcept;
    ~NtfsFileRecord() override;

    static NtfsFileRecord* Get(NtfsVolume* volume, std::uint32_t record) noexcept;
    static void Release(NtfsFileRecord* object) noexcept;
    VexlStatus InitNew(std::uint32_t record, std::uint16_t flags) noexcept;
    VexlStatus Load(std::uint32_t record) noexcept;
    VexlStatus LoadRaw(std::uint32_t record) noexcept;
    VexlStatus EnsureLoaded() noexcept;
    void Unload() noexcept;
    void UnloadBuffer() noexcept;
    void ResetDataAttribute() noexcept;
    VexlStatus Flush(FsDir* dir, bool lastReference) noexcept;
    bool IsDirty() noexcept;
    void ClearDirty() noexcept;
    bool TryDiscard() noexcept;
    VexlStatus DeleteRecord() noexcept;
    std::uint32_t FileMemoryUsage(bool countObject) const noexcept;

    NtfsMftRecord* FindExtension(std::uint32_t record, std::uint32_t* position) noexcept;
    VexlStatus GetExtension(std::uint32_t record, NtfsMftRecord** out) noexcept;
    VexlStatus AddExtension(NtfsMftRecord* record, const std::uint32_t* position) noexcept;
    VexlStatus CreateExtension(std::uint32_t record, NtfsMftRecord** out) noexcept;
    bool DropExtension(std::uint32_t record) noexcept;
    NtfsMftRecord* FindEmptyExtension() noexcept;
    VexlStatus RecordForEntry(const std::uint8_t* entry, NtfsMftRecord** out) noexcept;
    VexlStatus LoadAllExtensions() noexcept;

    VexlStatus LoadAttrList() noexcept;
    std::uint8_t* FindAttribute(std::uint8_t* after, std::uint8_t** cursor, std::uint32_t type, const char16_t* name,
                                std::uint32_t nameLength, const Vcn* lowest, const std::uint16_t* instance,
                                NtfsMftRecord** holder = nullptr) noexcept;
    std::uint8_t* NextAttribute(std::uint8_t* previous, std::uint8_t** cursor, NtfsMftRecord** holder = nullptr) noexcept;
    std::uint8_t* FindExtentForVcn(std::uint32_t type, const char16_t* name, std::uint32_t nameLength, Vcn vcn) noexcept;

    VexlStatus AddAttribute(const std::uint8_t* a, bool force) noexcept;
    VexlStatus PlaceInExtension(const std::uint8_t* a, std::uint8_t* entry) noexcept;
    std::uint8_t* InsertAttributeInto(std::uint8_t* position, const std::uint8_t* a, NtfsMftRecord* target,
                                      std::uint8_t* entry) noexcept;
    VexlStatus CreateAttrList() noexcept;
    VexlStatus AddNonResident(const std::uint8_t* header, const RunList* runs) noexcept;
    VexlStatus SplitRuns(const std::uint8_t* header, const RunList* runs, Vcn first, Vcn end) noexcept;
    VexlStatus UpdateRuns(const std::uint8_t* header, RunList* runs, Vcn end, Vcn* reached) noexcept;
    VexlStatus RemoveAttribute(std::uint32_t type, const char16_t* name, std::uint32_t nameLength, bool baseOnly,
                               const std::uint16_t* instance) noexcept;
    VexlStatus DeleteAttribute(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                               const std::uint16_t* instance) noexcept;
    VexlStatus RemoveAttributeAt(std::uint8_t* a, NtfsMftRecord* holder, std::uint8_t* entry) noexcept;
    // Adds (or takes out) the $ObjId / $Reparse entry of this file's $OBJECT_ID or $REPARSE_POINT
    // value; nothing for other types, system records or a value that is not there.
    VexlStatus SyncStoreEntry(std::uint32_t type, bool add) noexcept;

    // maintenance views
    // Records of 40 + 2 x name length bytes per first extent ($ATTRIBUTE_LIST right after
    // $STANDARD_INFORMATION), the last with size 0; size is the full length even when it did not fit.
    VexlStatus ListAttributes(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* size) noexcept;
    // {record, count, record size}, then the base record and its extensions by ascending number, as
    // held in memory; VEXL_ERR_MORE_DATA when not all fit.
    VexlStatus GetRawRecords(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* size) noexcept;
    // Raises highest to the end of the highest cluster any run of this file uses ($Bad left out).
    VexlStatus HighestUsedCluster(std::uint64_t* highest) noexcept;
    // Overwrites the slack of this file: the unused bytes of its FILE records (left dirty for the
    // caller's flush), the tails of its index blocks and the clusters past the valid data of every
    // non-resident attribute ($Bad left out). counters (or null) rise by {records wiped, attribute
    // tails written, index blocks written}. Every attribute is tried; the first failure is answered,
    // a cancel at once.
    VexlStatus WipeSlack(ProgressSink* sink, std::uint8_t* pattern, std::uint32_t patternClusters,
                         NtfsWipeFill fill, std::uint32_t* counters) noexcept;
    // Moves the base record and the extension records numbered at or above limit to the lowest free
    // records below it, renaming every reference (parent index entries, children's parent numbers,
    // the attribute list, the $ObjId / $Reparse entries). For an object outside the record cache.
    // A dry run counts the moves and changes nothing.
    VexlStatus MoveBelow(ProgressSink* sink, std::uint32_t limit, bool dryRun, std::uint32_t* moved) noexcept;
    VexlStatus WriteValue(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                          const std::uint16_t* instance, std::uint64_t offset, const void* data,
                          std::uint32_t count, std::uint16_t flags, std::uint32_t* done) noexcept;

    // attribute data operations
    VexlStatus ReadAttribute(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                             const std::uint16_t* instance, std::uint64_t offset, void* buffer, std::uint32_t count,
                             std::uint32_t* done) noexcept;
    VexlStatus WriteAttribute(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                              const std::uint16_t* instance, std::uint64_t offset, const void* data,
                              std::uint32_t count, std::uint16_t flags, std::uint32_t* done) noexcept;
    VexlStatus SetAttributeSize(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                const std::uint16_t* instance, std::uint64_t size, const std::uint64_t* valid) noexcept;
    VexlStatus GetAttributeSizes(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                 std::uint64_t* size, std::uint64_t* valid) noexcept;
    VexlStatus MapAttributeRange(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                 const std::uint16_t* instance, std::uint64_t sector, bool allocate,
                                 std::uint64_t* volumeSector, std::uint64_t* sectorCount) noexcept;
    VexlStatus SetAttributeFlags(const std::uint8_t* records, std::uint32_t length) noexcept;
    VexlStatus ResetAttribute(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                              std::uint16_t flags) noexcept;
    VexlStatus SetRuns(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                       const std::uint16_t* instance, const std::uint8_t* runArray) noexcept;
    VexlStatus CheckMoveRange(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                              const std::uint16_t* instance, Vcn first, std::uint32_t count) noexcept;
    VexlStatus DetachData(NtfsAttribute* into) noexcept;
    VexlStatus ExchangeData(NtfsFileRecord* other) noexcept;
    // The sizes in the file's names (the index entries follow through the directory code).
    VexlStatus SetSizes(std::uint64_t dataSize, std::uint64_t allocatedSize) noexcept;

    // --- names and file information (frecord_names.cpp) ---------------------------------------------
    // Name lookups walk every resident $FILE_NAME of at least 68 bytes over the file's records; the
    // answered value stays valid until the file's records change. holder (or null) gets its record.
    VexlStatus FindFileName(const char16_t* name, std::uint32_t length, bool exact) noexcept;
    std::uint8_t* FindFileNameExact(const char16_t* name, std::uint32_t length, const std::uint64_t* parent,
                                    NtfsMftRecord** holder = nullptr) noexcept;
    std::uint8_t* FindFileNameLike(const std::uint8_t* value, NtfsMftRecord** holder = nullptr) noexcept;
    std::uint8_t* FindFileNameByParent(std::uint32_t parent, NtfsMftRecord** holder = nullptr) noexcept;
    std::uint8_t* FindFileNameByNamespace(std::uint8_t space, NtfsMftRecord** holder = nullptr) noexcept;
    // The DOS name of a Win32 name and the reverse; null for other name spaces.
    std::uint8_t* FindNameTwin(const std::uint8_t* value, NtfsMftRecord** holder = nullptr) noexcept;
    // The n-th name that is not a DOS name, and its parent (0xFFFFFFFF without one).
    std::uint8_t* GetFileName(std::uint32_t n) noexcept;
    std::uint32_t GetParentNumber(std::uint32_t n) noexcept;
    bool HasOnlyPosixNames() noexcept;
    // The first parent directory that opens by record number (the caller deletes it); null for none.
    NtfsDir* FindParentDir() noexcept;

    // A resident $STANDARD_INFORMATION value of at least 48 bytes, or null.
    std::uint8_t* StandardInfo(NtfsMftRecord** holder = nullptr) noexcept;
    bool IsCompressed() noexcept;
    bool IsSparse() noexcept;
    // Every given field goes into $STANDARD_INFORMATION and every $FILE_NAME; the first changed name
    // is kept for the refresh of the directory entries. eaInformation: an $EA_INFORMATION value.
    VexlStatus UpdateInfo(const std::uint64_t* creation, const std::uint64_t* modification,
                          const std::uint64_t* change, const std::uint64_t* access, const std::uint64_t* dataSize,
                          const std::uint64_t* allocatedSize, const std::uint32_t* attributes,
                          const std::uint8_t* eaInformation) noexcept;
    // An absent modification time means now.
    VexlStatus SetTimes(const std::uint64_t* creation, const std::uint64_t* modification,
                        const std::uint64_t* change, const std::uint64_t* access) noexcept;
    VexlStatus SetAttributes(std::uint32_t attributes) noexcept;
    // From an entry record (local times): mask 0x01 the read-only, hidden, system and archive bits,
    // 0x02 the whole attribute word from the driver flags, 0x08 creation, 0x04 write, 0x10 access.
    VexlStatus SetInfo(const FsEntryInfo* info, std::uint32_t mask) noexcept;
    void GetDataSizes(std::uint64_t* allocated, std::uint64_t* dataSize) noexcept;
    VexlStatus GetEntryInfo(FsEntryInfo* info) noexcept;
    // Bytes 8-65 of a $FILE_NAME value from this record (times, sizes, flags, EA size).
    VexlStatus FillFileNameHeader(std::uint8_t* value) noexcept;
    VexlStatus AddLink(const char16_t* name, std::uint32_t length, NtfsDir* dir) noexcept;
    // Takes out the name equal to the entry's key and its DOS or Win32 twin (whose key leaves the
    // index too; the caller deletes the entry itself); status (or null) tells why it answered false.
    bool RemoveName(const std::uint8_t* entry, NtfsNameIndex* index, VexlStatus* status = nullptr) noexcept;
    VexlStatus RemoveNameByNamespace(std::uint8_t space) noexcept;
    VexlStatus RemoveNamesOfParent(std::uint32_t parent) noexcept;
    VexlStatus RemoveIndexEntriesOf(NtfsNameIndex* index, const char16_t* name, std::uint32_t length) noexcept;
    VexlStatus SetShortName(const char16_t* name, std::uint32_t length, NtfsDir* dir, FsNode* node,
                            bool tolerant) noexcept;
    // counters (or null): the second rises for every file examined, the third for every file changed.
    VexlStatus RemoveShortName(std::uint32_t* counters) noexcept;
    // On a directory's record: a new file or directory record with one name here, flushed and, with
    // indexed, named in the directory's index; *record (released first when set) holds it.
    VexlStatus CreateChild(const char16_t* name, std::uint32_t length, bool isDir, NtfsDir* dir,
                           NtfsFileRecord** record, bool indexed = true) noexcept;
    // The "INF0" file-information record; size is the full size even when not everything fitted.
    VexlStatus GetInfoRecord(std::uint8_t* out, std::uint32_t capacity, std::uint32_t* size) noexcept;
    // available: the bytes the caller holds at record (every length inside is checked against it).
    VexlStatus SetFromInfoRecord(const std::uint8_t* record, std::uint32_t available, NtfsDir* dir,
                                 FsNode* node) noexcept;

    // --- extended attributes (fsext.cpp): $EA_INFORMATION and $EA read and written whole ----------
    // Both values: the buffer holds the unpacked size + extra bytes (the extra zeroed), information
    // the 8 bytes of totals; without either attribute an empty buffer, zero totals and success.
    VexlStatus LoadEas(std::uint32_t extra, MemBuffer<std::uint8_t>* buffer, std::uint8_t* information) noexcept;
    // Both values with the entry of one name found at *at (VEXL_ERR_NOT_FOUND without it).
    VexlStatus LoadEa(const void* name, std::uint32_t n, MemBuffer<std::uint8_t>* buffer, std::uint8_t* information,
                      std::uint32_t* at) noexcept;
    // Writes both back (removes both for an unpacked size of 0); the names carry the packed size.
    VexlStatus StoreEas(const std::uint8_t* buffer, const std::uint8_t* information) noexcept;
    // SetEa flags: 0x1 create, 0x2 replace, 0x4 mark needed.
    VexlStatus ListEa(void* out, std::uint32_t capacity, std::uint32_t* size) noexcept;
    VexlStatus GetEa(const void* name, std::uint32_t nameLength, void* out, std::uint32_t capacity,
                     std::uint32_t* length) noexcept;
    VexlStatus SetEa(const void* name, std::uint32_t nameLength, const void* value, std::uint32_t length,
                     std::uint32_t flags) noexcept;
    VexlStatus DeleteEa(const void* name, std::uint32_t nameLength) noexcept;

    // --- attribute builders (frecord_names.cpp) -----------------------------------------------------
    // A resident $FILE_NAME from a value (66 + 2 x name length bytes), then the DOS twin when given;
    // a twin that cannot be stored takes the first name out again.
    VexlStatus AddFileName(const std::uint8_t* value, const std::uint8_t* second) noexcept;
    // 72 bytes of the value on NTFS 3.x, else 48.
    VexlStatus AddStandardInfo(const std::uint8_t* value, bool ntfs3) noexcept;
    // A $SECURITY_DESCRIPTOR holding built-in descriptor kind 0-3 (NtfsSecure::DefaultDescriptor).
    VexlStatus AddSecurityDescriptor(std::uint32_t kind) noexcept;
    VexlStatus AddEmptyData(bool compressed, bool sparse) noexcept;
    // An empty "$I30" root; first16: indexed type, collation rule, block size, units per block.
    VexlStatus AddIndexRoot(const std::uint8_t* first16, bool compressed, bool encrypted) noexcept;
    VexlStatus AddVolumeName(const char16_t* name, std::uint32_t length) noexcept;
    VexlStatus AddVolumeInformation(std::uint16_t version, bool dirty) noexcept;
    // A non-resident attribute of size bytes, all of them allocated and valid; firstCluster (or null)
    // gets the first cluster of its first run.
    VexlStatus AddStream(std::uint32_t type, std::uint64_t size, const char16_t* name, std::uint32_t nameLength,
                         bool compressed, std::uint32_t* firstCluster) noexcept;
    // The "$Bad" stream of $BadClus over the whole volume, the bad sectors' clusters mapped.
    VexlStatus AddBadClusterStream(const BadSectorRecord* bad, bool markUsed) noexcept;
    // On $Volume: a label (null: none; cut to what $AttrDef allows) and the dirty bit (operation 0
    // keeps, 1 sets, 2 clears it); then the record is flushed.
    VexlStatus SetVolumeName(const char16_t* name, std::uint32_t length, std::uint32_t operation) noexcept;

    // --- security (frecord_security.cpp) -------------------------------------------------------------
    // The security id of a 72-byte $STANDARD_INFORMATION (0 before NTFS 3.0 or without one).
    std::uint32_t SecurityId() noexcept;
    // A new buffer (freed through MemoryOps) with the descriptor; null and 0 without one.
    VexlStatus GetSecurity(std::uint8_t** descriptor, std::uint32_t* length) noexcept;
    // Length 0 removes the descriptor.
    VexlStatus SetSecurity(const std::uint8_t* descriptor, std::uint32_t length) noexcept;

    NtfsAttrList* AttrList() noexcept { return attrList_; }
    std::uint32_t ExtensionCount() const noexcept { return extCount_; }
    NtfsMftRecord* Extension(std::uint32_t i) noexcept { return ext_[i]; }
    std::uint32_t RefCount() const noexcept { return refs_; }
    NtfsAttribute* DataAttribute() noexcept { return dataAttr_; }
    void MarkDeleteOnRelease() noexcept { state_ |= 2; }

    // record cache links (owned by the volume)
    NtfsFileRecord* cacheNext_ = nullptr;
    NtfsFileRecord* cachePrev_ = nullptr;

private:
    std::uint32_t refs_ = 0;
    NtfsMftRecord** ext_ = nullptr;
    std::uint32_t extCount_ = 0;
    void* nameIndex_ = nullptr;  // the $I30 index object of the directory code
    NtfsAttribute* dataAttr_ = nullptr;
    NtfsAttrList* attrList_ = nullptr;
    std::uint8_t* pendingRefresh_ = nullptr;
    std::uint32_t state_ = 0;

    VexlStatus GetAttributeObject(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                  const std::uint16_t* instance, NtfsAttribute** out, bool* temporary,
                                  bool* exists) noexcept;
    void PutAttributeObject(NtfsAttribute* a, bool temporary) noexcept;
    // The attribute a change works on, a missing one made resident when create is set; otherwise
    // *out stays null and nothing is held.
    VexlStatus AttributeToChange(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                 const std::uint16_t* instance, std::uint16_t flags, bool create,
                                 NtfsAttribute** out, bool* temporary) noexcept;
    VexlStatus FinishChange(NtfsAttribute* a, bool temporary, VexlStatus status) noexcept;
    VexlStatus CreateResident(std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                              std::uint16_t flags, NtfsAttribute* a) noexcept;
    bool IsOwnRecord(std::uint32_t record) noexcept;
    VexlStatus RemoveNameIn(std::uint8_t space, NtfsDir* known) noexcept;
    VexlStatus RefreshEntries(FsDir* dir) noexcept;
};

std::uint32_t NtfsRecordHash(std::uint32_t record) noexcept;

// Writes count clusters from first in pieces of at most bufferClusters, the buffer refilled by fill
// before each piece when there is one. With a sink every piece advances the progress and a cancel
// ends the walk (VEXL_ERR_CANCELLED); a piece that cannot be written is reported to the sink and the
// walk goes on, answering the first such failure at the end.
VexlStatus NtfsWipeRange(NtfsVolume* volume, ProgressSink* sink, Lcn first, std::uint32_t count,
                         std::uint8_t* buffer, std::uint32_t bufferClusters, NtfsWipeFill fill) noexcept;

// How a moved directory's children learn its new number (NtfsIndex::ForEachEntryUpdate callback).
struct NtfsRenumberContext {
    NtfsVolume* volume;
    std::uint32_t oldRecord;
    std::uint32_t newRecord;
    bool dryRun;
    VexlStatus status;  // first failure met on the walk
};
bool NtfsRenumberChild(std::uint8_t* entry, void* context) noexcept;
std::uint32_t NtfsCopyRecordTemplate(std::uint8_t* buffer) noexcept;

// --- bitmaps kept in attributes ---------------------------------------------------------------------
class NtfsBitmap {
public:
    static VexlStatus TransferCallback(const std::uint64_t* offset, void* buffer, std::uint32_t length,
                                       std::uint32_t write, void* attribute) noexcept;
    static bool IsBitClear(std::uint32_t bit, NtfsAttribute* a) noexcept;
    static bool ClearBit(std::uint32_t bit, NtfsAttribute* a) noexcept;
    static bool SetBit(std::uint32_t bit, NtfsAttribute* a) noexcept;
    static bool FindClearBit(std::uint32_t start, std::uint32_t* out, NtfsAttribute* a) noexcept;
    static bool FindSetBit(std::uint32_t start, std::uint32_t* out, NtfsAttribute* a) noexcept;
    static bool FindLastSetBit(std::uint32_t* out, NtfsAttribute* a) noexcept;
};

// --- the volume ---------------------------------------------------------------------------------------
struct NtfsUnitCache {
    std::uint32_t type;  // 0 = empty
    std::uint32_t unit;
    std::uint32_t record;
    std::uint32_t allocated;
    std::uint32_t valid;
    std::uint32_t nameHash;  // with the name length, tells streams of one type apart
    std::uint32_t nameLength;
};

class NtfsVolume : public FsVolume {
public:
    NtfsVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;
    ~NtfsVolume() override;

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
    // The loaded record of an open node of this volume and its parent directory; null otherwise.
    NtfsFileRecord* HandleToRecord(FsNode* node, FsDir** parent) noexcept;
    bool CompareNames(NameType type, const void* a, const void* b, std::uint32_t length,
                      bool ignoreCase) noexcept override;
    VexlStatus OpenById(std::uint32_t identity, FsNode** node) noexcept override;

    virtual bool UpdateBootRecord(std::uint8_t* boot) noexcept;
    virtual VexlStatus GrowMft(std::uint32_t records) noexcept;
    virtual VexlStatus AllocateClusters(Lcn hint, std::uint32_t count, Lcn* lcn, std::uint32_t* length,
                                        std::uint32_t flags) noexcept;
    virtual VexlStatus AllocateMftRecord(std::uint32_t* record, bool reserved) noexcept;
    virtual bool IsBitmapLoaded() noexcept { return (state_ & 0x02) != 0; }
    virtual bool IsClusterRangeFree(Lcn lcn, std::uint32_t count) noexcept;
    virtual bool IsClusterRangeUsed(Lcn lcn, std::uint32_t count) noexcept;
    virtual void MarkClustersFree(Lcn lcn, std::uint32_t count) noexcept;
    virtual void MarkClustersUsed(Lcn lcn, std::uint32_t count) noexcept;
    virtual void FreeMftRecord(std::uint32_t record) noexcept;
    virtual void MarkMftRecordUsed(std::uint32_t record) noexcept;
    virtual bool IsMftRecordFree(std::uint32_t record) noexcept;
    virtual VexlStatus IoSectors(const std::uint64_t* sector, std::uint32_t count, void* buffer, bool write) noexcept;
    virtual VexlStatus IoClusters(Lcn lcn, std::uint32_t count, void* buffer, bool write) noexcept;
    virtual VexlStatus IoMftRecord(std::uint32_t record, std::uint8_t* buffer, bool write) noexcept;

    // non-virtual
    bool IsBadRange(Lcn lcn, std::uint32_t count) noexcept;
    // Bytes held: out = {total, open directories' share, open files' share, 0}; answers total and
    // the directories' share as a 64-bit pair (low, high).
    std::uint64_t MemoryUsage(std::uint32_t* out) noexcept;
    bool IsMetadataRecord(std::uint32_t record) const noexcept;
    // Records of $Extend's $ObjId and $Reparse; 0 when the volume has none.
    std::uint32_t ObjIdRecord() const noexcept { return objIdRecord_; }
    std::uint32_t ReparseRecord() const noexcept { return reparseRecord_; }
    const std::uint8_t* FindAttrDef(std::uint32_t type) noexcept;
    VexlStatus SetVolumeDirty(bool dirty) noexcept;
    VexlStatus SyncMftMirror(NtfsAttribute* source, NtfsAttribute* target) noexcept;
    VexlStatus RewriteBootSectors() noexcept;
    VexlStatus InitMftRecords(std::uint32_t first, std::uint32_t end) noexcept;
    void FormatFreeRecord(std::uint32_t record, std::uint8_t* buffer) noexcept;
    VexlStatus ReserveMftZone() noexcept;
    VexlStatus CheckClusterOwners() noexcept;
    VexlStatus CheckRecordClusters(const std::uint8_t* raw, RunList* runs) noexcept;
    // The end of a record read from $MFT (counted; fixups removed, a torn record refused) and the
    // count of records written, for reads and writes that move several records at once.
    VexlStatus TakeRecordRead(std::uint8_t* buffer) noexcept;
    void CountRecordRead() noexcept;
    void CountRecordsWritten(std::uint32_t count) noexcept;
    std::uint64_t FreeClusterCount() noexcept;
    std::uint8_t* ClusterBuffer() noexcept;
    std::uint8_t* ScratchA(std::uint32_t size) noexcept;
    std::uint8_t* ScratchB(std::uint32_t size) noexcept;
    VexlStatus CompressUnit(const std::uint8_t* in, std::uint32_t length, std::uint8_t* out, std::uint32_t capacity,
                            std::uint32_t* size) noexcept;
    VexlStatus DecompressUnit(std::uint8_t* out, std::uint32_t capacity, const std::uint8_t* in, std::uint32_t length,
                              std::uint32_t* size) noexcept;

    // geometry
    std::uint32_t SectorSize() const noexcept { return sectorSize_; }
    std::uint32_t SectorShift() const noexcept { return sectorShift_; }
    std::uint32_t ClusterSize() const noexcept { return clusterSize_; }
    std::uint32_t ClusterShift() const noexcept { return clusterShift_; }
    std::uint32_t RecordSize() const noexcept { return recordSize_; }
    std::uint32_t RecordShift() const noexcept { return recordShift_; }
    std::uint32_t IndexBlockSize() const noexcept { return indexBlockSize_; }
    std::uint32_t TotalClusters() const noexcept { return totalClusters_; }
    std::uint64_t TotalSectors() const noexcept { return totalSectors_; }
    std::uint32_t RecordCount() const noexcept { return recordCount_; }
    std::uint16_t Version() const noexcept { return version_; }
    std::uint64_t Serial() const noexcept { return serial_; }
    const char16_t* Label() const noexcept { return label_; }
    std::uint32_t Options() const noexcept { return options_; }
    bool WritesSuppressed() const noexcept { return (state_ & 0x04) != 0; }
    void SuppressWrites(bool on) noexcept { state_ = on ? (state_ | 0x04) : (state_ & ~0x04u); }
    bool DirtyAtMount() const noexcept { return dirtyAtMount_; }
    // New files whose names wait for their close: their records are on the disk and no name leads to
    // them yet, so a flush leaves the volume dirty until the last of them is named or removed.
    void NoteNameWaiting(bool waiting) noexcept { namesWaiting_ += waiting ? 1 : -1; }
    bool DirtyOnDisk() const noexcept { return dirtyOnDisk_; }
    // Versions other than 3.0 and 3.1 are read only: their structures may differ from what is written.
    bool CanWrite() noexcept { return CanStore() && !changesRefused_; }
    // Whether what earlier changes hold in memory may still go out: a refusal stops new changes only.
    bool CanStore() noexcept {
        return device_ != nullptr && !device_->IsReadOnly() && !foreignVersion_ && !uncleanReadOnly_ &&
               !damagedReadOnly_;
    }
    // Damage a change met before its first write: the volume is marked dirty for chkdsk, nothing else
    // is written, and the mount takes no further change. Answers VEXL_ERR_CORRUPT.
    VexlStatus RefuseDamaged() noexcept;
    NtfsAttribute* MftData() noexcept { return mftData_; }
    NtfsAttribute* MftBitmap() noexcept { return mftBitmapAttr_; }
    NtfsAttribute* MirrorData() noexcept { return mirrData_; }
    NtfsAttribute* BitmapData() noexcept { return bitmapData_; }
    NtfsFileRecord** Buckets() noexcept { return buckets_; }
    std::uint8_t* RecordReadBuffer() noexcept { return recordBuffer_; }
    NtfsUnitCache& UnitCache() noexcept { return unitCache_; }
    // Writes sent to the device so far: a copy of on-disk bytes taken at one count is current
    // while the count stays the same.
    std::uint64_t DeviceWrites() const noexcept { return deviceWrites_; }
    void SetChangeFlag(std::uint32_t f) noexcept { changes_ |= f; }
    std::uint8_t* Statistics() noexcept { return stats_; }
    void CountStat32(std::size_t offset, std::uint32_t add) noexcept;
    void CountStat64(std::size_t offset, std::uint64_t add) noexcept;
    // The volume's $UpCase mapping, read on first use (the built-in mapping when it cannot be read).
    const char16_t* UpcaseTable() noexcept;
    // a - b with both units upper-cased. Printable ASCII maps the same in every table the volume
    // takes (UpcaseTable checks it), so only other units need the table: a read-only mount whose
    // names are plain never reads $UpCase (128 KiB, 32 fresh pages).
    std::int32_t CaselessDifference(std::uint32_t a, std::uint32_t b) noexcept {
        if (a == b) return 0;
        if (a - 0x20u < 0x5Fu && b - 0x20u < 0x5Fu) {
            if (a - u'a' < 26u) a -= u'a' - u'A';
            if (b - u'a' < 26u) b -= u'a' - u'A';
        } else {
            const char16_t* up = UpcaseTable();
            a = up[a];
            b = up[b];
        }
        return static_cast<std::int32_t>(a) - static_cast<std::int32_t>(b);
    }

    // --- control codes (fsctl.cpp): the request the dispatcher holds while a handler runs ---------------
    struct Request : ControlRequest {
        NtfsFileRecord* record = nullptr;  // handle codes: the node's loaded record and its parent
        FsDir* parent = nullptr;
    };
    Request& CurrentRequest() noexcept { return request_; }
    // Wiping of free space, unused records, slack and short names (fswipe.cpp); reads the request.
    VexlStatus Wipe() noexcept;
    // The compressed, encrypted and sparse header bits of a node's data (a directory: its $I30 root).
    VexlStatus SetNodeDataFlags(FsNode* node, std::uint32_t set, std::uint32_t clear) noexcept;
    // Maintenance needs a quiet volume: with a file or a directory below the root open, the message
    // goes to the sink (when there is one) and VEXL_ERR_CANCELLED is answered.
    VexlStatus RequireQuiet(ProgressSink* sink) noexcept;
    friend struct NtfsCtl;

    // --- resizing (fsresize.cpp) and MFT compaction (fscompact.cpp); handlers read the request -------
    VexlStatus Extend() noexcept;
    VexlStatus Shrink() noexcept;
    VexlStatus GetShrinkLimit() noexcept;
    VexlStatus CtlCompactMft() noexcept;
    VexlStatus CtlCountRecords() noexcept;
    // $Bitmap and the $Bad stream follow a new volume size in sectors (backup boot sector
    // included); bad sectors of the list (or null) go into $Bad. The geometry follows on success.
    VexlStatus ResizeVolumeFiles(std::uint64_t sectors, const BadSectorRecord* bad) noexcept;
    // Raises the shrink limit (clusters, held in the request output) to one past the highest cluster
    // of the file an $I30 entry names; DOS entries are skipped.
    VexlStatus ShrinkLimitOfEntry(const std::uint8_t* entry, std::uint32_t* step) noexcept;
    static VexlStatus ShrinkLimitCallback(const std::uint8_t* entry, std::uint32_t depth, void* context,
                                          bool metadata, std::uint32_t* step) noexcept;
    // A file moved to a new record takes its $ObjId / $Reparse entry along (nothing moves on a dry run).
    VexlStatus ObjIdUpdate(const std::uint8_t* objectId, std::uint32_t record, bool dryRun) noexcept;
    VexlStatus ReparseUpdate(std::uint32_t tag, std::uint64_t reference, std::uint32_t record, bool dryRun) noexcept;
    // The records named below $Extend (DOS names left out) go into set.
    VexlStatus CollectExtendRecords(RangeSet* set) noexcept;

    // --- security descriptors (frecord_security.cpp): the $Secure store, made on first use ----------
    // Answers VEXL_ERR_NOT_FOUND before NTFS 3.0 and after a failed open (not tried again).
    VexlStatus OpenSecurityStore() noexcept;
    VexlStatus SecurityIdForDescriptor(const std::uint8_t* descriptor, std::uint32_t length, std::uint32_t* id,
                                       bool* added) noexcept;
    // A new buffer (freed through MemoryOps) with the descriptor of id.
    VexlStatus GetSecurityDescriptor(std::uint32_t id, std::uint8_t** descriptor, std::uint32_t* length) noexcept;
    VexlStatus FlushSecurity() noexcept;
    void CloseSecurityStore() noexcept;

    // --- object ids and reparse points (fsstores.cpp): $Extend's $ObjId and $Reparse, made on first use -
    // Answers VEXL_ERR_NOT_FOUND before NTFS 3.0, without the file, and after a failed open.
    VexlStatus OpenObjIdStore() noexcept;
    VexlStatus OpenReparseStore() noexcept;
    // Enter or take out one file's entry; done tells whether the id now names that file. Nothing
    // before NTFS 3.0. Each change reaches the disk before the call returns.
    VexlStatus ObjIdSet(const std::uint8_t* value, std::uint32_t valueLength, std::uint64_t reference,
                        bool* done) noexcept;
    VexlStatus ObjIdDelete(const std::uint8_t* id) noexcept;
    VexlStatus ReparseSet(std::uint32_t tag, std::uint64_t reference, bool* done) noexcept;
    VexlStatus ReparseDelete(std::uint32_t tag, std::uint64_t reference) noexcept;
    void CloseIdStores() noexcept;

private:
    NtfsSecure* secure_ = nullptr;
    NtfsObjId* objIds_ = nullptr;
    NtfsReparse* reparsePoints_ = nullptr;

protected:
    Request request_;

    // the formatter's volume derives from this one and sets the same state
    friend class NtfsFileRecord;
    VexlStatus LoadSystemAttribute(NtfsFileRecord* rec, const char16_t* fileName,
                                   std::uint32_t type, const char16_t* name, std::uint32_t nameLength,
                                   std::uint32_t hint, bool needFlagsZero, NtfsAttribute** out) noexcept;
    bool HasFileName(NtfsFileRecord* rec, const char16_t* name) noexcept;
    VexlStatus ReadRecordDirect(std::uint32_t record, std::uint8_t* buffer) noexcept;
    // One counted transfer of IoSectors or IoClusters; a write first marks the volume dirty, and is
    // skipped while writes are suppressed.
    VexlStatus DeviceIo(std::uint64_t block, std::uint32_t blockSize, std::uint32_t count, void* buffer,
                        bool write) noexcept;
    VexlStatus BeforeWrite(bool* skip) noexcept;
    // A transfer failed: a change under way may be half on the disk, or reach it half done with the
    // records it left in memory, so the dirty mark goes before the next flush and stays for the checker.
    void NoteTransferFailure() noexcept { keepDirty_ = true; }
    VexlStatus LoadAttrDef() noexcept;
    VexlStatus SetLabel(NameType type, const void* label) noexcept;

    std::uint32_t options_ = 0;
    // geometry
    std::uint64_t totalSectors_ = 0;
    std::uint64_t deviceSectors_ = 0;
    std::uint32_t recordSize_ = 0;
    std::uint32_t sectorSize_ = 0;
    std::uint32_t sectorsPerCluster_ = 0;
    std::uint32_t clustersPerRecord_ = 0;
    std::uint32_t indexBlockSize_ = 0;
    std::uint32_t clusterSize_ = 0;
    std::uint32_t sectorShift_ = 0;
    std::uint32_t clusterShift_ = 0;
    std::uint32_t recordShift_ = 0;
    std::uint32_t mftLcn_ = 0;
    std::uint32_t mirrLcn_ = 0;
    std::uint32_t totalClusters_ = 0;
    std::uint32_t recordCount_ = 0;

    NtfsFileRecord* buckets_[256] = {};
    NtfsFileRecord* record0_ = nullptr;
    NtfsAttribute* mftData_ = nullptr;
    NtfsAttribute* mftBitmapAttr_ = nullptr;
    NtfsAttribute* mirrData_ = nullptr;
    NtfsAttribute* bitmapData_ = nullptr;
    NtfsAttribute* badAttr_ = nullptr;
    std::uint32_t badFragments_ = 0;
    std::uint32_t badClusters_ = 0;
    std::uint32_t mirroredRecords_ = 0;
    std::uint8_t* clusterBuffer_ = nullptr;
    std::uint32_t state_ = 0;
    std::uint16_t version_ = 0x300;
    bool foreignVersion_ = false;
    bool uncleanReadOnly_ = false;  // dirty at mount, and the caller did not ask to write anyway
    bool damagedReadOnly_ = false;  // $Bitmap frees clusters that files hold, or $UpCase is damaged: only read
    char16_t* label_ = nullptr;
    std::uint64_t serial_ = 0;
    bool mounted_ = false;
    bool dirtyAtMount_ = false;
    bool dirtyOnDisk_ = false;
    bool dirtyMarkingSuppressed_ = false;
    bool markingClean_ = false;  // record 3 is being written with the clean flag
    bool keepDirty_ = false;     // a transfer or the dirty mark failed in this mount
    bool changesRefused_ = false;  // a change met damage: no further change in this mount
    std::int32_t namesWaiting_ = 0;  // new files open and not named yet, in every directory
    std::uint32_t once_ = 0;
    std::uint32_t objIdRecord_ = 0;
    std::uint32_t quotaRecord_ = 0;
    std::uint32_t reparseRecord_ = 0;
    std::uint8_t* scratchA_ = nullptr;
    std::uint32_t scratchASize_ = 0;
    std::uint8_t* scratchB_ = nullptr;
    std::uint32_t scratchBSize_ = 0;
    NtfsUnitCache unitCache_ = {};
    std::uint64_t deviceWrites_ = 0;
    void* lznt1Workspace_ = nullptr;
    std::uint32_t lznt1Engine_ = 0;
    std::uint8_t* attrDef_ = nullptr;
    std::uint32_t attrDefCount_ = 0;
    Bitmap* mftRecordBitmap_ = nullptr;
    std::uint32_t changes_ = 0;
    ClusterAllocator* allocator_ = nullptr;
    std::uint8_t* recordBuffer_ = nullptr;
    // The record last written through IoMftRecord, as a read would find it, while no other write
    // has reached the device since (a new file's record is read back twice after its creation).
    std::uint8_t* lastRecord_ = nullptr;
    std::uint32_t lastRecordNumber_ = 0;
    std::uint64_t lastRecordWrites_ = ~0ull;
    std::uint32_t reservedCandidate_ = 0;
    std::uint32_t nextClusterHint_ = 0;
    std::uint32_t freeRecordHint_ = 24;
    std::uint8_t stats_[224] = {};
    bool upcaseLoaded_ = false;
    // Allocated when names are first compared: every mount tries NTFS first, and 128 KiB held in
    // the volume object were zeroed for every image of another kind too.
    MemBuffer<char16_t> upcase_;
};

}  // namespace Vexl
