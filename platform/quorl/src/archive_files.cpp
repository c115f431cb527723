// File archives: a list names the archive and the files and directories of engine volumes to
// store (command 565 prepares it, 561 stores, 562 restores). The list, one item a line:
//   ARCHIVE <path of the archive file>
//   <volume>:<path>     a file or a whole directory of a partition ("hda1:/docs")
//   TO <volume>[:<folder>]   restore: where the files go (else back where they came from)
//   EXCLUDE <mask>      store: files and directories left out, by name ("*.tmp") or, with a '/',
//                       by path from the volume's root ("/docs/old*"); letter case does not count
// A volume is a disk's name and the partition's number, as the listings show them.
#include <cstring>
#include <fnmatch.h>
#include <map>
#include <memory>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include "archive_mount.h"
#include "archive_table.h"
#include "base/ByteOrder.h"
#include "base/TokenTable.h"
#include "command_handlers.h"
#include "vexl/host/FullStrings.h"

namespace quorl {
namespace {

namespace ar = archive;
using Vexl::LoadLe64;
using Vexl::StoreLe16;
using Vexl::StoreLe64;

// The item named in the list is depth 0, so directories down to depth 64 are stored; a deeper one
// makes the whole store fail rather than being left out.
constexpr uint32_t kMaxDepth = 64;
constexpr uint32_t kMaxFiles = 1u << 20;

struct FileItem {
  std::string volume;  // "hda1"
  std::string path;    // "/docs"
};

struct FileList {
  std::string archive;
  bool autoincrement = false;
  std::vector<FileItem> items;
  bool has_target = false;
  FileItem target;
  std::vector<std::string> excludes;
};

// A mask with a '/' must match the whole path, and FNM_PATHNAME keeps its '*' within one path
// part: "/docs/old*" matches "/docs/old1" but not "/docs/old1/a". That file is still left out of a
// tree, because tree() does not enter an excluded directory.
bool excluded(const std::vector<std::string>& masks, const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  for (const auto& m : masks)
    if (m.find('/') != std::string::npos ? ::fnmatch(m.c_str(), path.c_str(), FNM_CASEFOLD | FNM_PATHNAME) == 0
                                         : ::fnmatch(m.c_str(), name.c_str(), FNM_CASEFOLD) == 0)
      return true;
  return false;
}

kit::TokenTable& tokens() { return kit::TokenTable::Instance(); }

// Backslashes become '/' and a missing leading '/' is added, so "hda1:docs\a" gives "hda1" and
// "/docs/a". Without a colon the text is a volume and the path is its root, which is how "TO hda2"
// works.
bool splitItem(const std::string& text, FileItem& out) {
  size_t colon = text.find(':');
  out.volume = text.substr(0, colon);
  out.path = colon == std::string::npos ? "/" : text.substr(colon + 1);
  for (char& ch : out.path)
    if (ch == '\\') ch = '/';
  if (out.path.empty() || out.path[0] != '/') out.path.insert(out.path.begin(), '/');
  return !out.volume.empty();
}

// False on a line that is none of the forms.
bool parseList(const std::string& text, FileList& out) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() + 1 : end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    size_t lead = line.find_first_not_of(" \t");
    if (lead == std::string::npos || line[lead] == '#') continue;
    line = line.substr(lead);
    // Trailing blanks are gone by now, so an ARCHIVE line with no name has lost the space the
    // keyword needs; it has no ':' either and fails as an item. A later ARCHIVE line replaces an
    // earlier one, while EXCLUDE lines add up.
    if (line.compare(0, 8, "ARCHIVE ") == 0) {
      out.archive = line.substr(8);
    } else if (line.compare(0, 8, "EXCLUDE ") == 0) {
      out.excludes.push_back(line.substr(8));
    } else if (line.compare(0, 3, "TO ") == 0) {
      if (!splitItem(line.substr(3), out.target)) return false;
      out.has_target = true;
    } else {
      FileItem it;
      if (line.find(':') == std::string::npos || !splitItem(line, it)) return false;
      out.items.push_back(it);
    }
  }
  return !out.archive.empty();
}

