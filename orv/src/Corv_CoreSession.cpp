// The core's write session: opening, the producer that fills the write cache, the writer thread that
// drains it to the recorder, closing with padding, and erasing.
#include <cstring>
#include <ctime>

#include "Corv_Core.h"
#include "Corv_RawSector.h"

namespace {

const char* const kModule = "orv\\Corv_Core";
constexpr uint32_t kBlock = 2048;
// 21 blocks of 2048 bytes make 43008 bytes, which is kPacketBufferBytes; the two constants have to
// change together.
constexpr uint32_t kPacketBlocks = 21;     // the single-file ISO 9660 packet
// Length in blocks to which a short DVD session is filled up: 0x80000 is 524288 blocks, or 1 GiB
// at 2048 bytes each.
constexpr uint32_t kPaddingTarget = 0x80000;
constexpr uint32_t kFirstBlocks = 20;      // copied to LBA 0 on overwritable media

}  // namespace

// A macro, so that __LINE__ is the line of the caller. The comma expression makes both calls one
// statement, which lets it stand after an if without braces.
#define CORE_LOG_SRC(...) (OsWrap_LogSourcePrefix(kModule, __LINE__), OsWrap_Log(__VA_ARGS__))

uint32_t Corv_Core::LBAToMSFBCD(int32_t lba, uint8_t* msf) { return orvraw::LBAToMSFBCD(lba, msf); }

// Works from the drive's mode flags, because the drive may have changed the mode that was asked
// for. Data type 0 decides before any flag is looked at, and the raw flags count only together
// with SAO. Subchannel is tested before plain raw, so with both set the larger size applies.
// Without SAO a raw flag has no effect and the size stays 2048.
uint32_t Corv_Core::BlockSize() const {
    Corv_Device* d = m_Drives[m_CurrentDrive];
    uint32_t mode = d ? d->m_ModeFlags : 0;
    if (m_DataType == 0) return orvraw::kRawSectorBytes;
    if (mode & ORV_MODE_SAO) {
        if (mode & ORV_MODE_RAW_SUBCHANNEL) return orvraw::kRawSubSectorBytes;
        if (mode & ORV_MODE_RAW) return orvraw::kRawSectorBytes;
    }
    return kBlock;
}

// The writer thread calls this, so the callback runs on that thread and holds up the recording
// until it returns. It must not call CloseSession, which joins that very thread.
void Corv_Core::Report(ORV_STATUS status) {
    if (m_CriticalCallback) m_CriticalCallback(status, m_CriticalContext);
}

// ---- Opening ----

