#include "translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>

#include "settings.h"

QString wizard_tr(const char* text) {
    if (!QCoreApplication::instance()) return QString::fromLatin1(text);
    return QCoreApplication::translate("wizard", text);
}

void translations::install(const QString& locale) {
    // Numbers and sizes in the catalogues' language.
    QLocale::setDefault(QLocale(locale));
    if (zant.load(resource_path("zant_" + locale + ".qm"))) QCoreApplication::installTranslator(&zant);
    // Qt's own catalogue: the copy the launcher put beside the program, else the Qt installation's.
    if (qt.load(resource_path("qt_" + locale + ".qm")) ||
        qt.load("qt_" + locale, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&qt);
    if (vexl.load(resource_path("vexl_" + locale + ".qm"))) QCoreApplication::installTranslator(&vexl);
}
