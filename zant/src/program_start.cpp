/*
 * Runs the steps common to a start and answers command lines that need no window. Settings are put
 * back to defaults, then filled from zant.xml, then overlaid by the command line, and the locale
 * that results picks the catalogues.
 */
#include "program_start.h"

#include <QCoreApplication>
#include <QDir>
#include <cstdio>
#include <cstring>

#include "settings.h"

QString start_program(translations& catalogues) {
    reset_settings();
    load_settings();
    // Must follow load_settings: a bare /iso or /img takes its value from what zant.xml gave.
    QString refused = parse_command_line(QCoreApplication::arguments());
    catalogues.install(zant_settings().locale);
    QDir::addSearchPath("img", app_folder() + "/img");
    QString base = app_folder();
    // Cuts the last folder off the path: /x/bin gives the plug-in folder /x/program/accessible.
    int slash = base.lastIndexOf('/');
    if (slash >= 0) base.truncate(slash);
    QCoreApplication::addLibraryPath(base + "/program/accessible");
    return refused;
}

bool unattended_command(int argc, char** argv) { return argc == 5 && std::strcmp(argv[1], "/a") == 0; }

int answer_without_window(int argc, char** argv) {
    static const char kUsage[] =
        "usage: zant [/a SOURCE LIST OUTPUT | /iso[:IMAGE] [/hidepages] | /img[:IMAGE] [/hidepages] | /noadvmode "
        "| /onlytypical]\n";
    if (argc < 2) return -1;
    const char* a1 = argv[1];
    if (std::strcmp(a1, "--help") == 0 || std::strcmp(a1, "-h") == 0 || std::strcmp(a1, "/?") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // argc also counts the program and /a, so `zant /a x` has argc 3 and is reported as 1 given.
    if (std::strcmp(a1, "/a") == 0 && argc != 5) {
        std::fprintf(stderr, "zant: /a takes three arguments, SOURCE LIST OUTPUT; %d given\n%s", argc - 2, kUsage);
        return 2;
    }
    return -1;
}
