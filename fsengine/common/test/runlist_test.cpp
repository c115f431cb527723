/*
 * Checks a list of runs that maps virtual clusters to places on the volume or marks them sparse.
 * Tests add ranges through the fixture, copy the list out with Runs and compare it with literal
 * runs or a std::map, while ExpectCanonical checks that the list stays sorted and fully merged. A
 * later addition overrides earlier mappings of the same clusters. A list with a byte limit may
 * drop runs to make room, so a cluster missing from it need not mean that it was never added.
 */
#include "vexl/driver/RunList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "vexlkit/Memory.h"

namespace {

using Vexl::Lcn;
using Vexl::Vcn;
constexpr std::uint32_t S = RunList::kSparse;

struct R {
    std::uint32_t v, c, n;
    bool operator==(const R& o) const { return v == o.v && c == o.c && n == o.n; }
};
std::ostream& operator<<(std::ostream& os, const R& r) { return os << "{" << r.v << "," << r.c << "," << r.n << "}"; }

// GetRun turns false at the first index past the last run, which ends the loop.
std::vector<R> Runs(const RunList& l) {
    std::vector<R> out;
    Vcn v;
    Lcn c;
    std::uint32_t n;
    for (std::uint32_t i = 0; l.GetRun(i, &v, &c, &n); ++i) out.push_back({v.value(), c.value(), n});
    return out;
}

// The invariants: sorted, not overlapping, not empty, touching runs only when they cannot merge.
void ExpectCanonical(const RunList& l) {
    auto rs = Runs(l);
    for (std::size_t i = 0; i < rs.size(); ++i) {
        ASSERT_GT(rs[i].n, 0u);
        if (i == 0) continue;
        const R& a = rs[i - 1];
        const R& b = rs[i];
        // Added in 64 bits, so a run that ends at the top of the 32-bit range does not wrap to 0
        // and hide an overlap.
        ASSERT_LE(std::uint64_t{a.v} + a.n, b.v) << "overlap at run " << i;
        if (std::uint64_t{a.v} + a.n == b.v) {
            // Two touching sparse runs always merge, having no place to compare. Allocated ones
            // merge only when the second continues the first, as 100 with 5 clusters does into
            // 105.
            const bool mergeable = (a.c == S && b.c == S) || (a.c != S && b.c != S && b.c == a.c + a.n);
            ASSERT_FALSE(mergeable) << "runs " << a << " and " << b << " should be one";
        }
    }
}

class RunListTest : public ::testing::Test {
protected:
    vexlkit::CheckedMemory mem;
    RunList list;
    void SetUp() override { ASSERT_EQ(list.Init(&mem, RunList::kUnlimited), VEXL_SUCCESS); }
    // The assertion leaves only this helper when it fails, so the calling test is marked as failed
    // but goes on.
    void Add(std::uint32_t v, std::uint32_t c, std::uint32_t n) { ASSERT_TRUE(list.AddRange(Vcn(v), Lcn(c), n)); }
};

TEST_F(RunListTest, AdditionsSplitAndMerge) {
    struct Case {
        const char* what;
        std::vector<R> adds;
        std::vector<R> expect;
    };
    // In "lengthening a run swallows the next", 12 to 21 going to 202 continues the run 10 -> 200,
    // which grows to 12 clusters. The old run from 15 loses its first seven clusters and keeps 22
    // to 24, now starting at 300 + 7 = 307.
    const Case cases[] = {
        {"continuing range merges", {{10, 100, 5}, {15, 105, 5}}, {{10, 100, 10}}},
        {"touching but elsewhere stays apart", {{10, 100, 5}, {15, 300, 5}}, {{10, 100, 5}, {15, 300, 5}}},
        {"remap inside a run splits it", {{0, 100, 10}, {3, 500, 2}}, {{0, 100, 3}, {3, 500, 2}, {5, 105, 5}}},
        {"remap across two runs",
         {{0, 100, 10}, {10, 200, 10}, {5, 500, 10}},
         {{0, 100, 5}, {5, 500, 10}, {15, 205, 5}}},
        {"sparse between allocated stays apart",
         {{0, 100, 5}, {5, S, 5}, {10, 110, 5}},
         {{0, 100, 5}, {5, S, 5}, {10, 110, 5}}},
        {"adjacent sparse ranges merge", {{0, S, 5}, {5, S, 5}}, {{0, S, 10}}},
        {"same mapping again changes nothing", {{4, 40, 8}, {6, 42, 2}}, {{4, 40, 8}}},
        {"remap at a run's start", {{0, 100, 10}, {0, 700, 4}}, {{0, 700, 4}, {4, 104, 6}}},
        {"remap at a run's end", {{0, 100, 10}, {6, 700, 4}}, {{0, 100, 6}, {6, 700, 4}}},
        {"range covering several runs and holes",
         {{0, 10, 2}, {4, 20, 2}, {8, 30, 2}, {12, 40, 2}, {1, 900, 10}},
         {{0, 10, 1}, {1, 900, 10}, {12, 40, 2}}},
        {"filling a hole joins both neighbours", {{0, 100, 4}, {8, 108, 4}, {4, 104, 4}}, {{0, 100, 12}}},
        {"lengthening a run swallows the next",
         {{0, 100, 5}, {10, 200, 5}, {15, 300, 10}, {12, 202, 10}},
         {{0, 100, 5}, {10, 200, 12}, {22, 307, 3}}},
        {"remap restores a continuation", {{0, 100, 4}, {4, 900, 4}, {4, 104, 4}}, {{0, 100, 8}}},
        {"sparse punched into an allocated run", {{0, 100, 10}, {2, S, 3}}, {{0, 100, 2}, {2, S, 3}, {5, 105, 5}}},
        {"before the first run", {{10, 100, 5}, {0, 50, 5}}, {{0, 50, 5}, {10, 100, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Init on a list in use empties it, so each case starts from nothing.
        ASSERT_EQ(list.Init(&mem, RunList::kUnlimited), VEXL_SUCCESS);
        for (const R& a : c.adds) Add(a.v, a.c, a.n);
        EXPECT_EQ(Runs(list), c.expect);
        ExpectCanonical(list);
    }
}

TEST_F(RunListTest, LookupAndRunAtOrAfter) {
    Add(10, 100, 5);
    Add(20, S, 4);
    Lcn c;
    std::uint32_t rem = 0;
    // Cluster 12 is the third of its run: 100 + 2 = 102, with 12, 13 and 14 remaining.
    ASSERT_TRUE(list.Lookup(Vcn(12), &c, &rem));
    EXPECT_EQ(c.value(), 102u);
    EXPECT_EQ(rem, 3u);
    ASSERT_TRUE(list.Lookup(Vcn(21), &c, &rem));
    EXPECT_EQ(c, Vexl::kSparseLcn);
    EXPECT_EQ(rem, 3u);
    EXPECT_FALSE(list.Lookup(Vcn(15), &c, &rem));  // hole
    EXPECT_FALSE(list.Lookup(Vcn(5), &c, &rem));   // before
    EXPECT_FALSE(list.Lookup(Vcn(24), &c, &rem));  // after

    Vcn v;
    std::uint32_t n = 0;
    // The second argument is the last cluster at which the answer may start. The answer begins at
    // 13 rather than at the run's own start, and its length of 2 is not cut to that limit.
    ASSERT_TRUE(list.RunAtOrAfter(Vcn(13), Vcn(13), &v, &c, &n));
    EXPECT_EQ(v.value(), 13u);
    EXPECT_EQ(c.value(), 103u);
    EXPECT_EQ(n, 2u);
    ASSERT_TRUE(list.RunAtOrAfter(Vcn(16), Vcn(20), &v, &c, &n));
    EXPECT_EQ(v.value(), 20u);
    EXPECT_EQ(n, 4u);
    // The next run begins at 20, one past the limit of 19, so nothing is found; outputs that are
    // not wanted may be null.
    EXPECT_FALSE(list.RunAtOrAfter(Vcn(16), Vcn(19), &v, nullptr, nullptr));
    EXPECT_FALSE(list.RunAtOrAfter(Vcn(30), Vcn(100), &v, nullptr, nullptr));
    ASSERT_TRUE(list.RunAtOrAfter(Vcn(0), Vcn(10), &v, nullptr, nullptr));
    EXPECT_EQ(v.value(), 10u);
    // One past the last mapped cluster: 20 + 4.
    EXPECT_EQ(list.EndVcn().value(), 24u);

    RunList empty;
    ASSERT_EQ(empty.Init(&mem, 720), VEXL_SUCCESS);
    EXPECT_FALSE(empty.Lookup(Vcn(0), &c, &rem));
    EXPECT_FALSE(empty.GetRun(0, nullptr, nullptr, nullptr));
}

TEST_F(RunListTest, TruncateAt) {
    struct Case {
        std::uint32_t at;
        std::vector<R> expect;
    };
    // The given cluster and all after it go: cutting at 12 keeps 10 and 11 of the first run.
    const Case cases[] = {
        {0, {}},
        {5, {}},
        {10, {}},  // at the first cluster of a run removes it
        {12, {{10, 100, 2}}},
        {17, {{10, 100, 5}}},  // in a hole
        {20, {{10, 100, 5}}},
        {22, {{10, 100, 5}, {20, 200, 2}}},
        {25, {{10, 100, 5}, {20, 200, 5}}},  // at the end: unchanged
        {90, {{10, 100, 5}, {20, 200, 5}}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(list.Init(&mem, RunList::kUnlimited), VEXL_SUCCESS);
        Add(10, 100, 5);
        Add(20, 200, 5);
        list.TruncateAt(Vcn(c.at));
        EXPECT_EQ(Runs(list), c.expect) << "truncate at " << c.at;
    }
}

TEST_F(RunListTest, TruncateShrinksStorage) {
    // The one-cluster gaps keep the runs from merging, so 200 additions make 200 runs of 12 bytes.
    for (std::uint32_t i = 0; i < 200; ++i) Add(i * 2, 1000 + i * 7, 1);
    const std::uint32_t big = list.StorageBytes(false);
    EXPECT_GE(big, 200u * 12);
    list.TruncateAt(Vcn(20));
    EXPECT_EQ(list.RunCount(), 10u);
    // The runs at 0, 2 and so on to 18 stay, and storage must fall to exactly their 120 bytes;
    // before the cut it was allowed to be larger.
    EXPECT_EQ(list.StorageBytes(false), 10u * 12);
    EXPECT_EQ(list.StorageBytes(true), 10u * 12 + 24);
    list.TruncateAt(Vcn(0));
    EXPECT_EQ(list.RunCount(), 0u);
    Add(0, 5, 1);  // usable again
    EXPECT_EQ(list.RunCount(), 1u);
}

TEST_F(RunListTest, BoundedListDropsFarRuns) {
    // 720 bytes at 12 bytes a run hold 60 runs.
    ASSERT_EQ(list.Init(&mem, 720), VEXL_SUCCESS);  // 60 runs
    EXPECT_EQ(list.MaxRuns(), 60u);
    for (std::uint32_t i = 0; i < 60; ++i) Add(i * 10, 1000 + i * 100, 5);
    ASSERT_EQ(list.RunCount(), 60u);
    // A 61st run near the end drops the first 20.
    Add(600, 9000, 5);
    auto rs = Runs(list);
    ASSERT_EQ(rs.size(), 41u);
    // Runs 0 to 19 are gone, so run 20 leads with 20 * 10 = 200 and 1000 + 20 * 100 = 3000. The 40
    // kept runs and the new one make 41.
    EXPECT_EQ(rs.front(), (R{200, 3000, 5}));
    EXPECT_EQ(rs.back(), (R{600, 9000, 5}));

    // Near the front: keep the first 40, drop the rest.
    ASSERT_EQ(list.Init(&mem, 720), VEXL_SUCCESS);
    for (std::uint32_t i = 0; i < 60; ++i) Add(i * 10 + 10, 1000 + i * 100, 5);
    Add(0, 50, 5);
    rs = Runs(list);
    ASSERT_EQ(rs.size(), 41u);
    EXPECT_EQ(rs.front(), (R{0, 50, 5}));
    // The last run kept is number 39, at 39 * 10 + 10 = 400.
    EXPECT_EQ(rs.back(), (R{400, 4900, 5}));

    // In the middle: drop the first 10, keep 40.
    ASSERT_EQ(list.Init(&mem, 720), VEXL_SUCCESS);
    for (std::uint32_t i = 0; i < 60; ++i) Add(i * 10, 1000 + i * 100, 5);
    // Cluster 305 touches the end of run 30, but 7777 does not continue its place, so a run must
    // be inserted. Ten runs go at each end, which leaves 10 to 49 around the new one.
    Add(305, 7777, 3);  // between run 30 and 31: index 31
    rs = Runs(list);
    ASSERT_EQ(rs.size(), 41u);
    EXPECT_EQ(rs.front(), (R{100, 2000, 5}));
    EXPECT_EQ(rs.back(), (R{490, 5900, 5}));
    ExpectCanonical(list);

    // A split of a run in a full list puts the tail back after dropping.
    ASSERT_EQ(list.Init(&mem, 720), VEXL_SUCCESS);
    for (std::uint32_t i = 0; i < 60; ++i) Add(i * 10, 1000 + i * 100, 8);
    // The run from 580 goes to 6800 and covers 580 to 587. The new range leaves 580 and 581 in
    // front and 584 to 587 behind, so one addition needs two more entries in a full list.
    Add(582, 50, 2);  // inside the last run
    ExpectCanonical(list);
    Lcn c;
    std::uint32_t rem;
    ASSERT_TRUE(list.Lookup(Vcn(581), &c, &rem));
    EXPECT_EQ(c.value(), 6801u);
    ASSERT_TRUE(list.Lookup(Vcn(583), &c, &rem));
    EXPECT_EQ(c.value(), 51u);
    ASSERT_TRUE(list.Lookup(Vcn(586), &c, &rem));
    // Proves that the tail survived the dropping: 586 is six clusters into the run, hence 6806.
    EXPECT_EQ(c.value(), 6806u);
    EXPECT_LE(list.RunCount(), 60u);
}

TEST_F(RunListTest, MatchesAMapModelUnderRandomAdditions) {
    // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
    std::mt19937 rng(3);
    for (int round = 0; round < 30; ++round) {
        ASSERT_EQ(list.Init(&mem, RunList::kUnlimited), VEXL_SUCCESS);
        std::map<std::uint32_t, std::uint32_t> model;  // vcn -> lcn (S sparse)
        for (int step = 0; step < 60; ++step) {
            const std::uint32_t v = rng() % 200;
            const std::uint32_t n = 1 + rng() % 20;
            std::uint32_t c = rng() % 4 == 0 ? S : 1000 + rng() % 100;
            if (rng() % 3 == 0) {  // continue an existing mapping now and then
                auto it = model.find(v == 0 ? 0 : v - 1);
                // Taking the place after that of cluster v - 1 makes the new range continue its
                // neighbour, which random places would seldom do, so merging gets tested as well.
                if (it != model.end() && it->second != S) c = it->second + 1;
            }
            Add(v, c, n);
            // Sparse clusters all store the same marker, while allocated ones count upwards from
            // c.
            for (std::uint32_t i = 0; i < n; ++i) model[v + i] = c == S ? S : c + i;
            ExpectCanonical(list);
            // Additions end at 199 + 19 = 218 at most, so the scan also covers clusters that must
            // be missing.
            for (std::uint32_t x = 0; x < 230; ++x) {
                Lcn got;
                std::uint32_t rem;
                const bool in = list.Lookup(Vcn(x), &got, &rem);
                auto it = model.find(x);
                ASSERT_EQ(in, it != model.end()) << "vcn " << x;
                if (in) {
                    ASSERT_EQ(got.value(), it->second) << "vcn " << x;
                }
            }
        }
    }
}

TEST_F(RunListTest, RefusesBadInputAndReportsMemoryFailure) {
    RunList bad;
    // 24 bytes hold two runs, but a remap inside a single run leaves three.
    EXPECT_EQ(bad.Init(&mem, 24), VEXL_ERR_INVALID_PARAMETER);  // below 3 runs
    EXPECT_EQ(bad.Init(nullptr, 720), VEXL_ERR_INVALID_PARAMETER);
    EXPECT_FALSE(bad.AddRange(Vcn(0), Lcn(1), 1));  // not initialised
    EXPECT_TRUE(list.AddRange(Vcn(5), Lcn(5), 0));  // nothing to do
    EXPECT_EQ(list.RunCount(), 0u);
    // 0xFFFFFFF0 + 0x20 passes the end of 32 bits; the next line does the same with the target
    // instead of the virtual cluster.
    EXPECT_FALSE(list.AddRange(Vcn(0xFFFFFFF0u), Lcn(1), 0x20));
    EXPECT_FALSE(list.AddRange(Vcn(0), Lcn(0xFFFFFFF0u), 0x20));

    vexlkit::CheckedMemory failing;
    RunList l;
    ASSERT_EQ(l.Init(&failing, RunList::kUnlimited), VEXL_SUCCESS);
    failing.FailFrom(1);
    EXPECT_FALSE(l.AddRange(Vcn(0), Lcn(1), 1));
    EXPECT_EQ(l.RunCount(), 0u);
    // Lets allocations succeed again: the list must still be usable after the failed addition.
    failing.FailFrom(0);
    EXPECT_TRUE(l.AddRange(Vcn(0), Lcn(1), 1));
}

TEST_F(RunListTest, HeapObjectFreesThroughItsAllocator) {
    vexlkit::CheckedMemory own;
    {
        // The object itself comes from the allocator, so the plain delete below must return both
        // it and its runs there.
        RunList* l = new (&own) RunList();
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(l->Init(&own, RunList::kUnlimited), VEXL_SUCCESS);
        // Two clusters mapped out of every three leave holes, so the 50 runs stay separate and
        // storage has to grow.
        for (std::uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(l->AddRange(Vcn(i * 3), Lcn(i * 11), 2));
        delete l;
    }
    EXPECT_TRUE(own.AllFreed()) << own.Report();
}

}  // namespace
