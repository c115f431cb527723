// A checker of $I30 index trees that shares no code with the driver: the three attributes come raw
// from sleuthkit's icat, the collation uses the volume's own $UpCase (also through icat), and every
// block is unprotected and checked here.
#pragma once

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "vexlkit/Tools.h"

namespace idxcheck {

// One attribute of a record as icat gives it ("" when there is none).
inline std::string Icat(const std::string& image, const std::string& what) {
    return vexlkit::Run({"icat", image, what}).out;
}

// The casts to unsigned matter: char may be signed, and a byte such as 0xF0 would otherwise
// sign-extend into the high bits. Nothing here checks o, so callers must know the buffer is long
// enough.
inline std::uint32_t U16(const std::string& b, std::size_t o) {
    return static_cast<std::uint8_t>(b[o]) | static_cast<std::uint8_t>(b[o + 1]) << 8;
}
inline std::uint32_t U32(const std::string& b, std::size_t o) { return U16(b, o) | U16(b, o + 2) << 16; }
inline std::uint64_t U64(const std::string& b, std::size_t o) {
    return U32(b, o) | static_cast<std::uint64_t>(U32(b, o + 4)) << 32;
}

struct Report {
    std::vector<std::string> errors;
    std::uint32_t depth = 0;       // levels below the root (0: small index)
    std::uint32_t entries = 0;     // real entries
    std::uint32_t blocks = 0;      // reachable blocks
    std::vector<std::u16string> names;  // in tree order
};

// Check loads the raw attributes, then Walk and Child call each other down the tree, sharing
// visited_, leafDepth_ and report_. These are not reset, so use one Checker for one Check.
class Checker {
public:
    Checker(std::string image, std::uint32_t record) : image_(std::move(image)), record_(record) {}

    Report Check() {
        std::string boot(512, '\0');
        std::ifstream in(image_, std::ios::binary);
        if (!in.read(boot.data(), 512)) boot.clear();
        if (boot.size() < 512) return Fail("boot sector unreadable");
        cluster_ = U16(boot, 0x0B) * static_cast<std::uint8_t>(boot[0x0D]);
        const std::string up = Icat(image_, "10");
        // One 16-bit unit for each of 65536 code units, so Collate can index the table with any
        // char16_t.
        if (up.size() != 131072) return Fail("$UpCase unreadable");
        upcase_.resize(65536);
        for (std::uint32_t i = 0; i < 65536; ++i) upcase_[i] = static_cast<char16_t>(U16(up, 2 * i));
        const std::string id = std::to_string(record_);
        // 144, 160 and 176 are the attribute types 0x90 (index root), 0xA0 (index allocation) and
        // 0xB0 (bitmap).
        root_ = Icat(image_, id + "-144");
        alloc_ = Icat(image_, id + "-160");
        bitmap_ = Icat(image_, id + "-176");
        // 16 bytes of root header, 16 of node header and 16 for the smallest possible entry.
        if (root_.size() < 48) return Fail("$INDEX_ROOT too short");
        if (U32(root_, 0) != 0x30 || U32(root_, 4) != 1) Error("root: indexed type or collation rule");
        blockSize_ = U32(root_, 8);
        const std::uint32_t units = U32(root_, 12);
        // Child VCNs count clusters, or 512-byte units when a block is smaller than a cluster.
        // With 4096-byte blocks and 8192-byte clusters the unit is 512, units must be 8, and the
        // second block has VCN 8.
        unit_ = blockSize_ < cluster_ ? 512 : cluster_;
        if (units == 0 || units * unit_ != blockSize_) Error("root: block size and units disagree");
        Walk(root_, 16, 0, nullptr, nullptr);
        // every block in use is reachable and every reachable block is in use
        const std::uint32_t count = blockSize_ != 0 ? static_cast<std::uint32_t>(alloc_.size() / blockSize_) : 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            // Blocks beyond the end of the bitmap count as free. Block 10 is bit 2 of byte 1.
            const bool bit = i / 8 < bitmap_.size() && ((static_cast<std::uint8_t>(bitmap_[i / 8]) >> (i % 8)) & 1);
            const bool seen = visited_.count(i) != 0;
            if (bit != seen) Error("block " + std::to_string(i) + (bit ? " marked in use but unreachable" : " reachable but marked free"));
        }
        for (std::uint32_t b : visited_)
            if (b >= count) Error("child points past the allocation: block " + std::to_string(b));
        if (!alloc_.empty() && bitmap_.empty()) Error("allocation without bitmap");
        report_.blocks = static_cast<std::uint32_t>(visited_.size());
        return report_;
    }

private:
    std::string image_;
    std::uint32_t record_;
    std::uint32_t cluster_ = 0, blockSize_ = 0, unit_ = 0;
    std::string root_, alloc_, bitmap_;
    std::vector<char16_t> upcase_;
    // Block indexes, not VCNs.
    std::set<std::uint32_t> visited_;
    std::int32_t leafDepth_ = -1;
    Report report_;

    Report Fail(const std::string& e) {
        report_.errors.push_back(e);
        return report_;
    }
    // Keeps the first 20 errors. Walk and Child return through it where the rest of a node can't
    // be trusted, and call it plainly where they can go on.
    void Error(const std::string& e) {
        if (report_.errors.size() < 20) report_.errors.push_back(e);
    }

