/*
 * Sends message boxes and file dialogs through replaceable handlers. Each request looks first for
 * a handler and falls back to the Qt dialog when none is set. One mutex guards both handlers, and
 * it is held only while a handler is copied or replaced.
 */
#include "ui_seam.h"

#include <QFileDialog>
#include <mutex>

namespace ui_seam {
namespace {
std::mutex g_mutex;
std::function<QMessageBox::StandardButton(const box_request&)> g_message;
std::function<QString(const file_request&)> g_file;
}  // namespace

QMessageBox::StandardButton message(const box_request& r) {
    std::function<QMessageBox::StandardButton(const box_request&)> handler;
    {
        // The copy is made under the lock, but the call comes after it. A handler may therefore
        // set another handler or ask again without blocking on the mutex, which is not recursive.
        std::lock_guard<std::mutex> lock(g_mutex);
        handler = g_message;
    }
    if (handler) return handler(r);
    switch (r.kind) {
        case box_kind::critical: return QMessageBox::critical(r.parent, r.caption, r.text, r.buttons);
        case box_kind::warning: return QMessageBox::warning(r.parent, r.caption, r.text, r.buttons);
        case box_kind::question: return QMessageBox::question(r.parent, r.caption, r.text, r.buttons);
        case box_kind::information: return QMessageBox::information(r.parent, r.caption, r.text, r.buttons);
    }
    // Reached only by a kind outside the enumeration.
    return QMessageBox::NoButton;
}

QString file_name(const file_request& r) {
    std::function<QString(const file_request&)> handler;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        handler = g_file;
    }
    if (handler) return handler(r);
    if (r.save) return QFileDialog::getSaveFileName(r.parent, r.caption, QString(), r.filter);
    return QFileDialog::getOpenFileName(r.parent, r.caption, QString(), r.filter);
}

void set_message_handler(std::function<QMessageBox::StandardButton(const box_request&)> handler) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_message = std::move(handler);
}

void set_file_handler(std::function<QString(const file_request&)> handler) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_file = std::move(handler);
}

}  // namespace ui_seam
