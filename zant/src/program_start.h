// What every start of the program does before its own work: the settings, the command line, the
// translations and the plug-in folder.
#pragma once
#include <QString>

#include "translations.h"

// Needs the application object. Answers the message for an option that cannot be used, or empty.
QString start_program(translations& catalogues);

// `zant /a SOURCE LIST OUTPUT`: the rebuild without a window (tested before any application exists).
bool unattended_command(int argc, char** argv);

// A command line that needs no window to be answered: `--help` (the usage on standard output, 0) and
// `/a` with other than three arguments (the usage on standard error, 2). -1 for any other.
int answer_without_window(int argc, char** argv);
