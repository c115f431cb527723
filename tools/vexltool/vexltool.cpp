// vexltool: drive the file-system engine over an image file.
//
//   vexltool [--offset BYTES] [--sector-size N] [--type MASK] [--read-only] [--write-unclean] [--replay-journal]
//            IMAGE COMMAND [ARGS]
//
// Commands: info, ls [-R] [PATH], cat PATH, put HOSTPATH... PATH, mkdir PATH, rm PATH, rmdir PATH,
// mv OLD NEW, format TYPE [--label L] [--cluster BYTES] (TYPE: what the build's drivers can format).
// Options may stand before or after the command, as "--opt value" or "--opt=value"; "--" ends them.
// put follows a link it is given; inside a host folder it leaves out links and special files, names
// them and exits 1. mv moves into a folder NEW and replaces nothing.
// Exit 0 on success, 1 on failure (the status name and value, and the reason in words, on stderr), 2
// for a usage error; -h and --help print the usage and exit 0. A volume
// not cleanly unmounted, or with recorded errors, is only read unless --write-unclean asks for writing;
// ls -R lists past a directory it cannot read, names it on stderr and exits 1, and enters each
// directory once (a loop is named and exits 1).
// A journal that holds transactions is replayed only with --replay-journal; without it the volume is
// only read, and info says "state: journal-not-replayed".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "reasons.h"
#include "vexl/DriverList.h"
#include "vexl/Format.h"
#include "vexl/Volume.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexl/host/HeapMemory.h"
#include "vexl/host/SystemClock.h"

namespace {

const char kUsage[] =
    "usage: vexltool [--offset BYTES] [--sector-size N] [--type MASK] [--read-only] [--write-unclean]\n"
    "       [--replay-journal] IMAGE COMMAND [ARGS]\n"
    "       vexltool -h | --help\n"
    "options may follow the command too, as --opt VALUE or --opt=VALUE; -- ends the options\n"
    "commands:\n"
    "  info                      volume information, one \"key: value\" a line\n"
    "  ls [-R] [PATH]            entries as \"d SIZE PATH\" or \"f SIZE PATH\"\n"
    "  cat PATH                  file contents to stdout\n"
    "  put HOSTFILE PATH         create or replace PATH with HOSTFILE\n"
    "  put HOSTPATH... DIR       several sources, or a host folder (copied whole): into DIR, made\n"
    "  put HOSTPATH DIR/         when missing, each by its own name\n"
    "  mkdir PATH | rm PATH | rmdir PATH | mv OLD NEW\n"
    "  format TYPE [--label L] [--cluster BYTES]   TYPE: ";

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr std::uint32_t kMaxDepth = 128;
// A failure already named on stderr (the listing goes on past it).
constexpr VexlStatus kReported = 0xFFFFFFFFu;

// Why a write to the mounted volume is refused, when the volume's state or the options say (set after
// the mount); empty: the status's own words.
std::string readOnlyWhy;

void PrintUsage(std::FILE* to) {
    std::fputs(kUsage, to);
    std::fprintf(to, "%s\n", vexltool::FormattableTypes().c_str());
}

int Usage(const std::string& why = {}) {
    if (!why.empty()) std::fprintf(stderr, "vexltool: %s\n", why.c_str());
    PrintUsage(stderr);
    return kExitUsage;
}

// "vexltool: WHAT: STATUS (0xVALUE): why" on stderr; why defaults to what the status means.
int Fail(const std::string& what, VexlStatus st, std::string why = {}) {
    const char* name = VexlStatusName(st);
    if (why.empty()) why = st == VEXL_ERR_READ_ONLY && !readOnlyWhy.empty() ? readOnlyWhy : vexltool::StatusWords(st);
    std::fprintf(stderr, "vexltool: %s: %s (0x%08" PRIX32 ")%s%s\n", what.c_str(),
                 name != nullptr ? name : "unknown status", st, why.empty() ? "" : ": ", why.c_str());
    return kExitFailure;
}

const char* TypeName(std::uint32_t mask) {
    switch (mask) {
    case VEXL_FS_NTFS: return "NTFS";
    case VEXL_FS_EXT: return "EXT";
    case VEXL_FS_FAT12: return "FAT12";
    case VEXL_FS_FAT16: return "FAT16";
    case VEXL_FS_FAT32: return "FAT32";
    case VEXL_FS_SYSV: return "SYSV";
    case VEXL_FS_HTFS: return "HTFS";
    case VEXL_FS_REISER: return "REISERFS";
    case VEXL_FS_ISO9660: return "ISO9660";
    case VEXL_FS_REGISTRY: return "REGISTRY";
    case VEXL_FS_ZIP: return "ZIP";
    case VEXL_FS_HFS: return "HFS+";
    default: return "UNKNOWN";
    }
}

// Progress of the format on stdout; questions are answered no (the host is not interactive).
class ConsoleProgress : public ProgressSink {
public:
    void Begin(const char* format, ...) noexcept override {
        if (format == nullptr) return;
        va_list a;
        va_start(a, format);
        std::vprintf(format, a);
        va_end(a);
        std::putchar('\n');
    }
    void End() noexcept override {}
    void SetTotal(const std::uint64_t* t) noexcept override { total_ = t != nullptr ? *t : 0; }
    std::uint64_t GetTotal() noexcept override { return total_; }
    void SetDone(const std::uint64_t* d) noexcept override { done_ = d != nullptr ? *d : 0; }
    std::uint64_t GetDone() noexcept override { return done_; }
    void Advance(const std::uint64_t* a) noexcept override { done_ += a != nullptr ? *a : 0; }
    std::uint32_t Percent() noexcept override {
        return total_ == 0 ? 0 : static_cast<std::uint32_t>((done_ > total_ ? total_ : done_) * 100 / total_);
    }
    void Message(std::uint32_t level, const char* format, ...) noexcept override {
        if (format == nullptr) return;
        va_list a;
        va_start(a, format);
        std::FILE* out = level >= 2 ? stderr : stdout;
        std::vfprintf(out, format, a);
        va_end(a);
        std::fputc('\n', out);
    }
    int Ask(std::uint32_t, const char* format, ...) noexcept override {
        if (format != nullptr) {
            va_list a;
            va_start(a, format);
            std::vprintf(format, a);
            va_end(a);
            std::puts(" -> no");
        }
        return 0;
    }
    bool IsCancelled(std::uint32_t) noexcept override { return false; }

private:
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
};

using vexltool::Options;

// The engine's services for one run.
struct Host {
    vexlhost::HeapMemory memory;
    vexlhost::FullStrings strings;
    vexlhost::SystemClock clock;
    vexlhost::FileDevice device;
};

// The entry's name in UTF-8: its own 8-bit name where it has one (no copy: a listing asks for every
// entry's), else its UTF-16 name converted into room (kNameRoom bytes).
constexpr std::size_t kNameRoom = 3 * 256 + 513;
std::string_view EntryName(const FsEntryInfo& e, char* room) {
    if (e.longNameType == VEXL_NAME_UTF16) {
        const std::size_t n = e.longNameLength < 256 ? e.longNameLength : 256;
        std::size_t i = 0;
        for (; i < n && e.longName.wide[i] < 0x80; ++i) room[i] = static_cast<char>(e.longName.wide[i]);
        if (i == n) return {room, n};
        const std::string rest = vexlhost::Utf16To8(std::u16string(e.longName.wide + i, n - i));
        const std::size_t m = rest.size() < kNameRoom - i ? rest.size() : kNameRoom - i;
        std::memcpy(room + i, rest.data(), m);
        return {room, i + m};
    }
    return {e.longName.narrow, e.longNameLength < 513 ? e.longNameLength : std::size_t{513}};
}

std::string Join(const std::string& dir, std::string_view name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir);
    if (!dir.empty() && dir.back() != '/') path.push_back('/');
    return path.append(name);
}

