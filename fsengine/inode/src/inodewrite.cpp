// Changing inode volumes: allocation through the block map, file data writes and block freeing.
#include "inode.h"

using namespace Vexl::inode;

namespace {
constexpr char kModule[] = "inode\\inodewrite";
}  // namespace

void InodeVolumeBase::Forget(std::uint64_t first, std::uint64_t count) noexcept {
    for (PoolEntry* e = pool_; e != nullptr; e = e->next) {
        if (e->block >= first && e->block - first < count) e->block = 0;
    }
}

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

VexlStatus InodeVolumeBase::MapAlloc(InodeObject* inode, std::uint64_t f, std::uint64_t* device,
                                     bool writeInode) noexcept {
    *device = 0;
    if (ReadOnly()) return VEXL_FAIL(kModule, VEXL_ERR_READ_ONLY);
    std::uint32_t path[4] = {};
    const std::uint32_t depth = BlockPath(f, inode->DirectCount(), device_->GetBlockSize(), path);
    if (depth == 0) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    const bool directory = inode->IsDir();
    bool changed = false;
    auto allocate = [&](std::uint64_t goal, bool indirect, std::uint64_t* out) -> VexlStatus {
        std::uint32_t got = 0;
        VexlStatus st = AllocBlocks(goal, 1, directory, out, &got);
        if (st != VEXL_SUCCESS) return st;
        // An indirect block starts with no pointers; a data block is written by the caller.
        st = indirect ? ZeroBlocks(*out, got) : VEXL_SUCCESS;
        if (st != VEXL_SUCCESS) {
            // Not referenced yet: give it back rather than leave it marked used.
            if (FreeBlocks(*out, got) != VEXL_SUCCESS) UndoFailed();
            return VEXL_FAIL(kModule, st);
        }
        inode->AdjustBlockCount(got);
        inode->lastDevice_ = *out;
        changed = true;
        return VEXL_SUCCESS;
    };
    // A block whose pointer could not be stored goes back the same way.
    auto giveBack = [&](std::uint64_t block) noexcept {
        if (FreeBlocks(block, 1) != VEXL_SUCCESS) UndoFailed();
        inode->AdjustBlockCount(-1);
        if (inode->lastDevice_ == block) inode->lastDevice_ = 0;
    };
    VexlStatus st = VEXL_SUCCESS;
    std::uint64_t ptr = inode->GetBlock(path[0]);
    if (ptr == 0) {
        std::uint64_t goal = inode->lastDevice_ != 0 ? inode->lastDevice_ + 1 : 0;
        for (std::uint32_t i = path[0]; goal == 0 && i > 0; --i) goal = inode->GetBlock(i - 1);
        st = allocate(goal, depth > 1, &ptr);
        if (st == VEXL_SUCCESS) {
            inode->SetBlock(path[0], static_cast<std::uint32_t>(ptr));
            inode->dirty_ = true;
        }
    } else if (!IsValidBlockRange(ptr, 1)) {
        st = VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    }
    for (std::uint32_t level = 1; st == VEXL_SUCCESS && level < depth; ++level) {
        std::uint8_t* buf = nullptr;
        st = GetTempBlock(ptr, &buf);
        if (st != VEXL_SUCCESS) break;
        std::uint64_t child = Vexl::LoadLe32(buf + 4u * path[level]);
        if (child == 0) {
            std::uint64_t goal = inode->lastDevice_ != 0 ? inode->lastDevice_ + 1 : ptr + 1;
            st = allocate(goal, level + 1 < depth, &child);
            if (st == VEXL_SUCCESS) {
                Vexl::StoreLe32(buf + 4u * path[level], static_cast<std::uint32_t>(child));
                std::uint64_t where = ptr;
                st = WriteBlocks(where, buf, 1);
                if (st != VEXL_SUCCESS) {
                    giveBack(child);
                    st = VEXL_FAIL(kModule, st);
                }
            }
        } else if (!IsValidBlockRange(child, 1)) {
            st = VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        }
        ReleaseTempBlock(buf, st == VEXL_SUCCESS ? ptr : 0);
        ptr = child;
    }
    // Indirect blocks made for a block past the end that could not be mapped now point at nothing.
    if (st != VEXL_SUCCESS && changed && f * device_->GetBlockSize() >= inode->FullSize() &&
        FreeFileBlocks(inode, f) != VEXL_SUCCESS) {
        UndoFailed();
    }
    if (changed) {
        inode->dirty_ = true;
        VexlStatus wst = st == VEXL_SUCCESS && !writeInode ? VEXL_SUCCESS : inode->WriteBack();
        if (st == VEXL_SUCCESS) st = wst;
    }
    if (st == VEXL_SUCCESS) *device = ptr;
    return st;
}

namespace {

bool AllZero(const std::uint8_t* p, std::uint64_t n) noexcept {
    for (std::uint64_t i = 0; i < n; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

void SetSize(InodeObject* inode, std::uint64_t size) noexcept {
    *inode->Size() = static_cast<std::uint32_t>(size);
    if (std::uint32_t* high = inode->SizeHigh()) *high = static_cast<std::uint32_t>(size >> 32);
    inode->dirty_ = true;
}

}  // namespace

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
        const std::uint32_t n = static_cast<std::uint32_t>(end - pos < b - in ? end - pos : b - in);
        const std::uint8_t* from = src + copied;
        std::uint64_t dev = 0, run = 0;
        st = MapBlock(inode, f, &dev, &run);
        if (st != VEXL_SUCCESS) break;
        if (dev == 0 && AllZero(from, n)) {
            // Zeros over a hole: the hole already reads so.
        } else {
            const bool fresh = dev == 0;
            if (fresh) {
                st = MapAlloc(inode, f, &dev, false);
                if (st != VEXL_SUCCESS) break;
            }
            const void* out = from;
            if (n != b) {
                if (fresh) {
                    memory_->Fill(bounce.data(), 0, b);
                } else {
                    st = ReadBlocks(dev, bounce.data(), 1);
                    if (st != VEXL_SUCCESS) break;
                }
                memory_->Copy(bounce.data() + in, from, n);
                out = bounce.data();
            }
            Forget(dev, 1);
            st = WriteBlocks(dev, out, 1);
            if (st != VEXL_SUCCESS) {
                // A new block past the end that never got its data would lie beyond the size.
                if (fresh && f * b >= inode->FullSize() && FreeFileBlocks(inode, f) != VEXL_SUCCESS) UndoFailed();
                st = VEXL_FAIL(kModule, st);
                break;
            }
        }
        copied += n;
        pos += n;
        if (pos > inode->FullSize()) SetSize(inode, pos);
    }
    *done = copied;
    if (copied != 0) {
        *inode->ModifyTime() = UnixNow();
        inode->dirty_ = true;
    }
    VexlStatus wst = inode->WriteBack();
    return st != VEXL_SUCCESS ? st : wst;
}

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
        if (inode->InlineLink(&text, &capacity)) {
            memory_->Copy(text, buf, capacity);
            inode->dirty_ = true;
        }
    }
    ReleaseTempBlock(buf, st == VEXL_SUCCESS ? dev : 0);
    return st == VEXL_SUCCESS ? st : VEXL_FAIL(kModule, st);
}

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
    if (st == VEXL_SUCCESS && changed && any) {
        std::uint64_t where = block;
        st = WriteBlocks(where, buf, 1);
    }
    ReleaseTempBlock(buf, st == VEXL_SUCCESS ? block : 0);
    *empty = st == VEXL_SUCCESS && !any;
    return st;
}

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
    VexlStatus wst = inode->WriteBack();
    return st != VEXL_SUCCESS ? st : wst;
}
