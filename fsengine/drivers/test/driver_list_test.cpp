// The driver list: every description is whole, and the factory table follows the fixed mount order.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "vexl/DriverList.h"
#include "vexl/Format.h"

namespace {

// The mount order of every type the engine knows; a build has a subsequence of it.
const FsTypeMask kMountOrder[] = {VEXL_FS_NTFS,  VEXL_FS_EXT,    VEXL_FS_FAT12,   VEXL_FS_FAT16,
                                  VEXL_FS_FAT32, VEXL_FS_SYSV,   VEXL_FS_HTFS,    VEXL_FS_REISER,
                                  VEXL_FS_ISO9660, VEXL_FS_REGISTRY, VEXL_FS_ZIP, VEXL_FS_HFS};

// Place of a mask in kMountOrder, such as 2 for FAT12. An unlisted mask gives the array's size,
// 12, and so ranks behind every listed type.
std::size_t OrderOf(FsTypeMask mask) {
    for (std::size_t i = 0; i < std::size(kMountOrder); ++i) {
        if (kMountOrder[i] == mask) return i;
    }
    return std::size(kMountOrder);
}

TEST(DriverList, EveryDescriptionIsWhole) {
    const VexlDriverSet* set = VexlDefaultDrivers();
    ASSERT_NE(set, nullptr);
    FsTypeMask seen = 0;
    for (std::uint32_t i = 0; i < set->count; ++i) {
        const VexlDriverDescription& d = set->descriptions[i];
        SCOPED_TRACE(d.name != nullptr ? d.name : "(no name)");
        // Fatal, because strlen below must not get a null name.
        ASSERT_NE(d.name, nullptr);
        EXPECT_GT(std::strlen(d.name), 0u);
        EXPECT_EQ(std::popcount(d.typeMask), 1);
        EXPECT_EQ(d.typeMask & ~VEXL_FS_ALL, 0u);
        // seen gathers the bits of the earlier descriptions, so a type that appears twice overlaps
        // here.
        EXPECT_EQ(seen & d.typeMask, 0u) << "two descriptions of one type";
        seen |= d.typeMask;
        EXPECT_NE(d.factory, nullptr);
        // A driver has both the formatter and the range function, or neither.
        EXPECT_EQ(d.format == nullptr, d.clusterSizeRange == nullptr);
        // Compares addresses: the lookup by type must return this very element of the set, not an
        // equal copy.
        EXPECT_EQ(VexlFindDriver(set, d.typeMask), &d);
    }
}

TEST(DriverList, TableFollowsTheFixedMountOrder) {
    const VexlDriverSet* set = VexlDefaultDrivers();
    const FsFactoryTable* table = VexlDefaultFactoryTable();
    ASSERT_NE(table, nullptr);
    // Fatal, because the loop uses one index for both arrays.
    ASSERT_EQ(table->count, set->count);
    for (std::uint32_t i = 0; i < table->count; ++i) {
        EXPECT_EQ(table->entries[i].mask, set->descriptions[i].typeMask);
        EXPECT_EQ(table->entries[i].factory, set->descriptions[i].factory);
        if (i > 0) {
            // Strictly less, so a repeated type fails too. Gaps are fine: NTFS (0) followed
            // directly by FAT16 (3) passes.
            EXPECT_LT(OrderOf(table->entries[i - 1].mask), OrderOf(table->entries[i].mask)) << "entry " << i;
            // The sort accepts equal places and keeps them in list order; here they fail, so the
            // mount order can't depend on how the list is arranged.
            EXPECT_LT(set->descriptions[i - 1].mountPlace, set->descriptions[i].mountPlace) << "entry " << i;
        }
    }
}

TEST(DriverList, OnlyTypesWithAFormatterHaveARange) {
    const std::uint64_t big = 1ull << 21;  // 1 GiB of 512-byte sectors: NTFS, FAT16 and FAT32 fit
    for (FsTypeMask type : kMountOrder) {
        SCOPED_TRACE(type);
        const VexlDriverDescription* d = VexlFindDriver(VexlDefaultDrivers(), type);
        ClusterSizeRange r{};
        // A type without a driver and a driver without a formatter must both answer false.
        if (d == nullptr || d->format == nullptr) {
            EXPECT_FALSE(GetClusterSizeRange(type, &big, 512, &r));
        } else {
            EXPECT_TRUE(GetClusterSizeRange(type, &big, 512, &r));
        }
    }
}

}  // namespace
