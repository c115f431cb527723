// What the floppy writer and the burner share: the receiver of their events, the cancel flag that
// the GUI thread sets, and the posting of events.
#pragma once
#include <QString>
#include <QThread>
#include <atomic>

#include "wizard_event.h"

class worker : public QThread {
public:
    explicit worker(QObject* parent = nullptr) : QThread(parent) {}
    // Sets the cancel flag and waits until the thread has ended.
    void stop();
    // Sets the cancel flag only; the job notices it at its next test.
    void request_stop() { cancel_.store(true); }
    bool cancelled() const { return cancel_.load(); }

protected:
    // Clears the cancel flag and starts the thread (which runs `work`).
    void begin(QObject* receiver);
    void run() final;
    // The job; a standard exception ends it with "Unable to perform the operation." and its reason.
    virtual void work() = 0;

    void post_error(const QString& text);
    void post_status(const QString& text);
    void post_progress(int value);
    void post_declined();
    // The text (rich text: an empty one, or warnings) is shown below the completion page's own.
    void post_done(const QString& text = {});
    // Asks the user a Yes/No question through the wizard (the hand-shake of wizard_event.h).
    answer ask(const QString& text);
    QObject* receiver() const { return receiver_; }
    const std::atomic<bool>& cancel_flag() const { return cancel_; }

private:
    QObject* receiver_ = nullptr;
    std::atomic<bool> cancel_{false};
};

// Percent done for `done` of `total` units, kept within 0..100 whatever the totals are.
int percent_of(unsigned long long done, unsigned long long total);
