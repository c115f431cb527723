// FAT volume control codes: queries, run lists, short names and the hand-over to wiping and
// volume extension.
#include "fat.h"

#include "fatext.h"
#include "vexl/driver/ControlTable.h"
#include "vexl/driver/RangeSet.h"

using namespace Vexl::fat;
using Vexl::ControlRequest;
using Vexl::Lcn;
using Vexl::Vcn;
using Vexl::LoadLe64;
using Vexl::StoreLe64;

namespace {
// Answers the control codes of a FAT volume. FatVolume::IoControl looks the code up in kTable, has
// the request checked against that row's limits, and runs the FatCtl handler with the checked
// request. Handlers that take a handle turn its node into NodeFields first, and the two that
// answer with clusters build their reply through RunWriter. Run lists count clusters from 0 while
// FAT entries start at cluster 2, so code crossing between the two adds or subtracts 2. Setting a
// file's runs passes from the handler to FatFile::SetRuns, which checks the list and cuts the file
// before RelinkToRuns attaches the new clusters.
const char kModule[] = "fatfs\\fatctl";

// A cluster run list being written into an output buffer.
struct RunWriter {
    // Layout: the run count at 0, the starting VCN at 4, then a pair of next VCN and LCN per run
    // from offset 8. A run of 3 from VCN 5 at LCN 10, then a run of 2 at LCN 40, is stored as 2,
    // 5, 8, 10, 10, 40.
    u8* out;
    u32 allowed;  // runs that fit
    u32 count = 0;
    // The caller's byte count, kept in step with every run added, so it is already right when a
    // handler stops early with VEXL_ERR_MORE_DATA.
    u32* returned;

    // The size must be at least 16, or the unsigned subtraction wraps; the table rows of both
    // users ask for that much. The first run fits in those 16 bytes and later ones take 8 each, so
    // 32 bytes hold 3 runs. An empty list still returns its 16 bytes.
    RunWriter(u8* o, u32 size, u32* r) noexcept : out(o), allowed((size - 16) / 8 + 1), returned(r) {
        StoreLe32(out, 0);
        *returned = 16;
    }
    bool Full() const noexcept { return count >= allowed; }
    // The first run carries the starting VCN; later ones follow the previous run.
    void Add(u32 startVcn, u32 length, u32 lcn) noexcept {
        // Add does not test for room: call Full first, except before the first run, which has its
        // place by the constructor's precondition. After the first run startVcn is ignored, so a
        // gap between runs cannot be expressed.
        if (count == 0) {
            StoreLe32(out + 4, startVcn);
            StoreLe32(out + 8, startVcn + length);
            StoreLe32(out + 12, lcn);
        } else {
            u8* r = out + 8 + 8 * count;
            // r - 8 is the next VCN of the run before, which is where this run starts; adding the
            // length gives its own next VCN.
            StoreLe32(r, LoadLe32(r - 8) + length);
            StoreLe32(r + 4, lcn);
            *returned += 8;
        }
        StoreLe32(out, ++count);
    }
};

// The entry fields of an open node of this volume named by a control-code handle.
struct NodeFields {
    FsNode* node = nullptr;
    FatDir* parent = nullptr;
    // Zero means none: without slots ShortEntryOf answers null, and a first cluster below 2 means
    // there is no chain to walk.
    u32 firstSlot = 0, slotCount = 0, firstCluster = 0;
};

// The dispatcher found the node on this volume; its kind decides where its fields are.
bool ResolveHandle(FsNode* n, NodeFields* f) noexcept {
    // Node and parent are filled in before the kind is known, so after a false return the fields
    // are only partly set and must not be used.
    f->node = n;
    f->parent = static_cast<FatDir*>(n->Parent());
    if (n->Kind() == VEXL_NODE_DIR) {
        auto* d = static_cast<FatDir*>(n);
        f->firstSlot = d->SlotIndex();
        f->slotCount = d->SlotCount();
        f->firstCluster = d->FirstCluster();
    } else if (n->Kind() == VEXL_NODE_FILE) {
        auto* file = static_cast<FatFile*>(n);
        f->firstSlot = file->SlotIndex();
        f->slotCount = file->SlotCount();
        f->firstCluster = file->FirstCluster();
    } else {
        return false;
    }
    return true;
}

// The node's short entry inside its parent, or null.
u8* ShortEntryOf(const NodeFields& f) noexcept {
    if (!f.parent || f.slotCount == 0) return nullptr;
    // Long-name slots come before the short entry, which is the last slot of the set: first slot 4
    // with 3 slots gives index 6, byte 192. The sum is made in 64 bits so that it cannot wrap past
    // the bound check below.
    u64 idx = u64(f.firstSlot) + f.slotCount - 1;
    if (idx >= f.parent->EntryCount()) return nullptr;
    return f.parent->Entries() + idx * 32;
}

}  // namespace

