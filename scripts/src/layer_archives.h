// The layer's archive operations, its archive queries and the settings record's load and store.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "archive_state.h"
#include "quorl/abi.h"

namespace scripts {

// Declares the archive side of the disk layer as free functions that take the DiskLayer they work
// on as their first argument. Operations answer a uint32_t status, while the queries,
// archivePartInfo aside, answer the value itself. The stores that write a disk, a partition or a
// boot record share one StoreArguments, as does opRearrangeArchive, so a new option reaches them
// without a signature change.
class DiskLayer;

using ArchiveSource = std::array<uint8_t, quorl::kArchiveSourceSize>;

// What every store takes beside the archive.
struct StoreArguments {
  bool increment = false;
  std::string base_location, base_password;
  int32_t estimate_kind = 0;
  // A borrowed pointer, null unless the caller sets it; what it points to has to outlive the call.
  uint32_t* estimate_kb = nullptr;
  // Starts at -1, so an untouched field differs from an explicit 0.
  int32_t hot_backup = -1;
  char temp_drive = 0;
  bool use_vss = false;
};

uint32_t opStoreDisk(DiskLayer& L, const std::string& location, const StoreArguments& a);
uint32_t opStorePartition(DiskLayer& L, const std::string& location, const StoreArguments& a);
uint32_t opStoreRestoreMbr(DiskLayer& L, int kind, int direction, const std::string& location, const StoreArguments& a);
uint32_t opRestoreDisk(DiskLayer& L, const std::string& location);
uint32_t opRestoreComplex(DiskLayer& L, const std::string& location);
uint32_t opRestorePartition(DiskLayer& L, const std::vector<ImageSelection>& images, const std::string& location,
                            uint32_t target);
uint32_t opRestorePartitionSimple(DiskLayer& L, const std::string& location, ArchiveSource* out);
uint32_t opMergeArchives(DiskLayer& L, const std::vector<std::string>& names);
uint32_t opStoreFiles(DiskLayer& L, const std::string& location, int direction);
uint32_t opRearrangeArchive(DiskLayer& L, const std::string& location, const StoreArguments& a);
uint32_t opCheckArchive(DiskLayer& L, const std::string& location);
uint32_t opUpdateArchiveDb(DiskLayer& L, const std::string& old_location, const std::string& new_location);
// The array parameter is really a plain pointer: the compiler does not check the 3, so the caller
// must supply three writable elements.
uint32_t makeArchiveName(DiskLayer& L, std::string& out, const std::string& archive, uint32_t partition,
                         uint32_t counters[3]);
// 0 load, 1 store.
uint32_t opSettingsLoadSave(DiskLayer& L, int which);

// Archive queries; failures answer 0 (archivePartInfo answers a status).
uint32_t archiveGetChildCount(DiskLayer& L, const std::string& location, const std::string& password);
// A size of 0 and a failure look the same to the caller.
uint32_t archiveGetSourceSize(DiskLayer& L, const std::string& location, const std::string& password);
uint32_t archivePartInfo(DiskLayer& L, const std::string& location, const std::string& password, int32_t part,
                         ArchiveSource& out);
uint32_t archivePartSourceSize(DiskLayer& L, const std::string& location, const std::string& password, int32_t part);
// The answer 0 covers both a part of another kind and an archive that could not be queried.
uint32_t archivePartIsKind2(DiskLayer& L, const std::string& location, const std::string& password, int32_t part);
uint32_t archivePartDiskNumber(DiskLayer& L, const std::string& location, const std::string& password, int32_t part);
uint32_t archivePartStart(DiskLayer& L, const std::string& location, const std::string& password, int32_t part);

}  // namespace scripts
