// Values as files: inline data, data in one cell, and big data in "db" segments.
#include "reg.h"

using namespace Vexl::reg;

#define REG_FAIL(st) (TraceError((st), "reg\\filereg", __LINE__), (st))

VexlStatus RegValueFile::OpenValue(RegKeyDir* parent, std::uint32_t offset) noexcept {
    std::uint32_t size = 0;
    const std::uint8_t* c = Vol()->SignedCellAt(offset, "vk", kVkName, &size);
    RegName name;
    if (c == nullptr || !RegValueName(c, size, &name)) return REG_FAIL(VEXL_ERR_CORRUPT);
    const std::uint32_t raw = LoadLe32(c + kVkDataLength);
    length_ = raw & ~kInlineBit;
    inline_ = (raw & kInlineBit) != 0;
    if (inline_ && length_ > 4) return REG_FAIL(VEXL_ERR_CORRUPT);
    big_ = false;
    if (!inline_ && length_ != 0) {
        std::uint32_t dsize = 0;
        const std::uint8_t* d = Vol()->CellAt(LoadLe32(c + kVkData), &dsize);
        if (d == nullptr) return REG_FAIL(VEXL_ERR_CORRUPT);
        if (Vol()->MinorVersion() >= 5 && length_ > kSegmentBytes) {
            if (dsize < 12 || d[4] != 'd' || d[5] != 'b' || LoadLe16(d + 6) == 0 ||
                Vol()->CellAt(LoadLe32(d + 8), nullptr) == nullptr) {
                return REG_FAIL(VEXL_ERR_CORRUPT);
            }
            big_ = true;
        } else if (dsize - 4 < length_) {
            // The cell cannot hold what the length claims.
            return REG_FAIL(VEXL_ERR_CORRUPT);
        }
    }
    offset_ = offset;
    VexlStatus st;
    if (name.byteLength == 0) {
        st = Open(parent, VEXL_NAME_8BIT, "(default)", VEXL_NODE_FILE, 9, 0, nullptr, 0);
    } else if (name.compressed) {
        st = Open(parent, VEXL_NAME_8BIT, name.bytes, VEXL_NODE_FILE, name.byteLength, 0, nullptr, 0);
    } else {
        char16_t wide[VEXL_MAX_LONG_NAME + 1];
        const std::uint32_t n = name.Chars();
        if (n > VEXL_MAX_LONG_NAME) return REG_FAIL(VEXL_ERR_NAME_TOO_LONG);
        for (std::uint32_t i = 0; i < n; ++i) wide[i] = static_cast<char16_t>(LoadLe16(name.bytes + 2 * i));
        st = Open(parent, VEXL_NAME_UTF16, wide, VEXL_NODE_FILE, n, 0, nullptr, 0);
    }
    return st == VEXL_SUCCESS ? st : REG_FAIL(st);
}

std::uint32_t RegValueFile::Type() const noexcept {
    const std::uint8_t* c = Vol()->SignedCellAt(offset_, "vk", kVkName, nullptr);
    return c != nullptr ? LoadLe32(c + kVkType) : 0;
}

VexlStatus RegValueFile::NameEquals(NameType type, const void* name, std::uint32_t length) noexcept {
    if (name == nullptr) return REG_FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (type != VEXL_NAME_8BIT && type != VEXL_NAME_UTF16) return REG_FAIL(VEXL_ERR_BAD_NAME_TYPE);
    std::uint32_t size = 0;
    const std::uint8_t* c = Vol()->SignedCellAt(offset_, "vk", kVkName, &size);
    RegName stored;
    if (c == nullptr || !RegValueName(c, size, &stored)) return REG_FAIL(VEXL_ERR_CORRUPT);
    std::uint32_t n = 0;
    if (type == VEXL_NAME_UTF16) {
        while (n < length && static_cast<const char16_t*>(name)[n] != 0) ++n;
    } else {
        while (n < length && static_cast<const char*>(name)[n] != 0) ++n;
    }
    const bool wide = type == VEXL_NAME_UTF16;
    if (stored.byteLength == 0 && RegIsDefaultName(name, wide, n)) return VEXL_SUCCESS;
    return RegCompareNames(name, wide, n, stored.bytes, !stored.compressed, stored.byteLength) == 0
               ? VEXL_SUCCESS
               : VEXL_ERR_NOT_FOUND;
}

