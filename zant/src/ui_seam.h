// Message boxes and file dialogs go through here, so that tests can answer them.
#pragma once
#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

namespace ui_seam {

enum class box_kind { critical, warning, question, information };

struct box_request {
    box_kind kind;
    QWidget* parent;
    QString caption;
    QString text;
    QMessageBox::StandardButtons buttons;
};

struct file_request {
    bool save;
    QWidget* parent;
    QString caption;
    QString filter;
};

// Shows a message box and answers the button pressed (QMessageBox::NoButton when closed).
QMessageBox::StandardButton message(const box_request& request);
// Answers the chosen file, empty when cancelled.
QString file_name(const file_request& request);

// Tests: answer instead of showing (an empty function shows again).
void set_message_handler(std::function<QMessageBox::StandardButton(const box_request&)> handler);
void set_file_handler(std::function<QString(const file_request&)> handler);

}  // namespace ui_seam
