// The NTFS formatter: entry, cluster-size range, geometry, system records and the write phase.
#include <cstring>

#include "internal.h"
#include "vexl/driver/BitRange.h"
#include "vexl/Format.h"
#include "vexl/driver/Names.h"
#include "vexl/driver/RunList.h"
#include "NtFormat.h"
#include "NtfsIndex.h"

namespace Vexl {

#define FAIL(s) VEXL_FAIL(kModNtformat, s)

namespace {

// Bounds and granularity used by LogFileSize: 2 MiB at least, 4 MiB at most, in steps of 64 KiB.
constexpr std::uint64_t kLogMinimum = 0x200000, kLogMaximum = 0x400000, kLogUnit = 0x10000;
// 65536 UTF-16 units of two bytes, one for each possible code unit.
constexpr std::uint32_t kUpcaseBytes = 0x20000;
// Sixteen slots of 160 bytes: the fifteen definitions in NtfsBuildAttrDef take 2400 bytes and the
// last slot stays zero.
constexpr std::uint32_t kAttrDefBytes = 2560;
// Distance in bytes between a descriptor in $SDS and its mirror copy.
constexpr std::uint32_t kSdsBlock = 0x40000;
// Security values from here up are ids resolved through $Secure. Smaller ones select a descriptor
// stored in the record itself, as StartRecord and MakeStandardInfo decide.
constexpr std::uint32_t kSecureIdFirst = 256;

// --- security descriptors ---------------------------------------------------------------------------

struct Sid {
    std::uint8_t authority;
    std::uint8_t count;
    // Just the first count entries are written. Five are enough for the longest SID here, which
    // makes 28 bytes the largest result of PutSid.
    std::uint32_t sub[5];
};
constexpr Sid kWorld = {1, 1, {0}};
constexpr Sid kSystem = {5, 1, {18}};
constexpr Sid kAdmins = {5, 2, {32, 544}};
// The local account that owns what the formatter stores in $Secure (a fixed machine domain).
constexpr Sid kOwner = {5, 5, {21, 0x5F3A2C11, 0x2D49B7E4, 0x61C08A93, 1000}};

std::uint32_t PutSid(std::uint8_t* p, const Sid& s) {
    p[0] = 1;
    p[1] = s.count;
    // The authority is a 48-bit big-endian number, so a small value lands in the last of its six
    // bytes and the five before it are zero.
    std::memset(p + 2, 0, 5);
    p[7] = s.authority;
    for (std::uint32_t i = 0; i < s.count; ++i) StoreLe32(p + 8 + 4 * i, s.sub[i]);
    return 8 + 4 * s.count;
}

// The SID is borrowed by pointer and must outlive the entry. The ones used here are namespace
// constants.
struct Ace {
    std::uint8_t flags;
    std::uint32_t mask;
    const Sid* sid;
};

// Self-relative descriptor: header, DACL, owner, group.
std::uint32_t PutDescriptor(std::uint8_t* p, const Ace* aces, std::uint32_t n, const Sid& owner, const Sid& group) {
    // Clears a fixed 256 bytes whatever the result's length, so the caller's buffer must be at
    // least that large.
    std::memset(p, 0, 256);
    p[0] = 1;
    // Marks the descriptor as self-relative with a DACL present, which is why the fields below
    // hold offsets and not pointers.
    StoreLe16(p + 2, 0x8004);
    // The entries start after the 20-byte descriptor header and the 8-byte ACL header. Both are
    // completed once the entries' total size is known.
    std::uint32_t at = 0x14 + 8;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint8_t* a = p + at;
        a[0] = 0;
        a[1] = aces[i].flags;
        StoreLe32(a + 4, aces[i].mask);
        const std::uint32_t size = 8 + PutSid(a + 8, *aces[i].sid);
        StoreLe16(a + 2, static_cast<std::uint16_t>(size));
        at += size;
    }
    std::uint8_t* acl = p + 0x14;
    acl[0] = 2;
    // Has to be computed before the owner is appended, while the end of the entries is still the
    // end of the ACL.
    StoreLe16(acl + 2, static_cast<std::uint16_t>(at - 0x14));
    StoreLe16(acl + 4, static_cast<std::uint16_t>(n));
    StoreLe32(p + 0x10, 0x14);
    StoreLe32(p + 4, at);
    at += PutSid(p + at, owner);
    StoreLe32(p + 8, at);
    at += PutSid(p + at, group);
    return at;
}

// The five descriptors in slot order, with the mapping from kind to slot in NtfsFormatDescriptor.
// The longest has two entries and a five-part owner: 28 + 20 + 24 + 28 + 16 = 116 bytes, which
// fits a 128-byte slot.
struct Descriptors {
    std::uint8_t bytes[5][128];
    std::uint32_t length[5];
    Descriptors() noexcept {
        const Ace everyone[] = {{0x03, 0x001F01FF, &kWorld}};
        const Ace read[] = {{0, 0x00120089, &kSystem}, {0, 0x00120089, &kAdmins}};
        const Ace write[] = {{0, 0x0012019F, &kSystem}, {0, 0x0012019F, &kAdmins}};
        // PutDescriptor clears 256 bytes, twice the size of a slot, so it works here and just the
        // finished length is copied over.
        std::uint8_t tmp[256];
        const struct {
            const Ace* aces;
            std::uint32_t n;
            const Sid* owner;
        } kinds[5] = {{everyone, 1, &kAdmins}, {read, 2, &kAdmins}, {write, 2, &kAdmins}, {read, 2, &kOwner},
                      {write, 2, &kOwner}};
        for (int i = 0; i < 5; ++i) {
            length[i] = PutDescriptor(tmp, kinds[i].aces, kinds[i].n, *kinds[i].owner, kAdmins);
            std::memcpy(bytes[i], tmp, length[i]);
        }
    }
};

// Built on the first call and kept for the life of the program, so pointers handed out by
// NtfsFormatDescriptor stay valid.
const Descriptors& TheDescriptors() noexcept {
    static const Descriptors d;
    return d;
}

// --- names ----------------------------------------------------------------------------------------

struct SystemFile {
    std::uint32_t record;
    std::uint16_t flags;
    const char16_t* name;
    std::uint32_t attributes;
    std::uint32_t security;  // 0, 2, 3: own descriptor of that kind; 256, 257: the id
};

// Rows are found by their record number and not by position, so the gap from 11 to 24 needs no
// filler. A record without a row here cannot be started by StartRecord.
constexpr SystemFile kFiles[] = {
    {0, 0x01, u"$MFT", 0x06, 256},
    {1, 0x01, u"$MFTMirr", 0x06, 256},
    {2, 0x01, u"$LogFile", 0x06, 256},
    {3, 0x01, u"$Volume", 0x06, 3},
    {4, 0x01, u"$AttrDef", 0x06, 2},
    {5, 0x03, u".", 0x10000006, 0},
    {6, 0x01, u"$Bitmap", 0x06, 256},
    {7, 0x01, u"$Boot", 0x06, 2},
    {8, 0x01, u"$BadClus", 0x06, 256},
    {9, 0x01, u"$Secure", 0x06, 257},
    {10, 0x01, u"$UpCase", 0x06, 256},
    {11, 0x03, u"$Extend", 0x10000006, 257},
    {24, 0x0D, u"$Quota", 0x20000026, 257},
    {25, 0x0D, u"$ObjId", 0x20000026, 257},
    {26, 0x0D, u"$Reparse", 0x20000026, 257},
};

std::uint32_t Units(const char16_t* s) {
    std::uint32_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// Writes the units little-endian and adds no terminator, as on-disk names carry their length
// separately.
void PutName(std::uint8_t* p, const char16_t* s, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) StoreLe16(p + 2 * i, static_cast<std::uint16_t>(s[i]));
}

std::uint32_t Align8(std::uint32_t v) { return (v + 7) & ~7u; }

// Records 1 to 15 use their own number as sequence, 0 and those from 16 on use 1.
// RecordBuilder::Init and Reference both go through here, so that references in the indexes match
// the record headers.
std::uint16_t SequenceOf(std::uint32_t record) {
    return record == 0 ? 1 : record < 16 ? static_cast<std::uint16_t>(record) : 1;
}

std::uint64_t Reference(std::uint32_t record) {
    // The record number is in the low 48 bits and the sequence above: record 5 gives
    // 0x0005000000000005, record 24 gives 0x0001000000000018.
    return record | (static_cast<std::uint64_t>(SequenceOf(record)) << 48);
}

// --- attribute records ------------------------------------------------------------------------------

std::uint32_t MakeResident(std::uint8_t* out, std::uint32_t type, const char16_t* name, const void* value,
                           std::uint32_t valueLength, std::uint8_t residentFlags, std::uint16_t flags = 0) {
    const std::uint32_t nameLength = name != nullptr ? Units(name) : 0;
    // The value follows the 24-byte header and the name, on an 8-byte boundary. With the name $I30
    // it starts at 0x20. An unnamed 74-byte value starts at 0x18 and makes an attribute of
    // Align8(98) = 104 bytes.
    const std::uint32_t valueOffset = Align8(0x18 + 2 * nameLength);
    const std::uint32_t length = Align8(valueOffset + valueLength);
    // Zeroes the whole attribute including its padding. There is no capacity argument, so the
    // caller must have checked the size, as AddResident does.
    std::memset(out, 0, length);
    StoreLe32(out + attr::kType, type);
    StoreLe32(out + attr::kLength, length);
    out[attr::kNameLength] = static_cast<std::uint8_t>(nameLength);
    StoreLe16(out + attr::kNameOffset, 0x18);
    StoreLe16(out + attr::kFlags, flags);
    StoreLe32(out + attr::kValueLength, valueLength);
    StoreLe16(out + attr::kValueOffset, static_cast<std::uint16_t>(valueOffset));
    out[attr::kIndexedFlag] = residentFlags;
    if (nameLength != 0) PutName(out + 0x18, name, nameLength);
    if (valueLength != 0) std::memcpy(out + valueOffset, value, valueLength);
    return length;
}

// A non-resident attribute over runs that cover exactly `clusters` clusters; 0 when its mapping pairs
// do not fit into capacity bytes.
std::uint32_t MakeNonResident(std::uint8_t* out, std::uint32_t capacity, std::uint32_t type, const char16_t* name,
                              const RunList* runs, std::uint32_t clusters, std::uint64_t allocated,
                              std::uint64_t size, std::uint64_t initialized) {
    const std::uint32_t nameLength = name != nullptr ? Units(name) : 0;
    const std::uint32_t pairsOffset = Align8(0x40 + 2 * nameLength);
    // Leaves room for at least one aligned unit of mapping pairs before anything is written.
    if (pairsOffset + 8 > capacity) return 0;
    std::memset(out, 0, pairsOffset);
    // An attribute without clusters still has the single zero byte that ends the mapping pairs, so
    // used starts at 1.
    std::uint32_t used = 1, covered = 0;
    if (clusters != 0) {
        // The packed pairs must describe exactly the requested clusters. A partial mapping counts
        // as failure and returns 0, which RecordBuilder::Insert then rejects.
        if (MappingPairs::Pack(runs, Vcn(0), Vcn(clusters - 1), out + pairsOffset, capacity - pairsOffset, &covered,
                               &used) != VEXL_SUCCESS ||
            covered != clusters || used > capacity - pairsOffset)
            return 0;
    } else {
        out[pairsOffset] = 0;
    }
    const std::uint32_t length = Align8(pairsOffset + used);
    if (length > capacity) return 0;
    // Only the part before the pairs was cleared above, so the bytes between the pairs and the
    // aligned end are cleared here.
    std::memset(out + pairsOffset + used, 0, length - pairsOffset - used);
    StoreLe32(out + attr::kType, type);
    StoreLe32(out + attr::kLength, length);
    out[attr::kNonResident] = 1;
    out[attr::kNameLength] = static_cast<std::uint8_t>(nameLength);
    StoreLe16(out + attr::kNameOffset, 0x40);
    StoreLe64(out + attr::kLowestVcn, 0);
    // The last VCN is inclusive. With no clusters it becomes -1, stored as all ones.
    StoreLe64(out + attr::kHighestVcn, static_cast<std::uint64_t>(static_cast<std::int64_t>(clusters) - 1));
    StoreLe16(out + attr::kPairsOffset, static_cast<std::uint16_t>(pairsOffset));
    StoreLe64(out + attr::kAllocatedSize, allocated);
    StoreLe64(out + attr::kDataSize, size);
    StoreLe64(out + attr::kInitializedSize, initialized);
    if (nameLength != 0) PutName(out + 0x40, name, nameLength);
    return length;
}

std::uint32_t MakeStandardInfo(std::uint8_t* v, std::uint64_t time, std::uint32_t attributes, std::uint32_t security) {
    // The longer 72-byte form is needed to carry a security id. The 48-byte form ends before that
    // field.
    const bool withId = security >= kSecureIdFirst;
    const std::uint32_t length = withId ? 72 : 48;
    std::memset(v, 0, length);
    for (int i = 0; i < 4; ++i) StoreLe64(v + 8 * i, time);
    StoreLe32(v + 32, attributes);
    if (withId) StoreLe32(v + 52, security);
    return length;
}

std::uint32_t MakeFileName(std::uint8_t* v, std::uint64_t parent, std::uint64_t time, std::uint64_t allocated,
                           std::uint64_t size, std::uint32_t attributes, const char16_t* name) {
    const std::uint32_t n = Units(name);
    // Fixed part of 66 bytes plus two per name unit: $Bitmap with 7 units takes 80. The longest
    // names in kFiles have 8 units and take 82.
    std::memset(v, 0, 66 + 2 * n);
    StoreLe64(v, parent);
    for (int i = 0; i < 4; ++i) StoreLe64(v + 8 + 8 * i, time);
    StoreLe64(v + 40, allocated);
    StoreLe64(v + 48, size);
    StoreLe32(v + 56, attributes);
    v[64] = static_cast<std::uint8_t>(n);
    // Marks the name as valid for both Win32 and DOS, so no second short name is needed.
    v[65] = 3;
    PutName(v + 66, name, n);
    return 66 + 2 * n;
}

// Index entry with a key and, for view indexes, data after it; subnode adds the child VCN.
std::uint32_t MakeIndexEntry(std::uint8_t* e, std::uint64_t reference, const void* key, std::uint32_t keyLength,
                             const void* data, std::uint32_t dataLength, std::uint16_t flags, std::uint64_t vcn) {
    // A file-name key of 80 bytes gives a 96-byte entry, a bare end entry is 16. With the subnode
    // flag, 8 more bytes at the very end hold the child VCN.
    std::uint32_t length = Align8(16 + keyLength + dataLength);
    if (flags & 0x01) length += 8;
    std::memset(e, 0, length);
    // The first eight bytes have two uses: view entries keep the data's offset and length there,
    // file-name entries the file reference. The reference argument is therefore ignored when data
    // is given.
    if (data != nullptr) {
        StoreLe16(e, static_cast<std::uint16_t>(16 + keyLength));
        StoreLe16(e + 2, static_cast<std::uint16_t>(dataLength));
        std::memcpy(e + 16 + keyLength, data, dataLength);
    } else {
        StoreLe64(e, reference);
    }
    StoreLe16(e + 8, static_cast<std::uint16_t>(length));
    StoreLe16(e + 10, static_cast<std::uint16_t>(keyLength));
    StoreLe16(e + 12, flags);
    if (keyLength != 0) std::memcpy(e + 16, key, keyLength);
    if (flags & 0x01) StoreLe64(e + length - 8, vcn);
    return length;
}

// $INDEX_ROOT value around entries that already end with their end entry.
std::uint32_t MakeIndexRoot(std::uint8_t* v, std::uint32_t indexedType, std::uint32_t collation,
                            std::uint32_t blockSize, std::uint32_t clusterSize, const std::uint8_t* entries,
                            std::uint32_t entriesLength, bool large) {
    std::memset(v, 0, 32);
    StoreLe32(v, indexedType);
    StoreLe32(v + 4, collation);
    StoreLe32(v + 8, blockSize);
    // The block size is counted in clusters, or in 512-byte units when a cluster is larger than
    // the block. A 4096-byte block gives 1 with 4 KiB clusters and 8 with 64 KiB clusters.
    v[12] = static_cast<std::uint8_t>(blockSize >= clusterSize ? blockSize / clusterSize : blockSize / 512);
    // Offsets from here on count from the index header at v + 16, so the first entry at v + 32 is
    // 16. Used and allocated size are equal because the root has no slack.
    StoreLe32(v + 16, 16);
    StoreLe32(v + 20, 16 + entriesLength);
    StoreLe32(v + 24, 16 + entriesLength);
    v[28] = large ? 1 : 0;
    std::memcpy(v + 32, entries, entriesLength);
    return 32 + entriesLength;
}

// --- one FILE record in memory ----------------------------------------------------------------------

class RecordBuilder {
public:
    RecordBuilder(std::uint8_t* buffer, std::uint32_t size) : b_(buffer), size_(size) {}