ORV_STATUS Corv_Core::OpenSession(uint32_t drive, uint32_t modeFlags, uint8_t dataType) {
    // Parameters are checked first, then the resources are taken in order: events, semaphore,
    // drive, cache, thread. m_Busy is raised only shortly before the thread starts, so an earlier
    // failure leaves the core idle once the semaphore is dropped.
    if (m_InitStatus != 0) return m_InitStatus;
    // Erase holds the same flag while it runs, so this also refuses a session during an erase.
    if (m_Busy) {
        ORV_LOG("Corv_Core::OpenSession(): EXITing with failure, session is opened already, status %ld ( 0x%X )\n",
                1352L, 1352u);
        return ORV_ERROR_INVALID_STATE;
    }
    if (!ValidDrive(drive, "Corv_Core::OpenSession")) return ORV_ERROR_INVALID_DRIVE;
    // Audio (data type 0) may be combined with SAO, but with none of the four flags tested here.
    if (dataType == 0 &&
        (modeFlags & (ORV_MODE_MULTISESSION | ORV_MODE_ISO_PACKET | ORV_MODE_RAW | ORV_MODE_RAW_SUBCHANNEL))) {
        CORE_LOG_SRC("Only TAO or SAO (no sub, no raw, no multisession, no ISO9660) currently supported for burning "
                     "audio data.\n");
        CORE_LOG_SRC("Exiting  with failure, error code %d(0x%04X).\n", 87, 87);
        return ORV_ERROR_INVALID_PARAMETER;
    }
    if ((modeFlags & ORV_MODE_RAW) && (modeFlags & ORV_MODE_ISO_PACKET)) {
        ORV_LOG("Corv_Core::OpenSession(): EXITing with failure, ISO9660 is not supported with RAW mode ( 0x%08X ), "
                "status %ld ( 0x%X )\n",
                modeFlags, 87L, 87u);
        return ORV_ERROR_INVALID_PARAMETER;
    }
    // With SAO, data type 2 passes only when the caller supplies raw sectors, with or without
    // subchannel.
    if ((modeFlags & ORV_MODE_SAO) && !(modeFlags & (ORV_MODE_RAW | ORV_MODE_RAW_SUBCHANNEL)) && dataType == 2) {
        ORV_LOG("Corv_Core::OpenSession(): EXITing with failure, MODE2 is not supported with SAO mode ( 0x%08X ), "
                "status %ld ( 0x%X )\n",
                modeFlags, 87L, 87u);
        return ORV_ERROR_INVALID_PARAMETER;
    }
    // Both events are cleared before the thread exists. EndSession can set the new session event
    // merely to wake a thread, and if it stayed set, the next writer thread would start before
    // CreateFile had given the size.
    ORV_STATUS s = OsWrap_ResetEvent(m_SessionReadyEvent);
    if (s == 0) s = OsWrap_ResetEvent(m_NewSessionEvent);
    if (s != 0) {
        ORV_LOG("Corv_Core::OpenSession(): EXITing with failure, OsWrap_ResetEvent( %p ) failed, status %ld ( 0x%X )\n",
                static_cast<void*>(m_SessionReadyEvent), static_cast<long>(s), s);
        return s;
    }
    // Each session gets its own semaphore, so signals left over from an aborted session cannot be
    // counted as filled buffers of this one.
    s = OsWrap_CreateSemaphore(&m_DirtySemaphore);
    if (s != 0) {
        ORV_LOG("Corv_Core::OpenSession(): EXITing with failure, OsWrap_CreateSemaphore( %p ) failed, status %ld ( 0x%X "
                ")\n",
                static_cast<void*>(&m_DirtySemaphore), static_cast<long>(s), s);
        return s;
    }
    // Every failure from here on has to call this. The handle is also reset, because EndSession
    // uses it to tell whether there is a semaphore to destroy.
    auto dropSemaphore = [&]() {
        OsWrap_DestroySemaphore(m_DirtySemaphore);
        m_DirtySemaphore = OSWRAP_INVALID_HANDLE;
    };
    m_DataType = dataType;
    // Only the low 8 bits name the drive and they count from 1: 0x0103 means drive 3, index 2.
    m_CurrentDrive = (drive & 0xFF) - 1;
    Corv_Device* d = m_Drives[m_CurrentDrive];
    s = d->OpenSession(modeFlags, dataType);
    if (s != 0) {
        ORV_LOG("Corv_Core::OpenSession(): EXITing with failure, OpenSession( 0x%08X ) failed, status %ld ( 0x%X )\n",
                modeFlags, static_cast<long>(s), s);
        dropSemaphore();
        return s;
    }
    s = AllocateCacheMemory();
    if (s != 0) {
        ORV_LOG("Corv_Core::OpenSession(): EXITing with failure, AllocateCacheMemory() failed, status %ld ( 0x%X )\n",
                static_cast<long>(s), s);
        dropSemaphore();
        return s;
    }
    InvalidateCache(true);

    // The drive may have turned SAO into TAO (DVD media): its mode decides. The pregap takes the 150
    // blocks before LBA 0, whether or not a raw lead-in precedes it.
    int32_t start = d->GetNextWritableAddress();
    // The sum is signed because the address can lie below zero: a reported -150 gives a session
    // start of 0. WriteLeadInAndPregap takes the same 150 off again to find where the pregap
    // begins.
    if (d->m_ModeFlags & ORV_MODE_SAO) start += 150;
    m_SessionStartLba = static_cast<uint32_t>(start);
    m_NextWritableAddress = m_SessionStartLba;
    // Leaves room for the packet that the writer thread puts at the session start. With a start of
    // 0 the caller's first block goes to LBA 21.
    if (modeFlags & ORV_MODE_ISO_PACKET) {
        ORV_LOG("Corv_Core::OpenSession(): Updating Next Writable Address with ISO9660 file system overhead\n");
        m_NextWritableAddress += kPacketBlocks;
    }
    // The state is reset before the thread is created, since the thread reads it. A leftover
    // m_ThreadEnded would make Write refuse all data, and a leftover m_Abort would end the thread
    // at its first check.
    m_Busy = 1;
    m_SessionOpen = true;
    m_ExitCode = 0;
    m_ThreadEnded = 0;
    m_Abort = 0;
    m_PaddingBlocks = 0;
    m_FileSizeBlocks = 0;
    m_QueuedBlocks = 0;

    // The thread starts at once but waits for the new session event, which leaves the caller time
    // to declare the file with CreateFile.
    s = OsWrap_CreateThread(&Corv_Core::CacheThread, this, &m_WriterThread);
    if (s != 0) {
        ORV_LOG("Corv_Core::OpenSession(): EXITing with failure, OsWrap_CreateThread( %p, %p ) failed, status %ld ( 0x%X "
                ")\n",
                reinterpret_cast<void*>(&Corv_Core::CacheThread), static_cast<void*>(this), static_cast<long>(s), s);
        dropSemaphore();
        m_SessionOpen = false;
        m_Busy = 0;
        return s;
    }
    // Sessions stay open by default. CloseSession( 1 ) clears this, and the thread looks at it
    // only after the tail packet has arrived.
    m_KeepOpen = 1;
    return 0;
}

ORV_STATUS Corv_Core::CreateFile(const char* name, uint32_t sizeBlocks) {
    // Has to run between OpenSession and the first data Write. OpenSession leaves the size at 0,
    // and Write turns data away once the queued blocks reach size plus padding.
    if (m_InitStatus != 0) return m_InitStatus;
    if (!m_SessionOpen) {
        ORV_LOG("Corv_Core::CreateFile(): EXITing with failure, session is NOT opened yet, status %ld ( 0x%X )\n",
                1352L, 1352u);
        return ORV_ERROR_INVALID_STATE;
    }
    Corv_Lock lock(&m_Lock);
    // strncpy writes no terminator when the name has 13 characters or more; the zeroed buffer
    // supplies it. A name of 20 characters keeps its first 13, and a null name leaves the string
    // empty.
    std::memset(m_FileName, 0, sizeof m_FileName);
    if (name != nullptr) {
        std::strncpy(m_FileName, name, 13);
        OsWrap_UpperString(m_FileName);
    }
    Corv_Device* d = m_Drives[m_CurrentDrive];
    m_FileSizeBlocks = sizeBlocks;
    m_QueuedBlocks = 0;
    // Size and queued count grow by the same 21 blocks, so the caller's share is unchanged: a file
    // of 100 blocks becomes 121 with 21 already queued, which leaves 100 to write.
    if (d->m_ModeFlags & ORV_MODE_ISO_PACKET) {
        ORV_LOG("Corv_Core::CreateFile(): Updating file size with ISO9660 file system overhead\n");
        m_FileSizeBlocks += kPacketBlocks;
        m_QueuedBlocks += kPacketBlocks;
    }
    // Fills a short DVD session up to the target, counting the packet as part of the file. A size
    // of 100000 blocks gets 524288 - 100000 = 424288 blocks of padding; a size at or above the
    // target gets none.
    m_PaddingBlocks = 0;
    if (Corv_IsDVDMediaType(d->m_DiscType) && (d->m_ModeFlags & ORV_MODE_DVD_PADDING) &&
        !(d->m_ModeFlags & ORV_MODE_MULTISESSION) && m_FileSizeBlocks < kPaddingTarget)
        m_PaddingBlocks = kPaddingTarget - m_FileSizeBlocks;
    return 0;
}

