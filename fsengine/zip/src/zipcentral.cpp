// The central directory: the end record (or its Zip64 form) that places it, then the directory read
// in large pieces and walked record by record. Every length is checked against the bytes read; the
// offsets are those minizip keeps, so that it finds each entry's data again.
#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "zip.h"

namespace {

constexpr char kModule[] = "zip\\zipcentral";

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kLocatorSignature = 0x07064b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kRecordSignature = 0x02014b50;
constexpr std::uint32_t kEndRecord = 22;
constexpr std::uint32_t kLocator = 20;
constexpr std::uint32_t kEnd64 = 56;  // the Zip64 end record without extensible data
constexpr std::uint32_t kRecord = 46;  // a central record without name, extra field and comment
constexpr std::uint32_t kField = 65535;  // the largest name, extra field or comment
// The directory is read in pieces of this size at most (one piece for any usual archive); a piece
// always holds the largest record.
constexpr std::uint32_t kPiece = 8u << 20;
static_assert(kPiece >= kRecord + 3 * kField);

// Sizes and the local header offset of a Zip64 extra field (0x0001) stand in for central fields
// of all ones, in this order, each present only when its field is marked.
void ApplyZip64Fields(ZipEntry* e, const std::uint8_t* extra, std::uint32_t length) noexcept {
    constexpr std::uint64_t kMarked = 0xFFFFFFFFu;
    if (e->uncompressedSize != kMarked && e->compressedSize != kMarked) return;
    std::uint32_t at = 0;
    while (length - at >= 4) {
        const std::uint32_t id = Vexl::LoadLe16(extra + at);
        const std::uint32_t size = Vexl::LoadLe16(extra + at + 2);
        at += 4;
        if (size > length - at) return;
        if (id == 0x0001) {
            std::uint32_t p = at;
            if (e->uncompressedSize == kMarked && p + 8 <= at + size) {
                e->uncompressedSize = Vexl::LoadLe64(extra + p);
                p += 8;
            }
            if (e->compressedSize == kMarked && p + 8 <= at + size) e->compressedSize = Vexl::LoadLe64(extra + p);
            return;
        }
        at += size;
    }
}

}  // namespace

bool ZipVolume::ReadAt(std::uint64_t offset, std::uint8_t* out, std::uint32_t length) noexcept {
    if (offset > reader_.size || reader_.size - offset < length) return false;
    if (length == 0) return true;
    device_->SetBlockSize(1);
    const std::uint64_t at = reader_.base + offset;
    return device_->Read(&at, out, length) == VEXL_SUCCESS;
}

