// vexlkit: a corruption campaign. A small tree is written to a fresh volume through the engine; then
// mutants of the image are made, each with one metadata sector zeroed or one of its bytes flipped
// (chosen from a seed, so mutant n is the same in every run), and each mutant is judged:
//   - the files that read back right through the engine before any write are "live" (and, for the
//     peer reader, the files it reads right);
//   - the volume is mounted for writing as a user would, a new file is put and a folder made;
//   - either the image is byte-identical afterwards (an error answered, or a mount that refused to
//     write), or every live file still reads the same, through the engine and the peer reader, the
//     engine left no memory behind, and a volume the checker found clean before the write is marked
//     dirty or still clean after it. What the checker says before and after is recorded.
//
//   vexlkit::MutantCampaign c("fat32", blankImage, VEXL_FS_FAT32);
//   ASSERT_EQ(c.Populate(), VEXL_SUCCESS);                       // the small tree, through the engine
//   c.Region("fat1", reserved, fatSectors);                      // named metadata regions, in sectors
//   vexlkit::MutantReport r = c.Judge(peer, {.knownFailing = {7, 19}});
//   EXPECT_EQ(r.failed, 0u) << r.Text();
//
// Non-blank sectors (not all 0x00 or 0xff) of the named regions are mutated, and those of no region
// that hold no file's bytes ("other": directories, inode blocks, special files). Each mutant picks a
// region, then a sector in it. CI judges the first options.mutants mutants; VEXLKIT_FULL_CAMPAIGN=1
// judges options.fullMutants (the sample is their prefix, so a mutant keeps its number). Mutants named
// in knownFailing are judged and reported apart (still failing, or passing now) and do not count as
// failed. The report line: "mutants <name>: <n> judged, <f> failed, <r> refused the write, <k> known
// failing (<s> still fail), slowest <ms> ms". VEXLKIT_CAMPAIGN_KEEP=<folder> keeps each failing mutant's image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vexl/Status.h"
#include "vexlkit/Campaign.h"

namespace vexlkit {

// One mutant: a sector zeroed, or the byte at offset xored with mask.
struct Mutation {
    std::size_t id = 0;
    std::string region;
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
    std::string Text() const;  // "mutant 12: sector 2051 (fat1) zeroed" / "... byte 17 ^0x40"
};

struct MutantOptions {
    std::size_t mutants = 24;       // judged in CI
    std::size_t fullMutants = 300;  // judged with VEXLKIT_FULL_CAMPAIGN=1
    std::uint64_t seed = 1;
    std::size_t peerFiles = 6;      // live files the peer reads, spread over the tree (0: all)
    std::set<std::size_t> knownFailing = {};
    // After the put and the mkdir, more writes as a user makes them: a put into the new folder, an rm,
    // an mv into another folder and a growth of a file; the judge follows the files they touch.
    bool moreWrites = false;
};

struct MutantReport {
    std::string name;
    std::size_t judged = 0;
    std::size_t failed = 0;        // mutants outside knownFailing that failed
    std::size_t refused = 0;       // the write answered an error and left the image as it was
    std::size_t checkerBefore = 0; // mutants the peer checker already found faults in
    std::size_t succeeded = 0;     // every write of the mutant answered success
    std::size_t noneSucceeded = 0;  // every write of the mutant answered an error
    std::size_t othersChanged = 0;  // mutants after whose writes a file no write touched read otherwise
    std::uint64_t slowestMs = 0;    // the longest judgement of one mutant
    std::vector<std::size_t> failedIds;
    std::vector<std::size_t> knownStillFailing, knownPassing;
    std::vector<std::string> failures;  // one line per failure of a mutant outside knownFailing
    std::vector<std::string> known;     // the same for the known failing ones
    std::string Text() const;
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

    const std::vector<std::uint8_t>& Image() const noexcept { return image_; }
    const std::vector<std::pair<std::string, std::string>>& Files() const noexcept { return files_; }

    // The mutants a run judges, in order.
    std::vector<Mutation> Mutations(const MutantOptions& options) const;
    std::vector<std::uint8_t> Mutant(const Mutation& mutation) const;
    // Judges the mutants (peer members left empty are skipped; repair and refusedWhole are not used)
    // and prints the report line.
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
    void JudgeMutant(const Mutation& mutation, const PeerJudge& peer, const MutantOptions& options,
                     std::vector<std::uint8_t>* work, const std::string& scratch, bool* refused, bool* checkerBefore,
                     std::vector<std::string>* failures, bool* succeeded, bool* noneSucceeded,
                     bool* othersChanged) const;

    std::string name_;
    std::vector<std::uint8_t> image_;
    std::uint32_t typeMask_;
    std::vector<std::pair<std::string, std::string>> files_;
    std::vector<std::string> dirs_;
    std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> regions_;
    std::vector<MirrorOf> mirrors_;
};

}  // namespace vexlkit
