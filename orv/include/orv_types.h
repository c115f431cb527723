/* Basic types, status numbers and records of the orv optical recording library.
 *
 * Shared by every public header of the library (orv.h and the image builder's header). Records keep the
 * sizes and offsets that callers rely on; where the original kept a pointer in a record, a 32-bit token
 * stands in its place (see ORV_HANDLE). */
#ifndef ORV_TYPES_H
#define ORV_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Win32 error numbers; 0 is success. */
typedef uint32_t ORV_STATUS;

#define ORV_OK 0u
#define ORV_ERROR_FILE_NOT_FOUND 2u     /* also: bad track number on an overwritable disc */
#define ORV_ERROR_NOT_ENOUGH_MEMORY 8u  /* also: caller's array too small */
#define ORV_ERROR_INVALID_DRIVE 15u
#define ORV_ERROR_INVALID_PARAMETER 87u
#define ORV_ERROR_BUSY 170u
#define ORV_ERROR_FILENAME_EXCED_RANGE 206u
#define ORV_ERROR_PARTIAL_COPY 299u
#define ORV_ERROR_INVALID_ADDRESS 487u
#define ORV_ERROR_OPERATION_ABORTED 995u
#define ORV_ERROR_NO_MEDIA_IN_DRIVE 1112u
#define ORV_ERROR_IO_DEVICE 1117u
#define ORV_ERROR_INVALID_STATE 1352u /* library/core missing, wrong session state */
#define ORV_ERROR_INVALID_DATA_SIZE 1382u
#define ORV_ERROR_INSUFFICIENT_BUFFER 1784u
#define ORV_ERROR_MEDIA_WRITE_FAILED 4303u

/* Handle of an image-builder object: a 32-bit token of kit::TokenTable, 0 = null. */
typedef uint32_t ORV_HANDLE;

/* Drive capability flags of ORV_BURNER_INFO. */
#define ORV_BURNER_CDR 0x01u
#define ORV_BURNER_CDRW 0x02u
#define ORV_BURNER_DVDR 0x0Cu
#define ORV_BURNER_DVDRAM 0x10u
#define ORV_BURNER_DVDPLUSR 0x20u
#define ORV_BURNER_DVDPLUSRW 0x40u
#define ORV_BURNER_BD 0x180u

typedef struct ORV_BURNER_INFO {
    uint32_t BurnerFlags;
    char VendorId[1024];  /* NUL-terminated, rest zero */
    char ProductId[1024]; /* NUL-terminated, rest zero */
} ORV_BURNER_INFO;

/* Disc type, from the drive's current profile. */
typedef uint32_t ORV_DISC_TYPE;
#define ORV_DISC_UNKNOWN 0u
#define ORV_DISC_CDROM 1u
#define ORV_DISC_CDR 2u
#define ORV_DISC_CDRW 3u
#define ORV_DISC_DVDROM 4u
#define ORV_DISC_DVDR 5u
#define ORV_DISC_DVDRAM 6u
#define ORV_DISC_DVDRW_RO 7u
#define ORV_DISC_DVDRW_SEQ 8u
#define ORV_DISC_DVDPLUSRW 9u
#define ORV_DISC_DVDPLUSR 10u
#define ORV_DISC_DDCDROM 11u
#define ORV_DISC_DDCDR 12u
#define ORV_DISC_DDCDRW 13u
#define ORV_DISC_RESERVED14 14u /* tested but never produced */
#define ORV_DISC_BDR 15u
#define ORV_DISC_BDRE 16u

typedef struct ORV_MEDIA_INFO {
    ORV_DISC_TYPE DiscType;
    uint32_t RecordedSize;        /* 2048-byte blocks */
    uint32_t UnformattedCapacity; /* blocks, 0 when not reported */
    int32_t LastLeadOutStart;     /* LBA, -1 when unknown */
    uint32_t BlockLength;
    uint8_t ProtectionSystemType;
    uint8_t Reserved[3];
    uint32_t Blank;
    uint32_t Appendable;
} ORV_MEDIA_INFO;

