// Wiping: free clusters (the MFT zone included), unused FILE records, the slack of every file and,
// on request, short names. Live data is never touched.
#include "internal.h"

#include "vexl/driver/Tokens.h"
#include "NtfsDir.h"

namespace Vexl {

namespace {

constexpr char kModFsctl[] = "ntfs2\\fswipe";
#define FAIL(s) VEXL_FAIL(kModFsctl, s)

// Bits of the flags word at input offset 4. They can be combined, and the passes run in the order
// short names, free clusters, tails.
constexpr std::uint32_t kWipeTails = 0x1, kWipeFree = 0x2, kWipeShortNames = 0x4;
constexpr std::uint32_t kFirstUserRecord = 16;

// Result counters, as the output record lays them out.
enum : std::uint32_t { kRecordsWiped, kTailsWiped, kIndexBlocksWiped, kFreeClusters, kNamesExamined, kNamesRemoved };

// A call also counts one unit of progress, so a loop must call it once per item or the total set
// by StartPhase no longer fits. Without a sink nothing can be cancelled.
bool Cancelled(ProgressSink* sink) noexcept {
    if (sink == nullptr) return false;
    const std::uint64_t one = 1;
    sink->Advance(&one);
    return sink->IsCancelled(0);
}

void StartPhase(ProgressSink* sink, std::uint64_t total, const char* title) noexcept {
    if (sink == nullptr) return;
    const std::uint64_t zero = 0;
    sink->SetTotal(&total);
    sink->SetDone(&zero);
    sink->Message(0, title);
}

}  // namespace

VexlStatus NtfsVolume::Wipe() noexcept {
    const Request& q = request_;
    ProgressSink* sink = nullptr;
    NtfsWipeFill fill = nullptr;
    // Without an input record of at least 12 bytes, tails and free space are wiped and short names
    // are kept, since removing those changes what users see.
    std::uint32_t flags = kWipeTails | kWipeFree;
    if (q.input != nullptr && q.inputSize >= 12) {
        const std::uint8_t* in = static_cast<const std::uint8_t*>(q.input);
        // The input holds three little-endian words: sink token at 0, flags at 4, fill token at 8.
        const std::uint32_t sinkToken = LoadLe32(in), fillToken = LoadLe32(in + 8);
        flags = LoadLe32(in + 4);
        if (!SinkField(sinkToken, &sink) || !FillField(fillToken, &fill)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    }
    std::uint32_t result[6] = {};
    const auto report = [&]() {
        // Six counters of four bytes need 24 bytes. A smaller output buffer receives nothing, and
        // *q.returned is then left as it was.
        if (q.output != nullptr && q.outputSize >= 24) {
            for (std::uint32_t i = 0; i < 6; ++i) StoreLe32(static_cast<std::uint8_t*>(q.output) + 4 * i, result[i]);
            *q.returned = 24;
        }
    };
    if (!CanWrite()) return FAIL(VEXL_ERR_READ_ONLY);
    VexlStatus s = RequireQuiet(sink);
    if (s != VEXL_SUCCESS) return s;
    // everything cached reaches the disk first: the passes below read records as stored
    s = Flush();
    if (s != VEXL_SUCCESS) return s;
    // Rounds 8 MiB up to whole clusters. With 4096-byte clusters this is (0x1000 + 0x7FFFFF) >> 12
    // = 2048 clusters; with 64 KiB clusters it is 128.
    std::uint32_t bufferClusters = (clusterSize_ + 0x7FFFFFu) >> clusterShift_;
    if (bufferClusters == 0) bufferClusters = 1;
    std::uint8_t* buffer = static_cast<std::uint8_t*>(memory_->Alloc(static_cast<std::size_t>(bufferClusters) << clusterShift_));
    if (buffer == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    // Without a fill callback the zeroed buffer is itself the pattern that gets written.
    if (fill == nullptr) memory_->Fill(buffer, 0, static_cast<std::size_t>(bufferClusters) << clusterShift_);
    // Taken before the passes change anything; it serves as the progress total and as the reported
    // count of the free-cluster pass.
    const std::uint64_t freeAtStart = FreeClusterCount();
    // Once the buffer exists, the exits go through here: it frees the buffer and stores the
    // counters, so a cancelled wipe still reports what it had done.
    const auto finish = [&](VexlStatus status) {
        memory_->Free(buffer);
        report();
        return status;
    };

    if ((flags & kWipeShortNames) != 0) {
        // The comparison keeps the unsigned subtraction from wrapping on a volume with 16 records
        // or fewer.
        StartPhase(sink, recordCount_ > kFirstUserRecord ? recordCount_ - kFirstUserRecord : 0, "Removing short names...");
        for (std::uint32_t i = kFirstUserRecord; i < recordCount_; ++i) {
            if (Cancelled(sink)) return finish(FAIL(VEXL_ERR_CANCELLED));
            // the names of the system files below $Extend are the format's, not the user's
            if (IsMftRecordFree(i) || IsMetadataRecord(i)) continue;
            NtfsFileRecord* r = NtfsFileRecord::Get(this, i);
            if (r == nullptr) return finish(FAIL(VEXL_ERR_NO_MEMORY));
            // An extension record has a non-zero base reference and is no file of its own, so it
            // is passed over.
            if (r->EnsureLoaded() == VEXL_SUCCESS && r->InUse() && r->BaseReference() == 0) {
                // counters from offset 12 on: examined and removed are the second and third
                VexlStatus n = r->RemoveShortName(result + kFreeClusters);
                if (n == VEXL_SUCCESS) n = r->Flush(nullptr, false);
                // One file that fails does not end the pass; the sink gets a message and the loop
                // goes on.
                if (n != VEXL_SUCCESS && sink != nullptr) sink->Message(1, "Short name of file 0x%x is not removed", i);
            }
            NtfsFileRecord::Release(r);
        }
        // RemoveShortName was handed this slot as the first of its three counters. It is cleared
        // so that the slot reports free clusters, or 0 when that pass does not run.
        result[kFreeClusters] = 0;
        // The tails pass loads uncached records raw from disk, so the name changes must be there
        // first.
        s = Flush();
        if (s != VEXL_SUCCESS) return finish(s);
    }

    if ((flags & kWipeFree) != 0 && freeAtStart != 0 && allocator_ != nullptr) {
        StartPhase(sink, freeAtStart, "Clearing free clusters ...");
        std::uint32_t at = 0;
        while (at < totalClusters_) {
            Lcn found;
            // A run found below the current position means the search went back to the start of
            // the volume; stopping there keeps the loop from going round again.
            if (!allocator_->FindClearRun(Lcn(at), 1, &found, nullptr) || found.value() < at) break;
            const std::uint32_t length = allocator_->ClearRunLength(found, totalClusters_ - found.value());
            if (length == 0) break;
            // Only a cancel ends the sweep; after another error it goes on with the next run.
            s = NtfsWipeRange(this, sink, found, length, buffer, bufferClusters, fill);
            if (s == VEXL_ERR_CANCELLED) return finish(FAIL(s));
            at = found.value() + length;
        }
        // the zone counts as used but holds nothing yet
        if (allocator_->ZoneLength() != 0) {
            s = NtfsWipeRange(this, sink, allocator_->ZoneStart(), allocator_->ZoneLength(), buffer, bufferClusters, fill);
            if (s == VEXL_ERR_CANCELLED) return finish(FAIL(s));
        }
        // The output field has 32 bits, so a larger count is held at 0xFFFFFFFF.
        result[kFreeClusters] = static_cast<std::uint32_t>(freeAtStart > 0xFFFFFFFFu ? 0xFFFFFFFFu : freeAtStart);
    }

    if ((flags & kWipeTails) != 0) {
        StartPhase(sink, recordCount_, "Wiping files and directories tails ...");
        // the image of an unused record, written over every free record above the system ones
        std::uint8_t* empty = static_cast<std::uint8_t*>(memory_->Alloc(recordSize_));
        if (empty == nullptr) return finish(FAIL(VEXL_ERR_NO_MEMORY));
        memory_->Fill(empty, 0, recordSize_);
        StoreLe32(empty, rec::kMagic);
        // One check value plus one for each 512-byte sector: a 1024-byte record has 3.
        const std::uint32_t count = recordSize_ / 512 + 1;
        // For 3 values: (6 + 51) & ~7 = 56, a multiple of 8 behind the array, which runs from 42
        // to 48. A 4096-byte record has 9 values, ending at 60, and gets 64.
        const std::uint32_t firstAttr = (count * 2 + 51) & ~7u;
        StoreLe16(empty + rec::kUsaOffset, 0x2A);
        StoreLe16(empty + rec::kUsaCount, static_cast<std::uint16_t>(count));
        StoreLe16(empty + rec::kFirstAttr, static_cast<std::uint16_t>(firstAttr));
        StoreLe32(empty + firstAttr, kAttrEnd);
        // The end mark is counted with eight bytes, so the 1024-byte record has 64 bytes in use.
        StoreLe32(empty + rec::kBytesInUse, firstAttr + 8);
        StoreLe32(empty + rec::kBytesAllocated, recordSize_);
        // the image goes out protected and comes back unprotected: each write starts from a copy
        std::uint8_t* image = static_cast<std::uint8_t*>(memory_->Alloc(recordSize_));
        if (image == nullptr) {
            memory_->Free(empty);
            return finish(FAIL(VEXL_ERR_NO_MEMORY));
        }
        VexlStatus cancelled = VEXL_SUCCESS;
        for (std::uint32_t i = 0; i < recordCount_ && cancelled == VEXL_SUCCESS; ++i) {
            if (Cancelled(sink)) {
                cancelled = FAIL(VEXL_ERR_CANCELLED);
                break;
            }
            if (i >= kFirstUserRecord && IsMftRecordFree(i)) {
                memory_->Copy(image, empty, recordSize_);
                IoMftRecord(i, image, true);
                continue;
            }
            // a file already in the cache is wiped through its cached object
            NtfsFileRecord* cached = nullptr;
            // A second object for the same record would miss changes waiting in the cached one,
            // and the two could overwrite each other's writes.
            for (NtfsFileRecord* r = buckets_[NtfsRecordHash(i)]; r != nullptr && cached == nullptr; r = r->cacheNext_)
                if (r->Number() == i) cached = r;
            NtfsFileRecord temp(this);
            NtfsFileRecord* r = cached != nullptr ? cached : &temp;
            if (cached == nullptr) {
                if (temp.LoadRaw(i) != VEXL_SUCCESS || !temp.IsSound() || !temp.InUse() || temp.BaseReference() != 0)
                    continue;
                if (temp.LoadAttrList() != VEXL_SUCCESS) {
                    if (sink != nullptr) sink->Message(1, "File 0x%x is not wiped due to initialization error.", i);
                    // The half-loaded object must not leave pending changes behind when it goes
                    // out of scope.
                    temp.ClearDirty();
                    continue;
                }
            } else if (cached->EnsureLoaded() != VEXL_SUCCESS) {
                if (sink != nullptr) sink->Message(1, "File 0x%x is not wiped due to initialization error.", i);
                continue;
            }
            std::uint32_t counters[3] = {};
            VexlStatus w = r->WipeSlack(sink, buffer, bufferClusters, fill, counters);
            // The counters are added before the status is looked at, so work done ahead of an
            // error or a cancel is reported too.
            result[kRecordsWiped] += counters[0];
            result[kTailsWiped] += counters[1];
            result[kIndexBlocksWiped] += counters[2];
            if (w == VEXL_ERR_CANCELLED) cancelled = FAIL(w);
            // Runs after a cancel as well, so that what WipeSlack changed in the record is stored
            // before the loop ends.
            const VexlStatus f = r->Flush(nullptr, false);
            if (w == VEXL_SUCCESS) w = f;
            if (w != VEXL_SUCCESS && w != VEXL_ERR_CANCELLED && sink != nullptr)
                sink->Message(1, "Some of the tails of file 0x%x are not wiped", i);
        }
        // The loop leaves a cancel in a variable instead of returning, because finish frees just
        // the large buffer and these two must go first.
        memory_->Free(image);
        memory_->Free(empty);
        // the root stays open: its index must not write blocks back from before the wipe
        auto* root = static_cast<NtfsDir*>(Root());
        if (root != nullptr && root->Index() != nullptr) root->Index()->OwnPath()->MarkStale();
        if (cancelled != VEXL_SUCCESS) return finish(cancelled);
    }
    s = Flush();
    return finish(s);
}

}  // namespace Vexl
