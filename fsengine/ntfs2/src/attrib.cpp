// One attribute of one file: header copy, run caches, size changes, form changes, write-back.
#include "internal.h"

namespace Vexl {

// Keeps one attribute of one file in memory as a private copy of its on-disk header plus two run
// lists, and carries edits back to the owning FILE record. runs_ is a cache that can be refilled
// from the record through MapVcn, while changed_ collects the runs edited since the last
// write-back. Size changes edit the header and both lists and set dirty_; Store and Flush do
// nothing without that flag and end in MarkClean. An attribute changes form by building a second
// attribute, moving the value across and swapping the contents. A load or one of the two header
// builders has to supply a header before sizes can be set.
#define FAIL(s) VEXL_FAIL(kModAttrib, s)

namespace {

const char16_t kBad[] = u"$Bad";

}  // namespace

NtfsAttribute::NtfsAttribute(NtfsVolume* volume, NtfsFileRecord* owner) noexcept
    : memory_(volume->Memory()), volume_(volume), owner_(owner) {}

// Unsaved changes are dropped here, not written, so an owner that wants them kept has to call
// Flush or Store first.
NtfsAttribute::~NtfsAttribute() {
    Discard();
    if (header_ != nullptr) memory_->Free(header_);
    delete runs_;
    delete changed_;
}

// The result points into header_ and is not terminated, so the length has to travel with it. It
// dies with the next ReplaceHeader, which matters to every caller that rebuilds the header while
// still holding the name. An unnamed attribute gives null and length 0.
const char16_t* NtfsAttribute::Name(std::uint32_t* length) const noexcept {
    *length = header_ != nullptr ? header_[attr::kNameLength] : 0;
    if (*length == 0) return nullptr;
    return reinterpret_cast<const char16_t*>(header_ + LoadLe16(header_ + attr::kNameOffset));
}

std::uint64_t NtfsAttribute::DataSize() const noexcept {
    if (header_ == nullptr) return 0;
    return IsResident() ? ValueLength(header_) : LoadLe64(header_ + attr::kDataSize);
}
// The stored value is capped at the data size, so callers never see an initialized part longer
// than the data: 9000 stored with 8192 bytes of data answers 8192. A resident value counts as
// initialized throughout.
std::uint64_t NtfsAttribute::InitializedSize() const noexcept {
    if (header_ == nullptr) return 0;
    if (IsResident()) return ValueLength(header_);
    std::uint64_t init = LoadLe64(header_ + attr::kInitializedSize);
    std::uint64_t data = LoadLe64(header_ + attr::kDataSize);
    return init < data ? init : data;
}
std::uint64_t NtfsAttribute::AllocatedSize() const noexcept {
    if (header_ == nullptr || IsResident()) return 0;
    return LoadLe64(header_ + attr::kAllocatedSize);
}
bool NtfsAttribute::HasCompressedSizeField() const noexcept {
    // The field occupies bytes 64 to 71, which exist only in the longer header form. The flags
    // alone do not prove that form, so the header length, the mapping pairs offset and the name
    // offset must all lie at or beyond 72; otherwise those bytes belong to the name or the pairs.
    return header_ != nullptr && !IsResident() && (AttrFlags() & kFlagCompressedOrSparse) != 0 &&
           headerLength_ >= 72 && LoadLe16(header_ + attr::kPairsOffset) >= 72 &&
           (header_[attr::kNameLength] == 0 || LoadLe16(header_ + attr::kNameOffset) >= 72);
}
std::uint64_t NtfsAttribute::CompressedSize() const noexcept {
    return HasCompressedSizeField() ? LoadLe64(header_ + attr::kCompressedSize) : 0;
}
// Rounds up to whole clusters and narrows to 32 bits. That is lossless for a loaded attribute,
// because LoadFromRecord refuses allocations of more than 0xFFFFFFFE clusters.
std::uint32_t NtfsAttribute::AllocatedClusters() const noexcept {
    return static_cast<std::uint32_t>((AllocatedSize() + volume_->ClusterSize() - 1) >> volume_->ClusterShift());
}
// This setter and the ones after it write at non-resident offsets, so the header must exist and be
// non-resident. In a resident record the same bytes belong to the name or the value.
void NtfsAttribute::SetDataSize(std::uint64_t v) noexcept { StoreLe64(header_ + attr::kDataSize, v); dirty_ = true; }
void NtfsAttribute::SetInitializedSize(std::uint64_t v) noexcept {
    StoreLe64(header_ + attr::kInitializedSize, v);
    dirty_ = true;
}
void NtfsAttribute::SetAllocatedSize(std::uint64_t v) noexcept {
    StoreLe64(header_ + attr::kAllocatedSize, v);
    // The highest VCN is kept in step with the allocation. With 4096-byte clusters, 10000 bytes
    // take 3 clusters and the highest VCN is 2; an allocation of 0 wraps to all ones, which is -1,
    // the mark of an empty attribute.
    const std::uint64_t clusters = (v + volume_->ClusterSize() - 1) >> volume_->ClusterShift();
    StoreLe64(header_ + attr::kHighestVcn, clusters - 1);
    dirty_ = true;
}
void NtfsAttribute::SetCompressedSize(std::uint64_t v) noexcept {
    if (HasCompressedSizeField()) StoreLe64(header_ + attr::kCompressedSize, v);
    dirty_ = true;
}
void NtfsAttribute::SetSizes(std::uint64_t allocated, std::uint64_t data, std::uint64_t initialized) noexcept {
    SetAllocatedSize(allocated);
    SetDataSize(data);
    SetInitializedSize(initialized);
}

// An existing list is kept whatever the hint says. The hint counts only when the list is created,
// which is why LoadFromRecord deletes the old list before calling this.
bool NtfsAttribute::EnsureRuns(std::uint32_t hint) noexcept {
    if (runs_ != nullptr) return true;
    runs_ = RunList::New(memory_, hint);
    return runs_ != nullptr;
}

// Matches the $Bad data stream of record 8, the bad-cluster file. MapVcn treats it apart because
// its unmapped tail is a hole and not an error.
bool NtfsAttribute::IsBadClus() const noexcept {
    if (owner_ == nullptr || owner_->Number() != 8 || Type() != kAttrData) return false;
    std::uint32_t n = 0;
    const char16_t* name = Name(&n);
    return n == 4 && NtfsNameCompare(name, 4, kBad, 4, true) == 0;
}

// Forgets the unsaved runs and empties the cache but keeps the header, including any sizes already
// edited in it. Only a new load brings the recorded sizes back.
void NtfsAttribute::Discard() noexcept {
    dirty_ = false;
    if (changed_ != nullptr) {
        delete changed_;
        changed_ = nullptr;
    }
    if (runs_ != nullptr) runs_->TruncateAt(Vcn(0));
}

// Unlike Discard this keeps runs_, since after a write-back the cached runs still describe the
// attribute.
void NtfsAttribute::MarkClean() noexcept {
    dirty_ = false;
    delete changed_;
    changed_ = nullptr;
}

// Empties the list but keeps the object and leaves dirty_ alone, so a later flush still runs and
// finds a list that is present but empty.
void NtfsAttribute::ClearChangedRuns() noexcept {
    if (changed_ != nullptr) changed_->TruncateAt(Vcn(0));
}

// Takes ownership of the copy, which must come from memory_ because it is freed there. Every
// pointer into the old header, such as a result of Name, is invalid afterwards.
bool NtfsAttribute::ReplaceHeader(std::uint8_t* copy, std::uint32_t length) noexcept {
    if (header_ != nullptr) memory_->Free(header_);
    header_ = copy;
    headerLength_ = length;
    return true;
}

// Unsaved state is thrown away before the new record is checked. After an error the old header is
// still in place, but the run cache is empty and owner_ already names the new owner.
VexlStatus NtfsAttribute::LoadFromRecord(const std::uint8_t* a, NtfsFileRecord* owner, std::uint32_t hint) noexcept {
    Discard();
    owner_ = owner;
    const bool nonResident = AttrNonResident(a);
    std::uint32_t keep = AttrLength(a);
    if (nonResident) {
        // Only the extent that starts at VCN 0 carries the sizes of the whole attribute, so a
        // continuation extent cannot serve as the header copy.
        if (LoadLe64(a + attr::kLowestVcn) != 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        // The copy ends where the mapping pairs begin. Runs live in the run lists, and the pairs
        // are read from the record itself when MapVcn needs them.
        keep = LoadLe16(a + attr::kPairsOffset);
        const std::uint64_t alloc = LoadLe64(a + attr::kAllocatedSize);
        const std::uint64_t data = LoadLe64(a + attr::kDataSize);
        // Cluster numbers are 32-bit: an allocation beyond that, or data beyond the allocation, is damage.
        if ((alloc >> volume_->ClusterShift()) > 0xFFFFFFFEull || data > alloc ||
            (alloc & (volume_->ClusterSize() - 1)) != 0)
            return FAIL(VEXL_ERR_CORRUPT);
    }
    std::uint8_t* copy = static_cast<std::uint8_t*>(memory_->Alloc(keep));
    if (copy == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    memory_->Copy(copy, a, keep);
    ReplaceHeader(copy, keep);
    if (!nonResident) {
        delete runs_;
        runs_ = nullptr;
    } else {
        // The list is recreated and not just emptied, because the hint takes effect only in a new
        // one.
        if (runs_ != nullptr) {
            delete runs_;
            runs_ = nullptr;
        }
        if (!EnsureRuns(hint)) return FAIL(VEXL_ERR_NO_MEMORY);
    }
    MarkClean();
    return VEXL_SUCCESS;
}

// Fills the target with runs from the given VCN on and reports the run at that VCN. A VCN that
// nothing maps is not an error here: the answer is success with length 0, which Lookup turns into
// VEXL_ERR_INVALID_PARAMETER and VerifyRunsCover in turn into VEXL_ERR_CORRUPT.
VexlStatus NtfsAttribute::MapVcn(RunList* target, Vcn vcn, Lcn* lcn, std::uint32_t* length) noexcept {
    *length = 0;
    if (owner_ == nullptr || header_ == nullptr || IsResident()) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // Unsaved runs are asked first, because the record still holds the mapping from before the
    // edit.
    if (changed_ != nullptr) {
        Lcn c;
        std::uint32_t rem = 0;
        if (changed_->Lookup(vcn, &c, &rem)) {
            if (!target->AddRange(vcn, c, rem)) return FAIL(VEXL_ERR_NO_MEMORY);
            *lcn = c;
            *length = rem;
            return VEXL_SUCCESS;
        }
    }
    std::uint32_t nameLength = 0;
    const char16_t* name = Name(&nameLength);
    std::uint8_t* x = owner_->FindExtentForVcn(Type(), name, nameLength, vcn);
    if (x == nullptr) {
        // Past every extent: $BadClus:$Bad maps the rest as a hole, other attributes have nothing there.
        if (IsBadClus() && vcn.value() < AllocatedClusters()) {
            std::uint32_t rem = AllocatedClusters() - vcn.value();
            if (!target->AddRange(vcn, kSparseLcn, rem)) return FAIL(VEXL_ERR_NO_MEMORY);
            *lcn = kSparseLcn;
            *length = rem;
            return VEXL_SUCCESS;
        }
        return VEXL_SUCCESS;  // length 0: the caller's miss
    }
    // A resident record has no mapping pairs, so finding one for an attribute whose header says
    // non-resident means the two disagree.
    if (!AttrNonResident(x)) return FAIL(VEXL_ERR_CORRUPT);
    const std::int64_t lowest = static_cast<std::int64_t>(LoadLe64(x + attr::kLowestVcn));
    const std::int64_t highest = static_cast<std::int64_t>(LoadLe64(x + attr::kHighestVcn));
    const std::uint32_t pairsOff = LoadLe16(x + attr::kPairsOffset);
    // Decode the whole extent apart, then keep the runs from the wanted one on, so that a bounded
    // cache never drops the very run it was asked for.
    RunList temp;
    if (temp.Init(memory_, kRunUnlimited) != VEXL_SUCCESS) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = MappingPairs::Unpack(&temp, vcn, lowest, highest, x + pairsOff, AttrLength(x) - pairsOff,
                                        volume_->TotalClusters());
    if (s != VEXL_SUCCESS) return FAIL(s);
    Lcn c;
    std::uint32_t rem = 0;
    if (!temp.Lookup(vcn, &c, &rem) || rem == 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    // At most half of the target's capacity is filled in one go, with a ceiling of 256 runs and a
    // floor of 1. A limit of 100 gives 50, a limit of 2000 gives 256, and a limit of 1 still gives
    // 1, so the wanted run gets in.
    const std::uint32_t keep = target->MaxRuns() / 2 < 256 ? (target->MaxRuns() / 2 ? target->MaxRuns() / 2 : 1) : 256;
    std::uint32_t added = 0;
    // Held in 64 bits because the end of a run can be 0x100000000, one past the last 32-bit VCN.
    // The loop breaks there; without that test the cast would wrap to 0 and start again at the
    // first run.
    std::uint64_t pos = vcn.value();
    Vcn rv;
    Lcn rl;
    std::uint32_t rlen = 0;
    while (added < keep && temp.RunAtOrAfter(Vcn(static_cast<std::uint32_t>(pos)), Vcn(0xFFFFFFFF), &rv, &rl, &rlen)) {
        if (!target->AddRange(rv, rl, rlen)) return FAIL(VEXL_ERR_NO_MEMORY);
        pos = static_cast<std::uint64_t>(rv.value()) + rlen;
        ++added;
        if (pos > 0xFFFFFFFFull) break;
    }
    *lcn = c;
    *length = rem;
    return VEXL_SUCCESS;
}

// Answers from the cache and goes to the record only on a miss. On success the length is never 0,
// which the loops in FreeRange, VerifyRunsCover and AnyClusterAllocated need in order to advance.
// runs_ also exists after success, and FreeRange relies on that.
VexlStatus NtfsAttribute::Lookup(Vcn vcn, Lcn* lcn, std::uint32_t* length) noexcept {
    if (runs_ != nullptr && runs_->Lookup(vcn, lcn, length) && *length != 0) return VEXL_SUCCESS;
    if (runs_ == nullptr && !EnsureRuns(kRunHint)) return FAIL(VEXL_ERR_NO_MEMORY);
    VexlStatus s = MapVcn(runs_, vcn, lcn, length);
    if (s != VEXL_SUCCESS) return s;
    if (*length == 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    return VEXL_SUCCESS;
}

VexlStatus NtfsAttribute::VerifyRunsCover() noexcept {
    if (header_ == nullptr || IsResident()) return VEXL_SUCCESS;
    const std::uint32_t total = AllocatedClusters();
    std::uint64_t vcn = 0;
    while (vcn < total) {
        Lcn lcn;
        std::uint32_t len = 0;
        VexlStatus s = Lookup(Vcn(static_cast<std::uint32_t>(vcn)), &lcn, &len);
        // A gap inside the allocated range means damage at this level, so the plain miss is
        // renamed; other errors pass through unchanged.
        if (s != VEXL_SUCCESS) return s == VEXL_ERR_INVALID_PARAMETER ? FAIL(VEXL_ERR_CORRUPT) : s;
        vcn += len;
    }
    // Catches runs that go past the allocation. With 10 clusters allocated and a last run of 4
    // starting at VCN 8, the walk ends at 12 and the attribute is refused.
    if (vcn != total) return FAIL(VEXL_ERR_CORRUPT);
    return VEXL_SUCCESS;
}

VexlStatus NtfsAttribute::RecordChangedRun(Vcn vcn, Lcn lcn, std::uint32_t count) noexcept {
    // Runs of an attribute list are not tracked, and the call does not set dirty_ for them either.
    // Their unsaved state exists only in runs_, which is why ForEachRun reads that list directly
    // for this type.
    if (header_ != nullptr && Type() == kAttrList) return VEXL_SUCCESS;
    if (changed_ == nullptr) {
        changed_ = RunList::New(memory_, kRunUnlimited);
        if (changed_ == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    }
    if (!changed_->AddRange(vcn, lcn, count)) return FAIL(VEXL_ERR_NO_MEMORY);
    dirty_ = true;
    return VEXL_SUCCESS;
}

// Running out of space is reported as success with *obtained below count, and the caller decides
// whether a part is enough. After an error *obtained still counts the pieces already entered in
// both lists, so that the caller can give them back with FreeRange.
VexlStatus NtfsAttribute::AllocateRange(Vcn first, Lcn hint, std::uint32_t count, bool contiguous,
                                        std::uint32_t* obtained) noexcept {
    *obtained = 0;
    if (!EnsureRuns(kRunHint)) return FAIL(VEXL_ERR_NO_MEMORY);
    std::uint32_t request = count;
    Vcn vcn = first;
    while (*obtained < count) {
        Lcn lcn;
        std::uint32_t got = 0;
        VexlStatus s = volume_->AllocateClusters(hint, request, &lcn, &got, contiguous ? 1 : 0);
        if (s == VEXL_ERR_NO_SPACE) break;
        if (s != VEXL_SUCCESS) return FAIL(s);
        if (!runs_->AddRange(vcn, lcn, got)) {
            // The clusters are already marked as used on the volume but no list knows them yet, so
            // they would be lost if they were not released here.
            volume_->MarkClustersFree(lcn, got);
            return FAIL(VEXL_ERR_NO_MEMORY);
        }
        s = RecordChangedRun(vcn, lcn, got);
        if (s != VEXL_SUCCESS) {
            volume_->MarkClustersFree(lcn, got);
            runs_->TruncateAt(vcn);
            return FAIL(s);
        }
        *obtained += got;
        vcn += got;
        hint = lcn + got;
        const std::uint32_t left = count - *obtained;
        // After a fragment the next request is no larger than the piece just obtained. For a count
        // of 100, a first piece of 30 leaves 70 and the next request is 30; a first piece of 60
        // leaves 40 and the next request is 40.
        request = left < got ? left : got;
    }
    return VEXL_SUCCESS;
}

// Turns the range into a hole without changing any size, which remains the caller's job. Ranges
// that are already sparse are stepped over and do not count in *freed, so the result can be
// smaller than count.
VexlStatus NtfsAttribute::FreeRange(Vcn first, std::uint32_t count, std::uint32_t* freed) noexcept {
    if (freed != nullptr) *freed = 0;
    std::uint64_t vcn = first.value();
    const std::uint64_t end = vcn + count;
    while (vcn < end) {
        Lcn lcn;
        std::uint32_t len = 0;
        VexlStatus s = Lookup(Vcn(static_cast<std::uint32_t>(vcn)), &lcn, &len);
        if (s != VEXL_SUCCESS) return s;
        // A run may reach past the range. Freeing VCN 2 to 4 of a run that goes on to VCN 9 must
        // release 3 clusters and not 8.
        if (vcn + len > end) len = static_cast<std::uint32_t>(end - vcn);
        if (lcn != kSparseLcn) {
            volume_->MarkClustersFree(lcn, len);
            if (!runs_->AddRange(Vcn(static_cast<std::uint32_t>(vcn)), kSparseLcn, len)) return FAIL(VEXL_ERR_NO_MEMORY);
            s = RecordChangedRun(Vcn(static_cast<std::uint32_t>(vcn)), kSparseLcn, len);
            if (s != VEXL_SUCCESS) return s;
            if (freed != nullptr) *freed += len;
        }
        vcn += len;
    }
    return VEXL_SUCCESS;
}

VexlStatus NtfsAttribute::AppendRun(Lcn lcn, std::uint32_t count) noexcept {
    if (!EnsureRuns(kRunHint)) return FAIL(VEXL_ERR_NO_MEMORY);
    // Taken before SetSizes raises the allocation, otherwise the new run would be placed behind
    // itself. All three sizes become the new allocation, so the appended clusters count as
    // initialized data.
    const Vcn vcn(AllocatedClusters());
    const std::uint64_t alloc = AllocatedSize() + (static_cast<std::uint64_t>(count) << volume_->ClusterShift());
    SetSizes(alloc, alloc, alloc);
    if (!runs_->AddRange(vcn, lcn, count)) return FAIL(VEXL_ERR_NO_MEMORY);
    return RecordChangedRun(vcn, lcn, count);
}

std::uint32_t NtfsAttribute::UnitShift() const noexcept {
    return header_ != nullptr && !IsResident() ? header_[attr::kUnitShift] : 0;
}

// A resident attribute stays resident here and refuses sizes from the record size up; changing the
// form is left to FitForm and MakeNonResident. When space runs short, exact decides between
// undoing the growth with VEXL_ERR_NO_SPACE and keeping what was obtained. Without exact, success
// can therefore leave less than the requested size, and the caller has to look at DataSize.
VexlStatus NtfsAttribute::SetSize(std::uint64_t size, bool contiguous, bool exact) noexcept {
    if (header_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (IsResident()) {
        const std::uint32_t old = ValueLength(header_);
        if (size == old) return VEXL_SUCCESS;
        if ((size >> 32) != 0 || size >= volume_->RecordSize()) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        std::uint32_t nameLength = 0;
        const char16_t* name = Name(&nameLength);
        // Build the new form from a copy: the builder replaces the header the name lives in.
        std::uint8_t* old_header = header_;
        // With header_ cleared, ReplaceHeader frees nothing, so the name and the value stay
        // readable while the builder copies them. The builder's one failure comes before it
        // installs anything, so putting the old pointer back restores the attribute.
        header_ = nullptr;
        const std::uint16_t inst = AttrInstance(old_header);
        const std::uint32_t oldLen = headerLength_;
        std::uint8_t* v = NewResidentHeader(AttrType(old_header), Vexl::Value(old_header), old,
                                            static_cast<std::uint32_t>(size), name, nameLength,
                                            LoadLe16(old_header + attr::kFlags));
        if (v == nullptr) {
            header_ = old_header;
            headerLength_ = oldLen;
            return FAIL(VEXL_ERR_NO_MEMORY);
        }
        // The builder leaves the instance at 0 and derives the indexed flag from the type, so both
        // are carried over from the old header before it is freed.
        StoreLe16(header_ + attr::kInstance, inst);
        header_[attr::kIndexedFlag] = old_header[attr::kIndexedFlag];
        memory_->Free(old_header);
        dirty_ = true;
        return VEXL_SUCCESS;
    }
    const std::uint64_t data = DataSize();
    if (size == data) return VEXL_SUCCESS;
    const std::uint32_t cshift = volume_->ClusterShift();
    const std::uint64_t csize = volume_->ClusterSize();
    const bool cs = (AttrFlags() & kFlagCompressedOrSparse) != 0;
    const std::uint64_t have = (AllocatedSize() + csize - 1) >> cshift;
    std::uint64_t need = (size + csize - 1) >> cshift;
    if (cs) {
        // Compressed and sparse attributes grow in whole units, 16 clusters when the header names
        // no shift. With 4096-byte clusters 70000 bytes need 18 clusters, which become 32.
        const std::uint32_t ushift = UnitShift() ? UnitShift() : 4;
        // whole units of the attribute's own unit size, computed in 64 bits
        need = ((need + (1ull << ushift) - 1) >> ushift) << ushift;
    }
    if (need > 0xFFFFFFFEull) return FAIL(VEXL_ERR_NO_SPACE);
    if (size < data) {
        if (need < have) {
            std::uint32_t freed = 0;
            // Must come before the lists are cut, since FreeRange finds the clusters through them.
            // Going from 20000 to 5000 bytes with 4096-byte clusters, have is 5 and need is 2, so
            // VCN 2 to 4 are released.
            VexlStatus s = FreeRange(Vcn(static_cast<std::uint32_t>(need)), static_cast<std::uint32_t>(have - need), &freed);
            if (s != VEXL_SUCCESS) return s;
            if (runs_ != nullptr) runs_->TruncateAt(Vcn(static_cast<std::uint32_t>(need)));
            // The list can still be missing at this point: FreeRange records nothing when the tail
            // consisted only of holes.
            if (changed_ != nullptr) {
                changed_->TruncateAt(Vcn(static_cast<std::uint32_t>(need)));
            } else {
                // the extents past the new end still have to be rewritten
                RecordChangedRun(Vcn(0), kSparseLcn, 0);
            }
            // Only clusters really released lower the compressed size, as holes were never part of
            // it. The result stops at 0 instead of wrapping.
            if (HasCompressedSizeField()) {
                std::uint64_t c = CompressedSize();
                std::uint64_t f = static_cast<std::uint64_t>(freed) << cshift;
                SetCompressedSize(c > f ? c - f : 0);
            }
        }
        // The initialized size may not exceed the data size. Growing leaves it alone, so the new
        // part counts as not yet initialized.
        if (LoadLe64(header_ + attr::kInitializedSize) > size) SetInitializedSize(size);
        SetDataSize(size);
        SetAllocatedSize(need << cshift);
        dirty_ = true;
        return VEXL_SUCCESS;
    }
    // The clusters already reach far enough, so only the data size moves and the runs stay as they
    // are.
    if (size <= AllocatedSize()) {
        SetDataSize(size);
        return VEXL_SUCCESS;
    }
    if (!EnsureRuns(kRunHint)) return FAIL(VEXL_ERR_NO_MEMORY);
    // Compressed and sparse attributes grow by a hole, so no cluster is taken from the volume
    // until data is written.
    if (cs) {
        const Vcn at(static_cast<std::uint32_t>(have));
        const std::uint32_t n = static_cast<std::uint32_t>(need - have);
        if (!runs_->AddRange(at, kSparseLcn, n)) {
            runs_->TruncateAt(at);
            return FAIL(VEXL_ERR_NO_MEMORY);
        }
        VexlStatus s = RecordChangedRun(at, kSparseLcn, n);
        if (s != VEXL_SUCCESS) {
            runs_->TruncateAt(at);
            if (changed_ != nullptr) changed_->TruncateAt(at);
            return s;
        }
        SetDataSize(size);
        SetAllocatedSize(need << cshift);
        return VEXL_SUCCESS;
    }
    Lcn last;
    Lcn hint = LastAllocatedCluster(&last) ? last + 1 : Lcn(0);
    std::uint32_t got = 0;
    const Vcn at(static_cast<std::uint32_t>(have));
    VexlStatus s = AllocateRange(at, hint, static_cast<std::uint32_t>(need - have), contiguous, &got);
    if (s != VEXL_SUCCESS) {
        // Gives back the part obtained before the error, then cuts both lists at the old end,
        // because FreeRange leaves holes there that lie beyond the unchanged allocation.
        if (got != 0) FreeRange(at, got, nullptr);
        runs_->TruncateAt(at);
        if (changed_ != nullptr) changed_->TruncateAt(at);
        return s;
    }
    if (got < need - have) {
        if (exact) {
            if (got != 0) FreeRange(at, got, nullptr);
            runs_->TruncateAt(at);
            if (changed_ != nullptr) changed_->TruncateAt(at);
            return FAIL(VEXL_ERR_NO_SPACE);
        }
        // Keeps the partial growth: the data size becomes everything allocated, which is below the
        // size asked for.
        const std::uint64_t bytes = (have + got) << cshift;
        SetDataSize(bytes);
        SetAllocatedSize(bytes);
        return VEXL_SUCCESS;
    }
    SetDataSize(size);
    SetAllocatedSize(need << cshift);
    return VEXL_SUCCESS;
}

// Builds a header without mapping pairs and installs it; AddNonResident later receives the header
// together with a run list. A four-character name takes 8 bytes, so the pairs offset is 72, or 80
// with the compressed size field. No clusters are allocated here, whatever the size says. Size 0
// gives a highest VCN of -1.
std::uint8_t* NtfsAttribute::NewNonResidentHeader(std::uint32_t type, std::uint64_t size, const char16_t* name,
                                                  std::uint32_t nameLength, std::uint16_t flags) noexcept {
    const bool cs = (flags & kFlagCompressedOrSparse) != 0;
    const std::uint32_t base = cs ? 72 : 64;
    const std::uint32_t nameBytes = static_cast<std::uint32_t>(RoundUp(2 * nameLength, 8));
    const std::uint32_t len = base + nameBytes;
    std::uint8_t* h = static_cast<std::uint8_t*>(memory_->Alloc(len));
    if (h == nullptr) return nullptr;
    memory_->Fill(h, 0, len);
    const std::uint64_t csize = volume_->ClusterSize();
    const std::uint64_t alloc = RoundUp(size, csize);
    StoreLe32(h + attr::kType, type);
    StoreLe32(h + attr::kLength, len);
    h[attr::kNonResident] = 1;
    h[attr::kNameLength] = static_cast<std::uint8_t>(nameLength);
    StoreLe16(h + attr::kNameOffset, static_cast<std::uint16_t>(nameLength ? base : 0));
    StoreLe16(h + attr::kFlags, flags);
    if (nameLength) memory_->Copy(h + base, name, 2 * nameLength);
    StoreLe64(h + attr::kHighestVcn, (alloc >> volume_->ClusterShift()) - 1);
    StoreLe16(h + attr::kPairsOffset, static_cast<std::uint16_t>(len));
    if (cs) h[attr::kUnitShift] = 4;
    StoreLe64(h + attr::kAllocatedSize, alloc);
    StoreLe64(h + attr::kDataSize, size);
    StoreLe64(h + attr::kInitializedSize, size);
    ReplaceHeader(h, len);
    if (!EnsureRuns(kRunHint)) return nullptr;
    delete changed_;
    changed_ = nullptr;
    dirty_ = true;
    return h;
}

// Installs a resident record and returns the place of its value, valid until the header is
// replaced. A four-character name and a 5-byte value give 24 + 8 + 8 = 40 bytes with the value at
// 32. If the source is shorter than the value, or null, the rest stays zero from the fill. The
// runs are dropped, as a resident value has none.
std::uint8_t* NtfsAttribute::NewResidentHeader(std::uint32_t type, const void* value, std::uint32_t sourceLength,
                                               std::uint32_t valueLength, const char16_t* name,
                                               std::uint32_t nameLength, std::uint16_t flags) noexcept {
    const std::uint32_t nameBytes = static_cast<std::uint32_t>(RoundUp(2 * nameLength, 8));
    const std::uint32_t len = 24 + nameBytes + static_cast<std::uint32_t>(RoundUp(valueLength, 8));
    std::uint8_t* h = static_cast<std::uint8_t*>(memory_->Alloc(len));
    if (h == nullptr) return nullptr;
    memory_->Fill(h, 0, len);
    StoreLe32(h + attr::kType, type);
    StoreLe32(h + attr::kLength, len);
    h[attr::kNameLength] = static_cast<std::uint8_t>(nameLength);
    StoreLe16(h + attr::kNameOffset, static_cast<std::uint16_t>(nameLength ? 24 : 0));
    StoreLe16(h + attr::kFlags, flags);
    StoreLe32(h + attr::kValueLength, valueLength);
    StoreLe16(h + attr::kValueOffset, static_cast<std::uint16_t>(24 + nameBytes));
    h[attr::kIndexedFlag] = type == kAttrFileName ? 1 : 0;
    if (nameLength) memory_->Copy(h + 24, name, 2 * nameLength);
    if (value != nullptr) {
        memory_->Copy(h + 24 + nameBytes, value, sourceLength < valueLength ? sourceLength : valueLength);
    }
    ReplaceHeader(h, len);
    delete runs_;
    runs_ = nullptr;
    dirty_ = true;
    return h + 24 + nameBytes;
}

// The cache is asked for VCN 0 only; if that is unknown or a hole, the walk looks for the first
// run with clusters. The callback returns VEXL_ERR_CANCELLED just to end the walk, so the answer
// comes from ctx and not from the status.
bool NtfsAttribute::FirstAllocatedCluster(Lcn* lcn) noexcept {
    if (header_ == nullptr || IsResident()) return false;
    Lcn c;
    std::uint32_t len = 0;
    if (runs_ != nullptr && runs_->Lookup(Vcn(0), &c, &len) && c != kSparseLcn) {
        *lcn = c;
        return true;
    }
    struct Ctx { bool found; Lcn lcn; } ctx{false, Lcn(0)};
    ForEachRun(
        [](Vcn, Lcn l, std::uint32_t, void* p) noexcept -> VexlStatus {
            auto* c = static_cast<Ctx*>(p);
            if (l == kSparseLcn) return VEXL_SUCCESS;
            c->found = true;
            c->lcn = l;
            return VEXL_ERR_CANCELLED;
        },
        &ctx);
    if (ctx.found) *lcn = ctx.lcn;
    return ctx.found;
}

bool NtfsAttribute::LastAllocatedCluster(Lcn* lcn) noexcept {
    if (header_ == nullptr || IsResident()) return false;
    const std::uint32_t total = AllocatedClusters();
    if (total == 0) return false;
    Lcn c;
    std::uint32_t len = 0;
    if (runs_ != nullptr && runs_->Lookup(Vcn(total - 1), &c, &len) && c != kSparseLcn) {
        *lcn = c;
        return true;
    }
    struct Ctx { bool found; Lcn lcn; } ctx{false, Lcn(0)};
    ForEachRun(
        [](Vcn, Lcn l, std::uint32_t, void* p) noexcept -> VexlStatus {
            auto* c = static_cast<Ctx*>(p);
            if (l != kSparseLcn) {
                c->found = true;
                c->lcn = l;
            }
            return VEXL_SUCCESS;
        },
        &ctx);
    if (ctx.found) *lcn = ctx.lcn;
    return ctx.found;
}

// Holes are skipped by whole runs. A failed lookup also answers false, so false covers both an
// empty range and one that could not be read.
bool NtfsAttribute::AnyClusterAllocated(Vcn first, std::uint32_t count, Lcn* lcn) noexcept {
    std::uint64_t vcn = first.value();
    const std::uint64_t end = vcn + count;
    while (vcn < end) {
        Lcn c;
        std::uint32_t len = 0;
        if (Lookup(Vcn(static_cast<std::uint32_t>(vcn)), &c, &len) != VEXL_SUCCESS) return false;
        if (c != kSparseLcn) {
            if (lcn != nullptr) *lcn = c;
            return true;
        }
        vcn += len;
    }
    return false;
}

// Visits the runs in VCN order, holes included, over the allocated range. With a null callback the
// context must be a FragmentCount, which is added to and not cleared. The walk uses a list of its
// own, so a long attribute does not push runs out of the cache.
VexlStatus NtfsAttribute::ForEachRun(RunCallback callback, void* context) noexcept {
    if (header_ == nullptr || IsResident()) return VEXL_SUCCESS;
    FragmentCount* fc = callback == nullptr ? static_cast<FragmentCount*>(context) : nullptr;
    const std::uint32_t total = AllocatedClusters();
    RunList temp;
    if (temp.Init(memory_, kRunUnlimited) != VEXL_SUCCESS) return FAIL(VEXL_ERR_NO_MEMORY);
    RunList* list = Type() == kAttrList ? runs_ : &temp;
    std::uint64_t vcn = 0;
    while (vcn < total) {
        Lcn c;
        std::uint32_t len = 0;
        bool hit = false;
        if (changed_ != nullptr && changed_->Lookup(Vcn(static_cast<std::uint32_t>(vcn)), &c, &len)) hit = true;
        if (!hit && list->Lookup(Vcn(static_cast<std::uint32_t>(vcn)), &c, &len)) hit = true;
        if (!hit) {
            // Drops the previous batch before the next is decoded, so memory stays bounded by one
            // batch of runs however fragmented the attribute is.
            if (list == &temp) temp.TruncateAt(Vcn(0));
            VexlStatus s = MapVcn(list, Vcn(static_cast<std::uint32_t>(vcn)), &c, &len);
            if (s != VEXL_SUCCESS) return s;
        }
        if (len == 0) return FAIL(VEXL_ERR_INVALID_PARAMETER);
        if (vcn + len > total) len = static_cast<std::uint32_t>(total - vcn);
        if (callback != nullptr) {
            VexlStatus s = callback(Vcn(static_cast<std::uint32_t>(vcn)), c, len, context);
            // Passed on without FAIL, because a callback uses this status to stop early and not to
            // report an error.
            if (s == VEXL_ERR_CANCELLED) return s;
            if (s != VEXL_SUCCESS) return FAIL(s);
        } else if (fc != nullptr && c != kSparseLcn) {
            fc->clusters += len;
            if (fc->fragments == 0) {
                fc->fragments = 1;
                fc->firstLcn = c;
            } else if (c != fc->nextLcn) {
                ++fc->fragments;
            }
            fc->nextLcn = c + len;
        }
        vcn += len;
    }
    if (vcn != total) return FAIL(VEXL_ERR_CORRUPT);
    return VEXL_SUCCESS;
}

// Orders by type and then by name. Names that tie in the first comparison are settled by the
// second, so two names that differ only there still get a fixed order.
int NtfsAttribute::CompareOrder(const std::uint8_t* a, const std::uint8_t* b) noexcept {
    const std::uint32_t ta = AttrType(a), tb = AttrType(b);
    if (ta != tb) return ta < tb ? -1 : 1;
    const std::uint32_t la = AttrNameLength(a), lb = AttrNameLength(b);
    int c = NtfsNameCompare(AttrName(a), la, AttrName(b), lb, false);
    if (c != 0) return c;
    return NtfsNameCompare(AttrName(a), la, AttrName(b), lb, true);
}

std::uint32_t NtfsAttribute::MemoryUsage(bool withObject) const noexcept {
    std::uint32_t n = withObject ? 32 : 0;
    if (header_ != nullptr) n += headerLength_;
    if (runs_ != nullptr) n += runs_->StorageBytes(true);
    if (changed_ != nullptr) n += changed_->StorageBytes(true);
    return n;
}

// Exchanges everything except the volume and the allocator, so both attributes must use the same
// ones. With keepInstance each object keeps its own instance number although the header around it
// changes, so a converted attribute retains the number it has in the record.
void NtfsAttribute::Swap(NtfsAttribute* other, bool keepInstance) noexcept {
    std::uint16_t ia = header_ ? AttrInstance(header_) : 0;
    std::uint16_t ib = other->header_ ? AttrInstance(other->header_) : 0;
    std::swap(header_, other->header_);
    std::swap(headerLength_, other->headerLength_);
    std::swap(runs_, other->runs_);
    std::swap(changed_, other->changed_);
    std::swap(owner_, other->owner_);
    std::swap(dirty_, other->dirty_);
    if (keepInstance) {
        if (header_) StoreLe16(header_ + attr::kInstance, ia);
        if (other->header_) StoreLe16(other->header_ + attr::kInstance, ib);
    }
}

// Makes the changed runs act as the cache and the other way round; a second call restores the
// roles. Either list may be null.
void NtfsAttribute::SwapRunLists() noexcept { std::swap(runs_, changed_); }

// Picks the form for a planned size and converts if needed, without applying the size itself.
// Encrypted data and anything from the record size up is non-resident. Below that, a definition
// with bit 0x40 forces the resident form, and otherwise the room in the record that holds the
// attribute decides.
VexlStatus NtfsAttribute::FitForm(std::uint64_t size, bool matchInstance) noexcept {
    if (header_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    bool resident;
    if ((AttrFlags() & kFlagEncrypted) != 0 || (size >> 32) != 0 || size >= volume_->RecordSize()) {
        resident = false;
    } else {
        const std::uint8_t* def = volume_->FindAttrDef(Type());
        if (def != nullptr && (LoadLe32(def + 140) & 0x40) != 0) {
            resident = true;
        } else {
            if (owner_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
            std::uint32_t nameLength = 0;
            const char16_t* name = Name(&nameLength);
            std::uint16_t inst = AttrInstance(header_);
            NtfsMftRecord* holder = nullptr;
            std::uint8_t* cursor = nullptr;
            Vcn zero(0);
            // Looks for the first extent, and with matchInstance for this very instance, to learn
            // which record holds the attribute. Its room counts, and it need not be the base
            // record.
            std::uint8_t* a = owner_->FindAttribute(nullptr, &cursor, Type(), name, nameLength, &zero,
                                                    matchInstance ? &inst : nullptr, &holder);
            if (a == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
            resident = size < holder->MaxResidentValue(Type(), name, nameLength);
        }
    }
    if (resident) return MakeResident();
    return MakeNonResident();
}

VexlStatus NtfsAttribute::MakeNonResident() noexcept {
    if (header_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (!IsResident()) return VEXL_SUCCESS;
    // The new form is built in a second attribute, so this one stays untouched until the whole
    // value has been written.
    FsOwner<NtfsAttribute> t(new (memory_) NtfsAttribute(volume_, owner_));
    if (!t) return FAIL(VEXL_ERR_NO_MEMORY);
    std::uint32_t nameLength = 0;
    const char16_t* name = Name(&nameLength);
    if (t->NewNonResidentHeader(Type(), 0, name, nameLength, AttrFlags()) == nullptr)
        return FAIL(VEXL_ERR_NO_MEMORY);
    StoreLe16(t->header_ + attr::kInstance, AttrInstance(header_));
    const std::uint32_t n = ValueLength(header_);
    std::uint32_t done = 0;
    VexlStatus s = n == 0 ? VEXL_SUCCESS : t->Write(0, Vexl::Value(header_), n, &done);
    // Write can succeed with fewer bytes than asked, and a shortened value must not replace the
    // complete one.
    if (s == VEXL_SUCCESS && done != n) s = VEXL_ERR_NO_SPACE;
    if (s != VEXL_SUCCESS) {
        t->SetSize(0, false, true);
        return FAIL(s);
    }
    // After the swap t owns the old resident header and frees it when it goes out of scope.
    Swap(t.get(), true);
    dirty_ = true;
    t->MarkClean();
    return VEXL_SUCCESS;
}

VexlStatus NtfsAttribute::MakeResident() noexcept {
    if (header_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (IsResident()) return VEXL_SUCCESS;
    const std::uint64_t size = DataSize();
    if (size >= volume_->RecordSize()) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    const std::uint32_t n = static_cast<std::uint32_t>(size);
    std::uint8_t* buf = static_cast<std::uint8_t*>(memory_->Alloc(n ? n : 1));
    if (buf == nullptr) return FAIL(VEXL_ERR_NO_MEMORY);
    std::uint32_t done = 0;
    // The value has to be in memory before SetSize(0) below releases the clusters it is stored in.
    VexlStatus s = n ? Read(0, buf, n, &done) : VEXL_SUCCESS;
    if (s != VEXL_SUCCESS) {
        memory_->Free(buf);
        return FAIL(s);
    }
    FsOwner<NtfsAttribute> t(new (memory_) NtfsAttribute(volume_, owner_));
    if (!t) {
        memory_->Free(buf);
        return FAIL(VEXL_ERR_NO_MEMORY);
    }
    std::uint32_t nameLength = 0;
    const char16_t* name = Name(&nameLength);
    // resident values carry neither the compressed nor the sparse form
    if (t->NewResidentHeader(Type(), buf, n, n, name, nameLength,
                             static_cast<std::uint16_t>(AttrFlags() & ~kFlagCompressedOrSparse)) == nullptr) {
        memory_->Free(buf);
        return FAIL(VEXL_ERR_NO_MEMORY);
    }
    memory_->Free(buf);
    StoreLe16(t->header_ + attr::kInstance, AttrInstance(header_));
    // Every step that needs memory for the new form is already done, so the clusters are released
    // only once the resident copy is complete.
    s = SetSize(0, false, true);
    if (s != VEXL_SUCCESS) return FAIL(s);
    // the non-resident record itself is removed by the flush that stores the resident copy
    RunList* keepChanged = changed_;
    changed_ = nullptr;
    Swap(t.get(), true);
    delete keepChanged;
    dirty_ = true;
    t->MarkClean();
    return VEXL_SUCCESS;
}

// Takes the attribute out of the record but keeps header and cached runs in memory. It is clean
// afterwards, so a Flush does nothing until something changes it again. A null owner keeps the one
// already set, and one of the two must exist.
VexlStatus NtfsAttribute::RemoveFromRecord(NtfsFileRecord* owner) noexcept {
    if (owner != nullptr) owner_ = owner;
    std::uint32_t nameLength = 0;
    const char16_t* name = Name(&nameLength);
    VexlStatus s = owner_->RemoveAttribute(Type(), name, nameLength, false, nullptr);
    if (s != VEXL_SUCCESS) return FAIL(s);
    MarkClean();
    return VEXL_SUCCESS;
}

VexlStatus NtfsAttribute::Store(NtfsFileRecord* owner, RunList* runs) noexcept {
    if (!dirty_) return VEXL_SUCCESS;
    if (owner != nullptr) owner_ = owner;
    if (owner_ == nullptr || header_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    std::uint32_t nameLength = 0;
    const char16_t* name = Name(&nameLength);
    // Store is for attributes the file does not have yet and refuses one with the same type and
    // name. Indexed values are exempt because a file can carry several file names, all of type
    // kAttrFileName and without a name of their own.
    const bool indexed = IsResident() && header_[attr::kIndexedFlag] != 0;
    if (!indexed) {
        std::uint8_t* cursor = nullptr;
        if (owner_->FindAttribute(nullptr, &cursor, Type(), name, nameLength, nullptr, nullptr) != nullptr)
            return FAIL(VEXL_ERR_INVALID_PARAMETER);
    }
    if (IsResident()) {
        bool stored = false;
        VexlStatus s = StoreResident(false, &stored);
        if (s != VEXL_SUCCESS || stored) return s;
    }
    // Reached with a non-resident header, either from the start or because StoreResident converted
    // it. Record 8 uses the full cache in place of the changed runs.
    RunList* list = runs != nullptr ? runs : (owner_->Number() == 8 ? runs_ : changed_);
    if (list == nullptr) list = runs_;
    VexlStatus s = owner_->AddNonResident(header_, list);
    if (s != VEXL_SUCCESS) return FAIL(s);
    MarkClean();
    return VEXL_SUCCESS;
}

// Success with *stored false means the attribute was made non-resident and still has to be
// written; Store and Flush then go on with their non-resident part. An indexed value cannot take
// that way and is refused when it is too long.
VexlStatus NtfsAttribute::StoreResident(bool replace, bool* stored) noexcept {
    *stored = false;
    const bool indexed = header_[attr::kIndexedFlag] != 0;
    // The limit is the room in an otherwise empty record, less 8 bytes for the end marker, not the
    // space free at the moment. A 1024-byte record whose attributes start at 56 gives 960.
    const std::uint32_t limit = volume_->RecordSize() - LoadLe16(owner_->Buffer() + rec::kFirstAttr) - 8;
    if (AttrLength(header_) <= limit) {
        if (replace && !indexed) {
            std::uint32_t nameLength = 0;
            const char16_t* name = Name(&nameLength);
            VexlStatus s = owner_->RemoveAttribute(Type(), name, nameLength, false, nullptr);
            if (s != VEXL_SUCCESS) return FAIL(s);
        }
        VexlStatus s = owner_->AddAttribute(header_, false);
        if (s != VEXL_SUCCESS) return FAIL(s);
        MarkClean();
        *stored = true;
        return VEXL_SUCCESS;
    }
    if (indexed) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    return MakeNonResident();
}

VexlStatus NtfsAttribute::Flush(NtfsFileRecord* owner, RunList* runs) noexcept {
    if (!dirty_) return VEXL_SUCCESS;
    if (owner != nullptr) owner_ = owner;
    if (owner_ == nullptr || header_ == nullptr) return FAIL(VEXL_ERR_INVALID_PARAMETER);
    if (IsResident()) {
        bool stored = false;
        VexlStatus s = StoreResident(true, &stored);
        if (s != VEXL_SUCCESS || stored) return s;
    }
    // Read only now, because StoreResident may have converted the attribute and freed the header
    // an earlier name pointer would refer to.
    std::uint32_t nameLength = 0;
    const char16_t* name = Name(&nameLength);
    std::uint8_t* cursor = nullptr;
    std::uint8_t* existing = owner_->FindAttribute(nullptr, &cursor, Type(), name, nameLength, nullptr, nullptr);
    // Nothing in the record can be updated in place: either the attribute is new, or its resident
    // form is still there and has to go before the non-resident one is added.
    if (existing == nullptr || !AttrNonResident(existing)) {
        if (existing != nullptr) {
            VexlStatus s = owner_->RemoveAttribute(Type(), name, nameLength, false, nullptr);
            if (s != VEXL_SUCCESS) return FAIL(s);
        }
        // a freshly converted attribute has every run in its changed list
        RunList* list = runs != nullptr ? runs : (changed_ != nullptr ? changed_ : runs_);
        VexlStatus s = owner_->AddNonResident(header_, list);
        if (s != VEXL_SUCCESS) return FAIL(s);
        MarkClean();
        return VEXL_SUCCESS;
    }
    RunList* list = runs != nullptr ? runs : (owner_->Number() == 8 ? runs_ : changed_);
    Vcn reached(0);
    const Vcn end(AllocatedClusters());
    // Rewrites the existing extents and reports in reached how far the runs were stored. Anything
    // short of the end needs further extents from SplitRuns.
    VexlStatus s = owner_->UpdateRuns(header_, list, end, &reached);
    if (s != VEXL_SUCCESS) return FAIL(s);
    if (reached < end) {
        RunList* from = list != nullptr ? list : runs_;
        // The rest of the runs goes into new extents; make sure every one of them is known.
        std::uint64_t v = reached.value();
        while (v < end.value()) {
            Lcn c;
            std::uint32_t len = 0;
            // Only VCNs the list does not know are fetched through Lookup, so runs changed in
            // memory are not replaced by those from the record.
            if (from->Lookup(Vcn(static_cast<std::uint32_t>(v)), &c, &len)) {
                v += len;
                continue;
            }
            s = Lookup(Vcn(static_cast<std::uint32_t>(v)), &c, &len);
            if (s != VEXL_SUCCESS) return s;
            if (!from->AddRange(Vcn(static_cast<std::uint32_t>(v)), c, len)) return FAIL(VEXL_ERR_NO_MEMORY);
            v += len;
        }
        s = owner_->SplitRuns(header_, from, reached, end);
        if (s != VEXL_SUCCESS) return FAIL(s);
    }
    MarkClean();
    return VEXL_SUCCESS;
}

}  // namespace Vexl
