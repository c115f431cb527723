/*
 * Reads the time as 100-nanosecond units and derives zone biases from the C library, with a small
 * cache by second.
 */
#include "vexl/host/SystemClock.h"

#include <time.h>

namespace vexlhost {

std::uint64_t SystemClock::Now() noexcept {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec + 11644473600LL) * 10000000ull +
           static_cast<std::uint64_t>(ts.tv_nsec / 100);
}

std::int32_t SystemClock::TimeZoneBias() noexcept { return TimeZoneBiasAt(Now()); }

std::int32_t SystemClock::TimeZoneBiasAt(std::uint64_t utcTime) noexcept {
    const std::int64_t second = static_cast<std::int64_t>(utcTime / 10000000ull) - 11644473600LL;
    // The unsigned cast keeps the index in range for negative seconds.
    Known& k = known_[static_cast<std::uint64_t>(second) % (sizeof known_ / sizeof known_[0])];
    if (second == k.second) return k.bias;
    time_t t = static_cast<time_t>(second);
    struct tm local {};
    // A failed conversion leaves the slot as it was.
    if (localtime_r(&t, &local) == nullptr) return 0;
    k.second = second;
    // One hour ahead of UTC gives -3600 / 60 = -60 minutes.
    k.bias = static_cast<std::int32_t>(-local.tm_gmtoff / 60);  // UTC minus local, at that moment
    return k.bias;
}

}  // namespace vexlhost
