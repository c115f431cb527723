/*
 * Turns the MBR and the EBR chain of a disk image into a sorted list of entries and back again.
 * readLayout parses the table, probes what the partitions hold, records in `unchangeable` why a
 * disk must be left alone, and ends by filling the gaps through computeFreeSpaces. writeLayout
 * goes the other way, and uses tableImage as the common text form to compare the plan with the
 * disk before and after writing. Sector sums are made in 64 bits because table fields are 32 bits
 * wide and their sum can exceed that.
 */
#include "layout.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "image.h"
#include "view_device.h"
#include "volume_work.h"
#include "base/ByteOrder.h"

namespace quorl {
namespace {

using Vexl::LoadLe16;
using Vexl::LoadLe32;
using Vexl::StoreLe16;
using Vexl::StoreLe32;

constexpr uint32_t kTable = 446;
constexpr uint32_t kMaxLogicals = 256;

struct RawEntry {
  uint8_t boot, type;
  uint32_t start, size;
};

// Entry i lies at 446 + 16 * i, so entry 3 covers bytes 494 to 509 and ends just before the
// signature at 510. Valid for i from 0 to 3; nothing is checked here.
RawEntry rawEntry(const uint8_t* sector, int i) {
  const uint8_t* e = sector + kTable + 16 * i;
  return {e[0], e[4], LoadLe32(e + 8), LoadLe32(e + 12)};
}

// Type 0 leaves sixteen zero bytes whatever the other arguments are, which is how writeLayout
// empties a slot.
void putEntry(uint8_t* sector, int i, uint8_t boot, uint8_t type, uint32_t start, uint32_t size) {
  uint8_t* e = sector + kTable + 16 * i;
  std::memset(e, 0, 16);
  if (type == 0) return;
  e[0] = boot;
  // LBA only: the CHS fields say "beyond CHS".
  e[1] = 0xFE;
  e[2] = 0xFF;
  e[3] = 0xFF;
  e[4] = type;
  e[5] = 0xFE;
  e[6] = 0xFF;
  e[7] = 0xFF;
  StoreLe32(e + 8, start);
  StoreLe32(e + 12, size);
}

// `hi` is exclusive: a partition may end exactly on it. An empty range never fits.
bool fits(uint64_t start, uint64_t size, uint64_t lo, uint64_t hi) {
  return size > 0 && start >= lo && start + size <= hi;
}

void sortTop(std::vector<Entry>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) { return a.start < b.start; });
}

// The entries in engine order: table entries by start, each extended one followed by its inside.
void order(Disk& d) {
  std::vector<Entry> top, inside;
  for (auto& e : d.entries) (e.inside ? inside : top).push_back(std::move(e));
  sortTop(top);
  sortTop(inside);
  d.entries.clear();
  for (auto& e : top) {
    bool ext = e.kind == EntryKind::Extended;
    d.entries.push_back(std::move(e));
    if (ext)
      for (auto& i : inside) d.entries.push_back(std::move(i));
  }
}

