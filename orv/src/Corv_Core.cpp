/*
 * Runs the drives for the library: it finds them, reports on drive and disc, reads blocks and the
 * table of contents, and keeps what an open session needs, on top of the inherited buffer pool.
 * Callers name a drive by a number from 1 up, which Drive turns into an index into m_Drives.
 * Operations first return the stored construction status if it is not 0. SetSpeeds and
 * GetMediaInfo hold m_Busy while they work and GetTOC refuses while it is set, whereas Read
 * ignores it so that GetMediaInfo can use it. The callback setters and GetSessionInfo need an open
 * session.
 */
#include "Corv_Core.h"

#include <cstring>

#include "orv.h"
#include "base/ByteOrder.h"
#include "vexl/iso/Iso9660.h"

Corv_Core* g__PCorv_Core = nullptr;

namespace {

const char* const kModule = "orv\\Corv_Core";


// LBA to minute, second, frame.
void LbaToMsf(int32_t lba, uint8_t* msf) {
    // A position in time runs 150 frames (2 seconds at 75 per second) ahead of the LBA, so LBA 0
    // is 00:02:00. Addresses below -150 wrap to the top of the 100-minute range: -151 gives 449999
    // frames, which is 99:59:74. The sum is 64-bit so that a large LBA cannot overflow.
    int64_t frames = lba >= -150 ? int64_t(lba) + 150 : int64_t(lba) + 450150;
    if (frames < 0) frames = 0;
    msf[0] = static_cast<uint8_t>(frames / 4500);
    msf[1] = static_cast<uint8_t>((frames / 75) % 60);
    msf[2] = static_cast<uint8_t>(frames % 75);
}

// Looks for the first UDF partition descriptor (tag 5) in blocks 32..47; 2 when there is none.
ORV_STATUS FindUdfPartitionLength(Corv_Core* core, uint32_t drive, uint32_t* length) {
    auto* udf = static_cast<uint8_t*>(OsWrap_AllocateMemory(32768));
    if (udf == nullptr) {
        OsWrap_LogSourcePrefix(kModule, __LINE__);
        OsWrap_Log("Memory allocation failed, breaking execution with failure, error code %d(0x%04X).\n", 8, 8);
        return 8;
    }
    ORV_STATUS s = core->Read(drive, udf, 32768, 32, 16);
    if (s != 0) {
        OsWrap_LogSourcePrefix(kModule, __LINE__);
        OsWrap_Log("Read10 of UDF structures failed, breaking execution with failure, error code %d(0x%04X).\n",
                   static_cast<int>(s), s);
    } else {
        s = 2;
        for (uint32_t i = 0; i < 16; ++i) {
            const uint8_t* d = udf + i * 2048;
            // The tag is a little-endian 16-bit number at the start of the block, so 5 is stored
            // as 05 00. The first match ends the search, and the partition length is read from
            // offset 192 of that block.
            if (d[0] == 0x05 && d[1] == 0x00) {
                *length = Vexl::LoadLe32(d + 192);
                s = 0;
                break;
            }
        }
    }
    OsWrap_FreeMemory(udf);
    return s;
}

}  // namespace

#define CORE_LOG_SRC(...) (OsWrap_LogSourcePrefix(kModule, __LINE__), OsWrap_Log(__VA_ARGS__))

// ---- Construction and drive discovery ----

