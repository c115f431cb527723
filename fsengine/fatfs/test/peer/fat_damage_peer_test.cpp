// A volume mkfs.fat made and mcopy filled, whose first FAT copy then lost sectors, gets a new file from
// vexltool: the write either keeps clear of every cluster a file holds (judged by mtools after
// fsck.fat -a mended the copies) or is refused, changing nothing but the dirty mark.
#include "fat_peer_util.h"

using namespace fatpeer;

namespace {

struct DamageCase {
    const char* name;
    const char* bits;
    std::uint64_t bytes;
    int spc;
    std::uint32_t zeroFrom, zeroCount;  // sectors of the first FAT copy zeroed
    bool written;                       // vexltool's put succeeds
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

void ZeroSectors(const std::string& img, std::uint64_t offset, std::uint32_t count) {
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    const std::string zeros(std::size_t(count) * 512, '\0');
    f.seekp(std::streamoff(offset));
    f.write(zeros.data(), std::streamsize(zeros.size()));
}

}  // namespace

class FatDamagedCopies : public ::testing::TestWithParam<DamageCase> {};

TEST_P(FatDamagedCopies, NewFileNeverTakesALiveCluster) {
    if (!PeersPresent() || !vexlkit::HaveProgram("mtype")) GTEST_SKIP() << "dosfstools, mtools or vexltool missing";
    const DamageCase& c = GetParam();
    TempDir tmp;
    const std::string img = tmp / "vol.img";
    ASSERT_TRUE(SetFileSize(img, c.bytes));
    Result r = Peer({"mkfs.fat", "-F", c.bits, "-S", "512", "-s", std::to_string(c.spc), "-f", "2", img});
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string live = Pattern(600 * 512 * c.spc, 5), fresh = Pattern(300 * 512 * c.spc, 6);
    WriteFile(tmp / "live.bin", live);
    WriteFile(tmp / "new.bin", fresh);
    r = Peer({"mcopy", "-i", img, tmp / "live.bin", "::/LIVE.BIN"});
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string boot = ReadAt(img, 0, 512);
    const std::uint32_t reserved = std::uint8_t(boot[14]) | std::uint8_t(boot[15]) << 8;
    ZeroSectors(img, (std::uint64_t(reserved) + c.zeroFrom) * 512, c.zeroCount);
    const std::string before = ReadFile(img);

    r = VexlTool(img, {"put", tmp / "new.bin", "/NEW.BIN"});
    EXPECT_EQ(r.code == 0, c.written) << r.out;
    if (c.written) {
        // fsck.fat mends the copies its own way; then mtools must find both files whole.
        const std::string mended = tmp / "mended.img";
        WriteFile(mended, ReadFile(img));
        r = Peer({"fsck.fat", "-a", mended});
        EXPECT_LE(r.code, 1) << r.out;
        r = Peer({"mtype", "-i", mended, "::/LIVE.BIN"});
        EXPECT_TRUE(r.code == 0 && r.out == live) << "LIVE.BIN after the put";
        r = Peer({"mtype", "-i", mended, "::/NEW.BIN"});
        EXPECT_TRUE(r.code == 0 && r.out == fresh) << "NEW.BIN after the put";
        return;
    }
    // Refused: nothing changed but the dirty mark, the first 8 bytes of each FAT copy (fsck.fat, which
    // keeps the first copy here, is not asked: its choice is a guess).
    const std::string after = ReadFile(img);
    ASSERT_EQ(after.size(), before.size());
    const std::uint32_t spf16 = std::uint8_t(boot[22]) | std::uint8_t(boot[23]) << 8;
    const std::uint32_t spf = spf16 != 0 ? spf16
                                         : std::uint32_t(std::uint8_t(boot[36]) | std::uint8_t(boot[37]) << 8 |
                                                         std::uint8_t(boot[38]) << 16 | std::uint8_t(boot[39]) << 24);
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (after[i] == before[i]) continue;
        const std::uint64_t fat0 = std::uint64_t(reserved) * 512, fat1 = fat0 + std::uint64_t(spf) * 512;
        EXPECT_TRUE((i >= fat0 && i < fat0 + 8) || (i >= fat1 && i < fat1 + 8)) << "byte " << i << " changed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FatDamagedCopies,
    ::testing::Values(
        // The first copy's head is gone (entry 0 with it): the second is the one to follow.
        DamageCase{"fat32_head_zeroed", "32", 80u << 20, 1, 0, 8, true},
        DamageCase{"fat16_head_zeroed", "16", 32u << 20, 4, 0, 4, true},
        // A run inside the first copy zeroed: both copies look intact, so nothing tells which is right.
        DamageCase{"fat32_run_zeroed", "32", 80u << 20, 1, 2, 4, false},
        DamageCase{"fat16_run_zeroed", "16", 32u << 20, 4, 1, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });
