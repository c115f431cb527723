// hfsgen: blank HFS+ and HFSX volumes (optionally with an empty journal), as bytes. Used by the
// hfsgen program and by the HFS+ driver's tests; no mkfs.hfsplus exists in Debian to make them.
//
// Layout: block 0 holds the volume header, then the allocation file, the extents-overflow B-tree,
// the catalog B-tree (a header node and one leaf with the root folder and its thread), the journal
// info block and journal when asked (or, with journalAtEnd, just before the last block), free space,
// and the last block with the alternate header.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace hfsgen {

struct Options {
    std::uint64_t bytes = 8u << 20;
    std::uint32_t blockSize = 4096;
    std::uint32_t nodeSize = 4096;
    std::uint32_t catalogNodes = 64;  // initial catalog file size in nodes
    std::uint32_t extentsNodes = 16;
    bool hfsx = false;       // case-sensitive (binary compare)
    bool journal = false;    // an empty journal (journaled attribute set)
    std::uint32_t journalBytes = 1u << 20;
    bool journalAtEnd = false;  // the info block and journal just before the last block, not after the catalog
    std::string label = "untitled";
    std::uint32_t createDate = 0;  // seconds since 1904; 0: now
};

namespace detail {

inline void Be16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void Be32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    Be16(b, at, static_cast<std::uint16_t>(v >> 16));
    Be16(b, at + 2, static_cast<std::uint16_t>(v));
}
inline void Be64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    Be32(b, at, static_cast<std::uint32_t>(v >> 32));
    Be32(b, at + 4, static_cast<std::uint32_t>(v));
}

// UTF-8 to UTF-16 for the label (ASCII and two/three-byte sequences).
inline std::u16string Utf16(const std::string& s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(c);
            ++i;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
            out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)));
            i += 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
            out.push_back(static_cast<char16_t>(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F)));
            i += 3;
        } else {
            out.push_back(u'_');
            ++i;
        }
    }
    return out;
}

// A fork record of one extent.
inline void Fork(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t size, std::uint32_t clump,
                 std::uint32_t start, std::uint32_t blocks) {
    Be64(b, at, size);
    Be32(b, at + 8, clump);
    Be32(b, at + 12, blocks);
    Be32(b, at + 16, start);
    Be32(b, at + 20, blocks);
}

// Node 0 of a B-tree: descriptor, header record, user record, map record with nodes 0..used-1 set.
inline void HeaderNode(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t nodeSize, std::uint16_t depth,
                       std::uint32_t root, std::uint32_t leafRecords, std::uint32_t leaf, std::uint16_t maxKey,
                       std::uint32_t total, std::uint32_t used, std::uint32_t clump, std::uint8_t compareType,
                       std::uint32_t attributes) {
    b[at + 8] = 1;  // header node
    Be16(b, at + 10, 3);
    const std::size_t h = at + 14;
    Be16(b, h + 0, depth);
    Be32(b, h + 2, root);
    Be32(b, h + 6, leafRecords);
    Be32(b, h + 10, leaf);
    Be32(b, h + 14, leaf);
    Be16(b, h + 18, static_cast<std::uint16_t>(nodeSize));
    Be16(b, h + 20, maxKey);
    Be32(b, h + 22, total);
    Be32(b, h + 26, total - used);
    Be32(b, h + 32, clump);
    b[h + 36] = 0;
    b[h + 37] = compareType;
    Be32(b, h + 38, attributes);
    for (std::uint32_t n = 0; n < used; ++n) b[at + 248 + n / 8] |= static_cast<std::uint8_t>(0x80 >> (n % 8));
    Be16(b, at + nodeSize - 2, 14);
    Be16(b, at + nodeSize - 4, 120);
    Be16(b, at + nodeSize - 6, 248);
    Be16(b, at + nodeSize - 8, static_cast<std::uint16_t>(nodeSize - 8));
}

}  // namespace detail

