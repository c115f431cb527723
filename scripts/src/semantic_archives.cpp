// Statement actions of the archive statements: the option variables, image selection, and the
// final keywords that call the layer's archive operations.
#include "semantic_archives.h"

#include "interp.h"
#include "layer.h"
#include "layer_archives.h"
#include "base/ByteOrder.h"

namespace scripts {

namespace {

// Stands in for a non-empty password in the traces. Its fixed length hides how long the real one
// is, while an unset password still prints as empty quotes.
constexpr const char* kMasked = "********";

// Gathers the current store options for one layer call. The estimate pointer is handed over as it
// is, so the caller's variable must stay alive until that call returns; sem_rearrange_archive
// passes null because it does not use an estimate.
StoreArguments storeArguments(Interp& I, uint32_t* estimate) {
  const ArchiveState& s = I.archive;
  StoreArguments a;
  a.increment = s.store.increment;
  a.base_location = s.base_archive_path;
  a.base_password = s.store.base_password;
  a.estimate_kind = s.store.estimation;
  a.estimate_kb = estimate;
  a.hot_backup = s.store.hot_backup;
  a.temp_drive = s.store.temp_drive;
  a.use_vss = s.store.use_vss;
  return a;
}

// Each text carries its own trailing comma because storeTrace prints it last on its line without
// adding one.
const char* hotName(int32_t mode) {
  switch (mode) {
    case 0: return "HBOPT_NEVER,";
    case 4: return "HBOPT_OPTIONALY,";
    case 5: return "HBOPT_LOCKIMPOSSIBLE,";
    case 6: return "HBOPT_ALWAYS,";
    case -1: return "HotBackup options are not applied,";
  }
  return "Unknown value,";
}

// Prints the pending store options, so it has to run before resetStore wipes them. disk_store adds
// the raw-processing line, and rearrange only changes the label of the increment value to "base
// image".
void storeTrace(Interp& I, const char* head, bool disk_store, bool rearrange) {
  if (!I.ctx.verbose) return;
  const BackupOptions& o = I.archive.store;
  // Shows each value in decimal and hexadecimal: 10 becomes 10(0xa), and -1 becomes
  // -1(0xffffffff).
  auto num = [&](const char* name, int32_t v) { I.trace("\n\t* %s - %d(0x%x),", name, v, unsigned(v)); };
  I.trace("%s", head);
  num("cbs", o.cbs);
  num("cec", o.cec);
  num("rav", o.rav);
  num("sso", o.sso);
  num("cmp", o.cmp);
  num("mfs", o.mfs);
  num("cas", o.cas);
  if (disk_store) num("hddrawprocess", o.hdd_raw_process);
  num("notempfiles", o.no_temp_files);
  num("usevss", o.use_vss);
  num("nosignature", o.no_signature);
  num("autonames", o.auto_names);
  I.trace("\n\t* pwd - \"%s\",", I.archive.archive_password.empty() ? "" : kMasked);
  num(rearrange ? "base image" : "increment", o.increment);
  I.trace("\n\t* base archive password - \"%s\",", o.base_password.empty() ? "" : kMasked);
  num("estimation", o.estimation);
  I.trace("\n\t* estimation value - \"%s\",", o.estimation_variable.c_str());
  I.trace("\n\t* hotbackup - %d(0x%x) - %s", o.hot_backup, unsigned(o.hot_backup), hotName(o.hot_backup));
  // An unset drive is a zero character, which would put a NUL into the trace, so a space is
  // printed instead.
  I.trace("\n\t* tempdrive - %c,", o.temp_drive ? o.temp_drive : ' ');
  I.trace("\n\t* label - \"%s\".\n", o.label.c_str());
}

// Prints the pending restore options and must run before resetRestore. A null head leaves the
// heading out, as sem_restore_as_is does, and partition adds the adaptive restore line.
void restoreTrace(Interp& I, const char* head, bool partition) {
  if (!I.ctx.verbose) return;
  const RestoreOptions& o = I.archive.restore;
  auto num = [&](const char* name, int32_t v) { I.trace("\n\t* %s - %d(0x%x),", name, v, unsigned(v)); };
  if (head) I.trace("%s", head);
  num("cbs", o.cbs);
  num("autoresize", o.autoresize);
  num("autoeject", o.autoeject);
  if (partition) num("adaptive restore", o.adaptive);
  num("rav", o.rav);
  // The unset start of -1 prints as 4294967295(0xffffffff). Casting through uint32_t first keeps
  // the sign from spreading into the upper half where long has 64 bits.
  I.trace("\n\t* start - %lu(0x%lx),", (unsigned long)uint32_t(o.start), (unsigned long)uint32_t(o.start));
  I.trace("\n\t* pwd - \"%s\".\n", I.archive.archive_password.empty() ? "" : kMasked);
}

// Puts the store options back to their defaults so that one statement's settings do not reach the
// next. Values to keep are copied into the fresh object first, because the final assignment
// replaces the whole structure, including the base password, label and increment flag. Hot backup
// and compression come from the defaults held in the archive state, not from BackupOptions itself.
void resetStore(Interp& I, bool keep_raw, bool keep_estimation) {
  BackupOptions& o = I.archive.store;
  BackupOptions fresh;
  if (keep_raw) fresh.hdd_raw_process = o.hdd_raw_process;
  if (keep_estimation) {
    fresh.estimation = o.estimation;
    fresh.estimation_variable = o.estimation_variable;
  }
  fresh.hot_backup = I.archive.default_hot_backup;
  fresh.cmp = I.archive.default_compression;
  o = fresh;
  I.archive.archive_password.clear();
}

// Resets field by field, so what is not named here survives: adaptive when partition is false, and
// start_found, which sem_restore_as_is clears itself.
void resetRestore(Interp& I, bool partition) {
  RestoreOptions& o = I.archive.restore;
  o.start = -1;
  o.cbs = o.autoresize = o.autoeject = false;
  o.rav = 0;
  if (partition) o.adaptive = false;
  I.archive.archive_password.clear();
}

// Writes the estimate to the script variable named by sem_set_estimation. It reads that name from
// the store options, so callers must run it before resetStore. Without an estimation request or a
// variable name it does nothing.
void setEstimate(Interp& I, uint32_t estimate) {
  if (I.archive.store.estimation != 0 && !I.archive.store.estimation_variable.empty())
    I.setNumberVariable(I.archive.store.estimation_variable, int32_t(estimate));
}

// Returns true when the text was refused and the caller has to stop without storing it.
bool refuseEmpty(Interp& I, const std::string& text, const char* what) {
  if (!text.empty()) return false;
  // An empty text would end the zero-separated list early and hide every name after it.
  I.logPrintf(kStderr, "An empty %s is refused.\n", what);
  return true;
}

}  // namespace

// Every name joins archive_names, which sem_merge_archives uses, while archive_path holds just the
// latest one, cut to 259 characters, for the operations that take a single archive. Adding A and
// then B leaves both in the list and B as the path.
void sem_add_archive_name(Interp& I, const std::string& location) {
  if (!I.disks) return I.notImplemented("IMG");
  if (I.skipState() != 0) return;
  // Partitions listed for an earlier archive must not carry over into this one. sem_store falls
  // back to the current partition when the list is empty.
  if (I.disks) I.disks->sel.selected_partitions.clear();
  if (refuseEmpty(I, location, "archive name")) return;
  I.archive.archive_path = location.substr(0, 259);
  I.archive.archive_names.push_back(location);
}

// Naming a base also switches the next store to incremental. resetStore drops that flag again but
// leaves the base path alone, and sem_update_archive_in_database reads the same path as the old
// location.
void sem_set_base_archive(Interp& I, const std::string& location) {
  if (!I.disks) return I.notImplemented("BASE");
  if (I.skipState() != 0) return;
  if (I.disks) I.disks->sel.selected_partitions.clear();
  I.archive.base_archive_path = location.substr(0, 259);
  I.archive.store.increment = true;
}

// Masks are collected even while statements are being skipped, which is why the store keywords
// clear the list outside their skip test.
void sem_add_exclude_mask(Interp& I, const std::string& mask) {
  if (refuseEmpty(I, mask, "exclusion mask")) return;
  I.archive.exclude_masks.push_back(mask);
}

void sem_set_password(Interp& I, const std::string& password) { I.archive.archive_password = password.substr(0, 255); }

// Maintains image_selection_count, from which sem_restore picks the kind of restore. Each -1 adds
// one, while a concrete number sets the count to -1, where it stays until a restore keyword sets
// it back to 0. So -1, -1 gives 2, but -1, 3, -1 ends at -1. The count also moves while skipping;
// the image list does not.
void sem_select_image_file(Interp& I, int32_t number) {
  ArchiveState& s = I.archive;
  if (I.skipState() == 0) {
    s.image_list.push_back({number, 0, 0});
    I.trace("* Selecting image file by number, number is %d(0x%x).\n", number, unsigned(number));
  }
  if (number == -1) {
    if (s.image_selection_count >= 0) ++s.image_selection_count;
  } else {
    s.image_selection_count = -1;
  }
}

// Applies to the image selected last, so it has to follow its sem_select_image_file call; with no
// image selected it is ignored.
void sem_set_image_resize(Interp& I, int32_t mode, int32_t size) {
  if (I.skipState() != 0 || I.archive.image_list.empty()) return;
  I.archive.image_list.back().resize_mode = mode;
  I.archive.image_list.back().size = size;
}

// Forces the kind into 1 to 4: 0 becomes 1 and 9 becomes 4. A negative number turns into a huge
// unsigned value and also ends as 4. The result is never 0, which setEstimate takes to mean that
// no estimation was requested.
void sem_set_estimation(Interp& I, int32_t number, const std::string& variable) {
  uint32_t n = uint32_t(number);
  I.archive.store.estimation = n == 0 ? 1 : n > 4 ? 4 : int32_t(n);
  I.archive.store.estimation_variable = variable.substr(0, 255);
}

// Stores the current partition if there is one, otherwise the current disk. The clean-up at the
// end runs even for a skipped statement, so options collected for it do not leak into the next
// store.
void sem_store(Interp& I) {
  if (!I.disks) return I.notImplemented("STORE");
  ArchiveState& s = I.archive;
  bool partition = I.disks->sel.current_partition != 0;
  if (I.skipState() == 0 && (partition || I.disks->sel.current_disk != 0)) {
    storeTrace(I, partition ? "* Storing partition:" : "* Storing hard disk:", !partition, false);
    uint32_t estimate = 0;
    uint32_t st;
    if (partition) {
      // The layer stores what SELECT PARTITION chose when no list was made.
      if (I.disks->sel.selected_partitions.empty())
        I.disks->sel.selected_partitions.push_back(I.disks->getObjectTag(I.disks->sel.current_partition));
      st = opStorePartition(*I.disks, s.archive_path, storeArguments(I, &estimate));
    } else if (I.disks->sel.selection_kind != 0) {
      // Something other than a whole disk is selected but there is no current partition, so a
      // non-zero status is recorded without calling the layer.
      st = 0x10005;
    } else {
      st = opStoreDisk(*I.disks, s.archive_path, storeArguments(I, &estimate));
    }
    I.recordResult(st);
    // Runs whatever the status was; the variable receives 0 if the layer did not fill in an
    // estimate.
    setEstimate(I, estimate);
  }
  // Raw disk processing matters to disk stores, so a partition store keeps the setting for a later
  // one and a disk store uses it up.
  resetStore(I, partition, false);
  s.archive_names.clear();
  s.exclude_masks.clear();
}

// Merges the collected archives in the order they were named, and does nothing when there are
// none.
void sem_merge_archives(Interp& I) {
  if (!I.disks) return I.notImplemented("STORE COMPLEX");
  ArchiveState& s = I.archive;
  if (I.skipState() == 0 && !s.archive_names.empty()) {
    if (I.ctx.verbose) I.trace("* Merge archives:\n");
    I.recordResult(opMergeArchives(*I.disks, s.archive_names));
  }
  // Clears just the password and label instead of calling resetStore, so the other store options
  // remain set for a following store.
  s.archive_password.clear();
  s.store.label.clear();
  s.archive_names.clear();
  s.exclude_masks.clear();
}

// Direction 0 stores files and any other value restores them. Each direction then clears its own
// leftovers: storing drops the autoincrement flag and the masks, restoring resets the image
// selection count.
void sem_store_or_restore_files(Interp& I, int direction) {
  if (!I.disks) return I.notImplemented(direction == 0 ? "STORE FILES" : "RESTORE FILES");
  ArchiveState& s = I.archive;
  if (I.skipState() == 0) {
    if (direction == 0)
      I.trace("* Storing files:\n\t* autoincrement - %d(0x%x).\n", s.store.files_autoincrement,
              unsigned(s.store.files_autoincrement));
    else
      I.trace("* Restoring files:");
    uint32_t st = opStoreFiles(*I.disks, s.archive_path, direction);
    I.recordResult(st);
    s.image_list.clear();
    I.recordResult(st, false);  // recorded twice, reported once
  }
  if (direction == 0) {
    s.store.files_autoincrement = false;
    s.archive_names.clear();
    s.exclude_masks.clear();
  } else {
    s.archive_names.clear();
    s.image_selection_count = 0;
  }
}

void sem_rearrange_archive(Interp& I) {
  if (!I.disks) return I.notImplemented("REARRANGE");
  ArchiveState& s = I.archive;
  // The operation runs in pass 3 alone, while the resets below happen in every pass, so each pass
  // starts the next statement from the same state.
  if (I.skipState() == 0 && I.ctx.pass_number == 3) {
    storeTrace(I, "* Rearrange archive:", false, true);
    I.recordResult(opRearrangeArchive(*I.disks, s.archive_path, storeArguments(I, nullptr)));
  }
  // Rearranging uses neither raw disk processing nor the estimation request, so both are kept for
  // the next store.
  resetStore(I, true, true);
  s.archive_names.clear();
  s.exclude_masks.clear();
}

// Chooses the operation in a fixed order. More than one unnumbered image selection means a whole
// disk, whatever is selected on the target side. Otherwise selection kind 0 means a complex
// archive, and other kinds restore the chosen images into one partition or free space.
void sem_restore(Interp& I) {
  if (!I.disks) return I.notImplemented("RESTORE");
  ArchiveState& s = I.archive;
  bool partition = false;
  if (I.skipState() == 0) {
    uint32_t st;
    const Selection& sel = I.disks->sel;
    if (s.image_selection_count > 1) {
      restoreTrace(I, "* Restoring hard disk:", false);
      st = opRestoreDisk(*I.disks, s.archive_path);
    } else if (sel.selection_kind == 0) {
      restoreTrace(I, "* Restoring complex archive.\n", false);
      st = opRestoreComplex(*I.disks, s.archive_path);
    } else {
      partition = true;
      restoreTrace(I, "* Restoring partition:", true);
      // Kind 1 stands for free space, so the target comes from current_free_space; otherwise an
      // existing partition is overwritten.
      uint32_t target = sel.selection_kind == 1 ? sel.current_free_space : sel.current_partition;
      st = opRestorePartition(*I.disks, s.image_list, s.archive_path, target);
    }
    I.recordResult(st);
  }
  s.image_list.clear();
  resetRestore(I, partition);
  s.archive_names.clear();
  s.image_selection_count = 0;
}

// Restores an archive to where it came from. The layer first describes the source; a source that
// is not a single partition is restored as a disk. For a partition, an explicitly selected target
// wins, and otherwise the target is found from the recorded position on the current disk.
void sem_restore_as_is(Interp& I) {
  if (!I.disks) return I.notImplemented("RESTORE ASIS");
  ArchiveState& s = I.archive;
  if (I.skipState() == 0) {
    restoreTrace(I, nullptr, true);
    ArchiveSource src{};
    DiskLayer& L = *I.disks;
    uint32_t st = opRestorePartitionSimple(L, s.archive_path, &src);
    if (st == 0) {
      uint32_t kind = quorl::get(src, quorl::arcsource::kind);
      if (kind != 1 && kind != 2) {
        st = opRestoreDisk(L, s.archive_path);
      } else {
        // Kinds 1 and 2 keep their start and size in separate fields, so both values must be read
        // from the set that matches the kind.
        uint32_t start = kind == 1 ? quorl::get(src, quorl::arcsource::start1) : quorl::get(src, quorl::arcsource::start2);
        uint32_t size = kind == 1 ? quorl::get(src, quorl::arcsource::sectors1) : quorl::get(src, quorl::arcsource::sectors2);
        // The partition restore works from an image list, so an entry with number -1, the same as
        // an unnumbered selection, is supplied when the script chose none.
        if (s.image_list.empty()) s.image_list.push_back({-1, 0, 0});
        Selection& sel = L.sel;
        if (sel.selection_kind == 1 && (sel.current_free_space || sel.current_partition)) {
          st = opRestorePartition(L, s.image_list, s.archive_path,
                                  sel.current_free_space ? sel.current_free_space : sel.current_partition);
        } else {
          // Searches by the middle sector instead of the start, so the edges need not match
          // exactly. A source starting at 63 with 1000 sectors is looked up at 63 + 500 = 563.
          uint32_t found = L.selectPartitionByMiddle(sel.current_disk, start + size / 2, true);
          if (found == 0) {
            st = 0x10005;
          } else {
            // The found object may be a partition or free space, so both fields point to it. These
            // and the start position are set before the restore call.
            sel.current_partition = sel.current_free_space = found;
            s.restore.start_found = true;
            s.restore.start = int32_t(start);
            st = opRestorePartition(L, s.image_list, s.archive_path, found);
          }
        }
      }
    }
    I.recordResult(st);
  }
  s.image_list.clear();
  resetRestore(I, true);
  // resetRestore puts start back to -1 but does not touch this flag, so it is cleared here to keep
  // the found position from affecting a later restore.
  s.restore.start_found = false;
  s.archive_names.clear();
  s.image_selection_count = 0;
}

// Kind 1 handles the MBR and other kinds the first track. Whether it saves or restores is decided
// by mbr_direction, which must be set beforehand and goes back to -1 afterwards, so each statement
// needs its own direction.
void sem_store_restore_mbr_track(Interp& I, int kind) {
  if (!I.disks) return I.notImplemented(kind == 1 ? "SELECT MBR" : "SELECT FIRST TRACK");
  ArchiveState& s = I.archive;
  if (I.skipState() == 0) {
    storeTrace(I, kind == 1 ? "* Operation with MBR:" : "* Operation with first track:", false, false);
    uint32_t estimate = 0;
    I.recordResult(opStoreRestoreMbr(*I.disks, kind, s.mbr_direction, s.archive_path, storeArguments(I, &estimate)));
    s.image_list.clear();
    // Has to come before resetStore below, which discards the variable name.
    setEstimate(I, estimate);
  }
  resetStore(I, true, false);
  s.exclude_masks.clear();
  s.mbr_direction = -1;
}

// Passes the base path as the old location and the archive path as the new one, so both must be
// set first. Neither path is cleared afterwards.
void sem_update_archive_in_database(Interp& I) {
  if (!I.disks) return I.notImplemented("BASE UPDATE");
  ArchiveState& s = I.archive;
  if (I.skipState() == 0) {
    I.trace("* Update arhive in database:");
    I.trace("\n\t* Old path - \"%s\",", s.base_archive_path.c_str());
    I.trace("\n\t* New path - \"%s\".\n", s.archive_path.c_str());
    I.recordResult(opUpdateArchiveDb(*I.disks, s.base_archive_path, s.archive_path));
  }
  s.archive_names.clear();
}

void sem_check_archive_integrity(Interp& I) {
  if (!I.disks) return I.notImplemented("INTEGRITY");
  ArchiveState& s = I.archive;
  if (I.skipState() == 0) {
    I.trace("* Checking archive integrity, archive file: \"%s\":", s.archive_path.c_str());
    I.trace("\n\t* pwd - \"%s\".\n", s.archive_password.empty() ? "" : kMasked);
    // The trace above appears in each pass that is not skipped, but the check itself waits for
    // pass 3, so a result is recorded once.
    if (I.ctx.pass_number == 3) I.recordResult(opCheckArchive(*I.disks, s.archive_path));
  }
  s.archive_password.clear();
}

// Answers one question about an archive as a number; part matters for queries 2 to 5. A skipped
// statement yields 0 without opening the archive. The value of which must lie between 0 and 5,
// because it also indexes the names table below.
int32_t sem_archive_query(Interp& I, int which, const std::string& location, const std::string& password,
                          int32_t part) {
  if (!I.disks) return I.layerValue("SOURCESIZE");
  if (I.skipState() != 0) return 0;
  DiskLayer& L = *I.disks;
  uint32_t v = 0;
  switch (which) {
    case 0: v = archiveGetChildCount(L, location, password); break;
    case 1: v = archiveGetSourceSize(L, location, password); break;
    case 2: v = archivePartSourceSize(L, location, password, part); break;
    case 3: v = archivePartDiskNumber(L, location, password, part); break;
    case 4: v = archivePartStart(L, location, password, part); break;
    case 5: v = archivePartIsKind2(L, location, password, part); break;
  }
  static const char* const names[] = {"number of archive parts", "archive source size", "archive part size",
                                      "archive part disk", "archive part start", "archive part extended"};
  I.trace("* Getting %s. Result is: %lu(0x%lx).\n", names[which], (unsigned long)v, (unsigned long)v);
  // Values above 2147483647 come back negative, so 4294967295 returns as -1, although the trace
  // shows it unsigned.
  return int32_t(v);
}

}  // namespace scripts
