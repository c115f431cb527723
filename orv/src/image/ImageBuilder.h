// The ISO 9660 / Rock Ridge / El Torito image builder: tree nodes, content readers, the image file
// system and its data sections. The image is never held whole: after a build every 2048-byte block is
// produced on request by the section that covers it.
#pragma once

#include <cstdint>

#include "Corv_BaseObject.h"
#include "OsWrap.h"
#include "orv_image.h"

class Corv_BaseFileSystem;
class Corv_ISO9660FileSystem;
class Corv_DescriptorsDataSection;
class Corv_DirectoriesDataSection;
class Corv_PathTableDataSection;

// Status of an operation a class does not implement.
inline constexpr ORV_STATUS ORV_ERROR_NOT_IMPLEMENTED = 120u;

// Memory that lives as long as its file system: its nodes and their readers, identifiers, names,
// entries and host paths, back to back in a few large blocks rather than in an allocation each (an
// image may hold tens of thousands of nodes). Nothing is given back before the end: a renamed node
// leaves its old bytes, a deleted node its place.
class Corv_ByteStore {
public:
    Corv_ByteStore() = default;
    Corv_ByteStore(const Corv_ByteStore&) = delete;
    Corv_ByteStore& operator=(const Corv_ByteStore&) = delete;
    ~Corv_ByteStore();

    // A copy of the bytes with a 0 byte after them; null when memory runs out.
    uint8_t* Keep(const void* bytes, uint32_t length);
    const char* KeepText(const char* text, uint32_t length) {
        return reinterpret_cast<const char*>(Keep(text, length));
    }
    // As Keep, but answers a recent shared copy that holds the same bytes: nodes added one after another
    // mostly carry the same entries, the same folder in their host paths, and names that are the host
    // file's name.
    const uint8_t* KeepShared(const void* bytes, uint32_t length);
    const char* KeepSharedText(const char* text, uint32_t length) {
        return reinterpret_cast<const char*>(KeepShared(text, length));
    }
    // Room for an object; null when memory runs out.
    void* Allocate(size_t bytes);

    static constexpr size_t kAlignment = alignof(void*);

    // What a block holds; larger pieces get a block of their own.
    static constexpr uint32_t kBlockBytes = 16384;

private:
    struct Block {
        Block* next;
        uint32_t used;
        uint32_t size;
    };
    uint8_t* Cut(size_t bytes, size_t alignment);

    struct Shared {
        const uint8_t* bytes;
        uint32_t length;
    };
    static constexpr uint32_t kRecentShared = 4;

    Block* m_Blocks = nullptr;  // the one pieces are cut from first
    Shared m_Shared[kRecentShared] = {};
};

// Fills an origin record (kind 0, 8-bit text).
void Corv_SetOrigin(ORV_BLOCK_ORIGIN* origin, const char* text);

// ---------------------------------------------------------------- content readers

class Corv_ContentReader : public Corv_BaseObject {
public:
    // Readers live in their file system's store (see Corv_ByteStore).
    static void* operator new(size_t bytes, Corv_ByteStore& store) noexcept { return store.Allocate(bytes); }
    static void operator delete(void*, Corv_ByteStore&) noexcept {}
    static void operator delete(void*) noexcept {}
    static void* operator new(size_t) = delete;

    virtual ORV_STATUS GetData(uint32_t block, uint8_t* buffer, ORV_BLOCK_ORIGIN* origin) { return 0; }
    // Low 32 bits of the size in bytes; the high part goes to *high.
    virtual uint32_t GetSize(uint32_t* high) {
        if (high) *high = 0;
        return 0;
    }
    virtual uint32_t GetSizeInLBs() { return 0; }
};

class Corv_ZeroFileReader : public Corv_ContentReader {
public:
    Corv_ZeroFileReader(uint32_t sizeLow, uint32_t sizeHigh);
    ORV_STATUS GetData(uint32_t block, uint8_t* buffer, ORV_BLOCK_ORIGIN* origin) override;
    uint32_t GetSize(uint32_t* high) override;
    uint32_t GetSizeInLBs() override { return m_SizeInLBs; }

private:
    uint32_t m_SizeHigh;
    uint32_t m_SizeLow;
    uint32_t m_SizeInLBs;
};

