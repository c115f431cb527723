// FAT control codes judged by dosfstools, mtools and sleuthkit: a wiped volume stays clean and
// keeps its files, and every byte outside live data holds the fill.
#include "fat_peer_util.h"

#include "vexl/driver/Tokens.h"
#include "vexl/host/FileDevice.h"

using namespace fatpeer;

namespace {

// No byte of the 'J' junk or of a zeroed sector equals 0xFF, so anything the wipe skipped stands
// out.
void FillFF(void* buffer, std::uint32_t count) { memset(buffer, 0xFF, count); }

// The layout and FAT of an image, read the way any reader does.
struct RawFat {
    // Bytes per sector, sectors per cluster, first data sector, number of data clusters, and bits
    // per FAT entry (16 or 32).
    uint32_t bps = 0, spc = 0, firstData = 0, clusters = 0, bits = 0;
    std::vector<uint32_t> fat;  // entry per cluster number

    // Reads the fields from sector 0, derives where the data area starts, then loads the first FAT
    // copy. A FAT12 image must not be given: its packed 12-bit entries would be read as 16-bit
    // ones.
    explicit RawFat(const std::string& img) {
        std::string b = ReadAt(img, 0, 512);
        auto u8at = [&](size_t o) { return uint32_t(uint8_t(b[o])); };
        // The shift binds tighter than the or, so the little-endian bytes 0x00 0x02 give 0x0200,
        // which is 512.
        auto u16at = [&](size_t o) { return u8at(o) | u8at(o + 1) << 8; };
        auto u32at = [&](size_t o) { return u16at(o) | u16at(o + 2) << 16; };
        bps = u16at(11);
        spc = u8at(13);
        uint32_t reserved = u16at(14), fats = u8at(16), rootEntries = u16at(17);
        // The 16-bit sector count is zero when the volume does not use it, and the 32-bit one at
        // offset 32 then holds. 40 MiB is 81920 sectors, too many for 16 bits.
        uint32_t total = u16at(19) ? u16at(19) : u32at(32);
        uint32_t spf = u16at(22) ? u16at(22) : u32at(36);
        // FAT32 leaves the 16-bit FAT size at zero, which is what tells the two types apart here.
        bits = u16at(22) ? 16 : 32;
        // The fixed root directory is rounded up to whole sectors: 512 entries of 32 bytes take 32
        // sectors of 512. On FAT32 the entry count is 0 and the term becomes 511 / 512 = 0.
        firstData = reserved + fats * spf + (rootEntries * 32 + bps - 1) / bps;
        clusters = (total - firstData) / spc;
        std::string f = ReadAt(img, uint64_t(reserved) * bps, size_t(spf) * bps);
        // Entries 0 and 1 belong to no cluster, so the table has two entries more than there are
        // clusters and the index is the cluster number itself.
        for (uint32_t c = 0; c < clusters + 2; ++c) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(f.data()) + c * (bits / 8);
            // The top four bits of a FAT32 entry are reserved and not part of the value; unmasked,
            // a free cluster with such a bit set would look used.
            fat.push_back(bits == 16 ? uint32_t(p[0] | p[1] << 8) : (p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24) & 0x0FFFFFFF);
        }
    }
    // Data clusters are numbered from 2, so a smaller number would wrap around. The sum is widened
    // to 64 bits before it becomes a byte offset, which can pass 4 GiB.
    uint64_t Offset(uint32_t cluster) const { return (uint64_t(firstData) + uint64_t(cluster - 2) * spc) * bps; }
};

