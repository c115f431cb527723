// A drive's part of recording: preparing a write session (write parameters, buffer underrun protection,
// the track to write, formatting), reserving the track and sending the cue sheet, writing in 16-block
// packets, flushing and closing by disc type, erasing and formatting.
#include <cstring>

#include "Corv_Device.h"
#include "Corv_RawSector.h"
#include "base/ByteOrder.h"

namespace {

// Drives an optical recorder from an inserted disc to a closed session. OpenSession reads the disc
// type, bends the requested mode flags to what that type allows, sends the write parameters and
// records where writing may start. ContinueWithOpenedSession must follow it, because it relies on
// the stored disc type, data type and flags to reserve a track or send a cue sheet. Data then
// passes through Write, directly or through a 16-block buffer, and FlushCache must run before
// CloseSession so that buffered blocks reach the drive. The flags in m_ModeFlags tie the steps
// together, since the closing branches read the same bits the opening left there. Erase stands
// apart from this chain and finds out the disc type for itself.
const char* const kModule = "orv\\Corv_Device";
// Sixteen blocks of 2048 bytes make 32768 bytes, which is the size of one DVD error correction
// block.
constexpr uint32_t kPacketBlocks = 16;
constexpr uint32_t kBlock = 2048;

const char* YesNo(bool b) { return b ? "Yes" : "No"; }

// Media that are rewritten in place. For these, zero free blocks means that a format is needed,
// and the writable size may be taken from the capacity instead of the track information.
bool IsOverwritable(uint32_t t) { return t == ORV_DISC_DVDRAM || t == ORV_DISC_DVDPLUSRW || t == ORV_DISC_BDRE; }
// The DVD-ROM type counts as a dash disc here, so it gets the same write parameters and track
// reservation as DVD-R.
bool IsDashR(uint32_t t) {
    return t == ORV_DISC_DVDROM || t == ORV_DISC_DVDR || t == ORV_DISC_DVDRW_RO || t == ORV_DISC_DVDRW_SEQ;
}

// A zeroed buffer of OsWrap memory, freed at the end of the scope.
class Scratch {
public:
    // A failed allocation leaves the pointer null and is not reported, so users have to test get()
    // before touching the buffer.
    explicit Scratch(size_t bytes) : m_P(static_cast<uint8_t*>(OsWrap_AllocateMemory(bytes))) {
        if (m_P) std::memset(m_P, 0, bytes);
    }
    ~Scratch() { OsWrap_FreeMemory(m_P); }
    // Copying is forbidden because two objects holding the same pointer would free it twice.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    uint8_t* get() const { return m_P; }

private:
    uint8_t* m_P;
};

}  // namespace

// The comma expression keeps both calls in one statement, so the macro also works as the body of
// an if without braces. Being a macro, it makes __LINE__ the line of the caller.
#define DEV_LOG_SRC(...) (OsWrap_LogSourcePrefix(kModule, __LINE__), OsWrap_Log(__VA_ARGS__))

// Both texts are matched as case-sensitive substrings, so a short product text such as "9100"
// covers every model whose name contains it.
bool Corv_Device::VendorProductContain(const char* vendor, const char* product) const {
    return std::strstr(m_Vendor, vendor) != nullptr && std::strstr(m_Product, product) != nullptr;
}

// ---- Opening ----

