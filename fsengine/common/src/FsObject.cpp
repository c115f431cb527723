// Default bodies of the engine object model.
#include "vexl/driver/FsObject.h"

#include <cstring>

#include "vexl/driver/Tokens.h"
#include "vexl/driver/Types.h"

namespace {

// Supplies the object model that drivers build on: allocation, names, tokens, paths and the lists
// of open children. Each object carries its MemoryOps in a word in front of it, so a plain delete
// returns the block to the right allocator. A node gets its kind, parent and names from Open, is
// put on one of its parent's two lists by LinkOpenChild, and leaves that list through Close before
// it is deleted. Children have to go before their directory, which CloseSubdir checks and
// CloseChildren arranges. Operations with no generic form here just return a fixed status.
constexpr std::size_t kWord = sizeof(void*);

std::uint32_t CharSize(NameType type) noexcept { return type == VEXL_NAME_UTF16 ? 2u : 1u; }

// A copy of a name of `length` units followed by a zero unit, from `memory`; null when memory is out.
void* CopyName(MemoryOps* memory, NameType type, const void* name, std::uint32_t length) noexcept {
    std::uint32_t cs = CharSize(type);
    void* buf = memory->Alloc((length + 1) * cs);
    if (buf == nullptr) return nullptr;
    memory->Copy(buf, name, static_cast<std::size_t>(length) * cs);
    memory->Fill(static_cast<std::uint8_t*>(buf) + static_cast<std::size_t>(length) * cs, 0, cs);
    return buf;
}

// An empty name counts as a dot name too. Any type other than 8-bit is read as UTF-16, so the
// caller has to check the type first, as CountEntries does.
bool IsDotName(NameType type, const void* name, std::uint32_t length) noexcept {
    if (type == VEXL_NAME_8BIT) {
        auto s = static_cast<const char*>(name);
        return length == 0 || (length == 1 && s[0] == '.') || (length == 2 && s[0] == '.' && s[1] == '.');
    }
    auto s = static_cast<const char16_t*>(name);
    return length == 0 || (length == 1 && s[0] == u'.') || (length == 2 && s[0] == u'.' && s[1] == u'.');
}

}  // namespace

// ---------------------------------------------------------------- FsObject

FsObject::~FsObject() = default;

// Allocates one word more than the object needs, stores the MemoryOps pointer there and returns
// the address after it. With 8-byte pointers a 120-byte object takes a 128-byte block and starts
// at offset 8. Because the function is noexcept, a null result makes the new expression skip the
// constructor and yield null, so callers must test for it.
void* FsObject::operator new(std::size_t size, MemoryOps* memory) noexcept {
    if (memory == nullptr || size > static_cast<std::size_t>(-1) - kWord) return nullptr;
    void* block = memory->Alloc(size + kWord);
    if (block == nullptr) return nullptr;
    memory->Fill(block, 0, size + kWord);
    std::memcpy(block, &memory, kWord);
    return static_cast<std::uint8_t*>(block) + kWord;
}

// The form the language pairs with the placement new above; the allocator argument is not needed
// because the block's first word names it.
void FsObject::operator delete(void* p, MemoryOps*) noexcept { operator delete(p); }

// Steps back to the start of the block and frees it with the allocator stored there. The object
// must therefore come from the operator new above; for any other pointer the word in front means
// nothing.
void FsObject::operator delete(void* p) noexcept {
    if (p == nullptr) return;
    void* block = static_cast<std::uint8_t*>(p) - kWord;
    MemoryOps* memory = nullptr;
    std::memcpy(&memory, block, kWord);
    if (memory != nullptr) memory->Free(block);
}

// Reads the same hidden word, so it needs the exact address operator new returned, not a pointer
// into the object.
MemoryOps* FsObject::AllocatorOf(const void* object) noexcept {
    if (object == nullptr) return nullptr;
    MemoryOps* memory = nullptr;
    std::memcpy(&memory, static_cast<const std::uint8_t*>(object) - kWord, kWord);
    return memory;
}

// ---------------------------------------------------------------- FsVolume

