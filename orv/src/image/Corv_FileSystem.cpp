// The image file system: its tree, labels and sections, the two build passes, and the identifier maker.
#include <cstring>
#include <string>
#include <unordered_set>

#include "ImageBuilder.h"
#include "ImageHandles.h"
#include "IsoBytes.h"

using namespace orvimg;

// ---------------------------------------------------------------- Corv_ByteStore

Corv_ByteStore::~Corv_ByteStore() {
    // The successor is read before the block is freed, since the link lies inside the block.
    // Objects placed in the blocks get no destructor call here, so whatever they own must be
    // released earlier.
    while (m_Blocks != nullptr) {
        Block* next = m_Blocks->next;
        OsWrap_FreeMemory(m_Blocks);
        m_Blocks = next;
    }
}

// A bump allocator: a piece is carved from the head block by moving its used mark, and single
// pieces are not given back. The mask in start works for alignments that are powers of two: with
// used 13 and alignment 8 it gives (13 + 7) & ~7 = 16. Answers null when a block cannot be had.
uint8_t* Corv_ByteStore::Cut(size_t bytes, size_t alignment) {
    Block* block = m_Blocks;
    auto start = [&](Block* b) { return (b->used + alignment - 1) & ~(alignment - 1); };
    if (block == nullptr || start(block) + bytes > block->size) {
        // A request over a quarter of kBlockBytes gets a block of exactly its own size, so a large
        // piece does not push a half-empty current block out of use.
        const bool own = bytes > kBlockBytes / 4;
        const size_t size = own ? bytes : kBlockBytes;
        if (size > UINT32_MAX - sizeof(Block)) return nullptr;
        // Blocks come from the allocator aligned for any object; so does the room after the header.
        block = static_cast<Block*>(OsWrap_AllocateMemory(sizeof(Block) + size));
        if (block == nullptr) return nullptr;
        block->used = 0;
        block->size = static_cast<uint32_t>(size);
        if (own && m_Blocks != nullptr) {
            // Behind the current block, whose free room stays in use.
            block->next = m_Blocks->next;
            m_Blocks->next = block;
        } else {
            block->next = m_Blocks;
            m_Blocks = block;
        }
    }
    const size_t at = start(block);
    block->used = static_cast<uint32_t>(at + bytes);
    return reinterpret_cast<uint8_t*>(block + 1) + at;
}

// Copies the bytes and adds a terminating zero that length does not count, so text can be read as
// a C string. Length 0 gives an empty string without reading the source, which may then be null.
uint8_t* Corv_ByteStore::Keep(const void* bytes, uint32_t length) {
    uint8_t* out = Cut(static_cast<size_t>(length) + 1, 1);
    if (out == nullptr) return nullptr;
    if (length != 0) std::memcpy(out, bytes, length);
    out[length] = 0;
    return out;
}

// Answers an earlier copy when one of the last kRecentShared distinct contents matches. Callers
// may thus hold the same pointer, hence the const result: a write through one would change the
// others. Equal bytes may still be stored twice once the first copy has dropped off the list.
const uint8_t* Corv_ByteStore::KeepShared(const void* bytes, uint32_t length) {
    // The most recently used first: a hit moves to the front, a new copy comes in there.
    uint32_t i = 0;
    while (i < kRecentShared && !(m_Shared[i].bytes != nullptr && m_Shared[i].length == length &&
                                  std::memcmp(m_Shared[i].bytes, bytes, length) == 0))
        ++i;
    // On a miss the copy is made before the list is touched, so running out of memory leaves the
    // list as it was.
    Shared found = i < kRecentShared ? m_Shared[i] : Shared{Keep(bytes, length), length};
    if (found.bytes == nullptr) return nullptr;
    // Shifts the entries ahead of the hit back by one: a hit at index 2 turns A B C D into C A B
    // D. On a miss all of them shift and the last drops out, though its bytes stay in the store
    // for those who hold them.
    for (uint32_t j = i < kRecentShared ? i : kRecentShared - 1; j > 0; --j) m_Shared[j] = m_Shared[j - 1];
    m_Shared[0] = found;
    return found.bytes;
}

