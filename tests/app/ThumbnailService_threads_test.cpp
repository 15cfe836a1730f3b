// The preview service end to end on real threads: the window catalog over the demo desktop, its
// snapshots given displays by the display preparer, and the real connection launching this test
// program as the preview worker, which sees the desktop through the desktop file. The test plays
// the shell (snapshots, permission, termination) and the presenter (the cards the first display
// shows unscrolled). After every test, whatever happened to the workers, each request the
// service sent has ended exactly once.

#include "tests/app/PreviewWorkerProgram.h"

#include "SwitcherApp/DisplayPreparation.h"
#include "SwitcherApp/PreviewConnection.h"
#include "SwitcherApp/ThumbnailService.h"
#include "SwitcherApp/WindowService.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/PixelPattern.h"
#include "platform/sim/SceneQueries.h"
#include "platform/sim/SimHost.h"
#include "tests/app/ThreadedCatalog.h"

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace SwitcherApp;
using platform::sim::WindowSpec;
using Retirement = PreviewConnecting::Retirement;

int main(int argc, char** argv) {
    return previewtest::testMain(argc, argv);
}

namespace {

constexpr double patience = 30;

// The real connection, watched: what each request was, how it progressed and how often it
// ended, and the workers' lives as events ("start", "exit S", "detached R", "drained").
class WatchedConnection final : public PreviewConnecting {
public:
    struct Request {
        PreviewCommand command;
        std::int64_t phase = 0;
        int ends = 0;
        std::optional<std::int64_t> error; // of the last end
        Completion completion;             // the caller's, until the request ends
    };

    explicit WatchedConnection(std::shared_ptr<PreviewConnection> real) : real(std::move(real)) {
        this->real->onStart = [this](std::int32_t pid) {
            pids.push_back(pid);
            events.push_back("start");
            forward(onStart, pid);
        };
        this->real->onExit = [this](std::int32_t status) {
            events.push_back("exit " + std::to_string(status));
            forward(onExit, status);
        };
        this->real->onDetached = [this](std::int32_t pid, Retirement reason) {
            events.push_back("detached " + std::to_string(static_cast<int>(reason)));
            forward(onDetached, pid, reason);
        };
        this->real->onDrained = [this](std::int32_t pid) {
            events.push_back("drained");
            forward(onDrained, pid);
        };
    }

    ~WatchedConnection() override { shutdown_->begin(); }

    // The caller's completion is taken only when the real connection took the request.
    bool request(PreviewCommand command, Progress progress, Completion&& completion) override {
        const std::size_t n = requests.size();
        PreviewCommand copy = command;
        Completion watched = [this, n](Result result) {
            Request& request = requests.at(n);
            ++request.ends;
            request.error = result.reply.error;
            Completion owed = std::move(request.completion);
            owed(std::move(result));
        };
        const bool sent = real->request(
            std::move(command),
            [this, n, progress = std::move(progress)](std::int64_t phase) {
                requests.at(n).phase = phase;
                forward(progress, phase);
            },
            std::move(watched));
        if (!sent) {
            watched.dismiss();
            return false;
        }
        completion.watch(shutdown_);
        requests.push_back({std::move(copy), 0, 0, std::nullopt, std::move(completion)});
        return true;
    }
    bool retire(Retirement reason) override { return real->retire(reason); }
    void terminate(Retirement reason) override { real->terminate(reason); }
    bool retiring() const override { return real->retiring(); }
    Retirement lastExitReason() const override { return real->lastExitReason(); }
    std::int32_t lastExitedPID() const override { return real->lastExitedPID(); }
    std::size_t pendingCount() const override { return real->pendingCount(); }
    std::size_t workerCount() const override { return real->workerCount(); }

    // The index of a capture of window-server window `window` that the worker has begun and not
    // finished.
    std::optional<std::size_t> capturing(std::uint32_t window) const {
        for (std::size_t n = 0; n < requests.size(); ++n) {
            const Request& r = requests[n];
            if (!r.command.isInventory() && r.command.window == window &&
                r.phase == PreviewPhase::capturing && r.ends == 0) {
                return n;
            }
        }
        return std::nullopt;
    }