// fls -r -p lines of live regular files: inode and path.
std::map<std::string, std::string> FileInodes(const std::string& img) {
    // The line "r/r 5:", a tab and "one.txt" becomes the pair "/one.txt" and "5": the inode runs
    // from column 4 to the colon, the path follows the tab.
    std::map<std::string, std::string> m;
    std::istringstream in(Peer({"fls", "-r", "-p", "-F", img}).out);
    std::string line;
    while (std::getline(in, line)) {
        // Deleted entries carry an asterisk before the inode. A live FAT name cannot contain one,
        // so this drops no live file.
        if (line.rfind("r/r ", 0) != 0 || line.find(" * ") != std::string::npos) continue;
        size_t colon = line.find(':'), tab = line.find('\t');
        if (colon == std::string::npos || tab == std::string::npos) continue;
        m["/" + line.substr(tab + 1)] = line.substr(4, colon - 4);
    }
    return m;
}

}  // namespace

class FatCtlPeer : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Bits, FatCtlPeer, ::testing::Values(16, 32));

TEST_P(FatCtlPeer, WipeWithFillLeavesOnlyLiveData) {
    if (!PeersPresent() || !vexlkit::HaveProgram("icat")) GTEST_SKIP() << "peer tools missing";
    const int bits = GetParam();
    TempDir tmp;
    const std::string img = tmp / "w.img";
    // The sizes keep each type within its cluster range: 24 MiB in 2048-byte clusters is about
    // 12000 clusters, well inside FAT16, and 40 MiB in 512-byte clusters is about 80000, above the
    // 65525 where FAT32 begins.
    ASSERT_TRUE(SetFileSize(img, bits == 16 ? 24u << 20 : 40u << 20));
    Result made = Peer({"mkfs.fat", "-F", std::to_string(bits), "-s", bits == 16 ? "4" : "1", img});
    ASSERT_EQ(made.code, 0) << made.out;
    // Junk over most of the data area, deleted again: it stays in free clusters and file tails.
    WriteFile(tmp / "junk.bin", std::string(bits == 16 ? (20u << 20) : (30u << 20), 'J'));
    ASSERT_EQ(Peer({"mcopy", "-i", img, tmp / "junk.bin", "::/JUNK.BIN"}).code, 0);
    ASSERT_EQ(Peer({"mdel", "-i", img, "::/JUNK.BIN"}).code, 0);
    const std::string host = tmp / "tree";
    WriteFile(host + "/one.txt", "1");
    WriteFile(host + "/Long Name Here.dat", Pattern(5000, 1));
    // Exactly three clusters of 2048 bytes or seven of 512, so this file has no tail and a wipe
    // that rounds wrongly would hit its data or the cluster after it.
    WriteFile(host + "/whole.bin", Pattern(bits == 16 ? 2048 * 3 : 512 * 7, 2));
    WriteFile(host + "/empty.txt", "");
    WriteFile(host + "/sub/deeper/leaf.txt", Pattern(777, 3));
    WriteFile(host + "/sub/victim.txt", "to be deleted");
    fs::create_directories(host + "/emptydir");
    ASSERT_EQ(McopyIn(img, host).code, 0);
    ASSERT_EQ(Peer({"mdel", "-i", img, "::/sub/victim.txt"}).code, 0);
    // The host tree is the expected result later on, so it has to follow each deletion made in the
    // image.
    fs::remove(host + "/sub/victim.txt");
    // Deletion overwrites only the first byte of the short name, so the rest of VICTIM is still on
    // disk. Without this check, its absence after the wipe would prove nothing.
    ASSERT_NE(ReadFile(img).find("ICTIM  TXT"), std::string::npos);

    {
        // The block ends the mount and destroys the device object before the peer tools and the
        // raw reads look at the image.
        vexlhost::FileDevice dev;
        ASSERT_EQ(dev.Open(img, false), VEXL_SUCCESS);
        vexlkit::MountedVolume m;
        ASSERT_EQ(m.Mount(dev, 0x70), VEXL_SUCCESS);
        vexlkit::RecordingProgress sink;
        // The token is issued for the address of this variable, not for the function itself, so
        // the variable must outlive the request.
        static Vexl::FillRoutine fill = &FillFF;
        kit::TokenTable& tokens = kit::TokenTable::Instance();
        // The request is three 32-bit words, with tokens in place of pointers: progress sink, what
        // to wipe, fill routine. The value 3 brings both phases listed below, free clusters and
        // tails.
        const uint32_t in[3] = {tokens.Issue(&sink, Vexl::kTokenProgress), 3, tokens.Issue(&fill, Vexl::kTokenFill)};
        EXPECT_EQ(m.Shell().Volume()->IoControl(Vexl::CtlWipe, in, 12, nullptr, 0, nullptr), VEXL_SUCCESS);
        tokens.Release(in[0], Vexl::kTokenProgress);
        tokens.Release(in[2], Vexl::kTokenFill);
        EXPECT_TRUE(sink.Messages(1).empty());
        auto phases = sink.Messages(0);
        // The list is compared whole, so a missing phase, an extra one or a changed order fails as
        // well as a changed text.
        EXPECT_EQ(phases, (std::vector<std::string>{"Clearing free clusters ...", "Wiping files and directories tails ..."}));
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }

    ExpectClean(img);
    Tree expected = HostTree(host);
    Tree peer = McopyTree(img, tmp / "out");
    EXPECT_EQ(peer.entries, expected.entries);
    for (const auto& [path, data] : expected.files) EXPECT_TRUE(peer.files[path] == data) << path;

    // Every free cluster holds the fill.
    RawFat raw(img);
    std::string image = ReadFile(img);
    const size_t cs = size_t(raw.spc) * raw.bps;
    uint32_t freeClusters = 0;
    for (uint32_t c = 2; c < raw.clusters + 2; ++c) {
        // Zero marks a free cluster; used, reserved and bad clusters are all nonzero and are
        // passed over.
        if (raw.fat[c] != 0) continue;
        ++freeClusters;
        const std::string bytes = image.substr(raw.Offset(c), cs);
        // ASSERT stops at the first cluster missed, where EXPECT could report thousands.
        ASSERT_EQ(bytes.find_first_not_of('\xFF'), std::string::npos) << "free cluster " << c;
    }
    // Guards against a loop that checked next to nothing, for instance because the FAT was misread
    // as full.
    EXPECT_GT(freeClusters, 100u);
    // File tails after the data hold the fill; the data itself is unchanged.
    auto inodes = FileInodes(img);
    for (const auto& [path, data] : expected.files) {
        // An empty file owns no cluster and so has no tail to read.
        if (data.empty()) continue;
        ASSERT_TRUE(inodes.count(path)) << path;
        // With -s icat prints the slack too, so the output is whole clusters. The 5000-byte file
        // in 2048-byte clusters gives 6144 bytes, of which the last 1144 must be fill.
        std::string slack = Peer({"icat", "-s", img, inodes[path]}).out;
        ASSERT_EQ(slack.size() % cs, 0u) << path;
        EXPECT_TRUE(slack.substr(0, data.size()) == data) << path;
        // For whole.bin the search starts at the very end of the string and finds nothing, which
        // is the right answer for a file without a tail.
        EXPECT_EQ(slack.find_first_not_of('\xFF', data.size()), std::string::npos) << path;
    }
    // The deleted entry is 0xE5 and zeros now: its name is gone, later entries stay reachable.
    EXPECT_EQ(image.find("ICTIM  TXT"), std::string::npos);
    EXPECT_EQ(image.find("UNK    BIN"), std::string::npos);
}

