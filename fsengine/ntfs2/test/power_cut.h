// Power cuts replayed on NTFS volumes: a device that records every write of a workload, the image as
// it was after any prefix of those writes, and the marks where each operation of the workload ended.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <map>
#include <string>
#include <vector>

#include <chrono>
#include <filesystem>
#include <thread>

#include "shell_kit.h"
#include "base/ByteOrder.h"
#include "vexl/Host.h"
#include "vexlkit/Campaign.h"
#include "vexlkit/Devices.h"
#include "vexlkit/MountedVolume.h"
#include "vexlkit/PeerJudges.h"
#include "vexlkit/RecordingDevice.h"

namespace ntfskit {

// The device after the first n writes of a recording, moved forward from the last call when n did
// not go back (a campaign walks its prefixes in order; the kit's ImageAfter starts from the base).
class Replay {
public:
    explicit Replay(const vexlkit::RecordingDevice& recording) : recording_(recording) {}
    const std::vector<std::uint8_t>& After(std::size_t n) {
        const auto& log = recording_.WriteLog();
        if (n < done_ || image_.empty()) {
            image_ = recording_.Base();
            done_ = 0;
        }
        for (; done_ < n && done_ < log.size(); ++done_)
            std::memcpy(image_.data() + log[done_].offset, log[done_].bytes.data(), log[done_].bytes.size());
        return image_;
    }

private:
    const vexlkit::RecordingDevice& recording_;
    std::vector<std::uint8_t> image_;
    std::size_t done_ = 0;
};

// One operation of a workload through the volume shell.
struct CutStep {
    enum Kind { kPut, kMkdir, kRmdir, kDelete, kMove } kind;
    std::string path;
    std::string data;  // kPut: the contents; kMove: the new path
};

inline CutStep Put(std::string path, std::string data) { return {CutStep::kPut, std::move(path), std::move(data)}; }
inline CutStep Mkdir(std::string path) { return {CutStep::kMkdir, std::move(path), {}}; }
inline CutStep Rmdir(std::string path) { return {CutStep::kRmdir, std::move(path), {}}; }
inline CutStep Delete(std::string path) { return {CutStep::kDelete, std::move(path), {}}; }
inline CutStep Move(std::string from, std::string to) { return {CutStep::kMove, std::move(from), std::move(to)}; }

inline VexlStatus RunStep(vexlkit::MountedVolume& m, const CutStep& s) {
    switch (s.kind) {
        case CutStep::kPut: return m.WriteFile(s.path, s.data);
        case CutStep::kMkdir: return m.Shell().CreateDirectory(VEXL_NAME_8BIT, s.path.c_str());
        case CutStep::kRmdir: return m.Shell().RemoveDirectory(VEXL_NAME_8BIT, s.path.c_str());
        case CutStep::kDelete: return m.Shell().DeleteFile(VEXL_NAME_8BIT, s.path.c_str());
        case CutStep::kMove: return m.Shell().Rename(VEXL_NAME_8BIT, s.path.c_str(), s.data.c_str());
    }
    return VEXL_ERR_INVALID_PARAMETER;
}

// The files of a workload: path -> contents after each completed step.
using CutFiles = std::map<std::string, std::string>;

inline void ApplyStep(CutFiles* files, const CutStep& s) {
    if (s.kind == CutStep::kPut) (*files)[s.path] = s.data;
    if (s.kind == CutStep::kDelete) files->erase(s.path);
    if (s.kind == CutStep::kMove && files->count(s.path) != 0) {
        (*files)[s.data] = (*files)[s.path];
        files->erase(s.path);
    }
}

// What a crash point promises: the files earlier steps completed, and the file a step in flight
// moves, at its old path or its new one (the file a put in flight replaces may hold either).
struct CutPoint {
    std::size_t writes = 0;  // the prefix length
    std::size_t step = 0;    // the step in flight
    CutFiles files;          // must read back exactly
    std::string movedFrom, movedTo, movedData;
};

// Runs the steps through the shell over a recording device; answers the write count after each step
// (a step that fails ends the test).
class RecordedWorkload {
public:
    RecordedWorkload(vexlkit::MemoryDevice& device, std::vector<CutStep> steps)
        : recorder(device), replay(recorder), steps_(std::move(steps)) {}

    // Mounts the recorder as NTFS and runs every step; false (with a message) when one fails.
    bool Run(std::string* why) {
        vexlkit::MountedVolume m;
        if (VexlStatus s = m.Mount(recorder, VEXL_FS_NTFS); s != VEXL_SUCCESS) {
            *why = "mount: " + std::to_string(s);
            return false;
        }
        for (const CutStep& s : steps_) {
            if (VexlStatus r = RunStep(m, s); r != VEXL_SUCCESS) {
                *why = "step on " + s.path + ": " + std::to_string(r);
                return false;
            }
            ends_.push_back(recorder.WriteLog().size());
        }
        return m.Unmount() == VEXL_SUCCESS;
    }

