// The MMC command layer: one serialised entry for every command with its retry rules, and one small
// method per command that builds the CDB.
#include "Corv_Device.h"

#include <cstring>
#include <string>

#include "base/ByteOrder.h"

namespace {

const char* const kModule = "orv\\Corv_Device";

const char* YesNo(bool b) { return b ? "Yes" : "No"; }

// Budget for an ordinary command: 600 pauses of 1000 ms, about ten minutes of sleeping besides the
// time the attempts themselves take.
constexpr uint32_t kAttemptLimit = 600;
constexpr uint32_t kPauseMs = 1000;
// The same ten minutes cut finer: 30000 pauses of 20 ms are also 600 seconds, but a pending write
// is repeated much sooner.
constexpr uint32_t kLongWriteAttemptLimit = 30000;
constexpr uint32_t kLongWritePauseMs = 20;

}  // namespace

// The prefix call has to run first, as it announces module and line for the text that follows.
// Both calls sit in one comma expression, so the macro can be the unbraced body of an if, as in
// Write10.
#define DEV_LOG_SRC(...) (OsWrap_LogSourcePrefix(kModule, __LINE__), OsWrap_Log(__VA_ARGS__))

// Tests by exclusion: only 1 to 3 and 11 to 13 give false. Type 0, which GetDiscType returns when
// it recognises nothing, and the Blu-ray types 15 and 16 therefore give true.
bool Corv_IsDVDMediaType(uint32_t discType) {
    return !((discType >= 1 && discType <= 3) || (discType >= 11 && discType <= 13));
}

void Corv_Device::DumpCDB(const uint8_t* cdb, uint32_t length) {
    if (length != 6 && length != 10 && length != 12) {
        ORV_LOG("CDB Length: %ld, CDB Dump is not available\n\n", static_cast<long>(length));
        return;
    }
    std::string text = "CDB Length: " + std::to_string(length) + ", CDB Dump:";
    char b[8];
    for (uint32_t i = 0; i < length; ++i) {
        std::snprintf(b, sizeof b, " 0x%02X", cdb[i]);
        text += b;
    }
    text += "\n\n";
    DEV_LOG_SRC("%s", text.c_str());
}

// Decodes m_Sense by the fixed-format layout, reading bytes 0 to 17 of the 32. ExecuteCDB clears
// the buffer before each attempt, so the values belong to the attempt that just failed.
void Corv_Device::DumpSense() {
    const uint8_t* s = m_Sense;
    DEV_LOG_SRC("\n");
    DEV_LOG_SRC("SCSI Sense Data Dump:\n");
    DEV_LOG_SRC("Error Code: 0x%02X, Is Sense Valid: %s, Segment Number: 0x%02X ( %ld )\n", s[0] & 0x7F,
                YesNo(s[0] & 0x80), s[1], static_cast<long>(s[1]));
    DEV_LOG_SRC("Sense Key: 0x%02X, Reserved: 0x%02X, Incorrect Length: %s\n", s[2] & 0x0F, (s[2] >> 4) & 1,
                YesNo(s[2] & 0x20));
    DEV_LOG_SRC("End Of Media: %s, File Mark: %s, Information: 0x%02X 0x%02X 0x%02X 0x%02X\n", YesNo(s[2] & 0x40),
                YesNo(s[2] & 0x80), s[3], s[4], s[5], s[6]);
    DEV_LOG_SRC("Additional Sense Length: 0x%02X ( %ld )\n", s[7], static_cast<long>(s[7]));
    DEV_LOG_SRC("Command Specific Information: 0x%02X 0x%02X 0x%02X 0x%02X\n", s[8], s[9], s[10], s[11]);
    DEV_LOG_SRC("Additional Sense Code (ASC): 0x%02X, Additional Sense Code Qualifier (ASCQ): 0x%02X\n", s[12], s[13]);
    DEV_LOG_SRC("Field Replaceable Unit Code: 0x%02X\n", s[14]);
    DEV_LOG_SRC("Sense Key Specific: 0x%02X 0x%02X 0x%02X\n\n", s[15], s[16], s[17]);
}

