#pragma once

// The preview service in tests (and benchmarks): a scripted connection that records what the
// service sends and answers when the test says so, what tests reach of the service beyond its
// public surface, and a fixture with the service on the simulated desktop and the
// ManualScheduler.

#include "SwitcherApp/DisplayPreparation.h"
#include "SwitcherApp/PreviewConnecting.h"
#include "SwitcherApp/ThumbnailService.h"
#include "SwitcherApp/WindowModel.h"
#include "platform/Image.h"
#include "platform/Log.h"
#include "platform/ManualScheduler.h"
#include "support/SimDesk.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace SwitcherApp {

struct ThumbnailServiceTesting {
    using Service = ThumbnailService;
    static const std::vector<std::uint32_t>& pending(const Service& s) { return s.pending_; }
    static const std::vector<std::uint32_t>& visible(const Service& s) { return s.visible_; }
    static bool cached(const Service& s, std::uint32_t id) { return s.images_.contains(id); }
    static std::int64_t cachedCount(const Service& s) { return s.images_.count(); }
    static std::int64_t cachedBytes(const Service& s) { return s.images_.bytes(); }
    static std::optional<double> retryAfter(const Service& s, std::uint32_t id) {
        return find(s.retryAfter_, id);
    }
    static std::optional<double> firstPreviewReadyAt(const Service& s, std::uint32_t id) {
        return find(s.firstPreviewReadyAt_, id);
    }
    static std::optional<SwitcherCore::PreviewResolution> capturedResolution(const Service& s,
                                                                             std::uint32_t id) {
        const auto found = s.captured_.find(id);
        return found != s.captured_.end() ? std::optional(found->second.size) : std::nullopt;
    }
    static SwitcherCore::PreviewResolution warmResolution(const Service& s) {
        return s.warmResolution_;
    }
    static SwitcherCore::PreviewResolution wantedResolution(const Service& s, std::uint32_t id) {
        return s.wantedResolution(id);
    }
    static double readyAt(const Service& s, std::uint32_t id) { return s.readyAt(id); }
    static std::int64_t workerFailures(const Service& s) { return s.workerFailures_; }
    static std::int64_t automaticRecoveries(const Service& s) { return s.automaticRecoveries_; }
    static double workerRetryAfter(const Service& s) { return s.workerRetryAfter_; }
    static std::uint64_t epoch(const Service& s) { return s.epoch_; }
    static std::uint64_t pressureEpoch(const Service& s) { return s.pressureEpoch_; }
    static Service::PressureLevel pressureLevel(const Service& s) { return s.pressureLevel_; }
    static bool contentPending(const Service& s) { return s.contentPending_; }
    static bool contentStalled(const Service& s) { return s.contentStalled_; }
    static double nextContentRefresh(const Service& s) { return s.nextContentRefresh_; }
    static bool confirmed(const Service& s, std::uint32_t serverID) {
        return s.shareable_.contains(serverID);
    }
    static std::int64_t outstanding(const Service& s) { return s.slots_.outstanding(); }
    static bool stalled(const Service& s) { return s.slots_.stalled(); }
    static bool timerRunning(const Service& s) { return static_cast<bool>(s.timer_); }
    static bool metadataRetried(const Service& s, std::uint32_t id) {
        return s.metadataRetried_.contains(id);
    }
    static void setPending(Service& s, std::vector<std::uint32_t> ids) {
        s.pending_ = std::move(ids);
    }
    // The service runs the pump and enqueues, as its callbacks do.
    static void pump(Service& s) { s.pump(); }
    static void enqueue(Service& s, const std::vector<std::uint32_t>& ids, double maximumAge) {
        s.enqueue(ids, maximumAge);
    }

private:
    template <typename Map>
    static std::optional<typename Map::mapped_type> find(const Map& map, std::uint32_t id) {
        const auto found = map.find(id);
        return found != map.end() ? std::optional(found->second) : std::nullopt;
    }
};

} // namespace SwitcherApp

