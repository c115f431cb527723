/*
 * Writes an image to a floppy sector by sector, lists the drives that qualify, and deletes one
 * file from a disk through a FAT12 mount. start_job() stores the drive and the image that work()
 * then uses. work() checks geometry and size before the first write; after the last sector it
 * closes its descriptor and calls delete_voq_bat(), which opens the drive again.
 */
#include "floppy_writer.h"

#include "reasons.h"

#include <QIcon>
#include <QTreeWidget>
#include <cerrno>
#include <kit/floppy.h>
#include <unistd.h>
#include <vexl/Volume.h>
#include <vexl/host/FileDevice.h>
#include <vexl/host/FullStrings.h>
#include <vexl/host/HeapMemory.h>
#include <vexl/host/SystemClock.h>

#include "destination_item.h"
#include "settings.h"

namespace {
constexpr uint32_t kSector = 512;

// A row that inserts itself at the top of the tree, which then owns it; a drive added later
// therefore stands above the earlier ones.
class floppy_item : public destination_item {
public:
    floppy_item(QTreeWidget* list, char letter)
        : destination_item(QStringList{QString("%1:").arg(QChar(letter).toUpper()), QObject::tr("3.5\" Floppy Drive")}),
          letter_(letter) {
        setIcon(0, QIcon(resource_path("d.png")));
        list->insertTopLevelItem(0, this);
    }
    int identity() const override { return letter_; }

private:
    char letter_;
};

// Owns a device descriptor; an invalid one is an error.
class device_handle {
public:
    explicit device_handle(int fd) : fd_(fd) {
        if (fd_ < 0) fail_with(QObject::tr("Cannot open the floppy drive: %1").arg(system_reason(errno)));
    }
    ~device_handle() { close(); }
    device_handle(const device_handle&) = delete;
    device_handle& operator=(const device_handle&) = delete;
    int get() const { return fd_; }
    // Can be called before destruction: fd_ becomes -1, so the destructor cannot close a number
    // the system has since given to another file.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A block device of the engine over an open floppy node (image files go through FileDevice).
class floppy_block : public Vexl::CRWBlock {
public:
    // Takes over fd: the destructor closes it, so the caller must not.
    floppy_block(int fd, uint64_t bytes) : fd_(fd), bytes_(bytes) {}
    ~floppy_block() override { ::close(fd_); }
    floppy_block(const floppy_block&) = delete;
    floppy_block& operator=(const floppy_block&) = delete;
    VexlStatus Read(const uint64_t* first, void* buffer, uint32_t count) noexcept override {
        return Io(*first, buffer, count, false);
    }
    VexlStatus Write(const uint64_t* first, const void* buffer, uint32_t count) noexcept override {
        // Io() has one buffer type for both directions; with write set it only reads from the
        // buffer, so the constness holds.
        return Io(*first, const_cast<void*>(buffer), count, true);
    }
    uint32_t GetBlockSize() noexcept override { return block_; }
    // Block numbers, counts and the reported size are in this unit from now on; 0 falls back to
    // 512.
    void SetBlockSize(uint32_t bytes) noexcept override { block_ = bytes ? bytes : kSector; }
    uint64_t GetSizeInBlocks() noexcept override { return bytes_ / block_; }
    VexlStatus Flush() noexcept override { return ::fsync(fd_) == 0 ? VEXL_SUCCESS : VEXL_ERR_BAD_DEVICE; }
    bool IsReadOnly() noexcept override { return false; }
    uint32_t GetSectorSize() noexcept override { return kSector; }
    uint32_t Verify(const uint64_t*, uint32_t) noexcept override { return 0; }

private:
    VexlStatus Io(uint64_t first, void* buffer, uint32_t count, bool write) noexcept {
        uint64_t off = first * block_, len = uint64_t(count) * block_;
        // Subtracting instead of adding keeps a huge count from wrapping past the check. With
        // 1474560 bytes in 512-byte blocks there are 2880 blocks: first 2879 allows a count of 1,
        // not 2.
        if (first > bytes_ / block_ || count > bytes_ / block_ - first) return VEXL_ERR_INVALID_PARAMETER;
        // A call may move fewer bytes than asked, so the next one continues from done. An
        // interrupted call is repeated; a result of 0 is an error, since the loop would otherwise
        // never end.
        for (uint64_t done = 0; done < len;) {
            ssize_t n = write ? ::pwrite(fd_, static_cast<char*>(buffer) + done, len - done, off + done)
                              : ::pread(fd_, static_cast<char*>(buffer) + done, len - done, off + done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return write ? VEXL_ERR_BAD_DEVICE : VEXL_ERR_READ_FAILED;
            done += uint64_t(n);
        }
        return VEXL_SUCCESS;
    }
    int fd_;
    uint64_t bytes_;
    uint32_t block_ = kSector;
};
}  // namespace

void floppy_writer::start_job(QObject* receiver, char drive, reader_ptr image) {
    // Comes before the fields change, because work() reads both; begin() follows once they are
    // set.
    wait();
    drive_ = drive;
    image_ = std::move(image);
    begin(receiver);
}

void floppy_writer::work() {
    if (!image_) throw std::invalid_argument(QObject::tr("There is no image to write.").toStdString());
    post_status(QObject::tr("Preparing the data..."));
    device_handle device(kit::floppy::OpenForWriting(drive_));
    kit::floppy::Geometry g;
    if (!kit::floppy::GetGeometry(device.get(), &g)) {
        post_error(QObject::tr("Error getting floppy disk's information."));
        return;
    }
    // The cylinder count is not fixed here but sets the capacity below: 80 cylinders give 80 * 2 *
    // 18 * 512 = 1474560 bytes.
    if (g.sectorsPerTrack != 18 || g.heads != 2 || g.bytesPerSector != kSector) {
        post_error(QObject::tr("Incompatible floppy disk type."));
        return;
    }
    post_status(QObject::tr("Writing data to the floppy disk..."));
    const uint64_t size = image_->size();
    // Never past the disk's end: an image larger than the disk is refused before anything is written.
    if (size > uint64_t(g.cylinders) * g.heads * g.sectorsPerTrack * kSector) {
        post_error(QObject::tr("Incompatible floppy disk type."));
        return;
    }
    int last = -1;
    char sector[kSector];
    for (uint64_t offset = 0;; offset += kSector) {
        // Tested before any read, so an empty image writes nothing and still posts 100 and done.
        if (offset >= size) {
            // The deletion opens the drive for itself, so this descriptor goes first. Its result
            // is ignored: a disk without the file still counts as done.
            device.close();
            delete_voq_bat(drive_);
            if (last != 100) post_progress(100);
            post_done();
            return;
        }
        // Ends the run with neither done nor an error posted; the sectors written so far stay on
        // the disk.
        if (cancelled()) return;
        int percent = percent_of(offset, size);
        if (percent != last) {
            post_progress(percent);
            last = percent;
        }
        image_->read(offset, sector, kSector);
        ssize_t w;
        // The position is passed with each call, so repeating an interrupted one writes the same
        // sector. A short write counts as an error.
        do w = ::pwrite(device.get(), sector, kSector, static_cast<off_t>(offset));
        while (w < 0 && errno == EINTR);
        if (w != ssize_t(kSector)) {
            post_error(QObject::tr("Error writing to the floppy disk."));
            return;
        }
    }
}

bool is_floppy_144(char drive) { return kit::floppy::Is144Drive(drive); }

void list_floppy_drives(QTreeWidget* list) {
    for (auto& [letter, path] : kit::floppy::Drives())
        if (is_floppy_144(letter)) new floppy_item(list, letter);
}

// True only when the file was deleted and the volume then unmounted successfully.
bool delete_voq_bat(char drive) {
    std::string path = kit::floppy::PathOf(drive);
    if (path.empty()) return false;
    vexlhost::HeapMemory memory;
    vexlhost::FullStrings strings;
    vexlhost::SystemClock clock;
    vexlhost::FileDevice file;
    std::unique_ptr<floppy_block> node;
    Vexl::CRWBlock* device = &file;
    // When FileDevice does not open the path, a descriptor wrapped in floppy_block takes its
    // place.
    if (file.Open(path, false) != VEXL_SUCCESS) {
        int fd = kit::floppy::OpenForWriting(drive);
        if (fd < 0) return false;
        off_t end = ::lseek(fd, 0, SEEK_END);
        // If the end cannot be found the size is 0, and Io() then refuses any transfer of one
        // block or more.
        node = std::make_unique<floppy_block>(fd, end > 0 ? uint64_t(end) : 0);
        device = node.get();
    }
    bool deleted = false;
    {
        // The volume is destroyed at the end of this scope, while the device, memory, strings and
        // clock it was given still exist.
        VexlVolume shell(&memory);
        uint32_t matched = 0;
        if (shell.Mount(&strings, device, VEXL_FS_FAT12, &clock, &matched, 0) == VEXL_SUCCESS)
            deleted = shell.DeleteFile(VEXL_NAME_8BIT, "/voq.bat") == VEXL_SUCCESS && shell.Unmount() == VEXL_SUCCESS;
    }
    return deleted;
}