// Sectors in use on a FAT volume: the areas before the data, and every cluster its FAT does not
// mark free. A table that does not fit the partition counts as nothing used.
uint32_t fatUsedSectors(const DiskImage& img, uint32_t start, uint32_t size, const uint8_t* boot, bool fat32) {
  // All fields come from the boot sector: the 16-bit total and FAT size win when not zero, else
  // their 32-bit forms are used. The root directory is rounded up to sectors: 512 entries of 32
  // bytes take 32 sectors, while FAT32 has 0 entries there and adds none.
  uint32_t reserved = LoadLe16(boot + 14), fats = boot[16], root = LoadLe16(boot + 17), spc = boot[13];
  uint32_t total = LoadLe16(boot + 19) ? LoadLe16(boot + 19) : LoadLe32(boot + 32);
  uint32_t fat_size = LoadLe16(boot + 22) ? LoadLe16(boot + 22) : LoadLe32(boot + 36);
  uint64_t meta = uint64_t(reserved) + uint64_t(fats) * fat_size + (uint64_t(root) * 32 + 511) / 512;
  // Besides rejecting odd sizes, this keeps the division by `spc` and the subtraction below from
  // failing on a damaged boot sector.
  if (spc == 0 || total > size || meta >= total || fat_size == 0) return 0;
  uint64_t clusters = (total - meta) / spc;
  // Below 4085 clusters the entries are 12 bits wide; that count, not the name in the boot sector,
  // decides how the table is decoded here.
  int bits = fat32 ? 32 : clusters < 4085 ? 12 : 16;
  if (uint64_t(fat_size) * 512 * 8 < (clusters + 2) * uint64_t(bits == 12 ? 12 : bits)) return 0;
  // Two entries come before the first cluster's. With 2847 clusters in 12 bits that is (2849 * 3 +
  // 1) / 2 = 4274 bytes, so 9 sectors. Rounding up keeps the two-byte read of the last entry
  // inside the buffer.
  uint64_t bytes = bits == 12 ? ((clusters + 2) * 3 + 1) / 2 : (clusters + 2) * (bits / 8);
  uint64_t fat_sectors = (bytes + 511) / 512;
  // Only what the image holds is read (and allocated).
  if (uint64_t(start) + reserved + fat_sectors > img.sectors() || fat_sectors > (uint64_t(256) << 11)) return 0;
  std::vector<uint8_t> fat(fat_sectors * 512);
  if (!img.read(uint64_t(start) + reserved, uint32_t(fat.size() / 512), fat.data())) return 0;
  uint64_t used = 0;
  // Entries 0 and 1 describe no cluster, so counting starts at 2.
  for (uint64_t c = 2; c < clusters + 2; ++c) {
    uint32_t v;
    if (bits == 12) {
      // Two 12-bit entries share three bytes: cluster 2 is the low 12 bits at byte 3, cluster 3
      // the high 12 bits at byte 4.
      uint16_t pair = LoadLe16(fat.data() + c * 3 / 2);
      v = (c & 1) ? pair >> 4 : pair & 0xFFF;
    } else if (bits == 16) {
      v = LoadLe16(fat.data() + c * 2);
    } else {
      // The top four bits of a FAT32 entry are reserved and must not make a free cluster look
      // used.
      v = LoadLe32(fat.data() + c * 4) & 0x0FFFFFFF;
    }
    if (v != 0) ++used;
  }
  uint64_t sectors = meta + used * spc;
  return uint32_t(std::min<uint64_t>(sectors, size));
}

}  // namespace

