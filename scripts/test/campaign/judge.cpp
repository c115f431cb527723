/*
 * Lays out a campaign's disk images, runs its script as a process of its own and turns what
 * outside tools then find on the images into findings. build() comes first: it sets dir_, before_,
 * initial_ and untouchedBefore_, the state that run() later compares with. run() executes the
 * script, compares checksums, and lets judgeDisk rebuild after_ disk by disk; the file, listing
 * and model checks read after_, so they have to follow. The checks add to one Verdict and mostly
 * carry on after a finding, so a single run can report several.
 */
#include "judge.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "vexlkit/Tools.h"

namespace scripts::campaign {

const char* kindName(FindingKind kind) {
  switch (kind) {
    case FindingKind::kSetup: return "setup";
    case FindingKind::kCrash: return "crash";
    case FindingKind::kHang: return "hang";
    case FindingKind::kUntargeted: return "untargeted disk changed";
    case FindingKind::kTable: return "table (sfdisk -V)";
    case FindingKind::kChecker: return "file-system checker";
    case FindingKind::kFile: return "kept file";
    case FindingKind::kLost: return "kept partition lost";
    case FindingKind::kListing: return "listing";
    case FindingKind::kModel: return "table against the statements' model";
    case FindingKind::kBytes: return "unnamed partition's bytes";
    case FindingKind::kAnswer: return "statement's answer";
  }
  return "?";
}

std::string Finding::text() const {
  return std::string(kindName(kind)) + ", disk " + std::to_string(disk) + ": " + detail;
}

namespace {

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. The variable makes mtools skip its sanity checks of the boot sector, which could
// otherwise refuse a readable FAT volume.
const vexlkit::RunOptions& mtoolsEnv() {
  static const vexlkit::RunOptions o = [] {
    vexlkit::RunOptions r;
    r.env = {"MTOOLS_SKIP_CHECK=1"};
    return r;
  }();
  return o;
}

// Strips spaces only, so tabs and newlines stay: " FAT16 " gives a=1, b=5 and substr(1, 5),
// "FAT16". A string that is empty or all spaces has no first non-space and gives "".
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// blkid's TYPE and LABEL of a slice ("" where it finds none).
void probe(const std::string& slice, std::string* fs, std::string* label) {
  auto r = vexlkit::Run({"blkid", "-p", "-o", "export", slice});
  std::istringstream in(r.out);
  fs->clear();
  label->clear();
  for (std::string line; std::getline(in, line);) {
    // The match is anchored at position 0, so that blkid's SEC_TYPE= line on a FAT volume is not
    // taken for TYPE=. Both results were cleared first, so a slice without a signature leaves no
    // value from an earlier probe.
    if (line.rfind("TYPE=", 0) == 0) *fs = line.substr(5);
    if (line.rfind("LABEL=", 0) == 0) *label = line.substr(6);
  }
}

std::string hex(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%02x", unsigned(v));
  return b;
}

// These types are containers for logical partitions and hold no file system themselves, so callers
// neither probe them nor count them as data partitions.
bool extendedType(int type) { return type == 0x05 || type == 0x0f || type == 0x85; }

// The partitions sfdisk reads from an image's table.
bool readTable(const std::string& image, std::vector<std::pair<int, std::vector<unsigned long>>>* out) {
  auto r = vexlkit::Run({"sfdisk", "-d", image});
  if (r.code != 0) return false;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // A dump line reads like "<image>1 : start= 2048, size= 32768, type=83". The text between the
    // image's path and the colon is the number, here 1; stoul skips the padding blanks, and the
    // type is read as hex, so 83 becomes 0x83. Header lines lack " : start=" and are passed over.
    size_t colon = line.find(" : start=");
    if (colon == std::string::npos || line.rfind(image, 0) != 0) continue;
    int nr = std::atoi(line.substr(image.size(), colon - image.size()).c_str());
    unsigned long start = 0, size = 0, type = 0;
    size_t at = line.find("start=");
    if (at != std::string::npos) start = std::stoul(line.substr(at + 6));
    at = line.find("size=");
    if (at != std::string::npos) size = std::stoul(line.substr(at + 5));
    at = line.find("type=");
    if (at != std::string::npos) type = std::stoul(line.substr(at + 5), nullptr, 16);
    out->push_back({nr, {start, size, type}});
  }
  return true;
}

// Turns the file-system names of the engine's listing into blkid's TYPE values, so that the two
// can be compared directly: "FAT16" becomes "vfat", and "Unformatted" becomes the empty string
// that probe() leaves. An unknown name passes through unchanged and so shows up as a mismatch.
std::string engineFamily(const std::string& fs) {
  if (fs.rfind("FAT", 0) == 0) return "vfat";
  if (fs == "NTFS") return "ntfs";
  if (fs == "Ext2FS") return "ext2";
  if (fs == "Ext3FS") return "ext3";
  if (fs == "Unformatted" || fs.empty()) return "";
  return fs;
}

}  // namespace