// Counts before comparing: with a limit of 600, calls 1 to 600 return true, and call 601 sets
// status to 170 and returns false. While attempts remain, status is left alone. The limit is
// passed on each call because ExecuteCDB may raise it midway.
bool Corv_Device::AttemptsLeft(uint32_t& attempts, uint32_t limit, const char* which, ORV_STATUS& status) {
    if (++attempts > limit) {
        ORV_LOG("Corv_Device::ExecuteCDB(): EXITing with failure, device not ready too long #%s, status %ld ( 0x%X )\n",
                which, 170L, 170u);
        status = 170;
        return false;
    }
    return true;
}

// Repeats the same CDB until it succeeds, fails for good or uses up its attempts. The command
// methods all end here, and the lock lets one command run at a time. The sense bytes of the last
// attempt stay in m_Sense until the next command clears them; ReadCapacity depends on that.
ORV_STATUS Corv_Device::ExecuteCDB(const uint8_t* cdb, uint32_t cdbLength, void* data, uint32_t dataLength,
                                   uint32_t direction) {
    // This test has to come before the lock is touched: a constructor that failed has deleted the
    // lock or never created it.
    if (m_InitStatus != 0) {
        ORV_LOG("Corv_Device::ExecuteCDB(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
                static_cast<long>(m_InitStatus), m_InitStatus);
        return m_InitStatus;
    }
    OsWrap_EnterLock(&m_Lock);
    uint32_t attempts = 0;
    uint32_t limit = kAttemptLimit;
    uint32_t pause = kPauseMs;
    // Has no starting value, so each way out of the loop must set it: 0, 170 from AttemptsLeft,
    // 1112, or the status of the failed attempt.
    ORV_STATUS result;
    for (;;) {
        // Without this, codes left by an earlier attempt could be taken for the answer to this one
        // when a failure brings no sense data.
        std::memset(m_Sense, 0, sizeof m_Sense);
        uint8_t host = 0, target = 0;
        ORV_STATUS s = OsWrap_ExecuteSRB(&m_Address, cdb, cdbLength, m_Sense, sizeof m_Sense, data, dataLength, &host,
                                         &target, direction);
        if (s == 0) {
            result = 0;
            break;
        }
        uint8_t key = m_Sense[2] & 0x0F, asc = m_Sense[12], ascq = m_Sense[13], op = cdb[0];
        // The new limit and pause hold for the rest of this call, while attempts already counted
        // are kept. No dump is written here, as it would be repeated every 20 ms. Whether to retry
        // is still decided further down.
        if (op == 0x2A && asc == 0x04 && ascq == 0x08) {
            // Long write in progress: the drive is draining its buffer; poll fast and long.
            limit = kLongWriteAttemptLimit;
            pause = kLongWritePauseMs;
        } else if ((op == 0x53 || op == 0x2A) && asc == 0x64 && ascq == 0x00) {
            // RESERVE TRACK and WRITE(10) refused with 64/00 get a status of their own and no
            // dump. As a check condition with sense key 5 this matches no retry rule below, so
            // 4303 is what the caller receives.
            s = 4303;
        } else {
            ORV_LOG("Corv_Device::ExecuteCDB(): Command failed\n");
            ORV_LOG("Corv_Device::ExecuteCDB(): Status: %ld ( 0x%X ), Initiator Status: 0x%02X, Target Status: 0x%02X\n",
                    static_cast<long>(s), s, host, target);
            DumpCDB(cdb, cdbLength);
            DumpSense();
        }
        bool retry = false;
        bool general = false;
        // A host error is final, whatever the target status and sense bytes say; the retry rules
        // are reached only when it is 0.
        if (host != 0) {
            general = true;
        } else if (target == 2) {
            // Not ready while the drive becomes ready or finishes a long operation, and unit attentions
            // of a medium change, all pass with time; everything else is final.
            bool notReadyInProgress =
                key == 2 && asc == 0x04 && (ascq == 0x01 || ascq == 0x04 || ascq == 0x07 || ascq == 0x08);
            // Examples as key/ASC/ASCQ: 2/04/01 pauses and repeats, and so does 6/28/00 after a
            // disc change, but 2/04/02 is not listed and ends as a general failure.
            if ((key == 2 && asc == 0x02) || (key == 6 && asc == 0x2E) || (key == 6 && asc == 0x28 && ascq == 0) ||
                notReadyInProgress) {
                if (!AttemptsLeft(attempts, limit, "1", result)) break;
                retry = true;
            } else if (key == 2 && asc == 0x3A) {
                ORV_LOG("Corv_Device::ExecuteCDB(): EXITing with failure, no media in drive, status %ld ( 0x%X )\n",
                        1112L, 1112u);
                result = 1112;
                break;
            } else {
                general = true;
            }
        } else if (target == 8) {
            // Target status 8 is BUSY. It draws on the same counter as the not-ready branch, so a
            // command that meets both still has one budget.
            if (!AttemptsLeft(attempts, limit, "2", result)) break;
            retry = true;
        } else {
            general = true;
        }
        if (general) {
            ORV_LOG("Corv_Device::ExecuteCDB(): EXITing with failure, general failure, status %ld ( 0x%X )\n",
                    static_cast<long>(s), s);
            result = s;
            break;
        }
        // The lock stays held during the pause, so commands from other threads wait until this one
        // has ended and none slips in between two attempts.
        if (retry) OsWrap_Sleep(pause);
    }
    OsWrap_LeaveLock(&m_Lock);
    return result;
}

