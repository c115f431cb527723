// NTFS directories, changing side: creating files and directories, deleting, renaming and moving,
// hard links, and keeping the directory entries' copies of a file's sizes and times current.
//
// Every change that adds and removes names inserts the new index entry first and removes the old
// one only when that worked, so a failure leaves the old name in place.
#include "vexl/ntfs/NtfsDir.h"

#include "vexl/Names.h"
#include "vexl/TimeConv.h"

#include "internal.h"

namespace Vexl {

#define FAIL(s) NTFS_FAIL(kModDirntfs, s)

namespace {

constexpr char16_t kI30[] = {u'$', u'I', u'3', u'0'};
constexpr std::uint32_t kMaxDeleteDepth = 64;

// New names may not hold NUL or the path separator and may not be "." or "..".
bool IsBadNewName(const NtfsName& n) noexcept {
    for (std::uint32_t i = 0; i < n.length; ++i)
        if (n.units[i] == 0 || n.units[i] == u'/') return true;
    if (n.length == 1 && n.units[0] == u'.') return true;
    return n.length == 2 && n.units[0] == u'.' && n.units[1] == u'.';
}

const std::uint8_t* StandardInfo(NtfsFileRecord* r, std::uint32_t* length) noexcept {
    std::uint8_t* cursor = nullptr;
    std::uint8_t* a = r->FindAttribute(nullptr, &cursor, kAttrStandardInfo, nullptr, 0, nullptr, nullptr);
    if (a == nullptr || AttrNonResident(a) || ValueLength(a) < 48) return nullptr;
    if (length != nullptr) *length = ValueLength(a);
    return Vexl::Value(a);
}

// Adds a resident attribute built from a value to a record.
VexlStatus AddResident(NtfsVolume* vol, NtfsFileRecord* r, std::uint32_t type, const std::uint8_t* value,
                       std::uint32_t length, const char16_t* name, std::uint32_t nameLength, bool indexed) noexcept {
    NtfsAttribute a(vol, r);
    if (a.NewResidentHeader(type, value, length, length, name, nameLength, 0) == nullptr)
        return NTFS_FAIL(kModDirntfs, VEXL_ERR_NO_MEMORY);
    if (indexed) a.Header()[attr::kIndexedFlag] = 1;
    a.SetOwner(r);
    VexlStatus s = a.Store(r, nullptr);
    return s == VEXL_SUCCESS ? s : NTFS_FAIL(kModDirntfs, s);
}

// Removes the $FILE_NAME of a record equal to value (name bytes and parent).
VexlStatus RemoveFileName(NtfsFileRecord* r, const std::uint8_t* value) noexcept {
    std::uint8_t* cursor = nullptr;
    NtfsMftRecord* holder = nullptr;
    const std::uint32_t n = value[fn::kNameLength];
    for (std::uint8_t* a = r->FindAttribute(nullptr, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr, &holder);
         a != nullptr; a = r->FindAttribute(a, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr, &holder)) {
        if (AttrNonResident(a)) continue;
        const std::uint8_t* v = Vexl::Value(a);
        if (!NtfsFileNameKeyIsSound(v, ValueLength(a)) || v[fn::kNameLength] != n) continue;
        if (LoadLe64(v) != LoadLe64(value) || v[fn::kNamespace] != value[fn::kNamespace]) continue;
        bool same = true;
        for (std::uint32_t i = 0; i < 2 * n && same; ++i) same = v[fn::kName + i] == value[fn::kName + i];
        if (!same) continue;
        VexlStatus s = r->RemoveAttributeAt(a, holder, cursor);
        return s == VEXL_SUCCESS ? s : NTFS_FAIL(kModDirntfs, s);
    }
    return NTFS_FAIL(kModDirntfs, VEXL_ERR_CORRUPT);
}

}  // namespace

// Bytes 8-63 of a $FILE_NAME value from the record: times and flags from $STANDARD_INFORMATION,
// sizes from the unnamed $DATA.
VexlStatus NtfsFillFileNameHeader(NtfsFileRecord* r, std::uint8_t* v) noexcept {
    const std::uint8_t* si = StandardInfo(r, nullptr);
    if (si == nullptr) return NTFS_FAIL(kModDirntfs, VEXL_ERR_INVALID_PARAMETER);
    for (std::uint32_t i = 0; i < 32; ++i) v[fn::kCreation + i] = si[i];
    const bool dir = (r->Flags() & rec::kDirectory) != 0;
    StoreLe32(v + fn::kFlags, (LoadLe32(si + 32) & ~fn::kDirectoryFlag) | (dir ? fn::kDirectoryFlag : 0));
    std::uint64_t allocated = 0, size = 0;
    if (!dir) {
        std::uint8_t* cursor = nullptr;
        Vcn zero(0);
        std::uint8_t* a = r->FindAttribute(nullptr, &cursor, kAttrData, nullptr, 0, &zero, nullptr);
        if (a != nullptr && AttrNonResident(a)) {
            allocated = (AttrFlags(a) & kFlagCompressedOrSparse) != 0 && AttrLength(a) >= 72
                            ? LoadLe64(a + attr::kCompressedSize)
                            : LoadLe64(a + attr::kAllocatedSize);
            size = LoadLe64(a + attr::kDataSize);
        } else if (a != nullptr) {
            size = ValueLength(a);
            allocated = RoundUp(size, 8);
        }
    }
    StoreLe64(v + fn::kAllocated, allocated);
    StoreLe64(v + fn::kDataSize, size);
    StoreLe16(v + fn::kReparse, NtfsPackedEaSize(r));
    StoreLe16(v + fn::kReparse + 2, 0);
    return VEXL_SUCCESS;
}

// --- default security ------------------------------------------------------------------------------------

namespace {

// The default descriptors of new directories (80 bytes) and new files (96 bytes): self-relative,
// DACL present, one access-allowed ACE for Everyone, owned by the Administrators group.
std::uint32_t DefaultDescriptor(bool directory, std::uint8_t* d) noexcept {
    const std::uint32_t length = directory ? 80 : 96;
    std::memset(d, 0, length);
    d[0] = 1;                      // revision
    StoreLe16(d + 2, 0x8004);      // self-relative, DACL present
    StoreLe32(d + 16, 0x14);       // DACL
    std::uint8_t* acl = d + 0x14;
    acl[0] = 2;
    StoreLe16(acl + 2, static_cast<std::uint16_t>(directory ? 0x1C : 0x20));
    StoreLe16(acl + 4, 1);
    std::uint8_t* ace = acl + 8;
    ace[0] = 0;                                  // access allowed
    ace[1] = directory ? 0x03 : 0x00;            // object and container inherit for directories
    // the file descriptor's ACL keeps its 0x20 bytes, but its ACE is exactly as long as its SID
    // needs: ntfs-3g refuses a descriptor whose ACE carries trailing bytes
    StoreLe16(ace + 2, 0x14);
    StoreLe32(ace + 4, 0x001F01FF);
    ace[8] = 1;                                  // S-1-1-0
    ace[9] = 1;
    ace[15] = 1;
    const std::uint32_t owner = directory ? 0x30 : 0x34;
    const std::uint32_t group = directory ? 0x40 : 0x44;
    StoreLe32(d + 4, owner);
    StoreLe32(d + 8, group);
    auto admins = [](std::uint8_t* sid) noexcept {  // S-1-5-32-544
        sid[0] = 1;
        sid[1] = 2;
        sid[7] = 5;
        StoreLe32(sid + 8, 32);
        StoreLe32(sid + 12, 544);
    };
    admins(d + owner);
    if (directory) {
        admins(d + group);
    } else {
        std::uint8_t* sid = d + group;  // S-1-5-21-d1-d2-d3-513
        sid[0] = 1;
        sid[1] = 5;
        sid[7] = 5;
        StoreLe32(sid + 8, 21);
        StoreLe32(sid + 12, 0x5EC0DE01);
        StoreLe32(sid + 16, 0x5EC0DE02);
        StoreLe32(sid + 20, 0x5EC0DE03);
        StoreLe32(sid + 24, 513);
    }
    return length;
}

}  // namespace

std::uint32_t NtfsDir::DefaultSecurityId(bool directory) noexcept {
    if (ntfs_->Version() < 0x300) return 0;
    auto* root = static_cast<NtfsDir*>(ntfs_->Root());
    if (root == nullptr || root->GetId() != 5) return 0;
    if (root != this) return root->DefaultSecurityId(directory);
    std::uint32_t& cached = defaultIds_[directory ? 0 : 1];
    if (cached != 0) return cached;
    if (secureFailed_) return 0;
    if (secure_ == nullptr) {
        secure_ = new (Memory()) NtfsSecure(ntfs_);
        if (secure_ == nullptr || secure_->Open() != VEXL_SUCCESS) {
            delete secure_;
            secure_ = nullptr;
            secureFailed_ = true;
            return 0;
        }
    }
    std::uint8_t d[96];
    const std::uint32_t n = DefaultDescriptor(directory, d);
    std::uint32_t id = 0;
    bool added = false;
    if (secure_->AddDescriptor(d, n, &id, &added) != VEXL_SUCCESS) return 0;
    // a new descriptor is on disk before any file names its id
    if (added && secure_->Flush() != VEXL_SUCCESS) return 0;
    cached = id;
    return id;
}

// --- creation ------------------------------------------------------------------------------------------

// Decides the name space of a new long name in this directory and fills the DOS twin's name when
// one is needed: 0 (POSIX, no twin) without the short-name option or without an 8.3 form, 3 when the
// long name is its own 8.3 name, else 1 with a twin made unique here (~1, ~2, ...).
std::uint8_t NtfsDir::MakeDosName(const NtfsName& name, NtfsName* twin) noexcept {
    twin->length = 0;
    if ((ntfs_->Options() & kNtfsKeepShortNames) == 0 || strings_ == nullptr) return fn::kPosix;
    char16_t candidate[16] = {};
    std::uint32_t n = 0;
    if (MakeShortName(strings_, VEXL_NAME_UTF16, name.units, name.length, candidate, 13, true, &n) != VEXL_SUCCESS ||
        n == 0 || n > 12)
        return fn::kPosix;
    NtfsName shortName;
    for (std::uint32_t i = 0; i < n; ++i) shortName.units[i] = candidate[i];
    shortName.units[n] = 0;
    shortName.length = n;
    if (name.length == n) {
        const char16_t* up = ntfs_->UpcaseTable();
        bool same = true;
        for (std::uint32_t i = 0; i < n && same; ++i) same = up[name.units[i]] == up[candidate[i]];
        if (same) return fn::kWin32AndDos;
    }
    for (std::uint32_t tries = 0; tries <= 1000000; ++tries) {
        std::uint8_t* e = nullptr;
        const VexlStatus s = FindIndexEntry(shortName, &e);
        if (s == VEXL_ERR_NOT_FOUND) {
            *twin = shortName;
            return fn::kWin32;
        }
        std::uint32_t length = 0;
        const VexlStatus t = tries == 0 ? AddShortNameTail(VEXL_NAME_UTF16, candidate, &length)
                                        : BumpShortNameTail(VEXL_NAME_UTF16, candidate, &length);
        if (t != VEXL_SUCCESS || length == 0 || length > 12) break;
        for (std::uint32_t i = 0; i < length; ++i) shortName.units[i] = candidate[i];
        shortName.units[length] = 0;
        shortName.length = length;
    }
    return fn::kPosix;
}


VexlStatus NtfsDir::CreateEntry(NameType type, const void* name, std::uint32_t length, bool isDir,
                                std::uint32_t* created) noexcept {
    *created = 0;
    if (!ntfs_->CanWrite()) return VEXL_ERR_READ_ONLY;
    if (name == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (GetId() == 11) return VEXL_ERR_READ_ONLY;
    if (record_ == nullptr || index_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    NtfsName n;
    VexlStatus s = NtfsTakeName(strings_, type, name, length, &n);
    if (s != VEXL_SUCCESS) return s;
    if (IsBadNewName(n)) return VEXL_ERR_BAD_NAME;
    std::uint8_t* existing = nullptr;
    s = FindIndexEntry(n, &existing);
    if (s == VEXL_SUCCESS) return VEXL_ERR_EXISTS;
    if (s != VEXL_ERR_NOT_FOUND) return s;  // an I/O error is not "exists"

    s = record_->EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    std::uint32_t siLength = 0;
    const std::uint8_t* psi = StandardInfo(record_, &siLength);
    if (psi == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t pattr = LoadLe32(psi + 32);
    const std::uint32_t parentSecurity = siLength >= 72 ? LoadLe32(psi + 52) : 0;
    const std::uint64_t now = ntfs_->Time() != nullptr ? ntfs_->Time()->Now() : 0;

    std::uint8_t si[72] = {};
    for (int i = 0; i < 4; ++i) StoreLe64(si + 8 * i, now);
    std::uint32_t attributes = 0x20;
    if (isDir && (pattr & 0x4000) != 0) attributes |= 0x4000;
    if ((pattr & 0x800) != 0) attributes |= 0x800;
    if ((pattr & 0x200) != 0) attributes |= 0x200;
    StoreLe32(si + 32, attributes);
    const std::uint32_t siSize = ntfs_->Version() >= 0x300 ? 72 : 48;
    if (siSize == 72) StoreLe32(si + 52, parentSecurity >= 256 ? parentSecurity : DefaultSecurityId(isDir));

    std::uint8_t value[fn::kName + 2 * kNtfsMaxName] = {};
    StoreLe64(value + fn::kParent, record_->Reference());
    for (int i = 0; i < 4; ++i) StoreLe64(value + fn::kCreation + 8 * i, now);
    StoreLe32(value + fn::kFlags, attributes | (isDir ? fn::kDirectoryFlag : 0));
    value[fn::kNameLength] = static_cast<std::uint8_t>(n.length);
    NtfsName dos;
    value[fn::kNamespace] = MakeDosName(n, &dos);
    NtfsPutUnits(value + fn::kName, n.units, n.length);
    const std::uint32_t valueLength = fn::kName + 2 * n.length;
    // the DOS twin: the same fixed fields, its own name
    std::uint8_t twin[fn::kName + 2 * 12] = {};
    for (std::uint32_t i = 0; i < fn::kName; ++i) twin[i] = value[i];
    twin[fn::kNameLength] = static_cast<std::uint8_t>(dos.length);
    twin[fn::kNamespace] = fn::kDos;
    NtfsPutUnits(twin + fn::kName, dos.units, dos.length);

    std::uint32_t number = 0;
    s = ntfs_->AllocateMftRecord(&number, false);
    if (s != VEXL_SUCCESS) return FAIL(s);
    NtfsFileRecord* r = NtfsFileRecord::Get(ntfs_, number);
    if (r == nullptr) {
        ntfs_->FreeMftRecord(number);
        return FAIL(VEXL_ERR_NO_MEMORY);
    }
    s = r->InitNew(number, isDir ? rec::kDirectory : 0);
    if (s == VEXL_SUCCESS) s = AddResident(ntfs_, r, kAttrStandardInfo, si, siSize, nullptr, 0, false);
    if (s == VEXL_SUCCESS) s = AddResident(ntfs_, r, kAttrFileName, value, valueLength, nullptr, 0, true);
    if (s == VEXL_SUCCESS && dos.length != 0)
        s = AddResident(ntfs_, r, kAttrFileName, twin, fn::kName + 2 * dos.length, nullptr, 0, true);
    if (s == VEXL_SUCCESS) {
        if (isDir) {
            const std::uint8_t* proot = Vexl::Value(index_->Header());
            std::uint8_t root[48] = {};
            StoreLe32(root + 0, kAttrFileName);
            StoreLe32(root + 4, 1);
            StoreLe32(root + 8, LoadLe32(proot + 8));
            StoreLe32(root + 12, LoadLe32(proot + 12));
            StoreLe32(root + 16, 16);
            StoreLe32(root + 20, 32);
            StoreLe32(root + 24, 32);
            StoreLe16(root + 32 + ie::kLength, 16);
            StoreLe16(root + 32 + ie::kFlags, ie::kEnd);
            s = AddResident(ntfs_, r, kAttrIndexRoot, root, sizeof root, kI30, 4, false);
        } else {
            s = AddResident(ntfs_, r, kAttrData, nullptr, 0, nullptr, 0, false);
        }
    }
    // the record goes to disk before the directory points at it
    if (s == VEXL_SUCCESS) s = r->Flush(this, false);
    if (s == VEXL_SUCCESS) s = index_->AddName(r->Reference(), value, true, dos.length != 0 ? twin : nullptr);
    if (s != VEXL_SUCCESS) {
        // nothing points at the record: give it back
        r->DeleteRecord();
        NtfsFileRecord::Release(r);
        return s == VEXL_ERR_EXISTS ? s : FAIL(s);
    }
    NtfsFileRecord::Release(r);
    *created = number;
    s = record_->Flush(parent_, false);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

VexlStatus NtfsDir::CreateSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept {
    if (dir != nullptr) *dir = nullptr;
    std::uint32_t number = 0;
    VexlStatus s = CreateEntry(type, name, length, true, &number);
    if (s != VEXL_SUCCESS || dir == nullptr) return s;
    FsNode* node = nullptr;
    // without an object the caller opens the name itself
    if (OpenChildByRecord(number, nullptr, true, &node) == VEXL_SUCCESS) *dir = static_cast<FsDir*>(node);
    return VEXL_SUCCESS;
}

VexlStatus NtfsDir::CreateFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept {
    if (file != nullptr) *file = nullptr;
    std::uint32_t number = 0;
    VexlStatus s = CreateEntry(type, name, length, false, &number);
    if (s != VEXL_SUCCESS || file == nullptr) return s;
    FsNode* node = nullptr;
    if (OpenChildByRecord(number, nullptr, false, &node) == VEXL_SUCCESS) *file = static_cast<FsFile*>(node);
    return VEXL_SUCCESS;
}

// --- removal ---------------------------------------------------------------------------------------------

// Takes the names of record r under this directory out of the index and the record: the name of
// the entry and its Win32/DOS twin. The index goes first, so a failure leaves the name reachable.
VexlStatus NtfsDir::RemoveNamesOf(NtfsFileRecord* r, const std::uint8_t* key) noexcept {
    const std::uint8_t ns = key[fn::kNamespace];
    std::uint8_t value[fn::kName + 2 * kNtfsMaxName];
    const std::uint32_t keyLength = fn::kName + 2u * key[fn::kNameLength];
    for (std::uint32_t i = 0; i < keyLength; ++i) value[i] = key[i];
    std::uint8_t twin[fn::kName + 2 * kNtfsMaxName];
    bool haveTwin = false;
    if (ns == fn::kWin32 || ns == fn::kDos) {
        const std::uint8_t* t = NtfsFindFileName(r, GetId(), ns == fn::kWin32 ? fn::kDos : fn::kWin32);
        if (t != nullptr) {
            const std::uint32_t tl = fn::kName + 2u * t[fn::kNameLength];
            for (std::uint32_t i = 0; i < tl; ++i) twin[i] = t[i];
            haveTwin = true;
        }
    }
    VexlStatus s = index_->DeleteName(value);
    if (s != VEXL_SUCCESS) return s == VEXL_ERR_NOT_FOUND ? FAIL(VEXL_ERR_CORRUPT) : s;
    if (haveTwin) {
        s = index_->DeleteName(twin);
        if (s != VEXL_SUCCESS && s != VEXL_ERR_NOT_FOUND) return s;
    }
    s = RemoveFileName(r, value);
    if (s == VEXL_SUCCESS && haveTwin) s = RemoveFileName(r, twin);
    return s;
}

// A record is held elsewhere when some object besides the caller's reference has it.
static bool HeldElsewhere(NtfsFileRecord* r) noexcept { return r->RefCount() > 1; }

VexlStatus NtfsDir::DeleteContents(std::uint32_t depth) noexcept {
    if (depth > kMaxDeleteDepth) return FAIL(VEXL_ERR_CORRUPT);
    if (openFiles_ != nullptr || openSubdirs_ != nullptr) return VEXL_ERR_CHILDREN_OPEN;
    // every pass removes one name; the number of passes is bounded by what the index can hold
    for (std::uint32_t guard = 0; guard < 0x1000000; ++guard) {
        NtfsIndexPath path;
        path.Init(Memory());
        std::uint8_t* e = nullptr;
        VexlStatus s = index_->NextName(false, &e, &path);
        if (s != VEXL_SUCCESS) return s;
        if (e == nullptr) return VEXL_SUCCESS;
        std::uint8_t key[fn::kName + 2 * kNtfsMaxName];
        const std::uint32_t keyLength = fn::kName + 2u * e[ie::kKey + fn::kNameLength];
        for (std::uint32_t i = 0; i < keyLength; ++i) key[i] = e[ie::kKey + i];
        const std::uint32_t number = EntryRecord(e);
        s = DeleteRecordName(number, key, depth + 1);
        if (s != VEXL_SUCCESS) return s;
    }
    return FAIL(VEXL_ERR_CORRUPT);
}

VexlStatus NtfsDir::DeleteRecordName(std::uint32_t number, const std::uint8_t* key, std::uint32_t depth) noexcept {
    if (ntfs_->IsMetadataRecord(number) || number == GetId()) return FAIL(VEXL_ERR_UNSUPPORTED);
    NtfsFileRecord* r = NtfsFileRecord::Get(ntfs_, number);
    if (r == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = r->EnsureLoaded();
    if (s == VEXL_SUCCESS && (!r->IsSound() || !r->InUse() || r->BaseReference() != 0)) s = FAIL(VEXL_ERR_CORRUPT);
    if (s == VEXL_SUCCESS && (r->Flags() & rec::kDirectory) != 0 &&
        LoadLe16(r->Buffer() + rec::kLinkCount) <= 1 + (NtfsFindFileName(r, GetId(), fn::kDos) != nullptr ? 1 : 0)) {
        // the last name of a directory: everything below goes first, and nothing below may be open
        if (HeldElsewhere(r)) {
            s = VEXL_ERR_CHILDREN_OPEN;
        } else {
            NtfsDir* sub = nullptr;
            s = OpenSubdirByRecord(number, &sub);
            if (s == VEXL_SUCCESS) {
                s = sub->DeleteContents(depth);
                delete sub;
            }
        }
    }
    if (s == VEXL_SUCCESS) s = RemoveNamesOf(r, key);
    if (s == VEXL_SUCCESS) {
        if (LoadLe16(r->Buffer() + rec::kLinkCount) == 0) {
            if (HeldElsewhere(r)) r->MarkDeleteOnRelease();
            else s = r->DeleteRecord();
        } else {
            s = r->Flush(this, false);
        }
    }
    NtfsFileRecord::Release(r);
    return s;
}

VexlStatus NtfsDir::Delete(NameType type, const void* name, std::uint32_t length) noexcept {
    if (!ntfs_->CanWrite()) return VEXL_ERR_READ_ONLY;
    std::uint8_t* e = nullptr;
    VexlStatus s = LookupName(type, name, length, &e);
    if (s != VEXL_SUCCESS) return s;
    const std::uint32_t number = EntryRecord(e);
    if (ntfs_->IsMetadataRecord(number)) return VEXL_ERR_UNSUPPORTED;
    // an open directory below cannot be emptied under its holder
    for (FsNode* c = openSubdirs_; c != nullptr; c = c->Next())
        if (c->GetId() == number) return VEXL_ERR_CHILDREN_OPEN;
    std::uint8_t key[fn::kName + 2 * kNtfsMaxName];
    const std::uint32_t keyLength = fn::kName + 2u * e[ie::kKey + fn::kNameLength];
    for (std::uint32_t i = 0; i < keyLength; ++i) key[i] = e[ie::kKey + i];
    s = DeleteRecordName(number, key, 0);
    VexlStatus f = record_->Flush(parent_, false);
    if (s != VEXL_SUCCESS) return s;
    return f == VEXL_SUCCESS ? f : FAIL(f);
}

// --- rename, move and links ------------------------------------------------------------------------------

// True when directory `ancestor` is `dir` or lies above it (walk over the first names' parents).
bool NtfsDir::IsAncestorOf(std::uint32_t ancestor, std::uint32_t dir) noexcept {
    std::uint32_t cur = dir;
    for (std::uint32_t steps = 0; steps < 4096; ++steps) {
        if (cur == ancestor) return true;
        if (cur == 5) return false;
        NtfsFileRecord* r = NtfsFileRecord::Get(ntfs_, cur);
        if (r == nullptr) return true;  // cannot tell: refuse
        std::uint32_t parent = 0xFFFFFFFFu;
        if (r->EnsureLoaded() == VEXL_SUCCESS) {
            const std::uint8_t* v = NtfsFindFileName(r, 0xFFFFFFFFu, 0xFF);
            if (v != nullptr) parent = LoadLe32(v + fn::kParent);
        }
        NtfsFileRecord::Release(r);
        if (parent == 0xFFFFFFFFu || parent == cur) return true;
        cur = parent;
    }
    return true;
}

VexlStatus NtfsDir::Rename(NameType type, const void* name, std::uint32_t length, NameType, FsDir* target,
                           const void* newName, std::uint32_t newLength) noexcept {
    if (!ntfs_->CanWrite()) return VEXL_ERR_READ_ONLY;
    if (name == nullptr || newName == nullptr || length == 0 || newLength == 0 || target == nullptr)
        return VEXL_ERR_INVALID_PARAMETER;
    if (target->Volume() != volume_ || !target->IsDir()) return VEXL_ERR_INVALID_PARAMETER;
    auto* to = static_cast<NtfsDir*>(target);
    if (to->index_ == nullptr || to->record_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    NtfsName from;
    NtfsName n;
    VexlStatus s = NtfsTakeName(strings_, type, name, length, &from);
    if (s == VEXL_SUCCESS) s = NtfsTakeName(strings_, type, newName, newLength, &n);
    if (s != VEXL_SUCCESS) return s;
    if (IsBadNewName(n)) return VEXL_ERR_BAD_NAME;
    std::uint8_t* e = nullptr;
    s = FindIndexEntry(from, &e);
    if (s != VEXL_SUCCESS) return s;
    const std::uint32_t number = EntryRecord(e);
    std::uint8_t oldKey[fn::kName + 2 * kNtfsMaxName];
    const std::uint32_t oldKeyLength = fn::kName + 2u * e[ie::kKey + fn::kNameLength];
    for (std::uint32_t i = 0; i < oldKeyLength; ++i) oldKey[i] = e[ie::kKey + i];
    // the same name under the volume's case rule in the same directory: nothing to do
    if (to == this && NtfsSameName(ntfs_, from, n)) return VEXL_SUCCESS;
    std::uint8_t* clash = nullptr;
    s = to->FindIndexEntry(n, &clash);
    if (s == VEXL_SUCCESS) return VEXL_ERR_EXISTS;
    if (s != VEXL_SUCCESS && s != VEXL_ERR_NOT_FOUND) return s;
    if (ntfs_->IsMetadataRecord(number)) return VEXL_ERR_UNSUPPORTED;
    NtfsFileRecord* r = NtfsFileRecord::Get(ntfs_, number);
    if (r == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    s = r->EnsureLoaded();
    const bool isDir = s == VEXL_SUCCESS && (r->Flags() & rec::kDirectory) != 0;
    // a directory cannot move into its own subtree
    if (s == VEXL_SUCCESS && isDir && to != this && IsAncestorOf(number, to->GetId())) s = VEXL_ERR_INVALID_PARAMETER;
    std::uint8_t value[fn::kName + 2 * kNtfsMaxName] = {};
    if (s == VEXL_SUCCESS) s = NtfsFillFileNameHeader(r, value);
    if (s == VEXL_SUCCESS) {
        StoreLe64(value + fn::kParent, to->record_->Reference());
        value[fn::kNameLength] = static_cast<std::uint8_t>(n.length);
        value[fn::kNamespace] = fn::kPosix;
        NtfsPutUnits(value + fn::kName, n.units, n.length);
        // with the short-name option, a name that had a DOS form keeps having one
        NtfsName dos;
        dos.length = 0;
        if (oldKey[fn::kNamespace] != fn::kPosix || NtfsFindFileName(r, 0xFFFFFFFFu, fn::kWin32) == nullptr)
            value[fn::kNamespace] = to->MakeDosName(n, &dos);
        std::uint8_t twin[fn::kName + 2 * 12] = {};
        for (std::uint32_t i = 0; i < fn::kName; ++i) twin[i] = value[i];
        twin[fn::kNameLength] = static_cast<std::uint8_t>(dos.length);
        twin[fn::kNamespace] = fn::kDos;
        NtfsPutUnits(twin + fn::kName, dos.units, dos.length);
        // the new name first: while it cannot go in, the old one stays
        s = to->index_->AddName(r->Reference(), value, true, dos.length != 0 ? twin : nullptr);
        if (s == VEXL_SUCCESS) {
            s = AddResident(ntfs_, r, kAttrFileName, value, fn::kName + 2 * n.length, nullptr, 0, true);
            if (s == VEXL_SUCCESS && dos.length != 0) {
                s = AddResident(ntfs_, r, kAttrFileName, twin, fn::kName + 2 * dos.length, nullptr, 0, true);
                if (s != VEXL_SUCCESS) RemoveFileName(r, value);
            }
            if (s != VEXL_SUCCESS) {
                to->index_->DeleteName(value);
                if (dos.length != 0) to->index_->DeleteName(twin);
            }
        }
    }
    if (s == VEXL_SUCCESS) {
        s = RemoveNamesOf(r, oldKey);
        if (s == VEXL_SUCCESS) s = r->Flush(to, false);
    }
    NtfsFileRecord::Release(r);
    VexlStatus f1 = record_->Flush(parent_, false);
    VexlStatus f2 = to != this ? to->record_->Flush(to->parent_, false) : VEXL_SUCCESS;
    if (s != VEXL_SUCCESS) return s;
    // an open object of the entry takes its new name
    for (FsNode* c : {openFiles_, openSubdirs_})
        for (; c != nullptr; c = c->Next())
            if (c->GetId() == number) {
                c->SetLongName(VEXL_NAME_UTF16, n.units, n.length);
                c->SetShortName(0, nullptr, 0);
            }
    if (f1 != VEXL_SUCCESS) return FAIL(f1);
    return f2 == VEXL_SUCCESS ? f2 : FAIL(f2);
}

VexlStatus NtfsDir::CreateLink(FsNode* node, NameType type, const void* path, std::uint32_t length) noexcept {
    if (node == nullptr || path == nullptr || length == 0 || (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16))
        return VEXL_ERR_INVALID_PARAMETER;
    if (!ntfs_->CanWrite()) return VEXL_ERR_READ_ONLY;
    if (node->Volume() != volume_) return VEXL_ERR_INVALID_PARAMETER;
    // hard links to directories would make the tree a graph
    if (node->IsDir()) return VEXL_ERR_INVALID_PARAMETER;
    NtfsFileRecord* r = static_cast<NtfsFile*>(node)->Record();
    if (r == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // leading components name subdirectories below this one
    const std::uint32_t cs = type == VEXL_NAME_UTF16 ? 2 : 1;
    const auto* bytes = static_cast<const std::uint8_t*>(path);
    auto unit = [&](std::uint32_t i) noexcept -> std::uint32_t {
        return cs == 2 ? LoadLe16(bytes + 2 * i) : bytes[i];
    };
    if (cs == 2) {
        // UTF-16 paths come in host order
        auto u = static_cast<const char16_t*>(path);
        for (std::uint32_t i = 0; i < length; ++i)
            if (u[i] == u'/') {
                FsDir* sub = nullptr;
                const FsNode* before = openSubdirs_;
                VexlStatus s = OpenSubdir(type, u, i, &sub);
                if (s != VEXL_SUCCESS) return s;
                bool wasOpen = false;
                for (const FsNode* c = before; c != nullptr && !wasOpen; c = c->Next()) wasOpen = c == sub;
                s = sub->CreateLink(node, type, u + i + 1, length - i - 1);
                // only what this call opened is closed again
                if (!wasOpen && sub->RefCount() == 0 && sub->OpenFiles() == nullptr && sub->OpenSubdirs() == nullptr)
                    CloseSubdir(sub);
                return s;
            }
    } else {
        for (std::uint32_t i = 0; i < length; ++i)
            if (unit(i) == '/') {
                FsDir* sub = nullptr;
                const FsNode* before = openSubdirs_;
                VexlStatus s = OpenSubdir(type, bytes, i, &sub);
                if (s != VEXL_SUCCESS) return s;
                bool wasOpen = false;
                for (const FsNode* c = before; c != nullptr && !wasOpen; c = c->Next()) wasOpen = c == sub;
                s = sub->CreateLink(node, type, bytes + i + 1, length - i - 1);
                // only what this call opened is closed again
                if (!wasOpen && sub->RefCount() == 0 && sub->OpenFiles() == nullptr && sub->OpenSubdirs() == nullptr)
                    CloseSubdir(sub);
                return s;
            }
    }
    NtfsName n;
    VexlStatus s = NtfsTakeName(strings_, type, path, length, &n);
    if (s != VEXL_SUCCESS) return s;
    if (IsBadNewName(n)) return VEXL_ERR_BAD_NAME;
    s = r->EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    std::uint8_t* e = nullptr;
    s = FindIndexEntry(n, &e);
    if (s == VEXL_SUCCESS) {
        if ((LoadLe32(e + ie::kKey + fn::kFlags) & fn::kDirectoryFlag) != 0) return VEXL_ERR_INVALID_PARAMETER;
        return EntryRecord(e) == r->Number() ? VEXL_SUCCESS : VEXL_ERR_EXISTS;
    }
    if (s != VEXL_ERR_NOT_FOUND) return s;
    if (LoadLe16(r->Buffer() + rec::kLinkCount) >= 1024) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    std::uint8_t value[fn::kName + 2 * kNtfsMaxName] = {};
    s = NtfsFillFileNameHeader(r, value);
    if (s != VEXL_SUCCESS) return s;
    StoreLe64(value + fn::kParent, record_->Reference());
    value[fn::kNameLength] = static_cast<std::uint8_t>(n.length);
    value[fn::kNamespace] = fn::kPosix;
    NtfsPutUnits(value + fn::kName, n.units, n.length);
    s = index_->AddName(r->Reference(), value, true, nullptr);
    if (s != VEXL_SUCCESS) return s;
    s = AddResident(ntfs_, r, kAttrFileName, value, fn::kName + 2 * n.length, nullptr, 0, true);
    if (s != VEXL_SUCCESS) {
        index_->DeleteName(value);
        return s;
    }
    s = r->Flush(this, false);
    VexlStatus f = record_->Flush(parent_, false);
    if (s != VEXL_SUCCESS) return FAIL(s);
    return f == VEXL_SUCCESS ? f : FAIL(f);
}

VexlStatus NtfsDir::RefreshEntry(NtfsFileRecord* r) noexcept {
    if (index_ == nullptr || r == nullptr) return VEXL_SUCCESS;
    std::uint8_t header[fn::kName];
    VexlStatus s = NtfsFillFileNameHeader(r, header);
    if (s != VEXL_SUCCESS) return s;
    // the names of the file under this directory carry the new copies
    std::uint8_t* cursor = nullptr;
    NtfsMftRecord* holder = nullptr;
    for (std::uint8_t* a = r->FindAttribute(nullptr, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr, &holder);
         a != nullptr; a = r->FindAttribute(a, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr, &holder)) {
        if (AttrNonResident(a)) continue;
        std::uint8_t* v = Vexl::Value(a);
        if (!NtfsFileNameKeyIsSound(v, ValueLength(a)) || LoadLe32(v + fn::kParent) != GetId()) continue;
        bool same = true;
        for (std::uint32_t i = 8; i < 64 && same; ++i) same = v[i] == header[i];
        if (!same) {
            for (std::uint32_t i = 8; i < 64; ++i) v[i] = header[i];
            holder->SetDirty();
        }
        s = index_->UpdateEntry(v);
        if (s != VEXL_SUCCESS) return s;
    }
    return VEXL_SUCCESS;
}

}  // namespace Vexl

namespace Vexl {

// --- attributes and times --------------------------------------------------------------------------------

// Sets attributes and times of a record from an entry record (local times) and a selection: 0x01 the
// read-only, hidden, system and archive bits, 0x02 the whole attribute word from the driver flags,
// 0x08 creation, 0x04 modification, 0x10 access time. The names follow.
VexlStatus NtfsApplyEntryInfo(NtfsVolume* vol, NtfsFileRecord* r, const FsEntryInfo* info, std::uint32_t flags) noexcept {
    if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if ((flags & 0x1F) == 0) return VEXL_SUCCESS;
    if (!vol->CanWrite()) return VEXL_ERR_READ_ONLY;
    VexlStatus s = r->EnsureLoaded();
    if (s != VEXL_SUCCESS) return NTFS_FAIL(kModDirntfs, s);
    std::uint8_t* cursor = nullptr;
    NtfsMftRecord* holder = nullptr;
    std::uint8_t* a = r->FindAttribute(nullptr, &cursor, kAttrStandardInfo, nullptr, 0, nullptr, nullptr, &holder);
    if (a == nullptr || AttrNonResident(a) || ValueLength(a) < 48) return NTFS_FAIL(kModDirntfs, VEXL_ERR_CORRUPT);
    std::uint8_t* si = Vexl::Value(a);
    std::uint32_t attributes = LoadLe32(si + 32);
    constexpr std::uint32_t kUserBits = 0x01 | 0x02 | 0x04 | 0x20;
    if ((flags & 0x01) != 0) attributes = (attributes & ~kUserBits) | (info->attributes & kUserBits);
    if ((flags & 0x02) != 0) attributes = info->driverFlags & ~fn::kDirectoryFlag;
    StoreLe32(si + 32, attributes);
    TimeSource* clock = vol->Time();
    if ((flags & 0x08) != 0) StoreLe64(si + 0, LocalToUtcTime(clock, info->creationTime));
    if ((flags & 0x04) != 0) StoreLe64(si + 8, LocalToUtcTime(clock, info->writeTime));
    if ((flags & 0x10) != 0) StoreLe64(si + 24, LocalToUtcTime(clock, info->accessTime));
    holder->SetDirty();
    // every name of the file carries the new copies
    std::uint8_t header[fn::kName];
    s = NtfsFillFileNameHeader(r, header);
    if (s != VEXL_SUCCESS) return s;
    cursor = nullptr;
    for (std::uint8_t* f = r->FindAttribute(nullptr, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr, &holder);
         f != nullptr; f = r->FindAttribute(f, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr, &holder)) {
        if (AttrNonResident(f) || ValueLength(f) < fn::kName) continue;
        std::uint8_t* v = Vexl::Value(f);
        for (std::uint32_t i = 8; i < 64; ++i) v[i] = header[i];
        holder->SetDirty();
    }
    return VEXL_SUCCESS;
}

VexlStatus NtfsDir::SetEntryInfo(NameType type, const void* name, std::uint32_t length, const FsEntryInfo* info,
                                 std::uint32_t flags) noexcept {
    if (!ntfs_->CanWrite()) return VEXL_ERR_READ_ONLY;
    std::uint8_t* e = nullptr;
    VexlStatus s = LookupName(type, name, length, &e);
    if (s != VEXL_SUCCESS) return s;
    NtfsFileRecord* r = NtfsFileRecord::Get(ntfs_, EntryRecord(e));
    if (r == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    s = NtfsApplyEntryInfo(ntfs_, r, info, flags);
    if (s == VEXL_SUCCESS) s = RefreshEntry(r);
    if (s == VEXL_SUCCESS) s = r->Flush(this, false);
    NtfsFileRecord::Release(r);
    VexlStatus f = Flush(0);
    return s != VEXL_SUCCESS ? s : f;
}

VexlStatus NtfsDir::SetInfo(const FsEntryInfo* info, std::uint32_t flags) noexcept {
    if (record_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    VexlStatus s = NtfsApplyEntryInfo(ntfs_, record_, info, flags);
    if (s == VEXL_SUCCESS && parent_ != nullptr && parent_->Volume() == volume_)
        s = static_cast<NtfsDir*>(parent_)->RefreshEntry(record_);
    if (s != VEXL_SUCCESS) return s;
    return Flush(0);
}

}  // namespace Vexl
