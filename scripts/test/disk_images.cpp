#include "disk_images.h"

#include <cstdlib>
#include <fstream>
#include <cstdio>
#include <functional>
#include <string_view>
#include <sstream>

#include "layer.h"
#include "vexlkit/Tools.h"

namespace scripts::testing {

bool DiskImages::add(unsigned mb, const std::string& sfdisk_script) {
  std::string name = "d" + std::to_string(images_.size()) + ".img";
  std::string image = tmp_.Image(name, uint64_t(mb) << 20);
  if (image.empty()) return false;
  std::string script = sfdisk_script;
  for (char& c : script)
    if (c == ';') c = '\n';
  std::string input = tmp_ / (name + ".sfdisk");
  if (!vexlkit::WriteHostFile(input, script + "\n")) return false;
  vexlkit::RunOptions o;
  o.inputPath = input;
  if (vexlkit::Run({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", image}, o).code != 0) return false;
  images_.push_back(image);
  return true;
}

bool DiskImages::fat(size_t disk, int nr, const std::string& label) {
  if (disk >= images_.size()) return false;
  auto r = vexlkit::Run({"partx", "-g", "-o", "START,SECTORS", "--nr", std::to_string(nr), images_[disk]});
  std::istringstream in(r.out);
  unsigned long start = 0, sectors = 0;
  if (r.code != 0 || !(in >> start >> sectors)) return false;
  return vexlkit::Run({"mkfs.fat", "-F", "16", "-n", label, "--offset", std::to_string(start), images_[disk],
                       std::to_string(sectors / 2)})
             .code == 0;
}

void DiskImages::configure(const std::vector<std::string>& extra) {
  config_ = tmp_ / "quorl.cfg";
  std::string text;
  for (const auto& i : images_) text += "disk " + i + "\n";
  text += "journal " + (tmp_ / "journal.jsonl") + "\n";
  text += "settings " + (tmp_ / "settings.bin") + "\n";
  for (const auto& e : extra) text += e + "\n";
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
      while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0)
        h = h * 1000003u ^ std::hash<std::string_view>{}(std::string_view(chunk.data(), n));
      std::fclose(f);
      sum = std::to_string(h);
    }
    v.push_back(sum);
  }
  return v;
}

RunResult runOnDisks(const DiskImages& d, const std::string& script, std::vector<std::string> args,
                     std::vector<std::string> input) {
  ::setenv("QUORL_CONFIG", d.config().c_str(), 1);
  Fakes f;
  DiskLayer layer(quorlEntries());
  RunResult r = runScript(f, script, std::move(args), std::move(input), [&](Interp& I) {
    I.svc.layer = &layer;
    I.disks = &layer;
    layer.attach(I);
    layer.registerProgressCallbacks();
  });
  ::unsetenv("QUORL_CONFIG");
  return r;
}

}  // namespace scripts::testing
