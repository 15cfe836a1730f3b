#pragma once

// What tests (and benchmarks) reach of the activator beyond its boundary: its admission state,
// read between runs of a ManualScheduler, and its worker queue, which a test may hold so that
// admitted jobs wait in their process slots.

#include "SwitcherApp/WindowActivator.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace SwitcherApp {

struct WindowActivatorTesting {
    using Activator = WindowActivator;

    // "Focus intents" state.
    static std::vector<std::int32_t> occupied(const Activator& a) {
        std::vector<std::int32_t> pids = a.occupied_;
        std::sort(pids.begin(), pids.end());
        return pids;
    }
    // The ids of the commands waiting for a process slot, oldest first.
    static std::vector<std::uint32_t> waitingCommands(const Activator& a) {
        std::vector<std::uint32_t> ids;
        for (const auto& job : a.commandWaiting_) {
            ids.push_back(job.request.id());
        }
        return ids;
    }
    // The id of the activation waiting for its process slot.
    static std::optional<std::uint32_t> waitingActivation(const Activator& a) {
        return a.waiting_ ? std::optional(a.waiting_->request.id()) : std::nullopt;
    }
    static std::size_t executingCommands(const Activator& a) { return a.executingCommands_.size(); }

    // The atomics.
    static std::uint64_t settledForUpdate(const Activator& a) {
        return a.settledForUpdate_.latest.load();
    }
    static std::uint32_t outstanding(const Activator& a) { return a.commandOutstanding_.load(); }

    // Sets the atomics `hasSettled` reads, for a table of its answers.
    static void setSettledForUpdate(Activator& a, std::uint64_t intent) {
        a.settledForUpdate_.latest.store(intent);
    }
    static void setOutstanding(Activator& a, std::uint32_t count) {
        a.commandOutstanding_.store(count);
    }

    // Holds or releases the jobs queued on "Window activation".
    static void holdJobs(Activator& a, bool held) { a.workers_->setSuspended(held); }
};

} // namespace SwitcherApp
