// The single-file ISO 9660 packet: 21 blocks that make a session readable as a volume holding exactly
// the session's one file, whose data follows the packet.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Corv_Core.h"
#include "vexl/iso/Iso9660.h"

namespace {

namespace iso = Vexl::iso9660;

constexpr uint32_t kBlock = iso::kSectorSize;
constexpr uint32_t kPacketBlocks = 21;

// A directory record without date or system use; answers its length.
uint32_t DirectoryRecord(uint8_t* r, uint32_t extent, uint32_t dataLength, uint8_t flags, const uint8_t* id,
                         uint8_t idLength) {
    return iso::StoreDirectoryRecord(
        r, {.extent = extent, .dataLength = dataLength, .flags = flags, .id = id, .idLength = idLength});
}

}  // namespace

// The volume set identifier: name, size and the time, so two sessions differ.
void FormatPacketGuid(char* out, size_t size, const char* name, uint32_t sizeBlocks) {
    FormatPacketGuid(out, size, name, sizeBlocks, static_cast<uint32_t>(std::time(nullptr)));
}

void FormatPacketGuid(char* out, size_t size, const char* name, uint32_t sizeBlocks, uint32_t now) {
    std::memset(out, 0, size);
    char text[160];
    std::snprintf(text, sizeof text, "%s-%08X-%08X", name, sizeBlocks, now);
    size_t n = std::strlen(text);
    if (n > size) n = size;
    std::memcpy(out, text, n);
}

void Corv_Core::FormatISO9660FileSystemPacket() {
    uint8_t* p = m_PacketBuffer;
    std::memset(p, 0, kPacketBufferBytes);
    // Addresses are absolute: the packet heads its session, which need not start at LBA 0.
    const uint32_t base = m_SessionStartLba;
    const uint32_t s = m_FileSizeBlocks;
    const uint32_t n = static_cast<uint32_t>(strnlen(m_FileName, 13));

    // Blocks 16 to 20: descriptor, terminator, root directory, L and M path tables.
    uint8_t* pvd = p + iso::kSystemAreaBlocks * kBlock;
    iso::StoreDescriptorHeader(pvd, iso::kTypePrimary);
    iso::StoreVolumeNumbers(pvd, {.volumeSpaceSize = base + s,
                                  .pathTableSize = iso::PathTableRecordSize(1),
                                  .lPathTable = base + 19,
                                  .mPathTable = base + 20});
    DirectoryRecord(pvd + iso::kPvdRootRecord, base + 18, kBlock, iso::kFlagDirectory, &iso::kSelfId, 1);
    char guid[128];
    FormatPacketGuid(guid, sizeof guid, m_FileName, s);
    std::memcpy(pvd + iso::kPvdVolumeSetId, guid, iso::kLongIdSize);
    char logged[129] = {};
    std::memcpy(logged, guid, sizeof guid);
    ORV_LOG("Corv_Core::FormatISO9660FileSystemPacket(): Generated GUID <%s>\n", logged);
    pvd[iso::kPvdFileStructureVersion] = 1;

    iso::StoreDescriptorHeader(p + 17 * kBlock, iso::kTypeTerminator);

    uint8_t* dir = p + 18 * kBlock;
    uint32_t off = DirectoryRecord(dir, base + 18, kBlock, iso::kFlagDirectory, &iso::kSelfId, 1);
    off += DirectoryRecord(dir + off, base + 18, kBlock, iso::kFlagDirectory, &iso::kParentId, 1);
    uint32_t dataLength = static_cast<uint32_t>(uint64_t(s > kPacketBlocks ? s - kPacketBlocks : 0) * kBlock);
    DirectoryRecord(dir + off, base + kPacketBlocks, dataLength, 0, reinterpret_cast<const uint8_t*>(m_FileName),
                    static_cast<uint8_t>(n));

    iso::StorePathTableRecord(p + 19 * kBlock, false, base + 18, 1, &iso::kSelfId, 1);
    iso::StorePathTableRecord(p + 20 * kBlock, true, base + 18, 1, &iso::kSelfId, 1);
}