void* Corv_ByteStore::Allocate(size_t bytes) { return Cut(bytes, kAlignment); }

// ---------------------------------------------------------------- Corv_BaseFileSystem

Corv_BaseFileSystem::Corv_BaseFileSystem(Corv_WarningCallback callback) : m_Warning(callback) {}

// The tree is deleted in the body, while m_Bytes still exists: members are destroyed after it, and
// the nodes and their identifiers lie in that store. Sections go first, because some were given
// the root pointer.
Corv_BaseFileSystem::~Corv_BaseFileSystem() {
    for (uint32_t i = 0; i < kMaxSections; ++i) {
        delete m_Sections[i];
        m_Sections[i] = nullptr;
    }
    delete m_Root;
    m_Root = nullptr;
    if (m_Handle != 0) kit::TokenTable::Instance().Release(m_Handle, kOrvFileSystemKind);
}

void Corv_BaseFileSystem::Warn(ORV_STATUS code, const char* text) {
    if (m_Warning != nullptr) m_Warning(code, text);
}

// Takes ownership of the section, also on failure: it is deleted when the array is full and
// otherwise stays for the destructor, even if its own setup failed. A null pointer is read as a
// failed new, which lets callers pass the new expression directly.
ORV_STATUS Corv_BaseFileSystem::AppendSection(Corv_BaseDataSection* section) {
    if (section == nullptr) return ORV_ERROR_NOT_ENOUGH_MEMORY;
    if (m_SectionCount >= kMaxSections) {
        delete section;
        return ORV_ERROR_INVALID_PARAMETER;
    }
    m_Sections[m_SectionCount++] = section;
    return section->GetInitStatus();
}

// The span from m_StartLBA to the end of the last section, which works because Precalculate() lays
// sections end to end in array order. With a start of 1000 and a last section of 200 blocks at
// 1500 it answers 700. Zero without sections.
uint32_t Corv_BaseFileSystem::GetImageSizeInLBs() {
    if (m_SectionCount == 0 || m_Sections[m_SectionCount - 1] == nullptr) return 0;
    Corv_BaseDataSection* last = m_Sections[m_SectionCount - 1];
    uint32_t end = last->m_FirstLBA + last->m_SizeInLBs;
    return end > m_StartLBA ? end - m_StartLBA : 0;
}

// Lays the sections out one after another. Each gets its first block before its own Precalculate()
// runs, so that it can derive addresses from it, and its size is read afterwards, when it has been
// worked out.
ORV_STATUS Corv_BaseFileSystem::Precalculate() {
    if (m_SectionCount == 0) return 0;
    // 64 bits wide, so that passing the 32-bit limit shows up instead of wrapping: 0xFFFFFFF0 plus
    // 0x20 blocks gives 0x100000010, which the check below refuses.
    uint64_t running = m_StartLBA;
    for (uint32_t i = 0; i < m_SectionCount; ++i) {
        Corv_BaseDataSection* s = m_Sections[i];
        if (s == nullptr) {
            ORV_LOG("Corv_BaseFileSystem::Precalculate(): EXITing with failure, Sections[ %ld ] failed, "
                    "status %ld ( 0x%X )\n",
                    static_cast<long>(i), 8L, 8u);
            return ORV_ERROR_NOT_ENOUGH_MEMORY;
        }
        s->m_FirstLBA = static_cast<uint32_t>(running);
        ORV_STATUS status = s->Precalculate();
        if (status != 0) {
            ORV_LOG("Corv_BaseFileSystem::Precalculate(): EXITing with failure, Precalculate() for section %ld "
                    "failed, status %ld ( 0x%X )\n",
                    static_cast<long>(i), static_cast<long>(status), status);
            return status;
        }
        running += s->m_SizeInLBs;
        if (running > 0xFFFFFFFFull) {
            // Block addresses are 32-bit: such an image cannot be expressed.
            ORV_LOG("Corv_BaseFileSystem::Precalculate(): EXITing with failure, image exceeds 2^32 blocks, "
                    "status %ld ( 0x%X )\n",
                    1382L, 1382u);
            return ORV_ERROR_INVALID_DATA_SIZE;
        }
    }
    return 0;
}

