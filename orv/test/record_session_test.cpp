// Write sessions on the simulated recorder: every disc kind and mode flag, byte for byte, with the
// command sequence, progress, padding, failures and the faults mended in the session code.
#include <cstring>
#include <vector>

#include "Corv_Core.h"
#include "record_fixture.h"
#include "sim_fixture.h"

namespace {

using kit::aspi::SimDriveConfig;
using kit::aspi::SimFault;
using orvtest::Burn;
using orvtest::BurnResult;
using orvtest::Callbacks;
using orvtest::NumberedImage;
using orvtest::Significant;
using orvtest::SimTest;
namespace profile = kit::aspi::profile;

// Runs whole write sessions through Burn on a simulated recorder, then compares the returned
// statuses, the command log, the progress calls and the bytes on the simulated disc. Start must
// come first, because it attaches the recorder and initialises the library; InsertBlank then
// chooses the medium, and clearing the log just before a burn keeps earlier commands out of the
// comparison. The failure tests provoke an abort, a full disc or a sense fault, and end with a
// second burn on a fresh disc to prove that the core returned to idle. The last two tests use no
// recorder and check the buffer count limits and the cache lists directly.
class RecordTest : public SimTest {
protected:
    // Neighbours are compared with a strict greater-than, so a percentage reported twice fails
    // just like one that goes backwards. The first value must be above 0, so a session must not
    // announce 0 percent. The ASSERT guards front and back against an empty list, but it leaves
    // only this helper and the calling test goes on.
    void ExpectStrictlyGrowingTo100(const std::vector<int32_t>& p) {
        ASSERT_FALSE(p.empty());
        for (size_t i = 1; i < p.size(); ++i) EXPECT_GT(p[i], p[i - 1]);
        EXPECT_GT(p.front(), 0);
        EXPECT_EQ(p.back(), 100);
    }
};

// One row of the table below. The recorded flag has a default and stands last, so only the
// test-write row has to spell it out.
struct DiscCase {
    const char* name;
    uint16_t profile;
    bool formatted;
    uint32_t mode;
    const char* commands;  // significant commands of the whole session
    bool recorded = true;  // false for a test write
};

// The rows share one recorder and one library instance, so each row after the first also shows
// that the session before it left both reusable.
TEST_F(RecordTest, EveryDiscKindLandsByteForByteWithItsCommandSequence) {
    // The sequences differ where the medium or mode asks for it. The cd-r sao row sends a cue
    // sheet (5D) and no close command (5B), sequential DVD-R and DVD-RW reserve a track first
    // (53), unformatted DVD+RW and BD-RE are formatted (04), and the test write leaves out the
    // power calibration (54).
    const DiscCase cases[] = {
        {"cd-r tao", profile::kCdR, false, 0x80, "55 55 54 W 35 5B/2"},
        {"cd-r sao", profile::kCdR, false, 0x81, "55 55 54 5D W 35"},
        {"cd-rw tao multisession", profile::kCdRw, false, 0x84, "55 55 54 W 35 5B/2"},
        {"cd-r test write", profile::kCdR, false, 0x82, "55 55 W 35 5B/2", false},
        {"dvd-r", profile::kDvdR, false, 0x80, "55 55 53 54 W 35"},
        {"dvd-r eject", profile::kDvdR, false, 0x180, "55 55 53 54 W 35 1B/1 1B/2"},
        {"dvd-rw sequential multisession", profile::kDvdRwSequential, false, 0x84, "55 55 53 54 W 35 5B/2"},
        {"dvd-rw restricted overwrite", profile::kDvdRwRestricted, true, 0x80, "55 55 54 W 35"},
        {"dvd-ram formatted capacity", profile::kDvdRam, true, 0x880, "55 55 54 W 35"},
        {"dvd+r sao becomes tao", profile::kDvdPlusR, false, 0x81, "55 55 54 W 35 5B/1 5B/5"},
        {"dvd+r fastest speeds", profile::kDvdPlusR, false, 0xC0, "BB B6 55 55 54 W 35 5B/1 5B/5"},
        {"dvd+rw unformatted", profile::kDvdPlusRw, false, 0x880, "55 55 04 54 W 35 5B/2"},
        {"dvd+rw formatted", profile::kDvdPlusRw, true, 0x880, "55 55 54 W 35 5B/2"},
        {"bd-r", profile::kBdRSequential, false, 0x80, "55 55 54 W 35 5B/2"},
        {"bd-re unformatted", profile::kBdRe, false, 0x880, "55 55 04 54 W 35 5B/2"},
    };
    // Start attaches a DVD writer by default, while this table also holds BD-R and BD-RE rows.
    Start(SimDriveConfig::BdWriter());
    const uint32_t blocks = 300;  // more than the 16-buffer cache holds
    auto data = NumberedImage(blocks);
    for (const DiscCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim->InsertBlank(c.profile, 0, "", c.formatted));
        sim->ClearLog();
        BurnResult r = Burn(1, c.mode, data, blocks);
        EXPECT_EQ(r.open, 0u);
        EXPECT_EQ(r.create, 0u);
        EXPECT_EQ(r.firstWriteFailure, 0u);
        EXPECT_EQ(r.close, 0u);
        EXPECT_TRUE(r.critical.empty());
        // The rewritable rows start at 0 as well: their discs carry no volume that new data would
        // have to go behind.
        EXPECT_EQ(r.nwa, 0u);
        EXPECT_GE(r.freeBlocks, blocks);
        ExpectStrictlyGrowingTo100(r.percents);
        // The whole session is compared as one string, so an extra, missing or reordered
        // significant command fails the row.
        EXPECT_EQ(Significant(sim->Log()), c.commands);
        if (c.recorded) {
            EXPECT_EQ(orvtest::DiscBytes(*sim, 0, blocks), data);
        } else {
            // A test write reports the same statuses and the same progress up to 100 as a real
            // one, so the empty track list is what shows that nothing reached the disc.
            EXPECT_TRUE(sim->Disc().tracks.empty());
        }
        EXPECT_EQ(g__PCorv_Core->m_Busy, 0u);
    }
}

