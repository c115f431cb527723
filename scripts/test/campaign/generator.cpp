/*
 * Turns a seed into a campaign: disks with partitions and files, a preparing run that leaves
 * archives, and a random script of engine statements, together with what may be expected of each
 * partition afterwards. generate builds the disks, then hands the Campaign to a Writer, which
 * turns their partitions into tracked entries, writes the preparing lines and draws one statement
 * after another. A statement method emits script lines and updates the expectations in the same
 * call, so the two have to be changed together. Where the outcome of a statement cannot be
 * foreseen, the expectation is weakened instead of guessed. The randomness comes from one Dice, so
 * a draw added, dropped or moved changes the scripts that existing seeds stand for.
 */
#include "generator.h"

#include <algorithm>
#include <sstream>

namespace scripts::campaign {

// The state steps by a fixed constant, wrapping at 64 bits, and the mixing works on a copy of it.
// The n-th number therefore depends on the seed and n alone.
uint64_t Dice::next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Works in sectors of 512 bytes, 2048 to the MiB. A 10 MiB primary gives start=2048, size=20480,
// and an extended partition right after it starts at 22528. Its first logical one then starts at
// 24576, a MiB further in.
std::string DiskSpec::sfdiskScript() const {
  std::ostringstream s;
  s << (gpt ? "label: gpt\n" : "label: dos\n");
  // Two cursors: `at` runs over the primaries and the extended partition, `inside` over the
  // logical ones. The extended entry has to come before its logical ones in `parts`, as it is what
  // sets `inside`.
  uint64_t at = 2048, inside = 0;
  for (const auto& p : parts) {
    if (p.logical() && !gpt) {
      // Each logical one leaves a MiB before it for its extended boot record.
      inside += 2048;
      // The type is printed in hex without a prefix. The stream keeps its base, so without the
      // std::dec the start and size of the next line would be in hex as well.
      s << "start=" << inside << ", size=" << uint64_t(p.mib) * 2048 << ", type=" << std::hex << p.type << std::dec
        << "\n";
      inside += uint64_t(p.mib) * 2048;
      // The space of a logical partition is already counted in the size of the extended one, so
      // `at` must not advance here.
      continue;
    }
    at += uint64_t(p.gapBefore) * 2048;
    if (p.extended) inside = at;
    s << "start=" << at << ", size=" << uint64_t(p.mib) * 2048 << ", type=";
    if (gpt)  // Microsoft's basic data or Linux data
      s << (p.type == 0x83 || p.type == 0xda ? "0FC63DAF-8483-4772-8E79-3D69D8477DE4\n"
                                             : "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n");
    else
      s << std::hex << p.type << std::dec << "\n";
    // `at` is now the first sector after this partition; the gap of the next one is added to it.
    at += uint64_t(p.mib) * 2048;
  }
  return s.str();
}

std::string Campaign::text() const {
  std::string t;
  for (const auto& line : script) t += line + "\n";
  return t;
}

// Everything besides the script that is needed to rebuild a failing case by hand. File bodies on
// the partitions are given by size only, while host files are printed whole.
std::string Campaign::setupText() const {
  std::ostringstream s;
  for (size_t d = 0; d < disks.size(); ++d) {
    s << "disk " << d << ": " << disks[d].mib << " MiB, sfdisk script:\n" << disks[d].sfdiskScript();
    for (const auto& p : disks[d].parts) {
      // An extended partition holds no file system or files of its own; it shows in the sfdisk
      // script above.
      if (p.extended) continue;
      s << "  partition " << p.nr << ": " << (p.fs.empty() ? "no file system" : p.fs) << " \"" << p.label << "\"";
      for (const auto& [path, body] : p.files) s << " " << path << "(" << body.size() << " bytes)";
      s << "\n";
    }
  }
  if (!prepare.empty()) s << "stored before the script (preparing run):\n";
  for (const auto& line : prepare) s << "  " << line << "\n";
  if (database) s << "the configuration has a database line\n";
  // A body of under 200 bytes gets a line break after it, so that a short one without its own does
  // not run into the next entry.
  for (const auto& [name, body] : hostFiles)
    s << "host file " << name << ":\n" << body << (body.size() < 200 ? "\n" : "");
  return s.str();
}

namespace {

// A file body that says where it came from, then bytes that a shifted or stale cluster would change.
std::string fileBody(Dice& dice, const std::string& name) {
  // Sizes from less than one cluster to many, so that both a short file and a long cluster chain
  // are compared. The random part keeps the lengths off round numbers.
  static const std::vector<unsigned> sizes = {300, 4000, 70000, 250000};
  unsigned n = dice.pick(sizes) + dice.below(500);
  std::string body = name + "\n";
  uint64_t x = dice.next();
  while (body.size() < n) {
    // A linear congruential step whose low bits repeat quickly, so the letter is taken from the
    // top five: x >> 59 is 0 to 31, and 26 to 31 fold back onto a to f.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    body += char('a' + (x >> 59) % 26);
  }
  return body;
}

// Gives a formatted partition one to four files, keyed by their path from the root. An unformatted
// one gets none, and it draws nothing from the dice.
void addFiles(Dice& dice, PartSpec& p) {
  if (p.fs.empty()) return;
  bool fat = p.fs.rfind("fat", 0) == 0;
  unsigned n = 1 + dice.below(4);
  for (unsigned i = 0; i < n; ++i) {
    // FAT names are upper case and fit 8.3, so the name read back from the volume is the same as
    // the one written.
    std::string name = fat ? "F" + std::to_string(i) + ".TXT" : "f" + std::to_string(i) + ".txt";
    // NTFS files stay in the root: ntfscp makes no folders.
    if (i % 2 == 1 && p.fs != "ntfs")
      name = (fat ? "/DIR/" : "/dir/") + name;
    else
      name = "/" + name;
    // The label goes into the body too, as in "D0P1/F0.TXT", so a file that turns up on the wrong
    // partition differs from the one expected there even when the paths are equal.
    p.files[name] = fileBody(dice, p.label + name);
  }
}

// Partition type byte for a file system. FAT16 and FAT32 each have two in use, so both occur; an
// unformatted partition gets one of two at random.
int typeOf(const FsKind& fs, Dice& dice) {
  if (fs == "fat16") return dice.chance(70) ? 0x06 : 0x0e;
  if (fs == "fat32") return dice.chance(70) ? 0x0c : 0x0b;
  if (fs == "ntfs") return 0x07;
  if (fs.empty()) return dice.chance(50) ? 0x83 : 0xda;
  return 0x83;
}

// Size in MiB. FAT16 comes out as 10, 16, 22 or 28, or as 40 or 44 in a quarter of the cases, so
// no setup partition falls close to kFat32Mib from either side.
unsigned sizeFor(const FsKind& fs, Dice& dice) {
  if (fs == "fat32") return 40 + dice.below(3) * 4;
  // Now and then a FAT16 large enough for FAT32, which CONVERT TO FAT32 can carry out.
  if (fs == "fat16") return dice.chance(25) ? 40 + dice.below(2) * 4 : 10 + dice.below(4) * 6;
  if (fs == "ntfs") return 10 + dice.below(3) * 6;
  if (fs.empty()) return 4 + dice.below(3) * 2;
  return 6 + dice.below(3) * 4;
}

PartSpec makePart(Dice& dice, size_t disk, int nr) {
  // Repeated entries are weights: three in nine are FAT16, two in nine NTFS and one in nine has no
  // file system.
  static const std::vector<FsKind> kinds = {"fat16", "fat16", "fat16", "ntfs", "ntfs", "ext2", "ext3", "fat32", ""};
  PartSpec p;
  p.nr = nr;
  // The kind has to be drawn first: size, type and files all follow from it. The label must be set
  // before addFiles, which writes it into the file bodies.
  p.fs = dice.pick(kinds);
  p.mib = sizeFor(p.fs, dice);
  p.type = typeOf(p.fs, dice);
  p.label = "D" + std::to_string(disk) + "P" + std::to_string(nr);
  addFiles(dice, p);
  return p;
}

// Lays out one to three primaries and in 45 % of the cases an extended partition with one or two
// logical ones. That is at most four entries, as many as an MBR table holds.
DiskSpec makeDisk(Dice& dice, size_t disk) {
  static const std::vector<unsigned> gaps = {0, 0, 0, 1, 4, 8};
  DiskSpec d;
  unsigned primaries = 1 + dice.below(3);
  bool extended = dice.chance(45);
  // Starts at 1 for the MiB before the first partition, matching the 2048 sectors at which
  // sfdiskScript begins.
  unsigned used = 1;
  for (unsigned i = 1; i <= primaries; ++i) {
    PartSpec p = makePart(dice, disk, int(i));
    p.gapBefore = i == 1 ? 0 : dice.pick(gaps);
    used += p.gapBefore + p.mib;
    d.parts.push_back(p);
  }
  if (extended) {
    PartSpec e;
    e.nr = int(primaries) + 1;
    e.extended = true;
    e.type = dice.chance(70) ? 0x05 : 0x0f;
    e.gapBefore = dice.pick(gaps);
    unsigned logicals = 1 + dice.below(2);
    std::vector<PartSpec> inside;
    for (unsigned i = 0; i < logicals; ++i) {
      // Logical partitions are numbered from 5 whatever the number of primaries, as Linux does for
      // an MBR table.
      PartSpec l = makePart(dice, disk, int(5 + i));
      // One MiB more for each logical partition, the one sfdiskScript leaves before it for the
      // boot record.
      e.mib += l.mib + 1;
      inside.push_back(l);
    }
    e.mib += 1 + dice.below(2) * 4;  // room for the first EBR's alignment, sometimes free space inside
    used += e.gapBefore + e.mib;
    d.parts.push_back(e);
    // The logical ones go behind their extended partition, the order sfdiskScript relies on.
    d.parts.insert(d.parts.end(), inside.begin(), inside.end());
  }
  static const std::vector<unsigned> tails = {0, 4, 12, 24};
  // With one 10 MiB primary and an extended partition of 12 MiB, used is 1 + 10 + 12 = 23. The
  // smallest disk for them is then 24 MiB, and a tail leaves 4, 12 or 24 MiB free at the end.
  d.mib = used + dice.pick(tails) + 1;
  return d;
}

// The archives the preparing run leaves in the folder: p<N>.arc (a partition), k<N>.arc (a disk),
// and beside each a copy with one byte changed, p<N>.bad and k<N>.bad.
struct Archive {
  // The first letter tells where it comes from: p and k from the preparing run, s from a store in
  // the script itself. archiveName depends on that.
  std::string name;  // path below kDirMark
  bool disk = false;
  std::string password;
  size_t source = 0;
};

// The size from which a FAT16 partition of the setup holds a FAT32 volume.
constexpr unsigned kFat32Mib = 34;

// Writes the script and keeps a rough model of the disks beside it. The model is there to choose
// statements that make sense and to record what may still be expected; it does not follow sectors.
// The Campaign must already hold its disks when this is built, and both it and the Dice must
// outlive it.
class Writer {
 public:
  // Tracked partitions are referred to by their index in c.parts and not by pointer, since
  // create() appends to that vector and may move its elements.
  Writer(Campaign& c, Dice& dice) : c_(c), dice_(dice) {
    live_.resize(c.disks.size());
    structureChanged_.resize(c.disks.size());
    for (size_t d = 0; d < c.disks.size(); ++d)
      for (const auto& p : c.disks[d].parts) {
        // An extended partition is not tracked: it has no label to select it by and no content to
        // compare.
        if (p.extended) continue;
        TrackedPart t;
        t.disk = d;
        t.nr = p.nr;
        t.labels = {p.label};
        t.fs = p.fs;
        t.mib = p.mib;
        t.files = p.files;
        live_[d].push_back(c.parts.size());
        c.parts.push_back(t);
      }
  }

