// The HFS+ tests' own checker of a volume image (no fsck.hfsplus exists in Debian): both B-trees well
// formed (node layout, heights, keys in order within and across nodes, index keys equal to their
// child's first key, leaf chain and counts, map bits against the reachable nodes), every fork's blocks
// marked in the allocation bitmap and nothing else, the header's free count, and the catalog's own
// rules (a thread per entry, folder valences, the header's file and folder counts).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hfs.h"

namespace hfscheck {

// Checks a volume image by rebuilding its block use and counts and comparing them with what the
// volume records. Check makes a Checker and calls Run, which reads the extents tree first, because
// Extents needs the overflow map to complete the other forks. Claim then marks each fork's blocks
// in owner while Tree supplies the catalog records. The bitmap is compared last, once owner is
// complete. Findings go to problems and the walk carries on where it can, so one fault may yield
// several lines.
inline std::uint16_t B16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// The top byte is widened to unsigned before the shift, since a value of 0x80 or more shifted by
// 24 would not fit an int.
inline std::uint32_t B32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
inline std::uint64_t B64(const std::uint8_t* p) { return (static_cast<std::uint64_t>(B32(p)) << 32) | B32(p + 4); }

// Serves one Run: overflow and problems gather entries and are not cleared. The image is held by
// reference and must outlive the Checker.
struct Checker {
    const std::vector<std::uint8_t>& image;
    std::uint64_t base = 0;  // byte offset of the volume in the image
    std::vector<std::string> problems;
    const std::uint8_t* vh = nullptr;
    std::uint32_t blockSize = 0;
    std::uint32_t totalBlocks = 0;
    bool caseSensitive = false;
    std::vector<int> owner;  // per block: 0 free, else 1
    // Keyed by CNID and fork type, 0 for data and 0xFF for resource. The lists follow leaf order,
    // which in a sound tree is ascending start block.
    std::map<std::pair<std::uint32_t, std::uint8_t>, std::vector<std::pair<std::uint32_t, std::uint32_t>>> overflow;

    explicit Checker(const std::vector<std::uint8_t>& img, std::uint64_t offset = 0) : image(img), base(offset) {}

    void Problem(const std::string& s) {
        // The cap keeps a badly damaged volume from flooding the report; later findings are
        // dropped, so 50 lines may mean more.
        if (problems.size() < 50) problems.push_back(s);
    }
    const std::uint8_t* At(std::uint64_t byte, std::uint64_t length) {
        // A range that ends exactly at the image's end is accepted; one byte more gives null.
        if (base + byte + length > image.size()) return nullptr;
        return image.data() + base + byte;
    }

