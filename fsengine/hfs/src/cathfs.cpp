// The HFS+ catalog: keys from engine names, lookups, enumeration, entry information, and the records
// created, deleted, renamed and updated by the directory and file operations.
#include "hfs.h"

#include "vexl/TimeConv.h"

using namespace Vexl::hfs;
using Vexl::StoreBe16;
using Vexl::StoreBe32;

namespace {

constexpr char kModule[] = "hfs\\cathfs";

// The private data folder's stored name: four U+0000 and "HFS+ Private Data".
constexpr char16_t kPrivateVisible[] = u"HFS+ Private Data";
constexpr std::uint32_t kPrivateVisibleLength = 17;
// 4 leading zero units plus 17 visible ones.
constexpr std::uint32_t kPrivateStoredLength = 21;

// In a catalog key the name length is at offset 6 and the name at offset 8. The four zero units
// fill offsets 8 to 15, so the visible part starts at 16. The comparison is exact, including case.
bool IsPrivateStored(const std::uint8_t* key) noexcept {
    if (LoadBe16(key + 6) != kPrivateStoredLength) return false;
    for (std::uint32_t i = 0; i < 4; ++i) {
        if (LoadBe16(key + 8 + 2 * i) != 0) return false;
    }
    for (std::uint32_t i = 0; i < kPrivateVisibleLength; ++i) {
        if (LoadBe16(key + 16 + 2 * i) != kPrivateVisible[i]) return false;
    }
    return true;
}

// Copies the name out of a key in the machine's byte order and returns its length. The length is
// capped so that a damaged key cannot overrun out, which needs room for kMaxNameUnits units. No
// terminator is written.
std::uint32_t KeyName(const std::uint8_t* key, char16_t* out) noexcept {
    std::uint32_t n = LoadBe16(key + 6);
    if (n > kMaxNameUnits) n = kMaxNameUnits;
    for (std::uint32_t i = 0; i < n; ++i) out[i] = LoadBe16(key + 8 + 2 * i);
    return n;
}

}  // namespace

void HfsVolume::BuildKeyStored(std::uint32_t parent, const char16_t* name, std::uint32_t length,
                               std::uint8_t* key) noexcept {
    // The stored key length leaves out its own two bytes: 4 for the parent, 2 for the name length
    // and 2 per unit. A name of 4 units gives 14. With length 0, where name may be null, the
    // result is the key of a thread record or the starting point of a folder's entries.
    StoreBe16(key, static_cast<std::uint16_t>(6 + 2 * length));
    StoreBe32(key + 2, parent);
    StoreBe16(key + 6, static_cast<std::uint16_t>(length));
    for (std::uint32_t i = 0; i < length; ++i) StoreBe16(key + 8 + 2 * i, name[i]);
}