// Recognition goes by content in the first 4 KiB, and the first match wins: NTFS, FAT, Ext, HFS+,
// then swap. A partition under 8 sectors, or one that cannot be read, comes back unrecognised with
// a blank label.
FsInfo probeFileSystem(const DiskImage& img, uint32_t start, uint32_t size, uint8_t type, const SectorRead* over) {
  FsInfo fs;
  if (size < 8) return fs;
  uint8_t b[4096];
  if (!(over ? (*over)(start, 8, b) : img.read(start, 8, b))) return fs;
  // Pads with blanks and stops at a zero byte or after 11 characters, so a short label never keeps
  // the tail of an earlier one.
  auto setLabel = [&](const uint8_t* p, size_t n) {
    fs.label.fill(' ');
    for (size_t i = 0; i < n && i < 11 && p[i]; ++i) fs.label[i] = char(p[i]);
  };
  // Labels and used space that live in the volume's own metadata (NTFS, Ext, HFS+) are read through
  // the engine's driver, as the files are.
  auto readFacts = [&] {
    VolumeFacts f;
    if (over) {
      ViewDevice device(const_cast<DiskImage&>(img), *over, start, size);
      if (!readVolumeFacts(device, f)) return;
    } else if (!readVolumeFacts(img.path(), start, size, f)) {
      return;
    }
    std::string l = f.label;
    // The loop steps back over UTF-8 continuation bytes. Ten ASCII letters and a two-byte
    // character make 12 bytes; byte 11 is a continuation, so the cut falls at 10 and drops the
    // whole character.
    if (l.size() > 11) {
      // Cut to 11 bytes of whole characters.
      size_t lead = 11;
      while (lead > 0 && (static_cast<unsigned char>(l[lead]) & 0xC0) == 0x80) --lead;
      l.resize(lead);
    }
    setLabel(reinterpret_cast<const uint8_t*>(l.data()), l.size());
    fs.used = uint32_t(std::min<uint64_t>(f.used_sectors, size));
  };
  bool boot_sig = b[510] == 0x55 && b[511] == 0xAA;
  if (boot_sig && std::memcmp(b + 3, "NTFS    ", 8) == 0) {
    fs.code = 4;
    fs.recognised = fs.formatted = true;
    fs.cluster = b[13];
    fs.serial = LoadLe32(b + 72);
    readFacts();
    return fs;
  }
  if (boot_sig && LoadLe16(b + 11) == 512 && b[13] != 0 && b[16] != 0) {
    uint16_t root = LoadLe16(b + 17);
    // FAT32 has no fixed root directory and a zero 16-bit FAT size; its extended fields then begin
    // at byte 64 instead of 36.
    bool fat32 = root == 0 && LoadLe16(b + 22) == 0;
    const uint8_t* ext = b + (fat32 ? 64 : 36);  // extended BPB
    // Either the extended signature 0x29 or the name "FAT" is enough, so that a boot sector with a
    // plausible BPB but neither of them is not taken for FAT.
    if (ext[2] == 0x29 || std::memcmp(ext + 18, "FAT", 3) == 0) {
      fs.recognised = fs.formatted = true;
      fs.cluster = b[13];
      fs.fats = b[16];
      fs.root_entries = root;
      fs.reserved = LoadLe16(b + 14);
      fs.serial = LoadLe32(ext + 3);
      setLabel(ext + 7, 11);
      if (fat32) fs.code = 2;
      else fs.code = std::memcmp(ext + 18, "FAT12", 5) == 0 ? 1 : 0;
      // fatUsedSectors reads the image itself, not `over`, so `used` stays 0 for a view through an
      // overlay.
      if (!over) fs.used = fatUsedSectors(img, start, size, b, fat32);
      return fs;
    }
  }
  // The Ext superblock starts at byte 1024, with its magic at offset 56. Bit 0x4 of the field at
  // 92 marks a journal and selects code 8 over 5.
  if (LoadLe16(b + 1024 + 56) == 0xEF53) {
    fs.recognised = fs.formatted = true;
    fs.code = (LoadLe32(b + 1024 + 92) & 0x4) ? 8 : 5;
    // The superblock's own label stands if readFacts fails; otherwise it is replaced by the one
    // cut on whole characters.
    setLabel(b + 1024 + 120, 11);
    fs.serial = LoadLe32(b + 1024 + 104);
    readFacts();
    return fs;
  }
  // HFS+ and HFSX volume headers: signature and version, big-endian.
  if ((std::memcmp(b + 1024, "H+\0\x04", 4) == 0 || std::memcmp(b + 1024, "HX\0\x05", 4) == 0)) {
    fs.recognised = fs.formatted = true;
    fs.code = 23;
    readFacts();
    return fs;
  }
  // The signature fills the last ten bytes of a 4 KiB page: 4086 + 10 = 4096.
  if (std::memcmp(b + 4086, "SWAPSPACE2", 10) == 0) {
    fs.recognised = fs.formatted = true;
    fs.code = 7;
    return fs;
  }
  if (std::memcmp(b + 4086, "SWAP-SPACE", 10) == 0) {
    fs.recognised = fs.formatted = true;
    fs.code = 6;
    return fs;
  }
  (void)type;
  return fs;
}

namespace {

// A disk of the GUID partition table: its protective entry, or its header in sector 1.
bool isGpt(const DiskImage& img, const SectorRead& read, const uint8_t* mbr) {
  for (int i = 0; i < 4; ++i)
    if (rawEntry(mbr, i).type == 0xEE) return true;
  uint8_t s[512];
  return img.sectors() > 1 && read(1, 1, s) && std::memcmp(s, "EFI PART", 8) == 0;
}

// The first inconsistency of a table as read: an entry outside its container, or two entries of
// one level over the same sectors (a logical partition with its EBR). Empty when there is none.
std::string inconsistency(const Disk& d) {
  auto number = [](const Entry& x) { return std::to_string(x.linux_number); };
  for (const auto& x : d.entries)
    if (x.error)
      return x.inside ? "logical partition " + number(x) + " lies outside its extended partition"
                      : "partition " + number(x) + " runs past the end of the disk";
  for (size_t i = 0; i < d.entries.size(); ++i)
    for (size_t j = i + 1; j < d.entries.size(); ++j) {
      const Entry &a = d.entries[i], &b = d.entries[j];
      if (a.inside != b.inside) continue;
      // A logical partition occupies the range from its EBR to its end. Ranges are half-open: one
      // ending at 6144 does not overlap another whose EBR is at 6144. Entries of different levels
      // are skipped, since logical partitions lie within the extended one by design.
      uint64_t a0 = a.inside ? a.ebr : a.start, b0 = b.inside ? b.ebr : b.start;
      if (a0 < uint64_t(b.start) + b.size && b0 < uint64_t(a.start) + a.size)
        return "partitions " + number(a) + " and " + number(b) + " overlap";
    }
  return {};
}

}  // namespace