ORV_STATUS Corv_Device::OpenSession(uint32_t modeFlags, uint8_t dataType) {
    if (m_InitStatus != 0) return m_InitStatus;
    // The track number is zeroed first, so an open that fails early does not leave the number of
    // an earlier session behind for the closing methods.
    m_TrackNumber = 0;
    m_ModeFlags = modeFlags;
    m_DataType = dataType;

    ORV_STATUS s = TestUnitReady();
    if (s != 0) {
        ORV_LOG("Corv_Device::OpenSession(): EXITing with failure, TestUnitReady() failed, status %ld ( 0x%X )\n",
                static_cast<long>(s), s);
        return s;
    }
    m_DiscType = GetDiscType();
    // A disc type of zero is handled as CD-R, which leads to the default branch of the write
    // parameters below.
    if (m_DiscType == 0) m_DiscType = ORV_DISC_CDR;
    ORV_LOG("Corv_Device::OpenSession(): Inserted disc type %ld\n", static_cast<long>(m_DiscType));

    if (m_ModeFlags & ORV_MODE_FASTEST_SPEEDS) {
        ORV_LOG("Corv_Device::OpenSession(): Setting fastest supported speeds\n");
        // FFFFh asks for the highest speed in both directions. A refusal is only logged, because
        // the session can go on at the current speed.
        s = SetSpeeds(0xFFFF, 0xFFFF);
        if (s != 0) {
            ORV_LOG("Corv_Device::OpenSession(): WARNING! SetSpeeds( %ld, %ld ) failed, status %ld ( 0x%X )\n",
                    0xffffL, 0xffffL, static_cast<long>(s), s);
        }
    } else {
        ORV_LOG("Corv_Device::OpenSession(): Setting fastest speed skipped by user\n");
    }

    Scratch buffer(1024);
    if (buffer.get() == nullptr) return ORV_ERROR_NOT_ENOUGH_MEMORY;
    uint8_t* b = buffer.get();
    s = ModeSense10(b, 1024, 0x2A, 0);
    if (s != 0) return s;
    {
        // The mode page follows an 8-byte header and the block descriptors, whose total length is
        // in header bytes 6 and 7. With 8 bytes of descriptors the page starts at 16 and the write
        // speed, at page bytes 20 and 21, is read from buffer offset 36. The check keeps a large
        // descriptor length from leading outside the buffer.
        uint32_t pageOffset = 8 + Vexl::LoadBe16(b + 6);
        if (pageOffset + 22 <= 1024) m_CurrentWriteSpeed = Vexl::LoadBe16(b + pageOffset + 20);
    }
    // This depends on the numeric order of the disc type constants: everything above 3 takes the
    // DVD path, Blu-ray types included if they are numbered there. A new constant has to respect
    // that order.
    bool dvd = m_DiscType > 3;
    if (dvd) {
        ORV_LOG("Corv_Device::OpenSession(): DVD media ( %ld ) inserted, executing DVD related code\n",
                static_cast<long>(m_DiscType));
        uint16_t readSpeed = 0;
        // For DVD the speed just taken from the mode page is passed on to be replaced by the one
        // this call reports.
        GetCurrentSpeedsForDVD(&readSpeed, &m_CurrentWriteSpeed);
    }
    ORV_LOG("Corv_Device::OpenSession(): Current write speed is %ld KBps\n", static_cast<long>(m_CurrentWriteSpeed));

    if (dvd) {
        if (m_ModeFlags & ORV_MODE_RAW) {
            ORV_LOG("Corv_Device::OpenSession(): EXITing with failure, RAW mode ( 0x%08X ) is not supported for DVD "
                    "media ( %ld ), status %ld ( 0x%X )\n",
                    m_ModeFlags, static_cast<long>(m_DiscType), 87L, 87u);
            return ORV_ERROR_INVALID_PARAMETER;
        }
        if (m_ModeFlags & ORV_MODE_SAO) {
            // Clearing the flag in the member, not in a local copy, matters later:
            // ContinueWithOpenedSession then sends no cue sheet for a DVD, and the start address
            // is not moved to -150.
            m_ModeFlags &= ~ORV_MODE_SAO;
            ORV_LOG("Corv_Device::OpenSession(): SAO write mode for DVD replaced with TAO\n");
        }
        if (m_ModeFlags & ORV_MODE_TEST_WRITE) {
            if (m_DiscType == ORV_DISC_DVDR || m_DiscType == ORV_DISC_DVDRW_RO || m_DiscType == ORV_DISC_DVDRW_SEQ) {
                ORV_LOG("Corv_Device::OpenSession(): Test write mode for DVD-R or DVD-RW is NOT replaced with real\n");
            } else {
                // Simulated writing survives only for the three dash types tested above. For other
                // DVD types the flag is dropped, so the data will really be written.
                m_ModeFlags &= ~ORV_MODE_TEST_WRITE;
                ORV_LOG("Corv_Device::OpenSession(): Test write mode for DVD other then DVD-R or DVD-RW replaced with "
                        "real\n");
            }
        }
    }
    // These values must be taken after the DVD adjustments above, or they would describe a mode
    // the session no longer uses.
    const bool sao = (m_ModeFlags & ORV_MODE_SAO) != 0;
    const bool raw = (m_ModeFlags & (ORV_MODE_RAW | ORV_MODE_RAW_SUBCHANNEL)) != 0;
    const uint32_t test = (m_ModeFlags & ORV_MODE_TEST_WRITE) ? 1 : 0;
    const uint32_t multi = (m_ModeFlags & ORV_MODE_MULTISESSION) ? 1 : 0;

    m_LeadInLba = 0;
    if (sao && raw) {
        std::memset(b, 0, 1024);
        s = ReadDiscInfo(b, 1024);
        if (s != 0) {
            ORV_LOG("Corv_Device::OpenSession(): EXITing with failure, ReadDiscInfo( %p, %ld ) failed, status %ld ( "
                    "0x%X )\n",
                    static_cast<void*>(b), 1024L, static_cast<long>(s), s);
            return s;
        }
        // Bytes 17 to 19 hold the lead-in start as minutes, seconds and frames, with 75 frames to
        // a second.
        int32_t frames = (int32_t(b[17]) * 60 + b[18]) * 75 + b[19];
        // Times from 90 minutes up stand for addresses before zero, so 100 minutes (450000 frames)
        // are taken off besides the usual 150. For example 97:26:65 gives 438515 frames, and
        // 438515 - 450150 is LBA -11635.
        m_LeadInLba = frames - (b[17] >= 90 ? 450150 : 150);
        ORV_LOG("Corv_Device::OpenSession(): SAO RAW or SAO RAW SUB detected, Lead-in LBA ( %ld )\n",
                static_cast<long>(m_LeadInLba));
    }

    // Write parameters by disc type.
    uint32_t byData = m_DataType == 0 ? 0 : 4;
    // These defaults suit CD: track mode 0 for audio and 4 for data. The cases below override only
    // what differs, but each of them has to set writeType, which has no initial value.
    uint32_t writeType, trackMode = byData, testWrite = test, multisession = multi, linkSizeValid = 0;
    switch (m_DiscType) {
        case ORV_DISC_DVDROM:
        case ORV_DISC_DVDR:
        case ORV_DISC_DVDRW_RO:
        case ORV_DISC_DVDRW_SEQ:
            DEV_LOG_SRC(multi ? "Setting DVD-R(W) write parameters for multisession mode\n"
                              : "Setting DVD-R(W) write parameters for single session mode\n");
            // In MMC terms type 0 is incremental writing, which leaves room for further sessions,
            // and type 2 records the disc in one go. CloseSession mirrors this choice, as it
            // closes dash discs only in multisession mode.
            writeType = multi ? 0 : 2;
            trackMode = 5;
            linkSizeValid = 1;
            break;
        case ORV_DISC_DVDRAM:
        case ORV_DISC_BDRE:
            // Media rewritten in place ignore the caller's test and multisession wishes: test
            // writing is forced off and the multisession field is forced on.
            writeType = 1;
            testWrite = 0;
            multisession = 1;
            break;
        case ORV_DISC_DVDPLUSRW:
        case ORV_DISC_DVDPLUSR:
        case ORV_DISC_BDR:
            writeType = 2;
            testWrite = 0;
            break;
        default:
            // On CD, type 2 is session at once and needs the cue sheet sent later, while type 1 is
            // track at once.
            writeType = sao ? 2 : 1;
            break;
    }
    s = SetWriteParameter(writeType, trackMode, testWrite, multisession, linkSizeValid, m_DataType == 2 ? 1 : 0);
    if (s != 0) {
        ORV_LOG("Corv_Device::OpenSession(): EXITing with failure, SetWriteParameters( ???, ???, ???, ???, ??? ) "
                "failed, status %ld ( 0x%X )\n",
                static_cast<long>(s), s);
        return s;
    }

    // Vendor buffer underrun protection (page 30h).
    std::memset(b, 0, 1024);
    s = ModeSense10(b, 1024, 0x30, 0);
    if (s != 0) {
        ORV_LOG("Corv_Device::OpenSession(): WARNING! ModeSense10( %p, %ld, 0x%02X, 0x%02X ) failed, status %ld ( 0x%X "
                ")\n",
                static_cast<void*>(b), 1024L, 0x30, 0, static_cast<long>(s), s);
    } else {
        uint8_t* page = b + 8;
        // The header is cleared because the mode data length, filled in by the sense command, is
        // reserved when a page is sent back. Setting the first page byte to 30h also removes the
        // saveable bit, which must not be sent either.
        std::memset(b, 0, 8);
        page[0] = 0x30;
        // Bit 0 of byte 2 is tested before bit 0 of byte 3 is set, so the protection is switched
        // on only where the page announces it.
        if (page[2] & 1) {
            ORV_LOG("Corv_Device::OpenSession(): Enabling JustLink Buffer Underrun Protection\n");
            page[3] |= 1;
        }
        // The length is the page's own length byte plus 2 bytes of page header and 8 of mode
        // header. A failure here is logged and does not stop the session, since many drives lack
        // this page.
        s = ModeSelect10(b, page[1] + 10u);
        if (s != 0) {
            ORV_LOG("Corv_Device::OpenSession(): WARNING! ModeSelect10( %p, %ld ) failed, status %ld ( 0x%X )\n",
                    static_cast<void*>(b), static_cast<long>(page[1] + 10u), static_cast<long>(s), s);
            ORV_LOG("Corv_Device::OpenSession(): Enabling JustLink style buffer underrun protection failed!!!\n");
        }
    }

    // The track to write.
    std::memset(b, 0, 1024);
    // With address type 1, number 255 asks in MMC for the invisible or incomplete track, so the
    // caller need not know the number of the next track.
    s = ReadTrackInfo(b, 120, 1, 255);
    if (s != 0) {
        ORV_LOG("Corv_Device::OpenSession(): EXITing with failure, ReadTrackInfo( %p, %ld, %ld, %ld ) failed, status "
                "%ld ( 0x%X )\n",
                static_cast<void*>(b), 120L, 1L, 255L, static_cast<long>(s), s);
        return s;
    }
    uint32_t blank = 0, nwaValid = 0, freeBlocks = 0, nwa = 0;
    uint8_t track = 0;
    ParseTrackInfo(b, &blank, &nwaValid, &freeBlocks, &nwa, &track);
    if (IsOverwritable(m_DiscType) && freeBlocks == 0) {
        ORV_LOG("Corv_Device::OpenSession(): DVD+RW or DVD-RAM need to be formatted\n");
        // BD-RE and DVD-RAM share the second branch, because only DVD+RW has a format descriptor
        // of its own here.
        if (m_DiscType == ORV_DISC_DVDPLUSRW) {
            ORV_LOG("Corv_Device::OpenSession(): Formatting as DVD+RW\n");
            s = FormatUnitForDVDPLUSRW();
        } else {
            ORV_LOG("Corv_Device::OpenSession(): Formatting as DVD-RAM\n");
            s = FormatUnitForDVDRAM();
        }
        if (s != 0) {
            ORV_LOG("Corv_Device::OpenSession(): EXITing with failure, FomatUnitForDVDPLUSRW() or FormatUnitForDVDRAM() "
                    "failed, status %ld ( 0x%X )\n",
                    static_cast<long>(s), s);
            return s;
        }
        std::memset(b, 0, 1024);
        // Formatting makes the earlier answer stale, so the track is read again by its number and
        // all five values are parsed anew. Without this the blank test and the free block count
        // below would still describe the unformatted disc.
        s = ReadTrackInfoForDVDPLUSRWRAM(b, track);
        if (s != 0) {
            ORV_LOG("Corv_Device::OpenSession(): EXITing with failure, ReadTrackInfoForDVDPLUSRWRAM( %p ) failed #2, "
                    "status %ld ( 0x%X )\n",
                    static_cast<void*>(b), static_cast<long>(s), s);
            return s;
        }
        ParseTrackInfo(b, &blank, &nwaValid, &freeBlocks, &nwa, &track);
    }
    m_TrackNumber = track;
    if (!blank) {
        ORV_LOG("Corv_Device::OpenSession(): EXITing with failure, track is not blank, status %ld ( 0x%X )\n", 87L, 87u);
        return ORV_ERROR_INVALID_PARAMETER;
    }
    // A missing next writable address does not end the open. It is kept in m_NwaValid beside the
    // address.
    if (!nwaValid) ORV_LOG("Corv_Device::OpenSession(): WARNING! Next Writable Address is not valid\n");
    int32_t address = static_cast<int32_t>(nwa);
    if (sao && address == 0) {
        // A session-at-once recording begins with the two-second pregap, 150 blocks before LBA 0,
        // so an empty CD is written from -150. A later session keeps its nonzero address.
        address = -150;
        ORV_LOG("Corv_Device::OpenSession(): Zero LBA for SAO replaced with ( -150 )\n");
    }

    // A failed capacity read does not return at once: the position fields below are still filled
    // and the packet state is reset, and the error is handed back at the end.
    ORV_STATUS result = 0;
    if ((m_ModeFlags & ORV_MODE_FORMATTED_CAPACITY) && IsOverwritable(m_DiscType)) {
        std::memset(b, 0, 128);
        s = ReadCapacity(b, 128);
        if (s == 0) {
            // The answer is the last LBA: the blocks from LBA 0 are one more.
            uint32_t last = Vexl::LoadBe32(b);
            // A last LBA of 2295103 gives 2295104 blocks. Zero is taken as no capacity and not as
            // a single block.
            freeBlocks = last == 0 ? 0 : last + 1;
        } else {
            DEV_LOG_SRC("Error, breaking execution with failure, error code %d(0x%04X).\n", static_cast<int>(s), s);
            result = s;
        }
        // In this mode the whole medium counts as writable from its beginning, whatever address
        // the track information gave.
        address = 0;
        nwaValid = 1;
    }
    m_Nwa = static_cast<uint32_t>(address);
    m_NwaValid = nwaValid;
    m_FreeBlocks = freeBlocks;
    // Opening a session always leaves packet mode off, so StartPacketMode has to be called after
    // it.
    m_PacketBlocks = 0;
    m_PacketMode = 0;
    m_PacketLba = 0;
    return result;
}

