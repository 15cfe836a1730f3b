#pragma once

// The activator over a started catalog on the simulated desktop and the ManualScheduler: the
// test builds the scene, starts both, commits windows and queues commands as the input driver
// would, and reads what came back on the main thread with the virtual time it came at.

#include "SwitcherApp/WindowActivator.h"
#include "tests/app/WindowActivatorTesting.h"
#include "tests/app/WindowServiceFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace activatortest {

using namespace SwitcherApp;
using ActivatorTesting = SwitcherApp::WindowActivatorTesting;
using Testing = SwitcherApp::WindowServiceTesting;
using platform::sim::EventKind;
using platform::sim::ProcessSpec;
using platform::sim::WindowSpec;
using SwitcherCore::WindowOperation;

class WindowActivatorFixture : public servicetest::WindowServiceFixture {
protected:
    struct Result {
        double at = 0;
        std::string text;
        friend bool operator==(const Result&, const Result&) = default;
    };
    struct Settled {
        std::uint32_t id = 0;
        WindowOperation operation = WindowOperation::closeWindow;
        bool succeeded = false;
        friend bool operator==(const Settled&, const Settled&) = default;
    };

    void TearDown() override {
        // The activator goes before the catalog it uses.
        if (activator) {
            activator->shutdown();
            activator.reset();
        }
        WindowServiceFixture::TearDown();
    }

    // Starts the catalog on the scene built so far, then the activator, and lets discovery
    // finish.
    void startBoth() {
        startService();
        activator = WindowActivator::make(sim->host(), service, clock);
        activator->onResult = [this](std::string_view text) {
            results.push_back({scheduler.now(), std::string(text)});
        };
        activator->onCommandSettled = [this](std::uint32_t id, WindowOperation operation,
                                             bool succeeded) {
            settled.push_back({id, operation, succeeded});
        };
        activator->onPresentationFinished = [this](std::uint64_t intent) {
            presentations.push_back({scheduler.now(), intent});
        };
        scheduler.advance(5);
    }

    // The catalog id of the window with server number `window`.
    std::uint32_t id(std::uint32_t window) const { return record(window).id; }
    // The catalog id of the application entry of `pid`; 0 when it has none.
    std::uint32_t entryID(std::int32_t pid) const {
        const AppState* state = app(pid);
        return state && state->applicationEntry ? state->applicationEntry->id : 0;
    }

    // A commit of the window with catalog id `id`, as the input driver makes it.
    std::uint64_t commit(std::uint32_t catalogID) {
        const std::uint64_t intent = clock.advance();
        activator->requestActivation(catalogID, intent);
        return intent;
    }
    // A close or quit command; false when the activator refused it.
    bool command(std::uint32_t catalogID, WindowOperation operation) {
        return activator->enqueueCommand(catalogID, clock.advance(), operation);
    }

    // Texts delivered so far, without their times.
    std::vector<std::string> texts() const {
        std::vector<std::string> result;
        for (const auto& r : results) {
            result.push_back(r.text);
        }
        return result;
    }
    // Calls the activator made of one kind on the window with server number `window`.
    std::vector<std::string> calls(EventKind kind, std::uint32_t window) const {
        std::vector<std::string> details;
        for (const auto& e : desktop->events(kind)) {
            if (e.window == window) {
                details.push_back(e.detail);
            }
        }
        return details;
    }
    // The sequence number of the first event of `kind` on `window` with `detail`; 0 for none.
    std::uint64_t firstEvent(EventKind kind, std::uint32_t window, std::string_view detail) const {
        for (const auto& e : desktop->events(kind)) {
            if (e.window == window && e.detail == detail) {
                return e.sequence;
            }
        }
        return 0;
    }
    std::optional<std::int32_t> frontmost() const { return desktop->scene().frontmost; }

    IntentClock clock;
    std::shared_ptr<WindowActivator> activator;
    std::vector<Result> results;
    std::vector<Settled> settled;
    struct Presentation {
        double at = 0;
        std::uint64_t intent = 0;
    };
    std::vector<Presentation> presentations;
};

} // namespace activatortest
