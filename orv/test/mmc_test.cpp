// The MMC command layer: transport marshalling, retry rules and sense-to-status mapping, speeds, readiness
// and ejecting.
#include <cstring>

#include "Corv_Core.h"
#include "sim_fixture.h"

namespace {

using kit::aspi::SimDriveConfig;
using kit::aspi::SimFault;
using orvtest::SimTest;
namespace profile = kit::aspi::profile;

// A unit that records the requests it is given and answers from a script.
class RecordingUnit : public kit::aspi::Unit {
public:
    // The request is stored before the status is filled in, so the saved copies show what the
    // transport layer passed down. Buffer pointers are copied as pointers and lead to the caller's
    // memory, which may be gone when a test looks at them. INQUIRY (0x12) is answered with the
    // peripheral type in byte 0, where 5 means a CD or DVD device.
    uint8_t Execute(kit::aspi::ExecRequest& r) override {
        requests.push_back(r);
        if (r.cdb[0] == 0x12 && r.buffer) r.buffer[0] = peripheralType;
        r.status = status;
        return status;
    }
    std::string Describe() const override { return "recording"; }
    std::vector<kit::aspi::ExecRequest> requests;
    uint8_t peripheralType = 5;
    uint8_t status = kit::aspi::kStatusComplete;
};

class TransportTest : public SimTest {};

// There are three ways to be refused: a device that is not type 5 gives 15, while an address with
// nothing attached and a unit answering "no device" both give 1117. After a refusal the address
// must hold no unit, so a caller has nothing to close.
TEST_F(TransportTest, OpenRefusesOtherDevicesAndEmptyAddresses) {
    auto disk = std::make_shared<RecordingUnit>();
    disk->peripheralType = 0;
    kit::aspi::Bus::Instance().Attach(3, disk);
    OsWrap_AspiAddress address;
    EXPECT_EQ(OsWrap_OpenDevice(&address, 3), 15u);
    EXPECT_FALSE(address.unit);  // nothing left open
    EXPECT_EQ(OsWrap_OpenDevice(&address, 4), 1117u);
    auto dead = std::make_shared<RecordingUnit>();
    dead->status = kit::aspi::kStatusNoDevice;
    kit::aspi::Bus::Instance().Attach(5, dead);
    EXPECT_EQ(OsWrap_OpenDevice(&address, 5), 1117u);

    auto cd = std::make_shared<RecordingUnit>();
    kit::aspi::Bus::Instance().Attach(13, cd);
    ASSERT_EQ(OsWrap_OpenDevice(&address, 13), 0u);
    // The flat index holds eight targets per adapter: 13 / 8 = 1 is the adapter and 13 % 8 = 5 the
    // target.
    EXPECT_EQ(address.hostAdapter, 1);
    EXPECT_EQ(address.target, 5);
    const auto& inq = cd->requests.at(0);
    EXPECT_EQ(inq.cdbLength, 6);
    // The allocation length in the CDB (0x80) must match the 128-byte buffer given to the
    // transport.
    EXPECT_EQ(inq.cdb[4], 0x80);
    EXPECT_EQ(inq.flags, 0x48);
    EXPECT_EQ(inq.bufferLength, 128u);

    uint8_t sense[32];
    uint8_t host = 9, target = 9;
    uint8_t cdb[6] = {0x00};
    cd->requests.clear();
    // A sense buffer of 31 bytes is one too short and is refused with 87 before anything is sent.
    // Both status bytes are still cleared from their starting 9, so the caller never reads stale
    // values.
    EXPECT_EQ(OsWrap_ExecuteSRB(&address, cdb, 6, sense, 31, nullptr, 0, &host, &target, 0), 87u);
    EXPECT_EQ(host, 0);
    EXPECT_EQ(target, 0);
    EXPECT_TRUE(cd->requests.empty());  // nothing was sent

    EXPECT_EQ(OsWrap_ExecuteSRB(&address, cdb, 6, sense, 32, nullptr, 0, &host, &target, 0), 0u);
    ASSERT_EQ(cd->requests.size(), 1u);
    EXPECT_EQ(cd->requests[0].flags, 0x48);
    EXPECT_EQ(cd->requests[0].bufferLength, 0u);
    EXPECT_EQ(cd->requests[0].buffer, nullptr);
    // The caller must offer 32 bytes of sense space, but the request itself asks for 14.
    EXPECT_EQ(cd->requests[0].senseLength, 14);
    uint8_t data[8];
    EXPECT_EQ(OsWrap_ExecuteSRB(&address, cdb, 6, sense, 32, data, 8, &host, &target, 1), 0u);
    // The last argument of OsWrap_ExecuteSRB picks the direction: 0 gives flags 0x48, even when
    // there is no buffer, and 1 gives 0x50.
    EXPECT_EQ(cd->requests[1].flags, 0x50);
    EXPECT_EQ(OsWrap_CloseDevice(&address), 0u);
}

TEST_F(TransportTest, FailedRequestReturnsStatusesAndFourteenSenseBytes) {
    auto sim = Attach(0);
    sim->InsertBlank(profile::kDvdR);
    sim->AddFault(SimFault::SenseOn(0x00, 2, 0x3A, 0x01));
    OsWrap_AspiAddress address;
    ASSERT_EQ(OsWrap_OpenDevice(&address, 0), 0u);
    uint8_t sense[32];
    // The fill shows where the copy of the sense data ends: byte 13 is written and byte 14 still
    // reads 0xCC.
    std::memset(sense, 0xCC, sizeof sense);
    uint8_t host = 9, target = 9;
    uint8_t cdb[6] = {0x00};
    EXPECT_EQ(OsWrap_ExecuteSRB(&address, cdb, 6, sense, 32, nullptr, 0, &host, &target, 0), 1117u);
    // The adapter did its part, so the host status is 0. The target status is 2 (check condition),
    // which is what makes the sense bytes meaningful.
    EXPECT_EQ(host, 0);
    EXPECT_EQ(target, 2);
    EXPECT_EQ(sense[2], 2);
    EXPECT_EQ(sense[12], 0x3A);
    EXPECT_EQ(sense[13], 0x01);
    EXPECT_EQ(sense[14], 0xCC);  // only 14 bytes are carried back
}

// ---- Retry rules ----

struct RetryCase {
    const char* name;
    uint8_t opcode;
    SimFault fault;
    ORV_STATUS status;
    // Counts how often the opcode reached the drive, the first try included.
    size_t attempts;
    // Virtual time spent between attempts. No sleep follows the last one, so 4 attempts at 1000 ms
    // make 3000. Writes poll every 20 ms instead, so 6 attempts make 5 x 20 = 100.
    uint64_t sleptMs;
    // True as soon as one attempt logs a failure, even if a later one succeeds and the call
    // returns 0.
    bool failureLogged;
};

class RetryTest : public SimTest {
protected:
    // Picks a device method that issues the given opcode once, so that the number of logged
    // commands equals the number of attempts. The block's contents do not matter. An opcode
    // without a case sends nothing and returns 87.
    ORV_STATUS Send(Corv_Device* d, uint8_t opcode) {
        static uint8_t block[2048];
        switch (opcode) {
            case 0x00: return d->TestUnitReady();
            case 0x28: return d->Read10(block, sizeof block, 0, 1);
            case 0x2A: return d->Write10(block, sizeof block, 0, 1);
            case 0x53: return d->ReserveTrack(100);
            default: return 87;
        }
    }
};

// The last argument of SenseOn and BusyOn is how many times the fault strikes, and 0 means without
// end. The same sense can lead to different results depending on the command: 2/04/08 on a write
// is polled every 20 ms without a log entry, but on a read it waits 1000 ms and is logged.
// Likewise 5/64/00 becomes 4303 for WRITE and RESERVE TRACK but stays a plain 1117 for READ.
TEST_F(RetryTest, SenseAndStatusTable) {
    const RetryCase cases[] = {
        {"no medium", 0x00, SimFault::SenseOn(0x00, 2, 0x3A, 0x00), 1112, 1, 0, true},
        {"no medium, tray open", 0x00, SimFault::SenseOn(0x00, 2, 0x3A, 0x02), 1112, 1, 0, true},
        {"medium changed", 0x00, SimFault::SenseOn(0x00, 6, 0x28, 0x00), 0, 2, 1000, true},
        {"power on reset", 0x00, SimFault::SenseOn(0x00, 6, 0x29, 0x00), 1117, 1, 0, true},
        {"operating conditions changed", 0x00, SimFault::SenseOn(0x00, 6, 0x2E, 0x00, 1, 2), 0, 3, 2000, true},
        {"not ready, no reference position", 0x00, SimFault::SenseOn(0x00, 2, 0x02, 0x00), 0, 2, 1000, true},
        {"becoming ready", 0x00, SimFault::SenseOn(0x00, 2, 0x04, 0x01, 1, 3), 0, 4, 3000, true},
        {"format in progress", 0x00, SimFault::SenseOn(0x00, 2, 0x04, 0x04, 1, 2), 0, 3, 2000, true},
        {"operation in progress", 0x00, SimFault::SenseOn(0x00, 2, 0x04, 0x07, 1, 2), 0, 3, 2000, true},
        {"not ready, cause unknown", 0x00, SimFault::SenseOn(0x00, 2, 0x04, 0x00), 1117, 1, 0, true},
        {"illegal request", 0x00, SimFault::SenseOn(0x00, 5, 0x20, 0x00), 1117, 1, 0, true},
        {"read while long write", 0x28, SimFault::SenseOn(0x28, 2, 0x04, 0x08), 0, 2, 1000, true},
        {"long write in progress", 0x2A, SimFault::SenseOn(0x2A, 2, 0x04, 0x08, 1, 5), 0, 6, 100, false},
        {"write power calibration", 0x2A, SimFault::SenseOn(0x2A, 5, 0x64, 0x00), 4303, 1, 0, false},
        {"reserve power calibration", 0x53, SimFault::SenseOn(0x53, 5, 0x64, 0x00), 4303, 1, 0, false},
        {"read illegal mode", 0x28, SimFault::SenseOn(0x28, 5, 0x64, 0x00), 1117, 1, 0, true},
        {"host adapter failure", 0x00, SimFault::HostOn(0x00, kit::aspi::kHostSelectionTimeout), 1117, 1, 0, true},
        {"host failure with retryable sense", 0x00, SimFault::HostOn(0x00, kit::aspi::kHostBusFree), 1117, 1, 0,
         true},
        {"busy twice", 0x00, SimFault::BusyOn(0x00, 1, 2), 0, 3, 2000, true},
        {"busy 601 times", 0x00, SimFault::BusyOn(0x00, 1, 601), 170, 601, 600000, true},
        {"becoming ready for ever", 0x00, SimFault::SenseOn(0x00, 2, 0x04, 0x01, 1, 0), 170, 601, 600000, true},
        {"long write for ever", 0x2A, SimFault::SenseOn(0x2A, 2, 0x04, 0x08, 1, 0), 170, 30001, 600000, false},
    };
    // Waiting ends with 170 after 600 seconds of sleep, whatever the interval: 600 x 1000 ms for
    // most commands and 30000 x 20 ms for writes. In the row with 601 busy answers the last
    // permitted attempt is still busy, so the call gives up just before the drive would have
    // answered.
    Start();
    Corv_Device* d = g__PCorv_Core->Drive(1);
    ASSERT_NE(d, nullptr);
    for (const RetryCase& c : cases) {
        // RESERVE TRACK gets a DVD-R, the other commands a DVD+RW. The order of the following
        // lines matters: faults are cleared before the new one is added, since an endless fault
        // from one row would spoil the next, and the logs are emptied last so that the counts
        // cover this row alone.
        sim->InsertBlank(c.opcode == 0x53 ? profile::kDvdR : profile::kDvdPlusRw, 0, "", true);
        sim->ClearFaults();
        sim->AddFault(c.fault);
        sim->ClearLog();
        log.clear();
        uint64_t before = clock.NowMs();
        EXPECT_EQ(Send(d, c.opcode), c.status) << c.name;
        EXPECT_EQ(sim->CountOpcode(c.opcode), c.attempts) << c.name;
        EXPECT_EQ(clock.NowMs() - before, c.sleptMs) << c.name;
        EXPECT_EQ(Logged("Corv_Device::ExecuteCDB(): Command failed\n"), c.failureLogged) << c.name;
    }
}

// No disc has been inserted, so the drive answers 2/3A/00. The dump shows the transport's own
// status 1117, while the caller receives 1112, because the mapping from sense to status happens
// after the dump is written.
TEST_F(RetryTest, FailureDumpsCdbAndSense) {
    Start();
    log.clear();
    EXPECT_EQ(g__PCorv_Core->Drive(1)->TestUnitReady(), 1112u);
    EXPECT_TRUE(Logged("Corv_Device::ExecuteCDB(): Status: 1117 ( 0x45D ), Initiator Status: 0x00, Target Status: "
                       "0x02\n"));
    EXPECT_TRUE(Logged("CDB Length: 6, CDB Dump: 0x00 0x00 0x00 0x00 0x00 0x00\n\n"));
    EXPECT_TRUE(Logged("SCSI Sense Data Dump:\n"));
    EXPECT_TRUE(Logged("Error Code: 0x70, Is Sense Valid: No, Segment Number: 0x00 ( 0 )\n"));
    EXPECT_TRUE(Logged("Sense Key: 0x02, Reserved: 0x00, Incorrect Length: No\n"));
    EXPECT_TRUE(Logged("Additional Sense Code (ASC): 0x3A, Additional Sense Code Qualifier (ASCQ): 0x00\n"));
    EXPECT_TRUE(Logged("Sense Key Specific: 0x00 0x00 0x00\n\n"));
    EXPECT_TRUE(Logged("Corv_Device::ExecuteCDB(): EXITing with failure, no media in drive, status 1112 ( 0x458 )\n"));
}

// For unformatted DVD-RAM and BD-RE the failed READ CAPACITY is replaced by a made-up answer of
// last block 0 and block length 0x800 = 2048. The 0xEE fill proves that all eight bytes are
// written. A CD-RW with sense 3/30/10 gets no such replacement and fails with 1117.
TEST_F(RetryTest, ReadCapacityOfUnformattedMedia) {
    Start();
    Corv_Device* d = g__PCorv_Core->Drive(1);
    uint8_t buf[128];
    for (uint16_t p : {profile::kDvdRam, profile::kBdRe}) {
        sim->InsertBlank(p);
        sim->Disc().formattedCapacity = 0;
        std::memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(d->ReadCapacity(buf, sizeof buf), 0u) << p;
        const uint8_t expected[8] = {0, 0, 0, 0, 0, 0, 8, 0};
        EXPECT_EQ(std::memcmp(buf, expected, 8), 0) << p;
    }
    sim->InsertBlank(profile::kCdRw);
    sim->AddFault(SimFault::SenseOn(0x25, 3, 0x30, 0x10));
    EXPECT_EQ(d->ReadCapacity(buf, sizeof buf), 1117u);
    // A failed capacity leaves the caller's values alone and reports the failure.
    sim->AddFault(SimFault::SenseOn(0x25, 3, 0x30, 0x10, 1, 0));
    uint32_t last = 5, length = 5;
    EXPECT_EQ(d->GetCapacityInfo(&last, &length), 1117u);
    EXPECT_EQ(length, 5u);
}

// ---- Speeds, readiness, ejecting ----

class DriveTest : public SimTest {};

TEST_F(DriveTest, SetSpeedsOnCdAndDvd) {
    Start();
    sim->InsertBlank(profile::kCdR);
    sim->ClearLog();
    // The read speed comes first, then the write speed. On a CD no SET STREAMING (0xB6) may
    // follow, so SET CD SPEED alone has to carry both values.
    EXPECT_EQ(orvSetSpeeds(1, 1764, 1411), 0u);
    EXPECT_EQ(sim->CountOpcode(0xB6), 0u);
    EXPECT_EQ(sim->CurrentWriteSpeed(), 1411);
    EXPECT_EQ(g__PCorv_Core->m_Busy, 0u);

    sim->InsertBlank(profile::kDvdPlusR, 1000000);
    // SET CD SPEED fails once. On DVD that is just a warning, as SET STREAMING still gets its turn
    // and decides the result.
    sim->AddFault(SimFault::SenseOn(0xBB, 5, 0x20, 0x00));
    sim->ClearLog();
    log.clear();
    EXPECT_EQ(orvSetSpeeds(1, 0xFFFF, 0xFFFF), 0u);  // SET CD SPEED failed, SET STREAMING did not
    EXPECT_TRUE(Logged("Corv_Device::SetSpeeds(): WARNING! SetSpeedsForCD( 65535, 65535 ) failed"));
    EXPECT_TRUE(Logged("Corv_Device::SetSpeeds(): DVD media ( 10 ) inserted, executing DVD related code\n"));
    EXPECT_EQ(sim->StreamingEndLba(), 999999u);
    auto cmds = sim->Log();
    const kit::aspi::SimCommand* streaming = nullptr;
    for (auto& c : cmds)
        if (c.Opcode() == 0xB6) streaming = &c;
    ASSERT_NE(streaming, nullptr);
    ASSERT_EQ(streaming->dataOut.size(), 28u);
    // The 28-byte descriptor is big-endian. Bytes 8..11 hold the end address, 999999 = 0x000F423F,
    // the last of 1000000 blocks. Each speed is a size followed by a time: 0xFFFF kilobytes per
    // 0x3E8 = 1000 ms, first for reading and then for writing.
    const uint8_t expected[28] = {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x0F, 0x42, 0x3F, 0, 0, 0xFF, 0xFF,
                                  0, 0, 0x03, 0xE8, 0, 0, 0xFF, 0xFF, 0, 0, 0x03, 0xE8};
    EXPECT_EQ(std::memcmp(streaming->dataOut.data(), expected, 28), 0);
    EXPECT_EQ(streaming->cdb[10], 28);

    // A short GET PERFORMANCE answer falls back to the single-layer end.
    sim->ClearFaults();
    // GET PERFORMANCE is rejected outright here. The disc still has 1000000 blocks, yet the end
    // address sent is 2298495, so the fallback is a constant and not the disc's size.
    sim->AddFault(SimFault::SenseOn(0xAC, 5, 0x20, 0x00));
    EXPECT_EQ(orvSetSpeeds(1, 2770, 2770), 0u);
    EXPECT_EQ(sim->StreamingEndLba(), 2298495u);
    // Both failing: the CD status comes back.
    sim->ClearFaults();
    sim->AddFault(SimFault::SenseOn(0xBB, 5, 0x20, 0x00));
    sim->AddFault(SimFault::SenseOn(0xB6, 5, 0x20, 0x00));
    EXPECT_EQ(orvSetSpeeds(1, 2770, 2770), 1117u);
    EXPECT_EQ(g__PCorv_Core->m_Busy, 0u);
    EXPECT_EQ(orvSetSpeeds(2, 1, 1), 15u);
}

// Answers GET PERFORMANCE with a bare 8-byte header.
class ShortPerformanceRecorder : public kit::aspi::SimRecorder {
public:
    // Only GET PERFORMANCE is answered here; the rest goes to the normal recorder. The length
    // field in bytes 0..3 does not count itself, so a bare 8-byte header announces 4 bytes. That
    // is the 4 the log message complains about.
    uint8_t Execute(kit::aspi::ExecRequest& r) override {
        if (r.cdb[0] != 0xAC) return SimRecorder::Execute(r);
        std::memset(r.buffer, 0, r.bufferLength);
        r.buffer[3] = 4;
        r.status = kit::aspi::kStatusComplete;
        return r.status;
    }
};

TEST_F(DriveTest, ShortPerformanceAnswerUsesTheSingleLayerEnd) {
    // This local sim hides the fixture's member of the same name. It is attached before Init(), so
    // the core finds this recorder when it looks for drives.
    auto sim = std::make_shared<ShortPerformanceRecorder>();
    kit::aspi::Bus::Instance().Attach(0, sim);
    Init();
    // The disc is larger than the fallback, so getting 2298495 proves the disc's size was not
    // used.
    sim->InsertBlank(profile::kDvdPlusR, 4173824);
    EXPECT_EQ(orvSetSpeeds(1, 0xFFFF, 0xFFFF), 0u);
    EXPECT_EQ(sim->StreamingEndLba(), 2298495u);
    EXPECT_TRUE(Logged("Current write speed returned 4 UCHARs instead of expected at least 16 UCHARs"));
}

TEST_F(DriveTest, CurrentDvdSpeeds) {
    Start();
    sim->InsertBlank(profile::kDvdR);
    orvSetSpeeds(1, 5540, 2770);
    // Starting both at 1 shows that the first call really fills them in. When GET PERFORMANCE then
    // keeps failing, the call still returns 0 and leaves the old speeds in place, so a caller
    // cannot tell from the status that they are stale.
    uint16_t rs = 1, ws = 1;
    EXPECT_EQ(g__PCorv_Core->Drive(1)->GetCurrentSpeedsForDVD(&rs, &ws), 0u);
    EXPECT_EQ(rs, 5540);
    EXPECT_EQ(ws, 2770);
    sim->AddFault(SimFault::SenseOn(0xAC, 5, 0x20, 0x00, 1, 0));
    EXPECT_EQ(g__PCorv_Core->Drive(1)->GetCurrentSpeedsForDVD(&rs, &ws), 0u);
    EXPECT_EQ(rs, 5540);  // kept
}

// A budget of 80 tries is split into 40 of READ DISC INFORMATION (0x51) followed by 40 of TEST
// UNIT READY (0x00). The 5000 ms pause falls between tries and not after the last, so each half
// sleeps 39 times and the total is 390000 ms. Sense 5/24 is not retried inside the command layer,
// which keeps the opcode counts equal to the tries.
TEST_F(DriveTest, WaitForReadyTriesHalfTheBudgetOfEach) {
    Start();
    sim->InsertBlank(profile::kDvdR);
    Corv_Device* d = g__PCorv_Core->Drive(1);
    sim->AddFault(SimFault::SenseOn(0x51, 5, 0x24, 0x00, 1, 0));
    sim->AddFault(SimFault::SenseOn(0x00, 5, 0x24, 0x00, 1, 0));
    sim->ClearLog();
    uint64_t before = clock.NowMs();
    EXPECT_EQ(d->WaitForReady(80, 5000), 1117u);
    EXPECT_EQ(sim->CountOpcode(0x51), 40u);
    EXPECT_EQ(sim->CountOpcode(0x00), 40u);
    EXPECT_EQ(clock.NowMs() - before, 2u * 39 * 5000);
    EXPECT_TRUE(Logged("Failed to wait(ReadDiscInfo), waited for 40 seconds, result is 1117.\n"));
    EXPECT_TRUE(Logged("Failed to wait(TestUnitReady), waited for 40 seconds, result is 1117.\n"));

    // An immediate format is polled until the drive reports ready.
    sim->ClearFaults();
    sim->InsertBlank(profile::kDvdPlusRw);
    // Bit 0x02 in byte 1 asks for an immediate return, and byte 3 announces one 8-byte descriptor.
    // The format type sits in the upper six bits of its byte, hence the shift: 0x26 << 2 = 0x98.
    uint8_t list[12] = {0, 0x02, 0, 8, 0, 0, 0, 0, 0x26 << 2, 0, 0, 0};
    EXPECT_EQ(d->FormatUnit(list, sizeof list, 1, 0, 1, 0), 0u);
    // The command has returned but the format is still running, which is the state WaitForReady
    // has to sit out.
    EXPECT_TRUE(sim->OperationPending());
    EXPECT_EQ(d->WaitForReady(800, 5000), 0u);
    EXPECT_FALSE(sim->OperationPending());
}

// Failing to unlock the tray is logged as a warning and does not stop the eject. The two START
// STOP UNIT commands must come in this order: 0x01 sets the start bit, and 0x02 sets load/eject
// with start clear, which opens the tray. Afterwards the media query must report 1112, no medium.
TEST_F(DriveTest, EjectSendsBothStartStopCommands) {
    Start();
    sim->InsertBlank(profile::kDvdR);
    Corv_Device* d = g__PCorv_Core->Drive(1);
    sim->AddFault(SimFault::SenseOn(0x1E, 5, 0x24, 0x00));
    sim->ClearLog();
    EXPECT_EQ(d->Eject(), 0u);
    auto cmds = sim->Log();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0].Opcode(), 0x1E);
    EXPECT_EQ(cmds[1].Opcode(), 0x1B);
    EXPECT_EQ(cmds[1].cdb[4], 0x01);
    EXPECT_EQ(cmds[2].Opcode(), 0x1B);
    EXPECT_EQ(cmds[2].cdb[4], 0x02);
    EXPECT_TRUE(Logged("Corv_Device::Eject(): WARNING! PreventAllowMediumRemoval( ORV_NO ) failed"));
    EXPECT_TRUE(sim->TrayOpen());
    ORV_MEDIA_INFO media;
    EXPECT_EQ(orvGetMediaInfo(1, &media), 1112u);
}

