// The unattended run `zant /a SOURCE LIST OUTPUT`: the rebuild job alone, with no window. Nobody is
// there to click: every failure ends the program with a non-zero status and one message on standard
// error, its lines separated.
#pragma once
#include <QString>

// The whole unattended program: application, settings, the single-instance rule, the optical
// library's image builder and run_unattended; answers the exit status.
int unattended_main(int argc, char** argv);

// Reads the list, warns of each listed path that does not exist, and runs the rebuild. Answers the
// program's exit status: 0 when the image was made, 2 otherwise.
int run_unattended(const QString& source, const QString& list_file, const QString& output);

// Prints "zant: " and the message, its lines kept, to standard error.
void print_message(const QString& text);
