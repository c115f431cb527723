/* The orv optical recording library: write sessions and erasing.
 *
 * A session records one file: orvOpenSession, orvCreateFile with the file's size in 2048-byte blocks,
 * orvWrite in order (at most 61440 bytes a call), orvCloseFile, orvCloseSession (which returns the
 * writer thread's result). orvAbort, then orvCloseSession, stops early. */
#ifndef ORV_RECORD_H
#define ORV_RECORD_H

#include "orv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* dataType: 0 audio, 2 MODE2, any other value data. */
ORV_STATUS orvOpenSession(uint32_t drive, ORV_SESSION_MODE mode, uint8_t dataType);
ORV_STATUS orvCreateFile(const char* name, uint32_t sizeBlocks);
ORV_STATUS orvWrite(const void* buffer, uint32_t bytes);
ORV_STATUS orvCloseSession(void);
/* flags bit 0: minimal blank; bit 1: eject afterwards. */
ORV_STATUS orvErase(uint32_t drive, uint32_t flags);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ORV_RECORD_H */