FsVolume::FsVolume(MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept
    : memory_(memory), strings_(strings), time_(time) {}

FsVolume::~FsVolume() = default;

VexlStatus FsVolume::CloseRoot() noexcept {
    if (root_ != nullptr) {
        delete root_;
        // Clearing the pointer makes a second CloseRoot do nothing instead of deleting the root
        // again.
        root_ = nullptr;
    }
    return VEXL_SUCCESS;
}

VexlStatus FsVolume::Flush() noexcept { return VEXL_SUCCESS; }

VexlStatus FsVolume::SetVolumeInfo(const void*, NameType, const void*, std::uint32_t) noexcept {
    return VEXL_ERR_READ_ONLY;
}

VexlStatus FsVolume::IoControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                               std::uint32_t*) noexcept {
    return VEXL_ERR_NOT_IMPLEMENTED;
}

// Both names must have the same type and hold at least length units, since only one of each is
// passed. Without string services the answer is false, so names count as different.
bool FsVolume::CompareNames(NameType type, const void* a, const void* b, std::uint32_t length,
                            bool ignoreCase) noexcept {
    if (strings_ == nullptr) return false;
    int r = ignoreCase ? strings_->CompareNNoCase(type, a, b, length) : strings_->CompareN(type, a, b, length);
    return r == 0;
}

VexlStatus FsVolume::OpenById(std::uint32_t, FsNode**) noexcept { return VEXL_ERR_NOT_IMPLEMENTED; }

// ---------------------------------------------------------------- FsNode

FsNode::FsNode(FsVolume* volume) noexcept
    : memory_(volume != nullptr ? volume->Memory() : nullptr),
      strings_(volume != nullptr ? volume->Strings() : nullptr),
      volume_(volume) {}

// Releases the names and, if one was issued, the token. It does not take the node off its parent's
// list: CloseFile, CloseSubdir and CloseChildren run Close before they delete, or the list would
// keep a dangling pointer.
FsNode::~FsNode() {
    FreeNames();
    if (token_ != 0) kit::TokenTable::Instance().Release(token_, Vexl::kTokenNode);
}

// Resets each pointer, type and length after freeing, so it can run more than once; Close calls it
// and the destructor calls it again.
void FsNode::FreeNames() noexcept {
    if (memory_ != nullptr) {
        if (longName_ != nullptr) memory_->Free(longName_);
        if (shortName_ != nullptr) memory_->Free(shortName_);
    }
    longName_ = nullptr;
    shortName_ = nullptr;
    longType_ = 0;
    shortType_ = 0;
    longLength_ = 0;
    shortLength_ = 0;
}

VexlStatus FsNode::Close() noexcept {
    if (parent_ != nullptr) {
        // The parent's list head has to move on while next_ still holds the successor. Closing A
        // in the list A, B, C makes B the head, then Unlink clears B's prev_.
        FsNode** head = kind_ == VEXL_NODE_DIR ? &parent_->openSubdirs_ : &parent_->openFiles_;
        if (*head == this) *head = next_;
    }
    Unlink(this);
    // Unlink changes only the neighbours, so the node's own links are cleared here. The object
    // itself stays alive; deleting it is the caller's job.
    next_ = nullptr;
    prev_ = nullptr;
    FreeNames();
    return VEXL_SUCCESS;
}

