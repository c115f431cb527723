// A drive: recognition and capabilities, disc types, speeds, readiness and ejecting; track and capacity
// information.
#include <cstring>

#include "Corv_Device.h"
#include "base/ByteOrder.h"
#include "vexl/iso/Iso9660.h"

namespace {

const char* const kModule = "orv\\Corv_Device";

const char* YesNo(bool b) { return b ? "Yes" : "No"; }

// INQUIRY text fields: trailing blanks are kept as the drive sends them.
void CopyField(char* out, const uint8_t* in, size_t n) {
    // A zero byte would end the string early, so it becomes a blank: "ABC" followed by five zeros
    // gives eight characters.
    for (size_t i = 0; i < n; ++i) out[i] = in[i] ? static_cast<char>(in[i]) : ' ';
    out[n] = 0;
}

}  // namespace

#define DEV_LOG_SRC(...) (OsWrap_LogSourcePrefix(kModule, __LINE__), OsWrap_Log(__VA_ARGS__))

// ---- Construction ----

Corv_Device::Corv_Device(uint32_t addressIndex) : m_AddressIndex(addressIndex) {
    // The order is fixed: address, then lock, then commands, because ExecuteCDB takes the lock
    // before it uses the address. Up to the capabilities page, a step that fails undoes the
    // earlier ones and leaves its status in m_InitStatus; the feature queries after it only cost a
    // flag when they fail.
    ORV_STATUS s = OsWrap_OpenDevice(&m_Address, addressIndex);
    if (s != 0) {
        m_InitStatus = s;
        return;
    }
    m_AddressOpen = true;
    s = OsWrap_InitializeLock(&m_Lock);
    if (s != 0) {
        OsWrap_CloseDevice(&m_Address);
        m_AddressOpen = false;
        m_InitStatus = s;
        return;
    }
    m_LockReady = true;
    std::memset(m_Sense, 0, sizeof m_Sense);

    // For failures once both address and lock exist. It releases them and clears the flags, which
    // keeps the destructor from doing it again. Memory allocated by then is not covered and must
    // be freed separately.
    auto fail = [&](ORV_STATUS status) {
        OsWrap_CloseDevice(&m_Address);
        m_AddressOpen = false;
        OsWrap_DeleteLock(&m_Lock);
        m_LockReady = false;
        m_InitStatus = status;
    };

    uint8_t inquiry[128] = {};
    s = Inquiry(inquiry, sizeof inquiry);
    if (s != 0) {
        ORV_LOG("Corv_Device::Corv_Device(): EXITing with failure, Inquiry( %p, %ld ) failed, status %ld ( 0x%X )\n",
                static_cast<void*>(inquiry), 128L, static_cast<long>(s), s);
        fail(s);
        return;
    }
    // The low five bits hold the device type, 5 being a CD/DVD drive; the upper three are a
    // separate field and are masked off.
    if ((inquiry[0] & 0x1F) != 5) {
        ORV_LOG("Corv_Device::Corv_Device(): EXITing with failure, device type 0x%02X instead of 0x%02X, status %ld "
                "( 0x%X )\n",
                inquiry[0] & 0x1F, 5, 15L, 15u);
        fail(15);
        return;
    }
    CopyField(m_Vendor, inquiry + 8, 8);
    CopyField(m_Product, inquiry + 16, 16);
    CopyField(m_Revision, inquiry + 32, 4);
    ORV_LOG("Corv_Device::Corv_Device(): Device %ld, VendorId <%s>, ProductId <%s>, ProductRevisionLevel <%s>\n",
            static_cast<long>(addressIndex), m_Vendor, m_Product, m_Revision);

    auto* buffer = static_cast<uint8_t*>(OsWrap_AllocateMemory(1024));
    if (buffer == nullptr) {
        fail(8);
        return;
    }
    std::memset(buffer, 0, 1024);
    s = ModeSense10(buffer, 1024, 0x2A, 0);
    if (s != 0) {
        OsWrap_FreeMemory(buffer);
        fail(s);
        return;
    }
    // The page follows the 8-byte header and any block descriptors.
    uint32_t pageOffset = 8 + Vexl::LoadBe16(buffer + 6);
    // The length field doesn't count its own two bytes. With a length of 60 and no block
    // descriptors, the data ends at 62, the page starts at 8 and pageSize is 54.
    uint32_t dataEnd = Vexl::LoadBe16(buffer) + 2u;
    if (dataEnd > 1024) dataEnd = 1024;
    // Too large a descriptor length would push the page past the buffer. page then points at the
    // last 32 bytes, so that DumpCapabilitiesPage, which looks at byte 0 before the size, stays
    // inside it; pageSize is 0 in that case and no flag is set.
    const uint8_t* page = buffer + (pageOffset < 1024 ? pageOffset : 1024 - 32);
    uint32_t pageSize = dataEnd > pageOffset ? dataEnd - pageOffset : 0;
    DumpCapabilitiesPage(page, pageSize);
    // Bytes 3 and 4 are read below, so at least five must have arrived.
    if (pageSize >= 5) {
        if (page[3] & 0x01) m_BurnerFlags |= ORV_BURNER_CDR;
        if (page[3] & 0x02) m_BurnerFlags |= ORV_BURNER_CDRW;
        if (page[3] & 0x10) m_BurnerFlags |= ORV_BURNER_DVDR;
        if (page[3] & 0x20) m_BurnerFlags |= ORV_BURNER_DVDRAM;
        m_BufferUnderrunProtection = (page[4] & 0x80) != 0;
    }

    struct PlusFeature {
        uint32_t code;
        const char* name;
        uint32_t flag;
    };
    // The page tested above gives no bits for the plus formats, so each is looked up as a feature
    // of its own.
    const PlusFeature plus[] = {{0x2A, "DVD+RW", ORV_BURNER_DVDPLUSRW}, {0x2B, "DVD+R", ORV_BURNER_DVDPLUSR}};
    for (const PlusFeature& f : plus) {
        std::memset(buffer, 0, 1024);
        if (GetConfiguration(buffer, 1024, 2, f.code) != 0) {
            ORV_LOG("Corv_Device::Corv_Device(): WARNING! GetConfiguration( %s ) failed\n", f.name);
            continue;
        }
        // This length leaves out its own four bytes, so 12 means 16 in all: an 8-byte header, a
        // 4-byte feature header and four data bytes. Byte 12 is the first data byte, and its bit 0
        // says whether the drive can write the format.
        uint32_t length = Vexl::LoadBe32(buffer);
        if (length < 12) {
            ORV_LOG("Corv_Device::Corv_Device(): WARNING! %ld UCHARs of %s response is less then expected %ld UCHARs\n",
                    static_cast<long>(length), f.name, 12L);
        } else if ((buffer[12] & 1) == 0) {
            ORV_LOG("Corv_Device::Corv_Device(): WARNING! %s recording is not supported ( %ld )\n", f.name,
                    static_cast<long>(buffer[12]));
        } else {
            m_BurnerFlags |= f.flag;
        }
    }
    std::memset(buffer, 0, 1024);
    // For Blu-ray the size alone decides: 28 plus the four length bytes is 32, the header and a
    // 24-byte feature. A drive without the feature sends just the header, which gives a length of
    // 4.
    if (GetConfiguration(buffer, 1024, 2, 0x41) != 0) {
        ORV_LOG("Corv_Device::Corv_Device(): WARNING! GetConfiguration( BD Write ) failed\n");
    } else if (Vexl::LoadBe32(buffer) >= 28) {
        m_BurnerFlags |= ORV_BURNER_BD;
    }
    OsWrap_FreeMemory(buffer);

    m_CurrentWriteSpeed = 176;
    m_FreeBlocks = 0;
    m_DiscType = 0;
    m_LeadInLba = 0;
    m_DataType = 1;
    m_InitStatus = 0;
}

