/*
 * Reads CLOCK_MONOTONIC and CLOCK_REALTIME and sleeps against the monotonic clock; uptime is taken
 * as whole nanoseconds and seconds are derived from it.
 */
#include "platform/posix/MonotonicClock.h"

#include <cerrno>
#include <cmath>
#include <ctime>

namespace platform::posix {

namespace {

std::uint64_t nanosecondsOf(const ::timespec& time) {
    // For example, 1 s and 250,000,000 ns give 1,250,000,000.
    return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(time.tv_nsec);
}

} // namespace

std::uint64_t MonotonicClock::uptimeNanoseconds() const {
    ::timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return nanosecondsOf(now);
}

double MonotonicClock::uptimeSeconds() const {
    return static_cast<double>(uptimeNanoseconds()) / 1e9;
}

double MonotonicClock::wallTime() const {
    ::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Seconds since the Unix epoch, with the fraction taken from tv_nsec.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void MonotonicClock::spend(double seconds) {
    // NaN, infinities, zero and negative durations return at once without sleeping.
    if (!std::isfinite(seconds) || seconds <= 0.0) {
        return;
    }
    // An absolute deadline, so an interrupted sleep resumes without drifting.
    const std::uint64_t deadline = deadlineAfter(uptimeNanoseconds(), seconds);
    if (deadline == kNeverNanoseconds) {
        return;
    }
    ::timespec until{};
    // The absolute deadline is split back into a timespec: 1,500,000,000 ns becomes 1 s and
    // 500,000,000 ns.
    until.tv_sec = static_cast<std::time_t>(deadline / 1'000'000'000u);
    until.tv_nsec = static_cast<long>(deadline % 1'000'000'000u);
    // The same timespec is passed again after EINTR; any other error ends the wait early.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

} // namespace platform::posix
