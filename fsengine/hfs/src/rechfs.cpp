// HFS+ forks: mapping fork blocks through the fork record and extents-overflow records, data transfer,
// growing and shrinking, and the shared data fork of an open file.
#include "hfs.h"

#include "vexl/TimeConv.h"

using namespace Vexl::hfs;
using Vexl::StoreBe16;
using Vexl::StoreBe32;
using Vexl::StoreBe64;

namespace {

// Turns positions in a fork into volume blocks and keeps the fork's extents, sizes and cached run
// list in step. A transfer goes through HfsFork::ReadWrite, which grows the fork if needed, to
// ReadWriteFork, which asks MapBlock for one run at a time. MapBlock answers from the run list and
// loads on-disk extents only on a miss, so code that changes a fork's extents elsewhere must empty
// that list. Resizing loads every run first, changes the block allocation, then has WriteExtents
// write the whole list back. Open files share one reference-counted HfsFork per catalog id, whose
// record copy is the working state until UpdateCatalog stores it.
constexpr char kModule[] = "hfs\\rechfs";

// The leading 10 is the number of key bytes after the length field itself: 1 type, 1 pad, 4 id, 4
// start block. The buffer must therefore hold 12 bytes.
void ExtentKey(std::uint8_t* key, std::uint8_t forkType, std::uint32_t cnid, std::uint32_t start) noexcept {
    StoreBe16(key, 10);
    key[2] = forkType;
    key[3] = 0;
    StoreBe32(key + 4, cnid);
    StoreBe32(key + 8, start);
}

// Adds the non-empty extents of a record (eight descriptors) from fork block first; false when the
// run list cannot take them or they run past 32 bits.
bool AddExtents(RunList& runs, const std::uint8_t* extents, std::uint32_t first, std::uint32_t* covered) noexcept {
    // Kept in 64 bits so the overflow test below sees the true sum. With first = 40 and counts 10,
    // 5, 20 the runs start at fork blocks 40, 50 and 55, and *covered becomes 35.
    std::uint64_t at = first;
    for (std::uint32_t i = 0; i < kExtentsPerRecord; ++i) {
        const std::uint32_t start = LoadBe32(extents + 8 * i);
        const std::uint32_t count = LoadBe32(extents + 8 * i + 4);
        // The first zero count ends the record; descriptors after it are not looked at.
        if (count == 0) break;
        if (at + count > 0xFFFFFFFFull) return false;
        if (!runs.AddRange(Vexl::Vcn(static_cast<std::uint32_t>(at)), Vexl::Lcn(start), count)) return false;
        at += count;
    }
    *covered = static_cast<std::uint32_t>(at - first);
    return true;
}

}  // namespace

// The pointer leads into the in-memory volume header, so writing through it changes the header
// itself; ResizeFork recognises such forks by this address. Other ids give null, which
// ReadWriteFork and ResizeFork reject.
std::uint8_t* HfsVolume::SpecialFork(std::uint32_t cnid) noexcept {
    switch (cnid) {
    case kCnidExtents: return header_ + kVhExtentsFork;
    case kCnidCatalog: return header_ + kVhCatalogFork;
    case kCnidAllocation: return header_ + kVhAllocationFork;
    case kCnidStartup: return header_ + kVhStartupFork;
    case kCnidAttributes: return header_ + kVhAttributesFork;
    default: return nullptr;
    }
}