/* Mode flags of orvOpenSession. */
typedef uint32_t ORV_SESSION_MODE;
#define ORV_MODE_SAO 0x01u
#define ORV_MODE_TEST_WRITE 0x02u
#define ORV_MODE_MULTISESSION 0x04u
#define ORV_MODE_ISO_PACKET 0x08u
#define ORV_MODE_RAW 0x10u
#define ORV_MODE_RAW_SUBCHANNEL 0x20u
#define ORV_MODE_FASTEST_SPEEDS 0x40u
#define ORV_MODE_OPC 0x80u
#define ORV_MODE_EJECT 0x100u
#define ORV_MODE_DVD_PACKETS 0x200u
#define ORV_MODE_DVD_PADDING 0x400u
#define ORV_MODE_FORMATTED_CAPACITY 0x800u

typedef int32_t (*ORV_CRITICAL_CALLBACK)(ORV_STATUS status, void* context);
typedef int32_t (*ORV_STATISTIC_CALLBACK)(int32_t value, void* context);
typedef void (*ORV_LOG_CALLBACK)(const char* text);

/* One track of ORV_TOC. */
typedef struct ORV_TOC_TRACK {
    uint32_t Valid;
    uint8_t TrackNumber;
    uint8_t SessionNumber;
    uint8_t Reserved1[2];
    int32_t StartLBA;
    uint8_t StartMSF[3];
    uint8_t Reserved2;
    int32_t EndLBA; /* last block of the track */
    uint8_t EndMSF[3];
    uint8_t Reserved3;
    int32_t LastRecordedLBA;
    uint8_t LastRecordedMSF[3];
    uint8_t Reserved4;
    uint32_t Adr2;
    uint32_t Adr3;
    uint32_t FourChannel;  /* 8 or 0 */
    uint32_t PreEmphasis;  /* 1 or 0 */
    uint32_t DataTrack;
    uint32_t AudioTrack;
    uint32_t CopyPermitted; /* 2 or 0 on CD, 1 on DVD/BD */
    uint8_t Mode;
    uint8_t Form;
    uint8_t Reserved5[2];
    uint32_t BlockLength;
} ORV_TOC_TRACK;

#define ORV_TOC_MAX_TRACKS 100

typedef struct ORV_TOC {
    uint32_t Valid;
    uint32_t Kind; /* 0 from the CD table of contents, 1 from track information */
    uint8_t Reserved1[7];
    uint8_t LastSession;
    uint8_t TrackCount;
    uint8_t Reserved2[3];
    ORV_TOC_TRACK Tracks[ORV_TOC_MAX_TRACKS];
} ORV_TOC;

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(ORV_BURNER_INFO) == 2052, "ORV_BURNER_INFO size");
static_assert(offsetof(ORV_BURNER_INFO, ProductId) == 1028, "ORV_BURNER_INFO layout");
static_assert(sizeof(ORV_MEDIA_INFO) == 32, "ORV_MEDIA_INFO size");
static_assert(offsetof(ORV_MEDIA_INFO, ProtectionSystemType) == 20, "ORV_MEDIA_INFO layout");
static_assert(offsetof(ORV_MEDIA_INFO, Blank) == 24, "ORV_MEDIA_INFO layout");
static_assert(sizeof(ORV_TOC_TRACK) == 68, "ORV_TOC_TRACK size");
static_assert(offsetof(ORV_TOC_TRACK, EndLBA) == 16, "ORV_TOC_TRACK layout");
static_assert(offsetof(ORV_TOC_TRACK, Adr2) == 32, "ORV_TOC_TRACK layout");
static_assert(offsetof(ORV_TOC_TRACK, Mode) == 60, "ORV_TOC_TRACK layout");
static_assert(offsetof(ORV_TOC_TRACK, BlockLength) == 64, "ORV_TOC_TRACK layout");
static_assert(offsetof(ORV_TOC, LastSession) == 15, "ORV_TOC layout");
static_assert(offsetof(ORV_TOC, Tracks) == 20, "ORV_TOC layout");
static_assert(sizeof(ORV_TOC) == 6820, "ORV_TOC size");
#endif

#endif /* ORV_TYPES_H */
