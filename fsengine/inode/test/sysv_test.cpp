// System V / EAFS and HTFS without a whole volume: the type word, the super-block checks that send a
// mount on to the next file system, the label and clean mark written back, and the chained entries of
// System V directories.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sysv.h"
#include "base/ByteOrder.h"
#include "vexl/TimeConv.h"
#include "vexlkit/Kit.h"

namespace {

using namespace Vexl::sysv;

TEST(SysvType, GivesTheBlockSizeOrNone) {
    // Types 1 to 3 give 512 << (type - 1), and from 16 to 48 the high four bits play the same
    // part: 47 >> 4 is 2, so 1024. The cases sit on both sides of each edge, so 15 and 49 must
    // give 0 while 16 and 48 still give a size.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
        {1, 512}, {2, 1024}, {3, 2048}, {16, 512}, {31, 512}, {32, 1024}, {47, 1024}, {48, 2048},
        {0, 0},   {4, 0},    {15, 0},   {49, 0},   {64, 0},   {0xFFFFFFFF, 0},
    };
    for (const auto& [type, size] : cases) EXPECT_EQ(BlockSizeOfType(type), size) << type;
}

// A device holding only a super block (and zeros behind it).
struct Super {
    std::uint32_t magic = kMagicSysv;
    std::uint32_t type = 2;
    // The default lies inside the accepted range, which the refusal cases leave at both ends: 2 is
    // too small and 64, equal to total, is too large.
    std::uint32_t inodeListSize = 10;
    std::uint32_t total = 64;
    // Chooses only the width in which DeviceWith stores inodeListSize. It leaves magic alone, so a
    // valid HTFS super block needs both set.
    bool htfs = false;
    std::uint32_t time = 1500000000;
    std::uint32_t state = kStateClean;
};

// Offsets count from the start of the device, not from the super block. The 64 * 2048 bytes hold
// the default 64 blocks even at the largest block size, so one device serves each type.
std::unique_ptr<vexlkit::MemoryDevice> DeviceWith(const Super& s) {
    auto dev = std::make_unique<vexlkit::MemoryDevice>(64 * 2048);
    std::uint8_t* p = dev->Bytes().data();
    if (s.htfs) {
        Vexl::StoreLe32(p + kSbInodeListSize, s.inodeListSize);
    } else {
        // The 16-bit form drops the high half of inodeListSize, so larger values only make sense
        // with htfs set.
        Vexl::StoreLe16(p + kSbInodeListSize, static_cast<std::uint16_t>(s.inodeListSize));
    }
    Vexl::StoreLe32(p + kSbTotalBlocks, s.total);
    Vexl::StoreLe32(p + kSbTime, s.time);
    Vexl::StoreLe32(p + kSbFreeBlocks, 7);
    Vexl::StoreLe16(p + kSbFreeInodes, 5);
    for (std::uint32_t i = 0; i < 6; ++i) p[kSbLabel + i] = static_cast<std::uint8_t>("volume"[i]);
    Vexl::StoreLe32(p + kSbState, s.state);
    Vexl::StoreLe32(p + kSbMagic, s.magic);
    Vexl::StoreLe32(p + kSbType, s.type);
    return dev;
}

class SysvInit : public ::testing::Test {
protected:
    using Factory = FsVolume* (*)(MemoryOps*, StringOps*, TimeSource*);
    // Replaces the volume of an earlier call, so one test can mount several devices in turn. The
    // result is that of Init, except when the factory gives null.
    VexlStatus InitWith(Factory factory, Vexl::CRWBlock& dev) {
        volume_.reset(factory(&memory_, &strings_, &clock_));
        if (!volume_) return VEXL_ERR_NO_MEMORY;
        return volume_->Init(&dev, 0);
    }
    void TearDown() override { volume_.reset(); }

    struct Deleter {
        void operator()(FsVolume* v) const noexcept { delete v; }
    };
    // The three services are declared before volume_ and so are destroyed after it; the volume
    // still uses the clock long after Init, when a label is written.
    vexlkit::CheckedMemory memory_;
    vexlkit::MinimalStrings strings_;
    // Differs from the default Super::time of 1500000000, so a time stamp written by the volume
    // can be told from the one it was mounted with.
    vexlkit::FixedClock clock_{UnixTimeToFileTime(1600000000)};
    std::unique_ptr<FsVolume, Deleter> volume_;
};