Corv_Device::~Corv_Device() {
    // The unlock must go out while address and lock still exist. A device whose construction
    // failed is skipped, and a failed unlock is only logged, as a destructor has no status to
    // return.
    if (m_InitStatus == 0) {
        ORV_STATUS s = PreventAllowMediumRemoval(0);
        if (s != 0) {
            ORV_LOG("Corv_Device::~Corv_Device(): WARNING! PreventAllowMediumRemoval( ORV_NO ) failed, status %ld ( "
                    "0x%X )\n",
                    static_cast<long>(s), s);
        }
    }
    if (m_AddressOpen) OsWrap_CloseDevice(&m_Address);
    if (m_LockReady) OsWrap_DeleteLock(&m_Lock);
    // Released with OsWrap_FreeMemory, so the code that fills this pointer must get the memory
    // from OsWrap_AllocateMemory.
    if (m_PacketBuffer) OsWrap_FreeMemory(m_PacketBuffer);
}

void Corv_Device::DumpCapabilitiesPage(const uint8_t* p, uint32_t size) {
    if ((p[0] & 0x3F) != 0x2A) {
        ORV_LOG("Corv_Device::DumpCapabiltiesPage(): EXITing with failure, Page Code 0x%02X instead of 0x%02X\n",
                p[0] & 0x3F, 0x2A);
        return;
    }
    if (size < 24) {
        ORV_LOG("Corv_Device::DumpCapabilitiesPage(): WARNING! Size is %ld UCHARs and is less then expected %ld "
                "UCHARs\n",
                static_cast<long>(size), 24L);
        return;
    }
    ORV_LOG("Capabilities Page Dump:\nPage Code: 0x%02X, Reserved1: 0x%02X, PSBit (Page Savable): %ld\n", p[0] & 0x3F,
            (p[0] >> 6) & 1, static_cast<long>(p[0] >> 7));
    ORV_LOG("Read: CD-R: %s, CD-RW: %s, Method2: %s, DVD-ROM: %s, DVD-R: %s, DVD-RAM: %s\n", YesNo(p[2] & 1),
            YesNo(p[2] & 2), YesNo(p[2] & 4), YesNo(p[2] & 8), YesNo(p[2] & 0x10), YesNo(p[2] & 0x20));
    ORV_LOG("Write: CD-R: %s, CD-RW: %s, Test Write: %s, DVD-R: %s, DVD-RAM: %s\n", YesNo(p[3] & 1), YesNo(p[3] & 2),
            YesNo(p[3] & 4), YesNo(p[3] & 0x10), YesNo(p[3] & 0x20));
    ORV_LOG("Audio Play: %s, Composite: %s, Digital Port 1: %s, Digital Port 2: %s, Mode 2 Form 1: %s, Mode 2 Form 2: "
            "%s, Multisession: %s, Buffer Underrun Protection: %s\n",
            YesNo(p[4] & 1), YesNo(p[4] & 2), YesNo(p[4] & 4), YesNo(p[4] & 8), YesNo(p[4] & 0x10),
            YesNo(p[4] & 0x20), YesNo(p[4] & 0x40), YesNo(p[4] & 0x80));
    ORV_LOG("CD-DA Supported: %s, CD-DA Accurate: %s, R-W Supported: %s, R-W Deinterleaved: %s, C2 Pointers: %s, "
            "ISRC: %s, UPC: %s, Barcode: %s\n",
            YesNo(p[5] & 1), YesNo(p[5] & 2), YesNo(p[5] & 4), YesNo(p[5] & 8), YesNo(p[5] & 0x10),
            YesNo(p[5] & 0x20), YesNo(p[5] & 0x40), YesNo(p[5] & 0x80));
    ORV_LOG("Lock: %s, Lock State: %s, Prevent Jumper: %s, Eject: %s, Loading Mechanism: 0x%02X\n", YesNo(p[6] & 1),
            YesNo(p[6] & 2), YesNo(p[6] & 4), YesNo(p[6] & 8), p[6] >> 5);
    ORV_LOG("Separate Volume Levels: %s, Separate Channel Mute: %s, Number Of Volume Levels: %ld\n", YesNo(p[7] & 1),
            YesNo(p[7] & 2), static_cast<long>(Vexl::LoadBe16(p + 10)));
    // The fields are big-endian and not stored in the order printed: read speeds at 8 and 14,
    // write speeds at 18 and 20. A value of 7056 KBps is 40x on a CD.
    ORV_LOG("Max Read Speed: %ld KBps, Current Read Speed: %ld KBps, Max Write Speed: %ld KBps, Current Write Speed: "
            "%ld KBps\n",
            static_cast<long>(Vexl::LoadBe16(p + 8)), static_cast<long>(Vexl::LoadBe16(p + 14)), static_cast<long>(Vexl::LoadBe16(p + 18)),
            static_cast<long>(Vexl::LoadBe16(p + 20)));
    ORV_LOG("Buffer Size: %ld KB\n", static_cast<long>(Vexl::LoadBe16(p + 12)));
    ORV_LOG("Reserved10: 0x%02X%02X\n\n", p[22], p[23]);
}

