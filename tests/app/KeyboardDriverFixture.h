#pragma once

// The input driver on the simulated desktop: a scene with one display and a frontmost
// application that receives what the taps pass, a recording activation boundary, the shared
// intent clock, and snapshots built in code. Keys and clicks go through the scripted event
// source, so they reach the driver through its real taps.

#include "SwitcherApp/ActivationBoundary.h"
#include "SwitcherApp/DisplayPreparation.h"
#include "SwitcherApp/KeyboardDriver.h"
#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace drivertest {

using platform::EventType;
using platform::sim::SimEventInput;
using SwitcherApp::InputFrame;
using SwitcherApp::KeyboardDriver;
using SwitcherApp::WindowRecord;
using SwitcherApp::WindowSnapshot;
using SwitcherCore::WindowOperation;

// Records what the driver asks of activation; refuses commands beyond `capacity` outstanding.
class RecordingActivator final : public SwitcherApp::ActivationBoundary {
public:
    struct Activation {
        std::uint32_t id = 0;
        std::uint64_t generation = 0;
        friend bool operator==(const Activation&, const Activation&) = default;
    };
    struct Command {
        std::uint32_t id = 0;
        std::uint64_t generation = 0;
        WindowOperation operation = WindowOperation::closeWindow;
    };

    void requestActivation(std::uint32_t id, std::uint64_t generation) override {
        std::lock_guard lock(mutex_);
        activations_.push_back({id, generation});
    }
    bool enqueueCommand(std::uint32_t id, std::uint64_t generation,
                        WindowOperation operation) override {
        std::lock_guard lock(mutex_);
        if (operation == WindowOperation::activate || outstanding_ >= capacity) {
            return false;
        }
        ++outstanding_;
        commands_.push_back({id, generation, operation});
        return true;
    }
    bool hasSettled(std::uint64_t intent) const override {
        std::lock_guard lock(mutex_);
        return outstanding_ == 0 && (intent == 0 || intent <= settled_);
    }

    std::vector<Activation> activations() const {
        std::lock_guard lock(mutex_);
        return activations_;
    }
    std::vector<Command> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    // One accepted command settles.
    void settleOne() {
        std::lock_guard lock(mutex_);
        --outstanding_;
    }
    void settle(std::uint64_t intent) {
        std::lock_guard lock(mutex_);
        settled_ = std::max(settled_, intent);
    }

    std::size_t capacity = 64;

private:
    mutable std::mutex mutex_;
    std::vector<Activation> activations_;
    std::vector<Command> commands_;
    std::size_t outstanding_ = 0;
    std::uint64_t settled_ = 0;
};

// One window per owner pid, with ids 1, 2, 3, ... unless `ids` names them; `applicationEntries`
// marks application entries.
struct SnapshotSpec {
    std::vector<std::int32_t> owners{};
    std::vector<std::uint32_t> ids{};
    std::optional<std::uint32_t> focused = 1;
    bool quickSwitchReady = true;
    std::vector<std::uint32_t> applicationEntries{};
};

class DriverFixture : public ::testing::Test {
protected:
    DriverFixture() {
        builder.display();
        app = builder.application("Front");
        builder.activate(app);
    }
    ~DriverFixture() override {
        if (driver) {
            driver->shutdown();
        }
    }

    // The host the driver runs on: the simulated one unless a test swaps a facility.
    const platform::Host& host() { return swapped ? *swapped : sim->host(); }

    void makeDesktop() {
        std::string error;
        desktop = builder.desktop(&error);
        ASSERT_TRUE(desktop) << error;
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
    }

