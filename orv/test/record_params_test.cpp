// Write parameters, buffer underrun protection, cue sheets and the drive-specific flush and close rules
// as they reach the recorder.
#include <cstring>
#include <vector>

#include "Corv_Core.h"
#include "record_fixture.h"
#include "sim_fixture.h"

namespace {

using kit::aspi::SimDriveConfig;
using orvtest::Burn;
using orvtest::NumberedImage;
using orvtest::SimTest;
namespace profile = kit::aspi::profile;

// Opens sessions and burns on simulated drives, then inspects the bytes the library sent for write
// parameters, cue sheets, cache flushes and closes. SentWriteParameters and Cdbs pick these out of
// the recorder's log, so tests that compare them clear the log or start a fresh recorder before
// each case. Disc type, mode bits and drive identity vary by table row, and injected faults and
// audio data cover the remaining paths. Each test has to call Start, or attach a drive and call
// Init, before it inserts a disc.
class ParamsTest : public SimTest {
protected:
    void Start(SimDriveConfig config = SimDriveConfig::BdWriter()) { SimTest::Start(config); }
    // The page 05h of the first MODE SELECT of the log.
    std::vector<uint8_t> SentWriteParameters() {
        // The mode parameter list has an eight-byte header, so the page code is byte 8; the mask
        // drops the flag bits above it. The result starts at the page, so its indexes are page
        // offsets.
        for (auto& c : sim->Log())
            if (c.Opcode() == 0x55 && c.dataOut.size() > 10 && (c.dataOut[8] & 0x3F) == 0x05)
                return std::vector<uint8_t>(c.dataOut.begin() + 8, c.dataOut.end());
        return {};
    }
    // Returns copies in the order sent, so they stay valid when the log is cleared.
    std::vector<std::vector<uint8_t>> Cdbs(uint8_t opcode) {
        std::vector<std::vector<uint8_t>> out;
        for (auto& c : sim->Log())
            if (c.Opcode() == opcode) out.push_back(c.cdb);
        return out;
    }
};

TEST_F(ParamsTest, WriteParametersPageByDiscType) {
    struct Case {
        const char* name;
        uint16_t profile;
        bool formatted;
        // The rows show the bits at work: 0x80 turns on BUFE, 0x04 multisession, 0x02 test writing
        // and 0x01 session-at-once. So 0x86 on a CD-R gives 0x40 + 0x10 + 0x01 = 0x51 in byte 2.
        // The DVD-RAM and DVD+R rows also use 0x86 but expect the test bit clear.
        uint32_t mode;
        uint8_t dataType;
        uint8_t byte2, byte3, byte4, byte5, byte8;
    } cases[] = {
        // byte 2: BUFE 40h, LS_V 20h, test 10h, write type; byte 3: multisession C0h, track mode;
        // byte 4: data block type; byte 5: link size; byte 8: session format.
        {"cd-r tao", profile::kCdR, false, 0x80, 1, 0x41, 0x04, 0x08, 0, 0x00},
        {"cd-r sao", profile::kCdR, false, 0x81, 1, 0x42, 0x04, 0x00, 0, 0x00},
        {"cd-r tao test multisession", profile::kCdR, false, 0x86, 1, 0x51, 0xC4, 0x08, 0, 0x00},
        {"cd-r tao mode 2", profile::kCdR, false, 0x80, 2, 0x41, 0x04, 0x0A, 0, 0x20},
        {"cd-r tao audio", profile::kCdR, false, 0x80, 0, 0x41, 0x00, 0x00, 0, 0x00},
        {"dvd-r single session", profile::kDvdR, false, 0x82, 1, 0x72, 0x05, 0x08, 16, 0x00},
        {"dvd-rw multisession", profile::kDvdRwSequential, false, 0x84, 1, 0x60, 0xC5, 0x08, 16, 0x00},
        {"dvd-ram", profile::kDvdRam, true, 0x86, 1, 0x41, 0xC4, 0x08, 0, 0x00},
        {"dvd+r", profile::kDvdPlusR, false, 0x86, 1, 0x42, 0xC4, 0x00, 0, 0x00},
        {"bd-re", profile::kBdRe, true, 0x880, 1, 0x41, 0xC4, 0x08, 0, 0x00},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim->InsertBlank(c.profile, 0, "", c.formatted));
        sim->ClearLog();
        ASSERT_EQ(orvOpenSession(1, c.mode, c.dataType), 0u);
        std::vector<uint8_t> p = SentWriteParameters();
        // Guards the indexing below, which reads up to byte 51.
        ASSERT_GE(p.size(), 52u);
        EXPECT_EQ(p[0], 0x05);
        EXPECT_EQ(p[2], c.byte2);
        EXPECT_EQ(p[3], c.byte3);
        EXPECT_EQ(p[4] & 0x0F, c.byte4);
        EXPECT_EQ(p[5], c.byte5);
        EXPECT_EQ(p[8], c.byte8);
        EXPECT_EQ(std::vector<uint8_t>(p.begin() + 48, p.begin() + 52), std::vector<uint8_t>(4, 0));
        EXPECT_EQ(p[15] * 256 + p[16], 150);  // the drive's audio pause length is kept
        // Ends the session without recording, so the next row can insert its disc and open a
        // session on an idle core.
        ASSERT_EQ(orvAbort(), 0u);
        orvCloseSession();
    }
}