Corv_Core::Corv_Core(int32_t cacheBufferCount) : Corv_CacheManager(cacheBufferCount) {
    // The buffer pool is built first and its failure arrives in m_InitStatus; nothing of the core
    // itself has been made at this point.
    if (m_InitStatus != 0) {
        ORV_LOG("Corv_Core::Corv_Core(): EXITing with failure, parent object (cache manager) was not initialized "
                "properly, status %ld ( 0x%X )\n",
                static_cast<long>(m_InitStatus), m_InitStatus);
        return;
    }
    ORV_STATUS s = OsWrap_CreateEvent(&m_NewSessionEvent);
    if (s == 0) {
        s = OsWrap_CreateEvent(&m_SessionReadyEvent);
        // Both events are kept or neither: without the second, the first is closed here.
        if (s != 0) {
            OsWrap_CloseHandle(m_NewSessionEvent);
            m_NewSessionEvent = OSWRAP_INVALID_HANDLE;
        }
    }
    if (s != 0) {
        m_InitStatus = s;
        ORV_LOG("Corv_Core::Corv_Core(): EXITing with failure, OsWrap_CreateEvent( %p ) failed, status %ld ( 0x%X )\n",
                static_cast<void*>(&m_NewSessionEvent), static_cast<long>(s), s);
        return;
    }
    m_ZeroBuffer = static_cast<uint8_t*>(OsWrap_AllocateMemory(kZeroBufferBytes));
    m_PacketBuffer = static_cast<uint8_t*>(OsWrap_AllocateMemory(kPacketBufferBytes));
    s = OsWrap_InitializeLock(&m_Lock);
    if (m_ZeroBuffer == nullptr || m_PacketBuffer == nullptr || s != 0) {
        m_InitStatus = s != 0 ? s : ORV_ERROR_NOT_ENOUGH_MEMORY;
        ORV_LOG("Corv_Core::Corv_Core(): EXITing with failure, out of memory, status %ld ( 0x%X )\n",
                static_cast<long>(m_InitStatus), m_InitStatus);
        return;
    }
    m_LockReady = true;

    // Each index is tried, and one whose device does not initialize is dropped without failing the
    // core. The survivors are packed: if only indexes 0 and 3 work they fill m_Drives[0] and
    // m_Drives[1], and callers know them as drives 1 and 2. With none, construction still succeeds
    // and the core has no drives.
    for (uint32_t index = 0; index < kMaxDrives; ++index) {
        auto* device = new Corv_Device(index);
        if (device == nullptr) {
            ORV_LOG("Corv_Core::Corv_Core(): WARNING! new Corv_Device( %ld ) failed, status %ld ( 0x%X )\n",
                    static_cast<long>(index), 8L, 8u);
            continue;
        }
        if (device->GetInitStatus() != 0) {
            delete device;
            continue;
        }
        m_Drives[m_DriveCount++] = device;
    }
    for (uint32_t i = 0; i < m_DriveCount; ++i) {
        Corv_Device* d = m_Drives[i];
        ORV_LOG("Corv_Core::Corv_Core(): Device %ld from %ld, Vendor Id <%s>, Product Id <%s>, Burner flags 0x%08X, "
                "Internal number %ld\n",
                static_cast<long>(i + 1), static_cast<long>(m_DriveCount), d->VendorId(), d->ProductId(),
                d->BurnerFlags(), static_cast<long>(d->AddressIndex()));
    }

    m_Busy = 0;
    m_KeepOpen = 0;
    m_ExitCode = 0;
    m_CurrentDrive = 0;
    m_Abort = 0;
    m_FileSizeBlocks = 0;
    m_NextWritableAddress = 0;
    m_PaddingBlocks = 0;
    std::memset(m_ZeroBuffer, 0, kZeroBufferBytes);
    std::memset(m_PacketBuffer, 0, kPacketBufferBytes);
    std::memset(m_FileName, 0, sizeof m_FileName);
    std::strcpy(m_FileName, "FILENAME.BIN");
    m_DataType = 1;
    m_InitStatus = 0;
}

Corv_Core::~Corv_Core() {
    // Each early return of the constructor lies before drive discovery, so a core with a failed
    // status has no drives to delete.
    if (m_InitStatus != 0) {
        ORV_LOG("Corv_Core::~Corv_Core(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
                static_cast<long>(m_InitStatus), m_InitStatus);
    } else {
        // A session left open: its writer thread must end before the drives go.
        if (m_SessionOpen) EndSession(true);
        for (uint32_t i = 0; i < m_DriveCount; ++i) {
            delete m_Drives[i];
            m_Drives[i] = nullptr;
        }
        m_DriveCount = 0;
        if (m_AudioTracks) OsWrap_FreeMemory(m_AudioTracks);
        m_AudioTracks = nullptr;
    }
    // What construction managed to make is released whatever the status.
    if (m_NewSessionEvent) OsWrap_CloseHandle(m_NewSessionEvent);
    if (m_SessionReadyEvent) OsWrap_CloseHandle(m_SessionReadyEvent);
    if (m_LockReady) OsWrap_DeleteLock(&m_Lock);
    if (m_ZeroBuffer) OsWrap_FreeMemory(m_ZeroBuffer);
    if (m_PacketBuffer) OsWrap_FreeMemory(m_PacketBuffer);
}

