/*
 * Queues file operations on a volume image, runs them while device writes are recorded, and judges
 * the image left by a cut after chosen writes against a model of the tree. Run or RunPeer must
 * come before Judge, since they fill the recording and the per-step write counts from which the
 * crash points are chosen and rebuilt. JudgeFailures needs neither: it reruns the steps from the
 * starting image with one allocation, read or write failing per run. Both routes meet in
 * JudgeImage, which mounts the image read-only and then hands it to whichever peer callbacks are
 * set.
 */
#include "vexlkit/Campaign.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <cstdlib>
#include <optional>
#include <utility>

#include "vexl/Volume.h"
#include "vexlkit/MountedVolume.h"
#include "vexlkit/Pattern.h"
#include "vexlkit/TempDir.h"
#include "vexlkit/Tools.h"

namespace vexlkit {

// Unset, empty and exactly "0" mean off; other values, even "00", mean on. When on, it overrides
// the point limit in both Points and JudgeFailures.
bool FullCampaigns() {
    const char* v = std::getenv("VEXLKIT_FULL_CAMPAIGN");
    return v != nullptr && *v != '\0' && std::string(v) != "0";
}

// The starting image has to hold /old/f1.bin and /old/f2.bin already, because no step here creates
// them. The second put of /a.bin covers overwriting a file with longer data, 40000 bytes becoming
// 70000.
void AddSmallWorkload(Campaign* c) {
    c->Put("/a.bin", Pattern(40000, 1));
    c->Mkdir("/d");
    c->Put("/d/b.bin", Pattern(9000, 2));
    c->Put("/a.bin", Pattern(70000, 3));
    c->Move("/old/f1.bin", "/d/f1.bin");
    c->Delete("/old/f2.bin");
}

// The failed count is in points or runs while the lines below it are messages, so the two numbers
// need not agree: one point can give several messages, and the judges cap the list.
std::string CampaignReport::Text() const {
    std::string s = "campaign " + name + ": " + std::to_string(points) + " points judged, " + std::to_string(failed) +
                    " failed (" + std::to_string(writes) + " writes, " + std::to_string(flushes) + " flushes)";
    for (const std::string& f : failures) s += "\n  " + f;
    return s;
}

Campaign::Campaign(std::string name, std::vector<std::uint8_t> image, std::uint32_t typeMask, std::uint32_t mountOptions)
    : name_(std::move(name)), image_(std::move(image)), typeMask_(typeMask), mountOptions_(mountOptions) {}

// These calls only queue; no device is touched until a run. The order of the calls is the order of
// execution, and a step's index here is also its index in stepEnd_.
void Campaign::Put(const std::string& path, const std::string& data) { steps_.push_back({Step::kPut, path, "", data}); }
void Campaign::Mkdir(const std::string& path) { steps_.push_back({Step::kMkdir, path, "", ""}); }
void Campaign::Rmdir(const std::string& path) { steps_.push_back({Step::kRmdir, path, "", ""}); }
void Campaign::Delete(const std::string& path) { steps_.push_back({Step::kDelete, path, "", ""}); }
void Campaign::Move(const std::string& from, const std::string& to) { steps_.push_back({Step::kMove, from, to, ""}); }

// Declares a file that the starting image already holds, so that the model begins with it. The
// image itself is not changed, and a second call for the same path replaces the data.
void Campaign::Settled(const std::string& path, const std::string& data) {
    settled_.files[path] = data;
    // Derives the parent folders: "/a/b/c.bin" adds "/a" and "/a/b". The search starts at 1 to
    // pass over the leading slash, so the root is not added.
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        settled_.dirs.insert(path.substr(0, at));
}

// The model's counterpart of RunStep: both must give a step the same meaning, or correct images
// will be judged wrong. It assumes that the step succeeds and does not check parents or whether a
// folder is empty.
void Campaign::Apply(const Step& step, State* state) {
    switch (step.kind) {
        case Step::kPut: state->files[step.a] = step.data; break;
        case Step::kMkdir: state->dirs.insert(step.a); break;
        case Step::kRmdir: state->dirs.erase(step.a); break;
        case Step::kDelete: state->files.erase(step.a); break;
        case Step::kMove: {
            // A folder moves with everything below it.
            const std::string below = step.a + "/";
            // Paths are map keys and cannot be edited in place, so both containers are rebuilt and
            // swapped in at the end. The slash at the end of the prefix keeps "/dx" out of a move
            // of "/d"; moving "/d" to "/e" turns "/d/b.bin" into "/e" plus "/b.bin".
            std::map<std::string, std::string> files;
            for (auto& [path, data] : state->files) {
                if (path == step.a) files[step.b] = data;
                else if (path.compare(0, below.size(), below) == 0) files[step.b + path.substr(step.a.size())] = data;
                else files[path] = data;
            }
            std::set<std::string> dirs;
            for (const std::string& d : state->dirs) {
                if (d == step.a) dirs.insert(step.b);
                else if (d.compare(0, below.size(), below) == 0) dirs.insert(step.b + d.substr(step.a.size()));
                else dirs.insert(d);
            }
            state->files = std::move(files);
            state->dirs = std::move(dirs);
            break;
        }
    }
}

// Passes the engine's status through unchanged. Run and RunFailing both go through here, so
// recorded runs and failure runs carry out the same operations.
VexlStatus Campaign::RunStep(MountedVolume& m, const Step& step) {
    const std::string& a = step.a;
    switch (step.kind) {
        case Step::kPut: return m.WriteFile(a, step.data);
        case Step::kMkdir: return m.Shell().CreateDirectory(VEXL_NAME_8BIT, a.c_str());
        case Step::kRmdir: return m.Shell().RemoveDirectory(VEXL_NAME_8BIT, a.c_str());
        case Step::kDelete: return m.Shell().DeleteFile(VEXL_NAME_8BIT, a.c_str());
        case Step::kMove: return m.Shell().Rename(VEXL_NAME_8BIT, a.c_str(), step.b.c_str());
    }
    // Reached only if kind holds a value outside the cases above.
    return VEXL_ERR_INVALID_PARAMETER;
}

// Stops at the first status that is not success and returns it. In that case stepEnd_ covers only
// the steps that finished and final_ keeps its former value; a failed unmount still updates
// final_.
VexlStatus Campaign::Run() {
    disk_ = std::make_unique<MemoryDevice>(0);
    disk_->Bytes() = image_;
    // The recorder wraps the disk by reference, so the disk is created first and has to stay in
    // place as long as the recorder is used.
    recording_ = std::make_unique<RecordingDevice>(*disk_);
    stepEnd_.clear();
    MountedVolume m;
    VexlStatus st = m.Mount(*recording_, typeMask_, mountOptions_);
    if (st != VEXL_SUCCESS) return st;
    for (const Step& step : steps_) {
        st = RunStep(m, step);
        if (st != VEXL_SUCCESS) return st;
        // Notes how many writes had been logged when the step returned. Writes made by the mount
        // come before the first entry and so fall within step 0.
        stepEnd_.push_back(recording_->WriteLog().size());
    }
    // Writes made while unmounting lie beyond the last stepEnd_ entry, so crash points among them
    // are judged with every step complete.
    st = m.Unmount();
    final_ = disk_->Bytes();
    return st;
}

namespace {

// Reads the write logger's records: 'W' offset length bytes, or 'F' (a flush mark).
bool ReadWriteLog(const std::string& path, std::vector<RecordedWrite>* writes, std::vector<std::size_t>* flushAt) {
    const std::string log = Slurp(path);
    std::size_t at = 0;
    while (at < log.size()) {
        const char tag = log[at++];
        if (tag == 'F') {
            flushAt->push_back(writes->size());
            continue;
        }
        // After the tag come two 8-byte numbers in host byte order. The sizes are compared by
        // subtraction because at never exceeds log.size(), whereas adding a huge length to at
        // could wrap round.
        if (tag != 'W' || log.size() - at < 16) return false;
        std::uint64_t offset = 0, length = 0;
        // The one-byte tags leave the numbers at odd addresses, so they are copied out rather than
        // read through a cast pointer.
        std::memcpy(&offset, log.data() + at, 8);
        std::memcpy(&length, log.data() + at + 8, 8);
        at += 16;
        if (log.size() - at < length) return false;
        RecordedWrite w;
        w.offset = offset;
        w.bytes.assign(log.begin() + static_cast<std::ptrdiff_t>(at), log.begin() + static_cast<std::ptrdiff_t>(at + length));
        writes->push_back(std::move(w));
        at += length;
    }
    return true;
}

}  // namespace

// The peer's version of Run: an outside writer performs each step on a host file under the write
// logger, and the log is then replayed to build the same disk, recording and step ends. On failure
// it returns false with the reason in *why.
bool Campaign::RunPeer(const PeerWriter& writer, std::string* why) {
#ifdef VEXLKIT_WRITELOG_LIB
    const std::string lib = VEXLKIT_WRITELOG_LIB;
#else
    // Without the build macro the path stays empty, and the check below ends the run before
    // anything is written.
    const std::string lib;
#endif
    if (lib.empty() || ::access(lib.c_str(), R_OK) != 0) {
        *why = "the write logger is not built";
        return false;
    }
    TempDir tmp("peerrun");
    const std::string image = tmp / "peer.img";
    const std::string log = tmp / "writes.log";
    if (!WriteHostFile(image, std::string(image_.begin(), image_.end()))) {
        *why = "cannot write " + image;
        return false;
    }
    // LD_PRELOAD has the dynamic loader bring the logger into the peer's process, which works only
    // for a dynamically linked program.
    const std::vector<std::string> env = {"LD_PRELOAD=" + lib, "VEXLKIT_WRITELOG=" + log,
                                          "VEXLKIT_WRITELOG_IMAGE=" + image};
    std::vector<RecordedWrite> writes;
    std::vector<std::size_t> flushAt;
    stepEnd_.clear();
    // Indexed by step.kind, so the order of these names must follow the enumerators of Step.
    static const char* const kKinds[] = {"put", "mkdir", "rmdir", "delete", "move"};
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        const Step& step = steps_[i];
        PeerStep p{kKinds[step.kind], step.a, step.b, ""};
        if (step.kind == Step::kPut) {
            // Only a put carries data. It goes to a host file of its own, numbered by step, and
            // the peer is given the path; for the other kinds hostFile stays empty.
            p.hostFile = tmp / ("put" + std::to_string(i) + ".bin");
            if (!WriteHostFile(p.hostFile, step.data)) {
                *why = "cannot write " + p.hostFile;
                return false;
            }
        }
        if (!writer(p, image, env)) {
            *why = "the peer failed step " + std::to_string(i) + " (" + p.kind + " " + p.a + ")";
            return false;
        }
        // The whole log is parsed again after each step, so the logger has to append across peer
        // runs. That makes writes.size() a running total, as stepEnd_ requires, and leaves the
        // full list in writes for the replay after the last step.
        writes.clear();
        flushAt.clear();
        if (!ReadWriteLog(log, &writes, &flushAt)) {
            *why = "the write log is damaged";
            return false;
        }
        stepEnd_.push_back(writes.size());
    }
    // Replayed byte by byte (block size 1) through a recording device, flush marks in place.
    disk_ = std::make_unique<MemoryDevice>(0);
    disk_->Bytes() = image_;
    recording_ = std::make_unique<RecordingDevice>(*disk_);
    const std::uint32_t sector = disk_->GetBlockSize();
    // With one-byte blocks the logged offset serves as the block number and the length as the
    // block count, so writes of any alignment are replayed as they were made. The former size is
    // put back after the loop.
    disk_->SetBlockSize(1);
    std::size_t nextFlush = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        // A mark equal to i was logged after i writes, so it belongs just before write i. Several
        // flushes in a row share one mark value and are all replayed here.
        for (; nextFlush < flushAt.size() && flushAt[nextFlush] == i; ++nextFlush) recording_->Flush();
        const RecordedWrite& w = writes[i];
        if (w.offset + w.bytes.size() > disk_->Bytes().size()) {
            *why = "a logged write lies past the image";
            return false;
        }
        const std::uint64_t first = w.offset;
        if (recording_->Write(&first, w.bytes.data(), static_cast<std::uint32_t>(w.bytes.size())) != VEXL_SUCCESS) {
            *why = "a logged write could not be replayed";
            return false;
        }
    }
    disk_->SetBlockSize(sector);
    final_ = disk_->Bytes();
    // Compares the peer's own file with the replay. Without this, writes that bypassed the logger
    // would go unnoticed, and the crash points would be cut from an incomplete history.
    if (Slurp(image) != std::string(final_.begin(), final_.end())) {
        *why = "the log misses writes the peer made";
        return false;
    }
    return true;
}