// ---- Command methods ----

ORV_STATUS Corv_Device::TestUnitReady() {
    // The initialiser sets the opcode and zeroes the other bytes. The methods below rely on this
    // and fill in only the fields they need.
    uint8_t cdb[6] = {0x00};
    return ExecuteCDB(cdb, 6, nullptr, 0, 0);
}

ORV_STATUS Corv_Device::PreventAllowMediumRemoval(uint32_t prevent) {
    ORV_LOG("Corv_Device::PreventAllowMediumRemoval(): ENTERed for %ld\n", static_cast<long>(prevent));
    uint8_t cdb[6] = {0x1E};
    cdb[4] = prevent & 1;
    return ExecuteCDB(cdb, 6, nullptr, 0, 0);
}

ORV_STATUS Corv_Device::StartStopUnit(uint32_t immediate, uint32_t loadEject, uint32_t start) {
    if (m_InitStatus != 0) return m_InitStatus;
    uint8_t cdb[6] = {0x1B};
    cdb[1] = immediate & 1;
    // The flags combine: loadEject 0 with start 1 gives 0x01 (spin up), 1 with 0 gives 0x02
    // (eject), 1 with 1 gives 0x03 (load).
    cdb[4] = static_cast<uint8_t>(((loadEject & 1) << 1) | (start & 1));
    return ExecuteCDB(cdb, 6, nullptr, 0, 0);
}

ORV_STATUS Corv_Device::Inquiry(void* buffer, uint32_t length) {
    uint8_t cdb[6] = {0x12};
    // The length field is a single byte. A plain cast would turn 300 into 44; the cap asks for 255
    // instead.
    cdb[4] = static_cast<uint8_t>(length > 255 ? 255 : length);
    return ExecuteCDB(cdb, 6, buffer, length, 0);
}

ORV_STATUS Corv_Device::FormatUnit(void* parameterList, uint32_t length, uint32_t formatCode, uint32_t completeList,
                                   uint32_t formatData, uint32_t interleave) {
    uint8_t cdb[6] = {0x04};
    cdb[1] = static_cast<uint8_t>((formatCode & 7) | ((completeList & 1) << 3) | ((formatData & 1) << 4));
    Vexl::StoreBe16(&cdb[3], interleave);
    return ExecuteCDB(cdb, 6, parameterList, length, 1);
}

