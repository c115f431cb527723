// What the wizard's peer tests share when they run a peer program.
#pragma once
#include <vexlkit/Tools.h>

namespace zanttest {
// Standard error joined to the output, for failure messages.
inline vexlkit::RunOptions merged() {
    vexlkit::RunOptions o;
    o.mergeErrors = true;
    return o;
}
}  // namespace zanttest
