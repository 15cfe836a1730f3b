#pragma once

// The switcher presenter's neighbours in tests: an input driver that hands out frames and keeps
// the hand-over atomics as the real driver does, and a preview service that records what it is
// asked for; snapshots built from plain records; and the presenter with both on the simulated
// desktop and the ManualScheduler.

#include "SwitcherApp/DisplayPreparation.h"
#include "SwitcherApp/InputFrame.h"
#include "SwitcherApp/PresenterDriver.h"
#include "SwitcherApp/PreviewProvider.h"
#include "SwitcherApp/SwitcherPanel.h"
#include "SwitcherApp/WindowModel.h"
#include "platform/Clock.h"
#include "platform/ManualScheduler.h"
#include "platform/Runtime.h"
#include "platform/sim/Desktop.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"
#include "support/SimDesk.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace presentertest {

using SwitcherApp::InputFrame;
using SwitcherApp::PreparedDisplay;
using SwitcherApp::PresentationCommit;
using SwitcherApp::WindowRecord;
using SwitcherApp::WindowSnapshot;
using SwitcherCore::PointerSurface;

// The input driver as the presenter sees it. Work for the input thread goes to `inputThread`
// when one is given; otherwise it waits in `inputWork` until the test runs it.
class FakeDriver final : public SwitcherApp::PresenterDriver {
public:
    explicit FakeDriver(platform::Clock& clock, platform::Executor* inputThread = nullptr)
        : clock_(clock), inputThread_(inputThread) {}

    const std::atomic<std::uint64_t>& continuity() const override { return continuity_; }
    const std::atomic<std::uint64_t>& displayStamp() const override { return stamp_; }
    std::atomic<std::uint64_t>& pointerSession() override { return pointerSession_; }
    std::atomic<std::uint64_t>& pointerVersion() override { return pointerVersion_; }

    void performOnInputThread(platform::Job work) override {
        if (inputThread_ != nullptr) {
            inputThread_->post(std::move(work));
            return;
        }
        std::lock_guard lock(mutex_);
        inputWork.push_back(std::move(work));
    }

    // Accepts a surface as the driver does: for the running session at the latest version.
    void installPointerSurface(const PointerSurface& surface, std::uint64_t version) override {
        std::lock_guard lock(mutex_);
        offered.push_back({surface, version});
        if (runningSession != 0 && surface.session == runningSession &&
            version == pointerVersion_.load()) {
            accepted = surface;
            pointerSession_.store(runningSession);
        }
    }
    void syncMotionTap() override {
        std::lock_guard lock(mutex_);
        ++motionSyncs;
    }

    // At most 0.15 s after the commit, 0 once the activation finished for presentation.
    double handoffDelay(std::uint64_t intent, double committedAt) override {
        const double now = clock_.uptimeSeconds();
        if (intent <= finishedIntent.load() || committedAt > now) {
            return 0;
        }
        return std::max(committedAt + 0.15 - now, 0.0);
    }

    // Input enabled, as after the driver's start.
    void enable() { continuity_.store((continuity_.load() & ~1ULL) + 3); }
    void disable() {
        continuity_.store((continuity_.load() & ~1ULL) + 2);
        stamp_.fetch_add(1);
    }
    // A change of the session state: the frame describing it, with the new stamp.
    InputFrame change(InputFrame frame) {
        frame.continuity = continuity_.load();
        frame.stamp = stamp_.fetch_add(1) + 1;
        if (frame.active) {
            std::lock_guard lock(mutex_);
            runningSession = frame.session;
        }
        return frame;
    }
    // What the driver does when its list changes during a session: it drops the surface.
    void withdrawSurface() {
        pointerVersion_.fetch_add(1);
        pointerSession_.store(0);
    }

    // Runs the work posted for the input thread (without an input thread of its own).
    void runInputWork() {
        std::vector<platform::Job> work;
        {
            std::lock_guard lock(mutex_);
            work.swap(inputWork);
        }
        for (auto& job : work) {
            job();
        }
    }

    struct Offer {
        PointerSurface surface;
        std::uint64_t version = 0;
    };
    std::vector<Offer> offers() {
        std::lock_guard lock(mutex_);
        return offered;
    }
    std::optional<PointerSurface> acceptedSurface() {
        std::lock_guard lock(mutex_);
        return accepted;
    }