ORV_STATUS Corv_BaseFileSystem::Prepare() {
    for (uint32_t i = 0; i < m_SectionCount; ++i) {
        Corv_BaseDataSection* s = m_Sections[i];
        if (s == nullptr) return ORV_ERROR_NOT_ENOUGH_MEMORY;
        ORV_STATUS status = s->Prepare();
        if (status != 0) {
            ORV_LOG("Corv_BaseFileSystem::Prepare(): EXITing with failure, Prepare() for section %ld failed, "
                    "status %ld ( 0x%X )\n",
                    static_cast<long>(i), static_cast<long>(status), status);
            return status;
        }
    }
    return 0;
}

// Finds the section by linear search. lba counts on the same scale as m_FirstLBA, so it includes
// m_StartLBA and is passed on unchanged.
ORV_STATUS Corv_BaseFileSystem::GetData(uint32_t lba, uint8_t* buffer, ORV_BLOCK_ORIGIN* origin) {
    if (m_InitStatus != 0) return m_InitStatus;
    if (buffer == nullptr) return ORV_ERROR_INSUFFICIENT_BUFFER;
    for (uint32_t i = 0; i < m_SectionCount; ++i) {
        Corv_BaseDataSection* s = m_Sections[i];
        if (s == nullptr || !s->Covers(lba)) continue;
        ORV_STATUS status = s->GetData(lba, buffer, origin);
        if (status != 0)
            ORV_LOG("Corv_BaseFileSystem::GetData(): EXITing with failure, section %ld failed for LBA %lu, "
                    "status %ld ( 0x%X )\n",
                    static_cast<long>(i), static_cast<unsigned long>(lba), static_cast<long>(status), status);
        return status;
    }
    return ORV_ERROR_INVALID_PARAMETER;
}

// ---------------------------------------------------------------- Corv_ISO9660FileSystem

namespace {
void SetDefaultDate(uint8_t* date17) { Vexl::iso9660::StoreVolumeDate(date17, "2003020104050000", 12); }
}  // namespace

Corv_ISO9660FileSystem::Corv_ISO9660FileSystem(uint32_t relaxedNames, const uint8_t* rootDate, uint32_t createRoot,
                                               Corv_WarningCallback callback)
    : Corv_BaseFileSystem(callback), m_RelaxedNames(relaxedNames != 0 ? 1 : 0) {
    std::memset(&m_Labels, 0, sizeof m_Labels);
    SetDefaultDate(m_Labels.CreationDate);
    SetDefaultDate(m_Labels.ModificationDate);
    std::memcpy(m_Labels.VolumeIdentifier, "NEW", 4);
    std::memcpy(m_Labels.ApplicationIdentifier, "ORV SDK", 8);
    std::memset(m_RootDate, 0, sizeof m_RootDate);
    if (rootDate == nullptr) {
        m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
        return;
    }
    std::memcpy(m_RootDate, rootDate, sizeof m_RootDate);
    // A derived class passes 0 to make a root of its own node type and then the sections, which
    // are given the root pointer. Until then the object has no root and no sections, though
    // m_InitStatus is 0.
    if (createRoot != 1) return;
    static const char kRootId[2] = {0x01, 0};
    if (!AdoptRoot(new (m_Bytes) Corv_ISO9660TreeNode(this, 1, 0, nullptr, m_RootDate, kRootId, 0, 0))) return;
    ORV_STATUS status = CreateSections();
    if (status != 0) m_InitStatus = status;
}

