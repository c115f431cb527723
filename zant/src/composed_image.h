// The rescue image rebuilt with added files: a Rock Ridge image laid out by the optical library's image
// builder that holds the computer's files and folders chosen by the user and every file and folder of
// the source image. Source file data is not copied: reads fetch it from the source image. The boot
// manager's two data files are patched on the fly to point into the new layout.
#pragma once
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "iso_tree.h"
#include "orv_layer.h"
#include "reader.h"

inline constexpr char composed_application_id[] = "VANTREL_CD;VANTREL_BOOTABLE;";

// An entry of an added folder that the image leaves out, and why, in words.
struct left_out_entry {
    QString path;
    QString reason;
};

// A reader told the built layout (the boot manager's data files).
class layout_callback {
public:
    virtual ~layout_callback() = default;
    virtual void layout_built(orv::fs& built) = 0;
};

class iso9660rr_img_with_files : public reader {
public:
    // Builds the whole image; orv_error or error_bad_format (or the source's exceptions) on failure.
    iso9660rr_img_with_files(reader_ptr source, const QString& volume_id, const QStringList& items);
    uint64_t size() override;
    void read(uint64_t offset, void* buffer, uint32_t length) override;
    bool has_boot_manager() const { return has_boot_manager_; }
    // The source has a Joliet tree and no Rock Ridge name: its long names are not carried over.
    bool joliet_names_lost() const { return joliet_names_lost_; }
    // What the added folders hold and the image does not: hidden entries (names starting with "."),
    // names that are not UTF-8, paths the system cannot reach, and what is no file, folder or link.
    const std::vector<left_out_entry>& left_out() const { return left_out_; }

private:
    // `path`: the directory's path in the source ("" for the root), for what a failure names.
    void copy_tree_node(const iso_dir_ref& dir, ORV_HANDLE parent, bool root_level, int depth, const QString& path);
    void add_computer_dir(const QFileInfo& item, ORV_HANDLE parent);
    void detect_boot_manager();
    void map_file_data(ORV_HANDLE node, const reader_ptr& data);

    reader_ptr source_;
    std::shared_ptr<orv::fs> fs_;
    std::vector<std::pair<ORV_HANDLE, reader_ptr>> file_readers_;
    std::vector<std::shared_ptr<layout_callback>> layout_callbacks_;
    std::map<uint64_t, reader_ptr> data_by_offset_;
    std::map<QString, ORV_HANDLE> root_names_;
    bool has_boot_manager_ = false;
    bool source_rock_ridge_ = false;
    bool joliet_names_lost_ = false;
    std::vector<left_out_entry> left_out_;
};

std::shared_ptr<iso9660rr_img_with_files> make_composed_image(reader_ptr source, const QString& volume_id,
                                                              const QStringList& items);

// A source whose root holds no boot image (neither DOS.IMG nor the boot manager's four files).
class error_no_boot_image : public orv_error {
public:
    error_no_boot_image();
};
// What to tell the user of it: the source's path and what is missing.
QString no_boot_image_reason(const QString& source);

// A file of the source stored in several extents (4 GiB and more, ISO 9660 level 3): the new image's
// data lengths are 32-bit, so it cannot hold the file.
class error_multi_extent_file : public std::runtime_error {
public:
    error_multi_extent_file(const QString& path, uint64_t size);
    QString path;  // in the source image
    uint64_t size;
};
// What to tell the user of it: the source, the file and its size, and the rule.
QString multi_extent_reason(const QString& source, const error_multi_extent_file& e);

// The name an added host item takes in the image's root.
QString added_name(const QString& item);
// The items without repeats: a path listed twice (however spelled) is one item.
QStringList distinct_items(const QStringList& items);
// Refuses (a runtime error naming both) two items that would take one name, or an item that would
// take the name of an entry of the source's root.
void check_added_names(const QStringList& items, const QStringList& source_root_names);

// A Rock Ridge SL entry for a link to this target (the link's bytes, unchanged); throws when the
// target does not fit one entry.
std::vector<uint8_t> rr_sl_entry(const QByteArray& target);

// A host file name as an ISO 9660 identifier: underscores when it has characters of no OEM form. The
// identifier is cut, its extension (up to kMaxIsoExtension) kept, to kMaxIsoIdentifier bytes, and
// further where the record would otherwise lack room for the whole Rock Ridge name beside it
// (kRecordRoom less the name's UTF-8 bytes), but never below kMinIsoIdentifier.
inline constexpr int kMaxIsoIdentifier = 128, kMinIsoIdentifier = 31, kMaxIsoExtension = 16;
// A record's 254 bytes less its fixed part and padding byte (34), an NM entry's head (5) and PX (36).
inline constexpr int kRecordRoom = 254 - 34 - 5 - 36;
QByteArray oem_iso_name(const QString& name);

// The first 512-byte sector of a root directory at this block, in full: roots lie anywhere.
uint32_t bm_root_sector(uint32_t root_extent);

// The boot manager's partition table: the first entry's starting sector (byte 454, 32 bits) becomes
// the root directory's first 512-byte sector in the new image.
class bm_mbr_reader : public reader_area, public layout_callback {
public:
    using reader_area::reader_area;
    void read(uint64_t offset, void* buffer, uint32_t length) override;
    void layout_built(orv::fs& built) override;
    uint32_t root_sector() const { return root_sector_; }

private:
    uint32_t root_sector_ = 0;
};

// The boot manager's table of directory-record locations, rewritten for the new layout.
class bm_stat_reader : public reader, public layout_callback {
public:
    bm_stat_reader(const reader_ptr& source, uint64_t offset, uint32_t size,
                   const std::map<QString, ORV_HANDLE>* root_names);
    uint64_t size() override { return bytes_.size(); }
    void read(uint64_t offset, void* buffer, uint32_t length) override;
    void layout_built(orv::fs& built) override;

private:
    QString read_source_record_name(uint32_t sector, uint32_t offset);
    reader_ptr source_;
    std::vector<uint8_t> bytes_;
    const std::map<QString, ORV_HANDLE>* root_names_;
};
