/*
 * Lets a worker thread put a Yes/No question to the user: it posts an event, then waits on a
 * semaphore until the GUI thread has asked or dropped it.
 */
#include "wizard_event.h"

#include <QCoreApplication>

#include "ui_seam.h"

question_event::~question_event() {
    // An event dropped unasked (its receiver went away) counts as No.
    if (!asked_) {
        // The answer is stored before the release, so the woken worker reads it.
        state_->answer_no.store(true);
        state_->answered.release();
    }
}

void question_event::ask() {
    if (asked_) return;
    auto button = ui_seam::message({ui_seam::box_kind::question, receiver_.data(), QObject::tr("Zantara"), text_,
                                    QMessageBox::Yes | QMessageBox::No});
    state_->answer_no.store(button != QMessageBox::Yes);
    asked_ = true;
    state_->answered.release();
}

answer ask_question(QObject* receiver, const QString& text, const std::atomic<bool>& cancel) {
    auto state = std::make_shared<question_state>();
    QCoreApplication::postEvent(receiver, new question_event(qobject_cast<QWidget*>(receiver), state, text));
    // Waiting in steps of 20 ms lets a cancel end the wait.
    while (!state->answered.tryAcquire(1, 20))
        if (cancel.load()) return answer::cancelled;
    return state->answer_no.load() ? answer::no : answer::yes;
}
