// Values as files: inline data, data in one cell, and big data in "db" segments.
#include "reg.h"

using namespace Vexl::reg;

namespace {
constexpr char kModule[] = "reg\\filereg";
}  // namespace

// Checks the "vk" cell and its data before the node is opened, and keeps length_, inline_ and
// big_, which later choose the path in DataIo and Resize. A cell that fails a check is refused
// before RegOpenNode is called.
VexlStatus RegValueFile::OpenValue(RegKeyDir* parent, std::uint32_t offset) noexcept {
    std::uint32_t size = 0;
    const std::uint8_t* c = Vol()->SignedCellAt(offset, "vk", kVkName, &size);
    RegName name;
    if (c == nullptr || !RegValueName(c, size, &name)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const std::uint32_t raw = LoadLe32(c + kVkDataLength);
    length_ = raw & ~kInlineBit;
    inline_ = (raw & kInlineBit) != 0;
    // Inline bytes lie in the four-byte data field of the "vk" cell itself, so a longer inline
    // length would run into the fields behind it.
    if (inline_ && length_ > 4) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    big_ = false;
    // An empty value has no data cell, so its data offset is not followed.
    if (!inline_ && length_ != 0) {
        std::uint32_t dsize = 0;
        const std::uint8_t* d = Vol()->CellAt(LoadLe32(c + kVkData), &dsize);
        if (d == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        // A length of exactly kSegmentBytes still lies in one cell, and so does a longer one in
        // hives below minor version 5. For one cell, dsize counts the 4-byte size field too: a
        // 12-byte cell holds 8 bytes, so a length of 9 is refused. CellAt yields no size below 4,
        // so dsize - 4 cannot wrap.
        if (Vol()->MinorVersion() >= 5 && length_ > kSegmentBytes) {
            // The "db" cell needs 12 bytes: 4 of size, 2 of signature, 2 of segment count and 4
            // for the offset of the segment list. Whether the list has room for that count, and
            // whether the segments exist, is left to BigDataIo.
            if (dsize < 12 || d[4] != 'd' || d[5] != 'b' || LoadLe16(d + 6) == 0 ||
                Vol()->CellAt(LoadLe32(d + 8), nullptr) == nullptr) {
                return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
            }
            big_ = true;
        } else if (dsize - 4 < length_) {
            // The cell cannot hold what the length claims.
            return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        }
    }
    // The offset is kept rather than a pointer, because the bin that holds the cell may leave
    // memory once an operation ends. Later calls look the cell up again.
    offset_ = offset;
    // A value stored without a name is shown as "(default)", 9 characters of one byte each;
    // NameEquals accepts the same spelling.
    if (name.byteLength == 0) name = RegName{reinterpret_cast<const std::uint8_t*>("(default)"), 9, true};
    const VexlStatus st = RegOpenNode(this, parent, name, VEXL_NODE_FILE);
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

// Answers 0 as well when the cell no longer checks out. It opens no Operation of its own:
// IoControl holds one around the call.
std::uint32_t RegValueFile::Type() const noexcept {
    const std::uint8_t* c = Vol()->SignedCellAt(offset_, "vk", kVkName, nullptr);
    return c != nullptr ? LoadLe32(c + kVkType) : 0;
}

// A name that differs is an ordinary answer, so VEXL_ERR_NOT_FOUND is returned plainly, not
// through VEXL_FAIL.
VexlStatus RegValueFile::NameEquals(NameType type, const void* name, std::uint32_t length) noexcept {
    // Cell pointers hold while an Operation is open: when the outermost one ends, Trim may drop
    // unchanged bins. Nested ones just raise the depth.
    RegVolume::Operation op(Vol());
    RegArgName arg;
    // Take may turn an 8-bit name with non-ASCII characters into UTF-16 held inside arg, changing
    // type, name and length together, so arg must live as long as name is used.
    arg.Take(strings_, &type, &name, &length);
    std::uint32_t n = 0;
    VexlStatus st = RegCheckName(type, name, length, &n);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
    std::uint32_t size = 0;
    const std::uint8_t* c = Vol()->SignedCellAt(offset_, "vk", kVkName, &size);
    RegName stored;
    if (c == nullptr || !RegValueName(c, size, &stored)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const bool wide = type == VEXL_NAME_UTF16;
    // This match is exact in case: "(Default)" falls through to the comparison, where 9 characters
    // against 0 do not match.
    if (stored.byteLength == 0 && RegIsDefaultName(name, wide, n)) return VEXL_SUCCESS;
    return RegCompareNames(name, wide, n, stored.bytes, !stored.compressed, stored.byteLength) == 0
               ? VEXL_SUCCESS
               : VEXL_ERR_NOT_FOUND;
}

VexlStatus RegValueFile::GetInfo(FsEntryInfo* info) noexcept {
    RegVolume::Operation op(Vol());
    if (info == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    // The time handed on for a value is the last write time of its key, or 0 without a parent.
    auto key = static_cast<RegKeyDir*>(parent_);
    return RegValueInfo(Vol(), offset_, key != nullptr ? key->LastWriteTime() : 0, info);
}

VexlStatus RegValueFile::GetSize(std::uint64_t* size, std::uint64_t* validSize) noexcept {
    RegVolume::Operation op(Vol());
    if (size == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    *size = length_;
    if (validSize != nullptr) *validSize = length_;
    return VEXL_SUCCESS;
}

// Walks the segments that cover the range. One pointer serves both directions: with write set, out
// is the source. The caller keeps the range within length_.
VexlStatus RegValueFile::BigDataIo(std::uint32_t position, std::uint8_t* out, std::uint32_t count, bool write) noexcept {
    const std::uint8_t* c = Vol()->SignedCellAt(offset_, "vk", kVkName, nullptr);
    if (c == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    std::uint32_t dsize = 0;
    const std::uint8_t* db = Vol()->SignedCellAt(LoadLe32(c + kVkData), "db", 12, &dsize);
    if (db == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const std::uint32_t segments = LoadLe16(db + 6);
    std::uint32_t lsize = 0;
    const std::uint8_t* list = Vol()->CellAt(LoadLe32(db + 8), &lsize);
    if (list == nullptr || 4 + std::uint64_t{segments} * 4 > lsize) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    // Position kSegmentBytes + 10, for example, gives index 1 and within 10.
    std::uint32_t index = position / kSegmentBytes;
    std::uint32_t within = position % kSegmentBytes;
    while (count != 0) {
        if (index >= segments) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        std::uint32_t ssize = 0;
        const std::uint8_t* seg = Vol()->CellAt(LoadLe32(list + 4 + 4 * index), &ssize);
        if (seg == nullptr || ssize < 4) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        // A segment cell may be larger than its share, as allocation rounds up, so room is capped
        // at kSegmentBytes; otherwise the position arithmetic above would no longer fit the
        // layout.
        std::uint32_t room = ssize - 4 < kSegmentBytes ? ssize - 4 : kSegmentBytes;
        if (within >= room) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        room -= within;
        const std::uint32_t n = count < room ? count : room;
        if (write) {
            // ChangeCell marks the bin dirty, without which WriteChanged would pass it over.
            memory_->Copy(Vol()->ChangeCell(LoadLe32(list + 4 + 4 * index)) + 4 + within, out, n);
        } else {
            memory_->Copy(out, seg + 4 + within, n);
        }
        out += n;
        count -= n;
        // Just the first segment can start part-way in; those after it start at their first byte.
        within = 0;
        ++index;
    }
    return VEXL_SUCCESS;
}

// Moves bytes to or from whichever form holds the data. It does not check pos and count against
// length_: Read clamps them, Write grows the value first, and Resize asks for no more than the old
// length.
VexlStatus RegValueFile::DataIo(std::uint32_t pos, std::uint8_t* bytes, std::uint32_t count, bool write) noexcept {
    if (count == 0) return VEXL_SUCCESS;
    std::uint32_t vsize = 0;
    const std::uint8_t* c = Vol()->SignedCellAt(offset_, "vk", kVkName, &vsize);
    if (c == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    if (inline_) {
        if (write) {
            memory_->Copy(Vol()->ChangeCell(offset_) + kVkData + pos, bytes, count);
        } else {
            memory_->Copy(bytes, c + kVkData + pos, count);
        }
        return VEXL_SUCCESS;
    }
    if (big_) return BigDataIo(pos, bytes, count, write);
    const std::uint32_t data = LoadLe32(c + kVkData);
    std::uint32_t dsize = 0;
    const std::uint8_t* d = Vol()->CellAt(data, &dsize);
    // The cell is looked up afresh, so its capacity is checked again rather than taken from
    // OpenValue.
    if (d == nullptr || dsize - 4 < length_) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    if (write) {
        memory_->Copy(Vol()->ChangeCell(data) + 4 + pos, bytes, count);
    } else {
        memory_->Copy(bytes, d + 4 + pos, count);
    }
    return VEXL_SUCCESS;
}

VexlStatus RegValueFile::Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                              std::uint32_t count) noexcept {
    RegVolume::Operation op(Vol());
    if (position == nullptr || done == nullptr || (buffer == nullptr && count != 0)) {
        return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    }
    *done = 0;
    // A position equal to the length is valid and reads 0 bytes. Passing this test also means that
    // the cast below loses nothing and length_ - pos cannot wrap.
    if (*position > length_) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t pos = static_cast<std::uint32_t>(*position);
    // Compared by subtraction, as pos + count could overflow. With length 10, position 8 and count
    // 5, count becomes 2.
    if (count > length_ - pos) count = length_ - pos;
    VexlStatus st = DataIo(pos, static_cast<std::uint8_t*>(buffer), count, false);
    if (st != VEXL_SUCCESS) return st;
    *done = count;
    return VEXL_SUCCESS;
}

// Frees the data cells but leaves the "vk" cell as it is, still naming them, so the caller must
// then store a new data offset, as Resize does.
VexlStatus RegFreeValueData(RegVolume* volume, std::uint32_t value) noexcept {
    const std::uint8_t* c = volume->SignedCellAt(value, "vk", kVkName, nullptr);
    if (c == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const std::uint32_t raw = LoadLe32(c + kVkDataLength);
    const std::uint32_t m = raw & ~kInlineBit;
    const std::uint32_t data = LoadLe32(c + kVkData);
    // Inline and empty values own no data cell.
    if ((raw & kInlineBit) != 0 || m == 0) return VEXL_SUCCESS;
    std::uint32_t dsize = 0;
    const std::uint8_t* d = volume->CellAt(data, &dsize);
    if (d == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    if (volume->MinorVersion() >= 5 && m > kSegmentBytes && dsize >= 12 && d[4] == 'd' && d[5] == 'b') {
        const std::uint32_t segments = LoadLe16(d + 6);
        const std::uint32_t list = LoadLe32(d + 8);
        std::uint32_t lsize = 0;
        const std::uint8_t* l = volume->CellAt(list, &lsize);
        if (l == nullptr || 4 + std::uint64_t{segments} * 4 > lsize) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        for (std::uint32_t i = 0; i < segments; ++i) {
            VexlStatus st = volume->FreeCell(LoadLe32(volume->CellAt(list, nullptr) + 4 + 4 * i));
            if (st != VEXL_SUCCESS) return st;
        }
        // The list is the place the segment offsets are read from, so it must outlast the loop.
        VexlStatus st = volume->FreeCell(list);
        if (st != VEXL_SUCCESS) return st;
    }
    return volume->FreeCell(data);
}

// Changes the cell in memory and marks its bin dirty; the device sees it at the next WriteChanged.
VexlStatus RegValueFile::SetType(std::uint32_t type) noexcept {
    RegVolume::Operation op(Vol());
    if (Vol()->ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    std::uint8_t* c = Vol()->ChangeCell(offset_);
    if (c == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    StoreLe32(c + kVkType, type);
    return VEXL_SUCCESS;
}

// Nothing of the given info is stored: success says no more than that the volume can be written.
VexlStatus RegValueFile::SetInfo(const FsEntryInfo*, std::uint32_t) noexcept {
    RegVolume::Operation op(Vol());
    return Vol()->ReadOnly() ? VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY) : VEXL_SUCCESS;
}

VexlStatus RegValueFile::Flush(std::uint32_t release) noexcept {
    RegVolume::Operation op(Vol());
    VexlStatus st = Vol()->WriteChanged();
    // The node goes even when the write failed, so a caller that passes a nonzero low byte must
    // not use it afterwards. The status is a local and op holds its own volume pointer, so neither
    // needs this object.
    if ((release & 0xFF) != 0) delete this;
    return st;
}

// Gives the value n data bytes in the form that n calls for (inline up to 4, one cell, or "db"
// segments in hives of minor version 5 and above), keeping the first min(m, n) bytes and zeroing
// the rest.
VexlStatus RegValueFile::Resize(std::uint32_t n) noexcept {
    RegVolume* v = Vol();
    const bool bigNow = big_;
    const bool bigNext = v->MinorVersion() >= 5 && n > kSegmentBytes;
    const std::uint32_t keep = length_ < n ? length_ : n;
    // Read anew at each call, since a pointer into the cell would not survive an allocation that
    // resizes the hive buffer.
    auto data = [&]() { return LoadLe32(v->SignedCellAt(offset_, "vk", kVkName, nullptr) + kVkData); };
    // Room in place: the same one-cell form with capacity, or the same number of segments.
    if (!inline_ && !bigNow && !bigNext && n > 4 && length_ > 4) {
        std::uint32_t dsize = 0;
        // A 16-byte cell made for 10 bytes has room for 12: growth to 12 stays here, while 13
        // needs a new cell. A shrink stays here too, and the cell keeps its size.
        if (v->CellAt(data(), &dsize) != nullptr && dsize - 4 >= n) {
            std::uint8_t* d = v->ChangeCell(data());
            // Bytes past the old length may be left from an earlier, longer value, so they are
            // cleared before they become readable.
            if (n > length_) memory_->Fill(d + 4 + length_, 0, n - length_);
            length_ = n;
            StoreLe32(v->ChangeCell(offset_) + kVkDataLength, n);
            static_cast<RegKeyDir*>(parent_)->RaiseMaxValueData(n);
            return VEXL_SUCCESS;
        }
    }
    // Otherwise the kept bytes go through a buffer into new storage.
    Vexl::MemBuffer<std::uint8_t> kept;
    if (!kept.Allocate(memory_, n != 0 ? n : 1)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    // Must run while length_, inline_ and big_ still describe the old storage.
    VexlStatus st = DataIo(0, kept.data(), keep, false);
    if (st != VEXL_SUCCESS) return st;
    // New storage is built in full before the old is freed, so an allocation that fails leaves the
    // value with its old data. For n up to 4 this stays 0 and is not used.
    std::uint32_t fresh = 0;
    if (n > 4 && !bigNext) {
        st = v->AllocCell(n, &fresh);
        if (st != VEXL_SUCCESS) return st;
        memory_->Copy(v->ChangeCell(fresh) + 4, kept.data(), n);
    } else if (bigNext) {
        // Rounded up: n = 2 * kSegmentBytes + 1 gives 3 segments, the last with 1 byte of data.
        const std::uint32_t k = (n + kSegmentBytes - 1) / kSegmentBytes;
        // The count must fit the 16-bit field of the "db" cell.
        if (k > 0xFFFF) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        std::uint32_t list = 0;
        st = v->AllocCell(4 * k, &list);
        if (st != VEXL_SUCCESS) return st;
        st = v->AllocCell(8, &fresh);
        if (st != VEXL_SUCCESS) {
            v->FreeCell(list);
            return st;
        }
        // Counts the segments whose offsets are already in the list, so that the cleanup after a
        // failure frees exactly those.
        std::uint32_t made = 0;
        for (; made < k; ++made) {
            std::uint32_t seg = 0;
            st = v->AllocCell(kSegmentBytes + 4, &seg);
            if (st != VEXL_SUCCESS) break;
            const std::uint32_t from = made * kSegmentBytes;
            const std::uint32_t part = n - from < kSegmentBytes ? n - from : kSegmentBytes;
            memory_->Copy(v->ChangeCell(seg) + 4, kept.data() + from, part);
            StoreLe32(v->ChangeCell(list) + 4 + 4 * made, seg);
        }
        if (st != VEXL_SUCCESS) {
            for (std::uint32_t i = 0; i < made; ++i) v->FreeCell(LoadLe32(v->CellAt(list, nullptr) + 4 + 4 * i));
            v->FreeCell(fresh);
            v->FreeCell(list);
            return st;
        }
        std::uint8_t* db = v->ChangeCell(fresh);
        db[4] = 'd';
        db[5] = 'b';
        Vexl::StoreLe16(db + 6, static_cast<std::uint16_t>(k));
        StoreLe32(db + 8, list);
    }
    // Reads the old length and data offset from the "vk" cell, so it must come before the stores
    // below replace them.
    st = RegFreeValueData(v, offset_);
    if (st != VEXL_SUCCESS) return st;  // damaged old data: the value stays as it was
    std::uint8_t* c = v->ChangeCell(offset_);
    if (n <= 4) {
        // Clearing the whole field first leaves the unused bytes 0: with n = 2, the last two.
        StoreLe32(c + kVkData, 0);
        memory_->Copy(c + kVkData, kept.data(), n);
        // An empty value is stored as inline as well, with length 0 and the flag set.
        StoreLe32(c + kVkDataLength, n | kInlineBit);
    } else {
        StoreLe32(c + kVkData, fresh);
        StoreLe32(c + kVkDataLength, n);
    }
    length_ = n;
    inline_ = n <= 4;
    big_ = bigNext;
    static_cast<RegKeyDir*>(parent_)->RaiseMaxValueData(n);
    return VEXL_SUCCESS;
}

VexlStatus RegValueFile::SetSize(const std::uint64_t* newSize, std::uint32_t) noexcept {
    RegVolume::Operation op(Vol());
    if (Vol()->ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    // Sizes end at 0x7FFFFFFF, as the stored length shares its 32 bits with the inline flag.
    if (newSize == nullptr || *newSize >= 0x80000000ull) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    if (*newSize == length_) return VEXL_SUCCESS;
    return Resize(static_cast<std::uint32_t>(*newSize));
}

// Writes into the bins in memory, growing the value first if the range ends past it; Flush carries
// the change to the device.
VexlStatus RegValueFile::Write(const std::uint64_t* position, std::uint32_t* done, const void* buffer,
                               std::uint32_t count) noexcept {
    RegVolume::Operation op(Vol());
    if (Vol()->ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    if (position == nullptr || done == nullptr || (buffer == nullptr && count != 0)) {
        return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    }
    *done = 0;
    if (count == 0) return VEXL_SUCCESS;
    // The first test keeps the sum in the second from wrapping when the position is close to the
    // 64-bit limit. The end, too, must stay at or below 0x7FFFFFFF.
    if (*position >= 0x80000000ull || *position + count >= 0x80000000ull) {
        return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    }
    const std::uint32_t pos = static_cast<std::uint32_t>(*position);
    if (length_ < pos + count) {
        VexlStatus st = Resize(pos + count);
        if (st != VEXL_SUCCESS) return st;
    }
    // The const_cast is needed because DataIo shares one pointer for both directions; with write
    // set it just reads from it.
    VexlStatus st = DataIo(pos, const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(buffer)), count, true);
    if (st != VEXL_SUCCESS) return st;
    *done = count;
    return VEXL_SUCCESS;
}