// ---- The producer ----

ORV_STATUS Corv_Core::Write(const void* buffer, uint32_t bytes) {
    // The lock is held for the whole call, so buffers enter the dirty queue in the order in which
    // their addresses are handed out. A call with zero bytes is the tail packet that tells the
    // writer thread the data has ended. Each branch only sets the status, and all leave through
    // the common exit.
    Corv_Lock lock(&m_Lock);
    ORV_STATUS s = 0;
    if (m_InitStatus != 0) {
        ORV_LOG("Corv_Core::Write(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
                static_cast<long>(m_InitStatus), m_InitStatus);
        CORE_LOG_SRC("Init status is bad, breaking execution with failure, error code %d(0x%04X).\n",
                     static_cast<int>(m_InitStatus), m_InitStatus);
        s = m_InitStatus;
    } else if (!m_SessionOpen) {
        ORV_LOG("Corv_Core::Write(): EXITing with failure, session is NOT opened yet, status %ld ( 0x%X )\n", 1352L,
                1352u);
        CORE_LOG_SRC("Session is not open, breaking execution with failure, error code %d(0x%04X).\n", 1352, 1352);
        s = ORV_ERROR_INVALID_STATE;
    } else if (m_ThreadEnded && m_ExitCode == 0 && bytes == 0) {
        // CloseSession depends on this: its tail Write then succeeds and it goes on to collect the
        // exit code.
        s = 0;  // the writer thread finished on its own: there is nothing to end
    } else if (m_ThreadEnded) {
        // Also after an end without failure: nobody would drain what is queued now.
        CORE_LOG_SRC("Cache thread died already, breaking execution with failure, error code %d(0x%04X).\n", 995, 995);
        s = ORV_ERROR_OPERATION_ABORTED;
    } else if (bytes > kBufferBytes) {
        // One call fills one cache buffer, so a larger piece has to be split by the caller.
        ORV_LOG("Corv_Core::Write(): EXITing with failure, buffer size ( %ld ) exceeds upper limit ( %ld ), status %ld "
                "( 0x%X )\n",
                static_cast<long>(bytes), static_cast<long>(kBufferBytes), 1784L, 1784u);
        CORE_LOG_SRC("To large buffer given, breaking execution with failure, error code %d(0x%04X).\n", 1784, 1784);
        s = ORV_ERROR_INSUFFICIENT_BUFFER;
    } else if (bytes > 0 && uint64_t(m_QueuedBlocks) >= uint64_t(m_FileSizeBlocks) + m_PaddingBlocks) {
        // The limit is summed in 64 bits so that a large size plus padding cannot wrap around.
        // Zero bytes are exempt from the test, because the tail packet must get through when the
        // file is full.
        ORV_LOG("Corv_Core::Write(): EXITing with failure, LBs written ( %ld ) exceeds file size in LBs ( %ld ), padding "
                "( %ld ), status %ld ( 0x%X )\n",
                static_cast<long>(m_QueuedBlocks), static_cast<long>(m_FileSizeBlocks),
                static_cast<long>(m_PaddingBlocks), 1352L, 1352u);
        CORE_LOG_SRC("End-of-file has reached, breaking execution with failure, error code %d(0x%04X).\n", 1352, 1352);
        s = ORV_ERROR_INVALID_STATE;
    } else if (bytes > 0 && buffer == nullptr) {
        // Null is accepted only with zero bytes, the form CloseSession uses for the tail packet.
        s = ORV_ERROR_INVALID_PARAMETER;
    } else if (bytes % BlockSize() != 0) {
        // A piece of less than a block would count 0 blocks and be taken for the tail packet, ending the
        // session early; a broken block would shift everything after it.
        ORV_LOG("Corv_Core::Write(): EXITing with failure, buffer size ( %ld ) is not a multiple of the block size ( "
                "%ld ), status %ld ( 0x%X )\n",
                static_cast<long>(bytes), static_cast<long>(BlockSize()), 87L, 87u);
        s = ORV_ERROR_INVALID_PARAMETER;
    } else {
        // This may wait for the writer thread to hand a buffer back. Null means that none was
        // obtained, with the reason in s.
        Corv_CacheObject* b = GetCleanCacheObject(4, m_NewSessionEvent, &s);
        if (b == nullptr) {
            ORV_LOG("Corv_Core::Write(): EXITing with failure, GetCleanCacheObject( %ld, %p, %p ) failed, status %ld ( "
                    "0x%X )\n",
                    4L, static_cast<void*>(m_NewSessionEvent), static_cast<void*>(&s), static_cast<long>(s), s);
            CORE_LOG_SRC("Cache object is null, breaking execution with failure, error code %d(0x%04X).\n",
                         static_cast<int>(s), s);
        } else {
            uint32_t blockSize = BlockSize();
            if (bytes) std::memcpy(b->m_Data, buffer, bytes);
            // A high-water mark that this line only raises: 32768 bytes followed by 2048 in the
            // same buffer leaves it at 32768.
            if (bytes > b->m_Dirtied) b->m_Dirtied = bytes;
            b->m_ByteCount = bytes;
            // 32768 bytes at 2048 per block give 16. Zero bytes give a count of 0, which is how
            // the writer thread recognises the tail packet.
            b->m_BlockCount = bytes / blockSize;
            Corv_Device* d = m_Drives[m_CurrentDrive];
            // Scrambling is done on the copy in the cache, so the caller's data stays as it was.
            // It has to happen before the buffer is marked dirty and becomes visible to the writer
            // thread.
            if ((d->m_ModeFlags & ORV_MODE_SAO) && (d->m_ModeFlags & (ORV_MODE_RAW | ORV_MODE_RAW_SUBCHANNEL)))
                orvraw::ScrambleSectors(b->m_Data, b->m_BlockCount, blockSize);
            m_QueuedBlocks += b->m_BlockCount;
            // The address is fixed here, not when the block is written. With the next address at
            // 21 and 16 blocks in the buffer, it gets LBA 21 and the following one starts at 37.
            b->m_Lba = static_cast<int32_t>(m_NextWritableAddress);
            m_NextWritableAddress += b->m_BlockCount;
            MarkCleanCacheObjectAsDirty(b);
            // One signal for each dirty buffer, and only after it is in the queue. The other way
            // round the thread could wake, find no dirty buffer and end the session with an error.
            s = OsWrap_SignalSemaphore(m_DirtySemaphore);
            if (s != 0) {
                ORV_LOG("Corv_Core::Write(): EXITing with failure, OsWrap_SignalSemaphore( %p ) failed, status %ld ( "
                        "0x%X )\n",
                        static_cast<void*>(m_DirtySemaphore), static_cast<long>(s), s);
                CORE_LOG_SRC("OsWrap_SignalSemaphore failed, breaking execution with failure, error code %d(0x%04X).\n",
                             static_cast<int>(s), s);
            }
        }
    }
    if (s != 0) CORE_LOG_SRC("Exiting  with failure, error code %d(0x%04X).\n", static_cast<int>(s), s);
    return s;
}