// The fs argument is blkid's TYPE, not the campaign's own name such as "fat16". An unknown type or
// a file debugfs does not find returns false with *out untouched; a reader that fails still leaves
// its partial output there, so callers must test the result before the bytes.
bool peerRead(const std::string& slice, const std::string& fs, const std::string& path, std::string* out) {
  vexlkit::RunResult r;
  if (fs == "vfat")
    r = vexlkit::Run({"mtype", "-i", slice, "::" + path}, mtoolsEnv());
  else if (fs == "ntfs")
    r = vexlkit::Run({"ntfscat", slice, path});
  else if (fs == "ext2" || fs == "ext3" || fs == "ext4") {
    // debugfs answers 0 for a missing file too: ask for it first.
    auto s = vexlkit::Run({"debugfs", "-R", "stat " + path, slice});
    if (s.err.find("File not found") != std::string::npos) return false;
    r = vexlkit::Run({"debugfs", "-R", "cat " + path, slice});
  } else
    return false;
  *out = r.out;
  return r.code == 0;
}

std::string CampaignRun::expand(const std::string& text) const {
  std::string s = text;
  // The search resumes behind the inserted folder, so a folder name that itself held the mark
  // could not make the loop run forever. dir_ must be set before the first call.
  for (size_t at = s.find(kDirMark); at != std::string::npos; at = s.find(kDirMark, at + dir_.size()))
    s.replace(at, std::string(kDirMark).size(), dir_);
  return s;
}

int CampaignRun::runScript(const std::string& name, const std::string& text, int timeout_ms, std::string* output,
                           double* seconds) const {
  std::string script = images_.path(name);
  std::string out = images_.path(name + ".out");
  vexlkit::WriteHostFile(script, expand(text));
  vexlkit::RunOptions o;
  // The program's single-instance lock lives in the runtime folder: one per run, so that seeds
  // run side by side.
  o.env = {"QUORL_CONFIG=" + images_.config(), "XDG_RUNTIME_DIR=" + dir_};
  o.outPath = out;
  o.workDir = dir_;
  vexlkit::StartedProgram p;
  auto t0 = std::chrono::steady_clock::now();
  // A failed start gives -2; callers only test for a negative code, so it counts as a dead run
  // just like a negative result of Wait.
  int code = p.Start({vexlkit::BuiltProgram("scripts"), script, "-o", "none"}, o) ? p.Wait(timeout_ms) : -2;
  // Taken before the output is read, so that the time covers only the process. run() needs it to
  // tell a hang from a crash.
  if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *output = vexlkit::Slurp(out);
  return code;
}

