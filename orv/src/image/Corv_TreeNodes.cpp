// Image tree nodes: links, ordering, identifiers and the ISO 9660 directory records they produce.
#include <cstring>

#include "ImageBuilder.h"
#include "ImageHandles.h"
#include "IsoBytes.h"

using namespace orvimg;
namespace iso = Vexl::iso9660;

// ---------------------------------------------------------------- Corv_BaseTreeNode

Corv_BaseTreeNode::Corv_BaseTreeNode(Corv_BaseFileSystem* owner, uint32_t isDirectory, uint32_t isHidden,
                                     Corv_ContentReader* reader, uint32_t location)
    : m_IsDirectory(isDirectory == 1 ? 1 : 0),
      m_Owner(owner),
      m_Reader(reader) {
    // Failures are kept in m_InitStatus, which derived constructors look at before they go on. A
    // directory takes no reader; a file needs one unless location says where its content already
    // lies. The reader is held in m_Reader even on failure, so the destructor deletes it.
    if (owner == nullptr) {
        ORV_LOG("Corv_BaseTreeNode::Corv_BaseTreeNode(): EXITing with failure, owner is NULL, status %ld ( 0x%X )\n",
                87L, 87u);
        m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
    } else if (m_IsDirectory && reader != nullptr) {
        ORV_LOG("Corv_BaseTreeNode::Corv_BaseTreeNode(): EXITing with failure, directory with content, "
                "status %ld ( 0x%X )\n",
                87L, 87u);
        m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
    } else if (!m_IsDirectory && reader == nullptr && location == 0) {
        ORV_LOG("Corv_BaseTreeNode::Corv_BaseTreeNode(): EXITing with failure, file without content, "
                "status %ld ( 0x%X )\n",
                87L, 87u);
        m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
    }
}

// Deletes the node's reader and whole subtree. It does not unlink the node from its own parent, so
// a linked node is to go through RemoveChildNode() first.
Corv_BaseTreeNode::~Corv_BaseTreeNode() {
    Corv_ReleaseNodeHandle(this);
    delete m_Reader;
    m_Reader = nullptr;
    // Destroy the subtree bottom-up without recursion, so that depth costs no stack.
    Corv_BaseTreeNode* n = m_FirstChild;
    while (n != nullptr) {
        // Goes down to a leaf before anything is deleted, so the nested destructor finds no
        // children and its own loop does not run. For a node with A (a1, a2) and B the order is
        // a1, a2, A, B.
        if (n->m_FirstChild != nullptr) {
            n = n->m_FirstChild;
            continue;
        }
        Corv_BaseTreeNode* next = n->m_NextSibling;
        Corv_BaseTreeNode* parent = n->m_Parent;
        // Moving the parent's first child on is what makes the climb back work: when the last
        // child is gone the parent looks like a leaf and is deleted next. The links are read
        // beforehand, as n is gone after the delete.
        parent->m_FirstChild = next;
        n->m_Parent = n->m_NextSibling = nullptr;
        delete n;
        n = next != nullptr ? next : (parent == this ? nullptr : parent);
    }
    m_FirstChild = nullptr;
}

// Pre-order walk over the links alone, without a stack. descend false skips the children of this
// node. The climb stops at subtreeRoot, so its siblings are not visited: from x in R (A (x), B) it
// goes on to B when R is the root, and ends when A is.
Corv_BaseTreeNode* Corv_BaseTreeNode::NextInPreOrder(const Corv_BaseTreeNode* subtreeRoot, bool descend) const {
    if (descend && m_FirstChild != nullptr) return m_FirstChild;
    const Corv_BaseTreeNode* n = this;
    while (n != nullptr && n != subtreeRoot) {
        if (n->m_NextSibling != nullptr) return n->m_NextSibling;
        n = n->m_Parent;
    }
    return nullptr;
}

// On success the child belongs to the tree; on an error nothing is linked and it stays with the
// caller.
ORV_STATUS Corv_BaseTreeNode::AddChildNode(Corv_BaseTreeNode* child) {
    if (m_InitStatus != 0) return m_InitStatus;
    if (child == nullptr) return ORV_ERROR_INVALID_PARAMETER;
    if (child->GetInitStatus() != 0) return child->GetInitStatus();
    if (!IsDirectory()) {
        ORV_LOG("Corv_BaseTreeNode::AddChildNode(): EXITing with failure, parent is a file, status %ld ( 0x%X )\n",
                87L, 87u);
        return ORV_ERROR_INVALID_PARAMETER;
    }
    if (child->m_Owner != m_Owner) {
        ORV_LOG("Corv_BaseTreeNode::AddChildNode(): EXITing with failure, child has different owners, "
                "status %ld ( 0x%X )\n",
                87L, 87u);
        return ORV_ERROR_INVALID_PARAMETER;
    }
    // A linked node has a parent (siblings share theirs).
    if (child == this || child->m_Parent != nullptr || child->m_NextSibling != nullptr || child == m_Owner->m_Root) {
        ORV_LOG("Corv_BaseTreeNode::AddChildNode(): EXITing with failure, child is already linked, "
                "status %ld ( 0x%X )\n",
                87L, 87u);
        return ORV_ERROR_INVALID_PARAMETER;
    }
    // Inserting at the front needs no search for the end, but leaves the list in reverse order
    // until SortChildren(); m_Serial records the order of adding for that.
    child->m_NextSibling = m_FirstChild;
    m_FirstChild = child;
    child->m_Parent = this;
    child->m_Serial = m_Owner->NextSerial();
    return 0;
}

