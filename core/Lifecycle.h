#pragma once

// What the application shell consults on the main thread to decide what runs: sleep and
// termination, keeping the input taps alive, and the one-time Accessibility prompts.

#include "core/DiscoveryBudgets.h"

#include <cstdint>
#include <optional>

namespace SwitcherCore {

// Whether the system or the screens sleep and whether the application is terminating; switching
// is suspended in either case.
class RuntimeLifecycle {
public:
    // Each raw value is the source's bit.
    enum class SleepSource : std::uint8_t {
        system = 1,  // the machine goes to sleep
        screens = 2, // the displays go to sleep
    };

    // True when whether anything sleeps changed its answer while not terminating: the moment to
    // re-evaluate whether switching is wanted.
    bool setSleeping(bool asleep, SleepSource source);
    // Never undone.
    void terminate() { terminating_ = true; }

    bool isSuspended() const { return sleeping_ != 0 || terminating_; }
    std::uint8_t sleeping() const { return sleeping_; }
    bool terminating() const { return terminating_; }

private:
    std::uint8_t sleeping_ = 0;
    bool terminating_ = false;
};

// A sleep source from its raw value: 1 and 2 only.
std::optional<RuntimeLifecycle::SleepSource> sleepSource(std::uint8_t rawValue);

// Keeps the input driver's event taps running while switching is wanted, and retries a failed
// start after 15, 30, 60 and then 120 seconds.
class InputRecovery {
public:
    enum class Action : std::uint8_t {
        start,   // start the input thread and its taps
        enable,  // turn input on
        disable, // turn input off
    };

    std::optional<Action> update(bool wanted, double now);
    // The ordered start reported back.
    void completed(bool available, double now);

    bool available() const { return available_; }
    bool requested() const { return requested_; }
    bool starting() const { return starting_; }
    const RetryBackoff& retry() const { return retry_; }

private:
    bool available_ = false;
    bool requested_ = false;
    bool starting_ = false;
    RetryBackoff retry_;
};

// At most one introduction to the Accessibility permission and at most one system prompt over the
// application's whole life; the shell keeps both flags in its user defaults.
struct AccessPolicy {
    bool hasPresentedIntroduction = false;
    bool hasRequestedSystemPrompt = false;

    // True once while not trusted; a trusted answer leaves the flag alone, so a later loss of the
    // permission can still show the introduction.
    bool shouldPresentIntroduction(bool isTrusted);
    bool shouldRequestSystemPrompt(bool isTrusted);
};

} // namespace SwitcherCore