    // The desktop is made on first use: change the scene before.
    std::shared_ptr<const WindowSnapshot> snapshot(const SnapshotSpec& spec,
                                                   std::uint64_t revision = 1) {
        if (!desktop) {
            makeDesktop();
        }
        std::vector<WindowRecord> records;
        for (std::size_t i = 0; i < spec.owners.size(); ++i) {
            WindowRecord record;
            record.id = spec.ids.empty() ? static_cast<std::uint32_t>(i + 1) : spec.ids[i];
            record.process = SwitcherApp::ProcessKey{spec.owners[i], 1'700'000'000.0};
            record.applicationName = "App " + std::to_string(spec.owners[i]);
            record.title = "Window " + std::to_string(record.id);
            if (std::find(spec.applicationEntries.begin(), spec.applicationEntries.end(),
                          record.id) != spec.applicationEntries.end()) {
                record.kind = WindowRecord::Kind::application;
            }
            records.push_back(std::move(record));
        }
        const auto displays = SwitcherApp::DisplayPreparer::prepare(
            sim->host().screens.screens(), static_cast<std::int64_t>(records.size()),
            SwitcherApp::CardTypography::read(sim->host().screens));
        return std::make_shared<const WindowSnapshot>(revision, 1, std::move(records), spec.focused,
                                                      spec.quickSwitchReady, displays);
    }
    // `count` windows of distinct applications.
    std::shared_ptr<const WindowSnapshot> windows(std::size_t count) {
        SnapshotSpec spec;
        for (std::size_t i = 0; i < count; ++i) {
            spec.owners.push_back(static_cast<std::int32_t>(601 + i));
        }
        return snapshot(spec);
    }

    // Makes the driver on `ready`, starts its thread and enables input.
    void start(std::shared_ptr<const WindowSnapshot> ready) {
        if (!desktop) {
            makeDesktop();
        }
        driver = KeyboardDriver::make(host(), activator, clock, interaction, std::move(ready));
        driver->onFrame = [this](const InputFrame& frame) { frames.push_back(frame); };
        driver->onAvailability = [this](bool available) { availability.push_back(available); };
        driver->start();
        driver->setEnabled(true);
        scheduler.runUntilIdle();
    }

    // Runs `work` on the input thread now.
    template <typename Work> void onInput(Work work) {
        driver->performOnInputThread(std::move(work));
        scheduler.runUntilIdle();
    }

    SimEventInput& keys() { return sim->eventInput(); }
    // Presses and releases held modifiers and keys, then lets the driver run.
    void commandDown() {
        keys().modifier(SimEventInput::command, true);
        settle();
    }
    void commandUp() {
        keys().modifier(SimEventInput::command, false);
        settle();
    }
    void press(std::uint16_t keyCode) {
        keys().press(keyCode);
        settle();
    }
    void settle() { scheduler.runUntilIdle(); }
    void commandTab() {
        commandDown();
        press(SimEventInput::tab);
    }
    // Command-Tab with Tab still down.
    void holdTab() {
        commandDown();
        keys().keyDown(SimEventInput::tab);
        settle();
    }
    // A hot-key press or release delivered as the shell does, with the continuity state now and
    // an event time `age` seconds ago.
    void hotKey(std::uint32_t id, bool down, double age = 0) {
        const std::uint64_t token = driver->continuity().load();
        const double time = scheduler.now() - age;
        onInput([=, this] { driver->deliverShortcut(token, down, id, time, {0, 0}); });
    }

    // What reached the frontmost application, as "type T key K".
    std::vector<std::string> passed() {
        std::vector<std::string> texts;
        for (const auto& e : desktop->events(platform::sim::EventKind::inputEventDelivered)) {
            texts.push_back(e.detail.substr(0, e.detail.find(" flags")));
        }
        return texts;
    }
    bool passedEvent(std::uint32_t type, std::uint16_t keyCode = 0) {
        const std::string text = "type " + std::to_string(type) + " key " + std::to_string(keyCode);
        const auto all = passed();
        return std::find(all.begin(), all.end(), text) != all.end();
    }

    const InputFrame& lastFrame() {
        EXPECT_FALSE(frames.empty());
        return frames.back();
    }
    std::uint64_t tapID(std::uint64_t maskBit) {
        for (const auto& tap : desktop->eventTaps()) {
            if (tap.mask & maskBit) {
                return tap.id;
            }
        }
        return 0;
    }
    std::uint64_t keyTap() { return tapID(platform::eventMaskBit(EventType::keyDown)); }

    // The pointer surface of the session the last frame shows: its cards over the display's
    // layout at the top left of the screen, announced and installed as the panel does.
    SwitcherCore::PointerSurface showCards() {
        const InputFrame& frame = lastFrame();
        const auto& layout = frame.display->layout;
        SwitcherCore::PointerSurface surface(
            frame.session, SwitcherCore::Rect(0, 0, layout.width(), layout.visibleHeight()), layout,
            0);
        const std::uint64_t version = driver->pointerVersion().fetch_add(1) + 1;
        driver->pointerSession().store(0);
        onInput([this, surface, version] { driver->installPointerSurface(surface, version); });
        return surface;
    }
    // The middle of card `index` on a surface made by showCards.
    static SwitcherCore::Point cardCenter(const SwitcherCore::PointerSurface& surface,
                                          std::int64_t index) {
        const auto origin = surface.layout.origin(index);
        return {origin.x + surface.layout.cardWidth() / 2,
                origin.y + surface.layout.cardHeight() / 2};
    }

    platform::ManualScheduler scheduler;
    platform::sim::SceneBuilder builder;
    std::int32_t app = 0;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::unique_ptr<platform::Host> swapped;
    RecordingActivator activator;
    SwitcherApp::IntentClock clock;
    std::atomic<std::uint64_t> interaction{0};
    std::shared_ptr<KeyboardDriver> driver;
    std::vector<InputFrame> frames;
    std::vector<bool> availability;
};

} // namespace drivertest
