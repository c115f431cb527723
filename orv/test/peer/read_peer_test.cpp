// Reading discs pressed from images that genisoimage and xorriso make: every block read through the
// library equals the image file, and the descriptor probe and media query agree with what the tools
// wrote.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <kit/aspi.h>
#include <kit/sim_recorder.h>

#include "../sim_fixture.h"
#include "OsWrap.h"
#include "orv.h"
#include "peer_kit.h"

namespace {

namespace profile = kit::aspi::profile;
using orvpeer::Have;
using orvpeer::ReadFile;
using orvpeer::RunTool;

// Fixture that puts a fresh source tree on disk and a simulated drive on the bus. A test has an
// outside tool turn the tree into an image, puts that image in the drive through sim, and then
// asks the library about it as drive 1.
class ReadPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvreadXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        tree = dir + "/tree";
        ASSERT_EQ(RunTool({"mkdir", "-p", tree + "/sub/deeper", tree + "/boot"}), 0);
        // The fixed seed gives the same file contents on each run, so a failure can be repeated.
        std::mt19937 rng(42);
        // Lengths on both sides of the 2048-byte block edge: 0 needs no data block, 2047 and 2048
        // need one, 2049 spills a single byte into a second, and 300001 needs 147, the last
        // holding only 993 bytes.
        const size_t sizes[] = {0, 1, 2047, 2048, 2049, 70000, 300001};
        int n = 0;
        for (size_t size : sizes) {
            std::vector<char> data(size);
            for (auto& c : data) c = static_cast<char>(rng());
            // Odd n goes to sub and even n to sub/deeper, so f1 lies one directory down and the
            // empty f0 two.
            std::ofstream(tree + (n % 2 ? "/sub/f" : "/sub/deeper/f") + std::to_string(n), std::ios::binary)
                .write(data.data(), static_cast<std::streamsize>(data.size()));
            ++n;
        }
        // Four whole blocks, 8192 bytes, for the bootable image; the xorriso run names this file
        // by its path inside the tree.
        std::vector<char> boot(2048 * 4, 0x33);
        std::ofstream(tree + "/boot/boot.img", std::ios::binary).write(boot.data(), boot.size());
        // The bus is isolated before the drive is attached, and orvInit comes last so that the
        // drive is already there when the library starts.
        orvtest::IsolateBus(&clock);
        sim = std::make_shared<kit::aspi::SimRecorder>();
        kit::aspi::Bus::Instance().Attach(0, sim);
        ASSERT_EQ(orvInit(16, 1, nullptr), 0u);
    }
    void TearDown() override {
        orvtest::ReleaseBus();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }

    // Reads the whole disc through the library, 16 blocks at a time, and compares it with the image.
    void ExpectDiscEqualsImage(const std::string& image) {
        std::vector<uint8_t> expected = ReadFile(image);
        // A whole number of blocks makes the division below exact, so no tail of the image escapes
        // the comparison.
        ASSERT_EQ(expected.size() % 2048, 0u);
        uint32_t blocks = static_cast<uint32_t>(expected.size() / 2048);
        ORV_MEDIA_INFO media;
        ASSERT_EQ(orvGetMediaInfo(1, &media), 0u);
        EXPECT_EQ(media.RecordedSize, blocks);
        EXPECT_EQ(media.BlockLength, 2048u);
        std::vector<uint8_t> got(expected.size());
        for (uint32_t lba = 0; lba < blocks; lba += 16) {
            // The last read shrinks to what is left: with 180 blocks, the read at 176 asks for 4.
            // A full 16 there would run past both the disc and the buffer.
            uint32_t n = std::min<uint32_t>(16, blocks - lba);
            ASSERT_EQ(orvReadBlocks(1, got.data() + size_t(lba) * 2048, n * 2048, lba, n), 0u) << lba;
        }
        EXPECT_TRUE(got == expected);
        uint8_t block[2048];
        // Blocks count from 0, so the number equal to the block count is the first one that does
        // not exist.
        EXPECT_EQ(orvRead(1, block, sizeof block, blocks, 1), 1117u);  // past the end
    }

    std::string dir, tree;
    // A member rather than a local of SetUp, because IsolateBus is given its address and the tests
    // run after SetUp returns.
    OsWrap_VirtualClock clock;
    std::shared_ptr<kit::aspi::SimRecorder> sim;
};

