// Fills the root leaf of an empty volume that mkreiserfs made with files and directories of a chosen
// shape (tails, holes, colliding names), so that the driver meets them before any kernel filled a
// volume. reiserfsck judges every image this writes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "reiser.h"

namespace reisertest {

// The value is cut to its low 16 bits, and operator[] checks no bounds, so the offset must leave
// room for the field.
inline void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { Vexl::StoreLe16(&b[at], static_cast<std::uint16_t>(v)); }
inline void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { Vexl::StoreLe32(&b[at], v); }
inline std::uint32_t Get16(const std::vector<std::uint8_t>& b, std::size_t at) { return Vexl::LoadLe16(&b[at]); }
inline std::uint32_t Get32(const std::vector<std::uint8_t>& b, std::size_t at) { return Vexl::LoadLe32(&b[at]); }

struct Shape {
    std::string name;
    bool dir = false;
    std::string data;                  // file bytes
    bool tail = false;                 // the last partial block goes into a direct item
    // A block listed here loses its bytes from data. Numbers at or past the count of indirect
    // pointers, the tail's block included, have no effect.
    std::vector<std::uint32_t> holes;  // file blocks left without a device block
    // Build falls back to the root when no earlier directory has this name, and takes the latest
    // one when several share it.
    std::string parent;                // "" : the root; else the name of a directory added before
};

inline Shape File(std::string name, std::string data, bool tail, std::vector<std::uint32_t> holes = {},
                  std::string parent = "") {
    Shape s;
    s.name = std::move(name);
    s.data = std::move(data);
    s.tail = tail;
    s.holes = std::move(holes);
    s.parent = std::move(parent);
    return s;
}

inline Shape Dir(std::string name) {
    Shape s;
    s.name = std::move(name);
    s.dir = true;
    return s;
}

class ImageBuilder {
public:
    static constexpr std::uint64_t kSuper = 65536;

    explicit ImageBuilder(std::vector<std::uint8_t> image) : img_(std::move(image)) {
        bs_ = Get16(img_, kSuper + 44);
        // "ReIsEr3Fs" (a journal of its own size) tells its format in the version field.
        v36_ = std::memcmp(&img_[kSuper + 52], "ReIsEr2Fs", 9) == 0 ||
               (std::memcmp(&img_[kSuper + 52], "ReIsEr3Fs", 9) == 0 && Get16(img_, kSuper + 72) == 2);
        root_ = Get32(img_, kSuper + 8);
        switch (Get32(img_, kSuper + 64)) {
        case 1: hash_ = Vexl::reiser::HashTea; break;
        case 2: hash_ = Vexl::reiser::HashYura; break;
        default: hash_ = Vexl::reiser::HashR5; break;
        }
    }

    // The order of calls matters: it gives the index BlockOf takes and the object ids, 3 for the
    // first shape.
    void Add(const Shape& s) { shapes_.push_back(s); }
    std::uint32_t BlockSize() const { return bs_; }
    Vexl::reiser::HashFunction Hash() const { return hash_; }
    // Device block of file block f of the shape added n-th (after Build).
    std::uint32_t BlockOf(std::size_t n, std::uint32_t f) const { return blocks_[n][f]; }

