// HFS+ directories: thin objects over the catalog operations.
#include "hfs.h"

using namespace Vexl::hfs;

namespace {

constexpr char kModule[] = "hfs\\dirhfs";

// What FindNext passes through the untyped context of EnumerateFolder to MatchEntry.
struct FindContext {
    HfsFind* find;
    StringOps* strings;
};

// The result tells the enumeration whether to go on: false stops at this entry and takes it, true
// skips it. Without string operations a pattern cannot be compared, so no entry is taken unless
// the search matches all.
bool MatchEntry(void* context, const FsEntryInfo& info) noexcept {
    auto* c = static_cast<FindContext*>(context);
    if (c->find->matchAll) return false;  // stop: this one is taken
    if (c->strings == nullptr) return true;
    const VexlStatus st = c->strings->NameCompare(VEXL_NAME_UTF16, info.longName.wide, c->find->pattern.Data(), 0);
    return st != VEXL_SUCCESS;  // keep going while the entry does not match
}

// Stored (decomposed) form of a name given by a caller or held by a node, for comparisons.
bool StoredForm(StringOps* strings, MemoryOps* memory, NameType type, const void* name, std::uint32_t length,
                char16_t* out, std::uint32_t* n) noexcept {
    NameString s(memory);
    // The name first becomes UTF-16 whatever its type, then is decomposed. VEXL_LENGTH_MEASURE is
    // passed to Set as -1, other lengths as they are. A name that cannot be converted or
    // decomposed within kMaxNameUnits + 1 gives false.
    if (s.Set(type, name, length == VEXL_LENGTH_MEASURE ? -1 : static_cast<std::int32_t>(length), strings, false) !=
        VEXL_SUCCESS) {
        return false;
    }
    return HfsDecomposeName(s.Data(), s.Length(), out, n, kMaxNameUnits + 1);
}

}  // namespace

HfsDir::~HfsDir() = default;