class Corv_FileReader : public Corv_ContentReader {
public:
    // The path is kept in the store, which outlives the reader.
    Corv_FileReader(const char* hostPath, Corv_ByteStore& store);
    ~Corv_FileReader() override;
    ORV_STATUS GetData(uint32_t block, uint8_t* buffer, ORV_BLOCK_ORIGIN* origin) override;
    uint32_t GetSize(uint32_t* high) override;
    uint32_t GetSizeInLBs() override { return m_SizeInLBs; }
    virtual ORV_STATUS Close();
    virtual ORV_STATUS Open();

    static constexpr uint32_t kMaxPath = 1023;
    // Blocks fetched by one read call while a file is read in order.
    static constexpr uint32_t kReadAheadBlocks = 32;

private:
    // What reading needs, held only while the file is open: an image is read one file after another,
    // and each of its thousands of readers is small.
    struct OpenFile {
        OsWrap_Handle file;
        uint32_t position;  // block the file pointer stands at
        uint32_t aheadFirst;
        uint32_t aheadCount;
        uint8_t ahead[kReadAheadBlocks * 2048];  // the read-ahead window, in blocks of 2048 bytes
    };

    ORV_STATUS Fill(uint32_t block);
    // The host path, put together in out (kMaxPath + 1 bytes).
    const char* Path(char* out) const;

    uint32_t m_SizeHigh = 0;
    uint32_t m_SizeLow = 0;
    uint32_t m_SizeInLBs = 0;
    // The host path in two parts kept in the store: the folder, up to and with its last '/', shared by
    // the files of one folder, and the name, shared with the node's Rock Ridge name where they agree.
    const char* m_Folder = "";
    const char* m_Name = "";
    OpenFile* m_Open = nullptr;
};

// ---------------------------------------------------------------- tree nodes

// Which record a node writes: its own entry in the parent's extent, or the '.' / '..' record of a
// directory extent.
enum class Corv_RecordKind { Entry, Dot, DotDot };

class Corv_BaseTreeNode : public Corv_BaseObject {
public:
    Corv_BaseTreeNode(Corv_BaseFileSystem* owner, uint32_t isDirectory, uint32_t isHidden,
                      Corv_ContentReader* reader, uint32_t location);
    ~Corv_BaseTreeNode() override;

    // Nodes live in their file system's store (see Corv_ByteStore).
    static void* operator new(size_t bytes, Corv_ByteStore& store) noexcept { return store.Allocate(bytes); }
    static void operator delete(void*, Corv_ByteStore&) noexcept {}
    static void operator delete(void*) noexcept {}
    static void* operator new(size_t) = delete;

    virtual ORV_STATUS SortChildren();
    virtual ORV_STATUS AddChildNode(Corv_BaseTreeNode* child);
    virtual ORV_STATUS RemoveChildNode(Corv_BaseTreeNode* child);
    virtual uint32_t GetLocation() { return 0; }
    virtual void SetLocation(uint32_t lba) {}
    virtual uint32_t GetSizeInLBs() { return 0; }
    virtual Corv_ContentReader* GetContentReader() { return m_Reader; }
    // 1 when this node sorts before the other.
    virtual int CompareNames(Corv_BaseTreeNode* other) { return 1; }
    virtual ORV_STATUS GetNodeName(char16_t* out, uint32_t capacity) { return ORV_ERROR_NOT_IMPLEMENTED; }
    virtual ORV_STATUS SetNodeName(const char16_t* name) { return ORV_ERROR_NOT_IMPLEMENTED; }

    bool IsDirectory() const { return m_IsDirectory == 1; }
    Corv_BaseFileSystem* Owner() const { return m_Owner; }