// Only logs, and changes nothing in the page. Pages under 10 bytes print just a warning, those
// from 10 to 55 bytes print the fields up to byte 8, and those from 56 bytes print everything.
void Corv_Device::DumpWriteParametersPage(const uint8_t* p, uint32_t size) {
    // The top two bits of the first byte are flags, so only the low six are compared with the page
    // code.
    if ((p[0] & 0x3F) != 0x05) {
        ORV_LOG("Corv_Device::DumpWriteParametersPage(): EXITing with failure, Page Code 0x%02X instead of 0x%02X\n",
                p[0] & 0x3F, 0x05);
        return;
    }
    if (size < 56) {
        ORV_LOG("Corv_Device::DumpWriteParametersPage(): WARNING! Size of %ld UCHARs is less then expected %ld "
                "UCHARs\n",
                static_cast<long>(size), 56L);
        if (size < 10) return;
    }
    ORV_LOG("Write Parameter Page Dump:\nPage Code: 0x%02X, PSBit (Page Saveable): %ld\n", p[0] & 0x3F,
            static_cast<long>(p[0] >> 7));
    ORV_LOG("Write Type: 0x%02X, Test Write: %s, Link Size Valid: %s, Buffer Underrun Protection: %s\n", p[2] & 0x0F,
            YesNo(p[2] & 0x10), YesNo(p[2] & 0x20), YesNo(p[2] & 0x40));
    ORV_LOG("Track Mode: 0x%02X, Copy: %s, Fixed Packet: %s, Multi-session: 0x%02X\n", p[3] & 0x0F, YesNo(p[3] & 0x10),
            YesNo(p[3] & 0x20), p[3] >> 6);
    ORV_LOG("Data Block Type: 0x%02X, Link Size: %ld, Host Application Code: 0x%02X, Session Format: 0x%02X\n",
            p[4] & 0x0F, static_cast<long>(p[5]), p[7] & 0x3F, p[8]);
    if (size < 56) return;
    ORV_LOG("Packet Size: %ld, Audio Pause Length: %ld\n", static_cast<long>(Vexl::LoadBe32(p + 10)),
            static_cast<long>(Vexl::LoadBe16(p + 14)));
    ORV_LOG("Media Catalog Number: 0x%02X ..., ISRC: 0x%02X ..., Subheader: 0x%02X 0x%02X 0x%02X 0x%02X\n", p[16],
            p[32], p[48], p[49], p[50], p[51]);
    ORV_LOG("Vendor Specific: 0x%02X 0x%02X 0x%02X 0x%02X\n\n", p[52], p[53], p[54], p[55]);
}