// Writes n bytes to the descriptor through interrupted and partial writes; false when it takes no
// more (a closed pipe, a full disk).
bool WriteAll(int fd, const char* bytes, std::size_t n) {
    for (std::size_t at = 0; at < n;) {
        const ssize_t w = ::write(fd, bytes + at, n - at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        at += static_cast<std::size_t>(w);
    }
    return true;
}

// Listing lines gather here and go to stdout in pieces of 16 KiB: long listings spend most of their
// time on output. The pieces are written straight to the descriptor (after whatever stdio holds):
// through stdio, each was copied into its buffer first, pieces not being of its size. Not larger:
// each page of the buffer costs a fault the first time it is filled, which is dearer than a write.
class ListingOutput {
public:
    ~ListingOutput() { Flush(); }
    // Room for n bytes at the end of what is gathered.
    char* Room(std::size_t n) {
        if (sizeof bytes_ - used_ < n) Flush();
        return bytes_ + used_;
    }
    void Used(std::size_t n) { used_ += n; }
    void Flush() {
        if (used_ == 0) return;
        std::fflush(stdout);
        WriteAll(STDOUT_FILENO, bytes_, used_);  // an output that takes no more (a closed pipe): the rest is lost
        used_ = 0;
    }

private:
    char bytes_[16 << 10];
    std::size_t used_ = 0;
};
ListingOutput listing;

// "d|f size path" per line; the path is dir (with its "/") and name.
void PrintEntry(const FsEntryInfo& e, std::string_view dir, std::string_view name) {
    const char kind = (e.attributes & VEXL_ATTR_DIRECTORY) != 0 ? 'd' : 'f';
    std::size_t digits = 1;
    for (std::uint64_t v = e.size; v >= 10; v /= 10) ++digits;
    const std::size_t length = 4 + digits + dir.size() + name.size();
    if (length > 4096) {
        listing.Flush();
        std::fprintf(stdout, "%c %" PRIu64 " %.*s%.*s\n", kind, e.size, static_cast<int>(dir.size()), dir.data(),
                     static_cast<int>(name.size()), name.data());
        return;
    }
    char* o = listing.Room(length);
    *o++ = kind;
    *o++ = ' ';
    std::uint64_t v = e.size;
    for (char* d = o + digits; d != o; v /= 10) *--d = static_cast<char>('0' + v % 10);
    o += digits;
    *o++ = ' ';
    std::memcpy(o, dir.data(), dir.size());
    o += dir.size();
    std::memcpy(o, name.data(), name.size());
    o += name.size();
    *o = '\n';
    listing.Used(length);
}

// The identity the engine gives the directory a path names (its file id, inode or record number);
// 0 when it has none or the path does not resolve.
std::uint32_t DirectoryId(VexlVolume& shell, const std::string& dir) {
    FsDir* d = nullptr;
    if (shell.ResolvePath(VEXL_NAME_8BIT, dir.c_str(), &d, false, nullptr, 0, nullptr) != VEXL_SUCCESS) return 0;
    const std::uint32_t id = d->GetId();
    shell.ReleaseDir(&d);
    return id;
}

// The directories a recursive listing has entered, by identity, each with the path it was entered
// by, kept as its parent's entry and its own name: a hive of 43,000 keys held 10 MB of paths (and
// the process spent more on fresh memory than on the listing).
class Visited {
public:
    static constexpr std::uint32_t kStart = 0xFFFFFFFFu;  // the parent of the first directory

    // Enters directory id, reached by name below entry parent (kStart: name is the path listed);
    // false, with the path it was entered by, when it was entered before.
    bool Enter(std::uint32_t id, std::uint32_t parent, std::string_view name, std::uint32_t* entry,
               std::string* before) {
        if (2 * (entries_.size() + 1) > slots_.size()) Grow();
        std::size_t k = Slot(id);
        for (; slots_[k] != 0; k = (k + 1) & (slots_.size() - 1)) {
            if (entries_[slots_[k] - 1].id == id) {
                *before = Path(slots_[k] - 1);
                return false;
            }
        }
        entries_.push_back(
            Entry{id, parent, static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(name.size())});
        names_.append(name);
        slots_[k] = static_cast<std::uint32_t>(entries_.size());
        *entry = static_cast<std::uint32_t>(entries_.size() - 1);
        return true;
    }

private:
    struct Entry {
        std::uint32_t id, parent, nameAt, nameLength;
    };
    // The high bits of the product: identities are often multiples of 8 (hive offsets).
    std::size_t Slot(std::uint32_t id) const { return (id * 2654435761u) >> shift_; }
    void Grow() {
        slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, 0);
        shift_ = 32;
        for (std::size_t n = slots_.size(); n > 1; n /= 2) --shift_;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            std::size_t k = Slot(entries_[i].id);
            while (slots_[k] != 0) k = (k + 1) & (slots_.size() - 1);
            slots_[k] = static_cast<std::uint32_t>(i + 1);
        }
    }
    std::string Path(std::uint32_t i) const {
        const Entry& e = entries_[i];
        const std::string name = names_.substr(e.nameAt, e.nameLength);
        return e.parent == kStart ? name : Join(Path(e.parent), name);
    }

    std::vector<Entry> entries_;
    std::string names_;
    std::vector<std::uint32_t> slots_;  // entry index + 1 by the identity's hash; 0: empty
    std::uint32_t shift_ = 32;
};

