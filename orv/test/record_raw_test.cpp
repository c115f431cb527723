// Raw sectors and cue sheets: CD times, sector headers, the ECMA-130 scrambler against known bytes,
// the data and audio cue sheets, and session-at-once raw recordings judged by the simulated recorder,
// which descrambles every sector and checks its header.
#include <cstring>
#include <vector>

#include "Corv_Core.h"
#include "Corv_RawSector.h"
#include "record_fixture.h"
#include "sim_fixture.h"

namespace {

using orvtest::Burn;
using orvtest::NumberedImage;
using orvtest::SimTest;
namespace profile = kit::aspi::profile;

// Checks the raw-sector helpers against fixed values, then uses them to build sectors for whole
// recordings. Time conversion, sector headers, scrambling and cue sheets are pure functions and
// are tested without a drive. The recording test hands the library unscrambled sectors with
// headers made by the same helper, and reads the plain user data back from the simulated CD
// writer. Its cue sheet bytes can be compared with those the helper tests expect.
TEST(RawSectorTest, TimesOfLbas) {
    struct Case {
        int32_t lba;
        uint8_t m, s, f;
        uint32_t result;
    } cases[] = {
        {0, 0, 2, 0, 1},          {-150, 0, 0, 0, 1},       {-151, 99, 59, 74, 1},    {-45150, 90, 0, 0, 1},
        {-45151, 0xFF, 0xFF, 0xFF, 0}, {404849, 89, 59, 74, 1}, {404850, 90, 0, 0, 0},  {449999, 100, 1, 74, 0},
        {450000, 0xFF, 0xFF, 0xFF, 0}, {1000, 0, 15, 25, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lba);
        uint8_t msf[3];
        EXPECT_EQ(orvraw::LBAToMSF(c.lba, msf), c.result);
        EXPECT_EQ(std::vector<uint8_t>(msf, msf + 3), (std::vector<uint8_t>{c.m, c.s, c.f}));
        uint8_t bcd[3];
        EXPECT_EQ(Corv_Core::LBAToMSFBCD(c.lba, bcd), c.result);
        // The 0xFF filler of a refused LBA is no decimal time, so those rows skip the BCD
        // comparison.
        if (c.m != 0xFF) {
            EXPECT_EQ(bcd[0], orvraw::ToBCD(c.m));
            EXPECT_EQ(orvraw::FromBCD(bcd[1]), c.s);
            EXPECT_EQ(orvraw::FromBCD(bcd[2]), c.f);
        }
    }
    uint8_t bcd[3];
    Corv_Core::LBAToMSFBCD(449999, bcd);
    EXPECT_EQ(bcd[0], 0x00);  // minute 100 has no BCD form
    EXPECT_EQ(orvraw::ToBCD(59), 0x59);
    EXPECT_EQ(orvraw::FromBCD(0x74), 74);
}

TEST(RawSectorTest, HeaderAndScrambler) {
    uint8_t sector[2352] = {};
    // LBA 16 lies at 166 frames, 2 seconds and 16 frames, so the header holds 00 02 16 in BCD
    // after the 12 sync bytes, then the mode.
    orvraw::MakeRawSectorHeader(sector, 16, 1);
    EXPECT_EQ(std::vector<uint8_t>(sector, sector + 16),
              (std::vector<uint8_t>{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02,
                                    0x16, 0x01}));
    // The first bytes of the ECMA-130 Annex B sequence.
    const uint8_t known[32] = {0x01, 0x80, 0x00, 0x60, 0x00, 0x28, 0x00, 0x1E, 0x80, 0x08, 0x60,
                               0x06, 0xA8, 0x02, 0xFE, 0x81, 0x80, 0x60, 0x60, 0x28, 0x28, 0x1E,
                               0x9E, 0x88, 0x68, 0x66, 0xAE, 0xAA, 0xFC, 0x7F, 0x01, 0xE0};
    EXPECT_EQ(std::memcmp(orvraw::ScramblerSequence(), known, sizeof known), 0);
    uint8_t zero[2352] = {};
    // Scrambling is an XOR, so a sector of zeros turns into the sequence itself. It starts at byte
    // 12 and leaves the sync pattern readable.
    orvraw::ScrambleSector(zero);
    EXPECT_EQ(zero[12], 0x01);
    EXPECT_EQ(zero[13], 0x80);
    EXPECT_EQ(std::vector<uint8_t>(zero, zero + 12), std::vector<uint8_t>(12, 0));
    auto data = NumberedImage(2, 7, 2448);
    auto copy = data;
    // Each 2448-byte sector is 2352 scrambled bytes plus 96 of subchannel, so the step to the next
    // sector differs from the length scrambled.
    orvraw::ScrambleSectors(copy.data(), 2, 2448);
    EXPECT_NE(copy, data);
    EXPECT_EQ(std::memcmp(copy.data() + 2352, data.data() + 2352, 96), 0);  // subchannel bytes untouched
    // A second XOR with the same sequence restores the data, so one routine serves both
    // directions.
    orvraw::ScrambleSectors(copy.data(), 2, 2448);
    EXPECT_EQ(copy, data);
}

TEST(RawSectorTest, CueSheets) {
    uint8_t cue[32];
    ASSERT_EQ(orvraw::CompileDataCueSheet(cue, 1000, false, false, false), 32u);
    EXPECT_EQ(std::vector<uint8_t>(cue, cue + 32),
              (std::vector<uint8_t>{0x41, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x41, 0x01, 0x00,
                                    0x10, 0x00, 0x00, 0x00, 0x00, 0x41, 0x01, 0x01, 0x10, 0x00, 0x00,
                                    0x02, 0x00, 0x41, 0xAA, 0x01, 0x14, 0x00, 0x00, 15, 25}));
    // The flags change the data form, the fourth byte of each entry (3, 11, 19 and 27); the first
    // call left them all clear.
    orvraw::CompileDataCueSheet(cue, 1000, true, false, true);
    EXPECT_EQ(cue[3], 0x41);
    EXPECT_EQ(cue[11], 0x00);
    EXPECT_EQ(cue[19], 0x00);
    EXPECT_EQ(cue[27], 0x24);
    orvraw::CompileDataCueSheet(cue, 1000, false, true, false);
    EXPECT_EQ(cue[3], 0x41);
    EXPECT_EQ(cue[11], 0x40);
    EXPECT_EQ(cue[27], 0x14);

    uint8_t audio[64] = {};
    orvraw::AudioTrack tracks[2] = {{1000}, {500}};
    // From -150 track 1 starts at 0 and runs 1000 blocks. Track 2 adds a 150-block pregap, so its
    // index 1 is 1150 and the lead-out 1150 + 500 = 1650, which is 24 seconds with the offset. Six
    // entries of eight bytes make 48.
    ASSERT_EQ(orvraw::CompileAudioCueSheet(audio, sizeof audio, tracks, 2, -150), 48u);
    EXPECT_EQ(std::vector<uint8_t>(audio, audio + 48),
              (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x01, 0x00, 0, 0, 0,     // lead-in
                                    0x01, 0x01, 0x00, 0x00, 0x00, 0, 0, 0,     // track 1 at -150
                                    0x01, 0x01, 0x01, 0x00, 0x00, 0, 2, 0,     // index 1 at 0
                                    0x01, 0x02, 0x00, 0x00, 0x00, 0, 15, 25,   // track 2 at 1000
                                    0x01, 0x02, 0x01, 0x00, 0x00, 0, 17, 25,   // index 1 at 1150
                                    0x01, 0xAA, 0x01, 0x01, 0x00, 0, 24, 0}));  // lead-out at 1650
    EXPECT_EQ(orvraw::CompileAudioCueSheet(audio, 40, tracks, 2, -150), 0u);  // no room
}