VexlStatus FsNode::NameEquals(NameType type, const void* name, std::uint32_t length) noexcept {
    if (name == nullptr || length == 0) return VEXL_ERR_INVALID_PARAMETER;
    if (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16) return VEXL_ERR_BAD_NAME_TYPE;
    // Only the long name is compared, so a node without one is never found by name, even if it has
    // a short name.
    if (longName_ == nullptr || strings_ == nullptr || memory_ == nullptr) return VEXL_ERR_NOT_FOUND;
    // The given name need not be terminated: compare a terminated copy in the node's own type. An
    // 8-bit (UTF-8) form needs up to three bytes per UTF-16 unit.
    Vexl::MemBuffer<std::uint8_t> scratch;
    if (type == longType_) {
        std::uint32_t cs = CharSize(type);
        if (!scratch.Allocate(memory_, (static_cast<std::size_t>(length) + 1) * cs)) return VEXL_ERR_NO_MEMORY;
        memory_->Copy(scratch.data(), name, static_cast<std::size_t>(length) * cs);
    } else {
        // Capacity counts units of the node's own type, terminator included. Ten UTF-16 units need
        // up to 31 bytes as UTF-8, while ten UTF-8 bytes never become more than ten UTF-16 units,
        // so 11 are enough there.
        std::size_t capacity = longType_ == VEXL_NAME_UTF16 ? static_cast<std::size_t>(length) + 1
                                                             : static_cast<std::size_t>(length) * 3 + 1;
        // Convert takes its capacity as 32 bits; without this test the cast below would cut a
        // larger value short.
        if (capacity > 0xFFFFFFFFu) return VEXL_ERR_NAME_TOO_LONG;
        if (!scratch.Allocate(memory_, capacity * CharSize(longType_))) return VEXL_ERR_NO_MEMORY;
        std::uint32_t outLength = 0;
        VexlStatus st = strings_->Convert(type, name, length, scratch.data(), static_cast<std::uint32_t>(capacity),
                                          &outLength);
        if (st != VEXL_SUCCESS) return st;
    }
    // The status of the comparison is the result: FindOpenChild takes VEXL_SUCCESS as a match and
    // any other value as no match.
    return strings_->NameCompare(longType_, longName_, scratch.data(), 1);
}

VexlStatus FsNode::SetInfo(const FsEntryInfo*, std::uint32_t) noexcept { return VEXL_ERR_READ_ONLY; }

std::uint32_t FsNode::GetParentId(std::uint32_t) noexcept { return 0xFFFFFFFFu; }

const void* FsNode::GetName(std::uint32_t, NameType* type, std::uint32_t* length) noexcept {
    if (type != nullptr) *type = longType_;
    if (length != nullptr) *length = longLength_;
    return longName_;
}

VexlStatus FsNode::Flush(std::uint32_t release) noexcept {
    // Only the low byte of release counts, so 0x100 does not delete. When it does delete, the node
    // is gone on return and the caller must not touch it again.
    if ((release & 0xFF) != 0) delete this;
    return VEXL_SUCCESS;
}

// Reports an empty list as a success, whereas reading, setting or deleting a single attribute is
// refused below.
VexlStatus FsNode::ListEa(void*, std::uint32_t, std::uint32_t* size) noexcept {
    if (size != nullptr) *size = 0;
    return VEXL_SUCCESS;
}

VexlStatus FsNode::GetEa(const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*) noexcept {
    return VEXL_ERR_NOT_IMPLEMENTED;
}

VexlStatus FsNode::SetEa(const void*, std::uint32_t, const void*, std::uint32_t, std::uint32_t) noexcept {
    return VEXL_ERR_NOT_IMPLEMENTED;
}

VexlStatus FsNode::DeleteEa(const void*, std::uint32_t) noexcept { return VEXL_ERR_NOT_IMPLEMENTED; }

void FsNode::Detach() noexcept {}

// Records the kind and parent and copies both names, but does not put the node on the parent's
// list; LinkOpenChild does that. Kind and parent stay set when a name fails.
VexlStatus FsNode::Open(FsDir* parent, NameType longType, const void* longName, NodeKind kind,
                        std::uint32_t longLength, NameType shortType, const void* shortName,
                        std::uint32_t shortLength) noexcept {
    if (kind != VEXL_NODE_DIR && kind != VEXL_NODE_FILE) return VEXL_ERR_BAD_NODE_KIND;
    kind_ = kind;
    parent_ = parent;
    VexlStatus st = SetLongName(longType, longName, longLength);
    if (st != VEXL_SUCCESS) return st;
    return SetShortName(shortType, shortName, shortLength);
}