// Returns false only when sector 0 cannot be read. A damaged table still returns true, with the
// faulty entries marked and the reason in `unchangeable`, so callers must look there before
// changing the disk.
bool readLayout(const DiskImage& img, Disk& d, std::string& error, const SectorRead* over, bool probe) {
  const SectorRead read = over ? *over : SectorRead([&img](uint64_t s, uint32_t n, uint8_t* out) {
    return img.read(s, n, out);
  });
  d.sectors = img.sectors();
  d.entries.clear();
  d.has_table = false;
  d.unchangeable.clear();
  std::string chain_fault;
  uint8_t mbr[512];
  if (d.sectors == 0 || !read(0, 1, mbr)) {
    error = "cannot read the master boot record";
    return false;
  }
  // Table entries hold 32-bit sectors, so space past that limit is neither accepted for partitions
  // nor offered as free.
  uint64_t limit = std::min<uint64_t>(d.sectors, 0xFFFFFFFFull);
  if (mbr[510] == 0x55 && mbr[511] == 0xAA && isGpt(img, read, mbr)) {
    // Its partitions are in the GPT: none is listed, and nothing is written to it.
    d.has_table = true;
    d.signature = LoadLe32(mbr + 440);
    d.unchangeable = "a GPT disk: this disk engine changes MBR disks only";
    // Leaves before computeFreeSpaces, so no free space is listed on a GPT disk either.
    return true;
  }
  if (mbr[510] == 0x55 && mbr[511] == 0xAA) {
    d.has_table = true;
    d.signature = LoadLe32(mbr + 440);
    const Entry* extended = nullptr;
    for (int i = 0; i < 4; ++i) {
      RawEntry r = rawEntry(mbr, i);
      if (r.type == 0 || r.size == 0) continue;
      Entry e;
      e.kind = ptype::isExtended(r.type) ? EntryKind::Extended : EntryKind::Primary;
      e.start = r.start;
      e.size = r.size;
      e.type = r.type;
      e.active = r.boot == 0x80;
      e.slot = i;
      e.linux_number = i + 1;
      e.error = !fits(r.start, r.size, 1, limit);
      d.entries.push_back(e);
    }
    // The chain is followed from the first extended entry that fits the disk; one marked as an
    // error is listed but not entered.
    for (const auto& e : d.entries)
      if (e.kind == EntryKind::Extended && !e.error) {
        extended = &e;
        break;
      }
    if (extended) {
      uint32_t ext_start = extended->start;
      uint64_t ext_end = uint64_t(extended->start) + extended->size;
      uint32_t ebr = ext_start;
      std::set<uint32_t> seen;
      int number = 5;
      std::vector<Entry> logicals;
      // A bounded walk: a chain that loops or leaves the extended partition ends there.
      while (seen.size() < kMaxLogicals) {
        if (!seen.insert(ebr).second) {
          chain_fault = "the chain of logical partitions loops";
          break;
        }
        uint8_t s[512];
        if (!read(ebr, 1, s) || s[510] != 0x55 || s[511] != 0xAA) break;
        // The two entries count from different bases: the partition's start from this EBR, the
        // link's start from the extended partition. With both at 4096, a start of 2048 means
        // sector 6144; a link of 206848 read in any EBR of the chain means 210944.
        RawEntry l = rawEntry(s, 0), next = rawEntry(s, 1);
        if (l.type != 0 && l.size != 0) {
          Entry e;
          e.kind = EntryKind::Logical;
          e.inside = true;
          e.start = uint32_t(uint64_t(ebr) + l.start);
          e.size = l.size;
          e.type = l.type;
          e.active = l.boot == 0x80;
          e.ebr = ebr;
          // An EBR that holds only a link takes no number, so the numbers from 5 up stay without
          // gaps.
          e.linux_number = number++;
          // The lower bound is the sector after the EBR: a partition must not cover its own
          // record.
          e.error = !fits(uint64_t(ebr) + l.start, l.size, uint64_t(ebr) + 1, ext_end);
          logicals.push_back(e);
        }
        if (next.type == 0 || next.size == 0) break;
        uint64_t n = uint64_t(ext_start) + next.start;
        // A link back to the first EBR counts as leaving too, since no later link may point at the
        // start.
        if (n <= ext_start || n >= ext_end) {
          chain_fault = "the chain of logical partitions leaves its extended partition";
          break;
        }
        ebr = uint32_t(n);
      }
      for (auto& l : logicals) d.entries.push_back(l);
    }
  }
  for (auto& e : d.entries)
    if (probe && e.kind != EntryKind::Extended && !e.error) e.fs = probeFileSystem(img, e.start, e.size, e.type, over);
  // A broken chain is reported before overlaps, and below an image that cannot be written is
  // reported before both.
  std::string fault = chain_fault.empty() ? inconsistency(d) : chain_fault;
  if (img.readOnlyError() != 0)
    d.unchangeable = img.path() + ": " + std::strerror(img.readOnlyError()) + ": this disk engine cannot change it";
  else if (!fault.empty())
    d.unchangeable = "its partition table is inconsistent (" + fault + "): this disk engine does not change it";
  computeFreeSpaces(d);
  return true;
}