// The child is unlinked, not deleted, and keeps its own subtree; the caller owns it afterwards and
// may add it again.
ORV_STATUS Corv_BaseTreeNode::RemoveChildNode(Corv_BaseTreeNode* child) {
    if (child == nullptr || child->m_Parent != this) {
        ORV_LOG("Corv_BaseTreeNode::RemoveChildNode(): EXITing with failure, it's not our child, "
                "status %ld ( 0x%X )\n",
                87L, 87u);
        return ORV_ERROR_INVALID_PARAMETER;
    }
    // Nodes keep no link back: the one before is found from the first (a removal is rare).
    Corv_BaseTreeNode** link = &m_FirstChild;
    while (*link != child) link = &(*link)->m_NextSibling;
    *link = child->m_NextSibling;
    child->m_NextSibling = child->m_Parent = nullptr;
    return 0;
}

namespace {

// Directory order; equal identifiers keep the order in which they were added.
bool SortsBefore(Corv_BaseTreeNode* a, Corv_BaseTreeNode* b) {
    // CompareNames() answers 1 for before and 0 for both equal and after, so it takes a second
    // call the other way round to recognise equality. The serial then decides, which also undoes
    // the reverse order of the list.
    if (a->CompareNames(b) == 1) return true;
    if (b->CompareNames(a) == 1) return false;
    return a->m_Serial < b->m_Serial;
}

void MergeSort(Corv_BaseTreeNode** items, Corv_BaseTreeNode** scratch, uint32_t count) {
    // Bottom-up, stable.
    Corv_BaseTreeNode** from = items;
    Corv_BaseTreeNode** to = scratch;
    // Runs double in length with each pass, and the arrays swap roles. Five items take widths 1, 2
    // and 4; after three passes the result lies in scratch and is copied back below.
    for (uint32_t width = 1; width < count; width *= 2) {
        for (uint32_t lo = 0; lo < count; lo += 2 * width) {
            uint32_t mid = lo + width < count ? lo + width : count;
            uint32_t hi = lo + 2 * width < count ? lo + 2 * width : count;
            uint32_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) to[k++] = SortsBefore(from[j], from[i]) ? from[j++] : from[i++];
            while (i < mid) to[k++] = from[i++];
            while (j < hi) to[k++] = from[j++];
        }
        Corv_BaseTreeNode** t = from;
        from = to;
        to = t;
    }
    if (from != items) std::memcpy(items, from, sizeof(*items) * count);
}

}  // namespace

// Puts the children in directory order (ISO 9660 requires directory records sorted by identifier).
ORV_STATUS Corv_BaseTreeNode::SortChildren() {
    uint32_t count = 0;
    for (Corv_BaseTreeNode* c = m_FirstChild; c != nullptr; c = c->m_NextSibling) ++count;
    if (count < 2) return 0;
    // One allocation holds both the items and the scratch half. The list is not touched until the
    // sort is done, so a failure here leaves it whole.
    auto** items = static_cast<Corv_BaseTreeNode**>(OsWrap_AllocateMemory(sizeof(Corv_BaseTreeNode*) * count * 2));
    if (items == nullptr) return ORV_ERROR_NOT_ENOUGH_MEMORY;
    uint32_t i = 0;
    for (Corv_BaseTreeNode* c = m_FirstChild; c != nullptr; c = c->m_NextSibling) items[i++] = c;
    MergeSort(items, items + count, count);
    m_FirstChild = items[0];
    for (i = 0; i < count; ++i) items[i]->m_NextSibling = i + 1 < count ? items[i + 1] : nullptr;
    OsWrap_FreeMemory(items);
    return 0;
}

// ---------------------------------------------------------------- identifiers

