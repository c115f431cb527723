#include "composed_image.h"

#include <QDir>
#include <QFile>
#include <base/ByteOrder.h>
#include <vexl/iso/Iso9660.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include "iso_root.h"
#include "reasons.h"

namespace iso = Vexl::iso9660;

namespace {
constexpr uint64_t kBlock = iso::kSectorSize;
constexpr uint32_t kSectorsPerBlock = iso::kSectorSize / 512;
// Directory levels followed in the source: far more than any writer makes, few enough for the stack.
constexpr int kMaxDepth = 128;
// "BM_MBR.": the starting sector of the first partition entry.
constexpr uint32_t kMbrRootSector = 454;
// "BM_STAT.": record count, first record, record size and the fields of a record.
constexpr uint32_t kStatCount = 4, kStatRecords = 27, kStatRecordSize = 44;
constexpr uint32_t kStatSector = 0, kStatOffsets[] = {4, 16, 20};

const char* const kBootManagerFiles[] = {"BM_MBR.", "BM.BIN", "BM_STAT.", "BM_HIDE."};

// Rock Ridge: SL component flags, and the PX entry of a link.
constexpr uint8_t kSlCurrent = 0x02, kSlParent = 0x04, kSlRoot = 0x08;
constexpr size_t kSlHeader = 5, kEntryMax = 255;
constexpr uint32_t kLinkMode = 0120777;

// A PX entry of one link, owned by root: the file's own mode.
std::vector<uint8_t> px_entry(uint32_t mode) {
    std::vector<uint8_t> px(36, 0);
    px[0] = 'P';
    px[1] = 'X';
    px[2] = uint8_t(px.size());
    px[3] = 1;
    Vexl::StoreBoth32(px.data() + 4, mode);
    Vexl::StoreBoth32(px.data() + 12, 1);  // links
    return px;
}

uint32_t root_sector_of(orv::fs& built) { return bm_root_sector(orv_fs_root_extent(built)); }

// A host item's own path, however it was spelled (a folder's path may end with "/").
QString clean_path(const QString& item) { return QDir::cleanPath(QFileInfo(item).absoluteFilePath()); }

bool same_entry(const QString& a, const QString& b) {
    struct stat sa {}, sb {};
    return ::lstat(QFile::encodeName(a).constData(), &sa) == 0 && ::lstat(QFile::encodeName(b).constData(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
// The names of a folder that are not UTF-8 (shown with replacement characters): Qt's listing passes
// over them.
QStringList names_not_utf8(const QString& folder) {
    QStringList out;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (dir == nullptr) return out;
    while (const dirent* e = ::readdir(dir)) {
        const QByteArray raw(e->d_name);
        const QString name = QString::fromUtf8(raw);
        if (name.toUtf8() != raw) out << name;
    }
    ::closedir(dir);
    out.sort();
    return out;
}

// Why an entry of an added folder stays out of the image, or empty when it goes in (a file, folder or
// link). The entry is looked at itself: a folder's listing may tell its kind without reaching it.
QString left_out_reason(const QFileInfo& entry) {
    if (entry.fileName().startsWith('.')) return QObject::tr("hidden (the name starts with \".\")");
    struct stat st {};
    if (::lstat(QFile::encodeName(entry.absoluteFilePath()).constData(), &st) != 0) {
        // A name the system's decoding could not read is not found under the name it made.
        if (errno == ENOENT && entry.fileName().contains(QChar::ReplacementCharacter))
            return QObject::tr("the name is not UTF-8");
        return system_reason(errno);
    }
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return {};
    return QObject::tr("not a regular file, folder or link");
}
}  // namespace

error_no_boot_image::error_no_boot_image() : orv_error(ORV_ERROR_INVALID_PARAMETER, "no boot image") {}

QString no_boot_image_reason(const QString& source) {
    return QObject::tr("The source image %1 has no boot image: its root holds neither DOS.IMG nor the boot "
                       "manager's BM_MBR., BM.BIN, BM_STAT. and BM_HIDE.")
        .arg(source);
}

error_multi_extent_file::error_multi_extent_file(const QString& file, uint64_t bytes)
    : std::runtime_error(file.toStdString()), path(file), size(bytes) {}

QString multi_extent_reason(const QString& source, const error_multi_extent_file& e) {
    return QObject::tr("The source image %1 holds %2, a file of %3 bytes in several extents (ISO 9660 level 3): "
                       "the rebuilt image holds files under 4 GiB only.")
        .arg(source, e.path)
        .arg(e.size);
}

QString added_name(const QString& item) {
    const QString name = QFileInfo(clean_path(item)).fileName();
    return name.isEmpty() ? QStringLiteral("ROOT") : name;  // the root folder itself
}

QStringList distinct_items(const QStringList& items) {
    QStringList out;
    for (const QString& item : items) {
        const QString path = clean_path(item);
        const bool listed = std::any_of(out.begin(), out.end(), [&](const QString& o) {
            return o == path || (added_name(o) == added_name(path) && same_entry(o, path));
        });
        if (!listed) out << path;
    }
    return out;
}

void check_added_names(const QStringList& items, const QStringList& source_root_names) {
    std::map<QString, QString> taken;  // name -> the item that has it
    for (const QString& item : items) {
        const QString name = added_name(item);
        if (source_root_names.contains(name))
            fail_with(QObject::tr("The added %1 has the name of an entry of the source image's root, %2: "
                                  "the source's entry is never replaced.")
                          .arg(item, "/" + name));
        auto [at, fresh] = taken.emplace(name, item);
        if (!fresh)
            fail_with(QObject::tr("Two added items would have the same name %1 in the image:\n%2\n%3")
                          .arg(name, at->second, item));
    }
}

uint32_t bm_root_sector(uint32_t root_extent) {
    // Sector numbers are 32-bit: blocks up to 2^30 fit, far beyond any disc.
    if (root_extent > UINT32_MAX / kSectorsPerBlock) throw error_bad_format();
    return root_extent * kSectorsPerBlock;
}

std::vector<uint8_t> rr_sl_entry(const QByteArray& target) {
    std::vector<uint8_t> sl = {'S', 'L', 0, 1, 0};
    auto component = [&](uint8_t flags, const QByteArray& text) {
        if (text.size() > int(kEntryMax) || sl.size() + 2 + size_t(text.size()) > kEntryMax)
            fail_with(QObject::tr("The target of the symbolic link is too long for the image."));
        sl.push_back(flags);
        sl.push_back(uint8_t(text.size()));
        sl.insert(sl.end(), text.begin(), text.end());
    };
    if (target.startsWith('/')) component(kSlRoot, {});
    for (const QByteArray& part : target.split('/')) {
        if (part.isEmpty()) continue;
        if (part == ".")
            component(kSlCurrent, {});
        else if (part == "..")
            component(kSlParent, {});
        else
            component(0, part);
    }
    sl[2] = uint8_t(sl.size());
    return sl;
}

QByteArray oem_iso_name(const QString& name) {
    // The OEM code page of this system is taken as printable ASCII.
    QByteArray id = name.toLatin1();
    for (QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E) {
            id = QByteArray(name.size(), '_');
            break;
        }
    // The record keeps the whole Rock Ridge name where it can (readers that follow no continuation
    // area see it there): a long name's identifier is cut to leave it room, to no less than
    // kMinIsoIdentifier; the extension (up to kMaxIsoExtension) stays.
    const int limit = std::clamp(kRecordRoom - int(name.toUtf8().size()), kMinIsoIdentifier, kMaxIsoIdentifier);
    if (id.size() <= limit) return id;
    const int dot = id.lastIndexOf('.');
    const QByteArray ext = dot > 0 && id.size() - dot <= kMaxIsoExtension ? id.mid(dot) : QByteArray();
    return id.left(limit - ext.size()) + ext;
}

iso9660rr_img_with_files::iso9660rr_img_with_files(reader_ptr source, const QString& volume_id,
                                                   const QStringList& items)
    : source_(std::move(source)) {
    fs_ = orv_fs_create();
    const iso_dir_ref root = iso_root_dir(*source_);
    orv_check(orvPutFSVolumeIdentifier(fs_->handle(), volume_id.toLatin1().constData()));
    orv_check(orvPutISO9660Labels(fs_->handle(), nullptr, nullptr, nullptr, nullptr, composed_application_id, nullptr,
                                  nullptr, nullptr));
    const ORV_HANDLE root_node = orv_fs_root(*fs_);
    // A directory never holds two entries of one name: checked before anything is added.
    const QStringList added = distinct_items(items);
    QStringList source_names;
    for (const iso_entry& e : iso_list_dir(*source_, root))
        source_names << (e.rr.name.isEmpty() ? e.iso_name : e.rr.name);
    check_added_names(added, source_names);
    for (const QString& item : added) add_computer_dir(QFileInfo(item), root_node);

    copy_tree_node(root, root_node, true, 0, {});
    detect_boot_manager();
    // The rebuild reads Rock Ridge and plain names only.
    joliet_names_lost_ = !source_rock_ridge_ && iso_has_joliet(*source_);

    auto boot = [&](const char* name, uint32_t bootable, uint32_t no_emulation) {
        auto found = root_names_.find(QString::fromLatin1(name));
        ORV_HANDLE node = found == root_names_.end() ? 0 : found->second;
        orv_check(orvAddISO9660BootImageFile(fs_->handle(), bootable, no_emulation, 0, 0, 0, node));
    };
    if (has_boot_manager_) {
        boot("BM_MBR.", 1, 1);
        boot("BM.BIN", 0, 1);
        boot("BM_STAT.", 0, 1);
        boot("BM_HIDE.", 0, 1);
    } else {
        if (!root_names_.count("DOS.IMG")) throw error_no_boot_image();
        boot("DOS.IMG", 1, 0);  // floppy emulation chosen by its size
    }
    orv_fs_build(*fs_);
    for (const auto& callback : layout_callbacks_) callback->layout_built(*fs_);
    for (const auto& [node, data] : file_readers_) map_file_data(node, data);
}

void iso9660rr_img_with_files::detect_boot_manager() {
    has_boot_manager_ = std::all_of(std::begin(kBootManagerFiles), std::end(kBootManagerFiles),
                                    [&](const char* n) { return root_names_.count(QString::fromLatin1(n)) != 0; });
}

void iso9660rr_img_with_files::copy_tree_node(const iso_dir_ref& dir, ORV_HANDLE parent, bool root_level, int depth,
                                              const QString& path) {
    if (depth > kMaxDepth) throw error_bad_format();
    const std::vector<iso_entry> entries = iso_list_dir(*source_, dir);
    for (size_t i = 0; i < entries.size(); ++i) {
        const iso_entry& e = entries[i];
        if (e.flags & iso::kFlagMultiExtent) {
            // A file of 4 GiB and more: its extents are the records of its name up to one without the flag.
            uint64_t size = 0;
            for (size_t j = i; j < entries.size() && entries[j].iso_name == e.iso_name; ++j) {
                size += entries[j].length;
                if (!(entries[j].flags & iso::kFlagMultiExtent)) break;
            }
            throw error_multi_extent_file(path + "/" + (e.rr.name.isEmpty() ? e.iso_name : e.rr.name), size);
        }
        const QByteArray name = e.iso_name.toLatin1();
        const QByteArray rr_name = (e.rr.name.isEmpty() ? e.iso_name : e.rr.name).toUtf8();
        if (!e.rr.name.isEmpty()) source_rock_ridge_ = true;
        const uint8_t* px = e.rr.px.empty() ? nullptr : e.rr.px.data();
        const uint8_t* sl = e.rr.sl.empty() ? nullptr : e.rr.sl.data();
        ORV_HANDLE node = 0;
        if (e.is_dir()) {
            // A directory pointing at itself or an ancestor would never end.
            if (e.extent == dir.extent) throw error_bad_format();
            orv_check(orvAddRockRidgeTreeNode(parent, 1, 0, nullptr, fs_->date().data(), name.constData(),
                                              rr_name.constData(), 0, px, sl, &node));
            copy_tree_node({e.extent, e.length}, node, false, depth + 1,
                           path + "/" + (e.rr.name.isEmpty() ? e.iso_name : e.rr.name));
            continue;
        }
        orv_check(orvAddRockRidgeTreeNode(parent, 0, 0, nullptr, fs_->date().data(), name.constData(),
                                          rr_name.constData(), e.length, px, sl, &node));
        const uint64_t at = uint64_t(e.extent) * kBlock;
        if (at > source_->size() || e.length > source_->size() - at) throw error_bad_format();
        reader_ptr data;
        if (root_level && e.iso_name == "BM_STAT.") {
            auto stat = std::make_shared<bm_stat_reader>(source_, at, e.length, &root_names_);
            layout_callbacks_.push_back(stat);
            data = stat;
        } else if (root_level && e.iso_name == "BM_MBR.") {
            auto mbr = std::make_shared<bm_mbr_reader>(source_, at, e.length);
            layout_callbacks_.push_back(mbr);
            data = mbr;
        } else {
            data = std::make_shared<reader_area>(source_, at, e.length);
        }
        file_readers_.emplace_back(node, data);
        if (root_level) root_names_[e.iso_name] = node;
    }
}

void iso9660rr_img_with_files::add_computer_dir(const QFileInfo& item, ORV_HANDLE parent) {
    // A folder keeps its name whatever way its path ends.
    const QFileInfo info(clean_path(item.absoluteFilePath()));
    const QString name = added_name(info.absoluteFilePath());
    const QByteArray iso_name = oem_iso_name(name);
    const QByteArray rr_name = name.toUtf8();
    const QString path = info.absoluteFilePath();
    ORV_HANDLE node = 0;
    if (info.isSymLink()) {
        // Stored as a link, never followed: a link to ".." or "/" would pull in a loop or the system.
        const QByteArray target = QFile::encodeName(info.absoluteFilePath());
        std::vector<char> buffer(4096);
        const ssize_t n = ::readlink(target.constData(), buffer.data(), buffer.size());
        if (n < 0 || size_t(n) >= buffer.size())
            fail_with(QObject::tr("Cannot read the symbolic link %1: %2")
                          .arg(path, system_reason(n < 0 ? errno : ENAMETOOLONG)));
        std::vector<uint8_t> sl;
        try {
            sl = rr_sl_entry(QByteArray(buffer.data(), int(n)));
        } catch (const std::runtime_error&) {
            fail_with(QObject::tr("The target of the symbolic link %1 is too long for the image.").arg(path));
        }
        const std::vector<uint8_t> px = px_entry(kLinkMode);
        orv_check(orvAddRockRidgeTreeNode(parent, 0, 0, nullptr, fs_->date().data(), iso_name.constData(),
                                          rr_name.constData(), 0, px.data(), sl.data(), &node),
                  QObject::tr("Cannot add the symbolic link %1.").arg(path).toStdString());
        return;
    }
    if (info.isDir()) {
        orv_check(orvAddRockRidgeTreeNode(parent, 1, 0, nullptr, fs_->date().data(), iso_name.constData(),
                                          rr_name.constData(), 0, nullptr, nullptr, &node),
                  QObject::tr("Cannot add the folder %1.").arg(path).toStdString());
        if (!info.isReadable() || !info.isExecutable())
            fail_with(QObject::tr("Cannot list the folder %1: %2").arg(path, system_reason(EACCES)));
        // System entries are listed for the links whose target is gone. Hidden entries stay out, as the
        // wizard's lists leave them out, and so do devices, pipes and sockets: each is told.
        const auto entries = QDir(info.absoluteFilePath())
                                 .entryInfoList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                                                QDir::Name | QDir::IgnoreCase);
        for (const QString& name : names_not_utf8(info.absoluteFilePath()))
            left_out_.push_back({info.absoluteFilePath() + "/" + name,
                                 name.startsWith('.') ? QObject::tr("hidden (the name starts with \".\")")
                                                      : QObject::tr("the name is not UTF-8")});
        for (const QFileInfo& entry : entries) {
            const QString why = left_out_reason(entry);
            if (why.isEmpty())
                add_computer_dir(entry, node);
            else
                left_out_.push_back({entry.absoluteFilePath(), why});
        }
        return;
    }
    if (!info.exists()) fail_with(QObject::tr("Cannot add %1: %2").arg(path, system_reason(ENOENT)));
    if (!info.isFile()) fail_with(QObject::tr("Cannot add %1: it is not a regular file, folder or link.").arg(path));
    if (uint64_t(info.size()) > 0xFFFFFFFFu)
        fail_with(QObject::tr("File too large for the image (4 GiB and more): %1").arg(path));
    const QByteArray host = info.absoluteFilePath().toUtf8();
    // The host's permission bits; a file of the image has one link.
    struct stat st {};
    const uint32_t permissions = ::stat(host.constData(), &st) == 0 ? st.st_mode & 0777 : 0444;
    const std::vector<uint8_t> px = px_entry(S_IFREG | permissions);
    const ORV_STATUS s = orvAddRockRidgeTreeNode(parent, 0, 0, host.constData(), fs_->date().data(),
                                                 iso_name.constData(), rr_name.constData(), uint32_t(info.size()),
                                                 px.data(), nullptr, &node);
    if (s != 0) {
        // The library opens the file to learn its size: the system's own words say why it could not.
        const int fd = ::open(host.constData(), O_RDONLY);
        if (fd < 0) fail_with(QObject::tr("Cannot read %1: %2").arg(path, system_reason(errno)));
        ::close(fd);
        orv_check(s, QObject::tr("Cannot add %1.").arg(path).toStdString());
    }
}

void iso9660rr_img_with_files::map_file_data(ORV_HANDLE node, const reader_ptr& data) {
    if (data->size() == 0) return;
    uint32_t block = 0;
    orv_check(orvGetFileLocation(node, &block));
    data_by_offset_[uint64_t(block) * kBlock] = data;
}

uint64_t iso9660rr_img_with_files::size() { return fs_->size(); }

void iso9660rr_img_with_files::read(uint64_t offset, void* buffer, uint32_t length) {
    // The source's files come straight from the source; only what lies between them (descriptors,
    // directories, added files) is asked of the image builder, whose blocks there would be zeros.
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t end = offset + length;
    for (uint64_t at = offset; at < end;) {
        auto next = data_by_offset_.upper_bound(at);
        if (next != data_by_offset_.begin()) {
            auto file = std::prev(next);
            const uint64_t start = file->first, stop = start + file->second->size();
            if (at < stop) {
                const uint64_t to = std::min(end, stop);
                file->second->read(at - start, out + (at - offset), uint32_t(to - at));
                // The rest of the file's last block is zeros.
                const uint64_t block_end = std::min(end, (stop + kBlock - 1) / kBlock * kBlock);
                if (to < block_end) std::memset(out + (to - offset), 0, size_t(block_end - to));
                at = std::max(to, block_end);
                continue;
            }
        }
        const uint64_t to = next == data_by_offset_.end() ? end : std::min(end, next->first);
        fs_->read(at, out + (at - offset), uint32_t(to - at));
        at = to;
    }
}

std::shared_ptr<iso9660rr_img_with_files> make_composed_image(reader_ptr source, const QString& volume_id,
                                                              const QStringList& items) {
    return std::make_shared<iso9660rr_img_with_files>(std::move(source), volume_id, items);
}

void bm_mbr_reader::read(uint64_t offset, void* buffer, uint32_t length) {
    reader_area::read(offset, buffer, length);
    uint8_t value[4];
    Vexl::StoreLe32(value, root_sector_);
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < 4; ++i) {
        uint64_t at = kMbrRootSector + i;
        if (at >= offset && at < offset + length) out[at - offset] = value[i];
    }
}

void bm_mbr_reader::layout_built(orv::fs& built) { root_sector_ = root_sector_of(built); }

bm_stat_reader::bm_stat_reader(const reader_ptr& source, uint64_t offset, uint32_t size,
                               const std::map<QString, ORV_HANDLE>* root_names)
    : source_(source), bytes_(size), root_names_(root_names) {
    if (size) source->read(offset, bytes_.data(), size);
    if (size > kStatCount && uint64_t(kStatRecords) + uint64_t(bytes_[kStatCount]) * kStatRecordSize > size)
        throw error_bad_format();
}

void bm_stat_reader::read(uint64_t offset, void* buffer, uint32_t length) {
    if (offset > bytes_.size() || length > bytes_.size() - offset) throw std::out_of_range(QObject::tr("A read beyond the end of BM_STAT.").toStdString());
    std::memcpy(buffer, bytes_.data() + offset, length);
}

QString bm_stat_reader::read_source_record_name(uint32_t sector, uint32_t offset) {
    uint8_t head[iso::kRecordFixedSize];
    const uint64_t at = uint64_t(sector) * 512 + offset;
    if (at > source_->size() || source_->size() - at < sizeof head) throw error_bad_format();
    source_->read(at, head, sizeof head);
    uint8_t n = head[iso::kRecIdLength];
    if (source_->size() - at - sizeof head < n) throw error_bad_format();
    QByteArray id(n, '\0');
    source_->read(at + sizeof head, id.data(), n);
    int semi = id.indexOf(';');
    if (semi >= 0) id.truncate(semi);
    return QString::fromLatin1(id);
}

void bm_stat_reader::layout_built(orv::fs& built) {
    if (bytes_.size() <= kStatCount || bytes_[kStatCount] == 0) return;
    const uint32_t root_sector = root_sector_of(built);
    for (uint32_t i = 0; i < bytes_[kStatCount]; ++i) {
        uint8_t* record = &bytes_[kStatRecords + i * kStatRecordSize];
        const uint32_t sector = Vexl::LoadLe32(record + kStatSector);
        for (uint32_t field : kStatOffsets) {
            const uint32_t old_offset = Vexl::LoadLe32(record + field);
            if (field != kStatOffsets[0] && old_offset == 0) continue;
            auto found = root_names_->find(read_source_record_name(sector, old_offset));
            ORV_HANDLE node = found == root_names_->end() ? 0 : found->second;
            uint32_t lba = 0, byte_offset = 0;
            orv_check(orvFindDirectoryRecord(node, &lba, &byte_offset));
            // The offset counts from the root's first sector, however many blocks the root spans.
            const uint64_t from_root = uint64_t(lba) * kBlock + byte_offset - uint64_t(root_sector) * 512;
            Vexl::StoreLe32(record + field, uint32_t(from_root));
        }
        Vexl::StoreLe32(record + kStatSector, root_sector);
    }
}