    // Each request as "inventory" or its window, with its error or "out": "103 0, 102 out".
    std::string summary() const {
        std::string text;
        for (const Request& r : requests) {
            text += (text.empty() ? "" : ", ") +
                    (r.command.isInventory() ? "inventory" : std::to_string(r.command.window)) +
                    " " + (r.ends > 0 ? std::to_string(*r.error) : "out");
        }
        return text;
    }

    const std::shared_ptr<PreviewConnection> real;
    std::vector<Request> requests; // every request sent, in order
    std::vector<std::string> events;
    std::vector<std::int32_t> pids;

private:
    template <class Callback, class... Args>
    static void forward(const Callback& callback, Args... args) {
        if (callback) {
            callback(args...);
        }
    }

    // Begun when it goes: a caller's completion still held then ends unrun, as the real
    // connection's do at its shutdown.
    const std::shared_ptr<platform::ShutdownFlag> shutdown_ =
        std::make_shared<platform::ShutdownFlag>();
};

class ThumbnailServiceThreads : public previewtest::DesktopFileTest {
protected:
    void SetUp() override {
        DesktopFileTest::SetUp();
        std::string error;
        auto demo = SimulatedDesktop::load(
            std::string(TOVALINE_SOURCE_DIR) + "/examples/demo-scene.json", error);
        ASSERT_TRUE(demo) << error;
        share(std::move(demo));
        scene = desktop->scene();
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
        const platform::Host& host = sim->host();
        preparer.emplace(host);
        connection = std::make_shared<WatchedConnection>(PreviewConnection::make(
            scheduler, previewtest::ownExecutable(), {std::string(PreviewWorker::argument)}));
        // The deadlines stay; the pauses after failures are shortened.
        PreviewTiming timing;
        timing.contentRetry = 1;
        timing.captureRetry = 0.5;
        timing.retryBase = 0.25;
        timing.retryMaximum = 2;
        service = ThumbnailService::make(host, connection, timing);
        // As the presenter does: a card told of its window's change shows the image it gets.
        service->onChange = [this](std::optional<std::uint32_t> id) {
            changes.push_back(id);
            if (const auto image = id ? service->image(*id) : nullptr) {
                shown[*id] = image;
            }
        };
        catalog = WindowService::make(host, UpdateWindowOrderStore(
                                                "local.test",
                                                [] { return std::optional<std::string>("boot"); },
                                                [] { return 1.0; }));
        // As the shell does: every snapshot goes on with its displays prepared.
        catalog->onSnapshot = [this](std::shared_ptr<const WindowSnapshot> snapshot) {
            latest = preparer->preparingDisplays(*snapshot);
            service->updateCatalog(latest);
        };
        service->setPermitted(host.screenCapture.preflightAccess());
        catalog->start();
    }

    // Every request ends exactly once, whatever happened to its worker. The shell's termination
    // kills the worker; then every request sent has ended, and none twice.
    void TearDown() override {
        if (service) {
            service->setShuttingDown(true);
            service->clear(ThumbnailService::ClearReason::termination);
            EXPECT_TRUE(runUntil([&] {
                return connection->pendingCount() == 0 && !connection->retiring() &&
                       std::all_of(connection->requests.begin(), connection->requests.end(),
                                   [](const auto& r) { return r.ends > 0; });
            })) << testing::PrintToString(connection->events);
            for (std::size_t n = 0; n < connection->requests.size(); ++n) {
                EXPECT_EQ(connection->requests[n].ends, 1) << "request " << n;
            }
        }
        if (catalog) {
            std::vector<std::int32_t> pids;
            for (const auto& process : scene.processes) {
                pids.push_back(process.pid);
            }
            EXPECT_TRUE(servicetest::releaseService(catalog, *desktop, pids));
        }
        service.reset();
        if (connection) {
            connection->real->shutdown();
        }
        sim.reset();
        DesktopFileTest::TearDown();
    }

    bool runUntil(const std::function<bool()>& condition) {
        return servicetest::runMainLoopUntil(scheduler, patience, condition);
    }
    void runFor(double seconds) {
        servicetest::runMainLoopUntil(scheduler, seconds, [] { return false; });
    }

