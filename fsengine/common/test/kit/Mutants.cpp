#include "vexlkit/Mutants.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The further writes of MutantOptions::moreWrites, on the tree Populate writes: a put into the new
// folder, an rm of /old/f0.bin, an mv of /old/f1.bin into /d, a growth of /top.bin.
constexpr char kPutIn[] = "/mutant-dir/in.bin";
constexpr char kRemoved[] = "/old/f0.bin";
constexpr char kMoved[] = "/old/f1.bin";
constexpr char kMovedTo[] = "/d/moved.bin";
constexpr char kGrown[] = "/top.bin";

std::string Grown(const std::string& data) { return data + Pattern(7000, 997); }

struct MoreWrites {
    VexlStatus putIn = VEXL_SUCCESS, rm = VEXL_SUCCESS, mv = VEXL_SUCCESS, grow = VEXL_SUCCESS;

    void Run(MountedVolume& m, const std::vector<std::pair<std::string, std::string>>& files) {
        putIn = m.WriteFile(kPutIn, Pattern(20000, 998));
        rm = m.Shell().DeleteFile(VEXL_NAME_8BIT, kRemoved);
        mv = m.Shell().Rename(VEXL_NAME_8BIT, kMoved, kMovedTo);
        const auto top = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.first == kGrown; });
        grow = top == files.end() ? VEXL_ERR_NOT_FOUND : m.WriteFile(kGrown, Grown(top->second), VEXL_OPEN_CREATE);
    }
    bool NoneSucceeded() const {
        return putIn != VEXL_SUCCESS && rm != VEXL_SUCCESS && mv != VEXL_SUCCESS && grow != VEXL_SUCCESS;
    }
    bool AllSucceeded() const {
        return putIn == VEXL_SUCCESS && rm == VEXL_SUCCESS && mv == VEXL_SUCCESS && grow == VEXL_SUCCESS;
    }
    std::string Text() const {
        return ", put in it " + std::to_string(putIn) + ", rm " + std::to_string(rm) + ", mv " + std::to_string(mv) +
               ", grow " + std::to_string(grow);
    }
    // Where the files are after the writes (an empty path: removed), and the new files that must read
    // right; touched marks the files a write changed on purpose.
    void Expect(const std::vector<std::pair<std::string, std::string>>& files, VexlStatus put,
                std::vector<std::pair<std::string, std::string>>* expect, std::vector<bool>* touched) const {
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string& path = files[i].first;
            if (path == kRemoved) {
                (*touched)[i] = true;
                if (rm == VEXL_SUCCESS) (*expect)[i].first.clear();
            } else if (path == kMoved) {
                (*touched)[i] = true;
                if (mv == VEXL_SUCCESS) (*expect)[i].first = kMovedTo;
            } else if (path == kGrown && grow == VEXL_SUCCESS) {
                (*touched)[i] = true;
                (*expect)[i].second = Grown(files[i].second);
            } else if (path == kGrown) {
                // A growth that failed may leave its first bytes: only the old bytes count.
                (*touched)[i] = true;
            }
        }
        if (put == VEXL_SUCCESS) expect->push_back({kNewFile, Pattern(30000, 999)});
        if (putIn == VEXL_SUCCESS) expect->push_back({kPutIn, Pattern(20000, 998)});
    }
};

}  // namespace

