// Wiping a FAT volume: free clusters, the slack after every file's data and unused directory
// entries are overwritten with zeros or the caller's fill.
#include "fat.h"

using namespace Vexl::fat;
using Vexl::Lcn;
using Vexl::MemBuffer;

namespace {
// Overwrites the places of a volume that hold no live data. Wipe first writes over runs of free
// clusters, then walks the directory tree from the root with WipeEntry as the callback. WipeEntry
// clears unused entries, overwrites the rest of a file's last cluster, and descends into a
// subdirectory by walking it with itself as the callback. The two passes share one buffer, and the
// walk carries its state in a single WipeContext. Errors in the free pass are remembered while the
// work goes on; cancelling ends it at once.
const char kModule[] = "fatfs\\fatwipe";

// One directory of the walk: a loop of directories is met again among the ancestors.
struct WipeLevel {
    u32 cluster;
    // Levels live on the stack of the calls that walk them, so a link is good only while that
    // outer walk is running.
    const WipeLevel* up;
};
}  // namespace

// One object serves the whole recursion. dir and level describe the directory being walked now, so
// a descent must set them and put them back; rec is overwritten by the next descent.
struct FatVolume::WipeContext {
    FatVolume* volume;
    ProgressSink* sink;
    u8* buffer;
    Vexl::FillRoutine fill;
    u8 zero[32];
    u8 deleted[32];
    FatLookupRecord rec;
    FatDir* dir;  // the directory whose entries are being walked
    const WipeLevel* level;
    bool cancelled;
};

