// The input driver on its input thread. The tap callback per key event over whole sessions as a
// person types them: the time of each call (median and 99th percentile) and the heap allocations
// it makes, counted by the global allocation functions of bench/BenchSupport.h. The same
// sessions in the running application, where a key event also sets off the flush and the
// frame's hand-off to the main thread. And a catalog snapshot arriving during a session of 1,000
// windows of which one vanished: the time of each refresh.

#include "SwitcherApp/ActivationBoundary.h"
#include "SwitcherApp/ApplicationDelegate.h"
#include "SwitcherApp/DisplayPreparation.h"
#include "SwitcherApp/KeyboardDriver.h"
#include "bench/BenchSandbox.h"
#include "bench/BenchScenes.h"
#include "bench/BenchSupport.h"
#include "platform/ManualScheduler.h"
#include "platform/interface/Application.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"
#include "tests/app/ThumbnailServiceFixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

using platform::EventFlags;
using platform::EventType;
using platform::InputEvent;
using SwitcherApp::KeyboardDriver;

// Activation that only counts, as the real intake only swaps a word.
class CountingActivator final : public SwitcherApp::ActivationBoundary {
public:
    void requestActivation(std::uint32_t, std::uint64_t) override { ++activations; }
    bool enqueueCommand(std::uint32_t, std::uint64_t, SwitcherCore::WindowOperation) override {
        return false;
    }
    bool hasSettled(std::uint64_t) const override { return true; }
    std::uint64_t activations = 0;
};

// Median and 99th percentile of the measured times, as counters.
constexpr std::uint64_t command = EventFlags::command;
constexpr std::uint64_t commandShift = EventFlags::command | EventFlags::shift;

InputEvent key(std::uint32_t type, std::uint16_t keyCode, std::uint64_t flags,
               bool autorepeat = false) {
    InputEvent event;
    event.type = type;
    event.keyCode = keyCode;
    event.flags = flags;
    event.autorepeat = autorepeat;
    event.location = {400, 300};
    event.timestamp = 1'000'000'000'000;
    return event;
}

// Command down, Command-Tab, another Tab, a held Tab repeating, Shift back, arrows right, down
// and left (repeating), then Command released: the session commits.
const std::array<InputEvent, 19> session = {
    key(EventType::flagsChanged, 55, command),
    key(EventType::keyDown, 48, command),
    key(EventType::keyUp, 48, command),
    key(EventType::keyDown, 48, command),
    key(EventType::keyDown, 48, command, true),
    key(EventType::keyUp, 48, command),
    key(EventType::flagsChanged, 56, commandShift),
    key(EventType::flagsChanged, 56, command),
    key(EventType::keyDown, 124, command),
    key(EventType::keyUp, 124, command),
    key(EventType::keyDown, 125, command),
    key(EventType::keyUp, 125, command),
    key(EventType::keyDown, 123, command),
    key(EventType::keyDown, 123, command, true),
    key(EventType::keyUp, 123, command),
    key(EventType::keyDown, 126, command),
    key(EventType::keyUp, 126, command),
    key(EventType::flagsChanged, 55, 0),
    key(EventType::keyDown, 0, 0),
};

