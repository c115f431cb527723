// Erasing and formatting rewritable discs, with the progress polls of the long operations.
#include <cstring>
#include <vector>

#include "Corv_Core.h"
#include "record_fixture.h"
#include "sim_fixture.h"

namespace {

using kit::aspi::SimDriveConfig;
using orvtest::Burn;
using orvtest::NumberedImage;
using orvtest::Significant;
using orvtest::SimTest;
namespace profile = kit::aspi::profile;

// Erases simulated rewritable discs with orvErase and judges the result by the recorder's command
// log, the library's messages and the disc afterwards. SetUp starts a BD writer whose long
// operations stay in progress for several polls, so the waiting is exercised as well. The tests
// insert a disc, clear the log where earlier commands would interfere, erase, and then read the
// log directly or through First(). The last test covers refused erases and an erase during an open
// session.
class EraseTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        SimDriveConfig config = SimDriveConfig::BdWriter();
        config.progressPolls = 6;
        Start(config);
    }
    const kit::aspi::SimCommand* First(uint8_t opcode) {
        // The returned pointer points into this copy, so it survives a ClearLog() but not the next
        // call of First(), which replaces the copy.
        log_ = sim->Log();
        for (auto& c : log_)
            if (c.Opcode() == opcode) return &c;
        return nullptr;
    }
    std::vector<kit::aspi::SimCommand> log_;
};

TEST_F(EraseTest, MethodByDiscTypeWithEjectAndProgress) {
    struct Case {
        const char* name;
        uint16_t profile;
        bool formatted;
        // Bit 0 asks for the minimal erase and bit 1 for the eject: 3 gives BLANK byte 1 as 0x11
        // (IMMED 10h plus type 1) and a START STOP pair, while 0 gives 0x10 and no eject.
        uint32_t flags;
        const char* commands;
        uint8_t blankByte1;  // BLANK byte 1, when BLANK is sent
        const char* log;
    } cases[] = {
        {"cd-rw minimal", profile::kCdRw, false, 1, "A1", 0x11, "Erasing as CD-RW or DVD-RW"},
        {"cd-rw full", profile::kCdRw, false, 0, "A1", 0x10, "Eject skipped by user"},
        {"dvd-rw minimal and eject", profile::kDvdRwSequential, false, 3, "A1 1B/1 1B/2", 0x11, "Ejecting the disc..."},
        {"dvd-rw full and eject", profile::kDvdRwSequential, false, 2, "A1 1B/1 1B/2", 0x10, "Erasing as CD-RW or DVD-RW"},
        {"dvd+rw", profile::kDvdPlusRw, true, 1, "04 W 35 5B/2", 0, "Erasing as DVD+RW"},
        {"dvd-ram", profile::kDvdRam, true, 1, "04", 0, "Erasing as DVD-RAM"},
        {"bd-re", profile::kBdRe, true, 1, "04", 0, "Erasing as DVD-RAM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ASSERT_TRUE(sim->InsertBlank(c.profile, 5000, "", c.formatted));
        // Sequential discs are recorded first so that there is something to erase. The log is
        // cleared after this, or the burn's own commands would show up in the comparison.
        if (!c.formatted) {
            auto data = NumberedImage(20);
            ASSERT_EQ(Burn(1, 0x84, data, 20).close, 0u);
            ASSERT_FALSE(sim->Disc().tracks.empty());
        }
        sim->ClearLog();
        ASSERT_EQ(orvErase(1, c.flags), 0u);
        EXPECT_EQ(Significant(sim->Log()), c.commands);
        EXPECT_TRUE(Logged(c.log));
        EXPECT_FALSE(sim->OperationPending());
        EXPECT_EQ(g__PCorv_Core->m_Busy, 0u);
        // Progress: the drive answered "in progress" until the operation ended, and the library polled.
        size_t inProgress = 0;
        // Sense key 2 with ASC 04h is the not-ready answer of a drive that is still working.
        for (auto& cmd : sim->Log())
            if (cmd.senseKey == 2 && cmd.asc == 0x04) inProgress++;
        EXPECT_GE(inProgress, 5u);
        if (c.blankByte1) {
            const auto* blank = First(0xA1);
            ASSERT_NE(blank, nullptr);
            EXPECT_EQ(blank->cdb[1], c.blankByte1);
            EXPECT_EQ(std::vector<uint8_t>(blank->cdb.begin() + 2, blank->cdb.begin() + 6), std::vector<uint8_t>(4, 0));
        }
        // The eject has left the tray open, so the media check at the end of the loop has no disc
        // to read.
        if (c.flags & 2) {
            EXPECT_TRUE(sim->TrayOpen());
            continue;
        }
        // BD-RE reports its formatted size as recorded; the others are empty again.
        if (c.profile == profile::kBdRe) continue;
        ORV_MEDIA_INFO media;
        ASSERT_EQ(orvGetMediaInfo(1, &media), 0u);
        EXPECT_EQ(media.RecordedSize, 0u);
    }
}

TEST_F(EraseTest, FormatParameterLists) {
    sim->InsertBlank(profile::kDvdPlusRw, 5000, "", true);
    ASSERT_EQ(orvErase(1, 1), 0u);
    const auto* f = First(0x04);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->cdb[1], 0x11);  // format data, format code 1
    // A four-byte header (0x82, descriptor length 8) is followed by one descriptor: the block
    // count at its maximum, then format type 26h shifted left by two, which gives 0x98.
    EXPECT_EQ(f->dataOut, (std::vector<uint8_t>{0x00, 0x82, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x98, 0x00, 0x00, 0x00}));

    sim->InsertBlank(profile::kDvdRam, 70000, "", true);
    // First() returns the earliest match, so without this it would find the FORMAT UNIT sent for
    // the DVD+RW.
    sim->ClearLog();
    ASSERT_EQ(orvErase(1, 1), 0u);
    f = First(0x04);
    ASSERT_NE(f, nullptr);
    // The block count of the first capacity descriptor (70000 = 0x11170).
    EXPECT_EQ(f->dataOut, (std::vector<uint8_t>{0x00, 0x82, 0x00, 0x08, 0x00, 0x01, 0x11, 0x70, 0x00, 0x00, 0x08, 0x00}));
}

TEST_F(EraseTest, FailuresAndBusyCore) {
    sim->InsertBlank(profile::kCdR);
    EXPECT_EQ(orvErase(1, 1), 1117u);  // BLANK refused by a write-once disc
    EXPECT_TRUE(Logged("Corv_Core::Erase(): EXITing with failure, Erase( 0x00000001 ) failed"));
    EXPECT_EQ(g__PCorv_Core->m_Busy, 0u);
    EXPECT_EQ(orvErase(2, 1), 15u);
    sim->InsertBlank(profile::kCdRw);
    ASSERT_EQ(orvOpenSession(1, 0x80, 1), 0u);
    // The open session makes the erase fail. After orvAbort the close reports 995 but still frees
    // the core, so the same erase then succeeds.
    EXPECT_EQ(orvErase(1, 1), 1352u);
    EXPECT_EQ(orvAbort(), 0u);
    EXPECT_EQ(orvCloseSession(), 995u);
    EXPECT_EQ(orvErase(1, 1), 0u);
}

}  // namespace