// Reads the image directly, without an overlay and without probing file systems. A disk that
// cannot be read and one without entries both give an empty string.
std::string tableOnDisk(const DiskImage& img) {
  Disk d;
  std::string error;
  return readLayout(img, d, error, nullptr, false) ? tableImage(d) : std::string();
}

void computeFreeSpaces(Disk& d) {
  // Free spaces are rebuilt from nothing; one that begins at the same sector on the same level
  // keeps its key and tag, even if its size changed.
  std::map<std::pair<bool, uint32_t>, std::pair<uint64_t, std::string>> old;  // keep key and tag by place
  std::vector<Entry> parts;
  for (auto& e : d.entries) {
    if (e.kind == EntryKind::Free) old[{e.inside, e.start}] = {e.key, e.tag};
    else parts.push_back(e);
  }
  uint64_t limit = std::min<uint64_t>(d.sectors, 0xFFFFFFFFull);
  // Sweeps the sorted used ranges from `lo`. With one partition at 2048 to 206848 on a disk of
  // 409600 sectors, the gap from 1 to 2048 has 2047 sectors and is dropped as under
  // kMinFreeSectors, while 206848 to 409600 becomes a free space of 202752.
  auto addGaps = [&](bool inside, uint64_t lo, uint64_t hi, std::vector<std::pair<uint64_t, uint64_t>> used) {
    std::sort(used.begin(), used.end());
    uint64_t at = lo;
    std::vector<Entry> out;
    auto gap = [&](uint64_t a, uint64_t b) {
      if (b <= a || b - a < kMinFreeSectors) return;
      Entry f;
      f.kind = EntryKind::Free;
      f.inside = inside;
      f.start = uint32_t(a);
      f.size = uint32_t(b - a);
      auto it = old.find({inside, f.start});
      if (it != old.end()) {
        f.key = it->second.first;
        f.tag = it->second.second;
      }
      parts.push_back(f);
    };
    for (auto [a, b] : used) {
      if (a > at) gap(at, std::min(a, hi));
      // The maximum matters when ranges overlap or nest: a shorter one must not move the position
      // back into used space.
      at = std::max(at, b);
    }
    gap(at, hi);
  };
  std::vector<std::pair<uint64_t, uint64_t>> top, in;
  const Entry* ext = nullptr;
  for (const auto& e : parts) {
    // An entry that does not fit takes no space, or its bogus range would hide real gaps.
    if (e.error) continue;
    if (!e.inside) top.push_back({e.start, uint64_t(e.start) + e.size});
    else in.push_back({e.ebr, uint64_t(e.start) + e.size});
    if (e.kind == EntryKind::Extended && !ext) ext = &e;
  }
  std::vector<std::pair<uint64_t, uint64_t>> in_copy = in;
  uint64_t ext_lo = 0, ext_hi = 0;
  // The bounds are copied out because addGaps appends to `parts`, which can move the entry `ext`
  // points to; after that `ext` is only tested for null.
  if (ext) {
    ext_lo = ext->start;
    ext_hi = uint64_t(ext->start) + ext->size;
  }
  addGaps(false, d.has_table || !d.entries.empty() ? 1 : 1, limit, top);
  if (ext) addGaps(true, ext_lo, ext_hi, in_copy);
  d.entries = std::move(parts);
  order(d);
}