// ---- Disc type and speeds ----

uint32_t Corv_Device::GetDiscType() {
    // Asks the drive afresh on each call. The result is 0 alike for no memory, a failed command
    // and a profile missing from the table, so 0 means not known rather than no disc. The command
    // clears m_Sense, so a caller that still needs the old sense bytes must read them first.
    auto* buffer = static_cast<uint8_t*>(OsWrap_AllocateMemory(1024));
    if (buffer == nullptr) return 0;
    std::memset(buffer, 0, 1024);
    uint32_t type = 0;
    if (GetConfiguration(buffer, 1024, 2, 0) == 0) {
        // Bytes 6 and 7 of the header carry the current profile, the kind of disc now loaded.
        switch (Vexl::LoadBe16(buffer + 6)) {
            case 0x0008: type = 1; break;
            case 0x0009: type = 2; break;
            case 0x000A: type = 3; break;
            case 0x0010: type = 4; break;
            // Profiles may share a type: 0x0011, 0x0015 and 0x0016 all give 5, so the result can't
            // tell single-layer from dual-layer DVD-R.
            case 0x0011: case 0x0015: case 0x0016: type = 5; break;
            case 0x0012: type = 6; break;
            case 0x0013: type = 7; break;
            case 0x0014: type = 8; break;
            case 0x001A: case 0x002A: type = 9; break;
            case 0x001B: case 0x002B: type = 10; break;
            case 0x0020: type = 11; break;
            case 0x0021: type = 12; break;
            case 0x0022: type = 13; break;
            case 0x0041: type = 15; break;
            case 0x0043: type = 16; break;
            default: type = 0; break;
        }
    }
    OsWrap_FreeMemory(buffer);
    return type;
}