// The names of a directory's subdirectories, one after another in one string (a string each, in a
// vector, took fresh pages of memory as it grew): each name's length in two bytes, its bytes and a
// zero.
class NameList {
public:
    void Add(std::string_view name) {
        const char length[2] = {static_cast<char>(name.size() & 0xFF), static_cast<char>(name.size() >> 8)};
        names_.append(length, 2).append(name).push_back('\0');
    }
    // The name at *at (a zero-terminated view), *at moved to the next; false after the last.
    bool Next(std::size_t* at, std::string_view* name) const {
        if (*at >= names_.size()) return false;
        const std::size_t n = static_cast<unsigned char>(names_[*at]) |
                              static_cast<std::size_t>(static_cast<unsigned char>(names_[*at + 1])) << 8;
        *name = std::string_view(names_.data() + *at + 2, n);
        *at += n + 3;
        return true;
    }

private:
    std::string names_;
};
static_assert(kNameRoom < 1 << 16, "a name's length takes two bytes");

// Lists the directory at (a path; "." for the current directory), shown as dir. Subdirectory names
// gather in subdirs when asked. A failure to read the directory is answered.
VexlStatus ListOne(VexlVolume& shell, const char* at, const std::string& dir, NameList* subdirs) {
    VexlHandle find = 0;
    VexlStatus st = shell.FindFirst(&find, VEXL_NAME_8BIT, at, VEXL_NAME_8BIT, "*");
    if (st != VEXL_SUCCESS) return st;
    FsEntryInfo info;
    const std::string base = Join(dir, "");
    char room[kNameRoom];
    for (;;) {
        st = shell.FindNext(find, &info);
        if (st != VEXL_SUCCESS) break;
        const std::string_view name = EntryName(info, room);
        if (name.empty() || name == "." || name == "..") continue;
        PrintEntry(info, base, name);
        if (subdirs != nullptr && (info.attributes & VEXL_ATTR_DIRECTORY) != 0) subdirs->Add(name);
    }
    shell.FindClose(&find);
    return st == VEXL_ERR_NOT_FOUND ? VEXL_SUCCESS : st;
}

// Lists the current directory, shown as dir, and everything below it. Each subdirectory is entered
// from the one above it (the current directory), so that every directory is opened once, not found
// again from the root for each one below it.
// A directory that cannot be listed is named on stderr; the walk goes on with the rest, and the first
// such failure is answered at the end. Each directory is entered once: one met again under another
// path is a loop of a damaged volume (a subdirectory naming an ancestor), named on stderr, not entered.
// parent is the entry of the directory above in visited, name this one's (Visited::kStart: the first).
VexlStatus ListTree(VexlVolume& shell, const std::string& dir, std::uint32_t parent, std::string_view name,
                    std::uint32_t depth, Visited& visited) {
    if (depth > kMaxDepth) return VEXL_ERR_CORRUPT;  // a loop the identities did not show
    const std::uint32_t id = DirectoryId(shell, ".");
    std::uint32_t entry = parent;
    std::string before;
    if (id != 0 && !visited.Enter(id, parent, name, &entry, &before)) {
        Fail(dir + ": directory loop, already listed as " + before, VEXL_ERR_CORRUPT);
        return kReported;
    }
    NameList subdirs;
    VexlStatus first = VEXL_SUCCESS;
    VexlStatus st = ListOne(shell, ".", dir, &subdirs);
    if (st != VEXL_SUCCESS) {
        Fail(dir, st);
        first = kReported;
    }
    std::string_view child;
    for (std::size_t at = 0; subdirs.Next(&at, &child);) {
        const std::string sub = Join(dir, child);
        st = shell.SetCurrentDirectory(VEXL_NAME_8BIT, child.data());
        if (st == VEXL_SUCCESS) {
            st = ListTree(shell, sub, entry, child, depth + 1, visited);
            // Back up one level; failing that, from the root.
            VexlStatus back = shell.SetCurrentDirectory(VEXL_NAME_8BIT, "..");
            if (back != VEXL_SUCCESS) back = shell.SetCurrentDirectory(VEXL_NAME_8BIT, Join("/", dir).c_str());
            if (back != VEXL_SUCCESS) {
                if (st != VEXL_SUCCESS && st != kReported) Fail(sub, st);
                Fail(dir, back);
                return kReported;
            }
        }
        if (st != VEXL_SUCCESS && st != kReported) Fail(sub, st);
        if (st != VEXL_SUCCESS && first == VEXL_SUCCESS) first = kReported;
    }
    return first;
}

