// ReiserFS file data: blocks through indirect items, tails through direct items, holes filled in
// place. Reads and writes end at the file's size: what lies behind it in a block or a tail is not
// the file's.
#include "reiser.h"

using namespace Vexl::reiser;
using Vexl::LoadLe16;
using Vexl::LoadLe32;
using Vexl::StoreLe16;
using Vexl::StoreLe32;

namespace {

// Where one file block is: a device block with a run of blocks that follow it on the device (0 for a
// hole, with the run of the hole), or its bytes already copied into the bounce buffer (a tail).
struct Mapping {
    std::uint64_t device = 0;
    std::uint32_t run = 0;
    bool inBounce = false;
    bool fresh = false;  // blocks just allocated: their old contents are not the file's
};

// Copies the tail bytes of file block f from the direct items into bounce; bytes past the file's
// size or past the last item are zeros.
VexlStatus CopyTail(Mount* m, const StatRecord& stat, std::uint64_t f, Path* path, std::uint32_t position,
                    std::uint8_t* bounce) noexcept {
    const std::uint32_t bs = m->blockSize;
    m->memory->Fill(bounce, 0, bs);
    const std::uint64_t blockStart = f * bs;
    const std::uint64_t limit = stat.size < blockStart + bs ? stat.size : blockStart + bs;
    std::uint64_t at = blockStart;  // file byte the bounce buffer is filled to
    for (std::uint32_t items = 0; at < limit && items <= bs; ++items) {
        const std::uint8_t* ih = path->ItemHead();
        const std::uint8_t* body = path->LeafData() + ItemLocation(ih);
        const std::uint32_t length = ItemLength(ih);
        const std::uint64_t itemStart = KeyOffset(ih) - 1;  // key offsets count from 1
        if (position > length) return VEXL_ERR_CORRUPT;
        const std::uint64_t from = itemStart + position;
        if (from != at) return VEXL_ERR_CORRUPT;
        std::uint64_t n = length - position;
        if (n > limit - at) n = limit - at;
        m->memory->Copy(bounce + (at - blockStart), body + position, static_cast<std::size_t>(n));
        at += n;
        if (at >= limit) break;
        // The tail goes on in the next direct item of the object, when there is one.
        Key key;
        key.dirId = stat.dirId;
        key.objectId = stat.objectId;
        key.offset = at + 1;
        key.type = kTypeDirect;
        key.length = 3;
        bool found = false;
        VexlStatus st = SearchPosition(m, key, path, &position, &found);
        if (st == VEXL_ERR_NO_ATTRIBUTE) break;
        if (st != VEXL_SUCCESS) return st;
        if (!found || KeyType(path->ItemHead()) != kTypeDirect) break;
    }
    return VEXL_SUCCESS;
}

// Fills the hole of zero pointers at pointer index position of the indirect item at the path with
// newly allocated blocks (at most wanted) and counts them in the stat data.
VexlStatus FillHole(Mount* m, StatRecord* stat, Path* path, std::uint32_t position, std::uint32_t wanted,
                    Mapping* map) noexcept {
    std::uint8_t* ih = path->ItemHead();
    const std::uint32_t pointers = ItemLength(ih) / 4;
    std::uint8_t* body = path->Leaf().node->data + ItemLocation(ih);
    std::uint32_t zeros = 0;
    while (position + zeros < pointers && zeros < wanted && LoadLe32(body + 4 * (position + zeros)) == 0) ++zeros;
    std::uint64_t goal = path->Leaf().block;
    for (std::uint32_t i = position; i-- > 0;) {
        if (LoadLe32(body + 4 * i) != 0) {
            goal = LoadLe32(body + 4 * i);
            break;
        }
    }
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    VexlStatus st = AllocBlocks(m, goal + 1, zeros, &first, &count);
    if (st != VEXL_SUCCESS) return st;
    // The new blocks read as zeros before the file owns them: a data write that fails later leaves the
    // hole's zeros, never what the blocks held before.
    {
        Vexl::MemBuffer<std::uint8_t> zero;
        if (!zero.Allocate(m->memory, m->blockSize)) st = VEXL_ERR_NO_MEMORY;
        for (std::uint32_t i = 0; i < count && st == VEXL_SUCCESS; ++i) {
            const std::uint64_t block = first + i;
            m->cache->Forget(block, 1);
            st = m->device->Write(&block, zero.data(), 1);
        }
        if (st != VEXL_SUCCESS) {
            FreeBlocks(m, first, count);
            return st;
        }
    }

    // The stat data, found again on a path of its own: its leaf may be another one.
    Path statPath(m);
    Key key;
    key.dirId = stat->dirId;
    key.objectId = stat->objectId;
    key.type = kTypeStat;
    key.length = 3;
    bool found = false;
    st = SearchByKey(m, key, kLeafLevel, &statPath, &found);
    if (st == VEXL_SUCCESS && (!found || KeyType(statPath.ItemHead()) != kTypeStat)) st = VEXL_ERR_CORRUPT;
    if (st != VEXL_SUCCESS) {
        FreeBlocks(m, first, count);
        return st;
    }
    std::uint8_t* sih = statPath.ItemHead();
    std::uint8_t* sd = statPath.Leaf().node->data + ItemLocation(sih);
    const std::uint32_t blocksAt = LoadLe16(sih + kIhVersion) == 0 ? 24 : 36;
    const std::uint32_t before = LoadLe32(sd + blocksAt);
    const std::uint32_t gained = count * (m->blockSize / 512);
    StoreLe32(sd + blocksAt, before + gained);
    for (std::uint32_t i = 0; i < count; ++i) StoreLe32(body + 4 * (position + i), first + i);

    CacheNode* statNode = statPath.Leaf().node;
    CacheNode* itemNode = path->Leaf().node;
    st = m->cache->Write(statNode);
    if (st == VEXL_SUCCESS && itemNode != statNode) {
        st = m->cache->Write(itemNode);
        if (st != VEXL_SUCCESS) {
            // Put the stat data back as it was on the device.
            StoreLe32(sd + blocksAt, before);
            m->cache->Write(statNode);
        }
    }
    if (st != VEXL_SUCCESS) {
        StoreLe32(sd + blocksAt, before);
        for (std::uint32_t i = 0; i < count; ++i) StoreLe32(body + 4 * (position + i), 0);
        FreeBlocks(m, first, count);
        return st;
    }
    stat->blocks = before + gained;
    map->device = first;
    map->run = count;
    map->fresh = true;
    return VEXL_SUCCESS;
}

// Maps file block f (wanted: how many blocks the caller could use from there).
VexlStatus MapBlock(Mount* m, StatRecord* stat, std::uint64_t f, std::uint32_t wanted, bool allocate,
                    std::uint8_t* bounce, Mapping* map) noexcept {
    *map = {};
    const std::uint32_t bs = m->blockSize;
    Path path(m);
    Key key;
    key.dirId = stat->dirId;
    key.objectId = stat->objectId;
    key.offset = f * bs + 1;
    key.type = kTypeAny;
    key.length = 3;
    std::uint32_t position = 0;
    bool found = false;
    VexlStatus st = SearchPosition(m, key, &path, &position, &found);
    if (st == VEXL_ERR_NO_ATTRIBUTE || (st == VEXL_SUCCESS && !found)) {
        // No item covers the block: a hole at the end of the file, which only a new item could fill.
        if (allocate) return VEXL_ERR_READ_ONLY;
        map->run = 1;
        return VEXL_SUCCESS;
    }
    if (st != VEXL_SUCCESS) return st;
    const std::uint8_t* ih = path.ItemHead();
    const std::uint32_t type = KeyType(ih);
    if (type == kTypeIndirect) {
        const std::uint8_t* body = path.LeafData() + ItemLocation(ih);
        const std::uint32_t pointers = ItemLength(ih) / 4;
        if (position >= pointers) return VEXL_ERR_CORRUPT;
        const std::uint32_t block = LoadLe32(body + 4 * position);
        if (block == 0 && allocate) return FillHole(m, stat, &path, position, wanted, map);
        if (block >= m->blockCount) return VEXL_ERR_CORRUPT;
        std::uint32_t run = 1;
        while (run < wanted && position + run < pointers) {
            const std::uint32_t p = LoadLe32(body + 4 * (position + run));
            if (block == 0 ? p != 0 : (p != block + run || p >= m->blockCount)) break;
            ++run;
        }
        map->device = block;
        map->run = run;
        return VEXL_SUCCESS;
    }
    if (type == kTypeDirect && !allocate) {
        map->inBounce = true;
        return CopyTail(m, *stat, f, &path, position, bounce);
    }
    if (type == kTypeDirect || type == kTypeIndirect) return VEXL_ERR_READ_ONLY;
    return VEXL_ERR_CORRUPT;
}

}  // namespace

