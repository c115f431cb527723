// vexlkit: GoogleTest checks shared by the drivers' tests (include only from test programs).
//
//   VEXLKIT_SKIP_WITHOUT("mkfs.fat", "fsck.fat");                 // GTEST_SKIP with the missing names
//   EXPECT_TRUE(vexlkit::PeerClean({"fsck.fat", "-n", image}));   // exit 0, else its output is shown
//   vexlkit::ExpectTreeEquals(volume.Shell(), hostDir);           // names, kinds, sizes and bytes
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexlkit/KernelJudge.h"
#include "vexlkit/Tools.h"

class VexlVolume;

// Skips the current test, naming what is missing, unless every program is installed.
#define VEXLKIT_SKIP_WITHOUT(...)                                                           \
    do {                                                                                    \
        const std::string vexlkit_missing_ = ::vexlkit::MissingPrograms({__VA_ARGS__});     \
        if (!vexlkit_missing_.empty()) GTEST_SKIP() << vexlkit_missing_;                    \
    } while (0)

// Skips the current test unless the kernel judge (qemu, Debian's kernel, a static busybox) can run.
#define VEXLKIT_SKIP_WITHOUT_KERNEL_JUDGE()                                                 \
    do {                                                                                    \
        const std::string vexlkit_missing_ = ::vexlkit::KernelJudge::Missing();             \
        if (!vexlkit_missing_.empty()) GTEST_SKIP() << vexlkit_missing_;                    \
    } while (0)

namespace vexlkit {

// Runs a checker (e.g. {"e2fsck", "-fn", image}) and succeeds when it exits 0; otherwise the failure
// names the command line, its exit status and everything it printed.
::testing::AssertionResult PeerClean(const std::vector<std::string>& checker, const RunOptions& options = {});

// The tree below "/" of a mounted volume holds the same directories and regular files as hostDir:
// the same names (exact bytes, UTF-8), kinds, sizes and contents. Every difference is a failure that
// names the path. Host entries that are neither files nor directories (links, devices) are passed over.
void ExpectTreeEquals(VexlVolume& volume, const std::string& hostDir);

// What the comparisons with a kernel listing leave out or add.
struct ListingCompare {
    std::vector<std::string> ignore;  // paths ("/lost+found", "/.journal") left out on both sides, with what is below
    bool modes = false;               // host trees: the permission bits must match too
};

// The tree below "/" of a mounted volume, walked as WalkTree does, holds the listing's directories and
// regular files: the same paths, kinds, sizes and SHA-256 of the bytes read through the engine. Links and
// other entries of the listing are passed over on both sides. Every difference names the path.
void ExpectVolumeMatchesListing(VexlVolume& volume, const KernelListing& listing, const ListingCompare& compare = {});

// A kernel listing holds the host folder's tree: paths, kinds (file, directory, link, other), sizes,
// SHA-256 of files, link targets, and permission bits when compare.modes.
void ExpectListingMatchesHostTree(const KernelListing& listing, const std::string& hostDir,
                                  const ListingCompare& compare = {});

}  // namespace vexlkit
