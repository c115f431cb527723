// A partition copied into free space and a partition moved to the right, through the scripts
// program and its stand-in engine on a fully written disk image, against the same work by dd (the
// copy, and what plain reads and writes reach) and by sfdisk --move-data (the move). Whole
// processes, in turns, repeated, medians.
//
//   partitions_bench [--quick] [--mib N] [--runs N] [--dir DIR]
//
// dd flushes its copy to the storage as the engine does when it applies a batch (conv=fsync); dd
// writes it all before it flushes, the engine hands each block to the storage as it goes, so on
// a disk the engine can pass dd's "limit".
// Sizes: a 2 GiB partition copied, moved by 1 GiB (--quick: 256 MiB and 128 MiB; --mib N: N MiB and
// half of it, for a run that only has to work, as the test of an interrupt's clean-up). Every sector of
// the disk holds random bytes: a sparse image would let a side that keeps holes skip work. Every run
// starts from the same disk (a copy of it made untimed: a move overwrites part of its source), and
// after each side's last run the bytes at the new place are compared with the partition's, untimed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench_kit.h"

namespace {

std::string quote(const std::string& s) { return "'" + s + "'"; }

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o << text;
  return bool(o);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int runs = 5;
  int mib = 0;
  std::string dir = benchkit::TempRoot();
  benchkit::Cli cli("partitions_bench", "Partition copy and move through scripts against dd and sfdisk --move-data.");
  cli.Flag("--quick", "a 256 MiB partition moved by 128 MiB (2 GiB by 1 GiB without)", &quick);
  cli.Number("--mib", "N", "an N MiB partition moved by half of it", &mib);
  cli.Number("--runs", "N", "timed runs of each side (5)", &runs);
  cli.Text("--dir", "DIR", "where the work folder is made ($TMPDIR or /tmp)", &dir);
  if (const int rc = cli.Parse(argc, argv); rc != benchkit::Cli::kGo) return rc;
  const std::string scripts = benchkit::ProgramFolder() + "scripts";
  if (access(scripts.c_str(), X_OK) != 0) {
    std::printf("no scripts program at %s\n", scripts.c_str());
    return 1;
  }
  if (!benchkit::HavePrograms({"sfdisk", "dd"})) {
    std::printf("skipped: sfdisk and dd are needed\n");
    return 0;
  }
  const uint64_t part_mib = mib > 0 ? uint64_t(mib) : quick ? 256 : 2048;
  const uint64_t move_mib = std::max<uint64_t>(part_mib / 2, 1);
  const uint64_t disk_mib = 1 + part_mib * 2 + move_mib + 16;
  const benchkit::WorkDir folder(dir, "partitions_bench");
  if (!folder.Ok()) return 1;
  const std::string& work = folder.Path();
  const std::string img = work + "/disk.img", cfg = work + "/quorl.cfg";
  // One partition at 1 MiB; the table that each round starts from.
  const std::string table = work + "/table.sfdisk";
  writeFile(table, "label: dos\nlabel-id: 0x0badcafe\nstart=2048, size=" + std::to_string(part_mib * 2048) +
                       ", type=83\n");
  const std::string disk = work + "/disk.tpl";
  // Random bytes in every sector, the table over them.
  if (benchkit::Shell("head -c " + std::to_string(disk_mib << 20) + " /dev/urandom > " + quote(disk)) != 0 ||
      benchkit::Shell("sfdisk -q --no-reread --no-tell-kernel " + quote(disk) + " < " + quote(table)) != 0)
    return 1;
  // Written whole (no holes) and synced, so that neither side's flush writes back the copy.
  const std::string reset = "cp --sparse=never " + quote(disk) + " " + quote(img) + " && sync " + quote(img);
  // The partition's bytes, found again `to_mib` MiB into the disk.
  auto landed = [&](uint64_t to_mib) {
    return "cmp -s -n " + std::to_string(part_mib << 20) + " -i " + std::to_string(1ull << 20) + ":" +
           std::to_string(to_mib << 20) + " " + quote(disk) + " " + quote(img);
  };
  writeFile(cfg, "disk " + img + "\n");
  setenv("QUORL_CONFIG", cfg.c_str(), 1);
  const std::string copy_script = work + "/copy.kwi", move_script = work + "/move.kwi";
  writeFile(copy_script,
            "SELECT DISK 0\nSELECT PARTITION FIRST\nSELECT COPY DISK 0\nSELECT COPY FREESPACE FIRST\nCOPY\nAPPLY ALL\n");
  writeFile(move_script, "SELECT DISK 0\nSELECT PARTITION FIRST\nMOVE RIGHT " + std::to_string(move_mib * 1024) +
                             "\nAPPLY ALL\n");
  auto scriptRun = [&](const std::string& script) {
    // --multiple: a scripts run elsewhere on the machine must not make a turn fail.
    return benchkit::Command({scripts, script, "-Wno", "--multiple", "-o", "/dev/null"});
  };
  // dd of the partition's bytes to `to_mib` MiB into the disk.
  auto ddCopy = [&](uint64_t to_mib) {
    return benchkit::Command({"dd", "if=" + img, "of=" + img, "bs=4M", "iflag=skip_bytes", "oflag=seek_bytes",
                              "skip=1048576", "seek=" + std::to_string(to_mib << 20),
                              "count=" + std::to_string(part_mib / 4), "conv=notrunc,fsync", "status=none"});
  };
  const std::string parts = std::to_string(part_mib);

  // The copy lands right behind the source (the first free space starts at its end).
  std::vector<benchkit::Contender> copy = {
      {"scripts COPY", scriptRun(copy_script), reset, false, landed(1 + part_mib)},
      {"dd bs=4M (peer and limit)", ddCopy(1 + part_mib), reset, true, landed(1 + part_mib)},
  };
  benchkit::RunInTurns(copy, runs);
  benchkit::PrintTurns(("copy of a " + parts + " MiB partition into the free space behind it").c_str(), copy);

  // sfdisk reads the new start on its standard input: the one contender started through a shell.
  const benchkit::Command move_peer = benchkit::ShellCommand(
                                     "echo '+" + std::to_string(move_mib) + "M,' | sfdisk -q --no-reread --no-tell-kernel "
                                     "--move-data=/dev/null -N 1 " + quote(img));
  const std::string moved = landed(1 + move_mib);
  std::vector<benchkit::Contender> move = {
      {"scripts MOVE RIGHT", scriptRun(move_script), reset, false, moved},
      {"sfdisk --move-data", move_peer, reset, false, moved},
      {"dd bs=4M of the same bytes (limit)", ddCopy(1 + part_mib + move_mib), reset, true},
  };
  benchkit::RunInTurns(move, runs);
  benchkit::PrintTurns(("move of a " + parts + " MiB partition by " + std::to_string(move_mib) + " MiB").c_str(), move);
  return 0;
}
