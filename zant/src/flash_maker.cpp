/*
 * Turns a rescue image into a bootable NTFS disk and fills the list of disks to choose from.
 * work() hands its job to make_bootable_flash, which opens the image and picks a layout: one
 * partition, or, when the image has a boot-manager list, a volume over the whole disk with patched
 * boot code. Both lock the disk, format it (progress 0 to 50), mount the volume, copy the image's
 * tree (50 to 100), unmount and unlock, in that order. Failures travel up to work() as exceptions
 * and become its closing event.
 */
#include "flash_maker.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QStyle>
#include <QTreeWidget>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>
#include <vexl/BootCode.h>
#include <base/ByteOrder.h>
#include <vexl/Drivers.h>
#include <vexl/Format.h>
#include <base/Utf8.h>
#include <vexl/Volume.h>
#include <vexl/host/FullStrings.h>
#include <vexl/host/HeapMemory.h>
#include <vexl/host/SystemClock.h>
#include <vexl/ntfs/NtfsOptions.h>

#include "destination_item.h"
#include "disk_device.h"
#include "flash_errors.h"
#include "flash_progress.h"
#include "reasons.h"
#include "settings.h"
#include "wizard_event.h"

namespace {

constexpr uint32_t kChunk = 16u << 20;
constexpr int kMaxDepth = 64;
constexpr uint32_t kBootArea = 32768;
constexpr uint32_t kLiloConfSize = 32768;
const char16_t kLabel[] = u"ZantBootStick";

// One wrapper for the whole process. While it is empty, both layouts work directly on their own
// disk_device.
flash_device_wrapper& device_wrapper() {
    static flash_device_wrapper w;
    return w;
}

// Callers mark the text with QT_TRANSLATE_NOOP so that it reaches the catalogues; the translation
// itself is looked up here.
void post_status(QObject* receiver, const char* text) {
    QCoreApplication::postEvent(receiver, new text_event(wizard_event::status_text, QObject::tr(text)));
}

// The host objects the engine calls, for one run.
struct engine_host {
    vexlhost::HeapMemory memory;
    vexlhost::FullStrings strings;
    vexlhost::SystemClock clock;
};

// Fields sit at fixed offsets in little-endian order, so 63 hidden sectors are stored as 3F 00 00
// 00. Bytes not set here stay zero.
std::vector<uint8_t> format_options(uint32_t hidden, const kit::disk::Geometry& g, uint32_t variant) {
    std::vector<uint8_t> o(Vexl::kNtfsFormatOptionsSize, 0);
    Vexl::StoreLe32(o.data(), hidden);
    Vexl::StoreLe16(o.data() + 4, uint16_t(g.sectorsPerTrack));
    Vexl::StoreLe16(o.data() + 6, uint16_t(g.tracksPerCylinder));
    o[8] = 0xF8;
    Vexl::StoreLe32(o.data() + 12, variant);
    return o;
}

// Leaves the device's block size set to the sector size, so that GetSizeInBlocks() counts sectors,
// the unit flash_cluster_size works in.
uint32_t cluster_for(Vexl::CRWBlock* device, uint32_t sector, uint32_t wanted) {
    device->SetBlockSize(sector);
    return flash_cluster_size(device->GetSizeInBlocks(), sector, wanted);
}

void format_ntfs(engine_host& host, Vexl::CRWBlock* device, ProgressSink* progress, uint32_t sector,
                 uint32_t cluster, const std::vector<uint8_t>& options) {
    check_vexl(VexlFormatVolume(VEXL_FS_NTFS, &host.memory, &host.strings, device, &host.clock, progress, 1,
                                uint16_t(sector), cluster, VEXL_NAME_UTF16, kLabel, options.data()));
}

// Releases the image whatever way the work ends.
struct image_holder {
    kelpiso_image* image;
    ~image_holder() {
        if (image) image->Release();
    }
};

// Copies one directory into the shell's current directory and calls itself for each folder below.
// The caller has to make the target directory current first.
void copy_image_tree(kelpiso_dir* dir, VexlVolume& shell, copy_progress& progress, lasterr_fn lasterr, int depth) {
    // The root is depth 0, so folders down to depth 64 are copied. The bound also ends the
    // recursion for an image whose directories lead back to themselves.
    if (depth > kMaxDepth) fail_with(QObject::tr("The image's tree is too deep."));
    if (progress.cancelled()) throw cancelled();
    kelpiso_check(dir->Rewind(), lasterr);
    std::vector<uint8_t> buffer;
    for (;;) {
        if (progress.cancelled()) throw cancelled();
        kelpiso_entry* e = kelpiso_check_ptr(dir->Next(), lasterr);
        if (e->kind == kelpiso_end) return;
        // Entries of other kinds are passed over without an error.
        if (e->kind != kelpiso_file && e->kind != kelpiso_directory) continue;
        kelpiso_node* node = kelpiso_check_ptr(e->node, lasterr);
        const std::u16string name = utf8_name_to_buffer(kelpiso_check_ptr(node->Name(1), lasterr));
        if (e->kind == kelpiso_directory) {
            kelpiso_dir* sub = kelpiso_check_ptr(node->Dir(), lasterr);
            check_vexl(shell.CreateDirectory(VEXL_NAME_UTF16, name.c_str()));
            check_vexl(shell.SetCurrentDirectory(VEXL_NAME_UTF16, name.c_str()));
            copy_image_tree(sub, shell, progress, lasterr, depth + 1);
            // Each step down has to be undone here, or the next entry of this directory would be
            // created inside the subfolder.
            check_vexl(shell.SetCurrentDirectory(VEXL_NAME_UTF16, u".."));
            continue;
        }
        kelpiso_data* data = kelpiso_check_ptr(node->Data(), lasterr);
        VexlHandle file = 0;
        check_vexl(shell.OpenFile(&file, VEXL_NAME_UTF16, name.c_str(), VEXL_OPEN_CREATE | VEXL_OPEN_TRUNCATE));
        const uint64_t size = data->Size();
        buffer.assign(size_t(std::min<uint64_t>(size, kChunk)), 0);
        // A 40 MiB file goes over in pieces of 16, 16 and 8 MiB, with a look at the stop flag
        // before each. An empty file skips the loop but has already been created above.
        for (uint64_t at = 0; at < size;) {
            if (progress.cancelled()) throw cancelled();
            const uint32_t n = uint32_t(std::min<uint64_t>(size - at, kChunk));
            kelpiso_check(data->Read(at, buffer.data(), n), lasterr);
            uint32_t written = 0;
            check_vexl(shell.WriteFile(&written, buffer.data(), n, file));
            // A short write that reports success is taken as a full volume, so that a cut file
            // does not pass as copied.
            if (written != n) throw error_vexl(VEXL_ERR_NO_SPACE);
            progress.advance(n);
            at += n;
        }
        check_vexl(shell.CloseFile(file));
    }
}

void mount_ntfs(engine_host& host, VexlVolume& shell, Vexl::CRWBlock* device) {
    uint32_t matched = 0;
    check_vexl(shell.Mount(&host.strings, device, VEXL_FS_NTFS, &host.clock, &matched, 0));
}

kelpiso_dir* prepared_root(kelpiso_image* image) {
    kelpiso_dir* root = image->Root();
    if (!root) fail_with(QObject::tr("can't open root in iso"));
    root->Prepare(1, 1);
    return root;
}

std::unique_ptr<kit::disk::Disk> lock_disk(const kit::disk::DiskInfo& drive) {
    std::string why;
    auto disk = kit::disk::Disk::Open(drive, &why);
    if (!disk) fail_with(QObject::tr("can't lock a volume") + ": " + QString::fromStdString(why));
    return disk;
}

// Draws again on 0 and on the boot code's built-in signature, the two values the caller also
// treats as no signature of the disk's own.
uint32_t fresh_signature() {
    std::random_device r;
    for (;;) {
        uint32_t s = r();
        if (s != 0 && s != Vexl::bootcode::kMasterBootDiskSignature) return s;
    }
}

void make_flash_from_image(const flash_job& job, kelpiso_image* image, engine_host& host) {
    post_status(job.receiver, QT_TRANSLATE_NOOP("QObject", "Locking volume..."));
    auto disk = lock_disk(job.drive);
    const kit::disk::Geometry g = disk->GetGeometry();
    const uint32_t bps = g.bytesPerSector;
    const uint64_t start = uint64_t(g.sectorsPerTrack) * bps;
    // The partition starts one track in, for example at 63 * 512 = 32256. A disk no larger than
    // that is refused here, before the unsigned subtraction for the partition's length could wrap.
    if (disk->Size() <= start) fail_with(QObject::tr("The disk is too small."));

    post_status(job.receiver, QT_TRANSLATE_NOOP("QObject", "Changing drive layout..."));
    kit::disk::DriveLayout current;
    if (!disk->ReadLayout(&current)) fail_with(QObject::tr("Reading the drive layout failed."));
    kit::disk::DriveLayout desired;
    auto& p = desired.entries[0];
    p.startingOffset = start;
    p.length = disk->Size() - start;
    p.hiddenSectors = g.sectorsPerTrack;
    p.partitionNumber = 1;
    p.type = 7;
    p.bootIndicator = p.recognized = true;
    // Marks the unused entries too, not just the first, so that old partitions do not remain
    // beside the new one.
    for (auto& e : desired.entries) e.rewrite = true;
    // Each stick keeps a signature of its own, so systems that tell disks apart by it can.
    desired.signature = current.signature != 0 && current.signature != Vexl::bootcode::kMasterBootDiskSignature
                            ? current.signature
                            : fresh_signature();
    if (!kit::disk::PartitionsEqual(current, desired)) {
        if (!disk->WriteLayout(desired)) fail_with(QObject::tr("setting drive layout failed"));
        disk->UpdateProperties();
    }

    std::vector<uint8_t> sector(bps);
    if (!disk->Read(0, sector.data(), bps)) fail_with(QObject::tr("Reading sector 0 failed."));
    std::memcpy(sector.data(), Vexl::bootcode::kMasterBootCode.data(), Vexl::bootcode::kMasterBootCode.size());
    // Stored after the boot code is copied in, and needed even when the layout was already equal
    // and WriteLayout was skipped, because a fresh signature would otherwise not reach the disk.
    Vexl::StoreLe32(sector.data() + 440, desired.signature);
    if (g.tracksPerCylinder <= 255 && g.sectorsPerTrack <= 63 && g.cylinders > 0) {
        // The cylinder is stored in ten bits: eight in byte 453, the upper two in the top bits of
        // byte 452, above the six-bit sector number. With 1024 or more cylinders, 255 tracks and
        // 63 sectors, c - 1 is 1023, so 453 gets FF, 452 gets C0 + 3F = FF and 451 gets FE. The
        // condition above keeps each part within its field.
        const uint64_t c = std::min<uint64_t>(g.cylinders, 1024);
        sector[451] = uint8_t(g.tracksPerCylinder - 1);
        sector[453] = uint8_t((c - 1) & 0xFF);
        sector[452] = uint8_t((((c - 1) >> 2) & 0xC0) + g.sectorsPerTrack);
    }
    if (!disk->Write(0, sector.data(), bps)) fail_with(QObject::tr("Writing sector 0 failed."));

    post_status(job.receiver, QT_TRANSLATE_NOOP("QObject", "Formatting volume..."));
    disk_device partition(*disk, start, disk->Size() - start);
    Vexl::CRWBlock* device = device_wrapper() ? device_wrapper()(&partition) : &partition;
    flash_progress format_progress(job.receiver, 0, 50, job.cancel);
    // One sector a cluster where the NTFS range allows it; past 2^32 sectors the smallest it allows.
    format_ntfs(host, device, &format_progress, bps, cluster_for(device, bps, bps),
                format_options(g.sectorsPerTrack, g, 6));

    post_status(job.receiver, QT_TRANSLATE_NOOP("QObject", "Copying files..."));
    {
        // The inner block ends the volume object's life before the disk is unlocked.
        VexlVolume shell(&host.memory, 1);
        mount_ntfs(host, shell, device);
        kelpiso_dir* root = prepared_root(image);
        // The total is the size of the whole image, not the sum of its files, so the copied bytes
        // need not add up to it.
        copy_progress progress(job.receiver, job.source->size(), 50, 100, job.cancel);
        copy_image_tree(root, shell, progress, job.lasterr, 0);
        check_vexl(shell.Unmount());
        progress.finish();
    }
    // Written data may still be in a cache up to this point, so a failure here fails the whole job
    // although each write succeeded.
    if (!disk->Unlock()) fail_with(QObject::tr("The disk could not be flushed."));
}

QByteArray read_bm_file(const char* name) {
    QFile f(app_folder() + "/bm/" + QString::fromLatin1(name));
    if (!f.open(QIODevice::ReadOnly)) fail_with(QObject::tr("Cannot open the boot-manager file %1.").arg(f.fileName()));
    // The 64 MiB limit also keeps the size within the 32-bit length that WriteFile takes.
    if (f.size() > (64 << 20)) fail_with(QObject::tr("The boot-manager file %1 is too large.").arg(f.fileName()));
    QByteArray data = f.readAll();
    if (data.size() != f.size()) fail_with(QObject::tr("The boot-manager file %1 could not be read whole.").arg(f.fileName()));
    return data;
}

// The same relative name serves as the source below the program's "bm" folder and as the target on
// the volume. The target's folder must exist already and the volume's root must be current.
void copy_bm_file_to_volume(const char* name, VexlVolume& shell) {
    QByteArray data = read_bm_file(name);
    std::u16string path = QString::fromLatin1(name).toStdU16String();
    VexlHandle file = 0;
    check_vexl(shell.OpenFile(&file, VEXL_NAME_UTF16, path.c_str(), VEXL_OPEN_CREATE | VEXL_OPEN_TRUNCATE));
    uint32_t written = 0;
    check_vexl(shell.WriteFile(&written, data.constData(), uint32_t(data.size()), file));
    if (written != uint32_t(data.size())) throw error_vexl(VEXL_ERR_NO_SPACE);
    check_vexl(shell.CloseFile(file));
}

// The first 32 KiB of the disk after the format: the boot manager's code around the NTFS parameters.
void patch_boot_area(std::vector<uint8_t>& area, uint64_t disk_bytes) {
    const QByteArray fshboot = read_bm_file("fshboot.bin"), mbr = read_bm_file("mbr.bin"), bm = read_bm_file("bm.bin"),
                     hide = read_bm_file("bm_hide"), stat = read_bm_file("bm_stat");
    // Tested before the area is changed: the copies below take fixed lengths and would read past
    // the end of a shorter file.
    if (fshboot.size() < 512 || mbr.size() < 512 || hide.size() < 1024 || stat.size() < 1024 || bm.size() > 31744)
        fail_with(QObject::tr("The boot-manager files have wrong sizes."));
    uint8_t* a = area.data();
    // The word at 80 stays the sum it was over the sector's first word.
    uint32_t sum = Vexl::LoadLe32(a + 80) - Vexl::LoadLe32(a);
    std::memcpy(a, fshboot.constData(), 3);
    // With 0x100 in the first word and 0x500 at 80, sum is 0x400; a new first word of 0x300 then
    // gives 0x700. Unsigned wrap-around keeps this right when the difference is negative.
    Vexl::StoreLe32(a + 80, sum + Vexl::LoadLe32(a));
    std::memcpy(a + 96, fshboot.constData() + 96, 512 - 96);
    const uint32_t sectors = uint32_t(disk_bytes / 512);
    // Both boot sectors hold the count at their own byte 458, hence 970 = 512 + 458 for the
    // second. Each store follows the copy of its sector, which would overwrite it.
    Vexl::StoreLe32(a + 458, sectors);
    std::memcpy(a + 512, mbr.constData(), 512);
    Vexl::StoreLe32(a + 970, sectors);
    // The largest bm.bin fills the area exactly: 1024 + 31744 = 32768. The ranges of bm_hide
    // (29184 to 30207) and bm_stat (30208 to 31231) lie within that reach, so they are copied last
    // and win.
    std::memcpy(a + 1024, bm.constData(), size_t(bm.size()));
    std::memcpy(a + 29184, hide.constData(), 1024);
    std::memcpy(a + 30208, stat.constData(), 1024);
}

void make_flash_with_boot_manager(const flash_job& job, kelpiso_image* image, kelpiso_bm_list* list,
                                  engine_host& host) {
    post_status(job.receiver, QT_TRANSLATE_NOOP("QObject", "Locking volume..."));
    auto disk = lock_disk(job.drive);
    const kit::disk::Geometry g = disk->GetGeometry();

    post_status(job.receiver, QT_TRANSLATE_NOOP("QObject", "Formatting volume..."));
    disk_device whole(*disk, 0, disk->Size());
    Vexl::CRWBlock* device = device_wrapper() ? device_wrapper()(&whole) : &whole;
    flash_progress format_progress(job.receiver, 0, 50, job.cancel);
    // The volume begins at the disk's first byte, so no sectors are hidden before it. The wanted
    // cluster is 32 KiB, raised if the disk needs a larger one.
    format_ntfs(host, device, &format_progress, 0, cluster_for(device, g.bytesPerSector, 32768),
                format_options(0, g, 5));

    std::vector<uint8_t> area(kBootArea);
    // With this block size the whole boot area is block 0 and moves in one transfer. It is read
    // after the format, because the patch keeps the NTFS parameters found there, and written back
    // before the volume is mounted.
    device->SetBlockSize(kBootArea);
    const uint64_t block0 = 0;
    check_vexl(device->Read(&block0, area.data(), 1));
    // One-byte blocks make GetSizeInBlocks() return the size in bytes, as patch_boot_area expects.
    // The larger block size must be restored before the write.
    device->SetBlockSize(1);
    patch_boot_area(area, device->GetSizeInBlocks());
    device->SetBlockSize(kBootArea);
    check_vexl(device->Write(&block0, area.data(), 1));

    post_status(job.receiver, QT_TRANSLATE_NOOP("QObject", "Copying files..."));
    prepared_root(image);
    const std::string lilo = build_lilo_conf(list, job.lasterr);
    {
        VexlVolume shell(&host.memory, 1);
        mount_ntfs(host, shell, device);
        copy_progress progress(job.receiver, job.source->size(), 50, 100, job.cancel);
        copy_image_tree(prepared_root(image), shell, progress, job.lasterr, 0);

        check_vexl(shell.SetCurrentDirectory(VEXL_NAME_UTF16, u"/"));
        check_vexl(shell.CreateDirectory(VEXL_NAME_UTF16, u"etc"));
        check_vexl(shell.SetCurrentDirectory(VEXL_NAME_UTF16, u"etc"));
        VexlHandle file = 0;
        check_vexl(shell.OpenFile(&file, VEXL_NAME_UTF16, u"lilo.conf", VEXL_OPEN_CREATE | VEXL_OPEN_TRUNCATE));
        uint32_t written = 0;
        check_vexl(shell.WriteFile(&written, lilo.data(), uint32_t(lilo.size()), file));
        if (written != lilo.size()) throw error_vexl(VEXL_ERR_NO_SPACE);
        check_vexl(shell.CloseFile(file));

        // Back to the root, since the names below are relative and would otherwise land in "etc".
        check_vexl(shell.SetCurrentDirectory(VEXL_NAME_UTF16, u"/"));
        check_vexl(shell.CreateDirectory(VEXL_NAME_UTF16, u"WREN2005"));
        for (const char* name : {"WREN2005/plug_in.bmp", "WREN2005/plug_in.cfg", "WREN2005/plug_in.bin"})
            copy_bm_file_to_volume(name, shell);

        VexlStatus st = shell.CreateDirectory(VEXL_NAME_UTF16, u"/DOS");
        // The image may have brought a DOS folder of its own, so an existing one is accepted;
        // other failures still end the job.
        if (st != VEXL_ERR_EXISTS) check_vexl(st);
        // Opened without the truncate flag used for the other files, and nothing is written: the
        // file only has to exist.
        check_vexl(shell.OpenFile(&file, VEXL_NAME_UTF16, u"/DOS/flash.bin", VEXL_OPEN_CREATE));
        check_vexl(shell.CloseFile(file));
        check_vexl(shell.Unmount());
        progress.finish();
    }
    disk->UpdateProperties();
    if (!disk->Unlock()) fail_with(QObject::tr("The disk could not be flushed."));
}

}  // namespace