    // Waits until the catalog lists every window its applications list, then shows the cards
    // the first display shows unscrolled, as the presenter does, and returns them. (A window on
    // another Space may join later: probing finds it under a time budget that a loaded machine
    // may exhaust several times.)
    std::vector<WindowRecord> openPanel() {
        const auto complete = [&] { return missingWindows().empty(); };
        EXPECT_TRUE(runUntil(complete))
            << "the catalog lacks " << testing::PrintToString(missingWindows());
        if (!complete() || latest->displays().empty()) {
            return {};
        }
        const PreparedDisplay& display = latest->displays().front();
        const SwitcherCore::CardLayout& layout = display.layout;
        std::vector<WindowRecord> cards;
        std::vector<std::uint32_t> ids;
        for (const std::int64_t index : layout.visibleIndices(
                 SwitcherCore::Rect(0, 0, layout.width(), layout.visibleHeight()))) {
            if (index < static_cast<std::int64_t>(latest->windows().size())) {
                cards.push_back(latest->windows()[static_cast<std::size_t>(index)]);
                ids.push_back(cards.back().id);
            }
        }
        service->setVisible(ids, display.captureResolution);
        return cards;
    }

    // The windows that their applications list and the latest snapshot does not.
    std::vector<std::uint32_t> missingWindows() const {
        std::vector<std::uint32_t> missing;
        for (const WindowSpec& w : scene.windows) {
            if (platform::sim::isListedIn(scene, w) && (!latest || record(w.number) == nullptr)) {
                missing.push_back(w.number);
            }
        }
        return missing;
    }
    const WindowRecord* record(std::uint32_t serverID) const {
        for (const WindowRecord& r : latest->windows()) {
            if (r.serverID == serverID) {
                return &r;
            }
        }
        return nullptr;
    }

    // Waits until every card whose window can be captured has shown a preview (one may go
    // again when a refresh outlasts the slow deadline); then the latest preview of each such
    // card must be its window's pattern at the first display's capture size fitted to the
    // window, and every other card (a minimized window, an application without one) has none.
    void expectPreviews(const std::vector<WindowRecord>& cards) {
        const auto capturable = [](const WindowRecord& card) {
            return card.serverID && !card.minimized;
        };
        ASSERT_TRUE(std::any_of(cards.begin(), cards.end(), capturable));
        const auto lacking = [&] {
            std::vector<std::uint32_t> windows;
            for (const WindowRecord& card : cards) {
                if (capturable(card) && !shown.contains(card.id)) {
                    windows.push_back(*card.serverID);
                }
            }
            return windows;
        };
        ASSERT_TRUE(runUntil([&] { return lacking().empty(); }))
            << "no preview of " << testing::PrintToString(lacking())
            << "; requests: " << connection->summary()
            << "; worker events: " << testing::PrintToString(connection->events);
        const SwitcherCore::PreviewResolution box = latest->displays().front().captureResolution;
        for (const WindowRecord& card : cards) {
            SCOPED_TRACE(card.applicationName + " " + card.title);
            if (!capturable(card)) {
                EXPECT_FALSE(service->image(card.id));
                EXPECT_FALSE(shown.contains(card.id));
                continue;
            }
            const auto spec =
                std::find_if(scene.windows.begin(), scene.windows.end(),
                             [&](const WindowSpec& w) { return w.number == *card.serverID; });
            ASSERT_NE(spec, scene.windows.end());
            const auto fitted = box.fitting(spec->frame.size.width, spec->frame.size.height);
            EXPECT_TRUE(showsPattern(*shown.at(card.id), *spec, fitted));
        }
    }

    static testing::AssertionResult showsPattern(const platform::Image& image,
                                                 const WindowSpec& window,
                                                 SwitcherCore::PreviewResolution size) {
        const auto expected =
            platform::sim::patternImage(window.number, window.title, size.width(), size.height());
        if (!image.pixels || !expected) {
            return testing::AssertionFailure() << "no pixels";
        }
        const platform::Image::Pixels& pixels = *image.pixels;
        if (pixels.width != size.width() || pixels.height != size.height()) {
            return testing::AssertionFailure()
                   << pixels.width << " x " << pixels.height << " instead of " << size.width()
                   << " x " << size.height();
        }
        for (std::int64_t y = 0; y < pixels.height; ++y) {
            const auto row = pixels.row(y);
            if (!std::equal(row.begin(), row.end(), expected->pixels->row(y).begin())) {
                return testing::AssertionFailure() << "row " << y << " differs";
            }
        }
        return testing::AssertionSuccess();
    }