void BM_TapCallbackPerKeyEvent(benchmark::State& state) {
    platform::ManualScheduler scheduler;
    platform::sim::SceneBuilder builder;
    builder.display();
    builder.activate(builder.application("Front"));
    auto desktop = builder.desktop();
    platform::sim::SimHost sim(scheduler, desktop);

    std::vector<SwitcherApp::WindowRecord> records;
    for (std::uint32_t id = 1; id <= 40; ++id) {
        SwitcherApp::WindowRecord record;
        record.id = id;
        record.process = SwitcherApp::ProcessKey{static_cast<std::int32_t>(600 + id), 1.0};
        records.push_back(record);
    }
    auto snapshot = std::make_shared<const SwitcherApp::WindowSnapshot>(
        1, 1, std::move(records), 1, true, std::vector<SwitcherApp::PreparedDisplay>{});
    CountingActivator activator;
    SwitcherApp::IntentClock clock;
    std::atomic<std::uint64_t> interaction{0};
    auto driver = KeyboardDriver::make(sim.host(), activator, clock, interaction, snapshot);
    driver->start();
    driver->setEnabled(true);
    scheduler.runUntilIdle();

    std::vector<double> nanoseconds;
    nanoseconds.reserve(static_cast<std::size_t>(state.max_iterations) * session.size());
    std::uint64_t allocated = 0;
    std::uint64_t events = 0;
    // The calls run where the taps call them: on the input thread.
    driver->performOnInputThread([&] {
        const std::uint64_t before = benchsupport::allocations.load();
        for (auto _ : state) {
            for (const InputEvent& event : session) {
                const auto start = std::chrono::steady_clock::now();
                const bool swallowed = driver->tapCallback(event.type, event, false);
                const auto end = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(swallowed);
                nanoseconds.push_back(
                    std::chrono::duration<double, std::nano>(end - start).count());
            }
            events += session.size();
        }
        allocated = benchsupport::allocations.load() - before;
    });
    scheduler.runUntilIdle();
    driver->shutdown();

    benchsupport::reportPercentiles(state, nanoseconds);
    state.counters["allocations_per_event"] =
        events == 0 ? 0.0 : static_cast<double>(allocated) / static_cast<double>(events);
    state.counters["commits"] = static_cast<double>(activator.activations);
    state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
BENCHMARK(BM_TapCallbackPerKeyEvent)->Iterations(20000);

// A key event in the running application: the tap callback, then the flush that the input
// thread's run loop runs after it when the event changed the session, whose frame goes to the
// main thread through the delegate's own frame handler. Each event of the sessions above is timed
// on the input thread from the call of the callback to the return of the frame handler (to the
// return of the callback when nothing changed), and the input thread's allocations in that time
// are counted; the main thread applies the frames meanwhile, as it does in the program. The
// percentiles are those of the events that handed a frame off ("frames_per_event" of them); the
// others are the callback alone, as above.
class HandOffProbe {
public:
    HandOffProbe(KeyboardDriver& driver, platform::Clock& clock, platform::MainLoop& main,
                 std::size_t events)
        : driver_(driver), clock_(clock), main_(main) {
        nanoseconds.reserve(events);
    }

    // Input thread: the next event of the session, or the end of the session.
    void step() {
        if (next_ == session.size()) {
            next_ = 0;
            done_.store(true, std::memory_order_release);
            main_.post([] {});
            return;
        }
        InputEvent event = session[next_++];
        event.timestamp = clock_.uptimeNanoseconds();
        const std::uint64_t stamp = driver_.displayStamp().load(std::memory_order_acquire);
        began_ = std::chrono::steady_clock::now();
        allocationsBefore_ = benchsupport::threadAllocations;
        const bool swallowed = driver_.tapCallback(event.type, event, false);
        benchmark::DoNotOptimize(swallowed);
        ++events;
        if (driver_.displayStamp().load(std::memory_order_acquire) == stamp) {
            finish(false);
        } else {
            awaitingFrame_ = true; // the flush is signalled and runs next
        }
    }
    // Input thread, after the delegate's frame handler returned.
    void frameHandedOff() {
        if (awaitingFrame_) {
            awaitingFrame_ = false;
            finish(true);
        }
    }

    // Main thread: runs one session.
    void runSession() {
        done_.store(false, std::memory_order_relaxed);
        driver_.performOnInputThread([this] { step(); });
        main_.runUntil([this] { return done_.load(std::memory_order_acquire); });
    }

    void reset() {
        nanoseconds.clear();
        events = 0;
        allocations = 0;
    }

    // Of the events that handed a frame off.
    std::vector<double> nanoseconds;
    std::uint64_t events = 0;
    std::uint64_t allocations = 0;

private:
    void finish(bool handedOff) {
        const auto end = std::chrono::steady_clock::now();
        allocations += benchsupport::threadAllocations - allocationsBefore_;
        if (handedOff) {
            nanoseconds.push_back(std::chrono::duration<double, std::nano>(end - began_).count());
        }
        driver_.performOnInputThread([this] { step(); });
    }

    KeyboardDriver& driver_;
    platform::Clock& clock_;
    platform::MainLoop& main_;
    std::size_t next_ = 0;
    std::chrono::steady_clock::time_point began_;
    std::uint64_t allocationsBefore_ = 0;
    bool awaitingFrame_ = false;
    std::atomic<bool> done_{false};
};

void BM_TapCallbackFlushAndHandOffPerKeyEvent(benchmark::State& state) {
    const benchsupport::Sandbox sandbox;
    platform::sim::Scene scene = benchsupport::windowsScene(10, 2);
    scene.accessibilityTrusted = true;
    scene.launchEvent.reset();
    platform::posix::ThreadScheduler scheduler;
    auto desktop = platform::sim::Desktop::make(scene);
    platform::sim::SimHost sim(scheduler, desktop, platform::Bundle{sandbox.folder(), {}});
    platform::Application& application = sim.host().interfaceObjects.application();
    platform::MainLoop& main = scheduler.mainLoop();
    std::unique_ptr<HandOffProbe> probe;
    {
        auto delegate = SwitcherApp::ApplicationDelegate::make(
            sim.host(), false, [] { return std::make_shared<thumbnailtest::FakeConnection>(); });
        application.setDelegate(delegate);
        application.finishLaunching();
        main.runUntil([&] {
            return delegate->inputRecovery().available() &&
                   delegate->latest()->windows().size() == 20;
        });
        // The modifier watchdog polls the real state during a session: Command stays down.
        sim.eventInput().modifier(platform::sim::SimEventInput::command, true,
                                  platform::sim::SimEventInput::Route::lost);
        KeyboardDriver& driver = *delegate->keyboard();
        probe = std::make_unique<HandOffProbe>(driver, sim.host().clock, main,
                                               static_cast<std::size_t>(state.max_iterations) *
                                                   session.size());
        std::atomic<bool> wrapped{false};
        driver.performOnInputThread([&] {
            driver.onFrame = [handler = std::move(driver.onFrame),
                              probe = probe.get()](const SwitcherApp::InputFrame& frame) {
                handler(frame);
                probe->frameHandedOff();
            };
            wrapped = true;
            main.post([] {});
        });
        main.runUntil([&] { return wrapped.load(); });
        // One session first, so that the queues have grown to their working size.
        probe->runSession();
        probe->reset();

        for (auto _ : state) {
            probe->runSession();
        }
        application.setDelegate(nullptr);
    }
    const auto events = static_cast<double>(probe->events);
    const auto frames = static_cast<double>(probe->nanoseconds.size());
    benchsupport::reportPercentiles(state, probe->nanoseconds);
    state.counters["allocations_per_event"] =
        events == 0 ? 0.0 : static_cast<double>(probe->allocations) / events;
    state.counters["frames_per_event"] = events == 0 ? 0.0 : frames / events;
    state.SetItemsProcessed(static_cast<std::int64_t>(probe->events));
}
BENCHMARK(BM_TapCallbackFlushAndHandOffPerKeyEvent)->Iterations(5000);

// Windows 1...count of 100 applications, without `vanished`.
std::shared_ptr<const SwitcherApp::WindowSnapshot>
catalog(std::uint32_t count, std::uint32_t vanished, std::uint64_t revision,
        const std::vector<SwitcherApp::PreparedDisplay>& displays) {
    std::vector<SwitcherApp::WindowRecord> records;
    for (std::uint32_t id = 1; id <= count; ++id) {
        if (id == vanished) {
            continue;
        }
        SwitcherApp::WindowRecord record;
        record.id = id;
        record.process = SwitcherApp::ProcessKey{static_cast<std::int32_t>(600 + id % 100), 1.0};
        record.applicationName = "Application " + std::to_string(id % 100);
        record.title = "Window " + std::to_string(id);
        records.push_back(std::move(record));
    }
    return std::make_shared<const SwitcherApp::WindowSnapshot>(revision, 1, std::move(records), 1,
                                                               true, displays);
}

void BM_RefreshSnapshotInASessionOf1000Windows(benchmark::State& state) {
    // Real threads, so that the replaced snapshots are released on their own queue meanwhile.
    platform::posix::ThreadScheduler scheduler;
    platform::sim::SceneBuilder builder;
    builder.display();
    builder.activate(builder.application("Front"));
    auto desktop = builder.desktop();
    platform::sim::SimHost sim(scheduler, desktop);
    const auto displays = SwitcherApp::DisplayPreparer::prepare(
        sim.host().screens.screens(), 1000, SwitcherApp::CardTypography::read(sim.host().screens));
    const auto full = catalog(1000, 0, 1, displays);
    const auto oneVanished = catalog(1000, 500, 2, displays);

    CountingActivator activator;
    SwitcherApp::IntentClock clock;
    std::atomic<std::uint64_t> interaction{0};
    auto driver = KeyboardDriver::make(sim.host(), activator, clock, interaction, full);
    std::atomic<bool> done{false};
    driver->onAvailability = [&](bool) { done = true; };
    driver->start();
    driver->setEnabled(true);
    scheduler.mainLoop().runUntil([&] { return done.load(); });

    std::vector<double> nanoseconds;
    nanoseconds.reserve(static_cast<std::size_t>(state.max_iterations));
    done = false;
    driver->performOnInputThread([&] {
        // A session on the full list, selection on the second window.
        driver->tapCallback(EventType::flagsChanged, key(EventType::flagsChanged, 55, command),
                            false);
        driver->tapCallback(EventType::keyDown, key(EventType::keyDown, 48, command), false);
        for (auto _ : state) {
            driver->installSnapshot(full);
            const auto start = std::chrono::steady_clock::now();
            driver->refreshSnapshot(oneVanished);
            const auto end = std::chrono::steady_clock::now();
            nanoseconds.push_back(std::chrono::duration<double, std::nano>(end - start).count());
        }
        done = true;
        scheduler.mainLoop().post([] {});
    });
    scheduler.mainLoop().runUntil([&] { return done.load(); });
    driver->shutdown();
    benchsupport::reportPercentiles(state, nanoseconds);
}
BENCHMARK(BM_RefreshSnapshotInASessionOf1000Windows)->Iterations(2000);

} // namespace