ORV_STATUS Corv_Device::ReadFormatCapacity(void* buffer, uint32_t length) {
    uint8_t cdb[10] = {0x23};
    Vexl::StoreBe16(&cdb[7], length);
    return ExecuteCDB(cdb, 10, buffer, length, 0);
}

// An unformatted DVD-RAM or BD-RE has no capacity to report. For such a disc the failure is
// replaced by an eight-byte answer made up here, so callers can go on; other failures keep their
// status.
ORV_STATUS Corv_Device::ReadCapacity(void* buffer, uint32_t length) {
    uint8_t cdb[10] = {0x25};
    ORV_STATUS s = ExecuteCDB(cdb, 10, buffer, length, 0);
    if (s != 0) {
        // Must be picked up before GetDiscType below, whose own command overwrites m_Sense.
        uint8_t key = m_Sense[2] & 0x0F, asc = m_Sense[12], ascq = m_Sense[13];
        bool unformatted = key == 3 && ((asc == 0x30 && ascq == 0x10) || (asc == 0x31 && ascq == 0x00));
        if (unformatted && length >= 8 && buffer != nullptr) {
            uint32_t type = GetDiscType();
            if (type == ORV_DISC_DVDRAM || type == ORV_DISC_BDRE) {
                auto* b = static_cast<uint8_t*>(buffer);
                std::memset(b, 0, 8);
                // The answer is big-endian, so 8 in byte 6 is 0x00000800.
                // ReadTrackInfoForDVDPLUSRWRAM later takes the last LBA of 0 as an unformatted
                // disc.
                b[6] = 8;  // block length 2048, last LBA 0
                return 0;
            }
        }
    }
    return s;
}

// byteLength and blocks are not compared. The caller keeps them in step, for instance 32768 bytes
// for 16 blocks of 2048.
ORV_STATUS Corv_Device::Read10(void* buffer, uint32_t byteLength, uint32_t lba, uint32_t blocks) {
    if (m_InitStatus != 0) return m_InitStatus;
    uint8_t cdb[10] = {0x28};
    Vexl::StoreBe32(&cdb[2], lba);
    Vexl::StoreBe16(&cdb[7], blocks);
    return ExecuteCDB(cdb, 10, buffer, byteLength, 0);
}

ORV_STATUS Corv_Device::Write10(const void* buffer, uint32_t byteLength, uint32_t lba, uint32_t blocks) {
    if (m_InitStatus != 0) {
        DEV_LOG_SRC("EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
                    static_cast<long>(m_InitStatus), m_InitStatus);
        return m_InitStatus;
    }
    uint8_t cdb[10] = {0x2A};
    Vexl::StoreBe32(&cdb[2], lba);
    Vexl::StoreBe16(&cdb[7], blocks);
    ORV_STATUS s = ExecuteCDB(cdb, 10, const_cast<void*>(buffer), byteLength, 1);
    if (s != 0) DEV_LOG_SRC("Exiting  with failure, error code %d(0x%04X).\n", static_cast<int>(s), s);
    return s;
}

ORV_STATUS Corv_Device::SynchronizeCache(uint32_t immediate, uint32_t lba, uint32_t blocks) {
    uint8_t cdb[10] = {0x35};
    cdb[1] = static_cast<uint8_t>((immediate & 1) << 1);
    Vexl::StoreBe32(&cdb[2], lba);
    Vexl::StoreBe16(&cdb[7], blocks);
    return ExecuteCDB(cdb, 10, nullptr, 0, 0);
}

ORV_STATUS Corv_Device::ReadTOCCommand(void* buffer, uint32_t length, uint32_t msf, uint32_t format, uint32_t number) {
    uint8_t cdb[10] = {0x43};
    cdb[1] = static_cast<uint8_t>((msf & 1) << 1);
    cdb[2] = static_cast<uint8_t>(format & 0x0F);
    cdb[6] = static_cast<uint8_t>(number);
    Vexl::StoreBe16(&cdb[7], length);
    return ExecuteCDB(cdb, 10, buffer, length, 0);
}