  void prepare() {
    // One partition store with a password, one without, and a whole-disk store of disk 0 or 1.
    for (int i = 0; i < 2; ++i) {
      size_t d = dice_.below(unsigned(c_.disks.size()));
      // A disk without any file system is skipped, so p0.arc or p1.arc may be absent from
      // archives_.
      int idx = formattedOn(d);
      if (idx < 0) continue;
      Archive a{"p" + std::to_string(i) + ".arc", false, i == 1 ? "sesame" : "", d};
      c_.prepare.push_back("SELECT DISK " + std::to_string(d));
      c_.prepare.push_back("IMG = \"" + dir(a.name) + "\"");
      c_.prepare.push_back("SELECT PARTITION \"" + *c_.parts[size_t(idx)].labels.begin() + "\"");
      c_.prepare.push_back(std::string(a.password.empty() ? "" : "OPTIONS PWD = \"sesame\" ") + "STORE");
      archives_.push_back(a);
    }
    // Only disk 0 or 1: generate makes at least two disks before it appends a GPT one, so the disk
    // stored here always has an MBR table.
    Archive k{"k0.arc", true, "", dice_.below(2)};
    c_.prepare.push_back("SELECT DISK " + std::to_string(k.source));
    c_.prepare.push_back("IMG = \"" + dir(k.name) + "\"");
    c_.prepare.push_back("SELECT PARTITIONS ALL");
    c_.prepare.push_back("STORE");
    // The stores above are only queued until this line, which carries them out together.
    c_.prepare.push_back("APPLY ALL");
    archives_.push_back(k);
  }

