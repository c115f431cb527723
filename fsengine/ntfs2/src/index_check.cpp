// NTFS index trees: the check a change makes of the nodes it walks before it writes. A node whose
// keys are out of order, or whose child pointers lead nowhere, is damage: a split or a removal in it
// would carry names to where no search finds them, so the change is refused instead.
#include "NtfsIndex.h"

#include "internal.h"

namespace Vexl {

bool NtfsIndex::KeysInOrder(const std::uint8_t* a, const std::uint8_t* b, const void* context) const noexcept {
    return collation_(a + ie::kKey, EntryKeyLength(a), b + ie::kKey, EntryKeyLength(b), context) <= 0;
}

bool NtfsIndex::ChildIsSound(std::uint64_t vcn) const noexcept {
    if (allocation_ == nullptr || bitmap_ == nullptr) return false;
    if ((vcn & ((1ull << unitsShift_) - 1)) != 0) return false;
    const std::uint64_t block = vcn >> unitsShift_;
    return block < BlockCount() && !NtfsBitmap::IsBitClear(static_cast<std::uint32_t>(block), bitmap_);
}

bool NtfsIndex::NodeIsSound(std::uint8_t* node, const void* context, std::uint8_t** first,
                            std::uint8_t** last) noexcept {
    *first = *last = nullptr;
    const bool internal = (LoadLe32(node + ih::kFlags) & 1) != 0;
    std::uint8_t* e = nullptr;
    if (!NodeFirst(node, &e)) return false;
    for (;;) {
        // every entry of an internal node leads to a block in use, no entry of a leaf does
        if (EntryHasChild(e) != internal || (internal && !ChildIsSound(EntryChild(e)))) return false;
        if (EntryIsEnd(e)) return true;
        if (!IsRealEntry(e) || (*last != nullptr && !KeysInOrder(*last, e, context))) return false;
        if (*first == nullptr) *first = e;
        *last = e;
        if (!NodeStep(node, e, &e)) return false;
    }
}

bool NtfsIndex::PathIsSound(NtfsIndexPath* path, std::int32_t from, const void* context) noexcept {
    for (std::int32_t k = from < 0 ? 0 : from; k <= path->top_; ++k) {
        std::uint8_t* first = nullptr;
        std::uint8_t* last = nullptr;
        if (!NodeIsSound(LevelNode(path, k), context, &first, &last)) return false;
        if (k == 0) continue;
        // the block is the one the entry above leads to, and its keys lie between that entry and the
        // one before it
        std::uint8_t* parent = LevelNode(path, k - 1);
        std::uint8_t* led = path->levels_[k - 1].entry;
        if (!EntryHasChild(led) || EntryChild(led) != LoadLe64(path->levels_[k].block + 16)) return false;
        if (last != nullptr && !EntryIsEnd(led) && !KeysInOrder(last, led, context)) return false;
        std::uint8_t* before = nullptr;
        std::uint8_t* e = nullptr;
        if (!NodeFirst(parent, &e)) return false;
        while (e != led) {
            before = e;
            if (EntryIsEnd(e) || !NodeStep(parent, e, &e)) return false;
        }
        if (first != nullptr && before != nullptr && !KeysInOrder(before, first, context)) return false;
    }
    return true;
}

bool NtfsNameIndex::KeysInOrder(const std::uint8_t* a, const std::uint8_t* b, const void* context) const noexcept {
    NtfsNameContext c = *static_cast<const NtfsNameContext*>(context);
    c.exact = 0;
    c.bare = 0;
    return NtfsIndex::KeysInOrder(a, b, &c);
}

bool NtfsIndex::OwnPathIsSound(const void* context) noexcept { return PathIsSound(&path_, 0, context); }

}  // namespace Vexl
