#include "SwitcherApp/PreviewConnection.h"

#include "platform/posix/Process.h"
#include "platform/posix/ThreadScheduler.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <span>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>

namespace SwitcherApp {

using platform::posix::ChildProcess;
using platform::posix::ExitStatus;
using platform::posix::UniqueFd;

// One launched worker process. Its request pipe's write end is shared with the jobs of the "Preview
// request pipe" queue, which write to it and close it there; the read end of its reply pipe
// belongs to its reader thread, which closes it when its loop ends.
struct PreviewConnection::Worker {
    std::uint64_t id = 0;
    ChildProcess process;
    std::shared_ptr<UniqueFd> input;
    std::thread reader;
    platform::FdWatch exitWatch;
    // Both ends are seen before the worker is handled as gone: the replies it wrote before it
    // ended reach their requests first.
    bool collected = false;
    bool streamEnded = false;

    std::int32_t pid() const { return process.pid(); }

    ~Worker() {
        exitWatch.cancel();
        if (!process.status()) {
            process.kill(SIGKILL);
            process.wait(std::chrono::steady_clock::time_point::max());
        }
        // The worker is gone, so its reply pipe has no writer left: the reader ends.
        if (reader.joinable()) {
            reader.join();
        }
    }
};

namespace {

// The status onExit reports: the exit status, or the number of the signal that ended it.
std::int32_t terminationStatus(const std::optional<ExitStatus>& status) {
    if (!status) {
        return 0;
    }
    return status->exited() ? status->code : status->signal;
}

template <class Callback, class... Args> void call(const Callback& callback, Args... args) {
    // A copy: the callback may replace itself.
    if (const Callback copy = callback) {
        copy(args...);
    }
}

} // namespace

std::shared_ptr<PreviewConnection> PreviewConnection::make(platform::Scheduler& scheduler,
                                                           std::string executable,
                                                           std::vector<std::string> arguments) {
    scheduler.assertMainThread("PreviewConnection.make");
    return std::shared_ptr<PreviewConnection>(
        new PreviewConnection(scheduler, std::move(executable), std::move(arguments)));
}

PreviewConnection::PreviewConnection(platform::Scheduler& scheduler, std::string executable,
                                     std::vector<std::string> arguments)
    : scheduler_(scheduler), executable_(std::move(executable)), arguments_(std::move(arguments)),
      io_(scheduler.makeSerialQueue(std::string(ioLabel))) {}

PreviewConnection::~PreviewConnection() {
    shutdown();
}

void PreviewConnection::shutdown() {
    if (shutdown_->hasBegun()) {
        return;
    }
    shutdown_->begin();
    // Both workers die first: a write blocked on a full request pipe then fails, so the queue's
    // stop returns, and each reply pipe loses its last writer, so each reader ends.
    for (Worker* worker : {current_.get(), draining_ ? draining_->worker.get() : nullptr}) {
        if (worker != nullptr) {
            worker->exitWatch.cancel();
            kill(*worker);
        }
    }
    io_->stop();
    current_.reset();
    draining_.reset();
    pending_.clear();
    detachRequested_.reset();
    retiring_ = false;
}

std::size_t PreviewConnection::pendingCount() const {
    return pending_.size() + (draining_ ? draining_->pending.size() : 0);
}

// MARK: Launching

std::optional<PreviewWire::Failure> PreviewConnection::start() {
    scheduler_.assertMainThread("PreviewConnection.start");
    if (shutdown_->hasBegun()) {
        return PreviewWire::Failure::invalid("the connection is shut down");
    }
    if (current_) {
        return std::nullopt;
    }
    // Linux has no switch for one descriptor: SIGPIPE is ignored for the whole process, so a
    // write to a worker that is gone fails with EPIPE.
    if (!platform::posix::ignoreBrokenPipeSignal()) {
        return PreviewWire::Failure::invalid("SIGPIPE cannot be ignored");
    }
    auto requests = platform::posix::makePipe();
    auto replies = platform::posix::makePipe();
    UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!requests || !replies || !null) {
        return PreviewWire::Failure::invalid("the worker's pipes cannot be made");
    }
    std::vector<std::string> argv{executable_};
    argv.insert(argv.end(), arguments_.begin(), arguments_.end());
    platform::posix::SpawnRequest launch(executable_, std::move(argv));
    launch.standardInput = requests->read.get();
    launch.standardOutput = replies->write.get();
    launch.standardError = null.get();
    int error = 0;
    auto process = ChildProcess::spawn(launch, &error);
    if (!process) {
        return PreviewWire::Failure::descriptor(error, "launching the preview worker failed");
    }
    // The worker holds its ends now; these copies would keep the pipes open after it ends.
    requests->read.reset();
    replies->write.reset();

