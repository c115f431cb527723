// The flat orv API over the single recording core.
#include "orv.h"

#include <cstring>

#include "Corv_Core.h"
#include "Corv_DiscDataReader.h"
#include "OsWrap.h"
#include "vexl/iso/Iso9660.h"

namespace {

// Exposes disc recording as flat C functions that forward to one shared Corv_Core, held in
// g__PCorv_Core. orvInit creates that core when asked to and orvDone deletes it; in between, the
// forwarding functions test the pointer first and return ORV_ERROR_INVALID_STATE if there is none.
// orvGetTrackInfo stands apart: it needs only an initialized OsWrap and opens its own
// Corv_DiscDataReader to inspect a track. MSFToLBA is plain arithmetic and needs no setup.
const char* const kModule = "orv\\orv";

// Every core function first needs the core.
bool HaveCore(const char* function) {
    if (g__PCorv_Core != nullptr) return true;
    ORV_LOG("%s(): g__PCorv_Core was NOT created\n", function);
    return false;
}

}  // namespace

// Writes a prefix with module and line number, then the message. The comma expression keeps both
// calls in one statement, so the macro also works as the body of an if without braces. __LINE__
// gives the line where the macro is used.
#define API_LOG_SRC(...) (OsWrap_LogSourcePrefix(kModule, __LINE__), OsWrap_Log(__VA_ARGS__))

// Starts OsWrap first and then, if requested, the core. A failure in the core part also shuts
// OsWrap down again, so the caller need not call orvDone after an error.
ORV_STATUS orvInit(int32_t cacheBufferCount, int32_t createCore, ORV_LOG_CALLBACK logCallback) {
    ORV_STATUS status = OsWrap_Init(logCallback);
    if (status != 0) {
        ORV_LOG("orvInit(): EXITing with failure, OsWrap_Init( %p ) failed, status %ld ( 0x%X )\n",
                reinterpret_cast<void*>(logCallback), static_cast<long>(status), status);
        return status;
    }
    // Only the value 1 asks for a core. If one already exists it is kept, and the new
    // cacheBufferCount has no effect.
    if (createCore != 1 || g__PCorv_Core != nullptr) return 0;
    auto* core = new Corv_Core(cacheBufferCount);
    if (core == nullptr) {
        g__PCorv_Core = nullptr;
        ORV_LOG("orvInit(): EXITing with failure, new Corv_Core( %ld ) failed, status %ld ( 0x%X )\n",
                static_cast<long>(cacheBufferCount), 8L, 8u);
        OsWrap_Done();
        return ORV_ERROR_NOT_ENOUGH_MEMORY;
    }
    status = core->GetInitStatus();
    if (status != 0) {
        ORV_LOG("orvInit(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
                static_cast<long>(status), status);
        // The core has not been stored in the global yet, so orvDone could not free it later.
        delete core;
        g__PCorv_Core = nullptr;
        OsWrap_Done();
        return status;
    }
    // Published only after its init status was checked. HaveCore tests nothing but the pointer, so
    // a core that failed to initialize must never be stored here.
    g__PCorv_Core = core;
    return 0;
}

// The core goes first, while OsWrap is still up, and OsWrap is closed after it. Without a core
// only the second step runs, and its status is the result.
ORV_STATUS orvDone(void) {
    if (g__PCorv_Core != nullptr) {
        delete g__PCorv_Core;
        g__PCorv_Core = nullptr;
    }
    return OsWrap_Done();
}

// Like the other plain forwarders, this passes its arguments on unexamined and returns the core's
// status unchanged.
ORV_STATUS orvGetDrives(uint8_t* drives, uint8_t* count) {
    if (!HaveCore("orvGetDrives")) return ORV_ERROR_INVALID_STATE;
    return g__PCorv_Core->GetDrives(drives, count);
}

ORV_STATUS orvGetBurnerInfo(uint32_t drive, ORV_BURNER_INFO* info) {
    if (!HaveCore("orvGetBurnerInfo")) return ORV_ERROR_INVALID_STATE;
    return g__PCorv_Core->GetBurnerInfo(drive, info);
}

ORV_STATUS orvGetMediaInfo(uint32_t drive, ORV_MEDIA_INFO* info) {
    if (!HaveCore("orvGetMediaInfo")) return ORV_ERROR_INVALID_STATE;
    return g__PCorv_Core->GetMediaInfo(drive, info);
}

ORV_STATUS orvSetSpeeds(uint32_t drive, uint16_t readSpeed, uint16_t writeSpeed) {
    if (!HaveCore("orvSetSpeeds")) return ORV_ERROR_INVALID_STATE;
    return g__PCorv_Core->SetSpeeds(drive, readSpeed, writeSpeed);
}