// Counts how many FAT entries from first on point to the very next cluster. With the chain 5, 6,
// 7, 20 the length is 3 and after is 20. It must end, since the cluster number rises at each step
// and has to stay valid.
VexlStatus FatVolume::GetRun(u32 first, u32* length, u32* after) noexcept {
    if (!IsValidCluster(first)) return FAT_FAIL(VEXL_ERR_CORRUPT);
    u32 n = 1, cur = first;
    for (;;) {
        u32 next;
        VexlStatus st = GetFatEntry(cur, &next);
        if (st != VEXL_SUCCESS) return st;
        // Whatever ends the run is handed back unjudged: the start of another run, an end mark, or
        // a free or bad entry. The caller has to tell them apart.
        if (next != cur + 1 || !IsValidCluster(next)) {
            *length = n;
            *after = next;
            return VEXL_SUCCESS;
        }
        cur = next;
        ++n;
    }
}

// Follows count links from first. A count of 0 gives first itself, if it is valid.
VexlStatus FatVolume::SkipClusters(u32 count, u32 first, u32* cluster) noexcept {
    u32 cur = first;
    for (u32 i = 0; i < count; ++i) {
        if (!IsValidCluster(cur)) return FAT_FAIL(VEXL_ERR_CORRUPT);
        VexlStatus st = GetFatEntry(cur, &cur);
        if (st != VEXL_SUCCESS) return st;
    }
    // The loop tests a cluster before reading its entry, so the one landed on still needs its own
    // test. A chain with exactly count clusters ends here on its end mark and is reported as
    // corrupt.
    if (!IsValidCluster(cur)) return FAT_FAIL(VEXL_ERR_CORRUPT);
    *cluster = cur;
    return VEXL_SUCCESS;
}

