// HFS+ shrinking (control codes 33 and 34). Free blocks at the end are simply cut off; when used
// blocks lie beyond the new end the file system is checked first, then the special files, the
// journal and every file's forks are moved below the new end, one fork per transaction: the data is
// copied straight to blocks nothing refers to yet, and the transaction that points the fork at them
// frees the old ones. A fork whose moved blocks need more extent records than it had ("unsafe":
// the extents-overflow tree is reorganised) is moved only when the user agrees.
#include "hfs.h"

using namespace Vexl::hfs;
using Vexl::StoreBe32;
using Vexl::StoreBe64;

namespace {

constexpr char kModule[] = "hfs\\shrhfs";
constexpr std::uint64_t kMinimumBytes = 0x2000000;  // 32 MiB
constexpr std::uint64_t kKeepFreeBytes = 0x800000;  // left free by a relocating shrink's limit
constexpr std::uint64_t kCopyBytes = 0x200000;
constexpr std::uint32_t kModeFast = 0x1;
constexpr std::uint32_t kModeKeepJournal = 0x2;
// Journal info block fields (big-endian).
constexpr std::uint32_t kJibFlags = 0;
constexpr std::uint32_t kJibOffset = 36;
constexpr std::uint32_t kJibSize = 44;
constexpr std::uint32_t kJournalNeedInit = 0x4;

constexpr char kAskUnsafe[] = "There are no free continues space to perform safe shrinking\nDo you want to shrink unsafe?";

std::uint32_t BlocksFor(std::uint64_t bytes, std::uint32_t blockShift) noexcept {
    return static_cast<std::uint32_t>((bytes + (1ull << blockShift) - 1) >> blockShift);
}

// Extent records beyond the fork record that n extents need.
std::uint32_t OverflowRecords(std::uint32_t n) noexcept {
    return n <= kExtentsPerRecord ? 0 : (n - kExtentsPerRecord + kExtentsPerRecord - 1) / kExtentsPerRecord;
}

}  // namespace

// The working state of one shrink.
struct HfsShrinker {
    HfsVolume* v;
    ProgressSink* sink;
    std::uint32_t target = 0;  // new total blocks
    std::uint32_t tail = 0;    // blocks of the alternate header
    std::uint32_t limit = 0;   // target - tail: every block at or beyond it must go
    bool unsafe = false;       // the user agreed to rebuild extent records
    bool started = false;      // the volume is being changed
    std::uint64_t toMove = 0;
    std::uint64_t moved = 0;
    std::uint32_t journalCnid = 0;  // the journal's files, moved with the journal only
    std::uint32_t infoCnid = 0;
    RunList old;
    RunList fresh;
    RunList taken;    // blocks given to the fork being moved, given back when it is not
    RunList release;  // the moved forks' old blocks, freed once their new extents are written
    std::uint32_t releaseAt = 0;
    Vexl::MemBuffer<std::uint8_t> buffer;
    std::uint32_t bufferBlocks = 0;

    HfsShrinker(HfsVolume* volume, ProgressSink* progress) noexcept : v(volume), sink(progress) {
        tail = v->blockSize_ == 512 ? 2 : 1;
    }

    void Say(const char* text) noexcept {
        if (sink != nullptr) sink->Message(1, "%s", text);
    }
    VexlStatus Refuse(const char* text, VexlStatus status) noexcept {
        Say(text);
        return VEXL_FAIL(kModule, status);
    }
    VexlStatus Notice(const char* text, VexlStatus status) noexcept {
        if (sink != nullptr) sink->Ask(VEXL_ASK_NOTICE, "%s", text);
        return VEXL_FAIL(kModule, status);
    }
    bool Cancelled() noexcept { return sink != nullptr && sink->IsCancelled(0); }
    void ReportMoved() noexcept {
        if (sink != nullptr) sink->SetDone(&moved);
    }

    // ---- where things are

    // Every run of a fork, loaded into runs (overflow records included), each checked against the volume.
    VexlStatus LoadRuns(RunList& runs, const std::uint8_t* fork, std::uint8_t forkType, std::uint32_t cnid) noexcept {
        runs.TruncateAt(Vexl::Vcn(0));
        const std::uint32_t total = LoadBe32(fork + kForkTotalBlocks);
        for (std::uint32_t b = 0; b < total;) {
            std::uint32_t volumeBlock = 0;
            std::uint32_t run = 0;
            VexlStatus st = v->MapBlock(runs, fork, forkType, cnid, b, &volumeBlock, &run);
            if (st != VEXL_SUCCESS) return st;
            if (run == 0) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
            const std::uint32_t n = run < total - b ? run : total - b;
            if (volumeBlock >= v->totalBlocks_ || n > v->totalBlocks_ - volumeBlock) {
                return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
            }
            b += n;
        }
        runs.TruncateAt(Vexl::Vcn(total));
        return VEXL_SUCCESS;
    }

