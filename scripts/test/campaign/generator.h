// The random-sequence campaign's generator: from a seed, two or three disks of mixed FAT, NTFS and
// Ext partitions with files (made by the peers), and a script of partition, format, copy, move,
// resize, delete, archive and file statements over them, with APPLY, UNDO and failing operations
// mixed in. Beside the script it keeps what the judge needs: which disks the script changes, and
// which partitions must still hold their files afterwards (and where to find them).
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace scripts::campaign {

// A deterministic dice (splitmix64): the same seed gives the same campaign on every machine.
class Dice {
 public:
  // The seed is mixed first: neighbouring seeds must not give the same stream shifted by a few draws.
  explicit Dice(uint64_t seed) : state_(seed) { state_ = next() ^ 0x2545F4914F6CDD1Dull; }
  uint64_t next();
  // 0 .. n-1 (0 when n is 0).
  unsigned below(unsigned n) { return n ? unsigned(next() % n) : 0; }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(unsigned(v.size()))];
  }

 private:
  uint64_t state_;
};

// "fat16", "fat32", "ntfs", "ext2", "ext3" or "" (no file system).
using FsKind = std::string;

struct PartSpec {
  int nr = 0;              // sfdisk's number: 1-4 primary, 5 on logical
  bool extended = false;   // the container of the logical ones
  unsigned mib = 0;        // size
  unsigned gapBefore = 0;  // free MiB left before it (primary ones)
  int type = 0;            // the table's type byte
  FsKind fs;
  std::string label;
  std::map<std::string, std::string> files;  // path from the volume's root -> bytes
  bool logical() const { return nr > 4; }
};

struct DiskSpec {
  unsigned mib = 0;
  bool gpt = false;  // a GUID table, which the engine must leave as it is

  std::vector<PartSpec> parts;  // primary ones in table order, then the logical ones
  std::string sfdiskScript() const;
};

// What the script may do to one partition of the setup, or to one it creates.
enum class Fate {
  kKept,   // same place, same files (statements that only read it, flag changes, failing ones)
  kMoved,  // same files, found again by one of its labels on its disk (move, resize, conversion)
  kGone,   // its files need not survive (format, delete, wipe, restore over it, or unknown)
};

struct TrackedPart {
  size_t disk = 0;
  int nr = 0;  // its sfdisk number in the setup (0: created by the script)
  std::set<std::string> labels;
  FsKind fs;
  unsigned mib = 0;  // its size in the setup (0: created by the script)
  std::map<std::string, std::string> files;
  std::set<std::string> added;  // those of `files` the script's file statements write
  Fate fate = Fate::kKept;
};

struct Campaign {
  uint64_t seed = 0;
  std::vector<DiskSpec> disks;
  std::vector<std::string> script;  // one statement a line
  std::set<size_t> targets;         // disks a statement may change (never a GPT one)
  std::set<size_t> uncertain;       // disks changed through a selection the generator cannot follow
  std::set<size_t> wipedWhole;      // disks a WIPE DISK may leave without a table
  // Disks the script makes an unformatted partition on: it keeps whatever bytes lay there, so a
  // stale file system (larger than the new partition) may show in a Linux-typed partition.
  std::set<size_t> unformattedCreates;
  std::vector<TrackedPart> parts;
  // Host files beside the script, by name (file lists of STORE/RESTORE FILES, sources of FILECOPY).
  std::map<std::string, std::string> hostFiles;
  // Archives the preparing run stores before the script (partition or disk stores of the setup);
  // the script finds them, and a damaged copy of each, in its folder.
  std::vector<std::string> prepare;
  std::set<std::string> features;  // what the script does, by name, for the campaign's report
  bool database = false;           // the configuration has a `database` line
  // The queued-state scripts: each disk's table after the script (start, sectors of each partition)
  // as the generator computes it from the statements alone; the partitions of the setup (disk,
  // sfdisk number) that no changing statement names, whose bytes must stay; and texts the output
  // must hold (the answers of statements that must be refused).
  std::map<size_t, std::vector<std::pair<unsigned long, unsigned long>>> model;
  std::set<std::pair<size_t, int>> untouched;
  std::vector<std::string> expectedAnswers;
  std::string text() const;
  std::string setupText() const;
};

// The folder the script, its archives and its host files live in: every path the script names is
// below it ("@DIR@" in the generated text, replaced when the run is laid out).
constexpr const char* kDirMark = "@DIR@";

Campaign generate(uint64_t seed, unsigned statements);
// A script of statements on what queued batches leave, carried out by one APPLY ALL (queued.cpp).
Campaign generateQueued(uint64_t seed);

}  // namespace scripts::campaign
