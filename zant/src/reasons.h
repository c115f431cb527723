// Why something failed, in the user's language: the system's error numbers and the failures the
// wizard's core throws carry texts of the catalogues, never English of their own.
#pragma once
#include <QString>

// The system's words for an error number, through the catalogues where they hold them.
QString system_reason(int error);

// What a path that is no regular file is ("a folder", "a FIFO", ...), for a refusal; empty for a
// regular file.
QString file_kind_text(unsigned mode);

// Throws the text (UTF-8) as a standard runtime error: the workers and the unattended run show it
// after their own first line.
[[noreturn]] void fail_with(const QString& reason);
