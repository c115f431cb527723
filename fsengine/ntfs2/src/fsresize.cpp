// Growing and shrinking an NTFS volume in place: only $Bitmap, the $Bad stream and the boot sectors
// change; no data moves, so a shrink gives up free clusters at the end and nothing else.
#include "internal.h"
#include "vexl/Format.h"
#include "vexl/driver/Tokens.h"
#include "NtfsDir.h"
#include "NtfsIndex.h"

namespace Vexl {

namespace {

constexpr char kModule[] = "ntfs2\\fsresize";
#define FAIL(s) VEXL_FAIL(kModule, s)

constexpr char16_t kBitmapName[] = u"$Bitmap";
constexpr char16_t kBadClusName[] = u"$BadClus";
constexpr char16_t kBadName[] = u"$Bad";
// The mount takes no more clusters than this; a resize keeps to the same bound.
constexpr std::uint64_t kMaxClusters = 0xFFFFFFF9ull;

// The sink of a request record: 0 is none, any other token must name a live sink.
bool SinkOf(const void* input, std::size_t offset, ProgressSink** sink) noexcept {
    return SinkField(LoadLe32(static_cast<const std::uint8_t*>(input) + offset), sink);
}

// Bytes of a bitmap of n bits as NTFS keeps it: whole 8-byte words.
std::uint64_t BitmapBytes(std::uint64_t bits) noexcept { return ((bits + 7) / 8 + 7) & ~7ull; }

}  // namespace

#if NTFS_HAVE_BITMAP

namespace {

// A system file's names, and its entry in the root, take the new sizes of its data; the record is
// written.
VexlStatus SaveSizes(NtfsFileRecord* file, NtfsAttribute* data) noexcept {
    VexlStatus s = file->SetSizes(data->DataSize(), data->AllocatedSize());
    if (s == VEXL_SUCCESS) s = file->Flush(nullptr, false);
    auto* root = static_cast<NtfsDir*>(file->Volume()->Root());
    if (s == VEXL_SUCCESS && root != nullptr) s = root->RefreshEntry(file);
    return s;
}

// $Bitmap grows to `to` bytes, the added ones written as zeros: no garbage may be read back as
// clusters in use. (A buffer of its own: the attribute's writes use the volume's cluster buffer.)
VexlStatus GrowBitmapFile(NtfsVolume* v, NtfsAttribute* bitmap, std::uint64_t to) noexcept {
    std::uint64_t at = bitmap->DataSize();
    if (at >= to) return VEXL_SUCCESS;
    const std::uint32_t piece = v->ClusterSize();
    std::uint8_t* zeros = static_cast<std::uint8_t*>(v->Memory()->Alloc(piece));
    if (zeros == nullptr) return VEXL_ERR_NO_MEMORY;
    v->Memory()->Fill(zeros, 0, piece);
    VexlStatus s = VEXL_SUCCESS;
    while (s == VEXL_SUCCESS && at < to) {
        const std::uint64_t left = to - at;
        const auto n = static_cast<std::uint32_t>(left < piece ? left : piece);
        std::uint32_t done = 0;
        s = bitmap->Write(at, zeros, n, &done);
        if (s == VEXL_SUCCESS && done != n) s = VEXL_ERR_NO_SPACE;
        at += done;
    }
    v->Memory()->Free(zeros);
    return s;
}

// The bits past the last of `clusters`, up to the end of the last 8-byte word, read as used.
VexlStatus SetSpareBits(NtfsAttribute* bitmap, std::uint32_t clusters) noexcept {
    if (clusters % 64 == 0) return VEXL_SUCCESS;
    std::uint8_t word[8] = {};
    const std::uint64_t at = (static_cast<std::uint64_t>(clusters) / 64) * 8;
    std::uint32_t done = 0;
    VexlStatus s = bitmap->Read(at, word, 8, &done);
    if (s != VEXL_SUCCESS) return s;
    for (std::uint32_t bit = clusters % 64; bit < 64; ++bit) word[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    return bitmap->Write(at, word, 8, &done);
}

// One past the last cluster in use; 0 when every cluster is free. The MFT zone is free on disk and
// only kept back from ordinary allocations: it holds nothing, so it does not hold a shrink back
// either (after an extend the zone may well be the new tail, the largest free run there is).
std::uint32_t UsedEnd(ClusterAllocator* a, std::uint32_t total) noexcept {
    constexpr std::uint32_t kStep = 4096;
    const std::uint32_t zoneStart = a->ZoneStart().value();
    const std::uint32_t zoneEnd = zoneStart + a->ZoneLength();
    std::uint32_t end = total;
    for (;;) {
        while (end != 0) {
            const std::uint32_t n = end < kStep ? end : kStep;
            if (!a->IsRangeFree(Lcn(end - n), n)) break;
            end -= n;
        }
        while (end != 0 && a->IsRangeFree(Lcn(end - 1), 1)) --end;
        if (end == 0 || end - 1 < zoneStart || end - 1 >= zoneEnd) return end;
        end = zoneStart;
    }
}

}  // namespace

VexlStatus NtfsVolume::ResizeVolumeFiles(std::uint64_t sectors, const BadSectorRecord* bad) noexcept {
    if (sectors == 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint64_t n64 = (sectors - 1) >> (clusterShift_ - sectorShift_);
    if (n64 >= kMaxClusters) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (allocator_ == nullptr || bitmapData_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const auto n = static_cast<std::uint32_t>(n64);
    const std::uint32_t old = totalClusters_;
    const bool growing = n > old;

    // $Bitmap: the volume's own attribute over record 6 is resized in place, so that the allocator,
    // which reads and writes through it, never holds a stale one.
    NtfsFileRecord* r6 = bitmapData_->Owner();
    if (r6 == nullptr || r6->Number() != 6 || !HasFileName(r6, kBitmapName) || bitmapData_->IsResident() ||
        (bitmapData_->AttrFlags() & kFlagCompressedOrSparse) != 0)
        return FAIL(VEXL_ERR_CORRUPT);
    VexlStatus s = bitmapData_->VerifyRunsCover();
    if (s != VEXL_SUCCESS) return FAIL(s == VEXL_ERR_INVALID_PARAMETER ? VEXL_ERR_CORRUPT : s);
    const std::uint64_t oldBytes = bitmapData_->DataSize();
    const std::uint64_t newBytes = BitmapBytes(n);

    // the zone is given up while the size changes and taken again after the new end
    if (allocator_->ZoneLength() != 0) {
        s = allocator_->ReleaseZoneTail(allocator_->ZoneLength());
        if (s != VEXL_SUCCESS) return FAIL(s);
    }
    const auto restore = [&](VexlStatus failure) {
        // The volume goes on with the old geometry. A grown $Bitmap may keep its new size; one that
        // was cut must cover the old cluster count again, or the volume would not mount.
        // (its clusters come from those the allocator holds now)
        if (bitmapData_->DataSize() < BitmapBytes(old) &&
            GrowBitmapFile(this, bitmapData_, BitmapBytes(old)) == VEXL_SUCCESS &&
            bitmapData_->Flush(r6, nullptr) == VEXL_SUCCESS)
            SaveSizes(r6, bitmapData_);
        if (allocator_->BitCount() != old && allocator_->Resize(old, true, true) == VEXL_SUCCESS && old > n)
            allocator_->MarkFree(Lcn(n), old - n);
        totalClusters_ = old;
        SetSpareBits(bitmapData_, old);
        ReserveMftZone();
        return FAIL(failure);
    };

    if (growing) {
        s = allocator_->Flush(&NtfsBitmap::TransferCallback, bitmapData_);
        if (s == VEXL_SUCCESS && newBytes > oldBytes) {
            s = GrowBitmapFile(this, bitmapData_, newBytes);
        } else if (s == VEXL_SUCCESS && newBytes < oldBytes) {
            s = bitmapData_->SetSize(newBytes, false, false);
        }
        if (s == VEXL_SUCCESS) s = bitmapData_->Flush(r6, nullptr);
        if (s == VEXL_SUCCESS) s = SaveSizes(r6, bitmapData_);
        if (s != VEXL_SUCCESS) return restore(s);
        s = allocator_->Resize(n, true, true);
        if (s != VEXL_SUCCESS) return restore(s);
        totalClusters_ = n;
        allocator_->MarkFree(Lcn(old), n - old);
    } else {
        s = allocator_->Resize(n, true, true);
        if (s != VEXL_SUCCESS) return restore(s);
        totalClusters_ = n;
        if (newBytes != oldBytes) s = bitmapData_->SetSize(newBytes, false, false);
        if (s == VEXL_SUCCESS) s = bitmapData_->Flush(r6, nullptr);
        if (s == VEXL_SUCCESS) s = SaveSizes(r6, bitmapData_);
        if (s != VEXL_SUCCESS) return restore(s);
    }
    s = allocator_->Flush(&NtfsBitmap::TransferCallback, bitmapData_);
    if (s == VEXL_SUCCESS) s = SetSpareBits(bitmapData_, n);
    if (s != VEXL_SUCCESS) return restore(s);

    // $BadClus: the $Bad stream maps every cluster of the volume, bad ones to themselves
    NtfsFileRecord* r8 = NtfsFileRecord::Get(this, 8);
    if (r8 == nullptr) return restore(VEXL_ERR_NO_MEMORY);
    NtfsAttribute* stream = nullptr;
    s = r8->EnsureLoaded();
    if (s == VEXL_SUCCESS) s = LoadSystemAttribute(r8, kBadClusName, kAttrData, kBadName, 4, kRunUnlimited, true, &stream);
    if (s == VEXL_SUCCESS) s = stream->VerifyRunsCover();
    if (s == VEXL_ERR_INVALID_PARAMETER) s = VEXL_ERR_CORRUPT;
    if (s == VEXL_SUCCESS) s = stream->ResizeBadClusterStream(n, bad);
    if (s == VEXL_SUCCESS) s = stream->Flush(r8, nullptr);
    if (s == VEXL_SUCCESS) s = SaveSizes(r8, stream);
    FragmentCount fc{};
    if (s == VEXL_SUCCESS) s = stream->ForEachRun(nullptr, &fc);
    if (s != VEXL_SUCCESS) {
        delete stream;
        NtfsFileRecord::Release(r8);
        return restore(s);
    }
    // the volume keeps the stream only while there are bad clusters (it holds record 8 with it)
    if (badAttr_ != nullptr) {
        NtfsFileRecord* owner = badAttr_->Owner();
        delete badAttr_;
        badAttr_ = nullptr;
        NtfsFileRecord::Release(owner);
    }
    if (fc.clusters != 0) {
        badAttr_ = stream;
    } else {
        delete stream;
        NtfsFileRecord::Release(r8);
    }
    badFragments_ = fc.fragments;
    badClusters_ = fc.clusters;
    totalSectors_ = sectors - 1;
    return ReserveMftZone();
}

VexlStatus NtfsVolume::Extend() noexcept {
    const Request& r = request_;
    if (!CanWrite()) return FAIL(VEXL_ERR_READ_ONLY);
    if (r.input == nullptr || r.inputSize < 16) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const auto* in = static_cast<const std::uint8_t*>(r.input);
    ProgressSink* sink = nullptr;
    if (!SinkOf(in, 8, &sink)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const bool scan = LoadLe32(in + 12) != 0;
    const std::uint64_t current = totalSectors_ + 1;
    const std::uint64_t wanted = LoadLe64(in) >> sectorShift_;
    if (wanted < current) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (wanted == current) return VEXL_SUCCESS;
    // The device may have grown since the mount; the volume never reaches past it.
    const std::uint32_t block = device_->GetBlockSize();
    device_->SetBlockSize(sectorSize_);
    const std::uint64_t deviceNow = device_->GetSizeInBlocks();
    device_->SetBlockSize(block);
    if (deviceNow > deviceSectors_) deviceSectors_ = deviceNow;
    if (wanted > deviceSectors_) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (((wanted - 1) >> (clusterShift_ - sectorShift_)) >= kMaxClusters) return FAIL(VEXL_ERR_INVALID_PARAMETER);

    VexlStatus s = Flush();
    if (s != VEXL_SUCCESS) return s;
    BadSectorRecord* bad = nullptr;
    if (scan) {
        const std::uint64_t count = wanted - current;
        s = ScanBadSectors(&current, &count, device_, memory_, sink, &bad);
        if (s != VEXL_SUCCESS) return FAIL(s);
    }
    const std::uint32_t oldClusters = totalClusters_;
    const std::uint64_t oldSectors = totalSectors_;
    s = ResizeVolumeFiles(wanted, bad);
    memory_->Free(bad);
    if (s != VEXL_SUCCESS) return s;
    s = RewriteBootSectors();
    if (s != VEXL_SUCCESS) {
        // The boot sector may still tell the old size: nothing may be put into the added clusters
        // then. $Bitmap and $Bad keep their new length on disk, which a volume may well have.
        if (allocator_->ZoneLength() != 0) allocator_->ReleaseZoneTail(allocator_->ZoneLength());
        if (allocator_->Resize(oldClusters, true, true) == VEXL_SUCCESS) {
            totalClusters_ = oldClusters;
            totalSectors_ = oldSectors;
        }
        ReserveMftZone();
        return s;
    }
    return Flush();
}

VexlStatus NtfsVolume::Shrink() noexcept {
    const Request& r = request_;
    if (allocator_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    ProgressSink* sink = nullptr;
    bool fast = true;
    std::uint64_t sectors = 0;
    if (r.input != nullptr && r.inputSize >= 16) {
        const auto* in = static_cast<const std::uint8_t*>(r.input);
        if (!SinkOf(in, 0, &sink)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        fast = (in[4] & 0x1) != 0;
        sectors = LoadLe64(in + 8) >> sectorShift_;
        if (sectors == 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        const std::uint64_t clusters = (sectors - 1) >> (clusterShift_ - sectorShift_);
        if (clusters > 0xFFFFFFFFull || clusters > totalClusters_) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        if (clusters == totalClusters_) return VEXL_SUCCESS;
        if (fast && UsedEnd(allocator_, totalClusters_) > clusters) {
            if (sink != nullptr) sink->Message(1, "Some tail clusters are used. Fast shrink is impossible");
            return FAIL(VEXL_ERR_INVALID_PARAMETER);
        }
    } else {
        if (totalClusters_ == 0) return VEXL_SUCCESS;
        const std::uint32_t clusters = UsedEnd(allocator_, totalClusters_);
        if (clusters == totalClusters_) return VEXL_SUCCESS;
        sectors = static_cast<std::uint64_t>(clusters) * sectorsPerCluster_ + 1;
    }
    VexlStatus s = RequireQuiet(sink);
    if (s != VEXL_SUCCESS) return s;
    if (!fast) return FAIL(VEXL_ERR_NOT_IMPLEMENTED);
    if (!CanWrite()) return FAIL(VEXL_ERR_READ_ONLY);
    const std::uint64_t oldSectors = totalSectors_;
    s = ResizeVolumeFiles(sectors, nullptr);
    if (s != VEXL_SUCCESS) return s;
    s = RewriteBootSectors();
    if (s != VEXL_SUCCESS) {
        // $Bitmap is cut already: a boot sector still telling the old size needs it whole again,
        // and the boot sectors follow the size the volume goes on with
        if (ResizeVolumeFiles(oldSectors + 1, nullptr) == VEXL_SUCCESS) RewriteBootSectors();
        return s;
    }
    return Flush();
}

VexlStatus NtfsVolume::ShrinkLimitOfEntry(const std::uint8_t* entry, std::uint32_t*) noexcept {
    if (EntryKeyLength(entry) < fn::kName || entry[ie::kKey + fn::kNamespace] == fn::kDos) return VEXL_SUCCESS;
    NtfsFileRecord* file = NtfsFileRecord::Get(this, EntryRecord(entry));
    if (file == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    std::uint64_t highest = LoadLe64(request_.output);
    VexlStatus s = file->EnsureLoaded();
    if (s == VEXL_SUCCESS) s = file->HighestUsedCluster(&highest);
    NtfsFileRecord::Release(file);
    if (s != VEXL_SUCCESS) return s;
    StoreLe64(request_.output, highest);
    return VEXL_SUCCESS;
}

VexlStatus NtfsVolume::ShrinkLimitCallback(const std::uint8_t* entry, std::uint32_t, void* context, bool,
                                           std::uint32_t* step) noexcept {
    return static_cast<NtfsVolume*>(context)->ShrinkLimitOfEntry(entry, step);
}

VexlStatus NtfsVolume::GetShrinkLimit() noexcept {
    const Request& r = request_;
    bool fast = true;
    if (r.input != nullptr && r.inputSize >= 4) {
        const std::uint8_t flags = static_cast<const std::uint8_t*>(r.input)[0];
        if ((flags & 0x1) == 0 && (flags & 0x2) == 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        fast = (flags & 0x1) != 0;
    }
    if (r.output == nullptr || r.outputSize < 8) return FAIL(VEXL_ERR_BUFFER_TOO_SMALL);
    std::uint64_t limit = 0;
    if (allocator_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (fast) {
        limit = UsedEnd(allocator_, totalClusters_);
    } else {
        StoreLe64(r.output, 0);
        // the system files: records 0-15, then whatever $Extend names
        for (std::uint32_t n = 0; n < 16; ++n) {
            if (IsMftRecordFree(n)) continue;
            NtfsFileRecord* file = NtfsFileRecord::Get(this, n);
            if (file == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
            std::uint64_t highest = LoadLe64(r.output);
            VexlStatus s = file->EnsureLoaded();
            if (s == VEXL_SUCCESS && file->InUse() && file->BaseReference() == 0) s = file->HighestUsedCluster(&highest);
            NtfsFileRecord::Release(file);
            if (s != VEXL_SUCCESS) return s;
            StoreLe64(r.output, highest);
        }
        auto* root = static_cast<NtfsDir*>(Root());
        if (version_ >= 0x300 && root != nullptr) {
            NtfsDir* extend = nullptr;
            VexlStatus s = root->OpenSubdirByRecord(11, &extend);
            if (s == VEXL_SUCCESS) s = extend->ForEachEntry(ShrinkLimitCallback, 0, this);
            delete extend;
            if (s != VEXL_SUCCESS) return s;
        }
        limit = LoadLe64(r.output);
        const std::uint64_t used = totalClusters_ - FreeClusterCount();
        if (limit < used) limit = used + 1;
    }
    StoreLe64(r.output, limit * clusterSize_ + sectorSize_);
    *r.returned = 8;
    return VEXL_SUCCESS;
}

#else  // without the core bitmap nothing can be resized

VexlStatus NtfsVolume::ResizeVolumeFiles(std::uint64_t, const BadSectorRecord*) noexcept {
    return FAIL(VEXL_ERR_NOT_IMPLEMENTED);
}
VexlStatus NtfsVolume::Extend() noexcept { return FAIL(VEXL_ERR_NOT_IMPLEMENTED); }
VexlStatus NtfsVolume::Shrink() noexcept { return FAIL(VEXL_ERR_NOT_IMPLEMENTED); }
VexlStatus NtfsVolume::GetShrinkLimit() noexcept { return FAIL(VEXL_ERR_NOT_IMPLEMENTED); }
VexlStatus NtfsVolume::ShrinkLimitOfEntry(const std::uint8_t*, std::uint32_t*) noexcept { return VEXL_SUCCESS; }
VexlStatus NtfsVolume::ShrinkLimitCallback(const std::uint8_t*, std::uint32_t, void*, bool, std::uint32_t*) noexcept {
    return VEXL_SUCCESS;
}

#endif

}  // namespace Vexl
