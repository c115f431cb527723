/*
 * Maps ranges of cluster numbers to other cluster numbers with an array of runs kept sorted by
 * vcn, without overlaps, and merged where one continues the next. AddRange checks its arguments
 * and hands over to AddRaw, which finds the place with Locate, changes or inserts a run and lets
 * Normalise repair the neighbours. The array grows on demand up to a limit set by Init; at that
 * limit AddRaw drops runs far from the insertion point. A failed Lookup therefore means only that
 * the list does not hold the cluster now.
 */
#include "vexl/driver/RunList.h"

namespace {

using Run = RunList::Run;
constexpr std::uint32_t kSparse = RunList::kSparse;
constexpr std::uint32_t kGrowStep = 16;

inline std::uint64_t End(const Run& r) noexcept { return std::uint64_t{r.vcn} + r.length; }

// b continues a: both sparse, or both allocated with b's cluster following a's by their distance.
inline bool Compatible(const Run& a, std::uint32_t bVcn, std::uint32_t bLcn) noexcept {
    // The sparse marker is not a position, so sparse runs compare by equality alone. For allocated
    // ones, a run mapping 10 to 100 is continued at 15 only by 105; the 64-bit sum cannot wrap
    // into a false match.
    if (a.lcn == kSparse || bLcn == kSparse) return a.lcn == bLcn;
    return std::uint64_t{bLcn} == std::uint64_t{a.lcn} + (std::uint64_t{bVcn} - a.vcn);
}

inline std::uint32_t LcnAt(const Run& r, std::uint32_t vcn) noexcept {
    return r.lcn == kSparse ? kSparse : r.lcn + (vcn - r.vcn);
}

}  // namespace

RunList::~RunList() { FreeStorage(); }

void RunList::FreeStorage() noexcept {
    if (runs_ != nullptr && memory_ != nullptr) memory_->Free(runs_);
    runs_ = nullptr;
    count_ = 0;
    capacity_ = 0;
}

RunList* RunList::New(MemoryOps* memory, std::uint32_t capacityHint) noexcept {
    FsOwner<RunList> runs(new (memory) RunList());
    if (!runs || runs->Init(memory, capacityHint) != VEXL_SUCCESS) return nullptr;
    return runs.release();
}

VexlStatus RunList::Init(MemoryOps* memory, std::uint32_t capacityHint) noexcept {
    // The old array must go back to the allocator it came from, so this runs before memory_
    // changes.
    FreeStorage();
    memory_ = nullptr;
    maxRuns_ = 0;
    // The hint is in bytes and must hold at least three runs: AddRaw makes room by thirds, and a
    // third of a shorter list would be zero runs.
    if (memory == nullptr || capacityHint / sizeof(Run) < 3) return VEXL_ERR_INVALID_PARAMETER;
    memory_ = memory;
    maxRuns_ = static_cast<std::uint32_t>(capacityHint / sizeof(Run));
    return VEXL_SUCCESS;
}

// Returns the run holding vcn, or else the index where a run starting at vcn would be inserted.
// With runs 0..9 and 20..29, vcn 5 gives 0 with inRun set, 15 gives 1 and 30 gives 2, both without
// it.
std::uint32_t RunList::Locate(std::uint32_t vcn, bool* inRun) const noexcept {
    *inRun = false;
    if (count_ == 0 || vcn >= End(runs_[count_ - 1])) return count_;
    if (vcn < runs_[0].vcn) return 0;
    // Last run that begins at or before vcn.
    std::uint32_t lo = 0;
    std::uint32_t hi = count_ - 1;
    while (lo < hi) {
        // Rounding up matters: with lo 0 and hi 1, rounding down would pick 0 again and lo = mid
        // would never advance.
        const std::uint32_t mid = lo + (hi - lo + 1) / 2;
        if (runs_[mid].vcn <= vcn) lo = mid;
        else hi = mid - 1;
    }
    if (vcn < End(runs_[lo])) {
        *inRun = true;
        return lo;
    }
    return lo + 1;
}

// The new array is obtained before the old one is freed, so a failed allocation leaves the list
// intact. The count is not touched; callers must not shrink below it.
bool RunList::SetCapacity(std::uint32_t runs) noexcept {
    if (runs == 0) {
        if (runs_ != nullptr) memory_->Free(runs_);
        runs_ = nullptr;
        capacity_ = 0;
        return true;
    }
    auto* p = static_cast<Run*>(memory_->Alloc(std::size_t{runs} * sizeof(Run)));
    if (p == nullptr) return false;
    if (runs_ != nullptr) {
        memory_->Copy(p, runs_, std::size_t{count_ < runs ? count_ : runs} * sizeof(Run));
        memory_->Free(runs_);
    }
    runs_ = p;
    capacity_ = runs;
    return true;
}

