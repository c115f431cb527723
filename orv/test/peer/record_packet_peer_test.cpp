// Discs recorded with the single-file ISO 9660 packet, read by xorriso and isoinfo: the one file is
// there, named as asked, with exactly the data written; an appended session is found at its own start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <kit/aspi.h>
#include <kit/sim_recorder.h>

#include "../record_fixture.h"
#include "../sim_fixture.h"
#include "OsWrap.h"
#include "orv.h"
#include "peer_kit.h"

namespace {

namespace profile = kit::aspi::profile;
using orvpeer::Have;
using orvpeer::ReadFile;
using orvpeer::RunTool;

// Bytes are copied one for one, so a listing that could not be opened comes back as an empty
// string and the searches in it fail.
std::string ReadText(const std::string& path) {
    auto b = ReadFile(path);
    return std::string(b.begin(), b.end());
}

// Fixture with a blank CD-R in a simulated CD writer. The disc is backed by disc.img in the
// temporary directory, so the outside tools can read what the library burned straight from that
// file.
class PacketPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, but TearDown still runs, with dir empty.
        if (!Have("xorriso") || !Have("isoinfo"))
            GTEST_SKIP() << "xorriso or isoinfo missing";
        char tmpl[] = "/tmp/orvpacketXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        orvtest::IsolateBus(&clock);
        sim = std::make_shared<kit::aspi::SimRecorder>(kit::aspi::SimDriveConfig::CdWriter());
        kit::aspi::Bus::Instance().Attach(0, sim);
        ASSERT_TRUE(sim->InsertBlank(profile::kCdR, 0, dir + "/disc.img"));
        ASSERT_EQ(orvInit(16, 1, nullptr), 0u);
    }
    void TearDown() override {
        orvtest::ReleaseBus();
        // An empty dir means SetUp stopped before making the directory, so there is nothing to
        // remove.
        if (!dir.empty()) RunTool({"rm", "-rf", dir});
    }
    std::string dir;
    OsWrap_VirtualClock clock;
    std::shared_ptr<kit::aspi::SimRecorder> sim;
};

TEST_F(PacketPeerTest, ReadersFindTheOneFile) {
    auto data = orvtest::NumberedImage(300, 5);
    auto r = orvtest::Burn(1, 0x88, data, 300, nullptr, 1, 32768, "rescue.img");
    ASSERT_EQ(r.close, 0u);
    std::string img = dir + "/disc.img";
    ASSERT_EQ(RunTool({"isoinfo", "-i", img, "-l"}, dir + "/list.txt"), 0);
    std::string list = ReadText(dir + "/list.txt");
    EXPECT_NE(list.find("RESCUE.IMG"), std::string::npos) << list;
    // 300 blocks of 2048 bytes are 614400, the exact file length the listing must show.
    EXPECT_NE(list.find("614400"), std::string::npos) << list;
    // The -osirrox on setting lets xorriso write extracted files to disk. The name is asked for in
    // capitals, as the volume stores it, though the burn was given rescue.img.
    ASSERT_EQ(RunTool({"xorriso", "-osirrox", "on", "-indev", "stdio:" + img, "-extract", "/RESCUE.IMG",
                       dir + "/out.bin"}),
              0);
    EXPECT_EQ(ReadFile(dir + "/out.bin"), data);
}

TEST_F(PacketPeerTest, AppendedSessionIsReadFromItsStart) {
    auto first = orvtest::NumberedImage(50, 1);
    ASSERT_EQ(orvtest::Burn(1, 0x84, first, 50).close, 0u);
    // Taken between the two burns, when it tells where the coming session will begin.
    uint32_t start = sim->Disc().nextSessionStart;
    auto data = orvtest::NumberedImage(70, 2);
    ASSERT_EQ(orvtest::Burn(1, 0x8C, data, 70, nullptr, 1, 32768, "second.bin").close, 0u);
    std::string img = dir + "/disc.img";
    // The -load setting must come before -indev, since it picks the block from which that command
    // loads the volume.
    ASSERT_EQ(RunTool({"xorriso", "-osirrox", "on", "-load", "sbsector", std::to_string(start), "-indev",
                       "stdio:" + img, "-extract", "/SECOND.BIN", dir + "/out.bin"}),
              0);
    // The sessions hold 50 and 70 blocks, so the first file could not pass for the second.
    EXPECT_EQ(ReadFile(dir + "/out.bin"), data);
}

}  // namespace
