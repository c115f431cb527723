#include "translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

#include "settings.h"

void translations::install(const QString& locale) {
    if (zant.load(resource_path("zant_" + locale + ".qm"))) QCoreApplication::installTranslator(&zant);
    // Qt's own catalogues come with the Qt installation.
    if (qt.load("qt_" + locale, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) QCoreApplication::installTranslator(&qt);
    if (vexl.load(resource_path("vexl_" + locale + ".qm"))) QCoreApplication::installTranslator(&vexl);
}