namespace {

// One growth: a volume made with bits, spc and sector in an image of from bytes is extended to to
// bytes and must then be of type bitsAfter.
struct GrowCase {
    const char* name;
    int bits;
    int spc;
    uint64_t from;  // image bytes before
    uint64_t to;       // bytes after
    int bitsAfter;
    int answer;  // to the conversion question
    // Used both to format the volume and to open the device, since the two have to agree.
    uint32_t sector = 512;
};

// The line of minfo's output that names the serial number (with its newline), "" when none.
std::string SerialLine(const std::string& minfo) {
    std::istringstream in(minfo);
    std::string line;
    while (std::getline(in, line)) {
        // Only the copy is lowered for the search; the line returned keeps its case, because it is
        // later looked for literally in a second minfo output.
        std::string lower = line;
        for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (lower.find("serial number") != std::string::npos) return line + "\n";
    }
    return {};
}

// Asks the code-30 request of the mounted volume of an image file.
VexlStatus Extend(const std::string& img, uint64_t newSize, int answer, vexlkit::RecordingProgress* sink,
                  uint32_t sector = 512) {
    vexlhost::FileDevice dev;
    // EXPECT throughout, because the ASSERT macros return without a value and cannot be used in a
    // function that returns a status.
    EXPECT_EQ(dev.Open(img, false, 0, 0, sector), VEXL_SUCCESS);
    vexlkit::MountedVolume m;
    EXPECT_EQ(m.Mount(dev, 0x70), VEXL_SUCCESS);
    // The question is asked while the request runs, so the answer has to be in place before it.
    sink->SetAnswer(answer);
    kit::TokenTable& tokens = kit::TokenTable::Instance();
    // Bytes 0 to 7 hold the new size, low byte first, bytes 8 to 11 the progress token, and the
    // last four stay zero. For 64 MiB, 0x04000000, only in[3] is nonzero, with the value 4.
    uint8_t in[16] = {};
    for (int i = 0; i < 8; ++i) in[i] = uint8_t(newSize >> (8 * i));
    const uint32_t t = tokens.Issue(sink, Vexl::kTokenProgress);
    memcpy(in + 8, &t, 4);
    VexlStatus st = m.Shell().Volume()->IoControl(Vexl::CtlExtend, in, 16, nullptr, 0, nullptr);
    tokens.Release(t, Vexl::kTokenProgress);
    // The volume object answers as the new type at once.
    uint32_t type = 0;
    EXPECT_EQ(m.Shell().Volume()->IoControl(Vexl::CtlGetFsType, nullptr, 0, &type, 4, nullptr), VEXL_SUCCESS);
    // Refused growths pass through here too: whatever the request answered, the volume must still
    // unmount with success.
    EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    return st;
}

}  // namespace