// Works by read, change and write back: bits that are not set here keep the drive's own values. It
// needs m_DataType, which OpenSession stores before the call.
ORV_STATUS Corv_Device::SetWriteParameter(uint32_t writeType, uint32_t trackMode, uint32_t testWrite,
                                          uint32_t multisession, uint32_t linkSizeValid, uint32_t mode2) {
    if (m_InitStatus != 0) return m_InitStatus;
    Scratch buffer(1024);
    uint8_t* b = buffer.get();
    if (b == nullptr) return ORV_ERROR_NOT_ENOUGH_MEMORY;
    ORV_STATUS s = ModeSense10(b, 1024, 5, 0);
    if (s != 0) {
        ORV_LOG("Corv_Device::SetWriteParameter(): EXITing with failure, ModeSense10( %p, %ld, %ld, %ld ) failed #1, "
                "status %ld ( 0x%X )\n",
                static_cast<void*>(b), 1024L, 5L, 0L, static_cast<long>(s), s);
        return s;
    }
    uint32_t pageOffset = 8 + Vexl::LoadBe16(b + 6);
    // The mode data length does not count its own two bytes, hence the 2. The end is compared with
    // the page start below so that the unsigned subtraction cannot wrap.
    uint32_t dataEnd = Vexl::LoadBe16(b) + 2u;
    if (pageOffset + 56 > 1024) return ORV_ERROR_INVALID_PARAMETER;  // a page the buffer cannot hold
    uint8_t* p = b + pageOffset;
    uint32_t size = dataEnd > pageOffset ? dataEnd - pageOffset : 0;
    DumpWriteParametersPage(p, size);

    // Underrun protection is switched on if the drive supports it by this query or already had it
    // enabled, so a bit the drive set itself is not lost.
    bool bufe = BufferUnderrunProtection() || (p[2] & 0x40);
    p[0] = 0x05;
    // Byte 2 packs the reserved top bit, protection, link size valid, test write and the write
    // type in the low four bits. Write type 2 with protection and a valid link size gives 40h +
    // 20h + 02h = 62h, if the top bit was clear.
    p[2] = static_cast<uint8_t>((p[2] & 0x80) | (bufe ? 0x40 : 0) | (linkSizeValid ? 0x20 : 0) |
                                (testWrite ? 0x10 : 0) | (writeType & 0x0F));
    // Bits 4 and 5, copy and fixed packet, stay as the drive had them. Multisession with track
    // mode 5 gives C5h when both are clear.
    p[3] = static_cast<uint8_t>((multisession ? 0xC0 : 0) | (p[3] & 0x30) | (trackMode & 0x0F));
    // Block type 8 is 2048 bytes of mode 1 data and 10 is 2048 bytes of mode 2 form 1.
    uint8_t blockType = mode2 ? 10 : 8;
    // Audio takes raw blocks, type 0. So does write type 2 outside track mode 5; on a CD the cue
    // sheet then describes the block form. DVD-R, which uses track mode 5, keeps 8 or 10 for data.
    if (m_DataType == 0 || (writeType == 2 && trackMode != 5)) blockType = 0;
    p[4] = static_cast<uint8_t>((p[4] & 0xF0) | blockType);
    p[5] = linkSizeValid ? 16 : 0;
    // 20h marks a CD-ROM XA session. It goes only with the mode 2 block type, so a session whose
    // type was reset to 0 above is marked 00h.
    p[8] = (mode2 && blockType != 0) ? 0x20 : 0x00;
    std::memset(p + 48, 0, 4);
    // The lengths in the header must be zero when sent: the mode data length is reserved, and a
    // descriptor length left over would make the drive look for the page in the wrong place.
    std::memset(b, 0, pageOffset < 8 ? pageOffset : 8);
    // The page goes straight behind the header: no block descriptors are sent.
    if (pageOffset != 8) {
        // The ranges can overlap, which memcpy does not allow. With 8 bytes of descriptors, for
        // example, the page moves from offset 16 to 8. The pointer is updated so that the dump
        // shows what is sent.
        std::memmove(b + 8, p, p[1] + 2u);
        p = b + 8;
    }
    DumpWriteParametersPage(p, size);
    uint32_t length = p[1] + 10u;
    s = ModeSelect10(b, length);
    if (s != 0) {
        ORV_LOG("Corv_Device::SetWriteParameter(): EXITing with failure, ModeSelect10( %p, %ld ) failed, status %ld ( "
                "0x%X )\n",
                static_cast<void*>(b), static_cast<long>(length), static_cast<long>(s), s);
        return s;
    }
    std::memset(b, 0, 1024);
    // The page is read back so that the log shows what the drive accepted. The values are not
    // compared with the request, but a failed read still ends the call with an error.
    s = ModeSense10(b, 1024, 5, 0);
    if (s != 0) {
        ORV_LOG("Corv_Device::SetWriteParameter(): EXITing with failure, ModeSense10( %p, %ld, %ld, %ld ) failed #2, "
                "status %ld ( 0x%X )\n",
                static_cast<void*>(b), 1024L, 5L, 0L, static_cast<long>(s), s);
        return s;
    }
    pageOffset = 8 + Vexl::LoadBe16(b + 6);
    if (pageOffset + 56 <= 1024) {
        dataEnd = Vexl::LoadBe16(b) + 2u;
        DumpWriteParametersPage(b + pageOffset, dataEnd > pageOffset ? dataEnd - pageOffset : 0);
    }
    return 0;
}