int CmdInfo(VexlVolume& shell, std::uint32_t matched) {
    std::uint64_t freeClusters = 0;
    std::uint64_t totalClusters = 0;
    std::uint32_t clusterSize = 0;
    std::uint64_t serialRoom[2] = {};  // room for the widest identifier (16 bytes on Ext)
    std::uint64_t& serial = serialRoom[0];
    std::uint32_t state = 0;
    std::uint32_t sectorSize = 0;
    char label[1024] = {};
    VexlStatus st = shell.Volume()->GetVolumeInfo(&freeClusters, &totalClusters, &clusterSize, serialRoom,
                                                  VEXL_NAME_8BIT, label, sizeof(label) - 1, &state, &sectorSize);
    if (st != VEXL_SUCCESS) {
        char16_t wide[256] = {};
        st = shell.Volume()->GetVolumeInfo(&freeClusters, &totalClusters, &clusterSize, serialRoom, VEXL_NAME_UTF16, wide,
                                           255, &state, &sectorSize);
        if (st != VEXL_SUCCESS) return Fail("volume information", st);
        std::string l = vexlhost::Utf16To8(wide);
        std::snprintf(label, sizeof(label), "%s", l.c_str());
    }
    std::printf("type: %s\n", TypeName(matched));
    std::printf("label: %s\n", label);
    if (matched == VEXL_FS_NTFS) {
        std::printf("serial: %016" PRIX64 "\n", serial);
    } else {
        std::printf("serial: %08" PRIX32 "\n", static_cast<std::uint32_t>(serial));
    }
    std::printf("sector_size: %" PRIu32 "\n", sectorSize);
    std::printf("cluster_size: %" PRIu32 "\n", clusterSize);
    std::printf("total_clusters: %" PRIu64 "\n", totalClusters);
    std::printf("free_clusters: %" PRIu64 "\n", freeClusters);
    std::printf("state: %s\n", state == 1                            ? "dirty"
                                : state == 2                            ? "clean"
                                : state == VEXL_STATE_JOURNAL_PENDING ? "journal-not-replayed"
                                                                        : "unknown");
    if (state == VEXL_STATE_JOURNAL_PENDING && matched == VEXL_FS_EXT) {
        std::fprintf(stderr,
                     "vexltool: the journal was not replayed: mounted read-only, what it shows may be older than "
                     "what was last written (this engine does not replay an Ext3 journal: e2fsck or a "
                     "Linux mount does)\n");
    } else if (state == VEXL_STATE_JOURNAL_PENDING) {
        std::fprintf(stderr, "vexltool: the journal was not replayed: mounted read-only, what it shows may be older than "
                             "what was last written (--replay-journal replays it)\n");
    }
    return 0;
}

int FailOn(VexlVolume& shell, const std::string& command, const std::string& path, VexlStatus st);

// Page-aligned, so the kernel copies between the buffer and the page cache page for page.
template <class T>
struct PageAligned {
    using value_type = T;
    PageAligned() = default;
    template <class U>
    PageAligned(const PageAligned<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{4096})); }
    // Default-initialised, not zeroed: a copy reads into the buffer before it writes from it, and a
    // fill would only touch every page first.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{4096}); }
    template <class U>
    bool operator==(const PageAligned<U>&) const noexcept { return true; }
};

// The buffer of a copy between a host file and the volume.
using CopyBuffer = std::vector<char, PageAligned<char>>;

int CmdCat(VexlVolume& shell, const std::string& path) {
    VexlHandle h = 0;
    VexlStatus st = shell.OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), 0);
    if (st != VEXL_SUCCESS) return FailOn(shell, "cat", path, st);
    CopyBuffer buf(1 << 20);
    // Straight to the descriptor: through stdio each piece was copied into its buffer first.
    std::fflush(stdout);
    for (;;) {
        std::uint32_t got = 0;
        st = shell.ReadFile(&got, buf.data(), static_cast<std::uint32_t>(buf.size()), h);
        if (st != VEXL_SUCCESS || got == 0) break;
        if (!WriteAll(STDOUT_FILENO, buf.data(), got)) {
            shell.CloseFile(h);
            std::perror("vexltool: stdout");
            return kExitFailure;
        }
    }
    VexlStatus cs = shell.CloseFile(h);
    if (st != VEXL_SUCCESS) return Fail(path, st);
    if (cs != VEXL_SUCCESS) return Fail(path, cs);
    return 0;
}

// Whether a file of newSize bytes fits where one of oldSize bytes is given up: the free space plus the
// old file's clusters, less a margin for the map blocks a file needs (one in 256 on Ext, none on FAT).
bool Fits(VexlVolume& shell, std::uint64_t oldSize, std::uint64_t newSize) {
    std::uint64_t freeClusters = 0;
    std::uint32_t clusterSize = 0;
    if (shell.Volume()->GetVolumeInfo(&freeClusters, nullptr, &clusterSize, nullptr, VEXL_NAME_8BIT, nullptr, 0, nullptr,
                                      nullptr) != VEXL_SUCCESS ||
        clusterSize == 0) {
        return true;  // no figures: the write itself will tell
    }
    const std::uint64_t need = (newSize + clusterSize - 1) / clusterSize;
    const std::uint64_t have = freeClusters + (oldSize + clusterSize - 1) / clusterSize;
    return need + need / 256 + 4 <= have;
}

// A replaced file is truncated only when the new contents fit, so that running out of space keeps the
// old file, and a new file is made only then; one that still could not be written whole is removed.
// What a put carries from file to file: the copy buffer, and the last file written, held open until the
// next one is open. Something below the root stays open the whole put, so the shell writes the volume
// back once at the end instead of after every file put into the root (as a filling folder is held).
struct PutState {
    CopyBuffer buf;
    VexlHandle held = 0;
    std::string heldPath;
    std::uint32_t skipped = 0;  // entries of host folders left out, each named on stderr
    std::uint64_t largestFile = ~std::uint64_t{0};
    const char* largestRule = nullptr;  // the volume's rule for largestFile, in words
};

// The largest file the mounted type holds, with its rule: FAT sizes are 32-bit.
void SetLargestFile(std::uint32_t matched, PutState& put) {
    if ((matched & (VEXL_FS_FAT12 | VEXL_FS_FAT16 | VEXL_FS_FAT32)) != 0) {
        put.largestFile = 0xFFFFFFFFu;
        put.largestRule = "a FAT file holds at most 4 GiB - 1 bytes (4294967295)";
    }
}