    // Stack-free pre-order walk of a subtree: the node after this one, or null past the subtree's end.
    Corv_BaseTreeNode* NextInPreOrder(const Corv_BaseTreeNode* subtreeRoot, bool descend) const;

    // Small fields first: they fill the room after the base's status.
    uint8_t m_IsDirectory;
    Corv_BaseTreeNode* m_NextSibling = nullptr;
    Corv_BaseTreeNode* m_FirstChild = nullptr;
    Corv_BaseTreeNode* m_Parent = nullptr;
    Corv_BaseFileSystem* m_Owner;
    Corv_ContentReader* m_Reader;
    // Order of addition among siblings: equal identifiers keep the order of the calls.
    uint32_t m_Serial = 0;
    // Handle issued to callers (0 until one is asked for); released with the node.
    ORV_HANDLE m_Handle = 0;
};

class Corv_CommonTreeNode : public Corv_BaseTreeNode {
public:
    Corv_CommonTreeNode(Corv_BaseFileSystem* owner, uint32_t isDirectory, uint32_t isHidden,
                        Corv_ContentReader* reader, const char* identifier, uint32_t location);

    uint32_t GetLocation() override { return m_Location; }
    void SetLocation(uint32_t lba) override { m_Location = lba; }
    uint32_t GetSizeInLBs() override { return m_SizeInLBs; }
    virtual void GetDirectoryRecord(uint8_t* out) {}
    virtual uint32_t GetDirectoryRecordLength() { return 0; }
    virtual ORV_STATUS FindDirectoryRecord(uint32_t* lba, uint32_t* offset);

    static constexpr uint32_t kMaxIdentifier = 255;

    // Gives the node a copy of the identifier, kept in its file system's store; false when memory ran out.
    bool SetIdentifier(const char* identifier, uint32_t length);

    uint32_t m_DataLength = 0;
    uint32_t m_SizeInLBs = 0;
    const char* m_Identifier = "";
    uint32_t m_Location;
    uint16_t m_DirectoryNumber = 0;
    uint8_t m_IdentifierLength = 0;
};

class Corv_ISO9660TreeNode : public Corv_CommonTreeNode {
public:
    Corv_ISO9660TreeNode(Corv_BaseFileSystem* owner, uint32_t isDirectory, uint32_t isHidden,
                         Corv_ContentReader* reader, const uint8_t* date, const char* identifier,
                         uint32_t location, uint32_t size);

    ORV_STATUS AddChildNode(Corv_BaseTreeNode* child) override;
    int CompareNames(Corv_BaseTreeNode* other) override;
    ORV_STATUS GetNodeName(char16_t* out, uint32_t capacity) override;
    ORV_STATUS SetNodeName(const char16_t* name) override;
    void GetDirectoryRecord(uint8_t* out) override;
    uint32_t GetDirectoryRecordLength() override;

    // The record of the given kind with the given identifier, written at out (at most 255 bytes);
    // answers its length. Dot and DotDot records carry this node's extent, date and flags.
    uint32_t WriteRecord(uint8_t* out, Corv_RecordKind kind, const uint8_t* id, uint8_t idLength);
    uint32_t RecordLength(Corv_RecordKind kind, uint8_t idLength);
    // System-use entries that follow the identifier in a record of the given kind.
    virtual uint32_t SystemUseLength(Corv_RecordKind kind) { return 0; }
    virtual uint32_t WriteSystemUse(uint8_t* out, Corv_RecordKind kind) { return 0; }
    // System-use entries that do not fit the record go to a continuation area (SUSP CE) that the
    // directories section places: its length (0: none), where it was placed, and its bytes.
    virtual uint32_t ContinuationLength() { return 0; }
    virtual void SetContinuation(uint32_t lba, uint32_t offset) {}
    virtual void WriteContinuation(uint8_t* out) {}

    static constexpr uint8_t kFileUnitSize = 0;
    static constexpr uint8_t kInterleaveGap = 0;
    static constexpr uint16_t kVolumeSequenceNumber = 1;