// Finds the volume block for one fork block and how many blocks follow it contiguously. At most
// one overflow record is loaded per call, since the record wanted can be found from the block
// number alone. A block that no extent covers is reported as corruption, not as a hole.
VexlStatus HfsVolume::MapBlock(RunList& runs, const std::uint8_t* fork, std::uint8_t forkType, std::uint32_t cnid,
                               std::uint32_t block, std::uint32_t* volumeBlock, std::uint32_t* run) noexcept {
    Vexl::Lcn lcn;
    std::uint32_t remaining = 0;
    if (runs.Lookup(Vexl::Vcn(block), &lcn, &remaining)) {
        *volumeBlock = lcn.value();
        *run = remaining;
        return VEXL_SUCCESS;
    }
    // On a miss the fork record's extents are put into the list, and covered tells whether they
    // reach the block. If they cover 40 blocks, block 39 needs no tree access and block 40 does.
    std::uint32_t covered = 0;
    if (!AddExtents(runs, fork + kForkExtents, 0, &covered)) return VEXL_ERR_NO_MEMORY;
    if (block >= covered) {
        // Beyond the fork record's own extents: the extents-overflow record that starts at or before it.
        if (cnid == kCnidExtents || extents_.Depth() == 0) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        std::uint8_t key[12];
        ExtentKey(key, forkType, cnid, block);
        bool found = false;
        // The key carries the wanted block as its start, so an exact hit happens only when a
        // record begins right there. With records starting at 40 and 90, block 60 is not found,
        // and the step of -1 below lands on the record at 40.
        VexlStatus st = extents_.Seek(key, &found);
        if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st == VEXL_ERR_NOT_FOUND ? VEXL_ERR_CORRUPT : st);
        std::uint8_t recordKey[12];
        std::uint8_t record[kExtentRecordSize];
        std::uint32_t length = 0;
        st = extents_.Step(found ? 0 : -1, recordKey, sizeof recordKey, record, sizeof record, &length);
        if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st == VEXL_ERR_NOT_FOUND ? VEXL_ERR_CORRUPT : st);
        // Stepping back may land on a record of another file or of the other fork, whose extents
        // must not enter this run list.
        if (LoadBe16(recordKey) != 10 || recordKey[2] != forkType || LoadBe32(recordKey + 4) != cnid ||
            length != kExtentRecordSize) {
            return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        }
        // The start block in the record's key, not the block asked for, places its extents in the
        // fork.
        if (!AddExtents(runs, record, LoadBe32(recordKey + 8), &covered)) return VEXL_ERR_NO_MEMORY;
    }
    // The record found may still end before the block: one starting at 40 and covering 20 blocks
    // does not map block 70.
    if (!runs.Lookup(Vexl::Vcn(block), &lcn, &remaining) || remaining == 0) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    *volumeBlock = lcn.value();
    *run = remaining;
    return VEXL_SUCCESS;
}

