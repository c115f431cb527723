// The recording core: the single object that owns every drive found on the bus, the write cache and the
// state of the one write session that may be open.
#pragma once

#include <atomic>

#include "Corv_CacheManager.h"
#include "Corv_Device.h"

class Corv_Core : public Corv_CacheManager {
public:
    static constexpr uint32_t kMaxDrives = 96;
    static constexpr uint32_t kZeroBufferBytes = 61440;
    static constexpr uint32_t kPacketBufferBytes = 43008;

    explicit Corv_Core(int32_t cacheBufferCount);
    ~Corv_Core() override;

    uint32_t DriveCount() const { return m_DriveCount; }
    // The drive of a 1-based number (low 8 bits used), or null.
    Corv_Device* Drive(uint32_t drive) const;

    ORV_STATUS GetDrives(uint8_t* drives, uint8_t* count);
    ORV_STATUS GetBurnerInfo(uint32_t drive, ORV_BURNER_INFO* info);
    ORV_STATUS SetSpeeds(uint32_t drive, uint32_t readSpeed, uint32_t writeSpeed);
    ORV_STATUS GetMediaInfo(uint32_t drive, ORV_MEDIA_INFO* info);
    ORV_STATUS Read(uint32_t drive, void* buffer, uint32_t byteLength, uint32_t lba, uint32_t blocks);
    ORV_STATUS GetTOC(uint32_t drive, ORV_TOC* toc);

    // Session frame.
    ORV_STATUS SetCriticalCallback(ORV_CRITICAL_CALLBACK callback, void* context);
    ORV_STATUS SetStatisticCallback(ORV_STATISTIC_CALLBACK callback, void* context);
    ORV_STATUS GetSessionInfo(uint32_t* freeBlocks, uint16_t* writeSpeed, uint32_t* nextWritableAddress);
    ORV_STATUS CloseFile();
    void Abort() { m_Abort = 1; }

    // Recording.
    ORV_STATUS OpenSession(uint32_t drive, uint32_t modeFlags, uint8_t dataType);
    ORV_STATUS CreateFile(const char* name, uint32_t sizeBlocks);
    ORV_STATUS Write(const void* buffer, uint32_t bytes);
    ORV_STATUS CloseSession(uint32_t finalize);
    ORV_STATUS Erase(uint32_t drive, uint32_t flags);
    void FormatISO9660FileSystemPacket();
    static uint32_t LBAToMSFBCD(int32_t lba, uint8_t* msf);
    // The writer thread's body; its result is the exit code.
    static uint32_t CacheThread(void* core);
    // Bytes per block the caller supplies in the open session.
    uint32_t BlockSize() const;

    // ---- State (the recording code works on these) ----
    Corv_Device* m_Drives[kMaxDrives] = {};
    uint32_t m_DriveCount = 0;
    uint32_t m_CurrentDrive = 0;  // index into m_Drives
    volatile uint32_t m_Busy = 0;
    bool m_SessionOpen = false;  // a write session holds the busy flag
    uint32_t m_KeepOpen = 0;
    std::atomic<ORV_STATUS> m_ExitCode{0};
    OsWrap_Lock m_Lock;
    std::atomic<uint32_t> m_Abort{0};
    ORV_CRITICAL_CALLBACK m_CriticalCallback = nullptr;
    void* m_CriticalContext = nullptr;
    ORV_STATISTIC_CALLBACK m_StatisticCallback = nullptr;
    void* m_StatisticContext = nullptr;
    OsWrap_Handle m_NewSessionEvent = OSWRAP_INVALID_HANDLE;
    OsWrap_Handle m_SessionReadyEvent = OSWRAP_INVALID_HANDLE;
    OsWrap_Handle m_DirtySemaphore = OSWRAP_INVALID_HANDLE;
    uint32_t m_NextWritableAddress = 0;
    uint32_t m_SessionStartLba = 0;
    uint32_t m_FileSizeBlocks = 0;
    uint32_t m_QueuedBlocks = 0;
    uint32_t m_PaddingBlocks = 0;
    void* m_AudioTracks = nullptr;
    uint32_t m_AudioTrackCount = 0;
    uint32_t m_AudioCurrentTrack = 0;
    uint32_t m_AudioNextBoundary = 0;
    uint32_t m_AudioBoundarySet = 0;
    char m_FileName[256] = {};
    uint8_t* m_ZeroBuffer = nullptr;    // kZeroBufferBytes
    uint8_t* m_PacketBuffer = nullptr;  // kPacketBufferBytes
    uint8_t m_DataType = 1;
    OsWrap_Handle m_WriterThread = OSWRAP_INVALID_HANDLE;
    std::atomic<uint32_t> m_ThreadEnded{0};  // the writer thread has stored its exit code

private:
    uint32_t RunWriterThread();
    ORV_STATUS WriteLeadInAndPregap(Corv_Device* d);
    void Report(ORV_STATUS status);
    // Ends the writer thread (waking it with the abort flag when asked) and returns the core to idle.
    void EndSession(bool abort);
    bool ValidDrive(uint32_t drive, const char* method);
    ORV_STATUS ReadTOC(Corv_Device* device, ORV_TOC* toc);
    ORV_STATUS ReadDVDTOC(Corv_Device* device, ORV_TOC* toc);
    bool m_LockReady = false;
};

// The volume set identifier of the single-file packet: "%s-%08X-%08X" of the name, the size in blocks
// and the time in seconds since 1970, cut to size characters and zero-filled.
void FormatPacketGuid(char* out, size_t size, const char* name, uint32_t sizeBlocks);
void FormatPacketGuid(char* out, size_t size, const char* name, uint32_t sizeBlocks, uint32_t now);

// The library-wide core; null until orvInit creates it.
extern Corv_Core* g__PCorv_Core;
