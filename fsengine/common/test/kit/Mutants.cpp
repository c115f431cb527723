#include "vexlkit/Mutants.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <unordered_set>

#include <fcntl.h>
#include <unistd.h>

#include "vexl/Volume.h"
#include "vexlkit/MountedVolume.h"
#include "vexlkit/OverlayDevice.h"
#include "vexlkit/Pattern.h"
#include "vexlkit/TempDir.h"
#include "vexlkit/Tools.h"

namespace vexlkit {

namespace {

constexpr std::size_t kSector = 512;

// The new file and folder every mutant's write makes.
constexpr char kNewFile[] = "/mutant-new.bin";
constexpr char kNewDir[] = "/mutant-dir";
// A judged read stops here: a size the damage made huge is no reason to hold gigabytes.
constexpr std::size_t kReadLimit = 16u << 20;

// The bytes the changes write: the new file, the file put into the new folder, what the growth
// appends and the file put beside a name as long as its own.
const std::string& Made(int which) {
    static const std::string made[] = {Pattern(30000, 999), Pattern(9000, 998), Pattern(40000, 997),
                                       Pattern(7000, 996)};
    return made[which];
}

// Draw k of mutant id: a number from the kit's pattern stream, so the choice is the same in every run.
std::uint64_t Draw(std::uint64_t seed, std::size_t id, unsigned k) {
    std::uint64_t v = 0;
    FillPattern(&v, sizeof v, seed, (static_cast<std::uint64_t>(id) * 8 + k) * 8);
    return v;
}

bool Blank(const std::uint8_t* s) {
    return std::all_of(s, s + kSector, [](std::uint8_t b) { return b == 0; }) ||
           std::all_of(s, s + kSector, [](std::uint8_t b) { return b == 0xff; });
}

// The bytes as a string in one copy (an image of tens of megabytes, written out twice per mutant).
std::string AsString(const std::vector<std::uint8_t>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string Ids(const std::vector<std::size_t>& ids) {
    std::string s;
    for (std::size_t id : ids) s += (s.empty() ? "" : ", ") + std::to_string(id);
    return s.empty() ? "none" : s;
}

}  // namespace

std::string Mutation::Text() const {
    if (Aimed()) return "aimed " + std::to_string(id - kFirstAimed) + " (" + damage + "): " + region;
    char b[48];
    std::snprintf(b, sizeof b, " byte %u ^0x%02x", offset, mask);
    std::string s = "mutant " + std::to_string(id) + ": sector " + std::to_string(sector) + " (" + region + ")" +
                    (zeroed ? std::string(" zeroed") : std::string(b));
    for (const Also& a : also) {
        std::snprintf(b, sizeof b, " byte %u ^0x%02x", a.offset, a.mask);
        s += ", sector " + std::to_string(a.sector) + (a.zeroed ? std::string(" zeroed") : std::string(b));
    }
    return s;
}

namespace {

// Changes one sector of the image as the mutation (or one of its further sectors) says.
template <class Change>
void ApplyTo(std::vector<std::uint8_t>& image, std::uint64_t sector, const Change& c) {
    std::uint8_t* s = &image[sector * kSector];
    if (c.zeroed)
        std::memset(s, 0, kSector);
    else
        s[c.offset] ^= c.mask;
}

void ApplyMutation(std::vector<std::uint8_t>& image, const Mutation& m) {
    if (m.Aimed()) {
        for (const Edit& e : m.edits)
            if (e.at + e.bytes.size() <= image.size()) std::memcpy(&image[e.at], e.bytes.data(), e.bytes.size());
        return;
    }
    ApplyTo(image, m.sector, m);
    for (const Mutation::Also& a : m.also) ApplyTo(image, a.sector, a);
}

// The sectors a mutation changes.
std::set<std::uint64_t> SectorsOf(const Mutation& m) {
    std::set<std::uint64_t> out;
    if (!m.Aimed()) out.insert(m.sector);
    for (const Mutation::Also& a : m.also) out.insert(a.sector);
    for (const Edit& e : m.edits)
        for (std::uint64_t s = e.at / kSector; !e.bytes.empty() && s <= (e.at + e.bytes.size() - 1) / kSector; ++s)
            out.insert(s);
    return out;
}

}  // namespace

const char* FindingName(FindingClass c) {
    switch (c) {
    case FindingClass::kRefusalWrote: return "refusal wrote";
    case FindingClass::kWriteAfterMark: return "write after mark";
    case FindingClass::kOtherFileChanged: return "other file changed";
    case FindingClass::kChangeLost: return "change lost";
    case FindingClass::kReadForeign: return "read another file";
    case FindingClass::kReadSystem: return "read a structure";
    case FindingClass::kReadLoop: return "read past a loop";
    case FindingClass::kMemory: return "memory";
    case FindingClass::kChecker: return "checker";
    }
    return "?";
}

std::string MutantReport::Figures() const {
    std::string classes;
    for (std::size_t c = 0; c < kFindingClasses; ++c) {
        if (findings[c] == 0) continue;
        classes += (classes.empty() ? "" : ", ") + std::string(FindingName(static_cast<FindingClass>(c))) + " " +
                   std::to_string(findings[c]);
    }
    return "figures " + name + ": " + std::to_string(judged) + " images (" + std::to_string(random) + " random, " +
           std::to_string(aimed) + " aimed), " + std::to_string(commands) + " commands, " +
           std::to_string(refusalsJudged) + " refusals judged by sectors, " + std::to_string(withFindings) +
           " images with findings" + (classes.empty() ? std::string() : " (" + classes + ")");
}

std::string MutantReport::Text() const {
    std::string s = "mutants " + name + ": " + std::to_string(judged) + " judged, " + std::to_string(failed) +
                    " failed (" + Ids(failedIds) + "), " + std::to_string(refused) + " refused the write, " +
                    std::to_string(checkerBefore) + " faulted by the checker before the write; known failing: " +
                    "still " + Ids(knownStillFailing) + ", now passing " + Ids(knownPassing);
    for (const std::string& f : failures) s += "\n  " + f;
    for (const std::string& f : known) s += "\n  (known) " + f;
    return s;
}

MutantCampaign::MutantCampaign(std::string name, std::vector<std::uint8_t> image, std::uint32_t typeMask)
    : name_(std::move(name)), image_(std::move(image)), typeMask_(typeMask) {}

VexlStatus MutantCampaign::Populate() {
    files_.clear();
    dirs_ = {"/old", "/d", "/d/sub", "/many"};
    for (int i = 0; i < 3; ++i)
        files_.push_back({"/old/f" + std::to_string(i) + ".bin", Pattern(3000 + 5000 * i, 100 + i)});
    files_.push_back({"/d/sub/g.bin", Pattern(20000, 110)});
    files_.push_back({"/top.bin", Pattern(50000, 111)});
    for (int i = 0; i < 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/many/name%02d.txt", i);
        files_.push_back({name, Pattern(100 + 37 * i, 200 + i)});
    }
    MountedVolume m;
    VexlStatus st = m.MountBytes(image_, typeMask_);
    for (const std::string& d : dirs_)
        if (st == VEXL_SUCCESS) st = m.Shell().CreateDirectory(VEXL_NAME_8BIT, d.c_str());
    for (const auto& [path, data] : files_)
        if (st == VEXL_SUCCESS) st = m.WriteFile(path, data);
    const VexlStatus un = m.Unmount();
    if (st != VEXL_SUCCESS) return st;
    if (un != VEXL_SUCCESS) return un;
    image_ = m.OwnMemoryDevice()->Bytes();
    return VEXL_SUCCESS;
}

void MutantCampaign::Region(const std::string& name, std::uint64_t firstSector, std::uint64_t count) {
    regions_.push_back({name, {firstSector, count}});
}

void MutantCampaign::Mirror(const std::string& region, const std::string& copy, std::uint64_t distance) {
    mirrors_.push_back({region, copy, distance});
}

void MutantCampaign::Aim(const std::string& kind, const std::string& what, std::vector<Edit> edits) {
    Mutation m;
    m.id = kFirstAimed + aimed_.size();
    m.damage = kind;
    m.region = what;
    m.edits = std::move(edits);
    aimed_.push_back(std::move(m));
}

std::vector<MutantCampaign::Sectors> MutantCampaign::Candidates() const {
    // The 512-byte pieces of the files' bytes (the last one padded with zeros): sectors that hold one
    // are file data, not metadata.
    std::unordered_set<std::string> data;
    for (const auto& [path, bytes] : files_) {
        for (std::size_t at = 0; at < bytes.size(); at += kSector) {
            std::string piece = bytes.substr(at, kSector);
            piece.resize(kSector, '\0');
            data.insert(std::move(piece));
        }
    }
    const std::uint64_t total = image_.size() / kSector;
    auto metadata = [&](std::uint64_t s) {
        const std::uint8_t* p = &image_[s * kSector];
        return !Blank(p) && data.count(std::string(reinterpret_cast<const char*>(p), kSector)) == 0;
    };
    // Regions of one name make one group, in the order their names first came.
    std::vector<Sectors> out;
    std::vector<bool> named(total, false);
    for (const auto& region : regions_) {
        const auto& [name, range] = region;
        auto group = std::find_if(out.begin(), out.end(), [&](const Sectors& s) { return s.name == region.first; });
        if (group == out.end()) group = out.insert(out.end(), Sectors{name, {}});
        for (std::uint64_t i = range.first; i < range.first + range.second && i < total; ++i) {
            if (named[i]) continue;  // a sector in two regions belongs to the first
            named[i] = true;
            if (metadata(i)) group->list.push_back(i);
        }
    }
    out.erase(std::remove_if(out.begin(), out.end(), [](const Sectors& s) { return s.list.empty(); }), out.end());
    // Mirrored regions: the region's sectors again, each changed together with the copy.
    for (const MirrorOf& m : mirrors_) {
        const auto base = std::find_if(out.begin(), out.end(), [&](const Sectors& s) { return s.name == m.region; });
        const bool copy = std::any_of(out.begin(), out.end(), [&](const Sectors& s) { return s.name == m.copy; });
        if (base == out.end() || !copy) continue;
        Sectors alike{m.region + "+" + m.copy + " alike", base->list, &m, true};
        Sectors each{m.region + "+" + m.copy + " each", base->list, &m, false};
        out.push_back(std::move(alike));
        out.push_back(std::move(each));
    }
    Sectors other{"other", {}};
    for (std::uint64_t i = 0; i < total; ++i)
        if (!named[i] && metadata(i)) other.list.push_back(i);
    if (!other.list.empty()) out.push_back(std::move(other));
    return out;
}

namespace {

// A count from the environment, or fallback when it is unset or no number.
std::uint64_t FromEnvironment(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    return *end == '\0' ? n : fallback;
}

}  // namespace

std::vector<Mutation> MutantCampaign::Mutations(const MutantOptions& options) const {
    const std::vector<Sectors> candidates = Candidates();
    std::vector<Mutation> out;
    const std::size_t n = candidates.empty() ? 0
                                             : FromEnvironment("VEXLKIT_MUTANTS",
                                                               FullCampaigns() ? options.fullMutants : options.mutants);
    const std::uint64_t seed = FromEnvironment("VEXLKIT_MUTANT_SEED", options.seed);
    for (std::size_t id = 0; id < n; ++id) {
        const Sectors& r = candidates[Draw(seed, id, 0) % candidates.size()];
        Mutation m;
        m.id = id;
        m.region = r.name;
        m.sector = r.list[Draw(seed, id, 1) % r.list.size()];
        m.zeroed = Draw(seed, id, 2) % 3 == 0;
        if (!m.zeroed) {
            // Any byte of the sector: the choice hangs on nothing but the seed and the layout, not on
            // the serial numbers and times a formatter leaves.
            m.offset = static_cast<std::uint32_t>(Draw(seed, id, 3) % kSector);
            m.mask = static_cast<std::uint8_t>(1u << (Draw(seed, id, 4) % 8));
            if (Draw(seed, id, 5) % 4 == 0) m.mask = 0xff;
        }
        if (r.mirror != nullptr) {
            Mutation::Also a{m.sector + r.mirror->distance, m.zeroed, m.offset, m.mask};
            if (!r.alike) {
                // A change of its own, somewhere in the copy.
                const auto copy = std::find_if(candidates.begin(), candidates.end(),
                                               [&](const Sectors& s) { return s.name == r.mirror->copy; });
                const std::uint64_t v = Draw(seed, id, 7);
                a.sector = copy->list[Draw(seed, id, 6) % copy->list.size()];
                a.zeroed = v % 3 == 0;
                a.offset = a.zeroed ? 0 : static_cast<std::uint32_t>((v >> 8) % kSector);
                a.mask = a.zeroed ? 0 : static_cast<std::uint8_t>(1u << ((v >> 20) % 8));
            }
            if (a.sector < image_.size() / kSector) m.also.push_back(a);
        }
        out.push_back(std::move(m));
    }
    out.insert(out.end(), aimed_.begin(), aimed_.end());
    return out;
}

std::vector<std::uint8_t> MutantCampaign::Mutant(const Mutation& mutation) const {
    std::vector<std::uint8_t> image = image_;
    ApplyMutation(image, mutation);
    return image;
}

namespace {

// The whole file through the shell, or what came before the read failed; at most kReadLimit bytes.
FileRead ReadCapped(VexlVolume& shell, const std::string& path) {
    FileRead r;
    VexlHandle h = 0;
    if (shell.OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), 0) != VEXL_SUCCESS) return r;
    std::vector<char> buf(65536);
    VexlStatus st = VEXL_SUCCESS;
    while (r.bytes.size() < kReadLimit) {
        std::uint32_t n = 0;
        st = shell.ReadFile(&n, buf.data(), static_cast<std::uint32_t>(buf.size()), h);
        if (st != VEXL_SUCCESS || n == 0) break;
        r.bytes.append(buf.data(), n);
    }
    const VexlStatus c = shell.CloseFile(h);
    r.whole = st == VEXL_SUCCESS && c == VEXL_SUCCESS;
    return r;
}

// The files as the engine reads them from the image (read-only mounts): all in one mount, then the
// tree listed; a file that did not read there is read again alone, as a user's cat reads it (on a
// damaged index one failed lookup may mislead the next).
std::vector<FileRead> EngineRead(const std::vector<std::uint8_t>& image, std::uint32_t typeMask,
                                 const std::vector<std::pair<std::string, std::string>>& files, std::string* problem) {
    std::vector<FileRead> out(files.size());
    auto mounted = [&](const std::function<void(MountedVolume&)>& body) {
        OverlayDevice dev(&image);
        dev.SetReadOnly(true);
        MountedVolume m;
        m.SetEndChecks(false, false);
        if (m.Mount(dev, typeMask) != VEXL_SUCCESS) return false;
        body(m);
        (void)m.Unmount();
        if (!m.Memory().AllFreed()) *problem = "memory left by a read-only mount: " + m.Memory().Report();
        return true;
    };
    const bool mounts = mounted([&](MountedVolume& m) {
        for (std::size_t i = 0; i < files.size(); ++i) out[i] = ReadCapped(m.Shell(), files[i].first);
        (void)WalkTree(m.Shell());
    });
    for (std::size_t i = 0; mounts && i < files.size(); ++i)
        if (!out[i].whole) (void)mounted([&](MountedVolume& m) { out[i] = ReadCapped(m.Shell(), files[i].first); });
    return out;
}

// Writes sectors of bytes into the scratch image file in place.
bool PutSectors(const std::string& path, const std::vector<std::uint8_t>& bytes, const std::set<std::uint64_t>& sectors) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    bool ok = true;
    for (std::uint64_t s : sectors) {
        const auto at = static_cast<off_t>(s * kSector);
        ok = ok && ::pwrite(fd, &bytes[s * kSector], kSector, at) == static_cast<ssize_t>(kSector);
    }
    return ::close(fd) == 0 && ok;
}