// ---- The writer thread ----

uint32_t Corv_Core::CacheThread(void* core) { return static_cast<Corv_Core*>(core)->RunWriterThread(); }

// Fills the addresses below the session start: in the raw modes from the drive's lead-in address
// up to the pregap, then in every SAO mode the 150 pregap blocks. Failures are reported to the
// callback in here, so the caller only has to store the code.
ORV_STATUS Corv_Core::WriteLeadInAndPregap(Corv_Device* d) {
    uint32_t mode = d->m_ModeFlags;
    bool raw = (mode & ORV_MODE_RAW) != 0, rawSub = (mode & ORV_MODE_RAW_SUBCHANNEL) != 0;
    // Signed, because a session start of 0 puts the pregap at -150.
    int32_t pregap = static_cast<int32_t>(m_SessionStartLba) - 150;
    int32_t lba = d->m_LeadInLba;
    ORV_STATUS s = 0;
    if (raw || rawSub) {
        // Lead-in: subchannel blocks of zeros up to the pregap.
        int32_t count = pregap - lba;
        CORE_LOG_SRC("SAO RAW or SAO RAW SUB detected, writing lead-in, SAOLBA ( %ld ), Lead-in size in LBs %ld\n",
                     static_cast<long>(lba), static_cast<long>(count));
        // A chunk takes 16 lead-in blocks out of m_ZeroBuffer, whose 61440 bytes allow at most
        // 3840 bytes per block.
        constexpr uint32_t kChunk = 16;
        // Whole chunks first, the remainder below. With a lead-in at -4650 and the pregap at -150
        // there are 4500 blocks: 281 chunks cover 4496 and the last write takes 4.
        for (int32_t i = 0; count > 0 && i < count / int32_t(kChunk); ++i) {
            s = d->Write10(m_ZeroBuffer, kChunk * orvraw::kLeadInBlockBytes, static_cast<uint32_t>(lba), kChunk);
            if (s != 0) {
                CORE_LOG_SRC("Lead-in main, [ int ] Write10( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
                             static_cast<void*>(m_ZeroBuffer), static_cast<long>(kChunk * orvraw::kLeadInBlockBytes),
                             static_cast<long>(lba), static_cast<long>(kChunk), static_cast<long>(s), s);
                break;
            }
            lba += kChunk;
        }
        if (s == 0 && lba < pregap) {
            uint32_t rest = static_cast<uint32_t>(pregap - lba);
            CORE_LOG_SRC("SAO RAW or SAO RAW SUB detected, writing lead-in, SAOLBA ( %ld ), Padding packet size in LBs "
                         "%ld\n",
                         static_cast<long>(lba), static_cast<long>(rest));
            s = d->Write10(m_ZeroBuffer, rest * orvraw::kLeadInBlockBytes, static_cast<uint32_t>(lba), rest);
            if (s != 0) {
                CORE_LOG_SRC("Lead-in padding, [ int ] Write10( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
                             static_cast<void*>(m_ZeroBuffer), static_cast<long>(rest * orvraw::kLeadInBlockBytes),
                             static_cast<long>(lba), static_cast<long>(rest), static_cast<long>(s), s);
            }
        }
        // A failure of either lead-in write ends up here, so the callback hears of it once.
        if (s != 0) {
            Report(s);
            CORE_LOG_SRC("Lead-in, [ ext ] Write10( %p, ???, ???, ??? ) failed, status %ld ( 0x%X )\n",
                         static_cast<void*>(m_ZeroBuffer), static_cast<long>(s), s);
            return s;
        }
    }
    // Set afresh, because without a raw mode lba still holds the drive's lead-in address.
    lba = pregap;
    CORE_LOG_SRC("SAO detected, writing pregap, SAOLBA ( %ld )\n", static_cast<long>(lba));
    uint32_t blockSize = kBlock;
    if (raw) {
        CORE_LOG_SRC("SAO RAW detected, LB size in UCHARs %ld -> %ld\n", static_cast<long>(blockSize),
                     static_cast<long>(orvraw::kRawSectorBytes));
        blockSize = orvraw::kRawSectorBytes;
    }
    // Tested after plain raw so that subchannel wins when both flags are set, the same precedence
    // as in BlockSize.
    if (rawSub) {
        CORE_LOG_SRC("SAO RAW SUB detected, LB size in UCHARs %ld -> %ld\n", static_cast<long>(blockSize),
                     static_cast<long>(orvraw::kRawSubSectorBytes));
        blockSize = orvraw::kRawSubSectorBytes;
    }
    constexpr uint32_t kPregapBlocks = 10;
    // Sized for raw sectors with subchannel, the largest of the three layouts, so one allocation
    // serves them all.
    uint8_t* buffer = static_cast<uint8_t*>(OsWrap_AllocateMemory(kPregapBlocks * orvraw::kRawSubSectorBytes));
    if (buffer == nullptr) {
        Report(ORV_ERROR_NOT_ENOUGH_MEMORY);
        return ORV_ERROR_NOT_ENOUGH_MEMORY;
    }
    // 15 rounds of 10 blocks are the 150 of the pregap; the last round ends just before
    // m_SessionStartLba.
    for (int i = 0; i < 15; ++i) {
        // Cleared in every round, since the headers and the scrambling of the previous one are
        // still in the buffer.
        std::memset(buffer, 0, kPregapBlocks * blockSize);
        if (raw || rawSub) {
            // The headers depend on the address and are built anew for each round. They must be in
            // place before scrambling, which covers a sector's header as well as its data.
            orvraw::MakeRawSectorHeaders(buffer, kPregapBlocks, blockSize, lba, m_DataType);
            orvraw::ScrambleSectors(buffer, kPregapBlocks, blockSize);
        }
        // The cast keeps the bit pattern of a negative address: -150 is passed as 0xFFFFFF6A.
        s = d->Write10(buffer, kPregapBlocks * blockSize, static_cast<uint32_t>(lba), kPregapBlocks);
        if (s != 0) {
            CORE_LOG_SRC("Pregap, [ int ] Write10( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
                         static_cast<void*>(buffer), static_cast<long>(kPregapBlocks * blockSize),
                         static_cast<long>(lba), static_cast<long>(kPregapBlocks), static_cast<long>(s), s);
            Report(s);
            CORE_LOG_SRC("Pregap, [ ext ] Write10( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
                         static_cast<void*>(buffer), static_cast<long>(kPregapBlocks * blockSize),
                         static_cast<long>(lba), static_cast<long>(kPregapBlocks), static_cast<long>(s), s);
            // Leaves the loop instead of returning, so that the buffer is freed below.
            break;
        }
        lba += kPregapBlocks;
    }
    OsWrap_FreeMemory(buffer);
    return s;
}

