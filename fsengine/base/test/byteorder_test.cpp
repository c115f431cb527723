/*
 * Checks the fixed-width store and load functions of ByteOrder.h against one table of values with
 * hand-written bytes. The table is the reference for every expectation: the bytes wanted for an
 * order are derived from it, a small dispatcher picks the function for a width and order, and the
 * result is compared with the row. One fixture stores a field and loads it back, the other damages
 * stored copies and looks at what the load reports. A new row must list exactly bits / 8 bytes,
 * lowest first.
 */
#include "base/ByteOrder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace {

enum class Order { Little, Big, Both };

// A value of some width and its little-endian bytes; the big-endian bytes are those reversed, and a
// both-endian field is the little-endian bytes followed by the big-endian ones.
struct Value {
    const char* name;
    unsigned bits;
    std::uint64_t value;
    std::vector<std::uint8_t> little;
};

// The _high rows set the top bit of the value, so a load that sign-extended a byte while combining
// them would give a wrong number.
const Value kValues[] = {
    {"v16", 16, 0x1234, {0x34, 0x12}},
    {"v16_high", 16, 0xFF01, {0x01, 0xFF}},
    {"v32", 32, 0x00012345, {0x45, 0x23, 0x01, 0x00}},
    {"v32_high", 32, 0xFEDCBA98, {0x98, 0xBA, 0xDC, 0xFE}},
    {"v64", 64, 0x0123456789ABCDEFull, {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
    {"v64_high", 64, 0xF000000000000001ull, {0x01, 0, 0, 0, 0, 0, 0, 0xF0}},
};

// Both-endian fields hold 16 or 32 bits.
std::vector<Value> BothEndianValues() {
    std::vector<Value> out;
    for (const Value& v : kValues) {
        if (v.bits <= 32) out.push_back(v);
    }
    return out;
}

// For 0x1234 this gives 34 12 as Little, 12 34 as Big and 34 12 12 34 as Both, so a Both field is
// twice the width of its value.
std::vector<std::uint8_t> Expected(const Value& v, Order order) {
    const std::vector<std::uint8_t> big(v.little.rbegin(), v.little.rend());
    if (order == Order::Little) return v.little;
    if (order == Order::Big) return big;
    std::vector<std::uint8_t> both = v.little;
    both.insert(both.end(), big.begin(), big.end());
    return both;
}

void Store(const Value& v, Order order, std::uint8_t* p) {
    const auto v16 = static_cast<std::uint16_t>(v.value);
    const auto v32 = static_cast<std::uint32_t>(v.value);
    // A width without a matching call writes nothing: a 64-bit value with Both would leave the
    // buffer's filler in place and fail the byte comparison.
    switch (order) {
    case Order::Little:
        if (v.bits == 16) Vexl::StoreLe16(p, v16);
        if (v.bits == 32) Vexl::StoreLe32(p, v32);
        if (v.bits == 64) Vexl::StoreLe64(p, v.value);
        break;
    case Order::Big:
        if (v.bits == 16) Vexl::StoreBe16(p, v16);
        if (v.bits == 32) Vexl::StoreBe32(p, v32);
        if (v.bits == 64) Vexl::StoreBe64(p, v.value);
        break;
    case Order::Both:
        if (v.bits == 16) Vexl::StoreBoth16(p, v16);
        if (v.bits == 32) Vexl::StoreBoth32(p, v32);
        break;
    }
}

// The value loaded back; *agree tells whether both copies of a both-endian field matched.
std::uint64_t Load(unsigned bits, Order order, const std::uint8_t* p, bool* agree) {
    *agree = true;
    switch (order) {
    case Order::Little:
        return bits == 16 ? Vexl::LoadLe16(p) : bits == 32 ? Vexl::LoadLe32(p) : Vexl::LoadLe64(p);
    case Order::Big:
        return bits == 16 ? Vexl::LoadBe16(p) : bits == 32 ? Vexl::LoadBe32(p) : Vexl::LoadBe64(p);
    case Order::Both:
        // Any width other than 16 is read as 32 here, which is why only values of at most 32 bits
        // may be paired with Both.
        if (bits == 16) {
            std::uint16_t v = 0;
            *agree = Vexl::LoadBoth16(p, &v);
            // Returned even when the copies differ; CopiesThatDisagreeAreReported relies on
            // getting a value in that case.
            return v;
        }
        std::uint32_t v = 0;
        *agree = Vexl::LoadBoth32(p, &v);
        return v;
    }
    return 0;
}

class ByteOrderField : public testing::TestWithParam<std::tuple<Value, Order>> {};

// The field lands at an odd address between guard bytes: exactly its bytes change, whatever the
// alignment, and loading them gives the value back.
TEST_P(ByteOrderField, StoresItsBytesAndLoadsThemBack) {
    const auto& [v, order] = GetParam();
    const std::vector<std::uint8_t> want = Expected(v, order);
    // One guard byte in front and two behind: a two-byte field takes indexes 1 and 2 of five,
    // leaving 0, 3 and 4 to show a stray write.
    std::vector<std::uint8_t> buffer(want.size() + 3, 0xA5);
    std::uint8_t* field = buffer.data() + 1;
    Store(v, order, field);
    EXPECT_EQ(std::vector<std::uint8_t>(field, field + want.size()), want);
    EXPECT_EQ(buffer.front(), 0xA5);
    EXPECT_EQ(buffer[buffer.size() - 2], 0xA5);
    EXPECT_EQ(buffer.back(), 0xA5);
    bool agree = false;
    EXPECT_EQ(Load(v.bits, order, field, &agree), v.value);
    EXPECT_TRUE(agree);
}

class BothEndianField : public testing::TestWithParam<Value> {};

// A both-endian field whose copies differ in any one byte is reported, and the little-endian copy
// is still what is loaded.
TEST_P(BothEndianField, CopiesThatDisagreeAreReported) {
    const Value& v = GetParam();
    const std::vector<std::uint8_t> good = Expected(v, Order::Both);
    for (std::size_t i = 0; i < good.size(); ++i) {
        std::vector<std::uint8_t> field = good;
        // Flipping one bit changes the byte whatever it held, so the copies can't match. The first
        // half of the indexes damages the little-endian copy, the second half the big-endian one.
        field[i] ^= 0x10;
        bool agree = true;
        const std::uint64_t loaded = Load(v.bits, Order::Both, field.data(), &agree);
        EXPECT_FALSE(agree) << "byte " << i;
        bool unused = false;
        // Compared with a plain little-endian load of the damaged field, not with v.value: for 34
        // 12 12 34, flipping byte 0 makes it 24, and 0x1224 is then the right answer.
        EXPECT_EQ(loaded, Load(v.bits, Order::Little, field.data(), &unused)) << "byte " << i;
    }
}

std::string FieldName(const testing::TestParamInfo<std::tuple<Value, Order>>& info) {
    const Order order = std::get<1>(info.param);
    // Gives names such as be_v32_high; googletest needs them unique within a suite and made of
    // letters, digits and underscores.
    return std::string(order == Order::Little ? "le_" : order == Order::Big ? "be_" : "both_") +
           std::get<0>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(SingleOrder, ByteOrderField,
                         testing::Combine(testing::ValuesIn(kValues), testing::Values(Order::Little, Order::Big)),
                         FieldName);
// Kept apart from SingleOrder because Combine pairs every value with every order, which would
// bring in 64-bit Both fields.
INSTANTIATE_TEST_SUITE_P(BothEndian, ByteOrderField,
                         testing::Combine(testing::ValuesIn(BothEndianValues()), testing::Values(Order::Both)),
                         FieldName);
INSTANTIATE_TEST_SUITE_P(BothEndian, BothEndianField, testing::ValuesIn(BothEndianValues()),
                         [](const testing::TestParamInfo<Value>& info) { return std::string(info.param.name); });

}  // namespace