bool CampaignRun::build(std::string* why) {
  // The failing returns here use the comma operator: the reason is assigned to *why first, then
  // false is returned.
  if (vexlkit::BuiltProgram("scripts").empty()) return *why = "the scripts program is not built", false;
  dir_ = images_.path("");
  // The trailing slash goes because scripts write the mark followed by "/d0.arc" and the like.
  // This has to happen before the host files below are expanded.
  if (!dir_.empty() && dir_.back() == '/') dir_.pop_back();
  for (size_t d = 0; d < c_.disks.size(); ++d) {
    const DiskSpec& disk = c_.disks[d];
    // Images are added in the order of c_.disks, so index d means the same disk in c_.disks,
    // images_ and the per-disk vectors.
    if (!images_.add(disk.mib, disk.sfdiskScript())) return *why = "sfdisk refused disk " + std::to_string(d), false;
    for (const auto& p : disk.parts) {
      if (p.extended || p.fs.empty()) continue;
      if (!images_.format(d, p.nr, p.fs, p.label))
        return *why = "formatting " + p.fs + " on disk " + std::to_string(d) + " partition " + std::to_string(p.nr),
               false;
      for (const auto& [path, body] : p.files)
        if (!images_.write(d, p.nr, p.fs, path, body))
          return *why = "writing " + path + " on disk " + std::to_string(d) + " partition " + std::to_string(p.nr),
                 false;
    }
  }
  for (const auto& [name, body] : c_.hostFiles) vexlkit::WriteHostFile(images_.path(name), expand(body));
  std::vector<std::string> extra;
  if (c_.database) extra.push_back("database " + images_.path("archives.db"));
  images_.configure(extra);
  // The peers must read back what they wrote: otherwise the judge would blame the engine.
  Verdict v;
  for (size_t d = 0; d < c_.disks.size(); ++d) judgeDisk(d, v);
  // The copy is made before the preparing run, so initial_ holds the places the peers gave the
  // partitions. judgeFiles and partitionBytes look up start sectors in it after run() has replaced
  // after_.
  initial_ = after_;
  for (size_t d = 0; d < c_.disks.size(); ++d)
    for (const auto& p : c_.disks[d].parts) {
      if (p.files.empty()) continue;
      std::string slice = images_.slice(d, p.nr), fs, label, got;
      probe(slice, &fs, &label);
      for (const auto& [path, body] : p.files)
        if (!peerRead(slice, fs, path, &got) || got != body)
          v.findings.push_back({FindingKind::kSetup, d, path + " does not read back from " + p.label});
      std::remove(slice.c_str());
    }
  if (!v.findings.empty()) return *why = "the setup does not pass its own judge: " + v.findings.front().text(), false;
  if (!c_.prepare.empty()) {
    std::string text, out;
    for (const auto& line : c_.prepare) text += line + "\n";
    if (runScript("prepare.txt", text, 120000, &out, nullptr) < 0)
      return *why = "the preparing run died:\n" + out, false;
    // A damaged copy of each archive: one byte in its middle changed.
    for (const char* name : {"p0", "p1", "k0"}) {
      std::string bytes = vexlkit::Slurp(images_.path(std::string(name) + ".arc"));
      if (bytes.empty()) continue;
      // XOR with a nonzero value changes the byte whatever it was: 0x00 becomes 0x5A and 0xFF
      // becomes 0xA5. The length stays the same, so only the content differs from the good
      // archive.
      bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x5A);
      vexlkit::WriteHostFile(images_.path(std::string(name) + ".bad"), bytes);
    }
  }
  // Both baselines are taken after the preparing run, so that anything it writes to a disk is not
  // blamed on the script.
  before_ = images_.checksums();
  for (const auto& key : c_.untouched) untouchedBefore_[key] = partitionBytes(key.first, key.second);
  return true;
}

