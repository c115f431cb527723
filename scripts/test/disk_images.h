// Disk images made by sfdisk (and mkfs.fat) for the tests of the disk-engine layer, the engine's
// configuration over them, and a run of a script against them.
#pragma once
#include <string>
#include <vector>

#include "fakes.h"
#include "layer.h"
#include "options.h"
#include "vexlkit/TempDir.h"

namespace scripts::testing {

class DiskImages {
 public:
  DiskImages() : tmp_("scriptsdisks") {}
  // A disk of `mb` MiB partitioned by the sfdisk script (lines separated by ';').
  bool add(unsigned mb, const std::string& sfdisk_script);
  // Every line of a golden case's "disks" section: "<MiB> <sfdisk script>"; the failing line in `failed`.
  bool addAll(const std::string& section, std::string& failed);
  // Formats partition `nr` of disk `disk` as FAT16 with the label.
  bool fat(size_t disk, int nr, const std::string& label) { return format(disk, nr, "fat16", label); }
  // The same with a peer's formatter: "fat16", "fat32" (mkfs.fat), "ntfs" (mkntfs), "ext2" or "ext3" (mke2fs).
  bool format(size_t disk, int nr, const std::string& kind, const std::string& label);
  // Puts a file with its bytes on partition `nr` of disk `disk`, which holds a file system of that
  // `kind` made by format(): mtools for FAT, ntfscp for NTFS, debugfs for Ext. The folders on the
  // way are made first (NTFS: none, the file goes where its folder already is).
  bool write(size_t disk, int nr, const std::string& kind, const std::string& path, const std::string& body);
  // Puts a directory (a path ending in "/") or a file holding its own path on the FAT partition
  // `nr` of disk `disk`, with mtools; parent directories come first.
  bool put(size_t disk, int nr, const std::string& path);
  // Start and size in sectors of partition `nr`, as partx reads the table.
  bool partition(size_t disk, int nr, unsigned long& start, unsigned long& sectors) const;
  // A copy of partition `nr` in a file of its own (for peers that take no offset); "" on failure.
  std::string slice(size_t disk, int nr) const;
  // Lays a slice made by slice() back into the disk at partition `nr`.
  bool unslice(size_t disk, int nr, const std::string& slice_path) const;
  // Writes the engine's configuration; `extra` lines are added as they are.
  void configure(const std::vector<std::string>& extra = {});
  std::vector<std::string> journal() const;
  std::vector<std::string> checksums() const;
  const std::vector<std::string>& images() const { return images_; }
  std::string path(const std::string& name) const { return tmp_ / name; }
  const std::string& config() const { return config_; }

 private:
  vexlkit::TempDir tmp_;
  std::vector<std::string> images_;
  std::string config_;
};

// A started layer over the configured images, with an interpreter for its output.
struct StartedLayer {
  Fakes f;
  Services svc = f.services();
  Interp I{svc};
  ScriptOptions o;
  DiskLayer layer{quorlEntries()};
  uint32_t status;
  explicit StartedLayer(const DiskImages& d, int pass = 3);
  ~StartedLayer();
  uint32_t startOf(uint32_t id) const {
    const SnapPartition* p = layer.findPartitionById(id);
    return p ? p->start() : 0;
  }
};

// The console output with the progress line's times as 00:00:00: they follow the machine's speed.
std::string withoutProgressTimes(const std::string& out);

// Runs the script with the real layer over the configured engine.
RunResult runOnDisks(const DiskImages& d, const std::string& script, std::vector<std::string> args = {},
                     std::vector<std::string> input = {},
                     const std::function<void(Interp&)>& setup = nullptr);

}  // namespace scripts::testing
