// The handlers of the engine's commands, by family: each family's are defined in its file, and the
// command list registers them. Their helpers stay inside those files.
#pragma once
#include <cstdint>

#include "engine.h"

namespace quorl {

namespace engine {  // commands_engine.cpp
uint32_t readSettings(Engine& e, Call& c);
uint32_t storeSettings(Engine& e, Call& c);
uint32_t versionInfo(Engine& e, Call& c);
uint32_t registerLog(Engine& e, Call& c);
uint32_t registerRequest(Engine& e, Call& c);
uint32_t registerProgress(Engine& e, Call& c);
}  // namespace engine

namespace snapshot {  // commands_snapshot.cpp
uint32_t listDisks(Engine& e, Call& c);
uint32_t diskInfo(Engine& e, Call& c);
uint32_t iterate(Engine& e, Call& c);
uint32_t partitionInfo(Engine& e, Call& c);
uint32_t partitionDetails(Engine& e, Call& c);
uint32_t diskParameters(Engine& e, Call& c);
uint32_t setTag(Engine& e, Call& c);
uint32_t getTag(Engine& e, Call& c);
}  // namespace snapshot

namespace batches {  // commands_batches.cpp
uint32_t openBatch(Engine& e, Call& c);
uint32_t undoBatch(Engine& e, Call& c);
uint32_t applyBatch(Engine& e, Call& c);
uint32_t needsRestart(Engine& e, Call& c);
}  // namespace batches

namespace files {  // commands_files.cpp
uint32_t openBlockDevice(Engine& e, Call& c);
uint32_t releaseBlockDevice(Engine& e, Call& c);
}  // namespace files

namespace system {  // commands_system.cpp
uint32_t confirmMode(Engine& e, Call& c);
uint32_t recoveryStep(Engine& e, Call& c);
uint32_t bootManager(Engine& e, Call& c);
uint32_t isoAdd(Engine& e, Call& c);
}  // namespace system

namespace optical {  // commands_optical.cpp
uint32_t listOpticalDrives(Engine& e, Call& c);
}  // namespace optical

namespace partitions {  // commands_partitions.cpp
uint32_t createPartition(Engine& e, Call& c);
uint32_t deletePartition(Engine& e, Call& c);
uint32_t setActiveHidden(Engine& e, Call& c);
uint32_t setTypeByte(Engine& e, Call& c);
uint32_t readSlots(Engine& e, Call& c);
uint32_t setSlots(Engine& e, Call& c);
// Journalled and refused: commands whose work has no stand-in on image disks.
uint32_t recorded(Engine& e, Call& c);
// Journalled only, for a known handle.
uint32_t journalled(Engine& e, Call& c);
}  // namespace partitions

namespace volumes {  // commands_volumes.cpp
uint32_t convertFileSystem(Engine& e, Call& c);
uint32_t convertFileSystemEnd(Engine& e, Call& c);
uint32_t prepareFormat(Engine& e, Call& c);
uint32_t formatPartition(Engine& e, Call& c);
uint32_t checkNewFormat(Engine& e, Call& c);
uint32_t formatNew(Engine& e, Call& c);
uint32_t setLabel(Engine& e, Call& c);
uint32_t setSerial(Engine& e, Call& c);
}  // namespace volumes

namespace checks {  // commands_checks.cpp
uint32_t checkFileSystem(Engine& e, Call& c);
uint32_t surfaceTest(Engine& e, Call& c);
uint32_t repairFileSystem(Engine& e, Call& c);
}  // namespace checks

namespace sectors {  // commands_sectors.cpp; the wipe methods' list in wipe_methods.cpp
uint32_t resizeMove(Engine& e, Call& c);
uint32_t moveWithOptions(Engine& e, Call& c);
uint32_t copyPartition(Engine& e, Call& c);
uint32_t wipeSectors(Engine& e, Call& c);
uint32_t wipeByMethod(Engine& e, Call& c);
uint32_t listWipeMethods(Engine& e, Call& c);
uint32_t copyDisk(Engine& e, Call& c);
uint32_t readSectors(Engine& e, Call& c);
uint32_t writeSectors(Engine& e, Call& c);
uint32_t rewriteMbr(Engine& e, Call& c);
}  // namespace sectors

// Archive paths and rearranging are declared with their archive code (archive_database.h,
// archive_rearrange.h).
namespace archives {  // commands_archives.cpp; the file lists in archive_files.cpp
uint32_t openCommand(Engine& e, Call& c);
uint32_t partsCommand(Engine& e, Call& c);
uint32_t sourceCommand(Engine& e, Call& c);
uint32_t storeCommand(Engine& e, Call& c);
uint32_t restoreCommand(Engine& e, Call& c);
uint32_t checkCommand(Engine& e, Call& c);
uint32_t setCommand(Engine& e, Call& c);
uint32_t prepareCommand(Engine& e, Call& c);
uint32_t runCommand(Engine& e, Call& c);

}  // namespace archives

}  // namespace quorl
