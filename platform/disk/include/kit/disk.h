// Numbered disks ("\\.\PhysicalDrive%1"): their geometry, size, MBR drive layout, lock and I/O.
//
// Two back ends. Image files: a configuration in the environment variable KIT_DISK_IMAGES, else in
// the file named by KIT_DISK_CONFIG, one entry a line (or ';'-separated), "NUMBER=PATH" with PATH a
// regular file ('#' starts a comment). When a configuration names a block device instead, it is
// taken only when it passes the checks of the real back end. Linux block devices: without a
// configuration the whole disks of /sys/block, sorted by name and numbered from 0 in that order;
// only removable disks are offered, never the disk that holds "/", one with a mounted partition or
// one that another device is built on. Opening one needs root and an exclusive open of the whole
// disk; every transfer goes through that one descriptor.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kit::disk {

struct Geometry {
    uint64_t cylinders = 0;
    uint32_t tracksPerCylinder = 0;  // heads
    uint32_t sectorsPerTrack = 0;
    uint32_t bytesPerSector = 0;
};

// One entry of the four of an MBR, in bytes as the drive-layout record keeps it.
struct PartitionEntry {
    uint64_t startingOffset = 0;
    uint64_t length = 0;
    uint32_t hiddenSectors = 0;
    uint32_t partitionNumber = 0;
    uint8_t type = 0;
    bool bootIndicator = false;
    bool recognized = false;
    bool rewrite = false;  // never compared
};

struct DriveLayout {
    uint32_t partitionCount = 4;
    uint32_t signature = 0;
    PartitionEntry entries[4];
};

// The entries and the count agree (signature and rewrite flags aside).
bool PartitionsEqual(const DriveLayout& a, const DriveLayout& b);

// The layout of sector 0 (bytes per sector `sector` to turn sectors into bytes); false when the
// sector carries no 0x55AA mark or an entry lies outside 32-bit sector numbers.
bool DecodeLayout(const uint8_t* sector0, uint32_t sector, DriveLayout* out);
// Writes the partition table, the signature and the 0x55AA mark into sector 0 (the boot code stays),
// with CHS addresses from the geometry (1023/254/63 past what CHS reaches). False when an entry does
// not fit 32-bit sector numbers or is not sector-aligned.
bool EncodeLayout(const DriveLayout& layout, const Geometry& g, uint8_t* sector0);

// A disk offered by the back end.
struct DiskInfo {
    uint32_t number = 0;
    std::string path;  // image file or /dev node
    bool blockDevice = false;
};

// "\\.\PhysicalDrive" + number.
std::string DiskName(uint32_t number);

// Number -> path of a configuration text; malformed lines are skipped.
std::map<uint32_t, std::string> ParseConfiguration(const std::string& text);

// What the real back end reads of the system, so a table of fixtures can stand for it.
struct SystemView {
    std::string sysBlock = "/sys/block";
    std::string mountInfo = "/proc/self/mountinfo";
    std::string swaps = "/proc/swaps";
    // Where a mount's source path (/dev/disk/by-uuid/..., a link) is resolved.
    std::string devDir = "/dev";
    // A btrfs file system's member devices: btrfsDir/FSID/devices/NAME. Its mounts carry an anonymous
    // number and may name "/dev/root", so the members are all that leads to the disk.
    std::string btrfsDir = "/sys/fs/btrfs";
    // The FSID (lower-case UUID text) of the btrfs mounted at a point; empty when unknown.
    std::function<std::string(const std::string& mountPoint)> btrfsFsid = BtrfsFsidOf;
    static std::string BtrfsFsidOf(const std::string& mountPoint);
};
// The whole disks of sysBlock that may be offered, sorted by name, each with its number (its place
// among all whole disks of sysBlock, sorted). Loop, ram and zram devices and device-mapper disks are
// never offered here.
std::vector<std::pair<uint32_t, std::string>> EligibleBlockDisks(const SystemView& view);
// Why a block disk (its name in sysBlock, like "sdb" or "loop3") may not be written; empty when it
// may. `allowLoop` takes a loop device as removable (a configuration that names one).
std::string RefusalReason(const SystemView& view, const std::string& name, bool allowLoop);

// RefusalReason for a block device node of this system (a loop device counts as removable).
std::string BlockRefusal(const std::string& path);

// Every disk offered now, by number.
std::vector<DiskInfo> ListDisks();

// An open, locked disk. Image files are locked with an exclusive flock, block devices by an O_EXCL
// open of the whole disk. Transfers are whole or fail.
class Disk {
public:
    // Opens disk `number` for reading and writing; null with a message in *error otherwise.
    static std::unique_ptr<Disk> Open(uint32_t number, std::string* error);
    // Opens a given entry (the number is kept for the name).
    static std::unique_ptr<Disk> Open(const DiskInfo& info, std::string* error);
    ~Disk();
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;

    uint32_t Number() const { return info_.number; }
    const DiskInfo& Info() const { return info_; }
    const Geometry& GetGeometry() const { return geometry_; }
    uint64_t Size() const { return size_; }

    // False on a failed or short transfer, or a range past the end of the disk.
    bool Read(uint64_t offset, void* buffer, uint64_t length);
    bool Write(uint64_t offset, const void* buffer, uint64_t length);
    bool Flush();

    bool ReadLayout(DriveLayout* out);
    bool WriteLayout(const DriveLayout& layout);
    // Asks the system to read the partition table again (BLKRRPART; nothing for an image).
    bool UpdateProperties();
    // The partitions of the current layout as byte windows (offset, length), in table order.
    std::vector<std::pair<uint64_t, uint64_t>> Volumes();
    // Flushes, re-reads the table when the layout changed, and gives the disk up. Called by the
    // destructor too; answers whether the flush succeeded.
    bool Unlock();

    int Descriptor() const { return fd_; }

private:
    Disk() = default;
    DiskInfo info_;
    Geometry geometry_;
    uint64_t size_ = 0;
    int fd_ = -1;
    bool layoutChanged_ = false;
};

}  // namespace kit::disk