  // Draws one statement by weight. One call may emit several lines, as most methods select a disk
  // and a partition first, or none at all when the method finds nothing to work on.
  void statement() {
    static const std::vector<std::pair<int, void (Writer::*)()>> table = {
        {8, &Writer::format},       {4, &Writer::remove},      {8, &Writer::create},
        {9, &Writer::resize},       {7, &Writer::move},        {6, &Writer::copy},
        {2, &Writer::copyDisk},     {3, &Writer::wipe},        {2, &Writer::clear},
        {5, &Writer::flags},        {3, &Writer::convert},     {2, &Writer::label},
        {2, &Writer::check},        {6, &Writer::storePart},   {2, &Writer::storeDisk},
        {1, &Writer::storeComplex}, {6, &Writer::restorePart}, {2, &Writer::restoreDisk},
        {2, &Writer::restoreAsIs},  {2, &Writer::files},       {2, &Writer::integrity},
        {1, &Writer::baseUpdate},   {1, &Writer::increment},   {6, &Writer::fileStatement},
        {7, &Writer::apply},        {2, &Writer::undo},        {1, &Writer::extendedBoundary}};
    int total = 0;
    for (const auto& e : table) total += e.first;
    // The weights add up to 102. A roll of 13 passes format (8, leaving 5) and remove (4, leaving
    // 1) and lands on create.
    int roll = int(dice_.below(unsigned(total)));
    for (const auto& e : table) {
      if (roll < e.first) return (this->*e.second)();
      roll -= e.first;
    }
  }

  // In the other 15 % the script ends with whatever is still queued, so that end is tried too.
  void finish() {
    if (dice_.chance(85)) emit("APPLY ALL");
  }

 private:
  static std::string dir(const std::string& name) { return std::string(kDirMark) + "/" + name; }
  static std::string quoted(const std::string& s) { return "\"" + s + "\""; }
  void emit(const std::string& line) { c_.script.push_back(line); }
  void feature(const std::string& f) { c_.features.insert(f); }

  // Index in c_.parts of the first live partition of disk d that has a file system, of kind fs
  // when one is given; -1 when there is none.
  int formattedOn(size_t d, const std::string& fs = "") const {
    for (size_t i : live_[d]) {
      const auto& p = c_.parts[i];
      if (!p.fs.empty() && (fs.empty() || p.fs == fs)) return int(i);
    }
    return -1;
  }

  size_t pickDisk() {
    size_t d = dice_.below(unsigned(c_.disks.size()));
    emit("SELECT DISK " + std::to_string(d));
    return d;
  }

  // Selects a partition of disk d: by its label where the generator can follow it, otherwise by a
  // form the generator does not resolve (-1).
  int pickPart(size_t d, bool copyTarget = false) {
    std::string head = copyTarget ? "SELECT COPY PARTITION " : "SELECT PARTITION ";
    // A label is used only while the labels of the disk can be followed. In about a fifth of those
    // cases another form is taken all the same, so that the other ways to select are exercised.
    if (!live_[d].empty() && !unreliable_.count(d) && dice_.chance(78)) {
      size_t i = live_[d][dice_.below(unsigned(live_[d].size()))];
      emit(head + quoted(*c_.parts[i].labels.rbegin()));
      return int(i);
    }
    static const std::vector<std::string> forms = {"FIRST",    "LAST", "LARGEST", "SMALLEST",  "0",
                                                   "1",        "2",    "5",       "PRIMARY 1", "LOGICAL 0",
                                                   "EXTENDED", "NEXT", "PREVIOUS"};
    emit(head + dice_.pick(forms));
    // The caller passes the -1 on to touch(), which then gives up on the disk as a whole, as any
    // of its partitions may have been the one selected.
    return -1;
  }

