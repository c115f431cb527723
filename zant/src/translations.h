// The three translation catalogues of the wizard: its own, Qt's and the engine messages'.
#pragma once
#include <QString>
#include <QTranslator>

struct translations {
    QTranslator zant, qt, vexl;
    // Loads "zant_", "qt_" and "vexl_" for the locale and installs those found, in that order.
    void install(const QString& locale);
};

// Texts of the context "wizard" (the Latin-1 text itself when no application exists).
QString wizard_tr(const char* text);