uint32_t Corv_Device::IsDVDMedia() { return Corv_IsDVDMediaType(GetDiscType()) ? 1 : 0; }

ORV_STATUS Corv_Device::SetSpeeds(uint32_t readSpeed, uint32_t writeSpeed) {
    // The CD command is sent for every disc, and its status is kept as a fallback. If it fails but
    // the DVD command works, the result is 0; if the DVD command fails, the CD status decides.
    ORV_STATUS cd = SetCDSpeed(readSpeed, writeSpeed);
    if (cd != 0) {
        ORV_LOG("Corv_Device::SetSpeeds(): WARNING! SetSpeedsForCD( %ld, %ld ) failed, status %ld ( 0x%X )\n",
                static_cast<long>(readSpeed), static_cast<long>(writeSpeed), static_cast<long>(cd), cd);
    }
    uint32_t type = GetDiscType();
    if (type > 3) {
        ORV_LOG("Corv_Device::SetSpeeds(): DVD media ( %ld ) inserted, executing DVD related code\n",
                static_cast<long>(type));
        ORV_STATUS dvd = SetSpeedsForDVD(readSpeed, writeSpeed);
        if (dvd == 0) return 0;
        ORV_LOG("Corv_Device::SetSpeeds(): WARNING! SetSpeedsForDVD( %ld, %ld ) failed, status %ld ( 0x%X )\n",
                static_cast<long>(readSpeed), static_cast<long>(writeSpeed), static_cast<long>(dvd), dvd);
    }
    if (cd != 0) {
        ORV_LOG("Corv_Device::SetSpeeds(): EXITing with failure, status %ld ( 0x%X )\n", static_cast<long>(cd), cd);
        return cd;
    }
    return 0;
}

