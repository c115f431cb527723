// The shared ISO 9660 records: each writer lays its fields at the standard's byte offsets (written
// here as plain numbers, not through the header's names) and the readers take back what it wrote.
#include "vexl/iso/Iso9660.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

namespace {

namespace iso = Vexl::iso9660;

// Byte-by-byte readers, kept apart from the library's own, so a mistake shared by its writer and
// reader still shows. The top byte is cast before the shift because 0x80 or more would otherwise
// reach the sign bit of int.
std::uint32_t Le32At(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint32_t Be32At(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
std::uint32_t Le16At(const std::uint8_t* p) { return p[0] | p[1] << 8; }
std::uint32_t Be16At(const std::uint8_t* p) { return p[0] << 8 | p[1]; }

// One record to write and the length it must come to: 33 fixed bytes plus the identifier, rounded
// up to an even number.
struct RecordCase {
    const char* name;
    std::string id;
    std::uint32_t extent;
    std::uint32_t dataLength;
    std::uint8_t flags;
    std::uint32_t size;  // bytes up to the system use area
};

class DirectoryRecordLayout : public testing::TestWithParam<RecordCase> {};

// Checks the raw bytes first and the library's readers second, so the readers are tested on a
// layout already known to be right. The buffer starts as 0xEE, which makes zero fields prove they
// were written and shows a write past the end.
TEST_P(DirectoryRecordLayout, WriterPlacesFieldsAndReadersTakeThemBack) {
    const RecordCase& c = GetParam();
    const std::uint8_t date[7] = {124, 5, 17, 10, 20, 30, 4};
    std::vector<std::uint8_t> out(300, 0xEE);
    iso::DirectoryRecord r;
    r.extent = c.extent;
    r.dataLength = c.dataLength;
    r.date = date;
    r.flags = c.flags;
    r.volumeSequence = 1;
    r.id = reinterpret_cast<const std::uint8_t*>(c.id.data());
    r.idLength = static_cast<std::uint8_t>(c.id.size());
    const std::uint8_t* p = out.data();
    ASSERT_EQ(iso::StoreDirectoryRecord(out.data(), r), c.size);
    EXPECT_EQ(iso::DirectoryRecordHeaderSize(r.idLength), c.size);
    EXPECT_EQ(p[0], c.size);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(Le32At(p + 2), c.extent);
    EXPECT_EQ(Be32At(p + 6), c.extent);
    EXPECT_EQ(Le32At(p + 10), c.dataLength);
    EXPECT_EQ(Be32At(p + 14), c.dataLength);
    EXPECT_EQ(0, std::memcmp(p + 18, date, 7));
    EXPECT_EQ(p[25], c.flags);
    EXPECT_EQ(p[26], 0);
    EXPECT_EQ(p[27], 0);
    EXPECT_EQ(Le16At(p + 28), 1u);
    EXPECT_EQ(Be16At(p + 30), 1u);
    EXPECT_EQ(p[32], c.id.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 33), c.id.size()), c.id);
    // The identifier follows 33 bytes, so an even length leaves an odd total that needs a pad
    // byte: the 10 characters of FILE.TXT;2 make 43, stored as 44.
    if (c.id.size() % 2 == 0) {
        EXPECT_EQ(p[33 + c.id.size()], 0) << "pad byte";
    }
    EXPECT_EQ(p[c.size], 0xEE) << "written past the record";
    EXPECT_EQ(c.size % 2, 0u);

    EXPECT_TRUE(iso::RecordValid(p));
    EXPECT_EQ(iso::RecordExtent(p), c.extent);
    EXPECT_EQ(iso::RecordDataLength(p), c.dataLength);
    EXPECT_EQ(iso::RecordDate(p), iso::LoadRecordingDate(date));
}

// Starts from a well-formed record and damages one thing at a time, so each refusal has a single
// cause.
TEST_P(DirectoryRecordLayout, DamagedRecordIsNotValid) {
    const RecordCase& c = GetParam();
    std::vector<std::uint8_t> good(300, 0);
    iso::DirectoryRecord r;
    r.extent = c.extent;
    r.dataLength = c.dataLength;
    r.id = reinterpret_cast<const std::uint8_t*>(c.id.data());
    r.idLength = static_cast<std::uint8_t>(c.id.size());
    iso::StoreDirectoryRecord(good.data(), r);
    // First and last byte of each copy of the extent (2 to 5 little-endian, 6 to 9 big-endian) and
    // of the data length (10 to 13, 14 to 17). Flipping one bit in one copy makes the pair
    // disagree.
    for (std::uint32_t at : {2u, 5u, 6u, 9u, 10u, 13u, 14u, 17u}) {
        std::vector<std::uint8_t> bad = good;
        bad[at] ^= 0x01;
        EXPECT_FALSE(iso::RecordValid(bad.data())) << "byte " << at;
    }
    std::vector<std::uint8_t> shortRecord = good;
    // One less than the 33 fixed bytes plus the identifier, so the name would run past the
    // record's own end: FILE.TXT;2 needs 43 bytes and the record claims 42.
    shortRecord[0] = static_cast<std::uint8_t>(32 + c.id.size());
    EXPECT_FALSE(iso::RecordValid(shortRecord.data()));
}

// 0x01020304 has four different bytes, so a wrong byte order can't pass unseen; 0x80000000 and
// 0xFFFFFFFF catch sign trouble. An identifier of 221 gives 254, the largest even size the
// one-byte length can hold; 222 would need 256.
INSTANTIATE_TEST_SUITE_P(
    Records, DirectoryRecordLayout,
    testing::Values(RecordCase{"root", std::string(1, '\0'), 20, 2048, 0x02, 34},
                    RecordCase{"parent", std::string(1, '\1'), 0x01020304, 0x80000000u, 0x02, 34},
                    RecordCase{"odd_name", "README.TXT;1", 30, 100, 0x00, 46},
                    RecordCase{"even_name", "FILE.TXT;2", 0xFFFFFFFFu, 7, 0x01, 44},
                    RecordCase{"longest_name", std::string(221, 'N'), 1, 0, 0x10, 254}),
    [](const testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// Here size is 8 fixed bytes plus the identifier, rounded up to even: 1 character gives 10, while
// 3 and 4 both give 12.
struct PathCase {
    const char* name;
    bool bigEndian;
    std::string id;
    std::uint32_t size;
};

class PathTableRecordLayout : public testing::TestWithParam<PathCase> {};

// Unlike a directory record, a path table record holds each number once, in the byte order chosen
// by bigEndian. The extent and parent values have differing bytes, so the wrong order is noticed.
TEST_P(PathTableRecordLayout, WriterPlacesFieldsInTheTablesOrder) {
    const PathCase& c = GetParam();
    std::vector<std::uint8_t> out(64, 0xEE);
    const std::uint8_t* p = out.data();
    ASSERT_EQ(iso::StorePathTableRecord(out.data(), c.bigEndian, 0x00ABCDEF, 0x0102,
                                        reinterpret_cast<const std::uint8_t*>(c.id.data()),
                                        static_cast<std::uint8_t>(c.id.size())),
              c.size);
    EXPECT_EQ(iso::PathTableRecordSize(static_cast<std::uint32_t>(c.id.size())), c.size);
    EXPECT_EQ(p[0], c.id.size());
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(c.bigEndian ? Be32At(p + 2) : Le32At(p + 2), 0x00ABCDEFu);
    EXPECT_EQ(c.bigEndian ? Be16At(p + 6) : Le16At(p + 6), 0x0102u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 8), c.id.size()), c.id);
    // The fixed part is 8 bytes, so here the odd identifiers get the pad byte, the reverse of a
    // directory record.
    if (c.id.size() % 2 == 1) {
        EXPECT_EQ(p[8 + c.id.size()], 0) << "pad byte";
    }
    EXPECT_EQ(p[c.size], 0xEE) << "written past the record";
}

// Each identifier is written in both byte orders and must come to the same size.
INSTANTIATE_TEST_SUITE_P(
    Records, PathTableRecordLayout,
    testing::Values(PathCase{"root_l", false, std::string(1, '\0'), 10}, PathCase{"root_m", true, std::string(1, '\0'), 10},
                    PathCase{"odd_l", false, "SUB", 12}, PathCase{"odd_m", true, "SUB", 12},
                    PathCase{"even_l", false, "DEEP", 12}, PathCase{"even_m", true, "DEEP", 12}),
    [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// The values differ from one another, so two fields swapped by the writer would change the
// expected bytes.
iso::VolumeNumbers SampleNumbers() {
    return {.volumeSpaceSize = 0x00123456,
            .volumeSetSize = 2,
            .volumeSequence = 3,
            .logicalBlockSize = 2048,
            .pathTableSize = 0x0000ABCD,
            .lPathTable = 19,
            .mPathTable = 0x01020304};
}

// Compares the whole 2048-byte sector, so a stray write outside the listed fields fails as well as
// a wrong field.
TEST(VolumeNumbers, WriterPlacesFieldsAndReaderTakesThemBack) {
    std::vector<std::uint8_t> d(2048, 0);
    iso::StoreVolumeNumbers(d.data(), SampleNumbers());
    // Both-endian copies at 80, 120, 124, 128 and 132, the L table at 140, the M table at 148.
    std::vector<std::uint8_t> want(2048, 0);
    // The entry at 120 covers three 16-bit fields in a row: 2, 3 and 2048, the last being 00 08
    // then 08 00. The entry at 132 runs on into the L table at 140, where 19 is 0x13 in
    // little-endian order only; the M table at 148 is big-endian only.
    const std::pair<std::size_t, std::vector<std::uint8_t>> fields[] = {
        {80, {0x56, 0x34, 0x12, 0x00, 0x00, 0x12, 0x34, 0x56}},
        {120, {0x02, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x03, 0x00, 0x08, 0x08, 0x00}},
        {132, {0xCD, 0xAB, 0x00, 0x00, 0x00, 0x00, 0xAB, 0xCD, 0x13, 0x00, 0x00, 0x00}},
        {148, {0x01, 0x02, 0x03, 0x04}},
    };
    for (const auto& [at, bytes] : fields) std::copy(bytes.begin(), bytes.end(), want.begin() + at);
    EXPECT_EQ(d, want);
    // The writer being pinned to the bytes above, writing what the reader took back must give them again.
    iso::VolumeNumbers back;
    ASSERT_TRUE(iso::LoadVolumeNumbers(d.data(), &back));
    std::vector<std::uint8_t> again(2048, 0);
    iso::StoreVolumeNumbers(again.data(), back);
    EXPECT_EQ(again, want);
}

// The two path table locations are left out because each is stored once and has no second copy to
// disagree with.
TEST(VolumeNumbers, ReaderRefusesEveryBothEndianFieldWhoseCopiesDisagree) {
    std::vector<std::uint8_t> good(2048, 0);
    iso::StoreVolumeNumbers(good.data(), SampleNumbers());
    // First and last byte of each copy of the five both-endian fields.
    for (std::uint32_t at : {80u, 83u, 84u, 87u, 120u, 121u, 122u, 123u, 124u, 125u, 126u, 127u, 128u, 129u, 130u,
                             131u, 132u, 135u, 136u, 139u}) {
        // A fresh copy for each byte keeps earlier damage from causing the refusal.
        std::vector<std::uint8_t> bad = good;
        bad[at] ^= 0x40;
        iso::VolumeNumbers n;
        EXPECT_FALSE(iso::LoadVolumeNumbers(bad.data(), &n)) << "byte " << at;
    }
}

TEST(Descriptors, HeaderBootRecordAndDates) {
    std::vector<std::uint8_t> d(2048, 0);
    iso::StoreDescriptorHeader(d.data(), 255);
    EXPECT_EQ(d[0], 255);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[1]), 5), "CD001");
    EXPECT_EQ(d[6], 1);
    EXPECT_TRUE(iso::HasStandardId(d.data()));
    // Changes one character of the identifier, leaving the type and version bytes intact.
    d[3] = 'X';
    EXPECT_FALSE(iso::HasStandardId(d.data()));

