/*
 * Checks the record hash against fixed buckets, then walks the record template attribute by
 * attribute up to its end marker.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Ntfs.h"

using namespace Vexl;

namespace {

TEST(RecordCache, HashBuckets) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 0}, {1, 158}, {2, 60}, {5, 23}, {9, 143}};
    for (auto [record, bucket] : cases) EXPECT_EQ(NtfsRecordHash(record), bucket) << record;
}

TEST(RecordTemplate, ThreeSoundAttributesThenTheEnd) {
    // With a null destination the call still returns the size, so a buffer can be sized first.
    EXPECT_EQ(NtfsCopyRecordTemplate(nullptr), 232u);
    std::vector<std::uint8_t> t(232);
    ASSERT_EQ(NtfsCopyRecordTemplate(t.data()), 232u);
    const std::uint32_t types[] = {kAttrStandardInfo, kAttrSecurity, kAttrData};
    const std::uint32_t values[] = {48, 104, 0};
    std::uint32_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        const std::uint8_t* a = t.data() + pos;
        // A failed ASSERT ends the walk before an unsound length can move pos.
        ASSERT_TRUE(AttributeIsSound(a, 232 - pos)) << i;
        EXPECT_EQ(AttrType(a), types[i]);
        EXPECT_EQ(AttrInstance(a), i);
        EXPECT_EQ(ValueLength(a), values[i]);
        EXPECT_EQ(LoadLe16(a + attr::kValueOffset), 24);
        pos += AttrLength(a);
    }
    // Each attribute is a 24-byte header plus its value: 72 + 128 + 24 = 224.
    EXPECT_EQ(pos, 224u);
    EXPECT_EQ(LoadLe32(t.data() + 224), kAttrEnd);
    // the template's security descriptor is self-relative with its parts inside its 104 bytes
    const std::uint8_t* sd = t.data() + 72 + 24;
    EXPECT_EQ(sd[0], 1);
    // Owner, group and DACL offsets, counted from the descriptor's start.
    for (std::size_t off : {4, 8, 16}) EXPECT_LT(LoadLe32(sd + off), 104u);
}

}  // namespace