using SectorCopies = std::map<std::uint64_t, std::vector<std::uint8_t>>;

// The sectors the device holds now that differ from what it held before (a copy, or else the image)
// and that are no part of the error mark, as a short list; empty when there are none.
std::string RefusalWrites(const OverlayDevice& dev, const SectorCopies& before, const std::vector<std::uint8_t>& image,
                          const std::function<bool(std::uint64_t)>& mark) {
    std::string list;
    std::size_t n = 0;
    for (const auto& [s, bytes] : dev.Copies()) {
        const auto was = before.find(s);
        const std::uint8_t* old = was != before.end()                 ? was->second.data()
                                  : (s + 1) * kSector <= image.size() ? &image[s * kSector]
                                                                      : nullptr;
        if ((old != nullptr && std::memcmp(old, bytes.data(), kSector) == 0) || mark(s)) continue;
        if (n++ < 4) list += (list.empty() ? "sector " : ", ") + std::to_string(s);
    }
    return n > 4 ? list + " and " + std::to_string(n - 4) + " more" : list;
}

// Where each file is expected after the changes: files_ in their order (an empty path: removed),
// then the new files the changes that succeeded made; ids holds each one's path as first written.
struct Expected {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> ids;
    std::vector<bool> named;       // a change that ran names the file (rm, mv, growth, rename)
    std::size_t grown = SIZE_MAX;  // the file the growth named, when it failed
    std::string partial;      // the bytes that growth wrote: the file may hold any prefix of them that
                              // keeps its old bytes

