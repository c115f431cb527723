// Recording from the work page onto simulated recorders, and the Emulator file.
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QRadioButton>
#include <QTreeWidget>

#include "destination_item.h"
#include "orv.h"
#include "settings.h"
#include "zant_fixture.h"

namespace zanttest {
namespace {

namespace profile = kit::aspi::profile;

// Drives the wizard page by page against a simulated recorder. A test makes the image, attaches
// the recorder and inserts a disc, then calls start_orv, which comes before use_disc, and walks
// the pages last. A failing ASSERT in a helper leaves only the helper, so the test itself may go
// on after it.
class Burn : public WizardTest {
protected:
    // An image of `blocks` numbered 2048-byte blocks as the specified image file.
    void make_image(uint32_t blocks, uint32_t extra = 0) {
        image = (*tmp) / "image.iso";
        // extra adds bytes past the last whole block, for an image whose size is no multiple of
        // 2048.
        data = vexlkit::Pattern(size_t(blocks) * 2048 + extra, blocks);
        ASSERT_TRUE(vexlkit::WriteHostFile(image, data));
        zant_settings().iso = QString::fromStdString(image);
    }
    // Welcome, medium, source (default image), destination id; stops on the page after the destination.
    void walk_to_work(int destination) {
        build();
        next();
        next();
        next();
        ASSERT_EQ(page(), page_index::destination);
        ASSERT_TRUE(choose_destination(destination));
        next();
        // The recorder page is passed only when it comes up; an unconditional Next would otherwise
        // act on the work page.
        if (page() == page_index::recorder) next();
    }
    bool run_to_end() {
        // The insert-disc page ends a run too: that is where a declined erase leads.
        return pump_until([&] {
            return page() == page_index::error || page() == page_index::complete || page() == page_index::insert_disc;
        });
    }
    std::string disc_bytes(size_t bytes) {
        std::string out(bytes, '\0');
        EXPECT_TRUE(sim->Peek(0, out.data(), bytes));
        return out;
    }
    // Records something first, so that the disc is not blank.
    void use_disc() {
        // 64 KiB, recorded in two writes of 16 blocks each into a file declared as 32 blocks.
        std::vector<uint8_t> old(32 * 2048, 0x5A);
        ASSERT_EQ(orvOpenSession(1, 0x880, 1), 0u);
        ASSERT_EQ(orvCreateFile("old", 32), 0u);
        ASSERT_EQ(orvWrite(old.data(), 32768), 0u);
        ASSERT_EQ(orvWrite(old.data() + 32768, 32768), 0u);
        ASSERT_EQ(orvCloseFile(), 0u);
        ASSERT_EQ(orvCloseSession(), 0u);
        ORV_MEDIA_INFO m{};
        ASSERT_EQ(orvGetMediaInfo(1, &m), 0u);
        // Either a cleared blank flag or a recorded size shows that the disc now holds data.
        ASSERT_FALSE(m.Blank != 0 && m.RecordedSize == 0);
    }
    std::string image, data;
    std::shared_ptr<kit::aspi::SimRecorder> sim;
};

// One disc of the byte-for-byte test: used makes the test record on it first, erased tells whether
// the run must send BLANK.
struct DiscCase {
    const char* name;
    uint16_t profile;
    bool used;
    bool erased;  // a BLANK command goes to the drive
};

class BurnDisc : public Burn, public ::testing::WithParamInterface<DiscCase> {};

TEST_P(BurnDisc, TheImageLandsOnTheDiscByteForByte) {
    const auto& c = GetParam();
    make_image(300);
    sim = attach_recorder();
    ASSERT_TRUE(sim->InsertBlank(c.profile, 0, (*tmp) / "disc.bin"));
    start_orv();
    if (c.used) use_disc();
    // The log is cleared after use_disc, so the count below covers the wizard's run alone.
    sim->ClearLog();
    walk_to_work(1);
    ASSERT_EQ(page(), page_index::work);
    ASSERT_TRUE(run_to_end());
    ASSERT_EQ(page(), page_index::complete) << find<QLabel>("cannot_label")->text().toStdString();
    EXPECT_EQ(disc_bytes(data.size()), data);
    EXPECT_EQ(find<QProgressBar>("progress")->value(), 100);
    EXPECT_TRUE(progress_sound()) << ::testing::PrintToString(progress);
    // 0xA1 is the opcode of BLANK.
    EXPECT_EQ(sim->CountOpcode(0xA1) > 0, c.erased);
    bool asked = false;
    for (auto& b : boxes) asked |= b.text.startsWith("The disc in the drive is not empty.\nWriting to this disc will erase");
    EXPECT_EQ(asked, c.used);
}

// The two used discs expect the erase question, but of these only the CD-RW expects BLANK; the
// DVD+RW is overwritten without it.
INSTANTIATE_TEST_SUITE_P(Discs, BurnDisc,
                         ::testing::Values(DiscCase{"blank_dvdr", profile::kDvdR, false, false},
                                           DiscCase{"blank_cdr", profile::kCdR, false, false},
                                           DiscCase{"used_cdrw", profile::kCdRw, true, true},
                                           DiscCase{"used_dvdplusrw", profile::kDvdPlusRw, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A recorder whose READ CAPACITY answers another block length than the simulator's 2048.
class OtherBlockLength : public kit::aspi::Unit {
public:
    OtherBlockLength(std::shared_ptr<kit::aspi::SimRecorder> sim, uint32_t length) : sim_(std::move(sim)), length_(length) {}
    uint8_t Execute(kit::aspi::ExecRequest& r) override {
        uint8_t status = sim_->Execute(r);
        // READ CAPACITY (0x25) returns the block length big-endian in bytes 4 to 7, so 2352
        // becomes 00 00 09 30. The simulator has already run the command, so the rest of its
        // answer stays as it was.
        if (r.cdb[0] == 0x25 && r.buffer && r.bufferLength >= 8) {
            r.buffer[4] = uint8_t(length_ >> 24);
            r.buffer[5] = uint8_t(length_ >> 16);
            r.buffer[6] = uint8_t(length_ >> 8);
            r.buffer[7] = uint8_t(length_);
        }
        return status;
    }
    std::string Describe() const override { return sim_->Describe(); }

private:
    std::shared_ptr<kit::aspi::SimRecorder> sim_;
    uint32_t length_;
};

class BurnBlockLength : public Burn, public ::testing::WithParamInterface<uint32_t> {};

// Offsets in the image must go by 2048 whatever the drive reports. With 2352 used instead, block 1
// would be read from byte 2352, not 2048, and the comparison would fail.
TEST_P(BurnBlockLength, TheImageIsReadFromItsOwnOffsets) {
    make_image(301);
    sim = std::make_shared<kit::aspi::SimRecorder>(kit::aspi::SimDriveConfig::DvdWriter());
    ASSERT_TRUE(sim->InsertBlank(profile::kDvdR, 0, (*tmp) / "disc.bin"));
    // The bus sees the wrapper, while sim stays at hand for inserting the disc and reading it
    // back.
    kit::aspi::Bus::Instance().Attach(0, std::make_shared<OtherBlockLength>(sim, GetParam()));
    start_orv();
    ORV_MEDIA_INFO m{};
    ASSERT_EQ(orvGetMediaInfo(1, &m), 0u);
    // Shows that the changed length reaches the media information; otherwise the test would prove
    // nothing.
    ASSERT_EQ(m.BlockLength, GetParam());
    walk_to_work(1);
    ASSERT_TRUE(run_to_end());
    ASSERT_EQ(page(), page_index::complete) << find<QLabel>("cannot_label")->text().toStdString();
    EXPECT_EQ(disc_bytes(data.size()), data);
}

INSTANTIATE_TEST_SUITE_P(Lengths, BurnBlockLength, ::testing::Values(2352u, 4096u));

TEST_F(Burn, DecliningTheEraseShowsTheInsertDiscPage) {
    make_image(40);
    sim = attach_recorder();
    ASSERT_TRUE(sim->InsertBlank(profile::kCdRw, 0, (*tmp) / "disc.bin"));
    start_orv();
    use_disc();
    sim->ClearLog();
    // The queued No answers the erase question that the used CD-RW brings up.
    answers = {QMessageBox::No};
    walk_to_work(1);
    ASSERT_TRUE(run_to_end());
    EXPECT_EQ(page(), page_index::insert_disc);
    // After a No, neither BLANK (0xA1) nor WRITE(10) (0x2A) may reach the drive, so the old data
    // stays.
    EXPECT_EQ(sim->CountOpcode(0xA1), 0u);
    EXPECT_EQ(sim->CountOpcode(0x2A), 0u);
}

// A recorded DVD-R cannot be erased, so the wizard must hold at the insert-disc page and never
// start the work.
TEST_F(Burn, AWriteOnceDiscWithDataIsRefused) {
    make_image(40);
    sim = attach_recorder();
    ASSERT_TRUE(sim->InsertBlank(profile::kDvdR, 0, (*tmp) / "disc.bin"));
    start_orv();
    use_disc();
    build();
    next();
    next();
    next();
    ASSERT_TRUE(choose_destination(1));
    next();  // the disc cannot be written: the insert-disc page comes after the recorder page
    EXPECT_EQ(page(), page_index::recorder);
    next();
    EXPECT_EQ(page(), page_index::insert_disc);
    next();
    EXPECT_EQ(page(), page_index::insert_disc) << "Next stays until a writable disc is in";
}

TEST_F(Burn, AWriteErrorEndsOnTheErrorPage) {
    make_image(300);
    sim = attach_recorder();
    ASSERT_TRUE(sim->InsertBlank(profile::kDvdR, 0, (*tmp) / "disc.bin"));
    start_orv();
    // Sense key 3 with code 0C/00 is a medium error while writing, raised here on WRITE(10),
    // opcode 0x2A.
    sim->AddFault(kit::aspi::SimFault::SenseOn(0x2A, 0x03, 0x0C, 0x00, 2, 0));
    walk_to_work(1);
    ASSERT_TRUE(run_to_end());
    ASSERT_EQ(page(), page_index::error);
    EXPECT_TRUE(find<QLabel>("cannot_label")->text().contains("Unable to perform the operation."));
}

TEST_F(Burn, CancelWhileRecordingAbortsQuietly) {
    // An image of 4000 blocks is large enough for the recording to be still running when the
    // cancel comes.
    make_image(4000);
    sim = attach_recorder();
    ASSERT_TRUE(sim->InsertBlank(profile::kDvdR, 0, (*tmp) / "disc.bin"));
    start_orv();
    walk_to_work(1);
    ASSERT_EQ(page(), page_index::work);
    answers = {QMessageBox::Yes};
    w->reject();  // waits for the burner
    EXPECT_FALSE(w->isVisible());
    // Delivers what the burner posted before it ended; none of it may change the page.
    pump();
    EXPECT_EQ(page(), page_index::work) << "no error or completion page after a cancel";
    // Counted at 16 blocks a WRITE, the full image takes 250 writes, and 250 * 16 is not below
    // 4000.
    EXPECT_LT(sim->CountOpcode(0x2A) * 16u, 4000u) << "the recording stopped early";
}

TEST_F(Burn, AnImageLargerThanTheDiscIsRefusedBeforeWriting) {
    make_image(300);
    sim = attach_recorder();
    // The disc holds 200 blocks and the image needs 300.
    ASSERT_TRUE(sim->InsertBlank(profile::kDvdR, 200, (*tmp) / "disc.bin"));
    start_orv();
    walk_to_work(1);
    ASSERT_TRUE(run_to_end());
    ASSERT_EQ(page(), page_index::error);
    EXPECT_TRUE(find<QLabel>("cannot_label")->text().contains("Not enough free space on the CD/DVD."));
    EXPECT_EQ(sim->CountOpcode(0x2A), 0u);
}

TEST_F(Burn, NoDiscInTheDrive) {
    make_image(10);
    sim = attach_recorder();
    start_orv();
    build();
    next();
    next();
    next();
    ASSERT_TRUE(choose_destination(1));
    w->show_index(page_index::work);  // the insert-disc page would hold Next back
    ASSERT_TRUE(run_to_end());
    ASSERT_EQ(page(), page_index::error);
    EXPECT_TRUE(find<QLabel>("cannot_label")->text().contains("No disc in drive."))
        << find<QLabel>("cannot_label")->text().toStdString();
}

TEST_F(Burn, TheEmulatorFileGetsTheWholeBlocksOfTheImage) {
    make_image(77, 100);  // a trailing partial block is not written
    std::string out = (*tmp) / "emulated.iso";
    zant_settings().emulator_path = QString::fromStdString(out);
    walk_to_work(emulator_identity);
    ASSERT_EQ(page(), page_index::work);
    ASSERT_TRUE(run_to_end());
    ASSERT_EQ(page(), page_index::complete);
    // The image has 77 * 2048 + 100 = 157,796 bytes, of which 157,696 are expected in the file.
    EXPECT_EQ(vexlkit::Slurp(out), data.substr(0, 77 * 2048));
    EXPECT_EQ(find<QProgressBar>("progress")->value(), 100);
    EXPECT_TRUE(progress_sound()) << ::testing::PrintToString(progress);
}

TEST_F(Burn, AnEmulatorFileThatCannotBeMadeIsReported) {
    make_image(4);
    // The parent folders do not exist, so the file cannot be created.
    std::string out = (*tmp) / "no/such/folder.iso";
    zant_settings().emulator_path = QString::fromStdString(out);
    walk_to_work(emulator_identity);
    ASSERT_TRUE(run_to_end());
    ASSERT_EQ(page(), page_index::error);
    // The page is rich text: the message's lines stay lines there.
    const QString shown = find<QLabel>("cannot_label")->text();
    EXPECT_TRUE(shown.contains(QString::fromStdString("Cannot open file:<br>" + out + "<br>"))) << shown.toStdString();
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(out)));
}

TEST(BurnerText, MediaTypeNames) {
    // Each bit adds one type and neighbours merge: 0x13 is 0x01, 0x02 and 0x10, giving CD-R/RW and
    // DVD-RAM. 0x7F holds both the minus and the plus pairs, which join under the plus-minus sign,
    // written here as its UTF-8 bytes C2 B1.
    struct Case {
        uint32_t flags;
        const char* text;
    } cases[] = {{0x7F, "CD-R/RW DVD\xC2\xB1R/RW DVD-RAM"}, {0x01, "CD-R"}, {0x02, "CD-RW"}, {0x04, "DVD-R"},
                 {0x0C, "DVD-R/RW"}, {0x08, "DVD-RW"}, {0x60, "DVD+R/RW"}, {0x20, "DVD+R"},
                 {0x40, "DVD+RW"}, {0x13, "CD-R/RW DVD-RAM"}, {0x00, ""}};
    for (const auto& c : cases) {
        ORV_BURNER_INFO info{};
        info.BurnerFlags = c.flags;
        // The flags are printed on a mismatch, to tell which row failed.
        EXPECT_EQ(media_type_names(info), QString::fromUtf8(c.text)) << c.flags;
    }
}

}  // namespace
}  // namespace zanttest
