#pragma once

#include "platform/Clock.h"

namespace platform::posix {

// The real clock: uptime from CLOCK_MONOTONIC, wall time from CLOCK_REALTIME; `spend` sleeps.
class MonotonicClock final : public Clock {
public:
    double uptimeSeconds() const override;
    std::uint64_t uptimeNanoseconds() const override;
    double wallTime() const override;
    void spend(double seconds) override;
};

} // namespace platform::posix