// The sheet is built by the raw sector helper, and the raw flags of the session choose its form.
// The buffer must be large enough for the result, as no size is passed on; the length pointer may
// be null.
ORV_STATUS Corv_Device::CompileCueSheet(uint8_t* cueSheet, int32_t leadOutLba, uint32_t* length, uint32_t mode2) {
    uint32_t n = orvraw::CompileDataCueSheet(cueSheet, leadOutLba, (m_ModeFlags & ORV_MODE_RAW) != 0,
                                             (m_ModeFlags & ORV_MODE_RAW_SUBCHANNEL) != 0, mode2 != 0);
    if (length) *length = n;
    return 0;
}

ORV_STATUS Corv_Device::ContinueWithOpenedSession(const uint32_t* trackSizes, uint32_t trackCount) {
    if (m_InitStatus != 0) return m_InitStatus;
    // Only the first size is used for reserving and for the data cue sheet. A null list or a count
    // of zero gives a size of 0.
    m_ReservedTrackSize = (trackSizes && trackCount) ? trackSizes[0] : 0;
    ORV_STATUS s;
    // Only sequential media have tracks to reserve; restricted overwrite is written in place.
    if (IsDashR(m_DiscType) && m_DiscType != ORV_DISC_DVDRW_RO) {
        DEV_LOG_SRC("Reserving track for DVD, size %d.\n", static_cast<int>(m_ReservedTrackSize));
        s = ReserveTrack(m_ReservedTrackSize);
        if (s != 0) {
            ORV_LOG("Corv_Device::ContinueWithOpenedSession(): EXITing with failure, ReserveTrack( %ld ) failed, status "
                    "%ld ( 0x%X )\n",
                    static_cast<long>(m_ReservedTrackSize), static_cast<long>(s), s);
            return s;
        }
    }
    // Test mode takes precedence over the calibration flag, as a simulated write needs no laser
    // power calibration.
    if (m_ModeFlags & ORV_MODE_TEST_WRITE) {
        ORV_LOG("Corv_Device::ContinueWithOpenedSession(): SendOPC() in test mode skipped\n");
    } else if (m_ModeFlags & ORV_MODE_OPC) {
        ORV_LOG("Corv_Device::ContinueWithOpenedSession(): Sending OPC\n");
        // Power calibration is optional for the session, so a refusal is logged and the work goes
        // on.
        s = SendOPC(nullptr, 0, 1);
        if (s != 0) {
            ORV_LOG("Corv_Device::ContinueWithOpenedSession(): WARNING! SendOPC( %p, %ld, %ld ) failed, status %ld ( "
                    "0x%X )\n",
                    nullptr, 0L, 1L, static_cast<long>(s), s);
        }
    } else {
        ORV_LOG("Corv_Device::ContinueWithOpenedSession(): Sending OPC skipped by user\n");
    }
    // All other modes are ready for Write at this point. DVD sessions also leave here, because
    // OpenSession removed their SAO flag.
    if (!(m_ModeFlags & ORV_MODE_SAO)) return 0;

    ORV_LOG("Corv_Device::ContinueWithOpenedSession(): CUE SHEET processing\n");
    // Room for 203 entries of 8 bytes, the entry size of an MMC cue sheet.
    constexpr uint32_t kCueBytes = 1624;
    Scratch cue(kCueBytes);
    if (cue.get() == nullptr) return ORV_ERROR_NOT_ENOUGH_MEMORY;
    uint32_t length = 0;
    if (m_DataType != 0) {
        // The single data track starts at LBA 0, so its size in blocks is also the address of the
        // lead-out: 1000 blocks fill LBA 0 to 999 and the lead-out begins at 1000.
        CompileCueSheet(cue.get(), static_cast<int32_t>(m_ReservedTrackSize), &length, m_DataType == 2 ? 1 : 0);
    } else {
        const auto* tracks = static_cast<const orvraw::AudioTrack*>(m_AudioTracks);
        // The audio sheet covers all tracks, so m_AudioTracks has to hold trackCount entries
        // before this call. It starts from the address OpenSession stored, which is -150 on an
        // empty disc.
        length = orvraw::CompileAudioCueSheet(cue.get(), kCueBytes, tracks, trackCount, GetNextWritableAddress());
    }
    orvraw::DumpCueSheet(cue.get(), length);
    s = SendCueSheet(cue.get(), length);
    if (s != 0) {
        ORV_LOG("Corv_Device::ContinueWithOpenedSession(): EXITing with failure, SendCueSheet( %p, %ld ) failed, status "
                "%ld ( 0x%X )\n",
                static_cast<void*>(cue.get()), static_cast<long>(length), static_cast<long>(s), s);
    }
    return s;
}