ORV_STATUS Corv_Device::SetSpeedsForDVD(uint32_t readSpeed, uint32_t writeSpeed) {
    constexpr uint32_t kDefaultEnd = 2298495;  // last block of a 4.7 GB single-layer disc
    auto* buffer = static_cast<uint8_t*>(OsWrap_AllocateMemory(1024));
    if (buffer == nullptr) return 8;
    std::memset(buffer, 0, 1024);
    uint32_t end = kDefaultEnd;
    // One descriptor is enough, since only its end address is wanted. It begins after the 8-byte
    // header and has the address at its byte 4, hence offset 12 below.
    ORV_STATUS s = GetPerformance(0, 3, 0, 1, buffer, 1024);
    if (s != 0) {
        ORV_LOG("Corv_Device::SetSpeedsForDVD(): WARNING! GetPerformance( 0x%02X, 0x%02X, %ld, %ld, %p, %ld ) failed, "
                "using default DVD capacity, status %ld ( 0x%X )\n",
                0, 3, 0L, 1L, static_cast<void*>(buffer), 1024L, static_cast<long>(s), s);
    } else if (Vexl::LoadBe32(buffer) < 16) {
        ORV_LOG("Corv_Device::SetSpeedsForDVD(): WARNING! Current write speed returned %ld UCHARs instead of expected "
                "at least %ld UCHARs\n",
                static_cast<long>(Vexl::LoadBe32(buffer)), 16L);
    } else {
        end = Vexl::LoadBe32(buffer + 12);
        ORV_LOG("Corv_Device::SetSpeedsForDVD(): Ending LBA: %ld\n", static_cast<long>(end));
    }
    OsWrap_FreeMemory(buffer);
    // The rates are cut to the 16 bits that SetCDSpeed can carry, so both commands ask for the
    // same speed.
    s = SetStreaming(readSpeed & 0xFFFF, writeSpeed & 0xFFFF, end);
    if (s != 0) {
        ORV_LOG("Corv_Device::SetSpeedsForDVD(): EXITing with failure, SetStreaming( %ld, %ld, %ld ) failed, status "
                "%ld ( 0x%X )\n",
                static_cast<long>(readSpeed & 0xFFFF), static_cast<long>(writeSpeed & 0xFFFF), static_cast<long>(end),
                static_cast<long>(s), s);
    }
    return s;
}

ORV_STATUS Corv_Device::GetCurrentSpeedsForDVD(uint16_t* readSpeed, uint16_t* writeSpeed) {
    auto* buffer = static_cast<uint8_t*>(OsWrap_AllocateMemory(1024));
    if (buffer == nullptr) return 0;
    struct Query {
        uint32_t dataType;
        const char* what;
        uint16_t* out;
    };
    const Query queries[] = {{0x10, "read", readSpeed}, {0x14, "write", writeSpeed}};
    for (const Query& q : queries) {
        std::memset(buffer, 0, 1024);
        ORV_STATUS s = GetPerformance(q.dataType, 0, 0, 1, buffer, 1024);
        if (s != 0) {
            ORV_LOG("Corv_Device::GetCurrentSpeedsForDVD(): WARNING! GetPerformance( 0x%02X, 0x%02X, %ld, 0x%04X, %p, "
                    "%ld ) for current %s speed failed, status %ld ( 0x%X )\n",
                    q.dataType, 0, 0L, 1, static_cast<void*>(buffer), 1024L, q.what, static_cast<long>(s), s);
        } else if (Vexl::LoadBe32(buffer) < 16) {
            ORV_LOG("Corv_Device::GetCurrentSpeedsForDVD(): WARNING! Current %s speed returned %ld UCHARs instead of "
                    "expected at least %ld UCHARs\n",
                    q.what, static_cast<long>(Vexl::LoadBe32(buffer)), 16L);
        } else {
            // After the 8-byte header the descriptor holds start address, start speed, end address
            // and end speed, four bytes each, so the speeds are at 12 and 20. The end speed is the
            // one returned; the start speed is only logged.
            uint32_t start = Vexl::LoadBe32(buffer + 12), endPerf = Vexl::LoadBe32(buffer + 20);
            if (q.out) *q.out = static_cast<uint16_t>(endPerf);
            ORV_LOG("Corv_Device::GetCurrentSpeedsForDVD(): Current %s speed in KBps: %ld, StartPerformance: %ld, "
                    "EndPerformance: %ld\n",
                    q.what, static_cast<long>(static_cast<uint16_t>(endPerf)), static_cast<long>(start),
                    static_cast<long>(endPerf));
        }
    }
    OsWrap_FreeMemory(buffer);
    return 0;
}

