// vexlkit: a volume mounted through the shell for one test, with the kit's checked memory, strings
// and fixed clock.
//
//   vexlkit::MountedVolume m;                         // vexlhost::FullStrings; m.UseMinimalStrings() for the wizard's
//   ASSERT_EQ(m.MountBytes(image), VEXL_SUCCESS);     // or Mount(device, mask) / MountImage(path, mask)
//   ASSERT_EQ(m.WriteFile("/dir/a.txt", data), VEXL_SUCCESS);
//   std::string back;  m.ReadFile("/dir/a.txt", &back);
//   EXPECT_EQ(m.Remount(), VEXL_SUCCESS);             // unmount (status checked) and mount the device again
//   EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
//
// At the end of the scope a volume still mounted is unmounted; the test then fails unless that unmount
// succeeded and every block of the memory was freed (SetEndChecks relaxes either for tests that break
// the device on purpose).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexl/Volume.h"
#include "vexlkit/Devices.h"
#include "vexlkit/Memory.h"
#include "vexlkit/Services.h"
#include "vexlkit/Strings.h"
#include "vexlkit/Tools.h"
#include "vexl/host/FileDevice.h"
#include "vexl/host/FullStrings.h"

namespace vexlkit {

class MountedVolume {
public:
    MountedVolume();
    ~MountedVolume();
    MountedVolume(const MountedVolume&) = delete;
    MountedVolume& operator=(const MountedVolume&) = delete;

    // Mounts a device the caller keeps alive while mounted.
    VexlStatus Mount(Vexl::CRWBlock& device, std::uint32_t typeMask = VEXL_FS_ALL, std::uint32_t options = 0);
    // Mounts a copy of the bytes on a memory device of the volume's own (Device() reaches it).
    VexlStatus MountBytes(const std::vector<std::uint8_t>& bytes, std::uint32_t typeMask = VEXL_FS_ALL,
                          std::uint32_t options = 0);
    // Mounts an image file through a file device of the volume's own.
    VexlStatus MountImage(const std::string& path, std::uint32_t typeMask = VEXL_FS_ALL, std::uint32_t options = 0,
                          bool readOnly = false);
    // Unmounts (answering that status when it fails) and mounts the same device the same way again.
    VexlStatus Remount();
    // Unmounts and answers the shell's unmount status; VEXL_SUCCESS when nothing was mounted.
    VexlStatus Unmount();
    bool IsMounted() const noexcept { return shell_ != nullptr; }

    // The strings the next mount uses: MinimalStrings (no conversions, no name matching) or vexlhost::FullStrings.
    void UseMinimalStrings(bool minimal = true) noexcept { minimal_ = minimal; }
    // The factory table the next mount walks (null: the engine's own), e.g. MemFsTable().
    void UseTable(const FsFactoryTable* table) noexcept { table_ = table; }
    void SetEndChecks(bool unmountSucceeds, bool memoryFreed) noexcept {
        checkUnmount_ = unmountSucceeds;
        checkMemory_ = memoryFreed;
    }

    VexlVolume& Shell() noexcept { return *shell_; }
    FsVolume* Volume() const noexcept { return shell_ != nullptr ? shell_->Volume() : nullptr; }
    FsDir* Root() const noexcept { return Volume() != nullptr ? Volume()->Root() : nullptr; }
    std::uint32_t Matched() const noexcept { return matched_; }
    CheckedMemory& Memory() noexcept { return memory_; }
    FixedClock& Clock() noexcept { return clock_; }
    StringOps& Strings() noexcept { return minimal_ ? static_cast<StringOps&>(minimalStrings_) : fullStrings_; }
    // The device of the last mount (null before the first).
    Vexl::CRWBlock* Device() const noexcept { return device_; }
    // The memory device MountBytes made (null otherwise).
    MemoryDevice* OwnMemoryDevice() const noexcept { return memoryDevice_.get(); }

    // The whole file, read through the shell chunk bytes at a time.
    VexlStatus ReadFile(const std::string& path, std::string* out, std::uint32_t chunk = 65536);
    // Opens with flags and writes data chunk bytes at a time; the close's status counts.
    VexlStatus WriteFile(const std::string& path, const std::string& data,
                         std::uint32_t flags = VEXL_OPEN_CREATE | VEXL_OPEN_TRUNCATE, std::uint32_t chunk = 65536);
    // Every entry FindNext answers for the pattern, in its order ("." and ".." included when the driver
    // answers them).
    VexlStatus List(const std::string& dir, std::vector<ListedEntry>* entries, const char* pattern = "*");
    // The names of a directory's entries without "." and ".." (empty when it cannot be listed).
    std::vector<std::string> Names(const std::string& dir);
    VexlStatus Info(const std::string& path, FsEntryInfo* info);

private:
    VexlStatus MountDevice();

    CheckedMemory memory_;
    vexlhost::FullStrings fullStrings_;
    MinimalStrings minimalStrings_;
    FixedClock clock_;
    std::unique_ptr<MemoryDevice> memoryDevice_;
    std::unique_ptr<vexlhost::FileDevice> fileDevice_;
    Vexl::CRWBlock* device_ = nullptr;
    VexlVolume* shell_ = nullptr;
    const FsFactoryTable* table_ = nullptr;
    std::uint32_t typeMask_ = VEXL_FS_ALL;
    std::uint32_t options_ = 0;
    std::uint32_t matched_ = 0;
    bool minimal_ = false;
    bool checkUnmount_ = true;
    bool checkMemory_ = true;
};

}  // namespace vexlkit
