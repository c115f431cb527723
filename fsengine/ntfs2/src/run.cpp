// Mapping pairs: the run encoding of non-resident attribute extents.
#include "Ntfs.h"

namespace Vexl {
namespace {

// Converts between run lists and their packed form: a header byte whose low nibble counts length
// bytes and high nibble offset bytes, then both values little-endian. Pack reads a RunList and
// stores each offset as a signed difference, with widths from SignedSize. Unpack sums the
// differences again and refuses an extent whose runs do not end exactly at highest. Errors go
// through Fail, which traces the line and hands the status back.
inline VexlStatus Fail(VexlStatus s, std::uint32_t line) {
    TraceError(s, kModRun, line);
    return s;
}

}  // namespace

// Drops redundant top bytes, then adds one back if the sign bit would read wrong: 127 takes 1
// byte, 128 takes 2, -128 takes 1, -129 takes 2, and zero takes 1.
std::uint32_t MappingPairs::SignedSize(const std::int64_t* value) noexcept {
    const std::uint64_t v = static_cast<std::uint64_t>(*value);
    int top = 7;
    if (*value >= 0) {
        while (top > 0 && ((v >> (8 * top)) & 0xFF) == 0) --top;
        return static_cast<std::uint32_t>(top + 1 + (((v >> (8 * top)) & 0x80) ? 1 : 0));
    }
    while (top > 0 && ((v >> (8 * top)) & 0xFF) == 0xFF) --top;
    return static_cast<std::uint32_t>(top + 1 + (((v >> (8 * top)) & 0x80) ? 0 : 1));
}

// Stops at last or when size is used up; vcnCount tells how far it got, so a caller can continue
// at first + vcnCount. A null area runs the same steps and just counts bytes, still within size.
VexlStatus MappingPairs::Pack(const RunList* list, Vcn first, Vcn last, std::uint8_t* area, std::uint32_t size,
                              std::uint32_t* vcnCount, std::uint32_t* bytesUsed) noexcept {
    std::uint32_t used = 0;
    std::uint64_t prevLcn = 0;
    std::uint64_t vcn = first.value();
    const std::uint64_t end = static_cast<std::uint64_t>(last.value()) + 1;
    if (first <= last) {
        while (used + 1 < size) {
            Lcn lcn;
            std::uint32_t remain = 0;
            if (list == nullptr || !list->Lookup(Vcn(static_cast<std::uint32_t>(vcn)), &lcn, &remain) || remain == 0)
                return Fail(VEXL_ERR_INVALID_PARAMETER, __LINE__);
            std::uint64_t length = remain;
            if (vcn + length > end) length = end - vcn;
            std::int64_t len64 = static_cast<std::int64_t>(length);
            std::uint32_t g = SignedSize(&len64);
            std::uint32_t d = 0;
            std::int64_t delta = 0;
            const bool sparse = lcn == kSparseLcn;
            if (!sparse) {
                delta = static_cast<std::int64_t>(lcn.value()) - static_cast<std::int64_t>(prevLcn);
                d = SignedSize(&delta);
            }
            // Room for length bytes after the header, the d offset bytes and the terminator. With
            // m = 1, a run of 300 clusters is cut to 127, the largest signed 1-byte value.
            const std::int64_t m = static_cast<std::int64_t>(size) - used - d - 2;
            if (m <= 0) break;
            if (m < static_cast<std::int64_t>(g)) {
                static const std::uint64_t kMax[] = {0, 0x7F, 0x7FFF, 0x7FFFFF, 0x7FFFFFFF};
                g = static_cast<std::uint32_t>(m);
                length = kMax[g];
            }
            // A hole stores no offset, so the next allocated run is still measured from the last
            // allocated one.
            if (!sparse) prevLcn = lcn.value();
            if (area != nullptr) {
                area[used] = static_cast<std::uint8_t>(d << 4 | g);
                for (std::uint32_t i = 0; i < g; ++i) area[used + 1 + i] = static_cast<std::uint8_t>(length >> (8 * i));
                for (std::uint32_t i = 0; i < d; ++i)
                    area[used + 1 + g + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(delta) >> (8 * i));
            }
            used += 1 + g + d;
            vcn += length;
            if (vcn >= end) break;
        }
    }
    if (area != nullptr && used < size) area[used] = 0;
    ++used;
    *vcnCount = static_cast<std::uint32_t>(vcn - first.value());
    *bytesUsed = used;
    return VEXL_SUCCESS;
}

// For lowest 0 and highest 5, the bytes 21 04 10 27 11 02 F0 00 give 4 clusters at 10000, then 2
// at 10000 - 16 = 9984. Runs added before an error stay in the list.
VexlStatus MappingPairs::Unpack(RunList* list, Vcn wanted, std::int64_t lowest, std::int64_t highest,
                                const std::uint8_t* pairs, std::uint32_t length, std::uint32_t clusterLimit) noexcept {
    // An extent covers [lowest, highest]; highest = lowest - 1 is an empty extent.
    if (lowest < 0 || highest < lowest - 1 || highest >= 0xFFFFFFFFll) return Fail(VEXL_ERR_CORRUPT, __LINE__);
    const std::int64_t end = highest + 1;
    std::int64_t vcn = lowest;
    std::int64_t lcn = 0;
    std::uint32_t pos = 0;
    for (;;) {
        if (pos >= length || (pairs[pos] & 0x0F) == 0) {
            if (vcn == end) return VEXL_SUCCESS;
            return Fail(VEXL_ERR_CORRUPT, __LINE__);
        }
        const std::uint32_t g = pairs[pos] & 0x0F;
        const std::uint32_t d = pairs[pos] >> 4;
        if (g > 8 || d > 8) return Fail(VEXL_ERR_CORRUPT, __LINE__);
        if (static_cast<std::uint64_t>(pos) + 1 + g + d > length) return Fail(VEXL_ERR_CORRUPT, __LINE__);
        std::uint64_t len = 0;
        for (std::uint32_t i = 0; i < g; ++i) len |= static_cast<std::uint64_t>(pairs[pos + 1 + i]) << (8 * i);
        if (len == 0 || len > 0xFFFFFFFFull) return Fail(VEXL_ERR_CORRUPT, __LINE__);
        bool sparse = d == 0;
        if (!sparse) {
            std::uint64_t raw = 0;
            for (std::uint32_t i = 0; i < d; ++i) raw |= static_cast<std::uint64_t>(pairs[pos + 1 + g + i]) << (8 * i);
            // Extends the sign of a short offset: the single byte F0 becomes -16. Eight bytes need
            // no extension, and a shift by 64 would be undefined.
            if (d < 8 && (raw >> (8 * d - 1)) & 1) raw |= ~0ull << (8 * d);
            lcn = static_cast<std::int64_t>(static_cast<std::uint64_t>(lcn) + raw);
        }
        pos += 1 + g + d;
        if (vcn + static_cast<std::int64_t>(len) > end) return Fail(VEXL_ERR_CORRUPT, __LINE__);
        if (vcn > 0xFFFFFFFFll) return Fail(VEXL_ERR_CORRUPT, __LINE__);
        // A run with clusters must lie inside the volume; an LCN of exactly -1 is a hole.
        if (!sparse && lcn == -1) sparse = true;
        if (!sparse && (lcn < 0 || lcn + static_cast<std::int64_t>(len) > static_cast<std::int64_t>(clusterLimit)))
            return Fail(VEXL_ERR_CORRUPT, __LINE__);
        // Runs wholly below wanted are checked and still move lcn, but are not added. The run that
        // holds wanted is added whole.
        if (vcn + static_cast<std::int64_t>(len) > static_cast<std::int64_t>(wanted.value())) {
            if (!list->AddRange(Vcn(static_cast<std::uint32_t>(vcn)),
                                sparse ? kSparseLcn : Lcn(static_cast<std::uint32_t>(lcn)),
                                static_cast<std::uint32_t>(len)))
                return Fail(VEXL_ERR_NO_MEMORY, __LINE__);
        }
        vcn += static_cast<std::int64_t>(len);
    }
}

}  // namespace Vexl
