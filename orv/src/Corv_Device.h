// One CD/DVD/BD unit on the SCSI bus: its identity and capabilities, the MMC command layer with its
// retry rules, disc types, speeds, readiness, ejecting, and track and capacity information.
#pragma once

#include "Corv_BaseObject.h"

// Disc-type helpers shared by the core.
bool Corv_IsDVDMediaType(uint32_t discType);

// Ties one drive to one open address, one lock and one sense buffer. The constructor opens the
// drive and learns what it can burn; after that the command methods build a CDB and pass it to
// ExecuteCDB, and the higher methods combine those commands. The lock is held for a single
// command, not for a sequence of them, so callers that need several commands in a row must arrange
// that themselves.
class Corv_Device : public Corv_BaseObject {
public:
    // Cannot return a status, so the outcome is left in m_InitStatus; when that is not 0,
    // ExecuteCDB refuses each command with it.
    explicit Corv_Device(uint32_t addressIndex);
    ~Corv_Device() override;

    // ---- MMC command layer ----
    // direction 1 = data out, else data in.
    ORV_STATUS ExecuteCDB(const uint8_t* cdb, uint32_t cdbLength, void* data, uint32_t dataLength, uint32_t direction);

    ORV_STATUS TestUnitReady();
    ORV_STATUS PreventAllowMediumRemoval(uint32_t prevent);
    ORV_STATUS StartStopUnit(uint32_t immediate, uint32_t loadEject, uint32_t start);
    ORV_STATUS Inquiry(void* buffer, uint32_t length);
    ORV_STATUS FormatUnit(void* parameterList, uint32_t length, uint32_t formatCode, uint32_t completeList,
                          uint32_t formatData, uint32_t interleave);
    ORV_STATUS ReadFormatCapacity(void* buffer, uint32_t length);
    // Can succeed although the drive refused: an unformatted DVD-RAM or BD-RE gets a made-up
    // answer.
    ORV_STATUS ReadCapacity(void* buffer, uint32_t length);
    ORV_STATUS Read10(void* buffer, uint32_t byteLength, uint32_t lba, uint32_t blocks);
    ORV_STATUS Write10(const void* buffer, uint32_t byteLength, uint32_t lba, uint32_t blocks);
    ORV_STATUS SynchronizeCache(uint32_t immediate, uint32_t lba, uint32_t blocks);
    ORV_STATUS ReadTOCCommand(void* buffer, uint32_t length, uint32_t msf, uint32_t format, uint32_t number);
    ORV_STATUS GetConfiguration(void* buffer, uint32_t length, uint32_t requestType, uint32_t startingFeature);
    ORV_STATUS ReadDiscInfo(void* buffer, uint32_t length);
    // The plain command; ReadTrackInfo below adds the disc-type handling.
    ORV_STATUS ReadTrackInfoCommand(void* buffer, uint32_t length, uint32_t addressType, uint32_t number);
    ORV_STATUS ReserveTrack(uint32_t size);
    ORV_STATUS SendOPC(void* buffer, uint32_t length, uint32_t doOpc);
    ORV_STATUS ModeSelect10(void* buffer, uint32_t length);
    ORV_STATUS ModeSense10(void* buffer, uint32_t length, uint32_t pageCode, uint32_t pageControl);
    ORV_STATUS CloseTrackSession(uint32_t immediate, uint32_t closeFunction, uint32_t track);
    ORV_STATUS SendCueSheet(void* cueSheet, uint32_t length);
    ORV_STATUS Blank(uint32_t blankingType, uint32_t start, uint32_t immediate);
    ORV_STATUS GetPerformance(uint32_t dataType, uint32_t type, uint32_t startingLba, uint32_t maxDescriptors,
                              void* buffer, uint32_t length);
    ORV_STATUS ReadDVDStructure(void* buffer, uint32_t length, uint32_t address, uint32_t layer, uint32_t format,
                                uint32_t agid);
    ORV_STATUS SetStreaming(uint32_t readKb, uint32_t writeKb, uint32_t endLba);
    ORV_STATUS SetCDSpeed(uint32_t readSpeed, uint32_t writeSpeed);
    ORV_STATUS ReadCD(uint32_t expectedSectorType, uint32_t lba, uint32_t blocks, uint32_t c2, uint32_t edcEcc,
                      uint32_t userData, uint32_t headerCodes, uint32_t sync, uint32_t subchannel, void* buffer,
                      uint32_t byteLength);

    // ---- Drive, disc type, speeds ----
    uint32_t GetDiscType();
    // Asks the drive on each call rather than reading m_DiscType.
    uint32_t IsDVDMedia();
    // A successful SetSpeedsForDVD makes up for a failed SetCDSpeed, and the other way round; the
    // status is a failure only when nothing worked.
    ORV_STATUS SetSpeeds(uint32_t readSpeed, uint32_t writeSpeed);
    ORV_STATUS SetSpeedsForDVD(uint32_t readSpeed, uint32_t writeSpeed);
    // Returns 0 even when a query fails and then leaves that output as it was, so set both values
    // before the call. Either pointer may be null.
    ORV_STATUS GetCurrentSpeedsForDVD(uint16_t* readSpeed, uint16_t* writeSpeed);
    // Half of budget goes to each of two polling rounds, so it counts tries, not milliseconds.
    ORV_STATUS WaitForReady(uint32_t budget, uint32_t pauseMs);
    ORV_STATUS Eject();