    // Calls visit(first block, count) for every run of a fork until it answers a failure.
    template <class Visit>
    VexlStatus EachRun(const std::uint8_t* fork, std::uint8_t forkType, std::uint32_t cnid, Visit&& visit) noexcept {
        VexlStatus st = LoadRuns(old, fork, forkType, cnid);
        Vexl::Vcn vcn;
        Vexl::Lcn lcn;
        std::uint32_t count = 0;
        for (std::uint32_t i = 0; st == VEXL_SUCCESS && old.GetRun(i, &vcn, &lcn, &count); ++i) {
            st = visit(lcn.value(), count);
        }
        return st;
    }

    // The block after the last one a fork uses (0 when it has none).
    VexlStatus ForkEndBlock(const std::uint8_t* fork, std::uint8_t forkType, std::uint32_t cnid,
                            std::uint32_t* end) noexcept {
        *end = 0;
        return EachRun(fork, forkType, cnid, [end](std::uint32_t first, std::uint32_t count) noexcept {
            if (first + count > *end) *end = first + count;
            return VEXL_SUCCESS;
        });
    }

    // The journal info block's number and the journal area in blocks (from the info block).
    struct JournalPlace {
        std::uint32_t info = 0;
        std::uint32_t start = 0;
        std::uint32_t blocks = 0;
    };
    VexlStatus Journal(JournalPlace* place, std::uint8_t* infoSector) noexcept {
        place->info = LoadBe32(v->header_ + kVhJournalInfoBlock);
        if (place->info >= v->totalBlocks_) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        VexlStatus st = v->SectorIo(static_cast<std::uint64_t>(place->info) << v->blockToSector_, 1, infoSector, false);
        if (st != VEXL_SUCCESS) return VEXL_FAIL(kModule, st);
        const std::uint64_t offset = LoadBe64(infoSector + kJibOffset);
        const std::uint64_t size = LoadBe64(infoSector + kJibSize);
        const std::uint64_t start = offset >> v->blockShift_;
        const std::uint64_t blocks = (size + v->blockSize_ - 1) >> v->blockShift_;
        if (start >= v->totalBlocks_ || blocks > v->totalBlocks_ - start) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        place->start = static_cast<std::uint32_t>(start);
        place->blocks = static_cast<std::uint32_t>(blocks);
        return VEXL_SUCCESS;
    }
    bool HasJournal() const noexcept { return (LoadBe32(v->header_ + kVhAttributes) & kAttrJournaled) != 0; }

    std::uint32_t FastLimit() const noexcept {
        std::uint32_t end = v->totalBlocks_ > tail ? v->totalBlocks_ - tail : 0;
        while (end > 0 && v->bitmap_.IsBitClear(end - 1)) --end;
        return end + tail;
    }

    std::uint32_t AtLeastMinimum(std::uint32_t blocks) const noexcept {
        const std::uint32_t minimum = BlocksFor(kMinimumBytes, v->blockShift_);
        if (blocks >= minimum) return blocks;
        return minimum < v->totalBlocks_ ? minimum : v->totalBlocks_;
    }

    // ---- the check pass

    VexlStatus CheckRange(Bitmap& check, std::uint32_t start, std::uint32_t count) noexcept {
        if (!check.IsRangeClear(start, count)) return Notice("Crosslinked blocks! Run fsck for this volume", VEXL_ERR_CORRUPT);
        check.MarkUsed(start, count);
        if (sink != nullptr) {
            const std::uint64_t n = count;
            sink->Advance(&n);
        }
        if (!v->bitmap_.IsRangeSet(start, count)) return Notice("Incorrect bitmap! Run fsck for this volume", VEXL_ERR_CORRUPT);
        return VEXL_SUCCESS;
    }

    VexlStatus CheckFork(Bitmap& check, const std::uint8_t* fork, std::uint8_t forkType, std::uint32_t cnid) noexcept {
        return EachRun(fork, forkType, cnid, [&](std::uint32_t first, std::uint32_t count) noexcept {
            return CheckRange(check, first, count);
        });
    }

    static bool CheckBadRun(void* context, std::uint32_t start, std::uint32_t count) noexcept {
        auto* c = static_cast<std::pair<HfsShrinker*, Bitmap*>*>(context);
        return c->first->CheckRange(*c->second, start, count) == VEXL_SUCCESS;
    }

