/*
 * Answers questions about an ISO 9660 image from raw blocks fetched through the reader, with each
 * range compared to the image's size before it is read. The volume identifier and the search for a
 * root file start from the primary descriptor and throw error_bad_format when the structure does
 * not hold. The yes-or-no questions answer false when what they look for is absent or lies outside
 * the image. Nothing is kept between calls.
 */
#include "iso_root.h"

#include <QObject>
#include <base/ByteOrder.h>
#include <vexl/iso/Iso9660.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace iso = Vexl::iso9660;

error_bad_format::error_bad_format()
    : std::runtime_error(QObject::tr("The image is no ISO 9660 image, or it is damaged.").toStdString()) {}

std::vector<uint8_t> iso_primary_descriptor(reader& image) {
    std::vector<uint8_t> pvd(iso::kSectorSize);
    // The descriptor is block 16, so an image under 17 * 2048 = 34816 bytes cannot hold one.
    if (image.size() < uint64_t(iso::kSystemAreaBlocks + 1) * iso::kSectorSize) throw error_bad_format();
    image.read(uint64_t(iso::kSystemAreaBlocks) * iso::kSectorSize, pvd.data(), iso::kSectorSize);
    if (pvd[iso::kVdType] != iso::kTypePrimary || !iso::HasStandardId(pvd.data())) throw error_bad_format();
    return pvd;
}

namespace {
// The first volume descriptor that `wanted` accepts, or an empty vector. Descriptors follow the system
// area up to the terminator; a few dozen are more than any writer makes.
template <typename Wanted>
std::vector<uint8_t> find_descriptor(reader& image, Wanted wanted) {
    constexpr uint32_t kMaxDescriptors = 64;
    std::vector<uint8_t> vd(iso::kSectorSize);
    // Looks at blocks 16 to 79 at most, so a damaged image without a terminator cannot keep the
    // scan going.
    for (uint32_t i = 0; i < kMaxDescriptors; ++i) {
        const uint64_t at = uint64_t(iso::kSystemAreaBlocks + i) * iso::kSectorSize;
        if (at + iso::kSectorSize > image.size()) break;
        image.read(at, vd.data(), iso::kSectorSize);
        if (!iso::HasStandardId(vd.data()) || vd[iso::kVdType] == iso::kTypeTerminator) break;
        if (wanted(vd.data())) return vd;
    }
    return {};
}
}  // namespace

bool iso_has_joliet(reader& image) {
    // Offset of the escape sequences in a supplementary descriptor; %/@, %/C and %/E announce
    // UCS-2 levels 1, 2 and 3.
    constexpr uint32_t kEscapes = 88;
    return !find_descriptor(image, [](const uint8_t* vd) {
                return vd[iso::kVdType] == iso::kTypeSupplementary && vd[kEscapes] == '%' && vd[kEscapes + 1] == '/' &&
                       (vd[kEscapes + 2] == '@' || vd[kEscapes + 2] == 'C' || vd[kEscapes + 2] == 'E');
            }).empty();
}

bool iso_has_uefi_boot(reader& image) {
    const auto record = find_descriptor(image, [](const uint8_t* vd) {
        return vd[iso::kVdType] == iso::kTypeBootRecord &&
               std::memcmp(vd + iso::kBootSystemId, iso::kElToritoSystemId, sizeof iso::kElToritoSystemId - 1) == 0;
    });
    if (record.empty()) return false;
    // The catalog's 32-byte entries: the validation entry and each section header name a platform.
    constexpr uint8_t kValidation = 0x01, kHeader = 0x90, kLastHeader = 0x91, kPlatformEfi = 0xEF;
    constexpr uint32_t kEntry = 32;
    const uint64_t at = uint64_t(Vexl::LoadLe32(record.data() + iso::kBootCatalog)) * iso::kSectorSize;
    if (at + iso::kSectorSize > image.size()) return false;
    std::vector<uint8_t> catalog(iso::kSectorSize);
    image.read(at, catalog.data(), iso::kSectorSize);
    // One block holds 2048 / 32 = 64 entries; later ones that are not headers are passed over.
    // With a validation entry for another platform at 0, a boot entry at 32 and a 0x91 header at
    // 64 whose second byte is 0xEF, the third round answers true.
    for (uint32_t e = 0; e < iso::kSectorSize; e += kEntry) {
        const uint8_t kind = catalog[e];
        if ((kind == kValidation && e == 0) || kind == kHeader || kind == kLastHeader) {
            if (catalog[e + 1] == kPlatformEfi) return true;
        } else if (e == 0) {
            return false;  // no catalog
        }
    }
    return false;
}

bool iso_has_system_area(reader& image) {
    const uint32_t bytes = iso::kSystemAreaBlocks * iso::kSectorSize;
    if (image.size() < bytes) return false;
    std::vector<uint8_t> area(bytes);
    image.read(0, area.data(), bytes);
    return std::any_of(area.begin(), area.end(), [](uint8_t b) { return b != 0; });
}

QString iso_volume_id(reader& image) {
    auto pvd = iso_primary_descriptor(image);
    QString id = QString::fromLatin1(reinterpret_cast<const char*>(&pvd[iso::kPvdVolumeId]), iso::kShortIdSize);
    while (id.endsWith(' ') || id.endsWith(QChar(0))) id.chop(1);
    return id;
}

reader_ptr iso_find_entry(const reader_ptr& image, const QString& name) {
    auto pvd = iso_primary_descriptor(*image);
    const uint8_t* root = &pvd[iso::kPvdRootRecord];
    if (!iso::RecordValid(root)) throw error_bad_format();
    uint64_t extent = uint64_t(iso::RecordExtent(root)) * iso::kSectorSize;
    uint32_t length = iso::RecordDataLength(root);
    // Subtracting only once extent is known to lie within the image keeps the comparison from
    // wrapping, and the check comes before length sizes the buffer.
    if (extent > image->size() || length > image->size() - extent) throw error_bad_format();
    std::vector<uint8_t> dir(length);
    if (length) image->read(extent, dir.data(), length);
    for (uint32_t pos = 0; pos < length;) {
        uint8_t rec = dir[pos];
        if (rec == 0) {  // the rest of this block is padding
            // Records do not cross block borders: a zero length at 2000 moves on to 2048, one at
            // 2100 to 4096.
            pos = (pos / iso::kSectorSize + 1) * iso::kSectorSize;
            continue;
        }
        if (rec < iso::kRecordFixedSize || rec > length - pos) throw error_bad_format();
        const uint8_t* r = &dir[pos];
        uint8_t id_len = r[iso::kRecIdLength];
        // A record whose identifier would run past its end is skipped like a directory, not
        // treated as damage.
        if (iso::kRecordFixedSize + id_len <= rec && !(r[iso::kRecFlags] & iso::kFlagDirectory)) {
            QString id = QString::fromLatin1(reinterpret_cast<const char*>(r + iso::kRecId), id_len);
            int semi = id.indexOf(';');
            if (semi >= 0) id.truncate(semi);
            // README.;1 loses its version, then the dot before its empty extension, and so matches
            // readme.
            if (id.endsWith('.')) id.chop(1);
            if (id.compare(name, Qt::CaseInsensitive) == 0) {
                uint64_t at = uint64_t(iso::RecordExtent(r)) * iso::kSectorSize;
                uint64_t size = iso::RecordDataLength(r);
                if (at > image->size() || size > image->size() - at) throw error_bad_format();
                return std::make_shared<reader_area>(image, at, size);
            }
        }
        pos += rec;
    }
    throw error_bad_format();
}
