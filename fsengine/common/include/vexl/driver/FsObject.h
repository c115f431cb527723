// The engine object model: volumes, nodes (directories and files) and enumeration cursors.
//
// Every driver implements these classes. Virtual operations are declared in their fixed slot order
// and a driver overrides, never reorders. Allocation rule: an engine object on the heap is made with
// `new (memoryOps) T(...)`, which asks the MemoryOps for the object's size plus one pointer-sized
// word, stores the MemoryOps in that leading word, zero-fills the rest and constructs the object
// behind the word; `delete obj` runs the destructors and frees the whole block through the stored
// MemoryOps. The placement new answers null (without constructing) when the allocation fails.
// Objects inside other objects or on the stack are destroyed without the free step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "vexl/ControlCodes.h"
#include "vexl/Host.h"
#include "vexl/Status.h"

// NodeKind
using NodeKind = std::uint32_t;
inline constexpr NodeKind VEXL_NODE_DIR = 1;
inline constexpr NodeKind VEXL_NODE_FILE = 2;

// FsTypeMask: mount masks and format type codes.
using FsTypeMask = std::uint32_t;
inline constexpr FsTypeMask VEXL_FS_NTFS = 0x2;
inline constexpr FsTypeMask VEXL_FS_EXT = 0x8;
inline constexpr FsTypeMask VEXL_FS_FAT12 = 0x10;
inline constexpr FsTypeMask VEXL_FS_FAT16 = 0x20;
inline constexpr FsTypeMask VEXL_FS_FAT32 = 0x40;
inline constexpr FsTypeMask VEXL_FS_SYSV = 0x80;
inline constexpr FsTypeMask VEXL_FS_HTFS = 0x100;
inline constexpr FsTypeMask VEXL_FS_REISER = 0x200;
inline constexpr FsTypeMask VEXL_FS_ISO9660 = 0x400;
inline constexpr FsTypeMask VEXL_FS_REGISTRY = 0x800;
inline constexpr FsTypeMask VEXL_FS_ZIP = 0x1000;
inline constexpr FsTypeMask VEXL_FS_HFS = 0x4000;
inline constexpr FsTypeMask VEXL_FS_ALL = 0x5FFA;

// Attribute bits of FsEntryInfo::attributes.
inline constexpr std::uint32_t VEXL_ATTR_READONLY = 0x01;
inline constexpr std::uint32_t VEXL_ATTR_HIDDEN = 0x02;
inline constexpr std::uint32_t VEXL_ATTR_SYSTEM = 0x04;
inline constexpr std::uint32_t VEXL_ATTR_DIRECTORY = 0x10;
inline constexpr std::uint32_t VEXL_ATTR_ARCHIVE = 0x20;

// Selection flags of FsDir::SetEntryInfo and FsNode::SetInfo.
inline constexpr std::uint32_t VEXL_SET_ATTRIBUTES = 0x1;
inline constexpr std::uint32_t VEXL_SET_WRITE_TIME = 0x4;
inline constexpr std::uint32_t VEXL_SET_CREATION_TIME = 0x8;
inline constexpr std::uint32_t VEXL_SET_ACCESS_TIME = 0x10;

inline constexpr std::uint32_t VEXL_MAX_LONG_NAME = 256;  // characters
inline constexpr std::uint32_t VEXL_MAX_SHORT_NAME = 12;  // characters

// The 600-byte directory-entry record. Callers copy and allocate it whole. Times are 100-ns units
// since 1601-01-01 in local time. Names are terminated; read the member of the name's type.
struct FsEntryInfo {
    std::uint64_t creationTime;
    std::uint64_t accessTime;
    std::uint64_t writeTime;
    std::uint64_t size;
    std::uint32_t attributes;   // VEXL_ATTR_*; 0x10 = directory
    std::uint32_t driverFlags;  // the file system's own attribute or flag word
    std::uint32_t identity;     // what FsDir::GetEntryId answers
    std::uint16_t links;
    std::uint16_t sequence;
    NameType longNameType;
    NameType shortNameType;  // 0 when there is no short name
    std::uint16_t longNameLength;   // characters
    std::uint16_t shortNameLength;  // characters
    union {
        char narrow[514];     // up to 513 bytes, terminated
        char16_t wide[257];   // up to 256 units, terminated
    } longName;
    union {
        char narrow[26];
        char16_t wide[13];  // up to 12 characters, terminated
    } shortName;
};
static_assert(sizeof(FsEntryInfo) == 600, "FsEntryInfo is a 600-byte record");
static_assert(offsetof(FsEntryInfo, size) == 24);
static_assert(offsetof(FsEntryInfo, attributes) == 32);
static_assert(offsetof(FsEntryInfo, identity) == 40);
static_assert(offsetof(FsEntryInfo, links) == 44);
static_assert(offsetof(FsEntryInfo, longNameType) == 48);
static_assert(offsetof(FsEntryInfo, longNameLength) == 56);
static_assert(offsetof(FsEntryInfo, longName) == 60);
static_assert(offsetof(FsEntryInfo, shortName) == 574);