namespace {

// The pointers refer into the identifier given and are not terminated, so they hold as long as it
// does and go with the lengths. version 0 is what an identifier without one gets.
struct IdParts {
    const char* name;
    uint32_t nameLength;
    const char* ext;
    uint32_t extLength;
    uint32_t version;
};

// README.TXT;12 splits into README, TXT and 12. A directory identifier is name as a whole, dots
// included.
IdParts SplitIdentifier(const char* id, uint32_t length, bool directory) {
    IdParts p{id, length, id + length, 0, 0};
    if (directory) return p;
    uint32_t semi = length;
    for (uint32_t i = 0; i < length; ++i)
        if (id[i] == ';') {
            semi = i;
            break;
        }
    // The dot is looked for before the ';' only. Without one it stays at semi, so that the name
    // ends there and the extension is empty.
    uint32_t dot = semi;
    for (uint32_t i = 0; i < semi; ++i)
        if (id[i] == '.') {
            dot = i;
            break;
        }
    p.nameLength = dot;
    if (dot < semi) {
        p.ext = id + dot + 1;
        p.extLength = semi - dot - 1;
    }
    for (uint32_t i = semi + 1; i < length; ++i) {
        if (id[i] < '0' || id[i] > '9') break;
        // Stops growing at six digits: 99999 may still become 999999 and further digits are
        // ignored, so a long row of digits cannot overflow.
        if (p.version < 100000) p.version = p.version * 10 + static_cast<uint32_t>(id[i] - '0');
    }
    return p;
}

// ISO 9660 compares fields as if the shorter were filled up with spaces. A sorts before A_1, as
// 0x20 is less than 0x5F. Bytes are taken as unsigned, so those from 0x80 up come after ASCII.
int ComparePadded(const char* a, uint32_t an, const char* b, uint32_t bn) {
    uint32_t n = an > bn ? an : bn;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t ca = i < an ? static_cast<uint8_t>(a[i]) : 0x20;
        uint8_t cb = i < bn ? static_cast<uint8_t>(b[i]) : 0x20;
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return 0;
}

}  // namespace

// Negative when a comes first. Comparing the parts differs from comparing the strings: A;1 comes
// before A.B;1 since its extension is empty, though ';' is greater than '.'.
int Corv_CompareIdentifiers(const char* a, uint32_t aLength, bool aDirectory, const char* b, uint32_t bLength,
                            bool bDirectory) {
    IdParts pa = SplitIdentifier(a, aLength, aDirectory);
    IdParts pb = SplitIdentifier(b, bLength, bDirectory);
    int c = ComparePadded(pa.name, pa.nameLength, pb.name, pb.nameLength);
    if (c != 0) return c;
    c = ComparePadded(pa.ext, pa.extLength, pb.ext, pb.extLength);
    if (c != 0) return c;
    if (pa.version != pb.version) return pa.version > pb.version ? -1 : 1;  // higher versions first
    return 0;
}

// ---------------------------------------------------------------- Corv_CommonTreeNode

Corv_CommonTreeNode::Corv_CommonTreeNode(Corv_BaseFileSystem* owner, uint32_t isDirectory, uint32_t isHidden,
                                         Corv_ContentReader* reader, const char* identifier, uint32_t location)
    : Corv_BaseTreeNode(owner, isDirectory, isHidden, reader, location), m_Location(location) {
    if (m_InitStatus != 0) return;
    if (identifier == nullptr) {
        ORV_LOG("Corv_CommonTreeNode::Corv_CommonTreeNode(): EXITing with failure, identifier is NULL, "
                "status %ld ( 0x%X )\n",
                87L, 87u);
        m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
        return;
    }
    size_t length = std::strlen(identifier);
    // Tested before the length is narrowed, as m_IdentifierLength is a single byte.
    if (length > kMaxIdentifier) {
        ORV_LOG("Corv_CommonTreeNode::Corv_CommonTreeNode(): EXITing with failure, identifier of %ld bytes "
                "is too long, status %ld ( 0x%X )\n",
                static_cast<long>(length), 87L, 87u);
        m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
        return;
    }
    if (!SetIdentifier(identifier, static_cast<uint32_t>(length))) m_InitStatus = ORV_ERROR_NOT_ENOUGH_MEMORY;
}

// Both fields change once the store has answered, so on failure the old identifier stays in force.
bool Corv_CommonTreeNode::SetIdentifier(const char* identifier, uint32_t length) {
    const char* kept = m_Owner->m_Bytes.KeepText(identifier, length);
    if (kept == nullptr) return false;
    m_Identifier = kept;
    m_IdentifierLength = static_cast<uint8_t>(length);
    return true;
}

ORV_STATUS Corv_CommonTreeNode::FindDirectoryRecord(uint32_t* lba, uint32_t* offset) {
    if (m_Owner == nullptr) return ORV_ERROR_INVALID_ADDRESS;
    return m_Owner->FindDirectoryRecord(m_Identifier, m_IdentifierLength, lba, offset);
}

