// Media and track information per disc type.
#include <cstring>
#include <vector>

#include "Corv_Core.h"
#include "sim_fixture.h"
#include "base/ByteOrder.h"

namespace {

using kit::aspi::SimFault;
using kit::aspi::SimTrack;
using orvtest::Descriptor;
using orvtest::SimTest;
namespace profile = kit::aspi::profile;

// A primary volume descriptor naming the volume space size.
std::vector<uint8_t> Pvd(uint32_t blocks) {
    // ISO 9660 stores the volume space size at byte 80 in both byte orders. Only the little-endian
    // half is written here, so the big-endian half at byte 84 keeps whatever Descriptor put there.
    std::vector<uint8_t> b = Descriptor(1, "CD001");
    Vexl::StoreLe32(&b[80], blocks);
    return b;
}

// UDF: recognition sequence at 16..18 and a partition descriptor at 32 + slot.
void PutUdf(kit::aspi::SimRecorder& sim, uint32_t partitionLength, uint32_t slot = 3) {
    sim.Poke(16, Descriptor(0, "BEA01").data(), 2048);
    sim.Poke(17, Descriptor(0, "NSR02").data(), 2048);
    sim.Poke(18, Descriptor(0, "TEA01").data(), 2048);
    // A partition descriptor starts with tag identifier 5 and holds its length in blocks at byte
    // 192. The tag's checksum and CRC stay zero, so these tests also rely on the reader accepting
    // a descriptor without them.
    std::vector<uint8_t> pd(2048, 0);
    pd[0] = 0x05;
    Vexl::StoreLe32(&pd[192], partitionLength);
    sim.Poke(32 + slot, pd.data(), 2048);
}

// Start() has to come before Drive(1), because the device object belongs to the core that Start()
// brings up. Tests go through the public API with Query(), or call the device directly through
// drive when they need the layer below.
class MediaTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        Start();
        drive = g__PCorv_Core->Drive(1);
    }
    // The record is filled with 0xEE first, so a field the call did not write shows up as
    // 0xEEEEEEEE instead of a plausible zero. m_Busy must be back at zero on success and on
    // failure alike, otherwise the drive would stay marked as in use.
    ORV_MEDIA_INFO Query(ORV_STATUS expected = 0) {
        ORV_MEDIA_INFO info;
        std::memset(&info, 0xEE, sizeof info);
        EXPECT_EQ(orvGetMediaInfo(1, &info), expected);
        EXPECT_EQ(g__PCorv_Core->m_Busy, 0u);
        return info;
    }
    Corv_Device* drive = nullptr;
};

TEST_F(MediaTest, EmptyDriveLeavesRecordUntouched) {
    ORV_MEDIA_INFO info = Query(1112);
    EXPECT_EQ(info.DiscType, 0xEEEEEEEEu);
}

TEST_F(MediaTest, BlankAndRecordedDiscsPerType) {
    struct Case {
        const char* name;
        uint16_t profile;
        uint32_t discType, recorded, unformatted;
        int32_t leadOut;
        uint32_t blank, appendable;
    } cases[] = {
        {"blank CD-R", profile::kCdR, 2, 0, 359849, 359849, 1, 1},
        {"blank CD-RW", profile::kCdRw, 3, 0, 359849, 359849, 1, 1},
        {"blank DVD-R", profile::kDvdR, 5, 0, 2295104, 2295104, 1, 1},
        {"blank DVD-RW", profile::kDvdRwSequential, 8, 0, 2295104, 2295104, 1, 1},
        {"blank DVD+R", profile::kDvdPlusR, 10, 0, 2295104, 2295104, 1, 1},
        {"blank BD-R", profile::kBdRSequential, 15, 0, 12219392, 12219392, 1, 1},
        {"unformatted BD-RE", profile::kBdRe, 16, 0, 12219392, 12219392, 1, 1},
    };
    // One simulated drive gets all the media in turn, so a value remembered from the previous disc
    // would fail the next row.
    for (const Case& c : cases) {
        sim->InsertBlank(c.profile);
        ORV_MEDIA_INFO info = Query();
        EXPECT_EQ(info.DiscType, c.discType) << c.name;
        EXPECT_EQ(info.RecordedSize, c.recorded) << c.name;
        EXPECT_EQ(info.UnformattedCapacity, c.unformatted) << c.name;
        EXPECT_EQ(info.LastLeadOutStart, c.leadOut) << c.name;
        EXPECT_EQ(info.BlockLength, 2048u) << c.name;
        EXPECT_EQ(info.Blank, c.blank) << c.name;
        EXPECT_EQ(info.Appendable, c.appendable) << c.name;
        // Or-ing the bytes gives zero only if all three were cleared. A single one left at the
        // 0xEE fill makes the result nonzero.
        EXPECT_EQ(info.Reserved[0] | info.Reserved[1] | info.Reserved[2], 0) << c.name;
    }
}

