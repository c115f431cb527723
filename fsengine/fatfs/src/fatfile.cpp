// FAT files: bytes along a cluster chain, growth and truncation reflected into the parent's entry.
#include "fat.h"

using namespace Vexl::fat;
using Vexl::Lcn;
using Vexl::Vcn;

namespace {
// Moves a file's bytes along its cluster chain and keeps the size and first cluster in the parent
// directory's short entry in step with the chain. Init has to succeed before other calls, since it
// reports a run list that could not be allocated. Read and Write check the range and hand the
// transfer to the volume's ReadWriteChain; a Write past the end first goes through Resize, which
// SetSize uses too. Resize is where size_, first_, last_, the cached runs and the directory entry
// change together.
const char kModule[] = "fatfs\\fatfile";
}

// The constructor has no way to report that the run list could not be allocated, so runs_ may be
// null here until Init turns that into an error.
FatFile::FatFile(FatVolume* v) noexcept : FsFile(v) {
    ++v->openFiles;
    runs_ = RunList::New(memory_, kRunHint);
}

FatFile::~FatFile() {
    delete runs_;
    --Vol()->openFiles;
}

// Only the place in the directory changes; size, chain and cached runs stay valid because the data
// does not move. slotIndex must be the first slot of the entry's set, as ShortEntry counts from
// it.
void FatFile::Rebind(FatDir* parent, u32 slotIndex, u32 slotCount) noexcept {
    next_ = prev_ = nullptr;
    parent_ = parent;
    slotIndex_ = slotIndex;
    slotCount_ = slotCount;
}