VexlStatus FatVolume::Wipe(ProgressSink* sink, bool clearFree, bool wipeTails, Vexl::FillRoutine fill) noexcept {
    // Up to 8 MiB of free clusters a write; the tails need one cluster.
    u32 bufferClusters = (clusterSize_ + 0x7FFFFF) >> clusterShift_;
    const u64 freeClusters = clearFree ? FreeCount() : 0;
    // With little free space a smaller buffer is enough, but one cluster is kept for the tails.
    if (freeClusters < bufferClusters) bufferClusters = freeClusters > 1 ? u32(freeClusters) : 1;
    MemBuffer<u8> buffer;
    if (!buffer.Allocate(memory_, size_t(bufferClusters) << clusterShift_)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
    // Zeros are put in once and reused; a fill routine instead runs again before each write.
    if (!fill) memory_->Fill(buffer.data(), 0, buffer.size());
    VexlStatus result = VEXL_SUCCESS;
    const u32 clusters = ClusterCount();

    if (clearFree && FreeCount() != 0) {
        if (sink) {
            const u64 total = FreeCount(), none = 0;
            sink->SetTotal(&total);
            sink->SetDone(&none);
            sink->Message(0, "Clearing free clusters ...");
        }
        // Returns only success or cancelled. Write errors go into result, so the loop below need
        // not tell them apart.
        auto write = [&](u32 first, u32 n) -> VexlStatus {
            if (sink) {
                const u64 step = n;
                sink->Advance(&step);
                if (sink->IsCancelled(0)) return VEXL_ERR_CANCELLED;
            }
            if (fill) fill(buffer.data(), n << clusterShift_);
            // Bit 0 of the free map stands for cluster 2.
            VexlStatus st = IoClusters(Lcn(first + 2), n, buffer.data(), true);
            if (st != VEXL_SUCCESS) {
                if (sink) sink->Message(1, "Can't wipe range [0x%x-0x%x), Error 0x%x.", first, first + n - 1, st);
                // The first failure is the answer; the walk goes on with the other runs.
                if (result == VEXL_SUCCESS) result = st;
            }
            return VEXL_SUCCESS;
        };
        u32 runStart = 0, runLength = 0;
        for (u32 i = 0; i < clusters; ++i) {
            const bool isFree = freeMap_->IsBitClear(i);
            if (isFree) {
                if (runLength == 0) runStart = i;
                ++runLength;
            }
            // A run is written when it ends, when it fills the buffer, or at the last cluster.
            // With a 4-cluster buffer, free clusters 10 to 15 go out as 10 to 13 and 14 to 15.
            if (runLength != 0 && (!isFree || runLength == bufferClusters || i + 1 == clusters)) {
                if (write(runStart, runLength) == VEXL_ERR_CANCELLED) return VEXL_ERR_CANCELLED;
                runLength = 0;
            }
        }
    }

    if (wipeTails) {
        if (sink) {
            u64 ends = 0;
            // This pass over the FAT only serves the progress total: a chain has one end, so the
            // ends stand for the files and directories that have clusters.
            for (u32 c = 2; c < limit_; ++c) {
                u32 v;
                VexlStatus st = GetFatEntry(c, &v);
                if (st != VEXL_SUCCESS) return st;
                if (v == kFatEoc) ++ends;
            }
            // The FAT32 root has a chain of its own, but no entry that would advance the progress.
            if (kind_ == FatKind::Fat32 && ends != 0) --ends;
            const u64 none = 0;
            sink->SetTotal(&ends);
            sink->SetDone(&none);
            sink->Message(0, "Wiping files and directories tails ...");
        }
        WipeContext ctx{};
        ctx.volume = this;
        ctx.sink = sink;
        ctx.buffer = buffer.data();
        ctx.fill = fill;
        // The rest of the pattern is zero, so a wiped deleted entry keeps nothing but its marker
        // byte.
        ctx.deleted[0] = kEntryDeleted;
        FatDir* root = RootDir();
        if (!root) return FAT_FAIL(VEXL_ERR_NO_ROOT);
        const WipeLevel top{root->FirstCluster(), nullptr};
        ctx.dir = root;
        ctx.level = &top;
        VexlStatus st = root->ForEachEntry(0, WipeEntry, &ctx);
        // The root's cleared entries reach the disk now rather than at some later flush.
        VexlStatus fl = root->Flush(0);
        // An error of the walk outranks one of the flush, and an error from the free clusters
        // outranks both. The flush comes before the cancel test, so entries cleared so far are
        // still written.
        if (st == VEXL_SUCCESS) st = fl;
        if (ctx.cancelled) return VEXL_ERR_CANCELLED;
        if (result == VEXL_SUCCESS) result = st;
    }
    return result;
}

VexlStatus FatVolume::WipeEntry(u8* e, void* user, bool* stop) noexcept {
    WipeContext* ctx = static_cast<WipeContext*>(user);
    FatVolume* v = ctx->volume;
    FatDir* d = ctx->dir;
    MemoryOps* mem = v->memory_;
    if (ctx->sink && ctx->sink->IsCancelled(0)) {
        ctx->cancelled = true;
        *stop = true;
        return VEXL_SUCCESS;
    }
    const FatDirEntry entry(e);
    if (entry.IsEndMarker() || entry.IsDeleted()) {
        const u8* want = entry.IsEndMarker() ? ctx->zero : ctx->deleted;
        // Comparing first keeps a directory from being marked changed, and written again, when its
        // entry already has the pattern.
        if (mem->Compare(e, want, 32) != 0) {
            mem->Copy(e, want, 32);
            d->MarkChanged();
        }
        return VEXL_SUCCESS;
    }
    static const u8 kDot[8] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    static const u8 kDotDot[8] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' '};
    const u8 attr = entry.Attributes();
    // The dot entries lead back to this directory and its parent and must not be descended into.
    // Long-name and volume label entries have no data of their own.
    if (mem->Compare(e, kDot, 8) == 0 || mem->Compare(e, kDotDot, 8) == 0 || attr == kAttrLfn || (attr & kAttrVolume))
        return VEXL_SUCCESS;
    const u32 size = entry.FileSize();
    if (ctx->sink && ((attr & kAttrDir) || size != 0)) {
        const u64 one = 1;
        ctx->sink->Advance(&one);
    }
    const u32 first = v->GetEntryCluster(e);

    if (attr & kAttrDir) {
        // Without this check a directory that leads back to one of its ancestors would recurse
        // without end.
        for (const WipeLevel* l = ctx->level; l; l = l->up)
            if (l->cluster == first) return FAT_FAIL(VEXL_ERR_CORRUPT);  // a directory inside itself
        FatLookupRecord& rec = ctx->rec;
        mem->Fill(&rec, 0, sizeof rec);
        rec.info.attributes = attr;
        rec.firstCluster = first;
        // The walk hands over a pointer, so the slot is worked out from its distance to the start
        // of the entries.
        rec.firstSlot = u32((e - d->Entries()) / 32);
        rec.slotCount = 1;
        u16 length = 0;
        FatShortNameToText(e, rec.info.longName.narrow, true, &length);
        rec.info.longNameType = VEXL_NAME_8BIT;
        rec.info.longNameLength = length;
        mem->Copy(rec.shortEntry, e, 32);
        FatDir* child;
        VexlStatus st = d->NewChildDir(&rec, &child);
        if (st != VEXL_SUCCESS) return st;
        const WipeLevel level{first, ctx->level};
        // From here the nested calls see the child as the current directory, and MarkChanged
        // reaches the right one. Both fields are put back right after the walk, whatever its
        // result, because the parent's walk goes on with them.
        ctx->dir = child;
        ctx->level = &level;
        st = child->ForEachEntry(0, WipeEntry, ctx);
        ctx->dir = d;
        ctx->level = level.up;
        // Done even if the walk failed, and before the child is deleted, so that the entries
        // cleared in it reach the disk.
        VexlStatus fl = child->Flush(0);
        if (st == VEXL_SUCCESS) st = fl;
        // Passes a cancel up, so that the walk of each outer directory stops too.
        if (ctx->cancelled) *stop = true;
        delete child;
        return st;
    }

    const u32 cs = v->clusterSize_;
    // Cluster sizes are powers of two, so the mask gives the remainder. A size of 10000 with
    // 4096-byte clusters gives tail 1808: two clusters are skipped and the last 2288 bytes of the
    // third are overwritten.
    const u32 tail = size & (cs - 1);
    // Either the file is empty or its data ends exactly at a cluster boundary, so there is no
    // slack.
    if (tail == 0) return VEXL_SUCCESS;
    u32 cluster;
    VexlStatus st = v->SkipClusters(size >> v->clusterShift_, first, &cluster);
    if (st != VEXL_SUCCESS) return st;
    // The cluster that holds the end of the data must end the chain: otherwise the size and the
    // chain disagree and the bytes after the size may belong to someone else.
    u32 next;
    if ((st = v->GetFatEntry(cluster, &next)) != VEXL_SUCCESS) return st;
    if (next < kFatEocMin) return VEXL_SUCCESS;
    if (ctx->fill) ctx->fill(ctx->buffer, cs - tail);
    u8* cbuf = v->ClusterBuffer();
    // The cluster also holds the file's last bytes, so it is read, changed behind them and written
    // back whole. If the read fails, nothing is written.
    st = v->IoClusters(Lcn(cluster), 1, cbuf, false);
    if (st == VEXL_SUCCESS) {
        mem->Copy(cbuf + tail, ctx->buffer, cs - tail);
        st = v->IoClusters(Lcn(cluster), 1, cbuf, true);
    }
    if (st != VEXL_SUCCESS && ctx->sink) ctx->sink->Message(1, "Can't wipe tail at cluster 0x%x, Error 0x%x.", cluster, st);
    return st;
}