    uint8_t m_Date[7];
    uint8_t m_FileFlags;
};

class Corv_RockRidgeTreeNode : public Corv_ISO9660TreeNode {
public:
    Corv_RockRidgeTreeNode(Corv_BaseFileSystem* owner, uint32_t isDirectory, uint32_t isHidden,
                           Corv_ContentReader* reader, const uint8_t* date, const char* identifier,
                           const char* rockRidgeName, const uint8_t* pxEntry, const uint8_t* extraEntry);

    uint32_t SystemUseLength(Corv_RecordKind kind) override;
    uint32_t WriteSystemUse(uint8_t* out, Corv_RecordKind kind) override;
    uint32_t ContinuationLength() override;
    void SetContinuation(uint32_t lba, uint32_t offset) override {
        m_ContinuationLBA = lba;
        m_ContinuationOffset = offset;
    }
    void WriteContinuation(uint8_t* out) override;

    // A host name is at most 255 bytes; names and entries too long for the record continue in a
    // continuation area.
    static constexpr uint32_t kMaxName = 255;
    // Name bytes one NM entry carries.
    static constexpr uint32_t kNmChunk = 250;

    // The name and the entries are kept in the file system's store. The small fields come first: they
    // fill the room the base leaves.
    uint8_t m_RockRidgeNameLength = 0;  // at most kMaxName
    uint32_t m_ContinuationLBA = 0;
    uint32_t m_ContinuationOffset = 0;
    const char* m_RockRidgeName = nullptr;
    const uint8_t* m_PxEntry = nullptr;
    const uint8_t* m_ExtraEntry = nullptr;
    // Whether a continuation area is needed: when the record with the whole name and the extra entry
    // would pass 255 bytes (with the current identifier, which a rename may lengthen). The name's
    // start then stays in the record as far as it fits beside PX and the CE entry; its rest and the
    // extra entry go to the area.
    bool Spills();
    // Name bytes the record's own NM entry holds (all of them when nothing spills).
    uint32_t NameBytesInRecord();
    // The record's length up to its system-use area (identifier and padding byte included).
    uint32_t RecordHeaderLength() const;
};

static_assert(alignof(Corv_RockRidgeTreeNode) <= Corv_ByteStore::kAlignment &&
                  alignof(Corv_FileReader) <= Corv_ByteStore::kAlignment &&
                  alignof(Corv_ZeroFileReader) <= Corv_ByteStore::kAlignment,
              "the store places nodes and readers at this alignment");

// Comparison of ISO 9660 identifiers in directory order: the file name part, then the extension part
// (each filled up with blanks), then the version number in descending order. A directory's identifier
// is taken whole. Answers <0, 0 or >0.
int Corv_CompareIdentifiers(const char* a, uint32_t aLength, bool aDirectory, const char* b, uint32_t bLength,
                            bool bDirectory);

// ---------------------------------------------------------------- data sections

class Corv_BaseDataSection : public Corv_BaseObject {
public:
    explicit Corv_BaseDataSection(Corv_BaseFileSystem* owner);
    virtual ORV_STATUS Precalculate() { return 0; }
    virtual ORV_STATUS Prepare() { return 0; }
    virtual ORV_STATUS GetData(uint32_t lba, uint8_t* buffer, ORV_BLOCK_ORIGIN* origin) {
        return ORV_ERROR_NOT_IMPLEMENTED;
    }
    bool Covers(uint32_t lba) const { return lba >= m_FirstLBA && lba - m_FirstLBA < m_SizeInLBs; }

    uint32_t m_FirstLBA = 0;
    uint32_t m_SizeInLBs = 0;
    Corv_BaseFileSystem* m_Owner;
};

class Corv_ZeroDataSection : public Corv_BaseDataSection {
public:
    Corv_ZeroDataSection(Corv_BaseFileSystem* owner, uint32_t sizeInLBs);
    ORV_STATUS GetData(uint32_t lba, uint8_t* buffer, ORV_BLOCK_ORIGIN* origin) override;
};

