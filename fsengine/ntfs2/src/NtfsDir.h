// NTFS directories, their enumeration cursors and files: the engine's FsDir, FsFind and FsFile over
// the $I30 file-name index and the file-record layer.
#pragma once

#include "vexl/driver/FsObject.h"
#include "Ntfs.h"
#include "NtfsIndex.h"

namespace Vexl {

inline constexpr char kModDirntfs[] = "ntfs2\\dirntfs";
inline constexpr char kModFilentfs[] = "ntfs2\\filentfs";

inline constexpr std::uint32_t kNtfsMaxName = 255;  // characters of one name

// A name taken in from a caller: converted to UTF-16, 1 to 255 units.
struct NtfsName {
    char16_t units[kNtfsMaxName + 1];
    std::uint32_t length;
};
// Null name or a NameType other than 1 or 2: VEXL_ERR_INVALID_PARAMETER; empty: VEXL_ERR_EMPTY_NAME;
// more than 255 units: VEXL_ERR_NAME_TOO_LONG. A length of all ones runs to the terminator.
VexlStatus NtfsTakeName(StringOps* strings, NameType type, const void* name, std::uint32_t length,
                        NtfsName* out) noexcept;

// The offset of the named entry in a packed $EA value of size bytes (entries that do not lie whole
// inside it end the walk); false without one or for a null buffer.
bool NtfsEaFind(const std::uint8_t* buffer, std::uint32_t size, const void* name, std::uint32_t nameLength,
                std::uint32_t* offset) noexcept;
// The packed EA size that the file's names carry (0 without extended attributes).
std::uint16_t NtfsPackedEaSize(NtfsFileRecord* record) noexcept;
// Whether two names are the same under the volume's case rule.
bool NtfsSameName(NtfsVolume* volume, const NtfsName& a, const NtfsName& b) noexcept;

// FsEntryInfo filling from a $FILE_NAME key (times, attributes, size) and from a record.
// Times (local) and attributes from $STANDARD_INFORMATION when given, else from a $FILE_NAME value
// (which also gives a file's size); 0x10 is added for a directory.
void NtfsFillEntryTimes(NtfsVolume* volume, const std::uint8_t* fileName, const std::uint8_t* standardInfo,
                        bool directory, FsEntryInfo* info) noexcept;
// Whether a name entry's key names a directory.
inline bool EntryIsDirectory(const std::uint8_t* entry) noexcept {
    return (LoadLe32(entry + ie::kKey + fn::kFlags) & fn::kDirectoryFlag) != 0;
}
// The $FILE_NAME value of a record with the given parent and name space (any name space but DOS when
// nameSpace is 0xFF); null when there is none.
const std::uint8_t* NtfsFindFileName(NtfsFileRecord* record, std::uint32_t parent, std::uint8_t nameSpace,
                                     std::uint32_t index = 0) noexcept;

class NtfsDir;
class NtfsFile;

class NtfsFind : public FsFind {
public:
    NtfsFind(NtfsDir* dir) noexcept;
    ~NtfsFind() override;

    void SetPosition(std::uint32_t position) noexcept override;
    void Reset() noexcept override;

private:
    friend class NtfsDir;
    NtfsIndexPath path_;
    char16_t pattern_[kNtfsMaxName + 1] = {};
    std::uint32_t patternLength_ = 0;
    bool matchAll_ = true;
    char16_t last_[kNtfsMaxName + 1] = {};
    std::uint32_t lastLength_ = 0;
    std::uint32_t seenChanges_ = 0;
    std::uint32_t skip_ = 0;
    std::uint8_t shortMode_ = 2;
    bool hideSystem_ = false;
    bool failed_ = false;
    bool ended_ = false;
    bool resumeByName_ = false;
    std::int32_t slot_ = -1;
};

class NtfsDir : public FsDir {
public:
    explicit NtfsDir(NtfsVolume* volume) noexcept;
    ~NtfsDir() override;

