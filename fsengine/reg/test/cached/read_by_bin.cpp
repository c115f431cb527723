// Runs the unit tests it is linked with on hives read bin by bin, with no cache budget: every bin
// an operation did not reach leaves memory when it ends, so a cell used past its operation shows.
#include "reg.h"

namespace {
const bool kReadByBin = (RegSetCacheLimits(0, 0), true);
}  // namespace