struct ORV_BOOT_ENTRY {
    uint32_t Bootable;
    uint32_t NoEmulation;
    uint16_t SectorCount;
    uint8_t MediaType;
    uint16_t LoadSegment;
    Corv_CommonTreeNode* Node;
};

class Corv_DescriptorsDataSection : public Corv_BaseDataSection {
public:
    explicit Corv_DescriptorsDataSection(Corv_BaseFileSystem* owner);
    ORV_STATUS Precalculate() override;
    ORV_STATUS Prepare() override;
    ORV_STATUS GetData(uint32_t lba, uint8_t* buffer, ORV_BLOCK_ORIGIN* origin) override;
    ORV_STATUS AddBootEntry(uint32_t bootable, uint32_t noEmulation, uint8_t mediaType, uint16_t loadSegment,
                            uint16_t sectorCount, Corv_CommonTreeNode* node);
    ORV_STATUS PrepareElToritoBoot();
    uint32_t BootEntryCount() const { return m_BootEntryCount; }

    static constexpr uint32_t kMaxBootEntries = 16;

    uint8_t m_Primary[2048];
    uint8_t m_BootRecord[2048];
    uint8_t m_Terminator[2048];
    uint8_t m_Catalog[2048];
    uint32_t m_BootEntryCount = 0;
    ORV_BOOT_ENTRY m_BootEntries[kMaxBootEntries];
    bool m_Prepared = false;
};

class Corv_DirectoriesDataSection : public Corv_BaseDataSection {
public:
    Corv_DirectoriesDataSection(Corv_BaseFileSystem* owner, Corv_ISO9660TreeNode* root);
    ~Corv_DirectoriesDataSection() override;
    ORV_STATUS Precalculate() override;
    ORV_STATUS Prepare() override;
    ORV_STATUS GetData(uint32_t lba, uint8_t* buffer, ORV_BLOCK_ORIGIN* origin) override;
    ORV_STATUS FindDirectoryRecord(const char* identifier, uint32_t length, uint32_t* lba, uint32_t* offset);

    // LBA of the block that holds the system-use continuation area (Rock Ridge ER entry); 0 if none.
    uint32_t ContinuationLBA() const { return m_ContinuationLBA; }
    uint32_t DirectoryCount() const { return m_DirectoryCount; }

    Corv_ISO9660TreeNode* m_Root;
    uint32_t m_ContinuationLBA = 0;
    uint32_t m_DirectoryCount = 0;

private:
    // The blocks of one directory are laid out when asked for: its extent and the continuation areas
    // of its records that follow it. Only the directory read last is held, not the whole section.
    ORV_STATUS Lay(uint32_t index);
    void Forget();

    // The directories in extent order (set in Precalculate).
    Corv_ISO9660TreeNode** m_Directories = nullptr;
    bool m_Prepared = false;
    // The tree's serial at Prepare: a node added since then changes what the blocks would hold.
    uint32_t m_PreparedSerial = 0;
    uint8_t* m_Laid = nullptr;
    uint32_t m_LaidCapacity = 0;
    uint32_t m_LaidIndex = 0;
    bool m_HasLaid = false;
};

class Corv_PathTableDataSection : public Corv_BaseDataSection {
public:
    Corv_PathTableDataSection(Corv_BaseFileSystem* owner, Corv_ISO9660TreeNode* root);
    ~Corv_PathTableDataSection() override;
    ORV_STATUS Precalculate() override;
    ORV_STATUS Prepare() override;
    ORV_STATUS GetData(uint32_t lba, uint8_t* buffer, ORV_BLOCK_ORIGIN* origin) override;

    static constexpr uint32_t kMaxDirectories = 65535;

    Corv_ISO9660TreeNode* m_Root;
    uint8_t* m_LTable = nullptr;
    uint8_t* m_MTable = nullptr;
    uint32_t m_TableSize = 0;
    uint32_t m_LBsPerTable = 0;
    // Directories in path-table order (breadth first, each directory's children in directory order).
    Corv_ISO9660TreeNode** m_Order = nullptr;
    uint32_t m_OrderCount = 0;
};

