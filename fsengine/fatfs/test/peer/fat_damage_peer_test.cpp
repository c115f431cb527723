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

namespace {

// The FAT fields of a boot sector mkfs.fat wrote.
struct Boot {
    std::uint32_t bps, spc, reserved, fats, spf, rootCluster;
    std::uint64_t Fat(std::uint32_t copy) const { return (std::uint64_t(reserved) + copy * spf) * bps; }
    std::uint64_t Cluster(std::uint32_t c) const {
        return (std::uint64_t(reserved) + std::uint64_t(fats) * spf + std::uint64_t(c - 2) * spc) * bps;
    }
};

Boot ReadBoot32(const std::string& img) {
    const std::string b = ReadAt(img, 0, 512);
    auto at = [&](std::size_t i) { return std::uint32_t(std::uint8_t(b[i])); };
    return Boot{at(11) | at(12) << 8,
                at(13),
                at(14) | at(15) << 8,
                at(16),
                at(36) | at(37) << 8 | at(38) << 16 | at(39) << 24,
                at(44) | at(45) << 8 | at(46) << 16 | at(47) << 24};
}

void PutAt(const std::string& img, std::uint64_t offset, const std::string& bytes) {
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(offset));
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string Le32(std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

}  // namespace

// An 8 GiB FAT32 volume (a sparse file) holding a 40 KiB file whose chain goes back from its tenth
// cluster to its first and whose size says 4 GiB: fsck.fat finds the loop at the tenth cluster, and
// vexltool's cat stops there with VEXL_ERR_CORRUPT, having written no byte of the loop.
TEST(FatLoopedChain, ReadStopsAtTheLoopOnALargeVolume) {
    if (!PeersPresent()) GTEST_SKIP() << "dosfstools, mtools or vexltool missing";
    TempDir tmp;
    const std::string img = tmp / "big.img";
    ASSERT_TRUE(SetFileSize(img, 8ull << 30));
    Result r = Peer({"mkfs.fat", "-F", "32", "-s", "8", img});
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string data = Pattern(40960, 7);
    WriteFile(tmp / "loop.bin", data);
    r = Peer({"mcopy", "-i", img, tmp / "loop.bin", "::/LOOP.BIN"});
    ASSERT_EQ(r.code, 0) << r.out;
    const Boot b = ReadBoot32(img);
    ASSERT_EQ(b.spc * b.bps, 4096u);
    const std::string root = ReadAt(img, b.Cluster(b.rootCluster), b.spc * b.bps);
    const std::size_t entry = root.find("LOOP    BIN");
    ASSERT_NE(entry, std::string::npos);
    auto u16at = [&](std::size_t i) { return std::uint32_t(std::uint8_t(root[i])) | std::uint8_t(root[i + 1]) << 8; };
    const std::uint32_t first = u16at(entry + 20) << 16 | u16at(entry + 26);
    for (std::uint32_t copy = 0; copy < b.fats; ++copy) PutAt(img, b.Fat(copy) + 4ull * (first + 9), Le32(first));
    PutAt(img, b.Cluster(b.rootCluster) + entry + 28, Le32(0xFFFFFFFFu));

    r = Peer({"fsck.fat", "-n", img});
    EXPECT_NE(r.out.find("Circular cluster chain. Truncating to 10 clusters"), std::string::npos) << r.out;
    vexlkit::RunOptions options;
    options.env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
    const Result cat = vexlkit::Run({Vexltool(), img, "cat", "/LOOP.BIN"}, options);
    EXPECT_EQ(cat.code, 1);
    EXPECT_NE(cat.err.find("VEXL_ERR_CORRUPT"), std::string::npos) << cat.err;
    EXPECT_LE(cat.out.size(), data.size());
    EXPECT_EQ(cat.out, data.substr(0, cat.out.size()));
}

// A boot sector naming 4 or 255 FAT copies: fsck.fat takes only 1 or 2, and vexltool mounts nothing,
// so a mkdir writes nothing (the count once sent the dirty mark into every "copy", over file data).
TEST(FatCopyCount, MoreThanTwoIsRefusedWritingNothing) {
    if (!PeersPresent()) GTEST_SKIP() << "dosfstools, mtools or vexltool missing";
    for (const char* bits : {"16", "32"}) {
        for (const int count : {4, 255}) {
            TempDir tmp;
            const std::string img = tmp / "vol.img";
            const bool fat32 = bits[0] == '3';
            ASSERT_TRUE(SetFileSize(img, fat32 ? 40u << 20 : 16u << 20));
            Result r = Peer({"mkfs.fat", "-F", bits, "-s", fat32 ? "1" : "4", "-f", "2", img});
            ASSERT_EQ(r.code, 0) << r.out;
            WriteFile(tmp / "a.bin", Pattern(100000, 3));
            ASSERT_EQ(Peer({"mcopy", "-i", img, tmp / "a.bin", "::/A.BIN"}).code, 0);
            PutAt(img, 16, std::string(1, char(count)));
            const std::string before = ReadAt(img, 0, fs::file_size(img));
            EXPECT_NE(Peer({"fsck.fat", "-n", img}).code, 0) << bits << " " << count;
            r = VexlTool(img, {"mkdir", "/NEWDIR"});
            EXPECT_NE(r.code, 0) << bits << " " << count << ": " << r.out;
            EXPECT_TRUE(ReadAt(img, 0, fs::file_size(img)) == before)
                << "FAT" << bits << " with " << count << " FATs was written";
        }
    }
}