// Waits for the start, opens the track, writes whatever precedes the data, drains the cache until
// the tail packet, then flushes and closes if asked. Each failing step stores its code and jumps
// to the end label, where clean-up and the hand-over to the other threads are done once.
uint32_t Corv_Core::RunWriterThread() {
    Corv_Device* d = m_Drives[m_CurrentDrive];
    ORV_STATUS code = 0;
    bool reachedEnd = false;  // the path that synchronises and closes
    // Declared up here because the jumps to the end label may not skip an initialisation in the
    // same scope. Variables needed only in between sit in blocks of their own for the same reason.
    uint8_t* firstBlocks = nullptr;
    uint32_t firstToCopy = 0;

    CORE_LOG_SRC("Blocked on new session event...\n");
    // The thread leaves the drive alone until this event. CloseSession sets it after queuing the
    // tail packet, so that a short file wholly held in the cache still gets written; EndSession
    // sets it to make the thread leave.
    ORV_STATUS s = OsWrap_WaitEvent(m_NewSessionEvent);
    if (s != 0) {
        CORE_LOG_SRC("OsWrap_WaitEvent( %p ) failed, status %ld ( 0x%X )\n", static_cast<void*>(m_NewSessionEvent),
                     static_cast<long>(s), s);
        Report(s);
        code = s;
        goto end;
    }
    // EndSession raises the flag before it sets the event, so a wake-up meant as an abort is
    // recognised here.
    if (m_Abort) {
        CORE_LOG_SRC("Allowed to die ( %ld ), status %ld ( 0x%X )\n", static_cast<long>(m_Abort.load()), 995L, 995u);
        Report(ORV_ERROR_OPERATION_ABORTED);
        code = ORV_ERROR_OPERATION_ABORTED;
        goto end;
    }
    if (m_DataType == 0 && (d->m_ModeFlags & ORV_MODE_SAO) && m_AudioTrackCount == 0) {
        CORE_LOG_SRC("Number of tracks is 0, aborting.\n");
        Report(ORV_ERROR_OPERATION_ABORTED);
        code = 0;
        goto end;
    }
    {
        // The track is declared with its padding: 100000 blocks of file and 424288 of padding
        // reserve 524288. Audio passes its list of tracks instead of this one size.
        uint32_t size = m_FileSizeBlocks + m_PaddingBlocks;
        d->m_AudioTracks = m_AudioTracks;
        s = m_DataType == 0 && m_AudioTrackCount
                ? d->ContinueWithOpenedSession(static_cast<const uint32_t*>(m_AudioTracks), m_AudioTrackCount)
                : d->ContinueWithOpenedSession(&size, 1);
        if (s == 0 && Corv_IsDVDMediaType(d->m_DiscType) && (d->m_ModeFlags & ORV_MODE_DVD_PACKETS))
            s = d->StartPacketMode();
        if (s != 0) {
            CORE_LOG_SRC("*** Corv_Device::CacheThread(): ContinueWithOpenedSession( %ld ) failed, status %ld ( 0x%X )\n",
                         static_cast<long>(m_FileSizeBlocks), static_cast<long>(s), s);
            Report(s);
            code = s;
            goto end;
        }
    }
    // These blocks lie below the session start, so they go out before the packet and the data.
    if (d->m_ModeFlags & ORV_MODE_SAO) {
        s = WriteLeadInAndPregap(d);
        if (s != 0) {
            code = s;
            goto end;
        }
    }
    if (d->m_ModeFlags & ORV_MODE_ISO_PACKET) {
        CORE_LOG_SRC("ISO9660 detected, writing file system packet\n");
        // Formatted only now, because the name and the size come from CreateFile, after the thread
        // was started.
        FormatISO9660FileSystemPacket();
        // The packet heads the session it describes, wherever that starts.
        s = d->Write10(m_PacketBuffer, kPacketBufferBytes, m_SessionStartLba, kPacketBlocks);
        if (s != 0) {
            CORE_LOG_SRC("File system packet, Write10( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
                         static_cast<void*>(m_PacketBuffer), static_cast<long>(kPacketBufferBytes),
                         static_cast<long>(m_SessionStartLba), static_cast<long>(kPacketBlocks), static_cast<long>(s),
                         s);
            Report(s);
            code = s;
            goto end;
        }
    }
    // On these overwritable discs a later session does not start at LBA 0, where readers begin
    // their search; ISO 9660 volume descriptors start at block 16. The first 20 data blocks are
    // therefore collected during the burn and written to LBA 0 at the end.
    if (m_SessionStartLba != 0) {
        uint32_t type = d->GetDiscType();
        if (type == ORV_DISC_DVDPLUSRW || type == ORV_DISC_DVDRAM) {
            firstBlocks = static_cast<uint8_t*>(OsWrap_AllocateMemory(kFirstBlocks * kBlock));
            if (firstBlocks == nullptr) {
                Report(ORV_ERROR_NOT_ENOUGH_MEMORY);
                code = ORV_ERROR_NOT_ENOUGH_MEMORY;
                goto end;
            }
            // If fewer than 20 blocks arrive, the rest of the copy stays zero.
            std::memset(firstBlocks, 0, kFirstBlocks * kBlock);
            firstToCopy = kFirstBlocks;
        }
    }
    {
        // The packet is part of the declared size: counted as written, so the last piece reports 100.
        uint64_t total = (d->m_ModeFlags & ORV_MODE_ISO_PACKET) ? kPacketBlocks : 0;
        int32_t lastPercent = 0;
        uint64_t whole = uint64_t(m_FileSizeBlocks) + m_PaddingBlocks;
        // Each pass takes one semaphore count and one buffer. Only the tail packet sets
        // reachedEnd; every other way out is a failure with its code stored.
        for (;;) {
            s = OsWrap_WaitSemaphore(m_DirtySemaphore);
            if (s != 0) {
                CORE_LOG_SRC("OsWrap_WaitSemaphore( %p ) failed, status %ld ( 0x%X )\n",
                             static_cast<void*>(m_DirtySemaphore), static_cast<long>(s), s);
                Report(s);
                code = s;
                break;
            }
            // Checked before a buffer is fetched, because EndSession signals the semaphore without
            // queuing one.
            if (m_Abort) {
                CORE_LOG_SRC("Allowed to die ( %ld ), status %ld ( 0x%X )\n", static_cast<long>(m_Abort.load()), 995L, 995u);
                Report(ORV_ERROR_OPERATION_ABORTED);
                code = ORV_ERROR_OPERATION_ABORTED;
                break;
            }
            Corv_CacheObject* b = GetDirtyCacheObject();
            if (b == nullptr) {
                CORE_LOG_SRC("GetDirtyCacheObject() failed, status %ld ( 0x%X )\n", 8L, 8u);
                Report(ORV_ERROR_NOT_ENOUGH_MEMORY);
                code = ORV_ERROR_NOT_ENOUGH_MEMORY;
                break;
            }
            if (b->m_BlockCount > 0) {
                s = d->Write(b->m_Data, b->m_ByteCount, b->m_Lba, b->m_BlockCount);
                if (s != 0) {
                    CORE_LOG_SRC("Track, Write( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
                                 static_cast<void*>(b->m_Data), static_cast<long>(b->m_ByteCount),
                                 static_cast<long>(b->m_Lba), static_cast<long>(b->m_BlockCount), static_cast<long>(s),
                                 s);
                    Report(s);
                    CORE_LOG_SRC("Error, breaking execution with failure, error code %d(0x%04X).\n",
                                 static_cast<int>(s), s);
                    code = s;
                    // The buffer is not handed back here; the cache is invalidated as a whole when
                    // the thread ends.
                    break;
                }
                // Fills the copy across buffers. With 16 blocks in each, the first lands at offset
                // 0 and leaves 4 to copy; the second gives 4 blocks at offset 16 * 2048 = 32768.
                if (firstToCopy > 0) {
                    uint32_t n = b->m_BlockCount < firstToCopy ? b->m_BlockCount : firstToCopy;
                    std::memcpy(firstBlocks + (kFirstBlocks - firstToCopy) * kBlock, b->m_Data, size_t(n) * kBlock);
                    firstToCopy -= n;
                }
                total += b->m_BlockCount;
                if (m_StatisticCallback) {
                    // Computed in 64 bits, since total * 100 can exceed 32. With a packet and a
                    // file of 100 blocks the whole is 121; after the first 16 data blocks total is
                    // 37 and 3700 / 121 gives 30.
                    int32_t percent = whole > 0 ? static_cast<int32_t>(total * 100 / whole) : 0;
                    // Write compares the limit with the blocks queued before a piece, so the final
                    // piece can carry total past the declared size.
                    if (percent > 100) percent = 100;
                    // The callback is called only when the figure rises, so small buffers do not
                    // repeat a value and 0 is not reported. Its result is ignored here, unlike in
                    // CloseSession.
                    if (percent > lastPercent) {
                        m_StatisticCallback(percent, m_StatisticContext);
                        lastPercent = percent;
                    }
                }
                // Only after the write and the copy of the first blocks, because the producer may
                // refill the buffer from this moment.
                MarkDirtyCacheObjectAsClean(b);
                continue;
            }
            CORE_LOG_SRC("Tail packet received ( %ld )\n", 1L);
            MarkDirtyCacheObjectAsClean(b);
            CORE_LOG_SRC("Tail packet received ( %ld ), synchronizing\n", 1L);
            reachedEnd = true;
            break;
        }
    }
    // The result of this flush is dropped: code already holds the failure that ended the loop.
    if (!reachedEnd) {
        d->FlushCache();
        CORE_LOG_SRC("Main writing loop exited, breaking execution with failure, error code %d(0x%04X).\n",
                     static_cast<int>(code), code);
        goto end;
    }
    if (firstBlocks != nullptr) {
        // Sends the session's data out before the writing position goes back to LBA 0. The result
        // that counts is that of the flush below, which also covers the copied blocks.
        d->FlushCache();
        s = d->Write(firstBlocks, kFirstBlocks * kBlock, 0, kFirstBlocks);
        if (s != 0) {
            CORE_LOG_SRC("Corv_Device::Write failed, breaking execution with failure, error code %d(0x%04X).\n",
                         static_cast<int>(s), s);
            Report(s);
            code = s;
            goto end;
        }
    }
    s = d->FlushCache();
    if (s != 0) {
        CORE_LOG_SRC("FlushCache() for device %ld failed, status %ld ( 0x%X )\n", static_cast<long>(m_CurrentDrive),
                     static_cast<long>(s), s);
        Report(s);
        code = s;
        goto end;
    }
    // Ejecting belongs to this branch as well: with the session kept open, ORV_MODE_EJECT has no
    // effect.
    if (!m_KeepOpen) {
        s = d->CloseSession();
        if (s != 0) {
            CORE_LOG_SRC("CloseSession() for device %ld failed, status %ld ( 0x%X )\n",
                         static_cast<long>(m_CurrentDrive), static_cast<long>(s), s);
            Report(s);
            code = s;
            goto end;
        }
        if (d->m_ModeFlags & ORV_MODE_EJECT) {
            CORE_LOG_SRC("Ejecting the disc...\n");
            s = d->Eject();
            if (s != 0) {
                CORE_LOG_SRC("Eject() for device %ld failed, status %ld ( 0x%X )\n", static_cast<long>(m_CurrentDrive),
                             static_cast<long>(s), s);
                Report(s);
                code = s;
                goto end;
            }
        } else {
            CORE_LOG_SRC("Ejecting the disc skipped by user\n");
        }
    }

// Success and failure both arrive here. The drive's packet state is cleared so that it does not
// carry over into the next session.
end:
    if (firstBlocks != nullptr) OsWrap_FreeMemory(firstBlocks);
    d->m_PacketMode = 0;
    d->m_PacketBlocks = 0;
    s = OsWrap_SetEvent(m_SessionReadyEvent);
    // The first failure is the one kept: an error from this call replaces the exit code only when
    // there was none.
    if (s != 0 && code == 0) {
        CORE_LOG_SRC("OsWrap_SetEvent( %p ) failed, status %ld ( 0x%X )\n", static_cast<void*>(m_SessionReadyEvent),
                     static_cast<long>(s), s);
        Report(s);
        code = s;
    }
    // The end is published before the buffers go back: a producer waiting for a clean buffer holds the
    // core's lock, so the thread must not need that lock to finish, and any later producer call sees
    // that nobody drains the cache any more.
    m_ExitCode = code;
    // Stored after the exit code, because Write tests this flag first and then m_ExitCode; once
    // the flag is seen, the code is final.
    m_ThreadEnded = 1;
    InvalidateCache();
    CORE_LOG_SRC("EXITing with %s, exit code %ld ( 0x%X )\n", code == 0 ? "success" : "failure",
                 static_cast<long>(code), code);
    return code;
}

// ---- Closing ----

void Corv_Core::EndSession(bool abort) {
    // With abort the thread is told to stop at its next check; without it this waits for the
    // thread to finish the burn. A thread that has already ended needs no waking, only joining.
    // The flag must be raised before the signals, or the woken thread would carry on.
    if (abort && !m_ThreadEnded) {
        // Wake the writer thread wherever it waits; it sees the abort flag and ends.
        m_Abort = 1;
        OsWrap_SetEvent(m_NewSessionEvent);
        OsWrap_SignalSemaphore(m_DirtySemaphore);
    }
    if (m_WriterThread != OSWRAP_INVALID_HANDLE) {
        OsWrap_JoinThread(m_WriterThread, nullptr);
        OsWrap_CloseHandle(m_WriterThread);
        m_WriterThread = OSWRAP_INVALID_HANDLE;
    }
    // Destroyed only after the join, since the thread may be waiting on it until then. The same
    // holds for the track list below, which the thread passes to the drive.
    if (m_DirtySemaphore != OSWRAP_INVALID_HANDLE) {
        OsWrap_DestroySemaphore(m_DirtySemaphore);
        m_DirtySemaphore = OSWRAP_INVALID_HANDLE;
    }
    if (m_AudioTracks) OsWrap_FreeMemory(m_AudioTracks);
    m_AudioTracks = nullptr;
    m_AudioTrackCount = 0;
    m_AudioCurrentTrack = 0;
    m_AudioNextBoundary = 0;
    m_AudioBoundarySet = 0;
    // Cleared last: from here on OpenSession and Erase are accepted again.
    m_SessionOpen = false;
    m_Busy = 0;
}