// Fills a new directory object from its catalog key and record, then opens it under the name found
// there. The object keeps its own copies of both, so the caller's buffers may go afterwards.
VexlStatus HfsDir::Make(HfsDir* parent, const std::uint8_t* key, const std::uint8_t* record) noexcept {
    memory_->Copy(record_, record, kFolderRecordSize);
    // The length at the front of a catalog key does not count its own two bytes: a key with length
    // 16 takes up 18. The copy is cut at the buffer size so that a damaged length cannot overrun
    // key_.
    const std::uint32_t k = 2 + LoadBe16(key);
    memory_->Copy(key_, key, k <= kKeyBufferSize ? k : kKeyBufferSize);
    // Bytes 2 to 5 of the key hold the parent's CNID. A folder without a parent object that is not
    // the root takes the ordinary path below.
    if (parent == nullptr && LoadBe32(key + 2) == kCnidRootParent) {
        // The root carries the volume's name (its label) and is reached as "/".
        FsEntryInfo info;
        Vol()->RecordToEntryInfo(record, key, &info);
        return Open(nullptr, VEXL_NAME_UTF16, info.longName.wide, VEXL_NODE_DIR, info.longNameLength, 0, nullptr, 0);
    }
    FsEntryInfo info;
    if (!Vol()->RecordToEntryInfo(record, key, &info)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    return Open(parent, VEXL_NAME_UTF16, info.longName.wide, VEXL_NODE_DIR, info.longNameLength, 0, nullptr, 0);
}

// Both names are brought to the decomposed form before they are compared, so a caller's single
// U+00E9 equals a stored "e" followed by U+0301. Whether case counts depends on the volume. A name
// that cannot be converted gives -1, which is neither a match nor VEXL_ERR_NOT_FOUND.
VexlStatus HfsDir::NameEquals(NameType type, const void* name, std::uint32_t length) noexcept {
    if (name == nullptr || length == 0) return VEXL_ERR_INVALID_PARAMETER;
    char16_t a[kMaxNameUnits + 2];
    char16_t b[kMaxNameUnits + 2];
    std::uint32_t na = 0;
    std::uint32_t nb = 0;
    if (!StoredForm(strings_, memory_, type, name, length, a, &na) ||
        !StoredForm(strings_, memory_, longType_, longName_, longLength_, b, &nb)) {
        return static_cast<VexlStatus>(-1);
    }
    return HfsCompareNames(a, na, b, nb, Vol()->IsCaseSensitive()) == 0 ? VEXL_SUCCESS : VEXL_ERR_NOT_FOUND;
}

VexlStatus HfsDir::GetInfo(FsEntryInfo* info) noexcept {
    if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    std::uint8_t key[kKeyBufferSize];
    std::uint8_t record[kRecordBufferSize];
    // The catalog's current record, not the copy taken at open.
    VexlStatus st = Vol()->FolderRecord(Cnid(), key, record);
    if (st != VEXL_SUCCESS) return st;
    // The object's own copy follows the catalog, so later users of record_ see the fresh state.
    memory_->Copy(record_, record, kFolderRecordSize);
    return Vol()->RecordToEntryInfo(record, key, info) ? VEXL_SUCCESS : VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
}

VexlStatus HfsDir::SetInfo(const FsEntryInfo* info, std::uint32_t flags) noexcept {
    // The checks, the lookup and the update run inside one journaled operation, so the record that
    // is read is the one that is changed.
    return Journaled(Vol(), [&]() noexcept -> VexlStatus {
        VexlStatus st = Vol()->CheckWritable();
        if (st != VEXL_SUCCESS) return st;
        if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
        // The attributes and times of reserved CNIDs cannot be set through this call.
        if (Vol()->IsReservedCnid(Cnid())) return VEXL_ERR_UNSUPPORTED;
        std::uint8_t key[kKeyBufferSize];
        std::uint8_t record[kRecordBufferSize];
        st = Vol()->FolderRecord(Cnid(), key, record);
        if (st != VEXL_SUCCESS) return st;
        // A null pointer stands for a field to leave alone: with only VEXL_SET_WRITE_TIME set, the
        // other three are null. Cnid() and record_ go along because this folder is open as an
        // object; SetEntryInfo works by name and passes 0 and null.
        return Vol()->UpdateRecord(key, (flags & VEXL_SET_ATTRIBUTES) != 0 ? &info->attributes : nullptr,
                                   (flags & VEXL_SET_CREATION_TIME) != 0 ? &info->creationTime : nullptr,
                                   (flags & VEXL_SET_ACCESS_TIME) != 0 ? &info->accessTime : nullptr,
                                   (flags & VEXL_SET_WRITE_TIME) != 0 ? &info->writeTime : nullptr, nullptr, Cnid(),
                                   record_);
    });
}

std::uint32_t HfsDir::GetId() noexcept { return Cnid(); }

std::uint32_t HfsDir::GetParentId(std::uint32_t nameIndex) noexcept {
    // A folder has one name here, so only index 0 has a parent; other indexes give 0xFFFFFFFF.
    return nameIndex != 0 ? 0xFFFFFFFFu : LoadBe32(key_ + 2);
}

// Makes the object that fits the record's type and fills it through its Make. Whatever is not a
// folder record is opened as a file, so callers that need a certain type test it first.
VexlStatus HfsDir::OpenFromRecord(const std::uint8_t* key, const std::uint8_t* record, FsNode** node) noexcept {
    if (LoadBe16(record) == kRecFolder) {
        FsDir* dir = nullptr;
        VexlStatus st = MakeChild<HfsDir>(&dir, [&](HfsDir* d) noexcept { return d->Make(this, key, record); }, Vol());
        *node = dir;
        return st;
    }
    FsFile* file = nullptr;
    VexlStatus st = MakeChild<HfsFile>(&file, [&](HfsFile* f) noexcept { return f->Make(this, key, record); }, Vol());
    *node = file;
    return st;
}

VexlStatus HfsDir::OpenEntry(NameType type, const void* name, std::uint32_t length, FsNode** node,
                             FsEntryInfo* info) noexcept {
    if (node == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *node = FindOpenChild(type, name, length, -1);
    // An entry that is already open is handed out again rather than getting a second object with
    // its own copy of the record. The -1 in the search accepts files and folders, where OpenSubdir
    // passes 1 and OpenFile 0.
    if (*node == nullptr) {
        std::uint8_t key[kKeyBufferSize];
        std::uint8_t record[kRecordBufferSize];
        VexlStatus st = Vol()->LookupByName(Cnid(), type, name, length, record, key);
        if (st != VEXL_SUCCESS) return st;
        st = OpenFromRecord(key, record, node);
        if (st != VEXL_SUCCESS) return st;
    }
    return info != nullptr ? (*node)->GetInfo(info) : VEXL_SUCCESS;
}

VexlStatus HfsDir::OpenSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept {
    if (dir == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *dir = static_cast<FsDir*>(FindOpenChild(type, name, length, 1));
    if (*dir != nullptr) return VEXL_SUCCESS;
    std::uint8_t key[kKeyBufferSize];
    std::uint8_t record[kRecordBufferSize];
    VexlStatus st = Vol()->LookupByName(Cnid(), type, name, length, record, key);
    if (st != VEXL_SUCCESS) return st;
    // A file of this name counts as not found. The test must come before the open, because the
    // cast to FsDir below relies on the record being a folder.
    if (LoadBe16(record) != kRecFolder) return VEXL_ERR_NOT_FOUND;
    FsNode* node = nullptr;
    st = OpenFromRecord(key, record, &node);
    *dir = static_cast<FsDir*>(node);
    return st;
}

VexlStatus HfsDir::OpenFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept {
    if (file == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *file = static_cast<FsFile*>(FindOpenChild(type, name, length, 0));
    if (*file != nullptr) return VEXL_SUCCESS;
    std::uint8_t key[kKeyBufferSize];
    std::uint8_t record[kRecordBufferSize];
    VexlStatus st = Vol()->LookupByName(Cnid(), type, name, length, record, key);
    if (st != VEXL_SUCCESS) return st;
    // The same guard for the cast to FsFile: a folder of this name counts as not found.
    if (LoadBe16(record) != kRecFile) return VEXL_ERR_NOT_FOUND;
    FsNode* node = nullptr;
    st = OpenFromRecord(key, record, &node);
    *file = static_cast<FsFile*>(node);
    return st;
}

VexlStatus HfsDir::CloseSubdir(FsDir* dir) noexcept {
    // Nothing is touched unless dir is an open child of this directory.
    VexlStatus st = CheckOpenChild(dir);
    if (st != VEXL_SUCCESS) return st;
    st = dir->CloseChildren();
    // The directory is closed even if closing its children failed, and the first error is the one
    // returned. The qualified name matters: a plain CloseSubdir would call this method again.
    VexlStatus cs = FsDir::CloseSubdir(dir);
    return st != VEXL_SUCCESS ? st : cs;
}

VexlStatus HfsDir::CloseFile(FsFile* file) noexcept {
    return Journaled(Vol(), [&]() noexcept -> VexlStatus {
        VexlStatus st = CheckOpenChild(file);
        if (st != VEXL_SUCCESS) return st;
        // Pending times are written before the object goes.
        st = file->Flush(0);
        // Runs even when the flush failed, so the object does not stay open; the flush error then
        // takes precedence over the result of the close.
        VexlStatus cs = FsDir::CloseFile(file);
        return st != VEXL_SUCCESS ? st : cs;
    });
}

// Creates the record and, if the caller wants the object, opens it by the same name within the
// same journaled operation. With a null dir the folder is only created.
VexlStatus HfsDir::CreateSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept {
    return Journaled(Vol(), [&]() noexcept -> VexlStatus {
        // Cleared first, so that a failed creation leaves the caller with null and not an old
        // pointer.
        if (dir != nullptr) *dir = nullptr;
        VexlStatus st = Vol()->CreateRecord(this, type, name, length, true, nullptr);
        if (st != VEXL_SUCCESS || dir == nullptr) return st;
        return OpenSubdir(type, name, length, dir);
    });
}

VexlStatus HfsDir::CreateFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept {
    return Journaled(Vol(), [&]() noexcept -> VexlStatus {
        if (file != nullptr) *file = nullptr;
        // The same steps as in CreateSubdir; the false asks for a file record where that passes
        // true for a folder.
        VexlStatus st = Vol()->CreateRecord(this, type, name, length, false, nullptr);
        if (st != VEXL_SUCCESS || file == nullptr) return st;
        return OpenFile(type, name, length, file);
    });
}

VexlStatus HfsDir::Delete(NameType type, const void* name, std::uint32_t length) noexcept {
    return Journaled(Vol(), [&]() noexcept -> VexlStatus {
        return Vol()->DeleteRecord(this, type, name, length);
    });
}

VexlStatus HfsDir::DeleteContents() noexcept {
    // Open children are refused up front, since their objects would outlive the records they stand
    // for.
    if (OpenFiles() != nullptr || OpenSubdirs() != nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CHILDREN_OPEN);
    std::uint8_t key[kKeyBufferSize];
    std::uint8_t record[kRecordBufferSize];
    for (;;) {
        // Starts again from the beginning of the folder in each pass, because the deletion has
        // just removed the entry a cursor would stand on. Without a match callback the first entry
        // is taken. The loop ends when none is left; an error midway leaves the earlier entries
        // deleted.
        VexlStatus st = Vol()->EnumerateFolder(Cnid(), key, record, true, nullptr, nullptr, nullptr, nullptr);
        if (st == VEXL_ERR_NOT_FOUND) return VEXL_SUCCESS;
        if (st != VEXL_SUCCESS) return st;
        st = Vol()->DeleteByKey(Cnid(), key, record);
        if (st != VEXL_SUCCESS) return st;
    }
}

// Prepares a search without reading the catalog; the first FindNext does that, so an empty folder
// still gives a find object.
VexlStatus HfsDir::FindFirst(NameType type, const void* pattern, std::uint32_t length, FsFind** find) noexcept {
    if (find == nullptr || pattern == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *find = nullptr;
    // The owner frees the object on the early returns below; release hands it to the caller at the
    // end.
    FsOwner<HfsFind> f(new (memory_) HfsFind(this));
    if (!f) return VEXL_ERR_NO_MEMORY;
    f->pattern.Init(memory_);
    const std::uint32_t units = NameUnits(type, pattern, length == VEXL_LENGTH_MEASURE ? 0xFFFFFFFFu : length);
    // A lone "*" or an empty pattern takes all entries and skips the comparison. The length is
    // tested first, so an empty pattern is not read. Something like "*.txt" has 5 units and goes
    // on to be stored as a pattern.
    const bool star = units == 1 && (type == VEXL_NAME_8BIT ? *static_cast<const char*>(pattern) == '*'
                                                            : *static_cast<const char16_t*>(pattern) == u'*');
    if (star || units == 0) {
        f->matchAll = true;
    } else {
        VexlStatus st = f->pattern.Set(type, pattern, static_cast<std::int32_t>(units), strings_, true);
        if (st != VEXL_SUCCESS) return st;
    }
    f->Reset();
    *find = f.release();
    return VEXL_SUCCESS;
}

void HfsFind::SetPosition(std::uint32_t position) noexcept {
    position_ = position;
    // Clearing started sends the next FindNext back to the beginning of the folder.
    if (position <= 2) started = false;
}

// The stored key and record need no clearing: with started false, FindNext asks for a fresh start
// and does not pass the generation.
void HfsFind::Reset() noexcept {
    position_ = 0;
    started = false;
    atEnd = false;
}

// Returns one matching entry per call. The find object carries the state between calls: the key
// and record of the last entry, and the catalog generation that tells whether the cursor still
// stands there.
VexlStatus HfsDir::FindNext(FsFind* find, FsEntryInfo* info) noexcept {
    if (find == nullptr || info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    auto* f = static_cast<HfsFind*>(find);
    // Once a call has failed, for whatever reason, later ones answer VEXL_ERR_NOT_FOUND until
    // Reset.
    if (f->atEnd) return VEXL_ERR_NOT_FOUND;
    FindContext context{f, strings_};
    // Onward from the catalog's cursor while no other catalog call moved it, else from the last name.
    VexlStatus st = Vol()->EnumerateFolder(Cnid(), f->key, f->record, !f->started, f->started ? &f->generation : nullptr,
                                           &MatchEntry, &context, info);
    f->started = true;
    // Taken after the enumeration, so that the search's own movement of the cursor is not mistaken
    // for someone else's.
    f->generation = Vol()->CatalogGeneration();
    if (st != VEXL_SUCCESS) {
        f->atEnd = true;
        return st;
    }
    f->Advance();
    return VEXL_SUCCESS;
}

// Answers from the catalog without making a node, so the caller has nothing to close afterwards.
VexlStatus HfsDir::LookupEntry(NameType type, const void* name, std::uint32_t length, FsEntryInfo* info) noexcept {
    if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    std::uint8_t key[kKeyBufferSize];
    std::uint8_t record[kRecordBufferSize];
    VexlStatus st = Vol()->LookupByName(Cnid(), type, name, length, record, key);
    if (st != VEXL_SUCCESS) return st;
    return Vol()->RecordToEntryInfo(record, key, info) ? VEXL_SUCCESS : VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
}

VexlStatus HfsDir::SetEntryInfo(NameType type, const void* name, std::uint32_t length, const FsEntryInfo* info,
                                std::uint32_t flags) noexcept {
    return Journaled(Vol(), [&]() noexcept -> VexlStatus {
        VexlStatus st = Vol()->CheckWritable();
        if (st != VEXL_SUCCESS) return st;
        if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
        std::uint8_t key[kKeyBufferSize];
        std::uint8_t record[kRecordBufferSize];
        // The lookup yields the key as the catalog stores it, and UpdateRecord is given that key
        // rather than the caller's spelling of the name.
        st = Vol()->LookupByName(Cnid(), type, name, length, record, key);
        if (st != VEXL_SUCCESS) return st;
        return Vol()->UpdateRecord(key, (flags & VEXL_SET_ATTRIBUTES) != 0 ? &info->attributes : nullptr,
                                   (flags & VEXL_SET_CREATION_TIME) != 0 ? &info->creationTime : nullptr,
                                   (flags & VEXL_SET_ACCESS_TIME) != 0 ? &info->accessTime : nullptr,
                                   (flags & VEXL_SET_WRITE_TIME) != 0 ? &info->writeTime : nullptr, nullptr, 0, nullptr);
    });
}

VexlStatus HfsDir::Rename(NameType type, const void* name, std::uint32_t length, NameType newType, FsDir* target,
                          const void* newName, std::uint32_t newLength) noexcept {
    return Journaled(Vol(), [&]() noexcept -> VexlStatus {
        VexlStatus st = Vol()->CheckWritable();
        if (st != VEXL_SUCCESS) return st;
        // Without a target the entry keeps its folder and only the name changes. A given target
        // must be an HfsDir, as the cast is not checked.
        auto* to = target != nullptr ? static_cast<HfsDir*>(target) : this;
        return Vol()->RenameRecord(this, type, name, length, to, newType, newName, newLength, false);
    });
}

VexlStatus HfsDir::GetEntryId(NameType type, const void* name, std::uint32_t length, std::uint32_t* identity) noexcept {
    if (identity == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    std::uint8_t key[kKeyBufferSize];
    std::uint8_t record[kRecordBufferSize];
    VexlStatus st = Vol()->LookupByName(Cnid(), type, name, length, record, key);
    if (st != VEXL_SUCCESS) return st;
    *identity = LoadBe32(record + kCrCnid);
    return VEXL_SUCCESS;
}

VexlStatus HfsDir::CountEntries(bool* isEmpty, std::uint32_t* subdirs, std::uint32_t* files) noexcept {
    return Vol()->CountFolderEntries(Cnid(), isEmpty, subdirs, files);
}