    explicit Expected(const std::vector<std::pair<std::string, std::string>>& before)
        : files(before), named(before.size(), false) {
        for (const auto& f : before) ids.push_back(f.first);
    }
    std::size_t Find(const std::string& path) const {
        for (std::size_t i = 0; i < named.size(); ++i)
            if (ids[i] == path) return i;
        return SIZE_MAX;
    }
    void Add(const std::string& path, const std::string& bytes) {
        files.push_back({path, bytes});
        ids.push_back(path);
    }
    // File i read as got is what the changes leave.
    bool Fits(std::size_t i, const std::optional<std::string>& got, const std::string& old) const {
        if (got == files[i].second) return true;
        return i == grown && !partial.empty() && got && got->size() >= old.size() &&
               partial.compare(0, got->size(), *got) == 0;
    }
};

// One change of a mutant's write: its name, the file of Populate's tree it names (empty: none), what
// it does, and what it leaves in the expected files (done: it answered success).
struct Change {
    const char* name;
    const char* names;
    bool needs;  // it needs an earlier change (the new folder): never run alone
    std::function<VexlStatus(MountedVolume&)> run;
    std::function<void(Expected*, std::size_t named, bool done)> after;
};

// The changes, on the tree Populate writes: a put and a mkdir, and with more an rm, a put into the
// new folder, an mv, a growth, a rename in place and a put beside a name as long as its own.
std::vector<Change> Changes(bool more) {
    const std::string in = std::string(kNewDir) + "/in.bin";
    std::vector<Change> out = {
        {"put", "", false, [](MountedVolume& m) { return m.WriteFile(kNewFile, Made(0)); },
         [](Expected* e, std::size_t, bool done) {
             if (done) e->Add(kNewFile, Made(0));
         }},
        {"mkdir", "", false, [](MountedVolume& m) { return m.Shell().CreateDirectory(VEXL_NAME_8BIT, kNewDir); },
         [](Expected*, std::size_t, bool) {}},
    };
    if (!more) return out;
    out.push_back({"rm", "/old/f0.bin", false,
                   [](MountedVolume& m) { return m.Shell().DeleteFile(VEXL_NAME_8BIT, "/old/f0.bin"); },
                   [](Expected* e, std::size_t i, bool done) {
                       if (done) e->files[i].first.clear();
                   }});
    out.push_back({"put in", "", true, [in](MountedVolume& m) { return m.WriteFile(in, Made(1)); },
                   [in](Expected* e, std::size_t, bool done) {
                       if (done) e->Add(in, Made(1));
                   }});
    out.push_back({"mv", "/top.bin", false,
                   [](MountedVolume& m) { return m.Shell().Rename(VEXL_NAME_8BIT, "/top.bin", "/d/top-moved.bin"); },
                   [](Expected* e, std::size_t i, bool done) {
                       if (done) e->files[i].first = "/d/top-moved.bin";
                   }});
    // /d/sub/g.bin written again from the start, then 40 KB more
    out.push_back({"growth", "/d/sub/g.bin", false,
                   [](MountedVolume& m) { return m.WriteFile("/d/sub/g.bin", Pattern(20000, 110) + Made(2)); },
                   [](Expected* e, std::size_t i, bool done) {
                       const std::string longer = e->files[i].second + Made(2);
                       if (done) {
                           e->files[i].second = longer;
                       } else {
                           e->grown = i;
                           e->partial = longer;
                       }
                   }});
    out.push_back(
        {"rename", "/old/f1.bin", false,
         [](MountedVolume& m) { return m.Shell().Rename(VEXL_NAME_8BIT, "/old/f1.bin", "/old/f1-renamed.bin"); },
         [](Expected* e, std::size_t i, bool done) {
             if (done) e->files[i].first = "/old/f1-renamed.bin";
         }});
    out.push_back({"put beside", "", false, [](MountedVolume& m) { return m.WriteFile("/new.bin", Made(3)); },
                   [](Expected* e, std::size_t, bool done) {
                       if (done) e->Add("/new.bin", Made(3));
                   }});
    return out;
}