    // Binds the object to a directory record (the record must be in use and carry the directory flag)
    // and opens its $I30 index.
    VexlStatus Attach(std::uint32_t record) noexcept;
    // A node for a record number: a directory or a file object, not linked to any parent.
    static VexlStatus OpenByRecord(NtfsVolume* volume, std::uint32_t record, FsNode** node) noexcept;

    VexlStatus NameEquals(NameType type, const void* name, std::uint32_t length) noexcept override;
    VexlStatus GetInfo(FsEntryInfo* info) noexcept override;
    std::uint32_t GetId() noexcept override;
    std::uint32_t GetParentId(std::uint32_t nameIndex) noexcept override;
    const void* GetName(std::uint32_t nameIndex, NameType* type, std::uint32_t* length) noexcept override;
    VexlStatus Flush(std::uint32_t release) noexcept override;
    VexlStatus ListEa(void* buffer, std::uint32_t capacity, std::uint32_t* size) noexcept override;
    VexlStatus GetEa(const void* name, std::uint32_t nameLength, void* buffer, std::uint32_t capacity,
                     std::uint32_t* valueLength) noexcept override;
    VexlStatus SetEa(const void* name, std::uint32_t nameLength, const void* value, std::uint32_t valueLength,
                     std::uint32_t flags) noexcept override;
    VexlStatus DeleteEa(const void* name, std::uint32_t nameLength) noexcept override;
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
    FsNode* FindOpenChild(NameType type, const void* name, std::uint32_t length, std::int32_t which) noexcept override;
    VexlStatus CountEntries(bool* isEmpty, std::uint32_t* subdirs, std::uint32_t* files) noexcept override;
    VexlStatus CreateSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept override;
    VexlStatus CreateFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept override;
    VexlStatus Delete(NameType type, const void* name, std::uint32_t length) noexcept override;
    VexlStatus CreateLink(FsNode* node, NameType type, const void* path, std::uint32_t length) noexcept override;
    VexlStatus SetEntryInfo(NameType type, const void* name, std::uint32_t length, const FsEntryInfo* info,
                            std::uint32_t flags) noexcept override;
    VexlStatus SetInfo(const FsEntryInfo* info, std::uint32_t flags) noexcept override;
    VexlStatus Rename(NameType type, const void* name, std::uint32_t length, NameType newType, FsDir* target,
                      const void* newName, std::uint32_t newLength) noexcept override;

    // Creates a file or directory record with one POSIX name here; answers its record number. Without
    // indexed the name stays out of the index: the caller publishes it (Publish) or holds it pending.
    VexlStatus CreateEntry(NameType type, const void* name, std::uint32_t length, bool isDir,
                           std::uint32_t* record, bool indexed = true) noexcept;
    // A new file's name goes into the index only when its last object here closes, after its data
    // and sizes are on disk, so that a cut never leaves a name without its bytes (a cut before
    // leaves a record no name points to, which chkdsk frees). Anything that looks for a name that
    // is not there, lists or walks this directory first publishes every pending name, so callers
    // see the directory as if they had been indexed at once. Past kMaxPending new files open here
    // at once, the next ones are named at their creation.
    bool IsPending(std::uint32_t record) const noexcept;
    VexlStatus PublishPending() noexcept;
    // Adds the name a pending record carries under this directory (and its DOS twin) to the index
    // with the sizes the file has now; a record that is not pending here is left alone.
    VexlStatus Publish(std::uint32_t record) noexcept;
    // The security id of the default descriptor for a new directory or file (0 when the volume keeps
    // none): the descriptor is stored once in $Secure and its id shared by every new file.
    std::uint32_t DefaultSecurityId(bool directory) noexcept;
    // The name space of a new long name here, with its DOS twin when it needs one.
    std::uint8_t MakeDosName(const NtfsName& name, NtfsName* twin) noexcept;
    // Empties this directory (names and records below it); refused while objects below are open.
    VexlStatus DeleteContents(std::uint32_t depth) noexcept;
    // Calls the callback for every entry (all name spaces) whose parent is this directory, then goes
    // down into subdirectories (not through DOS entries, never into the root) with depth + step + 1.
    // A callback's error ends the walk and is answered as it is.
    using EntryCallback = VexlStatus (*)(const std::uint8_t* entry, std::uint32_t depth, void* context,
                                         bool metadata, std::uint32_t* step) noexcept;
    VexlStatus ForEachEntry(EntryCallback callback, std::uint32_t depth, void* context) noexcept;
    // The directory entries of a file under this directory take its current sizes and times.
    VexlStatus RefreshEntry(NtfsFileRecord* file) noexcept;
    // Compression (mode 1) or uncompression (mode 0) and sparse conversion of this directory and, with
    // bit 0 of the tree flags, of everything below it. A cancel comes from the sink or, when the flags
    // are negative, from a nonzero cancel word. The top-level call counts the tree for the progress.
    VexlStatus CompressTree(std::uint32_t mode, std::int32_t flags, ProgressSink* sink,
                            const volatile std::uint32_t* cancel, bool top) noexcept;
    VexlStatus SparseTree(std::int32_t flags, ProgressSink* sink, const volatile std::uint32_t* cancel, bool top,
                          std::uint32_t* clusters) noexcept;
    // Header flags of the directory's $I30 root: new = set | (old & ~clear).
    VexlStatus SetIndexCompression(std::uint16_t set, std::uint16_t clear) noexcept;