// The archive name with the lowest number that names no file yet ("files.arc" -> "files1.arc").
std::string nextFreeName(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return name;
  size_t slash = name.find_last_of('/');
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = name.size();
  for (unsigned n = 1; n < 100000; ++n) {
    std::string c = name.substr(0, dot) + std::to_string(n) + name.substr(dot);
    if (::stat(c.c_str(), &st) != 0) return c;
  }
  return name;
}

// The partition a volume name ("hda1") means, in the view the work runs on.
bool findVolume(Engine& e, View& v, const std::string& volume, std::string& image, uint64_t& start,
                uint64_t& sectors) {
  for (const auto& d : v.disks) {
    // The name must start with the disk's name and have something left for the number: with a disk
    // "hda", "hda12" leaves "12", while "hda" alone names no partition.
    if (volume.compare(0, d.name.size(), d.name) != 0 || volume.size() == d.name.size()) continue;
    int n = std::atoi(volume.c_str() + d.name.size());
    for (const auto& en : d.entries)
      if (en.kind != EntryKind::Free && en.kind != EntryKind::Extended && en.linux_number == n) {
        if (d.image < 0 || size_t(d.image) >= e.images.size()) return false;
        image = e.images[size_t(d.image)]->path();
        start = en.start;
        sectors = en.size;
        return true;
      }
  }
  return false;
}

std::string entryName(const FsEntryInfo& e) {
  if (e.longNameType == VEXL_NAME_UTF16) {
    size_t n = e.longNameLength < VEXL_MAX_LONG_NAME ? e.longNameLength : VEXL_MAX_LONG_NAME;
    return vexlhost::Utf16To8(std::u16string(e.longName.wide, n));
  }
  return std::string(e.longName.narrow, strnlen(e.longName.narrow, sizeof e.longName.narrow - 1));
}

// Layout: kind (1 directory, 2 file), volume and path each behind a 16-bit length, then the size
// in 64 bits, numbers little-endian. For "hda1" and "/docs/a" that is 1 + 2 + 4 + 2 + 7 + 8 = 24
// bytes. parseEntry reads the same order, so the two must change together.
std::vector<uint8_t> entryRecord(uint8_t kind, const std::string& volume, const std::string& path, uint64_t size) {
  std::vector<uint8_t> r(1 + 2 + volume.size() + 2 + path.size() + 8);
  size_t at = 0;
  r[at++] = kind;
  StoreLe16(r.data() + at, uint16_t(volume.size()));
  std::memcpy(r.data() + at + 2, volume.data(), volume.size());
  at += 2 + volume.size();
  StoreLe16(r.data() + at, uint16_t(path.size()));
  std::memcpy(r.data() + at + 2, path.data(), path.size());
  at += 2 + path.size();
  StoreLe64(r.data() + at, size);
  return r;
}

bool parseEntry(const std::vector<uint8_t>& r, uint8_t& kind, std::string& volume, std::string& path, uint64_t& size) {
  size_t at = 0;
  // Takes one length-prefixed string and moves `at` past it; both the length and the bytes it
  // announces must lie inside the record.
  auto text = [&](std::string& out) {
    if (at + 2 > r.size()) return false;
    size_t n = Vexl::LoadLe16(r.data() + at);
    if (at + 2 + n > r.size()) return false;
    out.assign(reinterpret_cast<const char*>(r.data() + at + 2), n);
    at += 2 + n;
    return true;
  };
  if (r.empty()) return false;
  kind = r[at++];
  // The size must be exactly the last 8 bytes: a record with bytes left over is refused like a
  // short one.
  if (!text(volume) || !text(path) || at + 8 != r.size()) return false;
  size = LoadLe64(r.data() + at);
  // A stored path never climbs out of the folder it is restored into.
  if (path.empty() || path[0] != '/' || path.find("/../") != std::string::npos ||
      (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0))
    return false;
  return kind == 1 || kind == 2;
}