TEST_F(RecordTest, PercentagesOfHundredBlocksInSixteenBlockPieces) {
    Start();
    sim->InsertBlank(profile::kDvdPlusR);
    auto data = NumberedImage(100);
    BurnResult r = Burn(1, 0x80, data, 100);
    ASSERT_EQ(r.close, 0u);
    // With 100 blocks the percentage equals the number of blocks written. Six full pieces of 16
    // give 16 to 96, and the last piece holds 4 blocks and gives 100, which makes seven calls.
    EXPECT_EQ(r.percents, (std::vector<int32_t>{16, 32, 48, 64, 80, 96, 100}));
}

TEST_F(RecordTest, SixteenBlockPacketsOnDvd) {
    Start();
    sim->InsertBlank(profile::kDvdPlusR);
    auto data = NumberedImage(20);
    sim->ClearLog();
    // The last argument covers the whole image, 20 * 2048 = 40960 bytes, yet the drive must still
    // see packets of at most 16 blocks.
    BurnResult r = Burn(1, 0x280, data, 20, nullptr, 1, 20 * 2048);
    ASSERT_EQ(r.close, 0u);
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    // Takes address and length out of each WRITE (10): the start block is big-endian in bytes 2 to
    // 5, the block count in bytes 7 and 8.
    for (auto& c : sim->Log())
        if (c.Opcode() == 0x2A)
            writes.emplace_back((uint32_t(c.cdb[2]) << 24) | (c.cdb[3] << 16) | (c.cdb[4] << 8) | c.cdb[5],
                                (c.cdb[7] << 8) | c.cdb[8]);
    // Twenty blocks split into 16 at block 0 and 4 at block 16; the short tail is sent as it is,
    // not filled up to 16.
    EXPECT_EQ(writes, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 16}, {16, 4}}));
    EXPECT_EQ(orvtest::DiscBytes(*sim, 0, 20), data);
}