  // What a changing statement on partition i (or an unknown one, -1) of disk d may leave of it.
  void touch(size_t d, int i, Fate fate) {
    c_.targets.insert(d);
    ++pending_;
    if (i < 0) {
      // Nothing is recorded for a single partition here. The whole disk becomes uncertain and
      // stays so for the rest of the script.
      c_.uncertain.insert(d);
      return;
    }
    auto& p = c_.parts[size_t(i)];
    // A fate only gets worse, which relies on the Fate values being ordered from kept over moved
    // to gone. A partition formatted first and labelled later stays kGone.
    p.fate = std::max(p.fate, fate);
  }

  // Takes the partition out of later selections only. Its entry in c_.parts stays, so the indexes
  // held elsewhere remain valid.
  void dropFromDisk(size_t d, int i) {
    auto& v = live_[d];
    v.erase(std::remove(v.begin(), v.end(), size_t(i)), v.end());
  }

  // For statements that replace or remove all partitions of a disk. What is on it afterwards is
  // not tracked, hence the mark in unreliable_, which is never taken back. The whole statement
  // counts as one pending operation.
  void everythingGone(size_t d) {
    c_.targets.insert(d);
    for (size_t i : live_[d]) c_.parts[i].fate = Fate::kGone;
    live_[d].clear();
    unreliable_.insert(d);
    structureChanged_[d] = true;
    ++pending_;
  }

  // Numbers run through the whole script, so no two statements give the same label, and the N
  // keeps them apart from the D labels of the setup.
  std::string newLabel() { return "N" + std::to_string(++labels_); }

  std::string kb() {
    static const std::vector<std::string> v = {"2048", "4096", "8192", "12000", "16384", "30000", "MAX", "MIN"};
    return dice_.pick(v);
  }

  std::string fsKeyword() {
    static const std::vector<std::string> v = {"FAT", "FAT", "FAT32", "NTFS", "NTFS", "LINUXEXT2"};
    return dice_.pick(v);
  }

  void format() {
    size_t d = pickDisk();
    int i = pickPart(d);
    // FORMAT names the old label. "WRONG" belongs to no volume here, and is also what an
    // unresolved selection has to use.
    std::string old = i >= 0 && dice_.chance(85) ? *c_.parts[size_t(i)].labels.rbegin() : "WRONG";
    std::string fresh = newLabel();
    emit("FORMAT " + quoted(old) + " /FS = " + fsKeyword() + " /LABEL = " + quoted(fresh));
    // Content counts as gone whether or not the format is carried out, so a refused one is no
    // contradiction.
    touch(d, i, Fate::kGone);
    // The new label is added beside the old one instead of replacing it, since the format may be
    // refused or undone.
    if (i >= 0) c_.parts[size_t(i)].labels.insert(fresh);
  }

  void remove() {
    size_t d = pickDisk();
    structureChanged_[d] = true;
    if (dice_.chance(25)) {
      emit("DELETE ALL");
      everythingGone(d);
      return;
    }
    int i = pickPart(d);
    emit("DELETE " + quoted(i >= 0 ? *c_.parts[size_t(i)].labels.rbegin() : "WRONG"));
    touch(d, i, Fate::kGone);
    // With an unresolved selection the partition deleted is unknown, so the live list stays as it
    // is and touch() has marked the disk uncertain instead.
    if (i >= 0) dropFromDisk(d, i);
  }

  void create() {
    size_t d = pickDisk();
    static const std::vector<std::string> where = {"FIRST", "LAST", "LARGEST", "SMALLEST", "1", "LOGICAL 0"};
    emit("SELECT FREESPACE " + dice_.pick(where));
    static const std::vector<std::string> kinds = {"FAT",  "FAT",       "FAT32",       "NTFS",
                                                   "NTFS", "LINUXEXT2", "UNFORMATTED", "EXTENDED"};
    std::string fs = dice_.pick(kinds);
    // Either far more than a disk holds or 4096 to 4096 + 2048 * 7 = 18432 KB. The larger of these
    // still lies below the 32 MiB FAT32 needs.
    std::string size = dice_.chance(12) ? "99999999" : std::to_string(4096 + 2048 * dice_.below(8));
    std::string fresh = newLabel();
    std::string line = "CREATE /FS = " + fs + " /SIZE = " + size + " /LABEL = " + quoted(fresh);
    if (dice_.chance(20)) line += " /TYPE = LOGICAL";
    if (size == "99999999") feature("too large");
    else if (fs == "FAT32")
      feature("create refused after it made its partition");  // FAT32 needs 32 MiB
    emit(line);
    c_.targets.insert(d);
    structureChanged_[d] = true;
    ++pending_;
    if (fs == "UNFORMATTED") c_.unformattedCreates.insert(d);
    // Neither gets a file system, so there would be no label to select it by and no content to
    // follow.
    if (fs == "EXTENDED" || fs == "UNFORMATTED") return;
    TrackedPart t;
    t.disk = d;
    t.labels = {fresh};
    // This is the keyword of the statement, such as "FAT", and not a setup kind such as "fat16".
    // fat16On therefore never picks a created partition for a conversion.
    t.fs = fs;
    t.fate = Fate::kGone;  // the create may be refused (no room, a file system that does not fit)
    live_[d].push_back(c_.parts.size());
    c_.parts.push_back(t);
  }

  void resize() {
    size_t d = pickDisk();
    int i = pickPart(d);
    static const std::vector<std::string> forms = {"RESIZE ", "RESIZE LARGER ", "RESIZE SMALLER ",
                                                   "RESIZE SPACE AFTER ", "RESIZE SPACE BEFORE "};
    std::string form = dice_.pick(forms);
    emit(form + kb());
    // The partition may change its place or size, but its files have to survive, so it is kMoved
    // and not kGone.
    touch(d, i, Fate::kMoved);
    structureChanged_[d] = true;
  }

