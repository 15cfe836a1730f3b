#pragma once

// Deadlines of requests in flight, each with an action, served by one timer on one executor
// instead of a timer per request: the timer always points at the earliest deadline, and is
// parked while no entry is armed. The preview service keys its capture and content deadlines
// and its wake-up this way, on the main loop.
//
// Not thread-safe: every call, every firing and every action happens on the executor given at
// creation, and a call from elsewhere stops the program. An action runs at most once per
// arming; it checks itself whether its request is still current.

#include "platform/Clock.h"
#include "platform/Job.h"
#include "platform/Runtime.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace SwitcherApp {

template <class Key, class Hash = std::hash<Key>> class RequestWatchdogs final {
public:
    struct Entry {
        double deadline = platform::kNever; // uptime seconds
        platform::Job action;
    };

    RequestWatchdogs(platform::Executor& queue, platform::Clock& clock)
        : state_(std::make_shared<State>(queue, clock)) {}
    RequestWatchdogs(const RequestWatchdogs&) = delete;
    RequestWatchdogs& operator=(const RequestWatchdogs&) = delete;
    // Releasing the watchdogs cancels the timer; no action runs after that, unless one that
    // is running now releases them.
    ~RequestWatchdogs() = default;

    // Arms `key`: its action runs once `deadline` (uptime seconds; a NaN deadline never comes)
    // has passed. Arming a key again replaces its deadline and action.
    void schedule(Key key, double deadline, platform::Job action) {
        State& state = *state_;
        state.queue.assertCurrent("RequestWatchdogs.schedule");
        state.entries.insert_or_assign(
            std::move(key),
            Entry{std::isnan(deadline) ? platform::kNever : deadline, std::move(action)});
        if (!state.timer) {
            std::weak_ptr<State> weak = state_;
            state.timer = state.queue.makeTimer(platform::kNever, 0, [weak] {
                if (auto locked = weak.lock()) {
                    fire(*locked);
                }
            });
        }
        rearm(state);
    }

    // Removes the key's entry and returns it (none when it was not armed). The timer stays as
    // it is: a caller that removed an entry calls `rearm` next.
    std::optional<Entry> cancel(const Key& key) {
        state_->queue.assertCurrent("RequestWatchdogs.cancel");
        auto node = state_->entries.extract(key);
        if (node.empty()) {
            return std::nullopt;
        }
        return std::move(node.mapped());
    }

    // Points the timer at the earliest deadline, or parks it when nothing is armed.
    void rearm() {
        state_->queue.assertCurrent("RequestWatchdogs.rearm");
        rearm(*state_);
    }

private:
    struct State {
        State(platform::Executor& queue, platform::Clock& clock) : queue(queue), clock(clock) {}
        platform::Executor& queue;
        platform::Clock& clock;
        std::unordered_map<Key, Entry, Hash> entries;
        // Made at the first arming, kept for the life of the watchdogs.
        platform::Timer timer;
    };

    static void rearm(State& state) {
        if (!state.timer) {
            return;
        }
        double earliest = platform::kNever;
        for (const auto& [key, entry] : state.entries) {
            earliest = std::min(earliest, entry.deadline);
        }
        state.timer.scheduleAt(earliest); // +infinity parks it
    }

    static void fire(State& state) {
        // Due in the timer's own unit, whole nanoseconds, so that a timer that fires at the
        // deadline always finds it due.
        const std::uint64_t now = state.clock.uptimeNanoseconds();
        std::vector<Entry> due;
        for (auto it = state.entries.begin(); it != state.entries.end();) {
            if (platform::nanosecondsFromSeconds(it->second.deadline) <= now) {
                due.push_back(std::move(it->second));
                it = state.entries.erase(it);
            } else {
                ++it;
            }
        }
        // Before any action runs, so actions may arm and cancel freely; an entry they arm
        // fires at a later timer event, never within this one.
        rearm(state);
        for (Entry& entry : due) {
            entry.action();
        }
    }

    std::shared_ptr<State> state_;
};

} // namespace SwitcherApp
