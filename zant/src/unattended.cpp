#include "unattended.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <atomic>
#include <cstdio>

#include "ui_seam.h"

namespace {
std::atomic<int> g_status{0};
}

void unattended_fail(const QString& reason) {
    // The error page holds rich text: the reason goes out as plain lines.
    QString plain = reason;
    plain.replace(QRegularExpression("<br\\s*/?>", QRegularExpression::CaseInsensitiveOption), "\n");
    plain.remove(QRegularExpression("<[^>]*>"));
    std::fprintf(stderr, "zant: %s\n", plain.trimmed().toLocal8Bit().constData());
    std::fflush(stderr);
    int expected = 0;
    g_status.compare_exchange_strong(expected, 2);
    QCoreApplication::exit(2);
}

int unattended_status() { return g_status.load(); }

void unattended_reset() { g_status = 0; }

void unattended_install_answers() {
    ui_seam::set_message_handler([](const ui_seam::box_request& r) {
        if (r.kind == ui_seam::box_kind::question) return QMessageBox::No;
        if (r.kind == ui_seam::box_kind::information) return QMessageBox::Ok;
        unattended_fail(r.text);
        return QMessageBox::Cancel;
    });
    ui_seam::set_file_handler([](const ui_seam::file_request&) { return QString(); });
}