    // Walks every catalog record in key order from the start; calls back with each file record.
    template <class Visit>
    VexlStatus EachFile(Visit&& visit) noexcept {
        std::uint8_t key[kKeyBufferSize] = {};
        std::uint8_t record[kRecordBufferSize];
        StoreBe16Key(key);
        bool found = false;
        VexlStatus st = v->catalog_.Seek(key, &found);
        if (st == VEXL_ERR_NOT_FOUND) return VEXL_SUCCESS;
        if (st != VEXL_SUCCESS) return st;
        std::int32_t delta = found ? 0 : 1;
        for (;;) {
            std::uint32_t length = 0;
            st = v->catalog_.Step(delta, key, sizeof key, record, sizeof record, &length);
            if (st == VEXL_ERR_NOT_FOUND) return VEXL_SUCCESS;
            if (st != VEXL_SUCCESS) return st;
            if (length >= kFileRecordSize && LoadBe16(record) == kRecFile) {
                if (LoadBe32(record + kCrCnid) < kFirstUserCnid) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
                bool stop = false;
                st = visit(key, record, &stop);
                if (st != VEXL_SUCCESS || stop) return st;
                if (Cancelled()) return VEXL_FAIL(kModule, VEXL_ERR_CANCELLED);
                // The visit may have changed the tree: find the record again and go on after it.
                st = v->catalog_.Seek(key, &found);
                if (st != VEXL_SUCCESS) return st;
            }
            delta = 1;
        }
    }
    static void StoreBe16Key(std::uint8_t* key) noexcept { Vexl::StoreBe16(key, 6); }

    // Every fork's blocks marked once in a bitmap of our own, which must equal the volume's: the
    // blocks still to move are the used ones between the new and the old end.
    VexlStatus CheckFileSystem() noexcept {
        Say("Checking filesystem...");
        Bitmap check(v->memory_);
        if (!check.Reset(v->totalBlocks_, false)) return VEXL_ERR_NO_MEMORY;
        const std::uint32_t head = BlocksFor(1536, v->blockShift_);
        if (sink != nullptr) {
            const std::uint64_t total = v->bitmap_.GetUsedCount();
            const std::uint64_t done = head + tail;
            sink->SetTotal(&total);
            sink->SetDone(&done);
        }
        check.MarkUsed(0, head);
        check.MarkUsed(v->totalBlocks_ - tail, tail);
        static constexpr std::uint32_t kSpecial[] = {kCnidAllocation, kCnidExtents, kCnidCatalog, kCnidAttributes,
                                                     kCnidStartup};
        for (std::uint32_t cnid : kSpecial) {
            VexlStatus st = CheckFork(check, v->SpecialFork(cnid), kForkData, cnid);
            if (st != VEXL_SUCCESS) return st;
        }
        std::pair<HfsShrinker*, Bitmap*> context{this, &check};
        VexlStatus st = v->WalkBadBlocks(&CheckBadRun, &context);
        if (st == VEXL_ERR_MORE_DATA) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        if (st != VEXL_SUCCESS) return st;
        st = EachFile([&](const std::uint8_t*, const std::uint8_t* record, bool*) noexcept -> VexlStatus {
            const std::uint32_t cnid = LoadBe32(record + kCrCnid);
            VexlStatus s = CheckFork(check, record + kCrDataFork, kForkData, cnid);
            if (s == VEXL_SUCCESS) s = CheckFork(check, record + kCrResourceFork, kForkResource, cnid);
            return s;
        });
        if (st != VEXL_SUCCESS) return st;
        // A journal that is no file of the catalog holds its blocks too.
        if (HasJournal()) {
            std::uint8_t info[4096];
            if (v->sectorSize_ > sizeof info) return VEXL_FAIL(kModule, VEXL_ERR_NOT_IMPLEMENTED);
            JournalPlace place;
            st = Journal(&place, info);
            if (st != VEXL_SUCCESS) return st;
            check.MarkUsed(place.info, 1);
            check.MarkUsed(place.start, place.blocks);
        }
        // Both bitmaps, bit for bit below the total.
        for (std::uint32_t b = 0; b < v->totalBlocks_;) {
            if ((b & 7) == 0 && v->totalBlocks_ - b >= 4096) {
                std::uint8_t mine[512];
                std::uint8_t theirs[512];
                if (check.ReadBytes(mine, b / 8, 512) != VEXL_SUCCESS ||
                    v->bitmap_.ReadBytes(theirs, b / 8, 512) != VEXL_SUCCESS ||
                    v->memory_->Compare(mine, theirs, 512) != 0) {
                    return Notice("Lost blocks! Run fsck for this volume", VEXL_ERR_CORRUPT);
                }
                b += 4096;
                continue;
            }
            if (check.IsBitClear(b) != v->bitmap_.IsBitClear(b)) {
                return Notice("Lost blocks! Run fsck for this volume", VEXL_ERR_CORRUPT);
            }
            ++b;
        }
        toMove = 0;
        for (std::uint32_t b = limit; b < v->totalBlocks_ - tail; ++b) toMove += check.IsBitClear(b) ? 0 : 1;
        return VEXL_SUCCESS;
    }

    // ---- moving