TEST_F(RecordTest, DvdPaddingAsksBeforeEachPieceAndCanBeStopped) {
    Start();
    sim->InsertBlank(profile::kDvdR);
    auto data = NumberedImage(1000);
    Callbacks c;
    // The third question is answered with stop before its piece is written, so two pieces go out:
    // 1000 + 2 * 16 = 1032 blocks recorded.
    c.stopPaddingAfter = 3;
    sim->ClearLog();
    BurnResult r = Burn(1, 0x480, data, 1000, &c);
    ASSERT_EQ(r.close, 0u);
    EXPECT_EQ(r.paddingCalls, 3);
    // The track is reserved for the padded size; two pieces of 16 zero blocks follow the data.
    auto log = sim->Log();
    for (auto& cmd : log) {
        if (cmd.Opcode() != 0x53) continue;
        // The reservation size is big-endian in bytes 5 to 8. 0x80000 blocks of 2048 bytes are 1
        // GiB, so the 1032 blocks recorded here stay below 1 percent of it.
        EXPECT_EQ((uint32_t(cmd.cdb[5]) << 24) | (cmd.cdb[6] << 16) | (cmd.cdb[7] << 8) | cmd.cdb[8], 0x80000u);
    }
    ASSERT_FALSE(sim->Disc().tracks.empty());
    EXPECT_EQ(sim->Disc().tracks[0].recorded, 1032u);
    EXPECT_EQ(orvtest::DiscBytes(*sim, 0, 1000), data);
    EXPECT_EQ(orvtest::DiscBytes(*sim, 1000, 32), std::vector<uint8_t>(32 * 2048, 0));
    // Percentages count against the padded size: the stopped padding never reaches them.
    for (int32_t p : r.percents) EXPECT_LT(p, 100);
}

TEST_F(RecordTest, FormattedCapacityTakesAnImageThatExactlyFillsTheDisc) {
    Start();
    // The disc has blocks 0 to 319. If the last address were taken for the free space, 319, this
    // image of 320 blocks would seem one block too large.
    const uint32_t capacity = 320;
    sim->InsertBlank(profile::kDvdPlusRw, capacity, "", true);
    auto data = NumberedImage(capacity);
    BurnResult r = Burn(1, 0x880, data, capacity);
    EXPECT_EQ(r.freeBlocks, capacity);  // a count, not the last LBA
    EXPECT_EQ(r.close, 0u);
    EXPECT_EQ(orvtest::DiscBytes(*sim, 0, capacity), data);
}

TEST_F(RecordTest, SaoStartsAtZeroOnCdAndDvd) {
    // CD: NWA 0 becomes -150 for the pregap and the data starts at 0; DVD: SAO became TAO, nothing is added.
    Start();
    sim->InsertBlank(profile::kCdR);
    auto data = NumberedImage(40);
    BurnResult cd = Burn(1, 0x01, data, 40);
    EXPECT_EQ(cd.close, 0u);
    // The address reported to the caller stays 0 although the pregap is written in front of it, so
    // callers never see the -150.
    EXPECT_EQ(cd.nwa, 0u);
    EXPECT_EQ(sim->PregapBlocks(), 150u);
    EXPECT_EQ(orvtest::DiscBytes(*sim, 0, 40), data);
    // The mode lacks the multisession bit 0x04, so closing finalizes the disc. The next test sets
    // that bit and expects the opposite.
    EXPECT_TRUE(sim->Disc().finalized);

    sim->InsertBlank(profile::kDvdPlusR);
    BurnResult dvd = Burn(1, 0x01, data, 40);
    EXPECT_EQ(dvd.close, 0u);
    EXPECT_EQ(dvd.nwa, 0u);
    EXPECT_TRUE(Logged("SAO write mode for DVD replaced with TAO"));
    EXPECT_EQ(orvtest::DiscBytes(*sim, 0, 40), data);
}