VexlStatus HfsVolume::ReadWriteFork(RunList& runs, std::uint8_t* fork, std::uint8_t forkType, std::uint32_t cnid,
                                    std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done,
                                    bool write, bool clip) noexcept {
    *done = 0;
    if (fork == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    // With clip the logical size ends the transfer; without it the whole allocation is reachable,
    // including the slack after the logical end.
    const std::uint64_t size = clip ? LoadBe64(fork + kForkLogicalSize)
                                    : static_cast<std::uint64_t>(LoadBe32(fork + kForkTotalBlocks)) << blockShift_;
    // Starting at or past the end is a success with *done left at 0, and a transfer crossing the
    // end is shortened, so callers must look at *done.
    if (offset >= size) return VEXL_SUCCESS;
    if (length > size - offset) length = static_cast<std::uint32_t>(size - offset);
    // The allocated blocks bound every transfer, whatever the logical size says.
    const std::uint64_t allocated = static_cast<std::uint64_t>(LoadBe32(fork + kForkTotalBlocks)) << blockShift_;
    if (offset + length > allocated) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint32_t moved = 0;
    while (moved < length) {
        const std::uint64_t at = offset + moved;
        const std::uint32_t block = static_cast<std::uint32_t>(at >> blockShift_);
        // The mask works because the block size is a power of two. With 4096-byte blocks, position
        // 10000 is block 2, byte 1808.
        const std::uint32_t within = static_cast<std::uint32_t>(at & (blockSize_ - 1));
        std::uint32_t volumeBlock = 0;
        std::uint32_t run = 0;
        VexlStatus st = MapBlock(runs, fork, forkType, cnid, block, &volumeBlock, &run);
        if (st != VEXL_SUCCESS) {
            *done = moved;
            return st;
        }
        const std::uint32_t left = length - moved;
        // A 10000-byte transfer at offset 1000 with 4096-byte blocks moves 3096 bytes through the
        // scratch block, then one whole block directly, then the last 2808 bytes through scratch
        // again.
        if (within != 0 || left < blockSize_) {
            // Part of a block: through the scratch block.
            const std::uint32_t n = blockSize_ - within < left ? blockSize_ - within : left;
            // Read even for a write: the block goes back whole, and the bytes around the changed
            // part must survive.
            st = BlockIo(volumeBlock, 1, scratch_.data(), false);
            if (st == VEXL_SUCCESS) {
                if (write) {
                    memory_->Copy(scratch_.data() + within, out + moved, n);
                    st = BlockIo(volumeBlock, 1, scratch_.data(), true);
                } else {
                    memory_->Copy(out + moved, scratch_.data() + within, n);
                }
            }
            if (st != VEXL_SUCCESS) {
                *done = moved;
                return st;
            }
            moved += n;
            continue;
        }
        std::uint32_t blocks = left >> blockShift_;
        // One transfer stays inside one contiguous run; the next pass maps the block after it.
        if (blocks > run) blocks = run;
        st = BlockIo(volumeBlock, blocks, out + moved, write);
        if (st != VEXL_SUCCESS) {
            *done = moved;
            return st;
        }
        moved += blocks << blockShift_;
    }
    *done = moved;
    return VEXL_SUCCESS;
}

// Rewrites all extents of a fork from the run list: the first eight go into the fork record, the
// others into overflow records of eight. Twenty runs give the fork record 8 and two overflow
// records 8 and 4. The list must cover fork blocks 0 to blocks without a gap. The size fields of
// the fork are left to the caller.
VexlStatus HfsVolume::WriteExtents(RunList& runs, std::uint8_t* fork, std::uint8_t forkType, std::uint32_t cnid,
                                   std::uint32_t blocks) noexcept {
    // The old overflow records go; the run list is the whole truth.
    if (cnid != kCnidExtents && extents_.Depth() != 0) {
        // Each pass seeks afresh, because the deletion before it changed the tree. The bound keeps
        // a damaged tree from holding the loop forever.
        for (std::uint32_t guard = 0; guard < 0x10000; ++guard) {
            std::uint8_t key[12];
            ExtentKey(key, forkType, cnid, 0);
            bool found = false;
            VexlStatus st = extents_.Seek(key, &found);
            if (st == VEXL_ERR_NOT_FOUND) break;
            if (st != VEXL_SUCCESS) return st;
            std::uint8_t next[12];
            // Start block 0 sorts before the fork's other records, so this reads its first
            // remaining one. A record of another fork or file means none are left.
            st = extents_.Step(found ? 0 : 1, next, sizeof next, nullptr, 0, nullptr);
            if (st == VEXL_ERR_NOT_FOUND) break;
            if (st != VEXL_SUCCESS) return st;
            if (next[2] != forkType || LoadBe32(next + 4) != cnid) break;
            st = extents_.Delete(next);
            if (st != VEXL_SUCCESS) return st;
        }
    }
    std::uint8_t record[kExtentRecordSize];
    std::uint32_t index = 0;
    std::uint32_t covered = 0;
    bool first = true;
    // The first pass runs even for zero blocks, so that an emptied fork gets a zeroed extent
    // record instead of keeping its old extents.
    while (first || covered < blocks) {
        for (std::uint32_t i = 0; i < kExtentRecordSize; ++i) record[i] = 0;
        const std::uint32_t recordStart = covered;
        for (std::uint32_t e = 0; e < kExtentsPerRecord && covered < blocks; ++e) {
            Vexl::Vcn vcn;
            Vexl::Lcn lcn;
            std::uint32_t count = 0;
            // A run that does not begin exactly where the last one ended would shift all later
            // blocks, since extents on disk hold no fork position of their own.
            if (!runs.GetRun(index, &vcn, &lcn, &count) || vcn.value() != covered) {
                return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
            }
            // The list may reach past the wanted end; the last extent is cut there.
            if (count > blocks - covered) count = blocks - covered;
            StoreBe32(record + 8 * e, lcn.value());
            StoreBe32(record + 8 * e + 4, count);
            covered += count;
            ++index;
        }
        if (first) {
            memory_->Copy(fork + kForkExtents, record, kExtentRecordSize);
            first = false;
            continue;
        }
        // The extents file cannot describe itself in its own tree, so it has to fit in the eight
        // extents of the header.
        if (cnid == kCnidExtents) return VEXL_FAIL(kModule, VEXL_ERR_NO_SPACE);
        std::uint8_t key[12];
        // The key names the first fork block of this record. If the fork record covers 40 blocks,
        // the first overflow key starts at 40, which is what MapBlock relies on when it steps
        // back.
        ExtentKey(key, forkType, cnid, recordStart);
        VexlStatus st = extents_.Insert(key, record, kExtentRecordSize);
        if (st != VEXL_SUCCESS) return st;
    }
    return VEXL_SUCCESS;
}

// Changes the block count and extents of a fork in memory and in the overflow tree. Storing a
// file's changed fork record in the catalog is the caller's part. Without a given run list a
// private one serves for the call.
VexlStatus HfsVolume::ResizeFork(RunList* given, std::uint8_t* fork, std::uint8_t forkType, std::uint32_t cnid,
                                 std::uint64_t size) noexcept {
    if (fork == nullptr) return VEXL_ERR_INVALID_PARAMETER;
    RunList local;
    RunList* runs = given;
    if (runs == nullptr) {
        if (local.Init(memory_, RunList::kUnlimited) != VEXL_SUCCESS) return VEXL_ERR_NO_MEMORY;
        runs = &local;
    }
    const std::uint32_t oldBlocks = LoadBe32(fork + kForkTotalBlocks);
    // Rounds up to whole blocks: 10000 bytes in 4096-byte blocks need 3.
    const std::uint64_t wanted = (size + blockSize_ - 1) >> blockShift_;
    if (wanted > 0xFFFFFFFFull) return VEXL_ERR_NO_SPACE;
    const std::uint32_t newBlocks = static_cast<std::uint32_t>(wanted);
    // Every run of the fork, so that the extents can be written whole.
    for (std::uint32_t b = 0; b < oldBlocks;) {
        std::uint32_t volumeBlock = 0;
        std::uint32_t run = 0;
        VexlStatus st = MapBlock(*runs, fork, forkType, cnid, b, &volumeBlock, &run);
        if (st != VEXL_SUCCESS) return st;
        // A run may extend past the old total, so the step is limited to it.
        b += run < oldBlocks - b ? run : oldBlocks - b;
    }
    if (newBlocks < oldBlocks) {
        for (std::uint32_t b = newBlocks; b < oldBlocks;) {
            std::uint32_t volumeBlock = 0;
            std::uint32_t run = 0;
            VexlStatus st = MapBlock(*runs, fork, forkType, cnid, b, &volumeBlock, &run);
            if (st != VEXL_SUCCESS) return st;
            const std::uint32_t n = run < oldBlocks - b ? run : oldBlocks - b;
            FreeBlocks(volumeBlock, n);
            b += n;
        }
        // Cut only after the loop, which still needs these runs to know which volume blocks to
        // free.
        runs->TruncateAt(Vexl::Vcn(newBlocks));
    } else if (newBlocks > oldBlocks) {
        // Runs past the recorded total would collide with the new ones, which are added from this
        // block on.
        runs->TruncateAt(Vexl::Vcn(oldBlocks));
        std::uint32_t hint = 0;
        if (oldBlocks > 0) {
            std::uint32_t volumeBlock = 0;
            std::uint32_t run = 0;
            VexlStatus st = MapBlock(*runs, fork, forkType, cnid, oldBlocks - 1, &volumeBlock, &run);
            if (st != VEXL_SUCCESS) return st;
            // Asking for the block right after the fork's last one lets the growth continue the
            // same extent where possible.
            hint = volumeBlock + 1;
        }
        std::uint32_t have = oldBlocks;
        std::uint32_t ask = newBlocks - oldBlocks;
        while (have < newBlocks) {
            std::uint32_t need = newBlocks - have;
            if (ask > need) ask = need;
            std::uint32_t start = 0;
            std::uint32_t got = 0;
            VexlStatus st = AllocateBlocks(hint, ask, &start, &got, cnid < kFirstUserCnid);
            // Blocks the list could not take are freed here, because the rollback below walks only
            // blocks already in the list.
            if (st == VEXL_SUCCESS && !runs->AddRange(Vexl::Vcn(have), Vexl::Lcn(start), got)) {
                FreeBlocks(start, got);
                st = VEXL_ERR_NO_MEMORY;
            }
            if (st != VEXL_SUCCESS) {
                // Give back what this growth took.
                for (std::uint32_t b = oldBlocks; b < have;) {
                    Vexl::Lcn lcn;
                    std::uint32_t run = 0;
                    // Looked up in the list alone: the new blocks are in no extent record yet, so
                    // MapBlock could not load them.
                    if (!runs->Lookup(Vexl::Vcn(b), &lcn, &run)) break;
                    const std::uint32_t n = run < have - b ? run : have - b;
                    FreeBlocks(lcn.value(), n);
                    b += n;
                }
                runs->TruncateAt(Vexl::Vcn(oldBlocks));
                return VEXL_FAIL(kModule, st);
            }
            have += got;
            hint = start + got;
            // The next request is no larger than the last grant. If 100 blocks are needed and 40
            // come, 40 are asked for next, then the remaining 20.
            ask = got;
        }
    }
    if (newBlocks != oldBlocks) {
        std::uint8_t before[kForkSize];
        // WriteExtents overwrites the fork record before it inserts overflow records, so a later
        // failure needs this copy.
        memory_->Copy(before, fork, kForkSize);
        VexlStatus st = WriteExtents(*runs, fork, forkType, cnid, newBlocks);
        if (st != VEXL_SUCCESS) {
            // A growth whose extents cannot be recorded gives its blocks back and leaves the fork as it was.
            if (newBlocks > oldBlocks) {
                for (std::uint32_t b = oldBlocks; b < newBlocks;) {
                    Vexl::Lcn lcn;
                    std::uint32_t run = 0;
                    if (!runs->Lookup(Vexl::Vcn(b), &lcn, &run)) break;
                    const std::uint32_t n = run < newBlocks - b ? run : newBlocks - b;
                    FreeBlocks(lcn.value(), n);
                    b += n;
                }
                runs->TruncateAt(Vexl::Vcn(oldBlocks));
                memory_->Copy(fork, before, kForkSize);
            }
            return VEXL_FAIL(kModule, st);
        }
    }
    // The sizes change only after the extents are written. Growing from 5000 to 6000 bytes in
    // 4096-byte blocks stays at 2 blocks, and only the logical size is stored.
    StoreBe64(fork + kForkLogicalSize, size);
    StoreBe32(fork + kForkTotalBlocks, newBlocks);
    // True only for a fork lying in the volume header itself, which then has to be written,
    // alternate copy included.
    if (SpecialFork(cnid) == fork) {
        headerChanged_ = true;
        alternatePending_ = true;
    }
    return VEXL_SUCCESS;
}

// Hands out the one shared object per id, with a reference the caller gives back through Release.
// A new object has no file yet: SetRecord must fill it before it is used.
HfsFork* HfsVolume::GetFork(std::uint32_t cnid) noexcept {
    for (HfsFork* f = forks_; f != nullptr; f = f->next) {
        if (f->refs != 0 && f->Cnid() == cnid) {
            ++f->refs;
            return f;
        }
    }
    HfsFork* f = new (memory_) HfsFork(this);
    if (f == nullptr) return nullptr;
    f->refs = 1;
    f->next = forks_;
    forks_ = f;
    return f;
}

// Takes no reference, so the caller must not release the result or keep it past the current
// operation.
HfsFork* HfsVolume::OpenFork(std::uint32_t cnid) noexcept {
    for (HfsFork* f = forks_; f != nullptr; f = f->next) {
        if (f->refs != 0 && f->Cnid() == cnid) return f;
    }
    return nullptr;
}

// The last reference unlinks and deletes the object. Pending times are not written here;
// FlushTimes has to come first.
void HfsVolume::DropFork(HfsFork* fork) noexcept {
    if (fork == nullptr || fork->refs == 0 || --fork->refs != 0) return;
    for (HfsFork** p = &forks_; *p != nullptr; p = &(*p)->next) {
        if (*p == fork) {
            *p = fork->next;
            break;
        }
    }
    delete fork;
}

// ---------------------------------------------------------------- HfsFork

HfsFork::HfsFork(HfsVolume* volume) noexcept : volume_(volume) {
    runs_.Init(volume->Memory(), RunList::kUnlimited);
    resourceRuns_.Init(volume->Memory(), RunList::kUnlimited);
}

HfsFork::~HfsFork() = default;

VexlStatus HfsFork::SetRecord(const std::uint8_t* key, const std::uint8_t* record, std::uint32_t holder) noexcept {
    volume_->Memory()->Copy(record_, record, kFileRecordSize);
    // The length field does not count its own two bytes. The copy is capped at the size of the key
    // buffer.
    const std::uint32_t k = 2 + LoadBe16(key);
    volume_->Memory()->Copy(key_, key, k <= kKeyBufferSize ? k : kKeyBufferSize);
    holder_ = holder;
    // The cached runs belong to the previous record; emptied, they are loaded again from the new
    // one on the next access.
    runs_.TruncateAt(Vexl::Vcn(0));
    resourceRuns_.TruncateAt(Vexl::Vcn(0));
    return VEXL_SUCCESS;
}

VexlStatus HfsFork::ReadWrite(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done,
                              bool write, std::uint8_t forkType) noexcept {
    *done = 0;
    const bool resource = forkType == kForkResource;
    RunList& runs = resource ? resourceRuns_ : runs_;
    std::uint8_t* fork = record_ + (resource ? kCrResourceFork : kCrDataFork);
    bool grown = false;
    if (write && length != 0) {
        const std::uint64_t end = offset + length;
        // Only a write ending past the logical size grows the fork: 100 bytes at offset 950 of a
        // 1000-byte file end at 1050 and do, while the same write at 900 does not.
        if (end > LoadBe64(fork + kForkLogicalSize)) {
            // The blocks are marked used on the disk first, then they get their bytes, and only then
            // does the catalog name them with the new size: a cut in between leaves the file as it
            // was (and at worst blocks that nothing names), never a size over blocks of old bytes.
            VexlStatus st = volume_->ResizeFork(&runs, fork, forkType, Cnid(), end);
            if (st == VEXL_SUCCESS) st = volume_->PersistAllocation();
            if (st != VEXL_SUCCESS) return st;
            grown = true;
        }
    }
    // Clipping does not shorten a write here, because the growth above has already moved the
    // logical size to its end.
    VexlStatus st = volume_->ReadWriteFork(runs, fork, forkType, Cnid(), offset, buffer, length, done, write, true);
    if (grown) {
        // The new size and extents go to the catalog with the growth, not only with the times.
        const VexlStatus recorded = UpdateCatalog(nullptr, nullptr, nullptr, nullptr);
        // An error from the transfer takes precedence over one from the catalog update.
        if (st == VEXL_SUCCESS) st = recorded;
    }
    TimeSource* time = volume_->Time();
    if (write && *done != 0 && time != nullptr) {
        // Times are only noted in memory, sparing a catalog update per transfer; FlushTimes stores
        // them.
        pendingModify_ = pendingAccess_ = LocalNow(time);
        timesPending_ = true;
    } else if (!write && *done != 0 && time != nullptr && (volume_->Options() & 0x40000000u) != 0) {
        pendingAccess_ = LocalNow(time);
        timesPending_ = true;
    }
    return st;
}

VexlStatus HfsFork::SetSize(std::uint64_t size, std::uint8_t forkType) noexcept {
    const bool resource = forkType == kForkResource;
    std::uint8_t* fork = record_ + (resource ? kCrResourceFork : kCrDataFork);
    // An unchanged size touches neither the catalog nor the times.
    if (size == LoadBe64(fork + kForkLogicalSize)) return VEXL_SUCCESS;
    VexlStatus st = volume_->ResizeFork(resource ? &resourceRuns_ : &runs_, fork, forkType, Cnid(), size);
    if (st == VEXL_SUCCESS) st = UpdateCatalog(nullptr, nullptr, nullptr, nullptr);
    if (st != VEXL_SUCCESS) return st;
    TimeSource* time = volume_->Time();
    if (time != nullptr) {
        pendingModify_ = pendingAccess_ = LocalNow(time);
        timesPending_ = true;
    }
    return VEXL_SUCCESS;
}

VexlStatus HfsFork::UpdateCatalog(const std::uint32_t* attributes, const std::uint64_t* creation,
                                  const std::uint64_t* access, const std::uint64_t* modification) noexcept {
    std::uint8_t record[kFileRecordSize];
    // Hands over both fork records, which lie side by side from the data fork on, so sizes and
    // extents of either fork are stored whichever one changed.
    VexlStatus st = volume_->UpdateRecord(key_, attributes, creation, access, modification, record_ + kCrDataFork,
                                          Cnid(), record);
    if (st != VEXL_SUCCESS) return st;
    // Only the part before the forks is taken back; the fork records held here are already the
    // current ones.
    volume_->Memory()->Copy(record_, record, kCrDataFork);
    return VEXL_SUCCESS;
}

VexlStatus HfsFork::FlushTimes() noexcept {
    if (!timesPending_) return VEXL_SUCCESS;
    // Zero stands for no pending time, and null is passed for it.
    VexlStatus st = UpdateCatalog(nullptr, nullptr, pendingAccess_ != 0 ? &pendingAccess_ : nullptr,
                                  pendingModify_ != 0 ? &pendingModify_ : nullptr);
    // On failure the pending times stay, so a later call tries again.
    if (st != VEXL_SUCCESS) return st;
    pendingAccess_ = pendingModify_ = 0;
    timesPending_ = false;
    return VEXL_SUCCESS;
}

// May delete this object; the caller must not touch it afterwards.
void HfsFork::Release() noexcept { volume_->DropFork(this); }

// The shrink calls this once the catalog names the moved blocks. Cached runs still point at the
// old blocks, which are about to be freed, so both lists are emptied together with the replacement
// of the fork records.
void HfsFork::ForksMoved(const std::uint8_t* forks) noexcept {
    volume_->Memory()->Copy(record_ + kCrDataFork, forks, 2 * kForkSize);
    runs_.TruncateAt(Vexl::Vcn(0));
    resourceRuns_.TruncateAt(Vexl::Vcn(0));
}