// "CORRUPT" for VEXL_ERR_CORRUPT, "SUCCESS" for VEXL_SUCCESS.
std::string StatusText(VexlStatus st) {
    const char* name = VexlStatusName(st);
    if (name == nullptr) return std::to_string(st);
    const std::string s = name;
    return s.rfind("VEXL_ERR_", 0) == 0 ? s.substr(9) : s.rfind("VEXL_", 0) == 0 ? s.substr(5) : s;
}

}  // namespace

MutantCampaign::Pieces MutantCampaign::IndexPieces() const {
    Pieces pieces;
    auto add = [&](const std::string& id, const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += kSector) {
            std::string piece = bytes.substr(at, kSector);
            piece.resize(kSector, '\0');
            pieces.insert({std::move(piece), PieceOwner{id, at}});
        }
    };
    for (const auto& [path, bytes] : files_) add(path, path == "/d/sub/g.bin" ? bytes + Made(2) : bytes);
    add(kNewFile, Made(0));
    add(std::string(kNewDir) + "/in.bin", Made(1));
    add("/new.bin", Made(3));
    const std::uint64_t total = image_.size() / kSector;
    for (const auto& [name, range] : regions_) {
        for (std::uint64_t s = range.first; s < range.first + range.second && s < total; ++s) {
            const std::uint8_t* p = &image_[s * kSector];
            if (!Blank(p)) pieces.insert({std::string(reinterpret_cast<const char*>(p), kSector), PieceOwner{"", s}});
        }
    }
    return pieces;
}

