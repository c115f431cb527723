/*
 * Checks the fixed-width load and store functions for little-endian, big-endian and both-endian
 * fields, using tables of values with the bytes they must occupy. Store and Load pick the library
 * function from a case's order and width, so one test body serves every row. The first test stores
 * a value, compares the bytes and loads it back. The second damages one byte of a both-endian
 * field at a time and expects the load to report it.
 */
#include "vexl/ByteOrder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Both means two copies of the value side by side, the little-endian one first.
enum class Order { Little, Big, Both };

// One field: its width and byte order, a value, and the bytes it must occupy.
struct FieldCase {
    const char* name;
    Order order;
    // The width of the value, not of the field: a 16-bit Both case has four bytes.
    unsigned bits;
    std::uint64_t value;
    // The length of this list also sizes the test buffer, so it must be exactly the size of the
    // field.
    std::vector<std::uint8_t> bytes;
};

// A width with no matching line stores nothing, and the byte comparison in the test then fails.
// Both has no 64-bit form here.
void Store(const FieldCase& c, std::uint8_t* p) {
    switch (c.order) {
    case Order::Little:
        if (c.bits == 16) Vexl::StoreLe16(p, static_cast<std::uint16_t>(c.value));
        if (c.bits == 32) Vexl::StoreLe32(p, static_cast<std::uint32_t>(c.value));
        if (c.bits == 64) Vexl::StoreLe64(p, c.value);
        break;
    case Order::Big:
        if (c.bits == 16) Vexl::StoreBe16(p, static_cast<std::uint16_t>(c.value));
        if (c.bits == 32) Vexl::StoreBe32(p, static_cast<std::uint32_t>(c.value));
        if (c.bits == 64) Vexl::StoreBe64(p, c.value);
        break;
    case Order::Both:
        if (c.bits == 16) Vexl::StoreBoth16(p, static_cast<std::uint16_t>(c.value));
        if (c.bits == 32) Vexl::StoreBoth32(p, static_cast<std::uint32_t>(c.value));
        break;
    }
}

// The value loaded back; *agree tells whether both copies of a both-endian field matched.
std::uint64_t Load(const FieldCase& c, const std::uint8_t* p, bool* agree) {
    *agree = true;
    switch (c.order) {
    case Order::Little:
        // Every width other than 16 and 32 falls through to the 64-bit load. Narrow results are
        // widened without a sign, so they compare directly with the 64-bit value of the case.
        return c.bits == 16 ? Vexl::LoadLe16(p) : c.bits == 32 ? Vexl::LoadLe32(p) : Vexl::LoadLe64(p);
    case Order::Big:
        return c.bits == 16 ? Vexl::LoadBe16(p) : c.bits == 32 ? Vexl::LoadBe32(p) : Vexl::LoadBe64(p);
    case Order::Both:
        if (c.bits == 16) {
            // The value is returned even when the copies differ; the second test depends on that.
            std::uint16_t v = 0;
            *agree = Vexl::LoadBoth16(p, &v);
            return v;
        }
        std::uint32_t v = 0;
        *agree = Vexl::LoadBoth32(p, &v);
        return v;
    }
    return 0;
}

// Takes the rows of both tables, whereas the disagreement test needs two copies and takes only the
// both-endian ones.
class ByteOrderField : public testing::TestWithParam<FieldCase> {};

// The field lands at an odd address between guard bytes: exactly its bytes change, whatever the
// alignment, and loading them gives the value back.
TEST_P(ByteOrderField, StoresItsBytesAndLoadsThemBack) {
    const FieldCase& c = GetParam();
    // One guard byte goes before the field and two after it. No expected byte in the tables is
    // 0xA5, so a guard cannot be mistaken for field data.
    std::vector<std::uint8_t> buffer(c.bytes.size() + 3, 0xA5);
    std::uint8_t* field = buffer.data() + 1;
    Store(c, field);
    EXPECT_EQ(std::vector<std::uint8_t>(field, field + c.bytes.size()), c.bytes);
    EXPECT_EQ(buffer.front(), 0xA5);
    EXPECT_EQ(buffer[buffer.size() - 2], 0xA5);
    EXPECT_EQ(buffer.back(), 0xA5);
    bool agree = false;
    EXPECT_EQ(Load(c, field, &agree), c.value);
    EXPECT_TRUE(agree);
}