    // The crash point after n writes.
    CutPoint Point(std::size_t n) const {
        CutPoint p;
        p.writes = n;
        std::size_t i = 0;
        for (; i < steps_.size() && ends_[i] <= n; ++i) ApplyStep(&p.files, steps_[i]);
        p.step = i;
        if (i < steps_.size()) {
            const CutStep& s = steps_[i];
            if (s.kind == CutStep::kPut || s.kind == CutStep::kDelete) p.files.erase(s.path);
            if (s.kind == CutStep::kMove && p.files.count(s.path) != 0) {
                p.movedFrom = s.path;
                p.movedTo = s.data;
                p.movedData = p.files[s.path];
                p.files.erase(s.path);
            }
        }
        return p;
    }

    // The prefixes to judge: every one when VEXLKIT_FULL_CAMPAIGN is set, else every stride-th and, with
    // unusualWhole, every one inside the steps that write more than most (index growth, large files).
    std::vector<std::size_t> Sample(std::size_t stride, bool unusualWhole = true) const {
        const bool full = vexlkit::FullCampaigns();
        std::vector<std::size_t> counts;
        for (std::size_t i = 0; i < ends_.size(); ++i) counts.push_back(ends_[i] - (i == 0 ? 0 : ends_[i - 1]));
        std::vector<std::size_t> sorted = counts;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t usual = sorted.empty() ? 0 : sorted[sorted.size() / 2];
        // at most eight of the unusual steps whole in a sampled run, spread over the workload
        std::vector<std::size_t> unusual;
        for (std::size_t i = 0; i < ends_.size(); ++i)
            if (unusualWhole && counts[i] > usual) unusual.push_back(i);
        std::vector<bool> whole(ends_.size(), full);
        for (std::size_t k = 0; k < unusual.size(); ++k)
            if (unusual.size() <= 8 || k * 8 / unusual.size() != (k + 1) * 8 / unusual.size()) whole[unusual[k]] = true;
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < ends_.size(); ++i) {
            const std::size_t from = i == 0 ? 0 : ends_[i - 1];
            const bool all = whole[i];
            for (std::size_t n = from; n < ends_[i]; ++n)
                if (all || n % stride == 0) out.push_back(n);
        }
        out.push_back(recorder.WriteLog().size());
        return out;
    }

    vexlkit::RecordingDevice recorder;
    Replay replay;

private:
    std::vector<CutStep> steps_;
    std::vector<std::size_t> ends_;
};

// A file's contents through the engine, "<missing>" when it cannot be read.
inline std::string EngineRead(vexlkit::MountedVolume& m, const std::string& path) {
    std::string out;
    return m.ReadFile(path, &out) == VEXL_SUCCESS ? out : std::string("<missing>");
}

// The engine's judgement of a crash point: it mounts, lists every directory of the promised files
// and reads each of them back exactly. Answers the faults found ("" when none).
inline std::string EngineJudge(const std::vector<std::uint8_t>& image, const CutPoint& p, bool* dirty = nullptr) {
    vexlkit::MountedVolume m;
    if (VexlStatus s = m.MountBytes(image, VEXL_FS_NTFS); s != VEXL_SUCCESS) return "mount " + std::to_string(s);
    std::string faults;
    if (dirty != nullptr) {
        std::uint32_t state = 0;
        m.Volume()->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, nullptr, 0, &state, nullptr);
        *dirty = state == 1;
    }
    std::vector<vexlkit::ListedEntry> listed;
    if (m.List("/", &listed) != VEXL_SUCCESS) faults += " list /";
    // every promised name listed in its directory; the bytes of all of them in a full run, else of
    // a spread of them
    std::map<std::string, std::vector<std::string>> listings;
    const bool full = vexlkit::FullCampaigns();
    const std::size_t spread = full || p.files.size() <= 16 ? 1 : p.files.size() / 16;
    std::size_t i = 0;
    for (const auto& [path, data] : p.files) {
        const std::size_t slash = path.rfind('/');
        const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
        if (listings.count(dir) == 0) listings[dir] = m.Names(dir);
        const std::vector<std::string>& names = listings[dir];
        if (std::find(names.begin(), names.end(), path.substr(slash + 1)) == names.end())
            faults += " unlisted " + path;
        else if ((i % spread == 0 || i + 1 == p.files.size()) && EngineRead(m, path) != data)
            faults += " " + path;
        ++i;
    }
    if (!p.movedFrom.empty() && EngineRead(m, p.movedFrom) != p.movedData && EngineRead(m, p.movedTo) != p.movedData)
        faults += " moved " + p.movedFrom;
    if (VexlStatus s = m.Unmount(); s != VEXL_SUCCESS) faults += " unmount " + std::to_string(s);
    return faults;
}

