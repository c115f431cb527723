// vexlhost: the host's clock and time zone: the real time and the C library's zone rules.
#pragma once

#include <cstdint>
#include <limits>

#include "vexl/Host.h"

namespace vexlhost {

// A listing converts the same few moments over and over, so the
// bias of the last second asked for is kept (one thread per clock).
class SystemClock : public TimeSource {
public:
    std::uint64_t Now() noexcept override;
    std::int32_t TimeZoneBias() noexcept override;
    std::int32_t TimeZoneBiasAt(std::uint64_t utcTime) noexcept override;

private:
    std::int64_t lastSecond_ = std::numeric_limits<std::int64_t>::min();
    std::int32_t lastBias_ = 0;
};

}  // namespace vexlhost