TEST_F(RecordTest, MultisessionCdAppendsASecondSession) {
    Start();
    sim->InsertBlank(profile::kCdR);
    auto first = NumberedImage(50, 1);
    ASSERT_EQ(Burn(1, 0x04, first, 50).close, 0u);
    ASSERT_FALSE(sim->Disc().finalized);
    // The start is taken from the simulated disc and not computed from the 50 blocks, because the
    // second session does not follow the first directly. The burn below must find the same address
    // by itself.
    uint32_t start = sim->Disc().nextSessionStart;
    ASSERT_GT(start, 50u);
    auto second = NumberedImage(30, 2);
    BurnResult r = Burn(1, 0x04, second, 30);
    EXPECT_EQ(r.close, 0u);
    EXPECT_EQ(r.nwa, start);
    // The first session is read back again after the second burn, which proves that appending left
    // it untouched.
    EXPECT_EQ(orvtest::DiscBytes(*sim, 0, 50), first);
    EXPECT_EQ(orvtest::DiscBytes(*sim, start, 30), second);
    EXPECT_EQ(sim->Disc().closedSessions, 2);
}

TEST_F(RecordTest, OverwritableDiscAppendedBehindAnIsoCopiesItsFirstBlocksToZero) {
    Start();
    // A capacity of 8000 leaves room behind the 5000 blocks that the old volume claims.
    sim->InsertBlank(profile::kDvdPlusRw, 8000, "", true);
    std::vector<uint8_t> pvd(2048, 0);
    pvd[0] = 1;
    std::memcpy(&pvd[1], "CD001", 5);
    // The size is little-endian: 0x88 + 0x13 * 256 = 136 + 4864 = 5000. The appended data must
    // begin at exactly that block.
    pvd[80] = 0x88;  // volume space size 5000
    pvd[81] = 0x13;
    // ISO 9660 volume descriptors begin at block 16. Poke puts this one on the disc directly,
    // without a write session.
    sim->Poke(16, pvd.data(), 2048);
    auto data = NumberedImage(40);
    BurnResult r = Burn(1, 0x80, data, 40);  // without 0x800: behind the volume
    EXPECT_EQ(r.close, 0u);
    EXPECT_EQ(r.nwa, 5000u);
    EXPECT_EQ(orvtest::DiscBytes(*sim, 5000, 40), data);
    // Twenty blocks cover the 16 in front of the descriptors and blocks 16 to 19, so the old
    // descriptor at block 16 is replaced by the new image's own block 16.
    std::vector<uint8_t> head(data.begin(), data.begin() + 20 * 2048);
    EXPECT_EQ(orvtest::DiscBytes(*sim, 0, 20), head);
}

TEST_F(RecordTest, SessionStateRules) {
    Start();
    sim->InsertBlank(profile::kCdR);
    // With no session open, creating a file, closing and writing all give the same status, 1352.
    EXPECT_EQ(orvCreateFile("x", 1), 1352u);
    EXPECT_EQ(orvCloseSession(), 1352u);
    uint8_t b[2048] = {};
    EXPECT_EQ(orvWrite(b, sizeof b), 1352u);
    // Mode combinations refused before the drive is touched.
    sim->ClearLog();
    EXPECT_EQ(orvOpenSession(1, 0x08, 0), 87u);  // audio with the ISO packet
    EXPECT_EQ(orvOpenSession(1, 0x18, 1), 87u);  // RAW with the ISO packet
    EXPECT_EQ(orvOpenSession(1, 0x01, 2), 87u);  // MODE2 in SAO
    // The empty log proves that the three refusals above come from the arguments alone.
    EXPECT_TRUE(sim->Log().empty());
    // Drive numbers start at 1, with drive 1 at bus index 0, so 0 names no drive.
    EXPECT_EQ(orvOpenSession(0, 0x80, 1), 15u);
    // RAW on DVD media, after the capabilities page was read.
    sim->InsertBlank(profile::kDvdR);
    EXPECT_EQ(orvOpenSession(1, 0x10, 1), 87u);
    EXPECT_TRUE(Logged("RAW mode ( 0x00000010 ) is not supported for DVD media ( 5 )"));

    ASSERT_EQ(orvOpenSession(1, 0x80, 1), 0u);
    // While a session is open, a second open, a media query and an erase are all refused with the
    // status used above for a missing session.
    EXPECT_EQ(orvOpenSession(1, 0x80, 1), 1352u);
    ORV_MEDIA_INFO media;
    EXPECT_EQ(orvGetMediaInfo(1, &media), 1352u);
    EXPECT_EQ(orvErase(1, 1), 1352u);
    // A write of zero bytes succeeds even before orvCreateFile, so a caller may pass on an empty
    // piece without checking for it.
    EXPECT_EQ(orvWrite(b, 0), 0u);  // nothing queued
    // The file is declared with one block, so a single write of 2048 bytes completes it.
    ASSERT_EQ(orvCreateFile("a.bin", 1), 0u);
    std::vector<uint8_t> big(61441);
    // 61441 bytes are one more than 30 blocks of 2048 bytes.
    EXPECT_EQ(orvWrite(big.data(), 61441), 1784u);
    EXPECT_EQ(orvWrite(b, 1000), 87u);  // less than a block would pass for the end of the data
    // The two refused writes used up nothing of the declared block, so this one still fits.
    EXPECT_EQ(orvWrite(b, sizeof b), 0u);
    EXPECT_EQ(orvWrite(b, sizeof b), 1352u);  // the file's end was reached
    EXPECT_EQ(orvCloseSession(), 0u);
    EXPECT_EQ(g__PCorv_Core->m_Busy, 0u);
}

