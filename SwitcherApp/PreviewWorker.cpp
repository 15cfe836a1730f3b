/*
 * Runs the capture worker process: after its start guard, a detached reader thread parses commands
 * from standard input and posts each to the serial queue that owns all state. There, handle sends
 * progress phases and then either takes an inventory (the on-screen window list, then a
 * shareable-content query, retried once without the on-screen filter) or captures one window that
 * the latest inventory cached in windows_. Facility completions come back through weak posts to
 * the same queue, and every reply is written in order by the output queue. Any failure ends the
 * process with _exit rather than unwinding.
 */
#include "SwitcherApp/PreviewWorker.h"

#include "core/Layout.h"
#include "platform/Utf8.h"
#include "platform/posix/Process.h"
#include "platform/posix/ThreadScheduler.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <unordered_set>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SwitcherApp {

using platform::CaptureError;
using platform::ShareableContent;

namespace {

// The executable that `link` (a /proc/.../exe link) names, or none when it cannot be read.
std::optional<std::string> executablePath(const std::string& link) {
    // Zeroed, and readlink is given one byte less than the buffer, because readlink writes no
    // terminating zero itself.
    std::array<char, 4096> buffer{};
    // One byte stays zero, so the path always ends.
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    // Zero or -1 (a failed read) gives none; a path cut off at 4,095 bytes is still returned as
    // read.
    if (length < 1) {
        return std::nullopt;
    }
    return platform::repairedUtf8(buffer.data());
}

bool isFifo(int fd) {
    struct stat status {};
    // A failed fstat, as on a closed descriptor, counts as not a FIFO.
    return ::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
}

} // namespace

// MARK: Start-up

bool PreviewWorker::runIfRequested(int argc, const char* const* argv,
                                   const MakeFacilities& makeFacilities) {
    // Exactly one argument is required: the flag alongside any other argument leaves the process
    // as the application.
    if (argc != 2 || std::string_view(argv[1]) != argument) {
        return false;
    }
    // exitWorker never returns, so each step below runs only after the ones above it passed.
    if (!launchedByParent()) {
        exitWorker(1);
    }
    // Set before any thread starts, so every thread inherits them. SIGTERM ends the worker as
    // its default action does; a reply written after the application went away fails with EPIPE
    // instead of ending the worker silently.
    struct sigaction terminate {};
    terminate.sa_handler = SIG_DFL;
    sigemptyset(&terminate.sa_mask);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, SIGTERM);
    // Failing to set any one of the three signal settings ends the worker before a thread exists.
    if (::sigaction(SIGTERM, &terminate, nullptr) != 0 ||
        ::pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr) != 0 ||
        !platform::posix::ignoreBrokenPipeSignal()) {
        exitWorker(1);
    }
    platform::posix::ThreadScheduler scheduler;
    Facilities facilities = makeFacilities(scheduler);
    // Both facilities are required because the constructor builds the policy by dereferencing
    // them.
    if (!facilities.screenCapture || !facilities.windowServer) {
        exitWorker(1);
    }
    // The worker must already be owned by a shared_ptr before startReading, since the reader and
    // every callback reach it through weak_from_this.
    const auto worker = std::make_shared<PreviewWorker>(scheduler, std::move(facilities));
    worker->startReading();
    // The main loop runs on the calling thread; the worker's own work happens on its queues and
    // the reader thread.
    scheduler.mainLoop().run();
    // Nothing stops the main loop; should it end, the worker ends as at the end of its input.
    exitWorker(0);
}

bool PreviewWorker::launchedByParent() {
    const pid_t parent = ::getppid();
    // A parent id of 0 or 1 fails the guard, as for an orphan adopted by init.
    if (parent <= 1) {
        return false;
    }
    const auto own = executablePath("/proc/self/exe");
    const auto parents = executablePath("/proc/" + std::to_string(parent) + "/exe");
    // Either link being unreadable fails the guard, as does either standard stream not being a
    // FIFO.
    return own && parents && *own == *parents && isFifo(STDIN_FILENO) && isFifo(STDOUT_FILENO);
}