class FsVolume;
class FsNode;
class FsDir;
class FsFile;
class FsFind;

// Root of every engine object. Its only virtual operation is the deleting destructor.
class FsObject {
public:
    virtual ~FsObject();

    // Engine allocation: size plus the leading allocator word, zero-filled; null when out of memory.
    static void* operator new(std::size_t size, MemoryOps* memory) noexcept;
    // Matching placement delete (used only if a constructor exits by exception, which ours never do).
    static void operator delete(void* p, MemoryOps* memory) noexcept;
    // Frees through the MemoryOps in the word in front of the object.
    static void operator delete(void* p) noexcept;
    static void* operator new(std::size_t) = delete;
    static void* operator new[](std::size_t) = delete;
    static void operator delete[](void*) = delete;

    // The MemoryOps stored in front of a heap object made by operator new above.
    static MemoryOps* AllocatorOf(const void* object) noexcept;

protected:
    FsObject() noexcept = default;
    FsObject(const FsObject&) = delete;
    FsObject& operator=(const FsObject&) = delete;
};

// Owns one engine heap object until released: an error path that returns early frees it through the
// object's own operator delete (the MemoryOps in front of it).
template <class T>
class FsOwner {
public:
    explicit FsOwner(T* object = nullptr) noexcept : object_(object) {}
    ~FsOwner() { delete object_; }
    FsOwner(const FsOwner&) = delete;
    FsOwner& operator=(const FsOwner&) = delete;

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the object over; the owner is empty.
    T* release() noexcept {
        T* object = object_;
        object_ = nullptr;
        return object;
    }
    void reset(T* object = nullptr) noexcept {
        delete object_;
        object_ = object;
    }

private:
    T* object_;
};