struct Refusal {
    const char* what;
    Super super;
    bool htfs;  // which driver is asked
};

class SysvRefusal : public SysvInit, public ::testing::WithParamInterface<Refusal> {};

// A refusal must leave the device untouched, since another file system may own it. The write count
// also catches a write that puts back the same bytes, which the comparison alone would miss.
TEST_P(SysvRefusal, SendsTheMountOnUnwritten) {
    auto dev = DeviceWith(GetParam().super);
    const std::vector<std::uint8_t> before = dev->Bytes();
    EXPECT_EQ(InitWith(GetParam().htfs ? &CreateHtfsVolume : &CreateSysvVolume, *dev), VEXL_ERR_UNRECOGNIZED_FS);
    EXPECT_EQ(dev->Writes(), 0u);
    EXPECT_TRUE(dev->Bytes() == before);
}

// Takes a plain function pointer, so the lambdas passed in must not capture anything.
Super With(void (*change)(Super&)) {
    Super s;
    change(s);
    return s;
}

// The cases start from a super block that mounts and change only what they are about, so the
// refusal can be traced to that change. The what strings become test names, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Supers, SysvRefusal,
    ::testing::Values(
        Refusal{"inode_list_of_2", With([](Super& s) { s.inodeListSize = 2; }), false},
        Refusal{"inode_list_reaching_the_end", With([](Super& s) { s.inodeListSize = 64; }), false},
        Refusal{"type_0", With([](Super& s) { s.type = 0; }), false},
        Refusal{"type_4", With([](Super& s) { s.type = 4; }), false},
        Refusal{"type_15", With([](Super& s) { s.type = 15; }), false},
        Refusal{"type_49", With([](Super& s) { s.type = 49; }), false},
        Refusal{"htfs_magic_on_sysv", With([](Super& s) { s.magic = kMagicHtfs; }), false},
        Refusal{"sysv_magic_on_htfs", With([](Super& s) { s.htfs = true; }), true},
        Refusal{"alt_sysv_magic_on_htfs", With([](Super& s) { s.htfs = true, s.magic = kMagicSysvAlt; }), true},
        Refusal{"no_magic", With([](Super& s) { s.magic = 0; }), false},
        // HTFS keeps the inode-list size in 32 bits: a 16-bit reading would see 2.
        Refusal{"htfs_list_of_2_high", With([](Super& s) { s.htfs = true, s.magic = kMagicHtfs, s.inodeListSize = 2; }),
                true}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.what); });

TEST_F(SysvInit, MagicsChooseTheDriver) {
    auto alt = DeviceWith(With([](Super& s) { s.magic = kMagicSysvAlt; }));
    EXPECT_EQ(InitWith(&CreateSysvVolume, *alt), VEXL_SUCCESS);
    auto htfs = DeviceWith(With([](Super& s) { s.htfs = true, s.magic = kMagicHtfs, s.inodeListSize = 0x10005; }));
    // Read as 16 bits, the stored 0x10005 is 5, a valid list size, so here it is the magic that
    // has to turn the System V driver away.
    EXPECT_EQ(InitWith(&CreateSysvVolume, *htfs), VEXL_ERR_UNRECOGNIZED_FS);
    // 0x10005 as 32 bits is past the total: the 16-bit value 5 must not be what HTFS reads.
    EXPECT_EQ(InitWith(&CreateHtfsVolume, *htfs), VEXL_ERR_UNRECOGNIZED_FS);
    auto good = DeviceWith(With([](Super& s) { s.htfs = true, s.magic = kMagicHtfs; }));
    EXPECT_EQ(InitWith(&CreateHtfsVolume, *good), VEXL_SUCCESS);
}

