// Library frame and drive discovery against simulated recorders.
#include <cstring>

#include "Corv_Core.h"
#include "sim_fixture.h"

namespace {

using kit::aspi::SimDriveConfig;
using kit::aspi::SimFault;
using orvtest::SimTest;
namespace profile = kit::aspi::profile;

// Shares the fixture set-up of SimTest. The tests attach simulated units first and call Init()
// afterwards, because discovery runs during initialisation and numbers the drives it finds from 1.
// Two tests call orvInit directly, since they vary its arguments.
class CoreTest : public SimTest {};

// An empty bus is not an error: zero drives fit the null list, so the query returns 0. Drive 1 is
// then beyond the range of 0 drives and gives status 15.
TEST_F(CoreTest, InitSucceedsWithoutAnyRecorder) {
    Init();
    uint8_t count = 0;
    EXPECT_EQ(orvGetDrives(nullptr, &count), 0u);
    EXPECT_EQ(count, 0);
    ORV_BURNER_INFO info;
    EXPECT_EQ(orvGetBurnerInfo(1, &info), 15u);
    EXPECT_TRUE(Logged("drive 1 is out of range 0"));
}

// The second argument of orvInit is 0 here, so the library initialises but g__PCorv_Core stays
// null. The calls below must test that pointer before anything else and answer 1352.
TEST_F(CoreTest, WithoutCoreEveryDriveFunctionAnswers1352) {
    ASSERT_EQ(orvInit(16, 0, orvtest::CollectLog), 0u);
    EXPECT_EQ(g__PCorv_Core, nullptr);
    uint8_t count = 0;
    ORV_MEDIA_INFO media;
    ORV_TOC toc;
    uint8_t buf[2048];
    uint32_t fb;
    uint16_t ws;
    EXPECT_EQ(orvGetDrives(nullptr, &count), 1352u);
    EXPECT_EQ(orvGetMediaInfo(1, &media), 1352u);
    EXPECT_EQ(orvSetSpeeds(1, 0xFFFF, 0xFFFF), 1352u);
    EXPECT_EQ(orvRead(1, buf, sizeof buf, 0, 1), 1352u);
    EXPECT_EQ(orvGetTOC(1, &toc), 1352u);
    EXPECT_EQ(orvAbort(), 1352u);
    EXPECT_EQ(orvGetSessionInfo(&fb, &ws, nullptr), 1352u);
    EXPECT_TRUE(Logged("orvGetMediaInfo(): g__PCorv_Core was NOT created\n"));
    EXPECT_TRUE(Logged("orvReadBlocks") || Logged("orvRead(): g__PCorv_Core was NOT created\n"));
}

TEST_F(CoreTest, InitCoreRulesAndCacheLimit) {
    EXPECT_EQ(orvInit(1025, 1, orvtest::CollectLog), 87u);
    EXPECT_EQ(g__PCorv_Core, nullptr);
    // The cache limit is checked before any set-up, so a refused call leaves neither a core nor an
    // initialised OsWrap behind. 1024 is the largest accepted value.
    EXPECT_FALSE(OsWrap_IsInitialized());
    EXPECT_TRUE(Logged("cache objects out of range ( 1025 > 1024 )"));
    ASSERT_EQ(orvInit(1024, 1, orvtest::CollectLog), 0u);
    Corv_Core* first = g__PCorv_Core;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(orvInit(16, 1, orvtest::CollectLog), 0u);  // keeps the first core
    EXPECT_EQ(g__PCorv_Core, first);
    // Initialisations are not counted: two calls succeeded, yet one orvDone removes the core.
    EXPECT_EQ(orvDone(), 0u);
    EXPECT_EQ(g__PCorv_Core, nullptr);
}

TEST_F(CoreTest, DiscoverySkipsNonOpticalUnitsAndNumbersWithoutGaps) {
    SimDriveConfig disk = SimDriveConfig::DvdWriter();
    disk.peripheralType = 0;
    Attach(0, disk);       // a hard disk at adapter 0 target 0
    Attach(1);             // DVD writer at target 1
    // Address 17 is adapter 2, target 1 with eight targets to an adapter: 2 * 8 + 1 = 17.
    auto second = Attach(17, SimDriveConfig::CdWriter());  // adapter 2 target 1
    Init();
    uint8_t count = 0;
    EXPECT_EQ(orvGetDrives(nullptr, &count), 8u);
    EXPECT_EQ(count, 2);
    uint8_t drives[2] = {};
    // A list that is too short gives status 8 and count is overwritten with the number needed.
    // That is why the next call, with count now 2, succeeds without setting it again.
    count = 1;
    EXPECT_EQ(orvGetDrives(drives, &count), 8u);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(orvGetDrives(drives, &count), 0u);
    EXPECT_EQ(drives[0], 1);
    EXPECT_EQ(drives[1], 2);
    EXPECT_EQ(g__PCorv_Core->Drive(1)->AddressIndex(), 1u);
    EXPECT_EQ(g__PCorv_Core->Drive(2)->AddressIndex(), 17u);
    EXPECT_TRUE(Logged("Device 2 from 2, Vendor Id <KITSIM  >, Product Id <CD-RW RECORDER  >, Burner flags "
                       "0x00000003, Internal number 17\n"));
    EXPECT_EQ(second->CountOpcode(0x12), 2u);  // one INQUIRY to open, one to describe
}

// The flags build up by drive kind. Without GET CONFIGURATION the DVD writer drops from 0x7F to
// 0x1F, losing 0x20 and 0x40; without DVD+RW writing it loses only 0x40.
TEST_F(CoreTest, BurnerFlagsPerDriveKind) {
    SimDriveConfig noConfig = SimDriveConfig::DvdWriter();
    noConfig.getConfiguration = false;
    SimDriveConfig plusROnly = SimDriveConfig::DvdWriter();
    plusROnly.writeDvdPlusRw = false;
    struct Case {
        const char* name;
        SimDriveConfig config;
        uint32_t flags;
    } cases[] = {
        {"cd writer", SimDriveConfig::CdWriter(), 0x03},
        {"dvd writer", SimDriveConfig::DvdWriter(), 0x7F},
        {"bd writer", SimDriveConfig::BdWriter(), 0x1FF},
        {"reader", SimDriveConfig::ReadOnly(), 0x00},
        {"no get configuration", noConfig, 0x1F},
        {"dvd+r only", plusROnly, 0x3F},
    };
    uint32_t index = 0;
    for (auto& c : cases) Attach(index++, c.config);
    Init();
    for (uint32_t i = 0; i < index; ++i) {
        ORV_BURNER_INFO info;
        // The 0xEE fill makes the zero checks on the ends of the two strings meaningful: those
        // zeros must come from the call.
        std::memset(&info, 0xEE, sizeof info);
        ASSERT_EQ(orvGetBurnerInfo(i + 1, &info), 0u) << cases[i].name;
        EXPECT_EQ(info.BurnerFlags, cases[i].flags) << cases[i].name;
        EXPECT_STREQ(info.VendorId, "KITSIM  ");
        EXPECT_EQ(info.VendorId[1023], 0);
        EXPECT_EQ(info.ProductId[100], 0);
    }
    EXPECT_TRUE(Logged("Corv_Device::Corv_Device(): WARNING! GetConfiguration( DVD+RW ) failed\n"));
    EXPECT_TRUE(Logged("Corv_Device::Corv_Device(): WARNING! GetConfiguration( DVD+R ) failed\n"));
    EXPECT_TRUE(Logged("Corv_Device::Corv_Device(): WARNING! GetConfiguration( BD Write ) failed\n"));
    EXPECT_TRUE(Logged("WARNING! 4 UCHARs of DVD+RW response is less then expected 12 UCHARs"));
    // Drive numbers use the low 8 bits.
    ORV_BURNER_INFO info;
    // 257 & 0xFF is 1, so this reaches the CD writer attached first. 0 and 7, one past the six
    // drives, are refused.
    ASSERT_EQ(orvGetBurnerInfo(257, &info), 0u);
    EXPECT_EQ(info.BurnerFlags, 0x03u);
    EXPECT_EQ(orvGetBurnerInfo(0, &info), 15u);
    EXPECT_EQ(orvGetBurnerInfo(index + 1, &info), 15u);
}

TEST_F(CoreTest, FailingInquiryOrModeSenseDropsTheUnit) {
    auto a = Attach(0);
    a->AddFault(SimFault::SenseOn(0x12, 5, 0x24, 0, 2));  // the describing INQUIRY
    auto b = Attach(1);
    // 0x5A is MODE SENSE(10). Both faulty units are dropped, so the unit at address 2 becomes
    // drive 1.
    b->AddFault(SimFault::SenseOn(0x5A, 5, 0x24, 0));
    Attach(2);
    Init();
    EXPECT_EQ(g__PCorv_Core->DriveCount(), 1u);
    EXPECT_EQ(g__PCorv_Core->Drive(1)->AddressIndex(), 2u);
    EXPECT_TRUE(Logged("Corv_Device::Corv_Device(): EXITing with failure, Inquiry("));
}

TEST_F(CoreTest, SessionFrameNeedsAnOpenSession) {
    Attach(0);
    Init();
    uint32_t fb = 0;
    uint16_t ws = 0;
    EXPECT_EQ(orvSetCriticalCallback(nullptr, nullptr), 1352u);
    EXPECT_EQ(orvSetStatisticCallback(nullptr, nullptr), 1352u);
    EXPECT_EQ(orvGetSessionInfo(&fb, &ws, nullptr), 1352u);
    EXPECT_EQ(orvCloseFile(), 1352u);
    // Emptying the log here lets the size check count only the two lines written by the next call.
    log.clear();
    EXPECT_EQ(orvQuerySessionInfo(&fb, &ws), 1352u);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("orv\\orv:"), std::string::npos);
    EXPECT_EQ(log[1], "Exiting  with failure, error code 1352(0x0548).\n");
    EXPECT_EQ(orvAbort(), 0u);
    EXPECT_EQ(g__PCorv_Core->m_Abort, 1u);
    // While a session holds the core, drive operations are refused and the frame calls accepted.
    g__PCorv_Core->m_Busy = 1;
    // The session state is set by hand, with no session opened, so the test must also reset both
    // fields at its end.
    g__PCorv_Core->m_SessionOpen = true;
    ORV_MEDIA_INFO media;
    EXPECT_EQ(orvGetMediaInfo(1, &media), 1352u);
    EXPECT_EQ(orvSetSpeeds(1, 1, 1), 1352u);
    EXPECT_EQ(orvCloseFile(), 0u);
    EXPECT_EQ(orvGetSessionInfo(&fb, &ws, nullptr), 0u);
    EXPECT_EQ(ws, 176);
    uint8_t buf[2048];
    EXPECT_NE(orvRead(1, buf, sizeof buf, 0, 1), 1352u);  // reading ignores the busy flag
    g__PCorv_Core->m_Busy = 0;
    g__PCorv_Core->m_SessionOpen = false;
}

TEST_F(CoreTest, ReadArgumentChecks) {
    Attach(0);
    Init();
    uint8_t buf[4096];
    log.clear();
    EXPECT_EQ(orvRead(1, buf, 0, 0, 1), 87u);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "orvRead(): Buffer size is zero ( 0 ), this is not allowed, status 87 ( 0x57 )\n");
    // Two blocks need 4096 bytes. The check uses the size passed, 2048, not the real length of
    // buf.
    EXPECT_EQ(orvReadBlocks(1, buf, 2048, 0, 2), 87u);  // two blocks do not fit
    EXPECT_EQ(orvRead(2, buf, 2048, 0, 1), 15u);
}

}  // namespace