// ---- Writing ----

ORV_STATUS Corv_Device::StartPacketMode() {
    // The buffer is allocated once and reused by later sessions. Only the counters are reset, so
    // blocks still waiting from before are dropped unless FlushCache ran first.
    if (m_PacketBuffer == nullptr) {
        m_PacketBuffer = static_cast<uint8_t*>(OsWrap_AllocateMemory(kPacketBlocks * kBlock));
        if (m_PacketBuffer == nullptr) return ORV_ERROR_NOT_ENOUGH_MEMORY;
    }
    m_PacketMode = 1;
    m_PacketBlocks = 0;
    m_PacketLba = 0;
    return 0;
}

// In packet mode the data is cut into 16-block writes and the rest stays in the buffer. From an
// empty buffer, 20 blocks at LBA 100 send 16 at 100 and hold 4 for LBA 116. Success therefore does
// not mean that everything has reached the drive; FlushCache sends the remainder. The byte count
// is not used in this mode, and blocks must be 2048 bytes each.
ORV_STATUS Corv_Device::Write(const void* data, uint32_t bytes, int32_t lba, uint32_t blocks) {
    if (!m_PacketMode) return Write10(data, bytes, static_cast<uint32_t>(lba), blocks);
    const auto* in = static_cast<const uint8_t*>(data);
    // The packet starts where its first waiting block belongs. With 4 blocks held and new data for
    // LBA 120, that is 116. This holds only if calls follow each other without gaps, since the
    // waiting blocks are given addresses directly before the new ones.
    m_PacketLba = static_cast<uint32_t>(lba) - m_PacketBlocks;
    while (blocks > 0) {
        uint32_t take = kPacketBlocks - m_PacketBlocks;
        if (take > blocks) take = blocks;
        std::memcpy(m_PacketBuffer + m_PacketBlocks * kBlock, in, size_t(take) * kBlock);
        in += size_t(take) * kBlock;
        blocks -= take;
        m_PacketBlocks += take;
        if (m_PacketBlocks == kPacketBlocks) {
            ORV_STATUS s = Write10(m_PacketBuffer, kPacketBlocks * kBlock, m_PacketLba, kPacketBlocks);
            if (s != 0) {
                DEV_LOG_SRC("Error, breaking execution with failure, error code %d(0x%04X).\n", static_cast<int>(s), s);
                return s;
            }
            m_PacketBlocks = 0;
            m_PacketLba += kPacketBlocks;
        }
    }
    return 0;
}

ORV_STATUS Corv_Device::FlushCache() {
    if (m_InitStatus != 0) return m_InitStatus;
    if (m_PacketMode && m_PacketBlocks > 0) {
        // The last packet goes out with its real length, 1 to 15 blocks, and is not padded. This
        // must happen before the cache command, or the tail of the data would miss the
        // synchronisation.
        ORV_STATUS w = Write10(m_PacketBuffer, m_PacketBlocks * kBlock, m_PacketLba, m_PacketBlocks);
        if (w != 0) {
            DEV_LOG_SRC("Failed to write last buffer, LBA %d, length %d.\n", static_cast<int>(m_PacketLba),
                        static_cast<int>(m_PacketBlocks));
        } else {
            m_PacketLba += m_PacketBlocks;
        }
        m_PacketBlocks = 0;
    }
    ORV_STATUS s;
    // The drives named here get the command without the immediate flag, so it returns only when
    // the cache is written. The others return at once and are polled below.
    if (VendorProductContain("TEAC", "56S") || VendorProductContain("MITSUMI", "4802") ||
        VendorProductContain("Memorex", "Twelve MAXX")) {
        ORV_LOG("Corv_Device::FlushCache(): Synchronous cache synchronization\n");
        s = SynchronizeCache(0, 0, 0);
    } else {
        ORV_LOG("Corv_Device::FlushCache(): Asynchronous cache synchronization\n");
        if (GetDiscType() == ORV_DISC_DVDR) {
            ORV_LOG("Corv_Device::FlushCache(): DVD-R cache synchronization\n");
            // DVD-R gets a second attempt when the command is refused, and only the result of the
            // second counts then.
            s = SynchronizeCache(1, 0, 0);
            if (s != 0) {
                ORV_LOG("Corv_Device::FlushCache(): DVD-R cache synchronization, second try\n");
                s = SynchronizeCache(1, 0, 0);
            }
        } else {
            s = SynchronizeCache(1, 0, 0);
        }
    }
    if (s != 0) {
        ORV_LOG("Corv_Device::FlushCache(): EXITing with failure, SynchronizeCache( ???, %ld, %ld ) failed, status %ld "
                "( 0x%X )\n",
                0L, 0L, static_cast<long>(s), s);
        return s;
    }
    // An immediate command says nothing about the end of the work, so the drive has to become
    // ready again before closing may begin.
    return WaitForReady(400, 5000);
}

// ---- Closing ----

ORV_STATUS Corv_Device::CloseDVDPlusRSession(uint32_t discType) {
    // The track has to be closed before the session or disc can be, and the wait in between is
    // needed because the close command returns before the work is done. Failures of the close
    // commands are logged, while the returned status is that of the final wait.
    ORV_STATUS s = CloseTrackSession(1, 1, m_TrackNumber);
    if (s != 0) DEV_LOG_SRC("CloseTrackSession async finished with failure, error code %d(0x%04X).\n", static_cast<int>(s), s);
    WaitForReady(80, 5000);
    // Multisession is tested before the disc type, so it wins for both kinds of disc. In MMC,
    // close function 2 ends just the session, while 5 and 6 finalise a DVD+R disc and allow
    // nothing to be added.
    if (m_ModeFlags & ORV_MODE_MULTISESSION) {
        s = CloseTrackSession(1, 2, 0);
        if (s != 0)
            DEV_LOG_SRC("CloseTrackSession async for multisession DVD-DL finished with failure, error code %d(0x%04X).\n",
                        static_cast<int>(s), s);
    } else if (discType == ORV_DISC_RESERVED14) {
        s = CloseTrackSession(1, 6, 0);
        if (s != 0)
            DEV_LOG_SRC("CloseTrackSession async for DVD-DL finished with failure, error code %d(0x%04X).\n",
                        static_cast<int>(s), s);
    } else {
        s = CloseTrackSession(1, 5, 0);
        if (s != 0)
            DEV_LOG_SRC("CloseTrackSession async finished with failure, error code %d(0x%04X).\n", static_cast<int>(s), s);
    }
    s = WaitForReady(80, 5000);
    if (s != 0) {
        DEV_LOG_SRC("WaitForReady finished with failure, error code %d(0x%04X).\n", static_cast<int>(s), s);
        DEV_LOG_SRC("Exiting  with failure, error code %d(0x%04X).\n", static_cast<int>(s), s);
    }
    return s;
}

