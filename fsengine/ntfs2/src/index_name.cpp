// The file-name index $I30 of directories and the volume's upper-case mapping it collates with.
#include <bit>
#include <cstring>

#include "vexl/driver/Names.h"
#include "NtfsIndex.h"

#include "internal.h"

namespace Vexl {

constexpr char kModule[] = "ntfs2\\index_name";
#define FAIL(s) VEXL_FAIL(kModule, s)

namespace {
constexpr char16_t kI30[] = {u'$', u'I', u'3', u'0'};
}

namespace {
// The built-in mapping, for a volume that cannot get memory for its own table.
const char16_t* BuiltInUpcase() noexcept {
    struct Table {
        char16_t units[65536];
        Table() noexcept { BuildUpcaseTable(VEXL_UPCASE_NT, units); }
    };
    static const Table table;
    return table.units;
}

// $UpCase holds the whole table: its size, initialised size and allocation all cover it. A shorter
// initialised size reads as zeros past it, and names of one length then compare equal.
bool UpcaseSizesSound(NtfsFileRecord* r, std::uint64_t bytes) noexcept {
    if (r->EnsureLoaded() != VEXL_SUCCESS) return false;
    std::uint8_t* cursor = nullptr;
    Vcn zero(0);
    const std::uint8_t* a = r->FindAttribute(nullptr, &cursor, kAttrData, nullptr, 0, &zero, nullptr);
    if (a == nullptr) return false;
    if (!AttrNonResident(a)) return ValueLength(a) == bytes;
    return LoadLe64(a + attr::kDataSize) == bytes && LoadLe64(a + attr::kInitializedSize) == bytes &&
           LoadLe64(a + attr::kAllocatedSize) >= bytes;
}

// Printable ASCII maps as in every NTFS table (ntfs-3g refuses a volume whose table does not), and
// no unit but 0 maps to 0 (a zeroed stretch of the table).
bool UpcaseLooksRight(const char16_t* up) noexcept {
    for (char16_t c = 0x20; c < 0x7F; ++c)
        if (up[c] != (c >= u'a' && c <= u'z' ? c - (u'a' - u'A') : c)) return false;
    for (std::uint32_t c = 1; c < 65536; ++c)
        if (up[c] == 0) return false;
    return true;
}
}  // namespace

const char16_t* NtfsVolume::UpcaseTable() noexcept {
    if (upcaseLoaded_) return upcase_.data();
    constexpr std::uint32_t kBytes = 65536 * sizeof(char16_t);
    // Every unit is written below, from $UpCase or the built-in mapping.
    if (!upcase_.AllocateUnfilled(memory_, 65536)) return BuiltInUpcase();
    // Names collate through the table the volume was made with. A table that cannot be read in full,
    // or is damaged, falls back to the built-in mapping so that reading still works; the volume then
    // takes no change, which would place names by a table it does not have.
    bool ok = false;
    NtfsFileRecord* r = NtfsFileRecord::Get(this, 10);
    const bool read = r != nullptr;  // else no memory for the record: nothing is known of the table
    if (read) {
        std::uint32_t done = 0;
        if (UpcaseSizesSound(r, kBytes) &&
            r->ReadAttribute(kAttrData, nullptr, 0, nullptr, 0, upcase_.data(), kBytes, &done) == VEXL_SUCCESS &&
            done == kBytes)
            ok = true;
        NtfsFileRecord::Release(r);
    }
    char16_t* up = upcase_.data();
    if (ok) {
        // stored little-endian: bring the units to host order
        if constexpr (std::endian::native != std::endian::little) {
            auto* b = reinterpret_cast<std::uint8_t*>(up);
            for (std::uint32_t i = 0; i < 65536; ++i) up[i] = static_cast<char16_t>(LoadLe16(b + 2 * i));
        }
        ok = UpcaseLooksRight(up);
    }
    if (!ok) {
        BuildUpcaseTable(VEXL_UPCASE_NT, up);
        if (read) damagedReadOnly_ = true;
    }
    upcaseLoaded_ = true;
    return up;
}

void NtfsPutUnits(std::uint8_t* out, const char16_t* units, std::uint32_t n) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, units, 2 * static_cast<std::size_t>(n));
    } else {
        for (std::uint32_t i = 0; i < n; ++i) StoreLe16(out + 2 * i, static_cast<std::uint16_t>(units[i]));
    }
}