// Only the low byte counts, so 0x102 means drive 2. With three drives, 1 to 3 give m_Drives[0] to
// m_Drives[2], while 0 and 4 give null.
Corv_Device* Corv_Core::Drive(uint32_t drive) const {
    drive &= 0xFF;
    if (drive == 0 || drive > m_DriveCount) return nullptr;
    return m_Drives[drive - 1];
}

// Checks and logs but leaves the error code to the caller; a null method name only shortens the
// log line.
bool Corv_Core::ValidDrive(uint32_t drive, const char* method) {
    if (Drive(drive) != nullptr) return true;
    if (method != nullptr) {
        ORV_LOG("%s(): EXITing with failure, drive %ld is out of range %ld, status %ld ( 0x%X )\n", method,
                static_cast<long>(drive & 0xFF), static_cast<long>(m_DriveCount), 15L, 15u);
    } else {
        ORV_LOG("EXITing with failure, drive %ld is out of range %ld, status %ld ( 0x%X )\n",
                static_cast<long>(drive & 0xFF), static_cast<long>(m_DriveCount), 15L, 15u);
    }
    return false;
}

// ---- Drives ----

ORV_STATUS Corv_Core::GetDrives(uint8_t* drives, uint8_t* count) {
    if (m_InitStatus != 0) return m_InitStatus;
    if (count == nullptr) return ORV_ERROR_INVALID_PARAMETER;
    // count carries the room in drives on entry and the number of drives on return. When the room
    // is too small the needed number is still stored, so the caller can allocate and call again.
    if (*count < m_DriveCount) {
        *count = static_cast<uint8_t>(m_DriveCount);
        return ORV_ERROR_NOT_ENOUGH_MEMORY;
    }
    if (drives == nullptr && m_DriveCount != 0) return ORV_ERROR_INVALID_PARAMETER;
    for (uint32_t i = 0; i < m_DriveCount; ++i) drives[i] = static_cast<uint8_t>(i + 1);
    *count = static_cast<uint8_t>(m_DriveCount);
    return 0;
}

ORV_STATUS Corv_Core::GetBurnerInfo(uint32_t drive, ORV_BURNER_INFO* info) {
    if (m_InitStatus != 0) return m_InitStatus;
    if (!ValidDrive(drive, "Corv_Core::GetBurnerInfo")) return ORV_ERROR_INVALID_DRIVE;
    if (info == nullptr) return ORV_ERROR_INVALID_PARAMETER;
    Corv_Device* d = Drive(drive);
    // Clearing first and copying at most one byte less than each field keeps both strings
    // zero-terminated, even when an id is as long as its field.
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->VendorId, d->VendorId(), strnlen(d->VendorId(), sizeof info->VendorId - 1));
    std::memcpy(info->ProductId, d->ProductId(), strnlen(d->ProductId(), sizeof info->ProductId - 1));
    info->BurnerFlags = d->BurnerFlags();
    return 0;
}

ORV_STATUS Corv_Core::SetSpeeds(uint32_t drive, uint32_t readSpeed, uint32_t writeSpeed) {
    if (m_InitStatus != 0) return m_InitStatus;
    if (m_Busy) {
        ORV_LOG("Corv_Core::SetSpeeds(): EXITing with failure, session is opened already, status %ld ( 0x%X )\n",
                1352L, 1352u);
        return ORV_ERROR_INVALID_STATE;
    }
    if (!ValidDrive(drive, "Corv_Core::SetSpeeds")) return ORV_ERROR_INVALID_DRIVE;
    m_Busy = 1;
    // Zero-based here, while drive counts from 1; ValidDrive has already turned 0 away, so this
    // cannot wrap.
    m_CurrentDrive = (drive & 0xFF) - 1;
    ORV_STATUS s = Drive(drive)->SetSpeeds(readSpeed, writeSpeed);
    if (s != 0) {
        ORV_LOG("Corv_Core::SetSpeeds(): WARNING! SetSpeeds( %ld, %ld ) failed, status %ld ( 0x%X )\n",
                static_cast<long>(readSpeed & 0xFFFF), static_cast<long>(writeSpeed & 0xFFFF), static_cast<long>(s), s);
    }
    m_Busy = 0;
    return s;
}

// ---- Media information ----

