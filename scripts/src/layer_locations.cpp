// Location texts: where a file named by a script lies (a host path, a partition given by disk and
// number, the current partition, a Linux device name, an engine volume, an optical drive) and the
// final file name made from it. Partitions are kept by tag, so a parsed location outlives a new
// snapshot.
#include <cctype>
#include <cstring>
#include <strings.h>

#include "layer.h"
#include "base/ByteOrder.h"

namespace scripts {

size_t normalizeSlashes(std::string& path) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  bool network = path.size() >= 2 && sep(path[0]) && sep(path[1]);
  std::string out;
  size_t i = 0;
  if (network) {
    out = "\\\\";
    i = 2;
    while (i < path.size() && sep(path[i])) ++i;
  }
  for (; i < path.size(); ++i) {
    char c = path[i];
    if (c == '\n') continue;
    if (sep(c)) {
      if (!out.empty() && out.back() == '/' && !(network && out.size() == 2)) continue;
      out += '/';
    } else {
      out += c;
    }
  }
  path = out;
  return path.size();
}

namespace q = quorl;

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool startsWithNoCase(const std::string& t, size_t at, const char* word) {
  size_t n = std::strlen(word);
  return t.size() >= at + n && strncasecmp(t.c_str() + at, word, n) == 0;
}

// The number at `at` up to the next separator or the end; false when it holds anything but digits
// or does not fit. An empty number is 0.
bool readNumber(const std::string& t, size_t& at, int32_t& out) {
  int64_t v = 0;
  for (; at < t.size() && !isSeparator(t[at]); ++at) {
    if (t[at] < '0' || t[at] > '9') return false;
    v = v * 10 + (t[at] - '0');
    if (v > INT32_MAX) return false;
  }
  out = int32_t(v);
  return true;
}

}  // namespace

uint32_t DiskLayer::parseLocation(const std::string& text, std::unique_ptr<Location>& loc) {
  loc.reset();
  if (ctx && ctx->verbose) ctx->trace("* Parsing file \"%s\": ", text.c_str());
  // An empty text names nothing (a bare "(select)" or a failed conversion of the builder).
  if (text.empty()) return q::kBadName;
  auto out = std::make_unique<Location>();
  uint32_t st = q::kOk;
  if (startsWithNoCase(text, 0, "vexl:") && text.size() >= 7 && isSeparator(text[5]) && isSeparator(text[6])) {
    if (ctx && ctx->verbose) ctx->trace("This is VEXL file, ");
    out->vexl = true;
    st = parseSimpleLocation(text.substr(7), *out);
  } else if (startsWithNoCase(text, 0, "orv:") && text.size() >= 6 && isSeparator(text[4]) &&
             isSeparator(text[5])) {
    if (ctx && ctx->verbose) ctx->trace("This is ORV file, ");
    out->orv = true;
    st = parseOpticalLocation(text.substr(6), *out);
  } else if (isSeparator(text[0]) && (text.size() < 2 || !isSeparator(text[1]))) {
    // One leading separator: an engine form written as a path ("/hard0/primary1/x"), or an
    // absolute host path, which keeps its separator.
    st = parseSimpleLocation(text.substr(1), *out);
    if (st == q::kOk && out->tag == -1) out->name = text;
  } else {
    st = parseSimpleLocation(text, *out);
  }
  if (st != q::kOk) return st;
  loc = std::move(out);
  return q::kOk;
}

uint32_t DiskLayer::parseOpticalLocation(const std::string& rest, Location& loc) {
  size_t at = 0;
  if (!readNumber(rest, at, loc.orv_drive)) return q::kBadName;
  if (ctx && ctx->verbose) ctx->trace("ORV drive is %d(0x%x), ", loc.orv_drive, unsigned(loc.orv_drive));
  loc.name = rest.substr(at);
  uint8_t small[q::kOpticalListMinSize] = {};
  q::put(small, q::optical::size, sizeof small);
  uint32_t st = act(q::kOpticalDrives, small, sizeof small);
  if (st != q::kOk && st != q::kOutOfMemory) return st;
  uint32_t count = q::get(small, q::optical::count);
  // A drive beyond the engine's list has no translation.
  if (uint32_t(loc.orv_drive) >= count) return q::kBadName;
  std::vector<uint8_t> list(q::opticalListSize(count));
  q::put(list, q::optical::size, uint32_t(list.size()));
  st = act(q::kOpticalDrives, list.data(), uint32_t(list.size()));
  if (st != q::kOk) return st;
  if (q::get(list, q::optical::count) < count) return q::kBadName;
  loc.orv_drive = q::get(list, q::optical::drives, size_t(loc.orv_drive));
  if (ctx && ctx->verbose) ctx->trace("Final ORV drive is %d(0x%x).\n", loc.orv_drive, unsigned(loc.orv_drive));
  return q::kOk;
}