    // Copies blocks to ones nothing refers to yet: straight to the device, past any open transaction.
    VexlStatus CopyBlocks(std::uint32_t from, std::uint32_t to, std::uint32_t count) noexcept {
        while (count != 0) {
            const std::uint32_t n = count < bufferBlocks ? count : bufferBlocks;
            VexlStatus st = v->BlockIo(from, n, buffer.data(), false);
            if (st != VEXL_SUCCESS) return st;
            const std::uint64_t sector = (static_cast<std::uint64_t>(to) << v->blockToSector_) + v->wrapperOffset_;
            st = v->device_->Write(&sector, buffer.data(), n << v->blockToSector_);
            if (st != VEXL_SUCCESS) return st;
            from += n;
            to += n;
            count -= n;
            if (Cancelled()) return VEXL_FAIL(kModule, VEXL_ERR_CANCELLED);
        }
        return VEXL_SUCCESS;
    }

    void GiveBackTaken() noexcept {
        Vexl::Vcn vcn;
        Vexl::Lcn lcn;
        std::uint32_t count = 0;
        for (std::uint32_t i = 0; taken.GetRun(i, &vcn, &lcn, &count); ++i) v->FreeBlocks(lcn.value(), count);
        taken.TruncateAt(Vexl::Vcn(0));
    }

    // Moves the fork's blocks at or beyond the limit below it and rewrites its extents (the fork
    // record in place, the overflow records in the tree). *changed: the fork record changed.
    VexlStatus MoveFork(std::uint8_t* fork, std::uint8_t forkType, std::uint32_t cnid, bool* changed) noexcept {
        *changed = false;
        const std::uint32_t total = LoadBe32(fork + kForkTotalBlocks);
        if (total == 0) return VEXL_SUCCESS;
        VexlStatus st = LoadRuns(old, fork, forkType, cnid);
        if (st != VEXL_SUCCESS) return st;
        Vexl::Vcn vcn;
        Vexl::Lcn lcn;
        std::uint32_t count = 0;
        bool beyond = false;
        for (std::uint32_t i = 0; old.GetRun(i, &vcn, &lcn, &count); ++i) beyond = beyond || lcn.value() + count > limit;
        if (!beyond) return VEXL_SUCCESS;
        const std::uint64_t logical = (LoadBe64(fork + kForkLogicalSize) + v->blockSize_ - 1) >> v->blockShift_;
        fresh.TruncateAt(Vexl::Vcn(0));
        taken.TruncateAt(Vexl::Vcn(0));
        std::uint32_t takenAt = 0;
        for (std::uint32_t i = 0; st == VEXL_SUCCESS && old.GetRun(i, &vcn, &lcn, &count); ++i) {
            const std::uint32_t keep = lcn.value() >= limit ? 0 : (count < limit - lcn.value() ? count : limit - lcn.value());
            if (keep != 0 && !fresh.AddRange(vcn, lcn, keep)) st = VEXL_ERR_NO_MEMORY;
            std::uint32_t at = vcn.value() + keep;
            std::uint32_t from = lcn.value() + keep;
            std::uint32_t rest = count - keep;
            while (st == VEXL_SUCCESS && rest != 0) {
                std::uint32_t start = 0;
                std::uint32_t got = 0;
                st = v->AllocateBlocks(0, rest, &start, &got, true);
                if (st == VEXL_ERR_NO_SPACE) st = v->AllocateBlocks(0, rest, &start, &got, false);
                if (st != VEXL_SUCCESS) break;
                if (!taken.AddRange(Vexl::Vcn(takenAt), Vexl::Lcn(start), got)) {
                    v->FreeBlocks(start, got);
                    st = VEXL_ERR_NO_MEMORY;
                    break;
                }
                takenAt += got;
                if (!fresh.AddRange(Vexl::Vcn(at), Vexl::Lcn(start), got)) {
                    st = VEXL_ERR_NO_MEMORY;
                    break;
                }
                // Blocks past the logical size hold nothing worth copying.
                const std::uint32_t copy = at >= logical ? 0 : static_cast<std::uint32_t>(got < logical - at ? got : logical - at);
                st = CopyBlocks(from, start, copy);
                at += got;
                from += got;
                rest -= got;
            }
        }
        if (st == VEXL_SUCCESS && cnid == kCnidExtents && fresh.RunCount() > kExtentsPerRecord) st = VEXL_ERR_NO_SPACE;
        if (st == VEXL_SUCCESS && !unsafe && OverflowRecords(fresh.RunCount()) > OverflowRecords(old.RunCount())) {
            // The extents no longer fit the records the fork has: the overflow tree must be rebuilt.
            if (sink == nullptr || sink->Ask(VEXL_ASK_YESNO, "%s", kAskUnsafe) != VEXL_ANSWER_YES) {
                st = VEXL_ERR_CANCELLED;
            } else {
                unsafe = true;
            }
        }
        if (st != VEXL_SUCCESS) {
            GiveBackTaken();
            return VEXL_FAIL(kModule, st);
        }
        for (std::uint32_t i = 0; old.GetRun(i, &vcn, &lcn, &count); ++i) {
            if (lcn.value() + count <= limit) continue;
            const std::uint32_t from = lcn.value() > limit ? lcn.value() : limit;
            if (!release.AddRange(Vexl::Vcn(releaseAt), Vexl::Lcn(from), lcn.value() + count - from)) {
                GiveBackTaken();
                return VEXL_ERR_NO_MEMORY;
            }
            releaseAt += lcn.value() + count - from;
            moved += lcn.value() + count - from;
        }
        taken.TruncateAt(Vexl::Vcn(0));
        ReportMoved();
        *changed = true;
        return v->WriteExtents(fresh, fork, forkType, cnid, total);
    }