int CloseHeld(VexlVolume& shell, PutState& put) {
    if (put.held == 0) return 0;
    const VexlStatus st = shell.CloseFile(put.held);
    put.held = 0;
    return st == VEXL_SUCCESS ? 0 : Fail(put.heldPath, st);
}

// A file larger than the volume holds, refused before a byte of it is written.
int TooLarge(const std::string& host, const std::string& path, const struct stat& sb, const PutState& put) {
    if (!S_ISREG(sb.st_mode) || static_cast<std::uint64_t>(sb.st_size) <= put.largestFile) return 0;
    return Fail(path, VEXL_ERR_INVALID_PARAMETER,
                std::string(put.largestRule) + "; " + host + " has " + std::to_string(sb.st_size));
}

int CmdPut(VexlVolume& shell, const std::string& host, const std::string& path, PutState& put) {
    auto& buf = put.buf;
    // The path was looked at before: whatever took its place since is neither waited for (a FIFO)
    // nor read.
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat hostInfo {};
    if (fd < 0 || ::fstat(fd, &hostInfo) != 0) {
        std::fprintf(stderr, "vexltool: %s: %s\n", host.c_str(), std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return kExitFailure;
    }
    if (!S_ISREG(hostInfo.st_mode)) {
        ::close(fd);
        std::fprintf(stderr, "vexltool: %s: %s, not a regular file: not put\n", host.c_str(),
                     vexlhost::KindOfMode(hostInfo.st_mode));
        return kExitFailure;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Refused before a byte is written, rather than when the write reaches the limit.
    if (int rc = TooLarge(host, path, hostInfo, put); rc != 0) {
        ::close(fd);
        return rc;
    }
    FsEntryInfo old{};
    const bool replacing = shell.GetEntryInfo(VEXL_NAME_8BIT, path.c_str(), &old) == VEXL_SUCCESS;
    if (replacing && (old.attributes & VEXL_ATTR_DIRECTORY) != 0) {
        ::close(fd);
        return Fail(path, VEXL_ERR_DIR_EXISTS,
                    "a folder of that name exists (put HOSTFILE " + path + "/ puts the file into it)");
    }
    // A new file is not made when its contents cannot fit: no name is added and taken away again.
    if ((old.attributes & VEXL_ATTR_DIRECTORY) == 0 && S_ISREG(hostInfo.st_mode) &&
        (replacing || hostInfo.st_size > 0) && !Fits(shell, old.size, static_cast<std::uint64_t>(hostInfo.st_size))) {
        ::close(fd);
        return Fail(path, VEXL_ERR_NO_SPACE);
    }
    if (put.held != 0 && put.heldPath == path) {
        if (int rc = CloseHeld(shell, put); rc != 0) {
            ::close(fd);
            return rc;
        }
    }
    VexlHandle h = 0;
    VexlStatus st = shell.OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), VEXL_OPEN_CREATE | VEXL_OPEN_TRUNCATE);
    if (st != VEXL_SUCCESS) {
        ::close(fd);
        return Fail(path, st);
    }
    if (int rc = CloseHeld(shell, put); rc != 0) {
        ::close(fd);
        shell.CloseFile(h);
        if (!replacing) shell.DeleteFile(VEXL_NAME_8BIT, path.c_str());
        return rc;
    }
    // The buffer doubles up to the largest file met (1 MiB at most): a tree of small files never zeroes a large one.
    const bool small = S_ISREG(hostInfo.st_mode) && hostInfo.st_size < (1 << 20);
    const std::size_t want = small ? static_cast<std::size_t>(hostInfo.st_size) : 1 << 20;
    std::size_t size = buf.empty() ? 4096 : buf.size();
    while (size < want) size *= 2;
    if (buf.size() < size) buf.resize(size < (1 << 20) ? size : 1 << 20);
    // A regular file is copied as long as it was at the open, as mke2fs -d does: the read that would
    // only say "end of file" is one system call a file. A size of 0 says nothing (/proc files): those
    // are read to their end.
    const std::uint64_t whole = S_ISREG(hostInfo.st_mode) ? static_cast<std::uint64_t>(hostInfo.st_size) : 0;
    std::uint64_t copied = 0;
    int rc = 0;
    while (whole == 0 || copied < whole) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "vexltool: %s: %s\n", host.c_str(), std::strerror(errno));
            rc = kExitFailure;
            break;
        }
        if (n == 0) break;
        copied += static_cast<std::uint64_t>(n);
        std::uint32_t done = 0;
        st = shell.WriteFile(&done, buf.data(), static_cast<std::uint32_t>(n), h);
        if (st == VEXL_SUCCESS && done != static_cast<std::uint32_t>(n)) st = VEXL_ERR_NO_SPACE;
        if (st != VEXL_SUCCESS) {
            rc = Fail(path, st);
            break;
        }
    }
    ::close(fd);
    if (rc == 0) {
        put.held = h;
        put.heldPath = path;
        return 0;
    }
    shell.CloseFile(h);
    if (!replacing) shell.DeleteFile(VEXL_NAME_8BIT, path.c_str());
    return rc;
}

std::string BaseName(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

VexlStatus MakeDirectory(VexlVolume& shell, const std::string& path) {
    FsEntryInfo info;
    if (shell.GetEntryInfo(VEXL_NAME_8BIT, path.c_str(), &info) == VEXL_SUCCESS) {
        return (info.attributes & VEXL_ATTR_DIRECTORY) != 0 ? VEXL_SUCCESS : VEXL_ERR_FILE_EXISTS;
    }
    return shell.CreateDirectory(VEXL_NAME_8BIT, path.c_str());
}

int NotPut(const std::string& host, const struct stat& sb) {
    std::fprintf(stderr, "vexltool: %s: %s, not a file or folder: not put\n", host.c_str(),
                 vexlhost::KindOfMode(sb.st_mode));
    return kExitFailure;
}

// Every source the command line names is a file or a folder (a link is followed), and a file fits
// the volume's largest, or nothing is put.
int CheckSources(const std::vector<std::string>& args, const PutState& put) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        struct stat sb {};
        if (::stat(args[i].c_str(), &sb) != 0) {
            std::fprintf(stderr, "vexltool: %s: %s\n", args[i].c_str(), std::strerror(errno));
            return kExitFailure;
        }
        if (!S_ISREG(sb.st_mode) && !S_ISDIR(sb.st_mode)) return NotPut(args[i], sb);
        if (int rc = TooLarge(args[i], args.back(), sb, put); rc != 0) return rc;
    }
    return 0;
}