// policy_ is built from facilities_ after the move; this works only because facilities_ is
// declared before policy_, and reordering the fields would dereference moved-from pointers.
PreviewWorker::PreviewWorker(platform::Scheduler& scheduler, Facilities facilities)
    : facilities_(std::move(facilities)),
      queue_(scheduler.makeSerialQueue(std::string(queueLabel))),
      output_(scheduler.makeSerialQueue(std::string(outputLabel))),
      policy_(PreviewCapturePolicy::system(*facilities_.screenCapture, *facilities_.windowServer)) {
}

void PreviewWorker::exitWorker(int status) {
    // No destructor, no exit handler and no stdio flush: other threads may still be inside the
    // worker's objects.
    ::_exit(status);
}

void PreviewWorker::startReading() {
    // The thread keeps only a weak pointer, so it never extends the worker's life; being detached,
    // it ends only through exitWorker.
    std::thread([weak = weak_from_this()] {
        static_cast<void>(::pthread_setname_np(::pthread_self(),
                                               platform::posix::osThreadName(readerLabel).c_str()));
        for (;;) {
            auto received = PreviewWire::readCommand(STDIN_FILENO);
            // A clean end of input exits 0; a frame that failed to parse, with no message, exits 1
            // below.
            if (received.ended()) {
                // What is still in flight is not waited for: the application closes the
                // request pipe only when nothing is pending.
                exitWorker(0);
            }
            if (!received.message) {
                exitWorker(1);
            }
            // Locked afresh for each command; a worker already destroyed ends the process with
            // status 1.
            const auto worker = weak.lock();
            if (!worker) {
                exitWorker(1);
            }
            // Handling is posted so the reader goes straight back to the pipe; the command is
            // moved into the job, and the job drops it if the worker is gone by then.
            worker->queue_->post([weak, command = std::move(*received.message)] {
                if (const auto worker = weak.lock()) {
                    worker->handle(command);
                }
            });
        }
    }).detach();
}

void PreviewWorker::post(std::function<void(PreviewWorker&)> job) {
    // Used for completions that arrive on the facility's threads, so the job always runs on queue_
    // and touches state only there.
    queue_->post([weak = weak_from_this(), job = std::move(job)] {
        if (const auto worker = weak.lock()) {
            job(*worker);
        }
    });
}

// MARK: Commands

void PreviewWorker::handle(const PreviewCommand& command) {
    queue_->assertCurrent("PreviewWorker.handle");
    // After breakProtocol, commands already queued behind the offending one are dropped without
    // any reply.
    if (broken_) {
        return;
    }
    // The phases come before any check of the command: with capturing not permitted, even a
    // command beyond the limits gets its final reply.
    send(PreviewReply::progress(command.serial, PreviewPhase::received));
    if (!policy_.permitted()) {
        send(PreviewReply::finalReply(command.serial, PreviewError::nothingToDeliver));
        return;
    }
    // The permitted phase goes out only after the policy check passed, so a client can tell a
    // refusal from a started request.
    send(PreviewReply::progress(command.serial, PreviewPhase::permitted));
    if (command.isInventory()) {
        inventory(command);
    } else {
        capture(command);
    }
}

void PreviewWorker::inventory(const PreviewCommand& command) {
    // Only one inventory may run at a time: a second one while discovering_ is set, or one with
    // more than 128 ids, breaks the protocol.
    if (discovering_ || command.inventoryIDs.size() > maximumInventoryIDs) {
        breakProtocol();
        return;
    }
    discovering_ = true;
    send(PreviewReply::progress(command.serial, PreviewPhase::discoveringInventory));
    std::unordered_set<std::uint32_t> onScreen;
    const auto list = facilities_.windowServer->copyWindowList(
        platform::WindowListOption::onScreenOnly |
            platform::WindowListOption::excludeDesktopElements,
        0);
    // A missing list or a non-array value leaves onScreen empty, which makes onScreenOnly false
    // below.
    if (const platform::PropertyArray* entries = list ? list->array() : nullptr) {
        for (const platform::PropertyValue& entry : *entries) {
            const platform::PropertyValue* number = entry.find(platform::WindowKey::number);
            // Entries without a readable window number are skipped.
            if (const auto window = number ? number->uint32() : std::nullopt) {
                onScreen.insert(*window);
            }
        }
    }
    // Example: ids {5, 7} with only 5 on screen gives false, so the first query already includes
    // off-screen windows; an empty id list also gives false.
    const bool onScreenOnly = !command.inventoryIDs.empty() &&
                              std::all_of(command.inventoryIDs.begin(), command.inventoryIDs.end(),
                                          [&](std::uint32_t id) { return onScreen.contains(id); });
    queryContent(command, onScreenOnly);
}