namespace thumbnailtest {

using SwitcherApp::PreviewCommand;
using SwitcherApp::PreviewConnecting;
using SwitcherApp::PreviewError;
using SwitcherApp::PreviewOwner;
using SwitcherApp::PreviewReply;
using SwitcherApp::ThumbnailService;
using SwitcherApp::WindowRecord;
using SwitcherApp::WindowSnapshot;
using Testing = SwitcherApp::ThumbnailServiceTesting;
using Retirement = PreviewConnecting::Retirement;

// A bitmap of `width` × `height` opaque grey pixels.
inline std::shared_ptr<const platform::Image> bitmap(std::int64_t width, std::int64_t height) {
    const auto count = static_cast<std::size_t>(width * height * 4);
    std::shared_ptr<std::uint8_t[]> bytes(new std::uint8_t[count]);
    std::fill_n(bytes.get(), count, std::uint8_t{0x80});
    return platform::Image::bitmap(width, height, width * 4,
                                   std::shared_ptr<const std::uint8_t>(bytes, bytes.get()), count);
}

// The connection as a script: requests are recorded and stay pending until the test answers
// them; the worker "runs" from the first request until it exits or is retired. Limits and
// refusals are those of the real connection; requests still pending when it goes end unrun.
class FakeConnection final : public PreviewConnecting {
public:
    struct Sent {
        PreviewCommand command;
        Progress progress;
        Completion completion;
    };

    ~FakeConnection() override { shutdown_->begin(); }

    bool request(PreviewCommand command, Progress progress, Completion&& completion) override {
        const auto captures = std::count_if(pending.begin(), pending.end(), [](const auto& entry) {
            return !entry.second.command.isInventory();
        });
        const bool full = command.isInventory()
                              ? command.inventoryIDs.size() > 128 || inventory().has_value()
                              : captures >= 2;
        if (!command.isInventory() && refuseCaptures > 0) {
            --refuseCaptures;
            ++refused;
            return false;
        }
        if (refuse || retiring_ || full) {
            ++refused;
            return false;
        }
        if (!worker) {
            worker = nextPid++;
            if (onStart) {
                onStart(*worker);
            }
        }
        command.serial = ++serial;
        sent.push_back(command);
        completion.watch(shutdown_);
        pending.emplace(serial,
                        Sent{std::move(command), std::move(progress), std::move(completion)});
        return true;
    }

    // Moves the worker into draining at once (its requests end with -20005), unless
    // `deferRetirement` holds, as with another worker still draining: then it only marks it
    // retiring and answers false.
    bool retire(Retirement reason) override {
        retirements.push_back(reason);
        if (!worker || retiring_) {
            return false;
        }
        if (deferRetirement) {
            retiring_ = true;
            reason_ = reason;
            return false;
        }
        const std::int32_t pid = *worker;
        worker.reset();
        auto moved = std::exchange(pending, {});
        if (onDetached) {
            onDetached(pid, reason);
        }
        for (auto& [number, entry] : moved) {
            finish(number, entry, PreviewReply::finalReply(number, PreviewError::retired));
        }
        return true;
    }

    // Marks the worker retiring; it ends when the test says (`exitWorker`).
    void terminate(Retirement reason) override {
        terminations.push_back(reason);
        if (worker && !retiring_) {
            retiring_ = true;
            reason_ = reason;
        }
    }

    bool retiring() const override { return retiring_; }
    Retirement lastExitReason() const override { return lastExitReason_; }
    std::int32_t lastExitedPID() const override { return lastExitedPID_; }
    std::size_t pendingCount() const override { return pending.size(); }
    std::size_t workerCount() const override { return worker ? 1 : 0; }

    // ---- The script

    // The worker ends: `onExit`, then its requests end with -20001.
    void exitWorker(std::int32_t status = 9) {
        const std::int32_t pid = worker.value_or(0);
        worker.reset();
        retiring_ = false;
        lastExitReason_ = std::exchange(reason_, Retirement::unexpected);
        lastExitedPID_ = pid;
        auto moved = std::exchange(pending, {});
        if (onExit) {
            onExit(status);
        }
        for (auto& [number, entry] : moved) {
            finish(number, entry, PreviewReply::finalReply(number, PreviewError::workerEnded));
        }
    }