ORV_STATUS Corv_Core::GetMediaInfo(uint32_t drive, ORV_MEDIA_INFO* info) {
    if (m_InitStatus != 0) return m_InitStatus;
    if (m_Busy) {
        ORV_LOG("EXITing with failure, session is opened already, status %ld ( 0x%X )\n", 1352L, 1352u);
        return ORV_ERROR_INVALID_STATE;
    }
    if (!ValidDrive(drive, nullptr)) return ORV_ERROR_INVALID_DRIVE;
    if (info == nullptr) return ORV_ERROR_INVALID_PARAMETER;
    m_Busy = 1;
    m_CurrentDrive = (drive & 0xFF) - 1;
    Corv_Device* d = Drive(drive);

    ORV_STATUS s = d->TestUnitReady();
    if (s != 0) {
        ORV_LOG("EXITing with failure, TestUnitReady() failed, status %ld ( 0x%X )\n", static_cast<long>(s), s);
        m_Busy = 0;
        return s;
    }
    std::memset(info, 0, sizeof *info);
    uint32_t type = d->GetDiscType();
    info->DiscType = type;

    uint8_t protection = 0;
    s = d->GetProtectionSystemType(&protection);
    // Not fatal: the field keeps the 0 from the memset.
    if (s != 0) {
        ORV_LOG("WARNING! GetProtectionSystemType( %p ) failed, status %ld ( 0x%X )\n", static_cast<void*>(&protection),
                static_cast<long>(s), s);
    } else {
        info->ProtectionSystemType = protection;
    }

    // Callers divide by the block length: a disc whose capacity cannot be read is reported, not
    // described with a block length of 0.
    uint32_t lastLba = 0, blockLength = 0;
    s = d->GetCapacityInfo(&lastLba, &blockLength);
    if (s != 0) {
        // Every way out has to clear m_Busy, or later calls to SetSpeeds, GetMediaInfo and GetTOC
        // would be refused.
        m_Busy = 0;
        return s;
    }
    // The drive reports the last address and not a count, so 999 becomes 1000 blocks. A last
    // address of 0 is taken as nothing recorded.
    info->RecordedSize = lastLba == 0 ? 0 : lastLba + 1;
    info->BlockLength = blockLength;

    auto* buffer = static_cast<uint8_t*>(OsWrap_AllocateMemory(1024));
    if (buffer == nullptr) {
        m_Busy = 0;
        return ORV_ERROR_NOT_ENOUGH_MEMORY;
    }
    std::memset(buffer, 0, 1024);
    // The first capacity descriptor starts at byte 4: a big-endian block count, then a type in the
    // low two bits of byte 8. Only type 1, unformatted media, sets the field; otherwise it stays
    // 0.
    if (d->ReadFormatCapacity(buffer, 1024) == 0 && (buffer[8] & 0x03) == 1) info->UnformattedCapacity = Vexl::LoadBe32(buffer + 4);

    // Defaults that stand when ReadDiscInfo fails, which does not fail the call.
    info->LastLeadOutStart = -1;
    info->Blank = 0;
    info->Appendable = 0;
    std::memset(buffer, 0, 1024);
    s = d->ReadDiscInfo(buffer, 1024);
    if (s != 0) {
        CORE_LOG_SRC("WARNING! ReadDiscInfo failed with failure, error code %d(0x%04X).\n", static_cast<int>(s), s);
    } else {
        // 0 is an empty disc, 1 an incomplete one and 2 a finished one: 0 sets both flags, 1 sets
        // only Appendable, 2 and 3 set neither.
        uint8_t status = buffer[2] & 0x03;
        info->Blank = status == 0 ? 1 : 0;
        info->Appendable = status <= 1 ? 1 : 0;
        const uint8_t* lo = buffer + 20;
        if (type == 2 || type == 3 || type == 12 || type == 13) {
            // A time: frames from the start of the program area's 2-second offset, turned into an LBA.
            // Anything that is not a time (a finished disc reports all ones) stays unknown.
            if (lo[0] == 0 && lo[2] < 60 && lo[3] < 75) {
                // Bytes 0, 74, 30, 0 are 74 minutes 30 seconds: 4470 * 75 = 335250 frames, so LBA
                // 335100. A time of zero leaves the -1 in place.
                int64_t frames = (int64_t(lo[0]) * 216000 + int64_t(lo[1]) * 60 + lo[2]) * 75 + lo[3];
                if (frames != 0) info->LastLeadOutStart = static_cast<int32_t>(frames - 150);
            }
        } else if ((type >= 5 && type <= 10) || type == 15 || type == 16) {
            // These types hold a plain big-endian block address; all ones turns into -1, the same
            // value as unknown.
            info->LastLeadOutStart = static_cast<int32_t>(Vexl::LoadBe32(lo));
        }
    }
    OsWrap_FreeMemory(buffer);

    if (type == ORV_DISC_DVDPLUSRW || type == ORV_DISC_DVDRAM) {
        // Capacity is the formatted size here; what was written is told by the file system on it.
        uint8_t block[2048] = {};
        // Read does not look at m_Busy, so it works while this method holds the flag. From here on
        // a failed step still returns 0, with what info holds so far.
        s = Read(drive, block, sizeof block, 16, 1);
        if (s != 0) {
            CORE_LOG_SRC("Reading of 1 LBA failed, breaking execution with failure, error code %d(0x%04X).\n",
                         static_cast<int>(s), s);
            m_Busy = 0;
            return 0;
        }
        if (Vexl::iso9660::HasStandardId(block)) {
            info->RecordedSize = Vexl::LoadLe32(block + Vexl::iso9660::kPvdVolumeSpaceSize);
            m_Busy = 0;
            return 0;
        }
        auto* track = static_cast<uint8_t*>(OsWrap_AllocateMemory(4096));
        if (track == nullptr) {
            m_Busy = 0;
            return 0;
        }
        std::memset(track, 0, 4096);
        s = d->ReadTrackInfo(track, 4096, 1, 1);
        uint32_t trackSize = Vexl::LoadBe32(track + 24);
        OsWrap_FreeMemory(track);
        if (s != 0) {
            CORE_LOG_SRC("Reading of PVD failed, breaking execution with failure, error code %d(0x%04X).\n",
                         static_cast<int>(s), s);
            m_Busy = 0;
            return 0;
        }
        // A track of size 0 means nothing is recorded, unless a UDF partition found below supplies
        // a length.
        if (trackSize == 0) info->RecordedSize = 0;
        m_Busy = 0;  // the probe below refuses to run while the core is busy
        uint32_t udf = 0;
        s = orvGetTrackInfo(drive, 1, nullptr, nullptr, &udf, nullptr);
        if (s != 0) {
            CORE_LOG_SRC("orvGetTrackInfo failed, breaking execution with failure, error code %d(0x%04X).\n",
                         static_cast<int>(s), s);
            return 0;
        }
        if (!udf) {
            CORE_LOG_SRC("This is not UDF filesystem, breaking execution with failure, error code %d(0x%04X).\n", 2, 2);
            return 0;
        }
        uint32_t length = 0;
        s = FindUdfPartitionLength(this, drive, &length);
        if (s == 0) {
            info->RecordedSize = length;
        } else {
            CORE_LOG_SRC("UDF reading failed, breaking execution with failure, error code %d(0x%04X).\n",
                         static_cast<int>(s), s);
        }
        return 0;
    }
    m_Busy = 0;
    return 0;
}

