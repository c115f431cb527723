#include "program_start.h"

#include <QCoreApplication>
#include <QDir>
#include <cstring>

#include "settings.h"

QString start_program(translations& catalogues) {
    reset_settings();
    load_settings();
    QString refused = parse_command_line(QCoreApplication::arguments());
    catalogues.install(zant_settings().locale);
    QDir::addSearchPath("img", app_folder() + "/img");
    QString base = app_folder();
    int slash = base.lastIndexOf('/');
    if (slash >= 0) base.truncate(slash);
    QCoreApplication::addLibraryPath(base + "/program/accessible");
    return refused;
}

bool unattended_command(int argc, char** argv) { return argc >= 5 && std::strcmp(argv[1], "/a") == 0; }
