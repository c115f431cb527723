// NTFS index trees, changing side: block writing and formatting, insertion with splits and root
// push-down, deletion with successor replacement and removal of emptied blocks, trimming.
//
// Every operation that may need new blocks reserves them before it changes anything, and entries
// that move are placed again before their old place is dropped wherever the tree allows it, so a
// full volume refuses an insertion or deletion instead of losing an entry.
//
// Nothing is journaled, so the writes are ordered for a power cut: a split writes both halves to new
// blocks and only then the node that leads to them, the replaced block is given back after that node
// is stored, and a key that moves up leaves its leaf on disk only after it stands in its new place.
#include "NtfsIndex.h"

#include "internal.h"

namespace Vexl {

constexpr char kModule[] = "ntfs2\\index_write";
#define FAIL(s) VEXL_FAIL(kModule, s)

void NtfsIndex::SyncPath(NtfsIndexPath* path) noexcept {
    if (path->generation_ == changeCount_) return;
    path->MarkStale();
    path->generation_ = changeCount_;
}

void NtfsIndex::Changed() noexcept {
    ++changeCount_;
    path_.top_ = -1;
    // the own path's buffers were kept up to date by the change itself
    path_.generation_ = changeCount_;
}

VexlStatus NtfsIndex::WriteBlock(std::uint8_t* b) noexcept {
    if (allocation_ == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    const std::uint32_t size = BlockSize();
    const std::uint64_t vcn = LoadLe64(b + 16);
    const std::uint64_t offset = vcn << vcnShift_;
    if (vcn > 0xFFFFFFFFull || offset + size > allocation_->DataSize()) return FAIL(VEXL_ERR_CORRUPT);
    if (ApplyFixups(b, size) != FixupResult::kOk) return FAIL(VEXL_ERR_CORRUPT);
    std::uint32_t done = 0;
    VexlStatus s = allocation_->Write(offset, b, size, &done);
    RemoveFixups(b, size);
    if (s != VEXL_SUCCESS) return FAIL(s);
    if (done != size) return FAIL(VEXL_ERR_UNSUPPORTED);
    const bool root = owner_ != nullptr && owner_->Number() == 5;
    volume_->CountStat32(root ? 168 : 192, 1);
    volume_->CountStat64(root ? 96 : 144, size);
    return VEXL_SUCCESS;
}

void NtfsIndex::FormatBlock(std::uint8_t* b, std::uint64_t vcn, const std::uint64_t* child) noexcept {
    const std::uint32_t size = BlockSize();
    memory_->Fill(b, 0, size);
    StoreLe32(b, 0x58444E49u);  // "INDX"
    const std::uint32_t count = size / 512 + 1;
    StoreLe16(b + 4, 40);
    StoreLe16(b + 6, static_cast<std::uint16_t>(count));
    StoreLe64(b + 16, vcn);
    std::uint8_t* h = b + ih::kBlockHeader;
    const std::uint32_t first = static_cast<std::uint32_t>(RoundUp(40 + 2 * count, 8));
    const std::uint32_t endLength = child != nullptr ? 24 : 16;
    StoreLe32(h + ih::kEntriesOffset, first);
    StoreLe32(h + ih::kIndexLength, first + endLength);
    StoreLe32(h + ih::kAllocatedSize, size - ih::kBlockHeader);
    StoreLe32(h + ih::kFlags, child != nullptr ? 1 : 0);
    std::uint8_t* e = h + first;
    StoreLe16(e + ie::kLength, static_cast<std::uint16_t>(endLength));
    StoreLe16(e + ie::kFlags, static_cast<std::uint16_t>(ie::kEnd | (child != nullptr ? ie::kHasChild : 0)));
    if (child != nullptr) StoreLe64(e + 16, *child);
}

bool NtfsIndex::NodeFits(std::uint8_t* node, std::uint32_t length) const noexcept {
    return static_cast<std::uint64_t>(LoadLe32(node + ih::kIndexLength)) + length <=
           LoadLe32(node + ih::kAllocatedSize);
}

void NtfsIndex::PlaceAt(std::uint8_t* node, std::uint8_t* at, const std::uint8_t* entry) noexcept {
    const std::uint32_t length = LoadLe32(node + ih::kIndexLength);
    const std::uint32_t el = EntryLength(entry);
    memory_->Move(at + el, at, static_cast<std::size_t>(node + length - at));
    memory_->Copy(at, entry, el);
    StoreLe32(node + ih::kIndexLength, length + el);
}

void NtfsIndex::RemoveAt(std::uint8_t* node, std::uint8_t* at) noexcept {
    const std::uint32_t length = LoadLe32(node + ih::kIndexLength);
    const std::uint32_t el = EntryLength(at);
    memory_->Move(at, at + el, static_cast<std::size_t>(node + length - (at + el)));
    memory_->Fill(node + length - el, 0, el);
    StoreLe32(node + ih::kIndexLength, length - el);
}

std::uint8_t* NtfsIndex::CopyEntry(const std::uint8_t* e, std::uint32_t extra) noexcept {
    const std::uint32_t el = EntryLength(e);
    auto* c = static_cast<std::uint8_t*>(memory_->Alloc(el + extra));
    if (c == nullptr) return nullptr;
    memory_->Copy(c, e, el);
    if (extra != 0) memory_->Fill(c + el, 0, extra);
    return c;
}

// --- the root ------------------------------------------------------------------------------------------

VexlStatus NtfsIndex::GrowRoot(std::uint32_t by) noexcept {
    const std::uint32_t value = ValueLength(header_);
    VexlStatus s = SetSize(static_cast<std::uint64_t>(value) + by, false, true);
    if (s != VEXL_SUCCESS) return FAIL(s);
    std::uint8_t* node = RootNode();
    StoreLe32(node + ih::kAllocatedSize, LoadLe32(node + ih::kAllocatedSize) + by);
    return VEXL_SUCCESS;
}

VexlStatus NtfsIndex::ShrinkRoot() noexcept {
    std::uint8_t* node = RootNode();
    const std::uint32_t length = LoadLe32(node + ih::kIndexLength);
    StoreLe32(node + ih::kAllocatedSize, length);
    VexlStatus s = SetSize(ih::kRootHeader + length, false, true);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

VexlStatus NtfsIndex::ResetRoot(const std::uint64_t* child) noexcept {
    const std::uint32_t endLength = child != nullptr ? 24 : 16;
    VexlStatus s = SetSize(ih::kRootHeader + 16 + endLength, false, true);
    if (s != VEXL_SUCCESS) return FAIL(s);
    std::uint8_t* node = RootNode();
    memory_->Fill(node, 0, 16 + endLength);
    StoreLe32(node + ih::kEntriesOffset, 16);
    StoreLe32(node + ih::kIndexLength, 16 + endLength);
    StoreLe32(node + ih::kAllocatedSize, 16 + endLength);
    StoreLe32(node + ih::kFlags, child != nullptr ? 1 : 0);
    std::uint8_t* e = node + 16;
    StoreLe16(e + ie::kLength, static_cast<std::uint16_t>(endLength));
    StoreLe16(e + ie::kFlags, static_cast<std::uint16_t>(ie::kEnd | (child != nullptr ? ie::kHasChild : 0)));
    if (child != nullptr) StoreLe64(e + 16, *child);
    // a root of the same size (an end entry that leads to a new block) leaves SetSize nothing to mark
    SetDirty();
    path_.top_ = -1;
    return VEXL_SUCCESS;
}

VexlStatus NtfsIndex::WriteLevel(std::int32_t level) noexcept {
    if (level == 0) {
        SetDirty();
        return VEXL_SUCCESS;
    }
    return WriteBlock(path_.levels_[level].block);
}

VexlStatus NtfsIndex::Flush() noexcept {
    if (owner_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    VexlStatus s = NtfsAttribute::Flush(owner_, nullptr);
    if (s == VEXL_SUCCESS && allocation_ != nullptr) s = allocation_->Flush(owner_, nullptr);
    if (s == VEXL_SUCCESS && bitmap_ != nullptr) s = bitmap_->Flush(owner_, nullptr);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

VexlStatus NtfsIndex::WritePathNode() noexcept {
    if (path_.top_ < 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    VexlStatus s = WriteLevel(path_.top_);
    if (s == VEXL_SUCCESS && path_.top_ == 0) s = NtfsAttribute::Flush(owner_, nullptr);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// --- blocks ----------------------------------------------------------------------------------------------

VexlStatus NtfsIndex::EnsureAllocation() noexcept {
    std::uint32_t nameLength = 0;
    const char16_t* name = Name(&nameLength);
    if (bitmap_ == nullptr) {
        clearFrom_ = 0;
        bitmap_ = new (memory_) NtfsAttribute(volume_, owner_);
        if (bitmap_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
        const std::uint8_t zeros[8] = {};
        if (bitmap_->NewResidentHeader(kAttrBitmap, zeros, 8, 8, name, nameLength, 0) == nullptr)
            return FAIL(VEXL_ERR_NO_MEMORY);
        bitmap_->SetOwner(owner_);
        VexlStatus s = bitmap_->Store(owner_, nullptr);
        if (s != VEXL_SUCCESS) {
            delete bitmap_;
            bitmap_ = nullptr;
            return FAIL(s);
        }
        name = Name(&nameLength);
    }
    if (allocation_ == nullptr) {
        allocation_ = new (memory_) NtfsAttribute(volume_, owner_);
        if (allocation_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
        if (allocation_->NewNonResidentHeader(kAttrIndexAlloc, 0, name, nameLength, 0) == nullptr)
            return FAIL(VEXL_ERR_NO_MEMORY);
        allocation_->SetOwner(owner_);
        VexlStatus s = allocation_->Store(owner_, nullptr);
        if (s != VEXL_SUCCESS) {
            delete allocation_;
            allocation_ = nullptr;
            return FAIL(s);
        }
    }
    return VEXL_SUCCESS;
}

std::uint32_t NtfsIndex::FreeBlocksKnown() noexcept {
    const std::uint32_t count = BlockCount();
    std::uint32_t free = 0, at = clearFrom_ < count ? clearFrom_ : count, bit = 0;
    while (at < count && NtfsBitmap::FindClearBit(at, &bit, bitmap_) && bit < count) {
        ++free;
        at = bit + 1;
    }
    // bits past the bitmap's end belong to blocks that are free as well
    const std::uint64_t bits = bitmap_->DataSize() * 8;
    if (bits < count) free += count - static_cast<std::uint32_t>(bits);
    return free;
}

namespace {
std::uint64_t BitmapBytes(std::uint64_t blocks) noexcept { return RoundUp((blocks + 7) / 8, 8); }
}  // namespace

VexlStatus NtfsIndex::ReserveBlocks(std::uint32_t count) noexcept {
    VexlStatus s = EnsureAllocation();
    if (s != VEXL_SUCCESS) return s;
    const std::uint32_t have = FreeBlocksKnown();
    if (have >= count) return VEXL_SUCCESS;
    const std::uint32_t old = BlockCount();
    const std::uint64_t blocks = static_cast<std::uint64_t>(old) + (count - have);
    const std::uint64_t oldBitmap = bitmap_->DataSize();
    s = allocation_->SetSize(blocks << blockShift_, false, true);
    if (s == VEXL_SUCCESS && BitmapBytes(blocks) > oldBitmap) {
        if (BitmapBytes(blocks) > 64 && bitmap_->IsResident()) s = bitmap_->MakeNonResident();
        if (s == VEXL_SUCCESS) s = bitmap_->SetSize(BitmapBytes(blocks), false, true);
    }
    if (s == VEXL_SUCCESS) s = allocation_->Flush(owner_, nullptr);
    if (s == VEXL_SUCCESS) s = bitmap_->Flush(owner_, nullptr);
    // the record with the larger allocation is stored before any node leads into the new blocks
    if (s == VEXL_SUCCESS) s = owner_->WriteBack();
    if (s != VEXL_SUCCESS) {
        // give back what was taken: nothing of the tree changed yet
        allocation_->SetSize(static_cast<std::uint64_t>(old) << blockShift_, false, true);
        if (bitmap_->DataSize() != oldBitmap) bitmap_->SetSize(oldBitmap, false, true);
        allocation_->Flush(owner_, nullptr);
        bitmap_->Flush(owner_, nullptr);
        return FAIL(s);
    }
    return VEXL_SUCCESS;
}

VexlStatus NtfsIndex::AllocateBlock(std::uint32_t* block) noexcept {
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::uint32_t bit = 0;
        const std::uint32_t from = clearFrom_ < BlockCount() ? clearFrom_ : BlockCount();
        if (bitmap_ != nullptr && NtfsBitmap::FindClearBit(from, &bit, bitmap_) && bit < BlockCount()) {
            if (!NtfsBitmap::SetBit(bit, bitmap_)) return FAIL(VEXL_ERR_CORRUPT);
            ForgetBuffered(BlockToVcn(bit));
            clearFrom_ = bit + 1;
            *block = bit;
            return VEXL_SUCCESS;
        }
        clearFrom_ = BlockCount();
        VexlStatus s = ReserveBlocks(1);
        if (s != VEXL_SUCCESS) return s;
    }
    return FAIL(VEXL_ERR_NO_SPACE);
}

VexlStatus NtfsIndex::FreeBlock(std::uint64_t vcn) noexcept {
    if (bitmap_ == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    ForgetBuffered(vcn);
    const std::uint64_t block = VcnToBlock(vcn);
    if (block < clearFrom_) clearFrom_ = static_cast<std::uint32_t>(block);
    NtfsBitmap::ClearBit(static_cast<std::uint32_t>(block), bitmap_);
    return VEXL_SUCCESS;
}

VexlStatus NtfsIndex::TrimAllocation() noexcept {
    if (allocation_ == nullptr || bitmap_ == nullptr) return VEXL_SUCCESS;
    std::uint32_t last = 0;
    if (!NtfsBitmap::FindLastSetBit(&last, bitmap_)) return VEXL_SUCCESS;
    VexlStatus s = VEXL_SUCCESS;
    if (last == 0xFFFFFFFFu) {
        // no block in use: a root without children makes the index small again
        if ((LoadLe32(RootNode() + ih::kFlags) & 1) != 0) return VEXL_SUCCESS;
        std::uint32_t nameLength = 0;
        const char16_t* name = Name(&nameLength);
        char16_t keep[256];
        for (std::uint32_t i = 0; i < nameLength && i < 255; ++i) keep[i] = name[i];
        s = allocation_->Flush(owner_, nullptr);
        if (s == VEXL_SUCCESS) s = bitmap_->Flush(owner_, nullptr);
        delete allocation_;
        allocation_ = nullptr;
        delete bitmap_;
        bitmap_ = nullptr;
        clearFrom_ = 0;
        path_.Clear();
        path_.generation_ = changeCount_;
        if (s == VEXL_SUCCESS) s = owner_->DeleteAttribute(kAttrIndexAlloc, keep, nameLength, nullptr);
        if (s == VEXL_SUCCESS) s = owner_->DeleteAttribute(kAttrBitmap, keep, nameLength, nullptr);
        return s == VEXL_SUCCESS ? s : FAIL(s);
    }
    const std::uint64_t keep = static_cast<std::uint64_t>(last) + 1;
    if (clearFrom_ > keep) clearFrom_ = static_cast<std::uint32_t>(keep);
    if (BlockCount() > keep) {
        s = allocation_->SetSize(keep << blockShift_, false, true);
        if (s == VEXL_SUCCESS) s = allocation_->Flush(owner_, nullptr);
        if (s == VEXL_SUCCESS && bitmap_->DataSize() > BitmapBytes(keep)) {
            s = bitmap_->SetSize(BitmapBytes(keep), false, true);
            if (s == VEXL_SUCCESS) s = bitmap_->Flush(owner_, nullptr);
        }
    }
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// --- insertion -------------------------------------------------------------------------------------------

// Places an entry at offset in the node of a path level, splitting a full block; level 0 is the root.
VexlStatus NtfsIndex::InsertAtPath(std::int32_t level, std::uint32_t offset, const std::uint8_t* entry) noexcept {
    if (level == 0) return InsertIntoRoot(offset, entry);
    std::uint8_t* node = LevelNode(&path_, level);
    if (NodeFits(node, EntryLength(entry))) {
        PlaceAt(node, node + offset, entry);
        return WriteLevel(level);
    }
    return SplitAndInsert(level, offset, entry);
}

VexlStatus NtfsIndex::InsertIntoRoot(std::uint32_t offset, const std::uint8_t* entry) noexcept {
    const std::uint32_t el = EntryLength(entry);
    std::uint8_t* node = RootNode();
    if (NodeFits(node, el)) {
        PlaceAt(node, node + offset, entry);
        return WriteLevel(0);
    }
    // the root grows inside its record while it stays small, else its entries go down a level
    std::uint8_t* cursor = nullptr;
    NtfsMftRecord* holder = nullptr;
    std::uint32_t nameLength = 0;
    const char16_t* name = Name(&nameLength);
    std::uint8_t* rec = owner_->FindAttribute(nullptr, &cursor, kAttrIndexRoot, name, nameLength, nullptr, nullptr, &holder);
    if (rec == nullptr || holder == nullptr) return FAIL(VEXL_ERR_CORRUPT);
    const std::uint64_t value = ValueLength(header_);
    if (holder->FreeBytes() >= el + 8 && (value + el) * 16 < static_cast<std::uint64_t>(volume_->RecordSize()) * 5) {
        VexlStatus s = GrowRoot(el);
        if (s != VEXL_SUCCESS) return s;
        node = RootNode();
        PlaceAt(node, node + offset, entry);
        return WriteLevel(0);
    }
    return PushDown(offset, entry);
}

VexlStatus NtfsIndex::PushDown(std::uint32_t offset, const std::uint8_t* entry) noexcept {
    std::uint8_t* root = RootNode();
    std::uint8_t* end = nullptr;
    if (!NodeFirst(root, &end)) return FAIL(VEXL_ERR_CORRUPT);
    while (!EntryIsEnd(end))
        if (!NodeStep(root, end, &end)) return FAIL(VEXL_ERR_CORRUPT);
    const bool internal = EntryHasChild(end);
    const std::uint64_t endChild = internal ? EntryChild(end) : 0;
    const std::uint32_t first = LoadLe32(root + ih::kEntriesOffset);
    const std::uint32_t moved = static_cast<std::uint32_t>(end - (root + first));

    std::uint32_t block = 0;
    VexlStatus s = AllocateBlock(&block);
    if (s != VEXL_SUCCESS) return s;
    root = RootNode();  // taking a block may have stored attributes of the record
    const std::uint64_t vcn = BlockToVcn(block);
    // a new level 1: the deeper levels move down, the buffer of the last slot is reused
    if (!path_.Reserve(static_cast<std::uint32_t>(path_.top_ < 0 ? 0 : path_.top_) + 3)) return FAIL(VEXL_ERR_NO_MEMORY);
    NtfsIndexPath::Level spare = path_.levels_[path_.capacity_ - 1];
    memory_->Move(&path_.levels_[2], &path_.levels_[1], sizeof(NtfsIndexPath::Level) * (path_.capacity_ - 2));
    path_.levels_[1] = spare;
    if (path_.levels_[1].block == nullptr) {
        path_.levels_[1].block = static_cast<std::uint8_t*>(memory_->Alloc(BlockSize()));
        if (path_.levels_[1].block == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    }
    std::uint8_t* b = path_.levels_[1].block;
    FormatBlock(b, vcn, internal ? &endChild : nullptr);
    std::uint8_t* node = b + ih::kBlockHeader;
    const std::uint32_t bfirst = LoadLe32(node + ih::kEntriesOffset);
    if (!NodeFits(node, moved)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // the end entry moves up, the root's real entries go in front of it
    const std::uint32_t endLength = EntryLength(node + bfirst);
    memory_->Move(node + bfirst + moved, node + bfirst, endLength);
    memory_->Copy(node + bfirst, root + first, moved);
    StoreLe32(node + ih::kIndexLength, bfirst + moved + endLength);
    // the block is on disk before the root stops holding its entries
    s = WriteBlock(b);
    if (s != VEXL_SUCCESS) {
        FreeBlock(vcn);
        return s;
    }
    s = ResetRoot(&vcn);
    if (s != VEXL_SUCCESS) {
        FreeBlock(vcn);
        return s;
    }
    path_.levels_[0].entry = RootNode() + 16;
    path_.top_ = 1;
    return InsertAtPath(1, bfirst + (offset - first), entry);
}

VexlStatus NtfsIndex::SplitAndInsert(std::int32_t level, std::uint32_t offset, const std::uint8_t* entry) noexcept {
    std::uint8_t* b = path_.levels_[level].block;
    std::uint8_t* node = b + ih::kBlockHeader;
    const std::uint32_t first = LoadLe32(node + ih::kEntriesOffset);
    const std::uint32_t length = LoadLe32(node + ih::kIndexLength);
    const bool internal = (LoadLe32(node + ih::kFlags) & 1) != 0;
    const std::uint32_t el = EntryLength(entry);
    // all entries with the new one in place, in a scratch area
    const std::uint32_t total = length - first + el;
    MemBuffer<std::uint8_t> all;
    if (!all.Allocate(memory_, total)) return FAIL(VEXL_ERR_NO_MEMORY);
    const std::uint32_t before = offset - first;
    memory_->Copy(all.data(), node + first, before);
    memory_->Copy(all.data() + before, entry, el);
    memory_->Copy(all.data() + before + el, node + offset, length - offset);
    // entry starts; the last is the end entry
    std::uint32_t count = 0, placed = 0;
    for (std::uint32_t o = 0; o < total; o += EntryLength(all.data() + o)) {
        if (EntryLength(all.data() + o) < 16) return FAIL(VEXL_ERR_CORRUPT);
        if (o < before) ++placed;
        ++count;
        if (EntryIsEnd(all.data() + o)) break;
    }
    if (count < 4) return FAIL(VEXL_ERR_CORRUPT);
    // median: the first entry whose end reaches half the length, keeping a key on either side. A
    // new last key (names coming in rising order) leaves the old keys together on the left, a new
    // first key (falling order) on the right: the next keys go to the other half, and blocks filled
    // in order stay full rather than half empty.
    const std::uint32_t wanted = placed + 2 == count ? count - 3 : placed == 0 ? 1 : 0;
    std::uint32_t median = 0, index = 0;
    for (std::uint32_t o = 0;; o += EntryLength(all.data() + o), ++index) {
        median = o;
        if (index + 3 >= count) break;
        if (wanted != 0 ? index == wanted : index >= 1 && o + EntryLength(all.data() + o) >= total / 2) break;
    }
    const std::uint8_t* m = all.data() + median;
    const std::uint32_t ml = EntryLength(m);

    std::uint32_t block = 0;
    VexlStatus s = AllocateBlock(&block);
    if (s != VEXL_SUCCESS) return s;
    const std::uint64_t leftVcn = BlockToVcn(block);
    MemBuffer<std::uint8_t> left;
    MemBuffer<std::uint8_t> up;
    if (!left.Allocate(memory_, BlockSize()) || !up.Allocate(memory_, ml + 8)) {
        FreeBlock(leftVcn);
        return FAIL(VEXL_ERR_NO_MEMORY);
    }
    const std::uint64_t medianChild = internal ? EntryChild(m) : 0;
    FormatBlock(left.data(), leftVcn, internal ? &medianChild : nullptr);
    std::uint8_t* ln = left.data() + ih::kBlockHeader;
    const std::uint32_t lfirst = LoadLe32(ln + ih::kEntriesOffset);
    const std::uint32_t lend = EntryLength(ln + lfirst);
    if (!NodeFits(ln, median)) {
        FreeBlock(leftVcn);
        return FAIL(VEXL_ERR_INVALID_PARAMETER);
    }
    memory_->Move(ln + lfirst + median, ln + lfirst, lend);
    memory_->Copy(ln + lfirst, all.data(), median);
    StoreLe32(ln + ih::kIndexLength, lfirst + median + lend);
    // the median goes up pointing at the left block
    memory_->Copy(up.data(), m, ml);
    std::uint32_t upLength = ml;
    if (!internal) {
        upLength += 8;
        StoreLe16(up.data() + ie::kLength, static_cast<std::uint16_t>(upLength));
        StoreLe16(up.data() + ie::kFlags, static_cast<std::uint16_t>(EntryFlags(m) | ie::kHasChild));
    }
    StoreLe64(up.data() + upLength - 8, leftVcn);
    // the old block keeps what follows the median
    const std::uint32_t rest = total - (median + ml);
    if (static_cast<std::uint64_t>(first) + rest > LoadLe32(node + ih::kAllocatedSize)) {
        FreeBlock(leftVcn);
        return FAIL(VEXL_ERR_INVALID_PARAMETER);
    }
    // The right half goes to a new block as well: the parent on disk leads to the old block until
    // the parent is written, so a cut before that still finds every name there.
    std::uint32_t rightBlock = 0;
    s = AllocateBlock(&rightBlock);
    if (s != VEXL_SUCCESS) {
        FreeBlock(leftVcn);
        return s;
    }
    const std::uint64_t rightVcn = BlockToVcn(rightBlock);
    const std::uint64_t oldVcn = LoadLe64(b + 16);
    s = WriteBlock(left.data());
    if (s != VEXL_SUCCESS) {
        FreeBlock(leftVcn);
        FreeBlock(rightVcn);
        return s;
    }
    memory_->Copy(node + first, all.data() + median + ml, rest);
    if (first + rest < length) memory_->Fill(node + first + rest, 0, length - (first + rest));
    StoreLe32(node + ih::kIndexLength, first + rest);
    StoreLe64(b + 16, rightVcn);
    s = WriteBlock(b);
    if (s != VEXL_SUCCESS) {
        StoreLe64(b + 16, ~0ull);  // the buffer no longer matches any block on disk
        FreeBlock(leftVcn);
        FreeBlock(rightVcn);
        return s;
    }
    RetireBlock(oldVcn);
    // The record keeps the allocation's sizes (a block written at the end raises its valid length)
    // and the block bitmap: stored before any node on disk leads to the new blocks.
    s = allocation_->Flush(owner_, nullptr);
    if (s == VEXL_SUCCESS) s = bitmap_->Flush(owner_, nullptr);
    if (s == VEXL_SUCCESS) s = owner_->WriteBack();
    if (s != VEXL_SUCCESS) return FAIL(s);
    // and into the parent, in front of the entry that led here, which now leads to the right half
    std::uint8_t* parentNode = LevelNode(&path_, level - 1);
    std::uint8_t* led = path_.levels_[level - 1].entry;
    StoreLe64(led + EntryLength(led) - 8, rightVcn);
    const std::uint32_t at = static_cast<std::uint32_t>(led - parentNode);
    path_.top_ = level - 1;
    return InsertAtPath(level - 1, at, up.data());
}

VexlStatus NtfsIndex::Insert(const std::uint8_t* entry, const void* context, bool check) noexcept {
    if (!open_ || entry == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t el = EntryLength(entry), kl = EntryKeyLength(entry);
    if (kl < keySize_ || el < 16u + kl || (el & 7) != 0 || el > BlockSize() / 4 || EntryIsEnd(entry) ||
        EntryHasChild(entry))
        return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (!volume_->CanWrite()) return FAIL(VEXL_ERR_READ_ONLY);
    int c = -1;
    std::uint8_t* at = nullptr;
    VexlStatus s = Find(entry + ie::kKey, kl, context, &c, &at, &path_);
    if (s != VEXL_SUCCESS) return s;
    if (c == 0 && (check || EntryHasChild(at))) return VEXL_ERR_EXISTS;
    if (!PathIsSound(&path_, 0, context)) return volume_->RefuseDamaged();
    const std::int32_t top = path_.top_;
    std::uint8_t* node = LevelNode(&path_, top);
    const std::uint32_t offset = static_cast<std::uint32_t>(at - node);
    if (!NodeFits(node, el)) {
        // two blocks for a split at every level and a push-down with its split, before anything
        // changes (a split block is given back only after the node leading to its halves is stored)
        s = ReserveBlocks(2 * static_cast<std::uint32_t>(top) + 3);
        if (s != VEXL_SUCCESS) return s;
    }
    retiredCount_ = 0;
    s = InsertAtPath(top, offset, entry);
    Changed();
    if (s != VEXL_SUCCESS) {
        // a split block that may still be what the tree on disk leads to stays taken
        retiredCount_ = 0;
        path_.MarkStale();
        return s;
    }
    s = Flush();
    if (s == VEXL_SUCCESS) s = FreeRetired();
    return s;
}

void NtfsIndex::DropDeferredBlock() noexcept {
    if (deferredBlock_ != nullptr) memory_->Free(deferredBlock_);
    deferredBlock_ = nullptr;
}

void NtfsIndex::RetireBlock(std::uint64_t vcn) noexcept {
    if (retiredCount_ < kMaxIndexDepth + 1) {
        retired_[retiredCount_++] = vcn;
        return;
    }
    FreeBlock(vcn);  // deeper than any sound tree: nothing to keep
}

VexlStatus NtfsIndex::FreeRetired() noexcept {
    if (retiredCount_ == 0) return VEXL_SUCCESS;
    // A bitmap outside the record is written at once: the record with the new root goes first.
    VexlStatus s = VEXL_SUCCESS;
    if (!bitmap_->IsResident()) s = owner_->WriteBack();
    for (std::uint32_t i = 0; i < retiredCount_ && s == VEXL_SUCCESS; ++i) s = FreeBlock(retired_[i]);
    retiredCount_ = 0;
    if (s == VEXL_SUCCESS) s = Flush();
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// --- deletion --------------------------------------------------------------------------------------------

// The chain of nodes that hold nothing but their end entry, from the emptied node up, never
// reaching `floor`: answers its topmost level.
std::int32_t NtfsIndex::EmptyChainTop(std::int32_t emptyLevel, std::int32_t floor) noexcept {
    std::int32_t top = emptyLevel;
    for (;;) {
        if (top - 1 <= floor || top - 1 < 1) return top;
        std::uint8_t* e = nullptr;
        if (!NodeFirst(LevelNode(&path_, top - 1), &e) || !EntryIsEnd(e)) return top;
        --top;
    }
}

void NtfsIndex::ForgetBuffered(std::uint64_t vcn) noexcept {
    for (std::uint32_t i = 1; i < path_.capacity_; ++i)
        if (path_.levels_[i].block != nullptr && LoadLe64(path_.levels_[i].block + 16) == vcn)
            StoreLe64(path_.levels_[i].block + 16, ~0ull);
}

void NtfsIndex::FreeSubtree(std::int32_t from, std::int32_t to) noexcept {
    for (std::int32_t k = from; k <= to; ++k) FreeBlock(LoadLe64(path_.levels_[k].block + 16));
}

// The chain chainTop..emptyLevel holds no key any more. Unlink it from the entry above it, free its
// blocks, and hand back the key that has to be inserted again (its child pointer dropped).
VexlStatus NtfsIndex::RemoveEmptyNode(std::int32_t emptyLevel, std::int32_t chainTop, std::uint8_t** reinsert) noexcept {
    *reinsert = nullptr;
    const std::int32_t a = chainTop - 1;
    std::uint8_t* node = LevelNode(&path_, a);
    std::uint8_t* p = path_.levels_[a].entry;
    if (!EntryHasChild(p) || EntryChild(p) != LoadLe64(path_.levels_[chainTop].block + 16)) return FAIL(VEXL_ERR_CORRUPT);
    std::uint8_t* first = nullptr;
    if (!NodeFirst(node, &first)) return FAIL(VEXL_ERR_CORRUPT);
    if (a == 0 && EntryIsEnd(first)) {
        // nothing left anywhere: the index is small again
        FreeSubtree(chainTop, emptyLevel);
        return ResetRoot(nullptr);
    }
    if (EntryIsEnd(p)) {
        // the end entry takes over the subtree of the key before it, which goes in again
        std::uint8_t* q = nullptr;
        std::uint8_t* e = first;
        while (e != p) {
            q = e;
            if (!NodeStep(node, e, &e)) return FAIL(VEXL_ERR_CORRUPT);
        }
        if (q == nullptr || !EntryHasChild(q)) return FAIL(VEXL_ERR_CORRUPT);
        StoreLe64(p + EntryLength(p) - 8, EntryChild(q));
        p = q;
    }
    std::uint8_t* copy = CopyEntry(p, 0);
    if (copy == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    StoreLe16(copy + ie::kLength, static_cast<std::uint16_t>(EntryLength(copy) - 8));
    StoreLe16(copy + ie::kFlags, static_cast<std::uint16_t>(EntryFlags(copy) & ~ie::kHasChild));
    RemoveAt(node, p);
    VexlStatus s = a == 0 ? ShrinkRoot() : WriteLevel(a);
    if (s != VEXL_SUCCESS) {
        memory_->Free(copy);
        return s;
    }
    FreeSubtree(chainTop, emptyLevel);
    *reinsert = copy;
    return VEXL_SUCCESS;
}

// Takes the successor of the entry at eOffset in the node of level top (the first key of the
// leftmost leaf right of it) out of its leaf. The copy answered carries the entry's child pointer;
// emptied tells that the leaf holds nothing but its end entry now. Blocks a re-insertion may need
// are reserved before the leaf changes.
VexlStatus NtfsIndex::TakeSuccessor(std::int32_t top, std::uint32_t eOffset, std::uint8_t** successor,
                                    std::int32_t* leafLevel, bool* emptied) noexcept {
    *successor = nullptr;
    *emptied = false;
    std::uint8_t* node = LevelNode(&path_, top);
    std::uint8_t* e = node + eOffset;
    std::uint8_t* f = nullptr;
    if (!NodeStep(node, e, &f) || !EntryHasChild(f)) return FAIL(VEXL_ERR_CORRUPT);
    const std::uint64_t eChild = EntryChild(e);
    path_.levels_[top].entry = f;
    std::int32_t level = top;
    std::uint8_t* cur = f;
    while (EntryHasChild(cur)) {
        VexlStatus s = LoadLevel(&path_, level + 1, EntryChild(cur));
        if (s != VEXL_SUCCESS) return s;
        ++level;
        if (!NodeFirst(LevelNode(&path_, level), &cur)) return FAIL(VEXL_ERR_CORRUPT);
        path_.levels_[level].entry = cur;
    }
    path_.top_ = level;
    if (EntryIsEnd(cur) || !PathIsSound(&path_, top + 1, reinsertContext_)) return volume_->RefuseDamaged();
    VexlStatus s = ReserveBlocks(2 * static_cast<std::uint32_t>(level) + 3);
    if (s != VEXL_SUCCESS) return s;
    cur = path_.levels_[level].entry;
    const bool leafInternal = EntryHasChild(cur);
    std::uint8_t* succ = CopyEntry(cur, leafInternal ? 0 : 8);
    if (succ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    const std::uint32_t sl = EntryLength(cur) + (leafInternal ? 0 : 8);
    StoreLe16(succ + ie::kLength, static_cast<std::uint16_t>(sl));
    StoreLe16(succ + ie::kFlags, static_cast<std::uint16_t>(EntryFlags(succ) | ie::kHasChild));
    StoreLe64(succ + sl - 8, eChild);
    std::uint8_t* leaf = LevelNode(&path_, level);
    RemoveAt(leaf, cur);
    std::uint8_t* first = nullptr;
    *emptied = NodeFirst(leaf, &first) && EntryIsEnd(first);
    // A leaf that keeps keys is written once the successor stands in e's place on disk (the caller
    // keeps a copy); until then a cut finds the successor in both places rather than in none.
    if (*emptied || (deferredBlock_ = static_cast<std::uint8_t*>(memory_->Alloc(BlockSize()))) == nullptr) {
        s = WriteLevel(level);
    } else {
        memory_->Copy(deferredBlock_, path_.levels_[level].block, BlockSize());
    }
    if (s != VEXL_SUCCESS) {
        memory_->Free(succ);
        return s;
    }
    *successor = succ;
    *leafLevel = level;
    return VEXL_SUCCESS;
}

VexlStatus NtfsIndex::RemovePathEntry() noexcept {
    const std::int32_t top = path_.top_;
    std::uint8_t* node = LevelNode(&path_, top);
    std::uint8_t* e = path_.levels_[top].entry;
    std::uint8_t* reinsert = nullptr;
    VexlStatus s = VEXL_SUCCESS;
    if (!EntryHasChild(e) || EntryChild(e) == ~0ull) {
        if (top == 0) {
            RemoveAt(node, e);
            return ShrinkRoot();
        }
        std::uint8_t* next = nullptr;
        if (!NodeStep(node, e, &next)) return FAIL(VEXL_ERR_CORRUPT);
        std::uint8_t* firstEntry = nullptr;
        NodeFirst(node, &firstEntry);
        const bool empties = firstEntry == e && EntryIsEnd(next);
        if (empties) {
            // re-insertion of a parent key may split blocks: have them before anything changes
            s = ReserveBlocks(2 * static_cast<std::uint32_t>(top) + 3);
            if (s != VEXL_SUCCESS) return s;
            node = LevelNode(&path_, top);
        }
        RemoveAt(node, e);
        s = WriteLevel(top);
        if (s != VEXL_SUCCESS || !empties) return s;
        s = RemoveEmptyNode(top, EmptyChainTop(top, 0), &reinsert);
    } else {
        // the successor, the first key of the leftmost leaf right of e, takes e's place
        const std::uint32_t eOffset = static_cast<std::uint32_t>(e - node);
        const std::uint64_t eChild = EntryChild(e);
        std::uint8_t* succ = nullptr;
        std::int32_t level = top;
        bool emptied = false;
        s = TakeSuccessor(top, eOffset, &succ, &level, &emptied);
        if (s != VEXL_SUCCESS) return s;
        const std::uint32_t sl = EntryLength(succ);
        bool placed = false;
        if (emptied) {
            const std::int32_t chainTop = EmptyChainTop(level, top);
            if (chainTop > top + 1) {
                s = RemoveEmptyNode(level, chainTop, &reinsert);
            } else {
                // the whole subtree right of e is gone: f inherits e's subtree, e goes, and the
                // successor is inserted again as a plain key
                FreeSubtree(chainTop, level);
                node = LevelNode(&path_, top);
                e = node + eOffset;
                std::uint8_t* ff = nullptr;
                if (!NodeStep(node, e, &ff)) s = FAIL(VEXL_ERR_CORRUPT);
                if (s == VEXL_SUCCESS) {
                    StoreLe64(ff + EntryLength(ff) - 8, eChild);
                    RemoveAt(node, e);
                    s = top == 0 ? ShrinkRoot() : WriteLevel(top);
                }
                StoreLe16(succ + ie::kLength, static_cast<std::uint16_t>(sl - 8));
                StoreLe16(succ + ie::kFlags, static_cast<std::uint16_t>(EntryFlags(succ) & ~ie::kHasChild));
                reinsert = succ;
                succ = nullptr;
                placed = true;
            }
        }
        if (s == VEXL_SUCCESS && !placed) {
            node = LevelNode(&path_, top);
            e = node + eOffset;
            RemoveAt(node, e);
            path_.top_ = top;
            s = InsertAtPath(top, eOffset, succ);
        }
        if (succ != nullptr) memory_->Free(succ);
    }
    if (s == VEXL_SUCCESS && reinsert != nullptr) {
        Changed();
        // the moved key goes in from the top; its place is free, so it cannot exist
        const void* ctx = reinsertContext_;
        s = Insert(reinsert, ctx, false);
    }
    if (reinsert != nullptr) memory_->Free(reinsert);
    return s;
}

VexlStatus NtfsIndex::DeleteEntry(const void* context) noexcept {
    // only an entry the last search matched (or a step returned), never an insertion point
    if (!open_ || path_.top_ < 0 || !path_.found_ || !IsRealEntry(path_.levels_[path_.top_].entry))
        return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (!volume_->CanWrite()) return FAIL(VEXL_ERR_READ_ONLY);
    if (!PathIsSound(&path_, 0, context)) return volume_->RefuseDamaged();
    reinsertContext_ = context;
    VexlStatus s = RemovePathEntry();
    reinsertContext_ = nullptr;
    Changed();
    if (s != VEXL_SUCCESS) {
        DropDeferredBlock();
        path_.MarkStale();
        return s;
    }
    path_.Forget();
    if (allocation_ != nullptr) s = TrimAllocation();
    if (s == VEXL_SUCCESS) s = Flush();
    if (s == VEXL_SUCCESS && deferredBlock_ != nullptr) {
        // the node that took the successor may be the root: its record goes first
        s = owner_->WriteBack();
        if (s == VEXL_SUCCESS) s = WriteBlock(deferredBlock_);
    }
    DropDeferredBlock();
    return s;
}

VexlStatus NtfsIndex::DeleteKey(const void* key, std::uint32_t keyLength, const void* context) noexcept {
    if (!open_) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (!volume_->CanWrite()) return FAIL(VEXL_ERR_READ_ONLY);
    int c = -1;
    std::uint8_t* e = nullptr;
    VexlStatus s = Find(key, keyLength, context, &c, &e, &path_);
    if (s != VEXL_SUCCESS) return s;
    if (c != 0) return VEXL_ERR_NOT_FOUND;
    return DeleteEntry(context);
}

VexlStatus NtfsIndex::ForEachEntryUpdate(bool (*callback)(std::uint8_t* entry, void* context), void* context) noexcept {
    if (!open_) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    bool changed = false;
    std::uint8_t* node = RootNode();
    std::uint8_t* e = nullptr;
    if (!NodeFirst(node, &e)) return FAIL(VEXL_ERR_CORRUPT);
    for (;;) {
        if (IsRealEntry(e) && callback(e, context)) changed = true;
        if (EntryIsEnd(e)) break;
        if (!NodeStep(node, e, &e)) return FAIL(VEXL_ERR_CORRUPT);
    }
    if (changed) SetDirty();
    if (allocation_ != nullptr) {
        MemBuffer<std::uint8_t> b;
        if (!b.Allocate(memory_, BlockSize())) return FAIL(VEXL_ERR_NO_MEMORY);
        const std::uint32_t count = BlockCount();
        for (std::uint32_t i = 0; i < count; ++i) {
            if (NtfsBitmap::IsBitClear(i, bitmap_)) continue;
            VexlStatus s = ReadBlock(static_cast<std::uint32_t>(BlockToVcn(i)), b.data());
            if (s != VEXL_SUCCESS) return s;
            node = b.data() + ih::kBlockHeader;
            bool any = false;
            if (!NodeFirst(node, &e)) return FAIL(VEXL_ERR_CORRUPT);
            for (;;) {
                if (IsRealEntry(e) && callback(e, context)) any = true;
                if (EntryIsEnd(e)) break;
                if (!NodeStep(node, e, &e)) return FAIL(VEXL_ERR_CORRUPT);
            }
            if (any) {
                s = WriteBlock(b.data());
                if (s != VEXL_SUCCESS) return s;
            }
        }
        ++changeCount_;
        path_.MarkStale();
        path_.generation_ = changeCount_;
    }
    return changed ? Flush() : VEXL_SUCCESS;
}

std::uint32_t NtfsIndex::MemoryUsage(bool withObject) const noexcept {
    std::uint32_t n = NtfsAttribute::MemoryUsage(false);
    if (withObject) n += static_cast<std::uint32_t>(sizeof(*this));
    if (allocation_ != nullptr) n += allocation_->MemoryUsage(true);
    if (bitmap_ != nullptr) n += bitmap_->MemoryUsage(true);
    n += tableCapacity_ * static_cast<std::uint32_t>(sizeof(std::uint8_t*));
    // the cursor's levels and the block buffers it holds
    n += path_.capacity_ * static_cast<std::uint32_t>(sizeof(NtfsIndexPath::Level));
    for (std::uint32_t i = 1; i < path_.capacity_; ++i)
        if (path_.levels_[i].block != nullptr) n += 1u << blockShift_;
    return n;
}

VexlStatus NtfsIndex::WipeSlack(ProgressSink* sink, NtfsWipeFill fill, std::uint32_t* written) noexcept {
    *written = 0;
    if (!open_) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (allocation_ == nullptr) return VEXL_SUCCESS;
    MemBuffer<std::uint8_t> b;
    if (!b.Allocate(memory_, BlockSize())) return FAIL(VEXL_ERR_NO_MEMORY);
    const std::uint32_t count = BlockCount();
    for (std::uint32_t i = 0; i < count; ++i) {
        const bool inUse = !NtfsBitmap::IsBitClear(i, bitmap_);
        VexlStatus s = ReadBlock(static_cast<std::uint32_t>(BlockToVcn(i)), b.data());
        if (s != VEXL_SUCCESS) {
            // a block never used holds no INDX image at all: there is no slack to wipe
            if (!inUse && s == VEXL_ERR_CORRUPT) continue;
            return s;
        }
        std::uint8_t* node = b.data() + ih::kBlockHeader;
        const std::uint32_t length = LoadLe32(node + ih::kIndexLength);
        const std::uint32_t allocated = LoadLe32(node + ih::kAllocatedSize);
        if (length >= allocated) continue;
        std::uint8_t* slack = node + length;
        const std::uint32_t n = allocated - length;
        if (fill != nullptr) {
            fill(slack, n);
        } else {
            std::uint32_t k = 0;
            while (k < n && slack[k] == 0) ++k;
            if (k == n) continue;
            memory_->Fill(slack, 0, n);
        }
        s = WriteBlock(b.data());
        if (s != VEXL_SUCCESS) return s;
        ++*written;
        if (sink != nullptr && sink->IsCancelled(0)) return VEXL_ERR_CANCELLED;
    }
    // buffered path blocks carry the old tails; read them again when next needed
    path_.MarkStale();
    return VEXL_SUCCESS;
}

}  // namespace Vexl