VexlStatus FsNode::SetLongName(NameType type, const void* name, std::uint32_t length) noexcept {
    if (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16) return VEXL_ERR_BAD_NAME_TYPE;
    if (name == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (memory_ == nullptr) return VEXL_ERR_NOT_INITIALIZED;
    if (length == VEXL_LENGTH_MEASURE) {
        if (strings_ == nullptr) return VEXL_ERR_NOT_INITIALIZED;
        length = strings_->Length(type, name);
    }
    // Checked before the old name is freed, so a name that is too long leaves the present one in
    // place.
    if (length > VEXL_MAX_LONG_NAME) return VEXL_ERR_NAME_TOO_LONG;
    if (longName_ != nullptr) memory_->Free(longName_);
    // The fields are cleared before the copy, so running out of memory leaves the node with no
    // long name rather than with a pointer to freed memory.
    longName_ = nullptr;
    longType_ = 0;
    longLength_ = 0;
    void* buf = CopyName(memory_, type, name, length);
    if (buf == nullptr) return VEXL_ERR_NO_MEMORY;
    longName_ = buf;
    longType_ = type;
    longLength_ = length;
    return VEXL_SUCCESS;
}

// The short name is optional. The old one is dropped first in each case, and a null name, an
// unknown type or a name over the limit then succeeds and leaves the node without one, so Open
// does not fail over it.
VexlStatus FsNode::SetShortName(NameType type, const void* name, std::uint32_t length) noexcept {
    if (shortName_ != nullptr && memory_ != nullptr) memory_->Free(shortName_);
    shortName_ = nullptr;
    shortType_ = 0;
    shortLength_ = 0;
    if ((type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16) || name == nullptr) return VEXL_SUCCESS;
    if (memory_ == nullptr) return VEXL_ERR_NOT_INITIALIZED;
    if (length == VEXL_LENGTH_MEASURE) {
        if (strings_ == nullptr) return VEXL_ERR_NOT_INITIALIZED;
        length = strings_->Length(type, name);
    }
    if (length > VEXL_MAX_SHORT_NAME) return VEXL_SUCCESS;
    void* buf = CopyName(memory_, type, name, length);
    if (buf == nullptr) return VEXL_ERR_NO_MEMORY;
    shortName_ = buf;
    shortType_ = type;
    shortLength_ = length;
    return VEXL_SUCCESS;
}

// The returned pointer is the node's own buffer, not a copy; it ends when that name is replaced or
// the node is closed or deleted.
const void* FsNode::GetNameEx(NameType* type, bool shortName, std::uint32_t* length) const noexcept {
    if (shortName) {
        if (type != nullptr) *type = shortType_;
        if (length != nullptr) *length = shortLength_;
        return shortName_;
    }
    if (type != nullptr) *type = longType_;
    if (length != nullptr) *length = longLength_;
    return longName_;
}

// Builds the path by recursion: each node reserves room for its own part at the end, lets the
// parent fill the front, then appends. It returns the full length without the terminator whether
// or not it fits. File a.txt in directory sub gives 1 + 4 + 5 = 10 for /sub/a.txt and needs size
// 11; with size 10 the buffer ends up empty and 10 is still returned. A result of size or more
// thus means it did not fit, and a null buffer only measures.
std::uint32_t FsNode::GetPath(char* buffer, std::uint32_t size) noexcept {
    NameType type = longType_;
    const void* name = longName_;
    std::uint32_t length = longLength_;
    if (name == nullptr) {
        type = shortType_;
        name = shortName_;
        length = shortLength_;
    }
    // The recursion ends here. A node without a parent is the root, and one with no usable name is
    // written as the root too.
    if (parent_ == nullptr || (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16) || name == nullptr) {
        if (buffer != nullptr && size >= 2) {
            buffer[0] = '/';
            buffer[1] = 0;
        } else if (buffer != nullptr && size == 1) {
            buffer[0] = 0;
        }
        return 1;
    }
    // 8-bit length of this component; UTF-16 names are converted once and written from the scratch.
    Vexl::MemBuffer<char> scratch;
    const char* text = nullptr;
    std::uint64_t need = length;
    if (type == VEXL_NAME_8BIT) {
        text = static_cast<const char*>(name);
    } else {
        // Four bytes per UTF-16 unit is the room offered to Convert, and it remains the length if
        // conversion fails: a name of 3 units then shows as 12 question marks.
        need = static_cast<std::uint64_t>(length) * 4;
        std::uint32_t outLength = 0;
        if (scratch.Allocate(memory_, static_cast<std::size_t>(length) * 4 + 1) && strings_ != nullptr &&
            strings_->Convert(type, name, length, scratch.data(), length * 4 + 1, &outLength) == VEXL_SUCCESS) {
            need = outLength;
            text = scratch.data();
        }
    }
    // A directory's part includes its trailing slash, which is taken off again below when the text
    // itself is copied.
    if (kind_ == VEXL_NODE_DIR) ++need;
    // Room left for the parent's part and the terminator. When this part alone fills the buffer it
    // is 0, and the parents then only measure.
    std::uint32_t reduced = need < size ? static_cast<std::uint32_t>(size - need) : 0;
    std::uint32_t parentLength = parent_->GetPath(buffer, reduced);
    // Whatever fits, the buffer always ends up terminated.
    if (buffer != nullptr && reduced == 0 && size > 0) buffer[0] = 0;
    if (buffer != nullptr && parentLength < reduced) {
        char* out = buffer + parentLength;
        std::uint32_t n = kind_ == VEXL_NODE_DIR ? static_cast<std::uint32_t>(need - 1) : static_cast<std::uint32_t>(need);
        if (text != nullptr) {
            std::memcpy(out, text, n);
        } else {
            std::memset(out, '?', n);  // name not convertible by this host
        }
        out += n;
        if (kind_ == VEXL_NODE_DIR) *out++ = '/';
        *out = 0;
    }
    // Summed in 64 bits so that an oversized total is held at the 32-bit maximum instead of
    // wrapping to a small, plausible length.
    std::uint64_t total = parentLength + need;
    return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(total);
}

// Inserts node directly in front of this one, as a sibling in the same list. The list head is not
// touched, so LinkOpenChild moves it afterwards.
void FsNode::AddChild(FsNode* node) noexcept {
    if (node == nullptr) return;
    node->next_ = this;
    node->prev_ = prev_;
    if (prev_ != nullptr) prev_->next_ = node;
    prev_ = node;
}

// Joins the two neighbours but leaves the list head and the node's own links alone; Close takes
// care of both.
void FsNode::Unlink(FsNode* node) noexcept {
    if (node == nullptr) return;
    if (node->prev_ != nullptr) node->prev_->next_ = node->next_;
    if (node->next_ != nullptr) node->next_->prev_ = node->prev_;
}

// The token is issued on first request and kept, so later calls return the same value until the
// destructor releases it. Zero stands for not issued, and a later call would then ask again.
std::uint32_t FsNode::Token() noexcept {
    if (token_ == 0) token_ = kit::TokenTable::Instance().Issue(this, Vexl::kTokenNode);
    return token_;
}

FsNode* FsNode::FromToken(std::uint32_t token) noexcept {
    return kit::TokenTable::Instance().LookupAs<FsNode>(token, Vexl::kTokenNode);
}

// ---------------------------------------------------------------- FsDir

FsDir::~FsDir() = default;

VexlStatus FsDir::OpenEntry(NameType, const void*, std::uint32_t, FsNode**, FsEntryInfo*) noexcept {
    return VEXL_ERR_NOT_IMPLEMENTED;
}

// Refuses a directory that is not on this one's open lists, so a foreign pointer is not closed
// through the wrong parent.
VexlStatus FsDir::CloseSubdir(FsDir* dir) noexcept {
    VexlStatus check = CheckOpenChild(dir);
    if (check != VEXL_SUCCESS) return check;
    // A directory whose children are still open cannot go: they point at it.
    if (dir->openFiles_ != nullptr || dir->openSubdirs_ != nullptr) return VEXL_ERR_CHILDREN_OPEN;
    // The directory is deleted whatever Close reports, so once the checks above have passed the
    // caller's pointer is dead even if an error comes back.
    VexlStatus st = dir->Close();
    delete dir;
    return st;
}

VexlStatus FsDir::CloseFile(FsFile* file) noexcept {
    VexlStatus check = CheckOpenChild(file);
    if (check != VEXL_SUCCESS) return check;
    VexlStatus st = file->Close();
    delete file;
    return st;
}

VexlStatus FsDir::CreateSubdir(NameType, const void*, std::uint32_t, FsDir**) noexcept { return VEXL_ERR_READ_ONLY; }
VexlStatus FsDir::CreateFile(NameType, const void*, std::uint32_t, FsFile**) noexcept { return VEXL_ERR_READ_ONLY; }
VexlStatus FsDir::Delete(NameType, const void*, std::uint32_t) noexcept { return VEXL_ERR_READ_ONLY; }

VexlStatus FsDir::CreateLink(FsNode*, NameType, const void*, std::uint32_t) noexcept {
    return VEXL_ERR_NOT_IMPLEMENTED;
}

VexlStatus FsDir::SetEntryInfo(NameType, const void*, std::uint32_t, const FsEntryInfo*, std::uint32_t) noexcept {
    return VEXL_ERR_READ_ONLY;
}

VexlStatus FsDir::Rename(NameType, const void*, std::uint32_t, NameType, FsDir*, const void*, std::uint32_t) noexcept {
    return VEXL_ERR_READ_ONLY;
}

VexlStatus FsDir::GetEntryId(NameType, const void*, std::uint32_t, std::uint32_t*) noexcept {
    return VEXL_ERR_NOT_IMPLEMENTED;
}

// A zero which searches files only, a positive one subdirectories only, and a negative one both,
// files first. The first match wins.
FsNode* FsDir::FindOpenChild(NameType type, const void* name, std::uint32_t length, std::int32_t which) noexcept {
    FsNode* lists[2] = {which <= 0 ? openFiles_ : nullptr, which != 0 ? openSubdirs_ : nullptr};
    for (FsNode* head : lists) {
        for (FsNode* n = head; n != nullptr; n = n->next_) {
            if (n->NameEquals(type, name, length) == VEXL_SUCCESS) return n;
        }
    }
    return nullptr;
}

// Works in two ways. With both counters null it stops at the first real entry, which is enough to
// fill isEmpty; otherwise it reads the whole directory and counts.
VexlStatus FsDir::CountEntries(bool* isEmpty, std::uint32_t* subdirs, std::uint32_t* files) noexcept {
    Vexl::MemBuffer<FsEntryInfo> info;
    if (!info.Allocate(memory_, 1)) return VEXL_ERR_NO_MEMORY;
    FsFind* find = nullptr;
    VexlStatus st = FindFirst(VEXL_NAME_8BIT, "*", 1, &find);
    if (st != VEXL_SUCCESS) return st;
    if (isEmpty != nullptr) *isEmpty = true;
    std::uint32_t nDirs = 0;
    std::uint32_t nFiles = 0;
    for (;;) {
        // VEXL_ERR_NOT_FOUND is the normal end of the listing. The loop leaves by break, not
        // return, so that find is deleted on each path.
        st = FindNext(find, info.data());
        if (st != VEXL_SUCCESS) break;
        const FsEntryInfo& e = info[0];
        if (e.longNameType != VEXL_NAME_8BIT && e.longNameType != VEXL_NAME_UTF16) {
            st = VEXL_ERR_INVALID_PARAMETER;
            break;
        }
        const void* nm = e.longNameType == VEXL_NAME_8BIT ? static_cast<const void*>(e.longName.narrow)
                                                           : static_cast<const void*>(e.longName.wide);
        // The dot entries do not make a directory non-empty and are not counted.
        if (IsDotName(e.longNameType, nm, e.longNameLength)) continue;
        if (isEmpty != nullptr) *isEmpty = false;
        if (subdirs == nullptr && files == nullptr) {
            st = VEXL_ERR_NOT_FOUND;  // first real entry answers the question
            break;
        }
        if ((e.attributes & VEXL_ATTR_DIRECTORY) != 0) {
            ++nDirs;
        } else {
            ++nFiles;
        }
    }
    delete find;
    // After a real error the counters are left unwritten, though isEmpty may already have been
    // set.
    if (st != VEXL_ERR_NOT_FOUND) return st;
    if (subdirs != nullptr) *subdirs = nDirs;
    if (files != nullptr) *files = nFiles;
    return VEXL_SUCCESS;
}

VexlStatus FsDir::CloseChild(FsNode* node) noexcept {
    if (node == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    // The cast relies on kind_ matching the object's real class. kind_ is read before any
    // membership check, so the node must still be alive.
    if (node->kind_ == VEXL_NODE_DIR) return CloseSubdir(static_cast<FsDir*>(node));
    return CloseFile(static_cast<FsFile*>(node));
}

// Puts the node at the front: adding C to B, A gives C, B, A. It must not be on a list already,
// because its links are overwritten, and its parent_ must be this directory, or CheckOpenChild
// will refuse to close it later.
void FsDir::LinkOpenChild(FsNode* node) noexcept {
    if (node == nullptr) return;
    FsNode** head = node->kind_ == VEXL_NODE_DIR ? &openSubdirs_ : &openFiles_;
    node->next_ = nullptr;
    node->prev_ = nullptr;
    if (*head != nullptr) (*head)->AddChild(node);
    *head = node;
}

VexlStatus FsDir::CheckOpenChild(const FsNode* node) const noexcept {
    if (node == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (node->parent_ != this || !IsOpenChild(node)) return VEXL_ERR_NO_MORE;
    return VEXL_SUCCESS;
}

// Closes everything below this directory, depth first. It carries on after a failure and returns
// the first bad status, and since each round takes one child off the lists, the loop ends.
VexlStatus FsDir::CloseChildren() noexcept {
    VexlStatus first = VEXL_SUCCESS;
    auto keep = [&first](VexlStatus st) noexcept {
        if (first == VEXL_SUCCESS) first = st;
    };
    while (openSubdirs_ != nullptr || openFiles_ != nullptr) {
        FsNode* node = openSubdirs_ != nullptr ? openSubdirs_ : openFiles_;
        if (node->kind_ == VEXL_NODE_DIR) {
            auto dir = static_cast<FsDir*>(node);
            // The subdirectory's own children go first; otherwise CloseSubdir would answer
            // VEXL_ERR_CHILDREN_OPEN.
            keep(dir->CloseChildren());
            keep(CloseSubdir(dir));
        } else {
            keep(CloseFile(static_cast<FsFile*>(node)));
        }
        // A close that failed and kept the child would stop the cascade for good: let it go here.
        if (IsOpenChild(node)) {
            // The qualified name runs the base Close even if a driver overrides it, which takes
            // the node off the list before it is deleted.
            node->FsNode::Close();
            delete node;
        }
    }
    return first;
}

bool FsDir::IsOpenChild(const FsNode* node) const noexcept {
    // The node may be gone already (a close that failed after the driver let the object go): it is
    // only compared, never read.
    if (node == nullptr) return false;
    for (const FsNode* head : {openSubdirs_, openFiles_}) {
        for (const FsNode* n = head; n != nullptr; n = n->next_) {
            if (n == node) return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- FsFile, FsFind

FsFile::~FsFile() = default;

// Without a driver's own body a file refuses changes as read-only, while range mapping and data
// exchange report that they are not implemented.
VexlStatus FsFile::SetSize(const std::uint64_t*, std::uint32_t) noexcept { return VEXL_ERR_READ_ONLY; }

VexlStatus FsFile::Write(const std::uint64_t*, std::uint32_t*, const void*, std::uint32_t) noexcept {
    return VEXL_ERR_READ_ONLY;
}

VexlStatus FsFile::MapRange(const std::uint64_t*, std::uint32_t, std::uint64_t*, std::uint64_t*) noexcept {
    return VEXL_ERR_NOT_IMPLEMENTED;
}

VexlStatus FsFile::ExchangeData(FsFile*) noexcept { return VEXL_ERR_NOT_IMPLEMENTED; }

FsFind::~FsFind() = default;
