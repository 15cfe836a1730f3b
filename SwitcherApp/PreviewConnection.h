#pragma once

// The application's side of the preview worker process. The connection launches the worker (the
// program itself with the argument "--preview-worker", PreviewWorker) on demand, writes commands
// to its standard input, reads replies from its standard output and routes each reply to the
// pending request with the same serial. At any time there is at most one current worker, which
// takes new requests, and at most one draining worker: a retired one that may only finish the
// requests it already had.
//
// Every request ends exactly once: with its final reply, or with a made-up one, -20005 when its
// worker is retired and -20001 when its worker ends while the request is pending. Progress
// replies must rise through the phases of their request's kind; a current worker that breaks
// that rule, or whose reply stream ends or carries a bad frame, or whose request cannot be
// written, is killed with the reason `transport`.
//
// Threads: all state belongs to the main thread, where every call, every callback and every
// completion runs. The serial queue "Preview request pipe" writes requests and closes request
// pipes, in the order they were posted. Each worker has a thread of its own that reads its
// replies ("Preview reply reader": a blocking read must not hold up any executor) and makes the
// image of each reply before posting it to the main thread. A worker's end is reported by its
// pidfd, watched on the main loop; workers are killed and collected through that handle only.
// Work posted from other threads holds the connection weakly. `shutdown` (or destruction) kills
// both workers and returns once they are collected and their threads have ended.

#include "SwitcherApp/PreviewConnecting.h"
#include "SwitcherApp/PreviewWire.h"
#include "platform/Image.h"
#include "platform/Runtime.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SwitcherApp {

