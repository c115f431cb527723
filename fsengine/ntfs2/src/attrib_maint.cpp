// Whole-attribute maintenance: run listing and replacement, compression switch, sparse conversion
// and the bad-cluster stream.
#include "internal.h"

namespace Vexl {

// Implements operations that act on a whole NTFS attribute at once, mostly by working on its run
// list, the map from virtual clusters (VCN) to disk clusters (LCN). Runs can be exported to a flat
// little-endian array and applied from one, data can be copied with its compression flag flipped,
// and zero-filled units can be turned into holes. The rest builds or resizes the stream that maps
// bad clusters, and overwrites allocated space past the initialized size. Methods that change runs
// must keep three things in step: the run list, the volume's cluster bitmap and the sizes in the
// attribute header. They set dirty_ once the new state is complete.
constexpr char kModule[] = "ntfs2\\attrib_maint";
#define FAIL(s) VEXL_FAIL(kModule, s)

namespace {
// run array: {count, first VCN, then per run {next VCN, LCN}}
inline std::uint32_t RunCount(const std::uint8_t* a) { return LoadLe32(a); }
// A run stores only where it ends, so run i starts at RunNext(i - 1), and run 0 at this value. The
// array {2, 0, 4, 100, 6, 0xFFFFFFFF} maps VCN 0-3 to LCN 100-103 and leaves VCN 4-5 sparse.
inline std::uint32_t RunFirst(const std::uint8_t* a) { return LoadLe32(a + 4); }
inline std::uint32_t RunNext(const std::uint8_t* a, std::uint32_t i) { return LoadLe32(a + 8 + 8 * i); }
inline std::uint32_t RunLcn(const std::uint8_t* a, std::uint32_t i) { return LoadLe32(a + 12 + 8 * i); }
}  // namespace

// Lists the runs from first up to the end of the data, not of the allocation. The capacity counts
// runs, not bytes, so out needs 8 + 8 * capacity bytes. When it runs out, the result is
// VEXL_ERR_MORE_DATA and out still holds a valid array of the runs that fitted.
VexlStatus NtfsAttribute::GetRuns(Vcn first, std::uint8_t* out, std::uint32_t capacity, std::uint32_t* bytesUsed) noexcept {
    StoreLe32(out, 0);
    *bytesUsed = 16;
    if (header_ == nullptr || IsResident()) return VEXL_SUCCESS;
    // Rounds up to whole clusters: 10000 bytes with 4096-byte clusters give 3.
    const std::uint64_t end = (DataSize() + volume_->ClusterSize() - 1) >> volume_->ClusterShift();
    std::uint64_t vcn = first.value();
    std::uint32_t n = 0;
    while (vcn < end) {
        Lcn lcn;
        std::uint32_t len = 0;
        VexlStatus s = Lookup(Vcn(static_cast<std::uint32_t>(vcn)), &lcn, &len);
        // The VCN lies below the attribute's own data size, so a lookup that rejects it means the
        // run list doesn't cover the data.
        if (s != VEXL_SUCCESS) return s == VEXL_ERR_INVALID_PARAMETER ? FAIL(VEXL_ERR_CORRUPT) : s;
        if (n == capacity) return VEXL_ERR_MORE_DATA;
        // The last run may reach past the data into spare allocation; only the part before end is
        // reported.
        if (vcn + len > end) len = static_cast<std::uint32_t>(end - vcn);
        if (n == 0) StoreLe32(out + 4, static_cast<std::uint32_t>(vcn));
        else *bytesUsed += 8;
        StoreLe32(out + 8 + 8 * n, static_cast<std::uint32_t>(vcn + len));
        StoreLe32(out + 12 + 8 * n, lcn.value());
        ++n;
        StoreLe32(out, n);
        vcn += len;
    }
    return VEXL_SUCCESS;
}

// Applies an array in the layout GetRuns produces. The first pass checks every run without
// touching the bitmap, the second marks clusters and adds runs, so a bad array is refused before
// any cluster is claimed. An array with no runs, or one whose end equals its start, succeeds and
// changes nothing.
VexlStatus NtfsAttribute::SetRuns(const std::uint8_t* a) noexcept {
    const std::uint32_t n = RunCount(a);
    if (n == 0 || RunNext(a, n - 1) == RunFirst(a)) return VEXL_SUCCESS;
    VexlStatus s = MakeNonResident();
    if (s != VEXL_SUCCESS) return s;
    std::uint64_t from = RunFirst(a);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t to = RunNext(a, i);
        // Ends must rise strictly; this also keeps the subtraction below from wrapping.
        if (to <= from) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        const std::uint32_t len = static_cast<std::uint32_t>(to - from);
        const std::uint32_t lcn = RunLcn(a, i);
        if (lcn != 0xFFFFFFFF) {
            if (static_cast<std::uint64_t>(lcn) + len > volume_->TotalClusters() || !volume_->IsClusterRangeFree(Lcn(lcn), len))
                return FAIL(VEXL_ERR_INVALID_PARAMETER);
            // no two runs of the array may share a cluster
            std::uint64_t f2 = RunFirst(a);
            // The bitmap check can't catch this, because no run is marked used until the second
            // pass. Ranges are compared half-open: with an earlier run at LCN 100 of length 8, a
            // run at 108 passes since 108 < 108 is false, while one at 107 is refused.
            for (std::uint32_t k = 0; k < i; ++k) {
                const std::uint64_t l2 = RunNext(a, k) - f2;
                const std::uint64_t c2 = RunLcn(a, k);
                if (c2 != 0xFFFFFFFF && c2 < static_cast<std::uint64_t>(lcn) + len && lcn < c2 + l2)
                    return FAIL(VEXL_ERR_INVALID_PARAMETER);
                f2 = RunNext(a, k);
            }
        }
        from = to;
    }
    if (!EnsureRuns(kRunHint)) return FAIL(VEXL_ERR_NO_MEMORY);
    from = RunFirst(a);
    std::uint64_t added = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t to = RunNext(a, i);
        const std::uint32_t len = static_cast<std::uint32_t>(to - from);
        const Lcn lcn(RunLcn(a, i));
        // Sparse runs own no disk clusters, so they are left out of the bitmap here, in the undo
        // and in the added count.
        if (lcn != kSparseLcn) volume_->MarkClustersUsed(lcn, len);
        if (!runs_->AddRange(Vcn(static_cast<std::uint32_t>(from)), lcn, len) ||
            RecordChangedRun(Vcn(static_cast<std::uint32_t>(from)), lcn, len) != VEXL_SUCCESS) {
            // undo what was applied
            std::uint64_t f = RunFirst(a);
            // Run i is included because its clusters were marked before the call that failed.
            for (std::uint32_t k = 0; k <= i; ++k) {
                const std::uint32_t l = static_cast<std::uint32_t>(RunNext(a, k) - f);
                if (RunLcn(a, k) != 0xFFFFFFFF) volume_->MarkClustersFree(Lcn(RunLcn(a, k)), l);
                f = RunNext(a, k);
            }
            runs_->TruncateAt(Vcn(RunFirst(a)));
            if (changed_ != nullptr) changed_->TruncateAt(Vcn(RunFirst(a)));
            MarkClean();
            return FAIL(VEXL_ERR_NO_MEMORY);
        }
        if (lcn != kSparseLcn) added += len;
        from = to;
    }
    // byte sizes in 64 bits: runs past 4 GiB are common
    const std::uint64_t bytes = static_cast<std::uint64_t>(RunNext(a, n - 1)) << volume_->ClusterShift();
    SetDataSize(bytes);
    SetAllocatedSize(bytes);
    // Holes take up VCN space but no disk space, so only the allocated runs count towards the
    // compressed size.
    if (HasCompressedSizeField()) SetCompressedSize(CompressedSize() + (added << volume_->ClusterShift()));
    dirty_ = true;
    return VEXL_SUCCESS;
}