    auto worker = std::make_unique<Worker>();
    worker->id = ++lastWorker_;
    worker->process = std::move(*process);
    worker->input = std::make_shared<UniqueFd>(std::move(requests->write));
    const std::uint64_t id = worker->id;
    worker->exitWatch = scheduler_.mainLoop().watchReadable(worker->process.descriptor(),
                                                            [weak = weak_from_this(), id] {
                                                                if (const auto self = weak.lock()) {
                                                                    self->processEnded(id);
                                                                }
                                                            });
    worker->reader = std::thread([output = std::move(replies->read), id, main = mainPoster(),
                                  ended = worker->process.descriptor()]() mutable {
        static_cast<void>(::pthread_setname_np(::pthread_self(),
                                               platform::posix::osThreadName(readerLabel).c_str()));
        bool failed = false;
        for (;;) {
            auto received = PreviewWire::readReply(output.get());
            if (!received.message) {
                // The end of the stream, or a bad frame: nothing more is read from it.
                failed = received.failure.has_value();
                break;
            }
            auto image = PreviewWire::image(*received.message);
            main([id, reply = std::move(*received.message),
                  image = std::move(image)](PreviewConnection& self) mutable {
                self.receive(id, std::move(reply), std::move(image));
            });
        }
        output.reset();
        if (!failed) {
            // A worker that exits closes its output a moment before its pidfd tells: that end
            // is its exit, not a broken stream. (The pidfd lives until this thread is joined.)
            ::pollfd exit{ended, POLLIN, 0};
            platform::posix::pollUntil(std::span(&exit, 1),
                                       std::chrono::steady_clock::now() + exitGrace);
        }
        main([id, failed](PreviewConnection& self) { self.readerEnded(id, failed); });
    });
    const std::int32_t pid = worker->pid();
    current_ = std::move(worker);
    retirementReason_ = Retirement::unexpected;
    call(onStart, pid);
    return std::nullopt;
}

// MARK: Requests

bool PreviewConnection::request(PreviewCommand command, Progress progress,
                                Completion&& completion) {
    scheduler_.assertMainThread("PreviewConnection.request");
    const bool capture = !command.isInventory();
    if ((!capture && command.inventoryIDs.size() > maximumInventoryIDs) || retiring_ ||
        detachRequested_ || shutdown_->hasBegun()) {
        return false;
    }
    const auto sameKind = static_cast<std::size_t>(
        std::count_if(pending_.begin(), pending_.end(),
                      [&](const auto& entry) { return entry.second.capture == capture; }));
    if (sameKind >= (capture ? maximumCaptures : 1)) {
        return false;
    }
    if (start() || !current_) {
        return false;
    }
    command.serial = ++serial_;
    // Taken on: it runs once, unless the shutdown drops it.
    completion.watch(shutdown_);
    pending_.emplace(serial_, Pending{capture, 0, std::move(progress), std::move(completion)});
    io_->post([main = mainPoster(), input = current_->input, id = current_->id,
               command = std::move(command)] {
        if (PreviewWire::write(command, input->get())) {
            main([id](PreviewConnection& self) { self.breakWorker(id); });
        }
    });
    return true;
}

bool PreviewConnection::acceptsProgress(const PreviewReply& reply, bool capture,
                                        std::int64_t lastPhase) {
    if (!reply.phase) {
        return false;
    }
    const std::int64_t phase = *reply.phase;
    return phase >= PreviewPhase::received && phase <= PreviewPhase::capturing &&
           phase > lastPhase && (phase != PreviewPhase::discoveringInventory || !capture) &&
           (phase != PreviewPhase::capturing || capture) && reply.error == 0 && !reply.windows &&
           !reply.pixels && reply.width == 0 && reply.height == 0;
}

void PreviewConnection::receive(std::uint64_t worker, PreviewReply reply,
                                std::shared_ptr<const platform::Image> image) {
    if (draining_ && draining_->worker->id == worker) {
        // Its requests ended at its retirement: its replies only tell when it may go.
        const auto owed = draining_->pending.find(reply.serial);
        if (owed == draining_->pending.end()) {
            return;
        }
        if (!reply.phase) {
            draining_->pending.erase(owed);
            closeDrainingInputIfIdle();
        } else if (acceptsProgress(reply, owed->second.capture, owed->second.phase)) {
            owed->second.phase = *reply.phase;
        }
        return;
    }
    if (!current_ || current_->id != worker || retiring_) {
        return;
    }
    const auto entry = pending_.find(reply.serial);
    if (entry == pending_.end()) {
        return;
    }
    if (!reply.phase) {
        Pending request = std::move(entry->second);
        pending_.erase(entry);
        if (pending_.empty() && detachRequested_) {
            retire(*detachRequested_);
        }
        request.completion(Result{std::move(reply), std::move(image)});
    } else if (acceptsProgress(reply, entry->second.capture, entry->second.phase)) {
        entry->second.phase = *reply.phase;
        call(entry->second.progress, *reply.phase);
    } else {
        breakWorker(worker);
    }
}

// MARK: Retiring