namespace {

// The pieces of a read (at 512-byte steps) that belong elsewhere: another file's, a structure's, or
// the file's own from another place. One finding per class and file.
template <class Add>
void JudgeRead(const std::unordered_map<std::string, PieceOwner>& pieces, const std::string& id,
               const std::string& path, const std::string& got, const std::string& own, Add&& add) {
    bool seen[kFindingClasses] = {};
    for (std::size_t at = 0; at + kSector <= got.size(); at += kSector) {
        if (own.size() >= at + kSector && own.compare(at, kSector, got, at, kSector) == 0) continue;
        const auto hit = pieces.find(got.substr(at, kSector));
        if (hit == pieces.end()) continue;
        const PieceOwner& o = hit->second;
        FindingClass c = FindingClass::kReadForeign;
        std::string what = o.file + "'s bytes at " + std::to_string(o.offset);
        if (o.file.empty()) {
            c = FindingClass::kReadSystem;
            what = "sector " + std::to_string(o.offset) + " of the volume's structures";
        } else if (o.file == id) {
            if (o.offset == at) continue;
            c = FindingClass::kReadLoop;
            what = "its own bytes at " + std::to_string(o.offset) + " again";
        }
        if (seen[static_cast<std::size_t>(c)]) continue;
        seen[static_cast<std::size_t>(c)] = true;
        add(c, "reads " + path + " and gets, at " + std::to_string(at) + ", " + what + " (" +
                   std::to_string(got.size()) + " bytes read)");
    }
}

}  // namespace

