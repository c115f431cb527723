// NTFS directories: name lookup through the $I30 index, opening children, enumeration cursors and
// the FsEntryInfo filling rules.
#include "NtfsDir.h"

#include "vexl/TimeConv.h"
#include "internal.h"

namespace Vexl {

// Failures worth tracing carry this module's tag; a status that is an ordinary answer, such as
// NOT_FOUND from FindIndexEntry, is returned plain.
#define FAIL(s) VEXL_FAIL(kModDirntfs, s)

// --- names and entry records ------------------------------------------------------------------------

namespace {

// UTF-8 to UTF-16 for hosts that do not convert; a malformed sequence is a bad name.
VexlStatus DecodeUtf8(const std::uint8_t* s, std::uint32_t n, NtfsName* out) noexcept {
    // Two positions run side by side: i over the bytes read and o over the UTF-16 units written.
    // Decoding stops at the first bad sequence, so on failure out may hold some units while its
    // length is left as the caller set it.
    std::uint32_t o = 0;
    for (std::uint32_t i = 0; i < n;) {
        std::uint32_t c = s[i], extra = 0;
        // A lead byte gives the top bits and the number of bytes that follow. 0x80 to 0xBF and
        // 0xF8 upwards cannot start a character and fall to the last branch.
        if (c < 0x80) {
        } else if ((c & 0xE0) == 0xC0) {
            c &= 0x1F, extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            c &= 0x0F, extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            c &= 0x07, extra = 3;
        } else {
            return VEXL_ERR_BAD_NAME;
        }
        // The last byte of the sequence sits at i + extra and must lie inside the input. A lone
        // 0xC3 has i = 0, extra = 1 and n = 1, so 1 >= 1 rejects it before the loop below reads
        // past the end.
        if (extra != 0 && i + extra >= n) return VEXL_ERR_BAD_NAME;
        for (std::uint32_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return VEXL_ERR_BAD_NAME;
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        i += extra + 1;
        // Surrogate values are refused as characters of their own, because they would look like
        // half of a pair in the UTF-16 result.
        if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return VEXL_ERR_BAD_NAME;
        // Characters above 0xFFFF take two units. F0 9F 98 80 decodes to 0x1F600; less 0x10000
        // that is 0xF600, whose top bits 0x3D give 0xD83D and whose low ten bits 0x200 give
        // 0xDE00.
        if (c >= 0x10000) {
            if (o + 2 > kNtfsMaxName) return VEXL_ERR_NAME_TOO_LONG;
            c -= 0x10000;
            out->units[o++] = static_cast<char16_t>(0xD800 + (c >> 10));
            out->units[o++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            if (o + 1 > kNtfsMaxName) return VEXL_ERR_NAME_TOO_LONG;
            out->units[o++] = static_cast<char16_t>(c);
        }
    }
    out->length = o;
    // The limit checks stop o at kNtfsMaxName, so the terminator needs one unit more than the
    // longest name.
    out->units[o] = 0;
    return VEXL_SUCCESS;
}

}  // namespace

// Brings a caller's name into the one form the lookups use: terminated UTF-16 with a length in
// units. The result is emptied first, so a refused parameter or an empty input leaves an empty
// name rather than stale text.
VexlStatus NtfsTakeName(StringOps* strings, NameType type, const void* name, std::uint32_t length,
                        NtfsName* out) noexcept {
    out->length = 0;
    out->units[0] = 0;
    if (name == nullptr || (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16)) return VEXL_ERR_INVALID_PARAMETER;
    // A length of 0xFFFFFFFF means the name ends at its terminator. The count stops one past the
    // limit, which bounds the read and still lets the length checks below report a name that is
    // too long.
    if (length == 0xFFFFFFFFu) {
        length = 0;
        if (type == VEXL_NAME_UTF16) {
            const auto* u = static_cast<const char16_t*>(name);
            while (length <= kNtfsMaxName && u[length] != 0) ++length;
        } else {
            const auto* b = static_cast<const std::uint8_t*>(name);
            while (length <= 4 * kNtfsMaxName && b[length] != 0) ++length;
        }
    }
    if (length == 0) return VEXL_ERR_EMPTY_NAME;
    if (type == VEXL_NAME_UTF16) {
        if (length > kNtfsMaxName) return VEXL_ERR_NAME_TOO_LONG;
        const auto* u = static_cast<const char16_t*>(name);
        for (std::uint32_t i = 0; i < length; ++i) out->units[i] = u[i];
        out->length = length;
        out->units[length] = 0;
        return VEXL_SUCCESS;
    }
    // The limit here is in bytes: a UTF-8 character takes at most four, so anything longer cannot
    // fit in kNtfsMaxName units. A name that passes may still be too long, and the conversion
    // checks that again in units.
    if (length > 4 * kNtfsMaxName) return VEXL_ERR_NAME_TOO_LONG;
    // The host's converter goes first, as it may use another 8-bit encoding. Only NOT_IMPLEMENTED
    // falls through to the built-in UTF-8 decoder; other errors go back to the caller, with a full
    // buffer reported as a name that is too long.
    if (strings != nullptr) {
        std::uint32_t n = 0;
        VexlStatus s = strings->Convert(VEXL_NAME_8BIT, name, length, out->units, kNtfsMaxName + 1, &n);
        if (s == VEXL_SUCCESS) {
            if (n == 0) return VEXL_ERR_EMPTY_NAME;
            if (n > kNtfsMaxName) return VEXL_ERR_NAME_TOO_LONG;
            out->length = n;
            out->units[n] = 0;
            return VEXL_SUCCESS;
        }
        if (s == VEXL_ERR_BUFFER_TOO_SMALL) return VEXL_ERR_NAME_TOO_LONG;
        if (s != VEXL_ERR_NOT_IMPLEMENTED) return s;
    }
    return DecodeUtf8(static_cast<const std::uint8_t*>(name), length, out);
}

// Walks the file name attributes of a record and returns the index-th one that passes the filters,
// or null. The result points into the attribute itself, so it is usable only while the caller
// holds the record. A parent of 0xFFFFFFFF accepts every directory, and a nameSpace of 0xFF
// accepts every name but the DOS ones.
const std::uint8_t* NtfsFindFileName(NtfsFileRecord* r, std::uint32_t parent, std::uint8_t nameSpace,
                                     std::uint32_t index) noexcept {
    std::uint8_t* cursor = nullptr;
    std::uint32_t seen = 0;
    for (std::uint8_t* a = r->FindAttribute(nullptr, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr); a != nullptr;
         a = r->FindAttribute(a, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr)) {
        // A file name value is read in place here, so an attribute whose data lies outside the
        // record is passed over, as is one whose key fails the soundness check. Neither counts
        // towards index.
        if (AttrNonResident(a)) continue;
        const std::uint8_t* v = Vexl::Value(a);
        if (!NtfsFileNameKeyIsSound(v, ValueLength(a))) continue;
        // Only the low 32 bits of the parent reference are compared; the sequence number in its
        // top 16 bits plays no part.
        if (parent != 0xFFFFFFFFu && LoadLe32(v + fn::kParent) != parent) continue;
        if (nameSpace == 0xFF ? v[fn::kNamespace] == fn::kDos : v[fn::kNamespace] != nameSpace) continue;
        // Only names that passed every filter are counted. With names A, B (DOS) and C, a
        // nameSpace of 0xFF and index 1 give C.
        if (seen++ == index) return v;
    }
    return nullptr;
}

namespace {

// Copies a key's name into the long or the short name of an entry record.
void PutLongName(const std::uint8_t* v, FsEntryInfo* info) noexcept {
    const std::uint32_t n = v[fn::kNameLength];
    NtfsTakeUnits(info->longName.wide, v + fn::kName, n);
    info->longName.wide[n] = 0;
    info->longNameLength = static_cast<std::uint16_t>(n);
    info->longNameType = VEXL_NAME_UTF16;
}
void PutShortName(const std::uint8_t* v, FsEntryInfo* info) noexcept {
    const std::uint32_t n = v[fn::kNameLength];
    if (n > VEXL_MAX_SHORT_NAME) return;  // no 8.3 name is that long: leave none
    NtfsTakeUnits(info->shortName.wide, v + fn::kName, n);
    info->shortName.wide[n] = 0;
    info->shortNameLength = static_cast<std::uint16_t>(n);
    info->shortNameType = VEXL_NAME_UTF16;
}
// Both types go to zero along with the lengths, so a name that is not filled in later reads as
// absent and not merely as empty text.
void ClearNames(FsEntryInfo* info) noexcept {
    info->longNameType = 0;
    info->shortNameType = 0;
    info->longNameLength = 0;
    info->shortNameLength = 0;
    info->longName.wide[0] = 0;
    info->shortName.wide[0] = 0;
}

// Lengths are compared first, so the loop can index both names with one counter. Without
// kNtfsExactCase the volume's own caseless comparison decides, unit by unit.
bool SameName(NtfsVolume* vol, const char16_t* a, std::uint32_t la, const char16_t* b, std::uint32_t lb) noexcept {
    if (la != lb) return false;
    const bool exact = (vol->Options() & kNtfsExactCase) != 0;
    for (std::uint32_t i = 0; i < la; ++i)
        if (exact ? a[i] != b[i] : vol->CaselessDifference(a[i], b[i]) != 0) return false;
    return true;
}

}  // namespace

bool NtfsSameName(NtfsVolume* volume, const NtfsName& a, const NtfsName& b) noexcept {
    return SameName(volume, a.units, a.length, b.units, b.length);
}

// A node answers to either of its names, so a child opened by its long name is also found by its
// short one. Names stored in another type than UTF-16 are not compared.
bool NtfsNodeNameIs(NtfsVolume* volume, FsNode* node, const NtfsName& name) noexcept {
    if (node->LongNameType() == VEXL_NAME_UTF16 && node->LongName() != nullptr &&
        SameName(volume, static_cast<const char16_t*>(node->LongName()), node->LongNameLength(), name.units, name.length))
        return true;
    return node->ShortNameType() == VEXL_NAME_UTF16 && node->ShortName() != nullptr &&
           SameName(volume, static_cast<const char16_t*>(node->ShortName()), node->ShortNameLength(), name.units,
                    name.length);
}

// --- the directory object ---------------------------------------------------------------------------

NtfsDir::NtfsDir(NtfsVolume* volume) noexcept : FsDir(volume), ntfs_(volume) {
    // The node starts with no parent and an empty name. OpenChildByRecord opens it again with
    // both, and the other openers leave the parent unset.
    Open(nullptr, VEXL_NAME_UTF16, u"", VEXL_NODE_DIR, 0, 0, nullptr, 0);
}

NtfsDir::~NtfsDir() {
    // The index was opened on record_, so it goes before the reference to that record is given up.
    // Attach keeps the same order.
    delete index_;
    if (record_ != nullptr) NtfsFileRecord::Release(record_);
}

std::uint64_t NtfsDir::Reference() const noexcept { return record_ != nullptr ? record_->Reference() : 0; }

// Binds the object to a directory record and opens its name index, dropping whatever it was bound
// to. After a failure the object may hold a record without a usable index; the methods that need
// an index test for null, and the destructor releases what is left.
VexlStatus NtfsDir::Attach(std::uint32_t record) noexcept {
    delete index_;
    index_ = nullptr;
    if (record_ != nullptr) NtfsFileRecord::Release(record_);
    record_ = NtfsFileRecord::Get(ntfs_, record);
    if (record_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = record_->EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    // The record must be in use, be a directory and be a base record. An extension record has a
    // nonzero base reference and holds only part of another file's attributes, so it cannot be
    // opened by itself.
    if (!record_->IsSound() || !record_->InUse() || (record_->Flags() & rec::kDirectory) == 0 ||
        record_->BaseReference() != 0)
        return FAIL(VEXL_ERR_BAD_ARCHIVE);
    index_ = new (Memory()) NtfsNameIndex(ntfs_);
    if (index_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    s = index_->OpenDir(record_);
    if (s != VEXL_SUCCESS) return FAIL(s);
    return VEXL_SUCCESS;
}

// Takes the first name that is not a DOS name under the given parent. A record without one leaves
// the node's name as it was.
void NtfsDir::NameFromRecord(std::uint32_t parent) noexcept {
    const std::uint8_t* v = NtfsFindFileName(record_, parent, 0xFF);
    if (v == nullptr) return;
    char16_t name[kNtfsMaxName + 1];
    const std::uint32_t n = v[fn::kNameLength];
    NtfsTakeUnits(name, v + fn::kName, n);
    name[n] = 0;
    SetLongName(VEXL_NAME_UTF16, name, n);
}

// Opens a node from its record number alone, as a file or a directory by the record's own flag.
// The node has no parent, and the caller owns it.
VexlStatus NtfsDir::OpenByRecord(NtfsVolume* volume, std::uint32_t record, FsNode** node) noexcept {
    *node = nullptr;
    NtfsFileRecord* r = NtfsFileRecord::Get(volume, record);
    if (r == nullptr) return VEXL_FAIL(kModDirntfs, VEXL_ERR_NO_MEMORY);
    VexlStatus s = r->EnsureLoaded();
    // Everything needed from the record is read into locals before it is released. The new node
    // then takes its own reference through Attach or Open.
    const bool ok = s == VEXL_SUCCESS && r->IsSound() && r->InUse() && r->BaseReference() == 0;
    const bool dir = ok && (r->Flags() & rec::kDirectory) != 0;
    NtfsFileRecord::Release(r);
    // A record that could not be read reports its own error; one that was read but is free,
    // unsound or an extension counts as not found.
    if (s != VEXL_SUCCESS) return VEXL_FAIL(kModDirntfs, s);
    if (!ok) return VEXL_FAIL(kModDirntfs, VEXL_ERR_NOT_FOUND);
    if (dir) {
        FsOwner<NtfsDir> d(new (volume->Memory()) NtfsDir(volume));
        if (!d) return VEXL_FAIL(kModDirntfs, VEXL_ERR_NO_MEMORY);
        s = d->Attach(record);
        if (s != VEXL_SUCCESS) return s;
        d->NameFromRecord(0xFFFFFFFFu);
        *node = d.release();
        return VEXL_SUCCESS;
    }
    FsOwner<NtfsFile> f(new (volume->Memory()) NtfsFile(volume));
    if (!f) return VEXL_FAIL(kModDirntfs, VEXL_ERR_NO_MEMORY);
    s = f->Open(nullptr, record, nullptr);
    if (s != VEXL_SUCCESS) return s;
    *node = f.release();
    return VEXL_SUCCESS;
}

// The directory made here has no parent and is in no list of open children, so the caller ends it
// with a plain delete, as ForEachEntry does, and not with CloseSubdir.
VexlStatus NtfsDir::OpenSubdirByRecord(std::uint32_t record, NtfsDir** dir) noexcept {
    *dir = nullptr;
    FsOwner<NtfsDir> d(new (Memory()) NtfsDir(ntfs_));
    if (!d) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = d->Attach(record);
    if (s != VEXL_SUCCESS) return s;
    *dir = d.release();
    return VEXL_SUCCESS;
}

VexlStatus NtfsDir::LookupName(const char16_t* name, std::uint32_t length, std::uint32_t* record) noexcept {
    *record = 0;
    if (index_ == nullptr || name == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    std::uint8_t* e = nullptr;
    NtfsName n;
    // Checked before the copy, since n.units has room for kNtfsMaxName units and the terminator.
    if (length > kNtfsMaxName) return VEXL_ERR_NAME_TOO_LONG;
    Memory()->Copy(n.units, name, 2 * length);
    n.units[length] = 0;
    n.length = length;
    VexlStatus s = FindIndexEntry(n, &e);
    if (s != VEXL_SUCCESS) return s;
    *record = EntryRecord(e);
    return VEXL_SUCCESS;
}

VexlStatus NtfsNodeNameEquals(NtfsVolume* volume, FsNode* node, NameType type, const void* name,
                              std::uint32_t length) noexcept {
    NtfsName n;
    if (name == nullptr || length == 0) return VEXL_ERR_INVALID_PARAMETER;
    // A name that cannot be converted cannot be the name of any node, so the answer is NOT_FOUND
    // and not the conversion error.
    if (NtfsTakeName(node->Strings(), type, name, length, &n) != VEXL_SUCCESS) return VEXL_ERR_NOT_FOUND;
    return NtfsNodeNameIs(volume, node, n) ? VEXL_SUCCESS : VEXL_ERR_NOT_FOUND;
}

// Names come from the open node and the rest from its record, so the caller gets the name the node
// was opened under even when the record carries several.
VexlStatus NtfsNodeGetInfo(NtfsVolume* volume, FsNode* node, NtfsFileRecord* record, FsEntryInfo* info) noexcept {
    if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    node->Memory()->Fill(info, 0, sizeof *info);
    if (node->LongName() != nullptr && node->LongNameType() == VEXL_NAME_UTF16) {
        // A name longer than the limit is cut to it. The terminator needs no write of its own,
        // because the whole structure was zeroed above.
        const std::uint32_t n = node->LongNameLength() > kNtfsMaxName ? kNtfsMaxName : node->LongNameLength();
        node->Memory()->Copy(info->longName.wide, node->LongName(), 2 * n);
        info->longNameLength = static_cast<std::uint16_t>(n);
        info->longNameType = VEXL_NAME_UTF16;
    }
    if (node->ShortName() != nullptr && node->ShortNameType() == VEXL_NAME_UTF16 &&
        node->ShortNameLength() <= VEXL_MAX_SHORT_NAME) {
        node->Memory()->Copy(info->shortName.wide, node->ShortName(), 2 * node->ShortNameLength());
        info->shortNameLength = static_cast<std::uint16_t>(node->ShortNameLength());
        info->shortNameType = VEXL_NAME_UTF16;
    }
    // Tested only after the names are in place, so a node without a record still gives out its
    // names together with the error.
    if (record == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    VexlStatus s = record->GetEntryInfo(info);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// Gives the directory of the nameIndex-th name, DOS names not counted, so a file with links in
// several directories can be asked for each in turn. 0xFFFFFFFF means there is no such name or the
// record cannot be read.
std::uint32_t NtfsNodeParentId(NtfsFileRecord* record, std::uint32_t nameIndex) noexcept {
    if (record == nullptr || record->EnsureLoaded() != VEXL_SUCCESS) return 0xFFFFFFFFu;
    const std::uint8_t* v = NtfsFindFileName(record, 0xFFFFFFFFu, 0xFF, nameIndex);
    return v != nullptr ? LoadLe32(v + fn::kParent) : 0xFFFFFFFFu;
}

// The result points into the record and is not a copy, so it depends on the node keeping that
// record. Its end is given by length, in UTF-16 units, and not by a terminator.
const void* NtfsNodeName(NtfsFileRecord* record, std::uint32_t nameIndex, NameType* type, std::uint32_t* length) noexcept {
    if (type != nullptr) *type = 0;
    if (length != nullptr) *length = 0;
    if (record == nullptr || record->EnsureLoaded() != VEXL_SUCCESS) return nullptr;
    const std::uint8_t* v = NtfsFindFileName(record, 0xFFFFFFFFu, 0xFF, nameIndex);
    if (v == nullptr) return nullptr;
    if (type != nullptr) *type = VEXL_NAME_UTF16;
    if (length != nullptr) *length = v[fn::kNameLength];
    return v + fn::kName;
}

VexlStatus NtfsDir::NameEquals(NameType type, const void* name, std::uint32_t length) noexcept {
    return NtfsNodeNameEquals(ntfs_, this, type, name, length);
}

const void* NtfsDir::GetName(std::uint32_t nameIndex, NameType* type, std::uint32_t* length) noexcept {
    return NtfsNodeName(record_, nameIndex, type, length);
}

VexlStatus NtfsDir::GetInfo(FsEntryInfo* info) noexcept { return NtfsNodeGetInfo(ntfs_, this, record_, info); }

std::uint32_t NtfsDir::GetId() noexcept { return record_ != nullptr ? record_->Number() : 0xFFFFFFFF; }

std::uint32_t NtfsDir::GetParentId(std::uint32_t nameIndex) noexcept { return NtfsNodeParentId(record_, nameIndex); }

// Writes the record only if it is dirty and the volume can store. A nonzero low byte in release
// also deletes the object whatever the write returned, so the caller must not touch it afterwards.
VexlStatus NtfsDir::Flush(std::uint32_t release) noexcept {
    VexlStatus s = VEXL_SUCCESS;
    if (record_ != nullptr && ntfs_->CanStore() && record_->IsDirty()) s = record_->Flush(parent_, false);
    if ((release & 0xFF) != 0) delete this;
    return s;
}

VexlStatus NtfsDir::CloseSubdir(FsDir* dir) noexcept {
    VexlStatus check = CheckOpenChild(dir);
    if (check != VEXL_SUCCESS) return check;
    // Refused while the directory still has open children. The test has to come first, because
    // Flush(1) below deletes the object.
    if (dir->OpenFiles() != nullptr || dir->OpenSubdirs() != nullptr) return VEXL_ERR_CHILDREN_OPEN;
    // The flush runs even when the close failed, since it also frees the object. The close error
    // is the one reported if both fail.
    VexlStatus s = dir->Close();
    VexlStatus f = dir->Flush(1);
    return s != VEXL_SUCCESS ? s : f;
}

// Closes a file and, when it is a new one still waiting for its name, enters that name once the
// last open object on it is gone. Other files end with the plain close.
VexlStatus NtfsDir::CloseFile(FsFile* file) noexcept {
    VexlStatus check = CheckOpenChild(file);
    if (check != VEXL_SUCCESS) return check;
    // Taken now because Flush(1) deletes the file, and the number is still needed to look through
    // the pending list and the open files.
    const std::uint32_t number = file->GetId();
    VexlStatus s = file->Close();
    VexlStatus f = file->Flush(1);
    if (!IsPending(number)) return s != VEXL_SUCCESS ? s : f;
    // Another open object on the same record means the file is still in use, so its name goes on
    // waiting until that one is closed.
    for (FsNode* c = openFiles_; c != nullptr; c = c->Next())
        if (c->GetId() == number) return s != VEXL_SUCCESS ? s : f;
    // the last object of a new file: its data and record are written, now its name
    VexlStatus p = s == VEXL_SUCCESS && f == VEXL_SUCCESS ? Publish(number) : VEXL_ERR_CANCELLED;
    if (p != VEXL_SUCCESS) {
        // a file that cannot be named leaves nothing behind
        for (std::uint32_t i = 0; i < pendingCount_; ++i)
            if (pending_[i] == number) {
                // The last number moves into the freed place. The order of the pending list
                // changes, but no gap is left in it.
                pending_[i] = pending_[--pendingCount_];
                ntfs_->NoteNameWaiting(false);
                break;
            }
        // Without a name the record could not be reached through any directory, so it is deleted
        // rather than left in use.
        if (NtfsFileRecord* r = NtfsFileRecord::Get(ntfs_, number); r != nullptr) {
            if (r->EnsureLoaded() == VEXL_SUCCESS) r->DeleteRecord();
            NtfsFileRecord::Release(r);
        }
    }
    // The earliest failure wins: close, then flush, then naming. CANCELLED from a skipped naming
    // therefore never hides the error that caused it.
    return s != VEXL_SUCCESS ? s : f != VEXL_SUCCESS ? f : p;
}

// The volume's own files ($MFT, $Bitmap, $Extend's stores...) are reached only by their own names: an
// entry leads to one only where the file carries that name under this directory (the root's $MFT,
// $Extend's $Quota). Any other entry that names one is damage, and following it would give out the
// system file's bytes as a user's file or change them.
bool NtfsDir::LeadsIntoSystemFile(const std::uint8_t* e) noexcept {
    const std::uint32_t number = EntryRecord(e);
    if (!ntfs_->IsMetadataRecord(number)) return false;
    NtfsFileRecord* r = NtfsFileRecord::Get(ntfs_, number);
    // When the record cannot be had or read, the entry counts as damage: the answer is true unless
    // a matching name is actually found.
    if (r == nullptr) return true;
    bool own = false;
    if (r->EnsureLoaded() == VEXL_SUCCESS && r->IsSound() && r->InUse()) {
        const std::uint8_t* key = e + ie::kKey;
        const std::uint32_t n = key[fn::kNameLength];
        for (std::uint32_t i = 0; !own; ++i) {
            // Tries each of the record's names under this directory in the same namespace as the
            // entry. The comparison is byte for byte, so a name that differs only in case does not
            // count as the file's own.
            const std::uint8_t* v = NtfsFindFileName(r, GetId(), key[fn::kNamespace], i);
            if (v == nullptr) break;
            own = v[fn::kNameLength] == n && std::memcmp(v + fn::kName, key + fn::kName, 2 * n) == 0;
        }
    }
    NtfsFileRecord::Release(r);
    return !own;
}

// All lookups by name pass through here, so names waiting to be entered and entries that lead into
// system files are handled in one place. The entry points into the index and must be used before
// anything else moves it.
VexlStatus NtfsDir::FindIndexEntry(const NtfsName& name, std::uint8_t** entry) noexcept {
    *entry = nullptr;
    if (index_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    VexlStatus s = index_->FindName(name.units, name.length, entry);
    // A new file gets its index entry late, so a miss may only mean that the name is still
    // waiting. The waiting names are entered and the search is made once more; with none waiting,
    // a miss costs a single search.
    if (s == VEXL_ERR_NOT_FOUND && pendingCount_ != 0) {
        s = PublishPending();
        if (s == VEXL_SUCCESS) s = index_->FindName(name.units, name.length, entry);
    }
    if (s != VEXL_SUCCESS && s != VEXL_ERR_NOT_FOUND) return FAIL(s);
    if (s == VEXL_SUCCESS && LeadsIntoSystemFile(*entry)) {
        *entry = nullptr;
        return FAIL(VEXL_ERR_CORRUPT);
    }
    return s;
}

VexlStatus NtfsDir::LookupName(NameType type, const void* name, std::uint32_t length, std::uint8_t** entry) noexcept {
    *entry = nullptr;
    NtfsName n;
    VexlStatus s = NtfsTakeName(strings_, type, name, length, &n);
    if (s != VEXL_SUCCESS) return s;
    return FindIndexEntry(n, entry);
}

void NtfsDir::FillEntryIdentity(const std::uint8_t* e, FsEntryInfo* info) noexcept {
    info->identity = EntryRecord(e);
    info->links = 1;
    // The top 16 bits of the reference are the sequence number: 0x0003000000000040 gives 3. A
    // reused record gets a new one, which tells the old file from the new.
    info->sequence = static_cast<std::uint16_t>(LoadLe64(e + ie::kReference) >> 48);
}

// A file with a separate 8.3 name has two index entries, each with one name. This fills what the
// entry holds and, where needed, reads the file's record for the other one. Mode 0 is for callers
// that do not want a short name; 1 and 2 are treated alike here.
VexlStatus NtfsDir::FillEntryNames(const std::uint8_t* e, std::uint32_t mode, FsEntryInfo* info) noexcept {
    ClearNames(info);
    const std::uint8_t* v = e + ie::kKey;
    if (!NtfsFileNameKeyIsSound(v, EntryKeyLength(e))) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint8_t ns = v[fn::kNamespace];
    // A combined Win32 and DOS name serves as both the long and the short name, so it passes both
    // tests and needs no second entry.
    if (ns != fn::kDos) PutLongName(v, info);
    if (ns == fn::kDos || ns == fn::kWin32AndDos) PutShortName(v, info);
    if (ns == fn::kPosix || ns == fn::kWin32AndDos) return VEXL_SUCCESS;
    // From here on the entry is either Win32 or DOS. A Win32 entry needs its twin only for the
    // short name, so the record read is saved when that name is not wanted. A DOS entry goes on in
    // every mode, as its long name is known only to the record.
    if (mode == 0 && ns == fn::kWin32) return VEXL_SUCCESS;
    if (ns == fn::kWin32 && (ntfs_->Options() & kNtfsKeepShortNames) == 0) return VEXL_SUCCESS;
    // the twin lives in the same record under the same parent
    NtfsFileRecord* r = NtfsFileRecord::Get(ntfs_, EntryRecord(e));
    if (r == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = r->EnsureLoaded();
    if (s == VEXL_SUCCESS) {
        // A missing twin is no error: the entry keeps the one name it has.
        const std::uint8_t* t = NtfsFindFileName(r, GetId(), ns == fn::kWin32 ? fn::kDos : fn::kWin32);
        if (t != nullptr) {
            if (ns == fn::kWin32) PutShortName(t, info);
            else PutLongName(t, info);
        }
    }
    NtfsFileRecord::Release(r);
    // For a DOS entry the short name was put in above, before the twin was read, and is taken out
    // again here.
    if (mode == 0) {
        info->shortNameType = 0;
        info->shortNameLength = 0;
        info->shortName.wide[0] = 0;
    }
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

VexlStatus NtfsDir::LookupEntry(NameType type, const void* name, std::uint32_t length, FsEntryInfo* info) noexcept {
    if (info == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    std::uint8_t* e = nullptr;
    VexlStatus s = LookupName(type, name, length, &e);
    if (s != VEXL_SUCCESS) return s;
    // Times and identity come from the entry alone. They are taken before FillEntryNames, which
    // may load a record and so may disturb the entry e points to.
    NtfsFillEntryTimes(ntfs_, e + ie::kKey, nullptr, EntryIsDirectory(e), info);
    FillEntryIdentity(e, info);
    // the names may read the record: the entry is used up before
    return FillEntryNames(e, (ntfs_->Options() & kNtfsNoShortNames) != 0 ? 0 : 2, info);
}

VexlStatus NtfsDir::GetEntryId(NameType type, const void* name, std::uint32_t length, std::uint32_t* identity) noexcept {
    if (identity == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    std::uint8_t* e = nullptr;
    VexlStatus s = LookupName(type, name, length, &e);
    if (s != VEXL_SUCCESS) return s;
    *identity = EntryRecord(e);
    return VEXL_SUCCESS;
}

FsNode* NtfsDir::FindOpenChild(NameType type, const void* name, std::uint32_t length, std::int32_t which) noexcept {
    NtfsName n;
    if (NtfsTakeName(strings_, type, name, length, &n) != VEXL_SUCCESS) return nullptr;
    // A negative value searches files and then directories, 0 searches only files, and a positive
    // value only directories.
    FsNode* lists[2] = {which <= 0 ? openFiles_ : nullptr, which != 0 ? openSubdirs_ : nullptr};
    for (FsNode* head : lists)
        for (FsNode* c = head; c != nullptr; c = c->Next())
            if (NtfsNodeNameIs(ntfs_, c, n)) return c;
    return nullptr;
}

// The common end of the open calls. A directory already open under this one is looked for by
// record number, while each file open makes a new object; that is why CloseFile has to look for
// others on the same record.
VexlStatus NtfsDir::OpenChildByRecord(std::uint32_t record, const FsEntryInfo* info, bool wantDir,
                                      FsNode** node) noexcept {
    *node = nullptr;
    auto same = [record](FsNode& c) noexcept { return c.GetId() == record; };
    VexlStatus s;
    if (wantDir) {
        auto name = [this, record, info](NtfsDir* d) noexcept {
            // Attach goes before the second Open, so a record that is not a sound directory is
            // refused before the node gets this directory as its parent.
            VexlStatus st = d->Attach(record);
            if (st != VEXL_SUCCESS) return st;
            st = info != nullptr ? d->FsNode::Open(this, info->longNameType, info->longName.wide, VEXL_NODE_DIR,
                                                   info->longNameLength, info->shortNameType, info->shortName.wide,
                                                   info->shortNameLength)
                                 : d->FsNode::Open(this, VEXL_NAME_UTF16, u"", VEXL_NODE_DIR, 0, 0, nullptr, 0);
            // Without names from an index entry, the record is asked for its name under this
            // directory, not just for any name.
            if (st == VEXL_SUCCESS && info == nullptr) d->NameFromRecord(GetId());
            return st;
        };
        s = OpenChildOrReuse<NtfsDir>(node, same, name, ntfs_);
    } else {
        s = MakeChild<NtfsFile>(
            node, [this, record, info](NtfsFile* f) noexcept { return f->Open(this, record, info); }, ntfs_);
    }
    return s == VEXL_ERR_NO_MEMORY ? FAIL(s) : s;
}

VexlStatus NtfsDir::OpenNamed(NameType type, const void* name, std::uint32_t length, bool wantDir,
                              FsNode** node) noexcept {
    *node = nullptr;
    std::uint8_t* e = nullptr;
    VexlStatus s = LookupName(type, name, length, &e);
    if (s != VEXL_SUCCESS) return s;
    // a name of the other kind is not there for this call
    if (((LoadLe32(e + ie::kKey + fn::kFlags) & fn::kDirectoryFlag) != 0) != wantDir) return VEXL_ERR_NOT_FOUND;
    // The number is kept in a local because FillEntryNames may move the index, after which e is no
    // longer to be read.
    const std::uint32_t record = EntryRecord(e);
    FsEntryInfo info;
    Memory()->Fill(&info, 0, sizeof info);
    // A failed name lookup stops the open, so a node is not made with half of its names missing
    // because of a read error.
    s = FillEntryNames(e, 1, &info);
    if (s != VEXL_SUCCESS) return s;
    return OpenChildByRecord(record, &info, wantDir, node);
}

VexlStatus NtfsDir::OpenSubdir(NameType type, const void* name, std::uint32_t length, FsDir** dir) noexcept {
    if (dir == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    FsNode* node = nullptr;
    VexlStatus s = OpenNamed(type, name, length, true, &node);
    *dir = static_cast<FsDir*>(node);
    return s;
}

VexlStatus NtfsDir::OpenFile(NameType type, const void* name, std::uint32_t length, FsFile** file) noexcept {
    if (file == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    FsNode* node = nullptr;
    VexlStatus s = OpenNamed(type, name, length, false, &node);
    *file = static_cast<FsFile*>(node);
    return s;
}

VexlStatus NtfsDir::OpenEntry(NameType type, const void* name, std::uint32_t length, FsNode** node,
                              FsEntryInfo* info) noexcept {
    if (node == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *node = nullptr;
    std::uint8_t* e = nullptr;
    VexlStatus s = LookupName(type, name, length, &e);
    if (s != VEXL_SUCCESS) return s;
    // As in OpenNamed, the number is saved before FillEntryNames gets the chance to move the
    // index.
    const std::uint32_t record = EntryRecord(e);
    FsEntryInfo local;
    Memory()->Fill(&local, 0, sizeof local);
    s = FillEntryNames(e, 1, &local);
    if (s != VEXL_SUCCESS) return s;
    NtfsFileRecord* r = NtfsFileRecord::Get(ntfs_, record);
    if (r == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    s = r->EnsureLoaded();
    // The caller has not said which kind it expects, so the record's own flag decides between a
    // file and a directory.
    const bool dir = s == VEXL_SUCCESS && (r->Flags() & rec::kDirectory) != 0;
    if (s == VEXL_SUCCESS && info != nullptr) {
        // The names go in first and the record fills in the rest, the same order as in
        // NtfsNodeGetInfo.
        Memory()->Copy(info, &local, sizeof local);
        s = r->GetEntryInfo(info);
    }
    NtfsFileRecord::Release(r);
    if (s != VEXL_SUCCESS) return FAIL(s);
    return OpenChildByRecord(record, &local, dir, node);
}

// Each of the three results is optional, and all start at their values for an empty directory. An
// error part way leaves the counts reached so far.
VexlStatus NtfsDir::CountEntries(bool* isEmpty, std::uint32_t* subdirs, std::uint32_t* files) noexcept {
    if (isEmpty != nullptr) *isEmpty = true;
    if (subdirs != nullptr) *subdirs = 0;
    if (files != nullptr) *files = 0;
    if (index_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    NtfsIndexPath path;
    path.Init(Memory());
    for (std::uint32_t guard = 0;; ++guard) {
        std::uint8_t* e = nullptr;
        VexlStatus s = index_->NextName(true, &e, &path);
        if (s != VEXL_SUCCESS) return s;
        if (e == nullptr) return VEXL_SUCCESS;
        const std::uint8_t* v = e + ie::kKey;
        // The low 48 bits of a reference are the record number and the rest is the sequence, which
        // is masked off. Entries that name another directory as their parent are not counted.
        if ((LoadLe64(v + fn::kParent) & 0xFFFFFFFFFFFFull) != GetId()) continue;
        if (isEmpty != nullptr) *isEmpty = false;
        // When only emptiness is asked for, the first entry settles it and the rest of the index
        // is not walked.
        if (subdirs == nullptr && files == nullptr) return VEXL_SUCCESS;
        if ((LoadLe32(v + fn::kFlags) & fn::kDirectoryFlag) != 0) {
            if (subdirs != nullptr) ++*subdirs;
        } else if (files != nullptr) {
            ++*files;
        }
    }
}

// --- enumeration ------------------------------------------------------------------------------------

NtfsFind::NtfsFind(NtfsDir* dir) noexcept : FsFind(dir) {
    path_.Init(dir->Memory());
    path_.readAhead_ = true;  // a listing steps through every block in turn
    // 0xFFFFFFFF means that nothing has been returned yet. The first entry gets position 2, as 0
    // and 1 are left for the caller.
    position_ = 0xFFFFFFFFu;
}

NtfsFind::~NtfsFind() { static_cast<NtfsDir*>(dir_)->CursorClosed(this); }

// Called from the cursor's destructor. It saves where the walk stopped, so that a later cursor set
// to a nearby position can resume from that name instead of reading the directory from the start.
void NtfsDir::CursorClosed(NtfsFind* f) noexcept {
    if (cursors_ != 0) --cursors_;
    if (cursors_ == 0 && index_ != nullptr) index_->DropWindows();  // no walk left to use them
    // A walk that failed, reached its end or returned nothing has no place worth keeping. FindNext
    // sets failed_ at the end as well, so a finished listing does not push a useful slot out.
    if (f->failed_ || f->position_ == 0xFFFFFFFFu || f->position_ < 2 || f->lastLength_ == 0) return;
    RememberCursor(f->position_, f->slot_, f->last_, f->lastLength_);
}

// A stamp of 0 marks an empty slot. A slot that already holds the position is chosen first, which
// keeps one position from taking up two places.
std::int32_t NtfsDir::PickCursorSlot(std::uint32_t position) const noexcept {
    // one holding that position, else an empty one, else the oldest
    for (std::int32_t i = 0; i < 8; ++i)
        if (slots_[i].stamp != 0 && slots_[i].position == position) return i;
    for (std::int32_t i = 0; i < 8; ++i)
        if (slots_[i].stamp == 0) return i;
    std::int32_t pick = 0;
    for (std::int32_t i = 1; i < 8; ++i)
        if (slots_[i].stamp < slots_[pick].stamp) pick = i;
    return pick;
}

void NtfsDir::RememberCursor(std::uint32_t position, std::int32_t hint, const char16_t* name,
                             std::uint32_t length) noexcept {
    if (name == nullptr || length == 0 || length > kNtfsMaxName) return;
    // the slot the cursor was positioned from comes first
    const std::int32_t pick = hint >= 0 && hint < 8 ? hint : PickCursorSlot(position);
    // With a hint the chosen slot may differ from one that already holds this position. That other
    // slot is emptied, so no two slots claim the same place.
    for (std::int32_t i = 0; i < 8; ++i)
        if (i != pick && slots_[i].stamp != 0 && slots_[i].position == position) slots_[i].stamp = 0;
    const std::uint64_t now = ntfs_->Time() != nullptr ? ntfs_->Time()->Now() / 8192 : 0;
    CursorSlot& slot = slots_[pick];
    // Since 0 stands for an empty slot, a missing clock gives 1. Slots stamped alike are then
    // replaced from the lowest index up.
    slot.stamp = now != 0 ? static_cast<std::uint32_t>(now) : 1;
    slot.position = position;
    slot.length = length;
    Memory()->Copy(slot.name, name, 2 * length);
}

// Finds the highest remembered position that is not past the one asked for. The index walk only
// goes forward, so a slot beyond it is of no use. With slots at 4, 7 and 12, position 9 gives the
// slot at 7, and position 3 gives -1.
std::int32_t NtfsDir::NearestCursorSlot(std::uint32_t position) const noexcept {
    std::int32_t best = -1;
    for (std::int32_t i = 0; i < 8; ++i) {
        if (slots_[i].stamp == 0 || slots_[i].position > position) continue;
        if (best < 0 || slots_[i].position > slots_[best].position) best = i;
    }
    return best;
}

// Clears the path and the state flags but leaves position_ to the caller: Reset sets it to the
// start, and SeekCursor to the entry before the wanted one.
void NtfsDir::RewindCursor(NtfsFind* f) noexcept {
    f->path_.Forget();
    f->skip_ = 0;
    f->failed_ = false;
    f->ended_ = false;
}

void NtfsDir::SeekCursor(NtfsFind* f, std::uint32_t n) noexcept {
    // restart and pass over the entries before n (0 and 1 are never returned)
    RewindCursor(f);
    // Positions start at 2, so n = 10 has to pass over the eight entries 2 to 9. position_ becomes
    // 9, and the next entry returned is then numbered 10.
    f->skip_ = n > 2 ? n - 2 : 0;
    f->position_ = n > 2 ? n - 1 : 0xFFFFFFFFu;
    f->lastLength_ = 0;
    f->slot_ = -1;
    f->resumeByName_ = false;
    if (n <= 2) return;
    // a place remembered at or below n - 1: go on from its name instead of from the start
    const std::int32_t k = NearestCursorSlot(n - 1);
    if (k < 0) return;
    const CursorSlot& slot = slots_[k];
    Memory()->Copy(f->last_, slot.name, 2 * slot.length);
    f->lastLength_ = slot.length;
    // The walk resumes after the remembered entry, so only those between it and n are left to
    // skip. For n = 10 and a slot at 7 that is 9 - 7 = 2, the entries 8 and 9.
    f->skip_ = (n - 1) - slot.position;
    // The path is empty after the rewind, so this tells FindNext to search for last_ even when the
    // index has not changed.
    f->resumeByName_ = true;
    f->slot_ = k;
}

void NtfsFind::Reset() noexcept {
    position_ = 0xFFFFFFFFu;
    static_cast<NtfsDir*>(dir_)->RewindCursor(this);
}

void NtfsFind::SetPosition(std::uint32_t n) noexcept {
    // A caller that sets the position before every read usually asks for the next one, and the
    // path is then kept. The sum wraps, so a fresh cursor asked for position 0 also returns here.
    if (n == position_ + 1) return;
    static_cast<NtfsDir*>(dir_)->SeekCursor(this, n);
}

VexlStatus NtfsDir::FindFirst(NameType type, const void* pattern, std::uint32_t length, FsFind** find) noexcept {
    if (find == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *find = nullptr;
    if (index_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // Waiting names are entered first so that new files appear in the listing.
    if (VexlStatus p = PublishPending(); p != VEXL_SUCCESS) return p;
    FsOwner<NtfsFind> f(new (Memory()) NtfsFind(this));
    if (!f) return FAIL(VEXL_ERR_NO_MEMORY);
    // No pattern, or the single character *, takes every entry and needs no matching. A pattern
    // with a length of 0xFFFFFFFF is tested again below by its terminator.
    bool all = pattern == nullptr;
    if (!all) {
        if (type == VEXL_NAME_UTF16) {
            all = length == 1 && static_cast<const char16_t*>(pattern)[0] == u'*';
        } else {
            all = length == 1 && static_cast<const char*>(pattern)[0] == '*';
        }
        if (length == 0xFFFFFFFFu) {
            all = type == VEXL_NAME_UTF16 ? (static_cast<const char16_t*>(pattern)[0] == u'*' &&
                                             static_cast<const char16_t*>(pattern)[1] == 0)
                                          : (static_cast<const char*>(pattern)[0] == '*' &&
                                             static_cast<const char*>(pattern)[1] == 0);
        }
    }
    f->matchAll_ = all;
    if (!all) {
        NtfsName n;
        VexlStatus s = NtfsTakeName(strings_, type, pattern, length, &n);
        if (s != VEXL_SUCCESS) return s;
        // The terminator is copied too, because the comparison in Matches is handed the pattern
        // without its length.
        Memory()->Copy(f->pattern_, n.units, 2 * (n.length + 1));
        f->patternLength_ = n.length;
    }
    f->shortMode_ = (ntfs_->Options() & kNtfsNoShortNames) != 0 ? 0 : 2;
    // Record 5 is the root directory, where the volume's own files are listed. They are hidden
    // there unless the options ask for them.
    f->hideSystem_ = GetId() == 5 && (ntfs_->Options() & kNtfsListSystem) == 0;
    f->seenChanges_ = index_->ChangeCount();
    ++cursors_;
    *find = f.release();
    return VEXL_SUCCESS;
}

// Whether the pattern matches a present name: the host decides; without one only "*" matches.
namespace {
bool Matches(StringOps* strings, const NtfsFind* f, const char16_t* pattern, bool all, const char16_t* name,
             std::uint32_t length) noexcept {
    // An absent name matches nothing, not even *. Accept relies on this when an entry has only one
    // of its two names.
    if (length == 0) return false;
    if (all) return true;
    if (strings == nullptr) return false;
    return strings->NameCompareN(VEXL_NAME_UTF16, name, pattern, length, 0) == VEXL_SUCCESS;
    (void)f;
}
}  // namespace

// Decides whether an entry is returned and fills its names on the way. On false the status tells a
// plain rejection, which is SUCCESS, from a failed read of the record.
bool NtfsDir::Accept(NtfsFind* f, const std::uint8_t* e, FsEntryInfo* info, VexlStatus* status) noexcept {
    *status = VEXL_SUCCESS;
    const std::uint8_t* v = e + ie::kKey;
    // The record number has 48 bits. EntryRecord gives 32 of them, so the upper 16 are tested as
    // well before the entry is taken for one of the first sixteen records.
    if (f->hideSystem_ && EntryRecord(e) < 16 && (LoadLe64(e) >> 32 & 0xFFFF) == 0) return false;
    if ((LoadLe64(v + fn::kParent) & 0xFFFFFFFFFFFFull) != GetId()) return false;
    VexlStatus s = FillEntryNames(e, f->shortMode_, info);
    if (s != VEXL_SUCCESS) {
        *status = s;
        return false;
    }
    const std::uint8_t ns = v[fn::kNamespace];
    const bool longMatch = Matches(strings_, f, f->pattern_, f->matchAll_, info->longName.wide, info->longNameLength);
    const bool shortMatch =
        Matches(strings_, f, f->pattern_, f->matchAll_, info->shortName.wide, info->shortNameLength);
    // One entry stands for each file: the long-name entry when its long name matches, the DOS
    // entry only when the long name does not but the short name does.
    if (ns == fn::kDos) return !longMatch && shortMatch;
    if (longMatch) return true;
    return ns == fn::kPosix && shortMatch;
}

VexlStatus NtfsDir::FindNext(FsFind* find, FsEntryInfo* info) noexcept {
    if (find == nullptr || info == nullptr || find->Dir() != this) return VEXL_ERR_INVALID_PARAMETER;
    auto* f = static_cast<NtfsFind*>(find);
    // The fields before the names, and the names as empty: each name given is written whole with
    // its terminator. Clearing all 600 bytes for every entry was a twelfth of a long listing.
    Memory()->Fill(info, 0, offsetof(FsEntryInfo, longName));
    ClearNames(info);
    if (f->ended_) return VEXL_ERR_NOT_FOUND;
    std::uint32_t next;
    // The first call on a fresh or reset cursor starts at the head of the index and numbers its
    // entry 2.
    if (f->position_ == 0xFFFFFFFFu || f->position_ < 2) {
        f->path_.Forget();
        next = 2;
    } else {
        next = f->position_ + 1;
        const bool byCache = f->resumeByName_;
        f->resumeByName_ = false;
        // The path cannot be stepped from when the cursor was placed by a seek or when the index
        // has changed since the last call. The last name is searched for again to rebuild it;
        // without a last name the walk goes on with the path and skip count it has.
        if ((byCache || f->seenChanges_ != index_->ChangeCount()) && f->lastLength_ != 0) {
            // the index changed under the cursor: find the last name again and go on after it
            std::uint8_t key[2 * kNtfsMaxName];
            NtfsPutUnits(key, f->last_, f->lastLength_);
            NtfsNameContext ctx = index_->Context(true, true);
            int c = 0;
            std::uint8_t* at = nullptr;
            VexlStatus s = index_->Find(key, f->lastLength_, &ctx, &c, &at, &f->path_);
            // The cursor is marked failed, so closing it will not remember this place.
            if (s != VEXL_SUCCESS) {
                f->failed_ = true;
                return s;
            }
            // After a plain index change last_ is the entry returned last, so nothing is left to
            // skip. After a seek the count still holds the entries between the remembered name and
            // the wanted one.
            if (!byCache) f->skip_ = 0;
            if (c != 0) {
                // gone: the search stopped on the entry that followed it; step back onto it
                f->seenChanges_ = index_->ChangeCount();
                // The search has already placed the path on the entry after the missing name, and
                // a step would pass it over. It is therefore tested here and either returned or
                // counted as skipped before the loop steps on.
                if (at != nullptr && index_->IsRealEntry(at)) {
                    VexlStatus st = VEXL_SUCCESS;
                    if (Accept(f, at, info, &st)) {
                        if (f->skip_ == 0) goto found_at;
                        --f->skip_;
                    }
                    if (st != VEXL_SUCCESS) {
                        f->failed_ = true;
                        return st;
                    }
                }
            }
        }
    }
    for (;;) {
        std::uint8_t* e = nullptr;
        VexlStatus s = index_->Next(&e, &f->path_);
        if (s != VEXL_SUCCESS) {
            f->failed_ = true;
            return s;
        }
        if (e == nullptr) {
            f->failed_ = true;
            f->ended_ = true;
            f->seenChanges_ = index_->ChangeCount();
            return VEXL_ERR_NOT_FOUND;
        }
        VexlStatus st = VEXL_SUCCESS;
        // Tested before the skip count, so only accepted entries use up positions. Entries that
        // are hidden or do not match the pattern leave no gaps in the numbering.
        if (!Accept(f, e, info, &st)) {
            if (st != VEXL_SUCCESS) {
                f->failed_ = true;
                return st;
            }
            continue;
        }
        if (f->skip_ > 0) {
            --f->skip_;
            continue;
        }
        {
            const std::uint8_t* v = e + ie::kKey;
            // The entry's own name is kept, not the one shown to the caller, because the index is
            // searched by it if the walk has to resume. For a DOS entry the two can differ.
            f->lastLength_ = v[fn::kNameLength];
            if (v[fn::kNamespace] != fn::kDos && info->longNameLength == f->lastLength_) {
                // the long name given is the entry's own, already in host order
                Memory()->Copy(f->last_, info->longName.wide, 2 * f->lastLength_);
            } else {
                NtfsTakeUnits(f->last_, v + fn::kName, f->lastLength_);
            }
            NtfsFillEntryTimes(ntfs_, v, nullptr, EntryIsDirectory(e), info);
            FillEntryIdentity(e, info);
        }
        // The position moves only when an entry is returned, so after an error the cursor still
        // stands at the last one given out.
        f->position_ = next;
        f->seenChanges_ = index_->ChangeCount();
        return VEXL_SUCCESS;
    }
found_at : {
    // the entry the search stopped on, taken without a step
    std::uint8_t* e = f->path_.levels_[f->path_.top_].entry;
    const std::uint8_t* v = e + ie::kKey;
    f->lastLength_ = v[fn::kNameLength];
    NtfsTakeUnits(f->last_, v + fn::kName, f->lastLength_);
    NtfsFillEntryTimes(ntfs_, v, nullptr, EntryIsDirectory(e), info);
    FillEntryIdentity(e, info);
    f->position_ = next;
    return VEXL_SUCCESS;
}
}

}  // namespace Vexl

namespace Vexl {

// Walks this directory and everything below it, calling back for each entry before going into it.
// Any status but SUCCESS from the callback ends the whole walk, through all levels, and is
// returned as it is.
VexlStatus NtfsDir::ForEachEntry(EntryCallback callback, std::uint32_t depth, void* context) noexcept {
    if (callback == nullptr || index_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // The top directory counts as level 1. Calls for lower levels pass their own depth, which is
    // what the limit below tests.
    if (depth == 0) depth = 1;
    if (depth > 4096) return FAIL(VEXL_ERR_CORRUPT);  // deeper than any real tree: a loop
    if (VexlStatus p = PublishPending(); p != VEXL_SUCCESS) return p;
    NtfsIndexPath path;
    path.Init(Memory());
    const std::uint32_t seen = index_->ChangeCount();
    for (std::uint32_t guard = 0;; ++guard) {
        // Bounds the entries taken from one directory, so a damaged index whose blocks lead back
        // to each other cannot keep the walk going for ever.
        if (guard > 0x1000000) return FAIL(VEXL_ERR_CORRUPT);
        std::uint8_t* e = nullptr;
        VexlStatus s = index_->Next(&e, &path);
        if (s != VEXL_SUCCESS) return s;
        if (e == nullptr) return VEXL_SUCCESS;
        const std::uint8_t* v = e + ie::kKey;
        if ((LoadLe64(v + fn::kParent) & 0xFFFFFFFFFFFFull) != GetId()) continue;
        const std::uint32_t number = EntryRecord(e);
        std::uint32_t step = 0;
        // a copy: the callback and the walk below may move the index under the entry
        std::uint8_t copy[16 + fn::kName + 2 * kNtfsMaxName + 8];
        // An entry larger than the buffer is passed over without a callback. The buffer is sized
        // for the longest name, with the entry header and some room at the end.
        const std::uint32_t length = EntryLength(e) <= sizeof copy ? EntryLength(e) : 0;
        if (length == 0) continue;
        std::memcpy(copy, e, length);
        // The callback is told whether the entry is one of the volume's own files. Through step it
        // can make the entries below count as deeper: at depth 1 a step of 0 gives 2 and a step of
        // 2 gives 4.
        s = callback(copy, depth, context, ntfs_->IsMetadataRecord(number), &step);
        if (s != VEXL_SUCCESS) return s;  // a cancel is a cancel, not a finished walk
        // The root lists itself, so record 5 and the directory's own number are not entered again.
        // A DOS entry is left out because its twin leads to the same directory, which would
        // otherwise be walked twice.
        const bool descend = (LoadLe32(copy + ie::kKey + fn::kFlags) & fn::kDirectoryFlag) != 0 && number != 5 &&
                             number != GetId() && copy[ie::kKey + fn::kNamespace] != fn::kDos;
        if (descend) {
            NtfsDir* sub = nullptr;
            s = OpenSubdirByRecord(number, &sub);
            // A subdirectory that cannot be opened is passed over and the walk goes on; an error
            // from inside an opened one ends it.
            if (s == VEXL_SUCCESS) {
                s = sub->ForEachEntry(callback, depth + step + 1, context);
                delete sub;
                if (s != VEXL_SUCCESS) return s;
            }
        }
        // seen keeps its value from the start of the walk, so after the first change the place is
        // searched for again after each later entry that gets this far.
        if (index_->ChangeCount() != seen) {
            // the tree changed: go on after the entry just handled
            int c = 0;
            std::uint8_t* at = nullptr;
            NtfsNameContext ctx = index_->Context(true, false);
            // The key comes from the copy, since e may no longer point at the entry. Unlike the
            // search in FindNext, it is the whole key and not just the name.
            s = index_->Find(copy + ie::kKey, EntryKeyLength(copy), &ctx, &c, &at, &path);
            if (s != VEXL_SUCCESS) return s;
        }
    }
}

}  // namespace Vexl