// The callback is handed to the current core object, so orvInit must have created one before this
// call.
ORV_STATUS orvSetCriticalCallback(ORV_CRITICAL_CALLBACK callback, void* context) {
    if (!HaveCore("orvSetCriticalCallback")) return ORV_ERROR_INVALID_STATE;
    return g__PCorv_Core->SetCriticalCallback(callback, context);
}

ORV_STATUS orvSetStatisticCallback(ORV_STATISTIC_CALLBACK callback, void* context) {
    if (!HaveCore("orvSetStatisticCallback")) return ORV_ERROR_INVALID_STATE;
    return g__PCorv_Core->SetStatisticCallback(callback, context);
}

ORV_STATUS orvGetSessionInfo(uint32_t* freeBlocks, uint16_t* writeSpeed, uint32_t* nextWritableAddress) {
    if (!HaveCore("orvGetSessionInfo")) return ORV_ERROR_INVALID_STATE;
    return g__PCorv_Core->GetSessionInfo(freeBlocks, writeSpeed, nextWritableAddress);
}

// Shorter form of orvGetSessionInfo that passes null for the next writable address. If there is no
// core, two log entries appear, one from HaveCore and one from here.
ORV_STATUS orvQuerySessionInfo(uint32_t* freeBlocks, uint16_t* writeSpeed) {
    ORV_STATUS s = orvGetSessionInfo(freeBlocks, writeSpeed, nullptr);
    if (s != 0) API_LOG_SRC("Exiting  with failure, error code %d(0x%04X).\n", static_cast<int>(s), s);
    return s;
}

ORV_STATUS orvOpenSession(uint32_t drive, ORV_SESSION_MODE mode, uint8_t dataType) {
    if (!HaveCore("orvOpenSession")) return ORV_ERROR_INVALID_STATE;
    return g__PCorv_Core->OpenSession(drive, mode, dataType);
}

ORV_STATUS orvCreateFile(const char* name, uint32_t sizeBlocks) {
    if (!HaveCore("orvCreateFile")) return ORV_ERROR_INVALID_STATE;
    return g__PCorv_Core->CreateFile(name, sizeBlocks);
}

ORV_STATUS orvWrite(const void* buffer, uint32_t bytes) {
    if (!HaveCore("orvWrite")) return ORV_ERROR_INVALID_STATE;
    // An empty write is logged and answered with 0 without reaching the core, so a caller's write
    // loop carries on. The core is checked first, so without one even an empty write fails.
    if (bytes == 0) {
        ORV_LOG("orvWrite(): Buffer size is zero ( %ld ), this is not allowed, status %ld ( 0x%X )\n", 0L, 0L, 0u);
        return 0;
    }
    return g__PCorv_Core->Write(buffer, bytes);
}

ORV_STATUS orvCloseSession(void) {
    if (!HaveCore("orvCloseSession")) return ORV_ERROR_INVALID_STATE;
    return g__PCorv_Core->CloseSession(1);
}

ORV_STATUS orvErase(uint32_t drive, uint32_t flags) {
    if (!HaveCore("orvErase")) return ORV_ERROR_INVALID_STATE;
    return g__PCorv_Core->Erase(drive, flags);
}

ORV_STATUS orvCloseFile(void) {
    if (!HaveCore("orvCloseFile")) return ORV_ERROR_INVALID_STATE;
    return g__PCorv_Core->CloseFile();
}

ORV_STATUS orvAbort(void) {
    if (!HaveCore("orvAbort")) return ORV_ERROR_INVALID_STATE;
    // No result of the abort is passed back. The 0 says only that a core existed and was told to
    // abort.
    g__PCorv_Core->Abort();
    return 0;
}

ORV_STATUS orvRead(uint32_t drive, void* buffer, uint32_t bufferSize, uint32_t lba, uint32_t blocks) {
    if (!HaveCore("orvRead")) return ORV_ERROR_INVALID_STATE;
    // Unlike an empty orvWrite, an empty read buffer is an error. Whether the buffer fits the
    // requested blocks is not checked at this level; both values go to the core.
    if (bufferSize == 0) {
        ORV_LOG("orvRead(): Buffer size is zero ( %ld ), this is not allowed, status %ld ( 0x%X )\n", 0L, 87L, 87u);
        return ORV_ERROR_INVALID_PARAMETER;
    }
    return g__PCorv_Core->Read(drive, buffer, bufferSize, lba, blocks);
}

ORV_STATUS orvReadBlocks(uint32_t drive, void* buffer, uint32_t bufferSize, uint32_t lba, uint32_t blocks) {
    return orvRead(drive, buffer, bufferSize, lba, blocks);
}