uint32_t flash_cluster_size(uint64_t sectors, uint32_t sector, uint32_t wanted) {
    ClusterSizeRange range{};
    if (!GetClusterSizeRange(VEXL_FS_NTFS, &sectors, uint16_t(sector), &range))
        fail_with(QObject::tr("The disk cannot take an NTFS volume."));
    // With an allowed range of 4096 to 65536, a wanted 512 is raised to 4096, 32768 is kept and
    // 131072 fails. Raising is harmless to callers, who ask for a preferred size, whereas nothing
    // is ever lowered.
    if (wanted < range.minimum) return range.minimum;
    if (wanted > range.maximum) fail_with(QObject::tr("The cluster size does not fit the disk."));
    return wanted;
}

std::u16string utf8_name_to_buffer(const char* name) {
    const size_t n = std::strlen(name);
    // Checked before the conversion, because fromUtf8 would silently put replacement characters in
    // place of bad bytes and the file would get another name.
    if (!Vexl::IsUtf8(reinterpret_cast<const unsigned char*>(name), n)) throw std::invalid_argument(QObject::tr("A name is not UTF-8.").toStdString());
    std::u16string out = QString::fromUtf8(name, qsizetype(n)).toStdU16String();
    if (out.empty() || out.size() > 259) throw std::invalid_argument(QObject::tr("A name holds 1 to 259 UTF-16 characters.").toStdString());
    // Such a name would lead out of the current directory or be cut short at the NUL when passed
    // on as a C string.
    if (out == u"." || out == u".." || out.find_first_of(u"/\\") != std::u16string::npos || out.find(u'\0') != std::u16string::npos)
        throw std::invalid_argument(QObject::tr("A name is one path component.").toStdString());
    return out;
}