// Before a run this is the starting image. For a torn point, writes includes the torn write, of
// which only the first keepBytes are kept.
std::vector<std::uint8_t> Campaign::ImageAt(const CrashPoint& point) const {
    if (!recording_) return image_;
    return point.torn ? recording_->ImageAfter(point.writes, point.keepBytes) : recording_->ImageAfter(point.writes);
}

// Reads the recording and the disk without testing them, so it may be called only after a run;
// Judge checks that first.
std::vector<CrashPoint> Campaign::Points(const CampaignOptions& options) const {
    std::vector<CrashPoint> all;
    const auto& log = recording_->WriteLog();
    const std::uint64_t sector = disk_->GetSectorSize() != 0 ? disk_->GetSectorSize() : 512;
    // The upper bound is included: 0 is the image before the first write and log.size() the image
    // after the last, so n writes give n + 1 whole points.
    for (std::size_t w = 0; w <= log.size(); ++w) {
        all.push_back({w, false, 0});
        if (options.torn && w > 0 && log[w - 1].bytes.size() >= 2 * sector) {
            // Tears at a sector boundary near the middle. With 512-byte sectors a write of 2560
            // bytes has 5 sectors, 5 / 2 gives 2, and 1024 bytes are kept. A write of less than
            // two sectors has no such boundary and is not torn.
            const std::uint64_t half = log[w - 1].bytes.size() / sector / 2 * sector;
            all.push_back({w, true, half});
        }
    }
    if (options.points == 0 || FullCampaigns() || all.size() <= options.points) return all;
    // Every step boundary, then points spread evenly over the rest.
    std::vector<CrashPoint> picked;
    std::set<std::size_t> boundaries(stepEnd_.begin(), stepEnd_.end());
    boundaries.insert(log.size());
    for (std::size_t w : boundaries) {
        // Boundaries are taken in rising order and get at most half of the budget, which leaves
        // room for cuts inside the steps.
        if (picked.size() >= options.points / 2) break;
        picked.push_back({w, false, 0});
    }
    const std::size_t rest = options.points > picked.size() ? options.points - picked.size() : 0;
    for (std::size_t i = 0; i < rest; ++i) {
        // Takes the middle of each of rest equal slices: with 100 candidates and a rest of 4 the
        // indexes are 12, 37, 62 and 87. The result is always below all.size().
        const CrashPoint& p = all[(i * 2 + 1) * all.size() / (rest * 2)];
        // Whole points on a boundary are dropped, so none is judged twice and the list can come
        // out shorter than options.points. Torn points are kept even there.
        if (p.torn || boundaries.count(p.writes) == 0) picked.push_back(p);
    }
    return picked;
}