void PreviewWorker::queryContent(const PreviewCommand& command, bool onScreenOnly) {
    facilities_.screenCapture->shareableContent(
        true, onScreenOnly,
        [weak = weak_from_this(), command, onScreenOnly](std::optional<ShareableContent> content,
                                                         std::optional<CaptureError> error) {
            if (const auto worker = weak.lock()) {
                worker->post(
                    [command, content = std::move(content), error, onScreenOnly](PreviewWorker& w) {
                        w.contentReceived(command, content, error, onScreenOnly);
                    });
            }
        });
}

void PreviewWorker::contentReceived(const PreviewCommand& command,
                                    const std::optional<ShareableContent>& content,
                                    const std::optional<CaptureError>& error, bool onScreenOnly) {
    queue_->assertCurrent("PreviewWorker.contentReceived");
    // Permission is checked again because it may have been withdrawn during the query;
    // discovering_ is cleared so a later inventory is accepted.
    if (!policy_.permitted()) {
        discovering_ = false;
        send(PreviewReply::finalReply(command.serial, PreviewError::nothingToDeliver));
        return;
    }
    // The shareable windows asked for, in ascending order of their numbers, each with an owner.
    std::map<std::uint32_t, platform::ShareableWindow> found;
    std::unordered_set<std::uint32_t> remaining(command.inventoryIDs.begin(),
                                                command.inventoryIDs.end());
    if (content) {
        for (const platform::ShareableWindow& window : content->windows) {
            if (remaining.empty()) {
                break;
            }
            // Windows without an owning application are skipped, and erase returns 1 only on an
            // id's first match, so a window listed twice is taken once.
            if (window.owningApplication && remaining.erase(window.windowID) == 1) {
                found.emplace(window.windowID, window);
            }
        }
    }
    // Counted with repetitions, as the command lists them: a repeated id asks once more too.
    if (onScreenOnly && (error || found.size() != command.inventoryIDs.size())) {
        // The retry drops the on-screen filter and keeps discovering_ set; with onScreenOnly false
        // it can never retry again, so at most two queries run.
        queryContent(command, false);
        return;
    }
    discovering_ = false;
    if (!content || error) {
        // An error from the final query is passed on with its own code; no content without an
        // error becomes nothingToDeliver.
        send(PreviewReply::finalReply(command.serial,
                                      error ? error->code : PreviewError::nothingToDeliver));
        return;
    }
    // The cache is replaced wholesale, so only windows from the latest inventory can be captured;
    // requested ids that were not found are simply missing from the reply.
    windows_.clear();
    PreviewReply reply = PreviewReply::finalReply(command.serial, PreviewError::success);
    reply.windows.emplace();
    for (const auto& [id, window] : found) {
        windows_.emplace(id, window);
        reply.windows->push_back(PreviewOwner{id, *window.owningApplication});
    }
    send(std::move(reply));
}

