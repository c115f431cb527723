// The command interface of the disk engine: entry points, command codes, record sizes, field
// offsets and statuses. One header for both sides: the script layer sends these records and the
// engine reads and answers them, field by field through the byte-order helpers.
#pragma once
#include <cstdint>

#include "quorl/records.h"

namespace quorl {

// Statuses the layer names; every other value is the engine's own.
enum Status : uint32_t {
  kOk = 0,
  kNoRoom = 0x10003,
  kFsDoesNotFit = 0x10013,
  kEndOfList = 0x10014,
  kOutOfMemory = 0x1001A,   // also: record too small (list queries)
  kNoSuchObject = 0x10022,  // no such disk, partition or batch
  kBadName = 0x10023,       // invalid or unusable name or location
  kArchiveDamaged = 0x10025,
  kWrongPassword = 0x10026,  // the archive's password does not open it
  kLabelDiffers = 0x1002C,
  kStampMismatch = 0x10042,
  kOnlyPrimaryActive = 0x10093,
  kInvalidArgument = 0x1100A,
  kRestartNeeded = 0x1100B,
  kFileListUnreadable = 0x11020,
  kProtected = 0x12000,
  kNotPossible = 0x12002,
  kCannotStart = 0x12004,
  kRestartPrepared = 0x12019,
  kApplied = 0x1201A,
};

// The interface stamp the layer is built for.
constexpr uint32_t kInterfaceStamp = 0x90092830;

// Start flags of stubInit.
enum StartFlag : uint32_t {
  kDoRestartScript = 0x01,
  kReinit = 0x02,
  kUseEbios = 0x04,
  kUseNoChs = 0x08,
  kEnableOrvEmulator = 0x10,
};

// Command codes of stubAct, with the record size each one carries ("+ n": a text follows).
enum Command : uint32_t {
  kReadSettings = 4,
  kCopyDisk = 33,
  kStoreSettings = 40,
  kRewriteMbr = 43,
  kDiskParameters = 49,
  kDeletePartition = 81,
  kSetActiveHidden = 82,
  kFormat = 84,
  kResizeMove = 87,
  kCopyPartition = 88,
  kPrepareFormat = 96,
  kConvertFs = 97,
  kMount = 103,
  kConvertFs2 = 105,
  kSetClusterSize = 107,
  kSetRootSize = 108,
  kSetBootSize = 109,
  kPartitionDetails = 110,
  kMakePrimary = 111,
  kMakeLogical = 112,
  kSetSerial = 113,
  kCheckFs = 117,
  kSurfaceTest = 118,
  kSetTypeByte = 119,
  kListDisks = 128,
  kDiskInfo = 129,
  kPartitionInfo = 130,
  kIteratePartitions = 135,
  kRegisterRequest = 257,
  kOpenBatch = 258,
  kUndoBatch = 259,
  kApplyBatch = 262,
  kSetLabel = 265,
  kReadSectors = 267,
  kWriteSectors = 268,
  kWipe = 269,
  kRestore = 272,
  kStore = 274,
  kRegisterLog = 275,
  kOpenArchive = 278,
  kArchiveParts = 280,
  kArchiveSet = 281,
  kArchiveSource = 282,
  kOpticalDrives = 283,
  kVersion = 284,
  kNeedsRestart = 285,
  kChangeSid = 287,
  kRegisterProgress = 289,
  kReadSlots = 290,
  kSetSlots = 291,
  kCheckArchive = 294,
  kEstimateStore = 297,
  kMergeToDirectory = 299,
  kDynamicToBasic = 303,
  kArchiveSourceInfo = 306,
  kSetTag = 314,
  kGetTag = 316,
  kRearrangeArchive = 318,
  kRepairFs = 327,
  kOpenBlockDevice = 330,
  kReleaseBlockDevice = 331,
  kArchivePath = 335,
  kMove = 513,
  kCreatePartition = 515,
  kFormatNew = 516,
  kFormatNewPrepare = 517,
  kDefragment = 519,
  kConfirmMode = 524,
  kWipeMethods = 530,
  kCompactMft = 537,
  kFixBootIni = 539,
  kFixBcd = 540,
  kClearFreeSpace = 546,
  kUniversalRestore = 549,
  kStoreFileList = 561,
  kRestoreFileList = 562,
  kPrepareFileList = 565,
  kInstallBootManager = 770,
  kUninstallBootManager = 771,
  kRecovery1 = 776,
  kRecovery2 = 777,
  kRecovery3 = 778,
  kInstallRecovery = 779,
  kPrepareRestart = 780,
  kIsoAdd = 781,
};

// The BIOS number of the first disk (disk::bios_number, part::bios_number): 0x80 + n.
constexpr uint8_t kFirstBiosDisk = 0x80;

// Fixed record sizes.
constexpr uint32_t kSettingsSize = 11005;
constexpr uint32_t kDiskRecordSize = 373;
constexpr uint32_t kPartitionRecordSize = 457;
constexpr uint32_t kPartitionDetailsSize = 1312;
constexpr uint32_t kDiskListSize = 529;
constexpr uint32_t kIteratorSize = 28;
constexpr uint32_t kTagRecordSize = 16;
constexpr uint32_t kVersionSize = 923;
constexpr uint32_t kDiskParametersSize = 462;
constexpr uint32_t kBatchValueSize = 4;
constexpr uint32_t kProgressTableSize = 36;
constexpr uint32_t kRestartRecordSize = 1237;
constexpr uint32_t kTagTextCapacity = 256;
constexpr uint32_t kMaxDisks = 128;

// Named bits of the records' flag fields (the fields themselves: quorl/records.def).
namespace part {
constexpr uint8_t kStateActive = 0x01, kStateHidden = 0x02, kStatePrimary = 0x04,
                  kStateError = 0x80;
constexpr uint8_t kKindExtended = 0x01, kKindFree = 0x10, kKindRecognised = 0x20,
                  kKindFormatted = 0x40;
constexpr uint16_t kNoDriveLetter = 0x0100;
constexpr uint32_t kLetters = 26;
// The number of a drive_letter, 1 (A) to 26 (Z); 0 for none.
constexpr uint32_t driveLetterNumber(uint16_t v) {
  return v == kNoDriveLetter || (v & 0xFF) > kLetters ? 0 : v & 0xFFu;
}
}  // namespace part

// File-system codes (part::fs_code) that the engine and the layer tell apart.
namespace fscode {
constexpr uint8_t kFat16 = 0, kFat12 = 1, kFat32 = 2, kNtfs = 4, kExt2 = 5, kSwap = 6, kSwap2 = 7, kReiser = 9;
constexpr uint8_t kHiddenBackup = 22;
constexpr uint32_t kCreateExtended = 133, kCreateUnformatted = 134;  // create arguments only
constexpr bool isFat(uint32_t c) { return c <= kFat32; }
constexpr bool isFatOrNtfs(uint32_t c) { return isFat(c) || c == kNtfs; }
constexpr bool isSwap(uint32_t c) { return c == kSwap || c == kSwap2; }
// The Linux file systems and swap (Ext2 to ReiserFS): no cluster size to change.
constexpr bool isLinux(uint32_t c) { return c >= kExt2 && c <= kReiser; }
}  // namespace fscode

namespace details {
// query_option: the limits of the partition where it lies (a resize by an amount, a copy onto
// itself), and those of a resize to a size; 0 with a second partition.
constexpr uint32_t kQueryInPlace = 0x100, kQueryResizeTo = 0x180;
constexpr uint32_t kLinuxNameCapacity = kBootSize - kLinuxName;
// The bit of fitting_fs for a file-system code: bit 0 FAT12 and FAT16, bit n-1 code n (2 to 9).
constexpr uint16_t fitsBit(uint32_t code) { return code <= 1 ? uint16_t(0x1) : uint16_t(1u << (code - 1)); }
}  // namespace details

static_assert(disklist::kIds + 4 * kMaxDisks == kDiskListSize);

// OpticalDriveList (command 283): the record's size, the number of drives, one byte per drive (the
// engine's drive number) and a spare byte. A record too small for every drive answers kOutOfMemory
// with the number of drives.
constexpr uint32_t kOpticalListMinSize = 6;
constexpr uint32_t opticalListSize(uint32_t drives) { return kOpticalListMinSize + drives; }

namespace diskparams {
constexpr uint8_t kRemovable = 0x02;  // flags366
constexpr uint8_t kDynamic = 0x04;    // flags367
constexpr uint8_t kUnchangeable = 0x08;  // flags367: a GPT disk, or a table that is not consistent
// A disk copy's limits: given a target disk, the answer holds the largest and the smallest size
// (sectors) that a proportional copy of the disk can take there.
}  // namespace diskparams

// Partition operations: records and fields.
constexpr uint32_t kCreateRecordSize = 1421;
constexpr uint32_t kFormatRecordSize = 1707;
constexpr uint32_t kMoveRecordSize = 181;
constexpr uint32_t kWipeRecordSize = 164;
constexpr uint32_t kClearFreeSpaceRecordSize = 174;
constexpr uint32_t kLabelRecordSize = 169;       // + the label text
constexpr uint32_t kSlotRecordSize = 800;
constexpr uint32_t kSectorIoRecordSize = 172;
constexpr uint32_t kDiskModeRecordSize = 168;
constexpr uint32_t kSurfaceTestRecordSize = 164;
constexpr uint32_t kFsRepairRecordSize = 164;
constexpr uint32_t kCompactMftRecordSize = 164;
constexpr uint32_t kDefragmentRecordSize = 168;
constexpr uint32_t kSidRecordFixed = 165;        // + the SID parameter text
constexpr uint32_t kMountRecordSize = 176;
constexpr uint32_t kMergeRecordFixed = 325;      // + the directory text
constexpr uint32_t kConfirmModeSize = 4;

namespace create {
constexpr uint8_t kExtended = 0x01, kPrimary = 0x02, kLogical = 0x04, kHidden = 0x08, kHiddenBoot = 0x10,
                  kResizeExtended = 0x20, kAsIs = 0x60;
}  // namespace create

// Fields of a PartitionRecord copy that requests carry (format, resize, move, copy).
namespace request {
// Placement of a copy into a free space: a start of 0 means the free space's beginning with
// kAtBeginning, its end without; the size in the request counts only with kSizeGiven (else the
// copy keeps the source's size).
constexpr uint8_t kAtBeginning = 0x01, kSizeGiven = 0x02;
// Bit 5 of the placement goes with kSizeGiven when a move takes the free space before the
// partition, and is cleared for every other move and copy.
constexpr uint8_t kSpaceBefore = 0x20;
constexpr uint8_t kNtFormatOn = 0x01;  // nt_format
constexpr uint8_t kFat32 = 0x08, kSurfaceTest = 0x20, kVerify = 0x40;  // flags
constexpr uint8_t kOneToOne = 0x02;                                    // copy flags
constexpr uint8_t kMove = 0x80;
}  // namespace request

namespace limits {  // in PartitionDetails
}  // namespace limits

namespace move {
constexpr uint8_t kRight = 0x08, kLeft = 0x10, kResize = 0x20, kResizeExtended = 0x40, kExtStartMin = 0x80;
constexpr uint8_t kStartMax = 0x01, kEndMin = 0x02, kEndMax = 0x04;
}  // namespace move

namespace wipe {
constexpr uint8_t kWipe = 0x01, kPercentsGiven = 0x02, kClearFree = 0x04;
}  // namespace wipe

// Command 546: a wipe by a named method (or clearing a volume's free space with it).
// Command 530: the engine's wipe methods. The answer holds a token (kTokenWipeMethods) of the
// entries and their number; each entry is kWipeMethodEntrySize bytes.
constexpr uint32_t kWipeMethodListSize = 8;
constexpr uint32_t kWipeMethodEntrySize = 16;
namespace wipemethod {
// An entry: the method code, a token (kTokenWipeMethodName) of its name (a zero-ended text),
// the number of passes, and the numbers of verify and erase stages.
}  // namespace wipemethod

// RestartRecord (commands 776 to 780): the recovery environment's options and three locations, each
// resolved by the caller to a final name (flag byte 1 and the volume id for one on an engine volume).
namespace restart {
constexpr uint32_t kOsWinPe = 4;
constexpr uint8_t kPrepareRestart = 0x0A;
}  // namespace restart

// BootManagerRecord (commands 770 and 771, 371 bytes).
namespace bootmgr {
constexpr uint32_t kSize = 371;
constexpr uint16_t kOldMbrFlags = 0x404;  // flags, with old_mbr 1: keep the old master boot record
}  // namespace bootmgr

namespace defrag {
constexpr uint32_t kMftOnly = 0x400, kSkipSwap = 0x200;
constexpr uint32_t kTimeAsIs = 0x2, kTimeAscending = 0x1, kTimeDescending = 0x4;
constexpr uint32_t kDirectoriesAsIs = 0x80, kDirectoriesFirst = 0x40, kDirectoriesLast = 0x100;
constexpr uint32_t kLargeAsIs = 0x10, kLargeFirst = 0x8, kLargeLast = 0x20;
}  // namespace defrag
namespace compactmft {
constexpr uint32_t kMoveRecords = 0x1, kTruncate = 0x2;
}  // namespace compactmft
namespace fsrepair {
constexpr uint32_t kFixErrors = 0x1, kCheckBads = 0x2;
}  // namespace fsrepair

// IsoAddRecord (command 781): three tokens (kTokenIsoName) of terminated names.
namespace isoadd {
constexpr uint32_t kCount = 3, kMinSize = 12;
}  // namespace isoadd

namespace copydisk {
constexpr uint8_t kSurfaceTest = 0x08, kVerify = 0x10, kProportional = 0x80;  // byte 2
constexpr uint8_t kOneToOne = 0x80;  // byte 3
constexpr uint8_t kLeaveOutFree = 0x02;  // byte 3
constexpr uint8_t kRaw = 0x40;  // byte 4
}  // namespace copydisk

static_assert(details::kLabel + 11 <= kPartitionDetailsSize);
static_assert(part::label.width == 11 && details::label.width == 11);
static_assert(part::kId + 4 == kPartitionRecordSize);
static_assert(disk::kId + 4 == kDiskRecordSize);
static_assert(iter::kPartitionId + 4 <= kIteratorSize);
static_assert(restart::kMenu + 85 <= kRestartRecordSize);
static_assert(bootmgr::kOldMbr + 4 == bootmgr::kSize);
static_assert(menu::kMessage + 80 == restart::menu.width && restart::menu.width == bootmgr::menu.width);
namespace menu {
constexpr uint8_t kKeyAbove254 = 255;  // key: the key value is 255 + modifiers
}  // namespace menu

// EngineSettings: the bits of the bytes the layer reads.
namespace settings {
constexpr uint8_t kOn = 0x01;             // verify, one_to_one, raw_process
constexpr uint8_t kHotBackupMask = 0x07;  // hot_backup
constexpr uint32_t kTempDriveShift = 3;   // temp_drive: the drive above C
}  // namespace settings
static_assert(settings::kLibraryName + 260 <= kSettingsSize);

// Token kinds (kit::TokenTable) of the 32-bit pointer fields of these records. The table is one for
// the whole process, so every kind is unique across quorl (0x5101-0x5111, 0x5120-0x5121) and
// scripts (0x5112-0x5117): a token of one kind must never be taken for another.
constexpr uint16_t kTokenTagText = 0x5101;      // ObjectTagRecord text buffer (char[256])
constexpr uint16_t kTokenCallback = 0x5102;     // one progress callback (ProgressCallback)
constexpr uint16_t kTokenSectorBuffer = 0x5103; // SectorIoRecord buffer (512 bytes a sector)
constexpr uint16_t kTokenIsoName = 0x5106;      // IsoAddRecord name (a terminated text)
constexpr uint16_t kTokenWipeMethods = 0x5120;  // the wipe method entries (command 530)
constexpr uint16_t kTokenWipeMethodName = 0x5121;  // a wipe method's name (const char, zero-ended)

// Callbacks the engine calls back into, synchronously from inside stubAct.
// Log callback (command 275): type and a UTF-8 line.
using LogCallback = void (*)(int type, const char* text);
// Log type of the line that says why the engine's start or its last command failed (the command's
// name and the engine's reason), or why a start has no disks; sent before the call answers.
constexpr int kLogReason = 1;
// Request callback (command 257): type and parameter record; the answer is the request's.
using RequestCallback = uint32_t (*)(uint32_t type, void* parameter);
// Progress callbacks (command 289): a table of nine 32-bit slots, each a token (kTokenCallback)
// of a ProgressSlot. What a and b and data carry follows the slot: 0 started (data: uint32_t* to
// clear), 1 finished, 2 unused, 3 percent (a which, b percent), 4 status text (data: text),
// 5 message (data: text, a keep-on-line flag), 6 times (a which, data: the times record),
// 7 and 8 unused.
using ProgressFn = uint32_t (*)(void* context, uint32_t a, uint32_t b, const void* data);
struct ProgressSlot {
  ProgressFn fn;
  void* context;
};
constexpr uint32_t kProgressSlots = 9;
static_assert(kProgressSlots * 4 == kProgressTableSize);
constexpr uint32_t kTimesRecordSize = 60;
static_assert(times::kRemaining + 12 == kTimesRecordSize);

// Archive records (commands 272, 274, 278, 280, 281, 282, 294, 297, 306, 335, 561, 562, 565).
constexpr uint32_t kArchiveOpenFixed = 185;      // + length of the name
constexpr uint32_t kStoreRecordFixed = 1211;     // + label length + name length
constexpr uint32_t kRestoreRecordSize = 205;
constexpr uint32_t kArchivePartsFixed = 13;      // + 4 per part
constexpr uint32_t kArchivePartsAsk = 17;        // the first ask, whose answer is the number of parts
constexpr uint32_t kArchiveSourceSize = 2069;
constexpr uint32_t kArchiveSetFixed = 321;       // + the name list
constexpr uint32_t kFileListRecordSize = 12;
constexpr uint32_t kFileListRunSize = 4;
constexpr uint32_t kArchivePathPairSize = 520;
constexpr uint32_t kArchivePasswordSize = 16;    // longer passwords are refused, never cut
namespace store {
constexpr uint8_t kCas = 0x40;                                                   // byte 16
constexpr uint8_t kOptical = 0x02, kAutoNames = 0x04, kMbr = 0x08, kTrack = 0x10;  // byte 17
constexpr uint8_t kIncremental = 0x01, kEstimateOnly = 0x08, kNoSignature = 0x10, kNoTempFiles = 0x20;  // 18
constexpr uint8_t kVss = 0x02, kRawProcess = 0x04;                               // byte 20
constexpr uint32_t kLabelMax = 127;
}  // namespace store
namespace restore {
constexpr uint8_t kRav = 0x01, kCbs = 0x02;                                              // byte 16
constexpr uint8_t kMbr = 0x08, kTrack = 0x10;                                            // byte 17
constexpr uint8_t kWhole = 0x01, kAutoEject = 0x08, kStartFound = 0x20, kAdaptive = 0x40;  // byte 20
}  // namespace restore
static_assert(restore::kSectors + 4 <= kRestoreRecordSize);
static_assert(arcsource::kStart1 + 4 <= kArchiveSourceSize);
static_assert(store::kName + 1 == kStoreRecordFixed);

// A text the engine reads through a record's pointer field (kTokenText): the exclusion list of a
// store, the text of a file list.
struct TokenText {
  const char* data;
  uint32_t size;  // bytes, the terminating zero bytes included
};
constexpr uint16_t kTokenText = 0x5110;
constexpr uint16_t kTokenFileList = 0x5111;  // the engine's prepared file list (command 565)

// The two records of a rearrange (command 318), each a TokenText of its bytes: offset 0 the
// source-archive record, offset 4 the store record of the rearranged archive.
constexpr uint16_t kTokenRecord = 0x5112;
namespace rearrange {
constexpr uint32_t kSourceFixed = 206;  // + the length of the base location
}  // namespace rearrange
constexpr uint32_t kRearrangeRecordSize = 12;

}  // namespace quorl

extern "C" {
uint32_t stubInit(uint32_t flags);
uint32_t stubAct(uint32_t handle, uint32_t command, void* record, uint32_t size);
uint32_t stubDone();
}