TEST_F(SysvInit, VolumeInfoAndLabelKeepTheFormat) {
    auto dev = DeviceWith(With([](Super& s) { s.type = 48; }));
    ASSERT_EQ(InitWith(&CreateSysvVolume, *dev), VEXL_SUCCESS);
    std::uint64_t freeBlocks = 0, total = 0;
    std::uint32_t blockSize = 0;
    std::uint8_t id[16];
    char16_t label[4];
    // The buffer holds four units including the terminator, so "volume" comes back cut to "vol"
    // and the call still succeeds.
    ASSERT_EQ(volume_->GetVolumeInfo(&freeBlocks, &total, &blockSize, id, VEXL_NAME_UTF16, label, 4, nullptr, nullptr),
              VEXL_SUCCESS);
    EXPECT_EQ(freeBlocks, 7u);
    EXPECT_EQ(total, 64u);
    EXPECT_EQ(blockSize, 2048u);
    EXPECT_EQ(std::u16string(label), u"vol");
    const std::uint8_t wantId[16] = {0, 0, 0, 0, 0x00, 0x08};
    EXPECT_TRUE(std::equal(id, id + 16, wantId));
    // Mounting and flushing an unchanged volume writes nothing.
    EXPECT_EQ(volume_->Flush(), VEXL_SUCCESS);
    EXPECT_EQ(dev->Writes(), 0u);

    const std::vector<std::uint8_t> before = dev->Bytes();
    // Ten characters go into a six-byte field: the label is cut without an error and stored
    // without a terminator.
    ASSERT_EQ(volume_->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, "TENCHARSXY", 0), VEXL_SUCCESS);
    const std::uint8_t* p = dev->Bytes().data();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + kSbLabel), 6), "TENCHA");
    EXPECT_EQ(Vexl::LoadLe32(p + kSbTime), 1600000000u);
    EXPECT_EQ(Vexl::LoadLe32(p + kSbState), kStateClean);
    // Nothing but the label and the time changed.
    for (std::size_t i = 0; i < before.size(); ++i) {
        // Skips the two ranges that may change. The free counts and the clean mark stay in the
        // comparison, and ASSERT stops at the first differing byte instead of reporting thousands.
        if ((i >= kSbLabel && i < kSbLabel + 6) || (i >= kSbTime && i < kSbTime + 4)) continue;
        ASSERT_EQ(dev->Bytes()[i], before[i]) << "byte " << i;
    }
}

TEST_F(SysvInit, ACleanMarkRelativeToTheTimeFollowsIt) {
    // System V release 4 marks a clean volume as 0x7C269D38 less its update time.
    auto dev = DeviceWith(With([](Super& s) { s.state = kStateClean - s.time; }));
    ASSERT_EQ(InitWith(&CreateSysvVolume, *dev), VEXL_SUCCESS);
    ASSERT_EQ(volume_->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, "x", 0), VEXL_SUCCESS);
    // The mark and the time must keep their sum of 2082905400: with time 1500000000 the mark is
    // 582905400, and after the update to 1600000000 it has to be 482905400. A mark left as it was
    // would no longer match the new time.
    EXPECT_EQ(Vexl::LoadLe32(dev->Bytes().data() + kSbState), kStateClean - 1600000000u);
    std::uint32_t state = 0;
    ASSERT_EQ(volume_->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, VEXL_NAME_8BIT, nullptr, 0, &state, nullptr),
              VEXL_SUCCESS);
    EXPECT_EQ(state, 2u);  // clean at mount

    // A volume in use stays so.
    auto used = DeviceWith(With([](Super& s) { s.state = kStateInUse; }));
    ASSERT_EQ(InitWith(&CreateSysvVolume, *used), VEXL_SUCCESS);
    ASSERT_EQ(volume_->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, "x", 0), VEXL_SUCCESS);
    EXPECT_EQ(Vexl::LoadLe32(used->Bytes().data() + kSbState), kStateInUse);
}

TEST_F(SysvInit, ReadOnlyDeviceRefusesTheLabel) {
    auto dev = DeviceWith(Super{});
    dev->SetReadOnly(true);
    ASSERT_EQ(InitWith(&CreateSysvVolume, *dev), VEXL_SUCCESS);
    EXPECT_EQ(volume_->SetVolumeInfo(nullptr, VEXL_NAME_8BIT, "x", 0), VEXL_ERR_READ_ONLY);
    // Counts attempts the device turned down as well as writes that got through, so the volume has
    // to refuse by itself before it reaches the device.
    EXPECT_EQ(dev->RefusedWrites() + dev->Writes(), 0u);
}

// System V directory entries as the format reads them from a block.
struct Chain {
    const char* what;
    std::vector<std::pair<std::uint16_t, std::string>> entries;  // inode, name field (at most 14)
    // May exceed the number of entries; the slots left over keep the 0xEE filler and are still
    // inside the block.
    std::uint32_t blockEntries;                                   // the block ends after these
    std::uint32_t records;                                        // entries the first one spans
    std::string name;
    std::uint32_t inode;
};

