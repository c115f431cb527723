// The disk-engine layer: starts and ends the engine, keeps the snapshot of disks and partitions,
// the batches and the selections, answers the queries of the statements and prints the listings.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorl/abi.h"
#include "quorl/files.h"
#include "layer_context.h"
#include "services.h"
#include "xfind.h"

namespace scripts {

// The engine's file functions (quorl/files.h).
struct FileFunctions {
  uint32_t (*getFileSize)(uint32_t, uint32_t, const void*, uint64_t*);
  uint32_t (*getTimes)(uint32_t, uint32_t, const void*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*,
                       uint32_t*);
  uint32_t (*getAttributes)(uint32_t, uint32_t, const void*, uint32_t*, uint32_t*);
  uint32_t (*deleteFile)(uint32_t, uint32_t, const void*);
  uint32_t (*createDir)(uint32_t, uint32_t, const void*);
  uint32_t (*deleteDir)(uint32_t, uint32_t, const void*);
  uint32_t (*rename)(uint32_t, uint32_t, const void*, const void*);
  uint32_t (*findFirst)(uint32_t, uint32_t, const void*, uint8_t*, uint32_t*);
  uint32_t (*findNext)(uint32_t, uint8_t*);
  uint32_t (*findClose)(uint32_t, uint32_t);
  uint32_t (*open)(uint32_t, uint32_t, const void*, const char*);
  uint32_t (*read)(uint32_t, void*, uint32_t, uint32_t*);
  uint32_t (*write)(uint32_t, const void*, uint32_t, uint32_t*);
  uint32_t (*size)(uint32_t, uint64_t*);
  uint32_t (*close)(uint32_t);
};

// The engine's entry points (the real engine, or a test's own).
struct EngineEntries {
  uint32_t (*init)(uint32_t flags);
  uint32_t (*act)(uint32_t handle, uint32_t command, void* record, uint32_t size);
  uint32_t (*done)();
  const FileFunctions* files = nullptr;  // null: no engine volumes
};

// Where a file named by a script lies.
struct Location {
  bool vexl = false;      // a path inside a volume the engine reads
  int32_t disk = 0;       // disk number of a "hard" form
  bool orv = false;       // on an optical drive
  int32_t orv_drive = 0;  // the engine's drive number
  int32_t tag = -1;       // tag of the partition that holds it; -1 for a host path
  std::string name;
};
constexpr size_t kLocationNameMax = 512;
// One '/' for every run of '/' and '\\' (a network name keeps its two leading ones), no line ends; the
// new length.
size_t normalizeSlashes(std::string& path);

EngineEntries quorlEntries();

struct SnapPartition {
  std::array<uint8_t, quorl::kPartitionRecordSize> rec{};
  uint32_t id() const;
  uint8_t state() const { return quorl::get(rec, quorl::part::state); }
  uint8_t kind() const { return quorl::get(rec, quorl::part::kind); }
  uint32_t start() const;
  uint32_t size() const;
  uint32_t used() const;
  // What the file system leaves free of the partition; none when it claims more than the partition.
  uint32_t unused() const;
  uint8_t fsCode() const { return quorl::get(rec, quorl::part::fs_code); }
  uint8_t bios() const { return quorl::get(rec, quorl::part::bios_number); }
  uint16_t driveLetter() const;
  bool isFree() const { return kind() & quorl::part::kKindFree; }
  bool isExtended() const { return kind() & quorl::part::kKindExtended; }
  bool isFormatted() const { return kind() & quorl::part::kKindFormatted; }
  bool isPrimary() const { return state() & quorl::part::kStatePrimary; }
  uint32_t tag = 0;
};

struct SnapDisk {
  std::array<uint8_t, quorl::kDiskRecordSize> rec{};
  uint32_t id() const;
  uint32_t sizeSectors() const;
  uint32_t tag = 0;
  std::vector<SnapPartition> parts;
};

// What the statements select (engine ids, 0 = none).
struct Selection {
  uint32_t current_disk = 0, current_partition = 0, current_free_space = 0;
  uint32_t target_disk = 0, target_partition = 0, target_free_space = 0;
  int32_t selection_kind = 0, target_selection_kind = 0;
  uint32_t ref_disk = 0, ref_partition = 0;
  std::vector<uint32_t> selected_partitions;  // tags, oldest first
};

struct BatchNode {
  uint32_t handle = 0;
  bool applied = false;
  int32_t line = 0;  // of the statement that opened it; 0 when no run drives the layer
};

// The progress library's entry points, all required.
struct ProgressEntries {
  uint32_t (*init)(int argc, char** argv, const char* language, uint32_t flag) = nullptr;
  uint32_t (*getCallbacks)(uint32_t* table) = nullptr;
  void (*setUiFileName)(const char16_t* name, uint32_t* result) = nullptr;
  void* setClientInfo = nullptr;
  void* storeClientInfo = nullptr;
  void* restoreClientInfo = nullptr;
  uint32_t (*criticalEvent)(uint32_t type, void* parameter, uint32_t, uint32_t, uint32_t) = nullptr;
  void (*done)(uint32_t flag) = nullptr;
  uint32_t (*emailNotification)(uint32_t status) = nullptr;
};

// One export to look up: where its address goes and its name.
struct ProcBinding {
  void** destination;
  const char* name;
};
// 1 when every name resolved (addresses stored in order), 0 at the first that did not or for no library.
int bindProcAddresses(void* library, const ProcBinding* table, size_t count);
// Where a library of the given Windows name lives here: "<program folder>/lib<base>.so"; empty when
// the name reduces to nothing usable.
std::string runtimeLibraryPath(const std::string& name);

class DiskLayer : public EngineLayer {
 public:
  explicit DiskLayer(EngineEntries entries);
  ~DiskLayer() override;
  void attach(LayerContext& run) { ctx = &run; }

