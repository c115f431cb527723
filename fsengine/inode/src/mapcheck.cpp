// The block map of a file or directory, checked when it is opened: every block it names lies inside
// the volume, none is named twice and none holds the volume's own structures, and a link is no longer
// than its room. A map that fails (an indirect block that names itself, one that is an inode table)
// would otherwise send a read around the same blocks, gigabytes long.
#include <algorithm>

#include "inode.h"

using namespace Vexl::inode;

namespace {
constexpr char kModule[] = "inode\\mapcheck";

struct Run {
    std::uint32_t first;
    std::uint32_t count;
};

// Walks the part of a map that covers file blocks below a limit, gathering what it names as runs.
class MapWalk {
public:
    MapWalk(InodeVolumeBase* volume, MemoryOps* memory, std::uint64_t limit) noexcept
        : volume_(volume),
          memory_(memory),
          limit_(limit),
          per_(volume->BlockSize() / 4),
          most_(volume->TotalBlockCount()) {}

    VexlStatus Walk(InodeObject* inode) noexcept {
        const std::uint32_t direct = inode->DirectCount();
        std::uint32_t pointers[16] = {};
        const std::uint32_t levels = inode->IndirectLevels() < 3 ? inode->IndirectLevels() : 3;
        for (std::uint32_t i = 0; i < direct + levels && i < 16; ++i) pointers[i] = inode->GetBlock(i);
        for (std::uint32_t i = 0; i < direct && i < limit_; ++i) {
            if (pointers[i] != 0 && !Name(pointers[i])) return Damage();
        }
        std::uint64_t base = direct, span = 1;
        for (std::uint32_t h = 1; h <= levels; ++h) {
            span *= per_;
            if (base >= limit_) break;
            if (pointers[direct + h - 1] != 0) {
                ancestors_ = 0;
                if (const VexlStatus st = Tree(pointers[direct + h - 1], h, base, span); st != VEXL_SUCCESS) return st;
            }
            base += span;
        }
        return Sound() ? VEXL_SUCCESS : Damage();
    }

private:
    static VexlStatus Damage() noexcept { return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT); }

    // Blocks [block, block + n) named: appended to the runs (blocks following the last run extend it).
    bool Name(std::uint64_t block, std::uint32_t n = 1) noexcept {
        if (!volume_->IsValidBlockRange(block, n) || (named_ += n) > most_) return false;
        if (count_ != 0 && std::uint64_t{runs_.data()[count_ - 1].first} + runs_.data()[count_ - 1].count == block) {
            runs_.data()[count_ - 1].count += n;
            return true;
        }
        if (count_ == runs_.size() && !runs_.Resize(memory_, count_ < 64 ? 64 : 2 * count_)) return false;
        runs_.data()[count_++] = Run{static_cast<std::uint32_t>(block), n};
        return true;
    }

    // An indirect block of the given height whose first pointer stands for file block base, covering
    // span file blocks.
    VexlStatus Tree(std::uint64_t block, std::uint32_t height, std::uint64_t base, std::uint64_t span) noexcept {
        // A block that is one of its own ancestors loops; one holding volume structures is no map.
        for (std::uint32_t i = 0; i < ancestors_; ++i) {
            if (ancestor_[i] == block) return Damage();
        }
        if (!Name(block) || volume_->NamesMetadata(block, 1)) return Damage();
        std::uint8_t* buf = nullptr;
        VexlStatus st = volume_->GetTempBlock(block, &buf);
        if (st != VEXL_SUCCESS) return st;
        ancestor_[ancestors_++] = block;
        const std::uint64_t child = span / per_;
        for (std::uint32_t i = 0; i < per_ && base + i * child < limit_ && st == VEXL_SUCCESS; ++i) {
            const std::uint32_t ptr = Vexl::LoadLe32(buf + 4 * i);
            if (ptr == 0) continue;
            if (height == 1) {
                // Consecutive pointers are named as one run (a file written in one piece has runs of
                // a whole indirect block).
                std::uint32_t n = 1;
                while (i + n < per_ && base + i + n < limit_ && Vexl::LoadLe32(buf + 4 * (i + n)) == std::uint64_t{ptr} + n)
                    ++n;
                for (std::uint32_t a = 0; a < ancestors_ && st == VEXL_SUCCESS; ++a) {
                    if (ancestor_[a] >= ptr && ancestor_[a] < std::uint64_t{ptr} + n) st = Damage();
                }
                if (st == VEXL_SUCCESS && !Name(ptr, n)) st = Damage();
                i += n - 1;
            } else {
                st = Tree(ptr, height - 1, base + i * child, child);
            }
        }
        --ancestors_;
        volume_->ReleaseTempBlock(buf, block);
        return st;
    }

    // No block named twice, no run over the volume's structures.
    bool Sound() noexcept {
        Run* r = runs_.data();
        std::sort(r, r + count_, [](const Run& a, const Run& b) noexcept { return a.first < b.first; });
        std::size_t merged = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            if (merged != 0) {
                Run& last = r[merged - 1];
                const std::uint64_t end = std::uint64_t{last.first} + last.count;
                if (r[i].first < end) return false;
                if (r[i].first == end) {
                    last.count += r[i].count;
                    continue;
                }
            }
            r[merged++] = r[i];
        }
        for (std::size_t i = 0; i < merged; ++i) {
            if (volume_->NamesMetadata(r[i].first, r[i].count)) return false;
        }
        return true;
    }

    InodeVolumeBase* volume_;
    MemoryOps* memory_;
    std::uint64_t limit_;
    std::uint32_t per_;
    std::uint64_t most_;  // a file cannot name more blocks than the volume has
    std::uint64_t named_ = 0;
    Vexl::MemBuffer<Run> runs_;
    std::size_t count_ = 0;
    std::uint64_t ancestor_[3] = {};
    std::uint32_t ancestors_ = 0;
};

}  // namespace

VexlStatus InodeVolumeBase::CheckBlockMap(InodeObject* inode) noexcept {
    const std::uint64_t size = inode->FullSize();
    // A size past the last byte the block map can address names data that cannot exist.
    if (size > MapCapacity(inode)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    std::uint8_t* text = nullptr;
    std::uint32_t capacity = 0;
    if (inode->InlineLink(&text, &capacity))
        return size > capacity ? VEXL_FAIL(kModule, VEXL_ERR_CORRUPT) : VEXL_SUCCESS;
    if ((*inode->Mode() & kTypeMask) == kTypeLink && size > MaxLinkLength())
        return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const std::uint32_t b = BlockSize();
    // The block past the end may still be held (a cut file keeps it), so it is checked too.
    MapWalk walk(this, memory_, (size + b - 1) / b + 1);
    return walk.Walk(inode);
}
