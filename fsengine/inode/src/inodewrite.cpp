// Changing inode volumes: allocation through the block map, file data writes and block freeing.
#include <cstring>

#include "inode.h"

using namespace Vexl::inode;

namespace {
constexpr char kModule[] = "inode\\inodewrite";
}  // namespace

// Drops pool copies of the given blocks, as the device is about to hold something else there.
// Unlike a release under another number, giving up pending changes here is intended and does not
// set lostPending_. Buffers handed out at the moment are not in the list and are not affected.
void InodeVolumeBase::Forget(std::uint64_t first, std::uint64_t count) noexcept {
    for (PoolEntry* e = pool_; e != nullptr; e = e->next) {
        // Subtracting first avoids an overflow in first + count: with first = 100 and count = 4,
        // block 103 gives 3 and is dropped, while 104 gives 4 and stays.
        if (e->block == 0 || e->block < first || e->block - first >= count) continue;
        // Freed or about to be overwritten: what the copy waited to write no longer matters.
        if (e->pending != Pending::kNone) --pendingBlocks_;
        e->pending = Pending::kNone;
        e->block = 0;
    }
}

// Writes zeros to count blocks from b. Each written buffer stays in the pool as the copy of its
// block, so older copies are forgotten first; otherwise two entries could carry the same number.
// It stops at the first failure, with earlier blocks already zeroed.
VexlStatus InodeVolumeBase::ZeroBlocks(std::uint64_t b, std::uint32_t count) noexcept {
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t* buf = nullptr;
        VexlStatus st = GetTempBlock(0, &buf);
        if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
        std::uint64_t where = b + i;
        Forget(where, 1);
        st = WriteBlocks(where, buf, 1);
        ReleaseTempBlock(buf, st == VEXL_SUCCESS ? where : 0);
        if (st != VEXL_SUCCESS) return st;
    }
    return VEXL_SUCCESS;
}

// Maps a single block, allocating it if needed, and writes the inode as well on request. If that
// write fails, the caller gets no device block although the mapping stays in the inode in memory.
VexlStatus InodeVolumeBase::MapAlloc(InodeObject* inode, std::uint64_t f, std::uint64_t* device,
                                     bool writeInode) noexcept {
    std::uint64_t got = 0;
    VexlStatus st = MapAllocRun(inode, f, 1, device, &got);
    if (st == VEXL_SUCCESS && writeInode) {
        st = inode->WriteBack();
        if (st != VEXL_SUCCESS) *device = 0;
    }
    return st;
}

