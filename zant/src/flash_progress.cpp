/*
 * Turns the running totals of the format and the copy into events posted to a receiver. Each class
 * maps its count onto a range of bar values and remembers the highest one sent, so repeated or
 * backward values post nothing. Engine messages take a separate path: formatted, translated, then
 * posted as status text.
 */
#include "flash_progress.h"

#include <QCoreApplication>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "wizard_event.h"

void flash_progress::SetTotal(const uint64_t* total) noexcept { total_ = *total; }

void flash_progress::SetDone(const uint64_t* done) noexcept {
    done_ = *done;
    update();
}

void flash_progress::Advance(const uint64_t* amount) noexcept {
    // The first test keeps the subtraction from wrapping. A step that would pass the total is
    // dropped, not cut: with 90 of 100 done, 20 more leaves 90.
    if (done_ >= total_ || *amount > total_ - done_) return;
    done_ += *amount;
    update();
}

// Whole percent of the total, never above 100 whatever the total.
uint32_t flash_progress::Percent() noexcept {
    // Also covers a total of 0, which would divide by zero below; the 128-bit product there cannot
    // overflow.
    if (done_ >= total_) return 100;
    return uint32_t(static_cast<unsigned __int128>(done_) * 100 / total_);
}

void flash_progress::update() noexcept {
    // A range of 10 to 60 at 50 percent gives 10 + 50 * 50 / 100 = 35.
    const int value = int(first_ + (last_ - first_) * Percent() / 100);
    if (value <= last_sent_) return;
    last_sent_ = value;
    QCoreApplication::postEvent(receiver_, new value_event(value));
}

namespace {
struct escape {
    const char* text;
    const char* key;
};
constexpr escape kEscapes[] = {{"&", "{_AMP_}"}, {"'", "{_APS_}"}, {"\"", "{_QUOTE_}"}, {">", "{_GT_}"},
                               {"<", "{_LT_}"},  {"\r", "{_CR_}"}, {"\n", "{_NL_}"},    {"\a", "{_BELL_}"},
                               {"\t", "{_TAB_}"}};
}  // namespace

QString translate_engine_message(const QByteArray& latin1) {
    QString text = QString::fromLatin1(latin1);
    for (const escape& e : kEscapes) text.replace(QLatin1String(e.text), QLatin1String(e.key));
    QByteArray key = text.toLatin1();
    // Without a translation the key comes back unchanged, and undoing the escapes restores the
    // engine's text.
    QString shown = QCoreApplication::instance() ? QCoreApplication::translate("VEXLMSG", key.constData()) : text;
    for (int i = int(std::size(kEscapes)) - 1; i >= 0; --i) {
        shown.replace(QLatin1String(kEscapes[i].key), QLatin1String(kEscapes[i].text));
        if (QLatin1String(kEscapes[i].key) == QLatin1String("{_CR_}")) shown.replace("{_BR_}", "<br>");
    }
    return shown;
}

void flash_progress::Message(uint32_t, const char* format, ...) noexcept {
    if (!format) return;
    char text[512];
    va_list a;
    va_start(a, format);
    int n = std::vsnprintf(text, sizeof text, format, a);
    va_end(a);
    if (n < 0 || n >= int(sizeof text)) return;
    // The method is noexcept, so an exception leaving it would end the program.
    try {
        QCoreApplication::postEvent(receiver_, new text_event(wizard_event::status_text,
                                                              translate_engine_message(QByteArray(text, n))));
    } catch (...) {
        // A message that cannot be shown is dropped; the work goes on.
    }
}

copy_progress::copy_progress(QObject* receiver, uint64_t image_size, uint32_t first, uint32_t last,
                             const std::atomic<bool>* cancel)
    : receiver_(receiver), step_(last > first ? image_size / (last - first) : 0), first_(first), last_(last),
      cancel_(cancel) {
    if (step_ == 0) throw std::invalid_argument(QObject::tr("bad iso size").toStdString());
}

void copy_progress::advance(uint64_t bytes) {
    copied_ += bytes;
    // step_ is rounded down, so the sum can pass the range: 1049 bytes over 50 to 100 give a step
    // of 20 and finally 1049 / 20 + 50 = 102, cut to 100.
    uint64_t v = copied_ / step_ + first_;
    const int value = int(v > last_ ? last_ : v);
    if (value <= last_sent_) return;
    last_sent_ = value;
    QCoreApplication::postEvent(receiver_, new value_event(value));
}

void copy_progress::finish() {
    if (int(last_) <= last_sent_) return;
    last_sent_ = int(last_);
    QCoreApplication::postEvent(receiver_, new value_event(last_sent_));
}