std::string build_lilo_conf(kelpiso_bm_list* list, lasterr_fn lasterr) {
    std::string text;
    // Starts at 1, so the list's first entry gets no section; a list of one entry gives a file of
    // NULs alone.
    for (uint32_t i = 1; i < list->Count(); ++i) {
        kelpiso_bm_entry* e = kelpiso_check_ptr(list->Item(i), lasterr);
        const char* kernel = kelpiso_check_ptr(kelpiso_check_ptr(e->kernel, lasterr)->Name(1), lasterr);
        const char* initrd = kelpiso_check_ptr(kelpiso_check_ptr(e->initrd, lasterr)->Name(1), lasterr);
        text += std::string("image=/") + kernel + "\n";
        text += "label=\"" + std::string(e->label, strnlen(e->label, sizeof e->label)) + "\"\n";
        text += std::string("initrd=/") + initrd + "\n";
        if (e->options) {
            kelpiso_data* data = kelpiso_check_ptr(e->options->Data(), lasterr);
            // The whole text up to a NUL, held to what the file can carry.
            const uint64_t size = std::min<uint64_t>(data->Size(), kLiloConfSize);
            std::string options(size_t(size), '\0');
            if (size) kelpiso_check(data->Read(0, options.data(), uint32_t(size)), lasterr);
            options.resize(strnlen(options.data(), options.size()));
            const std::string mark = "medialable=VANTREL";
            auto at = options.find(mark);
            // Removes the seven letters of VANTREL and keeps the key, so "medialable=VANTREL
            // quiet" becomes "medialable= quiet". Only the first occurrence is changed.
            if (at != std::string::npos) options.erase(at + std::strlen("medialable="), 7);
            text += options;
        }
        text += "\n";
    }
    // Cut to 32767 bytes and then padded to 32768, so the result has a fixed size and ends in at
    // least one NUL.
    if (text.size() > kLiloConfSize - 1) text.resize(kLiloConfSize - 1);
    text.resize(kLiloConfSize, '\0');
    return text;
}

