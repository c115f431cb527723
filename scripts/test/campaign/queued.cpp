// The queued-state scripts of the campaign: statements that work on what an earlier, still queued
// batch leaves, all carried out by one APPLY ALL at the end. Beside the script the generator keeps
// its own model of each disk's table, computed from the statements alone (where a CREATE places its
// partition in the free space it names, what a DELETE frees, what a whole-disk restore brings back),
// and the partitions no changing statement names, whose bytes must stay.
#include <algorithm>

#include "generator.h"

namespace scripts::campaign {
namespace {

constexpr unsigned long kMiB = 2048;

struct Part {
  unsigned long start, sectors;
  std::string label;
  int setupNr = 0;  // its sfdisk number in the setup (0: made by the script)
};

class QueuedGenerator {
 public:
  explicit QueuedGenerator(uint64_t seed) : dice_(seed) { c_.seed = seed; }

  Campaign make() {
    setUp();
    // Reads come before anything is queued, so that the files can be reached.
    reads();
    if (dice_.chance(50)) twoResizes();
    std::vector<void (QueuedGenerator::*)()> episodes = {
        &QueuedGenerator::createThenDelete, &QueuedGenerator::deleteThenRecreate, &QueuedGenerator::restoreThenBatch,
        &QueuedGenerator::refusedThenValid, &QueuedGenerator::gptStatements};
    unsigned n = 3 + dice_.below(4);
    for (unsigned i = 0; i < n; ++i) (this->*dice_.pick(episodes))();
    emit("APPLY ALL");
    // Its answer says something only where a statement queued work (ERRORCODE keeps the last one).
    if (queued_) {
      emit("PRINT \" applied=\"");
      emit("PRINTDEC ERRORCODE ( 1 )");
      c_.expectedAnswers.push_back("applied=0");
    }
    for (size_t d = 0; d < model_.size(); ++d) {
      if (c_.disks[d].gpt) continue;
      auto& m = c_.model[d];
      for (const auto& p : model_[d]) m.push_back({p.start, p.sectors});
      std::sort(m.begin(), m.end());
    }
    for (size_t d = 0; d < c_.disks.size(); ++d)
      for (const auto& p : c_.disks[d].parts)
        if (!named_.count({d, p.nr}) && !p.fs.empty()) c_.untouched.insert({d, p.nr});
    return c_;
  }

 private:
  void emit(const std::string& line) { c_.script.push_back(line); }
  void feature(const std::string& f) { c_.features.insert(f); }
  static std::string quoted(const std::string& s) { return "\"" + s + "\""; }

  void setUp() {
    static const std::vector<FsKind> kinds = {"fat16", "ntfs", "ext2", "ext3"};
    DiskSpec d0{64, false, {}}, d1{64, false, {}};
    for (int nr = 1; nr <= 2; ++nr) {
      PartSpec p;
      p.nr = nr;
      p.fs = dice_.pick(kinds);
      p.mib = 16;
      p.type = p.fs == "fat16" ? 0x06 : p.fs == "ntfs" ? 0x07 : 0x83;
      p.label = "Q0P" + std::to_string(nr);
      p.files["/q.txt"] = p.label + " kept\n" + std::string(3000 + dice_.below(3000), 'q');
      d0.parts.push_back(p);
    }
    PartSpec f;
    f.nr = 1;
    f.fs = "fat16";
    f.mib = 17;
    f.type = 0x06;
    f.label = "Q1P1";
    f.files["/Q.TXT"] = "grown twice\n" + std::string(5000, 'g');
    d1.parts.push_back(f);
    c_.disks = {d0, d1};
    if (dice_.chance(60)) {
      DiskSpec g{32, true, {}};
      for (int nr = 1; nr <= 2; ++nr) {
        PartSpec p;
        p.nr = nr;
        p.mib = 12;
        p.type = 0x83;
        g.parts.push_back(p);
      }
      c_.disks.push_back(g);
    }
    model_.resize(c_.disks.size());
    for (size_t d = 0; d < 2; ++d) {
      unsigned long at = kMiB;
      for (const auto& p : c_.disks[d].parts) {
        model_[d].push_back({at, p.mib * kMiB, p.label, p.nr});
        at += p.mib * kMiB;
      }
    }
    setup0_ = model_[0];
    // The whole of disk 0 as it was set up, for the restores.
    c_.prepare = {"SELECT DISK 0", "SELECT PARTITIONS ALL", "IMG = \"" + std::string(kDirMark) + "/d0.arc\"", "STORE",
                  "APPLY ALL"};
    c_.targets = {0, 1};
  }

  unsigned long sectorsOf(size_t d) const { return c_.disks[d].mib * kMiB; }

  // The free spaces of the model's table, in the engine's order: the gaps of 1 MiB or more.
  std::vector<std::pair<unsigned long, unsigned long>> freeSpaces(size_t d) const {
    std::vector<Part> parts = model_[d];
    std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.start < b.start; });
    std::vector<std::pair<unsigned long, unsigned long>> out;
    unsigned long at = 1;
    auto gap = [&](unsigned long a, unsigned long b) {
      if (b > a && b - a >= kMiB) out.push_back({a, b - a});
    };
    for (const auto& p : parts) {
      gap(at, p.start);
      at = std::max(at, p.start + p.sectors);
    }
    gap(at, sectorsOf(d));
    return out;
  }

