// Shared helpers of the FAT driver tests: a fixed clock, a mounted shell over a device, and small
// wrappers that keep test bodies short.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fat.h"
#include "vexl/Format.h"
#include "vexl/Volume.h"
#include "vexl/host/FullStrings.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"

namespace fattest {

// Formats a memory device with the engine's formatter.
inline VexlStatus Format(Vexl::CRWBlock* dev, MemoryOps* mem, StringOps* s, TimeSource* t, std::uint32_t type,
                         std::uint32_t clusterSize, const char* label = nullptr, ProgressSink* sink = nullptr,
                         const void* options = nullptr) {
    return FormatFat(type, mem, dev, s, t, sink, 0, clusterSize, VEXL_NAME_8BIT, label, nullptr, options);
}

// A shell mounted over a device; unmounts on destruction.
struct Mounted {
    vexlkit::CheckedMemory mem;
    vexlhost::FullStrings fullStrings;
    vexlkit::MinimalStrings minimalStrings;
    vexlkit::FixedClock clock{vexlkit::FixedClock::FromUnix(1715941230)};
    std::unique_ptr<VexlVolume> shell;
    std::uint32_t matched = 0;

    VexlStatus Mount(Vexl::CRWBlock* dev, bool minimal = false, std::uint32_t mask = 0x70) {
        shell.reset(new (&mem) VexlVolume(&mem));
        return shell->Mount(minimal ? static_cast<StringOps*>(&minimalStrings) : &fullStrings, dev, mask, &clock,
                            &matched, 0);
    }
    void Unmount() { shell.reset(); }
    ~Mounted() { shell.reset(); }

    VexlStatus Put(const std::string& path, const std::string& data) {
        VexlHandle h = 0;
        VexlStatus st = shell->OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), VEXL_OPEN_CREATE | VEXL_OPEN_TRUNCATE);
        if (st != VEXL_SUCCESS) return st;
        std::uint32_t done = 0;
        if (!data.empty()) st = shell->WriteFile(&done, data.data(), std::uint32_t(data.size()), h);
        VexlStatus c = shell->CloseFile(h);
        return st != VEXL_SUCCESS ? st : c;
    }
    VexlStatus Get(const std::string& path, std::string* out) {
        VexlHandle h = 0;
        VexlStatus st = shell->OpenFile(&h, VEXL_NAME_8BIT, path.c_str(), 0);
        if (st != VEXL_SUCCESS) return st;
        out->clear();
        char buf[4096];
        for (;;) {
            std::uint32_t n = 0;
            st = shell->ReadFile(&n, buf, sizeof buf, h);
            if (st != VEXL_SUCCESS || n == 0) break;
            out->append(buf, n);
        }
        VexlStatus c = shell->CloseFile(h);
        return st != VEXL_SUCCESS ? st : c;
    }
    // Names of a directory's entries (long names, UTF-8), "." and ".." left out.
    std::vector<std::string> List(const std::string& dir) {
        std::vector<std::string> names;
        VexlHandle f = 0;
        if (shell->FindFirst(&f, VEXL_NAME_8BIT, dir.c_str(), VEXL_NAME_8BIT, "*") != VEXL_SUCCESS) return names;
        FsEntryInfo info;
        while (shell->FindNext(f, &info) == VEXL_SUCCESS) {
            std::string n = info.longNameType == VEXL_NAME_UTF16
                                ? vexlhost::Utf16To8(std::u16string(info.longName.wide, info.longNameLength))
                                : std::string(info.longName.narrow, info.longNameLength);
            if (n != "." && n != "..") names.push_back(n);
        }
        shell->FindClose(&f);
        return names;
    }
    FsDir* Root() { return shell->Volume()->Root(); }
};

}  // namespace fattest
