/*
 * Runs one cancellable job at a time on its own thread and reports to the GUI by posting events,
 * which Qt delivers in the receiver's thread.
 */
#include "worker.h"

#include <QCoreApplication>
#include <exception>

#include "wizard_event.h"

void worker::stop() {
    cancel_.store(true);
    wait();
}

void worker::begin(QObject* receiver) {
    wait();  // a finished run may still be leaving its thread
    receiver_ = receiver;
    // Cleared only after the wait, so an earlier run that was told to stop still sees its flag.
    cancel_.store(false);
    start();
}

void worker::run() {
    // An exception leaving the thread's run would end the program.
    try {
        work();
    } catch (const std::exception& e) {
        // The reason follows the message.
        post_error(QObject::tr("Unable to perform the operation.") + "\n" + QString::fromStdString(e.what()));
    }
}

void worker::post_error(const QString& text) { QCoreApplication::postEvent(receiver_, error_text_event(text)); }
void worker::post_status(const QString& text) {
    QCoreApplication::postEvent(receiver_, new text_event(wizard_event::status_text, text));
}
void worker::post_progress(int value) { QCoreApplication::postEvent(receiver_, new value_event(value)); }
void worker::post_declined() {
    QCoreApplication::postEvent(receiver_, new QEvent(wizard_event::declined_or_cancelled));
}
void worker::post_done(const QString& text) {
    QCoreApplication::postEvent(receiver_, new text_event(wizard_event::work_done, text));
}

answer worker::ask(const QString& text) { return ask_question(receiver_, text, cancel_); }

int percent_of(unsigned long long done, unsigned long long total) {
    if (total == 0) return 100;
    if (done >= total) return 100;
    // Rounds down: 299 of 300 gives 99, not 100.
    return static_cast<int>(done * 100 / total);
}