VexlStatus RegValueFile::GetInfo(FsEntryInfo* info) noexcept {
    if (info == nullptr) return REG_FAIL(VEXL_ERR_INVALID_PARAMETER);
    auto key = static_cast<RegKeyDir*>(parent_);
    return RegValueInfo(Vol(), offset_, key != nullptr ? key->LastWriteTime() : 0, info);
}

VexlStatus RegValueFile::GetSize(std::uint64_t* size, std::uint64_t* validSize) noexcept {
    if (size == nullptr) return REG_FAIL(VEXL_ERR_INVALID_PARAMETER);
    *size = length_;
    if (validSize != nullptr) *validSize = length_;
    return VEXL_SUCCESS;
}

VexlStatus RegValueFile::BigDataRead(std::uint32_t position, std::uint8_t* out, std::uint32_t count) noexcept {
    const std::uint8_t* c = Vol()->SignedCellAt(offset_, "vk", kVkName, nullptr);
    if (c == nullptr) return REG_FAIL(VEXL_ERR_CORRUPT);
    std::uint32_t dsize = 0;
    const std::uint8_t* db = Vol()->SignedCellAt(LoadLe32(c + kVkData), "db", 12, &dsize);
    if (db == nullptr) return REG_FAIL(VEXL_ERR_CORRUPT);
    const std::uint32_t segments = LoadLe16(db + 6);
    std::uint32_t lsize = 0;
    const std::uint8_t* list = Vol()->CellAt(LoadLe32(db + 8), &lsize);
    if (list == nullptr || 4 + std::uint64_t{segments} * 4 > lsize) return REG_FAIL(VEXL_ERR_CORRUPT);
    std::uint32_t index = position / kSegmentBytes;
    std::uint32_t within = position % kSegmentBytes;
    while (count != 0) {
        if (index >= segments) return REG_FAIL(VEXL_ERR_CORRUPT);
        std::uint32_t ssize = 0;
        const std::uint8_t* seg = Vol()->CellAt(LoadLe32(list + 4 + 4 * index), &ssize);
        if (seg == nullptr || ssize < 4) return REG_FAIL(VEXL_ERR_CORRUPT);
        std::uint32_t room = ssize - 4 < kSegmentBytes ? ssize - 4 : kSegmentBytes;
        if (within >= room) return REG_FAIL(VEXL_ERR_CORRUPT);
        room -= within;
        const std::uint32_t n = count < room ? count : room;
        memory_->Copy(out, seg + 4 + within, n);
        out += n;
        count -= n;
        within = 0;
        ++index;
    }
    return VEXL_SUCCESS;
}

VexlStatus RegValueFile::Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                              std::uint32_t count) noexcept {
    if (position == nullptr || done == nullptr || (buffer == nullptr && count != 0)) {
        return REG_FAIL(VEXL_ERR_INVALID_PARAMETER);
    }
    *done = 0;
    if (*position > length_) return REG_FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (length_ == 0) return VEXL_SUCCESS;
    const std::uint32_t pos = static_cast<std::uint32_t>(*position);
    if (count > length_ - pos) count = length_ - pos;
    if (count == 0) return VEXL_SUCCESS;
    const std::uint8_t* c = Vol()->SignedCellAt(offset_, "vk", kVkName, nullptr);
    if (c == nullptr) return REG_FAIL(VEXL_ERR_CORRUPT);
    auto out = static_cast<std::uint8_t*>(buffer);
    if (inline_) {
        memory_->Copy(out, c + kVkData + pos, count);
    } else if (big_) {
        VexlStatus st = BigDataRead(pos, out, count);
        if (st != VEXL_SUCCESS) return st;
    } else {
        std::uint32_t dsize = 0;
        const std::uint8_t* d = Vol()->CellAt(LoadLe32(c + kVkData), &dsize);
        if (d == nullptr || dsize - 4 < length_) return REG_FAIL(VEXL_ERR_CORRUPT);
        memory_->Copy(out, d + 4 + pos, count);
    }
    *done = count;
    return VEXL_SUCCESS;
}
