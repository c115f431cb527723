// The single-file ISO 9660 packet: its structures, where it lands, and the file behind it.
#include <cstring>
#include <string>
#include <vector>

#include "Corv_Core.h"
#include "record_fixture.h"
#include "sim_fixture.h"
#include "base/ByteOrder.h"

namespace {

using orvtest::Burn;
using orvtest::DiscBytes;
using orvtest::NumberedImage;
using orvtest::SimTest;
namespace profile = kit::aspi::profile;

// Records one file behind a generated 21-block ISO 9660 packet and reads both back from the
// simulated disc. ExpectPacket checks the descriptors, directory and path tables of a session,
// with block addresses counted from the disc's start rather than the session's. The tests apply it
// to a blank disc, an overlong name and an appended session, and the last one checks the
// identifier text of FormatPacketGuid on its own.
class PacketTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        Start(kit::aspi::SimDriveConfig::CdWriter());
    }
    // Checks the packet of a session starting at base holding a file of `blocks` named `name`.
    void ExpectPacket(uint32_t base, uint32_t blocks, const std::string& name) {
        auto p = DiscBytes(*sim, base, 21);
        const uint8_t* pvd = &p[16 * 2048];
        EXPECT_EQ(pvd[0], 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pvd + 1), 5), "CD001");
        // The volume size counts from block 0 of the disc, so it includes base: 100 blocks at base
        // 0 give 121. It is stored little-endian first, then big-endian.
        EXPECT_EQ(Vexl::LoadLe32(pvd + 80), base + blocks + 21);
        EXPECT_EQ(Vexl::LoadBe32(pvd + 84), base + blocks + 21);
        // A path table with just the root takes 10 bytes: eight fixed, a one-byte identifier and
        // one of padding.
        EXPECT_EQ(Vexl::LoadLe32(pvd + 132), 10u);
        // Within the packet the descriptor is block 16, the terminator 17, the root directory 18,
        // the little-endian path table 19, the big-endian one 20, and the file follows at 21.
        EXPECT_EQ(Vexl::LoadLe32(pvd + 140), base + 19);
        EXPECT_EQ(Vexl::LoadBe32(pvd + 148), base + 20);
        EXPECT_EQ(Vexl::LoadLe32(pvd + 156 + 2), base + 18);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pvd + 190)).rfind(name + "-", 0), 0u);
        EXPECT_EQ(pvd[881], 1);
        EXPECT_EQ(p[17 * 2048], 0xFF);
        const uint8_t* dir = &p[18 * 2048];
        EXPECT_EQ(dir[0], 34);
        EXPECT_EQ(dir[33], 0);
        EXPECT_EQ(std::memcmp(dir, dir + 34, 33), 0);  // "." and ".." differ only in the identifier
        EXPECT_EQ(dir[34 + 33], 1);
        const uint8_t* file = dir + 68;
        size_t n = name.size();
        // Directory records have even lengths. IMAGE.ISO has 9 characters and gives 33 + 9 = 42;
        // NEXT.BIN has 8 and needs a pad byte, 34 + 8 = 42.
        EXPECT_EQ(file[0], n % 2 == 0 ? 34 + n : 33 + n);
        EXPECT_EQ(Vexl::LoadLe32(file + 2), base + 21);
        EXPECT_EQ(Vexl::LoadLe32(file + 10), blocks * 2048);
        EXPECT_EQ(file[25], 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(file + 33), file[32]), name);
        const uint8_t* lpt = &p[19 * 2048];
        EXPECT_EQ(Vexl::LoadLe32(lpt + 2), base + 18);
        const uint8_t* mpt = &p[20 * 2048];
        EXPECT_EQ(Vexl::LoadBe32(mpt + 2), base + 18);
    }
};

TEST_F(PacketTest, BlankDiscGetsThePacketAndTheFileBehindIt) {
    sim->InsertBlank(profile::kCdR);
    auto data = NumberedImage(100);
    auto r = Burn(1, 0x88, data, 100, nullptr, 1, 32768, "image.iso");
    ASSERT_EQ(r.close, 0u);
    EXPECT_EQ(r.nwa, 21u);
    ASSERT_FALSE(r.percents.empty());
    EXPECT_EQ(r.percents.back(), 100);
    ExpectPacket(0, 100, "IMAGE.ISO");
    EXPECT_EQ(DiscBytes(*sim, 21, 100), data);
    // Exactly the declared data is accepted.
    EXPECT_EQ(sim->Disc().tracks.at(0).recorded, 121u);
}

TEST_F(PacketTest, LongNameIsCutToThirteenCharacters) {
    sim->InsertBlank(profile::kCdR);
    auto data = NumberedImage(3);
    ASSERT_EQ(Burn(1, 0x88, data, 3, nullptr, 1, 32768, "rescue-system-image.iso").close, 0u);
    // The name is upper-cased, and the cut takes the extension with it.
    ExpectPacket(0, 3, "RESCUE-SYSTEM");
}

TEST_F(PacketTest, AppendedSessionCarriesItsPacketAtItsOwnStart) {
    sim->InsertBlank(profile::kCdR);
    auto first = NumberedImage(60, 1);
    ASSERT_EQ(Burn(1, 0x84, first, 60).close, 0u);
    // Read before the second burn, because that burn adds a session and the value would no longer
    // be this one's start.
    uint32_t start = sim->Disc().nextSessionStart;
    auto data = NumberedImage(40, 2);
    auto r = Burn(1, 0x8C, data, 40, nullptr, 1, 32768, "next.bin");
    ASSERT_EQ(r.close, 0u);
    EXPECT_EQ(r.nwa, start + 21);
    ExpectPacket(start, 40, "NEXT.BIN");
    EXPECT_EQ(DiscBytes(*sim, start + 21, 40), data);
    EXPECT_EQ(DiscBytes(*sim, 0, 60), first);  // the first session is untouched
}

TEST(PacketGuidTest, NameSizeAndTime) {
    char a[128], b[128], small[12];
    FormatPacketGuid(a, sizeof a, "X.BIN", 121, 0x5F000000);
    FormatPacketGuid(b, sizeof b, "X.BIN", 121, 0x5F000001);
    EXPECT_STREQ(a, "X.BIN-00000079-5F000000");
    EXPECT_STRNE(a, b);  // two sessions in different seconds
    FormatPacketGuid(small, sizeof small, "X.BIN", 121, 0);
    // The 12 bytes are filled to the end with no terminator, so the text is built with an explicit
    // length. The size 121 is 00000079 in hex, of which six digits fit.
    EXPECT_EQ(std::string(small, sizeof small), "X.BIN-000000");
    EXPECT_EQ(a[127], 0);
}

}  // namespace
