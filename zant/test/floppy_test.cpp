// The floppy writer over floppy image files: the image lands sector for sector, voq.bat goes through
// our FAT12 driver, and mdir and fsck.fat read the result.
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>

#include "floppy_writer.h"
#include "settings.h"
#include "zant_fixture.h"

namespace zanttest {
namespace {

class Floppy : public WizardTest {
protected:
    // A FAT12 floppy image made by mkfs.fat holding voq.bat and keep.txt.
    void make_source() {
        source = (*tmp) / "source.img";
        ASSERT_TRUE(vexlkit::MakeSparseFile(source, 1474560));
        ASSERT_EQ(vexlkit::RunProgram({"mkfs.fat", "-F", "12", "-n", "RESCUE", source}), 0);
        std::string bat = (*tmp) / "voq.bat", keep = (*tmp) / "keep.txt";
        ASSERT_TRUE(vexlkit::WriteHostFile(bat, "@echo off\r\n"));
        ASSERT_TRUE(vexlkit::WriteHostFile(keep, vexlkit::PatternText(5000, 3)));
        ASSERT_EQ(vexlkit::RunProgram({"mcopy", "-i", source, bat, keep, "::/"}), 0);
    }
    void use_drive(uint64_t bytes) {
        drive = (*tmp) / "drive_a.img";
        ASSERT_TRUE(vexlkit::MakeSparseFile(drive, bytes));
        setenv("KIT_FLOPPY_UNITS", ("A=" + drive).c_str(), 1);
    }
    // Medium floppy, the image file, drive A:, the disk page, the work page.
    void walk_and_write() {
        zant_settings().img = QStringList{"DISK1.IMG"};
        build();
        next();
        find<QRadioButton>("type_d")->setChecked(true);
        next();
        find<QRadioButton>("type_specified_d")->setChecked(true);
        find<QLineEdit>("img_path")->setText(QString::fromStdString(source));
        next();
        ASSERT_EQ(page(), page_index::destination);
        ASSERT_TRUE(choose_destination('A'));
        next();
        ASSERT_EQ(page(), page_index::floppy_disk);
        EXPECT_EQ(find<QLabel>("d_num")->text(), "Floppy disk 1 of 1");
        next();
        ASSERT_TRUE(pump_until([&] { return page() == page_index::error || page() == page_index::complete; }));
    }
    std::string source, drive;
};

TEST_F(Floppy, TheImageIsWrittenAndVoqBatDeleted) {
    VEXLKIT_SKIP_WITHOUT("mkfs.fat", "mcopy", "mdir", "fsck.fat");
    make_source();
    use_drive(1474560);
    walk_and_write();
    ASSERT_EQ(page(), page_index::complete) << find<QLabel>("cannot_label")->text().toStdString();
    EXPECT_EQ(find<QProgressBar>("progress")->value(), 100);
    EXPECT_TRUE(progress_sound()) << ::testing::PrintToString(progress);
    auto listing = vexlkit::Run({"mdir", "-b", "-i", drive, "::/"});
    EXPECT_EQ(listing.code, 0) << listing.err;
    EXPECT_EQ(listing.out.find("voq.bat"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("keep.txt"), std::string::npos) << listing.out;
    EXPECT_TRUE(vexlkit::PeerClean({"fsck.fat", "-n", drive}));
    auto keep = vexlkit::Run({"mtype", "-i", drive, "::/keep.txt"});
    EXPECT_EQ(keep.out, vexlkit::PatternText(5000, 3));
    // Apart from the deletion the disk is the image: the boot sector is the same.
    EXPECT_EQ(vexlkit::Slurp(drive).substr(0, 512), vexlkit::Slurp(source).substr(0, 512));
}

TEST_F(Floppy, A720KDiskIsIncompatible) {
    VEXLKIT_SKIP_WITHOUT("mkfs.fat", "mcopy");
    make_source();
    use_drive(737280);
    auto before = vexlkit::Slurp(drive);
    // A 720 KB disk is no 1.44 MB drive: it is not listed, so the writer is run directly.
    start_orv();
    build();
    floppy_writer writer;
    struct receiver : QObject {
        QString error;
        bool event(QEvent* e) override {
            if (int(e->type()) == 1000) error = static_cast<text_event*>(e)->text();
            return QObject::event(e);
        }
    } r;
    writer.start_job(&r, 'A', std::make_shared<file_reader>(QString::fromStdString(source)));
    ASSERT_TRUE(pump_until([&] { return !r.error.isEmpty(); }));
    writer.wait();
    EXPECT_EQ(r.error, "Incompatible floppy disk type.");
    EXPECT_EQ(vexlkit::Slurp(drive), before);
}

TEST_F(Floppy, VoqBatDeletionOnADiskWithoutIt) {
    VEXLKIT_SKIP_WITHOUT("mkfs.fat");
    use_drive(1474560);
    ASSERT_EQ(vexlkit::RunProgram({"mkfs.fat", "-F", "12", drive}), 0);
    EXPECT_FALSE(delete_voq_bat('A'));
    EXPECT_TRUE(vexlkit::PeerClean({"fsck.fat", "-n", drive}));
}

}  // namespace
}  // namespace zanttest