// Checks a cluster run list for the file: every run inside the volume, in VCN order, naming free
// clusters (or clusters of cut, the part of the file about to be cut off) not named before.
static VexlStatus CheckRunList(FatVolume* v, const u8* list, const RangeSet* cut) noexcept {
    // Clusters accepted so far in this list, so that two runs cannot claim the same one.
    RangeSet seen(v->Memory());
    const u32 count = LoadLe32(list), clusters = v->ClusterCount();
    u32 previous = LoadLe32(list + 4);
    for (u32 k = 0; k < count; ++k) {
        const u32 next = LoadLe32(list + 8 + 8 * k), lcn = LoadLe32(list + 12 + 8 * k);
        // Next VCNs must rise strictly. This rules out empty runs and keeps the subtraction below
        // from wrapping.
        if (next <= previous) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        const u32 length = next - previous;
        // LCNs count from 0, so the last one allowed is clusters - 1. The 64-bit sum catches a run
        // that would wrap, and lets the loop below use 32-bit arithmetic.
        if (lcn >= clusters || u64(lcn) + length > clusters) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        for (u32 c = lcn; c < lcn + length; ++c) {
            if (seen.Contains(c)) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
            if (!v->FreeMap()->IsBitClear(c) && !(cut && cut->Contains(c))) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        }
        if (!seen.Add(lcn, length)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
        previous = next;
    }
    return VEXL_SUCCESS;
}

// Replaces everything from the list's starting VCN on: the file is set to that many clusters, then
// the listed runs are attached behind them. With a count of 0 only the size change remains. The
// caller must have made sure that the whole list lies inside its buffer.
VexlStatus FatFile::SetRuns(const u8* list) noexcept {
    FatVolume* v = Vol();
    if (const VexlStatus refused = v->WriteRefusal(); refused != VEXL_SUCCESS) return refused;
    const u32 count = LoadLe32(list), startVcn = LoadLe32(list + 4);
    const u64 cs = v->ClusterSize();
    // Compared in 64 bits, because the product can pass what the 32-bit size field holds.
    if (u64(startVcn) * cs >= (1ull << 32)) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (count != 0) {
        // The size field is 32 bits: a chain that would end at or past 4 GiB cannot be described.
        const u32 lastNext = LoadLe32(list + 8 * count);
        if (u64(lastNext) * cs >= (1ull << 32)) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        // Checked first against the map as it will be after the cut, so a list that fails
        // changes nothing.
        RangeSet cut(memory_);
        // Collects the clusters the cut will release, numbered from 0 as the list is. The file may
        // therefore be given back its own tail, for instance in another order.
        if (v->IsValidCluster(first_)) {
            // Clusters the size needs, rounded up: 10000 bytes in clusters of 4096 make 3. This
            // also bounds the walk if the chain loops.
            const u32 have = u32((u64(size_) + cs - 1) / cs);
            u32 cur = first_;
            for (u32 vcn = 0; vcn < have && v->IsValidCluster(cur); ++vcn) {
                if (vcn >= startVcn && !cut.Add(cur - 2, 1)) return FAT_FAIL(VEXL_ERR_NO_MEMORY);
                VexlStatus st = v->GetFatEntry(cur, &cur);
                if (st != VEXL_SUCCESS) return st;
            }
        }
        VexlStatus st = CheckRunList(v, list, &cut);
        if (st != VEXL_SUCCESS) return st;
    }
    const u64 size = u64(startVcn) * cs;
    // From here on the disk state changes. The cut has to come before relinking, because
    // RelinkToRuns checks the list again without the cut set and so expects each listed cluster to
    // be free in the map by then.
    VexlStatus st = SetSize(&size, 0);
    if (st != VEXL_SUCCESS) return st;
    return RelinkToRuns(list);
}

// Appends the listed runs to the chain as it stands, which must already be startVcn clusters long.
// With a start of 2 and runs of 3 at LCN 10 and 1 at LCN 40, the old last cluster links to 12,
// then 13, 14, 42 and the end mark, and the size becomes 6 clusters.
VexlStatus FatFile::RelinkToRuns(const u8* list) noexcept {
    FatVolume* v = Vol();
    const u32 count = LoadLe32(list), startVcn = LoadLe32(list + 4);
    if (count == 0) return VEXL_SUCCESS;
    // The next VCN of the last run sits at 8 + 8 * (count - 1), which is 8 * count. It is also the
    // file's new length in clusters.
    const u32 lastNext = LoadLe32(list + 8 * count);
    if (lastNext == 0 || lastNext == startVcn) return VEXL_SUCCESS;
    u8* e = ShortEntry();
    if (!e) return FAT_FAIL(VEXL_ERR_CORRUPT);
    VexlStatus st = CheckRunList(v, list, nullptr);
    if (st != VEXL_SUCCESS) return st;
    if (u64(lastNext) * v->ClusterSize() >= (1ull << 32)) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    // Stays 0, which is no valid cluster, when the file has no chain. The undo below relies on
    // that to know whether there is an old end to restore.
    u32 oldLast = 0;
    if (v->IsValidCluster(first_)) {
        if ((st = v->LastCluster(first_, &oldLast)) != VEXL_SUCCESS) return st;
    }
    const u32 oldFirst = first_, oldSize = size_;
    loop_ = FatLoopCheck{};
    u32 last = oldLast, first = first_;
    // Counted before any entry of the run is linked, so that a run failing halfway is undone as
    // well.
    u32 marked = 0;  // runs marked used so far
    u32 previous = startVcn;
    for (u32 k = 0; k < count && st == VEXL_SUCCESS; ++k) {
        const u32 next = LoadLe32(list + 8 + 8 * k), lcn = LoadLe32(list + 12 + 8 * k), length = next - previous;
        v->FreeMap()->MarkUsed(lcn, length);
        ++marked;
        const u32 c0 = lcn + 2;
        // True just for the first run of a file without a chain, which becomes its start. Every
        // other run is linked from the cluster that ended the chain before it.
        if (!v->IsValidCluster(first)) first = c0;
        else st = v->SetFatEntry(last, c0);
        for (u32 i = 0; i + 1 < length && st == VEXL_SUCCESS; ++i) st = v->SetFatEntry(c0 + i, c0 + i + 1);
        last = c0 + length - 1;
        previous = next;
    }
    // Inside a run each cluster but the last was linked to its neighbour, so the final cluster of
    // the list still needs its end mark.
    if (st == VEXL_SUCCESS) st = v->SetFatEntry(last, kFatEoc);
    if (st == VEXL_SUCCESS) {
        // The cached mapping describes the old chain, so it is dropped and seeded with the new
        // first cluster alone.
        runs_->TruncateAt(Vcn(0));
        if (!runs_->AddRange(Vcn(0), Lcn(first), 1)) st = FAT_FAIL(VEXL_ERR_NO_MEMORY);
    }
    if (st != VEXL_SUCCESS) {
        // Undo: the clusters go back to free and the chain ends where it ended before.
        previous = startVcn;
        // Walks the list again with the same running VCN to recover the run lengths, and stops
        // after the runs that were marked, since later ones were not touched.
        for (u32 k = 0; k < marked; ++k) {
            const u32 next = LoadLe32(list + 8 + 8 * k), lcn = LoadLe32(list + 12 + 8 * k);
            v->FreeMap()->MarkFree(lcn, next - previous);
            for (u32 c = lcn + 2; c < lcn + 2 + (next - previous); ++c) v->SetFatEntry(c, 0);
            previous = next;
        }
        if (v->IsValidCluster(oldLast)) v->SetFatEntry(oldLast, kFatEoc);
        first_ = oldFirst;
        size_ = oldSize;
        runs_->TruncateAt(Vcn(0));
        return st;
    }
    // The file's fields and its directory entry are set only once the whole chain is in place. The
    // size is a whole number of clusters, whatever byte length the file had before.
    first_ = first;
    last_ = last;
    size_ = u32(u64(lastNext) * v->ClusterSize());
    FatDirEntry(e).SetFileSize(size_);
    v->SetEntryCluster(e, first_);
    ShortEntryChanged();
    return VEXL_SUCCESS;
}

// Adds up memory in bytes: out[0] is the total, out[1] the directories' share and out[2] the
// files' share. The volume's own part has no slot and is the total less those two.
void FatVolume::MeasureTree(u32 out[4]) noexcept {
    u32 dirs = 0, files = 0;
    if (FatDir* root = RootDir()) {
        dirs = root->MemorySize(true);
        root->ForEachOpenDir(
            [](FatDir* d, void* sum) noexcept {
                *static_cast<u32*>(sum) += d->MemorySize(true);
                return false;
            },
            &dirs);
        root->ForEachOpenFile(
            [](FatFile*, void* sum) noexcept {
                *static_cast<u32*>(sum) += FatFile::MemorySize();
                return false;
            },
            &files);
    }
    u32 volume = 880 + clusterSize_;
    for (u32 i = 0; i < units_.size(); ++i) {
        FatCacheUnit* u = units_[i];
        if (!u) continue;
        volume += 24;
        // A cache unit may exist without a buffer, and then counts for its fixed part alone.
        if (!u->buf.empty()) volume += u->sectors * BytesPerSector();
    }
    out[0] = volume + dirs + files;
    out[1] = dirs;
    out[2] = files;
    out[3] = 0;
}

// The handlers, one per code. Friends of the volume.
struct FatCtl {
    using Handler = VexlStatus (*)(FatVolume* v, const ControlRequest& q) noexcept;
    using Row = Vexl::ControlRow<Handler>;

    // Handlers read and write at fixed offsets through these two pointers, relying on the least
    // sizes in their kTable row. Reading further into a buffer means raising the row's limit or
    // testing the size in the handler.
    static const u8* In(const ControlRequest& q) noexcept { return static_cast<const u8*>(q.input); }
    static u8* Out(const ControlRequest& q) noexcept { return static_cast<u8*>(q.output); }

    static VexlStatus GetFsType(FatVolume* v, const ControlRequest& q) noexcept {
        StoreLe32(Out(q), v->GetTypeMask());
        *q.returned = 4;
        return VEXL_SUCCESS;
    }

    static VexlStatus GetVolumeBitmap(FatVolume* v, const ControlRequest& q) noexcept {
        const u32 clusters = v->ClusterCount();
        u8* out = Out(q);
        u32 start = LoadLe32(In(q));
        if (start > clusters) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        // Rounded down to a byte boundary, so the reply may start before the cluster asked for; it
        // carries the real start for that reason. With 1000 clusters, start 13 and 28 bytes of
        // output, the reply starts at 8, holds 20 of 124 bytes, counts 160 bits and ends with
        // VEXL_ERR_MORE_DATA.
        start &= ~7u;
        u32 wanted = (clusters - start + 7) / 8;
        u32 cap = (clusters + 7) / 8 - start / 8;
        if (wanted > cap) wanted = cap;
        u32 room = q.outputSize - 8;
        if (room == 0) return VEXL_ERR_BUFFER_TOO_SMALL;
        u32 n = wanted < room ? wanted : room;
        u64 end = u64(start) + 8ull * n;
        StoreLe32(out, start);
        // Bits that count in this reply: the last byte may reach past the final cluster, and those
        // bits are left out.
        StoreLe32(out + 4, u32((end < clusters ? end : clusters) - start));
        if (n != 0 && !v->freeMap_->CopyBytes(out + 8, start / 8, n)) return FAT_FAIL(VEXL_ERR_CORRUPT);
        *q.returned = n + 8;
        return n < wanted ? VEXL_ERR_MORE_DATA : VEXL_SUCCESS;
    }

    static VexlStatus GetTotalSectors(FatVolume* v, const ControlRequest& q) noexcept {
        StoreLe64(Out(q), v->Boot().TotalSectors());
        *q.returned = 8;
        return VEXL_SUCCESS;
    }

    static VexlStatus ClusterToSector(FatVolume* v, const ControlRequest& q) noexcept {
        u32 index = LoadLe32(In(q));
        if (index >= v->ClusterCount()) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        // The index counts from 0 at the first data sector. With that sector at 100 and a shift of
        // 3, index 5 gives sector 140. It is widened before the shift so that large volumes do not
        // overflow.
        StoreLe64(Out(q), v->firstDataSector_ + (u64(index) << v->spcShift_));
        *q.returned = 8;
        return VEXL_SUCCESS;
    }

    static VexlStatus SectorToCluster(FatVolume* v, const ControlRequest& q) noexcept {
        u64 sector = LoadLe64(In(q));
        if (sector >= v->Boot().TotalSectors() || sector < v->firstDataSector_)
            return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        // Any sector within a cluster gives that cluster: with first data sector 100 and shift 3,
        // sectors 140 to 147 all give 5. Sectors behind the last whole cluster belong to none,
        // which the next test catches.
        u64 index = (sector - v->firstDataSector_) >> v->spcShift_;
        if (index >= v->ClusterCount()) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        StoreLe32(Out(q), u32(index));
        *q.returned = 4;
        return VEXL_SUCCESS;
    }

    static VexlStatus GetBadClusterRuns(FatVolume* v, const ControlRequest& q) noexcept {
        RunWriter w(Out(q), q.outputSize, q.returned);
        const u32 limit = v->limit_;
        u32 vcn = 0;
        // Scans the FAT itself and joins neighbouring bad entries into runs. Bad clusters 10, 11
        // and 20 give a start of 10, then next VCN 12 at LCN 8 and next VCN 13 at LCN 18.
        for (u32 c = 2; c < limit;) {
            u32 entry;
            VexlStatus st = v->GetFatEntry(c, &entry);
            if (st != VEXL_SUCCESS) return st;
            if (entry != kFatBad) {
                ++c;
                continue;
            }
            u32 s = c, len = 1;
            for (++c; c < limit; ++c) {
                if ((st = v->GetFatEntry(c, &entry)) != VEXL_SUCCESS) return st;
                if (entry != kFatBad) break;
                ++len;
            }
            // Tested after a further run is found, so a list that fits exactly still ends in
            // success.
            if (w.Full()) return VEXL_ERR_MORE_DATA;
            // The first run starts at the cluster number, as callers of this code expect.
            if (w.count == 0) vcn = s;
            w.Add(vcn, len, s - 2);
            // The entry at c ended the run and is known not to be bad, so it need not be read
            // again.
            ++c;
        }
        return VEXL_SUCCESS;
    }

    static VexlStatus GetStatistics(FatVolume* v, const ControlRequest& q) noexcept {
        u8* out = Out(q);
        const FatStatistics& stats = v->stats;
        // Offsets not stored below then read as zero rather than as what the buffer held.
        v->memory_->Fill(out, 0, 224);
        StoreLe64(out + 0, stats.fileBytesRead);
        StoreLe64(out + 8, stats.fileBytesWritten);
        StoreLe64(out + 16, stats.sectorBytesRead);
        StoreLe64(out + 24, stats.sectorBytesWritten);
        StoreLe16(out + 32, u16(v->GetTypeMask()));
        StoreLe16(out + 34, 1);
        StoreLe32(out + 36, stats.fileReads);
        StoreLe32(out + 40, stats.deviceReads);
        StoreLe32(out + 44, stats.fileWrites);
        StoreLe32(out + 48, stats.deviceWrites);
        StoreLe32(out + 52, stats.sectorReads);
        StoreLe32(out + 56, stats.sectorWrites);
        StoreLe32(out + 64, stats.creations);
        StoreLe32(out + 68, stats.creationsDone);
        StoreLe32(out + 72, stats.creationsFailed);
        *q.returned = 224;
        return VEXL_SUCCESS;
    }

    static VexlStatus GetMemoryUsage(FatVolume* v, const ControlRequest& q) noexcept {
        u32 m[4];
        v->MeasureTree(m);
        for (u32 i = 0; i < 4; ++i) StoreLe32(Out(q) + 4 * i, m[i]);
        *q.returned = 16;
        return VEXL_SUCCESS;
    }

    static VexlStatus GetFsAttributes(FatVolume* v, const ControlRequest& q) noexcept {
        u8* out = Out(q);
        // The zero fill also ends the two texts, since the name and the 11-byte label are copied
        // without a terminator.
        v->memory_->Fill(out, 0, 168);
        v->memory_->Copy(out, "FAT", 3);
        v->GetLabel11(out + 16);
        StoreLe64(out + 144, LoadLe32(v->GetSerialField()));
        StoreLe64(out + 152, 0xFFFFFFFFull);
        StoreLe32(out + 160, 255);
        u32 flags = 6;
        if (!v->CanWrite()) flags |= 0x80000;
        StoreLe32(out + 164, flags);
        *q.returned = 168;
        return VEXL_SUCCESS;
    }

    static VexlStatus Extend(FatVolume* v, const ControlRequest& q) noexcept {
        const u8* in = In(q);
        ProgressSink* sink = nullptr;
        if (!Vexl::SinkField(LoadLe32(in + 8), &sink)) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        return FatExtendVolume(v, sink, LoadLe32(in + 12) != 0, LoadLe64(in));
    }

    static VexlStatus Wipe(FatVolume* v, const ControlRequest& q) noexcept {
        const u8* in = In(q);
        ProgressSink* sink = nullptr;
        Vexl::FillRoutine fill = nullptr;
        // Without at least 12 bytes of input both parts are wiped, with no progress sink and no
        // fill routine named.
        bool tails = true, free = true;
        if (q.inputSize >= 12) {
            if (!Vexl::SinkField(LoadLe32(in), &sink) || !Vexl::FillField(LoadLe32(in + 8), &fill))
                return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
            u32 flags = LoadLe32(in + 4);
            tails = (flags & 1) != 0;
            free = (flags & 2) != 0;
        }
        // One open directory is tolerated; any open file or search stops the wipe before it
        // starts.
        if (v->openDirs > 1 || v->openFiles != 0 || v->openFinds != 0) {
            if (sink) sink->Message(1, "This operation requires no opened files and/or direcrories");
            return VEXL_ERR_CANCELLED;
        }
        return v->Wipe(sink, free, tails, fill);
    }

    static VexlStatus GetRetrievalPointers(FatVolume* v, const ControlRequest& q) noexcept {
        const u8* in = In(q);
        const u32 clusters = v->ClusterCount();
        NodeFields f;
        if (!ResolveHandle(q.node, &f) || LoadLe16(in + 8) != 0 || LoadLe32(in + 12) != 0)
            return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        RunWriter w(Out(q), q.outputSize, q.returned);
        // A file or directory without a chain answers with the empty list that the writer has
        // already set up.
        if (f.firstCluster < 2) return VEXL_SUCCESS;
        const u32 startVcn = LoadLe32(in + 20);
        if (startVcn > clusters) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        // The walk to startVcn remembers where the current run began, and the reply starts there
        // rather than at startVcn. For the chain 5, 6, 7, 20, 21, asking from VCN 4 gives a run
        // from VCN 3 of length 2 at LCN 18.
        u32 cur = f.firstCluster, runStart = cur, runVcn = 0;
        for (u32 vcn = 0; vcn < startVcn; ++vcn) {
            if (cur >= kFatEocMin) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
            u32 next;
            VexlStatus st = v->GetFatEntry(cur, &next);
            if (st != VEXL_SUCCESS) return st;
            if (next != cur + 1) runStart = next, runVcn = vcn + 1;
            cur = next;
        }
        u32 len, after;
        VexlStatus st = v->GetRun(runStart, &len, &after);
        if (st != VEXL_SUCCESS) return st;
        w.Add(runVcn, len, runStart - 2);
        u64 total = u64(runVcn) + len;
        // A free or bad entry is below the end marks, so it goes on to GetRun, which refuses it as
        // corrupt instead of ending the list quietly.
        while (after < kFatEocMin) {
            if (w.Full()) return VEXL_ERR_MORE_DATA;
            u32 first = after;
            if ((st = v->GetRun(first, &len, &after)) != VEXL_SUCCESS) return st;
            // A chain longer than the volume loops.
            if ((total += len) > clusters) return FAT_FAIL(VEXL_ERR_CORRUPT);
            w.Add(0, len, first - 2);
        }
        return VEXL_SUCCESS;
    }

    static VexlStatus SetRuns(FatVolume*, const ControlRequest& q) noexcept {
        const u8* in = In(q);
        NodeFields f;
        if (!ResolveHandle(q.node, &f) || f.node->Kind() != VEXL_NODE_FILE || LoadLe16(in + 8) != 0 ||
            LoadLe32(in + 12) != 0)
            return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        // The list's place is given as an offset from the start of the input, so both the offset
        // and the list's length need checking.
        u32 at = LoadLe16(in + 10);
        if (u64(at) + 16 > q.inputSize) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        const u8* list = in + at;
        // A list of n runs takes 8 + 8n bytes, which 16n covers from one run up; for an empty list
        // the test above already covers the header.
        if (u64(at) + 16ull * LoadLe32(list) > q.inputSize) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        return static_cast<FatFile*>(f.node)->SetRuns(list);
    }

    static VexlStatus MoveRange(FatVolume*, const ControlRequest& q) noexcept {
        return LoadLe32(In(q)) != 0 ? VEXL_ERR_NOT_IMPLEMENTED : FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
    }

    static VexlStatus SetShortName(FatVolume* v, const ControlRequest& q) noexcept {
        const u8* in = In(q);
        NodeFields f;
        if (!ResolveHandle(q.node, &f) || LoadLe32(in + 8) != VEXL_NAME_8BIT) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        u32 length = LoadLe16(in + 12);
        // Twelve is the longest 8.3 name: eight characters, the dot and three more.
        if (length > 12) return VEXL_ERR_NAME_TOO_LONG;
        if (!f.parent || u64(16) + length > q.inputSize) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        // A single slot means there is no long name beside the short one, so the short name is the
        // only name the entry has.
        if (f.slotCount == 1) return VEXL_ERR_EXISTS;
        const char* name = reinterpret_cast<const char*>(in + 16);
        FatLookupRecord rec;
        VexlStatus st = f.parent->Lookup(VEXL_NAME_8BIT, name, length, &rec, 3);
        // Finding the name on this same entry is success with nothing to do; on another entry it
        // is a clash.
        if (st == VEXL_SUCCESS && rec.firstSlot != kNoEntry)
            return rec.firstSlot == f.firstSlot ? VEXL_SUCCESS : VEXL_ERR_EXISTS;
        if (st != VEXL_SUCCESS && st != VEXL_ERR_NOT_FOUND) return st;
        if (f.firstSlot >= f.parent->EntryCount()) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        u8* e = ShortEntryOf(f);
        if (!e) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        u8 field[11];
        v->memory_->Fill(field, ' ', 11);
        u32 pos = 0, used = 0;
        // Spreads the name over the padded field: README.TXT becomes README, two spaces and TXT,
        // as the dot moves on to position 8. The count in used includes the dot, since the node is
        // given the name as typed.
        for (u32 i = 0; i < length && pos < 11; ++i, ++used) {
            char c = name[i];
            if (c == 0 || c == ' ') break;
            if (c == '.') {
                pos = 8;
                continue;
            }
            field[pos++] = u8(c);
        }
        // Bytes that other systems read as the end of the directory, a deleted entry or a name
        // they refuse would lose the file.
        if (field[0] == ' ' || field[0] == kEntryDeleted ||
            !FatIsValidShortName(reinterpret_cast<const char*>(field), 11))
            return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        // Lower case is refused, not converted, so the caller must pass the name in upper case.
        for (u8 c : field)
            if ((c >= 'a' && c <= 'z') || c == 0x7F) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        // The refusals for a bad name all lie above this point, so a rejected one leaves the entry
        // untouched.
        v->memory_->Copy(e, field, 11);
        u8 sum = FatShortNameChecksum(field);
        // Each long-name slot carries a checksum of the short name. If it no longer matched,
        // readers would take the long name as orphaned and show the short one.
        for (u32 i = 0; i + 1 < f.slotCount; ++i)
            FatLongNameEntry(f.parent->Entries() + (u64(f.firstSlot) + i) * 32).SetChecksum(sum);
        f.parent->ForgetLearned();
        st = f.node->SetShortName(VEXL_NAME_8BIT, name, used);
        if (st != VEXL_SUCCESS) return st;
        f.parent->MarkChanged();
        return VEXL_SUCCESS;
    }

    static VexlStatus GetAttributes(FatVolume*, const ControlRequest& q) noexcept {
        NodeFields f;
        if (!ResolveHandle(q.node, &f)) return FAT_FAIL(VEXL_ERR_INVALID_PARAMETER);
        u32 attr = 0;
        // A node without an entry in a parent answers 0 and success rather than an error.
        if (const u8* e = ShortEntryOf(f)) attr = FatDirEntry(e).Attributes();
        StoreLe32(Out(q), attr);
        *q.returned = 4;
        return VEXL_SUCCESS;
    }
};

namespace {

using C = FatCtl;
// Set on the rows whose handlers pass the request's node to ResolveHandle; a new handler that does
// so needs it too. The numbers before it are the least input and output sizes, so variable parts
// behind them are left to the handler.
constexpr std::uint8_t H = Vexl::kControlHandle;
// The writers refuse a read-only volume themselves, after their own checks.
constexpr FatCtl::Row kTable[] = {
    {Vexl::CtlGetFsType, {0, 4, 0}, &C::GetFsType},
    {Vexl::CtlGetVolumeBitmap, {4, 8, 0}, &C::GetVolumeBitmap},
    {Vexl::CtlGetTotalSectors, {0, 8, 0}, &C::GetTotalSectors},
    {Vexl::CtlClusterToSector, {4, 8, 0}, &C::ClusterToSector},
    {Vexl::CtlSectorToCluster, {8, 4, 0}, &C::SectorToCluster},
    {Vexl::CtlGetBadClusterRuns, {0, 16, 0}, &C::GetBadClusterRuns},
    {Vexl::CtlGetStatistics, {0, 224, 0}, &C::GetStatistics},
    {Vexl::CtlGetMemoryUsage, {0, 16, 0}, &C::GetMemoryUsage},
    {Vexl::CtlGetFsAttributes, {0, 168, 0}, &C::GetFsAttributes},
    {Vexl::CtlExtend, {16, 0, 0}, &C::Extend},
    {Vexl::CtlWipe, {0, 0, 0}, &C::Wipe},
    {Vexl::CtlGetRetrievalPointers, {24, 16, H}, &C::GetRetrievalPointers},
    {Vexl::CtlSetRuns, {20, 0, H}, &C::SetRuns},
    {Vexl::CtlMoveRange, {32, 0, 0}, &C::MoveRange},
    {Vexl::CtlSetShortName, {16, 0, H}, &C::SetShortName},
    {Vexl::CtlGetAttributes, {8, 4, H}, &C::GetAttributes},
};

// Every refusal of the dispatcher, a short output included, is an invalid parameter here; code 10
// alone answers VEXL_ERR_BUFFER_TOO_SMALL, from its handler.
constexpr Vexl::ControlRules kRules = {kModule, VEXL_ERR_INVALID_PARAMETER};

}  // namespace

// An unknown code is answered before the buffers are looked at, and a handler runs only after its
// row's limits have been met.
VexlStatus FatVolume::IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                                u32* returned) noexcept {
    // Handlers write the byte count without testing the pointer, so a caller that passes none gets
    // this stand-by variable. It is zeroed first, so codes that return no data and early failures
    // report 0.
    u32 local = 0;
    if (!returned) returned = &local;
    *returned = 0;
    const FatCtl::Row* row = Vexl::FindControlRow(kTable, code);
    if (!row) return VEXL_ERR_NOT_IMPLEMENTED;
    ControlRequest q;
    VexlStatus st = Vexl::CheckControl(row->limits, kRules, this, CanWrite(), input, inputSize, output, outputSize,
                                       returned, &q);
    if (st != VEXL_SUCCESS) return st;
    return row->handler(this, q);
}