TEST_F(ParamsTest, JustLinkIsEnabledWhenTheVendorPageOffersIt) {
    Start();
    sim->InsertBlank(profile::kCdR);
    // Page 30h offering JustLink (byte 2 bit 0), put there as a drive would have it.
    uint8_t select[24] = {0, 22, 0, 0, 0, 0, 0, 0, 0x30, 14, 0x01};
    kit::aspi::ExecRequest r;
    r.flags = kit::aspi::kFlagDataOut;
    r.cdbLength = 10;
    r.cdb[0] = 0x55;
    r.cdb[1] = 0x10;
    r.cdb[8] = sizeof select;
    r.buffer = select;
    r.bufferLength = sizeof select;
    // Sent straight to the recorder, past the library. The log is cleared afterwards so that this
    // command is not taken for one of the library's.
    ASSERT_EQ(sim->Execute(r), kit::aspi::kStatusComplete);
    sim->ClearLog();
    ASSERT_EQ(orvOpenSession(1, 0x80, 1), 0u);
    EXPECT_TRUE(Logged("Enabling JustLink Buffer Underrun Protection"));
    // The drive offers the feature in byte 2; the library switches it on in byte 3.
    EXPECT_EQ(sim->ModePage(0x30)[3] & 1, 1);
    orvAbort();
    orvCloseSession();
}

TEST_F(ParamsTest, DataCueSheetOfASaoSession) {
    Start();
    sim->InsertBlank(profile::kCdR);
    auto data = NumberedImage(1000);
    ASSERT_EQ(Burn(1, 0x01, data, 1000).close, 0u);
    // Four entries of eight bytes: lead-in, pregap, track start and lead-out. The last one's time
    // is 1000 blocks plus the 150-block offset, 1150 = 15 * 75 + 25, hence 15 seconds and 25
    // frames.
    EXPECT_EQ(sim->CueSheet(),
              (std::vector<uint8_t>{0x41, 0x00, 0x00, 0x14, 0x00, 0, 0, 0, 0x41, 0x01, 0x00, 0x10, 0x00, 0, 0, 0,
                                    0x41, 0x01, 0x01, 0x10, 0x00, 0, 2, 0, 0x41, 0xAA, 0x01, 0x14, 0x00, 0, 15, 25}));
    EXPECT_TRUE(Logged("No need to close session in SAO mode"));
    EXPECT_TRUE(Logged("Updating error code to no error."));
}

