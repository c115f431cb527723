// vexlkit: a tiny in-memory file system driver for testing the volume shell and anything above it.
//
// The "disk" is a MemFsImage (a block device that also holds a tree of directories and files). A
// MemFs volume's Init accepts only a MemFsImage whose accepted mask contains the volume's own bit,
// so several MemFs factories in one table show the mount order:
//   vexlkit::MemFsImage image;
//   image.AddDir("/a/b"); image.AddFile("/a/x.txt", "data");
//   const FsFactoryTable* table = vexlkit::MemFsTable();   // masks 0x2, 0x10, 0x20 in that order
//   shell.MountWith(table, &strings, &image, 0xFFFF, &clock, &matched, 0);
// Open children are reused and closed in cascade through the core's FsDir helpers, as in the drivers.
// Names are UTF-8 inside; UTF-16 names are converted. Lookups match through StringOps::NameCompare
// (flag 1) and fall back to exact bytes when the host does not implement it; FindFirst patterns other
// than "*" need StringOps::NameCompare (flag 0). Faults and observations live in the image: Init
// answers, failing SetSize / CloseFile / volume Flush, live node objects, flush counts and an event log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexl/driver/FsObject.h"
#include "vexlkit/Devices.h"

namespace vexlkit {

struct MemFsEntry {
    std::string name;
    bool dir = false;
    std::uint32_t id = 0;
    std::vector<std::uint8_t> data;
    std::vector<std::unique_ptr<MemFsEntry>> children;
    MemFsEntry* parent = nullptr;
};

class MemFsImage : public MemoryDevice {
public:
    MemFsImage();

    // Creates every missing directory of the path; answers the last one.
    MemFsEntry* AddDir(const std::string& path);
    // Creates or replaces a file (directories on the way are created).
    MemFsEntry* AddFile(const std::string& path, const std::string& content = "");
    // The entry of a path ("/" is the root), or null. Exact names.
    MemFsEntry* Find(const std::string& path);
    MemFsEntry* Root() noexcept { return &root_; }
    std::uint32_t NextId() noexcept { return nextId_++; }

    // Which volume bits Init accepts (default: all).
    std::uint32_t acceptMask = 0xFFFFFFFFu;
    // Init of a volume whose bit is in this mask answers initStatus instead of looking at the image.
    std::uint32_t forceInitMask = 0;
    VexlStatus initStatus = VEXL_ERR_UNRECOGNIZED_FS;
    bool failOpenRoot = false;
    bool rootMissing = false;       // OpenRoot succeeds without making a root
    bool dotEntries = false;        // subdirectories list "." and ".." first
    VexlStatus setSizeStatus = VEXL_SUCCESS;
    VexlStatus closeFileStatus = VEXL_SUCCESS;  // CloseFile fails with it (the file stays open)
    VexlStatus volumeFlushStatus = VEXL_SUCCESS;
    VexlStatus rootFlushStatus = VEXL_SUCCESS;

    int liveNodes = 0;        // node objects alive
    int liveVolumes = 0;      // volume objects alive
    int volumeFlushes = 0;
    int rootFlushes = 0;
    std::vector<std::string> initOrder;  // the mask of every Init, in call order, as hex
    std::vector<std::string> events;     // "open-dir a", "close-file x.txt", "flush" ...

private:
    MemFsEntry root_;
    std::uint32_t nextId_ = 2;
};

// Factories for the MemFs volume with a given bit; MemFsTable() holds 0x2, 0x10 and 0x20.
FsVolume* CreateMemFsVolume(std::uint32_t mask, MemoryOps* memory, StringOps* strings, TimeSource* time) noexcept;
const FsFactoryTable* MemFsTable() noexcept;

}  // namespace vexlkit
