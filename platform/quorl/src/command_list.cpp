// Every command of the engine in one table: its code, name, smallest record and handler. The
// engine registers them in this order at start.
#include "archive_database.h"
#include "archive_rearrange.h"
#include "command_handlers.h"
#include "quorl/files.h"

namespace quorl {
namespace {

// The size is the smallest record a command takes, and 0 stands for the log and request callbacks.
// The last pair, where given, holds byte offsets of id fields in that record, with -1 for no
// second one: copy partition names both its own partition and the target, while copy disk names
// the target alone. Entries without the pair keep the default of their type. A handler may stand
// under several codes, as recoveryStep does under four, so a change to it touches all of them. The
// name sectors covers both handlers and the record field disk_id.
const CommandEntry kCommands[] = {
    // Engine-wide: settings, version, callbacks (commands_engine.cpp).
    {kReadSettings, {"read settings", kSettingsSize, engine::readSettings}},
    {kStoreSettings, {"store settings", kSettingsSize, engine::storeSettings}},
    {kVersion, {"version", kVersionSize, engine::versionInfo}},
    {kRegisterLog, {"register log callback", 0, engine::registerLog}},
    {kRegisterRequest, {"register request callback", 0, engine::registerRequest}},
    {kRegisterProgress, {"register progress callbacks", kProgressTableSize, engine::registerProgress}},
    // Reading the disks and partitions of a view, and tags (commands_snapshot.cpp).
    {kListDisks, {"list disks", kDiskListSize, snapshot::listDisks}},
    {kDiskInfo, {"disk information", kDiskRecordSize, snapshot::diskInfo}},
    {kIteratePartitions, {"next partition", kIteratorSize, snapshot::iterate}},
    {kPartitionInfo, {"partition information", kPartitionRecordSize, snapshot::partitionInfo}},
    {kPartitionDetails, {"partition details", kPartitionDetailsSize, snapshot::partitionDetails}},
    {kDiskParameters, {"disk parameters", kDiskParametersSize, snapshot::diskParameters}},
    {kSetTag, {"set tag", kTagRecordSize, snapshot::setTag}},
    {kGetTag, {"get tag", kTagRecordSize, snapshot::getTag}},
    // Operation batches (commands_batches.cpp).
    {kOpenBatch, {"open batch", kBatchValueSize, batches::openBatch}},
    {kUndoBatch, {"undo batch", kBatchValueSize, batches::undoBatch}},
    {kApplyBatch, {"apply batch", kBatchValueSize, batches::applyBatch}},
    {kNeedsRestart, {"needs restart", kBatchValueSize, batches::needsRestart}},
    // Block devices of the file functions (commands_files.cpp).
    {kOpenBlockDevice, {"open_block_device", kBlockDeviceRecordSize, files::openBlockDevice}},
    {kReleaseBlockDevice, {"release_block_device", kReleaseBlockDeviceSize, files::releaseBlockDevice}},
    // The dialogue with the caller and the boot configuration (commands_system.cpp).
    {kConfirmMode, {"confirmation mode", kConfirmModeSize, system::confirmMode}},
    {kRecovery1, {"install recovery environment, first step", kRestartRecordSize, system::recoveryStep}},
    {kRecovery2, {"install recovery environment, second step", kRestartRecordSize, system::recoveryStep}},
    {kRecovery3, {"uninstall recovery environment", kRestartRecordSize, system::recoveryStep}},
    {kInstallRecovery, {"install boot manager with recovery environment", kRestartRecordSize, system::recoveryStep}},
    {kInstallBootManager, {"install boot manager", bootmgr::kSize, system::bootManager}},
    {kUninstallBootManager, {"uninstall boot manager", bootmgr::kSize, system::bootManager}},
    {kIsoAdd, {"add file to ISO image", isoadd::kMinSize, system::isoAdd}},
    // Optical drives (commands_optical.cpp).
    {kOpticalDrives, {"list optical drives", kOpticalListMinSize, optical::listOpticalDrives}},
    // The partition table, and the commands only recorded (commands_partitions.cpp).
    {kCreatePartition,
     {"create partition", kCreateRecordSize, partitions::createPartition, {int(create::free_id.offset), -1}}},
    {kDeletePartition,
     {"delete partition", kPartitionRecordSize, partitions::deletePartition, {int(part::id.offset), -1}}},
    {kSetActiveHidden,
     {"set active and hidden", kPartitionRecordSize, partitions::setActiveHidden, {int(part::id.offset), -1}}},
    {kSetTypeByte,
     {"set partition type", kPartitionDetailsSize, partitions::setTypeByte, {int(details::id.offset), -1}}},
    {kReadSlots, {"read primary slots", kSlotRecordSize, partitions::readSlots}},
    {kSetSlots, {"set primary slots", kSlotRecordSize, partitions::setSlots, {int(slots::disk_id.offset), -1}}},
    // Recorded only.
    {kMakePrimary, {"make primary", kPartitionRecordSize, partitions::recorded}},
    {kMakeLogical, {"make logical", kPartitionRecordSize, partitions::recorded}},
    {kSetClusterSize, {"set cluster size", kPartitionRecordSize, partitions::recorded}},
    {kSetRootSize, {"set root size", kPartitionRecordSize, partitions::recorded}},
    {kSetBootSize, {"set boot size", kPartitionRecordSize, partitions::recorded}},
    {kDefragment, {"defragment", kDefragmentRecordSize, partitions::recorded}},
    {kCompactMft, {"compact MFT", kCompactMftRecordSize, partitions::recorded}},
    {kChangeSid, {"change SID", kSidRecordFixed, partitions::recorded}},
    {kMount, {"mount", kMountRecordSize, partitions::recorded}},
    {kMergeToDirectory, {"merge into a directory", kMergeRecordFixed, partitions::recorded}},
    {kDynamicToBasic, {"dynamic to basic", kDiskModeRecordSize, partitions::recorded}},
    {kFixBootIni, {"fix boot.ini", kDiskParametersSize, partitions::recorded}},
    {kFixBcd, {"fix BCD", kDiskParametersSize, partitions::recorded}},
    {kUniversalRestore, {"universal restore", kDiskParametersSize, partitions::recorded}},
    // This engine never asks for a restart of its own (no apply answers 73753): there is nothing to
    // prepare, and the restart that follows is the system services' to record.
    {kPrepareRestart, {"prepare restart", kRestartRecordSize, partitions::journalled}},
    // File systems of partitions (commands_volumes.cpp).
    {kConvertFs, {"convert file system", kPartitionRecordSize, volumes::convertFileSystem, {int(part::id.offset), -1}}},
    {kConvertFs2,
     {"convert file system, second step",
      kPartitionRecordSize,
      volumes::convertFileSystemEnd,
      {int(part::id.offset), -1}}},
    {kPrepareFormat, {"prepare format", kPartitionRecordSize, volumes::prepareFormat, {int(part::id.offset), -1}}},
    {kFormat, {"format", kPartitionRecordSize, volumes::formatPartition, {int(part::id.offset), -1}}},
    {kFormatNewPrepare,
     {"check format of a new partition", kFormatRecordSize, volumes::checkNewFormat, {int(format::id.offset), -1}}},
    {kFormatNew, {"format a new partition", kFormatRecordSize, volumes::formatNew, {int(format::id.offset), -1}}},
    {kSetLabel, {"set label", kLabelRecordSize, volumes::setLabel, {int(labelrec::id.offset), -1}}},
    {kSetSerial, {"set serial number", kPartitionDetailsSize, volumes::setSerial, {int(details::id.offset), -1}}},
    // Checks of partitions (commands_checks.cpp).
    {kCheckFs, {"check file system", kPartitionDetailsSize, checks::checkFileSystem}},
    {kSurfaceTest, {"surface test", kSurfaceTestRecordSize, checks::surfaceTest}},
    {kRepairFs, {"repair file system", kFsRepairRecordSize, checks::repairFileSystem}},
    // Moving partition data and raw sectors (commands_sectors.cpp, wipe_methods.cpp).
    {kResizeMove, {"resize or move partition", kPartitionRecordSize, sectors::resizeMove, {int(part::id.offset), -1}}},
    {kMove, {"move partition", kMoveRecordSize, sectors::moveWithOptions, {int(move::id.offset), -1}}},
    {kCopyPartition,
     {"copy partition",
      kPartitionRecordSize,
      sectors::copyPartition,
      {int(part::id.offset), int(request::target.offset)}}},
    {kWipe, {"wipe", kWipeRecordSize, sectors::wipeSectors, {int(wipe::id.offset), -1}}},
    {kClearFreeSpace,
     {"wipe by method", kClearFreeSpaceRecordSize, sectors::wipeByMethod, {int(clearfree::id.offset), -1}}},
    {kWipeMethods, {"wipe methods", kWipeMethodListSize, sectors::listWipeMethods}},
    {kCopyDisk, {"copy disk", kDiskRecordSize, sectors::copyDisk, {int(copydisk::target.offset), -1}}},
    {kReadSectors, {"read sectors", kSectorIoRecordSize, sectors::readSectors}},
    {kWriteSectors, {"write sectors", kSectorIoRecordSize, sectors::writeSectors, {int(sectors::disk_id.offset), -1}}},
    {kRewriteMbr,
     {"rewrite master boot code", kDiskParametersSize, sectors::rewriteMbr, {int(diskparams::disk_id.offset), -1}}},
    // Archives and file lists (commands_archives.cpp, archive_files.cpp).
    {kOpenArchive, {"open archive", kArchiveOpenFixed, archives::openCommand}},
    {kArchiveParts, {"archive parts", kArchivePartsFixed, archives::partsCommand}},
    {kArchiveSource, {"archive source", kArchiveSourceSize, archives::sourceCommand}},
    {kArchiveSourceInfo, {"archive source info", kArchiveSourceSize, archives::sourceCommand}},
    {kStore,
     {"store", kStoreRecordFixed, archives::storeCommand, {int(store::volume.offset), -1}}},
    {kEstimateStore, {"estimate store", kStoreRecordFixed, archives::storeCommand}},
    {kRestore,
     {"restore",
      kRestoreRecordSize,
      archives::restoreCommand,
      {int(restore::target.offset), -1}}},
    {kCheckArchive, {"check archive", kRestoreRecordSize, archives::checkCommand}},
    {kArchiveSet, {"archive set", kArchiveSetFixed, archives::setCommand}},
    {kArchivePath, {"archive path", kArchivePathPairSize, archivePathCommand}},
    {kRearrangeArchive, {"rearrange archive", kRearrangeRecordSize, rearrangeArchiveCommand}},
    {kPrepareFileList, {"prepare file list", kFileListRecordSize, archives::prepareCommand}},
    {kStoreFileList, {"store file list", kFileListRunSize, archives::runCommand}},
    {kRestoreFileList, {"restore file list", kFileListRunSize, archives::runCommand}},
};

}  // namespace

// The span views the table without copying it and takes its length from the array, so a new entry
// needs no count changed elsewhere. The table has static storage, which lets a caller keep the
// span for the rest of the run.
std::span<const CommandEntry> commandList() { return kCommands; }

}  // namespace quorl