namespace {

// What a path may hold at a crash point: one of the exact options (bytes, or absent), or any prefix of
// the bytes a put under way is writing (a put is a truncation and writes, not one atomic change).
struct Allowed {
    // An absent file is nullopt, which keeps it distinct from a file that exists with no bytes.
    std::vector<std::optional<std::string>> exact;
    std::optional<std::string> prefixOf;
    bool any = false;  // the file of a put that answered a failure: its bytes are not promised
    void push_back(std::optional<std::string> option) { exact.push_back(std::move(option)); }
    bool empty() const noexcept { return exact.empty(); }
    std::size_t size() const noexcept { return any ? 2 : exact.size() + (prefixOf ? 1 : 0); }
};

// Gives only the size, so a message showing the expected size means that the contents differ.
std::string Describe(const std::optional<std::string>& got) {
    return got ? std::to_string(got->size()) + " bytes" : std::string("absent");
}

// An exact option may match an absent file; the prefix rule applies only to a file that exists. An
// empty file therefore passes as a prefix of length zero, while a missing one must be listed in
// exact.
bool Matches(const Allowed& allowed, const std::optional<std::string>& got) {
    if (allowed.any) return true;
    if (std::find(allowed.exact.begin(), allowed.exact.end(), got) != allowed.exact.end()) return true;
    return got && allowed.prefixOf && allowed.prefixOf->compare(0, got->size(), *got) == 0 &&
           got->size() <= allowed.prefixOf->size();
}

}  // namespace