void NtfsTakeUnits(char16_t* units, const std::uint8_t* in, std::uint32_t n) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(units, in, 2 * static_cast<std::size_t>(n));
    } else {
        for (std::uint32_t i = 0; i < n; ++i) units[i] = static_cast<char16_t>(LoadLe16(in + 2 * i));
    }
}

bool NtfsFileNameKeyIsSound(const std::uint8_t* key, std::uint32_t keyLength) noexcept {
    if (keyLength < fn::kName + 2) return false;
    const std::uint32_t n = key[fn::kNameLength];
    return n != 0 && fn::kName + 2u * n <= keyLength && key[fn::kNamespace] <= 3;
}

namespace {
// Without case when a volume is given, by the volume's table.
int CompareUnits(const std::uint8_t* a, std::uint32_t la, const std::uint8_t* b, std::uint32_t lb,
                 NtfsVolume* caseless) noexcept {
    const std::uint32_t n = la < lb ? la : lb;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t ca = LoadLe16(a + 2 * i), cb = LoadLe16(b + 2 * i);
        const int d = caseless != nullptr ? caseless->CaselessDifference(ca, cb)
                                          : static_cast<int>(ca) - static_cast<int>(cb);
        if (d != 0) return d;
    }
    return static_cast<int>(la) - static_cast<int>(lb);
}
}  // namespace

int NtfsCollateFileNames(const std::uint8_t* key, std::uint32_t keyLength, const std::uint8_t* entryKey,
                         std::uint32_t entryKeyLength, const void* context) noexcept {
    const auto* ctx = static_cast<const NtfsNameContext*>(context);
    const std::uint8_t* a = key;
    std::uint32_t la = keyLength;
    if (!ctx->bare) {
        la = key[fn::kNameLength];
        a = key + fn::kName;
    }
    const std::uint32_t lb = entryKey[fn::kNameLength];
    if (fn::kName + 2u * lb > entryKeyLength) return -1;  // never reached: such entries are not real
    const std::uint8_t* b = entryKey + fn::kName;
    int c = CompareUnits(a, la, b, lb, ctx->volume);
    if (c == 0 && ctx->exact && entryKey[fn::kNamespace] != fn::kDos) c = CompareUnits(a, la, b, lb, nullptr);
    return c;
}

NtfsNameIndex::NtfsNameIndex(NtfsVolume* volume) noexcept : NtfsIndex(volume, NtfsCollateFileNames, 66) {}

NtfsNameIndex::~NtfsNameIndex() = default;

bool NtfsNameIndex::IsRealEntry(const std::uint8_t* e) const noexcept {
    return NtfsIndex::IsRealEntry(e) && NtfsFileNameKeyIsSound(e + ie::kKey, EntryKeyLength(e));
}

NtfsNameContext NtfsNameIndex::Context(bool exact, bool bare) noexcept {
    NtfsNameContext c;
    c.exact = exact ? 1 : 0;
    c.bare = bare ? 1 : 0;
    c.volume = volume_;
    return c;
}

VexlStatus NtfsNameIndex::OpenDir(NtfsFileRecord* dir) noexcept {
    VexlStatus s = Open(dir, kI30, 4);
    if (s != VEXL_SUCCESS) return s;
    if (IndexedType() != kAttrFileName || CollationRule() != 1) {
        Close();
        return FAIL(VEXL_ERR_CORRUPT);
    }
    return VEXL_SUCCESS;
}

