// The wizard's page flow for each medium and option set, its events, Cancel, and what it does when a
// page cannot be entered.
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "content_items.h"
#include "destination_item.h"
#include "iso_root.h"
#include "iso_tree.h"
#include "settings.h"
#include "single_instance.h"
#include "wizard_event.h"
#include "wizard_factory.h"
#include "zant_fixture.h"

namespace zanttest {
namespace {

using P = std::vector<int>;

// The helpers store their file paths in the three string members and publish them through
// zant_settings() or the environment. The tests that use make_rescue_image(), use_emulator() or
// use_floppy_file() call them before the wizard is built, so it finds its sources and targets
// already in place. walk_to_added_content() builds the wizard itself, so settings must be complete
// before it is called. run_to_end() closes a walk that has started real work.
class WizardFlow : public WizardTest {
protected:
    // A rescue image of 8 blocks, with two floppy images in its root.
    void make_rescue_image() {
        // Some tests start this themselves before making their own image, and the flag keeps it
        // from being started twice.
        if (!orv_started) start_orv();
        iso = (*tmp) / "bootcd.iso";
        // Each image is filled with its own digit, so a test can tell from the written bytes which
        // of the two reached the floppy. A failed ASSERT leaves only this helper: the iso setting
        // then stays unset and the calling test runs on.
        ASSERT_TRUE(make_iso(iso, {{"DISK1.IMG", std::string(4096, '1')}, {"DISK2.IMG", std::string(4096, '2')}}));
        zant_settings().iso = QString::fromStdString(iso);
    }
    void use_emulator() {
        // Only the path is set and no file is created. A test that wants to see older contents
        // survive writes them to this path itself.
        emulator = (*tmp) / "emulated.iso";
        zant_settings().emulator_path = QString::fromStdString(emulator);
    }
    void use_floppy_file() {
        floppy = (*tmp) / "a.img";
        ASSERT_TRUE(vexlkit::MakeSparseFile(floppy, 1474560));
        // The text pairs a drive letter with the file that backs it, here A with a.img, which is
        // why the floppy tests choose the destination 'A'.
        setenv("KIT_FLOPPY_UNITS", ("A=" + floppy).c_str(), 1);
    }
    // From the start to the added-content page, with CD/DVD and the added-content choice.
    void walk_to_added_content() {
        // The medium page is passed without touching its buttons, so this relies on CD/DVD being
        // the choice at the start. The three steps go from welcome to medium, to the disc source,
        // and from there to the added content. Nothing here checks the arrival, so the callers
        // assert the page first.
        build();
        next();
        next();
        find<QRadioButton>("type_custom")->setChecked(true);
        next();
    }
    // Next until the work has ended on the error or the completion page.
    bool run_to_end() {
        // True means only that the work ended, be it well or badly, so a caller must still check
        // which of the two pages is shown. Waiting for both lets a failed run end at once with its
        // reason on the error page instead of using up the wait.
        return pump_until([&] { return page() == page_index::error || page() == page_index::complete; });
    }
    std::string iso, emulator, floppy;
};

TEST_F(WizardFlow, CdToEmulatorPassesOverTheRecorderPages) {
    make_rescue_image();
    use_emulator();
    build();
    EXPECT_EQ(page(), page_index::welcome);
    // The test has pressed nothing yet, so this is the choice the wizard starts with.
    EXPECT_TRUE(find<QRadioButton>("type_cd")->isChecked());
    EXPECT_TRUE(find<QRadioButton>("radioFlash")->isHidden()) << "no flash library beside the program";
    next();
    next();
    EXPECT_EQ(page(), page_index::disc_source);
    next();
    ASSERT_EQ(page(), page_index::destination);
    EXPECT_FALSE(w->nextButton()->isEnabled()) << "nothing selected yet";
    ASSERT_TRUE(choose_destination(emulator_identity));
    // The item names the file it writes, on its second line.
    EXPECT_EQ(find<QTreeWidget>("destinations")->currentItem()->text(0), "Emulator\n" + QString::fromStdString(emulator));
    EXPECT_TRUE(w->nextButton()->isEnabled());
    next();
    ASSERT_TRUE(run_to_end());
    EXPECT_EQ(page(), page_index::complete);
    // The numbers are page indexes in the order of entry: welcome 0, medium 1, disc source 2,
    // destination 5, work 9, completion 11. The jumps from 2 to 5 and from 5 to 9 are the point of
    // the test, since a file target needs none of the pages between.
    EXPECT_EQ(visited, (P{0, 1, 2, 5, 9, 11}));
    // Without added content the image is copied byte for byte, so the whole files can be compared.
    EXPECT_EQ(vexlkit::Slurp(emulator), vexlkit::Slurp(iso));
    EXPECT_EQ(find<QProgressBar>("progress")->value(), 100);
    EXPECT_TRUE(w->finishButton()->isVisible());
    EXPECT_FALSE(w->cancelButton()->isEnabled());
}

// The added-content choice: the list loaded and saved through the page's buttons, the label edited,
// and the rebuilt image written to the Emulator file.
TEST_F(WizardFlow, AddedContentRebuildsTheImageWithTheList) {
    if (!orv_started) start_orv();
    iso = (*tmp) / "bootcd.iso";
    ASSERT_TRUE(make_iso(iso, {{"DOS.IMG", std::string(1474560, 'd')}, {"README.TXT", "r"}}));
    zant_settings().iso = QString::fromStdString(iso);
    use_emulator();
    ASSERT_TRUE(vexlkit::WriteHostFile((*tmp) / "add/one.txt", "added"));
    // This file must be missing from the computer's tree and from the rebuilt image, and must be
    // counted once on the completion page.
    ASSERT_TRUE(vexlkit::WriteHostFile((*tmp) / "add/.hidden", "left out, and told"));
    // The path ends in a slash on purpose: loading has to drop it, or the same folder would be
    // listed under two spellings.
    ASSERT_TRUE(vexlkit::WriteHostFile((*tmp) / "list.xml", "<zant_list><path>" + (*tmp) / "add/" + "</path></zant_list>"));
    QString answer;
    // The handler stands in for the file dialogs and returns answer, which it holds by reference.
    // Setting answer just before a load or save therefore decides which file that call gets.
    ui_seam::set_file_handler([&](const ui_seam::file_request&) { return answer; });
    walk_to_added_content();
    ASSERT_EQ(page(), page_index::added_content);
    EXPECT_EQ(find<QLineEdit>("custom_label")->text(), "RESCUE");
    auto* disc = find<QTreeWidget>("disc_files");
    // Add: the computer's tree opened down to the scratch folder; a drive itself is never added.
    auto* comp = find<QTreeWidget>("comp_files");
    ASSERT_GE(comp->topLevelItemCount(), 1);
    QTreeWidgetItem* at = comp->topLevelItem(0);
    ASSERT_EQ(at->text(0), "/");
    // A path such as /tmp/x/add is split into tmp, x and add; skipping empty parts drops the piece
    // before the leading slash, which the top item already covers. Each turn goes one folder down.
    for (const QString& part : QString::fromStdString((*tmp) / "add").split('/', Qt::SkipEmptyParts)) {
        // The folder is opened before its children are read, so the walk also works with a tree
        // that fills a folder only when it is expanded.
        at->setExpanded(true);
        QTreeWidgetItem* child = nullptr;
        for (int i = 0; i < at->childCount() && !child; ++i)
            if (at->child(i)->text(0) == part) child = at->child(i);
        ASSERT_NE(child, nullptr) << part.toStdString();
        at = child;
    }
    at->setExpanded(true);
    // The folder holds two files on disk, but the tree shows only one.txt and passes over .hidden.
    ASSERT_EQ(at->childCount(), 1);
    // Three items are selected: the root, the folder and the file in it. Two arrive in the disc
    // list, because the root is dropped without an error.
    comp->topLevelItem(0)->setSelected(true);
    at->setSelected(true);
    at->child(0)->setSelected(true);
    w->on_add_files();
    ASSERT_EQ(disc->topLevelItemCount(), 2);
    EXPECT_EQ(disc->topLevelItem(0)->text(0), QString::fromStdString((*tmp) / "add"));
    EXPECT_EQ(disc->topLevelItem(1)->text(0), QString::fromStdString((*tmp) / "add/one.txt"));
    // The single file goes again, since the folder that stays in the list brings it along anyway.
    disc->topLevelItem(1)->setSelected(true);
    w->on_del_files();
    EXPECT_EQ(disc->topLevelItemCount(), 1);
    answer = QString::fromStdString((*tmp) / "list.xml");
    w->on_load_list();
    // The list held the folder before loading and the loaded file names it too, yet one item
    // remains, so loading does not double it.
    ASSERT_EQ(disc->topLevelItemCount(), 1);
    EXPECT_EQ(disc->topLevelItem(0)->text(0), QString::fromStdString((*tmp) / "add")) << "no closing slash";
    // The name is given without an extension and the result is read from saved.xml, so saving has
    // to add the extension itself.
    answer = QString::fromStdString((*tmp) / "saved");
    w->on_save_list();
    EXPECT_NE(vexlkit::Slurp((*tmp) / "saved.xml").find("<path>" + (*tmp) / "add" + "</path>"), std::string::npos);
    find<QLineEdit>("custom_label")->setText("NEW LABEL");
    next();
    ASSERT_EQ(page(), page_index::destination);
    ASSERT_TRUE(choose_destination(emulator_identity));
    next();
    ASSERT_TRUE(run_to_end());
    // On failure the label of the error page is printed, since it holds the reason the work gave.
    ASSERT_EQ(page(), page_index::complete) << find<QLabel>("cannot_label")->text().toStdString();
    auto out = std::make_shared<file_reader>(QString::fromStdString(emulator));
    EXPECT_EQ(iso_volume_id(*out), "NEW LABEL");
    QStringList names;
    // The finished image is read back as a disc would be, from its root folder and one level
    // below, which is as deep as the added folder goes. The rr name is preferred and the plain ISO
    // name serves where it is empty.
    for (const auto& e : iso_list_dir(*out, iso_root_dir(*out))) {
        names << (e.rr.name.isEmpty() ? e.iso_name : e.rr.name);
        if (e.is_dir())
            for (const auto& f : iso_list_dir(*out, {e.extent, e.length})) names << e.rr.name + "/" + f.rr.name;
    }
    names.sort();
    // Sorting makes the order in the directory irrelevant; capitals sort before small letters, so
    // the image's own files come first. The absence of add/.hidden is checked here as well,
    // because the whole list is compared.
    EXPECT_EQ(names, (QStringList{"DOS.IMG", "README.TXT", "add", "add/one.txt"}));
    // The completion page says how many entries were left out and why.
    EXPECT_TRUE(find<QLabel>("complete_text")->text().contains(
        "Entries left out of the added folders: hidden (the name starts with &quot;.&quot;): 1."))
        << find<QLabel>("complete_text")->text().toStdString();
}

// The pages fill the rebuild job: a rebuild that fails shows the reason on the error page, its
// names escaped and its lines kept, and the Emulator file keeps what it held.
TEST_F(WizardFlow, AFailedRebuildShowsTheReasonAndKeepsTheEmulatorFile) {
    if (!orv_started) start_orv();
    iso = (*tmp) / "bootcd.iso";
    ASSERT_TRUE(make_iso(iso, {{"DOS.IMG", std::string(1474560, 'd')}}));
    zant_settings().iso = QString::fromStdString(iso);
    use_emulator();
    ASSERT_TRUE(vexlkit::WriteHostFile(emulator, "the earlier image"));
    // The size is 4294967296 + 1 bytes, just beyond the 4 GiB limit, and being sparse the file
    // takes almost no disk space. The angle brackets in the folder name would be taken for a tag
    // if the error page did not escape them.
    ASSERT_TRUE(vexlkit::MakeSparseFile((*tmp) / "a<b>/huge.bin", (uint64_t(4) << 30) + 1));
    walk_to_added_content();
    ASSERT_EQ(page(), page_index::added_content);
    add_disc_item_for_path(find<QTreeWidget>("disc_files"), QString::fromStdString((*tmp) / "a<b>"));
    find<QLineEdit>("custom_label")->setText("LABEL");
    // The job is read while the added-content page is still shown. The output is already the
    // Emulator path then, although no destination has been chosen yet.
    const rebuild_job job = w->rebuild_from_pages();
    EXPECT_EQ(job.source, QString::fromStdString(iso));
    EXPECT_EQ(job.volume_id, "LABEL");
    EXPECT_EQ(job.added, QStringList{QString::fromStdString((*tmp) / "a<b>")});
    EXPECT_EQ(job.output, QString::fromStdString(emulator));
    next();
    ASSERT_TRUE(choose_destination(emulator_identity));
    next();
    ASSERT_TRUE(run_to_end());
    ASSERT_EQ(page(), page_index::error);
    const QString shown = find<QLabel>("cannot_label")->text();
    // The line break of the message has become a br tag and the brackets in the folder name have
    // become entities. Both are needed for a rich text label to show the message as it was
    // written.
    EXPECT_TRUE(shown.contains(QString::fromStdString("Unable to perform the operation.<br>File too large for the image "
                                                      "(4 GiB and more): " + (*tmp).Path() + "/a&lt;b&gt;/huge.bin")))
        << shown.toStdString();
    // The rebuild must fail without having truncated or replaced the target, so the old bytes are
    // compared in full.
    EXPECT_EQ(vexlkit::Slurp(emulator), "the earlier image");
}

// Two listed folders of one name: the work page refuses them, naming both, and writes nothing.
TEST_F(WizardFlow, TwoItemsOfOneNameAreRefusedNamingBoth) {
    if (!orv_started) start_orv();
    iso = (*tmp) / "bootcd.iso";
    ASSERT_TRUE(make_iso(iso, {{"DOS.IMG", std::string(1474560, 'd')}}));
    zant_settings().iso = QString::fromStdString(iso);
    use_emulator();
    ASSERT_TRUE(vexlkit::WriteHostFile(emulator, "the earlier image"));
    // The two folders hold different files, x and y, so nothing inside them collides. The clash is
    // in their last path part alone, because both would become tools in the root of the image.
    ASSERT_TRUE(vexlkit::WriteHostFile((*tmp) / "a/tools/x", "a"));
    ASSERT_TRUE(vexlkit::WriteHostFile((*tmp) / "b/tools/y", "b"));
    walk_to_added_content();
    ASSERT_EQ(page(), page_index::added_content);
    auto* disc = find<QTreeWidget>("disc_files");
    add_disc_item_for_path(disc, QString::fromStdString((*tmp) / "a/tools"));
    add_disc_item_for_path(disc, QString::fromStdString((*tmp) / "b/tools"));
    next();
    ASSERT_TRUE(choose_destination(emulator_identity));
    next();
    ASSERT_TRUE(run_to_end());
    ASSERT_EQ(page(), page_index::error);
    const QString shown = find<QLabel>("cannot_label")->text();
    EXPECT_TRUE(shown.contains("same name tools")) << shown.toStdString();
    // Both full paths stand on lines of their own, in the order they were added, so the user can
    // see which of the two to take out.
    EXPECT_TRUE(shown.contains(QString::fromStdString((*tmp) / "a/tools<br>" + (*tmp).Path() + "/b/tools")))
        << shown.toStdString();
    EXPECT_EQ(vexlkit::Slurp(emulator), "the earlier image");
}

TEST_F(WizardFlow, WithoutEmulatorPathOnlyRecordersAreListed) {
    // The recorder is attached with a blank disc before the wizard is built, and no Emulator path
    // is set, so it is the only possible target.
    attach_recorder()->InsertBlank(kit::aspi::profile::kDvdR, 0, (*tmp) / "disc.bin");
    make_rescue_image();
    build();
    next();
    next();
    next();
    ASSERT_EQ(page(), page_index::destination);
    auto* list = find<QTreeWidget>("destinations");
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(static_cast<destination_item*>(list->topLevelItem(0))->identity(), 1);
    // The item text carries white space at its ends, which is trimmed before comparing.
    EXPECT_EQ(list->topLevelItem(0)->text(0).trimmed(), "KITSIM  DVD-RW RECORDER");
    EXPECT_FALSE(choose_destination(emulator_identity));
}

TEST_F(WizardFlow, FloppyDefaultSetVisitsTheDiskPageForEachImage) {
    make_rescue_image();
    use_floppy_file();
    // The first name is in small letters while the image holds DISK1.IMG, so the run succeeds only
    // if names are matched without regard to case.
    zant_settings().img = QStringList{"disk1.img", "DISK2.IMG"};
    build();
    next();
    find<QRadioButton>("type_d")->setChecked(true);
    next();
    EXPECT_EQ(page(), page_index::floppy_source);
    next();
    ASSERT_EQ(page(), page_index::destination);
    ASSERT_TRUE(choose_destination('A'));
    EXPECT_EQ(find<QTreeWidget>("destinations")->topLevelItem(0)->text(0), "A:");
    next();
    ASSERT_EQ(page(), page_index::floppy_disk);
    EXPECT_EQ(find<QLabel>("d_num")->text(), "Floppy disk 1 of 2");
    next();
    // The wizard has left the disk page for the work page by now, so this waits for its return
    // with the second disk. The error page is accepted as well, so that a failure shows up in the
    // next line at once instead of after the full wait.
    ASSERT_TRUE(pump_until([&] { return page() == page_index::floppy_disk || page() == page_index::error; }));
    ASSERT_EQ(page(), page_index::floppy_disk);
    EXPECT_EQ(find<QLabel>("d_num")->text(), "Floppy disk 2 of 2");
    // Both disks are written to the same file, so the first image has to be checked here, before
    // the second one overwrites it.
    EXPECT_EQ(vexlkit::Slurp(floppy).substr(0, 4096), std::string(4096, '1'));
    next();
    ASSERT_TRUE(run_to_end());
    EXPECT_EQ(page(), page_index::complete);
    // The pair 8, 9 stands for one disk, the disk page and then the work page, and it occurs once
    // for each of the two images. Completion follows only after the last.
    EXPECT_EQ(visited, (P{0, 1, 3, 5, 8, 9, 8, 9, 11}));
    EXPECT_EQ(vexlkit::Slurp(floppy).substr(0, 4096), std::string(4096, '2'));
}

TEST_F(WizardFlow, AFloppyImageMissingFromTheRescueImageEndsOnTheErrorPage) {
    make_rescue_image();
    use_floppy_file();
    // The name is not looked up while the pages are filled in. The walk gets past the source, the
    // destination and the disk page, and the missing image is noticed once the work begins.
    zant_settings().img = QStringList{"NOSUCH.IMG"};
    build();
    next();
    find<QRadioButton>("type_d")->setChecked(true);
    next();
    next();
    ASSERT_TRUE(choose_destination('A'));
    next();
    next();
    ASSERT_TRUE(run_to_end());
    EXPECT_EQ(page(), page_index::error);
    EXPECT_TRUE(find<QLabel>("cannot_label")->text().contains("Unable to perform the operation."));
    EXPECT_TRUE(w->isVisible()) << "the program goes on";
}

TEST_F(WizardFlow, EmptyFloppyListHidesTheFloppyChoice) {
    // The rescue image is there but no floppy images are set, so it is the empty list alone that
    // hides the choice.
    make_rescue_image();
    build();
    next();
    EXPECT_TRUE(find<QRadioButton>("type_d")->isHidden());
    EXPECT_TRUE(find<QWidget>("floppy_label")->isHidden());
}

TEST_F(WizardFlow, AnImageThatCannotBeOpenedKeepsTheSourcePage) {
    zant_settings().iso = QString::fromStdString((*tmp) / "missing.iso");
    build();
    next();
    next();
    // Button 2 selects the image named in the path field instead of the one from the settings.
    find<QButtonGroup>("bgrp_type")->button(2)->setChecked(true);
    find<QLineEdit>("iso_path")->setText(QString::fromStdString((*tmp) / "nothing.iso"));
    next();
    EXPECT_EQ(page(), page_index::disc_source);
    // Just one box so far: the missing image from the settings raised none on the way to this
    // page, and the report names the typed path.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, ui_seam::box_kind::critical);
    EXPECT_EQ(boxes[0].caption, "Zantara");
    const std::string path = (*tmp) / "nothing.iso";
    EXPECT_EQ(boxes[0].text, QString::fromStdString("Cannot open file:\n" + path + "\nCannot open " + path +
                                                    ": No such file or directory"));
    // A folder is named as one.
    std::filesystem::create_directories((*tmp) / "folder.iso");
    find<QLineEdit>("iso_path")->setText(QString::fromStdString((*tmp) / "folder.iso"));
    next();
    EXPECT_EQ(page(), page_index::disc_source);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_TRUE(boxes[1].text.endsWith("it is a folder, not an image file.")) << boxes[1].text.toStdString();
}

TEST_F(WizardFlow, QuotedPathsLoseTheirQuotes) {
    // Quotes go only as a pair: the text must begin with one and end with another, apart from
    // spaces behind it, which go too. A space in front, a missing closing quote or a lone quote
    // that would be both ends at once leaves the text as it was.
    EXPECT_EQ(strip_quotes("\"/a b/c.iso\""), "/a b/c.iso");
    EXPECT_EQ(strip_quotes("\"/a b/c.iso\"  "), "/a b/c.iso");
    EXPECT_EQ(strip_quotes(" \"/a/c.iso\""), " \"/a/c.iso\"");
    EXPECT_EQ(strip_quotes("\""), "\"");
    EXPECT_EQ(strip_quotes("\"/a/c.iso"), "\"/a/c.iso");
}

// Command-line presets: where the wizard starts and what it shows.
struct PresetCase {
    const char* name;
    std::vector<const char*> args;  // after the program; "%iso" and "%img" stand for the test's files
    int start_page;
    bool back_enabled;
    bool custom_visible;
};

class WizardPresets : public WizardFlow, public ::testing::WithParamInterface<PresetCase> {};

TEST_P(WizardPresets, StartWhereTheOptionsSay) {
    make_rescue_image();
    std::string img = (*tmp) / "single.img";
    ASSERT_TRUE(vexlkit::MakeSparseFile(img, 1474560));
    zant_settings().img = QStringList{"DISK1.IMG"};
    QStringList args{"zant"};
    for (const char* a : GetParam().args) {
        QString s = a;
        // The files exist only once the test runs, so the table holds placeholders and the real
        // paths are put in here. An argument without a placeholder passes unchanged.
        s.replace("%iso", QString::fromStdString(iso)).replace("%img", QString::fromStdString(img));
        args << s;
    }
    // The command line fills zant_options(), which the wizard reads when it is built, so parsing
    // has to come first. An empty result means that all arguments were accepted.
    ASSERT_TRUE(parse_command_line(args).isEmpty());
    build();
    EXPECT_EQ(page(), GetParam().start_page);
    EXPECT_EQ(w->backButton()->isEnabled(), GetParam().back_enabled);
    if (GetParam().start_page == page_index::disc_source) {
        EXPECT_EQ(find<QButtonGroup>("bgrp_type")->checkedId(), 2);
        // For a bare /iso the preset is empty and so is the field; the page is still the starting
        // one.
        EXPECT_EQ(find<QLineEdit>("iso_path")->text(), zant_options().preset_iso);
    }
    if (GetParam().start_page == page_index::floppy_source) {
        EXPECT_TRUE(find<QRadioButton>("type_specified_d")->isChecked());
        EXPECT_EQ(find<QLineEdit>("img_path")->text(), zant_options().preset_image);
    }
    if (GetParam().start_page == page_index::destination) {
        // The source page was skipped, so its work of opening the image must have been done
        // already, or there would be nothing to write.
        EXPECT_TRUE(w->disc_source() || w->floppy_source());
    }
    next();
    // Only a start on the welcome page leads here. One more step reaches the disc source page,
    // where the added-content choice is visible unless /noadvmode took it away.
    if (page() == page_index::medium) {
        next();
        EXPECT_EQ(find<QRadioButton>("type_custom")->isVisible(), GetParam().custom_visible);
    }
}

// /hidepages moves the start only together with a path: with /iso:%iso it goes straight to the
// destination with Back disabled, while beside /noadvmode it still begins at the welcome page. The
// names become part of the test names, so they may hold only letters, digits and underscores and
// must differ.
INSTANTIATE_TEST_SUITE_P(
    Options, WizardPresets,
    ::testing::Values(PresetCase{"none", {}, page_index::welcome, false, true},
                      PresetCase{"noadvmode", {"/noadvmode", "/hidepages"}, page_index::welcome, false, false},
                      PresetCase{"iso", {"/iso"}, page_index::disc_source, true, true},
                      PresetCase{"iso_path_hidden", {"/iso:%iso", "/hidepages"}, page_index::destination, false, true},
                      PresetCase{"img", {"/img"}, page_index::floppy_source, true, true},
                      PresetCase{"img_path", {"/img:%img"}, page_index::floppy_source, true, true},
                      PresetCase{"img_path_hidden", {"/img:%img", "/hidepages"}, page_index::destination, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WizardFlow, OnlyTypicalPassesOverTheSourcePage) {
    make_rescue_image();
    use_emulator();
    zant_options().only_typical = true;
    build();
    next();
    next();
    EXPECT_EQ(page(), page_index::destination);
    ASSERT_TRUE(w->disc_source());
    // No source was chosen by hand, so the matching size shows that the image from the settings
    // was opened although its page was never shown.
    EXPECT_EQ(w->disc_source()->size(), uint64_t(vexlkit::Slurp(iso).size()));
}

TEST_F(WizardFlow, EventsPostedByHand) {
    build();
    show_idle_work_page();
    // Qt takes ownership of a posted event and deletes it after delivery, so each needs a new
    // object. Nothing reaches the wizard before pump() runs the event loop.
    QCoreApplication::postEvent(w.get(), new text_event(wizard_event::status_text, "working"));
    QCoreApplication::postEvent(w.get(), new value_event(37));
    pump();
    EXPECT_EQ(find<QLabel>("state")->text(), "working");
    EXPECT_EQ(find<QProgressBar>("progress")->value(), 37);

    QCoreApplication::postEvent(w.get(), new QEvent(wizard_event::declined_or_cancelled));
    pump();
    EXPECT_EQ(page(), page_index::insert_disc);

    // The previous event moved the wizard to another page, so the work page has to be put back
    // before the end of the work can be played.
    show_idle_work_page();
    QCoreApplication::postEvent(w.get(), new text_event(wizard_event::work_done, "extra words"));
    pump();
    EXPECT_EQ(page(), page_index::complete);
    EXPECT_TRUE(find<QLabel>("complete_text")->text().endsWith("<br><br><br>extra words"));
}

TEST_F(WizardFlow, ErrorEventShowsItsTextOnTheErrorPage) {
    build();
    show_idle_work_page();
    QCoreApplication::postEvent(w.get(), error_text_event("Write error."));
    pump();
    EXPECT_EQ(page(), page_index::error);
    QString text = find<QLabel>("cannot_label")->text();
    EXPECT_TRUE(text.contains("Write error.")) << text.toStdString();
    // The message is put into a text with a placeholder, and none of it may be left over.
    EXPECT_FALSE(text.contains("%s"));
    EXPECT_TRUE(w->finishButton()->isVisible());
    EXPECT_TRUE(w->nextButton()->isHidden());
    EXPECT_FALSE(w->cancelButton()->isEnabled());
}

// ask_question() blocks its worker thread until the GUI thread has shown the box and passed the
// answer back. The test plays the worker with a real thread and answers through the fixture's
// queue, once with Yes and once with No.
TEST_F(WizardFlow, QuestionHandShake) {
    build();
    for (auto given : {QMessageBox::Yes, QMessageBox::No}) {
        answers = {given};
        boxes.clear();
        std::atomic<bool> cancel{false};
        // The value -1 marks that no answer has come yet, and it is atomic because the worker
        // writes it while this thread polls it.
        std::atomic<int> result{-1};
        std::unique_ptr<QThread> t(QThread::create([&] { result = int(ask_question(w.get(), "Go on?", cancel)); }));
        t->start();
        // This thread must process events while it waits. Calling wait() first would hang, as the
        // worker waits for a box that only this thread can show.
        ASSERT_TRUE(pump_until([&] { return result.load() != -1; }));
        t->wait();
        EXPECT_EQ(result.load(), int(given == QMessageBox::Yes ? answer::yes : answer::no));
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].kind, ui_seam::box_kind::question);
        EXPECT_EQ(boxes[0].text, "Go on?");
    }
}

TEST_F(WizardFlow, AQuestionIsLeftWhenTheWorkerIsCancelled) {
    build();
    std::atomic<bool> cancel{false};
    std::atomic<int> result{-1};
    std::unique_ptr<QThread> t(QThread::create([&] { result = int(ask_question(w.get(), "Go on?", cancel)); }));
    t->start();
    // The flag may be set before or after the worker has posted its question; the result must be
    // the same in both cases.
    cancel = true;
    t->wait();  // no event is processed meanwhile: the worker must not need the GUI thread to stop
    EXPECT_EQ(result.load(), int(answer::cancelled));
    pump();  // the question shows afterwards and its answer goes nowhere
}

TEST_F(WizardFlow, CancelOnTheWorkPageAsksFirst) {
    build();
    show_idle_work_page();
    answers = {QMessageBox::No};
    // The Cancel button of a QWizard ends in reject(), so calling it directly takes the same path
    // as a click.
    w->reject();
    EXPECT_TRUE(w->isVisible());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Are you sure you want to cancel?");
    answers = {QMessageBox::Yes};
    w->reject();
    EXPECT_FALSE(w->isVisible());
}

// The added-content page adds up the rescue image and the content, against what a CD and a DVD hold.
TEST_F(WizardFlow, TheAddedContentTotalFollowsTheList) {
    make_rescue_image();
    walk_to_added_content();
    ASSERT_EQ(page(), page_index::added_content);
    const uint64_t image = vexlkit::Slurp(iso).size();
    auto* total = find<QLabel>("content_total");
    auto expected = [](uint64_t bytes) {
        // The full sentence is built with size_text(), so the test follows the page's own rounding
        // and still pins the wording. It is returned as std::string so that a mismatch is printed
        // readably.
        return ("Rescue image with the added content: about " + size_text(bytes) + " (a CD holds 700 MB, a DVD 4.4 GB).").toStdString();
    };
    EXPECT_EQ(total->text().toStdString(), expected(image));
    ASSERT_TRUE(vexlkit::WriteHostFile((*tmp) / "big.bin", std::string(300000, 'x')));
    auto* disc = find<QTreeWidget>("disc_files");
    add_disc_item_for_path(disc, QString::fromStdString((*tmp) / "big.bin"));
    EXPECT_EQ(total->text().toStdString(), expected(image + 300000));
    // The tree is cleared directly and not through the page's buttons, so the total has to follow
    // changes of the list itself.
    disc->clear();
    EXPECT_EQ(total->text().toStdString(), expected(image));
}

// With nothing to write to, the destination page says what it looked for.
struct empty_destinations {
    const char* medium_button;
    const char* text;
};
class EmptyDestinations : public WizardTest, public ::testing::WithParamInterface<empty_destinations> {};

TEST_P(EmptyDestinations, SayWhatWasLookedFor) {
    // The variables are set to empty text to describe a machine without such drives, whatever the
    // environment of the test run says.
    setenv("KIT_FLOPPY_UNITS", "", 1);
    setenv("KIT_DISK_IMAGES", "", 1);
    build();
    find<QRadioButton>(GetParam().medium_button)->setChecked(true);
    // Jumping straight to the page leaves out the source page, so no rescue image is needed. The
    // list is filled on entry, and the variable can be taken back right after.
    w->show_index(page_index::destination);
    unsetenv("KIT_DISK_IMAGES");
    EXPECT_EQ(find<QTreeWidget>("destinations")->topLevelItemCount(), 0);
    EXPECT_FALSE(w->nextButton()->isEnabled());
    auto* line = find<QLabel>("no_destination");
    EXPECT_FALSE(line->isHidden());
    EXPECT_TRUE(line->text().startsWith(GetParam().text)) << line->text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Wizard, EmptyDestinations,
                         ::testing::Values(empty_destinations{"type_cd", "No CD/DVD recorder was found"},
                                           empty_destinations{"type_d", "No floppy disk drive was found"},
                                           empty_destinations{"radioFlash", "No USB flash drive was found"}));

TEST_F(WizardFlow, ADestinationListWithItemsNeedsNoWord) {
    use_emulator();
    build();
    w->show_index(page_index::destination);
    EXPECT_EQ(find<QTreeWidget>("destinations")->topLevelItemCount(), 1);
    EXPECT_TRUE(find<QLabel>("no_destination")->isHidden());
}

// The work ends while the cancel question is open: the question goes, the result page stays.
struct work_end {
    QEvent::Type type;
    int page;
};
const work_end work_ends[] = {{wizard_event::work_done, page_index::complete}, {wizard_event::error_text, page_index::error}};
class CancelQuestion : public WizardTest, public ::testing::WithParamInterface<work_end> {};

TEST_P(CancelQuestion, ClosesWhenTheWorkEnds) {
    build();
    show_idle_work_page();
    ui_seam::set_message_handler(nullptr);  // the real box, so that the wizard has one to close
    // This has to be set up before reject(), which does not return while the real box is open. The
    // timer fires inside the box's own event loop and posts the end of the work there.
    QTimer::singleShot(0, w.get(), [&] { QCoreApplication::postEvent(w.get(), new text_event(GetParam().type, "")); });
    // Should the box stay, this notes it and answers it after a while, so that the test ends.
    bool stayed = false;
    // The wizard is the context of the timer, so the function is not called once the wizard is
    // gone. If the box is still open after 20 seconds, the click on Yes ends its loop and lets
    // reject() return, and the flag makes the test fail instead of hanging.
    QTimer::singleShot(20000, w.get(), [&] {
        for (QMessageBox* box : w->findChildren<QMessageBox*>()) {
            if (!box->isVisible()) continue;
            stayed = true;
            box->button(QMessageBox::Yes)->click();
        }
    });
    w->reject();
    EXPECT_FALSE(stayed);
    EXPECT_EQ(page(), GetParam().page);
    EXPECT_TRUE(w->isVisible());
    // A closed box may still exist as a child of the wizard, so visibility is checked and not the
    // number of boxes.
    for (QMessageBox* box : w->findChildren<QMessageBox*>()) EXPECT_FALSE(box->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Wizard, CancelQuestion, ::testing::ValuesIn(work_ends));

// The error and the completion page both end the run with Finish alone.
class EndPage : public WizardTest, public ::testing::WithParamInterface<work_end> {};

TEST_P(EndPage, OffersFinishAlone) {
    build();
    show_idle_work_page();
    QCoreApplication::postEvent(w.get(), new text_event(GetParam().type, ""));
    ASSERT_TRUE(pump_until([&] { return page() == GetParam().page; }));
    EXPECT_TRUE(w->nextButton()->isHidden());
    EXPECT_FALSE(w->finishButton()->isHidden());
    EXPECT_TRUE(w->finishButton()->isEnabled());
    EXPECT_FALSE(w->cancelButton()->isEnabled());
    EXPECT_FALSE(w->backButton()->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Wizard, EndPage, ::testing::ValuesIn(work_ends));

// The descriptions of the three media start at the same place.
TEST_F(WizardFlow, TheMediumDescriptionsLineUp) {
    set_app_folder(ZANT_FOLDER);  // with the flash library, so that its choice shows
    // With no floppy images the floppy choice would be hidden, and a hidden widget has no position
    // worth comparing.
    zant_settings().img = QStringList{"disk1.img"};
    build();
    next();
    ASSERT_EQ(page(), page_index::medium);
    // The layout has to be carried out before positions are read.
    pump();
    // The labels may sit in different parents, so their left edges are mapped to the wizard's
    // coordinates before they are compared.
    auto left = [&](const char* name) { return find<QWidget>(name)->mapTo(w.get(), QPoint(0, 0)).x(); };
    ASSERT_FALSE(find<QWidget>("labelFlash")->isHidden());
    EXPECT_EQ(left("labelFlash"), left("cd_label"));
    EXPECT_EQ(left("floppy_label"), left("cd_label"));
}

TEST_F(WizardFlow, CancelElsewhereClosesAtOnce) {
    build();
    next();
    w->reject();
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(boxes.empty());
}

// The flash library is taken from the program folder only, never from a search path.
TEST_F(WizardFlow, TheFlashLibraryIsLoadedFromTheProgramFolder) {
    std::string folder = (*tmp) / "program";
    std::filesystem::create_directories(folder);
    // The links give the folder all that the wizard needs to build except the library, so its
    // absence is the one difference from a complete program folder.
    for (const char* sub : {"ui", "img", "lang"})
        std::filesystem::create_directory_symlink(std::string(ZANT_FOLDER) + "/" + sub, folder + "/" + sub);
    std::string elsewhere = (*tmp) / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::copy_file(KELPISOFLASH_STUB, elsewhere + "/libkelpisoflash.so");
    const auto cwd = std::filesystem::current_path();
    // The library now lies in the current folder and on the search path, two places where a load
    // by bare name might look, and still must not be found.
    std::filesystem::current_path(elsewhere);
    setenv("LD_LIBRARY_PATH", elsewhere.c_str(), 1);
    set_app_folder(QString::fromStdString(folder));
    build();
    EXPECT_FALSE(w->flash_available());
    EXPECT_TRUE(find<QRadioButton>("radioFlash")->isHidden());
    // The first wizard is destroyed before the second is built, so the second one looks for the
    // library afresh.
    w.reset();

    // The same file is now copied into the program folder, and that alone has to turn the choice
    // on.
    std::filesystem::copy_file(KELPISOFLASH_STUB, folder + "/libkelpisoflash.so");
    build();
    EXPECT_TRUE(w->flash_available());
    EXPECT_FALSE(find<QRadioButton>("radioFlash")->isHidden());
    // The current folder, the environment and the program folder belong to the whole process, so
    // they are put back for the tests that follow.
    std::filesystem::current_path(cwd);
    unsetenv("LD_LIBRARY_PATH");
    set_app_folder(ZANT_FOLDER);
}

// The program run from the build tree finds the flash library beside it.
TEST_F(WizardFlow, TheBuildTreeProgramOffersTheFlashDrive) {
    set_app_folder(ZANT_FOLDER);
    build();
    EXPECT_TRUE(w->flash_available());
    EXPECT_FALSE(find<QRadioButton>("radioFlash")->isHidden());
}

TEST_F(WizardFlow, ASecondInstanceEndsWithOne) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Both processes share the scratch folder as their temporary folder. The lock file is then at
    // a known place, and a copy of the program running elsewhere on the machine does not
    // interfere.
    env.insert("TMPDIR", QString::fromStdString(tmp->Path()));
    env.insert("KIT_ASPI_UNITS", "");
    env.insert("KIT_FLOPPY_UNITS", "");
    QProcess first, second;
    first.setProcessEnvironment(env);
    second.setProcessEnvironment(env);
    first.start(ZANT_EXE, {});
    ASSERT_TRUE(first.waitForStarted());
    const std::string lock = (*tmp) / (std::string(instance_name()) + ".lock");
    // The second process is started only once the first holds the lock file; otherwise it could
    // win the race and be the one that stays.
    ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(lock); }));
    second.start(ZANT_EXE, {});
    ASSERT_TRUE(second.waitForFinished(60000));
    // The exit status is checked apart from the code, because a crash could also leave a number
    // behind.
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_EQ(first.state(), QProcess::Running);
    first.terminate();
    first.waitForFinished(60000);
}

TEST_F(WizardFlow, AFormWithoutARequiredWidgetIsRefused) {
    std::string form = vexlkit::Slurp(resource_path("wizard.ui").toStdString());
    ASSERT_FALSE(form.empty());
    auto at = form.find("name=\"d_num\"");
    ASSERT_NE(at, std::string::npos);
    // Both texts are 12 characters long and differ in one letter, so the form stays well-formed
    // and merely lacks the widget under its expected name.
    form.replace(at, 12, "name=\"d_nun\"");
    std::string broken = (*tmp) / "broken.ui";
    ASSERT_TRUE(vexlkit::WriteHostFile(broken, form));
    start_orv();
    wizard other;
    EXPECT_THROW(build_wizard(other, QString::fromStdString(broken)), std::exception);
    // A fresh wizard is used, since the failed build may have left the other one half filled. A
    // form file that does not exist must throw in the same way.
    wizard third;
    EXPECT_THROW(build_wizard(third, QString::fromStdString((*tmp) / "none.ui")), std::exception);
}

}  // namespace
}  // namespace zanttest