// Runs its three close commands in a fixed order with a wait after each, since they return before
// the drive has finished. The individual results are not evaluated and the method reports success.
ORV_STATUS Corv_Device::CloseDVDRMultisession() {
    CloseTrackSession(1, 1, m_TrackNumber);
    WaitForReady(80, 5000);
    CloseTrackSession(1, 1, m_TrackNumber + 1u);
    WaitForReady(80, 5000);
    CloseTrackSession(1, 2, m_TrackNumber + 3u);
    WaitForReady(80, 5000);
    return 0;
}

ORV_STATUS Corv_Device::CloseDVDRWMultisession() {
    // Closes the session with a single command. The wait is skipped when the command fails, so the
    // caller gets the status of the command and not that of a later poll.
    ORV_STATUS s = CloseTrackSession(1, 2, 0);
    if (s != 0) {
        DEV_LOG_SRC("CloseTrackSession for multisession DVD-RW, breaking execution with failure, error code "
                    "%d(0x%04X).\n",
                    static_cast<int>(s), s);
    } else {
        s = WaitForReady(80, 5000);
        if (s != 0)
            DEV_LOG_SRC("WaitForReady failed, breaking execution with failure, error code %d(0x%04X).\n",
                        static_cast<int>(s), s);
    }
    if (s != 0) DEV_LOG_SRC("Exiting  with failure, error code %d(0x%04X).\n", static_cast<int>(s), s);
    return s;
}

ORV_STATUS Corv_Device::CloseSession() {
    if (m_InitStatus != 0) return m_InitStatus;
    ORV_STATUS s = 0;
    // A session-at-once CD already got its lead-out from the cue sheet, so there is nothing to
    // close. The invalid state status set here serves as a marker that is turned into success at
    // the end.
    if (!IsDVDMedia() && (m_ModeFlags & ORV_MODE_SAO)) {
        DEV_LOG_SRC("EXITing with failure, last write mode is SAO. Not an error!.\n");
        DEV_LOG_SRC("No need to close session in SAO mode, breaking execution with failure, error code %d(0x%04X).\n",
                    1352, 1352);
        s = ORV_ERROR_INVALID_STATE;
    } else {
        // The type is asked from the drive again and m_DiscType is not used. The order of the
        // tests below matters: the multisession dash cases must come before the general dash test,
        // which returns without closing.
        uint32_t type = GetDiscType();
        bool multi = (m_ModeFlags & ORV_MODE_MULTISESSION) != 0;
        if (type == ORV_DISC_DVDPLUSR || type == ORV_DISC_RESERVED14) {
            s = CloseDVDPlusRSession(type);
            if (s != 0)
                DEV_LOG_SRC("DVD+R or DVD+R DL close session failed, breaking execution with failure, error code "
                            "%d(0x%04X).\n",
                            static_cast<int>(s), s);
        } else if ((type == ORV_DISC_DVDROM || type == ORV_DISC_DVDR) && multi) {
            s = CloseDVDRMultisession();
            if (s != 0)
                DEV_LOG_SRC("DVD-R close session failed, breaking execution with failure, error code %d(0x%04X).\n",
                            static_cast<int>(s), s);
        } else if ((type == ORV_DISC_DVDRW_RO || type == ORV_DISC_DVDRW_SEQ) && multi) {
            s = CloseDVDRWMultisession();
            if (s != 0)
                DEV_LOG_SRC("DVD-RW close session failed, breaking execution with failure, error code %d(0x%04X).\n",
                            static_cast<int>(s), s);
        } else if (IsDashR(type) || type == ORV_DISC_DVDRAM) {
            // Single-session dash discs were opened with write type 2, which completes the disc by
            // itself, and DVD-RAM has no sessions to close.
            return 0;
        } else if (VendorProductContain("HP", "9100")) {
            // This drive gets a close command without the immediate flag, which blocks until it is
            // finished, so no wait follows.
            s = CloseTrackSession(0, 2, 0);
            if (s != 0)
                DEV_LOG_SRC("CloseTrackSession failed, breaking execution with failure, error code %d(0x%04X).\n",
                            static_cast<int>(s), s);
        } else {
            s = CloseTrackSession(1, 2, 0);
            if (s != 0) {
                DEV_LOG_SRC("Syncronous close session finished with failure, error code %d(0x%04X).\n",
                            static_cast<int>(s), s);
                DEV_LOG_SRC("Sync close session.\n");
                // If the immediate form is refused, the blocking form is tried. Its result is not
                // kept, because the wait below decides the status in either case.
                CloseTrackSession(0, 2, 0);
            }
            s = WaitForReady(320, 5000);
            if (s != 0)
                DEV_LOG_SRC("WaitForReady finished, breaking execution with failure, error code %d(0x%04X).\n",
                            static_cast<int>(s), s);
        }
    }
    // This applies to every branch above, so an invalid state reported by a close command also
    // counts as success.
    if (s == ORV_ERROR_INVALID_STATE) {
        DEV_LOG_SRC("Updating error code to no error.\n");
        return 0;
    }
    if (s != 0) DEV_LOG_SRC("Exiting  with failure, error code %d(0x%04X).\n", static_cast<int>(s), s);
    return s;
}

// ---- Erasing and formatting ----