// Adds one list item's files and directories to the archive. It keeps references to the writer,
// the mounted volume, the volume name and the masks, so it must not outlive them; storeFiles makes
// one for each item it stores.
struct StoreFiles {
  ar::Writer& w;
  VexlVolume& shell;
  const std::string& volume;
  const std::vector<std::string>& excludes;
  uint64_t seq = 0;
  uint32_t files = 0;
  std::vector<uint8_t> buf = std::vector<uint8_t>(ar::kMaxObject);

  // The entry with the size goes first, then the data in pieces of at most kMaxObject: a 10 MiB
  // file gives one kFileEntry and, with full reads, kFileData objects of 4, 4 and 2 MiB. An empty
  // file has its entry alone.
  uint32_t file(const std::string& path, uint64_t size) {
    auto rec = entryRecord(2, volume, path, size);
    if (w.add(ar::kFileEntry, seq++, 0, rec.data(), rec.size()) != ar::kFine) return kBadName;
    VexlHandle h = 0;
    if (shell.OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), 0) != VEXL_SUCCESS) return kNotPossible;
    uint64_t done = 0;
    uint32_t st = kOk;
    while (st == kOk && done < size) {
      uint32_t got = 0;
      // Running out of data before `size` bytes fails the store, since restoreFiles takes a file
      // with fewer bytes than its entry announces as damage.
      if (shell.ReadFile(&got, buf.data(), uint32_t(std::min<uint64_t>(buf.size(), size - done)), h) != VEXL_SUCCESS ||
          got == 0) {
        st = kNotPossible;
        break;
      }
      if (w.add(ar::kFileData, seq++, 0, buf.data(), got) != ar::kFine) st = kBadName;
      done += got;
    }
    shell.CloseFile(h);
    return st;
  }

  // A directory's own entry comes before its children, so empty directories are kept too. The
  // first failure ends the whole walk.
  uint32_t tree(const std::string& path, uint32_t depth) {
    if (depth > kMaxDepth || ++files > kMaxFiles) return kNotPossible;
    auto rec = entryRecord(1, volume, path, 0);
    if (w.add(ar::kFileEntry, seq++, 0, rec.data(), rec.size()) != ar::kFine) return kBadName;
    VexlHandle find = 0;
    // The names are gathered and the search closed before a child is visited, so nested
    // directories do not hold one search open per level.
    std::vector<std::pair<std::string, FsEntryInfo>> entries;
    if (shell.FindFirst(&find, VEXL_NAME_8BIT, path.c_str(), VEXL_NAME_8BIT, "*") != VEXL_SUCCESS) return kNotPossible;
    auto info = std::make_unique<FsEntryInfo>();
    while (shell.FindNext(find, info.get()) == VEXL_SUCCESS) {
      std::string n = entryName(*info);
      if (n != "." && n != "..") entries.emplace_back(n, *info);
    }
    shell.FindClose(&find);
    for (const auto& [n, e] : entries) {
      std::string child = path == "/" ? "/" + n : path + "/" + n;
      if (excluded(excludes, child)) continue;
      uint32_t st = (e.attributes & VEXL_ATTR_DIRECTORY) ? tree(child, depth + 1) : file(child, e.size);
      if (st != kOk) return st;
    }
    return kOk;
  }
};