    // The old blocks of the forks just moved go free, once nothing refers to them (on a volume without
    // a journal: the new blocks were marked used, then the extents written, and only now this).
    VexlStatus ReleaseOld() noexcept {
        VexlStatus st = v->FlushState();
        if (st != VEXL_SUCCESS) return st;
        Vexl::Vcn vcn;
        Vexl::Lcn lcn;
        std::uint32_t count = 0;
        for (std::uint32_t i = 0; release.GetRun(i, &vcn, &lcn, &count); ++i) v->FreeBlocks(lcn.value(), count);
        release.TruncateAt(Vexl::Vcn(0));
        releaseAt = 0;
        return v->FlushState();
    }

    // A special file's fork, in its own transaction; the header takes its new extents.
    VexlStatus MoveSpecial(std::uint32_t cnid) noexcept {
        return ::Journaled(v, [&]() noexcept -> VexlStatus {
            // What the tree headers and bitmap hold in memory reaches the blocks about to be copied.
            VexlStatus st = v->FlushState();
            if (st != VEXL_SUCCESS) return st;
            bool changed = false;
            st = MoveFork(v->SpecialFork(cnid), kForkData, cnid, &changed);
            if (!changed) return st;
            if (cnid == kCnidAllocation) v->allocationRuns_.TruncateAt(Vexl::Vcn(0));
            if (cnid == kCnidCatalog) v->catalog_.ForgetRuns();
            if (cnid == kCnidExtents) v->extents_.ForgetRuns();
            v->headerChanged_ = true;
            v->alternatePending_ = true;
            return st != VEXL_SUCCESS ? st : ReleaseOld();
        });
    }

    // A file's forks, in one transaction; the catalog record and an open fork take the new extents.
    VexlStatus MoveFile(const std::uint8_t* key, const std::uint8_t* record) noexcept {
        const std::uint32_t cnid = LoadBe32(record + kCrCnid);
        std::uint8_t forks[2 * kForkSize];
        v->memory_->Copy(forks, record + kCrDataFork, sizeof forks);
        return ::Journaled(v, [&]() noexcept -> VexlStatus {
            bool dataChanged = false;
            bool resourceChanged = false;
            VexlStatus st = MoveFork(forks, kForkData, cnid, &dataChanged);
            if (st == VEXL_SUCCESS) st = MoveFork(forks + kForkSize, kForkResource, cnid, &resourceChanged);
            if (!dataChanged && !resourceChanged) return st;
            VexlStatus written = v->FlushState();  // the new blocks are marked used before anything names them
            if (written == VEXL_SUCCESS) {
                written = v->UpdateRecord(key, nullptr, nullptr, nullptr, nullptr, forks, cnid, nullptr);
            }
            if (written == VEXL_SUCCESS) {
                HfsFork* open = v->OpenFork(cnid);
                if (open != nullptr) open->ForksMoved(forks);
                written = ReleaseOld();
            }
            return st != VEXL_SUCCESS ? st : written;
        });
    }

    // Points a journal file's catalog record (".journal", ".journal_info_block") at its new blocks.
    VexlStatus MoveJournalFile(const char16_t* name, std::uint32_t length, std::uint32_t start,
                               std::uint32_t blocks) noexcept {
        std::uint8_t key[kKeyBufferSize];
        std::uint8_t record[kRecordBufferSize];
        VexlStatus st = v->LookupByName(kCnidRoot, VEXL_NAME_UTF16, name, length, record, key);
        if (st == VEXL_ERR_NOT_FOUND) return VEXL_SUCCESS;  // a journal that is no file of the catalog
        if (st != VEXL_SUCCESS) return st;
        if (LoadBe16(record) != kRecFile) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        std::uint8_t forks[2 * kForkSize];
        v->memory_->Copy(forks, record + kCrDataFork, sizeof forks);
        v->memory_->Fill(forks + kForkExtents, 0, kExtentRecordSize);
        StoreBe32(forks + kForkTotalBlocks, blocks);
        StoreBe32(forks + kForkExtents, start);
        StoreBe32(forks + kForkExtents + 4, blocks);
        return v->UpdateRecord(key, nullptr, nullptr, nullptr, nullptr, forks, LoadBe32(record + kCrCnid), nullptr);
    }