bool RunList::InsertAt(std::uint32_t index, const Run& run) noexcept {
    if (count_ == capacity_) {
        // Grow by 16 runs, or by a quarter for long lists so that building one stays linear.
        const std::uint32_t step = count_ / 4 > kGrowStep ? count_ / 4 : kGrowStep;
        std::uint64_t want = std::uint64_t{count_} + step;
        if (want > maxRuns_) want = maxRuns_;
        // Once the clamp to maxRuns_ leaves no growth, insertion fails here; AddRaw makes room
        // beforehand.
        if (want <= count_ || !SetCapacity(static_cast<std::uint32_t>(want))) return false;
    }
    if (index < count_) memory_->Move(runs_ + index + 1, runs_ + index, std::size_t{count_ - index} * sizeof(Run));
    runs_[index] = run;
    ++count_;
    return true;
}

void RunList::RemoveAt(std::uint32_t index, std::uint32_t n) noexcept {
    if (index + n < count_) {
        memory_->Move(runs_ + index, runs_ + index + n, std::size_t{count_ - index - n} * sizeof(Run));
    }
    count_ -= n;
}

// Restores the invariants around the run at index after it was inserted, lengthened or remapped:
// forward, runs it covers are removed or cut and touching runs it continues are merged into it; then
// it merges with the run before it when it continues that one.
void RunList::Normalise(std::uint32_t index) noexcept {
    std::uint32_t j = index;
    while (j + 1 < count_) {
        Run& a = runs_[j];
        Run& b = runs_[j + 1];
        const std::uint64_t aEnd = End(a);
        // A gap after a ends the pass, because runs further on start later still.
        if (b.vcn > aEnd) break;
        if (b.vcn < aEnd) {
            if (End(b) <= aEnd) {
                RemoveAt(j + 1, 1);
                continue;
            }
            // If a ends at 10 and b maps 8..12 to 50, the cut is 2 and b becomes 10..12 mapped to
            // 52. Vcn and lcn move together so the surviving clusters keep their mapping.
            const std::uint32_t cut = static_cast<std::uint32_t>(aEnd - b.vcn);
            b.vcn += cut;
            if (b.lcn != kSparse) b.lcn += cut;
            b.length -= cut;
        }
        // a and b touch.
        if (Compatible(a, b.vcn, b.lcn)) {
            a.length += b.length;
            RemoveAt(j + 1, 1);
            continue;
        }
        // Not one run (both allocated and apart, or exactly one sparse): what follows b was in order
        // before and a no longer reaches into b.
        break;
    }
    if (index > 0 && index < count_) {
        Run& prev = runs_[index - 1];
        Run& cur = runs_[index];
        if (End(prev) == cur.vcn && Compatible(prev, cur.vcn, cur.lcn)) {
            prev.length += cur.length;
            RemoveAt(index, 1);
        }
    }
}

bool RunList::AddRange(Vexl::Vcn vcn, Vexl::Lcn lcn, std::uint32_t length) noexcept {
    if (length == 0) return true;
    if (memory_ == nullptr) return false;
    const std::uint32_t v = vcn.value();
    const std::uint32_t c = lcn.value();
    // The range and its clusters must fit 32 bits (all ones is the sparse marker).
    if (std::uint64_t{v} + length > 0xFFFFFFFFull) return false;
    if (c != kSparse && std::uint64_t{c} + length > 0xFFFFFFFFull) return false;
    return AddRaw(v, c, length);
}

// Newer mappings win over older ones. Adding 4..5 to 500 over a run mapping 0..9 to 100 leaves
// 0..3 at 100, 4..5 at 500 and, through the pending tail, 6..9 at 106.
bool RunList::AddRaw(std::uint32_t v, std::uint32_t c, std::uint32_t n) noexcept {
    const std::uint64_t newEnd = std::uint64_t{v} + n;
    bool havePending = false;
    Run pending{};
    for (;;) {
        bool inRun = false;
        const std::uint32_t pos = Locate(v, &inRun);
        std::uint32_t k;
        // The value count_ stands for no existing run to build on.
        std::uint32_t taken = count_;
        if (inRun) {
            taken = pos;
        } else if (pos > 0 && End(runs_[pos - 1]) == v && Compatible(runs_[pos - 1], v, c)) {
            taken = pos - 1;
        }
        if (taken != count_) {
            Run& r = runs_[taken];
            if (Compatible(r, v, c)) {
                if (End(r) < newEnd) r.length = static_cast<std::uint32_t>(newEnd - r.vcn);
                Normalise(taken);
                break;
            }
            // The new range remaps part of r (v lies inside r here).
            if (newEnd < End(r)) {
                // The tail is saved before r is shortened or remapped, since LcnAt needs the old
                // mapping.
                havePending = true;
                pending.vcn = static_cast<std::uint32_t>(newEnd);
                pending.lcn = LcnAt(r, pending.vcn);
                pending.length = static_cast<std::uint32_t>(End(r) - newEnd);
            }
            if (v > r.vcn) {
                r.length = v - r.vcn;
                k = taken + 1;
            } else {
                // The range starts where r does, so r takes the new mapping in place. A longer r
                // keeps its length for now: adding the pending tail cuts it back. Mapping 0..3 to
                // 500 over 0..9 at 100 passes through 0..9 at 500 before 4..9 returns to 104.
                r.lcn = c;
                if (End(r) < newEnd) r.length = static_cast<std::uint32_t>(newEnd - r.vcn);
                Normalise(taken);
                break;
            }
        } else {
            k = pos;
        }

        // Insertion at k.
        if (count_ >= maxRuns_) {
            // The third dropped lies away from k. With 12 runs, k = 2 keeps runs 0..7, k = 10
            // keeps 4..11, and k = 5 keeps 2..9. In the first case k stays valid, so insertion
            // goes on directly.
            const std::uint32_t t = count_ / 3;
            if (k < t) {
                count_ = 2 * t;  // keep the runs near the front
            } else {
                if (k > 2 * t) {
                    RemoveAt(0, t);
                } else {
                    const std::uint32_t skip = count_ / 6;
                    RemoveAt(0, skip);
                    count_ = 2 * t;
                }
                // Indices changed: put back the tail of a split run, then start over.
                if (havePending) {
                    havePending = false;
                    if (!AddRaw(pending.vcn, pending.lcn, pending.length)) return false;
                }
                continue;
            }
        }
        if (!InsertAt(k, Run{v, c, n})) return false;
        Normalise(k);
        break;
    }
    if (havePending) return AddRaw(pending.vcn, pending.lcn, pending.length);
    return true;
}