  // CREATE of a FAT partition of `kib` in the FIRST or LAST free space; the model follows when the
  // engine must carry it out (a free table slot, room in the free space).
  void create(size_t d, unsigned long kib, bool last) {
    auto spaces = freeSpaces(d);
    if (spaces.empty()) return;
    std::string label = "N" + std::to_string(++labels_);
    emit("SELECT DISK " + std::to_string(d));
    emit(std::string("SELECT FREESPACE ") + (last ? "LAST" : "FIRST"));
    emit("CREATE /FS = FAT /SIZE = " + std::to_string(kib) + " /LABEL = " + quoted(label));
    auto [lo, size] = last ? spaces.back() : spaces.front();
    unsigned long want = kib * 2, start = (lo + kMiB - 1) / kMiB * kMiB;
    if (model_[d].size() >= 4 || want > size || start >= lo + size) return;
    model_[d].push_back({start, std::min(want, lo + size - start), label, 0});
    queued_ = true;
  }

  int findLabel(size_t d, const std::string& label) const {
    for (size_t i = 0; i < model_[d].size(); ++i)
      if (model_[d][i].label == label) return int(i);
    return -1;
  }

  void deleteLabel(size_t d, const std::string& label) {
    emit("SELECT DISK " + std::to_string(d));
    emit("SELECT PARTITION " + quoted(label));
    emit("DELETE " + quoted(label));
    int i = findLabel(d, label);
    if (i < 0) return;
    if (model_[d][size_t(i)].setupNr) named_.insert({d, model_[d][size_t(i)].setupNr});
    model_[d].erase(model_[d].begin() + i);
    queued_ = true;
  }

  void createThenDelete() {
    size_t d = dice_.below(2);
    create(d, 4096 + 2048 * dice_.below(3), dice_.chance(50));
    std::string label = "N" + std::to_string(labels_);
    if (findLabel(d, label) < 0) return;
    deleteLabel(d, label);
    feature("delete of what a queued create makes");
  }

  // A partition is deleted and a new one made in the free space it leaves, of its size: the same
  // place, to the sector, where nothing lay before it.
  void deleteThenRecreate() {
    size_t d = 0;
    if (model_[d].empty()) return;
    Part p = model_[d][dice_.below(unsigned(model_[d].size()))];
    deleteLabel(d, p.label);
    auto spaces = freeSpaces(d);
    bool first = spaces.front().first <= p.start && p.start < spaces.front().first + spaces.front().second;
    bool last = spaces.back().first <= p.start && p.start < spaces.back().first + spaces.back().second;
    if (!first && !last) return;
    create(d, p.sectors / 2, !first);
    feature("create in a place a queued delete frees");
  }

  void restoreThenBatch() {
    emit("SELECT DISK 0");
    emit("DELETE ALL");
    emit("IMG = \"" + std::string(kDirMark) + "/d0.arc\"");
    emit("SELECT IMAGE ALL");
    emit("RESTORE");
    for (const auto& p : model_[0])
      if (p.setupNr) named_.insert({0, p.setupNr});
    for (const auto& p : setup0_) named_.insert({0, p.setupNr});
    model_[0] = setup0_;
    queued_ = true;
    feature("batch after a whole-disk restore");
    create(dice_.below(2), 4096, dice_.chance(50));
  }

  void refusedThenValid() {
    switch (dice_.below(3)) {
      case 0:
        emit("SELECT DISK 1");
        emit("SELECT PARTITION 0");
        emit("IMG = \"" + std::string(kDirMark) + "/missing.arc\"");
        emit("SELECT IMAGE 1 RESTORE");
        break;
      case 1:
        emit("SELECT DISK 1");
        emit("SELECT FREESPACE LAST");
        emit("CREATE /FS = FAT /SIZE = 99999999 /LABEL = \"HUGE\"");
        break;
      default:
        emit("SELECT DISK 1");
        emit("SELECT PARTITION 0");
        emit("DELETE \"WRONG\"");
        break;
    }
    feature("valid statements after a refused one");
    create(dice_.below(2), 4096, dice_.chance(50));
  }

  // Reads of every partition of the setup that is still where it was: the bytes must stay.
  void reads() {
    for (const auto& p : c_.disks[0].parts) {
      emit("SELECT DISK 0");
      emit("SELECT PARTITION " + quoted(p.label));
      const std::string out = std::string(kDirMark) + "/read" + std::to_string(p.nr) + ".txt";
      emit("FILECOPY ( \"vexl://(select)/q.txt\" , " + quoted(out) + " )");
      emit("IF ( FILEEXIST ( \"vexl://(select)/q.txt\" ) ) THEN PRINT \" \" ENDIF");
      feature("read-only statements on " + p.fs);
    }
  }

  // Disk 1's FAT16 grown twice, an APPLY between: it must be left clean (the checker's verdict).
  void twoResizes() {
    emit("SELECT DISK 1");
    emit("SELECT PARTITION " + quoted("Q1P1"));
    emit("RESIZE 24576");
    emit("APPLY ALL");
    emit("RESIZE 37888");
    model_[1][0].sectors = 37888 * 2;
    queued_ = true;
    named_.insert({1, 1});
    feature("two resizes of one volume");
  }

  // Every changing statement on the GPT disk is refused with 73728; the disk keeps its bytes.
  void gptStatements() {
    if (c_.disks.size() < 3) return;
    emit("SELECT DISK 2");
    emit("DELETE ALL");
    emit("PRINT \" gpt=\"");
    emit("PRINTDEC ERRORCODE ( 1 )");
    c_.expectedAnswers.push_back("gpt=73728");
    feature("statements on a GPT disk");
  }

  Dice dice_;
  Campaign c_;
  std::vector<std::vector<Part>> model_;
  std::vector<Part> setup0_;
  std::set<std::pair<size_t, int>> named_;
  unsigned labels_ = 0;
  bool queued_ = false;  // a statement the model follows queued work
};

}  // namespace

Campaign generateQueued(uint64_t seed) { return QueuedGenerator(seed).make(); }

}  // namespace scripts::campaign
