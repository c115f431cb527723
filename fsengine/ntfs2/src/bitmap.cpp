// Bitmaps kept in attributes: the transfer callback of the in-memory bitmaps and direct bit
// operations on index bitmaps.
#include "internal.h"

namespace Vexl {

// Gives bit-level access to a bitmap stored as the data of an NtfsAttribute. Bit n is in byte n /
// 8 at position n % 8, lowest first. The single-bit calls read one byte and test it, and the two
// that change a bit write it back. The forward searches share FindBit, while FindLastSetBit walks
// from the end.
#define FAIL(s) VEXL_FAIL(kModBitmap, s)

// The attribute pointer must have been an NtfsAttribute* when it became void*; the cast back
// adjusts nothing.
VexlStatus NtfsBitmap::TransferCallback(const std::uint64_t* offset, void* buffer, std::uint32_t length,
                                        std::uint32_t write, void* attribute) noexcept {
    auto* a = static_cast<NtfsAttribute*>(attribute);
    std::uint32_t done = 0;
    VexlStatus s = write ? a->Write(*offset, buffer, length, &done) : a->Read(*offset, buffer, length, &done);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

namespace {

bool ReadByte(NtfsAttribute* a, std::uint32_t bit, std::uint8_t* out) {
    std::uint32_t done = 0;
    return a->Read(bit / 8, out, 1, &done) == VEXL_SUCCESS && done == 1;
}

// With start 70 the first read begins at byte 8 and the scan at bit 6 of it; a hit at i = 9 gives
// 8 * 8 + 9 = 73.
bool FindBit(std::uint32_t start, std::uint32_t* out, NtfsAttribute* a, bool wantSet) {
    std::uint64_t byte = start / 8;
    std::uint32_t offset = start % 8;
    // A piece of 64 bytes a read: each read of a non-resident bitmap is a device read.
    for (;;) {
        std::uint8_t buf[64];
        std::uint32_t done = 0;
        // 0x1FFFFFFF is the last byte whose bits still have 32-bit numbers: 0x1FFFFFFF * 8 + 7 =
        // 0xFFFFFFFF. A read of no bytes ends the search.
        if (byte > 0x1FFFFFFF || a->Read(byte, buf, sizeof buf, &done) != VEXL_SUCCESS || done == 0) return false;
        for (std::uint32_t i = offset; i < 8 * done; ++i) {
            if (i % 8 == 0 && buf[i / 8] == (wantSet ? 0x00 : 0xFF)) {
                i += 7;  // a whole byte without the bit wanted
                continue;
            }
            const bool set = (buf[i / 8] >> (i % 8)) & 1;
            if (set == wantSet) {
                *out = static_cast<std::uint32_t>(byte * 8 + i);
                return true;
            }
        }
        byte += sizeof buf;
        offset = 0;
    }
}

}  // namespace

// False means that the bit is set or could not be read.
bool NtfsBitmap::IsBitClear(std::uint32_t bit, NtfsAttribute* a) noexcept {
    std::uint8_t b = 0;
    if (!ReadByte(a, bit, &b)) return false;
    return ((b >> (bit % 8)) & 1) == 0;
}

// True means the bit was set and its clearing was written; an already clear bit gives false, like
// a failed read or write. Bit 13 uses byte 1 and mask 0x20.
bool NtfsBitmap::ClearBit(std::uint32_t bit, NtfsAttribute* a) noexcept {
    std::uint8_t b = 0;
    if (!ReadByte(a, bit, &b) || ((b >> (bit % 8)) & 1) == 0) return false;
    b = static_cast<std::uint8_t>(b & ~(1u << (bit % 8)));
    std::uint32_t done = 0;
    return a->Write(bit / 8, &b, 1, &done) == VEXL_SUCCESS;
}

bool NtfsBitmap::SetBit(std::uint32_t bit, NtfsAttribute* a) noexcept {
    std::uint8_t b = 0;
    if (!ReadByte(a, bit, &b) || ((b >> (bit % 8)) & 1) != 0) return false;
    b = static_cast<std::uint8_t>(b | (1u << (bit % 8)));
    std::uint32_t done = 0;
    return a->Write(bit / 8, &b, 1, &done) == VEXL_SUCCESS;
}

bool NtfsBitmap::FindClearBit(std::uint32_t start, std::uint32_t* out, NtfsAttribute* a) noexcept {
    return FindBit(start, out, a, false);
}

bool NtfsBitmap::FindSetBit(std::uint32_t start, std::uint32_t* out, NtfsAttribute* a) noexcept {
    return FindBit(start, out, a, true);
}

// Finding no set bit is a success with 0xFFFFFFFF in *out; false means a failed or short read. 20
// bytes are read as 12 to 19, 4 to 11 and 0 to 3.
bool NtfsBitmap::FindLastSetBit(std::uint32_t* out, NtfsAttribute* a) noexcept {
    std::uint64_t remaining = a->IsResident() ? a->DataSize() : (a->DataSize() & 0xFFFFFFFF);
    while (remaining > 0) {
        const std::uint32_t n = remaining < 8 ? static_cast<std::uint32_t>(remaining) : 8;
        std::uint8_t buf[8];
        std::uint32_t done = 0;
        if (a->Read(remaining - n, buf, n, &done) != VEXL_SUCCESS || done < n) return false;
        for (std::uint32_t i = n; i-- > 0;) {
            if (buf[i] != 0) {
                std::uint32_t hi = 7;
                while (((buf[i] >> hi) & 1) == 0) --hi;
                *out = static_cast<std::uint32_t>((remaining - n + i) * 8 + hi);
                return true;
            }
        }
        remaining -= n;
    }
    *out = 0xFFFFFFFF;
    return true;
}

}  // namespace Vexl