std::string CampaignRun::partitionBytes(size_t disk, int nr) const {
  // The place comes from initial_, not from the present table, so the same sectors are digested
  // before and after even if the entry has been moved or deleted. Start 2048 with 32768 sectors
  // reads 16 MiB from 1 MiB on. A partition not found there gives "" both times and raises no
  // finding.
  for (const auto& e : initial_.size() > disk ? initial_[disk] : std::vector<Entry>{})
    if (e.nr == nr) {
      auto r = vexlkit::Run({"sh", "-c",
                             "dd if='" + images_.images()[disk] + "' bs=512 skip=" + std::to_string(e.start) +
                                 " count=" + std::to_string(e.sectors) + " status=none | md5sum"});
      return r.out;
    }
  return "";
}

void CampaignRun::judgeModel(Verdict& v) {
  if (c_.model.empty() && c_.untouched.empty() && c_.expectedAnswers.empty()) return;
  // Every success the run reports must be on the disks: the APPLY ALL that ends the script says so,
  // and then each table must be the model's.
  const std::string kApplied = "applied=0";
  // Without this expected answer the script makes no claim about its closing APPLY ALL, and the
  // tables are compared anyway. With it, a missing "applied=0" gives one answer finding and
  // switches the table comparison off, since the model assumes that the queued work was done; the
  // byte check of unnamed partitions still runs.
  const bool asked = std::count(c_.expectedAnswers.begin(), c_.expectedAnswers.end(), kApplied) > 0;
  const bool applied = !asked || v.output.find(kApplied) != std::string::npos;
  if (!applied) {
    size_t at = v.output.find("applied=");
    v.findings.push_back({FindingKind::kAnswer, 0,
                          "the closing APPLY ALL answers " +
                              (at == std::string::npos ? std::string("nothing") : v.output.substr(at + 8, 12))});
  }
  for (const auto& want : c_.expectedAnswers)
    if (want != kApplied && v.output.find(want) == std::string::npos)
      v.findings.push_back({FindingKind::kAnswer, 0, "the output does not hold \"" + want + "\""});
  for (const auto& [disk, parts] : c_.model) {
    if (disk >= after_.size()) continue;
    std::vector<std::pair<unsigned long, unsigned long>> seen;
    for (const auto& e : after_[disk])
      if (!extendedType(e.type) && e.sectors > 0) seen.push_back({e.start, e.sectors});
    // sfdisk lists by partition number, which need not follow the place on the disk, while the
    // generator sorts its model by start. Both sides need the same order because the vectors are
    // compared element by element; numbers, types and labels play no part.
    std::sort(seen.begin(), seen.end());
    if (applied && seen != parts) {
      auto text = [](const std::vector<std::pair<unsigned long, unsigned long>>& t) {
        std::string s;
        for (const auto& [a, n] : t) s += " " + std::to_string(a) + "+" + std::to_string(n);
        return s.empty() ? std::string(" none") : s;
      };
      v.findings.push_back(
          {FindingKind::kModel, disk, "the statements leave" + text(parts) + ", the disk holds" + text(seen)});
    }
  }
  for (const auto& [key, bytes] : untouchedBefore_)
    if (partitionBytes(key.first, key.second) != bytes)
      v.findings.push_back({FindingKind::kBytes, key.first,
                            "partition " + std::to_string(key.second) +
                                " was named by no changing statement, but its bytes changed"});
}

Verdict CampaignRun::run(int timeout_ms) {
  Verdict v;
  v.exitCode = runScript("script.txt", c_.text(), timeout_ms, &v.output, &v.seconds);
  if (v.exitCode < 0) {
    // A negative code alone does not say why the run ended, so the time decides: with a timeout of
    // 60000 ms, an end after 60.2 s is a hang and one after 3 s a crash.
    bool hang = v.seconds * 1000 >= timeout_ms;
    v.findings.push_back({hang ? FindingKind::kHang : FindingKind::kCrash, 0,
                          hang ? "stopped after " + std::to_string(timeout_ms / 1000) + " s" : "died of a signal"});
  }
  std::vector<std::string> now = images_.checksums();
  // A GPT disk is compared even when the script names it as a target, because no statement is
  // expected to change it. An MBR disk is compared only when it is no target.
  for (size_t d = 0; d < now.size(); ++d)
    if ((!c_.targets.count(d) || c_.disks[d].gpt) && now[d] != before_[d])
      v.findings.push_back({FindingKind::kUntargeted, d,
                            c_.disks[d].gpt ? "a GPT disk, which the engine does not change, changed"
                                            : "the script changes no partition of it, but its bytes changed"});
  // build() left the setup's tables here and judgeDisk appends, so without the clear after_[d]
  // would still show the disks as they were before the script.
  after_.clear();
  for (size_t d = 0; d < c_.disks.size(); ++d) judgeDisk(d, v);
  judgeFiles(v);
  // The listing starts the program again, which is only worth judging when the script's own run
  // ended by itself. A positive exit code, a script error, still gets its listing checked.
  if (v.exitCode >= 0) judgeListing(v);
  judgeModel(v);
  return v;
}