  // --- EngineLayer
  uint32_t engineStart(uint32_t flags) override;
  uint32_t engineEnd() override;
  std::string formatEngineVersion() override;
  void printPartitionList(int disk, int partition, int mark, int short_form) override;
  bool partitionIndexInDisk(int& disk, bool& primary, int& index) override;
  bool dailyCheckLastRun(const std::string& script, int days) override;
  std::string takeEngineReason() override;
  // The status of the last engine call that failed with the engine's reason for it; taking it clears it.
  struct EngineFailure {
    uint32_t status = 0;
    std::string reason;
  };
  EngineFailure takeEngineFailure();
  // A reason the engine gives (its log lines of type kLogReason).
  void noteEngineReason(const std::string& text) { pending_reason_ = text; }

  // --- engine and snapshot
  uint32_t act(uint32_t command, void* record, uint32_t size);  // with the newest handle
  uint32_t actWith(uint32_t handle, uint32_t command, void* record, uint32_t size);
  uint32_t newestHandle() const { return batches.empty() ? 0 : batches.back().handle; }
  uint32_t buildDiskSnapshot();
  void freeDiskSnapshot();
  uint32_t assignObjectTags();
  const SnapDisk* findDiskById(uint32_t id) const;
  const SnapPartition* findPartitionById(uint32_t id) const;
  uint32_t getObjectTag(uint32_t id);
  uint32_t findByTag(uint32_t tag) const;  // from the tags read at the last build
  uint32_t cachedTag(uint32_t id) const;
  bool readDetails(uint32_t id, std::array<uint8_t, quorl::kPartitionDetailsSize>& out);

  // --- batches and protection
  // Stores queued before the start joined batches that are gone: the next store opens its own.
  void batchListReset() {
    batches.clear();
    archive_store_count = 0;
  }
  void freeBatchList() { batches.clear(); }
  uint32_t batchBegin();
  // A batch that fails to apply takes every newer batch with it: they were planned on what it did
  // not do. Their statements' lines are kept for takeDroppedLines.
  uint32_t batchApply();
  std::vector<int32_t> takeDroppedLines() { return std::exchange(dropped_lines_, {}); }
  uint32_t restartForBatch(uint32_t status);
  uint32_t batchUndo();
  uint32_t batchCount() const;
  uint32_t checkProtected(uint32_t disk, uint32_t partition);
  uint32_t rebuildKeepingSelections();
  // The end of an operation: a new snapshot after success. A failure after the operation queued part
  // of its work in the batch it opened (a create whose format is refused, a restore whose next
  // target is missing) empties that batch again: a refused statement queues nothing.
  uint32_t refreshSnapshot(uint32_t status);
  std::vector<uint32_t> protected_disks, protected_partitions;  // tags
  uint32_t archive_store_count = 0;