VexlStatus NtfsNameIndex::FindNameIn(const char16_t* name, std::uint32_t length, bool exact, std::uint8_t** entry,
                                     NtfsIndexPath* path) noexcept {
    *entry = nullptr;
    // the key goes to the collation in on-disk byte order
    std::uint8_t key[2 * 255];
    if (length == 0 || length > 255) return VEXL_ERR_NOT_FOUND;
    NtfsPutUnits(key, name, length);
    NtfsNameContext ctx = Context(exact, true);
    int c = -1;
    std::uint8_t* e = nullptr;
    VexlStatus s = Find(key, length, &ctx, &c, &e, path);
    if (s != VEXL_SUCCESS) return s;
    if (c != 0) return VEXL_ERR_NOT_FOUND;
    *entry = e;
    return VEXL_SUCCESS;
}

VexlStatus NtfsNameIndex::FindName(const char16_t* name, std::uint32_t length, std::uint8_t** entry,
                                   NtfsIndexPath* path) noexcept {
    VexlStatus s = FindNameIn(name, length, true, entry, path);
    if (s != VEXL_ERR_NOT_FOUND || (volume_->Options() & kNtfsExactCase) != 0 || length == 0 || length > 255) return s;
    // Names equal to this one but for case sort next to it: when there are any, one of them is
    // right before or right after the place the exact search ended at.
    if (path == nullptr) path = &path_;
    if (path->top_ < 0) return FindNameIn(name, length, false, entry, path);
    std::uint8_t key[2 * 255];
    NtfsPutUnits(key, name, length);
    NtfsNameContext ctx = Context(false, true);
    for (const bool before : {true, false}) {
        std::int32_t level = 0;
        std::uint8_t* e = nullptr;
        const int found = BesidePosition(path, before, &level, &e);
        if (found == 0) continue;
        if (found < 0 || !IsRealEntry(e)) return FindNameIn(name, length, false, entry, path);  // damage: a full search
        if (collation_(key, length, e + ie::kKey, EntryKeyLength(e), &ctx) != 0) continue;
        path->levels_[level].entry = e;
        path->top_ = level;
        path->found_ = true;
        *entry = e;
        return VEXL_SUCCESS;
    }
    return VEXL_ERR_NOT_FOUND;
}

VexlStatus NtfsNameIndex::NextName(bool skipLongOnly, std::uint8_t** entry, NtfsIndexPath* path) noexcept {
    for (;;) {
        VexlStatus s = Next(entry, path);
        if (s != VEXL_SUCCESS || *entry == nullptr) return s;
        if (!skipLongOnly || (*entry)[ie::kKey + fn::kNamespace] != fn::kWin32) return VEXL_SUCCESS;
    }
}

}  // namespace Vexl