class Corv_FilesDataSection : public Corv_BaseDataSection {
public:
    Corv_FilesDataSection(Corv_BaseFileSystem* owner, Corv_ISO9660TreeNode* root);
    ~Corv_FilesDataSection() override;
    ORV_STATUS Precalculate() override;
    ORV_STATUS GetData(uint32_t lba, uint8_t* buffer, ORV_BLOCK_ORIGIN* origin) override;

    Corv_ISO9660TreeNode* m_Root;
    // Files with an extent in this image, in extent order.
    Corv_CommonTreeNode** m_Files = nullptr;
    uint32_t m_FileCount = 0;
    uint32_t m_NextFreeLBA = 0;
    uint32_t m_LastServed = 0;  // index into m_Files
};

// ---------------------------------------------------------------- file systems

using Corv_WarningCallback = void (*)(ORV_STATUS code, const char* text);

struct Corv_ISO9660Labels {
    char VolumeIdentifier[32 + 1];
    char ApplicationIdentifier[128 + 1];
    char SystemIdentifier[32 + 1];
    char VolumeSetIdentifier[128 + 1];
    char PublisherIdentifier[128 + 1];
    char DataPreparerIdentifier[128 + 1];
    char CopyrightFileIdentifier[37 + 1];
    char AbstractFileIdentifier[37 + 1];
    char BibliographicFileIdentifier[37 + 1];
    uint8_t CreationDate[17];
    uint8_t ModificationDate[17];
};

class Corv_BaseFileSystem : public Corv_BaseObject {
public:
    explicit Corv_BaseFileSystem(Corv_WarningCallback callback);
    ~Corv_BaseFileSystem() override;

    virtual ORV_STATUS CreateSections() { return 0; }
    virtual uint32_t GetImageSizeInLBs();
    virtual ORV_STATUS Precalculate();
    virtual ORV_STATUS Prepare();
    virtual Corv_ISO9660Labels* GetLabels() { return nullptr; }
    virtual Corv_ISO9660FileSystem* GetISO9660() { return nullptr; }
    virtual void PutVolumeIdentifier(const char* text) {}
    virtual uint32_t GetStartLBA() { return m_StartLBA; }
    virtual void SetStartLBA(uint32_t lba) { m_StartLBA = lba; }
    virtual ORV_STATUS MakeISO9660Name(const char16_t* hostName, uint32_t isDirectory, char16_t* out,
                                       uint32_t capacity) {
        return ORV_ERROR_NOT_IMPLEMENTED;
    }
    virtual ORV_STATUS FindDirectoryRecord(const char* identifier, uint32_t length, uint32_t* lba,
                                           uint32_t* offset) {
        return ORV_ERROR_NOT_IMPLEMENTED;
    }

    ORV_STATUS GetData(uint32_t lba, uint8_t* buffer, ORV_BLOCK_ORIGIN* origin);
    ORV_STATUS AppendSection(Corv_BaseDataSection* section);
    void Warn(ORV_STATUS code, const char* text);
    uint32_t NextSerial() { return ++m_Serial; }

    static constexpr uint32_t kMaxSections = 16;

    // Declared first: the nodes' bytes outlive the root, which the destructor deletes.
    Corv_ByteStore m_Bytes;
    Corv_BaseTreeNode* m_Root = nullptr;
    Corv_BaseDataSection* m_Sections[kMaxSections] = {};
    uint32_t m_SectionCount = 0;
    Corv_WarningCallback m_Warning;
    uint32_t m_StartLBA = 0;
    uint32_t m_Serial = 0;
    ORV_HANDLE m_Handle = 0;
};

class Corv_ISO9660FileSystem : public Corv_BaseFileSystem {
public:
    Corv_ISO9660FileSystem(uint32_t relaxedNames, const uint8_t* rootDate, uint32_t createRoot,
                           Corv_WarningCallback callback);