    void Init(std::uint32_t record, std::uint16_t flags) {
        std::memset(b_, 0, size_);
        StoreLe32(b_, rec::kMagic);
        StoreLe16(b_ + rec::kUsaOffset, 0x2A);
        // One slot for the sequence number and one for each 512-byte stride: 3 for a 1 KiB record.
        // FirstAttr derives from the same count.
        StoreLe16(b_ + rec::kUsaCount, static_cast<std::uint16_t>(size_ / 512 + 1));
        StoreLe16(b_ + rec::kSequence, SequenceOf(record));
        StoreLe16(b_ + rec::kFirstAttr, static_cast<std::uint16_t>(FirstAttr()));
        StoreLe16(b_ + rec::kFlags, flags);
        StoreLe32(b_ + rec::kBytesAllocated, size_);
        StoreLe32(b_ + FirstAttr(), kAttrEnd);
        // The end marker and the four bytes after it count as used. An empty 1 KiB record
        // therefore has 0x30 + 8 = 0x38 bytes in use.
        StoreLe32(b_ + rec::kBytesInUse, FirstAttr() + 8);
    }

    // Inserts in the format's order (type, then name without case, then exact name); the instance
    // numbers follow the order of creation.
    bool Insert(const std::uint8_t* a, std::uint32_t length) {
        const std::uint32_t inUse = LoadLe32(b_ + rec::kBytesInUse);
        // A zero length is how MakeNonResident reports failure, so it is refused together with an
        // attribute that does not fit. The record is unchanged in both cases.
        if (length == 0 || inUse + length > size_) return false;
        // The search passes attributes that compare equal, so a new one goes behind them.
        std::uint32_t at = FirstAttr();
        while (LoadLe32(b_ + at) != kAttrEnd && CompareOrder(b_ + at, a) <= 0) at += LoadLe32(b_ + at + 4);
        // The moved tail includes the end marker, which thus stays behind the last attribute
        // without being rewritten.
        std::memmove(b_ + at + length, b_ + at, inUse - at);
        std::memcpy(b_ + at, a, length);
        const std::uint16_t instance = LoadLe16(b_ + rec::kNextInstance);
        StoreLe16(b_ + at + attr::kInstance, instance);
        StoreLe16(b_ + rec::kNextInstance, static_cast<std::uint16_t>(instance + 1));
        StoreLe32(b_ + rec::kBytesInUse, inUse + length);
        // The link count equals the number of $FILE_NAME attributes, so it is kept here and not by
        // the callers.
        if (AttrType(a) == kAttrFileName)
            StoreLe16(b_ + rec::kLinkCount, static_cast<std::uint16_t>(LoadLe16(b_ + rec::kLinkCount) + 1));
        return true;
    }