// ---------------------------------------------------------------- Corv_ISO9660TreeNode

Corv_ISO9660TreeNode::Corv_ISO9660TreeNode(Corv_BaseFileSystem* owner, uint32_t isDirectory, uint32_t isHidden,
                                           Corv_ContentReader* reader, const uint8_t* date,
                                           const char* identifier, uint32_t location, uint32_t size)
    : Corv_CommonTreeNode(owner, isDirectory, isHidden, reader, identifier, location),
      m_FileFlags(static_cast<uint8_t>((isDirectory == 1 ? iso::kFlagDirectory : 0) |
                                       (isHidden == 1 ? iso::kFlagHidden : 0))) {
    std::memset(m_Date, 0, sizeof m_Date);
    if (m_InitStatus != 0) return;
    if (date == nullptr) {
        ORV_LOG("Corv_ISO9660TreeNode::Corv_ISO9660TreeNode(): EXITing with failure, date is NULL, "
                "status %ld ( 0x%X )\n",
                87L, 87u);
        m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
        return;
    }
    std::memcpy(m_Date, date, sizeof m_Date);
    if (!IsDirectory() && reader != nullptr) {
        uint32_t high = 0;
        uint32_t low = reader->GetSize(&high);
        // The record has 32 bits for the data length, so content of 4 GiB or more is refused. From
        // 2 GiB on it is accepted with a warning, below.
        if (high != 0) {
            ORV_LOG("Corv_ISO9660TreeNode::Corv_ISO9660TreeNode(): EXITing with failure, "
                    "l__ULONG__FileSizeHighInUCHARs ( %ld ) failed, status %ld ( 0x%X )\n",
                    static_cast<long>(high), 1382L, 1382u);
            m_InitStatus = ORV_ERROR_INVALID_DATA_SIZE;
            return;
        }
        m_DataLength = low;
        m_SizeInLBs = reader->GetSizeInLBs();
        if (low >= 0x80000000u) {
            if (owner != nullptr) owner->Warn(ORV_ERROR_INVALID_DATA_SIZE, m_Identifier);
            ORV_LOG("Corv_ISO9660TreeNode::Corv_ISO9660TreeNode(): WARNING! m__ULONG__DataLengthInUCHARs > %ld "
                    "for ( %p ) and <%s>\n",
                    0x7FFFFFFFL, static_cast<void*>(this), m_Identifier);
        }
    } else if (size != 0) {
        m_DataLength = size;
        m_SizeInLBs = BlocksFor(size);
    }
    // A record states its own length in one byte, so 255 is the most it can express;
    // RecordLength() is even, which makes 254 the real limit.
    if (RecordLength(Corv_RecordKind::Entry, m_IdentifierLength) > 255) {
        ORV_LOG("Corv_ISO9660TreeNode::Corv_ISO9660TreeNode(): EXITing with failure, directory record of <%s> "
                "would exceed 255 bytes, status %ld ( 0x%X )\n",
                m_Identifier, 87L, 87u);
        m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
    }
}

ORV_STATUS Corv_ISO9660TreeNode::AddChildNode(Corv_BaseTreeNode* child) {
    // An empty identifier cannot be written: it becomes "_".
    if (child != nullptr && child->GetInitStatus() == 0) {
        auto* c = static_cast<Corv_CommonTreeNode*>(child);
        // Done before linking, so an empty identifier does not reach the sort or the records. The
        // status test before it makes sure that the child was set up.
        if (c->m_IdentifierLength == 0 && !c->SetIdentifier("_", 1)) return ORV_ERROR_NOT_ENOUGH_MEMORY;
    }
    return Corv_BaseTreeNode::AddChildNode(child);
}

int Corv_ISO9660TreeNode::CompareNames(Corv_BaseTreeNode* other) {
    auto* o = static_cast<Corv_ISO9660TreeNode*>(other);
    return Corv_CompareIdentifiers(m_Identifier, m_IdentifierLength, IsDirectory(), o->m_Identifier,
                                   o->m_IdentifierLength, o->IsDirectory()) < 0
               ? 1
               : 0;
}

namespace {
bool IsIdentifierChar(char16_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == ';' ||
           c == '_';
}
}  // namespace

// Strips a two-character version such as ;1, so FOO.;1 is answered as FOO. with its dot. The
// root's identifier, the byte 0x01, comes out as an underscore. A result that does not fit is cut,
// but still terminated.
ORV_STATUS Corv_ISO9660TreeNode::GetNodeName(char16_t* out, uint32_t capacity) {
    if (out == nullptr || capacity == 0) return ORV_ERROR_INVALID_PARAMETER;
    uint32_t n = m_IdentifierLength;
    if (n > 2 && m_Identifier[n - 2] == ';') n -= 2;
    if (n >= capacity) n = capacity - 1;
    for (uint32_t i = 0; i < n; ++i) {
        char16_t c = static_cast<uint8_t>(m_Identifier[i]);
        out[i] = IsIdentifierChar(c) ? c : u'_';
    }
    out[n] = 0;
    return 0;
}

