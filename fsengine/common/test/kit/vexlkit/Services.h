// vexlkit: clock, progress and trace services for tests.
//
// FixedClock: Now() answers a set time (100-ns units since 1601 UTC); the bias is fixed, or follows a
// list of changes so that daylight saving can be crossed:
//   vexlkit::FixedClock clock(FixedClock::FromUnix(1700000000), -60);   // one hour east of UTC
//   clock.AddBiasChange(FixedClock::FromUnix(1711846800), -120);        // summer time from then on
// TimeZoneBiasAt(t) answers the bias of the last change at or before t (the base bias before any).
//
// RecordingProgress: a ProgressSink that records every call as a line ("Begin", "Begin:title",
// "End", "Message:0:Verifying Volume...", "Ask:4:text", "SetTotal:1000", "SetDone:512", "Advance:1",
// "IsCancelled:0") and can cancel: CancelNow(), or CancelAfter(n) to answer true from the (n+1)-th
// IsCancelled call on. Ask answers SetAnswer() (0 by default, like the wizard).
//
// TraceRecorder: while alive, it is the TraceError hook and records every report; the previous hook
// comes back when it goes. Only one may be alive at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vexl/Host.h"

namespace vexlkit {

class FixedClock : public TimeSource {
public:
    explicit FixedClock(std::uint64_t now = FromUnix(1262304000), std::int32_t bias = 0) : now_(now), bias_(bias) {}

    std::uint64_t Now() noexcept override { return now_; }
    std::int32_t TimeZoneBias() noexcept override { return TimeZoneBiasAt(now_); }
    std::int32_t TimeZoneBiasAt(std::uint64_t utcTime) noexcept override;

    void SetNow(std::uint64_t now) noexcept { now_ = now; }
    void SetBias(std::int32_t bias) noexcept { bias_ = bias; }
    void AddBiasChange(std::uint64_t fromUtc, std::int32_t bias);

    static constexpr std::uint64_t FromUnix(std::int64_t seconds) noexcept {
        return static_cast<std::uint64_t>((seconds + 11644473600LL) * 10000000LL);
    }

private:
    std::uint64_t now_;
    std::int32_t bias_;
    std::vector<std::pair<std::uint64_t, std::int32_t>> changes_;  // sorted by time
};

class RecordingProgress : public ProgressSink {
public:
    void Begin(const char* titleFormat, ...) noexcept override;
    void End() noexcept override;
    void SetTotal(const std::uint64_t* total) noexcept override;
    std::uint64_t GetTotal() noexcept override { return total_; }
    void SetDone(const std::uint64_t* done) noexcept override;
    std::uint64_t GetDone() noexcept override { return done_; }
    void Advance(const std::uint64_t* amount) noexcept override;
    std::uint32_t Percent() noexcept override;
    void Message(std::uint32_t level, const char* format, ...) noexcept override;
    int Ask(std::uint32_t style, const char* format, ...) noexcept override;
    bool IsCancelled(std::uint32_t origin) noexcept override;

    void CancelNow() noexcept { cancelAfter_ = 0; }
    void CancelAfter(std::int64_t n) noexcept { cancelAfter_ = n; }
    void SetAnswer(int answer) noexcept { answer_ = answer; }
    // Every call except the frequent SetDone / Advance / IsCancelled when quiet (the default false).
    void SetVerbose(bool verbose) noexcept { verbose_ = verbose; }

    const std::vector<std::string>& Events() const noexcept { return events_; }
    // The texts of Message calls of one level (-1: all levels).
    std::vector<std::string> Messages(int level = -1) const;
    std::uint64_t CancelChecks() const noexcept { return checks_; }

private:
    void Record(std::string line) noexcept;

    std::vector<std::string> events_;
    std::vector<std::pair<int, std::string>> messages_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t checks_ = 0;
    std::int64_t cancelAfter_ = -1;
    int answer_ = 0;
    bool verbose_ = true;
};

struct TraceEntry {
    VexlStatus status;
    std::string module;
    std::uint32_t line;
};

class TraceRecorder {
public:
    TraceRecorder();
    ~TraceRecorder();
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    const std::vector<TraceEntry>& Entries() const noexcept { return entries_; }
    void Clear() noexcept { entries_.clear(); }
    // True when some report carries this status.
    bool Saw(VexlStatus status) const noexcept;

private:
    static void Hook(VexlStatus status, const char* module, std::uint32_t line) noexcept;

    std::vector<TraceEntry> entries_;
    TraceErrorHook previous_;
};

}  // namespace vexlkit
