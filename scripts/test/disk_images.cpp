/*
 * Builds partitioned disk image files in a temporary folder by running sfdisk, partx and the FAT,
 * NTFS and Ext tools, then runs scripts against them through a DiskLayer. Disks are addressed by
 * their index in images_, so add() comes before everything else. partition() turns a disk and
 * partition number into a sector range, on which formatting, file writing and slicing all rest.
 * configure() lists the images present at that moment, so it belongs after the last add() and
 * before StartedLayer or runOnDisks(), which pass its file on in QUORL_CONFIG.
 */
#include "disk_images.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string_view>

#include "layer.h"
#include "vexlkit/Tools.h"

namespace scripts::testing {

bool DiskImages::add(unsigned mb, const std::string& sfdisk_script) {
  std::string name = "d" + std::to_string(images_.size()) + ".img";
  // Widened before the shift: 4096 MiB is already 2^32 bytes and would not fit a 32-bit unsigned.
  std::string image = tmp_.Image(name, uint64_t(mb) << 20);
  if (image.empty()) return false;
  std::string script = sfdisk_script;
  // sfdisk reads one command per line, so "label: dos;,10M,83" becomes a label line and a
  // partition line.
  for (char& c : script)
    if (c == ';') c = '\n';
  std::string input = tmp_ / (name + ".sfdisk");
  if (!vexlkit::WriteHostFile(input, script + "\n")) return false;
  vexlkit::RunOptions o;
  o.inputPath = input;
  // The image is a plain file, so there is no kernel view of its table to check or refresh.
  if (vexlkit::Run({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", image}, o).code != 0) return false;
  // Recorded only once sfdisk has succeeded, so a failed add() leaves the disk indexes as they
  // were.
  images_.push_back(image);
  return true;
}

bool DiskImages::addAll(const std::string& section, std::string& failed) {
  std::istringstream lines(section);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::istringstream in(line);
    unsigned mb = 0;
    in >> mb;
    std::string rest;
    // Skips the blanks after the size: "64 label: dos;,8M,83" gives 64 and "label: dos;,8M,83".
    std::getline(in >> std::ws, rest);
    if (!add(mb, rest)) {
      failed = line;
      return false;
    }
  }
  return true;
}

bool DiskImages::partition(size_t disk, int nr, unsigned long& start, unsigned long& sectors) const {
  if (disk >= images_.size()) return false;
  auto r = vexlkit::Run({"partx", "-g", "-o", "START,SECTORS", "--nr", std::to_string(nr), images_[disk]});
  std::istringstream in(r.out);
  // -g drops the heading, so the first word must be the start. Output without two numbers counts
  // as failure even when partx exits with 0.
  return r.code == 0 && bool(in >> start >> sectors);
}

namespace {

// Copies `bytes` bytes from one file offset to another.
bool copyBytes(const std::string& from, uint64_t from_at, const std::string& to, uint64_t to_at, uint64_t bytes) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  // "r+b" keeps the existing contents, so bytes outside the range survive; it also means the
  // target must exist beforehand.
  std::FILE* out = std::fopen(to.c_str(), "r+b");
  bool ok = in && out && fseeko(in, off_t(from_at), SEEK_SET) == 0 && fseeko(out, off_t(to_at), SEEK_SET) == 0;
  std::string chunk(1 << 20, '\0');
  while (ok && bytes > 0) {
    size_t n = size_t(std::min<uint64_t>(bytes, chunk.size()));
    // A short read is a failure: the source must hold the whole range. Chunks already written stay
    // written.
    ok = std::fread(chunk.data(), 1, n, in) == n && std::fwrite(chunk.data(), 1, n, out) == n;
    bytes -= n;
  }
  if (in) std::fclose(in);
  // Closing flushes buffered data, so a write error may show up only here.
  if (out && std::fclose(out) != 0) ok = false;
  return ok;
}

}  // namespace

std::string DiskImages::slice(size_t disk, int nr) const {
  unsigned long start = 0, sectors = 0;
  if (!partition(disk, nr, start, sectors)) return {};
  std::string path = tmp_ / ("slice" + std::to_string(disk) + "_" + std::to_string(nr) + ".img");
  // Created at full size first, because copyBytes() does not create its target.
  if (!vexlkit::MakeSparseFile(path, uint64_t(sectors) * 512)) return {};
  return copyBytes(images_[disk], uint64_t(start) * 512, path, 0, uint64_t(sectors) * 512) ? path : std::string();
}

// Copies exactly the partition's size, so a slice that has become shorter makes this fail.
bool DiskImages::unslice(size_t disk, int nr, const std::string& slice_path) const {
  unsigned long start = 0, sectors = 0;
  return partition(disk, nr, start, sectors) &&
         copyBytes(slice_path, 0, images_[disk], uint64_t(start) * 512, uint64_t(sectors) * 512);
}

bool DiskImages::format(size_t disk, int nr, const std::string& kind, const std::string& label) {
  unsigned long start = 0, sectors = 0;
  if (!partition(disk, nr, start, sectors)) return false;
  // mkfs.fat takes the offset in sectors but the size in 1024-byte blocks: a 16 MiB partition has
  // 32768 sectors, passed as 16384.
  if (kind == "fat16" || kind == "fat32")
    // The boot sector counts the sectors before the partition, as a partitioning formatter leaves it.
    return vexlkit::Run({"mkfs.fat", "-F", kind.substr(3), "-n", label, "--offset", std::to_string(start), "-h",
                         std::to_string(start), images_[disk], std::to_string(sectors / 2)})
               .code == 0;
  // mke2fs wants the offset in bytes, so start sector 2048 becomes 1048576; the "k" fixes the size
  // unit at 1024 bytes.
  if (kind == "ext2" || kind == "ext3")
    return vexlkit::Run({"mke2fs", "-q", "-F", "-t", kind, "-L", label, "-E",
                         "offset=" + std::to_string(uint64_t(start) * 512), images_[disk],
                         std::to_string(sectors / 2) + "k"})
               .code == 0;
  if (kind != "ntfs") return false;
  // mkntfs writes a whole file: format a slice, then lay it into the disk.
  std::string path = tmp_ / "ntfs.slice";
  if (!vexlkit::MakeSparseFile(path, uint64_t(sectors) * 512)) return false;
  // A slice does not show where its partition begins, so -p supplies the start sector.
  bool ok = vexlkit::Run({"mkntfs", "-q", "-Q", "-F", "-p", std::to_string(start), "-L", label, path}).code == 0 &&
            copyBytes(path, 0, images_[disk], uint64_t(start) * 512, uint64_t(sectors) * 512);
  std::remove(path.c_str());
  return ok;
}

bool DiskImages::put(size_t disk, int nr, const std::string& path) {
  unsigned long start = 0, sectors = 0;
  if (!partition(disk, nr, start, sectors) || path.empty()) return false;
  // mtools addresses a file system inside an image as "image@@offset", with the offset in bytes.
  std::string volume = images_[disk] + "@@" + std::to_string(uint64_t(start) * 512);
  if (path.back() == '/') return vexlkit::Run({"mmd", "-i", volume, "::" + path.substr(0, path.size() - 1)}).code == 0;
  std::string content = tmp_ / "put.tmp";
  vexlkit::WriteHostFile(content, path);
  bool ok = vexlkit::Run({"mcopy", "-i", volume, content, "::" + path}).code == 0;
  std::remove(content.c_str());
  return ok;
}

bool DiskImages::write(size_t disk, int nr, const std::string& kind, const std::string& path,
                       const std::string& body) {
  unsigned long start = 0, sectors = 0;
  if (!partition(disk, nr, start, sectors) || path.size() < 2 || path[0] != '/') return false;
  std::string host = tmp_ / "write.tmp";
  if (!vexlkit::WriteHostFile(host, body)) return false;
  std::vector<std::string> folders;
  // Starts past the root slash and lists parents first: "/a/b/c.txt" gives "/a", then "/a/b".
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    folders.push_back(path.substr(0, at));
  bool ok = false;
  if (kind == "fat16" || kind == "fat32") {
    vexlkit::RunOptions env;
    env.env = {"MTOOLS_SKIP_CHECK=1"};
    std::string volume = images_[disk] + "@@" + std::to_string(uint64_t(start) * 512);
    ok = true;
    // mdir probes each folder first, so mmd runs only for those it cannot list; making an existing
    // one would fail.
    for (const auto& f : folders)
      if (vexlkit::Run({"mdir", "-b", "-i", volume, "::" + f}, env).code != 0)
        ok = ok && vexlkit::Run({"mmd", "-i", volume, "::" + f}, env).code == 0;
    ok = ok && vexlkit::Run({"mcopy", "-o", "-i", volume, host, "::" + path}, env).code == 0;
  } else if (kind == "ntfs" || kind == "ext2" || kind == "ext3") {
    std::string s = slice(disk, nr);
    ok = !s.empty();
    if (kind == "ntfs") {
      ok = ok && vexlkit::Run({"ntfscp", "-f", s, host, path}).code == 0;
    } else {
      // Results are ignored, so a folder that already exists does not stop the write.
      for (const auto& f : folders) vexlkit::Run({"debugfs", "-w", "-R", "mkdir " + f, s});
      ok = ok && vexlkit::Run({"debugfs", "-w", "-R", "write " + host + " " + path, s}).code == 0;
    }
    // The disk is touched only after the tool has succeeded on the slice.
    ok = ok && unslice(disk, nr, s);
    if (!s.empty()) std::remove(s.c_str());
  }
  std::remove(host.c_str());
  return ok;
}

void DiskImages::configure(const std::vector<std::string>& extra) {
  config_ = tmp_ / "quorl.cfg";
  std::string text;
  for (const auto& i : images_) text += "disk " + i + "\n";
  text += "journal " + (tmp_ / "journal.jsonl") + "\n";
  text += "settings " + (tmp_ / "settings.bin") + "\n";
  for (const auto& e : extra) text += e + "\n";
  // Drops the journal of earlier runs, so journal() returns only what comes after this call.
  std::remove((tmp_ / "journal.jsonl").c_str());
  vexlkit::WriteHostFile(config_, text);
}

std::vector<std::string> DiskImages::journal() const {
  std::vector<std::string> v;
  std::ifstream in(tmp_ / "journal.jsonl");
  for (std::string line; std::getline(in, line);) v.push_back(line);
  return v;
}

std::vector<std::string> DiskImages::checksums() const {
  std::vector<std::string> v;
  for (const auto& i : images_) {
    std::FILE* f = std::fopen(i.c_str(), "rb");
    std::string sum = "unreadable";
    if (f) {
      std::string chunk(1 << 20, '\0');
      size_t h = 0, n;
      // Multiplying before mixing in the next chunk makes chunk order count. std::hash is only
      // guaranteed stable within one execution, so compare these sums within a run and do not
      // store them.
      while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0)
        h = h * 1000003u ^ std::hash<std::string_view>{}(std::string_view(chunk.data(), n));
      std::fclose(f);
      sum = std::to_string(h);
    }
    v.push_back(sum);
  }
  return v;
}

StartedLayer::StartedLayer(const DiskImages& d, int pass) {
  ::setenv("QUORL_CONFIG", d.config().c_str(), 1);
  I.ctx.options = &o;
  I.disks = &layer;
  svc.layer = &layer;
  layer.attach(I.ctx);
  I.ctx.pass_number = pass;
  // A failed start does not throw; the result is kept in status for the test to check.
  status = layer.engineStart(0);
}

StartedLayer::~StartedLayer() {
  layer.engineEnd();
  ::unsetenv("QUORL_CONFIG");
}

std::string withoutProgressTimes(const std::string& out) {
  // The parenthesis ties the match to the progress line: "12:34:56(" becomes "00:00:00(", while a
  // time without it stays.
  static const std::regex time("\\d\\d:\\d\\d:\\d\\d\\(");
  return std::regex_replace(out, time, "00:00:00(");
}

RunResult runOnDisks(const DiskImages& d, const std::string& script, std::vector<std::string> args,
                     std::vector<std::string> input, const std::function<void(Interp&)>& setup) {
  ::setenv("QUORL_CONFIG", d.config().c_str(), 1);
  Fakes f;
  DiskLayer layer(quorlEntries());
  // The callback wires the local layer into the interpreter and calls setup last, so a test can
  // override what was set here, even unset QUORL_CONFIG.
  RunResult r = runScript(f, script, std::move(args), std::move(input), [&](Interp& I) {
    I.svc.layer = &layer;
    I.disks = &layer;
    layer.attach(I.ctx);
    layer.registerProgressCallbacks();
    if (setup) setup(I);
  });
  ::unsetenv("QUORL_CONFIG");
  return r;
}

}  // namespace scripts::testing