// The caller's name in its stored form. Names that cannot be converted (bad UTF-8, lone surrogates)
// fail here, before anything is looked up or changed.
VexlStatus HfsVolume::BuildKey(std::uint32_t parent, NameType type, const void* name, std::uint32_t length,
                               std::uint8_t* key) noexcept {
    if (name == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    // The caller's name is first brought to UTF-16 here and checked. The buffer holds twice the
    // long-name limit because the input may already be decomposed and so longer than its composed
    // form.
    char16_t wide[VEXL_MAX_LONG_NAME * 2 + 2];
    std::uint32_t units = 0;
    if (type == VEXL_NAME_8BIT) {
        if (strings_ == nullptr) return VEXL_ERR_INVALID_PARAMETER;
        VexlStatus st = strings_->Convert(VEXL_NAME_8BIT, name, length, wide, VEXL_MAX_LONG_NAME * 2, &units);
        if (st == VEXL_ERR_BUFFER_TOO_SMALL) return VEXL_ERR_NAME_TOO_LONG;
        if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    } else if (type == VEXL_NAME_UTF16) {
        // A length of VEXL_LENGTH_MEASURE means that the name is terminated and its units are to
        // be counted.
        units = NameUnits(VEXL_NAME_UTF16, name, length == VEXL_LENGTH_MEASURE ? 0xFFFFFFFFu : length);
        if (units > VEXL_MAX_LONG_NAME * 2) return VEXL_ERR_NAME_TOO_LONG;
        memory_->Copy(wide, name, units * 2);
    } else {
        return VEXL_ERR_BAD_NAME_TYPE;
    }
    // An empty name would produce the key {parent, empty}, which is the parent's own thread record
    // and not an entry in it.
    if (units == 0) return VEXL_ERR_EMPTY_NAME;
    // A high surrogate must be followed at once by a low one, and the pair is then skipped as a
    // whole. D83D DE00 passes; D83D 0041 and a lone DE00 are refused.
    for (std::uint32_t i = 0; i < units; ++i) {
        const char16_t c = wide[i];
        const bool high = c >= 0xD800 && c <= 0xDBFF;
        const bool low = c >= 0xDC00 && c <= 0xDFFF;
        if (low || (high && (i + 1 >= units || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF))) {
            return VEXL_FAIL(kModule, VEXL_ERR_BAD_NAME);
        }
        if (high) ++i;
    }
    // RecordToEntryInfo shows the private folder without its four zero units, so the visible name
    // is turned back into the stored one here. A name taken from a listing can thus be looked up
    // again.
    if (units == kPrivateVisibleLength && memory_->Compare(wide, kPrivateVisible, units * 2) == 0) {
        char16_t stored[kPrivateStoredLength] = {};
        memory_->Copy(stored + 4, kPrivateVisible, units * 2);
        BuildKeyStored(parent, stored, kPrivateStoredLength, key);
        return VEXL_SUCCESS;
    }
    char16_t stored[kMaxNameUnits + 1];
    std::uint32_t n = 0;
    // HFS+ keeps names decomposed, so é becomes e plus a combining accent and takes two units. A
    // name can therefore be too long in stored form although its composed form fits.
    if (!HfsDecomposeName(wide, units, stored, &n, kMaxNameUnits)) return VEXL_ERR_NAME_TOO_LONG;
    BuildKeyStored(parent, stored, n, key);
    return VEXL_SUCCESS;
}

// Finds a folder or file record by its finished key. record must have room for kRecordBufferSize
// bytes. Thread records and records of an unexpected size are answered as corrupt, so callers can
// read the fixed fields without further checks of type or length.
VexlStatus HfsVolume::LookupKey(const std::uint8_t* key, std::uint8_t* record, std::uint32_t* length) noexcept {
    VexlStatus st = catalog_.Find(key, record, kRecordBufferSize, length);
    if (st != VEXL_SUCCESS) return st;
    const std::uint16_t type = LoadBe16(record);
    if (!((type == kRecFolder && *length == kFolderRecordSize) || (type == kRecFile && *length == kFileRecordSize))) {
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    return VEXL_SUCCESS;
}

// Joins BuildKey and LookupKey. key is filled from the caller's name and not copied from the
// catalog; it stays usable when the entry is not found.
VexlStatus HfsVolume::LookupByName(std::uint32_t parent, NameType type, const void* name, std::uint32_t length,
                                   std::uint8_t* record, std::uint8_t* key) noexcept {
    VexlStatus st = BuildKey(parent, type, name, length, key);
    if (st != VEXL_SUCCESS) return st;
    std::uint32_t n = 0;
    return LookupKey(key, record, &n);
}

// A hard link is a small file whose type and creator codes mark it. Without a private folder there
// is nothing it could lead to, so it is then treated as a plain file.
bool HfsVolume::IsHardLink(const std::uint8_t* record) const noexcept {
    return LoadBe16(record) == kRecFile && privateCnid_ != 0 && LoadBe32(record + kCrFileType) == kHardLinkType &&
           LoadBe32(record + kCrCreator) == kHardLinkCreator;
}

VexlStatus HfsVolume::LookupINode(std::uint32_t linkId, std::uint8_t* record, std::uint8_t* key) noexcept {
    if (privateCnid_ == 0) return VEXL_ERR_NOT_FOUND;
    // The shared file of a hard link is stored in the private folder as "iNode" and the link
    // number in decimal. The digits come out in reverse and are then copied backwards: 205 yields
    // 5, 0, 2 and the name iNode205. A 32-bit number has at most 10 digits, so the name needs at
    // most 15 units. The do loop makes 0 one digit.
    char16_t name[16] = {u'i', u'N', u'o', u'd', u'e'};
    char digits[11];
    std::uint32_t d = 0;
    do {
        digits[d++] = static_cast<char>('0' + linkId % 10);
        linkId /= 10;
    } while (linkId != 0);
    std::uint32_t n = 5;
    while (d > 0) name[n++] = static_cast<char16_t>(digits[--d]);
    BuildKeyStored(privateCnid_, name, n, key);
    std::uint32_t length = 0;
    VexlStatus st = LookupKey(key, record, &length);
    // Only a file can be the target of a link, so a folder under this name is damage.
    if (st == VEXL_SUCCESS && LoadBe16(record) != kRecFile) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    return st;
}

// Translates a catalog record and its key into the engine's entry. Thread records give false. For
// a hard link this makes a second catalog lookup, which moves the cursor that EnumerateFolder is
// stepping with.
bool HfsVolume::RecordToEntryInfo(const std::uint8_t* record, const std::uint8_t* key, FsEntryInfo* info) noexcept {
    const std::uint16_t type = LoadBe16(record);
    if (type != kRecFolder && type != kRecFile) return false;
    // The zero fill also ends the private folder's name, which is copied below without a
    // terminator.
    memory_->Fill(info, 0, sizeof *info);
    const std::uint32_t cnid = LoadBe32(record + kCrCnid);
    info->links = 1;
    if (type == kRecFolder) {
        info->attributes = VEXL_ATTR_DIRECTORY;
        if (cnid == privateCnid_ && privateCnid_ != 0) info->attributes |= VEXL_ATTR_HIDDEN | VEXL_ATTR_SYSTEM;
    } else {
        if ((LoadBe16(record + kCrFlags) & kFileLocked) != 0) info->attributes = VEXL_ATTR_READONLY;
        info->size = LoadBe64(record + kCrDataFork + kForkLogicalSize);
        // A link is followed only if its creation date also matches the one kept for the private
        // folder. If the target is not found, the link's own size and a count of one stay in
        // place. Its identity remains the link's own ID in either case.
        if (IsHardLink(record) && LoadBe32(record + kCrCreateDate) == privateDate_) {
            std::uint8_t inode[kRecordBufferSize];
            std::uint8_t inodeKey[kKeyBufferSize];
            if (LookupINode(LoadBe32(record + kCrSpecial), inode, inodeKey) == VEXL_SUCCESS) {
                info->size = LoadBe64(inode + kCrDataFork + kForkLogicalSize);
                const std::uint32_t links = LoadBe32(inode + kCrSpecial);
                // The engine's field has 16 bits, so 70000 links are shown as 65535; a stored 0 is
                // shown as 1.
                info->links = static_cast<std::uint16_t>(links > 0xFFFF ? 0xFFFF : (links == 0 ? 1 : links));
            }
        }
    }
    info->driverFlags = LoadBe16(record + kCrFlags);
    info->identity = cnid;
    // The volume keeps these dates in UTC and the engine expects local time. UpdateRecord converts
    // the other way.
    info->creationTime = UtcToLocalTime(time_, HfsDateToFileTime(LoadBe32(record + kCrCreateDate)));
    info->accessTime = UtcToLocalTime(time_, HfsDateToFileTime(LoadBe32(record + kCrAccessDate)));
    info->writeTime = UtcToLocalTime(time_, HfsDateToFileTime(LoadBe32(record + kCrContentModDate)));
    info->longNameType = VEXL_NAME_UTF16;
    info->shortNameType = 0;
    if (IsPrivateStored(key)) {
        memory_->Copy(info->longName.wide, kPrivateVisible, kPrivateVisibleLength * 2);
        info->longNameLength = kPrivateVisibleLength;
        return true;
    }
    char16_t name[kMaxNameUnits];
    const std::uint32_t n = KeyName(key, name);
    std::uint32_t out = 0;
    // Names are handed out composed, the reverse of what BuildKey stores. The limit leaves the
    // last place for the terminator.
    HfsComposeName(name, n, info->longName.wide, &out, VEXL_MAX_LONG_NAME);
    info->longName.wide[out] = 0;
    info->longNameLength = static_cast<std::uint16_t>(out);
    return true;
}

// Walks the entries of one folder from the start or from the entry that key names. With info the
// callback gets them one after another until it returns false; without info the first usable
// record is left in key and record. VEXL_ERR_NOT_FOUND means that the folder has no further entry.
VexlStatus HfsVolume::EnumerateFolder(std::uint32_t folder, std::uint8_t* key, std::uint8_t* record, bool fromStart,
                                      const std::uint32_t* generation, EntryCallback callback, void* context,
                                      FsEntryInfo* info) noexcept {
    bool found = false;
    VexlStatus st = VEXL_SUCCESS;
    if (fromStart) {
        // The empty name sorts before the other names under the same parent, so stepping on from
        // here reaches the folder's first child.
        BuildKeyStored(folder, nullptr, 0, key);
        st = catalog_.Seek(key, &found);
        // The cursor is still on the last entry only if the tree's generation has not changed
        // since. Otherwise, or when the caller has no generation to compare, the position is found
        // again from key.
        if (st != VEXL_SUCCESS) return st;
    } else if (generation == nullptr || catalog_.Generation() != *generation) {
        st = catalog_.Seek(key, &found);
        if (st != VEXL_SUCCESS) return st;
    }
    // Bounded by the tree's record count: a damaged tree with a loop of siblings ends.
    const std::uint32_t limit = LoadBe32(catalog_.HeaderRecord() + kBthLeafRecords) + 1;
    for (std::uint32_t i = 0; i <= limit; ++i) {
        std::uint32_t length = 0;
        st = catalog_.Step(1, key, kKeyBufferSize, record, kRecordBufferSize, &length);
        if (st != VEXL_SUCCESS) return st;
        const std::uint32_t keyLength = LoadBe16(key);
        // A key with an impossible length is passed over before its parent field is trusted to end
        // the walk.
        if (keyLength < 6 || keyLength > kCatalogKeyMax) continue;
        // Keys are ordered by parent first, so another parent ID means that this folder's entries
        // are finished.
        if (LoadBe32(key + 2) != folder) return VEXL_ERR_NOT_FOUND;
        const std::uint16_t type = LoadBe16(record);
        if (!((type == kRecFolder && length >= kFolderRecordSize) || (type == kRecFile && length >= kFileRecordSize))) {
            continue;
        }
        if (info == nullptr) return VEXL_SUCCESS;
        // The generation is noted before the conversion, because following a hard link searches
        // the same tree. Without the new Seek the next Step would continue from the private
        // folder.
        const std::uint32_t before = catalog_.Generation();
        if (!RecordToEntryInfo(record, key, info)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        if (catalog_.Generation() != before) {
            // A hard link's lookup moved the cursor: back to this entry.
            st = catalog_.Seek(key, &found);
            if (st != VEXL_SUCCESS) return st;
        }
        // key still names this entry when the callback stops the walk, so a later call with it
        // continues after the entry.
        if (!callback(context, *info)) return VEXL_SUCCESS;
    }
    // More steps than the tree has leaf records can only come from a loop among its nodes.
    return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
}

// Answers whether a folder is empty and, if asked, how many folders and files are directly in it.
// Output pointers may be null. A folder that the catalog has no position for counts as empty.
VexlStatus HfsVolume::CountFolderEntries(std::uint32_t folder, bool* empty, std::uint32_t* folders,
                                         std::uint32_t* files) noexcept {
    if (empty != nullptr) *empty = true;
    if (folders != nullptr) *folders = 0;
    if (files != nullptr) *files = 0;
    std::uint8_t key[kKeyBufferSize];
    std::uint8_t record[kRecordBufferSize];
    BuildKeyStored(folder, nullptr, 0, key);
    bool found = false;
    VexlStatus st = catalog_.Seek(key, &found);
    if (st == VEXL_ERR_NOT_FOUND) return VEXL_SUCCESS;
    if (st != VEXL_SUCCESS) return st;
    const std::uint32_t limit = LoadBe32(catalog_.HeaderRecord() + kBthLeafRecords) + 1;
    for (std::uint32_t i = 0; i <= limit; ++i) {
        std::uint32_t length = 0;
        st = catalog_.Step(1, key, sizeof key, record, sizeof record, &length);
        if (st == VEXL_ERR_NOT_FOUND) return VEXL_SUCCESS;
        if (st != VEXL_SUCCESS) return st;
        if (LoadBe32(key + 2) != folder) return VEXL_SUCCESS;
        const std::uint16_t type = LoadBe16(record);
        if (type != kRecFolder && type != kRecFile) return VEXL_SUCCESS;
        if (empty != nullptr) *empty = false;
        if (type == kRecFolder && folders != nullptr) ++*folders;
        if (type == kRecFile && files != nullptr) ++*files;
        // When only emptiness is asked for, the first child settles it and the rest of the folder
        // is not read.
        if (folders == nullptr && files == nullptr) return VEXL_SUCCESS;
    }
    return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
}

// A folder's record, found through its thread; the cursor stays on it.
VexlStatus HfsVolume::FolderRecord(std::uint32_t folder, std::uint8_t* key, std::uint8_t* record) noexcept {
    // A folder ID alone does not give the key of its record. The thread under {folder, empty name}
    // holds the parent and the name, from which the real key is rebuilt. key and record are both
    // overwritten with the second lookup's result.
    BuildKeyStored(folder, nullptr, 0, key);
    std::uint32_t length = 0;
    VexlStatus st = catalog_.Find(key, record, kRecordBufferSize, &length);
    // Failures here come back as VEXL_ERR_CORRUPT whatever their first cause, since a folder in
    // use must have its thread.
    if (st != VEXL_SUCCESS || LoadBe16(record) != kRecFolderThread) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const std::uint32_t nameLength = LoadBe16(record + 8);
    // The thread holds the parent at offset 4 and the name length at 8, with the name right behind
    // it. Length and name have the same form as in a key, so they are copied in one piece of 2 +
    // 2n bytes.
    StoreBe16(key, static_cast<std::uint16_t>(6 + 2 * nameLength));
    StoreBe32(key + 2, LoadBe32(record + 4));
    memory_->Copy(key + 6, record + 8, 2 + 2 * nameLength);
    st = catalog_.Find(key, record, kRecordBufferSize, &length);
    // The ID is compared as well: a stale thread could lead to another folder that now has the
    // name.
    if (st != VEXL_SUCCESS || LoadBe16(record) != kRecFolder || LoadBe32(record + kCrCnid) != folder) {
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    return VEXL_SUCCESS;
}

// Reads the records that AdjustValence will need and changes nothing, so that damage in them is
// found before the first write. The same ID given twice is read once.
VexlStatus HfsVolume::FoldersReadable(std::uint32_t a, std::uint32_t b) noexcept {
    std::uint8_t key[kKeyBufferSize];
    std::uint8_t record[kRecordBufferSize];
    VexlStatus st = FolderRecord(a, key, record);
    if (st == VEXL_SUCCESS && b != a) st = FolderRecord(b, key, record);
    return st;
}

// Changes a folder's count of direct children and marks it as modified. ReplaceData writes at the
// cursor that FolderRecord has left on the record, so no other catalog access may come between the
// two.
VexlStatus HfsVolume::AdjustValence(std::uint32_t folder, std::int32_t delta) noexcept {
    std::uint8_t key[kKeyBufferSize];
    std::uint8_t record[kRecordBufferSize];
    VexlStatus st = FolderRecord(folder, key, record);
    if (st != VEXL_SUCCESS) return st;
    const std::uint32_t valence = LoadBe32(record + kCrValence);
    StoreBe32(record + kCrValence, static_cast<std::uint32_t>(static_cast<std::int64_t>(valence) + delta));
    StoreBe32(record + kCrContentModDate, NowDate());
    StoreBe32(record + kCrAttributeModDate, NowDate());
    return catalog_.ReplaceData(record, kFolderRecordSize);
}

// Adds an empty file or folder. The limit and the name are checked before the first write; then
// come the thread, the entry itself, the header's counts and last the parent's valence. cnidOut
// may be null and is set only on success.
VexlStatus HfsVolume::CreateRecord(HfsDir* parent, NameType type, const void* name, std::uint32_t length, bool folder,
                                   std::uint32_t* cnidOut) noexcept {
    VexlStatus st = CheckWritable();
    if (st != VEXL_SUCCESS) return st;
    std::uint8_t key[kKeyBufferSize];
    std::uint8_t record[kRecordBufferSize];
    st = FolderRecord(parent->Cnid(), key, record);
    if (st != VEXL_SUCCESS) return st;
    if (LoadBe32(record + kCrValence) >= 32767) return folder ? VEXL_ERR_DIR_FULL : VEXL_ERR_BAD_NAME;
    // The new entry inherits the parent's permissions. They are saved here because record serves
    // as the buffer for the next lookup.
    std::uint8_t permissions[16];
    memory_->Copy(permissions, record + kCrPermissions, sizeof permissions);
    st = BuildKey(parent->Cnid(), type, name, length, key);
    if (st != VEXL_SUCCESS) return st;
    std::uint32_t existing = 0;
    st = catalog_.Find(key, record, sizeof record, &existing);
    if (st == VEXL_SUCCESS) return VEXL_ERR_EXISTS;
    if (st != VEXL_ERR_NOT_FOUND) return st;

    std::uint32_t cnid = LoadBe32(header_ + kVhNextCatalogId);
    // IDs below kFirstUserCnid are reserved, so a header with a smaller value is raised.
    if (cnid < kFirstUserCnid) cnid = kFirstUserCnid;
    char16_t stored[kMaxNameUnits];
    const std::uint32_t n = KeyName(key, stored);
    const std::uint32_t encoding = HfsPickTextEncoding(stored, n, 0, &lastUnique_, false);

    // The thread first: {own CNID, empty name} -> parent and name.
    std::uint8_t thread[kThreadName + 2 * kMaxNameUnits];
    StoreBe16(thread, folder ? kRecFolderThread : kRecFileThread);
    StoreBe16(thread + 2, 0);
    StoreBe32(thread + 4, parent->Cnid());
    // The key's length and name are copied as they stand, which keeps the thread's name identical
    // to the entry's.
    memory_->Copy(thread + 8, key + 6, 2 + 2 * n);
    std::uint8_t threadKey[kKeyBufferSize];
    const bool reuse = (LoadBe32(header_ + kVhAttributes) & kAttrCnidsReused) != 0;
    // The thread's key consists of the new ID, so inserting it also tests whether the ID is free.
    // On a volume whose IDs have never wrapped, a taken ID means damage. After a wrap the next IDs
    // are tried, up to about a million.
    for (std::uint32_t tries = 0;; ++tries) {
        BuildKeyStored(cnid, nullptr, 0, threadKey);
        st = catalog_.Insert(threadKey, thread, kThreadName + 2 * n);
        if (st != VEXL_ERR_EXISTS) break;
        if (!reuse || tries > 0x100000) return VEXL_FAIL(kModule, VEXL_ERR_EXISTS);
        // For the highest ID, cnid + 1 wraps to 0, which is below the first user ID, so the search
        // goes on from there.
        cnid = cnid + 1 < kFirstUserCnid ? kFirstUserCnid : cnid + 1;
    }
    if (st != VEXL_SUCCESS) return st;
    // Handing out the last 32-bit ID starts the numbering again and sets the attribute that lets
    // later calls skip IDs in use.
    if (cnid == 0xFFFFFFFFu) {
        StoreBe32(header_ + kVhNextCatalogId, kFirstUserCnid);
        StoreBe32(header_ + kVhAttributes, LoadBe32(header_ + kVhAttributes) | kAttrCnidsReused);
    } else {
        StoreBe32(header_ + kVhNextCatalogId, cnid + 1);
    }

    memory_->Fill(record, 0, sizeof record);
    const std::uint32_t now = NowDate();
    StoreBe16(record + kCrType, folder ? kRecFolder : kRecFile);
    StoreBe32(record + kCrCnid, cnid);
    StoreBe32(record + kCrCreateDate, now);
    StoreBe32(record + kCrContentModDate, now);
    StoreBe32(record + kCrAttributeModDate, now);
    StoreBe32(record + kCrAccessDate, now);
    memory_->Copy(record + kCrPermissions, permissions, sizeof permissions);
    StoreBe32(record + kCrSpecial, 1);
    StoreBe32(record + kCrTextEncoding, encoding);
    if (!folder) {
        StoreBe16(record + kCrFlags, kFileThreadExists);
        const std::uint16_t mode = LoadBe16(record + kCrMode);
        // The inherited mode describes a folder. The mask clears the top two bits and 0x8000 marks
        // a regular file: 0x41ED becomes 0x81ED, with the access bits unchanged. A new folder
        // keeps the parent's mode.
        StoreBe16(record + kCrMode, static_cast<std::uint16_t>((mode & 0x3FFF) | 0x8000));
    }
    st = catalog_.Insert(key, record, folder ? kFolderRecordSize : kFileRecordSize);
    if (st != VEXL_SUCCESS) {
        // Without its entry the thread would name something that does not exist, so it is taken
        // out again.
        catalog_.Delete(threadKey);
        return st;
    }
    // The header keeps a 64-bit map of the text encodings in use. Encodings below 64 are their own
    // bit, while 140 and 152 are mapped to 49 and 48. Others get the value 64, which records
    // nothing and avoids a shift by the full width.
    const std::uint64_t bit = encoding == 140 ? 49 : (encoding == 152 ? 48 : (encoding < 64 ? encoding : 64));
    if (bit < 64) {
        const std::uint64_t bits = Vexl::LoadBe64(header_ + kVhEncodings);
        Vexl::StoreBe64(header_ + kVhEncodings, bits | (1ull << bit));
    }
    const std::uint32_t countAt = folder ? kVhFolderCount : kVhFileCount;
    StoreBe32(header_ + countAt, LoadBe32(header_ + countAt) + 1);
    headerChanged_ = true;
    st = AdjustValence(parent->Cnid(), 1);
    if (st != VEXL_SUCCESS) return st;
    if (cnidOut != nullptr) *cnidOut = cnid;
    return VEXL_SUCCESS;
}

VexlStatus HfsVolume::DeleteRecord(HfsDir* parent, NameType type, const void* name, std::uint32_t length) noexcept {
    VexlStatus st = CheckWritable();
    if (st != VEXL_SUCCESS) return st;
    std::uint8_t key[kKeyBufferSize];
    std::uint8_t record[kRecordBufferSize];
    st = LookupByName(parent->Cnid(), type, name, length, record, key);
    if (st != VEXL_SUCCESS) return st;
    return DeleteByKey(parent->Cnid(), key, record);
}

// Removes an entry whose key and record the caller has already read; record is changed on the way.
// Contents go first, then the entry, its thread, the header's count and the parent's valence.
// Reserved IDs are refused.
VexlStatus HfsVolume::DeleteByKey(std::uint32_t parent, const std::uint8_t* key, std::uint8_t* record) noexcept {
    const std::uint32_t cnid = LoadBe32(record + kCrCnid);
    const bool folder = LoadBe16(record) == kRecFolder;
    if (IsReservedCnid(cnid)) return VEXL_ERR_READ_ONLY;
    // The parent's record, whose valence the removal ends with, is read before anything is freed.
    VexlStatus st = FoldersReadable(parent, parent);
    if (st != VEXL_SUCCESS) return st;
    if (!folder) {
        // Both forks are cut to zero length while the record still describes their extents; once
        // the record is gone, nothing would lead to those blocks.
        st = ResizeFork(nullptr, record + kCrDataFork, kForkData, cnid, 0);
        if (st == VEXL_SUCCESS) st = ResizeFork(nullptr, record + kCrResourceFork, kForkResource, cnid, 0);
        if (st != VEXL_SUCCESS) return st;
    } else {
        // A temporary directory object is made from the record to empty the folder. FsOwner
        // releases it on each way out of this block.
        FsOwner<HfsDir> dir(new (memory_) HfsDir(this));
        if (!dir) return VEXL_ERR_NO_MEMORY;
        st = dir->Make(nullptr, key, record);
        if (st == VEXL_SUCCESS) st = dir->DeleteContents();
        if (st != VEXL_SUCCESS) return st;
    }
    st = catalog_.Delete(key);
    if (st != VEXL_SUCCESS) return st;
    std::uint8_t threadKey[kKeyBufferSize];
    BuildKeyStored(cnid, nullptr, 0, threadKey);
    st = catalog_.Delete(threadKey);
    // A missing thread is accepted, since files on HFS+ need not have one.
    if (st != VEXL_SUCCESS && st != VEXL_ERR_NOT_FOUND) return st;
    const std::uint32_t countAt = folder ? kVhFolderCount : kVhFileCount;
    // A count that is already 0 is left alone; subtracting would turn it into 0xFFFFFFFF.
    if (LoadBe32(header_ + countAt) != 0) StoreBe32(header_ + countAt, LoadBe32(header_ + countAt) - 1);
    headerChanged_ = true;
    return AdjustValence(parent, -1);
}

VexlStatus HfsVolume::RenameRecord(HfsDir* source, NameType type, const void* oldName, std::uint32_t oldLength,
                                   HfsDir* target, NameType newType, const void* newName, std::uint32_t newLength,
                                   bool root) noexcept {
    VexlStatus st = CheckWritable();
    if (st != VEXL_SUCCESS) return st;
    // The volume's name is the name of its root folder, whose record lies under kCnidRootParent.
    // With root set, source and target are not used and may be null.
    const std::uint32_t from = root ? kCnidRootParent : source->Cnid();
    const std::uint32_t to = root ? kCnidRootParent : target->Cnid();
    std::uint8_t newKey[kKeyBufferSize];
    st = BuildKey(to, newType, newName, newLength, newKey);
    if (st != VEXL_SUCCESS) return st;
    std::uint8_t oldKey[kKeyBufferSize];
    std::uint8_t record[kRecordBufferSize];
    st = LookupByName(from, type, oldName, oldLength, record, oldKey);
    if (st != VEXL_SUCCESS) return st;
    const std::uint32_t cnid = LoadBe32(record + kCrCnid);
    if (!root && IsReservedCnid(cnid)) return VEXL_ERR_UNSUPPORTED;
    // The comparison covers the length field and the whole key, so parent and name must both be
    // equal. Without this early return the existence check below would find the entry itself and
    // refuse.
    if (from == to && LoadBe16(oldKey) == LoadBe16(newKey) &&
        memory_->Compare(oldKey, newKey, 2 + LoadBe16(oldKey)) == 0) {
        return VEXL_SUCCESS;  // the same stored name
    }
    std::uint8_t probe[kRecordBufferSize];
    std::uint32_t n = 0;
    st = catalog_.Find(newKey, probe, sizeof probe, &n);
    if (st == VEXL_SUCCESS) return VEXL_ERR_EXISTS;
    if (st != VEXL_ERR_NOT_FOUND) return st;
    const bool folder = LoadBe16(record) == kRecFolder;
    const std::uint32_t length = folder ? kFolderRecordSize : kFileRecordSize;
    std::uint8_t threadKey[kKeyBufferSize];
    BuildKeyStored(cnid, nullptr, 0, threadKey);
    // What the move reads after its first write is read before it: damage there refuses it whole.
    st = catalog_.Find(threadKey, probe, sizeof probe, &n);
    if (st != VEXL_SUCCESS && st != VEXL_ERR_NOT_FOUND) return st;
    if (from != to && ((st = FoldersReadable(from, to)) != VEXL_SUCCESS)) return st;
    // The new entry goes in before the old one comes out, so a failed insert, for instance on a
    // full volume, leaves the old name in place. The record is carried over unchanged, with its ID
    // and forks.
    st = catalog_.Insert(newKey, record, length);
    if (st != VEXL_SUCCESS) return st;
    st = catalog_.Delete(oldKey);
    if (st != VEXL_SUCCESS) return st;
    // The thread keeps its key, as the ID is the same, but its length depends on the name. It is
    // therefore deleted and inserted anew instead of being overwritten.
    st = catalog_.Delete(threadKey);
    const bool hadThread = st == VEXL_SUCCESS;
    if (st != VEXL_SUCCESS && st != VEXL_ERR_NOT_FOUND) return st;
    // A folder gets a thread even if it had none, because FolderRecord depends on it. A file gets
    // one only if it had one before.
    if (hadThread || folder) {
        const std::uint32_t nameLength = LoadBe16(newKey + 6);
        std::uint8_t thread[kThreadName + 2 * kMaxNameUnits];
        StoreBe16(thread, folder ? kRecFolderThread : kRecFileThread);
        StoreBe16(thread + 2, 0);
        StoreBe32(thread + 4, to);
        memory_->Copy(thread + 8, newKey + 6, 2 + 2 * nameLength);
        st = catalog_.Insert(threadKey, thread, kThreadName + 2 * nameLength);
        if (st != VEXL_SUCCESS) return st;
    }
    // Within one folder the number of children does not change, so valences are touched only when
    // the entry moves to another parent.
    if (from != to) {
        st = AdjustValence(from, -1);
        if (st == VEXL_SUCCESS) st = AdjustValence(to, 1);
        if (st != VEXL_SUCCESS) return st;
    }
    if (root) {
        // The mounted root object carries the name too and is given the new one in composed form,
        // the form in which listings show names.
        auto* rootDir = static_cast<HfsDir*>(Root());
        char16_t name[kMaxNameUnits + 1];
        char16_t composed[VEXL_MAX_LONG_NAME + 1];
        std::uint32_t out = 0;
        HfsComposeName(name, KeyName(newKey, name), composed, &out, VEXL_MAX_LONG_NAME);
        if (rootDir != nullptr) return rootDir->SetLongName(VEXL_NAME_UTF16, composed, out);
    }
    return VEXL_SUCCESS;
}

// Writes changed attributes, times or forks into an existing record. A null pointer leaves its
// field as it is, and times arrive in local time.
VexlStatus HfsVolume::UpdateRecord(const std::uint8_t* key, const std::uint32_t* attributes,
                                   const std::uint64_t* creation, const std::uint64_t* access,
                                   const std::uint64_t* modification, const std::uint8_t* forks, std::uint32_t cnid,
                                   std::uint8_t* recordOut) noexcept {
    VexlStatus st = CheckWritable();
    if (st != VEXL_SUCCESS) return st;
    std::uint8_t record[kRecordBufferSize];
    std::uint32_t length = 0;
    st = LookupKey(key, record, &length);
    if (st != VEXL_SUCCESS) return st;
    const bool file = LoadBe16(record) == kRecFile;
    // The caller's ID guards against a different entry that has since taken the same name; 0
    // leaves out this check.
    if (cnid != 0 && LoadBe32(record + kCrCnid) != cnid) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    if (file && attributes != nullptr && (*attributes & VEXL_ATTR_READONLY) != 0) {
        StoreBe16(record + kCrFlags, LoadBe16(record + kCrFlags) | kFileLocked);
    }
    if (creation != nullptr) StoreBe32(record + kCrCreateDate, HfsFileTimeToDate(LocalToUtcTime(time_, *creation)));
    if (access != nullptr) StoreBe32(record + kCrAccessDate, HfsFileTimeToDate(LocalToUtcTime(time_, *access)));
    if (modification != nullptr) {
        StoreBe32(record + kCrContentModDate, HfsFileTimeToDate(LocalToUtcTime(time_, *modification)));
    }
    if (forks != nullptr) {
        if (!file) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        // The data and resource forks lie next to each other in a file record, so forks must hold
        // both, data first. A folder has no such fields, hence the check above.
        memory_->Copy(record + kCrDataFork, forks, 2 * kForkSize);
    }
    // The record is written back at the cursor left by LookupKey and with the length it was read
    // with, so it does not change size within the tree.
    st = catalog_.ReplaceData(record, length);
    if (st != VEXL_SUCCESS) return st;
    if (recordOut != nullptr) memory_->Copy(recordOut, record, length);
    return VEXL_SUCCESS;
}