    virtual Corv_ISO9660TreeNode* GetRootNode();
    virtual ORV_STATUS AddBootImageFile(uint32_t bootable, uint32_t noEmulation, uint8_t mediaType,
                                        uint16_t loadSegment, uint16_t sectorCount, Corv_CommonTreeNode* node);

    ORV_STATUS CreateSections() override;
    ORV_STATUS Precalculate() override;
    Corv_ISO9660Labels* GetLabels() override { return &m_Labels; }
    Corv_ISO9660FileSystem* GetISO9660() override { return this; }
    void PutVolumeIdentifier(const char* text) override;
    ORV_STATUS MakeISO9660Name(const char16_t* hostName, uint32_t isDirectory, char16_t* out,
                               uint32_t capacity) override;
    ORV_STATUS FindDirectoryRecord(const char* identifier, uint32_t length, uint32_t* lba,
                                   uint32_t* offset) override;

    void PutApplicationIdentifier(const char* text);
    void PutISO9660Labels(const char* system, const char* volumeSet, const char* publisher, const char* preparer,
                          const char* copyright, const char* abstractFile, const char* bibliographic);
    void CopyIdentifier(char* destination, const char* text, uint32_t limit);

    // The identifier maker: a host name (8-bit) to an ISO 9660 identifier under the standard or the
    // relaxed rule; a file gets ";1". out holds at least 64 bytes. Answers the identifier's length.
    uint32_t TruncateName(char* out, uint32_t isDirectory, const char* hostName);

    ORV_STATUS CreateISO9660TreeNode(uint32_t isDirectory, uint32_t isHidden, Corv_ContentReader* reader,
                                     const uint8_t* date, const char* identifier, Corv_ISO9660TreeNode** out,
                                     uint32_t location, uint32_t size);

    // Takes a root node just made by a constructor; false when it is missing or failed, m_InitStatus
    // then saying why.
    bool AdoptRoot(Corv_ISO9660TreeNode* root);

    uint32_t m_RelaxedNames;
    uint8_t m_RootDate[7];
    Corv_ISO9660Labels m_Labels;
    uint16_t m_VolumeSetSize = 1;
    uint16_t m_VolumeSequenceNumber = 1;
    uint16_t m_LogicalBlockSize = 2048;
    uint32_t m_VolumeSpaceSize = 0;
    uint32_t m_PathTableSize = 0;
    uint32_t m_LPathTableLBA = 0;
    uint32_t m_MPathTableLBA = 0;
    bool m_Built = false;
    Corv_PathTableDataSection* m_PathTables = nullptr;
    Corv_DescriptorsDataSection* m_Descriptors = nullptr;
    Corv_DirectoriesDataSection* m_Directories = nullptr;
};

class Corv_RockRidgeFileSystem : public Corv_ISO9660FileSystem {
public:
    Corv_RockRidgeFileSystem(uint32_t relaxedNames, const uint8_t* rootDate, uint32_t createRoot,
                             Corv_WarningCallback callback);

    ORV_STATUS CreateRockRidgeTreeNode(uint32_t isDirectory, uint32_t isHidden, Corv_ContentReader* reader,
                                       const uint8_t* date, const char* identifier, const char* rockRidgeName,
                                       const uint8_t* pxEntry, const uint8_t* extraEntry,
                                       Corv_RockRidgeTreeNode** out);
};

// Rock Ridge entry helpers shared by the nodes and the directories section.
namespace orvimg {
// Length of a caller's SUSP entry (its byte 2), or 0 when the entry is malformed.
uint32_t SuspEntryLength(const uint8_t* entry);
// The default PX entry for a file or a directory (36 bytes).
void MakeDefaultPx(uint8_t* out, bool directory);
// The ER entry that announces Rock Ridge, written into the continuation area; answers its length.
uint32_t WriteRockRidgeER(uint8_t* out);
uint32_t RockRidgeERLength();
}  // namespace orvimg
