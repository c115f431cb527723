// ZIP directories (implied by entry names), files (inflated entry data) and enumeration.
#include <cstring>

#include "zip.h"

namespace {

constexpr char kModule[] = "zip\\zipdir";

// The 8-bit archive form of a caller's name; the host converts, and a host that cannot convert
// gets 8-bit names through unchanged.
VexlStatus ToArchiveName(StringOps* strings, NameType type, const void* name, std::uint32_t length, char* out,
                         std::uint32_t capacity, std::uint32_t* outLength) noexcept {
    VexlStatus st = strings->ConvertToArchiveName(type, name, length, out, capacity, outLength);
    // Only an 8-bit name can be copied as it stands. For other types the host's NOT_IMPLEMENTED
    // goes back to the caller, since their bytes are not archive characters. The copy adds no
    // terminator: outLength alone gives the end.
    if (st == VEXL_ERR_NOT_IMPLEMENTED && type == VEXL_NAME_8BIT) {
        if (length > capacity) return VEXL_ERR_BUFFER_TOO_SMALL;
        std::memcpy(out, name, length);
        *outLength = length;
        return VEXL_SUCCESS;
    }
    return st;
}

// Fills an entry record: times and sizes from the entry, the name as given (archive characters).
VexlStatus FillRecord(StringOps* strings, const ZipEntry* entry, const char* name,
                      std::uint32_t length, std::uint32_t attributes, FsEntryInfo* info) noexcept {
    // Clearing the whole record first means that fields left unset below read as zero, as they do
    // for a root directory of an archive without entries, where entry is null.
    std::memset(info, 0, sizeof *info);
    if (entry != nullptr) {
        const std::uint64_t t = ZipDosTimeToFileTime(entry->dosDate);
        info->creationTime = t;
        info->accessTime = t;
        info->writeTime = t;
        info->driverFlags = entry->internal;
        // A directory's size stays 0. The entry passed for an implied directory is really one that
        // lies below it, so its size would belong to something else.
        if ((attributes & VEXL_ATTR_DIRECTORY) == 0) info->size = entry->uncompressedSize;
        // Callers that pass an entry from below an implied directory must reset this to 0
        // afterwards, or the directory would carry the identity of that other entry.
        info->identity = entry->index;
    }
    info->attributes = attributes;
    info->shortNameType = VEXL_NAME_8BIT;
    std::uint32_t out = 0;
    VexlStatus st = strings->ConvertArchiveName(VEXL_NAME_8BIT, name, length, info->longName.wide,
                                                VEXL_MAX_LONG_NAME, &out);
    if (st == VEXL_SUCCESS) {
        info->longName.wide[out] = 0;
        info->longNameType = VEXL_NAME_UTF16;
        info->longNameLength = static_cast<std::uint16_t>(out);
        return VEXL_SUCCESS;
    }
    // Only a name that does not fit ends here. Every other conversion failure, not just
    // NOT_IMPLEMENTED, goes on to the byte copy below.
    if (st == VEXL_ERR_BUFFER_TOO_SMALL) return VEXL_ERR_NAME_TOO_LONG;
    // A host that does not convert gets the stored bytes.
    if (length > VEXL_MAX_LONG_NAME) return VEXL_ERR_NAME_TOO_LONG;
    // The copy brings no terminator, so the field is zeroed first and the bytes after the name
    // read as zero.
    std::memset(info->longName.narrow, 0, sizeof info->longName.narrow);
    std::memcpy(info->longName.narrow, name, length);
    info->longNameType = VEXL_NAME_8BIT;
    info->longNameLength = static_cast<std::uint16_t>(length);
    return VEXL_SUCCESS;
}

// DOS attributes of an entry (the low byte of its external attributes; the high half holds a Unix
// mode that is no attribute of ours).
std::uint32_t EntryAttributes(const ZipEntry& e, bool directory) noexcept {
    std::uint32_t a = e.external & 0xFF;
    // The directory bit follows from how the name was matched, not from what the archive stores.
    // With external 0x81A40020 the low byte is 0x20, and the bit is then added for a directory or
    // removed for a file, so a stray stored bit cannot turn a file into a directory.
    return directory ? (a | VEXL_ATTR_DIRECTORY) : (a & ~VEXL_ATTR_DIRECTORY);
}

// Asks the host to compare, and falls back to a small matcher when the host has none. The fallback
// knows just "*" and "*.*" as wildcards and compares everything else exactly and by case, so
// "*.txt" then matches only an entry with that literal name. Any other failure status counts as no
// match.
bool MatchPattern(StringOps* strings, const char* name, const char* pattern, std::uint32_t patternLength) noexcept {
    VexlStatus st = strings->NameCompare(VEXL_NAME_8BIT, name, pattern, 0);
    if (st == VEXL_ERR_NOT_IMPLEMENTED) {
        if ((patternLength == 1 && pattern[0] == '*') || (patternLength == 3 && std::memcmp(pattern, "*.*", 3) == 0)) {
            return true;
        }
        return std::strcmp(name, pattern) == 0;
    }
    return st == VEXL_SUCCESS;
}

}  // namespace