    // Just past the update-sequence array, on an 8-byte boundary (0x30 for 1 KiB records).
    std::uint32_t FirstAttr() const { return ((size_ / 512 + 1) * 2 + 0x2A + 7) & ~7u; }

private:
    static int CompareOrder(const std::uint8_t* x, const std::uint8_t* y) {
        if (AttrType(x) != AttrType(y)) return AttrType(x) < AttrType(y) ? -1 : 1;
        // Attribute name lengths are one byte on disk, so 255 units hold the longest possible
        // name.
        char16_t nx[255], ny[255];
        const std::uint32_t lx = AttrNameLength(x), ly = AttrNameLength(y);
        for (std::uint32_t i = 0; i < lx; ++i) nx[i] = NameUnit(AttrName(x), i);
        for (std::uint32_t i = 0; i < ly; ++i) ny[i] = NameUnit(AttrName(y), i);
        const int c = UnicodeNameCompare(nx, lx, ny, ly, false);
        return c != 0 ? c : UnicodeNameCompare(nx, lx, ny, ly, true);
    }

    std::uint8_t* b_;
    std::uint32_t size_;
};

// File-name order of the $I30 indexes: the names without case.
int CompareFileNameKeys(const std::uint8_t* a, const std::uint8_t* b) {
    // The keys are $FILE_NAME values: byte 64 is the length in units and the name starts at 66, as
    // MakeFileName lays them out.
    char16_t na[255], nb[255];
    for (std::uint32_t i = 0; i < a[64]; ++i) na[i] = NameUnit(a + 66, i);
    for (std::uint32_t i = 0; i < b[64]; ++i) nb[i] = NameUnit(b + 66, i);
    const int c = UnicodeNameCompare(na, a[64], nb, b[64], false);
    // The exact comparison decides only between names that differ in nothing but case, which makes
    // the order total.
    return c != 0 ? c : UnicodeNameCompare(na, a[64], nb, b[64], true);
}

}  // namespace

// --- public helpers -----------------------------------------------------------------------------------

NtfsFormatOptions NtfsFormatOptions::From(const void* record) noexcept {
    NtfsFormatOptions o;
    // Without a record the defaults of the structure apply.
    if (record == nullptr) return o;
    const auto* p = static_cast<const std::uint8_t*>(record);
    o.hiddenSectors = LoadLe32(p);
    o.sectorsPerTrack = LoadLe16(p + 4);
    o.heads = LoadLe16(p + 6);
    o.media = p[8];
    o.compressRoot = p[9] != 0;
    // Values other than 6 are treated as 5, so later code can rely on these two variants.
    o.variant = LoadLe32(p + 12) == 6 ? 6 : 5;
    return o;
}