void Campaign::JudgePoint(const CrashPoint& point, const PeerJudge& peer, const CampaignOptions& options,
                          const std::string& scratch, std::vector<std::string>* failures) const {
    // stepEnd_ never falls, so the loop stops at the first step with writes still to come. With
    // ends 5, 9 and 12, a cut after 7 writes gives 1: step 0 is complete and step 1 is in flux. A
    // step that wrote nothing completes together with the one before it.
    std::size_t completed = 0;
    while (completed < stepEnd_.size() && stepEnd_[completed] <= point.writes) ++completed;
    const std::string where = "after " + std::to_string(point.writes) + " writes" +
                              (point.torn ? " (last torn at " + std::to_string(point.keepBytes) + ")" : "") +
                              " in step " + std::to_string(completed) + ": ";
    JudgeImage(ImageAt(point), completed, false, where, peer, options, scratch, failures);
}

void Campaign::JudgeImage(const std::vector<std::uint8_t>& image, std::size_t completed, bool stepFailed,
                          const std::string& where,
                          const PeerJudge& peer, const CampaignOptions& options, const std::string& scratch,
                          std::vector<std::string>* failures) const {
    // Two models bracket the image: one after the completed steps, one with the next step applied
    // as well. When all steps are complete the two are equal.
    State before = settled_;
    for (std::size_t i = 0; i < completed; ++i) Apply(steps_[i], &before);
    State after = before;
    if (completed < steps_.size()) Apply(steps_[completed], &after);

    std::map<std::string, Allowed> files;
    // Each path may show its content from either model, or be absent if one of them lacks it.
    // Paths are judged separately, so during a move the old and the new name may each be present
    // or absent.
    for (const auto& [path, data] : before.files) files[path].push_back(data);
    for (auto& [path, allowed] : files)
        if (after.files.count(path) == 0) allowed.push_back(std::nullopt);
    for (const auto& [path, data] : after.files) {
        Allowed& allowed = files[path];
        if (allowed.empty()) allowed.push_back(std::nullopt);
        allowed.push_back(data);
    }
    if (completed < steps_.size() && steps_[completed].kind == Step::kPut) {
        // With wholeNewFiles set, a put that creates a file must leave it absent or complete. A
        // put over an existing file may still show a prefix of the new data.
        if (!options.wholeNewFiles || before.files.count(steps_[completed].a) != 0)
            files[steps_[completed].a].prefixOf = steps_[completed].data;
        files[steps_[completed].a].any = stepFailed;
    }
    // Only folders present in both models must be listable. One that the current step creates,
    // removes or moves is not asked for.
    std::vector<std::string> dirs;
    for (const std::string& d : before.dirs)
        if (after.dirs.count(d) != 0) dirs.push_back(d);

    auto fail = [&](const std::string& what) { failures->push_back(where + what); };

    {
        MemoryDevice dev(0);
        dev.Bytes() = image;
        // The engine gets a read-only copy, so mounting cannot alter the bytes that the peer
        // judges later.
        dev.SetReadOnly(true);
        MountedVolume m;
        m.SetEndChecks(false, false);
        const VexlStatus st = m.Mount(dev, typeMask_, mountOptions_);
        if (st != VEXL_SUCCESS) {
            fail("the engine does not mount it: status " + std::to_string(st));
        } else {
            (void)WalkTree(m.Shell());
            for (const std::string& d : dirs) {
                std::vector<ListedEntry> entries;
                const VexlStatus ls = ListDir(m.Shell(), d, &entries);
                if (ls != VEXL_SUCCESS) fail("the engine cannot list " + d + ": status " + std::to_string(ls));
            }
            for (const auto& [path, allowed] : files) {
                std::string data;
                std::optional<std::string> got;
                // A failed read counts as absent whatever its status, so it is reported where the
                // file has to exist.
                if (ReadWhole(m.Shell(), path, &data) == VEXL_SUCCESS) got = data;
                if (!Matches(allowed, got)) fail("the engine reads " + path + " as " + Describe(got));
            }
            const VexlStatus un = m.Unmount();
            if (un != VEXL_SUCCESS) fail("unmount: status " + std::to_string(un));
        }
        // Checked even when the mount failed, since a refused image must not leave memory behind
        // either.
        if (!m.Memory().AllFreed()) fail("memory left: " + m.Memory().Report());
    }

    // Every callback is optional. refusedWhole is missing from this test because it only decides
    // whether others are used and judges nothing itself.
    if (!peer.read && !peer.markedDirty && !peer.checkClean && !peer.repair) return;
    // The scratch file is written afresh for each image, because a repair of the previous one may
    // have changed it.
    if (!WriteHostFile(scratch, std::string(image.begin(), image.end()))) {
        fail("cannot write " + scratch);
        return;
    }
    // After a repair only what the cut step left alone must be there: the checker may keep or drop a
    // half-written file.
    auto peerRead = [&](const char* when, bool settledOnly) {
        if (!peer.read || !options.peerRead) return;
        // A spread of the settled files when there are many (a peer run per file), every file in flux.
        const std::size_t stride =
            options.peerFiles == 0 || files.size() <= options.peerFiles ? 1 : files.size() / options.peerFiles;
        std::size_t i = 0;
        for (const auto& [path, allowed] : files) {
            if (settledOnly && allowed.size() != 1) continue;
            if (i++ % stride != 0 && allowed.size() == 1) continue;
            std::string data;
            std::optional<std::string> got;
            if (peer.read(scratch, path, &data)) got = data;
            if (!Matches(allowed, got)) fail(std::string("the peer reads ") + path + when + " as " + Describe(got));
        }
    };
    // An image that the peer refuses as a whole is spared the first read and the clean check, but
    // the repair is still tried on it.
    const bool refused = peer.refusedWhole && peer.refusedWhole(image);
    if (!refused) peerRead("", false);
    const bool dirty = peer.markedDirty && peer.markedDirty(image);
    // Faults count against the image only if it is not marked dirty, as the mark announces that a
    // check is needed. This has to run before the repair, which works on the same scratch file.
    if (!refused && !dirty && peer.checkClean && !peer.checkClean(scratch))
        fail("not marked dirty, and the checker finds faults");
    if (peer.repair) {
        if (!peer.repair(scratch)) {
            fail("the checker could not repair it");
        } else {
            peerRead(" after the repair", true);
        }
    }
}