TEST_F(RecordTest, ShutdownWithAnOpenSessionEndsItsWriterThread) {
    Start();
    sim->InsertBlank(profile::kDvdPlusR);
    ASSERT_EQ(orvOpenSession(1, 0x80, 1), 0u);
    // The file declares 100 blocks but only 20 are supplied, so the session is unfinished when the
    // library is shut down.
    ASSERT_EQ(orvCreateFile("a", 100), 0u);
    auto data = NumberedImage(20);
    ASSERT_EQ(orvWrite(data.data(), static_cast<uint32_t>(data.size())), 0u);
    EXPECT_EQ(orvDone(), 0u);  // returns: the thread was woken and joined
    // Shutting down abandons the session without sending a close command to the drive. TearDown
    // calls orvDone once more, so a repeated call has to be harmless.
    EXPECT_EQ(sim->CountOpcode(0x5B), 0u);
}

TEST_F(RecordTest, FinishedDiscIsRefusedAsNotBlank) {
    Start();
    sim->InsertBlank(profile::kCdR);
    auto data = NumberedImage(10);
    ASSERT_EQ(Burn(1, 0x80, data, 10).close, 0u);
    // The refusal comes from opening the session, so there is nothing to close afterwards and the
    // core must already be idle.
    EXPECT_EQ(orvOpenSession(1, 0x80, 1), 87u);
    EXPECT_TRUE(Logged("track is not blank"));
    EXPECT_EQ(g__PCorv_Core->m_Busy, 0u);
}

// ---- Failures: each ends with its status, one critical call, and the library stays usable ----

class RecordFailureTest : public RecordTest {
protected:
    // Belongs at the end of a failure test, since it replaces the disc. Leftover faults are
    // cleared first, so a failure here points to state kept in the library and not to the
    // simulated drive.
    void ExpectNextSessionWorks() {
        ASSERT_TRUE(sim->InsertBlank(profile::kDvdPlusR));
        sim->ClearFaults();
        auto data = NumberedImage(40, 9);
        BurnResult r = Burn(1, 0x80, data, 40);
        EXPECT_EQ(r.open, 0u);
        EXPECT_EQ(r.close, 0u);
        EXPECT_EQ(orvtest::DiscBytes(*sim, 0, 40), data);
    }
};

TEST_F(RecordFailureTest, AbortMidWrite) {
    Start();
    sim->InsertBlank(profile::kDvdPlusR);
    auto data = NumberedImage(600);
    Callbacks c;
    c.abortAtFirstPercent = true;
    sim->ClearLog();
    // 0x180 is the mode of the eject row in the disc table, where the session ends with two 1B
    // commands. Their absence below therefore shows that the abort suppresses the eject.
    BurnResult r = Burn(1, 0x180, data, 600, &c);
    EXPECT_EQ(r.close, 995u);
    EXPECT_EQ(r.critical, (std::vector<ORV_STATUS>{995}));
    // A cache flush, no close and no eject.
    EXPECT_EQ(sim->CountOpcode(0x5B), 0u);
    EXPECT_EQ(sim->CountOpcode(0x1B), 0u);
    EXPECT_GE(sim->CountOpcode(0x35), 1u);
    EXPECT_EQ(g__PCorv_Core->m_Busy, 0u);
    ExpectNextSessionWorks();
}

