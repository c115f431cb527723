// What the NTFS peer tests share: running the peer tools and a volume mounted through the shell
// over an image file or a device of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "index_checker.h"
#include "vexl/Volume.h"
#include "Ntfs.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"

namespace ntfskit {

using namespace Vexl;

inline std::string Sh(const std::string& cmd) { return idxcheck::Run(cmd); }
inline int ShStatus(const std::string& cmd) {
    const int r = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}
inline bool Have(const std::string& tool) { return Sh("command -v " + tool + " >/dev/null 2>&1 && echo y") == "y\n"; }

struct ShellVolume {
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock{vexlkit::FixedClock::FromUnix(1700000000), 0};
    vexlhost::FileDevice file;
    VexlVolume* shell = nullptr;
    VexlStatus status = VEXL_ERR_NOT_MOUNTED;

    explicit ShellVolume(const std::string& img, std::uint32_t options = 0) {
        if (file.Open(img, false) == VEXL_SUCCESS) Mount(file, options);
    }
    explicit ShellVolume(CRWBlock& device, std::uint32_t options = 0) { Mount(device, options); }
    ~ShellVolume() {
        if (shell != nullptr) {
            EXPECT_EQ(shell->Unmount(), VEXL_SUCCESS);
            shell->DeletingDestructor(1);
        }
        EXPECT_TRUE(mem.AllFreed()) << mem.Report();
    }
    ShellVolume(const ShellVolume&) = delete;
    ShellVolume& operator=(const ShellVolume&) = delete;

    NtfsVolume* Ntfs() { return static_cast<NtfsVolume*>(shell->Volume()); }
    VexlStatus Put(const std::string& path, const std::string& data,
                   std::uint32_t flags = VEXL_OPEN_CREATE | VEXL_OPEN_TRUNCATE) {
        VexlHandle h = 0;
        VexlStatus s = shell->OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), flags);
        if (s != VEXL_SUCCESS) return s;
        std::size_t at = 0;
        while (s == VEXL_SUCCESS && at < data.size()) {
            std::uint32_t n = 0;
            const std::uint32_t chunk = static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - at, 65536));
            s = shell->WriteFile(&n, data.data() + at, chunk, h);
            at += n;
        }
        const VexlStatus c = shell->CloseFile(h);
        return s != VEXL_SUCCESS ? s : c;
    }
    std::string Get(const std::string& path) {
        VexlHandle h = 0;
        std::string out;
        if (shell->OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), 0) != VEXL_SUCCESS) return "<missing>";
        char buf[65536];
        for (;;) {
            std::uint32_t n = 0;
            if (shell->ReadFile(&n, buf, sizeof buf, h) != VEXL_SUCCESS || n == 0) break;
            out.append(buf, n);
        }
        shell->CloseFile(h);
        return out;
    }
    // The record number of a path, 0 when there is none.
    std::uint32_t Record(const std::string& path) {
        FsEntryInfo info{};
        if (shell->GetEntryInfo(VEXL_NAME_8BIT, path.c_str(), &info) != VEXL_SUCCESS) return 0;
        return static_cast<std::uint32_t>(info.identity);
    }

private:
    void Mount(CRWBlock& device, std::uint32_t options) {
        shell = new (&mem) VexlVolume(&mem);
        std::uint32_t matched = 0;
        status = shell->Mount(&strings, &device, VEXL_FS_NTFS, &clock, &matched, options);
    }
};

}  // namespace ntfskit