// The mutant lives in work (the base image with the mutation applied, and the write's sectors after
// it) and in the scratch file the peers read; both are the base image again when this returns.
void MutantCampaign::JudgeMutant(const Mutation& mutation, const PeerJudge& peer, const MutantOptions& options,
                                 std::vector<std::uint8_t>* work, const std::string& scratch, bool* refused,
                                 bool* checkerBefore, std::vector<std::string>* failures, bool* succeeded,
                                 bool* noneSucceeded, bool* othersChanged) const {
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
    auto fail = [&](const std::string& what) { failures->push_back(where + what); };

    std::string problem;
    const auto before = EngineRead(image, typeMask_, files_, &problem);
    if (!problem.empty()) fail(problem);

    // The peer's view before the write: the files it reads right, spread over the tree.
    std::vector<std::size_t> peerLive;
    bool cleanBefore = false;
    const bool usePeer = static_cast<bool>(peer.read) || static_cast<bool>(peer.checkClean);
    if (usePeer && !PutSectors(scratch, image, touched)) {
        fail("cannot write " + scratch);
        return;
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
        *checkerBefore = !cleanBefore;
    }

    // The write, as a user makes it, on a copy-on-write device over the mutant.
    OverlayDevice dev(&image);
    VexlStatus put = VEXL_SUCCESS, mkdir = VEXL_SUCCESS, un = VEXL_SUCCESS;
    MoreWrites more;
    std::string leak;
    {
        MountedVolume m;
        m.SetEndChecks(false, false);
        const VexlStatus mount = m.Mount(dev, typeMask_);
        if (mount == VEXL_SUCCESS) {
            put = m.WriteFile(kNewFile, Pattern(30000, 999));
            mkdir = m.Shell().CreateDirectory(VEXL_NAME_8BIT, kNewDir);
            if (options.moreWrites) more.Run(m, files_);
            un = m.Unmount();
        } else {
            put = mkdir = mount;
            if (options.moreWrites) more.putIn = more.rm = more.mv = more.grow = mount;
        }
        if (!m.Memory().AllFreed()) leak = m.Memory().Report();
    }
    *succeeded = put == VEXL_SUCCESS && mkdir == VEXL_SUCCESS && (!options.moreWrites || more.AllSucceeded());
    *noneSucceeded = put != VEXL_SUCCESS && mkdir != VEXL_SUCCESS && (!options.moreWrites || more.NoneSucceeded());
    where += "put " + std::to_string(put) + ", mkdir " + std::to_string(mkdir) +
             (options.moreWrites ? more.Text() : std::string()) + ", unmount " + std::to_string(un) + ": ";
    if (!leak.empty()) fail("memory left: " + leak);
    bool changed = false;
    for (const auto& [s, bytes] : dev.Copies()) {
        if (s >= image.size() / kSector || std::memcmp(bytes.data(), &image[s * kSector], kSector) == 0) continue;
        changed = true;
    }
    if (!changed) {
        *refused = put != VEXL_SUCCESS || mkdir != VEXL_SUCCESS || (options.moreWrites && !more.AllSucceeded());
        return;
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
    // Where each file should be now, with what bytes: the writes that succeeded moved, grew or removed
    // some (a removed file is not looked for), and made the new ones.
    std::vector<std::pair<std::string, std::string>> expect = files_;
    std::vector<bool> touchedFile(files_.size(), false);
    if (options.moreWrites) more.Expect(files_, put, &expect, &touchedFile);
    const auto now = EngineRead(image, typeMask_, expect, &problem);
    std::size_t live = 0;
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (before[i] != files_[i].second || expect[i].first.empty()) continue;
        ++live;
        if (now[i] != expect[i].second) {
            gone.push_back(expect[i].first + (now[i] ? ": differs" : ": unreadable"));
            if (!touchedFile[i]) *othersChanged = true;
        }
    }
    for (std::size_t i = files_.size(); i < expect.size(); ++i)
        if (now[i] != expect[i].second) gone.push_back(expect[i].first + (now[i] ? ": differs" : ": unreadable"));
    lost("the engine", live, gone);
    if (!usePeer) return;
    if (!PutSectors(scratch, image, touched)) {
        fail("cannot write " + scratch);
        return;
    }
    gone.clear();
    for (std::size_t i : peerLive) {
        if (expect[i].first.empty()) continue;
        std::string data;
        if (!peer.read(scratch, expect[i].first, &data) || data != expect[i].second) {
            gone.push_back(expect[i].first);
            if (!touchedFile[i]) *othersChanged = true;
        }
    }
    lost("the peer", peerLive.size(), gone);
    if (peer.checkClean && cleanBefore && !(peer.markedDirty && peer.markedDirty(image)) && !peer.checkClean(scratch))
        fail("the checker found the mutant clean, and faults after the write on a volume not marked dirty");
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
        bool refused = false, checkerBefore = false, succeeded = false, noneSucceeded = false, othersChanged = false;
        std::vector<std::string> failures;
        const auto start = std::chrono::steady_clock::now();
        JudgeMutant(mutation, peer, options, &work, scratch, &refused, &checkerBefore, &failures, &succeeded,
                    &noneSucceeded, &othersChanged);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        report.slowestMs = std::max<std::uint64_t>(report.slowestMs, static_cast<std::uint64_t>(ms.count()));
        ++report.judged;
        report.refused += refused ? 1 : 0;
        report.checkerBefore += checkerBefore ? 1 : 0;
        report.succeeded += succeeded ? 1 : 0;
        report.noneSucceeded += noneSucceeded ? 1 : 0;
        report.othersChanged += othersChanged ? 1 : 0;
        const bool known = options.knownFailing.count(mutation.id) != 0;
        if (known) (failures.empty() ? report.knownPassing : report.knownStillFailing).push_back(mutation.id);
        if (!failures.empty() && !known) {
            ++report.failed;
            report.failedIds.push_back(mutation.id);
        }
        if (!failures.empty()) {
            if (const char* keep = std::getenv("VEXLKIT_CAMPAIGN_KEEP"); keep != nullptr && *keep != '\0') {
                const std::vector<std::uint8_t> image = Mutant(mutation);
                WriteHostFile(std::string(keep) + "/" + name_ + "-mutant" + std::to_string(mutation.id) + ".img",
                              AsString(image));
            }
        }
        std::vector<std::string>& lines = known ? report.known : report.failures;
        for (std::string& f : failures)
            if (lines.size() < 50) lines.push_back(std::move(f));
    }
    std::printf("mutants %s: %zu judged, %zu failed, %zu refused the write, %zu known failing (%zu still fail), "
                "slowest %llu ms\n",
                report.name.c_str(), report.judged, report.failed, report.refused,
                report.knownStillFailing.size() + report.knownPassing.size(), report.knownStillFailing.size(),
                static_cast<unsigned long long>(report.slowestMs));
    if (options.moreWrites) {
        std::printf(
            "mutants %s: %zu mutants, every write succeeded on %zu, every write refused on %zu (%zu of them "
            "left the image as it was), other files changed on %zu\n",
            report.name.c_str(), report.judged, report.succeeded, report.noneSucceeded, report.refused,
            report.othersChanged);
    }
    std::fflush(stdout);
    return report;
}

}  // namespace vexlkit
