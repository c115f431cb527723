// Table of contents, disc data readers and the volume-descriptor probe.
#include <cstring>
#include <vector>

#include "Corv_Core.h"
#include "Corv_DiscDataReader.h"
#include "sim_fixture.h"

namespace {

using kit::aspi::SimFault;
using kit::aspi::SimTrack;
using orvtest::Descriptor;
using orvtest::SimTest;
namespace profile = kit::aspi::profile;

// Lays out discs by hand in the simulated recorder and checks what the library makes of them: the
// table of contents, the volume-descriptor flags and single block reads. Track builds a closed
// track whose reserved and recorded sizes are equal, Layout puts such tracks on a fresh finalized
// disc, and Toc reads them back through orvGetTOC. Each test starts with a running library and an
// empty drive, so a disc has to be inserted before its tracks are set. Expected end addresses are
// inclusive: start plus size minus one.
SimTrack Track(uint32_t start, uint32_t blocks, uint8_t session, bool audio = false) {
    SimTrack t;
    t.start = start;
    t.recorded = blocks;
    t.reserved = blocks;
    t.session = session;
    t.closed = true;
    t.audio = audio;
    return t;
}

class TocTest : public SimTest {
protected:
    // The base set-up must run first: it empties the bus, which would remove a recorder that Start
    // had already attached.
    void SetUp() override {
        SimTest::SetUp();
        Start();
    }
    // The tracks are set after InsertBlank because they belong to the disc just inserted. The
    // session count is not derived from the tracks, so the caller has to pass one that matches
    // their session numbers.
    void Layout(uint16_t prof, std::vector<SimTrack> tracks, uint8_t sessions) {
        sim->InsertBlank(prof);
        sim->Disc().tracks = std::move(tracks);
        sim->Disc().closedSessions = sessions;
        sim->Disc().finalized = true;
    }
    ORV_TOC Toc(ORV_STATUS expected = 0) {
        ORV_TOC toc;
        // The 0xEE fill makes any byte that the library leaves unwritten show up in the
        // comparisons.
        std::memset(&toc, 0xEE, sizeof toc);
        EXPECT_EQ(orvGetTOC(1, &toc), expected);
        return toc;
    }
};

TEST_F(TocTest, MsfConversion) {
    EXPECT_EQ(MSFToLBA(0, 2, 0, 0), 0);
    // From minute 90 an address can mean the area before block 0. 90 * 60 * 75 - 150 = 404850, and
    // with a last argument of 0 another 450000 is subtracted, which gives -45150.
    EXPECT_EQ(MSFToLBA(90, 0, 0, 0), -45150);
    // With a last argument of 1 the same time stays positive.
    EXPECT_EQ(MSFToLBA(90, 0, 0, 1), 404850);
    EXPECT_EQ(MSFToLBA(0, 0, 0, 0), -150);
    // (79 * 60 + 59) * 75 + 74 - 150 = 359849. Below minute 90 nothing is subtracted, even with a
    // last argument of 0.
    EXPECT_EQ(MSFToLBA(79, 59, 74, 0), 359849);
}

TEST_F(TocTest, CdWithOneDataTrack) {
    Layout(profile::kCdR, {Track(0, 1000, 1)}, 1);
    ORV_TOC toc = Toc();
    EXPECT_EQ(toc.Valid, 1u);
    EXPECT_EQ(toc.Kind, 0u);
    EXPECT_EQ(toc.LastSession, 1);
    EXPECT_EQ(toc.TrackCount, 1);
    const ORV_TOC_TRACK& e = toc.Tracks[0];
    EXPECT_EQ(e.Valid, 1u);
    EXPECT_EQ(e.TrackNumber, 1);
    EXPECT_EQ(e.SessionNumber, 1);
    EXPECT_EQ(e.StartLBA, 0);
    EXPECT_EQ(e.StartMSF[0], 0);
    // Block 0 lies at two seconds, since CD times run 150 frames ahead of block addresses.
    EXPECT_EQ(e.StartMSF[1], 2);
    EXPECT_EQ(e.StartMSF[2], 0);
    EXPECT_EQ(e.EndLBA, 999);
    EXPECT_EQ(e.LastRecordedLBA, 999);
    EXPECT_EQ(e.DataTrack, 1u);
    EXPECT_EQ(e.AudioTrack, 0u);
    EXPECT_EQ(e.Mode, 0);
    EXPECT_EQ(e.BlockLength, 2352u);
    EXPECT_EQ(e.Adr2 | e.Adr3, 0u);
    // Every byte not written is 0.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&toc);
    // Skips 20 bytes of header and the 68 bytes of the one track entry; behind them the 0xEE fill
    // must have become zeros.
    for (size_t i = 20 + 68; i < sizeof toc; ++i) ASSERT_EQ(raw[i], 0) << i;
}

TEST_F(TocTest, CdWithAudioTracksAndSessions) {
    Layout(profile::kCdR, {Track(0, 3000, 1, true), Track(3000, 2000, 1, true), Track(5000, 1500, 1, true)}, 1);
    ORV_TOC toc = Toc();
    ASSERT_EQ(toc.TrackCount, 3);
    // Within a session a track ends one block before the next one starts. The last ends at 5000 +
    // 1500 - 1 = 6499.
    EXPECT_EQ(toc.Tracks[0].EndLBA, 2999);
    EXPECT_EQ(toc.Tracks[1].EndLBA, 4999);
    EXPECT_EQ(toc.Tracks[2].EndLBA, 6499);
    EXPECT_EQ(toc.Tracks[1].AudioTrack, 1u);
    EXPECT_EQ(toc.Tracks[1].DataTrack, 0u);

    // Two sessions: each track ends at its own session's lead-out.
    Layout(profile::kCdR, {Track(0, 4000, 1), Track(4000 + 11400, 700, 2)}, 2);
    toc = Toc();
    ASSERT_EQ(toc.TrackCount, 2);
    EXPECT_EQ(toc.LastSession, 2);
    // The next track starts at 4000 + 11400 = 15400. Using that start as the limit would give
    // 15399, so the end has to come from the first session's own lead-out.
    EXPECT_EQ(toc.Tracks[0].EndLBA, 3999);
    EXPECT_EQ(toc.Tracks[1].SessionNumber, 2);
    EXPECT_EQ(toc.Tracks[1].StartLBA, 15400);
    EXPECT_EQ(toc.Tracks[1].EndLBA, 16099);
}

// Answers READ TOC with a header that claims only 4 bytes.
class ShortTocRecorder : public kit::aspi::SimRecorder {
public:
    // Only READ TOC (43h) is answered here; other commands go to the normal simulator, so the
    // library initialises and finds the disc as usual. The status is stored in the request as well
    // as returned, as Unit requires.
    uint8_t Execute(kit::aspi::ExecRequest& r) override {
        if (r.cdb[0] != 0x43) return SimRecorder::Execute(r);
        std::memset(r.buffer, 0, r.bufferLength);
        // The length field of the answer is big-endian in bytes 0 and 1, so this sets it to 4.
        r.buffer[1] = 4;
        r.status = kit::aspi::kStatusComplete;
        return r.status;
    }
};

TEST_F(TocTest, ShortTocAnswerIsRefused) {
    // SetUp already started the library on the normal recorder. It is ended before the unit at
    // index 0 is replaced, then started again.
    orvDone();
    auto shortToc = std::make_shared<ShortTocRecorder>();
    kit::aspi::Bus::Instance().Attach(0, shortToc);
    Init();
    shortToc->InsertBlank(profile::kCdR);
    // The disc itself holds a valid track, so the refusal can only come from the short header.
    shortToc->Disc().tracks = {Track(0, 100, 1)};
    Toc(87);
    EXPECT_TRUE(Logged("TOC size 4 UCHARs, expected at least 6 UCHARs!!!"));
}

TEST_F(TocTest, DvdTocFromTrackInformation) {
    // Three sessions whose second track is blank.
    Layout(profile::kDvdR, {Track(0, 1000, 1), Track(1000 + 0x3000, 0, 2), Track(1000 + 0x6000, 500, 3)}, 3);
    ORV_TOC toc = Toc();
    EXPECT_EQ(toc.Kind, 1u);
    ASSERT_EQ(toc.TrackCount, 2);
    EXPECT_EQ(toc.Tracks[0].TrackNumber, 1);
    // Skipping the blank track does not renumber the others: entry 1 is track 3. Callers must read
    // TrackNumber and not derive it from the index.
    EXPECT_EQ(toc.Tracks[1].TrackNumber, 3);
    EXPECT_EQ(toc.Tracks[1].SessionNumber, 3);
    EXPECT_EQ(toc.Tracks[1].StartLBA, 1000 + 0x6000);
    EXPECT_EQ(toc.Tracks[1].EndLBA, 1000 + 0x6000 + 499);
    EXPECT_EQ(toc.Tracks[1].BlockLength, 2048u);
    EXPECT_EQ(toc.Tracks[1].CopyPermitted, 1u);
    EXPECT_EQ(toc.Tracks[1].Mode, 1);
    EXPECT_TRUE(Logged("Track 2 is zero sized or empty, skipping it. Total 0, free 0, blank 0."));

    // One session holding several tracks: every track is listed.
    Layout(profile::kDvdR, {Track(0, 100, 1), Track(100, 200, 1), Track(300, 300, 1)}, 1);
    toc = Toc();
    ASSERT_EQ(toc.TrackCount, 3);
    EXPECT_EQ(toc.LastSession, 1);
    EXPECT_EQ(toc.Tracks[2].StartLBA, 300);
    EXPECT_EQ(toc.Tracks[2].EndLBA, 599);

    // No track information: one track over the capacity.
    Layout(profile::kDvdRom, {Track(0, 720, 1)}, 1);
    // Refuses READ TRACK INFORMATION (52h), so the size has to come from the capacity: 720 blocks
    // give addresses 0 to 719.
    sim->AddFault(SimFault::SenseOn(0x52, 5, 0x24, 0x00, 1, 0));
    toc = Toc();
    ASSERT_EQ(toc.TrackCount, 1);
    EXPECT_EQ(toc.Tracks[0].StartLBA, 0);
    EXPECT_EQ(toc.Tracks[0].EndLBA, 719);
    EXPECT_EQ(toc.Tracks[0].BlockLength, 2048u);
}

TEST_F(TocTest, RefusedWhileBusyOrEmpty) {
    // No disc has been inserted yet, which gives a status of its own, different from the busy one
    // below.
    Toc(1112);
    sim->InsertBlank(profile::kDvdR);
    // Set by hand to imitate a running operation without opening a session.
    g__PCorv_Core->m_Busy = 1;
    Toc(1352);
    g__PCorv_Core->m_Busy = 0;
    ORV_TOC toc;
    // Only bus index 0 has a unit, so drive 2 does not exist.
    EXPECT_EQ(orvGetTOC(2, &toc), 15u);
}

TEST_F(TocTest, VolumeDescriptorProbe) {
    // The four expected values stand in the order of orvGetTrackInfo's output arguments. In the
    // UDF bridge row the NSR03 descriptor comes after the type 255 terminator, so the probe must
    // read past it. The UDF descriptors there have type 0 like a boot record, yet boot stays 0, so
    // the identifier has to be checked along with the type.
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> descriptors;  // at 16, 17, ...
        uint32_t primary, supplementary, udf, boot;
    } cases[] = {
        {"plain ISO 9660", {Descriptor(1, "CD001"), Descriptor(255, "CD001")}, 1, 0, 0, 0},
        {"bootable", {Descriptor(1, "CD001"), Descriptor(0, "CD001"), Descriptor(255, "CD001")}, 1, 0, 0, 1},
        {"Joliet", {Descriptor(1, "CD001"), Descriptor(2, "CD001"), Descriptor(255, "CD001")}, 1, 1, 0, 0},
        {"UDF bridge",
         {Descriptor(1, "CD001"), Descriptor(255, "CD001"), Descriptor(0, "BEA01"), Descriptor(0, "NSR03"),
          Descriptor(0, "TEA01")},
         1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        sim->InsertBlank(profile::kDvdRom);
        sim->Disc().tracks = {Track(0, 1000, 1)};
        sim->Disc().finalized = true;
        for (size_t i = 0; i < c.descriptors.size(); ++i) sim->Poke(16 + uint32_t(i), c.descriptors[i].data(), 2048);
        // Starting from 9 shows that the call also writes the zeros and does not only set what it
        // finds.
        uint32_t flags[4] = {9, 9, 9, 9};
        ASSERT_EQ(orvGetTrackInfo(1, 1, &flags[0], &flags[1], &flags[2], &flags[3]), 0u) << c.name;
        EXPECT_EQ(flags[0], c.primary) << c.name;
        EXPECT_EQ(flags[1], c.supplementary) << c.name;
        EXPECT_EQ(flags[2], c.udf) << c.name;
        EXPECT_EQ(flags[3], c.boot) << c.name;
    }
    EXPECT_EQ(orvGetTrackInfo(1, 2, nullptr, nullptr, nullptr, nullptr), 87u);
    EXPECT_TRUE(Logged("p__ULONG__TrackNumber = 2, but l__ULONG__TrackCount = 1"));
    // Track numbers start at 1, so 0 is refused like a number past the end.
    EXPECT_EQ(orvGetTrackInfo(1, 0, nullptr, nullptr, nullptr, nullptr), 87u);
    // A track too short for the descriptor area: the read failure comes back.
    sim->Disc().tracks = {Track(0, 10, 1)};
    // Ten blocks end at address 9, before the descriptors at 16. The null outputs do not stop the
    // probe from reading.
    EXPECT_EQ(orvGetTrackInfo(1, 1, nullptr, nullptr, nullptr, nullptr), 1117u);
}

TEST_F(TocTest, DataReaderServesBlocksAndTrackBounds) {
    sim->InsertBlank(profile::kDvdRom);
    sim->Disc().tracks = {Track(0, 64, 1)};
    sim->Disc().finalized = true;
    std::vector<uint8_t> block(2048, 0x5A);
    sim->Poke(7, block.data(), block.size());
    auto* reader = new Corv_DiscDataReader(1);
    // A constructor returns no status, so the outcome of reading the disc has to be asked for
    // separately.
    ASSERT_EQ(reader->GetInitStatus(), 0u);
    uint32_t count = 0;
    EXPECT_EQ(reader->GetTrackCount(&count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(reader->GetTrackCount(nullptr), 87u);
    EXPECT_EQ(reader->GetTrackStart(1), 0u);
    EXPECT_EQ(reader->GetTrackSize(1), 64u);
    EXPECT_EQ(reader->IsDataTrack(1), 1u);
    // Empties the log so that the message checked below must come from the next call.
    log.clear();
    // An unknown track gives size 0, and the reason appears only in the log.
    EXPECT_EQ(reader->GetTrackSize(2), 0u);
    EXPECT_TRUE(Logged("Track number 2 is out of range (0-1)."));
    uint8_t got[2048];
    EXPECT_EQ(reader->GetData(7, got), 0u);
    EXPECT_EQ(std::memcmp(got, block.data(), 2048), 0);
    // Block 64 is the first one behind a track of 64 blocks, 0 to 63.
    EXPECT_EQ(reader->GetData(64, got), 1117u);
    EXPECT_EQ(ReleaseDataReader(reader), 0);

    sim->RemoveDisc();
    reader = new Corv_DiscDataReader(1);
    EXPECT_EQ(reader->GetInitStatus(), 1112u);
    // The reader keeps the failure of its construction and returns it from later reads.
    EXPECT_EQ(reader->GetData(0, got), 1112u);
    // The 0 returned here looks the same as a real track at block 0, so a caller has to check
    // GetInitStatus first.
    EXPECT_EQ(reader->GetTrackStart(1), 0u);
    EXPECT_TRUE(Logged("Object wasn't initialized correctly, error code is 1112(0x0458)."));
    EXPECT_EQ(ReleaseDataReader(reader), 0);
}

}  // namespace