// An active NTFS partition in slot 0 gives "0:0:7:1:2048:409600;". Entries follow the vector's
// order, so two tables compare equal only when both are in engine order. Free spaces, names and
// file-system facts do not count.
std::string tableImage(const Disk& d) {
  std::string s;
  for (const auto& e : d.entries) {
    if (e.kind == EntryKind::Free) continue;
    s += std::to_string(e.slot) + ":" + std::to_string(e.ebr) + ":" + std::to_string(e.type) + ":" +
         std::to_string(e.active) + ":" + std::to_string(e.start) + ":" + std::to_string(e.size) + ";";
  }
  return s;
}

bool writeLayout(DiskImage& img, Disk& d, std::string& error) {
  // Held against the disk itself, not against what an older view thought it held: the batches
  // applied before this one, and this one's own work, may have written it since.
  const std::string now = tableImage(d);
  if (now == tableOnDisk(img)) return true;
  uint8_t mbr[512];
  if (!img.read(0, 1, mbr)) {
    error = "cannot read the master boot record";
    return false;
  }
  // With a valid signature the first 446 bytes, boot code and disk signature included, are kept as
  // read; without one the sector starts from zeros.
  if (!(mbr[510] == 0x55 && mbr[511] == 0xAA)) std::memset(mbr, 0, sizeof mbr);
  // All four slots are emptied first, so that a deleted partition does not survive in its old
  // slot.
  for (int i = 0; i < 4; ++i) putEntry(mbr, i, 0, 0, 0, 0);
  const Entry* ext = nullptr;
  std::vector<const Entry*> logicals;
  for (const auto& e : d.entries) {
    if (e.kind == EntryKind::Free) continue;
    if (e.kind == EntryKind::Logical) {
      logicals.push_back(&e);
      continue;
    }
    if (e.slot < 0 || e.slot > 3) {
      error = "a table entry without a slot";
      return false;
    }
    putEntry(mbr, e.slot, e.active ? 0x80 : 0, e.type, e.start, e.size);
    if (e.kind == EntryKind::Extended) ext = &e;
  }
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  if (!logicals.empty() && !ext) {
    error = "logical partitions without an extended partition";
    return false;
  }
  if (ext) {
    std::sort(logicals.begin(), logicals.end(), [](const Entry* a, const Entry* b) { return a->start < b->start; });
    // The chain begins at the extended partition's start: when the first logical partition lies
    // further in, an EBR there holds only the link to it.
    if (!logicals.empty() && logicals[0]->ebr != ext->start) {
      uint8_t head[512];
      std::memset(head, 0, sizeof head);
      const Entry& n = *logicals[0];
      // The link counts from the extended partition and its size runs from the next EBR to the end
      // of that partition. With the extended at 4096, an EBR at 6144 and a partition of 2048
      // sectors at 8192, it is start 2048, size 4096.
      putEntry(head, 1, 0, ptype::kExtendedChs, n.ebr - ext->start, n.start + n.size - n.ebr);
      head[510] = 0x55;
      head[511] = 0xAA;
      if (!img.write(ext->start, 1, head)) {
        error = "cannot write an extended boot record";
        return false;
      }
    }
    // Runs once even without logical partitions, to put an empty EBR at the start of the extended
    // one; otherwise a stale chain there would be read back.
    for (size_t i = 0; i < logicals.size() || (i == 0 && logicals.empty()); ++i) {
      uint8_t s[512];
      std::memset(s, 0, sizeof s);
      uint32_t at = logicals.empty() ? ext->start : logicals[i]->ebr;
      if (!logicals.empty()) {
        const Entry& l = *logicals[i];
        // Unlike the link below, this start counts from the partition's own EBR.
        putEntry(s, 0, l.active ? 0x80 : 0, l.type, l.start - at, l.size);
        if (i + 1 < logicals.size()) {
          const Entry& n = *logicals[i + 1];
          putEntry(s, 1, 0, ptype::kExtendedChs, n.ebr - ext->start, n.start + n.size - n.ebr);
        }
      }
      s[510] = 0x55;
      s[511] = 0xAA;
      if (!img.write(at, 1, s)) {
        error = "cannot write an extended boot record";
        return false;
      }
      if (logicals.empty()) break;
    }
  }
  // The MBR goes last: if an EBR cannot be written, the function has returned with sector 0 still
  // as it was.
  if (!img.write(0, 1, mbr) || !img.flush()) {
    error = "cannot write the master boot record";
    return false;
  }
  // Read back from the image and compared as text, which also catches a chain whose sectors landed
  // but parse differently from the plan.
  if (tableOnDisk(img) != now) {
    error = d.name + ": the partition table read back is not the one written";
    return false;
  }
  return true;
}

}  // namespace quorl
