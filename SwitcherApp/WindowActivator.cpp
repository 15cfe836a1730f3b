// The activator's intake, admission and job pump: requests from the input thread, their
// records from the catalog, the two process slots, and the settlement of every command.

#include "SwitcherApp/WindowActivator.h"

#include "SwitcherApp/WindowActivatorTrace.h"
#include "platform/Log.h"

#include <algorithm>
#include <string>

namespace SwitcherApp {

using SwitcherCore::TraceKind;

// Mixes the process hash with the window id; a quit's key has window 0, so all quits of one
// process share one key.
std::size_t WindowActivator::CommandKeyHash::operator()(const CommandKey& key) const noexcept {
    return std::hash<ProcessKey>{}(key.process) * 31 + key.window;
}

WindowActivator::CommandKey WindowActivator::CommandJob::key() const {
    // A close is keyed by its window, so closes of different windows in one process may run side
    // by side, while a second quit of the same process meets the first one's key in
    // `executingCommands_`.
    return CommandKey{record.process,
                      request.operation() == WindowOperation::closeWindow ? record.id : 0};
}

// MARK: Lifecycle

std::shared_ptr<WindowActivator> WindowActivator::make(const platform::Host& host,
                                                       std::shared_ptr<WindowService> service,
                                                       IntentClock& clock) {
    host.scheduler.assertMainThread("WindowActivator.make");
    auto activator = std::make_shared<WindowActivator>(Passkey{}, host, std::move(service), clock);
    // `begin` runs only after `make_shared` has finished, because `weakly` needs `weak_from_this`,
    // which is still empty inside the constructor.
    activator->begin();
    return activator;
}

// The command ring is sized to `commandLimit`, matching the outstanding count the intake enforces,
// and the worker queue runs at most `maximumJobs` operations at once.
WindowActivator::WindowActivator(Passkey, const platform::Host& host,
                                 std::shared_ptr<WindowService> service, IntentClock& clock)
    : host_(host), clock_(clock), service_(std::move(service)), windowNumbers_(host.accessibility),
      native_(host), keyTransfer_(host), closeHandoff_(host), discovery_(host),
      commands_(commandLimit, CommandEnvelope{}),
      control_(host.scheduler.makeSerialQueue(std::string(controlLabel))),
      workers_(host.scheduler.makeOperationQueue(std::string(workersLabel), maximumJobs)) {}

void WindowActivator::begin() {
    // Availability is only logged here; nothing in this file chooses a route by it.
    const bool nativeActivation = native_.resolveProcess && native_.frontWindow;
    const bool originPreservation = native_.connection && native_.windowSpaces &&
                                    native_.displaySpaces && native_.restoreSpaceProcess;
    platform::log(platform::LogCategory::activation, platform::LogLevel::default_,
                  std::string("Native selected-window activation available: ") +
                      (nativeActivation ? "true" : "false") +
                      "; origin Space preservation: " + (originPreservation ? "true" : "false"));
    // Each `signal` from the intake makes `drain` run on "Focus intents"; the handler holds the
    // activator weakly, so the source does not keep it alive.
    source_ = control_->makeSource(weakly([](WindowActivator& self) { self.drain(); }));
}

WindowActivator::~WindowActivator() {
    shutdown();
}

void WindowActivator::shutdown() {
    // A closure that held the activator last may end it on another thread once it has shut
    // down; there is nothing left to stop then.
    if (shuttingDown()) {
        return;
    }
    // The thread check comes after the early return, so a destructor that runs on another thread
    // after shutdown does not trip it.
    host_.scheduler.assertMainThread("WindowActivator.shutdown");
    // The flag is begun before the queues stop, so closures already posted find `shuttingDown()`
    // true and do nothing.
    shutdown_->begin();
    source_.cancel();
    control_->stop();
    workers_->stop();
}

// MARK: Intake (input thread)

void WindowActivator::requestActivation(std::uint32_t id, std::uint64_t generation) {
    const auto request = WindowRequest::make(id, generation, WindowOperation::activate);
    if (!request) {
        activationTrace::aborted(activationTrace::Path::input, id, generation,
                                 activationTrace::Abort::invalidRequest);
        return;
    }
    // Only the newest activation waits; the exchange hands back the request it displaced, and an
    // empty slot (0) decodes to no request, so nothing is traced for it.
    const std::uint64_t replaced =
        pendingWord_.exchange(request->word(), std::memory_order_acq_rel);
    if (const auto old = WindowRequest::fromWord(replaced)) {
        activationTrace::aborted(activationTrace::Path::input, old->id(), old->generation(),
                                 activationTrace::Abort::replaced);
    }
    source_.signal();
}

bool WindowActivator::enqueueCommand(std::uint32_t id, std::uint64_t generation,
                                     WindowOperation operation) {
    const auto request = WindowRequest::make(id, generation, operation);
    // Activations never enter the ring; they take the single slot of `requestActivation`.
    if (!request || operation == WindowOperation::activate) {
        return false;
    }
    // The slot is reserved before the push and given back on refusal: with 16 outstanding, the
    // 17th call sees 16 >= 16 and backs out. The count falls again only in `settleCommand`.
    if (commandOutstanding_.fetch_add(1, std::memory_order_acq_rel) >= commandLimit) {
        commandOutstanding_.fetch_sub(1, std::memory_order_release);
        activationTrace::aborted(activationTrace::Path::input, id, generation,
                                 activationTrace::Abort::queueFull);
        return false;
    }
    // The catalog's interaction stamp is taken at queue time, so a close can later tell whether
    // outside interaction happened after it was pressed.
    const CommandEnvelope envelope{request->word(),
                                   service_->externalInteractionAt.load(std::memory_order_acquire)};
    // A failed push also returns its reservation, so the outstanding count matches what the ring
    // actually holds.
    if (!commands_.push(envelope)) {
        commandOutstanding_.fetch_sub(1, std::memory_order_release);
        return false;
    }
    source_.signal();
    return true;
}

bool WindowActivator::hasSettled(std::uint64_t intent) const {
    // Any accepted command not yet settled blocks every intent; with intent 0 only commands count.
    if (commandOutstanding_.load(std::memory_order_acquire) != 0) {
        return false;
    }
    if (intent == 0) {
        return true;
    }
    // A superseded intent counts as settled: nothing will be reported for it.
    return !clock_.isCurrent(intent) ||
           settledForUpdate_.latest.load(std::memory_order_acquire) >= intent;
}

// MARK: Drain and admission ("Focus intents")

WindowActivator::CurrencyCheck WindowActivator::currencyOf(std::uint64_t intent) const {
    // The check reads the clock at each call, so a long step can learn mid-way that a newer intent
    // was taken.
    return [&clock = clock_, intent] { return clock.isCurrent(intent); };
}

void WindowActivator::drain() {
    control_->assertCurrent("WindowActivator.drain");
    // Every queued command is drained before the pending activation is looked at.
    while (const auto envelope = commands_.pop()) {
        const auto request = WindowRequest::fromWord(envelope->word);
        if (!request) {
            // Only words from a successful `WindowRequest::make` are ever pushed, so an
            // undecodable word means the ring is corrupt.
            platform::fatal("WindowActivator.drain: the command ring held an invalid request");
        }
        activationTrace::received(*request);
        // The settlement is made here, once per popped command, and travels with it from then on;
        // the catalog's answer comes back to "Focus intents" through `onControlWith`.
        service_->resolveRecord(
            request->id(), WindowService::WithRecords::yes,
            onControlWith([request = *request, interaction = envelope->interaction,
                           settle = settlement(*request)](
                              WindowActivator& self, std::optional<WindowRecord> record,
                              std::vector<WindowRecord> records) mutable {
                self.admitCommand(request, interaction, std::move(record), std::move(records),
                                  std::move(settle));
            }));
    }

    const auto request =
        WindowRequest::fromWord(pendingWord_.exchange(0, std::memory_order_acq_rel));
    if (!request) {
        return;
    }
    activationTrace::received(*request);
    // A stale activation is marked settled at once, without asking the catalog.
    if (!isCurrent(request->generation())) {
        settledForUpdate_.raise(request->generation());
        activationTrace::aborted(activationTrace::Path::background, request->id(),
                                 request->generation(), activationTrace::Abort::superseded);
        return;
    }
    service_->resolveRecord(request->id(), WindowService::WithRecords::no,
                            onControlWith([request = *request](WindowActivator& self,
                                                               std::optional<WindowRecord> record,
                                                               std::vector<WindowRecord>) {
                                self.admitActivation(request, std::move(record));
                            }));
}

void WindowActivator::admitCommand(WindowRequest request, std::uint64_t interaction,
                                   std::optional<WindowRecord> record,
                                   std::vector<WindowRecord> records, Settlement settle) {
    control_->assertCurrent("WindowActivator.admitCommand");
    if (!record) {
        activationTrace::aborted(activationTrace::Path::background, request.id(),
                                 request.generation(), activationTrace::Abort::recordMissing);
        // Settling here decrements the outstanding count and reports failure through
        // `onCommandSettled`.
        settle(false);
        return;
    }
    CommandJob job{std::move(*record), request, std::move(records), interaction, std::move(settle)};
    // A command for the same window, or a quit of the same process, is running or waiting.
    if (!executingCommands_.insert(job.key()).second) {
        activationTrace::aborted(activationTrace::Path::background, request.id(),
                                 request.generation(), activationTrace::Abort::recordMissing);
        job.settle(false);
        return;
    }
    commandWaiting_.push_back(std::move(job));
    pump();
}

void WindowActivator::admitActivation(WindowRequest request, std::optional<WindowRecord> record) {
    control_->assertCurrent("WindowActivator.admitActivation");
    if (!isCurrent(request.generation())) {
        // hasSettled already counts a superseded intent as settled.
        activationTrace::aborted(activationTrace::Path::background, request.id(),
                                 request.generation(), activationTrace::Abort::superseded);
        return;
    }
    if (!record) {
        // The panel is told, and the intent is settled, so neither the presentation nor
        // `hasSettled` waits on a window that is gone.
        finishPresentation(request.generation());
        settledForUpdate_.raise(request.generation());
        activationTrace::aborted(activationTrace::Path::background, request.id(),
                                 request.generation(), activationTrace::Abort::recordMissing);
        platform::log(platform::LogCategory::activation, platform::LogLevel::error,
                      "Selected window no longer exists in the catalog");
        return;
    }
    // A newer admitted activation overwrites one that has not started yet.
    waiting_ = ActivationJob{std::move(*record), request};
    pump();
}

// MARK: Pump ("Focus intents")

bool WindowActivator::isOccupied(std::int32_t pid) const {
    // A linear search is enough: the list holds at most `maximumJobs` entries.
    return std::find(occupied_.begin(), occupied_.end(), pid) != occupied_.end();
}

void WindowActivator::pump() {
    control_->assertCurrent("WindowActivator.pump");
    // The waiting activation goes first; commands start in arrival order, passing over those
    // whose process is busy; no two jobs of one process run at once.
    while (occupied_.size() < maximumJobs) {
        // A stale waiting activation is dropped without settling; `hasSettled` already treats it
        // as settled.
        if (waiting_ && !isCurrent(waiting_->request.generation())) {
            waiting_.reset();
        }
        if (waiting_ && !isOccupied(waiting_->record.process.pid)) {
            ActivationJob job = std::move(*waiting_);
            waiting_.reset();
            start(std::move(job));
            continue;
        }
        // Example: with process A busy and waiting commands [close in A, quit of B], the quit of B
        // starts and the close stays queued.
        const auto next = std::find_if(
            commandWaiting_.begin(), commandWaiting_.end(),
            [&](const CommandJob& job) { return !isOccupied(job.record.process.pid); });
        if (next == commandWaiting_.end()) {
            return;
        }
        CommandJob job = std::move(*next);
        commandWaiting_.erase(next);
        start(std::move(job));
    }
}

void WindowActivator::start(ActivationJob job) {
    const std::int32_t pid = job.record.process.pid;
    // The slot is taken on "Focus intents" before the job is posted, so the next pass of the loop
    // already sees it as busy.
    occupied_.push_back(pid);
    onWorkers([job = std::move(job), end = jobEnd(pid)](WindowActivator& self) mutable {
        self.activate(std::move(job.record), job.request.generation());
        // The slot is freed when `activate` returns.
        end();
    });
}

void WindowActivator::start(CommandJob job) {
    const std::int32_t pid = job.record.process.pid;
    const bool close = job.request.operation() == WindowOperation::closeWindow;
    // The record and the generation are copied out before `job` is moved into the closure, because
    // `beginClose` needs them.
    const WindowRecord record = job.record;
    const std::uint64_t command = job.request.generation();
    occupied_.push_back(pid);
    auto run = [job = std::move(job), end = jobEnd(pid)](WindowActivator& self) mutable {
        self.performCommand(std::move(job), std::move(end));
    };
    if (!close) {
        // A quit goes straight to the workers.
        onWorkers(std::move(run));
        return;
    }
    // A close first holds back the catalog's focus observations of its application; the job
    // keeps its process slot across that hop.
    service_->beginClose(record, command,
                         weakly([run = std::move(run)](WindowActivator& self) mutable {
                             // Only once the catalog has accepted the close does the job move on
                             // to the workers.
                             self.onWorkers(std::move(run));
                         }));
}

WindowActivator::JobEnd WindowActivator::jobEnd(std::int32_t pid) {
    // Freeing the slot hops to "Focus intents", which owns `occupied_`; once shutdown has begun,
    // nothing is posted.
    JobEnd end([weak = weak_from_this(), pid] {
        if (auto self = weak.lock(); self && !self->shuttingDown()) {
            self->onControl([pid](WindowActivator& self) { self.endJob(pid); });
        }
    });
    end.watch(shutdown_);
    return end;
}

void WindowActivator::endJob(std::int32_t pid) {
    control_->assertCurrent("WindowActivator.endJob");
    // A pid not in the list is ignored; only one entry is erased, since each job took exactly one.
    if (const auto slot = std::find(occupied_.begin(), occupied_.end(), pid);
        slot != occupied_.end()) {
        occupied_.erase(slot);
    }
    // Each freed slot lets the pump start whatever was waiting for it.
    pump();
}

// MARK: Settlement

WindowActivator::Settlement WindowActivator::settlement(WindowRequest request) {
    // The settlement captures only the id and the operation, plus a weak handle, so a pending
    // command does not keep the activator alive.
    Settlement settle([weak = weak_from_this(), id = request.id(),
                       operation = request.operation()](bool succeeded) {
        if (auto self = weak.lock()) {
            self->settleCommand(id, operation, succeeded);
        }
    });
    settle.watch(shutdown_);
    return settle;
}

void WindowActivator::settleCommand(std::uint32_t id, WindowOperation operation, bool succeeded) {
    // The count drops on the settling thread itself, before the main-thread callback, so
    // `hasSettled` can see the command as settled before `onCommandSettled` has run.
    commandOutstanding_.fetch_sub(1, std::memory_order_release);
    // Posted through `onMain`, so nothing is reported once shutdown has begun.
    onMain([id, operation, succeeded](WindowActivator& self) {
        if (self.onCommandSettled) {
            self.onCommandSettled(id, operation, succeeded);
        }
    });
}

void WindowActivator::finishCommand(const CommandKey& key, const WindowRecord& record,
                                    WindowRequest request, bool dispatched, bool succeeded,
                                    Settlement settle) {
    control_->assertCurrent("WindowActivator.finishCommand");
    // Each admitted command carries its one settlement, so it finishes once.
    executingCommands_.erase(key);
    if (request.operation() == WindowOperation::closeWindow) {
        // The catalog's hold on focus observations is released, with whether the close was
        // actually pressed.
        service_->finishClose(record, request.generation(), dispatched);
    }
    settle(succeeded);
}

void WindowActivator::dropCommand(CommandJob job) {
    // Finishing hops to "Focus intents", because `executingCommands_` belongs there.
    onControl([job = std::move(job)](WindowActivator& self) mutable {
        self.finishCommand(job.key(), job.record, job.request, false, false, std::move(job.settle));
    });
}

// MARK: Presentation and results

void WindowActivator::finishPresentation(std::uint64_t intent) {
    // The callback is posted only when `raise` reports that it took the intent.
    if (finishedForPresentation.raise(intent)) {
        onMain([intent](WindowActivator& self) {
            if (self.onPresentationFinished) {
                self.onPresentationFinished(intent);
            }
        });
    }
}

void WindowActivator::settleActivation(std::uint64_t intent) {
    finishPresentation(intent);
    settledForUpdate_.raise(intent);
}

void WindowActivator::deliverResult(std::string_view text, std::uint64_t intent) {
    onMain([text, intent](WindowActivator& self) {
        // Currency is tested again on the main thread at delivery, so a text for an intent that
        // was replaced while it was in transit is dropped.
        if (self.isCurrent(intent) && self.onResult) {
            self.onResult(text);
        }
    });
}

} // namespace SwitcherApp