  // --- queries of the snapshot
  const SnapDisk* diskOfPartition(uint32_t id, size_t* position = nullptr) const;
  uint32_t forLoopStartDisks(uint32_t& frame_disk_tag, uint32_t object);
  uint32_t forLoopStartPartitions(uint32_t& frame_part_tag, uint32_t disk, uint32_t object);
  uint32_t forLoopNextDisk(uint32_t disk);        // 1 at the end
  uint32_t forLoopNextPartition(uint32_t partition);
  bool partitionBit(uint32_t id, int which) const;  // the tests of one entry
  uint32_t getDiskSizeKb(uint32_t disk) const;
  uint32_t getPartitionSizeKb(uint32_t id) const;
  uint32_t getPartitionUsedKb(uint32_t id) const;
  uint32_t getPartitionFreeKb(uint32_t id) const;
  int32_t getPartitionFsCode(uint32_t id) const;
  std::string getPartitionLabel(uint32_t id) const;
  uint32_t detailsValue(uint32_t id, int which);  // the details functions, by field
  int32_t compareMountPoint(uint32_t id, bool equal, const std::string& letter);
  int partitionIndexOf(uint32_t id, uint32_t& number, bool& primary, uint32_t& disk_position) const;
  uint32_t findDiskByNumber(int32_t number);
  static bool makeLinuxDiskName(int32_t n, std::string& out);
  uint32_t findPartitionByNumber(uint32_t disk, int32_t n) const;
  uint32_t findPartitionFrom(uint32_t id, int32_t n) const;
  uint32_t findPartitionBefore(uint32_t disk, uint32_t id, int32_t n) const;
  uint32_t findPartitionByLabel(uint32_t disk, const std::string& label) const;
  uint32_t findPartitionByDriveLetter(const std::string& letter) const;
  uint32_t findPartitionByLinuxName(const std::string& name);
  // first/last/extended/largest/smallest (which 0..4) among all entries, or among free spaces.
  uint32_t findPartitionBy(uint32_t disk, int which) const;
  uint32_t selectFreeSpaceBy(uint32_t disk, int which) const;
  uint32_t selectPartitionByStart(uint32_t disk, uint32_t sector) const;
  uint32_t selectPartitionByMiddle(uint32_t disk, uint32_t sector, bool whole) const;
  uint32_t selectPrimaryByNumber(uint32_t disk, int32_t n, bool primary) const;
  uint32_t selectFreeSpaceByNumber(uint32_t disk, int32_t n, int primary) const;  // -1 any, 1, 0
  uint32_t selectFreeSpaceByStart(uint32_t disk, uint32_t kb) const;
  uint32_t selectFreeSpaceByMiddle(uint32_t disk, uint32_t kb) const;
  int32_t last_found_disk_position = -1;

