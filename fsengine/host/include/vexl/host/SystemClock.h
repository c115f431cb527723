// vexlhost: the host's clock and time zone: the real time and the C library's zone rules.
#pragma once

#include <cstdint>
#include <limits>

#include "vexl/Host.h"

namespace vexlhost {

// A listing converts the same few moments over and over (the files of a folder filled in a few
// seconds, met in name order), so the bias of the last seconds asked for is kept, one a slot by the
// second's low bits (one thread per clock).
class SystemClock : public TimeSource {
public:
    std::uint64_t Now() noexcept override;
    std::int32_t TimeZoneBias() noexcept override;
    std::int32_t TimeZoneBiasAt(std::uint64_t utcTime) noexcept override;

private:
    struct Known {
        std::int64_t second = std::numeric_limits<std::int64_t>::min();
        std::int32_t bias = 0;
    };
    Known known_[16];
};

}  // namespace vexlhost