ORV_STATUS Corv_Core::Read(uint32_t drive, void* buffer, uint32_t byteLength, uint32_t lba, uint32_t blocks) {
    if (m_InitStatus != 0) return m_InitStatus;
    if (!ValidDrive(drive, "Corv_Core::Read")) return ORV_ERROR_INVALID_DRIVE;
    // The product is made in 64 bits: 0x200000 blocks * 2048 is exactly 2^32 and would be 0 in 32
    // bits. More than 0xFFFF blocks cannot be asked for, since the READ(10) command has a 16-bit
    // transfer length.
    if (buffer == nullptr || uint64_t(blocks) * 2048 > byteLength || blocks > 0xFFFF) return ORV_ERROR_INVALID_PARAMETER;
    ORV_STATUS s = Drive(drive)->Read10(buffer, byteLength, lba, blocks);
    if (s != 0) {
        ORV_LOG("Corv_Core::Read(): EXITing with failure, Read10( %p, %ld, %ld, %ld ) failed, status %ld ( 0x%X )\n",
                buffer, static_cast<long>(byteLength), static_cast<long>(lba), static_cast<long>(blocks),
                static_cast<long>(s), s);
    }
    return s;
}

// ---- Table of contents ----

ORV_STATUS Corv_Core::GetTOC(uint32_t drive, ORV_TOC* toc) {
    if (m_InitStatus != 0) return m_InitStatus;
    if (m_Busy) {
        ORV_LOG("Corv_Core::GetTOC(): EXITing with failure, session is opened already, status %ld ( 0x%X )\n", 1352L,
                1352u);
        return ORV_ERROR_INVALID_STATE;
    }
    if (!ValidDrive(drive, "Corv_Core::GetTOC")) return ORV_ERROR_INVALID_DRIVE;
    if (toc == nullptr) return ORV_ERROR_INVALID_PARAMETER;
    Corv_Device* d = Drive(drive);
    ORV_STATUS s = d->TestUnitReady();
    if (s != 0) {
        ORV_LOG("Corv_Core::GetTOC(): EXITing with failure, TestUnitReady() failed, status %ld ( 0x%X )\n",
                static_cast<long>(s), s);
        return s;
    }
    return d->IsDVDMedia() ? ReadDVDTOC(d, toc) : ReadTOC(d, toc);
}

