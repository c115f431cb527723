// The random-sequence campaign of the disk engine: generated scripts over two or three image disks,
// judged by the peers after every run (see judge.h). CI runs a few seeds; the whole campaign runs by
// hand:
//   SCRIPTS_CAMPAIGN_SCRIPTS=1000 [SCRIPTS_CAMPAIGN_FIRST=1]
//       build/release/test-bin/scripts_campaign_test --gtest_filter='Campaign.Whole'
// One seed alone, its disks and script kept in a folder when a check fails:
//   SCRIPTS_CAMPAIGN_FIRST=SEED SCRIPTS_CAMPAIGN_SCRIPTS=1 SCRIPTS_CAMPAIGN_KEEP=/tmp/seed ...
// Every finding fails; the report counts the scripts that did each kind of thing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "judge.h"
#include "vexlkit/Expect.h"

namespace scripts::campaign {
namespace {

constexpr int kTimeoutMs = 180000;

unsigned statementsFor(uint64_t seed) { return 8 + unsigned(seed % 17); }

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct Tally {
  unsigned scripts = 0, lines = 0, failedSetups = 0;
  std::map<std::string, unsigned> findings;  // by kind
  std::map<std::string, unsigned> features;  // scripts that did it, by what they did
  std::string reproductions;
};

// What a script did that only its output tells: the engine's answers to the generated statements.
const std::vector<std::pair<std::string, std::string>> kSeenInOutput = {
    {"dropped, not carried out", "batches dropped after a failed APPLY"},
    {"the volume was left as it was", "failed volume change undone"},
};

// Runs one script; new findings are test failures with everything needed to rerun it alone.
void runCampaign(const Campaign& c, const std::string& rerun, Tally& t) {
  const uint64_t seed = c.seed;
  CampaignRun run(c);
  std::string why;
  if (!run.build(&why)) {
    ++t.failedSetups;
    ADD_FAILURE() << "seed " << seed << ": " << why << "\n" << c.setupText();
    return;
  }
  Verdict v = run.run(kTimeoutMs);
  ++t.scripts;
  t.lines += unsigned(c.script.size());
  std::string fresh;
  for (const auto& f : v.findings) {
    ++t.findings[kindName(f.kind)];
    fresh += "  " + f.text() + "\n";
  }
  std::set<std::string> features = c.features;
  for (const auto& [said, what] : kSeenInOutput)
    if (v.output.find(said) != std::string::npos) features.insert(what);
  for (const auto& f : features) ++t.features[f];
  std::string did;
  for (const auto& f : features) did += (did.empty() ? "" : ", ") + f;
  std::cout << "seed " << seed << ": " << c.script.size() << " lines, " << int(v.seconds) << " s, " << v.findings.size()
            << " findings; " << did << "\n";
  const char* keep = std::getenv("SCRIPTS_CAMPAIGN_KEEP");
  if (keep && *keep && !v.findings.empty()) run.keep(std::string(keep) + "/seed" + std::to_string(seed));
  if (fresh.empty()) return;
  std::string text = "seed " + std::to_string(seed) + " (rerun: SCRIPTS_CAMPAIGN_FIRST=" + std::to_string(seed) + " " +
                     rerun + "=1)\n" + fresh + "--- setup\n" + c.setupText() + "--- script (" +
                     kDirMark + " = the folder of the script and its archives)\n" + c.text() + "--- output\n" +
                     v.output.substr(0, 6000) + "\n";
  t.reproductions += text;
  ADD_FAILURE() << text;
}

void runSeed(uint64_t seed, Tally& t) {
  Campaign c = generate(seed, statementsFor(seed));
  c.seed = seed;
  runCampaign(c, "SCRIPTS_CAMPAIGN_SCRIPTS", t);
}

void runQueuedSeed(uint64_t seed, Tally& t) { runCampaign(generateQueued(seed), "SCRIPTS_CAMPAIGN_QUEUED", t); }

void report(const Tally& t) {
  std::cout << "campaign: " << t.scripts << " scripts run, " << t.lines << " statement lines ("
            << (t.scripts ? t.lines / t.scripts : 0) << " a script), " << t.failedSetups << " setups failed\n";
  for (const auto& [k, n] : t.findings) std::cout << "  found: " << k << ": " << n << "\n";
  for (const auto& [f, n] : t.features) std::cout << "  scripts with " << f << ": " << n << "\n";
}

#define CAMPAIGN_TOOLS                                                                                                \
  "sfdisk", "partx", "blkid", "mkfs.fat", "fsck.fat", "mcopy", "mtype", "mmd", "mdir", "mkntfs", "ntfscp", "ntfscat", \
      "ntfsfix", "mke2fs", "e2fsck", "debugfs"

class CampaignSample : public ::testing::TestWithParam<uint64_t> {};

// A few seeds in CI, each its own test so that they run side by side.
TEST_P(CampaignSample, ScriptLeavesEveryDiskSound) {
  VEXLKIT_SKIP_WITHOUT(CAMPAIGN_TOOLS);
  Tally t;
  runSeed(GetParam(), t);
  report(t);
}

// Chosen for what they reach: a failed APPLY whose later batches are dropped (2, 57), a refused
// CREATE (2, 25), restores into larger partitions (1, 2, 5, 25, 57), a whole-disk restore (3), a
// copy from a GPT disk (57), a CONVERT TO FAT32 carried out (25, 67) and plain (select) file copies
// read back by the peers (67).
INSTANTIATE_TEST_SUITE_P(Seeds, CampaignSample, ::testing::Values(1, 2, 3, 5, 25, 57, 67));

// The seeds from SCRIPTS_CAMPAIGN_FIRST on, as many as `count_variable` says.
void runSeeds(const char* count_variable, void (*one)(uint64_t, Tally&)) {
  uint64_t count = envNumber(count_variable, 0);
  if (count == 0) GTEST_SKIP() << count_variable << "=N runs N scripts";
  VEXLKIT_SKIP_WITHOUT(CAMPAIGN_TOOLS);
  uint64_t first = envNumber("SCRIPTS_CAMPAIGN_FIRST", 1);
  Tally t;
  for (uint64_t seed = first; seed < first + count; ++seed) one(seed, t);
  report(t);
}

// The whole campaign: SCRIPTS_CAMPAIGN_SCRIPTS seeds.
TEST(Campaign, Whole) { runSeeds("SCRIPTS_CAMPAIGN_SCRIPTS", runSeed); }

// The queued-state scripts: statements on what queued batches leave, one APPLY ALL, each disk's
// table held against the model the generator computed from the statements alone, and the bytes of
// every partition no changing statement named compared.
class QueuedSample : public ::testing::TestWithParam<uint64_t> {};

TEST_P(QueuedSample, OneApplyLeavesWhatTheStatementsSay) {
  VEXLKIT_SKIP_WITHOUT(CAMPAIGN_TOOLS);
  Tally t;
  runQueuedSeed(GetParam(), t);
  report(t);
}

INSTANTIATE_TEST_SUITE_P(Seeds, QueuedSample, ::testing::Values(1, 2, 3));

// SCRIPTS_CAMPAIGN_QUEUED queued-state scripts.
TEST(Campaign, Queued) { runSeeds("SCRIPTS_CAMPAIGN_QUEUED", runQueuedSeed); }

}  // namespace
}  // namespace scripts::campaign
