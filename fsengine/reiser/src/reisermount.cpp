// The super block, the bitmap statistics and the block allocator.
#include "reiser.h"

#include "vexl/driver/BitRange.h"

namespace Vexl::reiser {

namespace {

constexpr std::uint64_t kOldSuperPosition = 8192;
constexpr std::uint64_t kSuperPosition = 65536;
// The volume's block size is known only once the super block is read, so probing uses a size that
// divides both positions.
constexpr std::uint32_t kProbeBlock = 512;

// Compares only the characters of magic, without its closing zero. The three magics differ within
// that length, so at most one of them matches.
bool MagicIs(const std::uint8_t* sb, const char* magic) noexcept {
    for (std::uint32_t i = 0; magic[i] != '\0'; ++i) {
        if (sb[kSbMagic + i] != static_cast<std::uint8_t>(magic[i])) return false;
    }
    return true;
}

// Reads the 204 bytes at position with probe-sized blocks; true when they carry a known magic.
VexlStatus ProbeSuper(Mount* m, std::uint64_t position, bool* known) noexcept {
    *known = false;
    CacheNode* node = nullptr;
    VexlStatus st = m->cache->Get(position / kProbeBlock, false, &node);
    if (st != VEXL_SUCCESS) return st;
    // The image replaces m->super even when its magic is unknown; the second probe of MountVolume
    // then overwrites it.
    m->memory->Copy(m->super, node->data + position % kProbeBlock, kSuperImageSize);
    m->cache->Release(node);
    *known = MagicIs(m->super, "ReIsErFs") || MagicIs(m->super, "ReIsEr2Fs") || MagicIs(m->super, "ReIsEr3Fs");
    return VEXL_SUCCESS;
}

// The last bitmap covers only what is left: with 70000 blocks and 32768 bits per bitmap, index 2
// has 4464 bits. The index must lie within the volume, or the subtraction wraps.
std::uint32_t BitsInBitmap(const Mount* m, std::uint32_t i) noexcept {
    const std::uint64_t first = std::uint64_t{i} * m->BitsPerBitmap();
    const std::uint64_t left = m->blockCount - first;
    return static_cast<std::uint32_t>(left < m->BitsPerBitmap() ? left : m->BitsPerBitmap());
}

// Rebuilds the record from the bits themselves, so the bitmap's node must already be loaded. A
// full bitmap gets firstFree equal to its number of bits.
void CountBitmap(const Mount* m, std::uint32_t i) noexcept {
    BitmapStat& s = m->bitmaps[i];
    const std::uint32_t bits = BitsInBitmap(m, i);
    const std::uint32_t used = BitsCountSet(s.node->data, 0, bits);
    s.freeCount = bits - used;
    const std::uint32_t first = BitsFindClearRun(s.node->data, bits, 0, 1);
    s.firstFree = first == VEXL_NO_BIT ? bits : first;
}

// Changes only the image in memory, by a difference that is negative for an allocation; WriteSuper
// brings it to the device.
void SetFreeBlocks(Mount* m, std::int64_t change) noexcept {
    const std::uint32_t now = LoadLe32(m->super + kSbFreeBlocks);
    StoreLe32(m->super + kSbFreeBlocks, static_cast<std::uint32_t>(now + change));
}

}  // namespace

// With the super block at the old position all bitmaps follow it in a row. Otherwise only the
// first does, and each later one is the first block of the range it describes. With 4096-byte
// blocks and 32768 bits per bitmap, that is block 17, then 32768, then 65536.
std::uint64_t Mount::BitmapBlock(std::uint32_t i) const noexcept {
    const std::uint64_t superBlock = superPosition / blockSize;
    if (i == 0 || superPosition == kOldSuperPosition) return superBlock + 1 + i;
    return std::uint64_t{i} * BitsPerBitmap();
}

// Probes with small blocks, checks the super block, then switches the cache to the volume's block
// size and loads every bitmap. An error after the allocation leaves m->bitmaps set; the nodes and
// the array are given back in UnmountVolume, not here.
VexlStatus MountVolume(Mount* m) noexcept {
    m->cache->SetBlockSize(kProbeBlock);
    bool known = false;
    VexlStatus st = ProbeSuper(m, kOldSuperPosition, &known);
    m->superPosition = kOldSuperPosition;
    // The newer position is tried only when the old one could be read and held no known magic. A
    // failed read is reported as an unrecognized file system too.
    if (st == VEXL_SUCCESS && !known) {
        st = ProbeSuper(m, kSuperPosition, &known);
        m->superPosition = kSuperPosition;
    }
    if (st != VEXL_SUCCESS || !known) return VEXL_ERR_UNRECOGNIZED_FS;
    const std::uint8_t* sb = m->super;
    // This magic does not tell the key format, so the version field decides; with the other two
    // magics the magic itself does.
    if (MagicIs(sb, "ReIsEr3Fs")) {
        const std::uint16_t version = LoadLe16(sb + kSbVersion);
        if (version != 0 && version != 2) return VEXL_ERR_UNRECOGNIZED_FS;
        m->formatVersion = version;
        m->journalElsewhere = true;
    } else {
        m->formatVersion = MagicIs(sb, "ReIsEr2Fs") ? 2 : 0;
    }
    m->shortSuper = m->formatVersion == 0;
    const std::uint32_t bs = LoadLe16(sb + kSbBlockSize);
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 3072 & 3071
    // is 2048.
    if (bs < 512 || (bs & (bs - 1)) != 0) return VEXL_ERR_UNRECOGNIZED_FS;
    m->blockSize = bs;
    m->blockCount = LoadLe32(sb + kSbBlockCount);
    m->treeHeight = LoadLe16(sb + kSbTreeHeight);
    m->notClean = LoadLe16(sb + kSbUnmountState) != kStateClean;
    m->notCleanAtMount = m->notClean;
    // Directory entries are ordered by the hash of their names, so a volume with an unknown hash
    // cannot be searched and is refused.
    switch (LoadLe32(sb + kSbHashCode)) {
    case kHashTea: m->hash = HashTea; break;
    case kHashYura: m->hash = HashYura; break;
    case kHashR5: m->hash = HashR5; break;
    default: return VEXL_ERR_UNRECOGNIZED_FS;
    }
    // The root is at level height - 1; a leaf root makes a tree of height 2.
    const std::uint32_t root = LoadLe32(sb + kSbRootBlock);
    // SearchByKey starts at this block and expects level treeHeight - 1 there, so both are bounded
    // before the first descent.
    if (m->treeHeight < 2 || m->treeHeight > kMaxLevel + 1 || root == 0 || root >= m->blockCount) {
        return VEXL_ERR_CORRUPT;
    }
    // Rounds up, in 64 bits so that the sum cannot wrap: 70000 blocks at 32768 per bitmap need 3.
    const std::uint64_t bitmaps = (std::uint64_t{m->blockCount} + m->BitsPerBitmap() - 1) / m->BitsPerBitmap();
    const std::uint32_t stored = LoadLe16(sb + kSbBitmapCount);
    // Volumes of more than 65535 bitmaps store 0 here.
    if (bitmaps == 0 || (stored != 0 && stored != bitmaps) || (stored == 0 && bitmaps <= 0xFFFF)) {
        return VEXL_ERR_CORRUPT;
    }
    m->cache->SetBlockSize(bs);
    // A volume larger than its device is cut short: its tree and bitmaps point past the end.
    const std::uint64_t deviceBlocks = m->device->GetSizeInBlocks();
    // A device size of 0 skips this check.
    if (deviceBlocks != 0 && m->blockCount > deviceBlocks) return VEXL_ERR_CORRUPT;
    m->bitmaps = static_cast<BitmapStat*>(m->memory->Alloc(sizeof(BitmapStat) * bitmaps));
    if (m->bitmaps == nullptr) return VEXL_ERR_NO_MEMORY;
    // Entries not reached when a later step fails keep a null node instead of stray memory.
    m->memory->Fill(m->bitmaps, 0, sizeof(BitmapStat) * bitmaps);
    m->bitmapCount = static_cast<std::uint32_t>(bitmaps);
    for (std::uint32_t i = 0; i < m->bitmapCount; ++i) {
        const std::uint64_t block = m->BitmapBlock(i);
        if (block >= m->blockCount) return VEXL_ERR_CORRUPT;
        // The node stays held until UnmountVolume, because AllocBlocks and FreeBlocks work
        // directly on its data.
        st = m->cache->Get(block, false, &m->bitmaps[i].node);
        if (st != VEXL_SUCCESS) return st;
        CountBitmap(m, i);
    }
    return VEXL_SUCCESS;
}

// Writes nothing to the device. Clearing the pointer and the count makes a second call do nothing.
void UnmountVolume(Mount* m) noexcept {
    if (m->bitmaps != nullptr) {
        for (std::uint32_t i = 0; i < m->bitmapCount; ++i) m->cache->Release(m->bitmaps[i].node);
        m->memory->Free(m->bitmaps);
    }
    m->bitmaps = nullptr;
    m->bitmapCount = 0;
}

// Fetches the whole block and replaces only the image's bytes, so the rest of the block survives.
// With 32768-byte blocks the old position is byte 8192 of block 0.
VexlStatus WriteSuper(Mount* m) noexcept {
    CacheNode* node = nullptr;
    VexlStatus st = m->cache->Get(m->superPosition / m->blockSize, false, &node);
    if (st != VEXL_SUCCESS) return st;
    m->memory->Copy(node->data + m->superPosition % m->blockSize, m->super, kSuperImageSize);
    st = m->cache->Write(node);
    m->cache->Release(node);
    return st;
}

// Hands out one run inside a single bitmap, which may be shorter than wanted, so a caller needing
// more must call again with the rest. A goal of 0 or past the volume means no preference.
VexlStatus AllocBlocks(Mount* m, std::uint64_t goal, std::uint32_t wanted, std::uint32_t* first,
                       std::uint32_t* count) noexcept {
    *first = 0;
    *count = 0;
    if (wanted == 0) return VEXL_ERR_INVALID_PARAMETER;
    const std::uint32_t per = m->BitsPerBitmap();
    std::uint32_t map = 0;
    std::uint32_t bit = 0;
    bool chosen = false;
    if (goal != 0 && goal < m->blockCount) {
        map = static_cast<std::uint32_t>(goal / per);
        bit = static_cast<std::uint32_t>(goal % per);
        chosen = m->bitmaps[map].freeCount != 0;
    }
    // Every pass either finds a bit or corrects a record that counted free bits it does not have.
    for (std::uint32_t pass = 0; pass <= m->bitmapCount + 1; ++pass) {
        if (!chosen) {
            const std::uint32_t total = LoadLe32(m->super + kSbBlockCount);
            // While at least a twentieth of the volume is free, bitmaps with more than a tenth of
            // their bits free come first: over 3276 of 32768. Otherwise, or when there is none,
            // the first bitmap with a free bit is taken.
            const bool roomy = LoadLe32(m->super + kSbFreeBlocks) >= total / 20;
            bool found = false;
            for (std::uint32_t i = 0; roomy && i < m->bitmapCount && !found; ++i) {
                if (m->bitmaps[i].freeCount > BitsInBitmap(m, i) / 10) map = i, found = true;
            }
            for (std::uint32_t i = 0; i < m->bitmapCount && !found; ++i) {
                if (m->bitmaps[i].freeCount != 0) map = i, found = true;
            }
            if (!found) return VEXL_ERR_NO_SPACE;
            bit = m->bitmaps[map].firstFree;
        }
        BitmapStat& s = m->bitmaps[map];
        const std::uint32_t bits = BitsInBitmap(m, map);
        const std::uint32_t at = BitsFindClearRun(s.node->data, bits, bit < bits ? bit : 0, 1);
        if (at == VEXL_NO_BIT) {
            // The recount corrects the record: a bitmap that is really full drops to 0 and is not
            // picked in the next pass.
            CountBitmap(m, map);
            chosen = false;
            continue;
        }
        // The run ends at the bitmap's end at the latest: from bit 32760 of 32768, a wish for 20
        // gives at most 8.
        std::uint32_t run = BitsClearRunLength(s.node->data, at, bits - at < wanted ? bits - at : wanted);
        BitsSet(s.node->data, at, run);
        VexlStatus st = m->cache->Write(s.node);
        if (st != VEXL_SUCCESS) {
            // The super block has not been changed yet, so clearing the bits in memory is all
            // there is to undo.
            BitsClear(s.node->data, at, run);
            return st;
        }
        s.freeCount = s.freeCount > run ? s.freeCount - run : 0;
        // The bit after the run may be in use; firstFree only tells the next search where to
        // begin.
        if (s.firstFree == at) s.firstFree = at + run;
        SetFreeBlocks(m, -static_cast<std::int64_t>(run));
        st = WriteSuper(m);
        if (st != VEXL_SUCCESS) {
            // Give the bits back; when even that cannot be written they stay, as on the device.
            BitsClear(s.node->data, at, run);
            if (m->cache->Write(s.node) != VEXL_SUCCESS) BitsSet(s.node->data, at, run);
            else s.freeCount += run;
            SetFreeBlocks(m, run);
            return st;
        }
        *first = map * per + at;
        *count = run;
        return VEXL_SUCCESS;
    }
    return VEXL_ERR_NO_SPACE;
}

// The blocks must be in use, since the counts rise without a look at the old bits. A range across
// bitmaps is split: with 32768 bits each, 20 blocks from 32760 are 8 in the first and 12 in the
// second.
VexlStatus FreeBlocks(Mount* m, std::uint32_t first, std::uint32_t count) noexcept {
    const std::uint32_t per = m->BitsPerBitmap();
    if (first == 0 || std::uint64_t{first} + count > m->blockCount) return VEXL_ERR_INVALID_PARAMETER;
    std::uint32_t block = first;
    std::uint32_t left = count;
    VexlStatus result = VEXL_SUCCESS;
    while (left != 0) {
        const std::uint32_t map = block / per;
        const std::uint32_t bit = block % per;
        const std::uint32_t n = per - bit < left ? per - bit : left;
        BitmapStat& s = m->bitmaps[map];
        BitsClear(s.node->data, bit, n);
        VexlStatus st = m->cache->Write(s.node);
        if (st != VEXL_SUCCESS) {
            // Only this part is taken back; parts in earlier bitmaps are already written and stay
            // free.
            BitsSet(s.node->data, bit, n);
            result = st;
            break;
        }
        s.freeCount += n;
        if (bit < s.firstFree) s.firstFree = bit;
        SetFreeBlocks(m, n);
        block += n;
        left -= n;
    }
    // Written even after a failure, since the parts freed before it have changed the free count.
    // The bitmap's error takes precedence over this one.
    VexlStatus st = WriteSuper(m);
    return result != VEXL_SUCCESS ? result : st;
}

}  // namespace Vexl::reiser
