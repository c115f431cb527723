/* The orv optical recording library: its flat function API.
 *
 * Every function returns an ORV_STATUS (0 success, else a Win32 error number). Drive numbers are 1..count as
 * orvGetDrives reports them; functions taking a drive number use its low 8 bits. */
#ifndef ORV_H
#define ORV_H

#include "orv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Library and core. */
ORV_STATUS orvInit(int32_t cacheBufferCount, int32_t createCore, ORV_LOG_CALLBACK logCallback);
ORV_STATUS orvDone(void);
ORV_STATUS orvGetDrives(uint8_t* drives, uint8_t* count);
ORV_STATUS orvGetBurnerInfo(uint32_t drive, ORV_BURNER_INFO* info);
ORV_STATUS orvGetMediaInfo(uint32_t drive, ORV_MEDIA_INFO* info);
ORV_STATUS orvSetSpeeds(uint32_t drive, uint16_t readSpeed, uint16_t writeSpeed);

/* Write session frame (the session itself is opened and fed by the recording functions). */
ORV_STATUS orvSetCriticalCallback(ORV_CRITICAL_CALLBACK callback, void* context);
ORV_STATUS orvSetStatisticCallback(ORV_STATISTIC_CALLBACK callback, void* context);
ORV_STATUS orvGetSessionInfo(uint32_t* freeBlocks, uint16_t* writeSpeed, uint32_t* nextWritableAddress);
ORV_STATUS orvQuerySessionInfo(uint32_t* freeBlocks, uint16_t* writeSpeed);
ORV_STATUS orvCloseFile(void);
ORV_STATUS orvAbort(void);

/* Reading discs. */
ORV_STATUS orvRead(uint32_t drive, void* buffer, uint32_t bufferSize, uint32_t lba, uint32_t blocks);
ORV_STATUS orvReadBlocks(uint32_t drive, void* buffer, uint32_t bufferSize, uint32_t lba, uint32_t blocks);
ORV_STATUS orvGetTOC(uint32_t drive, ORV_TOC* toc);
ORV_STATUS orvGetTrackInfo(uint32_t drive, uint32_t track, uint32_t* primary, uint32_t* supplementary,
                           uint32_t* udf, uint32_t* bootRecord);
int32_t MSFToLBA(uint8_t minute, uint8_t second, uint8_t frame, int32_t forceNormal);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The recording functions and the image builder declare their API in headers of their own. */
#if defined(__has_include)
#if __has_include("orv_record.h")
#include "orv_record.h"
#endif
#if __has_include("orv_image.h")
#include "orv_image.h"
#endif
#endif

#endif /* ORV_H */