ORV_STATUS Corv_Core::CloseSession(uint32_t finalize) {
    // Queues the padding, then the tail packet, then releases the writer thread and blocks until
    // it has ended. The burn's outcome is the result, so the call can last as long as the writing
    // does.
    if (m_InitStatus != 0) return m_InitStatus;
    if (!m_SessionOpen) {
        ORV_LOG("Corv_Core::CloseSession(): EXITing with failure, session is NOT opened yet, status %ld ( 0x%X )\n",
                1352L, 1352u);
        return ORV_ERROR_INVALID_STATE;
    }
    if (m_PaddingBlocks > 0) {
        std::memset(m_ZeroBuffer, 0, kZeroBufferBytes);
        // Counts what is missing up to the full length, at most the padding itself. With 100000
        // blocks declared, 424288 of padding and 99990 queued, 424298 are missing and 424288 are
        // sent. More blocks queued than the full length gives 0, not a wrapped value.
        uint64_t remaining = uint64_t(m_FileSizeBlocks) + m_PaddingBlocks;
        remaining = remaining > m_QueuedBlocks ? remaining - m_QueuedBlocks : 0;
        if (remaining > m_PaddingBlocks) remaining = m_PaddingBlocks;
        ORV_STATUS s = 0;
        while (remaining > 0) {
            if (m_Abort) {
                CORE_LOG_SRC("Do not sending padding LBs as operation has aborted.\n");
                break;
            }
            // -1 lies outside the percentages that the writer thread reports, so the callback can
            // tell padding from progress. A nonzero result stops the padding only; the session is
            // still closed below.
            if (m_StatisticCallback && m_StatisticCallback(-1, m_StatisticContext) != 0) {
                CORE_LOG_SRC("Aborting padding LBs writing by user request.\n");
                break;
            }
            uint32_t n = remaining < 16 ? static_cast<uint32_t>(remaining) : 16;
            // Padding takes the normal producer path and so waits for free buffers like any data.
            // Write takes m_Lock for each piece, which is why this method does not hold it.
            s = Write(m_ZeroBuffer, n * kBlock);
            if (s != 0) {
                CORE_LOG_SRC("Write of padding LB failed, breaking execution with failure, error code %d(0x%04X).\n",
                             static_cast<int>(s), s);
                break;
            }
            remaining -= n;
        }
        // A padding failure is only logged: the session still ends, so the writer thread is never left
        // waiting for data that will not come.
        if (s != 0)
            CORE_LOG_SRC("Write of padding LBs failed, breaking execution with failure, error code %d(0x%04X).\n",
                         static_cast<int>(s), s);
    }
    // Has to precede the tail packet, since the thread reads the flag soon after receiving it.
    // Values other than 1 leave the session open.
    if (finalize == 1) m_KeepOpen = 0;
    ORV_STATUS s = Write(nullptr, 0);
    if (s != 0) {
        ORV_LOG("Corv_Core::CloseSession(): EXITing with failure, Write( %p, %ld ) failed, status %ld ( 0x%X )\n",
                nullptr, 0L, static_cast<long>(s), s);
        // The writer thread may still wait for data: end it and return the core to idle.
        EndSession(true);
        return s;
    }
    // Set after the tail is queued, so a thread that has not started yet finds the complete file
    // in the cache.
    s = OsWrap_SetEvent(m_NewSessionEvent);
    if (s != 0) {
        ORV_LOG("Corv_Core::CloseSession(): EXITing with failure, OsWrap_SetEvent( %p ) failed, status %ld ( 0x%X )\n",
                static_cast<void*>(m_NewSessionEvent), static_cast<long>(s), s);
        EndSession(true);
        return s;
    }
    ORV_LOG("Corv_Core::CloseSession(): Blocked on ready session event...\n");
    // The thread's end, not only its ready event: the exit code is stored after the event is set.
    EndSession(false);
    ORV_STATUS code = m_ExitCode;
    if (code != 0) {
        ORV_LOG("Corv_Core::CloseSession(): EXITing with failure, cache thread exit code is bad, status %ld ( 0x%X )\n",
                static_cast<long>(code), code);
    }
    return code;
}