ORV_STATUS Corv_Core::ReadDVDTOC(Corv_Device* d, ORV_TOC* toc) {
    std::memset(toc, 0, sizeof *toc);
    auto* buffer = static_cast<uint8_t*>(OsWrap_AllocateMemory(4096));
    if (buffer == nullptr) return ORV_ERROR_NOT_ENOUGH_MEMORY;
    std::memset(buffer, 0, 4096);
    d->ReadDiscInfo(buffer, 4096);
    // Counts are split into a low byte and a distant high byte: 2 at byte 4 and 1 at byte 9 make
    // 258. A buffer still all zero gives no sessions and no tracks, with 1 as the first track.
    uint32_t sessions = buffer[4] | (uint32_t(buffer[9]) << 8);
    // The loop runs over tracks, not sessions: a session can hold several tracks.
    uint32_t tracks = buffer[6] | (uint32_t(buffer[11]) << 8);
    uint32_t firstTrack = buffer[3] ? buffer[3] : 1;
    ORV_STATUS result = 0;

    // Fills an entry as a data track of 2048-byte blocks; end is the last block itself, not one
    // past it.
    auto fillEntry = [](ORV_TOC_TRACK& e, uint32_t number, uint32_t session, int32_t start, int32_t end) {
        e.Valid = 1;
        e.TrackNumber = static_cast<uint8_t>(number);
        e.SessionNumber = static_cast<uint8_t>(session);
        e.StartLBA = start;
        LbaToMsf(start, e.StartMSF);
        e.EndLBA = end;
        LbaToMsf(end, e.EndMSF);
        e.LastRecordedLBA = 0;
        e.DataTrack = 1;
        e.AudioTrack = 0;
        e.CopyPermitted = 1;
        e.Mode = 1;
        e.Form = 0;
        e.BlockLength = 2048;
    };

    std::memset(buffer, 0, 4096);
    // This probe picks the method: when the first track cannot be described, the capacity stands
    // in and the disc is shown as one track from 0 to the last block.
    ORV_STATUS s = d->ReadTrackInfo(buffer, 4096, 1, firstTrack);
    if (s != 0) {
        uint32_t lastLba = 0, blockLength = 0;
        s = d->GetCapacityInfo(&lastLba, &blockLength);
        if (s != 0) {
            CORE_LOG_SRC("Failed to GetCapacityInfo for DVD TOC, breaking execution with failure, error code "
                         "%d(0x%04X).\n",
                         static_cast<int>(s), s);
            result = s;
        } else {
            fillEntry(toc->Tracks[0], 1, 1, 0, static_cast<int32_t>(lastLba));
            toc->TrackCount = 1;
            toc->LastSession = 1;
        }
    } else {
        uint32_t lastSession = 0;
        for (uint32_t t = firstTrack; t < firstTrack + tracks && t <= 0xFFFF; ++t) {
            if (toc->TrackCount >= ORV_TOC_MAX_TRACKS) break;
            std::memset(buffer, 0, 4096);
            s = d->ReadTrackInfo(buffer, 4096, 1, t);
            if (s != 0) {
                CORE_LOG_SRC("Failed to ReadTrackInfo for DVD TOC, breaking execution with failure, error code "
                             "%d(0x%04X).\n",
                             static_cast<int>(s), s);
                // One unreadable track fails the whole call; entries already filled stay, but
                // Valid remains 0.
                result = s;
                break;
            }
            uint32_t blank = 0, nwaValid = 0, freeBlocks = 0, nwa = 0, size = 0;
            uint8_t number = 0;
            d->ParseTrackInfo(buffer, &blank, &nwaValid, &freeBlocks, &nwa, &number, &size);
            uint32_t session = buffer[3] | (uint32_t(buffer[33]) << 8);
            // Lists only tracks that hold data. A track of 1000 blocks with 1000 free is untouched
            // and skipped, as is one of size 0 or one marked blank.
            if (size != 0 && size != freeBlocks && !blank) {
                int32_t start = static_cast<int32_t>(Vexl::LoadBe32(buffer + 8));
                // Start 0 with size 1000 ends at 999; the sum is made in 64 bits so that it cannot
                // overflow before the cast.
                fillEntry(toc->Tracks[toc->TrackCount], t, session, start,
                          static_cast<int32_t>(int64_t(start) + size - 1));
                toc->TrackCount++;
                if (session > lastSession) lastSession = session;
            } else {
                CORE_LOG_SRC("Track %d is zero sized or empty, skipping it. Total %d, free %d, blank %d.\n",
                             static_cast<int>(t), static_cast<int>(size), static_cast<int>(freeBlocks),
                             static_cast<int>(blank));
            }
        }
        // Prefers the highest session that has a listed track; only without one does the disc's
        // own count serve, capped at 255 to fit 8 bits.
        toc->LastSession = static_cast<uint8_t>(lastSession ? lastSession : (sessions > 255 ? 255 : sessions));
    }
    OsWrap_FreeMemory(buffer);
    if (result != 0) {
        CORE_LOG_SRC("Exiting  with failure, error code %d(0x%04X).\n", static_cast<int>(result), result);
        return result;
    }
    toc->Kind = 1;
    toc->Valid = 1;
    return 0;
}