    // The $I30 entry of a UTF-16 name (VEXL_ERR_NOT_FOUND when absent); the entry stays valid until
    // the next index operation.
    VexlStatus FindIndexEntry(const NtfsName& name, std::uint8_t** entry) noexcept;
    VexlStatus LookupName(NameType type, const void* name, std::uint32_t length, std::uint8_t** entry) noexcept;
    // Names from an entry in short-name mode 0 (none), 1 (twin from the record) or 2.
    VexlStatus FillEntryNames(const std::uint8_t* entry, std::uint32_t mode, FsEntryInfo* info) noexcept;
    void FillEntryIdentity(const std::uint8_t* entry, FsEntryInfo* info) noexcept;

    // A subdirectory of this one by record number, not linked into the open list (used for $Extend
    // at mount; the caller deletes it).
    VexlStatus OpenSubdirByRecord(std::uint32_t record, NtfsDir** dir) noexcept;
    // The record number of a name in this directory's $I30 index (UTF-16).
    VexlStatus LookupName(const char16_t* name, std::uint32_t length, std::uint32_t* record) noexcept;

    // Lets go of what the object caches: the remembered cursor places. The record stays bound
    // while the directory is open (its $I30 index object works on it).
    void Detach() noexcept override;
    // Depth-first walks over the open objects below this directory; a callback answering true
    // stops the walk, which then answers true.
    using OpenDirCallback = bool (*)(NtfsDir* dir, void* context) noexcept;
    using OpenFileCallback = bool (*)(NtfsFile* file, void* context) noexcept;
    bool ForEachOpenSubdir(OpenDirCallback callback, void* context) noexcept;
    bool ForEachOpenFile(OpenFileCallback callback, void* context) noexcept;
    // Bytes held: the record's memory, and the object with its index when countObject is set.
    std::uint32_t MemoryUsage(bool countObject) const noexcept;
    // A hard link to node under a path from the volume's root; its leading separator is dropped.
    VexlStatus LinkFromRoot(FsNode* node, NameType type, const void* path, std::uint32_t length) noexcept;
    // Gives node (a file or directory with a name here) the DOS name, at most 12 characters.
    VexlStatus SetShortNameOf(FsNode* node, NameType type, const void* name, std::uint32_t length) noexcept;

