// The lists of the added-content page: the computer's folders listed on opening, the rules for adding
// entries, and the list file that saves and loads the disc content.
#include <QDir>
#include <QFile>
#include <QTreeWidget>

#include "content_items.h"
#include "zant_fixture.h"

namespace {

// The application exists before the lists are made.
struct application_first {
    application_first() { zanttest::ensure_application(); }
};

// Bases are constructed before members, so the private base has the application running by the
// time the two tree widgets below are built. Qt needs that for any widget, and SetUp would be too
// late, since it runs after the members exist.
class ContentList : public ::testing::Test, private application_first {
protected:
    void SetUp() override {
        // Messages are recorded and answered with Ok at once, so no test waits for a click, and a
        // test can check both that a box came and that none did.
        ui_seam::set_message_handler([this](const ui_seam::box_request& r) {
            boxes.push_back(r);
            return QMessageBox::Ok;
        });
        ASSERT_TRUE(tmp.Ok());
    }
    // The handler holds this fixture's address, so it must be gone before the fixture is
    // destroyed. gtest runs TearDown even when the assertion in SetUp fails.
    void TearDown() override { ui_seam::set_message_handler(nullptr); }
    QString q(const std::string& s) const { return QString::fromStdString(s); }
    // Column 0 of the top-level entries in list order. The tests compare it as a whole, so order
    // and duplicates count too.
    QStringList paths() const {
        QStringList out;
        for (int i = 0; i < disc.topLevelItemCount(); ++i) out << disc.topLevelItem(i)->text(0);
        return out;
    }

    vexlkit::TempDir tmp{"zantlist"};
    QTreeWidget disc, comp;
    std::vector<ui_seam::box_request> boxes;
};

TEST_F(ContentList, FoldersListOnOpeningAndAddByTheirRules) {
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "top/b.txt", "b"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "top/A.txt", "a"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "top/.hidden", "h"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "top/.hiddendir/x", "h"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "top/sub/c.txt", "c"));
    ASSERT_TRUE(QFile::link(q(tmp / "top/sub"), q(tmp / "top/link")));
    // The scratch folder stands in for a drive.
    auto* drive = new comp_tree_item(&comp, q(tmp.Path()) + "/");
    // Opening is what reads the folder, so the files have to be written before this call. The
    // scratch folder holds just "top", hence one child.
    drive->set_open(true);
    ASSERT_EQ(drive->childCount(), 1);
    auto* top = dynamic_cast<comp_tree_item*>(drive->child(0));
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->path(), q(tmp / "top/"));
    top->set_open(true);
    QStringList names;
    for (int i = 0; i < top->childCount(); ++i) names << top->child(i)->text(0);
    EXPECT_EQ(names, (QStringList{"A.txt", "b.txt", "link", "sub"})) << "hidden entries left out, no case";
    // Index 2 is "link" by the order checked just above.
    EXPECT_NE(dynamic_cast<comp_file_item*>(top->child(2)), nullptr) << "a link to a folder is a file item";
    EXPECT_EQ(top->child(2)->text(1), "Symbolic Link");
    // Closing and opening again must not append a second listing, which would give 8 children.
    top->set_open(false);
    top->set_open(true);
    EXPECT_EQ(top->childCount(), 4) << "listed once";

    // A folder twice: one entry, its path without the closing slash; a file twice: two.
    EXPECT_TRUE(top->add_to_disc_list(&disc));
    // The second add of the folder still reports success, though it makes no new entry: four adds
    // in all leave three entries.
    EXPECT_TRUE(top->add_to_disc_list(&disc));
    auto* file = dynamic_cast<comp_item*>(top->child(0));
    EXPECT_TRUE(file->add_to_disc_list(&disc));
    EXPECT_TRUE(file->add_to_disc_list(&disc));
    EXPECT_EQ(paths(), (QStringList{q(tmp / "top"), q(tmp / "top/A.txt"), q(tmp / "top/A.txt")}));
    auto* folder = dynamic_cast<disc_item*>(disc.topLevelItem(0));
    ASSERT_NE(folder, nullptr);
    // QFileInfo gives an empty fileName() for a path ending in a slash, so the slash that path()
    // carries has to be dropped on the way to the disc list.
    EXPECT_EQ(folder->info().fileName(), "top") << "a folder keeps its name";
    EXPECT_TRUE(boxes.empty());
}

// The limit is the largest 32-bit size: 0xFFFFFFFF bytes still go in, one more is refused. The
// last case would look like 1 byte if only the low 32 bits were compared.
TEST_F(ContentList, FilesOf4GiBAndMoreAreRefused) {
    struct Case {
        uint64_t size;
        bool added;
    } cases[] = {{0xFFFFFFFFull, true}, {0x100000000ull, false}, {0x100000001ull, false}};
    auto* drive = new comp_tree_item(&comp, q(tmp.Path()) + "/");
    int n = 0;
    for (const auto& c : cases) {
        // Sparse files have the full length without taking up the space. The names f0, f1, f2
        // follow the case numbers, so child i of the listing belongs to cases[i].
        ASSERT_TRUE(vexlkit::MakeSparseFile(tmp / ("f" + std::to_string(n++)), c.size));
    }
    drive->set_open(true);
    ASSERT_EQ(drive->childCount(), 3);
    for (int i = 0; i < 3; ++i) {
        // Both are emptied for each file, so the counts below speak of this one alone.
        boxes.clear();
        disc.clear();
        auto* item = dynamic_cast<comp_item*>(drive->child(i));
        EXPECT_EQ(item->add_to_disc_list(&disc), cases[i].added) << cases[i].size;
        EXPECT_EQ(disc.topLevelItemCount(), cases[i].added ? 1 : 0);
        // Fatal on a mismatch, because boxes[0] is read next.
        ASSERT_EQ(boxes.size(), cases[i].added ? 0u : 1u);
        if (!cases[i].added) {
            EXPECT_EQ(boxes[0].kind, ui_seam::box_kind::critical);
            EXPECT_EQ(boxes[0].text, "This file is too large and will not be added:\n" + q(tmp / ("f" + std::to_string(i))));
        }
    }
}