// Items are mounted one at a time, read-only. A failure returns before finish(), the step that
// gives the archive its name.
uint32_t storeFiles(Engine& e, View& v, const FileList& list, const std::string& archive, JournalLine& line) {
  ar::Header h;
  h.kind = ar::kFiles;
  h.level = 6;
  ar::Writer w;
  if (w.create(archive, h, std::string()) != ar::kFine) return kBadName;
  for (const auto& item : list.items) {
    // The root has an empty last part, which a mask such as "*" would match, so a whole volume is
    // not tested here; its children still are, in tree().
    if (item.path != "/" && excluded(list.excludes, item.path)) continue;
    std::string image;
    uint64_t start = 0, sectors = 0;
    if (!findVolume(e, v, item.volume, image, start, sectors)) return kNoSuchObject;
    ar::PartitionMount m;
    if (!m.mount(image, start, sectors, false)) return kNotPossible;
    auto info = std::make_unique<FsEntryInfo>();
    if (m.shell.GetEntryInfo(VEXL_NAME_8BIT, item.path.c_str(), info.get()) != VEXL_SUCCESS) return kNoSuchObject;
    StoreFiles s{w, m.shell, item.volume, list.excludes};
    uint32_t st = (info->attributes & VEXL_ATTR_DIRECTORY) ? s.tree(item.path, 0) : s.file(item.path, info->size);
    m.shell.Unmount();
    if (st != kOk) return st;
  }
  line.text("archive", archive);
  return archiveStatus(w.finish());
}

// Creates every directory on the way to path (those that exist already are fine).
bool makeDirectories(VexlVolume& shell, const std::string& path) {
  // Tests the prefixes that end at a '/' or at the end of path, shortest first: "/a/b" gives "/a",
  // then "/a/b". A file standing where a directory is needed is a failure.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    FsEntryInfo info;
    if (shell.GetEntryInfo(VEXL_NAME_8BIT, part.c_str(), &info) == VEXL_SUCCESS) {
      if (!(info.attributes & VEXL_ATTR_DIRECTORY)) return false;
      continue;
    }
    if (shell.CreateDirectory(VEXL_NAME_8BIT, part.c_str()) != VEXL_SUCCESS) return false;
  }
  return true;
}

// Walks the archive in order with the current file as state: `open` is its handle on `shell`,
// `left` the announced bytes that have not come yet. An entry closes the file before it and starts
// the next; data objects go to the open file.
uint32_t restoreFiles(Engine& e, View& v, const FileList& list, JournalLine& line) {
  ar::Reader rd;
  ar::Result r = rd.open(list.archive, std::string());
  if (r != ar::kFine) return archiveStatus(r);
  if (rd.header().kind != ar::kFiles) return kInvalidArgument;
  // The checksums are tested before a volume is mounted for writing, so damage they show leaves
  // the volumes untouched.
  if ((r = rd.verifyChecksums()) != ar::kFine) return archiveStatus(r);
  // A volume is mounted at its first use and stays so until the end. The unique_ptr keeps the
  // address of its shell fixed while the map grows.
  std::map<std::string, std::unique_ptr<ar::PartitionMount>> mounts;
  auto mountOf = [&](const std::string& volume) -> VexlVolume* {
    auto it = mounts.find(volume);
    if (it != mounts.end()) return &it->second->shell;
    std::string image;
    uint64_t start = 0, sectors = 0;
    if (!findVolume(e, v, volume, image, start, sectors)) return nullptr;
    auto m = std::make_unique<ar::PartitionMount>();
    if (!m->mount(image, start, sectors, true)) return nullptr;
    return &mounts.emplace(volume, std::move(m)).first->second->shell;
  };
  uint32_t st = kOk;
  VexlVolume* shell = nullptr;
  VexlHandle open = 0;
  uint64_t left = 0, files = 0;
  ar::Object o;
  auto closeOpen = [&] {
    if (open && shell && shell->CloseFile(open) != VEXL_SUCCESS && st == kOk) st = kNotPossible;
    open = 0;
  };
  while (st == kOk) {
    r = rd.next(o);
    if (r != ar::kFine) {
      st = archiveStatus(r);
      break;
    }
    if (rd.ended()) break;
    if (o.type == ar::kFileData) {
      uint32_t done = 0;
      if (!open || o.data.size() > left ||
          shell->WriteFile(&done, o.data.data(), uint32_t(o.data.size()), open) != VEXL_SUCCESS || done != o.data.size())
        st = kNotPossible;
      // After a refused object `left` can wrap around; st is set by then, so the loop ends and the
      // check after it ignores `left`.
      left -= o.data.size();
      continue;
    }
    if (o.type != ar::kFileEntry) continue;
    // This must come before `shell` changes below, as the handle belongs to the volume that opened
    // it.
    closeOpen();
    if (left != 0) st = kArchiveDamaged;
    uint8_t kind = 0;
    std::string volume, path;
    uint64_t size = 0;
    if (st != kOk || !parseEntry(o.data, kind, volume, path, size)) {
      st = st != kOk ? st : kArchiveDamaged;
      break;
    }
    // With "TO hda2:/back" the entry "/docs/a" goes to "/back/docs/a" on hda2; a target of "/"
    // adds nothing, which avoids "//docs/a".
    if (list.has_target) {
      volume = list.target.volume;
      path = (list.target.path == "/" ? "" : list.target.path) + path;
    }
    shell = mountOf(volume);
    if (!shell) {
      st = kNoSuchObject;
      break;
    }
    // For "/docs/a" the cut is 5 and "/docs" is made first; for "/a" it is 0 and there is no
    // directory to make.
    size_t cut = path.find_last_of('/');
    if (kind == 1) {
      if (!makeDirectories(*shell, path)) st = kNotPossible;
    } else if ((cut > 0 && !makeDirectories(*shell, path.substr(0, cut))) ||
               shell->OpenFile(&open, VEXL_NAME_8BIT, path.c_str(), VEXL_OPEN_CREATE | VEXL_OPEN_TRUNCATE) !=
                   VEXL_SUCCESS) {
      st = kNotPossible;
    } else {
      left = size;
      ++files;
    }
  }
  closeOpen();
  // The last file has no entry after it that would check its length, so it is checked here.
  if (st == kOk && left != 0) st = kArchiveDamaged;
  // Volumes are unmounted even after an error, and a failed unmount counts because they were
  // written to.
  for (auto& [name, m] : mounts)
    if (m->shell.Unmount() != VEXL_SUCCESS && st == kOk) st = kNotPossible;
  line.num("files", files);
  return st;
}

}  // namespace