// Fills this attribute with the contents of src, compressed if src was not and plain if it was. A
// resident source is loaded as it is and only its flags change; otherwise a new non-resident
// header is made and the data is copied through Read and Write. After a failed copy this attribute
// may hold only part of the data.
VexlStatus NtfsAttribute::CopyToggleCompression(NtfsAttribute* src) noexcept {
    if (volume_->ClusterSize() > 4096) return FAIL(VEXL_ERR_UNSUPPORTED);
    const std::uint16_t oldFlags = src->AttrFlags();
    // The high byte of flags is kept while the low byte becomes 0 or 1, so 0x8001 turns into
    // 0x8000 and back.
    const std::uint16_t flags =
        static_cast<std::uint16_t>((oldFlags & 0xFF00) | ((oldFlags & kFlagCompressed) != 0 ? 0 : 1));
    owner_ = src->owner_;
    if (src->IsResident()) {
        VexlStatus s = LoadFromRecord(src->Header(), src->owner_, kRunHint);
        if (s != VEXL_SUCCESS) return s;
        SetAttrFlags(flags);
        return VEXL_SUCCESS;
    }
    std::uint32_t nameLength = 0;
    const char16_t* name = src->Name(&nameLength);
    if (NewNonResidentHeader(src->Type(), 0, name, nameLength, flags) == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    if ((oldFlags & kFlagCompressed) != 0) {
        VexlStatus s = SetSize(src->DataSize(), false, true);
        if (s != VEXL_SUCCESS) return s;
    }
    const std::uint64_t total = src->InitializedSize();
    const std::uint32_t unit = 16u << volume_->ClusterShift();
    // Copies up to 2 MiB at a time but never allocates less than one 16-cluster unit, 64 KiB with
    // 4 KiB clusters. As clusters are at most 4 KiB here, 2 MiB is a multiple of the unit, so each
    // chunk starts on a unit boundary. A smaller total goes in a single chunk.
    std::uint32_t size = total < 0x200000 ? static_cast<std::uint32_t>(total) : 0x200000;
    if (size < unit) size = unit;
    std::uint8_t* buf = static_cast<std::uint8_t*>(memory_->Alloc(size));
    // When memory is short, a single unit still preserves that alignment.
    if (buf == nullptr && unit < size) {
        size = unit;
        buf = static_cast<std::uint8_t*>(memory_->Alloc(size));
    }
    if (buf == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = VEXL_SUCCESS;
    for (std::uint64_t pos = 0; pos < total && s == VEXL_SUCCESS;) {
        const std::uint32_t chunk = total - pos < size ? static_cast<std::uint32_t>(total - pos) : size;
        std::uint32_t got = 0;
        s = src->Read(pos, buf, chunk, &got);
        if (s == VEXL_SUCCESS && got != chunk) s = VEXL_ERR_INVALID_PARAMETER;
        // Write may take fewer bytes than offered, so the loop goes on from where it stopped; a
        // successful write of 0 bytes becomes an error, as it would otherwise loop forever.
        for (std::uint32_t w = 0; s == VEXL_SUCCESS && w < chunk;) {
            std::uint32_t done = 0;
            s = Write(pos + w, buf + w, chunk - w, &done);
            if (s == VEXL_SUCCESS && done == 0) s = VEXL_ERR_INVALID_PARAMETER;
            w += done;
        }
        pos += chunk;
    }
    memory_->Free(buf);
    return s == VEXL_SUCCESS ? s : FAIL(s);
}

// Turns each unit whose data is all zero into a hole and reports the number of clusters given up.
// The new layout is built in a temporary attribute that refers to the same clusters, then swapped
// in, so a failure before the swap leaves this attribute's runs as they were.
VexlStatus NtfsAttribute::MakeSparse(std::uint32_t* released) noexcept {
    if (released != nullptr) *released = 0;
    if (header_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint16_t flags = AttrFlags();
    if ((flags & kFlagSparse) != 0) return VEXL_SUCCESS;
    if ((flags & kFlagCompressed) != 0 && volume_->ClusterSize() > 4096) return FAIL(VEXL_ERR_UNSUPPORTED);
    // These cases need no new run layout, so only the flag is set and released stays 0.
    if ((flags & kFlagCompressed) != 0 || IsResident() || DataSize() == 0) {
        SetAttrFlags(static_cast<std::uint16_t>(flags | kFlagSparse));
        return VEXL_SUCCESS;
    }
    const std::uint32_t cshift = volume_->ClusterShift();
    // A unit is 16 clusters up to a 4 KiB cluster size and 8 above it.
    const std::uint32_t ushift = volume_->ClusterSize() > 4096 ? 3 : 4;
    const std::uint32_t unitClusters = 1u << ushift;
    FsOwner<NtfsAttribute> t(new (memory_) NtfsAttribute(volume_, owner_));
    if (!t) return FAIL(VEXL_ERR_NO_MEMORY);
    std::uint32_t nameLength = 0;
    const char16_t* name = Name(&nameLength);
    if (t->NewNonResidentHeader(Type(), 0, name, nameLength, static_cast<std::uint16_t>(flags | kFlagSparse)) == nullptr)
        return FAIL(VEXL_ERR_NO_MEMORY);
    t->Header()[attr::kUnitShift] = static_cast<std::uint8_t>(ushift);
    std::uint8_t* buf = volume_->ScratchB(unitClusters << cshift);
    if (buf == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    volume_->UnitCache().type = 0;
    RunList freed;
    freed.Init(memory_, kRunUnlimited);
    const std::uint64_t dataClusters = (DataSize() + volume_->ClusterSize() - 1) >> cshift;
    std::uint64_t kept = 0, units = 0, releasedCount = 0;
    VexlStatus s = VEXL_SUCCESS;
    // Walks the data unit by unit; the last piece may be shorter. A unit with no allocated cluster
    // is never read and counts as zero.
    for (std::uint64_t v = 0; v < dataClusters && s == VEXL_SUCCESS; v += unitClusters, ++units) {
        const std::uint32_t piece = dataClusters - v < unitClusters ? static_cast<std::uint32_t>(dataClusters - v) : unitClusters;
        bool any = AnyClusterAllocated(Vcn(static_cast<std::uint32_t>(v)), piece, nullptr);
        bool zero = true;
        if (any) {
            s = ReadRaw(v << cshift, buf, piece << cshift);
            // bytes past the data size are slack: whatever they hold, they are not data
            const std::uint64_t limit = DataSize() - (v << cshift) < (static_cast<std::uint64_t>(piece) << cshift)
                                            ? DataSize() - (v << cshift)
                                            : static_cast<std::uint64_t>(piece) << cshift;
            for (std::uint64_t i = 0; s == VEXL_SUCCESS && i < limit && zero; ++i) zero = buf[i] == 0;
        }
        // append the piece run by run so that each run keeps its clusters
        for (std::uint64_t w = v; s == VEXL_SUCCESS && w < v + piece;) {
            Lcn lcn;
            std::uint32_t len = 0;
            s = Lookup(Vcn(static_cast<std::uint32_t>(w)), &lcn, &len);
            if (s != VEXL_SUCCESS) break;
            if (w + len > v + piece) len = static_cast<std::uint32_t>(v + piece - w);
            if (zero && lcn != kSparseLcn) {
                // The clusters are only noted here. Freeing them now would let the allocation
                // further down hand out clusters that this attribute still maps.
                if (!freed.AddRange(Vcn(static_cast<std::uint32_t>(w)), lcn, len)) s = VEXL_ERR_NO_MEMORY;
                releasedCount += len;
                lcn = kSparseLcn;
            }
            if (s == VEXL_SUCCESS) s = t->AppendRun(lcn, len);
            w += len;
        }
        if (s != VEXL_SUCCESS) break;
        if (!zero) ++kept;
        // Fills the last unit up to full length, with real clusters if it holds data and with a
        // hole if not. For 20 data clusters and 16-cluster units, the second piece has 4 clusters
        // and gets 12 more.
        if (piece < unitClusters) {
            if (!zero) {
                Lcn last;
                t->LastAllocatedCluster(&last);
                Lcn got;
                std::uint32_t gotLen = 0;
                s = volume_->AllocateClusters(last + 1, unitClusters - piece, &got, &gotLen, 1);
                if (s == VEXL_SUCCESS) s = t->AppendRun(got, gotLen);
            } else {
                s = t->AppendRun(kSparseLcn, unitClusters - piece);
            }
        }
    }
    if (s != VEXL_SUCCESS) {
        t->MarkClean();
        return FAIL(s);
    }
    // Read before the swap, because the new header was created with size 0; both are written back
    // afterwards.
    const std::uint64_t data = DataSize(), init = InitializedSize();
    RunList* oldChanged = changed_;
    changed_ = nullptr;
    Swap(t.get(), true);
    delete oldChanged;
    t->MarkClean();
    t.reset();
    // The swapped-in runs no longer map these clusters, so they can go back to the bitmap.
    for (std::uint32_t i = 0; i < freed.RunCount(); ++i) {
        Vcn v;
        Lcn l;
        std::uint32_t len = 0;
        freed.GetRun(i, &v, &l, &len);
        volume_->MarkClustersFree(l, len);
    }
    // Allocated size covers every unit, compressed size only those kept: 3 units of 64 KiB with 2
    // kept give 192 KiB and 128 KiB.
    SetAllocatedSize((units * unitClusters) << cshift);
    SetDataSize(data);
    SetInitializedSize(init);
    SetCompressedSize((kept * unitClusters) << cshift);
    dirty_ = true;
    if (released != nullptr) *released = static_cast<std::uint32_t>(releasedCount);
    return VEXL_SUCCESS;
}

// Builds a stream as long as the volume, starting as one hole, in which each bad cluster is mapped
// to itself (VCN equals LCN). The list ends at a record with count 0, and a null list means no bad
// sectors. Bitmap marking is left to the caller unless markUsed is set.
VexlStatus NtfsAttribute::CreateBadClusterStream(const BadSectorRecord* bad, bool markUsed) noexcept {
    static const char16_t kBadName[] = u"$Bad";
    const std::uint32_t clusters = volume_->TotalClusters();
    const std::uint64_t size = static_cast<std::uint64_t>(clusters) << volume_->ClusterShift();
    if (NewNonResidentHeader(kAttrData, size, kBadName, 4, 0) == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    if (!runs_->AddRange(Vcn(0), kSparseLcn, clusters)) return FAIL(VEXL_ERR_NO_MEMORY);
    const std::uint32_t spc = volume_->ClusterSize() / volume_->SectorSize();
    for (const BadSectorRecord* b = bad; b != nullptr && b->count != 0; ++b) {
        // Records are in sectors, and a cluster touched by one is taken whole. With 8 sectors per
        // cluster, sectors 20 to 29 give clusters 2 to 3.
        const std::uint64_t first = b->first / spc, last = (b->first + b->count - 1) / spc;
        if (last >= clusters || b->first + b->count < b->first) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        const std::uint32_t n = static_cast<std::uint32_t>(last - first + 1);
        if (!runs_->AddRange(Vcn(static_cast<std::uint32_t>(first)), Lcn(static_cast<std::uint32_t>(first)), n))
            return FAIL(VEXL_ERR_NO_MEMORY);
        if (markUsed) volume_->MarkClustersUsed(Lcn(static_cast<std::uint32_t>(first)), n);
    }
    StoreLe64(header_ + attr::kHighestVcn, static_cast<std::uint64_t>(clusters) - 1);
    StoreLe64(header_ + attr::kInitializedSize, 0);
    dirty_ = true;
    return VEXL_SUCCESS;
}

// Fits the bad-cluster stream to a new cluster count. Growing appends a hole and then maps the new
// bad clusters; otherwise the runs are cut at the new end and the bad list is not looked at.
VexlStatus NtfsAttribute::ResizeBadClusterStream(std::uint32_t clusters, const BadSectorRecord* bad) noexcept {
    if (header_ == nullptr || IsResident() || !EnsureRuns(kRunUnlimited)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // Current length in clusters, one more than the highest VCN.
    const std::uint64_t k = LoadLe64(header_ + attr::kHighestVcn) + 1;
    const std::uint32_t spc = volume_->ClusterSize() / volume_->SectorSize();
    if (clusters > k) {
        if (!runs_->AddRange(Vcn(static_cast<std::uint32_t>(k)), kSparseLcn, static_cast<std::uint32_t>(clusters - k)))
            return FAIL(VEXL_ERR_NO_MEMORY);
        for (const BadSectorRecord* b = bad; b != nullptr && b->count != 0; ++b) {
            const std::uint64_t first = b->first / spc, last = (b->first + b->count - 1) / spc;
            // Records may only touch the added area: with 100 old clusters of 8 sectors, sector
            // 799 falls in cluster 99 and is refused. The volume's own cluster count must already
            // cover the new records.
            if (first < k || last >= clusters || last >= volume_->TotalClusters()) return FAIL(VEXL_ERR_INVALID_PARAMETER);
            const std::uint32_t n = static_cast<std::uint32_t>(last - first + 1);
            if (!runs_->AddRange(Vcn(static_cast<std::uint32_t>(first)), Lcn(static_cast<std::uint32_t>(first)), n))
                return FAIL(VEXL_ERR_NO_MEMORY);
            volume_->MarkClustersUsed(Lcn(static_cast<std::uint32_t>(first)), n);
        }
    } else {
        runs_->TruncateAt(Vcn(clusters));
    }
    const std::uint64_t bytes = static_cast<std::uint64_t>(clusters) << volume_->ClusterShift();
    StoreLe64(header_ + attr::kHighestVcn, static_cast<std::uint64_t>(clusters) - 1);
    StoreLe64(header_ + attr::kAllocatedSize, bytes);
    StoreLe64(header_ + attr::kDataSize, bytes);
    dirty_ = true;
    return VEXL_SUCCESS;
}

// Overwrites the space between the initialized size and the allocated size. The first cluster may
// be partly valid and is handled by read, fill and write; the whole clusters after it go to
// NtfsWipeRange run by run. The touched flag is also set when the clusters passed over are sparse,
// so it doesn't prove that anything was written.
VexlStatus NtfsAttribute::WipeTail(ProgressSink* sink, std::uint8_t* pattern, std::uint32_t patternClusters,
                                   NtfsWipeFill fill, bool* touched) noexcept {
    *touched = false;
    if (header_ == nullptr || IsResident()) return VEXL_SUCCESS;
    const std::uint64_t alloc = AllocatedSize();
    std::uint64_t start = InitializedSize();
    if (start >= alloc) return VEXL_SUCCESS;
    if (pattern == nullptr || patternClusters == 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t shift = volume_->ClusterShift();
    const std::uint32_t cluster = volume_->ClusterSize();
    const std::uint16_t flags = AttrFlags();
    if ((flags & kFlagCompressed) != 0) {
        // a compressed or empty unit keeps no plain bytes after the valid end: its clusters are
        // the unit's own, so the wipe may only start past the unit. (Sparse data without
        // compression is plain in every allocated cluster and needs no such care.)
        const std::uint32_t c = 1u << UnitShift();
        const std::uint64_t unitBytes = static_cast<std::uint64_t>(c) << shift;
        const std::uint64_t unit = start / unitBytes;
        if (unit > 0xFFFFFFFFull) return FAIL(VEXL_ERR_CORRUPT);
        std::uint32_t allocated = 0;
        bool compressed = false;
        VexlStatus s = UnitState(static_cast<std::uint32_t>(unit), c, &allocated, &compressed);
        if (s != VEXL_SUCCESS) return s;
        if (compressed) {
            start = (unit + 1) * unitBytes;
            if (alloc > start) return FAIL(VEXL_ERR_INVALID_PARAMETER);
            return VEXL_SUCCESS;
        }
    } else if ((flags & kFlagEncrypted) != 0) {
        // encrypted data is read in whole clusters
        start = RoundUp(start, cluster);
        if (start >= alloc) return VEXL_SUCCESS;
    }
    std::uint64_t vcn = start >> shift;
    // The mask relies on a power-of-two cluster size: start 5000 with 4096-byte clusters gives VCN
    // 1 and offset 904.
    const std::uint32_t within = static_cast<std::uint32_t>(start & (cluster - 1));
    VexlStatus first = VEXL_SUCCESS;
    if (within != 0) {
        // the cluster holding the valid end keeps its head: read, fill the rest, write back
        Lcn lcn;
        std::uint32_t len = 0;
        VexlStatus s = Lookup(Vcn(static_cast<std::uint32_t>(vcn)), &lcn, &len);
        if (s != VEXL_SUCCESS) return s;
        if (lcn != kSparseLcn) {
            std::uint8_t* cb = volume_->ClusterBuffer();
            if (cb == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
            s = volume_->IoClusters(lcn, 1, cb, false);
            if (s == VEXL_SUCCESS) {
                // This partial cluster gets the fill callback's bytes or zeros; the pattern buffer
                // is used only for whole clusters.
                if (fill != nullptr) fill(cb + within, cluster - within);
                else memory_->Fill(cb + within, 0, cluster - within);
                s = volume_->IoClusters(lcn, 1, cb, true);
            }
            if (s != VEXL_SUCCESS) first = s;  // the whole clusters after it are still wiped
        }
        *touched = true;
        ++vcn;
    }
    const std::uint64_t end = alloc >> shift;
    while (vcn < end) {
        Lcn lcn;
        std::uint32_t len = 0;
        VexlStatus s = Lookup(Vcn(static_cast<std::uint32_t>(vcn)), &lcn, &len);
        if (s != VEXL_SUCCESS) return s == VEXL_ERR_INVALID_PARAMETER ? FAIL(VEXL_ERR_CORRUPT) : s;
        if (len > end - vcn) len = static_cast<std::uint32_t>(end - vcn);
        *touched = true;
        if (lcn != kSparseLcn) {
            s = NtfsWipeRange(volume_, sink, lcn, len, pattern, patternClusters, fill);
            // Cancelling stops at once. Other wipe errors don't end the loop: the first one is
            // remembered and returned after the remaining runs have been tried.
            if (s == VEXL_ERR_CANCELLED) return s;
            if (s != VEXL_SUCCESS && first == VEXL_SUCCESS) first = s;
        }
        vcn += len;
    }
    return first;
}

}  // namespace Vexl