  void extendedBoundary() {
    size_t d = pickDisk();
    emit("SELECT PARTITION EXTENDED");
    static const std::vector<std::string> forms = {"RESIZE LEFT BOUNDARY ", "RESIZE LEFT BOUNDARY LARGER ",
                                                   "RESIZE LEFT BOUNDARY SMALLER "};
    emit(dice_.pick(forms) + kb());
    feature("extended boundary");
    c_.targets.insert(d);
    ++pending_;
    structureChanged_[d] = true;
    // Does not go through touch(), as no single partition is meant: moving the boundary may shift
    // or shrink any partition of the disk.
    for (size_t i : live_[d]) c_.parts[i].fate = std::max(c_.parts[i].fate, Fate::kMoved);
  }

  void move() {
    size_t d = pickDisk();
    int i = pickPart(d);
    static const std::vector<std::string> forms = {"MOVE LEFT ", "MOVE RIGHT ", "MOVE SPACE AFTER ",
                                                   "MOVE SPACE BEFORE ", "MOVE /POSITION = "};
    std::string form = dice_.pick(forms);
    if (form == "MOVE /POSITION = ") {
      static const std::vector<std::string> flags = {"",
                                                     " MOVE_LEFT",
                                                     " MOVE_RIGHT",
                                                     " MOVE_RESIZE",
                                                     " AUTO_RESIZE_EXTENDED",
                                                     " MOVE_SHIFT_EXTENDED_START_MAX",
                                                     " MOVE_SHIFT_EXTENDED_END_MIN"};
      // Positions run from 2048 to 122880 and sizes from 4096 to 32768, without regard to what is
      // free, so impossible moves come up as well. In 30 % of the cases a second flag is drawn,
      // which may repeat the first or be empty.
      emit(form + std::to_string(2048 * (1 + dice_.below(60))) +
           " /SIZE = " + std::to_string(4096 * (1 + dice_.below(8))) + dice_.pick(flags) +
           (dice_.chance(30) ? dice_.pick(flags) : ""));
      feature("move flags");
    } else if (form.rfind("MOVE SPACE", 0) == 0) {
      emit(form + (dice_.chance(50) ? "MAX" : std::to_string(1024 * (1 + dice_.below(8)))));
    } else {
      emit(form + kb());
    }
    touch(d, i, Fate::kMoved);
    structureChanged_[d] = true;
  }

  void copy() {
    size_t d = pickDisk();
    int src = pickPart(d);
    (void)src;  // a copy only reads its source
    // The target may be the source disk itself.
    size_t t = dice_.below(unsigned(c_.disks.size()));
    emit("SELECT COPY DISK " + std::to_string(t));
    if (c_.disks[d].gpt) feature("copy from a GPT disk");
    if (dice_.chance(70)) {
      static const std::vector<std::string> where = {"LARGEST", "FIRST", "LAST"};
      emit("SELECT COPY FREESPACE " + dice_.pick(where));
      // A copy into free space leaves the existing partitions their fate; only the disk counts as
      // changed.
      c_.targets.insert(t);
      ++pending_;
    } else {
      int target = pickPart(t, true);
      touch(t, target, Fate::kGone);
    }
    static const std::vector<std::string> opts = {"",
                                                  " AUTORESIZE",
                                                  " /SIZE = 8192",
                                                  " /POSITION = END",
                                                  " /POSITION = BEGINNING",
                                                  " AUTORESIZE /POSITION = END"};
    emit("COPY" + dice_.pick(opts));
    // The copy brings the label of its source along, so from here on a label may no longer name
    // just one volume of the target disk.
    unreliable_.insert(t);
    structureChanged_[t] = true;
  }

  void copyDisk() {
    size_t a = pickDisk();
    // Never the source itself: with three disks and a = 2 the sum is 3 or 4, which gives disk 0 or
    // 1. There must be at least two disks, or below() would be asked for a number out of none.
    size_t b = (a + 1 + dice_.below(unsigned(c_.disks.size() - 1))) % c_.disks.size();
    // A GPT disk copied onto a disk of its size makes a second GPT disk, which the judge does not follow.
    if (c_.disks[a].gpt && c_.disks[b].mib == c_.disks[a].mib) return;
    emit("SELECT COPY DISK " + std::to_string(b));
    if (c_.disks[a].gpt) feature("copy from a GPT disk");
    static const std::vector<std::string> opts = {"", " NO_FREESPACES", " PROPORTIONAL MAX", " PROPORTIONAL MIN",
                                                  " NO_FREESPACES PROPORTIONAL MAX"};
    emit("COPYDISK" + dice_.pick(opts));
    feature("copydisk");
    // The copy of a disk a WIPE DISK left without a table has none either.
    if (c_.wipedWhole.count(a)) c_.wipedWhole.insert(b);
    everythingGone(b);
  }

  void wipe() {
    size_t d = pickDisk();
    if (dice_.chance(20)) {
      emit("SELECT PARTITION FIRST");
      emit("WIPE DISK");
      // Noted apart from the fate of the partitions, because the disk is left without a partition
      // table and not merely with an empty one.
      c_.wipedWhole.insert(d);
      everythingGone(d);
      return;
    }
    int i = pickPart(d);
    static const std::vector<std::string> forms = {"WIPE", "WIPE MASK = 0 PASS = 1", "WIPE METHOD = US_DOD",
                                                   "WIPE METHOD = CUSTOM MASK = 165 PASS = 2"};
    emit(dice_.pick(forms));
    touch(d, i, Fate::kGone);
  }

  void clear() {
    size_t d = pickDisk();
    int i = pickPart(d);
    emit("CLEAR");
    // Counted as a change to the disk that leaves the files of the partition where they are.
    touch(d, i, Fate::kKept);
  }