// Without a recording the report holds one failure instead of passing with zero points. Otherwise
// each chosen point is judged alone, and a failed one does not stop the rest.
CampaignReport Campaign::Judge(const PeerJudge& peer, const CampaignOptions& options) {
    CampaignReport report;
    report.name = name_;
    if (!recording_) {
        report.failures.push_back("the workload was not run");
        report.failed = 1;
        return report;
    }
    report.writes = recording_->WriteLog().size();
    report.flushes = recording_->Flushes();
    TempDir tmp("campaign");
    const std::string scratch = tmp / "cut.img";
    for (const CrashPoint& point : Points(options)) {
        std::vector<std::string> failures;
        JudgePoint(point, peer, options, scratch, &failures);
        ++report.points;
        if (!failures.empty()) {
            ++report.failed;
            // VEXLKIT_CAMPAIGN_KEEP names a folder that receives each failed point's image.
            if (const char* keep = std::getenv("VEXLKIT_CAMPAIGN_KEEP"); keep != nullptr && *keep != '\0') {
                // Rebuilt from the recording because the scratch file may have been changed by the
                // peer's repair.
                const std::vector<std::uint8_t> image = ImageAt(point);
                // A torn point adds its byte count to the name, as in "-17t1024.img", so it does
                // not overwrite the whole image cut after the same 17 writes.
                WriteHostFile(std::string(keep) + "/" + name_ + "-" + std::to_string(point.writes) +
                                  (point.torn ? "t" + std::to_string(point.keepBytes) : std::string()) + ".img",
                              std::string(image.begin(), image.end()));
            }
        }
        // Keeps at most 50 messages so that a broad breakage stays readable; the counters still
        // cover every point.
        for (std::string& f : failures)
            if (report.failures.size() < 50) report.failures.push_back(std::move(f));
    }
    std::printf("campaign %s: %zu points judged, %zu failed (%zu writes, %zu flushes)\n", report.name.c_str(),
                report.points, report.failed, report.writes, report.flushes);
    std::fflush(stdout);
    return report;
}