ORV_STATUS Corv_ISO9660TreeNode::SetNodeName(const char16_t* name) {
    if (name == nullptr) return ORV_ERROR_INVALID_PARAMETER;
    // A node without parent, such as the root, keeps its identifier and the call still succeeds.
    if (m_Parent == nullptr) return 0;
    Corv_ISO9660FileSystem* fs = m_Owner->GetISO9660();
    if (fs == nullptr) return ORV_ERROR_NOT_IMPLEMENTED;
    char reduced[64];
    uint32_t n = 0;
    for (; name[n] != 0 && n < 63; ++n) {
        char16_t c = name[n];
        if (c >= 'a' && c <= 'z') c = static_cast<char16_t>(c - 'a' + 'A');
        reduced[n] = ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_')
                         ? static_cast<char>(c)
                         : '_';
    }
    reduced[n] = '\0';
    char made[64];
    // The new identifier may repeat a sibling's and the list is not sorted again here;
    // Corv_ISO9660FileSystem::Precalculate() takes care of both.
    uint32_t length = fs->TruncateName(made, m_IsDirectory, reduced);
    return SetIdentifier(made, length) ? 0 : ORV_ERROR_NOT_ENOUGH_MEMORY;
}

// Records have even length: 253 gives 254 and 254 stays. WriteRecord() must arrive at the same
// number, so SystemUseLength() has to agree with WriteSystemUse() for each kind.
uint32_t Corv_ISO9660TreeNode::RecordLength(Corv_RecordKind kind, uint8_t idLength) {
    uint32_t total = iso::DirectoryRecordHeaderSize(idLength) + SystemUseLength(kind);
    return (total + 1) & ~1u;
}

// id is passed separately because one node can yield several records: its own entry, and '.' and
// '..' with other identifiers. m_Location and m_DataLength must be final by now.
uint32_t Corv_ISO9660TreeNode::WriteRecord(uint8_t* out, Corv_RecordKind kind, const uint8_t* id, uint8_t idLength) {
    uint32_t header = iso::StoreDirectoryRecord(out, {.extent = m_Location,
                                                      .dataLength = m_DataLength,
                                                      .date = m_Date,
                                                      .flags = m_FileFlags,
                                                      .fileUnitSize = kFileUnitSize,
                                                      .interleaveGap = kInterleaveGap,
                                                      .volumeSequence = kVolumeSequenceNumber,
                                                      .id = id,
                                                      .idLength = idLength});
    uint32_t length = header + WriteSystemUse(out + header, kind);
    if (length & 1) out[length++] = 0;
    // Written last, since the header was stored before the system-use bytes and the padding were
    // known.
    out[iso::kRecLength] = static_cast<uint8_t>(length);
    return length;
}

void Corv_ISO9660TreeNode::GetDirectoryRecord(uint8_t* out) {
    WriteRecord(out, Corv_RecordKind::Entry, reinterpret_cast<const uint8_t*>(m_Identifier), m_IdentifierLength);
}

uint32_t Corv_ISO9660TreeNode::GetDirectoryRecordLength() {
    return RecordLength(Corv_RecordKind::Entry, m_IdentifierLength);
}

// ---------------------------------------------------------------- Corv_RockRidgeTreeNode

namespace {
// Sizes set by the System Use Sharing Protocol: after a 4-byte header SP has 3 bytes and CE three
// numbers of 8 bytes, 4 + 24 = 28.
constexpr uint32_t kSpLength = 7;
constexpr uint32_t kCeLength = 28;

void WriteCe(uint8_t* ce, uint32_t lba, uint32_t offset, uint32_t length) {
    std::memset(ce, 0, kCeLength);
    ce[0] = 'C';
    ce[1] = 'E';
    ce[2] = kCeLength;
    ce[3] = 1;
    Vexl::StoreBoth32(ce + 4, lba);
    Vexl::StoreBoth32(ce + 12, offset);
    Vexl::StoreBoth32(ce + 20, length);
}

}  // namespace

