// ReiserFS directories: lookup by name hash, enumeration in key order, and the open children.
#include "reiser.h"

#include <type_traits>

using namespace Vexl::reiser;
using Vexl::LoadLe16;
using Vexl::LoadLe32;
using Vexl::StoreLe16;
using Vexl::StoreLe32;

namespace {

// Serves directory operations from the entry items of the tree, where entries are ordered by an
// offset made of the name's hash and a generation that tells equal hashes apart. Lookup brings a
// name into 8-bit form, searches by hash, and falls back on a full listing when the host ignores
// case; Enumerate walks the items in key order for that fallback and for FindNext. A hit is copied
// into a ReiserFoundName, from which OpenNamed and FillInfo fetch the object through the volume.
// Calls that would change the directory end in an error.
constexpr std::uint32_t kEnd = 0xFFFFFFFFu;
// Generations of one hash: a chain of equal hashes spans at most this many directory items.
constexpr std::uint32_t kMaxChainItems = kGenerationMask + 2;

// The parent of the root is named by object id 1; it stands for the root itself.
void EntryObject(const EntryRecord& e, std::uint32_t* dirId, std::uint32_t* objectId) noexcept {
    if (e.objectId == 1) {
        *dirId = kRootDirId;
        *objectId = kRootObjectId;
    } else {
        *dirId = e.dirId;
        *objectId = e.objectId;
    }
}

// The kernel keeps extended attributes under this root entry and hides it from lookups and listings.
constexpr char kPrivateRoot[] = ".reiserfs_priv";
constexpr std::uint32_t kPrivateRootLength = sizeof kPrivateRoot - 1;

// Only the root directory hides this name; in any other directory it is an ordinary entry. The
// length is compared first, so name needs no terminator.
bool IsPrivateRoot(const ReiserObjectEntry* dir, const std::uint8_t* name, std::uint32_t length) noexcept {
    if (dir->stat_.dirId != kRootDirId || dir->stat_.objectId != kRootObjectId || length != kPrivateRootLength) {
        return false;
    }
    for (std::uint32_t i = 0; i < length; ++i) {
        if (name[i] != static_cast<std::uint8_t>(kPrivateRoot[i])) return false;
    }
    return true;
}

// Copies the entry out so that the result outlives the search path. The name must not exceed
// kMaxName: Enumerate skips longer ones, and Lookup turns them away before LookupExact compares.
void Remember(MemoryOps* memory, const EntryRecord& e, ReiserFoundName* found) noexcept {
    EntryObject(e, &found->dirId, &found->objectId);
    found->offset = e.offset;
    found->length = e.nameLength;
    memory->Copy(found->name, e.name, e.nameLength);
    found->name[e.nameLength] = '\0';
}

}  // namespace

ReiserDir::~ReiserDir() {
    // Open children go first, while this directory still holds its object.
    CloseChildren();
    if (object_ != nullptr) object_->Release();
    object_ = nullptr;
}

// Takes a reference of its own, which the destructor gives back; the caller still has to release
// the one it came with. object_ is set before Open, so the destructor finds it even if Open fails.
VexlStatus ReiserDir::Make(ReiserDir* parent, ReiserObjectEntry* object, const char* name,
                           std::uint32_t length) noexcept {
    object_ = object;
    object->AddRef();
    return Open(parent, VEXL_NAME_8BIT, name, VEXL_NODE_DIR, length, 0, nullptr, 0);
}

