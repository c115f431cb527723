// Maintenance views of one file: attribute listing, raw record dump and highest used cluster.
#include <algorithm>

#include "internal.h"

namespace Vexl {

#define FAIL(s) NTFS_FAIL(kModFrecord, s)

namespace {

constexpr std::uint32_t kBadClusRecord = 8;

bool IsFirstExtent(const std::uint8_t* a) noexcept {
    return !AttrNonResident(a) || LoadLe64(a + attr::kLowestVcn) == 0;
}

bool IsBadStream(std::uint32_t record, const std::uint8_t* a) noexcept {
    static constexpr char16_t kBad[] = {u'$', u'B', u'a', u'd'};
    if (record != kBadClusRecord || AttrType(a) != kAttrData || AttrNameLength(a) != 4) return false;
    const std::uint8_t* n = AttrName(a);
    for (std::uint32_t i = 0; i < 4; ++i)
        if (LoadLe16(n + 2 * i) != kBad[i]) return false;
    return true;
}

// One listing record: the header fields of attribute a, its name after them.
void PutListRecord(std::uint8_t* out, const std::uint8_t* a, std::uint32_t size) noexcept {
    const std::uint32_t type = AttrType(a);
    const std::uint32_t nameBytes = 2 * AttrNameLength(a);
    const std::uint16_t flags = AttrFlags(a);
    const bool plain = type == kAttrStandardInfo || type == kAttrList || type == kAttrFileName ||
                       type == kAttrIndexAlloc || type == kAttrIndexRoot || type == kAttrBitmap;
    std::uint16_t kind = plain ? 0 : 1;
    if ((flags & 0x4000) != 0) kind = static_cast<std::uint16_t>(kind + 2);
    StoreLe32(out, size);
    StoreLe32(out + 4, nameBytes);
    StoreLe32(out + 8, type);
    StoreLe16(out + 12, flags);
    StoreLe16(out + 14, kind);
    StoreLe16(out + 16, AttrInstance(a));
    if (AttrNonResident(a)) {
        StoreLe64(out + 24, LoadLe64(a + attr::kDataSize));
        StoreLe64(out + 32, LoadLe64(a + attr::kAllocatedSize));
    } else {
        StoreLe64(out + 24, ValueLength(a));
        StoreLe64(out + 32, 0);
    }
    std::memcpy(out + 40, AttrName(a), nameBytes);
}

}  // namespace

VexlStatus NtfsFileRecord::ListAttributes(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* size) noexcept {
    *size = 0;
    if (EnsureLoaded() != VEXL_SUCCESS) return VEXL_SUCCESS;
    std::uint32_t last = ~0u;  // offset of the last record written
    const auto put = [&](const std::uint8_t* a) {
        const std::uint32_t r = 40 + 2 * AttrNameLength(a);
        if (buffer != nullptr && *size + r <= capacity) {
            PutListRecord(buffer + *size, a, r);
            last = *size;
        }
        *size += r;
    };
    const std::uint8_t* list = NtfsMftRecord::FindAttribute(nullptr, kAttrList, nullptr, 0, nullptr);
    std::uint8_t* cursor = nullptr;
    NtfsMftRecord* holder = nullptr;
    for (std::uint8_t* a = NextAttribute(nullptr, &cursor, &holder); a != nullptr; a = NextAttribute(a, &cursor, &holder)) {
        if (AttrType(a) == kAttrList || !IsFirstExtent(a)) continue;
        put(a);
        if (AttrType(a) == kAttrStandardInfo && list != nullptr) put(list);
    }
    if (last != ~0u) StoreLe32(buffer + last, 0);
    return VEXL_SUCCESS;
}

VexlStatus NtfsFileRecord::GetRawRecords(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* size) noexcept {
    *size = 0;
    VexlStatus s = EnsureLoaded();
    if (s == VEXL_SUCCESS) s = LoadAllExtensions();
    if (s != VEXL_SUCCESS) return s;
    const std::uint32_t recordSize = volume_->RecordSize();
    if (capacity < 12 || capacity - 12 < recordSize) return VEXL_ERR_MORE_DATA;
    // the extensions in ascending record number
    NtfsMftRecord* stack[16];
    NtfsMftRecord** order = extCount_ <= 16 ? stack : static_cast<NtfsMftRecord**>(memory_->Alloc(extCount_ * sizeof(NtfsMftRecord*)));
    if (order == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    std::copy(ext_, ext_ + extCount_, order);
    std::sort(order, order + extCount_, [](NtfsMftRecord* x, NtfsMftRecord* y) { return x->Number() < y->Number(); });
    StoreLe32(buffer, number_);
    StoreLe32(buffer + 4, 1 + extCount_);
    StoreLe32(buffer + 8, recordSize);
    std::memcpy(buffer + 12, buffer_, recordSize);
    std::uint32_t at = 12 + recordSize;
    s = VEXL_SUCCESS;
    for (std::uint32_t i = 0; i < extCount_; ++i) {
        if (capacity - at < recordSize) {
            s = VEXL_ERR_MORE_DATA;
            break;
        }
        std::memcpy(buffer + at, order[i]->Buffer(), recordSize);
        at += recordSize;
    }
    if (order != stack) memory_->Free(order);
    *size = at;
    return s;
}

namespace {
VexlStatus RaiseHighest(Vcn, Lcn lcn, std::uint32_t length, void* context) noexcept {
    if (lcn == kSparseLcn) return VEXL_SUCCESS;
    auto* highest = static_cast<std::uint64_t*>(context);
    *highest = std::max<std::uint64_t>(*highest, static_cast<std::uint64_t>(lcn.value()) + length);
    return VEXL_SUCCESS;
}
}  // namespace

VexlStatus NtfsFileRecord::HighestUsedCluster(std::uint64_t* highest) noexcept {
    VexlStatus s = EnsureLoaded();
    if (s == VEXL_SUCCESS) s = LoadAllExtensions();
    if (s != VEXL_SUCCESS) return s;
    std::uint8_t* cursor = nullptr;
    NtfsMftRecord* holder = nullptr;
    for (std::uint8_t* a = NextAttribute(nullptr, &cursor, &holder); a != nullptr; a = NextAttribute(a, &cursor, &holder)) {
        if (!AttrNonResident(a) || !IsFirstExtent(a) || AttrType(a) == kAttrList || IsBadStream(number_, a)) continue;
        NtfsAttribute t(volume_, this);
        s = t.LoadFromRecord(a, this, kRunHint);
        if (s == VEXL_SUCCESS) s = t.ForEachRun(RaiseHighest, highest);
        if (s != VEXL_SUCCESS) return s;
    }
    const std::uint8_t* list = NtfsMftRecord::FindAttribute(nullptr, kAttrList, nullptr, 0, nullptr);
    if (list != nullptr && AttrNonResident(list)) {
        if ((AttrFlags(list) & 0x8001) != 0) return FAIL(VEXL_ERR_CORRUPT);
        NtfsAttribute t(volume_, this);
        s = t.LoadFromRecord(list, this, kRunHint);
        if (s == VEXL_SUCCESS) s = t.ForEachRun(RaiseHighest, highest);
        if (s != VEXL_SUCCESS) return s;
    }
    return VEXL_SUCCESS;
}

}  // namespace Vexl
