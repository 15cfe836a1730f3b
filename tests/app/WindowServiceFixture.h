/*
 * Gives each test one scene builder, simulated desktop, host and window service that share a
 * single manual scheduler, plus lookups into the service's per-process state. SetUp adds a display
 * before the test builds anything; make then takes the built scene as a desktop, wraps it in a
 * host and creates the service, appending each discovery slice report to `slices`. startService
 * and startCollecting add start and a run until idle, and startCollecting also keeps each
 * snapshot. TearDown releases the service, then the host, then the temporary folder.
 */
#pragma once

// A window service on the simulated desktop and the ManualScheduler: the test builds the scene,
// makes the service, starts it and runs the scheduler; every delay is exact.

#include "SwitcherApp/WindowService.h"
#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"
#include "support/WindowServiceTesting.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace servicetest {

using namespace SwitcherApp;
using Testing = SwitcherApp::WindowServiceTesting;
using platform::sim::EventKind;
using platform::sim::ProcessSpec;
using platform::sim::WindowSpec;

class WindowServiceFixture : public testsupport::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // Tests that add Spaces or windows read builder.scene().displays.front(), which is this
        // display.
        builder.display();
    }
    void TearDown() override {
        // The service was made from sim->host(), so it is released before the host.
        service.reset();
        sim.reset();
        TempFolderTest::TearDown();
    }

    void make() {
        desktop = builder.desktop();
        // A failed assertion returns from make early, leaving `sim` and `service` empty.
        ASSERT_TRUE(desktop);
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
        service = WindowService::make(sim->host(), WindowServiceTesting::orderStore());
        // Installed before start, so even the first slices are recorded.
        service->onDiscoverySlice = [this](const DiscoverySliceReport& report) {
            slices.push_back(report);
        };
    }
    void startService() {
        make();
        service->start();
        scheduler.runUntilIdle();
    }

    const AppState* app(std::int32_t pid) const {
        const auto& apps = Testing::apps(*service);
        const auto found = apps.find(pid);
        // Null for a pid the service holds no state for, so callers check before use.
        return found == apps.end() ? nullptr : &found->second;
    }
    std::vector<std::string> titles(std::int32_t pid) const {
        std::vector<std::string> result;
        // An unknown pid gives an empty list rather than a failure.
        if (const AppState* state = app(pid)) {
            for (const WindowRecord& record : state->windows) {
                result.push_back(record.title);
            }
        }
        return result;
    }
    std::vector<DiscoverySliceReport> slicesOf(std::int32_t pid) const {
        std::vector<DiscoverySliceReport> result;
        std::copy_if(slices.begin(), slices.end(), std::back_inserter(result),
                     [&](const DiscoverySliceReport& r) { return r.pid == pid; });
        return result;
    }
    std::size_t count(EventKind kind, std::int32_t pid) const {
        const auto events = desktop->events(kind);
        // Only events whose pid matches are counted.
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                      [&](const auto& e) { return e.pid == pid; }));
    }
    // The catalog's record of the window with server number `serverID`; a test failure when
    // there is none.
    const WindowRecord& record(std::uint32_t serverID) const {
        for (const auto& [pid, state] : Testing::apps(*service)) {
            for (const WindowRecord& window : state.windows) {
                if (window.serverID == serverID) {
                    return window;
                }
            }
        }
        // ADD_FAILURE lets the test continue, so a default record is returned to keep the
        // reference valid.
        ADD_FAILURE() << "no record of window " << serverID;
        static const WindowRecord none;
        return none;
    }
    platform::AXElement element(std::uint32_t window) const {
        // Dereferences without a check: the desktop must know an element for `window`.
        return *desktop->windowElement(window);
    }

    // Makes and starts the service, keeping every snapshot it delivers in `snapshots`.
    void startCollecting() {
        make();
        // Set before start, so the first snapshot is kept too.
        service->onSnapshot = [this](std::shared_ptr<const WindowSnapshot> snapshot) {
            snapshots.push_back(std::move(snapshot));
        };
        service->start();
        scheduler.runUntilIdle();
    }
    // Window titles, and "[name]" for application entries, in snapshot order.
    static std::vector<std::string> names(const WindowSnapshot& snapshot) {
        std::vector<std::string> result;
        for (const WindowRecord& record : snapshot.windows()) {
            // An application entry for "Editor" becomes "[Editor]".
            result.push_back(record.kind == WindowRecord::Kind::application
                                 ? "[" + record.applicationName + "]"
                                 : record.title);
        }
        return result;
    }
    // Requires at least one delivered snapshot.
    const WindowSnapshot& last() const { return *snapshots.back(); }

    platform::ManualScheduler scheduler;
    platform::sim::SceneBuilder builder;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::shared_ptr<WindowService> service;
    std::vector<DiscoverySliceReport> slices;
    std::vector<std::shared_ptr<const WindowSnapshot>> snapshots;
};

} // namespace servicetest
