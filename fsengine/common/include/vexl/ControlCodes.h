// The volume control codes of FsVolume::IoControl: one numbering for every driver and every caller.
// A driver answers the codes its control table (or switch) lists; any other gives
// VEXL_ERR_NOT_IMPLEMENTED. The input and output records of each code are described where its
// handler is.
#pragma once

#include <cstdint>

namespace Vexl {

enum FsControlCode : std::uint32_t {
    // Volume queries and settings.
    CtlGetFsType = 1,
    CtlGetVolumeBitmap = 10,
    CtlGetVersion = 11,
    CtlGetTotalSectors = 12,
    CtlClusterToSector = 13,
    CtlSectorToCluster = 14,
    CtlGetBadClusterRuns = 15,
    CtlGetDirtyFlag = 16,
    CtlSetDirty = 17,
    CtlClearDirty = 18,
    CtlGetStatistics = 19,
    CtlGetMemoryUsage = 20,
    CtlGetFsAttributes = 21,
    CtlGetOptionBit = 22,
    CtlSetOptionBit = 23,
    // Maintenance.
    CtlExtend = 30,
    CtlReserved31 = 31,
    CtlWipe = 32,
    CtlGetShrinkLimit = 33,
    CtlShrink = 34,
    // Per-node codes: the input starts with the token of an open node of the volume.
    CtlGetRetrievalPointers = 51,
    CtlSetRuns = 53,
    CtlIsCompressed = 55,
    CtlSetCompression = 57,
    CtlIsSparse = 59,
    CtlMakeSparse = 61,
    CtlGetSecurity = 63,
    CtlSetSecurity = 65,
    CtlMoveRange = 67,
    CtlGetInfoRecord = 69,
    CtlSetInfoRecord = 71,
    CtlGetTimes = 73,
    CtlSetTimes = 75,
    CtlIsSystemFile = 77,
    CtlSetShortName = 79,
    CtlCreateLink = 81,
    CtlGetObjectId = 83,
    CtlSetObjectId = 85,
    CtlDeleteObjectId = 87,
    CtlGetSizes = 89,
    CtlSetValidDataLength = 91,
    CtlZeroRange = 93,
    CtlGetAttributes = 95,
    CtlGetReparseData = 97,
    CtlListAttributes = 121,
    CtlSetAttributeFlags = 123,
    CtlReadAttribute = 125,
    CtlWriteAttribute = 127,
    CtlResetAttribute = 129,
    CtlDeleteAttribute = 131,
    CtlSetAttributeSize = 133,
    CtlGetRawRecords = 151,
    // NTFS MFT maintenance.
    CtlReadMftRecord = 152,
    CtlGetAllocatorCounts = 153,
    CtlGetNtfsVolumeData = 154,
    CtlCompactMft = 155,
    CtlCountRecords = 157,
    // Registry hives: the type of an open value (input: its token).
    CtlGetValueType = 251,
    CtlSetValueType = 253,
    // ZIP archives: the password of the entry opened last.
    CtlSetPassword = 280,
};

}  // namespace Vexl