VexlStatus ReiserDir::GetInfo(FsEntryInfo* info) noexcept {
    if (object_ == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    return object_->GetNodeInfo(*this, info);
}

// Calls visit for each listable entry from *offset on, until it returns false or the directory
// runs out. When visit stops it, *offset is that entry's own offset, so a caller that wants to go
// on must start one past it. When the directory runs out, *end is true and *offset is unchanged.
template <class Visit>
VexlStatus ReiserDir::Enumerate(std::uint32_t* offset, bool* end, Visit&& visit) noexcept {
    Mount* m = Vol()->Context();
    const std::uint32_t dirId = object_->stat_.dirId;
    const std::uint32_t objectId = object_->stat_.objectId;
    // Offset 0 stands for the start of the directory.
    std::uint64_t next = *offset == 0 ? kDotOffset : *offset;
    *end = false;
    Path path(m);
    for (;;) {
        Key key;
        key.dirId = dirId;
        key.objectId = objectId;
        key.offset = next;
        key.type = kTypeEntry;
        std::uint32_t index = 0;
        bool found = false;
        bool inItem = false;
        VexlStatus st = SearchEntry(m, key, &path, &index, &found, &inItem);
        if (st != VEXL_SUCCESS) return st;
        // No entry item of this directory covers the key: that is the end of the listing, not an
        // error.
        if (!inItem) break;
        std::uint32_t count = 0;
        st = CheckEntryItem(path, &count);
        if (st != VEXL_SUCCESS) return st;
        for (std::uint32_t i = index; i < count; ++i) {
            EntryRecord e;
            LoadEntry(path, i, &e);
            // The length limit also protects the visitors, which copy the name into buffers of
            // kMaxName + 1 bytes.
            if (!e.visible || e.nameLength == 0 || e.nameLength > kMaxName) continue;
            if (IsPrivateRoot(object_, e.name, e.nameLength)) continue;
            if (!visit(e)) {
                *offset = e.offset;
                return VEXL_SUCCESS;
            }
        }
        // Where the directory goes on: the next item of the leaf, or the leaf to the right.
        std::uint64_t following = 0;
        const Path::Level& leaf = path.Leaf();
        // With the path at item 4 of 6, the head of item 5 is read from this leaf. A head of
        // another object or type means the directory is finished.
        if (leaf.position + 1 < path.LeafItems()) {
            const std::uint8_t* ih = path.LeafData() + kBlockHeadSize + (leaf.position + 1) * kItemHeadSize;
            if (LoadLe32(ih) != dirId || LoadLe32(ih + 4) != objectId || KeyType(ih) != kTypeEntry) break;
            following = KeyOffset(ih);
        } else {
            // This was the leaf's last item, so the path's right key takes the place of the next
            // head; the following round searches the tree from it.
            Key right;
            RightKey(path, &right);
            if (right.dirId != dirId || right.objectId != objectId || right.type != kTypeEntry) break;
            following = right.offset;
        }
        // Keys rise through the tree; one that does not is damage, and would loop for ever.
        if (following <= next) return VEXL_ERR_CORRUPT;
        next = following;
    }
    *end = true;
    return VEXL_SUCCESS;
}

// Finds a name byte for byte through its hash. Names that share a hash differ in generation, so
// the search walks backwards through that chain, across items if needed, and gives up at the first
// entry with another hash.
VexlStatus ReiserDir::LookupExact(const char* name, std::uint32_t length, ReiserFoundName* found) noexcept {
    Mount* m = Vol()->Context();
    Key key;
    key.dirId = object_->stat_.dirId;
    key.objectId = object_->stat_.objectId;
    key.offset = NameOffset(m->hash, name, length);
    key.type = kTypeEntry;
    const std::uint32_t hash = static_cast<std::uint32_t>(key.offset) & kHashMask;
    if (IsPrivateRoot(object_, reinterpret_cast<const std::uint8_t*>(name), length)) return VEXL_ERR_NOT_FOUND;
    Path path(m);
    // Each round moves to a lower offset; the bound ends the walk on a damaged tree.
    for (std::uint32_t round = 0; round < kMaxChainItems; ++round) {
        std::uint32_t index = 0;
        bool exact = false;
        bool inItem = false;
        VexlStatus st = SearchEntry(m, key, &path, &index, &exact, &inItem);
        if (st != VEXL_SUCCESS) return st;
        if (!inItem) return VEXL_ERR_NOT_FOUND;
        // From the last entry at or before the offset back over the names of the same hash.
        std::uint32_t i = exact ? index + 1 : index;
        EntryRecord e;
        while (i-- > 0) {
            LoadEntry(path, i, &e);
            if ((e.offset & kHashMask) != hash) return VEXL_ERR_NOT_FOUND;
            if (e.visible && e.nameLength == length && memory_->Compare(e.name, name, length) == 0) {
                Remember(memory_, e, found);
                return VEXL_SUCCESS;
            }
        }
        // The chain may go on in the item before this one.
        LoadEntry(path, 0, &e);
        // Generation 0 is the first of its hash, so nothing earlier can match. From generation 3,
        // offset - 1 searches on at generation 2 of the same hash.
        if ((e.offset & kHashMask) != hash || (e.offset & kGenerationMask) == 0) return VEXL_ERR_NOT_FOUND;
        key.offset = e.offset - 1;
    }
    return VEXL_ERR_CORRUPT;
}

// Tries the exact name first, which costs a tree search; only a miss on a host that ignores case
// pays for reading the whole directory. There the first match in key order wins.
VexlStatus ReiserDir::Lookup(NameType type, const void* name, std::uint32_t length, ReiserFoundName* found) noexcept {
    if (name == nullptr || object_ == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    char sought[kMaxName * 3 + 3];
    std::uint32_t n = 0;
    VexlStatus st = NarrowName(strings_, type, name, length, sought, sizeof sought - 1, &n);
    // A name too long for the buffer cannot be an entry, so it is a plain miss rather than an
    // error.
    if (st != VEXL_SUCCESS) return st == VEXL_ERR_NAME_TOO_LONG ? VEXL_ERR_NOT_FOUND : st;
    if (n > kMaxName) return VEXL_ERR_NOT_FOUND;
    st = LookupExact(sought, n, found);
    if (st != VEXL_ERR_NOT_FOUND) return st;
    // A host that matches names without case finds them the same way here.
    if (strings_->NameCompare(VEXL_NAME_8BIT, "a", "A", 1) != VEXL_SUCCESS) return VEXL_ERR_NOT_FOUND;
    bool matched = false;
    bool end = false;
    std::uint32_t offset = 0;
    char entry[kMaxName + 1];
    st = Enumerate(&offset, &end, [&](const EntryRecord& e) noexcept {
        memory_->Copy(entry, e.name, e.nameLength);
        entry[e.nameLength] = '\0';
        // True tells Enumerate to go on, false to stop.
        if (strings_->NameCompare(VEXL_NAME_8BIT, entry, sought, 1) != VEXL_SUCCESS) return true;
        Remember(memory_, e, found);
        matched = true;
        return false;
    });
    if (st != VEXL_SUCCESS) return st;
    return matched ? VEXL_SUCCESS : VEXL_ERR_NOT_FOUND;
}

// Reads the object's data, then adds the name as the directory spells it, not as the caller wrote
// it. The info is cleared first, so it is all zeros if the object cannot be fetched.
VexlStatus ReiserDir::FillInfo(const ReiserFoundName& found, FsEntryInfo* info) noexcept {
    memory_->Fill(info, 0, sizeof *info);
    ReiserObjectEntry* object = nullptr;
    VexlStatus st = Vol()->GetObject(found.dirId, found.objectId, &object);
    if (st != VEXL_SUCCESS) return st;
    st = object->GetInfo(info);
    object->Release();
    if (st != VEXL_SUCCESS) return st;
    info->longNameType = VEXL_NAME_8BIT;
    // The extra byte is the terminator that Remember wrote.
    memory_->Copy(info->longName.narrow, found.name, found.length + 1);
    info->longNameLength = static_cast<std::uint16_t>(found.length);
    return VEXL_SUCCESS;
}

// Looks the name up, then lets OpenChildOrReuse either share an open child that passes same or set
// up a new node with init. Node decides whether a directory or a file is wanted.
template <class Node, class Out>
VexlStatus ReiserDir::OpenNamed(NameType type, const void* name, std::uint32_t length, Out** out) noexcept {
    if (out == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *out = nullptr;
    ReiserFoundName found;
    VexlStatus st = Lookup(type, name, length, &found);
    if (st != VEXL_SUCCESS) return st;
    constexpr bool wantDir = std::is_same_v<Node, ReiserDir>;
    // The object alone is not enough: hard links can give one file two names in a directory, and
    // each name needs its own node.
    auto same = [&](Node& n) noexcept {
        return n.Object() != nullptr && n.Object()->stat_.dirId == found.dirId &&
               n.Object()->stat_.objectId == found.objectId && n.NameEquals(type, name, length) == VEXL_SUCCESS;
    };
    auto init = [&](Node* n) noexcept {
        ReiserObjectEntry* object = nullptr;
        VexlStatus s = Vol()->GetObject(found.dirId, found.objectId, &object);
        if (s != VEXL_SUCCESS) return s;
        // No item key reaches a byte past the largest offset: such a size is damage.
        if (object->IsDir() != wantDir) {
            s = VEXL_ERR_NOT_FOUND;
        } else if (object->stat_.size > kMaxKeyOffset) {
            s = VEXL_ERR_CORRUPT;
        } else {
            s = n->Make(this, object, found.name, found.length);
        }
        // Drops the reference from GetObject on every outcome; after a successful Make the node
        // has its own.
        object->Release();
        return s;
    };
    return OpenChildOrReuse<Node>(out, same, init, Vol());
}

VexlStatus ReiserDir::OpenSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept {
    return OpenNamed<ReiserDir>(type, name, length, dir);
}

VexlStatus ReiserDir::OpenFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept {
    return OpenNamed<ReiserFile>(type, name, length, file);
}

// Once CheckOpenChild accepts dir, it is closed and deleted even if closing its children fails.
// The error returned then is theirs, and dir must not be used again.
VexlStatus ReiserDir::CloseSubdir(FsDir* dir) noexcept {
    VexlStatus st = CheckOpenChild(dir);
    if (st != VEXL_SUCCESS) return st;
    auto d = static_cast<ReiserDir*>(dir);
    st = d->CloseChildren();
    d->Close();
    delete d;
    return st;
}

VexlStatus ReiserDir::RefuseChange() noexcept {
    return Vol()->ReadOnly() ? VEXL_ERR_READ_ONLY : VEXL_ERR_NOT_IMPLEMENTED;
}

VexlStatus ReiserDir::CreateSubdir(NameType, const void*, std::uint32_t, FsDir** dir) noexcept {
    // The caller's pointer is cleared even though the call is refused, so no stale value is taken
    // for a new node.
    if (dir != nullptr) *dir = nullptr;
    return RefuseChange();
}

VexlStatus ReiserDir::CreateFile(NameType, const void*, std::uint32_t, FsFile** file) noexcept {
    if (file != nullptr) *file = nullptr;
    return RefuseChange();
}

// Removes nothing. The lookup and the object fetch only decide which error the caller sees: a
// missing name gives VEXL_ERR_NO_MORE, an unreadable object its own error, and the rest the
// refusal.
VexlStatus ReiserDir::Delete(NameType type, const void* name, std::uint32_t length) noexcept {
    ReiserFoundName found;
    VexlStatus st = Lookup(type, name, length, &found);
    if (st == VEXL_ERR_NOT_FOUND) return VEXL_ERR_NO_MORE;
    if (st != VEXL_SUCCESS) return st;
    ReiserObjectEntry* object = nullptr;
    st = Vol()->GetObject(found.dirId, found.objectId, &object);
    if (st != VEXL_SUCCESS) return st;
    object->Release();
    return RefuseChange();
}

VexlStatus ReiserDir::Rename(NameType type, const void* name, std::uint32_t length, NameType, FsDir*, const void*,
                             std::uint32_t) noexcept {
    // Delete serves here as a test that the old name exists. This holds only as long as Delete
    // leaves the directory unchanged.
    return Delete(type, name, length) == VEXL_ERR_NO_MORE ? VEXL_ERR_NO_MORE : RefuseChange();
}

VexlStatus ReiserDir::SetEntryInfo(NameType type, const void* name, std::uint32_t length, const FsEntryInfo* info,
                                   std::uint32_t) noexcept {
    if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (Vol()->ReadOnly()) return VEXL_ERR_READ_ONLY;
    ReiserFoundName found;
    VexlStatus st = Lookup(type, name, length, &found);
    if (st != VEXL_SUCCESS) return st;
    // Stat data is not written back: a change that would only live until the unmount is refused.
    return VEXL_ERR_NOT_IMPLEMENTED;
}

// Only stores the pattern; the directory is first read by FindNext.
VexlStatus ReiserDir::FindFirst(NameType type, const void* pattern, std::uint32_t length, FsFind** find) noexcept {
    if (find == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *find = nullptr;
    if (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16) return VEXL_ERR_NO_MEMORY;
    ReiserFind* f = new (memory_) ReiserFind(this);
    if (f == nullptr) return VEXL_ERR_NO_MEMORY;
    std::uint32_t n = 0;
    // A missing pattern, or one that cannot be narrowed, becomes "*".
    if (pattern == nullptr ||
        NarrowName(strings_, type, pattern, length, f->pattern_, sizeof f->pattern_ - 1, &n) != VEXL_SUCCESS) {
        f->pattern_[0] = '*';
        f->pattern_[1] = '\0';
    }
    *find = f;
    return VEXL_SUCCESS;
}

// Returns one match per call. The position kept in find is an entry offset, not a count, so each
// call searches the tree afresh; kEnd marks a finished search, and later calls then return at
// once.
VexlStatus ReiserDir::FindNext(FsFind* find, FsEntryInfo* info) noexcept {
    if (find == nullptr || info == nullptr || object_ == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    auto f = static_cast<ReiserFind*>(find);
    if (f->GetPosition() == kEnd) return VEXL_ERR_NOT_FOUND;
    std::uint32_t offset = f->GetPosition();
    bool end = false;
    bool matched = false;
    ReiserFoundName found;
    char entry[kMaxName + 1];
    VexlStatus st = Enumerate(&offset, &end, [&](const EntryRecord& e) noexcept {
        memory_->Copy(entry, e.name, e.nameLength);
        entry[e.nameLength] = '\0';
        if (strings_->NameCompare(VEXL_NAME_8BIT, entry, f->pattern_, 0) != VEXL_SUCCESS) return true;
        Remember(memory_, e, &found);
        matched = true;
        return false;
    });
    // The position is still the old one, so another call tries the same place again.
    if (st != VEXL_SUCCESS) return st;
    if (!matched) {
        f->SetPosition(kEnd);
        return VEXL_ERR_NOT_FOUND;
    }
    // The next call starts one past this entry: offset 2 gives 3. The position moves before
    // FillInfo, so an entry whose object cannot be read fails once and does not block the rest of
    // the listing.
    f->SetPosition(found.offset + 1 == kEnd ? kEnd : found.offset + 1);
    return FillInfo(found, info);
}

VexlStatus ReiserDir::LookupEntry(NameType type, const void* name, std::uint32_t length, FsEntryInfo* info) noexcept {
    if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    ReiserFoundName found;
    VexlStatus st = Lookup(type, name, length, &found);
    if (st != VEXL_SUCCESS) return st;
    return FillInfo(found, info);
}

// The identity is the object id alone, without the directory id. An entry that names object 1
// yields the root's id, since Remember has already translated it.
VexlStatus ReiserDir::GetEntryId(NameType type, const void* name, std::uint32_t length,
                                 std::uint32_t* identity) noexcept {
    if (identity == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    ReiserFoundName found;
    VexlStatus st = Lookup(type, name, length, &found);
    if (st != VEXL_SUCCESS) return st;
    *identity = found.objectId;
    return VEXL_SUCCESS;
}
