/*
 * Keeps one volume mounted for a test, over the caller's device, a copy of given bytes or an image
 * file. Each way of mounting first unmounts what was there and ends in MountDevice, which Remount
 * runs again with the stored device, mask and options. The file helpers pass their work to the
 * shell and answer VEXL_ERR_NOT_MOUNTED when there is none.
 */
#include "vexlkit/MountedVolume.h"

#include <gtest/gtest.h>

namespace vexlkit {

MountedVolume::MountedVolume() = default;

MountedVolume::~MountedVolume() {
    // Has to come first: the shell works on the devices dropped below and is allocated from
    // memory_, so the leak check means something only once it is gone.
    const VexlStatus st = Unmount();
    if (checkUnmount_) {
        EXPECT_EQ(st, VEXL_SUCCESS) << "unmount at the end of the test";
    }
    memoryDevice_.reset();
    fileDevice_.reset();
    if (checkMemory_) {
        EXPECT_TRUE(memory_.AllFreed()) << memory_.Report();
    }
}

VexlStatus MountedVolume::MountDevice() {
    shell_ = new (&memory_) VexlVolume(&memory_);
    if (shell_ == nullptr) return VEXL_ERR_NO_MEMORY;
    matched_ = 0;
    const VexlStatus st =
        table_ != nullptr ? shell_->MountWith(table_, &Strings(), device_, typeMask_, &clock_, &matched_, options_)
                          : shell_->Mount(&Strings(), device_, typeMask_, &clock_, &matched_, options_);
    if (st != VEXL_SUCCESS) {
        // A shell that failed to mount is destroyed at once, so a non-null shell_ means a mounted
        // volume.
        shell_->DeletingDestructor(1);
        shell_ = nullptr;
    }
    return st;
}

VexlStatus MountedVolume::Mount(Vexl::CRWBlock& device, std::uint32_t typeMask, std::uint32_t options) {
    const VexlStatus st = Unmount();
    if (st != VEXL_SUCCESS) return st;
    device_ = &device;
    typeMask_ = typeMask;
    options_ = options;
    return MountDevice();
}

VexlStatus MountedVolume::MountBytes(const std::vector<std::uint8_t>& bytes, std::uint32_t typeMask,
                                     std::uint32_t options) {
    // Done before memoryDevice_ is replaced, as the old volume may still be using it. The Unmount
    // inside Mount then finds no shell and succeeds.
    const VexlStatus st = Unmount();
    if (st != VEXL_SUCCESS) return st;
    memoryDevice_ = std::make_unique<MemoryDevice>(bytes.size());
    memoryDevice_->Bytes() = bytes;
    return Mount(*memoryDevice_, typeMask, options);
}

VexlStatus MountedVolume::MountImage(const std::string& path, std::uint32_t typeMask, std::uint32_t options,
                                     bool readOnly) {
    const VexlStatus st = Unmount();
    if (st != VEXL_SUCCESS) return st;
    fileDevice_ = std::make_unique<vexlhost::FileDevice>();
    const VexlStatus open = fileDevice_->Open(path, readOnly);
    if (open != VEXL_SUCCESS) return open;
    return Mount(*fileDevice_, typeMask, options);
}

VexlStatus MountedVolume::Remount() {
    // Unmount leaves device_ set, so a volume can also be mounted again after an explicit unmount.
    if (device_ == nullptr) return VEXL_ERR_NOT_MOUNTED;
    const VexlStatus st = Unmount();
    if (st != VEXL_SUCCESS) return st;
    return MountDevice();
}

VexlStatus MountedVolume::Unmount() {
    if (shell_ == nullptr) return VEXL_SUCCESS;
    const VexlStatus st = shell_->Unmount();
    // The shell goes even when its unmount failed, so that failure is reported once and a second
    // call answers success.
    shell_->DeletingDestructor(1);
    shell_ = nullptr;
    return st;
}

VexlStatus MountedVolume::ReadFile(const std::string& path, std::string* out, std::uint32_t chunk) {
    if (shell_ == nullptr) return VEXL_ERR_NOT_MOUNTED;
    return ReadWhole(*shell_, path, out, chunk);
}

VexlStatus MountedVolume::WriteFile(const std::string& path, const std::string& data, std::uint32_t flags,
                                    std::uint32_t chunk) {
    if (shell_ == nullptr) return VEXL_ERR_NOT_MOUNTED;
    return WriteWhole(*shell_, path, data, flags, chunk);
}

VexlStatus MountedVolume::List(const std::string& dir, std::vector<ListedEntry>* entries, const char* pattern) {
    if (shell_ == nullptr) return VEXL_ERR_NOT_MOUNTED;
    return ListDir(*shell_, dir, entries, pattern);
}

std::vector<std::string> MountedVolume::Names(const std::string& dir) {
    std::vector<ListedEntry> entries;
    std::vector<std::string> names;
    // A listing that fails looks the same to the caller as an empty directory.
    if (List(dir, &entries) != VEXL_SUCCESS) return names;
    for (const auto& e : entries) {
        if (e.name != "." && e.name != "..") names.push_back(e.name);
    }
    return names;
}

VexlStatus MountedVolume::Info(const std::string& path, FsEntryInfo* info) {
    if (shell_ == nullptr) return VEXL_ERR_NOT_MOUNTED;
    return shell_->GetEntryInfo(VEXL_NAME_8BIT, path.c_str(), info);
}

}  // namespace vexlkit
