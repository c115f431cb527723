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
    return "mutant " + std::to_string(id) + ": sector " + std::to_string(sector) + " (" + region + ")" +
           (zeroed ? std::string(" zeroed") : std::string(b));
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
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<std::uint8_t> MutantCampaign::Mutant(const Mutation& mutation) const {
    std::vector<std::uint8_t> image = image_;
    std::uint8_t* s = &image[mutation.sector * kSector];
    if (mutation.zeroed) std::memset(s, 0, kSector);
    else s[mutation.offset] ^= mutation.mask;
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

// The sectors the device holds now that differ from what it held before (a copy, or else the image)
// and that are no part of the error mark, as a short list; empty when there are none.
std::string RefusalWrites(const OverlayDevice& dev, const std::map<std::uint64_t, std::vector<std::uint8_t>>& before,
                          const std::vector<std::uint8_t>& image, const std::function<bool(std::uint64_t)>& mark) {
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

// The changes besides the put and the mkdir, each run through change(name, body); the files they
// touch are updated in expected when they succeed (partial: the grown file's bytes when its growth
// failed, of which it may hold any prefix as long as its old bytes). Answers their statuses for the
// report line.
template <class Change>
std::string MoreChanges(MountedVolume& m, Change&& change, std::vector<std::pair<std::string, std::string>>* expected,
                        std::string* partial) {
    auto find = [&](const std::string& path) {
        for (auto& f : *expected)
            if (f.first == path) return &f;
        return static_cast<std::pair<std::string, std::string>*>(nullptr);
    };
    std::string out;
    // the first file of /old removed
    auto* removed = find("/old/f0.bin");
    const VexlStatus rm = change("rm", [&] { return m.Shell().DeleteFile(VEXL_NAME_8BIT, "/old/f0.bin"); });
    if (rm == VEXL_SUCCESS && removed != nullptr) removed->first.clear();
    // a put into the new folder
    const VexlStatus in = change("put into the new folder",
                                 [&] { return m.WriteFile(std::string(kNewDir) + "/in.bin", Pattern(9000, 998)); });
    // /top.bin moved into /d
    auto* moved = find("/top.bin");
    const VexlStatus mv =
        change("mv", [&] { return m.Shell().Rename(VEXL_NAME_8BIT, "/top.bin", "/d/top-moved.bin"); });
    if (mv == VEXL_SUCCESS && moved != nullptr) moved->first = "/d/top-moved.bin";
    // /d/sub/g.bin grown by 40 KB (its bytes written again from the start, then more)
    auto* grown = find("/d/sub/g.bin");
    const std::string longer = grown != nullptr ? grown->second + Pattern(40000, 997) : std::string();
    const VexlStatus grow = change("growth", [&] { return m.WriteFile("/d/sub/g.bin", longer); });
    if (grown != nullptr && grow == VEXL_SUCCESS) grown->second = longer;
    // A growth that failed may have written part of the new bytes: the old ones stay in front.
    if (grown != nullptr && grow != VEXL_SUCCESS) *partial = longer;
    out += ", rm " + std::to_string(rm) + ", put in " + std::to_string(in) + ", mv " + std::to_string(mv) +
           ", growth " + std::to_string(grow);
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

}  // namespace

// The mutant lives in work (the base image with the mutation applied, and the write's sectors after
// it) and in the scratch file the peers read; both are the base image again when this returns.
void MutantCampaign::JudgeMutant(const Mutation& mutation, const PeerJudge& peer, const MutantOptions& options,
                                 std::vector<std::uint8_t>* work, const std::string& scratch, bool* refused,
                                 bool* checkerBefore, std::vector<std::string>* failures, MutantReport* counts) const {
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
    std::uint8_t* sector = &image[mutation.sector * kSector];
    if (mutation.zeroed) std::memset(sector, 0, kSector);
    else sector[mutation.offset] ^= mutation.mask;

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
    std::string leak;
    // Where each file is expected after the changes that succeeded (an empty path: removed).
    std::vector<std::pair<std::string, std::string>> expected = files_;
    std::string more, partial;
    {
        MountedVolume m;
        m.SetEndChecks(false, false);
        const VexlStatus mount = m.Mount(dev, typeMask_);
        bool anyDone = false, anyCorrupt = false;
        // Runs one change; a refusal for damage may write the error mark and nothing else.
        auto change = [&](const char* what, auto&& run) {
            const auto held = options.markSector ? dev.Copies() : std::map<std::uint64_t, std::vector<std::uint8_t>>{};
            const VexlStatus st = run();
            ++(st == VEXL_SUCCESS ? counts->changesDone : counts->changesRefused);
            anyDone = anyDone || st == VEXL_SUCCESS;
            anyCorrupt = anyCorrupt || st == VEXL_ERR_CORRUPT;
            if (st == VEXL_ERR_CORRUPT && options.markSector) {
                const std::string beyond = RefusalWrites(dev, held, image, options.markSector);
                if (!beyond.empty()) failures->push_back(where + "the refused " + what + " wrote " + beyond);
            }
            return st;
        };
        if (mount == VEXL_SUCCESS) {
            put = change("put", [&] { return m.WriteFile(kNewFile, Pattern(30000, 999)); });
            mkdir = change("mkdir", [&] { return m.Shell().CreateDirectory(VEXL_NAME_8BIT, kNewDir); });
            if (options.moreChanges) more = MoreChanges(m, change, &expected, &partial);
            const auto held = options.markSector ? dev.Copies() : std::map<std::uint64_t, std::vector<std::uint8_t>>{};
            un = m.Unmount();
            if (!anyDone && anyCorrupt && options.markSector) {
                const std::string beyond = RefusalWrites(dev, held, image, options.markSector);
                if (!beyond.empty()) failures->push_back(where + "the unmount after refused changes wrote " + beyond);
            }
        } else {
            put = mkdir = mount;
        }
        if (!m.Memory().AllFreed()) leak = m.Memory().Report();
    }
    where += "put " + std::to_string(put) + ", mkdir " + std::to_string(mkdir) + more + ", unmount " +
             std::to_string(un) + ": ";
    if (!leak.empty()) fail("memory left: " + leak);
    bool changed = false;
    for (const auto& [s, bytes] : dev.Copies()) {
        if (s >= image.size() / kSector || std::memcmp(bytes.data(), &image[s * kSector], kSector) == 0) continue;
        changed = true;
    }
    if (!changed) {
        *refused = put != VEXL_SUCCESS || mkdir != VEXL_SUCCESS;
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
    // File i read as got is what the changes leave (a failed growth: any prefix of its bytes that keeps the old ones).
    auto fits = [&](std::size_t i, const std::optional<std::string>& got) {
        if (got == expected[i].second) return true;
        return !partial.empty() && got && expected[i].first == "/d/sub/g.bin" &&
               got->size() >= files_[i].second.size() && partial.compare(0, got->size(), *got) == 0;
    };
    const auto now = EngineRead(image, typeMask_, expected, &problem);
    std::size_t live = 0;
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (before[i] != files_[i].second || expected[i].first.empty()) continue;
        ++live;
        if (!fits(i, now[i])) gone.push_back(expected[i].first + (now[i] ? ": differs" : ": unreadable"));
    }
    lost("the engine", live, gone);
    if (!usePeer) return;
    if (!PutSectors(scratch, image, touched)) {
        fail("cannot write " + scratch);
        return;
    }
    gone.clear();
    for (std::size_t i : peerLive) {
        std::string data;
        if (expected[i].first.empty()) continue;
        if (!peer.read(scratch, expected[i].first, &data) || !fits(i, data)) gone.push_back(expected[i].first);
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
        bool refused = false, checkerBefore = false;
        std::vector<std::string> failures;
        const auto start = std::chrono::steady_clock::now();
        JudgeMutant(mutation, peer, options, &work, scratch, &refused, &checkerBefore, &failures, &report);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        report.slowestMs = std::max<std::uint64_t>(report.slowestMs, static_cast<std::uint64_t>(ms.count()));
        ++report.judged;
        report.refused += refused ? 1 : 0;
        report.checkerBefore += checkerBefore ? 1 : 0;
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
    std::printf(
        "mutants %s: %zu judged, %zu failed, %zu refused the write, %zu known failing (%zu still fail), "
        "slowest %llu ms, %zu changes done, %zu refused\n",
        report.name.c_str(), report.judged, report.failed, report.refused,
        report.knownStillFailing.size() + report.knownPassing.size(), report.knownStillFailing.size(),
        static_cast<unsigned long long>(report.slowestMs), report.changesDone, report.changesRefused);
    std::fflush(stdout);
    return report;
}

}  // namespace vexlkit