    VexlStatus FindJournalFiles() noexcept {
        std::uint8_t key[kKeyBufferSize];
        std::uint8_t record[kRecordBufferSize];
        struct Name {
            const char16_t* name;
            std::uint32_t length;
            std::uint32_t* cnid;
        } names[] = {{u".journal", 8, &journalCnid}, {u".journal_info_block", 19, &infoCnid}};
        for (const Name& n : names) {
            VexlStatus st = v->LookupByName(kCnidRoot, VEXL_NAME_UTF16, n.name, n.length, record, key);
            if (st == VEXL_ERR_NOT_FOUND) continue;
            if (st != VEXL_SUCCESS) return st;
            if (LoadBe16(record) != kRecFile) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
            *n.cnid = LoadBe32(record + kCrCnid);
        }
        return VEXL_SUCCESS;
    }

    // The journal below the limit. Each move is one transaction of the journal as it stands: a new
    // area is taken and the info block that names it is the transaction's last home write (asking
    // for a fresh journal there), so a cut before it replays the whole move from the old journal and
    // a cut after it finds everything written. The journal is opened again at its new place.
    VexlStatus MoveJournal() noexcept {
        if (!HasJournal() || v->journal_ == nullptr) return VEXL_SUCCESS;
        Vexl::MemBuffer<std::uint8_t> info;
        if (!info.Allocate(v->memory_, v->sectorSize_)) return VEXL_ERR_NO_MEMORY;
        JournalPlace place;
        VexlStatus st = Journal(&place, info.data());
        if (st != VEXL_SUCCESS) return st;
        if (place.start + place.blocks > limit) {
            st = ::Journaled(v, [&]() noexcept -> VexlStatus {
                std::uint32_t start = 0;
                std::uint32_t got = 0;
                VexlStatus s = v->AllocateBlocks(0, place.blocks, &start, &got, true);
                if (s != VEXL_SUCCESS) return s;
                v->FreeBlocks(place.start, place.blocks);
                s = MoveJournalFile(u".journal", 8, start, place.blocks);
                if (s == VEXL_SUCCESS) s = v->FlushState();
                if (s != VEXL_SUCCESS) return s;
                StoreBe64(info.data() + kJibOffset, static_cast<std::uint64_t>(start) << v->blockShift_);
                StoreBe32(info.data() + kJibFlags, LoadBe32(info.data() + kJibFlags) | kJournalNeedInit);
                moved += place.blocks;
                return v->SectorIo(static_cast<std::uint64_t>(place.info) << v->blockToSector_, 1, info.data(), true);
            });
            if (st == VEXL_SUCCESS) st = Reopen();
            if (st != VEXL_SUCCESS) return st;
        }
        if (place.info >= limit) {
            st = ::Journaled(v, [&]() noexcept -> VexlStatus {
                std::uint32_t block = 0;
                std::uint32_t got = 0;
                VexlStatus s = v->AllocateBlocks(0, 1, &block, &got, true);
                if (s != VEXL_SUCCESS) return s;
                s = v->BlockIo(place.info, 1, v->scratch_.data(), false);
                if (s == VEXL_SUCCESS) s = v->BlockIo(block, 1, v->scratch_.data(), true);
                if (s != VEXL_SUCCESS) return s;
                v->FreeBlocks(place.info, 1);
                StoreBe32(v->header_ + kVhJournalInfoBlock, block);
                v->headerChanged_ = true;
                moved += 1;
                return MoveJournalFile(u".journal_info_block", 19, block, 1);
            });
            if (st == VEXL_SUCCESS) st = Reopen();
            if (st != VEXL_SUCCESS) return st;
        }
        ReportMoved();
        return VEXL_SUCCESS;
    }

    VexlStatus Reopen() noexcept {
        VexlStatus st = v->CheckJournal();
        if (st != VEXL_SUCCESS) return st;
        if (v->readOnly_ || v->journal_ == nullptr) return VEXL_FAIL(kModule, VEXL_ERR_CORRUPT);
        return VEXL_SUCCESS;
    }

    VexlStatus ReclaimSpace() noexcept {
        if (old.Init(v->memory_, RunList::kUnlimited) != VEXL_SUCCESS ||
            fresh.Init(v->memory_, RunList::kUnlimited) != VEXL_SUCCESS ||
            taken.Init(v->memory_, RunList::kUnlimited) != VEXL_SUCCESS ||
            release.Init(v->memory_, RunList::kUnlimited) != VEXL_SUCCESS) {
            return VEXL_ERR_NO_MEMORY;
        }
        VexlStatus st = CheckFileSystem();
        if (st != VEXL_SUCCESS) return st;
        std::uint64_t blocks = kCopyBytes >> v->blockShift_;
        if (blocks == 0) blocks = 1;
        bufferBlocks = static_cast<std::uint32_t>(blocks);
        if (!buffer.Allocate(v->memory_, static_cast<std::size_t>(bufferBlocks) << v->blockShift_)) {
            return VEXL_ERR_NO_MEMORY;
        }
        started = true;
        moved = 0;
        if (sink != nullptr) {
            sink->SetTotal(&toMove);
            sink->SetDone(&moved);
        }
        Say("Reclaiming free space...");
        static constexpr std::uint32_t kSpecial[] = {kCnidAllocation, kCnidExtents, kCnidCatalog, kCnidAttributes,
                                                     kCnidStartup};
        for (std::uint32_t cnid : kSpecial) {
            st = MoveSpecial(cnid);
            if (st != VEXL_SUCCESS) return st;
        }
        if (HasJournal()) {
            st = FindJournalFiles();
            if (st == VEXL_SUCCESS) st = MoveJournal();
            if (st != VEXL_SUCCESS) return st;
        }
        if (v->IsRangeFree(limit, v->totalBlocks_ - tail - limit)) return VEXL_SUCCESS;
        return EachFile([&](const std::uint8_t* key, const std::uint8_t* record, bool* stop) noexcept -> VexlStatus {
            const std::uint32_t cnid = LoadBe32(record + kCrCnid);
            if (cnid == journalCnid || cnid == infoCnid) return VEXL_SUCCESS;  // moved with the journal
            VexlStatus s = MoveFile(key, record);
            *stop = s == VEXL_SUCCESS && v->IsRangeFree(limit, v->totalBlocks_ - tail - limit);
            return s;
        });
    }