  // --- partition operations (layer_partitions.cpp, layer_resize.cpp, layer_disk_ops.cpp)
  struct CreateArgs {
    int32_t selection_kind = 0, code = 0, size = 0;
    std::string label;
    int32_t position = -1, type_byte = -1, kind = 0;
    bool as_is = false, resize_extended = false;
    int32_t boot = -1;
    const uint8_t* boot_manager = nullptr;  // BootManagerRecord: flag at 272, 85 bytes at 276
  };
  uint32_t opCreatePartitionOnFree(const CreateArgs& a);
  uint32_t opCreatePartition(int32_t size, int32_t position, int32_t type_byte, int32_t boot,
                             const uint8_t* boot_manager);
  uint32_t opDeletePartition(const std::string& expected_label);
  uint32_t opDeleteAllPartitions();
  uint32_t opSetPartitionFlags(int32_t active, int32_t hidden);
  uint32_t opFormatPartition(int32_t code, const std::string& old_label, const std::string& label, int32_t cluster,
                             int32_t root, int32_t boot, bool nt_format);
  uint32_t opConvertFs(int32_t code);
  uint32_t opConvertToPrimary();
  uint32_t opConvertToLogical();
  uint32_t opChangeFsSize(int32_t kind, int32_t value);
  uint32_t opSetLabel(const std::string& label);
  uint32_t opSetSerial(uint32_t serial);
  uint32_t opSetPartitionId(int32_t type_byte);
  uint32_t opPrintLabel();
  uint32_t opPrintSerial();
  uint32_t opPrintPartitionId();
  uint32_t opCheckFilesystem(int32_t kind);
  uint32_t opCheckFs(bool fix_errors, bool check_bads);
  uint32_t opCompactMft(bool truncate, bool move_records);
  uint32_t opDefragment(bool mft, bool skip_swap, int32_t time_order, int32_t directories, int32_t large,
                        int32_t map_size);
  uint32_t opWipePartition(int32_t kind, int32_t mask, int32_t passes, int32_t percents);
  uint32_t opWipeDisk(int32_t mask, int32_t passes, int32_t percents);
  uint32_t opWipeByMethod(int32_t kind, int32_t method, int32_t accuracy, bool whole_disk);
  // The engine's wipe methods (asked once, kept for the run).
  struct WipeMethodInfo {
    std::string name;
    uint32_t erase_stages = 0, verify_stages = 0;
  };
  uint32_t opWipeMethod(int32_t code, WipeMethodInfo* found);
  uint32_t opChangePartitionSid(const std::string* text);
  uint32_t opChangeDiskSid(const std::string* text);
  uint32_t opMountPartition(const std::string& letter);
  uint32_t opUnmountPartition();
  uint32_t opMergeToDirectory(const std::string& directory);
  uint32_t opResizePartition(int32_t size, int32_t cluster);
  uint32_t opResizeLarger(int32_t amount, int32_t cluster);
  uint32_t opResizeSmaller(int32_t amount, int32_t cluster);
  uint32_t opResizeSpaceAfter(int32_t space, int32_t cluster);
  uint32_t opResizeSpaceBefore(int32_t space);
  uint32_t opMovePartitionLeft(int32_t amount);
  uint32_t opMovePartitionRight(int32_t amount);
  uint32_t opMoveExtendedLeft(int32_t position);
  uint32_t opExtendedLeftLarger(int32_t amount);
  uint32_t opExtendedLeftSmaller(int32_t amount);
  uint32_t opMovePartition(int32_t size, int32_t start, bool left, bool right, bool resize, bool resize_extended,
                           bool start_max, bool start_min, bool end_max, bool end_min);
  uint32_t opCopyPartition(bool auto_resize, int32_t size, int32_t position, uint32_t target, bool move);
  uint32_t opCopyDisk(bool no_free_spaces, int32_t proportional);
  uint32_t opUpdateMbr();
  uint32_t opDynamicToBasic(int32_t primaries);
  uint32_t opSetPrimarySlots(int32_t s0, int32_t s1, int32_t s2, int32_t s3);
  uint32_t opDiskSignature(uint32_t disk, uint32_t* value, bool set);
  uint32_t opFixBootIni();
  uint32_t opFixBcd();
  uint32_t opFixUniversalRestore();
  // The recovery-environment steps and the boot manager take the statements' records (null: none).
  uint32_t opInstallRecoveryPart1(const std::vector<uint8_t>* record);
  uint32_t opInstallRecoveryPart2(const std::vector<uint8_t>* record);
  uint32_t opUninstallRecovery(const std::vector<uint8_t>* record);
  uint32_t opInstallBootManager(const std::vector<uint8_t>* restart, const std::vector<uint8_t>* manager,
                                int32_t disk_number);
  uint32_t opUninstallBootManager();
  uint32_t opAddFileToIso(const std::string* a, const std::string* b, const std::string* c);
  uint8_t settingByte(size_t n) const { return n < settings.size() ? settings[n] : 0; }
  // The archive the DELETE ALL guard keeps from being emptied (set by the archive statements).
  std::string archive_path;

  // --- locations
  uint32_t parseLocation(const std::string& text, std::unique_ptr<Location>& loc);
  uint32_t parseSimpleLocation(const std::string& text, Location& loc);
  uint32_t locationToFileName(const Location& loc, std::string& out);
  // Both steps: the record and the final name.
  uint32_t resolveLocation(const std::string& text, std::unique_ptr<Location>& loc, std::string& name);
  // The engine id of the partition that holds the location, 0 for none.
  uint32_t volumeOf(const Location& loc) const;