  void flags() {
    size_t d = pickDisk();
    int i = pickPart(d);
    // HIDE stands twice to make it twice as likely as each of the others.
    static const std::vector<std::string> forms = {"HIDE", "UNHIDE", "SET ACTIVE", "SET INACTIVE", "HIDE"};
    std::string f = dice_.pick(forms);
    if (f == "HIDE") feature("hide");
    emit(f);
    touch(d, i, Fate::kKept);
  }

  // A FAT16 volume of the disk, one large enough for FAT32 first; -1 when none.
  int fat16On(size_t d) const {
    int small = -1;
    for (size_t i : live_[d]) {
      const auto& p = c_.parts[i];
      if (p.fs != "fat16") continue;
      if (p.mib >= kFat32Mib) return int(i);
      if (small < 0) small = int(i);
    }
    return small;
  }

  // Mostly on a disk that holds a FAT16 volume large enough for FAT32, so that the conversion is
  // carried out and fsck.fat judges it.
  void convert() {
    size_t d = dice_.below(unsigned(c_.disks.size()));
    // A later disk with a large enough volume overrides an earlier one, each with a chance of 80
    // %; when none does, the disk drawn at random stays.
    for (size_t k = 0; k < c_.disks.size(); ++k) {
      int big = fat16On(k);
      if (big >= 0 && c_.parts[size_t(big)].mib >= kFat32Mib && dice_.chance(80)) d = k;
    }
    emit("SELECT DISK " + std::to_string(d));
    // The volume is looked up again on the disk finally chosen. On a disk whose labels cannot be
    // followed, pickPart takes over and replaces this index.
    int i = fat16On(d);
    if (i >= 0 && !unreliable_.count(d))
      emit("SELECT PARTITION " + quoted(*c_.parts[size_t(i)].labels.rbegin()));
    else
      i = pickPart(d);
    emit("CONVERT TO FAT32");
    feature(i >= 0 && c_.parts[size_t(i)].mib >= kFat32Mib ? "convert fat32 (fits)" : "convert fat32");
    touch(d, i, Fate::kMoved);
  }

  void label() {
    size_t d = pickDisk();
    int i = pickPart(d);
    std::string fresh = newLabel();
    emit("LABEL /SETLABEL = " + quoted(fresh));
    touch(d, i, Fate::kKept);
    // Both labels are kept, as with a format: a label that is refused or undone leaves the old one
    // in place.
    if (i >= 0) c_.parts[size_t(i)].labels.insert(fresh);
  }

  // Selects like the changing statements, but calls no touch(): the disk is not a target and
  // nothing is counted as pending.
  void check() {
    size_t d = pickDisk();
    pickPart(d);
    emit(dice_.chance(70) ? "CHECK" : "SURFACETEST");
  }

  // Returns the OPTIONS prefix with a space at its end, or nothing. The password is written only
  // when one is drawn, so the caller has to pass in an empty string.
  std::string storeOptions(std::string* password) {
    std::string o;
    if (dice_.chance(30)) o += " CMP = " + std::to_string(dice_.below(10));
    if (dice_.chance(25)) {
      *password = "pw" + std::to_string(archives_.size());
      o += " PWD = " + quoted(*password);
    }
    return o.empty() ? "" : "OPTIONS" + o + " ";
  }

  void storePart() { store(false); }
  void storeDisk() { store(true); }

  // A store of one or two partitions, or of the whole disk, of a disk it only reads.
  void store(bool disk) {
    // archives_ only grows, so its size gives an unused number. The password drawn further down
    // uses the same one, because the push comes last: s3.arc goes with pw3.
    Archive a{"s" + std::to_string(archives_.size()) + ".arc", disk, "", 0};
    a.source = dice_.below(unsigned(c_.disks.size()));
    emit("IMG = " + quoted(dir(a.name)));
    emit("SELECT DISK " + std::to_string(a.source));
    if (disk) {
      emit("SELECT PARTITIONS ALL");
    } else {
      pickPart(a.source);
      if (dice_.chance(20)) {
        // A second SELECT PARTITION before the STORE asks for a set of two. The same partition may
        // come up twice.
        pickPart(a.source);
        feature("store set");
      }
    }
    emit(storeOptions(&a.password) + "STORE");
    archives_.push_back(a);
    // The store waits in a batch like any other operation, though it makes its source no target.
    ++pending_;
  }

  void storeComplex() {
    // The resulting set is not added to archives_, so no later restore asks for it.
    emit("IMG = " + quoted(dir("set" + std::to_string(archives_.size()) + ".arc")));
    for (int i = 0; i < 2; ++i) emit("IMG = " + quoted(dir(archiveName(false).name)));
    emit("STORE COMPLEX");
    feature("store complex");
    ++pending_;
  }

  // An archive of the kind for a restore: mostly one that exists, now and then a missing or a
  // damaged one (the failing restores).
  Archive archiveName(bool disk) {
    std::vector<Archive> fit;
    for (const auto& a : archives_)
      if (a.disk == disk) fit.push_back(a);
    if (fit.empty() || dice_.chance(12)) {
      feature("missing archive");
      return {"missing.arc", disk, "", 0};
    }
    Archive a = dice_.pick(fit);
    // Only archives of the preparing run have a damaged copy beside them, so those the script
    // stores itself, starting with s, are left out. The last four characters are swapped: p0.arc
    // becomes p0.bad.
    if (a.name[0] != 's' && dice_.chance(25)) {
      feature("damaged archive");
      a.name.replace(a.name.size() - 4, 4, ".bad");
    }
    return a;
  }

  // The OPTIONS prefix for a restore, empty for an archive without a password. One in five gets a
  // wrong password, to see the restore fail.
  std::string restorePassword(const Archive& a) {
    if (a.password.empty()) return "";
    if (dice_.chance(20)) {
      feature("wrong password");
      return "OPTIONS PWD = \"wrong\" ";
    }
    return "OPTIONS PWD = " + quoted(a.password) + " ";
  }

