/*
 * Words for explaining a failure: a short phrase for a status, and a listing of the partitions
 * found when the device starts with a partition table. PartitionTable reads sector 0 as an MBR,
 * then lists either the GPT behind it or the primary partitions and the chain of logical ones.
 * Each partition line carries an --offset value, counted from the start of the underlying file by
 * adding windowStart. A sector that cannot be read or decoded shortens the list and is not
 * reported. The walk needs the device in 512-byte blocks, so the block size is changed for its
 * duration and then put back.
 */
#include "reasons.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"
#include "kit/disk.h"

namespace vexltool {

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kMaxLogical = 128;  // an EBR chain longer than this is a loop
// Bounds the GPT walk whatever count the header claims, so a damaged count cannot make it run on.
constexpr std::uint32_t kMaxGptEntries = 128;

bool IsExtended(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The sector number counts in the device's current block size, so this relies on PartitionTable
// having set 512, the size of the callers' buffers.
bool ReadSector(Vexl::CRWBlock& device, std::uint64_t sector, std::uint8_t* out) {
    return sector < device.GetSizeInBlocks() && device.Read(&sector, out, 1) == VEXL_SUCCESS;
}

// The size is rounded down to whole MiB, so a partition smaller than that shows as 0; the offset
// stays exact in bytes.
std::string Line(std::uint32_t number, std::uint64_t offset, std::uint64_t bytes, const std::string& what) {
    char text[160];
    std::snprintf(text, sizeof text, "partition %" PRIu32 ": --offset %" PRIu64 " (%s, %" PRIu64 " MiB)", number,
                  offset, what.c_str(), bytes >> 20);
    return text;
}

std::string TypeByte(std::uint8_t type) {
    char text[16];
    std::snprintf(text, sizeof text, "type 0x%02x", type);
    return text;
}

// The four entries of an MBR or EBR, when the sector is one: the 0x55AA mark, boot flags 0 or 0x80
// and every used entry with a start and a length (a boot sector of a file system fails this).
bool Decode(const std::uint8_t* sector, kit::disk::DriveLayout* layout) {
    if (!kit::disk::DecodeLayout(sector, kSector, layout)) return false;
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        // Entries of 16 bytes start at 446, so the fourth ends at 510, right where the two-byte
        // mark begins.
        const std::uint8_t* e = sector + 446 + 16 * i;
        // Tested before the unused check, so a stray flag in an empty slot also rejects the
        // sector.
        if (e[0] != 0 && e[0] != 0x80) return false;
        if (e[4] == 0) continue;
        if (Vexl::LoadLe32(e + 8) == 0 || Vexl::LoadLe32(e + 12) == 0) return false;
        any = true;
    }
    // A sector whose four slots are all unused does not count as a table; in the logical chain
    // that ends the walk.
    return any;
}

// The partitions a GPT lists (its header in sector 1).
std::vector<std::string> GptPartitions(Vexl::CRWBlock& device, std::uint64_t windowStart) {
    std::vector<std::string> lines;
    std::uint8_t header[kSector];
    // Returning no lines here makes the caller fall back to listing the MBR entries.
    if (!ReadSector(device, 1, header) || std::memcmp(header, "EFI PART", 8) != 0) return lines;
    const std::uint64_t table = Vexl::LoadLe64(header + 72);
    const std::uint32_t count = Vexl::LoadLe32(header + 80);
    const std::uint32_t size = Vexl::LoadLe32(header + 84);
    // Only 128, 256 and 512 pass, so an entry lies within one sector and the single buffer is
    // enough.
    if (size < 128 || size > kSector || kSector % size != 0) return lines;
    // From here the result is not empty, so the caller keeps to the GPT even when no used entry
    // follows.
    lines.push_back("a GPT partition table");
    std::uint8_t sector[kSector];
    std::uint64_t loaded = ~std::uint64_t{0};
    for (std::uint32_t i = 0; i < count && i < kMaxGptEntries; ++i) {
        // With 128-byte entries, entries 0 to 3 share one read. Entry 5 starts 640 bytes into the
        // table: sector table + 1, byte 128.
        const std::uint64_t at = table + std::uint64_t{i} * size / kSector;
        if (at != loaded && !ReadSector(device, at, sector)) break;
        loaded = at;
        const std::uint8_t* e = sector + std::uint64_t{i} * size % kSector;
        static const std::uint8_t kUnused[16] = {};
        // An all-zero type GUID marks an unused entry. Skipping it does not renumber the rest,
        // since the number comes from the slot.
        if (std::memcmp(e, kUnused, 16) == 0) continue;
        const std::uint64_t first = Vexl::LoadLe64(e + 32);
        const std::uint64_t last = Vexl::LoadLe64(e + 40);
        // Both ends are inclusive. Sectors 2048 to 4095 make 2048 sectors, or 1 MiB, and this test
        // keeps the subtraction from wrapping.
        if (last < first) continue;
        lines.push_back(Line(i + 1, windowStart + first * kSector, (last - first + 1) * kSector, "GPT entry"));
    }
    return lines;
}

}  // namespace

