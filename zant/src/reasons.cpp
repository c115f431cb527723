/*
 * Turns error numbers and file modes into words, and throws such words as exceptions. The table's
 * strings are only marked for extraction where they stand; the translation happens at each call,
 * so it follows the catalogues installed by then.
 */
#include "reasons.h"

#include <QObject>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>

namespace {
struct system_text {
    int error;
    const char* text;
};
// The C library's own texts, so that a catalogue that lacks one still shows the same words.
const system_text kSystemTexts[] = {
    {ENOENT, QT_TRANSLATE_NOOP("QObject", "No such file or directory")},
    {EACCES, QT_TRANSLATE_NOOP("QObject", "Permission denied")},
    {EPERM, QT_TRANSLATE_NOOP("QObject", "Operation not permitted")},
    {ENOSPC, QT_TRANSLATE_NOOP("QObject", "No space left on device")},
    {EDQUOT, QT_TRANSLATE_NOOP("QObject", "Disk quota exceeded")},
    {EFBIG, QT_TRANSLATE_NOOP("QObject", "File too large")},
    {EROFS, QT_TRANSLATE_NOOP("QObject", "Read-only file system")},
    {EISDIR, QT_TRANSLATE_NOOP("QObject", "Is a directory")},
    {ENOTDIR, QT_TRANSLATE_NOOP("QObject", "Not a directory")},
    {EEXIST, QT_TRANSLATE_NOOP("QObject", "File exists")},
    {EIO, QT_TRANSLATE_NOOP("QObject", "Input/output error")},
    {ENAMETOOLONG, QT_TRANSLATE_NOOP("QObject", "File name too long")},
    {ELOOP, QT_TRANSLATE_NOOP("QObject", "Too many levels of symbolic links")},
    {EBUSY, QT_TRANSLATE_NOOP("QObject", "Device or resource busy")},
    {EMFILE, QT_TRANSLATE_NOOP("QObject", "Too many open files")},
    {ENOMEM, QT_TRANSLATE_NOOP("QObject", "Cannot allocate memory")},
};
}  // namespace

QString system_reason(int error) {
    for (const system_text& t : kSystemTexts)
        if (t.error == error) return QObject::tr(t.text);
    // strerror answers in the encoding of the C locale, not necessarily UTF-8, hence
    // fromLocal8Bit.
    return QString::fromLocal8Bit(std::strerror(error));
}

// Takes a whole st_mode: the macros look at the type bits alone, so permission bits may stay in.
QString file_kind_text(unsigned mode) {
    if (S_ISREG(mode)) return {};
    if (S_ISDIR(mode)) return QObject::tr("a folder");
    if (S_ISCHR(mode)) return QObject::tr("a character device node");
    if (S_ISBLK(mode)) return QObject::tr("a block device node");
    if (S_ISFIFO(mode)) return QObject::tr("a FIFO");
    if (S_ISSOCK(mode)) return QObject::tr("a socket");
    // Never empty here, so an empty answer can only mean a regular file.
    return QObject::tr("no regular file");
}

// toStdString writes UTF-8, which run_rebuild turns back with QString::fromStdString.
void fail_with(const QString& reason) { throw std::runtime_error(reason.toStdString()); }