namespace {

const char* FailureName(FailureKind kind) {
    switch (kind) {
        case FailureKind::kAllocation: return "allocation";
        case FailureKind::kRead: return "read";
        case FailureKind::kWrite: return "write";
    }
    return "?";
}

}  // namespace

// One run on a private copy of the starting image, leaving the recording untouched. n counts from
// 1 and 0 injects nothing; steps limits how many steps are done before a normal unmount.
Campaign::FailureRun Campaign::RunFailing(FailureKind kind, std::uint64_t n, std::size_t steps) const {
    FailureRun run;
    MemoryDevice dev(0);
    dev.Bytes() = image_;
    MountedVolume m;
    m.SetEndChecks(false, false);
    // Armed before the mount, so failures inside the mount are covered as well as those in the
    // steps.
    if (n != 0 && kind == FailureKind::kAllocation) m.Memory().FailNth(n);
    if (n != 0 && kind == FailureKind::kRead) dev.FailOneRead(n);
    if (n != 0 && kind == FailureKind::kWrite) dev.FailOneWrite(n);
    run.status = m.Mount(dev, typeMask_, mountOptions_);
    if (run.status == VEXL_SUCCESS) {
        for (const Step& step : steps_) {
            if (run.completed == steps) break;
            run.status = RunStep(m, step);
            // completed is not raised for the failed step, so it is also that step's index, which
            // JudgeImage relies on.
            if (run.status != VEXL_SUCCESS) break;
            ++run.completed;
        }
        // The unmount is tried even after a failed step, but its status counts only if nothing
        // failed earlier. A failure here therefore shows completed equal to the number of steps
        // run.
        const VexlStatus un = m.Unmount();
        if (run.status == VEXL_SUCCESS) run.status = un;
    }
    // For a clean run this is the number of events that can be made to fail, and JudgeFailures
    // uses it as the upper limit of n.
    run.events = kind == FailureKind::kAllocation ? m.Memory().Allocations() + m.Memory().FailedAllocations()
                 : kind == FailureKind::kRead     ? dev.Reads()
                                                  : dev.Writes() + dev.RefusedWrites();
    run.leak = m.Memory().AllFreed() ? std::string() : m.Memory().Report();
    run.image = dev.Bytes();
    return run;
}