    // The extents of a fork: its own eight, then overflow records in order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Extents(const std::uint8_t* fork, std::uint32_t cnid,
                                                                  std::uint8_t type) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> e;
        std::uint32_t covered = 0;
        for (int i = 0; i < 8; ++i) {
            const std::uint32_t s = B32(fork + 16 + 8 * i);
            const std::uint32_t n = B32(fork + 20 + 8 * i);
            // The first empty extent ends the fork's own list; later slots are not read.
            if (n == 0) break;
            e.push_back({s, n});
            covered += n;
        }
        // While the extents tree itself is being read the map is empty, so that fork is judged by
        // its own eight extents alone.
        auto it = overflow.find({cnid, type});
        if (it != overflow.end()) {
            for (auto& x : it->second) e.push_back(x);
            for (auto& x : it->second) covered += x.second;
        }
        // Offset 12 of the fork record holds its total block count, which the extents must add up
        // to exactly.
        if (covered != B32(fork + 12)) {
            Problem("fork of CNID " + std::to_string(cnid) + " covers " + std::to_string(covered) +
                    " blocks, its record says " + std::to_string(B32(fork + 12)));
        }
        // The byte size is rounded up to blocks: 4097 bytes in blocks of 4096 need 2. Spare blocks
        // beyond the size are allowed.
        if ((B64(fork) + blockSize - 1) / blockSize > B32(fork + 12)) {
            Problem("fork of CNID " + std::to_string(cnid) + " is larger than its blocks");
        }
        return e;
    }

    void Claim(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& e, std::uint32_t cnid) {
        for (auto [s, n] : e) {
            // The 64-bit counter keeps s + n from wrapping when a damaged extent lies near the
            // 32-bit limit.
            for (std::uint64_t b = s; b < static_cast<std::uint64_t>(s) + n; ++b) {
                if (b >= totalBlocks) {
                    Problem("CNID " + std::to_string(cnid) + " has a block beyond the volume");
                    // Gives up the rest of this fork, as a huge extent would otherwise report
                    // every block past the end.
                    return;
                }
                if (owner[b] != 0) Problem("block " + std::to_string(b) + " claimed twice (CNID " + std::to_string(cnid) + ")");
                owner[b] = 1;
            }
        }
    }

    // Reads a tree file whole.
    std::vector<std::uint8_t> ReadFork(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& e) {
        std::vector<std::uint8_t> out;
        for (auto [s, n] : e) {
            const std::uint8_t* p = At(static_cast<std::uint64_t>(s) * blockSize, static_cast<std::uint64_t>(n) * blockSize);
            if (p == nullptr) {
                Problem("tree extent outside the image");
                return out;
            }
            // Whole blocks are copied, so the result can be longer than the fork's logical size.
            // Extents are joined in list order, which lets Tree find node n at n * nodeSize.
            out.insert(out.end(), p, p + static_cast<std::size_t>(n) * blockSize);
        }
        return out;
    }

    int CompareKeys(bool catalog, const std::uint8_t* a, const std::uint8_t* b) {
        if (!catalog) {
            // Extents keys order by CNID, then fork type, then start block. The type is one byte
            // at offset 2, between the key length and the CNID.
            const std::uint32_t ca = B32(a + 4), cb = B32(b + 4);
            if (ca != cb) return ca < cb ? -1 : 1;
            if (a[2] != b[2]) return a[2] < b[2] ? -1 : 1;
            const std::uint32_t sa = B32(a + 8), sb = B32(b + 8);
            return sa == sb ? 0 : (sa < sb ? -1 : 1);
        }
        // Catalog keys order by parent CNID first and by name second, so a folder's entries lie
        // side by side.
        const std::uint32_t pa = B32(a + 2), pb = B32(b + 2);
        if (pa != pb) return pa < pb ? -1 : 1;
        std::u16string na, nb;
        // Names are big-endian on disk and are turned into native char16_t before the engine's own
        // comparison, which the tests thereby share.
        for (std::uint32_t i = 0; i < B16(a + 6); ++i) na.push_back(B16(a + 8 + 2 * i));
        for (std::uint32_t i = 0; i < B16(b + 6); ++i) nb.push_back(B16(b + 8 + 2 * i));
        const int c = Vexl::hfs::HfsCompareNames(na.data(), static_cast<std::uint32_t>(na.size()), nb.data(),
                                                 static_cast<std::uint32_t>(nb.size()), caseSensitive);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }

    // The key keeps its two length bytes, so its offsets are the same as on disk: parent CNID at
    // 2, name length at 6.
    struct Leaf {
        std::vector<std::uint8_t> key;
        std::vector<std::uint8_t> data;
    };

    // Walks one tree; answers its leaf records in chain order.
    std::vector<Leaf> Tree(const std::vector<std::uint8_t>& file, bool catalog, const char* name) {
        std::vector<Leaf> leaves;
        if (file.size() < 512) {
            Problem(std::string(name) + ": no header node");
            return leaves;
        }
        // The header record follows the 14-byte node descriptor of node 0.
        const std::uint8_t* h = file.data() + 14;
        const std::uint32_t nodeSize = B16(h + 18);
        const std::uint32_t total = B32(h + 22);
        // This bound lets node(n) be used for any n below total without leaving the file.
        if (nodeSize < 512 || static_cast<std::uint64_t>(total) * nodeSize > file.size()) {
            Problem(std::string(name) + ": bad node size or count");
            return leaves;
        }
        // Bit 0x4 tells that index nodes store keys at their real length rather than padded to
        // maxKey; dataOf depends on it.
        const bool variable = (B32(h + 38) & 0x4) != 0;
        const std::uint32_t maxKey = B16(h + 20);
        auto node = [&](std::uint32_t n) { return file.data() + static_cast<std::size_t>(n) * nodeSize; };
        // Record offsets grow backward from the node's end: with nodes of 4096 bytes, record 0's
        // offset is at 4094 and record 1's at 4092.
        auto off = [&](const std::uint8_t* nd, std::uint32_t i) { return B16(nd + nodeSize - 2 * (i + 1)); };
        // Node 0 is the header and counts as reached. Map and tree nodes join the same set, so a
        // node used twice or a cycle shows up as a failed insert.
        std::set<std::uint32_t> reached = {0};
        // Map nodes.
        for (std::uint32_t m = B32(node(0)); m != 0; m = B32(node(m))) {
            if (m >= total || !reached.insert(m).second) {
                Problem(std::string(name) + ": bad map chain");
                break;
            }
        }
        auto dataOf = [&](const std::uint8_t* nd, std::uint32_t i) -> std::uint32_t {
            const std::uint32_t o = off(nd, i);
            // An index node with fixed keys puts the child number after the full maxKey bytes,
            // however short the key is.
            if (static_cast<std::int8_t>(nd[8]) == 0 && !variable) return o + 2 + maxKey;
            // Data begins on an even offset past the key: a key length of 7 gives (2 + 7 + 1) & ~1
            // = 10, and 6 gives 8.
            return o + ((2 + B16(nd + o) + 1) & ~1u);
        };
        const std::uint32_t depth = B16(h);
        std::vector<std::uint32_t> level = {};
        if (depth > 0) level.push_back(B32(h + 2));
        std::uint32_t leafCount = 0;
        // Goes down one level at a time from the root. Each level lists its nodes in key order,
        // which is the order the sibling links must follow. A depth of 0 skips the loop and leaves
        // no records.
        for (std::uint32_t height = depth; height >= 1 && !level.empty(); --height) {
            std::vector<std::uint32_t> next;
            const std::uint8_t* prevLast = nullptr;
            // Declared per level, so that order is checked across neighbouring nodes but never
            // against the level above.
            std::vector<std::uint8_t> prevKey;
            for (std::size_t k = 0; k < level.size(); ++k) {
                const std::uint32_t n = level[k];
                if (n >= total || !reached.insert(n).second) {
                    Problem(std::string(name) + ": node " + std::to_string(n) + " reached twice or out of range");
                    return leaves;
                }
                const std::uint8_t* nd = node(n);
                const std::int8_t kind = static_cast<std::int8_t>(nd[8]);
                // Leaves have height 1 and kind -1; index nodes have kind 0.
                if (nd[9] != height || kind != (height == 1 ? -1 : 0)) {
                    Problem(std::string(name) + ": node " + std::to_string(n) + " has the wrong height or kind");
                }
                const std::uint32_t count = B16(nd + 10);
                if (count == 0) Problem(std::string(name) + ": empty node " + std::to_string(n));
                // Sibling links along the level.
                const std::uint32_t back = B32(nd + 4);
                if (back != (k == 0 ? 0u : level[k - 1]) && (k != 0 || back != 0)) {
                    Problem(std::string(name) + ": node " + std::to_string(n) + " has a wrong backward link");
                }
                if (B32(nd) != (k + 1 < level.size() ? level[k + 1] : 0u)) {
                    Problem(std::string(name) + ": node " + std::to_string(n) + " has a wrong forward link");
                }
                // A node has count + 1 offsets. The last one marks the start of free space and
                // also closes the last record.
                for (std::uint32_t i = 0; i <= count; ++i) {
                    if (i > 0 && off(nd, i) <= off(nd, i - 1)) Problem(std::string(name) + ": offsets not increasing");
                }
                for (std::uint32_t i = 0; i < count; ++i) {
                    const std::uint8_t* key = nd + off(nd, i);
                    std::vector<std::uint8_t> keyCopy(key, key + 2 + B16(key));
                    // Equal keys are reported too, since a key may occur only once on a level.
                    if (!prevKey.empty() && CompareKeys(catalog, prevKey.data(), keyCopy.data()) >= 0) {
                        Problem(std::string(name) + ": keys out of order in node " + std::to_string(n));
                    }
                    prevKey = keyCopy;
                    const std::uint32_t d = dataOf(nd, i);
                    const std::uint32_t end = off(nd, i + 1);
                    if (kind == 0) {
                        const std::uint32_t child = B32(nd + d);
                        next.push_back(child);
                        // A child out of range is not read here; it stays in next and is reported
                        // when that level is walked.
                        if (child < total) {
                            const std::uint8_t* c = node(child);
                            if (B16(c + 10) > 0) {
                                const std::uint8_t* first = c + off(c, 0);
                                if (CompareKeys(catalog, key, first) != 0) {
                                    Problem(std::string(name) + ": index key of node " + std::to_string(child) +
                                            " differs from its first key");
                                }
                            }
                        }
                    } else {
                        leaves.push_back({keyCopy, std::vector<std::uint8_t>(nd + d, nd + end)});
                        ++leafCount;
                    }
                }
                (void)prevLast;
            }
            if (height == 1) {
                // At height 1 the level is the whole leaf chain, so its ends must be the first and
                // last leaf named in the header.
                if (B32(h + 10) != level.front() || B32(h + 14) != level.back()) {
                    Problem(std::string(name) + ": first or last leaf wrong in the header");
                }
            }
            level = next;
        }
        if (leafCount != B32(h + 6)) {
            Problem(std::string(name) + ": " + std::to_string(leafCount) + " leaf records, header says " +
                    std::to_string(B32(h + 6)));
        }
        // Map bits against the reached nodes.
        std::uint32_t set = 0;
        std::vector<std::pair<const std::uint8_t*, std::uint32_t>> maps;
        {
            const std::uint8_t* n0 = node(0);
            // The header node keeps its part of the map in record 2, between offsets 2 and 3; map
            // nodes keep theirs in record 0.
            maps.push_back({n0 + off(n0, 2), static_cast<std::uint32_t>(off(n0, 3) - off(n0, 2))});
            for (std::uint32_t m = B32(n0); m != 0 && m < total; m = B32(node(m))) {
                const std::uint8_t* nd = node(m);
                maps.push_back({nd + off(nd, 0), static_cast<std::uint32_t>(off(nd, 1) - off(nd, 0))});
                // Ends a cyclic map chain, which the first walk has already reported.
                if (maps.size() > total) break;
            }
        }
        std::uint32_t bit = 0;
        for (auto [p, bytes] : maps) {
            for (std::uint32_t i = 0; i < bytes * 8 && bit < total; ++i, ++bit) {
                // The highest bit comes first: node 10 is bit 0x20 of byte 1. The parts form one
                // run of bits, so bit is not reset between them.
                const bool on = (p[i / 8] & (0x80 >> (i % 8))) != 0;
                if (on) ++set;
                if (on != (reached.count(bit) != 0)) {
                    Problem(std::string(name) + ": map bit of node " + std::to_string(bit) + (on ? " set" : " clear") +
                            " against the tree");
                }
            }
        }
        if (total - set != B32(h + 26)) {
            Problem(std::string(name) + ": free nodes " + std::to_string(B32(h + 26)) + ", map says " +
                    std::to_string(total - set));
        }
        return leaves;
    }

    void Run() {
        vh = At(1024, 512);
        if (vh == nullptr) {
            Problem("no volume header");
            return;
        }
        blockSize = B32(vh + 40);
        totalBlocks = B32(vh + 44);
        // Must be set before the catalog is walked, because CompareKeys picks the name order by
        // it.
        caseSensitive = B16(vh) == 0x4858;
        owner.assign(totalBlocks, 0);
        // Extents tree first: it serves every other fork.
        const auto extentsExtents = Extents(vh + 192, 3, 0);
        const auto extentsFile = ReadFork(extentsExtents);
        for (const Leaf& l : Tree(extentsFile, false, "extents")) {
            const std::uint8_t* k = l.key.data();
            // An overflow record holds eight extents of eight bytes, 64 in all. Several records of
            // one fork append to the same list.
            auto& list = overflow[{B32(k + 4), k[2]}];
            for (int i = 0; i < 8 && l.data.size() >= 64; ++i) {
                if (B32(l.data.data() + 8 * i + 4) != 0) list.push_back({B32(l.data.data() + 8 * i), B32(l.data.data() + 8 * i + 4)});
            }
        }
        Claim(extentsExtents, 3);
        const auto catalogExtents = Extents(vh + 272, 4, 0);
        Claim(catalogExtents, 4);
        Claim(Extents(vh + 112, 6, 0), 6);
        Claim(Extents(vh + 352, 8, 0), 8);
        Claim(Extents(vh + 432, 7, 0), 7);
        // CNID 5 stands for the bad blocks, which have no fork record in the header and appear
        // only in the extents tree.
        if (overflow.count({5, 0}) != 0) Claim(overflow[{5, 0}], 5);
        const std::uint64_t volumeBytes = static_cast<std::uint64_t>(totalBlocks) * blockSize;
        // The boot blocks and header, and the alternate header, belong to no fork.
        for (std::uint64_t b = 0; b * blockSize < 1536; ++b) owner[b] = 1;
        // The last 1024 bytes span two blocks of 512 but lie within one block of 4096.
        for (std::uint64_t b = (volumeBytes - 1024) / blockSize; b < totalBlocks; ++b) owner[b] = 1;
        std::uint32_t files = 0;
        std::uint32_t folders = 0;
        std::map<std::uint32_t, std::uint32_t> valence;
        std::map<std::uint32_t, std::uint32_t> folderValence;
        std::set<std::uint32_t> threads;
        std::map<std::uint32_t, std::uint32_t> entryParent;
        const auto leaves = Tree(ReadFork(catalogExtents), true, "catalog");
        for (const Leaf& l : leaves) {
            const std::uint8_t* k = l.key.data();
            const std::uint8_t* d = l.data.data();
            const std::uint16_t type = B16(d);
            if (type == 1 || type == 2) {
                const std::uint32_t cnid = B32(d + 8);
                // Files and folders alike count toward the parent named in their key; thread
                // records do not.
                ++valence[B32(k + 2)];
                entryParent[cnid] = B32(k + 2);
                if (type == 1) {
                    folderValence[cnid] = B32(d + 4);
                    // The root folder, CNID 2, is left out because the header's folder count does
                    // not include it.
                    if (cnid != 2) ++folders;
                } else {
                    ++files;
                    // The type passed here selects the overflow list, so the data and resource
                    // forks of one file stay apart.
                    Claim(Extents(d + 88, cnid, 0), cnid);
                    Claim(Extents(d + 168, cnid, 0xFF), cnid);
                }
            } else if (type == 3 || type == 4) {
                // A thread's key holds the CNID of the entry itself where other records hold the
                // parent's.
                threads.insert(B32(k + 2));
                if (B16(k + 6) != 0) Problem("thread record with a name in its key");
            }
        }
        for (auto [cnid, parent] : entryParent) {
            if (threads.count(cnid) == 0) Problem("CNID " + std::to_string(cnid) + " has no thread record");
        }
        for (auto [cnid, v] : folderValence) {
            // An empty folder has no entry in valence yet; the lookup creates one with 0, which
            // matches a recorded valence of 0.
            if (valence[cnid] != v) {
                Problem("folder " + std::to_string(cnid) + " valence " + std::to_string(v) + ", holds " +
                        std::to_string(valence[cnid]));
            }
        }
        if (files != B32(vh + 32)) Problem("file count " + std::to_string(B32(vh + 32)) + ", catalog holds " + std::to_string(files));
        if (folders != B32(vh + 36)) {
            Problem("folder count " + std::to_string(B32(vh + 36)) + ", catalog holds " + std::to_string(folders));
        }
        // A journal that is no file of the catalog (one made by hfsgen) is in use too.
        if ((B32(vh + 4) & 0x2000) != 0) {
            const std::uint32_t info = B32(vh + 12);
            const std::uint8_t* jib = At(static_cast<std::uint64_t>(info) * blockSize, 52);
            if (info < totalBlocks) owner[info] = 1;
            if (jib != nullptr) {
                const std::uint64_t first = B64(jib + 36) / blockSize;
                // The size is rounded up, so a partly used last block counts as in use.
                const std::uint64_t count = (B64(jib + 44) + blockSize - 1) / blockSize;
                for (std::uint64_t b = first; b < first + count && b < totalBlocks; ++b) owner[b] = 1;
            }
        }
        // The bitmap against the forks.
        const auto bitmapFile = ReadFork(Extents(vh + 112, 6, 0));
        std::uint32_t free = 0;
        for (std::uint32_t b = 0; b < totalBlocks && b / 8 < bitmapFile.size(); ++b) {
            const bool on = (bitmapFile[b / 8] & (0x80 >> (b % 8))) != 0;
            if (!on) ++free;
            // Differences are caught both ways: a block marked used that nobody owns, and an owned
            // block marked free.
            if (on != (owner[b] != 0)) {
                Problem("block " + std::to_string(b) + (on ? " marked used, owned by nothing" : " in use, marked free"));
            }
        }
        if (free != B32(vh + 48)) Problem("free blocks " + std::to_string(B32(vh + 48)) + ", bitmap says " + std::to_string(free));
        // The alternate header matches the header.
        const std::uint8_t* alt = At(volumeBytes - 1024, 512);
        // Of the alternate header only the signature and the block count are compared; its other
        // fields are not checked.
        if (alt == nullptr || B16(alt) != B16(vh) || B32(alt + 44) != totalBlocks) Problem("no alternate header at the volume's end");
    }
};

// Every problem found, one a line ("" when the volume is well formed).
inline std::string Check(const std::vector<std::uint8_t>& image, std::uint64_t offset = 0) {
    // The offset lets a volume inside a larger image be checked; every position is then counted
    // from it.
    Checker c(image, offset);
    c.Run();
    std::string out;
    for (const auto& p : c.problems) out += p + "\n";
    return out;
}

}  // namespace hfscheck