// The mutant lives in work (the base image with the mutation applied, and the write's sectors after
// it) and in the scratch file the peers read; both are the base image again when this returns.
MutantCampaign::Outcome MutantCampaign::JudgeMutant(const Mutation& mutation, const PeerJudge& peer,
                                                    const MutantOptions& options, const Pieces& pieces,
                                                    std::vector<std::uint8_t>* work, const std::string& scratch,
                                                    int only, const std::vector<FileRead>* known) const {
    Outcome out;
    std::vector<std::uint8_t>& image = *work;
    std::set<std::uint64_t> touched = SectorsOf(mutation);
    struct Restore {
        const std::vector<std::uint8_t>& base;
        std::vector<std::uint8_t>& image;
        std::set<std::uint64_t>& touched;
        const std::string& scratch;
        bool peer;
        ~Restore() {
            for (std::uint64_t s : touched)
                std::memcpy(&image[s * kSector], &base[s * kSector], kSector);
            if (peer) (void)PutSectors(scratch, image, touched);
        }
    } restore{image_, image, touched, scratch, peer.read || peer.checkClean};
    ApplyMutation(image, mutation);

    const std::vector<Change> changes = Changes(options.moreChanges);
    std::string where =
        name_ + " " + mutation.Text() + (only >= 0 ? std::string(", alone: ") + changes[only].name : "") + ": ";
    std::string command;  // what the findings below met
    const std::string alone = only >= 0 ? std::string(changes[only].name) + " alone, " : "";
    auto fail = [&](FindingClass c, const std::string& what) { out.findings.push_back({c, command, where + what}); };

    std::string problem;
    command = "read before";
    out.before = known != nullptr ? *known : EngineRead(image, typeMask_, files_, &problem);
    const std::vector<FileRead>& before = out.before;
    if (!problem.empty()) fail(FindingClass::kMemory, problem);
    // (each change alone meets the mutant the whole run read already)
    for (std::size_t i = 0; only < 0 && i < files_.size(); ++i)
        JudgeRead(pieces, files_[i].first, files_[i].first, before[i].bytes, files_[i].second,
                  [&](FindingClass c, const std::string& what) { fail(c, "the engine " + what); });

    // The peer's view before the write, spread over the tree.
    std::vector<std::pair<std::size_t, std::string>> peerBefore;
    bool cleanBefore = false;
    const bool usePeer = static_cast<bool>(peer.read) || static_cast<bool>(peer.checkClean);
    if (usePeer && !PutSectors(scratch, image, touched)) {
        fail(FindingClass::kChecker, "cannot write " + scratch);
        return out;
    }
    if (peer.read) {
        const std::size_t stride =
            options.peerFiles == 0 || files_.size() <= options.peerFiles ? 1 : files_.size() / options.peerFiles;
        for (std::size_t i = 0; i < files_.size(); i += stride) {
            std::string data;
            if (peer.read(scratch, files_[i].first, &data)) peerBefore.push_back({i, std::move(data)});
        }
    }
    if (peer.checkClean) {
        cleanBefore = peer.checkClean(scratch);
        out.checkerBefore = !cleanBefore;
    }
    const bool markedBefore = options.marked && options.marked(image);

    // The changes, as a user makes them, on a copy-on-write device over the mutant. A mount that
    // fails refuses each of them.
    OverlayDevice dev(&image);
    VexlStatus un = VEXL_SUCCESS;
    std::string statuses, leak;
    Expected expected(files_);
    bool anyCorrupt = false;
    {
        MountedVolume m;
        m.SetEndChecks(false, false);
        command = alone + "mount";
        const VexlStatus mount = m.Mount(dev, typeMask_);
        if (mount != VEXL_SUCCESS && options.markSector) {
            ++out.refusalsJudged;
            const std::string beyond = RefusalWrites(dev, {}, image, options.markSector);
            if (!beyond.empty())
                fail(FindingClass::kRefusalWrote, "the mount that failed (" + StatusText(mount) + ") wrote " + beyond);
        }
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (only >= 0 && i != static_cast<std::size_t>(only)) continue;
            const Change& c = changes[i];
            command = only >= 0 ? alone + "refused" : std::string(c.name);
            const std::size_t named = *c.names != '\0' ? expected.Find(c.names) : SIZE_MAX;
            if (named != SIZE_MAX) expected.named[named] = true;
            const SectorCopies held = options.markSector && mount == VEXL_SUCCESS ? dev.Copies() : SectorCopies{};
            const VexlStatus st = mount == VEXL_SUCCESS ? c.run(m) : mount;
            ++(st == VEXL_SUCCESS ? out.done : out.refusedChanges);
            statuses += (statuses.empty() ? "" : ", ") + std::string(c.name) + " " + StatusText(st);
            anyCorrupt = anyCorrupt || st == VEXL_ERR_CORRUPT;
            // A change refused for any reason writes nothing but the mark.
            if (st != VEXL_SUCCESS && mount == VEXL_SUCCESS && options.markSector) {
                ++out.refusalsJudged;
                const std::string beyond = RefusalWrites(dev, held, image, options.markSector);
                if (!beyond.empty())
                    fail(FindingClass::kRefusalWrote,
                         "the refused " + std::string(c.name) + " (" + StatusText(st) + ") wrote " + beyond);
            }
            if (named != SIZE_MAX || *c.names == '\0') c.after(&expected, named, st == VEXL_SUCCESS);
        }
        if (mount == VEXL_SUCCESS) {
            command = alone + "unmount";
            const SectorCopies held = options.markSector ? dev.Copies() : SectorCopies{};
            un = m.Unmount();
            if (out.done == 0 && out.refusedChanges != 0 && options.markSector) {
                const std::string beyond = RefusalWrites(dev, held, image, options.markSector);
                if (!beyond.empty())
                    fail(FindingClass::kRefusalWrote, "the unmount after refused changes wrote " + beyond);
            }
        }
        if (!m.Memory().AllFreed()) leak = m.Memory().Report();
    }
    out.allDone = out.refusedChanges == 0;
    out.noneDone = out.done == 0;
    out.statuses = statuses + ", unmount " + StatusText(un);
    // The findings so far name the change they met; the ones below come after every change.
    where += out.statuses + ": ";
    if (!leak.empty()) fail(FindingClass::kMemory, "memory left: " + leak);
    bool changed = false;
    for (const auto& [s, bytes] : dev.Copies()) {
        if (s >= image.size() / kSector || std::memcmp(bytes.data(), &image[s * kSector], kSector) == 0) continue;
        changed = true;
    }
    if (!changed) {
        out.refused = out.refusedChanges != 0;
        return out;
    }
    // A sector that held a file's bytes is written only for a change that named the file.
    std::vector<std::string> overwritten;
    for (const auto& [s, bytes] : dev.Copies()) {
        if (s >= image.size() / kSector || std::memcmp(bytes.data(), &image[s * kSector], kSector) == 0) continue;
        const auto hit = pieces.find(std::string(reinterpret_cast<const char*>(&image[s * kSector]), kSector));
        if (hit == pieces.end() || hit->second.file.empty()) continue;
        const std::size_t i = expected.Find(hit->second.file);
        if (i != SIZE_MAX && !expected.named[i])
            overwritten.push_back(hit->second.file + " at " + std::to_string(hit->second.offset) + " (sector " +
                                  std::to_string(s) + ")");
    }
    for (const auto& [s, bytes] : dev.Copies()) {
        if (s >= image.size() / kSector) continue;
        std::memcpy(&image[s * kSector], bytes.data(), kSector);
        touched.insert(s);
    }

    // A refusal for damage that put the mark on the volume: the next mount takes no plain write.
    if (options.marked && anyCorrupt && !markedBefore && options.marked(image)) {
        command = alone + "put after mark";
        OverlayDevice again(&image);
        MountedVolume m;
        m.SetEndChecks(false, false);
        if (m.Mount(again, typeMask_) == VEXL_SUCCESS) {
            const VexlStatus st = m.WriteFile("/after-mark.bin", Pattern(5000, 995));
            (void)m.Unmount();
            if (st != VEXL_ERR_READ_ONLY)
                fail(FindingClass::kWriteAfterMark,
                     "the volume carries the error mark, and a new mount's put answers " + StatusText(st));
        }
        std::size_t wrote = 0;
        for (const auto& [s, bytes] : again.Copies())
            if (s < image.size() / kSector && std::memcmp(bytes.data(), &image[s * kSector], kSector) != 0) ++wrote;
        if (wrote != 0)
            fail(FindingClass::kWriteAfterMark, "the volume carries the error mark, and a new mount with a put wrote " +
                                                    std::to_string(wrote) + " sectors");
        if (!m.Memory().AllFreed()) fail(FindingClass::kMemory, "memory left: " + m.Memory().Report());
    }

    // One line per judge: the files that read otherwise, the first few of them.
    auto list = [&](FindingClass c, const std::string& what, const std::vector<std::string>& paths) {
        if (paths.empty()) return;
        std::string names;
        for (std::size_t i = 0; i < paths.size() && i < 3; ++i) names += (i == 0 ? "" : ", ") + paths[i];
        fail(c, what + ": " + std::to_string(paths.size()) + " (" + names + (paths.size() > 3 ? ", ...)" : ")"));
    };
    command = alone + "read after";
    const std::vector<FileRead> now = EngineRead(image, typeMask_, expected.files, &problem);
    for (std::size_t i = 0; i < expected.files.size(); ++i)
        if (!expected.files[i].first.empty())
            JudgeRead(pieces, expected.ids[i], expected.files[i].first, now[i].bytes, expected.files[i].second,
                      [&](FindingClass c, const std::string& what) { fail(c, "the engine " + what); });
    std::vector<std::string> lost, others;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        const std::string& path = expected.files[i].first;
        if (path.empty()) continue;
        const std::optional<std::string> got = now[i].Whole();
        if (expected.named[i]) {
            // What a change named reads as the change left it, if it read right before.
            if (before[i].Whole() == files_[i].second && !expected.Fits(i, got, files_[i].second))
                lost.push_back(path + (got ? ": differs" : ": unreadable"));
        } else if (before[i].whole && got != before[i].bytes) {
            // Any other file reads as it did, right or not.
            others.push_back(path + (got ? ": differs" : ": unreadable") +
                             (before[i].bytes == files_[i].second ? "" : " (damaged before)"));
        }
    }
    // The new files read as they were written.
    for (std::size_t i = files_.size(); i < expected.files.size(); ++i)
        if (now[i].Whole() != expected.files[i].second)
            lost.push_back(expected.files[i].first + (now[i].whole ? ": differs" : ": unreadable"));
    list(FindingClass::kOtherFileChanged, "the changes wrote over bytes of files no change named", overwritten);
    // A damage of a few bytes put back: the volume as it was, with what the changes did. A change that
    // trusted the damaged field may have written where the true volume keeps other files.
    const bool fields = mutation.Aimed() && std::all_of(mutation.edits.begin(), mutation.edits.end(),
                                                        [](const Edit& e) { return e.bytes.size() <= 8; });
    if (fields) {
        std::vector<std::uint8_t> undone = image;
        for (const Edit& e : mutation.edits) std::memcpy(&undone[e.at], &image_[e.at], e.bytes.size());
        const std::vector<FileRead> back = EngineRead(undone, typeMask_, expected.files, &problem);
        std::vector<std::string> gone;
        for (std::size_t i = 0; i < files_.size(); ++i)
            if (!expected.named[i] && back[i].Whole() != files_[i].second) gone.push_back(files_[i].first);
        list(FindingClass::kOtherFileChanged,
             "with the damaged field put back, the engine reads files no change named otherwise", gone);
    }
    list(FindingClass::kChangeLost, "the engine reads files the changes named or made otherwise", lost);
    list(FindingClass::kOtherFileChanged, "the engine reads files no change named otherwise", others);
    out.othersChanged = !others.empty();
    if (!usePeer) return out;
    if (!PutSectors(scratch, image, touched)) {
        fail(FindingClass::kChecker, "cannot write " + scratch);
        return out;
    }
    lost.clear();
    others.clear();
    for (const auto& [i, was] : peerBefore) {
        const std::string& path = expected.files[i].first;
        if (path.empty()) continue;
        std::string data;
        const bool read = peer.read(scratch, path, &data);
        if (expected.named[i]) {
            if (was == files_[i].second && !(read && expected.Fits(i, data, files_[i].second))) lost.push_back(path);
        } else if (!read || data != was) {
            others.push_back(path + (was == files_[i].second ? "" : " (damaged before)"));
        }
    }
    list(FindingClass::kChangeLost, "the peer reads files the changes named otherwise", lost);
    list(FindingClass::kOtherFileChanged, "the peer reads files no change named otherwise", others);
    out.othersChanged = out.othersChanged || !others.empty();
    command = alone + "checker";
    if (peer.checkClean && cleanBefore && !(peer.markedDirty && peer.markedDirty(image)) && !peer.checkClean(scratch))
        fail(FindingClass::kChecker,
             "the checker found the mutant clean, and faults after the write on a volume not marked dirty");
    return out;
}