// ---- Erasing ----

ORV_STATUS Corv_Core::Erase(uint32_t drive, uint32_t flags) {
    // Runs wholly on the caller's thread and holds m_Busy until the end, so no session can open
    // meanwhile. Each exit after the flag is raised has to clear it again.
    if (m_InitStatus != 0) return m_InitStatus;
    if (m_Busy) {
        ORV_LOG("Corv_Core::Erase(): EXITing with failure, session is opened already, status %ld ( 0x%X )\n", 1352L,
                1352u);
        return ORV_ERROR_INVALID_STATE;
    }
    if (!ValidDrive(drive, "Corv_Core::Erase")) return ORV_ERROR_INVALID_DRIVE;
    // An open session's writer thread works with this index, so it may change only after the busy
    // test.
    m_CurrentDrive = (drive & 0xFF) - 1;
    m_Busy = 1;
    Corv_Device* d = m_Drives[m_CurrentDrive];
    ORV_STATUS s = d->Erase(flags);
    if (s != 0) {
        ORV_LOG("Corv_Core::Erase(): EXITing with failure, Erase( 0x%08X ) failed, status %ld ( 0x%X )\n", flags,
                static_cast<long>(s), s);
        m_Busy = 0;
        return s;
    }
    // Bit 1 of the flags asks for an eject after the erase: 3 ejects, 1 does not. A failed eject
    // is returned as the result even though the erase itself succeeded.
    if (flags & 2) {
        ORV_LOG("Corv_Core::Erase(): Ejecting the disc...\n");
        s = d->Eject();
        if (s != 0) {
            ORV_LOG("Corv_Core::Erase(): EXITing with failure, Eject() failed, status %ld ( 0x%X )\n",
                    static_cast<long>(s), s);
            m_Busy = 0;
            return s;
        }
    } else {
        ORV_LOG("Corv_Core::Erase(): Eject skipped by user\n");
    }
    m_Busy = 0;
    return 0;
}