TEST_F(ParamsTest, CloseSequencesOfTheDvdFamilies) {
    Start();
    auto data = NumberedImage(40);
    struct Case {
        const char* name;
        uint16_t profile;
        uint32_t mode;
        // Byte 2 is the close function, 1 for a track and 2 for a session, and byte 5 is the track
        // number. An empty list requires that no close command is sent.
        std::vector<std::vector<uint8_t>> closes;  // byte 1, byte 2, byte 5 of each CLOSE TRACK/SESSION
    } cases[] = {
        {"dvd-r multisession", profile::kDvdR, 0x84, {{1, 1, 1}, {1, 1, 2}, {1, 2, 4}}},
        {"dvd-r single", profile::kDvdR, 0x80, {}},
        {"dvd+r multisession", profile::kDvdPlusR, 0x84, {{1, 1, 1}, {1, 2, 0}}},
        {"dvd+r final", profile::kDvdPlusR, 0x80, {{1, 1, 1}, {1, 5, 0}}},
        {"dvd-rw multisession", profile::kDvdRwSequential, 0x84, {{1, 2, 0}}},
        {"cd-r tao", profile::kCdR, 0x80, {{1, 2, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim->InsertBlank(c.profile);
        sim->ClearLog();
        ASSERT_EQ(Burn(1, c.mode, data, 40).close, 0u);
        std::vector<std::vector<uint8_t>> closes;
        for (auto& cdb : Cdbs(0x5B)) closes.push_back({cdb[1], cdb[2], cdb[5]});
        EXPECT_EQ(closes, c.closes);
    }
}

TEST_F(ParamsTest, DriveQuirksOfFlushAndClose) {
    struct Case {
        const char* vendor;
        const char* product;
        uint16_t profile;
        uint8_t syncByte1;   // SYNCHRONIZE CACHE byte 1 (IMMED 02h)
        uint8_t closeByte1;  // CLOSE TRACK/SESSION byte 1 of the session close
    } cases[] = {
        {"TEAC", "CD-W56S-SERIES", profile::kCdR, 0x00, 0x01},
        {"TEAC", "CD-W540E", profile::kCdR, 0x02, 0x01},
        {"MITSUMI", "CR-4802TE", profile::kCdR, 0x00, 0x01},
        {"Memorex", "Twelve MAXX 3000", profile::kCdR, 0x00, 0x01},
        {"HP", "CD-Writer+ 9100", profile::kCdR, 0x02, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        SimDriveConfig config = SimDriveConfig::CdWriter();
        config.vendor = c.vendor;
        config.product = c.product;
        // The old drive leaves the bus and the library is shut down and started again, so that it
        // meets the new vendor and product strings.
        kit::aspi::Bus::Instance().Clear();
        sim = Attach(0, config);
        orvDone();
        Init();
        sim->InsertBlank(c.profile);
        auto data = NumberedImage(20);
        ASSERT_EQ(Burn(1, 0x80, data, 20).close, 0u);
        auto syncs = Cdbs(0x35);
        // One flush and one close are required before the first entries are read, so a repeated
        // command fails here as well.
        ASSERT_EQ(syncs.size(), 1u);
        EXPECT_EQ(syncs[0][1], c.syncByte1);
        auto closes = Cdbs(0x5B);
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0][1], c.closeByte1);
    }
}

TEST_F(ParamsTest, DvdRSynchronisationIsTriedTwice) {
    Start();
    sim->InsertBlank(profile::kDvdR);
    // The fault hits the first SYNCHRONIZE CACHE only, so the second try succeeds and the close
    // reports 0. Below, the final argument 2 makes both tries fail, and the error reaches the
    // caller as 1117.
    sim->AddFault(kit::aspi::SimFault::SenseOn(0x35, 0x03, 0x0C, 0x00, 1, 1));
    auto data = NumberedImage(20);
    ASSERT_EQ(Burn(1, 0x80, data, 20).close, 0u);
    EXPECT_EQ(Cdbs(0x35).size(), 2u);
    EXPECT_TRUE(Logged("DVD-R cache synchronization, second try"));
    sim->InsertBlank(profile::kDvdR);
    sim->AddFault(kit::aspi::SimFault::SenseOn(0x35, 0x03, 0x0C, 0x00, 1, 2));
    EXPECT_EQ(Burn(1, 0x80, data, 20).close, 1117u);
}

TEST_F(ParamsTest, AudioSessions) {
    Start(SimDriveConfig::CdWriter());
    // Track-at-once audio: 2352-byte blocks.
    sim->InsertBlank(profile::kCdR);
    auto audio = NumberedImage(30, 4, 2352);
    // Pieces are 16 whole audio blocks; the default of 32768 bytes is no multiple of 2352 and
    // would split blocks between writes.
    auto r = Burn(1, 0x80, audio, 30, nullptr, 0, 16 * 2352);
    EXPECT_EQ(r.close, 0u);
    auto disc = orvtest::DiscBytes(*sim, 0, 30);
    // DiscBytes returns 2048 bytes per block, so the first 2048 of each 2352-byte audio block are
    // compared.
    for (uint32_t b = 0; b < 30; ++b) EXPECT_EQ(std::memcmp(&disc[b * 2048], &audio[b * 2352], 2048), 0) << b;
    // Session-at-once audio has no way to receive its track table: the writer stops at once.
    sim->InsertBlank(profile::kCdR);
    sim->ClearLog();
    r = Burn(1, 0x81, audio, 30, nullptr, 0, 16 * 2352);
    // The close returns 0 although nothing was recorded; the 995 arrives through the critical
    // callback alone.
    EXPECT_EQ(r.close, 0u);
    EXPECT_EQ(r.critical, (std::vector<ORV_STATUS>{995}));
    EXPECT_TRUE(Logged("Number of tracks is 0, aborting."));
    EXPECT_EQ(sim->CountOpcode(0x2A), 0u);
}

TEST_F(ParamsTest, UnknownProfileIsOpenedAsCdR) {
    Start();
    sim->InsertBlank(0x0042, 0, "", true);  // BD-R random recording: disc type 0
    // Disc type 0 does not stop the open; the log message shows that type 2 is used instead.
    ASSERT_EQ(orvOpenSession(1, 0x80, 1), 0u);
    EXPECT_TRUE(Logged("Inserted disc type 2"));
    orvAbort();
    orvCloseSession();
}

}  // namespace
