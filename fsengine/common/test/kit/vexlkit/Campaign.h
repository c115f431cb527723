// vexlkit: a power-cut campaign. A workload runs through the volume shell on a recording device; then
// the image is rebuilt after each prefix of its writes (and with the last write torn at a sector
// boundary) and every such crash point is judged:
//   - the engine mounts it (read-only) and walks the tree without a crash or a leak;
//   - every file an earlier completed step left reads back exactly through the engine and the peer
//     reader (a file the cut step was changing may hold its old or its new contents, the file of a
//     put under way any prefix of its new bytes);
//   - the volume is marked dirty, or the peer checker finds it clean;
//   - after the peer's repair those files are still there with their bytes.
//
//   vexlkit::Campaign c("fat32 put", image, VEXL_FS_FAT);
//   c.Put("/a.bin", vexlkit::Pattern(5 << 20, 1));  c.Mkdir("/d");  c.Move("/a.bin", "/d/a.bin");
//   ASSERT_EQ(c.Run(), VEXL_SUCCESS);
//   vexlkit::PeerJudge peer;
//   peer.read = [](const std::string& img, const std::string& path, std::string* out) { ... };
//   peer.markedDirty = [](const std::vector<std::uint8_t>& img) { ... };
//   peer.checkClean = [](const std::string& img) { return Run({"fsck.fat", "-n", img}).code == 0; };
//   peer.repair = [](const std::string& img) { return Run({"fsck.fat", "-a", img}).code != -1; };
//   vexlkit::CampaignReport r = c.Judge(peer, {/*points*/ 24});
//   EXPECT_EQ(r.failed, 0u) << r.Text();
//
// CI judges a sample of the crash points (evenly spread, every step boundary kept);
// VEXLKIT_FULL_CAMPAIGN=1 in the environment judges them all. Each Judge prints one line:
// "campaign <name>: <points> points judged, <failed> failed (<writes> writes, <flushes> flushes)".
// VEXLKIT_CAMPAIGN_KEEP=<folder> keeps the image of every failed point there.
//
// The same workload also runs with one failure injected: the n-th allocation of the kit's MemoryOps,
// or the n-th device read or write, for every n of a whole run (sampled in CI):
//   vexlkit::CampaignReport a = c.JudgeFailures(vexlkit::FailureKind::kAllocation, peer, {12});
// (options.alsoFail adds fixed failure numbers to the sample, so that a point once found faulty is
// judged in every run.)
// Each run must end in statuses, free every block it took, and leave the image unchanged or one that
// passes as a crash point after the steps that succeeded (so never marked clean when the checker
// finds faults; with options.dirtyAfterDeviceFailure a device failure mid-change must leave the dirty
// mark whatever the checker says). The report line: "campaign <name> <kind> failures: <runs> runs judged, <failed> failed".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vexl/Status.h"
#include "vexlkit/Devices.h"
#include "vexlkit/RecordingDevice.h"

class VexlVolume;

namespace vexlkit {

class MountedVolume;

// What the peer tools say about an image file (any member may be left empty: that judgement is skipped).
struct PeerJudge {
    // The file's bytes as the peer reader sees them; false when it cannot read it.
    std::function<bool(const std::string& image, const std::string& path, std::string* out)> read;
    // The volume carries its "not cleanly unmounted" mark.
    std::function<bool(const std::vector<std::uint8_t>& image)> markedDirty;
    // The checker, in its no-change mode, finds nothing to mend.
    std::function<bool(const std::string& image)> checkClean;
    // The checker mends the image in place; false when it could not run.
    std::function<bool(const std::string& image)> repair;
    // The peer refuses the whole volume for a state no writer without a journal avoids at some cut
    // (NTFS: a record written to $MFT and not yet to $MFTMirr); only the judgement after the repair
    // counts there.
    std::function<bool(const std::vector<std::uint8_t>& image)> refusedWhole;
};

struct CampaignOptions {
    std::size_t points = 24;  // crash points judged in a sampled run (0: all of them)
    bool torn = true;         // also judge each write torn halfway (at a sector boundary)
    bool peerRead = true;     // read the settled files through the peer reader
    // JudgeFailures: failure numbers judged besides the sample (points a fault was once found at).
    std::vector<std::uint64_t> alsoFail = {};
    // A put of a new file under way leaves no file or the whole of it (else any prefix of its bytes).
    bool wholeNewFiles = false;
    std::size_t peerFiles = 0;  // settled files the peer reads at a point, spread over them (0: all)
    // JudgeFailures: a device read or write failure that a step or the unmount answered leaves the
    // volume marked dirty, unless the image is as a clean run leaves it after the steps that
    // succeeded, with or without the failed one (nothing of it, or all of it, reached the disk).
    // Needs peer.markedDirty.
    bool dirtyAfterDeviceFailure = false;
};

struct CampaignReport {
    std::string name;
    std::size_t writes = 0;
    std::size_t flushes = 0;
    std::size_t points = 0;  // crash points judged
    std::size_t failed = 0;  // points with at least one failure
    std::vector<std::string> failures;  // one line per failure (the first 50 kept)
    std::string Text() const;
};

// One crash point: the first `writes` writes, the last one cut to keepBytes when torn.
enum class FailureKind { kAllocation, kRead, kWrite };

// One step of the workload as a peer writer performs it (Campaign::RunPeer): kind "put", "mkdir",
// "rmdir", "delete" or "move", the paths, and for a put a host file holding the new bytes.
struct PeerStep {
    std::string kind, a, b, hostFile;
};
// Performs the step on the image file with the extra environment given (which logs the writes) and
// answers false when the peer failed.
using PeerWriter =
    std::function<bool(const PeerStep& step, const std::string& image, const std::vector<std::string>& env)>;

struct CrashPoint {
    std::size_t writes = 0;
    bool torn = false;
    std::uint64_t keepBytes = 0;
};

class Campaign {
public:
    Campaign(std::string name, std::vector<std::uint8_t> image, std::uint32_t typeMask, std::uint32_t mountOptions = 0);

