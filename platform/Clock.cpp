/*
 * Converts between seconds and uptime nanoseconds and builds deadlines, turning NaN, negative and
 * oversized inputs into 0 or kNeverNanoseconds instead of undefined casts.
 */
#include "platform/Clock.h"

#include <cmath>

namespace platform {

std::uint64_t nanosecondsFromSeconds(double seconds) {
    if (!(seconds > 0.0)) { // negative, zero and NaN
        return 0;
    }
    const double nanoseconds = seconds * 1e9;
    // 2^64 is exactly representable; any double below it converts without overflow.
    if (!(nanoseconds < 18446744073709551616.0)) {
        return kNeverNanoseconds;
    }
    return static_cast<std::uint64_t>(nanoseconds);
}

double secondsFromNanoseconds(std::uint64_t nanoseconds) {
    if (nanoseconds == kNeverNanoseconds) {
        return kNever;
    }
    return static_cast<double>(nanoseconds) / 1e9;
}

std::uint64_t deadlineAfter(std::uint64_t start, double seconds) {
    // Needed because nanosecondsFromSeconds maps NaN to 0, which would make the deadline due at
    // once.
    if (std::isnan(seconds)) {
        return kNeverNanoseconds;
    }
    const std::uint64_t delay = nanosecondsFromSeconds(seconds);
    // Comparing against the remaining headroom avoids wrapping: with start = max − 5, a delay of 5
    // already saturates.
    if (delay >= kNeverNanoseconds - start) {
        return kNeverNanoseconds;
    }
    return start + delay;
}

} // namespace platform