TEST_F(ReadPeerTest, GenisoimageDiscReadsBackByteForByte) {
    if (!Have("genisoimage")) GTEST_SKIP() << "genisoimage missing";
    std::string iso = dir + "/plain.iso";
    ASSERT_EQ(RunTool({"genisoimage", "-quiet", "-R", "-o", iso, tree}), 0);
    ASSERT_TRUE(sim->InsertPressed(profile::kDvdRom, iso));
    ExpectDiscEqualsImage(iso);
    // With only -R there is no Joliet, UDF or boot record, so just the first flag may be set.
    uint32_t flags[4];
    ASSERT_EQ(orvGetTrackInfo(1, 1, &flags[0], &flags[1], &flags[2], &flags[3]), 0u);
    EXPECT_EQ(flags[0], 1u);
    EXPECT_EQ(flags[1], 0u);
    EXPECT_EQ(flags[2], 0u);
    EXPECT_EQ(flags[3], 0u);

    // The same image as a pressed CD: one data track over the whole image.
    ASSERT_TRUE(sim->InsertPressed(profile::kCdRom, iso));
    ORV_TOC toc;
    ASSERT_EQ(orvGetTOC(1, &toc), 0u);
    ASSERT_EQ(toc.TrackCount, 1);
    EXPECT_EQ(toc.Tracks[0].StartLBA, 0);
    // EndLBA is the last block itself, not one past it: an image of 200 blocks gives 0 to 199.
    EXPECT_EQ(toc.Tracks[0].EndLBA, static_cast<int32_t>(ReadFile(iso).size() / 2048 - 1));
    EXPECT_EQ(toc.Tracks[0].DataTrack, 1u);
}

// Raises the flags that the plain image leaves clear: the boot image sets the last one, the UDF
// bridge the middle two. The boot flag must drop again on the second disc, which shows that the
// answer follows the disc now in the drive.
TEST_F(ReadPeerTest, BootableAndUdfBridgeImages) {
    if (!Have("xorriso") || !Have("genisoimage")) GTEST_SKIP() << "xorriso or genisoimage missing";
    std::string boot = dir + "/boot.iso";
    ASSERT_EQ(RunTool({"xorriso", "-as", "mkisofs", "-R", "-b", "boot/boot.img", "-no-emul-boot", "-o", boot, tree}),
              0);
    ASSERT_TRUE(sim->InsertPressed(profile::kDvdRom, boot));
    ExpectDiscEqualsImage(boot);
    uint32_t flags[4];
    ASSERT_EQ(orvGetTrackInfo(1, 1, &flags[0], &flags[1], &flags[2], &flags[3]), 0u);
    EXPECT_EQ(flags[0], 1u);
    EXPECT_EQ(flags[3], 1u);

    std::string udf = dir + "/udf.iso";
    ASSERT_EQ(RunTool({"genisoimage", "-quiet", "-udf", "-J", "-o", udf, tree}), 0);
    ASSERT_TRUE(sim->InsertPressed(profile::kDvdRom, udf));
    ASSERT_EQ(orvGetTrackInfo(1, 1, &flags[0], &flags[1], &flags[2], &flags[3]), 0u);
    EXPECT_EQ(flags[0], 1u);
    EXPECT_EQ(flags[1], 1u);  // Joliet
    EXPECT_EQ(flags[2], 1u);
    EXPECT_EQ(flags[3], 0u);
}

TEST_F(ReadPeerTest, RewritableDiscHoldingAnImageReportsItsSize) {
    if (!Have("genisoimage")) GTEST_SKIP() << "genisoimage missing";
    std::string iso = dir + "/plain.iso";
    ASSERT_EQ(RunTool({"genisoimage", "-quiet", "-R", "-o", iso, tree}), 0);
    std::vector<uint8_t> image = ReadFile(iso);
    ASSERT_TRUE(sim->InsertBlank(profile::kDvdPlusRw, 0, dir + "/disc.img", true));
    // The image is placed straight onto the medium from block 0, without recording through the
    // library, so only the reading side is tested.
    ASSERT_TRUE(sim->Poke(0, image.data(), image.size()));
    ORV_MEDIA_INFO media;
    ASSERT_EQ(orvGetMediaInfo(1, &media), 0u);
    EXPECT_EQ(media.DiscType, 9u);
    EXPECT_EQ(media.RecordedSize, image.size() / 2048);  // from the volume, not the formatted capacity
}

}  // namespace