// Each path must append exactly one element to after_, even for a wiped or unreadable disk,
// because the later checks index after_ by disk number. build() uses this method too, to test the
// setup itself.
void CampaignRun::judgeDisk(size_t disk, Verdict& v) {
  const std::string& image = images_.images()[disk];
  auto check = vexlkit::Run({"sfdisk", "-V", image});
  // A disk wiped whole may be left without a table; anything else must be a sound one.
  bool noTable = (check.out + check.err).find("unrecognized partition table type") != std::string::npos;
  if (noTable && c_.wipedWhole.count(disk)) return (void)after_.emplace_back();
  // Both the exit code and the message must be good; either one failing makes the table faulty.
  // The method still goes on, since sfdisk may be able to dump a table it complains about.
  if (check.code != 0 || check.out.find("No errors detected") == std::string::npos)
    v.findings.push_back({FindingKind::kTable, disk, trim(check.out + check.err)});
  std::vector<std::pair<int, std::vector<unsigned long>>> table;
  after_.emplace_back();
  if (!readTable(image, &table)) {
    v.findings.push_back({FindingKind::kTable, disk, "sfdisk -d cannot read the table"});
    return;
  }
  for (const auto& [nr, f] : table) {
    Entry e{nr, f[0], f[1], int(f[2]), "", "", false};
    if (!extendedType(e.type) && e.sectors > 0) {
      std::string slice = images_.slice(disk, nr);
      probe(slice, &e.fs, &e.label);
      std::vector<std::string> checker;
      if (e.fs == "vfat")
        checker = {"fsck.fat", "-n", slice};
      else if (e.fs == "ntfs")
        checker = {"ntfsfix", "-n", slice};
      else if (e.fs == "ext2" || e.fs == "ext3" || e.fs == "ext4")
        checker = {"e2fsck", "-fn", slice};
      // A partition created unformatted can still carry the signature of an earlier volume, which
      // blkid then reports. The flag covers each 0x83 partition on such a disk and turns off its
      // checker here and its file-system and label comparison in judgeListing.
      e.stale = e.type == 0x83 && c_.unformattedCreates.count(disk);
      if (!checker.empty() && !e.stale) {
        auto r = vexlkit::Run(checker);
        // The checkers run in their no-change modes, so judging does not repair what it judges.
        // known_faults.cpp searches this text for pieces such as "(vfat ", "(ntfs " and "type
        // 0x83", so the wording here and the matches there must change together.
        if (r.code != 0)
          v.findings.push_back({FindingKind::kChecker, disk,
                                "partition " + std::to_string(nr) + " (" + e.fs + " \"" + e.label + "\", start " +
                                    std::to_string(e.start) + ", type " + hex(e.type) + "): " + checker[0] + " exits " +
                                    std::to_string(r.code) + ": " + trim(r.out + r.err).substr(0, 600)});
      }
      std::remove(slice.c_str());
    }
    after_.back().push_back(e);
  }
}