uint32_t DiskLayer::parseSimpleLocation(const std::string& t, Location& loc) {
  bool verbose = ctx && ctx->verbose;
  if (verbose) ctx->trace("\n* Parsing simple file \"%s\": ", t.c_str());
  loc.tag = -1;
  // Linux device: hd or sd, a letter, a number, a separator.
  if ((startsWithNoCase(t, 0, "hd") || startsWithNoCase(t, 0, "sd")) && t.size() > 2 &&
      std::isalpha((unsigned char)t[2])) {
    size_t at = 3;
    int32_t n = 0;
    if (!readNumber(t, at, n) || at == 3 || at >= t.size()) return q::kBadName;
    std::string device;
    for (size_t i = 0; i < at; ++i) device += char(std::tolower((unsigned char)t[i]));
    loc.name = t.substr(at);
    uint32_t id = findPartitionByLinuxName(device);
    if (id == 0) return q::kBadName;
    loc.tag = int32_t(cachedTag(id));
    if (verbose)
      ctx->trace("This is Linux name: Device is: \"%s\", filename: \"%s\".\n", device.c_str(), loc.name.c_str());
    return q::kOk;
  }
  if (startsWithNoCase(t, 0, "hard") || startsWithNoCase(t, 0, "curdisk")) {
    size_t at = 0;
    uint32_t disk = 0;
    if (startsWithNoCase(t, 0, "hard")) {
      at = 4;
      if (!readNumber(t, at, loc.disk)) return q::kBadName;
      disk = findDiskByNumber(loc.disk);
    } else {
      at = 7;
      while (at < t.size() && !isSeparator(t[at])) ++at;
      disk = sel.current_disk;
    }
    if (at + 1 >= t.size()) return q::kBadName;  // a separator and more text must follow
    ++at;
    if (verbose) ctx->trace("This is common file:\n\t* Disk - %d(0x%x),\n", loc.disk, unsigned(loc.disk));
    static const struct {
      const char* word;
      const char* trace;
    } kinds[] = {{"partition", "\t* partition - %d(0x%x)\n"}, {"primary", "\t* primary - %d(0x%x)\n"},
                 {"logical", "\t* logical - %d(0x%x)\n"},     {"partstart", "\t* offset - %d(0x%x)\n"},
                 {"curpartition", nullptr}};
    int kind = -1;
    for (int k = 0; k < 5 && kind < 0; ++k)
      if (startsWithNoCase(t, at, kinds[k].word)) kind = k;
    if (kind < 0) return q::kBadName;
    at += std::strlen(kinds[kind].word);
    uint32_t id = 0;
    if (kind == 4) {
      if (verbose) ctx->trace("\t* curpartition\n");
      id = sel.current_partition;
    } else {
      int32_t n = 0;
      if (!readNumber(t, at, n)) return q::kBadName;
      if (verbose) ctx->trace(kinds[kind].trace, n, unsigned(n));
      if (kind == 0) id = findPartitionByNumber(disk, n);
      if (kind == 1) id = selectPrimaryByNumber(disk, n, true);
      if (kind == 2) id = selectPrimaryByNumber(disk, n, false);
      if (kind == 3) id = selectPartitionByStart(disk, uint32_t(n));
    }
    // A location on a partition that does not exist names nothing.
    if (id == 0) return q::kBadName;
    loc.tag = int32_t(cachedTag(id));
    loc.name = at < t.size() ? t.substr(at) : "/";
    if (verbose) ctx->trace("\t* filename - \"%s\".\n", loc.name.c_str());
    return q::kOk;
  }
  if (startsWithNoCase(t, 0, "(select)")) {
    loc.name = t.size() > 8 ? t.substr(8) : "/";
    if (sel.current_partition == 0) return q::kBadName;
    loc.tag = int32_t(cachedTag(sel.current_partition));
    if (verbose) ctx->trace("This is select file: \"%s\".\n", loc.name.c_str());
    return q::kOk;
  }
  if (t.size() >= 2 && std::isalpha((unsigned char)t[0]) && t[1] == ':') {
    uint32_t id = findPartitionByDriveLetter(t.substr(0, 1));
    if (id != 0) {
      loc.name = t.substr(2);
      loc.tag = int32_t(cachedTag(id));
    } else {
      loc.name = t;
    }
    if (verbose) ctx->trace("This is DOS name: \"%s\".\n", loc.name.c_str());
    return q::kOk;
  }
  loc.name = t;
  if (verbose) ctx->trace("This is DOS name: \"%s\".\n", loc.name.c_str());
  return q::kOk;
}