    // ---- Track and media information ----
    ORV_STATUS ReadTrackInfo(void* buffer, uint32_t length, uint32_t addressType, uint32_t number);
    // The output pointers may be null; buffer must hold at least 28 bytes, which is where the
    // track size field ends.
    ORV_STATUS ParseTrackInfo(const void* buffer, uint32_t* blank, uint32_t* nwaValid, uint32_t* freeBlocks,
                              uint32_t* nwa, uint8_t* trackNumber, uint32_t* trackSize = nullptr);
    // Writes 40 bytes to buffer without being told its length; ReadTrackInfo checks that
    // beforehand.
    ORV_STATUS ReadTrackInfoForDVDPLUSRWRAM(void* buffer, uint32_t trackNumber);
    // lastLba is the address of the last block, one less than the number of blocks.
    ORV_STATUS GetCapacityInfo(uint32_t* lastLba, uint32_t* blockLength);
    ORV_STATUS GetProtectionSystemType(uint8_t* type);

    // ---- Recording (session opening, writing, closing, erasing) ----
    ORV_STATUS OpenSession(uint32_t modeFlags, uint8_t dataType);
    ORV_STATUS SetWriteParameter(uint32_t writeType, uint32_t trackMode, uint32_t testWrite, uint32_t multisession,
                                 uint32_t linkSizeValid, uint32_t mode2);
    // trackSizes: blocks of each track (one track for data).
    ORV_STATUS ContinueWithOpenedSession(const uint32_t* trackSizes, uint32_t trackCount);
    ORV_STATUS CompileCueSheet(uint8_t* cueSheet, int32_t leadOutLba, uint32_t* length, uint32_t mode2);
    ORV_STATUS Write(const void* data, uint32_t bytes, int32_t lba, uint32_t blocks);
    ORV_STATUS StartPacketMode();
    ORV_STATUS FlushCache();
    ORV_STATUS CloseSession();
    ORV_STATUS CloseDVDPlusRSession(uint32_t discType);
    ORV_STATUS CloseDVDRMultisession();
    ORV_STATUS CloseDVDRWMultisession();
    ORV_STATUS Erase(uint32_t flags);
    ORV_STATUS BlankForCDRW(uint32_t blankingType, uint32_t start);
    ORV_STATUS BlankForDVDPLUSRW();
    ORV_STATUS FormatUnitForDVDPLUSRW();
    ORV_STATUS FormatUnitForDVDRAM();
    // The NWA found by OpenSession and whether the drive called it valid.
    int32_t GetNextWritableAddress(uint32_t* valid = nullptr) const {
        if (valid) *valid = m_NwaValid;
        // Stored unsigned and handed out signed, so 0xFFFFFFFF comes back as -1.
        return static_cast<int32_t>(m_Nwa);
    }
    // Audio tracks of an audio SAO session, for the cue sheet (set by the writer thread).
    const void* m_AudioTracks = nullptr;

    // ---- Identity ----
    uint32_t AddressIndex() const { return m_AddressIndex; }
    const char* VendorId() const { return m_Vendor; }
    const char* ProductId() const { return m_Product; }
    const char* Revision() const { return m_Revision; }
    uint32_t BurnerFlags() const { return m_BurnerFlags; }
    bool BufferUnderrunProtection() const { return m_BufferUnderrunProtection; }
    // Points at the live buffer: the next command clears it, so read or copy the bytes first.
    const uint8_t* SenseBuffer() const { return m_Sense; }

    // Session fields, used by the recording code.
    uint32_t m_ModeFlags = 0;
    uint32_t m_ReservedTrackSize = 0;
    uint32_t m_FreeBlocks = 0;
    // In KB per second; 176 is 1x on a CD.
    uint16_t m_CurrentWriteSpeed = 176;
    // GetDiscType returns its result without storing it here.
    uint32_t m_DiscType = 0;
    uint8_t m_DataType = 1;
    int32_t m_LeadInLba = 0;
    uint32_t m_Nwa = 0;
    uint32_t m_NwaValid = 0;
    // ReadTrackInfo stores the track it was asked for, or the one found for 255, but only for the
    // disc types it lists.
    uint8_t m_TrackNumber = 0;

    // 16-block packet state, used by the recording code.
    uint8_t* m_PacketBuffer = nullptr;  // 32768 bytes, allocated on first use
    uint32_t m_PacketBlocks = 0;
    uint32_t m_PacketMode = 0;
    uint32_t m_PacketLba = 0;

private:
    void DumpCDB(const uint8_t* cdb, uint32_t length);
    void DumpSense();
    void DumpCapabilitiesPage(const uint8_t* page, uint32_t size);
    void DumpWriteParametersPage(const uint8_t* page, uint32_t size);
    bool VendorProductContain(const char* vendor, const char* product) const;
    bool AttemptsLeft(uint32_t& attempts, uint32_t limit, const char* which, ORV_STATUS& status);

    uint32_t m_AddressIndex;
    OsWrap_AspiAddress m_Address;
    // Together with m_LockReady this tells the destructor what is still to be released. A
    // constructor that backs out clears both, so nothing is closed twice.
    bool m_AddressOpen = false;
    bool m_BufferUnderrunProtection = false;
    OsWrap_Lock m_Lock;
    bool m_LockReady = false;
    // Shared by ExecuteCDB, DumpSense and ReadCapacity; it describes the latest attempt only.
    uint8_t m_Sense[32] = {};
    // The constructor fills the three text fields with 8, 16 and 4 characters plus the terminator.
    char m_Vendor[1024] = {};
    char m_Product[1024] = {};
    char m_Revision[1024] = {};
    // The constructor only adds bits, one for each recording ability it finds.
    uint32_t m_BurnerFlags = 0;
};