  void restorePart() {
    size_t d = pickDisk();
    Archive a = archiveName(false);
    emit("IMG = " + quoted(dir(a.name)));
    bool into_partition = dice_.chance(60);
    if (into_partition) {
      int i = pickPart(d);
      // Gone even if the restore fails because of a missing archive or a wrong password: the old
      // content is no longer demanded.
      touch(d, i, Fate::kGone);
    } else {
      emit(std::string("SELECT FREESPACE ") + (dice_.chance(50) ? "LARGEST" : "LAST"));
      c_.targets.insert(d);
      ++pending_;
    }
    bool max = dice_.chance(30);
    feature(std::string("restore into a ") + (into_partition ? "partition" : "free space") + (max ? ", MAX" : ""));
    emit(std::string("SELECT IMAGE 1 ") + (max ? "RESIZE IMAGE MAX " : "") + restorePassword(a) + "RESTORE");
    // The restored volume carries the label it was stored with, which the generator does not
    // track.
    unreliable_.insert(d);
    structureChanged_[d] = true;
  }

  void restoreDisk() {
    size_t d = pickDisk();
    Archive a = archiveName(true);
    emit("DELETE ALL");
    emit("IMG = " + quoted(dir(a.name)));
    emit("SELECT IMAGE ALL " + restorePassword(a) + "RESTORE");
    feature("whole-disk restore");
    // The restored partitions are not followed either, so the disk is treated as emptied even when
    // the restore brings them back.
    everythingGone(d);
  }

  void restoreAsIs() {
    size_t d = pickDisk();
    Archive a = archiveName(false);
    emit("IMG = " + quoted(dir(a.name)));
    emit("SELECT IMAGE 1 " + restorePassword(a) + "RESTORE ASIS");
    feature("restore asis");
    c_.targets.insert(d);
    // The statement names no target partition, so the generator cannot tell which ones it
    // replaces. The whole disk becomes uncertain and no single fate is changed.
    c_.uncertain.insert(d);
    unreliable_.insert(d);
    structureChanged_[d] = true;
    ++pending_;
  }

  // The Linux name of a partition whose number is still the setup's.
  std::string linuxName(size_t d, int i) const {
    return std::string("hd") + char('a' + d) + std::to_string(c_.parts[size_t(i)].nr);
  }

  int setupPartWithFiles(size_t d) const {
    // Deleting, creating or copying can renumber partitions, after which the setup's number might
    // name another one.
    if (structureChanged_[d]) return -1;
    for (size_t i : live_[d])
      if (c_.parts[i].nr > 0 && !c_.parts[i].files.empty()) return int(i);
    return -1;
  }

  void files() {
    size_t d = dice_.below(unsigned(c_.disks.size()));
    int i = setupPartWithFiles(d);
    if (i < 0) return;
    // Taken before the list is added, so the store list, the archive and the restore list share a
    // number. The map grows with each call that gets here, so the number does not come up again.
    std::string n = std::to_string(c_.hostFiles.size());
    std::string arc = dir("files" + n + ".arc");
    c_.hostFiles["store" + n + ".lst"] =
        "ARCHIVE " + arc + "\n" + linuxName(d, i) + ":" + c_.parts[size_t(i)].files.begin()->first + "\n";
    emit("IMG = \"store" + n + ".lst\"");
    emit("STORE FILES");
    feature("store files");
    ++pending_;
    size_t t = dice_.below(unsigned(c_.disks.size()));
    int j = setupPartWithFiles(t);
    // Without a usable target only the store remains, which is a complete statement by itself.
    if (j < 0) return;
    c_.hostFiles["restore" + n + ".lst"] = "ARCHIVE " + arc + "\nTO " + linuxName(t, j) + ":/BACK" + n + "\n";
    emit("IMG = \"restore" + n + ".lst\"");
    emit("SELECT IMAGE ALL RESTORE FILES");
    // The files go into a folder of their own, /BACK and the number, so those already on the
    // volume must stay as they are. The restored copies are not added to the expected files.
    touch(t, j, Fate::kKept);
  }

  void integrity() {
    Archive a = archiveName(dice_.chance(30));
    emit("IMG = " + quoted(dir(a.name)));
    // Always the right password here; failing passwords are left to the restores.
    emit("INTEGRITY" + (a.password.empty() ? std::string() : " PWD = " + quoted(a.password)));
    feature("integrity");
  }

  void baseUpdate() {
    if (!c_.database) return;
    std::string from = dir("p0.arc"), to = dir("p0moved.arc");
    // archives_ keeps the old name, so a later statement may still ask for p0.arc after this
    // rename.
    emit("FILERENAME ( " + quoted(from) + " , " + quoted(to) + " )");
    emit("BASE = " + quoted(from));
    emit("IMG = " + quoted(to));
    emit("BASE UPDATE");
    feature("base update");
  }

  void increment() {
    size_t d = pickDisk();
    std::string name = "i" + std::to_string(archives_.size()) + ".arc";
    emit("IMG = " + quoted(dir(name)));
    // One in five names a base that does not exist.
    emit("BASE = " + quoted(dir(dice_.chance(80) ? "p0.arc" : "missing.arc")));
    pickPart(d);
    emit("STORE");
    feature("increment");
    ++pending_;
  }

