// An open, locked disk: an image file or a whole block device.
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kit/disk.h"

namespace kit::disk {
namespace {
constexpr uint32_t kImageSector = 512;
constexpr uint32_t kDefaultHeads = 255;
constexpr uint32_t kDefaultSectorsPerTrack = 63;
}  // namespace

std::unique_ptr<Disk> Disk::Open(uint32_t number, std::string* error) {
    for (const DiskInfo& info : ListDisks())
        if (info.number == number) return Open(info, error);
    *error = "there is no disk " + DiskName(number);
    return nullptr;
}

std::unique_ptr<Disk> Disk::Open(const DiskInfo& info, std::string* error) {
    std::unique_ptr<Disk> d(new Disk);
    d->info_ = info;
    Geometry& g = d->geometry_;
    if (info.blockDevice) {
        if (::geteuid() != 0) {
            *error = "writing to " + info.path + " needs root: run the program as root";
            return nullptr;
        }
        std::string why = BlockRefusal(info.path);
        if (!why.empty()) {
            *error = info.path + " " + why;
            return nullptr;
        }
        // The exclusive open is the lock: it fails while anything mounts or holds the disk.
        d->fd_ = ::open(info.path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
        if (d->fd_ < 0) {
            *error = info.path + " cannot be opened exclusively (in use?)";
            return nullptr;
        }
        int sector = 0;
        if (::ioctl(d->fd_, BLKGETSIZE64, &d->size_) != 0 || ::ioctl(d->fd_, BLKSSZGET, &sector) != 0 || sector <= 0) {
            *error = info.path + ": size or sector size unknown";
            return nullptr;
        }
        g.bytesPerSector = uint32_t(sector);
        struct hd_geometry hd {};
        if (::ioctl(d->fd_, HDIO_GETGEO, &hd) == 0 && hd.heads && hd.sectors) {
            g.tracksPerCylinder = hd.heads;
            g.sectorsPerTrack = hd.sectors;
        }
    } else {
        d->fd_ = ::open(info.path.c_str(), O_RDWR | O_CLOEXEC);
        struct stat st {};
        if (d->fd_ < 0 || ::fstat(d->fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            *error = info.path + " cannot be opened as a disk image";
            return nullptr;
        }
        if (::flock(d->fd_, LOCK_EX | LOCK_NB) != 0) {
            *error = info.path + " is in use";
            return nullptr;
        }
        d->size_ = uint64_t(st.st_size) / kImageSector * kImageSector;
        g.bytesPerSector = kImageSector;
    }
    if (!g.tracksPerCylinder) g.tracksPerCylinder = kDefaultHeads;
    if (!g.sectorsPerTrack) g.sectorsPerTrack = kDefaultSectorsPerTrack;
    g.cylinders = d->size_ / (uint64_t(g.tracksPerCylinder) * g.sectorsPerTrack * g.bytesPerSector);
    return d;
}

Disk::~Disk() { Unlock(); }

bool Disk::Read(uint64_t offset, void* buffer, uint64_t length) {
    if (fd_ < 0 || offset > size_ || length > size_ - offset) return false;
    for (uint64_t done = 0; done < length;) {
        ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + done, length - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += uint64_t(n);
    }
    return true;
}

bool Disk::Write(uint64_t offset, const void* buffer, uint64_t length) {
    if (fd_ < 0 || offset > size_ || length > size_ - offset) return false;
    for (uint64_t done = 0; done < length;) {
        ssize_t n = ::pwrite(fd_, static_cast<const char*>(buffer) + done, length - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += uint64_t(n);
    }
    return true;
}

bool Disk::Flush() { return fd_ >= 0 && ::fsync(fd_) == 0; }

bool Disk::ReadLayout(DriveLayout* out) {
    std::vector<uint8_t> s(geometry_.bytesPerSector);
    if (s.size() < 512 || !Read(0, s.data(), s.size())) return false;
    if (DecodeLayout(s.data(), geometry_.bytesPerSector, out)) return true;
    *out = DriveLayout{};  // a blank disk: no table yet
    out->signature = uint32_t(s[440] | s[441] << 8 | s[442] << 16 | uint32_t(s[443]) << 24);
    return true;
}

bool Disk::WriteLayout(const DriveLayout& layout) {
    std::vector<uint8_t> s(geometry_.bytesPerSector);
    if (s.size() < 512 || !Read(0, s.data(), s.size())) return false;
    if (!EncodeLayout(layout, geometry_, s.data())) return false;
    layoutChanged_ = true;
    return Write(0, s.data(), s.size());
}

bool Disk::UpdateProperties() {
    if (fd_ < 0) return false;
    if (!info_.blockDevice) return true;
    if (!Flush()) return false;
    return ::ioctl(fd_, BLKRRPART) == 0;
}

std::vector<std::pair<uint64_t, uint64_t>> Disk::Volumes() {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    DriveLayout l;
    if (!ReadLayout(&l)) return out;
    for (const PartitionEntry& p : l.entries)
        if (p.type != 0 && p.length && p.startingOffset < size_ && p.length <= size_ - p.startingOffset)
            out.emplace_back(p.startingOffset, p.length);
    return out;
}

bool Disk::Unlock() {
    if (fd_ < 0) return true;
    bool ok = ::fsync(fd_) == 0;
    if (layoutChanged_ && info_.blockDevice) ::ioctl(fd_, BLKRRPART);
    ::close(fd_);
    fd_ = -1;
    return ok;
}

}  // namespace kit::disk