ORV_STATUS Corv_Device::WaitForReady(uint32_t budget, uint32_t pauseMs) {
    // Both rounds get this many tries. A budget of 60 with a pause of 1000 gives 30 tries and 29
    // pauses each, so up to 58 seconds of sleeping, besides any retries inside ExecuteCDB. The log
    // lines give the number of tries as seconds, which fits a pause of 1000.
    uint32_t tries = budget / 2;
    ORV_STATUS s = 0;
    // DVD-RAM goes straight to the second round, without the disc information query.
    if (GetDiscType() != ORV_DISC_DVDRAM) {
        auto* buffer = static_cast<uint8_t*>(OsWrap_AllocateMemory(1024));
        if (buffer == nullptr) return 8;
        bool ok = false;
        for (uint32_t i = 0; i < tries; ++i) {
            std::memset(buffer, 0, 1024);
            s = ReadDiscInfo(buffer, 1024);
            if (s == 0) {
                ok = true;
                break;
            }
            if (i + 1 < tries) OsWrap_Sleep(pauseMs);
        }
        OsWrap_FreeMemory(buffer);
        // A failed first round is only logged; TestUnitReady has the final say.
        if (!ok && tries > 0) {
            ORV_LOG("Failed to wait(ReadDiscInfo), waited for %d seconds, result is %d.\n", static_cast<int>(tries),
                    static_cast<int>(s));
        }
    }
    for (uint32_t i = 0; i < tries; ++i) {
        s = TestUnitReady();
        if (s == 0) return 0;
        if (i + 1 < tries) OsWrap_Sleep(pauseMs);
    }
    ORV_LOG("Failed to wait(TestUnitReady), waited for %d seconds, result is %d.\n", static_cast<int>(tries),
            static_cast<int>(s));
    ORV_LOG("Corv_Device::WaitForReady(): EXITing with failure, TestUnitReady() failed, status %ld ( 0x%X )\n",
            static_cast<long>(s), s);
    // With a budget of 0 or 1 neither loop runs and s is still 0; 170 keeps that from looking like
    // success.
    return s != 0 ? s : 170;
}

ORV_STATUS Corv_Device::Eject() {
    // The tray stays shut while the medium is locked, so the lock is lifted first. If that fails
    // the eject is still tried.
    ORV_STATUS s = PreventAllowMediumRemoval(0);
    if (s != 0) {
        ORV_LOG("Corv_Device::Eject(): WARNING! PreventAllowMediumRemoval( ORV_NO ) failed, status %ld ( 0x%X )\n",
                static_cast<long>(s), s);
    }
    // The unit is started before the tray is opened, and this status is dropped; only the outcome
    // of the eject is returned.
    StartStopUnit(0, 0, 1);
    return StartStopUnit(0, 1, 0);
}

// ---- Track and capacity information ----

ORV_STATUS Corv_Device::GetCapacityInfo(uint32_t* lastLba, uint32_t* blockLength) {
    // Zeroed so that a drive that sends too little leaves a block length of 0, which the check
    // below turns into an error.
    uint8_t buffer[128] = {};
    ORV_STATUS s = ReadCapacity(buffer, sizeof buffer);
    // A block length of 0 would be divided by; such an answer is as good as none.
    if (s == 0 && Vexl::LoadBe32(buffer + 4) == 0) s = ORV_ERROR_IO_DEVICE;
    if (s != 0) {
        ORV_LOG("Corv_Device::GetCapacityInfo(): EXITing with failure, ReadCapacity( %p, %ld ) failed, status %ld ( "
                "0x%X )\n",
                static_cast<void*>(buffer), 128L, static_cast<long>(s), s);
        return s;
    }
    if (lastLba) *lastLba = Vexl::LoadBe32(buffer);
    if (blockLength) *blockLength = Vexl::LoadBe32(buffer + 4);
    return 0;
}

ORV_STATUS Corv_Device::GetProtectionSystemType(uint8_t* type) {
    auto* buffer = static_cast<uint8_t*>(OsWrap_AllocateMemory(1024));
    if (buffer == nullptr) return 8;
    std::memset(buffer, 0, 1024);
    ORV_STATUS s = ReadDVDStructure(buffer, 1024, 0, 0, 1, 0);
    if (s == 0) {
        if (type) *type = buffer[4];
        ORV_LOG("Corv_Device::GetProtectionSystemType(): ProtectionSystemType is 0x%02X\n", buffer[4]);
    }
    OsWrap_FreeMemory(buffer);
    return s;
}