std::uint32_t NtfsBuildAttrDef(std::uint8_t* buffer) noexcept {
    // A null buffer asks for the size. Otherwise the buffer must hold the full 2560 bytes, since
    // they are cleared first.
    if (buffer == nullptr) return kAttrDefBytes;
    static const struct {
        const char16_t* name;
        std::uint32_t type, flags;
        std::int64_t minimum, maximum;
    } kDefs[] = {
        {u"$STANDARD_INFORMATION", 0x10, 0x40, 48, 72}, {u"$ATTRIBUTE_LIST", 0x20, 0x80, 0, -1},
        {u"$FILE_NAME", 0x30, 0x42, 68, 578},           {u"$OBJECT_ID", 0x40, 0x40, 0, 256},
        {u"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, -1},   {u"$VOLUME_NAME", 0x60, 0x40, 2, 256},
        {u"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},   {u"$DATA", 0x80, 0x00, 0, -1},
        {u"$INDEX_ROOT", 0x90, 0x40, 0, -1},            {u"$INDEX_ALLOCATION", 0xA0, 0x80, 0, -1},
        {u"$BITMAP", 0xB0, 0x80, 0, -1},                {u"$REPARSE_POINT", 0xC0, 0x80, 0, 16384},
        {u"$EA_INFORMATION", 0xD0, 0x40, 8, 8},         {u"$EA", 0xE0, 0x00, 0, 65536},
        {u"$LOGGED_UTILITY_STREAM", 0x100, 0x80, 0, 65536},
    };
    std::memset(buffer, 0, kAttrDefBytes);
    std::uint8_t* e = buffer;
    for (const auto& d : kDefs) {
        // The name has the first 128 bytes of a slot. What it does not fill stays zero from the
        // clearing above.
        PutName(e, d.name, Units(d.name));
        StoreLe32(e + 128, d.type);
        StoreLe32(e + 140, d.flags);
        StoreLe64(e + 144, static_cast<std::uint64_t>(d.minimum));
        // A maximum of -1 becomes all ones, meaning no limit on the attribute's size.
        StoreLe64(e + 152, static_cast<std::uint64_t>(d.maximum));
        e += 160;
    }
    return kAttrDefBytes;
}

const std::uint8_t* NtfsFormatDescriptor(std::uint32_t kind, std::uint32_t* length) noexcept {
    int i;
    // Kinds and slots are numbered differently, and values such as 1 or 4 have no descriptor. For
    // those the result is null and *length is left as it was.
    switch (kind) {
    case 0: i = 0; break;
    case 2: i = 1; break;
    case 3: i = 2; break;
    case 256: i = 3; break;
    case 257: i = 4; break;
    default: return nullptr;
    }
    const Descriptors& d = TheDescriptors();
    if (length != nullptr) *length = d.length[i];
    return d.bytes[i];
}

// --- the formatter volume -------------------------------------------------------------------------------

NtfsFormatVolume::NtfsFormatVolume(MemoryOps* memory, StringOps* /*strings*/, TimeSource* time) noexcept
    : memory_(memory), time_(time), used_(memory), badClusters_(memory) {}

NtfsFormatVolume::~NtfsFormatVolume() = default;

const std::uint8_t* NtfsFormatVolume::Record(std::uint32_t n) const noexcept {
    // Null for a number past the MFT and also before CreateSystemFiles has allocated the records.
    // The returned bytes have no fixups applied, because WriteStructures applies them to a copy.
    if (n >= mftRecords_ || mft_.empty()) return nullptr;
    return mft_.data() + static_cast<std::size_t>(n) * recordSize_;
}

std::uint32_t NtfsFormatVolume::MakeSerial(std::uint32_t seed) noexcept {
    for (;;) {
        std::uint32_t v = seed;
        // Seed 0 asks for a clock-based value, taken from the low half of the time, then the high
        // half, then a constant. A nonzero seed is used directly, which lets SetupGeometry derive
        // the second half of the serial from the first.
        if (v == 0) {
            const std::uint64_t now = time_ != nullptr ? time_->Now() : 0;
            v = static_cast<std::uint32_t>(now);
            if (v == 0) v = static_cast<std::uint32_t>(now >> 32);
            if (v == 0) v = 0x11111111;
        }
        for (int i = 0; i < 4; ++i) {
            // Adds byte i of the value to itself, then rotates right by two bits. From 0x11111111
            // the first round gives 0x11111122 and then 0x84444448.
            v += (v >> (8 * i)) & 0xFF;
            v = (v >> 2) | (v << 30);
        }
        if (v != 0) return v;
        // A result of zero is not accepted as a serial, so the next pass starts from the clock.
        seed = 0;
    }
}

VexlStatus NtfsFormatVolume::CheckGeometry(Vexl::CRWBlock* device, std::uint32_t s, std::uint32_t c) noexcept {
    if (device == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // A sector size of 0 takes the device's own. The cluster size has no such default here and
    // must be a nonzero power of two.
    if (s == 0) s = device->GetSectorSize();
    if (s < 512 || (s & (s - 1)) != 0 || c == 0 || (c & (c - 1)) != 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // A cluster is at least one sector, so a smaller request is raised and not refused.
    if (c < s) c = s;
    if (c > 0x10000) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    device_ = device;
    // Device block numbers are in units of s from here on, which WriteBytes depends on when it
    // shifts byte offsets by sectorShift_.
    device->SetBlockSize(s);
    const std::uint64_t n = device->GetSizeInBlocks();
    if (n < 2) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    deviceSectors_ = n;
    // The device's last sector is left out of the volume and holds the backup boot sector.
    totalSectors_ = n - 1;
    sectorSize_ = s;
    clusterSize_ = c;
    sectorShift_ = Log2(s);
    clusterShift_ = Log2(c);
    // FILE records are at least 1 KiB and index blocks at least 4 KiB. With larger sectors both
    // grow to one sector, so that a record is not smaller than a device block.
    recordSize_ = s > 1024 ? s : 1024;
    indexBlockSize_ = s > 4096 ? s : 4096;
    // Sectors that do not fill a cluster are dropped: 8192 device sectors of 512 bytes leave 8191,
    // and with 4 KiB clusters that is 1023.
    const std::uint64_t clusters = totalSectors_ >> (clusterShift_ - sectorShift_);
    // The mount refuses 0xFFFFFFF9 clusters or more.
    if (clusters >= 0xFFFFFFF9ull) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    totalClusters_ = static_cast<std::uint32_t>(clusters);
    // The mirror fills at least one cluster: with 64 KiB clusters and 1 KiB records it holds 64
    // records. CreateMftMirrFile sets this again from the clusters it obtained.
    mirroredRecords_ = c / recordSize_ > 4 ? c / recordSize_ : 4;
    return VEXL_SUCCESS;
}

VexlStatus NtfsFormatVolume::SetupGeometry(Vexl::CRWBlock* device, std::uint32_t sectorSize, std::uint32_t clusterSize,
                                           const BadSectorRecord* bad, const void* options) noexcept {
    // Just the pointer is kept. The list must stay valid until CreateSystemFiles has read it.
    bad_ = bad;
    // One time is taken for the whole format, so the records and index keys built from it agree.
    created_ = time_ != nullptr ? time_->Now() : 0;
    VexlStatus s = CheckGeometry(device, sectorSize, clusterSize);
    if (s != VEXL_SUCCESS) return s;
    options_ = NtfsFormatOptions::From(options);
    variant_ = options_.variant;
    upcaseMode_ = variant_ == 6 ? VEXL_UPCASE_VISTA : VEXL_UPCASE_NT;

    // Template of the boot sector. The MFT and mirror positions and the checksum are not known
    // yet, so UpdateBootRecord adds them on a copy after placement.
    std::uint8_t* b = image_;
    std::memset(b, 0, sizeof image_);
    b[0] = 0xEB;
    b[1] = 0x52;
    b[2] = 0x90;
    std::memcpy(b + 3, "NTFS    ", 8);
    StoreLe16(b + 0x0B, static_cast<std::uint16_t>(sectorSize_));
    // Up to 64 KiB / 512 = 128 sectors, so the count fits the byte.
    b[0x0D] = static_cast<std::uint8_t>(clusterSize_ / sectorSize_);
    b[0x15] = options_.media;
    StoreLe16(b + 0x18, options_.sectorsPerTrack);
    StoreLe16(b + 0x1A, options_.heads);
    StoreLe32(b + 0x1C, options_.hiddenSectors);
    b[0x24] = 0x80;
    b[0x26] = 0x80;
    StoreLe64(b + 0x28, totalSectors_);
    b[0x40] = static_cast<std::uint8_t>(EncodeBlockSize(recordSize_, clusterSize_));
    b[0x44] = static_cast<std::uint8_t>(EncodeBlockSize(indexBlockSize_, clusterSize_));
    // The 64-bit serial is made of two halves, the upper one mixed from the lower.
    const std::uint32_t low = MakeSerial(0);
    StoreLe32(b + 0x48, low);
    StoreLe32(b + 0x4C, MakeSerial(low));
    NtfsCopyBootCode(b, variant_);
    return VEXL_SUCCESS;
}

VexlStatus NtfsFormatVolume::AllocateClusters(std::uint32_t hint, std::uint32_t count, std::uint32_t* lcn,
                                              std::uint32_t* length, std::uint32_t /*flags*/) noexcept {
    if (count == 0 || count > totalClusters_) return FAIL(VEXL_ERR_NO_SPACE);
    // A hint of 0 means to continue at cursor_, which is how Place calls it. Successive streams
    // thus lie one behind the other until CreateSystemFiles moves the cursor.
    std::uint64_t start = hint != 0 ? hint : cursor_;
    if (start + count > totalClusters_) start = 0;
    for (;;) {
        // The first used cluster of the candidate run, if any.
        std::uint64_t u = start;
        while (u < start + count && !used_.Contains(static_cast<std::uint32_t>(u))) ++u;
        if (u == start + count) break;
        // A scan from cluster 0 that meets a used cluster has nowhere left to go.
        if (start == 0) return FAIL(VEXL_ERR_NO_SPACE);
        // A run starting anywhere from start to u would contain the used cluster u, so the search
        // goes on right behind it.
        start = u + 1 + count > totalClusters_ ? 0 : u + 1;
    }
    if (!used_.Add(static_cast<std::uint32_t>(start), count)) return FAIL(VEXL_ERR_NO_MEMORY);
    *lcn = static_cast<std::uint32_t>(start);
    *length = count;
    // The result is a single contiguous run, so *length equals count on success. The cursor moves
    // just past it.
    cursor_ = static_cast<std::uint32_t>(start + count);
    return VEXL_SUCCESS;
}

std::uint64_t NtfsFormatVolume::LogFileSize(std::uint8_t* buffer) noexcept {
    std::uint64_t size = kLogMaximum;
    // From 2^32 sectors up the log gets the maximum without calculation.
    if (totalSectors_ <= 0xFFFFFFFFull) {
        // One 128th of the volume, clamped and rounded up. With 819199 sectors of 512 bytes that
        // is 3276796 bytes, which rounds to 3276800, or 50 units of 64 KiB.
        size = (totalSectors_ << sectorShift_) / 128;
        if (size < kLogMinimum) size = kLogMinimum;
        if (size > kLogMaximum) size = kLogMaximum;
        size = RoundUp(size, kLogUnit);
    }
    size = RoundUp(size, clusterSize_);
    // The buffer is optional and must hold the returned size. CreateSystemFiles passes null for
    // the size alone, and WriteFill puts the same 0xFF on the device.
    if (buffer != nullptr) std::memset(buffer, 0xFF, size);
    return size;
}

bool NtfsFormatVolume::UpdateBootRecord(std::uint8_t* boot) noexcept {
    // Works on a copy, so the template in image_ keeps its form. Streams 0 and 1 must already be
    // placed, because their start clusters go into the sector.
    std::uint8_t image[512];
    std::memcpy(image, image_, sizeof image);
    StoreLe64(image + 0x28, totalSectors_);
    StoreLe64(image + 0x30, streams_[0].lcn);
    StoreLe64(image + 0x38, streams_[1].lcn);
    // The checksum comes last, as it has to reflect the fields set above.
    StoreLe32(image + 0x50, BootChecksum(image));
    const bool changed = std::memcmp(boot, image, sizeof image) != 0;
    std::memcpy(boot, image, sizeof image);
    return changed;
}

VexlStatus NtfsFormatVolume::Place(std::uint32_t stream, std::uint64_t bytes) noexcept {
    // Rounds up to whole clusters. The exact byte count is kept in size, and a request for 0 bytes
    // fails.
    const std::uint64_t clusters = (bytes + clusterSize_ - 1) >> clusterShift_;
    if (clusters == 0 || clusters > totalClusters_) return FAIL(VEXL_ERR_NO_SPACE);
    std::uint32_t lcn = 0, length = 0;
    VexlStatus s = AllocateClusters(0, static_cast<std::uint32_t>(clusters), &lcn, &length, 0);
    if (s != VEXL_SUCCESS) return s;
    streams_[stream].lcn = lcn;
    streams_[stream].clusters = length;
    streams_[stream].size = bytes;
    return VEXL_SUCCESS;
}

VexlStatus NtfsFormatVolume::CreateSystemFiles(ProgressSink* /*progress*/, std::uint32_t initialRecords,
                                               const char16_t* label, std::uint32_t labelLength,
                                               const void* /*options*/) noexcept {
    if (device_ == nullptr) return FAIL(VEXL_ERR_NOT_INITIALIZED);
    // CreateVolumeFile copies the label into a 256-byte buffer, which holds 128 units.
    if (labelLength > 128) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // With a null buffer the call just returns the size of $Boot.
    const std::uint32_t bootBytes = NtfsBuildBootFile(nullptr, image_, clusterShift_, variant_);
    const std::uint32_t bootClusters = bootBytes >> clusterShift_;

    // Bad sectors: out of the allocation's way, mapped in $Bad later.
    const std::uint32_t shift = clusterShift_ - sectorShift_;
    // The list ends at an entry with count 0. A null list means there are no bad sectors.
    for (const BadSectorRecord* r = bad_; r != nullptr && r->count != 0; ++r) {
        if (r->first + r->count < r->first) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        // A cluster is bad if one of its sectors is. With 8 sectors to a cluster, sectors 100 to
        // 109 touch clusters 12 and 13.
        const std::uint64_t first = r->first >> shift, last = (r->first + r->count - 1) >> shift;
        // Bad sectors beyond the last cluster are refused, and so are those in $Boot, which cannot
        // be moved away from cluster 0.
        if (last >= totalClusters_ || first < bootClusters) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        const auto f = static_cast<std::uint32_t>(first);
        const auto n = static_cast<std::uint32_t>(last - first + 1);
        if (!used_.Add(f, n) || !badClusters_.Add(f, n)) return FAIL(VEXL_ERR_NO_MEMORY);
    }
    // Bits past the last cluster, up to a whole 64-bit word, are set.
    const std::uint64_t padded = RoundUp(totalClusters_, 64);
    // For 1000 clusters the bitmap has 1024 bits, so 24 are padding. They sit in used_ without
    // being clusters, and WriteStructures subtracts them when it reports free space.
    padding_ = static_cast<std::uint32_t>(padded - totalClusters_);
    if (padding_ != 0 && !used_.Add(totalClusters_, padding_)) return FAIL(VEXL_ERR_NO_MEMORY);

    // Records 0 to 26 are needed, as $Reparse is number 26. The count is then rounded up so that
    // the MFT fills whole clusters: 27 records of 1 KiB become 28 with 4 KiB clusters.
    std::uint32_t records = initialRecords < 27 ? 27 : initialRecords;
    if (recordSize_ < clusterSize_)
        records = static_cast<std::uint32_t>(RoundUp(records * recordSize_, clusterSize_) / recordSize_);
    mftRecords_ = records;
    // The scratch buffer has three parts of one record each: the finished attribute, the value it
    // wraps, and the index entries inside that value. Each stage copies from one part into
    // another, so they must not overlap.
    if (!mft_.Allocate(memory_, static_cast<std::size_t>(records) * recordSize_) ||
        !work_.Allocate(memory_, 3ull * recordSize_))
        return FAIL(VEXL_ERR_NO_MEMORY);

    // NTFS compression works with clusters up to 4 KiB, so the option is dropped for larger ones.
    const bool compress = options_.compressRoot && clusterSize_ <= 4096;
    const std::uint64_t bitmapBytes = ((static_cast<std::uint64_t>(totalClusters_) + 7) / 8 + 7) & ~7ull;
    // The order of the calls fixes the layout. The root directory takes no clusters yet, so $Boot
    // is the first to allocate and gets cluster 0, followed by the MFT bitmap and the MFT.
    cursor_ = 0;
    VexlStatus s = CreateRootDir(compress);
    if (s == VEXL_SUCCESS) s = CreateBootFile(bootBytes);
    if (s == VEXL_SUCCESS) s = CreateMftFile(records, ((records + 7) / 8 + 7) & ~7u);
    if (s != VEXL_SUCCESS) return s;
    // The mirror and the files after it start in the middle of the volume, away from the MFT they
    // are meant to back up.
    cursor_ = totalClusters_ / 2;
    s = CreateMftMirrFile(4);
    if (s == VEXL_SUCCESS) s = CreateLogFile(LogFileSize(nullptr));
    if (s == VEXL_SUCCESS) s = CreateVolumeFile(label, labelLength);
    if (s == VEXL_SUCCESS) s = CreateAttrDefFile(kAttrDefBytes);
    if (s == VEXL_SUCCESS) s = CreateBitmapFile(bitmapBytes);
    if (s == VEXL_SUCCESS) s = CreateBadClusFile(bad_);
    if (s == VEXL_SUCCESS) s = CreateSecureFile();
    if (s == VEXL_SUCCESS) s = CreateUpCaseFile(kUpcaseBytes);
    if (s == VEXL_SUCCESS) s = CreateExtendDir();
    if (s == VEXL_SUCCESS) s = CreateQuotaFile();
    if (s == VEXL_SUCCESS) s = CreateObjIdFile();
    if (s == VEXL_SUCCESS) s = CreateReparseFile();
    if (s != VEXL_SUCCESS) return s;
    // The root index goes to the last quarter. It is built after the other system files because it
    // needs the names and sizes of records 0 to 11.
    cursor_ = totalClusters_ / 4 * 3;
    s = AllocateRootIndexBlock();
    if (s == VEXL_SUCCESS) s = InitOtherRecords();
    return s;
}

// --- building the records ---------------------------------------------------------------------------

VexlStatus NtfsFormatVolume::Insert(std::uint32_t record, const std::uint8_t* a, std::uint32_t length) noexcept {
    RecordBuilder rb(RecordBuffer(record), recordSize_);
    return rb.Insert(a, length) ? VEXL_SUCCESS : FAIL(VEXL_ERR_NO_SPACE);
}

VexlStatus NtfsFormatVolume::AddResident(std::uint32_t record, std::uint32_t type, const char16_t* name,
                                         const void* value, std::uint32_t length, std::uint8_t residentFlags,
                                         std::uint16_t flags) noexcept {
    // Checked before MakeResident writes into the first part of the scratch buffer. The record
    // size is a multiple of 8, so rounding the length up cannot exceed it either.
    if (Align8(0x18 + 2 * (name != nullptr ? Units(name) : 0)) + length > recordSize_) return FAIL(VEXL_ERR_NO_SPACE);
    std::uint8_t* a = work_.data();
    return Insert(record, a, MakeResident(a, type, name, value, length, residentFlags, flags));
}

VexlStatus NtfsFormatVolume::AddStream(std::uint32_t record, std::uint32_t type, const char16_t* name,
                                       std::uint32_t stream, std::uint64_t initialized) noexcept {
    // The stream must have been placed before. Since AllocateClusters gives one contiguous run, a
    // single range from VCN 0 describes it completely.
    const NtfsFormatStream& st = streams_[stream];
    RunList runs;
    if (runs.Init(memory_, kRunHint) != VEXL_SUCCESS || !runs.AddRange(Vcn(0), Lcn(st.lcn), st.clusters))
        return FAIL(VEXL_ERR_NO_MEMORY);
    std::uint8_t* a = work_.data();
    const std::uint64_t allocated = static_cast<std::uint64_t>(st.clusters) << clusterShift_;
    return Insert(record, a,
                  MakeNonResident(a, recordSize_, type, name, &runs, st.clusters, allocated, st.size, initialized));
}

VexlStatus NtfsFormatVolume::AddViewRoot(std::uint32_t record, const char16_t* name, std::uint32_t collation,
                                         const std::uint8_t* entries, std::uint32_t length) noexcept {
    std::uint8_t* e = work_.data() + 2 * recordSize_;
    std::uint8_t* v = work_.data() + recordSize_;
    // The 64 bytes cover the 32-byte root header and the 16-byte end entry, with some to spare, so
    // both scratch parts suffice.
    if (length + 64 > recordSize_) return FAIL(VEXL_ERR_NO_SPACE);
    if (length != 0) std::memcpy(e, entries, length);
    // The end entry is added here, so callers pass just the real entries, already sorted. With
    // none, the index is empty but complete.
    const std::uint32_t end = MakeIndexEntry(e + length, 0, nullptr, 0, nullptr, 0, 0x02, 0);
    const std::uint32_t n = MakeIndexRoot(v, 0, collation, indexBlockSize_, clusterSize_, e, length + end, false);
    return AddResident(record, kAttrIndexRoot, name, v, n, 0, 0);
}

// A record with its $STANDARD_INFORMATION, $FILE_NAME and, for 3, 4, 5 and 7, its own descriptor.
VexlStatus NtfsFormatVolume::StartRecord(std::uint32_t record, std::uint32_t attributes) noexcept {
    const SystemFile* f = nullptr;
    for (const SystemFile& x : kFiles)
        if (x.record == record) f = &x;
    // The two-argument form lets CreateRootDir pass attributes that differ from the table's.
    if (f == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    RecordBuilder rb(RecordBuffer(record), recordSize_);
    rb.Init(record, f->flags);
    // The size goes into $FILE_NAME, so streams of the listed records must be placed before this
    // call. For the others the name shows 0, because their unnamed data is empty or absent.
    std::uint64_t size = 0;
    switch (record) {
    case 0: case 1: case 2: case 4: case 6: case 7: case 10: size = streams_[record].size; break;
    default: break;
    }
    // Records 24 to 26 have $Extend as parent, the rest the root. The value is kept in fileNames_
    // because AllocateRootIndexBlock uses the same bytes as index keys.
    fileNameLength_[record] = MakeFileName(fileNames_[record], record >= 24 ? Reference(11) : Reference(5), created_,
                                           RoundUp(size, clusterSize_), size, attributes, f->name);
    std::uint8_t info[72];
    VexlStatus s = AddResident(record, kAttrStandardInfo, nullptr, info,
                               MakeStandardInfo(info, created_, attributes, f->security), 0, 0);
    if (s == VEXL_SUCCESS)
        s = AddResident(record, kAttrFileName, nullptr, fileNames_[record], fileNameLength_[record], 1, 0);
    // A record has either an id in $STANDARD_INFORMATION or a descriptor of its own, not both.
    if (s == VEXL_SUCCESS && f->security < kSecureIdFirst) {
        std::uint32_t length = 0;
        const std::uint8_t* d = NtfsFormatDescriptor(f->security, &length);
        s = AddResident(record, kAttrSecurity, nullptr, d, length, 0, 0);
    }
    return s;
}

VexlStatus NtfsFormatVolume::StartRecord(std::uint32_t record) noexcept {
    for (const SystemFile& x : kFiles)
        if (x.record == record) return StartRecord(record, x.attributes);
    return FAIL(VEXL_ERR_INVALID_PARAMETER);
}

// The name index and its first block come with AllocateRootIndexBlock.
VexlStatus NtfsFormatVolume::CreateRootDir(bool compress) noexcept {
    // Remembered because the $INDEX_ROOT attribute, made much later, has to carry the matching
    // flag.
    rootCompressed_ = compress;
    return StartRecord(5, compress ? 0x10000806 : 0x10000006);
}

VexlStatus NtfsFormatVolume::CreateBootFile(std::uint32_t size) noexcept {
    VexlStatus s = Place(7, size);
    // The boot sector is sector 0 of the volume, so this file cannot lie elsewhere.
    // WriteBootSectors writes to offset 0 without looking at the stream.
    if (s == VEXL_SUCCESS && streams_[7].lcn != 0) s = FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (s == VEXL_SUCCESS) s = StartRecord(7);
    return s == VEXL_SUCCESS ? AddStream(7, kAttrData, nullptr, 7, size) : s;
}

VexlStatus NtfsFormatVolume::CreateMftFile(std::uint32_t records, std::uint32_t bitmapBytes) noexcept {
    // The bitmap has its own stream slot because slot 0 belongs to the MFT's data. Both are placed
    // before the record starts, since its name needs the MFT's size.
    VexlStatus s = Place(kMftBitmapStream, bitmapBytes);
    if (s == VEXL_SUCCESS) s = Place(0, static_cast<std::uint64_t>(records) * recordSize_);
    if (s == VEXL_SUCCESS) s = StartRecord(0);
    if (s == VEXL_SUCCESS) s = AddStream(0, kAttrBitmap, nullptr, kMftBitmapStream, bitmapBytes);
    return s == VEXL_SUCCESS ? AddStream(0, kAttrData, nullptr, 0, streams_[0].size) : s;
}

VexlStatus NtfsFormatVolume::CreateMftMirrFile(std::uint32_t records) noexcept {
    VexlStatus s = Place(1, RoundUp(static_cast<std::uint64_t>(records) * recordSize_, clusterSize_));
    if (s != VEXL_SUCCESS) return s;
    // The mirror takes as many records as its clusters hold, 64 with 64 KiB clusters. The MFT is
    // rounded to whole clusters too, so that many records exist to be copied.
    mirroredRecords_ =
        static_cast<std::uint32_t>((static_cast<std::uint64_t>(streams_[1].clusters) << clusterShift_) / recordSize_);
    s = StartRecord(1);
    return s == VEXL_SUCCESS ? AddStream(1, kAttrData, nullptr, 1, streams_[1].size) : s;
}

// Common path for files whose unnamed data is one stream. The stream slot has the record's number,
// which StartRecord also uses to find the size.
VexlStatus NtfsFormatVolume::CreateDataFile(std::uint32_t record, std::uint64_t size) noexcept {
    VexlStatus s = Place(record, size);
    if (s == VEXL_SUCCESS) s = StartRecord(record);
    return s == VEXL_SUCCESS ? AddStream(record, kAttrData, nullptr, record, size) : s;
}

VexlStatus NtfsFormatVolume::CreateLogFile(std::uint64_t size) noexcept { return CreateDataFile(2, size); }
VexlStatus NtfsFormatVolume::CreateAttrDefFile(std::uint32_t size) noexcept { return CreateDataFile(4, size); }
VexlStatus NtfsFormatVolume::CreateBitmapFile(std::uint64_t size) noexcept { return CreateDataFile(6, size); }
VexlStatus NtfsFormatVolume::CreateUpCaseFile(std::uint32_t size) noexcept { return CreateDataFile(10, size); }

VexlStatus NtfsFormatVolume::CreateVolumeFile(const char16_t* label, std::uint32_t length) noexcept {
    VexlStatus s = StartRecord(3);
    if (s != VEXL_SUCCESS) return s;
    std::uint8_t name[256];
    for (std::uint32_t i = 0; i < length; ++i) StoreLe16(name + 2 * i, static_cast<std::uint16_t>(label[i]));
    // Without a label the attribute is still created, with an empty value.
    s = AddResident(3, kAttrVolumeName, nullptr, name, 2 * length, 0, 0);
    std::uint8_t info[12] = {};
    info[8] = 3;  // version 3.0, not dirty
    if (s == VEXL_SUCCESS) s = AddResident(3, kAttrVolumeInfo, nullptr, info, sizeof info, 0, 0);
    return s == VEXL_SUCCESS ? AddResident(3, kAttrData, nullptr, nullptr, 0, 0, 0) : s;
}

// "$Bad" spans the volume: the bad clusters mapped, the rest without clusters.
VexlStatus NtfsFormatVolume::CreateBadClusFile(const BadSectorRecord* /*bad: already in badClusters_*/) noexcept {
    VexlStatus s = StartRecord(8);
    // The unnamed data of this file is empty, and the bad clusters are in the named stream added
    // below.
    if (s == VEXL_SUCCESS) s = AddResident(8, kAttrData, nullptr, nullptr, 0, 0, 0);
    if (s != VEXL_SUCCESS) return s;
    RunList runs;
    if (runs.Init(memory_, kRunUnlimited) != VEXL_SUCCESS) return FAIL(VEXL_ERR_NO_MEMORY);
    // Gaps and bad ranges alternate up to the end of the volume. With 100 clusters and 10 to 11
    // bad, the runs are 0-9 sparse, 10-11 mapped onto themselves, and 12-99 sparse. This needs
    // ranges in ascending order.
    std::uint32_t at = 0, first = 0, count = 0;
    bool more = badClusters_.FirstRange(&first, &count);
    bool ok = true;
    while (ok && at < totalClusters_) {
        if (!more || first > at) {
            const std::uint32_t to = more ? first : totalClusters_;
            ok = runs.AddRange(Vcn(at), kSparseLcn, to - at);
            at = to;
        } else {
            ok = runs.AddRange(Vcn(first), Lcn(first), count);
            at = first + count;
            more = badClusters_.NextRange(&first, &count);
        }
    }
    if (!ok) return FAIL(VEXL_ERR_NO_MEMORY);
    const std::uint64_t bytes = static_cast<std::uint64_t>(totalClusters_) << clusterShift_;
    std::uint8_t* a = work_.data();
    // A device with more bad ranges than one record can map cannot be formatted.
    const std::uint32_t n = MakeNonResident(a, recordSize_, kAttrData, u"$Bad", &runs, totalClusters_, bytes, bytes, 0);
    return Insert(8, a, n);
}

// $SDS holds the two descriptors and, one block further on, their mirror copies; $SDH and $SII index
// them by hash and by id.
VexlStatus NtfsFormatVolume::CreateSecureFile() noexcept {
    std::uint32_t lens[2] = {};
    const std::uint8_t* descs[2] = {NtfsFormatDescriptor(256, &lens[0]), NtfsFormatDescriptor(257, &lens[1])};
    // Entries start on 16-byte boundaries. The first has a 20-byte header and a 116-byte
    // descriptor, so the second starts at 144.
    const std::uint32_t offsets[2] = {0, (20 + lens[0] + 15) & ~15u};
    // The size reaches to the end of the second mirror copy: 0x40000 + 144 + 136 = 262424 bytes.
    VexlStatus s = Place(9, kSdsBlock + offsets[1] + 20 + lens[1]);
    if (s != VEXL_SUCCESS) return s;
    if (!sds_.Allocate(memory_, static_cast<std::size_t>(streams_[9].clusters) << clusterShift_))
        return FAIL(VEXL_ERR_NO_MEMORY);
    std::uint8_t sdh[2][48], sii[2][40];
    std::uint32_t sdhLength[2], siiLength[2];
    for (int i = 0; i < 2; ++i) {
        std::uint8_t* e = sds_.data() + offsets[i];
        // The header is hash, id, offset and length. The $SDH key is its first eight bytes and the
        // $SII key the id alone, so the entries below are cut from it directly.
        StoreLe32(e, NtfsSecurityHash(descs[i], lens[i]));
        StoreLe32(e + 4, kSecureIdFirst + i);
        StoreLe64(e + 8, offsets[i]);
        StoreLe32(e + 16, 20 + lens[i]);
        std::memcpy(e + 20, descs[i], lens[i]);
        // The mirror is an exact copy, so its header also names the offset of the first copy and
        // not its own.
        std::memcpy(e + kSdsBlock, e, 20 + lens[i]);
        std::uint8_t data[24];
        std::memcpy(data, e, 20);
        data[20] = 0x49;
        data[21] = 0;
        data[22] = 0x49;
        data[23] = 0;
        sdhLength[i] = MakeIndexEntry(sdh[i], 0, e, 8, data, 24, 0, 0);
        // The entry was sized for 24 data bytes and stays 48 long, but the declared data length is
        // 20. The last four bytes are carried without being counted.
        StoreLe16(sdh[i] + 2, 20);
        siiLength[i] = MakeIndexEntry(sii[i], 0, e + 4, 4, e, 20, 0, 0);
    }
    s = StartRecord(9);
    if (s == VEXL_SUCCESS) s = AddStream(9, kAttrData, u"$SDS", 9, streams_[9].size);
    // Holds two $SDH entries of 48 bytes. The $SII entries, 40 bytes each, reuse it afterwards,
    // which works because AddViewRoot has copied the first list by then.
    std::uint8_t list[96];
    // $SDH in hash order (then id), $SII in id order.
    const int lo = LoadLe32(sdh[0] + 16) <= LoadLe32(sdh[1] + 16) ? 0 : 1;
    std::memcpy(list, sdh[lo], sdhLength[lo]);
    std::memcpy(list + sdhLength[lo], sdh[1 - lo], sdhLength[1 - lo]);
    if (s == VEXL_SUCCESS) s = AddViewRoot(9, u"$SDH", 0x12, list, sdhLength[0] + sdhLength[1]);
    std::memcpy(list, sii[0], siiLength[0]);
    std::memcpy(list + siiLength[0], sii[1], siiLength[1]);
    if (s == VEXL_SUCCESS) s = AddViewRoot(9, u"$SII", 0x10, list, siiLength[0] + siiLength[1]);
    return s;
}

// $ObjId, $Quota and $Reparse, in name order; their names do not depend on anything laid out.
VexlStatus NtfsFormatVolume::CreateExtendDir() noexcept {
    VexlStatus s = StartRecord(11);
    if (s != VEXL_SUCCESS) return s;
    std::uint8_t* e = work_.data() + 2 * recordSize_;
    std::uint8_t* v = work_.data() + recordSize_;
    std::uint32_t n = 0;
    // These records are started later, so their names are built here first. StartRecord then
    // produces the same values, because time, parent and size 0 are the same in both places.
    for (std::uint32_t r : {25u, 24u, 26u}) {
        for (const SystemFile& f : kFiles)
            if (f.record == r)
                fileNameLength_[r] = MakeFileName(fileNames_[r], Reference(11), created_, 0, 0, f.attributes, f.name);
        n += MakeIndexEntry(e + n, Reference(r), fileNames_[r], fileNameLength_[r], nullptr, 0, 0, 0);
    }
    n += MakeIndexEntry(e + n, 0, nullptr, 0, nullptr, 0, 0x02, 0);
    // The entries take 96 + 96 + 104 bytes and the end entry 16, in all 312, so the index fits in
    // the record and needs no block of its own.
    const std::uint32_t m = MakeIndexRoot(v, kAttrFileName, 1, indexBlockSize_, clusterSize_, e, n, false);
    return AddResident(11, kAttrIndexRoot, u"$I30", v, m, 0, 0);
}

VexlStatus NtfsFormatVolume::CreateQuotaFile() noexcept {
    VexlStatus s = StartRecord(24);
    // Both indexes start empty. RecordBuilder sorts them by name, so the order of these calls
    // affects only the instance numbers.
    if (s == VEXL_SUCCESS) s = AddViewRoot(24, u"$O", 0x11, nullptr, 0);
    return s == VEXL_SUCCESS ? AddViewRoot(24, u"$Q", 0x10, nullptr, 0) : s;
}

VexlStatus NtfsFormatVolume::CreateObjIdFile() noexcept {
    VexlStatus s = StartRecord(25);
    return s == VEXL_SUCCESS ? AddViewRoot(25, u"$O", 0x13, nullptr, 0) : s;
}

VexlStatus NtfsFormatVolume::CreateReparseFile() noexcept {
    VexlStatus s = StartRecord(26);
    return s == VEXL_SUCCESS ? AddViewRoot(26, u"$R", 0x13, nullptr, 0) : s;
}

// The root's $I30: every name lives in the first index block, the root holds only the end entry
// that points there.
VexlStatus NtfsFormatVolume::AllocateRootIndexBlock() noexcept {
    VexlStatus s = Place(kRootIndexStream, indexBlockSize_);
    if (s != VEXL_SUCCESS) return s;
    std::uint8_t* e = work_.data() + 2 * recordSize_;
    std::uint8_t* v = work_.data() + recordSize_;
    // Flags 0x03 mark the last entry and a child block, here the one at VCN 0. That makes the
    // entry 24 bytes long.
    const std::uint32_t end = MakeIndexEntry(e, 0, nullptr, 0, nullptr, 0, 0x03, 0);
    const std::uint32_t n = MakeIndexRoot(v, kAttrFileName, 1, indexBlockSize_, clusterSize_, e, end, true);
    s = AddResident(5, kAttrIndexRoot, u"$I30", v, n, 0, rootCompressed_ ? kFlagCompressed : 0);
    if (s == VEXL_SUCCESS) s = AddStream(5, kAttrIndexAlloc, u"$I30", kRootIndexStream, indexBlockSize_);
    // Bit 0 marks the single index block as in use. The value is padded to 8 bytes.
    const std::uint8_t bits[8] = {1};
    if (s == VEXL_SUCCESS) s = AddResident(5, kAttrBitmap, u"$I30", bits, sizeof bits, 0, 0);
    if (s != VEXL_SUCCESS) return s;

    if (!index_.Allocate(memory_, indexBlockSize_)) return FAIL(VEXL_ERR_NO_MEMORY);
    // Records 0 to 11 are the root's entries, the root itself included under its name ".".
    // Insertion sort puts them in index order, which lookups by name depend on.
    std::uint32_t order[12];
    for (std::uint32_t i = 0; i < 12; ++i) order[i] = i;
    for (std::uint32_t i = 1; i < 12; ++i)
        for (std::uint32_t j = i; j > 0 && CompareFileNameKeys(fileNames_[order[j]], fileNames_[order[j - 1]]) < 0; --j) {
            const std::uint32_t t = order[j];
            order[j] = order[j - 1];
            order[j - 1] = t;
        }
    std::uint8_t* x = index_.data();
    StoreLe32(x, 0x58444E49);  // "INDX"
    const std::uint32_t usaCount = indexBlockSize_ / 512 + 1;
    StoreLe16(x + 4, 0x28);
    StoreLe16(x + 6, static_cast<std::uint16_t>(usaCount));
    // For a 4 KiB block the sequence array has 9 slots, so it ends at 0x3A and the first entry is
    // at 0x40.
    const std::uint32_t firstEntry = Align8(0x28 + 2 * usaCount);
    std::uint32_t at = firstEntry;
    for (std::uint32_t i = 0; i < 12; ++i) {
        const std::uint32_t r = order[i];
        at += MakeIndexEntry(x + at, Reference(r), fileNames_[r], fileNameLength_[r], nullptr, 0, 0, 0);
    }
    at += MakeIndexEntry(x + at, 0, nullptr, 0, nullptr, 0, 0x02, 0);
    if (at > indexBlockSize_) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // These three count from the index header at 0x18: first entry, end of the used part, and end
    // of the block.
    StoreLe32(x + 0x18, firstEntry - 0x18);
    StoreLe32(x + 0x1C, at - 0x18);
    StoreLe32(x + 0x20, indexBlockSize_ - 0x18);
    return VEXL_SUCCESS;
}

// Records 12-15: the reserved-record template; the rest of the initial MFT: empty records.
VexlStatus NtfsFormatVolume::InitOtherRecords() noexcept {
    for (std::uint32_t n = 12; n < mftRecords_; ++n) {
        // The three files under $Extend have their records already, and Init would erase them.
        if (n >= 24 && n <= 26) continue;
        std::uint8_t* b = RecordBuffer(n);
        RecordBuilder rb(b, recordSize_);
        rb.Init(n, 0);
        if (n <= 15) {
            const std::uint32_t t = NtfsCopyRecordTemplate(nullptr);
            // The template replaces the end marker that Init wrote, so its full length is counted
            // as in use.
            if (rb.FirstAttr() + t > recordSize_) return FAIL(VEXL_ERR_INVALID_PARAMETER);
            NtfsCopyRecordTemplate(b + rb.FirstAttr());
            StoreLe32(b + rec::kBytesInUse, rb.FirstAttr() + t);
            StoreLe16(b + rec::kFlags, rec::kInUse);
            // The template was copied directly and not through Insert, so the next instance number
            // has to be set by hand.
            StoreLe16(b + rec::kNextInstance, 3);
        } else {
            // Free records get sequence 0 in place of the 1 that Init stored.
            StoreLe16(b + rec::kSequence, 0);
        }
    }
    return VEXL_SUCCESS;
}

// --- the write phase ----------------------------------------------------------------------------------

bool NtfsFormatVolume::Cancelled(ProgressSink* progress) noexcept {
    // Without a progress sink the format cannot be cancelled.
    return progress != nullptr && progress->IsCancelled(0);
}

VexlStatus NtfsFormatVolume::WriteBytes(std::uint64_t offset, const void* data, std::uint64_t length) noexcept {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // At most 1 GiB a call, so that the block count stays well inside 32 bits.
    while (length != 0) {
        const std::uint64_t part = length < (1ull << 30) ? length : (1ull << 30);
        // Offset and length must be whole sectors, because the shifts drop a remainder. Callers
        // pass multiples of a cluster or of a sector.
        const std::uint64_t block = offset >> sectorShift_;
        const VexlStatus s = device_->Write(&block, p, static_cast<std::uint32_t>(part >> sectorShift_));
        if (s != VEXL_SUCCESS) return FAIL(s);
        offset += part;
        p += part;
        length -= part;
    }
    return VEXL_SUCCESS;
}

VexlStatus NtfsFormatVolume::WriteStream(std::uint32_t stream, const std::uint8_t* data, std::uint64_t length,
                                         std::uint64_t skip) noexcept {
    const NtfsFormatStream& st = streams_[stream];
    const std::uint64_t allocated = static_cast<std::uint64_t>(st.clusters) << clusterShift_;
    if (length > allocated || skip > allocated) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // The data is copied into a buffer of the stream's full allocation, so the last cluster is
    // written whole even when the data ends inside it.
    MemBuffer<std::uint8_t> buffer;
    if (!buffer.Allocate(memory_, allocated)) return FAIL(VEXL_ERR_NO_MEMORY);
    if (length != 0) std::memcpy(buffer.data(), data, length);
    // Skip leaves the first bytes on the device untouched. WriteStructures uses it to keep the
    // boot sector out of the $Boot write.
    return WriteBytes((static_cast<std::uint64_t>(st.lcn) << clusterShift_) + skip, buffer.data() + skip,
                      allocated - skip);
}

VexlStatus NtfsFormatVolume::WriteFill(std::uint32_t stream, std::uint8_t fill) noexcept {
    const NtfsFormatStream& st = streams_[stream];
    const std::uint64_t allocated = static_cast<std::uint64_t>(st.clusters) << clusterShift_;
    // One buffer of at most 1 MiB is written repeatedly, so memory use does not grow with the
    // stream.
    const std::uint64_t chunk = allocated < (1u << 20) ? allocated : (1u << 20);
    MemBuffer<std::uint8_t> buffer;
    if (!buffer.Allocate(memory_, chunk)) return FAIL(VEXL_ERR_NO_MEMORY);
    std::memset(buffer.data(), fill, chunk);
    for (std::uint64_t done = 0; done < allocated; done += chunk) {
        const std::uint64_t part = allocated - done < chunk ? allocated - done : chunk;
        const VexlStatus s = WriteBytes((static_cast<std::uint64_t>(st.lcn) << clusterShift_) + done, buffer.data(), part);
        if (s != VEXL_SUCCESS) return s;
    }
    return VEXL_SUCCESS;
}

VexlStatus NtfsFormatVolume::WriteBitmap(ProgressSink* progress) noexcept {
    const NtfsFormatStream& st = streams_[6];
    const std::uint64_t allocated = static_cast<std::uint64_t>(st.clusters) << clusterShift_;
    // Whole 4 KiB blocks of bits, several to a write.
    const std::uint64_t chunk = allocated < (1u << 20) ? allocated : (1u << 20);
    MemBuffer<std::uint8_t> buffer;
    if (!buffer.Allocate(memory_, chunk)) return FAIL(VEXL_ERR_NO_MEMORY);
    if (progress != nullptr) {
        // Progress counts clusters, rounded up to whole bytes of bitmap. The last report below
        // uses the same rounding, so it ends exactly at the total.
        const std::uint64_t total = RoundUp(totalClusters_, 8), zero = 0;
        progress->SetTotal(&total);
        progress->SetDone(&zero);
    }
    std::uint32_t first = 0, count = 0;
    bool more = used_.FirstRange(&first, &count);
    for (std::uint64_t done = 0; done < allocated; done += chunk) {
        if (Cancelled(progress)) return FAIL(VEXL_ERR_CANCELLED);
        const std::uint64_t part = allocated - done < chunk ? allocated - done : chunk;
        std::memset(buffer.data(), 0, part);
        // Cluster numbers covered by this chunk. A full 1 MiB chunk holds 8388608 bits.
        const std::uint64_t lo = done * 8, hi = (done + part) * 8;
        while (more && first < hi) {
            const std::uint64_t end = static_cast<std::uint64_t>(first) + count;
            const std::uint64_t a = first > lo ? first : lo;
            const std::uint64_t b = end < hi ? end : hi;
            if (a < b) BitsSet(buffer.data(), static_cast<std::uint32_t>(a - lo), static_cast<std::uint32_t>(b - a));
            // A range that reaches into the next chunk stays current. Clusters 8388600 to 8388615
            // set 8 bits in the first chunk and, after this break, 8 more in the second. Advancing
            // here would lose the rest.
            if (end > hi) break;
            more = used_.NextRange(&first, &count);
        }
        const VexlStatus s = WriteBytes((static_cast<std::uint64_t>(st.lcn) << clusterShift_) + done, buffer.data(), part);
        if (s != VEXL_SUCCESS) return s;
        if (progress != nullptr) {
            std::uint64_t reached = hi < totalClusters_ ? hi : RoundUp(totalClusters_, 8);
            progress->SetDone(&reached);
        }
    }
    return VEXL_SUCCESS;
}

VexlStatus NtfsFormatVolume::ClearOldBootSectors() noexcept {
    MemBuffer<std::uint8_t> zero;
    if (!zero.Allocate(memory_, sectorSize_)) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = WriteBytes(0, zero.data(), sectorSize_);
    // The backup is cleared too, because an old copy there could still identify the former file
    // system.
    if (s == VEXL_SUCCESS) s = WriteBytes(totalSectors_ << sectorShift_, zero.data(), sectorSize_);
    return s;
}

VexlStatus NtfsFormatVolume::WriteBootSectors() noexcept {
    MemBuffer<std::uint8_t> boot;
    const std::uint32_t bootBytes = NtfsBuildBootFile(nullptr, image_, clusterShift_, variant_);
    // At least one sector is allocated, since a full sector is written from this buffer in both
    // places.
    if (!boot.Allocate(memory_, bootBytes > sectorSize_ ? bootBytes : sectorSize_)) return FAIL(VEXL_ERR_NO_MEMORY);
    NtfsBuildBootFile(boot.data(), image_, clusterShift_, variant_);
    // Replaces the first 512 bytes with the completed boot sector, which now has the MFT positions
    // and the checksum.
    UpdateBootRecord(boot.data());
    // The backup sits in the sector right after the volume's counted sectors, where NTFS looks for it.
    VexlStatus s = WriteBytes(totalSectors_ << sectorShift_, boot.data(), sectorSize_);
    // The primary goes last. Until this write succeeds, sector 0 holds the zeros from
    // ClearOldBootSectors.
    if (s == VEXL_SUCCESS) s = WriteBytes(0, boot.data(), sectorSize_);
    return s;
}

VexlStatus NtfsFormatVolume::WriteStructures(ProgressSink* progress) noexcept {
    // The records exist only after CreateSystemFiles, so it has to run first.
    if (mft_.empty()) return FAIL(VEXL_ERR_NOT_INITIALIZED);
    if (Cancelled(progress)) return FAIL(VEXL_ERR_CANCELLED);
    // An older file system's boot sectors go first, so nothing mounts a half-made volume.
    VexlStatus s = ClearOldBootSectors();
    if (s != VEXL_SUCCESS) return s;
    if (progress != nullptr) progress->Message(1, "Creating file system structures");

    // $Boot past the boot sector's own sector (that one is written last).
    {
        MemBuffer<std::uint8_t> boot;
        const std::uint32_t bytes = NtfsBuildBootFile(nullptr, image_, clusterShift_, variant_);
        if (!boot.Allocate(memory_, bytes)) return FAIL(VEXL_ERR_NO_MEMORY);
        NtfsBuildBootFile(boot.data(), image_, clusterShift_, variant_);
        if (bytes > sectorSize_) s = WriteStream(7, boot.data(), bytes, sectorSize_);
        if (s != VEXL_SUCCESS) return s;
    }
    if (Cancelled(progress)) return FAIL(VEXL_ERR_CANCELLED);
    {
        std::uint8_t bits[8] = {};
        // Records 0 to 15 and 24 to 26 are in use. This must agree with kFiles and with the in-use
        // flag InitOtherRecords gives to 12 to 15.
        BitsSet(bits, 0, 16);
        BitsSet(bits, 24, 3);
        s = WriteStream(kMftBitmapStream, bits, sizeof bits, 0);
        if (s != VEXL_SUCCESS) return s;
    }
    // The log is filled with 0xFF, so it holds no restart or log records from earlier contents.
    s = WriteFill(2, 0xFF);
    if (s != VEXL_SUCCESS) return s;
    if (Cancelled(progress)) return FAIL(VEXL_ERR_CANCELLED);
    {
        std::uint8_t table[kAttrDefBytes];
        NtfsBuildAttrDef(table);
        s = WriteStream(4, table, sizeof table, 0);
        if (s != VEXL_SUCCESS) return s;
    }
    if (progress != nullptr)
        progress->Message(2, upcaseMode_ == VEXL_UPCASE_VISTA ? "Creating $UpCase for use in Windows Vista\n"
                                                              : "Creating $UpCase for use in Windows NT/2K/XP\n");
    {
        MemBuffer<char16_t> table;
        if (!table.Allocate(memory_, kUpcaseBytes / 2)) return FAIL(VEXL_ERR_NO_MEMORY);
        BuildUpcaseTable(upcaseMode_, table.data());
        MemBuffer<std::uint8_t> bytes;
        if (!bytes.Allocate(memory_, kUpcaseBytes)) return FAIL(VEXL_ERR_NO_MEMORY);
        // The table is built in the machine's own order and stored little-endian unit by unit.
        for (std::uint32_t i = 0; i < kUpcaseBytes / 2; ++i)
            StoreLe16(bytes.data() + 2 * i, static_cast<std::uint16_t>(table[i]));
        s = WriteStream(10, bytes.data(), kUpcaseBytes, 0);
        if (s != VEXL_SUCCESS) return s;
    }
    s = WriteStream(9, sds_.data(), sds_.bytes(), 0);
    if (s != VEXL_SUCCESS) return s;
    if (Cancelled(progress)) return FAIL(VEXL_ERR_CANCELLED);
    {
        MemBuffer<std::uint8_t> block;
        if (!block.Allocate(memory_, indexBlockSize_)) return FAIL(VEXL_ERR_NO_MEMORY);
        // Fixups replace the last two bytes of each 512-byte stride, so they go on a copy and
        // index_ stays readable.
        std::memcpy(block.data(), index_.data(), indexBlockSize_);
        if (ApplyFixups(block.data(), indexBlockSize_) != FixupResult::kOk) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        s = WriteStream(kRootIndexStream, block.data(), indexBlockSize_, 0);
        if (s != VEXL_SUCCESS) return s;
    }
    if (Cancelled(progress)) return FAIL(VEXL_ERR_CANCELLED);
    // Every record of the initial MFT, then the mirror of the first ones.
    {
        MemBuffer<std::uint8_t> image;
        if (!image.Allocate(memory_, mft_.bytes())) return FAIL(VEXL_ERR_NO_MEMORY);
        std::memcpy(image.data(), mft_.data(), mft_.bytes());
        // Each record has its own update sequence, so fixups are applied record by record and not
        // to the image as a whole.
        for (std::uint32_t n = 0; n < mftRecords_; ++n)
            if (ApplyFixups(image.data() + static_cast<std::size_t>(n) * recordSize_, recordSize_) != FixupResult::kOk)
                return FAIL(VEXL_ERR_INVALID_PARAMETER);
        s = WriteStream(0, image.data(), mft_.bytes(), 0);
        // The mirror is taken from the same fixed-up image, so its records are identical to those
        // in the MFT.
        if (s == VEXL_SUCCESS)
            s = WriteStream(1, image.data(), static_cast<std::uint64_t>(mirroredRecords_) * recordSize_, 0);
        if (s != VEXL_SUCCESS) return s;
    }

    if (progress != nullptr) progress->Message(2, "Creating Bitmap");
    s = WriteBitmap(progress);
    if (s != VEXL_SUCCESS) return s;
    if (Cancelled(progress)) return FAIL(VEXL_ERR_CANCELLED);

    // Only now does the volume become visible.
    s = WriteBootSectors();
    // The flush comes after both boot sectors, and its failure fails the format as well.
    if (s == VEXL_SUCCESS) s = device_->Flush();
    if (s != VEXL_SUCCESS) return FAIL(s);

    if (progress != nullptr) {
        progress->Message(1, "Format complete");
        std::uint32_t hundredths = 0;
        const std::uint64_t total = static_cast<std::uint64_t>(totalClusters_) << clusterShift_;
        std::uint32_t whole = BytesToGbParts(&total, &hundredths);
        progress->Message(1, "%u.%02u Gb total disk space", whole, hundredths);
        // The padding bits are in used_ but are not clusters. Bad clusters do count as used here.
        const std::uint64_t used = used_.Total() - padding_;
        const std::uint64_t available = (totalClusters_ - used) << clusterShift_;
        whole = BytesToGbParts(&available, &hundredths);
        progress->Message(1, "%u.%02u Gb are available", whole, hundredths);
    }
    return VEXL_SUCCESS;
}

}  // namespace Vexl

// --- entry points ---------------------------------------------------------------------------------------

bool GetNtfsClusterSizeRange(const std::uint64_t* sectors, std::uint16_t sectorSize, ClusterSizeRange* range) noexcept {
    if (sectors == nullptr) return false;
    const std::uint64_t n = *sectors;
    const std::uint32_t s = sectorSize;
    // The lower bound is in sectors: 40960 of 512 bytes are 20 MiB.
    if (n < 0xA000 || s < 512 || s > 0x8000) return false;
    std::uint32_t minimum = s;
    // The steps depend on the sector count, not on bytes. With 512-byte sectors the default grows
    // at 512 MiB, 1 GiB and 2 GiB.
    std::uint32_t def = n < 0x100000 ? 512 : n < 0x200000 ? 1024 : n < 0x400000 ? 2048 : 4096;
    if (def < s) def = s;
    // Cluster numbers must fit 32 bits, so larger volumes need more sectors to a cluster. For 2^33
    // sectors of 512 bytes, k = 1 still leaves 2^32, so k becomes 2 and the minimum is 2048.
    if (n > 0xFFFFFFFFull) {
        std::uint32_t k = 1;
        while ((n >> k) > 0xFFFFFFFFull) ++k;
        const std::uint64_t m = static_cast<std::uint64_t>(s) << k;
        if (m > 0x10000) return false;
        minimum = static_cast<std::uint32_t>(m);
        if (def < minimum) def = minimum;
    }
    // With a null range the call just answers whether the volume can be formatted.
    if (range != nullptr) {
        range->minimum = minimum;
        range->maximum = 0x10000;
        range->defaultSize = def;
    }
    return true;
}

VexlStatus FormatNtfs(MemoryOps* memory, Vexl::CRWBlock* device, StringOps* strings, TimeSource* time,
                      ProgressSink* progress, std::uint16_t sectorSize, std::uint32_t clusterSize, NameType labelType,
                      const void* label, const BadSectorRecord* badSectors, const void* options) noexcept {
    using namespace Vexl;
    if (memory == nullptr || device == nullptr) return VEXL_FAIL(kModNtformat, VEXL_ERR_INVALID_PARAMETER);
    if (device->IsReadOnly()) return VEXL_FAIL(kModNtformat, VEXL_ERR_READ_ONLY);
    NameString name(memory);
    if (label != nullptr) {
        // An empty label, or one of another name type, is treated like no label.
        const bool present = (labelType == VEXL_NAME_8BIT && *static_cast<const char*>(label) != 0) ||
                             (labelType == VEXL_NAME_UTF16 && *static_cast<const char16_t*>(label) != 0);
        if (present) {
            const VexlStatus s = name.Set(labelType, label, -1, strings, true);
            if (s != VEXL_SUCCESS) return VEXL_FAIL(kModNtformat, s);
        }
    }
    NtfsFormatVolume* volume = new (memory) NtfsFormatVolume(memory, strings, time);
    if (volume == nullptr) return VEXL_FAIL(kModNtformat, VEXL_ERR_NO_MEMORY);
    // The first two phases work in memory and write nothing to the device, so a failure there
    // leaves its contents as they were. WriteStructures does the writing.
    VexlStatus s = volume->SetupGeometry(device, sectorSize, clusterSize, badSectors, options);
    if (s == VEXL_SUCCESS)
        s = volume->CreateSystemFiles(progress, NtfsFormatVolume::kInitialRecords, name.Data(), name.Length(), options);
    if (s == VEXL_SUCCESS) s = volume->WriteStructures(progress);
    delete volume;
    // What did reach the device stays there; a successful format has flushed already.
    if (s != VEXL_SUCCESS) device->Flush();
    return s;
}