// The volume's bytes; empty when the options cannot make one (too small, bad sizes).
inline std::vector<std::uint8_t> MakeVolume(const Options& o) {
    using namespace detail;
    const std::uint32_t bs = o.blockSize;
    if (bs < 512 || (bs & (bs - 1)) != 0 || o.nodeSize < 512 || (o.nodeSize & (o.nodeSize - 1)) != 0) return {};
    if (o.bytes / bs > 0xFFFFFFFFull || o.bytes % bs != 0) return {};
    const std::uint32_t total = static_cast<std::uint32_t>(o.bytes / bs);
    auto blocksFor = [bs](std::uint64_t bytes) { return static_cast<std::uint32_t>((bytes + bs - 1) / bs); };
    const std::uint32_t headerBlocks = blocksFor(1536);
    const std::uint32_t bitmapBlocks = blocksFor((total + 7) / 8);
    const std::uint32_t extentsBlocks = blocksFor(static_cast<std::uint64_t>(o.extentsNodes) * o.nodeSize);
    const std::uint32_t catalogBlocks = blocksFor(static_cast<std::uint64_t>(o.catalogNodes) * o.nodeSize);
    const std::uint32_t infoBlocks = o.journal ? 1 : 0;
    const std::uint32_t journalBlocks = o.journal ? blocksFor(o.journalBytes) : 0;
    const std::uint32_t bitmapStart = headerBlocks;
    const std::uint32_t extentsStart = bitmapStart + bitmapBlocks;
    const std::uint32_t catalogStart = extentsStart + extentsBlocks;
    const std::uint32_t tailBlocks = blocksFor(1024) < 1 ? 1 : blocksFor(1024);
    const std::uint32_t metadataEnd = catalogStart + catalogBlocks;
    if (metadataEnd + infoBlocks + journalBlocks + tailBlocks + 1 > total) return {};
    const std::uint32_t infoStart =
        o.journalAtEnd ? total - tailBlocks - journalBlocks - infoBlocks : metadataEnd;
    const std::uint32_t journalStart = infoStart + infoBlocks;
    const std::uint32_t used = o.journalAtEnd ? metadataEnd : journalStart + journalBlocks;
    std::uint32_t now = o.createDate;
    if (now == 0) now = static_cast<std::uint32_t>(std::time(nullptr) + 2082844800u);

    std::vector<std::uint8_t> v(o.bytes, 0);

    // Allocation bitmap: the metadata at the start and the last block(s) in use.
    auto markUsed = [&](std::uint32_t first, std::uint32_t count) {
        for (std::uint32_t n = first; n < first + count; ++n) {
            v[static_cast<std::size_t>(bitmapStart) * bs + n / 8] |= static_cast<std::uint8_t>(0x80 >> (n % 8));
        }
    };
    markUsed(0, used);
    markUsed(total - tailBlocks, tailBlocks);
    if (o.journalAtEnd) markUsed(infoStart, infoBlocks + journalBlocks);
    const std::uint32_t freeBlocks = total - used - tailBlocks - (o.journalAtEnd ? infoBlocks + journalBlocks : 0);

    // Extents-overflow tree: an empty tree.
    HeaderNode(v, static_cast<std::size_t>(extentsStart) * bs, o.nodeSize, 0, 0, 0, 0, 10, o.extentsNodes, 1,
               o.nodeSize * 4, 0, 0x2);

    // Catalog: root folder record and its thread in leaf node 1.
    const std::u16string label = Utf16(o.label);
    const std::size_t catalog = static_cast<std::size_t>(catalogStart) * bs;
    HeaderNode(v, catalog, o.nodeSize, 1, 1, 2, 1, 516, o.catalogNodes, 2, o.nodeSize * 16,
               o.hfsx ? 0xBC : 0xCF, 0x6);
    const std::size_t leaf = catalog + o.nodeSize;
    v[leaf + 8] = 0xFF;  // leaf
    v[leaf + 9] = 1;
    Be16(v, leaf + 10, 2);
    std::size_t at = leaf + 14;
    const std::size_t first = at;
    // {parent 1, label} -> folder record
    Be16(v, at, static_cast<std::uint16_t>(6 + 2 * label.size()));
    Be32(v, at + 2, 1);
    Be16(v, at + 6, static_cast<std::uint16_t>(label.size()));
    for (std::size_t i = 0; i < label.size(); ++i) Be16(v, at + 8 + 2 * i, label[i]);
    at += 8 + 2 * label.size();
    Be16(v, at, 1);  // folder record
    Be32(v, at + 8, 2);
    for (std::size_t d = 12; d <= 24; d += 4) Be32(v, at + d, now);
    Be16(v, at + 42, 040755);
    at += 88;
    const std::size_t second = at;
    // {parent 2, ""} -> thread {parent 1, label}
    Be16(v, at, 6);
    Be32(v, at + 2, 2);
    at += 8;
    Be16(v, at, 3);
    Be32(v, at + 4, 1);
    Be16(v, at + 8, static_cast<std::uint16_t>(label.size()));
    for (std::size_t i = 0; i < label.size(); ++i) Be16(v, at + 10 + 2 * i, label[i]);
    at += 10 + 2 * label.size();
    Be16(v, leaf + o.nodeSize - 2, static_cast<std::uint16_t>(first - leaf));
    Be16(v, leaf + o.nodeSize - 4, static_cast<std::uint16_t>(second - leaf));
    Be16(v, leaf + o.nodeSize - 6, static_cast<std::uint16_t>(at - leaf));

    // Journal: info block and an empty journal header (little-endian, start = end = one sector).
    if (o.journal) {
        const std::size_t info = static_cast<std::size_t>(infoStart) * bs;
        Be32(v, info, 0x1);
        Be64(v, info + 36, static_cast<std::uint64_t>(journalStart) * bs);
        Be64(v, info + 44, static_cast<std::uint64_t>(journalBlocks) * bs);
        const std::size_t j = static_cast<std::size_t>(journalStart) * bs;
        auto le32 = [&](std::size_t p, std::uint32_t x) {
            for (int k = 0; k < 4; ++k) v[p + k] = static_cast<std::uint8_t>(x >> (8 * k));
        };
        auto le64 = [&](std::size_t p, std::uint64_t x) {
            le32(p, static_cast<std::uint32_t>(x));
            le32(p + 4, static_cast<std::uint32_t>(x >> 32));
        };
        le32(j, 0x4A4E4C78);
        le32(j + 4, 0x12345678);
        le64(j + 8, 512);
        le64(j + 16, 512);
        le64(j + 24, static_cast<std::uint64_t>(journalBlocks) * bs);
        le32(j + 32, 16384);
        le32(j + 40, 512);
        std::uint32_t sum = 0;
        for (int k = 0; k < 44; ++k) sum = (sum << 8) ^ (sum + v[j + k]);
        le32(j + 36, ~sum);
    }

    // Volume header, and its copy 1024 bytes before the end.
    std::vector<std::uint8_t> h(512, 0);
    Be16(h, 0, o.hfsx ? 0x4858 : 0x482B);
    Be16(h, 2, o.hfsx ? 5 : 4);
    Be32(h, 4, 0x100 | (o.journal ? 0x2000 : 0));
    Be32(h, 8, o.journal ? 0x4846534A : 0x31302E30);  // "HFSJ" / "10.0"
    Be32(h, 12, o.journal ? infoStart : 0);
    Be32(h, 16, now);
    Be32(h, 20, now);
    Be32(h, 24, 0);
    Be32(h, 28, 0);
    Be32(h, 32, 0);
    Be32(h, 36, 0);
    Be32(h, 40, bs);
    Be32(h, 44, total);
    Be32(h, 48, freeBlocks);
    Be32(h, 52, used);
    Be32(h, 56, 65536);
    Be32(h, 60, 65536);
    Be32(h, 64, 16);
    Be32(h, 68, 0);
    Be64(h, 72, 1);
    Be64(h, 104, (static_cast<std::uint64_t>(now) << 32) | total);
    Fork(h, 112, static_cast<std::uint64_t>(bitmapBlocks) * bs, bs, bitmapStart, bitmapBlocks);
    Fork(h, 192, static_cast<std::uint64_t>(extentsBlocks) * bs, o.nodeSize * 4, extentsStart, extentsBlocks);
    Fork(h, 272, static_cast<std::uint64_t>(catalogBlocks) * bs, o.nodeSize * 16, catalogStart, catalogBlocks);
    for (int i = 0; i < 512; ++i) {
        v[1024 + i] = h[i];
        v[o.bytes - 1024 + i] = h[i];
    }
    return v;
}

}  // namespace hfsgen