// ------------------------------------------------------------------------------------------ directory

ZipDir::~ZipDir() = default;

// Builds the path once, with its closing "/", so that a child's name can be appended directly and
// the path itself serves as a search prefix. Below a parent "a/" the name "b" gives base 2, total
// 2 + 1 + 1 = 4 and the path "a/b/". Without a parent the path is empty, which as a prefix covers
// every entry.
VexlStatus ZipDir::Bind(ZipDir* parent, const char* name, std::uint32_t length) noexcept {
    const std::uint32_t base = parent ? parent->PathLength() : 0;
    const std::uint32_t total = parent ? base + length + 1 : 0;
    if (!path_.Allocate(memory_, total + 1)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    if (parent != nullptr) {
        std::memcpy(path_.data(), parent->Path(), base);
        std::memcpy(path_.data() + base, name, length);
        path_[base + length] = '/';
    }
    path_[total] = 0;
    pathLength_ = total;
    VexlStatus st = Open(parent, VEXL_NAME_8BIT, name, VEXL_NODE_DIR, length, 0, nullptr, 0);
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

// Joins this directory's path and the caller's name into the full name used for lookups. The
// component points into the buffer of full, so it is valid only as long as the EntryName lives.
// Callers looking for a directory write "/" over the terminator at index length and then pass
// length + 1.
VexlStatus ZipDir::MakeEntryName(NameType type, const void* name, std::uint32_t length, EntryName* out) noexcept {
    Vexl::MemBuffer<char>* full = &out->full;
    if (name == nullptr || length == 0) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    if (length == VEXL_LENGTH_MEASURE) length = strings_->Length(type, name);
    if (length == 0) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    // Room for the path, the name, a "/" and the terminator.
    if (!full->Allocate(memory_, pathLength_ + kZipNameMax + 2)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    std::memcpy(full->data(), Path(), pathLength_);
    std::uint32_t n = 0;
    VexlStatus st = ToArchiveName(strings_, type, name, length, full->data() + pathLength_, kZipNameMax, &n);
    // Every conversion failure, an overlong name included, is reported as an invalid parameter. A
    // name that converts to nothing is refused too, as the full name would otherwise equal the
    // directory's own path.
    if (st != VEXL_SUCCESS || n == 0) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    (*full)[pathLength_ + n] = 0;
    out->length = pathLength_ + n;
    out->component = full->data() + pathLength_;
    out->componentLength = n;
    // No entry is listed under a name that is no single component ("a/b", ".."), nor found by one.
    return IsSafeComponent(out->component, n) ? VEXL_SUCCESS : VEXL_ERR_NOT_FOUND;
}

VexlStatus ZipDir::GetInfo(FsEntryInfo* info) noexcept {
    if (info == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    // This relies on the search giving the directory's own entry when there is one. For the path
    // "a/b/", a hit on "a/b/" has equal length and is that entry; a hit on "a/b/c" only proves
    // that the directory exists.
    const std::int64_t i = zip_->FindEntryWithPrefix(Path(), pathLength_);
    // The root exists even in an archive without entries, so only a subdirectory can be missing
    // here.
    if (i < 0 && parent_ != nullptr) return VEXL_ERR_NOT_FOUND;
    const ZipEntry* e = i >= 0 ? &zip_->Entry(static_cast<std::uint32_t>(i)) : nullptr;
    // The directory's own entry (path with its "/") gives its attributes when there is one.
    std::uint32_t attributes = VEXL_ATTR_DIRECTORY;
    if (e != nullptr && e->nameLength == pathLength_) attributes = EntryAttributes(*e, true);
    VexlStatus st = FillRecord(strings_, e, Path(), pathLength_, attributes, info);
    // The entry found lies below the directory and lent only its times and flags, so its index
    // must not pass for the directory's identity.
    if (st == VEXL_SUCCESS && e != nullptr && e->nameLength != pathLength_) info->identity = 0;
    return st;
}

// The parent is asked by name, since a directory keeps no entry index of its own. The result is 0
// for the root, for an implied directory and for a failed lookup alike.
std::uint32_t ZipDir::GetId() noexcept {
    if (parent_ == nullptr) return 0;
    std::uint32_t id = 0;
    if (parent_->GetEntryId(longType_, longName_, longLength_, &id) != VEXL_SUCCESS) return 0;
    return id;
}

// Looks for the file name first and then for the same name with "/". Both lookups are exact, so a
// directory that is only implied by names below it gives NOT_FOUND, although OpenSubdir and
// LookupEntry accept it.
VexlStatus ZipDir::GetEntryId(NameType type, const void* name, std::uint32_t length,
                              std::uint32_t* identity) noexcept {
    EntryName en;
    VexlStatus st = MakeEntryName(type, name, length, &en);
    if (st != VEXL_SUCCESS) return st;
    std::int64_t i = zip_->FindEntry(en.full.data(), en.length);
    if (i < 0) {
        // A directory with an entry of its own.
        en.full[en.length] = '/';
        i = zip_->FindEntry(en.full.data(), en.length + 1);
    }
    if (i < 0) return VEXL_ERR_NOT_FOUND;
    if (identity != nullptr) *identity = zip_->Entry(static_cast<std::uint32_t>(i)).index;
    return VEXL_SUCCESS;
}

// Tries the name as a file and goes on to a directory only on NOT_FOUND; any other failure ends
// the search. If the archive holds both "a" and "a/b", the name "a" therefore opens the file.
VexlStatus ZipDir::OpenEntry(NameType type, const void* name, std::uint32_t length, FsNode** node,
                             FsEntryInfo* info) noexcept {
    if (node == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    FsFile* file = nullptr;
    VexlStatus st = OpenFile(type, name, length, &file);
    if (st == VEXL_SUCCESS) {
        *node = file;
    } else if (st == VEXL_ERR_NOT_FOUND) {
        FsDir* dir = nullptr;
        st = OpenSubdir(type, name, length, &dir);
        if (st != VEXL_SUCCESS) return st;
        *node = dir;
    } else {
        return st;
    }
    // The node is already open and stored in *node at this point, even if GetInfo then returns a
    // failure.
    return info != nullptr ? (*node)->GetInfo(info) : VEXL_SUCCESS;
}

VexlStatus ZipDir::OpenSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept {
    if (dir == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    EntryName en;
    VexlStatus st = MakeEntryName(type, name, length, &en);
    if (st != VEXL_SUCCESS) return st;
    // Some entry must lie below it: "name/" as a prefix, so a file "name" or "names" is no directory.
    en.full[en.length] = '/';
    if (zip_->FindEntryWithPrefix(en.full.data(), en.length + 1) < 0) return VEXL_ERR_NOT_FOUND;
    const char* comp = en.component;
    const std::uint32_t compLength = en.componentLength;
    // Picks an already open child with the same component, byte for byte. The lengths are compared
    // first, so memcmp stays within both names.
    auto same = [comp, compLength](ZipDir& d) noexcept {
        return d.LongNameLength() == compLength && std::memcmp(d.LongName(), comp, compLength) == 0;
    };
    // The lambdas use comp, which points into en, so they must not be kept beyond this call.
    st = OpenChildOrReuse<ZipDir>(
        dir, same, [this, comp, compLength](ZipDir* d) noexcept { return d->Bind(this, comp, compLength); }, zip_);
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

// Closes the children before the directory itself, because they refer to it as their parent. Once
// the child check has passed, the object is deleted whatever the closing steps return, so the
// caller must drop the pointer even on failure. The first failure is the one reported.
VexlStatus ZipDir::CloseSubdir(FsDir* dir) noexcept {
    VexlStatus st = CheckOpenChild(dir);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    // The cast comes after CheckOpenChild, which has to accept the pointer before it is treated as
    // a ZipDir.
    auto* sub = static_cast<ZipDir*>(dir);
    st = sub->CloseChildren();
    VexlStatus closed = sub->Close();
    delete sub;
    st = st != VEXL_SUCCESS ? st : closed;
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

VexlStatus ZipDir::CloseFile(FsFile* file) noexcept {
    VexlStatus check = CheckOpenChild(file);
    if (check != VEXL_SUCCESS) return VEXL_FAIL(kModule, check);
    auto* zf = static_cast<ZipFile*>(file);
    // The stream's owner pointer names this object, so the stream is closed while the file still
    // exists.
    if (zip_->StreamOwner() == zf) zip_->CloseStream();
    VexlStatus st = zf->Close();
    delete zf;
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

VexlStatus ZipDir::OpenFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept {
    if (file == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    // This comes before the lookup and so takes effect even when the name is not found, as when
    // OpenEntry tries a directory name as a file first.
    zip_->ForgetPassword();
    zip_->SetByteDevice();
    EntryName en;
    VexlStatus st = MakeEntryName(type, name, length, &en);
    if (st != VEXL_SUCCESS) return st;
    // An exact match, so a directory's own entry "name/" is not found as the file "name".
    const std::int64_t i = zip_->FindEntry(en.full.data(), en.length);
    if (i < 0) return VEXL_ERR_NOT_FOUND;
    const auto index = static_cast<std::uint32_t>(i);
    // An open file is recognised by its entry index, not by its name.
    st = OpenChildOrReuse<ZipFile>(
        file, [index](ZipFile& f) noexcept { return f.EntryIndex() == index; },
        [&](ZipFile* f) noexcept { return f->Bind(this, index, en.component, en.componentLength); }, zip_);
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

// Only prepares the search: no entry is looked at, so a pattern that matches nothing still
// succeeds here and the first FindNext returns NOT_FOUND.
VexlStatus ZipDir::FindFirst(NameType type, const void* pattern, std::uint32_t length, FsFind** find) noexcept {
    if (find == nullptr || pattern == nullptr || length == 0) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    if (length == VEXL_LENGTH_MEASURE) length = strings_->Length(type, pattern);
    if (length == 0) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    // The owner frees the find object on each early return below, until release() hands it to the
    // caller.
    FsOwner<ZipFind> f(new (memory_) ZipFind(this));
    if (!f) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    // A UTF-16 unit takes up to three bytes.
    const std::uint32_t capacity = type == VEXL_NAME_8BIT ? length : length * 3 + 1;
    // For a UTF-16 pattern of 5 units the capacity is 5 * 3 + 1 = 16, and 17 bytes are allocated.
    if (!f->pattern.Allocate(memory_, capacity + 1)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    std::uint32_t n = 0;
    VexlStatus st = NarrowName(strings_, type, pattern, length, f->pattern.data(), capacity, &n);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st == VEXL_ERR_NO_MEMORY ? st : VEXL_ERR_INVALID_PARAMETER);
    f->patternLength = n;
    // "*" takes every name: no comparison is asked of the host.
    f->matchAll = n == 1 && f->pattern[0] == '*';
    *find = f.release();
    return VEXL_SUCCESS;
}

// Walks the sorted entries from the stored position and returns one direct child per call. With
// "a.txt", "b/", "b/c", "b/d/e" and "f" in the root, the first call gives "a.txt" and moves to 1.
// The second gives the directory "b" from "b/" and jumps over all below it to 4, and the third
// gives "f".
VexlStatus ZipDir::FindNext(FsFind* find, FsEntryInfo* info) noexcept {
    if (find == nullptr || info == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    auto* zf = static_cast<ZipFind*>(find);
    zip_->SetByteDevice();
    const char* path = Path();
    const std::uint32_t pl = pathLength_;
    const std::uint32_t count = zip_->EntryCount();
    std::uint32_t i = zf->GetPosition();
    // The start of this directory's range is searched for once per find and kept. A position
    // before it, such as that of a new search, is moved up to it.
    if (zf->first == ZipFind::kUnknown) zf->first = zip_->LowerBound(path, pl);
    if (i < zf->first) i = zf->first;
    Vexl::MemBuffer<char> component;
    while (i < count && zip_->HasPrefix(i, path, pl)) {
        const ZipEntry& e = zip_->Entry(i);
        const char* name = zip_->EntryName(i);
        const char* rest = name + pl;
        const std::uint32_t rl = e.nameLength - pl;
        // This is the own entry of the directory being listed, which is not one of its children.
        if (rl == 0) {
            ++i;
            continue;
        }
        const auto* slash = static_cast<const char*>(std::memchr(rest, '/', rl));
        std::uint32_t nameLength = rl;
        std::uint32_t attributes = 0;
        bool implied = false;
        std::uint32_t next = i + 1;
        if (slash == nullptr) {
            attributes = EntryAttributes(e, false);
        } else {
            nameLength = static_cast<std::uint32_t>(slash - rest);
            // Everything below a directory is passed over with it: the names that begin with its
            // path and "/" lie together, from this one on.
            const std::uint32_t below = pl + nameLength + 1;
            next = zip_->PrefixEnd(name, below, i + 1);
            // In "a/", the entry "a/b/" leaves rest "b/" with rl 2 and nameLength 1, so the slash
            // is its last character and it is the own entry of "b". The entry "a/b/c" leaves rl 3
            // and only implies "b".
            if (nameLength + 1 == rl) {
                attributes = EntryAttributes(e, true);  // the directory's own entry
            } else {
                if (zip_->FindEntry(name, below) >= 0) {
                    // The directory's own entry stands for it (met where it sorts).
                    i = next;
                    continue;
                }
                attributes = VEXL_ATTR_DIRECTORY;
                implied = true;
            }
        }
        // Empty, "." and ".." components name nothing a caller could open (and must never lead a
        // copy out of its directory): they are passed over with what lies below them.
        if (!IsSafeComponent(rest, nameLength)) {
            i = next;
            continue;
        }
        if (!zf->matchAll) {
            if (!component.Allocate(memory_, nameLength + 1)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
            // The component is copied out because in the entry name it may run on into "/" and
            // further components, while the comparison takes no length for it.
            std::memcpy(component.data(), rest, nameLength);
            if (!MatchPattern(strings_, component.data(), zf->pattern.data(), zf->patternLength)) {
                i = next;
                continue;
            }
        }
        // The position moves on before the record is filled, so a failure returned below does not
        // make the next call meet the same entry again.
        zf->SetPosition(next);
        VexlStatus st = FillRecord(strings_, &e, rest, nameLength, attributes, info);
        if (st == VEXL_ERR_NAME_TOO_LONG) {
            // No engine name holds it (nor could a caller name it): the listing goes on without it.
            i = next;
            continue;
        }
        if (st == VEXL_SUCCESS && implied) info->identity = 0;  // no entry of its own
        return st;
    }
    // The position stays at the end of the range, so further calls return NOT_FOUND again without
    // a new walk.
    zf->SetPosition(i);
    return VEXL_ERR_NOT_FOUND;
}

// Resolves a name in the same order as OpenEntry, file before directory, but opens no node.
VexlStatus ZipDir::LookupEntry(NameType type, const void* name, std::uint32_t length, FsEntryInfo* info) noexcept {
    if (info == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    EntryName en;
    VexlStatus st = MakeEntryName(type, name, length, &en);
    if (st != VEXL_SUCCESS) return st;
    std::int64_t i = zip_->FindEntry(en.full.data(), en.length);
    if (i >= 0) {
        const ZipEntry& e = zip_->Entry(static_cast<std::uint32_t>(i));
        return FillRecord(strings_, &e, en.component, en.componentLength, EntryAttributes(e, false), info);
    }
    // A directory, with an entry of its own or implied by the names below it.
    en.full[en.length] = '/';
    i = zip_->FindEntryWithPrefix(en.full.data(), en.length + 1);
    if (i < 0) return VEXL_ERR_NOT_FOUND;
    const ZipEntry& e = zip_->Entry(static_cast<std::uint32_t>(i));
    // For "a/b" en.length is 3, so a hit of length 4 is "a/b/" itself, and a longer one lies below
    // an implied directory.
    const bool own = e.nameLength == en.length + 1;
    st = FillRecord(strings_, &e, en.component, en.componentLength,
                    own ? EntryAttributes(e, true) : VEXL_ATTR_DIRECTORY, info);
    if (st == VEXL_SUCCESS && !own) info->identity = 0;
    return st;
}

// ------------------------------------------------------------------------------------------ file

ZipFile::~ZipFile() {
    // Covers a file destroyed while it still owns the stream, which would leave the archive with a
    // pointer to a dead object.
    if (zip_ != nullptr && zip_->StreamOwner() == this) zip_->CloseStream();
    EndInflate();
}

// Drops the stream and the inflate state but keeps the buffer and its position. Reads inside the
// window already inflated go on working, and one outside it makes Read start the data again.
void ZipFile::StreamLost() noexcept {
    streamOpen_ = false;
    EndInflate();
}

// May be called repeatedly: the flag lets inflateEnd run once for each successful inflateInit2.
// Fill takes a false flag to mean stored data, so it must not run after this without a Restart;
// Read checks streamOpen_ first for that reason.
void ZipFile::EndInflate() noexcept {
    if (inflating_) inflateEnd(&inflate_);
    inflating_ = false;
}

// Prepares the buffer without starting the data, which happens on the first Read that needs it. An
// unsupported method or a missing password therefore shows up there, not on opening. A
// bufferStart_ of -1 means that the buffer holds nothing.
VexlStatus ZipFile::Bind(ZipDir* parent, std::uint32_t entry, const char* name, std::uint32_t length) noexcept {
    if (!buffer_.Allocate(memory_, kZipWindow)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    entry_ = entry;
    bufferStart_ = -1;
    bufferValid_ = 0;
    VexlStatus st = Open(parent, VEXL_NAME_8BIT, name, VEXL_NODE_FILE, length, 0, nullptr, 0);
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

VexlStatus ZipFile::GetInfo(FsEntryInfo* info) noexcept {
    if (info == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    const ZipEntry& e = zip_->Entry(entry_);
    return FillRecord(strings_, &e, static_cast<const char*>(longName_), longLength_, EntryAttributes(e, false),
                      info);
}

std::uint32_t ZipFile::GetId() noexcept { return zip_->Entry(entry_).index; }

VexlStatus ZipFile::GetSize(std::uint64_t* size, std::uint64_t* validSize) noexcept {
    if (size == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    *size = zip_->Entry(entry_).uncompressedSize;
    if (validSize != nullptr) *validSize = *size;
    return VEXL_SUCCESS;
}

namespace {

// zlib's memory comes from the engine's MemoryOps.
voidpf ZipZAlloc(voidpf opaque, uInt items, uInt size) noexcept {
    // Refuses a product that would overflow size_t, which would otherwise give zlib a block
    // smaller than it asked for. Z_NULL is how zlib learns of a failed allocation.
    if (size != 0 && items > static_cast<std::size_t>(-1) / size) return Z_NULL;
    return static_cast<MemoryOps*>(opaque)->Alloc(static_cast<std::size_t>(items) * size);
}
void ZipZFree(voidpf opaque, voidpf p) noexcept { static_cast<MemoryOps*>(opaque)->Free(p); }

// Traditional PKWARE encryption.
std::uint32_t CryptCrc(std::uint32_t crc, std::uint8_t c) noexcept {
    // One step of CRC-32 by zlib's table, without the inversion before and after that crc32()
    // applies. The key schedule needs this bare step, so crc32() cannot replace it.
    static const z_crc_t* table = get_crc_table();
    return table[(crc ^ c) & 0xFF] ^ (crc >> 8);
}
// The order matters: k[1] takes the new k[0], and k[2] takes the top byte of the new k[1]. The
// keys advance by the plain byte, so when decoding they can move on only after the byte is
// decoded.
void CryptUpdate(std::uint32_t* k, std::uint8_t plain) noexcept {
    k[0] = CryptCrc(k[0], plain);
    k[1] = (k[1] + (k[0] & 0xFF)) * 134775813u + 1;
    k[2] = CryptCrc(k[2], static_cast<std::uint8_t>(k[1] >> 24));
}
std::uint8_t CryptDecode(std::uint32_t* k, std::uint8_t c) noexcept {
    // The mask comes from the low half of k[2] before the update. With k[2] = 0x34567890, t is
    // 0x7892 and bits 8 to 15 of t * (t ^ 1) give 0xAB. As t is at most 0xFFFF, the product fits
    // in 32 bits.
    const std::uint32_t t = (k[2] & 0xFFFF) | 2;
    const auto plain = static_cast<std::uint8_t>(c ^ static_cast<std::uint8_t>((t * (t ^ 1)) >> 8));
    CryptUpdate(k, plain);
    return plain;
}

constexpr std::uint32_t kRawChunk = 16384;

}  // namespace

// Opens the entry's data from its start (the archive's one stream moves to this file).
VexlStatus ZipFile::Restart() noexcept {
    // All state is reset before the checks that can fail. A failed restart leaves bufferStart_ at
    // -1, so the next Read comes back here instead of using old data.
    zip_->CloseStream();
    EndInflate();
    bufferStart_ = -1;
    bufferValid_ = 0;
    inflated_ = 0;
    crc_ = 0;
    inflateEnded_ = false;
    zip_->SetByteDevice();
    const ZipEntry& e = zip_->Entry(entry_);
    encrypted_ = (e.flags & 1) != 0;
    // Methods other than stored and deflate (deflate64, bzip2, lzma, xz, AES...) are no damage: we
    // do not decompress them, password or not.
    if (e.method != 0 && e.method != Z_DEFLATED) {
        return VEXL_FAIL(kModule, VEXL_ERR_UNSUPPORTED);
    }
    // Encrypted data without a password cannot be read.
    if (encrypted_ && zip_->Password() == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_BAD_ENTRY);
    // The raw buffer is kept for later restarts of the same file.
    if (!raw_.data() && !raw_.Allocate(memory_, kRawChunk)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    VexlStatus opened = zip_->OpenArchive();
    if (opened != VEXL_SUCCESS) return opened;
    unzFile archive = zip_->Archive();
    // The saved position of the entry's central directory record lets minizip go straight to it
    // without walking the list.
    unz64_file_pos where{e.record, e.index};
    int r = unzGoToFilePos64(archive, &where);
    if (r == UNZ_END_OF_LIST_OF_FILE) return VEXL_FAIL(kModule, VEXL_ERR_NOT_FOUND);
    if (r != UNZ_OK) return VEXL_FAIL(kModule, VEXL_ERR_BAD_ARCHIVE);
    int method = 0;
    int level = 0;
    // The last argument asks minizip for the raw bytes, neither decrypted nor inflated. Both steps
    // are done in this class, and so is the CRC check in Fill.
    r = unzOpenCurrentFile2(archive, &method, &level, 1);
    if (r == UNZ_BADZIPFILE) return VEXL_FAIL(kModule, VEXL_ERR_BAD_ZIP);
    if (r != UNZ_OK) return VEXL_FAIL(kModule, VEXL_ERR_BAD_ENTRY);
    zip_->SetStreamOwner(this);
    streamOpen_ = true;
    if (encrypted_) {
        keys_[0] = 0x12345678;
        keys_[1] = 0x23456789;
        keys_[2] = 0x34567890;
        for (const char* p = zip_->Password(); *p != 0; ++p) CryptUpdate(keys_, static_cast<std::uint8_t>(*p));
        // ReadRaw decodes while this flag is set. Left on, the header would pass through the keys
        // twice and every byte after it would decode wrongly.
        encrypted_ = false;  // the header is read and decoded below
        std::uint8_t header[12];
        std::uint32_t got = 0;
        VexlStatus st = ReadRaw(header, 12, &got);
        if (st != VEXL_SUCCESS) return st;
        if (got != 12) return VEXL_FAIL(kModule, VEXL_ERR_BAD_ZIP);
        encrypted_ = true;
        for (std::uint8_t& b : header) b = CryptDecode(keys_, b);
        // The last header byte checks the password: the CRC's high byte, or the time's with a
        // data descriptor.
        const std::uint8_t check = (e.flags & 8) != 0 ? static_cast<std::uint8_t>(e.dosDate >> 8)
                                                          : static_cast<std::uint8_t>(e.crc >> 24);
        // With a CRC of 0x1F2E3D4C the check byte is 0x1F; with flag bit 3 set and a dosDate of
        // 0x5A2B8C10 it is 0x8C. One byte lets about one wrong password in 256 through, and the
        // inflate errors or the CRC in Fill have to catch those.
        if (header[11] != check) return VEXL_FAIL(kModule, VEXL_ERR_BAD_ENTRY);
    }
    if (method == Z_DEFLATED) {
        inflate_ = z_stream{};
        inflate_.zalloc = &ZipZAlloc;
        inflate_.zfree = &ZipZFree;
        inflate_.opaque = memory_;
        // Negative window bits select raw deflate, since ZIP data has no zlib header or trailer.
        r = inflateInit2(&inflate_, -MAX_WBITS);
        if (r == Z_MEM_ERROR) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
        if (r != Z_OK) return VEXL_FAIL(kModule, VEXL_ERR_READ_FAILED);
        // Set only after a successful init, so EndInflate never ends a state that was not set up.
        inflating_ = true;
    }
    // Success leaves the first window in the buffer, starting at position 0.
    return Fill();
}

// Reads the next raw bytes, perhaps fewer than asked for; zero bytes with success means the end of
// the data. Decoding advances the keys with each byte, so the data can only be read once and in
// order, and going back needs a Restart.
VexlStatus ZipFile::ReadRaw(std::uint8_t* out, std::uint32_t count, std::uint32_t* got) noexcept {
    *got = 0;
    zip_->SetByteDevice();
    const int r = unzReadCurrentFile(zip_->Archive(), out, count);
    if (r == UNZ_BADZIPFILE) return VEXL_FAIL(kModule, VEXL_ERR_BAD_ZIP);
    if (r < 0) return VEXL_FAIL(kModule, VEXL_ERR_READ_FAILED);
    *got = static_cast<std::uint32_t>(r);
    if (encrypted_) {
        for (std::uint32_t i = 0; i < *got; ++i) out[i] = CryptDecode(keys_, out[i]);
    }
    return VEXL_SUCCESS;
}

// Inflates the next 64 KB (or what is left) into the buffer; checks the CRC at the end of the data.
VexlStatus ZipFile::Fill() noexcept {
    const ZipEntry& e = zip_->Entry(entry_);
    const std::uint64_t size = e.uncompressedSize;
    // With a window of 65536, an entry of 150000 bytes is delivered as 65536, 65536 and 18928.
    const std::uint64_t left = size - inflated_;
    const std::uint32_t want = left < kZipWindow ? static_cast<std::uint32_t>(left) : kZipWindow;
    bufferStart_ = static_cast<std::int64_t>(inflated_);
    // The old window is about to be overwritten, so nothing counts as valid until the new one is
    // complete.
    bufferValid_ = 0;
    std::uint32_t got = 0;
    while (got < want) {
        if (!inflating_) {
            std::uint32_t n = 0;
            VexlStatus st = ReadRaw(buffer_.data() + got, want - got, &n);
            if (st != VEXL_SUCCESS) return st;
            if (n == 0) return VEXL_FAIL(kModule, VEXL_ERR_READ_FAILED);  // data shorter than its size says
            got += n;
            continue;
        }
        // The deflate stream has ended although the entry's size promises more bytes.
        if (inflateEnded_) return VEXL_FAIL(kModule, VEXL_ERR_READ_FAILED);
        // New input is read only once zlib has used up the old, because next_in points into raw_.
        // Input left over at the end of one window is used for the next.
        if (inflate_.avail_in == 0) {
            std::uint32_t n = 0;
            VexlStatus st = ReadRaw(raw_.data(), kRawChunk, &n);
            if (st != VEXL_SUCCESS) return st;
            if (n == 0) return VEXL_FAIL(kModule, VEXL_ERR_READ_FAILED);  // the compressed data ends too soon
            inflate_.next_in = raw_.data();
            inflate_.avail_in = n;
        }
        inflate_.next_out = buffer_.data() + got;
        inflate_.avail_out = want - got;
        // Z_BUF_ERROR is let through below because it only means that no progress was possible;
        // the loop then supplies more input. Z_NEED_DICT counts as damaged data.
        const int r = inflate(&inflate_, Z_NO_FLUSH);
        got = want - inflate_.avail_out;
        if (r == Z_STREAM_END) {
            inflateEnded_ = true;
        } else if (r == Z_DATA_ERROR || r == Z_NEED_DICT) {
            return VEXL_FAIL(kModule, VEXL_ERR_DATA_ERROR);
        } else if (r == Z_MEM_ERROR) {
            return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
            return VEXL_FAIL(kModule, VEXL_ERR_READ_FAILED);
        }
    }
    // The CRC runs on from window to window, which works because they are filled in order and
    // Restart sets it back to 0.
    crc_ = static_cast<std::uint32_t>(crc32(crc_, buffer_.data(), got));
    bufferValid_ = got;
    inflated_ += got;
    if (inflated_ == size) {
        // The stream is given up as soon as the last byte is inflated, while the buffer goes on
        // serving reads of the last window.
        zip_->CloseStream();
        if (crc_ != static_cast<std::uint32_t>(e.crc)) {
            // The last window is withheld on a mismatch. In an entry of several windows, earlier
            // ones may already have reached the caller, so only a read through to the end confirms
            // the data.
            bufferStart_ = -1;
            bufferValid_ = 0;
            return VEXL_FAIL(kModule, VEXL_ERR_DATA_ERROR);
        }
    }
    return VEXL_SUCCESS;
}

VexlStatus ZipFile::Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                         std::uint32_t count) noexcept {
    if (done != nullptr) *done = 0;
    if (position == nullptr || (buffer == nullptr && count != 0)) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    const std::uint64_t size = zip_->Entry(entry_).uncompressedSize;
    std::uint64_t pos = *position;
    // A position at or past the end is a success with zero bytes done. An empty entry therefore
    // never opens the stream.
    if (pos >= size || count == 0) return VEXL_SUCCESS;
    const auto inBuffer = [&](std::uint64_t p) {
        return bufferStart_ >= 0 && p >= static_cast<std::uint64_t>(bufferStart_) &&
               p < static_cast<std::uint64_t>(bufferStart_) + bufferValid_;
    };
    if (!inBuffer(pos)) {
        // Backwards, or forwards after another file took the stream: start the data again.
        if (bufferStart_ < 0 || pos < static_cast<std::uint64_t>(bufferStart_) || !streamOpen_ ||
            zip_->StreamOwner() != this) {
            VexlStatus st = Restart();
            if (st != VEXL_SUCCESS) return st;
        }
        // A forward seek inflates and discards the windows between. From a window at 0, position
        // 200000 takes three fills, at 65536, 131072 and 196608.
        while (!inBuffer(pos)) {
            if (!streamOpen_) return VEXL_FAIL(kModule, VEXL_ERR_READ_FAILED);
            VexlStatus st = Fill();
            if (st != VEXL_SUCCESS) return st;
        }
    }
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint32_t copied = 0;
    // Comparing against size - pos avoids overflow in pos + count. With size 100, pos 90 and count
    // 50, the remaining 10 is less than 50, so end is 100.
    const std::uint64_t end = size - pos < count ? size : pos + count;
    while (pos < end) {
        if (!inBuffer(pos)) {
            // A read that begins in the buffer after the stream was lost ends at the window's edge
            // with success and a short count. The next Read, from there on, restarts the data.
            if (!streamOpen_ || zip_->StreamOwner() != this) break;
            VexlStatus st = Fill();
            if (st != VEXL_SUCCESS) {
                // Bytes copied before the failure are still reported, together with the error
                // status.
                if (done != nullptr) *done = copied;
                return st;
            }
            continue;
        }
        const std::uint64_t offset = pos - static_cast<std::uint64_t>(bufferStart_);
        // Copies what the window holds, up to the end of the request. With a full window at 65536,
        // a read of 200 bytes at 131000 takes 72 here and the other 128 after the next Fill.
        std::uint64_t n = bufferValid_ - offset;
        if (n > end - pos) n = end - pos;
        std::memcpy(out + copied, buffer_.data() + offset, static_cast<std::size_t>(n));
        copied += static_cast<std::uint32_t>(n);
        pos += n;
    }
    if (done != nullptr) *done = copied;
    return VEXL_SUCCESS;
}
