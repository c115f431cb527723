// vexlkit: a corruption campaign. A small tree is written to a fresh volume through the engine; then
// mutants of the image are made, each with one metadata sector zeroed or one of its bytes flipped
// (chosen from a seed, so mutant n is the same in every run), or with a damage aimed at one field of
// the format's own structures (Aim: a FAT count, a B-tree child pointer, a loop in a chain...), and
// each mutant is judged:
//   - the volume is mounted for writing as a user would, a new file is put and a folder made (with
//     MutantOptions::moreChanges, a file removed, one put into the new folder, one moved, one grown,
//     one renamed in its folder and one put beside a file whose name is as long);
//   - a change that answers an error (the mount's failure refuses each) writes nothing but the
//     format's error mark (MutantOptions::markSector), and so does an unmount after changes that
//     were all refused;
//   - a change that succeeds leaves every file no change names as the engine and the peer reader
//     read it before (right or not), writes over no sector that held such a file's bytes, and, for
//     an aimed damage of a few bytes put back afterwards, leaves those files reading right; every
//     new file reads as written; the engine left no memory behind, and a volume the checker found
//     clean before the write is marked dirty or still clean after it;
//   - once a refusal for damage put the error mark on the volume (MutantOptions::marked), a new
//     mount answers a put with VEXL_ERR_READ_ONLY and writes nothing;
//   - the engine's reads, before and after the changes, return no 512-byte piece of another file,
//     of the format's own structures (the named regions), or of the file itself at another place
//     (a chain followed past a loop).
// An aimed mutant is also judged with each change alone on a fresh copy (through the engine only),
// as a user who runs one command on the damaged volume.
//
//   vexlkit::MutantCampaign c("fat32", blankImage, VEXL_FS_FAT32);
//   ASSERT_EQ(c.Populate(), VEXL_SUCCESS);                       // the small tree, through the engine
//   c.Region("fat1", reserved, fatSectors);                      // named metadata regions, in sectors
//   c.Aim("fat count", "boot byte 16 = 4", {{16, {4}}});          // a damage aimed at one field
//   vexlkit::MutantReport r = c.Judge(peer, {.knownFailing = {7, 19}});
//   EXPECT_EQ(r.failed, 0u) << r.Text();
//
// Non-blank sectors (not all 0x00 or 0xff) of the named regions are mutated, and those of no region
// that hold no file's bytes ("other": directories, inode blocks, special files). Each mutant picks a
// region, then a sector in it. CI judges the first options.mutants mutants and every aimed one;
// VEXLKIT_FULL_CAMPAIGN=1 judges options.fullMutants, VEXLKIT_MUTANTS=<n> judges n and
// VEXLKIT_MUTANT_SEED=<s> draws them from seed s (the sample is a prefix, so a mutant keeps its
// number). Mutants named in knownFailing are judged and reported apart (still failing, or passing now)
// and do not count as failed. Judge closes with the lines "mutants <name>: ..." and one line of
// figures: "figures <name>: <n> images (<r> random, <a> aimed), <c> commands, <x> refusals judged by
// sectors, <f> images with findings (<class> <k>, ...)", and one line per aimed damage with what
// found it. VEXLKIT_CAMPAIGN_KEEP=<folder> keeps each failing mutant's image, and every aimed one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vexl/Status.h"
#include "vexlkit/Campaign.h"