TEST_F(RecordFailureTest, WriteErrorOnTheRecorder) {
    Start();
    sim->InsertBlank(profile::kDvdPlusR);
    // Sense key 3 with 0C/00 is a write error on the medium; it comes back as status 1117.
    sim->AddFault(SimFault::SenseOn(0x2A, 0x03, 0x0C, 0x00, 2));
    auto data = NumberedImage(40);
    BurnResult r = Burn(1, 0x80, data, 40);  // fewer pieces than buffers: the writer runs at closing
    EXPECT_EQ(r.close, 1117u);
    EXPECT_EQ(r.critical, (std::vector<ORV_STATUS>{1117}));
    // After the writer thread died, the producer refuses.
    EXPECT_EQ(orvWrite(data.data(), 2048), 1352u);
    ExpectNextSessionWorks();
}

TEST_F(RecordFailureTest, WriteErrorWhileProducingFailsLaterWritesAndStillEndsIdle) {
    Start();
    sim->InsertBlank(profile::kDvdPlusR);
    sim->AddFault(SimFault::SenseOn(0x2A, 0x03, 0x0C, 0x00, 1));
    // 2000 blocks are 125 pieces of 16, far more than the 16 buffers. The producer therefore needs
    // buffers back from the writer and notices its end while data is still being supplied.
    auto data = NumberedImage(2000);
    BurnResult r = Burn(1, 0x80, data, 2000);
    // The producer sees the generic 995. The cause, 1117, arrives only through the critical
    // callback, so a caller who wants the reason must keep that value.
    EXPECT_EQ(r.firstWriteFailure, 995u);
    // Queuing the tail packet fails: the core still returns to idle.
    EXPECT_EQ(r.close, 995u);
    EXPECT_EQ(r.critical, (std::vector<ORV_STATUS>{1117}));
    EXPECT_EQ(g__PCorv_Core->m_Busy, 0u);
    ExpectNextSessionWorks();
}

TEST_F(RecordFailureTest, FullDisc) {
    Start();
    sim->InsertBlank(profile::kCdR, 200);
    auto data = NumberedImage(300);
    BurnResult r = Burn(1, 0x80, data, 300);
    // The shortage is already visible in the free block count after opening, but Burn goes on, so
    // the failure has to come from the session itself.
    EXPECT_LT(r.freeBlocks, 300u);
    EXPECT_NE(r.close, 0u);
    EXPECT_EQ(r.critical.size(), 1u);
    EXPECT_EQ(g__PCorv_Core->m_Busy, 0u);
    ExpectNextSessionWorks();
}

TEST_F(RecordFailureTest, PaddingNeverLeavesTheWriterWaiting) {
    // The writer thread dies during padding; the closing thread must not wait for it for ever.
    Start();
    sim->InsertBlank(profile::kDvdR);
    // The 16 data blocks are a single piece, so later writes belong to the padding.
    sim->AddFault(SimFault::SenseOn(0x2A, 0x03, 0x0C, 0x00, 3));
    auto data = NumberedImage(16);
    Callbacks c;
    // Two hundred pieces are many more than the 16 buffers, so the closing thread needs buffers
    // back from a writer that is gone. If it waited for them, this test would not return.
    c.stopPaddingAfter = 200;
    BurnResult r = Burn(1, 0x480, data, 16, &c);
    EXPECT_NE(r.close, 0u);
    EXPECT_EQ(r.critical, (std::vector<ORV_STATUS>{1117}));
    EXPECT_EQ(g__PCorv_Core->m_Busy, 0u);
    ExpectNextSessionWorks();
}

