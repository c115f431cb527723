// Statement actions of the partition operations: skip test, verbose trace, one layer call, the
// status recorded, the statement's option variables reset.
#include <algorithm>
#include <cstring>

#include "interp.h"
#include "layer.h"

namespace scripts {

namespace {
// Goes through uint32_t first, as a direct cast would sign-extend where unsigned long has 64 bits.
// With this, -1 prints as 4294967295(0xffffffff).
unsigned long U(int32_t v) { return static_cast<unsigned long>(uint32_t(v)); }

// MAX, MIN or the number, for the traces of the resize and move statements.
std::string sizeText(int32_t v, bool structure = false) {
  // Negative values serve as markers, so these two are tested before any number is formatted. An
  // ordinary 512 becomes "512(0x200)" in either style; structure only chooses signed instead of
  // unsigned decimal.
  if (v == -2) return "MAX";
  if (v == -1) return "MIN";
  char buf[64];
  if (structure) std::snprintf(buf, sizeof buf, "%d(0x%x)", v, unsigned(v));
  else std::snprintf(buf, sizeof buf, "%lu(0x%lx)", U(v), U(v));
  return buf;
}

// Whether a statement with options runs; where it does not, its options go back to the defaults.
bool statementRuns(Interp& I, const char* name, void (PartitionState::*reset)()) {
  // True means the caller goes on, and then the caller must reset the options itself after the
  // layer call has read them. On false they are already back at their defaults, so options of a
  // skipped statement cannot leak into the next one. The layer is tested first, which keeps
  // skipState from being asked without it.
  if (I.disks && I.skipState() == 0) return true;
  (I.popt.*reset)();
  // Just a lacking layer is reported; a statement that is skipped stays silent.
  if (!I.disks) I.notImplemented(name);
  return false;
}
}  // namespace

// Builds a partition from the create options gathered in popt and the current selection. There are
// two layer calls to choose from, and the choice depends on the code, the current partition and
// the auto-allocate option.
void Interp::createPartition(int32_t code) {
  if (!statementRuns(*this, "CREATE", &PartitionState::resetCreate)) return;
  DiskLayer& L = *disks;
  trace("* Creating partition ");
  // Kind 2 is what selectPartition leaves behind. Any other kind, including the 0 of
  // selectAllPartitions, is traced as free space.
  trace("%s", L.sel.selection_kind == 2 ? "on existing partition, " : "on freespace, ");
  trace("\n\t* type - %d(0x%x),", code, unsigned(code));
  trace("\n\t* size - %lu(0x%lx), ", U(popt.create_size), U(popt.create_size));
  trace("\n\t* label - \"%s\", ", popt.create_label.c_str());
  trace("\n\t* align - %lu(0x%lx).\n", U(popt.create_position), U(popt.create_position));
  // -1 means that no id was given, so the line is left out.
  if (popt.create_id != -1) trace("\n\t* id - %lu(0x%lx).\n", U(popt.create_id), U(popt.create_id));
  uint32_t st;
  // Code 22 takes this shorter route if no partition is selected or auto-allocation was asked for.
  // The label, the create type and the as-is and resize-extended options are not passed on it.
  // With a partition selected and no auto-allocation, code 22 goes the general way below like the
  // other codes.
  if (code == 22 && (L.sel.current_partition == 0 || popt.create_auto_allocate)) {
    st = L.opCreatePartition(popt.create_size, popt.create_position, popt.create_id, popt.create_boot,
                             sys.boot_manager_record.data());
  } else {
    DiskLayer::CreateArgs a;
    // The selection kind travels with the arguments, so the layer can tell a create on an existing
    // partition from one on free space.
    a.selection_kind = L.sel.selection_kind;
    a.code = code;
    a.size = popt.create_size;
    a.label = popt.create_label;
    a.position = popt.create_position;
    a.type_byte = popt.create_id;
    a.kind = popt.create_type;
    a.as_is = popt.create_as_is;
    a.resize_extended = popt.create_resize_extended;
    a.boot = popt.create_boot;
    a.boot_manager = sys.boot_manager_record.data();
    st = L.opCreatePartitionOnFree(a);
  }
  recordResult(st);
  // Has to follow the layer call, which takes its values from popt; resetting earlier would create
  // with the defaults.
  popt.resetCreate();
  // From here on the selection counts as a partition, so a second CREATE does not take the free
  // space again unless it is selected anew. The kind is set whatever status was recorded.
  L.sel.selection_kind = 2;
}

// All format options come from popt except the file system code and the choice of formatter, which
// are arguments.
void Interp::formatPartition(int32_t code, bool nt_format) {
  if (!statementRuns(*this, "FORMAT", &PartitionState::resetFormat)) return;
  trace("* Formating partition:");
  trace("\n\t* filesystem - %d(0x%x),", code, unsigned(code));
  trace("\n\t* use nt build in format - %s,", nt_format ? "on" : "off");
  trace("\n\t* label - \"%s\",", popt.format_label.c_str());
  trace("\n\t* old label - \"%s\",", popt.format_old_label.c_str());
  trace("\n\t* cluster size - %d(0x%x),", popt.format_cluster_size, unsigned(popt.format_cluster_size));
  trace("\n\t* root size - %d(0x%x),", popt.format_root_size, unsigned(popt.format_root_size));
  trace("\n\t* boot size - %d(0x%x).\n", popt.format_boot_size, unsigned(popt.format_boot_size));
  // The old label goes before the new one, the reverse of the trace order. Both are strings, so
  // swapping them would compile without complaint.
  recordResult(disks->opFormatPartition(code, popt.format_old_label, popt.format_label, popt.format_cluster_size,
                                        popt.format_root_size, popt.format_boot_size, nt_format));
  popt.resetFormat();
}

// The label is passed to the layer along with the request and is cut to 255 characters; a shorter
// one goes through unchanged. The trace shows it uncut.
void Interp::deletePartition(const std::string& label) {
  if (!disks) return notImplemented("DELETE");
  if (skipState() != 0) return;
  trace("* Deleting partition with label \"%s\".\n", label.c_str());
  std::string buffer = label.substr(0, 255);
  recordResult(disks->opDeletePartition(buffer));
}

void Interp::deleteAllPartitions() {
  if (!disks) return notImplemented("DELETE ALL");
  if (skipState() != 0) return;
  trace("* Deleting all partitions on a disk.\n");
  recordResult(disks->opDeleteAllPartitions());
  // An emptied disk is the target of a whole-disk restore: SELECT IMAGE ALL adds the second image.
  archive.image_selection_count = 1;
}

// Serves two statements through one layer call. An active value of -1 says that the active flag is
// not the subject, and the hidden value then decides the wording.
void Interp::setPartitionFlags(int32_t active, int32_t hidden) {
  if (!disks) return notImplemented(active != -1 ? "SET ACTIVE" : "HIDE");
  if (skipState() != 0) return;
  trace("* Changing flags of partition, partition become ");
  // active is looked at first: 0 or 1 settles the text, and hidden is consulted for other values.
  // With active -1 and hidden 0 the trace says UnHidden.
  if (active == 0) trace("InActive.\n");
  else if (active == 1) trace("Active.\n");
  else if (hidden == 0) trace("UnHidden.\n");
  else trace("Hidden.\n");
  // Both values are passed as they came, including the -1 of the flag that is not meant.
  recordResult(disks->opSetPartitionFlags(active, hidden));
}

// Codes 147 and 148 ask for a change between logical and primary; any other code is taken as the
// target file system. A file system code equal to either number could not be reached here.
void Interp::convertPartition(int32_t code) {
  if (!disks) return notImplemented("CONVERT");
  if (skipState() != 0) return;
  uint32_t st;
  if (code == 147) {
    trace("* Converting partition to logical.\n");
    st = disks->opConvertToLogical();
  } else if (code == 148) {
    trace("* Converting partition to primary.\n");
    st = disks->opConvertToPrimary();
  } else {
    trace("* Converting partition to filesystem - %d(0x%x).\n", code, unsigned(code));
    st = disks->opConvertFs(code);
  }
  recordResult(st);
}

// The primaries value is handed on without being checked or traced.
void Interp::dynamicToBasic(int32_t primaries) {
  if (!disks) return notImplemented("CONVERT /PRIMARY");
  if (skipState() != 0) return;
  trace("* Converting dynamic disk to basic.\n");
  recordResult(disks->opDynamicToBasic(primaries));
}

void Interp::changeFsStructureSize(int32_t kind, int32_t value) {
  if (!disks) return notImplemented("RESIZE");
  if (skipState() != 0) return;
  // Kinds 1 and 2 are named root and boot, and everything else is traced as cluster. The layer
  // receives the number itself, so this default affects the wording alone.
  const char* what = kind == 1 ? "root" : kind == 2 ? "boot" : "cluster";
  trace("* Changing size of %s to value \"%s\".\n", what, sizeText(value, true).c_str());
  recordResult(disks->opChangeFsSize(kind, value));
}

// One entry for all statements that shift a partition's size or borders. The value may be a number
// or one of the markers -2 (MAX) and -1 (MIN), which most cases leave to the layer to interpret.
void Interp::resizePartition(ResizeStatement which, int32_t value) {
  // Lists the four kinds that use up the cluster size option; the others leave it in place.
  const bool takes_cluster = which == kResizeTo || which == kResizeLarger || which == kResizeSmaller ||
                             which == kResizeSpaceAfter;
  // The option is copied and set back to -1 before the layer and skip tests, so a statement that
  // does not run uses it up as well. Moving the reset below the returns would let the value reach
  // a later RESIZE.
  int32_t cluster = popt.resize_cluster_size;
  if (takes_cluster) popt.resize_cluster_size = -1;
  // The comparison relies on the move kinds standing after all resize kinds in ResizeStatement. A
  // new resize kind added behind kMoveLeft would be reported as MOVE.
  if (!disks) return notImplemented(which >= kMoveLeft ? "MOVE" : "RESIZE");
  if (skipState() != 0) return;
  DiskLayer& L = *disks;
  // Formatted once for all cases: -2 shows as MAX, -1 as MIN, and other values in decimal and
  // hexadecimal.
  std::string v = sizeText(value);
  uint32_t st = 0;
  switch (which) {
    case kResizeTo:
      trace("* Resizing partition to value \"%s\" with cluster size - %d(0x%x).\n", v.c_str(), cluster, unsigned(cluster));
      st = L.opResizePartition(value, cluster);
      break;
    case kResizeLarger:
      trace("* Resizing larger to value \"%s\" with cluster size - %d(0x%x).\n", v.c_str(), cluster, unsigned(cluster));
      st = L.opResizeLarger(value, cluster);
      break;
    case kResizeSmaller:
      trace("* Resizing smaller to value \"%s\" with cluster size - %d(0x%x).\n", v.c_str(), cluster, unsigned(cluster));
      st = L.opResizeSmaller(value, cluster);
      break;
    // The two markers are crossed over because space and partition compete for the same room: -2
    // (MAX space) calls opResizePartition with -1 (MIN size), and -1 calls it with -2. A plain
    // value such as 100 goes to opResizeSpaceAfter untouched.
    case kResizeSpaceAfter:
      trace("* Resizing space after partition to value \"%s\" with cluster size - %d(0x%x).\n", v.c_str(), cluster,
            unsigned(cluster));
      // MAX leaves no room behind the partition's smallest size, MIN none at all.
      if (value == -2) st = L.opResizePartition(-1, cluster);
      else if (value == -1) st = L.opResizePartition(-2, cluster);
      else st = L.opResizeSpaceAfter(value, cluster);
      break;
    case kResizeSpaceBefore:
      trace("* Resizing space before partition to value \"%s\" with cluster size - %d(0x%x).\n", v.c_str(), cluster,
            unsigned(cluster));
      st = L.opResizeSpaceBefore(value);
      break;
    case kExtendedLeft:
      trace("* Moving left boundary of extended partition to value \"%s\".\n", v.c_str());
      st = L.opMoveExtendedLeft(value);
      break;
    case kExtendedLeftLarger:
      trace("* Resizing left boundary of extended partition larger to value \"%s\".\n", v.c_str());
      st = L.opExtendedLeftLarger(value);
      break;
    case kExtendedLeftSmaller:
      trace("* Resizing left boundary of extended partition smaller to value \"%s\".\n", v.c_str());
      st = L.opExtendedLeftSmaller(value);
      break;
    case kMoveLeft:
      trace("* Moving partition to left to value \"%s\".\n", v.c_str());
      st = L.opMovePartitionLeft(value);
      break;
    case kMoveRight:
      trace("* Moving partition to right to value \"%s\".\n", v.c_str());
      st = L.opMovePartitionRight(value);
      break;
  }
  // All cases meet here, so one statement records one status.
  recordResult(st);
}

// Sends the target size and position together with eight flags to a single layer call. How the
// flags combine, or which wins, is not decided here.
void Interp::movePartition() {
  PartitionState& o = popt;
  if (!statementRuns(*this, "MOVE", &PartitionState::resetMove)) return;
  trace("* Moving partition.\n");
  trace("\n\t* size - %lu(0x%lx),", U(o.move_size), U(o.move_size));
  trace("\n\t* start sector - %lu(0x%lx),", U(o.move_position), U(o.move_position));
  trace("\n\t* move left flag - %d(0x%x),", int(o.move_left), unsigned(o.move_left));
  trace("\n\t* move right flag - %d(0x%x),", int(o.move_right), unsigned(o.move_right));
  trace("\n\t* move resize flag - %d(0x%x),", int(o.move_resize), unsigned(o.move_resize));
  trace("\n\t* move resize extended flag - %d(0x%x),", int(o.move_resize_extended), unsigned(o.move_resize_extended));
  trace("\n\t* move shift start to max flag - %d(0x%x),", int(o.move_start_max), unsigned(o.move_start_max));
  trace("\n\t* move shift start to min flag - %d(0x%x),", int(o.move_start_min), unsigned(o.move_start_min));
  trace("\n\t* move shift end to max flag - %d(0x%x),", int(o.move_end_max), unsigned(o.move_end_max));
  trace("\n\t* move shift end to min flag - %d(0x%x).\n", int(o.move_end_min), unsigned(o.move_end_min));
  // Eight flags follow each other in the call and would convert silently, so their order must be
  // kept exactly when one is added or moved.
  recordResult(disks->opMovePartition(o.move_size, o.move_position, o.move_left, o.move_right, o.move_resize,
                                      o.move_resize_extended, o.move_start_max, o.move_start_min, o.move_end_max,
                                      o.move_end_min));
  popt.resetMove();
}

// The source is not passed by this method; it picks the destination from the copy selections and
// leaves the rest to the layer.
void Interp::copyPartition() {
  PartitionState& o = popt;
  if (!statementRuns(*this, "COPY", &PartitionState::resetCopy)) return;
  Selection& s = disks->sel;
  // The kind was set by the last SELECT COPY statement. Value 1 means free space; any other value
  // falls back to target_partition, even if no target was ever chosen.
  uint32_t target = s.target_selection_kind == 1 ? s.target_free_space : s.target_partition;
  trace("* Copying partition to ");
  trace("%s", s.target_selection_kind == 1 ? "freespace," : "partition,");
  trace("\n\t* autoresize - %lu(0x%lx),", U(o.copy_autoresize), U(o.copy_autoresize));
  trace("\n\t* size - %lu(0x%lx),", U(o.copy_size), U(o.copy_size));
  trace("\n\t* start sector - %lu(0x%lx),", U(o.copy_position), U(o.copy_position));
  // A constant, in step with the false that is passed as the last argument below.
  trace("\n\t* move flag - %d(0x%x).\n", 0, 0u);
  recordResult(disks->opCopyPartition(o.copy_autoresize, o.copy_size, o.copy_position, target, false));
  popt.resetCopy();
}

// Neither disk appears among the arguments; just the two options are handed over, and they are
// reset afterwards.
void Interp::copyDisk() {
  PartitionState& o = popt;
  if (!statementRuns(*this, "COPYDISK", &PartitionState::resetCopyDisk)) return;
  trace("* Copying one disk to another:");
  trace("\n\t* no free spaces - %d(0x%x),", int(o.copydisk_no_free_spaces), unsigned(o.copydisk_no_free_spaces));
  trace("\n\t* proportional - %d(0x%x).\n", o.copydisk_proportional, unsigned(o.copydisk_proportional));
  recordResult(disks->opCopyDisk(o.copydisk_no_free_spaces, o.copydisk_proportional));
  popt.resetCopyDisk();
}

// Two ways to wipe: a numbered method, or with method -1 the mask, pass and percent options from
// popt. The options are reset on the -1 way alone, which is why both early exits test for it
// before they reset.
void Interp::wipePartition(bool whole_disk, int32_t kind, int32_t method) {
  PartitionState& o = popt;
  if (!disks) {
    if (method == -1) popt.resetWipe();
    return notImplemented(kind == 1 ? "WIPE" : "CLEAR");
  }
  if (skipState() != 0) {
    if (method == -1) popt.resetWipe();
    return;
  }
  trace("* %s partition:", kind == 1 ? "Wiping" : "Clearing free space of");
  // The method is looked up before anything is wiped, since its name and stage counts are needed
  // for the trace. If the lookup fails, its status is recorded and the wipe is not requested.
  if (method != -1) {
    DiskLayer::WipeMethodInfo m;
    uint32_t st = disks->opWipeMethod(method, &m);
    if (st != 0) return recordResult(st);
    trace("\n\t* wipe method - \"%s\",", m.name.c_str());
    trace("\n\t* erase stages - %d.", int(m.erase_stages));
    trace("\n\t* verify stages - %d.", int(m.verify_stages));
    trace("\n\t* verification accuracy - %d%%.\n", o.wipe_accuracy);
    // The accuracy is the one wipe option that this way reads from popt.
    recordResult(disks->opWipeByMethod(kind, method, o.wipe_accuracy, whole_disk));
    return;
  }
  trace("\n\t* mask - %d(0x%x),", o.wipe_mask, unsigned(o.wipe_mask));
  trace("\n\t* pass - %d(0x%x),", o.wipe_passes, unsigned(o.wipe_passes));
  trace("\n\t* percents - %d(0x%x).\n", o.wipe_percents, unsigned(o.wipe_percents));
  // kind matters for a single partition only; the whole-disk call has no parameter for it.
  uint32_t st = whole_disk ? disks->opWipeDisk(o.wipe_mask, o.wipe_passes, o.wipe_percents)
                           : disks->opWipePartition(kind, o.wipe_mask, o.wipe_passes, o.wipe_percents);
  recordResult(st);
  popt.resetWipe();
}

// Tests a method code by asking for its description with a null result pointer, so only the status
// comes back. Without a layer no code can be confirmed, and the script error is reported in that
// case too.
void Interp::checkWipeMethod(int32_t code) {
  if (skipState() != 0) return;
  if (!disks || disks->opWipeMethod(code, nullptr) != 0) reportScriptError(0x410010);
}

// A null label prints the present one, any other sets it. An empty string is not null and
// therefore counts as a new label.
void Interp::partitionLabel(const std::string* label) {
  if (!disks) return notImplemented("LABEL");
  if (skipState() != 0) return;
  if (!label) {
    // Printing waits for pass 3, so the label does not appear once per pass. Setting has no such
    // test and goes to the layer in earlier passes as well.
    if (ctx.pass_number != 3) return;
    trace("* Printing partition label.\n");
    disks->opPrintLabel();
    return;
  }
  trace("* Setting new partition label - \"%s\".\n", label->c_str());
  recordResult(disks->opSetLabel(*label));
}

// Prints or sets, like partitionLabel. Since -1 is the marker for a value not given, a SERIAL with
// the number 0xffffffff prints instead of setting.
void Interp::partitionSerial(bool set, int32_t value) {
  if (!disks) return notImplemented("SERIAL");
  if (skipState() != 0) return;
  if (!set || value == -1) {
    if (ctx.pass_number != 3) return;
    trace("* Printing partition serial number.\n");
    disks->opPrintSerial();
    return;
  }
  // The value is shown and stored as unsigned, so a serial such as 0x80000000, negative as
  // int32_t, keeps its bits.
  trace("* Setting new partition serial number - %lu(0x%lx).\n", U(value), U(value));
  recordResult(disks->opSetSerial(uint32_t(value)));
}

// Follows the same pattern as partitionSerial: -1 or no value prints in pass 3, anything else is
// recorded as a change.
void Interp::partitionId(bool set, int32_t value) {
  if (!disks) return notImplemented("PARTITIONID");
  if (skipState() != 0) return;
  if (!set || value == -1) {
    if (ctx.pass_number != 3) return;
    trace("* Printing partition identificator.\n");
    disks->opPrintPartitionId();
    return;
  }
  trace("* Setting new partition identificator - %lu(0x%lx).\n", U(value), U(value));
  recordResult(disks->opSetPartitionId(value));
}

namespace {
// Keeps a list of tags free of duplicates, so switching on or off twice has the same effect as
// once. From {5}, switching 7 on gives {7, 5}, again leaves it so, and switching 5 off gives {7}.
// Tag 0 stands for no object and never enters the list.
void listSwitch(std::vector<uint32_t>& list, uint32_t tag, bool on) {
  if (tag == 0) return;
  auto it = std::find(list.begin(), list.end(), tag);
  if (on && it == list.end()) list.insert(list.begin(), tag);
  if (!on && it != list.end()) list.erase(it);
}
}  // namespace

// which 0 means the current partition, 1 the first and any other value the last one on the current
// disk. The change is made to the layer's list at once and is not queued as an operation.
void Interp::protectSwitch(int32_t on, int32_t which) {
  if (!disks) return notImplemented(on == 1 ? "PROTECT" : "UNPROTECT");
  if (skipState() != 0) return;
  DiskLayer& L = *disks;
  trace(on == 1 ? "* Protecting partition.\n" : "* Unprotecting partition.\n");
  // The selectors 0 and 1 are the same first and last that selectPartition passes to
  // findPartitionBy.
  uint32_t id = which == 0 ? L.sel.current_partition : L.findPartitionBy(L.sel.current_disk, which == 1 ? 0 : 1);
  // A partition that was not found gives tag 0, which listSwitch ignores, so the statement then
  // changes nothing.
  listSwitch(L.protected_partitions, id ? L.getObjectTag(id) : 0, on == 1);
}

// Works as protectSwitch does, with the current disk and the list of protected disks.
void Interp::setDiskReadOnly(int32_t on) {
  if (!disks) return notImplemented("SET DRIVE READ ONLY MODE");
  if (skipState() != 0) return;
  DiskLayer& L = *disks;
  trace(on == 1 ? "* Protecting hard disk.\n" : "* Unprotecting hard disk.\n");
  listSwitch(L.protected_disks, L.sel.current_disk ? L.getObjectTag(L.sel.current_disk) : 0, on == 1);
}

// Kind 1 is the integrity check, and any other kind is named a surface test. The number itself is
// passed on to the layer.
void Interp::checkFilesystem(int32_t kind) {
  if (!disks) return notImplemented(kind == 1 ? "CHECK" : "SURFACETEST");
  if (skipState() != 0) return;
  trace("* Checking filesystem: %s", kind == 1 ? "integrity.\n" : "surface test.\n");
  recordResult(disks->opCheckFilesystem(kind));
}

// Reads two options, fixing errors and looking for bad blocks, and puts them back to their
// defaults once the check has returned.
void Interp::checkFsIntegrity() {
  if (!statementRuns(*this, "FIXFS", &PartitionState::resetFixfs)) return;
  trace("* Check file system integrity:");
  trace("\n\t* automatically fix errors - %s", popt.fixfs_fix_errors ? "TRUE" : "FALSE");
  trace("\n\t* check for bad blocks - %s", popt.fixfs_check_bads ? "TRUE" : "FALSE");
  trace("\n");
  recordResult(disks->opCheckFs(popt.fixfs_fix_errors, popt.fixfs_check_bads));
  popt.resetFixfs();
}

// Covers both the MFT and the whole partition; mft changes the name in the message, one trace line
// and the first layer argument. The options are the same for both.
void Interp::defragmentPartition(bool mft) {
  PartitionState& o = popt;
  if (!statementRuns(*this, mft ? "DEFRAGMENT MFT" : "DEFRAGMENT PARTITION", &PartitionState::resetDefrag)) return;
  static const char* const orders[] = {"ASIS", "ASCENDING", "DESCENDING"};
  static const char* const places[] = {"ASIS", "FIRST", "LAST"};
  // Guards the word tables against values outside 0 to 2, which are shown as ASIS. The layer still
  // receives the number unchanged, so the trace can name ASIS for a value that is something else.
  auto pick = [](const char* const* words, int32_t v) { return words[v >= 0 && v <= 2 ? v : 0]; };
  trace("* Defragmenting partition:");
  trace("%s", mft ? "\n\t* MFT defragmentation - TRUE," : "\n\t* MFT defragmentation - FALSE,");
  trace("%s", o.defrag_skip_swap ? "\n\t* skip swap files - TRUE," : "\n\t* skip swap files - FALSE,");
  trace("\n\t* sort by modification time - %s,", pick(orders, o.defrag_sort_time));
  trace("\n\t* place directories - %s,", pick(places, o.defrag_place_directories));
  trace("\n\t* place large files - %s.\n", pick(places, o.defrag_place_large));
  // The line appears only for a positive size, but the size is passed to the layer in any case.
  if (o.defrag_map_size > 0) trace("\n\t* Cluster map consists of %lu elements.\n", U(o.defrag_map_size));
  recordResult(disks->opDefragment(mft, o.defrag_skip_swap, o.defrag_sort_time, o.defrag_place_directories,
                                   o.defrag_place_large, o.defrag_map_size));
  popt.resetDefrag();
}

void Interp::compactMft() {
  if (!statementRuns(*this, "COMPACT MFT", &PartitionState::resetCompact)) return;
  trace("* Compact MFT:");
  trace("\n\t* move $MFT records - %s", popt.compact_move_records ? "TRUE" : "FALSE");
  trace("\n\t* truncate $MFT - %s", popt.compact_truncate ? "TRUE" : "FALSE");
  trace("\n");
  // Truncation is the first argument although the trace names moving first. Both come from popt,
  // so a swap would not be noticed by the compiler.
  recordResult(disks->opCompactMft(popt.compact_truncate, popt.compact_move_records));
  popt.resetCompact();
}

// Carries out queued batches one at a time and records a status for each. With three waiting and a
// failure in the second, two statuses are recorded and the third batch is not tried.
void Interp::applyOperations(int32_t count) {
  if (!disks) return notImplemented("APPLY");
  if (skipState() != 0) return;
  trace("* Applying operations, quantity of operations - ");
  // -1 stands for all. The number is read once, before the loop, so the loop bound stays fixed
  // while batches are being applied.
  if (count == -1) count = int32_t(disks->batchCount());
  trace("%d(0x%x).\n", count, unsigned(count));
  for (int32_t i = 0; i < count; ++i) {
    uint32_t st = disks->batchApply();
    recordResult(st);
    if (st != 0) {
      // After a failure the layer is asked for its dropped lines and these are reported before the
      // loop ends.
      reportDroppedBatches(disks->takeDroppedLines());
      break;
    }
  }
  // Both counters start again at 0 after the loop, whether it ran through or broke off.
  disks->archive_store_count = 0;
  archive.image_selection_count = 0;
}

// The mirror of applyOperations: the same meaning of -1 and the same stop at the first failure,
// but without a report of dropped lines. It resets the image counter and leaves
// archive_store_count alone.
void Interp::undoOperations(int32_t count) {
  if (!disks) return notImplemented("UNDO");
  if (skipState() != 0) return;
  trace("* Undoing operations, quantity of operations - ");
  if (count == -1) count = int32_t(disks->batchCount());
  trace("%d(0x%x).\n", count, unsigned(count));
  for (int32_t i = 0; i < count; ++i) {
    uint32_t st = disks->batchUndo();
    recordResult(st);
    if (st != 0) break;
  }
  archive.image_selection_count = 0;
}

// One method for disk and partition; the flag picks the trace and the layer call. An empty text is
// the request for the default.
void Interp::changeSid(bool disk, const std::string& text) {
  if (!disks) return notImplemented(disk ? "SID DISK" : "SID");
  if (skipState() != 0) return;
  if (disk) {
    trace("* Changing disk SID o value: ");
    if (text.size() < 2) trace("default.\n");
    else trace("\"%s\".\n", text.c_str());
  } else {
    trace("* Changing partition SID to value: ");
    if (text.empty()) trace("default.\n");
    else trace("\"%s\".\n", text.c_str());
  }
  // The layer learns of the default through a null pointer. The pointer otherwise refers to the
  // caller's string, which lives until the call returns.
  const std::string* given = text.empty() ? nullptr : &text;
  recordResult(disk ? disks->opChangeDiskSid(given) : disks->opChangePartitionSid(given));
}

// A null pointer means unmount, so the caller must not pass an empty string for it: that would be
// taken as a mount.
void Interp::mountPartition(const std::string* letter) {
  if (!disks) return notImplemented(letter ? "MOUNT" : "UMOUNT");
  if (skipState() != 0) return;
  if (letter) {
    trace("* Mounting partition to \"%s\".\n", letter->c_str());
    recordResult(disks->opMountPartition(*letter));
  } else {
    trace("* Umounting partition.\n");
    recordResult(disks->opUnmountPartition());
  }
}

// The position of an argument is the slot and its value the primary partition to put there: 2, 1,
// 3, 4 sends partition 2 to slot 0 and partition 1 to slot 1. Range and repeated numbers are not
// checked here.
void Interp::setPrimarySlots(int32_t s0, int32_t s1, int32_t s2, int32_t s3) {
  if (!disks) return notImplemented("SET_SLOTS");
  if (skipState() != 0) return;
  trace("* Setting information about primary slots:");
  trace("\n\t* place primary partition %d to slot 0", s0);
  trace("\n\t* place primary partition %d to slot 1", s1);
  trace("\n\t* place primary partition %d to slot 2", s2);
  trace("\n\t* place primary partition %d to slot 3", s3);
  recordResult(disks->opSetPrimarySlots(s0, s1, s2, s3));
}

// The disk comes from the caller instead of the current selection, so the statement can name a
// disk without selecting it.
void Interp::setMbrSignature(uint32_t disk, int32_t value) {
  if (!disks) return notImplemented("SETMBRSIGNATURE");
  if (skipState() != 0) return;
  trace("* Setting signature of disk. New signature is: %lu(0x%lx).\n", U(value), U(value));
  // A batch like every other change: queued in both passes, written by APPLY.
  uint32_t v = uint32_t(value);
  disks->opDiskSignature(disk, &v, true);
}

// Has no arguments, so the disk is left for the layer to determine, and the status is recorded.
void Interp::updateMbr() {
  if (!disks) return notImplemented("UPDATE MBR");
  if (skipState() != 0) return;
  trace("* Updating MBR on a disk.\n");
  recordResult(disks->opUpdateMbr());
}

// The directory is passed as written; nothing here checks that it exists.
void Interp::mergeToDirectory(const std::string& directory) {
  if (!disks) return notImplemented("MERGE");
  if (skipState() != 0) return;
  trace("* Merging partitions to directory: \"%s\".\n", directory.c_str());
  recordResult(disks->opMergeToDirectory(directory));
}

}  // namespace scripts