void CampaignRun::judgeFiles(Verdict& v) {
  // A run stopped by a script error (the checking run stops before anything is done) may not have
  // reached the file statements, and a failed APPLY drops the batches after it (a label that a file
  // statement names among them): only the files of the setup are expected then.
  const bool stopped = v.exitCode > 0 || v.output.find("apply batch failed") != std::string::npos;
  for (const auto& p : c_.parts) {
    // Partitions that are gone, that lie on a disk whose outcome is uncertain or that hold no
    // files have nothing to compare. Those that remain need at least one label, since the first
    // and last of the set are dereferenced below.
    if (p.fate == Fate::kGone || c_.uncertain.count(p.disk) || p.files.empty()) continue;
    const auto& table = after_[p.disk];
    std::vector<const Entry*> places;
    std::string where;
    // A kept partition of the setup is sought at its old start sector, so a new number or label
    // does not lose it. Any other one, moved or made by the script, is sought by the labels it may
    // bear, which can match several entries.
    if (p.fate == Fate::kKept && p.nr > 0 && !initial_.empty()) {
      unsigned long start = 0;
      for (const auto& e : initial_[p.disk])
        if (e.nr == p.nr) start = e.start;
      for (const auto& e : table)
        if (e.start == start && !extendedType(e.type)) places.push_back(&e);
      where = "at sector " + std::to_string(start);
    } else {
      for (const auto& e : table)
        if (p.labels.count(e.label)) places.push_back(&e);
      where = "by the label \"" + *p.labels.rbegin() + "\"";
    }
    std::string name = "partition \"" + *p.labels.begin() + "\" (" + (p.fs.empty() ? "no file system" : p.fs) + ")";
    if (places.empty()) {
      v.findings.push_back({FindingKind::kLost, p.disk, name + " is not found " + where});
      continue;
    }
    std::string fault;
    // One place where all expected files read back is enough, so the fault is cleared for each
    // candidate and the loop ends at the first without one. If none passes, the fault of the last
    // candidate is reported.
    for (const Entry* e : places) {
      std::string slice = images_.slice(p.disk, e->nr);
      fault.clear();
      for (const auto& [path, body] : p.files) {
        if (stopped && p.added.count(path)) continue;
        std::string got;
        if (!peerRead(slice, e->fs, path, &got))
          fault = path + " cannot be read (" + e->fs + ")";
        else if (got != body)
          fault =
              path + " reads other bytes (" + std::to_string(got.size()) + " of " + std::to_string(body.size()) + ")";
        if (!fault.empty()) break;
      }
      std::remove(slice.c_str());
      if (fault.empty()) break;
    }
    // The fault starts with the file's path, so the text holds ": " followed by the path;
    // known_faults.cpp looks for ": /SEL" in it.
    if (!fault.empty()) v.findings.push_back({FindingKind::kFile, p.disk, name + " found " + where + ": " + fault});
  }
}