// The root is stored in m_Root before its status is looked at, so that a root that failed to set
// up is still deleted by the destructor. Its status becomes that of the file system.
bool Corv_ISO9660FileSystem::AdoptRoot(Corv_ISO9660TreeNode* root) {
    if (root == nullptr) {
        m_InitStatus = ORV_ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    m_Root = root;
    if (root->GetInitStatus() != 0) {
        m_InitStatus = root->GetInitStatus();
        return false;
    }
    return true;
}

Corv_ISO9660TreeNode* Corv_ISO9660FileSystem::GetRootNode() {
    if (m_InitStatus != 0) {
        ORV_LOG("Corv_ISO9660FileSystem::GetRootNode(): EXITing with failure, was not initialized properly, "
                "status %ld ( 0x%X )\n",
                static_cast<long>(m_InitStatus), m_InitStatus);
        return nullptr;
    }
    return static_cast<Corv_ISO9660TreeNode*>(m_Root);
}

// The order of these calls is the order in the image, since Precalculate() places sections in
// array order. ISO 9660 leaves the first 16 blocks to the system and starts the volume descriptors
// after them. After the first failure the remaining steps are skipped.
ORV_STATUS Corv_ISO9660FileSystem::CreateSections() {
    auto* root = static_cast<Corv_ISO9660TreeNode*>(m_Root);
    ORV_STATUS status = AppendSection(new Corv_ZeroDataSection(this, 16));
    if (status == 0) {
        m_Descriptors = new Corv_DescriptorsDataSection(this);
        status = AppendSection(m_Descriptors);
    }
    if (status == 0) {
        m_Directories = new Corv_DirectoriesDataSection(this, root);
        status = AppendSection(m_Directories);
    }
    if (status == 0) {
        m_PathTables = new Corv_PathTableDataSection(this, root);
        status = AppendSection(m_PathTables);
    }
    if (status == 0) status = AppendSection(new Corv_FilesDataSection(this, root));
    if (status != 0)
        ORV_LOG("Corv_ISO9660FileSystem::CreateSections(): EXITing with failure, section %ld was not initialized "
                "properly, status %ld ( 0x%X )\n",
                static_cast<long>(m_SectionCount), static_cast<long>(status), status);
    return status;
}

namespace {

// The names readers of plain ISO 9660 names may make of an identifier, which no two records of a
// directory may share: without version and case (also a trailing '.', that a file without extension
// carries), and as Linux shows them (a final ";1" dropped, any other ';' read as '.').
using PlainNames = std::unordered_set<std::string>;

// keys[0] is the name without version, keys[1] the form Linux shows. README.;1 gives readme for
// both; FOO.TXT;2 gives foo.txt and foo.txt.2.
void PlainKeys(const char* id, uint32_t length, std::string keys[2]) {
    std::string lower(id, length);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string& plain = keys[0];
    plain = lower.substr(0, lower.find(';'));
    if (plain.size() > 1 && plain.back() == '.') plain.pop_back();
    std::string& kernel = keys[1];
    kernel = lower;
    if (kernel.size() > 2 && kernel.compare(kernel.size() - 2, 2, ";1") == 0) {
        kernel.resize(kernel.size() - 2);
        if (kernel.size() > 1 && kernel.back() == '.') kernel.pop_back();
    }
    for (char& c : kernel)
        if (c == ';') c = '.';
}

// Both keys are looked up in one set that holds both kinds, so different forms of two identifiers
// can collide: A.2;1 is read as a.2, and A;2 shown by Linux is a.2 as well.
bool Clashes(const PlainNames& taken, const char* id, uint32_t length) {
    std::string keys[2];
    PlainKeys(id, length, keys);
    return taken.count(keys[0]) != 0 || taken.count(keys[1]) != 0;
}

void Take(PlainNames& taken, const char* id, uint32_t length) {
    std::string keys[2];
    PlainKeys(id, length, keys);
    taken.insert(std::move(keys[0]));
    taken.insert(std::move(keys[1]));
}

// Compares exact bytes with all children, including later ones that are not in the set of taken
// names yet. Without it a node renamed to A_1 could take the identifier of an A_1 further down the
// list.
bool TakenAmongSiblings(Corv_BaseTreeNode* dir, const char* id, uint32_t length) {
    for (Corv_BaseTreeNode* c = dir->m_FirstChild; c != nullptr; c = c->m_NextSibling) {
        auto* cc = static_cast<Corv_CommonTreeNode*>(c);
        if (cc->m_IdentifierLength == length && std::memcmp(cc->m_Identifier, id, length) == 0) return true;
    }
    return false;
}

// Gives a node whose plain name repeats an earlier sibling's a free one: a numeric tail on the file
// name part (extension and version kept). Readers refuse, or show twice, a directory with two equal
// names. False when memory ran out.
bool RenameDuplicate(Corv_BaseTreeNode* dir, Corv_CommonTreeNode* node, const PlainNames& taken) {
    const char* id = node->m_Identifier;
    uint32_t length = node->m_IdentifierLength;
    uint32_t nameEnd = length;
    if (!node->IsDirectory()) {
        for (uint32_t i = 0; i < length; ++i)
            if (id[i] == '.' || id[i] == ';') {
                nameEnd = i;
                break;
            }
    }
    char tail[Corv_CommonTreeNode::kMaxIdentifier + 1];
    uint32_t tailLength = length - nameEnd;
    std::memcpy(tail, id + nameEnd, tailLength);
    char made[Corv_CommonTreeNode::kMaxIdentifier + 1];
    for (uint32_t n = 1; n < 1000000; ++n) {
        char suffix[16];
        int suffixLength = std::snprintf(suffix, sizeof suffix, "_%u", n);
        // Grow short identifiers; cut the name of long ones so the record keeps its size.
        uint32_t keep = nameEnd;
        // README.TXT;1 has 12 bytes and grows to README_1.TXT;1. With 25 name bytes and a 6-byte
        // tail, 31 + 2 exceeds 31, so keep is 23 and the total stays 31. A name no longer than the
        // suffix is replaced by it.
        if (length + suffixLength > 31) keep = nameEnd > static_cast<uint32_t>(suffixLength) ? nameEnd - suffixLength : 0;
        uint32_t total = keep + suffixLength + tailLength;
        if (total > 222) continue;
        std::memcpy(made, id, keep);
        std::memcpy(made + keep, suffix, suffixLength);
        std::memcpy(made + keep + suffixLength, tail, tailLength);
        if (Clashes(taken, made, total) || TakenAmongSiblings(dir, made, total)) continue;
        if (!node->SetIdentifier(made, total)) return false;
        ORV_LOG("MakeISO9660NameUnique(): WARNING! repeated identifier renamed <%s>\n", node->m_Identifier);
        return true;
    }
    return true;
}

// Children are sorted: the first of a plain name keeps its identifier; later ones are renamed.
// Tells whether anything was renamed.
ORV_STATUS MakeISO9660NameUnique(Corv_BaseTreeNode* dir, bool* renamed) {
    *renamed = false;
    PlainNames taken;
    for (Corv_BaseTreeNode* c = dir->m_FirstChild; c != nullptr; c = c->m_NextSibling) {
        auto* node = static_cast<Corv_CommonTreeNode*>(c);
        if (Clashes(taken, node->m_Identifier, node->m_IdentifierLength)) {
            if (!RenameDuplicate(dir, node, taken)) return ORV_ERROR_NOT_ENOUGH_MEMORY;
            *renamed = true;
        }
        // Entered after a possible rename, so the set holds the identifier the node has now and
        // not the one given up.
        Take(taken, node->m_Identifier, node->m_IdentifierLength);
    }
    return 0;
}

}  // namespace

// Puts the names in their final form before the base pass, because record lengths, and with them
// directory sizes and addresses, depend on identifiers. m_Built is cleared first and set at the
// very end, so a failure on the way leaves it false.
ORV_STATUS Corv_ISO9660FileSystem::Precalculate() {
    m_Built = false;
    if (m_Root == nullptr) return ORV_ERROR_INVALID_STATE;
    // Every directory lists its records in identifier order; the extents, path tables and file
    // extents all follow that order.
    for (Corv_BaseTreeNode* n = m_Root; n != nullptr; n = n->NextInPreOrder(m_Root, true)) {
        if (!n->IsDirectory()) continue;
        bool renamed = false;
        // Sorting here does not upset the walk: NextInPreOrder() reads the links afresh and
        // continues with the new first child.
        ORV_STATUS status = n->SortChildren();
        if (status == 0) status = MakeISO9660NameUnique(n, &renamed);
        // A new identifier may belong elsewhere: with A, A and AB the second A becomes A_1, and as
        // '_' (0x5F) is above 'B' (0x42) it must move behind AB.
        if (status == 0 && renamed) status = n->SortChildren();
        if (status != 0) return status;
    }
    ORV_STATUS status = Corv_BaseFileSystem::Precalculate();
    if (status != 0) return status;
    if (m_PathTables == nullptr || m_SectionCount == 0) return ORV_ERROR_INVALID_STATE;
    m_PathTableSize = m_PathTables->m_TableSize;
    m_LPathTableLBA = m_PathTables->m_FirstLBA;
    m_MPathTableLBA = m_PathTables->m_FirstLBA + m_PathTables->m_LBsPerTable;
    Corv_BaseDataSection* last = m_Sections[m_SectionCount - 1];
    // The absolute end address, with m_StartLBA not subtracted, unlike GetImageSizeInLBs(): a last
    // section of 200 blocks at 1500 gives 1700 whatever the start.
    m_VolumeSpaceSize = last->m_FirstLBA + last->m_SizeInLBs;
    m_Built = true;
    return 0;
}

// limit does not count the terminator, so destination needs limit + 1 bytes. Text that is too long
// is cut and reported through Warn(), not refused; the warning carries the full text.
void Corv_ISO9660FileSystem::CopyIdentifier(char* destination, const char* text, uint32_t limit) {
    if (destination == nullptr || text == nullptr) {
        ORV_LOG("Corv_ISO9660FileSystem::CopyIdentifier(): invalid parameter ( %p, %p )\n",
                static_cast<void*>(destination), static_cast<const void*>(text));
        return;
    }
    size_t n = std::strlen(text);
    if (n > limit) {
        Warn(ORV_ERROR_FILENAME_EXCED_RANGE, text);
        ORV_LOG("Identifier %p ( <%s> ) too long (%ld should be %ld).\n", static_cast<const void*>(text), text,
                static_cast<long>(n), static_cast<long>(limit));
        n = limit;
    }
    std::memcpy(destination, text, n);
    destination[n] = '\0';
}

void Corv_ISO9660FileSystem::PutVolumeIdentifier(const char* text) { CopyIdentifier(m_Labels.VolumeIdentifier, text, 32); }

void Corv_ISO9660FileSystem::PutApplicationIdentifier(const char* text) {
    CopyIdentifier(m_Labels.ApplicationIdentifier, text, 128);
}

// A null argument leaves that label as it is. The limits are the field widths of the ISO 9660
// primary volume descriptor.
void Corv_ISO9660FileSystem::PutISO9660Labels(const char* system, const char* volumeSet, const char* publisher,
                                              const char* preparer, const char* copyright, const char* abstractFile,
                                              const char* bibliographic) {
    if (system) CopyIdentifier(m_Labels.SystemIdentifier, system, 32);
    if (volumeSet) CopyIdentifier(m_Labels.VolumeSetIdentifier, volumeSet, 128);
    if (publisher) CopyIdentifier(m_Labels.PublisherIdentifier, publisher, 128);
    if (preparer) CopyIdentifier(m_Labels.DataPreparerIdentifier, preparer, 128);
    if (copyright) CopyIdentifier(m_Labels.CopyrightFileIdentifier, copyright, 37);
    if (abstractFile) CopyIdentifier(m_Labels.AbstractFileIdentifier, abstractFile, 37);
    if (bibliographic) CopyIdentifier(m_Labels.BibliographicFileIdentifier, bibliographic, 37);
}

ORV_STATUS Corv_ISO9660FileSystem::AddBootImageFile(uint32_t bootable, uint32_t noEmulation, uint8_t mediaType,
                                                    uint16_t loadSegment, uint16_t sectorCount,
                                                    Corv_CommonTreeNode* node) {
    if (m_Descriptors == nullptr) return ORV_ERROR_INVALID_STATE;
    return m_Descriptors->AddBootEntry(bootable, noEmulation, mediaType, loadSegment, sectorCount, node);
}

ORV_STATUS Corv_ISO9660FileSystem::FindDirectoryRecord(const char* identifier, uint32_t length, uint32_t* lba,
                                                       uint32_t* offset) {
    if (m_Directories == nullptr) return ORV_ERROR_INVALID_STATE;
    return m_Directories->FindDirectoryRecord(identifier, length, lba, offset);
}

ORV_STATUS Corv_ISO9660FileSystem::CreateISO9660TreeNode(uint32_t isDirectory, uint32_t isHidden,
                                                         Corv_ContentReader* reader, const uint8_t* date,
                                                         const char* identifier, Corv_ISO9660TreeNode** out,
                                                         uint32_t location, uint32_t size) {
    // On this and the next exit the reader still belongs to the caller; CreateRockRidgeTreeNode()
    // deletes it in the same cases.
    if (out == nullptr) return ORV_ERROR_INSUFFICIENT_BUFFER;
    *out = nullptr;
    if (m_InitStatus != 0) return m_InitStatus;
    // The node owns the reader from here on, also when it cannot be made.
    auto* node = new (m_Bytes) Corv_ISO9660TreeNode(this, isDirectory, isHidden, reader, date, identifier, location, size);
    // No constructor ran, so no node holds the reader and it is deleted here. In the failure below
    // the node's destructor does so.
    if (node == nullptr) {
        delete reader;
        return ORV_ERROR_NOT_ENOUGH_MEMORY;
    }
    ORV_STATUS status = node->GetInitStatus();
    if (status != 0) {
        delete node;
        return status;
    }
    *out = node;
    return 0;
}

// ---------------------------------------------------------------- identifier maker

namespace {

// A dot passes unchanged, so callers must treat dots themselves where just one or none may remain.
// A ';' becomes '_', which keeps it free for the version.
char MapIdentifierChar(char c) {
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.') return c;
    return '_';
}

}  // namespace

// Reduces a host name to an identifier and answers its length. The longest result is a relaxed
// directory name of 33 characters, so out needs at least 34 bytes. The first dot divides base and
// extension: a.tar.gz has the base a.
uint32_t Corv_ISO9660FileSystem::TruncateName(char* out, uint32_t isDirectory, const char* hostName) {
    const char* name = (hostName == nullptr || hostName[0] == '\0') ? "______" : hostName;
    size_t length = std::strlen(name);
    const char* dot = std::strchr(name, '.');
    size_t baseLength = dot != nullptr ? static_cast<size_t>(dot - name) : length;
    uint32_t n = 0;
    if (isDirectory == 1) {
        if (m_RelaxedNames) {
            // Dots are dropped, and the first one met raises the limit from 30 to 33, so my.dir
            // becomes MYDIR. When 30 characters come before the dot the loop ends there and the
            // limit is not raised.
            uint32_t limit = 30;
            for (size_t i = 0; i < length && n < limit; ++i) {
                if (name[i] == '.') {
                    limit = 33;
                    continue;
                }
                out[n++] = name[i];
            }
        } else {
            // Up to 8 characters in all, with the part after the dot filling what the base leaves:
            // abc.defghij becomes ABCDEFGH.
            for (size_t i = 0; i < baseLength && n < 8; ++i) out[n++] = name[i];
            if (dot != nullptr)
                for (const char* p = dot + 1; *p != '\0' && n < 8; ++p) out[n++] = *p;
        }
        // A directory identifier has no separator: further dots become '_'.
        for (uint32_t i = 0; i < n; ++i) out[i] = out[i] == '.' ? '_' : MapIdentifierChar(out[i]);
        if (n == 0) out[n++] = '_';
        out[n] = '\0';
        return n;
    }
    // A file identifier always carries the separator '.', even without an extension.
    size_t extLength = dot != nullptr ? length - baseLength - 1 : 0;
    size_t keepBase, keepExt;
    if (m_RelaxedNames) {
        // Base, dot and extension share 28 characters. photo.jpeg has e = 5, capped at 4, so the
        // base may use 24 and the extension 3; without a dot e is 1 and the base may use 27.
        size_t e = dot != nullptr ? length - baseLength : 1;  // from the '.' on
        if (e > 4) e = 4;
        keepBase = 28 - e;
        keepExt = e - 1;
    } else {
        keepBase = 8;
        keepExt = 3;
    }
    for (size_t i = 0; i < baseLength && n < keepBase; ++i) out[n++] = MapIdentifierChar(name[i]);
    // Reached with a leading dot: .profile gets the base '_' and, without relaxed names, becomes
    // _.PRO plus the version.
    if (n == 0) out[n++] = '_';
    out[n++] = '.';
    for (size_t i = 0; i < extLength && i < keepExt; ++i) {
        char c = MapIdentifierChar(dot[1 + i]);
        out[n++] = c == '.' ? '_' : c;  // one separator only
    }
    out[n++] = ';';
    // One digit whatever the volume number, which GetNodeName() and MakeISO9660Name() rely on when
    // they strip two characters.
    out[n++] = static_cast<char>('0' + (m_VolumeSequenceNumber % 10));
    out[n] = '\0';
    return n;
}

// Answers the name TruncateName() would give, without the version. A result that does not fit is
// cut to capacity - 1 characters and the call still answers 0.
ORV_STATUS Corv_ISO9660FileSystem::MakeISO9660Name(const char16_t* hostName, uint32_t isDirectory, char16_t* out,
                                                   uint32_t capacity) {
    if (hostName == nullptr || out == nullptr || capacity == 0) return ORV_ERROR_INVALID_PARAMETER;
    char narrow[108];
    uint32_t n = 0;
    for (; hostName[n] != 0 && n < 107; ++n) {
        char16_t c = hostName[n];
        // A ';' passes this filter but TruncateName() turns it into '_', so the one ';' left in a
        // file identifier is that of the version.
        bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                    c == ';' || c == '_';
        narrow[n] = keep ? static_cast<char>(c) : '_';
    }
    narrow[n] = '\0';
    char made[64];
    uint32_t length = TruncateName(made, isDirectory, narrow);
    if (isDirectory != 1 && length >= 2 && made[length - 2] == ';') length -= 2;
    if (length >= capacity) length = capacity - 1;
    for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<char16_t>(static_cast<uint8_t>(made[i]));
    out[length] = 0;
    return 0;
}

// ---------------------------------------------------------------- Corv_RockRidgeFileSystem

Corv_RockRidgeFileSystem::Corv_RockRidgeFileSystem(uint32_t relaxedNames, const uint8_t* rootDate, uint32_t createRoot,
                                                   Corv_WarningCallback callback)
    : Corv_ISO9660FileSystem(relaxedNames, rootDate, 0, callback) {
    if (m_InitStatus != 0 || createRoot != 1) return;
    static const char kRootId[2] = {0x01, 0};
    if (!AdoptRoot(new (m_Bytes) Corv_RockRidgeTreeNode(this, 1, 0, nullptr, m_RootDate, kRootId, nullptr, nullptr, nullptr)))
        return;
    if (CreateSections() != 0) m_InitStatus = ORV_ERROR_NOT_ENOUGH_MEMORY;
}

ORV_STATUS Corv_RockRidgeFileSystem::CreateRockRidgeTreeNode(uint32_t isDirectory, uint32_t isHidden,
                                                             Corv_ContentReader* reader, const uint8_t* date,
                                                             const char* identifier, const char* rockRidgeName,
                                                             const uint8_t* pxEntry, const uint8_t* extraEntry,
                                                             Corv_RockRidgeTreeNode** out) {
    // The node owns the reader from here on, also when it cannot be made.
    if (out == nullptr || m_InitStatus != 0) {
        // Unlike CreateISO9660TreeNode() this also covers the early refusals, so a caller has no
        // reader to free once the call is made.
        delete reader;
        return out == nullptr ? ORV_ERROR_INSUFFICIENT_BUFFER : m_InitStatus;
    }
    *out = nullptr;
    auto* node = new (m_Bytes) Corv_RockRidgeTreeNode(this, isDirectory, isHidden, reader, date, identifier, rockRidgeName,
                                            pxEntry, extraEntry);
    if (node == nullptr) {
        delete reader;
        return ORV_ERROR_NOT_ENOUGH_MEMORY;
    }
    ORV_STATUS status = node->GetInitStatus();
    if (status != 0) {
        ORV_LOG("Corv_RockRidgeFileSystem::CreateRockRidgeTreeNode(): EXITing with failure, "
                "l__PCorv_BaseTreeNode__New was not initialized properly, status %ld ( 0x%X )\n",
                static_cast<long>(status), status);
        delete node;
        return status;
    }
    *out = node;
    return 0;
}
