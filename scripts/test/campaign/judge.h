// One script of the campaign, run and judged: the disks are laid out by the peers (sfdisk, mkfs.fat,
// mkntfs, mke2fs; files by mtools, ntfscp, debugfs), the preparing run stores its archives, the
// script runs as its own process under a timeout, and then the peers judge:
//   - a disk the script names as no target is byte-identical;
//   - every disk passes sfdisk -V; every partition with a file system passes its checker
//     (fsck.fat -n, ntfsfix -n, e2fsck -fn, chosen by what blkid finds);
//   - every file of a partition the script kept (or only moved) reads the same bytes through the
//     peer reader (mtype, ntfscat, debugfs);
//   - the engine's listing in a new run matches the table sfdisk reads and the file systems blkid finds.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "disk_images.h"
#include "generator.h"

namespace scripts::campaign {

// What one check found wrong, by kind.
enum class FindingKind {
  kSetup,       // the peers could not lay out the disks (a fault of the campaign itself)
  kCrash,       // the program died of a signal
  kHang,        // the program was stopped at the timeout
  kUntargeted,  // a disk the script named as no target changed
  kTable,       // sfdisk -V finds the table faulty
  kChecker,     // a file system's checker finds faults
  kFile,        // a kept file is missing or reads other bytes
  kLost,        // a kept partition is no longer found
  kListing,     // the engine's listing differs from what sfdisk and blkid see
  kModel,       // a table differs from what the statements alone leave
  kBytes,       // a partition no changing statement named holds other bytes
  kAnswer,      // a statement answered other than the statements alone say
};

const char* kindName(FindingKind kind);

struct Finding {
  FindingKind kind;
  size_t disk = 0;
  std::string detail;  // what the peer said, and where
  std::string text() const;
};

struct Verdict {
  std::vector<Finding> findings;
  std::string output;  // what the script printed
  int exitCode = 0;
  double seconds = 0;
};

class CampaignRun {
 public:
  explicit CampaignRun(const Campaign& c) : c_(c) {}
  // Lays out the disks and the host files, runs the preparing script; false with the reason when
  // the peers failed.
  bool build(std::string* why);
  Verdict run(int timeout_ms);
  // Copies the images (as they are now), the configuration, the script and its host files there.
  void keep(const std::string& folder) const;
  std::string folder() const { return dir_; }

 private:
  std::string expand(const std::string& text) const;
  // Runs a script file of the folder; the exit code (-1: died or stopped) and what it printed.
  int runScript(const std::string& name, const std::string& text, int timeout_ms, std::string* output,
                double* seconds) const;
  void judgeDisk(size_t disk, Verdict& v);
  void judgeFiles(Verdict& v);
  void judgeListing(Verdict& v);
  void judgeModel(Verdict& v);
  // The bytes of a partition of the setup, by its place then (a digest).
  std::string partitionBytes(size_t disk, int nr) const;

  const Campaign& c_;
  testing::DiskImages images_;
  std::string dir_;
  std::vector<std::string> before_;  // checksums once the preparing run is done
  std::map<std::pair<size_t, int>, std::string> untouchedBefore_;
  // Per disk, the partitions of the table after the run: sfdisk number, start, sectors, type byte.
  struct Entry {
    int nr;
    unsigned long start, sectors;
    int type;
    std::string fs, label;  // what blkid finds
    bool stale = false;     // a Linux-typed partition on a disk the script made unformatted ones on
  };
  std::vector<std::vector<Entry>> after_;
  std::vector<std::vector<Entry>> initial_;
};

// Reads a file of a partition's slice through the peer reader of its file system (blkid's TYPE).
bool peerRead(const std::string& slice, const std::string& fs, const std::string& path, std::string* out);

}  // namespace scripts::campaign
