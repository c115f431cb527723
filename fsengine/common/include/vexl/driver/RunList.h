// Run lists: a file's virtual clusters mapped to volume clusters.
//
// A RunList is a sorted array of runs {first virtual cluster, first volume cluster, length}. A run
// whose volume cluster is all ones is sparse (it has no clusters). Runs never overlap and are never
// empty; two runs that touch stay apart only when they cannot be one run (exactly one of them is
// sparse, or both are allocated and the second does not continue the first). Holes are allowed.
//
// Adding a range overrides what it covered before. With a maximum number of runs, a full list drops
// a third of its runs far from the insertion point instead of growing: the list is then a cache of
// the part of a large mapping near the current position, and callers decode dropped parts again.
#pragma once

#include <cstdint>

#include "vexl/driver/FsObject.h"
#include "vexl/driver/Types.h"

class RunList : public FsObject {
public:
    // One run as it is stored (12 bytes).
    struct Run {
        std::uint32_t vcn;
        std::uint32_t lcn;  // 0xFFFFFFFF: sparse
        std::uint32_t length;
    };
    static_assert(sizeof(Run) == 12, "a run is three 32-bit values");

    static constexpr std::uint32_t kSparse = 0xFFFFFFFFu;
    // Capacity hint of a list without a maximum (drivers keep their own hints).
    static constexpr std::uint32_t kUnlimited = 0xFFFFFFFFu;

    RunList() noexcept = default;
    ~RunList() override;

    // An empty list whose storage comes from memory; the maximum number of runs is hint / 12.
    // Storage is allocated on first use. A null MemoryOps or a maximum below 3 runs gives
    // VEXL_ERR_INVALID_PARAMETER. Re-initialising frees the old runs.
    VexlStatus Init(MemoryOps* memory, std::uint32_t capacityHint) noexcept;
    // A run list from memory, initialised with the hint; null when it cannot be made.
    static RunList* New(MemoryOps* memory, std::uint32_t capacityHint) noexcept;

    // Maps [vcn, vcn + length) to [lcn, lcn + length) (lcn kSparseLcn: sparse). False when storage
    // was not available (the list then holds what was done before the failure), when the list has
    // no MemoryOps, or when the range or its clusters run past 0xFFFFFFFF. A length of 0 changes
    // nothing.
    bool AddRange(Vexl::Vcn vcn, Vexl::Lcn lcn, std::uint32_t length) noexcept;

    // When vcn lies in a run: its volume cluster (kSparseLcn in a sparse run) and the number of
    // clusters from vcn to the run's end. False in a hole or beyond the last run.
    bool Lookup(Vexl::Vcn vcn, Vexl::Lcn* lcn, std::uint32_t* remaining) const noexcept;

    // When vcn lies in a run, the part of that run from vcn on; otherwise the first run that begins
    // after vcn, whole, provided it begins at or before limit. False when there is none. Each out
    // pointer but outVcn may be null.
    bool RunAtOrAfter(Vexl::Vcn vcn, Vexl::Vcn limit, Vexl::Vcn* outVcn, Vexl::Lcn* outLcn,
                      std::uint32_t* outLength) const noexcept;

    // Drops every mapping at and beyond vcn (0 empties the list); shrinks the storage when it became
    // much larger than needed.
    void TruncateAt(Vexl::Vcn vcn) noexcept;

    // The run at index; false at or beyond the number of runs. Each out pointer may be null.
    bool GetRun(std::uint32_t index, Vexl::Vcn* vcn, Vexl::Lcn* lcn, std::uint32_t* length) const noexcept;

    // Capacity x 12, plus 24 for the object when withObject is set.
    std::uint32_t StorageBytes(bool withObject) const noexcept;

    std::uint32_t RunCount() const noexcept { return count_; }
    std::uint32_t MaxRuns() const noexcept { return maxRuns_; }
    // The first virtual cluster after the last run (0 when empty).
    Vexl::Vcn EndVcn() const noexcept;
    MemoryOps* Memory() const noexcept { return memory_; }

private:
    // Position of vcn: the run that holds it (inRun) or the index of the first run after it.
    std::uint32_t Locate(std::uint32_t vcn, bool* inRun) const noexcept;
    bool AddRaw(std::uint32_t vcn, std::uint32_t lcn, std::uint32_t length) noexcept;
    bool InsertAt(std::uint32_t index, const Run& run) noexcept;
    void RemoveAt(std::uint32_t index, std::uint32_t n) noexcept;
    void Normalise(std::uint32_t index) noexcept;
    bool SetCapacity(std::uint32_t runs) noexcept;
    void FreeStorage() noexcept;

    MemoryOps* memory_ = nullptr;
    std::uint32_t maxRuns_ = 0;
    std::uint32_t count_ = 0;
    std::uint32_t capacity_ = 0;
    Run* runs_ = nullptr;
};
