/*
 * Implements the lifecycle rules: the sleep sources kept as bits of one byte, the input-tap state
 * machine that orders start, enable and disable with a retry backoff, and the once-only
 * Accessibility prompts. The shell calls update whenever the wish changes or time passes, and
 * reports each ordered start through completed, which clears starting_ so that a later update may
 * start again.
 */
#include "core/Lifecycle.h"

namespace SwitcherCore {

namespace {

// Returns true only on the first untrusted call and sets the flag then; a trusted call never
// touches it.
bool claimOnce(bool isTrusted, bool& done) {
    if (isTrusted || done) {
        return false;
    }
    done = true;
    return true;
}

} // namespace

bool RuntimeLifecycle::setSleeping(bool asleep, SleepSource source) {
    const bool wasAsleep = sleeping_ != 0;
    const auto bit = static_cast<std::uint8_t>(source);
    sleeping_ = asleep ? static_cast<std::uint8_t>(sleeping_ | bit)
                       : static_cast<std::uint8_t>(sleeping_ & ~bit);
    // Example: system asleep (1), then screens (2) gives 3; wasAsleep was already true, so nothing
    // is reported.
    return wasAsleep != (sleeping_ != 0) && !terminating_;
}

std::optional<RuntimeLifecycle::SleepSource> sleepSource(std::uint8_t rawValue) {
    switch (rawValue) {
    case static_cast<std::uint8_t>(RuntimeLifecycle::SleepSource::system):
        return RuntimeLifecycle::SleepSource::system;
    case static_cast<std::uint8_t>(RuntimeLifecycle::SleepSource::screens):
        return RuntimeLifecycle::SleepSource::screens;
    default:
        return std::nullopt;
    }
}

std::optional<InputRecovery::Action> InputRecovery::update(bool wanted, double now) {
    const bool changed = wanted != requested_;
    requested_ = wanted;
    if (changed) {
        retry_.reset();
    }
    if (!wanted) {
        return changed ? std::optional(Action::disable) : std::nullopt;
    }
    if (available_ || starting_) {
        return changed ? std::optional(Action::enable) : std::nullopt;
    }
    // Positive form: a now that is not a number never starts anything.
    if (now >= retry_.deadline) {
        starting_ = true;
        return Action::start;
    }
    return std::nullopt; // a retry is not due yet
}

void InputRecovery::completed(bool available, double now) {
    starting_ = false;
    available_ = available;
    if (available) {
        retry_.reset();
    } else {
        // After a failed start, update orders no new start until now reaches retry_.deadline.
        retry_.failed(now);
    }
}

bool AccessPolicy::shouldPresentIntroduction(bool isTrusted) {
    return claimOnce(isTrusted, hasPresentedIntroduction);
}

bool AccessPolicy::shouldRequestSystemPrompt(bool isTrusted) {
    return claimOnce(isTrusted, hasRequestedSystemPrompt);
}

} // namespace SwitcherCore
