// NTFS view indexes ($O, $R, $SII, $SDH) and the $ObjId and $Reparse stores built on them.
#include "NtfsDir.h"
#include "NtfsIndex.h"

#include "internal.h"

namespace Vexl {

constexpr char kModule[] = "ntfs2\\index_view";
#define FAIL(s) VEXL_FAIL(kModule, s)

namespace {
// The names have no terminating zero, so each constructor below passes the length, 2 or 4, along
// with the pointer. The store names are ordinary terminated literals because HasName counts them
// up to the zero.
constexpr char16_t kNameO[] = {u'$', u'O'};
constexpr char16_t kNameR[] = {u'$', u'R'};
constexpr char16_t kNameSii[] = {u'$', u'S', u'I', u'I'};
constexpr char16_t kNameSdh[] = {u'$', u'S', u'D', u'H'};
constexpr char16_t kObjIdName[] = u"$ObjId";
constexpr char16_t kReparseName[] = u"$Reparse";

// Compares instead of subtracting, since a wrapped difference would give the wrong sign: 1 against
// 0xFFFFFFFF must give -1, while 1 - 0xFFFFFFFF wraps to 2.
int Sign(std::uint32_t a, std::uint32_t b) noexcept { return a < b ? -1 : a > b ? 1 : 0; }

// The store's file must carry its name (compared without case).
bool HasName(NtfsVolume* vol, NtfsFileRecord* r, const char16_t* name) noexcept {
    std::uint32_t n = 0;
    while (name[n] != 0) ++n;
    // At most four names of the record are tried, and a null from the lookup ends the search
    // early.
    for (std::uint32_t k = 0; k < 4; ++k) {
        const std::uint8_t* v = NtfsFindFileName(r, 0xFFFFFFFFu, 0xFF, k);
        if (v == nullptr) return false;
        // With the lengths equal, the loop below can read n units from both sides, and a name that
        // is a mere prefix never passes.
        if (v[fn::kNameLength] != n) continue;
        bool same = true;
        for (std::uint32_t i = 0; i < n && same; ++i)
            same = vol->CaselessDifference(LoadLe16(v + fn::kName + 2 * i), static_cast<std::uint16_t>(name[i])) == 0;
        if (same) return true;
    }
    return false;
}
}  // namespace

// Orders keys as a run of little-endian 32-bit words, not as bytes: 00 01 00 00 (256) sorts after
// 02 00 00 00 (2), where memcmp would say the opposite. Both $O and $R depend on this order.
int NtfsCollateWords(const std::uint8_t* key, std::uint32_t keyLength, const std::uint8_t* entryKey,
                     std::uint32_t entryKeyLength, const void*) noexcept {
    const std::uint32_t n = (keyLength < entryKeyLength ? keyLength : entryKeyLength) / 4;
    for (std::uint32_t i = 0; i < n; ++i) {
        const int c = Sign(LoadLe32(key + 4 * i), LoadLe32(entryKey + 4 * i));
        if (c != 0) return c;
    }
    // When all common words are equal the shorter key comes first, so 8 bytes sort before 12. One
    // to three bytes after the last whole word count through the length alone.
    return Sign(keyLength, entryKeyLength);
}

// The lengths are ignored, so both keys must hold at least 4 bytes.
int NtfsCollateUlong(const std::uint8_t* key, std::uint32_t, const std::uint8_t* entryKey, std::uint32_t,
                     const void*) noexcept {
    return Sign(LoadLe32(key), LoadLe32(entryKey));
}

// The context is a mere switch and the value behind it is not read. With null the hash alone
// decides, so any entry with that hash matches; otherwise the id in the second word breaks the
// tie, and both keys must then hold 8 bytes.
int NtfsCollateSecurityHash(const std::uint8_t* key, std::uint32_t, const std::uint8_t* entryKey, std::uint32_t,
                            const void* context) noexcept {
    const int c = Sign(LoadLe32(key), LoadLe32(entryKey));
    if (c != 0 || context == nullptr) return c;
    return Sign(LoadLe32(key + 4), LoadLe32(entryKey + 4));
}

// A derived index supplies what sets it apart: the collation function, the smallest key, the rule
// number expected on disk and the stream name. The names passed below are constants of this
// namespace, so the pointer stays good as long as the index lives.
NtfsViewIndex::NtfsViewIndex(NtfsVolume* volume, NtfsCollation collation, std::uint8_t keySize, std::uint32_t rule,
                             const char16_t* name, std::uint32_t nameLength) noexcept
    : NtfsIndex(volume, collation, keySize), rule_(rule), indexName_(name), indexNameLength_(nameLength) {}

VexlStatus NtfsViewIndex::OpenIn(NtfsFileRecord* file) noexcept {
    VexlStatus s = Open(file, indexName_, indexNameLength_);
    if (s != VEXL_SUCCESS) return s;
    // A view index covers no attribute type, hence the 0. The rule must match because the
    // collation function is fixed by the class: with entries in another order on disk, searches
    // would go down the wrong branch. The index is closed again so that it cannot be used after
    // the error.
    if (IndexedType() != 0 || CollationRule() != rule_) {
        Close();
        return FAIL(VEXL_ERR_CORRUPT);
    }
    return VEXL_SUCCESS;
}

// A missing key is a success with *entry null; an error status means that the search itself
// failed. The search runs on the index's own path_, which then stands on the entry, and the entry
// points into the node's buffer, so a caller may change it there and store it with WritePathNode.
VexlStatus NtfsViewIndex::FindExact(const void* key, std::uint32_t keyLength, const void* context,
                                    std::uint8_t** entry) noexcept {
    *entry = nullptr;
    int c = -1;
    std::uint8_t* e = nullptr;
    VexlStatus s = Find(key, keyLength, context, &c, &e, &path_);
    // With c other than 0, e is the place where the key would be inserted, not a match.
    if (s == VEXL_SUCCESS && c == 0) *entry = e;
    return s;
}

NtfsObjIdIndex::NtfsObjIdIndex(NtfsVolume* volume) noexcept
    : NtfsViewIndex(volume, NtfsCollateWords, 16, 0x13, kNameO, 2) {}

// Builds a leaf entry of 88 bytes: 16 of header, the 16-byte id as key, then 56 of data made of
// the 8-byte file reference and 48 bytes of further ids. An id that is already there gives
// VEXL_ERR_EXISTS.
VexlStatus NtfsObjIdIndex::Add(const std::uint8_t* value, std::uint32_t valueLength, std::uint64_t reference) noexcept {
    if (valueLength < 16) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // Starting from zeros matters for a value of 16 to 63 bytes: its 48 bytes at offset 40 are not
    // filled in and stay zero.
    std::uint8_t e[88] = {};
    StoreLe16(e + ie::kDataOffset, 32);
    StoreLe16(e + ie::kDataLength, 56);
    StoreLe16(e + ie::kLength, 88);
    StoreLe16(e + ie::kKeyLength, 16);
    std::memcpy(e + ie::kKey, value, 16);
    StoreLe64(e + 32, reference);
    // birth volume, birth object and domain ids: the last 48 bytes of a whole value
    if (valueLength >= 64) std::memcpy(e + 40, value + 16, 48);
    return Insert(e, nullptr, true);
}

namespace {
// Seen by NtfsCollateWords these 12 bytes are three words: the tag, the low half of the reference,
// then the high half with the sequence number. Entries with the same tag therefore lie together.
// Lookup, deletion and Add must lay out the key alike.
void ReparseKey(std::uint32_t tag, std::uint64_t reference, std::uint8_t* key) noexcept {
    StoreLe32(key, tag);
    StoreLe64(key + 4, reference);
}
}  // namespace

NtfsReparseIndex::NtfsReparseIndex(NtfsVolume* volume) noexcept
    : NtfsViewIndex(volume, NtfsCollateWords, 12, 0x13, kNameR, 2) {}

VexlStatus NtfsReparseIndex::Add(std::uint32_t tag, std::uint64_t reference) noexcept {
    // the data (none) is placed after the key, at 0x1C, as Windows and ntfs-3g write it
    std::uint8_t e[32] = {};
    StoreLe16(e + ie::kDataOffset, 0x1C);
    StoreLe16(e + ie::kDataLength, 0);
    // Header and key end at 28, but Insert refuses a length that is not a multiple of 8, so the
    // entry is 32 long and its last 4 bytes stay zero.
    StoreLe16(e + ie::kLength, 32);
    StoreLe16(e + ie::kKeyLength, 12);
    StoreLe32(e + ie::kKey, tag);
    StoreLe64(e + ie::kKey + 4, reference);
    return Insert(e, nullptr, true);
}

VexlStatus NtfsObjIdIndex::Find(const std::uint8_t* id, std::uint8_t** entry) noexcept {
    return FindExact(id, 16, nullptr, entry);
}

// Unlike Find, which reports a missing id as success with a null entry, this answers
// VEXL_ERR_NOT_FOUND.
VexlStatus NtfsObjIdIndex::Delete(const std::uint8_t* id) noexcept { return DeleteKey(id, 16, nullptr); }

// The reference is data and not part of the key, so the entry keeps its place in the order and can
// be changed where it stands. With checkOnly the call just proves that the entry is there.
VexlStatus NtfsObjIdIndex::SetRecordNumber(const std::uint8_t* id, std::uint32_t record, bool checkOnly) noexcept {
    std::uint8_t* e = nullptr;
    VexlStatus s = Find(id, &e);
    if (s != VEXL_SUCCESS) return s;
    // The caller states that this id is indexed, so its absence means that the index and the file
    // disagree.
    if (e == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    if (checkOnly || LoadLe32(e + 32) == record) return VEXL_SUCCESS;
    // Only the record number is replaced; the sequence number in the last two bytes of the
    // reference, at offsets 38 and 39, is kept.
    StoreLe32(e + 32, record);
    StoreLe16(e + 36, 0);  // the record number is 48 bits wide
    // This stores the node path_ stands on, which is e's node because of the Find above. Another
    // search on this index in between would leave the change unwritten.
    return WritePathNode();
}

VexlStatus NtfsReparseIndex::Find(std::uint32_t tag, std::uint64_t reference, std::uint8_t** entry) noexcept {
    std::uint8_t key[12];
    ReparseKey(tag, reference, key);
    return FindExact(key, 12, nullptr, entry);
}

VexlStatus NtfsReparseIndex::Delete(std::uint32_t tag, std::uint64_t reference) noexcept {
    std::uint8_t key[12];
    ReparseKey(tag, reference, key);
    return DeleteKey(key, 12, nullptr);
}

// Moves an entry to another record number by inserting the new key and deleting the old one. With
// checkOnly it stops once the old entry is found.
VexlStatus NtfsReparseIndex::SetRecordNumber(std::uint32_t tag, std::uint64_t reference, std::uint32_t record,
                                             bool checkOnly) noexcept {
    std::uint8_t key[12];
    // Holds the old key, which is needed again for the deletion at the end.
    ReparseKey(tag, reference, key);
    std::uint8_t* e = nullptr;
    VexlStatus s = Find(tag, reference, &e);
    if (s != VEXL_SUCCESS) return s;
    if (e == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    if (checkOnly || static_cast<std::uint32_t>(reference) == record) return VEXL_SUCCESS;
    // the record number is part of the key: the entry goes in again under the new one, before the
    // old one goes, so that the order stays right whatever lies between them
    const std::uint64_t moved = (reference & 0xFFFF000000000000ull) | record;
    // The upper 16 bits, the sequence number, stay: reference 0x0005000000000020 with record 0x30
    // becomes 0x0005000000000030. If the new key already exists, only the old one is left to
    // remove; on any other error the old entry has not been deleted.
    s = Add(tag, moved);
    if (s != VEXL_SUCCESS && s != VEXL_ERR_EXISTS) return s;
    return DeleteKey(key, 12, nullptr);
}

NtfsSiiIndex::NtfsSiiIndex(NtfsVolume* volume) noexcept
    : NtfsViewIndex(volume, NtfsCollateUlong, 4, 0x10, kNameSii, 4) {}

VexlStatus NtfsSiiIndex::Find(std::uint32_t id, std::uint8_t** entry) noexcept {
    std::uint8_t key[4];
    StoreLe32(key, id);
    return FindExact(key, 4, nullptr, entry);
}

// Takes the 20-byte header that also precedes the descriptor in $SDS: hash at 0, id at 4, stream
// offset at 8, total length at 16. The id becomes the key and the whole header the data, which
// gives 16 + 4 + 20 = 40 bytes.
VexlStatus NtfsSiiIndex::Add(const std::uint8_t* header) noexcept {
    std::uint8_t e[40] = {};
    StoreLe16(e + ie::kDataOffset, 20);
    StoreLe16(e + ie::kDataLength, 20);
    StoreLe16(e + ie::kLength, 40);
    StoreLe16(e + ie::kKeyLength, 4);
    StoreLe32(e + ie::kKey, LoadLe32(header + 4));
    std::memcpy(e + 20, header, 20);
    return Insert(e, nullptr, true);
}

NtfsSdhIndex::NtfsSdhIndex(NtfsVolume* volume) noexcept
    : NtfsViewIndex(volume, NtfsCollateSecurityHash, 8, 0x12, kNameSdh, 4) {}

// Holds the same 20-byte header as the $SII entry, but under the key (hash, id). The data ends at
// 16 + 8 + 20 = 44, and 4 bytes of padding bring the length to the required multiple of 8.
VexlStatus NtfsSdhIndex::Add(const std::uint8_t* header) noexcept {
    std::uint8_t e[48] = {};
    StoreLe16(e + ie::kDataOffset, 24);
    StoreLe16(e + ie::kDataLength, 20);
    StoreLe16(e + ie::kLength, 48);
    StoreLe16(e + ie::kKeyLength, 8);
    StoreLe32(e + ie::kKey, LoadLe32(header));
    StoreLe32(e + ie::kKey + 4, LoadLe32(header + 4));
    std::memcpy(e + 24, header, 20);
    // the padding Windows writes after the data
    e[44] = 0x49;
    e[46] = 0x49;
    // equal hashes are told apart by the id
    const std::uint8_t useId = 1;
    // Without the context a second descriptor with the same hash would compare equal and be
    // refused with VEXL_ERR_EXISTS.
    return Insert(e, &useId, true);
}

// Finds the first entry with a hash and leaves path_ on it for NextSameHash. With keys (5,0x100),
// (5,0x102) and (9,0x101), a search for hash 5 starts from (5,0) and lands on (5,0x100). A hash
// that is not there gives success with *entry null.
VexlStatus NtfsSdhIndex::FindHash(std::uint32_t hash, std::uint8_t** entry) noexcept {
    // search for (hash, 0) with the id compared: the result is the first entry not below it, which
    // is the first of the run of equal hashes when there is one
    *entry = nullptr;
    std::uint8_t key[8] = {};
    StoreLe32(key, hash);
    const std::uint8_t useId = 1;
    int c = -1;
    std::uint8_t* e = nullptr;
    VexlStatus s = Find(key, 8, &useId, &c, &e, &path_);
    if (s != VEXL_SUCCESS) return s;
    if (c != 0 && (e == nullptr || !IsRealEntry(e))) {
        // the insertion point is an end entry: the first greater key lies above it, if anywhere
        s = Next(&e, &path_);
        if (s != VEXL_SUCCESS) return s;
    }
    // The entry reached may belong to a greater hash, which means that the wanted one is absent.
    if (e != nullptr && IsRealEntry(e) && LoadLe32(e + ie::kKey) == hash) *entry = e;
    return VEXL_SUCCESS;
}

// Steps on from where FindHash or the previous call left path_, so no other search or change may
// use this index in between. Equal hashes are neighbours, so the first different hash, or the end
// of the index, finishes the run with a null entry.
VexlStatus NtfsSdhIndex::NextSameHash(std::uint32_t hash, std::uint8_t** entry) noexcept {
    *entry = nullptr;
    std::uint8_t* e = nullptr;
    VexlStatus s = Next(&e, &path_);
    if (s != VEXL_SUCCESS) return s;
    if (e != nullptr && LoadLe32(e + ie::kKey) == hash) *entry = e;
    return VEXL_SUCCESS;
}

// --- the stores -----------------------------------------------------------------------------------------

NtfsObjId::NtfsObjId(NtfsVolume* volume) noexcept : volume_(volume), index_(volume) {}

// The index was opened on this record, so it is closed before the record is released.
NtfsObjId::~NtfsObjId() {
    index_.Close();
    if (record_ != nullptr) NtfsFileRecord::Release(record_);
}

// The caller supplies the record number, so the name is checked before the index is trusted. On a
// failure after Get the record stays in record_ and the destructor releases it.
VexlStatus NtfsObjId::Open(std::uint32_t record) noexcept {
    record_ = NtfsFileRecord::Get(volume_, record);
    if (record_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = record_->EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    if (!HasName(volume_, record_, kObjIdName)) return FAIL(VEXL_ERR_CORRUPT);
    return index_.OpenIn(record_);
}

// The status alone does not tell whether the id is registered. If it already belongs to another
// file the call succeeds with *done false; if it belongs to this reference *done is true and
// nothing is written.
VexlStatus NtfsObjId::Set(const std::uint8_t* value, std::uint32_t valueLength, std::uint64_t reference,
                          bool* done) noexcept {
    *done = false;
    // Checked here as well as in Add, because Find reads 16 bytes of the value first.
    if (valueLength < 16) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    std::uint8_t* e = nullptr;
    VexlStatus s = index_.Find(value, &e);
    if (s != VEXL_SUCCESS) return s;
    if (e != nullptr) {
        // an id belongs to one file only
        *done = LoadLe64(e + 32) == reference;
        return VEXL_SUCCESS;
    }
    s = index_.Add(value, valueLength, reference);
    *done = s == VEXL_SUCCESS;
    return s;
}

VexlStatus NtfsObjId::Delete(const std::uint8_t* id) noexcept { return index_.Delete(id); }

VexlStatus NtfsObjId::Move(const std::uint8_t* id, std::uint32_t record, bool dryRun) noexcept {
    return index_.SetRecordNumber(id, record, dryRun);
}

// The index goes first, since its attributes are stored through the record that is flushed next.
// The record is flushed even if the index failed, and the earlier error is the one returned.
VexlStatus NtfsObjId::Flush() noexcept {
    VexlStatus s = index_.IsOpen() ? index_.Flush() : VEXL_SUCCESS;
    VexlStatus f = record_ != nullptr ? record_->Flush(nullptr, false) : VEXL_SUCCESS;
    return s != VEXL_SUCCESS ? s : f;
}

NtfsReparse::NtfsReparse(NtfsVolume* volume) noexcept : volume_(volume), index_(volume) {}

NtfsReparse::~NtfsReparse() {
    index_.Close();
    if (record_ != nullptr) NtfsFileRecord::Release(record_);
}

VexlStatus NtfsReparse::Open(std::uint32_t record) noexcept {
    record_ = NtfsFileRecord::Get(volume_, record);
    if (record_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = record_->EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    if (!HasName(volume_, record_, kReparseName)) return FAIL(VEXL_ERR_CORRUPT);
    return index_.OpenIn(record_);
}

// Tag and reference are both in the key, so an entry that is found is already the wanted one and
// needs no write. Here *done is true exactly when the status is success.
VexlStatus NtfsReparse::Set(std::uint32_t tag, std::uint64_t reference, bool* done) noexcept {
    *done = false;
    std::uint8_t* e = nullptr;
    VexlStatus s = index_.Find(tag, reference, &e);
    if (s != VEXL_SUCCESS) return s;
    if (e == nullptr) s = index_.Add(tag, reference);
    *done = s == VEXL_SUCCESS;
    return s;
}

VexlStatus NtfsReparse::Delete(std::uint32_t tag, std::uint64_t reference) noexcept {
    return index_.Delete(tag, reference);
}

VexlStatus NtfsReparse::Move(std::uint32_t tag, std::uint64_t reference, std::uint32_t record, bool dryRun) noexcept {
    return index_.SetRecordNumber(tag, reference, record, dryRun);
}

VexlStatus NtfsReparse::Flush() noexcept {
    VexlStatus s = index_.IsOpen() ? index_.Flush() : VEXL_SUCCESS;
    VexlStatus f = record_ != nullptr ? record_->Flush(nullptr, false) : VEXL_SUCCESS;
    return s != VEXL_SUCCESS ? s : f;
}

}  // namespace Vexl

namespace Vexl {

// --- security descriptors ------------------------------------------------------------------------------

namespace {
constexpr char16_t kSecureName[] = u"$Secure";
constexpr char16_t kSds[] = {u'$', u'S', u'D', u'S'};
// $SDS is laid out in pairs of 256 KB blocks: an even block holds entries and the odd block after
// it their mirror, so each copy lies exactly this far behind its original.
constexpr std::uint64_t kSdsBlock = 0x40000;
}  // namespace

// Rotates the sum left by 3 bits and adds the next word, modulo 2^32: the words 1 and 2 give 1,
// then 2 + 8 = 10. One to three bytes after the last whole word do not count. The result is stored
// in $SDS and is the key of $SDH, so another formula would no longer find existing entries.
std::uint32_t NtfsSecurityHash(const std::uint8_t* d, std::uint32_t length) noexcept {
    std::uint32_t h = 0;
    for (std::uint32_t i = 0; i + 4 <= length; i += 4) h = LoadLe32(d + i) + ((h << 3) | (h >> 29));
    return h;
}

NtfsSecure::NtfsSecure(NtfsVolume* volume) noexcept : volume_(volume), sii_(volume), sdh_(volume) {}

NtfsSecure::~NtfsSecure() {
    sii_.Close();
    sdh_.Close();
    if (record_ != nullptr) NtfsFileRecord::Release(record_);
}

// Opens both indexes on record 9, then walks the whole of $SII to learn the next free id and the
// end of the used part of $SDS. AddDescriptor relies on both values, so it needs a successful Open
// first.
VexlStatus NtfsSecure::Open() noexcept {
    record_ = NtfsFileRecord::Get(volume_, 9);
    if (record_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = record_->EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    if (!HasName(volume_, record_, kSecureName)) return FAIL(VEXL_ERR_CORRUPT);
    std::uint8_t* cursor = nullptr;
    if (record_->FindAttribute(nullptr, &cursor, kAttrData, kSds, 4, nullptr, nullptr) == nullptr)
        return FAIL(VEXL_ERR_INVALID_PARAMETER);
    s = sii_.OpenIn(record_);
    if (s == VEXL_SUCCESS) s = sdh_.OpenIn(record_);
    if (s != VEXL_SUCCESS) return s;
    NtfsIndexPath path;
    path.Init(volume_->Memory());
    for (;;) {
        std::uint8_t* e = nullptr;
        s = sii_.Next(&e, &path);
        if (s != VEXL_SUCCESS) return s;
        if (e == nullptr) return VEXL_SUCCESS;
        const std::uint32_t dataOffset = LoadLe16(e + ie::kDataOffset);
        // An entry too short for the 20-byte header is passed over instead of failing the open;
        // reading it would run past the entry.
        if (LoadLe16(e + ie::kDataLength) < 20 || dataOffset + 20u > EntryLength(e)) continue;
        const std::uint8_t* h = e + dataOffset;
        const std::uint32_t id = LoadLe32(h + 4);
        // The next id is one above the highest seen, so gaps left by missing ids are not filled.
        if (id + 1 > nextId_) nextId_ = id + 1;
        // Entries start on 16-byte boundaries: offset 0x80 with length 0x78 ends at 0xF8, so the
        // next may start at 0x100.
        const std::uint64_t end = RoundUp(LoadLe64(h + 8) + LoadLe32(h + 16), 16);
        if (end > nextOffset_) nextOffset_ = end;
    }
}

// Goes from the id through $SII to the place in $SDS and returns the descriptor without its
// header. The buffer comes from the volume's memory object and belongs to the caller, who must
// free it there. On failure *descriptor is null and *length 0.
VexlStatus NtfsSecure::GetDescriptor(std::uint32_t id, std::uint8_t** descriptor, std::uint32_t* length) noexcept {
    *descriptor = nullptr;
    *length = 0;
    std::uint8_t* e = nullptr;
    VexlStatus s = sii_.Find(id, &e);
    if (s != VEXL_SUCCESS) return s;
    if (e == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t dataOffset = LoadLe16(e + ie::kDataOffset);
    if (LoadLe16(e + ie::kDataLength) < 20 || dataOffset + 20u > EntryLength(e)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    std::uint8_t header[20];
    std::memcpy(header, e + dataOffset, 20);
    const std::uint32_t total = LoadLe32(header + 16);
    // The lower bound keeps total - 20 from wrapping, the upper one limits the allocation that a
    // damaged length could ask for.
    if (total < 20 || total > 0x10000) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint64_t offset = LoadLe64(header + 8);
    std::uint8_t stored[20];
    std::uint32_t done = 0;
    s = record_->ReadAttribute(kAttrData, kSds, 4, nullptr, offset, stored, 20, &done);
    if (s != VEXL_SUCCESS) return FAIL(s);
    // The header in the stream must equal the index's copy byte for byte; otherwise the offset
    // leads to something other than this descriptor.
    if (done != 20 || std::memcmp(stored, header, 20) != 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // A bare header has an empty descriptor; one byte is requested so that the allocation is not
    // of size zero.
    auto* out = static_cast<std::uint8_t*>(volume_->Memory()->Alloc(total - 20 ? total - 20 : 1));
    if (out == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    s = record_->ReadAttribute(kAttrData, kSds, 4, nullptr, offset + 20, out, total - 20, &done);
    if (s != VEXL_SUCCESS || done != total - 20) {
        volume_->Memory()->Free(out);
        return FAIL(s != VEXL_SUCCESS ? s : VEXL_ERR_INVALID_PARAMETER);
    }
    *descriptor = out;
    *length = total - 20;
    return VEXL_SUCCESS;
}

// Returns the id of an identical stored descriptor, with *added false, or appends a new one:
// primary copy, mirror, $SII, then $SDH. The next id and offset move on only after all four
// succeeded, so a failed call leaves them for the next one to use.
VexlStatus NtfsSecure::AddDescriptor(const std::uint8_t* d, std::uint32_t n, std::uint32_t* id, bool* added) noexcept {
    *id = 0;
    *added = false;
    if (d == nullptr || n < 20 || n > 0x10000) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t hash = NtfsSecurityHash(d, n);
    const std::uint32_t total = n + 20;
    // With n = 100 the total is 120 and the padded size 128.
    const std::uint32_t padded = static_cast<std::uint32_t>(RoundUp(total, 16));
    // room for an all-zero header after the entry: readers stop at it
    MemBuffer<std::uint8_t> work;
    if (!work.Allocate(volume_->Memory(), padded + 20)) return FAIL(VEXL_ERR_NO_MEMORY);
    // an identical descriptor is shared
    std::uint8_t* e = nullptr;
    VexlStatus s = sdh_.FindHash(hash, &e);
    // The guard ends the walk even if a damaged index keeps leading back to the same entries.
    for (std::uint32_t guard = 0; s == VEXL_SUCCESS && e != nullptr && guard < 100000; ++guard) {
        const std::uint32_t dataOffset = LoadLe16(e + ie::kDataOffset);
        if (LoadLe16(e + ie::kDataLength) >= 20 && dataOffset + 20u <= EntryLength(e) &&
            LoadLe32(e + dataOffset + 16) == total) {
            std::uint32_t done = 0;
            // An equal hash only makes a candidate, so the entry is read from $SDS and compared in
            // full. One that cannot be read or differs is skipped, not reported.
            if (record_->ReadAttribute(kAttrData, kSds, 4, nullptr, LoadLe64(e + dataOffset + 8), work.data(), total,
                                       &done) == VEXL_SUCCESS &&
                done == total && LoadLe32(work.data() + 16) == total && LoadLe32(work.data()) == hash &&
                std::memcmp(work.data() + 20, d, n) == 0) {
                *id = LoadLe32(work.data() + 4);
                return VEXL_SUCCESS;
            }
        }
        s = sdh_.NextSameHash(hash, &e);
    }
    if (s != VEXL_SUCCESS) return s;
    // append in the primary block that has room, the mirror copy 256 KB further
    std::uint64_t at = nextOffset_;
    // An offset in an odd block lies in a mirror: 0x40000, reached when the first primary block is
    // exactly full, becomes 0x80000.
    if ((at / kSdsBlock) % 2 == 1) at = (at / kSdsBlock + 1) * kSdsBlock;
    // An entry may not cross a block end, or it would run into the mirror. At 0x3FFF0 just 16
    // bytes are left, so an entry of 120 goes to 0x80000, past the mirror block.
    if (kSdsBlock - at % kSdsBlock < total) at = (at / kSdsBlock + 2) * kSdsBlock;
    std::uint64_t size = 0;
    s = record_->GetAttributeSizes(kAttrData, kSds, 4, &size, nullptr);
    if (s != VEXL_SUCCESS) return FAIL(s);
    // Tested after the search, so that a read-only volume can still answer with the id of an
    // existing descriptor.
    if (!volume_->CanWrite()) return VEXL_ERR_READ_ONLY;
    // The second condition keeps the subtraction below from wrapping when the stream has no mirror
    // block yet.
    if (at + kSdsBlock > size && size > kSdsBlock) {
        // zeros from the old end of the primary block in use up to the new entry
        const std::uint64_t from = size - kSdsBlock;
        // a stream that ended on a block boundary has nothing to zero: the block before it is a full mirror
        const std::uint64_t blockEnd = RoundUp(from, kSdsBlock);
        // Zeroing ends at the new entry or at the end of the old primary block, whichever comes
        // first. With size 0x41000 and at 0x1010, the bytes from 0x1000 to 0x1010 are cleared.
        const std::uint64_t to = at < blockEnd ? at : blockEnd;
        if (from < to) {
            MemBuffer<std::uint8_t> zeros;
            if (!zeros.Allocate(volume_->Memory(), static_cast<std::size_t>(to - from))) return FAIL(VEXL_ERR_NO_MEMORY);
            std::uint32_t done = 0;
            s = record_->WriteAttribute(kAttrData, kSds, 4, nullptr, from, zeros.data(),
                                        static_cast<std::uint32_t>(to - from), 0, &done);
            if (s != VEXL_SUCCESS) return FAIL(s);
        }
    }
    const std::uint32_t newId = nextId_;
    // The search above may have left another descriptor in the buffer, and its bytes would end up
    // in the padding.
    std::memset(work.data(), 0, padded + 20);
    StoreLe32(work.data(), hash);
    StoreLe32(work.data() + 4, newId);
    StoreLe64(work.data() + 8, at);
    StoreLe32(work.data() + 16, total);
    std::memcpy(work.data() + 20, d, n);
    std::uint32_t done = 0;
    // The mirror copy usually ends the stream. ntfssecaudit reads each entry with the header of the
    // next one, so a stream cut right after the last entry (or its padding) reads as a damaged entry:
    // the stream goes on to the zeros of one more header, never past the block.
    const std::uint64_t room = kSdsBlock - at % kSdsBlock;
    // With 128 padded bytes the mirror write is 148 long, but at 0x3FF80 in the block just 128
    // remain and the extra header is left out.
    const std::uint32_t mirrored = padded + 20u <= room ? padded + 20u : static_cast<std::uint32_t>(room);
    // Both copies are written before either index is touched, so no index entry leads to a place
    // that was not yet written.
    s = record_->WriteAttribute(kAttrData, kSds, 4, nullptr, at, work.data(), padded, 0, &done);
    if (s == VEXL_SUCCESS)
        s = record_->WriteAttribute(kAttrData, kSds, 4, nullptr, at + kSdsBlock, work.data(), mirrored, 0, &done);
    if (s != VEXL_SUCCESS) return FAIL(s);
    // the id index first: a descriptor is usable once it can be found by id
    s = sii_.Add(work.data());
    if (s != VEXL_SUCCESS) return s;
    s = sdh_.Add(work.data());
    if (s != VEXL_SUCCESS) {
        std::uint8_t key[4];
        StoreLe32(key, newId);
        // Takes the id out again so that the two indexes agree. The result of this deletion is
        // dropped in favour of the error that caused it.
        sii_.DeleteKey(key, 4, nullptr);
        return s;
    }
    nextId_ = newId + 1;
    nextOffset_ = RoundUp(at + total, 16);
    *id = newId;
    *added = true;
    return VEXL_SUCCESS;
}

// All three flushes run even if one fails, with the record last because both indexes are stored
// through it. The first error in that order is returned.
VexlStatus NtfsSecure::Flush() noexcept {
    VexlStatus s = sii_.IsOpen() ? sii_.Flush() : VEXL_SUCCESS;
    VexlStatus t = sdh_.IsOpen() ? sdh_.Flush() : VEXL_SUCCESS;
    VexlStatus f = record_ != nullptr ? record_->Flush(nullptr, false) : VEXL_SUCCESS;
    return s != VEXL_SUCCESS ? s : t != VEXL_SUCCESS ? t : f;
}

}  // namespace Vexl
