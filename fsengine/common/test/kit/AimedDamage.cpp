/*
 * Aims damage at chosen fields of FAT, Ext, NTFS and HFS+ images, so that a test campaign reaches
 * states random byte changes would rarely hit. Each public function reads the campaign's image
 * through a small reader of on-disk fields, turns a target into byte offsets, and hands the
 * campaign edits with a kind and a description. The image itself is not changed here: edits carry
 * new bytes, and whole NTFS records are altered in copies. A target that is not found is skipped,
 * and the return value is the number of cases added. The readers expect a well-formed image of the
 * right kind.
 */
#include "vexlkit/AimedDamage.h"

#include <cstring>
#include <regex>
#include <vector>

#include "base/ByteOrder.h"
#include "vexl/driver/FsObject.h"
#include "vexlkit/Tools.h"

namespace vexlkit {

namespace {

using Image = std::vector<std::uint8_t>;

// Edits carry raw bytes in disk order, so values are split by hand and do not depend on the host:
// 0x1234 becomes 34 12.
std::vector<std::uint8_t> Le16(std::uint16_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }
std::vector<std::uint8_t> Le32(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
// HFS+ stores its numbers with the high byte first, unlike the other three.
std::vector<std::uint8_t> Be32(std::uint32_t v) {
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// --- FAT ---------------------------------------------------------------------------------------------

struct Fat {
    // A reference, so the image must outlive the reader.
    const Image& img;
    std::uint32_t mask;
    // Sizes and offsets are in bytes, counted from the start of the image; copies is a plain
    // count.
    std::uint64_t sector, cluster, reserved, fatBytes, copies, dataStart;

    Fat(const Image& image, std::uint32_t m) : img(image), mask(m) {
        sector = Vexl::LoadLe16(&img[11]);
        cluster = sector * img[13];
        reserved = Vexl::LoadLe16(&img[14]) * sector;
        // FAT32 leaves the 16-bit table size at 0 and keeps the real one in the 32-bit field at
        // 36.
        std::uint64_t fat = Vexl::LoadLe16(&img[22]);
        if (fat == 0) fat = Vexl::LoadLe32(&img[36]);
        fatBytes = fat * sector;
        copies = img[16];
        // The fixed root folder has 32 bytes per entry, rounded up to whole sectors: 512 entries
        // take 16384 bytes, or 32 sectors of 512. FAT32 has 0 entries there, which gives 0 bytes.
        const std::uint64_t root = (Vexl::LoadLe16(&img[17]) * 32 + sector - 1) / sector * sector;
        dataStart = reserved + copies * fatBytes + root;
    }
    // Where entry c of copy k lies (FAT12: the two bytes that hold it).
    std::uint64_t EntryAt(std::uint32_t c, std::uint64_t k) const {
        const std::uint64_t base = reserved + k * fatBytes;
        // FAT12 packs two entries into three bytes, so entry c starts at one and a half times c,
        // rounded down: entry 5 lies at byte 7.
        if (mask == VEXL_FS_FAT12) return base + c + c / 2;
        return base + (mask == VEXL_FS_FAT16 ? 2 : 4) * std::uint64_t(c);
    }
    std::uint32_t Next(std::uint32_t c) const {
        const std::uint64_t at = EntryAt(c, 0);
        if (mask == VEXL_FS_FAT12) {
            // The two bytes also hold part of a neighbour. An odd entry is the upper 12 bits and
            // an even one the lower 12: the word 0x1234 gives 0x123 or 0x234.
            const std::uint16_t v = Vexl::LoadLe16(&img[at]);
            return (c & 1) != 0 ? v >> 4 : v & 0xFFF;
        }
        // A FAT32 entry uses 28 bits; the top four are reserved and must not become part of the
        // cluster number.
        return mask == VEXL_FS_FAT16 ? Vexl::LoadLe16(&img[at]) : Vexl::LoadLe32(&img[at]) & 0x0FFFFFFF;
    }
    // Entry c set to v in every copy.
    std::vector<Edit> Set(std::uint32_t c, std::uint32_t v) const {
        std::vector<Edit> out;
        // The copies have to agree. If one were left as it was, the case would test a mismatch
        // between tables instead of the chain it aims at.
        for (std::uint64_t k = 0; k < copies; ++k) {
            const std::uint64_t at = EntryAt(c, k);
            if (mask == VEXL_FS_FAT12) {
                std::uint16_t w = Vexl::LoadLe16(&img[at]);
                // Keeps the neighbour's four bits. Setting odd entry 5's value to 5 in the word
                // 0xABC7 gives 0x0057: the low 7 belongs to the entry before it.
                w = (c & 1) != 0 ? std::uint16_t((w & 0x000F) | (v << 4)) : std::uint16_t((w & 0xF000) | (v & 0xFFF));
                out.push_back({at, Le16(w)});
            } else if (mask == VEXL_FS_FAT16) {
                out.push_back({at, Le16(std::uint16_t(v))});
            } else {
                // The reserved top four bits stay as found. The new value is not masked, so v must
                // fit in 28 bits.
                out.push_back({at, Le32((Vexl::LoadLe32(&img[at]) & 0xF0000000u) | v)});
            }
        }
        return out;
    }
    // The first cluster of the file whose short name is name (11 bytes), 0 when not found.
    std::uint32_t FirstCluster(const char* name) const {
        // Steps through 32-byte slots from the end of the tables to the end of the image, instead
        // of walking the folder tree. That finds files in subfolders too, but the first slot that
        // looks like the entry wins, so the name should be unusual enough not to turn up in file
        // data.
        for (std::uint64_t at = reserved + copies * fatBytes; at + 32 <= img.size(); at += 32) {
            // Skips volume labels (0x08) and folders (0x10). Long-name slots have 0x08 set as
            // well, so they drop out with them.
            if (std::memcmp(&img[at], name, 11) != 0 || (img[at + 11] & 0x18) != 0) continue;
            // The upper half of the cluster number exists in FAT32 alone; the other types use
            // those bytes differently.
            return Vexl::LoadLe16(&img[at + 26]) |
                   (mask == VEXL_FS_FAT32 ? std::uint32_t(Vexl::LoadLe16(&img[at + 20])) << 16 : 0);
        }
        return 0;
    }
    // The n-th cluster of the chain from first (0: the first), 0 when it is shorter.
    std::uint32_t Nth(std::uint32_t first, int n) const {
        // Follows n links, so n = 9 gives the tenth cluster. A first of 0, as FirstCluster returns
        // for a missing file, comes straight back as 0, and callers can chain the two without a
        // test between.
        std::uint32_t c = first;
        for (int i = 0; i < n && c >= 2; ++i) c = Next(c);
        return c >= 2 && c < 0x0FFFFFF0 ? c : 0;
    }
};

// --- Ext ---------------------------------------------------------------------------------------------

// debugfs's answer to one request on the image.
std::string Debugfs(const std::string& image, const std::string& request) {
    // Runs a single request; debugfs opens an image read-only unless told otherwise, so asking
    // does not alter the file.
    return Run({"debugfs", "-R", request, image}).out;
}

// --- NTFS --------------------------------------------------------------------------------------------

// A multi-sector record (FILE or INDX) with its update sequence applied, and put back as an edit.
struct Record {
    std::uint64_t at = 0;
    // A private copy with the sectors' true last bytes in place, so fields can be read and changed
    // at their plain offsets.
    Image b;
    // False means the record must not be used, though b may already have been overwritten.
    bool Load(const Image& img, std::uint64_t where, std::uint64_t size) {
        if (where + size > img.size() || size < 512) return false;
        at = where;
        b.assign(img.begin() + static_cast<std::ptrdiff_t>(where),
                 img.begin() + static_cast<std::ptrdiff_t>(where + size));
        const std::uint32_t usa = Vexl::LoadLe16(&b[4]), count = Vexl::LoadLe16(&b[6]);
        // The array holds the sequence number plus one saved pair of bytes per 512-byte sector, so
        // a 1024-byte record needs a count of 3. Other counts, or an array running past the
        // record, are refused before the loop indexes with them.
        if (count != size / 512 + 1 || usa + 2 * count > size) return false;
        for (std::uint32_t i = 1; i < count; ++i) {
            // On disk the last two bytes of each sector are replaced by the sequence number, and
            // the real ones wait in the array. Without putting them back, a field crossing offset
            // 510 would be read wrong.
            b[i * 512 - 2] = b[usa + 2 * i];
            b[i * 512 - 1] = b[usa + 2 * i + 1];
        }
        return true;
    }
    // Undoes Load on a copy: the sector ends go into the array and the sequence number goes back
    // in their place. A record written without this step would be rejected as a torn write, and
    // the damage inside would not be looked at. The edit covers the whole record.
    Edit Store() const {
        Image r = b;
        const std::uint32_t usa = Vexl::LoadLe16(&r[4]), count = Vexl::LoadLe16(&r[6]);
        for (std::uint32_t i = 1; i < count; ++i) {
            r[usa + 2 * i] = r[i * 512 - 2];
            r[usa + 2 * i + 1] = r[i * 512 - 1];
            r[i * 512 - 2] = r[usa];
            r[i * 512 - 1] = r[usa + 1];
        }
        return {at, std::move(r)};
    }
};

// An index entry: where it starts in its record and its name.
struct IndexEntry {
    std::size_t at;
    std::string name;  // the name's low bytes (the tree's names are ASCII)
    // The last entry of a node carries no name. An entry with a subnode keeps the child's block
    // number in its final 8 bytes.
    bool last, subnode;
};

// The entries of the index whose header starts at head in the record.
std::vector<IndexEntry> Entries(const Image& b, std::size_t head) {
    std::vector<IndexEntry> out;
    if (head + 16 > b.size()) return out;
    // The header's offsets count from the header itself: with head at 0x18 and a first-entry
    // offset of 0x28, the walk starts at 0x40.
    std::size_t e = head + Vexl::LoadLe32(&b[head]);
    const std::size_t end = head + Vexl::LoadLe32(&b[head + 4]);
    while (e + 16 <= end && end <= b.size()) {
        const std::uint16_t length = Vexl::LoadLe16(&b[e + 8]), keyLength = Vexl::LoadLe16(&b[e + 10]);
        const std::uint16_t flags = Vexl::LoadLe16(&b[e + 12]);
        IndexEntry entry{e, "", (flags & 2) != 0, (flags & 1) != 0};
        // The key is a file name attribute: 0x42 fixed bytes, with the length in characters at
        // 0x40, then two bytes per character. Shorter keys belong to other kinds of index, and
        // their entries keep an empty name.
        if (!entry.last && keyLength >= 0x42 && e + 16 + 0x42 <= b.size()) {
            const std::size_t n = b[e + 16 + 0x40];
            for (std::size_t i = 0; i < n && e + 16 + 0x42 + 2 * i < b.size(); ++i)
                entry.name += static_cast<char>(b[e + 16 + 0x42 + 2 * i]);
        }
        out.push_back(entry);
        // An entry is at least 16 bytes long. A length of 0 would otherwise keep the loop in one
        // place for ever.
        if (entry.last || length < 16) break;
        e += length;
    }
    return out;
}

struct Ntfs {
    const Image& img;
    std::uint64_t cluster, mft, recordSize, indexSize;
    explicit Ntfs(const Image& image) : img(image) {
        cluster = std::uint64_t(Vexl::LoadLe16(&img[0x0B])) * img[0x0D];
        mft = Vexl::LoadLe64(&img[0x30]) * cluster;
        // A size byte read as signed: a positive value counts clusters, a negative one is a power
        // of two. 0xF6 is -10 and gives 1024 bytes.
        auto size = [&](std::size_t at) {
            const auto v = static_cast<std::int8_t>(img[at]);
            return v < 0 ? std::uint64_t(1) << -v : v * cluster;
        };
        recordSize = size(0x40);
        indexSize = size(0x44);
    }
    // Treats the record table as one contiguous run from its first cluster, which suits the low
    // record numbers asked for here.
    bool LoadRecord(std::uint64_t n, Record* r) const { return r->Load(img, mft + n * recordSize, recordSize); }
    // The offset in the record of its first attribute of type, 0 when it has none.
    static std::size_t Attribute(const Image& b, std::uint32_t type) {
        // Attributes follow one another by their own length. The end mark or a length below 16
        // stops the walk, the latter because it could not move on properly. Offset 0 is the
        // record's header, so it can serve as "not found".
        for (std::size_t a = Vexl::LoadLe16(&b[0x14]); a + 16 <= b.size();) {
            const std::uint32_t t = Vexl::LoadLe32(&b[a]), length = Vexl::LoadLe32(&b[a + 4]);
            if (t == 0xFFFFFFFFu || length < 16) return 0;
            if (t == type) return a;
            a += length;
        }
        return 0;
    }
    // The INDX block one of whose entries is named name.
    bool IndexBlockWith(const std::string& name, Record* r) const {
        // Looks at each indexSize-aligned position in the image instead of following a folder's
        // runs. On true, r holds the matching block ready to edit; on false it may hold some other
        // block.
        for (std::uint64_t at = 0; at + indexSize <= img.size(); at += indexSize) {
            if (std::memcmp(&img[at], "INDX", 4) != 0 || !r->Load(img, at, indexSize)) continue;
            for (const IndexEntry& e : Entries(r->b, 0x18))
                if (e.name == name) return true;
        }
        return false;
    }
    // The record of the folder named name (found by its $FILE_NAME among the first records).
    std::uint64_t FolderRecord(const std::string& name) const {
        // Starts at 16 because the records below that are reserved for the file system's own
        // files.
        for (std::uint64_t n = 16; n < 64; ++n) {
            Record r;
            if (!LoadRecord(n, &r) || std::memcmp(r.b.data(), "FILE", 4) != 0) continue;
            const std::size_t a = Attribute(r.b, 0x30);
            // A folder has an index root (0x90) and a plain file does not, so a file of the same
            // name is passed over.
            if (a == 0 || Attribute(r.b, 0x90) == 0) continue;
            const std::size_t v = a + Vexl::LoadLe16(&r.b[a + 0x14]);
            std::string got;
            for (std::size_t i = 0; i < r.b[v + 0x40]; ++i) got += static_cast<char>(r.b[v + 0x42 + 2 * i]);
            if (got == name) return n;
        }
        // Record 0 is the record table itself and no folder, which leaves 0 free to mean "not
        // found".
        return 0;
    }
};

// --- HFS+ --------------------------------------------------------------------------------------------

struct Hfs {
    const Image& img;
    std::uint64_t block, catalog, nodeSize;
    explicit Hfs(const Image& image) : img(image) {
        block = Vexl::LoadBe32(&img[1024 + 40]);
        // The catalog's first extent gives its start block. Node offsets are counted on from
        // there, so nodes are reached correctly as long as they lie in that extent.
        catalog = std::uint64_t(Vexl::LoadBe32(&img[1024 + 272 + 16])) * block;
        // The header record follows the 14-byte node descriptor, and the node size is at 18 within
        // it.
        nodeSize = Vexl::LoadBe16(&img[catalog + 14 + 18]);
    }
    std::uint64_t Node(std::uint32_t n) const { return catalog + n * nodeSize; }
    std::uint32_t Header(std::size_t at) const { return Vexl::LoadBe32(&img[catalog + 14 + at]); }
    // Where record i of node n starts, from the offsets at the node's end.
    std::uint64_t RecordAt(std::uint32_t n, std::uint32_t i) const {
        // Record offsets are stored backwards from the end of the node: record 0 in the last two
        // bytes, record 1 in the two before them.
        return Node(n) + Vexl::LoadBe16(&img[Node(n) + nodeSize - 2 * (i + 1)]);
    }
    // The child pointer of index record i of node n (a variable-length key before it).
    std::uint64_t PointerAt(std::uint32_t n, std::uint32_t i) const {
        const std::uint64_t r = RecordAt(n, i);
        // The key starts with its own 2-byte length, which does not count itself: a key length of
        // 6 puts the pointer at r + 8.
        return r + 2 + Vexl::LoadBe16(&img[r]);
    }
};

}  // namespace

std::size_t AimFat(MutantCampaign* c, std::uint32_t mask) {
    const Image& img = c->Image();
    const Fat f(img, mask);
    const std::size_t before = c->AimedCount();
    for (const std::uint8_t count : {4, 255})
        c->Aim("fat count", "boot sector's FAT count " + std::to_string(f.copies) + " -> " + std::to_string(count),
               {{16, {count}}});
    // Loops: the chain comes back to a cluster it passed, the file's size still far below the volume's.
    const std::uint32_t top = f.FirstCluster("TOP     BIN");
    // The tenth cluster points back to the first, so following the chain goes round ten clusters
    // without end. The case is left out when the chain is shorter.
    if (const std::uint32_t tenth = f.Nth(top, 9); tenth != 0)
        c->Aim("fat loop", "/top.bin's 10th cluster " + std::to_string(tenth) + " -> its first " + std::to_string(top),
               f.Set(tenth, top));
    const std::uint32_t g = f.FirstCluster("G       BIN");
    // The shortest loop: a cluster whose next cluster is itself.
    if (const std::uint32_t second = f.Nth(g, 1); second != 0)
        c->Aim("fat loop", "/d/sub/g.bin's 2nd cluster " + std::to_string(second) + " -> itself",
               f.Set(second, second));
    if (mask == VEXL_FS_FAT32) {
        // The boot sector gives the FSInfo sector's number, and the free count is at 488 within
        // it. The tables stay as they are, so the count disagrees with what they show.
        const std::uint64_t info = Vexl::LoadLe16(&img[48]) * f.sector;
        for (const std::uint32_t count : {1u, 10u})
            c->Aim("free count", "FSInfo free count -> " + std::to_string(count), {{info + 488, Le32(count)}});
    }
    return c->AimedCount() - before;
}

std::size_t AimExt(MutantCampaign* c, const std::string& imagePath) {
    const Image& img = c->Image();
    // The field is a shift: 0 means 1024-byte blocks and 2 means 4096.
    const std::uint64_t block = 1024u << Vexl::LoadLe32(&img[1024 + 24]);
    const std::size_t before = c->AimedCount();
    // A file's first block pointer names a folder's first block.
    const std::regex located("located at block (\\d+), offset 0x([0-9a-fA-F]+)");
    const std::pair<const char*, const char*> shared[] = {
        {"/many/name03.txt", "/old"}, {"/d/sub/g.bin", "/d"}, {"/old/f2.bin", "/"}};
    for (const auto& [file, dir] : shared) {
        std::smatch m;
        const std::string imap = Debugfs(imagePath, std::string("imap ") + file);
        const std::string blocks = Debugfs(imagePath, std::string("blocks ") + dir);
        // When debugfs gives no usable answer, this pair is skipped and the others still run.
        if (!std::regex_search(imap, m, located) || blocks.empty()) continue;
        // The block number is decimal and the offset hexadecimal: block 5, offset 0x100 with
        // 1024-byte blocks gives 5 * 1024 + 256 = 5376.
        const std::uint64_t inode = std::stoull(m[1]) * block + std::stoull(m[2], nullptr, 16);
        // The answer lists block numbers separated by blanks, and stoul stops after the first.
        const std::uint32_t dirBlock = static_cast<std::uint32_t>(std::stoul(blocks));
        // Byte 40 of an inode begins its block pointers when the file is not mapped by extents.
        // The file then claims a block that the folder still uses, so writing to the file would
        // overwrite the folder.
        c->Aim("shared block", std::string(file) + "'s first block -> " + dir + "'s block " + std::to_string(dirBlock),
               {{inode + 40, Le32(dirBlock)}});
    }
    // Free counts far below what the bitmaps show.
    const std::uint64_t sb = 1024;
    const std::uint64_t firstData = Vexl::LoadLe32(&img[sb + 20]), blocks = Vexl::LoadLe32(&img[sb + 4]);
    // Rounds up, as the last group may be partial: 20000 blocks from block 1 with 8192 per group
    // make 3 groups.
    const std::uint64_t groups =
        (blocks - firstData + Vexl::LoadLe32(&img[sb + 32]) - 1) / Vexl::LoadLe32(&img[sb + 32]);
    // The descriptors start in the block after the super block. With 1024-byte blocks the first
    // data block is 1, which gives byte 2048; with larger blocks it is 0, which gives one block.
    const std::uint64_t desc = (firstData + 1) * block;
    // One edit per group, at a field of its 32-byte descriptor: 12 is the free blocks and 14 the
    // free inodes.
    auto inGroups = [&](std::size_t field, std::uint16_t v) {
        std::vector<Edit> e;
        for (std::uint64_t g = 0; g < groups; ++g) e.push_back({desc + g * 32 + field, Le16(v)});
        return e;
    };
    for (const std::uint32_t count : {1u, 10u})
        c->Aim("free count", "super block's free blocks -> " + std::to_string(count), {{sb + 12, Le32(count)}});
    // With the super block alone changed, the group counts still tell the truth. Here both are
    // lowered, so the bitmaps are the one source left for the real number.
    std::vector<Edit> both = inGroups(12, 1);
    both.push_back({sb + 12, Le32(1)});
    c->Aim("free count", "each group's free blocks -> 1, the super block's too", std::move(both));
    c->Aim("free count", "super block's free inodes -> 0", {{sb + 16, Le32(0)}});
    std::vector<Edit> inodes = inGroups(14, 0);
    inodes.push_back({sb + 16, Le32(0)});
    c->Aim("free count", "each group's free inodes -> 0, the super block's too", std::move(inodes));
    return c->AimedCount() - before;
}

std::size_t AimNtfs(MutantCampaign* c) {
    const Image& img = c->Image();
    const Ntfs v(img);
    const std::size_t before = c->AimedCount();
    // $UpCase (record 10): its $DATA's sizes, and the sector that maps ASCII.
    Record up;
    if (v.LoadRecord(10, &up)) {
        // A nonzero byte at 8 means the data lies outside the record; just such an attribute has
        // the size fields and runs used below.
        if (const std::size_t a = Ntfs::Attribute(up.b, 0x80); a != 0 && up.b[a + 8] != 0) {
            Record r = up;
            Vexl::StoreLe64(&r.b[a + 0x38], 1);
            c->Aim("upcase", "$UpCase's initialised size 131072 -> 1", {r.Store()});
            // Starts again from the untouched record, so that the first case's damage is not
            // carried into the second.
            r = up;
            Vexl::StoreLe64(&r.b[a + 0x30], 512);
            // Lowered together with the data size, because an initialised size beyond the data
            // size would be a different fault. 512 bytes hold the first 256 characters of the
            // table.
            Vexl::StoreLe64(&r.b[a + 0x38], 512);
            c->Aim("upcase", "$UpCase's data and initialised sizes -> 512", {r.Store()});
            // The first run: its header byte gives the sizes of its length and offset.
            const std::size_t run = a + Vexl::LoadLe16(&up.b[a + 0x20]);
            // The header byte 0x21 means one byte of length followed by two bytes of offset.
            const unsigned lengthSize = up.b[run] & 0x0F, offsetSize = up.b[run] >> 4;
            std::int64_t lcn = 0;
            for (unsigned i = 0; i < offsetSize; ++i) lcn |= std::int64_t(up.b[run + 1 + lengthSize + i]) << (8 * i);
            // The offset is signed, and the top bit of its last byte is the sign: bytes FF FF read
            // as 65535, less 65536, give -1. For a first run the offset counts from cluster 0, so
            // it is the cluster number itself.
            if (offsetSize != 0 && (up.b[run + lengthSize + offsetSize] & 0x80) != 0)
                lcn -= std::int64_t(1) << (8 * offsetSize);
            if (lcn > 0)
                c->Aim("upcase", "$UpCase's first sector (ASCII) zeroed",
                       {{std::uint64_t(lcn) * v.cluster, Image(512, 0)}});
        }
    }
    // Keys out of order: a name's first character changed in the index only.
    const std::pair<const char*, char> keys[] = {{"many", 'a'}, {"old", 'z'}, {"name20.txt", 'a'}};
    for (const auto& [name, to] : keys) {
        Record r;
        if (!v.IndexBlockWith(name, &r)) continue;
        for (const IndexEntry& e : Entries(r.b, 0x18)) {
            if (e.name != name) continue;
            Record d = r;
            // Changes the low byte of the first character in the index alone; the file's own
            // record keeps its name. "many" becomes "aany" but stays where it was, so a search by
            // name can take the wrong branch.
            d.b[e.at + 16 + 0x42] = static_cast<std::uint8_t>(to);
            c->Aim("index order", std::string("index key \"") + name + "\" -> \"" + to + (name + 1) + "\"",
                   {d.Store()});
        }
    }
    // Child pointers of the index roots: the last entry's subnode names a block the index lacks.
    for (const auto& [dir, record] :
         {std::pair<std::string, std::uint64_t>{"/", 5}, {"/many", v.FolderRecord("many")}}) {
        Record r;
        // Record 5 is the root folder. A result of 0 from FolderRecord means the folder was not
        // found.
        if (record == 0 || !v.LoadRecord(record, &r)) continue;
        const std::size_t a = Ntfs::Attribute(r.b, 0x90);
        // The index root has to lie within the record, because the offset of its value is read
        // from the resident form of the header.
        if (a == 0 || r.b[a + 8] != 0) continue;
        const std::size_t value = a + Vexl::LoadLe16(&r.b[a + 0x14]);
        // The index header comes 16 bytes into the value, after the root's own fields.
        for (const IndexEntry& e : Entries(r.b, value + 0x10)) {
            if (!e.subnode) continue;
            Record d = r;
            // The child's block number is in the entry's last 8 bytes, so it is found from the
            // entry's length and not from its name.
            const std::size_t at = e.at + Vexl::LoadLe16(&d.b[e.at + 8]) - 8;
            Vexl::StoreLe64(&d.b[at], 7);
            c->Aim("index child", dir + "'s index root entry " + std::to_string(e.at) + ": subnode VCN -> 7",
                   {d.Store()});
        }
    }
    // Entries naming system records as user files.
    const std::pair<const char*, std::uint64_t> system[] = {{"top.bin", 0}, {"top.bin", 1}, {"name05.txt", 0}};
    for (const auto& [name, target] : system) {
        Record r, t;
        if (!v.IndexBlockWith(name, &r) || !v.LoadRecord(target, &t)) continue;
        for (const IndexEntry& e : Entries(r.b, 0x18)) {
            if (e.name != name) continue;
            Record d = r;
            // A file reference has the record number in its low 48 bits and a sequence number in
            // the top 16. The target's own sequence number is copied in, so the reference is not
            // turned down as stale and the entry really leads to a system record.
            Vexl::StoreLe64(&d.b[e.at], target | std::uint64_t(Vexl::LoadLe16(&t.b[0x10])) << 48);
            c->Aim("system record", std::string(name) + "'s index entry -> record " + std::to_string(target),
                   {d.Store()});
        }
    }
    return c->AimedCount() - before;
}

std::size_t AimHfs(MutantCampaign* c) {
    const Image& img = c->Image();
    const Hfs h(img);
    const std::size_t before = c->AimedCount();
    // Depth 1 means the root is itself a leaf with no child pointers, which is why the pointer
    // cases below ask for 2 or more.
    const std::uint32_t depth = Vexl::LoadBe16(&img[h.catalog + 14]), root = h.Header(2);
    const std::uint32_t total = h.Header(22), firstLeaf = h.Header(10);
    // Child pointers of the catalog's root index node.
    if (depth >= 2) {
        const std::uint32_t records = Vexl::LoadBe16(&img[h.Node(root) + 10]);
        // With a single record, both offsets name the same pointer, and the cases that need two
        // children are skipped.
        const std::uint64_t p0 = h.PointerAt(root, 0), p1 = h.PointerAt(root, records > 1 ? 1 : 0);
        c->Aim("child pointer", "catalog root's first child -> the header node 0", {{p0, Be32(0)}});
        c->Aim("child pointer", "catalog root's second child -> free node " + std::to_string(total - 1),
               {{p1, Be32(total - 1)}});
        // The root becomes its own child, so a descent without a depth limit would not end.
        c->Aim("child pointer", "catalog root's second child -> the root " + std::to_string(root), {{p1, Be32(root)}});
        // Both values are read from the unchanged image, so the first edit does not affect the
        // second. The children stay valid nodes, but their keys no longer match the order in the
        // root.
        if (records > 1)
            c->Aim("child pointer", "catalog root's first two children swapped",
                   {{p0, std::vector<std::uint8_t>(img.begin() + static_cast<std::ptrdiff_t>(p1),
                                                   img.begin() + static_cast<std::ptrdiff_t>(p1 + 4))},
                    {p1, std::vector<std::uint8_t>(img.begin() + static_cast<std::ptrdiff_t>(p0),
                                                   img.begin() + static_cast<std::ptrdiff_t>(p0 + 4))}});
        if (records > 1 && firstLeaf != 0)
            c->Aim("child pointer", "catalog root's last child -> the first leaf " + std::to_string(firstLeaf),
                   {{h.PointerAt(root, records - 1), Be32(firstLeaf)}});
        // The kind is a signed byte at 8 in the node descriptor: 0xFF (-1) is a leaf, 0 an index
        // node and 1 a header node.
        c->Aim("node kind", "catalog root's kind index -> leaf", {{h.Node(root) + 8, {0xFF}}});
    }
    c->Aim("node kind", "catalog header node's kind header -> index", {{h.Node(0) + 8, {0x00}}});
    c->Aim("node kind", "catalog header node's kind header -> leaf", {{h.Node(0) + 8, {0xFF}}});
    // A first leaf of 0 means an empty tree, and node 0 is the header node, which the two cases
    // above already cover.
    if (firstLeaf != 0)
        c->Aim("node kind", "catalog first leaf's kind leaf -> index", {{h.Node(firstLeaf) + 8, {0x00}}});
    const std::uint32_t blocks = Vexl::LoadBe32(&img[1024 + 44]);
    // 1 and 10 claim a nearly full volume, while a count equal to the total claims one with
    // nothing in use, not even the catalog.
    for (const std::uint32_t count : {1u, 10u, blocks})
        c->Aim("free count", "header's free blocks -> " + std::to_string(count), {{1024 + 48, Be32(count)}});
    return c->AimedCount() - before;
}

}  // namespace vexlkit