    // A first pass gives out object ids and writes file blocks into the image; a second makes the
    // directory items, since only then are the entries and subdirectory counts complete. The items
    // are then sorted and packed into one leaf that replaces the root. Call it once per builder:
    // another run would allocate new blocks and add the subdirectories again to the link count it
    // reads from the new leaf.
    std::vector<std::uint8_t> Build() {
        struct Entry {
            std::uint32_t offset, dirId, objectId;
            std::string name;
        };
        struct Dir {
            std::uint32_t dirId, objectId, parentDir, parentObject;
            std::vector<Entry> entries;
            std::uint32_t subdirs = 0;
        };
        std::vector<Item> items;
        std::vector<Dir> dirs;
        // The root keeps its stat data as mkreiserfs wrote it, apart from the counts made below.
        const std::size_t leaf = std::size_t{root_} * bs_;
        // The first item head follows the 24-byte block head; its bytes 18 and 20 hold the body's
        // length and location. This relies on the root's stat data being item 0.
        const std::uint32_t rootSdLength = Get16(img_, leaf + 24 + 18);
        const std::uint32_t rootSdLocation = Get16(img_, leaf + 24 + 20);
        std::vector<std::uint8_t> rootSd(img_.begin() + leaf + rootSdLocation,
                                         img_.begin() + leaf + rootSdLocation + rootSdLength);
        dirs.push_back({1, 2, 0, 1, {}});
        // Ids 1 and 2 occur in the root's own key. After the loop this is one past the last id
        // given, which the object-id map takes as its end.
        std::uint32_t nextOid = 3;
        std::vector<std::uint32_t> oids;
        blocks_.assign(shapes_.size(), {});
        for (std::size_t n = 0; n < shapes_.size(); ++n) {
            const Shape& s = shapes_[n];
            std::size_t parent = 0;
            for (std::size_t d = 0; d < dirs.size(); ++d) {
                // dirNames_ has no slot for the root, so dirs[d] goes with dirNames_[d - 1].
                if (!s.parent.empty() && d > 0 && dirNames_[d - 1] == s.parent) parent = d;
            }
            const std::uint32_t oid = nextOid++;
            oids.push_back(oid);
            // This reference points into dirs and may dangle once a directory is pushed below, so
            // that branch must not use p afterwards.
            Dir& p = dirs[parent];
            p.entries.push_back({0, p.objectId, oid, s.name});
            if (s.dir) {
                p.subdirs++;
                dirs.push_back({p.objectId, oid, p.dirId, p.objectId, {}});
                dirNames_.push_back(s.name);
                continue;
            }
            const std::uint32_t dirId = p.objectId;
            const std::uint64_t size = s.data.size();
            const std::uint32_t full = static_cast<std::uint32_t>(size / bs_);
            const std::uint32_t rest = static_cast<std::uint32_t>(size % bs_);
            // With 4096-byte blocks, 10000 bytes make full = 2 and rest = 1808: two pointers and a
            // direct item with a tail, three pointers without. An empty file gets neither item,
            // just stat data.
            const std::uint32_t pointers = s.tail ? full : full + (rest != 0 ? 1 : 0);
            std::uint32_t sectors = 0;
            if (pointers != 0) {
                Item ind{dirId, oid, 1, 1, v36_ ? 1u : 0u, 0, std::vector<std::uint8_t>(4 * pointers)};
                for (std::uint32_t f = 0; f < pointers; ++f) {
                    std::uint32_t b = 0;
                    if (std::find(s.holes.begin(), s.holes.end(), f) == s.holes.end()) {
                        b = Allocate();
                        std::string chunk = s.data.substr(std::size_t{f} * bs_, bs_);
                        // Bytes behind the end of the last block are not the file's: make them loud.
                        chunk.resize(bs_, '\xEE');
                        std::memcpy(&img_[std::size_t{b} * bs_], chunk.data(), bs_);
                        sectors += bs_ / 512;
                    }
                    blocks_[n].push_back(b);
                    Vexl::StoreLe32(&ind.body[4 * f], b);
                }
                items.push_back(std::move(ind));
            }
            if (s.tail && rest != 0) {
                // Key offsets of file bytes count from 1, so the tail of a 10000-byte file in
                // 4096-byte blocks starts at 2 * 4096 + 1 = 8193.
                Item direct{dirId, oid, std::uint64_t{full} * bs_ + 1, 2, v36_ ? 1u : 0u, 0, {}};
                direct.body.assign(s.data.end() - rest, s.data.end());
                items.push_back(std::move(direct));
                sectors += bs_ / 512;  // a tail counts as a whole block
            }
            const std::uint32_t firstDirect = s.tail && rest != 0 ? full * bs_ + 1 : 0xFFFFFFFFu;
            items.push_back(StatItem(dirId, oid, 0100644, 1, size, sectors, firstDirect));
        }
        for (std::size_t d = 0; d < dirs.size(); ++d) {
            Dir& dir = dirs[d];
            std::vector<Entry> entries = {{1, dir.dirId, dir.objectId, "."}, {2, dir.parentDir, dir.parentObject, ".."}};
            for (Entry e : dir.entries) {
                std::uint32_t h = hash_(e.name.data(), static_cast<std::uint32_t>(e.name.size())) & 0x7FFFFF80u;
                // Offsets 1 and 2 belong to "." and "..", so a hash whose masked bits are 0 moves
                // up to 0x80 to keep clear of them.
                if (h == 0) h = 0x80;
                std::uint32_t gen = 0;
                // The low seven bits number the names that share a hash: the third name with hash
                // 0x1200 gets 0x1202. There is room for 128 such names before the count runs into
                // the hash bits.
                for (const Entry& o : entries) {
                    if ((o.offset & 0x7FFFFF80u) == h) gen++;
                }
                e.offset = h + gen;
                entries.push_back(e);
            }
            std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
            Item item{dir.dirId, dir.objectId, 1, 3, 0, static_cast<std::uint32_t>(entries.size()), {}};
            std::vector<std::string> names;
            std::size_t total = 16 * entries.size();
            for (const Entry& e : entries) {
                std::string stored = e.name;
                // Newer volumes pad names with zeros to a multiple of 8: four bytes become eight,
                // while eight stay eight and get no terminator.
                if (v36_) stored.resize((stored.size() + 7) / 8 * 8, '\0');
                names.push_back(stored);
                total += stored.size();
            }
            item.body.assign(total, 0);
            // Names fill the body from its end, behind the heads. With just the two dot entries,
            // padded, total is 2 * 16 + 2 * 8 = 48, which puts "." at 40 and ".." at 32, right
            // after the last head.
            std::size_t location = total;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                location -= names[i].size();
                Put32(item.body, 16 * i, entries[i].offset);
                Put32(item.body, 16 * i + 4, entries[i].dirId);
                Put32(item.body, 16 * i + 8, entries[i].objectId);
                Put16(item.body, 16 * i + 12, static_cast<std::uint32_t>(location));
                Put16(item.body, 16 * i + 14, 4);
                std::memcpy(&item.body[location], names[i].data(), names[i].size());
            }
            const std::uint32_t size = static_cast<std::uint32_t>(total);
            if (d == 0) {
                Item sd{1, 2, 0, 0, v36_ ? 1u : 0u, 0, rootSd};
                // The ".." of each subdirectory adds a link to the root. Link count, size and
                // sectors change; the other fields stay as read.
                if (v36_) {
                    Put32(sd.body, 4, Get32(rootSd, 4) + dir.subdirs);
                    Put32(sd.body, 8, size);
                    Put32(sd.body, 36, (size + 511) / 512);
                } else {
                    Put16(sd.body, 2, Get16(rootSd, 2) + dir.subdirs);
                    Put32(sd.body, 8, size);
                    Put32(sd.body, 24, (size + 511) / 512);
                }
                items.push_back(std::move(sd));
            } else {
                // Two links are the parent's entry and the directory's own "."; three
                // subdirectories make it 5.
                items.push_back(StatItem(dir.dirId, dir.objectId, 040755, 2 + dir.subdirs, size, (size + 511) / 512,
                                         0xFFFFFFFFu));
            }
            items.push_back(std::move(item));
        }
        // Items of a leaf must stand in key order, but a file's stat data was appended after its
        // body items; its offset 0 now brings it in front of them.
        std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
            if (a.dirId != b.dirId) return a.dirId < b.dirId;
            if (a.objectId != b.objectId) return a.objectId < b.objectId;
            if (a.offset != b.offset) return a.offset < b.offset;
            return a.type < b.type;
        });
        // The leaf: heads from the front, bodies from the back.
        std::vector<std::uint8_t> node(bs_, 0);
        std::size_t location = bs_;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Item& it = items[i];
            location -= it.body.size();
            const std::size_t ih = 24 + 24 * i;
            if (location < ih + 24) throw std::runtime_error("shapes do not fit one leaf");
            Put32(node, ih, it.dirId);
            Put32(node, ih + 4, it.objectId);
            // The newer key form packs the type into the top four bits: a direct item at 8193
            // becomes 0x2000000000002001. Directory items carry version 0 and use the older form.
            // Stat data has offset 0 and type 0, so both forms give the same zero bytes.
            if (it.version == 1 && it.type != 0 && it.type != 3) {
                Vexl::StoreLe64(&node[ih + 8], it.offset | (std::uint64_t{it.type} << 60));
            } else {
                static const std::uint32_t kUniqueness[] = {0, 0xFFFFFFFEu, 0xFFFFFFFFu, 500};
                Put32(node, ih + 8, static_cast<std::uint32_t>(it.offset));
                Put32(node, ih + 12, kUniqueness[it.type]);
            }
            Put16(node, ih + 16, it.count);
            Put16(node, ih + 18, static_cast<std::uint32_t>(it.body.size()));
            Put16(node, ih + 20, static_cast<std::uint32_t>(location));
            Put16(node, ih + 22, it.version);
            std::memcpy(&node[location], it.body.data(), it.body.size());
        }
        Put16(node, 0, 1);
        Put16(node, 2, static_cast<std::uint32_t>(items.size()));
        // Free space is the gap between the last head and the lowest body. A 4096-byte leaf with
        // just a 44-byte stat body and a 48-byte directory gives 4004 - 24 - 48 = 3932.
        Put16(node, 4, static_cast<std::uint32_t>(location - 24 - 24 * items.size()));
        std::memcpy(&img_[leaf], node.data(), bs_);
        // The object-id map: ids 1 up to the last one given are in use.
        Put32(img_, kSuper + (v36_ ? 204 : 76) + 4, nextOid);
        return img_;
    }

