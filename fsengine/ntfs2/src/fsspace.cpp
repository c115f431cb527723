// Volume space: the MFT zone, cluster and FILE-record allocation, MFT growth and the boot sectors.
#include "internal.h"

namespace Vexl {

// Hands out and takes back clusters and FILE records, lengthens $MFT when its records run out, and
// keeps the boot sectors in step with the volume's size. Cluster requests go through allocator_,
// where a zone of free clusters is held back so that $MFT can grow in few pieces. Ordinary
// requests eat into the zone only once nothing outside it fits. AllocateMftRecord calls GrowMft
// when no record is free; GrowMft takes clusters from the zone, formats the new records and only
// then flushes record 0. Without NTFS_HAVE_BITMAP the same methods exist but allocate nothing.
constexpr char kModule[] = "ntfs2\\fsspace";
#define FAIL(s) VEXL_FAIL(kModule, s)

namespace {

// Records that the mount's census reads and $MFT growth formats in one transfer.
constexpr std::uint32_t kRecordBatchBytes = 64 * 1024;

}  // namespace

#if NTFS_HAVE_BITMAP

// Does nothing while a zone is held, so a caller that wants it placed anew must release the old
// one first. A volume with no room for a zone is no error: the length stays 0 and callers must
// cope with that.
VexlStatus NtfsVolume::ReserveMftZone() noexcept {
    if (allocator_->ZoneLength() != 0) return VEXL_SUCCESS;
    Lcn last;
    if (!mftData_->LastAllocatedCluster(&last)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t start = last.value() + 1;
    if (start >= totalClusters_) return VEXL_SUCCESS;
    // An eighth of the volume, cut to what lies behind $MFT: with 1,000,000 clusters and $MFT
    // ending at 899,999, start is 900,000 and 125,000 is cut to 100,000. ClearRunLength may
    // shorten it again, down to the first used cluster.
    std::uint32_t wanted = totalClusters_ / 8;
    if (wanted > totalClusters_ - start) wanted = totalClusters_ - start;
    Lcn zoneStart(start);
    std::uint32_t length = allocator_->ClearRunLength(Lcn(start), wanted);
    // The cluster right after $MFT is in use, so the zone moves to the largest free run of the
    // volume, whatever its length. $MFT then gets a new fragment when it next grows.
    if (length == 0) length = allocator_->LargestClearRun(&zoneStart, nullptr);
    if (length == 0) return VEXL_SUCCESS;
    VexlStatus s = allocator_->SetZone(zoneStart, length);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// Every cluster that a record in use names through a non-resident attribute must be marked used in
// $Bitmap: where one is not, the allocator would hand it out and the next file would overwrite it.
// Read straight from the disk at mount, before anything of this mount changed the bitmap or a record;
// past the first 16 records, a batch of records at a time (one record at a time where a batch fails,
// so an unreadable record that is free does not stop the mount).
VexlStatus NtfsVolume::CheckClusterOwners() noexcept {
    // With 1024-byte records a batch is 64 of them; a record of 64 KB or more is read alone. The
    // same buffer serves for whole batches and for single records.
    const std::uint32_t batch = recordSize_ < kRecordBatchBytes ? kRecordBatchBytes / recordSize_ : 1;
    std::uint8_t* raw = static_cast<std::uint8_t*>(memory_->Alloc(batch * recordSize_));
    RunList* runs = RunList::New(memory_, kRunUnlimited);
    VexlStatus s = raw == nullptr || runs == nullptr ? FAIL(VEXL_ERR_NO_MEMORY) : VEXL_SUCCESS;
    for (std::uint32_t n = 0, k = 1; n < recordCount_ && s == VEXL_SUCCESS; n += k) {
        // k is set before anything can skip the round, because the loop steps by it even on
        // continue. The last batch is cut to the records that remain.
        k = n < 16 || mftData_ == nullptr ? 1 : recordCount_ - n < batch ? recordCount_ - n : batch;
        bool any = false;
        // A batch in which every record is free is not read at all; one record in use is enough to
        // read it whole.
        for (std::uint32_t i = 0; i < k && !any; ++i) any = !IsMftRecordFree(n + i);
        if (!any) continue;
        std::uint32_t done = 0;
        // A short read counts as a failed batch. Each record in use is then read again by itself
        // into the start of raw, so only a record that matters can fail the check.
        const bool whole = k > 1 && mftData_->Read(static_cast<std::uint64_t>(n) * recordSize_, raw, k * recordSize_,
                                                   &done) == VEXL_SUCCESS && done == k * recordSize_;
        for (std::uint32_t i = 0; i < k && s == VEXL_SUCCESS; ++i) {
            if (IsMftRecordFree(n + i)) continue;
            std::uint8_t* one = whole ? raw + i * recordSize_ : raw;
            // A batch comes straight from the $MFT data and not through IoMftRecord, so each
            // record has to pass TakeRecordRead before its attributes are walked.
            s = whole ? TakeRecordRead(one) : IoMftRecord(n + i, one, false);
            if (s == VEXL_SUCCESS) s = CheckRecordClusters(one, runs);
        }
    }
    delete runs;
    if (raw != nullptr) memory_->Free(raw);
    return s;
}

// Checks one record against the bitmap; runs is scratch space that the caller lends, so that no
// list is allocated per record. A record without the FILE magic or not in use owns nothing and
// passes, even if its bit in the record bitmap is set.
VexlStatus NtfsVolume::CheckRecordClusters(const std::uint8_t* raw, RunList* runs) noexcept {
    if (LoadLe32(raw) != rec::kMagic || (LoadLe16(raw + rec::kFlags) & rec::kInUse) == 0) return VEXL_SUCCESS;
    VexlStatus s = VEXL_SUCCESS;
    // a bounded walk: each attribute is at least 16 bytes and lies inside the record
    for (std::uint32_t a = LoadLe16(raw + rec::kFirstAttr); s == VEXL_SUCCESS;) {
        // Type and length, the first 8 bytes, must fit before they are read. This also keeps
        // recordSize_ - a below from wrapping.
        if (a + 8 > recordSize_ || LoadLe32(raw + a) == kAttrEnd) break;
        const std::uint32_t length = LoadLe32(raw + a + attr::kLength);
        // The lower bound makes the walk advance, as a zero length would loop forever. The upper
        // one keeps the attribute inside the record: at offset 1000 of 1024 at most 24 bytes are
        // left.
        if (length < 16 || length > recordSize_ - a) return FAIL(VEXL_ERR_CORRUPT);
        const std::uint8_t* at = raw + a;
        // Moved on before the resident test, so that continue goes to the next attribute and not
        // to the same one again.
        a += length;
        if (at[attr::kNonResident] == 0) continue;
        const std::uint32_t pairs = LoadLe16(at + attr::kPairsOffset);
        // A non-resident header takes 0x40 bytes, and the mapping pairs must begin inside the
        // attribute; length - pairs below relies on that.
        if (length < 0x40 || pairs >= length) return FAIL(VEXL_ERR_CORRUPT);
        // The list still holds the runs of the attribute before, which must not be checked as part
        // of this one.
        runs->TruncateAt(Vcn(0));
        s = MappingPairs::Unpack(runs, Vcn(0), static_cast<std::int64_t>(LoadLe64(at + attr::kLowestVcn)),
                                 static_cast<std::int64_t>(LoadLe64(at + attr::kHighestVcn)), at + pairs,
                                 length - pairs, totalClusters_);
        Vcn vcn(0);
        Lcn lcn(0);
        std::uint32_t count = 0;
        // Ends when GetRun has no further run, and is not entered when unpacking failed. Sparse
        // runs have no clusters on disk and are passed over.
        for (std::uint32_t i = 0; s == VEXL_SUCCESS && runs->GetRun(i, &vcn, &lcn, &count); ++i)
            if (lcn != kSparseLcn && !allocator_->IsRangeUsed(lcn, count)) s = FAIL(VEXL_ERR_CORRUPT);
    }
    return s;
}

// The zone is free on disk though withheld from ordinary requests, so its length is added to the
// allocator's own count.
std::uint64_t NtfsVolume::FreeClusterCount() noexcept {
    if (allocator_ == nullptr) return 0;
    return static_cast<std::uint64_t>(allocator_->FreeCount()) + allocator_->ZoneLength();
}

// May return fewer clusters than asked for, so callers must look at *length and ask again for the
// rest, as GrowMft does. Bit 0 of flags demands the whole count in one run or nothing. A hint of 0
// means no hint, and the search then goes on from where the last allocation ended.
VexlStatus NtfsVolume::AllocateClusters(Lcn hintLcn, std::uint32_t count, Lcn* lcn, std::uint32_t* length,
                                        std::uint32_t flags) noexcept {
    *length = 0;
    if (allocator_ == nullptr || count == 0) return FAIL(VEXL_ERR_NO_SPACE);
    CountStat32(200, 1);
    std::uint32_t hint = hintLcn.value();
    const bool hinted = hint != 0;
    if (hinted) CountStat32(208, 1);
    else hint = nextClusterHint_;
    if (hint >= totalClusters_) {
        hint = 0;
        nextClusterHint_ = 0;
    }
    Lcn at(0);
    bool found = allocator_->FindClearRun(Lcn(hint), count, &at, nullptr);
    // Only a run that starts exactly at the caller's hint is counted here, not one found further
    // on.
    if (found && hinted && at.value() == hint) {
        CountStat32(216, 1);
        CountStat32(220, count);
    }
    // The zone gives up its tail by halves, so that the part next to $MFT lasts longest. For 100
    // clusters and a zone of 1000 it gives 500, then 250, then 125; half of the last 125 is less
    // than 100, so the rest goes at once. The loop stops as soon as a run fits.
    while (!found && allocator_->ZoneLength() != 0) {
        std::uint32_t zone = allocator_->ZoneLength();
        std::uint32_t give = zone / 2 < count ? zone : zone / 2;
        VexlStatus s = allocator_->ReleaseZoneTail(give);
        if (s != VEXL_SUCCESS) return FAIL(s);
        found = allocator_->FindClearRun(Lcn(hint), count, &at, nullptr);
    }
    std::uint32_t got = count;
    if (!found) {
        if ((flags & 1) != 0 || allocator_->FreeCount() == 0) return VEXL_ERR_NO_SPACE;
        // No single run is long enough. A short run at the caller's hint is preferred, since it
        // continues the file where it ends; otherwise the largest run anywhere is taken, cut to
        // count.
        got = hinted ? allocator_->ClearRunLength(Lcn(hint), count) : 0;
        if (got != 0) {
            at = Lcn(hint);
        } else {
            got = allocator_->LargestClearRun(&at, nullptr);
            if (got > count) got = count;
        }
        if (got == 0) return VEXL_ERR_NO_SPACE;
    }
    if (!allocator_->MarkUsed(at, got)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // Can equal totalClusters_ when the run ends at the last cluster; the range test in the next
    // call then starts again from 0.
    nextClusterHint_ = at.value() + got;
    *lcn = at;
    *length = got;
    CountStat32(212, 1);
    CountStat32(204, got);
    return VEXL_SUCCESS;
}

// Not the opposite of IsClusterRangeUsed: without an allocator both answer false, so neither may
// be derived by negating the other.
bool NtfsVolume::IsClusterRangeFree(Lcn lcn, std::uint32_t count) noexcept {
    return allocator_ != nullptr && allocator_->IsRangeFree(lcn, count);
}
bool NtfsVolume::IsClusterRangeUsed(Lcn lcn, std::uint32_t count) noexcept {
    return allocator_ != nullptr && allocator_->IsRangeUsed(lcn, count);
}
void NtfsVolume::MarkClustersFree(Lcn lcn, std::uint32_t count) noexcept {
    // Written as a subtraction so that lcn + count cannot overflow. A range that runs over the end
    // is ignored whole: with 1000 clusters, 10 from 990 are freed, 11 from 990 are not.
    if (allocator_ != nullptr && lcn.value() < totalClusters_ && count <= totalClusters_ - lcn.value())
        allocator_->MarkFree(lcn, count);
}
void NtfsVolume::MarkClustersUsed(Lcn lcn, std::uint32_t count) noexcept {
    if (allocator_ != nullptr && lcn.value() < totalClusters_ && count <= totalClusters_ - lcn.value())
        allocator_->MarkUsed(lcn, count);
}

// A number past the bitmap, or a missing bitmap, reads as free, so CheckClusterOwners skips such
// records.
bool NtfsVolume::IsMftRecordFree(std::uint32_t n) noexcept {
    return mftRecordBitmap_ == nullptr || n >= mftRecordBitmap_->BitCount() || mftRecordBitmap_->IsBitClear(n);
}
void NtfsVolume::MarkMftRecordUsed(std::uint32_t n) noexcept {
    if (mftRecordBitmap_ != nullptr && n < mftRecordBitmap_->BitCount()) mftRecordBitmap_->SetBitTracked(n);
}
void NtfsVolume::FreeMftRecord(std::uint32_t n) noexcept {
    if (mftRecordBitmap_ == nullptr || n >= mftRecordBitmap_->BitCount()) return;
    // The first 16 records belong to the system and keep their bits set, whatever the caller asks.
    if (n >= 16) mftRecordBitmap_->ClearBitTracked(n);
    // A record freed below the reserved candidate becomes the new candidate. freeRecordHint_ then
    // stays as it is, because ordinary allocation steps over the candidate anyway.
    if (reservedCandidate_ != 0 && n < reservedCandidate_) reservedCandidate_ = n;
    else if (n >= 24 && n < freeRecordHint_) freeRecordHint_ = n;
}

#else  // without the core bitmap the volume mounts read-only in effect: nothing can be allocated

VexlStatus NtfsVolume::ReserveMftZone() noexcept { return VEXL_SUCCESS; }
std::uint64_t NtfsVolume::FreeClusterCount() noexcept { return 0; }
VexlStatus NtfsVolume::AllocateClusters(Lcn, std::uint32_t, Lcn*, std::uint32_t* length, std::uint32_t) noexcept {
    *length = 0;
    return VEXL_ERR_NO_SPACE;
}
bool NtfsVolume::IsClusterRangeFree(Lcn, std::uint32_t) noexcept { return false; }
// With nothing known about clusters, all of them read as used and none as free, so no caller takes
// one for its own.
bool NtfsVolume::IsClusterRangeUsed(Lcn, std::uint32_t) noexcept { return true; }
void NtfsVolume::MarkClustersFree(Lcn, std::uint32_t) noexcept {}
void NtfsVolume::MarkClustersUsed(Lcn, std::uint32_t) noexcept {}
// The one question still answered from the disk, through the $MFT bitmap attribute.
bool NtfsVolume::IsMftRecordFree(std::uint32_t n) noexcept { return NtfsBitmap::IsBitClear(n, mftBitmapAttr_); }
void NtfsVolume::MarkMftRecordUsed(std::uint32_t) noexcept {}
void NtfsVolume::FreeMftRecord(std::uint32_t) noexcept {}

#endif

// Serves two kinds of request: a reserved one takes the record held in reservedCandidate_, an
// ordinary one takes a free record from 24 up. The candidate is settled first in both cases, so
// that an ordinary request knows which record to leave alone. 0 means that no candidate is chosen.
VexlStatus NtfsVolume::AllocateMftRecord(std::uint32_t* record, bool reserved) noexcept {
#if NTFS_HAVE_BITMAP
    if (reservedCandidate_ == 0) {
        for (std::uint32_t n = 11; n <= 15 && reservedCandidate_ == 0; ++n) {
            NtfsFileRecord* r = NtfsFileRecord::Get(this, n);
            if (r == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
            VexlStatus s = r->EnsureLoaded();
            // Records 11 to 15 are formatted as in use, so their bits cannot tell whether they are
            // taken. One is still unclaimed when it is a base record with no links, has standard
            // information and carries no file name.
            if (s == VEXL_SUCCESS && r->IsSound() && r->InUse() && r->BaseReference() == 0 &&
                LoadLe16(r->Buffer() + rec::kLinkCount) == 0) {
                std::uint8_t* cursor = nullptr;
                if (r->FindAttribute(nullptr, &cursor, kAttrStandardInfo, nullptr, 0, nullptr, nullptr) != nullptr) {
                    cursor = nullptr;
                    if (r->FindAttribute(nullptr, &cursor, kAttrFileName, nullptr, 0, nullptr, nullptr) == nullptr)
                        reservedCandidate_ = n;
                }
            }
            NtfsFileRecord::Release(r);
            if (s != VEXL_SUCCESS) return FAIL(s);
        }
        if (reservedCandidate_ == 0) {
            std::uint32_t bit = 0;
            // None of 11 to 15 is left, so the first free record from 16 on becomes the candidate.
            // Its bit stays clear until a reserved request takes it, which is why the ordinary
            // search has to step over it.
            if (!mftRecordBitmap_->NextClearBit(16, &bit)) {
                VexlStatus s = GrowMft(64);
                if (s != VEXL_SUCCESS) return s;
                if (!mftRecordBitmap_->NextClearBit(16, &bit)) return FAIL(VEXL_ERR_NO_SPACE);
            }
            reservedCandidate_ = bit;
        }
    }
    if (reserved) {
        *record = reservedCandidate_;
        // Forgotten once handed out, so the next call looks for another.
        reservedCandidate_ = 0;
        MarkMftRecordUsed(*record);
        return VEXL_SUCCESS;
    }
    if (freeRecordHint_ < 24) freeRecordHint_ = 24;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::uint32_t bit = 0;
        bool hit = mftRecordBitmap_->NextClearBit(freeRecordHint_, &bit);
        if (hit && bit == reservedCandidate_) hit = mftRecordBitmap_->NextClearBit(reservedCandidate_ + 1, &bit);
        // Nothing is free from the hint on, so the search starts over at 24: with the hint at 100
        // and record 40 free, this second pass finds 40.
        if (!hit && freeRecordHint_ > 24) {
            hit = mftRecordBitmap_->NextClearBit(24, &bit);
            if (hit && bit == reservedCandidate_) hit = mftRecordBitmap_->NextClearBit(reservedCandidate_ + 1, &bit);
        }
        if (hit) {
            MarkMftRecordUsed(bit);
            freeRecordHint_ = bit + 1;
            *record = bit;
            return VEXL_SUCCESS;
        }
        // $MFT is grown once and the search repeated once; a second miss means no space.
        if (attempt == 0) {
            VexlStatus s = GrowMft(64);
            if (s != VEXL_SUCCESS) return s;
        } else {
            break;
        }
    }
    return FAIL(VEXL_ERR_NO_SPACE);
#else
    (void)record;
    (void)reserved;
    return FAIL(VEXL_ERR_NO_SPACE);
#endif
}

// Adds at least n records. The clusters come first, then the sizes, the record bitmap and the
// formatted records, and last the flushes that make the longer $MFT known on disk. The new records
// are left free for AllocateMftRecord to find.
VexlStatus NtfsVolume::GrowMft(std::uint32_t n) noexcept {
#if NTFS_HAVE_BITMAP
    if (n == 0) return VEXL_SUCCESS;
    // Growth goes in steps of 128 records: 256 and 64 more make 320, rounded to 384. With
    // 1024-byte records and 4096-byte clusters that needs 96 clusters in all.
    const std::uint64_t newCount = RoundUp(static_cast<std::uint64_t>(recordCount_) + n, 128);
    if (newCount > 0xFFFFFFF0ull) return FAIL(VEXL_ERR_NO_SPACE);
    const std::uint64_t needClusters = RoundUp(newCount * recordSize_, clusterSize_) >> clusterShift_;
    const std::uint64_t oldData = mftData_->DataSize();
    std::uint64_t have = mftData_->AllocatedClusters();
    while (have < needClusters) {
        // The zone may be used up in the middle of the growth; a new one is tried before falling
        // back on ordinary allocation.
        if (allocator_->ZoneLength() == 0) ReserveMftZone();
        const std::uint32_t zone = allocator_->ZoneLength();
        if (zone == 0) {
            // no zone left: any free clusters will do
            Lcn got;
            std::uint32_t len = 0;
            VexlStatus s = AllocateClusters(Lcn(0), static_cast<std::uint32_t>(needClusters - have), &got, &len, 0);
            if (s != VEXL_SUCCESS || len == 0) {
                mftData_->SetSize(oldData, false, false);
                return FAIL(VEXL_ERR_NO_SPACE);
            }
            VexlStatus a = mftData_->AppendRun(got, len);
            if (a != VEXL_SUCCESS) return FAIL(a);
            have += len;
            continue;
        }
        // Read before ReleaseZoneHead, which takes these clusters out of the zone. They must leave
        // the zone, be marked used and join the runs of $MFT with no other allocation in between.
        const Lcn start = allocator_->ZoneStart();
        std::uint32_t piece = needClusters - have < zone ? static_cast<std::uint32_t>(needClusters - have) : zone;
        VexlStatus s = allocator_->ReleaseZoneHead(piece);
        if (s == VEXL_SUCCESS && !allocator_->MarkUsed(start, piece)) s = VEXL_ERR_INVALID_PARAMETER;
        if (s == VEXL_SUCCESS) s = mftData_->AppendRun(start, piece);
        if (s != VEXL_SUCCESS) return FAIL(s);
        have += piece;
    }
    const std::uint64_t bytes = needClusters << clusterShift_;
    mftData_->SetSize(bytes, false, false);
    // NTFS reads bytes past the initialized size as zeros, so this has to cover the new records as
    // well.
    StoreLe64(mftData_->Header() + attr::kInitializedSize, bytes);
    mftData_->SetDirty();
    const std::uint32_t oldCount = recordCount_;
    // Counted from whole clusters, so it may exceed newCount: 384 KB in 256 KB clusters becomes
    // 512 KB, or 512 records of 1024 bytes. It must be set before InitMftRecords, which refuses
    // records past it.
    recordCount_ = static_cast<std::uint32_t>(bytes >> recordShift_);
    // the bitmap grows with the records: one bit each, in whole 8-byte words
    const std::uint64_t bitmapBytes = RoundUp((recordCount_ + 7) / 8, 8);
    if (mftBitmapAttr_->DataSize() < bitmapBytes) {
        VexlStatus s = mftBitmapAttr_->SetSize(bitmapBytes, false, true);
        if (s != VEXL_SUCCESS) return FAIL(s);
    }
    VexlStatus s = mftRecordBitmap_->ResizeTracked(recordCount_, false, true);
    if (s != VEXL_SUCCESS) return FAIL(s);
    // The new bits have to reach the disk even if no record among them is ever allocated.
    mftRecordBitmap_->MarkDirty(oldCount, recordCount_ - oldCount);
    // Formatted before record 0 is flushed with the new size, so that the $MFT on disk does not
    // take in records that were never written.
    s = InitMftRecords(oldCount, recordCount_);
    if (s != VEXL_SUCCESS) return s;
    record0_->SetSizes(mftData_->DataSize(), mftData_->AllocatedSize());
    ReserveMftZone();
    changes_ |= 0x0C;
    s = mftData_->Flush(record0_, nullptr);
    if (s == VEXL_SUCCESS) s = mftBitmapAttr_->Flush(record0_, nullptr);
    if (s == VEXL_SUCCESS) s = record0_->Flush(nullptr, false);
    if (s != VEXL_SUCCESS) return FAIL(s);
    // Bit 0x08 goes only after all three flushes succeeded; 0x04 stays set.
    changes_ &= ~0x08u;
    return VEXL_SUCCESS;
#else
    (void)n;
    return FAIL(VEXL_ERR_NO_SPACE);
#endif
}

// Formats records [first, end) as free (11 to 15 as reserved ones). Records of the mirror and the
// first 16 go one at a time through IoMftRecord; the rest, new records past the old end of $MFT
// as a rule, in batches of kRecordBatchBytes, in order.
VexlStatus NtfsVolume::InitMftRecords(std::uint32_t first, std::uint32_t end) noexcept {
    if (first < end && (mftData_ == nullptr || end > recordCount_)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t batch = recordSize_ < kRecordBatchBytes ? kRecordBatchBytes / recordSize_ : 1;
    // Failing to get the batch buffer is no error: the records are then written one by one.
    std::uint8_t* many = end - first > 1 && batch > 1 ? static_cast<std::uint8_t*>(memory_->Alloc(batch * recordSize_))
                                                      : nullptr;
    VexlStatus s = VEXL_SUCCESS;
    for (std::uint32_t n = first; n < end && s == VEXL_SUCCESS;) {
        const std::uint64_t off = static_cast<std::uint64_t>(n) * recordSize_;
        // WriteRaw reaches $MFT alone, so a record that also lives in the mirror takes the other
        // path.
        const bool mirrored = n < mirroredRecords_ || (mirrData_ != nullptr && off < mirrData_->DataSize());
        if (many == nullptr || n < 16 || mirrored) {
            FormatFreeRecord(n, recordBuffer_);
            s = IoMftRecord(n, recordBuffer_, true);
            ++n;
            continue;
        }
        const std::uint32_t k = end - n < batch ? end - n : batch;
        for (std::uint32_t i = 0; i < k; ++i) {
            FormatFreeRecord(n + i, many + i * recordSize_);
            // The batch does not pass through IoMftRecord, so the update sequence has to be put
            // into each record here.
            ApplyFixups(many + i * recordSize_, recordSize_);
        }
        std::uint32_t done = 0;
        s = mftData_->WriteRaw(off, many, k * recordSize_, &done);
        CountRecordsWritten(k);
        n += k;
    }
    if (many != nullptr) memory_->Free(many);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

void NtfsVolume::FormatFreeRecord(std::uint32_t n, std::uint8_t* b) noexcept {
    memory_->Fill(b, 0, recordSize_);
    StoreLe32(b, rec::kMagic);
    const std::uint32_t count = recordSize_ / 512 + 1;
    StoreLe16(b + rec::kUsaOffset, 0x2A);
    StoreLe16(b + rec::kUsaCount, static_cast<std::uint16_t>(count));
    // The first attribute starts behind the update sequence array, on an 8-byte boundary. For 1024
    // bytes count is 3, the array ends at 0x2A + 6 = 48 and (6 + 51) & ~7 gives 56; for 4096 bytes
    // count is 9, the array ends at 60 and the result is 64.
    const std::uint32_t firstAttr = (count * 2 + 51) & ~7u;
    StoreLe16(b + rec::kFirstAttr, static_cast<std::uint16_t>(firstAttr));
    StoreLe32(b + rec::kBytesAllocated, recordSize_);
    // These are in use from the start, with their own number as sequence. The link count stays 0
    // from the fill, which is one of the signs AllocateMftRecord looks for.
    if (n >= 11 && n <= 15) {
        const std::uint32_t t = NtfsCopyRecordTemplate(b + firstAttr);
        StoreLe32(b + rec::kBytesInUse, firstAttr + t);
        StoreLe16(b + rec::kFlags, rec::kInUse);
        StoreLe16(b + rec::kNextInstance, 3);
        StoreLe16(b + rec::kSequence, static_cast<std::uint16_t>(n));
    } else {
        StoreLe32(b + firstAttr, kAttrEnd);
        StoreLe32(b + rec::kBytesInUse, firstAttr + 8);
    }
}

// Brings the sector count and the first clusters of $MFT and its mirror up to date in a boot
// sector held in memory. The result tells whether anything differed; an attribute that is not
// loaded leaves its field alone.
bool NtfsVolume::UpdateBootRecord(std::uint8_t* boot) noexcept {
    bool changed = false;
    if (LoadLe64(boot + 0x28) != totalSectors_) {
        StoreLe64(boot + 0x28, totalSectors_);
        changed = true;
    }
    Lcn l;
    if (mftData_ != nullptr && mftData_->FirstAllocatedCluster(&l) && LoadLe64(boot + 0x30) != l.value()) {
        StoreLe64(boot + 0x30, l.value());
        changed = true;
    }
    if (mirrData_ != nullptr && mirrData_->FirstAllocatedCluster(&l) && LoadLe64(boot + 0x38) != l.value()) {
        StoreLe64(boot + 0x38, l.value());
        changed = true;
    }
    return changed;
}

// Must run after totalSectors_ has its new value, as that gives both the stored size and the place
// of the backup. If no field differs, neither copy is written.
VexlStatus NtfsVolume::RewriteBootSectors() noexcept {
    const std::uint32_t size = sectorSize_ > 512 ? sectorSize_ : 512;
    std::uint8_t* buf = static_cast<std::uint8_t*>(memory_->Alloc(size));
    if (buf == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    std::uint64_t zero = 0;
    VexlStatus s = IoSectors(&zero, 1, buf, false);
    if (s == VEXL_SUCCESS && UpdateBootRecord(buf)) {
        // Computed after the fields are changed, and before either copy is written.
        StoreLe32(buf + 0x50, BootChecksum(buf));
        s = IoSectors(&zero, 1, buf, true);
        // The backup boot sector sits at the volume's own sector count (the sector after the last
        // one the volume counts), never at the device's end, which may lie past the volume.
        if (s == VEXL_SUCCESS && totalSectors_ < deviceSectors_) {
            std::uint64_t backup = totalSectors_;
            s = IoSectors(&backup, 1, buf, true);
        }
    }
    memory_->Free(buf);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// Overwrites count clusters in pieces of at most bufferClusters: 100 clusters with a buffer of 32
// go as 32, 32, 32 and 4. The bitmap is not consulted, so the caller must know that the range
// holds nothing to keep. A failed piece does not stop the rest, and the first error is returned at
// the end.
VexlStatus NtfsWipeRange(NtfsVolume* volume, ProgressSink* sink, Lcn first, std::uint32_t count,
                         std::uint8_t* buffer, std::uint32_t bufferClusters, NtfsWipeFill fill) noexcept {
    if (buffer == nullptr || bufferClusters == 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    VexlStatus failed = VEXL_SUCCESS;
    std::uint32_t at = first.value();
    while (count != 0) {
        const std::uint32_t n = count < bufferClusters ? count : bufferClusters;
        if (sink != nullptr) {
            const std::uint64_t step = n;
            sink->Advance(&step);
            // Cancelling ends the wipe before this piece is written, and its status replaces any
            // earlier write error.
            if (sink->IsCancelled(0)) return VEXL_ERR_CANCELLED;
        }
        // Called anew for each piece; without a fill function the buffer is written as the caller
        // left it.
        if (fill != nullptr) fill(buffer, n << volume->ClusterShift());
        VexlStatus s = volume->IoClusters(Lcn(at), n, buffer, true);
        if (s != VEXL_SUCCESS) {
            if (sink != nullptr) sink->Message(1, "Can't wipe range [0x%x-0x%x), Error 0x%x.", at, at + n - 1, static_cast<std::uint32_t>(s));
            if (failed == VEXL_SUCCESS) failed = s;
        }
        at += n;
        count -= n;
    }
    return failed;
}

}  // namespace Vexl