    // The final reply to `serial`, with an image for a capture.
    void complete(std::uint64_t serial, PreviewReply reply,
                  std::shared_ptr<const platform::Image> image = nullptr) {
        const auto found = pending.find(serial);
        if (found == pending.end()) {
            platform::fatal("FakeConnection: no pending request " + std::to_string(serial));
        }
        Sent entry = std::move(found->second);
        pending.erase(found);
        reply.serial = serial;
        finish(serial, entry, std::move(reply), std::move(image));
    }
    // A capture's pixels at the size it asked for (or the size given).
    void answerCapture(std::uint64_t serial, std::optional<std::int64_t> width = std::nullopt,
                       std::optional<std::int64_t> height = std::nullopt) {
        const PreviewCommand& command = pending.at(serial).command;
        PreviewReply reply;
        reply.width = width.value_or(command.width);
        reply.height = height.value_or(command.height);
        complete(serial, reply, bitmap(reply.width, reply.height));
    }
    // An inventory's answer: the owners it found.
    void answerInventory(std::uint64_t serial, std::vector<PreviewOwner> owners) {
        PreviewReply reply;
        reply.windows = std::move(owners);
        complete(serial, reply);
    }
    // Every id the pending inventory asked about, owned by `pid(id)`.
    template <typename Owner> void confirmAll(Owner&& pid) {
        const auto serial = inventory();
        if (!serial) {
            platform::fatal("FakeConnection: no pending inventory");
        }
        std::vector<PreviewOwner> owners;
        for (const std::uint32_t window : pending.at(*serial).command.inventoryIDs) {
            owners.push_back({window, pid(window)});
        }
        answerInventory(*serial, std::move(owners));
    }
    void fail(std::uint64_t serial, std::int64_t error) {
        complete(serial, PreviewReply::finalReply(serial, error));
    }

    // The pending inventory's serial.
    std::optional<std::uint64_t> inventory() const {
        for (const auto& [number, entry] : pending) {
            if (entry.command.isInventory()) {
                return number;
            }
        }
        return std::nullopt;
    }
    // The pending captures' windows (window-server numbers), in serial order.
    std::vector<std::uint32_t> capturing() const {
        std::vector<std::uint32_t> windows;
        for (const auto& [number, entry] : pending) {
            if (!entry.command.isInventory()) {
                windows.push_back(entry.command.window);
            }
        }
        return windows;
    }
    // The pending capture of window-server number `window`.
    std::optional<std::uint64_t> captureOf(std::uint32_t window) const {
        for (const auto& [number, entry] : pending) {
            if (!entry.command.isInventory() && entry.command.window == window) {
                return number;
            }
        }
        return std::nullopt;
    }

    // Every command sent, in order.
    std::vector<PreviewCommand> sent;
    std::map<std::uint64_t, Sent> pending;
    // How many final results each serial got: exactly one each, once answered.
    std::map<std::uint64_t, int> completions;
    std::vector<Retirement> retirements;
    std::vector<Retirement> terminations;
    std::optional<std::int32_t> worker;
    std::int32_t nextPid = 900;
    bool refuse = false;
    // Captures refused before one is sent again.
    int refuseCaptures = 0;
    bool deferRetirement = false;
    int refused = 0;

private:
    void finish(std::uint64_t serial, Sent& entry, PreviewReply reply,
                std::shared_ptr<const platform::Image> image = nullptr) {
        ++completions[serial];
        entry.completion(Result{std::move(reply), std::move(image)});
    }

    std::uint64_t serial = 0;
    const std::shared_ptr<platform::ShutdownFlag> shutdown_ =
        std::make_shared<platform::ShutdownFlag>();
    bool retiring_ = false;
    Retirement reason_ = Retirement::unexpected;
    Retirement lastExitReason_ = Retirement::unexpected;
    std::int32_t lastExitedPID_ = 0;
};

// The service with a scripted connection on one display of 1440 × 900 points at a backing
// scale of 2, where one card's preview is 512 × 288 pixels.
class ThumbnailFixture {
public:
    explicit ThumbnailFixture(SwitcherApp::PreviewTiming timing = {})
        : connection(std::make_shared<FakeConnection>()),
          service(ThumbnailService::make(desk.host(), connection, timing)) {
        service->onChange = [this](std::optional<std::uint32_t> id) { changes.push_back(id); };
    }
    ~ThumbnailFixture() { service.reset(); }

