// zant.xml, the command line and the resource folders.
#include <gtest/gtest.h>

#include <vexlkit/TempDir.h>
#include <vexlkit/Tools.h>

#include <QCoreApplication>

#include "settings.h"
#include "worker.h"

namespace {

// Checks how settings are read from an XML file and from command-line arguments, and two small
// helpers for resource paths and progress percentages. Settings and options live in program-wide
// state reached through accessors, so the settings tests reset it first, then load or parse, then
// compare. Two tables drive the parameterised tests, one row a case. A parsing case may depend on
// settings seeded beforehand, because an option without a path takes its value from them.
struct XmlCase {
    const char* name;
    const char* xml;  // null: no file
    // Rows whose file gives no usable iso expect the default, bootcd.iso.
    const char* iso;
    std::vector<const char*> img;
    const char* emulator;  // null: none
    const char* locale;    // null: the default
};

class SettingsFile : public ::testing::TestWithParam<XmlCase> {};

// Resets the shared settings, loads one row's file and compares the result. In the "missing" row
// nothing is written, so the load gets a path that does not exist and must leave the defaults.
TEST_P(SettingsFile, Reads) {
    const auto& c = GetParam();
    vexlkit::TempDir tmp("zantxml");
    reset_settings();
    // Taken after the reset and before the load, so rows without a locale compare with the
    // untouched default.
    const QString default_locale = zant_settings().locale;
    std::string path = tmp / "zant.xml";
    if (c.xml) {
        ASSERT_TRUE(vexlkit::WriteHostFile(path, c.xml));
    }
    load_settings_from(QString::fromStdString(path));
    const auto& s = zant_settings();
    EXPECT_EQ(s.iso, c.iso);
    QStringList img;
    for (auto* i : c.img) img << i;
    // Compares whole lists, so order counts and an extra entry fails: in "img_without_name" the
    // nameless img and the element called other must add nothing, leaving just b.img.
    EXPECT_EQ(s.img, img);
    if (c.emulator) {
        // QString treats null and empty as equal here, so this line alone would accept a null path
        // for "empty_emulator"; the isNull check tells them apart.
        EXPECT_EQ(s.emulator_path, c.emulator);
        EXPECT_FALSE(s.emulator_path.isNull());  // an empty path still offers the destination
    } else
        EXPECT_TRUE(s.emulator_path.isNull());
    EXPECT_EQ(s.locale, c.locale ? QString(c.locale) : default_locale);
}

// The last argument names each test after its row, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsFile,
    ::testing::Values(
        XmlCase{"missing", nullptr, "bootcd.iso", {}, nullptr, nullptr},
        XmlCase{"all", "<zant iso='r.iso' locale='de' emulator_path='/t/e.iso'><img name='a.img'/><img name='b.img'/></zant>",
                "r.iso", {"a.img", "b.img"}, "/t/e.iso", "de"},
        XmlCase{"attribute_wins", "<zant img='a.img'><img name='x.img'/><img name='y.img'/></zant>", "bootcd.iso",
                {"a.img"}, nullptr, nullptr},
        XmlCase{"declaration", "<?xml version='1.0' encoding='UTF-8'?>\n<!-- set -->\n<zant iso='d.iso'><img name='1.img'/></zant>",
                "d.iso", {"1.img"}, nullptr, nullptr},
        XmlCase{"img_without_name", "<zant><img/><img name='b.img'/><other name='c.img'/></zant>", "bootcd.iso",
                {"b.img"}, nullptr, nullptr},
        XmlCase{"other_root", "<zent iso='x.iso'/>", "bootcd.iso", {}, nullptr, nullptr},
        XmlCase{"not_xml", "zant iso=x", "bootcd.iso", {}, nullptr, nullptr},
        XmlCase{"empty_emulator", "<zant emulator_path=''/>", "bootcd.iso", {}, "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct ArgCase {
    const char* name;
    std::vector<const char*> args;
    // Rows fill these four flags by position; swapping two of them changes the expectations
    // without a compile error.
    bool unattended, no_adv, only_typical, hide;
    const char* preset_iso;
    const char* preset_image;
    // True when parse_command_line must return a non-empty message.
    bool refused;
};

class CommandLine : public ::testing::TestWithParam<ArgCase> {};

TEST_P(CommandLine, Parses) {
    const auto& c = GetParam();
    reset_settings();
    // Seeded after the reset, which would otherwise wipe it. A bare /iso must yield set.iso and a
    // bare /img the first entry, one.img.
    zant_settings().iso = "set.iso";
    zant_settings().img = QStringList{"one.img", "two.img"};
    // Keyed to the row's name: rename the row and the list stays filled, so /img finds one.img and
    // the expected refusal does not come.
    if (std::string(c.name) == "img_empty_list") zant_settings().img.clear();
    // The first element stands for the program name, as in argv; the options follow it.
    QStringList args{"zant"};
    for (auto* a : c.args) args << a;
    EXPECT_EQ(!parse_command_line(args).isEmpty(), c.refused);
    const auto& o = zant_options();
    EXPECT_EQ(o.unattended, c.unattended);
    EXPECT_EQ(o.no_advanced_mode, c.no_adv);
    EXPECT_EQ(o.only_typical, c.only_typical);
    EXPECT_EQ(o.hide_pages, c.hide);
    EXPECT_EQ(o.preset_iso, QString(c.preset_iso));
    EXPECT_EQ(o.preset_image, QString(c.preset_image));
}

// /hidepages counts only after a preset image: it is on for "/iso:C:\x.iso /hidepages", off after
// /noadvmode, and when it comes first the /iso behind it is not taken either. The path is all that
// follows the first colon, so the drive's own colon survives.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLine,
    ::testing::Values(ArgCase{"none", {}, false, false, false, false, "", "", false},
                      ArgCase{"unattended", {"/a", "x.iso", "l.xml", "e.iso"}, true, false, false, false, "", "", false},
                      ArgCase{"unattended_short", {"/a", "x.iso", "l.xml"}, false, false, false, false, "", "", false},
                      ArgCase{"noadvmode", {"/noadvmode", "/hidepages"}, false, true, false, false, "", "", false},
                      ArgCase{"onlytypical", {"/onlytypical"}, false, false, true, false, "", "", false},
                      ArgCase{"iso", {"/iso"}, false, false, false, false, "set.iso", "", false},
                      ArgCase{"iso_path_hidden", {"/iso:C:\\x.iso", "/hidepages"}, false, false, false, true, "C:\\x.iso", "",
                              false},
                      ArgCase{"img", {"/img", "/hidepages"}, false, false, false, true, "", "one.img", false},
                      ArgCase{"img_path", {"/img:f.img"}, false, false, false, false, "", "f.img", false},
                      ArgCase{"img_empty_list", {"/img", "/hidepages"}, false, false, false, false, "", "", true},
                      ArgCase{"case_matters", {"/ISO", "/hidepages"}, false, false, false, false, "", "", false},
                      ArgCase{"hidepages_first", {"/hidepages", "/iso"}, false, false, false, false, "", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, UnattendedTakesTheImageListAndOutput) {
    reset_settings();
    // The source goes to the settings, while the list and the output go to the options.
    parse_command_line({"zant", "/a", "x.iso", "l.xml", "e.iso"});
    EXPECT_EQ(zant_settings().iso, "x.iso");
    EXPECT_EQ(zant_options().list_file, "l.xml");
    EXPECT_EQ(zant_options().output_image, "e.iso");
    EXPECT_TRUE(zant_settings().emulator_path.isNull()) << "the output is no emulator";
}

TEST(ResourcePath, ByKind) {
    set_app_folder("/opt/z");
    EXPECT_EQ(resource_path("wizard.ui"), "/opt/z/ui/wizard.ui");
    EXPECT_EQ(resource_path("zant_de.qm"), "/opt/z/lang/zant_de.qm");
    EXPECT_EQ(resource_path("cd.png"), "/opt/z/img/cd.png");
    // The folder is shared state too; this keeps /opt/z from reaching later tests.
    set_app_folder(QString());
}

TEST(Progress, StaysWithinZeroToHundred) {
    // A total of zero counts as finished, which also rules out a division by zero.
    EXPECT_EQ(percent_of(0, 0), 100);
    EXPECT_EQ(percent_of(0, 7), 0);
    // 300 / 7 is 42.86, and the fraction is dropped.
    EXPECT_EQ(percent_of(3, 7), 42);
    EXPECT_EQ(percent_of(7, 7), 100);
    // More done than the total is capped at 100.
    EXPECT_EQ(percent_of(9, 7), 100);
    // Below the lowest percentage, so the first result, 0, passes.
    int last = -1;
    for (unsigned long long i = 0; i <= 1000; ++i) {
        int p = percent_of(i, 1000);
        // Ten steps in a row share one percentage here, so equal values pass and only a step
        // backwards fails.
        EXPECT_GE(p, last);
        last = p;
    }
}

}  // namespace
