#pragma once

#include <utility>

namespace testsupport {

// Counts into `Count` (an int, or an atomic one when other threads destroy it) how often it was
// destroyed, to show that a job or a closure holding it was released and not leaked. Moving it
// hands the count on; a moved-from tracker counts nothing.
template <typename Count> struct Tracker {
    explicit Tracker(Count& destroyed) : destroyed(&destroyed) {}
    Tracker(Tracker&& other) noexcept : destroyed(std::exchange(other.destroyed, nullptr)) {}
    Tracker(const Tracker&) = delete;
    ~Tracker() {
        if (destroyed != nullptr) {
            ++*destroyed;
        }
    }
    Count* destroyed;
};

} // namespace testsupport