ReiserFile::~ReiserFile() {
    if (object_ != nullptr) object_->Release();
    object_ = nullptr;
}

VexlStatus ReiserFile::Make(ReiserDir* parent, ReiserObjectEntry* object, const char* name,
                            std::uint32_t length) noexcept {
    object_ = object;
    object->AddRef();
    return Open(parent, VEXL_NAME_8BIT, name, VEXL_NODE_FILE, length, 0, nullptr, 0);
}

VexlStatus ReiserFile::GetInfo(FsEntryInfo* info) noexcept {
    if (object_ == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    return object_->GetNodeInfo(*this, info);
}

VexlStatus ReiserFile::GetSize(std::uint64_t* size, std::uint64_t* validSize) noexcept {
    if (size == nullptr || object_ == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    *size = object_->stat_.size;
    if (validSize != nullptr) *validSize = *size;
    return VEXL_SUCCESS;
}

VexlStatus ReiserFile::SetSize(const std::uint64_t*, std::uint32_t) noexcept {
    return Vol()->ReadOnly() ? VEXL_ERR_READ_ONLY : VEXL_ERR_NOT_IMPLEMENTED;
}

VexlStatus ReiserFile::Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                            std::uint32_t count) noexcept {
    if (position == nullptr || done == nullptr || (buffer == nullptr && count != 0)) return VEXL_ERR_INVALID_PARAMETER;
    return Transfer(*position, done, static_cast<std::uint8_t*>(buffer), count, false);
}

VexlStatus ReiserFile::Write(const std::uint64_t* position, std::uint32_t* done, const void* buffer,
                             std::uint32_t count) noexcept {
    if (position == nullptr || done == nullptr || (buffer == nullptr && count != 0)) return VEXL_ERR_INVALID_PARAMETER;
    *done = 0;
    if (Vol()->ReadOnly()) return VEXL_ERR_READ_ONLY;
    // The driver writes inside the file only: a write past its end would need a new size.
    VexlStatus st = Transfer(*position, done, static_cast<std::uint8_t*>(const_cast<void*>(buffer)), count, true);
    if (st == VEXL_SUCCESS && *done < count) return VEXL_ERR_NOT_IMPLEMENTED;
    return st;
}

VexlStatus ReiserFile::Transfer(std::uint64_t position, std::uint32_t* done, std::uint8_t* buffer,
                                std::uint32_t count, bool write) noexcept {
    *done = 0;
    if (object_ == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    Mount* m = Vol()->Context();
    StatRecord& stat = object_->stat_;
    if (position >= stat.size || count == 0) return VEXL_SUCCESS;
    const std::uint64_t end = stat.size - position < count ? stat.size : position + count;
    const std::uint32_t bs = m->blockSize;
    Vexl::MemBuffer<std::uint8_t> bounce;
    if (!bounce.Allocate(memory_, bs)) return VEXL_ERR_NO_MEMORY;
    Vexl::CRWBlock* device = volume_->Device();
    std::uint64_t pos = position;
    // File blocks given new device blocks by this call: their old contents are not read back.
    std::uint64_t freshFrom = 0;
    std::uint64_t freshTo = 0;
    while (pos < end) {
        const std::uint64_t f = pos / bs;
        const std::uint32_t in = static_cast<std::uint32_t>(pos % bs);
        const std::uint64_t blocksLeft = (end - f * bs + bs - 1) / bs;
        const std::uint32_t wanted = blocksLeft > 0x10000 ? 0x10000 : static_cast<std::uint32_t>(blocksLeft);
        Mapping map;
        VexlStatus st = MapBlock(m, &stat, f, wanted, write, bounce.data(), &map);
        if (st != VEXL_SUCCESS) return st;
        if (map.fresh) {
            freshFrom = f;
            freshTo = f + map.run;
        }
        const bool fresh = f >= freshFrom && f < freshTo;
        std::uint8_t* at = buffer + (pos - position);
        if (map.inBounce) {
            const std::uint64_t n = end - pos < bs - in ? end - pos : bs - in;
            memory_->Copy(at, bounce.data() + in, static_cast<std::size_t>(n));
            pos += n;
        } else if (map.device == 0) {
            const std::uint64_t span = std::uint64_t{map.run} * bs - in;
            const std::uint64_t n = end - pos < span ? end - pos : span;
            memory_->Fill(at, 0, static_cast<std::size_t>(n));
            pos += n;
        } else if (in != 0 || end - pos < bs) {
            // Part of one block, through the bounce buffer.
            const std::uint64_t n = end - pos < bs - in ? end - pos : bs - in;
            if (fresh) memory_->Fill(bounce.data(), 0, bs);
            else st = device->Read(&map.device, bounce.data(), 1);
            if (st != VEXL_SUCCESS) return st;
            if (write) {
                memory_->Copy(bounce.data() + in, at, static_cast<std::size_t>(n));
                m->cache->Forget(map.device, 1);
                st = device->Write(&map.device, bounce.data(), 1);
                if (st != VEXL_SUCCESS) return st;
            } else {
                // Bytes of the block behind the file's end are not returned: end stops at the size.
                memory_->Copy(at, bounce.data() + in, static_cast<std::size_t>(n));
            }
            pos += n;
        } else {
            // Whole blocks straight between the caller's buffer and the device.
            std::uint64_t blocks = (end - pos) / bs;
            if (blocks > map.run) blocks = map.run;
            const std::uint32_t k = static_cast<std::uint32_t>(blocks);
            if (write) {
                m->cache->Forget(map.device, k);
                st = device->Write(&map.device, at, k);
            } else {
                st = device->Read(&map.device, at, k);
            }
            if (st != VEXL_SUCCESS) return st;
            pos += blocks * bs;
        }
        *done = static_cast<std::uint32_t>(pos - position);
    }
    return VEXL_SUCCESS;
}