// "c=/srv/c;d=/media/data": the folder each drive letter stands for on this system.
std::string DiskLayer::driveFolder(char letter) const {
  std::string config;
  if (!ctx || !ctx->svc.env || !ctx->svc.env->get("SCRIPTS_DRIVE_FOLDERS", config)) return {};
  size_t at = 0;
  while (at < config.size()) {
    size_t end = config.find(';', at);
    if (end == std::string::npos) end = config.size();
    std::string item = config.substr(at, end - at);
    if (item.size() >= 3 && item[1] == '=' && std::tolower((unsigned char)item[0]) == std::tolower((unsigned char)letter))
      return item.substr(2);
    at = end + 1;
  }
  return {};
}

uint32_t DiskLayer::locationToFileName(const Location& loc, std::string& out) {
  bool verbose = ctx && ctx->verbose;
  if (verbose)
    ctx->trace("* Getting full filename from location struct:\n\t* name - \"%s\",\n\t* vexl - %d,\n\t* orv - %d,\n"
             "\t* orv_drive - %d.\n",
             loc.name.c_str(), int(loc.vexl), int(loc.orv), loc.orv_drive);
  std::string name;
  char letter = 0;
  std::string rest;
  if (loc.orv) {
    size_t i = 0;
    while (i < loc.name.size() && isSeparator(loc.name[i])) ++i;
    name = loc.name.substr(i);
  } else if (loc.vexl) {
    name = loc.name;
  } else if (loc.tag == -1) {
    name = loc.name;
    if (name.size() >= 2 && std::isalpha((unsigned char)name[0]) && name[1] == ':') {
      letter = name[0];
      rest = name.substr(2);
    }
  } else {
    std::array<uint8_t, q::kPartitionDetailsSize> det{};
    uint32_t id = findByTag(uint32_t(loc.tag));
    if (id == 0) return q::kNoSuchObject;
    q::put(det, q::details::id, id);
    uint32_t st = act(q::kPartitionDetails, det.data(), q::kPartitionDetailsSize);
    if (st != q::kOk) return st;
    uint8_t l = q::get(det, q::details::drive_letter);
    if (l == 0 || l > q::part::kLetters) return q::kBadName;
    letter = char('a' + l - 1);
    rest = loc.name;
  }
  if (letter) {
    // Drive letters do not exist here: each one stands for a folder the user configured.
    std::string folder = driveFolder(letter);
    if (folder.empty()) return q::kBadName;
    name = folder + "/" + rest;
  }
  normalizeSlashes(name);
  // A name cut to the buffer would name another file.
  if (name.size() > kLocationNameMax) return q::kBadName;
  if (verbose) ctx->trace("* Result is: \"%s\".\n", name.c_str());
  out = std::move(name);
  return q::kOk;
}

uint32_t DiskLayer::resolveLocation(const std::string& text, std::unique_ptr<Location>& loc, std::string& name) {
  uint32_t st = parseLocation(text, loc);
  if (st == q::kOk && !loc->vexl && !loc->orv && loc->tag != -1) {
    // A partition named without "vexl:" ("(select)/x", "/hard0/primary1/x") is reached through its
    // drive letter; the engine's partitions have none, and are reached through the engine instead.
    std::array<uint8_t, q::kPartitionDetailsSize> det{};
    q::put(det, q::details::id, findByTag(uint32_t(loc->tag)));
    if (act(q::kPartitionDetails, det.data(), q::kPartitionDetailsSize) == q::kOk &&
        q::get(det, q::details::drive_letter) == 0)
      loc->vexl = true;
  }
  if (st == q::kOk) st = locationToFileName(*loc, name);
  return st;
}

}  // namespace scripts