TEST_F(MediaTest, AppendableCdAndFinishedDvdRom) {
    sim->InsertBlank(profile::kCdR);
    SimTrack t;
    // The disc state is set by hand: one closed track of 5000 blocks in one closed session, with
    // the next session at 5000 + 11400 = 16400. RecordedSize must come out as 5000, so the gap
    // before the next session is not counted.
    t.recorded = 5000;
    t.closed = true;
    sim->Disc().tracks.push_back(t);
    sim->Disc().closedSessions = 1;
    sim->Disc().nextSessionStart = 5000 + 11400;
    ORV_MEDIA_INFO info = Query();
    EXPECT_EQ(info.RecordedSize, 5000u);
    EXPECT_EQ(info.Blank, 0u);
    EXPECT_EQ(info.Appendable, 1u);
    EXPECT_EQ(info.LastLeadOutStart, 359849);

    sim->Disc().finalized = true;  // a finished CD reports no lead-out time
    info = Query();
    EXPECT_EQ(info.Appendable, 0u);
    EXPECT_EQ(info.LastLeadOutStart, -1);

    sim->InsertBlank(profile::kDvdRom);
    sim->Disc().tracks.push_back(t);
    sim->Disc().finalized = true;
    sim->Disc().protectionSystemType = 1;
    info = Query();
    EXPECT_EQ(info.DiscType, 4u);
    EXPECT_EQ(info.RecordedSize, 5000u);
    EXPECT_EQ(info.Blank, 0u);
    EXPECT_EQ(info.Appendable, 0u);
    EXPECT_EQ(info.LastLeadOutStart, -1);
    EXPECT_EQ(info.ProtectionSystemType, 1);
}

TEST_F(MediaTest, OverwritableDiscsReportWhatTheFileSystemHolds) {
    sim->InsertBlank(profile::kDvdPlusRw, 0, "", true);
    sim->Poke(16, Pvd(100000).data(), 2048);
    ORV_MEDIA_INFO info = Query();
    EXPECT_EQ(info.DiscType, 9u);
    EXPECT_EQ(info.RecordedSize, 100000u);

    sim->InsertBlank(profile::kDvdPlusRw, 0, "", true);
    // PutUdf writes BEA01 over block 16, so no CD001 descriptor is found there. The partition
    // descriptor lands at 32 + 3 = 35, and its length of 200000 is reported as it stands, without
    // adding a partition start.
    PutUdf(*sim, 200000);
    info = Query();
    EXPECT_EQ(info.RecordedSize, 200000u);

    sim->InsertBlank(profile::kDvdRam);
    log.clear();
    info = Query();
    EXPECT_EQ(info.DiscType, 6u);
    EXPECT_EQ(info.RecordedSize, 0u);
    // A blank disc has no track to probe; the query still answers.
    EXPECT_TRUE(Logged("orvGetTrackInfo failed, breaking execution with failure, error code 87(0x0057).\n"));

    // A partition descriptor without the UDF recognition sequence is not taken for UDF.
    std::vector<uint8_t> pd(2048, 0);
    pd[0] = 0x05;
    Vexl::StoreLe32(&pd[192], 7000);
    // Block 40 is where PutUdf would put slot 8, so the descriptor is in a place that gets
    // searched. What is missing is the sequence at 16..18.
    sim->Poke(40, pd.data(), 2048);
    log.clear();
    info = Query();
    EXPECT_TRUE(Logged("This is not UDF filesystem, breaking execution with failure, error code 2(0x0002).\n"));
    EXPECT_NE(info.RecordedSize, 7000u);

    // An unformatted DVD-RAM reads as block length 2048 and nothing recorded.
    sim->Disc().formattedCapacity = 0;
    info = Query();
    EXPECT_EQ(info.BlockLength, 2048u);
    EXPECT_EQ(info.RecordedSize, 0u);
}

TEST_F(MediaTest, FailedCapacityIsReported) {
    sim->InsertBlank(profile::kCdR);
    // Opcode 0x25 is READ CAPACITY. Its medium error (sense key 3) must reach the caller as 1117
    // and not be turned into a record with zero sizes.
    sim->AddFault(SimFault::SenseOn(0x25, 3, 0x02, 0x00));
    Query(1117);
}