    // The volume ends at the target: the old alternate header is wiped, the bitmap and its file
    // shrink, the new tail holds the alternate header. One transaction.
    VexlStatus NewHeader() noexcept {
        Say("Format new volume header");
        started = true;
        return ::Journaled(v, [&]() noexcept -> VexlStatus {
            const std::uint32_t oldTotal = v->totalBlocks_;
            std::uint32_t offset = 0;
            const std::uint64_t sector = v->AlternateHeaderSector(&offset);
            if (sector != ~0ull) {
                Vexl::MemBuffer<std::uint8_t> wipe;
                if (!wipe.Allocate(v->memory_, v->sectorSize_)) return VEXL_ERR_NO_MEMORY;
                VexlStatus s = v->SectorIo(sector, 1, wipe.data(), false);
                if (s != VEXL_SUCCESS) return s;
                v->memory_->Fill(wipe.data() + offset, 0, kHeaderSize);
                s = v->SectorIo(sector, 1, wipe.data(), true);
                if (s != VEXL_SUCCESS) return s;
            }
            v->FreeBlocks(oldTotal - tail, tail);
            const std::uint64_t bitmapBytes = ((static_cast<std::uint64_t>(target) + 7) / 8 + v->blockSize_ - 1) &
                                              ~static_cast<std::uint64_t>(v->blockSize_ - 1);
            VexlStatus s = v->ResizeFork(&v->allocationRuns_, v->SpecialFork(kCnidAllocation), kForkData,
                                         kCnidAllocation, bitmapBytes);
            if (s != VEXL_SUCCESS) return s;
            s = v->bitmap_.ResizeTracked(target, true, true);
            if (s != VEXL_SUCCESS) return s;
            v->totalBlocks_ = target;
            v->allocLimit_ = target;
            v->volumeSectors_ = static_cast<std::uint64_t>(target) << v->blockToSector_;
            StoreBe32(v->header_ + kVhTotalBlocks, target);
            v->bitmap_.MarkUsedTracked(target - tail, tail);
            StoreBe32(v->header_ + kVhFreeBlocks, v->bitmap_.GetFreeCount());
            v->headerChanged_ = true;
            v->alternatePending_ = true;
            return v->FlushState();
        });
    }
};

VexlStatus HfsVolume::GetShrinkLimit(bool fast, std::uint32_t mode, std::uint64_t* bytes) noexcept {
    HfsShrinker s(this, nullptr);
    std::uint32_t limit = 0;
    if (fast || (mode & kModeFast) != 0) {
        limit = s.FastLimit();
    } else {
        const std::uint32_t keep = BlocksFor(kKeepFreeBytes, blockShift_);
        const std::uint32_t freeBlocks = LoadBe32(header_ + kVhFreeBlocks);
        const std::uint32_t usable = freeBlocks > keep ? freeBlocks - keep : 0;
        limit = totalBlocks_ - (usable < totalBlocks_ ? usable : totalBlocks_);
        if (usable != 0 && (mode & kModeKeepJournal) != 0) {
            auto atLeast = [&](std::uint64_t end) noexcept {
                if (end + s.tail > limit) limit = static_cast<std::uint32_t>(end + s.tail);
            };
            if (s.HasJournal()) {
                std::uint8_t info[4096];
                if (sectorSize_ > sizeof info) return VEXL_FAIL(kModule, VEXL_ERR_NOT_IMPLEMENTED);
                HfsShrinker::JournalPlace place;
                VexlStatus st = s.Journal(&place, info);
                if (st != VEXL_SUCCESS) return st;
                atLeast(static_cast<std::uint64_t>(place.info) + 1);
                atLeast(static_cast<std::uint64_t>(place.start) + place.blocks);
            }
            if (s.old.Init(memory_, RunList::kUnlimited) != VEXL_SUCCESS) return VEXL_ERR_NO_MEMORY;
            for (std::uint32_t cnid : {kCnidAllocation, kCnidExtents, kCnidCatalog, kCnidAttributes, kCnidStartup}) {
                std::uint32_t end = 0;
                VexlStatus st = s.ForkEndBlock(SpecialFork(cnid), kForkData, cnid, &end);
                if (st != VEXL_SUCCESS) return st;
                atLeast(end);
            }
            if (limit > totalBlocks_) limit = totalBlocks_;
        }
    }
    *bytes = static_cast<std::uint64_t>(s.AtLeastMinimum(limit)) << blockShift_;
    return VEXL_SUCCESS;
}