  // A file statement on a partition by its label; what it leaves is expected only while no
  // operation waits in a batch (the files of such a disk cannot be reached).
  void fileStatement() {
    // Files are followed only while nothing waits in a batch: half of the time that is so.
    if (pending_ > 0 && dice_.chance(50)) apply();
    size_t d = 0;
    int i = -1;
    // Mostly a volume the judge follows: on a disk changed only in ways the generator follows, not gone.
    std::vector<std::pair<size_t, size_t>> followed;
    for (size_t k = 0; k < c_.disks.size(); ++k)
      if (!c_.uncertain.count(k) && !unreliable_.count(k) && !c_.disks[k].gpt)
        for (size_t j : live_[k])
          if (c_.parts[j].fate != Fate::kGone && !c_.parts[j].fs.empty()) followed.push_back({k, j});
    // An unfollowed choice remains possible in 30 % of the cases, so that statements on gone or
    // uncertain volumes are tried too.
    if (!followed.empty() && dice_.chance(70)) {
      auto [k, j] = dice_.pick(followed);
      d = k;
      i = int(j);
      emit("SELECT DISK " + std::to_string(d));
      emit("SELECT PARTITION " + quoted(*c_.parts[j].labels.rbegin()));
    } else {
      d = pickDisk();
      i = pickPart(d);
    }
    std::string n = std::to_string(++fileCount_);
    bool plain = dice_.chance(35);
    std::string prefix = plain ? "(select)" : "vexl://(select)";
    bool fat = i >= 0 && c_.parts[size_t(i)].fs.rfind("fat", 0) == 0;
    // The plain form's files are named "/SEL...", the other's "/NEW...".
    std::string name = std::string(plain ? "/SEL" : "/NEW") + n + (fat || i < 0 ? ".TXT" : ".txt");
    // Set whether or not the file is followed, since the statement may write to the disk in either
    // case.
    c_.targets.insert(d);
    // A GPT disk is listed without partitions: its volumes cannot be selected.
    bool follow = i >= 0 && pending_ == 0 && !c_.uncertain.count(d) && !c_.disks[d].gpt &&
                  c_.parts[size_t(i)].fate != Fate::kGone && !c_.parts[size_t(i)].fs.empty();
    // Half of the draws copy a file from the host, a quarter delete one and a quarter make a
    // folder.
    switch (dice_.below(4)) {
      case 0:
      case 1: {
        std::string host = "src" + n + ".txt";
        c_.hostFiles[host] = "file statement " + n + "\n" + std::string(100 + 900 * dice_.below(10), 'x');
        emit("FILECOPY ( " + quoted(dir(host)) + " , " + quoted(prefix + name) + " )");
        feature(plain ? "plain select file" : "file copy");
        // The file is demanded afterwards only when it is followed. Otherwise it may be there or
        // not, and nothing is recorded.
        if (follow) {
          c_.parts[size_t(i)].files[name] = c_.hostFiles[host];
          c_.parts[size_t(i)].added.insert(name);
          if (plain) feature("plain select file, judged");
        }
        break;
      }
      case 2: {
        // The SELECT lines are already in the script at this point; they stay there without a file
        // statement after them.
        if (i < 0 || c_.parts[size_t(i)].files.empty()) return;
        std::string gone = c_.parts[size_t(i)].files.rbegin()->first;
        emit("FILEDELETE ( " + quoted(prefix + gone) + " )");
        feature("file delete");
        // Either outcome is allowed: the file is no longer expected.
        c_.parts[size_t(i)].files.erase(gone);
        break;
      }
      default:
        // The folder is not recorded, so neither its presence nor its absence is held against the
        // engine.
        emit("FILEMAKEDIR ( " + quoted(prefix + (fat || i < 0 ? "/NDIR" : "/ndir") + n) + " )");
        feature("make dir");
        break;
    }
  }

  void apply() {
    if (dice_.chance(80)) {
      emit("APPLY ALL");
      pending_ = 0;
    } else {
      // The generator does not know how many statements the one batch held, so pending_ stays. It
      // can then be too high, which costs some checks, but it does not make a waiting operation
      // look done.
      emit("APPLY 1");
    }
  }

  // Fates, live partitions and the marks on the disks are not rolled back. An undone format leaves
  // its partition kGone, so less is checked than could be.
  void undo() {
    if (dice_.chance(50)) {
      emit("UNDO ALL");
      pending_ = 0;
    } else {
      emit("UNDO 1");
    }
    feature("undo");
  }

  Campaign& c_;
  Dice& dice_;
  // For each disk, the indexes in c_.parts of the partitions that may still be selected.
  std::vector<std::vector<size_t>> live_;
  // Disks whose labels can no longer be relied on to find a partition. Nothing is ever removed
  // from it.
  std::set<size_t> unreliable_;
  // For each disk, whether its partition numbers may differ from those of the setup.
  std::vector<bool> structureChanged_;
  std::vector<Archive> archives_;
  // Statements queued since the last APPLY ALL or UNDO ALL, not batches. What matters is whether
  // it is zero.
  int pending_ = 0;
  int labels_ = 0;
  int fileCount_ = 0;
};

}  // namespace

Campaign generate(uint64_t seed, unsigned statements) {
  Dice dice(seed);
  Campaign c;
  c.seed = seed;
  // Two or three MBR disks; the GPT disk added below, if any, is always the last one.
  size_t disks = 2 + dice.below(2);
  for (size_t d = 0; d < disks; ++d) c.disks.push_back(makeDisk(dice, d));
  if (dice.chance(20)) {
    c.disks.push_back(makeDisk(dice, disks));
    DiskSpec& g = c.disks.back();
    g.gpt = true;
    g.mib += 1;  // the backup table at the end
    // No extended partition: a GUID table has none; its logical ones become plain entries.
    int nr = 0;
    std::vector<PartSpec> plain;
    for (auto& p : g.parts)
      if (!p.extended) {
        // Only the number changes. The label and the file bodies were made with the old one, so a
        // partition labelled D2P5 may end up as number 2.
        p.nr = ++nr;
        plain.push_back(p);
      }
    g.parts = plain;
  }
  c.database = dice.chance(50);
  // Built only now, because its constructor reads the partitions of each disk, and the GPT disk
  // has just had its own renumbered.
  Writer w(c, dice);
  w.prepare();
  for (unsigned i = 0; i < statements; ++i) w.statement();
  w.finish();
  return c;
}

}  // namespace scripts::campaign