ORV_STATUS Corv_Device::ParseTrackInfo(const void* buffer, uint32_t* blank, uint32_t* nwaValid, uint32_t* freeBlocks,
                                       uint32_t* nwa, uint8_t* trackNumber, uint32_t* trackSize) {
    const auto* b = static_cast<const uint8_t*>(buffer);
    // A short length is only logged; the fields are read regardless, up to byte 27, so the buffer
    // itself must be that large.
    uint32_t length = Vexl::LoadBe16(b);
    if (length < 40) DEV_LOG_SRC("WARNING! Length %ld less then %ld!\n", static_cast<long>(length), 40L);
    // These bits match what ReadTrackInfoForDVDPLUSRWRAM writes: 0x40 in byte 6 for blank, 0x01 in
    // byte 7 for a valid next writable address. nwa means something only when nwaValid is 1.
    if (blank) *blank = (b[6] >> 6) & 1;
    if (nwaValid) *nwaValid = b[7] & 1;
    if (nwa) *nwa = Vexl::LoadBe32(b + 12);
    if (freeBlocks) *freeBlocks = Vexl::LoadBe32(b + 16);
    if (trackNumber) *trackNumber = b[2];
    if (trackSize) *trackSize = Vexl::LoadBe32(b + 24);
    return 0;
}

ORV_STATUS Corv_Device::ReadTrackInfo(void* buffer, uint32_t length, uint32_t addressType, uint32_t number) {
    // The disc type picks one of three ways. DVD-RAM, DVD+RW and BD-RE get a reply put together
    // from capacity and file system; the types in the second list have 255 resolved to a real
    // track first; the rest, CDs among them, send the caller's number unchanged.
    uint32_t type = GetDiscType();
    ORV_STATUS s = 0;
    if (type == ORV_DISC_DVDRAM || type == ORV_DISC_DVDPLUSRW || type == ORV_DISC_BDRE) {
        // The builder clears and fills 40 bytes, so a smaller buffer is refused before the call.
        s = length < 40 ? ORV_ERROR_INVALID_PARAMETER : ReadTrackInfoForDVDPLUSRWRAM(buffer, number);
        if (s != 0) {
            DEV_LOG_SRC("Error, breaking execution with failure, error code %d(0x%04X).\n", static_cast<int>(s), s);
            DEV_LOG_SRC("Exiting  with failure, error code %d(0x%04X).\n", static_cast<int>(s), s);
        }
        return s;
    }
    if (type == 4 || type == 5 || type == 7 || type == 8 || type == 10 || type == 14 || type == 15) {
        // 255 asks for the last track. Byte 6 of the disc information holds its number, which
        // replaces 255 before the command is sent.
        if (number == 255) {
            auto* info = static_cast<uint8_t*>(OsWrap_AllocateMemory(4096));
            if (info == nullptr) {
                s = 8;
            } else {
                std::memset(info, 0, 4096);
                s = ReadDiscInfo(info, 4096);
                number = info[6];
                OsWrap_FreeMemory(info);
            }
            if (s != 0) {
                DEV_LOG_SRC("Error, breaking execution with failure, error code %d(0x%04X).\n", static_cast<int>(s), s);
                DEV_LOG_SRC("Exiting  with failure, error code %d(0x%04X).\n", static_cast<int>(s), s);
                return s;
            }
        }
        m_TrackNumber = static_cast<uint8_t>(number);
    }
    s = ReadTrackInfoCommand(buffer, length, addressType, number);
    if (s != 0) DEV_LOG_SRC("Exiting  with failure, error code %d(0x%04X).\n", static_cast<int>(s), s);
    return s;
}

