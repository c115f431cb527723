// NTFS directories, changing side: creating files and directories, deleting, renaming and moving,
// hard links, and keeping the directory entries' copies of a file's sizes and times current.
//
// Every change that adds and removes names inserts the new index entry first and removes the old
// one only when that worked, so a failure leaves the old name in place.
#include "NtfsDir.h"

#include "vexl/driver/Names.h"
#include "vexl/TimeConv.h"

#include "internal.h"

namespace Vexl {

constexpr char kModule[] = "ntfs2\\dirntfs_write";
#define FAIL(s) VEXL_FAIL(kModule, s)

namespace {

constexpr std::uint32_t kMaxDeleteDepth = 64;

// New names keep to what Windows can open, as ntfs-3g's windows_names does.
bool IsBadNewName(const NtfsName& n) noexcept { return IsRefusedNewName(n.units, n.length); }

// The nodes the last search of a name walked, where a change will add or remove it: checked before
// the change's first write, so that damage refuses it instead of losing names.
bool SearchedNodesAreSound(NtfsNameIndex* index) noexcept {
    const NtfsNameContext order = index->Context(false, false);
    return index->OwnPathIsSound(&order);
}

}  // namespace

// --- default security ------------------------------------------------------------------------------------

std::uint32_t NtfsDir::DefaultSecurityId(bool directory) noexcept {
    if (ntfs_->Version() < 0x300) return 0;
    auto* root = static_cast<NtfsDir*>(ntfs_->Root());
    if (root == nullptr || root->GetId() != 5) return 0;
    if (root != this) return root->DefaultSecurityId(directory);
    std::uint32_t& cached = defaultIds_[directory ? 0 : 1];
    if (cached != 0) return cached;
    std::uint32_t n = 0;
    const std::uint8_t* d = NtfsSecure::DefaultDescriptor(directory ? 0 : 1, &n);
    std::uint32_t id = 0;
    if (ntfs_->SecurityIdForDescriptor(d, n, &id, nullptr) != VEXL_SUCCESS) return 0;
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
        bool same = true;
        for (std::uint32_t i = 0; i < n && same; ++i) same = ntfs_->CaselessDifference(name.units[i], candidate[i]) == 0;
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
                                std::uint32_t* created, bool indexed) noexcept {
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
    if (!SearchedNodesAreSound(index_)) return ntfs_->RefuseDamaged();

    s = record_->EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    NtfsFileRecord* r = nullptr;
    s = record_->CreateChild(n.units, n.length, isDir, this, &r, indexed);
    if (r != nullptr) {
        *created = r->Number();
        NtfsFileRecord::Release(r);
    }
    if (s != VEXL_SUCCESS) return s;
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
    // the name waits for the close when the caller gets the object and there is room to remember it
    const bool deferred = file != nullptr && pendingCount_ < kMaxPending;
    VexlStatus s = CreateEntry(type, name, length, false, &number, !deferred);
    if (s != VEXL_SUCCESS || !deferred) return s;
    pending_[pendingCount_++] = number;
    ntfs_->NoteNameWaiting(true);
    FsNode* node = nullptr;
    if (OpenChildByRecord(number, nullptr, false, &node) == VEXL_SUCCESS) {
        *file = static_cast<FsFile*>(node);
        return VEXL_SUCCESS;
    }
    // without an object the caller opens the name itself
    return PublishPending();
}

// --- names of new files ----------------------------------------------------------------------------------

bool NtfsDir::IsPending(std::uint32_t record) const noexcept {
    for (std::uint32_t i = 0; i < pendingCount_; ++i)
        if (pending_[i] == record) return true;
    return false;
}

VexlStatus NtfsDir::PublishPending() noexcept {
    VexlStatus first = VEXL_SUCCESS;
    for (std::uint32_t i = pendingCount_; i-- > 0;) {
        const VexlStatus s = Publish(pending_[i]);
        if (s != VEXL_SUCCESS && first == VEXL_SUCCESS) first = s;
    }
    return first;
}

VexlStatus NtfsDir::Publish(std::uint32_t number) noexcept {
    std::uint32_t at = 0;
    while (at < pendingCount_ && pending_[at] != number) ++at;
    if (at == pendingCount_) return VEXL_SUCCESS;
    if (index_ == nullptr || record_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    NtfsFileRecord* r = NtfsFileRecord::Get(ntfs_, number);
    if (r == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = r->EnsureLoaded();
    std::uint8_t value[fn::kName + 2 * kNtfsMaxName] = {};
    std::uint8_t twin[fn::kName + 2 * 12] = {};
    bool withTwin = false;
    if (s == VEXL_SUCCESS) {
        const std::uint8_t* v = NtfsFindFileName(r, GetId(), 0xFF);
        const std::uint8_t* t = v != nullptr && v[fn::kNamespace] == fn::kWin32 ? NtfsFindFileName(r, GetId(), fn::kDos)
                                                                                : nullptr;
        if (v == nullptr || (v[fn::kNamespace] == fn::kWin32 && (t == nullptr || t[fn::kNameLength] > 12))) {
            s = FAIL(VEXL_ERR_CORRUPT);
        } else {
            Memory()->Copy(value, v, fn::kName + 2u * v[fn::kNameLength]);
            if (t != nullptr) Memory()->Copy(twin, t, fn::kName + 2u * t[fn::kNameLength]);
            withTwin = t != nullptr;
            // the entry carries the sizes and times the file has now
            std::uint8_t header[fn::kName];
            s = r->FillFileNameHeader(header);
            for (std::uint32_t i = 8; s == VEXL_SUCCESS && i < 64; ++i) value[i] = twin[i] = header[i];
        }
    }
    if (s == VEXL_SUCCESS) s = index_->AddName(r->Reference(), value, true, withTwin ? twin : nullptr);
    NtfsFileRecord::Release(r);
    if (s != VEXL_SUCCESS) return s == VEXL_ERR_NO_SPACE || s == VEXL_ERR_NO_MEMORY ? s : FAIL(s);
    pending_[at] = pending_[--pendingCount_];
    ntfs_->NoteNameWaiting(false);
    s = record_->Flush(parent_, false);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// --- removal ---------------------------------------------------------------------------------------------

// Takes the names of record r under this directory out of the index and the record: the name of
// the entry and its Win32/DOS twin. The index goes first, so a failure leaves the name reachable.
VexlStatus NtfsDir::RemoveNamesOf(NtfsFileRecord* r, const std::uint8_t* key) noexcept {
    std::uint8_t entry[ie::kKey + fn::kName + 2 * kNtfsMaxName] = {};
    const std::uint32_t keyLength = fn::kName + 2u * key[fn::kNameLength];
    StoreLe16(entry + ie::kKeyLength, static_cast<std::uint16_t>(keyLength));
    std::memcpy(entry + ie::kKey, key, keyLength);
    VexlStatus s = index_->DeleteName(entry + ie::kKey);
    if (s != VEXL_SUCCESS) return s == VEXL_ERR_NOT_FOUND ? FAIL(VEXL_ERR_CORRUPT) : s;
    if (r->RemoveName(entry, index_, &s)) return VEXL_SUCCESS;
    return s != VEXL_SUCCESS ? s : FAIL(VEXL_ERR_CORRUPT);
}

// Whether the file's DOS name lies in this directory (its directory entry then counts as a link too).
static bool HasDosNameUnder(NtfsFileRecord* r, std::uint32_t dir) noexcept {
    const std::uint8_t* dos = r->FindFileNameByNamespace(fn::kDos);
    return dos != nullptr && LoadLe32(dos + fn::kParent) == dir;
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
        LoadLe16(r->Buffer() + rec::kLinkCount) <= 1 + (HasDosNameUnder(r, GetId()) ? 1 : 0)) {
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
    if (!SearchedNodesAreSound(index_)) return ntfs_->RefuseDamaged();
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
            const std::uint8_t* v = r->GetFileName(0);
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
    if (!SearchedNodesAreSound(index_)) return ntfs_->RefuseDamaged();
    const std::uint32_t number = EntryRecord(e);
    std::uint8_t oldKey[fn::kName + 2 * kNtfsMaxName];
    const std::uint32_t oldKeyLength = fn::kName + 2u * e[ie::kKey + fn::kNameLength];
    for (std::uint32_t i = 0; i < oldKeyLength; ++i) oldKey[i] = e[ie::kKey + i];
    // the same name under the volume's case rule in the same directory: only its case can change
    const bool caseOnly = to == this && NtfsSameName(ntfs_, from, n);
    if (caseOnly) {
        bool exact = oldKey[fn::kNameLength] == n.length;
        for (std::uint32_t i = 0; i < n.length && exact; ++i)
            exact = LoadLe16(oldKey + fn::kName + 2 * i) == n.units[i];
        if (exact) return VEXL_SUCCESS;
    } else {
        std::uint8_t* clash = nullptr;
        s = to->FindIndexEntry(n, &clash);
        if (s == VEXL_SUCCESS) return VEXL_ERR_EXISTS;
        if (s != VEXL_ERR_NOT_FOUND) return s;
        if (!SearchedNodesAreSound(to->index_)) return ntfs_->RefuseDamaged();
    }
    if (ntfs_->IsMetadataRecord(number)) return VEXL_ERR_UNSUPPORTED;
    NtfsFileRecord* r = NtfsFileRecord::Get(ntfs_, number);
    if (r == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    s = r->EnsureLoaded();
    const bool isDir = s == VEXL_SUCCESS && (r->Flags() & rec::kDirectory) != 0;
    // a directory cannot move into its own subtree
    if (s == VEXL_SUCCESS && isDir && to != this && IsAncestorOf(number, to->GetId())) s = VEXL_ERR_INVALID_PARAMETER;
    std::uint8_t value[fn::kName + 2 * kNtfsMaxName] = {};
    if (s == VEXL_SUCCESS) s = r->FillFileNameHeader(value);
    if (s == VEXL_SUCCESS) {
        StoreLe64(value + fn::kParent, to->record_->Reference());
        value[fn::kNameLength] = static_cast<std::uint8_t>(n.length);
        value[fn::kNamespace] = fn::kPosix;
        NtfsPutUnits(value + fn::kName, n.units, n.length);
        // with the short-name option, a name that had a DOS form keeps having one
        const bool wantDos = oldKey[fn::kNamespace] != fn::kPosix || r->FindFileNameByNamespace(fn::kWin32) == nullptr;
        // a new case collates as the old name: the old names go first (their DOS form with them) and
        // come back when the new ones cannot go in
        std::uint8_t oldTwin[fn::kName + 2 * 12] = {};
        const std::uint8_t* oldTwinAt = nullptr;
        bool oldRemoved = false;
        if (caseOnly) {
            const std::uint8_t* t = oldKey[fn::kNamespace] == fn::kWin32 ? r->FindFileNameByNamespace(fn::kDos) : nullptr;
            if (t != nullptr && LoadLe32(t + fn::kParent) == GetId() && t[fn::kNameLength] <= 12) {
                for (std::uint32_t i = 0; i < fn::kName + 2u * t[fn::kNameLength]; ++i) oldTwin[i] = t[i];
                oldTwinAt = oldTwin;
            }
            s = RemoveNamesOf(r, oldKey);
            oldRemoved = s == VEXL_SUCCESS;
        }
        NtfsName dos;
        dos.length = 0;
        if (s == VEXL_SUCCESS && wantDos) value[fn::kNamespace] = to->MakeDosName(n, &dos);
        std::uint8_t twin[fn::kName + 2 * 12] = {};
        for (std::uint32_t i = 0; i < fn::kName; ++i) twin[i] = value[i];
        twin[fn::kNameLength] = static_cast<std::uint8_t>(dos.length);
        twin[fn::kNamespace] = fn::kDos;
        NtfsPutUnits(twin + fn::kName, dos.units, dos.length);
        // otherwise the new name first: while it cannot go in, the old one stays
        if (s == VEXL_SUCCESS) s = to->index_->AddName(r->Reference(), value, true, dos.length != 0 ? twin : nullptr);
        if (s == VEXL_SUCCESS) {
            s = r->AddFileName(value, dos.length != 0 ? twin : nullptr);
            if (s != VEXL_SUCCESS) {
                to->index_->DeleteName(value);
                if (dos.length != 0) to->index_->DeleteName(twin);
            }
        }
        if (s != VEXL_SUCCESS && oldRemoved && index_->AddName(r->Reference(), oldKey, false, oldTwinAt) == VEXL_SUCCESS &&
            r->AddFileName(oldKey, oldTwinAt) != VEXL_SUCCESS) {
            index_->DeleteName(oldKey);
            if (oldTwinAt != nullptr) index_->DeleteName(oldTwinAt);
        }
    }
    if (s == VEXL_SUCCESS && !caseOnly) {
        // the new name reaches the disk before the old one leaves it: a cut in between leaves the
        // file in both directories, which the checker repairs, never in none
        s = to->record_->Flush(to->parent_, false);
        if (s == VEXL_SUCCESS) s = r->Flush(to, false);
        if (s == VEXL_SUCCESS) s = RemoveNamesOf(r, oldKey);
    }
    if (s == VEXL_SUCCESS) s = r->Flush(to, false);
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
    s = r->AddLink(n.units, n.length, this);
    if (s != VEXL_SUCCESS) return s;
    s = r->Flush(this, false);
    VexlStatus f = record_->Flush(parent_, false);
    if (s != VEXL_SUCCESS) return FAIL(s);
    return f == VEXL_SUCCESS ? f : FAIL(f);
}

VexlStatus NtfsDir::RefreshEntry(NtfsFileRecord* r) noexcept {
    if (index_ == nullptr || r == nullptr) return VEXL_SUCCESS;
    std::uint8_t header[fn::kName];
    VexlStatus s = r->FillFileNameHeader(header);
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
        // a name still pending takes the copies when it goes into the index
        if (IsPending(r->Number())) continue;
        s = index_->UpdateEntry(v);
        if (s != VEXL_SUCCESS) return s;
    }
    return VEXL_SUCCESS;
}

}  // namespace Vexl

namespace Vexl {

// --- attributes and times --------------------------------------------------------------------------------

VexlStatus NtfsDir::SetEntryInfo(NameType type, const void* name, std::uint32_t length, const FsEntryInfo* info,
                                 std::uint32_t flags) noexcept {
    if (!ntfs_->CanWrite()) return VEXL_ERR_READ_ONLY;
    std::uint8_t* e = nullptr;
    VexlStatus s = LookupName(type, name, length, &e);
    if (s != VEXL_SUCCESS) return s;
    NtfsFileRecord* r = NtfsFileRecord::Get(ntfs_, EntryRecord(e));
    if (r == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    s = r->SetInfo(info, flags);
    if (s == VEXL_SUCCESS) s = RefreshEntry(r);
    if (s == VEXL_SUCCESS) s = r->Flush(this, false);
    NtfsFileRecord::Release(r);
    VexlStatus f = Flush(0);
    return s != VEXL_SUCCESS ? s : f;
}

VexlStatus NtfsDir::SetInfo(const FsEntryInfo* info, std::uint32_t flags) noexcept {
    if (record_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    VexlStatus s = record_->SetInfo(info, flags);
    if (s == VEXL_SUCCESS && parent_ != nullptr && parent_->Volume() == volume_)
        s = static_cast<NtfsDir*>(parent_)->RefreshEntry(record_);
    if (s != VEXL_SUCCESS) return s;
    return Flush(0);
}

}  // namespace Vexl