VexlStatus HfsVolume::Shrink(ProgressSink* sink, std::uint32_t mode, std::uint64_t newSize, bool sized) noexcept {
    HfsShrinker s(this, sink);
    if (sized) {
        if (newSize < kMinimumBytes) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        const std::uint64_t target = newSize >> blockShift_;
        if (target > 0xFFFFFFFFull || target > totalBlocks_) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        if (target == totalBlocks_) return VEXL_SUCCESS;
        s.target = static_cast<std::uint32_t>(target);
        if (sink != nullptr) sink->Begin("Shrinking HFS+ Volume...");
    } else {
        mode = kModeFast | kModeKeepJournal;
        s.target = s.AtLeastMinimum(s.FastLimit());
    }
    const VexlStatus writable = CheckWritable();
    if (writable == VEXL_ERR_CORRUPT) return writable;
    if (writable != VEXL_SUCCESS) {
        return s.Refuse("Can't shrink 'cause volume is mounted in readonly mode", VEXL_ERR_READ_ONLY);
    }
    if ((mode & kModeKeepJournal) != 0 && s.HasJournal()) {
        Vexl::MemBuffer<std::uint8_t> info;
        if (!info.Allocate(memory_, sectorSize_)) return VEXL_ERR_NO_MEMORY;
        HfsShrinker::JournalPlace place;
        VexlStatus st = s.Journal(&place, info.data());
        if (st != VEXL_SUCCESS) return st;
        const std::uint64_t end = (place.info + 1ull > place.start + static_cast<std::uint64_t>(place.blocks))
                                      ? place.info + 1ull
                                      : place.start + static_cast<std::uint64_t>(place.blocks);
        if (s.target < end + s.tail) {
            return s.Refuse("Can't shrink 'cause journal file should be moved", VEXL_ERR_INVALID_PARAMETER);
        }
    }
    if (wrapperOffset_ != 0) return s.Refuse("Can't shrink embedded HFS", VEXL_ERR_INVALID_PARAMETER);
    if (totalBlocks_ - s.target <= s.tail) return VEXL_SUCCESS;
    if (bitmap_.GetFreeCount() < totalBlocks_ - s.target) {
        return s.Refuse("Insufficient space to shrink", VEXL_ERR_NO_SPACE);
    }
    s.limit = s.target - s.tail;
    // Bad blocks cannot move: a bad-block file reaching past the new end would name blocks outside it.
    std::uint32_t limit = s.limit;
    VexlStatus bad = WalkBadBlocks(
        [](void* context, std::uint32_t start, std::uint32_t count) noexcept {
            return start + count <= *static_cast<std::uint32_t*>(context);
        },
        &limit);
    if (bad == VEXL_ERR_MORE_DATA) return VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
    if (bad != VEXL_SUCCESS) return bad;
    // The new tail takes the alternate header: it must be free as well as everything after it.
    const bool tailFree = IsRangeFree(s.limit, totalBlocks_ - s.tail - s.limit);
    if (!tailFree && (mode & kModeFast) != 0) {
        return s.Refuse("Some tail clusters are used. Fast shrink is impossible", VEXL_ERR_INVALID_PARAMETER);
    }
    allocLimit_ = s.limit;
    VexlStatus st = VEXL_SUCCESS;
    if (!tailFree) {
        st = s.ReclaimSpace();
        if (st == VEXL_SUCCESS && !IsRangeFree(s.limit, totalBlocks_ - s.tail - s.limit)) {
            st = VEXL_FAIL(kModule, VEXL_ERR_INVALID_PARAMETER);
        }
    }
    if (st == VEXL_SUCCESS) st = s.NewHeader();
    allocLimit_ = totalBlocks_;
    if (st != VEXL_SUCCESS) {
        // Each move is whole on disk before the next begins, and a cancelled one gave its blocks
        // back; any other failure after the check may leave memory and disk apart, so the volume
        // takes no more changes until it is mounted again.
        if (s.started && st != VEXL_ERR_CANCELLED) {
            readOnly_ = true;
            readOnlyReason_ = "a shrink failed";
        }
        return st;
    }
    st = device_->Flush();
    if (st == VEXL_SUCCESS) s.Say("HFS+ shrinked successfully.");
    return st;
}
