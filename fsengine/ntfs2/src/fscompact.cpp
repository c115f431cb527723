// MFT compaction (files in the free tail of the MFT move down, then $MFT is cut after its last used
// record) and the census of MFT records.
#include "internal.h"
#include "vexl/driver/RangeSet.h"
#include "vexl/driver/Tokens.h"
#include "NtfsDir.h"
#include "NtfsIndex.h"

namespace Vexl {

namespace {

// Packs the MFT, cuts it and counts its records, working for volume control codes whose request
// sits in request_. CtlCompactMft has two phases picked by flag bits: the first moves files out of
// the records behind a computed limit, the second cuts $MFT and its bitmap behind the last used
// record. The second profits from the first but can run alone, and it has to keep recordCount_,
// the bitmap, record 0 and the cached record hints in agreement. CtlCountRecords changes nothing;
// it walks the used records and asks CollectExtendRecords which of them belong to the system.
constexpr char kModule[] = "ntfs2\\fscompact";
#define FAIL(s) VEXL_FAIL(kModule, s)

constexpr std::uint32_t kFirstUserRecord = 24;  // records 0-23 never move and are never cut

// Reads a 32-bit token from the start of the input, so the caller must have checked for at least 4
// bytes. False means the token was not accepted.
bool SinkOf(const void* input, ProgressSink** sink) noexcept { return SinkField(LoadLe32(input), sink); }

// A null sink is allowed, so callers need no test of their own. Advance takes its amount by
// pointer, hence the local.
void Step(ProgressSink* sink) noexcept {
    if (sink == nullptr) return;
    const std::uint64_t one = 1;
    sink->Advance(&one);
}

// Callback for ForEachEntry; context is the RangeSet to fill. Entries too short to hold a name are
// passed over, and so are DOS names, which only repeat a file that has its long name in the same
// index.
VexlStatus CollectOne(const std::uint8_t* entry, std::uint32_t, void* context, bool, std::uint32_t*) noexcept {
    if (EntryKeyLength(entry) < fn::kName || entry[ie::kKey + fn::kNamespace] == fn::kDos) return VEXL_SUCCESS;
    if (!static_cast<RangeSet*>(context)->Add(EntryRecord(entry), 1)) return FAIL(VEXL_ERR_NO_MEMORY);
    return VEXL_SUCCESS;
}

}  // namespace

// Gathers the record numbers of the files listed in directory record 11, which is $Extend on NTFS
// 3.0 and later. On an older volume, or with no root open, the set stays as it was and the call
// succeeds.
VexlStatus NtfsVolume::CollectExtendRecords(RangeSet* set) noexcept {
    auto* root = static_cast<NtfsDir*>(Root());
    if (version_ < 0x300 || root == nullptr) return VEXL_SUCCESS;
    NtfsDir* extend = nullptr;
    VexlStatus s = root->OpenSubdirByRecord(11, &extend);
    if (s == VEXL_SUCCESS) s = extend->ForEachEntry(CollectOne, 0, set);
    // Also reached when the open failed: extend is then still null unless the call set it, and
    // deleting null does nothing.
    delete extend;
    return s;
}

#if NTFS_HAVE_BITMAP

namespace {

// Used records from first on (below the record count).
std::uint32_t UsedRecords(Bitmap* bits, std::uint32_t first) noexcept {
    std::uint32_t used = 0;
    // The bound is the bitmap's own bit count, so a first at or above it gives 0.
    for (std::uint32_t n = first; n < bits->BitCount(); ++n)
        if (!bits->IsBitClear(n)) ++used;
    return used;
}

}  // namespace

// Input and output are both optional. The 20 output bytes are five 32-bit numbers: records before,
// free user records before, records moved, records after, free user records after. Each is stored
// as soon as it is known, so an early return still leaves the earlier ones for the caller.
VexlStatus NtfsVolume::CtlCompactMft() noexcept {
    const Request& r = request_;
    ProgressSink* sink = nullptr;
    // Without an input of 8 bytes both phases run: bit 0x1 moves files down, bit 0x2 cuts the
    // tail.
    std::uint32_t flags = 0x3;
    if (r.input != nullptr && r.inputSize >= 8) {
        if (!SinkOf(r.input, &sink)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        flags = LoadLe32(static_cast<const std::uint8_t*>(r.input) + 4);
    }
    auto* out = r.output != nullptr && r.outputSize >= 20 ? static_cast<std::uint8_t*>(r.output) : nullptr;
    // Zeroed and reported before the checks, so a failing call still hands back 20 defined bytes.
    if (out != nullptr) {
        memory_->Fill(out, 0, 20);
        *r.returned = 20;
    }
    const std::uint32_t total = recordCount_;
    if (out != nullptr) StoreLe32(out, total);
    // Tested after the total is stored: a read-only volume still learns its record count.
    if (!CanWrite()) return FAIL(VEXL_ERR_READ_ONLY);
    // Files are about to change their record numbers, which an open node would go on using.
    VexlStatus s = RequireQuiet(sink);
    if (s != VEXL_SUCCESS) return s;
    if (mftRecordBitmap_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);

    const std::uint32_t used = total > kFirstUserRecord ? UsedRecords(mftRecordBitmap_, kFirstUserRecord) : 0;
    // With 100 records and 60 used from 24 on, 100 - 60 - 24 = 16 are free.
    const std::uint32_t free = total > kFirstUserRecord ? total - used - kFirstUserRecord : 0;
    if (out != nullptr) StoreLe32(out + 4, free);

    if ((flags & 0x1) != 0 && total > kFirstUserRecord) {
        if (free == 0) {
            if (sink != nullptr) sink->Message(1, "MFT is already compacted!");
        } else {
            // The record count that would remain if the used records were packed without gaps: 100
            // - 16 = 84. The used records at or above 84 are as many as the free ones in 24 to 83,
            // so there is a place for each.
            const std::uint32_t limit = total - free;
            const std::uint32_t toMove = UsedRecords(mftRecordBitmap_, limit);
            if (sink != nullptr) {
                sink->Message(1, "Total MFT Records : %u", total);
                sink->Message(1, "Records to compact: %u", toMove);
                const std::uint64_t t = toMove, zero = 0;
                sink->SetTotal(&t);
                sink->SetDone(&zero);
                sink->Message(0, "Compacting MFT...");
            }
            // The targets lie below the limit, so the hint goes back to the lowest user record.
            freeRecordHint_ = kFirstUserRecord;
            // whatever waits in memory reaches the disk first: a failed dry run drops the changes
            // of the objects it touched, the root's and $MFT's own among them
            s = Flush();
            if (s != VEXL_SUCCESS) return s;
            std::uint8_t* raw = static_cast<std::uint8_t*>(memory_->Alloc(recordSize_));
            if (raw == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
            std::uint32_t movedTotal = 0;
            for (std::uint32_t n = limit; n < recordCount_ && s == VEXL_SUCCESS; ++n) {
                if (IsMftRecordFree(n)) continue;  // free, or moved along with its base
                // Asked between two files, so a cancel never splits the move of one file.
                if (sink != nullptr && sink->IsCancelled(0)) {
                    s = FAIL(VEXL_ERR_CANCELLED);
                    break;
                }
                // The raw record is needed only to learn whether it holds a file and which base it
                // belongs to.
                s = IoMftRecord(n, raw, false);
                if (s != VEXL_SUCCESS) break;
                // a record marked used that holds no file (torn or never written) has nothing to move
                if (LoadLe32(raw) != rec::kMagic || (LoadLe16(raw + rec::kFlags) & rec::kInUse) == 0) continue;
                // The low 48 bits of a file reference are the record number, the high 16 a
                // sequence number: 0x0005000000000123 gives 0x123.
                const auto base = static_cast<std::uint32_t>(LoadLe64(raw + rec::kBaseRef) & 0xFFFFFFFFFFFFull);
                // An extension record is moved through its base, whose attribute list refers to
                // it. A base of 0 means that n is itself the base.
                const std::uint32_t number = base != 0 ? base : n;
                NtfsFileRecord* object = nullptr;
                bool scratch = false;
                if (number == 0) {
                    object = record0_;
                } else if (number == 5 && Root() != nullptr) {
                    // The root is already open, so its live record object is used instead of a
                    // second copy. It is not ours, and scratch stays false to keep it from being
                    // deleted.
                    object = static_cast<NtfsDir*>(Root())->Record();
                } else {
                    object = new (memory_) NtfsFileRecord(this);
                    if (object == nullptr) {
                        s = FAIL(VEXL_ERR_NO_MEMORY);
                        break;
                    }
                    scratch = true;
                    s = object->Load(number);
                }
                std::uint32_t moved = 0;
                if (s == VEXL_SUCCESS) {
                    // first a dry run that cannot leave a trace on disk
                    SuppressWrites(true);
                    s = object->MoveBelow(sink, limit, true, &moved);
                    // Writes are allowed again before the result is looked at, so the failure path
                    // cannot leave them suppressed.
                    SuppressWrites(false);
                    if (s != VEXL_SUCCESS) {
                        if (sink != nullptr) sink->Message(1, "Can't move up record 0x%x", n);
                        object->ClearDirty();
                    }
                }
                if (s == VEXL_SUCCESS) s = object->MoveBelow(sink, limit, false, &moved);
                // The record is written before its object goes away, and a file counts as moved
                // only after this has worked.
                if (s == VEXL_SUCCESS) s = object->Flush(nullptr, false);
                if (s == VEXL_SUCCESS) movedTotal += moved;
                if (scratch) {
                    // Drops what a failed load, move or flush left pending, so that deleting the
                    // object has no half-made change to write.
                    if (s != VEXL_SUCCESS) object->ClearDirty();
                    delete object;
                }
            }
            memory_->Free(raw);
            if (out != nullptr) StoreLe32(out + 8, movedTotal);
            if (s != VEXL_SUCCESS) {
                // The result is ignored on purpose: the caller gets the error that stopped the
                // loop.
                Flush();
                return s;
            }
        }
    }

    if ((flags & 0x2) != 0) {
        // A used last record leaves nothing to cut. The first test also keeps records 0 to 23 out
        // of reach.
        if (recordCount_ <= kFirstUserRecord || !IsMftRecordFree(recordCount_ - 1)) {
            if (sink != nullptr) sink->Message(1, "No MFT space to truncate");
        } else {
            // Walks down over the free tail. If records 90 to 99 of 100 are free, end stops at 90;
            // it cannot fall below 24.
            std::uint32_t end = recordCount_;
            while (end > kFirstUserRecord && IsMftRecordFree(end - 1)) --end;
            if (sink != nullptr) sink->Message(1, "Truncating MFT: %u => %u", recordCount_, end);
            // Sizes are in bytes: 90 records of 1024 bytes make 92160. Record 0 then takes over
            // the new sizes, so that both describe the same $MFT.
            s = mftData_->SetSize(static_cast<std::uint64_t>(end) << recordShift_, false, false);
            if (s == VEXL_SUCCESS) record0_->SetSizes(mftData_->DataSize(), mftData_->AllocatedSize());
            if (s == VEXL_SUCCESS) s = mftRecordBitmap_->ResizeTracked(end, false, true);
            if (s == VEXL_SUCCESS) {
                // One bit per record, rounded up to whole bytes and then to a multiple of 8: 100
                // records need 13 bytes, which become 16.
                const std::uint64_t bytes = ((static_cast<std::uint64_t>(end) + 7) / 8 + 7) & ~7ull;
                s = mftBitmapAttr_->SetSize(bytes, false, false);
            }
            if (s == VEXL_SUCCESS) {
                // the cut bytes of the last word read back as free records
                mftRecordBitmap_->MarkDirty(end - 1, 1);
                s = mftRecordBitmap_->Flush(&NtfsBitmap::TransferCallback, mftBitmapAttr_);
            }
            if (s == VEXL_SUCCESS) {
                // The count changes only after data, bitmap and bitmap attribute have taken the
                // new size; a failure before this keeps the old count.
                recordCount_ = end;
                // A remembered record number inside the cut part would point past the end, so both
                // hints are reset.
                if (freeRecordHint_ >= end) freeRecordHint_ = kFirstUserRecord;
                if (reservedCandidate_ >= end) reservedCandidate_ = 0;
                // the zone starts again right after the shorter $MFT
                if (allocator_->ZoneLength() != 0) s = allocator_->ReleaseZoneTail(allocator_->ZoneLength());
                if (s == VEXL_SUCCESS) s = ReserveMftZone();
            }
            if (s == VEXL_SUCCESS) {
                changes_ |= 0x04;
                // Both attributes are flushed into record 0 first and record 0 itself last, so
                // that the written record describes the shorter $MFT.
                s = mftData_->Flush(record0_, nullptr);
                if (s == VEXL_SUCCESS) s = mftBitmapAttr_->Flush(record0_, nullptr);
                if (s == VEXL_SUCCESS) s = record0_->Flush(Root(), false);
            }
            if (s != VEXL_SUCCESS) return FAIL(s);
        }
    }

    // This result is the answer of the call, but the closing numbers are stored whatever it is.
    s = Flush();
    if (out != nullptr) {
        StoreLe32(out + 12, recordCount_);
        StoreLe32(out + 16, recordCount_ > kFirstUserRecord
                                ? recordCount_ - kFirstUserRecord - UsedRecords(mftRecordBitmap_, kFirstUserRecord)
                                : 0);
    }
    return s;
}

#else

VexlStatus NtfsVolume::CtlCompactMft() noexcept { return FAIL(VEXL_ERR_NOT_IMPLEMENTED); }

#endif

// Answers six 32-bit numbers: all records, files, files that are not system files, the names of
// those, directories, and directories that are not system ones. Only sound base records in use are
// counted after the first number. An error or a cancel leaves just the first number in the output
// and no returned length.
VexlStatus NtfsVolume::CtlCountRecords() noexcept {
    const Request& r = request_;
    ProgressSink* sink = nullptr;
    if (r.input != nullptr && r.inputSize >= 4 && !SinkOf(r.input, &sink)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (r.output == nullptr || r.outputSize < 24) return FAIL(VEXL_ERR_BUFFER_TOO_SMALL);
    auto* out = static_cast<std::uint8_t*>(r.output);
    memory_->Fill(out, 0, 24);
    StoreLe32(out, recordCount_);
    if (sink != nullptr) {
        std::uint64_t usedBits = 0;
        // Counts every used bit, extension records included, because the main loop advances the
        // sink once for each of them.
        for (std::uint32_t n = 0; n < recordCount_; ++n)
            if (!IsMftRecordFree(n)) ++usedBits;
        const std::uint64_t zero = 0;
        sink->SetTotal(&usedBits);
        sink->SetDone(&zero);
        sink->Message(0, "Please wait...");
    }
    RangeSet system(memory_);
    VexlStatus s = CollectExtendRecords(&system);
    if (s != VEXL_SUCCESS) return s;
    NtfsMftRecord raw(this);
    std::uint32_t counts[6] = {recordCount_, 0, 0, 0, 0, 0};
    for (std::uint32_t b = 0; b < recordCount_; ++b) {
        if (IsMftRecordFree(b)) continue;
        if (sink != nullptr) {
            if (sink->IsCancelled(0)) return FAIL(VEXL_ERR_CANCELLED);
            // Advances before the record is judged, so skipped records also bring the progress to
            // its total.
            Step(sink);
        }
        // An unreadable or damaged record is passed over and does not end the census. An extension
        // record belongs to a file that is counted at its base.
        if (raw.Read(b) != VEXL_SUCCESS || !raw.IsSound() || !raw.InUse() || raw.BaseReference() != 0) continue;
        // System files are the first 16 records and whatever $Extend lists.
        const bool isSystem = b < 16 || system.Contains(b);
        if ((raw.Flags() & rec::kDirectory) != 0) {
            ++counts[4];
            if (!isSystem) ++counts[5];
            continue;
        }
        ++counts[1];
        if (isSystem) continue;
        ++counts[2];
        std::uint32_t names = 1;
        // A link count below 2 means one name, which saves loading the whole file. A count of 2
        // may still be a single file name with its DOS twin, so the names are then counted one by
        // one without the DOS ones.
        if (LoadLe16(raw.Buffer() + rec::kLinkCount) >= 2) {
            // the names of a file with an attribute list may lie in its extension records
            NtfsFileRecord file(this);
            names = 0;
            if (file.Load(b) == VEXL_SUCCESS && file.LoadAllExtensions() == VEXL_SUCCESS) {
                std::uint8_t* cursor = nullptr;
                for (std::uint8_t* a = file.FindAttribute(nullptr, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr);
                     a != nullptr; a = file.FindAttribute(a, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr))
                    if (!AttrNonResident(a) && ValueLength(a) > fn::kNamespace && Value(a)[fn::kNamespace] != fn::kDos) ++names;
            }
            // A file that could not be loaded, or showed no countable name, still counts as one
            // name.
            if (names == 0) names = 1;
        }
        counts[3] += names;
    }
    for (std::uint32_t i = 0; i < 6; ++i) StoreLe32(out + 4 * i, counts[i]);
    *r.returned = 24;
    return VEXL_SUCCESS;
}

}  // namespace Vexl