VexlStatus FatFile::Init(FatDir* parent, const Record* rec) noexcept {
    if (!runs_) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    size_ = u32(rec->info.size);
    first_ = rec->firstCluster;
    slotIndex_ = rec->firstSlot;
    slotCount_ = rec->slotCount;
    VexlStatus st = OpenNodeFromRecord(this, parent, rec, VEXL_NODE_FILE);
    if (st != VEXL_SUCCESS) return FAT_FAIL(st);
    // Only the first cluster is known without reading the FAT, so the cache starts with one run of
    // length 1. A file without a valid first cluster starts with an empty cache.
    if (Vol()->IsValidCluster(first_) && !runs_->AddRange(Vcn(0), Lcn(first_), 1)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    return VEXL_SUCCESS;
}

// The short entry is the last slot of the set, after the long-name slots: slotIndex_ 10 with
// slotCount_ 3 gives index 12, byte offset 384. Null means no parent, no slots, or an index beyond
// the directory, and callers must check for it.
u8* FatFile::ShortEntry() noexcept {
    FatDir* p = static_cast<FatDir*>(parent_);
    if (!p || slotCount_ == 0) return nullptr;
    u32 idx = slotIndex_ + slotCount_ - 1;
    if (idx >= p->EntryCount()) return nullptr;
    return p->Entries() + size_t(idx) * 32;
}

void FatFile::ShortEntryChanged() noexcept {
    if (parent_) static_cast<FatDir*>(parent_)->MarkChanged(slotIndex_ + slotCount_ - 1, 1);
}

VexlStatus FatFile::GetInfo(FsEntryInfo* info) noexcept {
    FatDir* p = static_cast<FatDir*>(parent_);
    if (!info || !p) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    FatNameMatcher m(p, Vol());
    m.all_ = true;
    // The scan moves on from pos_, so it is set one slot before the file's own. For slot 0 that is
    // -1, which is why the position is signed.
    m.pos_ = i32_t(slotIndex_) - 1;
    Record rec;
    VexlStatus st = p->ScanNext(&rec, &m, 3);
    if (st != VEXL_SUCCESS) return st;
    // If the first record found starts elsewhere, the directory no longer holds this file at its
    // remembered slot.
    if (rec.firstSlot != slotIndex_) return FAT_FAIL(VEXL_ERR_CORRUPT);
    memory_->Copy(info, &rec.info, sizeof *info);
    return VEXL_SUCCESS;
}

VexlStatus FatFile::SetInfo(const FsEntryInfo* info, u32 flags) noexcept {
    if (const VexlStatus refused = Vol()->WriteRefusal(); refused != VEXL_SUCCESS) return refused;
    if (!info || !parent_) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    // Without one of the bits 0, 2, 3 or 4 there is nothing to apply, and the call succeeds
    // without touching the entry.
    if (!(flags & 0x1D)) return VEXL_SUCCESS;
    u8* e = ShortEntry();
    if (!e) return FAT_FAIL(VEXL_ERR_CORRUPT);
    if (FatApplyEntryInfo(e, info, flags)) ShortEntryChanged();
    return VEXL_SUCCESS;
}

VexlStatus FatFile::GetSize(u64* size, u64* validSize) noexcept {
    if (size) *size = size_;
    if (validSize) *validSize = size_;
    return VEXL_SUCCESS;
}

VexlStatus FatFile::SetSize(const u64* newSize, u32 option) noexcept {
    if (!newSize) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (const VexlStatus refused = Vol()->WriteRefusal(); refused != VEXL_SUCCESS) return refused;
    // The size field of a directory entry has 32 bits, so 4 GiB - 1 is the largest file.
    if (*newSize >= (1ull << 32)) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    // Passing the new size as zeroTo as well clears the whole grown part, as no write follows to
    // cover it.
    return Resize(*newSize, *newSize);
}

// Grows or shrinks the chain to newSize. Bytes from the old end of data up to zeroTo are cleared,
// so growth never shows what the clusters held before.
VexlStatus FatFile::Resize(u64 newSize, u64 zeroTo) noexcept {
    FatVolume* v = Vol();
    if (const VexlStatus refused = v->WriteRefusal(); refused != VEXL_SUCCESS) return refused;
    if (newSize >= (1ull << 32)) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (newSize == size_) return VEXL_SUCCESS;
    // The entry is looked up before the chain is touched, so a missing one fails with nothing
    // changed.
    u8* e = nullptr;
    if (parent_) {
        e = ShortEntry();
        if (!e) return FAT_FAIL(VEXL_ERR_CORRUPT);
    }
    u64 cs = v->ClusterSize();
    // Both counts round up: with 4096-byte clusters, 5000 bytes take 2 clusters, 4096 take 1 and 0
    // take none.
    u32 oldCount = u32((u64(size_) + cs - 1) / cs);
    u32 newCount = u32((newSize + cs - 1) / cs);
    u32 oldSize = size_;
    VexlStatus st;
    // What the loop check has learned belongs to the old chain, so it starts afresh once the chain
    // changes.
    if (newCount != oldCount) loop_ = FatLoopCheck{};
    if (newCount < oldCount) {
        if (newSize == 0 || newCount == 0) {
            if (v->IsValidCluster(first_)) {
                st = v->FreeChainLater(first_);
                if (st != VEXL_SUCCESS) return st;
            }
            // The old start is remembered so that a later growth from empty can begin its search
            // for free clusters there.
            former_ = first_;
            first_ = last_ = 0;
            runs_->TruncateAt(Vcn(0));
        } else {
            st = v->FreeChain(first_, newCount, &last_);
            if (st != VEXL_SUCCESS) return st;
            runs_->TruncateAt(Vcn(newCount));
        }
    } else if (newCount > oldCount) {
        u32 add = newCount - oldCount;
        u32 f, l;
        // The run list only caches the chain (lookups walk it from first_ when it is empty): it takes
        // the new runs as they are allocated, so the write that follows need not walk them, and what
        // it could not take is no failure.
        if (oldCount == 0 || !v->IsValidCluster(first_)) {
            // The hint counts clusters from 0 while cluster numbers start at 2.
            if (v->IsValidCluster(former_)) v->SetNextFreeHint(former_ - 2);
            runs_->TruncateAt(Vcn(0));
            st = v->AllocateChain(0, add, &f, &l, runs_, Vcn(0));
            if (st != VEXL_SUCCESS) {
                runs_->TruncateAt(Vcn(0));
                if (v->IsValidCluster(first_)) (void)runs_->AddRange(Vcn(0), Lcn(first_), 1);
                return st;
            }
            first_ = f;
            last_ = l;
        } else {
            // A last_ of 0 means the end is not known yet. It is found once by walking the chain
            // and then kept, so further appends need no walk.
            if (last_ == 0) {
                st = v->LastCluster(first_, &last_);
                if (st != VEXL_SUCCESS) return st;
            }
            st = v->AllocateChain(last_, add, &f, &l, runs_, Vcn(oldCount));
            if (st != VEXL_SUCCESS) {
                // The failed call may already have added runs to the cache, so it is cut back to
                // the clusters the chain had before.
                runs_->TruncateAt(Vcn(oldCount));
                return st;
            }
            last_ = l;
        }
    }
    size_ = u32(newSize);
    if (e) {
        FatDirEntry(e).SetFileSize(size_);
        v->SetEntryCluster(e, first_);
        ShortEntryChanged();
    }
    if (zeroTo > newSize) zeroTo = newSize;
    // A write of 200 bytes at 5000 to a 1000-byte file calls Resize(5200, 5000), which clears
    // bytes 1000 to 4999. When shrinking, zeroTo is at most newSize and so below oldSize, and
    // nothing is cleared.
    if (zeroTo > oldSize) {
        st = v->ZeroChain(runs_, Lcn(first_), oldSize, u32(zeroTo));
        if (st != VEXL_SUCCESS) {
            // Going back to the old size keeps uncleared bytes out of reach. With zeroTo 0 the
            // nested call clears nothing, so it cannot come back here; the caller gets the first
            // error.
            Resize(oldSize, 0);
            return st;
        }
    }
    return VEXL_SUCCESS;
}

VexlStatus FatFile::Read(const u64* position, u32* done, void* buffer, u32 count) noexcept {
    if (!done) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    *done = 0;
    if (!buffer || !position || *position >= (1ull << 32) || *position > size_)
        return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    u32 pos = u32(*position);
    // Reads stop at the end of the file: size 5200, position 5000 and count 1000 give 200 bytes. A
    // position equal to the size is allowed and reads nothing.
    if (count > size_ - pos) count = size_ - pos;
    if (count == 0) return VEXL_SUCCESS;
    if (!Vol()->IsValidCluster(first_)) return FAT_FAIL(VEXL_ERR_CORRUPT);
    // A chain that loops back would hand out its own bytes again, up to the size.
    VexlStatus st = Vol()->CheckNoLoop(&loop_, first_, (pos + count - 1) >> Vol()->ClusterShift());
    if (st != VEXL_SUCCESS) return st;
    ++Vol()->stats.fileReads;
    st = Vol()->ReadWriteChain(runs_, Lcn(first_), pos, count, buffer, false, done);
    Vol()->stats.fileBytesRead += *done;
    return st;
}

VexlStatus FatFile::Write(const u64* position, u32* done, const void* buffer, u32 count) noexcept {
    if (!done) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    *done = 0;
    if (const VexlStatus refused = Vol()->WriteRefusal(); refused != VEXL_SUCCESS) return refused;
    // The position is tested first, so the 64-bit sum cannot wrap.
    if (!buffer || !position || *position >= (1ull << 32) || *position + count >= (1ull << 32))
        return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (count == 0) return VEXL_SUCCESS;
    u64 end = *position + count;
    // Taken before Resize changes size_, because the transfer is told where the data ended before
    // this write.
    const u32 dataEnd = size_;
    if (end > size_) {
        // Only the gap in front of the new data needs clearing; the data covers the rest.
        VexlStatus st = Resize(end, *position);
        if (st != VEXL_SUCCESS) return st;
    }
    ++Vol()->stats.fileWrites;
    VexlStatus st = Vol()->ReadWriteChain(runs_, Lcn(first_), u32(*position), count, const_cast<void*>(buffer), true, done,
                                           dataEnd);
    Vol()->stats.fileBytesWritten += *done;
    return st;
}
