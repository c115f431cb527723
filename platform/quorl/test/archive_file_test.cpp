// The engine's archive file on its own: round trips in clear and sealed, and damaged, truncated
// and hostile archives refused with a status, never read as data.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>
#include <zlib.h>

#include "../src/archive_file.h"
#include "base/ByteOrder.h"
#include "vexlkit/TempDir.h"
#include "vexlkit/Tools.h"

namespace quorl::archive {
namespace {

std::vector<uint8_t> pattern(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = uint32_t(seed) * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = i % 3 == 0 ? uint8_t(x >> 24) : uint8_t('a' + i % 7);
  }
  return v;
}

struct Written {
  std::vector<std::vector<uint8_t>> objects;
};

Written writeArchive(const std::string& path, const std::string& password, uint32_t level) {
  Written w;
  Writer wr;
  Header h;
  h.kind = kPartitionSectors;
  h.level = level;
  h.source_start = 2048;
  h.source_sectors = 64;
  h.label = "label";
  h.kdf.log_n = 10;  // quick in tests; the header carries it
  EXPECT_EQ(wr.create(path, h, password), kFine);
  for (int i = 0; i < 4; ++i) {
    w.objects.push_back(pattern(512 * size_t(i + 1), i));
    EXPECT_EQ(wr.add(kSectors, uint64_t(i) * 8, uint32_t(i + 1), w.objects.back().data(), w.objects.back().size()),
              kFine);
  }
  EXPECT_EQ(wr.finish(), kFine);
  return w;
}

// Reads every object: kFine with the data, or the first failure.
Result readAll(const std::string& path, const std::string& password, std::vector<std::vector<uint8_t>>& out) {
  return eachObject(path, password, [&](const Object& o) {
    out.push_back(o.data);
    return kFine;
  });
}

struct Form {
  const char* name;
  const char* password;
  uint32_t level;
};

class ArchiveForms : public ::testing::TestWithParam<Form> {};

TEST_P(ArchiveForms, RoundTripAndRefuseEveryChangedByte) {
  vexlkit::TempDir tmp("arcfile");
  std::string path = tmp / "a.arc";
  Written w = writeArchive(path, GetParam().password, GetParam().level);
  std::vector<std::vector<uint8_t>> got;
  ASSERT_EQ(readAll(path, GetParam().password, got), kFine);
  EXPECT_EQ(got, w.objects);
  Reader rd;
  ASSERT_EQ(rd.openHeader(path), kFine);
  EXPECT_EQ(rd.header().label, "label");
  EXPECT_EQ(rd.header().stored_sectors, 10u);

  std::string bytes = vexlkit::Slurp(path);
  if (*GetParam().password) {
    EXPECT_EQ(bytes.find(GetParam().password), std::string::npos) << "the password is in the archive";
    std::vector<std::vector<uint8_t>> none;
    EXPECT_EQ(readAll(path, "other", none), kWrongPassword);
    EXPECT_EQ(readAll(path, "", none), kWrongPassword);
  }
  // Every byte changed in turn: refused, or (in the header's unused room) read the same.
  std::string changed = tmp / "c.arc";
  for (size_t i = 0; i < bytes.size(); i += (i < kHeaderSize ? 3 : 29)) {
    std::string b = bytes;
    b[i] = char(b[i] ^ 0x21);
    ASSERT_TRUE(vexlkit::WriteHostFile(changed, b));
    std::vector<std::vector<uint8_t>> out;
    Result r = readAll(changed, GetParam().password, out);
    if (r == kFine) {
      EXPECT_EQ(out, w.objects) << "byte " << i << " changed the data read";
    }
  }
  // Every length cut short: refused.
  for (size_t n = 0; n < bytes.size(); n += 61) {
    ASSERT_TRUE(vexlkit::WriteHostFile(changed, bytes.substr(0, n)));
    std::vector<std::vector<uint8_t>> out;
    EXPECT_NE(readAll(changed, GetParam().password, out), kFine) << "cut at " << n;
  }
  // Bytes after the end object: refused by the reading walk and by the checksum walk alike.
  ASSERT_TRUE(vexlkit::WriteHostFile(changed, bytes + bytes.substr(kHeaderSize, 100)));
  std::vector<std::vector<uint8_t>> out;
  EXPECT_EQ(readAll(changed, GetParam().password, out), kDamaged);
  Reader tail;
  ASSERT_EQ(tail.openHeader(changed), kFine);
  EXPECT_EQ(tail.verifyChecksums(), kDamaged);
}

INSTANTIATE_TEST_SUITE_P(Forms, ArchiveForms,
                         ::testing::Values(Form{"Stored", "", 0}, Form{"Compressed", "", 9},
                                           Form{"Sealed", "pass word 16 byt", 6}),
                         [](const ::testing::TestParamInfo<Form>& i) { return std::string(i.param.name); });

// A header whose checksum is right but whose key derivation asks for too much is refused at once.
TEST(ArchiveHeader, HostileKdfIsRefused) {
  vexlkit::TempDir tmp("arcfile");
  std::string path = tmp / "a.arc";
  writeArchive(path, "pw", 1);
  std::string b = vexlkit::Slurp(path);
  b[23] = 30;  // scrypt N = 2^30
  uint32_t c = uint32_t(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(b.data()), 508));
  Vexl::StoreLe32(reinterpret_cast<uint8_t*>(b.data()) + 508, c);
  ASSERT_TRUE(vexlkit::WriteHostFile(path, b));
  Reader rd;
  EXPECT_EQ(rd.open(path, "pw"), kDamaged);
}

// A failed store leaves no archive under its name.
TEST(ArchiveWriter, AbandonedLeavesNothing) {
  vexlkit::TempDir tmp("arcfile");
  std::string path = tmp / "a.arc";
  {
    Writer w;
    Header h;
    h.kind = kDisk;
    ASSERT_EQ(w.create(path, h, ""), kFine);
    std::vector<uint8_t> d(512, 1);
    ASSERT_EQ(w.add(kSectors, 0, 1, d.data(), d.size()), kFine);
  }
  EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr);
  EXPECT_EQ(std::fopen((path + ".part").c_str(), "rb"), nullptr);
}

}  // namespace
}  // namespace quorl::archive