class BothEndianField : public testing::TestWithParam<FieldCase> {};

// A both-endian field whose copies differ in any one byte is reported, and the little-endian copy
// is still what is loaded.
TEST_P(BothEndianField, CopiesThatDisagreeAreReported) {
    const FieldCase& c = GetParam();
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
        std::vector<std::uint8_t> field = c.bytes;
        // Flipping one bit always makes the byte differ from its twin in the other copy.
        field[i] ^= 0x10;
        bool agree = true;
        const std::uint64_t v = Load(c, field.data(), &agree);
        EXPECT_FALSE(agree) << "byte " << i;
        // Reads the same bytes as a plain little-endian field, which covers the first half only.
        // For 0x0800, damage to byte 0 must load as 0x0810, while damage to byte 2 must still load
        // as 0x0800.
        const FieldCase little{c.name, Order::Little, c.bits, 0, {}};
        bool unused = false;
        EXPECT_EQ(v, Load(little, field.data(), &unused)) << "byte " << i;
    }
}

// The values have unequal bytes, so a swapped order shows. The _high rows have the top bit set: if
// 0xFF01 were sign-extended on its way to 64 bits, it would no longer equal the value of its case.
const FieldCase kSingleOrder[] = {
    {"le16", Order::Little, 16, 0x1234, {0x34, 0x12}},
    {"le16_high", Order::Little, 16, 0xFF01, {0x01, 0xFF}},
    {"le32", Order::Little, 32, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
    {"le32_high", Order::Little, 32, 0xFEDCBA98, {0x98, 0xBA, 0xDC, 0xFE}},
    {"le64", Order::Little, 64, 0x0123456789ABCDEFull, {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
    {"le64_high", Order::Little, 64, 0xF000000000000001ull, {0x01, 0, 0, 0, 0, 0, 0, 0xF0}},
    {"be16", Order::Big, 16, 0x1234, {0x12, 0x34}},
    {"be16_high", Order::Big, 16, 0xFF01, {0xFF, 0x01}},
    {"be32", Order::Big, 32, 0x12345678, {0x12, 0x34, 0x56, 0x78}},
    {"be32_high", Order::Big, 32, 0xFEDCBA98, {0xFE, 0xDC, 0xBA, 0x98}},
    {"be64", Order::Big, 64, 0x0123456789ABCDEFull, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
    {"be64_high", Order::Big, 64, 0xF000000000000001ull, {0xF0, 0, 0, 0, 0, 0, 0, 0x01}},
};
const FieldCase kBothEndian[] = {
    {"both16", Order::Both, 16, 0x0800, {0x00, 0x08, 0x08, 0x00}},
    {"both16_high", Order::Both, 16, 0xFE01, {0x01, 0xFE, 0xFE, 0x01}},
    {"both32", Order::Both, 32, 0x00012345, {0x45, 0x23, 0x01, 0x00, 0x00, 0x01, 0x23, 0x45}},
    {"both32_high", Order::Both, 32, 0x80000001, {0x01, 0, 0, 0x80, 0x80, 0, 0, 0x01}},
};

// GoogleTest needs these names to be unique within an instantiation and made of letters, digits
// and underscores, so new rows must keep to that.
std::string CaseName(const testing::TestParamInfo<FieldCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(SingleOrder, ByteOrderField, testing::ValuesIn(kSingleOrder), CaseName);
INSTANTIATE_TEST_SUITE_P(BothEndian, ByteOrderField, testing::ValuesIn(kBothEndian), CaseName);
// The same rows run in both fixtures. The shared prefix causes no clash because the fixture name
// is part of the full test name.
INSTANTIATE_TEST_SUITE_P(BothEndian, BothEndianField, testing::ValuesIn(kBothEndian), CaseName);

}  // namespace