// The wrapper is read when a job reaches its format step, so it has to be set before the job is
// started.
void set_flash_device_wrapper(flash_device_wrapper wrapper) { device_wrapper() = std::move(wrapper); }

void make_bootable_flash(const flash_job& job) {
    if (!job.source || !job.open_iso) throw std::invalid_argument(QObject::tr("There is no image source or no flash library.").toStdString());
    kelpiso_image* image = job.open_iso(job.source, 2048);
    if (!image) throw error_kelpiso(job.lasterr ? job.lasterr() : nullptr);
    // Takes over the image at once, so it is released on return and on any exception from the
    // steps below.
    image_holder holder{image};
    engine_host host;
    if (kelpiso_bm_list* list = image->BootManagerList())
        make_flash_with_boot_manager(job, image, list, host);
    else
        make_flash_from_image(job, image, host);
}

void flash_maker::start_job(QObject* receiver, const kit::disk::DiskInfo& drive, flash_source* source,
                            open_iso_fn open_iso, lasterr_fn lasterr) {
    // An earlier job must have ended before job_ is replaced, since work() reads it.
    wait();
    job_ = flash_job{receiver, drive, source, open_iso, lasterr, nullptr};
    begin(receiver);
}

void flash_maker::work() {
    post_status(QObject::tr("Creating a bootable flash memory media..."));
    flash_job job = job_;
    // The flag is added to the local copy, through which the progress objects and the copy loop
    // see the user's stop.
    job.cancel = &cancel_flag();
    try {
        make_bootable_flash(job);
        post_done();
    } catch (const ::cancelled&) {
        // cancelled is also a std::exception, so its handler has to stand first, or a stop would
        // be reported as a failure.
        post_declined();
    } catch (const std::exception& e) {
        // The fixed text alone leaves the user without a clue: the device and the reason follow it.
        const QString text = QObject::tr("Bootable flash creation has failed.") + "\n" +
                             QString::fromStdString(job.drive.path) + ": " + QString::fromUtf8(e.what());
        if (zant_options().unattended) std::fprintf(stderr, "zant: %s\n", text.toLocal8Bit().constData());
        post_error(text);
    }
}

