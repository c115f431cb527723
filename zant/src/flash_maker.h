// The bootable flash drive: the worker that makes it, and the work itself (plain path: an MBR with
// one active NTFS partition from the second track; boot-manager path: NTFS over the whole disk with
// the boot manager's code in its first 32 KiB).
#pragma once
#include <QString>
#include <atomic>
#include <functional>
#include <kit/disk.h>
#include <string>
#include <vexl/Host.h>

#include "kelpisoflash.h"
#include "worker.h"

class QObject;
class VexlVolume;

struct flash_job {
    QObject* receiver = nullptr;
    kit::disk::DiskInfo drive;
    flash_source* source = nullptr;
    open_iso_fn open_iso = nullptr;
    lasterr_fn lasterr = nullptr;
    const std::atomic<bool>* cancel = nullptr;
};

// Runs the whole work on the calling thread; every failure is an exception (cancelled when the user
// stopped it).
void make_bootable_flash(const flash_job& job);

class flash_maker : public worker {
public:
    // The source and the library functions must outlive the run.
    void start_job(QObject* receiver, const kit::disk::DiskInfo& drive, flash_source* source, open_iso_fn open_iso,
                   lasterr_fn lasterr);

protected:
    void work() override;

private:
    flash_job job_;
};

// An image name as the engine takes it: UTF-16 of at most 259 units, one path component. Throws
// std::invalid_argument for invalid UTF-8, a longer name, or ".", ".." and names with a separator.
std::u16string utf8_name_to_buffer(const char* name);

// The cluster size for an NTFS volume of `sectors` sectors: `wanted` where the NTFS range allows it,
// else the smallest the range allows (one sector a cluster cannot reach past 2^32 sectors).
uint32_t flash_cluster_size(uint64_t sectors, uint32_t sector, uint32_t wanted);

// The 32768 bytes of "lilo.conf" for the boot-manager list (its first entry is the boot manager's
// own and is left out).
std::string build_lilo_conf(kelpiso_bm_list* list, lasterr_fn lasterr);

// Tests: the device the engine formats and writes goes through this wrapper when one is set.
using flash_device_wrapper = std::function<Vexl::CRWBlock*(Vexl::CRWBlock*)>;
void set_flash_device_wrapper(flash_device_wrapper wrapper);

// "drive #%1 (%2 MB)" items of the removable disks for the destination page.
class QTreeWidget;
void fill_flash_drives(QTreeWidget* list);