TEST_F(RecordFailureTest, OpeningFailureLeavesTheCoreIdle) {
    Start();
    sim->InsertBlank(profile::kCdR);
    sim->AddFault(SimFault::SenseOn(0x55, 0x05, 0x26, 0x00, 1));  // write parameters refused
    // Opening fails, so no session exists and no orvCloseSession follows; orvOpenSession has to
    // undo its own work.
    EXPECT_EQ(orvOpenSession(1, 0x80, 1), 1117u);
    EXPECT_EQ(g__PCorv_Core->m_Busy, 0u);
    ExpectNextSessionWorks();
}

TEST(RecordCacheTest, BufferCountOfZeroOrLessIsRefused) {
    // 1025 tests the upper limit as well.
    for (int32_t count : {0, -1, 1025}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(orvInit(count, 1, nullptr), 87u);
        EXPECT_EQ(g__PCorv_Core, nullptr);
        // Also called after a refused orvInit, so each pass starts from an ended library.
        orvDone();
    }
}

TEST(RecordCacheTest, ListsNeverHoldABufferTwice) {
    // No orvInit runs here, so the system layer has to be started by hand before a cache manager
    // or an event exists.
    ASSERT_EQ(OsWrap_Init(nullptr), 0u);
    {
        // The inner block destroys the cache manager before OsWrap_Done ends the layer it was used
        // with.
        Corv_CacheManager cache(4);
        ASSERT_EQ(cache.AllocateCacheMemory(), 0u);
        EXPECT_EQ(cache.CleanCount(), 4u);
        OsWrap_Handle event = OSWRAP_INVALID_HANDLE;
        ASSERT_EQ(OsWrap_CreateEvent(&event), 0u);
        // Starts at a non-zero value, so the 0 checked below must have been written by the call.
        ORV_STATUS s = 1;
        // A buffer handed out leaves the clean list and belongs to the caller until it is marked
        // dirty or clean.
        Corv_CacheObject* held = cache.GetCleanCacheObject(4, event, &s);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(s, 0u);
        Corv_CacheObject* writing = cache.GetCleanCacheObject(4, event, &s);
        cache.MarkCleanCacheObjectAsDirty(writing);
        EXPECT_EQ(cache.GetDirtyCacheObject(), writing);
        // Fetching a dirty buffer removes it from its list too, and an empty dirty list gives null
        // instead of waiting.
        EXPECT_EQ(cache.GetDirtyCacheObject(), nullptr);
        std::memset(writing->m_Data, 0xAB, 100);
        writing->m_Dirtied = 100;
        // The writer thread ends and invalidates while the producer still holds a buffer.
        cache.InvalidateCache();
        // Two buffers were never taken and the writer's one comes back, which makes 3. The
        // producer's buffer is not counted, since adding it here would list it twice once it is
        // given back.
        EXPECT_EQ(cache.CleanCount(), 3u);
        EXPECT_EQ(writing->m_Data[0], 0xAB);  // invalidating keeps the contents
        cache.MarkCleanCacheObjectAsDirty(held);
        // The buffer held across the invalidation can still be queued: 3 clean and 1 dirty account
        // for all 4.
        EXPECT_EQ(cache.CleanCount() + cache.DirtyCount(), 4u);
        Corv_CacheObject* d = cache.GetDirtyCacheObject();
        ASSERT_EQ(d, held);
        cache.MarkDirtyCacheObjectAsClean(writing == d ? d : d);
        std::vector<Corv_CacheObject*> all;
        while (Corv_CacheObject* b = cache.GetCleanCacheObject(4, event, &s)) {
            all.push_back(b);
            // Stops at the fourth buffer, before asking an empty clean list for a fifth.
            if (all.size() == 4) break;
        }
        std::sort(all.begin(), all.end());
        // After sorting, equal pointers would be neighbours; unique reaching the end means that no
        // buffer was handed out twice.
        EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
        // A buffer given back clean is zeroed.
        writing->m_Dirtied = 100;
        // The loop above took all four buffers, so this one is in no list when it is given back.
        cache.MarkDirtyCacheObjectAsClean(writing);
        EXPECT_EQ(writing->m_Data[0], 0);
        EXPECT_EQ(writing->m_ByteCount, 0u);
        OsWrap_CloseHandle(event);
    }
    OsWrap_Done();
}

}  // namespace
