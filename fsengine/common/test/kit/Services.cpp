/*
 * Provides clock, progress and trace services whose answers are set beforehand and whose calls are
 * kept for later inspection. RecordingProgress turns calls into event lines, the frequent ones
 * (SetDone, Advance, IsCancelled) only when verbose_ is set. TraceRecorder collects reported
 * errors through a global hook while it lives, and puts the earlier hook back at its end.
 */
#include "vexlkit/Services.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace vexlkit {

// ---------------------------------------------------------------- clocks

std::int32_t FixedClock::TimeZoneBiasAt(std::uint64_t utcTime) noexcept {
    std::int32_t bias = bias_;
    for (const auto& c : changes_) {
        // changes_ is sorted by time, so the last change at or before utcTime wins: with changes
        // at 100 and 200, time 150 takes the one at 100, and time 50 keeps bias_.
        if (c.first > utcTime) break;
        bias = c.second;
    }
    return bias;
}

void FixedClock::AddBiasChange(std::uint64_t fromUtc, std::int32_t bias) {
    changes_.emplace_back(fromUtc, bias);
    // Keeps the order TimeZoneBiasAt relies on. Two changes at the same time sort by bias, so the
    // larger takes effect.
    std::sort(changes_.begin(), changes_.end());
}

// ---------------------------------------------------------------- progress

namespace {
std::string Format(const char* format, va_list args) {
    if (format == nullptr) return {};
    // Text beyond 1023 characters is cut off.
    char buf[1024];
    std::vsnprintf(buf, sizeof(buf), format, args);
    return buf;
}
}  // namespace

// Swallows a failed allocation, which must not leave the noexcept callers; the event is then lost.
void RecordingProgress::Record(std::string line) noexcept {
    try {
        events_.push_back(std::move(line));
    } catch (...) {
    }
}

void RecordingProgress::Begin(const char* titleFormat, ...) noexcept {
    va_list args;
    va_start(args, titleFormat);
    std::string title;
    // Caught here so that va_end below is still reached.
    try {
        title = Format(titleFormat, args);
    } catch (...) {
    }
    va_end(args);
    Record(titleFormat == nullptr ? std::string("Begin") : "Begin:" + title);
}

void RecordingProgress::End() noexcept { Record("End"); }

void RecordingProgress::SetTotal(const std::uint64_t* total) noexcept {
    total_ = total != nullptr ? *total : 0;
    Record("SetTotal:" + std::to_string(total_));
}

void RecordingProgress::SetDone(const std::uint64_t* done) noexcept {
    done_ = done != nullptr ? *done : 0;
    if (verbose_) Record("SetDone:" + std::to_string(done_));
}

void RecordingProgress::Advance(const std::uint64_t* amount) noexcept {
    std::uint64_t a = amount != nullptr ? *amount : 0;
    done_ += a;
    if (verbose_) Record("Advance:" + std::to_string(a));
}

std::uint32_t RecordingProgress::Percent() noexcept {
    if (total_ == 0) return 0;
    // done_ may pass total_, as Advance sets no limit; 300 of 200 gives 100.
    std::uint64_t d = done_ > total_ ? total_ : done_;
    return static_cast<std::uint32_t>(d * 100 / total_);
}

void RecordingProgress::Message(std::uint32_t level, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    try {
        std::string text = Format(format, args);
        messages_.emplace_back(static_cast<int>(level), text);
        Record("Message:" + std::to_string(level) + ":" + text);
    } catch (...) {
    }
    va_end(args);
}

int RecordingProgress::Ask(std::uint32_t style, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    try {
        Record("Ask:" + std::to_string(style) + ":" + Format(format, args));
    } catch (...) {
    }
    va_end(args);
    return answer_;
}

bool RecordingProgress::IsCancelled(std::uint32_t origin) noexcept {
    ++checks_;
    if (verbose_) Record("IsCancelled:" + std::to_string(origin));
    // Negative means never cancel; otherwise that many checks answer false and later ones true.
    // Starting at 2 gives false, false, true, true.
    if (cancelAfter_ < 0) return false;
    if (cancelAfter_ == 0) return true;
    --cancelAfter_;
    return false;
}

std::vector<std::string> RecordingProgress::Messages(int level) const {
    std::vector<std::string> out;
    for (const auto& m : messages_) {
        // A negative level selects all messages.
        if (level < 0 || m.first == level) out.push_back(m.second);
    }
    return out;
}

// ---------------------------------------------------------------- trace

namespace {
TraceRecorder* g_active = nullptr;
// The hook is a static function that gets no object, so it finds the recorder's list here.
std::vector<TraceEntry>* g_entries = nullptr;
}  // namespace

TraceRecorder::TraceRecorder() : previous_(SetTraceErrorHook(&TraceRecorder::Hook)) {
    g_active = this;
    g_entries = &entries_;
}

TraceRecorder::~TraceRecorder() {
    // Cleared before the old hook returns, so a report in between finds null and is dropped, not
    // added to a list about to go.
    g_active = nullptr;
    g_entries = nullptr;
    SetTraceErrorHook(previous_);
}

void TraceRecorder::Hook(VexlStatus status, const char* module, std::uint32_t line) noexcept {
    if (g_entries == nullptr) return;
    try {
        g_entries->push_back(TraceEntry{status, module != nullptr ? module : "", line});
    } catch (...) {
    }
}

bool TraceRecorder::Saw(VexlStatus status) const noexcept {
    for (const auto& e : entries_) {
        if (e.status == status) return true;
    }
    return false;
}

}  // namespace vexlkit
