// Time conversion.
//
// Engine times are unsigned 64-bit counts of 100-ns units since 1601-01-01 00:00 UTC (FsEntryInfo
// carries them in local time). These helpers move between that form and 32-bit Unix seconds, and
// between UTC and local time with the time-zone bias that held at the moment in question, so a
// summer time read in winter still shows the hour it was made.
#pragma once

#include <cstdint>

class TimeSource;

// 100-ns units between 1601-01-01 and 1970-01-01.
inline constexpr std::uint64_t VEXL_UNIX_EPOCH_FILETIME = 116444736000000000ull;
// 100-ns units in one minute.
inline constexpr std::uint64_t VEXL_TICKS_PER_MINUTE = 600000000ull;

// (seconds + 11644473600) x 10000000.
std::uint64_t UnixTimeToFileTime(std::uint32_t seconds) noexcept;

// time / 10000000 - 11644473600: 0 when that is 0 or less, else its low 32 bits (times after
// 2106-02-07 06:28:15 UTC come back reduced modulo 2^32 seconds).
std::uint32_t FileTimeToUnixTime(const std::uint64_t* time) noexcept;

// UTC to local time with the bias of that moment (TimeSource::TimeZoneBiasAt). A null clock leaves
// the time unchanged; a result below 0 or above the range is held at the range's end.
std::uint64_t UtcToLocalTime(TimeSource* clock, std::uint64_t utc) noexcept;

// Local time to UTC: the bias is the one in force at the resulting UTC moment, so the conversion
// undoes UtcToLocalTime. A local time that occurs twice (the hour repeated when daylight saving ends)
// gives one of its two moments; one that does not occur (the hour skipped when it begins) is read
// with the bias in force before the change.
std::uint64_t LocalToUtcTime(TimeSource* clock, std::uint64_t local) noexcept;

// The local time of the present moment (TimeSource::Now with the present bias); 0 without a clock.
std::uint64_t LocalNow(TimeSource* clock) noexcept;
