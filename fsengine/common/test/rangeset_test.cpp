/*
 * Checks a set of 32-bit values kept as ranges, first against fixed sequences of additions and
 * removals, then step by step against a std::set. The set takes a first value and a count, while
 * the expectations here hold first and last value, so the tests convert both ways. CheckedMemory
 * supplies the nodes, reports those not given back and can be told to fail.
 */
#include "vexl/driver/RangeSet.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

#include "vexlkit/Memory.h"

namespace {

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // first, last

Ranges Of(RangeSet& s) {
    Ranges out;
    std::uint32_t f, n;
    // At the top of the range f + n wraps to 0 and the - 1 brings it back: 0xFFFFFFEF with 17
    // values ends at 0xFFFFFFFF.
    for (bool ok = s.FirstRange(&f, &n); ok; ok = s.NextRange(&f, &n)) out.push_back({f, f + n - 1});
    return out;
}

TEST(RangeSet, AddAndRemove) {
    struct Op {
        bool add;
        std::uint32_t a, c;  // inclusive
    };
    struct Case {
        const char* what;
        std::vector<Op> ops;
        Ranges expect;
        std::uint64_t total;
    };
    // In "remove across ranges", taking out 2 to 10 trims 1-3 to 1, drops 5-7 whole and trims 9-11
    // to 11, so two values stay.
    const Case cases[] = {
        {"covering range swallows nodes", {{true, 5, 5}, {true, 7, 7}, {true, 0, 10}}, {{0, 10}}, 11},
        {"touching ranges join", {{true, 1, 3}, {true, 4, 6}}, {{1, 6}}, 6},
        {"touching from the left", {{true, 4, 6}, {true, 1, 3}}, {{1, 6}}, 6},
        {"same value twice", {{true, 2, 2}, {true, 2, 2}}, {{2, 2}}, 1},
        {"apart", {{true, 1, 2}, {true, 4, 5}}, {{1, 2}, {4, 5}}, 4},
        {"overlap on the right", {{true, 1, 5}, {true, 3, 9}}, {{1, 9}}, 9},
        {"overlap on the left", {{true, 5, 9}, {true, 1, 6}}, {{1, 9}}, 9},
        {"bridge two ranges", {{true, 1, 2}, {true, 6, 8}, {true, 3, 5}}, {{1, 8}}, 8},
        {"inside changes nothing", {{true, 1, 9}, {true, 3, 4}}, {{1, 9}}, 9},
        {"remove a hole", {{true, 1, 6}, {false, 3, 4}}, {{1, 2}, {5, 6}}, 4},
        {"remove the head", {{true, 1, 6}, {false, 0, 2}}, {{3, 6}}, 4},
        {"remove the tail", {{true, 1, 6}, {false, 5, 9}}, {{1, 4}}, 4},
        {"remove exact", {{true, 1, 6}, {false, 1, 6}}, {}, 0},
        {"remove across ranges",
         {{true, 1, 3}, {true, 5, 7}, {true, 9, 11}, {false, 2, 10}},
         {{1, 1}, {11, 11}},
         2},
        {"remove missing", {{true, 1, 3}, {false, 5, 7}}, {{1, 3}}, 3},
        {"top of the range", {{true, 0xFFFFFFF0u, 0xFFFFFFFFu}, {true, 0xFFFFFFEFu, 0xFFFFFFEFu}},
         {{0xFFFFFFEFu, 0xFFFFFFFFu}}, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vexlkit::CheckedMemory mem;
        {
            RangeSet s(&mem);
            for (const Op& op : c.ops) {
                if (op.add) {
                    // The count would wrap to 0 for a range from 0 to 0xFFFFFFFF, so a case must
                    // not use that one.
                    ASSERT_TRUE(s.Add(op.a, op.c - op.a + 1));
                } else {
                    ASSERT_TRUE(s.Remove(op.a, op.c - op.a + 1));
                }
            }
            EXPECT_EQ(Of(s), c.expect);
            EXPECT_EQ(s.Total(), c.total);
        }
        // Asked only after the inner scope, because the set gives back its last nodes when it is
        // destroyed.
        EXPECT_TRUE(mem.AllFreed()) << mem.Report();
    }
}

TEST(RangeSet, WalksValuesAndMatchesAModel) {
    std::mt19937 rng(5);
    vexlkit::CheckedMemory mem;
    RangeSet s(&mem);
    std::set<std::uint32_t> model;
    // The highest value reached is 499 + 29 = 528, so the scan up to 539 below also sees values
    // that were never added.
    for (int step = 0; step < 3000; ++step) {
        const std::uint32_t a = rng() % 500;
        const std::uint32_t n = 1 + rng() % 30;
        if (rng() % 3 == 0) {
            ASSERT_TRUE(s.Remove(a, n));
            for (std::uint32_t i = a; i < a + n; ++i) model.erase(i);
        } else {
            ASSERT_TRUE(s.Add(a, n));
            for (std::uint32_t i = a; i < a + n; ++i) model.insert(i);
        }
        ASSERT_EQ(s.Total(), model.size());
        if (step % 50 == 0) {
            std::vector<std::uint32_t> walked;
            std::uint32_t v;
            for (bool ok = s.FirstValue(&v); ok; ok = s.NextValue(&v)) walked.push_back(v);
            ASSERT_EQ(walked, std::vector<std::uint32_t>(model.begin(), model.end()));
            for (std::uint32_t x = 0; x < 540; ++x) ASSERT_EQ(s.Contains(x), model.count(x) == 1) << x;
            // Ranges never touch.
            auto rs = Of(s);
            // At least one missing value must lie between neighbours: 1-2 followed by 3-5 would
            // have to be the single range 1-5.
            for (std::size_t i = 1; i < rs.size(); ++i) ASSERT_GT(rs[i].first, rs[i - 1].second + 1);
        }
    }
    s.Clear();
    EXPECT_EQ(s.Total(), 0u);
    // The set is still alive here, so Clear itself must have given back every node.
    EXPECT_TRUE(mem.AllFreed()) << mem.Report();
    std::uint32_t v;
    EXPECT_FALSE(s.FirstValue(&v));
    EXPECT_FALSE(s.FirstRange(&v, &v));
}

TEST(RangeSet, FailedAllocationLeavesTheSetUnchanged) {
    vexlkit::CheckedMemory mem;
    RangeSet s(&mem);
    ASSERT_TRUE(s.Add(1, 10));
    mem.FailFrom(1);
    EXPECT_FALSE(s.Add(20, 5));        // needs a node
    EXPECT_TRUE(s.Add(5, 10));         // merges, needs none
    EXPECT_FALSE(s.Remove(4, 2));      // split needs a node
    EXPECT_TRUE(s.Remove(1, 2));       // head, needs none
    // 1-10 grew to 1-14 by the merge and lost 1 and 2 at its head; the two refused calls left no
    // trace, which gives 12 values.
    EXPECT_EQ(Of(s), (Ranges{{3, 14}}));
    EXPECT_EQ(s.Total(), 12u);
    EXPECT_FALSE(s.Add(0xFFFFFFFFu, 2));  // runs past the top
    // A set without an allocator cannot add, but removing from it succeeds since there is nothing
    // to take out.
    RangeSet none;
    EXPECT_FALSE(none.Add(1, 1));
    EXPECT_TRUE(none.Remove(1, 1));
}

TEST(RangeSet, WholeRangeAndRemovalDuringAWalk) {
    vexlkit::CheckedMemory mem;
    RangeSet s(&mem);
    // A 32-bit count cannot name all 2^32 values, so the full set takes two additions and Total
    // needs 64 bits. FirstRange reports the largest count that fits, one less than the true
    // length.
    ASSERT_TRUE(s.Add(0, 0xFFFFFFFFu));
    ASSERT_TRUE(s.Add(0xFFFFFFFFu, 1));
    EXPECT_EQ(s.Total(), 0x100000000ull);
    std::uint32_t f, n;
    ASSERT_TRUE(s.FirstRange(&f, &n));
    EXPECT_EQ(f, 0u);
    EXPECT_EQ(n, 0xFFFFFFFFu);
    s.Clear();

    ASSERT_TRUE(s.Add(1, 2));
    ASSERT_TRUE(s.Add(10, 2));
    std::uint32_t v;
    ASSERT_TRUE(s.FirstValue(&v));
    ASSERT_TRUE(s.Remove(1, 2));  // the walk's range goes away
    // The walk ends here instead of going on to 10, so a caller that removes the range it stands
    // on must start the walk again.
    EXPECT_FALSE(s.NextValue(&v));
}

}  // namespace