// Finds the device block of file block f and allocates it, along with missing indirect blocks, if
// it is a hole. A block already mapped is returned with *got = 1, whatever wanted is. For a new
// one up to wanted neighbouring empty pointers are filled in one go, and *got may be smaller than
// wanted. New data blocks are not cleared: writing them is up to the caller. Pointer changes wait
// in the pool and in the dirty inode.
VexlStatus InodeVolumeBase::MapAllocRun(InodeObject* inode, std::uint64_t f, std::uint64_t wanted,
                                        std::uint64_t* device, std::uint64_t* got) noexcept {
    *device = 0;
    *got = 0;
    if (ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    std::uint32_t path[4] = {};
    const std::uint32_t b = device_->GetBlockSize();
    const std::uint32_t depth = BlockPath(f, inode->DirectCount(), b, path);
    if (depth == 0 || wanted == 0) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    const bool directory = inode->IsDir();
    bool changed = false;
    // Allocates up to want blocks from goal; a new indirect block starts with no pointers, in the pool
    // until the write-out (a data block is written by the caller).
    auto allocate = [&](std::uint64_t goal, std::uint64_t want, bool indirect, std::uint64_t* out,
                        std::uint32_t* n) -> VexlStatus {
        // The cap keeps the request within 32 bits.
        const auto asked = static_cast<std::uint32_t>(want < 0x10000000u ? want : 0x10000000u);
        VexlStatus st = AllocBlocks(goal, asked, directory, out, n);
        if (st != VEXL_SUCCESS) return st;
        if (indirect) {
            std::uint8_t* zeroed = nullptr;
            st = GetTempBlock(0, &zeroed);
            if (st != VEXL_SUCCESS) {
                // Not referenced yet: give it back rather than leave it marked used.
                if (FreeBlocks(*out, *n) != VEXL_SUCCESS) UndoFailed();
                return VEXL_FAIL(kModule, st);
            }
            HoldPending(zeroed, *out, Pending::kMap);
        }
        inode->AdjustBlockCount(*n);
        // Remembered as the starting point of the next search: after four blocks from 500 it holds
        // 503, so the next goal is 504 and the file tends to stay contiguous.
        inode->lastDevice_ = *out + *n - 1;
        changed = true;
        return VEXL_SUCCESS;
    };
    VexlStatus st = VEXL_SUCCESS;
    std::uint64_t ptr = inode->GetBlock(path[0]);
    std::uint32_t n = 1;
    if (ptr == 0) {
        // Without an earlier allocation to continue from, the nearest used pointer before this one
        // serves as the goal, or 0 if there is none.
        std::uint64_t goal = inode->lastDevice_ != 0 ? inode->lastDevice_ + 1 : 0;
        for (std::uint32_t i = path[0]; goal == 0 && i > 0; --i) goal = inode->GetBlock(i - 1);
        // A run of direct pointers reaches the first one in use.
        std::uint64_t want = 1;
        if (depth == 1) {
            while (want < wanted && path[0] + want < inode->DirectCount() &&
                   inode->GetBlock(path[0] + static_cast<std::uint32_t>(want)) == 0) {
                ++want;
            }
        }
        // With depth > 1 the slot takes an indirect block, so want is still 1 and the new block
        // starts as a zeroed pool entry.
        st = allocate(goal, want, depth > 1, &ptr, &n);
        if (st == VEXL_SUCCESS) {
            for (std::uint32_t i = 0; i < n; ++i) inode->SetBlock(path[0] + i, static_cast<std::uint32_t>(ptr + i));
            inode->dirty_ = true;
        }
    } else if (!IsValidBlockRange(ptr, 1)) {
        st = VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    const std::uint32_t p = b / 4;
    for (std::uint32_t level = 1; st == VEXL_SUCCESS && level < depth; ++level) {
        const bool last = level + 1 == depth;
        std::uint8_t* buf = nullptr;
        st = GetTempBlock(ptr, &buf);
        if (st != VEXL_SUCCESS) break;
        std::uint64_t child = Vexl::LoadLe32(buf + 4u * path[level]);
        n = 1;
        if (child == 0) {
            // The first block below an indirect block is sought right behind that indirect block.
            std::uint64_t goal = inode->lastDevice_ != 0 ? inode->lastDevice_ + 1 : ptr + 1;
            std::uint64_t want = 1;
            while (last && want < wanted && path[level] + want < p &&
                   Vexl::LoadLe32(buf + 4u * (path[level] + want)) == 0) {
                ++want;
            }
            // Only the last level allocates data; the levels above it get one more indirect block
            // each time. buf stays handed out during the call, so the pool cannot reuse it.
            st = allocate(goal, want, !last, &child, &n);
            if (st == VEXL_SUCCESS) {
                for (std::uint32_t i = 0; i < n; ++i) {
                    Vexl::StoreLe32(buf + 4u * (path[level] + i), static_cast<std::uint32_t>(child + i));
                }
                HoldPending(buf, ptr, Pending::kMap);
                // HoldPending has already returned the buffer to the pool; clearing the pointer
                // prevents a second release below.
                buf = nullptr;
            }
        } else if (!IsValidBlockRange(child, 1)) {
            st = VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        }
        if (buf != nullptr) ReleaseTempBlock(buf, ptr);
        ptr = child;
    }
    // Indirect blocks made for a block past the end that could not be mapped now point at nothing.
    if (st != VEXL_SUCCESS && changed && f * b >= inode->FullSize() && FreeFileBlocks(inode, f) != VEXL_SUCCESS) {
        // The cleanup is limited to blocks at or past the end, since FreeFileBlocks frees
        // everything from f on and would otherwise take file data with it.
        UndoFailed();
    }
    if (changed) inode->dirty_ = true;
    if (st != VEXL_SUCCESS) {
        // The caller receives the error that stopped the mapping, not the outcome of this write.
        if (changed) inode->WriteBack();
        return st;
    }
    *device = ptr;
    *got = n;
    return VEXL_SUCCESS;
}

namespace {

// Tells whether n bytes are all zero; an empty range counts as zero. memcpy loads each word
// because the data may be unaligned.
bool AllZero(const std::uint8_t* p, std::uint64_t n) noexcept {
    std::uint64_t i = 0;
    // A byte first: most blocks of data show a non-zero one at once.
    if (n != 0 && p[0] != 0) return false;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w != 0) return false;
    }
    for (; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

// Stores the low word, and the high word where the inode has one. WriteData refuses an end above
// 0xFFFFFFFF for inodes without it, so nothing is cut off there.
void SetSize(InodeObject* inode, std::uint64_t size) noexcept {
    *inode->Size() = static_cast<std::uint32_t>(size);
    if (std::uint32_t* high = inode->SizeHigh()) *high = static_cast<std::uint32_t>(size >> 32);
    inode->dirty_ = true;
}

}  // namespace

// Writes length bytes at position and extends the size as data arrives. *done counts the bytes
// handled, also when an error ends the loop early. Zeros over a hole allocate nothing but still
// count and still move the size. Data blocks go to the device directly, while the inode normally
// stays dirty until a flush.
VexlStatus InodeVolumeBase::WriteData(InodeObject* inode, std::uint64_t position, std::uint32_t* done,
                                      const void* buffer, std::uint32_t length) noexcept {
    *done = 0;
    if (ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    if ((*inode->Mode() & 0777) == 0) return VEXL_FAIL(kModule, VEXL_ERR_UNSUPPORTED);
    if (length == 0) return VEXL_SUCCESS;
    const std::uint64_t end = position + length;
    if (inode->SizeHigh() == nullptr && end > 0xFFFFFFFFull) return VEXL_FAIL(kModule, VEXL_ERR_UNSUPPORTED);
    auto src = static_cast<const std::uint8_t*>(buffer);
    std::uint8_t* text = nullptr;
    std::uint32_t capacity = 0;
    if (inode->InlineLink(&text, &capacity)) {
        // Text that fits stays inside the inode, which is written at once. Longer text moves to a
        // block first and then follows the normal path.
        if (end <= capacity) {
            memory_->Copy(text + position, src, length);
            if (end > inode->FullSize()) SetSize(inode, end);
            inode->dirty_ = true;
            *done = length;
            return inode->WriteBack();
        }
        VexlStatus st = InlineLinkToBlock(inode, end);
        if (st != VEXL_SUCCESS) return st;
    }
    const std::uint32_t b = device_->GetBlockSize();
    std::uint32_t path[4];
    // The last block to be written is checked up front, so a range the map cannot reach is refused
    // before data blocks are allocated for it.
    if (BlockPath((end - 1) / b, inode->DirectCount(), b, path) == 0) {
        return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    }
    Vexl::MemBuffer<std::uint8_t> bounce;
    if (!bounce.Allocate(memory_, b)) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    std::uint64_t pos = position;
    std::uint32_t copied = 0;
    VexlStatus st = VEXL_SUCCESS;
    while (pos < end) {
        const std::uint64_t f = pos / b;
        const std::uint32_t in = static_cast<std::uint32_t>(pos % b);
        const std::uint8_t* from = src + copied;
        std::uint64_t dev = 0, run = 0;
        st = MapBlock(inode, f, &dev, &run);
        if (st != VEXL_SUCCESS) break;
        // Whole blocks go in runs of consecutive device blocks, one transfer each; a block written in
        // part goes through the bounce buffer.
        const std::uint64_t whole = in == 0 ? (end - pos) / b : 0;
        std::uint64_t count = whole < run ? whole : run;
        std::uint64_t bytes = count * b;
        bool fresh = false;
        if (count == 0) {
            // Part of one block.
            const std::uint32_t n = static_cast<std::uint32_t>(end - pos < b - in ? end - pos : b - in);
            bytes = n;
            if (dev != 0 || !AllZero(from, n)) {
                std::uint64_t got = 0;
                fresh = dev == 0;
                if (fresh) {
                    st = MapAllocRun(inode, f, 1, &dev, &got);
                    if (st != VEXL_SUCCESS) break;
                    // A new block holds whatever was on the disk before, so the part outside the
                    // written bytes has to be zeroed; an existing block is read instead to keep
                    // its other bytes.
                    memory_->Fill(bounce.data(), 0, b);
                } else {
                    st = ReadBlocks(dev, bounce.data(), 1);
                    if (st != VEXL_SUCCESS) break;
                }
                memory_->Copy(bounce.data() + in, from, n);
                from = bounce.data();
                count = 1;
            }
        } else if (dev == 0) {
            // Zeros over a hole stay a hole; data takes a run of new blocks up to the next zero block.
            std::uint64_t zeros = 0;
            while (zeros < count && AllZero(from + zeros * b, b)) ++zeros;
            if (zeros != 0) {
                // A count of 0 skips the transfer below, while bytes still carries the position
                // past the zeros.
                count = 0;
                bytes = zeros * b;
            } else {
                std::uint64_t data = 1;
                while (data < count && !AllZero(from + data * b, b)) ++data;
                fresh = true;
                // count now holds the number of blocks really obtained; if it is smaller than
                // data, the next pass takes up the rest.
                st = MapAllocRun(inode, f, data, &dev, &count);
                if (st != VEXL_SUCCESS) break;
                bytes = count * b;
            }
        }
        if (count != 0) {
            // The transfer bypasses the pool, so copies kept there would be out of date, or could
            // be written over the new data later.
            Forget(dev, count);
            st = WriteBlocks(dev, from, static_cast<std::uint32_t>(count));
            if (st != VEXL_SUCCESS) {
                // New blocks past the end that never got their data would lie beyond the size.
                if (fresh && f * b >= inode->FullSize() && FreeFileBlocks(inode, f) != VEXL_SUCCESS) UndoFailed();
                st = VEXL_FAIL(kModule, st);
                break;
            }
        }
        copied += static_cast<std::uint32_t>(bytes);
        pos += bytes;
        // The size grows after the transfer succeeded, so a failed block is not counted into the
        // file.
        if (pos > inode->FullSize()) SetSize(inode, pos);
    }
    *done = copied;
    if (copied != 0) {
        *inode->ModifyTime() = UnixNow();
        inode->dirty_ = true;
    }
    // The inode is written by the flush, after the blocks it names.
    return st;
}

// Moves the text of an inline link into a newly allocated first block, as WriteData needs when the
// text outgrows the inode. The target text must fit in one block. Does nothing if the link is no
// longer inline.
VexlStatus InodeVolumeBase::InlineLinkToBlock(InodeObject* inode, std::uint64_t newLength) noexcept {
    std::uint8_t* text = nullptr;
    std::uint32_t capacity = 0;
    if (!inode->InlineLink(&text, &capacity)) return VEXL_SUCCESS;
    const std::uint32_t b = device_->GetBlockSize();
    if (newLength > b) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    std::uint8_t* buf = nullptr;
    VexlStatus st = GetTempBlock(0, &buf);
    if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, VEXL_ERR_NO_MEMORY);
    const std::uint64_t size = inode->FullSize();
    // The scratch buffer starts zeroed, so the rest of the new block is zero. It also serves as
    // the backup of the text once the inline area has been cleared.
    memory_->Copy(buf, text, static_cast<std::size_t>(size < capacity ? size : capacity));
    memory_->Fill(text, 0, capacity);
    std::uint64_t dev = 0;
    st = MapAlloc(inode, 0, &dev);
    if (st == VEXL_SUCCESS) {
        std::uint64_t where = dev;
        st = WriteBlocks(where, buf, 1);
    }
    if (st != VEXL_SUCCESS) {
        // The text reached no block: take back what was allocated and keep the text inline as it was.
        if (!inode->InlineLink(&text, &capacity) && FreeFileBlocks(inode, 0) != VEXL_SUCCESS) UndoFailed();
        // The test is repeated because freeing the blocks is what makes the inode count as inline
        // again; the text is put back only then.
        if (inode->InlineLink(&text, &capacity)) {
            memory_->Copy(text, buf, capacity);
            inode->dirty_ = true;
        }
    }
    ReleaseTempBlock(buf, st == VEXL_SUCCESS ? dev : 0);
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

// Frees the file blocks from first on that hang below one indirect block. A height of 1 means the
// entries point at data, and base is the first file block covered. With p = 256, height 2, base
// 268 and first 600, entry 0 (268 to 523) is kept, entry 1 (524 to 779) is entered and loses its
// entries from 76 on, and later entries go entirely. *empty tells the caller that nothing is left,
// so the block itself can be freed.
VexlStatus InodeVolumeBase::FreeTree(InodeObject* inode, std::uint64_t block, std::uint32_t height,
                                     std::uint64_t base, std::uint64_t first, bool* empty) noexcept {
    *empty = false;
    if (!IsValidBlockRange(block, 1)) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    const std::uint32_t p = device_->GetBlockSize() / 4;
    std::uint64_t span = 1;
    for (std::uint32_t i = 1; i < height; ++i) span *= p;
    std::uint8_t* buf = nullptr;
    VexlStatus st = GetTempBlock(block, &buf);
    if (st != VEXL_SUCCESS) return st;
    bool changed = false;
    bool any = false;
    for (std::uint32_t j = 0; j < p && st == VEXL_SUCCESS; ++j) {
        const std::uint64_t childBase = base + j * span;
        const std::uint32_t child = Vexl::LoadLe32(buf + 4u * j);
        if (child == 0) continue;
        if (childBase + span <= first || !IsValidBlockRange(child, 1)) {
            any = true;  // kept (or not ours to free)
            continue;
        }
        bool gone = height == 1;
        // A child indirect block is emptied before it is freed, and it stays in place if part of
        // its range is kept.
        if (!gone) {
            st = FreeTree(inode, child, height - 1, childBase, first, &gone);
            if (st != VEXL_SUCCESS) break;
        }
        if (gone) {
            st = FreeBlocks(child, 1);
            if (st != VEXL_SUCCESS) break;
            inode->AdjustBlockCount(-1);
            Vexl::StoreLe32(buf + 4u * j, 0);
            changed = true;
        } else {
            any = true;
        }
    }
    // A block that lost some entries and keeps others is written now. One that is empty is not
    // written, since the caller frees it next.
    if (st == VEXL_SUCCESS && changed && any) {
        st = WriteTempBlock(buf, block);
    } else {
        ReleaseTempBlock(buf, st == VEXL_SUCCESS ? block : 0);
    }
    *empty = st == VEXL_SUCCESS && !any;
    return st;
}

// Frees the file's blocks from file block first to the end, or all of them for 0, together with
// indirect blocks that become empty. The recorded size is left to the caller. An inline link has
// no blocks to free.
VexlStatus InodeVolumeBase::FreeFileBlocks(InodeObject* inode, std::uint64_t first) noexcept {
    if (ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    std::uint8_t* text = nullptr;
    std::uint32_t capacity = 0;
    if (inode->InlineLink(&text, &capacity)) return VEXL_SUCCESS;
    const std::uint32_t direct = inode->DirectCount();
    const std::uint64_t p = device_->GetBlockSize() / 4;
    VexlStatus st = VEXL_SUCCESS;
    for (std::uint32_t i = 0; i < direct && st == VEXL_SUCCESS; ++i) {
        const std::uint32_t b = inode->GetBlock(i);
        if (i < first || b == 0) continue;
        // A pointer outside the valid range is cleared without being freed or counted.
        if (IsValidBlockRange(b, 1)) {
            st = FreeBlocks(b, 1);
            if (st != VEXL_SUCCESS) break;
            inode->AdjustBlockCount(-1);
        }
        inode->SetBlock(i, 0);
        inode->dirty_ = true;
    }
    std::uint64_t base = direct;
    std::uint64_t span = p;
    for (std::uint32_t level = 1; level <= inode->IndirectLevels() && st == VEXL_SUCCESS; ++level) {
        const std::uint32_t index = direct + level - 1;
        const std::uint32_t b = inode->GetBlock(index);
        // A level is skipped when its range ends before first. With 12 direct pointers and p = 256
        // the ranges start at 12, 268 and 65804.
        if (b != 0 && first < base + span) {
            bool empty = false;
            st = FreeTree(inode, b, level, base, first, &empty);
            if (st == VEXL_SUCCESS && empty) {
                st = FreeBlocks(b, 1);
                if (st == VEXL_SUCCESS) {
                    inode->AdjustBlockCount(-1);
                    inode->SetBlock(index, 0);
                    inode->dirty_ = true;
                }
            }
        }
        base += span;
        span *= p;
    }
    // The inode is written even after an error, because pointers to freed blocks may already have
    // been cleared in it; the earlier error takes precedence in the result.
    VexlStatus wst = inode->WriteBack();
    return st != VEXL_SUCCESS ? st : wst;
}
