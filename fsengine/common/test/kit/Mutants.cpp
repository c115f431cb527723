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

}  // namespace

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

std::vector<Mutation> MutantCampaign::Mutations(const MutantOptions& options) const {
    const std::vector<Sectors> candidates = Candidates();
    std::vector<Mutation> out;
    if (candidates.empty()) return out;
    const std::size_t n = FullCampaigns() ? options.fullMutants : options.mutants;
    for (std::size_t id = 0; id < n; ++id) {
        const Sectors& r = candidates[Draw(options.seed, id, 0) % candidates.size()];
        Mutation m;
        m.id = id;
        m.region = r.name;
        m.sector = r.list[Draw(options.seed, id, 1) % r.list.size()];
        m.zeroed = Draw(options.seed, id, 2) % 3 == 0;
        if (!m.zeroed) {
            // Any byte of the sector: the choice hangs on nothing but the seed and the layout, not on
            // the serial numbers and times a formatter leaves.
            m.offset = static_cast<std::uint32_t>(Draw(options.seed, id, 3) % kSector);
            m.mask = static_cast<std::uint8_t>(1u << (Draw(options.seed, id, 4) % 8));
            if (Draw(options.seed, id, 5) % 4 == 0) m.mask = 0xff;
        }
        if (r.mirror != nullptr) {
            Mutation::Also a{m.sector + r.mirror->distance, m.zeroed, m.offset, m.mask};
            if (!r.alike) {
                // A change of its own, somewhere in the copy.
                const auto copy = std::find_if(candidates.begin(), candidates.end(),
                                               [&](const Sectors& s) { return s.name == r.mirror->copy; });
                const std::uint64_t v = Draw(options.seed, id, 7);
                a.sector = copy->list[Draw(options.seed, id, 6) % copy->list.size()];
                a.zeroed = v % 3 == 0;
                a.offset = a.zeroed ? 0 : static_cast<std::uint32_t>((v >> 8) % kSector);
                a.mask = a.zeroed ? 0 : static_cast<std::uint8_t>(1u << ((v >> 20) % 8));
            }
            if (a.sector < image_.size() / kSector) m.also.push_back(a);
        }
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<std::uint8_t> MutantCampaign::Mutant(const Mutation& mutation) const {
    std::vector<std::uint8_t> image = image_;
    ApplyTo(image, mutation.sector, mutation);
    for (const Mutation::Also& a : mutation.also) ApplyTo(image, a.sector, a);
    return image;
}

namespace {

// The files as the engine reads them from the image (a read-only mount); std::nullopt where a read failed.
std::vector<std::optional<std::string>> EngineRead(const std::vector<std::uint8_t>& image, std::uint32_t typeMask,
                                                   const std::vector<std::pair<std::string, std::string>>& files,
                                                   std::string* problem) {
    std::vector<std::optional<std::string>> out(files.size());
    OverlayDevice dev(&image);
    dev.SetReadOnly(true);
    MountedVolume m;
    m.SetEndChecks(false, false);
    if (m.Mount(dev, typeMask) != VEXL_SUCCESS) return out;
    (void)WalkTree(m.Shell());
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string data;
        if (ReadWhole(m.Shell(), files[i].first, &data) == VEXL_SUCCESS) out[i] = std::move(data);
    }
    (void)m.Unmount();
    if (!m.Memory().AllFreed()) *problem = "memory left by a read-only mount: " + m.Memory().Report();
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
// then the new files the changes that succeeded made.
struct Expected {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<bool> named;  // a change names the file (rm, mv, growth): it is no other file
    std::size_t grown = 0;    // the file the growth named, when it failed
    std::string partial;      // the bytes that growth wrote: the file may hold any prefix of them that
                              // keeps its old bytes

    explicit Expected(const std::vector<std::pair<std::string, std::string>>& before)
        : files(before), named(before.size(), false) {}
    std::size_t Find(const std::string& path) const {
        for (std::size_t i = 0; i < named.size(); ++i)
            if (files[i].first == path) return i;
        return files.size();
    }
    // File i read as got is what the changes leave.
    bool Fits(std::size_t i, const std::optional<std::string>& got, const std::string& old) const {
        if (got == files[i].second) return true;
        return i == grown && !partial.empty() && got && got->size() >= old.size() &&
               partial.compare(0, got->size(), *got) == 0;
    }
};

// The changes a mutant's write makes, on the tree Populate writes, each run through change(name,
// body): a put and a mkdir, and with more an rm, a put into the new folder, an mv and a growth.
template <class Change>
void RunChanges(MountedVolume& m, bool more, Change&& change, Expected* expected) {
    const std::string made = Pattern(30000, 999);
    if (change("put", [&] { return m.WriteFile(kNewFile, made); }) == VEXL_SUCCESS)
        expected->files.push_back({kNewFile, made});
    (void)change("mkdir", [&] { return m.Shell().CreateDirectory(VEXL_NAME_8BIT, kNewDir); });
    if (!more) return;
    // the first file of /old removed
    const std::size_t removed = expected->Find("/old/f0.bin");
    if (removed < expected->named.size()) expected->named[removed] = true;
    if (change("rm", [&] { return m.Shell().DeleteFile(VEXL_NAME_8BIT, "/old/f0.bin"); }) == VEXL_SUCCESS &&
        removed < expected->named.size())
        expected->files[removed].first.clear();
    // a put into the new folder
    const std::string in = std::string(kNewDir) + "/in.bin", inBytes = Pattern(9000, 998);
    if (change("put in", [&] { return m.WriteFile(in, inBytes); }) == VEXL_SUCCESS)
        expected->files.push_back({in, inBytes});
    // /top.bin moved into /d
    const std::size_t moved = expected->Find("/top.bin");
    if (moved < expected->named.size()) expected->named[moved] = true;
    if (change("mv", [&] { return m.Shell().Rename(VEXL_NAME_8BIT, "/top.bin", "/d/top-moved.bin"); }) ==
            VEXL_SUCCESS &&
        moved < expected->named.size())
        expected->files[moved].first = "/d/top-moved.bin";
    // /d/sub/g.bin grown by 40 KB (its bytes written again from the start, then more)
    const std::size_t grown = expected->Find("/d/sub/g.bin");
    if (grown == expected->named.size()) return;
    expected->named[grown] = true;
    const std::string longer = expected->files[grown].second + Pattern(40000, 997);
    if (change("growth", [&] { return m.WriteFile("/d/sub/g.bin", longer); }) == VEXL_SUCCESS)
        expected->files[grown].second = longer;
    else
        expected->grown = grown, expected->partial = longer;
}

}  // namespace

// The mutant lives in work (the base image with the mutation applied, and the write's sectors after
// it) and in the scratch file the peers read; both are the base image again when this returns.
MutantCampaign::Outcome MutantCampaign::JudgeMutant(const Mutation& mutation, const PeerJudge& peer,
                                                    const MutantOptions& options, std::vector<std::uint8_t>* work,
                                                    const std::string& scratch) const {
    Outcome out;
    std::vector<std::uint8_t>& image = *work;
    std::set<std::uint64_t> touched = {mutation.sector};
    struct Restore {
        const std::vector<std::uint8_t>& base;
        std::vector<std::uint8_t>& image;
        std::set<std::uint64_t>& touched;
        const std::string& scratch;
        ~Restore() {
            for (std::uint64_t s : touched)
                std::memcpy(&image[s * kSector], &base[s * kSector], kSector);
            (void)PutSectors(scratch, image, touched);
        }
    } restore{image_, image, touched, scratch};
    ApplyTo(image, mutation.sector, mutation);
    for (const Mutation::Also& a : mutation.also) {
        touched.insert(a.sector);
        ApplyTo(image, a.sector, a);
    }

    std::string where = name_ + " " + mutation.Text() + ": ";
    auto fail = [&](const std::string& what) { out.failures.push_back(where + what); };

    std::string problem;
    const auto before = EngineRead(image, typeMask_, files_, &problem);
    if (!problem.empty()) fail(problem);

    // The peer's view before the write: the files it reads right, spread over the tree.
    std::vector<std::size_t> peerLive;
    bool cleanBefore = false;
    const bool usePeer = static_cast<bool>(peer.read) || static_cast<bool>(peer.checkClean);
    if (usePeer && !PutSectors(scratch, image, touched)) {
        fail("cannot write " + scratch);
        return out;
    }
    if (peer.read) {
        const std::size_t stride =
            options.peerFiles == 0 || files_.size() <= options.peerFiles ? 1 : files_.size() / options.peerFiles;
        for (std::size_t i = 0; i < files_.size(); i += stride) {
            std::string data;
            if (peer.read(scratch, files_[i].first, &data) && data == files_[i].second) peerLive.push_back(i);
        }
    }
    if (peer.checkClean) {
        cleanBefore = peer.checkClean(scratch);
        out.checkerBefore = !cleanBefore;
    }

    // The changes, as a user makes them, on a copy-on-write device over the mutant. A mount that
    // fails refuses each of them.
    OverlayDevice dev(&image);
    VexlStatus un = VEXL_SUCCESS;
    std::string statuses, leak;
    Expected expected(files_);
    {
        MountedVolume m;
        m.SetEndChecks(false, false);
        const VexlStatus mount = m.Mount(dev, typeMask_);
        bool anyCorrupt = false;
        // Runs one change; a refusal for damage may write the error mark and nothing else.
        auto change = [&](const char* what, auto&& run) {
            const SectorCopies held = options.markSector ? dev.Copies() : SectorCopies{};
            const VexlStatus st = mount == VEXL_SUCCESS ? run() : mount;
            ++(st == VEXL_SUCCESS ? out.done : out.refusedChanges);
            statuses += (statuses.empty() ? "" : ", ") + std::string(what) + " " + std::to_string(st);
            anyCorrupt = anyCorrupt || st == VEXL_ERR_CORRUPT;
            if (st == VEXL_ERR_CORRUPT && options.markSector) {
                const std::string beyond = RefusalWrites(dev, held, image, options.markSector);
                if (!beyond.empty()) fail("the refused " + std::string(what) + " wrote " + beyond);
            }
            return st;
        };
        RunChanges(m, options.moreChanges, change, &expected);
        if (mount == VEXL_SUCCESS) {
            const SectorCopies held = options.markSector ? dev.Copies() : SectorCopies{};
            un = m.Unmount();
            if (out.done == 0 && anyCorrupt && options.markSector) {
                const std::string beyond = RefusalWrites(dev, held, image, options.markSector);
                if (!beyond.empty()) fail("the unmount after refused changes wrote " + beyond);
            }
        }
        if (!m.Memory().AllFreed()) leak = m.Memory().Report();
    }
    out.allDone = out.refusedChanges == 0;
    out.noneDone = out.done == 0;
    // The failures found so far name the change they met; the ones below come after every change.
    where += statuses + ", unmount " + std::to_string(un) + ": ";
    if (!leak.empty()) fail("memory left: " + leak);
    bool changed = false;
    for (const auto& [s, bytes] : dev.Copies()) {
        if (s >= image.size() / kSector || std::memcmp(bytes.data(), &image[s * kSector], kSector) == 0) continue;
        changed = true;
    }
    if (!changed) {
        out.refused = out.refusedChanges != 0;
        return out;
    }
    for (const auto& [s, bytes] : dev.Copies()) {
        if (s >= image.size() / kSector) continue;
        std::memcpy(&image[s * kSector], bytes.data(), kSector);
        touched.insert(s);
    }

    // One line per judge: how many of the live files changed, and the first few of them.
    auto lost = [&](const char* who, std::size_t live, const std::vector<std::string>& paths) {
        if (paths.empty()) return;
        std::string list;
        for (std::size_t i = 0; i < paths.size() && i < 3; ++i) list += (i == 0 ? "" : ", ") + paths[i];
        fail(std::string(who) + " read " + std::to_string(live) + " files right before the write, and " +
             std::to_string(paths.size()) + " of them differ or cannot be read after it (" + list +
             (paths.size() > 3 ? ", ...)" : ")"));
    };
    // A live file no change names that reads otherwise is another file changed.
    auto differs = [&](std::size_t i) {
        if (!expected.named[i]) out.othersChanged = true;
    };
    const auto now = EngineRead(image, typeMask_, expected.files, &problem);
    std::size_t live = 0;
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (before[i] != files_[i].second || expected.files[i].first.empty()) continue;
        ++live;
        if (expected.Fits(i, now[i], files_[i].second)) continue;
        gone.push_back(expected.files[i].first + (now[i] ? ": differs" : ": unreadable"));
        differs(i);
    }
    // The new files read as they were written.
    for (std::size_t i = files_.size(); i < expected.files.size(); ++i)
        if (now[i] != expected.files[i].second)
            gone.push_back(expected.files[i].first + (now[i] ? ": differs" : ": unreadable"));
    lost("the engine", live, gone);
    if (!usePeer) return out;
    if (!PutSectors(scratch, image, touched)) {
        fail("cannot write " + scratch);
        return out;
    }
    gone.clear();
    for (std::size_t i : peerLive) {
        if (expected.files[i].first.empty()) continue;
        std::string data;
        if (peer.read(scratch, expected.files[i].first, &data) && expected.Fits(i, data, files_[i].second)) continue;
        gone.push_back(expected.files[i].first);
        differs(i);
    }
    lost("the peer", peerLive.size(), gone);
    if (peer.checkClean && cleanBefore && !(peer.markedDirty && peer.markedDirty(image)) && !peer.checkClean(scratch))
        fail("the checker found the mutant clean, and faults after the write on a volume not marked dirty");
    return out;
}

MutantReport MutantCampaign::Judge(const PeerJudge& peer, const MutantOptions& options) const {
    MutantReport report;
    report.name = name_;
    TempDir tmp("mutants");
    const std::string scratch = tmp / "mutant.img";
    std::vector<std::uint8_t> work = image_;
    if (peer.read || peer.checkClean) (void)WriteHostFile(scratch, AsString(work));
    const std::vector<Mutation> mutations = Mutations(options);
    if (mutations.empty()) {
        report.failures.push_back("no metadata sector to mutate");
        report.failed = 1;
    }
    for (const Mutation& mutation : mutations) {
        const auto start = std::chrono::steady_clock::now();
        Outcome o = JudgeMutant(mutation, peer, options, &work, scratch);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        report.slowestMs = std::max<std::uint64_t>(report.slowestMs, static_cast<std::uint64_t>(ms.count()));
        ++report.judged;
        report.refused += o.refused ? 1 : 0;
        report.checkerBefore += o.checkerBefore ? 1 : 0;
        report.succeeded += o.allDone ? 1 : 0;
        report.noneSucceeded += o.noneDone ? 1 : 0;
        report.othersChanged += o.othersChanged ? 1 : 0;
        report.changesDone += o.done;
        report.changesRefused += o.refusedChanges;
        const bool known = options.knownFailing.count(mutation.id) != 0;
        if (known) (o.failures.empty() ? report.knownPassing : report.knownStillFailing).push_back(mutation.id);
        if (!o.failures.empty() && !known) {
            ++report.failed;
            report.failedIds.push_back(mutation.id);
        }
        if (!o.failures.empty()) {
            if (const char* keep = std::getenv("VEXLKIT_CAMPAIGN_KEEP"); keep != nullptr && *keep != '\0') {
                const std::vector<std::uint8_t> image = Mutant(mutation);
                WriteHostFile(std::string(keep) + "/" + name_ + "-mutant" + std::to_string(mutation.id) + ".img",
                              AsString(image));
            }
        }
        std::vector<std::string>& lines = known ? report.known : report.failures;
        for (std::string& f : o.failures)
            if (lines.size() < 50) lines.push_back(std::move(f));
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
    std::fflush(stdout);
    return report;
}

}  // namespace vexlkit