ORV_STATUS Corv_Device::GetConfiguration(void* buffer, uint32_t length, uint32_t requestType, uint32_t startingFeature) {
    uint8_t cdb[10] = {0x46};
    cdb[1] = static_cast<uint8_t>(requestType & 3);
    Vexl::StoreBe16(&cdb[2], startingFeature);
    Vexl::StoreBe16(&cdb[7], length);
    return ExecuteCDB(cdb, 10, buffer, length, 0);
}

ORV_STATUS Corv_Device::ReadDiscInfo(void* buffer, uint32_t length) {
    uint8_t cdb[10] = {0x51};
    Vexl::StoreBe16(&cdb[7], length);
    return ExecuteCDB(cdb, 10, buffer, length, 0);
}

ORV_STATUS Corv_Device::ReadTrackInfoCommand(void* buffer, uint32_t length, uint32_t addressType, uint32_t number) {
    uint8_t cdb[10] = {0x52};
    cdb[1] = static_cast<uint8_t>(addressType & 1);
    Vexl::StoreBe32(&cdb[2], number);
    Vexl::StoreBe16(&cdb[7], length);
    return ExecuteCDB(cdb, 10, buffer, length, 0);
}

ORV_STATUS Corv_Device::ReserveTrack(uint32_t size) {
    uint8_t cdb[10] = {0x53};
    // A 64/00 refusal of this command comes back from ExecuteCDB as 4303.
    Vexl::StoreBe32(&cdb[5], size);
    return ExecuteCDB(cdb, 10, nullptr, 0, 0);
}

ORV_STATUS Corv_Device::SendOPC(void* buffer, uint32_t length, uint32_t doOpc) {
    uint8_t cdb[10] = {0x54};
    cdb[1] = doOpc & 1;
    Vexl::StoreBe16(&cdb[7], length);
    return ExecuteCDB(cdb, 10, buffer, length, 1);
}

ORV_STATUS Corv_Device::ModeSelect10(void* buffer, uint32_t length) {
    uint8_t cdb[10] = {0x55};
    cdb[1] = 0x10;
    Vexl::StoreBe16(&cdb[7], length);
    return ExecuteCDB(cdb, 10, buffer, length, 1);
}

ORV_STATUS Corv_Device::ModeSense10(void* buffer, uint32_t length, uint32_t pageCode, uint32_t pageControl) {
    uint8_t cdb[10] = {0x5A};
    // Asks the drive to leave out block descriptors. The constructor still works out the page
    // position from the header, in case they are sent anyway.
    cdb[1] = 0x08;
    cdb[2] = static_cast<uint8_t>((pageCode & 0x3F) | ((pageControl & 3) << 6));
    Vexl::StoreBe16(&cdb[7], length);
    return ExecuteCDB(cdb, 10, buffer, length, 0);
}

ORV_STATUS Corv_Device::CloseTrackSession(uint32_t immediate, uint32_t closeFunction, uint32_t track) {
    uint8_t cdb[10] = {0x5B};
    cdb[1] = immediate & 1;
    cdb[2] = closeFunction & 7;
    cdb[5] = static_cast<uint8_t>(track);
    return ExecuteCDB(cdb, 10, nullptr, 0, 0);
}

ORV_STATUS Corv_Device::SendCueSheet(void* cueSheet, uint32_t length) {
    uint8_t cdb[10] = {0x5D};
    cdb[6] = uint8_t(length >> 16);
    cdb[7] = uint8_t(length >> 8);
    cdb[8] = uint8_t(length);
    return ExecuteCDB(cdb, 10, cueSheet, length, 1);
}

ORV_STATUS Corv_Device::Blank(uint32_t blankingType, uint32_t start, uint32_t immediate) {
    uint8_t cdb[12] = {0xA1};
    cdb[1] = static_cast<uint8_t>(((immediate & 1) << 4) | (blankingType & 1));
    Vexl::StoreBe32(&cdb[2], start);
    return ExecuteCDB(cdb, 12, nullptr, 0, 0);
}