VexlStatus ZipVolume::FindDirectory(ZipDirectoryPlace* place) noexcept {
    // The end record: the last signature in the final 64 KiB with a whole record behind it (its
    // comment may hold 65535 bytes).
    constexpr std::uint32_t kChunk = 1024;
    std::uint8_t chunk[kChunk + kEndRecord];
    const std::uint64_t size = reader_.size;
    if (size < kEndRecord) return VEXL_ERR_UNRECOGNIZED_FS;
    const std::uint64_t lowest = size - kEndRecord > kField ? size - kEndRecord - kField : 0;
    std::uint64_t end = ~std::uint64_t{0};
    // Candidates lie in [lo, hi]; each read takes the record behind the highest one too.
    for (std::uint64_t hi = size - kEndRecord + 1; hi > lowest && end == ~std::uint64_t{0};) {
        const std::uint64_t lo = hi - lowest > kChunk ? hi - kChunk : lowest;
        const auto n = static_cast<std::uint32_t>(hi - lo) + kEndRecord - 1;
        if (!ReadAt(lo, chunk, n)) return VEXL_ERR_UNRECOGNIZED_FS;
        for (std::uint32_t i = static_cast<std::uint32_t>(hi - lo); i-- > 0;) {
            if (Vexl::LoadLe32(chunk + i) == kEndSignature) {
                end = lo + i;
                break;
            }
        }
        hi = lo;
    }
    if (end == ~std::uint64_t{0}) return VEXL_ERR_UNRECOGNIZED_FS;
    std::uint8_t record[kEnd64];
    if (!ReadAt(end, record, kEndRecord)) return VEXL_ERR_UNRECOGNIZED_FS;
    // One disk only, every entry on it.
    if (Vexl::LoadLe16(record + 4) != 0 || Vexl::LoadLe16(record + 6) != 0 ||
        Vexl::LoadLe16(record + 8) != Vexl::LoadLe16(record + 10)) {
        return VEXL_ERR_UNRECOGNIZED_FS;
    }
    std::uint64_t entries = Vexl::LoadLe16(record + 10);
    std::uint64_t bytes = Vexl::LoadLe32(record + 12);
    std::uint64_t offset = Vexl::LoadLe32(record + 16);
    std::uint64_t directoryEnd = end;  // where the directory's bytes must end by (before any shift)

    // A Zip64 end record, found through its locator just before the end record.
    std::uint8_t locator[kLocator];
    if (end >= kLocator + kEnd64 && ReadAt(end - kLocator, locator, kLocator) &&
        Vexl::LoadLe32(locator) == kLocatorSignature && Vexl::LoadLe32(locator + 4) == 0 &&
        Vexl::LoadLe32(locator + 16) == 1) {
        const std::uint64_t said = Vexl::LoadLe64(locator + 8);
        bool found = ReadAt(said, record, kEnd64) && Vexl::LoadLe32(record) == kEnd64Signature;
        if (!found) {
            // Bytes in front of the archive: the locator's offset counts from the archive's start,
            // so the record lies just before the locator and every offset moves by the difference
            // (as unzip and zipfile read it). The archive view starts after those bytes.
            const std::uint64_t before = end - kLocator - kEnd64;
            if (before > said && ReadAt(before, record, kEnd64) && Vexl::LoadLe32(record) == kEnd64Signature &&
                Vexl::LoadLe64(record + 4) == kEnd64 - 12) {
                const std::uint64_t prefix = before - said;
                reader_.base += prefix;
                reader_.size -= prefix;
                reader_.windowStart = ~std::uint64_t{0};
                reader_.windowLength = 0;
                found = true;
            }
        }
        if (found) {
            if (Vexl::LoadLe32(record + 16) != 0 || Vexl::LoadLe32(record + 20) != 0 ||
                Vexl::LoadLe64(record + 24) != Vexl::LoadLe64(record + 32)) {
                return VEXL_ERR_UNRECOGNIZED_FS;
            }
            entries = Vexl::LoadLe64(record + 32);
            bytes = Vexl::LoadLe64(record + 40);
            offset = Vexl::LoadLe64(record + 48);
            directoryEnd = said;
        }
    }
    // The directory ends where the end records begin; bytes in front of the archive move it there.
    if (offset > directoryEnd || bytes > directoryEnd - offset) return VEXL_ERR_UNRECOGNIZED_FS;
    // Members announced without room for one record: no archive.
    if (entries != 0 && bytes < kRecord) return VEXL_ERR_UNRECOGNIZED_FS;
    place->entries = entries;
    place->size = bytes;
    place->offset = offset;
    place->shift = directoryEnd - (offset + bytes);
    return VEXL_SUCCESS;
}