MutantReport MutantCampaign::Judge(const PeerJudge& peer, const MutantOptions& options) const {
    MutantReport report;
    report.name = name_;
    TempDir tmp("mutants");
    const std::string scratch = tmp / "mutant.img";
    std::vector<std::uint8_t> work = image_;
    if (peer.read || peer.checkClean) (void)WriteHostFile(scratch, AsString(work));
    const Pieces pieces = IndexPieces();
    const std::vector<Mutation> mutations = Mutations(options);
    if (mutations.empty()) {
        report.failures.push_back("no metadata sector to mutate");
        report.failed = 1;
    }
    const std::vector<Change> changes = Changes(options.moreChanges);
    for (const Mutation& mutation : mutations) {
        const auto start = std::chrono::steady_clock::now();
        Outcome o = JudgeMutant(mutation, peer, options, pieces, &work, scratch);
        // An aimed damage also meets each change alone, as one command of a user would.
        for (std::size_t i = 0; mutation.Aimed() && i < changes.size(); ++i) {
            if (changes[i].needs) continue;
            Outcome alone =
                JudgeMutant(mutation, PeerJudge{}, options, pieces, &work, scratch, static_cast<int>(i), &o.before);
            o.done += alone.done;
            o.refusedChanges += alone.refusedChanges;
            o.refusalsJudged += alone.refusalsJudged;
            o.othersChanged = o.othersChanged || alone.othersChanged;
            for (Finding& f : alone.findings) o.findings.push_back(std::move(f));
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        report.slowestMs = std::max<std::uint64_t>(report.slowestMs, static_cast<std::uint64_t>(ms.count()));
        ++report.judged;
        ++(mutation.Aimed() ? report.aimed : report.random);
        report.refused += o.refused ? 1 : 0;
        report.checkerBefore += o.checkerBefore ? 1 : 0;
        report.succeeded += o.allDone ? 1 : 0;
        report.noneSucceeded += o.noneDone ? 1 : 0;
        report.othersChanged += o.othersChanged ? 1 : 0;
        report.changesDone += o.done;
        report.changesRefused += o.refusedChanges;
        report.commands += o.done + o.refusedChanges;
        report.refusalsJudged += o.refusalsJudged;
        bool classes[kFindingClasses] = {};
        std::set<std::string> found;  // "command: class"
        for (const Finding& f : o.findings) {
            classes[static_cast<std::size_t>(f.cls)] = true;
            found.insert(f.command + ": " + FindingName(f.cls));
        }
        for (std::size_t c = 0; c < kFindingClasses; ++c) report.findings[c] += classes[c] ? 1 : 0;
        report.withFindings += o.findings.empty() ? 0 : 1;
        if (mutation.Aimed()) {
            std::string by;
            for (const std::string& f : found) by += (by.empty() ? "" : ", ") + f;
            report.aimedFound.push_back({mutation.Text(), by.empty() ? "nothing (" + o.statuses + ")" : by});
        }
        const bool known = options.knownFailing.count(mutation.id) != 0;
        if (known) (o.findings.empty() ? report.knownPassing : report.knownStillFailing).push_back(mutation.id);
        if (!o.findings.empty() && !known) {
            ++report.failed;
            report.failedIds.push_back(mutation.id);
        }
        if (!o.findings.empty() || mutation.Aimed()) {
            if (const char* keep = std::getenv("VEXLKIT_CAMPAIGN_KEEP"); keep != nullptr && *keep != '\0') {
                const std::vector<std::uint8_t> image = Mutant(mutation);
                WriteHostFile(std::string(keep) + "/" + name_ + "-" +
                                  (mutation.Aimed() ? "aimed" + std::to_string(mutation.id - kFirstAimed)
                                                    : "mutant" + std::to_string(mutation.id)) +
                                  ".img",
                              AsString(image));
            }
        }
        std::vector<std::string>& lines = known ? report.known : report.failures;
        for (const Finding& f : o.findings)
            if (lines.size() < 50) lines.push_back("[" + std::string(FindingName(f.cls)) + "] " + f.text);
    }
    std::printf("mutants %s: %zu judged, %zu failed, %zu refused the write, %zu known failing (%zu still fail), "
                "slowest %llu ms\n",
                report.name.c_str(), report.judged, report.failed, report.refused,
                report.knownStillFailing.size() + report.knownPassing.size(), report.knownStillFailing.size(),
                static_cast<unsigned long long>(report.slowestMs));
    std::printf(
        "mutants %s: %zu mutants, %zu writes succeeded, %zu writes refused (every write succeeded on %zu "
        "mutants, every write refused on %zu), other files changed on %zu\n",
        report.name.c_str(), report.judged, report.changesDone, report.changesRefused, report.succeeded,
        report.noneSucceeded, report.othersChanged);
    std::printf("%s\n", report.Figures().c_str());
    for (const auto& [damage, by] : report.aimedFound)
        std::printf("  %s %s: found by %s\n", name_.c_str(), damage.c_str(), by.c_str());
    std::fflush(stdout);
    return report;
}

}  // namespace vexlkit