namespace archives {

uint32_t prepareCommand(Engine&, Call& c) {
  auto* text = tokens().LookupAs<TokenText>(get(c.record, filelist::text), kTokenText);
  auto list = std::make_unique<FileList>();
  if (text && text->data && !parseList(std::string(text->data, strnlen(text->data, text->size)), *list))
    return kFileListUnreadable;
  if (!text || !text->data) return kFileListUnreadable;  // an empty list names no archive
  list->autoincrement = get(c.record, filelist::auto_increment) == 1;
  uint32_t token = tokens().Issue(list.get(), kTokenFileList);
  if (!token) return kOutOfMemory;
  c.line.text("archive", list->archive).num("items", list->items.size());
  // The token now stands for the list by address, so the unique_ptr lets go; until here an early
  // return freed the list.
  list.release();
  put(c.record, filelist::object, token);
  return kOk;
}

uint32_t runCommand(Engine& e, Call& c) {
  uint32_t token = get(c.record, filerun::list);
  auto* p = tokens().LookupAs<FileList>(token, kTokenFileList);
  if (!p) return kInvalidArgument;
  // The token is given up before the work runs or is queued, and the shared_ptr below takes the
  // list over: one prepared list serves one run.
  tokens().Release(token, kTokenFileList);
  std::shared_ptr<FileList> list(p);
  bool store = c.command == kStoreFileList;
  // The work may run later, so it captures the list and the choice by value, and picks the view
  // and the free archive name only when it runs.
  auto work = [list, store](Engine& en, JournalLine& line) -> uint32_t {
    View& now = en.batches.empty() ? en.base : en.batches.front().view;
    if (!store) return restoreFiles(en, now, *list, line);
    std::string name = list->autoincrement ? nextFreeName(list->archive) : list->archive;
    return storeFiles(en, now, *list, name, line);
  };
  return runOrQueue(e, c, std::move(work));
}

}  // namespace archives

}  // namespace quorl
