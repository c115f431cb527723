#include "vexl/TimeConv.h"

#include "vexl/Host.h"

namespace {

constexpr std::uint64_t kTicksPerSecond = 10000000ull;
constexpr std::int64_t kUnixEpochSeconds = 11644473600ll;

// t + bias minutes, held inside the unsigned range.
std::uint64_t AddMinutes(std::uint64_t t, std::int64_t minutes) noexcept {
    if (minutes >= 0) {
        const std::uint64_t d = static_cast<std::uint64_t>(minutes) * VEXL_TICKS_PER_MINUTE;
        return t > UINT64_MAX - d ? UINT64_MAX : t + d;
    }
    const std::uint64_t d = static_cast<std::uint64_t>(-minutes) * VEXL_TICKS_PER_MINUTE;
    return t < d ? 0 : t - d;
}

}  // namespace

std::uint64_t UnixTimeToFileTime(std::uint32_t seconds) noexcept {
    return (std::uint64_t{seconds} + static_cast<std::uint64_t>(kUnixEpochSeconds)) * kTicksPerSecond;
}

std::uint32_t FileTimeToUnixTime(const std::uint64_t* time) noexcept {
    if (time == nullptr) return 0;
    const std::int64_t t = static_cast<std::int64_t>(*time / kTicksPerSecond) - kUnixEpochSeconds;
    if (t <= 0) return 0;
    return static_cast<std::uint32_t>(t);
}

std::uint64_t UtcToLocalTime(TimeSource* clock, std::uint64_t utc) noexcept {
    if (clock == nullptr) return utc;
    // bias = UTC - local
    return AddMinutes(utc, -static_cast<std::int64_t>(clock->TimeZoneBiasAt(utc)));
}

std::uint64_t LocalToUtcTime(TimeSource* clock, std::uint64_t local) noexcept {
    if (clock == nullptr) return local;
    // First guess: the bias at the local reading taken as UTC; then the bias at the guess.
    const std::int32_t guessBias = clock->TimeZoneBiasAt(local);
    const std::uint64_t u1 = AddMinutes(local, guessBias);
    const std::int32_t b1 = clock->TimeZoneBiasAt(u1);
    if (b1 == guessBias) return u1;
    const std::uint64_t u2 = AddMinutes(local, b1);
    if (clock->TimeZoneBiasAt(u2) == b1) return u2;
    // Neither bias holds at its own result: the local time lies in a skipped hour. The bias before
    // the change gives the later of the two moments.
    return u1 > u2 ? u1 : u2;
}

std::uint64_t LocalNow(TimeSource* clock) noexcept {
    if (clock == nullptr) return 0;
    const std::uint64_t now = clock->Now();
    return AddMinutes(now, -static_cast<std::int64_t>(clock->TimeZoneBiasAt(now)));
}