ORV_STATUS Corv_Device::GetPerformance(uint32_t dataType, uint32_t type, uint32_t startingLba, uint32_t maxDescriptors,
                                       void* buffer, uint32_t length) {
    uint8_t cdb[12] = {0xAC};
    cdb[1] = static_cast<uint8_t>(dataType & 0x1F);
    Vexl::StoreBe32(&cdb[2], startingLba);
    // This CDB has no byte length. The descriptor count bounds the answer, so buffer needs room
    // for the 8-byte header and that many descriptors.
    Vexl::StoreBe16(&cdb[8], maxDescriptors);
    cdb[10] = static_cast<uint8_t>(type);
    return ExecuteCDB(cdb, 12, buffer, length, 0);
}

ORV_STATUS Corv_Device::ReadDVDStructure(void* buffer, uint32_t length, uint32_t address, uint32_t layer,
                                         uint32_t format, uint32_t agid) {
    uint8_t cdb[12] = {0xAD};
    Vexl::StoreBe32(&cdb[2], address);
    cdb[6] = static_cast<uint8_t>(layer);
    cdb[7] = static_cast<uint8_t>(format);
    Vexl::StoreBe16(&cdb[8], length);
    cdb[10] = static_cast<uint8_t>((agid & 3) << 6);
    return ExecuteCDB(cdb, 12, buffer, length, 0);
}

ORV_STATUS Corv_Device::SetStreaming(uint32_t readKb, uint32_t writeKb, uint32_t endLba) {
    uint8_t cdb[12] = {0xB6};
    Vexl::StoreBe16(&cdb[9], 28);
    // The descriptor gives a rate as an amount over a time. Both times are 1000 ms, so readKb and
    // writeKb are KB per second, valid from block 0 to endLba.
    uint8_t d[28] = {};
    Vexl::StoreBe32(&d[4], 0);
    Vexl::StoreBe32(&d[8], endLba);
    Vexl::StoreBe32(&d[12], readKb);
    Vexl::StoreBe32(&d[16], 1000);
    Vexl::StoreBe32(&d[20], writeKb);
    Vexl::StoreBe32(&d[24], 1000);
    return ExecuteCDB(cdb, 12, d, sizeof d, 1);
}

ORV_STATUS Corv_Device::SetCDSpeed(uint32_t readSpeed, uint32_t writeSpeed) {
    uint8_t cdb[12] = {0xBB};
    Vexl::StoreBe16(&cdb[2], readSpeed);
    Vexl::StoreBe16(&cdb[4], writeSpeed);
    return ExecuteCDB(cdb, 12, nullptr, 0, 0);
}

ORV_STATUS Corv_Device::ReadCD(uint32_t expectedSectorType, uint32_t lba, uint32_t blocks, uint32_t c2, uint32_t edcEcc,
                               uint32_t userData, uint32_t headerCodes, uint32_t sync, uint32_t subchannel,
                               void* buffer, uint32_t byteLength) {
    uint8_t cdb[12] = {0xBE};
    cdb[1] = static_cast<uint8_t>((expectedSectorType & 7) << 2);
    Vexl::StoreBe32(&cdb[2], lba);
    cdb[6] = uint8_t(blocks >> 16);
    cdb[7] = uint8_t(blocks >> 8);
    cdb[8] = uint8_t(blocks);
    // Each flag selects a part of the raw sector. User data alone is 0x10; sync, both headers,
    // user data and EDC/ECC together are 0x80 + 0x60 + 0x10 + 0x08 = 0xF8.
    cdb[9] = static_cast<uint8_t>(((sync & 1) << 7) | ((headerCodes & 3) << 5) | ((userData & 1) << 4) |
                                  ((edcEcc & 1) << 3) | ((c2 & 3) << 1));
    cdb[10] = static_cast<uint8_t>(subchannel & 7);
    return ExecuteCDB(cdb, 12, buffer, byteLength, 0);
}