TEST_F(DriveTest, DiscTypeFromProfile) {
    Start();
    Corv_Device* d = g__PCorv_Core->Drive(1);
    // Dual-layer profiles share the number of their single-layer kind. Profiles without a number
    // of their own, such as random-recording BD-R and BD-ROM, give 0.
    const std::pair<uint16_t, uint32_t> table[] = {
        {profile::kCdRom, 1},  {profile::kCdR, 2},  {profile::kCdRw, 3},
        {profile::kDvdRom, 4}, {profile::kDvdR, 5}, {profile::kDvdRDualLayer, 5},
        {0x0016, 5},           {profile::kDvdRam, 6}, {profile::kDvdRwRestricted, 7},
        {profile::kDvdRwSequential, 8}, {profile::kDvdPlusRw, 9}, {profile::kDvdPlusRwDualLayer, 9},
        {profile::kDvdPlusR, 10}, {profile::kDvdPlusRDualLayer, 10}, {0x0020, 11},
        {0x0021, 12}, {0x0022, 13}, {profile::kBdRSequential, 15},
        {profile::kBdRRandom, 0}, {profile::kBdRe, 16}, {profile::kBdRom, 0},
    };
    for (auto [p, type] : table) {
        sim->InsertBlank(p);
        EXPECT_EQ(d->GetDiscType(), type) << std::hex << p;
        EXPECT_EQ(d->IsDVDMedia(), Corv_IsDVDMediaType(type) ? 1u : 0u);
    }
    // Without GET CONFIGURATION no profile can be read and the type is 0, yet IsDVDMedia answers
    // 1. A type of 0 therefore does not rule out a DVD.
    sim->Config().getConfiguration = false;
    EXPECT_EQ(d->GetDiscType(), 0u);
    EXPECT_EQ(d->IsDVDMedia(), 1u);
}

}  // namespace