// A host file to path; a host folder to the folder path with everything in it. A source the command
// line names is followed when it is a link, as cp does; a FIFO or a device node there is refused
// without being opened. Inside a folder, symbolic links and other special files are left out (they
// have no form on most volumes, and a link may lead out of the folder or into a loop), each named on
// stderr and counted.
// A folder is held open while it fills (as the current directory), so that the shell writes it back
// once at the end rather than after every file; `held` is the folder held before, held again after.
int PutTree(VexlVolume& shell, const std::string& host, const std::string& path, PutState& put,
            const std::string& held, std::uint32_t depth) {
    const bool named = depth == 0;
    struct stat sb {};
    if ((named ? ::stat(host.c_str(), &sb) : ::lstat(host.c_str(), &sb)) != 0) {
        std::fprintf(stderr, "vexltool: %s: %s\n", host.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    if (S_ISREG(sb.st_mode)) return CmdPut(shell, host, path, put);
    if (!S_ISDIR(sb.st_mode) && named) return NotPut(host, sb);
    if (!S_ISDIR(sb.st_mode)) {
        std::fprintf(stderr, "vexltool: %s: left out: %s%s\n", host.c_str(), vexlhost::KindOfMode(sb.st_mode),
                     S_ISLNK(sb.st_mode) ? " (put follows a link only when the command line names it)" : "");
        ++put.skipped;
        return 0;
    }
    if (depth > kMaxDepth) return Fail(host, VEXL_ERR_INVALID_PARAMETER);
    VexlStatus st = MakeDirectory(shell, path);
    if (st != VEXL_SUCCESS) return Fail(path, st);
    DIR* d = ::opendir(host.c_str());
    if (d == nullptr) {
        std::fprintf(stderr, "vexltool: %s: %s\n", host.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    // The entry's type as the folder gives it: a regular file needs no lstat of its own.
    std::vector<std::pair<std::string, bool>> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n, e->d_type == DT_REG);
    }
    ::closedir(d);
    st = shell.SetCurrentDirectory(VEXL_NAME_8BIT, path.c_str());
    if (st != VEXL_SUCCESS) return Fail(path, st);
    int rc = 0;
    for (std::size_t i = 0; i < names.size() && rc == 0; ++i) {
        const auto& [name, regular] = names[i];
        rc = regular ? CmdPut(shell, Join(host, name), Join(path, name), put)
                     : PutTree(shell, Join(host, name), Join(path, name), put, path, depth + 1);
    }
    st = shell.SetCurrentDirectory(VEXL_NAME_8BIT, held.c_str());
    if (rc == 0 && st != VEXL_SUCCESS) rc = Fail(path, st);
    return rc;
}

// put SOURCE PATH (a file to a file, a folder to a folder), or put SOURCE... DIR.
int CmdPutAll(VexlVolume& shell, std::uint32_t matched, const std::vector<std::string>& args) {
    PutState put;
    SetLargestFile(matched, put);
    if (int rc = CheckSources(args, put); rc != 0) return rc;
    // Paths are taken from the root whatever the current directory is while folders fill.
    std::string target = args.back().empty() || args.back()[0] != '/' ? "/" + args.back() : args.back();
    // "DIR/" is a folder to put into, as DIR is for several sources.
    const bool into = args.size() > 2 || (target.size() > 1 && target.back() == '/');
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    int rc = 0;
    if (!into) {
        rc = PutTree(shell, args[0], target, put, "/", 0);
    } else {
        VexlStatus st = MakeDirectory(shell, target);
        if (st == VEXL_SUCCESS) st = shell.SetCurrentDirectory(VEXL_NAME_8BIT, target.c_str());
        if (st != VEXL_SUCCESS) rc = Fail(target, st);
        for (std::size_t i = 0; i + 1 < args.size() && rc == 0; ++i) {
            rc = PutTree(shell, args[i], Join(target, BaseName(args[i])), put, target, 0);
        }
        st = shell.SetCurrentDirectory(VEXL_NAME_8BIT, "/");
        if (rc == 0 && st != VEXL_SUCCESS) rc = Fail(target, st);
    }
    // The last file closes after the folders are let go: its close writes the volume back.
    const int closed = CloseHeld(shell, put);
    if (rc == 0 && closed == 0 && put.skipped != 0) {
        std::fprintf(stderr, "vexltool: %" PRIu32 " %s of the folders put left out (named above)\n", put.skipped,
                     put.skipped == 1 ? "entry" : "entries");
        return kExitFailure;
    }
    return rc != 0 ? rc : closed;
}

std::string Rooted(const std::string& p) { return !p.empty() && p[0] == '/' ? p : "/" + p; }

// The folder above p ("/" above "/x"); empty above the root.
std::string Parent(const std::string& p) {
    if (p == "/" || p.empty()) return {};
    const std::size_t slash = p.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// mv OLD NEW: a rename, or a move into the folder NEW names (always with a trailing "/"), as mv(1)
// does. An entry of the new name is not replaced, and a folder does not go into itself.
int CmdMv(VexlVolume& shell, std::string from, std::string to) {
    from = Rooted(from);
    to = Rooted(to);
    while (from.size() > 1 && from.back() == '/') from.pop_back();
    FsEntryInfo info;
    VexlStatus st = shell.GetEntryInfo(VEXL_NAME_8BIT, from.c_str(), &info);
    if (st != VEXL_SUCCESS) return FailOn(shell, "mv", from, st);
    bool into = to.size() > 1 && to.back() == '/';
    while (to.size() > 1 && to.back() == '/') to.pop_back();
    // The same entry in another case (FAT, NTFS) is a rename, not a move into it.
    const bool self = SameIgnoringCase(from, to);
    FsEntryInfo there;
    bool exists = !self && shell.GetEntryInfo(VEXL_NAME_8BIT, to.c_str(), &there) == VEXL_SUCCESS;
    if (exists && (there.attributes & VEXL_ATTR_DIRECTORY) != 0) into = true;
    if (into) {
        to = Join(to, BaseName(from));
        exists = shell.GetEntryInfo(VEXL_NAME_8BIT, to.c_str(), &there) == VEXL_SUCCESS;
    }
    if ((info.attributes & VEXL_ATTR_DIRECTORY) != 0) {
        const std::uint32_t id = DirectoryId(shell, from);
        for (std::string p = Parent(to); !p.empty(); p = Parent(p)) {
            if (id != 0 ? DirectoryId(shell, p) == id : SameIgnoringCase(p, from)) {
                return Fail(from, VEXL_ERR_INVALID_PARAMETER,
                            "a folder cannot be moved into itself or a folder inside it (" + to + ")");
            }
        }
    }
    if (exists) {
        const bool folder = (there.attributes & VEXL_ATTR_DIRECTORY) != 0;
        return Fail(to, folder ? VEXL_ERR_DIR_EXISTS : VEXL_ERR_FILE_EXISTS,
                    std::string(folder ? "a folder" : "a file") + " of that name exists; mv replaces nothing (" +
                        (folder ? "rmdir" : "rm") + " it first)");
    }
    st = shell.Rename(VEXL_NAME_8BIT, from.c_str(), to.c_str());
    return st == VEXL_SUCCESS ? 0 : FailOn(shell, "mv", from, st);
}

// A --sector-size the volume does not have is refused: the engine reads the volume's own.
int CheckSectorSize(VexlVolume& shell, const Options& o) {
    std::uint32_t sectorSize = 0;
    if (!o.haveSectorSize || shell.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, nullptr,
                                                           0, nullptr, &sectorSize) != VEXL_SUCCESS ||
        sectorSize == 0 || sectorSize == o.sectorSize) {
        return 0;
    }
    return Fail("--sector-size " + std::to_string(o.sectorSize), VEXL_ERR_INVALID_PARAMETER,
                "the volume's sectors are " + std::to_string(sectorSize) +
                    " bytes (leave the option out, or give that size)");
}

// The cluster size for the format: the one asked for when the type's range on this volume holds it, the
// type's default otherwise; 0 with the rule in why when there is none.
std::uint32_t ClusterFor(Host& host, const Options& o, std::string* why) {
    const VexlDriverDescription* driver = VexlFindDriver(VexlDefaultDrivers(), o.formatType);
    const std::string name = driver != nullptr ? driver->name : TypeName(o.formatType);
    host.device.SetBlockSize(o.sectorSize);
    const std::uint64_t sectors = host.device.GetSizeInBlocks();
    ClusterSizeRange range{};
    if (!GetClusterSizeRange(o.formatType, &sectors, static_cast<std::uint16_t>(o.sectorSize), &range)) {
        *why = "a " + name + " volume cannot be made on " + std::to_string(sectors) + " sectors of " +
               std::to_string(o.sectorSize) + " bytes";
        return 0;
    }
    if (o.cluster == 0) return range.defaultSize;
    const bool powerOfTwo = (o.cluster & (o.cluster - 1)) == 0;
    if (!powerOfTwo || o.cluster < range.minimum || o.cluster > range.maximum) {
        *why = "the cluster size of a " + name + " volume of " + std::to_string(sectors) +
               " sectors is a power of two from " + std::to_string(range.minimum) + " to " +
               std::to_string(range.maximum) + " bytes, not " + std::to_string(o.cluster);
        return 0;
    }
    return static_cast<std::uint32_t>(o.cluster);
}

int CmdFormat(Host& host, const Options& o) {
    std::string why;
    const std::uint32_t cluster = ClusterFor(host, o, &why);
    if (cluster == 0) return Fail("format", VEXL_ERR_INVALID_PARAMETER, why);
    ConsoleProgress progress;
    VexlStatus st = VexlFormatVolume(o.formatType, &host.memory, &host.strings, &host.device, &host.clock, &progress, 1,
                                     static_cast<std::uint16_t>(o.sectorSize), cluster, VEXL_NAME_8BIT,
                                     o.haveLabel ? o.label.c_str() : nullptr, nullptr);
    if (st != VEXL_SUCCESS) return Fail("format", st);
    return 0;
}

// Why the mounted volume takes no writes, from the options and the state the volume reports; empty
// when neither tells.
std::string ReadOnlyReason(VexlVolume& shell, std::uint32_t matched, const Options& o) {
    if (o.readOnly) return "--read-only was given";
    std::uint32_t state = 0;
    if (shell.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, nullptr, 0, &state,
                                      nullptr) != VEXL_SUCCESS) {
        return {};
    }
    if (state == VEXL_STATE_JOURNAL_PENDING && matched == VEXL_FS_EXT) {
        return "the volume's journal awaits replay, which this engine does not do, so it is mounted read-only "
               "(e2fsck or a Linux mount replays it)";
    }
    if (state == VEXL_STATE_JOURNAL_PENDING) {
        return "the volume's journal holds transactions that were not replayed, so it is mounted read-only "
               "(--replay-journal replays them)";
    }
    if (state == 1 && !o.writeUnclean) {
        return "the volume was not cleanly unmounted or recorded errors, so it is mounted read-only "
               "(--write-unclean writes to it all the same; a checker of its type repairs it)";
    }
    return {};
}

// Whether the folder holds anything but "." and "..".
bool HasEntries(VexlVolume& shell, const std::string& dir) {
    VexlHandle find = 0;
    if (shell.FindFirst(&find, VEXL_NAME_8BIT, dir.c_str(), VEXL_NAME_8BIT, "*") != VEXL_SUCCESS) return false;
    FsEntryInfo info;
    char room[kNameRoom];
    bool any = false;
    while (!any && shell.FindNext(find, &info) == VEXL_SUCCESS) {
        const std::string_view name = EntryName(info, room);
        any = !name.empty() && name != "." && name != "..";
    }
    shell.FindClose(&find);
    return any;
}

// A failure on a path, with the reason the path itself gives: a folder where a file was meant, a
// folder that is not empty.
int FailOn(VexlVolume& shell, const std::string& command, const std::string& path, VexlStatus st) {
    FsEntryInfo info;
    const bool found = shell.GetEntryInfo(VEXL_NAME_8BIT, path.c_str(), &info) == VEXL_SUCCESS;
    const bool folder = found && (info.attributes & VEXL_ATTR_DIRECTORY) != 0;
    if (folder && (command == "cat" || command == "rm")) {
        return Fail(
            path, st,
            command == "cat" ? "a folder, not a file (ls lists it)" : "a folder, not a file (rmdir removes it)");
    }
    if (found && !folder && command == "rmdir") return Fail(path, st, "a file, not a folder (rm removes it)");
    if (folder && command == "rmdir" && st != VEXL_ERR_READ_ONLY && HasEntries(shell, path)) {
        return Fail(path, st, "the folder is not empty");
    }
    return Fail(path, st);
}

// No file system at the window: name the image, and where it starts with a partition table, the
// offsets of its partitions.
int FailUnrecognized(Host& host, const Options& o, VexlStatus st) {
    Fail(o.image + ": no file system recognised", st,
         "nothing this build mounts starts at byte " + std::to_string(o.offset));
    const std::vector<std::string> table = vexltool::PartitionTable(host.device, o.offset);
    if (!table.empty()) {
        std::fprintf(stderr, "vexltool: %s holds %s; give --offset with the byte offset of a partition:\n",
                     o.image.c_str(), table[0].c_str());
        for (std::size_t i = 1; i < table.size(); ++i) std::fprintf(stderr, "  %s\n", table[i].c_str());
    }
    return kExitFailure;
}

int Run(const Options& o) {
    static const char* const kWriting[] = {"put", "mkdir", "rm", "rmdir", "mv", "format"};
    bool writes = false;
    for (const char* c : kWriting) writes = writes || o.command == c;
    if (o.command == "format" && o.readOnly) return Fail("format", VEXL_ERR_READ_ONLY, "--read-only was given");

    Host host;
    VexlStatus st = host.device.Open(o.image, o.readOnly || !writes, o.offset, 0, o.sectorSize);
    if (st != VEXL_SUCCESS) return Fail("cannot open image " + o.image, st, host.device.Failure());

    if (o.command == "format") return CmdFormat(host, o);

    int rc = 0;
    {
        VexlVolume shell(&host.memory);
        std::uint32_t matched = 0;
        st = shell.Mount(&host.strings, &host.device, o.typeMask, &host.clock, &matched,
                         (o.writeUnclean ? VEXL_MOUNT_WRITE_UNCLEAN : 0) |
                             (o.replayJournal ? VEXL_MOUNT_REPLAY_JOURNAL : 0));
        if (st == VEXL_ERR_UNRECOGNIZED_FS) return FailUnrecognized(host, o, st);
        if (st != VEXL_SUCCESS) return Fail("mount " + o.image, st);
        if (writes) readOnlyWhy = ReadOnlyReason(shell, matched, o);
        if (CheckSectorSize(shell, o) != 0) return kExitFailure;

        const std::string path = o.args.empty() ? "/" : o.args[0];
        if (o.command == "info") {
            rc = CmdInfo(shell, matched);
        } else if (o.command == "ls") {
            FsEntryInfo info;
            st = shell.GetEntryInfo(VEXL_NAME_8BIT, path.c_str(), &info);
            if (st == VEXL_SUCCESS && (info.attributes & VEXL_ATTR_DIRECTORY) == 0) {
                PrintEntry(info, "", path);
            } else if (st == VEXL_SUCCESS && !o.recursive) {
                st = ListOne(shell, path.c_str(), path, nullptr);
            } else if (st == VEXL_SUCCESS) {
                Visited visited;
                st = shell.SetCurrentDirectory(VEXL_NAME_8BIT, path.c_str());
                if (st == VEXL_SUCCESS) st = ListTree(shell, path, Visited::kStart, path, 0, visited);
            }
            listing.Flush();
            if (st == kReported) rc = kExitFailure;
            else if (st != VEXL_SUCCESS)
                rc = Fail(path, st);
        } else if (o.command == "cat") {
            rc = CmdCat(shell, path);
        } else if (o.command == "put") {
            rc = CmdPutAll(shell, matched, o.args);
        } else {
            if (o.command == "mkdir") st = shell.CreateDirectory(VEXL_NAME_8BIT, path.c_str());
            if (o.command == "rm") st = shell.DeleteFile(VEXL_NAME_8BIT, path.c_str());
            if (o.command == "rmdir") st = shell.RemoveDirectory(VEXL_NAME_8BIT, path.c_str());
            if (o.command == "mv") {
                rc = CmdMv(shell, path, o.args[1]);
            } else if (st != VEXL_SUCCESS) {
                rc = FailOn(shell, o.command, path, st);
            }
        }
    }
    if (rc == 0 && writes) {
        st = host.device.Flush();
        if (st != VEXL_SUCCESS) rc = Fail("flush", st);
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    // Listings and file contents go out in 64 KiB writes (not 4 KiB) where nobody reads them live
    // (glibc takes the size only with a buffer).
    static char output[1 << 16];
    if (isatty(STDOUT_FILENO) == 0) std::setvbuf(stdout, output, _IOFBF, sizeof output);
    Options o;
    const vexltool::Parsed parsed = vexltool::ParseCommandLine(argc, argv, &o);
    if (parsed.kind == vexltool::Parsed::kHelp) {
        PrintUsage(stdout);
        return 0;
    }
    if (parsed.kind == vexltool::Parsed::kUsageError) return Usage(parsed.why);
    try {
        return Run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vexltool: %s\n", e.what());
        return kExitFailure;
    }
}
