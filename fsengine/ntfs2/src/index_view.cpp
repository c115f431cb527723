// NTFS view indexes ($O, $R, $SII, $SDH) and the $ObjId and $Reparse stores built on them.
#include "vexl/ntfs/NtfsDir.h"
#include "vexl/ntfs/NtfsIndex.h"

#include "internal.h"

namespace Vexl {

#define FAIL(s) NTFS_FAIL(kModIndex, s)

namespace {
constexpr char16_t kNameO[] = {u'$', u'O'};
constexpr char16_t kNameR[] = {u'$', u'R'};
constexpr char16_t kNameSii[] = {u'$', u'S', u'I', u'I'};
constexpr char16_t kNameSdh[] = {u'$', u'S', u'D', u'H'};
constexpr char16_t kObjIdName[] = u"$ObjId";
constexpr char16_t kReparseName[] = u"$Reparse";

int Sign(std::uint32_t a, std::uint32_t b) noexcept { return a < b ? -1 : a > b ? 1 : 0; }

// The store's file must carry its name (compared without case).
bool HasName(NtfsVolume* vol, NtfsFileRecord* r, const char16_t* name) noexcept {
    std::uint32_t n = 0;
    while (name[n] != 0) ++n;
    const char16_t* up = vol->UpcaseTable();
    for (std::uint32_t k = 0; k < 4; ++k) {
        const std::uint8_t* v = NtfsFindFileName(r, 0xFFFFFFFFu, 0xFF, k);
        if (v == nullptr) return false;
        if (v[fn::kNameLength] != n) continue;
        bool same = true;
        for (std::uint32_t i = 0; i < n && same; ++i)
            same = up[LoadLe16(v + fn::kName + 2 * i)] == up[static_cast<std::uint16_t>(name[i])];
        if (same) return true;
    }
    return false;
}
}  // namespace

int NtfsCollateWords(const std::uint8_t* key, std::uint32_t keyLength, const std::uint8_t* entryKey,
                     std::uint32_t entryKeyLength, const void*) noexcept {
    const std::uint32_t n = (keyLength < entryKeyLength ? keyLength : entryKeyLength) / 4;
    for (std::uint32_t i = 0; i < n; ++i) {
        const int c = Sign(LoadLe32(key + 4 * i), LoadLe32(entryKey + 4 * i));
        if (c != 0) return c;
    }
    return Sign(keyLength, entryKeyLength);
}

int NtfsCollateUlong(const std::uint8_t* key, std::uint32_t, const std::uint8_t* entryKey, std::uint32_t,
                     const void*) noexcept {
    return Sign(LoadLe32(key), LoadLe32(entryKey));
}

int NtfsCollateSecurityHash(const std::uint8_t* key, std::uint32_t, const std::uint8_t* entryKey, std::uint32_t,
                            const void* context) noexcept {
    const int c = Sign(LoadLe32(key), LoadLe32(entryKey));
    if (c != 0 || context == nullptr) return c;
    return Sign(LoadLe32(key + 4), LoadLe32(entryKey + 4));
}

NtfsViewIndex::NtfsViewIndex(NtfsVolume* volume, NtfsCollation collation, std::uint8_t keySize, std::uint32_t rule,
                             const char16_t* name, std::uint32_t nameLength) noexcept
    : NtfsIndex(volume, collation, keySize), rule_(rule), indexName_(name), indexNameLength_(nameLength) {}

VexlStatus NtfsViewIndex::OpenIn(NtfsFileRecord* file) noexcept {
    VexlStatus s = Open(file, indexName_, indexNameLength_);
    if (s != VEXL_SUCCESS) return s;
    if (IndexedType() != 0 || CollationRule() != rule_) {
        Close();
        return FAIL(VEXL_ERR_CORRUPT);
    }
    return VEXL_SUCCESS;
}

VexlStatus NtfsViewIndex::FindExact(const void* key, std::uint32_t keyLength, const void* context,
                                    std::uint8_t** entry) noexcept {
    *entry = nullptr;
    int c = -1;
    std::uint8_t* e = nullptr;
    VexlStatus s = Find(key, keyLength, context, &c, &e, &path_);
    if (s == VEXL_SUCCESS && c == 0) *entry = e;
    return s;
}

NtfsObjIdIndex::NtfsObjIdIndex(NtfsVolume* volume) noexcept
    : NtfsViewIndex(volume, NtfsCollateWords, 16, 0x13, kNameO, 2) {}

VexlStatus NtfsObjIdIndex::Add(const std::uint8_t* value, std::uint32_t valueLength, std::uint64_t reference) noexcept {
    if (valueLength < 16) return FAIL(VEXL_ERR_INVALID_PARAMETER);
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

NtfsReparseIndex::NtfsReparseIndex(NtfsVolume* volume) noexcept
    : NtfsViewIndex(volume, NtfsCollateWords, 12, 0x13, kNameR, 2) {}

VexlStatus NtfsReparseIndex::Add(std::uint32_t tag, std::uint64_t reference) noexcept {
    // the data (none) is placed after the key, at 0x1C, as Windows and ntfs-3g write it
    std::uint8_t e[32] = {};
    StoreLe16(e + ie::kDataOffset, 0x1C);
    StoreLe16(e + ie::kDataLength, 0);
    StoreLe16(e + ie::kLength, 32);
    StoreLe16(e + ie::kKeyLength, 12);
    StoreLe32(e + ie::kKey, tag);
    StoreLe64(e + ie::kKey + 4, reference);
    return Insert(e, nullptr, true);
}

NtfsSiiIndex::NtfsSiiIndex(NtfsVolume* volume) noexcept
    : NtfsViewIndex(volume, NtfsCollateUlong, 4, 0x10, kNameSii, 4) {}

NtfsSdhIndex::NtfsSdhIndex(NtfsVolume* volume) noexcept
    : NtfsViewIndex(volume, NtfsCollateSecurityHash, 8, 0x12, kNameSdh, 4) {}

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
    if (e != nullptr && IsRealEntry(e) && LoadLe32(e + ie::kKey) == hash) *entry = e;
    return VEXL_SUCCESS;
}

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

NtfsObjId::~NtfsObjId() {
    index_.Close();
    if (record_ != nullptr) NtfsFileRecord::Release(record_);
}

VexlStatus NtfsObjId::Open(std::uint32_t record) noexcept {
    record_ = NtfsFileRecord::Get(volume_, record);
    if (record_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = record_->EnsureLoaded();
    if (s != VEXL_SUCCESS) return FAIL(s);
    if (!HasName(volume_, record_, kObjIdName)) return FAIL(VEXL_ERR_CORRUPT);
    return index_.OpenIn(record_);
}

VexlStatus NtfsObjId::Set(const std::uint8_t* value, std::uint32_t valueLength, std::uint64_t reference,
                          bool* done) noexcept {
    *done = false;
    if (valueLength < 16) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    std::uint8_t* e = nullptr;
    VexlStatus s = index_.FindExact(value, 16, nullptr, &e);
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

VexlStatus NtfsObjId::Delete(const std::uint8_t* id) noexcept { return index_.DeleteKey(id, 16, nullptr); }

VexlStatus NtfsObjId::Move(const std::uint8_t* id, std::uint32_t record, bool dryRun) noexcept {
    std::uint8_t* e = nullptr;
    VexlStatus s = index_.FindExact(id, 16, nullptr, &e);
    if (s != VEXL_SUCCESS) return s;
    if (e == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    if (dryRun || LoadLe32(e + 32) == record) return VEXL_SUCCESS;
    StoreLe32(e + 32, record);
    StoreLe16(e + 36, 0);  // the record number is 48 bits wide
    return index_.WritePathNode();
}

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

namespace {
void ReparseKey(std::uint32_t tag, std::uint64_t reference, std::uint8_t* key) noexcept {
    StoreLe32(key, tag);
    StoreLe64(key + 4, reference);
}
}  // namespace

VexlStatus NtfsReparse::Set(std::uint32_t tag, std::uint64_t reference, bool* done) noexcept {
    *done = false;
    std::uint8_t key[12];
    ReparseKey(tag, reference, key);
    std::uint8_t* e = nullptr;
    VexlStatus s = index_.FindExact(key, 12, nullptr, &e);
    if (s != VEXL_SUCCESS) return s;
    if (e == nullptr) s = index_.Add(tag, reference);
    *done = s == VEXL_SUCCESS;
    return s;
}

VexlStatus NtfsReparse::Delete(std::uint32_t tag, std::uint64_t reference) noexcept {
    std::uint8_t key[12];
    ReparseKey(tag, reference, key);
    return index_.DeleteKey(key, 12, nullptr);
}

VexlStatus NtfsReparse::Move(std::uint32_t tag, std::uint64_t reference, std::uint32_t record, bool dryRun) noexcept {
    std::uint8_t key[12];
    ReparseKey(tag, reference, key);
    std::uint8_t* e = nullptr;
    VexlStatus s = index_.FindExact(key, 12, nullptr, &e);
    if (s != VEXL_SUCCESS) return s;
    if (e == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    if (dryRun || static_cast<std::uint32_t>(reference) == record) return VEXL_SUCCESS;
    // the record number is part of the key: the entry goes in again under the new one, before the
    // old one goes, so that the order stays right whatever lies between them
    const std::uint64_t moved = (reference & 0xFFFF000000000000ull) | record;
    s = index_.Add(tag, moved);
    if (s != VEXL_SUCCESS && s != VEXL_ERR_EXISTS) return s;
    return index_.DeleteKey(key, 12, nullptr);
}

VexlStatus NtfsReparse::Flush() noexcept {
    VexlStatus s = index_.IsOpen() ? index_.Flush() : VEXL_SUCCESS;
    VexlStatus f = record_ != nullptr ? record_->Flush(nullptr, false) : VEXL_SUCCESS;
    return s != VEXL_SUCCESS ? s : f;
}

}  // namespace Vexl