    NtfsFileRecord* Record() const noexcept { return record_; }
    NtfsNameIndex* Index() noexcept { return index_; }
    std::uint32_t Cursors() const noexcept { return cursors_; }
    // A cursor ends: its place (position and the name returned there) is remembered for the next.
    void CursorClosed(NtfsFind* find) noexcept;
    // The remembered place nearest at or below position; -1 when there is none.
    std::int32_t NearestCursorSlot(std::uint32_t position) const noexcept;
    // The slot a place at position goes to: the one holding it, else an empty one, else the oldest.
    std::int32_t PickCursorSlot(std::uint32_t position) const noexcept;
    // Remembers (position, the name returned there) in the hinted slot or the one picked for it.
    void RememberCursor(std::uint32_t position, std::int32_t hint, const char16_t* name, std::uint32_t length) noexcept;
    // A cursor starts again from the first entry; SeekCursor sets it so that the next entry it
    // returns has position n, resuming from the nearest remembered place when there is one.
    void RewindCursor(NtfsFind* find) noexcept;
    void SeekCursor(NtfsFind* find, std::uint32_t n) noexcept;
    NtfsVolume* Ntfs() const noexcept { return ntfs_; }
    std::uint64_t Reference() const noexcept;

private:
    // Whether an entry found here names a system file by other than its own name under this directory.
    bool LeadsIntoSystemFile(const std::uint8_t* entry) noexcept;

    NtfsVolume* ntfs_;
    NtfsFileRecord* record_ = nullptr;
    NtfsNameIndex* index_ = nullptr;
    std::uint32_t cursors_ = 0;
    struct CursorSlot {
        std::uint32_t stamp;  // 0: never used
        std::uint32_t position;
        std::uint32_t length;
        char16_t name[kNtfsMaxName + 1];
    };
    CursorSlot slots_[8] = {};
    // records of new files whose names wait for their close (see Publish)
    static constexpr std::uint32_t kMaxPending = 8;
    std::uint32_t pending_[kMaxPending] = {};
    std::uint32_t pendingCount_ = 0;
    // the volume's $Secure store, kept by the root directory object
    std::uint32_t defaultIds_[2] = {};
    friend class NtfsFind;

    VexlStatus OpenChildByRecord(std::uint32_t record, const FsEntryInfo* info, bool wantDir, FsNode** node) noexcept;
    VexlStatus OpenNamed(NameType type, const void* name, std::uint32_t length, bool wantDir, FsNode** node) noexcept;
    void NameFromRecord(std::uint32_t parent) noexcept;
    bool Accept(NtfsFind* f, const std::uint8_t* entry, FsEntryInfo* info, VexlStatus* status) noexcept;
    VexlStatus RemoveNamesOf(NtfsFileRecord* r, const std::uint8_t* key) noexcept;
    VexlStatus DeleteRecordName(std::uint32_t number, const std::uint8_t* key, std::uint32_t depth) noexcept;
    bool IsAncestorOf(std::uint32_t ancestor, std::uint32_t dir) noexcept;
    VexlStatus CompressChildren(std::uint32_t mode, std::int32_t flags, ProgressSink* sink,
                                const volatile std::uint32_t* cancel) noexcept;
    VexlStatus SparseChildren(std::int32_t flags, ProgressSink* sink, const volatile std::uint32_t* cancel,
                              std::uint32_t* clusters) noexcept;
};

class NtfsFile : public FsFile {
public:
    explicit NtfsFile(NtfsVolume* volume) noexcept;
    ~NtfsFile() override;

    // Binds to a record; named from info when given, else from the record's name under the parent.
    VexlStatus Open(FsDir* parent, std::uint32_t record, const FsEntryInfo* info) noexcept;