    // A window of its own process: catalog id `id`, pid 500 + id, window-server number
    // 100 + id, 800 × 600 points.
    static WindowRecord window(std::uint32_t id) {
        WindowRecord record;
        record.id = id;
        record.process = SwitcherApp::ProcessKey{static_cast<std::int32_t>(500 + id), 1.0};
        record.serverID = 100 + id;
        record.applicationName = "App " + std::to_string(id);
        record.title = "Window " + std::to_string(id);
        record.bounds = SwitcherCore::Rect(10, 10, 800, 600);
        return record;
    }
    static std::vector<WindowRecord> windows(std::uint32_t count) {
        std::vector<WindowRecord> records;
        for (std::uint32_t id = 1; id <= count; ++id) {
            records.push_back(window(id));
        }
        return records;
    }
    static std::int32_t ownerOf(std::uint32_t serverID) {
        return static_cast<std::int32_t>(serverID - 100 + 500);
    }

    // The displays of `screens` prepared for `count` destinations.
    std::vector<SwitcherApp::PreparedDisplay> displays(const std::vector<platform::Screen>& screens,
                                                       std::size_t count) {
        return SwitcherApp::DisplayPreparer::prepare(
            screens, static_cast<std::int64_t>(count),
            SwitcherApp::CardTypography::read(desk.host().screens));
    }
    // Publishes `records` (most recently used first) as the shell does, with the desktop's
    // display prepared unless other displays are given.
    void publish(std::vector<WindowRecord> records, std::optional<std::uint32_t> focused = {},
                 std::optional<std::vector<SwitcherApp::PreparedDisplay>> prepared = {}) {
        if (!prepared) {
            prepared = displays(desk.host().screens.screens(), records.size());
        }
        latest = std::make_shared<const WindowSnapshot>(++revision, 1, std::move(records), focused,
                                                        true, std::move(*prepared));
        service->updateCatalog(latest);
    }
    // The latest records with `edit` applied to the one with `id`.
    template <typename Edit> void edit(std::uint32_t id, Edit&& change) {
        auto records = latest->windows();
        for (WindowRecord& record : records) {
            if (record.id == id) {
                change(record);
            }
        }
        publish(std::move(records), latest->focusedID());
    }

    void show(std::vector<std::uint32_t> ids) {
        service->setVisible(ids, SwitcherCore::PreviewResolution(512, 288));
    }
    void hide() { service->setVisible({}, std::nullopt); }

    // Previews allowed, `count` windows published, and every request answered in full.
    void start(std::uint32_t count, std::vector<std::uint32_t> visible = {}) {
        service->setPermitted(true);
        publish(windows(count));
        if (!visible.empty()) {
            show(visible);
        }
        answerAll();
    }
    // Answers inventories in full and captures with their pixels, letting time pass while
    // windows wait, until nothing is pending at the service or the connection.
    void answerAll() {
        for (int round = 0; round < 1000; ++round) {
            if (connection->inventory()) {
                confirmAll();
            } else if (!connection->capturing().empty()) {
                answerCaptures();
            } else if (!Testing::pending(*service).empty()) {
                advance(0.25);
            } else {
                return;
            }
        }
    }
    // Answers the pending inventory with every window it asked about, owned as the latest
    // catalog says.
    void confirmAll() {
        connection->confirmAll([this](std::uint32_t serverID) {
            for (const WindowRecord& record : latest->windows()) {
                if (record.serverID == serverID) {
                    return record.process.pid;
                }
            }
            return ownerOf(serverID);
        });
    }
    // Answers every pending capture with its pixels, until none is left (new ones included).
    void answerCaptures() {
        while (!connection->capturing().empty()) {
            connection->answerCapture(*connection->captureOf(connection->capturing().front()));
        }
    }
    // Runs what is ready and moves the clock.
    void advance(double seconds) { desk.scheduler.advance(seconds); }
    double now() const { return desk.scheduler.now(); }

    testsupport::SimDesk desk;
    std::shared_ptr<FakeConnection> connection;
    std::shared_ptr<ThumbnailService> service;
    std::shared_ptr<const WindowSnapshot> latest;
    std::vector<std::optional<std::uint32_t>> changes;
    std::uint64_t revision = 0;
};

} // namespace thumbnailtest
