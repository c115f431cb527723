// What the NTFS failure campaigns share: the files a volume holds before the workload, and the
// "not cleanly unmounted" mark read from an image's bytes without the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shell_kit.h"
#include "vexl/ByteOrder.h"
#include "vexlkit/Pattern.h"

namespace ntfskit {

// The flags of $Volume's VOLUME_INFORMATION read straight from the bytes (boot sector, $MFT record 3,
// its update sequence, its attributes): bit 0 is the "not cleanly unmounted" mark.
inline bool MarkedDirty(const std::vector<std::uint8_t>& img) {
    if (img.size() < 512) return false;
    const std::uint64_t sector = Vexl::LoadLe16(&img[0x0B]);
    const std::uint64_t cluster = sector * img[0x0D];
    const auto perRecord = static_cast<std::int8_t>(img[0x40]);
    if (perRecord == 0 || perRecord < -16) return false;
    const std::uint64_t recordSize = perRecord < 0 ? std::uint64_t(1) << -perRecord : perRecord * cluster;
    const std::uint64_t at = Vexl::LoadLe64(&img[0x30]) * cluster + 3 * recordSize;
    if (sector < 256 || recordSize < sector || recordSize > 65536 || at > img.size() || img.size() - at < recordSize)
        return false;
    std::vector<std::uint8_t> r(img.begin() + static_cast<std::ptrdiff_t>(at),
                                img.begin() + static_cast<std::ptrdiff_t>(at + recordSize));
    const std::uint32_t usa = Vexl::LoadLe16(&r[4]), usaCount = Vexl::LoadLe16(&r[6]);
    if (usaCount == 0 || usa + 2 * usaCount > recordSize || (usaCount - 1) * 512 > recordSize) return false;
    for (std::uint32_t i = 1; i < usaCount; ++i) {
        r[i * 512 - 2] = r[usa + 2 * i];
        r[i * 512 - 1] = r[usa + 2 * i + 1];
    }
    for (std::uint32_t a = Vexl::LoadLe16(&r[0x14]); a + 24 <= recordSize;) {
        const std::uint32_t type = Vexl::LoadLe32(&r[a]), length = Vexl::LoadLe32(&r[a + 4]);
        if (type == 0xFFFFFFFFu || length < 24 || length > recordSize - a) return false;
        if (type == 0x70 && r[a + 8] == 0) {
            const std::uint32_t value = a + Vexl::LoadLe16(&r[a + 0x14]);
            return value + 12 <= a + length && (Vexl::LoadLe16(&r[value + 10]) & 1) != 0;
        }
        a += length;
    }
    return false;
}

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