ORV_STATUS Corv_Device::Erase(uint32_t flags) {
    if (m_InitStatus != 0) return m_InitStatus;
    // Erasing can be called without an open session, so the type is determined here, again with
    // CD-R in place of an unknown one.
    m_DiscType = GetDiscType();
    if (m_DiscType == 0) m_DiscType = ORV_DISC_CDR;
    ORV_STATUS s;
    if (m_DiscType == ORV_DISC_DVDRAM || m_DiscType == ORV_DISC_BDRE) {
        ORV_LOG("Corv_Device::Erase(): Erasing as DVD-RAM\n");
        s = FormatUnitForDVDRAM();
    } else if (m_DiscType == ORV_DISC_DVDPLUSRW) {
        ORV_LOG("Corv_Device::Erase(): Erasing as DVD+RW\n");
        s = BlankForDVDPLUSRW();
    } else {
        ORV_LOG("Corv_Device::Erase(): Erasing as CD-RW or DVD-RW\n");
        // The flags are used only on this path, where they are passed on as the blanking type. The
        // formatting paths above ignore them.
        s = BlankForCDRW(flags, 0);
    }
    if (s != 0) {
        ORV_LOG("Corv_Device::Erase(): EXITing with failure, BlankForDVDPLUSRW() or FormatUnitForDVDRAM() or "
                "BlankForCDRW() failed, status %ld ( 0x%X )\n",
                static_cast<long>(s), s);
    }
    return s;
}

ORV_STATUS Corv_Device::BlankForCDRW(uint32_t blankingType, uint32_t start) {
    ORV_LOG("Corv_Device::BlankForCDRW(): ENTERed for %ld, %ld\n", static_cast<long>(blankingType),
            static_cast<long>(start));
    // The last argument asks for an immediate return, as blanking a whole disc can take many
    // minutes. The wait below covers that time.
    ORV_STATUS s = Blank(blankingType, start, 1);
    if (s != 0) {
        ORV_LOG("Corv_Device::BlankForCDRW(): EXITing with failure, Blank( %ld, %ld, %ld ) failed, status %ld ( 0x%X "
                ")\n",
                static_cast<long>(blankingType), static_cast<long>(start), 1L, static_cast<long>(s), s);
        return s;
    }
    return WaitForReady(1800, 2000);
}

ORV_STATUS Corv_Device::FormatUnitForDVDPLUSRW() {
    // The first four bytes are the list header: 82h sets the format options valid and immediate
    // bits, and 0008h is the descriptor length. The descriptor asks for the largest capacity with
    // FFFFFFFFh, and 98h is format type 26h, the DVD+RW format, shifted left by two bits.
    uint8_t list[12] = {0x00, 0x82, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x98, 0x00, 0x00, 0x00};
    ORV_STATUS s = FormatUnit(list, sizeof list, 1, 0, 1, 0);
    if (s != 0) {
        ORV_LOG("Corv_Device::FormatUnitForDVDPLUSRW(): EXITing with failure, FormatUnit( %ld, %ld, %ld, %ld, %p, %ld ) "
                "failed, status %ld ( 0x%X )\n",
                1L, 0L, 1L, 0L, static_cast<void*>(list), 12L, static_cast<long>(s), s);
        return s;
    }
    return WaitForReady(800, 5000);
}

ORV_STATUS Corv_Device::FormatUnitForDVDRAM() {
    ORV_LOG("Corv_Device::FormatUnitForDVDRAM(): ENTERed\n");
    Scratch buffer(1024);
    uint8_t* b = buffer.get();
    if (b == nullptr) return ORV_ERROR_NOT_ENOUGH_MEMORY;
    ORV_STATUS s = ReadFormatCapacity(b, 1024);
    if (s != 0) {
        ORV_LOG("Corv_Device::FormatUnitForDVDRAM(): EXITing with failure, ReadFormatCapacity( %p, %ld ) failed, status "
                "%ld ( 0x%X )\n",
                static_cast<void*>(b), 1024L, static_cast<long>(s), s);
        return s;
    }
    // The header is the same as for DVD+RW, but the descriptor carries format type 0 and a block
    // length of 000800h, which is 2048 bytes. The four zeros are the block count, filled in below.
    uint8_t list[12] = {0x00, 0x82, 0x00, 0x08, 0, 0, 0, 0, 0x00, 0x00, 0x08, 0x00};
    // The answer starts with a 4-byte list header, so offset 4 is the block count of the first
    // capacity descriptor. It is copied as it is, because both sides are big-endian.
    std::memcpy(list + 4, b + 4, 4);
    s = FormatUnit(list, sizeof list, 1, 0, 1, 0);
    if (s != 0) {
        ORV_LOG("Corv_Device::FormatUnitForDVDRAM(): EXITing with failure, FormatUnit( %p, %ld, %ld, %ld, %ld, 0x%04X ) "
                "failed, status %ld ( 0x%X )\n",
                static_cast<void*>(list), 12L, 1L, 0L, 1L, 0, static_cast<long>(s), s);
        return s;
    }
    return WaitForReady(800, 5000);
}

// Blanks in four steps that depend on their order: format, write one packet of zeros at LBA 0,
// flush, close. A failed format or write ends it early.
ORV_STATUS Corv_Device::BlankForDVDPLUSRW() {
    ORV_STATUS s = FormatUnitForDVDPLUSRW();
    if (s != 0) {
        ORV_LOG("Corv_Device::BlankForDVDPLUSRW(): EXITing with failure, FormatUnitForDVDPLUSRW() failed, status %ld ( "
                "0x%X )\n",
                static_cast<long>(s), s);
        return s;
    }
    Scratch zeros(kPacketBlocks * kBlock);
    if (zeros.get() == nullptr) return ORV_ERROR_NOT_ENOUGH_MEMORY;
    // The zeros go straight to the drive and not through Write, so this works the same with packet
    // mode on or off.
    s = Write10(zeros.get(), kPacketBlocks * kBlock, 0, kPacketBlocks);
    if (s != 0) {
        ORV_LOG("Corv_Device::BlankForDVDPLUSRW(): EXITing with failure, Write10() failed, status %ld ( 0x%X )\n",
                static_cast<long>(s), s);
        return s;
    }
    FlushCache();
    // Clearing the flags keeps CloseSession from acting on the mode of an earlier session, such as
    // skipping the close for SAO. The old flags are lost, so a new recording has to begin with
    // OpenSession.
    m_ModeFlags = 0;
    s = CloseSession();
    if (s != 0) {
        ORV_LOG("Corv_Device::BlankForDVDPLUSRW(): EXITing with failure, CloseSession() failed, status %ld ( 0x%X )\n",
                static_cast<long>(s), s);
    }
    return s;
}
