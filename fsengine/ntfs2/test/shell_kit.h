// What the NTFS tests share on top of the driver test kit: a volume mounted as NTFS with the driver's
// own view reachable, and peer runs whose printed text the test reads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ntfs_fixture.h"
#include "vexl/Format.h"
#include "vexl/Volume.h"
#include "Ntfs.h"
#include "vexlkit/MountedVolume.h"
#include "vexlkit/Tools.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"

namespace ntfskit {

// What a peer prints on standard output (its errors dropped).
inline std::string Out(const std::vector<std::string>& args) { return vexlkit::Run(args).out; }
// A peer run whose standard error joins its standard output.
inline vexlkit::RunResult RunMerged(const std::vector<std::string>& args) {
    vexlkit::RunOptions o;
    o.mergeErrors = true;
    return vexlkit::Run(args, o);
}
// What a peer prints on standard output and standard error together.
inline std::string OutErr(const std::vector<std::string>& args) { return RunMerged(args).out; }

// Takes a FUSE mount (ntfs-3g) away with whichever of the usual programs is there; true when one did.
inline bool UnmountFuse(const std::string& mountPoint) {
    for (const char* tool : {"fusermount3", "fusermount", "umount"}) {
        const std::vector<std::string> args =
            std::string(tool) == "umount" ? std::vector<std::string>{tool, mountPoint}
                                          : std::vector<std::string>{tool, "-u", mountPoint};
        if (vexlkit::HaveProgram(tool) && vexlkit::RunProgram(args) == 0) return true;
    }
    return false;
}

// The lines of a text (without their '\n') that hold a piece, or with keep false those that do not.
inline std::vector<std::string> LinesWith(const std::string& text, const std::string& piece, bool keep = true) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if ((line.find(piece) != std::string::npos) == keep) lines.push_back(std::move(line));
        at = end + 1;
    }
    return lines;
}

// An image file or a device of the test's own mounted as NTFS, the clock at a fixed moment of 2023.
class MountedNtfs : public vexlkit::MountedVolume {
public:
    explicit MountedNtfs(const std::string& img, std::uint32_t options = 0) {
        Clock().SetNow(vexlkit::FixedClock::FromUnix(1700000000));
        status = MountImage(img, VEXL_FS_NTFS, options);
    }
    explicit MountedNtfs(Vexl::CRWBlock& device, std::uint32_t options = 0) {
        Clock().SetNow(vexlkit::FixedClock::FromUnix(1700000000));
        status = Mount(device, VEXL_FS_NTFS, options);
    }

    Vexl::NtfsVolume* Ntfs() { return static_cast<Vexl::NtfsVolume*>(Volume()); }
    // The bytes of a file as far as they read, "<missing>" when it cannot be opened.
    std::string Get(const std::string& path) {
        std::string out = "<missing>";
        ReadFile(path, &out);
        return out;
    }
    // The record number of a path, 0 when there is none.
    std::uint32_t Record(const std::string& path) {
        FsEntryInfo info{};
        if (Info(path, &info) != VEXL_SUCCESS) return 0;
        return static_cast<std::uint32_t>(info.identity);
    }

    VexlStatus status = VEXL_ERR_NOT_MOUNTED;  // what the mount answered

protected:
    MountedNtfs() { Clock().SetNow(vexlkit::FixedClock::FromUnix(1700000000)); }
};

// Formats a memory device with our own formatter: 512-byte sectors, 4 KiB clusters.
inline VexlStatus FormatOurs(vexlkit::MemoryDevice& device, const char* label,
                             std::uint64_t now = vexlkit::FixedClock::FromUnix(1262304000)) {
    vexlkit::CheckedMemory memory;
    vexlhost::FullStrings strings;
    vexlkit::FixedClock clock(now);
    return VexlFormatVolume(VEXL_FS_NTFS, &memory, &strings, &device, &clock, nullptr, 1, 512, 4096, VEXL_NAME_8BIT,
                            label, nullptr);
}

// A fresh volume of our own formatter in memory, mounted as NTFS; `formatted` and `status` say how
// the format and the mount went.
class FormattedNtfs : public MountedNtfs {
public:
    explicit FormattedNtfs(std::uint64_t bytes = std::uint64_t(24) << 20, const char* label = "Unit") : dev(bytes) {
        formatted = FormatOurs(dev, label, Clock().Now());
        status = Mount(dev, VEXL_FS_NTFS);
    }
    // the device goes with this object: unmount before it does
    ~FormattedNtfs() { EXPECT_EQ(Unmount(), VEXL_SUCCESS); }

    vexlkit::MemoryDevice dev;
    VexlStatus formatted = VEXL_ERR_NOT_MOUNTED;
};

}  // namespace ntfskit