    VexlStatus NameEquals(NameType type, const void* name, std::uint32_t length) noexcept override;
    VexlStatus GetInfo(FsEntryInfo* info) noexcept override;
    std::uint32_t GetId() noexcept override;
    std::uint32_t GetParentId(std::uint32_t nameIndex) noexcept override;
    const void* GetName(std::uint32_t nameIndex, NameType* type, std::uint32_t* length) noexcept override;
    VexlStatus Flush(std::uint32_t release) noexcept override;
    VexlStatus ListEa(void* buffer, std::uint32_t capacity, std::uint32_t* size) noexcept override;
    VexlStatus GetEa(const void* name, std::uint32_t nameLength, void* buffer, std::uint32_t capacity,
                     std::uint32_t* valueLength) noexcept override;
    VexlStatus SetEa(const void* name, std::uint32_t nameLength, const void* value, std::uint32_t valueLength,
                     std::uint32_t flags) noexcept override;
    VexlStatus DeleteEa(const void* name, std::uint32_t nameLength) noexcept override;
    VexlStatus GetSize(std::uint64_t* size, std::uint64_t* validSize) noexcept override;
    VexlStatus SetSize(const std::uint64_t* newSize, std::uint32_t option) noexcept override;
    VexlStatus Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                    std::uint32_t count) noexcept override;
    VexlStatus Write(const std::uint64_t* position, std::uint32_t* done, const void* buffer,
                     std::uint32_t count) noexcept override;
    VexlStatus MapRange(const std::uint64_t* position, std::uint32_t allocate, std::uint64_t* devicePosition,
                        std::uint64_t* length) noexcept override;
    VexlStatus SetInfo(const FsEntryInfo* info, std::uint32_t flags) noexcept override;
    VexlStatus ExchangeData(FsFile* other) noexcept override;

    // Drops the record reference when the record holds no unsaved change; the next operation gets
    // and loads it again.
    void Detach() noexcept override;
    // Compresses (mode 1) or uncompresses (mode 0) the unnamed $DATA.
    VexlStatus SetCompression(std::uint32_t mode) noexcept;
    // Flags of the unnamed $DATA header (0x0001 compressed, 0x4000 encrypted, 0x8000 sparse): new
    // flags = set | (old & ~clear); the record is written at the next flush. Non-resident data does
    // not change its compressed or sparse bit here (VEXL_ERR_UNSUPPORTED): it has to be converted.
    VexlStatus SetDataFlags(std::uint16_t set, std::uint16_t clear) noexcept;
    // Gives the file a DOS name in its parent directory (the first parent of its names when the
    // object has none) and writes the record.
    VexlStatus SetDosName(NameType type, const void* name, std::uint32_t length) noexcept;
    // The record, got again and loaded when it was let go.
    VexlStatus LoadRecord() noexcept;
    // Bytes held: the record's memory, and the object when countObject is set.
    std::uint32_t MemoryUsage(bool countObject) const noexcept;
    // Gives up the all-zero compression units of the unnamed $DATA (sparse runs); clusters freed.
    VexlStatus MakeSparse(ProgressSink* sink, std::uint32_t* clusters) noexcept;

    NtfsFileRecord* Record() const noexcept { return record_; }

private:
    NtfsVolume* ntfs_;
    NtfsFileRecord* record_ = nullptr;
    std::uint32_t number_ = 0xFFFFFFFFu;

    VexlStatus AfterDataChange() noexcept;
};

// Compares a node's long or short name with a caller's name under the volume's case rule.
bool NtfsNodeNameIs(NtfsVolume* volume, FsNode* node, const NtfsName& name) noexcept;
// The bodies that directories and files share.
VexlStatus NtfsNodeNameEquals(NtfsVolume* volume, FsNode* node, NameType type, const void* name,
                              std::uint32_t length) noexcept;
VexlStatus NtfsNodeGetInfo(NtfsVolume* volume, FsNode* node, NtfsFileRecord* record, FsEntryInfo* info) noexcept;
std::uint32_t NtfsNodeParentId(NtfsFileRecord* record, std::uint32_t nameIndex) noexcept;
// The n-th name of the record that is not a DOS name (UTF-16 in the record, valid until it changes).
const void* NtfsNodeName(NtfsFileRecord* record, std::uint32_t nameIndex, NameType* type, std::uint32_t* length) noexcept;

}  // namespace Vexl