// A sparse run counts as found and yields the sparse marker. Remaining includes vcn itself.
bool RunList::Lookup(Vexl::Vcn vcn, Vexl::Lcn* lcn, std::uint32_t* remaining) const noexcept {
    bool inRun = false;
    const std::uint32_t pos = Locate(vcn.value(), &inRun);
    if (!inRun) return false;
    const Run& r = runs_[pos];
    if (lcn != nullptr) *lcn = Vexl::Lcn(LcnAt(r, vcn.value()));
    if (remaining != nullptr) *remaining = static_cast<std::uint32_t>(End(r) - vcn.value());
    return true;
}

bool RunList::RunAtOrAfter(Vexl::Vcn vcn, Vexl::Vcn limit, Vexl::Vcn* outVcn, Vexl::Lcn* outLcn,
                           std::uint32_t* outLength) const noexcept {
    bool inRun = false;
    const std::uint32_t pos = Locate(vcn.value(), &inRun);
    if (pos >= count_) return false;
    const Run& r = runs_[pos];
    std::uint32_t v;
    std::uint32_t c;
    std::uint32_t n;
    if (inRun) {
        v = vcn.value();
        c = LcnAt(r, v);
        n = static_cast<std::uint32_t>(End(r) - v);
    } else {
        // The limit is inclusive and tests only where a later run begins; the length returned is
        // not trimmed to it.
        if (r.vcn > limit.value()) return false;
        v = r.vcn;
        c = r.lcn;
        n = r.length;
    }
    if (outVcn != nullptr) *outVcn = Vexl::Vcn(v);
    if (outLcn != nullptr) *outLcn = Vexl::Lcn(c);
    if (outLength != nullptr) *outLength = n;
    return true;
}

void RunList::TruncateAt(Vexl::Vcn vcn) noexcept {
    const std::uint32_t v = vcn.value();
    if (count_ == 0 || v >= End(runs_[count_ - 1])) return;
    bool inRun = false;
    const std::uint32_t pos = Locate(v, &inRun);
    if (inRun) {
        Run& r = runs_[pos];
        if (r.vcn == v) {
            count_ = pos;
        } else {
            r.length = v - r.vcn;
            count_ = pos + 1;
        }
    } else {
        count_ = pos;
    }
    // Storage shrinks only when well under half is used: 10 runs in room for 60 shrink (26 < 30),
    // while 14 do not.
    if (std::uint64_t{count_} + kGrowStep < capacity_ / 2) SetCapacity(count_);  // a failure keeps the old storage
}

bool RunList::GetRun(std::uint32_t index, Vexl::Vcn* vcn, Vexl::Lcn* lcn, std::uint32_t* length) const noexcept {
    if (index >= count_) return false;
    const Run& r = runs_[index];
    if (vcn != nullptr) *vcn = Vexl::Vcn(r.vcn);
    if (lcn != nullptr) *lcn = Vexl::Lcn(r.lcn);
    if (length != nullptr) *length = r.length;
    return true;
}

// Counts the allocated room, not just the runs in use.
std::uint32_t RunList::StorageBytes(bool withObject) const noexcept {
    return capacity_ * static_cast<std::uint32_t>(sizeof(Run)) + (withObject ? 24u : 0u);
}

// The end is exclusive, and AddRange keeps it within 32 bits, so the cast loses nothing.
Vexl::Vcn RunList::EndVcn() const noexcept {
    if (count_ == 0) return Vexl::Vcn(0);
    return Vexl::Vcn(static_cast<std::uint32_t>(End(runs_[count_ - 1])));
}
