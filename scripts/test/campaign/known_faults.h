// Faults of the disk engine that are known and being mended: a finding that one of these explains is
// shown as "expected until fixed" and does not fail the campaign. Each entry names its fault and
// matches narrowly (the kind of finding and what the script did); delete an entry once its fix has
// landed, and the campaign holds the engine to it from then on.
#pragma once
#include <string>
#include <vector>

#include "generator.h"
#include "judge.h"

namespace scripts::campaign {

struct KnownFault {
  const char* name;
  // Whether the finding of a run of the campaign's script (which printed output) is this fault.
  bool (*matches)(const Campaign& c, const Finding& f, const std::string& output);
};

const std::vector<KnownFault>& knownFaults();

// The first known fault that explains the finding, or nullptr for a new one.
const KnownFault* explain(const Campaign& c, const Finding& f, const std::string& output);

}  // namespace scripts::campaign
