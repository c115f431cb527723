#include "vexl/TimeConv.h"

#include <gtest/gtest.h>

#include "vexl/Host.h"

namespace {

constexpr std::uint64_t kTicksPerSecond = 10000000ull;
constexpr std::uint64_t kTicksPerHour = 3600 * kTicksPerSecond;

// Days since 1970-01-01 of a civil date.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::uint64_t Utc(int y, unsigned mo, unsigned d, unsigned h, unsigned mi = 0) {
    return VEXL_UNIX_EPOCH_FILETIME +
           (static_cast<std::uint64_t>(DaysFromCivil(y, mo, d)) * 86400 + h * 3600 + mi * 60) * kTicksPerSecond;
}

// Central European time: UTC+1, and UTC+2 from the last Sunday of March 01:00 UTC to the last Sunday
// of October 01:00 UTC.
class CetClock : public TimeSource {
public:
    std::uint64_t now = Utc(2024, 1, 15, 12);
    std::uint64_t Now() noexcept override { return now; }
    std::int32_t TimeZoneBias() noexcept override { return TimeZoneBiasAt(now); }
    std::int32_t TimeZoneBiasAt(std::uint64_t t) noexcept override {
        const std::int64_t days = static_cast<std::int64_t>((t - VEXL_UNIX_EPOCH_FILETIME) / kTicksPerSecond / 86400);
        int y = 1970;
        while (DaysFromCivil(y + 1, 1, 1) <= days) ++y;
        const std::uint64_t start = Utc(y, 3, LastSunday(y, 3), 1);
        const std::uint64_t end = Utc(y, 10, LastSunday(y, 10), 1);
        return t >= start && t < end ? -120 : -60;
    }
    static unsigned LastSunday(int y, unsigned m) {
        const std::int64_t last = DaysFromCivil(y, m, 31);
        const unsigned weekday = static_cast<unsigned>((last + 4) % 7);  // 1970-01-01 was a Thursday
        return 31 - weekday;
    }
};

TEST(TimeConv, UnixSeconds) {
    struct Case {
        std::uint64_t fileTime;
        std::uint32_t unix;
    };
    const Case cases[] = {
        {116444736000000000ull, 0},
        {116444736000000000ull + kTicksPerSecond, 1},
        {116444736000000000ull + kTicksPerSecond - 1, 0},
        {0, 0},           // before 1970
        {1000, 0},
        {116444736000000000ull + 0xFFFFFFFFull * kTicksPerSecond, 0xFFFFFFFFu},  // 2106-02-07 06:28:15
        {116444736000000000ull + 0x100000005ull * kTicksPerSecond, 5},          // reduced modulo 2^32
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileTimeToUnixTime(&c.fileTime), c.unix) << c.fileTime;
    }
    EXPECT_EQ(UnixTimeToFileTime(0), 116444736000000000ull);
    EXPECT_EQ(UnixTimeToFileTime(86400), 116444736000000000ull + 86400 * kTicksPerSecond);
    EXPECT_EQ(UnixTimeToFileTime(0xFFFFFFFFu), 116444736000000000ull + 0xFFFFFFFFull * kTicksPerSecond);
    EXPECT_EQ(FileTimeToUnixTime(nullptr), 0u);
}

TEST(TimeConv, BiasOfTheMomentNotOfToday) {
    CetClock clock;  // today is in winter
    // A summer time shows as UTC+2 and a winter time as UTC+1, whatever the season is now.
    EXPECT_EQ(UtcToLocalTime(&clock, Utc(2024, 7, 1, 10)), Utc(2024, 7, 1, 12));
    EXPECT_EQ(UtcToLocalTime(&clock, Utc(2024, 12, 1, 10)), Utc(2024, 12, 1, 11));
    clock.now = Utc(2024, 7, 1, 0);  // and the same in summer
    EXPECT_EQ(UtcToLocalTime(&clock, Utc(2024, 12, 1, 10)), Utc(2024, 12, 1, 11));
    EXPECT_EQ(LocalNow(&clock), Utc(2024, 7, 1, 2));
}

TEST(TimeConv, AroundDaylightSavingChanges) {
    CetClock clock;
    // 2024: summer time from 31 March 01:00 UTC to 27 October 01:00 UTC.
    struct Case {
        std::uint64_t utc, local;
    };
    const Case cases[] = {
        {Utc(2024, 3, 31, 0, 59), Utc(2024, 3, 31, 1, 59)},
        {Utc(2024, 3, 31, 1, 0), Utc(2024, 3, 31, 3, 0)},  // 02:00 local is skipped
        {Utc(2024, 10, 27, 0, 30), Utc(2024, 10, 27, 2, 30)},
        {Utc(2024, 10, 27, 1, 0), Utc(2024, 10, 27, 2, 0)},  // 02:00-03:00 local repeats
        {Utc(2024, 10, 27, 2, 0), Utc(2024, 10, 27, 3, 0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UtcToLocalTime(&clock, c.utc), c.local);
    }
    // Local to UTC undoes it away from the repeated hour, minute by minute across both changes.
    for (std::uint64_t t = Utc(2024, 3, 30, 22); t < Utc(2024, 3, 31, 4); t += 60 * kTicksPerSecond) {
        ASSERT_EQ(LocalToUtcTime(&clock, UtcToLocalTime(&clock, t)), t);
    }
    for (std::uint64_t t = Utc(2024, 10, 26, 22); t < Utc(2024, 10, 27, 4); t += 60 * kTicksPerSecond) {
        const std::uint64_t back = LocalToUtcTime(&clock, UtcToLocalTime(&clock, t));
        const bool repeated = t >= Utc(2024, 10, 27, 0) && t < Utc(2024, 10, 27, 2);
        if (repeated) {
            ASSERT_TRUE(back == t || back == t + kTicksPerHour || back + kTicksPerHour == t);
        } else {
            ASSERT_EQ(back, t);
        }
    }
    // A skipped local time is read with the winter bias.
    EXPECT_EQ(LocalToUtcTime(&clock, Utc(2024, 3, 31, 2, 30)), Utc(2024, 3, 31, 1, 30));
}

TEST(TimeConv, NoClockAndRangeEnds) {
    EXPECT_EQ(UtcToLocalTime(nullptr, 12345), 12345u);
    EXPECT_EQ(LocalToUtcTime(nullptr, 12345), 12345u);
    EXPECT_EQ(LocalNow(nullptr), 0u);
    struct FarEast : TimeSource {
        std::uint64_t Now() noexcept override { return 0; }
        std::int32_t TimeZoneBias() noexcept override { return -600; }
    } east;
    struct FarWest : TimeSource {
        std::uint64_t Now() noexcept override { return 0; }
        std::int32_t TimeZoneBias() noexcept override { return 600; }
    } west;
    // A host without TimeZoneBiasAt falls back to its present bias.
    EXPECT_EQ(UtcToLocalTime(&east, Utc(2000, 1, 1, 0)), Utc(2000, 1, 1, 10));
    EXPECT_EQ(LocalToUtcTime(&east, Utc(2000, 1, 1, 10)), Utc(2000, 1, 1, 0));
    EXPECT_EQ(UtcToLocalTime(&west, 5), 0u);  // held at 0
    EXPECT_EQ(LocalToUtcTime(&west, UINT64_MAX - 5), UINT64_MAX);
}

}  // namespace