    // The workload, run in this order by Run. Paths are absolute UTF-8 paths.
    void Put(const std::string& path, const std::string& data);
    void Mkdir(const std::string& path);
    void Rmdir(const std::string& path);
    void Delete(const std::string& path);
    void Move(const std::string& from, const std::string& to);
    // Files and folders that are on the image before the workload and must survive every cut.
    void Settled(const std::string& path, const std::string& data);

    // Mounts the image on a recording device, runs the steps and unmounts; answers the first failure.
    VexlStatus Run();
    // Instead of Run: the peer writer performs the steps on an image file while a preloaded library
    // logs its writes (offsets, bytes, fsync marks); they are replayed as if recorded here, and Judge
    // judges them alike. False (with the reason in *why) when a step failed or the log is incomplete.
    bool RunPeer(const PeerWriter& writer, std::string* why);
    // Judges the crash points (sampled unless options.points is 0 or VEXLKIT_FULL_CAMPAIGN is set) and
    // prints the report line.
    CampaignReport Judge(const PeerJudge& peer, const CampaignOptions& options = {});

    // After Run: the recorded writes, the image at the end, the write index where each step ended.
    std::size_t Writes() const noexcept { return recording_ ? recording_->WriteLog().size() : 0; }
    const std::vector<std::uint8_t>& Final() const noexcept { return final_; }
    std::vector<std::uint8_t> ImageAt(const CrashPoint& point) const;

    // Runs the workload again and again with one failure of the kind injected (needs no Run first).
    CampaignReport JudgeFailures(FailureKind kind, const PeerJudge& peer, const CampaignOptions& options = {}) const;

private:
    struct Step {
        enum Kind { kPut, kMkdir, kRmdir, kDelete, kMove } kind;
        std::string a, b, data;
    };
    struct State {
        std::map<std::string, std::string> files;
        std::set<std::string> dirs;
    };
    struct FailureRun {
        VexlStatus status = VEXL_SUCCESS;  // the first failure of the mount, a step or the unmount
        std::size_t completed = 0;          // steps that succeeded
        std::uint64_t events = 0;           // allocations, reads or writes of the run
        std::string leak;                   // the memory report when blocks were left
        std::vector<std::uint8_t> image;
    };
    static void Apply(const Step& step, State* state);
    static VexlStatus RunStep(MountedVolume& m, const Step& step);
    // The first `steps` steps only when steps is below their count.
    FailureRun RunFailing(FailureKind kind, std::uint64_t n, std::size_t steps = SIZE_MAX) const;
    // stepFailed: the step after the completed ones answered a failure (its put promises no bytes).
    void JudgeImage(const std::vector<std::uint8_t>& image, std::size_t completed, bool stepFailed,
                    const std::string& where,
                    const PeerJudge& peer, const CampaignOptions& options, const std::string& scratch,
                    std::vector<std::string>* failures) const;
    std::vector<CrashPoint> Points(const CampaignOptions& options) const;
    void JudgePoint(const CrashPoint& point, const PeerJudge& peer, const CampaignOptions& options,
                    const std::string& scratch, std::vector<std::string>* failures) const;

    std::string name_;
    std::vector<std::uint8_t> image_;
    std::vector<std::uint8_t> final_;
    std::uint32_t typeMask_;
    std::uint32_t mountOptions_;
    std::vector<Step> steps_;
    State settled_;
    std::unique_ptr<MemoryDevice> disk_;
    std::unique_ptr<RecordingDevice> recording_;
    std::vector<std::size_t> stepEnd_;  // writes recorded when step i returned (the mount's are before step 0)
};

// A short mixed workload over a volume that holds /old/f1.bin and /old/f2.bin: put /a.bin, mkdir /d,
// put /d/b.bin, overwrite /a.bin longer, move /old/f1.bin into /d, delete /old/f2.bin.
void AddSmallWorkload(Campaign* campaign);

// True when the environment asks for full campaigns (VEXLKIT_FULL_CAMPAIGN set and not "0").
bool FullCampaigns();

}  // namespace vexlkit
