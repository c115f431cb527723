// The single-file ISO 9660 packet: 21 blocks that make a session readable as a volume holding exactly
// the session's one file, whose data follows the packet.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Corv_Bytes.h"
#include "Corv_Core.h"

namespace {

constexpr uint32_t kBlock = 2048;
constexpr uint32_t kPacketBlocks = 21;

// A directory record; answers its length.
uint32_t DirectoryRecord(uint8_t* r, uint32_t extent, uint32_t dataLength, uint8_t flags, const uint8_t* id,
                         uint32_t idLength) {
    uint32_t length = 33 + idLength + ((idLength % 2 == 0) ? 1 : 0);
    r[0] = static_cast<uint8_t>(length);
    r[1] = 0;
    Corv_StoreBoth32(r + 2, extent);
    Corv_StoreBoth32(r + 10, dataLength);
    r[25] = flags;
    Corv_StoreBoth16(r + 28, 1);
    r[32] = static_cast<uint8_t>(idLength);
    std::memcpy(r + 33, id, idLength);
    return length;
}

void PathTable(uint8_t* t, uint32_t extent, bool bigEndian) {
    t[0] = 1;
    t[1] = 0;
    if (bigEndian) {
        Corv_StoreBe32(t + 2, extent);
        t[6] = 0;
        t[7] = 1;
    } else {
        Corv_StoreLe32(t + 2, extent);
        t[6] = 1;
        t[7] = 0;
    }
    t[8] = 0;
    t[9] = 0;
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

    uint8_t* pvd = p + 16 * kBlock;
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    Corv_StoreBoth32(pvd + 80, base + s);
    Corv_StoreBoth16(pvd + 120, 1);
    Corv_StoreBoth16(pvd + 124, 1);
    Corv_StoreBoth16(pvd + 128, kBlock);
    Corv_StoreBoth32(pvd + 132, 10);
    Corv_StoreLe32(pvd + 140, base + 19);
    Corv_StoreBe32(pvd + 148, base + 20);
    const uint8_t rootId = 0;
    DirectoryRecord(pvd + 156, base + 18, kBlock, 0x02, &rootId, 1);
    char guid[128];
    FormatPacketGuid(guid, sizeof guid, m_FileName, s);
    std::memcpy(pvd + 190, guid, sizeof guid);
    char logged[129] = {};
    std::memcpy(logged, guid, sizeof guid);
    ORV_LOG("Corv_Core::FormatISO9660FileSystemPacket(): Generated GUID <%s>\n", logged);
    pvd[881] = 1;

    uint8_t* term = p + 17 * kBlock;
    term[0] = 0xFF;
    std::memcpy(term + 1, "CD001", 5);
    term[6] = 1;

    uint8_t* dir = p + 18 * kBlock;
    const uint8_t dot = 0, dotdot = 1;
    uint32_t off = DirectoryRecord(dir, base + 18, kBlock, 0x02, &dot, 1);
    off += DirectoryRecord(dir + off, base + 18, kBlock, 0x02, &dotdot, 1);
    uint32_t dataLength = static_cast<uint32_t>(uint64_t(s > kPacketBlocks ? s - kPacketBlocks : 0) * kBlock);
    DirectoryRecord(dir + off, base + kPacketBlocks, dataLength, 0x00, reinterpret_cast<const uint8_t*>(m_FileName), n);

    PathTable(p + 19 * kBlock, base + 18, false);
    PathTable(p + 20 * kBlock, base + 18, true);
}
