// Statement actions on disks and partitions: selections, designators, FOR loops over disks and
// partitions, the value functions and tests of partitions, and the listings.
#include <cstring>

#include "interp.h"
#include "layer.h"

namespace scripts {

namespace {
// Widens to unsigned long because the trace formats use %lu and %lx, and a variadic argument must
// have the exact type its format names.
unsigned long U(uint32_t v) { return static_cast<unsigned long>(v); }
// The text brings its own full stop and newline, since it finishes a trace line whose heading was
// printed without one.
const char* truth(bool b) { return b ? "\"TRUE\".\n" : "\"FALSE\".\n"; }

// Codes found in disk_state.pending.what, which tell partitionRef, selectPartition and
// selectFreeSpace how to search. The runs kFirst to kSmallest (4 to 8) and kFreeFirst to
// kFreeSmallest (21 to 24) must stay unbroken and in this order, because the code subtracts the
// first of the run and uses the result as an array index. For partitions that difference is also
// the selector handed to the layer.
enum Search {
  kNumber = 1, kDrive, kLabel, kFirst, kLast, kExtended, kLargest, kSmallest, kNext, kPrevious, kOffset,
  kAddress, kVariable, kPrimary, kLogical, kCurrent,
  kFreeFirst = 21, kFreeLast, kFreeLargest, kFreeSmallest, kFreeNumber, kFreeOffset, kFreeAddress,
  kFreePrimary, kFreeLogical,
};
}  // namespace

// Resolves a disk for a designator and leaves the selection alone, unlike selectDisk. A skipped
// statement gets the current disk back without a search or a trace.
uint32_t Interp::findDiskAction(int32_t number) {
  if (!disks) return 0;
  if (skipState() != 0) return disks->sel.current_disk;
  trace("* Searching disk by number, number is - %d(0x%x).\n", number, unsigned(number));
  return disks->findDiskByNumber(number);
}

// Makes no skip test and writes no trace; 0 stands for no layer as well as for no selected disk.
uint32_t Interp::currentDiskRef() { return disks ? disks->sel.current_disk : 0; }

// The partition of a designator, searched on `disk`.
uint32_t Interp::partitionRef(uint32_t disk) {
  // Looks a partition up for a value function or test without touching current_partition. The disk
  // and the result are kept in ref_disk and ref_partition instead. When statements are being
  // skipped, neither of them changes and the current partition is the answer.
  if (!disks) return 0;
  Selection& s = disks->sel;
  if (skipState() != 0) return s.current_partition;
  s.ref_disk = disk;
  DiskLayer& L = *disks;
  uint32_t found = 0;
  // Handles fewer search kinds than selectPartition. A kind without a case here, such as kNext or
  // kOffset, reaches the default and yields 0, which is then stored in ref_partition too.
  switch (disk_state.pending.what) {
    case kCurrent: found = s.current_partition; break;
    case kLabel:
      trace("* Searching partition by volume label \"%s\".\n", disk_state.pending.text.c_str());
      found = L.findPartitionByLabel(disk, disk_state.pending.text);
      break;
    case kNumber:
      trace("* Searching partition by number, number is - %d(0x%x).\n", disk_state.pending.number, unsigned(disk_state.pending.number));
      found = L.findPartitionByNumber(disk, disk_state.pending.number);
      break;
    case kDrive:
      trace("* Selecting by partition ID, ID is: \"%s\".\n", disk_state.pending.text.c_str());
      // A drive letter is looked up without the disk argument, so the `disk` given by the caller
      // does not narrow this search.
      found = L.findPartitionByDriveLetter(disk_state.pending.text);
      break;
    case kFirst: case kLast: case kExtended: case kLargest: case kSmallest: {
      static const char* const words[] = {"first", "last", "extended", "largest", "smallest"};
      trace("* Searching %s partition.\n", words[disk_state.pending.what - kFirst]);
      // The selector is the distance from kFirst: kLargest is 7, 7 - 4 = 3, which picks words[3],
      // "largest", and sends 3 to the layer.
      found = L.findPartitionBy(disk, disk_state.pending.what - kFirst);
      break;
    }
    default: break;
  }
  s.ref_partition = found;
  return found;
}

// With copy set the result goes to target_disk, otherwise to current_disk. The method assigns
// nothing else, so a partition chosen earlier stays selected until another statement replaces it.
void Interp::selectDisk(int32_t number, bool copy) {
  if (!disks) return notImplemented(copy ? "SELECT COPY DISK" : "SELECT DISK");
  if (skipState() != 0) return;
  trace("* Selecting disk by number, number is - %d(0x%x).\n", number, unsigned(number));
  uint32_t id = disks->findDiskByNumber(number);
  (copy ? disks->sel.target_disk : disks->sel.current_disk) = id;
}

// Runs the search described by disk_state.pending and stores the result as the copy target or as
// the current partition. The copy flag picks both the disk to search and the partition from which
// NEXT and PREVIOUS start.
void Interp::selectPartition(bool copy) {
  if (!disks) return notImplemented(copy ? "SELECT COPY PARTITION" : "SELECT PARTITION");
  if (skipState() != 0) return;
  Selection& s = disks->sel;
  DiskLayer& L = *disks;
  uint32_t disk = copy ? s.target_disk : s.current_disk;
  uint32_t current = copy ? s.target_partition : s.current_partition;
  const int32_t n = disk_state.pending.number;
  // The same 32 bits read as unsigned, for sector offsets that do not fit a signed number: an n of
  // -1 is traced as 4294967295.
  const unsigned long un = U(uint32_t(n));
  uint32_t found = 0;
  switch (disk_state.pending.what) {
    case kNumber:
      trace("* Selecting partition by number, number is - %d(0x%x).\n", n, unsigned(n));
      found = L.findPartitionByNumber(disk, n);
      break;
    case kDrive:
      trace("* Selecting by partition ID, ID is: \"%s\".\n", disk_state.pending.text.c_str());
      found = L.findPartitionByDriveLetter(disk_state.pending.text);
      break;
    case kLabel:
      trace("* Selecting partition by volume label \"%s\".\n", disk_state.pending.text.c_str());
      found = L.findPartitionByLabel(disk, disk_state.pending.text);
      break;
    case kFirst: case kLast: case kExtended: case kLargest: case kSmallest: {
      static const char* const words[] = {"first", "last", "extended", "largest", "smallest"};
      trace("* Selecting %s partition.\n", words[disk_state.pending.what - kFirst]);
      found = L.findPartitionBy(disk, disk_state.pending.what - kFirst);
      break;
    }
    case kNext:
      trace("* Selecting next partition.\n");
      // Steps on from the partition already selected and takes no disk, while the
      // previous-partition search below is given the disk as well.
      found = L.findPartitionFrom(current, 1);
      break;
    case kPrevious:
      trace("* Selecting previous partition.\n");
      found = L.findPartitionBefore(disk, current, 1);
      break;
    case kOffset:
      trace("* Selecting partition by start offset, start offset is - %lu(0x%lx).\n", un, un);
      // The cast undoes the signed storage of the number, so offsets from 2147483648 upwards reach
      // the layer as positive values.
      found = L.selectPartitionByStart(disk, uint32_t(n));
      break;
    case kAddress:
      trace("* Selecting partition by middle offset, middle offset is - %lu(0x%lx).\n", un, un);
      found = L.selectPartitionByMiddle(disk, uint32_t(n), true);
      break;
    case kVariable:
      trace("* Selecting by variable \"%s\".\n", disk_state.pending.text.c_str());
      // Variables hold tags, not ids, so the id is looked up afresh here and is 0 when the
      // variable or its partition no longer exists.
      found = partitionOfVariable(disk_state.pending.text);
      break;
    case kPrimary:
      trace("* Selecting primary partition by number, number is - %d(0x%x).\n", n, unsigned(n));
      found = L.selectPrimaryByNumber(disk, n, true);
      break;
    case kLogical:
      trace("* Selecting logical partition by number, number is - %d(0x%x).\n", n, unsigned(n));
      // Shares the layer call with the primary case above; the last argument is what turns the
      // numbering to logical partitions.
      found = L.selectPrimaryByNumber(disk, n, false);
      break;
    default: break;
  }
  // The target side ends here: it records kind 2, a partition, for copyPartition to read, and adds
  // nothing to selected_partitions.
  if (copy) {
    s.target_partition = found;
    s.target_selection_kind = 2;
    return;
  }
  // A search without a result also replaces the old selection, with 0. Kind 2 tells later
  // statements, such as CREATE, that a partition and not free space is selected.
  s.current_partition = found;
  s.selection_kind = 2;
  // The list collects tags and grows with each selection; it is emptied by unselectAll.
  s.selected_partitions.push_back(L.cachedTag(found));
}

// SET VARIABLE: no current partition leaves the name as it was (undefined, or its old partition).
void Interp::setPartitionVariable(const std::string& name) {
  if (!disks) return notImplemented("SET VARIABLE");
  if (skipState() != 0) return;
  trace("* Setting variable \"%s\" to current partition.\n", name.c_str());
  // Keeps the tag and not the id, because partitionOfVariable later finds the partition through
  // findByTag. A tag of 0 means there is nothing to store.
  uint32_t tag = disks->getObjectTag(disks->sel.current_partition);
  if (tag == 0) return;
  vars.setPartition(name, tag);
}

// The partition a variable holds, as the snapshot stands; 0 for an unknown name or a partition
// that is gone.
uint32_t Interp::partitionOfVariable(const std::string& name) {
  // Names are compared exactly, including case, and the first match decides even if its tag leads
  // to no partition.
  for (const auto& v : vars.partition_variables)
    if (v.name == name) return disks->findByTag(v.tag);
  return 0;
}

// "All" is expressed as no current partition, kind 0 and an entry of 0 in the list. Entries
// already in selected_partitions stay in front of it.
void Interp::selectAllPartitions() {
  if (!disks) return notImplemented("SELECT PARTITIONS ALL");
  if (skipState() != 0) return;
  disks->sel.current_partition = 0;
  disks->sel.selection_kind = 0;
  disks->sel.selected_partitions.push_back(0);
}

// The free-space counterpart of selectPartition. It records kind 1 instead of 2 and leaves both
// the partition ids and the selected_partitions list as they were.
void Interp::selectFreeSpace(bool copy) {
  if (!disks) return notImplemented(copy ? "SELECT COPY FREESPACE" : "SELECT FREESPACE");
  if (skipState() != 0) return;
  Selection& s = disks->sel;
  DiskLayer& L = *disks;
  uint32_t disk = copy ? s.target_disk : s.current_disk;
  const int32_t n = disk_state.pending.number;
  const unsigned long un = U(uint32_t(n));
  uint32_t found = 0;
  switch (disk_state.pending.what) {
    case kFreeFirst: case kFreeLast: case kFreeLargest: case kFreeSmallest: {
      static const char* const words[] = {"first", "last", "largest", "smallest"};
      // Maps the four words to the layer's selectors, which leave out 2, the number that stands
      // for "extended" in the partition searches. For kFreeLargest the index is 23 - 21 = 2, so
      // the word is "largest" and the selector is 3.
      static const int which[] = {0, 1, 3, 4};
      trace("* Selecting %s freespace.\n", words[disk_state.pending.what - kFreeFirst]);
      found = L.selectFreeSpaceBy(disk, which[disk_state.pending.what - kFreeFirst]);
      break;
    }
    case kFreeNumber:
      trace("* Selecting freespace by number, number is - %d(0x%x).\n", n, unsigned(n));
      // The last argument separates the three searches by number: -1 for the plain one here, 1 for
      // primary and 0 for logical free space below.
      found = L.selectFreeSpaceByNumber(disk, n, -1);
      break;
    case kFreeOffset:
      trace("* Selecting freespace by start offset, start offset is - %lu(0x%lx).\n", un, un);
      found = L.selectFreeSpaceByStart(disk, uint32_t(n));
      break;
    case kFreeAddress:
      trace("* Selecting freespace by middle offset, middle offset is - %lu(0x%lx).\n", un, un);
      found = L.selectFreeSpaceByMiddle(disk, uint32_t(n));
      break;
    case kFreePrimary:
      trace("* Selecting primary freespace by number, number is - %d(0x%x).\n", n, unsigned(n));
      found = L.selectFreeSpaceByNumber(disk, n, 1);
      break;
    case kFreeLogical:
      trace("* Selecting logical freespace by number, number is - %d(0x%x).\n", n, unsigned(n));
      found = L.selectFreeSpaceByNumber(disk, n, 0);
      break;
    default: break;
  }
  // The kind is written together with the id, since copyPartition decides by target_selection_kind
  // whether target_free_space or target_partition is its destination.
  if (copy) {
    s.target_free_space = found;
    s.target_selection_kind = 1;
  } else {
    s.current_free_space = found;
    s.selection_kind = 1;
  }
}

// A nonzero only_list keeps the six selected ids and empties just the list. The selection kinds
// are not reset in either case.
void Interp::unselectAll(int32_t only_list) {
  if (!disks) return notImplemented("UNSELECT ALL");
  if (skipState() != 0) return;
  trace("* Unselecting all.\n");
  trace("\n\t* Clear selected partitions list only - %d(0x%x).\n", only_list, unsigned(only_list));
  Selection& s = disks->sel;
  if (!only_list)
    s.current_disk = s.current_partition = s.current_free_space = s.target_disk = s.target_partition =
        s.target_free_space = 0;
  s.selected_partitions.clear();
}

// The heading is traced before the layer is asked and the number after it, so both land on one
// line. The trace shows the size as unsigned, while the script receives the same 32 bits as a
// signed number.
int32_t Interp::diskValue(const char* feature, uint32_t disk) {
  if (!disks) return layerValue(feature);
  if (skipState() != 0) return 0;
  trace("* Getting size of disk. Result is: ");
  uint32_t v = disks->getDiskSizeKb(disk);
  trace("%lu(0x%lx).\n", U(v), U(v));
  return int32_t(v);
}

// which: 0 size, 1 free, 2 used, then the details fields 10 + n (type, start, end, boot size,
// root size, cluster size, FAT copies, root entries).
int32_t Interp::partitionValue(const char* feature, int which, uint32_t id) {
  // Valid values of which are 0 to 2 and 10 to 17; the gap lets the layer's detail fields keep
  // their own numbering from 0.
  if (!disks) return layerValue(feature);
  if (skipState() != 0) return 0;
  static const char* const heads[] = {
      "size of partition", "size of free space of partition", "size of used space of partition",
      "type of partition", "start sector of partition", "end sector of partition", "boot size of partition",
      "root size of partition", "cluster size of partition", "number of fat copies of partition",
      "number of files in root directory of partition"};
  // Closes the gap between the two ranges: which 10 gives heads[3], the type, and which 17 gives
  // heads[10], the root directory entries. A new heading therefore has to go at the place its
  // detail number demands.
  trace("* Getting %s. Result is: ", heads[which < 10 ? which : which - 7]);
  uint32_t v = 0;
  if (which == 0) v = disks->getPartitionSizeKb(id);
  else if (which == 1) v = disks->getPartitionFreeKb(id);
  else if (which == 2) v = disks->getPartitionUsedKb(id);
  else v = disks->detailsValue(id, which - 10);
  trace("%lu(0x%lx).\n", U(v), U(v));
  return int32_t(v);
}

// which: the bit of DiskLayer::partitionBit; negative: LOGICAL, the primary test inverted after
// its trace.
int32_t Interp::partitionTest(const char* feature, int which, uint32_t id) {
  // Finds the table row for the bit, traces the question, then applies up to two inversions: the
  // row's own before the trace and the LOGICAL one after it.
  if (!disks) return layerValue(feature);
  if (skipState() != 0) return 0;
  // A row with negated set asks the opposite of what its bit says: bit 14 set means the answer to
  // "partition unformatted" is FALSE.
  static const struct {
    int bit;
    bool negated;
    const char* head;
  } tests[] = {{0, false, "partition bootable"}, {1, false, "partition hidden"}, {2, false, "partition primary"},
               {8, false, "partition extended"}, {16, false, "filesystem of partition is fat"},
               {13, true, "partition unknown"},  // the file system is not recognised
               {14, true, "partition unformatted"}, {7, false, "partition errornoeuse"}, {12, false, "partition free"}};
  // LOGICAL shares row 2 with the primary test. For a primary partition the trace reads "partition
  // primary" and TRUE, r is true, invert is true, and the script gets 0.
  bool invert = which < 0;
  int bit = invert ? 2 : which;
  for (const auto& t : tests) {
    if (t.bit != bit) continue;
    trace("* Checking if %s. Result is: ", t.head);
    // Comparing two bools with != acts as an exclusive or, so the bit is flipped exactly where
    // negated is true.
    bool r = disks->partitionBit(id, bit) != t.negated;
    trace("%s", truth(r));
    return (r != invert) ? 1 : 0;
  }
  // A bit that has no row answers 0 and leaves no trace.
  return 0;
}

// Both forms, equal and not equal, go through one comparison of the numeric file system code. The
// trace shows the final answer, after the negation.
int32_t Interp::compareFileSystem(uint32_t id, bool equal, int32_t code) {
  if (!disks) return layerValue("FILESYSTEM");
  if (skipState() != 0) return 0;
  trace("* Comparing filesystem, does it %s\"%d\"? Result is: ", equal ? "equal" : "not equal", code);
  bool same = disks->getPartitionFsCode(id) == code;
  bool r = equal ? same : !same;
  trace("%s", truth(r));
  return r ? 1 : 0;
}

int32_t Interp::compareMount(uint32_t id, bool equal, const std::string& text) {
  if (!disks) return layerValue("MOUNT");
  if (skipState() != 0) return 0;
  trace("* Compare partition mount point, does it %s\"%s\"? Result is: ", equal ? "equal" : "not equal", text.c_str());
  // The layer is told which form is asked, so its answer already includes the negation and must
  // not be inverted again here.
  int32_t r = disks->compareMountPoint(id, equal, text);
  trace("%s", truth(r != 0));
  return r;
}

int32_t Interp::compareLabel(uint32_t id, bool equal, const std::string& text) {
  if (!disks) return layerValue("VOLUMELABEL");
  if (skipState() != 0) return 0;
  trace("* Comparing volume label of partition, does it %s\"%s\"? Result is: ", equal ? "equal" : "not equal",
        text.c_str());
  // Both sides are brought to exactly 11 characters, cut or padded with spaces, so that padding in
  // a stored label does not matter. "DATA" becomes "DATA" plus seven spaces, and "SYSTEMVOLUME1"
  // is cut to "SYSTEMVOLUM". Upper and lower case still differ.
  std::string key = text.substr(0, 11);
  key.resize(11, ' ');
  std::string label = disks->getPartitionLabel(id);
  label.resize(11, ' ');
  bool same = key == label;
  bool r = equal ? same : !same;
  trace("%s", truth(r));
  return r ? 1 : 0;
}

// The search has been done by the time the id arrives, so the test is just whether it is nonzero.
// It adds no trace of its own.
int32_t Interp::exists(const char* feature, uint32_t id) {
  if (!disks) return layerValue(feature);
  if (skipState() != 0) return 0;
  return id != 0 ? 1 : 0;
}

// kind must be 0, 1 or 2, because it indexes names when there is no layer. The status of the
// listing is recorded like that of an operation.
void Interp::listDiskInfo(int32_t disk, int32_t partition, int kind) {
  static const char* const names[] = {"LIST", "MOUNTLIST", "FULLLIST"};
  if (!disks) return notImplemented(names[kind]);
  if (skipState() != 0) return;
  trace("* Listing info about %d(0x%x) disk and %d(0x%x) partition. This is mount listing: %d(0x%x).\n", disk,
        unsigned(disk), partition, unsigned(partition), kind, unsigned(kind));
  uint32_t st = kind == 2 ? disks->printMountList(disk, partition) : disks->printList(disk, partition, 0, 0);
  recordResult(st);
}

}  // namespace scripts