class FatExtendPeer : public ::testing::TestWithParam<GrowCase> {};
// FAT16 holds at most 65524 clusters, which decides the cases. 64 MiB in 2048-byte clusters is at
// most 32768, so the size can stay. 200 MiB in 512-byte clusters would be about 409600, so
// clusters must grow. 4 GiB and 200 MiB is about 68700 clusters even at 64 KiB each, so that case
// has to become FAT32 and needs the answer 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, FatExtendPeer,
    ::testing::Values(GrowCase{"fat16_same_clusters", 16, 4, 24u << 20, 64u << 20, 16, 0},
                      GrowCase{"fat16_bigger_clusters", 16, 1, 16u << 20, 200u << 20, 16, 0},
                      GrowCase{"fat32", 32, 1, 40u << 20, 100u << 20, 32, 0},
                      GrowCase{"fat16_to_fat32", 16, 16, 64u << 20, (4ull << 30) + (200u << 20), 32, 6},
                      GrowCase{"fat16_4k_sectors", 16, 1, 64u << 20, 256u << 20, 16, 0, 4096}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(FatExtendPeer, GrownVolumePassesFsckAndKeepsEveryFile) {
    if (!PeersPresent() || !vexlkit::MissingPrograms({"minfo", "fsstat"}).empty()) GTEST_SKIP() << "peer tools missing";
    const GrowCase& c = GetParam();
    TempDir tmp;
    const std::string img = tmp / "g.img";
    ASSERT_TRUE(SetFileSize(img, c.from));
    Result made = Peer({"mkfs.fat", "-F", std::to_string(c.bits), "-S", std::to_string(c.sector), "-s",
                        std::to_string(c.spc), "-n", "GROWME", img});
    ASSERT_EQ(made.code, 0) << made.out;
    const std::string serial = SerialLine(Peer({"minfo", "-i", img, "::"}).out);
    // An empty string is found in any text, so the later comparison would pass without having
    // compared a serial number.
    ASSERT_FALSE(serial.empty());
    const std::string host = tmp / "tree";
    WriteFile(host + "/one.txt", "1");
    WriteFile(host + "/Long Name Here.dat", Pattern(5000, 1));
    WriteFile(host + "/big.bin", Pattern(700000, 2));
    WriteFile(host + "/empty.txt", "");
    WriteFile(host + "/sub/deeper/leaf.txt", Pattern(777, 3));
    // Sizes run from 0 to 8700 bytes in steps of 300, so the folder mixes an empty file, files
    // inside one cluster and chains of several.
    for (int i = 0; i < 30; ++i) WriteFile(host + "/many/file number " + std::to_string(i), Pattern(i * 300, i));
    fs::create_directories(host + "/emptydir");
    if (c.bits == 16) WriteFile(host + "/EA DATA. SF", "ED" + std::string(4094, '\0'));
    ASSERT_EQ(McopyIn(img, host).code, 0);
    // Fragment a file: delete every other file of a folder, then write one that fills the holes.
    for (int i = 0; i < 30; i += 2) ASSERT_EQ(Peer({"mdel", "-i", img, "::/many/file number " + std::to_string(i)}).code, 0);
    // The 15 deleted files held 63000 bytes together, more than the 40000 of the file written
    // next.
    for (int i = 0; i < 30; i += 2) fs::remove(host + "/many/file number " + std::to_string(i));
    WriteFile(host + "/many/fragmented.bin", Pattern(40000, 9));
    ASSERT_EQ(Peer({"mcopy", "-i", img, host + "/many/fragmented.bin", "::/many/"}).code, 0);
    // Checked before the growth as well, so that a later complaint can only come from the growth.
    ExpectClean(img);
    // The image file is lengthened first, since a size beyond the device is refused.
    ASSERT_TRUE(SetFileSize(img, c.to));

    vexlkit::RecordingProgress sink;
    ASSERT_EQ(Extend(img, c.to, c.answer, &sink, c.sector), VEXL_SUCCESS);
    // Converted to FAT32 with consent, the extended-attribute file is gone; otherwise it is kept.
    if (c.bitsAfter == 32 && c.bits == 16) fs::remove(host + "/EA DATA. SF");
    ExpectClean(img);
    Result info = Peer({"minfo", "-i", img, "::"});
    EXPECT_NE(info.out.find("disk type=\"FAT" + std::to_string(c.bitsAfter)), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(serial), std::string::npos) << info.out;
    Result stat = Peer({"fsstat", img});
    EXPECT_NE(stat.out.find("File System Type: FAT" + std::to_string(c.bitsAfter)), std::string::npos) << stat.out;
    EXPECT_NE(stat.out.find("GROWME"), std::string::npos) << stat.out;
    // fsstat counts sectors from 0 and names the last one: 64 MiB in 512-byte sectors ends at
    // 131071. A volume that took only part of the new room would show a smaller number.
    const std::string range = "Total Range: 0 - " + std::to_string(c.to / c.sector - 1);
    EXPECT_NE(stat.out.find(range), std::string::npos) << stat.out;
    Tree expected = HostTree(host);
    Tree peer = McopyTree(img, tmp / "out");
    EXPECT_EQ(peer.entries, expected.entries);
    for (const auto& [path, data] : expected.files) EXPECT_TRUE(peer.files[path] == data) << path;
    // The names are listed a second time by sleuthkit, whose FAT reader is independent of mtools.
    EXPECT_EQ(FlsList(img), expected.entries);
}

// A growth in a mount that already changed the volume, or twice in one mount: the volume's clean
// state is the one it had at mount, whatever the mount wrote before the growth.
struct MarkCase {
    const char* name;
    bool writeFirst;
    // Grows to 24 MiB and then to 37 MiB, instead of to 37 MiB at once.
    bool twice;
    bool dirtyAtMount;
    // Remounts after each growth, the last one included, so the state to keep has to come back
    // from the disk rather than from memory.
    bool remountBetween = false;
};
class FatExtendMarkPeer : public ::testing::TestWithParam<MarkCase> {};
INSTANTIATE_TEST_SUITE_P(Cases, FatExtendMarkPeer,
                         ::testing::Values(MarkCase{"grow", false, false, false},
                                           MarkCase{"write_then_grow", true, false, false},
                                           MarkCase{"grow_twice", false, true, false},
                                           MarkCase{"write_then_grow_twice", true, true, false},
                                           MarkCase{"dirty_write_then_grow", true, false, true},
                                           MarkCase{"dirty_grow_twice", false, true, true},
                                           MarkCase{"grow_twice_remounted", false, true, false, true},
                                           MarkCase{"write_then_grow_twice_remounted", true, true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(FatExtendMarkPeer, CleanStateIsTheOneOfTheMount) {
    if (!PeersPresent()) GTEST_SKIP() << "peer tools missing";
    const MarkCase& c = GetParam();
    TempDir tmp;
    const std::string img = tmp / "m.img";
    ASSERT_TRUE(SetFileSize(img, 17u << 20));
    ASSERT_EQ(Peer({"mkfs.fat", "-F", "16", img}).code, 0);
    WriteFile(tmp / "a.txt", "kept");
    ASSERT_EQ(Peer({"mcopy", "-i", img, tmp / "a.txt", "::/A.TXT"}).code, 0);
    if (c.dirtyAtMount) {
        // FAT[1] of both copies loses its clean bit, as a crash leaves it.
        std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
        // Gives the sector size and the present FAT[1]; the reserved count and the FAT size are
        // not kept by RawFat and are read again below.
        const RawFat raw(img);
        const uint32_t reserved = uint8_t(ReadAt(img, 14, 1)[0]) | uint8_t(ReadAt(img, 15, 1)[0]) << 8;
        const uint32_t spf = uint8_t(ReadAt(img, 22, 1)[0]) | uint8_t(ReadAt(img, 23, 1)[0]) << 8;
        for (uint32_t copy = 0; copy < 2; ++copy) {
            // On FAT16 entry 1 is bytes 2 and 3 of the table, so offset 3 is its high byte, where
            // the clean bit is the topmost one. 0xFFFF becomes 0x7FFF, and both copies get the
            // same value.
            f.seekp(std::streamoff((reserved + copy * spf) * raw.bps + 3));
            f.put(char(raw.fat[1] >> 8 & 0x7F));
        }
    }
    // The file has its final size before the mount, so the growth to 24 MiB leaves room behind the
    // volume for the second one.
    ASSERT_TRUE(SetFileSize(img, 37u << 20));
    {
        vexlhost::FileDevice dev;
        ASSERT_EQ(dev.Open(img, false, 0, 0, 512), VEXL_SUCCESS);
        vexlkit::MountedVolume m;
        // The dirty cases have to write as well, hence the extra mount flag for them alone.
        ASSERT_EQ(m.Mount(dev, 0x70, c.dirtyAtMount ? VEXL_MOUNT_WRITE_UNCLEAN : 0), VEXL_SUCCESS);
        if (c.writeFirst) {
            ASSERT_EQ(m.WriteFile("B.TXT", "written first"), VEXL_SUCCESS);
        }
        vexlkit::RecordingProgress sink;
        kit::TokenTable& tokens = kit::TokenTable::Instance();
        // One token serves every growth in the loop, across remounts too, and is released only
        // after the last.
        const uint32_t t = tokens.Issue(&sink, Vexl::kTokenProgress);
        for (uint64_t size : c.twice ? std::vector<uint64_t>{24u << 20, 37u << 20} : std::vector<uint64_t>{37u << 20}) {
            uint8_t in[16] = {};
            for (int i = 0; i < 8; ++i) in[i] = uint8_t(size >> (8 * i));
            memcpy(in + 8, &t, 4);
            // The volume is asked for anew in each round, because a pointer kept from before a
            // remount could be stale.
            EXPECT_EQ(m.Shell().Volume()->IoControl(Vexl::CtlExtend, in, 16, nullptr, 0, nullptr), VEXL_SUCCESS);
            if (c.remountBetween) {
                EXPECT_EQ(m.Remount(), VEXL_SUCCESS);
            }
        }
        tokens.Release(t, Vexl::kTokenProgress);
        // Still writable after the growth.
        EXPECT_EQ(m.WriteFile("C.TXT", "written after"), VEXL_SUCCESS);
        EXPECT_EQ(m.Unmount(), VEXL_SUCCESS);
    }
    Result r = Peer({"fsck.fat", "-n", img});
    // The text is compared and not the exit code, and in both directions: a clean volume must not
    // gain the mark, and a dirty one must not lose it through the growth.
    EXPECT_EQ(r.out.find("Dirty bit is set") != std::string::npos, c.dirtyAtMount) << r.out;
    Result ls = Peer({"mdir", "-b", "-i", img, "::"});
    EXPECT_NE(ls.out.find("A.TXT"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("C.TXT"), std::string::npos) << ls.out;
    // B.TXT has to survive the growth when it was written, and must not appear when it was not.
    EXPECT_EQ(ls.out.find("B.TXT") != std::string::npos, c.writeFirst) << ls.out;
}

TEST(FatExtendPeerRefusals, DeclinedConversionAndSmallerSizesChangeNothing) {
    if (!PeersPresent()) GTEST_SKIP() << "peer tools missing";
    TempDir tmp;
    const std::string img = tmp / "r.img";
    ASSERT_TRUE(SetFileSize(img, 64u << 20));
    ASSERT_EQ(Peer({"mkfs.fat", "-F", "16", "-s", "8", img}).code, 0);
    WriteFile(tmp / "a.txt", "kept");
    ASSERT_EQ(Peer({"mcopy", "-i", img, tmp / "a.txt", "::/A.TXT"}).code, 0);
    // Taken at the original 64 MiB, before the file is lengthened, as the state every request
    // below must leave behind.
    const std::string before = ReadFile(img);
    ASSERT_TRUE(SetFileSize(img, (4ull << 30) + (200u << 20)));
    vexlkit::RecordingProgress sink;
    // The answer 7 declines the conversion. Each call mounts and unmounts the volume anew, so
    // those steps must leave the bytes alone too.
    EXPECT_EQ(Extend(img, (4ull << 30) + (200u << 20), 7, &sink), VEXL_ERR_INVALID_PARAMETER);
    // Shrinking is refused even with consent given.
    EXPECT_EQ(Extend(img, 32u << 20, 6, &sink), VEXL_ERR_NOT_IMPLEMENTED);
    // The present size is accepted as a growth by nothing: success, with no byte changed.
    EXPECT_EQ(Extend(img, 64u << 20, 6, &sink), VEXL_SUCCESS);
    // Larger than the device.
    EXPECT_EQ(Extend(img, 8ull << 30, 6, &sink), VEXL_ERR_INVALID_PARAMETER);
    // Cuts the file back to the length of the copy, as strings of different length would never be
    // equal.
    ASSERT_TRUE(SetFileSize(img, 64u << 20));
    EXPECT_TRUE(ReadFile(img) == before);
    bool asked = false;
    for (const auto& e : sink.Events())
        if (e.find("Do you want to convert FAT16 to FAT32?") != std::string::npos) asked = true;
    // The sink collects the events of all the calls. The question among them shows that the
    // conversion was really offered, and not refused earlier on other grounds.
    EXPECT_TRUE(asked);
}
