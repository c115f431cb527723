// Progress of the flash work: the engine's ProgressSink during the format, and the copy's progress.
// Both post only values that move forward, inside their range of the progress bar.
#pragma once
#include <QObject>
#include <QString>
#include <atomic>
#include <vexl/Host.h>

class flash_progress final : public ProgressSink {
public:
    flash_progress(QObject* receiver, uint32_t first, uint32_t last, const std::atomic<bool>* cancel)
        : receiver_(receiver), first_(first), last_(last), cancel_(cancel) {}

    void Begin(const char*, ...) noexcept override {}
    void End() noexcept override {}
    void SetTotal(const uint64_t* total) noexcept override;
    uint64_t GetTotal() noexcept override { return total_; }
    void SetDone(const uint64_t* done) noexcept override;
    uint64_t GetDone() noexcept override { return done_; }
    void Advance(const uint64_t* amount) noexcept override;
    uint32_t Percent() noexcept override;
    void Message(uint32_t level, const char* format, ...) noexcept override;
    int Ask(uint32_t, const char*, ...) noexcept override { return 0; }
    bool IsCancelled(uint32_t) noexcept override { return cancel_ && cancel_->load(); }

private:
    void update() noexcept;
    QObject* receiver_;
    uint32_t first_, last_;
    const std::atomic<bool>* cancel_;
    uint64_t done_ = 0, total_ = 100;
    int last_sent_ = -1;  // the highest value posted
};

// A formatted engine message, translated in the context "VEXLMSG" with its escapes.
QString translate_engine_message(const QByteArray& latin1);

class copy_progress {
public:
    // Throws std::invalid_argument ("bad iso size") for an image of fewer bytes than the range.
    copy_progress(QObject* receiver, uint64_t image_size, uint32_t first, uint32_t last,
                  const std::atomic<bool>* cancel);
    void advance(uint64_t bytes);
    // The copy is complete: the end of the range.
    void finish();
    bool cancelled() const { return cancel_ && cancel_->load(); }

private:
    QObject* receiver_;
    uint64_t step_, copied_ = 0;
    uint32_t first_, last_;
    const std::atomic<bool>* cancel_;
    int last_sent_ = -1;
};