const char* StatusWords(VexlStatus st) {
    switch (st) {
    case VEXL_ERR_INVALID_PARAMETER: return "an argument or value out of range";
    case VEXL_ERR_NOT_INITIALIZED: return "the engine was not set up";
    case VEXL_ERR_BAD_DEVICE: return "the device does not suit the file system";
    case VEXL_ERR_UNRECOGNIZED_FS: return "no file system this build mounts";
    case VEXL_ERR_NO_MEMORY: return "out of memory";
    case VEXL_ERR_INVALID_HANDLE: return "the file is no longer open";
    case VEXL_ERR_BAD_ARCHIVE: return "a damaged archive directory";
    case VEXL_ERR_BAD_ENTRY: return "a damaged entry";
    case VEXL_ERR_BAD_NAME: return "a name this file system does not allow";
    case VEXL_ERR_READ_FAILED: return "the data could not be read or written";
    case VEXL_ERR_UNSUPPORTED: return "not supported for this object";
    case VEXL_ERR_NOT_FOUND: return "no such file or folder";
    case VEXL_ERR_EXISTS: return "it exists already";
    case VEXL_ERR_NO_ROOT: return "the volume has no root folder";
    case VEXL_ERR_NOT_MOUNTED: return "no volume is mounted";
    case VEXL_ERR_NO_CURRENT_DIR: return "a relative path without a current folder";
    case VEXL_ERR_EMPTY_NAME: return "an empty name";
    case VEXL_ERR_BAD_NAME_TYPE: return "a name of an unknown encoding";
    case VEXL_ERR_BUSY: return "it is in use";
    case VEXL_ERR_NO_MORE: return "no such entry";
    case VEXL_ERR_BAD_NODE_KIND: return "an unknown kind of node";
    case VEXL_ERR_DIR_FULL: return "the folder is full (a FAT root folder has a fixed size)";
    case VEXL_ERR_CORRUPT: return "the volume's structures are damaged";
    case VEXL_ERR_FILE_EXISTS: return "a file of that name exists";
    case VEXL_ERR_DIR_EXISTS: return "a folder of that name exists";
    case VEXL_ERR_READ_ONLY: return "the volume is mounted read-only";
    case VEXL_ERR_CHILDREN_OPEN: return "things inside it are open";
    case VEXL_ERR_NO_ATTRIBUTE: return "a required NTFS attribute is missing";
    case VEXL_ERR_NO_SPACE: return "no space left on the volume";
    case VEXL_ERR_NOT_IMPLEMENTED: return "not implemented for this file system";
    case VEXL_ERR_BUFFER_TOO_SMALL: return "a buffer is too small";
    case VEXL_ERR_MORE_DATA: return "more data than fits";
    case VEXL_ERR_CANCELLED: return "cancelled";
    case VEXL_ERR_BAD_ZIP: return "a damaged ZIP archive";
    case VEXL_ERR_DATA_ERROR: return "compressed data is damaged";
    case VEXL_ERR_NAME_TOO_LONG: return "a name or path too long";
    // A status without a phrase gives an empty string, not null, so the result can be used as text
    // without a check.
    default: return "";
    }
}

std::vector<std::string> PartitionTable(Vexl::CRWBlock& device, std::uint64_t windowStart) {
    std::vector<std::string> lines;
    const std::uint32_t oldBlock = device.GetBlockSize();
    // ReadSector and the sector arithmetic below assume this size. There is no return before the
    // old size is restored, and a new early exit would have to restore it too.
    device.SetBlockSize(kSector);
    std::uint8_t sector[kSector];
    kit::disk::DriveLayout mbr;
    if (ReadSector(device, 0, sector) && Decode(sector, &mbr)) {
        // Type 0xEE is the protective entry that a GPT disk keeps in its MBR.
        bool protective = false;
        for (const kit::disk::PartitionEntry& p : mbr.entries) protective = protective || p.type == 0xEE;
        if (protective) lines = GptPartitions(device, windowStart);
        // Also reached when the protective entry is there but no usable GPT header is, so the MBR
        // entries are still shown.
        if (lines.empty()) {
            lines.push_back("an MBR partition table");
            std::uint64_t extended = 0;
            for (const kit::disk::PartitionEntry& p : mbr.entries) {
                if (!p.recognized) continue;
                lines.push_back(
                    Line(p.partitionNumber, windowStart + p.startingOffset, p.length,
                         TypeByte(p.type) + (IsExtended(p.type) ? ", extended: holds the logical partitions" : "")));
                // The first extended partition alone starts the logical chain; it is also the base
                // for the chain's links.
                if (IsExtended(p.type) && extended == 0) extended = p.startingOffset / kSector;
            }
            // Logical partitions, numbered from 5: each EBR holds one and links to the next.
            std::uint64_t ebr = extended;
            // The number goes up with each EBR, even one whose data entry is not listed.
            for (std::uint32_t n = 5; ebr != 0 && n < 5 + kMaxLogical; ++n) {
                kit::disk::DriveLayout logical;
                if (!ReadSector(device, ebr, sector) || !Decode(sector, &logical)) break;
                const kit::disk::PartitionEntry& data = logical.entries[0];
                const kit::disk::PartitionEntry& next = logical.entries[1];
                if (data.recognized && !IsExtended(data.type)) {
                    // A logical partition's start is relative to its own EBR, unlike the link
                    // below.
                    lines.push_back(Line(n, windowStart + ebr * kSector + data.startingOffset, data.length,
                                         TypeByte(data.type) + ", logical"));
                }
                // Links count from the start of the extended partition, not from the current EBR:
                // with the extended partition at sector 2048 and a link of 10000 sectors, the next
                // EBR is at 12048.
                const std::uint64_t following = next.recognized ? extended + next.startingOffset / kSector : 0;
                ebr = following > ebr ? following : 0;  // links point forward; anything else ends the walk
            }
        }
    }
    device.SetBlockSize(oldBlock);
    return lines;
}

}  // namespace vexltool