// Whether records 0 to 3 of $MFT and of $MFTMirr differ in an image (the boot sector tells where
// both lie); a region of those records in $MFT or in the mirror comes back through `mft` and `mirror`.
inline bool MirrorDiffers(const std::vector<std::uint8_t>& image, std::uint64_t* mft = nullptr,
                          std::uint64_t* mirror = nullptr, std::uint64_t* bytes = nullptr) {
    auto le = [&](std::size_t at, int n) {
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | image[at + i];
        return v;
    };
    const std::uint64_t cluster = le(0x0B, 2) * image[0x0D];
    const auto perRecord = static_cast<std::int8_t>(image[0x40]);
    const std::uint64_t record = perRecord < 0 ? std::uint64_t(1) << -perRecord : perRecord * cluster;
    const std::uint64_t a = le(0x30, 8) * cluster, b = le(0x38, 8) * cluster, n = 4 * record;
    if (mft != nullptr) *mft = a;
    if (mirror != nullptr) *mirror = b;
    if (bytes != nullptr) *bytes = n;
    return std::memcmp(image.data() + a, image.data() + b, n) != 0;
}

// A mirror that differs after n writes is a fault unless the last write was one of the pair that
// writes a record of the four to $MFT and to the mirror.
inline bool MirrorFault(const vexlkit::RecordingDevice& r, const std::vector<std::uint8_t>& image, std::size_t n) {
    std::uint64_t mft = 0, mirror = 0, bytes = 0;
    if (!MirrorDiffers(image, &mft, &mirror, &bytes)) return false;
    if (n == 0) return true;
    const vexlkit::RecordedWrite& w = r.WriteLog()[n - 1];
    auto overlaps = [&](std::uint64_t at) { return w.offset < at + bytes && at < w.offset + w.bytes.size(); };
    return !overlaps(mft) && !overlaps(mirror);
}

// Whether $Volume (record 3) carries the "not cleanly unmounted" flag (the kit's reading of it).
inline bool MarkedDirty(const std::vector<std::uint8_t>& image) { return vexlkit::NtfsMarkedDirty(image); }

// The ntfs-3g tools as a campaign's judge: ntfscat reads each file on its own, ntfsfix -n must find
// nothing to mend on a volume not marked dirty, ntfsfix repairs. libntfs refuses a volume whose
// $MFTMirr differs from $MFT, which every writer leaves between its two writes of one of the first
// records: there only what ntfsfix makes of it is judged.
inline vexlkit::PeerJudge PeerJudge() {
    vexlkit::PeerJudge judge = vexlkit::NtfsPeerJudge();
    judge.refusedWhole = [](const std::vector<std::uint8_t>& img) { return MirrorDiffers(img); };
    return judge;
}

// Whether a FUSE file system is mounted at the folder (its device differs from its parent's).
inline bool Mounted(const std::string& folder) {
    struct stat a, b;
    return ::stat(folder.c_str(), &a) == 0 && ::stat((folder + "/..").c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

// ntfs-3g as a campaign's writer: each step mounts the image (the daemon kept in the foreground with
// the write logger preloaded), does its change with the usual programs, syncs, unmounts and waits
// for the daemon's end, so that every write of the step is logged before the next begins.
class Ntfs3gWriter {
public:
    explicit Ntfs3gWriter(std::string mountPoint) : mnt_(std::move(mountPoint)) {}

    // "" when an ntfs-3g mount can be made here, else why not; it mounts and unmounts the scratch image.
    std::string Probe(const std::string& scratch) {
        if (!vexlkit::HaveProgram("ntfs-3g")) return "ntfs-3g is absent";
        if (!std::filesystem::exists("/dev/fuse")) return "/dev/fuse is absent";
        return Step({"probe", "", "", ""}, scratch, {}) ? "" : "ntfs-3g cannot mount here: " + failure_;
    }

    bool Step(const vexlkit::PeerStep& step, const std::string& image, const std::vector<std::string>& env) {
        std::error_code ec;
        std::filesystem::create_directories(mnt_, ec);
        vexlkit::StartedProgram daemon;
        vexlkit::RunOptions o;
        o.env = env;
        if (!daemon.Start({"ntfs-3g", "-o", "no_detach", image, mnt_}, o)) return Failed("ntfs-3g does not start");
        for (int i = 0; i < 1000 && !Mounted(mnt_) && daemon.Running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!Mounted(mnt_)) {
            daemon.Wait(1000);
            return Failed("no mount");
        }
        const std::string a = mnt_ + step.a, b = mnt_ + step.b;
        std::vector<std::string> args;
        if (step.kind == "put") args = {"cp", step.hostFile, a};
        if (step.kind == "mkdir") args = {"mkdir", a};
        if (step.kind == "rmdir") args = {"rmdir", a};
        if (step.kind == "delete") args = {"rm", a};
        if (step.kind == "move") args = {"mv", a, b};
        const bool done = args.empty() || vexlkit::RunProgram(args) == 0;
        if (!done) failure_ = step.kind + " " + step.a + " failed";
        vexlkit::RunProgram({"sync", "-f", mnt_});
        const bool unmounted = UnmountFuse(mnt_);
        const int code = daemon.Wait();
        if (!unmounted || code != 0) return Failed("unmount: ntfs-3g ended with " + std::to_string(code));
        return done;
    }

private:
    bool Failed(std::string why) {
        failure_ = std::move(why);
        return false;
    }
    std::string mnt_;
    std::string failure_;
};

}  // namespace ntfskit
