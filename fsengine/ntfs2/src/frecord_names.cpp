// A file's names and file information on the record side: finding $FILE_NAME values, adding and
// removing names with their directory entries, DOS (8.3) names, the record of a new child, keeping
// $STANDARD_INFORMATION and every $FILE_NAME in step, the engine's entry record and the "INF0"
// file-information record.
#include "NtfsDir.h"

#include "vexl/TimeConv.h"

#include "internal.h"

namespace Vexl {

constexpr char kModule[] = "ntfs2\\frecord_names";
// Evaluates to the status itself after passing it to VEXL_FAIL with this module's tag, so it can
// stand directly in a return. Outcomes that callers expect in normal use, such as
// VEXL_ERR_READ_ONLY or a name that is already taken, are returned without it.
#define FAIL(s) VEXL_FAIL(kModule, s)

namespace {

// Written with StoreLe32, so the bytes appear on disk or in a buffer as 49 4E 46 30, in reading
// order.
constexpr std::uint32_t kInfoMagic = 0x30464E49;  // "INF0"
// Bounds the recursion of FindOpenDir. The root is depth 0, so directories down to depth 64 are
// still examined.
constexpr std::uint32_t kMaxOpenDepth = 64;
constexpr std::uint32_t kAttrCompressed = 0x800, kAttrSparse = 0x200, kAttrEncrypted = 0x4000;
// Four units without a terminator, so the length 4 has to be passed along with it.
constexpr char16_t kI30[] = {u'$', u'I', u'3', u'0'};

// Calls match for every usable name (resident, at least 68 bytes, the name inside the value); the
// first it accepts is answered with its attribute, holder and list cursor.
struct NameHit {
    // Points into the record's own memory. Adding or removing attributes can shift that memory, so
    // callers that go on to change the record or the index copy the value out first.
    std::uint8_t* value = nullptr;
    std::uint8_t* attribute = nullptr;
    // Belongs together with attribute and holder: RemoveAttributeAt needs all three as they were
    // when the name was found.
    std::uint8_t* cursor = nullptr;
    NtfsMftRecord* holder = nullptr;
};

// Walks the $FILE_NAME attributes with FindAttribute, handing the previous attribute and the
// cursor back in for each step. The match callback may carry state or have effects: GetFileName
// counts in it, FindParentDir opens directories in it, and SetShortName answers false each time to
// visit all names. When nothing is accepted, every field of the result is null.
template <typename Match>
NameHit FirstName(NtfsFileRecord* r, Match match) noexcept {
    NameHit hit;
    std::uint8_t* cursor = nullptr;
    NtfsMftRecord* holder = nullptr;
    for (std::uint8_t* a = r->FindAttribute(nullptr, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr, &holder);
         a != nullptr; a = r->FindAttribute(a, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr, &holder)) {
        // The length test comes before any byte of the value is read, because the checks that
        // follow look at the fixed header and at the first name unit.
        if (AttrNonResident(a) || ValueLength(a) < fn::kName + 2) continue;
        std::uint8_t* v = Vexl::Value(a);
        // Soundness is tested before match runs, so the callbacks can read as many name units as
        // the length byte says without checking bounds themselves.
        if (!NtfsFileNameKeyIsSound(v, ValueLength(a)) || !match(v)) continue;
        hit.value = v;
        hit.attribute = a;
        hit.cursor = cursor;
        hit.holder = holder;
        return hit;
    }
    return hit;
}

// The size follows from the length byte, not from the attribute: with a 66-byte header, a name of
// 5 units gives 66 + 10 = 76 bytes. It is used for values that passed the soundness test or were
// built here.
std::uint32_t ValueSize(const std::uint8_t* v) noexcept { return fn::kName + 2u * v[fn::kNameLength]; }

// Compares the stored units byte for byte, so names that differ in case are different here.
// NtfsNameCompare is the one to use where case may be ignored.
bool SameNameBytes(const std::uint8_t* v, const std::uint8_t* w) noexcept {
    if (v[fn::kNameLength] != w[fn::kNameLength]) return false;
    return std::memcmp(v + fn::kName, w + fn::kName, 2u * v[fn::kNameLength]) == 0;
}

// Takes the name in host units and reads the stored side through NameUnit, whereas SameNameBytes
// needs both sides in on-disk form. Case counts here too.
bool NameIsUnits(const std::uint8_t* v, const char16_t* name, std::uint32_t length) noexcept {
    if (v[fn::kNameLength] != length) return false;
    for (std::uint32_t i = 0; i < length; ++i)
        if (NameUnit(v + fn::kName, i) != name[i]) return false;
    return true;
}

// Stores a built attribute in a record.
VexlStatus StoreBuilt(NtfsFileRecord* r, NtfsAttribute* a) noexcept {
    // The owner is set before Store, as AddResident does too, so that the attribute is tied to the
    // record it goes into.
    a->SetOwner(r);
    VexlStatus s = a->Store(r, nullptr);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// Adds a resident attribute built from a value (a $FILE_NAME is flagged indexed).
VexlStatus AddResident(NtfsVolume* vol, NtfsFileRecord* r, std::uint32_t type, const std::uint8_t* value,
                       std::uint32_t length, const char16_t* name, std::uint32_t nameLength,
                       std::uint16_t flags = 0) noexcept {
    NtfsAttribute a(vol, r);
    if (a.NewResidentHeader(type, value, length, length, name, nameLength, flags) == nullptr)
        return FAIL(VEXL_ERR_NO_MEMORY);
    // The flag is set in the built header before Store copies it out. It marks the value as one
    // that a directory index also holds.
    if (type == kAttrFileName) a.Header()[attr::kIndexedFlag] = 1;
    a.SetOwner(r);
    VexlStatus s = a.Store(r, nullptr);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// Removes the name equal to value (name bytes, parent and name space) from the file.
VexlStatus RemoveValue(NtfsFileRecord* r, const std::uint8_t* value) noexcept {
    // The name space is part of the test because a file can hold the same name bytes under the
    // same parent in more than one name space, and only the one asked for may go. The full 64-bit
    // parent reference is compared, not just the record number.
    NameHit h = FirstName(r, [&](const std::uint8_t* v) {
        return SameNameBytes(v, value) && LoadLe64(v) == LoadLe64(value) && v[fn::kNamespace] == value[fn::kNamespace];
    });
    // Callers pass a copy of a value they have just found in this file, so a miss means that the
    // record does not hold what it held a moment ago and is reported as corruption.
    if (h.value == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    VexlStatus s = r->RemoveAttributeAt(h.attribute, h.holder, h.cursor);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// An open directory object of a record below dir, so that its index object stays the only one.
NtfsDir* FindOpenDir(FsDir* dir, std::uint32_t record, std::uint32_t depth) noexcept {
    if (dir == nullptr || depth > kMaxOpenDepth) return nullptr;
    if (dir->GetId() == record) return static_cast<NtfsDir*>(dir);
    for (FsNode* c = dir->OpenSubdirs(); c != nullptr; c = c->Next()) {
        NtfsDir* d = FindOpenDir(static_cast<FsDir*>(c), record, depth + 1);
        if (d != nullptr) return d;
    }
    return nullptr;
}

// The directory object of a parent: the given one, an open one, or a temporary one (temp set).
VexlStatus OpenParent(NtfsVolume* vol, std::uint32_t record, NtfsDir* known, NtfsDir** out, bool* temp) noexcept {
    *out = nullptr;
    *temp = false;
    if (known != nullptr && known->GetId() == record) {
        *out = known;
        return VEXL_SUCCESS;
    }
    auto* root = static_cast<NtfsDir*>(vol->Root());
    if (root == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    NtfsDir* open = FindOpenDir(root, record, 0);
    if (open != nullptr) {
        *out = open;
        return VEXL_SUCCESS;
    }
    VexlStatus s = root->OpenSubdirByRecord(record, out);
    if (s != VEXL_SUCCESS) return s;
    *temp = true;
    return VEXL_SUCCESS;
}

// Does nothing for a directory that belongs to someone else. A temporary one is flushed before it
// is deleted so that index changes held in its record are not lost. The flush result is not passed
// on; RemoveShortName flushes the parent itself beforehand because it wants that status.
void CloseParent(NtfsDir* d, bool temp) noexcept {
    if (!temp || d == nullptr) return;
    d->Record()->Flush(nullptr, false);
    delete d;
}

// Yields 0 on a volume without a time source, and the callers store that as the time.
std::uint64_t Now(NtfsVolume* vol) noexcept { return vol->Time() != nullptr ? vol->Time()->Now() : 0; }

}  // namespace

// --- finding names ---------------------------------------------------------------------------------------

VexlStatus NtfsFileRecord::FindFileName(const char16_t* name, std::uint32_t length, bool exact) noexcept {
    NameHit h = FirstName(this, [&](const std::uint8_t* v) {
        return NtfsNameCompare(v + fn::kName, v[fn::kNameLength], name, length, exact) == 0;
    });
    return h.value != nullptr ? VEXL_SUCCESS : FAIL(VEXL_ERR_CORRUPT);
}

// A null parent accepts the name under any directory. Otherwise the whole 64-bit reference has to
// match, sequence part included, so a reference to an earlier use of the same record number does
// not count.
std::uint8_t* NtfsFileRecord::FindFileNameExact(const char16_t* name, std::uint32_t length, const std::uint64_t* parent,
                                                NtfsMftRecord** holder) noexcept {
    NameHit h = FirstName(this, [&](const std::uint8_t* v) {
        return NameIsUnits(v, name, length) && (parent == nullptr || LoadLe64(v) == *parent);
    });
    if (holder != nullptr) *holder = h.holder;
    return h.value;
}

// Matches name bytes and parent but leaves the name space out, so a stored name is still found
// after its name space has changed.
std::uint8_t* NtfsFileRecord::FindFileNameLike(const std::uint8_t* value, NtfsMftRecord** holder) noexcept {
    NameHit h = FirstName(this, [&](const std::uint8_t* v) {
        return SameNameBytes(v, value) && LoadLe64(v) == LoadLe64(value);
    });
    if (holder != nullptr) *holder = h.holder;
    return h.value;
}

// Compares the low 32 bits of the parent reference, the record number, and so ignores the sequence
// part that FindFileNameExact checks.
std::uint8_t* NtfsFileRecord::FindFileNameByParent(std::uint32_t parent, NtfsMftRecord** holder) noexcept {
    NameHit h = FirstName(this, [&](const std::uint8_t* v) { return LoadLe32(v + fn::kParent) == parent; });
    if (holder != nullptr) *holder = h.holder;
    return h.value;
}

std::uint8_t* NtfsFileRecord::FindFileNameByNamespace(std::uint8_t space, NtfsMftRecord** holder) noexcept {
    NameHit h = FirstName(this, [&](const std::uint8_t* v) { return v[fn::kNamespace] == space; });
    if (holder != nullptr) *holder = h.holder;
    return h.value;
}

// Looks for the counterpart by name space alone, Win32 for DOS and DOS for Win32. It does not
// compare parents, so a caller that needs a twin in the same directory checks that itself, as
// RemoveName does. POSIX names and combined Win32-and-DOS names have no twin and give null.
std::uint8_t* NtfsFileRecord::FindNameTwin(const std::uint8_t* value, NtfsMftRecord** holder) noexcept {
    if (holder != nullptr) *holder = nullptr;
    if (value[fn::kNamespace] == fn::kWin32) return FindFileNameByNamespace(fn::kDos, holder);
    if (value[fn::kNamespace] == fn::kDos) return FindFileNameByNamespace(fn::kWin32, holder);
    return nullptr;
}

std::uint8_t* NtfsFileRecord::GetFileName(std::uint32_t n) noexcept {
    std::uint32_t seen = 0;
    // The counter moves only for names outside the DOS space, because && skips seen++ for the
    // others. With the stored order Win32 "Long name", DOS "LONGNA~1", POSIX "other", n = 0 gives
    // the first and n = 1 gives "other".
    NameHit h = FirstName(this, [&](const std::uint8_t* v) { return v[fn::kNamespace] != fn::kDos && seen++ == n; });
    return h.value;
}

std::uint32_t NtfsFileRecord::GetParentNumber(std::uint32_t n) noexcept {
    const std::uint8_t* v = GetFileName(n);
    // 0xFFFFFFFF stands for "no such name", so it has to be tested before the result is used as a
    // record number.
    return v != nullptr ? LoadLe32(v + fn::kParent) : 0xFFFFFFFFu;
}

// Searches for a counterexample, which means that a file without any usable name also answers
// true.
bool NtfsFileRecord::HasOnlyPosixNames() noexcept {
    return FirstName(this, [](const std::uint8_t* v) { return v[fn::kNamespace] != fn::kPosix; }).value == nullptr;
}

NtfsDir* NtfsFileRecord::FindParentDir() noexcept {
    auto* root = static_cast<NtfsDir*>(volume_->Root());
    if (root == nullptr) return nullptr;
    NtfsDir* found = nullptr;
    // The search itself does the work here: the callback opens the parent of each name in turn and
    // accepts the first one that opens. A name whose parent cannot be opened is passed over, and
    // the hit that FirstName returns is not needed.
    FirstName(this, [&](const std::uint8_t* v) {
        return root->OpenSubdirByRecord(LoadLe32(v + fn::kParent), &found) == VEXL_SUCCESS;
    });
    return found;
}

// --- standard information --------------------------------------------------------------------------------

std::uint8_t* NtfsFileRecord::StandardInfo(NtfsMftRecord** holder) noexcept {
    std::uint8_t* cursor = nullptr;
    NtfsMftRecord* h = nullptr;
    std::uint8_t* a = FindAttribute(nullptr, &cursor, kAttrStandardInfo, nullptr, 0, nullptr, nullptr, &h);
    if (holder != nullptr) *holder = h;
    // 48 bytes is the shorter of the two sizes that AddStandardInfo writes, so values of both
    // sizes pass. Fields beyond offset 47 must not be read on the strength of this check.
    if (a == nullptr || AttrNonResident(a) || ValueLength(a) < 48) return nullptr;
    return Vexl::Value(a);
}

bool NtfsFileRecord::IsCompressed() noexcept {
    const std::uint8_t* si = StandardInfo();
    return si != nullptr && (LoadLe32(si + 32) & kAttrCompressed) != 0;
}

bool NtfsFileRecord::IsSparse() noexcept {
    const std::uint8_t* si = StandardInfo();
    return si != nullptr && (LoadLe32(si + 32) & kAttrSparse) != 0;
}

// Brings $STANDARD_INFORMATION up to date first and then copies the result into every $FILE_NAME.
// A null pointer leaves its field as it is. Directory entries are not touched here: a change to a
// name sets bit 0 of state_, and RefreshEntries later carries the names into the indexes.
VexlStatus NtfsFileRecord::UpdateInfo(const std::uint64_t* creation, const std::uint64_t* modification,
                                      const std::uint64_t* change, const std::uint64_t* access,
                                      const std::uint64_t* dataSize, const std::uint64_t* allocatedSize,
                                      const std::uint32_t* attributes, const std::uint8_t* eaInformation) noexcept {
    if (!volume_->CanWrite()) return VEXL_ERR_READ_ONLY;
    NtfsMftRecord* holder = nullptr;
    std::uint8_t* si = StandardInfo(&holder);
    if (si == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    // The changes are made on a copy and compared with the original, so a call that alters nothing
    // does not mark the record dirty and causes no write.
    std::uint8_t fresh[48];
    std::memcpy(fresh, si, sizeof fresh);
    if (creation != nullptr) StoreLe64(fresh + 0, *creation);
    if (modification != nullptr) StoreLe64(fresh + 8, *modification);
    if (change != nullptr) StoreLe64(fresh + 16, *change);
    if (access != nullptr) StoreLe64(fresh + 24, *access);
    if (attributes != nullptr) StoreLe32(fresh + 32, *attributes);
    if (std::memcmp(fresh, si, sizeof fresh) != 0) {
        std::memcpy(si, fresh, sizeof fresh);
        holder->SetDirty();
    }
    const bool dir = (Flags() & rec::kDirectory) != 0;
    // The directory bit is kept in the $FILE_NAME copies only. It is cleared from whatever the
    // attributes hold and set again from the record's own header flag, so a caller cannot turn a
    // file into a directory through the attributes.
    const std::uint32_t flags = (LoadLe32(fresh + 32) & ~fn::kDirectoryFlag) | (dir ? fn::kDirectoryFlag : 0);
    bool first = true;
    std::uint8_t* cursor = nullptr;
    for (std::uint8_t* a = FindAttribute(nullptr, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr, &holder);
         a != nullptr; a = FindAttribute(a, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr, &holder)) {
        if (AttrNonResident(a) || ValueLength(a) < fn::kName + 2) continue;
        std::uint8_t* v = Vexl::Value(a);
        // Covers the 66-byte header and the first name unit. The name unit is copied but not
        // changed, so the comparison below depends on the header alone, and only the header is
        // written back.
        std::uint8_t w[fn::kName + 2];
        std::memcpy(w, v, sizeof w);
        // Moves all four times at once, because both structures keep creation, modification,
        // change and access next to each other in the same order.
        std::memcpy(w + fn::kCreation, fresh, 32);
        StoreLe32(w + fn::kFlags, flags);
        if (dataSize != nullptr) StoreLe64(w + fn::kDataSize, *dataSize);
        if (allocatedSize != nullptr) StoreLe64(w + fn::kAllocated, *allocatedSize);
        // Two bytes are taken, the packed size of the extended attributes, which shares its place
        // in the name with the reparse field.
        if (eaInformation != nullptr) StoreLe16(w + fn::kReparse, LoadLe16(eaInformation));
        // A name that already agrees is skipped, so its holder stays unmarked and it does not
        // count as the first changed name.
        if (std::memcmp(w, v, sizeof w) == 0) continue;
        std::memcpy(v, w, fn::kName);
        holder->SetDirty();
        if (first) {
            // the first changed name is kept for the refresh of the directory entries
            if (pendingRefresh_ == nullptr) {
                pendingRefresh_ = static_cast<std::uint8_t*>(memory_->Alloc(fn::kName));
                if (pendingRefresh_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
            }
            std::memcpy(pendingRefresh_, w, fn::kName);
            // This bit is what RefreshEntries tests before it does any work. It is set only when
            // at least one name really changed.
            state_ |= 1;
            first = false;
        }
    }
    return VEXL_SUCCESS;
}

// A pending refresh: the entries of the file's names in dir and in the directories open below the
// root take the names' current copies (a directory nobody has open catches up when it is refreshed).
VexlStatus NtfsFileRecord::RefreshEntries(FsDir* dir) noexcept {
    // Without the pending bit or a loaded record there is nothing to carry over, and that counts
    // as success. The bit is left as it is here.
    if ((state_ & 1) == 0 || buffer_ == nullptr) return VEXL_SUCCESS;
    // Keeps the first real error while the loop goes on, so one directory that fails does not stop
    // the entries in the others from being updated.
    VexlStatus first = VEXL_SUCCESS;
    FsDir* root = volume_->Root();
    std::uint8_t* cursor = nullptr;
    for (std::uint8_t* a = FindAttribute(nullptr, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr); a != nullptr;
         a = FindAttribute(a, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr)) {
        if (AttrNonResident(a) || ValueLength(a) < fn::kName + 2) continue;
        const std::uint8_t* v = Vexl::Value(a);
        if (!NtfsFileNameKeyIsSound(v, ValueLength(a))) continue;
        const std::uint32_t parent = LoadLe32(v + fn::kParent);
        // The directory passed in is used only if it belongs to this volume and is the parent of
        // this particular name. A file with links in several directories needs a different index
        // for each, and the others are looked up among the open ones.
        NtfsDir* d = dir != nullptr && dir->Volume() == volume_ && dir->IsDir() && dir->GetId() == parent
                         ? static_cast<NtfsDir*>(dir)
                         : FindOpenDir(root, parent, 0);
        if (d == nullptr || d->Index() == nullptr) continue;
        const VexlStatus s = d->Index()->UpdateEntry(v);
        // an entry that is not there (a name on its way in or out) is no failure of this flush
        if (s != VEXL_SUCCESS && s != VEXL_ERR_NOT_FOUND && s != VEXL_ERR_INVALID_PARAMETER && first == VEXL_SUCCESS)
            first = s;
    }
    return first;
}

// A missing modification time becomes the current time, while missing creation, change and access
// times stay as stored. The names follow through UpdateInfo.
VexlStatus NtfsFileRecord::SetTimes(const std::uint64_t* creation, const std::uint64_t* modification,
                                    const std::uint64_t* change, const std::uint64_t* access) noexcept {
    const std::uint64_t now = Now(volume_);
    return UpdateInfo(creation, modification != nullptr ? modification : &now, change, access, nullptr, nullptr,
                      nullptr, nullptr);
}

// Replaces the whole attribute word and moves modification, change and access to the same moment.
// Creation is left alone.
VexlStatus NtfsFileRecord::SetAttributes(std::uint32_t attributes) noexcept {
    const std::uint64_t now = Now(volume_);
    return UpdateInfo(nullptr, &now, &now, &now, nullptr, nullptr, &attributes, nullptr);
}

// The mask picks the fields: 0x01 the user attribute bits, 0x02 the whole attribute word, 0x04 the
// write time, 0x08 the creation time, 0x10 the access time. Fields not picked are read first and
// written back unchanged, so everything can go through one UpdateInfo call. The change time is
// left as stored.
VexlStatus NtfsFileRecord::SetInfo(const FsEntryInfo* info, std::uint32_t mask) noexcept {
    if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    // Bits above 0x10 are not known here. A mask made up only of those asks for nothing, and this
    // is answered before the write check, so it succeeds on a read-only volume too.
    if ((mask & 0x1F) == 0) return VEXL_SUCCESS;
    if (!volume_->CanWrite()) return VEXL_ERR_READ_ONLY;
    VexlStatus s = EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    const std::uint8_t* si = StandardInfo();
    if (si == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    std::uint32_t attributes = LoadLe32(si + 32);
    std::uint64_t c = LoadLe64(si + 0), m = LoadLe64(si + 8), a = LoadLe64(si + 24);
    constexpr std::uint32_t kUserBits = 0x01 | 0x02 | 0x04 | 0x20;
    // Only the bits in kUserBits (0x27) come from the caller and the rest survive. Stored 0x820
    // with a requested 0x01 gives (0x820 & ~0x27) | 0x01 = 0x801, so the compressed bit is kept.
    if ((mask & 0x01) != 0) attributes = (attributes & ~kUserBits) | (info->attributes & kUserBits);
    // Comes after the user bits and replaces the complete word, so it wins when the mask holds
    // both 0x01 and 0x02.
    if ((mask & 0x02) != 0) attributes = info->driverFlags & ~fn::kDirectoryFlag;
    TimeSource* clock = volume_->Time();
    // The entry record carries local times while the volume stores UTC. This is the reverse of the
    // conversion in NtfsFillEntryTimes.
    if ((mask & 0x08) != 0) c = LocalToUtcTime(clock, info->creationTime);
    if ((mask & 0x04) != 0) m = LocalToUtcTime(clock, info->writeTime);
    if ((mask & 0x10) != 0) a = LocalToUtcTime(clock, info->accessTime);
    return UpdateInfo(&c, &m, nullptr, &a, nullptr, nullptr, &attributes, nullptr);
}

// Reports the unnamed data stream. Both sizes stay 0 when there is none, and a resident stream
// occupies exactly its value length.
void NtfsFileRecord::GetDataSizes(std::uint64_t* allocated, std::uint64_t* dataSize) noexcept {
    *allocated = 0;
    *dataSize = 0;
    std::uint8_t* cursor = nullptr;
    // Asks for the part of the stream that starts at cluster 0. A stream can be split over several
    // attributes, and the size fields are kept in the first one.
    Vcn zero(0);
    std::uint8_t* a = FindAttribute(nullptr, &cursor, kAttrData, nullptr, 0, &zero, nullptr);
    if (a == nullptr) return;
    if (AttrNonResident(a)) {
        *allocated = LoadLe64(a + attr::kAllocatedSize);
        *dataSize = LoadLe64(a + attr::kDataSize);
    } else {
        *allocated = *dataSize = ValueLength(a);
    }
}

// --- entry information -----------------------------------------------------------------------------------

void NtfsFillEntryTimes(NtfsVolume* volume, const std::uint8_t* fileName, const std::uint8_t* standardInfo,
                        bool directory, FsEntryInfo* info) noexcept {
    TimeSource* clock = volume->Time();
    std::uint64_t c, m, a;
    std::uint32_t flags;
    if (standardInfo != nullptr) {
        c = LoadLe64(standardInfo + 0);
        m = LoadLe64(standardInfo + 8);
        a = LoadLe64(standardInfo + 24);
        flags = LoadLe32(standardInfo + 32);
    } else {
        c = LoadLe64(fileName + fn::kCreation);
        m = LoadLe64(fileName + fn::kModification);
        a = LoadLe64(fileName + fn::kAccess);
        flags = LoadLe32(fileName + fn::kFlags);
        info->size = directory ? 0 : LoadLe64(fileName + fn::kDataSize);
    }
    // the times are often equal; each conversion asks the host for the zone of that moment
    info->creationTime = UtcToLocalTime(clock, c);
    info->accessTime = a == c ? info->creationTime : UtcToLocalTime(clock, a);
    // The result of an earlier conversion is reused when the time equals the creation or the
    // access time. If all three are equal, the host is asked once.
    info->writeTime = m == c ? info->creationTime : m == a ? info->accessTime : UtcToLocalTime(clock, m);
    // The on-disk directory bit and the engine's own one are different flags, so the first is
    // stripped and the second is set from the directory argument. The untouched word remains
    // available in driverFlags.
    info->attributes = (flags & ~fn::kDirectoryFlag) | (directory ? VEXL_ATTR_DIRECTORY : 0);
    info->driverFlags = flags;
}

VexlStatus NtfsFileRecord::GetEntryInfo(FsEntryInfo* info) noexcept {
    VexlStatus s = EnsureLoaded();
    if (s != VEXL_SUCCESS) return s;
    const std::uint8_t* v = StandardInfo();
    if (v == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    const bool dir = (Flags() & rec::kDirectory) != 0;
    NtfsFillEntryTimes(volume_, nullptr, v, dir, info);
    if (!dir) info->attributes &= ~VEXL_ATTR_DIRECTORY;
    // Directories report 0. So does a file whose unnamed data stream yields no sizes, which is not
    // treated as an error.
    info->size = 0;
    if (!dir) {
        std::uint64_t size = 0;
        if (GetAttributeSizes(kAttrData, nullptr, 0, &size, nullptr) == VEXL_SUCCESS) info->size = size;
    }
    info->identity = number_;
    info->sequence = LoadLe16(buffer_ + rec::kSequence);
    std::uint16_t links = LoadLe16(buffer_ + rec::kLinkCount);
    // a Win32 name and its DOS twin are one link
    if (links > 1 && FindFileNameByNamespace(fn::kWin32) != nullptr) --links;
    info->links = links;
    return VEXL_SUCCESS;
}

// Fills the part of a $FILE_NAME value that describes the file: times, sizes, flags and the packed
// size of the extended attributes. Parent, name, length and name space are left for the caller, as
// in AddLink. The buffer must hold at least the 66-byte header.
VexlStatus NtfsFileRecord::FillFileNameHeader(std::uint8_t* v) noexcept {
    const std::uint8_t* si = StandardInfo();
    if (si == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    std::memcpy(v + fn::kCreation, si, 32);
    const bool dir = (Flags() & rec::kDirectory) != 0;
    StoreLe32(v + fn::kFlags, (LoadLe32(si + 32) & ~fn::kDirectoryFlag) | (dir ? fn::kDirectoryFlag : 0));
    std::uint64_t allocated = 0, size = 0;
    if (!dir) {
        std::uint8_t* cursor = nullptr;
        Vcn zero(0);
        std::uint8_t* a = FindAttribute(nullptr, &cursor, kAttrData, nullptr, 0, &zero, nullptr);
        if (a != nullptr && AttrNonResident(a)) {
            // A compressed or sparse stream has an additional field for the space really in use,
            // and that is the figure wanted here. The header has to be at least 72 bytes long to
            // contain the field; otherwise the ordinary allocated size is taken.
            allocated = (AttrFlags(a) & kFlagCompressedOrSparse) != 0 && AttrLength(a) >= 72
                            ? LoadLe64(a + attr::kCompressedSize)
                            : LoadLe64(a + attr::kAllocatedSize);
            size = LoadLe64(a + attr::kDataSize);
        } else if (a != nullptr) {
            size = ValueLength(a);
            // A resident value is padded to 8 bytes inside the record, so 13 bytes of data count
            // as 16 allocated.
            allocated = RoundUp(size, 8);
        }
    }
    StoreLe64(v + fn::kAllocated, allocated);
    StoreLe64(v + fn::kDataSize, size);
    StoreLe16(v + fn::kReparse, NtfsPackedEaSize(this));
    // Clears the upper half of the four-byte field, of which the packed size fills just the lower
    // two bytes.
    StoreLe16(v + fn::kReparse + 2, 0);
    return VEXL_SUCCESS;
}

// --- attribute builders --------------------------------------------------------------------------------

VexlStatus NtfsFileRecord::AddFileName(const std::uint8_t* value, const std::uint8_t* second) noexcept {
    VexlStatus s = AddResident(volume_, this, kAttrFileName, value, ValueSize(value), nullptr, 0);
    if (s != VEXL_SUCCESS || second == nullptr) return s;
    s = AddResident(volume_, this, kAttrFileName, second, ValueSize(second), nullptr, 0);
    if (s != VEXL_SUCCESS) RemoveValue(this, value);
    return s;
}

// The value must really be 72 bytes long when ntfs3 is set, the longer form used from NTFS 3.0 on.
// CreateChild derives both from the same size.
VexlStatus NtfsFileRecord::AddStandardInfo(const std::uint8_t* value, bool ntfs3) noexcept {
    return AddResident(volume_, this, kAttrStandardInfo, value, ntfs3 ? 72 : 48, nullptr, 0);
}

VexlStatus NtfsFileRecord::AddEmptyData(bool compressed, bool sparse) noexcept {
    // Creates a resident stream of length 0, so a new file takes up no clusters. The flags exclude
    // each other: when both are asked for, compressed wins.
    return AddResident(volume_, this, kAttrData, nullptr, 0, nullptr, 0, compressed ? 0x0001 : sparse ? 0x8000 : 0);
}

// Builds an empty $I30 root. The first 16 bytes describe the index and are taken from an existing
// root, which CreateChild finds in the parent directory, so that the new directory uses the same
// settings. Compression wins over encryption in the attribute flags.
VexlStatus NtfsFileRecord::AddIndexRoot(const std::uint8_t* first16, bool compressed, bool encrypted) noexcept {
    NtfsAttribute a(volume_, this);
    if (a.CreateIndexRoot(first16, nullptr, kI30, 4, compressed ? 0x0001 : encrypted ? 0x4000 : 0) == nullptr)
        return FAIL(VEXL_ERR_NO_MEMORY);
    return StoreBuilt(this, &a);
}

VexlStatus NtfsFileRecord::AddVolumeName(const char16_t* name, std::uint32_t length) noexcept {
    std::uint8_t bytes[2 * 255];
    // The check comes before the conversion because the buffer holds 255 units, or 510 bytes.
    if (length > 255) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    NtfsPutUnits(bytes, name, length);
    return AddResident(volume_, this, kAttrVolumeName, bytes, 2 * length, nullptr, 0);
}

VexlStatus NtfsFileRecord::AddVolumeInformation(std::uint16_t version, bool dirty) noexcept {
    std::uint8_t v[12] = {};
    // The major number goes first, then the minor one: 0x0301 becomes the bytes 3 and 1.
    v[8] = static_cast<std::uint8_t>(version >> 8);
    v[9] = static_cast<std::uint8_t>(version & 0xFF);
    StoreLe16(v + 10, dirty ? 1 : 0);
    return AddResident(volume_, this, kAttrVolumeInfo, v, sizeof v, nullptr, 0);
}

// Works in two steps: an empty non-resident attribute is stored, and SetAttributeSize then makes
// it grow to the wanted size. With firstCluster given, the stream is loaded again to report where
// its allocation starts; 0 is reported if no allocated cluster is found.
VexlStatus NtfsFileRecord::AddStream(std::uint32_t type, std::uint64_t size, const char16_t* name,
                                     std::uint32_t nameLength, bool compressed, std::uint32_t* firstCluster) noexcept {
    if (firstCluster != nullptr) *firstCluster = 0;
    {
        NtfsAttribute a(volume_, this);
        if (a.NewNonResidentHeader(type, 0, name, nameLength, compressed ? 0x0001 : 0) == nullptr)
            return FAIL(VEXL_ERR_NO_MEMORY);
        VexlStatus s = StoreBuilt(this, &a);
        if (s != VEXL_SUCCESS) return s;
    }
    VexlStatus s = SetAttributeSize(type, name, nameLength, nullptr, size, &size);
    if (s != VEXL_SUCCESS || firstCluster == nullptr) return s;
    std::uint8_t* cursor = nullptr;
    Vcn zero(0);
    // Looks the attribute up again, because growing it can move it within the record or into
    // another one.
    const std::uint8_t* first = FindAttribute(nullptr, &cursor, type, name, nameLength, &zero, nullptr);
    if (first == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    NtfsAttribute a(volume_, this);
    s = a.LoadFromRecord(first, this, kRunHint);
    if (s != VEXL_SUCCESS) return FAIL(s);
    Lcn lcn(0);
    if (a.FirstAllocatedCluster(&lcn)) *firstCluster = lcn.value();
    // The object was loaded for reading only, so it is marked clean and has nothing to store back.
    a.MarkClean();
    return VEXL_SUCCESS;
}

VexlStatus NtfsFileRecord::AddBadClusterStream(const BadSectorRecord* bad, bool markUsed) noexcept {
    NtfsAttribute a(volume_, this);
    VexlStatus s = a.CreateBadClusterStream(bad, markUsed);
    if (s != VEXL_SUCCESS) return s;
    return StoreBuilt(this, &a);
}

// Sets the volume label and the dirty flag on the record that holds the volume attributes.
// Operation 0 leaves the flag alone, 1 sets it and 2 clears it. With no name and operation 0
// nothing changes and nothing is flushed.
VexlStatus NtfsFileRecord::SetVolumeName(const char16_t* name, std::uint32_t length, std::uint32_t operation) noexcept {
    if (!volume_->CanWrite()) return VEXL_ERR_READ_ONLY;
    if (operation > 2) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    VexlStatus s = EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    if (name != nullptr && length > 0) {
        std::uint32_t most = 128;
        if (const std::uint8_t* def = volume_->FindAttrDef(kAttrVolumeName)) {
            const std::uint64_t bytes = LoadLe64(def + 0x98);
            // The attribute definition gives the greatest size in bytes, and a unit takes two. A
            // limit of 256 bytes allows 128 units, and anything larger is capped at the 255 that
            // AddVolumeName accepts.
            most = bytes / 2 < 255 ? static_cast<std::uint32_t>(bytes / 2) : 255;
        }
        s = DeleteAttribute(kAttrVolumeName, nullptr, 0, nullptr);
        // A label that is too long is cut to the limit instead of being refused.
        if (s == VEXL_SUCCESS) s = AddVolumeName(name, length < most ? length : most);
        if (s != VEXL_SUCCESS) return s;
    } else if (operation == 0) {
        return VEXL_SUCCESS;
    }
    if (operation != 0) {
        std::uint8_t* cursor = nullptr;
        NtfsMftRecord* holder = nullptr;
        std::uint8_t* a = FindAttribute(nullptr, &cursor, kAttrVolumeInfo, nullptr, 0, nullptr, nullptr, &holder);
        if (a == nullptr || AttrNonResident(a) || ValueLength(a) < 12) return FAIL(VEXL_ERR_CORRUPT);
        std::uint8_t* v = Vexl::Value(a);
        const std::uint16_t old = LoadLe16(v + 10);
        const auto flags = static_cast<std::uint16_t>(operation == 1 ? (old | 1) : (old & ~1));
        // The record is marked dirty only if the flag really changes. The other flag bits are
        // kept.
        if (flags != old) {
            StoreLe16(v + 10, flags);
            holder->SetDirty();
        }
    }
    s = Flush(volume_->Root(), false);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// --- adding and removing names ---------------------------------------------------------------------------

VexlStatus NtfsFileRecord::AddLink(const char16_t* name, std::uint32_t length, NtfsDir* dir) noexcept {
    if (name == nullptr || length == 0 || length > kNtfsMaxName || dir == nullptr || dir->Index() == nullptr)
        return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // Zeroed and large enough for the longest name, so bytes that no later step fills in are 0.
    std::uint8_t value[fn::kName + 2 * kNtfsMaxName] = {};
    VexlStatus s = FillFileNameHeader(value);
    if (s != VEXL_SUCCESS) return s;
    StoreLe64(value + fn::kParent, dir->Reference());
    value[fn::kNameLength] = static_cast<std::uint8_t>(length);
    value[fn::kNamespace] = fn::kPosix;
    NtfsPutUnits(value + fn::kName, name, length);
    s = dir->Index()->AddName(Reference(), value, true, nullptr);
    if (s != VEXL_SUCCESS) return s;
    s = AddFileName(value, nullptr);
    // a name the record cannot hold leaves no entry behind
    if (s != VEXL_SUCCESS) dir->Index()->DeleteName(value);
    return s;
}

// Removes the name that a directory entry stands for, together with its DOS or Win32 twin. Only
// the twin's entry is deleted from the index here; the entry passed in is left for the caller.
// False with a success status means that the entry does not belong to this file, while false with
// an error means that the removal failed.
bool NtfsFileRecord::RemoveName(const std::uint8_t* entry, NtfsNameIndex* index, VexlStatus* status) noexcept {
    if (status != nullptr) *status = VEXL_SUCCESS;
    const std::uint8_t* key = entry + ie::kKey;
    if (EntryKeyLength(entry) < fn::kName + 2 || !NtfsFileNameKeyIsSound(key, EntryKeyLength(entry))) return false;
    NameHit h = FirstName(this, [&](const std::uint8_t* v) {
        return SameNameBytes(v, key) && LoadLe64(v) == LoadLe64(key);
    });
    if (h.value == nullptr) return false;
    // Both names are copied before anything is deleted, because the pointers lead into the record
    // and deleting from the index or the record can move what they point at.
    std::uint8_t value[fn::kName + 2 * kNtfsMaxName];
    std::memcpy(value, h.value, ValueSize(h.value));
    std::uint8_t twin[fn::kName + 2 * kNtfsMaxName];
    const std::uint8_t* t = FindNameTwin(value);
    // FindNameTwin does not look at the parent, so this keeps a counterpart in another directory
    // from being removed by mistake.
    const bool haveTwin = t != nullptr && LoadLe64(t) == LoadLe64(value);
    if (haveTwin) std::memcpy(twin, t, ValueSize(t));
    VexlStatus s = VEXL_SUCCESS;
    if (haveTwin && index != nullptr) {
        s = index->DeleteName(twin);
        // A twin without a directory entry is already in the wanted state, and the removal from
        // the record goes on.
        if (s == VEXL_ERR_NOT_FOUND) s = VEXL_SUCCESS;
    }
    if (s == VEXL_SUCCESS) s = RemoveValue(this, value);
    if (s == VEXL_SUCCESS && haveTwin) s = RemoveValue(this, twin);
    if (status != nullptr) *status = s;
    return s == VEXL_SUCCESS;
}

VexlStatus NtfsFileRecord::RemoveNameByNamespace(std::uint8_t space) noexcept {
    return RemoveNameIn(space, nullptr);
}

// Takes the first name of a name space out of its parent's index (known when it is that parent)
// and out of the file.
VexlStatus NtfsFileRecord::RemoveNameIn(std::uint8_t space, NtfsDir* known) noexcept {
    const std::uint8_t* v = FindFileNameByNamespace(space);
    if (v == nullptr) return VEXL_SUCCESS;
    std::uint8_t value[fn::kName + 2 * kNtfsMaxName];
    std::memcpy(value, v, ValueSize(v));
    NtfsDir* parent = nullptr;
    bool temp = false;
    VexlStatus s = OpenParent(volume_, LoadLe32(value + fn::kParent), known, &parent, &temp);
    if (s != VEXL_SUCCESS) return s;
    s = parent->Index()->DeleteName(value);
    if (s == VEXL_ERR_NOT_FOUND) s = VEXL_SUCCESS;  // the file's own name goes all the same
    if (s == VEXL_SUCCESS) s = RemoveValue(this, value);
    CloseParent(parent, temp);
    return s;
}

// Takes out each name below one parent from the record only, with no change to any index. The
// search starts again after every removal because the attribute list has changed. The guard ends
// the loop with an error after 1024 passes if names keep turning up.
VexlStatus NtfsFileRecord::RemoveNamesOfParent(std::uint32_t parent) noexcept {
    for (std::uint32_t guard = 0; guard < 1024; ++guard) {
        NameHit h = FirstName(this, [&](const std::uint8_t* v) { return LoadLe32(v + fn::kParent) == parent; });
        if (h.value == nullptr) return VEXL_SUCCESS;
        VexlStatus s = RemoveAttributeAt(h.attribute, h.holder, h.cursor);
        if (s != VEXL_SUCCESS) return FAIL(s);
    }
    return FAIL(VEXL_ERR_CORRUPT);
}

// Removes names of this file from the given index and from the record together. A length of 0
// means each name under the index's directory; otherwise only names with exactly these units are
// taken.
VexlStatus NtfsFileRecord::RemoveIndexEntriesOf(NtfsNameIndex* index, const char16_t* name,
                                                std::uint32_t length) noexcept {
    const std::uint32_t parent = index->Owner() != nullptr ? index->Owner()->Number() : 0xFFFFFFFFu;
    for (std::uint32_t guard = 0; guard < 1024; ++guard) {
        NameHit h = FirstName(this, [&](const std::uint8_t* v) {
            return LoadLe32(v + fn::kParent) == parent && (length == 0 || NameIsUnits(v, name, length));
        });
        if (h.value == nullptr) return VEXL_SUCCESS;
        VexlStatus s = index->DeleteName(h.value);
        if (s != VEXL_SUCCESS && s != VEXL_ERR_NOT_FOUND) return s;
        // the index work may have moved the file's attributes: find the name again
        std::uint8_t value[fn::kName + 2 * kNtfsMaxName];
        std::memcpy(value, h.value, ValueSize(h.value));
        s = RemoveValue(this, value);
        if (s != VEXL_SUCCESS) return s;
    }
    return FAIL(VEXL_ERR_CORRUPT);
}

// --- short names -----------------------------------------------------------------------------------------

VexlStatus NtfsFileRecord::SetShortName(const char16_t* name, std::uint32_t n, NtfsDir* dir, FsNode* node,
                                        bool tolerant) noexcept {
    if (n == 0) return VEXL_SUCCESS;
    // A DOS name has at most 12 units, as in "FILENAME.EXT", which is 8 + 1 + 3.
    if (n >= 13 || name == nullptr || dir == nullptr || dir->Index() == nullptr || node == nullptr)
        return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (!volume_->CanWrite()) return VEXL_ERR_READ_ONLY;
    // Tolerant callers, such as SetFromInfoRecord, go on without the short name when it is not
    // available. The others are told that the name exists.
    const VexlStatus taken = tolerant ? VEXL_SUCCESS : VEXL_ERR_EXISTS;
    if ((n == 1 && name[0] == u'.') || (n == 2 && name[0] == u'.' && name[1] == u'.')) return taken;
    for (std::uint32_t i = 0; i < n; ++i)
        if (name[i] == 0 || name[i] == u'/') return FAIL(VEXL_ERR_INVALID_PARAMETER);
    VexlStatus s = EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);

    // another file of the directory may already answer to the name
    NtfsName shortName;
    std::memcpy(shortName.units, name, 2 * n);
    shortName.units[n] = 0;
    shortName.length = n;
    std::uint8_t* e = nullptr;
    s = dir->FindIndexEntry(shortName, &e);
    // An entry that leads back to this same file is no conflict, since the short name may already
    // be in place or be the long name itself.
    if (s == VEXL_SUCCESS && EntryRecord(e) != number_) return taken;
    if (s != VEXL_SUCCESS && s != VEXL_ERR_NOT_FOUND) return s;
    const char16_t* up = volume_->UpcaseTable();
    NtfsName upper;
    upper.length = n;
    bool changed = false;
    for (std::uint32_t i = 0; i < n; ++i) {
        upper.units[i] = up[name[i]];
        changed = changed || upper.units[i] != name[i];
    }
    upper.units[n] = 0;
    // The DOS name is stored in upper case, so with exact case in force that form is looked up
    // separately: "abc.txt" being free says nothing about "ABC.TXT". If the folding changed
    // nothing, the first lookup has already covered it.
    if (changed && (volume_->Options() & kNtfsExactCase) != 0) {
        s = dir->FindIndexEntry(upper, &e);
        if (s == VEXL_SUCCESS && EntryRecord(e) != number_) return taken;
        if (s != VEXL_SUCCESS && s != VEXL_ERR_NOT_FOUND) return s;
    }

    // the long name this node has under the directory
    if (node->LongName() == nullptr || node->LongNameType() != VEXL_NAME_UTF16) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const auto* longName = static_cast<const char16_t*>(node->LongName());
    const std::uint32_t longLength = node->LongNameLength();
    const std::uint64_t parentRef = dir->Reference();
    // The name's stored value is the template for the new ones, so its times, sizes and flags
    // carry over to both.
    const std::uint8_t* found = FindFileNameExact(longName, longLength, &parentRef);
    if (found == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    std::uint8_t w[fn::kName + 2 * kNtfsMaxName];
    std::memcpy(w, found, ValueSize(found));
    std::uint8_t dos[fn::kName + 2 * 12] = {};
    bool useDos = false;
    // Long name "ReadMe.txt" with short name "README.TXT" counts as the same and needs one name,
    // whereas "Annual report.txt" with "ANNUAL~1.TXT" needs two.
    const bool sameAsLong =
        longLength == n && NtfsNameCompare(longName, longLength, name, n, false) == 0;
    if (!sameAsLong) {
        // Copies everything ahead of the length and name space bytes, so the DOS name shares
        // parent, times, sizes and flags with the long one.
        std::memcpy(dos, w, 64);
        dos[fn::kNameLength] = static_cast<std::uint8_t>(n);
        dos[fn::kNamespace] = fn::kDos;
        NtfsPutUnits(dos + fn::kName, upper.units, n);
        const std::uint8_t* win = FirstName(this, [&](const std::uint8_t* v) {
            return v[fn::kNamespace] == fn::kWin32 && LoadLe64(v) == parentRef && NameIsUnits(v, longName, longLength);
        }).value;
        const std::uint8_t* d = FirstName(this, [&](const std::uint8_t* v) {
            return v[fn::kNamespace] == fn::kDos && LoadLe64(v) == parentRef && NameIsUnits(v, upper.units, n);
        }).value;
        // The wanted pair is already there under this directory, so neither the index nor the
        // record is touched.
        if (win != nullptr && d != nullptr) return VEXL_SUCCESS;
        w[fn::kNamespace] = fn::kWin32;
        useDos = true;
    } else {
        const std::uint8_t* both = FirstName(this, [&](const std::uint8_t* v) {
            return v[fn::kNamespace] == fn::kWin32AndDos && LoadLe64(v) == parentRef &&
                   NameIsUnits(v, longName, longLength);
        }).value;
        if (both != nullptr) return VEXL_SUCCESS;
        w[fn::kNamespace] = fn::kWin32AndDos;
    }

    // what is removed below is kept so that a failure can put it back
    s = Flush(dir, false);
    if (s != VEXL_SUCCESS) return FAIL(s);
    constexpr std::uint32_t kKept = 8;
    std::uint8_t kept[kKept][fn::kName + 2 * kNtfsMaxName];
    std::uint32_t keptCount = 0;
    // Used as a plain walk: answering false each time makes FirstName visit every name. Copied are
    // the names that the removals below can reach, which are those of every name space but POSIX
    // and the long name itself in this directory.
    FirstName(this, [&](const std::uint8_t* v) {
        const bool goes = v[fn::kNamespace] != fn::kPosix ||
                          (LoadLe64(v) == parentRef && NameIsUnits(v, longName, longLength));
        if (goes && keptCount < kKept) std::memcpy(kept[keptCount++], v, ValueSize(v));
        return false;
    });

    s = RemoveNameIn(fn::kWin32, dir);
    if (s == VEXL_SUCCESS) s = RemoveNameIn(fn::kDos, dir);
    if (s == VEXL_SUCCESS) s = RemoveNameIn(fn::kWin32AndDos, dir);
    // The three calls before this one do not cover the POSIX name space, so a long name stored
    // there is removed here.
    if (s == VEXL_SUCCESS) s = RemoveIndexEntriesOf(dir->Index(), longName, longLength);
    bool indexed = false;
    if (s == VEXL_SUCCESS) {
        s = dir->Index()->AddName(Reference(), w, true, useDos ? dos : nullptr);
        // Remembers that the new entries exist, so the rollback deletes them only if they were
        // really added.
        indexed = s == VEXL_SUCCESS;
    }
    if (s == VEXL_SUCCESS) s = AddFileName(w, useDos ? dos : nullptr);
    if (s == VEXL_SUCCESS) s = Flush(dir, false);
    if (s != VEXL_SUCCESS) {
        // back to the names the file had: the entries go back, the record is read again
        if (indexed) {
            dir->Index()->DeleteName(w);
            if (useDos) dir->Index()->DeleteName(dos);
        }
        for (std::uint32_t i = 0; i < keptCount; ++i) {
            NtfsDir* parent = nullptr;
            bool temp = false;
            // A kept name can have a parent other than dir, so each is put back into the directory
            // it came from. If that directory cannot be opened, the rest are still restored.
            if (OpenParent(volume_, LoadLe32(kept[i] + fn::kParent), dir, &parent, &temp) != VEXL_SUCCESS) continue;
            std::uint8_t* present = nullptr;
            NtfsNameContext ctx = parent->Index()->Context(true, false);
            int c = -1;
            // The entry is added only if it is missing. The failure may have come before this name
            // was removed, and then its entry is still in place.
            if (parent->Index()->Find(kept[i], ValueSize(kept[i]), &ctx, &c, &present) != VEXL_SUCCESS || c != 0)
                parent->Index()->AddName(Reference(), kept[i], false, nullptr);
            CloseParent(parent, temp);
        }
        Load(number_);
        return s;
    }
    // Updates the node only after the names are flushed, and with the spelling the caller gave,
    // not the upper-case form stored on disk.
    node->SetShortName(VEXL_NAME_UTF16, name, n);
    return VEXL_SUCCESS;
}

// Turns the file's long name into a plain POSIX name and drops the DOS twin if there is a separate
// one. counters may be null; otherwise it needs at least three elements, where [1] counts files
// whose names are consistent and [2] those that were converted.
VexlStatus NtfsFileRecord::RemoveShortName(std::uint32_t* counters) noexcept {
    VexlStatus s = EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    NtfsMftRecord* holderQ = nullptr;
    NtfsMftRecord* holderR = nullptr;
    std::uint8_t* p = FindFileNameByNamespace(fn::kDos);
    std::uint8_t* q = FindFileNameByNamespace(fn::kWin32, &holderQ);
    std::uint8_t* r = FindFileNameByNamespace(fn::kWin32AndDos, &holderR);
    // Separate Win32 and DOS names have to come as a pair under the same parent, and not next to a
    // combined name. Anything else is refused before a change is made.
    if ((p == nullptr) != (q == nullptr) || (p != nullptr && LoadLe64(p) != LoadLe64(q)) ||
        (p != nullptr && r != nullptr))
        return FAIL(VEXL_ERR_CORRUPT);
    if (counters != nullptr) ++counters[1];
    // With neither a DOS name nor a combined one there is no short name to remove. This is settled
    // before the write check, so such a file also succeeds on a read-only volume.
    if (p == nullptr && r == nullptr) return VEXL_SUCCESS;
    if (!volume_->CanWrite()) return VEXL_ERR_READ_ONLY;
    const std::uint32_t parentNumber = LoadLe32((r != nullptr ? r : p) + fn::kParent);
    NtfsDir* parent = nullptr;
    bool temp = false;
    s = OpenParent(volume_, parentNumber, nullptr, &parent, &temp);
    if (s != VEXL_SUCCESS) return s;
    NtfsNameIndex* index = parent->Index();
    NtfsNameContext ctx = index->Context(true, false);
    int c = -1;
    std::uint8_t* e = nullptr;
    // The long name that stays: the combined name if there is one, otherwise the Win32 half of the
    // pair.
    std::uint8_t* keep = r != nullptr ? r : q;
    NtfsMftRecord* keepHolder = r != nullptr ? holderR : holderQ;
    // the long name's entry must be there before anything changes
    s = index->Find(keep, ValueSize(keep), &ctx, &c, &e);
    // A comparison result of 0 means that the key itself was found and not just a place near it.
    // The entry must also lead to this record.
    if (s == VEXL_SUCCESS && (c != 0 || EntryRecord(e) != number_)) s = FAIL(VEXL_ERR_CORRUPT);
    if (s == VEXL_SUCCESS && r == nullptr) {
        std::uint8_t dos[fn::kName + 2 * 12];
        const std::uint32_t dosSize = ValueSize(p);
        // Guards the copy: the buffer takes 66 + 24 = 90 bytes, a name of 12 units.
        if (dosSize > sizeof dos) {
            s = FAIL(VEXL_ERR_CORRUPT);
        } else {
            std::memcpy(dos, p, dosSize);
            s = index->DeleteName(dos);
            if (s == VEXL_ERR_NOT_FOUND) s = VEXL_SUCCESS;
            if (s == VEXL_SUCCESS) s = RemoveValue(this, dos);
            // the index and the record may both have moved: look for the long name again
            if (s == VEXL_SUCCESS) {
                keep = FindFileNameByNamespace(fn::kWin32, &keepHolder);
                if (keep == nullptr) s = FAIL(VEXL_ERR_CORRUPT);
            }
            if (s == VEXL_SUCCESS) {
                // Deleting the DOS entry can rearrange the index, so the earlier entry pointer is
                // no longer usable and the lookup is repeated before the entry is edited in place.
                s = index->Find(keep, ValueSize(keep), &ctx, &c, &e);
                if (s == VEXL_SUCCESS && (c != 0 || EntryRecord(e) != number_)) s = FAIL(VEXL_ERR_CORRUPT);
            }
        }
    }
    if (s == VEXL_SUCCESS) {
        // Only the name space byte changes. Length and units stay the same, so the entry can be
        // edited where it is without being taken out and inserted again.
        e[ie::kKey + fn::kNamespace] = fn::kPosix;
        s = index->WritePathNode();
    }
    if (s == VEXL_SUCCESS) {
        // The same change in the record's copy, made only after the index node has been written,
        // so that entry and record agree on the name space.
        keep[fn::kNamespace] = fn::kPosix;
        keepHolder->SetDirty();
        s = Flush(parent, false);
    }
    if (s == VEXL_SUCCESS) s = parent->Record()->Flush(nullptr, false);
    CloseParent(parent, temp);
    if (s == VEXL_SUCCESS && counters != nullptr) ++counters[2];
    return s;
}

// --- a new child ---------------------------------------------------------------------------------------

VexlStatus NtfsFileRecord::CreateChild(const char16_t* name, std::uint32_t length, bool isDir, NtfsDir* dir,
                                       NtfsFileRecord** record, bool indexed) noexcept {
    if (name == nullptr || length == 0 || length > kNtfsMaxName || record == nullptr)
        return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint8_t* psi = StandardInfo();
    if (psi == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    NtfsNameIndex* index = dir != nullptr ? dir->Index() : nullptr;
    // dir must be the directory object of this very record, because the references, security and
    // attributes come from the one and the index from the other.
    if (index == nullptr || dir->Record() != this) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t pattr = LoadLe32(psi + 32);
    const bool compressed = (pattr & kAttrCompressed) != 0, sparse = (pattr & kAttrSparse) != 0,
               encrypted = (pattr & kAttrEncrypted) != 0;
    const std::uint32_t parentSecurity = SecurityId();
    const std::uint64_t now = Now(volume_);

    std::uint8_t si[72] = {};
    for (int i = 0; i < 4; ++i) StoreLe64(si + 8 * i, now);
    // Compression and sparseness pass to files and directories alike, while the encrypted bit is
    // taken over by a directory only.
    std::uint32_t attributes = isDir && encrypted ? 0x4020 : 0x20;
    if (compressed) attributes |= kAttrCompressed;
    if (sparse) attributes |= kAttrSparse;
    StoreLe32(si + 32, attributes);
    const std::uint32_t siSize = volume_->Version() >= 0x300 ? 72 : 48;
    // A parent id of 256 or more is inherited, so 261 is passed on as it is. A smaller one, such
    // as 0, makes the directory supply its default. The shorter form of the value has no room for
    // this field.
    if (siSize == 72) StoreLe32(si + 52, parentSecurity >= 256 ? parentSecurity : dir->DefaultSecurityId(isDir));

    std::uint8_t value[fn::kName + 2 * kNtfsMaxName] = {};
    StoreLe64(value + fn::kParent, Reference());
    for (int i = 0; i < 4; ++i) StoreLe64(value + fn::kCreation + 8 * i, now);
    StoreLe32(value + fn::kFlags, attributes | (isDir ? fn::kDirectoryFlag : 0));
    value[fn::kNameLength] = static_cast<std::uint8_t>(length);
    NtfsName longName;
    std::memcpy(longName.units, name, 2 * length);
    longName.units[length] = 0;
    longName.length = length;
    NtfsName shortName;
    value[fn::kNamespace] = dir->MakeDosName(longName, &shortName);
    // Only a plain Win32 name comes with a separate DOS twin. For the other results the length is
    // set to 0, and the later steps read that as "no twin".
    if (value[fn::kNamespace] != fn::kWin32) shortName.length = 0;
    NtfsPutUnits(value + fn::kName, name, length);
    std::uint8_t twin[fn::kName + 2 * 12] = {};
    // The twin starts as a copy of the long name's header, so both agree on parent, times and
    // flags. Only length, name space and units are then replaced.
    std::memcpy(twin, value, fn::kName);
    twin[fn::kNameLength] = static_cast<std::uint8_t>(shortName.length);
    twin[fn::kNamespace] = fn::kDos;
    NtfsPutUnits(twin + fn::kName, shortName.units, shortName.length);

    std::uint32_t number = 0;
    VexlStatus s = volume_->AllocateMftRecord(&number, false);
    if (s != VEXL_SUCCESS) return FAIL(s);
    if (*record != nullptr) NtfsFileRecord::Release(*record);
    *record = NtfsFileRecord::Get(volume_, number);
    NtfsFileRecord* r = *record;
    if (r == nullptr) {
        // No record object exists yet that could give the number back, so it is freed directly.
        // From here on, DeleteRecord does this.
        volume_->FreeMftRecord(number);
        return FAIL(VEXL_ERR_NO_MEMORY);
    }
    // Each step runs only if the one before succeeded, so s holds the first error when the cleanup
    // below is reached.
    s = r->InitNew(number, isDir ? rec::kDirectory : 0);
    if (s == VEXL_SUCCESS) s = r->AddStandardInfo(si, siSize == 72);
    if (s == VEXL_SUCCESS) s = r->AddFileName(value, shortName.length != 0 ? twin : nullptr);
    // before NTFS 3.0 every file keeps its own descriptor
    if (s == VEXL_SUCCESS && siSize != 72) s = r->AddSecurityDescriptor(isDir ? 0 : 1);
    if (s == VEXL_SUCCESS)
        s = isDir ? r->AddIndexRoot(Vexl::Value(index->Header()), compressed, encrypted)
                  : r->AddEmptyData(compressed, sparse);
    // the record goes to disk before the directory points at it
    if (s == VEXL_SUCCESS) s = r->Flush(dir, false);
    if (s == VEXL_SUCCESS && indexed)
        s = index->AddName(r->Reference(), value, true, shortName.length != 0 ? twin : nullptr);
    if (s != VEXL_SUCCESS) {
        // nothing points at the record: give it back
        r->DeleteRecord();
        NtfsFileRecord::Release(r);
        *record = nullptr;
        // A name that already exists is an ordinary answer for the caller and is passed on without
        // going through FAIL.
        return s == VEXL_ERR_EXISTS ? s : FAIL(s);
    }
    return VEXL_SUCCESS;
}

// Builds the smallest possible root: 16 bytes describing the index, a 16-byte header and one end
// entry. Without a child the value is 48 bytes long with an index length of 32; with a child the
// end entry grows by 8 bytes, giving 56 and 40. first16 must point to at least 16 bytes.
std::uint8_t* NtfsAttribute::CreateIndexRoot(const std::uint8_t* first16, const std::uint64_t* child,
                                             const char16_t* name, std::uint32_t nameLength,
                                             std::uint16_t flags) noexcept {
    std::uint8_t value[56] = {};
    const std::uint32_t extra = child != nullptr ? 8 : 0;
    std::memcpy(value, first16, 16);
    StoreLe32(value + 16, 16);          // entries offset
    // Counted from the start of the header at offset 16, so it takes in the header's 16 bytes and
    // the end entry but not the first 16 bytes of the value.
    StoreLe32(value + 20, 32 + extra);  // index length
    StoreLe32(value + 24, 32 + extra);  // allocated size
    value[28] = child != nullptr ? 1 : 0;
    std::uint8_t* end = value + 32;
    StoreLe16(end + ie::kLength, static_cast<std::uint16_t>(16 + extra));
    StoreLe16(end + ie::kFlags, static_cast<std::uint16_t>(ie::kEnd | (child != nullptr ? ie::kHasChild : 0)));
    // The child's block number goes into the last 8 bytes of the end entry, and only its low 32
    // bits are kept.
    if (child != nullptr) StoreLe64(end + 16, *child & 0xFFFFFFFFull);
    return NewResidentHeader(kAttrIndexRoot, value, 48 + extra, 48 + extra, name, nameLength, flags);
}

// --- the file-information record -------------------------------------------------------------------------

VexlStatus NtfsFileRecord::GetInfoRecord(std::uint8_t* out, std::uint32_t capacity, std::uint32_t* size) noexcept {
    *size = 0;
    if (out == nullptr || capacity < 16) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    VexlStatus s = EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    std::uint32_t total = 32;
    const std::uint8_t* win = FindFileNameByNamespace(fn::kWin32);
    const std::uint8_t* dos = FindFileNameByNamespace(fn::kDos);
    std::uint16_t links = LoadLe16(buffer_ + rec::kLinkCount);
    if (win != nullptr && links > 1) --links;
    StoreLe32(out + 0, kInfoMagic);
    StoreLe32(out + 4, total);
    StoreLe32(out + 8, number_);
    StoreLe16(out + 12, links);
    StoreLe16(out + 14, 0);
    *size = total;
    // Between 16 and 31 bytes, just the first 16 are written. The size then reported is the
    // header's 32, without names or descriptor.
    if (capacity < 32) return VEXL_SUCCESS;
    std::memset(out + 16, 0, 16);
    const std::uint8_t* si = StandardInfo();
    if (si == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    StoreLe32(out + 16, LoadLe32(si + 32));
    if (win != nullptr && dos != nullptr) {
        const std::uint32_t l = win[fn::kNameLength], n = dos[fn::kNameLength];
        total += 2 * (l + n);
        // The total has already grown at this point, so it counts the names even when they are not
        // copied. With 8 short and 20 long units it goes from 32 to 88.
        if (capacity >= total) {
            out[20] = static_cast<std::uint8_t>(l);
            out[21] = static_cast<std::uint8_t>(n);
            std::memcpy(out + 32, dos + fn::kName, 2 * n);
            std::memcpy(out + 32 + 2 * n, win + fn::kName, 2 * l);
        }
    }
    std::uint8_t* d = nullptr;
    std::uint32_t dl = 0;
    s = GetSecurity(&d, &dl);
    if (s == VEXL_SUCCESS && d != nullptr) {
        // The descriptor starts right after the names. Because total includes names that did not
        // fit, a buffer too small for them is also too small for the descriptor, and no gap can
        // arise.
        const std::uint32_t at = total;
        total += dl;
        if (capacity >= total) {
            StoreLe32(out + 24, dl);
            std::memcpy(out + at, d, dl);
        }
        // GetSecurity hands over a buffer that has to be freed here, whether it was copied or not.
        memory_->Free(d);
    }
    StoreLe32(out + 4, total);
    *size = total;
    return s;
}

// Applies a record laid out as GetInfoRecord writes it, in the order attributes, security
// descriptor, short name. The long name only counts towards the offsets and is not applied. dir
// may be null, and then the short name is skipped.
VexlStatus NtfsFileRecord::SetFromInfoRecord(const std::uint8_t* rec, std::uint32_t available, NtfsDir* dir,
                                             FsNode* node) noexcept {
    if (rec == nullptr || available < 32 || LoadLe32(rec) != kInfoMagic) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t size = LoadLe32(rec + 4);
    const std::uint32_t l = rec[20], n = rec[21], t = rec[22];
    const std::uint32_t dl = LoadLe32(rec + 24);
    // every part must lie inside the record, and the record inside what the caller holds
    const std::uint64_t need = 32ull + 2ull * (l + n + t) + dl;
    if (size < 32 || size > available || need > size) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (!volume_->CanWrite()) return VEXL_ERR_READ_ONLY;
    VexlStatus s = EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    const std::uint8_t* si = StandardInfo();
    if (si == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    const std::uint32_t wanted = LoadLe32(rec + 16), current = LoadLe32(si + 32);
    if (wanted != current) {
        // A stream cannot be both encrypted and compressed, so this combination is refused before
        // anything is changed.
        if ((wanted & kAttrEncrypted) != 0 && (wanted & kAttrCompressed) != 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        // compression on or off converts the data (a directory's only marks its root for new
        // children); sparseness and encryption are not converted here
        if (((wanted ^ current) & (kAttrSparse | kAttrEncrypted)) != 0) return FAIL(VEXL_ERR_UNSUPPORTED);
        if (((wanted ^ current) & kAttrCompressed) != 0) {
            // Converting the data works through the open node, so the node is required here,
            // though not for other attribute changes.
            if (node == nullptr || node->Volume() != volume_) return FAIL(VEXL_ERR_INVALID_PARAMETER);
            const bool on = (wanted & kAttrCompressed) != 0;
            s = node->Kind() == VEXL_NODE_DIR ? volume_->SetNodeDataFlags(node, on ? 1 : 0, on ? 0 : 1)
                                              : static_cast<NtfsFile*>(node)->SetCompression(on ? 1 : 0);
            if (s != VEXL_SUCCESS) return s;
            // The conversion may have altered or dropped the loaded record, so it is made sure of
            // again before the attributes are written.
            s = EnsureLoaded();
            if (s != VEXL_SUCCESS) return FAIL(s);
        }
        s = SetAttributes(wanted);
        if (s != VEXL_SUCCESS) return s;
    }
    if (dl != 0) {
        s = SetSecurity(rec + 32 + 2 * (l + n + t), dl);
        if (s != VEXL_SUCCESS) return s;
    }
    // The volume's own metadata files keep their names as they are, so a short name in the record
    // is passed over for them.
    if (dir != nullptr && n != 0 && !volume_->IsMetadataRecord(number_)) {
        if (n > 12) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        char16_t shortName[13];
        // The short name comes first after the 32-byte header, so it is read from there without
        // regard to the length of the long name.
        for (std::uint32_t i = 0; i < n; ++i) shortName[i] = NameUnit(rec + 32, i);
        shortName[n] = 0;
        // Called in tolerant mode: a short name that another file in the directory already has
        // does not make the whole call fail.
        s = SetShortName(shortName, n, dir, node, true);
    }
    return s;
}

}  // namespace Vexl