private:
    struct Item {
        std::uint32_t dirId, objectId;
        std::uint64_t offset;
        // 0 is stat data, 1 indirect, 2 direct and 3 directory entries; the numbers index
        // kUniqueness and break ties in the sort.
        std::uint32_t type;
        std::uint32_t version;
        std::uint32_t count;
        std::vector<std::uint8_t> body;
    };

    Item StatItem(std::uint32_t dirId, std::uint32_t oid, std::uint32_t mode, std::uint32_t links, std::uint64_t size,
                  std::uint32_t sectors, std::uint32_t firstDirect) {
        const std::uint32_t t = 1700000000u + oid;
        // Newer stat data has 44 bytes with a 64-bit size; the older has 32 bytes, keeps the low
        // 32 bits of the size and is the one that stores firstDirect.
        std::vector<std::uint8_t> b(v36_ ? 44 : 32, 0);
        if (v36_) {
            Put16(b, 0, mode);
            Put32(b, 4, links);
            Vexl::StoreLe64(&b[8], size);
            Put32(b, 24, t);
            Put32(b, 28, t);
            Put32(b, 32, t);
            Put32(b, 36, sectors);
        } else {
            Put16(b, 0, mode);
            Put16(b, 2, links);
            Put32(b, 8, static_cast<std::uint32_t>(size));
            Put32(b, 12, t);
            Put32(b, 16, t);
            Put32(b, 20, t);
            Put32(b, 24, sectors);
            Put32(b, 28, firstDirect);
        }
        return Item{dirId, oid, 0, 0, v36_ ? 1u : 0u, 0, std::move(b)};
    }

    std::uint32_t Allocate() {
        // The bitmap sits in the block after the superblock: with 4096-byte blocks that is block
        // 17, byte 69632. Just this one bitmap block is searched, which covers 8 * 4096 = 32768
        // blocks.
        const std::size_t bitmap = (kSuper / bs_ + 1) * std::size_t{bs_};
        const std::uint32_t count = Get32(img_, kSuper);
        // Block 0 is left out because a pointer of 0 stands for a hole.
        for (std::uint32_t b = 1; b < count && b < 8 * bs_; ++b) {
            if (!(img_[bitmap + b / 8] & (1u << (b % 8)))) {
                img_[bitmap + b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
                Put32(img_, kSuper + 4, Get32(img_, kSuper + 4) - 1);
                return b;
            }
        }
        throw std::runtime_error("volume full");
    }

    std::vector<std::uint8_t> img_;
    std::vector<Shape> shapes_;
    std::vector<std::string> dirNames_;
    // Filled by Build and indexed by shape, then file block: 0 marks a hole, a directory's list is
    // empty and a tail has no slot.
    std::vector<std::vector<std::uint32_t>> blocks_;
    std::uint32_t bs_ = 0;
    std::uint32_t root_ = 0;
    bool v36_ = true;
    Vexl::reiser::HashFunction hash_ = nullptr;
};

}  // namespace reisertest
