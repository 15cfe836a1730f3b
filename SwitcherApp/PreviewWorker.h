#pragma once

// The preview worker: the program itself, started by the application with the one argument
// "--preview-worker", the only part of the system that captures the screen. It reads commands on
// its standard input and writes replies on its standard output (PreviewWire), lists shareable
// windows and captures single windows through the ScreenCapture facility, and checks each target
// with its PreviewCapturePolicy before the capture starts and again when it completes.
//
// Threads: a thread of its own reads standard input and only posts each command to the serial
// queue "Preview capture worker", which owns all of the worker's state and handles every command
// and every completion; the serial queue "Preview reply pipe" writes the replies, one at a time,
// in the order they were sent; the main thread runs the main loop and nothing of the worker's
// own. The worker ends only through _exit, from whichever thread sees the reason: status 0 at the
// clean end of its input, 1 on a failed start guard, a bad frame, a command beyond the limits or
// a reply that cannot be written. SIGTERM keeps its default action.

#include "SwitcherApp/PreviewCapturePolicy.h"
#include "SwitcherApp/PreviewWire.h"
#include "platform/Runtime.h"
#include "platform/ScreenCapture.h"
#include "platform/WindowServer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace SwitcherApp {

class PreviewWorker : public std::enable_shared_from_this<PreviewWorker> {
public:
    static constexpr std::string_view argument = "--preview-worker";
    static constexpr std::string_view queueLabel = "Preview capture worker";
    static constexpr std::string_view outputLabel = "Preview reply pipe";
    static constexpr std::string_view readerLabel = "Preview command reader";
    // The most window numbers one inventory request may carry.
    static constexpr std::size_t maximumInventoryIDs = 128;
    // The most captures in flight at once.
    static constexpr std::int64_t maximumCaptures = 2;

    // What the worker captures from, made once its start guard passed, on its own scheduler.
    struct Facilities {
        std::shared_ptr<platform::ScreenCapture> screenCapture;
        std::shared_ptr<platform::WindowServer> windowServer;
    };
    using MakeFacilities = std::function<Facilities(platform::Scheduler&)>;

    // False when the arguments after the program's path are not exactly "--preview-worker": the
    // process goes on as the application. Otherwise the process is the worker from here on and
    // the call never returns: it checks the start guard (exit 1 when it fails), sets SIGTERM to
    // its default action and unblocks it, ignores SIGPIPE, makes the facilities and serves
    // commands until one of the exits above. Call it first, before the program starts a thread.
    static bool runIfRequested(int argc, const char* const* argv,
                               const MakeFacilities& makeFacilities);

    // The start guard: the parent's process id is above 1, this process and its parent run the
    // same executable (the paths of /proc/self/exe and /proc/<parent>/exe, read into zeroed
    // 4,096-byte buffers, with invalid UTF-8 repaired), and standard input and output are FIFOs.
    static bool launchedByParent();

    PreviewWorker(platform::Scheduler& scheduler, Facilities facilities);

private:
    [[noreturn]] static void exitWorker(int status);

    // The standard-input reader's thread, started once.
    void startReading();
    // On `queue_`:
    void handle(const PreviewCommand& command);
    void inventory(const PreviewCommand& command);
    void queryContent(const PreviewCommand& command, bool onScreenOnly);
    void contentReceived(const PreviewCommand& command,
                         const std::optional<platform::ShareableContent>& content,
                         const std::optional<platform::CaptureError>& error, bool onScreenOnly);
    void capture(const PreviewCommand& command);
    void captureFinished(const PreviewCommand& command,
                         const std::shared_ptr<const platform::Image>& image,
                         const std::optional<platform::CaptureError>& error);
    // Queues one reply for `output_`.
    void send(PreviewReply reply);
    // A command broke the protocol's limits: the worker ends with status 1 once the replies
    // sent before are written, and handles nothing more.
    void breakProtocol();
    // Posts `job` with the worker to `queue_`, holding it weakly (completions of the facility).
    void post(std::function<void(PreviewWorker&)> job);

    Facilities facilities_;
    std::unique_ptr<platform::SerialQueue> queue_;
    std::unique_ptr<platform::SerialQueue> output_;
    PreviewCapturePolicy policy_;

    // Owned by `queue_`.
    std::unordered_map<std::uint32_t, platform::ShareableWindow> windows_;
    std::int64_t captures_ = 0;
    bool discovering_ = false;
    bool broken_ = false;
};

} // namespace SwitcherApp