// The device makes up two tracks from what the file system claims. With a volume of 50000 blocks
// on a disc of 2295104, track 1 is the used part (size 50000, not blank) and track 2 is the rest,
// with its next writable address at 50000 and 2245104 blocks free. Track number 255 asks for the
// last track and so resolves to 2.
TEST_F(MediaTest, SynthesisedTrackInformationOfOverwritableMedia) {
    sim->InsertBlank(profile::kDvdPlusRw, 2295104, "", true);
    sim->Poke(16, Pvd(50000).data(), 2048);
    uint8_t ti[64];
    ASSERT_EQ(drive->ReadTrackInfo(ti, sizeof ti, 1, 255), 0u);
    uint32_t blank, nwaValid, freeBlocks, nwa, size;
    uint8_t number;
    drive->ParseTrackInfo(ti, &blank, &nwaValid, &freeBlocks, &nwa, &number, &size);
    EXPECT_EQ(number, 2);
    EXPECT_EQ(blank, 1u);
    EXPECT_EQ(nwaValid, 1u);
    EXPECT_EQ(nwa, 50000u);
    EXPECT_EQ(freeBlocks, 2295104u - 50000u);  // blocks from the NWA to the end, the last one included
    ASSERT_EQ(drive->ReadTrackInfo(ti, sizeof ti, 1, 1), 0u);
    drive->ParseTrackInfo(ti, &blank, &nwaValid, &freeBlocks, &nwa, &number, &size);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(blank, 0u);
    EXPECT_EQ(size, 50000u);

    sim->InsertBlank(profile::kDvdRam);
    log.clear();
    EXPECT_EQ(drive->ReadTrackInfo(ti, sizeof ti, 1, 3), 2u);
    EXPECT_TRUE(Logged("Track number 3 is bad.\n"));
    // Nothing recognisable on it: one blank track over the whole disc.
    ASSERT_EQ(drive->ReadTrackInfo(ti, sizeof ti, 1, 1), 0u);
    drive->ParseTrackInfo(ti, &blank, &nwaValid, &freeBlocks, &nwa, &number, &size);
    EXPECT_EQ(blank, 1u);
    EXPECT_EQ(freeBlocks, 2236704u);

    // A garbage volume size past the end gives no free space rather than a wrapped count.
    sim->InsertBlank(profile::kDvdPlusRw, 1000, "", true);
    sim->Poke(16, Pvd(5000).data(), 2048);
    // The volume claims 5000 blocks on a disc of 1000. Plain unsigned subtraction would give
    // 4294963296 free blocks, so the result has to be clamped to zero.
    ASSERT_EQ(drive->ReadTrackInfo(ti, sizeof ti, 1, 2), 0u);
    drive->ParseTrackInfo(ti, &blank, &nwaValid, &freeBlocks, &nwa, &number, &size);
    EXPECT_EQ(freeBlocks, 0u);
}

// On DVD the request for track 255 must be turned into a real number before it is sent, and
// m_TrackNumber keeps that number. The disc has one closed track, so the open one behind it is 2
// and starts at 3000 + 12288 = 15288. On CD, 255 goes into the CDB unchanged.
TEST_F(MediaTest, TrackInformationForTheLastTrack) {
    sim->InsertBlank(profile::kDvdR);
    SimTrack t;
    t.recorded = 3000;
    t.closed = true;
    sim->Disc().tracks.push_back(t);
    sim->Disc().closedSessions = 1;
    sim->Disc().nextSessionStart = 3000 + 0x3000;
    uint8_t ti[64];
    sim->ClearLog();
    ASSERT_EQ(drive->ReadTrackInfo(ti, sizeof ti, 1, 255), 0u);
    // This is a copy of the log, and rti points into it. The pointer holds until cmds is assigned
    // again, so the later CD part has to look it up anew.
    auto cmds = sim->Log();
    const kit::aspi::SimCommand* rti = nullptr;
    for (auto& c : cmds)
        if (c.Opcode() == 0x52) rti = &c;
    ASSERT_NE(rti, nullptr);
    EXPECT_EQ(rti->cdb[5], 2);  // the last track of the last session, from the disc information
    EXPECT_EQ(drive->m_TrackNumber, 2);
    uint32_t blank, nwaValid, freeBlocks, nwa;
    uint8_t number;
    drive->ParseTrackInfo(ti, &blank, &nwaValid, &freeBlocks, &nwa, &number);
    EXPECT_EQ(nwa, 3000u + 0x3000);
    EXPECT_EQ(blank, 1u);

    sim->InsertBlank(profile::kCdR);
    sim->ClearLog();
    // The return value does not matter here; the check is on the CDB that was sent.
    drive->ReadTrackInfo(ti, sizeof ti, 1, 255);
    cmds = sim->Log();
    for (auto& c : cmds)
        if (c.Opcode() == 0x52) rti = &c;
    EXPECT_EQ(rti->cdb[5], 0xFF);  // sent as given on CD
}

}  // namespace
