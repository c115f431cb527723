// The MBR partition table as the drive-layout record sees it.
#include <cstring>

#include "kit/disk.h"

namespace kit::disk {
namespace {
constexpr uint32_t kTable = 446;
constexpr uint32_t kEntrySize = 16;
constexpr uint32_t kSignature = 440;

uint32_t Load32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void Store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Cylinder/head/sector of an LBA in the three MBR bytes; past cylinder 1023 the largest address.
void StoreChs(uint8_t* p, uint64_t lba, const Geometry& g) {
    uint32_t heads = g.tracksPerCylinder ? g.tracksPerCylinder : 255;
    uint32_t spt = g.sectorsPerTrack ? g.sectorsPerTrack : 63;
    if (heads > 255) heads = 255;
    if (spt > 63) spt = 63;
    uint64_t c = lba / (uint64_t(heads) * spt);
    uint32_t h = uint32_t(lba / spt % heads), s = uint32_t(lba % spt + 1);
    if (c > 1023) {
        c = 1023;
        h = 254;
        s = 63;
    }
    p[0] = uint8_t(h);
    p[1] = uint8_t(s | ((c >> 2) & 0xC0));
    p[2] = uint8_t(c & 0xFF);
}
}  // namespace

bool PartitionsEqual(const DriveLayout& a, const DriveLayout& b) {
    if (a.partitionCount != b.partitionCount) return false;
    for (int i = 0; i < 4; ++i) {
        const PartitionEntry &x = a.entries[i], &y = b.entries[i];
        if (x.bootIndicator != y.bootIndicator || x.hiddenSectors != y.hiddenSectors || x.length != y.length ||
            x.partitionNumber != y.partitionNumber || x.type != y.type || x.recognized != y.recognized ||
            x.startingOffset != y.startingOffset)
            return false;
    }
    return true;
}

bool DecodeLayout(const uint8_t* s, uint32_t sector, DriveLayout* out) {
    if (s[510] != 0x55 || s[511] != 0xAA || sector == 0) return false;
    DriveLayout l;
    l.signature = Load32(s + kSignature);
    uint32_t number = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = s + kTable + i * kEntrySize;
        PartitionEntry& p = l.entries[i];
        if (e[4] == 0) continue;
        p.type = e[4];
        p.bootIndicator = e[0] == 0x80;
        p.recognized = true;
        p.partitionNumber = ++number;
        p.hiddenSectors = Load32(e + 8);
        p.startingOffset = uint64_t(Load32(e + 8)) * sector;
        p.length = uint64_t(Load32(e + 12)) * sector;
    }
    *out = l;
    return true;
}

bool EncodeLayout(const DriveLayout& layout, const Geometry& g, uint8_t* s) {
    const uint32_t bps = g.bytesPerSector ? g.bytesPerSector : 512;
    uint8_t table[4 * kEntrySize] = {};
    for (int i = 0; i < 4; ++i) {
        const PartitionEntry& p = layout.entries[i];
        uint8_t* e = table + i * kEntrySize;
        if (p.type == 0 || p.length == 0) continue;
        if (p.startingOffset % bps || p.length % bps) return false;
        const uint64_t first = p.startingOffset / bps, count = p.length / bps;
        if (first > 0xFFFFFFFFull || count > 0xFFFFFFFFull) return false;
        e[0] = p.bootIndicator ? 0x80 : 0;
        StoreChs(e + 1, first, g);
        e[4] = p.type;
        StoreChs(e + 5, first + count - 1, g);
        Store32(e + 8, uint32_t(first));
        Store32(e + 12, uint32_t(count));
    }
    std::memcpy(s + kTable, table, sizeof table);
    Store32(s + kSignature, layout.signature);
    s[510] = 0x55;
    s[511] = 0xAA;
    return true;
}

}  // namespace kit::disk