namespace Vexl {

namespace {
// An $I30 entry for a $FILE_NAME value, in a buffer of at least 16 + 66 + 2 x 255 + 8 bytes.
std::uint32_t BuildNameEntry(std::uint64_t reference, const std::uint8_t* value, std::uint8_t* out) noexcept {
    const std::uint32_t keyLength = fn::kName + 2u * value[fn::kNameLength];
    const std::uint32_t length = static_cast<std::uint32_t>(RoundUp(16 + keyLength, 8));
    for (std::uint32_t i = 0; i < length; ++i) out[i] = 0;
    StoreLe64(out + ie::kReference, reference);
    StoreLe16(out + ie::kLength, static_cast<std::uint16_t>(length));
    StoreLe16(out + ie::kKeyLength, static_cast<std::uint16_t>(keyLength));
    for (std::uint32_t i = 0; i < keyLength; ++i) out[ie::kKey + i] = value[i];
    return length;
}
}  // namespace

VexlStatus NtfsNameIndex::AddName(std::uint64_t reference, const std::uint8_t* value, bool check,
                                  const std::uint8_t* dosValue) noexcept {
    if (value == nullptr || value[fn::kNameLength] == 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    std::uint8_t entry[16 + fn::kName + 2 * 255 + 8];
    BuildNameEntry(reference, value, entry);
    NtfsNameContext ctx = Context((volume_->Options() & kNtfsExactCase) != 0, false);
    VexlStatus s = Insert(entry, &ctx, check);
    if (s != VEXL_SUCCESS || dosValue == nullptr) return s;
    BuildNameEntry(reference, dosValue, entry);
    s = Insert(entry, &ctx, true);
    if (s != VEXL_SUCCESS) {
        // the pair goes in whole or not at all
        DeleteName(value);
        return s;
    }
    return VEXL_SUCCESS;
}

VexlStatus NtfsNameIndex::DeleteName(const std::uint8_t* value) noexcept {
    const std::uint32_t n = value[fn::kNameLength];
    NtfsNameContext ctx = Context(true, false);
    // a DOS entry collates without case, whatever the tie-break asks
    return DeleteKey(value, fn::kName + 2 * n, &ctx);
}

VexlStatus NtfsNameIndex::DeleteCurrent() noexcept {
    NtfsNameContext ctx = Context((volume_->Options() & kNtfsExactCase) != 0, false);
    return DeleteEntry(&ctx);
}

VexlStatus NtfsNameIndex::UpdateEntry(const std::uint8_t* value, bool checkOnly, const std::uint8_t* info,
                                      const std::uint32_t* record, const std::uint8_t* nameSpace) noexcept {
    if (value == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t n = value[fn::kNameLength];
    NtfsNameContext ctx = Context(true, false);
    int c = -1;
    std::uint8_t* e = nullptr;
    VexlStatus s = Find(value, fn::kName + 2 * n, &ctx, &c, &e, &path_);
    if (s != VEXL_SUCCESS) return s;
    if (c != 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (checkOnly) return VEXL_SUCCESS;
    std::uint8_t* key = e + ie::kKey;
    bool changed = false;
    if (info != nullptr) {
        for (std::uint32_t i = 8; i < 64; ++i) {
            changed = changed || key[i] != info[i];
            key[i] = info[i];
        }
    }
    if (record != nullptr && EntryRecord(e) != *record) {
        StoreLe32(e + ie::kReference, *record);
        StoreLe16(e + ie::kReference + 4, 0);  // the record number is 48 bits wide
        changed = true;
    }
    if (nameSpace != nullptr && key[fn::kNamespace] != *nameSpace) {
        key[fn::kNamespace] = *nameSpace;
        changed = true;
    }
    return changed ? WritePathNode() : VEXL_SUCCESS;
}

VexlStatus NtfsNameIndex::UpdateReferences(const std::uint8_t* longValue, const std::uint8_t* shortValue,
                                           std::uint32_t record, bool checkOnly) noexcept {
    VexlStatus s = UpdateEntry(longValue, checkOnly, nullptr, &record, nullptr);
    if (s == VEXL_SUCCESS && shortValue != nullptr) s = UpdateEntry(shortValue, checkOnly, nullptr, &record, nullptr);
    return s;
}

VexlStatus NtfsAttribute::SetIndexRootFlags(std::uint16_t set, std::uint16_t clear) noexcept {
    if (header_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint16_t old = AttrFlags();
    const auto flags = static_cast<std::uint16_t>(set | (old & ~clear));
    if (flags == old) return VEXL_SUCCESS;
    if ((flags & kFlagEncrypted) != 0 && (flags & 0x00FF) != 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const bool wasDirty = dirty_;
    SetAttrFlags(flags);
    if (owner_ != nullptr) {
        // patched in the FILE record that holds it: nothing else of the root is written
        std::uint32_t nameLength = 0;
        const char16_t* name = Name(&nameLength);
        std::uint8_t* cursor = nullptr;
        NtfsMftRecord* holder = nullptr;
        std::uint8_t* a = owner_->FindAttribute(nullptr, &cursor, Type(), name, nameLength, nullptr, nullptr, &holder);
        if (a != nullptr && holder != nullptr) {
            StoreLe16(a + attr::kFlags, flags);
            holder->SetDirty();
            if (!wasDirty) MarkClean();
            return VEXL_SUCCESS;
        }
    }
    VexlStatus s = Flush(owner_, nullptr);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

}  // namespace Vexl
