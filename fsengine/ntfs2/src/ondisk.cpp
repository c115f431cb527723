// Boot sector, update-sequence protection and attribute record checks.
#include "OnDisk.h"

#include <cstring>

namespace Vexl {
namespace {

// Zero does not count as a power of two, so a boot sector that gives 0 sectors per cluster is
// refused by this test alone.
inline bool IsPow2(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Largest FILE record or index block we accept; the format never uses more than 64 KiB.
constexpr std::uint32_t kMaxBlock = 0x10000;
// Largest cluster Windows writes.
constexpr std::uint32_t kMaxCluster = 0x200000;

}  // namespace

// Turns the signed size byte of the boot sector into bytes; 0 means the value is refused. A
// positive n counts clusters, a negative one is a shift: -10 gives 1 << 10 = 1024 bytes.
std::uint32_t DecodeBlockSize(std::int8_t n, std::uint32_t clusterSize) noexcept {
    if (n > 0) {
        if (!IsPow2(static_cast<std::uint32_t>(n))) return 0;
        // The product is formed in 64 bits so that a large cluster size cannot wrap below the
        // limit. Two clusters of 64 KiB make 128 KiB and yield 0.
        std::uint64_t size = static_cast<std::uint64_t>(n) * clusterSize;
        return size <= kMaxBlock ? static_cast<std::uint32_t>(size) : 0;
    }
    if (n == 0) return 0;
    int shift = -n;
    if (shift < 9 || shift > 16) return 0;
    return 1u << shift;
}

// Reverse of DecodeBlockSize, for sizes that are powers of two. With 4096-byte clusters, 4096
// becomes 1 and 1024 becomes -10.
std::int8_t EncodeBlockSize(std::uint32_t size, std::uint32_t clusterSize) noexcept {
    if (size >= clusterSize) return static_cast<std::int8_t>(size / clusterSize);
    int shift = 0;
    while ((1u << shift) < size) ++shift;
    return static_cast<std::int8_t>(-shift);
}

// Adds the twenty little-endian words at 0x00 to 0x4F, wrapping at 32 bits. It stops short of
// 0x50, where the boot sector keeps the checksum itself.
std::uint32_t BootChecksum(const std::uint8_t* sector) noexcept {
    std::uint32_t sum = 0;
    for (int i = 0; i < 0x50; i += 4) sum += LoadLe32(sector + i);
    return sum;
}

// Fills a local copy and assigns *out at the very end, so a refused sector leaves the caller's
// structure as it was.
VexlStatus ParseBootSector(const std::uint8_t* s, std::size_t length, bool acceptHvln,
                           BootSector* out) noexcept {
    if (s == nullptr || length < 512) return VEXL_ERR_UNRECOGNIZED_FS;
    const bool ntfs = std::memcmp(s + 3, "NTFS    ", 8) == 0;
    const bool hvln = acceptHvln && std::memcmp(s + 3, "HVLN    ", 8) == 0;
    if (!ntfs && !hvln) return VEXL_ERR_UNRECOGNIZED_FS;
    if (s[0x1FE] != 0x55 || s[0x1FF] != 0xAA) return VEXL_ERR_UNRECOGNIZED_FS;
    BootSector b{};
    b.bytesPerSector = LoadLe16(s + 0x0B);
    // The sector size drives every shift below: a power of two from 512 to 4096.
    if (b.bytesPerSector < 512 || b.bytesPerSector > 4096 || !IsPow2(b.bytesPerSector))
        return VEXL_ERR_UNRECOGNIZED_FS;
    // Above 0x80 the byte is a negative power of two: Windows writes 0xF4 to 0xF7 for clusters of
    // 2 MiB down to 128 KiB.
    const std::uint8_t spc = s[0x0D];
    if (spc <= 0x80) {
        if (!IsPow2(spc)) return VEXL_ERR_UNRECOGNIZED_FS;
        b.sectorsPerCluster = spc;
    } else {
        // 0xF4 gives 0x100 - 0xF4 = 12, hence 4096 sectors per cluster. Bytes from 0x81 to 0xF3
        // give a larger shift and are refused.
        const std::uint32_t shift = 0x100u - spc;
        if (shift > 12) return VEXL_ERR_UNRECOGNIZED_FS;
        b.sectorsPerCluster = 1u << shift;
    }
    b.clusterSize = b.bytesPerSector * b.sectorsPerCluster;
    // A valid shift can still be too much for big sectors: 4096 sectors of 4096 bytes would make a
    // 16 MiB cluster.
    if (b.clusterSize > kMaxCluster) return VEXL_ERR_UNRECOGNIZED_FS;
    b.totalSectors = LoadLe64(s + 0x28);
    b.mftLcn = LoadLe64(s + 0x30);
    b.mirrLcn = LoadLe64(s + 0x38);
    // The division drops a partial cluster at the end of the volume, and a table that starts
    // exactly at the cluster count is already outside.
    const std::uint64_t clusters = b.totalSectors / b.sectorsPerCluster;
    if (b.mftLcn >= clusters || b.mirrLcn >= clusters) return VEXL_ERR_UNRECOGNIZED_FS;
    b.recordSize = DecodeBlockSize(static_cast<std::int8_t>(s[0x40]), b.clusterSize);
    b.indexBlockSize = DecodeBlockSize(static_cast<std::int8_t>(s[0x44]), b.clusterSize);
    if (b.recordSize == 0 || b.indexBlockSize == 0) return VEXL_ERR_UNRECOGNIZED_FS;
    b.serial = LoadLe64(s + 0x48);
    *out = b;
    return VEXL_SUCCESS;
}

namespace {

// Bounds both the update-sequence array and the sector ends it refers to, so the two fixup loops
// need no checks of their own. The count includes the sequence number: a 1024-byte record with two
// sectors has 3.
bool UsaLayoutOk(const std::uint8_t* buf, std::uint32_t size, std::uint32_t* ofs, std::uint32_t* count) {
    if (size == 0 || size % 512 != 0) return false;
    *ofs = LoadLe16(buf + rec::kUsaOffset);
    *count = LoadLe16(buf + rec::kUsaCount);
    if (*ofs & 1 || *count == 0) return false;
    if (static_cast<std::uint64_t>(*ofs) + 2ull * *count > size) return false;
    if (static_cast<std::uint64_t>(*count - 1) * 512 > size) return false;
    return true;
}

}  // namespace

// Saves the last two bytes of a sector in the array and puts the sequence number 1 in their place.
// Entry 0 holds the number, so sector i uses entry i: for i = 1 the word at 510 moves to ofs + 2.
FixupResult ApplyFixups(std::uint8_t* buf, std::uint32_t size) noexcept {
    std::uint32_t ofs, count;
    if (!UsaLayoutOk(buf, size, &ofs, &count)) return FixupResult::kBadLayout;
    StoreLe16(buf + ofs, 1);
    for (std::uint32_t i = 1; i < count; ++i) {
        std::uint8_t* last = buf + 512 * i - 2;
        StoreLe16(buf + ofs + 2 * i, LoadLe16(last));
        StoreLe16(last, 1);
    }
    return FixupResult::kOk;
}

// Undoes ApplyFixups and clears the array as it goes. After kMismatch the sectors before the bad
// one are already restored and the stored number is gone, so the same buffer cannot be checked a
// second time.
FixupResult RemoveFixups(std::uint8_t* buf, std::uint32_t size) noexcept {
    std::uint32_t ofs, count;
    if (!UsaLayoutOk(buf, size, &ofs, &count)) return FixupResult::kBadLayout;
    const std::uint16_t seq = LoadLe16(buf + ofs);
    StoreLe16(buf + ofs, 0);
    for (std::uint32_t i = 1; i < count; ++i) {
        std::uint8_t* last = buf + 512 * i - 2;
        if (LoadLe16(last) != seq) return FixupResult::kMismatch;
        StoreLe16(last, LoadLe16(buf + ofs + 2 * i));
        StoreLe16(buf + ofs + 2 * i, 0);
    }
    return FixupResult::kOk;
}

namespace {
inline std::uint32_t Ld16Name(const std::uint8_t* a) { return LoadLe16(a + attr::kNameOffset); }
}  // namespace

// Checks one attribute against the bytes left in its record. NextAttribute relies on it before
// handing out a pointer, so name, value and pairs offsets can then be followed without leaving the
// attribute.
bool AttributeIsSound(const std::uint8_t* a, std::uint32_t avail) noexcept {
    if (avail < 16) return false;
    const std::uint32_t len = AttrLength(a);
    if (len < 16 || len > avail || (len & 7) != 0) return false;
    const std::uint32_t nameBytes = 2 * AttrNameLength(a);
    // names and values are read as UTF-16 units: their offsets are even
    if (nameBytes != 0 && ((LoadLe16(a + attr::kNameOffset) & 1) != 0 || LoadLe16(a + attr::kNameOffset) + nameBytes > len))
        return false;
    if (!AttrNonResident(a)) {
        if (len < 24) return false;
        if ((LoadLe16(a + attr::kValueOffset) & 1) != 0) return false;
        // The value length is a 32-bit field; the sum is widened so that a huge length cannot wrap
        // and pass.
        const std::uint64_t end = static_cast<std::uint64_t>(LoadLe16(a + attr::kValueOffset)) + ValueLength(a);
        return end <= len;
    }
    const bool cs = (AttrFlags(a) & kFlagCompressedOrSparse) != 0;
    // The first extent of a compressed or sparse attribute carries one more 8-byte size, which
    // moves the minimum header from 64 to 72 bytes.
    const std::uint32_t min = cs && LoadLe64(a + attr::kLowestVcn) == 0 ? 72 : 64;
    if (len < min) return false;
    const std::uint32_t pairs = LoadLe16(a + attr::kPairsOffset);
    if (pairs < 64 || pairs > len) return false;
    // the name lies in the header, before the mapping pairs
    return nameBytes == 0 || Ld16Name(a) + nameBytes <= pairs;
}

}  // namespace Vexl