void PreviewWorker::capture(const PreviewCommand& command) {
    // At most two captures may be in flight, and the requested size must be in range; exceeding
    // either breaks the protocol.
    if (captures_ >= maximumCaptures || !PreviewWire::sizeInRange(command.width, command.height)) {
        breakProtocol();
        return;
    }
    const auto bounds = policy_.validateTarget(command);
    if (!bounds) {
        send(PreviewReply::finalReply(command.serial, PreviewError::targetChanged));
        return;
    }
    const auto cached = windows_.find(command.window);
    // The process id in the command must equal the cached window's owning application, otherwise
    // the target is treated as changed.
    if (cached == windows_.end() || cached->second.owningApplication != command.pid) {
        send(PreviewReply::finalReply(command.serial, PreviewError::targetChanged));
        return;
    }
    const platform::ShareableWindow window = cached->second;
    platform::ScreenCapture& screen = *facilities_.screenCapture;
    const platform::ContentFilter filter = screen.windowFilter(window);
    const SwitcherCore::Size content = filter.contentRect.size;
    // Both the window frame and the filter's content rectangle must match the validated bounds; on
    // a mismatch the cached entry is dropped, so later captures of that window also fail until the
    // next inventory.
    if (!PreviewCapturePolicy::sizeMatches(window.frame.size.width, window.frame.size.height,
                                           bounds->width, bounds->height) ||
        !PreviewCapturePolicy::sizeMatches(content.width, content.height, bounds->width,
                                           bounds->height)) {
        windows_.erase(cached);
        send(PreviewReply::finalReply(command.serial, PreviewError::targetChanged));
        return;
    }
    const auto fitted = SwitcherCore::PreviewResolution(command.width, command.height)
                            .fitting(content.width, content.height);
    // Counted before the capture starts and released only in captureFinished, which keeps the
    // in-flight count exact whichever path runs.
    ++captures_;
    send(PreviewReply::progress(command.serial, PreviewPhase::capturing));
    auto finished = [weak = weak_from_this(), command](std::shared_ptr<const platform::Image> image,
                                                       std::optional<CaptureError> error) {
        if (const auto worker = weak.lock()) {
            worker->post([command, image = std::move(image), error](PreviewWorker& w) {
                w.captureFinished(command, image, error);
            });
        }
    };
    // The screenshot call is used only when the reported major version is above 25 and the window
    // is on screen; every other case uses captureImage.
    if (screen.operatingSystemMajorVersion() > 25 && window.isOnScreen) {
        screen.captureScreenshot(filter,
                                 {.width = fitted.width(),
                                  .height = fitted.height(),
                                  .showsCursor = false,
                                  .ignoreShadows = true,
                                  .ignoreClipping = true,
                                  .includeChildWindows = false,
                                  .dynamicRange = 0,
                                  .fileURL = std::nullopt},
                                 std::move(finished));
    } else {
        screen.captureImage(filter,
                            {.width = fitted.width(),
                             .height = fitted.height(),
                             .showsCursor = false,
                             .capturesAudio = false,
                             .ignoreShadowsSingleWindow = true,
                             .includeChildWindows = false},
                            std::move(finished));
    }
}

void PreviewWorker::captureFinished(const PreviewCommand& command,
                                    const std::shared_ptr<const platform::Image>& image,
                                    const std::optional<CaptureError>& error) {
    queue_->assertCurrent("PreviewWorker.captureFinished");
    // Decremented first, so a slot frees even when the reply reports a failure.
    --captures_;
    PreviewReply reply = policy_.reply(image, error, command);
    // A target that changed during the capture is dropped from the cache, as in the check before
    // the capture.
    if (reply.error == PreviewError::targetChanged) {
        windows_.erase(command.window);
    }
    send(std::move(reply));
}

void PreviewWorker::breakProtocol() {
    // The replies sent before (the command's first phases) go out first; nothing after.
    broken_ = true;
    // The exit is queued behind the replies already on output_, so they are written first; broken_
    // keeps later commands from queuing any more.
    output_->post([] { exitWorker(1); });
}

void PreviewWorker::send(PreviewReply reply) {
    output_->post([reply = std::move(reply)] {
        // Any write failure, including EPIPE once the application has gone, ends the worker with
        // status 1.
        if (PreviewWire::write(reply, STDOUT_FILENO)) {
            exitWorker(1);
        }
    });
}

} // namespace SwitcherApp