CampaignReport Campaign::JudgeFailures(FailureKind kind, const PeerJudge& peer, const CampaignOptions& options) const {
    CampaignReport report;
    report.name = name_ + " " + FailureName(kind) + " failures";
    // The clean run supplies the number of events. If it fails by itself, the outcome of injected
    // failures would say nothing, so the judging ends here.
    const FailureRun clean = RunFailing(kind, 0);
    if (clean.status != VEXL_SUCCESS) {
        report.failures.push_back("the workload fails without a failure: status " + std::to_string(clean.status));
        report.failed = 1;
        return report;
    }
    // Every n in CI's sample is spread evenly over the run; VEXLKIT_FULL_CAMPAIGN takes them all.
    std::vector<std::uint64_t> ns;
    const std::uint64_t total = clean.events;
    if (options.points == 0 || FullCampaigns() || total <= options.points) {
        for (std::uint64_t n = 1; n <= total; ++n) ns.push_back(n);
    } else {
        // Takes the middle of each slice, counted from 1: a total of 100 with 4 points gives 13,
        // 38, 63 and 88. The largest value never exceeds the total.
        for (std::size_t i = 0; i < options.points; ++i) ns.push_back(1 + (2 * i + 1) * total / (2 * options.points));
        // Adds the requested failures that the sample missed, passing over numbers outside the run
        // and repeats. The full list above needs no such addition.
        for (std::uint64_t n : options.alsoFail)
            if (n >= 1 && n <= total && std::find(ns.begin(), ns.end(), n) == ns.end()) ns.push_back(n);
    }
    TempDir tmp("failures");
    const std::string scratch = tmp / "failed.img";
    std::map<std::size_t, std::vector<std::uint8_t>> settledImages;  // completed steps -> image of a clean run
    for (std::uint64_t n : ns) {
        const FailureRun run = RunFailing(kind, n);
        std::vector<std::string> failures;
        const std::string where = FailureName(kind) + std::string(" ") + std::to_string(n) + " of " +
                                  std::to_string(total) + " failed (status " + std::to_string(run.status) + ", step " +
                                  std::to_string(run.completed) + "): ";
        if (!run.leak.empty()) failures.push_back(where + "memory left: " + run.leak);
        // The dirty mark is judged only after a read or write failure that the engine reported and
        // that left the image changed.
        if (options.dirtyAfterDeviceFailure && kind != FailureKind::kAllocation && run.status != VEXL_SUCCESS &&
            peer.markedDirty && run.image != image_ && !peer.markedDirty(run.image)) {
            // As a clean run leaves it after the steps that succeeded, or after the failed one too
            // (its change reached the disk whole, through a later write of what had failed).
            auto settledImage = [&](std::size_t steps) -> const std::vector<std::uint8_t>& {
                auto at = settledImages.find(steps);
                // Each clean image is produced once and then reused, as it costs a whole run.
                // References into a std::map survive later insertions, so the returned one stays
                // valid.
                if (at == settledImages.end()) at = settledImages.emplace(steps, RunFailing(kind, 0, steps).image).first;
                return at->second;
            };
            // The comparison is byte for byte and so depends on the engine writing the same bytes
            // for the same steps. The size test comes first because after the last step there is
            // no next image to ask for.
            if (run.image != settledImage(run.completed) &&
                (run.completed == steps_.size() || run.image != settledImage(run.completed + 1)))
                failures.push_back(where + "a change stopped part-way, and the volume is marked clean");
        }
        // Unchanged is always right; anything else must pass as a crash point after the steps that
        // succeeded (a step that failed may have left its change in part).
        if (run.image != image_)
            JudgeImage(run.image, run.completed, run.completed < steps_.size(), where, peer, options, scratch, &failures);
        ++report.points;
        if (!failures.empty()) {
            ++report.failed;
            if (const char* keep = std::getenv("VEXLKIT_CAMPAIGN_KEEP"); keep != nullptr && *keep != '\0') {
                // The kind and n form the name, as in "-write12.img", which keeps these files
                // apart from those of crash points.
                WriteHostFile(std::string(keep) + "/" + name_ + "-" + FailureName(kind) + std::to_string(n) + ".img",
                              std::string(run.image.begin(), run.image.end()));
            }
        }
        for (std::string& f : failures)
            if (report.failures.size() < 50) report.failures.push_back(std::move(f));
    }
    std::printf("campaign %s: %zu runs judged, %zu failed (%llu %ss in a whole run)\n", report.name.c_str(),
                report.points, report.failed, static_cast<unsigned long long>(total), FailureName(kind));
    std::fflush(stdout);
    return report;
}

}  // namespace vexlkit
