// Volumes for the HFS+ tests that no peer tool makes: file hard links (no tool of Debian writes
// them), laid out as the format has them: the data in "iNode<id>" inside the private data folder,
// and link files whose Finder type and creator are "hlnk" and "hfs+", whose special field is the
// id and whose creation date is the private folder's.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hfs_check.h"
#include "hfsgen.h"
#include "vexlkit/Kit.h"

namespace hfsfixture {

struct Shape {
    bool hfsx;
    bool journal;
    const char* name;
};

// A blank volume of hfsgen with a fixed creation date.
inline std::vector<std::uint8_t> Blank(const Shape& s, std::uint64_t bytes = 16u << 20) {
    hfsgen::Options o;
    o.bytes = bytes;
    o.hfsx = s.hfsx;
    o.journal = s.journal;
    o.label = "Blank";
    o.createDate = 3000000000u;
    return hfsgen::MakeVolume(o);
}

inline std::vector<std::uint8_t> Image(vexlkit::MountedVolume& m) { return m.OwnMemoryDevice()->Bytes(); }

using Tree = std::map<std::string, std::string>;  // path -> bytes ("/" at the end for folders)

// Every folder and file of a mounted volume with the files' bytes.
inline Tree TreeOf(vexlkit::MountedVolume& m) {
    Tree t;
    const vexlkit::TreeWalk walk = vexlkit::WalkTree(m.Shell(), "/", 100000);
    for (const auto& d : walk.dirs) t[d + "/"] = "";
    for (const auto& f : walk.files) {
        std::string bytes;
        EXPECT_EQ(vexlkit::ReadWhole(m.Shell(), f, &bytes), VEXL_SUCCESS) << f;
        t[f] = bytes;
    }
    return t;
}

inline std::uint64_t FreeBlocks(vexlkit::MountedVolume& m) {
    std::uint64_t free = 0;
    EXPECT_EQ(m.Volume()->GetVolumeInfo(&free, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
              VEXL_SUCCESS);
    return free;
}

// A file right below the root, opened as an object (closed by the caller through the root).
inline FsFile* OpenRootFile(vexlkit::MountedVolume& m, const char* name) {
    FsFile* f = nullptr;
    EXPECT_EQ(m.Root()->OpenFile(VEXL_NAME_8BIT, name, static_cast<std::uint32_t>(std::strlen(name)), &f),
              VEXL_SUCCESS);
    return f;
}

// The volume inside an HFS wrapper whose allocation blocks (4096 bytes) start at byte 4096; the
// embedded volume starts at wrapper block 1, byte 8192.
inline std::vector<std::uint8_t> Wrapped(const std::vector<std::uint8_t>& inner) {
    std::vector<std::uint8_t> bytes(8192 + inner.size() + 8192, 0);
    std::copy(inner.begin(), inner.end(), bytes.begin() + 8192);
    hfsgen::detail::Be16(bytes, 1024, 0x4244);       // "BD"
    hfsgen::detail::Be16(bytes, 1024 + 10, 0x8200);  // attributes
    hfsgen::detail::Be32(bytes, 1024 + 20, 4096);    // allocation block size
    hfsgen::detail::Be16(bytes, 1024 + 28, 8);       // first allocation block, in 512-byte units
    hfsgen::detail::Be16(bytes, 1024 + 124, 0x482B); // embedded "H+"
    hfsgen::detail::Be16(bytes, 1024 + 126, 1);      // embedded start block
    hfsgen::detail::Be16(bytes, 1024 + 128, static_cast<std::uint16_t>(inner.size() / 4096));
    return bytes;
}

inline std::vector<std::uint8_t> CatalogKey(std::uint32_t parent, const std::u16string& name) {
    std::vector<std::uint8_t> k(8 + 2 * name.size());
    hfsgen::detail::Be16(k, 0, static_cast<std::uint16_t>(6 + 2 * name.size()));
    hfsgen::detail::Be32(k, 2, parent);
    hfsgen::detail::Be16(k, 6, static_cast<std::uint16_t>(name.size()));
    for (std::size_t i = 0; i < name.size(); ++i) hfsgen::detail::Be16(k, 8 + 2 * i, name[i]);
    return k;
}

// The byte offset of the leaf record stored under key (the record follows the key), or 0.
inline std::size_t FindRecord(const std::vector<std::uint8_t>& image, const std::vector<std::uint8_t>& key) {
    for (std::size_t at = 0; at + key.size() + 248 <= image.size(); ++at) {
        if (image[at] == key[0] && std::equal(key.begin(), key.end(), image.begin() + at)) {
            const std::uint16_t type = hfscheck::B16(image.data() + at + key.size());
            if (type == 1 || type == 2) return at + key.size();
        }
    }
    return 0;
}

// The byte offset of a folder's thread record (under the key {cnid, empty name}), or 0.
inline std::size_t FindThread(const std::vector<std::uint8_t>& image, std::uint32_t cnid) {
    const std::vector<std::uint8_t> key = CatalogKey(cnid, u"");
    for (std::size_t at = 0; at + key.size() + 10 <= image.size(); ++at) {
        if (std::equal(key.begin(), key.end(), image.begin() + static_cast<std::ptrdiff_t>(at)) &&
            hfscheck::B16(image.data() + at + key.size()) == Vexl::hfs::kRecFolderThread) {
            return at + key.size();
        }
    }
    return 0;
}

// A volume holding /link1 and /sub/link2, hard links to iNode42 (bytes: data), and /plain.txt.
inline std::vector<std::uint8_t> LinkedVolume(const std::string& data, bool hfsx = false) {
    hfsgen::Options o;
    o.bytes = 16u << 20;
    o.hfsx = hfsx;
    o.label = "Links";
    o.createDate = 3000000000u;
    vexlkit::MountedVolume m;
    if (m.MountBytes(hfsgen::MakeVolume(o), VEXL_FS_HFS) != VEXL_SUCCESS) return {};
    // The private data folder: the engine stores this name as the format's hidden one.
    m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/HFS+ Private Data");
    m.Shell().CreateDirectory(VEXL_NAME_8BIT, "/sub");
    m.WriteFile("/HFS+ Private Data/iNode42", data);
    m.WriteFile("/link1", "");
    m.WriteFile("/sub/link2", "");
    m.WriteFile("/plain.txt", "plain");
    if (m.Unmount() != VEXL_SUCCESS) return {};
    std::vector<std::uint8_t> image = m.OwnMemoryDevice()->Bytes();
    std::u16string stored(4, u'\0');
    stored += u"HFS+ Private Data";
    const std::size_t folder = FindRecord(image, CatalogKey(2, stored));
    if (folder == 0) return {};
    const std::uint32_t privateCnid = hfscheck::B32(image.data() + folder + 8);
    const std::uint32_t created = hfscheck::B32(image.data() + folder + 12);
    const std::size_t inode = FindRecord(image, CatalogKey(privateCnid, u"iNode42"));
    const std::size_t subFolder = FindRecord(image, CatalogKey(2, u"sub"));
    if (inode == 0 || subFolder == 0) return {};
    hfsgen::detail::Be32(image, inode + 44, 2);  // the link count
    const std::uint32_t sub = hfscheck::B32(image.data() + subFolder + 8);
    for (const auto& [parent, name] : {std::pair{2u, std::u16string(u"link1")}, std::pair{sub, std::u16string(u"link2")}}) {
        const std::size_t link = FindRecord(image, CatalogKey(parent, name));
        if (link == 0) return {};
        hfsgen::detail::Be32(image, link + 12, created);
        hfsgen::detail::Be32(image, link + 44, 42);
        hfsgen::detail::Be32(image, link + 48, 0x686C6E6B);  // "hlnk"
        hfsgen::detail::Be32(image, link + 52, 0x6866732B);  // "hfs+"
    }
    return image;
}

// Geometry of an hfsgen volume (4096-byte blocks, the catalog in one extent).
struct Catalog {
    std::size_t start;  // byte offset of the catalog file
    std::uint32_t nodeSize;
    std::uint32_t firstLeaf;
    std::uint32_t lastLeaf;
};

inline Catalog CatalogOf(const std::vector<std::uint8_t>& v) {
    const std::size_t start =
        static_cast<std::size_t>(hfscheck::B32(v.data() + 1024 + Vexl::hfs::kVhCatalogFork + 16)) * 4096;
    const std::uint8_t* h = v.data() + start + Vexl::hfs::kNodeDescriptorSize;
    return {start, hfscheck::B16(h + Vexl::hfs::kBthNodeSize), hfscheck::B32(h + Vexl::hfs::kBthFirstLeaf),
            hfscheck::B32(h + Vexl::hfs::kBthLastLeaf)};
}

inline std::size_t NodeAt(const std::vector<std::uint8_t>& v, std::uint32_t node) {
    const Catalog c = CatalogOf(v);
    return c.start + static_cast<std::size_t>(node) * c.nodeSize;
}

// The root of the catalog (an index node over the leaves) and its last record's child pointer.
inline std::size_t RootOf(const std::vector<std::uint8_t>& v) {
    const std::uint8_t* h = v.data() + CatalogOf(v).start + Vexl::hfs::kNodeDescriptorSize;
    return NodeAt(v, hfscheck::B32(h + Vexl::hfs::kBthRoot));
}

inline std::size_t LastChildPointer(const std::vector<std::uint8_t>& v) {
    const std::size_t root = RootOf(v);
    const std::uint32_t size = CatalogOf(v).nodeSize;
    const std::uint32_t records = hfscheck::B16(v.data() + root + Vexl::hfs::kNdRecords);
    const std::size_t record = root + hfscheck::B16(v.data() + root + size - 2 * records);
    return record + 2 + hfscheck::B16(v.data() + record);  // variable index keys
}

inline std::uint32_t TotalNodes(const std::vector<std::uint8_t>& v) {
    return hfscheck::B32(v.data() + CatalogOf(v).start + Vexl::hfs::kNodeDescriptorSize + Vexl::hfs::kBthTotalNodes);
}

}  // namespace hfsfixture
