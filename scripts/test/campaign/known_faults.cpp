#include "known_faults.h"

#include <cstdlib>
#include <sstream>

namespace scripts::campaign {

namespace {

// The script lines the run reported as failed ("script.txt:LINE:error: ...").
std::vector<size_t> failedLines(const std::string& output) {
  std::vector<size_t> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("script.txt:");
    if (at == std::string::npos) continue;
    const char* p = line.c_str() + at + 11;
    char* end = nullptr;
    unsigned long n = std::strtoul(p, &end, 10);
    if (end != p && std::string(end).rfind(":error:", 0) == 0) lines.push_back(n);
  }
  return lines;
}

bool startsWith(const std::string& s, const char* head) { return s.rfind(head, 0) == 0; }

// Shapes of faults found by the campaign that are not the issue's: the broad entries below must not
// hide them. An NTFS restored into a larger partition without its backup boot sector at the end; a
// failing CREATE that still makes a Linux-typed partition over a stale FAT or NTFS volume.
bool otherFault(const Finding& f) {
  if (f.kind != FindingKind::kChecker) return false;
  if (f.detail.find("alternate boot sector... BAD") != std::string::npos) return true;
  return f.detail.find("type 0x83") != std::string::npos &&
         (f.detail.find("(vfat ") != std::string::npos || f.detail.find("(ntfs ") != std::string::npos);
}

// A whole-disk restore writes onto the archive's source disk, not onto the selected one.
bool restoreOntoSource(const Campaign& c, const Finding& f, const std::string&) {
  return c.features.count("whole-disk restore") && f.disk < c.disks.size() && !c.disks[f.disk].gpt &&
         (f.kind == FindingKind::kUntargeted || f.kind == FindingKind::kFile || f.kind == FindingKind::kLost);
}

// After a failed APPLY the engine keeps planning on what did not happen: a later APPLY carries
// batches planned on the failed one.
bool planningAfterFailedApply(const Campaign& c, const Finding& f, const std::string& output) {
  if (f.kind == FindingKind::kCrash || f.kind == FindingKind::kHang || otherFault(f)) return false;
  for (size_t n : failedLines(output)) {
    if (n == 0 || n > c.script.size() || !startsWith(c.script[n - 1], "APPLY")) continue;
    for (size_t later = n; later < c.script.size(); ++later)
      if (startsWith(c.script[later], "APPLY")) return true;
  }
  return false;
}

// A GPT disk is taken for an MBR disk with one partition (the protective entry): it is written, and
// a copy of it writes that whole "partition" (GPT headers and all) onto the copy's target.
bool gptDestroyedBlind(const Campaign& c, const Finding& f, const std::string&) {
  if (f.kind == FindingKind::kCrash || f.kind == FindingKind::kHang || f.disk >= c.disks.size()) return false;
  return (c.disks[f.disk].gpt && c.targets.count(f.disk)) || (c.gptCopies.count(f.disk) && !otherFault(f));
}

// A file statement with the plain "(select)/..." location never reaches the selected partition.
bool plainSelectLocation(const Campaign&, const Finding& f, const std::string&) {
  return f.kind == FindingKind::kFile && f.detail.find(": /SEL") != std::string::npos;
}

// CONVERT TO FAT32 leaves the backup boot sector different from the main one.
bool convertBackupBootSector(const Campaign& c, const Finding& f, const std::string&) {
  return c.features.count("convert fat32") && f.kind == FindingKind::kChecker &&
         f.detail.find("boot sector and its backup") != std::string::npos;
}

}  // namespace

const std::vector<KnownFault>& knownFaults() {
  // The narrow ones first: the failed APPLY's matches any finding of a script that had one.
  static const std::vector<KnownFault> table = {
      {"a GPT disk is destroyed blind", gptDestroyedBlind},
      {"file statements with a plain (select) location fail in silence", plainSelectLocation},
      {"CONVERT TO FAT32 leaves the backup boot sector different", convertBackupBootSector},
      {"a whole-disk restore writes onto the archive's source disk", restoreOntoSource},
      {"after a failed APPLY the engine keeps planning on what did not happen", planningAfterFailedApply},
  };
  return table;
}

const KnownFault* explain(const Campaign& c, const Finding& f, const std::string& output) {
  for (const auto& k : knownFaults())
    if (k.matches(c, f, output)) return &k;
  return nullptr;
}

}  // namespace scripts::campaign