    // Filled with 0xEE so the zeros after the 23-character name, up to 32 bytes, must come from
    // the writer. Byte 75, right after the 32-bit value at 71, must keep its filler: the writer
    // leaves it to the caller.
    std::vector<std::uint8_t> b(2048, 0xEE);
    iso::StoreBootRecord(b.data(), 0x11223344);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[1]), 5), "CD001");
    EXPECT_EQ(b[6], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[7]), 32),
              std::string("EL TORITO SPECIFICATION") + std::string(9, '\0'));
    EXPECT_EQ(Le32At(&b[71]), 0x11223344u);
    EXPECT_EQ(b[75], 0xEE);

    // A volume date takes 17 bytes, 16 digits and a zone byte; the eighteenth is a guard against
    // writing too far.
    std::uint8_t date[18];
    std::memset(date, 0xEE, sizeof date);
    iso::StoreVolumeDate(date, "2003020104050000", 12);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(date), 16), "2003020104050000");
    EXPECT_EQ(date[16], 12);
    EXPECT_EQ(date[17], 0xEE);
    // Null digits mean no date: sixteen '0' characters, and a zone of 0 even though 12 was passed.
    iso::StoreVolumeDate(date, nullptr, 12);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(date), 16), std::string(16, '0'));
    EXPECT_EQ(date[16], 0);
    EXPECT_EQ(date[17], 0xEE);

    // The field gets no terminator: short text is filled up with the pad character, long text is
    // cut at 8 bytes, and null counts as empty text, leaving only padding.
    std::uint8_t field[8];
    iso::StorePadded(field, sizeof field, "ABC", ' ');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(field), 8), "ABC     ");
    iso::StorePadded(field, sizeof field, "TOO LONG TEXT", ' ');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(field), 8), "TOO LONG");
    iso::StorePadded(field, sizeof field, nullptr, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(field), 8), std::string(8, '\0'));
}

}  // namespace
