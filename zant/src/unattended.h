// Unattended runs (/a) have nobody to click: a failure ends the program with its reason on standard
// error and a non-zero status instead of a message box that waits forever.
#pragma once
#include <QString>

// Prints "zant: <reason>" to standard error and ends the event loop with status 2 (or makes the
// program end with it when the loop has not started yet).
void unattended_fail(const QString& reason);
// 0 until a failure.
int unattended_status();
// Back to 0 (tests run several starts in one process).
void unattended_reset();
// Answers message boxes in unattended mode: critical and warning boxes fail the run, questions get No.
void unattended_install_answers();