    std::atomic<std::uint64_t> finishedIntent{0};
    std::uint64_t runningSession = 0; // guarded by mutex_
    std::vector<platform::Job> inputWork;
    std::vector<Offer> offered;
    std::optional<PointerSurface> accepted;
    int motionSyncs = 0;

private:
    platform::Clock& clock_;
    platform::Executor* inputThread_;
    std::mutex mutex_;
    std::atomic<std::uint64_t> continuity_{0};
    std::atomic<std::uint64_t> stamp_{0};
    std::atomic<std::uint64_t> pointerSession_{0};
    std::atomic<std::uint64_t> pointerVersion_{0};
};

class FakePreviews final : public SwitcherApp::PreviewProvider {
public:
    struct Request {
        std::vector<std::uint32_t> ids;
        std::optional<SwitcherCore::PreviewResolution> resolution;
    };

    void setVisible(std::span<const std::uint32_t> windowIDs,
                    std::optional<SwitcherCore::PreviewResolution> resolution) override {
        requests.push_back({{windowIDs.begin(), windowIDs.end()}, resolution});
    }
    std::shared_ptr<const platform::Image> image(std::uint32_t windowID) override {
        const auto found = images.find(windowID);
        return found == images.end() ? nullptr : found->second;
    }

    std::vector<Request> requests;
    std::map<std::uint32_t, std::shared_ptr<const platform::Image>> images;
};

// Windows of one application each, ids from 1, titled after their number.
inline std::vector<WindowRecord> windows(int count) {
    std::vector<WindowRecord> records;
    for (int i = 0; i < count; ++i) {
        WindowRecord record;
        record.id = static_cast<std::uint32_t>(i + 1);
        record.process = {500 + i, 1.7e9};
        record.applicationName = "App " + std::to_string(i + 1);
        record.title = "Window " + std::to_string(i + 1);
        record.icon = std::make_shared<const platform::Image>(
            platform::Image{record.applicationName, {128, 128}});
        records.push_back(std::move(record));
    }
    return records;
}

inline std::shared_ptr<const WindowSnapshot> snapshotOf(std::vector<WindowRecord> records,
                                                        std::uint64_t revision) {
    return std::make_shared<const WindowSnapshot>(revision, 0, std::move(records), std::nullopt,
                                                  true, std::vector<PreparedDisplay>{});
}

// The presenter on the simulated desktop and the ManualScheduler, with the two fakes.
struct PresenterWorld : testsupport::SimDesk {
    explicit PresenterWorld(const std::function<void(platform::sim::SceneBuilder&)>& edit = {})
        : SimDesk(edit) {
        typography = SwitcherApp::CardTypography::read(sim->host().screens);
        driver = std::make_shared<FakeDriver>(scheduler.clock());
        driver->enable();
        previews = std::make_shared<FakePreviews>();
        presenter = SwitcherApp::SwitcherPresenter::make(sim->host(), driver, previews);
    }

    double now() { return scheduler.clock().uptimeSeconds(); }

    // The first screen prepared for `count` cards.
    PreparedDisplay display(std::int64_t count) const {
        return SwitcherApp::DisplayPreparer::prepare(sim->host().screens.screens(), count,
                                                     typography)
            .front();
    }
    // A current frame of a running session on the first screen.
    InputFrame active(std::uint64_t session, std::shared_ptr<const WindowSnapshot> snapshot,
                      std::int64_t index, double beganAt) {
        InputFrame frame;
        frame.session = session;
        frame.display = display(static_cast<std::int64_t>(snapshot->windows().size()));
        frame.snapshot = std::move(snapshot);
        frame.index = index;
        frame.active = true;
        frame.beganAt = beganAt;
        return driver->change(std::move(frame));
    }
    // The current last frame of `session`, with a commit when `commit` is given.
    InputFrame ended(const InputFrame& last, std::optional<PresentationCommit> commit) {
        InputFrame frame = last;
        frame.active = false;
        frame.commit = commit;
        return driver->change(std::move(frame));
    }
    // Posts the frame and lets the main loop apply it.
    void deliver(InputFrame frame) {
        presenter->post(std::move(frame));
        scheduler.runUntilIdle();
    }
    bool visible() const { return presenter->panel()->isVisible(); }
    std::size_t count(platform::sim::EventKind kind) const { return desktop->count(kind); }

    SwitcherApp::CardTypography typography;
    std::shared_ptr<FakeDriver> driver;
    std::shared_ptr<FakePreviews> previews;
    std::shared_ptr<SwitcherApp::SwitcherPresenter> presenter;
};

} // namespace presentertest