namespace {
class flash_drive_item : public destination_item {
public:
    // Passing the list to the base class inserts the row and gives the list its ownership. The
    // size is in units of 2^20 bytes, rounded down: 8004304896 bytes show as 7633 MB.
    flash_drive_item(QTreeWidget* list, const kit::disk::DiskInfo& info, uint64_t bytes)
        : destination_item(list, QStringList{QObject::tr("drive #%1 (%2 MB)").arg(info.number).arg(bytes >> 20),
                                             QObject::tr("Removable Disk")}),
          info_(info) {
        // No picture of its own beside the program: the style's drive icon, as recorders and floppies have theirs.
        setIcon(0, QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon));
    }
    int identity() const override { return int(info_.number); }

private:
    kit::disk::DiskInfo info_;
};
}  // namespace

void fill_flash_drives(QTreeWidget* list) {
    for (const kit::disk::DiskInfo& info : kit::disk::ListDisks()) {
        uint64_t bytes = 0;
        if (info.blockDevice) {
            // The size without opening the disk: /sys/block counts 512-byte units.
            QFile f("/sys/class/block/" + QString::fromStdString(info.path).section('/', -1) + "/size");
            // For /dev/sdb this reads /sys/class/block/sdb/size. If it cannot be opened, bytes
            // stays 0 and the drive is still listed, with 0 MB.
            if (f.open(QIODevice::ReadOnly)) bytes = f.readAll().trimmed().toULongLong() * 512;
        } else {
            bytes = uint64_t(QFile(QString::fromStdString(info.path)).size());
        }
        new flash_drive_item(list, info, bytes);
    }
}