bool PreviewConnection::retire(Retirement reason) {
    scheduler_.assertMainThread("PreviewConnection.retire");
    if (!current_ || retiring_) {
        return false;
    }
    if (!draining_) {
        std::map<std::uint64_t, Pending> moved = std::move(pending_);
        pending_.clear();
        Draining draining{std::move(current_), {}};
        for (const auto& [serial, request] : moved) {
            draining.pending.emplace(serial, Owed{request.capture, request.phase});
        }
        const std::int32_t pid = draining.worker->pid();
        draining_ = std::move(draining);
        detachRequested_.reset();
        closeDrainingInputIfIdle();
        call(onDetached, pid, reason);
        fail(std::move(moved), PreviewError::retired);
        return true;
    }
    // A draining worker still here at a new retirement may wait for ever for a reply (a hung
    // capture) and would hold this retirement back for good. Its requests ended at its own
    // retirement, so nothing is lost: it goes now, and its end applies a retirement deferred
    // below.
    kill(*draining_->worker);
    if (!pending_.empty()) {
        detachRequested_ = reason;
        return false;
    }
    retiring_ = true;
    retirementReason_ = reason;
    detachRequested_.reset();
    // The worker ends itself at the end of its input.
    closeInput(*current_);
    return false;
}

void PreviewConnection::terminate(Retirement reason) {
    scheduler_.assertMainThread("PreviewConnection.terminate");
    detachRequested_.reset();
    if (draining_) {
        kill(*draining_->worker);
    }
    if (current_ && !retiring_) {
        retiring_ = true;
        retirementReason_ = reason;
        kill(*current_);
    }
}

void PreviewConnection::closeDrainingInputIfIdle() {
    if (draining_ && draining_->pending.empty()) {
        // The worker reads the end of its input and exits with status 0.
        closeInput(*draining_->worker);
    }
}

// MARK: Ends

void PreviewConnection::breakWorker(std::uint64_t worker) {
    if (current_ && current_->id == worker && !retiring_) {
        retiring_ = true;
        retirementReason_ = Retirement::transport;
        kill(*current_);
    }
}

void PreviewConnection::readerEnded(std::uint64_t worker, bool failed) {
    Worker* ended = find(worker);
    if (ended == nullptr) {
        return;
    }
    ended->streamEnded = true;
    const bool gone = collect(*ended);
    if (failed || !gone) {
        breakWorker(worker);
    }
    if (gone) {
        workerExited(worker);
    }
}

void PreviewConnection::processEnded(std::uint64_t worker) {
    Worker* ended = find(worker);
    if (ended == nullptr || ended->collected || !collect(*ended)) {
        return;
    }
    if (ended->streamEnded) {
        // Not from inside the watch's own handler, which this would destroy.
        mainPoster()([worker](PreviewConnection& self) { self.workerExited(worker); });
    }
}

bool PreviewConnection::collect(Worker& worker) {
    if (!worker.collected && worker.process.reap()) {
        worker.collected = true;
        worker.exitWatch.cancel();
    }
    return worker.collected;
}

void PreviewConnection::workerExited(std::uint64_t worker) {
    if (draining_ && draining_->worker->id == worker) {
        const std::int32_t pid = draining_->worker->pid();
        closeInput(*draining_->worker);
        // Its reader has ended: this returns at once.
        draining_.reset();
        call(onDrained, pid);
        if (const auto deferred = detachRequested_) {
            retire(*deferred);
        }
        return;
    }
    if (!current_ || current_->id != worker) {
        return;
    }
    std::map<std::uint64_t, Pending> taken = std::move(pending_);
    pending_.clear();
    std::unique_ptr<Worker> ended = std::move(current_);
    closeInput(*ended);
    retiring_ = false;
    detachRequested_.reset();
    lastExitReason_ = retirementReason_;
    lastExitedPID_ = ended->pid();
    const std::int32_t status = terminationStatus(ended->process.status());
    ended.reset();
    call(onExit, status);
    fail(std::move(taken), PreviewError::workerEnded);
}

// MARK: Helpers

PreviewConnection::Worker* PreviewConnection::find(std::uint64_t worker) const {
    if (current_ && current_->id == worker) {
        return current_.get();
    }
    if (draining_ && draining_->worker->id == worker) {
        return draining_->worker.get();
    }
    return nullptr;
}

void PreviewConnection::kill(Worker& worker) {
    // Through the pidfd: never a process that came to carry the worker's old pid.
    worker.process.kill(SIGKILL);
}

void PreviewConnection::closeInput(const Worker& worker) {
    // After every write posted before; the last owner of the descriptor closes it, once.
    io_->post([input = worker.input] { input->reset(); });
}

PreviewConnection::MainPoster PreviewConnection::mainPoster() {
    return [weak = weak_from_this(), main = &scheduler_.mainLoop()](Posted job) {
        main->post([weak, job = std::move(job)] {
            if (const auto self = weak.lock()) {
                job(*self);
            }
        });
    };
}

void PreviewConnection::fail(std::map<std::uint64_t, Pending> requests, std::int64_t error) {
    // A map runs in ascending serials.
    for (auto& [serial, request] : requests) {
        request.completion(Result{PreviewReply::finalReply(serial, error), nullptr});
    }
}

} // namespace SwitcherApp