// A factory of FsFactoryTable: allocates and constructs a volume, null when the allocation fails.
using FsFactory = FsVolume* (*)(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;

struct FsFactoryEntry {
    FsTypeMask mask;
    FsFactory factory;
};

// The ordered table that mount walks.
struct FsFactoryTable {
    const FsFactoryEntry* entries;
    std::uint32_t count;
};

// Mount option bit every driver reads: write even on a volume whose own state says it was not cleanly
// unmounted or that it recorded errors. Without it such a volume mounts read-only until it is repaired,
// so that no write builds on structures a cut or a fault may have left inconsistent.
inline constexpr std::uint32_t VEXL_MOUNT_WRITE_UNCLEAN = 0x08000000;
// Mount option bit of journaled drivers: replay a journal that holds transactions. Without it such a
// volume mounts read-only from its home locations and says so through VEXL_STATE_JOURNAL_PENDING.
inline constexpr std::uint32_t VEXL_MOUNT_REPLAY_JOURNAL = 0x10000000;
// GetVolumeInfo state beside 1 (dirty) and 2 (clean): mounted read-only over a journal that was not
// replayed, so what the volume shows may be older than what was last written to it.
inline constexpr std::uint32_t VEXL_STATE_JOURNAL_PENDING = 3;

// One mounted file system.
class FsVolume : public FsObject {
public:
    FsVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;
    ~FsVolume() override;

    // Recognise the file system on the device and load it. Any failure tells the mount that this is
    // not the file system, except VEXL_ERR_NOT_IMPLEMENTED, which stops the mount.
    virtual VexlStatus Init(Vexl::CRWBlock* device, std::uint32_t options) noexcept = 0;
    // Create the root directory object and store it (SetRoot).
    virtual VexlStatus OpenRoot() noexcept = 0;
    // Default: delete the root object if any, clear it, success. Does not check for open children.
    virtual VexlStatus CloseRoot() noexcept;
    // Write back cached volume state. Default (read-only drivers): success.
    virtual VexlStatus Flush() noexcept;
    // serial points to a value of the driver's width (64-bit NTFS, 32-bit FAT); state 1 dirty, 2 clean.
    virtual VexlStatus GetVolumeInfo(std::uint64_t* freeClusters, std::uint64_t* totalClusters,
                                     std::uint32_t* clusterSize, void* serial, NameType labelType, void* label,
                                     std::uint32_t labelCapacity, std::uint32_t* state,
                                     std::uint32_t* sectorSize) noexcept = 0;
    // state request 0 unchanged, 1 dirty, 2 clean. Default: VEXL_ERR_READ_ONLY.
    virtual VexlStatus SetVolumeInfo(const void* serial, NameType labelType, const void* label,
                                     std::uint32_t state) noexcept;
    // Volume control codes (FsControlCode). Default: VEXL_ERR_NOT_IMPLEMENTED for every code.
    virtual VexlStatus IoControl(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                                 std::uint32_t outputSize, std::uint32_t* bytesReturned) noexcept;
    // True when the names agree over length characters. Default: StringOps::CompareNNoCase when
    // ignoreCase, else StringOps::CompareN.
    virtual bool CompareNames(NameType type, const void* a, const void* b, std::uint32_t length,
                              bool ignoreCase) noexcept;
    // Open a node by the identity FsNode::GetId answers. Default: VEXL_ERR_NOT_IMPLEMENTED.
    virtual VexlStatus OpenById(std::uint32_t identity, FsNode** node) noexcept;

    MemoryOps* Memory() const noexcept { return memory_; }
    StringOps* Strings() const noexcept { return strings_; }
    TimeSource* Time() const noexcept { return time_; }
    Vexl::CRWBlock* Device() const noexcept { return device_; }
    FsDir* Root() const noexcept { return root_; }
    void SetRoot(FsDir* root) noexcept { root_ = root; }
    // The shell's current directory (it holds a reference chain on it).
    FsDir* CurrentDir() const noexcept { return currentDir_; }
    void SetCurrentDir(FsDir* dir) noexcept { currentDir_ = dir; }

protected:
    // Whether a volume found unclean (or with recorded errors) at mount refuses writes under these
    // mount options.
    static bool KeepsUncleanReadOnly(bool unclean, std::uint32_t options) noexcept {
        return unclean && (options & VEXL_MOUNT_WRITE_UNCLEAN) == 0;
    }

    MemoryOps* memory_;
    FsDir* root_ = nullptr;
    FsDir* currentDir_ = nullptr;
    StringOps* strings_;
    Vexl::CRWBlock* device_ = nullptr;  // set by Init
    TimeSource* time_;
};

// Common part of files and directories.
class FsNode : public FsObject {
public:
    // Copies MemoryOps and StringOps from the volume; open-mode word 1. The driver's constructor
    // then calls Open() and links the node into its parent's list.
    explicit FsNode(FsVolume* volume) noexcept;
    ~FsNode() override;

    // --- slots 2..14 ---
    // Unlink from the parent's open list (moving the list head when it was the head), free both
    // names, clear names, links and name types.
    virtual VexlStatus Close() noexcept;
    // 0 when equal. Null name or length 0: VEXL_ERR_INVALID_PARAMETER. Another NameType is first
    // converted; then StringOps::NameCompare with flag 1 decides.
    virtual VexlStatus NameEquals(NameType type, const void* name, std::uint32_t length) noexcept;
    virtual VexlStatus GetInfo(FsEntryInfo* info) noexcept = 0;
    // Default: VEXL_ERR_READ_ONLY.
    virtual VexlStatus SetInfo(const FsEntryInfo* info, std::uint32_t flags) noexcept;
    virtual std::uint32_t GetId() noexcept = 0;
    // Default: 0xFFFFFFFF (none).
    virtual std::uint32_t GetParentId(std::uint32_t nameIndex) noexcept;
    // Default: the long name whatever the index.
    virtual const void* GetName(std::uint32_t nameIndex, NameType* type, std::uint32_t* length) noexcept;
    // Write back; with the release flag (low byte) the node deletes itself afterwards.
    // Default: nothing to write.
    virtual VexlStatus Flush(std::uint32_t release) noexcept;
    // Default: no extended attributes; *size = 0.
    virtual VexlStatus ListEa(void* buffer, std::uint32_t capacity, std::uint32_t* size) noexcept;
    // Defaults: VEXL_ERR_NOT_IMPLEMENTED.
    virtual VexlStatus GetEa(const void* name, std::uint32_t nameLength, void* buffer, std::uint32_t capacity,
                             std::uint32_t* valueLength) noexcept;
    virtual VexlStatus SetEa(const void* name, std::uint32_t nameLength, const void* value,
                             std::uint32_t valueLength, std::uint32_t flags) noexcept;
    virtual VexlStatus DeleteEa(const void* name, std::uint32_t nameLength) noexcept;
    // Let go of the cached on-disk record. Default: nothing.
    virtual void Detach() noexcept;

    // --- base operations (not virtual) ---
    // Called by every node constructor: kind (other than 1 or 2: VEXL_ERR_BAD_NODE_KIND) and
    // parent, then SetLongName, then SetShortName.
    VexlStatus Open(FsDir* parent, NameType longType, const void* longName, NodeKind kind,
                    std::uint32_t longLength, NameType shortType, const void* shortName,
                    std::uint32_t shortLength) noexcept;
    // Type other than 1/2: VEXL_ERR_BAD_NAME_TYPE; null: VEXL_ERR_INVALID_PARAMETER; length all ones
    // = measure; over 256 characters: 206.
    VexlStatus SetLongName(NameType type, const void* name, std::uint32_t length) noexcept;
    // Frees the old short name; a bad type, null name or more than 12 characters leaves none (success).
    VexlStatus SetShortName(NameType type, const void* name, std::uint32_t length) noexcept;
    const void* GetNameEx(NameType* type, bool shortName, std::uint32_t* length) const noexcept;
    // Writes the full 8-bit path ("/dir/sub/" for a directory, "/dir/name" for a file) as far as it
    // fits, terminated; answers the full length whether or not it fitted.
    std::uint32_t GetPath(char* buffer, std::uint32_t size) noexcept;
    // Called on the current head of a list: link node in front of it (the caller makes node the head).
    void AddChild(FsNode* node) noexcept;
    // Join node's two neighbours; the list head is the caller's business.
    static void Unlink(FsNode* node) noexcept;

    // --- state ---
    NodeKind Kind() const noexcept { return kind_; }
    bool IsDir() const noexcept { return kind_ == VEXL_NODE_DIR; }
    FsDir* Parent() const noexcept { return parent_; }
    FsVolume* Volume() const noexcept { return volume_; }
    MemoryOps* Memory() const noexcept { return memory_; }
    StringOps* Strings() const noexcept { return strings_; }
    FsNode* Next() const noexcept { return next_; }  // older neighbour
    FsNode* Prev() const noexcept { return prev_; }  // newer neighbour
    NameType LongNameType() const noexcept { return longType_; }
    const void* LongName() const noexcept { return longName_; }
    std::uint32_t LongNameLength() const noexcept { return longLength_; }
    NameType ShortNameType() const noexcept { return shortType_; }
    const void* ShortName() const noexcept { return shortName_; }
    std::uint32_t ShortNameLength() const noexcept { return shortLength_; }
    std::uint32_t RefCount() const noexcept { return refCount_; }
    void AddRef() noexcept { ++refCount_; }
    // Drops one reference, never below 0; answers the new count.
    std::uint32_t DropRef() noexcept { if (refCount_ != 0) --refCount_; return refCount_; }
    void SetRefCount(std::uint32_t n) noexcept { refCount_ = n; }
    std::uint32_t OpenMode() const noexcept { return openMode_; }
    void SetOpenMode(std::uint32_t m) noexcept { openMode_ = m; }
    std::uintptr_t DriverWord() const noexcept { return driverWord_; }
    void SetDriverWord(std::uintptr_t w) noexcept { driverWord_ = w; }

    // The node's 32-bit token for records that carry a node handle in a 32-bit field (control
    // codes): issued on first use, ended when the node is destroyed; 0 when the table is full.
    std::uint32_t Token() noexcept;
    // The live node of a token, or null for 0, a stale or a foreign token.
    static FsNode* FromToken(std::uint32_t token) noexcept;

protected:
    void FreeNames() noexcept;

    MemoryOps* memory_;
    std::uintptr_t driverWord_ = 0;
    FsNode* next_ = nullptr;  // older neighbour in the sibling list
    FsNode* prev_ = nullptr;  // newer neighbour
    FsDir* parent_ = nullptr;
    NameType longType_ = 0;
    void* longName_ = nullptr;
    std::uint32_t longLength_ = 0;
    NameType shortType_ = 0;
    void* shortName_ = nullptr;
    std::uint32_t shortLength_ = 0;
    std::uint32_t refCount_ = 0;
    NodeKind kind_ = 0;
    StringOps* strings_;
    // (directories keep their open lists in FsDir)
    std::uint32_t openMode_ = 1;
    FsVolume* volume_;
    std::uint32_t token_ = 0;

    friend class FsDir;
};

// A directory: FsNode's 14 operations, then 17 of its own (31 slots).
class FsDir : public FsNode {
public:
    explicit FsDir(FsVolume* volume) noexcept : FsNode(volume) {}
    ~FsDir() override;

    // --- slots 15..31 ---
    // Open the named entry whatever its kind, copying its record when info is given.
    // Default: VEXL_ERR_NOT_IMPLEMENTED.
    virtual VexlStatus OpenEntry(NameType type, const void* name, std::uint32_t length, FsNode** node,
                                 FsEntryInfo* info) noexcept;
    // A name that is a file gives VEXL_ERR_NOT_FOUND.
    virtual VexlStatus OpenSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept = 0;
    // Close an open child (it no longer exists afterwards); a node that is not an open child of this
    // directory gives VEXL_ERR_NO_MORE. Default: FsNode::Close through the child's slot, then delete.
    virtual VexlStatus CloseSubdir(FsDir* dir) noexcept;
    virtual VexlStatus CloseFile(FsFile* file) noexcept;
    // Defaults of the four writers: VEXL_ERR_READ_ONLY.
    virtual VexlStatus CreateSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept;
    // A driver may create without opening and leave *file null; callers then use OpenFile.
    virtual VexlStatus CreateFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept;
    virtual VexlStatus Delete(NameType type, const void* name, std::uint32_t length) noexcept;
    // Default: VEXL_ERR_NOT_IMPLEMENTED.
    virtual VexlStatus CreateLink(FsNode* node, NameType type, const void* path, std::uint32_t length) noexcept;
    // A name that is a directory gives VEXL_ERR_NOT_FOUND.
    virtual VexlStatus OpenFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept = 0;
    // Start an enumeration ("*" matches every entry); the caller deletes the cursor.
    virtual VexlStatus FindFirst(NameType type, const void* pattern, std::uint32_t length, FsFind** find) noexcept = 0;
    // Next matching entry; VEXL_ERR_NOT_FOUND at the end.
    virtual VexlStatus FindNext(FsFind* find, FsEntryInfo* info) noexcept = 0;
    virtual VexlStatus LookupEntry(NameType type, const void* name, std::uint32_t length, FsEntryInfo* info) noexcept = 0;
    virtual VexlStatus SetEntryInfo(NameType type, const void* name, std::uint32_t length, const FsEntryInfo* info,
                                    std::uint32_t flags) noexcept;
    // Rename and, when target differs from this directory, move.
    virtual VexlStatus Rename(NameType type, const void* name, std::uint32_t length, NameType newType,
                              FsDir* target, const void* newName, std::uint32_t newLength) noexcept;
    // Default: VEXL_ERR_NOT_IMPLEMENTED.
    virtual VexlStatus GetEntryId(NameType type, const void* name, std::uint32_t length,
                                  std::uint32_t* identity) noexcept;
    // which < 0: open files then open subdirectories; 0: files only; > 0: subdirectories only.
    virtual FsNode* FindOpenChild(NameType type, const void* name, std::uint32_t length, std::int32_t which) noexcept;
    virtual VexlStatus CountEntries(bool* isEmpty, std::uint32_t* subdirs, std::uint32_t* files) noexcept;

    // --- base operations ---
    // Null: VEXL_ERR_INVALID_PARAMETER; a directory goes to CloseSubdir, anything else to CloseFile.
    VexlStatus CloseChild(FsNode* node) noexcept;
    // Links a newly constructed child at the head of the matching open list.
    void LinkOpenChild(FsNode* node) noexcept;
    // True when node is in this directory's open-file or open-subdirectory list.
    bool IsOpenChild(const FsNode* node) const noexcept;
    FsNode* OpenFiles() const noexcept { return openFiles_; }
    FsNode* OpenSubdirs() const noexcept { return openSubdirs_; }
    // What every CloseSubdir / CloseFile checks first: null gives VEXL_ERR_INVALID_PARAMETER, a node
    // that is not an open child of this directory VEXL_ERR_NO_MORE.
    VexlStatus CheckOpenChild(const FsNode* node) const noexcept;
    // The cascading close: every open child goes through CloseSubdir / CloseFile, a subdirectory's own
    // children before it. A failure does not stop it: a child whose close fails and stays linked is
    // unlinked and deleted here, so everything is released; the first failure is answered.
    VexlStatus CloseChildren() noexcept;

    // The open child of type Child (its list follows from the type) that same(Child&) accepts.
    template <class Child, class Same>
    Child* FindOpenChildIf(Same&& same) const noexcept {
        for (FsNode* n = std::is_base_of_v<FsDir, Child> ? openSubdirs_ : openFiles_; n != nullptr; n = n->next_) {
            if (same(*static_cast<Child*>(n))) return static_cast<Child*>(n);
        }
        return nullptr;
    }
    // Makes a child: constructs Child(args...) from this directory's MemoryOps, runs init(Child*)
    // (which names it through FsNode::Open), links it and answers it in *out. The child is deleted
    // when init fails; VEXL_ERR_NO_MEMORY when it cannot be allocated.
    template <class Child, class Out, class Init, class... Args>
    VexlStatus MakeChild(Out** out, Init&& init, Args&&... args) noexcept {
        FsOwner<Child> child(new (memory_) Child(std::forward<Args>(args)...));
        if (!child) return VEXL_ERR_NO_MEMORY;
        VexlStatus st = init(child.get());
        if (st != VEXL_SUCCESS) return st;
        LinkOpenChild(child.get());
        *out = child.release();
        return VEXL_SUCCESS;
    }
    // Open-or-reuse: the open child that same accepts, else a new one as MakeChild makes it.
    template <class Child, class Out, class Same, class Init, class... Args>
    VexlStatus OpenChildOrReuse(Out** out, Same&& same, Init&& init, Args&&... args) noexcept {
        if (Child* open = FindOpenChildIf<Child>(same)) {
            *out = open;
            return VEXL_SUCCESS;
        }
        return MakeChild<Child>(out, std::forward<Init>(init), std::forward<Args>(args)...);
    }

protected:
    FsNode* openFiles_ = nullptr;    // newest first
    FsNode* openSubdirs_ = nullptr;  // newest first

    friend class FsNode;
};

// A file: FsNode's 14 operations, then 6 of its own (20 slots). Sizes and positions are u64.
class FsFile : public FsNode {
public:
    explicit FsFile(FsVolume* volume) noexcept : FsNode(volume) {}
    ~FsFile() override;

    // Data size and valid-data size (the data size again where the driver keeps none).
    virtual VexlStatus GetSize(std::uint64_t* size, std::uint64_t* validSize) noexcept = 0;
    // Grow or truncate (the shell passes option 0). Default: VEXL_ERR_READ_ONLY.
    virtual VexlStatus SetSize(const std::uint64_t* newSize, std::uint32_t option) noexcept;
    // Neither Read nor Write moves any position; the caller adds *done.
    virtual VexlStatus Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                            std::uint32_t count) noexcept = 0;
    // Default: VEXL_ERR_READ_ONLY.
    virtual VexlStatus Write(const std::uint64_t* position, std::uint32_t* done, const void* buffer,
                             std::uint32_t count) noexcept;
    // Map a file range to its place on the device (allocate asks for allocation, which a read-only
    // volume refuses). Default: VEXL_ERR_NOT_IMPLEMENTED.
    virtual VexlStatus MapRange(const std::uint64_t* position, std::uint32_t allocate, std::uint64_t* devicePosition,
                                std::uint64_t* length) noexcept;
    // Default: VEXL_ERR_NOT_IMPLEMENTED.
    virtual VexlStatus ExchangeData(FsFile* other) noexcept;
};

// Enumeration cursor made by FsDir::FindFirst; the caller deletes it.
class FsFind : public FsObject {
public:
    explicit FsFind(FsDir* dir) noexcept : dir_(dir) {}
    ~FsFind() override;

    virtual std::uint32_t GetPosition() noexcept { return position_; }
    virtual void SetPosition(std::uint32_t position) noexcept { position_ = position; }
    virtual void Reset() noexcept { position_ = 0; }

    FsDir* Dir() const noexcept { return dir_; }

protected:
    FsDir* dir_;
    std::uint32_t position_ = 0;  // index of the next entry
};
