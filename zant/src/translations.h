// The three translation catalogues of the wizard: its own, Qt's and the engine messages'.
#pragma once
#include <QString>
#include <QTranslator>

struct translations {
    QTranslator zant, qt, vexl;
    // Loads "zant_", "qt_" and "vexl_" for the locale and installs those found, in that order.
    void install(const QString& locale);
};