    // Compares upcased units first, then length, then the raw units. "A" and "a" tie until the
    // last step, which puts "A" first, so 0 means identical names only.
    int Collate(const std::u16string& a, const std::u16string& b) const {
        const std::size_t n = a.size() < b.size() ? a.size() : b.size();
        for (std::size_t i = 0; i < n; ++i) {
            const char16_t x = upcase_[a[i]], y = upcase_[b[i]];
            if (x != y) return x < y ? -1 : 1;
        }
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a == b ? 0 : (a < b ? -1 : 1);
    }

    // A node header at `h` inside `buf`; lo and hi bound the keys of this subtree.
    void Walk(const std::string& buf, std::size_t h, std::uint32_t depth, const std::u16string* lo,
              const std::u16string* hi) {
        if (depth > 32) return Error("tree deeper than 32 levels");
        const std::uint32_t first = U32(buf, h), length = U32(buf, h + 4), allocated = U32(buf, h + 8);
        const bool internal = (U32(buf, h + 12) & 1) != 0;
        // Offsets count from the node header, not from the buffer. The last test leaves room for
        // at least one 16-byte entry header.
        if ((first & 7) != 0 || length > allocated || h + allocated > buf.size() || first + 16 > length)
            return Error("node header at depth " + std::to_string(depth));
        std::size_t o = h + first;
        const std::u16string* prev = lo;
        std::u16string keep;
        for (;;) {
            if (o + 16 > h + length) return Error("entry runs past the node");
            const std::uint32_t len = U16(buf, o + 8), keyLen = U16(buf, o + 10), flags = U16(buf, o + 12);
            // A minimum of 16 also guarantees that the loop moves forward.
            if (len < 16 || (len & 7) != 0 || o + len > h + length) return Error("entry length");
            if (((flags & 1) != 0) != internal) Error("child flag differs from the node's");
            if ((flags & 1) != 0 && len < 24) return Error("child entry too short");
            std::u16string name;
            const bool end = (flags & 2) != 0;
            if (!end) {
                // A file name key has 66 fixed bytes, the name's length in units at byte 64, then
                // the name. Five characters need 66 + 10 = 76 bytes.
                if (keyLen < 68 || 16 + keyLen > len) return Error("key length");
                const std::uint32_t n = static_cast<std::uint8_t>(buf[o + 16 + 64]);
                if (66 + 2 * n > keyLen) return Error("name length");
                for (std::uint32_t i = 0; i < n; ++i) name.push_back(static_cast<char16_t>(U16(buf, o + 16 + 66 + 2 * i)));
            }
            // A child holds the keys before its entry, so it lies between the previous key and
            // this one; under the end entry the upper bound is the node's own. Descending before
            // the name is recorded keeps names in tree order.
            if ((flags & 1) != 0) {
                const std::uint64_t vcn = U64(buf, o + len - 8);
                Child(vcn, depth + 1, prev, end ? hi : &name);
            } else if (leafDepth_ < 0) {
                // The first leaf sets the depth that the others must match.
                leafDepth_ = static_cast<std::int32_t>(depth);
                report_.depth = depth;
            } else if (leafDepth_ != static_cast<std::int32_t>(depth)) {
                Error("leaves at different depths");
            }
            if (end) break;
            // For the first entry prev is lo, so this also checks the subtree's lower bound. Equal
            // keys are an error too.
            if (prev != nullptr && Collate(*prev, name) >= 0) Error("keys out of order");
            if (hi != nullptr && Collate(name, *hi) >= 0) Error("key above its parent");
            ++report_.entries;
            report_.names.push_back(name);
            // prev must outlive name, which is destroyed at the end of each pass.
            keep = name;
            prev = &keep;
            o += len;
        }
    }

    void Child(std::uint64_t vcn, std::uint32_t depth, const std::u16string* lo, const std::u16string* hi) {
        const std::uint64_t offset = vcn * unit_;
        if (blockSize_ == 0 || offset % blockSize_ != 0 || offset + blockSize_ > alloc_.size())
            return Error("child VCN " + std::to_string(vcn) + " outside the allocation");
        const std::uint32_t index = static_cast<std::uint32_t>(offset / blockSize_);
        // Refusing a second visit also stops a cycle of child pointers.
        if (!visited_.insert(index).second) return Error("block reached twice");
        std::string b = alloc_.substr(offset, blockSize_);
        if (b.compare(0, 4, "INDX") != 0) return Error("block magic");
        const std::uint32_t usa = U16(b, 4), count = U16(b, 6);
        // One slot for the sequence number and one per 512-byte sector: 9 for a 4096-byte block.
        if (count != blockSize_ / 512 + 1 || usa + 2 * count > b.size()) return Error("update sequence");
        for (std::uint32_t i = 1; i < count; ++i) {
            const std::size_t end = i * 512 - 2;
            if (b[end] != b[usa] || b[end + 1] != b[usa + 1]) return Error("update sequence mismatch");
            // Each sector's last two bytes must equal the sequence number; the real bytes come
            // back from the array. For i = 1 they are bytes 510 and 511.
            b[end] = b[usa + 2 * i];
            b[end + 1] = b[usa + 2 * i + 1];
        }
        if (U64(b, 16) != vcn) Error("block VCN field");
        const std::uint32_t first = U32(b, 24), allocated = U32(b, 32);
        // The node header starts at byte 24, hence the added 24. The array must end before the
        // first entry: at offset 40 with 9 slots it ends at 58, so a first entry at 64 passes.
        if (usa + 2 * count > first + 24 || allocated + 24 > blockSize_) Error("block header");
        Walk(b, 24, depth, lo, hi);
    }
};

}  // namespace idxcheck
