/* The image builder of the orv library: composes an ISO 9660 image with Rock Ridge and El Torito boot
 * entries, lays it out, and serves it block by block. Nothing is written anywhere by the library: the
 * caller reads each 2048-byte block with orvGetImageData and stores or records it.
 *
 * Needs only orvInit (the recording core is not required). Handles are 32-bit tokens; 0 is null. */
#ifndef ORV_IMAGE_H
#define ORV_IMAGE_H

#include "orv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where a block came from: kind 0 (8-bit text) and a section name ("ZERO DATA SECTION",
 * "ISO9660 Descriptors", "ISO9660 Directories", "ISO9660 Path Table", "Virtual file") or a host path. */
typedef struct ORV_BLOCK_ORIGIN {
    uint32_t Kind;
    char Text[1024];
} ORV_BLOCK_ORIGIN;

/* Recording dates are 7 bytes: years since 1900, month, day, hour, minute, second, signed offset from
 * GMT in 15-minute units. Rock Ridge entries (PX, extra) are SUSP entries: 2-byte signature, length
 * byte, version, data. */
ORV_STATUS orvCreateRockRidgeFileSystem(uint32_t relaxedNames, const uint8_t* rootDate, ORV_HANDLE* fileSystem);
ORV_STATUS orvGetFileSystemRootNode(ORV_HANDLE fileSystem, ORV_HANDLE* rootNode);
ORV_STATUS orvAddRockRidgeTreeNode(ORV_HANDLE parent, uint32_t isDirectory, uint32_t isHidden, const char* hostPath,
                                   const uint8_t* date, const char* isoIdentifier, const char* rockRidgeName,
                                   uint32_t zeroFileSize, const uint8_t* pxEntry, const uint8_t* extraEntry,
                                   ORV_HANDLE* node);
ORV_STATUS orvPutFSVolumeIdentifier(ORV_HANDLE fileSystem, const char* volumeIdentifier);
ORV_STATUS orvPutISO9660Labels(ORV_HANDLE fileSystem, const char* systemIdentifier, const char* volumeSetIdentifier,
                               const char* publisherIdentifier, const char* dataPreparerIdentifier,
                               const char* applicationIdentifier, const char* copyrightFileIdentifier,
                               const char* abstractFileIdentifier, const char* bibliographicFileIdentifier);
ORV_STATUS orvAddISO9660BootImageFile(ORV_HANDLE fileSystem, uint32_t bootable, uint32_t noEmulation,
                                      uint8_t mediaType, uint16_t loadSegment, uint16_t sectorCount,
                                      ORV_HANDLE bootFileNode);
ORV_STATUS orvBuildImage(ORV_HANDLE fileSystem);
ORV_STATUS orvGetImageSizeInLBs(ORV_HANDLE fileSystem, uint32_t* sizeInLBs);
ORV_STATUS orvGetImageData(ORV_HANDLE fileSystem, uint32_t lba, void* buffer, ORV_BLOCK_ORIGIN* origin);
ORV_STATUS orvGetImageDataDefault(ORV_HANDLE fileSystem, uint32_t lba, void* buffer);
ORV_STATUS orvGetFileLocation(ORV_HANDLE node, uint32_t* lba);
ORV_STATUS orvFindDirectoryRecord(ORV_HANDLE node, uint32_t* lba, uint32_t* byteOffset);
ORV_STATUS orvDestroyFileSystem(ORV_HANDLE* fileSystem);

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(ORV_BLOCK_ORIGIN) == 1028, "ORV_BLOCK_ORIGIN size");
#endif

#endif /* ORV_IMAGE_H */