class RawRecordTest : public SimTest {};

TEST_F(RawRecordTest, SessionAtOnceRawSectorsLandDescrambled) {
    Start(kit::aspi::SimDriveConfig::CdWriter());
    struct Case {
        const char* name;
        uint32_t mode;
        uint32_t sectorBytes;
        uint8_t trackForm;
    } cases[] = {{"raw", 0x11, 2352, 0x00}, {"raw with subchannel", 0x21, 2448, 0x40}};
    const uint32_t blocks = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim->InsertBlank(profile::kCdR));
        auto user = NumberedImage(blocks, 3);
        // The caller's raw sectors: header and user data, unscrambled; the library scrambles them.
        std::vector<uint8_t> raw(size_t(blocks) * c.sectorBytes, 0);
        for (uint32_t b = 0; b < blocks; ++b) {
            uint8_t* s = &raw[size_t(b) * c.sectorBytes];
            // The header carries the address where the sector has to land, b itself, which fits
            // the next writable address of 0 expected below.
            orvraw::MakeRawSectorHeader(s, static_cast<int32_t>(b), 1);
            std::memcpy(s + 16, &user[size_t(b) * 2048], 2048);
        }
        // The piece follows the sector size, so each write holds 16 whole sectors, 37632 or 39168
        // bytes.
        auto r = Burn(1, c.mode, raw, blocks, nullptr, 1, 16 * c.sectorBytes);
        EXPECT_EQ(r.open, 0u);
        EXPECT_EQ(r.nwa, 0u);  // not 150 past the pregap
        EXPECT_EQ(r.close, 0u);
        // The 150 pregap blocks are counted apart from the lead-in, which leaves 11475.
        EXPECT_EQ(sim->LeadInBlocks(), 11625u - 150u);
        EXPECT_EQ(sim->PregapBlocks(), 150u);
        EXPECT_EQ(orvtest::DiscBytes(*sim, 0, blocks), user);
        ASSERT_EQ(sim->CueSheet().size(), 32u);
        EXPECT_EQ(sim->CueSheet()[3], 0x41);
        EXPECT_EQ(sim->CueSheet()[19], c.trackForm);
        EXPECT_TRUE(sim->Disc().finalized);
    }
}

}  // namespace