ORV_STATUS Corv_Core::ReadTOC(Corv_Device* d, ORV_TOC* toc) {
    constexpr uint32_t kAnswer = 16384;
    std::memset(toc, 0, sizeof *toc);
    auto* a = static_cast<uint8_t*>(OsWrap_AllocateMemory(kAnswer));
    if (a == nullptr) {
        CORE_LOG_SRC("Failed to allocate %d bytes, aborting.\n", static_cast<int>(kAnswer));
        return ORV_ERROR_NOT_ENOUGH_MEMORY;
    }
    std::memset(a, 0, kAnswer);
    ORV_STATUS s = d->ReadTOCCommand(a, kAnswer, 1, 2, 0);
    if (s != 0) {
        CORE_LOG_SRC("ReadTOC() failed, breaking execution with failure, error code %d(0x%04X).\n", static_cast<int>(s),
                     s);
        OsWrap_FreeMemory(a);
        return s;
    }
    uint32_t length = Vexl::LoadBe16(a);
    if (length < 6) {
        CORE_LOG_SRC("TOC size %ld UCHARs, expected at least %ld UCHARs!!!\n", static_cast<long>(length), 6L);
        OsWrap_FreeMemory(a);
        return ORV_ERROR_INVALID_PARAMETER;
    }
    if (length > kAnswer - 2) length = kAnswer - 2;  // never past what was read
    // The length leaves out its own two bytes but includes the two session numbers after it, hence
    // the minus 2. A length of 46 gives 44 / 11 = 4 descriptors, the first at byte 4.
    uint32_t count = (length - 2) / 11;
    int32_t leadOut = 0;
    uint8_t lastSession = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = a + 4 + i * 11;
        uint8_t session = p[0], adrControl = p[1], point = p[3];
        if (session > lastSession) lastSession = session;
        // Point 0xA2 gives the start of the session's lead-out. It must come before the tracks of
        // its session, since they can take their end from it.
        if (point == 0xA2) {
            leadOut = MSFToLBA(p[8], p[9], p[10], 0);
            continue;
        }
        // Other points outside 1 to 100 describe no track, and tracks beyond the table's room are
        // dropped; in both cases the loop goes on, so lastSession still sees the later
        // descriptors.
        if (point < 1 || point > 100 || toc->TrackCount >= ORV_TOC_MAX_TRACKS) continue;
        ORV_TOC_TRACK& e = toc->Tracks[toc->TrackCount];
        e.TrackNumber = point;
        e.SessionNumber = session;
        e.StartLBA = MSFToLBA(p[8], p[9], p[10], 0);
        LbaToMsf(e.StartLBA, e.StartMSF);
        // A track ends one block before the next one when the next descriptor carries the
        // following number, otherwise one block before the lead-out. Starts at LBA 0 and 18000
        // give the first track an end of 17999, stored as 04:01:74.
        int32_t next = leadOut;
        if (i + 1 < count) {
            const uint8_t* n = p + 11;
            if (n[3] == point + 1) next = MSFToLBA(n[8], n[9], n[10], 0);
        }
        e.EndLBA = next - 1;
        LbaToMsf(e.EndLBA, e.EndMSF);
        e.LastRecordedLBA = e.EndLBA;
        LbaToMsf(e.LastRecordedLBA, e.LastRecordedMSF);
        // 0x14 splits into adr 1 and control 4. Control bit 0x04 marks a data track, and the
        // four-channel and pre-emphasis bits count only for audio.
        uint8_t adr = adrControl >> 4, control = adrControl & 0x0F;
        e.Adr2 = adr == 2 ? 1 : 0;
        e.Adr3 = adr == 3 ? 1 : 0;
        if (control & 0x04) {
            e.DataTrack = 1;
            e.AudioTrack = 0;
            e.FourChannel = 0;
            e.PreEmphasis = 0;
        } else {
            e.DataTrack = 0;
            e.AudioTrack = 1;
            e.FourChannel = control & 0x08;
            e.PreEmphasis = control & 0x01;
        }
        e.CopyPermitted = control & 0x02;
        e.Mode = 0;
        // Raw sector size, given for data and audio tracks alike; the DVD route reports 2048.
        e.BlockLength = 2352;
        e.Valid = 1;
        toc->TrackCount++;
    }
    OsWrap_FreeMemory(a);
    toc->LastSession = lastSession;
    toc->Kind = 0;
    toc->Valid = 1;
    return 0;
}