class PreviewConnection final : public PreviewConnecting,
                                public std::enable_shared_from_this<PreviewConnection> {
public:
    static constexpr std::string_view ioLabel = "Preview request pipe";
    static constexpr std::string_view readerLabel = "Preview reply reader";
    // What one worker takes at once: one inventory of at most 128 windows and two captures.
    static constexpr std::size_t maximumInventoryIDs = 128;
    static constexpr std::size_t maximumCaptures = 2;
    // How long the reader waits, at the end of a worker's reply stream, for the worker's exit.
    static constexpr std::chrono::milliseconds exitGrace{100};

    // A connection that launches `executable` with `arguments` (argv[0] excluded). Main thread.
    static std::shared_ptr<PreviewConnection> make(platform::Scheduler& scheduler,
                                                   std::string executable,
                                                   std::vector<std::string> arguments);
    ~PreviewConnection() override;
    PreviewConnection(const PreviewConnection&) = delete;
    PreviewConnection& operator=(const PreviewConnection&) = delete;

    // Launches a worker unless one is current. Fails when SIGPIPE cannot be ignored or the pipes
    // cannot be made (`invalidFrame`), or with the launch's own error (`system`).
    std::optional<PreviewWire::Failure> start();

    // Sends `command`, numbered with the next serial, to the current worker, launching one if
    // none is current; true when it was sent. Refused (false, nothing called, `completion` left
    // with the caller) for an inventory of more than 128 windows, while the current worker is
    // retiring or a retirement waits, when an inventory (for an inventory) or two captures (for
    // a capture) are pending already, and when no worker can be launched. `progress` hears each
    // accepted phase; `completion` runs once, later, with the final result.
    bool request(PreviewCommand command, Progress progress, Completion&& completion) override;

    // Retires the current worker. Without a draining worker it becomes the draining one at once
    // (true): `onDetached`, then its requests end with -20005 in ascending serials. Otherwise the
    // draining worker is killed first (its requests have ended already, and one that still waits
    // for a reply may never get it), and the current worker, when idle, is ended by closing its
    // input; when busy, the retirement waits until its last final reply or until the draining
    // worker's end, whichever comes first. False in those cases and without a current worker.
    bool retire(Retirement reason) override;

    // Kills the draining worker, and the current one unless it is retiring already.
    void terminate(Retirement reason) override;

    // Kills both workers and returns once they are collected and their threads have ended.
    // Pending requests end without a call (their completions watch the shutdown); later
    // requests are refused. Main thread.
    void shutdown();

    // The current worker is being ended: it takes no requests and its replies are dropped.
    bool retiring() const override { return retiring_; }
    // The reason and process id of the last current worker that ended.
    Retirement lastExitReason() const override { return lastExitReason_; }
    std::int32_t lastExitedPID() const override { return lastExitedPID_; }
    // Requests still to end: the current worker's and the draining worker's.
    std::size_t pendingCount() const override;
    std::size_t workerCount() const override { return (current_ ? 1 : 0) + (draining_ ? 1 : 0); }

    // The callbacks (PreviewConnecting) run on the main thread; `onExit` hears the exit status
    // or the number of the signal that ended the worker.

    // Whether a progress reply may follow `lastPhase` for a request of the kind: a phase of 1 to
    // 4 above the last one, 3 for inventories only, 4 for captures only, with error 0, size 0,
    // and neither windows nor pixels.
    static bool acceptsProgress(const PreviewReply& reply, bool capture, std::int64_t lastPhase);

private:
    struct Worker;
    struct Pending {
        bool capture = false;
        std::int64_t phase = 0;
        Progress progress;
        Completion completion;
    };
    // What a draining worker still owes: its requests ended already, their replies are dropped.
    struct Owed {
        bool capture = false;
        std::int64_t phase = 0;
    };
    struct Draining {
        std::unique_ptr<Worker> worker;
        std::map<std::uint64_t, Owed> pending;
    };

    PreviewConnection(platform::Scheduler& scheduler, std::string executable,
                      std::vector<std::string> arguments);

    // Main thread, from the worker's reader, its request writes and its pidfd.
    void receive(std::uint64_t worker, PreviewReply reply,
                 std::shared_ptr<const platform::Image> image);
    // The worker's reply stream failed, or a request could not be written to it: a current
    // worker that is not retiring is killed with the reason `transport`.
    void breakWorker(std::uint64_t worker);
    // Its reader ended (`failed`: on a bad frame); its pidfd reported its end. Once both are
    // seen it is gone.
    void readerEnded(std::uint64_t worker, bool failed);
    void processEnded(std::uint64_t worker);
    void workerExited(std::uint64_t worker);
    // Collects the worker when it has ended; whether it has.
    static bool collect(Worker& worker);

    Worker* find(std::uint64_t worker) const;
    void kill(Worker& worker);
    void closeInput(const Worker& worker);
    void closeDrainingInputIfIdle();
    // Posts a job with the connection to the main loop, holding the connection weakly (any
    // thread; the job does nothing once the connection is gone).
    using Posted = std::function<void(PreviewConnection&)>;
    using MainPoster = std::function<void(Posted)>;
    MainPoster mainPoster();
    // Ends each request with a made-up final reply carrying `error`, in ascending serials.
    static void fail(std::map<std::uint64_t, Pending> requests, std::int64_t error);

    platform::Scheduler& scheduler_;
    const std::string executable_;
    const std::vector<std::string> arguments_;
    std::unique_ptr<platform::SerialQueue> io_;

    std::optional<Draining> draining_;
    std::optional<Retirement> detachRequested_;
    Retirement lastExitReason_ = Retirement::unexpected;
    std::int32_t lastExitedPID_ = 0;
    Retirement retirementReason_ = Retirement::unexpected;
    std::unique_ptr<Worker> current_;
    bool retiring_ = false;
    std::uint64_t serial_ = 0;
    std::map<std::uint64_t, Pending> pending_;
    // Names workers in work posted from other threads.
    std::uint64_t lastWorker_ = 0;
    // Begun by `shutdown`; the completions of pending requests watch it.
    const std::shared_ptr<platform::ShutdownFlag> shutdown_ =
        std::make_shared<platform::ShutdownFlag>();
};

} // namespace SwitcherApp
