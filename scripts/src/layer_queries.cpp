// Queries of the snapshot: loops, tests and values of one entry, and the searches for disks and
// partitions. They change nothing but where a loop moves the current selection.
#include <cctype>
#include <cstring>

#include "layer.h"
#include "base/ByteOrder.h"

namespace scripts {

namespace q = quorl;
using Vexl::LoadLe32;

// Searches every disk for the entry. The index goes to position only on success, and callers that
// need just the disk leave it out. The result points into disks, so it holds only as long as that
// list is unchanged.
const SnapDisk* DiskLayer::diskOfPartition(uint32_t id, size_t* position) const {
  for (const auto& d : disks)
    for (size_t i = 0; i < d.parts.size(); ++i)
      if (d.parts[i].id() == id) {
        if (position) *position = i;
        return &d;
      }
  return nullptr;
}

// Gives the id of the first disk, or 0 when there is none, and leaves the selection to the caller.
// The tag of the loop's object goes into the caller's frame, with 0 for no object.
uint32_t DiskLayer::forLoopStartDisks(uint32_t& frame_disk_tag, uint32_t object) {
  frame_disk_tag = object ? getObjectTag(object) : 0;
  return disks.empty() ? 0 : disks.front().id();
}

uint32_t DiskLayer::forLoopStartPartitions(uint32_t& frame_part_tag, uint32_t disk, uint32_t object) {
  frame_part_tag = object ? getObjectTag(object) : 0;
  const SnapDisk* d = findDiskById(disk);
  return d && !d->parts.empty() ? d->parts.front().id() : 0;
}

// Returns 0 after moving the selection to the next disk, and 1 when the loop is over. An id that
// is no longer in the list also ends the loop, and the selection then stays as it was.
uint32_t DiskLayer::forLoopNextDisk(uint32_t disk) {
  for (size_t i = 0; i < disks.size(); ++i)
    if (disks[i].id() == disk) {
      if (i + 1 == disks.size()) return 1;
      sel.current_disk = disks[i + 1].id();
      return 0;
    }
  return 1;
}

uint32_t DiskLayer::forLoopNextPartition(uint32_t partition) {
  size_t pos = 0;
  const SnapDisk* d = diskOfPartition(partition, &pos);
  // An unknown partition and the last one on its disk both end the loop; it does not run on to the
  // next disk.
  if (!d || pos + 1 >= d->parts.size()) return 1;
  sel.current_partition = d->parts[pos + 1].id();
  return 0;
}

// which: 0 active, 1 hidden, 2 primary, 7 error (state bits); 8 + n: kind bit n; 16 FAT.
bool DiskLayer::partitionBit(uint32_t id, int which) const {
  const SnapPartition* p = findPartitionById(id);
  if (!p) return false;
  if (which == 16) return p->isFormatted() && p->fsCode() <= 2;
  // For example, which = 10 tests bit 2 of the kind byte, while which = 1 falls through to bit 1
  // of the state.
  if (which >= 8) return (p->kind() >> (which - 8)) & 1;
  return (p->state() >> which) & 1;
}

uint32_t DiskLayer::getDiskSizeKb(uint32_t disk) const {
  const SnapDisk* d = findDiskById(disk);
  // Two 512-byte sectors make one KB, so 2048 sectors give 1024 and an odd last sector is dropped.
  // An unknown disk gives 0, and the partition sizes below work the same way.
  return d ? d->sizeSectors() >> 1 : 0;
}

uint32_t DiskLayer::getPartitionSizeKb(uint32_t id) const {
  const SnapPartition* p = findPartitionById(id);
  return p ? p->size() >> 1 : 0;
}

uint32_t DiskLayer::getPartitionUsedKb(uint32_t id) const {
  const SnapPartition* p = findPartitionById(id);
  return p ? p->used() >> 1 : 0;
}

uint32_t DiskLayer::getPartitionFreeKb(uint32_t id) const {
  const SnapPartition* p = findPartitionById(id);
  return p ? p->unused() >> 1 : 0;
}

int32_t DiskLayer::getPartitionFsCode(uint32_t id) const {
  const SnapPartition* p = findPartitionById(id);
  return p ? p->fsCode() : 0;
}

std::string DiskLayer::getPartitionLabel(uint32_t id) const {
  const SnapPartition* p = findPartitionById(id);
  if (!p) return std::string();
  // The label field is 11 bytes and need not end in a NUL, so the length is given explicitly and
  // the text is then cut at the first NUL. Padding spaces stay in the result.
  std::string s(reinterpret_cast<const char*>(q::at(p->rec, q::part::label)), 11);
  size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

// which: 0 type byte, 1 start, 2 end, 3 boot size, 4 root size, 5 cluster size, 6 FAT copies,
// 7 root entries.
uint32_t DiskLayer::detailsValue(uint32_t id, int which) {
  // An id outside the snapshot is answered without asking the engine. Callers cannot tell a
  // failure from a value that is really 0.
  if (!findPartitionById(id)) return 0;
  std::array<uint8_t, q::kPartitionDetailsSize> d{};
  if (!readDetails(id, d)) return 0;
  const uint8_t* r = d.data();
  switch (which) {
    case 0: return q::get(r, q::details::type_byte);
    case 1: return q::get(r, q::details::start);
    case 2: return q::get(r, q::details::end);
    case 3: return q::get(r, q::details::boot_size);
    case 4: return q::get(r, q::details::root_size);
    case 5: return q::get(r, q::details::cluster_size);
    case 6: return q::get(r, q::details::fat_count);
    case 7: return q::get(r, q::details::root_entries);
    default: return 0;
  }
}

int32_t DiskLayer::compareMountPoint(uint32_t id, bool equal, const std::string& letter) {
  std::array<uint8_t, q::kPartitionDetailsSize> d{};
  // Unreadable details give 0 for both the equal and the unequal test, so a 0 from one does not
  // imply a 1 from the other.
  if (!readDetails(id, d)) return 0;
  uint8_t l = q::get(d, q::details::drive_letter);
  bool same;
  // Drive letter number 0 means that the partition has no letter, which matches only an empty
  // argument.
  if (l == 0) {
    same = letter.empty();
  } else {
    char c = letter.empty() ? 0 : letter[0];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    // Letters count from 1, so number 3 gives 'C'. Only the first character of the argument
    // counts, in either case: "c:" matches as well.
    same = c == char('A' - 1 + l);
  }
  return (equal ? same : !same) ? 1 : 0;
}

// Counts primary and other entries separately from 0 on each disk. For entries primary, other,
// other, primary, the third gets number 1 among the others and the fourth number 1 among the
// primaries. When the id is unknown it returns 1 and leaves the outputs untouched.
int DiskLayer::partitionIndexOf(uint32_t id, uint32_t& number, bool& primary, uint32_t& disk_position) const {
  for (size_t di = 0; di < disks.size(); ++di) {
    uint32_t prim = 0, other = 0;
    for (const auto& p : disks[di].parts) {
      if (p.id() == id) {
        primary = p.isPrimary();
        number = primary ? prim : other;
        disk_position = uint32_t(di);
        return 0;
      }
      (p.isPrimary() ? prim : other)++;
    }
  }
  return 1;
}

// hd for 1 to 26 and sd for 28 to 53, as the designators HDA and SDA count; other numbers name no disk.
bool DiskLayer::makeLinuxDiskName(int32_t n, std::string& out) {
  if (n >= 1 && n <= 26) out = std::string("hd") + char('a' + n - 1);
  else if (n >= 28 && n <= 53) out = std::string("sd") + char('a' + n - 28);
  else return false;
  return true;
}

// Numbers from 0 up are matched with the BIOS number in the snapshot; negative ones stand for a
// Linux disk name and need the engine's partition details. The list position is left in
// last_found_disk_position, or -1 when nothing is found.
uint32_t DiskLayer::findDiskByNumber(int32_t number) {
  last_found_disk_position = -1;
  if (number >= 0) {
    // Small numbers are counted from the first BIOS disk and larger ones are already BIOS numbers,
    // so 0 and kFirstBiosDisk name the same disk.
    uint32_t bios = uint32_t(number) < q::kFirstBiosDisk ? uint32_t(number) + q::kFirstBiosDisk : uint32_t(number);
    for (size_t i = 0; i < disks.size(); ++i)
      if (q::get(disks[i].rec, q::disk::bios_number) == bios) {
        last_found_disk_position = int32_t(i);
        return disks[i].id();
      }
    return 0;
  }
  std::string name;
  // INT32_MIN has no positive counterpart in 32 bits, so it is refused before the negation. As an
  // example, -1 becomes hda and -28 becomes sda.
  if (number == INT32_MIN || !makeLinuxDiskName(-number, name)) return 0;
  std::string prefix = "/dev/" + name;
  for (size_t i = 0; i < disks.size(); ++i) {
    if (disks[i].parts.empty()) continue;
    std::array<uint8_t, q::kPartitionDetailsSize> d{};
    // The first entry with a device name tells the disk's name (a leading free space has none).
    for (const auto& p : disks[i].parts) {
      // When the details cannot be read, only this disk is given up and the search goes on with
      // the next one.
      if (!readDetails(p.id(), d)) break;
      const char* n = reinterpret_cast<const char*>(q::at(d, q::details::linux_name));
      if (strnlen(n, q::details::kLinuxNameCapacity) == 0) continue;
      // Only the prefix is compared, so a partition named /dev/hda1 identifies the disk hda.
      if (std::strncmp(n, prefix.c_str(), prefix.size()) == 0) {
        last_found_disk_position = int32_t(i);
        return disks[i].id();
      }
      // The first entry that has a name decides for its disk, so the remaining ones need no
      // request to the engine.
      break;
    }
  }
  return 0;
}

// Numbers entries from 0 in list order, free spaces included.
uint32_t DiskLayer::findPartitionByNumber(uint32_t disk, int32_t n) const {
  const SnapDisk* d = findDiskById(disk);
  if (!d || n < 0 || size_t(n) >= d->parts.size()) return 0;
  return d->parts[size_t(n)].id();
}

uint32_t DiskLayer::findPartitionFrom(uint32_t id, int32_t n) const {
  size_t pos = 0;
  const SnapDisk* d = diskOfPartition(id, &pos);
  // Counts forward from the entry itself, so n = 0 returns the same id. A step past the end of the
  // disk gives 0.
  if (!d || n < 0 || pos + size_t(n) >= d->parts.size()) return 0;
  return d->parts[pos + size_t(n)].id();
}

uint32_t DiskLayer::findPartitionBefore(uint32_t disk, uint32_t id, int32_t n) const {
  const SnapDisk* d = findDiskById(disk);
  if (!d || n < 0) return 0;
  for (size_t i = 0; i < d->parts.size(); ++i)
    if (d->parts[i].id() == id) return size_t(n) <= i ? d->parts[i - size_t(n)].id() : 0;
  return 0;
}

uint32_t DiskLayer::findPartitionByLabel(uint32_t disk, const std::string& label) const {
  if (label.size() > 11) return 0;
  // The label is compared as the full 11-byte field, so a short one is padded with spaces: DATA
  // gets seven. Case must match, and longer labels are refused first, which also keeps the padding
  // length from wrapping.
  std::string key = label + std::string(11 - label.size(), ' ');
  const SnapDisk* d = findDiskById(disk);
  if (!d) return 0;
  for (const auto& p : d->parts)
    if (std::memcmp(q::at(p.rec, q::part::label), key.data(), 11) == 0) return p.id();
  return 0;
}

uint32_t DiskLayer::findPartitionByDriveLetter(const std::string& letter) const {
  uint32_t found = 0;
  if (letter.size() != 1) return 0;
  for (const auto& d : disks)
    for (const auto& p : d.parts) {
      uint32_t n = q::part::driveLetterNumber(p.driveLetter());
      if (n == 0) continue;
      // Both sides are lower case and the number counts from 1, so 3 is compared as 'c'. The
      // search goes on after a match, so the last matching partition wins.
      if (std::tolower((unsigned char)letter[0]) == int('a' + n - 1)) found = p.id();
    }
  return found;
}

// Takes the name without /dev/ and compares it in full, unlike the disk search. Each partition
// costs a request to the engine, unreadable ones are skipped, and the last match wins.
uint32_t DiskLayer::findPartitionByLinuxName(const std::string& name) {
  uint32_t found = 0;
  std::string want = "/dev/" + name;
  for (const auto& d : disks)
    for (const auto& p : d.parts) {
      std::array<uint8_t, q::kPartitionDetailsSize> det{};
      if (!readDetails(p.id(), det)) continue;
      const char* n = reinterpret_cast<const char*>(q::at(det, q::details::linux_name));
      if (std::string(n, strnlen(n, q::details::kLinuxNameCapacity)) == want) found = p.id();
    }
  return found;
}

namespace {
// first, last, extended, largest, smallest over the entries that `keep` accepts.
template <class Keep>
uint32_t pick(const SnapDisk* d, int which, Keep keep) {
  if (!d) return 0;
  uint32_t found = 0, best = 0;
  bool any = false;
  for (const auto& p : d->parts) {
    if (!keep(p)) continue;
    bool take = false;
    switch (which) {
      case 0: take = !any; break;
      case 1: take = true; break;
      // found stays 0 until an extended entry is taken, so the first one is kept.
      case 2: take = found == 0 && p.isExtended(); break;
      // Sizes 10, 30, 30, 20 give the third entry as the largest. The first accepted entry is
      // taken whatever its size, because best holds nothing yet.
      case 3: take = !any || p.size() >= best; break;  // ties go to the later entry
      case 4: take = !any || p.size() <= best; break;
      default: break;
    }
    if (take) {
      found = p.id();
      best = p.size();
    }
    // Set for every accepted entry, taken or not, so that "first" and the size searches know
    // whether one came before.
    any = true;
  }
  return found;
}
}  // namespace

uint32_t DiskLayer::findPartitionBy(uint32_t disk, int which) const {
  // Free spaces are entries too and take part here.
  return pick(findDiskById(disk), which, [](const SnapPartition&) { return true; });
}

uint32_t DiskLayer::selectFreeSpaceBy(uint32_t disk, int which) const {
  return pick(findDiskById(disk), which, [](const SnapPartition& p) { return p.isFree(); });
}

uint32_t DiskLayer::selectPartitionByStart(uint32_t disk, uint32_t sector) const {
  const SnapDisk* d = findDiskById(disk);
  if (!d) return 0;
  for (const auto& p : d->parts)
    if (p.start() == sector) return p.id();
  return 0;
}

uint32_t DiskLayer::selectPartitionByMiddle(uint32_t disk, uint32_t sector, bool whole) const {
  const SnapDisk* d = findDiskById(disk);
  if (!d) return 0;
  for (const auto& p : d->parts) {
    // An extended partition spans its logical ones, so a range test would return it in their
    // place. It matches by its exact start alone.
    if (p.isExtended()) {
      if (p.start() == sector) return p.id();
      continue;
    }
    // The sum is made in 64 bits so that it cannot wrap near the top of the sector range. With
    // start 100, size 50 and whole false, sectors 100 to 125 match.
    uint64_t end = uint64_t(p.start()) + (whole ? p.size() : p.size() / 2);
    if (p.start() <= sector && sector <= end) return p.id();
  }
  return 0;
}

uint32_t DiskLayer::selectPrimaryByNumber(uint32_t disk, int32_t n, bool primary) const {
  const SnapDisk* d = findDiskById(disk);
  if (!d || n < 0) return 0;
  int32_t i = 0;
  for (const auto& p : d->parts)
    if (p.isPrimary() == primary && i++ == n) return p.id();
  return 0;
}

uint32_t DiskLayer::selectFreeSpaceByNumber(uint32_t disk, int32_t n, int primary) const {
  const SnapDisk* d = findDiskById(disk);
  if (!d || n < 0) return 0;
  int32_t i = 0;
  for (const auto& p : d->parts) {
    // A negative value accepts any free space, 1 only those marked primary and 0 only the others.
    if (!p.isFree() || (primary >= 0 && p.isPrimary() != (primary == 1))) continue;
    if (i++ == n) return p.id();
  }
  return 0;
}

uint32_t DiskLayer::selectFreeSpaceByStart(uint32_t disk, uint32_t kb) const {
  const SnapDisk* d = findDiskById(disk);
  uint32_t found = 0;
  if (!d) return 0;
  for (const auto& p : d->parts)
    if (p.isFree() && (p.start() >> 1) == kb) found = p.id();
  return found;
}

uint32_t DiskLayer::selectFreeSpaceByMiddle(uint32_t disk, uint32_t kb) const {
  const SnapDisk* d = findDiskById(disk);
  uint32_t found = 0;
  if (!d) return 0;
  // The end is exclusive: a free space at sector 2048 with 4096 sectors covers KB 1024 to 3071,
  // and 3072 belongs to what follows.
  for (const auto& p : d->parts)
    if (p.isFree() && (p.start() >> 1) <= kb && kb < ((uint64_t(p.start()) + p.size()) >> 1)) found = p.id();
  return found;
}

}  // namespace scripts