// ---- Session frame ----

ORV_STATUS Corv_Core::SetCriticalCallback(ORV_CRITICAL_CALLBACK callback, void* context) {
    if (m_InitStatus != 0) return m_InitStatus;
    // Accepted only while a session is open; a null callback is stored as it comes.
    if (!m_SessionOpen) return ORV_ERROR_INVALID_STATE;
    m_CriticalCallback = callback;
    m_CriticalContext = context;
    return 0;
}

ORV_STATUS Corv_Core::SetStatisticCallback(ORV_STATISTIC_CALLBACK callback, void* context) {
    if (m_InitStatus != 0) return m_InitStatus;
    if (!m_SessionOpen) return ORV_ERROR_INVALID_STATE;
    m_StatisticCallback = callback;
    m_StatisticContext = context;
    return 0;
}

ORV_STATUS Corv_Core::GetSessionInfo(uint32_t* freeBlocks, uint16_t* writeSpeed, uint32_t* nextWritableAddress) {
    if (m_InitStatus != 0) return m_InitStatus;
    if (!m_SessionOpen) return ORV_ERROR_INVALID_STATE;
    if (freeBlocks == nullptr || writeSpeed == nullptr) return ORV_ERROR_INVALID_PARAMETER;
    // m_CurrentDrive is zero-based and indexes m_Drives directly, without the shift Drive makes. A
    // null slot yields zeros instead of a failure.
    Corv_Device* d = m_Drives[m_CurrentDrive];
    *freeBlocks = d ? d->m_FreeBlocks : 0;
    *writeSpeed = d ? d->m_CurrentWriteSpeed : 0;
    if (nextWritableAddress) *nextWritableAddress = m_NextWritableAddress;
    return 0;
}

// Changes nothing: success only confirms that a session is open.
ORV_STATUS Corv_Core::CloseFile() {
    if (m_InitStatus != 0) return m_InitStatus;
    return m_SessionOpen ? 0 : ORV_ERROR_INVALID_STATE;
}
