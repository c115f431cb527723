/*
 * Lists directories of an ISO 9660 image straight from their records. iso_root_dir gives the
 * starting extent and length; iso_list_dir reads that range block by block and hands each record
 * but the dot ones to parse_rock_ridge, which gathers the extensions with a susp_scan. A caller
 * descends by passing a directory entry's extent and length to iso_list_dir again. Damaged
 * directory records throw, while a malformed extension area only ends the scan with what was found
 * so far.
 */
#include "iso_tree.h"

#include <base/ByteOrder.h>
#include <vexl/iso/Iso9660.h>

#include <algorithm>
#include <cstring>

#include "iso_root.h"

namespace iso = Vexl::iso9660;

namespace {
constexpr uint8_t kNmContinue = 0x01;
constexpr uint32_t kSuspHeader = 4;

}  // namespace

bool iso_entry::is_dir() const { return flags & iso::kFlagDirectory; }

namespace {
// Continuation areas followed for one record: names and links never need more.
constexpr int kMaxContinuations = 16;
constexpr uint32_t kMaxContinuationLength = iso::kSectorSize;

// Collects the entries of one record over several calls of area: name and continued carry over, so
// a name may be split between areas, while the ce_ fields describe only the area to come.
struct susp_scan {
    rock_ridge out;
    QByteArray name;
    bool continued = false;
    // The next continuation area: block, offset and length; length 0 when none.
    uint32_t ce_block = 0, ce_offset = 0, ce_length = 0;

    void area(const uint8_t* a, uint32_t length) {
        // Cleared first, so an area without a CE entry of its own ends the chain.
        ce_length = 0;
        for (uint32_t pos = 0; pos + kSuspHeader <= length;) {
            const uint8_t* e = a + pos;
            uint8_t len = e[2];
            // A length below 4 is no whole entry, and 0 would keep pos in place for ever.
            if (len < kSuspHeader || len > length - pos) break;
            if (e[0] == 'P' && e[1] == 'X') {
                out.px.assign(e, e + len);
            } else if (e[0] == 'S' && e[1] == 'L') {
                out.sl.assign(e, e + len);
            } else if (e[0] == 'C' && e[1] == 'L' && len >= 12) {
                out.child_link = Vexl::LoadLe32(e + 4);
            } else if (e[0] == 'R' && e[1] == 'E') {
                out.relocated = true;
            } else if (e[0] == 'C' && e[1] == 'E' && len >= 28) {
                // Numbers are stored twice, little-endian and then big-endian, so the three values
                // sit 8 bytes apart and the entry needs 4 + 3 * 8 = 28 bytes.
                ce_block = Vexl::LoadLe32(e + 4);
                ce_offset = Vexl::LoadLe32(e + 12);
                ce_length = Vexl::LoadLe32(e + 20);
            } else if (e[0] == 'N' && e[1] == 'M' && e[3] == 1 && len > 4) {
                // Flags at 4; a name split over several entries is joined.
                if (!continued) name.clear();
                // The parts foo with the continue flag and bar without it give foobar; a further
                // NM entry would start a new name.
                name.append(reinterpret_cast<const char*>(e + 5), len - 5);
                continued = e[4] & kNmContinue;
            }
            pos += len;
        }
    }
};
}  // namespace

rock_ridge parse_rock_ridge(const uint8_t* r, uint32_t length, reader* image) {
    susp_scan scan;
    uint32_t pos = iso::kRecId + r[iso::kRecIdLength];
    // The area starts at an even offset: a 12-byte identifier after the 33 fixed bytes ends at 45,
    // so the scan starts at 46.
    if (pos % 2) ++pos;
    if (pos < length) scan.area(r + pos, length - pos);
    std::vector<uint8_t> more;
    // The limit also ends a chain whose CE entries point back at each other. Without an image only
    // the record itself is scanned.
    for (int hop = 0; image && scan.ce_length && hop < kMaxContinuations; ++hop) {
        const uint64_t at = uint64_t(scan.ce_block) * iso::kSectorSize + scan.ce_offset;
        const uint32_t n = std::min(scan.ce_length, kMaxContinuationLength);
        if (at > image->size() || n > image->size() - at) break;
        more.assign(n, 0);
        image->read(at, more.data(), n);
        scan.area(more.data(), n);
    }
    // Rock Ridge names are bytes; the writers of the field use UTF-8.
    if (!scan.name.isEmpty()) scan.out.name = QString::fromUtf8(scan.name);
    return std::move(scan.out);
}

iso_dir_ref iso_root_dir(reader& image) {
    auto pvd = iso_primary_descriptor(image);
    const uint8_t* root = &pvd[iso::kPvdRootRecord];
    if (!iso::RecordValid(root)) throw error_bad_format();
    return {iso::RecordExtent(root), iso::RecordDataLength(root)};
}

std::vector<iso_entry> iso_list_dir(reader& image, const iso_dir_ref& dir) {
    const uint64_t start = uint64_t(dir.extent) * iso::kSectorSize;
    if (start > image.size() || dir.length > image.size() - start) throw error_bad_format();
    std::vector<iso_entry> entries;
    std::vector<uint8_t> piece(iso::kSectorSize);
    for (uint64_t at = 0; at < dir.length; at += iso::kSectorSize) {
        uint32_t n = uint32_t(std::min<uint64_t>(iso::kSectorSize, dir.length - at));
        std::fill(piece.begin(), piece.end(), 0);
        image.read(start + at, piece.data(), n);
        // A zero length byte ends this block only; the outer loop goes on with the next.
        for (uint32_t pos = 0; pos < n && piece[pos] != 0;) {
            const uint8_t* r = &piece[pos];
            uint8_t rec = r[iso::kRecLength];
            if (rec < iso::kRecordFixedSize + 1 || rec > n - pos || !iso::RecordValid(r)) throw error_bad_format();
            uint8_t id_len = r[iso::kRecIdLength];
            bool dot = id_len == 1 && (r[iso::kRecId] == iso::kSelfId || r[iso::kRecId] == iso::kParentId);
            if (!dot) {
                iso_entry e;
                e.iso_name = QString::fromLatin1(reinterpret_cast<const char*>(r + iso::kRecId), id_len);
                int semi = e.iso_name.indexOf(';');
                if (semi >= 0) e.iso_name.truncate(semi);
                e.rr = parse_rock_ridge(r, rec, &image);
                e.flags = r[iso::kRecFlags];
                e.extent = iso::RecordExtent(r);
                e.length = iso::RecordDataLength(r);
                if (e.rr.relocated) {
                    // continue skips the step at the end of the loop, so pos must move here.
                    pos += rec;
                    continue;
                }
                if (e.rr.child_link) {
                    // The moved directory's own "." record gives its length.
                    uint8_t self[iso::kRecordFixedSize + 1];
                    const uint64_t link = uint64_t(e.rr.child_link) * iso::kSectorSize;
                    if (link > image.size() || image.size() - link < sizeof self) throw error_bad_format();
                    image.read(link, self, sizeof self);
                    if (!iso::RecordValid(self)) throw error_bad_format();
                    // The placeholder record takes on the flag, extent and length of the moved
                    // directory, so a caller can descend into it; its name and date stay its own.
                    e.flags |= iso::kFlagDirectory;
                    e.extent = e.rr.child_link;
                    e.length = iso::RecordDataLength(self);
                }
                std::memcpy(e.date, r + iso::kRecDate, sizeof e.date);
                entries.push_back(std::move(e));
            }
            pos += rec;
        }
    }
    return entries;
}
