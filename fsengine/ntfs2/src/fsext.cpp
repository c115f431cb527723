// NTFS extended attributes: $EA_INFORMATION (0xD0) with the totals and $EA (0xE0) with the packed
// entries, read whole, changed in a buffer and written back whole.
//
// Every entry is checked against the unpacked size before its name or value is touched.
#include "NtfsDir.h"

#include "internal.h"

namespace Vexl {

constexpr char kModule[] = "ntfs2\\fsext";
#define FAIL(s) VEXL_FAIL(kModule, s)

namespace {

constexpr std::uint32_t kAttrEaInfo = 0xD0;
constexpr std::uint32_t kAttrEa = 0xE0;
// Both directions use this cap: LoadEas rejects a larger stored total as corrupt, and SetEa
// refuses an entry that would take the total past it.
constexpr std::uint32_t kMaxUnpacked = 0x40000;

// An entry is an 8-byte header, the name, one zero byte and the value, rounded up to a multiple of
// four. With n = 5 and v = 10 that is 24 bytes: 27 with its low two bits cleared. With n = 4 and v
// = 4, 17 bytes become 20.
std::uint32_t EntrySize(std::uint32_t n, std::uint32_t v) noexcept { return (n + v + 12) & ~3u; }

// The entry at offset o when it lies whole inside the unpacked size; its step to the next one.
bool EntryAt(const std::uint8_t* b, std::uint32_t size, std::uint32_t o, std::uint32_t* step) noexcept {
    // The header must lie inside the size before the two lengths can be read from it. The sum is
    // 64-bit so that a large offset cannot wrap and pass.
    if (static_cast<std::uint64_t>(o) + 8 > size) return false;
    const std::uint32_t n = b[o + 5], v = LoadLe16(b + o + 6);
    // Nine is the header plus the zero byte after the name. Padding is not demanded, so a last
    // entry that ends right after its value passes.
    if (static_cast<std::uint64_t>(o) + 9 + n + v > size) return false;
    // A zero here means the entry gives no step, and its own rounded size is used instead. The
    // step may lead past the end, so callers test the new offset before using it.
    const std::uint32_t next = LoadLe32(b + o);
    *step = next != 0 ? next : EntrySize(n, v);
    return true;
}

// Takes the entry at offset o out of the buffer and the totals.
void RemoveEntry(std::uint8_t* b, std::uint8_t* info, std::uint32_t o) noexcept {
    // The lengths must be taken now, because the move below overwrites this header. The caller has
    // to pass an offset that EntryAt has accepted.
    const std::uint32_t n = b[o + 5], v = LoadLe16(b + o + 6);
    // The information block holds the packed size at 0, the number of entries with flag 0x80 at 2
    // and the unpacked size at 4, so only flagged entries lower the count.
    if ((b[o + 4] & 0x80) != 0) StoreLe16(info + 2, static_cast<std::uint16_t>(LoadLe16(info + 2) - 1));
    // The packed size leaves out the 4-byte step and the padding, which gives 4 + n + 1 + v for
    // each entry.
    StoreLe16(info, static_cast<std::uint16_t>(LoadLe16(info) - (n + v + 5)));
    const std::uint32_t u = LoadLe32(info + 4);
    std::uint32_t e = LoadLe32(b + o);
    if (e == 0) e = EntrySize(n, v);
    // The last entry may lack its padding or carry a step past the end. Without this clamp, the
    // length of the move below would wrap around.
    if (e > u - o) e = u - o;
    // With u = 40, o = 0 and e = 24, the last 16 bytes move to the front, bytes 16 to 39 are
    // cleared and the new size is 16. Steps are relative, so the moved entries need no change.
    std::memmove(b + o, b + o + e, u - o - e);
    std::memset(b + u - e, 0, e);
    StoreLe32(info + 4, u - e);
}

}  // namespace

// Names are compared byte for byte, so case matters. An entry that fails EntryAt ends the walk and
// the name counts as not found; the output offset is set only on a match.
bool NtfsEaFind(const std::uint8_t* b, std::uint32_t size, const void* name, std::uint32_t n,
                std::uint32_t* at) noexcept {
    if (b == nullptr) return false;
    std::uint32_t o = 0, step = 0;
    while (o < size && EntryAt(b, size, o, &step)) {
        if (b[o + 5] == n && std::memcmp(b + o + 8, name, n) == 0) {
            *at = o;
            return true;
        }
        if (step == 0 || o + static_cast<std::uint64_t>(step) > 0xFFFFFFFFull) break;
        o += step;
    }
    return false;
}

// A file lacking either attribute gives success with an empty buffer and zeroed totals. The extra
// bytes leave room for SetEa to append an entry without reallocating.
VexlStatus NtfsFileRecord::LoadEas(std::uint32_t extra, MemBuffer<std::uint8_t>* buffer,
                                   std::uint8_t* information) noexcept {
    buffer->Reset();
    std::memset(information, 0, 8);
    VexlStatus s = EnsureLoaded();
    if (s != VEXL_SUCCESS) return s;
    std::uint8_t* cursor = nullptr;
    if (FindAttribute(nullptr, &cursor, kAttrEaInfo, nullptr, 0, nullptr, nullptr) == nullptr) return VEXL_SUCCESS;
    cursor = nullptr;
    if (FindAttribute(nullptr, &cursor, kAttrEa, nullptr, 0, nullptr, nullptr) == nullptr) return VEXL_SUCCESS;
    std::uint8_t info[8] = {};
    std::uint32_t done = 0;
    s = ReadAttribute(kAttrEaInfo, nullptr, 0, nullptr, 0, info, 8, &done);
    if (s != VEXL_SUCCESS) return FAIL(s);
    if (done < 8) return FAIL(VEXL_ERR_READ_FAILED);
    const std::uint32_t u = LoadLe32(info + 4);
    if (u > kMaxUnpacked) return FAIL(VEXL_ERR_CORRUPT);
    std::uint64_t eaSize = 0;
    s = GetAttributeSizes(kAttrEa, nullptr, 0, &eaSize, nullptr);
    if (s != VEXL_SUCCESS) return FAIL(s);
    // The total comes from one attribute and the entries from another, so the second must really
    // hold as many bytes as the first claims.
    if (eaSize < u) return FAIL(VEXL_ERR_CORRUPT);
    // The additional byte keeps the request above zero when both the total and the extra are zero.
    if (!buffer->Allocate(memory_, static_cast<std::size_t>(u) + extra + 1)) return FAIL(VEXL_ERR_NO_MEMORY);
    s = u != 0 ? ReadAttribute(kAttrEa, nullptr, 0, nullptr, 0, buffer->data(), u, &done) : VEXL_SUCCESS;
    if (s == VEXL_SUCCESS && u != 0 && done < u) s = VEXL_ERR_READ_FAILED;
    if (s != VEXL_SUCCESS) {
        buffer->Reset();
        return FAIL(s);
    }
    // The totals reach the caller only once the entries are read; every earlier return leaves them
    // zeroed.
    std::memcpy(information, info, 8);
    return VEXL_SUCCESS;
}

// The packed size goes into every name of the file with the times of the change (the directory
// entries follow at the next refresh through the parent).
VexlStatus NtfsFileRecord::LoadEa(const void* name, std::uint32_t n, MemBuffer<std::uint8_t>* buffer,
                                  std::uint8_t* information, std::uint32_t* at) noexcept {
    VexlStatus s = LoadEas(0, buffer, information);
    if (s != VEXL_SUCCESS) return s;
    return NtfsEaFind(buffer->data(), LoadLe32(information + 4), name, n, at) ? VEXL_SUCCESS : VEXL_ERR_NOT_FOUND;
}

// The resize of $EA comes first, so if it fails, the names, the totals and the entries have not
// been touched by this call. A zero unpacked size means that the last entry is gone, and both
// attributes are then deleted.
VexlStatus NtfsFileRecord::StoreEas(const std::uint8_t* buffer, const std::uint8_t* information) noexcept {
    const std::uint32_t u = LoadLe32(information + 4);
    VexlStatus s = VEXL_SUCCESS;
    std::uint32_t done = 0;
    if (u != 0) s = SetAttributeSize(kAttrEa, nullptr, 0, nullptr, u, nullptr);
    const std::uint64_t now = volume_->Time() != nullptr ? volume_->Time()->Now() : 0;
    if (s == VEXL_SUCCESS) s = UpdateInfo(nullptr, &now, &now, &now, nullptr, nullptr, nullptr, information);
    if (s == VEXL_SUCCESS && u != 0) {
        s = SetAttributeSize(kAttrEaInfo, nullptr, 0, nullptr, 8, nullptr);
        if (s == VEXL_SUCCESS) s = WriteAttribute(kAttrEaInfo, nullptr, 0, nullptr, 0, information, 8, 0, &done);
        if (s == VEXL_SUCCESS) s = WriteAttribute(kAttrEa, nullptr, 0, nullptr, 0, buffer, u, 0, &done);
    } else if (s == VEXL_SUCCESS) {
        // LoadEas takes a missing $EA_INFORMATION as no attributes at all, so once this delete is
        // done the entries are no longer looked at.
        s = DeleteAttribute(kAttrEaInfo, nullptr, 0, nullptr);
        if (s == VEXL_SUCCESS) s = DeleteAttribute(kAttrEa, nullptr, 0, nullptr);
    }
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// Reads the packed size straight from the record, without loading the entries. A missing,
// non-resident or short attribute gives 0.
std::uint16_t NtfsPackedEaSize(NtfsFileRecord* r) noexcept {
    std::uint8_t* cursor = nullptr;
    std::uint8_t* a = r->FindAttribute(nullptr, &cursor, kAttrEaInfo, nullptr, 0, nullptr, nullptr);
    if (a == nullptr || AttrNonResident(a) || ValueLength(a) < 8) return 0;
    return LoadLe16(Vexl::Value(a));
}

// Returns the names one after another, each closed by a zero byte. With a null output it only
// counts: names of 2 and 3 bytes give a size of 7.
VexlStatus NtfsFileRecord::ListEa(void* out, std::uint32_t capacity, std::uint32_t* size) noexcept {
    if (size == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *size = 0;
    MemBuffer<std::uint8_t> buffer;
    std::uint8_t info[8];
    VexlStatus s = LoadEas(0, &buffer, info);
    if (s != VEXL_SUCCESS || buffer.empty()) return s;
    const std::uint8_t* b = buffer.data();
    const std::uint32_t u = LoadLe32(info + 4);
    std::uint32_t o = 0, step = 0;
    while (o < u && EntryAt(b, u, o, &step)) {
        const std::uint32_t n = b[o + 5];
        if (out != nullptr) {
            // When a name does not fit, the size reported is that of the names already copied, not
            // the size needed; a call with null output gives the latter.
            if (static_cast<std::uint64_t>(*size) + n + 1 > capacity) return VEXL_ERR_MORE_DATA;
            std::memcpy(static_cast<std::uint8_t*>(out) + *size, b + o + 8, n);
            static_cast<std::uint8_t*>(out)[*size + n] = 0;
        }
        *size += n + 1;
        if (step == 0) break;
        o += step;
    }
    return VEXL_SUCCESS;
}

VexlStatus NtfsFileRecord::GetEa(const void* name, std::uint32_t n, void* out, std::uint32_t capacity,
                                 std::uint32_t* length) noexcept {
    if (length == nullptr || (name == nullptr && n != 0)) return VEXL_ERR_INVALID_PARAMETER;
    *length = 0;
    // The stored name length is a single byte, so no entry can match a longer name.
    if (n > 255) return VEXL_ERR_NOT_FOUND;
    MemBuffer<std::uint8_t> buffer;
    std::uint8_t info[8];
    std::uint32_t at = 0;
    VexlStatus s = LoadEa(name, n, &buffer, info, &at);
    if (s != VEXL_SUCCESS) return s;
    const std::uint8_t* b = buffer.data();
    const std::uint32_t v = LoadLe16(b + at + 6);
    *length = v;
    // The length is already set at this point, so a caller with too small a buffer learns how much
    // to provide.
    if (capacity < v || (out == nullptr && v != 0)) return VEXL_ERR_MORE_DATA;
    std::memcpy(out, b + at + 9 + b[at + 5], v);
    return VEXL_SUCCESS;
}

// Flag 0x1 allows a new entry and 0x2 allows replacing one; with neither, the call fails whether
// or not the name exists. A replaced entry is removed and appended again, so it moves to the end
// of the list.
VexlStatus NtfsFileRecord::SetEa(const void* name, std::uint32_t n, const void* value, std::uint32_t v,
                                 std::uint32_t flags) noexcept {
    if (name == nullptr || n == 0 || (value == nullptr && v != 0)) return VEXL_ERR_INVALID_PARAMETER;
    if (n > 255) return VEXL_ERR_NAME_TOO_LONG;
    if (v > 0xFFFF) return VEXL_ERR_INVALID_PARAMETER;
    if (!volume_->CanWrite()) return VEXL_ERR_READ_ONLY;
    const std::uint32_t size = EntrySize(n, v);
    MemBuffer<std::uint8_t> buffer;
    std::uint8_t info[8];
    VexlStatus s = LoadEas(size, &buffer, info);
    if (s != VEXL_SUCCESS) return s;
    std::uint32_t at = 0;
    if (NtfsEaFind(buffer.data(), LoadLe32(info + 4), name, n, &at)) {
        if ((flags & 0x2) == 0) return VEXL_ERR_EXISTS;
        RemoveEntry(buffer.data(), info, at);
    } else {
        if ((flags & 0x1) == 0) return VEXL_ERR_NOT_FOUND;
        // With no attributes loaded the totals are zero, so the new entry goes to offset 0 and its
        // own size is enough.
        if (buffer.empty() && !buffer.Allocate(memory_, size)) return FAIL(VEXL_ERR_NO_MEMORY);
    }
    const std::uint32_t u = LoadLe32(info + 4);
    // The sum cannot wrap, as the loaded total is at most 0x40000 and an entry at most 65800
    // bytes. Nothing has been stored yet, so a refusal leaves the file as it was.
    if (u + size > kMaxUnpacked) return FAIL(VEXL_ERR_NO_SPACE);
    std::uint8_t* e = buffer.data() + u;
    // Clearing the whole entry supplies the zero byte after the name and the padding.
    std::memset(e, 0, size);
    // The step is written even for the last entry; walks end when the offset reaches the unpacked
    // size.
    StoreLe32(e, size);
    // Of the caller's bits only 0x4 survives, as 0x4 << 5 = 0x80; 0x8 and above are shifted out of
    // the byte.
    e[4] = static_cast<std::uint8_t>((flags & 0xFC) << 5);
    e[5] = static_cast<std::uint8_t>(n);
    StoreLe16(e + 6, static_cast<std::uint16_t>(v));
    std::memcpy(e + 8, name, n);
    if (v != 0) std::memcpy(e + 9 + n, value, v);
    if ((e[4] & 0x80) != 0) StoreLe16(info + 2, static_cast<std::uint16_t>(LoadLe16(info + 2) + 1));
    // This must mirror RemoveEntry: n = 5 and v = 10 add 20 here but 24 to the unpacked size.
    StoreLe16(info, static_cast<std::uint16_t>(LoadLe16(info) + n + v + 5));
    StoreLe32(info + 4, u + size);
    return StoreEas(buffer.data(), info);
}

VexlStatus NtfsFileRecord::DeleteEa(const void* name, std::uint32_t n) noexcept {
    if (name == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    if (n > 255) return VEXL_ERR_NAME_TOO_LONG;
    if (!volume_->CanWrite()) return VEXL_ERR_READ_ONLY;
    MemBuffer<std::uint8_t> buffer;
    std::uint8_t info[8];
    std::uint32_t at = 0;
    VexlStatus s = LoadEa(name, n, &buffer, info, &at);
    if (s != VEXL_SUCCESS) return s;
    // If this was the only entry the unpacked size drops to 0, and StoreEas then deletes both
    // attributes.
    RemoveEntry(buffer.data(), info, at);
    return StoreEas(buffer.data(), info);
}

// --- the node operations --------------------------------------------------------------------------------

VexlStatus NtfsFile::ListEa(void* buffer, std::uint32_t capacity, std::uint32_t* size) noexcept {
    VexlStatus s = LoadRecord();
    return s != VEXL_SUCCESS ? s : record_->ListEa(buffer, capacity, size);
}
VexlStatus NtfsFile::GetEa(const void* name, std::uint32_t n, void* buffer, std::uint32_t capacity,
                           std::uint32_t* length) noexcept {
    VexlStatus s = LoadRecord();
    return s != VEXL_SUCCESS ? s : record_->GetEa(name, n, buffer, capacity, length);
}
VexlStatus NtfsFile::SetEa(const void* name, std::uint32_t n, const void* value, std::uint32_t length,
                           std::uint32_t flags) noexcept {
    VexlStatus s = LoadRecord();
    if (s == VEXL_SUCCESS) s = record_->SetEa(name, n, value, length, flags);
    // The follow-up runs only after a successful change, and its status becomes the result.
    return s == VEXL_SUCCESS ? AfterDataChange() : s;
}
VexlStatus NtfsFile::DeleteEa(const void* name, std::uint32_t n) noexcept {
    VexlStatus s = LoadRecord();
    if (s == VEXL_SUCCESS) s = record_->DeleteEa(name, n);
    return s == VEXL_SUCCESS ? AfterDataChange() : s;
}

VexlStatus NtfsDir::ListEa(void* buffer, std::uint32_t capacity, std::uint32_t* size) noexcept {
    // Unlike the file versions there is no load step here, so the record must already be set.
    return record_->ListEa(buffer, capacity, size);
}
VexlStatus NtfsDir::GetEa(const void* name, std::uint32_t n, void* buffer, std::uint32_t capacity,
                          std::uint32_t* length) noexcept {
    return record_->GetEa(name, n, buffer, capacity, length);
}
VexlStatus NtfsDir::SetEa(const void* name, std::uint32_t n, const void* value, std::uint32_t length,
                          std::uint32_t flags) noexcept {
    VexlStatus s = record_->SetEa(name, n, value, length, flags);
    // A failed flush is returned as the result even though the record call before it succeeded.
    return s == VEXL_SUCCESS ? Flush(0) : s;
}
VexlStatus NtfsDir::DeleteEa(const void* name, std::uint32_t n) noexcept {
    VexlStatus s = record_->DeleteEa(name, n);
    return s == VEXL_SUCCESS ? Flush(0) : s;
}

}  // namespace Vexl