void CampaignRun::judgeListing(Verdict& v) {
  std::string out;
  std::vector<std::string> sums = images_.checksums();
  int code = runScript("list.txt", "FULLLIST (-1, -1)\n", 60000, &out, nullptr);
  if (code < 0) {
    v.findings.push_back({FindingKind::kCrash, 0, "the listing run died or hung"});
    return;
  }
  if (images_.checksums() != sums)
    v.findings.push_back({FindingKind::kUntargeted, 0, "the listing run changed a disk"});
  std::istringstream in(out);
  // Stays -1 until the first "Disk " line, so rows printed before it belong to no disk and are
  // dropped.
  long disk = -1;
  std::vector<std::vector<std::vector<std::string>>> rows(c_.disks.size());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Disk ", 0) == 0) {
      disk = std::atol(line.c_str() + 5);
      continue;
    }
    std::vector<std::string> f;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '|');) f.push_back(trim(cell));
    // Nine cells are required because f[8], the label, is the highest index read below; shorter
    // lines such as titles fall away here.
    if (disk >= 0 && size_t(disk) < rows.size() && f.size() >= 9) rows[size_t(disk)].push_back(f);
  }
  for (size_t d = 0; d < c_.disks.size(); ++d) {
    if (c_.disks[d].gpt) continue;  // the engine speaks MBR
    // A MiB is 2048 sectors of 512 bytes, so a disk of 64 MiB has 131072 and its last valid sector
    // is 131071. The listing's end is inclusive, which is why end >= sectors is already off the
    // disk.
    unsigned long sectors = (unsigned long)c_.disks[d].mib * 2048;
    std::vector<const Entry*> seen;
    for (const auto& f : rows[d]) {
      unsigned long start = std::strtoul(f[3].c_str(), nullptr, 10), end = std::strtoul(f[4].c_str(), nullptr, 10);
      if (end < start || end >= sectors)
        v.findings.push_back({FindingKind::kListing, d,
                              "an entry " + f[1] + " " + f[2] + " from " + f[3] + " to " + f[4] +
                                  " does not lie on the disk of " + std::to_string(sectors) + " sectors"});
      // Free space has no entry in sfdisk's table to match, so only its bounds are checked.
      if (f[2] == "Free") continue;
      const Entry* match = nullptr;
      // Start and inclusive end must both agree: an entry at 2048 with 32768 sectors matches only
      // a row ending at 2048 + 32768 - 1 = 34815.
      for (const auto& e : after_[d])
        if (e.start == start && e.start + e.sectors - 1 == end) match = &e;
      if (!match) {
        v.findings.push_back({FindingKind::kListing, d,
                              "the engine lists " + f[1] + " " + f[2] + " from " + f[3] + " to " + f[4] +
                                  ", which sfdisk does not see"});
        continue;
      }
      // These pointers lead into after_[d], and the loop below compares them by address, so after_
      // must not change in between. The entry is noted before the skips that follow, so an
      // extended or stale one still counts as listed.
      seen.push_back(match);
      if (f[1] == "Extended" || extendedType(match->type) || match->stale) continue;
      // The label is compared only when the file systems agree and there is one. blkid's label is
      // first cut to 11 characters, the length of a FAT label: "LONGVOLUMENAME" is expected in the
      // listing as "LONGVOLUMEN".
      if (engineFamily(f[2]) != match->fs)
        v.findings.push_back({FindingKind::kListing, d,
                              "the engine lists " + f[2] + " at " + f[3] + ", blkid finds \"" + match->fs + "\""});
      else if (!match->fs.empty() && trim(f[8]) != trim(match->label.substr(0, 11)))
        v.findings.push_back(
            {FindingKind::kListing, d,
             "the engine lists the label \"" + f[8] + "\" at " + f[3] + ", blkid finds \"" + match->label + "\""});
    }
    // The reverse check: above, each listed row needed an entry; here each entry with sectors,
    // extended ones included, needs a row. Two partitions that the engine showed as one would
    // surface here.
    for (const auto& e : after_[d]) {
      bool listed = false;
      for (const Entry* s : seen) listed = listed || s == &e;
      if (!listed && e.sectors > 0)
        v.findings.push_back({FindingKind::kListing, d,
                              "sfdisk sees partition " + std::to_string(e.nr) + " from " + std::to_string(e.start) +
                                  " (" + std::to_string(e.sectors) + " sectors), which the engine does not list"});
    }
  }
}

void CampaignRun::keep(const std::string& folder) const {
  vexlkit::Run({"mkdir", "-p", folder});
  // The "/." copies the folder's contents rather than the folder itself, and the sparse option
  // keeps runs of zeros in the images from taking up disk space. The script written afterwards is
  // expanded with dir_, so its paths still lead to the run's own folder and not to the copy.
  vexlkit::Run({"cp", "-r", "--sparse=always", dir_ + "/.", folder});
  vexlkit::WriteHostFile(folder + "/setup.txt", c_.setupText());
  vexlkit::WriteHostFile(folder + "/script.txt", expand(c_.text()));
}

}  // namespace scripts::campaign
