// The catalogues built from lang/*.ts: every text of the form and the program's own texts translate.
#include <gtest/gtest.h>

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QRegularExpression>
#include <QLocale>
#include <QTranslator>

#include "content_items.h"
#include "translations.h"

namespace {

struct Key {
    const char* context;
    const char* text;
};

// Texts of the code, one of each context.
const Key kCodeTexts[] = {{"QObject", "Unable to perform the operation."},
                          {"QObject", "The disc in the drive is not empty.\nWriting to this disc will erase any existing "
                                      "data on it.\nDo you want to proceed?"},
                          {"wizard", "Floppy disk %1 of %2"},
                          {"wizard_frame", "< &Back"},
                          {"zant", "The option /img needs a floppy image listed in zant.xml."}};

QStringList form_texts() {
    QFile f(QString(ZANT_FOLDER) + "/ui/wizard.ui");
    QDomDocument doc;
    if (!f.open(QIODevice::ReadOnly) || !doc.setContent(&f)) return {};
    QStringList out;
    auto strings = doc.elementsByTagName("string");
    for (int i = 0; i < strings.size(); ++i) {
        QDomElement e = strings.at(i).toElement();
        if (e.attribute("notr") != "true" && !e.text().isEmpty()) out << e.text();
    }
    return out;
}

// Every text the program's sources hand to a translation call, as a catalogue lists it (one literal a call;
// texts glued from several literals are left to the samples above).
QStringList code_texts() {
    static const QRegularExpression call(
        R"re((?:\btr|_tr)\(\s*"((?:[^"\\]|\\.)*)"\s*[,)]|QT_TRANSLATE_NOOP\("\w+",\s*"((?:[^"\\]|\\.)*)"\))re");
    QStringList out;
    QDir src(QString(ZANT_LANG_SOURCES) + "/../src");
    for (const QString& name : src.entryList({"*.cpp", "*.h"}, QDir::Files)) {
        QFile f(src.filePath(name));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QString code = QString::fromUtf8(f.readAll());
        for (auto it = call.globalMatch(code); it.hasNext();) {
            const auto m = it.next();
            QString text = m.captured(1).isNull() ? m.captured(2) : m.captured(1);
            text.replace("\\n", "\n").replace("\\\"", "\"");
            out << text;
        }
    }
    out.removeDuplicates();
    return out;
}

// A reason thrown as a plain literal, or the C library's own words, would reach a user's page in
// English: every reason of the sources goes through a translation call (and so through the test
// above).
TEST(Catalogue, NoReasonOfTheSourcesBypassesIt) {
    static const QRegularExpression plain(
        R"re(\b(?:runtime_error|invalid_argument|logic_error|out_of_range|orv_error)\(\s*(?:std::string\(\s*)?"|)re"
        R"re(\borv_check\([^;]*,\s*"|\bstrerror\()re");
    QDir src(QString(ZANT_LANG_SOURCES) + "/../src");
    int files = 0;
    for (const QString& name : src.entryList({"*.cpp", "*.h"}, QDir::Files)) {
        if (name == "reasons.cpp") continue;  // the one place that asks the C library, for texts it lacks
        QFile f(src.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
        ++files;
        const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
        for (int i = 0; i < lines.size(); ++i)
            EXPECT_FALSE(plain.match(lines[i]).hasMatch()) << name.toStdString() << ":" << i + 1 << ": "
                                                           << lines[i].trimmed().toStdString();
    }
    EXPECT_GT(files, 40);
}

// Sizes are written in the catalogues' language: its units and its decimal comma.
TEST(Catalogue, SizesFollowTheLanguage) {
    struct Case {
        const char* locale;
        const char *nothing, *cd, *dvd;
    } cases[] = {{"de", "0 Bytes", "700 MB", "4,4 GB"},
                 {"fr", "0 octets", "700 Mo", "4,4 Go"},
                 {"es", "0 bytes", "700 MB", "4,4 GB"},
                 {"en", "0 bytes", "700 MB", "4.4 GB"}};
    for (const auto& c : cases) {
        translations catalogues;
        catalogues.install(c.locale);
        EXPECT_EQ(size_text(0), c.nothing) << c.locale;
        EXPECT_EQ(size_text(uint64_t(700) << 20, 0), c.cd) << c.locale;
        EXPECT_EQ(size_text(4700000000), c.dvd) << c.locale;
    }
    QLocale::setDefault(QLocale::c());
}

class Catalogue : public ::testing::TestWithParam<const char*> {};

TEST_P(Catalogue, TranslatesTheFormAndTheCode) {
    QTranslator t;
    ASSERT_TRUE(t.load(QString(ZANT_FOLDER) + "/lang/zant_" + GetParam() + ".qm"));
    const QStringList texts = form_texts();
    ASSERT_GT(texts.size(), 40);
    for (const QString& text : texts)
        EXPECT_FALSE(t.translate("wizard", text.toUtf8().constData()).isEmpty()) << text.toStdString();
    for (const Key& k : kCodeTexts) EXPECT_FALSE(t.translate(k.context, k.text).isEmpty()) << k.text;
    QTranslator engine;
    EXPECT_TRUE(engine.load(QString(ZANT_FOLDER) + "/lang/vexl_" + GetParam() + ".qm"));
}

TEST_P(Catalogue, TranslatesEveryTextOfTheSources) {
    QTranslator t;
    ASSERT_TRUE(t.load(QString(ZANT_FOLDER) + "/lang/zant_" + GetParam() + ".qm"));
    const QStringList texts = code_texts();
    ASSERT_GT(texts.size(), 40);
    for (const QString& text : texts) {
        const QByteArray utf8 = text.toUtf8();
        bool found = false;
        for (const char* context : {"QObject", "wizard", "wizard_frame", "zant"})
            found = found || !t.translate(context, utf8.constData()).isEmpty();
        EXPECT_TRUE(found) << utf8.constData();
    }
}

// lupdate marks a text without a translation "unfinished"; a catalogue ships none.
TEST_P(Catalogue, LeavesNoTextUnfinished) {
    QFile f(QString(ZANT_LANG_SOURCES) + "/zant_" + GetParam() + ".ts");
    QDomDocument doc;
    ASSERT_TRUE(f.open(QIODevice::ReadOnly) && doc.setContent(&f));
    auto translations = doc.elementsByTagName("translation");
    ASSERT_GT(translations.size(), 80);
    for (int i = 0; i < translations.size(); ++i) {
        QDomElement e = translations.at(i).toElement();
        QString source = e.parentNode().firstChildElement("source").text();
        EXPECT_NE(e.attribute("type"), "unfinished") << source.toStdString();
        EXPECT_FALSE(e.text().isEmpty()) << source.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, Catalogue, ::testing::Values("de", "es", "fr", "en"));

TEST(Catalogue, GermanIsGerman) {
    QTranslator t;
    ASSERT_TRUE(t.load(QString(ZANT_FOLDER) + "/lang/zant_de.qm"));
    EXPECT_EQ(t.translate("wizard", "Floppy disk %1 of %2"), "Diskette %1 von %2");
    EXPECT_EQ(t.translate("QObject", "Write error."), "Schreibfehler.");
}

}  // namespace