VexlStatus ZipVolume::ParseRecord(const std::uint8_t* r, std::uint32_t length, std::uint64_t at,
                                  ZipEntry* e) noexcept {
    const std::uint32_t nameLength = Vexl::LoadLe16(r + 28);
    const std::uint32_t extraLength = Vexl::LoadLe16(r + 30);
    if (kRecord + nameLength + extraLength > length) return VEXL_FAIL(kModule, VEXL_ERR_BAD_ARCHIVE);
    e->flags = Vexl::LoadLe16(r + 8);
    e->method = Vexl::LoadLe16(r + 10);
    e->dosDate = Vexl::LoadLe32(r + 12);
    e->crc = Vexl::LoadLe32(r + 16);
    e->compressedSize = Vexl::LoadLe32(r + 20);
    e->uncompressedSize = Vexl::LoadLe32(r + 24);
    e->internal = Vexl::LoadLe16(r + 36);
    e->external = Vexl::LoadLe32(r + 38);
    e->record = at;
    const std::uint8_t* name = r + kRecord;
    const std::uint8_t* extra = name + nameLength;
    ApplyZip64Fields(e, extra, extraLength);
    // Decoded straight into the pool, with room for three bytes a stored byte (code page 437) or
    // for a Unicode path field, and the terminator.
    const std::uint32_t room = (3 * nameLength > extraLength ? 3 * nameLength : extraLength) + 1;
    if (namesUsed_ > 0xFFF00000u) return VEXL_FAIL(kModule, VEXL_ERR_BAD_ARCHIVE);
    while (names_.size() - namesUsed_ < room) {
        if (!names_.Resize(memory_, names_.size() * 2)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    }
    char* decoded = names_.data() + namesUsed_;
    std::uint32_t n = ZipDecodeName(e->flags, name, nameLength, extra, extraLength, decoded, room - 1);
    n = static_cast<std::uint32_t>(strnlen(decoded, n));  // a zero byte ends the name
    decoded[n] = 0;
    e->nameOffset = namesUsed_;
    e->nameLength = n;
    // The first eight bytes, in order, settle most comparisons of the sort.
    std::uint64_t key = 0;
    for (std::uint32_t k = 0; k < 8; ++k) key = key << 8 | (k < n ? static_cast<std::uint8_t>(decoded[k]) : 0u);
    e->sortKey = key;
    namesUsed_ += n + 1;
    return VEXL_SUCCESS;
}

VexlStatus ZipVolume::LoadEntries(const ZipDirectoryPlace& place) noexcept {
    count_ = 0;
    namesUsed_ = 0;
    if (place.entries == 0) return VEXL_SUCCESS;
    // A damaged end record may announce any count: the table holds what the directory can.
    const std::uint64_t most = std::min<std::uint64_t>(place.entries, place.size / kRecord);
    if (most > 0xFFFFFFFFu) return VEXL_FAIL(kModule, VEXL_ERR_BAD_ARCHIVE);
    const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(place.size, kPiece));
    Vexl::MemBuffer<std::uint8_t> buffer;
    // Names take what the records leave of the directory, unless decoding makes them longer.
    const std::uint64_t nameBytes = place.size - most * kRecord + 1;
    if (!entries_.Allocate(memory_, static_cast<std::size_t>(most)) || !buffer.Allocate(memory_, piece) ||
        !names_.Allocate(memory_, static_cast<std::size_t>(std::min<std::uint64_t>(nameBytes, kPiece)))) {
        return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    }
    const std::uint64_t start = place.offset + place.shift;  // in the archive view
    std::uint64_t passed = 0;  // directory bytes before buffer[0]
    std::uint32_t held = 0;    // bytes in the buffer
    std::uint32_t at = 0;      // the current record in the buffer
    // Makes need bytes from the current record on available, moving what is left to the front.
    auto have = [&](std::uint32_t need, VexlStatus* st) noexcept -> bool {
        if (held - at >= need) return true;
        std::memmove(buffer.data(), buffer.data() + at, held - at);
        passed += at;
        held -= at;
        at = 0;
        const std::uint64_t left = place.size - passed - held;
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(piece - held, left));
        if (n != 0) {
            const std::uint64_t from = reader_.base + start + passed + held;
            device_->SetBlockSize(1);
            const VexlStatus rs = device_->Read(&from, buffer.data() + held, n);
            if (rs != VEXL_SUCCESS) {
                *st = VEXL_FAIL(kModule, rs);
                return false;
            }
            held += n;
        }
        if (held >= need) return true;
        *st = VEXL_FAIL(kModule, VEXL_ERR_BAD_ARCHIVE);  // the record runs past the directory
        return false;
    };
    for (std::uint64_t i = 0; i < place.entries; ++i) {
        VexlStatus st = VEXL_SUCCESS;
        if (!have(kRecord, &st)) return st;
        const std::uint8_t* r = buffer.data() + at;
        if (Vexl::LoadLe32(r) != kRecordSignature) return VEXL_FAIL(kModule, VEXL_ERR_BAD_ARCHIVE);
        const std::uint32_t length = kRecord + Vexl::LoadLe16(r + 28) + Vexl::LoadLe16(r + 30) + Vexl::LoadLe16(r + 32);
        if (!have(length, &st)) return st;
        if (count_ == entries_.size()) return VEXL_FAIL(kModule, VEXL_ERR_BAD_ARCHIVE);
        ZipEntry& e = entries_[count_];
        e.index = count_;
        st = ParseRecord(buffer.data() + at, length, place.offset + passed + at, &e);
        if (st != VEXL_SUCCESS) return st;
        ++count_;
        at += length;
    }
    return VEXL_SUCCESS;
}
