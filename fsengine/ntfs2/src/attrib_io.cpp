// Attribute data I/O: resident values, raw cluster runs, sparse holes and LZNT1 compression units.
#include "internal.h"

namespace Vexl {

constexpr char kModule[] = "ntfs2\\attrib_io";
#define FAIL(s) VEXL_FAIL(kModule, s)

namespace {

// Each step mixes one name unit in with xor before the multiply, so the order of units changes the
// result. The product wraps modulo 2^32, which unsigned arithmetic defines, and an empty name
// returns the starting value.
std::uint32_t NameHash(const char16_t* name, std::uint32_t n) {
    std::uint32_t h = 2166136261u;
    for (std::uint32_t i = 0; i < n; ++i) h = (h ^ NameUnit(name, i)) * 16777619u;
    return h;
}

// A shift of 4 gives units of 1 << 4 = 16 clusters. ReadCompressed, WriteUnits and MapSectorRange
// refuse a compressed attribute whose own shift differs.
constexpr std::uint32_t kUnitShiftCompressed = 4;

}  // namespace

// Tells whether the ScratchB buffer holds the plain bytes of this unit. The volume has a single
// cache entry, so the key must name attribute type, record, name and unit together. Type 0 marks
// the entry as empty, and owner_ is tested before its record number is read.
bool NtfsAttribute::CacheHolds(std::uint32_t unit) noexcept {
    const NtfsUnitCache& c = volume_->UnitCache();
    std::uint32_t n = 0;
    const char16_t* name = Name(&n);
    return c.type != 0 && owner_ != nullptr && c.type == Type() && c.unit == unit && c.record == owner_->Number() &&
           c.nameLength == n && c.nameHash == NameHash(name, n);
}

// Call this only once the unit buffer really holds the unit's plain bytes, since later reads copy
// from it without looking at the disk. An attribute with no owner has no record number to match
// on, so it stores type 0 and the entry stays empty.
void NtfsAttribute::CacheSet(std::uint32_t unit, std::uint32_t allocated, std::uint32_t valid) noexcept {
    NtfsUnitCache& c = volume_->UnitCache();
    std::uint32_t n = 0;
    const char16_t* name = Name(&n);
    c.type = owner_ != nullptr ? Type() : 0;
    c.unit = unit;
    c.record = owner_ != nullptr ? owner_->Number() : 0;
    c.allocated = allocated;
    c.valid = valid;
    c.nameLength = n;
    c.nameHash = NameHash(name, n);
}

// Clearing the type is enough because CacheHolds tests it first. Call it before the unit buffer is
// changed, so that an error halfway cannot leave a valid key over wrong bytes.
void NtfsAttribute::CacheForget() noexcept { volume_->UnitCache().type = 0; }

void NtfsAttribute::CountFilledHole(std::uint32_t clusters) noexcept {
    // A sparse stream's compressed size counts its allocated clusters; compressed streams keep
    // theirs per unit in WriteUnits.
    if ((AttrFlags() & kFlagCompressed) == 0 && HasCompressedSizeField())
        SetCompressedSize(CompressedSize() + (static_cast<std::uint64_t>(clusters) << volume_->ClusterShift()));
}

// Copies stored bytes run by run, with holes as zeros, and knows nothing of data size, initialized
// size or compression; callers clip the range first. With 4096-byte clusters in one long run,
// 10000 bytes at offset 5000 go as 3192 bytes up to 8192, one whole cluster, then 2712 bytes.
VexlStatus NtfsAttribute::ReadRaw(std::uint64_t offset, void* buffer, std::uint32_t count) noexcept {
    if (header_ == nullptr || IsResident()) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    std::uint8_t* out = static_cast<std::uint8_t*>(buffer);
    const std::uint32_t cshift = volume_->ClusterShift();
    const std::uint64_t csize = volume_->ClusterSize();
    const std::uint32_t sshift = volume_->SectorShift();
    std::uint64_t pos = offset;
    const std::uint64_t end = offset + count;
    while (pos < end) {
        const std::uint64_t vcn64 = pos >> cshift;
        // Cluster numbers are 32 bits wide here, so a larger one would be cut by the cast below
        // and read the wrong place.
        if (vcn64 > 0xFFFFFFFFull) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        Lcn lcn;
        std::uint32_t runLen = 0;
        VexlStatus s = Lookup(Vcn(static_cast<std::uint32_t>(vcn64)), &lcn, &runLen);
        if (s != VEXL_SUCCESS) return s;
        const std::uint64_t within = pos & (csize - 1);
        // The run length counts from the cluster that holds pos, so the bytes before pos in that
        // cluster have to come off.
        std::uint64_t chunk = (static_cast<std::uint64_t>(runLen) << cshift) - within;
        if (chunk > end - pos) chunk = end - pos;
        if (lcn == kSparseLcn) {
            memory_->Fill(out + (pos - offset), 0, chunk);
        } else if (within == 0 && chunk >= csize) {
            const std::uint64_t clusters = chunk >> cshift;
            std::uint64_t done = 0;
            while (done < clusters) {
                // One transfer covers at most 0x10000 clusters, and longer runs are split.
                std::uint32_t n = clusters - done > 0x10000 ? 0x10000 : static_cast<std::uint32_t>(clusters - done);
                s = volume_->IoClusters(lcn + static_cast<std::uint32_t>(done), n, out + (pos - offset) + (done << cshift), false);
                if (s != VEXL_SUCCESS) return FAIL(s);
                done += n;
            }
            // Only whole clusters were read. A remainder shorter than a cluster is left for the
            // next pass, which takes the buffered branch.
            chunk = clusters << cshift;
        } else {
            // part of one cluster: read the sectors that hold it through the cluster buffer
            std::uint8_t* cb = volume_->ClusterBuffer();
            if (cb == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
            // The cluster buffer serves one cluster at a time, so the piece ends at the cluster
            // boundary even when the run goes on.
            if (chunk > csize - within) chunk = csize - within;
            const std::uint64_t firstSector = within >> sshift;
            // With 512-byte sectors, within 904 and chunk 3192 give sectors 1 to 7. The buffer
            // then starts at byte 512 of the cluster, so the copy below begins at 904 - 512 = 392.
            const std::uint64_t lastSector = (within + chunk - 1) >> sshift;
            std::uint64_t sector = (static_cast<std::uint64_t>(lcn.value()) << (cshift - sshift)) + firstSector;
            s = volume_->IoSectors(&sector, static_cast<std::uint32_t>(lastSector - firstSector + 1), cb, false);
            if (s != VEXL_SUCCESS) return FAIL(s);
            memory_->Copy(out + (pos - offset), cb + (within - (firstSector << sshift)), chunk);
        }
        pos += chunk;
    }
    return VEXL_SUCCESS;
}

// Walks the runs of one unit and classifies it. Nothing allocated means an empty unit, clusters
// followed by a hole mean a compressed one, and otherwise it is plain. With c = 16, a run of 5
// clusters and then a hole of 11 gives allocated 5 and compressed true. An empty unit also sets
// compressed, so callers must look at allocated too.
VexlStatus NtfsAttribute::UnitState(std::uint32_t unit, std::uint32_t c, std::uint32_t* allocated,
                                    bool* compressed) noexcept {
    *allocated = 0;
    *compressed = false;
    const std::uint64_t first = static_cast<std::uint64_t>(unit) * c;
    const std::uint32_t total = AllocatedClusters();
    // A unit past the last allocated cluster has no runs to look up and counts as empty.
    if (first >= total) {
        *compressed = true;
        return VEXL_SUCCESS;
    }
    Lcn lcn;
    std::uint32_t len = 0;
    VexlStatus s = Lookup(Vcn(static_cast<std::uint32_t>(first)), &lcn, &len);
    if (s != VEXL_SUCCESS) return s;
    if (lcn == kSparseLcn) {
        *compressed = true;  // empty
        return VEXL_SUCCESS;
    }
    // One run covers the whole unit, so there is no hole and the unit is plain.
    if (len >= c) {
        *allocated = c;
        return VEXL_SUCCESS;
    }
    std::uint32_t alloc = len, sparse = 0;
    std::uint64_t v = first + len;
    // The walk also stops at the end of the allocation. If 20 clusters exist, unit 1 finds only 4
    // and no hole, so it comes out as plain with allocated 4.
    while (v < total && alloc + sparse < c) {
        s = Lookup(Vcn(static_cast<std::uint32_t>(v)), &lcn, &len);
        if (s != VEXL_SUCCESS) return s;
        // A run may reach into the next unit, and only the part inside this one counts.
        if (len > c - alloc - sparse) len = c - alloc - sparse;
        if (lcn == kSparseLcn) {
            sparse += len;
        } else {
            if (sparse != 0) break;  // data after a hole: plain with what came before
            alloc += len;
        }
        v += len;
    }
    *allocated = alloc;
    *compressed = sparse != 0 && alloc < c;
    return VEXL_SUCCESS;
}

// Fills the whole unit buffer with plain bytes, whatever the storage form, and zeros what the disk
// does not supply. valid becomes 0 for an empty unit, the full unit size for a plain one and the
// unpacked length for a compressed one.
VexlStatus NtfsAttribute::ReadUnit(std::uint32_t unit, std::uint32_t c, std::uint8_t* buffer, std::uint32_t unitBytes,
                                   std::uint32_t* valid, std::uint32_t* allocated, bool* compressed) noexcept {
    VexlStatus s = UnitState(unit, c, allocated, compressed);
    if (s != VEXL_SUCCESS) return s;
    const std::uint64_t base = static_cast<std::uint64_t>(unit) * unitBytes;
    if (*allocated == 0) {
        memory_->Fill(buffer, 0, unitBytes);
        *valid = 0;
        return VEXL_SUCCESS;
    }
    if (!*compressed) {
        const std::uint64_t alloc = AllocatedSize();
        std::uint32_t n = unitBytes;
        // The last unit may be cut short by the allocation. With 65536-byte units and 81920 bytes
        // allocated, unit 1 reads 16384 bytes and the rest is zeroed.
        if (base + n > alloc) n = static_cast<std::uint32_t>(alloc - base);
        s = ReadRaw(base, buffer, n);
        if (s != VEXL_SUCCESS) return s;
        if (n < unitBytes) memory_->Fill(buffer + n, 0, unitBytes - n);
        *valid = unitBytes;
        return VEXL_SUCCESS;
    }
    const std::uint32_t rawBytes = *allocated << volume_->ClusterShift();
    // The packed bytes need a buffer other than the target, which is ScratchB for both callers.
    // WriteUnits packs into ScratchA as well, but only after this read has finished.
    std::uint8_t* raw = volume_->ScratchA(unitBytes);
    if (raw == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    s = ReadRaw(base, raw, rawBytes);
    if (s != VEXL_SUCCESS) return s;
    std::uint32_t got = 0;
    s = volume_->DecompressUnit(buffer, unitBytes, raw, rawBytes, &got);
    if (s != VEXL_SUCCESS) return s;
    // A unit with clusters must unpack to at least one byte and never to more than the unit holds.
    if (got == 0 || got > unitBytes) return FAIL(VEXL_ERR_CORRUPT);
    if (got < unitBytes) memory_->Fill(buffer + got, 0, unitBytes - got);
    *valid = got;
    return VEXL_SUCCESS;
}

// Serves a range unit by unit through the shared unit buffer and loads a unit only when the cache
// does not hold it. The caller clips the range to the initialized size.
VexlStatus NtfsAttribute::ReadCompressed(std::uint64_t offset, std::uint8_t* out, std::uint32_t count) noexcept {
    if (UnitShift() != kUnitShiftCompressed || volume_->ClusterSize() > 4096) return FAIL(VEXL_ERR_UNSUPPORTED);
    // With clusters of at most 4096 bytes a unit is at most 65536 bytes.
    const std::uint32_t c = 1u << kUnitShiftCompressed;
    const std::uint32_t unitBytes = c << volume_->ClusterShift();
    // the unit buffer may be reallocated (which empties the cache) before we look at the cache
    std::uint8_t* ub = volume_->ScratchB(unitBytes);
    if (ub == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    std::uint64_t pos = offset;
    const std::uint64_t end = offset + count;
    while (pos < end) {
        const std::uint64_t unit64 = pos / unitBytes;
        if (unit64 > 0xFFFFFFFFull) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        const std::uint32_t unit = static_cast<std::uint32_t>(unit64);
        if (!CacheHolds(unit)) {
            // ReadUnit overwrites the buffer, so the old entry has to go first. If the read fails,
            // the cache stays empty instead of naming a unit that is no longer there.
            CacheForget();
            std::uint32_t valid = 0, alloc = 0;
            bool comp = false;
            VexlStatus s = ReadUnit(unit, c, ub, unitBytes, &valid, &alloc, &comp);
            if (s != VEXL_SUCCESS) return s;
            CacheSet(unit, alloc, valid);
        }
        // Offset 70000 with 65536-byte units falls in unit 1, at byte 4464 of the buffer.
        const std::uint64_t within = pos - unit64 * unitBytes;
        std::uint64_t n = unitBytes - within;
        if (n > end - pos) n = end - pos;
        memory_->Copy(out + (pos - offset), ub + within, n);
        pos += n;
    }
    return VEXL_SUCCESS;
}

// Clips the request to the stored size and picks the reader that fits the storage form. Reading at
// or past the end succeeds with *done at 0, and *done is set only after the whole range has been
// delivered.
VexlStatus NtfsAttribute::Read(std::uint64_t offset, void* buffer, std::uint32_t count, std::uint32_t* done) noexcept {
    *done = 0;
    if (header_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    std::uint8_t* out = static_cast<std::uint8_t*>(buffer);
    if ((AttrFlags() & kFlagEncrypted) != 0) {
        if (IsResident()) return ValueLength(header_) != 0 ? FAIL(VEXL_ERR_CORRUPT) : VEXL_SUCCESS;
        // Encrypted data is handed out as stored, so the limit is the allocated size and neither
        // data size nor initialized size trims it.
        const std::uint64_t alloc = AllocatedSize();
        if (offset >= alloc) return VEXL_SUCCESS;
        std::uint32_t n = alloc - offset < count ? static_cast<std::uint32_t>(alloc - offset) : count;
        VexlStatus s = ReadRaw(offset, out, n);
        if (s == VEXL_SUCCESS) *done = n;
        return s;
    }
    const std::uint64_t size = DataSize();
    if (offset >= size || count == 0) return VEXL_SUCCESS;
    // The test subtracts from size instead of adding to offset, so it cannot wrap; offset < size
    // is known by now.
    std::uint32_t n = size - offset < count ? static_cast<std::uint32_t>(size - offset) : count;
    if (IsResident()) {
        memory_->Copy(out, Vexl::Value(header_) + offset, n);
        *done = n;
        return VEXL_SUCCESS;
    }
    // Bytes from the initialized size on read as zeros without touching the disk. With size 10000
    // and initialized size 6000, 4000 bytes at 5000 give 1000 stored bytes and 3000 zeros.
    const std::uint64_t init = InitializedSize();
    std::uint32_t real = n;
    if (offset >= init) {
        real = 0;
    } else if (offset + n > init) {
        real = static_cast<std::uint32_t>(init - offset);
    }
    if (real < n) memory_->Fill(out + real, 0, n - real);
    if (real != 0) {
        VexlStatus s = (AttrFlags() & kFlagCompressed) != 0 ? ReadCompressed(offset, out, real) : ReadRaw(offset, out, real);
        if (s != VEXL_SUCCESS) return s;
    }
    *done = n;
    return VEXL_SUCCESS;
}

// Writes plain bytes in place and allocates clusters where the range meets a hole. It leaves data
// size and initialized size to the caller. *done grows with each finished transfer, so after an
// error it tells how far the write came.
VexlStatus NtfsAttribute::WriteRaw(std::uint64_t offset, const void* source, std::uint32_t count,
                                   std::uint32_t* done) noexcept {
    *done = 0;
    if (header_ == nullptr || IsResident()) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint8_t* in = static_cast<const std::uint8_t*>(source);
    const std::uint32_t cshift = volume_->ClusterShift();
    const std::uint64_t csize = volume_->ClusterSize();
    const std::uint32_t sshift = volume_->SectorShift();
    const std::uint64_t ssize = volume_->SectorSize();
    std::uint64_t pos = offset;
    const std::uint64_t end = offset + count;
    Lcn hint(0);
    bool haveHint = false;
    while (pos < end) {
        const std::uint64_t vcn64 = pos >> cshift;
        if (vcn64 > 0xFFFFFFFFull) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        const Vcn vcn(static_cast<std::uint32_t>(vcn64));
        Lcn lcn;
        std::uint32_t runLen = 0;
        VexlStatus s = Lookup(vcn, &lcn, &runLen);
        if (s != VEXL_SUCCESS) return s;
        const std::uint64_t within = pos & (csize - 1);
        // The first hint is the cluster after the one that holds the preceding VCN, so new space
        // is sought next to the existing data. Later passes move the hint behind the last cluster
        // written.
        if (!haveHint) {
            haveHint = true;
            Lcn prev;
            std::uint32_t l = 0;
            if (vcn.value() > 0 && Lookup(vcn - 1, &prev, &l) == VEXL_SUCCESS && prev != kSparseLcn) hint = prev + 1;
        }
        if (lcn == kSparseLcn) {
            const bool whole = within == 0 && end - pos >= csize;
            if (whole) {
                std::uint64_t clusters = (end - pos) >> cshift;
                // The allocation stays inside this hole, since clusters after it are already in
                // use.
                if (clusters > runLen) clusters = runLen;
                std::uint32_t got = 0;
                // These clusters need no zeroing because the next passes overwrite them
                // completely. The allocator may return fewer than asked for, and the loop then
                // meets the rest as a hole again.
                s = AllocateRange(vcn, hint, static_cast<std::uint32_t>(clusters), false, &got);
                if (s != VEXL_SUCCESS) return s;
                if (got == 0) return FAIL(VEXL_ERR_NO_SPACE);
                CountFilledHole(got);
                continue;  // look the VCN up again
            }
            // part of a hole cluster: one new cluster, zero outside the new bytes
            Lcn got;
            std::uint32_t gotLen = 0;
            s = volume_->AllocateClusters(hint, 1, &got, &gotLen, 0);
            if (s != VEXL_SUCCESS) return FAIL(s);
            if (!runs_->AddRange(vcn, got, 1)) {
                // No run refers to the new cluster yet, so it is handed back here or it would stay
                // marked as used.
                volume_->MarkClustersFree(got, 1);
                return FAIL(VEXL_ERR_NO_MEMORY);
            }
            s = RecordChangedRun(vcn, got, 1);
            if (s != VEXL_SUCCESS) return s;
            CountFilledHole(1);
            std::uint8_t* cb = volume_->ClusterBuffer();
            if (cb == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
            // The whole cluster is written, not just the new bytes, so its former contents never
            // show up in the stream.
            memory_->Fill(cb, 0, csize);
            std::uint64_t n = csize - within;
            if (n > end - pos) n = end - pos;
            memory_->Copy(cb + within, in + (pos - offset), n);
            s = volume_->IoClusters(got, 1, cb, true);
            if (s != VEXL_SUCCESS) return FAIL(s);
            hint = got + 1;
            pos += n;
            *done += static_cast<std::uint32_t>(n);
            continue;
        }
        std::uint64_t chunk = (static_cast<std::uint64_t>(runLen) << cshift) - within;
        if (chunk > end - pos) chunk = end - pos;
        if (within == 0 && chunk >= csize) {
            const std::uint64_t clusters = chunk >> cshift;
            std::uint64_t w = 0;
            while (w < clusters) {
                std::uint32_t n = clusters - w > 0x10000 ? 0x10000 : static_cast<std::uint32_t>(clusters - w);
                s = volume_->IoClusters(lcn + static_cast<std::uint32_t>(w), n,
                                        const_cast<std::uint8_t*>(in + (pos - offset) + (w << cshift)), true);
                if (s != VEXL_SUCCESS) return FAIL(s);
                w += n;
                *done += n << cshift;
            }
            chunk = clusters << cshift;
            hint = lcn + static_cast<std::uint32_t>(clusters);
        } else {
            if (chunk > csize - within) chunk = csize - within;
            std::uint8_t* cb = volume_->ClusterBuffer();
            if (cb == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
            const std::uint64_t firstSector = within >> sshift;
            const std::uint64_t lastSector = (within + chunk - 1) >> sshift;
            const std::uint32_t nSectors = static_cast<std::uint32_t>(lastSector - firstSector + 1);
            std::uint64_t sector = (static_cast<std::uint64_t>(lcn.value()) << (cshift - sshift)) + firstSector;
            const std::uint64_t head = within - (firstSector << sshift);
            // Sectors have to be read first only if the new bytes leave part of one untouched.
            // With 512-byte sectors, 1024 bytes at cluster offset 512 fill sectors 1 and 2 exactly
            // and are written without a read.
            const bool partial = head != 0 || (chunk & (ssize - 1)) != 0;
            if (partial) {
                s = volume_->IoSectors(&sector, nSectors, cb, false);
                if (s != VEXL_SUCCESS) return FAIL(s);
                // bytes after the new ones that lie at or past the data size become zeros
                const std::uint64_t clusterBase = pos - within;
                const std::uint64_t tailFrom = within + chunk;
                const std::uint64_t tailTo = (lastSector + 1) << sshift;
                for (std::uint64_t b = tailFrom; b < tailTo; ++b) {
                    // With data size 300, writing 100 bytes at offset 100 keeps bytes 200 to 299
                    // and zeros 300 to 511. Callers that grow the stream must therefore set the
                    // new data size before they write.
                    if (clusterBase + b >= DataSize()) cb[b - (firstSector << sshift)] = 0;
                }
            }
            memory_->Copy(cb + head, in + (pos - offset), chunk);
            s = volume_->IoSectors(&sector, nSectors, cb, true);
            if (s != VEXL_SUCCESS) return FAIL(s);
            *done += static_cast<std::uint32_t>(chunk);
            hint = lcn + 1;
        }
        pos += chunk;
    }
    return VEXL_SUCCESS;
}

// Stores one unit so that UnitState later recognises its form: a compressed unit takes just the
// clusters it needs and leaves a hole behind, a plain one takes all c. The data buffer must have
// room up to the next cluster boundary after count, as the tail is zeroed in place.
VexlStatus NtfsAttribute::WriteUnitClusters(std::uint32_t unit, std::uint32_t c, std::uint8_t* data,
                                            std::uint32_t count, bool compressed) noexcept {
    const std::uint32_t cshift = volume_->ClusterShift();
    const std::uint64_t csize = volume_->ClusterSize();
    // A packed length of 9000 with 4096-byte clusters needs 3 clusters, or 12288 bytes, of which
    // the last 3288 are zeros.
    const std::uint32_t k = compressed ? static_cast<std::uint32_t>((count + csize - 1) >> cshift) : c;
    if (k > c) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint64_t first = static_cast<std::uint64_t>(unit) * c;
    Lcn hint(0);
    if (first > 0) {
        Lcn prev;
        std::uint32_t l = 0;
        if (Lookup(Vcn(static_cast<std::uint32_t>(first - 1)), &prev, &l) == VEXL_SUCCESS && prev != kSparseLcn)
            hint = prev + 1;
    }
    // Every cluster is in place before anything is written, so WriteRaw below meets no holes in
    // this range.
    std::uint64_t v = first;
    while (v < first + k) {
        Lcn lcn;
        std::uint32_t len = 0;
        VexlStatus s = Lookup(Vcn(static_cast<std::uint32_t>(v)), &lcn, &len);
        if (s != VEXL_SUCCESS) return s;
        if (len > first + k - v) len = static_cast<std::uint32_t>(first + k - v);
        if (lcn == kSparseLcn) {
            std::uint32_t got = 0;
            s = AllocateRange(Vcn(static_cast<std::uint32_t>(v)), hint, len, false, &got);
            if (s != VEXL_SUCCESS) return s;
            // A unit must be stored in full, so a short allocation counts as failure and its
            // clusters are given back.
            if (got < len) {
                if (got) FreeRange(Vcn(static_cast<std::uint32_t>(v)), got, nullptr);
                return FAIL(VEXL_ERR_NO_SPACE);
            }
            // v has not moved; the next pass finds the new run and steps over it.
            continue;
        }
        hint = lcn + len;
        v += len;
    }
    const std::uint32_t bytes = k << cshift;
    if (count < bytes) memory_->Fill(data + count, 0, bytes - count);
    std::uint32_t written = 0;
    VexlStatus s = WriteRaw(first << cshift, data, bytes, &written);
    if (s != VEXL_SUCCESS) return s;
    if (k < c) {
        // This hole is what marks the unit as compressed. Without it, clusters left from an
        // earlier plain form would make the packed bytes read as plain data.
        s = FreeRange(Vcn(static_cast<std::uint32_t>(first + k)), c - k, nullptr);
        if (s != VEXL_SUCCESS) return s;
    }
    return VEXL_SUCCESS;
}

// Rewrites each touched unit as a whole: gather its plain bytes in the unit buffer, pack them,
// then store the smaller form. oldInit is the initialized size from before the write, because the
// header may already hold the raised one.
VexlStatus NtfsAttribute::WriteUnits(std::uint64_t offset, const std::uint8_t* in, std::uint32_t count,
                                     std::uint64_t oldInit) noexcept {
    if (UnitShift() != kUnitShiftCompressed || volume_->ClusterSize() > 4096) return FAIL(VEXL_ERR_UNSUPPORTED);
    const std::uint32_t c = 1u << kUnitShiftCompressed;
    const std::uint32_t cshift = volume_->ClusterShift();
    const std::uint32_t unitBytes = c << cshift;
    std::uint8_t* ub = volume_->ScratchB(unitBytes);
    std::uint8_t* cb = volume_->ScratchA(unitBytes);
    if (ub == nullptr || cb == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    // Counts clusters gained and lost over all units. It is signed because better packing can
    // shrink the stream.
    std::int64_t difference = 0;
    std::uint64_t pos = offset;
    const std::uint64_t end = offset + count;
    const std::uint64_t dataSize = DataSize();
    while (pos < end) {
        const std::uint64_t unit64 = pos / unitBytes;
        const std::uint32_t unit = static_cast<std::uint32_t>(unit64);
        const std::uint64_t base = unit64 * unitBytes;
        const std::uint64_t within = pos - base;
        std::uint64_t n = unitBytes - within;
        if (n > end - pos) n = end - pos;
        std::uint32_t oldAlloc = 0, valid = 0;
        bool comp = false;
        // A write that covers only part of a unit needs the unit's other bytes, as the unit is
        // packed as one piece.
        if (within != 0 || n < unitBytes) {
            if (CacheHolds(unit)) {
                // The unit buffer already holds these bytes, and the cache entry supplies the old
                // cluster count without a walk over the runs.
                oldAlloc = volume_->UnitCache().allocated;
                valid = volume_->UnitCache().valid;
            } else {
                VexlStatus s = ReadUnit(unit, c, ub, unitBytes, &valid, &oldAlloc, &comp);
                if (s != VEXL_SUCCESS) return s;
            }
            CacheForget();
            // what lay at or past the old initialized size reads as zeros
            if (oldInit < base + unitBytes) {
                // With oldInit 70000 and base 65536 the unit is kept up to byte 4464 and cleared
                // after it. If oldInit lies before the unit, z is 0 and all of it is cleared.
                const std::uint64_t z = oldInit > base ? oldInit - base : 0;
                memory_->Fill(ub + z, 0, unitBytes - z);
                if (valid > z) valid = static_cast<std::uint32_t>(z);
            }
            memory_->Copy(ub + within, in + (pos - offset), n);
            // Bytes between the old valid end and the new data are already zero in the buffer, so
            // valid can move past them.
            if (within + n > valid) valid = static_cast<std::uint32_t>(within + n);
        } else {
            CacheForget();
            memory_->Copy(ub, in + (pos - offset), n);
            // The old contents do not matter when the whole unit is replaced; only the old cluster
            // count is needed, for the size difference.
            VexlStatus s = UnitState(unit, c, &oldAlloc, &comp);
            if (s != VEXL_SUCCESS) return s;
            valid = unitBytes;
        }
        // Bytes past the data size are not packed. With data size 100000 and base 65536, valid
        // drops from 65536 to 34464.
        if (base + valid > dataSize) valid = static_cast<std::uint32_t>(dataSize - base);
        std::uint32_t packed = 0;
        VexlStatus s = volume_->CompressUnit(ub, valid, cb, unitBytes, &packed);
        if (s != VEXL_SUCCESS) return s;
        std::uint32_t newAlloc;
        // A packed length of 0 stores nothing. The unit becomes a hole, which ReadUnit returns as
        // zeros.
        if (packed == 0) {
            s = FreeRange(Vcn(unit * c), c, nullptr);
            newAlloc = 0;
        } else if (packed + volume_->ClusterSize() <= unitBytes) {
            // Packing must save at least one cluster, or no hole would be left to mark the unit.
            // With 4096-byte clusters, 61440 packed bytes take 15 clusters and pass, while 61441
            // would need all 16 and the unit is stored plain.
            s = WriteUnitClusters(unit, c, cb, packed, true);
            newAlloc = static_cast<std::uint32_t>((packed + volume_->ClusterSize() - 1) >> cshift);
        } else {
            s = WriteUnitClusters(unit, c, ub, valid, false);
            newAlloc = c;
        }
        if (s != VEXL_SUCCESS) return s;
        difference += static_cast<std::int64_t>(newAlloc) - oldAlloc;
        // The unit buffer still holds the plain bytes, so the next small write or read in this
        // unit can skip the disk.
        CacheSet(unit, newAlloc, valid);
        pos += n;
    }
    if (difference != 0 && HasCompressedSizeField()) {
        // A unit that goes from 16 clusters to 3 takes 13 * 4096 = 53248 bytes off. The sum is
        // done signed and stops at 0, since the field is unsigned.
        std::int64_t cs = static_cast<std::int64_t>(CompressedSize()) +
                          difference * static_cast<std::int64_t>(volume_->ClusterSize());
        SetCompressedSize(cs > 0 ? static_cast<std::uint64_t>(cs) : 0);
    }
    return VEXL_SUCCESS;
}

VexlStatus NtfsAttribute::ZeroGap(std::uint64_t from, std::uint64_t to) noexcept {
    // Zero what lies between the old and the new initialized size where clusters exist; holes
    // read as zeros already and stay holes.
    const std::uint32_t cshift = volume_->ClusterShift();
    const std::uint64_t csize = volume_->ClusterSize();
    // The zeros need their own buffer: WriteRaw reads sectors into the volume's cluster buffer and
    // would overwrite them there.
    std::uint8_t* zero = static_cast<std::uint8_t*>(memory_->Alloc(csize));
    if (zero == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    memory_->Fill(zero, 0, csize);
    VexlStatus s = VEXL_SUCCESS;
    std::uint64_t pos = from;
    while (pos < to) {
        Lcn lcn;
        std::uint32_t len = 0;
        s = Lookup(Vcn(static_cast<std::uint32_t>(pos >> cshift)), &lcn, &len);
        if (s != VEXL_SUCCESS) break;
        // The run end is counted from the start of the cluster that holds pos, not from pos
        // itself.
        const std::uint64_t runEnd = ((pos >> cshift) + len) << cshift;
        const std::uint64_t stop = runEnd < to ? runEnd : to;
        if (lcn == kSparseLcn) {
            pos = stop;
            continue;
        }
        while (pos < stop) {
            // The first piece ends at a cluster boundary, so the following ones are whole clusters
            // that WriteRaw can write without reading.
            std::uint64_t n = csize - (pos & (csize - 1));
            if (n > stop - pos) n = stop - pos;
            std::uint32_t w = 0;
            s = WriteRaw(pos, zero, static_cast<std::uint32_t>(n), &w);
            if (s != VEXL_SUCCESS) break;
            pos += n;
        }
        // The break above leaves only the inner loop. This one ends the outer loop as well, so the
        // buffer is still freed.
        if (s != VEXL_SUCCESS) break;
    }
    memory_->Free(zero);
    return s;
}

// Repeats one cluster-sized buffer through Write, so growth, compression and size fields are
// handled there. The bytes are all equal, so any piece can start at the front of the buffer.
VexlStatus NtfsAttribute::FillRange(std::uint64_t offset, std::uint64_t count, std::uint8_t fill) noexcept {
    const std::uint64_t csize = volume_->ClusterSize();
    std::uint8_t* buf = static_cast<std::uint8_t*>(memory_->Alloc(csize));
    if (buf == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    memory_->Fill(buf, fill, csize);
    VexlStatus s = VEXL_SUCCESS;
    std::uint64_t pos = offset;
    while (pos < offset + count) {
        std::uint64_t n = csize - (pos & (csize - 1));
        if (n > offset + count - pos) n = offset + count - pos;
        std::uint32_t done = 0;
        s = Write(pos, buf, static_cast<std::uint32_t>(n), &done);
        if (s != VEXL_SUCCESS) break;
        // Write can succeed with less than was asked. Without this test, a result of 0 bytes would
        // keep the loop running forever.
        if (done == 0) {
            s = FAIL(VEXL_ERR_NO_SPACE);
            break;
        }
        pos += done;
    }
    memory_->Free(buf);
    return s;
}

// Grows the attribute if needed, then writes by storage form and brings the size fields up to
// date. A successful return can still report fewer bytes than requested, so callers must check
// *done.
VexlStatus NtfsAttribute::Write(std::uint64_t offset, const void* source, std::uint32_t count,
                                std::uint32_t* done) noexcept {
    *done = 0;
    if (count == 0) return VEXL_SUCCESS;
    if (header_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint8_t* in = static_cast<const std::uint8_t*>(source);
    std::uint64_t size = DataSize();
    if (offset + count > size) {
        VexlStatus s = SetSize(offset + count, false, false);
        if (s != VEXL_SUCCESS) return s;
        // The size is read again because SetSize may have grown the attribute by less than
        // requested. What fits is written, and nothing fitting at all is an error.
        size = DataSize();
        if (offset > size) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        if (offset == size) return FAIL(VEXL_ERR_NO_SPACE);
        if (offset + count > size) count = static_cast<std::uint32_t>(size - offset);
    }
    // This test has to come after SetSize, which may have changed how the value is stored.
    if (IsResident()) {
        memory_->Copy(Vexl::Value(header_) + offset, in, count);
        dirty_ = true;
        *done = count;
        if ((AttrFlags() & kFlagCompressedOrSparse) != 0 && owner_ != nullptr &&
            volume_->UnitCache().type == Type() && volume_->UnitCache().record == owner_->Number())
            CacheForget();
        return VEXL_SUCCESS;
    }
    VexlStatus s = VEXL_SUCCESS;
    const std::uint64_t oldInit = LoadLe64(header_ + attr::kInitializedSize);
    const bool compressed = (AttrFlags() & kFlagCompressed) != 0;
    // The write starts past the initialized size, and raising that size exposes the clusters in
    // between, so they are zeroed first. If that fails, the old size is put back and the gap goes
    // on reading as zeros.
    if (offset > oldInit && !compressed) {
        SetInitializedSize(offset);
        s = ZeroGap(oldInit, offset);
        if (s != VEXL_SUCCESS) {
            SetInitializedSize(oldInit);
            return s;
        }
    }
    if (compressed) {
        if (offset + count > oldInit) SetInitializedSize(offset + count);
        // The header already carries the raised size, so the old one is passed along for
        // WriteUnits to know where real data ended.
        s = WriteUnits(offset, in, count, oldInit);
        if (s != VEXL_SUCCESS) {
            CacheForget();
            return s;
        }
        *done = count;
    } else {
        s = WriteRaw(offset, in, count, done);
        if (s != VEXL_SUCCESS) {
            CacheForget();
            return s;
        }
    }
    // The end comes from the bytes actually written. Data size and initialized size are raised to
    // it when below, and the initialized size is then held to the data size.
    const std::uint64_t end = offset + *done;
    if (DataSize() < end) SetDataSize(end);
    if (LoadLe64(header_ + attr::kInitializedSize) < end) SetInitializedSize(end);
    if (LoadLe64(header_ + attr::kInitializedSize) > DataSize()) SetInitializedSize(DataSize());
    // A data size of 5000 with 4096-byte clusters gives an allocated size of 8192.
    if (DataSize() > AllocatedSize()) SetAllocatedSize(RoundUp(DataSize(), volume_->ClusterSize()));
    return VEXL_SUCCESS;
}

// Finds where a stream sector lies on the volume and how many sectors follow it in one piece.
// Success with *volumeSector at ~0 and *sectorCount at 0 means the sector has no direct place on
// disk, as for resident, encrypted, compressed or hole data.
VexlStatus NtfsAttribute::MapSectorRange(std::uint64_t sector, bool allocate, std::uint64_t* volumeSector,
                                         std::uint64_t* sectorCount) noexcept {
    *volumeSector = ~0ull;
    *sectorCount = 0;
    if (header_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint16_t flags = AttrFlags();
    if ((flags & kFlagEncrypted) != 0 || IsResident()) return VEXL_SUCCESS;
    if (allocate && (flags & kFlagCompressed) != 0) return VEXL_SUCCESS;
    const std::uint32_t sshift = volume_->SectorShift();
    const std::uint32_t cshift = volume_->ClusterShift();
    const std::uint64_t ssize = volume_->SectorSize();
    // A sector number this large would lose its top bits when shifted into a byte offset.
    if (sector > (~0ull >> sshift)) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint64_t p = sector << sshift;
    if (p >= DataSize()) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    std::uint64_t init = LoadLe64(header_ + attr::kInitializedSize);
    if (allocate) {
        // Everything before the requested sector is made initialized first, with the same zeroing
        // and rollback as in Write.
        if (p > init) {
            SetInitializedSize(p);
            VexlStatus s = ZeroGap(init, p);
            if (s != VEXL_SUCCESS) {
                SetInitializedSize(init);
                return s;
            }
            init = p;
        }
        // The initialized size goes up to the end of the cluster but not past the data. With
        // 4096-byte clusters, p = 4096 and data size 6000, it first becomes 8192 and is then cut
        // to 6000.
        std::uint64_t raised = RoundUp(p + ssize, volume_->ClusterSize());
        if (raised > DataSize()) raised = DataSize();
        if (raised > init) {
            // the newly initialized bytes must read as zeros, not as what the clusters held
            VexlStatus s = ZeroGap(init, raised);
            if (s != VEXL_SUCCESS) return s;
            // The size is raised only after the zeros are written, so a failure leaves these bytes
            // outside the initialized range.
            SetInitializedSize(raised);
            init = raised;
        }
    } else if (p + ssize > init && init != DataSize()) {
        // A sector that reaches past the initialized size holds bytes that must read as zeros, so
        // it is not mapped. With initialized size 1000 and data size 5000, sector 1 ends at 1024
        // and is refused. When both sizes are equal, the excess lies past the end of the data.
        return VEXL_SUCCESS;
    }
    const std::uint32_t vcn = static_cast<std::uint32_t>(p >> cshift);
    Lcn lcn;
    std::uint32_t len = 0;
    if ((flags & kFlagCompressed) != 0) {
        if (UnitShift() != kUnitShiftCompressed || cshift > 12) return FAIL(VEXL_ERR_UNSUPPORTED);
        std::uint32_t alloc = 0;
        bool comp = false;
        const std::uint32_t unit = vcn >> kUnitShiftCompressed;
        VexlStatus s = UnitState(unit, 16, &alloc, &comp);
        if (s != VEXL_SUCCESS) return s;
        // Only a unit stored plain has its bytes on disk as the stream shows them.
        if (comp || alloc == 0) return VEXL_SUCCESS;
        s = Lookup(Vcn(vcn), &lcn, &len);
        if (s != VEXL_SUCCESS) return s;
        const std::uint32_t unitEnd = (unit + 1) * 16;
        // The next unit may be compressed even if the run continues into it, so the length stops
        // at the unit end. VCN 18 with a run of 40 is cut to 32 - 18 = 14 clusters.
        if (vcn + len > unitEnd) len = unitEnd - vcn;
    } else {
        VexlStatus s = Lookup(Vcn(vcn), &lcn, &len);
        if (s != VEXL_SUCCESS) return s;
        if (lcn == kSparseLcn) return VEXL_SUCCESS;
    }
    if (volume_->IsBadRange(lcn, len)) return FAIL(VEXL_ERR_READ_FAILED);
    const std::uint64_t within = p - (static_cast<std::uint64_t>(vcn) << cshift);
    *volumeSector = (static_cast<std::uint64_t>(lcn.value()) << (cshift - sshift)) + (within >> sshift);
    std::uint64_t count = ((static_cast<std::uint64_t>(len) << cshift) - within) >> sshift;
    // Sectors past the initialized size are not handed out. With p = 4096, initialized size 5000
    // and 512-byte sectors, the end rounds up to 5120 and 2 sectors remain.
    const std::uint64_t limit = (RoundUp(init, ssize) - p) >> sshift;
    if (count > limit) count = limit;
    *sectorCount = count;
    return VEXL_SUCCESS;
}

}  // namespace Vexl