Corv_RockRidgeTreeNode::Corv_RockRidgeTreeNode(Corv_BaseFileSystem* owner, uint32_t isDirectory, uint32_t isHidden,
                                               Corv_ContentReader* reader, const uint8_t* date,
                                               const char* identifier, const char* rockRidgeName,
                                               const uint8_t* pxEntry, const uint8_t* extraEntry)
    : Corv_ISO9660TreeNode(owner, isDirectory, isHidden, reader, date, identifier, 0, 0) {
    // The base checked the record without entries; the full record is checked below.
    if (m_InitStatus != 0) return;
    size_t nameLength = rockRidgeName != nullptr ? std::strlen(rockRidgeName) : 0;
    if (nameLength > kMaxName) {
        ORV_LOG("Corv_RockRidgeTreeNode::Corv_RockRidgeTreeNode(): EXITing with failure, Rock Ridge name of %ld "
                "bytes is too long, status %ld ( 0x%X )\n",
                static_cast<long>(nameLength), 87L, 87u);
        m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
        return;
    }
    uint32_t pxLength = 36;
    if (pxEntry != nullptr) {
        pxLength = SuspEntryLength(pxEntry);
        if (pxLength == 0) {
            ORV_LOG("Corv_RockRidgeTreeNode::Corv_RockRidgeTreeNode(): EXITing with failure, malformed PX entry, "
                    "status %ld ( 0x%X )\n",
                    87L, 87u);
            m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
            return;
        }
    }
    uint32_t extraLength = 0;
    if (extraEntry != nullptr) {
        extraLength = SuspEntryLength(extraEntry);
        if (extraLength == 0) {
            ORV_LOG("Corv_RockRidgeTreeNode::Corv_RockRidgeTreeNode(): EXITing with failure, malformed extra "
                    "entry, status %ld ( 0x%X )\n",
                    87L, 87u);
            m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
            return;
        }
    }
    // A record too long for the name and the extra entry keeps PX and a CE entry instead.
    uint32_t total = RecordHeaderLength() + pxLength + kCeLength;
    // The smallest form a record can be reduced to must fit, since nothing else can be moved out.
    // With the default PX entry 254 - 36 - 28 leaves 190 bytes for the header, so an identifier of
    // up to 157 bytes passes.
    if (total > 254) {
        ORV_LOG("Corv_RockRidgeTreeNode::Corv_RockRidgeTreeNode(): EXITing with failure, directory record of <%s> "
                "would be %ld bytes, status %ld ( 0x%X )\n",
                m_Identifier, static_cast<long>(total), 87L, 87u);
        m_InitStatus = ORV_ERROR_INVALID_PARAMETER;
        return;
    }
    Corv_ByteStore& store = owner->m_Bytes;
    if (nameLength != 0) {
        m_RockRidgeName = store.KeepSharedText(rockRidgeName, static_cast<uint32_t>(nameLength));
        if (m_RockRidgeName == nullptr) {
            m_InitStatus = ORV_ERROR_NOT_ENOUGH_MEMORY;
            return;
        }
        m_RockRidgeNameLength = static_cast<uint8_t>(nameLength);
    }
    uint8_t defaultPx[36];
    if (pxEntry == nullptr) {
        MakeDefaultPx(defaultPx, IsDirectory());
        pxEntry = defaultPx;
    }
    const uint8_t* extra = extraEntry != nullptr ? store.Keep(extraEntry, extraLength) : nullptr;
    // The PX entry last: the node writes entries once it has one.
    m_PxEntry = store.KeepShared(pxEntry, pxLength);
    // Clearing m_PxEntry keeps a half-built node from claiming entries: SystemUseLength() and
    // WriteSystemUse() then both answer 0.
    if (m_PxEntry == nullptr || (extraEntry != nullptr && extra == nullptr)) {
        m_PxEntry = nullptr;
        m_InitStatus = ORV_ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    m_ExtraEntry = extra;
}

// Must count exactly what WriteSystemUse() writes for the same kind. An entry with a 10-byte name
// and the default PX entry gives 5 + 10 + 36 = 51.
uint32_t Corv_RockRidgeTreeNode::SystemUseLength(Corv_RecordKind kind) {
    // Until the entries are copied (during construction) the node writes none.
    if (m_PxEntry == nullptr) return 0;
    uint32_t px = SuspEntryLength(m_PxEntry);
    switch (kind) {
        case Corv_RecordKind::Entry: {
            if (Spills()) {
                // The extra entry is not counted here, because it moves to the continuation area
                // together with the rest of the name.
                uint32_t inRecord = NameBytesInRecord();
                return (inRecord != 0 ? 5 + inRecord : 0) + px + kCeLength;
            }
            return (m_RockRidgeNameLength != 0 ? 5 + m_RockRidgeNameLength : 0) + px +
                   (m_ExtraEntry != nullptr ? SuspEntryLength(m_ExtraEntry) : 0);
        }
        case Corv_RecordKind::Dot:
            // The root's '.' record opens the system-use area: SP first, and CE to the ER entry.
            if (m_Owner != nullptr && m_Owner->m_Root == this) return kSpLength + px + kCeLength;
            return px;
        case Corv_RecordKind::DotDot:
            return px;
    }
    return 0;
}

namespace {
// An NM entry of `length` name bytes from `name`, CONTINUE when more follow; answers its length.
uint32_t WriteNm(uint8_t* out, const char* name, uint32_t length, bool more) {
    out[0] = 'N';
    out[1] = 'M';
    out[2] = static_cast<uint8_t>(5 + length);
    out[3] = 1;
    out[4] = more ? 0x01 : 0x00;
    std::memcpy(out + 5, name, length);
    return 5 + length;
}
}  // namespace

// Writes the entries in the order SP, NM, PX, extra, CE, leaving out those that do not apply to
// the kind.
uint32_t Corv_RockRidgeTreeNode::WriteSystemUse(uint8_t* out, Corv_RecordKind kind) {
    if (m_PxEntry == nullptr) return 0;
    uint32_t p = 0;
    uint32_t px = SuspEntryLength(m_PxEntry);
    bool root = m_Owner != nullptr && m_Owner->m_Root == this;
    if (kind == Corv_RecordKind::Dot && root) {
        // SP: check bytes BE EF, no bytes skipped.
        const uint8_t sp[kSpLength] = {'S', 'P', kSpLength, 1, 0xBE, 0xEF, 0};
        std::memcpy(out + p, sp, kSpLength);
        p += kSpLength;
    }
    if (kind == Corv_RecordKind::Entry && Spills()) {
        // The name's start stays in the record, where readers that follow no CE entry still find it.
        uint32_t inRecord = NameBytesInRecord();
        // The flag is false when the whole name fits and just the extra entry moves out.
        if (inRecord != 0) p += WriteNm(out + p, m_RockRidgeName, inRecord, inRecord < m_RockRidgeNameLength);
        std::memcpy(out + p, m_PxEntry, px);
        p += px;
        WriteCe(out + p, m_ContinuationLBA, m_ContinuationOffset, ContinuationLength());
        return p + kCeLength;
    }
    if (kind == Corv_RecordKind::Entry && m_RockRidgeNameLength != 0)
        p += WriteNm(out + p, m_RockRidgeName, m_RockRidgeNameLength, false);
    std::memcpy(out + p, m_PxEntry, px);
    p += px;
    if (kind == Corv_RecordKind::Entry && m_ExtraEntry != nullptr) {
        uint32_t n = SuspEntryLength(m_ExtraEntry);
        std::memcpy(out + p, m_ExtraEntry, n);
        p += n;
    }
    if (kind == Corv_RecordKind::Dot && root) {
        Corv_ISO9660FileSystem* fs = m_Owner->GetISO9660();
        // The ER entry of 237 bytes would not fit in this record: 34 + 7 + 36 + 237 = 314 exceeds
        // 255. It is looked for at the start of the block ContinuationLBA() names, hence offset 0.
        uint32_t lba = fs != nullptr && fs->m_Directories != nullptr ? fs->m_Directories->ContinuationLBA() : 0;
        WriteCe(out + p, lba, 0, RockRidgeERLength());
        p += kCeLength;
    }
    return p;
}

// 33 fixed bytes and the identifier, padded to an even total: identifiers of 8 and 9 bytes both
// give 42.
uint32_t Corv_RockRidgeTreeNode::RecordHeaderLength() const {
    return 33u + m_IdentifierLength + ((m_IdentifierLength & 1) == 0 ? 1u : 0u);
}

// Tells whether the name or the extra entry has to move out of the record. With a 12-byte
// identifier, the default PX entry and no extra entry, 46 + 36 leaves 172 bytes: a name of 167
// just fits with its 5-byte NM header, one of 168 spills.
bool Corv_RockRidgeTreeNode::Spills() {
    if (m_PxEntry == nullptr) return false;
    if (m_RockRidgeNameLength > kNmChunk) return true;
    uint32_t total = RecordHeaderLength() + (m_RockRidgeNameLength != 0 ? 5 + m_RockRidgeNameLength : 0) +
                     SuspEntryLength(m_PxEntry) + (m_ExtraEntry != nullptr ? SuspEntryLength(m_ExtraEntry) : 0);
    return total > 254;  // with the padding byte an odd 255 would become 256
}

// How much of the name stays in the record next to PX and CE. With a 12-byte identifier, the
// default PX entry and a name of 168 bytes, used is 46 + 36 + 28 = 110, so 254 - 110 - 5 = 139
// bytes stay and 29 go to the continuation area.
uint32_t Corv_RockRidgeTreeNode::NameBytesInRecord() {
    if (!Spills()) return m_RockRidgeNameLength;
    uint32_t used = RecordHeaderLength() + SuspEntryLength(m_PxEntry) + kCeLength;
    if (used + 5 >= 254) return 0;
    uint32_t room = 254 - used - 5;
    return m_RockRidgeNameLength < room ? m_RockRidgeNameLength : room;
}

// Rest of the name with 5 header bytes for each started chunk, plus the extra entry: 29 bytes left
// give 29 + 5 = 34, and 251 would give 251 + 10 = 261. The CE entry states this number, so
// WriteContinuation() must write just as much.
uint32_t Corv_RockRidgeTreeNode::ContinuationLength() {
    if (!Spills()) return 0;
    uint32_t rest = m_RockRidgeNameLength - NameBytesInRecord();
    uint32_t chunks = (rest + kNmChunk - 1) / kNmChunk;
    return rest + 5 * chunks + (m_ExtraEntry != nullptr ? SuspEntryLength(m_ExtraEntry) : 0);
}

// Writes ContinuationLength() bytes, for which out must have room. They belong at
// m_ContinuationLBA and m_ContinuationOffset, where the record's CE entry points.
void Corv_RockRidgeTreeNode::WriteContinuation(uint8_t* out) {
    if (!Spills()) return;
    uint32_t p = 0;
    // The rest of the name in NM entries of at most 250 bytes; each but the last carries CONTINUE.
    for (uint32_t done = NameBytesInRecord(); done < m_RockRidgeNameLength;) {
        uint32_t n = m_RockRidgeNameLength - done < kNmChunk ? m_RockRidgeNameLength - done : kNmChunk;
        p += WriteNm(out + p, m_RockRidgeName + done, n, done + n < m_RockRidgeNameLength);
        done += n;
    }
    if (m_ExtraEntry != nullptr) std::memcpy(out + p, m_ExtraEntry, SuspEntryLength(m_ExtraEntry));
}

// ---------------------------------------------------------------- Rock Ridge entry helpers

namespace orvimg {

// The third byte of an entry is its length, counting the 4-byte header, so less than 4 is
// malformed. 0 stands for that and for null. The caller must really supply as many bytes as the
// entry states.
uint32_t SuspEntryLength(const uint8_t* entry) {
    if (entry == nullptr) return 0;
    uint32_t n = entry[2];
    return n >= 4 ? n : 0;
}

// out needs 36 bytes: the 4-byte header and four numbers of 8 bytes, for mode, links, user and
// group.
void MakeDefaultPx(uint8_t* out, bool directory) {
    std::memset(out, 0, 36);
    out[0] = 'P';
    out[1] = 'X';
    out[2] = 36;
    out[3] = 1;
    // Octal POSIX modes: the file type with 0555, which grants reading and executing to all and
    // writing to nobody.
    Vexl::StoreBoth32(out + 4, directory ? 040555u : 0100555u);
    Vexl::StoreBoth32(out + 12, directory ? 8 : 1);  // a file has one link
    Vexl::StoreBoth32(out + 20, 0);
    Vexl::StoreBoth32(out + 28, 0);
}

namespace {
const char kErId[] = "RRIP_1991A";
const char kErDes[] = "THE ROCK RIDGE INTERCHANGE PROTOCOL PROVIDES SUPPORT FOR POSIX FILE SYSTEM SEMANTICS";
const char kErSrc[] =
    "PLEASE CONTACT DISC PUBLISHER FOR SPECIFICATION SOURCE.  SEE PUBLISHER IDENTIFIER IN PRIMARY VOLUME "
    "DESCRIPTOR FOR CONTACT INFORMATION.";
}  // namespace

// sizeof minus 1 leaves out the terminators: 8 + 10 + 84 + 135 = 237. The texts can grow by 18
// bytes at most, since WriteRockRidgeER() stores the total in one byte.
uint32_t RockRidgeERLength() { return 8 + (sizeof kErId - 1) + (sizeof kErDes - 1) + (sizeof kErSrc - 1); }

uint32_t WriteRockRidgeER(uint8_t* out) {
    uint32_t id = sizeof kErId - 1, des = sizeof kErDes - 1, src = sizeof kErSrc - 1;
    out[0] = 'E';
    out[1] = 'R';
    out[2] = static_cast<uint8_t>(RockRidgeERLength());
    out[3] = 1;
    out[4] = static_cast<uint8_t>(id);
    out[5] = static_cast<uint8_t>(des);
    out[6] = static_cast<uint8_t>(src);
    out[7] = 1;  // extension version
    std::memcpy(out + 8, kErId, id);
    std::memcpy(out + 8 + id, kErDes, des);
    std::memcpy(out + 8 + id + des, kErSrc, src);
    return RockRidgeERLength();
}

}  // namespace orvimg