ORV_STATUS Corv_Device::ReadTrackInfoForDVDPLUSRWRAM(void* buffer, uint32_t trackNumber) {
    // Makes up a track reply in the layout ParseTrackInfo reads: track 1 is the volume found on
    // the disc, track 2 or 255 the space behind it. The capacity has to be known first, as free
    // space is counted back from the last LBA.
    uint32_t lastLba = 0, blockLength = 0;
    ORV_STATUS s = GetCapacityInfo(&lastLba, &blockLength);
    if (s != 0) {
        DEV_LOG_SRC("GetCapacityInfo failed, breaking execution with failure, error code %d(0x%04X).\n",
                    static_cast<int>(s), s);
        return s;
    }
    auto* b = static_cast<uint8_t*>(buffer);
    std::memset(b, 0, 40);
    // 0x28 is 40, the low byte of the length field, so ParseTrackInfo raises no warning. Byte 6
    // gets data mode 1; the later |= 0x40 adds the blank bit and keeps it.
    b[1] = 0x28;
    b[6] = 1;
    bool firstOrLast = trackNumber == 1 || trackNumber == 255;
    auto badTrack = [&]() -> ORV_STATUS {
        DEV_LOG_SRC("Track number %d is bad.\n", static_cast<int>(trackNumber));
        DEV_LOG_SRC("Exiting  with failure, error code %d(0x%04X).\n", 2, 2);
        return 2;
    };
    // Last LBA 0 is taken as unformatted, the answer ReadCapacity makes up. Track 1 is then
    // returned with neither blank bit nor writable address, and no sector is read.
    if (lastLba == 0) {
        if (!firstOrLast) return badTrack();
        b[2] = 1;
        b[3] = 1;
        return 0;
    }
    // Blocks from an address to the end of the formatted area.
    auto blocksFrom = [&](uint32_t start) -> uint32_t { return start > lastLba ? 0 : lastLba - start + 1; };

    uint8_t block[2048] = {};
    uint32_t volumeSize = 0;
    uint32_t trackSize = 0;
    bool found = false;
    ORV_STATUS failed = 0;
    ORV_STATUS r = Read10(block, sizeof block, Vexl::iso9660::kSystemAreaBlocks, 1);
    // An ISO 9660 volume descriptor wins; UDF is searched only when this sector can't be read or
    // has no standard identifier.
    if (r == 0 && Vexl::iso9660::HasStandardId(block)) {
        volumeSize = Vexl::LoadLe32(block + Vexl::iso9660::kPvdVolumeSpaceSize);
        trackSize = volumeSize;
        found = true;
    } else {
        if (r != 0) {
            DEV_LOG_SRC("Read10 finished with failure, error code %d(0x%04X).\n", static_cast<int>(r), r);
            failed = r;
        }
        DEV_LOG_SRC("PVD signature 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X is bad.\n", block[1], block[2], block[3],
                    block[4], block[5]);
        volumeSize = Vexl::LoadLe32(block + Vexl::iso9660::kPvdVolumeSpaceSize);
        auto* udf = static_cast<uint8_t*>(OsWrap_AllocateMemory(32768));
        if (udf == nullptr) {
            DEV_LOG_SRC("Memory allocation failed, breaking execution with failure, error code %d(0x%04X).\n", 8, 8);
            failed = 8;
        } else {
            r = Read10(udf, 32768, 32, 16);
            if (r != 0) {
                DEV_LOG_SRC("Read10 of UDF structures failed, breaking execution with failure, error code "
                            "%d(0x%04X).\n",
                            static_cast<int>(r), r);
                failed = r;
            } else {
                for (uint32_t i = 0; i < 16; ++i) {
                    const uint8_t* d = udf + i * 2048;
                    // Tag 5, stored low byte first, marks a UDF partition descriptor, whose length
                    // in blocks is at byte 192. The first one found ends the search.
                    if (d[0] == 0x05 && d[1] == 0x00) {
                        trackSize = Vexl::LoadLe32(d + 192);
                        found = true;
                        break;
                    }
                }
            }
            OsWrap_FreeMemory(udf);
        }
        // No known file system: the whole disc is offered as one blank track, writable from
        // address 0, since bytes 12 to 15 are still zero. With a last LBA of 999 that is 1000 free
        // blocks. The buffer is filled even when an error is returned; failed is 0 if both reads
        // worked.
        if (!found) {
            if (!firstOrLast) return badTrack();
            b[2] = 1;
            b[3] = 1;
            b[6] |= 0x40;
            b[7] = 1;
            Vexl::StoreBe32(b + 16, blocksFrom(0));
            return failed;
        }
    }
    // A recorded track: the blank and writable bits stay 0 and only the size is given.
    if (trackNumber == 1) {
        b[2] = 1;
        b[3] = 1;
        Vexl::StoreBe32(b + 24, trackSize);
        return 0;
    }
    // The free space starts where the volume ends, so start and next writable address are equal.
    // With a last LBA of 999 and a volume of 600 blocks, 400 are free; a volume of 1000 or more
    // gives 0 rather than a wrapped subtraction.
    if (trackNumber == 2 || trackNumber == 255) {
        b[2] = 2;
        b[3] = 2;
        b[6] |= 0x40;
        b[7] = 1;
        Vexl::StoreBe32(b + 8, volumeSize);
        Vexl::StoreBe32(b + 12, volumeSize);
        Vexl::StoreBe32(b + 16, blocksFrom(volumeSize));
        return 0;
    }
    // Once a volume is found, only track numbers 1, 2 and 255 are accepted.
    return badTrack();
}