  // --- files and directories, on host paths and engine volumes; the value functions answer 0 when
  // they fail, the statements their status and the reason the run reports
  struct FileOutcome {
    uint32_t status = 0;
    std::string reason;
  };
  uint32_t fileGetSize(const std::string& location);
  uint32_t fileGetTimes(const std::string& location, int which);
  uint32_t fileExists(const std::string& location);
  uint32_t fileIsDirectory(const std::string& location);
  FileOutcome fileDelete(const std::string& location);
  FileOutcome dirCreate(const std::string& location);
  FileOutcome dirDelete(const std::string& location);
  FileOutcome fileRename(const std::string& from, const std::string& to);
  FileOutcome fileCopy(const std::string& source, const std::string& destination);
  FileOutcome fileMerge(const std::string& destination, const std::string& source);
  std::string dirGetElement(const std::string& location, int32_t position, uint32_t& count);
  std::vector<XfindEntry> xfindScanDirectory(const std::string* sub_path, const XfindOptions& options, int32_t depth);
  static int matchFileMask(const std::string& mask, const std::string& name);

  // --- listings
  uint32_t printList(int disk, int entry, int mark, int short_form);
  uint32_t printMountList(int disk, int entry);
  static void placeText(std::string& line, const std::string& text, size_t column);
  static std::string formatSectors(uint32_t sectors);

  // --- callbacks and run-time libraries
  uint32_t registerProgressCallbacks();
  // The console progress line's current (which 1) or overall (which 0) percentage.
  void showPercent(uint32_t which, uint32_t value);
  uint32_t loadResourceLibrary();
  void unloadResourceLibrary();
  uint32_t loadProgressLibrary();
  void unloadProgressLibrary();
  void unregisterProgress() { unloadProgressLibrary(); }
  bool progressLibraryLoaded() const { return progress_lib_ != nullptr; }
  // After a batch was applied (or failed to apply): the progress library's e-mail notification.
  void notifyApplied(uint32_t status);
  void setProgramArguments(int argc, char** argv) { argc_ = argc; argv_ = argv; }
  std::string language = "en";
  std::string progress_library_name = "strobek100.dll";
  std::string progress_line = " 00%  00:00:00(elapsed) 00:00:00(to finish) Overall(00% 00:00:00(elapsed))\r";
  uint32_t progress_started_at = 0;

  Selection sel;
  std::vector<uint8_t> settings;  // EngineSettings
  std::vector<SnapDisk> disks;  // the snapshot, in the engine's disk order
  std::vector<BatchNode> batches;  // oldest first
  LayerContext* ctx = nullptr;  // null: no run drives the layer

 private:
  EngineEntries e_;
  std::string pending_reason_;   // given during the call under way
  EngineFailure last_failure_;
  std::vector<int32_t> dropped_lines_;
  // The batch the running operation opened, and whether the operation queued work in it: a refused
  // operation leaves it empty.
  uint32_t own_batch_ = 0;
  bool own_batch_queued_ = false;  // a command that changes the batch went into it
  void emptyOwnBatch();
  bool start_note_shown_ = false;
  // Every engine call passes here: a failure keeps the engine's reason.
  uint32_t noteFailure(uint32_t status);
  char* tag_buffer_ = nullptr;
  uint32_t tag_token_ = 0;
  uint32_t next_tag_ = 1;
  std::vector<uint32_t> saved_selection_tags_;
  bool selections_saved_ = false;
  std::vector<quorl::ProgressSlot> slots_;
  std::vector<uint32_t> slot_tokens_;
  void* resource_lib_ = nullptr;
  const uint8_t* wipe_methods_ = nullptr;  // the engine's kept list
  uint32_t wipe_method_count_ = 0;
  void* progress_lib_ = nullptr;
  ProgressEntries progress_;
  int argc_ = 0;
  char** argv_ = nullptr;
  void forgetRequests();  // the engine's requests no longer reach this layer
  void saveSelections();
  void dropPlannedBatches();
  void restoreSelections();
  uint32_t parseOpticalLocation(const std::string& rest, Location& loc);
  std::string driveFolder(char letter) const;
  // The entries of a directory (not "." and ".."), names in UTF-8; false when it cannot be read.
  struct DirEntry {
    std::string name;
    bool directory;
  };
  bool listDirectory(const Location& loc, const std::string& name, std::vector<DirEntry>& out);
  FileOutcome copyOrMerge(const std::string& source, const std::string& destination, bool merge);
};

}  // namespace scripts
