// The events that workers post to the wizard, and the question hand-shake.
#pragma once
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QSemaphore>
#include <QString>
#include <QWidget>
#include <atomic>
#include <memory>

namespace wizard_event {
inline constexpr QEvent::Type error_text = QEvent::Type(1000);
inline constexpr QEvent::Type progress = QEvent::Type(1001);
inline constexpr QEvent::Type status_text = QEvent::Type(1002);
inline constexpr QEvent::Type question = QEvent::Type(1003);
inline constexpr QEvent::Type declined_or_cancelled = QEvent::Type(1004);
inline constexpr QEvent::Type work_done = QEvent::Type(1005);
}  // namespace wizard_event

class text_event : public QEvent {
public:
    text_event(QEvent::Type type, QString text) : QEvent(type), text_(std::move(text)) {}
    const QString& text() const { return text_; }

private:
    QString text_;
};

inline text_event* error_text_event(const QString& text) { return new text_event(wizard_event::error_text, text); }

class value_event : public QEvent {
public:
    explicit value_event(int value) : QEvent(wizard_event::progress), value_(value) {}
    int value() const { return value_; }

private:
    int value_;
};

// What a waiting worker and the GUI thread share during a question. Both hold it, so a worker that
// stops waiting (it was cancelled) never leaves the event pointing at freed memory.
struct question_state {
    QSemaphore answered{0};
    std::atomic<bool> answer_no{false};
};

class question_event : public QEvent {
public:
    question_event(QWidget* receiver, std::shared_ptr<question_state> state, QString text)
        : QEvent(wizard_event::question), receiver_(receiver), state_(std::move(state)), text_(std::move(text)) {}
    ~question_event() override;
    // GUI thread: shows the question, records the answer and lets the worker go on.
    void ask();

private:
    QPointer<QWidget> receiver_;
    std::shared_ptr<question_state> state_;
    QString text_;
    bool asked_ = false;
};

enum class answer { yes, no, cancelled };
// Worker thread: posts the question and waits for the answer, or until `cancel` is set.
answer ask_question(QObject* receiver, const QString& text, const std::atomic<bool>& cancel);