    platform::posix::ThreadScheduler scheduler;
    platform::sim::Scene scene;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::optional<DisplayPreparer> preparer;
    std::shared_ptr<WatchedConnection> connection;
    std::shared_ptr<ThumbnailService> service;
    std::shared_ptr<WindowService> catalog;
    std::shared_ptr<const WindowSnapshot> latest;
    std::vector<std::optional<std::uint32_t>> changes;
    // Window id to the latest preview its card was given.
    std::map<std::uint32_t, std::shared_ptr<const platform::Image>> shown;
};

TEST_F(ThumbnailServiceThreads, EveryVisibleCardShowsItsWindowsPatternAtItsFittedSize) {
    const auto cards = openPanel();
    expectPreviews(cards);
    EXPECT_EQ(connection->pids.size(), 1u);
}

TEST_F(ThumbnailServiceThreads, RevokedPermissionTurnsCardsToIconsAndRetiresTheWorker) {
    const auto cards = openPanel();
    expectPreviews(cards);
    ASSERT_TRUE(desktop->editScreenCapture([](auto& capture) { capture.permitted = false; }));
    // The worker refuses what it is asked from now on; the visible cards are asked again within
    // about 2 seconds.
    const std::size_t before = connection->requests.size();
    ASSERT_TRUE(runUntil([&] {
        return std::any_of(connection->requests.begin() + static_cast<std::ptrdiff_t>(before),
                           connection->requests.end(),
                           [](const auto& r) { return r.error == PreviewError::nothingToDeliver; });
    }));

    // The shell's status pass finds the permission gone.
    const std::size_t events = connection->events.size();
    changes.clear();
    service->setPermitted(sim->host().screenCapture.preflightAccess());
    EXPECT_FALSE(service->permitted());
    for (const WindowRecord& card : cards) {
        EXPECT_FALSE(service->image(card.id)) << card.title;
    }
    EXPECT_EQ(changes, std::vector<std::optional<std::uint32_t>>{std::nullopt});
    ASSERT_TRUE(runUntil([&] { return connection->events.back() == "drained"; }));
    // Nothing is asked any more, so no worker starts again.
    runFor(2.5);
    EXPECT_EQ(
        std::vector(connection->events.begin() + static_cast<std::ptrdiff_t>(events),
                    connection->events.end()),
        (std::vector<std::string>{
            "detached " + std::to_string(static_cast<int>(Retirement::lifecycle)), "drained"}));
    EXPECT_EQ(connection->pendingCount(), 0u);
}

TEST_F(ThumbnailServiceThreads, AWorkerKilledMidCaptureLosesNoCompletion) {
    // One window's capture never completes while its worker lives.
    constexpr std::uint32_t hung = 102;
    ASSERT_TRUE(desktop->editWindow(hung, [](WindowSpec& w) { w.capture.hung = true; }));
    const auto cards = openPanel();
    ASSERT_TRUE(std::any_of(cards.begin(), cards.end(),
                            [&](const WindowRecord& card) { return card.serverID == hung; }));
    std::optional<std::size_t> caught;
    ASSERT_TRUE(runUntil([&] {
        caught = connection->capturing(hung);
        return caught.has_value();
    }));
    ASSERT_EQ(::kill(connection->pids.back(), SIGKILL), 0);
    ASSERT_TRUE(desktop->editWindow(hung, [](WindowSpec& w) { w.capture.hung = false; }));

    // The capture ends as its worker's end says, once; the next worker captures the window.
    ASSERT_TRUE(runUntil([&] { return connection->requests[*caught].ends > 0; }));
    EXPECT_EQ(connection->requests[*caught].error, PreviewError::workerEnded);
    expectPreviews(cards);
    EXPECT_EQ(connection->pids.size(), 2u);
    EXPECT_EQ(std::count(connection->events.begin(), connection->events.end(), "exit 9"), 1);
}

} // namespace
