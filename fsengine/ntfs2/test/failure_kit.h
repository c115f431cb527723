// What the NTFS failure campaigns share: the files a volume holds before the workload (the
// "not cleanly unmounted" mark is read with power_cut.h's MarkedDirty).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "power_cut.h"
#include "shell_kit.h"
#include "base/ByteOrder.h"
#include "vexlkit/Pattern.h"

namespace ntfskit {

// Puts /old/f0.bin .. /old/f2.bin on a mounted volume and unmounts it; the files come back through
// settled. False when a step failed.
inline bool PutOldFiles(MountedNtfs& m, std::vector<std::pair<std::string, std::string>>* settled) {
    if (m.status != VEXL_SUCCESS || m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/old") != VEXL_SUCCESS) return false;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "/old/f" + std::to_string(i) + ".bin";
        const std::string data = vexlkit::Pattern(3000 + 5000 * i, 100 + i);
        if (m.WriteFile(name, data) != VEXL_SUCCESS) return false;
        settled->push_back({name, data});
    }
    return m.Unmount() == VEXL_SUCCESS;
}

}  // namespace ntfskit