class SysvChain : public SysvInit, public ::testing::WithParamInterface<Chain> {};

// An entry is 16 bytes: a little-endian inode and a 14-byte name field. Inode 0xFFFF says that the
// name goes on in the next entry, and the entry that ends the chain holds the real inode.
TEST_P(SysvChain, ReadsOneNameOverItsEntries) {
    auto dev = DeviceWith(Super{});
    ASSERT_EQ(InitWith(&CreateSysvVolume, *dev), VEXL_SUCCESS);
    auto vol = static_cast<InodeVolumeBase*>(volume_.get());
    std::unique_ptr<DirFormat> fmt(vol->NewDirFormat());
    ASSERT_TRUE(fmt);
    // The 64 bytes behind the block's end are filler, so a chain followed too far would show up as
    // a wrong name, length or inode.
    std::vector<std::uint8_t> block(16 * GetParam().blockEntries + 64, 0xEE);
    for (std::size_t i = 0; i < GetParam().entries.size(); ++i) {
        std::uint8_t* e = block.data() + 16 * i;
        Vexl::StoreLe16(e, GetParam().entries[i].first);
        // Clears the name field first, because a name shorter than 14 bytes ends at its first
        // zero. A longer one would run into the next entry.
        std::fill(e + 2, e + 16, 0);
        const std::string& n = GetParam().entries[i].second;
        std::copy(n.begin(), n.end(), e + 2);
    }
    fmt->SetEntry(block.data(), block.data() + 16 * GetParam().blockEntries);
    EXPECT_EQ(fmt->RecordLength(), 16 * GetParam().records);
    EXPECT_EQ(fmt->NameLength(), GetParam().name.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fmt->Name()), fmt->NameLength()), GetParam().name);
    EXPECT_EQ(fmt->Inode(), GetParam().inode);
    // The record must be at least as long as the format's own size for a name of this length.
    EXPECT_GE(fmt->RecordLength(), fmt->SizeForName(fmt->NameLength()));
}

// Fills the name field completely, which leaves no zero to end the name.
const std::string k14 = "abcdefghijklmn";

// Needs a non-empty s, or the loop never ends. For k14 and 256 it joins 19 copies (266 characters)
// and cuts the last one to four.
std::string Repeated(const std::string& s, std::size_t length) {
    std::string out;
    while (out.size() < length) out += s;
    return out.substr(0, length);
}

// In "twenty" the first entry continues into the second, giving 14 + 6 characters, 32 bytes and
// inode 9; the entry "b" behind it must not be joined on. In "longest" all 19 written entries
// continue, so the filler in slot 20 ends the chain with inode 0xEEEE: the record spans 320 bytes
// although the name stops at 256.
INSTANTIATE_TEST_SUITE_P(
    Entries, SysvChain,
    ::testing::Values(Chain{"short", {{5, "a.txt"}, {6, "b"}}, 4, 1, "a.txt", 5},
                      Chain{"fourteen", {{7, k14}, {6, "b"}}, 4, 1, k14, 7},
                      Chain{"twenty", {{0xFFFF, k14}, {9, "opqrst"}, {6, "b"}}, 4, 2, k14 + "opqrst", 9},
                      Chain{"twenty_eight", {{0xFFFF, k14}, {9, k14}, {6, "b"}}, 4, 2, k14 + k14, 9},
                      // A chain the block ends before its last entry is a free record up to the end.
                      Chain{"cut_by_the_block_end", {{0xFFFF, k14}, {0xFFFF, k14}}, 2, 2, k14 + k14, 0},
                      // A deleted long name: the chain's last entry holds inode 0.
                      Chain{"deleted", {{0xFFFF, k14}, {0, "xy"}}, 4, 2, k14 + "xy", 0},
                      // At most 256 characters, however long the chain.
                      Chain{"longest",
                            std::vector<std::pair<std::uint16_t, std::string>>(19, {0xFFFF, k14}), 20, 20,
                            Repeated(k14, 256), 0xEEEE}),
    [](const ::testing::TestParamInfo<Chain>& info) { return std::string(info.param.what); });

}  // namespace
