// The optical library's one clock. Every pause of the library goes through it, so a test can put a
// virtual clock in its place.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

// A test's virtual clock advances time at once on Sleep, so that minutes of retries run in
// milliseconds.
class OsWrap_Clock {
public:
    virtual ~OsWrap_Clock() = default;
    virtual uint64_t NowMs() = 0;
    virtual void SleepMs(uint32_t ms) = 0;
};
// null restores the real clock.
void OsWrap_SetClock(OsWrap_Clock* clock);
OsWrap_Clock* OsWrap_GetClock();

// A clock that never waits: Sleep adds to the virtual time and returns; counts the pauses.
class OsWrap_VirtualClock : public OsWrap_Clock {
public:
    uint64_t NowMs() override { return now_.load(); }
    void SleepMs(uint32_t ms) override {
        now_ += ms;
        sleeps_++;
        // A pause still lets the other threads run: a poll loop must not starve the thread it waits for.
        std::this_thread::yield();
    }
    uint64_t Sleeps() const { return sleeps_.load(); }

private:
    std::atomic<uint64_t> now_{0};
    std::atomic<uint64_t> sleeps_{0};
};
