#pragma once

#include <cstdint>
#include <limits>

namespace platform {

// Time as the application sees it. Uptime is monotonic (it does not move while the machine
// sleeps); stamps are uptime nanoseconds. Wall time appears only in process launch dates and
// files that outlive the process.
//
// The threaded runtime's clock reads CLOCK_MONOTONIC and CLOCK_REALTIME; the ManualScheduler's
// clock is virtual and moves only when a test advances it or something spends time on it.
class Clock {
public:
    virtual ~Clock() = default;

    // Seconds since boot.
    virtual double uptimeSeconds() const = 0;
    // Nanoseconds since boot, the unit of every stamp.
    virtual std::uint64_t uptimeNanoseconds() const = 0;
    // Seconds since 1970-01-01 00:00 UTC.
    virtual double wallTime() const = 0;

    // Charges `seconds` to the caller, the way a slow system call would: the real clock sleeps,
    // the virtual clock moves forward without running any other work. A negative, zero or
    // non-finite duration spends nothing.
    virtual void spend(double seconds) = 0;
};

// A delay or deadline that never comes.
inline constexpr double kNever = std::numeric_limits<double>::infinity();
inline constexpr std::uint64_t kNeverNanoseconds = std::numeric_limits<std::uint64_t>::max();

// Seconds to whole nanoseconds without undefined behaviour: negative values and NaN give 0,
// values too large for 64 bits (and +infinity) give kNeverNanoseconds.
std::uint64_t nanosecondsFromSeconds(double seconds);

// Nanoseconds to seconds; kNeverNanoseconds gives +infinity.
double secondsFromNanoseconds(std::uint64_t nanoseconds);

// `start + seconds`, saturating at kNeverNanoseconds. A NaN or +infinity delay never comes
// (kNeverNanoseconds); a negative one is due at `start`.
std::uint64_t deadlineAfter(std::uint64_t start, double seconds);

} // namespace platform