TEST_F(ContentList, SaveAndLoadRoundTripWithUtf8Names) {
    const std::string name = "\xD0\xB4\xD0\xB8\xD1\x81\xD0\xBA \xC3\xA9t\xC3\xA9";
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / (name + "/x"), "x"));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "plain.txt", "p"));
    add_disc_item_for_path(&disc, QString::fromUtf8((tmp / name).c_str()));
    add_disc_item_for_path(&disc, q(tmp / "plain.txt"));
    add_disc_item_for_path(&disc, q(tmp / "missing"));
    ASSERT_EQ(disc.topLevelItemCount(), 2) << "a missing path is skipped";
    const QStringList before = paths();
    save_file_list(&disc, q(tmp / "list.xml"));
    // A second, empty widget, so what it shows can come only from the file.
    QTreeWidget again;
    ASSERT_TRUE(load_file_list(&again, q(tmp / "list.xml")));
    QStringList after;
    for (int i = 0; i < again.topLevelItemCount(); ++i) after << again.topLevelItem(i)->text(0);
    EXPECT_EQ(after, before);
    // This covers the missing path above as well: it is dropped without a message.
    EXPECT_TRUE(boxes.empty());

    // An empty list saves an empty root.
    QTreeWidget empty;
    save_file_list(&empty, q(tmp / "empty.xml"));
    EXPECT_EQ(vexlkit::Slurp(tmp / "empty.xml"), "<zant_list/>\n");
}

TEST_F(ContentList, LoadingMalformedFilesGivesAMessage) {
    // The lists name a file that exists, so a count of 0 comes from the form of the list and not
    // from a missing file.
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "a.txt", "a"));
    const std::string a = tmp / "a.txt";
    // A list may load and still give no items, as "no paths" does. In "nested paths ignored" two
    // paths are written, but only the one directly under the root counts, so items is 1. A null
    // message means no box may appear.
    struct Case {
        const char* label;
        std::string content;
        bool loads;
        int items;
        const char* message;
    } cases[] = {
        {"not xml", "this is no list", false, 0, "Incorrect file format."},
        {"empty", "", false, 0, "Incorrect file format."},
        {"other root", "<other><path>" + a + "</path></other>", false, 0, "Incorrect file format."},
        {"truncated", "<zant_list><path>" + a, false, 0, "Incorrect file format."},
        {"no paths", "<zant_list><note>x</note></zant_list>", true, 0, nullptr},
        {"nested paths ignored", "<zant_list><group><path>" + a + "</path></group><path>" + a + "</path></zant_list>",
         true, 1, nullptr},
        {"declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zant_list><path>" + a + "</path></zant_list>",
         true, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        boxes.clear();
        disc.clear();
        // Each case overwrites the same file.
        ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "l.xml", c.content));
        EXPECT_EQ(load_file_list(&disc, q(tmp / "l.xml")), c.loads);
        EXPECT_EQ(disc.topLevelItemCount(), c.items);
        if (c.message) {
            ASSERT_EQ(boxes.size(), 1u);
            // The first line, then the file and what the XML reader found wrong (line and column).
            EXPECT_TRUE(boxes[0].text.startsWith(QString(c.message) + "\n" + q(tmp / "l.xml"))) << boxes[0].text.toStdString();
            EXPECT_EQ(boxes[0].caption, "Zantara");
        } else {
            EXPECT_TRUE(boxes.empty());
        }
    }
    boxes.clear();
    // This file is never written, so the failure comes from opening it, and the system's reason
    // ends the message.
    EXPECT_FALSE(load_file_list(&disc, q(tmp / "none.xml")));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Cannot open file:\n" + q(tmp / "none.xml") + "\nNo such file or directory");
}

// The computer's files show their size beside their kind; the disc content its files' bytes, a folder
// those of all files below it, hidden ones included.
TEST_F(ContentList, SizesAreShownAndAddUp) {
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "top/a.bin", std::string(1500, 'a')));
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "top/sub/b.bin", std::string(3000, 'b')));
    // Hidden, so a listing leaves it out, yet its 500 bytes count in the folder's total: 3000 +
    // 500 = 3500.
    ASSERT_TRUE(vexlkit::WriteHostFile(tmp / "top/sub/.c", std::string(500, 'c')));
    auto* drive = new comp_tree_item(&comp, q(tmp.Path()) + "/");
    drive->set_open(true);
    auto* top = dynamic_cast<comp_tree_item*>(drive->child(0));
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->text(1), "Directory");
    top->set_open(true);
    auto* file = dynamic_cast<comp_file_item*>(top->child(0));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->text(1), "File");
    // Compared through size_text, so the test holds whatever wording that function chooses.
    EXPECT_EQ(file->text(2), size_text(1500));

    EXPECT_TRUE(file->add_to_disc_list(&disc));
    // "sub" was never opened here, so its size cannot come from listed children.
    EXPECT_TRUE(dynamic_cast<comp_item*>(top->child(1))->add_to_disc_list(&disc));
    ASSERT_EQ(disc.topLevelItemCount(), 2);
    EXPECT_EQ(disc.topLevelItem(0)->text(1), size_text(1500));
    EXPECT_EQ(disc.topLevelItem(1)->text(1), size_text(3500));
    // The total is in exact bytes, 1500 + 3500, not put together from the shown texts.
    EXPECT_EQ(disc_content_size(&disc), 5000u);
}

}  // namespace
