/*
 * Turns engine statuses and flash-library failures into exceptions with a text for the user. A
 * stop by the user becomes its own type, so callers can tell it from an error.
 */
#include "flash_errors.h"

#include <QObject>
#include <cstdio>
#include <cstring>

namespace {
std::string vexl_text(VexlStatus status) {
    const QString code = QString::number(unsigned(status), 16).toUpper();
    // The one a user can act on: a stick too small for the image.
    if (status == VEXL_ERR_NO_SPACE)
        return QObject::tr("The image does not fit on the disk (engine error 0x%1).").arg(code).toStdString();
    return QObject::tr("Engine error 0x%1.").arg(code).toStdString();
}

std::string kelpiso_text(const kelpiso_error* e) {
    if (!e) return QObject::tr("The flash library failed.").toStdString();
    // The length is bounded by the array, so a text that fills it without a closing NUL is not
    // read past its end.
    return std::string(e->text, strnlen(e->text, sizeof e->text)) + " (" + std::to_string(e->code) + ")";
}
}  // namespace

error_vexl::error_vexl(VexlStatus status) : std::runtime_error(vexl_text(status)), status_(status) {}

void check_vexl(VexlStatus status) {
    if (status == VEXL_SUCCESS) return;
    if (status == VEXL_ERR_CANCELLED) throw cancelled();
    throw error_vexl(status);
}

error_kelpiso::error_kelpiso(const kelpiso_error* e) : std::runtime_error(kelpiso_text(e)) {}

void kelpiso_check(bool ok, lasterr_fn lasterr) {
    // Without a lasterr function the exception carries the general text.
    if (!ok) throw error_kelpiso(lasterr ? lasterr() : nullptr);
}
