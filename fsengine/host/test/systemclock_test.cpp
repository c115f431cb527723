// SystemClock: the zone bias of a moment, not of today.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "vexl/host/SystemClock.h"

namespace {

// 100-ns units since 1601 UTC.
constexpr std::uint64_t FromUnix(std::int64_t seconds) {
    return static_cast<std::uint64_t>((seconds + 11644473600LL) * 10000000LL);
}

TEST(SystemClock, BiasIsThatOfTheMoment) {
    if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0) GTEST_SKIP() << "no zone data";
    const char* old = std::getenv("TZ");
    std::string saved = old != nullptr ? old : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    vexlhost::SystemClock clock;
    // One hour east of UTC in winter, two in summer: not "always -120 because the zone has summer time".
    EXPECT_EQ(clock.TimeZoneBiasAt(FromUnix(1705312800)), -60);   // 2024-01-15
    EXPECT_EQ(clock.TimeZoneBiasAt(FromUnix(1721044800)), -120);  // 2024-07-15
    // Moments a listing meets in turn, on either side of the change of 2024-03-31 01:00 UTC, some of
    // them 16 seconds apart: each keeps its own bias however they follow one another.
    for (int round = 0; round < 3; ++round) {
        for (std::int64_t s : {-32, 16, -16, 0, 1, -1, 32}) {
            EXPECT_EQ(clock.TimeZoneBiasAt(FromUnix(1711846800 + s)), s < 0 ? -60 : -120) << s;
        }
    }
    if (old != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