namespace vexlkit {

// Bytes set at an offset of the image (an aimed damage).
struct Edit {
    std::uint64_t at = 0;
    std::vector<std::uint8_t> bytes;
};

// One mutant: a sector zeroed, or the byte at offset xored with mask; or an aimed damage, its edits.
struct Mutation {
    std::size_t id = 0;
    std::string region;  // an aimed damage: what it changes
    std::string damage;  // an aimed damage: its kind ("fat count"); empty for a random mutant
    std::vector<Edit> edits;
    std::uint64_t sector = 0;
    bool zeroed = false;
    std::uint32_t offset = 0;
    std::uint8_t mask = 0;
    // More sectors changed with it (regions declared with Mirror): the same change at the copy's
    // sector, or a change of its own in the copy.
    struct Also {
        std::uint64_t sector = 0;
        bool zeroed = false;
        std::uint32_t offset = 0;
        std::uint8_t mask = 0;
    };
    std::vector<Also> also;
    bool Aimed() const noexcept { return !damage.empty(); }
    // "mutant 12: sector 2051 (fat1) zeroed" / "... byte 17 ^0x40" / "aimed 3 (fat count): boot byte 16 = 4"
    std::string Text() const;
};

// Aimed mutants are numbered from here, after any random one.
inline constexpr std::size_t kFirstAimed = 100000;

// Whose a 512-byte piece of the volume is: a file's (its path as first written, the offset in it) or
// the format's structures' (an empty path, the sector).
struct PieceOwner {
    std::string file;
    std::uint64_t offset = 0;
};

// A file as the engine read it: its bytes as far as the read got, and whether the read succeeded.
struct FileRead {
    std::string bytes;
    bool whole = false;
    std::optional<std::string> Whole() const { return whole ? std::optional<std::string>(bytes) : std::nullopt; }
};

struct MutantOptions {
    std::size_t mutants = 24;       // judged in CI
    std::size_t fullMutants = 300;  // judged with VEXLKIT_FULL_CAMPAIGN=1
    std::uint64_t seed = 1;
    std::size_t peerFiles = 6;      // live files the peer reads, spread over the tree (0: all)
    std::set<std::size_t> knownFailing = {};
    // Besides the put and the mkdir: an rm of /old/f0.bin, a put into the new folder, an mv of
    // /top.bin into /d, a growth of /d/sub/g.bin, a rename of /old/f1.bin in its folder and a put of
    // /new.bin (as long a name as /top.bin's). A change that succeeded is expected in the files after
    // it (the removed file gone, the moved ones at their new paths, the grown one longer, the new ones
    // as written); every file no change names still reads the same, and one that does not counts in
    // othersChanged.
    bool moreChanges = false;
    // The sectors a refused change may write: the format's error mark. When set, a change answered
    // an error that wrote any other sector fails the mutant (and so does a mount that failed, or an
    // unmount after every change was refused).
    std::function<bool(std::uint64_t sector)> markSector = {};
    // The image carries the format's error mark. When set, a mutant without it that got it from a
    // change answered VEXL_ERR_CORRUPT is mounted again and must refuse a put as read-only.
    std::function<bool(const std::vector<std::uint8_t>& image)> marked = {};
};

// What a finding is about, for the figures.
enum class FindingClass {
    kRefusalWrote,      // a refused change, failed mount or unmount after refusals wrote beyond the mark
    kWriteAfterMark,    // after the mark, a new mount's put did not answer VEXL_ERR_READ_ONLY, or wrote
    kOtherFileChanged,  // a change succeeded and a file no change named reads otherwise
    kChangeLost,        // a file a change named or made does not read as the changes that succeeded leave it
    kReadForeign,       // a read returned another file's bytes
    kReadSystem,        // a read returned bytes of the format's own structures
    kReadLoop,          // a read returned the file's own bytes again (a chain followed past a loop)
    kMemory,            // memory left by a mount
    kChecker,           // the checker finds faults on a volume left marked clean
};
inline constexpr std::size_t kFindingClasses = 9;
const char* FindingName(FindingClass c);

struct Finding {
    FindingClass cls;
    std::string command;  // the change, "mount", "unmount", "read before", "read after", "put after mark"
    std::string text;
};

struct MutantReport {
    std::string name;
    std::size_t judged = 0;
    std::size_t failed = 0;        // mutants outside knownFailing that failed
    std::size_t refused = 0;       // a write answered an error and the image was left as it was
    std::size_t checkerBefore = 0; // mutants the peer checker already found faults in
    std::size_t succeeded = 0;     // every write of the mutant answered success
    std::size_t noneSucceeded = 0;  // every write of the mutant answered an error
    std::size_t othersChanged = 0;  // mutants after whose writes a file no write named read otherwise
    std::uint64_t slowestMs = 0;    // the longest judgement of one mutant
    std::size_t changesDone = 0;    // writes (put, mkdir, ...) that succeeded, over every mutant
    std::size_t changesRefused = 0;  // writes answered an error (a failed mount refuses each)
    std::vector<std::size_t> failedIds;
    std::vector<std::size_t> knownStillFailing, knownPassing;
    std::vector<std::string> failures;  // one line per failure of a mutant outside knownFailing
    std::vector<std::string> known;     // the same for the known failing ones
    std::size_t random = 0, aimed = 0;  // mutants of each sort judged
    std::size_t commands = 0;           // changes run (a change alone on an aimed mutant counts too)
    std::size_t refusalsJudged = 0;     // refused changes whose written sectors were judged
    std::size_t withFindings = 0;       // mutants with any finding (known ones too)
    std::size_t findings[kFindingClasses] = {};  // mutants with a finding of each class
    // Per aimed damage: "<damage> (<what>)" and what found it ("mkdir: refusal wrote, ...") or "nothing".
    std::vector<std::pair<std::string, std::string>> aimedFound;
    std::string Text() const;
    std::string Figures() const;  // the "figures <name>: ..." line
};

class MutantCampaign {
public:
    MutantCampaign(std::string name, std::vector<std::uint8_t> image, std::uint32_t typeMask);