ORV_STATUS orvGetTOC(uint32_t drive, ORV_TOC* toc) {
    if (!HaveCore("orvGetTOC")) return ORV_ERROR_INVALID_STATE;
    ORV_STATUS s = g__PCorv_Core->GetTOC(drive, toc);
    if (s != 0) API_LOG_SRC("Exiting  with failure, error code %d(0x%04X).\n", static_cast<int>(s), s);
    return s;
}

// Reports which kinds of volume descriptor a track holds by reading a few blocks near its start.
// Once the reader exists, every return path must go through ReleaseDataReader.
ORV_STATUS orvGetTrackInfo(uint32_t drive, uint32_t track, uint32_t* primary, uint32_t* supplementary, uint32_t* udf,
                           uint32_t* bootRecord) {
    if (!OsWrap_IsInitialized()) return ORV_ERROR_INVALID_STATE;
    auto* reader = new Corv_DiscDataReader(drive);
    if (reader == nullptr) {
        API_LOG_SRC("Out of memory.\n");
        return ORV_ERROR_NOT_ENOUGH_MEMORY;
    }
    ORV_STATUS s = reader->GetInitStatus();
    if (s != 0) {
        API_LOG_SRC("Disc data reader was not initialized successfully.\n");
        ReleaseDataReader(reader);
        return s;
    }
    uint32_t count = 0;
    s = reader->GetTrackCount(&count);
    if (s != 0) {
        API_LOG_SRC("GetTrackCount failed with status %d ( 0x%X ).\n", static_cast<int>(s), s);
        ReleaseDataReader(reader);
        return s;
    }
    // Tracks are numbered from 1. With a count of 3, tracks 1 to 3 are accepted, while 0 and 4 are
    // refused.
    if (track == 0 || track > count) {
        API_LOG_SRC("p__ULONG__TrackNumber = %d, but l__ULONG__TrackCount = %d\n", static_cast<int>(track),
                    static_cast<int>(count));
        ReleaseDataReader(reader);
        return ORV_ERROR_INVALID_PARAMETER;
    }
    uint32_t start = reader->GetTrackStart(track);
    // Results are gathered here first, so a read error halfway leaves the caller's variables
    // untouched.
    uint32_t flags[4] = {};  // primary, supplementary, UDF, boot record
    uint8_t block[2048];
    namespace iso = Vexl::iso9660;
    // Reads five consecutive blocks after the system area, counted from the start of the track.
    // With the 16 system blocks of ISO 9660 and a track start of 1000, these are blocks 1016 to
    // 1020. Descriptors further on are not seen.
    for (uint32_t i = iso::kSystemAreaBlocks; i <= iso::kSystemAreaBlocks + 4; ++i) {
        s = reader->GetData(start + i, block);
        if (s != 0) {
            API_LOG_SRC("GetData failed with status = %d ( 0x%X )\n", static_cast<int>(s), s);
            ReleaseDataReader(reader);
            return s;
        }
        // The type byte means something only next to the standard identifier, so it is compared
        // inside this branch.
        if (iso::HasStandardId(block)) {
            if (block[iso::kVdType] == iso::kTypeBootRecord) flags[3] = 1;
            if (block[iso::kVdType] == iso::kTypePrimary) flags[0] = 1;
            if (block[iso::kVdType] == iso::kTypeSupplementary) flags[1] = 1;
        } else if (block[0] == 0 && (std::memcmp(block + 1, "BEA0", 4) == 0 || std::memcmp(block + 1, "NSR0", 4) == 0 ||
                                     std::memcmp(block + 1, "TEA0", 4) == 0)) {
            // Only four characters of the identifier are compared, leaving out the final version
            // digit, so NSR02 and NSR03 both count as UDF.
            flags[2] = 1;
        }
    }
    // Each output is optional; a null pointer skips it. The values written are 0 or 1.
    if (primary) *primary = flags[0];
    if (supplementary) *supplementary = flags[1];
    if (udf) *udf = flags[2];
    if (bootRecord) *bootRecord = flags[3];
    ReleaseDataReader(reader);
    return 0;
}

// Converts minute, second and frame to a block address at 75 frames a second, or 4500 a minute.
// The fields are not range-checked.
int32_t MSFToLBA(uint8_t minute, uint8_t second, uint8_t frame, int32_t forceNormal) {
    int32_t lba = int32_t(minute) * 4500 + int32_t(second) * 75 + frame;
    // Address 0 lies at 00:02:00, hence the 150 taken off. Minutes from 90 up are treated as lying
    // before the disc's zero point and give negative addresses: 90:00:00 is 405000 - 450150 =
    // -45150. With forceNormal at 1 the same time gives 404850.
    return (minute < 90 || forceNormal == 1) ? lba - 150 : lba - 450150;
}