    // Writes the small tree through the engine (folders /old, /d/sub and /many with files of a few
    // bytes to some tens of kilobytes, sized to reach indirect blocks and index blocks) and unmounts.
    VexlStatus Populate();
    // A named stretch of metadata sectors (512 bytes each); stretches of one name make one region.
    void Region(const std::string& name, std::uint64_t firstSector, std::uint64_t count);
    // Region copy holds the same as region, distance sectors on (the FAT copies): besides single
    // sectors, mutants then change a sector of region and the copy's alike ("<region>+<copy> alike"),
    // or each in its own way ("<region>+<copy> each").
    void Mirror(const std::string& region, const std::string& copy, std::uint64_t distance);
    // A damage aimed at one structure: kind names it in the figures ("fat count"), what says which
    // field and value ("boot byte 16 = 4"). Every run judges every aimed damage.
    void Aim(const std::string& kind, const std::string& what, std::vector<Edit> edits);
    std::size_t AimedCount() const noexcept { return aimed_.size(); }

    const std::vector<std::uint8_t>& Image() const noexcept { return image_; }
    const std::vector<std::pair<std::string, std::string>>& Files() const noexcept { return files_; }

    // The mutants a run judges, in order.
    std::vector<Mutation> Mutations(const MutantOptions& options) const;
    std::vector<std::uint8_t> Mutant(const Mutation& mutation) const;
    // Judges the mutants (peer members left empty are skipped; repair and refusedWhole are not used)
    // and prints the two closing lines.
    MutantReport Judge(const PeerJudge& peer, const MutantOptions& options = {}) const;

private:
    struct MirrorOf {
        std::string region, copy;
        std::uint64_t distance;
    };
    struct Sectors {
        std::string name;
        std::vector<std::uint64_t> list;
        const MirrorOf* mirror = nullptr;  // a group of mirrored regions: its copy changes too
        bool alike = false;
    };
    std::vector<Sectors> Candidates() const;
    // What the judgement of one mutant found.
    struct Outcome {
        bool refused = false, checkerBefore = false, allDone = false, noneDone = false, othersChanged = false;
        std::size_t done = 0, refusedChanges = 0;  // writes that succeeded, and that answered an error
        std::size_t refusalsJudged = 0;
        std::string statuses;  // each change's status and the unmount's
        std::vector<Finding> findings;
        std::vector<FileRead> before;  // the files as the engine read them on the mutant
    };
    // The 512-byte pieces of every file's bytes (also those the changes write) and of the named
    // regions, and whose they are.
    using Pieces = std::unordered_map<std::string, PieceOwner>;
    Pieces IndexPieces() const;
    // only: the index of the one change to run (each change alone), or every change when negative;
    // known: the files as a run on the same mutant read them before its changes.
    Outcome JudgeMutant(const Mutation& mutation, const PeerJudge& peer, const MutantOptions& options,
                        const Pieces& pieces, std::vector<std::uint8_t>* work, const std::string& scratch,
                        int only = -1, const std::vector<FileRead>* known = nullptr) const;

    std::string name_;
    std::vector<std::uint8_t> image_;
    std::uint32_t typeMask_;
    std::vector<std::pair<std::string, std::string>> files_;
    std::vector<std::string> dirs_;
    std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> regions_;
    std::vector<MirrorOf> mirrors_;
    std::vector<Mutation> aimed_;
};

}  // namespace vexlkit
